/* Short messages: the SMS value record, its capacity rules, text and data
 * bodies, user-data header elements, the data coding scheme, GSM 7-bit
 * packing and the SMS-SUBMIT / SMS-DELIVER transfer units (3GPP TS 23.040).
 *
 * Every operation returns a status and gives its results through
 * out-parameters. None keeps state except ZQ_SMS_ToString (static buffer).
 * Text conversions go through the charset facade (zq_iconv.h) and its
 * "GSM-7" character set. */
#ifndef ZQ_SMS_H
#define ZQ_SMS_H

#include "zq_defs.h"
#include "zq_status.h"
#include "zq_time.h"

ZQ_BEGIN_C

/* Sizes of the record's arrays. */
#define ZQ_SMS_ADDRESS_SIZE 20
#define ZQ_SMS_USERDATA_SIZE 160
#define ZQ_SMS_GSM7_MAX 160
#define ZQ_SMS_UCS2_MAX 70
#define ZQ_SMS_DATA_MAX 140

/* Encodings of the body (ZQ_SMS_Content.encoding). */
#define ZQ_SMS_ENCODING_GSM7 0
#define ZQ_SMS_ENCODING_DATA 1
#define ZQ_SMS_ENCODING_UCS2 2

/* Message flags (ZQ_SMS_Message.flags). */
#define ZQ_SMS_FLAG_DISCARD 0x02       /* automatic deletion / discard group */
#define ZQ_SMS_FLAG_REPLY_PATH 0x04
#define ZQ_SMS_FLAG_REJECT_DUPLICATES 0x08
#define ZQ_SMS_FLAG_STATUS_REPORT 0x10
#define ZQ_SMS_FLAG_INDICATION 0x20    /* message-waiting indication active */

/* GSM 7-bit text: one septet per byte, unpacked; an escape pair (0x1B and
 * its code) counts as two septets. */
typedef struct ZQ_SMS_GSM7Encoded {
    uint32_t septets;
    char data[ZQ_SMS_GSM7_MAX];
} ZQ_SMS_GSM7Encoded;

/* UCS-2 text, one character per element. */
typedef struct ZQ_SMS_UCS2Encoded {
    uint32_t wchars;
    uint16_t data[ZQ_SMS_UCS2_MAX];
} ZQ_SMS_UCS2Encoded;

/* 8-bit data. */
typedef struct ZQ_SMS_DataEncoded {
    uint32_t bytes;
    unsigned char data[ZQ_SMS_DATA_MAX];
} ZQ_SMS_DataEncoded;

typedef struct ZQ_SMS_Content {
    /* Octets of the user-data header in userData, without its length octet;
     * 0 = no header. */
    uint32_t userDataOctets;
    /* The header's information elements {identifier, length, data}. */
    unsigned char userData[ZQ_SMS_USERDATA_SIZE];
    int32_t encoding;
    union {
        ZQ_SMS_GSM7Encoded gsm7;
        ZQ_SMS_UCS2Encoded ucs2;
        ZQ_SMS_DataEncoded data;
    } encoded;
    uint8_t encodedChars;
} ZQ_SMS_Content;

/* One short message, a plain value record without pointers. */
typedef struct ZQ_SMS_Message {
    /* Validity period in seconds; 0 = none. */
    uint32_t validity;
    /* Normalised telephone number: the recipient of a message to send, the
     * originator of a received one. */
    char address[ZQ_SMS_ADDRESS_SIZE];
    /* 0 none; 1-4 message waiting (voice mail, fax, e-mail, other);
     * 5-8 message class 0-3 (5: flash message). Named msgClass because
     * "class" is reserved in C++. */
    int32_t msgClass;
    ZQ_SMS_Content content;
    uint16_t flags;
    /* The service centre's time stamp of a received message, in UTC; {0, 0}
     * when the message carries no valid one (a digit that is none, a month
     * or a day that does not exist, such as 30 February or 31 April). */
    ZQ_Time timestamp;
} ZQ_SMS_Message;

