/* Fax calls: answered as a T.30 fax group 3 receiver; the SFF pages go
 * into a MIME file that becomes a fax event. */
#include <stdio.h>
#include <string.h>

#include "isdn_internal.h"
#include "zq_alert.h"
#include "zq_facade.h"
#include "zq_file.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_text.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

// Answers a call as a fax, stores what arrives and reports it when the call ends.
// ZQ_ISDN_CAPIAnswerFax registers faxState and faxReceive; the first B3 connection makes faxStart
// open the file, write its header and create the parser, and faxReceive then feeds the data blocks
// to that parser. Disconnection leads through ZQ_ISDN_CallEnd to ZQ_ISDN_FaxEnd, which commits or
// abandons the file. The record flag says that a file is open, and recBytes whether fax data was
// parsed.
const char kDefaultHeader[] = "Ostrel Quelvane";

/* The B3 configuration of protocol 4 (length-prefixed). */
uint8_t faxConfig[105];

void traceFailure(const char *where, ZQ_RS rs)
{
    if (const char *text = ZQ_CAPI_Error())
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "%s: CAPI call failed (%s)", where, text);
    else
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "%s: failed (%s)", where, ZQ_ISDN_StatusText(rs));
}

const uint8_t *faxB3Config(const ZQ_ISDN_AccountConfig &c)
{
    // The buffer is shared, so a result holds only until the next call.
    memset(faxConfig, 0, sizeof faxConfig);
    const std::string &station = c.stationId;
    const std::string header = c.faxHeader.empty() ? kDefaultHeader : c.faxHeader;
    // The limits fill the buffer exactly: 7 + 20 + 78 = 105. With station "123" and header "AB",
    // byte 0 is 11, byte 5 is 3, bytes 6 to 8 hold the station, byte 9 is 2 and bytes 10 and 11
    // hold the header.
    const size_t n = std::min<size_t>(station.size(), 20), m = std::min<size_t>(header.size(), 78);
    faxConfig[0] = static_cast<uint8_t>(6 + n + m);
    /* resolution 0 (standard) and format 0 (SFF) at 1..4 */
    faxConfig[5] = static_cast<uint8_t>(n);
    memcpy(faxConfig + 6, station.data(), n);
    faxConfig[6 + n] = static_cast<uint8_t>(m);
    memcpy(faxConfig + 7 + n, header.data(), m);
    return faxConfig;
}

/* "Fax Message from <caller>" from the dictionary's text. */
std::u16string subjectFor(const std::string &caller)
{
    std::u16string s;
    if (const ZQ_WCHAR *t = ZQ_Engine_LangStringGet("en", 12, 1))
        s = t;
    else
        s = u"Fax Message from %1";
    // A dictionary text without %1 is used as it stands. The caller is widened byte by byte, which
    // suits digits and ASCII.
    const size_t at = s.find(u"%1");
    if (at != std::u16string::npos)
        s.replace(at, 2, std::u16string(caller.begin(), caller.end()));
    return s;
}

ZQ_RS faxStart(ZQ_ISDN_Call *call)
{
    ZQ_Time now{0, 0};
    ZQ_Engine_ClockWall(&now);
    char name[128];
    snprintf(name, sizeof name, "%s %s %s", ZQ_ISDN_FAX, call->owner.address.c_str(), ZQ_Time_ToString(&now));
    call->recFileName = name;
    ZQ_Engine_TableFileEntry *entry = nullptr;
    ZQ_RS rs = ZQ_Engine_FileFind(ZQ_ISDN_User(), call->owner.user.c_str(), name, ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                  &entry, &call->faxCall.fileHandle);
    if (rs != ZQ_RSNoError)
        return rs;
    // From here on ZQ_ISDN_FaxEnd has to release the file, even if a later step fails.
    call->record = true;
    snprintf(entry->mimeType, sizeof entry->mimeType, "message/rfc822");
    // 30 bytes make 60 hex digits plus a terminator; with five dashes the boundary has 65
    // characters, within the 70 that MIME allows.
    uint8_t random[30];
    char hex[61];
    rs = ZQ_Engine_RandomBytes(sizeof random, random);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Hex_StringCase(sizeof random, random, sizeof hex, hex, FALSE);
    if (rs != ZQ_RSNoError)
        return rs;
    snprintf(call->faxCall.boundary, sizeof call->faxCall.boundary, "-----%s", hex);
    snprintf(call->faxCall.charset, sizeof call->faxCall.charset, "%s", call->owner.config.charset.c_str());
    call->faxCall.quality = ZQ_ISDN_FaxQuality();
    const std::u16string subject = subjectFor(call->calling);
    char *text = ZQ_Engine_LangToCharset(call->faxCall.charset, subject.c_str());
    rs = ZQ_ISDN_FaxFileHeader(&call->faxCall, entry, subject.c_str(), text ? text : "");
    ZQ_Engine_LangStringFree(text);
    if (rs == ZQ_RSNoError)
        rs = ZQ_ISDN_FaxParserInit(&call->faxCall);
    return rs;
}

