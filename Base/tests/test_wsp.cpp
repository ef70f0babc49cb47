// WSP binary headers and push heads against the codings of WAP-230-WSP
// (section 8.4 and the assigned numbers of its appendix A).
#include "wbxml_check.h"
#include "zq_wsp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using wbxml_check::Hex;

// One header value with the status and octets it must give. Here bytes are compared directly with
// the output of Hex, so they have to be written as it writes them: upper case, single blanks, no
// quoted text.
struct FieldCase {
    // The index of the header in the hdr array. With 80 added it is also the first octet of the
    // field, as in 91 for Content-Type (11).
    int id;
    const char *value;
    ZQ_RS rs;
    const char *bytes; // the whole field, header code first (empty on an error)
};

// Encodes one header at a time, so each row shows the coding of a single field, or of its
// repetitions where a list such as "GET, POST" gives one field for every item.
TEST(Wsp, HeaderFields)
{
    // Quality factors with up to two decimals become hundredths plus 1: 0.5 gives 51 (33) and 0.01
    // gives 2. Three decimals become thousandths plus 100: 0.333 gives 433, which as a uintvar is
    // 83 31. Integers below 128 are one octet with bit 7 set, so 100 is E4, while 128 needs a
    // length and becomes 01 80. Version 1.3 packs into 13 + 80 = 93, and a bare 1 puts 15 in place
    // of the minor number, 9F.
    const FieldCase cases[] = {
        // Content-Type with a charset parameter: Value-length, type, Charset, UTF-8 (106).
        {ZQ_HTTP_HDR_CONTENT_TYPE, "application/vnd.wap.sic; charset=UTF-8", ZQ_RSNoError, "91 03 AE 81 EA"},
        {ZQ_HTTP_HDR_CONTENT_TYPE, "application/vnd.wap.slc", ZQ_RSNoError, "91 B0"},
        {ZQ_HTTP_HDR_CONTENT_TYPE, "multipart/byteranges", ZQ_RSNoError, "91 8E"},
        // Registered beyond the table: a Long-integer.
        {ZQ_HTTP_HDR_CONTENT_TYPE, "application/vnd.nokia.syncset+wbxml", ZQ_RSNoError, "91 02 02 0B"},
        // Unknown: Text-string with its 0 octet.
        {ZQ_HTTP_HDR_CONTENT_TYPE, "application/x-foo", ZQ_RSNoError,
         "91 61 70 70 6C 69 63 61 74 69 6F 6E 2F 78 2D 66 6F 6F 00"},
        {ZQ_HTTP_HDR_CONTENT_TYPE, "text/*", ZQ_RSInvalidPDU, ""},
        {ZQ_HTTP_HDR_CONTENT_TYPE, "text/plain; q=0.5=1", ZQ_RSSyntaxError, ""},
        {ZQ_HTTP_HDR_CONTENT_TYPE, "text/plain; nosuch=1", ZQ_RSNotFound, ""},
        {ZQ_HTTP_HDR_CONTENT_TYPE, "text/plain; charset=no-such-set", ZQ_RSNotFound, ""},
        {ZQ_HTTP_HDR_ACCEPT, "text/*", ZQ_RSNoError, "80 81"},
        {ZQ_HTTP_HDR_ACCEPT, "text/plain; q=0.5, image/*", ZQ_RSNoError, "80 03 83 80 33 80 9C"},
        {ZQ_HTTP_HDR_ACCEPT, "image/png; q=0.01", ZQ_RSNoError, "80 03 A0 80 02"},
        {ZQ_HTTP_HDR_ACCEPT, "image/png; q=0.333", ZQ_RSNoError, "80 04 A0 80 83 31"},
        {ZQ_HTTP_HDR_ACCEPT, "image/png; q=1.0", ZQ_RSSyntaxError, ""},
        {ZQ_HTTP_HDR_ACCEPT, "image/png; q=0.1234", ZQ_RSInvalidPDU, ""},
        {ZQ_HTTP_HDR_ACCEPT_CHARSET, "*", ZQ_RSNoError, "81 80"},
        {ZQ_HTTP_HDR_ACCEPT_CHARSET, "utf-8, ISO-8859-1, big5", ZQ_RSNoError, "81 EA 81 84 81 02 07 EA"},
        {ZQ_HTTP_HDR_ACCEPT_CHARSET, "x-nosuch", ZQ_RSNoError, "81 78 2D 6E 6F 73 75 63 68 00"},
        {ZQ_HTTP_HDR_ACCEPT_ENCODING, "gzip, deflate, *", ZQ_RSNoError, "82 80 82 82 82 83"},
        {ZQ_HTTP_HDR_ACCEPT_LANGUAGE, "en, *", ZQ_RSNoError, "83 99 83 80"},
        {ZQ_HTTP_HDR_ACCEPT_RANGES, "bytes", ZQ_RSNoError, "84 81"},
        {ZQ_HTTP_HDR_AGE, "3600", ZQ_RSNoError, "85 02 0E 10"},
        {ZQ_HTTP_HDR_AGE, "soon", ZQ_RSInvalidPDU, ""},
        {ZQ_HTTP_HDR_ALLOW, "GET, POST", ZQ_RSNoError, "86 40 86 60"},
        {ZQ_HTTP_HDR_ALLOW, "FETCH", ZQ_RSNotFound, ""},
        {ZQ_HTTP_HDR_CONNECTION, "close", ZQ_RSNoError, "89 80"},
        {ZQ_HTTP_HDR_CONTENT_ENCODING, "compress", ZQ_RSNoError, "8B 81"},
        {ZQ_HTTP_HDR_CONTENT_LANGUAGE, "German", ZQ_RSNoError, "8C 96"},
        {ZQ_HTTP_HDR_CONTENT_LENGTH, "100", ZQ_RSNoError, "8D E4"},
        {ZQ_HTTP_HDR_CONTENT_LENGTH, "128", ZQ_RSNoError, "8D 01 80"},
        {ZQ_HTTP_HDR_CONTENT_LENGTH, "4294967295", ZQ_RSNoError, "8D 04 FF FF FF FF"},
        // Date: Long-integer seconds since 1970 (784111777 for the RFC 2616 example date).
        {ZQ_HTTP_HDR_DATE, "Sun, 06 Nov 1994 08:49:37 GMT", ZQ_RSNoError, "92 04 2E BC 98 A1"},
        // Date-value is always a Long-integer (WAP-230 8.4.2.3), also in the first
        // 128 seconds, where a Short-integer would be no date; after 2038 as well.
        {ZQ_HTTP_HDR_DATE, "Thu, 01 Jan 1970 00:00:00 GMT", ZQ_RSNoError, "92 01 00"},
        {ZQ_HTTP_HDR_DATE, "Thu, 01 Jan 1970 00:02:07 GMT", ZQ_RSNoError, "92 01 7F"},
        {ZQ_HTTP_HDR_DATE, "Thu, 01 Jan 1970 00:02:08 GMT", ZQ_RSNoError, "92 01 80"},
        {ZQ_HTTP_HDR_DATE, "Sun, 01 Jan 2040 00:00:00 GMT", ZQ_RSNoError, "92 04 83 AA 7E 80"},
        {ZQ_HTTP_HDR_DATE, "Sun, 07 Feb 2106 06:28:16 GMT", ZQ_RSNoError, "92 05 01 00 00 00 00"},
        {ZQ_HTTP_HDR_DATE, "Wed, 31 Dec 1969 23:59:59 GMT", ZQ_RSInvalidPDU, ""},
        {ZQ_HTTP_HDR_DATE, "yesterday", ZQ_RSInvalidDate, ""},
        {ZQ_HTTP_HDR_LOCATION, "http://a.b/", ZQ_RSNoError, "9C 68 74 74 70 3A 2F 2F 61 2E 62 2F 00"},
        {ZQ_HTTP_HDR_TRANSFER_ENCODING, "chunked", ZQ_RSNoError, "A7 80"},
        {ZQ_HTTP_HDR_VARY, "Accept, X-Custom", ZQ_RSNoError, "AA 80 AA 58 2D 43 75 73 74 6F 6D 00"},
        {ZQ_HTTP_HDR_WARNING, "110 proxy \"Response is stale\"", ZQ_RSNoError, "AC 8A"},
        {ZQ_HTTP_HDR_WARNING, "stale", ZQ_RSInvalidPDU, ""},
        {ZQ_HTTP_HDR_X_WAP_APPLICATION_ID, "x-wap-application:wml.ua", ZQ_RSNoError, "AF 82"},
        {ZQ_HTTP_HDR_X_WAP_APPLICATION_ID, "4", ZQ_RSNoError, "AF 84"},
        {ZQ_HTTP_HDR_X_WAP_APPLICATION_ID, "x-wap-application:nosuch", ZQ_RSNotFound, ""},
        {ZQ_HTTP_HDR_ACCEPT_APPLICATION, "*", ZQ_RSNoError, "B2 80"},
        {ZQ_HTTP_HDR_PUSH_FLAG, "3", ZQ_RSNoError, "B4 83"},
        {ZQ_HTTP_HDR_PUSH_FLAG, "200", ZQ_RSInvalidPDU, ""},
        {ZQ_HTTP_HDR_ENCODING_VERSION, "1.3", ZQ_RSNoError, "C3 93"},
        {ZQ_HTTP_HDR_ENCODING_VERSION, "1", ZQ_RSNoError, "C3 9F"},
        {ZQ_HTTP_HDR_ENCODING_VERSION, "7.0", ZQ_RSNoError, "C3 37 2E 30 00"},
        {ZQ_HTTP_HDR_X_WAP_SECURITY, "close-subordinate", ZQ_RSNoError, "C6 80"},
        // A text whose first octet has bit 7 set is quoted; a quoted text is a Quoted-string.
        {ZQ_HTTP_HDR_SERVER, "\xC3\xA9t\xC3\xA9", ZQ_RSNoError, "A6 7F C3 A9 74 C3 A9 00"},
        {ZQ_HTTP_HDR_ETAG, "\"xyz\"", ZQ_RSNoError, "93 22 78 79 7A 00"},
        {ZQ_HTTP_HDR_CACHE_CONTROL, "no-cache", ZQ_RSUnsupportedPDU, ""},
        {ZQ_HTTP_HDR_COOKIE, "a=b", ZQ_RSUnsupportedPDU, ""},
    };
    for (const FieldCase &c : cases) {
        SCOPED_TRACE(c.value);
        // Emptied for every row, otherwise the header of an earlier row would be written again
        // beside the new one.
        ZQ_HTTP_Headers hdrs = {};
        hdrs.hdr[c.id] = c.value;
        unsigned char out[300];
        uint32_t used = 0;
        EXPECT_EQ(ZQ_HTTP_HeadersEncode(&hdrs, sizeof(out), out, &used), c.rs);
        // After an error the buffer and the length are not looked at; the status is all these rows
        // promise.
        if (c.rs == 0) {
            EXPECT_EQ(Hex(out, used), c.bytes);
        }
    }
}

