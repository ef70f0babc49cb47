#!/usr/bin/env python3
"""A stand-in for systemd-logind on a private bus (the address is the first
argument): it owns org.freedesktop.login1 and, for each line read from
standard input, sends org.freedesktop.login1.Manager.PrepareForSleep from
/org/freedesktop/login1: "sleep" with true, "wake" with false, "impostor"
with true but from a second connection that does not own the name, "odd"
with a string instead of a boolean. Each
send is followed by a call to the bus, so that the bus has routed the signal
when "sent" is answered. "ready" is written once the name is owned."""
import sys

import dbus
import dbus.bus
import dbus.lowlevel

PATH = "/org/freedesktop/login1"
INTERFACE = "org.freedesktop.login1.Manager"


def send(conn, sleeping, signature="b"):
    msg = dbus.lowlevel.SignalMessage(PATH, INTERFACE, "PrepareForSleep")
    msg.append(sleeping, signature=signature)
    conn.send_message(msg)
    conn.flush()
    conn.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", "", [])


def main():
    logind = dbus.bus.BusConnection(sys.argv[1])
    impostor = dbus.bus.BusConnection(sys.argv[1])
    if logind.request_name("org.freedesktop.login1") != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print("name taken", flush=True)
        return 1
    print("ready", flush=True)
    for line in sys.stdin:
        word = line.strip()
        if word == "sleep":
            send(logind, True)
        elif word == "wake":
            send(logind, False)
        elif word == "impostor":
            send(impostor, True)
        elif word == "odd":
            send(logind, "true", "s")
        else:
            print("unknown", flush=True)
            continue
        print("sent", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
