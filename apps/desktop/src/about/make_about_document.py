#!/usr/bin/env python3
"""Writes the about document as a C++ source: the application, the media
library and every library the program carries, with versions and licence
texts taken from the packages themselves (dpkg's records and copyright
files), the release notes and the source revision. Rewrites the output only
when it changes, so a rebuild recompiles nothing."""

import argparse
import glob
import json
import os
import re
import subprocess
import sys

LANGUAGES = ["zh-CN", "en-US", "ru-RU", "zh-Hant", "ja", "ko", "de", "fr", "es", "pt-BR", "tr", "he"]


def fail(message):
    sys.exit("make_about_document: " + message)


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def dpkg_field(package, field):
    out = subprocess.run(["dpkg-query", "-W", "-f=${" + field + "}", package],
                         capture_output=True, text=True)
    if out.returncode != 0:
        fail("package %s is not installed (dpkg-query: %s)" % (package, out.stderr.strip()))
    return out.stdout.strip()


def upstream_version(debian_version):
    # "1:1.10.0+ds-0.4" -> "1.10.0": no epoch, Debian revision or repack tag.
    v = debian_version.split(":", 1)[-1]
    if "-" in v:
        v = v.rsplit("-", 1)[0]
    return re.split(r"[+~](?:ds|dfsg)", v)[0]


def copyright_license(text):
    """The licence of the "Files: *" paragraph of a machine-readable
    copyright file; the first License field otherwise."""
    paragraphs = re.split(r"\n\s*\n", text)
    first = None
    for p in paragraphs:
        files = re.search(r"^Files:\s*(.*)$", p, re.M)
        lic = re.search(r"^License:\s*(\S.*)$", p, re.M)
        if not lic:
            continue
        if first is None:
            first = lic.group(1).strip()
        if files and files.group(1).strip().split()[0] == "*":
            return lic.group(1).strip()
    return first or "See the copyright notice"


def copyright_source(text):
    m = re.search(r"^Source:\s*(\S+)", text, re.M)
    return m.group(1) if m else ""


def package_component(entry):
    package = entry["package"]
    path = "/usr/share/doc/%s/copyright" % package
    if not os.path.isfile(path):
        fail("%s has no copyright file at %s" % (package, path))
    text = read_text(path)
    return {
        "id": entry["id"],
        "name": entry["name"],
        "version": upstream_version(dpkg_field(package, "Version")),
        "license": entry.get("license") or copyright_license(text),
        "sourceURL": entry.get("source_url") or dpkg_field(package, "Homepage") or copyright_source(text),
        "documents": [{"title": "Debian copyright file of " + package, "text": text}],
    }


def source_dep_component(entry, prefixes):
    prefix = prefixes.get(entry["source_dep"])
    if not prefix:
        fail("no prefix given for %s" % entry["source_dep"])
    real = os.path.realpath(prefix)
    info = {}
    info_path = os.path.join(real, ".build-info")
    if os.path.isfile(info_path):
        for line in read_text(info_path).splitlines():
            key, _, value = line.partition(" ")
            info[key] = value
    version = info.get("version")
    if not version:
        # "<name>-<debian version>-<hash>"
        base = os.path.basename(real)
        version = base[len(entry["source_dep"]) + 1:].rsplit("-", 1)[0]
    documents = []
    for pattern in entry.get("license_globs", []):
        for path in sorted(glob.glob(os.path.join(real, pattern))):
            documents.append({"title": os.path.basename(path), "text": read_text(path)})
    for title, path in entry.get("license_files", []):
        documents.append({"title": title, "text": read_text(path)})
    if not documents:
        fail("no licence text found for %s" % entry["id"])
    return {
        "id": entry["id"],
        "name": entry["name"],
        "version": upstream_version(version),
        "license": entry["license"],
        "sourceURL": entry["source_url"],
        "documents": documents,
    }


def cxx_literals(text):
    """The UTF-8 bytes as concatenated string literals of bounded length;
    octal escapes always have three digits, so no escape runs into the
    next character."""
    data = text.encode("utf-8")
    lines = []
    for start in range(0, len(data), 2048):
        chunk = data[start:start + 2048]
        out = []
        for b in chunk:
            c = chr(b)
            if c == '"' or c == "\\":
                out.append("\\" + c)
            elif 0x20 <= b < 0x7f and c != "?":
                out.append(c)
            else:
                out.append("\\%03o" % b)
        lines.append('    "' + "".join(out) + '"')
    return "\n".join(lines) if lines else '    ""'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--components", required=True)
    parser.add_argument("--release-notes", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--source-url", required=True, help="base of the source links; the revision is appended")
    parser.add_argument("--build-url", required=True, help="base of the build instructions; the revision is appended")
    parser.add_argument("--source-dep", action="append", default=[], help="NAME=PREFIX of a source-built dependency")
    parser.add_argument("--json-out", help="also write the document itself here")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    revision = subprocess.run(["git", "-C", args.source_dir, "rev-parse", "--short=12", "HEAD"],
                              capture_output=True, text=True).stdout.strip()
    if not re.fullmatch(r"[0-9a-f]{12}", revision):
        revision = "0" * 12  # not a git checkout

    notes = json.loads(read_text(args.release_notes))
    lengths = {len(notes.get(tag, [])) for tag in LANGUAGES}
    if set(notes) != set(LANGUAGES) or len(lengths) != 1 or 0 in lengths:
        fail("release notes need the same number of lines in each of " + ", ".join(LANGUAGES))

    gpl3 = read_text("/usr/share/common-licenses/GPL-3")
    lgpl3 = read_text("/usr/share/common-licenses/LGPL-3")
    prefixes = dict(item.split("=", 1) for item in args.source_dep)
    spec = json.loads(read_text(args.components))
    libraries = [package_component(e) if "package" in e else source_dep_component(e, prefixes)
                 for e in spec["libraries"]]
    libraries.append({
        "id": "sorvane", "name": "Sorvane", "version": args.version, "license": "LGPL-3.0-or-later",
        "sourceURL": args.source_url + revision + "/deps/submodules/sorvane",
        "documents": [{"title": "GNU LGPL v3", "text": lgpl3}, {"title": "GNU GPL v3", "text": gpl3}],
    })
    libraries.sort(key=lambda c: c["name"].casefold())
    application = {
        "id": "brennvale", "name": "Brennvale", "version": args.version, "license": "GPL-3.0-or-later",
        "sourceURL": args.source_url + revision,
        "documents": [{"title": "GNU GPL v3", "text": gpl3}],
    }
    document = {
        "buildURL": args.build_url + revision,
        "components": [application] + libraries,
        "releaseNotes": notes,
        "revision": revision,
        "sourceURL": args.source_url + revision,
    }
    text = json.dumps(document, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
    source = ("// Generated by make_about_document.py: do not edit.\n"
              "#include \"about/about_document_text.h\"\n\n"
              "namespace brennvale {\n\n"
              "const char kAboutDocumentText[] =\n" + cxx_literals(text) + ";\n"
              "const unsigned long kAboutDocumentSize = sizeof(kAboutDocumentText) - 1;\n\n"
              "}  // namespace brennvale\n")
    for path, content in ((args.out, source), (args.json_out, text)):
        if not path:
            continue
        if os.path.exists(path) and read_text(path) == content:
            continue
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(content)
        os.replace(tmp, path)


if __name__ == "__main__":
    main()
