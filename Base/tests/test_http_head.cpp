/*
 * Exercises the HTTP head parser and serializer of zq_http.h against literal heads. The parse
 * tests feed text through a Head, which owns the text, the values buffer and the records, then
 * compare the records field by field. The write tests fill records and headers, serialize them
 * into a bounded area and compare bytes. Both directions move a pointer and a remaining count
 * together, so running out of room is tested by shrinking the area until the answer becomes
 * ZQ_RSBufferOverflow. The last test joins the two halves by writing back what was parsed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "zq_http.h"
#include "zq_status.h"

namespace {

using std::string;

/* A values buffer with the parse records beside it. */
struct Head {
    // The constructor's initializer list and body override the 4096 defaults of this and the next
    // two fields, so the three must be changed together.
    std::vector<char> store = std::vector<char>(4096);
    // Bytes still free at valuesBuff. The parse and set calls receive its address and lower it as
    // they store values, so what a call consumed is the starting size minus this.
    uint32_t valuesBytes = 4096;
    char *valuesBuff = store.data();
    ZQ_HTTP_Request req{};
    ZQ_HTTP_Response res{};
    ZQ_HTTP_Headers hdrs{};
    const char *body = nullptr;
    string text; // the parsed buffer, which body points into

    // The size can be chosen so that a test can make the values buffer too small. valuesBuff
    // points into this object's own store, so a copied Head would still point into the original.
    explicit Head(uint32_t size = 4096) : store(size), valuesBytes(size) { valuesBuff = store.data(); }

    // Copies the input into the member before parsing, because body points into the parsed buffer
    // and is compared after the caller's string may be gone. The records aren't reset here, so the
    // tests take a fresh Head for each parse.
    ZQ_RS request(const string &t)
    {
        text = t;
        return ZQ_HTTP_RequestParse((uint32_t)text.size(), text.data(), &req, &hdrs, &body,
                                    &valuesBytes, &valuesBuff);
    }
    ZQ_RS response(const string &t)
    {
        text = t;
        return ZQ_HTTP_ResponseParse((uint32_t)text.size(), text.data(), &res, &hdrs, &body,
                                     &valuesBytes, &valuesBuff);
    }
};

// Lets possibly null C strings be compared by content: two nulls compare equal, and a null differs
// from an empty string, which EXPECT_EQ on the raw pointers couldn't show.
string str(const char *s) { return s != nullptr ? s : "(null)"; }

/* ---- Request lines ---- */

struct RequestLineCase {
    // The request line without its line end, which the test appends.
    const char *line;
    // Expected status. The fields below are compared when it is ZQ_RSNoError, so rows for refused
    // lines leave them at their defaults.
    ZQ_RS rs;
    int method = 0;
    const char *path = nullptr;
    const char *search = nullptr;
    const char *protocol = nullptr;
    const char *domain = nullptr;
    uint16_t port = 0;
    uint16_t minor = 0;
};

