/* The CSV reader: records cut from pieces of any size (line ends split
 * between pieces, line ends inside quoted fields, a last record without a
 * line end, a UTF-8 byte-order mark at the start) and the fields of a record (RFC 4180 with blanks around
 * fields). */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csv_reader.h"

namespace {

// Checks the CSV reader in two stages: a text cut into records through Feed and Finish, and one
// record split into values by Fields. The records helper plays a text into a fresh reader in
// pieces of a chosen size and collects what the sink receives as Got values. Finish has to follow
// the last Feed, since a last record without a line end is still pending then.
struct Got {
    std::string record;
    unsigned line;
    bool tooLong;
    bool operator==(const Got &o) const { return record == o.record && line == o.line && tooLong == o.tooLong; }
};

std::ostream &operator<<(std::ostream &os, const Got &g)
{
    return os << "{" << testing::PrintToString(g.record) << " @" << g.line << (g.tooLong ? " long" : "") << "}";
}

/* The records of the text fed in pieces of the size (0: whole). */
std::vector<Got> records(const std::string &text, size_t piece)
{
    std::vector<Got> out;
    zq_csv::Records r;
    auto sink = [&](const std::string &rec, unsigned line, bool tooLong) { out.push_back({rec, line, tooLong}); };
    // For a piece of 0 the step is one more than the text's length, so the loop runs once over the
    // whole text. An empty text feeds nothing and goes straight to Finish.
    const size_t step = piece == 0 ? text.size() + 1 : piece;
    for (size_t at = 0; at < text.size(); at += step)
        r.Feed(text.data() + at, std::min(step, text.size() - at), sink);
    r.Finish(sink);
    return out;
}

TEST(CsvRecords, LineEndsInAnyPieces)
{
    struct Case {
        const char *label;
        std::string text;
        std::vector<Got> want;
    };
    const std::vector<Case> cases = {
        {"CR LF", "a,b\r\nc,d\r\n", {{"a,b", 1, false}, {"c,d", 2, false}}},
        {"LF", "a,b\nc,d\n", {{"a,b", 1, false}, {"c,d", 2, false}}},
        {"CR", "a,b\rc,d\r", {{"a,b", 1, false}, {"c,d", 2, false}}},
        {"no line end at the end", "a,b\r\nc,d", {{"a,b", 1, false}, {"c,d", 2, false}}},
        {"empty lines skipped", "a\r\n\r\n\nb\n", {{"a", 1, false}, {"b", 4, false}}},
        {"quoted line ends kept", "\"x\r\ny\",z\r\n\"p\nq\"\n", {{"\"x\r\ny\",z", 1, false}, {"\"p\nq\"", 3, false}}},
        {"doubled quotes", "\"a\"\"\r\nb\"\r\nc\r\n", {{"\"a\"\"\r\nb\"", 1, false}, {"c", 3, false}}},
        {"nothing", "", {}},
        {"a byte-order mark skipped", "\xEF\xBB\xBF\"a\",b\r\nc\r\n", {{"\"a\",b", 1, false}, {"c", 2, false}}},
        {"only a byte-order mark", "\xEF\xBB\xBF", {}},
        {"a mark's start is text", "\xEF\xBB,x\n", {{"\xEF\xBB,x", 1, false}}},
        {"a mark's start alone is text", "\xEF", {{"\xEF", 1, false}}},
        {"a mark later is text", "a\n\xEF\xBB\xBF\n", {{"a", 1, false}, {"\xEF\xBB\xBF", 2, false}}},
        {"a stray quote in an unquoted value", "a,24\" b\r\nc,d\r\n", {{"a,24\" b", 1, false}, {"c,d", 2, false}}},
        {"a quote after a closing one", "\"a\"b\"\nc\n", {{"\"a\"b\"", 1, false}, {"c", 2, false}}},
        {"a quote opens after blanks", "x, \"a\nb\"\nc\n", {{"x, \"a\nb\"", 1, false}, {"c", 3, false}}},
    };
    for (const Case &c : cases) {
        // Pieces of 1 part each CR from its LF and the bytes of the mark from each other; the
        // result must not depend on the cuts.
        for (size_t piece : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(7)}) {
            SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(records(c.text, piece), c.want);
        }
    }
}

TEST(CsvRecords, TooLongRecordsAreMarked)
{
    const std::string big(zq_csv::kRecordMax + 10, 'x');
    auto got = records("a\n" + big + "\nb\n", 1000);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[1].tooLong);
    // The record is cut to the limit, not dropped, and its 10 surplus bytes must not run into the
    // next record.
    EXPECT_EQ(got[1].record.size(), zq_csv::kRecordMax);
    EXPECT_EQ(got[2], (Got{"b", 3, false}));
    /* Exactly at the limit is not too long. */
    got = records(std::string(zq_csv::kRecordMax, 'y'), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].tooLong);
}

TEST(CsvFields, QuotedUnquotedAndBlanks)
{
    struct Case {
        std::string record;
        bool ok;
        std::vector<std::string> fields;
    };
    // Blanks outside the quotes are dropped and those inside kept. A quote within an unquoted
    // value is refused here, although the record cutter lets it pass as text.
    const std::vector<Case> cases = {
        {"\"a\",\"b\"", true, {"a", "b"}},
        {"a,b,c", true, {"a", "b", "c"}},
        {"\"a, b\",\"c\"\"d\"", true, {"a, b", "c\"d"}},
        {"\"a\",,\"c\"", true, {"a", "", "c"}},
        {" \"a\" ,\t\"b\"\t", true, {"a", "b"}},
        {"  x y  , z", true, {"x y", "z"}},
        {"\"line\r\nbreak\"", true, {"line\r\nbreak"}},
        {",", true, {"", ""}},
        {"\"a\",", true, {"a", ""}},
        {"\"a\"x", false, {}},
        {"a\"b", false, {}},
        {"\"open", false, {}},
        {"\"a\" \"b\"", false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.record));
        std::vector<std::string> fields;
        EXPECT_EQ(zq_csv::Fields(c.record, &fields), c.ok);
        // For a refused record the contents of the vector are left open, so they are not compared.
        if (c.ok) {
            EXPECT_EQ(fields, c.fields);
        }
    }
}

} // namespace
