# What the room checks share: throw-away file trees for their self-tests,
# and the command line that runs the self-test before the check itself, so
# a broken matcher fails the test instead of passing any tree.
import os
import shutil
import sys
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


def run(doc, self_test, check):
    """`check.py ROOT LIST` or `check.py --self-test`; exits with the result."""
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    if len(sys.argv) != 3:
        raise SystemExit(doc)
    self_test()
    sys.exit(check(sys.argv[1], sys.argv[2]))
