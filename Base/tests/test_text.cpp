/*
 * Tests the text conversions of zq_text.h: UCS-2 and UTF-8, hexadecimal, entities, URL escapes,
 * quoted-printable, RFC 2047 header words, base64 and length-counted text views. Many tests walk a
 * table and call the function twice, with the smallest output size that works and with one less,
 * which must return ZQ_RSBufferOverflow. That smallest size follows a different rule from function
 * to function, because some need a spare byte and others may fill the buffer. One header test
 * takes its data from the system's iconv program through small shell helpers and is skipped when
 * that yields nothing.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "zq_status.h"
#include "zq_text.h"

namespace {

using std::string;
using std::u16string;

/* ---- UCS-2 <-> 8-bit ---- */

TEST(WChar, NarrowsToLowByte)
{
    // Only the low byte of each unit survives: U+0141 becomes 0x41, the letter A, not a
    // replacement character.
    EXPECT_STREQ(ZQ_WChar_ToString(u"ab\u0141c"), "abAc");
    EXPECT_EQ(ZQ_WChar_ToString(nullptr), nullptr);
    EXPECT_EQ(ZQ_WChar_ToStringN(nullptr, 3), nullptr);
    EXPECT_STREQ(ZQ_WChar_ToString(u""), "");
}

TEST(WChar, LongTextKeepsFirst4095)
{
    u16string text(5000, u'x');
    // Index 4094 holds the last unit that is kept and 4095 the first that is lost, so a result
    // ending in y puts the cut exactly after 4095 units.
    text[4094] = u'y';
    text[4095] = u'z';
    string narrow = ZQ_WChar_ToString(text.c_str());
    ASSERT_EQ(narrow.size(), 4095u);
    EXPECT_EQ(narrow.back(), 'y');

    // The limit also binds the counted variant: asking for 5000 units still gives 4095.
    string n = ZQ_WChar_ToStringN(text.c_str(), 5000);
    EXPECT_EQ(n.size(), 4095u);

    string wide(5000, 'x');
    EXPECT_EQ(u16string(ZQ_WChar_ToWString(wide.c_str())).size(), 4095u);
    EXPECT_EQ(u16string(ZQ_WChar_ToWStringN(wide.c_str(), 5000)).size(), 4095u);
}

TEST(WChar, CountedVariantsKeepNulUnits)
{
    const ZQ_WCHAR ws[] = {u'a', 0, u'b'};
    const char *s = ZQ_WChar_ToStringN(ws, 3);
    // Four characters are compared, the three asked for and the terminator behind them. A
    // comparison as C strings would stop at the NUL in the middle and miss the b.
    EXPECT_EQ(string(s, 4), string("a\0b\0", 4));

    const ZQ_WCHAR *w = ZQ_WChar_ToWStringN("a\0\xE9", 3);
    // The byte 0xE9 must widen to U+00E9. Where char is signed, widening without a cast to
    // unsigned would give 0xFFE9 instead.
    EXPECT_EQ(u16string(w, 4), u16string(u"a\0\u00E9\0", 4));
    EXPECT_EQ(u16string(ZQ_WChar_ToWString("\xE9z")), u"\u00E9z");
}

TEST(WChar, ErrToRSByName)
{
    // These are the errno values that iconv sets: E2BIG for a full output buffer, EINVAL for an
    // incomplete sequence at the end and EILSEQ for an invalid one. The last two share one status,
    // while ENOMEM and 0 count as a wrong state.
    EXPECT_EQ(ZQ_WChar_ErrToRS(E2BIG), ZQ_RSBufferOverflow);
    EXPECT_EQ(ZQ_WChar_ErrToRS(EINVAL), ZQ_RSInvalidCharacterData);
    EXPECT_EQ(ZQ_WChar_ErrToRS(EILSEQ), ZQ_RSInvalidCharacterData);
    EXPECT_EQ(ZQ_WChar_ErrToRS(ENOMEM), ZQ_RSWrongState);
    EXPECT_EQ(ZQ_WChar_ErrToRS(0), ZQ_RSWrongState);
}

/* ---- UTF-16 <-> UTF-8 ---- */

/* 8-bit text read as UTF-8, every byte that is no part of a well-formed
 * character as its Latin-1 character; the count is the whole text's, what
 * is written is cut before a character that does not fit. */
TEST(Utf8, FromUtf8Table)
{
    // The size is in UTF-16 units and includes the terminator. The fox is a surrogate pair, so
    // "ab" plus the pair needs 4 units and a terminator: size 5 holds it, while size 4 has one
    // unit left after "ab" and drops the whole pair. The count is 4 both times, which lets a
    // caller see that the text was cut.
    struct {
        const char *what;
        string in;
        uint32_t size;
        u16string out;
        uint32_t count;
    } cases[] = {
        {"ASCII", "abc", 10, u"abc", 3},
        {"two, three and four bytes", "z\xC3\xB6 \xE2\x82\xAC \xF0\x9F\xA6\x8A", 10, u"z\u00F6 \u20AC \U0001F98A", 7},
        {"Latin-1 of an earlier build", "K\xF6ln", 10, u"K\u00F6ln", 4},
        {"a cut sequence at the end", "ab\xC3", 10, u"ab\u00C3", 3},
        {"an overlong form", "\xC0\xAF", 10, u"\u00C0\u00AF", 2},
        {"an encoded surrogate", "\xED\xA0\x80", 10, u"\u00ED\u00A0\u0080", 3},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 10, u"\u00F4\u0090\u0080\u0080", 4},
        {"cut, never half a pair", "ab\xF0\x9F\xA6\x8A", 4, u"ab", 4},
        {"cut at a pair's end", "ab\xF0\x9F\xA6\x8A", 5, u"ab\U0001F98A", 4},
        {"nothing written", "abc", 0, u"", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ZQ_WCHAR out[16];
        // The filler makes a stray write visible: with size 0 not even a terminator may be stored,
        // so out[0] must still be the filler.
        std::fill(std::begin(out), std::end(out), u'#');
        EXPECT_EQ(ZQ_WChar_FromUtf8(c.in.data(), (uint32_t)c.in.size(), out, c.size), c.count);
        if (c.size > 0)
            EXPECT_EQ(u16string(out), c.out);
        else
            EXPECT_EQ(out[0], u'#');
    }
}

/* UTF-16 as UTF-8, half a pair as '?', cut before a character that does
 * not fit. */
