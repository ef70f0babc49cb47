/* The reply reader, the body stuffer and the quoted-printable encoder on
 * their own: replies from RFC 5321's and RFC 4954's examples, stuffing
 * and encoding cut at every point, encoded text read back by Python's
 * quopri (an independent decoder). */
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "smtp_peer.h"
#include "smtp_text.h"
#include "zq_status.h"

namespace {

/* Feeds the reply's lines (CR LF separated); the last status. */
ZQ_RS feed(SmtpReply &r, const std::string &text)
{
    // line() takes a line without its CR LF, so the text is cut here; a last piece without CR LF
    // counts as a line too. Feeding stops at the first line refused, and empty text feeds nothing
    // and gives ZQ_RSNoError.
    size_t at = 0;
    ZQ_RS rs = ZQ_RSNoError;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        rs = r.line(text.data() + at, end - at);
        if (rs != ZQ_RSNoError)
            return rs;
        at = end + 2;
    }
    return rs;
}

TEST(SmtpReply, MultiLineRepliesOfAnyLength)
{
    SmtpReply r;
    /* RFC 5321 D.1 (EHLO) and RFC 4954 (AUTH capability). */
    ASSERT_EQ(feed(r, "250-foo.com greets bar.com\r\n250-8BITMIME\r\n250-SIZE\r\n250-DSN\r\n"
                      "250-AUTH GSSAPI DIGEST-MD5 plain\r\n250 HELP"),
              ZQ_RSNoError);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.code, 250);
    EXPECT_EQ(r.lastText, "HELP");
    EXPECT_TRUE(r.authPlain);
    EXPECT_FALSE(r.authLogin);
    EXPECT_EQ(r.status(), ZQ_RSNoError);
    /* More lines than are kept: the reply is still read to its end. */
    std::string many;
    for (int i = 0; i < 500; i++)
        many += "250-line " + std::to_string(i) + "\r\n";
    r.reset();
    ASSERT_EQ(feed(r, many), ZQ_RSNoError);
    EXPECT_FALSE(r.complete);
    ASSERT_EQ(feed(r, "250"), ZQ_RSNoError);
    EXPECT_TRUE(r.complete);
    // 501 lines were fed; the texts stop at the limit while the reading goes on to the bare "250".
    EXPECT_EQ(r.texts.size(), static_cast<size_t>(ZQ_SMTP_REPLY_LINES_MAX));
}

TEST(SmtpReply, AuthMechanismsAreAList)
{
    // The keyword and each mechanism must match as whole words, in either case: AUTHX, X-AUTH and
    // PLAINLOGIN set nothing, while "AUTH=" is taken like "AUTH ".
    struct Case {
        const char *line;
        bool plain, login;
    } cases[] = {
        {"250-AUTH LOGIN PLAIN", true, true},
        {"250-AUTH PLAIN LOGIN", true, true},
        {"250-AUTH=LOGIN", false, true},
        {"250-auth login", false, true},
        {"250-AUTH CRAM-MD5 LOGIN XOAUTH2", false, true},
        {"250-AUTH CRAM-MD5", false, false},
        {"250-AUTHX PLAIN", false, false},
        {"250-X-AUTH PLAIN", false, false},
        {"250-AUTH PLAINLOGIN", false, false},
    };
    for (const Case &c : cases) {
        SmtpReply r;
        ASSERT_EQ(r.line(c.line, strlen(c.line)), ZQ_RSNoError) << c.line;
        EXPECT_EQ(r.authPlain, c.plain) << c.line;
        EXPECT_EQ(r.authLogin, c.login) << c.line;
    }
}

TEST(SmtpReply, CodesAndMalformedLines)
{
    // For a refused line only rs is compared; the complete and status of those rows are fillers.
    struct Case {
        const char *line;
        ZQ_RS rs;
        bool complete;
        ZQ_RS status;
    } cases[] = {
        {"220 mail.example.org ESMTP", ZQ_RSNoError, true, ZQ_RSNoError},
        {"354", ZQ_RSNoError, true, ZQ_RSNoError},
        {"421 4.3.2 shutting down", ZQ_RSNoError, true, ZQ_RSServerNotReady},
        {"554 5.7.1 no", ZQ_RSNoError, true, ZQ_RSRejected},
        {"25", ZQ_RSInvalidPDU, false, ZQ_RSNoError},
        {"", ZQ_RSInvalidPDU, false, ZQ_RSNoError},
        {"2x0 what", ZQ_RSInvalidPDU, false, ZQ_RSNoError},
        {"250_x", ZQ_RSInvalidPDU, false, ZQ_RSNoError},
    };
    for (const Case &c : cases) {
        SmtpReply r;
        EXPECT_EQ(r.line(c.line, strlen(c.line)), c.rs) << c.line;
        if (c.rs != ZQ_RSNoError)
            continue;
        EXPECT_EQ(r.complete, c.complete) << c.line;
        EXPECT_EQ(r.status(), c.status) << c.line;
    }
}

std::string stuffed(const std::vector<std::string> &pieces)
{
    SmtpBodyStuffer s;
    std::string out;
    for (const std::string &p : pieces)
        s.put(p.data(), p.size(), out);
    // Closes a last line left without CR LF: the lone "." at the end of the test's input comes out
    // as ".." and CR LF.
    s.endLine(out);
    return out;
}

