/* The feed machine's actions, the completions of the operations they
 * start, and the items to events.
 *
 * A run resolves the feed host (or the proxy), sends GET with Accept,
 * Host and User-Agent, and reads the body through the feed reader. A
 * Location is followed on a 3xx answer only, over http or https, up to
 * ZQ_EMAIL_RSS_REDIRECTS_MAX times (the lookup of one more ends the run
 * through the machine's redirect event). The response
 * must wait no longer than "/module/email/rss/connection_timeout_secs"
 * for its head and for each piece of the body. The body is gathered and
 * parsed in pieces of kParsePiece bytes (a long token is then not scanned
 * again for every read); a body of more than
 * "/module/email/rss/feed_max_bytes" bytes (0: no limit) ends the run with
 * incident 634 at the place it reached. */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "email_id_digest.h"
#include "email_internal.h"
#include "email_rss.h"
#include "email_rss_parser.h"
#include "zq_alert.h"
#include "zq_dns.h"
#include "zq_event.h"
#include "zq_facade.h"
#include "zq_file.h"
#include "zq_http_client.h"
#include "zq_message.h"
#include "zq_ssl.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "EMAIL:RSS";
const char kAlert[] = "Email-RSS";
enum {
    kLookupFailed = 630,
    kSessionAborted = 631,
    kProtocolException = 632,
    kErrorResponse = 633,
    kSyntaxError = 634,
    kTooManyRedirs = 635,
    kUnexpectedContent = 636,
    kSessionOk = 652,
    kNotRecorded = 654,
};
constexpr uint32_t kItemLink = 0x31628000u;
constexpr uint32_t kChannelName = 0x3171f002u;
constexpr uint32_t kChannelLink = 0x31828000u;
constexpr size_t kLocationMax = 259;
constexpr size_t kHostMax = 127;

constexpr size_t kParsePiece = 1u << 20;
/* New items recorded together at most (one transaction). */
constexpr size_t kRecordGroup = 64;
constexpr int32_t kFeedMaxDefault = 16 << 20;

int32_t connTimeout = 10;
int32_t histTrackMins = 360;
uint64_t feedMax = kFeedMaxDefault;

/* A new item of the piece being parsed, to be recorded with the others:
 * the channel and the item as read, and once its event is journalled the
 * event, its items and its time. */
struct ZQ_Email_RSSPending {
    std::shared_ptr<const ZQ_Email_RSSChannel> channel;
    ZQ_Email_RSSItem item;
    std::string id;
    ZQ_Engine_TableJournalEntry event;
    ZQ_Res_Handle msg = {0, 0};
    ZQ_Time time = {0, 0};
    bool journalled = false;
    bool failed = false;
    /* The item's stored file, made before its group's transaction (see
     * recordItems): held until its event is written, and its key; or why
     * it could not be made. */
    ZQ_Res_Handle file = {0, 0};
    std::string fileKey;
    ZQ_RS made = ZQ_RSNoError;
};

/* The state of one account's run, from its lookup to its end. */
struct Run {
    const ZQ_Engine_TcpProvider *transport = nullptr;
    std::string host;      /* looked up */
    std::string hostHead;  /* sent as Host */
    uint16_t port = 0;
    std::string target;    /* request URI */
    int redirects = 0;     /* followed in this run */
    ZQ_Res_Handle http = {0, 0};
    ZQ_HTTP_Request *req = nullptr;
    ZQ_HTTP_Headers *hdrs = nullptr;
    ZQ_Res_Handle timer = {0, 0};
    std::unique_ptr<ZQ_Email_RSSParser> parser;
    std::vector<ZQ_Email_RSSPending> pending; /* new items of the piece being parsed */
    /* Items of the piece whose group stands, their handlers still to run
     * (once the parser has returned). */
    std::vector<ZQ_Email_RSSPending> stood;
    /* Items that may be those of references of an earlier build under the
     * id of their form, decided at the body's end (see reportItem). */
    std::vector<ZQ_Email_RSSPending> earlier;
    std::shared_ptr<const ZQ_Email_RSSChannel> channel; /* the channel as the last item saw it */
    std::string gathered;           /* of the body, not yet parsed */
    uint64_t bodyBytes = 0;         /* of the body, read so far */
    uint8_t buff[4096];
};

std::unordered_map<ZQ_Email_Account *, std::unique_ptr<Run>> runs;

ZQ_Email_Account *acct(void *tag)
{
    return static_cast<ZQ_Email_Account *>(tag);
}

Run &runOf(ZQ_Email_Account *a)
{
    std::unique_ptr<Run> &r = runs[a];
    if (!r)
        r.reset(new Run());
    return *r;
}

