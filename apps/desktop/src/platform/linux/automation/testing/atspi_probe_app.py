#!/usr/bin/env python3
# A small GTK application for the automation tests: a tool bar with one
# button, a button, a text field, a password field, a field marked secure
# whose accessible text is its clear value, and a two-column file list. It
# prints what happens to it, one line each. A second argument is the text
# field's first text (a file manager's location entry); any further ones are
# the names the file list shows. BV_PROBE_SECOND_WINDOW in the environment
# asks for a second, empty window of that title.
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Atk", "1.0")
from gi.repository import Atk, Gtk  # noqa: E402

secret = sys.argv[1]


def say(line):
    print(line, flush=True)


window = Gtk.Window(title="Brennvale probe")
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
toolbar = Gtk.Toolbar()
toolbar.set_style(Gtk.ToolbarStyle.TEXT)
toolbar.insert(Gtk.ToolButton(label="Tool"), 0)
button = Gtk.Button(label="Press me")
button.connect("clicked", lambda _: say("pressed"))
field = Gtk.Entry()
field.set_text(sys.argv[2] if len(sys.argv) > 2 else "hello")
field.get_accessible().set_name("field")
field.connect("changed", lambda e: say("changed:" + e.get_text()))
field.connect("notify::is-focus", lambda e, _: e.is_focus() and say("focus"))
password = Gtk.Entry()
password.set_visibility(False)
password.set_text(secret)
password.get_accessible().set_name("password")
marked = Gtk.Entry()
marked.set_text(secret)
marked.get_accessible().set_name("marked")
marked.get_accessible().set_role(Atk.Role.PASSWORD_TEXT)
# As a file manager's detailed list: the name, then what it is.
entries = Gtk.ListStore(str, str)
for name in sys.argv[3:]:
    entries.append([name, "about " + name])
files = Gtk.TreeView(model=entries)
files.set_headers_visible(False)
for column, title in enumerate(("Name", "About")):
    files.append_column(Gtk.TreeViewColumn(title, Gtk.CellRendererText(), text=column))
files.set_size_request(320, 160)
files.get_accessible().set_name("files")
for widget in (toolbar, button, field, password, marked):
    box.pack_start(widget, False, False, 0)
box.pack_start(files, True, True, 0)
window.add(box)
window.connect("destroy", Gtk.main_quit)
window.show_all()
second_title = os.environ.get("BV_PROBE_SECOND_WINDOW")
if second_title:
    second = Gtk.Window(title=second_title)
    second.add(Gtk.Label(label=second_title))
    second.set_default_size(240, 120)
    second.show_all()
say("ready")
Gtk.main()
