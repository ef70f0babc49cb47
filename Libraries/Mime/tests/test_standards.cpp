/* The parser beside the rules and examples of RFC 2045 (transfer
 * encodings), RFC 2046 (multipart delimiters, digests), RFC 2047 (encoded
 * words) and RFC 2231 (parameter values), each case fed whole and in
 * pieces, with CR LF and with bare LF line ends. */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "mime_log.h"

using namespace mimetest;
using Log = std::vector<std::string>;

namespace {

std::string LfOnly(std::string s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            out += s[i];
    return out;
}

/* The log of a message, the same whatever the chunk size. */
Log Parse(const std::string &msg, unsigned what)
{
    Outcome whole = Feed(msg, 0, what);
    EXPECT_EQ(whole.rs, 0);
    for (size_t step : {1, 2, 5}) {
        Outcome pieces = Feed(msg, step, what);
        EXPECT_EQ(pieces.rs, 0);
        EXPECT_EQ(pieces.log, whole.log) << "step " << step;
    }
    return whole.log;
}

std::string Repeat(const std::string &s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

std::string Base64(const std::string &bytes)
{
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = (uint32_t)(unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size())
            v |= (uint32_t)(unsigned char)bytes[i + 1] << 8;
        if (i + 2 < bytes.size())
            v |= (unsigned char)bytes[i + 2];
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

/* A subject of n characters U+4EF6 in folded encoded words of 15
 * characters each, as mail programs write long subjects. */
std::string LongSubject(size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i += 15) {
        if (i)
            out += "\r\n ";
        out += "=?UTF-8?B?" + Base64(Repeat("\xE4\xBB\xB6", std::min<size_t>(15, n - i))) + "?=";
    }
    return out;
}

template <class T>
std::string CaseName(const ::testing::TestParamInfo<T> &info)
{
    return "Case" + std::to_string(info.index);
}

/* A log without its lines, the body pieces between them joined. */
Log WithoutLines(const Log &log)
{
    Log out;
    for (const std::string &e : log) {
        if (e.compare(0, 5, "line ") == 0)
            continue;
        if (e.compare(0, 5, "body ") == 0 && !out.empty() && out.back().compare(0, 5, "body ") == 0)
            out.back() += e.substr(5);
        else
            out.push_back(e);
    }
    return out;
}

/* ---- RFC 2046 5.1.1: delimiter lines ---- */

struct DelimiterCase {
    const char *line;
    enum { kBody, kDelimiter, kClose } kind;
};

class Delimiters : public ::testing::TestWithParam<DelimiterCase> {};

/* The line stands in the first part: a delimiter ends the part (the line
 * end in front of it with it) and opens the next (an empty header, the
 * body "two"), the close delimiter ends the list of parts, anything else
 * is body text. */
TEST_P(Delimiters, OnlyTheBoundaryAndWhiteSpaceMakeADelimiter)
{
    const DelimiterCase &c = GetParam();
    const std::string msg = "Content-Type: multipart/mixed; boundary=\"gc0p4Jq0M2Yt08j34c0p\"\r\n"
                            "\r\n--gc0p4Jq0M2Yt08j34c0p\r\n\r\none\r\n" +
                            std::string(c.line) + "\r\n\r\ntwo\r\n--gc0p4Jq0M2Yt08j34c0p--\r\n";
    Log expected;
    switch (c.kind) {
    case DelimiterCase::kDelimiter:
        expected = {"start 0", "start 0.1", "body one", "end 0.1", "start 0.2", "body two",
                    "end 0.2", "end 0"};
        break;
    case DelimiterCase::kClose:
        /* the epilogue follows; the boundary is done with */
        expected = {"start 0", "start 0.1", "body one", "end 0.1",
                    "body \r\ntwo\r\n--gc0p4Jq0M2Yt08j34c0p--\r\n", "end 0"};
        break;
    case DelimiterCase::kBody:
        expected = {"start 0", "start 0.1", "body one\r\n" + std::string(c.line) + "\r\n\r\ntwo",
                    "end 0.1", "end 0"};
        break;
    }
    EXPECT_EQ(Parse(msg, kParts | kBody), expected);
    Log lf;
    for (const std::string &e : expected)
        lf.push_back(LfOnly(e));
    EXPECT_EQ(Parse(LfOnly(msg), kParts | kBody), lf) << "LF line ends";
    /* with a line callback the body is read line by line: the same */
    EXPECT_EQ(WithoutLines(Parse(msg, kParts | kBody | kLines)), expected);
    EXPECT_EQ(WithoutLines(Parse(LfOnly(msg), kParts | kBody | kLines)), lf);
}

const DelimiterCase kDelimiterCases[] = {
    DelimiterCase{"--gc0p4Jq0M2Yt08j34c0p", DelimiterCase::kDelimiter},
    DelimiterCase{"--gc0p4Jq0M2Yt08j34c0p  ", DelimiterCase::kDelimiter},
    DelimiterCase{"--gc0p4Jq0M2Yt08j34c0p\t", DelimiterCase::kDelimiter},
    DelimiterCase{"--gc0p4Jq0M2Yt08j34c0p--", DelimiterCase::kClose},
    DelimiterCase{"--gc0p4Jq0M2Yt08j34c0p-- ", DelimiterCase::kClose},
    DelimiterCase{"--gc0p4Jq0M2Yt08j34c0pX", DelimiterCase::kBody},
    DelimiterCase{"--gc0p4Jq0M2Yt08j34c0p-", DelimiterCase::kBody},
    /* the close delimiter ends the list of parts whatever follows it on
     * its line, as GMime and other mail readers take it */
    DelimiterCase{"--gc0p4Jq0M2Yt08j34c0p--x", DelimiterCase::kClose},
    DelimiterCase{"--gc0p4Jq0M2Yt08j34c0p-->", DelimiterCase::kClose},
    DelimiterCase{"--gc0p4Jq0M2Yt08j34c0p-- end of message", DelimiterCase::kClose},
    DelimiterCase{"--gc0p4Jq0M2Yt08j34c0p x", DelimiterCase::kBody},
    DelimiterCase{"---gc0p4Jq0M2Yt08j34c0p", DelimiterCase::kBody},
    DelimiterCase{" --gc0p4Jq0M2Yt08j34c0p", DelimiterCase::kBody},
    DelimiterCase{"--gc0p4Jq0M2Yt08j34c", DelimiterCase::kBody},
    DelimiterCase{"-- ", DelimiterCase::kBody},
};

INSTANTIATE_TEST_SUITE_P(Rfc2046, Delimiters, ::testing::ValuesIn(kDelimiterCases), CaseName<DelimiterCase>);

/* The same rules for a binary (raw) body, scanned without lines. */
TEST(Rfc2046, BinaryBodyEndsOnlyAtADelimiter)
{
    const std::string body = std::string("\x00\xff\r\n--B-\r\n--BB\r\n--B x\n\r--B\r\n", 24);
    const std::string msg = "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
                            "Content-Type: application/octet-stream\r\n\r\n" +
                            body + "\r\n--B  \r\n\r\nnext\r\n--B--\r\n";
    EXPECT_EQ(Parse(msg, kParts | kBody),
              (Log{"start 0", "start 0.1", "body " + body, "end 0.1", "start 0.2", "body next",
                   "end 0.2", "end 0"}));
    EXPECT_EQ(Parse(LfOnly(msg), kParts | kBody),
              (Log{"start 0", "start 0.1", "body " + LfOnly(body), "end 0.1", "start 0.2",
                   "body next", "end 0.2", "end 0"}));
}

/* A close delimiter with text behind it (as a real mail had it) ends the
 * raw attachment: its 7 bytes stay 7, the epilogue is no part of it. */
TEST(Rfc2046, CloseDelimiterWithTextBehindItEndsABinaryPart)
{
    const std::string epilogue = "This is the epilogue of the message.\r\n";
    const std::string msg = "Content-Type: multipart/mixed; boundary=\"_b_\"\r\n\r\n--_b_\r\n"
                            "Content-Type: application/octet-stream\r\n"
                            "Content-Disposition: attachment; filename=\"seven.bin\"\r\n\r\n"
                            "1234567\r\n--_b_-->\r\n" + epilogue;
    const Log expected{"start 0", "start 0.1", "body 1234567", "end 0.1", "body " + epilogue,
                       "end 0"};
    EXPECT_EQ(Parse(msg, kParts | kBody), expected);
    EXPECT_EQ(WithoutLines(Parse(msg, kParts | kBody | kLines)), expected);
}

/* A delimiter of an enclosing multipart ends every part opened inside it,
 * also an inner multipart that never saw its close delimiter. */
TEST(Rfc2046, EnclosingDelimiterEndsAnUnclosedMultipart)
{
    const std::string msg = "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
                            "--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
                            "--inner\r\n\r\nplain\r\n--inner\r\nContent-Type: message/rfc822\r\n\r\n"
                            "Subject: deep\r\n\r\ndeep body\r\n"
                            "--outer\r\n\r\nsecond\r\n--outer\r\n\r\nthird\r\n--outer--\r\n";
    const Log expected{"start 0",     "start 0.1",     "start 0.1.1", "body plain", "end 0.1.1",
                       "start 0.1.2", "start 0.1.2.0", "body deep body", "end 0.1.2.0", "end 0.1.2",
                       "end 0.1",     "start 0.2",     "body second", "end 0.2",    "start 0.3",
                       "body third",  "end 0.3",       "end 0"};
    EXPECT_EQ(Parse(msg, kParts | kBody), expected);
    EXPECT_EQ(Parse(LfOnly(msg), kParts | kBody), expected);
    EXPECT_EQ(WithoutLines(Parse(msg, kParts | kBody | kLines)), expected);
}

/* A part that ends without the empty line behind its header. */
TEST(Rfc2046, DelimiterInsideAPartsHeader)
{
    const std::string msg = "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
                            "Content-Type: text/plain\r\n--B\r\n\r\nbody\r\n--B--\r\n";
    EXPECT_EQ(Parse(msg, kParts | kBody | kSummary),
              (Log{"start 0", "summary 0 type=multipart/mixed charset= disp= id= subject= file=",
                   "start 0.1", "summary 0.1 type=text/plain charset= disp= id= subject= file=",
                   "end 0.1", "start 0.2", "summary 0.2 type= charset= disp= id= subject= file=",
                   "body body", "end 0.2", "end 0"}));
}

TEST(Rfc2046, BoundaryOnATypeThatIsNotMultipartIsIgnored)
{
    const std::string msg = "Content-Type: text/plain; boundary=B\r\n\r\nbefore\r\n--B\r\nafter\r\n";
    EXPECT_EQ(Parse(msg, kParts | kBody),
              (Log{"start 0", "body before\r\n--B\r\nafter\r\n", "end 0"}));
}

/* 5.1.5: the parts of a digest are messages unless they say otherwise. */
TEST(Rfc2046, DigestPartsDefaultToMessages)
{
    const std::string msg = "Content-Type: multipart/digest; boundary=\"---- next message ----\"\r\n"
                            "\r\n------ next message ----\r\n\r\nSubject: first\r\n\r\none\r\n"
                            "------ next message ----\r\nContent-Type: text/plain\r\n\r\ntwo\r\n"
                            "------ next message ------\r\n";
    EXPECT_EQ(Parse(msg, kParts | kSummary),
              (Log{"start 0", "summary 0 type=multipart/digest charset= disp= id= subject= file=",
                   "start 0.1", "summary 0.1 type=message/rfc822 charset= disp= id= subject= file=",
                   "start 0.1.0", "summary 0.1.0 type= charset= disp= id= subject=first file=",
                   "end 0.1.0", "end 0.1", "start 0.2",
                   "summary 0.2 type=text/plain charset= disp= id= subject= file=", "end 0.2",
                   "end 0"}));
}

/* ---- RFC 2045: transfer encodings ---- */

struct BodyCase {
    const char *encoding;
    std::string encoded;
    std::string decoded;
};

class Bodies : public ::testing::TestWithParam<BodyCase> {};

/* The body is the last part of a multipart, so that its end is a
 * delimiter; the same with the end of the input. */
TEST_P(Bodies, DecodedAsTheStandardSays)
{
    const BodyCase &c = GetParam();
    for (bool delimited : {true, false}) {
        std::string msg = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                          "Content-Transfer-Encoding: " +
                          std::string(c.encoding) + "\r\n\r\n" + c.encoded;
        if (delimited)
            msg += "\r\n--b--\r\n";
        EXPECT_EQ(Parse(msg, kBody), Log{"body " + c.decoded}) << (delimited ? "delimited" : "at the end");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rfc2045, Bodies,
    ::testing::Values(
        /* RFC 4648 test vectors */
        BodyCase{"base64", "Zm9vYmFy", "foobar"}, BodyCase{"base64", "Zm9vYg==", "foob"},
        BodyCase{"base64", "Zm9vYmE=", "fooba"},
        /* 6.8: characters outside the alphabet are ignored; line ends and
         * white space fall anywhere */
        BodyCase{"base64", "Zm9v!YmFy", "foobar"}, BodyCase{"base64", "Z*m9\tvYm\r\nF y", "foobar"},
        BodyCase{"base64", "Zm9v\x80YmFy.", "foobar"},
        /* a missing padding; a group after padding (concatenated data) */
        BodyCase{"base64", "Zm8", "fo"}, BodyCase{"base64", "Zg==Zm8=", "ffo"},
        BodyCase{"base64", "Zm9vYmFy\r\nZm9vYmFy\r\n", "foobarfoobar"},
        /* 6.7 */
        BodyCase{"quoted-printable", "a=3Db=3dc", "a=b=c"},
        BodyCase{"quoted-printable",
                 "Now's the time =\r\nfor all folk to come=\r\n to the aid of their country.",
                 "Now's the time for all folk to come to the aid of their country."},
        BodyCase{"quoted-printable", "caf=C3=A9\r\nline two", "caf\xC3\xA9\r\nline two"},
        /* a soft line break with a bare LF, and at the very end of the body */
        BodyCase{"quoted-printable", "soft=\nbreak", "softbreak"},
        BodyCase{"quoted-printable", "ends softly=", "ends softly"},
        /* an "=" that starts no escape stands for itself */
        BodyCase{"quoted-printable", "=ZZ =4", "=ZZ =4"},
        BodyCase{"7bit", "plain\r\ntext", "plain\r\ntext"}),
    CaseName<BodyCase>);

/* A base64 body written as one line of several thousand characters. */
TEST(Rfc2045, Base64WithoutLineBreaks)
{
    std::string encoded, decoded;
    for (int i = 0; i < 1500; ++i) {
        encoded += "Zm9v";
        decoded += "foo";
    }
    const std::string msg = "Content-Transfer-Encoding: base64\r\n\r\n" + encoded + "\r\n";
    EXPECT_EQ(Parse(msg, kBody), Log{"body " + decoded});
    Outcome lines = Feed(msg, 0, kLines);
    for (const std::string &l : lines.log)
        EXPECT_LE(l.size(), 5u + ZQ_MIME_LINE_MAX);
}

/* ---- RFC 2231: parameter values ---- */

/* A header and the one entry it gives: the header callback's or the
 * summary of the message. */
struct FieldCase {
    std::string header;
    unsigned what; /* kHeaders or kSummary */
    std::string entry;
};

class Fields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(Fields, Reported)
{
    const FieldCase &c = GetParam();
    EXPECT_EQ(Parse(c.header + "\r\n\r\nbody\r\n", c.what), Log{c.entry});
}

FieldCase ParamCase(const std::string &field, const std::string &header)
{
    return {field, kHeaders, "header " + header};
}

FieldCase HeaderCase(const std::string &header, const std::string &summary)
{
    return {header, kSummary, "summary 0 " + summary};
}

INSTANTIATE_TEST_SUITE_P(
    Rfc2231, Fields,
    ::testing::Values(
        /* the examples of RFC 2231 */
        ParamCase("Content-Type: message/external-body; access-type=URL;\r\n"
                  " URL*0=\"ftp://\";\r\n URL*1=\"cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar\"",
                  "content-type=message/external-body;access-type=URL;"
                  "url=ftp://cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar"),
        ParamCase("Content-Type: application/x-stuff;\r\n"
                  " title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A",
                  "content-type=application/x-stuff;title=This is ***fun***"),
        ParamCase("Content-Type: application/x-stuff;\r\n"
                  " title*0*=us-ascii'en'This%20is%20even%20more%20;\r\n"
                  " title*1*=%2A%2A%2Afun%2A%2A%2A%20;\r\n title*2=\"isn't it!\"",
                  "content-type=application/x-stuff;title=This is even more ***fun*** isn't it!"),
        /* charsets other than ASCII, pieces out of order, the extended
         * value before a plain one of the same name */
        ParamCase("Content-Disposition: attachment; filename*=iso-8859-1''K%F6ln.txt",
                  "content-disposition=attachment;filename=K\xC3\xB6ln.txt"),
        ParamCase("Content-Disposition: attachment; filename*1=\" rates.pdf\";"
                  " filename*0*=UTF-8''%E2%82%AC",
                  "content-disposition=attachment;filename=\xE2\x82\xAC rates.pdf"),
        ParamCase("Content-Disposition: attachment; filename=\"EURO rates.pdf\";"
                  " filename*=utf-8''%E2%82%AC%20rates.pdf; size=12",
                  "content-disposition=attachment;filename=\xE2\x82\xAC rates.pdf;size=12"),
        ParamCase("Content-Type: multipart/mixed; boundary*0=abc; boundary*1=def;"
                  " charset*=us-ascii''utf-8",
                  "content-type=multipart/mixed;boundary=abcdef;charset=utf-8"),
        /* an unknown charset is read as UTF-8; a piece 0 missing leaves the plain value */
        ParamCase("Content-Type: text/plain; name*=x-unknown''%C3%A9%FF",
                  "content-type=text/plain;name=\xC3\xA9?"),
        ParamCase("Content-Type: text/plain; name=plain; name*1=piece",
                  "content-type=text/plain;name=plain")),
    CaseName<FieldCase>);

/* The decoded parameters fill the part's fields. */
TEST(Rfc2231, FieldsOfThePart)
{
    const std::string msg = "Content-Type: multipart/mixed; boundary*0=\"part\"; boundary*1=\"-one\"\r\n"
                            "\r\n--part-one\r\nContent-Type: text/plain; charset*=''ISO-8859-1\r\n"
                            "Content-Disposition: attachment;\r\n filename*0*=iso-8859-1''Gr%FC%DF;\r\n"
                            " filename*1=\"e.txt\"\r\n\r\nx\r\n--part-one--\r\n";
    EXPECT_EQ(Parse(msg, kSummary),
              (Log{"summary 0 type=multipart/mixed charset= disp= id= subject= file=",
                   "summary 0.1 type=text/plain charset=iso-8859-1 disp=attachment id= subject= "
                   "file=Gr\xC3\xBC\xC3\x9F" "e.txt"}));
}

/* ---- File names cut for a store with a byte limit ---- */

TEST(FileNames, CutBeforeTheExtensionAtACharacterBoundary)
{
    struct {
        std::string name;
        uint32_t chars, bytes;
        std::string cut;
    } cases[] = {
        {"report.pdf", 255, 259, "report.pdf"},
        /* 92 characters (88 of 3 bytes and ".pdf", 268 bytes) into 259
         * bytes: 85 of the stem and the extension */
        {Repeat("\xE4\xBC\x9A", 88) + ".pdf", 255, 259, Repeat("\xE4\xBC\x9A", 85) + ".pdf"},
        {std::string(300, 'a') + ".tar.gz", 255, 259, std::string(252, 'a') + ".gz"},
        {std::string(300, 'a') + ".tar.gz", 10, 259, "aaaaaaa.gz"},
        /* no extension, or one too long to be one: cut plainly */
        {std::string(300, 'a'), 255, 259, std::string(255, 'a')},
        {"a." + std::string(300, 'b'), 255, 259, "a." + std::string(253, 'b')},
        {"." + std::string(300, 'b'), 255, 259, "." + std::string(254, 'b')},
        {Repeat("\xF0\x9F\x93\x84", 100), 255, 259, Repeat("\xF0\x9F\x93\x84", 64)},
        {"", 255, 259, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        std::string out(c.bytes + 1, '#');
        uint32_t n = ZQ_Mime_FileNameCut(c.name.data(), (uint32_t)c.name.size(), c.chars, c.bytes, &out[0]);
        EXPECT_EQ(n, c.cut.size());
        EXPECT_EQ(std::string(out.c_str()), c.cut);
    }
}

/* ---- Header fields ---- */

INSTANTIATE_TEST_SUITE_P(
    Headers, Fields,
    ::testing::Values(
        /* the real content types of Office documents (65 to 73 characters) */
        HeaderCase("Content-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                   "type=application/vnd.openxmlformats-officedocument.spreadsheetml.sheet charset= "
                   "disp= id= subject= file="),
        HeaderCase("Content-Type: application/vnd.openxmlformats-officedocument.presentationml."
                   "presentation; name=\"Slides.pptx\"",
                   "type=application/vnd.openxmlformats-officedocument.presentationml.presentation "
                   "charset= disp= id= subject= file=Slides.pptx"),
        /* the file name of the disposition wins over the type's name, in
         * either order */
        HeaderCase("Content-Type: image/png; name=\"type.png\"\r\n"
                   "Content-Disposition: inline; filename=\"disposition.png\"",
                   "type=image/png charset= disp=inline id= subject= file=disposition.png"),
        HeaderCase("Content-Disposition: inline; filename=\"disposition.png\"\r\n"
                   "Content-Type: image/png; name=\"type.png\"",
                   "type=image/png charset= disp=inline id= subject= file=disposition.png"),
        /* a Content-ID of 255 characters is kept, a longer one dropped */
        HeaderCase("Content-ID: <" + std::string(255, 'i') + ">",
                   "type= charset= disp= id=" + std::string(255, 'i') + " subject= file="),
        HeaderCase("Content-ID: <" + std::string(256, 'i') + ">\r\nContent-Type: text/plain",
                   "type=text/plain charset= disp= id= subject= file="),
        /* a file name keeps 255 characters; a longer one is cut before its
         * extension, never through a UTF-8 sequence */
        HeaderCase("Content-Disposition: attachment; filename=\"" + Repeat("\xE8\xB3\x87", 251) +
                       ".pdf\"",
                   "type= charset= disp=attachment id= subject= file=" +
                       Repeat("\xE8\xB3\x87", 251) + ".pdf"),
        HeaderCase("Content-Disposition: attachment; filename=\"" + std::string(258, 'n') +
                       "\xC3\xA9.txt\"",
                   "type= charset= disp=attachment id= subject= file=" + std::string(251, 'n') +
                       ".txt"),
        HeaderCase("Content-Disposition: attachment; filename=\"" + std::string(250, 'n') +
                       Repeat("\xC3\xA9", 10) + ".txt\"",
                   "type= charset= disp=attachment id= subject= file=" + std::string(250, 'n') +
                       "\xC3\xA9.txt"),
        HeaderCase("Content-Disposition: attachment; filename=\"" + Repeat("\xF0\x9F\x93\x84", 300) +
                       "\"",
                   "type= charset= disp=attachment id= subject= file=" +
                       Repeat("\xF0\x9F\x93\x84", 255)),
        /* an encoded name of 92 characters (a real mail's) keeps all of them */
        HeaderCase("Content-Type: application/pdf; name=\"=?UTF-8?B?" +
                       Base64(Repeat("\xE4\xBC\x9A", 88) + ".pdf") + "?=\"",
                   "type=application/pdf charset= disp= id= subject= file=" +
                       Repeat("\xE4\xBC\x9A", 88) + ".pdf"),
        /* raw UTF-8 names, quoted or not */
        HeaderCase("Content-Disposition: attachment; filename=\xE7\xAE\xA1\xE7\x90\x86.doc",
                   "type= charset= disp=attachment id= subject= file=\xE7\xAE\xA1\xE7\x90\x86.doc"),
        HeaderCase("Content-Type: application/msword; name=\"\xE7\xAE\xA1\xE7\x90\x86.doc\"",
                   "type=application/msword charset= disp= id= subject= file=\xE7\xAE\xA1\xE7\x90\x86.doc"),
        /* a long subject is kept whole (2,000 characters, encoded words of
         * UTF-8), a longer field than the decoded limit is cut at a
         * character boundary */
        HeaderCase("Subject: " + LongSubject(2000),
                   "type= charset= disp= id= subject=" + Repeat("\xE4\xBB\xB6", 2000) + " file="),
        HeaderCase("Subject: " + Repeat("\xF0\x9F\x98\x80", 9000),
                   "type= charset= disp= id= subject=" + Repeat("\xF0\x9F\x98\x80", 8191) + " file="),
        /* RFC 2047: a word that does not decode stays as written, the others are decoded */
        HeaderCase("Subject: =?UTF-8?B?SGVs?= =?UTF-8?Z?x?= =?UTF-8?Q?W=C3=B6rld?=",
                   "type= charset= disp= id= subject=Hel =?UTF-8?Z?x?= W\xC3\xB6rld file="),
        /* RFC 2047: white space between adjacent encoded words is dropped */
        HeaderCase("Subject: =?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?= =?ISO-8859-1?Q?c?= d",
                   "type= charset= disp= id= subject=abc d file="),
        /* RFC 2047: adjacent words in one charset are decoded together,
         * whatever name each gives it (a character split between them is
         * whole) */
        HeaderCase("Subject: =?utf-8?Q?caf=C3?= =?utf8?Q?=A9?=", "type= charset= disp= id= subject=caf\xC3\xA9 file="),
        /* raw UTF-8 is read as UTF-8 (also beyond the first plane), other
         * bytes in the header charset */
        HeaderCase("Subject: Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80",
                   "type= charset= disp= id= subject=Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80 file="),
        HeaderCase("Subject: K\xF6ln \x80", "type= charset= disp= id= subject=K\xC3\xB6ln \xE2\x82\xAC file="),
        HeaderCase("Content-Type: application/zip; name=\"\xC3\xA4rger.zip\"",
                   "type=application/zip charset= disp= id= subject= file=\xC3\xA4rger.zip")),
    CaseName<FieldCase>);

} // namespace
