'''A session service that hands out inhibitions as cookies, for the power layer's tests: the GNOME
session manager, the freedesktop ScreenSaver or the freedesktop PowerManagement, chosen by
VW_SERVICE (gnome, screensaver, power). VW_BEHAVIOUR says how it answers Inhibit: grant (the
default), refuse (an AccessDenied error), or silent (no answer at all).

Like the real services, it drops an inhibition whose owner has left the bus. GetHeld on the mock
interface lists the inhibitions in force, each as "app: reason", with " [flags]" for GNOME's.
'''

import os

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


def grant(self, sender, text, reply, error):
    if BEHAVIOUR == 'silent':
        return
    if BEHAVIOUR == 'refuse':
        error(dbus.exceptions.DBusException('Not now', name='org.freedesktop.DBus.Error.AccessDenied'))
        return
    last_cookie[0] += 1
    held[last_cookie[0]] = (sender, text)
    if sender not in watched:
        watched[sender] = self.connection.watch_name_owner(sender, lambda new: owner_changed(sender, new))
    reply(dbus.UInt32(last_cookie[0]))


if KIND == 'gnome':
    @dbus.service.method(MAIN_IFACE, in_signature='susu', out_signature='u', sender_keyword='sender',
                         async_callbacks=('reply', 'error'))
    def Inhibit(self, app_id, _xid, reason, flags, sender=None, reply=None, error=None):
        grant(self, sender, f'{app_id}: {reason} [{int(flags)}]', reply, error)

    @dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
    def Uninhibit(_self, cookie):
        held.pop(int(cookie), None)
else:
    @dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='u', sender_keyword='sender',
                         async_callbacks=('reply', 'error'))
    def Inhibit(self, app, reason, sender=None, reply=None, error=None):
        grant(self, sender, f'{app}: {reason}', reply, error)

    @dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
    def UnInhibit(_self, cookie):
        held.pop(int(cookie), None)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def GetHeld(_self):
    return dbus.Array(sorted(text for _, text in held.values()), signature='s')