// Covers the three target forms: a path, a proxy target with a protocol, and the host and port of
// CONNECT. Also pins the order of checks: the shape and version come first, then the method, then
// the escapes in the path, which is why BREW /%zz is ZQ_RSNotFound while GET /a%zz is
// ZQ_RSInvalidRequest.
TEST(HttpRequest, RequestLines)
{
    // Escapes are decoded in the path but kept in the search part: /a%20b?x=1&y=%41 gives "/a b"
    // and "x=1&y=%41". After a protocol other than http, as in device:abc%20?d, the rest is kept
    // whole, neither decoded nor split at the question mark. An http target needs a slash after
    // the host, and CONNECT needs a port from 1 to 65535, so 70000 is refused. %00 is refused too:
    // decoded, it would end the path string early.
    const RequestLineCase cases[] = {
        {"GET /a%20b?x=1&y=%41 HTTP/1.1", 0, 0, "/a b", "x=1&y=%41", nullptr, nullptr, 0, 1},
        {"GET http://host:8080/x HTTP/1.0", 0, 0, "/x", nullptr, "http", "host", 8080, 0},
        {"GET http://host/ HTTP/1.0", 0, 0, "/", nullptr, "http", "host", 0, 0},
        {"POST /p? HTTP/1.1", 0, 5, "/p", "", nullptr, nullptr, 0, 1},
        {"  \tHEAD /h HTTP/1.0", 0, 2, "/h", nullptr, nullptr, nullptr, 0, 0},
        {"CONNECT host:443 HTTP/1.1", 0, 7, nullptr, nullptr, nullptr, "host", 443, 1},
        {"OPTIONS * HTTP/1.1", 0, 1, "*", nullptr, nullptr, nullptr, 0, 1},
        {"GET device:abc%20?d HTTP/1.0", 0, 0, "abc%20?d", nullptr, "device", nullptr, 0, 0},
        {"GET /x HTTP/1.10", 0, 0, "/x", nullptr, nullptr, nullptr, 0, 1},
        {"GET http://host HTTP/1.0", ZQ_RSInvalidRequest},
        {"GET http:/host/ HTTP/1.0", ZQ_RSInvalidRequest},
        {"GET http://:80/ HTTP/1.0", ZQ_RSInvalidRequest},
        {"GET http://host:0/ HTTP/1.0", ZQ_RSInvalidRequest},
        {"GET http://host:8x/ HTTP/1.0", ZQ_RSInvalidRequest},
        {"GET http://host:80 HTTP/1.0", ZQ_RSInvalidRequest},
        {"GET nocolon HTTP/1.0", ZQ_RSInvalidRequest},
        {"CONNECT host:0 HTTP/1.1", ZQ_RSInvalidRequest},
        {"CONNECT host:70000 HTTP/1.1", ZQ_RSInvalidRequest},
        {"CONNECT host: HTTP/1.1", ZQ_RSInvalidRequest},
        {"CONNECT host HTTP/1.1", ZQ_RSInvalidRequest},
        {"GET /x", ZQ_RSInvalidRequest},
        {"GET /x HTTP/1.2", ZQ_RSInvalidRequest},
        {"GET /x HTTP/2.0", ZQ_RSInvalidRequest},
        {"GET /x HTTP/1.", ZQ_RSInvalidRequest},
        {"GET", ZQ_RSInvalidRequest},
        {"   ", ZQ_RSInvalidRequest},
        /* The line's shape decides before the method: a malformed line is
         * invalid (answered 400), a well-formed one with a method outside
         * the table unknown (answered 501). */
        {"", ZQ_RSInvalidRequest},
        {"GARBAGE", ZQ_RSInvalidRequest},
        {"BREW /x", ZQ_RSInvalidRequest},
        {"BREW /x HTTP/1.2", ZQ_RSInvalidRequest},
        {"GET /x HTTP/1.1 extra", ZQ_RSInvalidRequest},
        {"GET /a b HTTP/1.1", ZQ_RSInvalidRequest},
        {"G(T /x HTTP/1.1", ZQ_RSInvalidRequest},
        {"GET\t/x\tHTTP/1.1", 0, 0, "/x", nullptr, nullptr, nullptr, 0, 1},
        {"get /x HTTP/1.0", ZQ_RSNotFound},
        {"Get /x HTTP/1.0", ZQ_RSNotFound},
        {"GETS /x HTTP/1.0", ZQ_RSNotFound},
        {"PATCH /x HTTP/1.0", ZQ_RSNotFound},
        {"BREW /%zz HTTP/1.1", ZQ_RSNotFound},
        {"GET /a%2 HTTP/1.0", ZQ_RSInvalidRequest},
        {"GET /a%zz HTTP/1.0", ZQ_RSInvalidRequest},
        {"GET /a%4 HTTP/1.0", ZQ_RSInvalidRequest},
        {"GET /a%00b HTTP/1.0", ZQ_RSInvalidRequest},
    };
    for (const RequestLineCase &c : cases) {
        SCOPED_TRACE(c.line);
        Head h;
        // The first line end closes the request line and the second closes a head without headers,
        // so the body must start exactly at the end of the text.
        string text = string(c.line) + "\r\n\r\n";
        // Fatal on purpose of the checks below: with an unexpected status the records can't be
        // relied on. It leaves the whole test, so later rows aren't run after a failure.
        ASSERT_EQ(h.request(text), c.rs);
        if (c.rs != ZQ_RSNoError)
            continue;
        EXPECT_EQ(h.req.method, c.method);
        EXPECT_EQ(str(h.req.path), str(c.path));
        EXPECT_EQ(str(h.req.search), str(c.search));
        EXPECT_EQ(str(h.req.proxyProtocol), str(c.protocol));
        EXPECT_EQ(str(h.req.proxyDomain), str(c.domain));
        EXPECT_EQ(h.req.proxyPort, c.port);
        EXPECT_EQ(h.req.versionMajor, 1);
        EXPECT_EQ(h.req.versionMinor, c.minor);
        EXPECT_EQ(h.body, h.text.data() + h.text.size());
    }
}

// The url field holds the target undecoded and with its search part, whereas path holds the
// decoded form. RequestSerialize writes url, so decoding it here would change a request that is
// passed on.
TEST(HttpRequest, UrlIsKeptAsReceived)
{
    Head h;
    ASSERT_EQ(h.request("GET /a%20b?q HTTP/1.0\r\n\r\n"), 0);
    EXPECT_STREQ(h.req.url, "/a%20b?q");
}

