/* Text codecs and string helpers (see zq_text.h). Quoted-printable and
 * encoded words live in printable.cpp. */
#include "zq_text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base64_value.h"
#include "zq_status.h"

namespace {

// Converts text between UTF-16 units, 8-bit text and UTF-8, and to and from hex, entities, URL
// escapes and Base64; it also cuts up text views. Most codecs write into a buffer of the caller,
// check its size before storing a piece and report how much they used. Functions that return a
// string keep it in a static buffer of their own, so a result lasts only until the same function
// is called again. The view functions copy no text: they move the pointer and length of a ZQ_Text
// over the caller's characters, which must stay in place meanwhile.
const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";
// The index of a character is the 6-bit value it stands for.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Value of a hex digit 0-9, A-F (and a-f when lower is allowed), or -1. */
int HexValue(char c, bool lowerToo)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (lowerToo && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // A terminating NUL ends here too, so callers need no separate test for the end of a string.
    return -1;
}

bool IsAsciiAlnum(unsigned char c)
{
    // Compares ranges directly, so the locale has no influence and bytes from 0x80 up never count
    // as letters.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsBlank(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

/* Output sink for the 8-bit encoders whose result must stay strictly below
 * the buffer size. */
struct Out8 {
    char *dest;
    uint32_t size;
    uint32_t used;

    // Takes a piece whole or not at all, so an entity or a percent escape is never cut in the
    // middle.
    bool Put(const char *piece, uint32_t len)
    {
        // The sum is made in 64 bits so that it cannot wrap. Since it must stay below the size,
        // "&amp;" with its 5 characters needs a buffer of 6. No terminator is written into the
        // byte left over.
        if ((uint64_t)used + len >= size)
            return false;
        memcpy(dest + used, piece, len);
        used += len;
        return true;
    }
};

/* Entity replacement of one character, or NULL when it is copied as is. */
const char *EntityFor(uint32_t c, bool wml)
{
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&#x22;";
    case '\'':
        return "&#x27;";
    case '$':
        // In WML a dollar sign begins a variable, and a doubled one stands for the character
        // itself.
        return wml ? "$$" : nullptr;
    default:
        return nullptr;
    }
}

/* Puts each of source's characters into dest through put(out, c) and stops
 * at the first one that does not fit; destUsed tells how much was written. */
template <typename Char, typename Put>
ZQ_RS EncodeEach(uint32_t sourceSize, const Char *source, uint32_t destSize, char *dest,
                 uint32_t *destUsed, Put put)
{
    // A null pointer is accepted when its size is 0, but the place for the count is required.
    if ((sourceSize && !source) || (destSize && !dest) || !destUsed)
        return ZQ_RSInvalidParameter;
    Out8 out{dest, destSize, 0};
    ZQ_RS rs = ZQ_RSNoError;
    for (uint32_t i = 0; i < sourceSize; ++i) {
        if (!put(out, source[i])) {
            rs = ZQ_RSBufferOverflow;
            break;
        }
    }
    *destUsed = out.used;
    return rs;
}

ZQ_RS UrlEncode(uint32_t sourceSize, const char *source, uint32_t destSize, char *dest,
                uint32_t *destUsed, const char *keep)
{
    return EncodeEach(sourceSize, source, destSize, dest, destUsed, [keep](Out8 &out, char ch) {
        // Made unsigned first, as a negative char would give a negative index into the digits.
        unsigned char c = (unsigned char)ch;
        // strchr also finds the NUL that ends keep, so a zero byte is excluded first; otherwise it
        // would be copied as it is instead of becoming "%00".
        if (IsAsciiAlnum(c) || (c && strchr(keep, c)))
            return out.Put(&ch, 1);
        // Three characters without a terminator, since Put takes the length: a space gives "%20",
        // the byte 0xE9 "%e9".
        char piece[3] = {'%', kHexLower[c >> 4], kHexLower[c & 0xF]};
        return out.Put(piece, 3);
    });
}

} // namespace

/* ---- UCS-2 <-> 8-bit ---- */

extern "C" const char *ZQ_WChar_ToStringN(const ZQ_WCHAR *ws, uint32_t len)
{
    static char buffer[ZQ_WCHAR_STRING_MAX];
    if (!ws)
        return nullptr;
    // Longer text is cut without notice, leaving the last place for the terminator.
    if (len > ZQ_WCHAR_STRING_MAX - 1)
        len = ZQ_WCHAR_STRING_MAX - 1;
    // Keeps the low byte of a unit, so U+20AC becomes 0xAC. Zero units are copied as well, because
    // the length decides here and not a terminator.
    for (uint32_t i = 0; i < len; ++i)
        buffer[i] = (char)(ws[i] & 0xFF);
    buffer[len] = '\0';
    return buffer;
}