void faxState(void *tag, uint32_t state, const uint8_t *ncpi, uint32_t)
{
    auto *call = static_cast<ZQ_ISDN_Call *>(tag);
    switch (state) {
    case ZQ_CAPI_DISCONNECTED:
        // This frees the call, so nothing may touch it afterwards.
        ZQ_ISDN_CallEnd(call);
        return;
    case ZQ_CAPI_B3_CONNECTED:
        if (call->b3Started)
            return;
        // Only the first B3 connection opens a file; a second faxStart would overwrite the file
        // handle and parser of the first.
        call->b3Started = true;
        if (ZQ_RS rs = faxStart(call)) {
            traceFailure("FaxState", rs);
            ZQ_CAPI_Disconnect(call->conn);
        }
        return;
    case ZQ_CAPI_B3_DISCONNECTING:
        /* length, rate, resolution, format, pages, station id */
        if (ncpi && ncpi[0] >= 12 && ncpi[9] <= 19 && 9u + ncpi[9] <= ncpi[0]) {
            // The length byte must cover the whole id: length 14 with id length 5 passes, the id
            // being bytes 10 to 14, while id length 6 leaves page count and id unset. Pages come
            // low byte first.
            call->recFaxPages = ncpi[7] | (ncpi[8] << 8);
            call->recFaxStationId.assign(reinterpret_cast<const char *>(ncpi + 10), ncpi[9]);
        }
        return;
    default:
        return;
    }
}

void faxReceive(void *tag, uint32_t size, const uint8_t *data)
{
    auto *call = static_cast<ZQ_ISDN_Call *>(tag);
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "FaxReceive: got %u bytes", size);
    // There is no parser until faxStart has succeeded; earlier data is dropped and recBytes stays
    // 0.
    if (call->faxCall.recFaxParser == nullptr)
        return;
    ZQ_RS rs = ZQ_Fax_Parse(call->faxCall.recFaxParser, size, data, FALSE);
    if (rs != ZQ_RSNoError && rs != ZQ_RSIncomplete) {
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "FaxReceive: failed (%s)", ZQ_ISDN_StatusText(rs));
        ZQ_CAPI_Disconnect(call->conn);
        return;
    }
    call->recBytes += size;
}

}  // namespace

ZQ_RS ZQ_ISDN_CAPIAnswerFax(ZQ_ISDN_Call *call)
{
    ZQ_Engine_Alert(1, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc(ZQ_ISDN_MODULE, 903, ZQ_Engine_AlertParamString(call->called.c_str()),
                                              ZQ_Engine_AlertParamString(call->calling.c_str())));
    // Set before answering, since ZQ_ISDN_CallEnd picks the fax or the voice ending by it.
    call->fax = true;
    const ZQ_CAPI_ConnectionUpcalls upcalls = {faxReceive, faxState};
    ZQ_RS rs = ZQ_CAPI_Answer(call->conn, 0, 4, 4, 4, faxB3Config(call->owner.config), call, &upcalls);
    if (rs != ZQ_RSNoError)
        traceFailure("AnswerFax", rs);
    return rs;
}

void ZQ_ISDN_FaxEnd(ZQ_ISDN_Call *call)
{
    if (call->record) {
        call->record = false;
        // Without parsed data the file is thrown away and the call is logged as missed, if
        // callLogRinging allows it.
        if (call->recBytes == 0) {
            ZQ_Engine_FileRelease(call->faxCall.fileHandle, ZQ_ENGINE_RELEASE_ABANDON);
            if (call->callLogRinging)
                ZQ_ISDN_Received(call->owner, ZQ_ISDN_EVENT_MISSED, call->calling.c_str(), nullptr, &call->logTime);
        } else {
            // The count from the B3 disconnection is preferred; without one the finished pages
            // count, and they must be read before the parser is finished below.
            const uint32_t pages = call->recFaxPages ? call->recFaxPages : ZQ_ISDN_FaxPagesDone(&call->faxCall);
            ZQ_RS rs = ZQ_ISDN_FaxFileTrailer(&call->faxCall);
            if (rs != ZQ_RSNoError) {
                ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "FaxState: failed (%s)", ZQ_ISDN_StatusText(rs));
                ZQ_Engine_FileRelease(call->faxCall.fileHandle, ZQ_ENGINE_RELEASE_ABANDON);
            } else if (ZQ_Engine_FileRelease(call->faxCall.fileHandle, ZQ_ENGINE_RELEASE_COMMIT) == ZQ_RSNoError) {
                // Sent only after the commit, because the event names the file.
                ZQ_ISDN_FaxReceived(call->owner, call->recFaxStationId.c_str(), call->calling.c_str(), pages,
                                    call->recFileName.c_str(), &call->logTime);
            }
        }
    }
    if (call->faxCall.recFaxParser || call->faxCall.recFaxState)
        ZQ_ISDN_FaxParserFinish(&call->faxCall);
}