void drive(ZQ_Email_Account *a, int event)
{
    _RSS_Start(a->state, event, a, &a->state);
}

void timerStop(Run &r)
{
    if (!ZQ_Res_HandleIsNull(r.timer))
        ZQ_Engine_TimerDestroy(&r.timer);
    r.timer = {0, 0};
}

void requestFinish(Run &r)
{
    timerStop(r);
    if (!ZQ_Res_HandleIsNull(r.http))
        ZQ_Engine_HTTPRequestFinish(r.http);
    r.http = {0, 0};
    r.req = nullptr;
    r.hdrs = nullptr;
}

/* Ends whatever of the run is open. */
void runEnd(ZQ_Email_Account *a)
{
    auto it = runs.find(a);
    if (it == runs.end())
        return;
    requestFinish(*it->second);
    runs.erase(it);
}

void protocolIncident(ZQ_Email_Account *a, ZQ_RS rs)
{
    ZQ_Email_Incident(a, kAlert, kProtocolException, 3, 1, ZQ_Engine_AlertParamString(ZQ_RS_ToString(rs)));
}

/* A request that waits too long is finished; its pending completion then
 * reports the failure. */
void timeoutExpired(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    auto it = runs.find(a);
    if (it == runs.end())
        return;
    Run &r = *it->second;
    r.timer = {0, 0};
    ZQ_TRACE_FAIL(kTrace, "%s: no answer within %d s", a->address, static_cast<int>(connTimeout));
    protocolIncident(a, ZQ_RSTimedOut);
    requestFinish(r);
    r.parser.reset();
    drive(a, RssEventFail);
}

void timerStart(ZQ_Email_Account *a, Run &r)
{
    timerStop(r);
    if (connTimeout > 0 && ZQ_Engine_TimerCreate(connTimeout, 0, timeoutExpired, a, &r.timer) != ZQ_RSNoError)
        r.timer = {0, 0};
}

/* Splits an absolute http(s) URL, or takes a target without scheme and
 * host as it stands; false for another scheme or a malformed URL. */
bool urlSplit(const char *url, Run &r, bool keepHost)
{
    const char *p = url;
    bool tls = false;
    if (strncasecmp(p, "http://", 7) == 0) {
        p += 7;
    } else if (strncasecmp(p, "https://", 8) == 0) {
        p += 8;
        tls = true;
    } else if (strstr(url, "://") != nullptr || strchr(url, ':') != nullptr) {
        if (strchr(url, '/') == nullptr || strchr(url, ':') < strchr(url, '/'))
            return false; /* a scheme other than http(s) */
        p = nullptr;
    } else {
        p = nullptr;
    }
    if (p == nullptr) {
        if (!keepHost || url[0] != '/')
            return false;
        r.target = url;
        return true;
    }
    const size_t hostEnd = strcspn(p, "/?#");
    std::string authority(p, hostEnd);
    if (authority.empty() || authority.find('@') != std::string::npos)
        return false;
    uint32_t port = tls ? 443 : 80;
    std::string host = authority;
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        host = authority.substr(0, colon);
        const std::string digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = static_cast<uint32_t>(atoi(digits.c_str()));
        if (port == 0 || port > 65535)
            return false;
    }
    if (host.empty() || host.size() > kHostMax)
        return false;
    for (char c : authority)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    r.transport = tls ? ZQ_Engine_SSLProviderGet() : ZQ_Engine_TcpProviderGet();
    r.host = host;
    r.port = static_cast<uint16_t>(port);
    r.hostHead = port == (tls ? 443u : 80u) ? host : authority;
    const char *rest = p + hostEnd;
    std::string target(rest, strcspn(rest, "#"));
    r.target = target.empty() || target[0] != '/' ? "/" + target : target;
    return true;
}

/* The feed host (or the proxy) not found: incident 630. */
int lookupFailed(ZQ_Email_Account *a)
{
    ZQ_Email_Incident(a, kAlert, kLookupFailed, 3, 1, ZQ_Engine_AlertParamString(a->config.server));
    return RssEventFail;
}

/* A URL, or the Location of a redirection, the run cannot follow. */
int unusable(ZQ_Email_Account *a, const char *what)
{
    ZQ_TRACE_FAIL(kTrace, "%s: %s not usable", a->address, what);
    return lookupFailed(a);
}

void lookupComplete(void *tag, ZQ_RS rs)
{
    ZQ_Email_Account *a = acct(tag);
    drive(a, rs == ZQ_RSNoError ? RssEventOk : lookupFailed(a));
}

