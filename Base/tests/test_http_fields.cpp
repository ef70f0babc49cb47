/*
 * Checks the HTTP field functions: lookup tables, header values, numbers and dates, cookies, query
 * parameters, Basic credentials and MIME-type lists. Header values are written into a caller's
 * buffer; each write moves the buffer pointer and lowers the count of bytes left, so both are
 * passed along from call to call. Cookie and parameter lookups give a pointer and a length
 * instead. The table-driven tests compare the status first and look at the output where success is
 * expected.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zq_http.h"
#include "http_tables.h"
#include "zq_status.h"
#include "zq_text.h"

namespace {

using std::string;

/* A values buffer of 2048 bytes and the counters that fill it. */
struct Values {
    Values() : store(2048), bytes(2048), buff(store.data()) {}

    // Must be declared before buff: members are set up in declaration order, and buff takes its
    // address from store. A copied Values would still point into the first one's store.
    std::vector<char> store;
    uint32_t bytes;
    char *buff;
};

/* ---- Tables ---- */

TEST(HttpTables, RowsCarryTheirIds)
{
    // A row is reached by using its id as index, so a row put in the wrong place would answer for
    // another header.
    for (int id = 0; id < ZQ_HTTP_HEADER_COUNT; ++id) {
        const ZQ_HTTP_HeaderInfo *row = nullptr;
        ASSERT_EQ(ZQ_HTTP_HeaderFindById(id, &row), 0);
        EXPECT_EQ(row->code, id);
        EXPECT_EQ(ZQ_HTTP_HeaderFindByCode(id, &row), 0);
        EXPECT_GE(row->version, 0x11);
        EXPECT_LE(row->version, 0x14);
    }
    const ZQ_HTTP_HeaderInfo *row;
    EXPECT_EQ(ZQ_HTTP_HeaderFindById(72, &row), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_HTTP_HeaderFindById(-1, &row), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_HTTP_HeaderFindByCode(72, &row), ZQ_RSNotFound);
    for (int id = 0; id < ZQ_HTTP_METHOD_COUNT; ++id) {
        const ZQ_HTTP_MethodInfo *m = nullptr;
        ASSERT_EQ(ZQ_HTTP_MethodFindById(id, &m), 0);
        EXPECT_EQ(m->id, id);
        const ZQ_HTTP_MethodInfo *byCode = nullptr;
        ASSERT_EQ(ZQ_HTTP_MethodFindByCode(m->code, &byCode), 0);
        // Both lookups must lead to the same row, not to an equal copy.
        EXPECT_EQ(byCode, m);
    }
    const ZQ_HTTP_MethodInfo *m;
    EXPECT_EQ(ZQ_HTTP_MethodFindById(8, &m), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_HTTP_MethodFindByCode(0x45, &m), ZQ_RSNotFound);
}

TEST(HttpTables, HeaderNames)
{
    const struct {
        const char *name;
        ZQ_RS rs;
        // The default lets rows that expect ZQ_RSNotFound leave the id out.
        int id = 0;
    } cases[] = {
        {"accept", 0, 0},
        {"CONTENT-TYPE", 0, 17},
        {"Accept-Charset", 0, 1},
        {"cache-control", 0, 8},
        {"content-range", 0, 16},
        {"Profile-Warning", 0, 55},
        {"content-disposition", 0, 46},
        {"x-wap-application-id", 0, 47},
        {"TE", 0, 57},
        {"Cookie", 0, 66},
        {"X-Unknown", ZQ_RSNotFound},
        {"T", ZQ_RSNotFound},
        {"", ZQ_RSNotFound},
        {"x-wap-application-idx", ZQ_RSNotFound},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int id = -1;
        uint8_t req = 9, res = 9;
        // Header names match without regard to case, but as a whole: T does not find TE, nor does
        // a known name with one letter added.
        ASSERT_EQ(ZQ_HTTP_HeaderInfoByName(c.name, &id, &req, &res), c.rs);
        if (c.rs == 0) {
            EXPECT_EQ(id, c.id);
            EXPECT_EQ(req, httpHeaderInfo[c.id].request);
            EXPECT_EQ(res, httpHeaderInfo[c.id].response);
        }
    }
    string longName(63, 'a');
    // 63 characters are still looked up and not found; 64 are too long and get a status of their
    // own.
    EXPECT_EQ(ZQ_HTTP_HeaderInfoByName(longName.c_str(), nullptr, nullptr, nullptr),
              ZQ_RSNotFound);
    longName += 'a';
    EXPECT_EQ(ZQ_HTTP_HeaderInfoByName(longName.c_str(), nullptr, nullptr, nullptr),
              ZQ_RSBufferOverflow);
    const char *name = nullptr;
    uint8_t req = 0, res = 0;
    ASSERT_EQ(ZQ_HTTP_HeaderInfoById(65, &name, &req, &res), 0);
    EXPECT_STREQ(name, "Set-Cookie");
    EXPECT_EQ(req, 0);
    EXPECT_EQ(res, 1);
    EXPECT_EQ(ZQ_HTTP_HeaderInfoById(72, &name, &req, &res), ZQ_RSNotFound);
}

