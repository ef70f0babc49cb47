#!/usr/bin/env python3
"""Wraps pages that pbmtog3 -reversebits encoded into one SFF file.

Usage: sff_wrap.py OUT.sff VRES G3 PBM [G3 PBM ...]
VRES is the SFF vertical resolution byte (0 = 98, 1 = 196 lines per inch).
pbmtog3 starts every row with an EOL code (eleven 0 bits and a 1, bits
taken from bit 0 of each byte); the bits between two EOLs are one row's
codes. Each row becomes a line record, padded with 0 bits to a byte; rows
that are white in the PBM original become blank-line records instead, as
fax receivers write them.
"""
import struct
import sys


def bits_of(data):
    for byte in data:
        for i in range(8):
            yield (byte >> i) & 1


def rows_of(g3):
    rows, cur, zeros, started = [], [], 0, False
    for b in bits_of(g3):
        cur.append(b)
        if b == 0:
            zeros += 1
            continue
        if zeros >= 11:  # an EOL ends here
            row = cur[:-12]
            if started and row:
                rows.append(row)
            started, cur = True, []
        zeros = 0
    return rows


def pack(bits):
    out = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        out[i // 8] |= b << (i % 8)
    return bytes(out)


def read_pbm(path):
    data = open(path, 'rb').read()
    fields, pos = [], 0
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b'#':
            pos = data.index(b'\n', pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b'P4', path
    w, h = int(fields[1]), int(fields[2])
    pos += 1
    stride = (w + 7) // 8
    return w, h, [data[pos + r * stride: pos + (r + 1) * stride] for r in range(h)]


def page_records(g3_path, pbm_path):
    w, h, pixels = read_pbm(pbm_path)
    rows = rows_of(open(g3_path, 'rb').read())
    assert len(rows) == h, (g3_path, len(rows), h)
    out, blanks = bytearray(), 0

    def flush():
        nonlocal blanks
        while blanks:
            n = min(blanks, 37)
            out.append(0xD8 + n)
            blanks -= n

    for row, pix in zip(rows, pixels):
        if not any(pix):
            blanks += 1
            continue
        flush()
        line = pack(row)
        if len(line) <= 0xD8:
            out += bytes([len(line)]) + line
        else:
            out += b'\x00' + struct.pack('<H', len(line)) + line
    flush()
    return w, h, bytes(out)


def main():
    out_path, vres = sys.argv[1], int(sys.argv[2])
    pages = [page_records(sys.argv[i], sys.argv[i + 1]) for i in range(3, len(sys.argv), 2)]
    body, offsets = bytearray(), []
    for n, (w, h, recs) in enumerate(pages):
        offsets.append(20 + len(body))
        head_len = 2 + 16
        # Previous page: relative to this header, 1 on the first page; next
        # page: relative to the end of this header, 1 on the last page.
        prev = 1 if n == 0 else offsets[n] - offsets[n - 1]
        nxt = 1 if n == len(pages) - 1 else len(recs)
        body += bytes([0xFE, 16, vres, 0, 0, 0]) + struct.pack('<HHII', w, h, prev, nxt) + recs
        del head_len
    last = offsets[-1]
    body += b'\xFE\x00'
    head = b'Sfff' + bytes([1, 0]) + struct.pack('<HHHII', 0, len(pages), 20, last, 20 + len(body) - 2)
    open(out_path, 'wb').write(head + body)


main()
