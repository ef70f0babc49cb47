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

TEST(Gsm7Decode, Failures)
{
    zq_ucs4_t wc = 0x55;
    EXPECT_EQ(decode({0x80}, &wc), GSM7_RET_ILSEQ);
    EXPECT_EQ(decode({0xFF, 'a'}, &wc), GSM7_RET_ILSEQ);
    EXPECT_EQ(decode({0x1B, 0x41}, &wc), GSM7_RET_ILSEQ);
    EXPECT_EQ(decode({0x1B, 0x1B}, &wc), GSM7_RET_ILSEQ);
    EXPECT_EQ(decode({0x1B, 0x00}, &wc), GSM7_RET_ILSEQ);
    EXPECT_EQ(decode({0x1B, 0xE5}, &wc), GSM7_RET_ILSEQ); // 0x65 with the top bit set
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
    const std::u32string from = U"ÀÁÂÃÈÊËÌÍÎÏÒÓÔÕÙÚÛÝáâãêëíîïóôõúûýÿ°";
    const std::string to = "AAAAEEEIIIIOOOOUUUYaaaeeiiiooouuyy\x24";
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

TEST(Gsm7Encode, GreekCapitals)
{
    const int expected[] = {
        0x41, 0x42, 0x13, 0x10, 0x45, 0x5A, 0x48, 0x19, 0x49, 0x4B, 0x14, 0x4D, 0x4E,
        0x1A, 0x4F, 0x16, 0x50, -1,   0x18, 0x54, 0x55, 0x12, 0x58, 0x17, 0x15,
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

TEST(Gsm7Encode, NotRepresentable)
{
    const zq_ucs4_t none[] = {
        0x01,  0x09,  0x0B,  0x1B,   0x60,   0x7F,   0x80,    0xA0,      0xA2,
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
