/* SMS content formatter and WDP push (see zq_sms_format.h). */
#include "sms_reference.h"
#include "zq_ems.h"
#include "zq_http.h"
#include "zq_sms_format.h"
#include "zq_wbxml.h"
#include "zq_wsp.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

// Turns content of a given MIME type into SMS messages. Plain text and EMS go straight to the SMS
// calls, while push documents are encoded to WBXML, given a header text and spread over
// port-addressed data segments. ZQ_SMS_FormatParse drives this: it finds the format in kFormats,
// encodes with the formatter's codec, checks the resulting type and hands over to
// ZQ_SMS_WDPCreate, which sends push head and document through one SegmentWriter. A formatter has
// to be created first, since creation loads the codec with the tables that the supported formats
// need.
struct ZQ_SMS_Formatter {
    uint32_t supported = 0;
    ZQ_WBXML_Codec *codec = nullptr;
};

namespace {

/* Information elements of the push segments (3GPP TS 23.040). */
const uint8_t kIeConcat = 0x00;
const uint8_t kIePorts16 = 0x05;
/* Encoded documents, push heads and header texts. */
const uint32_t kDocumentMax = 2048;
const uint32_t kHeadMax = 256;
const uint8_t kTransactionId = 0x0A;

const struct FormatInfo {
    uint32_t fmt;
    const char *mimeType;
    /* The WBXML result types the format takes, separated by spaces; null:
     * not a push. A cache operation may follow either push format. */
    const char *documentTypes;
    // Text and EMS leave both ports 0, as ZQ_SMS_FormatParse returns for them before the ports are
    // read.
    uint16_t destPort;
    uint16_t origPort;
} kFormats[] = {
    {ZQ_SMS_FORMAT_TEXT, "text/plain", nullptr, 0, 0},
    {ZQ_SMS_FORMAT_EMS, "text/x-ostrel-ems", nullptr, 0, 0},
    {ZQ_SMS_FORMAT_SI, "text/vnd.wap.si", "application/vnd.wap.sic application/vnd.wap.coc",
     ZQ_WDP_PORT_PUSH, ZQ_WDP_PORT_PUSH_SOURCE},
    {ZQ_SMS_FORMAT_SL, "text/vnd.wap.sl", "application/vnd.wap.slc application/vnd.wap.coc",
     ZQ_WDP_PORT_PUSH, ZQ_WDP_PORT_PUSH_SOURCE},
    {ZQ_SMS_FORMAT_WML, "text/vnd.wap.wml", "application/vnd.wap.wmlc", ZQ_WDP_PORT_PUSH,
     ZQ_WDP_PORT_PUSH_SOURCE},
    {ZQ_SMS_FORMAT_BOOKMARKS, "text/x-wap-prov.browser-bookmarks",
     "application/x-wap-prov.browser-settings", ZQ_WDP_PORT_OTA_SETTINGS,
     ZQ_WDP_PORT_PUSH_SOURCE},
    {ZQ_SMS_FORMAT_SETTINGS, "text/x-wap-prov.browser-settings",
     "application/x-wap-prov.browser-settings", ZQ_WDP_PORT_OTA_SETTINGS,
     ZQ_WDP_PORT_PUSH_SOURCE},
    {ZQ_SMS_FORMAT_SYNCSET, "text/vnd.nokia.syncset", "application/vnd.nokia.syncset+wbxml",
     ZQ_WDP_PORT_SYNCSET, ZQ_WDP_PORT_PUSH_SOURCE},
};

const FormatInfo *FormatRow(uint32_t fmt)
{
    for (const FormatInfo &row : kFormats) {
        if (row.fmt == fmt)
            return &row;
    }
    return nullptr;
}

// Starts one 8-bit data message with its port and concatenation elements. With the length octet
// they take 1 + 6 + 5 = 12 octets, which leaves 128 of the 140 for data. The concatenation element
// is added even for a single segment, so that a later change of the total replaces three octets
// and leaves the header's size alone.
ZQ_RS Segment(ZQ_SMS_Message *sms, const char *address, uint16_t destPort, uint16_t origPort,
              uint8_t reference, uint8_t total, uint8_t seq)
{
    ZQ_RS rs = ZQ_SMS_Create(sms, 0, 0, 0, ZQ_SMS_ENCODING_DATA);
    if (rs == ZQ_RSNoError && address && *address)
        rs = ZQ_SMS_AddressSet(sms, address);
    // Ports go high octet first: 2948 (0x0B84) becomes 0x0B, 0x84.
    const unsigned char ports[4] = {(unsigned char)(destPort >> 8), (unsigned char)destPort,
                                    (unsigned char)(origPort >> 8), (unsigned char)origPort};
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMS_UserDataElemAdd(sms, kIePorts16, sizeof(ports), ports);
    const unsigned char concat[3] = {reference, total, seq};
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMS_UserDataElemAdd(sms, kIeConcat, sizeof(concat), concat);
    return rs;
}

/* Appends bytes to the segments, opening new ones as they fill. */
struct SegmentWriter {
    ZQ_SMS_Message *out;
    uint32_t outMax;
    // The caller's own counter of open segments. It must be at least 1 before Append, which
    // continues in out[*outUsed - 1].
    uint32_t *outUsed;
    const char *address;
    uint16_t destPort, origPort;
    uint8_t reference;

