// GSM 7-bit default alphabet: the decoder and encoder steps.
#include "gsm7.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The default alphabet in code order, with '?' standing in for the escape
// at 0x1B (checked separately). Code 0x09 reads as the small c with cedilla.
const std::u32string kAlphabet =
    U"@£$¥èéùìòç\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞ?ÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
    U"¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑ\u00DC\u00A7¿abcdefghijklmnopqrstuvwxyzäöñüà";

struct Pair {
    unsigned char code;
    char32_t wc;
};

const Pair kEscapes[] = {
    {0x0A, 0x000C}, {0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2F, U'\\'},
    {0x3C, U'['},   {0x3D, U'~'}, {0x3E, U']'}, {0x40, U'|'}, {0x65, 0x20AC},
};

int decode(std::vector<unsigned char> in, zq_ucs4_t *wc)
{
    return gsm7_mbtowc(nullptr, wc, in.data(), in.size());
}

// Encodes with `room` bytes; returns the result and the bytes written.
int encode(zq_ucs4_t wc, size_t room, std::vector<unsigned char> *out)
{
    unsigned char buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const int r = gsm7_wctomb(nullptr, buf, wc, room);
    out->assign(buf, buf + (r > 0 ? r : 0));
    for (size_t i = out->size(); i < sizeof buf; ++i)
        EXPECT_EQ(buf[i], 0xEE) << "byte " << i << " written beyond the result";
    return r;
}

TEST(Gsm7Decode, DefaultAlphabet)
{
    ASSERT_EQ(kAlphabet.size(), 128u);
    for (unsigned c = 0; c < 128; ++c) {
        if (c == 0x1B)
            continue;
        zq_ucs4_t wc = 0;
        ASSERT_EQ(decode({static_cast<unsigned char>(c), 'x'}, &wc), 1) << c;
        EXPECT_EQ(wc, zq_ucs4_t(kAlphabet[c])) << "code 0x" << std::hex << c;
    }
}

TEST(Gsm7Decode, EscapePairs)
{
    for (const Pair &p : kEscapes) {
        zq_ucs4_t wc = 0;
        EXPECT_EQ(decode({0x1B, p.code}, &wc), 2) << int(p.code);
        EXPECT_EQ(wc, zq_ucs4_t(p.wc));
    }
}

// A receiver shows the default alphabet's character for an escape pair
// whose code the extension table lacks, and a space for 0x1B 0x1B (the
// escape to a further table, none of which is defined).
TEST(Gsm7Decode, CodesTheExtensionTableLacks)
{
    for (unsigned c = 0; c < 128; ++c) {
        bool inTable = false;
        for (const Pair &p : kEscapes)
            inTable = inTable || p.code == c;
        if (inTable)
            continue;
        zq_ucs4_t wc = 0;
        ASSERT_EQ(decode({0x1B, static_cast<unsigned char>(c)}, &wc), 2) << c;
        EXPECT_EQ(wc, c == 0x1B ? zq_ucs4_t(U' ') : zq_ucs4_t(kAlphabet[c])) << "code 0x"
                                                                              << std::hex << c;
    }
}

TEST(Gsm7Decode, Failures)
{
    zq_ucs4_t wc = 0x55;
    EXPECT_EQ(decode({0x80}, &wc), GSM7_RET_ILSEQ);
    EXPECT_EQ(decode({0xFF, 'a'}, &wc), GSM7_RET_ILSEQ);
    EXPECT_EQ(decode({0x1B, 0xE5}, &wc), GSM7_RET_ILSEQ); // 0x65 with the top bit set
    EXPECT_EQ(decode({0x1B, 0x80}, &wc), GSM7_RET_ILSEQ);
    EXPECT_EQ(decode({0x1B}, &wc), GSM7_RET_TOOFEW);
    EXPECT_EQ(wc, 0x55u);
}