extern "C" const char *ZQ_WChar_ToString(const ZQ_WCHAR *ws)
{
    // Separate from the buffer of the function with a length, so the two results can be used side
    // by side.
    static char buffer[ZQ_WCHAR_STRING_MAX];
    if (!ws)
        return nullptr;
    uint32_t i = 0;
    // The limit is tested before the unit is read, so no unit beyond the limit is touched.
    for (; i < ZQ_WCHAR_STRING_MAX - 1 && ws[i]; ++i)
        buffer[i] = (char)(ws[i] & 0xFF);
    buffer[i] = '\0';
    return buffer;
}

extern "C" const ZQ_WCHAR *ZQ_WChar_ToWStringN(const char *s, uint32_t len)
{
    static ZQ_WCHAR buffer[ZQ_WCHAR_STRING_MAX];
    if (!s)
        return nullptr;
    if (len > ZQ_WCHAR_STRING_MAX - 1)
        len = ZQ_WCHAR_STRING_MAX - 1;
    // Goes through unsigned char so that 0xE9 becomes 0x00E9; a signed char would be extended to
    // 0xFFE9.
    for (uint32_t i = 0; i < len; ++i)
        buffer[i] = (ZQ_WCHAR)(unsigned char)s[i];
    buffer[len] = 0;
    return buffer;
}

extern "C" const ZQ_WCHAR *ZQ_WChar_ToWString(const char *s)
{
    static ZQ_WCHAR buffer[ZQ_WCHAR_STRING_MAX];
    if (!s)
        return nullptr;
    uint32_t i = 0;
    for (; i < ZQ_WCHAR_STRING_MAX - 1 && s[i]; ++i)
        buffer[i] = (ZQ_WCHAR)(unsigned char)s[i];
    buffer[i] = 0;
    return buffer;
}

/* ---- UTF-16 <-> UTF-8 ---- */

namespace {

/* The bytes of the well-formed UTF-8 character at s (n bytes left) and the
 * character in *c; 0 when none begins there. */
uint32_t Utf8Char(const unsigned char *s, uint32_t n, uint32_t *c)
{
    // Reads a byte at once, so n must be at least 1; the calling loop ensures that.
    const unsigned char b = s[0];
    // The first byte gives the length. Continuation bytes, C0 and C1, which could only begin
    // overlong forms, and everything from F5 up give 0.
    const uint32_t len = b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
    if (len == 0 || len > n)
        return 0;
    // Drops the length marker and keeps the value bits of the first byte.
    uint32_t v = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (uint32_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        // Each further byte adds six bits: E2 82 AC grows from 0x2 over 0x82 to 0x20AC.
        v = (v << 6) | (s[i] & 0x3F);
    }
    /* No overlong forms, no surrogates, nothing above U+10FFFF. */
    if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v < 0xE000))
        return 0;
    *c = v;
    return len;
}

} // namespace

// Returns the units the whole text needs, without the terminator, even when they do not fit. So a
// call with destSize 0 measures and does not touch dest, and a result of destSize or more means
// that the text was cut. With a destSize above 0 the text is always terminated.
extern "C" uint32_t ZQ_WChar_FromUtf8(const char *s, uint32_t len, ZQ_WCHAR *dest, uint32_t destSize)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(s);
    // units counts what is needed, written what is stored. They are equal until the first
    // character that does not fit and never again after it.
    uint32_t units = 0, written = 0;
    for (uint32_t i = 0; s != nullptr && i < len;) {
        uint32_t c = 0;
        const uint32_t n = Utf8Char(bytes + i, len - i, &c);
        if (n == 0)
            c = bytes[i]; /* no UTF-8: the Latin-1 character */
        // A byte that begins no character is passed alone, so a valid character right behind it is
        // still found.
        i += n == 0 ? 1 : n;
        const uint32_t need = c >= 0x10000 ? 2 : 1;
        /* Once a character does not fit, none after it is written. */
        if (written == units && destSize > 0 && units + need <= destSize - 1) {
            if (need == 2) {
                // U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D give D83D, its lower ten
                // 0x200 give DE00.
                dest[units] = (ZQ_WCHAR)(0xD800 + ((c - 0x10000) >> 10));
                dest[units + 1] = (ZQ_WCHAR)(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                dest[units] = (ZQ_WCHAR)c;
            }
            written += need;
        }
        units += need;
    }
    // At most destSize - 1 units were stored, so the terminator has its place.
    if (destSize > 0)
        dest[written] = 0;
    return units;
}

