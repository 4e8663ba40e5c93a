#!/usr/bin/env python3
"""A fake org.kde.StatusNotifierWatcher for desktop tests, and a reader of the
items registered with it.

  fake_sni_watcher.py serve <record file>
      Owns the watcher name on the session bus, claims a host is present and
      appends each RegisterStatusNotifierItem as one JSON line {sender, item}.
      Prints "ready" once the name is owned; runs until SIGTERM.
  fake_sni_watcher.py read <bus name> <item path>
      Prints one JSON object: the item's Id, Title, Status, IconName,
      IconThemePath and Menu, and "layout", the com.canonical.dbusmenu tree
      (each node {id, label, enabled, visible, type, submenu, children}).
  fake_sni_watcher.py click <bus name> <menu path> <node id>
      Sends the menu's Event(id, "clicked") as a host does on a click.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.record = record
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, item, sender=None):
        self.items.append(str(sender) + str(item))
        with open(self.record, "a") as f:
            f.write(json.dumps({"sender": str(sender), "item": str(item)}) + "\n")
        self.StatusNotifierItemRegistered(str(sender) + str(item))

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, host):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    def props(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.props()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props()


def serve(record):
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    watcher = Watcher(bus, record)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, watcher


def node(tree):
    nid, props, children = tree
    return {"id": int(nid), "label": str(props.get("label", "")), "enabled": bool(props.get("enabled", True)),
            "visible": bool(props.get("visible", True)), "type": str(props.get("type", "standard")),
            "submenu": str(props.get("children-display", "")) == "submenu",
            "children": [node(c) for c in children]}


def read(service, path):
    bus = dbus.SessionBus()
    item = bus.get_object(service, path)
    props = dbus.Interface(item, PROPS).GetAll(ITEM)
    out = {k: str(props.get(k, "")) for k in ("Id", "Title", "Status", "IconName", "IconThemePath", "Menu")}
    menu = dbus.Interface(bus.get_object(service, out["Menu"]), MENU)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    out["layout"] = node(layout)
    print(json.dumps(out), flush=True)


def click(service, path, nid):
    bus = dbus.SessionBus()
    menu = dbus.Interface(bus.get_object(service, path), MENU)
    menu.Event(dbus.Int32(int(nid)), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))


if __name__ == "__main__":
    {"serve": lambda a: serve(a[0]), "read": lambda a: read(a[0], a[1]),
     "click": lambda a: click(a[0], a[1], a[2])}[sys.argv[1]](sys.argv[2:])
