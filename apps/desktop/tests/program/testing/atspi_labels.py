#!/usr/bin/python3
# What a screen reader on this session reads: every named element of the
# applications registered on the accessibility bus, one line each as
# "<role>\t<name>", in tree order. The tests run it inside an installation's
# box and look for the labels they expect. With --extents each line also
# gives the element's place on the screen, "<role>\t<name>\t<x>\t<y>\t<w>\t<h>",
# and selection boxes are listed under the value they show, so that a test
# can press what a person sees. With --unnamed, elements without a name are
# listed too, as "<role>\t" (a button a screen reader cannot name).
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

MAX_NODES = 5000
EXTENTS = "--extents" in sys.argv[1:]
UNNAMED = "--unnamed" in sys.argv[1:]


def shown_value(node, role):
    if role != "combo box":
        return ""
    try:
        value = node.get_value()
        text = value.get_text() if value is not None and hasattr(value, "get_text") else ""
        if text:
            return text
    except (GLib.Error, AttributeError, NotImplementedError):
        pass
    try:
        return node.get_description() or "<combo box>"
    except GLib.Error:
        return "<combo box>"


def place(node):
    try:
        box = node.get_extents(Atspi.CoordType.SCREEN)
        return "\t%d\t%d\t%d\t%d" % (box.x, box.y, box.width, box.height)
    except (GLib.Error, AttributeError, NotImplementedError):
        return "\t-1\t-1\t0\t0"


def walk(node, depth, seen):
    if node is None or seen[0] >= MAX_NODES or depth > 60:
        return
    seen[0] += 1
    try:
        name = node.get_name() or ""
        role = node.get_role_name() or ""
    except GLib.Error:
        return
    if not name and EXTENTS:
        name = shown_value(node, role)
    if name or UNNAMED:
        line = role + "\t" + name.replace("\n", " ")
        print(line + place(node) if EXTENTS else line)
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
