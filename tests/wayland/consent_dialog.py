#!/usr/bin/python3
# Answers the desktop's remote-desktop dialog (xdg-desktop-portal-gnome) through the accessibility
# interface, as the person would: optionally switches on "Allow remote interaction" and selects every
# monitor of the list (the first one is preselected; with the portal's "multiple" the list takes several),
# then presses "Share" (or "Cancel"). Polls until the dialog is there and until the check box reads
# checked and the monitors read selected.
#   consent_dialog.py share [--interaction] [--all-monitors] | cancel
#                                                         exit 0 when done, 1 with a reason on stderr
import sys
import time

import pyatspi

APP = "xdg-desktop-portal-gnome"
TIMEOUT_S = 20


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.childCount):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def portal_app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == APP:
            return app
    return None


def find(predicate):
    app = portal_app()
    if app is None:
        return None
    for node in walk(app):
        try:
            if predicate(node):
                return node
        except Exception:
            continue
    return None


def run_action(node, wanted):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == wanted:
            return action.doAction(i)
    raise RuntimeError("no action %s on %s" % (wanted, node.name))


def wait_for(predicate, what):
    deadline = time.time() + TIMEOUT_S
    while time.time() < deadline:
        node = find(predicate)
        if node is not None:
            return node
        time.sleep(0.1)
    raise RuntimeError("not found: " + what)


def checked(node):
    return node.getState().contains(pyatspi.STATE_CHECKED)


def button(label):
    # GTK names the button by its mnemonic label and its text, e.g. "_Share Share".
    return lambda n: n.getRoleName() == "push button" and label in n.name.replace("_", "").split()


def monitor_list(node):
    # The list whose rows are monitors (GNOME 43 names each row by the monitor's vendor, e.g.
    # "MetaVendor"); the other list holds the "Allow remote interaction" row.
    if node.getRoleName() != "list" or node.childCount == 0:
        return False
    rows = [node.getChildAtIndex(i) for i in range(node.childCount)]
    return all(row.getRoleName() == "list item" and row.name != "Allow remote interaction" for row in rows)


def select_all_monitors():
    monitors = wait_for(monitor_list, "the list of monitors")
    selection = monitors.querySelection()
    deadline = time.time() + TIMEOUT_S
    while selection.nSelectedChildren < monitors.childCount:
        if time.time() > deadline:
            raise RuntimeError("only %d of %d monitors became selected" %
                               (selection.nSelectedChildren, monitors.childCount))
        selection.selectAll()
        time.sleep(0.3)


def main(argv):
    if len(argv) < 2 or argv[1] not in ("share", "cancel"):
        print(__doc__ or "usage: consent_dialog.py share [--interaction] | cancel", file=sys.stderr)
        return 2
    if argv[1] == "share" and "--interaction" in argv:
        box = wait_for(lambda n: n.getRoleName() == "check box" and n.name == "Allow remote interaction",
                       "check box 'Allow remote interaction'")
        # A toggle right after the dialog appears can be lost: toggle until it reads checked.
        deadline = time.time() + TIMEOUT_S
        while not checked(box):
            if time.time() > deadline:
                raise RuntimeError("the check box did not become checked")
            run_action(box, "toggle")
            time.sleep(0.3)
    if argv[1] == "share" and "--all-monitors" in argv:
        select_all_monitors()
    target = wait_for(button("Share" if argv[1] == "share" else "Cancel"), "button " + argv[1])
    run_action(target, "click")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as error:  # reported to the test, which fails with it
        print(error, file=sys.stderr)
        sys.exit(1)
