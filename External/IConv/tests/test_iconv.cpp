// Character-set conversion facade: GSM-7 pairs, system pass-through and whole
// texts into new blocks.
#include "zq_iconv.h"
#include "zq_mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

struct Conv {
    size_t rc;
    int err;         // errno when rc is ZQ_ICONV_ERROR, else 0
    size_t consumed; // input bytes used
    std::string out; // bytes written
};

// One zq_iconv call with `room` bytes of output room; checks that nothing is
// written beyond what the call reports.
Conv convert(const char *to, const char *from, const std::string &in, size_t room = 256)
{
    zq_iconv_t cd = zq_iconv_open(to, from);
    EXPECT_NE(cd, nullptr) << from << " -> " << to;
    if (cd == nullptr)
        return {ZQ_ICONV_ERROR, errno, 0, {}};
    std::string buf(room + 8, '\x7e');
    const char *ip = in.data();
    size_t il = in.size();
    char *op = &buf[0];
    size_t ol = room;
    errno = 0;
    const size_t rc = zq_iconv(cd, &ip, &il, &op, &ol);
    const int err = rc == ZQ_ICONV_ERROR ? errno : 0;
    EXPECT_EQ(zq_iconv_close(cd), 0);

    Conv c{rc, err, size_t(ip - in.data()), buf.substr(0, size_t(op - buf.data()))};
    EXPECT_EQ(c.consumed + il, in.size());
    EXPECT_EQ(c.out.size() + ol, room);
    EXPECT_EQ(buf.substr(c.out.size()), std::string(room + 8 - c.out.size(), '\x7e'))
        << "written beyond the reported output";
    return c;
}

// "A€{Ωé}" and friends in each form.
const std::string kUtf8 = "Hi \xE2\x82\xAC{x} \xCE\xA9\xC3\xA9\xC3\xA7@$_\n";
const char kGsmBytes[] = "Hi \x1B\x65\x1B\x28x\x1B\x29 \x15\x05\x09\x00\x02\x11\n";
const std::string kGsm(kGsmBytes, sizeof kGsmBytes - 1);

