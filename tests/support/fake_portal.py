#!/usr/bin/env python3
"""A fake desktop settings portal for desktop tests and benches.

  fake_portal.py <color-scheme> <record file>

Owns org.freedesktop.portal.Desktop on the session bus and answers
org.freedesktop.portal.Settings Read and ReadOne for
org.freedesktop.appearance color-scheme (0 no preference, 1 dark, 2 light)
with the number given, as the real portal does (Read wraps the value in a
second variant); any other key is refused with the portal's own error. Each
Read or ReadOne is appended to the record file as {method, namespace, key}.
com.tarnelo.FakePortal.SetColorScheme(u) changes the number and emits
SettingChanged. Prints "ready" once the name is owned.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.Settings"


class NotFound(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.portal.Error.NotFound"


class Portal(dbus.service.Object):
    def __init__(self, bus, scheme, record):
        super().__init__(bus, PATH)
        self.scheme = scheme
        self.record = record

    def note(self, method, space, key):
        with open(self.record, "a") as f:
            f.write(json.dumps({"method": method, "namespace": str(space), "key": str(key)}) + "\n")

    def value(self, space, key, wraps):
        if space == "org.freedesktop.appearance" and key == "color-scheme":
            return dbus.UInt32(self.scheme, variant_level=wraps)
        raise NotFound("Requested setting not found")

    @dbus.service.method(IFACE, in_signature="ss", out_signature="v")
    def Read(self, space, key):
        self.note("Read", space, key)
        return self.value(space, key, 2)

    @dbus.service.method(IFACE, in_signature="ss", out_signature="v")
    def ReadOne(self, space, key):
        self.note("ReadOne", space, key)
        return self.value(space, key, 1)

    @dbus.service.signal(IFACE, signature="ssv")
    def SettingChanged(self, space, key, value):
        pass

    @dbus.service.method("com.tarnelo.FakePortal", in_signature="u", out_signature="")
    def SetColorScheme(self, scheme):
        self.scheme = int(scheme)
        self.SettingChanged("org.freedesktop.appearance", "color-scheme", dbus.UInt32(self.scheme, variant_level=1))


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    portal = Portal(bus, int(sys.argv[1]), sys.argv[2])
    print("ready", flush=True)
    # Runs until the test ends it (SIGTERM).
    GLib.MainLoop().run()
    del name, portal


if __name__ == "__main__":
    main()
