/* Received mail to events: the MIME parser's handlers gather the event
 * (subject, originator, date, address items), copy the message source
 * into its file and describe each part; the end of the message submits
 * the event, files the message and records its id. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "email_internal.h"
#include "zq_account.h"
#include "zq_alert.h"
#include "zq_event.h"
#include "zq_file.h"
#include "zq_iconv.h"
#include "zq_message.h"
#include "zq_program.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timeparse.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "EMAIL";
zq_iconv_t toWide = nullptr;
uint32_t dateCounter = 0;
ZQ_Time lastFileTime = {0, 0}; /* of the last message file's key */

struct AddressKind {
    const char *header;
    int counter;
    uint32_t nameId;    /* instance 0 */
    uint32_t addressId; /* instance 0 */
};

const AddressKind kAddressKinds[] = {
    {"to", 0, 0x30A1F002u, 0x30A01000u},
    {"cc", 1, 0x30B1F002u, 0x30B01000u},
    {"from", 2, 0x3021F002u, 0x30201000u},
    {"sender", 3, 0x3031F002u, 0x30301000u},
    {"list-id", 4, 0x3131F002u, 0x31320000u},
    {"reply-to", 6, 0x3151F002u, 0x31501000u},
    {"list-help", 7, 0x30D1F002u, 0x30D28000u},
    {"list-post", 8, 0x3101F002u, 0x31028000u},
    {"list-owner", 9, 0x3111F002u, 0x31128000u},
    {"return-path", 10, 0x3041F002u, 0x30401000u},
    {"list-archive", 11, 0x3121F002u, 0x31228000u},
    {"list-subscribe", 13, 0x30F1F002u, 0x30F28000u},
    {"list-unsubscribe", 14, 0x30E1F002u, 0x30E28000u},
};

ZQ_Email_Account *accountOf(void *tag)
{
    return static_cast<ZQ_Email_Account *>(tag);
}

template <size_t N>
void copyCut(char (&field)[N], const char *value)
{
    /* As strncpy did: the rest of the field zeroed. */
    memset(field, 0, N);
    memcpy(field, value, strnlen(value, N - 1));
}

}  // namespace

void ZQ_Email_ToWide(const char *text, ZQ_WCHAR *out, size_t units)
{
    memset(out, 0, units * sizeof(ZQ_WCHAR));
    if (units < 2 || text == nullptr)
        return;
    const char *in = text;
    size_t inLeft = strlen(text);
    char *o = reinterpret_cast<char *>(out);
    size_t outLeft = (units - 1) * sizeof(ZQ_WCHAR);
    while (inLeft > 0 && outLeft >= sizeof(ZQ_WCHAR)) {
        if (toWide == nullptr || zq_iconv(toWide, &in, &inLeft, &o, &outLeft) != ZQ_ICONV_ERROR)
            break;
        if (errno != EILSEQ && errno != EINVAL)
            break;
        /* A byte the decoding rejects becomes one '?'. */
        in++;
        inLeft--;
        *reinterpret_cast<ZQ_WCHAR *>(o) = u'?';
        o += sizeof(ZQ_WCHAR);
        outLeft -= sizeof(ZQ_WCHAR);
    }
    if (toWide == nullptr) { /* without a converter: ASCII only */
        size_t i = 0;
        for (; text[i] != 0 && i < units - 1; i++)
            out[i] = static_cast<unsigned char>(text[i]) < 0x80 ? static_cast<ZQ_WCHAR>(text[i]) : u'?';
    }
}