    // Offers the remaining bytes to the last open segment and opens another while some are left.
    // done is the running total over all passes. A second call goes on in the partly filled
    // segment, so its bytes follow the earlier ones without a gap.
    ZQ_RS Append(uint32_t len, const unsigned char *bytes)
    {
        uint32_t done = 0;
        while (true) {
            ZQ_SMS_Message *sms = &out[*outUsed - 1];
            ZQ_RS rs = ZQ_SMS_DataAdd(sms, len - done, bytes + done, &done);
            if (rs != ZQ_RSNoError || done >= len)
                return rs;
            // Total and sequence number are single octets, so 255 segments is the limit even when
            // outMax is larger.
            if (*outUsed >= outMax || *outUsed >= 255)
                return ZQ_RSBufferOverflow;
            uint8_t total = (uint8_t)(*outUsed + 1);
            rs = Segment(&out[*outUsed], address, destPort, origPort, reference, total, total);
            // The earlier segments still carry the old total. Opening a third one rewrites the
            // first two to 1 of 3 and 2 of 3.
            for (uint32_t k = 0; rs == ZQ_RSNoError && k < *outUsed; k++) {
                const unsigned char concat[3] = {reference, total, (unsigned char)(k + 1)};
                rs = ZQ_SMS_UserDataElemSet(&out[k], kIeConcat, sizeof(concat), concat);
            }
            if (rs != ZQ_RSNoError)
                return rs;
            // Counted only now, so a segment that could not be completed is not included.
            ++*outUsed;
        }
    }
};

// Accepts whole entries only: "application/vnd.wap.wml" is found inside
// "application/vnd.wap.wmlc", but the "c" after it rules it out.
bool TypeListed(const char *list, const char *type)
{
    size_t len = strlen(type);
    for (const char *p = list; (p = strstr(p, type)) != nullptr; p += len) {
        if ((p == list || p[-1] == ' ') && (p[len] == ' ' || p[len] == 0))
            return true;
    }
    return false;
}

// The push headers are separated by line breaks, so one inside a value would end its header and
// begin another.
bool HasLineBreak(const char *text)
{
    return strpbrk(text, "\r\n") != nullptr;
}

} // namespace