TEST(HttpRequest, LongPathIsRefused)
{
    Head h;
    // One slash and 255 letters make 256 bytes, the longest path accepted.
    string fits = "/" + string(255, 'a');
    ASSERT_EQ(h.request("GET " + fits + " HTTP/1.0\r\n\r\n"), 0);
    EXPECT_EQ(strlen(h.req.path), 256u);
    /* Escapes count decoded: 256 bytes written as 768 characters fit. */
    Head escaped;
    string encoded = "/";
    // Three characters for each decoded byte: the slash and 255 escapes are 766 characters that
    // decode to 256 bytes, so the limit can't be applied to the raw target.
    for (int i = 0; i < 255; ++i)
        encoded += "%41";
    ASSERT_EQ(escaped.request("GET " + encoded + " HTTP/1.0\r\n\r\n"), 0);
    EXPECT_EQ(strlen(escaped.req.path), 256u);
    /* One byte more: the target is stored, its path is not, which tells an
     * over-long target from a values buffer that ran out. */
    for (const string &target : {fits + "a", "http://host" + fits + "a", encoded + "%41"}) {
        // The three targets each have a decoded path of 257 bytes: written plainly, behind a
        // protocol and host, and as escapes.
        SCOPED_TRACE(target);
        Head h2;
        EXPECT_EQ(h2.request("GET " + target + " HTTP/1.0\r\n\r\n"), ZQ_RSBufferOverflow);
        // A set url with a null path is the mark of an over-long target. ValuesBufferRunsOut
        // checks the opposite side, that a full values buffer doesn't leave this combination.
        EXPECT_EQ(str(h2.req.url), target);
        EXPECT_EQ(h2.req.path, nullptr);
    }
}

/* ---- Head end and incomplete heads ---- */

TEST(HttpRequest, HeadEndsAndBodyStart)
{
    // headLen counts the bytes up to and including the empty line. In the first row that is 16 for
    // the request line, 9 for the Host line and 2 for the empty line, 27 in all. CR LF, a lone LF
    // and a lone CR are accepted as line ends, and may be mixed within one head.
    const struct {
        const char *text;
        size_t headLen;
    } cases[] = {
        {"GET / HTTP/1.0\r\nHost: a\r\n\r\nBODY", 27},
        {"GET / HTTP/1.0\nHost: a\n\nBODY", 24},
        {"GET / HTTP/1.0\rHost: a\r\rBODY", 24},
        {"GET / HTTP/1.0\r\nHost: a\r\n\nBODY", 26},
        {"GET / HTTP/1.0\r\n\r\n", 18},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Head h;
        ASSERT_EQ(h.request(c.text), 0);
        EXPECT_EQ(h.body, h.text.data() + c.headLen);
    }
}

// A head without its empty line must be answered ZQ_RSIncomplete whatever it holds so far, so that
// a caller reading from a connection can wait for more. "GET" is incomplete here but invalid in
// RequestLines, where the head end follows it.
TEST(HttpRequest, PartialHeadIsIncomplete)
{
    const string full = "GET /x HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n";
    // Starts with no bytes at all and stops one short of the full head. The last prefix ends in
    // CR: although a lone CR can end a line, at the end of the input it may be half of a CR LF, so
    // the head still counts as incomplete.
    for (size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        Head h;
        string part = full.substr(0, n);
        EXPECT_EQ(h.request(part), ZQ_RSIncomplete);
    }
    Head h;
    EXPECT_EQ(h.request(full), 0);
    Head r;
    // The status line and one header are finished, but the empty line is not there yet; responses
    // follow the same rule as requests.
    EXPECT_EQ(r.response("HTTP/1.0 200 OK\r\nServer: x\r\n"), ZQ_RSIncomplete);
}

/* ---- Headers ---- */

TEST(HttpRequest, Headers)
{
    Head h;
    ASSERT_EQ(h.request("GET / HTTP/1.1\r\n"
                        "hOsT:   example.org  \r\n"
                        "Accept: a\r\n"
                        "X-Unknown: whatever\r\n"
                        "Accept:b\r\n"
                        "Cookie: \r\n"
                        "Cache-Control: no-cache\r\n"
                        "\r\n"),
              0);
    // The name is matched without regard to case. White space before the value is dropped, while
    // white space after it is kept.
    EXPECT_STREQ(h.hdrs.hdr[ZQ_HTTP_HDR_HOST], "example.org  ");
    // Accept may be repeated: the values are joined in order of arrival with a comma and a space.
    // A repeated Host is refused instead, see MalformedHeads.
    EXPECT_STREQ(h.hdrs.hdr[ZQ_HTTP_HDR_ACCEPT], "a, b");
    // A header with nothing after the colon but white space leaves its slot null, as if it hadn't
    // been sent.
    EXPECT_EQ(h.hdrs.hdr[ZQ_HTTP_HDR_COOKIE], nullptr);
    EXPECT_STREQ(h.hdrs.hdr[ZQ_HTTP_HDR_CACHE_CONTROL], "no-cache");
    EXPECT_EQ(h.hdrs.hdr[61], nullptr);
    EXPECT_EQ(h.hdrs.hdr[71], nullptr);
}