ZQ_RS ZQ_Email_MessageLibStart(void)
{
    toWide = zq_iconv_open("UTF-16LE", "UTF-8");
    if (toWide == nullptr)
        return ZQ_RSInvalidCharset;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Email_MessageLibStop(void)
{
    if (toWide != nullptr)
        zq_iconv_close(toWide);
    toWide = nullptr;
    return ZQ_RSNoError;
}

void ZQ_Email_MessageLine(void *tag, uint32_t length, const char *line)
{
    ZQ_Email_Account *a = accountOf(tag);
    /* A POP3 mail of an id other mails hold too is told apart by it. */
    if (!a->retrieveList.empty() && a->retrieveList.front()->probe && a->messageParser != nullptr &&
        a->messageParser->email)
        a->messageDigest.add(line, length);
    if (a->messageBody && a->messageParser != nullptr && a->messageParser->email)
        a->msgBuff.append(line, length);
}

void ZQ_Email_MessageHeader(void *tag, const char *name, const char *value, const char *const *)
{
    ZQ_Email_Account *a = accountOf(tag);
    if (strcmp(name, "date") == 0) {
        /* A date that cannot be read leaves the event at the time the
         * message was received: a message's fields never stop a run. */
        ZQ_Time date = {0, 0};
        if (ZQ_Time_Parse(static_cast<int>(strlen(value)), value, &date) == ZQ_RSNoError)
            ZQ_Email_MessageDate(tag, name, &date);
        else
            ZQ_TRACE_INFO(kTrace, "MessageHeader: date '%.64s' not read, the time received stands", value);
    } else if (strcmp(name, "subject") == 0) {
        ZQ_Email_ToWide(value, a->eventInfo.subject, 256);
    } else if (strcmp(name, "x-ostrel-source") == 0) {
        ZQ_WCHAR source[325];
        ZQ_Email_ToWide(value, source, 325);
        std::u16string self = a->user + u"@";
        for (const char *p = ZQ_Program_Machine(); p != nullptr && *p != 0; p++)
            self += static_cast<char16_t>(static_cast<unsigned char>(*p));
        if (self == source)
            a->messageFromSelf = 1;
    }
}

void ZQ_Email_MessageDate(void *tag, const char *, const ZQ_Time *date)
{
    ZQ_Email_Account *a = accountOf(tag);
    a->eventTime = *date;
    a->eventTime.msecs = (a->eventTime.msecs + static_cast<int32_t>(dateCounter)) % 1000000;
    dateCounter = (dateCounter + 1) % 1000;
}

void ZQ_Email_MessageAddress(void *tag, const char *name, const char *const *values)
{
    ZQ_Email_Account *a = accountOf(tag);
    const AddressKind *kind = nullptr;
    for (const AddressKind &k : kAddressKinds)
        if (strcmp(k.header, name) == 0)
            kind = &k;
    if (kind == nullptr)
        return;
    for (size_t i = 0; values[i] != nullptr; i += 2) {
        const char *display = values[i];
        const char *address = values[i + 1] != nullptr ? values[i + 1] : "";
        uint32_t &counter = a->counters[kind->counter];
        if (kind->counter == 2 && counter == 0) {
            if (display[0] != 0)
                ZQ_Email_ToWide(display, a->eventInfo.originatorName, 64);
            a->eventInfo.originatorType = 1;
            copyCut(a->eventInfo.originator, address);
            counter++;
            continue;
        }
        const uint32_t instance = kind->counter == 2 ? counter - 1 : counter;
        counter++;
        if (instance > 255)
            continue; /* the item id has room for 256 addresses of a kind */
        if (strlen(address) >= ZQ_ENGINE_MESSAGE_VALUE_MAX) {
            /* More than an item holds: left out with its name (never a
             * name without its address); the addresses after it go on. */
            ZQ_TRACE_WARN(kTrace, "MessageAddress: %s: address %u of %zu bytes left out", name, instance,
                          strlen(address));
            continue;
        }
        ZQ_RS rs = ZQ_RSNoError;
        if (display[0] != 0) {
            ZQ_WCHAR wide[64];
            ZQ_Email_ToWide(display, wide, 64);
            rs = ZQ_Engine_MessageUnicodeAdd(a->eventItems, kind->nameId + (instance << 4), wide);
        }
        if (rs == ZQ_RSNoError && address[0] != 0)
            rs = ZQ_Engine_MessageStringAdd(a->eventItems, kind->addressId + (instance << 4), address);
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL(kTrace, "MessageAddress: %s: item not added (%s)", name, ZQ_RS_ToString(rs));
            return;
        }
        if (values[i + 1] == nullptr)
            break;
    }
}

