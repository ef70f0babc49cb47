/* Address normalisation (see zq_address.h). */
#include "zq_address.h"

#include <cstdio>
#include <cstring>

#include "zq_status.h"

namespace {

// Turns address text of a given type into one normal form, or rejects it with a status code.
// ZQ_Address_Normalize uses the input type as an index into normalizeMap, runs the normaliser
// found there and reports the output type that stands beside it. The normalisers share one
// signature and can also be called directly; they keep no state and write only to the caller's
// buffer. Several of them copy first and check afterwards, so the buffer can hold text even when
// the status is an error, and only the status tells whether to use it.
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsLower(char c)
{
    return c >= 'a' && c <= 'z';
}

char ToLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

/* Copies in with A-Z lower-cased; 420003 when it does not fit. */
ZQ_RS CopyLower(const char *in, size_t len, uint32_t outSize, char *outBuff)
{
    // The extra byte is the terminator: five characters need an outSize of at least 6, and an
    // outSize of 0 fails even for empty text.
    if (len + 1 > outSize)
        return ZQ_RSBufferOverflow;
    for (size_t i = 0; i < len; ++i)
        outBuff[i] = ToLower(in[i]);
    outBuff[len] = '\0';
    return ZQ_RSNoError;
}

/* Output types and normalisers, indexed by the input type. */
const ZQ_Address_NormalizeMap normalizeMap[12] = {
    {ZQ_ADDRESS_NONE, ZQ_Address_Valid},   {ZQ_ADDRESS_EMAIL, ZQ_Address_Email},
    {ZQ_ADDRESS_PHONE, ZQ_Address_Phone},  {ZQ_ADDRESS_PHONE, ZQ_Address_Phone},
    {ZQ_ADDRESS_PHONE, ZQ_Address_Phone},  {ZQ_ADDRESS_PHONE, ZQ_Address_Phone},
    {ZQ_ADDRESS_IP, ZQ_Address_IP},        {ZQ_ADDRESS_YAHOO, ZQ_Address_Yahoo},
    {ZQ_ADDRESS_EMAIL, ZQ_Address_Email},  {ZQ_ADDRESS_AIM, ZQ_Address_AIM},
    {ZQ_ADDRESS_ICQ, ZQ_Address_ICQ},      {ZQ_ADDRESS_IRC, ZQ_Address_IRC},
};

} // namespace

