"""A small org.kde.StatusNotifierWatcher for tests, on the session bus of DBUS_SESSION_BUS_ADDRESS.

It takes the watcher's name, accepts RegisterStatusNotifierItem(service) and lists each item as
"<sender>/<service>" in the property RegisteredStatusNotifierItems, dropping an item when its
sender leaves the bus, and says that a host is registered. Run it with /usr/bin/python3.

With the argument --on-signal it connects and prints "ready", and takes the watcher's name only
when it gets SIGUSR1: a tray host that comes up after the application, at a moment the test chooses.
"""
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = 'org.kde.StatusNotifierWatcher'
PROPERTIES = 'org.freedesktop.DBus.Properties'


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/StatusNotifierWatcher')
        self.bus = bus
        self.items = []
        bus.add_signal_receiver(self.owner_changed, 'NameOwnerChanged', 'org.freedesktop.DBus')

    def owner_changed(self, name, old, new):
        if new == '' and name.startswith(':'):
            self.items = [item for item in self.items if not item.startswith(name + '/')]

    @dbus.service.method(WATCHER, in_signature='s', out_signature='', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        entry = sender + '/' + service
        if entry not in self.items:
            self.items.append(entry)
        self.StatusNotifierItemRegistered(entry)

    @dbus.service.method(WATCHER, in_signature='s', out_signature='')
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemRegistered(self, entry):
        pass

    @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return {
            'RegisteredStatusNotifierItems': dbus.Array(self.items, signature='s'),
            'IsStatusNotifierHostRegistered': True,
            'ProtocolVersion': dbus.Int32(0),
        }


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
session = dbus.SessionBus()
watcher = Watcher(session)
names = []


def take_name():
    names.append(dbus.service.BusName(WATCHER, session))
    return GLib.SOURCE_REMOVE


if '--on-signal' in sys.argv[1:]:
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, take_name)
    print('ready', flush=True)
else:
    take_name()
GLib.MainLoop().run()
