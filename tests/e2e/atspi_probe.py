#!/usr/bin/python3
# Reads and operates the agent's window through the accessibility interface (AT-SPI), as assistive
# technology would. One command per call; prints JSON.
#   atspi_probe.py names <application>            every accessible name with role and screen extents
#   atspi_probe.py press <application> <name>     runs the "Press" action of the button with that name
#   atspi_probe.py act <application> <role> <name>   runs the first action of the item with that role and
#                                                 name (a switch's "Toggle", a button's "Press")
#   atspi_probe.py settext <application> <name> <text>   replaces the text of the editable field with that
#                                                 name (AT-SPI's EditableText, as a screen reader's input)
#   atspi_probe.py type <text>                    types the text where the keyboard focus is (XTest)
#   atspi_probe.py click <x> <y>                  a real left click at screen coordinates (XTest, through
#                                                 the accessibility registry's event generator)
import json
import sys
import time

import pyatspi


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            return app
    return None


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    for i in range(node.childCount):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def describe(node):
    entry = {"name": node.name, "role": node.getRoleName()}
    try:
        states = node.getState()
        entry["showing"] = states.contains(pyatspi.STATE_SHOWING)
        extents = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        entry["extents"] = [extents.x, extents.y, extents.width, extents.height]
    except Exception:
        pass
    return entry


def main():
    command = sys.argv[1]
    if command == "type":
        # Keys to whatever has the keyboard focus. The registry binds a spare keycode for a character the
        # keymap lacks; clients read the new binding only a moment later, so characters are spaced.
        for character in sys.argv[2]:
            pyatspi.Registry.generateKeyboardEvent(0, character, pyatspi.KEY_STRING)
            time.sleep(0.05)
        print(json.dumps({"typed": sys.argv[2]}))
        return 0
    if command == "click":
        x, y = int(sys.argv[2]), int(sys.argv[3])
        pyatspi.Registry.generateMouseEvent(x, y, "abs")
        pyatspi.Registry.generateMouseEvent(x, y, "b1c")
        print(json.dumps({"clicked": [x, y]}))
        return 0
    app_name = sys.argv[2]
    app = application(app_name)
    if app is None:
        print(json.dumps({"error": "no application " + app_name}))
        return 1
    if command == "names":
        print(json.dumps([describe(n) for n in walk(app) if n.name]))
        return 0
    if command == "press":
        wanted = sys.argv[3]
        for node in walk(app):
            if node.name == wanted and node.getRoleName() == "push button":
                action = node.queryAction()
                for i in range(action.nActions):
                    if action.getName(i) in ("Press", "press", "click"):
                        print(json.dumps({"pressed": action.doAction(i)}))
                        return 0
        print(json.dumps({"error": "no button " + wanted}))
        return 1
    if command == "settext":
        wanted, text = sys.argv[3], sys.argv[4]
        for node in walk(app):
            if node.name == wanted and node.getRoleName() == "text":
                done = node.queryEditableText().setTextContents(text)
                print(json.dumps({"set": done, "text": node.queryText().getText(0, -1)}))
                return 0
        print(json.dumps({"error": "no text field " + wanted}))
        return 1
    if command == "act":
        role, wanted = sys.argv[3], sys.argv[4]
        for node in walk(app):
            if node.name == wanted and node.getRoleName() == role:
                action = node.queryAction()
                names = [action.getName(i) for i in range(action.nActions)]
                for preferred in ("Toggle", "toggle", "Press", "press", "click"):
                    if preferred in names:
                        try:
                            acted = action.doAction(names.index(preferred))
                        except Exception as error:  # an action that opens a modal dialog may not answer in time
                            acted = "no answer: " + str(error)[:100]
                        print(json.dumps({"acted": acted, "action": preferred}))
                        return 0
                print(json.dumps({"error": "no action", "actions": names}))
                return 1
        print(json.dumps({"error": "no " + role + " " + wanted}))
        return 1
    print(json.dumps({"error": "unknown command"}))
    return 2


if __name__ == "__main__":
    sys.exit(main())