TEST(HttpRequest, MalformedHeads)
{
    // A repeated header that takes a single value, a folded line and a line without a colon are
    // refused, not skipped. Content-Length must be plain digits within range: 99999999999 doesn't
    // fit in 32 bits, where the largest value is 4294967295. Two equal lengths are refused as
    // well, since the header may not repeat.
    const char *cases[] = {
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",         // repeated single header
        "GET / HTTP/1.1\r\nHost: a\r\n   \r\n\r\n",             // white-space line
        "GET / HTTP/1.1\r\nHost a\r\n\r\n",                     // no colon
        "GET / HTTP/1.1\r\nHost: a\r\n continued\r\n\r\n",      // continuation
        "GET / HTTP/1.1\r\nContent-Type: a/b\r\nContent-Length: x\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Type: a/b\r\nContent-Length: -1\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Type: a/b\r\nContent-Length: 99999999999\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Type: a/b\r\nContent-Length: 1 2\r\n\r\n",
        /* Read otherwise by another peer, these would frame the request
         * differently: refused whether a content type is given or not. */
        "GET / HTTP/1.1\r\n Host: a\r\n\r\n",                     // first line folded
        "GET / HTTP/1.1\r\nHost : a\r\n\r\n",                     // white space before the colon
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n",  // a sign
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\ncontent-length: 0x5\r\n\r\n",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        Head h;
        EXPECT_EQ(h.request(text), ZQ_RSInvalidRequest);
    }
    Head h;
    // Built by concatenation because a NUL inside one of the literals above would end the string
    // when it is converted from const char *. The parser is given the length, so it sees the NUL
    // and what follows.
    string nul = string("GET / HTTP/1.1\r\nHost: a") + '\0' + "b\r\n\r\n";
    EXPECT_EQ(h.request(nul), ZQ_RSInvalidRequest);
}

// Finds how much buffer one head takes, then proves that this amount is enough and that a smaller
// one gives an overflow. The repeated Accept is there so that joining values is also tried with
// too little room.
TEST(HttpRequest, ValuesBufferRunsOut)
{
    const string text = "GET /path?q=1 HTTP/1.1\r\nHost: example.org\r\nAccept: a\r\n"
                        "Accept: b\r\n\r\n";
    Head full;
    ASSERT_EQ(full.request(text), 0);
    // 4096 is the default size of a Head; the two must stay equal for the difference to be the
    // bytes used.
    uint32_t needed = 4096 - full.valuesBytes;
    Head exact(needed);
    EXPECT_EQ(exact.request(text), 0);
    EXPECT_EQ(exact.valuesBytes, 0u);
    for (uint32_t size = 0; size < needed; ++size) {
        Head h(size);
        EXPECT_EQ(h.request(text), ZQ_RSBufferOverflow) << size;
        /* Not taken for an over-long target. */
        EXPECT_FALSE(h.req.url != nullptr && h.req.path == nullptr) << size;
    }
}

/* ---- Content description ---- */

TEST(HttpRequest, ContentDescription)
{
    Head h;
    ASSERT_EQ(h.request("POST /u HTTP/1.1\r\n"
                        "Content-Type: multipart/form-data; boundary=\"xyz\"\r\n"
                        "Content-Encoding: gzip\r\n"
                        "Content-Length: 10\r\n\r\n"),
              0);
    // Content-Type is split: the media type stands alone and the boundary loses its quotes. The
    // length is taken from the Content-Length header as a number.
    EXPECT_STREQ(h.req.content.type, "multipart/form-data");
    EXPECT_STREQ(h.req.content.boundary, "xyz");
    EXPECT_EQ(h.req.content.charset, nullptr);
    EXPECT_STREQ(h.req.content.encoding, "gzip");
    EXPECT_EQ(h.req.content.length, 10u);

    Head n;
    ASSERT_EQ(n.request("POST /u HTTP/1.1\r\nContent-Length: 10\r\n\r\n"), 0);
    // Without a Content-Type there is no content description, so the length stays 0 although the
    // header says 10. RequestSerialize uses the same rule: a null type makes it write the stored
    // headers instead.
    EXPECT_EQ(n.req.content.length, 0u);
    EXPECT_EQ(n.req.content.type, nullptr);
}

