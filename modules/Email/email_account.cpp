/* The account core: the account types' change slot, the configuration
 * from the account's items, the scheduler with its back-off and the
 * bookkeeping of the message ids an account has seen.
 *
 * A run is one store batch of the engine: what it stores is synced once,
 * at its end, not per message; a run deletes mail from the server only
 * after everything stored before has been synced. The account's sync mark
 * (a reserved reference, see email_internal.h) tells a start which
 * references a power failure may have left without their content. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "email_internal.h"
#include "zq_account.h"
#include "zq_alert.h"
#include "zq_file.h"
#include "zq_message.h"
#include "zq_ssl.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "EMAIL";
/* The incident of mail fetched again (its module: "Email-" and the type). */
constexpr uint32_t kFetchedAgain = 653;

using Key = std::tuple<std::u16string, std::string, std::string>;
/* Every open account, by user, type and address. */
std::map<Key, std::unique_ptr<ZQ_Email_Account>> accounts;
ZQ_Res_Handle pollTimer{0, 0};
ZQ_Res_Handle systemUser{0, 0};
/* The accounts whose run has a store batch open. */
std::set<const ZQ_Email_Account *> batches;

const char *typeName(int tag)
{
    switch (tag) {
    case ZQ_EMAIL_POP3:
        return "POP3";
    case ZQ_EMAIL_IMAP:
        return "IMAP";
    case ZQ_EMAIL_NNTP:
        return "NNTP";
    case ZQ_EMAIL_RSS:
        return "RSS";
    }
    return nullptr;
}

ZQ_Time now()
{
    ZQ_Time t;
    ZQ_Engine_ClockWall(&t);
    return t;
}

bool before(const ZQ_Time &a, const ZQ_Time &b)
{
    return ZQ_Time_Compare(&a, &b) < 0;
}

/* Copies text into a field when it fits with its terminator. */
template <size_t N>
void copyIfFits(char (&field)[N], const char *value)
{
    if (value != nullptr && strlen(value) < N)
        strcpy(field, value);
}

uint32_t decimal(const char *value, uint32_t fallback)
{
    uint32_t n = 0;
    bool any = false;
    for (const char *p = value; p != nullptr && *p >= '0' && *p <= '9'; p++) {
        n = n > 429496728u ? UINT32_MAX : n * 10 + static_cast<uint32_t>(*p - '0');
        any = true;
    }
    return any && n != 0 ? n : fallback;
}

bool boolean(const char *value)
{
    return value != nullptr && (strcasecmp(value, "yes") == 0 || strcasecmp(value, "true") == 0 ||
                                strcasecmp(value, "on") == 0);
}

bool holdsLineEnd(const char *value)
{
    return strpbrk(value, "\r\n") != nullptr;
}

/* Finds the account's engine record as the system user. */
ZQ_RS findEngineAccount(ZQ_Email_Account *a, ZQ_Res_Handle *handle)
{
    ZQ_Engine_TableAccountEntry *info = nullptr;
    ZQ_Res_Handle items{0, 0};
    return ZQ_Engine_AccountFind(ZQ_Email_User(), a->user.c_str(), a->accountType, a->address, ZQ_ENGINE_FIND_EXACT,
                                 nullptr, nullptr, nullptr, &info, &items, handle);
}

/* Writes a reserved reference of the account (created or overwritten) in
 * a commit of its own. */
ZQ_RS reservedWrite(ZQ_Res_Handle acct, const std::string &id, const ZQ_Time &time)
{
    ZQ_Engine_TableReferenceEntry *entry = nullptr;
    ZQ_Res_Handle ref{0, 0};
    ZQ_RS rs = ZQ_Engine_AccountRefFind(acct, id.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, &entry, &ref);
    if (rs == ZQ_RSNotFound)
        rs = ZQ_Engine_AccountRefFind(acct, id.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, &entry, &ref);
    if (rs != ZQ_RSNoError)
        return rs;
    entry->time = time;
    entry->status = 0;
    return ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_COMMIT);
}

/* Deletes a reference of the account, a mail's or a reserved one. */
ZQ_RS refDelete(ZQ_Res_Handle acct, const std::string &id)
{
    ZQ_Res_Handle ref{0, 0};
    ZQ_RS rs = ZQ_Engine_AccountRefFind(acct, id.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &ref);
    return rs == ZQ_RSNoError ? ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_DELETE) : rs;
}

/* The time for a sync mark taken now: not before any reference the
 * account has stored (a file's key time may run a little ahead of a clock
 * that stands still). */
ZQ_Time markTime(const ZQ_Email_Account *a)
{
    const ZQ_Time t = now();
    return before(t, a->lastStored) ? a->lastStored : t;
}

/* Ends the run's batch (its stores synced) and moves the account's sync
 * mark to the time taken before that sync: every reference the account
 * stored so far is not later. The mark's own commit needs no sync: an older
 * mark only makes more references unsynced after a power failure. */
