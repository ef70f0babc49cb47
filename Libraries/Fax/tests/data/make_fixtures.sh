#!/usr/bin/env bash
# Makes the SFF fixtures of the fax tests from PBM pages that netpbm draws:
# pbmtog3 encodes each page (modified Huffman, bits reversed to the SFF
# order), sff_wrap.py wraps its rows into SFF records, and sfftobmp (an
# independent SFF decoder) must give back every original bitmap. Run it
# again only to renew the files; the tests need none of the tools
# (Debian: netpbm, sfftobmp, python3).
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

text() { # width height -> PBM on stdout: the lines of stdin set at the top left
    local w=$1 h=$2 tw th
    pbmtext -builtin bdf | pnmpad -white -left 40 -top 30 > "$tmp/t.pbm"
    read -r tw th < <(pamfile "$tmp/t.pbm" | sed -E 's/.* ([0-9]+) by ([0-9]+).*/\1 \2/')
    pnmpad -white -right $((w - tw)) -bottom $((h - th)) "$tmp/t.pbm"
}

# A letter of two pages at 1728 pixels, fine resolution.
printf '%s\n' "Quelvane fax test, page one." "The quick brown fox jumps over the lazy dog." \
    '0123456789 !?#%&*()[]{}<>/\|' | text 1728 240 > page_text1.pbm
printf '%s\n' "Page two: short." "" "" "After three empty lines, the end." | text 1728 200 > page_text2.pbm

# A test chart at 2048 pixels (B4), normal resolution: a grey ramp and
# noise dithered as a scanner would, boxes and rules.
pgmramp -lr 2048 40 | pamditherbw -floyd | pamtopnm > "$tmp/ramp.pbm"
pgmnoise -randomseed=7 2048 30 | pamditherbw -threshold | pamtopnm > "$tmp/noise.pbm"
pbmmake -white 2048 10 > "$tmp/gap.pbm"
pbmmake -black 1700 3 | pnmpad -white -left 100 -right 248 > "$tmp/rule.pbm"
pbmmake -white 2048 16 | pamcut -left 0 -width 2048 > "$tmp/boxes.pbm"
for x in 100 600 1100 1600; do
    pbmmake -black 300 16 > "$tmp/b.pbm"
    pnmpaste "$tmp/b.pbm" "$x" 0 "$tmp/boxes.pbm" > "$tmp/boxes2.pbm" && mv "$tmp/boxes2.pbm" "$tmp/boxes.pbm"
done
pnmcat -tb "$tmp/ramp.pbm" "$tmp/gap.pbm" "$tmp/noise.pbm" "$tmp/rule.pbm" "$tmp/gap.pbm" "$tmp/boxes.pbm" \
    | pamtopnm > page_chart.pbm

# The widest page (A3, 2432 pixels) at fine resolution with the longest
# lines there are: one-pixel checks, and a line of text below.
pbmmake -gray 2432 6 > "$tmp/checks.pbm"
echo "A3 wide page" | text 2432 60 > "$tmp/a3text.pbm"
pnmcat -tb "$tmp/checks.pbm" "$tmp/a3text.pbm" | pamtopnm > page_a3.pbm

# Every make-up and extended make-up code in both colours: rows of a run of
# 64k + k mod 64 pixels (k = 0..38) of one colour and the rest of the
# other, on a page 2432 pixels wide.
/usr/bin/python3 - > page_rules.pbm <<'PY'
import sys
w, rows = 2432, []
for k in range(39):
    n = min(64 * k + k % 64, w)
    for black_first in (False, True):
        rows.append([black_first] * n + [not black_first] * (w - n))
out = sys.stdout.buffer
out.write(b'P4\n%d %d\n' % (w, len(rows)))
for r in rows:
    b = bytearray(w // 8)
    for x, black in enumerate(r):
        if black:
            b[x // 8] |= 0x80 >> (x % 8)
    out.write(bytes(b))
PY

enc() { pbmtog3 -reversebits -nofixedwidth "$1" > "$tmp/$(basename "$1" .pbm).g3"; }
for p in page_text1 page_text2 page_chart page_a3 page_rules; do enc $p.pbm; done

python3 sff_wrap.py letter.sff 1 "$tmp/page_text1.g3" page_text1.pbm "$tmp/page_text2.g3" page_text2.pbm
python3 sff_wrap.py chart.sff 0 "$tmp/page_chart.g3" page_chart.pbm
python3 sff_wrap.py wide.sff 1 "$tmp/page_a3.g3" page_a3.pbm
python3 sff_wrap.py rules.sff 0 "$tmp/page_rules.g3" page_rules.pbm

# The check: sfftobmp decodes each file to the original pages.
check() { # sff pages...
    local sff=$1 n=0; shift
    rm -rf "$tmp/out" && mkdir "$tmp/out"
    sfftobmp -q -r -p "$sff" -o "$tmp/out/p" > /dev/null
    for want in "$@"; do
        n=$((n + 1))
        got=$(ls "$tmp"/out/* | sort | sed -n "${n}p")
        if ! cmp -s <(pamtopnm < "$want" | pnmtoplainpnm) <(pamtopnm < "$got" | pnmtoplainpnm); then
            echo "$sff page $n: sfftobmp disagrees with $want" >&2
            exit 1
        fi
    done
    echo "$sff: $# page(s) as drawn"

}
check letter.sff page_text1.pbm page_text2.pbm
check chart.sff page_chart.pbm
check wide.sff page_a3.pbm
# sfftobmp leaves black runs of 1792 pixels and more white; netpbm's own
# decoder checks the encoding of that page instead.
g3topbm -reversebits -width 2432 "$tmp/page_rules.g3" 2>/dev/null | cmp -s - page_rules.pbm \
    || { echo "rules: g3topbm disagrees" >&2; exit 1; }
echo "rules.sff: checked with g3topbm"