TEST(Gsm7Encode, EveryCodeEncodesBackToItself)
{
    for (unsigned c = 0; c < 128; ++c) {
        if (c == 0x1B)
            continue;
        std::vector<unsigned char> out;
        ASSERT_EQ(encode(kAlphabet[c], 1, &out), 1) << "code 0x" << std::hex << c;
        EXPECT_EQ(out[0], c);
    }
    std::vector<unsigned char> out;
    EXPECT_EQ(encode(0xC7, 1, &out), 1); // capital C with cedilla shares 0x09
    EXPECT_EQ(out[0], 0x09);
}

TEST(Gsm7Encode, EscapePairs)
{
    for (const Pair &p : kEscapes) {
        std::vector<unsigned char> out;
        EXPECT_EQ(encode(p.wc, 2, &out), 2) << unsigned(p.wc);
        EXPECT_EQ(out, (std::vector<unsigned char>{0x1B, p.code}));
        EXPECT_EQ(encode(p.wc, 1, &out), GSM7_RET_TOOSMALL) << unsigned(p.wc);
    }
}

TEST(Gsm7Encode, RoomTooSmall)
{
    std::vector<unsigned char> out;
    EXPECT_EQ(encode(U'{', 1, &out), GSM7_RET_TOOSMALL);
    EXPECT_EQ(encode(U'{', 0, &out), GSM7_RET_TOOSMALL);
    EXPECT_EQ(encode(U'A', 0, &out), GSM7_RET_TOOSMALL);
    EXPECT_EQ(encode(U'{', 3, &out), 2);
}

TEST(Gsm7Encode, Folds)
{
    const std::u32string from = U"ÀÁÂÃÈÊËÌÍÎÏÒÓÔÕÙÚÛÝáâãêëíîïóôõúûýÿ";
    const std::string to = "AAAAEEEIIIIOOOOUUUYaaaeeiiiooouuyy";
    ASSERT_EQ(from.size(), to.size());
    for (size_t i = 0; i < from.size(); ++i) {
        std::vector<unsigned char> out;
        ASSERT_EQ(encode(from[i], 1, &out), 1) << unsigned(from[i]);
        EXPECT_EQ(out[0], static_cast<unsigned char>(to[i])) << unsigned(from[i]);
    }
    std::vector<unsigned char> out;
    EXPECT_EQ(encode(0xE9, 1, &out), 1); // small e with acute has its own code
    EXPECT_EQ(out[0], 0x05);
}

// The Greek capitals of the default alphabet take their codes; the others
// are drawn like a Latin capital and take that letter.
TEST(Gsm7Encode, GreekCapitals)
{
    const int expected[] = {
        'A',  'B',  0x13, 0x10, 'E',  'Z',  'H',  0x19, // Alpha Beta Gamma Delta Epsilon Zeta Eta Theta
        'I',  'K',  0x14, 'M',  'N',  0x1A, 'O',  0x16, // Iota Kappa Lambda Mu Nu Xi Omicron Pi
        'P',  -1,   0x18, 'T',  'Y',  0x12, 'X',  0x17, // Rho (none) Sigma Tau Upsilon Phi Chi Psi
        0x15,                                           // Omega
    };
    for (zq_ucs4_t wc = 0x391; wc <= 0x3A9; ++wc) {
        std::vector<unsigned char> out;
        const int want = expected[wc - 0x391];
        if (want < 0) {
            EXPECT_EQ(encode(wc, 2, &out), GSM7_RET_ILSEQ) << std::hex << wc;
            continue;
        }
        ASSERT_EQ(encode(wc, 1, &out), 1) << std::hex << wc;
        EXPECT_EQ(out[0], want) << std::hex << wc;
    }
}