TEST(HttpTables, MethodNames)
{
    int method = -1;
    uint8_t body = 9;
    ASSERT_EQ(ZQ_HTTP_MethodInfoByName("POST", &method, &body), 0);
    EXPECT_EQ(method, ZQ_HTTP_METHOD_POST);
    EXPECT_EQ(body, 1);
    ASSERT_EQ(ZQ_HTTP_MethodInfoByName("CONNECT", &method, &body), 0);
    EXPECT_EQ(method, ZQ_HTTP_METHOD_CONNECT);
    EXPECT_EQ(body, 0);
    // Unlike header names, methods are compared with their case. Neither a beginning nor a longer
    // word matches.
    EXPECT_EQ(ZQ_HTTP_MethodInfoByName("post", &method, &body), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_HTTP_MethodInfoByName("GE", &method, &body), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_HTTP_MethodInfoByName("GETX", &method, &body), ZQ_RSNotFound);
    const char *name = nullptr;
    ASSERT_EQ(ZQ_HTTP_MethodInfoById(6, &name, &body), 0);
    EXPECT_STREQ(name, "PUT");
    EXPECT_EQ(ZQ_HTTP_MethodInfoById(-1, &name, &body), ZQ_RSNotFound);
}

/* ---- Values and headers ---- */

TEST(HttpValues, ExactRoomAndOverflow)
{
    // Just room for "abc" and its terminator.
    char store[4];
    char *buff = store;
    uint32_t bytes = sizeof store;
    const char *a = nullptr, *b = nullptr;
    ASSERT_EQ(ZQ_HTTP_ValueSet(&a, 3, "abc", &bytes, &buff), 0);
    EXPECT_STREQ(a, "abc");
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(buff, store + 4);
    // Even an empty value needs a byte for its terminator. On failure the target pointer stays
    // null and the earlier value is untouched.
    EXPECT_EQ(ZQ_HTTP_ValueSet(&b, 0, "", &bytes, &buff), ZQ_RSBufferOverflow);
    EXPECT_EQ(b, nullptr);
    EXPECT_STREQ(a, "abc");
}

