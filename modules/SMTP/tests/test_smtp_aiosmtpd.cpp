/* The SMTP module against aiosmtpd: mails sent through the engine's send
 * calls arrive whole, read back with Python's email package; connections
 * are held and reused; refusals and unsafe addresses. */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "smtp_engine.h"
#include "smtp_peer.h"

namespace smtp_test {
namespace {

/* Prints the headers, and per part its type, transfer encoding and
 * payload; each part's decoded bytes go to part<n>.bin beside the mail. */
const char kReader[] = R"(import email, email.policy, sys, os
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
for h in ('From', 'To', 'Subject', 'Mime-Version'):
    print(h + ': ' + str(m.get(h)))
print('Message-ID: ' + ('yes' if m.get('Message-ID', '').startswith('<') else 'no'))
print('Date: ' + ('yes' if m.get('Date') is not None and m['Date'].datetime is not None else 'no'))
print('Type: ' + m.get_content_type())
n = 0
for p in m.iter_parts():
    n += 1
    payload = p.get_payload(decode=True) if not p.is_multipart() and p.get_content_type() != 'message/rfc822' else p.get_payload()[0].as_bytes(policy=email.policy.SMTP)
    open(os.path.join(os.path.dirname(sys.argv[1]), 'part%d.bin' % n), 'wb').write(payload)
    print('Part %d: %s %s %s' % (n, p.get_content_type(), p.get('Content-Transfer-Encoding'), p.get_content_charset()))
print('Defects: %d' % len(m.defects))
)";

class SmtpAiosmtpd : public SmtpPeerEngine {
protected:
    std::string read(size_t n) { return pythonOver(kReader, peer->dir() / (std::to_string(n) + ".eml")); }
    std::string part(int n)
    {
        std::ifstream in(peer->dir() / ("part" + std::to_string(n) + ".bin"), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

/* Python's parser reads text with its line ends as "\n": text parts are
 * compared in that form (a CR LF in canonical text is its line break). */
std::string lf(std::string s)
{
    for (size_t at; (at = s.find("\r\n")) != std::string::npos;)
        s.replace(at, 2, "\n");
    return s;
}

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(g() & 0xFF);
    return s;
}

TEST_F(SmtpAiosmtpd, MailArrivesWholeWithTextAndAttachments)
{
    ASSERT_TRUE(peer->start());
    start();
    ASSERT_EQ(account(peer->port()), ZQ_RSNoError);
    /* Text whose lines start with dots, also at the 3072-byte boundary of
     * the conversion chunks, with characters Latin-1 lacks. */
    std::u16string body = u"Gr\u00fc\u00dfe, 5 \u20ac\r\n.hidden\r\n.\r\n";
    while (body.size() < 3072)
        body += u"x";
    body.resize(3072 - 2);
    body += u"\r\n.at the boundary\r\n..two\r\n";
    const std::string png = randomBytes(10000, 7);
    const std::string html = "<p>Caf\xe9 = bar</p>\r\n.dot line\r\n" + std::string(200, 'h') + "\r\n";
    const std::string attached = "From: bob@example.org\r\nSubject: inner\r\n\r\n.first\r\nbody\r\n..\r\n";
    storeFile("picture.png", "image/png", png);
    storeFile("page.html", "text/html", html, "ISO-8859-1");
    storeFile("inner.eml", "message/rfc822", attached);
    ASSERT_EQ(send("bob@example.net", u"Hello \u00e9t\u00e9",
                   {text(body), data("\r\n.raw\r\n"), file("picture.png"), file("page.html"), file("inner.eml")}),
              ZQ_RSNoError);
    ASSERT_EQ(peer->count(), 1u);
    EXPECT_EQ(peer->envelope(1), "alice@example.org\nbob@example.net\n");
    const std::string out = read(1);
    EXPECT_NE(out.find("From: Alice Example <alice@example.org>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("To: bob@example.net\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Subject: Hello \u00e9t\u00e9\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Message-ID: yes\nDate: yes\nType: multipart/mixed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Part 1: text/plain quoted-printable utf-8\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Part 2: image/png base64"), std::string::npos) << out;
    EXPECT_NE(out.find("Part 3: text/html quoted-printable iso-8859-1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Part 4: message/rfc822 None"), std::string::npos) << out;
    EXPECT_NE(out.find("Defects: 0"), std::string::npos) << out;
    /* The text in UTF-8 (Latin-1 lacks the euro sign), every dot kept; the
     * raw bytes follow it in the same part, as written. */
    std::string expected = "Gr\xc3\xbc\xc3\x9f" "e, 5 \xe2\x82\xac\r\n.hidden\r\n.\r\n";
    expected += std::string(static_cast<size_t>(std::count(body.begin(), body.end(), u'x')), 'x') + "\r\n.at the boundary\r\n..two\r\n";
    EXPECT_EQ(part(1), lf(expected) + "\r\n.raw\r\n");
    EXPECT_EQ(part(2), png);
    EXPECT_EQ(part(3), lf(html));
    EXPECT_EQ(part(4), attached);
    /* On the wire, the raw text keeps its CR LF line ends. */
    EXPECT_NE(peer->message(1).find("\r\n.first\r\nbody\r\n..\r\n"), std::string::npos);
}

/* Bytes written as data arrive as written, in the text part (which
 * declares quoted-printable) and in a text part of their own after a file. */
TEST_F(SmtpAiosmtpd, DataArrivesAsWritten)
{
    ASSERT_TRUE(peer->start());
    start();
    ASSERT_EQ(account(peer->port()), ZQ_RSNoError);
    const std::string query = "?id=42&page=2F\r\n.a dot\r\nbare\rCR and\nLF, trailing space \r\n";
    std::string binary = randomBytes(20000, 11);
    binary += " \t";
    storeFile("picture.png", "image/png", randomBytes(300, 3));
    ASSERT_EQ(send("bob@example.net", u"data",
                   {smtp_test::data(query), smtp_test::data(binary), file("picture.png"), smtp_test::data(query)}),
              ZQ_RSNoError);
    ASSERT_EQ(peer->count(), 1u);
    const std::string out = read(1);
    EXPECT_NE(out.find("Part 1: text/plain quoted-printable iso-8859-1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Part 2: image/png base64"), std::string::npos) << out;
    EXPECT_NE(out.find("Part 3: text/plain quoted-printable iso-8859-1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Defects: 0"), std::string::npos) << out;
    EXPECT_EQ(part(1), query + binary);
    EXPECT_EQ(part(3), query);
}

/* Text the account's charset cannot hold goes in UTF-8, declared so, in
 * the body and in the subject; text it holds keeps the charset. */
TEST_F(SmtpAiosmtpd, TextTheCharsetCannotHoldGoesInUtf8)
{
    ASSERT_TRUE(peer->start());
    start();
    ASSERT_EQ(account(peer->port()), ZQ_RSNoError);
    const std::u16string wide = u"\u20ac \u2013 \u2713 \u65e5\u672c\u8a9e";
    const std::string wideUtf8 = "\xe2\x82\xac \xe2\x80\x93 \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
    ASSERT_EQ(send("bob@example.net", wide, {text(u"Gr\u00fc\u00dfe\r\n"), text(wide + u"\r\n"), text(u"\u00e9")}),
              ZQ_RSNoError);
    ASSERT_EQ(peer->count(), 1u);
    const std::string out = read(1);
    EXPECT_NE(out.find("Subject: " + wideUtf8 + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Part 1: text/plain quoted-printable iso-8859-1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Part 2: text/plain quoted-printable utf-8\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Part 3"), std::string::npos) << out;
    EXPECT_EQ(part(1), "Gr\xfc\xdf" "e\n");
    EXPECT_EQ(part(2), wideUtf8 + "\n\xc3\xa9");
    /* A subject Latin-1 holds is written in Latin-1. */
    ASSERT_EQ(send("bob@example.net", u"\u00e9t\u00e9", {text(u"x")}), ZQ_RSNoError);
    EXPECT_NE(peer->message(2).find("Subject: =?ISO-8859-1?"), std::string::npos) << peer->message(2);
    EXPECT_NE(read(2).find("Subject: \xc3\xa9t\xc3\xa9\n"), std::string::npos);

    /* Characters beyond the first plane are characters Latin-1 lacks:
     * UTF-8, never "??". Half a surrogate pair alone, which no charset
     * holds, is a "?" in the account's charset. */
    const std::string party = "Party \xf0\x9f\x8e\x89 \xf0\xa0\x80\x80";
    ASSERT_EQ(send("bob@example.net", u"Party \U0001F389 \U00020000",
                   {text(u"Gr\u00fc\u00dfe\r\n"), text(u"Party \U0001F389 \U00020000\r\n")}),
              ZQ_RSNoError);
    const std::string third = read(3);
    EXPECT_NE(third.find("Subject: " + party + "\n"), std::string::npos) << third;
    EXPECT_NE(third.find("Part 1: text/plain quoted-printable iso-8859-1\n"), std::string::npos) << third;
    EXPECT_NE(third.find("Part 2: text/plain quoted-printable utf-8\n"), std::string::npos) << third;
    EXPECT_EQ(part(2), party + "\n");
    const std::u16string half = u"a" + std::u16string(1, static_cast<char16_t>(0xD83C)) + u"b\u00e9";
    ASSERT_EQ(send("bob@example.net", half, {text(half)}), ZQ_RSNoError);
    const std::string fourth = read(4);
    EXPECT_NE(fourth.find("Subject: a?b\xc3\xa9\n"), std::string::npos) << fourth;
    EXPECT_NE(fourth.find("Part 1: text/plain quoted-printable iso-8859-1\n"), std::string::npos) << fourth;
    EXPECT_EQ(part(1), "a?b\xe9");
}

/* A character beyond the first plane whose two halves come in two writes
 * of the text (a script writes piece by piece) is joined before it is
 * converted, with the account's default charset (the text then goes on in
 * a UTF-8 part) and with UTF-8; a first half that no second half follows
 * stays one "?". */
class SmtpSplitPair : public SmtpAiosmtpd, public testing::WithParamInterface<const char *> {};

TEST_P(SmtpSplitPair, PairSplitAcrossTwoWritesIsJoined)
{
    ASSERT_TRUE(peer->start());
    start();
    const std::string charset = GetParam();
    ASSERT_EQ(account(peer->port(), charset.empty() ? std::map<uint32_t, std::string>{}
                                                    : std::map<uint32_t, std::string>{{kCharset, charset}}),
              ZQ_RSNoError);
    const std::u16string emoji = u"\U0001F389", big = u"\U00020000";
    ASSERT_EQ(send("bob@example.net", u"split",
                   {text(u"Gr\u00fc\u00dfe " + emoji.substr(0, 1)), text(emoji.substr(1) + u" and " + big.substr(0, 1)),
                    text(big.substr(1) + u"!\r\n")}),
              ZQ_RSNoError);
    ASSERT_EQ(peer->count(), 1u);
    const std::string out = read(1);
    EXPECT_NE(out.find("Defects: 0"), std::string::npos) << out;
    /* The parts' text in UTF-8 (a Latin-1 part decoded as Python does). */
    std::string whole;
    for (int p = 1; out.find("Part " + std::to_string(p) + ":") != std::string::npos; p++) {
        const bool latin1 = out.find("Part " + std::to_string(p) + ": text/plain quoted-printable iso-8859-1\n") !=
                            std::string::npos;
        whole += latin1 ? pythonOver("import sys\nsys.stdout.buffer.write(open(sys.argv[1], 'rb').read()"
                                     ".decode('latin-1').encode('utf-8'))",
                                     peer->dir() / ("part" + std::to_string(p) + ".bin"))
                        : part(p);
    }
    EXPECT_EQ(whole, "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x8e\x89 and \xf0\xa0\x80\x80!\n") << out;
    /* A first half whose next text begins with no second half. */
    ASSERT_EQ(send("bob@example.net", u"half", {text(u"a" + emoji.substr(0, 1)), text(u"b")}), ZQ_RSNoError);
    read(2);
    EXPECT_EQ(part(1), "a?b");
}

INSTANTIATE_TEST_SUITE_P(Charsets, SmtpSplitPair, testing::Values("", "UTF-8"),
                         [](const testing::TestParamInfo<const char *> &p) {
                             return std::string(p.param[0] != 0 ? "Utf8" : "Default");
                         });

/* A server without extensions refuses EHLO: HELO, and the mail goes
 * without AUTH; an account that must authenticate fails clearly. */
TEST_F(SmtpAiosmtpd, HeloWhenTheServerRefusesEhlo)
{
    ASSERT_TRUE(peer->start({"--no-ehlo"}));
    start();
    ASSERT_EQ(account(peer->port()), ZQ_RSNoError);
    EXPECT_EQ(send("bob@example.net", u"old", {text(u"x")}), ZQ_RSNoError);
    ASSERT_EQ(peer->count(), 1u);
    EXPECT_NE(read(1).find("Subject: old"), std::string::npos);
    EXPECT_TRUE(incidents(702).empty());
    ASSERT_EQ(account(peer->port(), {{kUser, "alice"}, {kPassword, "secret"}}, true), ZQ_RSNoError);
    runFor(31);
    ASSERT_TRUE(runUntil([&] { return !incidents(707).empty(); }));
    EXPECT_EQ(send("bob@example.net", u"s", {text(u"x")}), ZQ_RSNotAuthenticated);
    ASSERT_EQ(incidents(702).size(), 1u);
    EXPECT_EQ(incidents(702)[0].params[incidents(702)[0].params.size() - 2], u"502");
    EXPECT_EQ(peer->count(), 1u);
}

TEST_F(SmtpAiosmtpd, EmptyRecipientIsTheAccountAndEmptySubjectWritesNoHeader)
{
    ASSERT_TRUE(peer->start());
    start();
    ASSERT_EQ(account(peer->port(), {}, false, u""), ZQ_RSNoError);
    ASSERT_EQ(send("", u"", {text(u"hi")}), ZQ_RSNoError);
    ASSERT_EQ(peer->count(), 1u);
    EXPECT_EQ(peer->envelope(1), "alice@example.org\nalice@example.org\n");
    const std::string raw = peer->message(1);
    EXPECT_EQ(raw.find("Subject:"), std::string::npos) << raw;
    EXPECT_NE(raw.find("From: <alice@example.org>\r\n"), std::string::npos) << raw;
}

TEST_F(SmtpAiosmtpd, UnsafeAddressesAreRefusedBeforeTheDialogue)
{
    ASSERT_TRUE(peer->start());
    start();
    ASSERT_EQ(account(peer->port()), ZQ_RSNoError);
    for (const char *to : {"bob@example.net\r\nRCPT TO:<eve@example.net>", "bob@example.net>", "<bob@example.net",
                           "bob\n@example.net"}) {
        EXPECT_EQ(send(to, u"s", {text(u"x")}), ZQ_RSInvalidParameter) << to;
    }
    EXPECT_EQ(peer->connections(), 0u);
    /* A sender holding a line break is refused when the account is set. */
    EXPECT_EQ(account(peer->port(), {{kSenderEmail, "alice@example.org\r\nRCPT TO:<eve@x>"}}, true),
              ZQ_RSInvalidParameter);
    EXPECT_EQ(account(peer->port(), {{kSenderEmail, "<alice@example.org>"}}, true), ZQ_RSInvalidParameter);
    /* One character short of the limits is taken; the limit is refused. */
    const std::string local(128 - 12, 'b');
    EXPECT_EQ(send((local + "@example.net").c_str(), u"s", {}), ZQ_RSInvalidParameter);
    EXPECT_EQ(send((local.substr(1) + "@example.net").c_str(), std::u16string(255, u's'), {}), ZQ_RSNoError);
    EXPECT_EQ(send("bob@example.net", std::u16string(256, u's'), {}), ZQ_RSInvalidParameter);
    EXPECT_EQ(peer->count(), 1u);
}

TEST_F(SmtpAiosmtpd, HeldConnectionIsReusedAndQuitsAfterItsIdleTime)
{
    ASSERT_TRUE(peer->start());
    start(30);
    ASSERT_EQ(account(peer->port()), ZQ_RSNoError);
    ASSERT_EQ(send("bob@example.net", u"one", {text(u"first")}), ZQ_RSNoError);
    ASSERT_EQ(send("carol@example.net", u"two", {text(u"second")}), ZQ_RSNoError);
    EXPECT_EQ(peer->count(), 2u);
    EXPECT_EQ(peer->connections(), 1u);
    EXPECT_TRUE(incidents(707).empty());
    /* The idle time passes on the test clock: QUIT, and one incident
     * counting both mails. */
    runFor(31);
    ASSERT_TRUE(runUntil([&] { return !incidents(707).empty(); }));
    ASSERT_EQ(incidents(707).size(), 1u);
    EXPECT_EQ(incidents(707)[0].level, 1);
    EXPECT_EQ(incidents(707)[0].params.back(), u"2");
    /* The next mail opens a new connection. */
    ASSERT_EQ(send("bob@example.net", u"three", {text(u"third")}), ZQ_RSNoError);
    EXPECT_EQ(peer->connections(), 2u);
}

TEST_F(SmtpAiosmtpd, RefusedRecipientFailsTheStartWithTheServersReply)
{
    ASSERT_TRUE(peer->start({"--refuse", "nobody@example.net"}));
    start();
    ASSERT_EQ(account(peer->port()), ZQ_RSNoError);
    EXPECT_EQ(send("nobody@example.net", u"s", {text(u"x")}), ZQ_RSRejected);
    ASSERT_EQ(incidents(702).size(), 1u);
    EXPECT_EQ(incidents(702)[0].params[incidents(702)[0].params.size() - 2], u"550");
    EXPECT_EQ(incidents(702)[0].params.back(), u"5.1.1 no such user here");
    /* The failed connection is gone; the next mail goes on a new one. */
    EXPECT_EQ(send("bob@example.net", u"s", {text(u"x")}), ZQ_RSNoError);
    EXPECT_EQ(peer->count(), 1u);
    EXPECT_EQ(peer->connections(), 2u);
}

TEST_F(SmtpAiosmtpd, AuthenticatesWhenTheServerAsks)
{
    ASSERT_TRUE(peer->start({"--auth", "alice:pa ss:w\xc3\xb6rd"}));
    start();
    ASSERT_EQ(account(peer->port(), {{kUser, "alice"}, {kPassword, "pa ss:w\xc3\xb6rd"}}), ZQ_RSNoError);
    EXPECT_EQ(send("bob@example.net", u"s", {text(u"x")}), ZQ_RSNoError);
    EXPECT_EQ(peer->count(), 1u);
    ASSERT_EQ(account(peer->port(), {{kUser, "alice"}, {kPassword, "wrong"}}, true), ZQ_RSNoError);
    /* The held connection is authenticated already: a new one is needed
     * to see the wrong password refused. */
    runFor(31);
    ASSERT_TRUE(runUntil([&] { return !incidents(707).empty(); }));
    EXPECT_EQ(send("bob@example.net", u"s", {text(u"x")}), ZQ_RSRejected);
    ASSERT_EQ(incidents(702).size(), 1u);
    EXPECT_EQ(incidents(702)[0].params[incidents(702)[0].params.size() - 2], u"535");
    EXPECT_EQ(peer->count(), 1u);
}

TEST_F(SmtpAiosmtpd, ImplicitTlsOnTheSecureSetting)
{
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    ASSERT_EQ(system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                      " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                      key + " -out " + cert + " >/dev/null 2>&1")
                         .c_str()),
              0);
    ASSERT_TRUE(peer->start({"--tls", cert, key}));
    start(30, cert);
    ASSERT_EQ(account(peer->port(), {{kSecure, "On"}}), ZQ_RSNoError);
    EXPECT_EQ(send("bob@example.net", u"secret", {text(u"over TLS")}), ZQ_RSNoError);
    ASSERT_EQ(peer->count(), 1u);
    EXPECT_NE(read(1).find("Subject: secret"), std::string::npos);
    /* Plain text to the TLS port fails as a communication error. */
    ASSERT_EQ(account(peer->port(), {{kSecure, "1"}}, true), ZQ_RSNoError);
    runFor(31);
    EXPECT_NE(send("bob@example.net", u"plain", {text(u"x")}), ZQ_RSNoError);
    EXPECT_EQ(peer->count(), 1u);
}

}  // namespace
}  // namespace smtp_test