// Every code point up to U+00FF, row by row: -1 not representable (the
// conversion writes '?'), P(c) the escape pair 0x1B c, else the one byte.
constexpr int P(int code)
{
    return 0x100 | code;
}
constexpr int N = -1;
const int kLatin1Rows[256] = {
    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    0x0A, N,    P(0x0A), 0x0D, N,    N,    // 00
    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,       N,    N,    N,    // 10
    0x20, 0x21, 0x22, 0x23, 0x02, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C,    0x2D, 0x2E, 0x2F, // 20  $ -> 02
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C,    0x3D, 0x3E, 0x3F, // 30
    0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C,    0x4D, 0x4E, 0x4F, // 40  @ -> 00
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, P(0x3C), P(0x2F), P(0x3E), P(0x14), 0x11, // 50  [ \ ] ^ _
    N,    0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C,    0x6D, 0x6E, 0x6F, // 60  `
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, P(0x28), P(0x40), P(0x29), P(0x3D), N, // 70  { | } ~ DEL
    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,       N,    N,    N,    // 80
    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,       N,    N,    N,    // 90
    N,    0x40, N,    0x01, 0x24, 0x03, N,    0x5F, N,    N,    N,    N,    N,       N,    N,    N,    // A0  ¡ £ ¤ ¥ §
    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,       N,    N,    0x60, // B0  ° ... ¿
    'A',  'A',  'A',  'A',  0x5B, 0x0E, 0x1C, 0x09, 'E',  0x1F, 'E',  'E',  'I',     'I',  'I',  'I',  // C0  À-Ã Ä Å Æ Ç È É Ê Ë Ì-Ï
    N,    0x5D, 'O',  'O',  'O',  'O',  0x5C, N,    0x0B, 'U',  'U',  'U',  0x5E,    'Y',  N,    0x1E, // D0  Ð Ñ Ò-Õ Ö × Ø Ù-Û Ü Ý Þ ß
    0x7F, 'a',  'a',  'a',  0x7B, 0x0F, 0x1D, 0x09, 0x04, 0x05, 'e',  'e',  0x07,    'i',  'i',  'i',  // E0  à á-ã ä å æ ç è é ê ë ì í-ï
    N,    0x7D, 0x08, 'o',  'o',  'o',  0x7C, N,    0x0C, 0x06, 'u',  'u',  0x7E,    'y',  N,    'y',  // F0  ð ñ ò ó-õ ö ÷ ø ù ú û ü ý þ ÿ
};

TEST(Gsm7Encode, Latin1TableRows)
{
    for (zq_ucs4_t wc = 0; wc <= 0xFF; ++wc) {
        const int want = kLatin1Rows[wc];
        std::vector<unsigned char> out;
        const int r = encode(wc, 2, &out);
        if (want == N) {
            EXPECT_EQ(r, GSM7_RET_ILSEQ) << "U+" << std::hex << wc;
        } else if (want & 0x100) {
            ASSERT_EQ(r, 2) << "U+" << std::hex << wc;
            EXPECT_EQ(out, (std::vector<unsigned char>{0x1B, static_cast<unsigned char>(want)}))
                << "U+" << std::hex << wc;
        } else {
            ASSERT_EQ(r, 1) << "U+" << std::hex << wc;
            EXPECT_EQ(out[0], want) << "U+" << std::hex << wc;
        }
    }
}

TEST(Gsm7Encode, NotRepresentable)
{
    const zq_ucs4_t none[] = {
        0xB0,  0x01,  0x09,  0x0B,  0x1B,   0x60,   0x7F,   0x80,    0xA0,      0xA2,
        0xA6,  0xD7,  0xDE,  0xF7,   0xFE,   0x100,  0x191,   0x390,     0x3AA,
        0x3B1, 0x20AB, 0x20AD, 0x1E91, 0xFFFD, 0x10041, 0x110000, 0xFFFFFFFF,
    };
    for (zq_ucs4_t wc : none) {
        std::vector<unsigned char> out;
        EXPECT_EQ(encode(wc, 4, &out), GSM7_RET_ILSEQ) << std::hex << wc;
    }
}

// Whatever the encoder writes is a valid GSM-7 sequence.
TEST(Gsm7Encode, OutputAlwaysDecodes)
{
    for (zq_ucs4_t wc = 0; wc < 0x400; ++wc) {
        std::vector<unsigned char> out;
        const int r = encode(wc, 2, &out);
        if (r < 0)
            continue;
        zq_ucs4_t back = 0;
        EXPECT_EQ(decode(out, &back), r) << std::hex << wc;
    }
}

} // namespace
