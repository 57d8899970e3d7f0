#!/usr/bin/env python3
"""Fails when an input of a window root is never written by the program, or
a callback of a window root is never bound, beyond a reviewed list.

The inputs are the in and in-out properties (aliases with <=> included) and
the callbacks a window root declares in its own body. The program is the C++
of the program's source folders, without tests, benchmarks, fuzz targets and
testing/ folders; comments do not count, nor words inside string literals.

  written   a generated setter called (.set_x( or ->set_x() or taken as
            &Window::set_x, in a file that sees the window's header (includes
            it, or is a header that such a file includes: a template);
            or SetProperty/SetInputProperty("", "x", ...), or ("", P + "sfx")
            where P is a prefix the same file builds from literals, or a
            lambda of that file forwarding its name there, called with "sfx"
  bound     .on_x( / ->on_x( in a file that sees the window's header; a
            callback the markup implements (x => {...} in the root) may be
            invoked instead: .invoke_x( / ->invoke_x(

Each unwritten name needs a line "Window.name  # reason" of the list; a line
whose name is written, or not declared, is stale and must go.

  window_inputs.py REPO_ROOT LIST    check the checker on samples, then the tree
  window_inputs.py --self-test       only the former
"""
import os
import re

import check_harness

# Markup file (from the repository root), the generated header that holds
# its class, for the six window roots.
ROOTS = [
    ("apps/desktop/ui/main_window.slint", "gui/ui/main_window.h"),
    ("apps/desktop/ui/stream_window.slint", "gui/ui/stream_window.h"),
    ("apps/desktop/ui/file_browser_window.slint", "gui/ui/file_browser_window.h"),
    ("apps/desktop/ui/windows/display_window.slint", "gui/ui/display_window.h"),
    ("apps/desktop/ui/windows/clipboard_notification_window.slint", "gui/ui/notification_windows.h"),
    ("apps/desktop/ui/windows/file_transfer_notification_window.slint", "gui/ui/notification_windows.h"),
]
PROGRAM_DIRS = ["apps/desktop/src", "deps/submodules/sorvane/src"]
SOURCE_ENDINGS = (".cc", ".h", ".cpp", ".hpp", ".mm")
TEST_ENDINGS = ("_test.cc", "_bench.cc", "_fuzz.cc")
REASON_KINDS = ("own state:", "not wired yet:")


def norm(name):
    return name.replace("-", "_")


# ---- markup ----

def slint_root_body(text):
    """The body of the exported Window component at its own depth: comments
    and string contents dropped, nested {...} and [...] emptied."""
    out, depth, i, n = [], 0, 0, len(text)
    start = re.search(r"export\s+component\s+(\w+)\s+inherits\s+Window\s*\{", text)
    if not start:
        return None, None
    name = start.group(1)
    i = start.end()
    depth = 1
    while i < n and depth > 0:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        if c == '"':
            i = skip_slint_string(text, i)
            if depth == 1:
                out.append('""')
            continue
        if c in "{[":
            if depth == 1:
                out.append(c)
            depth += 1
        elif c in "}]":
            depth -= 1
            if depth == 1:
                out.append(c)
        elif depth == 1:
            out.append(c)
        i += 1
    return name, "".join(out)


def skip_slint_string(text, i):
    """Index after the string literal at i; \\{...} may hold braces and strings."""
    i += 1
    while i < len(text):
        c = text[i]
        if c == "\\" and text.startswith("\\{", i):
            i += 2
            depth = 1
            while i < len(text) and depth:
                if text[i] == '"':
                    i = skip_slint_string(text, i)
                    continue
                depth += {"{": 1, "}": -1}.get(text[i], 0)
                i += 1
            continue
        if c == "\\":
            i += 2
            continue
        if c == '"':
            return i + 1
        i += 1
    return i


PROPERTY = re.compile(r"(?<![\w-])(in-out|in|out|private)?\s*property\s*(?:<[^;]*?>)?\s*([A-Za-z_][\w-]*)\s*(:|<=>|;)")
CALLBACK = re.compile(r"(?<![\w-])(?:pure\s+)?callback\s+([A-Za-z_][\w-]*)")
HANDLER = re.compile(r"(?:^|[;}])\s*([A-Za-z_][\w-]*)\s*(?:\([^()]*\))?\s*=>\s*\{")


def root_interface(text):
    """(window name, inputs, callbacks, callbacks the markup implements)."""
    name, body = slint_root_body(text)
    if name is None:
        return None, set(), set(), set()
    inputs = {norm(m.group(2)) for m in PROPERTY.finditer(body) if m.group(1) in ("in", "in-out")}
    callbacks = {norm(m.group(1)) for m in CALLBACK.finditer(body)}
    implemented = {norm(m.group(1)) for m in HANDLER.finditer(body)} & callbacks
    return name, inputs, callbacks, implemented