/* ---- Record set-up and access ---- */

/* Clears the record and sets the four values. Always 0. */
ZQ_API ZQ_RS ZQ_SMS_Create(ZQ_SMS_Message *sms, uint32_t validity, uint16_t flags,
                           int32_t msgClass, int32_t encoding);
/* Normalises a telephone number into the address. */
ZQ_API ZQ_RS ZQ_SMS_AddressSet(ZQ_SMS_Message *sms, const char *address);
/* Copies the address with its terminator. */
ZQ_API ZQ_RS ZQ_SMS_AddressGet(const ZQ_SMS_Message *sms, uint32_t buffSize, char *buff);

/* ---- Body ---- */

/* Appends len bytes of text in charset (NULL: "ISO-8859-1") to a GSM 7-bit
 * or UCS-2 body, as much as fits. *added (may be NULL) grows by the input
 * bytes consumed. A character the body's alphabet lacks, and a byte that is
 * no character, becomes one '?'. A UCS-2 body holds characters beyond the
 * basic plane as surrogate pairs. */
ZQ_API ZQ_RS ZQ_SMS_TextAdd(ZQ_SMS_Message *sms, const char *charset, uint32_t len,
                            const char *content, uint32_t *added);
/* Appends len 16-bit characters (UTF-16: a surrogate pair is one
 * character); *added (may be NULL) grows by the 16-bit units consumed. */
ZQ_API ZQ_RS ZQ_SMS_WTextAdd(ZQ_SMS_Message *sms, uint32_t len, const ZQ_WCHAR *content,
                             uint32_t *added);
/* The body converted to charset (NULL: "US-ASCII"), cut to buffSize bytes,
 * without terminator; *buffUsed receives the bytes written. */
ZQ_API ZQ_RS ZQ_SMS_TextGet(const ZQ_SMS_Message *sms, const char *charset, uint32_t buffSize,
                            char *buff, uint32_t *buffUsed);
/* The body as UCS-2 (buffSize and *buffUsed in characters). */
ZQ_API ZQ_RS ZQ_SMS_WTextGet(const ZQ_SMS_Message *sms, uint32_t buffSize, ZQ_WCHAR *content,
                             uint32_t *buffUsed);
/* 8-bit data: appends as many bytes as fit; *added (may be NULL) grows by
 * the count. */
ZQ_API ZQ_RS ZQ_SMS_DataAdd(ZQ_SMS_Message *sms, uint32_t buffSize, const unsigned char *buff,
                            uint32_t *added);
ZQ_API ZQ_RS ZQ_SMS_DataGet(const ZQ_SMS_Message *sms, uint32_t buffSize, unsigned char *buff,
                            uint32_t *buffUsed);

/* ---- User-data header ---- */

/* Appends raw header octets. */
ZQ_API ZQ_RS ZQ_SMS_UserDataAdd(ZQ_SMS_Message *sms, uint32_t size, const unsigned char *buff);
/* Appends one element {id, size, data}. */
ZQ_API ZQ_RS ZQ_SMS_UserDataElemAdd(ZQ_SMS_Message *sms, uint8_t id, uint8_t size,
                                    const unsigned char *data);
/* Overwrites the data of the first element with identifier id (same length
 * required), or appends the element when there is none. */
ZQ_API ZQ_RS ZQ_SMS_UserDataElemSet(ZQ_SMS_Message *sms, uint8_t id, uint8_t size,
                                    const unsigned char *data);
/* Copies the header (note: count before buffer). */
ZQ_API ZQ_RS ZQ_SMS_UserDataGet(const ZQ_SMS_Message *sms, uint32_t buffSize,
                                uint32_t *buffUsed, unsigned char *buff);

/* ---- Counters ----
 * The user data of one SMS is 140 octets; one octet is always kept for the
 * header length, so a message holds at most 158 septets, 139 data octets or
 * 69 UCS-2 characters. The figures never go below 0. */
