#!/usr/bin/env python3
"""The front of a news server that wants authentication: on the connection
of its standard input and output it greets, answers MODE READER, and wants
AUTHINFO USER and PASS (with the user and password of its arguments)
before anything else; once they are accepted the news server (sn's
snntpd, greeting suppressed) takes the connection over. Every command
received is appended to the log file of its third argument."""
import os
import sys

user, password, log = sys.argv[1], sys.argv[2], sys.argv[3]


def line():
    data = b""
    while not data.endswith(b"\n"):
        b = os.read(0, 1)
        if not b:
            sys.exit(0)
        data += b
    return data.decode("latin-1").rstrip("\r\n")


def reply(text):
    os.write(1, (text + "\r\n").encode("latin-1"))


reply("200 news.test ready, authentication required")
given = None
while True:
    command = line()
    with open(log, "a") as f:
        f.write(command + "\n")
    word = command.upper()
    if word == "MODE READER":
        reply("200 reader mode")
    elif word.startswith("AUTHINFO USER "):
        given = command[14:]
        reply("381 password required")
    elif word.startswith("AUTHINFO PASS "):
        if given == user and command[14:] == password:
            reply("281 authentication accepted")
            os.execv("/usr/sbin/snntpd.bin", ["snntpd.bin", "-S"])
        reply("481 authentication failed")
    elif word == "QUIT":
        reply("205 bye")
        sys.exit(0)
    else:
        reply("480 authentication required")
