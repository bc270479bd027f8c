#!/usr/bin/python3
"""Reads and drives a running Ostrel window as a screen reader does, over the AT-SPI bus.

    accessibility_bus_probe.py --pid=PID --peer=TITLE --incoming=TEXT --outgoing=TEXT
    accessibility_bus_probe.py --pid=PID --watch --focus-row=NAME --next-row=NAME --announce=TEXT --picker-cell=EMOJI
    accessibility_bus_probe.py --pid=PID --login --field=NAME... --button=NAME
    accessibility_bus_probe.py --pid=PID --settings --toggle=NAME --toggled-to=true|false
    accessibility_bus_probe.py --pid=PID --items=NAME...

Finds the application of PID on the accessibility bus, then checks: the conversation list is a list of
buttons, the peer's row selected; the open chat's messages are list items named "sender: text", oldest
first as on screen; "Reply" on the peer's message through its accessible action makes the composer's reply
bar name that message; the "Command palette" button opens the palette, a dialog whose list of buttons has the
first one selected.

With --watch it listens to the events a reader follows, prints "ready" once listening, and waits until it
saw: the keyboard focus on the conversation row NAME (a push button in the list "Conversations"), the row
--next-row becoming the selected one, a notification object named TEXT (its name changed and it showed), and
the keyboard on the button EMOJI of the reaction picker's list "Reactions".

With --settings it prints "ready" once listening and records every control that takes the keyboard focus
(name, role, checked state), a line "focus {...}" for each as it comes, until the check box NAME is heard with the checked state --toggled-to (the page is
rebuilt on a change: the new box that keeps the focus, or the box itself, tells it).

With --call it prints "ready" once listening, then follows an incoming call: the push button --answer
taking the focus, once answered an announcement "PEER, STATE" for one of the states --answered (the
window's notification object shown with that name), the push button --end taking the focus, then the
announcement of the state --ended. A line
"focus {...}" or "notification NAME" for each as it comes.

With --items it waits for a list whose list items include every NAME, and prints that list's item names in
order.

With --login it reads the sign-in page: a text field (or password field) named by each --field label and a
push button named --button.

Prints one JSON object with what it read; exits 0 when every check held, 1 otherwise (the reason on
stderr)."""

import argparse
import json
import sys
import time

import pyatspi

WAIT_S = 30.0


class Failed(Exception):
    pass


def wait_for(what, probe, seconds=WAIT_S):
    end = time.monotonic() + seconds
    while True:
        found = probe()
        if found:
            return found
        if time.monotonic() > end:
            raise Failed("gave up waiting for " + what)
        time.sleep(0.1)


