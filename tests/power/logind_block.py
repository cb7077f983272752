'''logind as python3-dbusmock's own template has it, plus the BlockInhibited property: the kinds of
the block locks in force ("sleep:idle"), kept up to date and announced with PropertiesChanged as
logind does, since idle managers such as swayidle watch it rather than list the locks.
'''

import os

import dbus

from gi.repository import GLib
from dbusmock import mockobject
from dbusmock.templates import logind

BUS_NAME = logind.BUS_NAME
MAIN_OBJ = logind.MAIN_OBJ
MAIN_IFACE = logind.MAIN_IFACE
SYSTEM_BUS = True

ListInhibitors = logind.ListInhibitors


def load(mock, parameters):
    logind.load(mock, parameters)
    mockobject.inhibitors = []
    mock.AddProperty(MAIN_IFACE, 'BlockInhibited', dbus.String(''))


def announce(mock):
    kinds = []
    for (what, _who, _why, mode, _uid, _pid) in mockobject.inhibitors:
        if mode == 'block':
            kinds += [kind for kind in what.split(':') if kind not in kinds]
    mock.UpdateProperties(MAIN_IFACE, dbus.Dictionary({'BlockInhibited': dbus.String(':'.join(kinds))},
                                                      signature='sv'))


@dbus.service.method(MAIN_IFACE, in_signature='ssss', out_signature='h')
def Inhibit(self, what, who, why, mode):
    fd_r, fd_w = os.pipe()
    inhibitor = (what, who, why, mode, 1000, 123456)
    mockobject.inhibitors.append(inhibitor)
    announce(self)

    def dropped(fd, _condition):
        os.close(fd)
        mockobject.inhibitors.remove(inhibitor)
        announce(self)
        return False

    GLib.unix_fd_add_full(GLib.PRIORITY_HIGH, fd_r, GLib.IO_HUP, dropped)
    GLib.idle_add(os.close, fd_w)
    return fd_w