void batchEnd(ZQ_Email_Account *a)
{
    if (batches.erase(a) == 0)
        return;
    const ZQ_Time t = markTime(a);
    ZQ_RS rs = ZQ_Engine_StoreBatchEnd();
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "%s %s: what the run stored is not synced (%s)", a->accountType, a->address,
                      ZQ_RS_ToString(rs));
        return;
    }
    /* Checked at the start and now on the disk. */
    for (auto &e : a->messageTable)
        e.second->unsynced = 0;
    ZQ_Res_Handle acct{0, 0};
    rs = findEngineAccount(a, &acct);
    if (rs == ZQ_RSNoError) {
        rs = reservedWrite(acct, ZQ_EMAIL_REF_SYNCED, t);
        ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
    }
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(kTrace, "%s %s: sync mark not moved (%s)", a->accountType, a->address, ZQ_RS_ToString(rs));
}

/* A range of references an earlier build found unsynced after a start. */
struct UnsyncedRange {
    std::string id;
    ZQ_Time after; /* later than this */
    ZQ_Time upTo;  /* and not later than this */
};

/* Reads the time of an unsynced range's id; false when it holds none. */
bool rangeStart(const std::string &id, ZQ_Time *after)
{
    const size_t n = sizeof ZQ_EMAIL_REF_UNSYNCED - 1;
    int secs = 0, usecs = 0, used = 0;
    if (id.compare(0, n, ZQ_EMAIL_REF_UNSYNCED) != 0 ||
        sscanf(id.c_str() + n, "%d.%d%n", &secs, &usecs, &used) != 2 || id.size() != n + static_cast<size_t>(used))
        return false;
    *after = ZQ_Time{secs, usecs};
    return true;
}

/* Whether the message's stored file is there whole: false when its row
 * has gone, or its content is missing or shorter than recorded. Nothing is
 * deleted here (see lostForget). */
bool fileWhole(ZQ_Email_Account *a, const ZQ_Email_Message *m, std::string *key)
{
    char name[sizeof a->fileName];
    ZQ_Email_FileKey(a, a->accountType, &m->detection, name, sizeof name);
    *key = name;
    ZQ_Engine_TableFileEntry *entry = nullptr;
    ZQ_Res_Handle h{0, 0};
    ZQ_RS rs = ZQ_Engine_FileFind(ZQ_Email_User(), a->user.c_str(), name, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                  &entry, &h);
    if (rs != ZQ_RSNoError)
        return false;
    uint64_t size = 0;
    static char buff[65536];
    for (uint32_t n = 1; n != 0;) {
        if (ZQ_Engine_FileRead(h, sizeof buff, buff, &n) != ZQ_RSNoError) {
            size = UINT64_MAX;
            break;
        }
        size += n;
    }
    const bool whole = size == entry->size;
    ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    return whole;
}

/* The times of the account's events that name one of the files, by file. */
ZQ_RS eventsNaming(ZQ_Email_Account *a, const std::set<std::string> &files,
                   std::map<std::string, std::vector<ZQ_Time>> *found)
{
    ZQ_Time key = {0, 0};
    size_t count = 0;
    for (uint32_t mode = ZQ_ENGINE_FIND_FIRST; count < files.size(); mode = ZQ_ENGINE_FIND_NEXT) {
        const ZQ_WCHAR *user = nullptr;
        ZQ_Time t{};
        ZQ_Engine_TableJournalEntry *e = nullptr;
        ZQ_Res_Handle items{0, 0}, h{0, 0};
        ZQ_RS rs = ZQ_Engine_JournalFind(ZQ_Email_User(), a->user.c_str(), &key, mode, &user, &t, &e, &items, &h);
        if (rs == ZQ_RSNotFound)
            break;
        if (rs != ZQ_RSNoError)
            return rs;
        key = t;
        const bool mine = a->user == user;
        if (mine && strcmp(e->accountType, a->accountType) == 0 && strcmp(e->address, a->address) == 0 &&
            files.count(e->file) != 0) {
            (*found)[e->file].push_back(t);
            ++count;
        }
        ZQ_Engine_JournalRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
        if (!mine)
            break;
    }
    return ZQ_RSNoError;
}

/* Forgets a mail whose stored file is lost, to be fetched again: its
 * events (each deletes the file it names), what is left of its file's rows
 * and its reference go in one transaction. The reference goes last, so
 * that without a transaction a crash in between leaves a reference whose
 * file has gone, which the next start finds lost again. */
