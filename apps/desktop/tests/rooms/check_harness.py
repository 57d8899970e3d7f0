# What the room checks share: throw-away file trees for their self-tests,
# and the command line that runs the self-test before the check itself, so
# a broken matcher fails the test instead of passing any tree.
import os
import re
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


def read_reviewed(path, owner, form, kinds):
    """{(owner, name): reason} of a reviewed list: one "Owner.name  # reason"
    a line, where the owner matches the pattern `owner` and the reason starts
    with one of `kinds` and says why; `form` shows the line in errors."""
    listed = {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            entry, _, reason = text.partition("#")
            entry, reason = entry.strip(), reason.strip()
            head, _, name = entry.rpartition(".")
            if not re.fullmatch(owner, head) or not re.fullmatch(r"\w+", name):
                raise SystemExit(f"{path}:{number}: expected '{form}  # reason', got {text!r}")
            if not reason.startswith(kinds) or len(reason.split(":", 1)[1].strip()) < 3:
                raise SystemExit(f"{path}:{number}: the reason must start with "
                                 f"{' or '.join(repr(k) for k in kinds)} and say why")
            if (head, name) in listed:
                raise SystemExit(f"{path}:{number}: {entry} listed twice")
            listed[(head, name)] = reason
    return listed


def list_rules(check, read_list, top, listing, complete, stale, bad):
    """What every reviewed list is tried for on a sample tree `top`: the
    `complete` list passes, one line short it fails, each `stale` line added
    fails, and each `bad` line (no reason) is refused."""
    assert check(top, listing(complete), quiet=True) == 0
    assert check(top, listing(complete.split("\n", 1)[1]), quiet=True) == 1  # an unlisted name
    for line in stale:
        assert check(top, listing(complete + line), quiet=True) == 1, line
    for line in bad:
        try:
            read_list(listing(line))
        except SystemExit:
            continue
        raise AssertionError(f"a line without a reason was taken: {line!r}")


def run(doc, self_test, check):
    """`check.py ROOT LIST` or `check.py --self-test`; exits with the result."""
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    if len(sys.argv) != 3:
        raise SystemExit(doc)
    self_test()
    sys.exit(check(sys.argv[1], sys.argv[2]))
