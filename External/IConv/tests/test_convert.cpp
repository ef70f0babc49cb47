// A whole text through a converter into a new block (zq_iconv_convert).
#include "zq_iconv.h"
#include "zq_mem.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Converted {
    bool made;
    std::string bytes; // without the terminator
    bool terminated;   // an outUnit-wide NUL follows
};

Converted run(const char *to, const char *from, const std::string &in, size_t inUnit, size_t outUnit)
{
    zq_iconv_t cd = zq_iconv_open(to, from);
    EXPECT_NE(cd, nullptr);
    size_t used = 12345;
    char *out = static_cast<char *>(zq_iconv_convert(cd, in.data(), in.size(), inUnit, outUnit, &used));
    zq_iconv_close(cd);
    if (out == nullptr)
        return {false, {}, false};
    Converted c{true, std::string(out, used), true};
    for (size_t i = 0; i < outUnit; i++)
        c.terminated = c.terminated && out[used + i] == 0;
    ZQ_Mem_Free(out);
    return c;
}

std::string utf16le(const std::u16string &s)
{
    std::string b;
    for (char16_t u : s) {
        b += static_cast<char>(u & 0xFF);
        b += static_cast<char>(u >> 8);
    }
    return b;
}

TEST(IConvConvert, Utf8ToUcs2)
{
    // "Grüße €": ü U+00FC, ß U+00DF, € U+20AC.
    Converted c = run("UCS-2LE", "UTF-8", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", 1, 2);
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.bytes, utf16le(u"Gr\u00FC\u00DFe \u20AC"));
    EXPECT_TRUE(c.terminated);
}

TEST(IConvConvert, InvalidBytesBecomeQuestionMarks)
{
    // A stray continuation byte and a cut sequence in the middle: each
    // byte that cannot start a character is one '?'.
    Converted c = run("UCS-2LE", "UTF-8", "a\x80" "b\xE2\x82" "c", 1, 2);
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.bytes, utf16le(u"a?b??c"));
    EXPECT_TRUE(c.terminated);
}

TEST(IConvConvert, Ucs2ToUtf8AndLoneSurrogate)
{
    // U+00E9 then a lone high surrogate (not a character) then 'x'.
    std::string in = utf16le(u"\u00E9") + std::string("\x00\xD8", 2) + utf16le(u"x");
    Converted c = run("UTF-8", "UCS-2LE", in, 2, 1);
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.bytes, "\xC3\xA9?x");
    EXPECT_TRUE(c.terminated);
}

TEST(IConvConvert, EmptyInputGivesAnEmptyTerminatedBlock)
{
    Converted c = run("UCS-2LE", "UTF-8", "", 1, 2);
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.bytes, "");
    EXPECT_TRUE(c.terminated);
}

TEST(IConvConvert, NoConverterGivesNull)
{
    size_t used = 7;
    EXPECT_EQ(zq_iconv_convert(nullptr, "a", 1, 1, 2, &used), nullptr);
    EXPECT_EQ(used, 7u);
}

} // namespace
