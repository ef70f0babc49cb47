#!/usr/bin/python3
"""Sends the mails <dir>/1.eml .. <dir>/<count>.eml to an SMTP server with
Python's smtplib over one connection (EHLO once, then MAIL, RCPT and DATA
for each mail, QUIT at the end), as a program that keeps its connection
does. The files are read before the clock starts; prints the seconds from
the connect to the end of QUIT.

    smtplib_send.py HOST PORT DIR COUNT"""
import smtplib
import sys
import time


def main():
    host, port, folder, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    mails = []
    for n in range(1, count + 1):
        with open("%s/%d.eml" % (folder, n), "rb") as f:
            mails.append(f.read())
    start = time.perf_counter()
    s = smtplib.SMTP(host, port)
    s.ehlo()
    for m in mails:
        s.sendmail("alice@example.org", ["bob@example.net"], m)
    s.quit()
    print("%.6f" % (time.perf_counter() - start), flush=True)


if __name__ == "__main__":
    sys.exit(main())
