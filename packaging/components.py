"""The program's components (components.json) with what their own records
say about them: versions from dpkg, the deps cache and npm's package files;
licences, copyright holders and licence texts from their copyright files.
The about page's document (make_about_document.py) and the Debian
packages' copyright files (debian/make_copyright.py) are both made from
what this returns, so the two cannot tell different stories."""

import glob
import json
import os
import re
import subprocess
import sys

# Licences Debian keeps in /usr/share/common-licenses: named there rather
# than copied, with the words of the grant where a version choice applies.
COMMON_LICENSES = {
    "GPL-3.0-or-later": ("GPL-3", "the GNU General Public License as published by the Free Software Foundation, "
                                  "either version 3 of the License, or (at your option) any later version"),
    "GPL-3.0-only": ("GPL-3", "version 3 of the GNU General Public License as published by the Free Software "
                              "Foundation"),
    "LGPL-3.0-or-later": ("LGPL-3", "the GNU Lesser General Public License as published by the Free Software "
                                    "Foundation, either version 3 of the License, or (at your option) any later "
                                    "version; it builds on the GNU General Public License version 3, which is in "
                                    "/usr/share/common-licenses/GPL-3"),
    "LGPL-2.1-or-later": ("LGPL-2.1", "the GNU Lesser General Public License as published by the Free Software "
                                      "Foundation, either version 2.1 of the License, or (at your option) any later "
                                      "version"),
    "Apache-2.0": ("Apache-2.0", "the Apache License, Version 2.0"),
    "MPL-1.1": ("MPL-1.1", "the Mozilla Public License, version 1.1"),
}


def fail(message):
    sys.exit("components: " + message)


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def source_revision(source_dir):
    """The checkout's short revision; zeros outside a git checkout."""
    revision = subprocess.run(["git", "-C", source_dir, "rev-parse", "--short=12", "HEAD"], capture_output=True,
                              text=True).stdout.strip()
    return revision if re.fullmatch(r"[0-9a-f]{12}", revision) else "0" * 12


def write_if_changed(path, content):
    """Writes through a rename, and not at all when the file already holds
    `content`, so that what depends on it is not rebuilt."""
    if os.path.exists(path) and read_text(path) == content:
        return
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(path + ".tmp", path)


def dpkg_field(package, field):
    out = subprocess.run(["dpkg-query", "-W", "-f=${" + field + "}", package], capture_output=True, text=True)
    if out.returncode != 0:
        fail("package %s is not installed (dpkg-query: %s)" % (package, out.stderr.strip()))
    return out.stdout.strip()


def upstream_version(debian_version):
    # "1:1.10.0+ds-0.4" -> "1.10.0": no epoch, Debian revision or repack tag.
    v = debian_version.split(":", 1)[-1]
    if "-" in v:
        v = v.rsplit("-", 1)[0]
    return re.split(r"[+~](?:ds|dfsg)", v)[0]


def paragraphs(text):
    """The deb822 paragraphs of a copyright file: field name -> value, a
    value's continuation lines joined with "\\n" (" ." read as an empty
    line); nothing for a file in another format."""
    if not text.startswith("Format:"):
        return []
    out = []
    for block in re.split(r"\n[ \t]*\n", text):
        fields, name = {}, None
        for line in block.split("\n"):
            if line[:1] in (" ", "\t") and name:
                fields[name] += "\n" + ("" if line.strip() == "." else line.strip())
            elif ":" in line and not line.startswith("#"):
                name, _, value = line.partition(":")
                fields[name.strip()] = value.strip()
        if fields:
            out.append(fields)
    return out


def main_paragraph(text):
    """The "Files: *" paragraph of a machine-readable copyright file, else
    its first paragraph with a licence."""
    first = None
    for p in paragraphs(text):
        if "License" not in p:
            continue
        if first is None:
            first = p
        if "Files" in p and p["Files"].split()[0] == "*":
            return p
    return first or {}


def license_texts(text):
    """Licence name -> text of a machine-readable copyright file: its
    standalone License paragraphs, and the texts given in place."""
    texts = {}
    for p in paragraphs(text):
        name, _, body = p.get("License", "").partition("\n")
        if name and body.strip():
            texts.setdefault(name.strip(), body.strip("\n"))
    return texts


def holders_in(text):
    """Copyright holders of a text in another format: its "Copyright ..."
    lines."""
    found = []
    for line in text.splitlines():
        m = re.match(r"\s*Copyright\s*(?:\u00a9|\([cC]\))\s*(\S.*)$", line)
        if m and m.group(1) not in found:
            found.append(m.group(1).strip())
    return found


