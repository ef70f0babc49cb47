#!/usr/bin/env python3
"""Load for scripts/soak.sh: drives a running "qvl -d" on 127.0.0.1 and
samples its resident memory.

Every round makes one Basic sign-on of its own (a new session), reads the
default site's pages in the soak's signed-on session, and has the soak page
write journal entries through a site script in that same session. Rounds
are paced to --rounds-per-second. Every --sample-seconds the host's VmRSS
and the soak page's counters go as one line into the CSV, with --gc after a
full garbage collection of the script engine's heap (so that what is kept
shows apart from the garbage the engine has yet to collect):
  seconds,rss_kib,rounds,journal_written,errors,blocks_in_use
At the end the growth per hour over the first and the second half of the
samples is printed, and the peak; the exit status is 1 when the second
half grows more than --bound-kib-per-hour or the peak exceeds --peak-kib
(2 when the host ended or no longer answered)."""
import argparse
import base64
import http.client
import json
import re
import sys
import time

PAGES = ["/", "/messages", "/accounts", "/contacts", "/rules", "/profiles", "/password", "/site.css",
         "/no-such-page"]


def request(port, path, headers, method="GET"):
    """One request on a connection of its own (the host closes each one);
    returns (status, head fields, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, headers=headers)
        resp = conn.getresponse()
        body = resp.read()
        return resp.status, resp.getheaders(), body
    finally:
        conn.close()


def cookie_of(head):
    for name, value in head:
        if name.lower() == "set-cookie":
            m = re.match(r"\s*(VKSE=[0-9A-Fa-f]+)", value)
            if m:
                return m.group(1)
    return None


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def slope_kib_per_hour(points):
    """The median of the slopes between every two (seconds, kib) points
    (Theil-Sen), in KiB per hour: a few samples taken while the allocator
    or the script engine still held freed memory do not tilt it."""
    slopes = sorted((b[1] - a[1]) / (b[0] - a[0]) for i, a in enumerate(points) for b in points[i + 1:]
                    if b[0] != a[0])
    if not slopes:
        return 0.0
    mid = len(slopes) // 2
    median = slopes[mid] if len(slopes) % 2 else (slopes[mid - 1] + slopes[mid]) / 2
    return median * 3600.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--user", default="Administrator")
    ap.add_argument("--password", required=True)
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--csv", required=True)
    ap.add_argument("--sample-seconds", type=float, default=60)
    ap.add_argument("--rounds-per-second", type=float, default=10)
    ap.add_argument("--journal-per-round", type=int, default=2)
    ap.add_argument("--bound-kib-per-hour", type=float, default=1024)
    ap.add_argument("--peak-kib", type=float, default=65536)
    ap.add_argument("--gc", action="store_true")
    args = ap.parse_args()

    basic = "Basic " + base64.b64encode(("%s:%s" % (args.user, args.password)).encode()).decode()
    status, head, _ = request(args.port, "/", {"Authorization": basic})
    cookie = cookie_of(head)
    if status != 200 or not cookie:
        print("soak: the sign-on was refused (%d)" % status, file=sys.stderr)
        return 2
    signed = {"Cookie": cookie}

    start = time.monotonic()
    end = start + args.minutes * 60
    next_sample = start
    rounds = errors = 0
    stats = {}
    samples = []
    with open(args.csv, "w") as csv:
        csv.write("seconds,rss_kib,rounds,journal_written,errors,blocks_in_use\n")
        while True:
            now = time.monotonic()
            if now >= next_sample:
                try:
                    _, _, body = request(args.port, "/soak/stats" + ("?gc=1" if args.gc else ""), signed)
                    stats = json.loads(body)
                    if args.gc:
                        # The script engine gives the chunks it emptied back
                        # on a helper thread, just after the collection.
                        time.sleep(1)
                    rss = rss_kib(args.pid)
                except (OSError, ValueError, RuntimeError, http.client.HTTPException) as e:
                    print("soak: the host no longer answers (%s)" % e, file=sys.stderr)
                    return 2
                t = round(now - start)
                samples.append((t, rss))
                csv.write("%d,%d,%d,%d,%d,%d\n" % (t, rss, rounds, stats.get("written", 0), errors,
                                                   stats.get("blocks_in_use", 0)))
                csv.flush()
                print("soak: %4d min  RSS %7d KiB  rounds %7d  journal %8d  errors %d" %
                      (t // 60, rss, rounds, stats.get("written", 0), errors), flush=True)
                next_sample += args.sample_seconds
                if now >= end:
                    break
            # One round: a sign-on of its own, the pages, the journal writes.
            try:
                st, _, _ = request(args.port, "/", {"Authorization": basic})
                errors += st != 200
                for path in PAGES:
                    st, _, _ = request(args.port, path, signed)
                    errors += st not in (200, 404)
                st, _, _ = request(args.port, "/soak/journal?n=%d" % args.journal_per_round, signed)
                errors += st != 200
            except (OSError, http.client.HTTPException):
                errors += 1
            rounds += 1
            due = start + rounds / args.rounds_per_second
            wait = min(due, next_sample) - time.monotonic()
            if wait > 0:
                time.sleep(wait)

    half = len(samples) // 2
    first = slope_kib_per_hour(samples[:half + 1])
    second = slope_kib_per_hour(samples[half:])
    print("soak: %d rounds, %d journal entries written, %d errors" % (rounds, stats.get("written", 0), errors))
    print("soak: RSS %d KiB at the start, %d KiB at the end" % (samples[0][1], samples[-1][1]))
    tenth = [s for s in samples if s[0] % 600 < args.sample_seconds]
    print("soak: RSS every 10 minutes (KiB): " + " ".join("%d:%d" % (s[0] // 60, s[1]) for s in tenth))
    print("soak: growth first half %.0f KiB/h, second half %.0f KiB/h (bound %.0f KiB/h)" %
          (first, second, args.bound_kib_per_hour))
    peak = max(s[1] for s in samples)
    print("soak: peak RSS %d KiB (bound %.0f KiB)" % (peak, args.peak_kib))
    return 1 if second > args.bound_kib_per_hour or peak > args.peak_kib or errors else 0


if __name__ == "__main__":
    sys.exit(main())
