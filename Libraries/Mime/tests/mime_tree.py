#!/usr/bin/env python3
"""Prints the part tree of a message as Python's email package reads it, in
the MIME parser's labels: the message is "0", the parts of a multipart count
from 1 behind their parent's label, the body of an enclosed message is its
part's label followed by ".0". One line per part:

    <label> type=<type> charset=<charset> file=<file name> subject=<subject> body=<hex>

body is the decoded body in hexadecimal, for parts that are neither a
multipart nor an enclosed message (empty for those). The MIME parser's tests
print the same lines from its callbacks and compare."""
import email
import email.policy
import sys


def line(part, label):
    subject = part['subject']
    fields = [
        label,
        'type=' + part.get_content_type(),
        'charset=' + (part.get_content_charset() or ''),
        'file=' + (part.get_filename() or ''),
        'subject=' + (str(subject) if subject is not None else ''),
    ]
    body = b''
    if not part.is_multipart():
        body = part.get_payload(decode=True) or b''
    fields.append('body=' + body.hex())
    return ' '.join(fields)


def walk(part, label, out):
    out.append(line(part, label))
    if not part.is_multipart():
        return
    if part.get_content_type() == 'message/rfc822':
        walk(part.get_payload(0), label + '.0', out)
        return
    for i, sub in enumerate(part.get_payload(), 1):
        walk(sub, '%s.%d' % (label, i), out)


def main():
    # (a file object would be read with universal newlines: CR LF -> LF)
    with open(sys.argv[1], 'rb') as f:
        msg = email.message_from_bytes(f.read(), policy=email.policy.default)
    out = []
    walk(msg, '0', out)
    sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8', 'surrogateescape'))


if __name__ == '__main__':
    main()
