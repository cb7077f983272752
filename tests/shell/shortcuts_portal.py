"""A desktop's global-shortcuts backend for tests: org.freedesktop.impl.portal.GlobalShortcuts on the
session bus of DBUS_SESSION_BUS_ADDRESS, under the name given as the first argument, behind the
real xdg-desktop-portal frontend.

Every call it receives is appended to the file given as the second argument, one JSON array a line:
  ["CreateSession", session, app_id, [[id, description, preferred_trigger], ...]]  (the options' shortcuts)
  ["BindShortcuts", session, [[id, description, preferred_trigger], ...]]
  ["ListShortcuts", session]
  ["OpenSettings", session]  (what a desktop does instead of binding, where it opens its shortcut settings)
  ["Close", session]
The third argument is how the desktop behaves, as the desktops we know do:
  bind       BindShortcuts binds as asked and lists the shortcuts (response 0)
  options    only CreateSession's "shortcuts" option binds; BindShortcuts opens the settings instead and
             answers 0 with an empty list
  bind-2     BindShortcuts binds as asked, lists the shortcuts, and answers 2
  keep       BindShortcuts keeps the keys a shortcut already has, lists them, and answers 0
  nothing    BindShortcuts binds nothing and answers 0 with an empty list
  cancel     BindShortcuts binds nothing and answers 1 (the person turned the dialog down)
Further arguments ID=KEYS are shortcuts the desktop holds for the application from an earlier run
("toggle=Ctrl+Alt+C"). Shortcuts are held by component, as desktops keep them across sessions: the
application's id, or without one the session's token; the earlier run's go to the component of the
first session. The keys are described to the caller as a desktop's settings show
them ("Ctrl+Alt+C").

Press(id), on the interface org.vigilwright.Test, emits Activated and then Deactivated in every open
session whose component holds that shortcut, as a key press would, and returns how many sessions
that was. Held() returns the component's shortcuts as JSON: {component: {id: keys}}.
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
behaviour = sys.argv[3] if len(sys.argv) > 3 else 'bind'
components = {}
earlier_run = dict(stored.split('=', 1) for stored in sys.argv[4:])


def record(*entry):
    log.write(json.dumps(entry) + '\n')


def described(trigger):
    """The portal's CTRL+ALT+c as a desktop shows it: Ctrl+Alt+C."""
    words = {'CTRL': 'Ctrl', 'ALT': 'Alt', 'SHIFT': 'Shift', 'LOGO': 'Meta'}
    parts = trigger.split('+')
    key = parts[-1]
    key = key.upper() if len(key) == 1 else key[:1].upper() + key[1:]
    return '+'.join([words.get(p, p) for p in parts[:-1]] + [key])


def asked(shortcuts):
    return [[str(i), str(o.get('description', '')), str(o.get('preferred_trigger', ''))] for i, o in shortcuts]


def listing(component):
    held = components.get(component, {})
    return dbus.Array([(i, {'description': 'Turn it on or off', 'trigger_description': k}) for i, k in held.items()],
                      signature='(sa{sv})')


class Session(dbus.service.Object):
    def __init__(self, bus, path, portal, component):
        super().__init__(bus, path)
        self.path = str(path)
        self.portal = portal
        self.component = component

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
        offered = asked(options.get('shortcuts', []))
        record('CreateSession', str(session), str(app_id), offered)
        component = str(app_id) if app_id else 'token_' + str(session).rsplit('/', 1)[-1]
        if earlier_run:
            components.setdefault(component, {}).update(earlier_run)
            earlier_run.clear()
        self.sessions[str(session)] = Session(self.bus, session, self, component)
        if behaviour == 'options':
            held = components.setdefault(component, {})
            for i, _, trigger in offered:
                held.setdefault(i, described(trigger))
        return 0, {'session_handle': session}

    @dbus.service.method(IMPL, in_signature='ooa(sa{sv})sa{sv}', out_signature='ua{sv}')
    def BindShortcuts(self, handle, session, shortcuts, parent_window, options):
        wanted = asked(shortcuts)
        record('BindShortcuts', str(session), wanted)
        component = self.sessions[str(session)].component
        if behaviour == 'options':
            record('OpenSettings', str(session))
            return 0, {'shortcuts': dbus.Array([], signature='(sa{sv})')}
        if behaviour in ('nothing', 'cancel'):
            return (1 if behaviour == 'cancel' else 0), {'shortcuts': dbus.Array([], signature='(sa{sv})')}
        held = components.setdefault(component, {})
        for i, _, trigger in wanted:
            if behaviour == 'keep':
                held.setdefault(i, described(trigger))
            else:
                held[i] = described(trigger)
        return (2 if behaviour == 'bind-2' else 0), {'shortcuts': listing(component)}

    @dbus.service.method(IMPL, in_signature='oo', out_signature='ua{sv}')
    def ListShortcuts(self, handle, session):
        record('ListShortcuts', str(session))
        return 0, {'shortcuts': listing(self.sessions[str(session)].component)}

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
        pressed = 0
        for path, session in list(self.sessions.items()):
            if shortcut in components.get(session.component, {}):
                self.Activated(path, shortcut, dbus.UInt64(1000), {})
                self.Deactivated(path, shortcut, dbus.UInt64(1100), {})
                pressed += 1
        return dbus.UInt32(pressed)

    @dbus.service.method('org.vigilwright.Test', in_signature='', out_signature='s')
    def Held(self):
        return json.dumps(components, sort_keys=True)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
session_bus = dbus.SessionBus()
portal = Portal(session_bus)
name = dbus.service.BusName(sys.argv[1], session_bus)
GLib.MainLoop().run()