def licence_names(expression):
    """The licence names of an expression ("A or B and C")."""
    return [n for n in re.split(r",?\s+(?:and|or)\s+", expression.strip()) if n]


class Component:
    """One record, resolved. `documents` are the about page's (title, text);
    `notice` the component's own copyright file, when it has one; `texts`
    licence name -> text for the names its copyright lines use."""

    def __init__(self, record):
        self.record = record
        self.id = record["id"]
        self.name = record["name"]
        self.version = ""
        self.license = record.get("license", "")
        self.source_url = record.get("source_url", "")
        self.holders = []
        self.documents = []
        self.notice = None
        self.texts = {}
        self.third_party = []
        self.debian_version = ""

    @property
    def taken(self):
        """The licence expression of the copyright file: the one taken, and
        the licences of its third-party parts."""
        return " and ".join([self.record.get("taken", self.license)] + self.third_party)

    @property
    def note(self):
        return self.record.get("note", "").replace("@debian_version@", self.debian_version)

    def files(self, package):
        return self.record.get("in", {}).get(package, [])


def resolve(records_path, version, source_dir, source_url, prefixes, node_modules):
    """The components of components.json in its order, and its package
    table. `prefixes` maps a source-built dependency to its deps cache
    prefix; `source_url` is the link to the source at this revision."""
    spec = json.loads(read_text(records_path))
    components = []
    for record in spec["components"]:
        c = Component(record)
        root = None
        if "project" in record:
            c.version = version
            c.source_url = source_url + ("/" + record["project"] if record["project"] else "")
            root = source_dir
        elif "package" in record:
            package = record["package"]
            path = "/usr/share/doc/%s/copyright" % package
            if not os.path.isfile(path):
                fail("%s has no copyright file at %s" % (package, path))
            text = read_text(path)
            main = main_paragraph(text)
            c.debian_version = dpkg_field(package, "Version")
            c.version = upstream_version(c.debian_version)
            c.license = c.license or main.get("License", "").split("\n")[0] or "See the copyright notice"
            c.source_url = c.source_url or dpkg_field(package, "Homepage") or re.search(
                r"^Source:\s*(\S+)", text, re.M).group(1)
            c.holders = [h for h in main.get("Copyright", "").split("\n") if h] or holders_in(text)
            c.documents.append(("Debian copyright file of " + package, text))
            c.notice = text
            c.texts = license_texts(text)
        elif "source_dep" in record:
            root = os.path.realpath(prefixes.get(record["source_dep"]) or fail("no prefix given for " + c.id))
            info = {}
            if os.path.isfile(os.path.join(root, ".build-info")):
                for line in read_text(os.path.join(root, ".build-info")).splitlines():
                    key, _, value = line.partition(" ")
                    info[key] = value
            # "<name>-<debian version>-<hash>" when the build says nothing.
            c.debian_version = info.get("version") or os.path.basename(root)[len(record["source_dep"]) + 1:].rsplit(
                "-", 1)[0]
            c.version = upstream_version(c.debian_version)
        elif "npm" in record:
            root = os.path.join(node_modules, record["npm"])
            c.version = json.loads(read_text(os.path.join(root, "package.json")))["version"]
        else:
            fail("%s names no records of its own" % c.id)
        if root and "package" not in record:
            for pattern in record.get("license_globs", []):
                for path in sorted(glob.glob(os.path.join(root, pattern))):
                    text = read_text(path)
                    c.documents.append((os.path.basename(path), text))
                    if c.notice is None:
                        c.notice = text
            for notice in (c.notice,) if c.notice else ():
                main = main_paragraph(notice)
                c.license = c.license or main.get("License", "").split("\n")[0]
                c.holders = [h for h in main.get("Copyright", "").split("\n") if h] or holders_in(notice)
                c.texts = license_texts(notice)
            for name, path in record.get("texts", {}).items():
                c.texts[name] = read_text(os.path.join(root, path)).strip("\n")
        for title, path in record.get("documents", []):
            c.documents.append((title, read_text(path)))
        if root and "third_party" in record:
            for path in sorted(glob.glob(os.path.join(root, record["third_party"]))):
                name = os.path.splitext(os.path.basename(path))[0]
                if name not in licence_names(c.taken):
                    text = read_text(path)
                    c.third_party.append(name)
                    c.texts[name] = text.strip("\n")
                    c.documents.append((os.path.basename(path), text))
        c.holders = record.get("copyright", []) + [h for h in c.holders if h not in record.get("copyright", [])]
        if not c.documents:
            fail("no licence text found for " + c.id)
        if not c.license:
            fail("no licence known for " + c.id)
        components.append(c)
    return components, spec["packages"]