ZQ_RS lostForget(ZQ_Email_Account *a, ZQ_Res_Handle acct, ZQ_Email_Message *m, const std::string &file,
                 const std::vector<ZQ_Time> &events)
{
    const bool transaction = ZQ_Engine_TableTransactionBegin() == ZQ_RSNoError;
    ZQ_RS rs = ZQ_RSNoError;
    for (size_t i = 0; i < events.size() && rs == ZQ_RSNoError; i++) {
        ZQ_Time t = events[i];
        ZQ_Res_Handle h{0, 0};
        rs = ZQ_Engine_JournalFind(ZQ_Email_User(), a->user.c_str(), &t, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                   nullptr, nullptr, &h);
        if (rs == ZQ_RSNoError)
            rs = ZQ_Engine_JournalRelease(h, ZQ_ENGINE_RELEASE_DELETE);
        else if (rs == ZQ_RSNotFound)
            rs = ZQ_RSNoError;
    }
    if (rs == ZQ_RSNoError) {
        ZQ_Res_Handle h{0, 0};
        ZQ_RS found = ZQ_Engine_FileFind(ZQ_Email_User(), a->user.c_str(), file.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr,
                                         nullptr, nullptr, &h);
        if (found == ZQ_RSNoError)
            rs = ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_DELETE);
        else if (found != ZQ_RSNotFound)
            ZQ_TRACE_WARN(kTrace, "%s %s: file %s of a mail fetched again not deleted (%s)", a->accountType,
                          a->address, file.c_str(), ZQ_RS_ToString(found));
    }
    if (rs == ZQ_RSNoError) {
        rs = refDelete(acct, m->id);
        if (rs == ZQ_RSNotFound)
            rs = ZQ_RSNoError;
    }
    if (transaction) {
        ZQ_RS ended = ZQ_Engine_TableTransactionEnd(rs == ZQ_RSNoError ? 1 : 0);
        if (rs == ZQ_RSNoError)
            rs = ended;
    }
    if (rs == ZQ_RSNoError)
        a->messageTable.erase(m->id);
    return rs;
}

/* Checks the references that may lack their content (later than the sync
 * mark, or in a range an earlier build recorded; see email_internal.h): a
 * mail whose file is missing, cut or without its row is forgotten with its
 * event, to be fetched again (an incident says how many); then everything
 * is synced and the mark moved past the rest, which are ordinary mail from
 * then on. A crash in the middle leaves each mail forgotten whole or not
 * at all, and the mark where it was: the next start checks again. Without
 * a sync mark, records one, synced, before the run stores anything. */
ZQ_RS suspectsCheck(ZQ_Email_Account *a, ZQ_Res_Handle acct, const ZQ_Time *mark,
                    const std::vector<UnsyncedRange> &ranges)
{
    if (mark == nullptr) {
        ZQ_RS rs = reservedWrite(acct, ZQ_EMAIL_REF_SYNCED, now());
        return rs == ZQ_RSNoError ? ZQ_Engine_StoreSync() : rs;
    }
    std::vector<ZQ_Email_Message *> suspects;
    for (auto &e : a->messageTable) {
        ZQ_Email_Message *m = e.second.get();
        bool suspect = before(*mark, m->detection);
        for (const UnsyncedRange &r : ranges)
            suspect = suspect || (before(r.after, m->detection) && !before(r.upTo, m->detection));
        if (!suspect)
            continue;
        m->unsynced = 1;
        if (before(a->lastStored, m->detection))
            a->lastStored = m->detection;
        suspects.push_back(m);
    }
    std::set<std::string> files;
    std::vector<std::pair<ZQ_Email_Message *, std::string>> lost;
    std::vector<ZQ_Email_Message *> whole;
    for (ZQ_Email_Message *m : suspects) {
        std::string key;
        if (m->file && !m->ignore && !fileWhole(a, m, &key)) {
            files.insert(key);
            lost.emplace_back(m, key);
        } else {
            whole.push_back(m);
        }
    }
    ZQ_RS rs = ZQ_RSNoError;
    if (!lost.empty()) {
        ZQ_TRACE_WARN(kTrace, "%s %s: %zu of %zu mails recorded after the last sync lack their file, fetched again",
                      a->accountType, a->address, lost.size(), suspects.size());
        std::map<std::string, std::vector<ZQ_Time>> events;
        rs = eventsNaming(a, files, &events);
        for (size_t i = 0; i < lost.size() && rs == ZQ_RSNoError; i++)
            rs = lostForget(a, acct, lost[i].first, lost[i].second, events[lost[i].second]);
        if (rs != ZQ_RSNoError)
            return rs;
        ZQ_Email_Incident(a, ("Email-" + std::string(a->accountType)).c_str(), kFetchedAgain, 2, 1,
                          ZQ_Engine_AlertParamULong(static_cast<uint32_t>(lost.size())));
    }
    if (suspects.empty() && ranges.empty())
        return ZQ_RSNoError;
    /* What was found whole is made durable before the mark passes it. */
    rs = ZQ_Engine_StoreSync();
    if (rs == ZQ_RSNoError)
        rs = reservedWrite(acct, ZQ_EMAIL_REF_SYNCED, markTime(a));
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_WARN(kTrace, "%s %s: mails recorded after the last sync stay on the server until a sync (%s)",
                      a->accountType, a->address, ZQ_RS_ToString(rs));
        return ZQ_RSNoError;
    }
    for (ZQ_Email_Message *m : whole)
        m->unsynced = 0;
    for (const UnsyncedRange &r : ranges)
        refDelete(acct, r.id);
    return ZQ_RSNoError;
}

