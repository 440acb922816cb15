#!/usr/bin/python3
"""Drives the launcher's page by its accessibility tree, as a player would: waits for the first
check's answer; when nothing is installed yet, presses "Install" and waits until the page says
"Ready to play"; an installed build, current ("Ready to play") or with an update offered ("Update
available"), is left as it is. Run on the launcher's display and session bus. Exit 0 when the page
shows an installed build; 1 with what the page showed."""

import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

APP = "com.corbelwick.launcher"


def nodes(node, depth=0):
    """Every node under `node`, depth first; nodes that vanish while we look are passed over."""
    if node is None or depth > 64:
        return
    yield node
    try:
        count = node.get_child_count()
    except GLib.Error:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except GLib.Error:
            continue
        yield from nodes(child, depth + 1)


def launcher():
    try:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == APP:
                return app
    except GLib.Error:
        pass  # the accessibility bus is still starting
    return None


def find(role, name):
    app = launcher()
    for node in nodes(app):
        try:
            if node.get_role_name() == role and node.get_name() == name:
                return node
        except GLib.Error:
            continue
    return None


def enabled(node):
    states = node.get_state_set()
    return states.contains(Atspi.StateType.ENABLED) and states.contains(Atspi.StateType.SENSITIVE)


def headings():
    found = []
    for node in nodes(launcher()):
        try:
            if node.get_role_name() == "heading":
                found.append(node.get_name())
        except GLib.Error:
            continue
    return found


def wait_for(what, test, seconds):
    give_up = time.monotonic() + seconds
    while time.monotonic() < give_up:
        found = test()
        if found is not None:
            return found
        time.sleep(0.25)
    print(f"demo: gave up waiting for {what}; the page shows: {headings() or 'nothing'}", file=sys.stderr)
    sys.exit(1)


def main():
    def first_answer():
        if find("push button", "Try again") is not None:
            print(f"demo: the launcher could not check the store; the page shows: {headings()}", file=sys.stderr)
            sys.exit(1)
        button = find("push button", "Install")
        if button is not None and enabled(button):
            return "install", button
        for heading in ("Update available", "Ready to play"):
            if find("heading", heading) is not None:
                return heading, None
        return None

    found, install = wait_for("the first check's answer", first_answer, 90)
    if install is None:
        print(f'demo: the page says "{found}"', flush=True)
        return
    install.do_action(0)
    print("demo: pressed Install", flush=True)
    wait_for('"Ready to play"', lambda: find("heading", "Ready to play"), 180)
    print("demo: the page says Ready to play", flush=True)


if __name__ == "__main__":
    main()
