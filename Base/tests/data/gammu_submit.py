#!/usr/bin/python3
"""Reads SMS-SUBMIT transfer units with Gammu, an independent codec, for the
formatter test (test_sms_format.cpp).

One TPDU in hex a line on standard input (no service-centre address); one
answer a line on standard output, tab-separated key=value fields: type,
number, coding, class, udh (hex, with its length octet), ref, part, parts
(Gammu's reading of the concatenation element, -1 when none), and body:
the 8-bit data in hex, or the text as UTF-8 in hex. "error=..." when Gammu
refuses the unit. Exit status 2 when the gammu module is missing.
"""
import binascii
import sys

try:
    import gammu
except ImportError:
    sys.exit(2)

for line in sys.stdin:
    hexpdu = line.strip()
    if not hexpdu:
        continue
    try:
        sms = gammu.DecodePDU(binascii.unhexlify("00" + hexpdu))
    except gammu.GSMError as e:
        print("error=%s" % e.args[0].get("Text", "?"))
        sys.stdout.flush()
        continue
    body = sms["Text"] or b""
    if isinstance(body, str):
        if sms["Coding"] == "Default_No_Compression":
            body = body.split("\0", 1)[0]
        body = body.encode("utf-8")
    udh = sms["UDH"]
    fields = [
        ("type", sms["Type"]),
        ("number", sms["Number"]),
        ("coding", sms["Coding"]),
        ("class", sms["Class"]),
        ("udh", binascii.hexlify(udh["Text"]).decode().upper()),
        ("ref", udh["ID8bit"]),
        ("part", udh["PartNumber"]),
        ("parts", udh["AllParts"]),
        ("body", binascii.hexlify(body).decode().upper()),
    ]
    print("\t".join("%s=%s" % f for f in fields))
    sys.stdout.flush()