int lookup(ZQ_Email_Account *a, Run &r)
{
    a->ip = ZQ_IP_Address{};
    char host[kHostMax + 1];
    snprintf(host, sizeof host, "%s", r.host.c_str());
    ZQ_RS rs = ZQ_RSInvalidParameter;
    if (host[0] != 0) {
        if (strlen(host) <= 15 && host[0] >= '0' && host[0] <= '9') {
            strcpy(a->ip.ip, host);
            return RssEventOk;
        }
        rs = ZQ_Engine_DNSLookup(host, &a->ip, lookupComplete, a);
    }
    if (rs == ZQ_RSNoError)
        return RssEventOk;
    if (rs == ZQ_RSOperationPending)
        return 0;
    return lookupFailed(a);
}

/* ---- Items to events ---- */

bool sameChannel(const ZQ_Email_RSSChannel &x, const ZQ_Email_RSSChannel &y)
{
    return x.title == y.title && x.link == y.link && x.description == y.description && x.imageUrl == y.imageUrl &&
           x.imageTitle == y.imageTitle && x.imageLink == y.imageLink && x.time.secs == y.time.secs &&
           x.time.msecs == y.time.msecs && x.ttl == y.ttl;
}

void recordItems(ZQ_Email_Account *a, Run &r, bool handlers = true);

/* The reference of an earlier build under the id of the item's form
 * (ZQ_Email_RSSEarlierItemId) that the item may be, one no item of this
 * run has claimed or has as its own id; nullptr when there is none. */
ZQ_Email_Message *earlierOf(ZQ_Email_Account *a, const ZQ_Email_RSSPending &p)
{
    auto it = a->messageTable.find(ZQ_Email_RSSEarlierItemId(p.item.link));
    if (it == a->messageTable.end() || it->first == p.id)
        return nullptr;
    ZQ_Email_Message *m = it->second.get();
    const bool claimed = m->time.secs == 0 && m->time.msecs == 0;
    return m->stored && !m->current && !m->seen && !claimed ? m : nullptr;
}

/* A new item, kept to be recorded with the others of its piece
 * (recordItems), or of its group when the piece holds more: a long feed
 * commits its items as it goes, not only at its end. */
void pendingAdd(ZQ_Email_Account *a, Run &r, ZQ_Email_RSSPending &&p)
{
    a->countNew++;
    r.pending.push_back(std::move(p));
    if (r.pending.size() >= kRecordGroup)
        recordItems(a, r, false);
}

/* An item read: counted, and when new kept to be recorded (pendingAdd).
 * A reference found under the item's own id is the item's: one of an
 * earlier build gets this build's bit. An item whose own id is not known
 * may be one that an earlier build recorded under the id of its form
 * (the link's first 127 characters, "?" for a character beyond
 * ISO-8859-1): that is decided at the body's end (earlierDecide), when
 * every item of the feed has claimed its own id, so that a reference
 * another item of the feed has as its own is never taken for it. */
void reportItem(ZQ_Email_Account *a, const ZQ_Email_RSSChannel &c, const ZQ_Email_RSSItem &item)
{
    if (!item.hasTitle || !item.hasLink || item.link.empty())
        return;
    const std::string id = ZQ_Email_RSSItemId(item.link);
    a->countFound++;
    Run &r = runOf(a);
    if (!r.channel || !sameChannel(*r.channel, c))
        r.channel = std::make_shared<const ZQ_Email_RSSChannel>(c);
    ZQ_Email_RSSPending p;
    p.channel = r.channel;
    p.item = item;
    p.id = id;
    auto own = a->messageTable.find(id);
    if (own == a->messageTable.end() && earlierOf(a, p) != nullptr) {
        r.earlier.push_back(std::move(p));
        return;
    }
    if (own != a->messageTable.end() && own->second->stored && !own->second->current &&
        ZQ_Email_AccountMessageCurrent(own->second.get()) != ZQ_RSNoError)
        ZQ_TRACE_WARN(kTrace, "%s: the reference of %s not marked as this build's", a->address, id.c_str());
    uint8_t isNew = 0;
    if (ZQ_Email_AccountMessageSeen(a, 0, id.c_str(), &isNew) != ZQ_RSNoError || !isNew)
        return;
    pendingAdd(a, r, std::move(p));
}

/* At the body's end: an item that may be that of a reference of an
 * earlier build (see reportItem) is when no item of the feed had the
 * reference's id as its own and no item before claimed it; its new id is
 * recorded at the run's end, and the earlier one (claimed once: it stood
 * for one item) is forgotten after it. Otherwise the item is new. */
