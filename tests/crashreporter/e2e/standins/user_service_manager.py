'''The user's service manager (systemd --user) as the user's bus shows it: the environment it gives the
user's services, where GNOME and KDE Plasma keep the way to the session's display.'''

import dbus

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'Version': '252',
        'Environment': dbus.Array(parameters.get('Environment', []), signature='s'),
    }, signature='sv'))