// A value length up to 30 is a single octet. Above that the octet 31 (1F) announces a length in
// uintvar form, and this value is long enough to need it.
TEST(Wsp, LongParameterValueUsesLengthQuote)
{
    ZQ_HTTP_Headers hdrs = {};
    hdrs.hdr[ZQ_HTTP_HDR_CONTENT_TYPE] =
        "text/plain; name=abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char out[100];
    uint32_t used = 0;
    // An assertion, because the checks behind it read the buffer by the length it returns.
    ASSERT_EQ(ZQ_HTTP_HeadersEncode(&hdrs, sizeof(out), out, &used), 0);
    // 0x83, 0x85 and 36 characters with their 0: 39 octets behind 31 and uintvar 39.
    ASSERT_EQ(used, 1u + 2 + 39);
    // 91 is Content-Type, 1F 27 the marker and the length 39, 83 is text/plain and 85 the name
    // parameter. The 36 characters follow as plain text.
    EXPECT_EQ(Hex(out, 5), "91 1F 27 83 85");
    // The last octet counted is the zero that ends the parameter value, so it belongs to the
    // length.
    EXPECT_EQ(out[used - 1], 0);
}

// Checks the head of a push: an optional transaction number, the type octet 06, the length of the
// headers, then the headers themselves.
TEST(Wsp, PushHead)
{
    ZQ_HTTP_Headers hdrs = {};
    hdrs.hdr[ZQ_HTTP_HDR_CONTENT_TYPE] = "application/vnd.wap.slc";
    uint8_t tid = 10;
    unsigned char out[64];
    uint32_t used = 0;
    // Gives 0A for the transaction number, 06 for a push, 01 as header length and B0 for the
    // content type. Content-Type comes without its code 91, because its place is fixed.
    ASSERT_EQ(ZQ_HTTP_PushEncode(&tid, &hdrs, sizeof(out), out, &used), 0);
    EXPECT_EQ(Hex(out, used), "0A 06 01 B0");
    // The number is passed by address and counted up, so the next push made with the same variable
    // gets a new one.
    EXPECT_EQ(tid, 11);

    // Content-Type comes first whatever its id; the others follow in id order.
    hdrs.hdr[ZQ_HTTP_HDR_CONTENT_TYPE] = "application/vnd.wap.sic; charset=utf-8";
    hdrs.hdr[ZQ_HTTP_HDR_X_WAP_INITIATOR_URI] = "x";
    hdrs.hdr[ZQ_HTTP_HDR_ACCEPT] = "*/*";
    // With a null pointer the head starts at 06, without a transaction number. The length 09 is
    // the sum of 03 AE 81 EA (4), Accept 80 80 (2) and the initiator address B1 78 00 (3).
    ASSERT_EQ(ZQ_HTTP_PushEncode(nullptr, &hdrs, sizeof(out), out, &used), 0);
    EXPECT_EQ(Hex(out, used), "06 09 03 AE 81 EA 80 80 B1 78 00");

    // With no header set there is no content type, and a push cannot be written without one.
    hdrs = {};
    EXPECT_EQ(ZQ_HTTP_PushEncode(nullptr, &hdrs, sizeof(out), out, &used), ZQ_RSInvalidPDU);
    hdrs.hdr[ZQ_HTTP_HDR_CONTENT_TYPE] = "application/vnd.wap.slc";
    // Without a transaction number this head needs three octets, 06 01 B0, so room for two is just
    // too little.
    EXPECT_EQ(ZQ_HTTP_PushEncode(nullptr, &hdrs, 2, out, &used), ZQ_RSBufferOverflow);
}