void earlierDecide(ZQ_Email_Account *a, Run &r)
{
    std::vector<ZQ_Email_RSSPending> waiting;
    waiting.swap(r.earlier);
    for (ZQ_Email_RSSPending &p : waiting) {
        ZQ_Email_Message *earlier = earlierOf(a, p);
        uint8_t isNew = 0;
        if (ZQ_Email_AccountMessageSeen(a, 0, p.id.c_str(), &isNew) != ZQ_RSNoError)
            continue;
        if (earlier != nullptr) {
            earlier->time = {0, 0};
            continue;
        }
        if (isNew)
            pendingAdd(a, r, std::move(p));
    }
}

/* Journals the event of a new item (its handlers run later) with its
 * stored message when the account retrieves, and records its id; the
 * stored message is committed last (see recordItems). */
ZQ_RS journalItem(ZQ_Email_Account *a, ZQ_Email_RSSPending &p)
{
    const ZQ_Email_RSSChannel &c = *p.channel;
    const ZQ_Email_RSSItem &item = p.item;
    ZQ_Engine_TableJournalEntry &e = p.event;
    e = ZQ_Engine_TableJournalEntry{};
    e.type = 2 | ZQ_ENGINE_EVENT_NO_HANDLERS;
    e.level = 0;
    snprintf(e.accountType, sizeof e.accountType, "%s", a->accountType);
    snprintf(e.address, sizeof e.address, "%s", a->address);
    ZQ_Email_ToWide(c.title.c_str(), e.originatorName, 64);
    ZQ_Email_ToWide(item.title.c_str(), e.subject, 256);
    if (!ZQ_Res_HandleIsNull(p.msg))
        ZQ_Engine_MessageDestroy(p.msg);
    p.msg = {0, 0};
    ZQ_RS rs = ZQ_Engine_MessageCreate(&p.msg, 0, nullptr);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_MessageStringAdd(p.msg, kItemLink, ZQ_Email_RSSItemLink(item.link).c_str());
    if (rs == ZQ_RSNoError && !c.title.empty()) {
        /* cut to the longest value an item holds */
        std::u16string wide(std::min<size_t>(c.title.size() + 1, ZQ_ENGINE_MESSAGE_VALUE_MAX / sizeof(ZQ_WCHAR)),
                            u'\0');
        ZQ_Email_ToWide(c.title.c_str(), reinterpret_cast<ZQ_WCHAR *>(&wide[0]), wide.size());
        rs = ZQ_Engine_MessageUnicodeAdd(p.msg, kChannelName, reinterpret_cast<const ZQ_WCHAR *>(wide.c_str()));
    }
    if (rs == ZQ_RSNoError && !c.link.empty())
        rs = ZQ_Engine_MessageStringAdd(p.msg, kChannelLink, ZQ_Email_RSSChannelLink(c.link).c_str());
    ZQ_Res_Handle file = p.file;
    p.file = {0, 0};
    if (rs == ZQ_RSNoError && a->config.retrieve) {
        rs = p.made;
        snprintf(e.file, sizeof e.file, "%s", p.fileKey.c_str());
    }
    if (rs == ZQ_RSNoError) {
        p.time = item.time.secs != 0 ? item.time : c.time;
        rs = ZQ_Engine_EventSubmit(a->user.c_str(), &e, p.msg, &p.time);
    }
    /* The id is recorded with its event, so that neither a failed run nor
     * a crash reports the item twice. */
    auto m = a->messageTable.find(p.id);
    if (rs == ZQ_RSNoError && m != a->messageTable.end())
        rs = ZQ_Email_AccountMessageStore(m->second.get());
    if (!ZQ_Res_HandleIsNull(file)) {
        const ZQ_RS fs =
            ZQ_Engine_FileRelease(file, rs == ZQ_RSNoError ? ZQ_ENGINE_RELEASE_COMMIT : ZQ_ENGINE_RELEASE_ABANDON);
        if (rs == ZQ_RSNoError)
            rs = fs;
    }
    return rs;
}

/* Records the new items of a piece in one transaction, each behind a
 * savepoint of its own. An item that cannot be recorded (its event, its
 * id or its stored message) is dropped alone, without a file left of it,
 * named in incident 654 and reported again by a later run; the handlers
 * of the events run once they stand. When the transaction fails as a
 * whole its items are forgotten and reported by a later run. Without
 * savepoints every write stands at once. handlers: the handlers of the
 * events that stand (of this group and the groups before it) run now;
 * else later, when the parser has returned. */
