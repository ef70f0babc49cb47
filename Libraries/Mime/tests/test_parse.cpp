/*
 * Checks a push parser for MIME messages by comparing a text log of its callbacks with the
 * expected lines. A table pairs each message with the callbacks to switch on, the return code and
 * the log, and one parameterized test feeds it whole and then in pieces, so that a result
 * depending on where a chunk ends fails. The tests behind the table mostly hold a parser
 * themselves and look at what the table leaves out: the dot line of email mode, handlers swapped
 * from inside callbacks, the nesting limit, argument checks and the release of memory. Messages
 * are shared constants, while each test makes its own parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime_log.h"
#include "zq_mem.h"

using namespace mimetest;
using Log = std::vector<std::string>;

namespace {

// One row of the table: a message and what the parser has to report for it.
struct Case {
    // Becomes the name of the googletest case, so it has to be unique in the table and hold
    // letters, digits and underscores alone.
    const char *name;
    std::string message;
    // Bits that choose the callbacks to record, such as kParts | kBody. A callback left out can
    // change where data goes: without kAddresses or kDates, those fields are expected at the
    // header callback.
    unsigned what;
    ZQ_RS rs;
    // The complete log when rs is ZQ_RSNoError, otherwise just its beginning, up to the failure.
    Log log;
};

// The line end before a delimiter belongs to the delimiter. The plain part is therefore
// "plain\r\ntext" without a line end, while the html part keeps one CR LF because a blank line
// stands before its delimiter. The preamble and the epilogue count as body of part 0.
const std::string kAlternative =
    "From: a@example.org\r\n"
    "Content-Type: multipart/alternative; boundary=\"XYZ\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--XYZ\r\n"
    "Content-Type: text/plain; charset=US-ASCII\r\n"
    "\r\n"
    "plain\r\n"
    "text\r\n"
    "--XYZ\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<b>html</b>\r\n"
    "\r\n"
    "--XYZ--\r\n"
    "epilogue\r\n";

/* 0 multipart/mixed (B1): 0.1 multipart/alternative (B2) with two parts,
 * 0.2 an enclosed message whose body is multipart (B3), 0.3 a text part. */
const std::string kNested =
    "Subject: outer\r\n"
    "Content-Type: multipart/mixed; boundary=B1\r\n"
    "\r\n"
    "--B1\r\n"
    "Content-Type: multipart/alternative; boundary=B2\r\n"
    "\r\n"
    "--B2\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "one\r\n"
    "--B2\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "two\r\n"
    "--B2--\r\n"
    "\r\n"
    "--B1\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: inner\r\n"
    "Content-Type: multipart/mixed; boundary=B3\r\n"
    "\r\n"
    "--B3\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "inner text\r\n"
    "--B3--\r\n"
    "--B1\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "last\r\n"
    "--B1--\r\n";

// Near misses of the delimiter CR LF --B: a lone dash, two dashes without a name, a lower-case b,
// -B with one dash, and --B behind a bare LF. None of them may end the part. The array starts with
// a NUL, so its length has to come from sizeof and not from a string function.
const char kBinaryStart[] = "\x00\x01\r\n-\r\n--\r\r\n--b\r\n-B--B\n--B\r";
// sizeof counts the terminating NUL, hence the minus 1: 27 bytes, then 1500 and 3, make 1530. The
// closing "\r\n-" is the start of a delimiter that breaks off just before the real one in the
// BinaryPart case, so a matcher that has begun on it must give those three bytes back as body and
// start again.
const std::string kBinaryBody = std::string(kBinaryStart, sizeof kBinaryStart - 1) +
                                std::string(1500, 'z') + "\r\n-";

