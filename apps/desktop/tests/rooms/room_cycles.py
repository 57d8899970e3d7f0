#!/usr/bin/env python3
"""Fails when the rooms (folders) of a source tree include each other round
in a circle, beyond the cycles a baseline file allows, or when a room
includes a header it must reach only through an interface.

The graph is read from the #include "..." lines of the non-test sources
(tests, benchmarks, fuzz targets and testing/ folders are left out): a file
in room A that includes a header of room B is an edge A -> B. An edge lies
on a cycle when its two rooms are in one strongly connected component. Each
such edge must be a line "A -> B" of the baseline; a baseline line whose
edge no longer lies on a cycle must go, so the baseline only shrinks, and a
baseline line naming a gui/ room is refused outright. Each knot found is
listed with its rooms and the include lines that close it.

The GUI's window rooms reach the application through the small host
interfaces it hands them: no file under them, test or not, includes the
application's own header.

  room_cycles.py SRC_DIR BASELINE [SRC_DIR BASELINE ...]
                                     check the checker on trees of its own, then each tree
  room_cycles.py --self-test         only the former
"""
import os
import sys
import re

import check_harness

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_ENDINGS = (".cc", ".h", ".cpp", ".c")
TEST_ENDINGS = ("_test.cc", "_bench.cc", "_fuzz.cc")


# Header -> the rooms (and the rooms below them) that must not include it.
FORBIDDEN_INCLUDES = {
    "gui/application/gui_application.h": ("gui/main_window/controller", "gui/gallery"),
}


def is_test(rel):
    return rel.endswith(TEST_ENDINGS) or "testing" in rel.split(os.sep)[:-1]


def room_graph(src):
    rooms = {}
    for folder, _, names in os.walk(src):
        for name in names:
            rel = os.path.relpath(os.path.join(folder, name), src)
            if name.endswith(SOURCE_ENDINGS) and not is_test(rel):
                rooms[rel] = os.path.dirname(rel)
    edges = {}
    for rel, room in sorted(rooms.items()):
        with open(os.path.join(src, rel), errors="replace") as f:
            for line in f:
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                if not os.path.exists(os.path.join(src, target)):
                    # Relative to the including file, or outside the tree.
                    target = os.path.normpath(os.path.join(room, target))
                    if not os.path.exists(os.path.join(src, target)):
                        continue
                target_room = os.path.dirname(target)
                if target_room != room:
                    edges.setdefault(room, {}).setdefault(target_room, []).append(f"{rel} includes {target}")
    return set(rooms.values()), edges