// Calls the lowest writing functions directly, with an encoding state built by hand for each case.
TEST(Wsp, Primitives)
{
    unsigned char out[8];
    struct {
        uint32_t value;
        const char *bytes;
    } vars[] = {{0, "00"}, {127, "7F"}, {128, "81 00"}, {0x3FFF, "FF 7F"}, {0x4000, "81 80 00"},
                {0xFFFFFFFF, "8F FF FF FF 7F"}};
    for (auto &v : vars) {
        // Built anew for every value, since writing uses up the state. The third member is the
        // room left and the fourth the place to write to.
        ZQ_HTTP_EncodeState s = {0, 0, sizeof(out), out};
        ASSERT_EQ(ZQ_HTTP_EncVarInt(&s, v.value), 0);
        // The octets written are the room at the start less what remains of it.
        EXPECT_EQ(Hex(out, sizeof(out) - s.outLeft), v.bytes);
    }
    // With no room at all, even the number 5, a single octet, must be refused and not written.
    ZQ_HTTP_EncodeState s = {0, 0, 0, out};
    EXPECT_EQ(ZQ_HTTP_EncInt(&s, 5), ZQ_RSBufferOverflow);
    s = {0, 0, sizeof(out), out};
    ASSERT_EQ(ZQ_HTTP_EncString(&s, 0, ""), 0);
    EXPECT_EQ(Hex(out, sizeof(out) - s.outLeft), "22 00");
}