void recordItems(ZQ_Email_Account *a, Run &r, bool handlers)
{
    const auto runHandlers = [&] {
        if (!handlers)
            return;
        for (ZQ_Email_RSSPending &p : r.stood) {
            p.event.type = 2 | ZQ_ENGINE_EVENT_NO_JOURNAL;
            ZQ_Engine_EventSubmit(a->user.c_str(), &p.event, p.msg, &p.time);
            if (!ZQ_Res_HandleIsNull(p.msg))
                ZQ_Engine_MessageDestroy(p.msg);
        }
        r.stood.clear();
    };
    if (r.pending.empty()) {
        runHandlers();
        return;
    }
    /* Each item's stored file is made before the transaction, so that the
     * file store's record of it (written before the file is made) stands
     * whatever becomes of the transaction: after a crash in it the next
     * start removes the files whose rows never came. */
    for (ZQ_Email_RSSPending &p : r.pending)
        if (a->config.retrieve) {
            char key[sizeof p.event.file];
            p.made = ZQ_Email_RSSMessage(a, *p.channel, p.item, key, sizeof key, &p.file);
            p.fileKey = p.made == ZQ_RSNoError ? key : "";
        }
    std::vector<std::pair<std::string, ZQ_RS>> failed;
    bool transaction = ZQ_Engine_TableTransactionBegin() == ZQ_RSNoError;
    const ZQ_RS probe = transaction ? ZQ_Engine_TableSavepointBegin() : ZQ_RSNotImplemented;
    if (probe == ZQ_RSNoError) {
        ZQ_Engine_TableSavepointEnd(1);
    } else if (transaction) {
        ZQ_Engine_TableTransactionEnd(1); /* nothing written yet */
        transaction = false;
    }
    for (ZQ_Email_RSSPending &p : r.pending) {
        const bool savepoint = transaction && ZQ_Engine_TableSavepointBegin() == ZQ_RSNoError;
        ZQ_RS rs = transaction && !savepoint ? ZQ_RSDatabaseCallFailed : journalItem(a, p);
        if (savepoint) {
            const ZQ_RS ended = ZQ_Engine_TableSavepointEnd(rs == ZQ_RSNoError ? 1 : 0);
            if (rs == ZQ_RSNoError)
                rs = ended;
        }
        if (rs == ZQ_RSNoError) {
            p.journalled = true;
            continue;
        }
        ZQ_TRACE_FAIL(kTrace, "%s: item %s not reported (%s)", a->address, p.id.c_str(), ZQ_RS_ToString(rs));
        failed.emplace_back(p.id, rs);
        p.failed = true;
        a->messageTable.erase(p.id);
    }
    /* A file whose item was not written (no savepoint for it) goes. */
    for (ZQ_Email_RSSPending &p : r.pending)
        if (!ZQ_Res_HandleIsNull(p.file)) {
            ZQ_Engine_FileRelease(p.file, ZQ_ENGINE_RELEASE_ABANDON);
            p.file = {0, 0};
        }
    const bool stands = !transaction || ZQ_Engine_TableTransactionEnd(1) == ZQ_RSNoError;
    for (const auto &f : failed)
        ZQ_Email_Incident(a, kAlert, kNotRecorded, 3, 2, ZQ_Engine_AlertParamString(f.first.c_str()),
                          ZQ_Engine_AlertParamString(ZQ_RS_ToString(f.second)));
    for (ZQ_Email_RSSPending &p : r.pending) {
        if (p.journalled && stands) {
            r.stood.push_back(std::move(p));
            continue;
        }
        if (!stands)
            a->messageTable.erase(p.id);
        if (!ZQ_Res_HandleIsNull(p.msg))
            ZQ_Engine_MessageDestroy(p.msg);
    }
    r.pending.clear();
    runHandlers();
}

/* ---- Completions ---- */

void readComplete(void *tag, ZQ_RS rs, uint32_t bytes);

ZQ_RS readNext(ZQ_Email_Account *a, Run &r)
{
    timerStart(a, r);
    return ZQ_Engine_HTTPResponseRead(r.http, sizeof r.buff, r.buff, readComplete, a);
}

/* Parses what the run gathered; the items of one piece are recorded
 * together (recordItems). false after incident 634 (the run is then
 * driven to its failure). */
