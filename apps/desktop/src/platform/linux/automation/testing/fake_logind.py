#!/usr/bin/env python3
# A stand-in for logind on a private bus: one session for every process,
# whose Lock sets its LockedHint. With --inactive the session is not the
# active one of its seat (another user's is in front). Prints "ready" once
# the name is owned.
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <method name="Lock"/>
    <property name="LockedHint" type="b" access="read"/>
    <property name="Active" type="b" access="read"/>
  </interface>
</node>
"""
SESSION = "/org/freedesktop/login1/session/_31"
node = Gio.DBusNodeInfo.new_for_xml(XML)
state = {"locked": False, "active": "--inactive" not in sys.argv[1:]}


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "GetSessionByPID":
        invocation.return_value(GLib.Variant("(o)", (SESSION,)))
    elif method == "Lock":
        state["locked"] = True
        print("locked", flush=True)
        invocation.return_value(None)


def on_get(connection, sender, path, interface, prop):
    return GLib.Variant("b", state["active"] if prop == "Active" else state["locked"])


connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
connection.register_object("/org/freedesktop/login1", node.interfaces[0], on_call, None, None)
connection.register_object(SESSION, node.interfaces[1], on_call, on_get, None)


def on_name(*_):
    print("ready", flush=True)


Gio.bus_own_name_on_connection(connection, "org.freedesktop.login1", Gio.BusNameOwnerFlags.NONE, on_name, None)
GLib.MainLoop().run()
