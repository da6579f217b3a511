#!/usr/bin/python3
# A StatusNotifierWatcher of a test's own, run under dbus-run-session: it
# admits the tray items that register with it and, on request, reads an
# item's properties and menu or clicks a menu item over D-Bus, as a desktop's
# tray host would. Requests arrive as JSON lines on standard input; answers
# and notices leave as JSON lines on standard output. The first line names
# the private bus: {"bus": address}.
import json
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = 'org.kde.StatusNotifierWatcher'
ITEM = 'org.kde.StatusNotifierItem'
MENU = 'com.canonical.dbusmenu'
PROPS = 'org.freedesktop.DBus.Properties'

INTROSPECTION = f'''<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="{WATCHER}">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="{PROPS}">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{{sv}}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>'''


def say(message):
    print(json.dumps(message), flush=True)


def plain(value):
    """D-Bus values as JSON values."""
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    return value


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        self.items = []
        self.name = dbus.service.BusName(WATCHER, bus)
        super().__init__(self.name, '/StatusNotifierWatcher')

    @dbus.service.method('org.freedesktop.DBus.Introspectable', out_signature='s')
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(WATCHER, in_signature='s', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        item = (str(sender), str(service)) if service.startswith('/') else (str(service), '/StatusNotifierItem')
        self.items.append(item)
        self.StatusNotifierItemRegistered(item[0] + item[1])
        say({'registered': list(item)})

    @dbus.service.method(WATCHER, in_signature='s')
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='')
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {
            'RegisteredStatusNotifierItems': dbus.Array([a + b for a, b in self.items], signature='s'),
            'IsStatusNotifierHostRegistered': dbus.Boolean(True),
            'ProtocolVersion': dbus.Int32(0),
        }

    @dbus.service.method(PROPS, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.properties()

    # ---- the test's requests -------------------------------------------

    def item(self):
        if not self.items:
            raise RuntimeError('no tray item has registered')
        service, path = self.items[-1]
        return self.bus.get_object(service, path), service

    def menu(self):
        item, service = self.item()
        path = item.Get(ITEM, 'Menu', dbus_interface=PROPS)
        return self.bus.get_object(service, path)

    def layout(self):
        _, tree = self.menu().GetLayout(0, -1, dbus.Array([], signature='s'), dbus_interface=MENU)

        def node(entry):
            ident, props, children = entry
            return {'id': int(ident), 'props': plain(props), 'children': [node(c) for c in children]}
        return node(tree)

    def click(self, label):
        def find(n):
            if n['props'].get('label') == label:
                return n['id']
            for c in n['children']:
                found = find(c)
                if found is not None:
                    return found
            return None
        ident = find(self.layout())
        if ident is None:
            raise RuntimeError(f'no menu item labelled {label!r}')
        self.menu().Event(dbus.Int32(ident), 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                          dbus_interface=MENU)
        return ident

    def item_properties(self):
        item, _ = self.item()
        return plain(item.GetAll(ITEM, dbus_interface=PROPS))

    def timed_item_properties(self, limit):
        """The item's properties and how long the item took to answer, in
        milliseconds: one call, without the introspection that a proxy makes
        first. An item that gives no answer within `limit` seconds is answered
        for with the time waited and no properties."""
        if not self.items:
            raise RuntimeError('no tray item has registered')
        service, path = self.items[-1]
        item = self.bus.get_object(service, path, introspect=False)
        start = time.monotonic()
        try:
            properties = plain(item.GetAll(ITEM, dbus_interface=PROPS, timeout=limit))
        except dbus.exceptions.DBusException as error:
            if error.get_dbus_name() != 'org.freedesktop.DBus.Error.NoReply':
                raise
            properties = None
        return properties, (time.monotonic() - start) * 1000


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    say({'bus': os.environ['DBUS_SESSION_BUS_ADDRESS']})

    def on_line(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        request = None
        try:
            request = json.loads(line)
            op = request['op']
            if op == 'layout':
                say({'id': request.get('id'), 'layout': watcher.layout()})
            elif op == 'click':
                say({'id': request.get('id'), 'clicked': watcher.click(request['label'])})
            elif op == 'item':
                say({'id': request.get('id'), 'item': watcher.item_properties()})
            elif op == 'timed-item':
                properties, ms = watcher.timed_item_properties(request['limit'])
                say({'id': request.get('id'), 'item': properties, 'ms': ms})
            else:
                raise RuntimeError(f'unknown op {op!r}')
        except Exception as error:  # the test reads the failure as an answer
            say({'id': request.get('id') if isinstance(request, dict) else None, 'error': str(error)})
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
    loop.run()


if __name__ == '__main__':
    main()
