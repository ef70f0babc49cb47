/* IMAP reply lines, literals, Message-IDs and quoted LOGIN arguments, on
 * the sample dialogues of RFC 3501. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "email_imap.h"

namespace {

// One reply as readAll saw it: rs is the result of the last line read, and texts holds the lines
// read before any error. The tagged and ok fields stay 0 unless the tagged line was reached, so an
// error leaves ok at 0.
struct Read {
    ZQ_RS rs;
    std::vector<std::string> texts;
    int tagged = 0;
    int ok = 0;
};

/* Reads every line of a reply up to its tagged line. */
Read readAll(const std::string &data, const char *tag)
{
    // Only rs and texts are given here; tagged and ok take their default of 0.
    Read r{ZQ_RSNoError, {}};
    const char *p = data.data();
    const char *end = p + data.size();
    for (;;) {
        ZQ_Email_IMAPLine line;
        r.rs = ZQ_Email_IMAPLineRead(tag, p, end, &line);
        // The lines gathered so far are returned with the error, and the failing line is not among
        // them. A reply that ends before its tagged line leaves the loop here, as ZQ_RSIncomplete.
        if (r.rs != ZQ_RSNoError)
            return r;
        // The text comes without its "* " or tag and without the CR LF: "* 172 EXISTS" is stored
        // as "172 EXISTS".
        r.texts.emplace_back(line.text, line.end);
        if (line.tagged) {
            r.tagged = 1;
            r.ok = line.ok;
            return r;
        }
        p = line.next;
    }
}

// Writes s as an IMAP literal, its byte count in braces before the bytes: "abc" becomes "{3}", CR
// LF, "abc", and an empty string becomes "{0}" and CR LF alone.
std::string literal(const std::string &s)
{
    return "{" + std::to_string(s.size()) + "}\r\n" + s;
}

}  // namespace

TEST(ImapReply, SelectDialogueOfRfc3501)
{
    const std::string reply = "* 172 EXISTS\r\n* 1 RECENT\r\n* OK [UNSEEN 12] Message 12 is first unseen\r\n"
                              "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n* FLAGS (\\Answered \\Flagged \\Deleted "
                              "\\Seen \\Draft)\r\nA142 OK [READ-WRITE] SELECT completed\r\n";
    Read r = readAll(reply, "A142");
    ASSERT_EQ(r.rs, ZQ_RSNoError);
    // Five untagged lines and the tagged one, which readAll stores too.
    ASSERT_EQ(r.texts.size(), 6u);
    EXPECT_EQ(r.texts[0], "172 EXISTS");
    EXPECT_EQ(r.texts[5], "OK [READ-WRITE] SELECT completed");
    EXPECT_TRUE(r.ok);
    /* Cut anywhere before its last LF, the reply is incomplete. */
    for (size_t cut = 0; cut < reply.size(); cut++)
        EXPECT_EQ(readAll(reply.substr(0, cut), "A142").rs, ZQ_RSIncomplete) << cut;
}

TEST(ImapReply, TaggedStatusWords)
{
    // The ok value expected is 1 only for the whole word OK, so "OKAY" gives 0 although the line
    // itself reads without error. In the ZQ_RSInvalidPDU rows it is 0 because readAll returns
    // before setting it.
    struct Case {
        const char *reply;
        ZQ_RS rs;
        int ok;
    } cases[] = {
        {"a001 OK LOGIN completed\r\n", ZQ_RSNoError, 1},
        {"a001 NO LOGIN failed\r\n", ZQ_RSNoError, 0},
        {"a001 BAD command unknown\r\n", ZQ_RSNoError, 0},
        {"a001 OKAY\r\n", ZQ_RSNoError, 0},
        {"a002 OK done\r\n", ZQ_RSInvalidPDU, 0},  /* another command's tag */
        {"a0011 OK done\r\n", ZQ_RSInvalidPDU, 0}, /* tag only as prefix */
        {"\r\n", ZQ_RSInvalidPDU, 0},
    };
    for (const Case &c : cases) {
        Read r = readAll(c.reply, "a001");
        EXPECT_EQ(r.rs, c.rs) << c.reply;
        EXPECT_EQ(r.ok, c.ok) << c.reply;
    }
}

TEST(ImapReply, LiteralsAreSkippedWhateverTheyHold)
{
    /* Literals holding CR LF, "}" at a line end, and a tag-like line. */
    const std::string h1 = "Message-ID: <1@example.org>\r\n\r\n";
    // These 24 bytes would mislead a reader that looked for line ends inside the literal: "{5}"
    // would announce another literal and "A003 OK fake" would end the reply early.
    const std::string h2 = "X: {5}\r\nA003 OK fake\r\n\r\n";
    const std::string reply = "* 1 FETCH (BODY[HEADER.FIELDS (MESSAGE-ID)] " + literal(h1) + ")\r\n* 2 FETCH (BODY[] " +
                              literal(h2) + " FLAGS (\\Seen))\r\n* 3 FETCH (BODY[] " + literal("") +
                              ")\r\nA003 OK FETCH completed\r\n";
    Read r = readAll(reply, "A003");
    ASSERT_EQ(r.rs, ZQ_RSNoError);
    // Three FETCH lines and the tagged one: a literal and what follows it, such as " FLAGS
    // (\Seen))", belong to the line that announced it.
    ASSERT_EQ(r.texts.size(), 4u);
    EXPECT_TRUE(r.ok);

    ZQ_Email_IMAPLine line;
    ASSERT_EQ(ZQ_Email_IMAPLineRead("A003", reply.data(), reply.data() + reply.size(), &line), ZQ_RSNoError);
    ASSERT_NE(line.lit, nullptr);
    EXPECT_EQ(std::string(line.lit, line.litBytes), h1);
    // The cuts also fall inside the literals, one of them just after "A003 OK fake" and its CR LF,
    // where the reply must still count as incomplete.
    for (size_t cut = 0; cut < reply.size(); cut++)
        EXPECT_EQ(readAll(reply.substr(0, cut), "A003").rs, ZQ_RSIncomplete) << cut;
}

