#!/usr/bin/python3
# Stands in for the display manager on the test's own system bus: GNOME Shell offers its lock screen
# only when a display manager answers for the session (org.gnome.DisplayManager.Manager.Version), and
# in a test nobody logged in through one. Answers that one property; prints "ready" once the name is
# taken.
import sys

import gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib

XML = '''<node><interface name="org.gnome.DisplayManager.Manager">
  <property name="Version" type="s" access="read"/></interface></node>'''


def main():
    interface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    loop = GLib.MainLoop()

    def on_bus(connection, _name):
        connection.register_object('/org/gnome/DisplayManager/Manager', interface, None,
                                   lambda *_: GLib.Variant('s', '43.0'), None)

    def on_name(_connection, _name):
        print('ready', flush=True)

    Gio.bus_own_name(Gio.BusType.SYSTEM, 'org.gnome.DisplayManager', Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, lambda *_: loop.quit())
    loop.run()
    return 0


if __name__ == '__main__':
    sys.exit(main())