// Counts and cuts like ZQ_WChar_FromUtf8: the result is the number of bytes needed without the
// terminator, whether or not they fit.
extern "C" uint32_t ZQ_WChar_ToUtf8(const ZQ_WCHAR *ws, uint32_t len, char *dest, uint32_t destSize)
{
    uint32_t bytes = 0, written = 0;
    for (uint32_t i = 0; ws != nullptr && i < len;) {
        // The loop moves on by this count, so it must be at least 1; 2 means a whole surrogate
        // pair.
        const uint32_t units = (uint32_t)ZQ_WChar_CharUnits(ws + i, len - i);
        // Puts a pair together again: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        uint32_t c = units == 2 ? 0x10000 + ((uint32_t)(ws[i] - 0xD800) << 10) + (uint32_t)(ws[i + 1] - 0xDC00) : ws[i];
        if (c >= 0xD800 && c < 0xE000)
            c = '?'; /* half a pair */
        i += units;
        char piece[4];
        uint32_t n;
        if (c < 0x80) {
            piece[0] = (char)c, n = 1;
        } else if (c < 0x800) {
            piece[0] = (char)(0xC0 | c >> 6), piece[1] = (char)(0x80 | (c & 0x3F)), n = 2;
        } else if (c < 0x10000) {
            // U+20AC is split into 4, 6 and 6 bits and gives E2 82 AC.
            piece[0] = (char)(0xE0 | c >> 12), piece[1] = (char)(0x80 | ((c >> 6) & 0x3F));
            piece[2] = (char)(0x80 | (c & 0x3F)), n = 3;
        } else {
            piece[0] = (char)(0xF0 | c >> 18), piece[1] = (char)(0x80 | ((c >> 12) & 0x3F));
            piece[2] = (char)(0x80 | ((c >> 6) & 0x3F)), piece[3] = (char)(0x80 | (c & 0x3F)), n = 4;
        }
        /* Once a character does not fit, none after it is written. */
        if (written == bytes && destSize > 0 && bytes + n <= destSize - 1) {
            // Copies all bytes of a character at once, so the result never ends in the middle of
            // one.
            memcpy(dest + bytes, piece, n);
            written += n;
        }
        bytes += n;
    }
    if (destSize > 0)
        dest[written] = '\0';
    return bytes;
}

extern "C" const char *ZQ_WChar_ToUtf8String(const ZQ_WCHAR *ws)
{
    /* 4095 units of up to three bytes each (a pair makes four of two). */
    static char buffer[3 * (ZQ_WCHAR_STRING_MAX - 1) + 1];
    if (!ws)
        return nullptr;
    uint32_t n = 0;
    while (n < ZQ_WCHAR_STRING_MAX - 1 && ws[n])
        n++;
    // A unit other than 0 can stand at n only when the loop ended at the limit, so n - 1 is a
    // valid index here. If the last unit kept is the first half of a pair, it is dropped; it would
    // come out as a question mark.
    if (ws[n] != 0 && ws[n - 1] >= 0xD800 && ws[n - 1] <= 0xDBFF)
        n--; /* cut: not through a pair */
    ZQ_WChar_ToUtf8(ws, n, buffer, sizeof buffer);
    return buffer;
}

// The named values are those iconv sets: E2BIG for a full output buffer, EINVAL for an input cut
// within a character, EILSEQ for an invalid sequence.
extern "C" ZQ_RS ZQ_WChar_ErrToRS(int err)
{
    switch (err) {
    case E2BIG:
        return ZQ_RSBufferOverflow;
    case EINVAL:
    case EILSEQ:
        return ZQ_RSInvalidCharacterData;
    default:
        return ZQ_RSWrongState;
    }
}

/* ---- Hexadecimal ---- */