bool parseGathered(ZQ_Email_Account *a, Run &r, bool bodyEnd = false)
{
    const bool parsed = r.parser->Feed(r.gathered.data(), r.gathered.size()) && (!bodyEnd || r.parser->BodyEnd());
    r.gathered.clear();
    if (parsed && bodyEnd)
        earlierDecide(a, r);
    recordItems(a, r);
    if (parsed)
        return true;
    ZQ_Email_Incident(a, kAlert, kSyntaxError, 3, 4, ZQ_Engine_AlertParamString(a->config.url),
                      ZQ_Engine_AlertParamULong(r.parser->ErrorLine()),
                      ZQ_Engine_AlertParamULong(r.parser->ErrorColumn()),
                      ZQ_Engine_AlertParamString(r.parser->ErrorText()));
    r.parser.reset();
    requestFinish(r);
    drive(a, RssEventFail);
    return false;
}

/* The body went past feed_max_bytes: incident 634 where it stopped. */
void feedTooLarge(ZQ_Email_Account *a, Run &r)
{
    const std::string text = "the feed is larger than " + std::to_string(feedMax) + " bytes";
    ZQ_TRACE_FAIL(kTrace, "%s: %s", a->address, text.c_str());
    ZQ_Email_Incident(a, kAlert, kSyntaxError, 3, 4, ZQ_Engine_AlertParamString(a->config.url),
                      ZQ_Engine_AlertParamULong(0), ZQ_Engine_AlertParamULong(0),
                      ZQ_Engine_AlertParamString(text.c_str()));
    r.parser.reset();
    requestFinish(r);
    drive(a, RssEventFail);
}

void readComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_Email_Account *a = acct(tag);
    auto it = runs.find(a);
    if (it == runs.end() || ZQ_Res_HandleIsNull(it->second->http))
        return; /* finished meanwhile (time-out or stop) */
    Run &r = *it->second;
    timerStop(r);
    if (rs == ZQ_RSNoError && bytes > 0) {
        r.bodyBytes += bytes;
        if (feedMax != 0 && r.bodyBytes > feedMax) {
            feedTooLarge(a, r);
            return;
        }
        r.gathered.append(reinterpret_cast<const char *>(r.buff), bytes);
        if (r.gathered.size() >= kParsePiece && !parseGathered(a, r))
            return;
        rs = readNext(a, r);
        if (rs == ZQ_RSNoError)
            return;
    }
    /* A cut body keeps the items completed before the cut. */
    if (!parseGathered(a, r, true))
        return;
    r.parser.reset();
    requestFinish(r);
    if (rs != ZQ_RSNoError) {
        protocolIncident(a, rs);
        drive(a, RssEventFail);
        return;
    }
    drive(a, RssEventOk);
}

void openComplete(void *tag, ZQ_RS rs, ZQ_HTTP_Response *response, ZQ_HTTP_Headers *headers)
{
    ZQ_Email_Account *a = acct(tag);
    auto it = runs.find(a);
    if (it == runs.end() || ZQ_Res_HandleIsNull(it->second->http))
        return;
    Run &r = *it->second;
    timerStop(r);
    if (rs != ZQ_RSNoError || response == nullptr) {
        protocolIncident(a, rs != ZQ_RSNoError ? rs : ZQ_RSUnexpectedResponse);
        requestFinish(r);
        drive(a, RssEventFail);
        return;
    }
    const char *location = nullptr;
    if (headers != nullptr)
        ZQ_HTTP_HeaderGet(headers, ZQ_HTTP_HDR_LOCATION, &location);
    const int code = response->resCode;
    if (code >= 300 && code <= 399 && location != nullptr && location[0] != 0 && strlen(location) < kLocationMax) {
        r.target = location;
        requestFinish(r);
        drive(a, RssEventRedirect);
        return;
    }
    /* The status first: an error page is an error, whatever its type. */
    if (code != 200) {
        ZQ_Email_Incident(a, kAlert, kErrorResponse, 3, 2, ZQ_Engine_AlertParamULong(static_cast<uint32_t>(code)),
                          ZQ_Engine_AlertParamString(response->resText != nullptr ? response->resText : ""));
        requestFinish(r);
        drive(a, RssEventFail);
        return;
    }
    const char *type = response->content.type;
    if (!ZQ_Email_RSSFeedType(type)) {
        ZQ_Email_Incident(a, kAlert, kUnexpectedContent, 3, 1, ZQ_Engine_AlertParamString(type));
        requestFinish(r);
        drive(a, RssEventFail);
        return;
    }
    r.gathered.clear();
    r.bodyBytes = 0;
    r.parser.reset(new ZQ_Email_RSSParser(a->config.xcharset,
                                          [a](const ZQ_Email_RSSChannel &c, const ZQ_Email_RSSItem &i) {
                                              reportItem(a, c, i);
                                          }));
    drive(a, RssEventOk);
}

}  // namespace

