#!/usr/bin/env python3
"""Checks that targets of a Ninja build tree build every file of the tree
that its install rules read, so that cmake --install and cpack work in a tree
that built only those (scripts/run.sh builds brennvale_installation).
Files the tree holds from its configuration, which no build step makes, need
no target.

usage: check_install_inputs.py BUILD_DIR TARGET...
Names each file the targets leave out and exits 1; exits 0 when none."""

import glob
import os
import re
import sys


def tokens(text):
    """Words of a Ninja line, its escapes ("$ ", "$:", "$$") undone; the
    first colon outside an escape, which ends a build line's outputs, is a
    word of its own."""
    out, word, i, colon = [], "", 0, False
    while i < len(text):
        c = text[i]
        if c == "$" and i + 1 < len(text):
            word += text[i + 1]
            i += 2
            continue
        if c == " " or (c == ":" and not colon):
            if word:
                out.append(word)
            word = ""
            if c == ":":
                out.append(":")
                colon = True
        else:
            word += c
        i += 1
    return out + ([word] if word else [])


def build_edges(build_dir):
    """Each output of the tree's build.ninja -> every input of its step:
    explicit, implicit and order-only."""
    with open(os.path.join(build_dir, "build.ninja"), encoding="utf-8") as f:
        text = f.read().replace("$\n", "")
    inputs_of = {}

    def path(p):
        return os.path.normpath(p if os.path.isabs(p) else os.path.join(build_dir, p))

    for line in text.split("\n"):
        if not line.startswith("build "):
            continue
        words = tokens(line)
        if ":" not in words:
            continue
        colon = words.index(":")
        outputs = [path(w) for w in words[1:colon] if w != "|"]
        inputs = [path(w) for w in words[colon + 2:] if w not in ("|", "||", "|@")]
        for output in outputs:
            inputs_of[output] = inputs
    return inputs_of, path


def main():
    build_dir, targets = os.path.abspath(sys.argv[1]), sys.argv[2:]
    inputs_of, path = build_edges(build_dir)
    built, stack = set(), [path(t) for t in targets]
    while stack:
        p = stack.pop()
        if p in built:
            continue
        built.add(p)
        stack.extend(inputs_of.get(p, []))

    read = set()
    for script in glob.glob(os.path.join(build_dir, "**", "cmake_install.cmake"), recursive=True):
        with open(script, encoding="utf-8") as f:
            for quoted in re.findall(r'"(' + re.escape(build_dir) + r'/[^"$]*)"', f.read()):
                if not quoted.endswith(("cmake_install.cmake", ":")):
                    read.add(quoted)
    missing = []
    for p in sorted(read):
        if p.endswith("/"):
            # A folder: every file a build step makes in it.
            made = [o for o in inputs_of if o.startswith(p)]
            if not made:
                missing.append(p + " (no build step makes anything in it)")
            missing += [o for o in made if o not in built]
        elif os.path.normpath(p) in inputs_of and os.path.normpath(p) not in built:
            missing.append(p)
    for p in missing:
        print("%s does not build %s, which the install rules read" % (" ".join(targets), p))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
