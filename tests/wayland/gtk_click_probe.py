#!/usr/bin/python3
# A GTK 4 client for the desktop tests: one full-screen window with a single GtkGestureClick for every
# button, as GTK applications commonly have, reporting on stdout, one line each:
#   ready                          the window is shown
#   press <button> <x> <y>         a button went down at window coordinates
#   release <button> <x> <y>       that button came up
#   cancel <button>                GTK gave the gesture up (another controller claimed the sequence)
# A press with no release afterwards is a button the window believes is still held.
import sys

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import GLib, Gtk  # noqa: E402


def report(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def on_activate(app):
    window = Gtk.ApplicationWindow(application=app, title="korventa-gtk-probe")
    area = Gtk.DrawingArea()
    area.set_hexpand(True)
    area.set_vexpand(True)
    window.set_child(area)
    click = Gtk.GestureClick()
    click.set_button(0)  # every button
    click.connect("pressed", lambda g, n, x, y: report("press %d %d %d" % (g.get_current_button(), round(x), round(y))))
    click.connect("released", lambda g, n, x, y: report("release %d %d %d" % (g.get_current_button(), round(x), round(y))))
    click.connect("cancel", lambda g, sequence: report("cancel %d" % g.get_current_button()))
    area.add_controller(click)
    shown = []

    def first_frame(widget, clock):
        if not shown:
            shown.append(True)
            GLib.idle_add(lambda: report("ready"))
        return GLib.SOURCE_REMOVE

    area.add_tick_callback(first_frame)
    window.fullscreen()
    window.present()


app = Gtk.Application(application_id="com.korventa.GtkClickProbe")
app.connect("activate", on_activate)
sys.exit(app.run([]))