// The parser is called directly with a bare value, without a head around it. Each row expects
// success: odd parameters are ignored or taken literally, not refused.
TEST(HttpContentType, Parameters)
{
    const struct {
        const char *value;
        const char *type, *charset, *boundary;
    } cases[] = {
        {"text/html ; charset=utf-8", "text/html ", "utf-8", nullptr},
        {"text/plain", "text/plain", nullptr, nullptr},
        {"multipart/mixed; BOUNDARY = \"a b\" ; CharSet=latin1\t", "multipart/mixed", "latin1",
         "a b"},
        {"a/b; level=1; charset=x", "a/b", "x", nullptr},
        {"a/b; flag; charset=x", "a/b", nullptr, nullptr},
        {"a/b; charset=\"", "a/b", "\"", nullptr},
        {"a/b; charsets=x; boundary=", "a/b", nullptr, ""},
        {"", "", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        char store[256];
        char *buff = store;
        uint32_t bytes = sizeof store;
        ZQ_HTTP_Content content{};
        ASSERT_EQ(ZQ_HTTP_ContentTypeParse((uint32_t)strlen(c.value), c.value, &content, &bytes,
                                           &buff),
                  0);
        EXPECT_EQ(str(content.type), str(c.type));
        EXPECT_EQ(str(content.charset), str(c.charset));
        EXPECT_EQ(str(content.boundary), str(c.boundary));
    }
}

/* ---- Status lines ---- */

TEST(HttpResponse, StatusLines)
{
    const struct {
        const char *line;
        ZQ_RS rs;
        uint16_t code = 0;
        const char *text = nullptr;
        uint16_t minor = 0;
    } cases[] = {
        {"HTTP/1.0 404 Not Found", 0, 404, "Not Found", 0},
        {"HTTP/1.1 200 OK", 0, 200, "OK", 1},
        {"HTTP/1.1\t301 \tMoved  ", 0, 301, "Moved  ", 1},
        {"HTTP/1.1 200", ZQ_RSInvalidRequest},
        {"HTTP/1.1 200 ", ZQ_RSInvalidRequest},
        {"HTTP/1.1 20 OK", ZQ_RSInvalidRequest},
        {"HTTP/1.1 2000 OK", ZQ_RSInvalidRequest},
        {"HTTP/1.1 2x0 OK", ZQ_RSInvalidRequest},
        {"HTTP/1.2 200 OK", ZQ_RSInvalidRequest},
        {"HTTP/2 200 OK", ZQ_RSInvalidRequest},
        {"", ZQ_RSInvalidRequest},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Head h;
        // The same headers and body follow each status line, so an accepted row also shows that
        // parsing went on past the line to the content fields and the body.
        ASSERT_EQ(h.response(string(c.line) + "\r\nContent-Type: text/plain\r\n"
                                              "Content-Length: 5\r\n\r\nhello"),
                  c.rs);
        if (c.rs != 0)
            continue;
        EXPECT_EQ(h.res.resCode, c.code);
        EXPECT_STREQ(h.res.resText, c.text);
        EXPECT_EQ(h.res.versionMinor, c.minor);
        EXPECT_STREQ(h.res.content.type, "text/plain");
        EXPECT_EQ(h.res.content.length, 5u);
        // Can be compared as a C string because body points into h.text, and a std::string keeps a
        // NUL after its last character.
        EXPECT_STREQ(h.body, "hello");
    }
}

/* Random heads built from the characters that matter to the parsers: every
 * answer is a status, nothing is read or written out of bounds. */
TEST(HttpRequest, GarbageGetsAStatus)
{
    const char alphabet[] = "GET /?%:=&;,\"*HTTP/1.01 \t\r\nAaBbsic";
    // A fixed seed gives the same heads on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    // A linear congruential step on 32 bits with wrap-around. The low 16 bits are dropped because
    // they repeat after short periods, which the remainders taken below would expose; the result
    // is 0 to 32767.
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    const ZQ_RS allowed[] = {0, ZQ_RSIncomplete, ZQ_RSInvalidRequest, ZQ_RSNotFound,
                             ZQ_RSBufferOverflow};
    for (int round = 0; round < 20000; ++round) {
        // Odd rounds make requests and even rounds responses. The valid opening lets the random
        // part reach deeper than the first characters.
        string text = round % 2 ? "GET /" : "HTTP/1.1 ";
        size_t n = next() % 80;
        // Adds 0 to 79 characters. The subtraction leaves out the literal's closing NUL.
        for (size_t i = 0; i < n; ++i)
            text += alphabet[next() % (sizeof alphabet - 1)];
        if (round % 3 == 0)
            text += "\r\n\r\n";
        // About half the heads get 64 bytes for values, so that the overflow paths are taken as
        // well.
        Head h(next() % 2 ? 4096 : 64);
        ZQ_RS rs = round % 2 ? h.request(text) : h.response(text);
        EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), rs), std::end(allowed))
            << rs << " for " << text;
        if (rs == 0) {
            // An accepted head must leave body inside the text or exactly at its end, which is the
            // case when no body follows.
            EXPECT_GE(h.body, h.text.data());
            EXPECT_LE(h.body, h.text.data() + h.text.size());
        }
    }
}

