'''A session service that hands out inhibitions as cookies, for the power layer's tests: the GNOME
session manager, the freedesktop ScreenSaver or the freedesktop PowerManagement, chosen by
VW_SERVICE (gnome, screensaver, power). VW_BEHAVIOUR says how it answers Inhibit: grant (the
default), refuse (an AccessDenied error), silent (no answer at all), or barrier: grant, but only once
the file VW_BARRIER has VW_BARRIER_COUNT lines; every stand-in of the barrier adds one when its
Inhibit arrives, so all of them answer only if all the calls were in flight at the same time; or
late: as a power daemon that owns its name before it exports its object (Plasma's powerdevil), it
answers UnknownObject until the file VW_EXPORTED exists (for ever without VW_EXPORTED), noting each
such answer in GetCalls as "Inhibit (not exported)".

VW_FOREIGN=1 starts it with cookie 1 already given to another application, as a service that counts
its cookies from 1 again after a restart has given it out by the time we ask.

Like the real services, it drops an inhibition whose owner has left the bus. GetHeld on the mock
interface lists the inhibitions in force, each as "app: reason", with " [flags]" for GNOME's.
GetCalls lists the releases it was sent, each as "UnInhibit N (whose)": "ours" when the caller had
been given cookie N, "another's" when someone else had, "unknown" when nobody holds it.
'''

import os

from gi.repository import GLib

import dbus

from dbusmock import MOCK_IFACE

SERVICES = {
    'gnome': ('org.gnome.SessionManager', '/org/gnome/SessionManager', 'org.gnome.SessionManager'),
    'screensaver': ('org.freedesktop.ScreenSaver', '/org/freedesktop/ScreenSaver', 'org.freedesktop.ScreenSaver'),
    'power': ('org.freedesktop.PowerManagement', '/org/freedesktop/PowerManagement/Inhibit',
              'org.freedesktop.PowerManagement.Inhibit'),
}
KIND = os.environ.get('VW_SERVICE', 'screensaver')
BUS_NAME, MAIN_OBJ, MAIN_IFACE = SERVICES[KIND]
SYSTEM_BUS = False
BEHAVIOUR = os.environ.get('VW_BEHAVIOUR', 'grant')

held = {}      # cookie -> (owner, text)
watched = {}   # owner -> its name watch
last_cookie = [0]
calls = []

if os.environ.get('VW_FOREIGN') == '1':
    held[1] = ('another application', 'Another app: keeps its own')
    last_cookie[0] = 1


def load(mock, _parameters):
    mock.held = held


def owner_changed(owner, new_owner):
    if new_owner:
        return
    for cookie in [c for c, (o, _) in held.items() if o == owner]:
        del held[cookie]
    watch = watched.pop(owner, None)
    if watch is not None:
        watch.cancel()


def barrier_reached():
    with open(os.environ['VW_BARRIER'], encoding='utf-8') as barrier:
        return len(barrier.readlines()) >= int(os.environ['VW_BARRIER_COUNT'])


def exported():
    path = os.environ.get('VW_EXPORTED')
    return path is not None and os.path.exists(path)


def grant(self, sender, text, reply, error):
    if BEHAVIOUR == 'silent':
        return
    if BEHAVIOUR == 'late' and not exported():
        calls.append('Inhibit (not exported)')
        # What Qt's and GLib's D-Bus answer for a path that has no object.
        error(dbus.exceptions.DBusException(f'No such object path \'{MAIN_OBJ}\'',
                                            name='org.freedesktop.DBus.Error.UnknownObject'))
        return
    if BEHAVIOUR == 'barrier':
        with open(os.environ['VW_BARRIER'], 'a', encoding='utf-8') as barrier:
            barrier.write(KIND + '\n')

        def answer_when_all_came():
            if not barrier_reached():
                return True
            give(self, sender, text, reply)
            return False
        GLib.timeout_add(10, answer_when_all_came)
        return
    if BEHAVIOUR == 'refuse':
        error(dbus.exceptions.DBusException('Not now', name='org.freedesktop.DBus.Error.AccessDenied'))
        return
    give(self, sender, text, reply)


def give(self, sender, text, reply):
    last_cookie[0] += 1
    held[last_cookie[0]] = (sender, text)
    if sender not in watched:
        watched[sender] = self.connection.watch_name_owner(sender, lambda new: owner_changed(sender, new))
    reply(dbus.UInt32(last_cookie[0]))


def release(cookie, sender):
    # As the real services do, by cookie alone: whose it is shows only in the record.
    owner = held[cookie][0] if cookie in held else None
    whose = 'unknown' if owner is None else 'ours' if owner == sender else "another's"
    calls.append(f'UnInhibit {cookie} ({whose})')
    held.pop(cookie, None)


if KIND == 'gnome':
    @dbus.service.method(MAIN_IFACE, in_signature='susu', out_signature='u', sender_keyword='sender',
                         async_callbacks=('reply', 'error'))
    def Inhibit(self, app_id, _xid, reason, flags, sender=None, reply=None, error=None):
        grant(self, sender, f'{app_id}: {reason} [{int(flags)}]', reply, error)

    @dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='', sender_keyword='sender')
    def Uninhibit(_self, cookie, sender=None):
        release(int(cookie), sender)
else:
    @dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='u', sender_keyword='sender',
                         async_callbacks=('reply', 'error'))
    def Inhibit(self, app, reason, sender=None, reply=None, error=None):
        grant(self, sender, f'{app}: {reason}', reply, error)

    @dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='', sender_keyword='sender')
    def UnInhibit(_self, cookie, sender=None):
        release(int(cookie), sender)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def GetHeld(_self):
    return dbus.Array(sorted(text for _, text in held.values()), signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def GetCalls(_self):
    return dbus.Array(calls, signature='s')