# ---- program ----

SPECIAL = frozenset("/\"'uULR")
PLAIN = re.compile(r"[^/\"'uULR]+")


def strip_cxx(text):
    """The code with comments blanked and each string literal replaced by
    @N@; returns (code, literals)."""
    out, literals, i, n = [], [], 0, len(text)
    while i < n:
        c = text[i]
        if c not in SPECIAL:
            # Nothing below starts here: copy up to the next character that may.
            m = PLAIN.match(text, i)
            out.append(m.group(0))
            i = m.end()
            continue
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            out.append(" ")
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(', text[i:i + 24]) if c in "uULR" else None
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + raw.group(1) + '"', i + raw.end())
            end = n if end < 0 else end
            literals.append(text[i + raw.end():end])
            out.append(f"@{len(literals) - 1}@")
            i = end + len(raw.group(1)) + 2
            continue
        if c == '"':
            j, value = i + 1, []
            while j < n and text[j] != '"':
                if text[j] == "\\" and j + 1 < n:
                    value.append(text[j:j + 2])
                    j += 2
                    continue
                value.append(text[j])
                j += 1
            literals.append("".join(value))
            out.append(f"@{len(literals) - 1}@")
            i = j + 1
            continue
        if c == "'":
            # A digit separator (1'000) is no character literal.
            if i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != "'" and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append("' '")
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out), literals


def is_test(rel):
    return rel.endswith(TEST_ENDINGS) or "testing" in rel.split("/")[:-1]


def program_files(root):
    files = {}
    for top in PROGRAM_DIRS:
        base = os.path.join(root, top)
        for folder, _, names in os.walk(base):
            for name in names:
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if name.endswith(SOURCE_ENDINGS) and not is_test(rel):
                    with open(path, errors="replace") as f:
                        files[rel] = f.read()
    return files


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def visible_headers(files):
    """For each file, the generated window headers it includes, itself or
    through the program's own headers, and those of every file including it
    (a template in a header calls the setters of the class it is given)."""
    by_suffix = {}
    for rel in files:
        for top in PROGRAM_DIRS:
            if rel.startswith(top + "/"):
                by_suffix[rel[len(top) + 1:]] = rel
    direct, generated = {}, {}
    for rel, text in files.items():
        targets = [m.group(1) for m in INCLUDE.finditer(text)]
        generated[rel] = {t for t in targets if t.startswith("gui/ui/")}
        found = []
        for target in targets:
            local = os.path.normpath(os.path.join(os.path.dirname(rel), target)).replace(os.sep, "/")
            hit = by_suffix.get(target) or (local if local in files else None)
            if hit:
                found.append(hit)
        direct[rel] = found

    def closure(rel):
        seen, todo = {rel}, [rel]
        while todo:
            for target in direct[todo.pop()]:
                if target not in seen:
                    seen.add(target)
                    todo.append(target)
        return seen

    closures = {rel: closure(rel) for rel in files}
    visible = {rel: set() for rel in files}
    for rel, reach in closures.items():
        headers = set().union(*(generated[f] for f in reach))
        for f in reach:
            visible[f] |= headers
    return visible


SETTER = re.compile(r"(?:\.|->)\s*set_(\w+)\s*\(")
SETTER_POINTER = re.compile(r"&\s*(?:\w+\s*::\s*)*(\w+)\s*::\s*set_(\w+)\b")
BINDER = re.compile(r"(?:\.|->)\s*on_(\w+)\s*\(")
INVOKER = re.compile(r"(?:\.|->)\s*invoke_(\w+)\s*\(")
SET_PROPERTY = re.compile(r"\bSet(?:Input)?Property\s*\(\s*@(\d+)@\s*,\s*")
FORWARDER = re.compile(
    r"\bauto\s+(\w+)\s*=\s*\[[^\]]*\]\s*\(\s*(?:const\s+)?[\w:]+\s*[*&]?\s*(\w+)\s*,[^)]*\)\s*(?:->\s*[\w:]+\s*)?"
    r"\{[^{}]*?\bSet(?:Input)?Property\s*\(\s*@(\d+)@\s*,\s*((?:\w+\s*(?:\([^()]*\))?\s*\+\s*)?)(\w+)\s*,")


def prefixes(name, code, literals, depth=0):
    """The literals a prefix named in code may hold: a function of the file
    returning them, or a variable of the file set from one."""
    if depth > 4:
        return set()
    found = set()
    body = re.search(r"\b" + name + r"\s*\([^()]*\)\s*(?:const\s*)?\{([^{}]*)\}", code)
    if body:
        found |= {literals[int(k)] for k in re.findall(r"@(\d+)@", body.group(1))}
    for m in re.finditer(r"\b" + name + r"\s*(?:=(?!=)|\{)\s*([^;{}]+)", code):
        expr = m.group(1)
        found |= {literals[int(k)] for k in re.findall(r"@(\d+)@", expr)}
        for call in re.findall(r"\b(\w+)\s*\(", expr):
            if call != name:
                found |= prefixes(call, code, literals, depth + 1)
    return found


