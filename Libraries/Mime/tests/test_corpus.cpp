/* Realistic messages from tests/data parse without error, the same way
 * whatever the chunk size. */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mime_log.h"

using namespace mimetest;

namespace {

std::string ReadFixture(const std::string &name)
{
    return ReadFile(std::string(ZQ_TEST_DATA_DIR) + "/" + name);
}

/* Decoded body per part label and the summaries in order. */
struct Parts {
    // A stack of the labels started and not yet ended, innermost last. A body callback carries no
    // label, so its bytes are credited to the top of this stack.
    std::vector<std::string> open, summaries;
    std::map<std::string, std::string> bodies;

    static Parts *Of(void *tag) { return static_cast<Parts *>(tag); }
    static void Start(void *tag, const char *label) { Of(tag)->open.push_back(label); }
    static void End(void *tag, const char *) { Of(tag)->open.pop_back(); }
    static void Body(void *tag, uint32_t len, const char *bytes)
    {
        Parts *p = Of(tag);
        // back() needs an open part, so body bytes have to arrive between a part's start and its
        // end. Text behind a nested part that has ended goes to the enclosing label again.
        p->bodies[p->open.back()].append(bytes, len);
    }
    static void Summary(void *tag, const char *label, const char *type, const char *,
                        const char *disposition, const char *id, const ZQ_WCHAR *subject,
                        const char *fileName)
    {
        // An empty value still leaves its separating blank, so a text part without disposition,
        // id, subject and file name ends in four blanks. The unnamed argument behind the type is
        // not recorded.
        Of(tag)->summaries.push_back(std::string(label) + " " + type + " " + disposition + " " +
                                     id + " " + Utf8(subject) + " " + fileName);
    }
};

Parts ParseParts(const std::string &msg, size_t step)
{
    Parts parts;
    ZQ_Mime_Parser *p = nullptr;
    EXPECT_EQ(ZQ_Mime_ParserCreate(&p, nullptr, FALSE), 0);
    ZQ_Mime_UserDataSet(p, &parts);
    ZQ_Mime_PartHandlerSet(p, Parts::Start, Parts::End);
    ZQ_Mime_BodyHandlerSet(p, Parts::Body);
    ZQ_Mime_SummaryHandlerSet(p, Parts::Summary);
    // Five bytes with a step of 2 go in as 2, 2 and 1. The final flag goes with the last piece,
    // and each call before it must answer ZQ_RSIncomplete. A step of 0 would not advance.
    for (size_t pos = 0; pos < msg.size(); pos += step) {
        size_t n = std::min(step, msg.size() - pos);
        bool last = pos + n == msg.size();
        EXPECT_EQ(ZQ_Mime_Parse(p, (uint32_t)n, msg.data() + pos, last ? TRUE : FALSE, nullptr),
                  last ? 0 : ZQ_RSIncomplete);
    }
    // Each start must have had its end once the final piece is parsed.
    EXPECT_TRUE(parts.open.empty());
    ZQ_Mime_ParserDestroy(p);
    return parts;
}

struct Fixture {
    const char *file;
    std::vector<std::string> summaries;
};

class Corpus : public ::testing::TestWithParam<Fixture> {};

TEST_P(Corpus, ParsesTheSameInAnyChunks)
{
    const Fixture &f = GetParam();
    std::string msg = ReadFixture(f.file);
    // An empty message would take ParseParts through its loop without a single parse call, so a
    // fixture that gave no bytes stops here.
    ASSERT_FALSE(msg.empty());

    Outcome whole = Feed(msg, 0, kAll);
    EXPECT_EQ(whole.rs, 0);
    for (size_t step : {1, 5, 100, 2048}) {
        Outcome pieces = Feed(msg, step, kAll);
        EXPECT_EQ(pieces.rs, 0);
        EXPECT_EQ(pieces.log, whole.log) << "step " << step;
    }
    Parts parts = ParseParts(msg, 2048);
    EXPECT_EQ(parts.summaries, f.summaries);
}

// The first subject literal is split behind \x9F because the letter e is a hex digit and would be
// read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Mime, Corpus,
    ::testing::Values(
        Fixture{"plain.eml",
                {"0 text/plain   Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln "}},
        Fixture{"alternative.eml",
                {"0 multipart/alternative   Our February offers ", "0.1 text/plain    ",
                 "0.2 text/html    "}},
        Fixture{"attachments.eml",
                {"0 multipart/mixed   Photos and the report ", "0.1 text/plain    ",
                 "0.2 image/png attachment photo.png@example.net  photo.png",
                 "0.3 application/pdf attachment   Quarterly report.pdf"}},
        Fixture{"nested.eml",
                {"0 multipart/mixed   Fwd: Meeting notes ", "0.1 text/plain    ",
                 "0.2 message/rfc822 inline   ", "0.2.0 multipart/alternative   Meeting notes ",
                 "0.2.0.1 text/plain    ", "0.2.0.2 text/html    ",
                 "0.3 application/octet-stream attachment   data.bin"}}),
    [](const ::testing::TestParamInfo<Fixture> &p) {
        std::string n = p.param.file;
        // googletest accepts letters, digits and underscores in a test name, so the file name is
        // cut at its first dot: plain.eml becomes plain.
        return n.substr(0, n.find('.'));
    });

TEST(MimeCorpus, DecodedBodies)
{
    Parts plain = ParseParts(ReadFixture("plain.eml"), 2048);
    EXPECT_EQ(plain.bodies["0"].substr(0, 11), "Hallo Bob,\r");

    Parts alt = ParseParts(ReadFixture("alternative.eml"), 100);
    EXPECT_EQ(alt.bodies["0.1"], "Dear customer,\r\n\r\nthis month everything costs 20 \xE2\x82\xAC "
                                 "less. Visit https://shop.example/offers for details.\r\n");
    EXPECT_NE(alt.bodies["0.2"].find("<a href=\"https://shop.example/offers\">"),
              std::string::npos);

    Parts att = ParseParts(ReadFixture("attachments.eml"), 1);
    std::string png;
    // 768 bytes, each value three times with NUL, CR and LF among them, so the decoded image must
    // match byte for byte although the message went in one byte at a time.
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 256; ++i)
            png += (char)i;
    EXPECT_EQ(att.bodies["0.2"], png);
    EXPECT_EQ(att.bodies["0.3"].substr(0, 8), "%PDF-1.4");
    EXPECT_EQ(att.bodies["0.3"].back(), '\n');

    Parts nested = ParseParts(ReadFixture("nested.eml"), 3);
    EXPECT_EQ(nested.bodies["0.2.0.1"], "Notes: budget approved.");
    std::string bin = nested.bodies["0.3"];
    // An ASSERT, because front() and back() below need a string that is not empty.
    ASSERT_EQ(bin.size(), 255u); /* 1..255 without CR, LF written as CR LF */
    EXPECT_EQ(bin.front(), '\x01');
    EXPECT_EQ(bin.back(), '\xFF');
}

} // namespace