// Looks up entries of the assigned-number tables by name and by code. Names are found whatever
// their case, as the upper-case TEXT/VND.WAP.SI shows.
TEST(Wsp, Tables)
{
    const ZQ_HTTP_ContentTypeInfo *ct;
    // The look-ups hand back a pointer to an entry through their last argument. It is read after
    // success alone, hence the assertions before every use.
    ASSERT_EQ(ZQ_HTTP_ContentTypeFindByName("TEXT/VND.WAP.SI", &ct), 0);
    EXPECT_EQ(ct->code, 0x2D);
    // A code above one octet must be found as well; in a header such a type is written as a
    // Long-integer.
    ASSERT_EQ(ZQ_HTTP_ContentTypeFindByCode(0x020C, &ct), 0);
    EXPECT_STREQ(ct->name, "image/x-up-wpng");
    EXPECT_EQ(ZQ_HTTP_ContentTypeFindByCode(0x4C, &ct), ZQ_RSNotFound);
    // A name of 64 letters is answered as too long, which a caller can tell from a name that is
    // merely unknown.
    EXPECT_EQ(ZQ_HTTP_ContentTypeFindByName(std::string(64, 'a').c_str(), &ct),
              ZQ_RSBufferOverflow);
    const ZQ_HTTP_ParamInfo *param;
    ASSERT_EQ(ZQ_HTTP_ParamFindByName("type", &param), 0);
    EXPECT_EQ(param->code, 0x03);
    ASSERT_EQ(ZQ_HTTP_ParamFindByName("Start-Info", &param), 0);
    EXPECT_EQ(param->code, 0x0A + 1);
    ASSERT_EQ(ZQ_HTTP_ParamFindByCode(0x1D, &param), 0);
    EXPECT_STREQ(param->name, "Path");
    const ZQ_HTTP_ApplicationIdInfo *app;
    ASSERT_EQ(ZQ_HTTP_ApplicationIdFindByName("x-wap-application:WV.UA", &app), 0);
    EXPECT_EQ(app->code, 0x0A);
    ASSERT_EQ(ZQ_HTTP_ApplicationIdFindByName("x-wap-application:push.sia", &app), 0);
    EXPECT_EQ(app->code, 0x01);
    const ZQ_HTTP_CharsetInfo *cs;
    ASSERT_EQ(ZQ_HTTP_CharsetFindByName("ISO-10646-UCS-2", &cs), 0);
    EXPECT_EQ(cs->code, 1000);
    const ZQ_HTTP_LanguageInfo *lang;
    // The same 19 appears in the Accept-Language row above as 99, with bit 7 set.
    ASSERT_EQ(ZQ_HTTP_LanguageFindByName("en", &lang), 0);
    EXPECT_EQ(lang->code, 0x19);
}

// The error text lives in one place outside any object passed in, so whatever runs first can leave
// something there. The test clears it before and after.
TEST(Wsp, ErrorSlot)
{
    ZQ_HTTP_ErrorReset();
    EXPECT_EQ(ZQ_HTTP_Error(), nullptr);
    // Returns the status it was given, so a caller can report and return in one statement. It
    // leaves the slot alone: "bad 1" would otherwise be the text kept below.
    EXPECT_EQ(ZQ_HTTP_ErrorText(ZQ_RSInvalidPDU, "bad %d", 1), ZQ_RSInvalidPDU);
    EXPECT_EQ(ZQ_HTTP_ErrorSet("first"), ZQ_RSInvalidPDU);
    ZQ_HTTP_ErrorSet("second");
    // The first text stays and later ones are dropped, so the message tells the original cause and
    // not what followed from it.
    EXPECT_STREQ(ZQ_HTTP_Error(), "first");
    ZQ_HTTP_ErrorReset();
}

} // namespace