def prefix_names(expr, code, literals):
    """The literal heads of 'P + ' or 'P(...) + ' (None when there is none)."""
    head = re.match(r"(\w+)", expr) if expr.strip() else None
    if not head:
        return None
    return prefixes(head.group(1), code, literals)


def backend_writes(code, literals, call=SET_PROPERTY):
    """The names a file writes through the backend with global "" (or
    names through another `call` of the backend, a getter)."""
    written = set()
    for m in call.finditer(code):
        if literals[int(m.group(1))] != "":
            continue
        rest = code[m.end():]
        literal = re.match(r"@(\d+)@\s*[,)]", rest)
        if literal:
            written.add(literals[int(literal.group(1))])
            continue
        joined = re.match(r"(\w+)\s*(?:\([^()]*\))?\s*\+\s*@(\d+)@", rest)
        if joined:
            suffix = literals[int(joined.group(2))]
            written |= {p + suffix for p in prefixes(joined.group(1), code, literals)}
    for m in FORWARDER.finditer(code) if call is SET_PROPERTY else ():
        forwarder, parameter, global_index, head, tail = m.groups()
        if literals[int(global_index)] != "" or tail != parameter:
            continue
        heads = prefix_names(head, code, literals) if head else {""}
        for call in re.finditer(r"\b" + forwarder + r"\s*\(\s*@(\d+)@", code):
            suffix = literals[int(call.group(1))]
            written |= {p + suffix for p in heads}
    return {norm(name) for name in written}


def program_writes(files):
    """{header: (set_x names, on_x names, invoke_x names, {class: set_x names})}
    plus the names written through the backend by any file."""
    visible = visible_headers(files)
    per_header, backend = {}, set()
    for rel, text in files.items():
        code, literals = strip_cxx(text)
        backend |= backend_writes(code, literals)
        setters = set(SETTER.findall(code))
        binders = set(BINDER.findall(code))
        invokers = set(INVOKER.findall(code))
        pointers = SETTER_POINTER.findall(code)
        for header in visible[rel]:
            entry = per_header.setdefault(header, (set(), set(), set(), {}))
            entry[0].update(setters)
            entry[1].update(binders)
            entry[2].update(invokers)
            for cls, name in pointers:
                entry[3].setdefault(cls, set()).add(name)
    return per_header, backend


# ---- the check ----

def is_written(name, window, entry, backend):
    """Whether the program writes input `name` of `window`, given its
    header's entry of program_writes and the backend's names."""
    setters, _, _, pointers = entry or (set(), set(), set(), {})
    return name in setters or name in pointers.get(window, set()) or name in backend


def unwritten(root):
    """{window: {name: "input"|"callback"|"markup callback"}} and {window: count}."""
    files = program_files(root)
    per_header, backend = program_writes(files)
    missing, declared = {}, {}
    for markup, header in ROOTS:
        with open(os.path.join(root, markup)) as f:
            window, inputs, callbacks, implemented = root_interface(f.read())
        if window is None:
            raise SystemExit(f"{markup}: no exported component inheriting Window")
        _, binders, invokers, _ = per_header.get(header, (set(), set(), set(), {}))
        declared[window] = len(inputs) + len(callbacks)
        gaps = {}
        for name in inputs:
            if not is_written(name, window, per_header.get(header), backend):
                gaps[name] = "input"
        for name in callbacks:
            # A handler of the program replaces the markup's own; where the
            # markup has one, the program may call it instead.
            if name not in binders and not (name in implemented and name in invokers):
                gaps[name] = "markup callback" if name in implemented else "callback"
        missing[window] = gaps
    return missing, declared


def read_list(path):
    return check_harness.read_reviewed(path, r"\w+", "Window.name", REASON_KINDS)


def check(root, list_path, quiet=False):
    missing, declared = unwritten(root)
    listed = read_list(list_path)
    problems = []
    for window in sorted(missing):
        for name, kind in sorted(missing[window].items()):
            if (window, name) not in listed:
                what = {"input": "input is never written", "callback": "callback is never bound",
                        "markup callback": "callback the markup implements is never bound or invoked"}[kind]
                problems.append(f"{window}.{name}: {what} by the program")
    for (window, name), reason in sorted(listed.items()):
        if window not in missing:
            problems.append(f"listed {window}.{name}: no such window root: remove the line")
        elif name not in missing[window]:
            problems.append(f"listed {window}.{name} is written now, or no longer declared: remove the line")
    if not quiet:
        for problem in problems:
            print(problem)
        for window in sorted(missing):
            names = sorted(missing[window])
            print(f"{window}: {len(names)} of {declared[window]} inputs and callbacks unwritten"
                  + (f": {', '.join(names)}" if names else ""))
    return 1 if problems else 0