extern "C" ZQ_RS ZQ_Hex_StringCase(uint32_t inSize, const void *inBuff, uint32_t outSize,
                                   char *outBuff, ZQ_BOOL lower)
{
    // The output buffer is required even for empty input, as the terminator is written in any
    // case.
    if ((inSize && !inBuff) || !outBuff)
        return ZQ_RSInvalidParameter;
    // Two digits per byte and the terminator: 3 bytes need 7. The check comes before any writing,
    // so a buffer that is too small stays as it was. It also keeps inSize below 2^31, so the index
    // 2 * i cannot wrap.
    if ((uint64_t)outSize < 2 * (uint64_t)inSize + 1)
        return ZQ_RSBufferOverflow;
    const char *digits = lower ? kHexLower : kHexUpper;
    const unsigned char *in = static_cast<const unsigned char *>(inBuff);
    for (uint32_t i = 0; i < inSize; ++i) {
        outBuff[2 * i] = digits[in[i] >> 4];
        outBuff[2 * i + 1] = digits[in[i] & 0xF];
    }
    outBuff[2 * (size_t)inSize] = '\0';
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_Hex_StringLower(uint32_t inSize, const void *inBuff, uint32_t outSize,
                                    char *outBuff)
{
    return ZQ_Hex_StringCase(inSize, inBuff, outSize, outBuff, TRUE);
}

// Reads pairs of upper-case digits up to the first character that is none: "01AF" gives the bytes
// 01 and AF. A lower-case digit at the start of a pair ends the text just as the NUL does.
extern "C" ZQ_RS ZQ_Hex_Buffer(const char *in, uint32_t outSize, uint32_t *outUsed, void *outBuff)
{
    if (!in || !outUsed || (outSize && !outBuff))
        return ZQ_RSInvalidParameter;
    unsigned char *out = static_cast<unsigned char *>(outBuff);
    uint32_t used = 0;
    ZQ_RS rs = ZQ_RSNoError;
    for (const char *p = in;; p += 2) {
        int hi = HexValue(p[0], false);
        if (hi < 0)
            break; /* end of the hex text (or of the string) */
        // p[1] is read only after p[0] proved to be a digit, so the loop never runs past the
        // terminator.
        int lo = HexValue(p[1], false);
        if (lo < 0) {
            /* cut by the end, or a second character that is no digit */
            rs = ZQ_RSInvalidParameter;
            break;
        }
        // One byte of the buffer always stays free: three bytes of data need an outSize of 4.
        if (used + 1 >= outSize) {
            rs = ZQ_RSBufferOverflow;
            break;
        }
        out[used++] = (unsigned char)(hi << 4 | lo);
    }
    *outUsed = used;
    // The count is set on errors too, and the bytes decoded before the error stay in the buffer.
    return rs;
}

extern "C" ZQ_RS ZQ_Hex_Print(uint32_t inSize, const void *inBuff, uint32_t outSize, char *outBuff)
{
    if ((inSize && !inBuff) || !outBuff)
        return ZQ_RSInvalidParameter;
    if (outSize == 0)
        return ZQ_RSBufferOverflow;
    const unsigned char *in = static_cast<const unsigned char *>(inBuff);
    uint32_t used = 0;
    // Terminated from the start, so even a buffer too small for the first line holds valid text.
    outBuff[0] = '\0';
    for (uint32_t offset = 0, lineNo = 0; offset < inSize; offset += 16, ++lineNo) {
        uint32_t count = inSize - offset < 16 ? inSize - offset : 16;
        // The longest line fits: up to 9 digits for the number, 8 for the offset and two spaces,
        // then 48 for the hex column, 2 for the dash, 16 characters and the line feed, 86 in all.
        char line[128];
        // The line number is decimal, the offset hexadecimal: the second line begins "001 00010 ".
        int len = snprintf(line, sizeof line, "%.3u %.5x ", lineNo, offset);
        // Always fills 16 places, three blanks for each missing byte, so the text column of a
        // short last line stays aligned.
        for (uint32_t i = 0; i < 16; ++i) {
            if (i < count)
                len += snprintf(line + len, sizeof line - len, "%.2x ", in[offset + i]);
            else
                len += snprintf(line + len, sizeof line - len, "   ");
        }
        len += snprintf(line + len, sizeof line - len, "- ");
        for (uint32_t i = 0; i < count; ++i) {
            unsigned char c = in[offset + i];
            line[len++] = (c < 32 || c > 127) ? '.' : (char)c;
        }
        line[len++] = '\n';
        // Adds only whole lines, and counts one byte more for the terminator.
        if ((uint64_t)used + len + 1 > outSize)
            return ZQ_RSBufferOverflow; /* the text so far stays terminated */
        memcpy(outBuff + used, line, len);
        used += len;
        outBuff[used] = '\0';
    }
    return ZQ_RSNoError;
}

extern "C" const char *ZQ_Hex_Show(uint32_t inSize, const void *inBuff)
{
    // A full line takes 77 characters at this size, so 13 lines or 208 bytes of input fit; longer
    // input is shown up to there.
    static char buffer[1024];
    // ZQ_Hex_Print can refuse its arguments before it writes, and the text of the previous call
    // would then be returned.
    buffer[0] = '\0';
    ZQ_Hex_Print(inSize, inBuff, sizeof buffer, buffer);
    return buffer;
}

/* ---- Entities ---- */

extern "C" ZQ_RS ZQ_Entity_EncodeS(uint32_t sourceSize, const char *source, ZQ_BOOL wml,
                                   uint32_t destSize, char *dest, uint32_t *destUsed)
{
    // Works on single bytes, so those from 0x80 up pass through unchanged in whatever encoding
    // they are.
    return EncodeEach(sourceSize, source, destSize, dest, destUsed, [wml](Out8 &out, char c) {
        const char *entity = EntityFor((unsigned char)c, wml != FALSE);
        return entity ? out.Put(entity, (uint32_t)strlen(entity)) : out.Put(&c, 1);
    });
}

extern "C" ZQ_RS ZQ_Entity_Encode(uint32_t sourceSize, const ZQ_WCHAR *source, ZQ_BOOL wml,
                                  uint32_t destSize, char *dest, uint32_t *destUsed)
{
    return EncodeEach(sourceSize, source, destSize, dest, destUsed, [wml](Out8 &out, ZQ_WCHAR w) {
        uint32_t c = w;
        const char *entity = EntityFor(c, wml != FALSE);
        if (entity)
            return out.Put(entity, (uint32_t)strlen(entity));
        // A unit that has no place in Latin-1 becomes a decimal reference: U+20AC gives "&#8364;".
        // Units up to 255 are stored below as one byte.
        if (c > 255) {
            char piece[16];
            int len = snprintf(piece, sizeof piece, "&#%u;", c);
            return out.Put(piece, (uint32_t)len);
        }
        char one = (char)c;
        return out.Put(&one, 1);
    });
}

extern "C" ZQ_RS ZQ_Entity_EncodeW(uint32_t sourceSize, const ZQ_WCHAR *source, ZQ_BOOL wml,
                                   uint32_t destSize, ZQ_WCHAR *dest, uint32_t *destUsed)
{
    if ((sourceSize && !source) || (destSize && !dest) || !destUsed)
        return ZQ_RSInvalidParameter;
    uint32_t used = 0;
    ZQ_RS rs = ZQ_RSNoError;
    for (uint32_t i = 0; i < sourceSize; ++i) {
        const char *entity = EntityFor(source[i], wml != FALSE);
        uint32_t len = entity ? (uint32_t)strlen(entity) : 1;
        // This form may fill the buffer to its last unit: "&amp;" fits into 5, where the 8-bit
        // encoders need 6. An entity that does not fit whole is left out whole.
        if ((uint64_t)used + len > destSize) {
            rs = ZQ_RSBufferOverflow;
            break;
        }
        if (entity) {
            for (uint32_t k = 0; k < len; ++k)
                dest[used++] = (ZQ_WCHAR)(unsigned char)entity[k];
        } else {
            dest[used++] = source[i];
        }
    }
    *destUsed = used;
    return rs;
}

/* ---- URL text ---- */

extern "C" ZQ_RS ZQ_Url_Decode(uint32_t sourceSize, const char *source, uint32_t destSize,
                               char *dest, uint32_t *destUsed)
{
    if ((sourceSize && !source) || (destSize && !dest) || !destUsed)
        return ZQ_RSInvalidParameter;
    uint32_t used = 0;
    ZQ_RS rs = ZQ_RSNoError;
    for (uint32_t i = 0; i < sourceSize; ++i) {
        // Each round stores one byte at most, so one free place is enough, and the result may fill
        // the buffer exactly. No terminator is added.
        if (used >= destSize) {
            rs = ZQ_RSBufferOverflow;
            break;
        }
        char c = source[i];
        if (c == '%') {
            // The positions are checked against the size before they are read, as the source need
            // not be terminated. Digits of both cases are taken.
            int hi = i + 1 < sourceSize ? HexValue(source[i + 1], true) : -1;
            int lo = i + 2 < sourceSize ? HexValue(source[i + 2], true) : -1;
            if (hi < 0 || lo < 0) {
                rs = ZQ_RSBufferOverflow;
                break;
            }
            // "%41" gives 4 << 4 | 1 = 0x41, the letter A.
            dest[used++] = (char)(hi << 4 | lo);
            // Passes the two digits; the loop itself passes the percent sign.
            i += 2;
        } else {
            dest[used++] = c == '+' ? ' ' : c;
        }
    }
    *destUsed = used;
    return rs;
}

extern "C" ZQ_RS ZQ_Url_Encode(uint32_t sourceSize, const char *source, uint32_t destSize,
                               char *dest, uint32_t *destUsed)
{
    // Keeps the characters that divide an address, so a whole URL keeps its structure. The percent
    // sign is not among them, so "%20" becomes "%2520".
    return UrlEncode(sourceSize, source, destSize, dest, destUsed, "!&'()*+,-./:;=?@_");
}

extern "C" ZQ_RS ZQ_Url_EncodePart(uint32_t sourceSize, const char *source, uint32_t destSize,
                                   char *dest, uint32_t *destUsed)
{
    // For one value within a URL: "&", "=", "+" and "?" are escaped here, so they cannot be taken
    // for dividers. "a+b&c" becomes "a%2bb%26c", and ZQ_Url_Decode turns that back.
    return UrlEncode(sourceSize, source, destSize, dest, destUsed, "!*,-./:;_");
}

/* ---- Base64 ---- */

extern "C" ZQ_RS ZQ_UU_EncodeLine(uint32_t inSize, const void *inBuff, uint32_t outSize, char *out,
                                  uint32_t *outUsed)
{
    if ((inSize && !inBuff) || (outSize && !out) || !outUsed)
        return ZQ_RSInvalidParameter;
    // Every begun group of three bytes makes four characters, so 4 bytes need 8. Computed in 64
    // bits, as the result can exceed 32.
    uint64_t need = ((uint64_t)inSize + 2) / 3 * 4;
    *outUsed = 0;
    // The buffer must be larger than the result by at least one byte, though no terminator is
    // written.
    if (outSize <= need)
        return ZQ_RSBufferOverflow;
    const unsigned char *in = static_cast<const unsigned char *>(inBuff);
    uint32_t used = 0;
    for (uint32_t i = 0; i < inSize; i += 3) {
        uint32_t rest = inSize - i;
        // Collects up to three bytes into 24 bits; missing ones stay 0.
        uint32_t group = (uint32_t)in[i] << 16;
        if (rest > 1)
            group |= (uint32_t)in[i + 1] << 8;
        if (rest > 2)
            group |= in[i + 2];
        // Takes the 24 bits in four steps of six. The single byte 0x4D makes the group 0x4D0000,
        // with the values 19 and 16, and so "TQ==".
        out[used++] = kBase64[group >> 18 & 0x3F];
        out[used++] = kBase64[group >> 12 & 0x3F];
        out[used++] = rest > 1 ? kBase64[group >> 6 & 0x3F] : '=';
        out[used++] = rest > 2 ? kBase64[group & 0x3F] : '=';
    }
    *outUsed = used;
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_UU_Encode(uint32_t inSize, const void *inBuff, uint32_t outSize, char *out,
                              uint32_t *outUsed)
{
    if ((inSize && !inBuff) || (outSize && !out) || !outUsed)
        return ZQ_RSInvalidParameter;
    const unsigned char *in = static_cast<const unsigned char *>(inBuff);
    uint32_t used = 0;
    ZQ_RS rs = ZQ_RSNoError;
    // 48 bytes make a line of 64 characters without padding, so only the last line can be shorter
    // or padded.
    for (uint32_t i = 0; i < inSize; i += 48) {
        uint32_t count = inSize - i < 48 ? inSize - i : 48;
        uint32_t lineLen = (count + 2) / 3 * 4;
        // A line is written together with its CR LF or not at all. 49 bytes need 64 + 2 and 4 + 2,
        // 72 in all.
        if ((uint64_t)used + lineLen + 2 > outSize) {
            rs = ZQ_RSBufferOverflow;
            break;
        }
        uint32_t written = 0;
        /* room for the line plus one byte is there whenever CR LF fits */
        ZQ_UU_EncodeLine(count, in + i, lineLen + 1, out + used, &written);
        used += written;
        out[used++] = '\r';
        out[used++] = '\n';
    }
    *outUsed = used;
    return rs;
}

// Blanks are skipped wherever they stand, so text broken into lines decodes as one. Other
// characters outside the alphabet count as six zero bits.
extern "C" ZQ_RS ZQ_UU_Decode(uint32_t inSize, const char *inBuff, uint32_t outSize, void *outBuff,
                              uint32_t *outUsed)
{
    if ((inSize && !inBuff) || (outSize && !outBuff) || !outUsed)
        return ZQ_RSInvalidParameter;
    unsigned char *out = static_cast<unsigned char *>(outBuff);
    *outUsed = 0;

    uint32_t begin = 0, end = inSize;
    while (begin < end && IsBlank(inBuff[begin]))
        ++begin;
    while (end > begin && IsBlank(inBuff[end - 1]))
        --end;
    // Empty input and input of blanks only are no error; they give 0 bytes.
    if (begin == end)
        return ZQ_RSNoError;

    /* The characters outside the alphabet at the very end are the padding;
     * a last group cut short counts its missing characters as padding. */
    uint32_t padding = 0, significant = 0;
    // Walks back from the end to the last character of the alphabet; blanks between the padding
    // characters are passed but not counted.
    for (uint32_t i = end; i > begin && zq_text::Base64Value(inBuff[i - 1]) < 0; --i)
        if (!IsBlank(inBuff[i - 1]))
            ++padding;
    for (uint32_t i = begin; i < end; ++i)
        if (!IsBlank(inBuff[i]))
            ++significant;
    // "TWE" has three characters, so one is missing and padding becomes 1: of the three bytes
    // decoded, two remain.
    if (significant % 4)
        padding += 4 - significant % 4;

    uint32_t used = 0;
    uint32_t pos = begin;
    while (pos < end) {
        // Asks for four free bytes though a group stores three, so 3 bytes of data need an outSize
        // of 4. On overflow the count covers the groups finished so far.
        if ((uint64_t)used + 4 > outSize) {
            *outUsed = used;
            return ZQ_RSBufferOverflow;
        }
        uint32_t group = 0;
        for (int k = 0; k < 4; ++k) {
            while (pos < end && IsBlank(inBuff[pos]))
                ++pos;
            // When the input ends within a group, the missing characters become zero bits, and the
            // bytes they touch are taken off at the end.
            int v = pos < end ? zq_text::Base64Value(inBuff[pos++]) : -1;
            group = group << 6 | (uint32_t)(v < 0 ? 0 : v);
        }
        out[used++] = (unsigned char)(group >> 16);
        out[used++] = (unsigned char)(group >> 8);
        out[used++] = (unsigned char)group;
        while (pos < end && IsBlank(inBuff[pos]))
            ++pos;
    }
    // A group that was begun keeps at least one of its three bytes, so no more than two are ever
    // removed.
    uint32_t remove = padding >= 2 ? 2 : padding;
    *outUsed = used > remove ? used - remove : 0;
    return ZQ_RSNoError;
}

/* ---- Text views ---- */

extern "C" void ZQ_Text_Strip(ZQ_Text *text)
{
    if (!text || !text->val)
        return;
    // Only the view shrinks; the characters stay as they are. A view of blanks alone ends with
    // length 0.
    while (text->len && IsBlank(text->val[0])) {
        ++text->val;
        --text->len;
    }
    while (text->len && IsBlank(text->val[text->len - 1]))
        --text->len;
}

extern "C" void ZQ_Text_StripQuotes(ZQ_Text *text)
{
    // A single quote character cannot both open and close, and taking 2 from a length of 1 would
    // wrap around.
    if (!text || !text->val || text->len <= 1)
        return;
    char first = text->val[0];
    // Removes one pair at most, and only when both ends have the same character.
    if ((first == '"' || first == '\'') && text->val[text->len - 1] == first) {
        ++text->val;
        text->len -= 2;
    }
}

namespace {

bool IsSeparator(char c, const char *separators)
{
    // strchr would find the terminator of the list for a NUL in the text, so that is ruled out
    // first.
    return c && strchr(separators, c);
}

/* Splits text at position cut (a separator) or at its end. */
void SplitAt(ZQ_Text *text, const char *separators, uint32_t cut, ZQ_Text *out)
{
    // The part is stored before the text moves on. The two views must be different objects, as the
    // length of text is still needed below.
    out->val = text->val;
    out->len = cut;
    uint32_t next = cut;
    // Swallows a whole run of separators: "a,,b" gives "a" and then "b" with no empty part
    // between. A separator at the very start does give an empty first part.
    while (next < text->len && IsSeparator(text->val[next], separators))
        ++next;
    text->val += next;
    text->len -= next;
}

// The character that ends what c opens, or 0 when c opens nothing.
char ClosingOf(char c)
{
    switch (c) {
    case '"':
        return '"';
    case '\'':
        return '\'';
    case '<':
        return '>';
    case '(':
        return ')';
    case '[':
        return ']';
    case '{':
        return '}';
    default:
        return 0;
    }
}

} // namespace

// Cuts the next part off the front of text, so repeated calls walk through a list until text is
// empty.
extern "C" void ZQ_Text_Part(ZQ_Text *text, const char *separators, ZQ_Text *out)
{
    if (!text || !out)
        return;
    // Without separators the whole rest becomes the part.
    if (!separators)
        separators = "";
    uint32_t cut = 0;
    while (cut < text->len && !IsSeparator(text->val[cut], separators))
        ++cut;
    SplitAt(text, separators, cut, out);
}

// Like ZQ_Text_Part, but separators between quotes or brackets do not cut: with ";" the text
// a="x;y";b gives a="x;y" and leaves b.
extern "C" void ZQ_Text_PartQuoteSafe(ZQ_Text *text, const char *separators, ZQ_Text *out)
{
    if (!text || !out)
        return;
    if (!separators)
        separators = "";
    uint32_t cut = 0;
    char closing = 0;
    for (; cut < text->len; ++cut) {
        char c = text->val[cut];
        // Inside, only the awaited character matters. Brackets do not nest, and an opening one
        // that is never closed takes the part to the end of the text.
        if (closing) {
            if (c == closing)
                closing = 0;
        } else if (IsSeparator(c, separators)) {
            break;
        } else {
            closing = ClosingOf(c);
        }
    }
    SplitAt(text, separators, cut, out);
}

extern "C" void ZQ_Text_QuotedPart(const ZQ_Text *text, const char *quotes, ZQ_Text *out)
{
    if (!out)
        return;
    // Set before the search, so that without a match the caller gets an empty view at the start of
    // the text.
    out->len = 0;
    out->val = text ? text->val : nullptr;
    if (!text || !quotes)
        return;
    for (uint32_t i = 0; i < text->len; ++i) {
        if (!IsSeparator(text->val[i], quotes))
            continue;
        for (uint32_t j = i + 1; j < text->len; ++j) {
            // The same character that opened must close, so other quotes in between belong to the
            // part.
            if (text->val[j] == text->val[i]) {
                out->val = text->val + i + 1;
                out->len = j - i - 1;
                return;
            }
        }
        // Only the first quote found is tried; when it has no partner, the search ends with the
        // empty result.
        return;
    }
}

extern "C" ZQ_BOOL ZQ_Text_FindQuoted(const ZQ_Text *text, const char *quotes, ZQ_Text *before,
                                      ZQ_Text *quoted, ZQ_Text *after)
{
    // Handed out before any check, so all three views are empty whenever the answer is FALSE.
    ZQ_Text empty{0, text ? text->val : nullptr};
    if (before)
        *before = empty;
    if (quoted)
        *quoted = empty;
    if (after)
        *after = empty;
    // quotes holds the opening and the closing character. The tests run from left to right, so the
    // second one is read only when the first is there.
    if (!text || !text->val || text->len <= 1 || !quotes || !quotes[0] || !quotes[1])
        return FALSE;
    const char *end = text->val + text->len;
    const char *open = static_cast<const char *>(memchr(text->val, quotes[0], text->len));
    if (!open)
        return FALSE;
    const char *close = nullptr;
    // Searches from the end for the last closing character, so "x (y (z)) w" gives "y (z)" as the
    // inner part. The bound keeps the opening character from closing itself when both are the
    // same.
    for (const char *p = end; p > open + 1; --p) {
        if (p[-1] == quotes[1]) {
            close = p - 1;
            break;
        }
    }
    if (!close)
        return FALSE;
    ZQ_Text parts[3] = {{(uint32_t)(open - text->val), text->val},
                        {(uint32_t)(close - open - 1), open + 1},
                        {(uint32_t)(end - close - 1), close + 1}};
    // Blanks around the three parts are dropped: "a < b > c" gives "a", "b" and "c".
    for (ZQ_Text &part : parts)
        ZQ_Text_Strip(&part);
    if (before)
        *before = parts[0];
    if (quoted)
        *quoted = parts[1];
    if (after)
        *after = parts[2];
    return TRUE;
}

extern "C" ZQ_BOOL ZQ_Text_Empty(const ZQ_Text *text)
{
    return !text || text->len == 0;
}

extern "C" ZQ_BOOL ZQ_Text_Numeric(const ZQ_Text *text)
{
    // No text counts as numeric, and so does an empty one, whose loop below does not run. A sign
    // is no digit and gives FALSE.
    if (!text)
        return TRUE;
    for (uint32_t i = 0; i < text->len; ++i)
        if (text->val[i] < '0' || text->val[i] > '9')
            return FALSE;
    return TRUE;
}

// Reads within the length of the view, which need not be terminated. The number ends at the first
// character that is no digit: "12ab" gives 12, text without a number 0.
extern "C" int ZQ_Text_Value(const ZQ_Text *text)
{
    if (!text || !text->val)
        return 0;
    uint32_t i = 0;
    // The range from tab to carriage return includes vertical tab and form feed, which IsBlank
    // does not count.
    while (i < text->len && (text->val[i] == ' ' || (text->val[i] >= '\t' && text->val[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text->len && (text->val[i] == '+' || text->val[i] == '-'))
        negative = text->val[i++] == '-';
    int64_t value = 0;
    for (; i < text->len && text->val[i] >= '0' && text->val[i] <= '9'; ++i) {
        value = value * 10 + (text->val[i] - '0');
        // Held at 2147483648, the value times ten plus a digit always fits into 64 bits, however
        // many digits follow. The one above INT_MAX is needed so that "-2147483648" comes out
        // exactly.
        if (value > (int64_t)INT_MAX + 1)
            value = (int64_t)INT_MAX + 1; /* keep clamping, no overflow */
    }
    if (negative)
        value = -value;
    // Numbers out of range give the nearest limit: "99999999999" gives INT_MAX.
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
}