void ZQ_Email_MessageSummary(void *tag, const char *label, const char *type, const char *charset,
                             const char *disposition, const char *id, const ZQ_WCHAR *subject, const char *fileName)
{
    ZQ_Email_Account *a = accountOf(tag);
    if (a->messageParser != nullptr) {
        ZQ_Mime_AddressHandlerSet(a->messageParser, nullptr);
        ZQ_Mime_HeaderHandlerSet(a->messageParser, nullptr);
    }
    a->messageHeaderDone = 1;
    ZQ_Engine_TableFilePartEntry part;
    memset(&part, 0, sizeof part);
    copyCut(part.mimeType, type[0] != 0 ? type : "text/plain");
    copyCut(part.charSet, charset);
    copyCut(part.disposition, disposition);
    copyCut(part.id, id);
    if (subject != nullptr && subject[0] != 0) {
        part.nameType = 1;
        size_t n = 0;
        for (; subject[n] != 0 && n < 255; n++)
            part.name.subject[n] = subject[n];
        if (n > 0 && subject[n] != 0 && subject[n - 1] >= 0xD800 && subject[n - 1] <= 0xDBFF)
            part.name.subject[n - 1] = 0; /* no half of a pair at the cut */
    } else {
        part.nameType = 0;
        /* cut before its extension, never through a character */
        ZQ_Mime_FileNameCut(fileName, static_cast<uint32_t>(strlen(fileName)), ZQ_MIME_FILENAME_CHARS,
                            sizeof part.name.fileName - 1, part.name.fileName);
    }
    ZQ_RS rs = !ZQ_Res_HandleIsNull(a->fileHandle) ? ZQ_Engine_FilePartAdd(a->fileHandle, label, &part) : ZQ_RSNotFound;
    if (rs != ZQ_RSNoError && a->messageBody)
        ZQ_TRACE_FAIL(kTrace, "MessageSummary: part %s not added (%s)", label, ZQ_RS_ToString(rs));
}

void ZQ_Email_MessageHandlersSet(ZQ_Email_Account *a)
{
    ZQ_Mime_UserDataSet(a->messageParser, a);
    ZQ_Mime_LineHandlerSet(a->messageParser, ZQ_Email_MessageLine);
    ZQ_Mime_HeaderHandlerSet(a->messageParser, ZQ_Email_MessageHeader);
    ZQ_Mime_AddressHandlerSet(a->messageParser, ZQ_Email_MessageAddress);
    /* The date comes through the header handler, which reads it itself:
     * the parser fails a message whose date it cannot read. */
    ZQ_Mime_DateHandlerSet(a->messageParser, nullptr);
    ZQ_Mime_SummaryHandlerSet(a->messageParser, ZQ_Email_MessageSummary);
}