/* Loads the recorded ids on the first run. */
ZQ_RS messagesFind(ZQ_Email_Account *a)
{
    ZQ_Res_Handle acct{0, 0};
    ZQ_RS rs = findEngineAccount(a, &acct);
    if (rs != ZQ_RSNoError)
        return rs;
    std::string key;
    const ZQ_Time t = now();
    ZQ_Time mark{0, 0};
    bool marked = false;
    std::vector<UnsyncedRange> ranges;
    for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
        const char *id = nullptr;
        ZQ_Engine_TableReferenceEntry *entry = nullptr;
        ZQ_Res_Handle ref{0, 0};
        rs = ZQ_Engine_AccountRefFind(acct, key.c_str(), mode, &id, &entry, &ref);
        if (rs != ZQ_RSNoError)
            break;
        key = id;
        if (key[0] == ZQ_EMAIL_REF_RESERVED) {
            UnsyncedRange r{key, {0, 0}, entry->time};
            if (key == ZQ_EMAIL_REF_SYNCED) {
                mark = entry->time;
                marked = true;
            } else if (rangeStart(key, &r.after)) {
                ranges.push_back(r);
            }
            ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_ABANDON);
            continue;
        }
        auto m = std::make_unique<ZQ_Email_Message>();
        m->account = a;
        m->id = key;
        m->nr = 0;
        m->stored = 1;
        m->seen = 0;
        m->queued = 0;
        m->ignore = entry->status & ZQ_EMAIL_REF_STATUS_IGNORED ? 1 : 0;
        m->file = entry->status & ZQ_EMAIL_REF_STATUS_FILE ? 1 : 0;
        m->current = entry->status & ZQ_EMAIL_REF_STATUS_CURRENT ? 1 : 0;
        m->deleted = 0;
        m->unsynced = 0;
        m->detection = entry->time;
        m->time = t;
        m->order = a->nextOrder++;
        a->messageTable[key] = std::move(m);
        ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_ABANDON);
    }
    if (rs == ZQ_RSNotFound)
        rs = suspectsCheck(a, acct, marked ? &mark : nullptr, ranges);
    ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
    return rs;
}

void accountStart(ZQ_Email_Account *a)
{
    a->running = 1;
    if (a->runs == 0) {
        ZQ_RS rs = messagesFind(a);
        if (rs != ZQ_RSNoError) {
            /* Not started and not scheduled again until its configuration
             * changes: running on would fetch the recorded mail again. */
            ZQ_TRACE_FAIL(kTrace, "AccountStart: %s %s: ids not loaded (%s)", a->accountType, a->address,
                          ZQ_RS_ToString(rs));
            return;
        }
    }
    a->runs++;
    a->countFound = a->countNew = 0;
    a->listingPartial = 0;
    a->pop3DeleteSync = 0;
    if (a->config.refused != nullptr) {
        ZQ_TRACE_FAIL(kTrace, "AccountStart: %s %s: %s", a->accountType, a->address, a->config.refused);
        ZQ_Email_RunFailed(a);
        return;
    }
    if (ZQ_Engine_StoreBatchBegin() == ZQ_RSNoError)
        batches.insert(a);
    a->sm(a->state, a->start, a, &a->state);
}

ZQ_RS accountAdd(int tag, const ZQ_WCHAR *user, const char *address, const ZQ_Engine_TableAccountEntry *info,
                 ZQ_Res_Handle msgHandle)
{
    const char *type = typeName(tag);
    if (type == nullptr)
        return ZQ_RSWrongState;
    if (strlen(address) >= sizeof(ZQ_Email_Account::address))
        return ZQ_RSInvalidParameter;
    auto a = std::make_unique<ZQ_Email_Account>();
    a->schedule = {0, 0};
    a->running = a->closing = 0;
    a->runs = 0;
    a->user = user;
    strcpy(a->accountType, type);
    strcpy(a->address, address);
    a->tag = tag;
    a->info = *info;
    a->msg = {0, 0};
    a->messageBody = 0;
    a->messageParser = nullptr;
    a->fileHandle = {0, 0};
    a->fileName[0] = 0;
    a->fileTime = a->lastStored = {0, 0};
    a->eventItems = {0, 0};
    a->start = 1;
    a->abort = tag == ZQ_EMAIL_RSS ? 4 : 3;
    a->state = 1;
    a->last = {0, 0};
    a->readParse = nullptr;
    a->socket = {0, 0};
    a->messages = 0;
    a->failure = 0;
    a->nextOrder = 1;
    a->lines = nullptr;
    a->readBuffUsed = 0;
    a->statusDone = 0;
    switch (tag) {
    case ZQ_EMAIL_POP3:
        a->sm = _POP3_Start;
        break;
    case ZQ_EMAIL_IMAP:
        a->sm = _IMAP_Start;
        break;
    case ZQ_EMAIL_NNTP:
        a->sm = _NNTP_Start;
        break;
    case ZQ_EMAIL_RSS:
        a->sm = _RSS_Start;
        break;
    default:
        return ZQ_RSModeNotSupported;
    }
    ZQ_RS rs = ZQ_Engine_MessageLock(msgHandle);
    if (rs != ZQ_RSNoError)
        return rs;
    a->msg = msgHandle;
    uint32_t count = 0;
    ZQ_Message_Item *items = nullptr;
    rs = ZQ_Engine_MessageItemsGet(msgHandle, 0, &count, &items);
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_MessageUnlock(msgHandle);
        return rs;
    }
    ZQ_Email_AccountConfigure(&a->config, &a->tcp, tag, count, items);
    ZQ_Email_Account *raw = a.get();
    accounts[Key(user, type, address)] = std::move(a);
    ZQ_Email_AccountSchedule(raw, ZQ_EMAIL_FIRST_RUN_SECS);
    return ZQ_RSNoError;
}

