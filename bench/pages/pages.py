#!/usr/bin/env python3
"""The host's CPU time per page and per save, two builds side by side.

Against two running "qvl -d" hosts with the default site (run.sh starts
them), as the Administrator in a session of each: it gives each host a
book of CONTACTS contacts (one CSV file through the Contacts page's
import), an SMTP account and a POP3 account, and RULES rules that notify
through the SMTP account (through the pages' own forms). Then, in ROUNDS rounds (one more first, not counted), REQUESTS
times each, the hosts taking turns request by request (which goes first
changing each time):
  - contacts page  GET /contacts
  - rules page     GET /rules
  - contact save   a contact's change form saved with its comment changed
                   (the next form from the answer, as a user saves again)
  - account save   the POP3 account's change form (its page fetched first,
                   not counted) saved with its comment changed
  - rule save      a rule's change form saved with its name changed (the
                   next form from the answer)
A request's cost is the CPU time the host's threads ran while it was
answered (/proc/<pid>/task/*/schedstat, nanoseconds), and a round's is
the median of its requests' (a collection of the script engine's garbage
or another task of the host falls on a few). It prints each build's
median round (ms per request) and the ratio of the first host to the
second as the median and spread of the rounds' ratios.

   pages.py LABEL:PORT:PID LABEL:PORT:PID   (CONTACTS=10000 RULES=50
                                             REQUESTS=20 ROUNDS=7)
"""
import base64
import glob
import html.parser
import http.client
import os
import statistics
import sys
import urllib.parse

CONTACTS = int(os.environ.get("CONTACTS", "10000"))
RULES = int(os.environ.get("RULES", "50"))
REQUESTS = int(os.environ.get("REQUESTS", "20"))
ROUNDS = int(os.environ.get("ROUNDS", "7"))
ADMIN = "Basic " + base64.b64encode(b"Administrator:secret").decode()
POP3 = "in@example.org"
SMTP = "out@example.org"


class Forms(html.parser.HTMLParser):
    """The forms of a page as a browser submits them: [(attributes,
    [(name, value)])], text and hidden inputs with their values, ticked
    boxes, each select's chosen option (else its first), textareas."""

    def __init__(self, page):
        super().__init__(convert_charrefs=True)
        self.forms, self.select, self.area = [], None, None
        self.feed(page)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms.append((a, []))
        elif not self.forms:
            return
        fields = self.forms[-1][1]
        if tag == "input" and a.get("name"):
            kind = a.get("type", "text")
            if kind in ("checkbox", "radio"):
                if "checked" in a:
                    fields.append((a["name"], a.get("value") or "on"))
            elif kind not in ("file", "submit"):
                fields.append((a["name"], a.get("value") or ""))
        elif tag == "select" and a.get("name"):
            self.select = [a["name"], None, None]
        elif tag == "option" and self.select is not None:
            value = a.get("value") or ""
            if self.select[1] is None:
                self.select[1] = value
            if "selected" in a and self.select[2] is None:
                self.select[2] = value
        elif tag == "textarea" and a.get("name"):
            self.area = [a["name"], ""]

    def handle_data(self, data):
        if self.area is not None:
            self.area[1] += data

    def handle_endtag(self, tag):
        if tag == "select" and self.select is not None:
            if self.select[1] is not None:
                self.forms[-1][1].append((self.select[0], self.select[2] if self.select[2] is not None
                                          else self.select[1]))
            self.select = None
        elif tag == "textarea" and self.area is not None:
            text = self.area[1]
            text = text[2:] if text.startswith("\r\n") else text[1:] if text[:1] in ("\n", "\r") else text
            self.forms[-1][1].append((self.area[0], text))
            self.area = None


def form_of(page, action, test):
    """The fields of the first form of the action that passes test."""
    for attrs, fields in Forms(page).forms:
        if attrs.get("action") == action and test(dict(fields)):
            return fields
    raise SystemExit("no such form for %s on the page:\n%s" % (action, page[:3000]))


def edited(fields, name, value):
    out = [(k, v) for k, v in fields if k != name]
    return out + [(name, value)]