ZQ_RS ZQ_Email_MessagePrepare(ZQ_Email_Account *a, const char *prefix, ZQ_BOOL dotted)
{
    memset(a->counters, 0, sizeof a->counters);
    a->messageFromSelf = 0;
    a->messageHeaderDone = 0;
    a->messageDigest.reset();
    a->eventTime = {0, 0};
    memset(&a->eventInfo, 0, sizeof a->eventInfo);
    a->msgBuff.clear();
    a->fileName[0] = 0;
    ZQ_RS rs = ZQ_Mime_ParserCreate(&a->messageParser, a->config.charset, dotted);
    if (rs != ZQ_RSNoError) {
        a->messageParser = nullptr;
        return rs;
    }
    ZQ_Email_MessageHandlersSet(a);
    if (a->messageBody) {
        /* Every message file gets a time of its own: the next microsecond
         * after the last one when the clock has not moved on, and the next
         * free one when a key is taken already. The key time is the
         * reference's time (its age for the delete delay), so it keeps to
         * the clock: a clock set back by more than a second is followed. */
        ZQ_Time t;
        ZQ_Engine_ClockWall(&t);
        ZQ_Time ahead = t;
        const ZQ_Time second = {1, 0};
        ZQ_Time_Add(&second, &ahead);
        if (ZQ_Time_Compare(&t, &lastFileTime) <= 0 && ZQ_Time_Compare(&lastFileTime, &ahead) < 0) {
            t = lastFileTime;
            const ZQ_Time step = {0, 1};
            ZQ_Time_Add(&step, &t);
        }
        ZQ_Engine_TableFileEntry *entry = nullptr;
        for (int tries = 0; tries < 1000; tries++) {
            ZQ_Email_FileKey(a, prefix, &t, a->fileName, sizeof a->fileName);
            rs = ZQ_Engine_FileFind(ZQ_Email_User(), a->user.c_str(), a->fileName, ZQ_ENGINE_FIND_NEW, nullptr,
                                    nullptr, &entry, &a->fileHandle);
            if (rs != ZQ_RSAlreadyExists)
                break;
            const ZQ_Time step = {0, 1};
            ZQ_Time_Add(&step, &t);
        }
        lastFileTime = t;
        a->fileTime = t;
        if (rs != ZQ_RSNoError) {
            a->fileHandle = {0, 0};
            ZQ_Email_MessageAbandon(a);
            return rs;
        }
        copyCut(entry->mimeType, "message/rfc822");
    }
    rs = ZQ_Engine_MessageCreate(&a->eventItems, 0, nullptr);
    if (rs != ZQ_RSNoError) {
        a->eventItems = {0, 0};
        ZQ_Email_MessageAbandon(a);
    }
    return rs;
}

ZQ_RS ZQ_Email_MessageFeed(ZQ_Email_Account *a, uint32_t length, const char *bytes, uint32_t *used, ZQ_BOOL final)
{
    a->msgBuff.clear();
    const bool dotted = a->messageParser->email != 0;
    uint32_t behind = 0;
    ZQ_RS rs = ZQ_Mime_Parse(a->messageParser, length, bytes, final, &behind);
    if (used != nullptr)
        *used = behind;
    if (rs != ZQ_RSNoError && rs != ZQ_RSIncomplete)
        return rs;
    /* Without dot-stuffing the bytes fed are the message itself: they are
     * stored as they came (the parser's lines leave out the body of some
     * parts), up to where the message ended. */
    if (!dotted)
        a->msgBuff.assign(bytes, rs == ZQ_RSNoError && behind <= length ? length - behind : length);
    if (a->messageBody && !a->msgBuff.empty()) {
        ZQ_RS ws = ZQ_Engine_FileWrite(a->fileHandle, static_cast<uint32_t>(a->msgBuff.size()), a->msgBuff.data());
        a->msgBuff.clear();
        if (ws != ZQ_RSNoError)
            return ws;
    }
    if (rs == ZQ_RSNoError) {
        ZQ_Mime_ParserDestroy(a->messageParser);
        a->messageParser = nullptr;
    }
    return rs;
}

void ZQ_Email_MessageAbandon(ZQ_Email_Account *a)
{
    if (a->messageParser != nullptr)
        ZQ_Mime_ParserDestroy(a->messageParser);
    a->messageParser = nullptr;
    if (!ZQ_Res_HandleIsNull(a->fileHandle))
        ZQ_Engine_FileRelease(a->fileHandle, ZQ_ENGINE_RELEASE_ABANDON);
    a->fileHandle = {0, 0};
    if (!ZQ_Res_HandleIsNull(a->eventItems))
        ZQ_Engine_MessageDestroy(a->eventItems);
    a->eventItems = {0, 0};
    a->msgBuff.clear();
}