ZQ_RS accountReconfigure(ZQ_Email_Account *a, const ZQ_Engine_TableAccountEntry *info, ZQ_Res_Handle msgHandle)
{
    a->info = *info;
    if (msgHandle.l1 != a->msg.l1 || msgHandle.l2 != a->msg.l2) {
        ZQ_RS rs = ZQ_Engine_MessageLock(msgHandle);
        if (rs != ZQ_RSNoError)
            return rs;
        ZQ_Engine_MessageUnlock(a->msg);
        a->msg = msgHandle;
    }
    uint32_t count = 0;
    ZQ_Message_Item *items = nullptr;
    ZQ_RS rs = ZQ_Engine_MessageItemsGet(a->msg, 0, &count, &items);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Email_AccountConfigure(&a->config, &a->tcp, a->tag, count, items);
    /* An account whose ids could not be loaded gets its next chance. */
    if (a->running && a->runs == 0)
        a->running = 0;
    return ZQ_Email_AccountSchedule(a, ZQ_EMAIL_FIRST_RUN_SECS);
}

ZQ_Email_Message *newMessage(ZQ_Email_Account *a, const char *id)
{
    auto m = std::make_unique<ZQ_Email_Message>();
    m->account = a;
    m->id = id;
    m->nr = 0;
    m->stored = m->seen = m->ignore = m->queued = m->unsynced = m->file = m->deleted = m->current = 0;
    m->order = a->nextOrder++;
    m->time = now();
    m->detection = {0, 0};
    ZQ_Email_Message *raw = m.get();
    a->messageTable[raw->id] = std::move(m);
    return raw;
}

/* Forgets the account's messages that match; the first failure. */
template <typename F>
ZQ_RS messagesRemove(ZQ_Email_Account *a, F match)
{
    std::vector<ZQ_Email_Message *> found;
    for (auto &e : a->messageTable)
        if (match(e.second.get()))
            found.push_back(e.second.get());
    ZQ_RS first = ZQ_RSNoError;
    for (ZQ_Email_Message *m : found) {
        ZQ_RS rs = ZQ_Email_AccountMessageRemove(m);
        if (rs != ZQ_RSNoError && first == ZQ_RSNoError)
            first = rs;
    }
    return first;
}

}  // namespace

ZQ_Res_Handle ZQ_Email_User(void)
{
    return systemUser;
}

void ZQ_Email_UserSet(ZQ_Res_Handle user)
{
    systemUser = user;
}

void ZQ_Email_AccountConfigure(ZQ_Email_AccountConfig *c, const ZQ_Engine_TcpProvider **tcp, int tag,
                               uint32_t itemCount, const ZQ_Message_Item *items)
{
    *c = ZQ_Email_AccountConfig{};
    c->retrySeconds = 300;
    c->retryMax = 5;
    c->maxMessages = 100;
    c->maxAge = 0;
    c->refused = nullptr;
    *tcp = ZQ_Engine_TcpProviderGet();
    for (uint32_t i = 0; i < itemCount; i++) {
        const char *v = static_cast<const char *>(items[i].value);
        switch (items[i].id) {
        case ZQ_EMAIL_ITEM_URL:
            copyIfFits(c->url, v);
            break;
        case ZQ_EMAIL_ITEM_SERVER:
        case ZQ_EMAIL_ITEM_PROXYSERVER:
            copyIfFits(c->server, v);
            if (v != nullptr && holdsLineEnd(v))
                c->refused = "server holds a line end";
            break;
        case ZQ_EMAIL_ITEM_USER:
            copyIfFits(c->user, v);
            if (v != nullptr && holdsLineEnd(v))
                c->refused = "user holds a line end";
            break;
        case ZQ_EMAIL_ITEM_PASSWORD:
            c->password = v != nullptr ? v : "";
            if (holdsLineEnd(c->password.c_str()))
                c->refused = "password holds a line end";
            break;
        case ZQ_EMAIL_ITEM_PORT:
        case ZQ_EMAIL_ITEM_PROXYPORT: {
            const uint32_t p = decimal(v, 0);
            c->port = p <= 65535 ? static_cast<uint16_t>(p) : 0;
            break;
        }
        case ZQ_EMAIL_ITEM_RETRIEVE:
            c->retrieve = boolean(v) ? 1 : 0;
            break;
        case ZQ_EMAIL_ITEM_MAXMESSAGES:
            c->maxMessages = decimal(v, 100);
            break;
        case ZQ_EMAIL_ITEM_MAXAGE:
            c->maxAge = decimal(v, 0);
            break;
        case ZQ_EMAIL_ITEM_SECURE:
            c->secure = boolean(v) ? 1 : 0;
            if (c->secure)
                *tcp = ZQ_Engine_SSLProviderGet();
            break;
        case ZQ_EMAIL_ITEM_CHARSET:
            copyIfFits(c->charset, v);
            break;
        case ZQ_EMAIL_ITEM_DELETEDELAY:
            c->deleteDelay = decimal(v, 0);
            break;
        case ZQ_EMAIL_ITEM_INTERVAL:
            c->retrySeconds = decimal(v, 300);
            break;
        case ZQ_EMAIL_ITEM_XCHARSET:
            if (tag == ZQ_EMAIL_RSS)
                copyIfFits(c->xcharset, v);
            break;
        default:
            break;
        }
    }
}