TEST(Utf8, ToUtf8Table)
{
    // Here size counts bytes, terminator included. The letter a and a four-byte character need 6,
    // so size 4 leaves just "a" while the count still reports 5. In the row with half pairs the
    // literal is split because b is a hexadecimal digit and would otherwise be read as part of the
    // escape before it.
    struct {
        const char *what;
        u16string in;
        uint32_t size;
        string out;
        uint32_t count;
    } cases[] = {
        {"ASCII", u"abc", 10, "abc", 3},
        {"two, three and four bytes", u"\u00F6\u20AC\U0001F98A", 16, "\xC3\xB6\xE2\x82\xAC\xF0\x9F\xA6\x8A", 9},
        {"half a pair, either half", u"a\xD83E" u"b\xDD8A", 10, "a?b?", 4},
        {"cut, never through a character", u"a\U0001F98A", 4, "a", 5},
        {"cut at a character's end", u"a\U0001F98A", 6, "a\xF0\x9F\xA6\x8A", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char out[32];
        EXPECT_EQ(ZQ_WChar_ToUtf8(c.in.data(), (uint32_t)c.in.size(), out, c.size), c.count);
        EXPECT_EQ(string(out), c.out);
    }
    // The expected literal is split before "cher" because c is a hexadecimal digit and would
    // extend the escape \xBC.
    EXPECT_STREQ(ZQ_WChar_ToUtf8String(u"zo\u00EB@b\u00FCcher.example"), "zo\xC3\xAB@b\xC3\xBC" "cher.example");
    EXPECT_EQ(ZQ_WChar_ToUtf8String(nullptr), nullptr);
    /* 4095 units at most, not through a pair */
    u16string longText(4094, u'x');
    longText += u"\U0001F98A";
    // The text has 4096 units, so a plain cut at 4095 would keep the first half of the pair. The
    // whole pair goes instead and 4094 units remain.
    EXPECT_EQ(string(ZQ_WChar_ToUtf8String(longText.c_str())), string(4094, 'x'));
}

/* ---- Hexadecimal ---- */

struct HexStringCase {
    // A std::string carries its own length, so a row can begin with a zero byte, as the one with
    // 00 10 9C does.
    string in;
    bool lower;
    string out;
};

TEST(Hex, StringCaseTable)
{
    const HexStringCase cases[] = {
        {"\x0a\xff", false, "0AFF"},
        {"\x0a\xff", true, "0aff"},
        {"", false, ""},
        {string("\x00\x10\x9c", 3), false, "00109C"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        // Two digits for each byte and one place for the NUL: "0AFF" needs 5. The empty input
        // needs 1, so its second call, with size 0, must fail as well.
        uint32_t exact = (uint32_t)c.out.size() + 1;
        std::vector<char> buf(exact + 4, '#');
        ASSERT_EQ(ZQ_Hex_StringCase((uint32_t)c.in.size(), c.in.data(), exact, buf.data(), c.lower), 0);
        EXPECT_EQ(string(buf.data()), c.out);
        // The filler directly behind the allowed size must be untouched, which catches a write one
        // place too far.
        EXPECT_EQ(buf[exact], '#');
        EXPECT_EQ(ZQ_Hex_StringCase((uint32_t)c.in.size(), c.in.data(), exact - 1, buf.data(), c.lower),
                  ZQ_RSBufferOverflow);
    }
    char buf[8];
    ASSERT_EQ(ZQ_Hex_StringLower(2, "\x0a\xff", sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "0aff");
}

struct HexBufferCase {
    const char *in;
    // Must be one more than the number of bytes to be decoded: "0AFF" gives 2 bytes and needs 3.
    uint32_t outSize;
    ZQ_RS rs;
    string bytes;
};

TEST(Hex, BufferTable)
{
    // The first digit of a pair decides how unusable text is treated. In "0AZZ" the Z cannot start
    // a pair, so decoding ends there with success; in "0AFZ" the F has started one, so the bad
    // second digit is an error. By the same rule "0a" fails at its second digit, while the f0 in
    // "0Af0" merely ends the text.
    const HexBufferCase cases[] = {
        {"0AFF", 3, 0, "\x0a\xff"},                  /* at most outSize - 1 bytes: exact */
        {"0AFF", 2, ZQ_RSBufferOverflow, "\x0a"},    /* one short */
        {"0AF", 8, ZQ_RSInvalidParameter, "\x0a"},   /* odd length */
        {"0AZZ", 8, 0, "\x0a"},                      /* ends at a non-hex pair */
        {"0AFZ", 8, ZQ_RSInvalidParameter, "\x0a"},  /* second digit checked too */
        {"0a", 8, ZQ_RSInvalidParameter, ""},        /* capitals only */
        {"0Af0", 8, 0, "\x0a"},                     /* a lower-case pair ends the text */
        {"", 8, 0, ""},
        {"zz00", 8, 0, ""},
        {"7E", 0, ZQ_RSBufferOverflow, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        unsigned char buf[16] = {};
        // Preset to a value no row expects, so a call that leaves the count unset is noticed. The
        // count must be right after an error too, where it covers the bytes decoded before it.
        uint32_t used = 99;
        EXPECT_EQ(ZQ_Hex_Buffer(c.in, c.outSize, &used, buf), c.rs);
        EXPECT_EQ(string((const char *)buf, used), c.bytes);
    }
}

// Builds one expected dump line without the library: the prefix, 16 columns of three characters, a
// dash and a blank, the bytes as text and a newline. A full line is 10 + 48 + 2 + 16 + 1 = 77
// characters.
string DumpLine(const char *prefix, const string &bytes)
{
    static const char hex[] = "0123456789abcdef";
    string line = prefix;
    for (size_t i = 0; i < 16; ++i) {
        if (i < bytes.size()) {
            unsigned char c = (unsigned char)bytes[i];
            line += hex[c >> 4];
            line += hex[c & 0xF];
            line += ' ';
        } else {
            // A missing byte still takes its three columns, which keeps the dash in the same place
            // on a short last line.
            line += "   ";
        }
    }
    line += "- ";
    // Values 32 to 127 are copied and the others become a dot. Looping with unsigned char matters,
    // since a signed 0xFF would be compared as -1.
    for (unsigned char c : bytes)
        line += (c < 32 || c > 127) ? '.' : (char)c;
    return line + "\n";
}

TEST(Hex, PrintLinesAndPadding)
{
    string data = "0123456789abcdef" "AB\n\xff";
    // The second line begins at offset 16, which the prefix shows in hexadecimal as 00010.
    string expected = DumpLine("000 00000 ", data.substr(0, 16)) + DumpLine("001 00010 ", data.substr(16));
    // Holds the helper itself against a line written by hand: 4 bytes are present, so 12 columns
    // of 3 blanks make the 36 spaces.
    ASSERT_EQ(DumpLine("001 00010 ", "AB\n\xff"),
              string("001 00010 41 42 0a ff ") + string(36, ' ') + "- AB..\n");

    std::vector<char> buf(expected.size() + 1);
    EXPECT_EQ(ZQ_Hex_Print((uint32_t)data.size(), data.data(), (uint32_t)buf.size(), buf.data()), 0);
    EXPECT_EQ(string(buf.data()), expected);

    /* one byte short: stops after the last whole line that fits */
    EXPECT_EQ(ZQ_Hex_Print((uint32_t)data.size(), data.data(), (uint32_t)buf.size() - 1, buf.data()),
              ZQ_RSBufferOverflow);
    EXPECT_EQ(string(buf.data()), DumpLine("000 00000 ", data.substr(0, 16)));

    // ZQ_Hex_Show takes no buffer from the caller, but for a short dump must give the same text as
    // ZQ_Hex_Print.
    EXPECT_STREQ(ZQ_Hex_Show((uint32_t)data.size(), data.data()), expected.c_str());
}

TEST(Hex, ShowCutsLongDumps)
{
    // A full dump would take 256 lines of 77 characters, 19712 in all. Below 1024 characters there
    // is room for at most 13 whole lines, 1001 characters.
    std::vector<unsigned char> data(4096, 0x41);
    string shown = ZQ_Hex_Show((uint32_t)data.size(), data.data());
    EXPECT_LT(shown.size(), 1024u);
    EXPECT_EQ(shown.size() % 77, 0u); /* whole lines only */
    EXPECT_EQ(shown.back(), '\n');
}

/* ---- Entities ---- */

struct EntityCase {
    string in;
    // In WML a dollar sign introduces a variable, so with this flag it is doubled to stand for
    // itself; without the flag it passes unchanged.
    bool wml;
    string out;
};

TEST(Entity, EncodeSTable)
{
    const EntityCase cases[] = {
        {"a<b", true, "a&lt;b"},
        {"$", true, "$$"},
        {"$", false, "$"},
        {"&<>\"'", false, "&amp;&lt;&gt;&#x22;&#x27;"},
        {"plain \xe9", false, "plain \xe9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        char buf[64];
        uint32_t used = 0;
        /* the output always stays below destSize */
        uint32_t exact = (uint32_t)c.out.size() + 1;
        ASSERT_EQ(ZQ_Entity_EncodeS((uint32_t)c.in.size(), c.in.data(), c.wml, exact, buf, &used), 0);
        // The result is read by its count, so the comparison does not depend on a terminator.
        EXPECT_EQ(string(buf, used), c.out);
        EXPECT_EQ(ZQ_Entity_EncodeS((uint32_t)c.in.size(), c.in.data(), c.wml, exact - 1, buf, &used),
                  ZQ_RSBufferOverflow);
    }
}

TEST(Entity, EncodeWideSourceAndWideOutput)
{
    const u16string in = u"\u20AC<\u00E9$";
    char buf[64];
    uint32_t used = 0;
    ASSERT_EQ(ZQ_Entity_Encode((uint32_t)in.size(), in.data(), TRUE, sizeof buf, buf, &used), 0);
    // The euro sign is beyond one byte and becomes a decimal reference, 0x20AC being 8364, whereas
    // U+00E9 fits and is written as the byte E9.
    EXPECT_EQ(string(buf, used), "&#8364;&lt;\xe9$$");
    // The result is exactly used characters long, and that size is refused because the narrow
    // output must stay below it.
    EXPECT_EQ(ZQ_Entity_Encode((uint32_t)in.size(), in.data(), TRUE, used, buf, &used),
              ZQ_RSBufferOverflow);

    const struct {
        u16string in;
        bool wml;
        u16string out;
    } cases[] = {
        {u"a<b", true, u"a&lt;b"},
        {u"$", true, u"$$"},
        {u"\u20AC\"", false, u"\u20AC&#x22;"},
    };
    for (const auto &c : cases) {
        ZQ_WCHAR wbuf[64];
        // No spare unit is added here, unlike in the narrow tests. In the wide output the euro
        // sign also stays a plain unit instead of becoming a numeric reference.
        uint32_t exact = (uint32_t)c.out.size();
        /* the wide output may fill destSize exactly */
        ASSERT_EQ(ZQ_Entity_EncodeW((uint32_t)c.in.size(), c.in.data(), c.wml, exact, wbuf, &used), 0);
        EXPECT_EQ(u16string(wbuf, used), c.out);
        EXPECT_EQ(ZQ_Entity_EncodeW((uint32_t)c.in.size(), c.in.data(), c.wml, exact - 1, wbuf, &used),
                  ZQ_RSBufferOverflow);
    }
}

/* ---- URL ---- */

using UrlFn = ZQ_RS (*)(uint32_t, const char *, uint32_t, char *, uint32_t *);

// The function is part of the row because both encoders share one signature and are held to the
// same size rule.
struct UrlCase {
    UrlFn fn;
    string in;
    string out;
};

TEST(Url, EncodeTable)
{
    // ZQ_Url_Encode leaves characters that give a URL its structure, and ZQ_Url_EncodePart escapes
    // several of them so they can stand inside a value: "c?d=e" becomes "c%3fd%3de" only with the
    // latter. The slash is kept by both. A zero byte is data like any other, since the length is
    // passed, and becomes %00.
    const UrlCase cases[] = {
        {ZQ_Url_Encode, "a b/c?d=e", "a%20b/c?d=e"},
        {ZQ_Url_EncodePart, "a b/c?d=e", "a%20b/c%3fd%3de"},
        {ZQ_Url_Encode, "!&'()*+,-./:;=?@_~\xe9", "!&'()*+,-./:;=?@_%7e%e9"},
        {ZQ_Url_EncodePart, "&'()+=?@%", "%26%27%28%29%2b%3d%3f%40%25"},
        {ZQ_Url_Encode, string("\0", 1), "%00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        char buf[64];
        uint32_t used = 0;
        uint32_t exact = (uint32_t)c.out.size() + 1;
        ASSERT_EQ(c.fn((uint32_t)c.in.size(), c.in.data(), exact, buf, &used), 0);
        EXPECT_EQ(string(buf, used), c.out);
        EXPECT_EQ(c.fn((uint32_t)c.in.size(), c.in.data(), exact - 1, buf, &used), ZQ_RSBufferOverflow);
    }
}

TEST(Url, DecodeTable)
{
    // The size may equal the decoded length: "%41+%4a" gives "A J" and works with 3. A cut or
    // non-hexadecimal escape returns the same status as a full buffer, so the status alone does
    // not tell the two apart; in either case the characters decoded before it are kept and
    // counted.
    const struct {
        string in;
        uint32_t size;
        ZQ_RS rs;
        string out;
    } cases[] = {
        {"%41+%4a", 3, 0, "A J"},
        {"%41+%4a", 2, ZQ_RSBufferOverflow, "A "},
        {"%4", 8, ZQ_RSBufferOverflow, ""},
        {"a%zz", 8, ZQ_RSBufferOverflow, "a"},
        {"a%", 8, ZQ_RSBufferOverflow, "a"},
        {"x%2Fy", 3, 0, "x/y"},
        {"", 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char buf[16];
        uint32_t used = 99;
        EXPECT_EQ(ZQ_Url_Decode((uint32_t)c.in.size(), c.in.data(), c.size, buf, &used), c.rs);
        EXPECT_EQ(string(buf, used), c.out);
    }
}

/* ---- Quoted-printable ---- */

TEST(Printable, BodyEncodeTable)
{
    // Long enough to force a soft line break, which comes after 69 characters and leaves 31 for
    // the second line.
    const string a100(100, 'a');
    // A soft break, "=" and a line end, comes once a line has reached 69 characters. An escape is
    // never split by it: 67 letters and "=01" make 70 before the break. With mail set, a dot at
    // the start of an output line is doubled, because SMTP ends a message at a line holding a
    // single dot. This applies after a soft break too, so 69 letters and a dot end in "..".
    const struct {
        string in;
        bool mail;
        string out;
    } cases[] = {
        {"\n", false, "=0A"},
        {"a=b\xe9\r\n", false, "a=3Db=E9=0D=0A"},
        {a100, false, string(69, 'a') + "=\r\n" + string(31, 'a')},
        {".x", true, "..x"},
        {".x", false, ".x"},
        {"a.", true, "a."},
        {string(69, 'a') + ".", true, string(69, 'a') + "=\r\n.."},
        {string(67, 'a') + "\x01" + "b", false, string(67, 'a') + "=01=\r\nb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<char> buf(c.out.size() + 8);
        uint32_t used = 0;
        uint32_t exact = (uint32_t)c.out.size();
        ASSERT_EQ(ZQ_Printable_BodyEncode((uint32_t)c.in.size(), c.in.data(), c.mail, exact, buf.data(), &used), 0);
        EXPECT_EQ(string(buf.data(), used), c.out);
        ASSERT_EQ(ZQ_Printable_BodyEncode((uint32_t)c.in.size(), c.in.data(), c.mail, exact - 1, buf.data(), &used),
                  ZQ_RSBufferOverflow);
        // The output may stop well short of the limit, so only a smaller count and a correct
        // beginning are demanded.
        EXPECT_LT(used, exact);
        EXPECT_EQ(string(buf.data(), used), c.out.substr(0, used)); /* partial output kept */
    }
}

TEST(Printable, BodyDecodeTable)
{
    // Anything that is not a complete escape stays as written, such as "a=4" or "=zz!", and is no
    // error. An equals sign before a line end disappears together with it, joining the lines. With
    // header set an underscore means a blank, yet "=5F" still gives a real underscore because
    // decoded characters are not looked at again.
    const struct {
        string in;
        bool header;
        string out;
    } cases[] = {
        {"=3d", false, "="},
        {"=3D", false, "="},
        {"=0a", false, "\n"},
        {"ab=\r\ncd", false, "abcd"},
        {"a=", false, "a="},
        {"a=4", false, "a=4"},
        {"=zz!", false, "=zz!"},
        {"a_b", false, "a_b"},
        {"a_b=5F", true, "a b_"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char buf[32];
        uint32_t used = 0;
        uint32_t exact = (uint32_t)c.out.size();
        ASSERT_EQ(ZQ_Printable_BodyDecodeInt((uint32_t)c.in.size(), c.in.data(), c.header, exact, buf, &used), 0);
        EXPECT_EQ(string(buf, used), c.out);
        // Every row has at least one output character, so exact - 1 cannot wrap around.
        EXPECT_EQ(ZQ_Printable_BodyDecodeInt((uint32_t)c.in.size(), c.in.data(), c.header, exact - 1, buf, &used),
                  ZQ_RSBufferOverflow);
        // Unlike the encoder, the decoder must have filled all the room it was given.
        EXPECT_EQ(used, exact - 1);
    }
    char buf[8];
    uint32_t used = 0;
    // The length 3 hides the final 1, so the escape is incomplete and stays as it is. The
    // underscore stays too, because this entry point does not apply the header rule.
    ASSERT_EQ(ZQ_Printable_BodyDecode(3, "_=41", sizeof buf, buf, &used), 0);
    EXPECT_EQ(string(buf, used), "_=4");
}

TEST(Printable, BodyRoundTrip)
{
    string data;
    // Since 7 and 256 have no common factor, the first 256 steps produce every byte value once;
    // 600 steps go through them more than twice.
    for (int i = 0; i < 600; ++i)
        data += (char)(i * 7);
    // An escape takes three characters for one byte, and a soft break adds three more only about
    // every 70, so four times the input is always enough.
    std::vector<char> enc(4 * data.size());
    uint32_t encUsed = 0, decUsed = 0;
    ASSERT_EQ(ZQ_Printable_BodyEncode((uint32_t)data.size(), data.data(), FALSE, (uint32_t)enc.size(), enc.data(), &encUsed), 0);
    std::vector<char> dec(data.size());
    ASSERT_EQ(ZQ_Printable_BodyDecode(encUsed, enc.data(), (uint32_t)dec.size(), dec.data(), &decUsed), 0);
    EXPECT_EQ(string(dec.data(), decUsed), data);
}

/* ---- RFC 2047 ---- */

struct HeaderEncodeCase {
    u16string in;
    // Names both the set the text is converted to and the label written into the encoded word.
    const char *charset;
    string out;
};

TEST(Printable, HeaderEncodeTable)
{
    const HeaderEncodeCase cases[] = {
        {u"caf\u00e9", "ISO-8859-1", "=?ISO-8859-1?B?Y2Fm6Q==?="},
        {u"\u00e9", "UTF-8", "=?UTF-8?B?w6k=?="},
        {u"\u65e5\u672c\u8a9e", "UTF-8", "=?UTF-8?B?5pel5pys6Kqe?="}, /* three bytes a character */
        {u"a\u20ac", "US-ASCII", "=?US-ASCII?B?YT8=?="}, /* unconvertible -> '?' */
        {u"", "UTF-8", "=?UTF-8?B?" "?="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        char buf[64];
        uint32_t used = 0;
        /* the word plus one byte: the result is NUL-terminated */
        uint32_t exact = (uint32_t)c.out.size() + 1;
        ASSERT_EQ(ZQ_Printable_HeaderEncode((uint32_t)c.in.size(), c.in.data(), c.charset, exact, buf, &used), 0);
        EXPECT_EQ(string(buf, used), c.out);
        // The terminator is written but not counted in used.
        EXPECT_EQ(buf[used], '\0');
        EXPECT_EQ(ZQ_Printable_HeaderEncode((uint32_t)c.in.size(), c.in.data(), c.charset, exact - 1, buf, &used),
                  ZQ_RSBufferOverflow);
    }
    char buf[64];
    uint32_t used = 0;
    EXPECT_EQ(ZQ_Printable_HeaderEncode(1, u"a", "NO-SUCH-CHARSET", sizeof buf, buf, &used), ZQ_RSInvalidCharset);
    // Six bytes cannot even hold the opening "=?UTF-8?B?", which is ten characters long.
    EXPECT_EQ(ZQ_Printable_HeaderEncode(1, u"a", "UTF-8", 6, buf, &used), ZQ_RSBufferOverflow);
}

struct HeaderDecodeCase {
    string in;
    // The set for text outside encoded words, also used for a word whose own set is unknown. With
    // a null pointer the byte 80 reads as the euro sign, as in WINDOWS-1252. A default set that
    // does not exist fails the whole call, whereas an unknown set inside a word does not.
    const char *charset;
    ZQ_RS rs;
    u16string out;
};

// White space between two words that both decode is dropped, even across a folded line, but next
// to plain text or a rejected word it is kept. A blank between two words therefore has to be
// inside one of them: "a" followed by "_b" gives "a b".
TEST(Printable, HeaderDecodeTable)
{
    const HeaderDecodeCase cases[] = {
        {"=?iso-8859-1?Q?caf=E9?=", nullptr, 0, u"caf\u00e9"},
        {"=?UTF-8?B?w6k=?=", nullptr, 0, u"\u00e9"},
        {"=?utf-8?q?a_b?=", nullptr, 0, u"a b"},
        {"Re: =?UTF-8?Q?a?= =?UTF-8?Q?b?= end", nullptr, 0, u"Re: ab end"},
        /* the examples of RFC 2047 section 8 */
        {"(=?ISO-8859-1?Q?a?=)", nullptr, 0, u"(a)"},
        {"(=?ISO-8859-1?Q?a?= b)", nullptr, 0, u"(a b)"},
        {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", nullptr, 0, u"(ab)"},
        {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", nullptr, 0, u"(ab)"},
        {"(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", nullptr, 0, u"(ab)"},
        {"(=?ISO-8859-1?Q?a_b?=)", nullptr, 0, u"(a b)"},
        {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", nullptr, 0, u"(a b)"},
        {"=?UTF-8?Q?a?= = =?UTF-8?Q?b?=", nullptr, 0, u"a = b"},        /* not white space only */
        {"=?UTF-8?B?8J+YgA==?= \xf0\x9f\x98\x80", "UTF-8", 0, u"\U0001F600 \U0001F600"}, /* beyond the first plane */
        {"caf\xe9 \x80", nullptr, 0, u"caf\u00e9 \u20ac"},
        {"caf\xc3\xa9", "UTF-8", 0, u"caf\u00e9"},
        {"caf\xc3\xa9", "", 0, u"caf\u00c3\u00a9"},
        {"a=b=\r\nc=", nullptr, 0, u"a=bc="},
        {"=?x-unknown-set?Q?ab=E9?=", nullptr, 0, u"ab\u00e9"},   /* falls back to the default */
        {"=?US-ASCII?Q?=E9?=", nullptr, 0, u"\u00e9"},             /* read as WINDOWS-1252 */
        {"=?UTF-8?Q?=FF?=", nullptr, 0, u"?"},                      /* bad character */
        /* a word that is malformed or does not decode stays as it was
         * written, with the white space around it; the others are decoded
         * (as Python's email package with its default policy does) */
        {"=?UTF-8?X?abc?=", nullptr, 0, u"=?UTF-8?X?abc?="},
        {"=?UTF-8?Q?abc", nullptr, 0, u"=?UTF-8?Q?abc"},
        {"=?UTF-8", nullptr, 0, u"=?UTF-8"},
        {"=?UTF-8?Qabc?=", nullptr, 0, u"=?UTF-8?Qabc?="},
        {"=?" + string(32, 'A') + "?Q?abc?=", nullptr, 0, u"=?" + u16string(32, u'A') + u"?Q?abc?="},
        {"a =?utf-8?B?SGVsbG8=?= =?utf-8?X?abc?= b", nullptr, 0, u"a Hello =?utf-8?X?abc?= b"},
        {"=?utf-8?B?SGVsbG8=?= =?utf-8?B?SGVsbG", nullptr, 0, u"Hello =?utf-8?B?SGVsbG"},
        {"=?utf-8?B?SGVs?= =?utf-8?Z?x?= =?utf-8?Q?W=C3=B6rld?=", nullptr, 0,
         u"Hel =?utf-8?Z?x?= W\u00f6rld"},
        /* base64 read as Python's email package reads it: characters
         * outside the alphabet passed over, the first padding ends the
         * text; a decoded NUL is no text; a group of one character does
         * not decode */
        {"=?utf-8?B?####?= ok =?utf-8?Q?caf=C3=A9?=", nullptr, 0, u" ok caf\u00e9"},
        {"=?utf-8?B?####?= Alice <alice@example.com>", nullptr, 0, u" Alice <alice@example.com>"},
        {"=?utf-8?B?w6k=w6k=?=", nullptr, 0, u"\u00e9"},
        {"=?utf-8?B?w6k?=", nullptr, 0, u"\u00e9"},
        {"=?utf-8?B?w#6k?=", nullptr, 0, u"\u00e9"},
        {"=?utf-8?B?8J+O iQ==?=", nullptr, 0, u"\U0001F389"},
        {"=?utf-8?B?AA==?=x=?utf-8?Q?=00?=", nullptr, 0, u"?x?"},
        {"=?utf-8?B?w6kxx?= b", nullptr, 0, u"=?utf-8?B?w6kxx?= b"},
        /* a character split between adjacent words in one charset */
        {"=?utf-8?Q?caf=C3?= =?utf-8?Q?=A9?=", nullptr, 0, u"caf\u00e9"},
        {"=?UTF-8?B?8J+O?=\r\n =?utf-8?B?iQ==?= x", nullptr, 0, u"\U0001F389 x"},
        {"=?gb18030?B?lTI=?= =?gb18030?B?gjY=?=", nullptr, 0, u"\U00020000"},
        {"=?utf-8?Q?caf=C3?= x =?utf-8?Q?=A9?=", nullptr, 0, u"caf? x ?"},
        /* ... also when the words give the set different names (IANA's
         * aliases and the spellings mail programs write; Python's email
         * package decodes each word alone, so a split character is lost
         * there even under one name) */
        {"=?utf-8?Q?caf=C3?= =?utf8?Q?=A9?=", nullptr, 0, u"caf\u00e9"},
        {"=?UTF8?B?8J+O?= =?csUTF8?B?iQ==?=", nullptr, 0, u"\U0001F389"},
        {"=?Shift_JIS?B?gg==?= =?sjis?B?oA==?=", nullptr, 0, u"\u3042"},
        {"=?iso-8859-1?Q?a?= =?latin1?Q?=80?=", nullptr, 0, u"a\u20ac"},
        {"=?cp1252?Q?=80?=\r\n =?windows-1252?Q?=80?=", nullptr, 0, u"\u20ac\u20ac"},
        /* every name of ISO-8859-1 and US-ASCII is read as WINDOWS-1252 */
        {"=?latin1?Q?=80?=", nullptr, 0, u"\u20ac"},
        {"=?ascii?Q?=E9?=", nullptr, 0, u"\u00e9"},
        {"=?utf-8?Q?caf=C3?= =?iso-8859-1?Q?=A9?=", nullptr, 0, u"caf?\u00a9"},
        {"=?=?utf-8?Q?a?=", nullptr, 0, u"=?a"},
        /* an "=" before raw UTF-8 splits no character */
        {"name=\xe7\xae\xa1\xe7\x90\x86.doc", "UTF-8", 0, u"name=\u7ba1\u7406.doc"},
        {"abc", "NO-SUCH-CHARSET", ZQ_RSInvalidCharset, u""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        ZQ_WCHAR buf[64];
        uint32_t used = 99;
        EXPECT_EQ(ZQ_Printable_HeaderDecode((uint32_t)c.in.size(), c.in.data(), c.charset, 64, buf, &used), c.rs);
        // A failing row ends here: its expected text is empty, so exact - 1 below would wrap to
        // the largest size.
        if (c.rs != 0)
            continue;
        EXPECT_EQ(u16string(buf, used), c.out);
        uint32_t exact = (uint32_t)c.out.size();
        // The wide result may fill the buffer, so no unit is set aside for a terminator.
        ASSERT_EQ(ZQ_Printable_HeaderDecode((uint32_t)c.in.size(), c.in.data(), c.charset, exact, buf, &used), 0);
        EXPECT_EQ(u16string(buf, used), c.out);
        EXPECT_EQ(ZQ_Printable_HeaderDecode((uint32_t)c.in.size(), c.in.data(), c.charset, exact - 1, buf, &used),
                  ZQ_RSBufferOverflow);
        // Only an upper bound is asked for, because a character of two units may not fit into a
        // single one that is left.
        EXPECT_LE(used, exact - 1);
    }
}

/* Runs a filter command over bytes; its output. */
string filtered(const string &command, const string &in)
{
    // mkstemp writes the chosen name over the X characters, so the path must be a writable array.
    char path[] = "/tmp/zq_text_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "";
    // A short write counts as failure; the command is then not run and the result is empty.
    const bool written = write(fd, in.data(), in.size()) == (ssize_t)in.size();
    close(fd);
    string out;
    if (written) {
        // The input arrives by redirection and error messages are discarded, so a missing program
        // or file shows up only as empty output. Callers must check for that.
        FILE *p = popen((command + " < " + path + " 2>/dev/null").c_str(), "r");
        char buff[256];
        size_t n;
        // Appending by count keeps zero bytes, which occur in the UTF-16 output that one caller
        // asks for.
        while (p != nullptr && (n = fread(buff, 1, sizeof buff, p)) > 0)
            out.append(buff, n);
        if (p != nullptr)
            pclose(p);
    }
    // Reached whether or not the write succeeded, so no temporary file is left behind.
    unlink(path);
    return out;
}

// Encodes without ZQ_UU_EncodeLine, so that the words fed to the header decoder do not depend on
// another function under test.
string base64(const string &bytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Up to three bytes are packed into 24 bits, with missing ones left as zero. The cast to
        // uint8_t keeps a byte above 127 from spreading its sign over the higher bits.
        uint32_t v = (uint32_t)(uint8_t)bytes[i] << 16;
        if (i + 1 < bytes.size())
            v |= (uint32_t)(uint8_t)bytes[i + 1] << 8;
        if (i + 2 < bytes.size())
            v |= (uint8_t)bytes[i + 2];
        // The shift binds tighter than the mask, so this takes the top six bits. The single byte
        // D6 gives 53, 32 and two missing groups: "1g==".
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

/* The system converter's aliases of a set: the "alias NAME// SET//" lines
 * of its module lists. */
std::vector<string> converterAliases(const string &set)
{
    std::vector<string> names;
    // A pattern that matches no file makes cat fail quietly, and the list of names simply comes
    // out empty.
    const string lines = filtered("cat /usr/lib/*/gconv/gconv-modules /usr/lib/*/gconv/gconv-modules.d/*.conf", "");
    size_t at = 0;
    while (at < lines.size()) {
        size_t end = lines.find('\n', at);
        // The last line may lack a newline and then runs to the end of the text.
        if (end == string::npos)
            end = lines.size();
        char name[128], target[128];
        // The widths leave room for the terminator in the 128-byte arrays. Lines of another form
        // do not yield two fields and are passed over. The two slashes that end the name in these
        // lists are cut off before it is stored.
        if (sscanf(lines.substr(at, end - at).c_str(), "alias %127s %127s", name, target) == 2 &&
            string(target) == set + "//")
            names.push_back(string(name).substr(0, strlen(name) - 2));
        at = end + 1;
    }
    return names;
}

/* Adjacent encoded words of one multi-byte set under any two of its names
 * join, so that a character split between them survives: the text is the
 * one iconv makes of the words' bytes together. The names: every alias the
 * system converter lists for the set, and the ones mail programs write
 * beside them (csGBK, windows-936, lower case). */
TEST(Printable, HeaderDecodeJoinsEveryNameOfASet)
{
    // One Chinese character converted to GBK shows whether the program runs and knows that set;
    // without it there is nothing to compare with.
    if (filtered("iconv -f UTF-8 -t GBK", "\xe4\xb8\xad").empty())
        GTEST_SKIP() << "no iconv program";
    // The set is the name given to iconv and also the alias target looked up in the module lists;
    // the extra names are tried in addition to whatever those lists contain.
    struct Family {
        string set;
        std::vector<string> extra;
    };
    const Family families[] = {
        {"GBK", {"GBK", "gbk", "CP936", "MS936", "windows-936", "csGBK"}},
        {"BIG5", {"Big5", "csBig5"}},
        {"EUC-KR", {"euc-kr", "csEUCKR"}},
        {"EUC-JP", {"euc-jp", "x-euc-jp"}},
        {"SJIS", {"Shift_JIS", "sjis", "MS_Kanji"}},
        {"GB18030", {"gb18030"}},
        {"UHC", {"CP949"}},
        {"BIG5-HKSCS", {"Big5-HKSCS"}},
    };
    size_t checked = 0;
    for (const Family &f : families) {
        std::vector<string> names = converterAliases(f.set);
        names.insert(names.end(), f.extra.begin(), f.extra.end());
        /* "中文" and a blank, in the set, as iconv writes it. */
        const string bytes = filtered("iconv -f UTF-8 -t " + f.set, "\xe4\xb8\xad\xe6\x96\x87 x");
        // Two characters of two bytes each are the least that a working conversion can return, and
        // the split below needs a byte on either side.
        ASSERT_GE(bytes.size(), 4u) << f.set;
        const string text = filtered("iconv -f " + f.set + " -t UTF-16LE", bytes);
        // The bytes are taken as units in the machine's own order, which agrees with UTF-16LE on a
        // little-endian machine. The length is halved because each unit has two bytes.
        const u16string expected(reinterpret_cast<const char16_t *>(text.data()), text.size() / 2);
        // Confirms iconv's round trip before its result is used as the expected text.
        ASSERT_EQ(expected, u"\u4e2d\u6587 x") << f.set;
        for (size_t i = 0; i < names.size(); ++i) {
            /* the first byte under one name, the rest under the next */
            const string &first = names[i];
            // Each name is paired with the next one and the last with the first. If a family has
            // only one name, it is paired with itself.
            const string &second = names[(i + 1) % names.size()];
            // The cut after one byte falls inside the first character, so neither word can be
            // decoded properly alone. The fold between the words must disappear as well.
            const string in = "=?" + first + "?B?" + base64(bytes.substr(0, 1)) + "?=\r\n =?" + second + "?B?" +
                              base64(bytes.substr(1)) + "?=";
            SCOPED_TRACE(in);
            ZQ_WCHAR buf[64];
            uint32_t used = 0;
            ASSERT_EQ(ZQ_Printable_HeaderDecode((uint32_t)in.size(), in.data(), nullptr, 64, buf, &used), 0);
            EXPECT_EQ(u16string(buf, used), expected);
            checked++;
        }
    }
    // The names listed above number 18, so this total is reached only if the converter's own lists
    // supplied at least two more.
    EXPECT_GE(checked, 20u);
}

TEST(Printable, HeaderDecodeLongWords)
{
    /* Words whose text is longer than a short word's room, one read ahead
     * behind white space. */
    const string x(300, 'x'), y(200, 'y');
    const string in = "a =?UTF-8?Q?" + x + "?= \r\n =?ISO-8859-2?Q?" + y + "?= =?UTF-8?Q?z?= b";
    // The blank after the leading a and the one before the final b touch plain text and stay,
    // while the white space between the three words goes.
    const u16string want = u"a " + u16string(300, u'x') + u16string(200, u'y') + u"z b";
    ZQ_WCHAR buf[600];
    uint32_t used = 0;
    ASSERT_EQ(ZQ_Printable_HeaderDecode((uint32_t)in.size(), in.data(), nullptr, 600, buf, &used), 0);
    EXPECT_EQ(u16string(buf, used), want);
    // 302 units hold "a " and the 300 x exactly. The second word does not fit, and what was
    // written before it must remain intact and be counted.
    EXPECT_EQ(ZQ_Printable_HeaderDecode((uint32_t)in.size(), in.data(), nullptr, 302, buf, &used),
              ZQ_RSBufferOverflow);
    EXPECT_EQ(u16string(buf, used), u"a " + u16string(300, u'x'));
}

TEST(Printable, HeaderRoundTrip)
{
    const u16string text = u"Gr\u00fc\u00dfe \u20ac 100";
    char word[128];
    uint32_t used = 0;
    // The 11 characters are 15 bytes in UTF-8, hence 20 in base64, and with the 12 characters
    // around them the word is 32 long.
    ASSERT_EQ(ZQ_Printable_HeaderEncode((uint32_t)text.size(), text.data(), "UTF-8", sizeof word, word, &used), 0);
    ZQ_WCHAR back[64];
    uint32_t backUsed = 0;
    // Passing used as the length leaves the terminator out of the text to be decoded.
    ASSERT_EQ(ZQ_Printable_HeaderDecode(used, word, nullptr, 64, back, &backUsed), 0);
    EXPECT_EQ(u16string(back, backUsed), text);
}

/* The labels of ISO-8859-1 and US-ASCII that the WHATWG Encoding standard
 * reads as windows-1252, IANA's other names of the two and the system
 * converter's own (answered by its lists); no other character set. */
TEST(Charset, ReadAsWindows1252Table)
{
    // Upper and lower case make no difference. Near misses have to be refused: ISO-8859-15 and
    // iso-8859-11 merely begin like ISO-8859-1. The label windows-1252 itself gives FALSE too, so
    // the answer is about the other names that are read as that set, not about the set as such.
    const struct {
        const char *label;
        bool windows1252;
    } cases[] = {
        {"ISO-8859-1", true},      {"iso-8859-1", true},  {"iso8859-1", true},      {"iso88591", true},
        {"iso_8859-1", true},      {"ISO_8859-1:1987", true}, {"iso-ir-100", true}, {"l1", true},
        {"latin1", true},          {"LATIN1", true},      {"cp819", true},          {"ibm819", true},
        {"csisolatin1", true},     {"us-ascii", true},    {"US-ASCII", true},       {"ascii", true},
        {"ANSI_X3.4-1968", true},  {"iso-ir-6", true},    {"csASCII", true},        {"IBM367", true},
        {"ISO_646.irv:1991", true}, {"us", true},
        /* The system converter's own aliases. */
        {"8859_1", true},          {"OSF00010001", true},
        {"windows-1252", false},   {"cp1252", false},     {"ISO-8859-15", false},   {"latin9", false},
        {"iso-8859-11", false},    {"ISO-8859-2", false}, {"latin2", false},        {"UTF-8", false},
        {"", false},               {"x-no-such", false},  {"UTF-16", false},        {"GB18030", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZQ_Charset_ReadAsWindows1252(c.label), c.windows1252 ? TRUE : FALSE) << c.label;
    EXPECT_EQ(ZQ_Charset_ReadAsWindows1252(nullptr), FALSE);
}

/* ---- Base64 ---- */

TEST(Base64, EncodeLineTable)
{
    // Missing input bits count as zero and the group is filled up with equals signs: FF gives the
    // six-bit values 63 and 48, so "/w==".
    const struct {
        string in;
        string out;
    } cases[] = {
        {"\xff", "/w=="},
        {"M", "TQ=="},
        {"Ma", "TWE="},
        {"Man", "TWFu"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        char buf[16];
        uint32_t used = 99;
        /* the output size must exceed the encoded length */
        uint32_t exact = (uint32_t)c.out.size() + 1;
        ASSERT_EQ(ZQ_UU_EncodeLine((uint32_t)c.in.size(), c.in.data(), exact, buf, &used), 0);
        EXPECT_EQ(string(buf, used), c.out);
        EXPECT_EQ(ZQ_UU_EncodeLine((uint32_t)c.in.size(), c.in.data(), exact - 1, buf, &used), ZQ_RSBufferOverflow);
    }
}

TEST(Base64, EncodeInLines)
{
    std::vector<unsigned char> data(100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (unsigned char)(i * 37 + 11);
    std::vector<char> buf(200);
    uint32_t used = 0;
    // A line holds 64 characters, the encoding of 48 bytes. The 100 bytes split into 48, 48 and 4,
    // giving 64, 64 and 8 characters, and every line, the last included, ends in two more for CR
    // and LF: 142 in total.
    const uint32_t exact = 66 + 66 + 8 + 2;
    ASSERT_EQ(ZQ_UU_Encode((uint32_t)data.size(), data.data(), exact, buf.data(), &used), 0);
    ASSERT_EQ(used, exact);
    string text(buf.data(), used);
    EXPECT_EQ(text.substr(64, 2), "\r\n");
    EXPECT_EQ(text.substr(130, 2), "\r\n");
    EXPECT_EQ(text.substr(140), "\r\n");

    EXPECT_EQ(ZQ_UU_Encode((uint32_t)data.size(), data.data(), exact - 1, buf.data(), &used), ZQ_RSBufferOverflow);
    // Lines are written whole or not at all. Two lines take 132, and the 9 bytes left of 141 are
    // too few for the last one, which needs 10.
    EXPECT_EQ(used, 132u);

    // The decoder wants more room than the result takes, so a buffer of exactly 100 bytes is not
    // relied on here.
    std::vector<unsigned char> back(data.size() + 4);
    uint32_t backUsed = 0;
    ASSERT_EQ(ZQ_UU_Decode((uint32_t)text.size(), text.data(), (uint32_t)back.size(), back.data(), &backUsed), 0);
    back.resize(backUsed);
    EXPECT_EQ(back, data);
}

TEST(Base64, DecodeTable)
{
    // In these rows the size needed is three for each group of four characters, complete or not,
    // plus one: a lone "M" needs 4 just as "Man" does, and the two groups of "ManMa" need 7. White
    // space around the groups is ignored, and padding may be absent. Input without any group needs
    // no room at all.
    const struct {
        string in;
        string out;
        uint32_t exact; /* smallest output size that works */
    } cases[] = {
        {"TWFu", "Man", 4},
        {"TQ==", "M", 4},
        {"TWE=", "Ma", 4},
        {" \r\n\tTWFu\r\nTWE=\r\n ", "ManMa", 7},
        {"TQ", "M", 4},
        {"TWFu\r\n", "Man", 4},
        {"  \r\n", "", 0},
        {"", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        unsigned char buf[16];
        uint32_t used = 99;
        ASSERT_EQ(ZQ_UU_Decode((uint32_t)c.in.size(), c.in.data(), c.exact, buf, &used), 0);
        EXPECT_EQ(string((const char *)buf, used), c.out);
        // With nothing to decode the smallest size is 0, and one less would wrap around.
        if (c.exact) {
            EXPECT_EQ(ZQ_UU_Decode((uint32_t)c.in.size(), c.in.data(), c.exact - 1, buf, &used),
                      ZQ_RSBufferOverflow);
        }
    }
}

/* ---- Text views ---- */

ZQ_Text View(const char *s)
{
    // The view points at the caller's characters without copying them, so they must outlive it;
    // the tests pass string literals, which do.
    return ZQ_Text{(uint32_t)strlen(s), s};
}

string Str(const ZQ_Text &t)
{
    // The length has to be used, because a shortened view is not followed by a NUL at its new end.
    return string(t.val, t.len);
}

TEST(TextView, StripAndStripQuotes)
{
    ZQ_Text t = View("\t a b \r\n");
    // Only the view is changed. The characters belong to a literal and cannot be written to.
    ZQ_Text_Strip(&t);
    EXPECT_EQ(Str(t), "a b");
    t = View(" \t ");
    ZQ_Text_Strip(&t);
    EXPECT_EQ(t.len, 0u);

    // Quotes come off only as a matching pair at both ends. A single quote character is left
    // alone, as it cannot be both the opening and the closing one, while two in a row give an
    // empty view.
    const struct {
        const char *in;
        const char *out;
    } quotes[] = {{"\"ab\"", "ab"}, {"'ab'", "ab"}, {"'ab\"", "'ab\""}, {"\"", "\""}, {"\"\"", ""}, {"ab", "ab"}};
    for (const auto &q : quotes) {
        t = View(q.in);
        ZQ_Text_StripQuotes(&t);
        EXPECT_EQ(Str(t), q.out) << q.in;
    }
}

TEST(TextView, Part)
{
    ZQ_Text t = View("a, b,,c"), out;
    // Each character of the second argument is a separator by itself, and a run of them counts as
    // one, so "b,,c" has no empty part between b and c. The part is taken off the front of the
    // view.
    ZQ_Text_Part(&t, ", ", &out);
    EXPECT_EQ(Str(out), "a");
    EXPECT_EQ(Str(t), "b,,c");
    ZQ_Text_Part(&t, ", ", &out);
    EXPECT_EQ(Str(out), "b");
    EXPECT_EQ(Str(t), "c");
    // Without a further separator the rest becomes the part and the view is left empty, which a
    // loop can use as its end condition.
    ZQ_Text_Part(&t, ", ", &out);
    EXPECT_EQ(Str(out), "c");
    EXPECT_EQ(t.len, 0u);
}

TEST(TextView, PartQuoteSafe)
{
    // A separator inside quotes or any of the bracket pairs does not split, and nesting is
    // followed: in "(a,[b,c]),d" only the comma after the closing parenthesis counts. A quote that
    // is never closed protects everything up to the end, so "'a,b,c" comes back as one part. The
    // semicolon is ordinary text here because only the comma is passed as separator.
    const struct {
        const char *in;
        const char *part;
        const char *rest;
    } cases[] = {
        {"a \"b,c\" d,e", "a \"b,c\" d", "e"},
        {"<x,y>,z", "<x,y>", "z"},
        {"(a,[b,c]),d", "(a,[b,c])", "d"},
        {"{a,b};c,d", "{a,b};c", "d"},
        {"'a,b,c", "'a,b,c", ""},
        {"a,b", "a", "b"},
    };
    for (const auto &c : cases) {
        ZQ_Text t = View(c.in), out;
        ZQ_Text_PartQuoteSafe(&t, ",", &out);
        EXPECT_EQ(Str(out), c.part) << c.in;
        EXPECT_EQ(Str(t), c.rest) << c.in;
    }
}

TEST(TextView, QuotedPartAndFindQuoted)
{
    const ZQ_Text t = View("ab\"cd\"ef");
    ZQ_Text out;
    // One quote character serves as both the opening and the closing mark. The source is const and
    // is not consumed, unlike with ZQ_Text_Part.
    ZQ_Text_QuotedPart(&t, "\"", &out);
    EXPECT_EQ(Str(out), "cd");
    EXPECT_EQ(Str(t), "ab\"cd\"ef");
    const ZQ_Text open = View("ab\"cd");
    ZQ_Text_QuotedPart(&open, "\"", &out);
    // An unclosed quote gives an empty part, the same length that an empty pair of quotes would
    // have.
    EXPECT_EQ(out.len, 0u);

    ZQ_Text before, quoted, after;
    const ZQ_Text name = View("Name <a> x <b>");
    ASSERT_TRUE(ZQ_Text_FindQuoted(&name, "<>", &before, &quoted, &after));
    EXPECT_EQ(Str(before), "Name");
    // The quoted part runs from the first opening mark to the last closing one, so marks between
    // them are kept as text.
    EXPECT_EQ(Str(quoted), "a> x <b");
    EXPECT_EQ(after.len, 0u);

    const ZQ_Text spaced = View(" x ( y ) z ");
    ASSERT_TRUE(ZQ_Text_FindQuoted(&spaced, "()", &before, &quoted, &after));
    // All three parts come back without the blanks around them.
    EXPECT_EQ(Str(before), "x");
    EXPECT_EQ(Str(quoted), "y");
    EXPECT_EQ(Str(after), "z");

    for (const char *bad : {"Name <a", "Name a>", "<", "x>  <"}) {
        const ZQ_Text b = View(bad);
        EXPECT_FALSE(ZQ_Text_FindQuoted(&b, "<>", &before, &quoted, &after)) << bad;
        // The previous successful call left x, y and z in these views, so the sum is zero only if
        // a failing call clears them.
        EXPECT_EQ(before.len + quoted.len + after.len, 0u);
    }
}

TEST(TextView, EmptyNumericValue)
{
    const ZQ_Text empty = View(""), digits = View("0123"), mixed = View("12a");
    EXPECT_TRUE(ZQ_Text_Empty(&empty));
    EXPECT_FALSE(ZQ_Text_Empty(&digits));
    // An empty text counts as numeric, so a caller that needs at least one digit has to ask
    // ZQ_Text_Empty as well.
    EXPECT_TRUE(ZQ_Text_Numeric(&empty));
    EXPECT_TRUE(ZQ_Text_Numeric(&digits));
    EXPECT_FALSE(ZQ_Text_Numeric(&mixed));

    // Reading stops at the given length even when more digits follow, as "1234" with length 2
    // gives 12, or at the first character that is no digit. Text without a leading number gives 0,
    // which cannot be told from a real zero. Values beyond the range of int are held at INT_MAX or
    // INT_MIN instead of wrapping.
    const struct {
        const char *in;
        uint32_t len;
        int value;
    } values[] = {
        {"123abc", 6, 123}, {" -42", 4, -42}, {"+7", 2, 7}, {"1234", 2, 12},
        {"x1", 2, 0},       {"", 0, 0},       {"99999999999", 11, INT_MAX}, {"-99999999999", 12, INT_MIN},
    };
    for (const auto &v : values) {
        const ZQ_Text t{v.len, v.in};
        EXPECT_EQ(ZQ_Text_Value(&t), v.value) << v.in;
    }
}

} // namespace