std::string ucs2le(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

TEST(IConvOpen, UnknownNamesFailWithEinval)
{
    const char *names[][2] = {
        {"GSM-7", "NO-SUCH-CHARSET"}, {"NO-SUCH-CHARSET", "GSM-7"}, {"UTF-8", "NO-SUCH"},
        {"GSM-8", "UTF-8"},           {"", "UTF-8"},                {"GSM-7", ""},
    };
    for (const auto &n : names) {
        errno = 0;
        EXPECT_EQ(zq_iconv_open(n[0], n[1]), nullptr) << n[0] << " <- " << n[1];
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(zq_iconv_open(nullptr, "UTF-8"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(IConvOpen, NamesIgnoreCase)
{
    EXPECT_EQ(convert("gsm-7", "utf-8", "\xE2\x82\xAC").out, "\x1B\x65");
    EXPECT_EQ(convert("Utf-8", "Gsm-7", "\x1B\x65").out, "\xE2\x82\xAC");
}

TEST(IConvGsm, Utf8BothWays)
{
    const Conv enc = convert("GSM-7", "UTF-8", kUtf8);
    EXPECT_EQ(enc.rc, 0u);
    EXPECT_EQ(enc.out, kGsm);

    const Conv dec = convert("UTF-8", "GSM-7", kGsm);
    EXPECT_EQ(dec.rc, 0u);
    EXPECT_EQ(dec.out, kUtf8);
}

TEST(IConvGsm, Ucs2leBothWays)
{
    const std::string ucs = ucs2le(u"Hi \u20AC{x} \u03A9\u00E9\u00E7@$_\n");
    EXPECT_EQ(convert("GSM-7", "UCS-2LE", ucs).out, kGsm);
    EXPECT_EQ(convert("UCS-2LE", "GSM-7", kGsm).out, ucs);
}

TEST(IConvGsm, EveryCharacterRoundTrips)
{
    std::string gsm;
    for (int c = 0; c < 128; ++c)
        if (c != 0x1B)
            gsm += static_cast<char>(c);
    gsm += "\x1B\x0A\x1B\x14\x1B\x28\x1B\x29\x1B\x2F\x1B\x3C\x1B\x3D\x1B\x3E\x1B\x40\x1B\x65";
    for (const char *via : {"UTF-8", "UCS-2LE", "UTF-16", "UCS-4BE"}) {
        const Conv there = convert(via, "GSM-7", gsm, 1024);
        ASSERT_EQ(there.rc, 0u) << via;
        const Conv back = convert("GSM-7", via, there.out, 1024);
        EXPECT_EQ(back.rc, 0u) << via;
        EXPECT_EQ(back.out, gsm) << via;
    }
    EXPECT_EQ(convert("GSM-7", "GSM-7", gsm).out, gsm);
}

TEST(IConvGsm, FoldsCountAsIrreversible)
{
    // e with circumflex, capital Alpha and C with cedilla lose their identity.
    const Conv c = convert("GSM-7", "UTF-8", "\xC3\xAA\xCE\x91\xC3\x87\xC3\xA9");
    EXPECT_EQ(c.rc, 3u);
    EXPECT_EQ(c.out, "eA\x09\x05");
}

TEST(IConvGsm, UnencodableCharacterStopsAtIt)
{
    // Three UTF-8 bytes of a CJK character between "ab" and "c".
    const Conv c = convert("GSM-7", "UTF-8", "ab\xE4\xB8\xAD" "c");
    EXPECT_EQ(c.rc, ZQ_ICONV_ERROR);
    EXPECT_EQ(c.err, EILSEQ);
    EXPECT_EQ(c.consumed, 2u);
    EXPECT_EQ(c.out, "ab");

    const Conv u = convert("GSM-7", "UCS-2LE", ucs2le(u"a`b"));
    EXPECT_EQ(u.err, EILSEQ);
    EXPECT_EQ(u.consumed, 2u);
    EXPECT_EQ(u.out, "a");
}

TEST(IConvGsm, CharacterOfSeveralCodePoints)
{
    // 0x88 0x62 is E with circumflex and a combining macron; the decoder
    // releases the mark one step late: it is dropped, nothing else is lost.
    const Conv c = convert("GSM-7", "BIG5-HKSCS", "a\x88\x62" "b");
    EXPECT_EQ(c.rc, 2u);
    EXPECT_EQ(c.consumed, 4u);
    EXPECT_EQ(c.out, "aEb");

    // With room for the E only: the b is the character that does not fit.
    const Conv full = convert("GSM-7", "BIG5-HKSCS", "\x88\x62" "b", 1);
    EXPECT_EQ(full.err, E2BIG);
    EXPECT_EQ(full.consumed, 2u);
    EXPECT_EQ(full.out, "E");
}

TEST(IConvGsm, CallerCanStepPastAnError)
{
    const std::string in = ucs2le(u"x\u4E2Dy\u00FEz");
    zq_iconv_t cd = zq_iconv_open("GSM-7", "UCS-2LE");
    ASSERT_NE(cd, nullptr);
    char buf[16];
    const char *ip = in.data();
    size_t il = in.size();
    char *op = buf;
    size_t ol = sizeof buf;
    while (zq_iconv(cd, &ip, &il, &op, &ol) == ZQ_ICONV_ERROR) {
        ASSERT_EQ(errno, EILSEQ);
        ASSERT_GE(il, 2u);
        ip += 2;
        il -= 2;
        *op++ = '?';
        --ol;
    }
    zq_iconv_close(cd);
    EXPECT_EQ(std::string(buf, size_t(op - buf)), "x?y?z");
}

TEST(IConvGsm, EscapePairNeedsTwoBytesOfRoom)
{
    const Conv c = convert("GSM-7", "UTF-8", "a{", 2);
    EXPECT_EQ(c.rc, ZQ_ICONV_ERROR);
    EXPECT_EQ(c.err, E2BIG);
    EXPECT_EQ(c.consumed, 1u);
    EXPECT_EQ(c.out, "a");

    const Conv e = convert("GSM-7", "UCS-2LE", ucs2le(u"\u20AC"), 1);
    EXPECT_EQ(e.err, E2BIG);
    EXPECT_EQ(e.consumed, 0u);
    EXPECT_EQ(e.out, "");

    EXPECT_EQ(convert("GSM-7", "UTF-8", "a{", 3).out, "a\x1B\x28");
    EXPECT_EQ(convert("GSM-7", "GSM-7", "a\x1B\x28", 2).err, E2BIG);
}

TEST(IConvGsm, IncompleteSourceSequence)
{
    const Conv c = convert("GSM-7", "UTF-8", "a\xC3");
    EXPECT_EQ(c.rc, ZQ_ICONV_ERROR);
    EXPECT_EQ(c.err, EINVAL);
    EXPECT_EQ(c.consumed, 1u);
    EXPECT_EQ(c.out, "a");

    const Conv bad = convert("GSM-7", "UTF-8", "a\xFF" "b");
    EXPECT_EQ(bad.err, EILSEQ);
    EXPECT_EQ(bad.consumed, 1u);
    EXPECT_EQ(bad.out, "a");
}

TEST(IConvGsm, InvalidGsmInputStopsAtTheByte)
{
    struct Case {
        std::string in;
        size_t consumed;
        std::string out;
    } cases[] = {
        {"ab\x80" "c", 2, "ab"},
        {"a\x1B\xC1" "b", 1, "a"},
    };
    for (const Case &k : cases) {
        for (const char *to : {"UTF-8", "GSM-7"}) {
            const Conv c = convert(to, "GSM-7", k.in);
            EXPECT_EQ(c.rc, ZQ_ICONV_ERROR) << to;
            EXPECT_EQ(c.err, EILSEQ) << to;
            EXPECT_EQ(c.consumed, k.consumed) << to;
            EXPECT_EQ(c.out, k.out) << to;
        }
    }
}

TEST(IConvGsm, EscapePairTheTableLacksReadsAsDefaultCharacter)
{
    // 0x1B 0x41 shows 'A', 0x1B 0x1B a space; both count as irreversible.
    for (const char *to : {"UTF-8", "GSM-7"}) {
        const Conv c = convert(to, "GSM-7", "a\x1B\x41" "b\x1B\x1B" "c\x1B\x65");
        EXPECT_EQ(c.rc, 2u) << to;
        EXPECT_EQ(c.out, std::string(to) == "GSM-7" ? "aAb c\x1B\x65" : "aAb c\xE2\x82\xAC") << to;
    }
}

// A lone 0x1B at the end is the first half of a pair ("\u20AC" is 1B 65):
// incomplete input, left where it is, as iconv(3) leaves a cut sequence.
TEST(IConvGsm, LoneTrailingEscapeIsIncompleteInput)
{
    for (const char *to : {"UTF-8", "UCS-2LE", "GSM-7"}) {
        const Conv c = convert(to, "GSM-7", std::string("A\x1B"));
        EXPECT_EQ(c.rc, ZQ_ICONV_ERROR) << to;
        EXPECT_EQ(c.err, EINVAL) << to;
        EXPECT_EQ(c.consumed, 1u) << to;
        EXPECT_EQ(c.out.size(), std::string(to) == "UCS-2LE" ? 2u : 1u) << to;
    }
}

// A converter fed in pieces: a text of extension characters (TS 23.038
// 6.2.1.1) cut at every point gives the same text as fed whole; what a call
// leaves in its input goes in front of the next piece.
TEST(IConvGsm, EveryCutOfEscapePairsGivesTheWholeText)
{
    const std::string gsm = "\x1B\x65\x1B\x28\x1B\x29x\x1B\x3C\x1B\x3E\x1B\x3D\x1B\x14\x1B\x40\x1B\x2F\x1B\x0A";
    const std::string utf8 = "\xE2\x82\xAC{}x[]~^|\\\x0C";
    for (const char *to : {"UTF-8", "GSM-7"}) {
        const std::string want = std::string(to) == "GSM-7" ? gsm : utf8;
        for (size_t cut = 0; cut <= gsm.size(); cut++) {
            SCOPED_TRACE(std::string(to) + " cut at " + std::to_string(cut));
            zq_iconv_t cd = zq_iconv_open(to, "GSM-7");
            ASSERT_NE(cd, nullptr);
            std::string out, pending;
            for (const std::string &piece : {gsm.substr(0, cut), gsm.substr(cut)}) {
                const std::string in = pending + piece;
                const char *ip = in.data();
                size_t il = in.size();
                char buf[64];
                char *op = buf;
                size_t ol = sizeof buf;
                const size_t rc = zq_iconv(cd, &ip, &il, &op, &ol);
                if (rc == ZQ_ICONV_ERROR) {
                    EXPECT_EQ(errno, EINVAL);
                    EXPECT_EQ(il, 1u);
                    EXPECT_EQ(*ip, '\x1B');
                }
                out.append(buf, size_t(op - buf));
                pending.assign(ip, il);
            }
            EXPECT_EQ(out, want);
            EXPECT_EQ(pending, "");
            zq_iconv_close(cd);
        }
    }
}

TEST(IConvGsm, TargetCannotHoldCharacter)
{
    // Capital Delta has no ISO-8859-1 code: the input stays at it.
    const Conv c = convert("ISO-8859-1", "GSM-7", "a\x10" "b");
    EXPECT_EQ(c.rc, ZQ_ICONV_ERROR);
    EXPECT_EQ(c.err, EILSEQ);
    EXPECT_EQ(c.consumed, 1u);
    EXPECT_EQ(c.out, "a");

    const Conv euro = convert("ISO-8859-1", "GSM-7", "a\x1B\x65");
    EXPECT_EQ(euro.err, EILSEQ);
    EXPECT_EQ(euro.consumed, 1u);

    EXPECT_EQ(convert("WINDOWS-1252", "GSM-7", "a\x1B\x65").out, "a\x80");
}

TEST(IConvGsm, TargetOutputFull)
{
    // The small e with acute takes two UTF-8 bytes.
    const Conv c = convert("UTF-8", "GSM-7", "a\x05", 2);
    EXPECT_EQ(c.rc, ZQ_ICONV_ERROR);
    EXPECT_EQ(c.err, E2BIG);
    EXPECT_EQ(c.consumed, 1u);
    EXPECT_EQ(c.out, "a");
}

TEST(IConvGsm, ByteOrderMarkOfSourceIsConsumed)
{
    const Conv c = convert("GSM-7", "UTF-16", std::string("\xFF\xFE" "A\x00\xAC\x20", 6));
    EXPECT_EQ(c.rc, 0u);
    EXPECT_EQ(c.consumed, 6u);
    EXPECT_EQ(c.out, "A\x1B\x65");
}

TEST(IConvPassThrough, Conversions)
{
    struct Case {
        const char *to, *from;
        std::string in, out;
    } cases[] = {
        {"UTF-8", "ISO-8859-1", "\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
        {"UTF-8", "WINDOWS-1252", "\x80 5", "\xE2\x82\xAC 5"},
        {"UCS-2LE", "US-ASCII", "ok", std::string("o\0k\0", 4)},
        {"ISO-8859-1", "UTF-8", "\xC3\xBC", "\xFC"},
    };
    for (const Case &k : cases) {
        const Conv c = convert(k.to, k.from, k.in);
        EXPECT_EQ(c.rc, 0u) << k.from << " -> " << k.to;
        EXPECT_EQ(c.out, k.out) << k.from << " -> " << k.to;
    }
}

TEST(IConvPassThrough, ErrorsAreIconvs)
{
    const Conv ilseq = convert("US-ASCII", "UTF-8", "a\xC3\xA9");
    EXPECT_EQ(ilseq.err, EILSEQ);
    EXPECT_EQ(ilseq.consumed, 1u);

    const Conv full = convert("UTF-8", "ISO-8859-1", "a\xE9", 2);
    EXPECT_EQ(full.err, E2BIG);
    EXPECT_EQ(full.out, "a");

    const Conv incomplete = convert("UTF-16LE", "UTF-8", "a\xE2\x82");
    EXPECT_EQ(incomplete.err, EINVAL);
    EXPECT_EQ(incomplete.consumed, 1u);
}

TEST(IConvCalls, BadArgumentsAndReset)
{
    const char *ip = "a";
    size_t il = 1;
    char buf[4];
    char *op = buf;
    size_t ol = sizeof buf;

    errno = 0;
    EXPECT_EQ(zq_iconv(nullptr, &ip, &il, &op, &ol), ZQ_ICONV_ERROR);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(zq_iconv_close(nullptr), 0);

    for (const char *from : {"UTF-8", "GSM-7"}) {
        zq_iconv_t cd = zq_iconv_open("GSM-7", from);
        ASSERT_NE(cd, nullptr);
        errno = 0;
        EXPECT_EQ(zq_iconv(cd, &ip, &il, nullptr, &ol), ZQ_ICONV_ERROR);
        EXPECT_EQ(errno, EFAULT);
        EXPECT_EQ(zq_iconv(cd, nullptr, nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(zq_iconv(cd, nullptr, nullptr, &op, &ol), 0u);
        EXPECT_EQ(op, buf);
        zq_iconv_close(cd);
    }
}

TEST(IConvCalls, ResetWritesTargetClosingSequence)
{
    // A stateful target: the shift back to ASCII comes with the reset.
    zq_iconv_t cd = zq_iconv_open("ISO-2022-JP", "GSM-7");
    ASSERT_NE(cd, nullptr);
    char buf[32];
    char *op = buf;
    size_t ol = sizeof buf;
    const std::string in = "\x10"; // capital Delta: JIS X 0208 in ISO-2022-JP
    const char *ip = in.data();
    size_t il = in.size();
    ASSERT_EQ(zq_iconv(cd, &ip, &il, &op, &ol), 0u);
    const size_t before = size_t(op - buf);
    EXPECT_EQ(zq_iconv(cd, nullptr, nullptr, &op, &ol), 0u);
    EXPECT_EQ(std::string(buf + before, op), "\x1B(B");
    zq_iconv_close(cd);
}

// Converters are kept after their close and handed out again: an open after
// a close starts in the initial state whatever the closed one was in.
std::string convertOnce(zq_iconv_t cd, const std::string &in)
{
    char buf[64];
    char *op = buf;
    size_t ol = sizeof buf;
    const char *ip = in.data();
    size_t il = in.size();
    EXPECT_NE(zq_iconv(cd, &ip, &il, &op, &ol), ZQ_ICONV_ERROR);
    return std::string(buf, op);
}

TEST(IConvCalls, ReopenedConverterStartsInInitialState)
{
    for (const char *from : {"UTF-8", "GSM-7"}) {
        const std::string delta = std::string(from) == "GSM-7" ? "\x10" : "\xCE\x94";
        zq_iconv_t cd = zq_iconv_open("ISO-2022-JP", from);
        ASSERT_NE(cd, nullptr);
        const std::string shifted = convertOnce(cd, delta);
        EXPECT_EQ(shifted.substr(0, 3), "\x1B$B") << from;
        EXPECT_EQ(zq_iconv_close(cd), 0); // closed in the shifted state
        cd = zq_iconv_open("ISO-2022-JP", from);
        ASSERT_NE(cd, nullptr);
        EXPECT_EQ(convertOnce(cd, "A"), "A") << from; // no shift back first
        EXPECT_EQ(convertOnce(cd, delta), shifted) << from;
        zq_iconv_close(cd);
    }
}

TEST(IConvCalls, ManyPairsOpenAndCloseInAnyOrder)
{
    static const char *const kFrom[] = {"UTF-8",      "ISO-8859-1", "ISO-8859-2", "ISO-8859-5", "ISO-8859-7",
                                        "ISO-8859-15", "WINDOWS-1250", "WINDOWS-1251", "WINDOWS-1252",
                                        "KOI8-R",     "CP850",      "CP437",      "MACINTOSH",  "ISO-8859-3",
                                        "ISO-8859-4", "ASCII",      "GSM-7",      "ISO-8859-9", "UTF-7"};
    for (int round = 0; round < 3; round++) {
        std::vector<zq_iconv_t> open;
        for (const char *from : kFrom) {
            open.push_back(zq_iconv_open("UTF-8", from));
            ASSERT_NE(open.back(), nullptr) << from;
        }
        // Every converter is one of its own, also when kept ones come back.
        for (size_t i = 0; i < open.size(); i++)
            for (size_t j = i + 1; j < open.size(); j++)
                EXPECT_NE(open[i], open[j]);
        for (size_t i = 0; i < open.size(); i++)
            EXPECT_EQ(convertOnce(open[i], "Az"), "Az") << kFrom[i];
        if (round % 2)
            std::reverse(open.begin(), open.end());
        for (zq_iconv_t cd : open)
            EXPECT_EQ(zq_iconv_close(cd), 0);
    }
}

// A whole text into a new block (zq_iconv_convert).

struct Converted {
    bool made;
    std::string bytes; // without the terminator
    bool terminated;   // an outUnit-wide NUL follows
};

Converted convertWhole(const char *to, const char *from, const std::string &in, size_t inUnit, size_t outUnit)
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

TEST(IConvConvert, Utf8ToUcs2)
{
    // "Grüße €": ü U+00FC, ß U+00DF, € U+20AC.
    Converted c = convertWhole("UCS-2LE", "UTF-8", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", 1, 2);
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.bytes, ucs2le(u"Gr\u00FC\u00DFe \u20AC"));
    EXPECT_TRUE(c.terminated);
}

TEST(IConvConvert, InvalidBytesBecomeQuestionMarks)
{
    // A stray continuation byte and a cut sequence in the middle: each
    // byte that cannot start a character is one '?'.
    Converted c = convertWhole("UCS-2LE", "UTF-8", "a\x80" "b\xE2\x82" "c", 1, 2);
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.bytes, ucs2le(u"a?b??c"));
    EXPECT_TRUE(c.terminated);
}

TEST(IConvConvert, Ucs2ToUtf8AndLoneSurrogate)
{
    // U+00E9 then a lone high surrogate (not a character) then 'x'.
    std::string in = ucs2le(u"\u00E9") + std::string("\x00\xD8", 2) + ucs2le(u"x");
    Converted c = convertWhole("UTF-8", "UCS-2LE", in, 2, 1);
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.bytes, "\xC3\xA9?x");
    EXPECT_TRUE(c.terminated);
}

TEST(IConvConvert, SurrogatePairsOfUtf16)
{
    // U+1F389 and U+20000 pass between UTF-8 and UTF-16 both ways; in a
    // charset that lacks them each is one '?', a lone half too.
    const std::string utf8 = "a\xF0\x9F\x8E\x89 \xF0\xA0\x80\x80";
    const std::string utf16 = ucs2le(u"a\U0001F389 \U00020000");
    Converted c = convertWhole("UTF-16LE", "UTF-8", utf8, 1, 2);
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.bytes, utf16);
    c = convertWhole("UTF-8", "UTF-16LE", utf16, 2, 1);
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.bytes, utf8);
    c = convertWhole("ISO-8859-1", "UTF-16LE", utf16 + std::string("\x3C\xD8", 2) + ucs2le(u"\u00e9"), 2, 1);
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.bytes, "a? ??\xE9");
    c = convertWhole("GB18030", "UTF-16LE", utf16, 2, 1);
    ASSERT_TRUE(c.made);
    EXPECT_EQ(c.bytes, "a\x94\x39\xBD\x35 \x95\x32\x82\x36");
}

TEST(IConvConvert, EmptyInputGivesAnEmptyTerminatedBlock)
{
    Converted c = convertWhole("UCS-2LE", "UTF-8", "", 1, 2);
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
