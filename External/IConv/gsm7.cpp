/* GSM 7-bit default alphabet: decoder and encoder steps. */
#include "gsm7.h"

#include <array>
#include <cstdint>

namespace {

constexpr uint8_t kEscape = 0x1B;

/* The default alphabet. Code 0x09 decodes to the small c with cedilla (the
 * capital and the small letter share it when encoding). Entry 0x1B is the
 * escape and never decodes. */
const zq_ucs4_t gsmToUnicode[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, /* 00 */
    0x00F2, 0x00E7, 0x000A, 0x00D8, 0x00F8, 0x000D, 0x00C5, 0x00E5, /* 08 */
    0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, /* 10 */
    0x03A3, 0x0398, 0x039E, 0x00A0, 0x00C6, 0x00E6, 0x00DF, 0x00C9, /* 18 */
    0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026, 0x0027, /* 20 */
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, /* 28 */
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, /* 30 */
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, /* 38 */
    0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, /* 40 */
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, /* 48 */
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, /* 50 */
    0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7, /* 58 */
    0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, /* 60 */
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, /* 68 */
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, /* 70 */
    0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0, /* 78 */
};

struct GsmEscape {
    uint8_t code;     /* byte after 0x1B; 0 ends the table */
    zq_ucs4_t wc;
};

/* The extension table: characters written as 0x1B followed by a code. */
const GsmEscape gsmEscapes[] = {
    {0x0A, 0x000C}, {0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'},
    {0x3C, '['},    {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}, {0x65, 0x20AC},
    {0, 0},
};

/* Encoding of U+0000..U+00FF: -1 none, 0x00..0x7F one byte, kPair | code
 * the escape pair 0x1B code. */
constexpr int16_t kNone = -1;
constexpr int16_t kPair = 0x100;

constexpr std::array<int16_t, 256> buildLatin1Table()
{
    std::array<int16_t, 256> t{};
    for (auto &v : t)
        v = kNone;

    /* Characters whose code equals their byte. */
    t[0x0A] = 0x0A;
    t[0x0D] = 0x0D;
    for (int c = 0x20; c <= 0x23; ++c)
        t[c] = int16_t(c);
    for (int c = 0x25; c <= 0x3F; ++c)
        t[c] = int16_t(c);
    for (int c = 0x41; c <= 0x5A; ++c)
        t[c] = int16_t(c);
    for (int c = 0x61; c <= 0x7A; ++c)
        t[c] = int16_t(c);

    /* Characters elsewhere in the default alphabet. */
    const int16_t single[][2] = {
        {'$', 0x02},  {'@', 0x00},  {'_', 0x11},  {0xA1, 0x40}, {0xA3, 0x01},
        {0xA4, 0x24}, {0xA5, 0x03}, {0xA7, 0x5F}, {0xBF, 0x60}, {0xC4, 0x5B},
        {0xC5, 0x0E}, {0xC6, 0x1C}, {0xC7, 0x09}, {0xE7, 0x09}, {0xC9, 0x1F},
        {0xD1, 0x5D}, {0xD6, 0x5C}, {0xD8, 0x0B}, {0xDC, 0x5E}, {0xDF, 0x1E},
        {0xE0, 0x7F}, {0xE4, 0x7B}, {0xE5, 0x0F}, {0xE6, 0x1D}, {0xE8, 0x04},
        {0xE9, 0x05}, {0xEC, 0x07}, {0xF1, 0x7D}, {0xF2, 0x08}, {0xF6, 0x7C},
        {0xF8, 0x0C}, {0xF9, 0x06}, {0xFC, 0x7E},
    };
    for (const auto &p : single)
        t[p[0]] = p[1];

    /* Characters of the extension table. */
    const int16_t pairs[][2] = {
        {0x0C, 0x0A}, {'[', 0x3C}, {'\\', 0x2F}, {']', 0x3E}, {'^', 0x14},
        {'{', 0x28},  {'|', 0x40}, {'}', 0x29},  {'~', 0x3D},
    };
    for (const auto &p : pairs)
        t[p[0]] = int16_t(kPair | p[1]);

    /* Accented letters the alphabet lacks fold to the bare letter. */
    const int16_t folds[][3] = {
        {0xC0, 0xC3, 'A'}, {0xC8, 0xC8, 'E'}, {0xCA, 0xCB, 'E'}, {0xCC, 0xCF, 'I'},
        {0xD2, 0xD5, 'O'}, {0xD9, 0xDB, 'U'}, {0xDD, 0xDD, 'Y'}, {0xE1, 0xE3, 'a'},
        {0xEA, 0xEB, 'e'}, {0xED, 0xEF, 'i'}, {0xF3, 0xF5, 'o'}, {0xFA, 0xFB, 'u'},
        {0xFD, 0xFD, 'y'}, {0xFF, 0xFF, 'y'},
    };
    for (const auto &f : folds)
        for (int c = f[0]; c <= f[1]; ++c)
            t[c] = f[2];
    return t;
}

constexpr std::array<int16_t, 256> kLatin1 = buildLatin1Table();

/* Greek capitals U+0391..U+03A9: look-alikes of Latin capitals take the
 * Latin letter (Upsilon looks like Y), the others the alphabet's Greek code;
 * U+03A2 is unassigned. */
constexpr int16_t kGreek[0x3A9 - 0x391 + 1] = {
    0x41, 0x42, 0x13, 0x10, 0x45, 0x5A, 0x48, 0x19, /* 0391..0398 */
    0x49, 0x4B, 0x14, 0x4D, 0x4E, 0x1A, 0x4F, 0x16, /* 0399..03A0 */
    0x50, kNone, 0x18, 0x54, 0x59, 0x12, 0x58, 0x17, /* 03A1..03A8 */
    0x15,                                             /* 03A9 */
};

} // namespace

int gsm7_mbtowc(void *, zq_ucs4_t *pwc, const unsigned char *s, size_t n)
{
    if (n == 0)
        return GSM7_RET_TOOFEW;
    const unsigned char c = s[0];
    if (c > 0x7F)
        return GSM7_RET_ILSEQ;
    if (c != kEscape) {
        *pwc = gsmToUnicode[c];
        return 1;
    }
    if (n < 2)
        return GSM7_RET_TOOFEW;
    const unsigned char code = s[1];
    if (code > 0x7F)
        return GSM7_RET_ILSEQ;
    for (const GsmEscape *e = gsmEscapes; e->code != 0; ++e) {
        if (e->code == code) {
            *pwc = e->wc;
            return 2;
        }
    }
    /* A code the extension table lacks reads as the default alphabet's
     * character; the escape to a further table, for which none is defined,
     * reads as a space. */
    *pwc = code == kEscape ? 0x0020 : gsmToUnicode[code];
    return 2;
}

int gsm7_wctomb(void *, unsigned char *r, zq_ucs4_t wc, size_t n)
{
    int code = kNone;
    if (wc <= 0xFF)
        code = kLatin1[wc];
    else if (wc == 0x20AC)
        code = kPair | 0x65;
    else if (wc >= 0x391 && wc <= 0x3A9)
        code = kGreek[wc - 0x391];
    if (code == kNone)
        return GSM7_RET_ILSEQ;

    if (code & kPair) {
        if (n < 2)
            return GSM7_RET_TOOSMALL;
        r[0] = kEscape;
        r[1] = static_cast<unsigned char>(code & 0x7F);
        return 2;
    }
    if (n < 1)
        return GSM7_RET_TOOSMALL;
    r[0] = static_cast<unsigned char>(code);
    return 1;
}