ZQ_RS ZQ_Email_AccountTypeChange(void *tag, uint32_t op, const ZQ_WCHAR *user, const char *address,
                                 ZQ_Engine_TableAccountEntry *info, ZQ_Res_Handle msgHandle)
{
    const int t = static_cast<int>(reinterpret_cast<intptr_t>(tag));
    if (op > 3)
        return ZQ_RSInvalidParameter;
    const char *type = typeName(t);
    if (type == nullptr)
        return ZQ_RSWrongState;
    if (user == nullptr || address == nullptr || info == nullptr)
        return ZQ_RSInvalidParameter;
    auto it = accounts.find(Key(user, type, address));
    const bool known = it != accounts.end();
    switch (op) {
    case 1:
        if (known)
            return ZQ_RSAlreadyExists;
        return info->inactive ? ZQ_RSNoError : accountAdd(t, user, address, info, msgHandle);
    case 2:
        return known ? ZQ_Email_AccountClose(it->second.get()) : ZQ_RSNoError;
    case 3:
        if (known)
            return info->inactive ? ZQ_Email_AccountClose(it->second.get())
                                  : accountReconfigure(it->second.get(), info, msgHandle);
        return info->inactive ? ZQ_RSNoError : accountAdd(t, user, address, info, msgHandle);
    default:
        return ZQ_RSNoError;
    }
}

ZQ_RS ZQ_Email_AccountClose(ZQ_Email_Account *a)
{
    a->closing = 1;
    a->sm(a->state, a->abort, a, &a->state);
    ZQ_Email_ConnectionClose(a);
    ZQ_Email_MessageAbandon(a);
    ZQ_Email_MessagesDrop(a);
    batchEnd(a);
    ZQ_RS rs = ZQ_RSNoError;
    if (!ZQ_Res_HandleIsNull(a->msg))
        rs = ZQ_Engine_MessageUnlock(a->msg);
    accounts.erase(Key(a->user, a->accountType, a->address)); /* destroys a */
    return rs;
}

void ZQ_Email_AccountCloseAll(void)
{
    while (!accounts.empty())
        ZQ_Email_AccountClose(accounts.begin()->second.get());
}

uint32_t ZQ_Email_BackoffSeconds(uint32_t retrySeconds, uint32_t failure)
{
    const uint64_t s = static_cast<uint64_t>(retrySeconds) * failure * failure;
    return s > INT32_MAX / 2 ? INT32_MAX / 2 : static_cast<uint32_t>(s);
}

ZQ_RS ZQ_Email_AccountSchedule(ZQ_Email_Account *a, uint32_t seconds)
{
    if (a->closing)
        return ZQ_RSNoError;
    ZQ_Time t = now();
    /* Runs spread over up to 59 further seconds. */
    const int64_t due = static_cast<int64_t>(t.secs) + seconds + (t.msecs / 1000) % 60;
    t.secs = due > INT32_MAX ? INT32_MAX : static_cast<int32_t>(due);
    a->schedule = t;
    a->running = 0;
    return ZQ_RSNoError;
}

void ZQ_Email_AccountExecuteTimer(void *)
{
    pollTimer = {0, 0};
    const ZQ_Time t = now();
    std::vector<ZQ_Email_Account *> due;
    for (auto &e : accounts)
        if (!e.second->running && before(e.second->schedule, t))
            due.push_back(e.second.get());
    std::stable_sort(due.begin(), due.end(),
                     [](ZQ_Email_Account *x, ZQ_Email_Account *y) { return before(x->schedule, y->schedule); });
    if (due.size() > ZQ_EMAIL_STARTS_PER_POLL)
        due.resize(ZQ_EMAIL_STARTS_PER_POLL);
    for (ZQ_Email_Account *a : due)
        accountStart(a);
    ZQ_RS rs = ZQ_Engine_TimerCreate(ZQ_EMAIL_POLL_SECS, 0, ZQ_Email_AccountExecuteTimer, nullptr, &pollTimer);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kTrace, "AccountExecuteTimer: no timer (%s)", ZQ_RS_ToString(rs));
}