/* ---- Writing ---- */

string write_request(const ZQ_HTTP_Request &req, const ZQ_HTTP_Headers &hdrs, uint32_t size,
                     ZQ_RS *rs)
{
    // One byte more than the serializer is told about, filled with a marker: if it changes, the
    // writer has gone past its area. It also keeps the vector from being empty at size 0.
    std::vector<char> out(size + 1, '#');
    char *p = out.data();
    uint32_t free = size;
    *rs = ZQ_HTTP_RequestSerialize(&req, &hdrs, &free, &p);
    // EXPECT, not ASSERT, in this helper: the ASSERT macros return without a value, which doesn't
    // compile in a function that returns a string.
    EXPECT_EQ(out[size], '#'); // never beyond the area
    // The count and the pointer must agree after a failed write too, since the returned string is
    // cut at the pointer. Callers use that to check that a partial write is a prefix of the full
    // head.
    EXPECT_EQ(free, size - (uint32_t)(p - out.data()));
    return string(out.data(), p);
}

TEST(HttpSerialize, RequestHead)
{
    Head h;
    ZQ_HTTP_Headers &hd = h.hdrs;
    ASSERT_EQ(ZQ_HTTP_HeaderSet(&hd, ZQ_HTTP_HDR_HOST, 1, "h", &h.valuesBytes, &h.valuesBuff), 0);
    ASSERT_EQ(ZQ_HTTP_HeaderSet(&hd, ZQ_HTTP_HDR_ACCEPT, 3, "a/b", &h.valuesBytes, &h.valuesBuff),
              0);
    // Setting a header that belongs to responses succeeds; the request writer leaves it out, so
    // Server is missing from the expected text.
    ASSERT_EQ(ZQ_HTTP_HeaderSet(&hd, ZQ_HTTP_HDR_SERVER, 1, "s", &h.valuesBytes, &h.valuesBuff),
              0); // response only
    // The stored type and length differ from those put into req.content below, so the output shows
    // which of the two was written.
    ASSERT_EQ(ZQ_HTTP_HeaderSet(&hd, ZQ_HTTP_HDR_CONTENT_TYPE, 3, "x/y", &h.valuesBytes,
                                &h.valuesBuff),
              0);
    ASSERT_EQ(ZQ_HTTP_HeaderNumberSet(&hd, ZQ_HTTP_HDR_CONTENT_LENGTH, 7, &h.valuesBytes,
                                      &h.valuesBuff),
              0);
    ZQ_HTTP_Request req{};
    req.method = ZQ_HTTP_METHOD_POST;
    req.url = "/u?x";
    // versionMajor stays 0 here, yet the expected line says HTTP/1.1: the major version is written
    // as 1 regardless of the field.
    req.versionMinor = 1;
    req.content = ZQ_HTTP_Content{12, "text/plain", nullptr, "utf-8", nullptr};

    // The content lines come first, from req.content, and replace the stored x/y and 7. The other
    // headers follow in an order that isn't the one they were set in: Host was set before Accept.
    const string expected = "POST /u?x HTTP/1.1\r\n"
                            "Content-Type: text/plain;charset=utf-8\r\n"
                            "Content-Length: 12\r\n"
                            "Accept: a/b\r\n"
                            "Host: h\r\n"
                            "\r\n";
    ZQ_RS rs;
    EXPECT_EQ(write_request(req, hd, 4096, &rs), expected);
    EXPECT_EQ(rs, 0);
    EXPECT_EQ(write_request(req, hd, (uint32_t)expected.size(), &rs), expected);
    EXPECT_EQ(rs, 0);
    for (uint32_t size = 0; size < expected.size(); ++size) {
        string part = write_request(req, hd, size, &rs);
        EXPECT_EQ(rs, ZQ_RSBufferOverflow) << size;
        // On overflow the part already written must match the start of the full head.
        EXPECT_EQ(part, expected.substr(0, part.size()));
    }

    /* Without a content type the headers themselves are written. */
    req.content = ZQ_HTTP_Content{};
    EXPECT_EQ(write_request(req, hd, 4096, &rs), "POST /u?x HTTP/1.1\r\n"
                                                 "Accept: a/b\r\n"
                                                 "Content-Length: 7\r\n"
                                                 "Content-Type: x/y\r\n"
                                                 "Host: h\r\n"
                                                 "\r\n");
}

