"""A desktop portal frontend for tests, as xdg-desktop-portal 1.20 behaves with GNOME 48's or Plasma
6.3's shortcuts: org.freedesktop.portal.Desktop on the session bus of DBUS_SESSION_BUS_ADDRESS.

Like the real frontend it ties a caller's connection to an application id at the connection's first
portal call of any interface (a Settings read included): the id given to
org.freedesktop.host.portal.Registry.Register when that comes first and a desktop entry of that id
is installed ($XDG_DATA_HOME or $XDG_DATA_DIRS applications/ID.desktop), else "" for good; a later
Register is refused ("Connection already associated with an application ID").

Arguments: the calls file (one JSON array a line: ["Register", app_id, outcome], [method, app_id,
...]) and how the desktop behaves:
  gnome         GNOME 48: BindShortcuts of a caller without an id fails (2, "invalid app_id"); one
                BindShortcuts per session (a second fails with 2); the first bind of the run is
                turned down by the person (1), later ones are approved and answered with 2 and the
                shortcuts bound (as GNOME 48 does)
  gnome-wait    as gnome, every bind approved, but answered only once Answer() is called (the
                person reads the dialog for as long as the test wants)
  plasma63      Plasma 6.3: BindShortcuts answers 0; ListShortcuts and the results echo the
                preferred trigger, while kglobalaccel (org.kde.kglobalaccel, served here too) holds
                the component with no active key
Press(), on org.vigilwright.Test, emits Activated in every open session whose shortcut is bound and
returns how many; Answer() sends the binds' answers held back (gnome-wait) and returns how many. Run it with /usr/bin/python3.
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PATH = '/org/freedesktop/portal/desktop'
log = open(sys.argv[1], 'a', buffering=1)
behaviour = sys.argv[2] if len(sys.argv) > 2 else 'gnome'
ids = {}          # sender -> app id, once tied
binds = {'made': 0}
bound = {}        # app id -> {shortcut id: trigger description}
held_back = []    # answers not sent yet (gnome-wait)


def record(*entry):
    log.write(json.dumps(entry) + '\n')


def installed(app_id):
    homes = [os.environ.get('XDG_DATA_HOME', os.path.expanduser('~/.local/share'))]
    homes += os.environ.get('XDG_DATA_DIRS', '/usr/local/share:/usr/share').split(':')
    return any(os.path.exists(os.path.join(h, 'applications', app_id + '.desktop')) for h in homes)


def tie(sender):
    return ids.setdefault(str(sender), '')


def element(sender):
    return str(sender)[1:].replace('.', '_')


def described(trigger):
    words = {'CTRL': 'Ctrl', 'ALT': 'Alt', 'SHIFT': 'Shift', 'LOGO': 'Meta'}
    parts = str(trigger).split('+')
    key = parts[-1]
    key = key.upper() if len(key) == 1 else key[:1].upper() + key[1:]
    return '+'.join([words.get(p, p) for p in parts[:-1]] + [key])


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)

    @dbus.service.signal('org.freedesktop.portal.Request', signature='ua{sv}')
    def Response(self, code, results):
        pass

    @dbus.service.method('org.freedesktop.portal.Request', in_signature='', out_signature='')
    def Close(self):
        pass


class Session(dbus.service.Object):
    def __init__(self, bus, path, portal, app_id):
        super().__init__(bus, path)
        self.path, self.portal, self.app_id, self.binds, self.asked = str(path), portal, app_id, 0, {}

    @dbus.service.method('org.freedesktop.portal.Session', in_signature='', out_signature='')
    def Close(self):
        record('Close', self.app_id, self.path)
        self.portal.sessions.pop(self.path, None)
        self.remove_from_connection()


def shortcut_list(held):
    return dbus.Array([(i, {'description': 'Turn it on or off', 'trigger_description': k}) for i, k in held.items()],
                      signature='(sa{sv})')


class Kglobalaccel(dbus.service.Object):
    """KDE's shortcuts service as Plasma 6.3 leaves it: the component, with no active key."""

    def __init__(self, bus):
        super().__init__(bus, '/kglobalaccel')
        self.component = Component(bus)

    @dbus.service.method('org.kde.KGlobalAccel', in_signature='', out_signature='ao')
    def allComponents(self):
        return dbus.Array([dbus.ObjectPath('/component/brackenfold_vigilwright')], signature='o')


