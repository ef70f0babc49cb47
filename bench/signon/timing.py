#!/usr/bin/env python3
"""Answer times of failed sign-ons by whether the name exists.

Against a running "qvl -d" with the default site (timing.sh starts one), as
a stranger would measure them: wrong passwords for names of users who never
signed on ("never"), of users who signed on before from elsewhere
("before") and for names no user has ("unknown"), each name guessed once,
the classes taking turns in a shuffled order. Three ways:
  - new: each guess from an address of its own (NEW guesses a class);
  - one: every guess from one address (ONE a class); after each three
    failures a sign-on of the bench's own user from there forgets the
    address's failures, so that the guard never locks it out;
  - crowd: as "new", beside CROWD threads that keep guessing names no user
    has from addresses of their own (CROWD_GUESSES a class).
For each pair of classes it prints the medians, the two-sample
Kolmogorov-Smirnov statistic D and its p-value, and how many names a cut by
time tells right, for one guess and for the median of three guesses of a
name. Goals: p >= 0.001 and at most 60 % told right.
How many a cut tells right is measured as a guesser would find it: the
cut is chosen on half the names (every other guess of each class) and
tried on the other half, and the other way round; the goal takes the mean
of the two. The best cut of the samples themselves (0.5 + D/2) is printed
beside it: it is fitted to the very names it is scored on, so with few
samples it tells more than 50 % right by chance alone (for 200 guesses a
class, about 66 medians of three, a pair of equal classes gives 60 % or
more about one time in eight), and no cut tells new names as many.

   timing.py PORT ADMIN_PASSWORD   (NEW=600 ONE=200 CROWD=16 CROWD_GUESSES=200)
"""
import base64
import http.client
import itertools
import math
import os
import random
import socket
import statistics
import sys
import threading
import time
import urllib.parse

PORT = int(sys.argv[1])
ADMIN = sys.argv[2]
NEW = int(os.environ.get("NEW", "600"))
ONE = int(os.environ.get("ONE", "200"))
CROWD = int(os.environ.get("CROWD", "16"))
CROWD_GUESSES = int(os.environ.get("CROWD_GUESSES", "200"))
PASSWORD = "Bench-user-pw-1"

_next = itertools.count(1)


def fresh():
    """A loopback address not used before: 127.a.b.c."""
    n = next(_next)
    while n & 255 == 0:  # no address ends in .0
        n = next(_next)
    return "127.%d.%d.%d" % (1 + (n >> 16) % 250, (n >> 8) & 255, n & 255)


def request(method, path, source, credentials=None, body=None, timeout=120):
    """(status, seconds, body) of one request from the source address."""
    headers = {"Host": "127.0.0.1:%d" % PORT, "Accept": "*/*", "Connection": "close"}
    if credentials:
        headers["Authorization"] = "Basic " + base64.b64encode(credentials.encode()).decode()
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
        headers["Origin"] = "http://127.0.0.1:%d" % PORT
        headers["Referer"] = "http://127.0.0.1:%d/users" % PORT
    start = time.perf_counter()
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout, source_address=(source, 0))
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    took = time.perf_counter() - start
    c.close()
    return r.status, took, data


def guess(name, source):
    status, took, _ = request("GET", "/personal/notes", source, "%s:wrong-%d" % (name, random.randrange(10**9)))
    if status != 401:
        raise SystemExit("a guess of %s from %s answered %d" % (name, source, status))
    return took


def add_users(names):
    admin = "Administrator:" + ADMIN
    source = fresh()
    for name in names:
        form = urllib.parse.urlencode({"op": "add", "name": name, "password": PASSWORD, "again": PASSWORD})
        status, _, data = request("POST", "/users", source, admin, form)
        if status != 200 or b"added." not in data:
            raise SystemExit("adding %s: %d %s" % (name, status, data[:300]))


def sign_on(name, source):
    status, _, _ = request("GET", "/personal/notes", source, "%s:%s" % (name, PASSWORD))
    if status != 404:
        raise SystemExit("%s did not sign on from %s (%d)" % (name, source, status))


def ks(a, b):
    """The two-sample Kolmogorov-Smirnov statistic and its asymptotic p."""
    a, b = sorted(a), sorted(b)
    i = j = 0
    d = 0.0
    while i < len(a) and j < len(b):
        x = min(a[i], b[j])
        while i < len(a) and a[i] <= x:
            i += 1
        while j < len(b) and b[j] <= x:
            j += 1
        d = max(d, abs(i / len(a) - j / len(b)))
    en = math.sqrt(len(a) * len(b) / (len(a) + len(b)))
    lam = (en + 0.12 + 0.11 / en) * d
    p = 0.0
    for k in range(1, 101):
        term = 2 * (-1) ** (k - 1) * math.exp(-2 * k * k * lam * lam)
        p += term
        if abs(term) < 1e-12:
            break
    return d, min(1.0, max(0.0, p))


def medians_of_three(xs):
    return [statistics.median(xs[i:i + 3]) for i in range(0, len(xs) - 2, 3)]


