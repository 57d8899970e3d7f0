# Throw-away file trees for the checks' self-tests: each check first runs
# on small samples written here, so a broken matcher fails its test.
import os
import shutil
import tempfile


class Scratch:
    def __init__(self, prefix):
        self.top = tempfile.mkdtemp(prefix=prefix)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        shutil.rmtree(self.top)

    def tree(self, files):
        """A folder holding `files` (relative path -> text)."""
        top = tempfile.mkdtemp(dir=self.top)
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(top, path)), exist_ok=True)
            with open(os.path.join(top, path), "w") as f:
                f.write(text)
        return top

    def file(self, text):
        """A file holding `text`; its path."""
        fd, path = tempfile.mkstemp(dir=self.top)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        return path