class Component(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/component/brackenfold_vigilwright')

    @dbus.service.method('org.kde.kglobalaccel.Component', in_signature='', out_signature='a(ssssssa(ai)a(ai))')
    def allShortcutInfos(self):
        return dbus.Array([('toggle', 'Turn Vigilwright on or off', 'brackenfold.vigilwright', 'Vigilwright', 'default',
                            'Default', dbus.Array([], signature='(ai)'), dbus.Array([], signature='(ai)'))],
                          signature='(ssssssa(ai)a(ai))')


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.sessions = {}

    def respond(self, sender, token, code, results, hold=False):
        path = '%s/request/%s/%s' % (PATH, element(sender), token)
        request = Request(self.bus, path)

        def send():
            request.Response(dbus.UInt32(code), results)
            request.remove_from_connection()
            return False
        if hold:
            held_back.append(send)
        else:
            GLib.idle_add(send)
        return dbus.ObjectPath(path)

    @dbus.service.method('org.freedesktop.host.portal.Registry', in_signature='sa{sv}', out_signature='',
                         sender_keyword='sender')
    def Register(self, app_id, options, sender=None):
        if str(sender) in ids:
            record('Register', str(app_id), 'already associated')
            raise dbus.exceptions.DBusException('Connection already associated with an application ID',
                                                name='org.freedesktop.portal.Error.Failed')
        if not installed(str(app_id)):
            record('Register', str(app_id), 'app info not found')
            raise dbus.exceptions.DBusException('App info not found', name='org.freedesktop.portal.Error.Failed')
        ids[str(sender)] = str(app_id)
        record('Register', str(app_id), 'registered')

    @dbus.service.method('org.freedesktop.portal.Settings', in_signature='ss', out_signature='v',
                         sender_keyword='sender')
    def ReadOne(self, namespace, key, sender=None):
        record('ReadOne', tie(sender), str(namespace), str(key))
        return dbus.UInt32(0, variant_level=1)

    @dbus.service.method('org.freedesktop.portal.Settings', in_signature='ss', out_signature='v',
                         sender_keyword='sender')
    def Read(self, namespace, key, sender=None):
        record('Read', tie(sender), str(namespace), str(key))
        return dbus.UInt32(0, variant_level=2)

    @dbus.service.signal('org.freedesktop.portal.Settings', signature='ssv')
    def SettingChanged(self, namespace, key, value):
        pass

    @dbus.service.method('org.freedesktop.portal.GlobalShortcuts', in_signature='a{sv}', out_signature='o',
                         sender_keyword='sender')
    def CreateSession(self, options, sender=None):
        app_id = tie(sender)
        path = '%s/session/%s/%s' % (PATH, element(sender), options['session_handle_token'])
        record('CreateSession', app_id, path)
        if path in self.sessions:
            return self.respond(sender, options['handle_token'], 2, {})
        self.sessions[path] = Session(self.bus, path, self, app_id)
        return self.respond(sender, options['handle_token'], 0, {'session_handle': path})

    @dbus.service.method('org.freedesktop.portal.GlobalShortcuts', in_signature='oa(sa{sv})sa{sv}', out_signature='o',
                         sender_keyword='sender')
    def BindShortcuts(self, session_path, shortcuts, parent, options, sender=None):
        app_id = tie(sender)
        session = self.sessions[str(session_path)]
        wanted = {str(i): described(o.get('preferred_trigger', '')) for i, o in shortcuts}
        record('BindShortcuts', app_id, str(session_path), wanted)
        token = options['handle_token']
        empty = {'shortcuts': dbus.Array([], signature='(sa{sv})')}
        if behaviour == 'plasma63':
            session.asked = wanted
            return self.respond(sender, token, 0, {'shortcuts': shortcut_list(wanted)})
        if not app_id:
            return self.respond(sender, token, 2, empty)  # "invalid app_id"
        session.binds += 1
        if session.binds > 1:
            return self.respond(sender, token, 2, empty)  # "Session already has bound shortcuts"
        binds['made'] += 1
        if behaviour == 'gnome' and binds['made'] == 1:
            return self.respond(sender, token, 1, empty)  # the person turned the dialog down
        bound.setdefault(app_id, {}).update(wanted)
        return self.respond(sender, token, 2, {'shortcuts': shortcut_list(bound[app_id])},
                            hold=behaviour == 'gnome-wait')

    @dbus.service.method('org.freedesktop.portal.GlobalShortcuts', in_signature='oa{sv}', out_signature='o',
                         sender_keyword='sender')
    def ListShortcuts(self, session_path, options, sender=None):
        app_id = tie(sender)
        record('ListShortcuts', app_id, str(session_path))
        session = self.sessions[str(session_path)]
        held = session.asked if behaviour == 'plasma63' else bound.get(app_id, {})
        return self.respond(sender, options['handle_token'], 0, {'shortcuts': shortcut_list(held)})

    @dbus.service.signal('org.freedesktop.portal.GlobalShortcuts', signature='osta{sv}')
    def Activated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        return dbus.UInt32(1, variant_level=1)

    @dbus.service.method('org.vigilwright.Test', in_signature='', out_signature='u')
    def Answer(self):
        count = len(held_back)
        while held_back:
            held_back.pop(0)()
        return dbus.UInt32(count)

    @dbus.service.method('org.vigilwright.Test', in_signature='s', out_signature='u')
    def Press(self, shortcut):
        pressed = 0
        for path, session in list(self.sessions.items()):
            if shortcut in bound.get(session.app_id, {}):
                self.Activated(dbus.ObjectPath(path), shortcut, dbus.UInt64(1000), {})
                pressed += 1
        return dbus.UInt32(pressed)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
session_bus = dbus.SessionBus()
portal = Portal(session_bus)
if behaviour == 'plasma63':
    kde = Kglobalaccel(session_bus)
    kde_name = dbus.service.BusName('org.kde.kglobalaccel', session_bus)
name = dbus.service.BusName('org.freedesktop.portal.Desktop', session_bus)
GLib.MainLoop().run()
