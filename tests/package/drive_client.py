#!/usr/bin/python3
"""Drives a running KORUvpn client the way a user does, through the desktop's
accessibility bus (AT-SPI): the same names a screen reader reads.

  drive_client.py screen            waits for the sign-in screen
  drive_client.py sign-in EMAIL     types EMAIL and the password from the
                                    environment (KORU_PASSWORD), presses Sign In
                                    and waits for the main screen
  drive_client.py press NAME...     presses the button NAME
  drive_client.py wait-text TEXT... waits until a label or status reads TEXT
  (NAME and TEXT may come as several arguments, joined with spaces)

Exits 1 with the window's accessible tree when something does not appear.
"""
import os
import sys
import time

import pyatspi

LIMIT = float(os.environ.get("KORU_DRIVE_LIMIT", "60"))


def client():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "koruvpn":
            return app
    return None


def walk(node, depth=0):
    yield node, depth
    if depth > 40:
        return
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def find(role, name):
    roles = role if isinstance(role, tuple) else (role,)
    app = client()
    if app is None:
        return None
    for node, _ in walk(app):
        try:
            if node.getRoleName() in roles and node.name == name and showing(node):
                return node
        except Exception:  # a node that went away while we looked
            continue
    return None


def dump():
    app = client()
    if app is None:
        print("drive: no client on the accessibility bus", file=sys.stderr)
        return
    for node, depth in walk(app):
        try:
            print("  " * depth + f"{node.getRoleName()} {node.name!r}", file=sys.stderr)
        except Exception:
            pass


def wait_for(role, name, limit=LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        node = find(role, name)
        if node is not None:
            return node
        time.sleep(0.2)
    print(f"drive: no {role} {name!r} within {limit:.0f} s", file=sys.stderr)
    dump()
    sys.exit(1)


def press(name):
    wait_for("push button", name).queryAction().doAction(0)


def type_into(role, name, text):
    wait_for(role, name).queryEditableText().setTextContents(text)


def main(argv):
    if len(argv) >= 1 and argv[0] == "screen":
        wait_for("filler", "Sign In")
    elif len(argv) == 2 and argv[0] == "sign-in":
        wait_for("filler", "Sign In")
        type_into("text", "Email", argv[1])
        type_into("password text", "Password", os.environ["KORU_PASSWORD"])
        press("Sign In")
    elif len(argv) >= 2 and argv[0] == "press":
        press(" ".join(argv[1:]))
    elif len(argv) >= 2 and argv[0] == "wait-text":
        # The connection's state is a live status for screen readers.
        wait_for(("label", "status bar"), " ".join(argv[1:]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