def children(node):
    try:
        return [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:  # a node that went away while being read
        return []


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for child in children(node):
        yield from walk(child, depth + 1)


def role(node):
    try:
        return node.getRole()
    except Exception:  # a node that went away while being read
        return None


def has(node, state):
    return node.getState().contains(state)


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in children(desktop):
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def lists_of(app, item_role):
    """The lists whose children all have `item_role` (at least one child)."""
    out = []
    for node in walk(app):
        if role(node) != pyatspi.ROLE_LIST:
            continue
        kids = children(node)
        if kids and all(k is not None and role(k) == item_role for k in kids):
            out.append(node)
    return out


def action_index(node, name):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == name:
            return action, i
    names = [action.getName(i) for i in range(action.nActions)]
    raise Failed("%r offers no action %r (it offers %r)" % (node.name, name, names))


def row_summary(node):
    return {
        "name": node.name,
        "description": node.description,
        "role": node.getRoleName(),
        "selected": has(node, pyatspi.STATE_SELECTED),
    }


def describe(node):
    try:
        parent = node.parent
        return {"name": node.name, "role": node.getRoleName(),
                "parent": parent.name if parent is not None else None,
                "parentRole": parent.getRoleName() if parent is not None else None}
    except Exception:
        return None


def watch(args):
    """Collects focus, selection and notification events until the expected ones came."""
    from gi.repository import GLib

    report = {"focused": [], "selected": [], "notifications": []}
    wanted = {"focus": False, "next": False, "announce": False, "picker": False}

    def on_event(event):
        if event.host_application is None:
            return
        try:
            if event.host_application.get_process_id() != args.pid:
                return
        except Exception:
            return
        seen = describe(event.source)
        if seen is None:
            return
        kind = event.type
        if kind.startswith("object:state-changed:focused") and event.detail1:
            report["focused"].append(seen)
            if (seen["name"] == args.focus_row and seen["role"] == "push button"
                    and seen["parent"] == "Conversations"):
                wanted["focus"] = True
            if (seen["name"] == args.picker_cell and seen["role"] == "push button"
                    and seen["parent"] == "Reactions" and seen["parentRole"] == "list"):
                wanted["picker"] = True
        elif kind.startswith("object:state-changed:selected") and event.detail1:
            report["selected"].append(seen)
            if seen["name"] == args.next_row and seen["parent"] == "Conversations":
                wanted["next"] = True
        elif seen["role"] == "notification" and (kind.startswith("object:property-change:accessible-name")
                                                  or (kind.startswith("object:state-changed:showing")
                                                      and event.detail1)):
            report["notifications"].append({"event": kind, "name": seen["name"]})
            if seen["name"] == args.announce and kind.startswith("object:state-changed:showing"):
                wanted["announce"] = True

    events = ["object:state-changed:focused", "object:state-changed:selected",
              "object:property-change:accessible-name", "object:state-changed:showing"]
    pyatspi.Registry.registerEventListener(on_event, *events)
    end = time.monotonic() + WAIT_S * 3

    def ready():
        print("ready", flush=True)
        return False

    def check():
        if all(wanted.values()) or time.monotonic() > end:
            pyatspi.Registry.stop()
            return False
        return True

    # The application's bridge learns of the new listeners from the registry first.
    GLib.timeout_add(1000, ready)
    GLib.timeout_add(100, check)
    pyatspi.Registry.start()
    report["wanted"] = wanted
    print(json.dumps(report, ensure_ascii=False), flush=True)
    missing = [k for k, v in wanted.items() if not v]
    if missing:
        print("probe: not seen: " + ", ".join(missing), file=sys.stderr)
        return 1
    return 0


def settings(args):
    from gi.repository import GLib

    report = {"focused": [], "toggled": None}

    def ours(event):
        try:
            return event.host_application is not None and event.host_application.get_process_id() == args.pid
        except Exception:
            return False

    def on_event(event):
        if not ours(event):
            return
        try:
            node = event.source
            seen = {"name": node.name, "role": node.getRoleName(), "checked": has(node, pyatspi.STATE_CHECKED)}
        except Exception:
            return
        if event.type.startswith("object:state-changed:focused") and event.detail1:
            report["focused"].append(seen)
            # One line per control heard, so that the program waits for the reader before it moves on.
            print("focus " + json.dumps(seen, ensure_ascii=False), flush=True)
        if (event.type.startswith("object:state-changed:focused") or event.type.startswith(
                "object:state-changed:checked")) and seen["name"] == args.toggle and seen["role"] == "check box" \
                and seen["checked"] == (args.toggled_to == "true"):
            report["toggled"] = seen

    pyatspi.Registry.registerEventListener(on_event, "object:state-changed:focused", "object:state-changed:checked")
    end = time.monotonic() + WAIT_S * 3

    def ready():
        print("ready", flush=True)
        return False

    def check():
        if report["toggled"] is not None or time.monotonic() > end:
            pyatspi.Registry.stop()
            return False
        return True

    GLib.timeout_add(1000, ready)
    GLib.timeout_add(100, check)
    pyatspi.Registry.start()
    print("report " + json.dumps(report, ensure_ascii=False), flush=True)
    if report["toggled"] is None:
        print("probe: no checked change of %r" % args.toggle, file=sys.stderr)
        return 1
    return 0


def call(args):
    """Follows an incoming call as a reader does: the focus on Answer, the state spoken once answered, the focus
    on End call, the end spoken."""
    from gi.repository import GLib

    report = {"focused": [], "notifications": []}
    wanted = {"answer": False, "answered": False, "end": False, "ended": False}

    def on_event(event):
        try:
            if event.host_application is None or event.host_application.get_process_id() != args.pid:
                return
        except Exception:
            return
        seen = describe(event.source)
        if seen is None:
            return
        kind = event.type
        if kind.startswith("object:state-changed:focused") and event.detail1:
            report["focused"].append(seen)
            if seen["role"] == "push button" and seen["name"] == args.answer:
                wanted["answer"] = True
            if seen["role"] == "push button" and seen["name"] == args.end and wanted["answered"]:
                wanted["end"] = True
            print("focus " + json.dumps(seen, ensure_ascii=False), flush=True)
        elif seen["role"] == "notification" and kind.startswith("object:state-changed:showing") and event.detail1:
            report["notifications"].append(seen["name"])
            spoken = seen["name"] or ""
            if wanted["answer"] and any(spoken.endswith(", " + s) for s in args.answered):
                wanted["answered"] = True
            if wanted["end"] and spoken.endswith(", " + args.ended):
                wanted["ended"] = True
            print("notification " + json.dumps(seen["name"], ensure_ascii=False), flush=True)

    pyatspi.Registry.registerEventListener(on_event, "object:state-changed:focused",
                                           "object:state-changed:showing")
    end = time.monotonic() + WAIT_S * 4

    def ready():
        print("ready", flush=True)
        return False

    def check():
        if all(wanted.values()) or time.monotonic() > end:
            pyatspi.Registry.stop()
            return False
        return True

    GLib.timeout_add(1000, ready)
    GLib.timeout_add(100, check)
    pyatspi.Registry.start()
    report["wanted"] = wanted
    print("report " + json.dumps(report, ensure_ascii=False), flush=True)
    missing = [k for k, v in wanted.items() if not v]
    if missing:
        print("probe: not seen: " + ", ".join(missing), file=sys.stderr)
        return 1
    return 0


def items(args):
    report = {}
    try:
        app = wait_for("the application on the accessibility bus", lambda: application(args.pid))

        def holding():
            for lst in lists_of(app, pyatspi.ROLE_LIST_ITEM):
                names = [k.name for k in children(lst)]
                if all(n in names for n in args.items):
                    return names
            return None

        report["items"] = wait_for("list items named %r" % args.items, holding)
    except Failed as e:
        print(json.dumps(report, ensure_ascii=False))
        print("probe: " + str(e), file=sys.stderr)
        return 1
    print(json.dumps(report, ensure_ascii=False))
    return 0


def login(args):
    report = {}
    try:
        app = wait_for("the application on the accessibility bus", lambda: application(args.pid))
        fields = (pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_ENTRY)

        def page():
            found = {}
            for node in walk(app):
                if has(node, pyatspi.STATE_SHOWING) and node.name:
                    if role(node) in fields and node.name in args.field:
                        found[node.name] = node.getRoleName()
                    elif role(node) == pyatspi.ROLE_PUSH_BUTTON and node.name == args.button:
                        found[node.name] = node.getRoleName()
            return found if len(found) == len(args.field) + 1 else None

        report["login"] = wait_for("the sign-in page's named fields %r and %r" % (args.field, args.button), page)
    except Failed as e:
        print(json.dumps(report, ensure_ascii=False))
        print("probe: " + str(e), file=sys.stderr)
        return 1
    print(json.dumps(report, ensure_ascii=False))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--peer")
    parser.add_argument("--incoming")
    parser.add_argument("--outgoing")
    parser.add_argument("--watch", action="store_true")
    parser.add_argument("--focus-row")
    parser.add_argument("--next-row")
    parser.add_argument("--announce")
    parser.add_argument("--picker-cell")
    parser.add_argument("--login", action="store_true")
    parser.add_argument("--field", action="append", default=[])
    parser.add_argument("--button")
    parser.add_argument("--settings", action="store_true")
    parser.add_argument("--toggle")
    parser.add_argument("--toggled-to")
    parser.add_argument("--items", action="append")
    parser.add_argument("--call", action="store_true")
    parser.add_argument("--answer")
    parser.add_argument("--answered", action="append", default=[])
    parser.add_argument("--end")
    parser.add_argument("--ended")
    args = parser.parse_args()
    if args.call:
        return call(args)
    if args.items:
        return items(args)
    if args.settings:
        return settings(args)
    if args.watch:
        return watch(args)
    if args.login:
        return login(args)
    report = {}
    try:
        app = wait_for("the application on the accessibility bus", lambda: application(args.pid))

        # Conversations: a list of buttons; the open chat's row is the selected one.
        def roster():
            for lst in lists_of(app, pyatspi.ROLE_PUSH_BUTTON):
                if any(k.name == args.peer for k in children(lst)):
                    return lst
            return None

        conversations = wait_for("the conversation list", roster)
        report["conversations"] = [row_summary(k) for k in children(conversations)]
        report["conversationsName"] = conversations.name
        peer_row = next(r for r in report["conversations"] if r["name"] == args.peer)
        if not peer_row["selected"]:
            raise Failed("the open chat's row is not selected: %r" % report["conversations"])
        if sum(r["selected"] for r in report["conversations"]) != 1:
            raise Failed("more than one conversation selected: %r" % report["conversations"])

        # The open chat's messages: list items named "sender: text", oldest first.
        incoming_name = "%s: %s" % (args.peer, args.incoming)
        outgoing_name = "You: %s" % args.outgoing

        def messages():
            for lst in lists_of(app, pyatspi.ROLE_LIST_ITEM):
                names = [k.name for k in children(lst)]
                if incoming_name in names and outgoing_name in names:
                    return lst
            return None

        message_list = wait_for("the messages %r and %r" % (incoming_name, outgoing_name), messages)
        report["messages"] = [row_summary(k) for k in children(message_list)]
        report["messagesName"] = message_list.name
        incoming = next(k for k in children(message_list) if k.name == incoming_name)

        # Reply through the message's accessible action; the composer's reply bar then quotes it.
        action, index = action_index(incoming, "Reply")
        report["messageActions"] = [action.getName(i) for i in range(action.nActions)]
        if not action.doAction(index):
            raise Failed("the Reply action was refused")

        def reply_bar():
            for node in walk(app):
                if (node.description == args.incoming and role(node) != pyatspi.ROLE_LIST_ITEM
                        and has(node, pyatspi.STATE_SHOWING)):
                    return node
            return None

        bar = wait_for("the composer's reply bar quoting %r" % args.incoming, reply_bar)
        report["replyBar"] = {"name": bar.name, "description": bar.description}

        # The palette opens from its button; its rows are buttons, the first one selected.
        def chip():
            for node in walk(app):
                if role(node) == pyatspi.ROLE_PUSH_BUTTON and node.name == "Command palette":
                    return node
            return None

        action, index = action_index(wait_for("the Command palette button", chip), "Press")
        action.doAction(index)

        def palette():
            for lst in lists_of(app, pyatspi.ROLE_PUSH_BUTTON):
                if lst != conversations and not any(k.name == "Command palette" for k in children(lst)):
                    if any(has(k, pyatspi.STATE_SELECTED) for k in children(lst)):
                        return lst
            return None

        rows = wait_for("the palette's rows", palette)
        report["palette"] = [row_summary(k) for k in children(rows)]
        holder = rows.parent
        while holder is not None and role(holder) != pyatspi.ROLE_DIALOG:
            holder = holder.parent
        if holder is None:
            raise Failed("the palette's rows are not inside a dialog")
        report["paletteDialog"] = holder.name
        if [r["selected"] for r in report["palette"]].count(True) != 1 or not report["palette"][0]["selected"]:
            raise Failed("the palette's first row alone should be selected: %r" % report["palette"])
        press = children(rows)[0].queryAction()
        report["paletteActions"] = [press.getName(i) for i in range(press.nActions)]
    except Failed as e:
        print(json.dumps(report, ensure_ascii=False))
        print("probe: " + str(e), file=sys.stderr)
        return 1
    print(json.dumps(report, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