ZQ_API int32_t ZQ_SMS_OctetsFree(const ZQ_SMS_Message *sms);
ZQ_API int32_t ZQ_SMS_SeptetsFree(const ZQ_SMS_Message *sms);
ZQ_API int32_t ZQ_SMS_CharsFree(const ZQ_SMS_Message *sms);
/* Position of the next character (an escape pair is one character). */
ZQ_API uint8_t ZQ_SMS_CurrentPos(const ZQ_SMS_Message *sms);
/* "from <address>: <text>" for traces, in a static 512-byte buffer. */
ZQ_API const char *ZQ_SMS_ToString(const ZQ_SMS_Message *sms);

/* ---- Coding ---- */

/* The TP-DCS octet (3GPP TS 23.038 coding groups). */
ZQ_API ZQ_RS ZQ_SMS_DCSGet(const ZQ_SMS_Message *sms, uint8_t *dcs);
/* Packs inSize septets (one per byte) after paddingBits (1-6) fill bits;
 * *outUsed receives the octets written. */
ZQ_API ZQ_RS ZQ_SMS_GSMEncode(uint32_t inSize, const char *in, uint32_t paddingBits,
                              uint32_t outSize, unsigned char *out, uint32_t *outUsed);
/* Unpacks up to septets septets from inSize octets, appending at
 * out[*outUsed] (the caller initialises *outUsed). */
ZQ_API ZQ_RS ZQ_SMS_GSMDecode(uint32_t inSize, const unsigned char *in, uint32_t septets,
                              uint32_t outSize, char *out, uint32_t *outUsed);
/* Address field: length, type of address, swapped semi-octets, at most 20
 * of them. With octets non-zero the length counts octets including the type
 * octet (service-centre form), else the semi-octets (TP-DA / TP-OA form).
 * The writer takes the decimal digits of the text. The reader takes every
 * numbering plan and type of number; the text gets a '+' for the
 * international type only, and semi-octets 10-14 read as '*', '#', 'a',
 * 'b', 'c'. An alphanumeric address (type of number 5, as services and
 * banks send: GSM 7-bit characters packed into the semi-octets, TS 23.040
 * 9.1.2.5; a CR in the spare bits at the end is padding) is read as UTF-8,
 * the characters that do not fit outSize left off. */
ZQ_API ZQ_RS ZQ_SMS_PDUAddressFormat(const char *in, int octets, uint32_t buffSize,
                                     uint32_t *buffUsed, unsigned char *buff);
ZQ_API ZQ_RS ZQ_SMS_PDUAddressParse(uint32_t outSize, char *out, int octets, uint32_t buffSize,
                                    uint32_t *buffUsed, const unsigned char *buff);
/* Writes the SMS-SUBMIT TPDU (no service-centre address). The relative
 * validity period is the longest the TP-VP octet gives within `validity`
 * (at least 5 minutes, at most 58 weeks: longer gives
 * ZQ_RSInvalidParameter). */
ZQ_API ZQ_RS ZQ_SMS_PDUSubmitFormat(const ZQ_SMS_Message *sms, uint32_t buffSize,
                                    uint32_t *buffUsed, unsigned char *buff);
/* Fills sms from an SMS-DELIVER TPDU (no service-centre address). A
 * user-data header is returned in userData, apart from the text. Text in
 * the GSM 7-bit default alphabet or UCS-2 is read with its message class or
 * message-waiting indication (msgClass, flags); 8-bit data and compressed
 * text give ZQ_RSUnsupportedPDU, a malformed TPDU ZQ_RSInvalidPDU. The
 * originator address is filled in before the coding is looked at, so that
 * a message refused for its coding can still be named by its sender. */
ZQ_API ZQ_RS ZQ_SMS_PDUDeliverParse(ZQ_SMS_Message *sms, uint32_t buffSize,
                                    const unsigned char *buff);

ZQ_END_C

#endif