TEST(SmtpBodyStuffer, DotsAtLineStartsAreDoubledWhereverTheWriteIsCut)
{
    // The bare LF after c and the bare CR after d each become CR LF, so the e starts a new line;
    // its dot is not at the start and stays single, while "..c" gains a third dot.
    const std::string in = ".a\r\nb\r\n.\r\n..c\nd\re.\r\n.";
    const std::string want = "..a\r\nb\r\n..\r\n...c\r\nd\r\ne.\r\n..\r\n";
    EXPECT_EQ(stuffed({in}), want);
    // Two cuts give three pieces, some of them empty, and also fall between CR and LF and before a
    // dot, so the stuffer must remember the line state from one put() to the next.
    for (size_t cut = 0; cut <= in.size(); cut++)
        for (size_t cut2 = cut; cut2 <= in.size(); cut2++)
            EXPECT_EQ(stuffed({in.substr(0, cut), in.substr(cut, cut2 - cut), in.substr(cut2)}), want)
                << cut << "/" << cut2;
}

std::string quoted(const std::string &in, size_t cut)
{
    // cut must not exceed in.size(), or the second length would wrap. The flush writes what the
    // encoder still holds back.
    SmtpQpEncoder q;
    std::string out;
    q.put(in.data(), cut, out);
    q.put(in.data() + cut, in.size() - cut, out);
    q.flush(out);
    return out;
}

/* Python's quopri decoding of the text. */
std::string quopriDecode(const std::string &encoded)
{
    const auto dir = std::filesystem::temp_directory_path() / ("zq_qp_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(dir / "encoded", std::ios::binary) << encoded;
    const std::string out = smtp_test::pythonOver(
        "import quopri, sys\nsys.stdout.buffer.write(quopri.decodestring(open(sys.argv[1], 'rb').read()))\n",
        dir / "encoded");
    std::filesystem::remove_all(dir);
    return out;
}

TEST(SmtpQpEncoder, LineStateCarriesAcrossChunks)
{
    // Holds a byte above ASCII, an "=", a space and a tab before line ends, a run of 200 that
    // needs soft breaks, and a bare CR and LF.
    std::string in = "Caf\xe9 = bar \r\nend\t\r\n" + std::string(200, 'a') + " \r\nlast line \rx \n";
    const std::string whole = quoted(in, in.size());
    for (size_t cut = 0; cut <= in.size(); cut++)
        ASSERT_EQ(quoted(in, cut), whole) << cut;
    /* Lines of at most 76 characters, no white space before a line end. */
    size_t start = 0;
    for (size_t i = 0; i + 1 < whole.size(); i++)
        if (whole[i] == '\r' && whole[i + 1] == '\n') {
            // i is at the CR, so i - start is the line's length, the "=" of a soft break included.
            EXPECT_LE(i - start, 76u);
            EXPECT_NE(whole[i - 1], ' ');
            EXPECT_NE(whole[i - 1], '\t');
            start = i + 2;
        }
    EXPECT_EQ(whole.substr(0, 19), "Caf=E9 =3D bar=20\r\n");
    /* quopri keeps CR LF hard breaks as they are. */
    EXPECT_EQ(quopriDecode(whole), in);
}

/* Binary data: CR and LF are bytes like any other, so that every byte
 * decodes as written, wherever the writes are cut. */
TEST(SmtpQpEncoder, BinaryDataDecodesAsWritten)
{
    // "=42" and "=2F" look like escapes already: unless their "=" is encoded, they would decode to
    // "B" and "/".
    std::string in = "?id=42&page=2F\r\n.x \rA\nB \t";
    for (int i = 0; i < 256; i++)
        in += static_cast<char>(i);
    in += std::string(100, ' ') + "\r\n";
    std::string whole;
    for (size_t cut = 0; cut <= in.size(); cut++) {
        SmtpQpEncoder q;
        std::string out;
        q.put(in.data(), cut, out, true);
        q.put(in.data() + cut, in.size() - cut, out, true);
        q.flush(out);
        if (cut == 0)
            whole = out;
        ASSERT_EQ(out, whole) << cut;
    }
    // In binary mode CR LF becomes =0D=0A, where text mode writes a line break.
    EXPECT_EQ(whole.substr(0, 24), "?id=3D42&page=3D2F=0D=0A");
    EXPECT_EQ(quopriDecode(whole), in);
}

TEST(SmtpAddress, UnsafeAddressesAreRefused)
{
    EXPECT_TRUE(ZQ_SMTP_AddressSafe("bob@example.net"));
    EXPECT_TRUE(ZQ_SMTP_AddressSafe("\"b o\"@example.net"));
    // The address goes between < and > on a command line, so a bracket or a line end inside it
    // would change the command.
    for (const char *a : {"", "bob@x\r\n", "bob@x\n", "bob\r@x", "<bob@x", "bob@x>", "bob\t@x", "bob\x7f@x"})
        EXPECT_FALSE(ZQ_SMTP_AddressSafe(a)) << a;
    EXPECT_FALSE(ZQ_SMTP_AddressSafe(nullptr));
}

}  // namespace