TEST(HttpHeaders, SetGetAndAppend)
{
    Values v;
    ZQ_HTTP_Headers h{};
    const char *value = nullptr;
    EXPECT_EQ(ZQ_HTTP_HeaderGet(&h, 72, &value), ZQ_RSIndexOutOfBounds);
    EXPECT_EQ(ZQ_HTTP_HeaderGet(&h, -1, &value), ZQ_RSIndexOutOfBounds);
    EXPECT_EQ(ZQ_HTTP_HeaderSet(&h, 72, 1, "x", &v.bytes, &v.buff), ZQ_RSIndexOutOfBounds);
    // An absent header is no error here: the status is 0 and the value null. The number getter
    // answers ZQ_RSNotFound instead.
    ASSERT_EQ(ZQ_HTTP_HeaderGet(&h, ZQ_HTTP_HDR_VIA, &value), 0);
    EXPECT_EQ(value, nullptr);

    ASSERT_EQ(ZQ_HTTP_HeaderSet(&h, ZQ_HTTP_HDR_VIA, 1, "a", &v.bytes, &v.buff), 0);
    // Via may hold a list, so the second value is joined to the first. Host may not, and its
    // second value is refused below.
    ASSERT_EQ(ZQ_HTTP_HeaderSet(&h, ZQ_HTTP_HDR_VIA, 2, "bc", &v.bytes, &v.buff), 0);
    ASSERT_EQ(ZQ_HTTP_HeaderGet(&h, ZQ_HTTP_HDR_VIA, &value), 0);
    EXPECT_STREQ(value, "a, bc");

    ASSERT_EQ(ZQ_HTTP_HeaderSet(&h, ZQ_HTTP_HDR_HOST, 1, "h", &v.bytes, &v.buff), 0);
    EXPECT_EQ(ZQ_HTTP_HeaderSet(&h, ZQ_HTTP_HDR_HOST, 1, "i", &v.bytes, &v.buff),
              ZQ_RSInvalidRequest);
    EXPECT_STREQ(h.hdr[ZQ_HTTP_HDR_HOST], "h");

    /* Line breaks and 0 bytes would start a header of their own. */
    EXPECT_EQ(ZQ_HTTP_HeaderSet(&h, ZQ_HTTP_HDR_SERVER, 4, "a\r\nb", &v.bytes, &v.buff),
              ZQ_RSInvalidRequest);
    EXPECT_EQ(ZQ_HTTP_HeaderSet(&h, ZQ_HTTP_HDR_SERVER, 3, "a\nb", &v.bytes, &v.buff),
              ZQ_RSInvalidRequest);
    // The explicit length of 3 carries the 0 byte to the function, where a plain C string would
    // end at "a".
    EXPECT_EQ(ZQ_HTTP_HeaderSet(&h, ZQ_HTTP_HDR_SERVER, 3, string("a\0b", 3).data(), &v.bytes,
                                &v.buff),
              ZQ_RSInvalidRequest);
    EXPECT_EQ(h.hdr[ZQ_HTTP_HDR_SERVER], nullptr);
}

TEST(HttpHeaders, AppendNeedsExactRoom)
{
    /* "ab" stored (3 bytes), then "ab, cd" needs 7 more. */
    for (uint32_t size = 3; size <= 10; ++size) {
        std::vector<char> store(size);
        char *buff = store.data();
        uint32_t bytes = size;
        ZQ_HTTP_Headers h{};
        ASSERT_EQ(ZQ_HTTP_HeaderSet(&h, ZQ_HTTP_HDR_ACCEPT, 2, "ab", &bytes, &buff), 0);
        ZQ_RS rs = ZQ_HTTP_HeaderSet(&h, ZQ_HTTP_HDR_ACCEPT, 2, "cd", &bytes, &buff);
        // The joined text is written behind the old one, whose 3 bytes are not given back, so 3 +
        // 7 = 10 is the smallest size that works.
        if (size >= 10) {
            EXPECT_EQ(rs, 0);
            EXPECT_STREQ(h.hdr[ZQ_HTTP_HDR_ACCEPT], "ab, cd");
        } else {
            EXPECT_EQ(rs, ZQ_RSBufferOverflow) << size;
            EXPECT_STREQ(h.hdr[ZQ_HTTP_HDR_ACCEPT], "ab");
        }
    }
}