def self_test():
    with check_harness.Scratch("window_inputs.") as scratch:
        return _self_test(scratch)


def _self_test(scratch):
    tree = scratch.tree
    listing = scratch.file

    window = """
component Inner { in property <int> inner_only; callback inner_cb(); }
export component MainWindow inherits Window {
    in property <string> title_text;  // in property <int> commented_out;
    in property <bool> attached;
    in-out property <bool> busy;
    out property <int> count: 1;
    property <int> own;
    in property <string> local_status_text;
    in property <string> remote_status_text;
    in-out property <string> shown_text <=> inner.text;
    in property local_path <=> inner.text;
    in property <string> label: "property <int> in_string";
    in property <int> never_written;
    callback connect(string);
    callback never-bound();
    callback reset();
    reset => { busy = false; }
    callback refresh();
    refresh() => { busy = true; }
    callback ping();
    inner := Inner { in-out property <int> nested; }
}
"""
    others = {markup: "export component W%d inherits Window { }\n" % i for i, (markup, _) in enumerate(ROOTS[1:])}
    source = """
#include "gui/ui/main_window.h"
#include "gui/presenter.h"
std::string PanePrefix(int pane) { return pane == 0 ? "local_" : "remote_"; }
void Sync(ui::MainWindow& w, int pane) {
  w.set_title_text("x");
  // w.set_never_written(1);
  /* w->on_never_bound([] {}); */
  Log("w.set_never_written(2) and SetProperty(\\"\\", \\"never_written\\")");
  w.backend().SetProperty("", PanePrefix(pane) + "status_text", ui::Value{});
  const std::string prefix = PanePrefix(pane);
  auto set = [&](const char* name, const ui::Value& value) { w.backend().SetProperty("", prefix + name, value); };
  set("path", ui::Value{});
  w.backend().SetProperty("", "label", ui::Value{});
  w.backend().SetProperty("Strings", "never_written", ui::Value{});
  Apply(&ui::MainWindow::set_busy);
  w.on_connect([](const ui::SharedString&) {});
  w.invoke_refresh();
  w.invoke_ping();  // ping has no handler in the markup: calling it wires nothing
}
"""
    files = dict(others)
    files["apps/desktop/ui/main_window.slint"] = window
    files["apps/desktop/src/gui/sync.cc"] = source
    files["apps/desktop/src/gui/presenter.h"] = "template <typename W> void Attach(W* w) { w->set_attached(true); }\n"
    files["apps/desktop/src/gui/sync_test.cc"] = '#include "gui/ui/main_window.h"\nvoid T(W& w) { w.set_never_written(1); w.on_never_bound([]{}); }\n'
    files["apps/desktop/src/gui/testing/fake.cc"] = '#include "gui/ui/main_window.h"\nvoid F(W& w) { w.invoke_reset(); w.on_ping([] {}); }\n'
    files["apps/desktop/src/other/unrelated.cc"] = "void U(P& p) { p.set_shown_text(1); }\n"
    top = tree(files)
    name, inputs, callbacks, implemented = root_interface(window)
    assert name == "MainWindow", name
    assert inputs == {"title_text", "attached", "busy", "local_status_text", "remote_status_text", "shown_text", "local_path", "label",
                      "never_written"}, inputs
    assert callbacks == {"connect", "never_bound", "reset", "refresh", "ping"} and implemented == {"reset", "refresh"}, (callbacks, implemented)
    missing, _ = unwritten(top)
    # shown_text: only a file that cannot see the window's class sets it.
    assert missing["MainWindow"] == {"never_written": "input", "never_bound": "callback",
                                     "shown_text": "input", "reset": "markup callback",
                                     "ping": "callback"}, missing["MainWindow"]
    complete = ("MainWindow.never_written  # not wired yet: nothing sets it\n"
                "MainWindow.never_bound  # not wired yet: nothing binds it\n"
                "MainWindow.shown_text  # not wired yet: nothing sets it\n"
                "MainWindow.reset  # not wired yet: nothing invokes it\n"
                "MainWindow.ping  # not wired yet: nothing binds it\n")
    check_harness.list_rules(check, read_list, top, listing, complete,
                             stale=("MainWindow.title_text  # own state: set by itself\n",
                                    "MainWindow.gone  # not wired yet: no longer declared\n"),
                             bad=("MainWindow.never_written\n", "MainWindow.never_written  # because\n"))
    print("self-test passed: the matcher tells written from unwritten names and refuses stale lines")
    return 0


if __name__ == "__main__":
    check_harness.run(__doc__, self_test, check)