TEST(ImapReply, LiteralAnnouncedBeforeItsBytesArrive)
{
    /* A literal far larger than any buffer: the first line tells where it
     * starts and how long it is while its bytes are still arriving. */
    const std::string head = "* 7 FETCH (BODY[] {4294967295}\r\nFrom: a";
    ZQ_Email_IMAPLine line;
    // The result is ZQ_RSIncomplete, yet lit and litBytes must already be filled in. The size is
    // 2^32 - 1, the largest accepted; one more is ZQ_RSBufferOverflow in the table below.
    EXPECT_EQ(ZQ_Email_IMAPLineRead("A1", head.data(), head.data() + head.size(), &line), ZQ_RSIncomplete);
    EXPECT_EQ(line.litBytes, 4294967295u);
    // The literal is not copied: lit points into the caller's buffer, at the first byte after the
    // announcing CR LF.
    EXPECT_EQ(line.lit, head.data() + head.find("From"));

    struct Case {
        const char *data;
        ZQ_RS rs;
    } bad[] = {
        {"* 7 FETCH (BODY[] {4294967296}\r\n", ZQ_RSBufferOverflow},
        {"* 7 FETCH (BODY[] {}\r\n", ZQ_RSInvalidPDU},
        {"* 7 FETCH (BODY[] {1x}\r\n", ZQ_RSInvalidPDU},
        {"* 7 FETCH (BODY[] 12}\r\n", ZQ_RSInvalidPDU},
    };
    for (const Case &c : bad)
        EXPECT_EQ(ZQ_Email_IMAPLineRead("A1", c.data, c.data + strlen(c.data), &line), c.rs) << c.data;
}

TEST(ImapReply, MessageIds)
{
    // The result is 1 for an id found, 0 for no such field, or an error code. The field is a
    // std::string so that one row can hold a NUL byte. A null id means that only the result is
    // checked.
    struct Case {
        std::string field;
        int result;
        const char *id;
    } cases[] = {
        {"Message-ID: <B27397-0100000@cac.washington.edu>\r\n\r\n", 1, "B27397-0100000@cac.washington.edu"},
        {"message-id: <a@b>\r\n\r\n", 1, "a@b"},
        {"MESSAGE-ID:<a@b>\r\n", 1, "a@b"},
        {"Message-ID:\r\n <folded@example.org>\r\n\r\n", 1, "folded@example.org"},
        {"Message-ID:\r\n\t<tab@example.org>\r\n", 1, "tab@example.org"},
        {"", 0, nullptr},
        {"\r\n", 0, nullptr},
        {"Subject: no id\r\n\r\n", 0, nullptr},
        {"Message-ID: plain@example.org\r\n", ZQ_RSInvalidPDU, nullptr},
        {"Message-ID: <open@example.org\r\n", ZQ_RSInvalidPDU, nullptr},
        {"Message-ID: <>\r\n", ZQ_RSInvalidPDU, nullptr},
        {std::string("Message-ID: <\0a@b>\r\n", 20), ZQ_RSInvalidPDU, nullptr},
        {"Message-ID: <a b@c>\r\n", ZQ_RSInvalidPDU, nullptr},
        {"Message-ID:\r\n\r\n <not-folded@example.org>\r\n", ZQ_RSInvalidPDU, nullptr},
        {"Message-ID: <" + std::string(127, 'x') + ">\r\n", 1, nullptr},
        {"Message-ID: <" + std::string(128, 'x') + ">\r\n", ZQ_RSBufferOverflow, nullptr},
    };
    for (const Case &c : cases) {
        char id[128] = "";
        // The limit of 127 leaves out the terminating NUL, hence the 128 bytes of id: 127
        // characters fit and 128 are ZQ_RSBufferOverflow.
        EXPECT_EQ(ZQ_Email_IMAPMessageId(c.field.data(), c.field.size(), id, 127), c.result) << c.field;
        if (c.id != nullptr) {
            EXPECT_STREQ(id, c.id);
        }
    }
}

TEST(ImapReply, QuotedLoginArguments)
{
    char out[32];
    // The result counts the quotes but not the NUL: 4 + 2 = 6.
    EXPECT_EQ(ZQ_Email_IMAPQuote("fred", out, sizeof out), 6);
    EXPECT_STREQ(out, "\"fred\"");
    // Six characters, a backslash before both the quote and the backslash, and the two enclosing
    // quotes make 10.
    EXPECT_EQ(ZQ_Email_IMAPQuote("a b\"c\\", out, sizeof out), 10);
    EXPECT_STREQ(out, "\"a b\\\"c\\\\\"");
    EXPECT_EQ(ZQ_Email_IMAPQuote("", out, sizeof out), 2);
    EXPECT_STREQ(out, "\"\"");
    // A CR or LF would end the command line, and the rest of the argument would be read as a
    // command of its own; a tab is refused as well.
    for (const char *bad : {"pw\r\nA1 LOGOUT", "pw\n", "pw\r", "tab\there"})
        EXPECT_EQ(ZQ_Email_IMAPQuote(bad, out, sizeof out), -1) << bad;
    // 29 characters, two quotes and the NUL fill the 32 bytes exactly; the next call has one
    // character more and gets -1.
    EXPECT_EQ(ZQ_Email_IMAPQuote("01234567890123456789012345678", out, sizeof out), 31);
    EXPECT_EQ(ZQ_Email_IMAPQuote("012345678901234567890123456789", out, sizeof out), -1);
}