// Builds the table. A log entry starts with the callback's kind and goes on with its data, and a
// run of body bytes is one entry until another kind of entry comes between. A log text that holds
// a NUL needs an explicit length: "body a=b\0c" is 10 bytes, and without the count the string
// would end at the b. Limits are tested from both sides, as with a boundary of 70 characters and
// one of 71, or a charset of 40 and one of 41.
std::vector<Case> Cases()
{
    // In Base64GroupsCutByLineEnds the first line has nine characters, so the group V29y is split
    // over the line end, and the last group, bGQ, lacks its padding yet still gives "ld". In
    // LongLineInPieces a line of 1022 letters is reported as 1021 and then one; its CR LF reaches
    // the body together with the next line, since it would have belonged to a delimiter had one
    // followed. The zone cases differ by one hour: 10:00 +0000 gives 1797328800 and 10:00 +0100
    // gives 1797325200.
    return {
        {"PlainMessage",
         "Subject: Hi\r\nFrom: A <a@b>\r\n\r\nHello\r\nWorld\r\n",
         kParts | kBody,
         0,
         {"start 0", "body Hello\r\nWorld\r\n", "end 0"}},
        {"Alternative",
         kAlternative,
         kParts | kBody,
         0,
         {"start 0", "body preamble", "start 0.1", "body plain\r\ntext", "end 0.1", "start 0.2",
          "body <b>html</b>\r\n", "end 0.2", "body epilogue\r\n", "end 0"}},
        {"Nested",
         kNested,
         kParts | kSummary,
         0,
         {"start 0",
          "summary 0 type=multipart/mixed charset= disp= id= subject=outer file=",
          "start 0.1",
          "summary 0.1 type=multipart/alternative charset= disp= id= subject= file=",
          "start 0.1.1",
          "summary 0.1.1 type=text/plain charset= disp= id= subject= file=",
          "end 0.1.1",
          "start 0.1.2",
          "summary 0.1.2 type=text/html charset= disp= id= subject= file=",
          "end 0.1.2",
          "end 0.1",
          "start 0.2",
          "summary 0.2 type=message/rfc822 charset= disp= id= subject= file=",
          "start 0.2.0",
          "summary 0.2.0 type=multipart/mixed charset= disp= id= subject=inner file=",
          "start 0.2.0.1",
          "summary 0.2.0.1 type=text/plain charset= disp= id= subject= file=",
          "end 0.2.0.1",
          "end 0.2.0",
          "end 0.2",
          "start 0.3",
          "summary 0.3 type=text/plain charset= disp= id= subject= file=",
          "end 0.3",
          "end 0"}},
        {"EnclosedMessageLast",
         "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
         "Content-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\nbody\r\n--B--\r\nafter\r\n",
         kParts | kBody,
         0,
         {"start 0", "start 0.1", "start 0.1.0", "body body", "end 0.1.0", "end 0.1",
          "body after\r\n", "end 0"}},
        {"Base64",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: BASE64\r\n\r\n"
         "SGVsbG8g\r\nV29ybGQ=\r\n--b--\r\n",
         kParts | kBody,
         0,
         {"start 0", "start 0.1", "body Hello World", "end 0.1", "end 0"}},
        {"Base64GroupsCutByLineEnds",
         "Content-Transfer-Encoding: base64\r\n\r\nSGVsbG8gV\r\n29ybGQ\r\n",
         kParts | kBody,
         0,
         {"start 0", "body Hello World", "end 0"}},
        {"QuotedPrintableText",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
         "caf=C3=A9 =\r\nsoft\r\nx=3Dy\r\n--b--\r\n",
         kParts | kBody,
         0,
         {"start 0", "start 0.1", "body caf\xC3\xA9 soft\r\nx=y", "end 0.1", "end 0"}},
        {"QuotedPrintableNonTextIsDecoded",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: application/pdf\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "a=3Db=00c\r\n--b--\r\n",
         kParts | kBody,
         0,
         {"start 0", "start 0.1", std::string("body a=b\0c", 10), "end 0.1", "end 0"}},
        {"BinaryPart",
         "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
             kBinaryBody + "\r\n--B\r\nContent-Type: text/plain\r\n\r\nok\r\n--B--\r\n",
         kParts | kBody | kLines,
         0,
         {"start 0", "line Content-Type: multipart/mixed; boundary=B\r\n", "line \r\n",
          "line --B\r\n", "start 0.1", "line Content-Type: application/octet-stream\r\n",
          "line \r\n", "body " + kBinaryBody, "line --B\r\n", "end 0.1", "start 0.2",
          "line Content-Type: text/plain\r\n", "line \r\n", "line ok\r\n", "body ok",
          "line --B--\r\n", "end 0.2", "end 0"}},
        {"BinaryWithoutBoundaryRunsToTheEnd",
         "Content-Type: image/png\r\n\r\n" + std::string(3000, 'p') + "\r\n--x\r\n",
         kParts | kBody,
         0,
         {"start 0", "body " + std::string(3000, 'p') + "\r\n--x\r\n", "end 0"}},
        {"BinaryCutAtTheEnd",
         "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
         "Content-Type: application/zip\r\n\r\nabc\r\n--",
         kParts | kBody,
         0,
         {"start 0", "start 0.1", "body abc\r\n--", "end 0.1", "end 0"}},
        {"DelimiterWithTransportPadding",
         "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B \t\r\n\r\none\r\n--B  \r\n\r\n"
         "two\r\n--B--  \r\n",
         kParts | kBody,
         0,
         {"start 0", "start 0.1", "body one", "end 0.1", "start 0.2", "body two", "end 0.2",
          "end 0"}},
        {"SiblingDoesNotInheritIdOrSubject",
         "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
         "Content-ID: <first@x>\r\nSubject: s1\r\n\r\na\r\n--B\r\n\r\nb\r\n--B--\r\n",
         kSummary,
         0,
         {"summary 0 type=multipart/mixed charset= disp= id= subject= file=",
          "summary 0.1 type= charset= disp= id=first@x subject=s1 file=",
          "summary 0.2 type= charset= disp= id= subject= file="}},
        {"ContentFields",
         "Content-Type: Text/Plain; charset=\"ISO-8859-1\"; format=flowed\r\n"
         "Content-Disposition: ATTACHMENT; filename=\"a b.txt\"\r\n"
         "Content-Transfer-Encoding: 7bit\r\nContent-Language: en\r\n\r\n",
         kHeaders | kSummary,
         0,
         {"header content-type=Text/Plain;charset=ISO-8859-1;format=flowed",
          "header content-disposition=ATTACHMENT;filename=a b.txt",
          "header content-transfer-encoding=7bit", "header content-language=en",
          "summary 0 type=text/plain charset=iso-8859-1 disp=attachment id= subject= "
          "file=a b.txt"}},
        {"FormData",
         "Content-Type: multipart/form-data; boundary=f\r\n\r\n--f\r\n"
         "Content-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n--f--\r\n",
         kSummary | kBody,
         0,
         {"summary 0 type=multipart/form-data charset= disp= id= subject= file=",
          "summary 0.1 type= charset= disp=form-data id=field subject= file=", "body value"}},
        {"FoldedAndEncodedHeaders",
         "Subject: =?ISO-8859-1?Q?Caf=E9?=\r\n"
         "X-Long: one\r\n two\r\n\tthree\r\n"
         "X-Broken: =?nonsense\r\n"
         "no colon here\r\n"
         "\r\n",
         kHeaders | kSummary,
         0,
         {"header subject=Caf\xC3\xA9", "header x-long=one two\tthree",
          "header x-broken==?nonsense",
          "summary 0 type= charset= disp= id= subject=Caf\xC3\xA9 file="}},
        {"Addresses",
         "From: \"Doe, Joe\" <Joe@Example.COM>, (Comment) <x@Y.org>, Plain Name <p@q>,"
         " a@B (Who), bare@x.org\r\nList-Id: <list.x>\r\nX-Other: o\r\n\r\n",
         kHeaders | kAddresses,
         0,
         {"address from [Doe, Joe|joe@example.com] [Comment|x@y.org] [Plain Name|p@q] "
          "[Who|a@b] [|bare@x.org]",
          "address list-id [|list.x]", "header x-other=o"}},
        {"AddressesWithoutTheirCallbackAreHeaders",
         "To: A <a@b>\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
         kHeaders,
         0,
         {"header to=A <a@b>", "header date=Sun, 06 Nov 1994 08:49:37 GMT"}},
        {"Date",
         "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
         kHeaders | kDates,
         0,
         {"date date 784111777"}},
        /* dates real mail carries (the 64-bit values checked against
         * Python's email.utils in Base's tests); one outside ZQ_Time is
         * given as its nearest end */
        {"LeapSecondDate", "Date: Sat, 31 Dec 2016 23:59:60 +0000\r\n\r\n", kHeaders | kDates, 0,
         {"date date 1483228800"}},
        {"AsctimeDate", "Date: Mon Dec 14 10:00:00 UTC 2026\r\n\r\n", kHeaders | kDates, 0,
         {"date date 1797242400"}},
        {"ThreeDigitYearDate", "Date: Mon, 14 Dec 126 10:00:00 +0000\r\n\r\n", kHeaders | kDates, 0,
         {"date date 1797242400"}},
        {"DateBefore1970", "Date: Wed, 31 Dec 1969 23:59:59 GMT\r\n\r\n", kHeaders | kDates, 0,
         {"date date -1"}},
        {"DateAfter2038", "Date: Sun, 01 Jan 2040 00:00:00 GMT\r\n\r\n", kHeaders | kDates, 0,
         {"date date 2147483647"}},
        {"DateWithAFraction", "Date: Tue, 15 Dec 2026 10:00:00.123 +0000\r\n\r\n", kDates, 0,
         {"date date 1797328800"}},
        {"DateOfMoreThan80Characters",
         "Date: Tue, 15 Dec 2026 11:00:00" + std::string(60, ' ') + "+0100\r\n\r\n", kDates, 0,
         {"date date 1797328800"}},
        {"DayWithASign", "Date: Sun, -6 Nov 1994 08:49:37 GMT\r\n\r\n", kDates | kHeaders, 0,
         {"header date=Sun, -6 Nov 1994 08:49:37 GMT"}},
        /* an encoded word whose base64 holds characters outside the
         * alphabet cuts nothing (the value loses its blanks at both ends,
         * as every field's) */
        {"Base64WordWithForeignCharacters",
         "Subject: =?utf-8?B?####?= ok =?utf-8?Q?caf=C3=A9?=\r\n"
         "From: =?utf-8?B?####?= Alice <alice@example.com>\r\n\r\n",
         kHeaders | kAddresses, 0,
         {"header subject=ok caf\xC3\xA9", "address from [Alice|alice@example.com]"}},
        {"DateWithALongComment",
         "Date: Mon, 14 Dec 2026 10:00:00 +0000 (" + std::string(100, 'c') + ")\r\n\r\n",
         kDates, 0, {"date date 1797242400"}},
        /* comments stand wherever white space may, nested ones too, and
         * are never a zone (RFC 5322 3.3; Python's email package takes the
         * zone behind a comment as missing); the Date field is read, and
         * given to the header callback, without its comments and folding */
        {"DateWithACommentBeforeTheZone", "Date: Tue, 15 Dec 2026 10:00:00 (comment) +0100\r\n\r\n", kDates, 0,
         {"date date 1797325200"}},
        {"DateWithAFractionAndACommentBeforeTheZone",
         "Date: Tue, 15 Dec 2026 10:00:00.123 (comment) +0100\r\n\r\n", kDates, 0, {"date date 1797325200"}},
        {"DateWithAOneLetterComment", "Date: Tue, 15 Dec 2026 10:00:00 (c) +0100\r\n\r\n", kDates, 0,
         {"date date 1797325200"}},
        {"DateWithCommentsEverywhere",
         "Date: (x) Tue, (y (z)) 15 Dec\r\n 2026 10:00:00 ((nested) \\) c)\r\n\t+0100 (CET)\r\n\r\n", kDates, 0,
         {"date date 1797325200"}},
        {"DateWithCommentsToTheHeaderCallback", "Date: Tue, 15 Dec 2026 10:00:00 (c)\r\n +0100 (CET)\r\n\r\n",
         kHeaders, 0, {"header date=Tue, 15 Dec 2026 10:00:00 +0100"}},
        {"DateOf80CharactersWithoutItsComments",
         "Date: Tue, 15 Dec 2026 10:00:00 +0100 " + std::string(60, 'x') + "\r\n\r\n", kDates | kHeaders, 0,
         {"header date=Tue, 15 Dec 2026 10:00:00 +0100 " + std::string(60, 'x')}},
        /* a field name is the raw text before the colon: a line whose name
         * only an encoded word would give is no field (Python's email
         * package: text/plain, no added sender), and an encoded word
         * before a colon names no known field */
        {"EncodedWordIsNoFieldName",
         "From: A <a@example.org>\r\n=?us-ascii?Q?Content-Type=3A_text/html?=\r\n"
         "=?us-ascii?Q?From=3A_boss=40corp=2Eexample?=\r\n\r\n<b>x</b>\r\n",
         kAddresses | kHeaders | kSummary, 0,
         {"address from [A|a@example.org]", "summary 0 type= charset= disp= id= subject= file="}},
        {"EncodedWordBeforeAColon", "=?us-ascii?Q?From?=: boss@corp.example\r\n\r\n", kAddresses | kHeaders, 0,
         {"header =?us-ascii?q?from?==boss@corp.example"}},
        {"NameOfEightBitBytesIsNoField", "Caf\xC3\xA9: x\r\nSubject: s\r\n\r\n", kHeaders, 0,
         {"header subject=s"}},
        /* the "From " line of an mbox file at the top of a mail is no header
         * field (RFC 5322 field names hold no white space), so it is no
         * sender; a display name with an empty address stays */
        {"MboxFromLine",
         "From sender@example.org Mon Dec 14 10:00:00 2026\r\nFrom: A <a@b>\r\nSubject: s\r\n\r\n",
         kAddresses | kHeaders, 0, {"address from [A|a@b]", "header subject=s"}},
        {"MboxFromLineWithoutFrom",
         "From MAILER-DAEMON Mon Dec 14 10:00:00 2026\r\nSubject: s\r\n\r\n",
         kAddresses | kHeaders, 0, {"header subject=s"}},
        {"ObsoleteBlankBeforeColon", "Subject : s\r\nFrom : A <a@b>\r\n\r\n",
         kAddresses | kHeaders, 0, {"header subject=s", "address from [A|a@b]"}},
        {"MailerDaemon", "From: MAILER DAEMON <>\r\n\r\n", kAddresses, 0,
         {"address from [MAILER DAEMON|]"}},
        {"MailerDaemonQuoted", "From: \"Mail Delivery System\" <>\r\n\r\n", kAddresses, 0,
         {"address from [Mail Delivery System|]"}},
        /* a date it cannot read is no reason to stop: the field goes to the
         * header callback as it stands */
        {"BadDate", "Date: yesterday\r\n\r\n", kDates | kHeaders, 0, {"header date=yesterday"}},
        {"EmptyDate", "Date:\r\nSubject: s\r\n\r\n", kDates | kHeaders, 0,
         {"header date=", "header subject=s"}},
        {"DateWithoutTime", "Date: Mon, 14 Dec 2026\r\n\r\n", kDates | kHeaders, 0,
         {"header date=Mon, 14 Dec 2026"}},
        {"DayTheMonthHasNot", "Date: Tue, 31 Nov 2026 10:00:00 +0000\r\n\r\n", kDates | kHeaders, 0,
         {"header date=Tue, 31 Nov 2026 10:00:00 +0000"}},
        {"Hour24", "Date: Mon, 14 Dec 2026 24:00:00 +0000\r\n\r\n", kDates | kHeaders, 0,
         {"header date=Mon, 14 Dec 2026 24:00:00 +0000"}},
        {"OfficeContentType",
         "Content-Type: application/vnd.openxmlformats-officedocument.wordprocessingml.document;"
         " name=\"Report.docx\"\r\nContent-Transfer-Encoding: base64\r\n\r\nUEsDBA==\r\n",
         kParts | kSummary | kBody,
         0,
         {"start 0",
          "summary 0 type=application/vnd.openxmlformats-officedocument.wordprocessingml.document "
          "charset= disp= id= subject= file=Report.docx",
          "body PK\x03\x04", "end 0"}},
        {"ContentTypeOverItsLimitIsDropped",
         "Content-Type: application/" + std::string(244, 'x') + "\r\nX-After: kept\r\n\r\nbody\r\n",
         kParts | kSummary | kBody | kHeaders,
         0,
         {"start 0", "header content-type=application/" + std::string(244, 'x'),
          "header x-after=kept", "summary 0 type= charset= disp= id= subject= file=",
          "body body\r\n", "end 0"}},
        {"BoundaryOf70Characters",
         "Content-Type: multipart/mixed; boundary=" + std::string(70, 'b') + "\r\n\r\n--" +
             std::string(70, 'b') + "\r\n\r\none\r\n--" + std::string(70, 'b') + "--\r\n",
         kParts | kBody,
         0,
         {"start 0", "start 0.1", "body one", "end 0.1", "end 0"}},
        {"BoundaryOver70IsNoBoundary",
         "Content-Type: multipart/mixed; boundary=" + std::string(71, 'b') + "\r\n\r\n--" +
             std::string(71, 'b') + "\r\n\r\none\r\n",
         kParts | kBody,
         0,
         {"start 0", "body --" + std::string(71, 'b') + "\r\n\r\none\r\n", "end 0"}},
        {"CharsetOverItsLimitIsDropped",
         "Content-Type: text/plain; charset=" + std::string(41, 'c') + "\r\n\r\n",
         kSummary,
         0,
         {"summary 0 type=text/plain charset= disp= id= subject= file="}},
        {"LongestCharset",
         "Content-Type: text/plain; charset=" + std::string(40, 'C') + "\r\n\r\n",
         kSummary,
         0,
         {"summary 0 type=text/plain charset=" + std::string(40, 'c') + " disp= id= subject= file="}},
        {"LongLineInPieces", "Subject: x\r\n\r\n" + std::string(1022, 'l') + "\r\nnext\r\n",
         kBody | kLines, 0,
         {"line Subject: x\r\n", "line \r\n", "line " + std::string(1021, 'l'), "body " + std::string(1021, 'l'),
          "line l\r\n", "body l", "line next\r\n", "body \r\nnext\r\n"}},
        {"LongestLine", "Subject: x\r\n\r\n" + std::string(1021, 'l') + "\r\n", kBody, 0,
         {"body " + std::string(1021, 'l') + "\r\n"}},
        {"LongHeaderFieldIsCut",
         "X-A: a\r\n" + [] {
             // Twenty continuation lines of one blank and 900 letters each. Every line stays short
             // enough to be read in one piece, so it is the joined field that grows too long and
             // not a line.
             std::string s;
             for (int i = 0; i < 20; ++i)
                 s += " " + std::string(900, 'h') + "\r\n";
             return s;
         }() + "Subject: after\r\n\r\n",
         kHeaders,
         0,
         {"header x-a=a" + [] {
              // The same value after unfolding: the line ends are gone and the blank that began
              // each line stays, so 901 characters are added per line.
              std::string s;
              for (int i = 0; i < 20; ++i)
                  s += " " + std::string(900, 'h');
              // With the "a" in front, the expected value has ZQ_MIME_TEXT_MAX - 1 characters. The
              // uncut value would have 1 + 20 * 901 = 18021, so the case shows a cut as long as
              // the limit is below 18022. The Subject behind it must still arrive, which shows
              // that the rest of the long field is skipped and not taken for new fields.
              return s.substr(0, ZQ_MIME_TEXT_MAX - 2);
          }(),
          "header subject=after"}},
        {"HeaderOnlyAtTheEnd",
         "Subject: x\r\nX-Last: y",
         kHeaders | kSummary,
         0,
         {"header subject=x", "header x-last=y",
          "summary 0 type= charset= disp= id= subject=x file="}},
        {"FinalChunkEndsWithCR",
         "\r\nabc\r",
         kBody | kLines,
         0,
         {"line \r\n", "line abc\r", "body abc\r"}},
        {"LoneLfEndsALine",
         "\r\na\nb\r\n",
         kLines,
         0,
         {"line \r\n", "line a\n", "line b\r\n"}},
        {"CloseWithoutParts",
         "Content-Type: multipart/mixed; boundary=B\r\n\r\npre\r\n--B--\r\n--B\r\nafter\r\n",
         kParts | kBody,
         0,
         {"start 0", "body pre--B\r\nafter\r\n", "end 0"}},
    };
}