/* Writes res with hdrs into areas of every size up to expected's: exactly
 * that size fits, any less overflows with what was written a prefix of
 * expected, and never more than the area is written. */
void expect_response_fits_exactly(const ZQ_HTTP_Response &res, const ZQ_HTTP_Headers &hdrs,
                                  const string &expected)
{
    // The upper bound is included: the last round has exactly the space needed and is the one that
    // must succeed.
    for (uint32_t size = 0; size <= expected.size(); ++size) {
        std::vector<char> out(size + 1, '#');
        char *p = out.data();
        uint32_t free = size;
        ZQ_RS rs = ZQ_HTTP_ResponseSerialize(&res, &hdrs, &free, &p);
        EXPECT_EQ(out[size], '#');
        string written(out.data(), p);
        if (size == expected.size()) {
            EXPECT_EQ(rs, 0);
            EXPECT_EQ(written, expected);
            EXPECT_EQ(free, 0u);
        } else {
            EXPECT_EQ(rs, ZQ_RSBufferOverflow) << size;
            EXPECT_EQ(written, expected.substr(0, written.size()));
        }
    }
}

TEST(HttpSerialize, ResponseHead)
{
    Head h;
    // Seconds since 1970: 784111777 is 9075 days and 31777 seconds, which gives 6 November 1994
    // and 08:49:37, the date expected below.
    ZQ_Time t{784111777, 0};
    ASSERT_EQ(ZQ_HTTP_HeaderDateSet(&h.hdrs, ZQ_HTTP_HDR_DATE, &t, &h.valuesBytes, &h.valuesBuff),
              0);
    ASSERT_EQ(ZQ_HTTP_HeaderSet(&h.hdrs, ZQ_HTTP_HDR_CONNECTION, 5, "close", &h.valuesBytes,
                                &h.valuesBuff),
              0);
    ASSERT_EQ(ZQ_HTTP_HeaderSet(&h.hdrs, ZQ_HTTP_HDR_HOST, 1, "h", &h.valuesBytes, &h.valuesBuff),
              0); // request only
    // The cookie is stored for the response's Set-Cookie line, and the call itself adds the path:
    // VKSE and abc come out as "VKSE=abc; path=/".
    ASSERT_EQ(ZQ_HTTP_CookieSet(&h.hdrs, "VKSE", "abc", &h.valuesBytes, &h.valuesBuff), 0);
    ZQ_HTTP_Response res{};
    res.versionMajor = 1;
    res.versionMinor = 0;
    res.resCode = 200;
    res.resText = "OK";
    res.content = ZQ_HTTP_Content{3, "text/html", "", "", nullptr};
    const string expected = "HTTP/1.0 200 OK\r\n"
                            "Content-Type: text/html\r\n"
                            "Content-Length: 3\r\n"
                            "Connection: close\r\n"
                            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                            "Set-Cookie: VKSE=abc; path=/\r\n"
                            "\r\n";
    expect_response_fits_exactly(res, h.hdrs, expected);
}

TEST(HttpSerialize, HeadersOutsideTheTableFollowTheTableHeaders)
{
    Head h;
    ASSERT_EQ(ZQ_HTTP_HeaderSet(&h.hdrs, ZQ_HTTP_HDR_CONNECTION, 5, "close", &h.valuesBytes,
                                &h.valuesBuff),
              0);
    h.hdrs.extra[0] = {"Content-Security-Policy", "script-src 'none'"};
    h.hdrs.extra[1] = {"X-B", ""};
    // Slot 2 keeps its null name, which ends the list, so slot 3 must not appear in the output.
    // Entries therefore have to be filled without gaps.
    h.hdrs.extra[3] = {"X-Unreached", "after the first null name"};
    ZQ_HTTP_Response res{};
    res.resCode = 200;
    res.resText = "OK";
    // The content length stays 0, and with it the Content-Length line is left out.
    res.content.type = "text/html";
    const string expected = "HTTP/1.0 200 OK\r\n"
                            "Content-Type: text/html\r\n"
                            "Connection: close\r\n"
                            "Content-Security-Policy: script-src 'none'\r\n"
                            "X-B: \r\n"
                            "\r\n";
    expect_response_fits_exactly(res, h.hdrs, expected);

    /* Requests carry them the same way. */
    ZQ_HTTP_Request req{};
    req.method = ZQ_HTTP_METHOD_GET;
    req.url = "/";
    const string request = "GET / HTTP/1.0\r\n"
                           "Connection: close\r\n"
                           "Content-Security-Policy: script-src 'none'\r\n"
                           "X-B: \r\n"
                           "\r\n";
    ZQ_RS rs;
    EXPECT_EQ(write_request(req, h.hdrs, (uint32_t)request.size(), &rs), request);
    EXPECT_EQ(rs, 0);
    write_request(req, h.hdrs, (uint32_t)request.size() - 1, &rs);
    EXPECT_EQ(rs, ZQ_RSBufferOverflow);
}

