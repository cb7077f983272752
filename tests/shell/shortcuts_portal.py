"""A desktop's global-shortcuts backend for tests: org.freedesktop.impl.portal.GlobalShortcuts on the
session bus of DBUS_SESSION_BUS_ADDRESS, under the name given as the first argument, behind the
real xdg-desktop-portal frontend.

Every call it receives is appended to the file given as the second argument, one JSON array a line:
  ["CreateSession", session]
  ["BindShortcuts", session, [[id, description, preferred_trigger], ...]]
  ["Close", session]
It binds every shortcut as asked (no dialog). Press(id), on the interface org.vigilwright.Test,
emits Activated and then Deactivated for that shortcut in every open session, as a key press would.
Run it with /usr/bin/python3.
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IMPL = 'org.freedesktop.impl.portal.GlobalShortcuts'
SESSION = 'org.freedesktop.impl.portal.Session'
PATH = '/org/freedesktop/portal/desktop'

log = open(sys.argv[2], 'a', buffering=1)


def record(*entry):
    log.write(json.dumps(entry) + '\n')


class Session(dbus.service.Object):
    def __init__(self, bus, path, portal):
        super().__init__(bus, path)
        self.path = str(path)
        self.portal = portal

    @dbus.service.method(SESSION, in_signature='', out_signature='')
    def Close(self):
        record('Close', self.path)
        self.portal.sessions.pop(self.path, None)
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature='a{sv}')
    def Closed(self, details):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.sessions = {}

    @dbus.service.method(IMPL, in_signature='oosa{sv}', out_signature='ua{sv}')
    def CreateSession(self, handle, session, app_id, options):
        record('CreateSession', str(session))
        self.sessions[str(session)] = Session(self.bus, session, self)
        return 0, {'session_handle': session}

    @dbus.service.method(IMPL, in_signature='ooa(sa{sv})sa{sv}', out_signature='ua{sv}')
    def BindShortcuts(self, handle, session, shortcuts, parent_window, options):
        asked = [[str(i), str(o.get('description', '')), str(o.get('preferred_trigger', ''))] for i, o in shortcuts]
        record('BindShortcuts', str(session), asked)
        bound = [(i, {'description': d, 'trigger_description': t}) for i, d, t in asked]
        return 0, {'shortcuts': dbus.Array(bound, signature='(sa{sv})')}

    @dbus.service.method(IMPL, in_signature='oo', out_signature='ua{sv}')
    def ListShortcuts(self, handle, session):
        return 0, {'shortcuts': dbus.Array([], signature='(sa{sv})')}

    @dbus.service.signal(IMPL, signature='osta{sv}')
    def Activated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.signal(IMPL, signature='osta{sv}')
    def Deactivated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.signal(IMPL, signature='oa(sa{sv})')
    def ShortcutsChanged(self, session, shortcuts):
        pass

    @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return {'version': dbus.UInt32(1)}

    @dbus.service.method('org.vigilwright.Test', in_signature='s', out_signature='u')
    def Press(self, shortcut):
        for session in list(self.sessions):
            self.Activated(session, shortcut, dbus.UInt64(1000), {})
            self.Deactivated(session, shortcut, dbus.UInt64(1100), {})
        return dbus.UInt32(len(self.sessions))


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
session_bus = dbus.SessionBus()
portal = Portal(session_bus)
name = dbus.service.BusName(sys.argv[1], session_bus)
GLib.MainLoop().run()
