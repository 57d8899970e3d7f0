#!/usr/bin/python3
# What a screen reader on this session reads: every named element of the
# applications registered on the accessibility bus, one line each as
# "<role>\t<name>", in tree order. The tests run it inside an installation's
# box and look for the labels they expect.
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

MAX_NODES = 5000


def walk(node, depth, seen):
    if node is None or seen[0] >= MAX_NODES or depth > 60:
        return
    seen[0] += 1
    try:
        name = node.get_name() or ""
        role = node.get_role_name() or ""
    except GLib.Error:
        return
    if name:
        print(role + "\t" + name.replace("\n", " "))
    try:
        count = node.get_child_count()
    except GLib.Error:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except GLib.Error:
            continue
        walk(child, depth + 1, seen)


def main():
    Atspi.init()
    desktop = Atspi.get_desktop(0)
    seen = [0]
    for i in range(desktop.get_child_count()):
        walk(desktop.get_child_at_index(i), 0, seen)
    sys.stdout.flush()


main()
