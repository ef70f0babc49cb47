#!/usr/bin/python3
"""Reads and writes SMS transfer units with Gammu, an independent codec, for
the cross-check test of our own codec (test_sms_gammu.cpp).

One request a line on standard input, one answer a line on standard output:
  decode TPDU-HEX
      -> tab-separated key=value fields of the SMS-SUBMIT or SMS-DELIVER:
         type, number, coding, class (-1 none), udh (hex, with its length
         octet), text (UTF-8 in hex), validity (seconds, or NA); or
         "error=..." when Gammu refuses it.
  deliver NUMBER CODING CLASS UDH-HEX TEXT-HEX
      -> the SMS-DELIVER TPDU (no service-centre address) in hex, written by
         Gammu from the number, the coding (Default_No_Compression or
         Unicode_No_Compression), the class (-1 none), the user-data header
         (hex with its length octet, "-" for none) and the text (UTF-8 hex).
Exit status 2 when the gammu module is missing.
"""
import binascii
import sys

try:
    import gammu
except ImportError:
    sys.exit(2)

# A received message (service-centre address and TPDU) to start SMS-DELIVER
# records from.
TEMPLATE = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07"
UNITS = {"M": 60, "H": 3600, "D": 86400, "W": 604800}


def validity_seconds(text):
    if not text or text[-1] not in UNITS:
        return "NA"
    return str(int(text[:-1]) * UNITS[text[-1]])


def decode(hexpdu):
    try:
        sms = gammu.DecodePDU(binascii.unhexlify("00" + hexpdu))
    except gammu.GSMError as e:
        return "error=%s" % e.args[0].get("Text", "?")
    text = sms["Text"] or ""
    if sms["Coding"] == "Default_No_Compression":
        # Gammu reads as many characters as there are septets, so text with
        # escape pairs comes with NULs and noise after it; no septet of the
        # alphabet reads as NUL, so the text ends at the first one.
        text = text.split("\0", 1)[0]
    fields = [
        ("type", sms["Type"]),
        ("number", sms["Number"]),
        ("coding", sms["Coding"]),
        ("class", sms["Class"]),
        ("udh", binascii.hexlify(sms["UDH"]["Text"]).decode().upper()),
        ("text", binascii.hexlify(text.encode("utf-8")).decode().upper()),
        ("validity", validity_seconds(sms["SMSC"]["Validity"])),
    ]
    return "\t".join("%s=%s" % f for f in fields)


def deliver(number, coding, cls, udh, text):
    sms = dict(gammu.DecodePDU(binascii.unhexlify(TEMPLATE)))
    sms.update(Number=number, Coding=coding, Class=int(cls),
               Text=binascii.unhexlify(text).decode("utf-8"))
    if udh != "-":
        sms["UDH"] = {"Type": "UserUDH", "Text": binascii.unhexlify(udh),
                      "ID8bit": -1, "ID16bit": -1, "PartNumber": -1, "AllParts": -1}
    pdu = gammu.EncodePDU(sms, "Deliver")
    return binascii.hexlify(pdu[pdu[0] + 1:]).decode().upper()  # without the SMSC


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "decode" and len(words) == 2:
        print(decode(words[1]))
    elif words[0] == "deliver" and len(words) == 6:
        print(deliver(*words[1:]))
    else:
        print("error=bad request")
    sys.stdout.flush()
