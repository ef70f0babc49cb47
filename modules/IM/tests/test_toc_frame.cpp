/* FLAP frames and TOC command text against the protocol's own rules and
 * its published examples. */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "toc_frame.h"
#include "zq_status.h"

namespace {

// Builds the six-byte header by hand, with sequence and length high byte first, so that the reader
// is not checked against the writer under test. For 15 bytes of data the length bytes are 0 and
// 15, and the whole frame is 21 bytes.
std::string frame(uint8_t type, uint16_t seq, const std::string &data)
{
    std::string f = {'*', static_cast<char>(type), static_cast<char>(seq >> 8), static_cast<char>(seq & 0xFF),
                     static_cast<char>(data.size() >> 8), static_cast<char>(data.size() & 0xFF)};
    return f + data;
}

// The limit counts the header as well as the data, which is what the two size cases at the edge of
// 2048 rely on.
ZQ_RS read(const std::string &bytes, ZQ_IM_TOCFrameView *f, uint32_t limit = 2048)
{
    return ZQ_IM_TOCFrameRead(reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                              limit, f);
}

TEST(TOCFrameRead, WholeSplitAndBadFrames)
{
    const std::string im = frame(2, 7, std::string("IM_IN:bob:F:hi") + '\0');
    // Incomplete input is pending, not an error, so a caller can read on and try again. The size
    // limit is exact: 2042 bytes of data plus 6 of header make 2048 and pass, while 2043 make 2049
    // and are refused.
    struct {
        const char *label;
        std::string bytes;
        ZQ_RS rs;
    } cases[] = {
        {"nothing", "", ZQ_RSOperationPending},
        {"header cut", im.substr(0, 5), ZQ_RSOperationPending},
        {"data cut", im.substr(0, im.size() - 1), ZQ_RSOperationPending},
        {"whole", im, ZQ_RSNoError},
        {"whole with the next behind", im + im.substr(0, 3), ZQ_RSNoError},
        {"no asterisk", "#" + im.substr(1), ZQ_RSInvalidPDU},
        {"larger than the buffer", frame(2, 1, std::string(2043, 'x')), ZQ_RSInvalidPDU},
        {"exactly the buffer", frame(2, 1, std::string(2042, 'x')), ZQ_RSNoError},
    };
    for (const auto &c : cases) {
        ZQ_IM_TOCFrameView f{};
        EXPECT_EQ(read(c.bytes, &f), c.rs) << c.label;
    }
    ZQ_IM_TOCFrameView f{};
    ASSERT_EQ(read(im, &f), ZQ_RSNoError);
    EXPECT_EQ(f.type, 2);
    EXPECT_EQ(f.sequence, 7);
    // "IM_IN:bob:F:hi" is 14 characters and its NUL makes 15. The size adds the 6 header bytes,
    // which is how far a caller moves on to reach the next frame.
    EXPECT_EQ(f.length, 15u);
    EXPECT_EQ(f.size, 21u);
    /* The oversized header is refused before its data arrives. */
    EXPECT_EQ(read(frame(2, 1, std::string(2043, 'x')).substr(0, 6), &f), ZQ_RSInvalidPDU);
}

TEST(TOCCommandParse, ServerCommands)
{
    // The rows fix these rules: the closing NUL is optional, and what follows a NUL is not read as
    // a command. Message text keeps its own colons, so "hello: there" stays whole. Flags must be T
    // or F, and a buddy update needs a colon behind the flag. A buddy name may have 63 characters
    // but not 64, and an error code needs three digits. An unknown command with a colon, such as
    // CONFIG, succeeds as OTHER.
    struct {
        std::string data;
        ZQ_RS rs;
        ZQ_IM_TOCKind kind;
        std::string name, text;
        int online, code;
    } cases[] = {
        {std::string("SIGN_ON:TOC1.0") + '\0', ZQ_RSNoError, ZQ_IM_TOC_SIGN_ON, "", "", 0, 0},
        {std::string("IM_IN:Bob Smith:F:hello: there") + '\0', ZQ_RSNoError, ZQ_IM_TOC_IM_IN, "Bob Smith",
         "hello: there", 0, 0},
        {"IM_IN:bob:T:auto", ZQ_RSNoError, ZQ_IM_TOC_IM_IN, "bob", "auto", 0, 0},
        {"IM_IN:bob:X:text", ZQ_RSInvalidPDU, ZQ_IM_TOC_OTHER, "", "", 0, 0},
        {"IM_IN:bob", ZQ_RSInvalidPDU, ZQ_IM_TOC_OTHER, "", "", 0, 0},
        {"UPDATE_BUDDY:carol:T:0:12345:0: O", ZQ_RSNoError, ZQ_IM_TOC_UPDATE_BUDDY, "carol", "", 1, 0},
        {"UPDATE_BUDDY:carol:F:0:0:0: ", ZQ_RSNoError, ZQ_IM_TOC_UPDATE_BUDDY, "carol", "", 0, 0},
        {"UPDATE_BUDDY:carol:Q:", ZQ_RSInvalidPDU, ZQ_IM_TOC_OTHER, "", "", 0, 0},
        {"UPDATE_BUDDY:carol:T", ZQ_RSInvalidPDU, ZQ_IM_TOC_OTHER, "", "", 0, 0},
        {"UPDATE_BUDDY:carol", ZQ_RSInvalidPDU, ZQ_IM_TOC_OTHER, "", "", 0, 0},
        {"UPDATE_BUDDY:" + std::string(64, 'n') + ":T:", ZQ_RSInvalidPDU, ZQ_IM_TOC_OTHER, "", "", 0, 0},
        {"UPDATE_BUDDY:" + std::string(63, 'n') + ":T:", ZQ_RSNoError, ZQ_IM_TOC_UPDATE_BUDDY,
         std::string(63, 'n'), "", 1, 0},
        {std::string("ERROR:980") + '\0', ZQ_RSNoError, ZQ_IM_TOC_ERROR, "", "", 0, 980},
        {"ERROR:901:bob", ZQ_RSNoError, ZQ_IM_TOC_ERROR, "", "bob", 0, 901},
        {"ERROR:98", ZQ_RSInvalidPDU, ZQ_IM_TOC_OTHER, "", "", 0, 0},
        {"ERROR:9x0", ZQ_RSInvalidPDU, ZQ_IM_TOC_OTHER, "", "", 0, 0},
        {std::string("PAUSE") + '\0', ZQ_RSNoError, ZQ_IM_TOC_PAUSE, "", "", 0, 0},
        {"PAUSED", ZQ_RSInvalidPDU, ZQ_IM_TOC_OTHER, "", "", 0, 0},
        {"CONFIG:m 1", ZQ_RSNoError, ZQ_IM_TOC_OTHER, "", "", 0, 0},
        {std::string("NICK:") + '\0' + "IM_IN", ZQ_RSNoError, ZQ_IM_TOC_OTHER, "", "", 0, 0},
    };
    for (const auto &c : cases) {
        // Left uninitialized on purpose of the checks below: on success the parser has to set
        // every field they read, including those its command does not use.
        ZQ_IM_TOCCommand cmd;
        ASSERT_EQ(ZQ_IM_TOCCommandParse(reinterpret_cast<const uint8_t *>(c.data.data()),
                                        static_cast<uint32_t>(c.data.size()), &cmd),
                  c.rs)
            << c.data;
        // For a refused command only the status counts; the remaining columns of such a row are
        // not compared.
        if (c.rs != ZQ_RSNoError)
            continue;
        EXPECT_EQ(cmd.kind, c.kind) << c.data;
        // Name and text come as pointer and length and may be null when the command has none. The
        // length bounds the copy, and the empty literal keeps std::string from being built on a
        // null pointer.
        EXPECT_EQ(std::string(cmd.name ? cmd.name : "", cmd.nameLength), c.name) << c.data;
        EXPECT_EQ(std::string(cmd.text ? cmd.text : "", cmd.textLength), c.text) << c.data;
        EXPECT_EQ(cmd.online, c.online) << c.data;
        EXPECT_EQ(cmd.code, c.code) << c.data;
    }
    // A known code gives its own text; one without an entry gives the general text rather than
    // null.
    EXPECT_STREQ(ZQ_IM_TOCErrorText(980), "Incorrect nickname or password");
    EXPECT_STREQ(ZQ_IM_TOCErrorText(999), "Unknown error code");
}

// Runs one writer call on a fresh buffer and returns just the bytes counted in used. For a call
// expected to fail, an empty result therefore means that used was not moved.
std::string written(const std::function<ZQ_RS(ZQ_IM_TOCWriter *)> &put, ZQ_RS expect = ZQ_RSNoError,
                    uint32_t size = 256)
{
    std::vector<uint8_t> buffer(size);
    ZQ_IM_TOCWriter w{buffer.data(), 0, size};
    EXPECT_EQ(put(&w), expect);
    return std::string(reinterpret_cast<char *>(buffer.data()), w.used);
}

// Roasting XORs each character with the key and writes two hex digits: 'p' (70) with 'T' (54)
// gives 24. The seven-character key repeats, so the eighth character, 'd' (64), meets 'T' again
// and gives 30.
TEST(TOCWriter, ArgumentEncodings)
{
    /* The published example: "password" roasted with "Tic/Toc". */
    EXPECT_EQ(written([](ZQ_IM_TOCWriter *w) { return ZQ_IM_TOCPutRoasted(w, "password"); }), "0x6d7325bcbbcc79e0");
    /* A byte equal to the roasting byte still gives two digits. */
    EXPECT_EQ(written([](ZQ_IM_TOCWriter *w) { return ZQ_IM_TOCPutRoasted(w, "Tic"); }), "0x000000");
    // 32 characters would need 66 bytes of the 256 available, so the overflow comes from a limit
    // on the password length and not from the buffer.
    EXPECT_EQ(written([](ZQ_IM_TOCWriter *w) { return ZQ_IM_TOCPutRoasted(w, std::string(32, 'a').c_str()); },
                      ZQ_RSBufferOverflow),
              "");
    // Names are lowercased and lose blanks and tabs. Line breaks are refused instead of dropped,
    // as the next case shows, so a name cannot carry a second command line.
    EXPECT_EQ(written([](ZQ_IM_TOCWriter *w) { return ZQ_IM_TOCPutName(w, "Bob Smith\t2"); }), "bobsmith2");
    EXPECT_EQ(written([](ZQ_IM_TOCWriter *w) { return ZQ_IM_TOCPutName(w, "bob\r\ntoc_evil"); },
                      ZQ_RSInvalidParameter),
              "");
    EXPECT_EQ(written([](ZQ_IM_TOCWriter *w) { return ZQ_IM_TOCPutUnchanged(w, "a\nb"); }, ZQ_RSInvalidParameter),
              "");
    // CR, LF and the CR LF pair each become a single <BR>; treating the pair as two characters
    // would double the break. Dollar signs, quotes, brackets of all three kinds and backslashes
    // get a backslash in front.
    struct {
        std::string in, out;
    } quoted[] = {
        {"plain", "\"plain\""},
        {"a\rb", "\"a<BR>b\""},
        {"a\r\nb\nc", "\"a<BR>b<BR>c\""},
        {"cost $5 \"now\"", "\"cost \\$5 \\\"now\\\"\""},
        {"{}[]()\\", "\"\\{\\}\\[\\]\\(\\)\\\\\""},
    };
    // The text is passed with its length, so no NUL is needed. The overflow case after the loop is
    // short by one byte: four escaped dollar signs take 8 and the quotes 2, which makes 10 for a
    // buffer of 9.
    for (const auto &q : quoted)
        EXPECT_EQ(written([&](ZQ_IM_TOCWriter *w) {
                      return ZQ_IM_TOCPutQuoted(w, q.in.data(), static_cast<uint32_t>(q.in.size()));
                  }),
                  q.out);
    /* What does not fit leaves the writer as it was. */
    EXPECT_EQ(written([](ZQ_IM_TOCWriter *w) { return ZQ_IM_TOCPutQuoted(w, "$$$$", 4); }, ZQ_RSBufferOverflow, 9),
              "");
}

TEST(TOCWriter, FrameHeader)
{
    uint8_t buffer[32];
    ZQ_IM_TOCWriter w{buffer, 0, sizeof buffer};
    // The header is begun before the data is known; the length is filled in by
    // ZQ_IM_TOCFinishFrame, so that call must come after the last put.
    ASSERT_EQ(ZQ_IM_TOCStartFrame(&w, 2, 0x1234), ZQ_RSNoError);
    // The count of 14 includes the literal's NUL behind its 13 characters, and it is the length
    // expected in the header.
    ASSERT_EQ(ZQ_IM_TOCPutRaw(&w, "toc_init_done", 14), ZQ_RSNoError);
    ZQ_IM_TOCFinishFrame(&w);
    const uint8_t head[] = {'*', 2, 0x12, 0x34, 0, 14};
    EXPECT_EQ(memcmp(buffer, head, sizeof head), 0);
    ZQ_IM_TOCFrameView f{};
    // Reading the result back checks that used covers header and data together, 20 bytes here; a
    // smaller value would leave the frame pending.
    ASSERT_EQ(ZQ_IM_TOCFrameRead(buffer, w.used, 2048, &f), ZQ_RSNoError);
    EXPECT_EQ(f.length, 14u);
}

}  // namespace