void ZQ_Email_PollStop(void)
{
    if (!ZQ_Res_HandleIsNull(pollTimer))
        ZQ_Engine_TimerDestroy(&pollTimer);
    pollTimer = {0, 0};
}

ZQ_RS ZQ_Email_AccountMessageSeen(ZQ_Email_Account *a, int nr, const char *id, uint8_t *isNew)
{
    if (id[0] == ZQ_EMAIL_REF_RESERVED)
        return ZQ_RSInvalidParameter;
    auto it = a->messageTable.find(id);
    ZQ_Email_Message *m;
    if (it != a->messageTable.end()) {
        m = it->second.get();
        if (isNew)
            *isNew = 0;
    } else {
        m = newMessage(a, id);
        if (isNew)
            *isNew = 1;
    }
    m->seen = 1;
    m->missed = 0;
    m->nr = nr;
    m->time = now();
    return ZQ_RSNoError;
}

void ZQ_Email_FileKey(const ZQ_Email_Account *a, const char *prefix, const ZQ_Time *time, char *key, size_t size)
{
    snprintf(key, size, "%.4s %.90s %.30s", prefix, a->address, ZQ_Time_ToString(time));
}

ZQ_RS ZQ_Email_AccountRecordFind(ZQ_Email_Account *a, ZQ_Res_Handle *acct)
{
    return findEngineAccount(a, acct);
}

ZQ_RS ZQ_Email_AccountRefStore(ZQ_Res_Handle acct, ZQ_Email_Message *m, const ZQ_Time *fileTime)
{
    ZQ_Email_Account *a = m->account;
    ZQ_Engine_TableReferenceEntry *entry = nullptr;
    ZQ_Res_Handle ref{0, 0};
    ZQ_RS rs = ZQ_Engine_AccountRefFind(acct, m->id.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, &entry, &ref);
    if (rs != ZQ_RSNoError)
        return rs;
    m->detection = fileTime != nullptr ? *fileTime : now();
    m->file = fileTime != nullptr ? 1 : 0;
    m->stored = 1;
    entry->time = m->detection;
    entry->status = (m->ignore ? ZQ_EMAIL_REF_STATUS_IGNORED : 0u) | (m->file ? ZQ_EMAIL_REF_STATUS_FILE : 0u) |
                    ZQ_EMAIL_REF_STATUS_CURRENT;
    m->current = 1;
    rs = ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_COMMIT);
    if (rs != ZQ_RSNoError)
        m->stored = 0;
    else if (before(a->lastStored, m->detection))
        a->lastStored = m->detection;
    return rs;
}

ZQ_RS ZQ_Email_AccountMessageCurrent(ZQ_Email_Message *m)
{
    ZQ_Res_Handle acct{0, 0};
    ZQ_RS rs = findEngineAccount(m->account, &acct);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_TableReferenceEntry *entry = nullptr;
    ZQ_Res_Handle ref{0, 0};
    rs = ZQ_Engine_AccountRefFind(acct, m->id.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, &entry, &ref);
    if (rs == ZQ_RSNoError) {
        entry->status |= ZQ_EMAIL_REF_STATUS_CURRENT;
        rs = ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_COMMIT);
    }
    if (rs == ZQ_RSNoError)
        m->current = 1;
    ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
    return rs;
}

ZQ_RS ZQ_Email_AccountMessageStore(ZQ_Email_Message *m, const ZQ_Time *fileTime)
{
    ZQ_Res_Handle acct{0, 0};
    ZQ_RS rs = findEngineAccount(m->account, &acct);
    if (rs != ZQ_RSNoError)
        return rs;
    rs = ZQ_Email_AccountRefStore(acct, m, fileTime);
    ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
    return rs;
}

ZQ_RS ZQ_Email_AccountRefForget(ZQ_Email_Message *m)
{
    if (!m->stored)
        return ZQ_RSNoError;
    ZQ_Res_Handle acct{0, 0};
    ZQ_RS rs = findEngineAccount(m->account, &acct);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Res_Handle ref{0, 0};
    rs = ZQ_Engine_AccountRefFind(acct, m->id.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &ref);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_DELETE);
    if (rs == ZQ_RSNotFound)
        rs = ZQ_RSNoError;
    ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
    if (rs == ZQ_RSNoError)
        m->stored = 0;
    return rs;
}