TEST(HttpHeaders, Numbers)
{
    Values v;
    ZQ_HTTP_Headers h{};
    int n = 77;
    EXPECT_EQ(ZQ_HTTP_HeaderNumberGet(&h, ZQ_HTTP_HDR_AGE, &n), ZQ_RSNotFound);
    // A missing header leaves the output alone, so a caller can preset a default.
    EXPECT_EQ(n, 77);
    EXPECT_EQ(ZQ_HTTP_HeaderNumberGet(&h, 72, &n), ZQ_RSIndexOutOfBounds);
    ASSERT_EQ(ZQ_HTTP_HeaderNumberSet(&h, ZQ_HTTP_HDR_AGE, -42, &v.bytes, &v.buff), 0);
    EXPECT_STREQ(h.hdr[ZQ_HTTP_HDR_AGE], "-42");
    ASSERT_EQ(ZQ_HTTP_HeaderNumberGet(&h, ZQ_HTTP_HDR_AGE, &n), 0);
    EXPECT_EQ(n, -42);

    // The number must fill the whole value; blanks and tabs may follow. Values outside 32 bits are
    // refused, not wrapped. The smallest int is written as a difference because 2147483648 does
    // not fit an int literal.
    const struct {
        const char *text;
        ZQ_RS rs;
        int value;
    } cases[] = {
        {"0", 0, 0},
        {"2147483647", 0, 2147483647},
        {"-2147483648", 0, -2147483647 - 1},
        {"12 \t", 0, 12},
        {"2147483648", ZQ_RSInvalidRequest, 0},
        {"99999999999999999999", ZQ_RSInvalidRequest, 0},
        {"12a", ZQ_RSInvalidRequest, 0},
        {"-", ZQ_RSInvalidRequest, 0},
        {"", ZQ_RSInvalidRequest, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ZQ_HTTP_Headers one{};
        one.hdr[ZQ_HTTP_HDR_MAX_FORWARDS] = c.text;
        n = -1;
        ASSERT_EQ(ZQ_HTTP_HeaderNumberGet(&one, ZQ_HTTP_HDR_MAX_FORWARDS, &n), c.rs);
        if (c.rs == 0) {
            EXPECT_EQ(n, c.value);
        }
    }
}

TEST(HttpHeaders, DatesUseEnglishNames)
{
    // The rows take in the epoch, the leap day of a century year and the last second that a signed
    // 32-bit count can hold.
    const struct {
        int32_t secs;
        const char *text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
    };
    for (const auto &c : cases) {
        Values v;
        ZQ_HTTP_Headers h{};
        // The second field must leave no trace in the text, which goes down to whole seconds.
        ZQ_Time t{c.secs, 500000};
        ASSERT_EQ(ZQ_HTTP_HeaderDateSet(&h, ZQ_HTTP_HDR_LAST_MODIFIED, &t, &v.bytes, &v.buff), 0);
        EXPECT_STREQ(h.hdr[ZQ_HTTP_HDR_LAST_MODIFIED], c.text);
    }
}

/* ---- Cookies ---- */

TEST(HttpCookies, Get)
{
    // A name must match as a whole and in its case, left of the first equals sign: a=VKSE does not
    // count, while VKSE=a=b gives a=b. Semicolons and commas both separate cookies, and blanks
    // around name and value are dropped. A cookie that is there without a value answers
    // ZQ_RSInvalidRequest, not ZQ_RSNotFound.
    const struct {
        const char *header;
        const char *name;
        ZQ_RS rs;
        const char *value;
    } cases[] = {
        {"VKSE=abc", "VKSE", 0, "abc"},
        {"XVKSE=1; VKSE=2", "VKSE", 0, "2"},
        {"XVKSE=1", "VKSE", ZQ_RSNotFound, nullptr},
        {"xab=1", "ab", ZQ_RSNotFound, nullptr},
        {"VKSEX=1; a=VKSE", "VKSE", ZQ_RSNotFound, nullptr},
        {"a=1;VKSE=x y ;b=2", "VKSE", 0, "x y"},
        {"a=1, VKSE=7", "VKSE", 0, "7"}, // two Cookie lines joined
        {"vkse=1", "VKSE", ZQ_RSNotFound, nullptr},
        {"VKSE =5", "VKSE", 0, "5"},
        {"VKSE=a=b", "VKSE", 0, "a=b"},
        {"VKSE=", "VKSE", ZQ_RSInvalidRequest, nullptr},
        {"VKSE=  ; a=1", "VKSE", ZQ_RSInvalidRequest, nullptr},
        {"VKSE; a=1", "VKSE", ZQ_RSInvalidRequest, nullptr},
        {"", "VKSE", ZQ_RSNotFound, nullptr},
        {";;,", "VKSE", ZQ_RSNotFound, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        ZQ_HTTP_Headers h{};
        h.hdr[ZQ_HTTP_HDR_COOKIE] = c.header;
        uint32_t len = 0;
        const char *value = nullptr;
        ASSERT_EQ(ZQ_HTTP_CookieGet(&h, c.name, &len, &value), c.rs);
        if (c.rs == 0) {
            // The length alone ends the value; the rest of the header follows it in memory.
            EXPECT_EQ(string(value, len), c.value);
            EXPECT_GE(value, c.header); // points into the header
            EXPECT_LE(value + len, c.header + strlen(c.header));
        }
    }
    ZQ_HTTP_Headers none{};
    uint32_t len;
    const char *value;
    EXPECT_EQ(ZQ_HTTP_CookieGet(&none, "VKSE", &len, &value), ZQ_RSNotFound);
}

TEST(HttpCookies, SetJoinsAndLimitsLength)
{
    Values v;
    ZQ_HTTP_Headers h{};
    ASSERT_EQ(ZQ_HTTP_CookieSet(&h, "VKSE", "12345", &v.bytes, &v.buff), 0);
    // A second cookie joins the first in the same header, and the function adds the path to each.
    ASSERT_EQ(ZQ_HTTP_CookieSet(&h, "b", "2", &v.bytes, &v.buff), 0);
    EXPECT_STREQ(h.hdr[ZQ_HTTP_HDR_SET_COOKIE], "VKSE=12345; path=/, b=2; path=/");

    /* "n=" + value + "; path=/" is 10 + value characters; 64 in all fit. */
    ZQ_HTTP_Headers g{};
    string fits(54, 'v');
    ASSERT_EQ(ZQ_HTTP_CookieSet(&g, "n", fits.c_str(), &v.bytes, &v.buff), 0);
    EXPECT_EQ(strlen(g.hdr[ZQ_HTTP_HDR_SET_COOKIE]), 64u);
    ZQ_HTTP_Headers k{};
    // One character more makes 65, which is refused rather than cut, and no header is set.
    EXPECT_EQ(ZQ_HTTP_CookieSet(&k, "n", (fits + "v").c_str(), &v.bytes, &v.buff),
              ZQ_RSBufferOverflow);
    EXPECT_EQ(k.hdr[ZQ_HTTP_HDR_SET_COOKIE], nullptr);
    EXPECT_EQ(ZQ_HTTP_CookieSet(&k, "n", "a\r\nLocation: x", &v.bytes, &v.buff),
              ZQ_RSInvalidRequest);
}

/* ---- Query parameters ---- */

TEST(HttpParams, Get)
{
    // The value comes back undecoded, as %41 shows, and runs from the first equals sign to the
    // next ampersand. A name without an equals sign is present with an empty value. The first
    // match wins, so session=&session=2 gives the empty one.
    const struct {
        const char *search;
        const char *name;
        ZQ_RS rs;
        const char *value;
    } cases[] = {
        {"x=1&y=%41", "y", 0, "%41"},
        {"x=1&y=%41", "x", 0, "1"},
        {"x&y=1", "y", 0, "1"},
        {"x&y=1", "x", 0, ""},
        {"a=b=c", "a", 0, "b=c"},
        {"ab=1&b=2", "b", 0, "2"},
        {"session=&session=2", "session", 0, ""},
        {"X=1", "x", ZQ_RSNotFound, nullptr},
        {"x=1&", "y", ZQ_RSNotFound, nullptr},
        {"", "x", ZQ_RSNotFound, nullptr},
        {"&&=", "x", ZQ_RSNotFound, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(string(c.search) + " / " + c.name);
        ZQ_HTTP_Request req{};
        req.search = c.search;
        uint32_t len = 99;
        const char *value = nullptr;
        ASSERT_EQ(ZQ_HTTP_ParamGet(&req, c.name, &len, &value), c.rs);
        if (c.rs == 0) {
            EXPECT_EQ(string(value, len), c.value);
        }
    }
    ZQ_HTTP_Request req{};
    uint32_t len;
    const char *value;
    // A request without a query string merely lacks the parameter, while an empty or null name is
    // a wrong call.
    EXPECT_EQ(ZQ_HTTP_ParamGet(&req, "x", &len, &value), ZQ_RSNotFound);
    req.search = "x=1";
    EXPECT_EQ(ZQ_HTTP_ParamGet(&req, "", &len, &value), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_HTTP_ParamGet(&req, nullptr, &len, &value), ZQ_RSInvalidParameter);
}

/* ---- Basic credentials ---- */

string base64(const string &text)
{
    // The longest text encoded here has 1035 bytes and becomes 345 groups of 4, 1380 characters.
    char out[2048];
    uint32_t used = 0;
    EXPECT_EQ(ZQ_UU_EncodeLine((uint32_t)text.size(), text.data(), sizeof out, out, &used), 0);
    return string(out, used);
}

// Holds copies, since the request text and the value buffer are local to parse_auth.
struct AuthResult {
    ZQ_RS rs;
    string user, password;
};

// Reaches the credentials through the whole request parser, with the header value wrapped in a
// minimal GET request.
AuthResult parse_auth(const string &value)
{
    std::vector<char> store(4096);
    char *buff = store.data();
    uint32_t bytes = (uint32_t)store.size();
    ZQ_HTTP_Request req{};
    ZQ_HTTP_Headers h{};
    const char *body = nullptr;
    string text = "GET / HTTP/1.0\r\nAuthorization: " + value + "\r\n\r\n";
    AuthResult r;
    r.rs = ZQ_HTTP_RequestParse((uint32_t)text.size(), text.data(), &req, &h, &body, &bytes, &buff);
    // Null unless the parser set it, and a string cannot be assigned a null pointer.
    if (req.user)
        r.user = req.user;
    if (req.password)
        r.password = req.password;
    return r;
}

TEST(HttpCredentials, Basic)
{
    AuthResult r = parse_auth("Basic " + base64("alice:open sesame"));
    ASSERT_EQ(r.rs, 0);
    EXPECT_EQ(r.user, "alice");
    EXPECT_EQ(r.password, "open sesame");

    // Blanks and tabs before the data are skipped. The first colon splits, so a password may hold
    // colons and a name cannot.
    r = parse_auth("Basic \t" + base64("bob:a:b"));
    ASSERT_EQ(r.rs, 0);
    EXPECT_EQ(r.user, "bob");
    EXPECT_EQ(r.password, "a:b");

    r = parse_auth("Basic " + base64(":"));
    ASSERT_EQ(r.rs, 0);
    EXPECT_EQ(r.user, "");
    EXPECT_EQ(r.password, "");

    EXPECT_EQ(parse_auth("Basic " + base64("nocolon")).rs, ZQ_RSInvalidRequest);
    EXPECT_EQ(parse_auth("Basic xx").rs, ZQ_RSInvalidRequest);   // 8 characters
    EXPECT_EQ(parse_auth("basic " + base64("a:b")).rs, ZQ_RSInvalidRequest);
    EXPECT_EQ(parse_auth("Digest " + base64("a:b")).rs, ZQ_RSInvalidRequest);
    // The length of 4 keeps the 0 byte, which would end the name early for a reader of C strings.
    EXPECT_EQ(parse_auth("Basic " + base64(string("a\0:b", 4))).rs, ZQ_RSInvalidRequest);
}

TEST(HttpCredentials, OverLongAreRefusedNotCut)
{
    /* 1023 bytes: a name of 63 and a password of 256 UTF-16 units in UTF-8
     * fit. */
    for (size_t n = 1010; n <= 1035; ++n) {
        SCOPED_TRACE(n);
        // The text is n bytes long in all. Lengths 1021 to 1023 share one encoded size, 341 * 4 =
        // 1364, and 1024 needs 1368; trying every length shows the exact limit.
        string creds = "u:" + string(n - 2, 'p');
        AuthResult r = parse_auth("Basic " + base64(creds));
        if (n <= 1023) {
            ASSERT_EQ(r.rs, 0);
            EXPECT_EQ(r.password.size(), n - 2);
        } else {
            EXPECT_EQ(r.rs, ZQ_RSBufferOverflow);
        }
    }
    // 4000 characters stand for 3000 bytes, far past the limit.
    EXPECT_EQ(parse_auth("Basic " + string(4000, 'A')).rs, ZQ_RSBufferOverflow);
}

/* ---- MIME-type lists ---- */

TEST(HttpMime, Match)
{
    const struct {
        const char *accept;
        const char *offered;
        bool match;
        float quality;
    } cases[] = {
        {"text/*", "text/html", true, 0.7f},
        {"*/*", "image/png", true, 0.49f},
        {"text/html;q=0.5", "text/html", true, 0.5f},
        {"image/png", "text/html", false, 0.0f},
        {"text/html", "text/*", true, 0.7f},
        {"text/HTML", "text/html", false, 0.0f},
        {"text/plain; q=0.2, text/html ;level=1; q = 0.9", "text/html", true, 0.9f},
        {"text/*;q=0.5", "text/html", true, 0.35f},
        {"text/html;q=0", "text/html", false, 0.0f},
        {"a/b, c/d", "x/y, c/d", true, 1.0f},
        {"", "text/html", false, 0.0f},
        {"text/html", "", false, 0.0f},
        {nullptr, "text/html", false, 0.0f},
        {"text/html", nullptr, false, 0.0f},
        {" , ,text/html", "text/html", true, 1.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(string(c.accept ? c.accept : "(null)") + " / " +
                     (c.offered ? c.offered : "(null)"));
        // Starts at -1 so that a missing write shows: a failed match must still store 0.
        float q = -1;
        EXPECT_EQ(ZQ_HTTP_MimeTypesMatch(c.accept, c.offered, &q) != 0, c.match);
        EXPECT_NEAR(q, c.quality, 1e-5);
    }
    /* A huge quality stays a finite number. */
    float q = 0;
    EXPECT_TRUE(ZQ_HTTP_MimeTypesMatch("text/html;q=99999999999999999999999999999999999999999",
                                       "text/html", &q));
    EXPECT_GE(q, 1.0f);
    EXPECT_LT(q, 1e30f);
}

/* No Accept header means any type (RFC 9110, 12.5.1); a header that is
 * there is taken as it stands. */
TEST(HttpMime, AcceptListOfARequest)
{
    ZQ_HTTP_Headers hdrs{};
    EXPECT_STREQ(ZQ_HTTP_AcceptList(nullptr), "*/*");
    EXPECT_STREQ(ZQ_HTTP_AcceptList(&hdrs), "*/*");
    EXPECT_TRUE(ZQ_HTTP_MimeTypesMatch(ZQ_HTTP_AcceptList(&hdrs), "application/octet-stream", nullptr));
    hdrs.hdr[ZQ_HTTP_HDR_ACCEPT] = "image/png";
    EXPECT_STREQ(ZQ_HTTP_AcceptList(&hdrs), "image/png");
    EXPECT_FALSE(ZQ_HTTP_MimeTypesMatch(ZQ_HTTP_AcceptList(&hdrs), "text/html", nullptr));
}

TEST(HttpMime, ParseFieldsAndLimits)
{
    ZQ_HTTP_MimeTypes e[4];
    uint32_t n = 0;
    ASSERT_EQ(ZQ_HTTP_MimeTypesParse("text/html;q=0.3, image/* ,bare", 4, e, &n), 0);
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(e[0].mimeLeft, "text");
    EXPECT_STREQ(e[0].mimeRight, "html");
    EXPECT_FLOAT_EQ(e[0].quality, 0.3f);
    EXPECT_STREQ(e[1].mimeLeft, "image");
    EXPECT_STREQ(e[1].mimeRight, "*");
    // The factor for the star is already applied while parsing, before a match is tried.
    EXPECT_FLOAT_EQ(e[1].quality, 0.7f);
    EXPECT_STREQ(e[2].mimeLeft, "bare");
    // Without a slash the whole entry becomes the left part.
    EXPECT_STREQ(e[2].mimeRight, "");

    ASSERT_EQ(ZQ_HTTP_MimeTypesParse(nullptr, 4, e, &n), 0);
    EXPECT_EQ(n, 0u);

    /* A part too long for the record is left out, not cut. */
    string longType = "text/" + string(128, 'x');
    ASSERT_EQ(ZQ_HTTP_MimeTypesParse((longType + ",a/b").c_str(), 4, e, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(e[0].mimeLeft, "a");
    // Left out of both lists, the type does not even match itself.
    EXPECT_FALSE(ZQ_HTTP_MimeTypesMatch(longType.c_str(), longType.c_str(), nullptr));
    // 127 characters are the longest part that fits, so the 128 above are one over.
    string fits = "text/" + string(127, 'x');
    EXPECT_TRUE(ZQ_HTTP_MimeTypesMatch(fits.c_str(), fits.c_str(), nullptr));

    /* Only the first 127 entries of a list count. */
    string list;
    for (int i = 0; i < 127; ++i)
        list += "a/" + std::to_string(i) + ",";
    // The 127 short entries push text/html to place 128, where it is no longer read.
    EXPECT_FALSE(ZQ_HTTP_MimeTypesMatch((list + "text/html").c_str(), "text/html", nullptr));
    // Room for 200 shows that the limit is the parser's own and not the caller's count.
    std::vector<ZQ_HTTP_MimeTypes> all(200);
    ASSERT_EQ(ZQ_HTTP_MimeTypesParse((list + "text/html").c_str(), 200, all.data(), &n), 0);
    EXPECT_EQ(n, 127u);
}

} // namespace