void ZQ_Email_MessageReceived(ZQ_Email_Account *a)
{
    if (a->retrieveList.empty())
        return;
    ZQ_Email_Message *m = a->retrieveList.front();
    a->eventInfo.type = 2;
    strcpy(a->eventInfo.accountType, a->accountType);
    copyCut(a->eventInfo.address, a->address);
    if (a->messageBody)
        copyCut(a->eventInfo.file, a->fileName);
    else
        a->eventInfo.file[0] = 0;
    ZQ_Time t;
    ZQ_Engine_ClockWall(&t);
    if (a->messageFromSelf ||
        (a->eventTime.secs != 0 && a->config.maxAge != 0 &&
         static_cast<uint32_t>(t.secs) > static_cast<uint32_t>(a->eventTime.secs) + a->config.maxAge))
        m->ignore = 1;
    ZQ_Email_Received r;
    r.message = m;
    r.event = a->eventInfo;
    r.items = a->eventItems;
    r.eventTime = a->eventTime;
    r.file = a->messageBody ? a->fileHandle : ZQ_Res_Handle{0, 0};
    r.fileTime = a->fileTime;
    a->received.push_back(r);
    a->eventItems = {0, 0};
    a->fileHandle = {0, 0};
    a->retrieveList.pop_front();
    m->queued = 0;
}

namespace {

/* The incident of a mail that could not be recorded (its module: "Email-"
 * and the type). */
constexpr uint32_t kNotRecorded = 654;

/* Drops what is left of a message read whole: its held file (abandoned:
 * no disk file stays) and its event's items. */
void receivedDrop(ZQ_Email_Received &r)
{
    if (!ZQ_Res_HandleIsNull(r.file))
        ZQ_Engine_FileRelease(r.file, ZQ_ENGINE_RELEASE_ABANDON);
    r.file = {0, 0};
    if (!ZQ_Res_HandleIsNull(r.items))
        ZQ_Engine_MessageDestroy(r.items);
    r.items = {0, 0};
}

/* Writes what a message read whole leaves: its event (its handlers run
 * later), its reference and its stored file, the file last (once committed
 * it cannot be taken back by the caller, only with its transaction). An
 * ignored message has no event and no file. */
ZQ_RS messageWrite(ZQ_Email_Account *a, ZQ_Res_Handle acct, ZQ_Email_Received &r)
{
    ZQ_Email_Message *m = r.message;
    ZQ_RS rs = ZQ_RSNoError;
    if (!m->ignore) {
        r.event.type = 2 | ZQ_ENGINE_EVENT_NO_HANDLERS;
        rs = ZQ_Engine_EventSubmit(a->user.c_str(), &r.event, r.items, &r.eventTime);
    }
    const bool file = !ZQ_Res_HandleIsNull(r.file) && !m->ignore;
    if (rs == ZQ_RSNoError)
        rs = ZQ_Email_AccountRefStore(acct, m, file ? &r.fileTime : nullptr);
    if (!ZQ_Res_HandleIsNull(r.file)) {
        const ZQ_RS fs = ZQ_Engine_FileRelease(r.file, rs == ZQ_RSNoError && file ? ZQ_ENGINE_RELEASE_COMMIT
                                                                                  : ZQ_ENGINE_RELEASE_ABANDON);
        if (rs == ZQ_RSNoError && file)
            rs = fs;
        r.file = {0, 0};
    }
    return rs;
}

}  // namespace