class ParseTable : public ::testing::TestWithParam<Case> {};

// The whole feed is held against the table, and the pieces against the whole feed. A wrong
// expectation therefore fails once at the top, while a dependence on chunk borders fails with the
// step that shows it.
TEST_P(ParseTable, WholeAndInPieces)
{
    const Case &c = GetParam();
    Outcome whole = Feed(c.message, 0, c.what);
    EXPECT_EQ(whole.rs, c.rs);
    if (c.rs == ZQ_RSNoError) {
        EXPECT_EQ(whole.log, c.log);
    } else {
        /* the log up to the failure */
        ASSERT_LE(c.log.size(), whole.log.size());
        // The ASSERT above keeps the end iterator inside the log; a shorter log would make this
        // range invalid.
        EXPECT_EQ(Log(whole.log.begin(), whole.log.begin() + (long)c.log.size()), c.log);
    }
    // A step of 1 puts a border between any two bytes, so CR LF pairs, delimiters and encoded
    // words are all split. The steps 2, 3 and 7 place borders inside tokens while still passing
    // several bytes at a time, and 64 lets whole short lines through in one chunk.
    for (size_t step : {1, 2, 3, 7, 64}) {
        Outcome pieces = Feed(c.message, step, c.what);
        EXPECT_EQ(pieces.rs, c.rs) << "step " << step;
        // For a failing message just the return code has to agree between the feeds; the logs of
        // the pieces are not compared.
        if (c.rs == ZQ_RSNoError) {
            EXPECT_EQ(pieces.log, whole.log) << "step " << step;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mime, ParseTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &p) {
                             return std::string(p.param.name);
                         });

// In email mode the message ends at a line holding a single dot, and a line that begins with two
// dots loses one. The call returns 0 at the dot line although the final flag is FALSE, and NEXT
// behind it stays out of the log.
TEST(MimeParse, EmailModeUnstuffsAndEndsAtTheDotLine)
{
    const std::string msg = "Subject: x\r\n\r\n..dots\r\n.\r\nNEXT";
    Recorder r;
    ASSERT_EQ(r.Create(kParts | kBody | kLines, nullptr, true), ZQ_RSNoError);
    // A value the parser would not give here, so a call that leaves the count untouched is
    // noticed.
    uint32_t used = 99;
    ASSERT_EQ(ZQ_Mime_Parse(r.parser, (uint32_t)msg.size(), msg.data(), FALSE, &used), 0);
    // In these tests the count runs from the CR LF before the dot to the end of the data, so it
    // tells what was left over and not what was taken in: 5 bytes for "\r\n.\r\n" and 4 for NEXT,
    // of 29 bytes in all.
    EXPECT_EQ(used, 5u + 4u);
    // Both callbacks see the line with one dot removed. The dot line itself is not reported as a
    // line, and the CR LF before it belongs to the end mark, so the body stops at ".dots".
    EXPECT_EQ(r.log, (Log{"start 0", "line Subject: x\r\n", "line \r\n", "line .dots\r\n",
                          "body .dots", "end 0"}));

    /* The next call starts a new message. */
    r.log.clear();
    // Starts with the empty line that ends the headers, so the message has no fields and its body
    // is just "b".
    const std::string next = "\r\nb\r\n.\r\n";
    // The same parser goes on without being created or set up again: the handlers stay in place
    // and the labels start at 0 once more.
    ASSERT_EQ(ZQ_Mime_Parse(r.parser, (uint32_t)next.size(), next.data(), FALSE, &used), 0);
    EXPECT_EQ(used, 5u);
    EXPECT_EQ(r.log, (Log{"start 0", "line \r\n", "line b\r\n", "body b", "end 0"}));
}

// The end mark arrives one byte at a time, so the parser has to remember how much of it has
// matched between the calls.
TEST(MimeParse, EmailModeEndSplitAcrossChunks)
{
    const std::string msg = "\r\nbody\r\n.\r\n";
    Recorder r;
    ASSERT_EQ(r.Create(kParts | kBody, nullptr, true), ZQ_RSNoError);
    uint32_t used = 0;
    // Feeds ten of the eleven bytes. Even after the dot and its CR the message is not complete,
    // since the LF is still to come.
    for (size_t i = 0; i + 1 < msg.size(); ++i)
        ASSERT_EQ(ZQ_Mime_Parse(r.parser, 1, msg.data() + i, FALSE, &used), ZQ_RSIncomplete);
    ASSERT_EQ(ZQ_Mime_Parse(r.parser, 1, msg.data() + msg.size() - 1, FALSE, &used), 0);
    // The last chunk is one byte long but the count is 5, because the bytes of the end mark that
    // came in earlier calls are included. A caller must not assume that the count fits into the
    // chunk it has just passed.
    EXPECT_EQ(used, 5u);
    EXPECT_EQ(r.log, (Log{"start 0", "body body", "end 0"}));
}

// Outside email mode the body of a binary part comes without line callbacks, as the BinaryPart
// case shows. In email mode such a part still has to be read by lines, because a doubled dot can
// stand at the start of any of them: "..raw" must give ".raw", and the dot line must still end the
// message.
TEST(MimeParse, EmailModeKeepsBinaryPartsInLineMode)
{
    const std::string msg = "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
                            "Content-Type: application/octet-stream\r\n\r\n"
                            "..raw\r\n--B--\r\n.\r\n";
    Outcome o = Feed(msg, 0, kParts | kBody, nullptr, true);
    EXPECT_EQ(o.rs, 0);
    EXPECT_EQ(o.log, (Log{"start 0", "start 0.1", "body .raw", "end 0.1", "end 0"}));
}

// A length of 0 may come with a null pointer. The first call already opens part 0, even without
// data, and it stays open until a call with the final flag closes it. An empty message thus gives
// one start and one end, and the second call does not repeat the start.
TEST(MimeParse, EmptyChunkNotFinalIsIncomplete)
{
    Recorder r;
    ASSERT_EQ(r.Create(kParts), ZQ_RSNoError);
    // Preset to something other than 0, so the check below proves that the parser writes the count
    // for an empty chunk too.
    uint32_t used = 7;
    EXPECT_EQ(ZQ_Mime_Parse(r.parser, 0, nullptr, FALSE, &used), ZQ_RSIncomplete);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(r.log, Log{"start 0"});
    EXPECT_EQ(ZQ_Mime_Parse(r.parser, 0, nullptr, TRUE, &used), 0);
    EXPECT_EQ(r.log, (Log{"start 0", "end 0"}));
}

/* A file server switches the body on at the wanted part and off at its
 * end, from inside the callbacks. */
struct Selector {
    // The callbacks get nothing but the tag, so the parser whose handlers they change has to be
    // reachable through it.
    ZQ_Mime_Parser *parser = nullptr;
    std::string wanted, body;
    // Waits for the wanted label. Up to then no body handler is set, so the text of earlier parts
    // goes nowhere.
    static void Start(void *tag, const char *label)
    {
        auto *s = static_cast<Selector *>(tag);
        if (s->wanted == label) {
            ZQ_Mime_BodyHandlerSet(s->parser, Body);
            // From here just the end matters. Dropping the start handler while it is running is
            // part of the test: the parser has to look up its handlers anew for each event and
            // must not hold on to old ones.
            ZQ_Mime_PartHandlerSet(s->parser, nullptr, End);
        }
    }
    static void End(void *tag, const char *label)
    {
        auto *s = static_cast<Selector *>(tag);
        if (s->wanted == label) {
            // Without this the text of the following parts would be added to the body; a wanted
            // 0.1.2 would collect "inner text" and "last" behind its "two".
            ZQ_Mime_BodyHandlerSet(s->parser, nullptr);
            ZQ_Mime_PartHandlerSet(s->parser, nullptr, nullptr);
        }
    }
    static void Body(void *tag, uint32_t len, const char *bytes)
    {
        static_cast<Selector *>(tag)->body.append(bytes, len);
    }
};

// Each label gets its own parser and Selector. The Selector is the parser's user data, so it has
// to live until the parse is over. At the start only the start handler is set; the callbacks
// install the others.
TEST(MimeParse, HandlersChangedFromCallbacks)
{
    for (const char *wanted : {"0.1.2", "0.2", "0.2.0.1", "0.3"}) {
        Selector s;
        s.wanted = wanted;
        ASSERT_EQ(ZQ_Mime_ParserCreate(&s.parser, nullptr, FALSE), 0);
        ZQ_Mime_UserDataSet(s.parser, &s);
        ZQ_Mime_PartHandlerSet(s.parser, Selector::Start, nullptr);
        EXPECT_EQ(ZQ_Mime_Parse(s.parser, (uint32_t)kNested.size(), kNested.data(), TRUE, nullptr),
                  0);
        ZQ_Mime_ParserDestroy(s.parser);
        std::string expected = std::string(wanted) == "0.1.2" ? "two"
                               : std::string(wanted) == "0.2" ? "inner text"
                               : std::string(wanted) == "0.2.0.1" ? "inner text"
                                                                  : "last";
        EXPECT_EQ(s.body, expected) << wanted;
    }
}

// Each repetition opens a multipart inside the part before it, so the label grows by ".1" per
// level. Sixty levels would need 1 + 2 * 60 = 121 characters, and the parser has to give up with
// ZQ_RSBufferOverflow before that.
TEST(MimeParse, DeepNestingFailsCleanly)
{
    std::string msg;
    for (int i = 0; i < 60; ++i)
        msg += "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n";
    Outcome o = Feed(msg, 0, kParts);
    EXPECT_EQ(o.rs, ZQ_RSBufferOverflow);
    ASSERT_FALSE(o.log.empty());
    // "start " takes 6 characters and a label may have up to 63, which is reached at 31 levels: 1
    // + 2 * 31 = 63. The ASSERT before it is needed because back() on an empty log is undefined.
    EXPECT_LE(o.log.back().size(), 6u + 63u);
    EXPECT_EQ(Feed(msg, 1, kParts).rs, ZQ_RSBufferOverflow);
}

// Calls ZQ_Mime_PartNext directly on an open part to see how it turns into its next sibling,
// without having to feed ten parts first.
TEST(MimeParse, PartNextRebuildsTheLabel)
{
    Recorder r;
    ASSERT_EQ(r.Create(kParts), ZQ_RSNoError);
    // Stops among the headers of the first part, so 0.1 is still open when the test reaches for
    // it.
    const std::string msg = "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
                            "Content-ID: <i>\r\n";
    ASSERT_EQ(ZQ_Mime_Parse(r.parser, (uint32_t)msg.size(), msg.data(), FALSE, nullptr),
              ZQ_RSIncomplete);
    // The stack links its parts through a list member inside each of them, and bck points to that
    // member of the innermost part. Subtracting the member's offset gives the part itself. This
    // relies on at least one part being open; on an empty stack the result would be no part.
    ZQ_Mime_Part *part = reinterpret_cast<ZQ_Mime_Part *>(
        reinterpret_cast<char *>(r.parser->stack.bck) - offsetof(ZQ_Mime_Part, list));
    EXPECT_STREQ(part->label, "0.1");
    // From 9 to 10 the number gets a second digit, so it is not enough to raise the last
    // character: the label must be cut back to its parent's "0." and the new number written behind
    // it, which gives "0.10".
    part->counter = 9;
    ASSERT_EQ(ZQ_Mime_PartNext(part), 0);
    EXPECT_STREQ(part->label, "0.10");
    EXPECT_EQ(part->counter, 10u);
    // The sibling starts with its headers unread and with an empty id, or it would carry over the
    // values of the part before it, which the case SiblingDoesNotInheritIdOrSubject rules out in a
    // full parse.
    EXPECT_EQ(part->headerDone, 0);
    EXPECT_STREQ(part->id, "");
}

TEST(MimeParse, CreateChecksItsArguments)
{
    ZQ_Mime_Parser *p = nullptr;
    // Sixteen characters are too long for a charset name and are refused as a parameter, before
    // the question whether such a charset exists. The pointer stays null, so nothing has to be
    // destroyed after a failure.
    EXPECT_EQ(ZQ_Mime_ParserCreate(&p, "0123456789abcdef", FALSE), ZQ_RSInvalidParameter);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(ZQ_Mime_ParserCreate(&p, "NO-SUCH-CHARSET", FALSE), ZQ_RSInvalidCharset);
    EXPECT_EQ(ZQ_Mime_ParserCreate(nullptr, nullptr, FALSE), ZQ_RSInvalidParameter);
    // Fifteen characters are the longest name let through to the lookup, which then fails with the
    // other code. Together with the call on 16 characters this pins the limit from both sides.
    ASSERT_EQ(ZQ_Mime_ParserCreate(&p, "0123456789ABCDE", FALSE), ZQ_RSInvalidCharset);
    ASSERT_EQ(ZQ_Mime_ParserCreate(&p, "UTF-8", TRUE), 0);
    EXPECT_EQ(p->email, 1);
    // A null pointer is an error when the length is not 0. With a length of 0 it is allowed, as
    // EmptyChunkNotFinalIsIncomplete shows.
    EXPECT_EQ(ZQ_Mime_Parse(p, 3, nullptr, FALSE, nullptr), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Mime_ParserDestroy(p), 0);
    EXPECT_EQ(ZQ_Mime_ParserDestroy(nullptr), ZQ_RSInvalidParameter);
}

// The charset given at creation applies to the bytes outside encoded words. An encoded word names
// its own charset, so its "\xC3\xBC" comes out the same in both runs.
TEST(MimeParse, HeaderCharsetReadsPlainBytes)
{
    const std::string msg = "Subject: K\xF6ln =?UTF-8?B?w7w=?=\r\n\r\n";
    Outcome latin = Feed(msg, 0, kHeaders, "ISO-8859-1");
    // In ISO-8859-1 the byte F6 is U+00F6, which is C3 B6 in the UTF-8 of the log.
    EXPECT_EQ(latin.log, Log{"header subject=K\xC3\xB6ln \xC3\xBC"});
    Outcome utf8 = Feed(msg, 0, kHeaders, "UTF-8");
    // In UTF-8 the byte F6 cannot stand before an "l", so it is replaced by one question mark, and
    // the letters behind it are kept.
    EXPECT_EQ(utf8.log, Log{"header subject=K?ln \xC3\xBC"});
}

TEST(MimeParse, DestroyWithOpenPartsFreesThem)
{
    // The count is compared with its value before the parser was made and not with 0, so blocks
    // held elsewhere in the program do not disturb the test.
    uint32_t before = ZQ_Mem_BlocksInUse();
    {
        Recorder r;
        ASSERT_EQ(r.Create(kParts), ZQ_RSNoError);
        // kNested has 409 bytes, so 204 are passed. They end inside the line "--B2--", between its
        // CR and LF, with 0 and 0.1 still open. The parse is left unfinished on purpose.
        ASSERT_EQ(ZQ_Mime_Parse(r.parser, (uint32_t)kNested.size() / 2, kNested.data(), FALSE,
                                nullptr),
                  ZQ_RSIncomplete);
    }
    // Read after the inner scope has closed, because the parser must be gone before the blocks are
    // counted. A part left on the stack would keep the number above its old value.
    EXPECT_EQ(ZQ_Mem_BlocksInUse(), before);
}

} // namespace
