#!/usr/bin/env python3
"""Writes the feeds of bench/feeds/run.sh into a folder: RSS 2.0 documents
that declare ISO-8859-1 and are written in windows-1252 by Python's cp1252
codec, as such feeds are written: quotes, dashes, the euro and trade mark
signs and ellipses beside Latin-1 letters, in descriptions of escaped HTML.

  long.rss   1,000 items with long descriptions (about 6.3 MB)
  short.rss  20 items with a paragraph each (about 14 KB)

The texts come from a seeded generator: every run writes the same bytes.

  feeds.py FOLDER
"""
import os
import random
import sys

WORDS = (
    "the council said on Monday that the new harbour plan would cost more than expected and "
    "that work on the bridge could start in spring if the money is found Größe Straße Bürger "
    "Café naïve Zürich Ärger Öffnung Übersicht Genève déjà São résumé Ångström Mañana"
).split()
# Windows-1252's own characters (0x80-0x9F) as such feeds carry them.
MARKS = ["\u201e{}\u201c", "\u201c{}\u201d", "\u2018{}\u2019", "{} \u2013", "{} \u2014", "\u20ac {}",
         "{}\u2122", "{}\u2026", "\u2022 {}", "\u0152{}", "{}\u0161", "\u2020{}"]


def sentence(rng):
    words = []
    for _ in range(rng.randint(8, 18)):
        w = rng.choice(WORDS)
        if rng.random() < 0.12:
            w = rng.choice(MARKS).format(w)
        words.append(w)
    return " ".join(words).capitalize() + "."


def paragraph(rng, sentences):
    return " ".join(sentence(rng) for _ in range(sentences))


def escaped(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def feed(rng, items, paragraphs, sentences):
    out = ['<?xml version="1.0" encoding="ISO-8859-1"?>\n<rss version="2.0">\n<channel>\n',
           "<title>Hafen \u2013 Nachrichten \u201eheute\u201c</title>\n",
           "<link>https://news.example/</link>\n",
           "<description>Die Nachrichten des Hafens \u2026</description>\n",
           "<pubDate>Mon, 14 Dec 2026 10:00:00 +0100</pubDate>\n<ttl>30</ttl>\n"]
    for n in range(items):
        body = "".join("<p>" + paragraph(rng, sentences) + "</p>\n" for _ in range(paragraphs))
        out.append("<item>\n<title>" + escaped(sentence(rng)) + "</title>\n"
                   "<link>https://news.example/2026/12/14/item-%d</link>\n" % n +
                   "<description>" + escaped(body) + "</description>\n"
                   "<pubDate>Mon, 14 Dec 2026 %02d:%02d:00 +0100</pubDate>\n" % (n // 60 % 24, n % 60) +
                   "<author>redaktion@news.example (J\u00fcrgen M\u00fcller)</author>\n"
                   "<guid>https://news.example/2026/12/14/item-%d</guid>\n</item>\n" % n)
    out.append("</channel>\n</rss>\n")
    return "".join(out).encode("cp1252")


def main():
    folder = sys.argv[1]
    rng = random.Random(1252)
    for name, items, paragraphs, sentences in (("long.rss", 1000, 5, 15), ("short.rss", 20, 1, 4)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(feed(rng, items, paragraphs, sentences))


if __name__ == "__main__":
    main()
