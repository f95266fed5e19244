#!/usr/bin/python3
"""A desktop notification service that records what it is asked to show.

It owns org.freedesktop.Notifications on the session bus named by
DBUS_SESSION_BUS_ADDRESS and appends one JSON line per Notify call to the
record file before it answers, so that whoever got the answer can read the
call back. With --notify it can instead answer every Notify with a D-Bus
error, or never answer at all.

Usage: notification_server.py --record FILE [--notify answer|error|silent]
                              [--capabilities body,body-markup] [--ready]
--ready prints "ready" on standard output once the name is owned.
"""
import argparse
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
ERROR_NAME = "org.freedesktop.Notifications.Error.Busy"
ERROR_TEXT = "Too many notifications are waiting"


def plain(value):
    """A D-Bus value as the JSON value it stands for."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32,
                          dbus.Int64, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(key): plain(item) for key, item in value.items()}
    return str(value)


class Server(dbus.service.Object):
    def __init__(self, bus, record, mode, capabilities):
        super().__init__(bus, PATH)
        self.record = record
        self.mode = mode
        self.capabilities = capabilities
        self.next_id = 1
        self.unanswered = []  # kept so that the pending calls stay pending

    def remember(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire):
        entry = {
            "appName": plain(app_name),
            "replacesId": plain(replaces_id),
            "appIcon": plain(app_icon),
            "summary": plain(summary),
            "body": plain(body),
            "actions": plain(actions),
            "hints": plain(hints),
            "expireTimeout": plain(expire),
        }
        with open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("answer", "refuse"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire,
               answer, refuse):
        self.remember(app_name, replaces_id, app_icon, summary, body, actions, hints, expire)
        if self.mode == "silent":
            self.unanswered.append((answer, refuse))
            return
        if self.mode == "error":
            refuse(dbus.exceptions.DBusException(ERROR_TEXT, name=ERROR_NAME))
            return
        answer(dbus.UInt32(self.next_id))
        self.next_id += 1

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return dbus.Array(self.capabilities, signature="s")

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("recording notification server", "KUV tests", "1.0", "1.2")

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--notify", choices=("answer", "error", "silent"), default="answer")
    parser.add_argument("--capabilities", default="body")
    parser.add_argument("--ready", action="store_true")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    capabilities = [name for name in args.capabilities.split(",") if name]
    server = Server(bus, args.record, args.notify, capabilities)
    if bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print("the name %s is taken" % NAME, file=sys.stderr)
        return 1
    if args.ready:
        print("ready", flush=True)
    GLib.MainLoop().run()
    del server
    return 0


if __name__ == "__main__":
    sys.exit(main())
