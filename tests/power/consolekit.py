'''ConsoleKit2's manager for python3-dbusmock, as much of it as a desktop's power plugin uses: the
session a process runs in (active), whether the machine can suspend, and Suspend itself, whose calls
dbusmock records (GetMethodCalls). cinnamon-settings-daemon's plugins turn to ConsoleKit instead of
logind on a machine that was not booted with systemd (no /run/systemd/system), as a container or a
chroot is.
'''

from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.ConsoleKit'
MAIN_OBJ = '/org/freedesktop/ConsoleKit/Manager'
MAIN_IFACE = 'org.freedesktop.ConsoleKit.Manager'
SYSTEM_BUS = True

SESSION_PATH = '/org/freedesktop/ConsoleKit/Session1'
SESSION_IFACE = 'org.freedesktop.ConsoleKit.Session'


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        ('GetSessionForUnixProcess', 'u', 'o', 'ret = dbus.ObjectPath("%s")' % SESSION_PATH),
        ('GetCurrentSession', '', 'o', 'ret = dbus.ObjectPath("%s")' % SESSION_PATH),
        ('CanSuspend', '', 's', 'ret = "yes"'),
        ('CanHibernate', '', 's', 'ret = "yes"'),
        ('CanHybridSleep', '', 's', 'ret = "no"'),
        ('Suspend', 'b', '', ''),
        ('Hibernate', 'b', '', ''),
        ('HybridSleep', 'b', '', ''),
    ])
    mock.AddObject(SESSION_PATH, SESSION_IFACE, {}, [
        ('IsActive', '', 'b', 'ret = True'),
    ])
    session = mockobject.objects[SESSION_PATH]
    session.AddMethod(SESSION_IFACE, 'GetId', '', 's', 'ret = "Session1"')