bool ZQ_Email_RSSFeedType(const char *type)
{
    if (type == nullptr || type[0] == 0)
        return true;
    if (strcasecmp(type, "text/xml") == 0 || strcasecmp(type, "text/rss") == 0 ||
        strcasecmp(type, "application/xml") == 0)
        return true;
    const char *slash = strchr(type, '/');
    const size_t n = strlen(type);
    return slash != nullptr && slash > type && n > 4 && slash + 1 < type + n - 4 &&
           strcasecmp(type + n - 4, "+xml") == 0;
}

namespace {

/* The longest id of an item, and the digest's share of an id of a longer
 * link (a blank, then 64 hexadecimal digits). */
constexpr size_t kIdMax = 127;
constexpr size_t kDigestPart = 65;
/* The longest item link of an event: half of what the journal keeps of
 * an event's items, the rest left to the feed's title and link (the
 * journal never shortens a link: one that does not fit is left out). */
constexpr size_t kItemLinkMax = ZQ_ENGINE_VAR_MAX_JOURNAL / 2 - 1;

/* Where text of at most max bytes of the URI ends, not inside a "%XX". */
size_t uriCut(const std::string &uri, size_t max)
{
    size_t n = std::min(max, uri.size());
    if (n < uri.size())
        for (size_t back = 1; back <= 2 && back <= n; back++)
            if (uri[n - back] == '%') {
                n -= back;
                break;
            }
    return n;
}

}  // namespace

std::string ZQ_Email_RSSUri(const std::string &link)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string uri;
    for (unsigned char c : link) {
        if (c > ' ' && c < 0x7F) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

std::string ZQ_Email_RSSItemId(const std::string &link)
{
    const std::string uri = ZQ_Email_RSSUri(link);
    if (uri.size() <= kIdMax)
        return uri;
    return uri.substr(0, uriCut(uri, kIdMax - kDigestPart)) + " " + ZQ_Email_Digest(uri);
}

std::string ZQ_Email_RSSChannelLink(const std::string &link)
{
    const std::string uri = ZQ_Email_RSSUri(link);
    return uri.substr(0, uriCut(uri, kIdMax));
}

std::string ZQ_Email_RSSItemLink(const std::string &link)
{
    const size_t max = kItemLinkMax;
    const std::string uri = ZQ_Email_RSSUri(link);
    if (uri.size() <= max)
        return uri;
    /* Whole characters of the link: a lead byte and the bytes that follow
     * it (a byte that is no UTF-8 stands alone). */
    size_t used = 0, at = 0;
    while (at < link.size()) {
        const unsigned char c = static_cast<unsigned char>(link[at]);
        size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 1;
        for (size_t k = 1; k < n; k++)
            if (at + k >= link.size() || (static_cast<unsigned char>(link[at + k]) & 0xC0) != 0x80) {
                n = 1;
                break;
            }
        size_t bytes = 0;
        for (size_t k = 0; k < n; k++) {
            const unsigned char b = static_cast<unsigned char>(link[at + k]);
            bytes += b > ' ' && b < 0x7F ? 1 : 3;
        }
        if (used + bytes > max)
            break;
        used += bytes;
        at += n;
    }
    return uri.substr(0, used);
}

std::string ZQ_Email_RSSEarlierItemId(const std::string &link)
{
    std::string id;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(link.data());
    const unsigned char *end = p + link.size();
    while (p < end && id.size() < kIdMax) {
        const unsigned c = *p;
        const int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (more < 0 || more > end - p - 1) {
            id += '?';
            p++;
            continue;
        }
        unsigned cp = more == 0 ? c : c & (0x3Fu >> more);
        bool ok = true;
        for (int i = 1; i <= more && ok; i++) {
            ok = (p[i] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i] & 0x3Fu);
        }
        if (!ok) {
            id += '?';
            p++;
            continue;
        }
        id += cp <= 0xFF ? static_cast<char>(cp) : '?';
        p += more + 1;
    }
    return id;
}

ZQ_RS ZQ_Email_RSSModuleInit(void)
{
    ZQ_Engine_ConfigNone("/module/email/rss");
    connTimeout = ZQ_Engine_ConfigInt("/module/email/rss/connection_timeout_secs", 10);
    histTrackMins = ZQ_Engine_ConfigInt("/module/email/rss/history_track_mins", 360);
    const int32_t max = ZQ_Engine_ConfigInt("/module/email/rss/feed_max_bytes", kFeedMaxDefault);
    feedMax = max > 0 ? static_cast<uint64_t>(max) : 0;
    return ZQ_RSNoError;
}

int _RSS_Noop(void *)
{
    return 0;
}