def share_below(xs, c, guesses):
    """The share of names whose time, the median of that many guesses
    (1 or 3), is at most c: for three, 3F^2 - 2F^3 of the share F of
    single guesses, which uses every guess rather than one median of
    each three (the guesses are of different names, so independent)."""
    f = sum(1 for x in xs if x <= c) / len(xs)
    return f if guesses == 1 else 3 * f * f - 2 * f * f * f


def best_cut(a, b, guesses):
    """The cut (time, side) that tells a from b best on these samples:
    side 1 when a's times lie below it."""
    best, cut = -1.0, (0.0, 1)
    for c in sorted(set(a) | set(b)):
        ga, gb = share_below(a, c, guesses), share_below(b, c, guesses)
        for side, right in ((1, ga - gb), (-1, gb - ga)):
            if right > best:
                best, cut = right, (c, side)
    return cut


def right_with(cut, a, b, guesses):
    """The share of names of a and b (in equal parts) the cut tells
    right."""
    c, side = cut
    return 0.5 + side * (share_below(a, c, guesses) - share_below(b, c, guesses)) / 2


def held_out(a, b, guesses=1):
    """A cut chosen on every other guess of each class, scored on the
    rest, and the other way round: the mean share told right."""
    halves = [(a[0::2], b[0::2]), (a[1::2], b[1::2])]
    return statistics.mean(right_with(best_cut(*halves[i], guesses), *halves[1 - i], guesses) for i in (0, 1))


def report(title, times):
    print("\n%s" % title)
    for cls, xs in times.items():
        print("  %-8s n=%4d median %7.1f ms  p10 %7.1f  p90 %7.1f" %
              (cls, len(xs), statistics.median(xs) * 1000, sorted(xs)[len(xs) // 10] * 1000,
               sorted(xs)[len(xs) * 9 // 10] * 1000))
    worst_p, worst_right = 1.0, 0.5
    for x, y in itertools.combinations(times, 2):
        a, b = times[x], times[y]
        d, p = ks(a, b)
        d3, _ = ks(medians_of_three(a), medians_of_three(b))
        one, three = held_out(a, b), held_out(a, b, 3)
        worst_p, worst_right = min(worst_p, p), max(worst_right, one, three)
        print("  %-7s vs %-7s KS D %.3f p %.3g  a cut tells %.1f %% right (one guess), %.1f %% (median of 3);"
              " fitted to the samples: %.1f %%, %.1f %%" %
              (x, y, d, p, 100 * one, 100 * three, 100 * (0.5 + d / 2), 100 * (0.5 + d3 / 2)))
    ok = worst_p >= 0.001 and worst_right <= 0.60
    print("  goal (p >= 0.001, at most 60 %% right): %s" % ("met" if ok else "NOT met"))
    return ok


def measure(names, sources, crowd=0):
    """Guesses of the three classes' names in turns (a shuffled order in
    each round); sources() gives the address of each guess."""
    stop = threading.Event()
    crowders = []
    for t in range(crowd):
        def keep_guessing(t=t):
            i = 0
            while not stop.is_set():
                try:
                    guess("crowd%d-%d" % (t, i), fresh())
                except Exception:
                    pass
                i += 1
        crowders.append(threading.Thread(target=keep_guessing, daemon=True))
    for c in crowders:
        c.start()
    times = {cls: [] for cls in names}
    rounds = min(len(v) for v in names.values())
    try:
        for i in range(rounds):
            order = list(names)
            random.shuffle(order)
            for cls in order:
                times[cls].append(guess(names[cls][i], sources()))
    finally:
        stop.set()
        for c in crowders:
            c.join()
    return times


def main():
    random.seed(int(os.environ.get("SEED", "1")))
    total_new, total_one, total_crowd = NEW, ONE, CROWD_GUESSES
    never = ["never%d" % i for i in range(total_new + total_one + total_crowd)]
    before = ["before%d" % i for i in range(total_new + total_one + total_crowd)]
    unknown = ["unknown%d" % i for i in range(total_new + total_one + total_crowd)]
    print("adding %d users ..." % (len(never) + len(before) + 1), flush=True)
    add_users(never + before + ["benchprobe"])
    elsewhere = fresh()
    for name in before:
        sign_on(name, elsewhere)

    def split(lo, hi):
        return {"never": never[lo:hi], "before": before[lo:hi], "unknown": unknown[lo:hi]}

    ok = report("from new addresses, %d guesses a class" % NEW, measure(split(0, NEW), fresh))

    one = fresh()
    count = itertools.count()

    def from_one():
        if next(count) % 3 == 0:
            sign_on("benchprobe", one)  # forgets the address's failures
        return one
    ok &= report("from one address, %d guesses a class" % ONE, measure(split(NEW, NEW + ONE), from_one))
    if CROWD > 0 and CROWD_GUESSES > 0:
        ok &= report("from new addresses beside %d guessers, %d guesses a class" % (CROWD, CROWD_GUESSES),
                     measure(split(NEW + ONE, NEW + ONE + CROWD_GUESSES), fresh, CROWD))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