def components(nodes, edges):
    """Tarjan's strongly connected components, iteratively."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = 0
    for root in sorted(nodes | set(edges)):
        if root in index:
            continue
        work = [(root, iter(sorted(edges.get(root, {}))))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, {})))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.add(member)
                    if member == node:
                        break
                if len(component) > 1:
                    result.append(component)
    return result


def cycle_edges(src):
    nodes, edges = room_graph(src)
    found = {}
    for component in components(nodes, edges):
        for room in component:
            for target, why in edges.get(room, {}).items():
                if target in component:
                    found[(room, target)] = why
    return found


def forbidden_includes(src):
    """Lines of any source (tests included) that include a header their room must not."""
    found = []
    for folder, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            rel = os.path.relpath(os.path.join(folder, name), src)
            room = os.path.dirname(rel)
            with open(os.path.join(src, rel), errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    rooms = FORBIDDEN_INCLUDES.get(os.path.normpath(match.group(1)), ())
                    if any(room == r or room.startswith(r + "/") for r in rooms):
                        found.append(f"{rel}:{number} includes {match.group(1)}")
    return sorted(found)


def knots(src):
    """Each strongly connected group of rooms with the include lines inside it."""
    nodes, edges = room_graph(src)
    result = []
    for component in components(nodes, edges):
        lines = []
        for room in sorted(component):
            for target, why in sorted(edges.get(room, {}).items()):
                if target in component:
                    lines.append(f"  {room} -> {target}: {'; '.join(why[:3])}")
        result.append((sorted(component), lines))
    return sorted(result)


def read_baseline(path):
    allowed = set()
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = [p.strip() for p in line.split("->")]
            if len(parts) != 2 or not all(parts):
                raise SystemExit(f"{path}:{number}: expected 'from -> to', got {line!r}")
            allowed.add(tuple(parts))
    return allowed


def check(src, baseline_path):
    found = cycle_edges(src)
    allowed = read_baseline(baseline_path)
    problems = []
    for edge in sorted(allowed):
        if any(room == "gui" or room.startswith("gui/") for room in edge):
            problems.append(f"baseline allows a cycle through a gui/ room: {edge[0]} -> {edge[1]}")
    for edge, why in sorted(found.items()):
        if edge not in allowed:
            problems.append(f"new cycle edge {edge[0]} -> {edge[1]} ({'; '.join(why[:3])})")
    for edge in sorted(allowed - set(found)):
        problems.append(f"baseline edge {edge[0]} -> {edge[1]} is no longer on a cycle: remove it")
    for line in forbidden_includes(src):
        problems.append(f"a window room includes the application itself: {line}")
    for problem in problems:
        print(problem)
    if any(edge not in allowed for edge in found):
        for rooms, lines in knots(src):
            print(f"knot of {len(rooms)} rooms: {', '.join(rooms)}")
            print("\n".join(lines))
    rooms = sorted({room for edge in found for room in edge})
    print(f"{src}: {len(found)} edges on cycles among {len(rooms)} rooms: {', '.join(rooms) or 'none'}")
    return 1 if problems else 0


def check_all(pairs):
    return max(check(src, baseline) for src, baseline in pairs)


def self_test():
    with check_harness.Scratch("room_cycles.") as scratch:
        return _self_test(scratch)


def _self_test(scratch):
    tree = scratch.tree
    baseline = scratch.file

    cyclic = tree({
        "a/a.h": '#include "b/b.h"\n',
        "b/b.h": '#include "c/c.h"\n',
        "c/c.h": "",
        "c/c.cc": '#include "a/a.h"\n',
        "c/c_test.cc": '#include "d/d.h"\n',
        "d/d.h": '#include "c/c.h"\n',
        "d/testing/fake.h": '#include "d/d.h"\n#include "a/a.h"\n',
        "e/e.cc": '#include "a/a.h"\n#include <vector>\n',
    })
    assert set(cycle_edges(cyclic)) == {("a", "b"), ("b", "c"), ("c", "a")}, cycle_edges(cyclic)
    assert check(cyclic, baseline("")) == 1
    assert check(cyclic, baseline("a -> b\nb -> c\nc -> a  # known\n")) == 0
    assert check(cyclic, baseline("a -> b\nb -> c\n")) == 1  # one edge not allowed
    assert check(cyclic, baseline("a -> b\nb -> c\nc -> a\ne -> a\n")) == 1  # stale line
    gui = tree({"gui/x/x.h": '#include "gui/y/y.h"\n', "gui/y/y.cc": '#include "gui/x/x.h"\n'})
    assert check(gui, baseline("gui/x -> gui/y\ngui/y -> gui/x\n")) == 1
    relative = tree({"a/a.h": '#include "b/b.h"\n', "b/b.h": "", "b/b.cc": '#include "b/b.h"\n#include "../a/a.h"\n'})
    assert check(relative, baseline("")) == 1  # b includes a through a relative path
    assert check(tree({"a/a.h": '#include "b/b.h"\n', "b/b.h": ""}), baseline("")) == 0
    # A new knot beside an allowed one is refused, and both trees of a run count.
    grown = tree({
        "a/a.h": '#include "b/b.h"\n', "b/b.h": '#include "a/a.h"\n',
        "x/x.h": '#include "y/y.h"\n', "y/y.h": "", "y/y.cc": '#include "x/x.h"\n',
    })
    assert check(grown, baseline("a -> b\nb -> a\n")) == 1
    clean = tree({"a/a.h": ""})
    assert check_all([(clean, baseline("")), (grown, baseline("a -> b\nb -> a\nx -> y\ny -> x\n"))]) == 0
    assert check_all([(clean, baseline("")), (grown, baseline("a -> b\nb -> a\n"))]) == 1
    assert [rooms for rooms, _ in knots(grown)] == [["a", "b"], ["x", "y"]], knots(grown)
    # The application's header from a window room, a test there included, is refused;
    # from the shell, or through an interface of the shell's, it is not.
    app = "gui/application/gui_application.h"
    reaching = {
        app: "", "gui/application/host.h": "", "gui/application/gui_application.cc": f'#include "{app}"\n',
        "gui/gallery/window/w.cc": '#include "gui/application/host.h"\n',
    }
    assert check(tree(reaching), baseline("")) == 0
    for room in ("gui/main_window/controller/c_test.cc", "gui/gallery/g.cc", "gui/gallery/window/w.h"):
        assert check(tree({**reaching, room: f'#include "{app}"\n'}), baseline("")) == 1, room
    print("self-test passed: the checker finds cycles and refuses what it must")
    return 0


if __name__ == "__main__":
    args = sys.argv[1:]
    if args == ["--self-test"]:
        sys.exit(self_test())
    if not args or len(args) % 2:
        raise SystemExit(__doc__)
    self_test()
    sys.exit(check_all(list(zip(args[0::2], args[1::2]))))
