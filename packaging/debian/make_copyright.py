#!/usr/bin/env python3
"""Writes each Debian package's copyright file in the machine-readable
format (DEP-5), with every component the package carries, from the records
the about page's document is made of (packaging/components.json): one Files
paragraph per group of installed files that carry the same components, and
the text of every licence named, or its path under /usr/share/common-licenses.
Beside it, the own copyright files of the carried components that have one
(copyright.<id>). Rewrites a file only when it changes.

usage: make_copyright.py --components components.json --out DIR --version V
           --source-dir DIR --source-url URL --node-modules DIR [--source-dep NAME=PREFIX]...
DIR/<package>/copyright for each package of the records."""

import argparse
import os
import re
import sys

FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
CONTACT = "Brennvale <maintainers@brennvale.com>"


def fail(message):
    sys.exit("make_copyright: " + message)


def field(name, value):
    """A deb822 field: the first line after the name, each further line
    indented by one space, an empty line as " ."."""
    lines = value.split("\n")
    out = [name + ":" + (" " + lines[0] if lines[0] else "")]
    for line in lines[1:]:
        out.append(" " + line.rstrip() if line.strip() else " .")
    return "\n".join(out)


def wrap(text, width=76):
    words, lines, line = text.split(), [], ""
    for word in words:
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = word if not line else line + " " + word
    return lines + ([line] if line else [])


def normalised(text):
    return " ".join(text.split())


def common_text(records, name):
    file, grant = records.COMMON_LICENSES[name]
    return "\n".join(wrap("This is free software: you can redistribute it and/or modify it under the terms of " + grant +
                          ".") + [""] + wrap("On Debian systems, the complete text of this licence can be found in "
                                             "/usr/share/common-licenses/" + file + "."))


def copyright_file(records, package, header, components, source_url, notices):
    carried = [c for c in components if c.files(package)]
    # Installed file (pattern) -> the components it carries, in the records' order.
    carriers, order = {}, []
    for c in carried:
        for pattern in c.files(package):
            if pattern not in carriers:
                carriers[pattern] = []
                order.append(pattern)
            carriers[pattern].append(c)
    # Each licence name once; a name two components give different texts
    # for is told apart by the second component's id.
    texts, names = {}, {}
    for c in carried:
        for name in records.licence_names(c.taken):
            final = name
            if name not in records.COMMON_LICENSES:
                text = c.texts.get(name)
                if text is None:
                    fail("no text of the licence %s of %s" % (name, c.id))
                if name in texts and normalised(texts[name]) != normalised(text):
                    final = name + "~" + c.id
                texts.setdefault(final, text)
            names[(c.id, name)] = final

    def licence_of(c):
        expression = c.taken
        for name in records.licence_names(c.taken):
            expression = re.sub(r"(?<!\S)" + re.escape(name) + r"(?!\S)", names[(c.id, name)], expression)
        return expression

    out = ["\n".join([
        "Format: " + FORMAT,
        "Upstream-Name: Brennvale",
        "Upstream-Contact: " + CONTACT,
        "Source: " + source_url,
        "License: " + header["license"],
        field("Comment", "\n".join(wrap(header["comment"]))),
    ])]
    groups = []
    for pattern in order:
        ids = [c.id for c in carriers[pattern]]
        for group in groups:
            if group[1] == ids:
                group[0].append(pattern)
                break
        else:
            groups.append(([pattern], ids))
    for patterns, ids in groups:
        members = [c for c in carried if c.id in ids]
        if len(members) > 1 and any(" or " in c.taken for c in members):
            fail("%s: give the licence taken (\"taken\") of the components linked together" % ", ".join(ids))
        holders, licences, comment = [], [], []
        for c in members:
            holders += [h for h in c.holders if h not in holders]
            licences += [n for n in licence_of(c).split(" and ") if n not in licences]
            main = licence_of(c).split(" and ")[0] if c.third_party else licence_of(c)
            line = "%s %s (%s)" % (c.name, c.version, main)
            if c.note:
                line += ": " + c.note
            if c.id in notices:
                line += "; its own copyright file is /usr/share/doc/%s/copyright.%s" % (package, c.id)
            comment += wrap("- " + line + ".")
        paragraph = [field("Files", "\n".join(patterns)), field("Copyright", "\n".join(holders) or "none stated"),
                     "License: " + " and ".join(licences)]
        if patterns != ["*"]:
            paragraph.append(field("Comment", "\n".join(comment)))
        out.append("\n".join(paragraph))
    used = [header["license"]]
    for _, ids in groups:
        for c in carried:
            if c.id in ids:
                used += [n for n in licence_of(c).split(" and ") if n not in used]
    for name in used:
        if name in records.COMMON_LICENSES:
            text = common_text(records, name)
        else:
            text = texts[name]
        out.append(field("License", name + "\n" + text))
    return "\n\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--components", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--source-url", required=True, help="base of the source links; the revision is appended")
    parser.add_argument("--node-modules", required=True)
    parser.add_argument("--source-dep", action="append", default=[], help="NAME=PREFIX of a source-built dependency")
    args = parser.parse_args()

    sys.path.insert(0, os.path.dirname(os.path.abspath(args.components)))
    import components as records  # packaging/components.py, beside the records

    source_url = args.source_url + records.source_revision(args.source_dir)
    prefixes = dict(item.split("=", 1) for item in args.source_dep)
    components, packages = records.resolve(args.components, args.version, args.source_dir, source_url, prefixes,
                                           args.node_modules)
    for package, header in packages.items():
        folder = os.path.join(args.out, package)
        os.makedirs(folder, exist_ok=True)
        # The own copyright files of what the package carries from Debian's
        # packages and sources.
        notices = {c.id: c.notice for c in components
                   if c.files(package) and c.notice and ("package" in c.record or "source_dep" in c.record)}
        wanted = {"copyright"} | {"copyright." + i for i in notices}
        for name in os.listdir(folder):
            if name.startswith("copyright") and name not in wanted:
                os.remove(os.path.join(folder, name))
        for i, text in notices.items():
            records.write_if_changed(os.path.join(folder, "copyright." + i), text)
        records.write_if_changed(os.path.join(folder, "copyright"),
                         copyright_file(records, package, header, components, source_url, notices))


if __name__ == "__main__":
    main()