ZQ_RS ZQ_Email_MessagesRecord(ZQ_Email_Account *a)
{
    if (a->received.empty())
        return ZQ_RSNoError;
    /* The stored files, the events and the recorded ids are written in one
     * transaction: after a crash either the messages were reported and
     * will not be fetched again, or none of it happened. Each message is
     * written behind a savepoint of its own: one whose event, reference or
     * file cannot be written is dropped alone (its stored file with it),
     * named in incident 654 and fetched again by a later run, and the
     * others stand. The events' handlers run once it all stands. Without
     * savepoints (a back-end without them) no transaction is opened and
     * every write stands at once. */
    std::vector<ZQ_Email_Received> &group = a->received;
    std::vector<uint8_t> journalled(group.size(), 0);
    std::vector<std::pair<std::string, ZQ_RS>> failed;
    ZQ_Res_Handle acct{0, 0};
    ZQ_RS first = ZQ_Email_AccountRecordFind(a, &acct);
    const bool found = first == ZQ_RSNoError;
    bool transaction = found && ZQ_Engine_TableTransactionBegin() == ZQ_RSNoError;
    const ZQ_RS probe = transaction ? ZQ_Engine_TableSavepointBegin() : ZQ_RSNoError;
    if (probe == ZQ_RSNotImplemented) {
        ZQ_Engine_TableTransactionEnd(1); /* nothing written yet */
        transaction = false;
    } else if (probe != ZQ_RSNoError) {
        first = probe;
    } else if (transaction) {
        ZQ_Engine_TableSavepointEnd(1);
    }
    for (size_t i = 0; i < group.size(); i++) {
        ZQ_Email_Received &r = group[i];
        ZQ_Email_Message *m = r.message;
        if (first != ZQ_RSNoError) {
            receivedDrop(r);
            continue;
        }
        ZQ_RS rs = transaction ? ZQ_Engine_TableSavepointBegin() : ZQ_RSNoError;
        if (rs != ZQ_RSNoError) {
            first = rs; /* nothing of the group can be written alone */
            receivedDrop(r);
            continue;
        }
        rs = messageWrite(a, acct, r);
        if (transaction) {
            const ZQ_RS ended = ZQ_Engine_TableSavepointEnd(rs == ZQ_RSNoError ? 1 : 0);
            if (rs == ZQ_RSNoError)
                rs = ended;
            if (rs != ZQ_RSNoError) {
                /* Its reference, if it was written, went with the savepoint. */
                m->stored = 0;
                m->file = 0;
            }
        }
        /* Without a transaction a reference written stands, and so does the
         * message. */
        if (rs == ZQ_RSNoError || m->stored) {
            journalled[i] = !m->ignore;
            continue;
        }
        ZQ_TRACE_FAIL(kTrace, "%s %s: message %s not recorded (%s)", a->accountType, a->address, m->id.c_str(),
                      ZQ_RS_ToString(rs));
        failed.emplace_back(m->id, rs);
        receivedDrop(r);
        r.message = nullptr;
    }
    if (found)
        ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
    if (transaction) {
        ZQ_RS rs = ZQ_Engine_TableTransactionEnd(first == ZQ_RSNoError ? 1 : 0);
        if (first == ZQ_RSNoError)
            first = rs;
    }
    /* A group that could not be written (no account record, a transaction
     * that failed as a whole): none of it stands, and each message is
     * named. */
    if (first != ZQ_RSNoError && (transaction || !found))
        for (ZQ_Email_Received &r : group)
            if (r.message != nullptr) {
                r.message->stored = 0;
                r.message->file = 0;
                failed.emplace_back(r.message->id, first);
                r.message = nullptr;
            }
    for (const auto &f : failed)
        ZQ_Email_Incident(a, ("Email-" + std::string(a->accountType)).c_str(), kNotRecorded, 3, 2,
                          ZQ_Engine_AlertParamString(f.first.c_str()),
                          ZQ_Engine_AlertParamString(ZQ_RS_ToString(f.second)));
    for (size_t i = 0; i < group.size(); i++) {
        ZQ_Email_Received &r = group[i];
        if (journalled[i] && r.message != nullptr) {
            r.event.type = 2 | ZQ_ENGINE_EVENT_NO_JOURNAL;
            ZQ_Engine_EventSubmit(a->user.c_str(), &r.event, r.items, &r.eventTime);
        }
        receivedDrop(r);
    }
    group.clear();
    return first;
}

void ZQ_Email_MessagesDrop(ZQ_Email_Account *a)
{
    for (ZQ_Email_Received &r : a->received)
        receivedDrop(r);
    a->received.clear();
}

ZQ_RS ZQ_Email_MessageEvent(ZQ_Email_Account *a)
{
    if (a->retrieveList.empty())
        return ZQ_RSWrongState;
    ZQ_Email_MessageReceived(a);
    return ZQ_Email_MessagesRecord(a);
}
