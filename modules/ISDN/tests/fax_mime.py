#!/usr/bin/env python3
"""Reads a stored fax document with Python's email package (an independent
MIME parser) and prints its tree; writes each image part's decoded bytes to
OUTDIR under its file name.

Usage: fax_mime.py FILE OUTDIR
Output, one line each: "top TYPE SUBJECT", then per part "part TYPE FILENAME
BYTES". Exit status 1 when the parser reports a defect."""
import email
import email.header
import email.policy
import os
import sys

raw = open(sys.argv[1], 'rb').read()
msg = email.message_from_bytes(raw, policy=email.policy.compat32)
defects = list(msg.defects)
subject = str(email.header.make_header(email.header.decode_header(msg['Subject'])))
print('top', msg.get_content_type(), subject)
for part in msg.get_payload() if msg.is_multipart() else []:
    defects += part.defects
    data = part.get_payload(decode=True) or b''
    name = part.get_filename() or '-'
    if part.get_content_maintype() == 'image':
        with open(os.path.join(sys.argv[2], name), 'wb') as f:
            f.write(data)
    print('part', part.get_content_type(), name, len(data))
for d in defects:
    print('defect', type(d).__name__)
sys.exit(1 if defects else 0)
