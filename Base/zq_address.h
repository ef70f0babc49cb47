/* Address types and their normalisation: every address that contacts,
 * rules, accounts and journal entries store or compare is first turned into
 * its one canonical text. */
#ifndef ZQ_ADDRESS_H
#define ZQ_ADDRESS_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Address types (signed 32-bit numbers shared by the whole system). */
enum {
    ZQ_ADDRESS_NONE = 0,
    ZQ_ADDRESS_EMAIL = 1,
    ZQ_ADDRESS_PHONE = 2,
    ZQ_ADDRESS_CELL = 3,
    ZQ_ADDRESS_FAX = 4,
    ZQ_ADDRESS_VIDEO = 5,
    ZQ_ADDRESS_H323 = 6,
    ZQ_ADDRESS_YAHOO = 7,
    ZQ_ADDRESS_MSN = 8,
    ZQ_ADDRESS_AIM = 9,
    ZQ_ADDRESS_ICQ = 10,
    ZQ_ADDRESS_IRC = 11,
    ZQ_ADDRESS_IP = 12,
};

/* A normaliser: validates in and writes its canonical NUL-terminated text
 * into outBuff (outSize bytes). 420055 for an invalid address, 420003 when
 * the output does not fit. */
typedef ZQ_RS (*ZQ_Address_NormalizeFunc)(const char *in, uint32_t outSize, char *outBuff);

/* One entry of the normaliser table, indexed by the input type: the
 * output type and the normaliser. */
typedef struct ZQ_Address_NormalizeMap {
    int32_t type;
    ZQ_Address_NormalizeFunc func;
} ZQ_Address_NormalizeMap;

/* Validates and normalises in, an address of inType, into outBuff and on
 * success sets *outType to the type of the result (which may differ from
 * inType). 420002 for a type outside 0 to 11 (the IP type included), 420055
 * for an invalid address, 420003 when the output does not fit. On failure
 * *outType is unchanged and outBuff may hold a partial text. */
ZQ_API ZQ_RS ZQ_Address_Normalize(int32_t inType, const char *in, int32_t *outType,
                                  uint32_t outSize, char *outBuff);

/* The normalisers. */
/* Copies the text unchanged (type NONE). */
ZQ_API ZQ_RS ZQ_Address_Valid(const char *in, uint32_t outSize, char *outBuff);
/* Copies the text unchanged (IRC). */
ZQ_API ZQ_RS ZQ_Address_IRC(const char *in, uint32_t outSize, char *outBuff);
/* Needs '@' and a '.' after it; A-Z become lower case. */
ZQ_API ZQ_RS ZQ_Address_Email(const char *in, uint32_t outSize, char *outBuff);
/* Keeps digits and a '+' before the first digit; drops ( ) space - [ ] / \
 * + . ; anything else is invalid, as is a result starting with "+0". */
ZQ_API ZQ_RS ZQ_Address_Phone(const char *in, uint32_t outSize, char *outBuff);
/* Dotted IPv4 address, four parts of one to three digits, each 0 to 255;
 * written as "%d.%d.%d.%d". Needs 16 bytes of output. */
ZQ_API ZQ_RS ZQ_Address_IP(const char *in, uint32_t outSize, char *outBuff);
/* At most 32 characters, lower-cased; a letter first, then letters, digits
 * or '_', not ending in '_'. */
ZQ_API ZQ_RS ZQ_Address_Yahoo(const char *in, uint32_t outSize, char *outBuff);
/* 3 to 16 characters, lower-cased; a letter first, then letters or digits. */
ZQ_API ZQ_RS ZQ_Address_AIM(const char *in, uint32_t outSize, char *outBuff);
/* At most 10 characters, digits only (an empty text passes). */
ZQ_API ZQ_RS ZQ_Address_ICQ(const char *in, uint32_t outSize, char *outBuff);

ZQ_END_C

#endif