class Host:
    def __init__(self, spec):
        self.label, port, pid = spec.split(":")
        self.port, self.pid, self.cookie = int(port), int(pid), ""

    def cpu(self):
        """Nanoseconds the host's threads ran."""
        total = 0
        for path in glob.glob("/proc/%d/task/*/schedstat" % self.pid):
            try:
                with open(path) as f:
                    total += int(f.read().split()[0])
            except (OSError, IndexError, ValueError):
                pass  # a thread that ended meanwhile
        return total

    def request(self, method, path, body=b"", content_type="application/x-www-form-urlencoded"):
        """The answer's status and text."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        headers = {"Authorization": ADMIN, "Connection": "close"}
        if self.cookie:
            headers["Cookie"] = self.cookie
        if method == "POST":
            origin = "http://127.0.0.1:%d" % self.port
            headers.update({"Origin": origin, "Referer": origin + path, "Content-Type": content_type})
        connection.request(method, path, body=body, headers=headers)
        answer = connection.getresponse()
        text = answer.read().decode("utf-8", "replace")
        cookie = answer.getheader("Set-Cookie")
        if cookie:
            self.cookie = cookie.split(";")[0]
        connection.close()
        return answer.status, text

    def get(self, path):
        status, text = self.request("GET", path)
        if status != 200:
            raise SystemExit("%s: GET %s answered %d:\n%s" % (self.label, path, status, text[:3000]))
        return text

    def post(self, path, fields, done):
        status, text = self.request("POST", path, urllib.parse.urlencode(fields).encode())
        if status != 200 or ("id='message' class='done'>" + done) not in text:
            raise SystemExit("%s: POST %s answered %d, not %r:\n%s" % (self.label, path, status, done, text[:3000]))
        return text

    def setup(self):
        """The book, the two accounts and the rules."""
        book = "First Name,Last Name,Primary Email\r\n" + "".join(
            "P%06d,Lee,p%06d@example.org\r\n" % (i, i) for i in range(CONTACTS))
        boundary = "bench-pages-boundary"
        parts = [("csv", "book.csv", book), ("format", None, "Address book CSV (display name)"),
                 ("charset", None, "UTF-8")]
        body = "".join("--%s\r\nContent-Disposition: form-data; name=\"%s\"%s\r\n%s\r\n%s\r\n" %
                       (boundary, name, "; filename=\"%s\"" % file if file else "",
                        "Content-Type: text/csv\r\n" if file else "", value)
                       for name, file, value in parts) + "--%s--\r\n" % boundary
        self.get("/contacts")  # the session
        status, text = self.request("POST", "/contacts/import", body.encode(),
                                    "multipart/form-data; boundary=" + boundary)
        if status != 200 or "Imported %d contacts" % CONTACTS not in text:
            raise SystemExit("%s: the import answered %d:\n%s" % (self.label, status, text[:3000]))
        # The accounts, their settings filled by what each is (the POP3
        # account fetches once an hour from a port where nothing listens).
        values = {45: "127.0.0.1", 46: "bench", 47: "Bench-pw-1", 48: "9", 64: "bench@example.org", 65: "Bench",
                  71: "3600"}
        for kind, address in (("SMTP", SMTP), ("POP3", POP3)):
            fields = form_of(self.get("/accounts?new=" + kind), "/accounts", lambda f: f.get("op") == "add")
            fields = edited(edited(edited(fields, "address", address), "name", kind), "comment", "desk")
            for k, v in list(fields):
                item = k.split("_")[4] if k.startswith("s_id_") else ""
                if item.isdigit() and int(item) in values:
                    fields = edited(fields, k, values[int(item)])
            self.post("/accounts", fields, "Account added.")
        for n in range(RULES):
            self.post("/rules", [("op", "add"), ("owner", "user"), ("name", "Rule %d" % n), ("action", "2"),
                                 ("target", "SMTP|" + SMTP), ("timing", "1"), ("message_only", "1")], "Rule added.")
        self.saves = 0
        self.contact = form_of(self.get("/contacts"), "/contacts", lambda f: f.get("op") == "change")
        self.rule = form_of(self.get("/rules"), "/rules", lambda f: f.get("op") == "change")
        self.rule_key = (dict(self.rule)["secs"], dict(self.rule)["microsecs"])

    def timed(self, work):
        """work()'s CPU nanoseconds on the host."""
        before = self.cpu()
        work()
        return self.cpu() - before

    # One request of each kind, as its CPU nanoseconds.
    def contacts_page(self):
        return self.timed(lambda: self.get("/contacts"))

    def rules_page(self):
        return self.timed(lambda: self.get("/rules"))

    def contact_save(self):
        self.saves += 1
        fields = edited(self.contact, "comment", "note %d" % self.saves)
        name = dict(fields)["name"]
        answer = []
        ns = self.timed(lambda: answer.append(self.post("/contacts", fields, "Contact changed.")))
        self.contact = form_of(answer[0], "/contacts", lambda f: f.get("op") == "change" and f.get("name") == name)
        return ns

    def account_save(self):
        self.saves += 1
        page = self.get("/accounts?type=POP3&address=" + urllib.parse.quote(POP3))
        fields = edited(form_of(page, "/accounts", lambda f: f.get("op") == "change"), "comment", "desk %d" % self.saves)
        return self.timed(lambda: self.post("/accounts", fields, "Account changed."))

    def rule_save(self):
        self.saves += 1
        fields = edited(self.rule, "name", "Rule 0 (%d)" % self.saves)
        answer = []
        ns = self.timed(lambda: answer.append(self.post("/rules", fields, "Rule changed.")))
        self.rule = form_of(answer[0], "/rules", lambda f: f.get("op") == "change" and
                            (f.get("secs"), f.get("microsecs")) == self.rule_key)
        return ns


KINDS = [("contacts page (%d contacts)" % CONTACTS, Host.contacts_page), ("rules page (%d rules)" % RULES, Host.rules_page),
         ("contact save", Host.contact_save), ("account save", Host.account_save), ("rule save", Host.rule_save)]


def main():
    hosts = [Host(spec) for spec in sys.argv[1:3]]
    for h in hosts:
        h.setup()
    # rounds[kind][host]: each round's mean ms per request.
    rounds = [[[] for _ in hosts] for _ in KINDS]
    for r in range(ROUNDS + 1):
        for k, (_, measure) in enumerate(KINDS):
            ns = [[] for _ in hosts]
            for n in range(REQUESTS):
                for i in (range(len(hosts)) if (r + n) % 2 == 0 else reversed(range(len(hosts)))):
                    ns[i].append(measure(hosts[i]))
            if r:
                for i in range(len(hosts)):
                    rounds[k][i].append(statistics.median(ns[i]) / 1e6)
    print("CPU ms per request, median round of %d (a round: the median of %d requests); ratio %s/%s: median (spread)" %
          (ROUNDS, REQUESTS, hosts[0].label, hosts[1].label))
    for k, (name, _) in enumerate(KINDS):
        ratios = sorted(a / b for a, b in zip(rounds[k][0], rounds[k][1]))
        print("  %-28s %s %.2f, %s %.2f; ratio %.3f (%.3f-%.3f)" %
              (name, hosts[0].label, statistics.median(rounds[k][0]), hosts[1].label, statistics.median(rounds[k][1]),
               statistics.median(ratios), ratios[0], ratios[-1]))


if __name__ == "__main__":
    main()