/* The status of writing res with hdrs into an area of 256 bytes. */
ZQ_RS serialize_response(const ZQ_HTTP_Response &res, const ZQ_HTTP_Headers &hdrs)
{
    // Large enough for the short heads passed in, so a refusal can't be mistaken for an overflow.
    char out[256];
    char *p = out;
    uint32_t free = sizeof out;
    return ZQ_HTTP_ResponseSerialize(&res, &hdrs, &free, &p);
}

TEST(HttpSerialize, RefusesHeadersOutsideTheTableThatWouldBreakTheHead)
{
    // The name has to be a plain token, and the value must be present and free of line breaks.
    // With "v\r\nX-Evil: 1" the receiver would read a second header that the caller never set as
    // such.
    const ZQ_HTTP_Extra bad[] = {
        {"", "v"},         {"X Y", "v"},  {"X:Y", "v"}, {"X\r\nY", "v"},
        {"X-A", nullptr}, {"X-A", "v\r\nX-Evil: 1"}, {"X-A", "v\n"},
    };
    for (const ZQ_HTTP_Extra &x : bad) {
        ZQ_HTTP_Headers hd{};
        hd.extra[0] = x;
        ZQ_HTTP_Response res{};
        res.resCode = 200;
        res.resText = "OK";
        EXPECT_EQ(serialize_response(res, hd), ZQ_RSInvalidRequest)
            << x.name << ": " << (x.value ? x.value : "(null)");
    }
}

TEST(HttpSerialize, RefusesLineBreaksAndBadRecords)
{
    ZQ_HTTP_Headers hd{};
    ZQ_HTTP_Response res{};
    res.resCode = 200;
    res.resText = "OK\r\nX-Evil: 1";
    EXPECT_EQ(serialize_response(res, hd), ZQ_RSInvalidRequest);
    // Puts the text right again so that the code is the sole reason for the next refusal. 1000 has
    // four digits where a status line holds three, and such a bad number is ZQ_RSInvalidParameter,
    // unlike a line break, which is ZQ_RSInvalidRequest.
    res.resText = "OK";
    res.resCode = 1000;
    EXPECT_EQ(serialize_response(res, hd), ZQ_RSInvalidParameter);

    char out[256];
    char *p = out;
    uint32_t free = sizeof out;

    ZQ_HTTP_Request req{};
    // One past CONNECT, which is 7 in RequestLines, so there is no method name to write.
    req.method = 8;
    req.url = "/";
    EXPECT_EQ(ZQ_HTTP_RequestSerialize(&req, &hd, &free, &p), ZQ_RSInvalidParameter);
    req.method = 0;
    // A bare LF is enough to be refused, since the parser here takes it as a line end.
    req.url = "/\nx";
    EXPECT_EQ(ZQ_HTTP_RequestSerialize(&req, &hd, &free, &p), ZQ_RSInvalidRequest);
}

TEST(HttpSerialize, RoundTrip)
{
    Head h;
    // Already in the writer's own layout: content lines first, no space before charset, then
    // Accept before Host. Another layout could parse equally well but wouldn't come back byte for
    // byte. The escape in the target survives because url is kept as received.
    const string text = "PUT /f%20g?a=b HTTP/1.1\r\n"
                        "Content-Type: text/plain;charset=latin1\r\n"
                        "Content-Length: 4\r\n"
                        "Accept: */*\r\n"
                        "Host: h\r\n"
                        "\r\n";
    ASSERT_EQ(h.request(text), 0);
    char out[512];
    char *p = out;
    uint32_t free = sizeof out;
    ASSERT_EQ(ZQ_HTTP_RequestSerialize(&h.req, &h.hdrs, &free, &p), 0);
    EXPECT_EQ(string(out, p), text);
}

} // namespace