// Copies the text unchanged and checks only that it fits, so empty text is accepted.
extern "C" ZQ_RS ZQ_Address_Valid(const char *in, uint32_t outSize, char *outBuff)
{
    if (!in || !outBuff)
        return ZQ_RSInvalidParameter;
    size_t len = strlen(in);
    if (len + 1 > outSize)
        return ZQ_RSBufferOverflow;
    memcpy(outBuff, in, len + 1);
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_Address_IRC(const char *in, uint32_t outSize, char *outBuff)
{
    return ZQ_Address_Valid(in, outSize, outBuff);
}

extern "C" ZQ_RS ZQ_Address_Email(const char *in, uint32_t outSize, char *outBuff)
{
    if (!in || !outBuff)
        return ZQ_RSInvalidParameter;
    ZQ_RS rs = CopyLower(in, strlen(in), outSize, outBuff);
    if (rs != ZQ_RSNoError)
        return rs;
    const char *at = strchr(in, '@');
    if (!at || !strchr(at + 1, '.'))
        return ZQ_RSInvalidAddress;
    return ZQ_RSNoError;
}

// Keeps digits and any '+' that comes before the first digit, drops the listed separators and
// stops at any other character. "+49 (30) 123-45" becomes "+493012345". Text without digits is not
// an error here, so a caller that needs a number must check for an empty result.
extern "C" ZQ_RS ZQ_Address_Phone(const char *in, uint32_t outSize, char *outBuff)
{
    if (!in || !outBuff)
        return ZQ_RSInvalidParameter;
    // Must come before the loop, because every later exit writes a terminator at outBuff[used].
    if (outSize == 0)
        return ZQ_RSBufferOverflow;
    uint32_t used = 0;
    bool digitSeen = false;
    for (const char *p = in; *p; ++p) {
        char c = *p;
        bool keep;
        if (IsDigit(c)) {
            keep = true;
            digitSeen = true;
        } else if (c == '+') {
            keep = !digitSeen;
        } else if (strchr("() -[]/\\.", c)) {
            keep = false;
        } else {
            outBuff[used] = '\0';
            return ZQ_RSInvalidAddress;
        }
        if (!keep)
            continue;
        // Keeps one byte free for the terminator: an outSize of 4 takes three kept characters and
        // overflows on the fourth.
        if (used + 1 >= outSize) {
            outBuff[used] = '\0';
            return ZQ_RSBufferOverflow;
        }
        outBuff[used++] = c;
    }
    outBuff[used] = '\0';
    // A '+' must not be followed by 0, so "+049" fails while "049" passes. Reading the second byte
    // is fine after a '+', as at least the terminator is there.
    if (outBuff[0] == '+' && outBuff[1] == '0')
        return ZQ_RSInvalidAddress;
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_Address_IP(const char *in, uint32_t outSize, char *outBuff)
{
    if (!in || !outBuff)
        return ZQ_RSInvalidParameter;
    if (outSize < 16)
        return ZQ_RSBufferOverflow;
    int parts[4];
    const char *p = in;
    for (int i = 0; i < 4; ++i) {
        int value = 0, digits = 0;
        while (IsDigit(*p) && digits < 3) {
            value = value * 10 + (*p++ - '0');
            ++digits;
        }
        /* every part has one to three digits and ends at the next '.' (the
         * last one at the end of the text) */
        if (digits == 0 || value > 255 || *p != (i < 3 ? '.' : '\0'))
            return ZQ_RSInvalidAddress;
        if (i < 3)
            ++p;
        parts[i] = value;
    }
    snprintf(outBuff, outSize, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
    return ZQ_RSNoError;
}

// Accepts up to 32 characters: a letter first, then letters, digits or '_', with no '_' at the
// end. Case is folded before the checks, so they need to know only a-z.
extern "C" ZQ_RS ZQ_Address_Yahoo(const char *in, uint32_t outSize, char *outBuff)
{
    if (!in || !outBuff)
        return ZQ_RSInvalidParameter;
    size_t len = strlen(in);
    if (len > 32)
        return ZQ_RSInvalidAddress;
    ZQ_RS rs = CopyLower(in, len, outSize, outBuff);
    if (rs != ZQ_RSNoError)
        return rs;
    // The empty test has to stay first, since it keeps outBuff[len - 1] from being read with a
    // length of 0.
    if (len == 0 || !IsLower(outBuff[0]) || outBuff[len - 1] == '_')
        return ZQ_RSInvalidAddress;
    for (size_t i = 1; i < len; ++i) {
        char c = outBuff[i];
        if (!IsLower(c) && !IsDigit(c) && c != '_')
            return ZQ_RSInvalidAddress;
    }
    return ZQ_RSNoError;
}

// Accepts 3 to 16 characters, a letter followed by letters or digits, and returns them in lower
// case.
extern "C" ZQ_RS ZQ_Address_AIM(const char *in, uint32_t outSize, char *outBuff)
{
    if (!in || !outBuff)
        return ZQ_RSInvalidParameter;
    size_t len = strlen(in);
    if (len < 3 || len > 16)
        return ZQ_RSInvalidAddress;
    ZQ_RS rs = CopyLower(in, len, outSize, outBuff);
    if (rs != ZQ_RSNoError)
        return rs;
    if (!IsLower(outBuff[0]))
        return ZQ_RSInvalidAddress;
    for (size_t i = 1; i < len; ++i)
        if (!IsLower(outBuff[i]) && !IsDigit(outBuff[i]))
            return ZQ_RSInvalidAddress;
    return ZQ_RSNoError;
}

// Accepts up to ten digits and copies them as they are, leading zeros included; empty text passes
// too.
extern "C" ZQ_RS ZQ_Address_ICQ(const char *in, uint32_t outSize, char *outBuff)
{
    if (!in || !outBuff)
        return ZQ_RSInvalidParameter;
    size_t len = strlen(in);
    if (len > 10)
        return ZQ_RSInvalidAddress;
    if (len + 1 > outSize)
        return ZQ_RSBufferOverflow;
    memcpy(outBuff, in, len + 1);
    for (size_t i = 0; i < len; ++i)
        if (!IsDigit(in[i]))
            return ZQ_RSInvalidAddress;
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_Address_Normalize(int32_t inType, const char *in, int32_t *outType,
                                      uint32_t outSize, char *outBuff)
{
    // The type is used directly as a table index below, so this range and the size of normalizeMap
    // must change together.
    if (inType < 0 || inType > ZQ_ADDRESS_IRC || !in || !outType || !outBuff)
        return ZQ_RSInvalidParameter;
    const ZQ_Address_NormalizeMap &entry = normalizeMap[inType];
    ZQ_RS rs = entry.func(in, outSize, outBuff);
    // The output type is written only on success; after an error the caller's variable keeps its
    // old value.
    if (rs == ZQ_RSNoError)
        *outType = entry.type;
    return rs;
}
