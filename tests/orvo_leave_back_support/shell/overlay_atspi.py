#!/usr/bin/env python3
"""Drives the running application's overlay through the accessibility bus, as
a screen reader user would: finds Emergency Back and the countdown by their
accessible names, checks their descriptions, presses the button through its
accessible action and answers the question box through its Yes button.

Run inside a private D-Bus session on an X display, with the application
started with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1. Arguments: the expected
button name, its description, the countdown's name prefix, its description,
the question box's Yes label, the text that tells the Back was saved. Exits 0
when all was found and pressed and the saved text is on screen."""

import sys
import time

import pyatspi

BUTTON, BUTTON_DESCRIPTION, TIMER_PREFIX, TIMER_DESCRIPTION, YES, SAVED = sys.argv[1:7]
LIMIT = 20.0


def applications():
    desktop = pyatspi.Registry.getDesktop(0)
    return [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]


def find(predicate):
    for application in applications():
        if application is None:
            continue
        found = pyatspi.findDescendant(application, predicate)
        if found is not None:
            return found
    return None


def wait_for(predicate, what):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        found = find(predicate)
        if found is not None:
            return found
        time.sleep(0.1)
    sys.exit(f"overlay_atspi: no {what} in the accessibility tree")


def press(accessible, what):
    action = accessible.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for i, name in enumerate(names):
        if name.lower() in ("press", "click", "activate"):
            action.doAction(i)
            return
    sys.exit(f"overlay_atspi: {what} offers no press action, only {names}")


button = wait_for(lambda a: a.name == BUTTON and a.getRole() == pyatspi.ROLE_PUSH_BUTTON, "Emergency Back button")
if button.description != BUTTON_DESCRIPTION:
    sys.exit(f"overlay_atspi: the button's description is {button.description!r}")
timer = wait_for(lambda a: a.name.startswith(TIMER_PREFIX), "countdown")
if timer.description != TIMER_DESCRIPTION:
    sys.exit(f"overlay_atspi: the countdown's description is {timer.description!r}")
print(f"overlay_atspi: found {button.name!r} and {timer.name!r}")
press(button, "Emergency Back")
yes = wait_for(lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name.replace("&", "") == YES,
               "Yes button of the question box")
press(yes, "the Yes button")
print("overlay_atspi: pressed Emergency Back and answered Yes")
wait_for(lambda a: a.name == SAVED, "message that the Back was saved")
print("overlay_atspi: the Back is saved")