ZQ_RS ZQ_Email_AccountMessageRemove(ZQ_Email_Message *m)
{
    ZQ_RS rs = ZQ_Email_AccountRefForget(m);
    if (rs != ZQ_RSNoError)
        return rs;
    m->account->messageTable.erase(m->id);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Email_AccountMessagesClear(ZQ_Email_Account *a)
{
    a->retrieveList.clear();
    a->deleteList.clear();
    return messagesRemove(a, [](const ZQ_Email_Message *) { return true; });
}

ZQ_RS ZQ_Email_DeletionsDone(ZQ_Email_Account *a)
{
    return messagesRemove(a, [](const ZQ_Email_Message *m) { return m->deleted != 0; });
}

ZQ_RS ZQ_Email_AccountMessagesUnseen(ZQ_Email_Account *a)
{
    a->retrieveList.clear();
    a->deleteList.clear();
    for (auto &e : a->messageTable) {
        e.second->seen = 0;
        e.second->nr = 0;
        e.second->queued = 0;
        e.second->deleted = 0;
        e.second->shared.clear();
        e.second->probe = 0;
        e.second->legacy = 0;
        e.second->keep = 0;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Email_AccountChooseWork(ZQ_Email_Account *a)
{
    std::vector<ZQ_Email_Message *> all;
    for (auto &e : a->messageTable)
        all.push_back(e.second.get());
    std::sort(all.begin(), all.end(),
              [](ZQ_Email_Message *x, ZQ_Email_Message *y) { return x->nr != y->nr ? x->nr < y->nr : x->order < y->order; });
    a->retrieveList.clear();
    a->deleteList.clear();
    for (ZQ_Email_Message *m : all) {
        if (!m->seen) {
            /* Not listed readably: not known this run, but not forgotten
             * (a refused line may stand for it), once: a listing read to
             * its end without it twice in a row forgets it (fetched again
             * should it be listed readably later). */
            if (m->keep)
                continue;
            if (a->listingPartial && !m->missed) {
                m->missed = 1;
                continue;
            }
            /* No longer on the server (or never fetched and gone again). */
            ZQ_RS rs = ZQ_Email_AccountMessageRemove(m);
            if (rs != ZQ_RSNoError)
                return rs;
            continue;
        }
        /* A mail of a shared id: fetched, and counted new once its
         * content tells it is. */
        if (m->probe) {
            m->queued = 1;
            a->retrieveList.push_back(m);
            continue;
        }
        if (!m->stored) {
            m->queued = 1;
            a->retrieveList.push_back(m);
            a->countNew++;
            continue;
        }
        if (!m->ignore && !m->unsynced && a->config.deleteDelay != 0) {
            ZQ_Time age;
            ZQ_Time_Diff(&m->time, &m->detection, &age);
            if (static_cast<uint64_t>(age.secs) > static_cast<uint64_t>(a->config.deleteDelay) * 60) {
                m->queued = 1;
                a->deleteList.push_back(m);
            }
        }
    }
    /* Nothing is deleted from the server before what it was stored as is
     * on the disk. */
    ZQ_RS rs = a->deleteList.empty() ? ZQ_RSNoError : ZQ_Engine_StoreSync();
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "%s %s: nothing deleted, the stores are not synced (%s)", a->accountType, a->address,
                      ZQ_RS_ToString(rs));
        for (ZQ_Email_Message *m : a->deleteList)
            m->queued = 0;
        a->deleteList.clear();
    }
    return ZQ_RSNoError;
}

void ZQ_Email_ConnectionClose(ZQ_Email_Account *a)
{
    if (!ZQ_Res_HandleIsNull(a->socket) && a->tcp != nullptr)
        a->tcp->close(&a->socket);
    a->socket = {0, 0};
    ZQ_Engine_LineReaderDestroy(a->lines);
    a->lines = nullptr;
}

void ZQ_Email_RunSucceeded(ZQ_Email_Account *a, const char *alertModule, uint32_t okIncident)
{
    ZQ_Email_MessagesRecord(a);
    ZQ_Email_AccountMessagesUnseen(a);
    ZQ_Email_Incident(a, alertModule, okIncident, 1, 2, ZQ_Engine_AlertParamULong(a->countFound),
                      ZQ_Engine_AlertParamULong(a->countNew));
    a->failure = 0;
    ZQ_Email_ConnectionClose(a);
    batchEnd(a);
    a->last = now();
    ZQ_Email_AccountSchedule(a, a->config.retrySeconds);
}

void ZQ_Email_RunFailed(ZQ_Email_Account *a)
{
    ZQ_Email_ConnectionClose(a);
    ZQ_Email_MessageAbandon(a);
    /* What was read whole before the failure is recorded, unless the
     * account is being closed (removed or changed, perhaps within the
     * engine's own transaction): then it is fetched again. */
    if (a->closing)
        ZQ_Email_MessagesDrop(a);
    else
        ZQ_Email_MessagesRecord(a);
    batchEnd(a);
    ZQ_Email_AccountMessagesUnseen(a);
    a->readParse = nullptr;
    if (a->failure < a->config.retryMax)
        a->failure++;
    ZQ_Email_AccountSchedule(a, ZQ_Email_BackoffSeconds(a->config.retrySeconds, a->failure));
}

void ZQ_Email_Incident(ZQ_Email_Account *a, const char *module, uint32_t id, int32_t level, int count, ...)
{
    ZQ_WCHAR *p[4] = {nullptr, nullptr, nullptr, nullptr};
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count && i < 4; i++)
        p[i] = va_arg(ap, ZQ_WCHAR *);
    va_end(ap);
    void *params = ZQ_Engine_AlertIncidentParamsFunc(module, id, a->user.c_str(), a->accountType, a->address, p[0],
                                                     p[1], p[2], p[3]);
    ZQ_Engine_AlertIncident(level, __FILE__, __LINE__, params);
}
