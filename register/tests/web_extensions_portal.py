#!/usr/bin/python3
"""A desktop portal that answers, on the session bus, what a sandboxed browser
asks of its WebExtensions portal first: the portal's version.

It owns org.freedesktop.portal.Desktop and serves the "version" property of
org.freedesktop.portal.WebExtensions on /org/freedesktop/portal/desktop.

Usage: web_extensions_portal.py [--ready]
--ready prints "ready" on standard output once the name is owned.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
INTERFACE = "org.freedesktop.portal.WebExtensions"


class Portal(dbus.service.Object):
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss",
                         out_signature="v")
    def Get(self, interface, name):
        if interface == INTERFACE and name == "version":
            return dbus.UInt32(1)
        raise dbus.exceptions.DBusException(
            "No such property", name="org.freedesktop.DBus.Error.UnknownProperty")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    owned = dbus.service.BusName(NAME, bus)
    portal = Portal(bus, PATH)
    if "--ready" in sys.argv[1:]:
        print("ready", flush=True)
    GLib.MainLoop().run()
    del owned, portal


if __name__ == "__main__":
    main()
