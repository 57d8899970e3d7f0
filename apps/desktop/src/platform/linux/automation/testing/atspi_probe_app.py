#!/usr/bin/env python3
# A small GTK application for the automation tests: a button, a text field,
# a password field, and a field marked secure whose accessible text is its
# clear value. It prints what happens to it, one line each. A second
# argument is the text field's first text (a file manager's location entry).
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
for widget in (button, field, password, marked):
    box.pack_start(widget, False, False, 0)
window.add(box)
window.connect("destroy", Gtk.main_quit)
window.show_all()
say("ready")
Gtk.main()