extern "C" {

ZQ_RS ZQ_SMS_FormatToMimeType(uint32_t fmt, const char **mimeType)
{
    const FormatInfo *row = FormatRow(fmt);
    if (!row || !mimeType)
        return ZQ_RSInvalidParameter;
    *mimeType = row->mimeType;
    return ZQ_RSNoError;
}

// Ignores case, parameters and blanks before the semicolon: "Text/Plain ; charset=x" is cut to 11
// characters, trimmed to 10 and matches "text/plain". *fmt is left as it is when nothing matches.
ZQ_RS ZQ_SMS_FormatFromMimeType(const char *mimeType, uint32_t *fmt)
{
    if (!mimeType || !fmt)
        return ZQ_RSInvalidParameter;
    size_t len = strcspn(mimeType, ";");
    while (len && (mimeType[len - 1] == ' ' || mimeType[len - 1] == '\t'))
        --len;
    for (const FormatInfo &row : kFormats) {
        // The lengths must agree first, or a mere beginning of a row's type would match.
        if (strlen(row.mimeType) == len && strncasecmp(row.mimeType, mimeType, len) == 0) {
            *fmt = row.fmt;
            return ZQ_RSNoError;
        }
    }
    return ZQ_RSUnsupportedFormat;
}

ZQ_RS ZQ_SMS_FormatterCreate(uint32_t supported, ZQ_SMS_Formatter **formatter)
{
    if (!formatter)
        return ZQ_RSInvalidParameter;
    *formatter = nullptr;
    ZQ_SMS_Formatter *f = new (std::nothrow) ZQ_SMS_Formatter;
    if (!f)
        return ZQ_RSOutOfMemory;
    f->supported = supported;
    ZQ_RS rs = ZQ_WBXML_Create(&f->codec);
    // Bookmarks, settings and SyncSet share one loader, so any of the three bits calls for it.
    // After a failure the remaining loads are skipped and rs keeps the first error.
    if (rs == ZQ_RSNoError &&
        (supported & (ZQ_SMS_FORMAT_BOOKMARKS | ZQ_SMS_FORMAT_SETTINGS | ZQ_SMS_FORMAT_SYNCSET)))
        rs = ZQ_OTA_Load(f->codec);
    if (rs == ZQ_RSNoError && (supported & (ZQ_SMS_FORMAT_SI | ZQ_SMS_FORMAT_SL)))
        rs = ZQ_WAPPush_Load(f->codec);
    if (rs == ZQ_RSNoError && (supported & ZQ_SMS_FORMAT_WML))
        rs = ZQ_WML_Load(f->codec);
    if (rs != ZQ_RSNoError) {
        ZQ_SMS_FormatterDestroy(f);
        return rs;
    }
    *formatter = f;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMS_FormatterDestroy(ZQ_SMS_Formatter *formatter)
{
    if (!formatter)
        return ZQ_RSInvalidParameter;
    ZQ_WBXML_Destroy(&formatter->codec);
    delete formatter;
    return ZQ_RSNoError;
}

// Callers must go by the result, not by *outUsed: a push that fails after its first segment was
// opened leaves the count above zero.
ZQ_RS ZQ_SMS_FormatParse(ZQ_SMS_Formatter *formatter, const char *sender, const char *address,
                         const char *contentType, uint32_t contentSize, const char *content,
                         uint32_t outMax, ZQ_SMS_Message *out, uint32_t *outUsed,
                         ZQ_ParseErrorFunc error, void *errorTag)
{
    if (!formatter || !contentType || (!content && contentSize) || !out || !outUsed)
        return ZQ_RSInvalidParameter;
    *outUsed = 0;
    if (strchr(contentType, '*'))
        return ZQ_RSInvalidPDU;
    uint32_t fmt = 0;
    ZQ_RS rs = ZQ_SMS_FormatFromMimeType(contentType, &fmt);
    if (rs != ZQ_RSNoError)
        return rs;
    if (outMax == 0 || (sender && (strlen(sender) >= 128 || HasLineBreak(sender))))
        return ZQ_RSInvalidParameter;
    // A known format that was not enabled at creation stops here, before the codec is asked for
    // tables it was not given.
    if (!(formatter->supported & fmt))
        return ZQ_RSUnsupportedPDU;

    // Text fills out[0] only, whatever outMax is, and counts it once the text has been added.
    if (fmt == ZQ_SMS_FORMAT_TEXT) {
        rs = ZQ_SMS_Create(&out[0], 0, 0, 0, ZQ_SMS_ENCODING_GSM7);
        if (rs == ZQ_RSNoError && address && *address)
            rs = ZQ_SMS_AddressSet(&out[0], address);
        if (rs == ZQ_RSNoError)
            rs = ZQ_SMS_TextAdd(&out[0], "UTF-8", contentSize, content, nullptr);
        if (rs == ZQ_RSNoError)
            *outUsed = 1;
        return rs;
    }
    if (fmt == ZQ_SMS_FORMAT_EMS)
        return ZQ_SMS_EMSCreate(contentSize, content, address, outMax, out, outUsed, error,
                                errorTag);

    // Not null here, because fmt was taken from the same table.
    const FormatInfo *row = FormatRow(fmt);
    // Static, so shared by all formatters: one push must be finished before another is formatted.
    static unsigned char document[kDocumentMax];
    uint32_t documentLen = 0;
    const char *documentType = nullptr;
    rs = ZQ_WBXML_Encode(formatter->codec, contentSize, content, &documentType, sizeof(document),
                         document, &documentLen, error, errorTag);
    if (rs != ZQ_RSNoError)
        return rs;
    // The content must agree with its declared type: an SL document sent as text/vnd.wap.si
    // encodes to a type missing from the SI list and is refused.
    if (!TypeListed(row->documentTypes, documentType))
        return ZQ_RSInvalidDocumentType;
    /* The browser settings document also carries bookmarks; the push names
     * which of the two it is. */
    const char *pushType = fmt == ZQ_SMS_FORMAT_BOOKMARKS
                               ? "application/x-wap-prov.browser-bookmarks"
                               : documentType;
    // Large enough for the longest sender: with an SI document the text is 14 + 23 + 16 + 21 + 127
    // + 1 = 202 characters.
    static char headers[kHeadMax + 128];
    if (sender && (fmt == ZQ_SMS_FORMAT_SI || fmt == ZQ_SMS_FORMAT_SL))
        snprintf(headers, sizeof(headers),
                 "Content-Type: %s; charset=UTF-8\nX-Wap-Initiator-URI: %s\n", pushType, sender);
    else
        snprintf(headers, sizeof(headers), "Content-Type: %s; charset=UTF-8\n", pushType);
    return ZQ_SMS_WDPCreate(headers, documentLen, document, address, row->destPort,
                            row->origPort, outMax, out, outUsed);
}

ZQ_RS ZQ_SMS_WDPCreate(const char *headers, uint32_t contentSize, const unsigned char *content,
                       const char *address, uint16_t destPort, uint16_t origPort,
                       uint32_t outMax, ZQ_SMS_Message *out, uint32_t *outUsed)
{
    if (!headers || (!content && contentSize) || !out || !outUsed)
        return ZQ_RSInvalidParameter;
    *outUsed = 0;
    if (outMax == 0)
        return ZQ_RSInvalidParameter;
    uint8_t reference = zq_sms::NextReference();
    // Begins as 1 of 1; the writer corrects the total if more segments follow.
    ZQ_RS rs = Segment(&out[0], address, destPort, origPort, reference, 1, 1);
    if (rs != ZQ_RSNoError)
        return rs;
    *outUsed = 1;
    ZQ_HTTP_Headers hdrs = {};
    char values[kHeadMax];
    uint32_t valuesBytes = sizeof(values);
    char *valuesBuff = values;
    rs = ZQ_HTTP_HeadersParse((uint32_t)strlen(headers), headers, &hdrs, &valuesBytes,
                              &valuesBuff);
    unsigned char head[kHeadMax];
    uint32_t headLen = 0;
    uint8_t tid = kTransactionId;
    if (rs == ZQ_RSNoError)
        rs = ZQ_HTTP_PushEncode(&tid, &hdrs, sizeof(head), head, &headLen);
    if (rs != ZQ_RSNoError)
        return rs;
    // Takes the same address, ports and reference as the first segment, since the receiver joins
    // segments by these.
    SegmentWriter writer = {out, outMax, outUsed, address, destPort, origPort, reference};
    rs = writer.Append(headLen, head);
    // The content starts right behind the head. With a 30-octet head, 300 octets of content split
    // into 98, 128 and 74.
    return rs == ZQ_RSNoError ? writer.Append(contentSize, content) : rs;
}

} // extern "C"