int _RSS_LookupChannel(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    runEnd(a);
    Run &r = runOf(a);
    r.redirects = 0;
    if (a->config.server[0] != 0) {
        /* Through the proxy: the whole URL goes in the request line. */
        r.transport = ZQ_Engine_TcpProviderGet();
        r.host = r.hostHead = a->config.server;
        r.port = a->config.port != 0 ? a->config.port : 80;
        r.target = a->config.url;
        if (strncasecmp(a->config.url, "http://", 7) != 0)
            return lookupFailed(a);
    } else if (!urlSplit(a->config.url, r, false)) {
        return unusable(a, "URL");
    }
    return lookup(a, r);
}

int _RSS_OpenChannel(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    Run &r = runOf(a);
    a->ip.port = r.port;
    ZQ_RS rs = ZQ_Engine_HTTPRequestCreate(r.transport, &a->ip, &r.req, &r.hdrs, &r.http);
    if (rs != ZQ_RSNoError) {
        r.http = {0, 0};
        ZQ_TRACE_FAIL(kTrace, "%s: no request (%s)", a->address, ZQ_RS_ToString(rs));
        return RssEventFail;
    }
    r.req->url = r.target.c_str();
    r.hdrs->hdr[ZQ_HTTP_HDR_ACCEPT] = "*/*";
    r.hdrs->hdr[ZQ_HTTP_HDR_HOST] = r.hostHead.c_str();
    r.hdrs->hdr[ZQ_HTTP_HDR_USER_AGENT] = "Ostrel RSS Module";
    timerStart(a, r);
    rs = ZQ_Engine_HTTPRequestPerform(r.http, openComplete, a);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "%s: request not sent (%s)", a->address, ZQ_RS_ToString(rs));
        requestFinish(r);
        return RssEventFail;
    }
    return 0;
}

int _RSS_ReadChannel(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    Run &r = runOf(a);
    ZQ_RS rs = ZQ_RSWrongState;
    if (r.parser)
        rs = readNext(a, r);
    if (rs != ZQ_RSNoError) {
        protocolIncident(a, rs);
        r.parser.reset();
        requestFinish(r);
        return RssEventFail;
    }
    return 0;
}

int _RSS_LookupRedir(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    Run &r = runOf(a);
    if (++r.redirects > ZQ_EMAIL_RSS_REDIRECTS_MAX)
        return RssEventRedirect; /* one too many */
    if (a->config.server[0] != 0)
        return lookup(a, r); /* the proxy takes the Location as it stands */
    const std::string location = r.target;
    if (!urlSplit(location.c_str(), r, true))
        return unusable(a, "redirection");
    return lookup(a, r);
}

int _RSS_SelectNext(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    ZQ_Time limit;
    ZQ_Time_Now(&limit);
    limit.secs -= histTrackMins * 60;
    std::vector<ZQ_Email_Message *> gone;
    for (auto &e : a->messageTable) {
        ZQ_Email_Message *m = e.second.get();
        if (!m->stored) {
            if (ZQ_Email_AccountMessageStore(m) != ZQ_RSNoError)
                return RssEventFail;
        } else if (!m->seen && ZQ_Time_Compare(&m->time, &limit) < 0) {
            gone.push_back(m);
        }
    }
    for (ZQ_Email_Message *m : gone)
        if (ZQ_Email_AccountMessageRemove(m) != ZQ_RSNoError)
            return RssEventFail;
    return a->retrieveList.empty() ? RssEventDone : RssEventRetrieve;
}

int _RSS_Reset(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    runEnd(a);
    ZQ_Email_RunSucceeded(a, kAlert, kSessionOk);
    return 0;
}

namespace {

void failEnd(ZQ_Email_Account *a, bool aborted)
{
    runEnd(a);
    for (auto &e : a->messageTable)
        if (!e.second->stored)
            ZQ_Email_AccountMessageStore(e.second.get());
    if (aborted)
        ZQ_Email_Incident(a, kAlert, kSessionAborted, 3, 0);
    ZQ_Email_RunFailed(a);
}

}  // namespace

int _RSS_Abort(void *tag)
{
    failEnd(acct(tag), false);
    return 0;
}

int _RSS_Unknown(void *tag)
{
    failEnd(acct(tag), true);
    return 0;
}

int _RSS_AbortRedir(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    runEnd(a);
    ZQ_Email_Incident(a, kAlert, kTooManyRedirs, 3, 0);
    ZQ_Email_RunFailed(a);
    return 0;
}

int _RSS_LookupArticle(void *)
{
    return 0;
}

int _RSS_OpenArticle(void *)
{
    return 0;
}

int _RSS_ReadArticle(void *)
{
    return 0;
}
