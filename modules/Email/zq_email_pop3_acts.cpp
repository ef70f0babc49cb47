/* The POP3 machine's actions and the completions of the operations they
 * start. Replies are read line by line through the line reader (one-line
 * replies and the UIDL listing, of any number of lines); the text of a
 * TOP or RETR reply is read in chunks and fed to the message parser,
 * which finds its end. */
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <vector>

#include "email_client.h"
#include "email_content_digest.h"
#include "email_id_digest.h"
#include "email_internal.h"
#include "email_pop3.h"
#include "zq_alert.h"
#include "zq_dns.h"
#include "zq_facade.h"
#include "zq_file.h"
#include "zq_ssl.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

/* Longest reply line read (an id of a listing line is at most 70). */
constexpr uint32_t kLineMax = 4096;
/* The incident of a listing line that names no message the client can
 * fetch. */
constexpr uint32_t kLineRefused = 655;
/* The bytes of such a line its incident shows. */
constexpr size_t kLineShown = 200;
/* Receives of one fetch reply after which the messages read before it are
 * recorded (16 of at most 4 KiB each). */
constexpr uint32_t kRecordAfterReceives = 16;
/* Hexadecimal digits of each digest in the id of a mail of a shared id. */
constexpr size_t kSharedDigits = 32;

int32_t recvTimeout = 10;

constexpr const ZQ_Email_Client &kClient = ZQ_Email_POP3Client;

constexpr auto acct = ZQ_Email_AccountOf;
constexpr auto drive = ZQ_Email_ClientDrive<kClient>;

void protocolIncident(ZQ_Email_Account *a, ZQ_RS rs)
{
    ZQ_Email_ClientProtocolFailure<kClient>(a, rs);
}

int send(ZQ_Email_Account *a, const std::string &command)
{
    return ZQ_Email_ClientWrite<kClient>(a, command);
}

/* A reply that could not be read (or not understood): the run fails. */
void readFailed(ZQ_Email_Account *a, ZQ_RS rs)
{
    a->readParse = nullptr;
    protocolIncident(a, rs);
    drive(a, Pop3EventFailed);
}

void readOneComplete(void *tag, ZQ_RS rs, const char *line, uint32_t length)
{
    ZQ_Email_Account *a = acct(tag);
    if (rs != ZQ_RSNoError) {
        readFailed(a, rs);
        return;
    }
    a->reply.assign(line, length);
    if (ZQ_Email_POP3Positive(line, length)) {
        drive(a, ZQ_Email_ReplyParsed(a, Pop3EventOk));
        return;
    }
    a->readParse = nullptr;
    if (ZQ_Email_POP3Negative(line, length))
        ZQ_Email_Incident(a, kClient.alert, kClient.errorResponse, 3, 2, ZQ_Engine_AlertParamString(a->config.user),
                          ZQ_Engine_AlertParamStringN(line, length));
    drive(a, Pop3EventFailed);
}

constexpr auto readLine = ZQ_Email_ClientReadLine<kClient>;

/* A line of the listing that names no message the client can fetch (no
 * message number, or longer than the client reads): said in an incident,
 * and the other messages are fetched. */
void lineRefused(ZQ_Email_Account *a, const std::string &shown)
{
    a->listingPartial = 1;
    ZQ_TRACE_WARN(kClient.trace, "%s: UIDL line refused: %s", a->address, shown.c_str());
    ZQ_Email_Incident(a, kClient.alert, kLineRefused, 2, 2, ZQ_Engine_AlertParamString(a->config.user),
                      ZQ_Engine_AlertParamString(shown.c_str()));
}

/* The line as its incident shows it: its first bytes, a byte outside
 * printable ASCII as "?". */
std::string lineShown(const char *line, size_t length)
{
    std::string shown;
    for (size_t i = 0; i < length && i < kLineShown; i++)
        shown += line[i] >= ' ' && line[i] < 0x7F ? line[i] : '?';
    return length > kLineShown ? shown + "..." : shown;
}

/* The key of the place of a line in the listing: its id for the first
 * line that gives the id, else an id of its own made of the id and the
 * place among the lines that give it. Only a place: mails of a shared id
 * are told apart by their content (see markShared). */
std::string placeKey(const std::string &id, int occurrence)
{
    return occurrence == 1 ? id : "uidl " + ZQ_Email_Digest(id + "\n" + std::to_string(occurrence));
}

/* A message of the listing, under the key of its place. */
ZQ_RS listed(ZQ_Email_Account *a, int nr, const std::string &id)
{
    const int occurrence = ++a->pop3Listed[id];
    const std::string key = placeKey(id, occurrence);
    ZQ_RS rs = ZQ_Email_AccountMessageSeen(a, nr, key.c_str(), nullptr);
    if (rs == ZQ_RSNoError)
        a->pop3Keys.emplace_back(id, key);
    return rs;
}

/* The references of a shared id under the ids of its places (see
 * ZQ_Email_Message.legacy): places 1, 2, ... while a place is listed or a
 * message is known under the next one. */
void markLegacy(ZQ_Email_Account *a, const std::string &id)
{
    const int listed = a->pop3Listed[id];
    for (int k = 1;; k++) {
        auto it = a->messageTable.find(placeKey(id, k));
        if (it == a->messageTable.end()) {
            if (k > listed)
                break;
            continue;
        }
        ZQ_Email_Message *m = it->second.get();
        if (m->stored) {
            m->legacy = 1;
            m->shared = id;
            a->pop3LegacyUnread[id].push_back(it->first);
        }
    }
}

/* The mails of an id that more than one mail holds, in this listing or
 * in one before (mail recorded by its content under the id): each is
 * fetched, and its content tells whether it was fetched before (a mail
 * of the id may have gone and another come in its place). Their
 * recorded ids stay known while the id is listed, and so do the
 * references of the id that name no content. */
void markShared(ZQ_Email_Account *a)
{
    std::set<std::string> known;
    for (auto &e : a->messageTable) {
        const std::string prefix = ZQ_Email_POP3SharedPrefixOf(e.first);
        if (!prefix.empty())
            known.insert(prefix);
    }
    std::set<std::string> listedShared;
    std::set<std::string> sharedIds;
    for (const auto &line : a->pop3Keys) {
        if (a->pop3Listed[line.first] < 2 && known.empty())
            continue;
        const std::string prefix = ZQ_Email_POP3SharedPrefix(line.first);
        if (a->pop3Listed[line.first] < 2 && known.count(prefix) == 0)
            continue;
        auto it = a->messageTable.find(line.second);
        if (it == a->messageTable.end())
            continue;
        ZQ_Email_Message *m = it->second.get();
        m->shared = line.first;
        m->probe = 1;
        listedShared.insert(prefix);
        sharedIds.insert(line.first);
    }
    for (const std::string &id : sharedIds)
        markLegacy(a, id);
    for (auto &e : a->messageTable)
        if (!e.second->seen && (e.second->legacy || listedShared.count(ZQ_Email_POP3SharedPrefixOf(e.first)) != 0))
            e.second->keep = 1;
}

bool deleteDue(const ZQ_Email_Account *a, const ZQ_Email_Message *m)
{
    if (m->ignore || m->unsynced || a->config.deleteDelay == 0)
        return false;
    ZQ_Time age;
    ZQ_Time_Diff(&m->time, &m->detection, &age);
    return static_cast<uint64_t>(age.secs) > static_cast<uint64_t>(a->config.deleteDelay) * 60;
}

/* The content digest of a message's stored file, "-" when it has none
 * that can be read whole. */
std::string storedFileDigest(ZQ_Email_Account *a, const ZQ_Email_Message *m)
{
    if (!m->file || m->ignore)
        return "-";
    char name[sizeof a->fileName];
    ZQ_Email_FileKey(a, a->accountType, &m->detection, name, sizeof name);
    ZQ_Engine_TableFileEntry *entry = nullptr;
    ZQ_Res_Handle h{0, 0};
    if (ZQ_Engine_FileFind(ZQ_Email_User(), a->user.c_str(), name, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &entry,
                           &h) != ZQ_RSNoError)
        return "-";
    ZQ_Email_ContentDigest digest;
    std::vector<char> buff(65536);
    uint64_t size = 0;
    bool read = true;
    for (uint32_t n = 1; n != 0 && read;) {
        read = ZQ_Engine_FileRead(h, static_cast<uint32_t>(buff.size()), buff.data(), &n) == ZQ_RSNoError;
        digest.add(buff.data(), read ? n : 0);
        size += read ? n : 0;
    }
    const bool whole = read && size == entry->size;
    ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    const std::string text = digest.finish();
    return whole && !text.empty() ? text : "-";
}

/* The reference under the key if it is still one of the id that names no
 * content; else nullptr. */
ZQ_Email_Message *legacyAt(ZQ_Email_Account *a, const std::string &key, const std::string &id)
{
    auto it = a->messageTable.find(key);
    ZQ_Email_Message *l = it != a->messageTable.end() ? it->second.get() : nullptr;
    return l != nullptr && l->legacy && l->stored && l->shared == id ? l : nullptr;
}

/* A reference of the id that names no content (see markLegacy) whose
 * stored file has the content; nullptr when none has. Those whose file
 * was read are looked up by its digest; the others' files are read, each
 * once a run, until one has the content. */
ZQ_Email_Message *legacyOf(ZQ_Email_Account *a, const std::string &id, const std::string &digest)
{
    auto read = a->pop3LegacyRead.find(id + "\n" + digest);
    if (read != a->pop3LegacyRead.end())
        for (const std::string &key : read->second)
            if (ZQ_Email_Message *l = legacyAt(a, key, id))
                return l;
    auto unread = a->pop3LegacyUnread.find(id);
    if (unread == a->pop3LegacyUnread.end())
        return nullptr;
    std::vector<std::string> &keys = unread->second;
    while (!keys.empty()) {
        const std::string key = keys.back();
        keys.pop_back();
        ZQ_Email_Message *l = legacyAt(a, key, id);
        if (l == nullptr)
            continue;
        if (l->fileDigest.empty())
            l->fileDigest = storedFileDigest(a, l);
        a->pop3LegacyRead[id + "\n" + l->fileDigest].push_back(key);
        if (l->fileDigest == digest)
            return l;
    }
    return nullptr;
}

/* The mail read whole is not reported: its file and parse are dropped. */
void sharedDrop(ZQ_Email_Account *a, ZQ_Email_Message *m)
{
    ZQ_Email_MessageAbandon(a);
    a->retrieveList.pop_front();
    m->queued = 0;
}

/* A mail of a shared id read whole (the head of the retrieve list): true
 * when it is a mail fetched before (or already in this run: a copy of the
 * same content), which is then dropped (and deleted when due); else it
 * goes on under the id of its content, as new. A heads-only account reads
 * no more than the head: mails of the id with equal heads are told apart
 * by their count, the n-th read in a session under an id of its head and
 * n, so that each is reported (the first under the head's own id, as
 * before). A mail whose content is
 * that of the stored file of a reference of the id that names no content
 * is that mail: recorded under the id of its content, without an event,
 * and the reference goes. */
bool sharedKnown(ZQ_Email_Account *a)
{
    if (a->retrieveList.empty() || !a->retrieveList.front()->probe)
        return false;
    ZQ_Email_Message *m = a->retrieveList.front();
    const std::string digest = a->messageDigest.finish();
    if (digest.empty()) {
        /* Not told apart: taken again by the next run. */
        ZQ_TRACE_FAIL(kClient.trace, "%s: mail %d not told apart (no digest)", a->address, m->nr);
        sharedDrop(a, m);
        return true;
    }
    std::string identity = digest;
    if (!a->messageBody) {
        const int n = ++a->pop3HeadsRead[m->shared + "\n" + digest];
        if (n > 1)
            identity += "\n" + std::to_string(n);
    }
    const std::string key = ZQ_Email_POP3SharedKey(m->shared, identity);
    auto it = a->messageTable.find(key);
    ZQ_Email_Message *k = it != a->messageTable.end() ? it->second.get() : nullptr;
    if (k != nullptr && k->seen) {
        /* Met already in this run. */
        sharedDrop(a, m);
        return true;
    }
    ZQ_Email_Message *l = k != nullptr && k->stored ? nullptr : legacyOf(a, m->shared, digest);
    if (l != nullptr) {
        sharedDrop(a, m);
        if (ZQ_Email_AccountMessageSeen(a, m->nr, key.c_str(), nullptr) != ZQ_RSNoError)
            return true;
        k = a->messageTable.find(key)->second.get();
        k->ignore = l->ignore;
        /* Not recorded: taken again by the next run, the reference kept. */
        if (ZQ_Email_AccountMessageStore(k, l->file ? &l->detection : nullptr) != ZQ_RSNoError) {
            ZQ_Email_AccountMessageRemove(k);
            return true;
        }
        if (ZQ_Email_AccountRefForget(l) == ZQ_RSNoError)
            l->legacy = 0;
    } else if (k != nullptr && k->stored) {
        sharedDrop(a, m);
    }
    if (k != nullptr && k->stored) {
        k->seen = 1;
        k->keep = 0;
        k->missed = 0;
        k->nr = m->nr;
        ZQ_Engine_ClockWall(&k->time);
        if (!k->queued && deleteDue(a, k)) {
            k->queued = 1;
            a->deleteList.push_back(k);
            a->pop3DeleteSync = 1;
        }
        return true;
    }
    if (ZQ_Email_AccountMessageSeen(a, m->nr, key.c_str(), nullptr) == ZQ_RSNoError) {
        k = a->messageTable.find(key)->second.get();
        m->queued = 0;
        k->queued = 1;
        k->keep = 0;
        a->retrieveList.front() = k;
    }
    a->countNew++;
    return false;
}

/* A run goes on where the run before stopped its fetches: the mails
 * listed after the last one it read whole are fetched first (a server
 * that ends every session after so many fetches would else be asked for
 * the same first mails at every run). After a run whose session ended
 * with fetches left (not on a refused fetch), once n mails had been read
 * whole, this run fetches one fewer and then ends its session itself, so
 * that the deletions due are made (a server makes them only at QUIT). */
void fetchesResume(ZQ_Email_Account *a)
{
    const bool ended = a->pop3FetchesLeft != 0;
    const int after = ended || a->pop3Capped ? a->pop3LastRead : 0;
    const size_t cap = ended && a->pop3Fetched > 0 ? std::max<size_t>(a->pop3Fetched - 1, 1) : 0;
    std::stable_partition(a->retrieveList.begin(), a->retrieveList.end(),
                          [after](const ZQ_Email_Message *m) { return m->nr > after; });
    a->pop3Capped = 0;
    if (cap > 0 && a->retrieveList.size() > cap) {
        for (size_t i = cap; i < a->retrieveList.size(); i++) {
            ZQ_Email_Message *m = a->retrieveList[i];
            m->queued = 0;
            if (!m->probe && a->countNew > 0)
                a->countNew--;
        }
        a->retrieveList.resize(cap);
        a->pop3Capped = 1;
    }
    a->pop3FetchesLeft = a->retrieveList.empty() ? 0 : 1;
    a->pop3Fetched = 0;
    a->pop3LastRead = after;
}

/* The UIDL listing: the status line, then one line per message up to ".". */
void readMultiComplete(void *tag, ZQ_RS rs, const char *line, uint32_t length)
{
    ZQ_Email_Account *a = acct(tag);
    if (rs == ZQ_RSBufferOverflow && a->statusDone) {
        lineRefused(a, "(a line of more than " + std::to_string(kLineMax) + " bytes)");
        a->messages++;
        int event = readLine(a, readMultiComplete);
        if (event != 0)
            drive(a, event);
        return;
    }
    if (rs != ZQ_RSNoError) {
        readFailed(a, rs);
        return;
    }
    if (!a->statusDone) {
        if (!ZQ_Email_POP3Positive(line, length)) {
            a->readParse = nullptr;
            ZQ_Email_Incident(a, kClient.alert, kClient.errorResponse, 3, 2, ZQ_Engine_AlertParamString(a->config.user),
                              ZQ_Engine_AlertParamStringN(line, length));
            drive(a, Pop3EventFailed);
            return;
        }
        a->statusDone = 1;
        a->messages = 0;
    } else if (length == 1 && line[0] == '.') {
        drive(a, ZQ_Email_ReplyParsed(a, Pop3EventOk));
        return;
    } else {
        const char *text = ZQ_Email_Unstuffed(line, length);
        const size_t n = length - static_cast<size_t>(text - line);
        int nr = 0;
        std::string id;
        if (ZQ_Email_POP3ParseUidl(text, n, &nr, &id) != 0) {
            lineRefused(a, lineShown(text, n));
        } else if ((rs = listed(a, nr, id)) != ZQ_RSNoError) {
            readFailed(a, rs);
            return;
        }
        /* Counted all the same: a listing is empty only without lines. */
        a->messages++;
    }
    int event = readLine(a, readMultiComplete);
    if (event != 0)
        drive(a, event);
}

/* The next fetch is sent as soon as a message's reply has been read whole,
 * before that message is parsed and stored: the server readies the next
 * reply while the parser and the stores work. Messages read whole are recorded up to
 * ZQ_EMAIL_RECORD_GROUP at a time (one transaction, a few pages of the
 * database's log instead of a few per message), at once when the server
 * is slower than that (see record). The session stays one command, one reply (nothing is
 * sent while a reply is still coming), so any server takes it. */
enum { AheadNone, AheadSending, AheadSent, AheadFailed };

/* RETR for the whole message, TOP for its head. */
std::string fetchCommand(uint8_t body, int nr)
{
    return body ? "RETR " + std::to_string(nr) : "TOP " + std::to_string(nr) + " 0";
}

void aheadComplete(void *tag, ZQ_RS rs, uint32_t)
{
    ZQ_Email_Account *a = acct(tag);
    a->pop3AheadState = rs == ZQ_RSNoError ? AheadSent : AheadFailed;
    if (a->pop3AheadAwaited) {
        a->pop3AheadAwaited = 0;
        a->pop3Ahead = 0;
        a->pop3AheadState = AheadNone;
        drive(a, rs == ZQ_RSNoError ? Pop3EventOk : Pop3EventFailed);
    }
}

/* Sends the fetch of the message after the one just read (of the same
 * kind), if there is one; a send that cannot start is left to the regular
 * one. */
void sendAhead(ZQ_Email_Account *a)
{
    if (a->retrieveList.size() < 2 || a->pop3Ahead != 0)
        return;
    const int nr = a->retrieveList[1]->nr;
    a->pop3AheadBuff = fetchCommand(a->messageBody, nr) + "\r\n";
    if (a->tcp->send(&a->socket, static_cast<uint32_t>(a->pop3AheadBuff.size()), a->pop3AheadBuff.data(),
                     aheadComplete, a) != ZQ_RSNoError)
        return;
    a->pop3Ahead = nr;
    a->pop3AheadState = AheadSending;
    a->pop3AheadAwaited = 0;
}

/* Sends the fetch of the first message on the retrieve list, unless it
 * went ahead already: then its send's outcome is the event, at once or
 * when the send completes. */
int sendFetch(ZQ_Email_Account *a, uint8_t body)
{
    if (a->retrieveList.empty())
        return Pop3EventNoWork;
    a->messageBody = body;
    const int nr = a->retrieveList.front()->nr;
    if (a->pop3Ahead == 0)
        return send(a, fetchCommand(body, nr));
    /* A command ahead for another message would pair its reply wrongly. */
    if (a->pop3Ahead != nr) {
        protocolIncident(a, ZQ_RSInternalInconsistency);
        return Pop3EventFailed;
    }
    if (a->pop3AheadState == AheadSending) {
        a->pop3AheadAwaited = 1;
        return 0;
    }
    const bool sent = a->pop3AheadState == AheadSent;
    a->pop3Ahead = 0;
    a->pop3AheadState = AheadNone;
    return sent ? Pop3EventOk : Pop3EventFailed;
}

/* Records the messages read whole: a group of them at a time, those
 * before a reply that takes many receives, and the rest when the retrieve
 * list is done, before any deletion or QUIT. */
void record(ZQ_Email_Account *a)
{
    ZQ_RS rs = ZQ_Email_MessagesRecord(a);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kClient.trace, "messages of %s not recorded (%s)", a->address, ZQ_RS_ToString(rs));
}

int readMessageFailed(ZQ_Email_Account *a, ZQ_RS rs)
{
    /* A fetch the server refused did not end the session: the next run
     * fetches as many as it can (see fetchesResume). */
    if (rs == ZQ_RSUnexpectedResponse)
        a->pop3Fetched = 0;
    ZQ_Email_MessageAbandon(a);
    protocolIncident(a, rs);
    return Pop3EventFailed;
}

/* The reply to TOP or RETR: its status line, then the message up to its
 * "." line, fed to the parser chunk by chunk. */
/* Whether the bytes just received end the reply: its last line is "."
 * (dot-stuffing keeps that line out of every message). */
bool replyEnds(const ZQ_Email_Account *a, uint32_t bytes)
{
    static const char kEnd[] = "\r\n.\r\n";
    const size_t n = sizeof kEnd - 1;
    const size_t total = static_cast<size_t>(a->readBuffUsed) + bytes;
    return total >= n && total <= sizeof a->readBuff && memcmp(a->readBuff + total - n, kEnd, n) == 0;
}

void readMessageComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_Email_Account *a = acct(tag);
    /* The reply has come whole: the next fetch goes out before this
     * message is parsed and filed. */
    if (rs == ZQ_RSNoError && replyEnds(a, bytes))
        sendAhead(a);
    rs = ZQ_Email_MessageReadChunk(a, rs, bytes, ZQ_Email_POP3Positive, "POP3");
    /* A reply that takes many receives (a large message, a slow server):
     * the messages read before it are recorded while the rest comes. */
    if (rs == ZQ_RSIncomplete && ++a->pop3Receives == kRecordAfterReceives)
        record(a);
    if (ZQ_Email_MessageReceiveOn(a, &rs, static_cast<uint32_t>(recvTimeout), readMessageComplete))
        return;
    if (rs != ZQ_RSNoError) {
        drive(a, readMessageFailed(a, rs));
        return;
    }
    sendAhead(a);
    a->pop3Fetched++;
    a->pop3LastRead = a->retrieveList.front()->nr;
    if (!sharedKnown(a))
        ZQ_Email_MessageReceived(a);
    if (a->received.size() >= ZQ_EMAIL_RECORD_GROUP)
        record(a);
    drive(a, Pop3EventOk);
}

int parseStat(ZQ_Email_Account *a)
{
    int count = 0;
    unsigned long size = 0;
    if (ZQ_Email_POP3ParseStat(a->reply.c_str(), &count, &size) != 0)
        return Pop3EventFailed;
    a->messages = count;
    a->countFound = static_cast<uint32_t>(count);
    if (count == 0) {
        ZQ_Email_AccountMessagesClear(a);
        return Pop3EventNoWork;
    }
    return Pop3EventOk;
}

int parseUidl(ZQ_Email_Account *a)
{
    if (a->messages == 0) {
        ZQ_Email_AccountMessagesClear(a);
        return Pop3EventNoWork;
    }
    return Pop3EventOk;
}

int parseDele(ZQ_Email_Account *a)
{
    if (a->deleteList.empty())
        return Pop3EventFailed;
    ZQ_RS rs = ZQ_Email_DeleteAccepted(a);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kClient.trace, "DELE: not marked (%s)", ZQ_RS_ToString(rs));
    return Pop3EventOk;
}

int nextEvent(ZQ_Email_Account *a)
{
    if (a->retrieveList.empty())
        record(a);
    /* Every mail of a shared id has been fetched and told apart: a mail
     * recorded under the id that none of them is has gone from the server,
     * and so has that of a reference of the id that names no content
     * whose file none of them has. */
    if (a->retrieveList.empty())
        a->pop3FetchesLeft = 0;
    if (a->retrieveList.empty() && !a->pop3Capped) {
        std::vector<ZQ_Email_Message *> gone;
        for (auto &e : a->messageTable) {
            ZQ_Email_Message *m = e.second.get();
            if (!m->keep && !(m->legacy && m->stored))
                continue;
            /* A listing line that could not be read may stand for it:
             * kept through one such run. */
            if (a->listingPartial && !m->missed)
                m->missed = 1;
            else
                gone.push_back(m);
            m->keep = m->legacy = 0;
        }
        for (ZQ_Email_Message *m : gone)
            ZQ_Email_AccountMessageRemove(m);
    }
    /* Nothing is deleted from the server before what it was stored as is
     * on the disk. */
    if (a->retrieveList.empty() && a->pop3DeleteSync) {
        a->pop3DeleteSync = 0;
        const ZQ_RS rs = ZQ_Engine_StoreSync();
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL(kClient.trace, "%s: nothing deleted, the stores are not synced (%s)", a->address,
                          ZQ_RS_ToString(rs));
            for (ZQ_Email_Message *m : a->deleteList)
                m->queued = 0;
            a->deleteList.clear();
        }
    }
    return ZQ_Email_ClientNextWork<kClient>(a);
}

}  // namespace

std::string ZQ_Email_POP3SharedPrefix(const std::string &id)
{
    return "uidl " + ZQ_Email_Digest(id).substr(0, kSharedDigits) + " ";
}

std::string ZQ_Email_POP3SharedKey(const std::string &id, const std::string &identity)
{
    return ZQ_Email_POP3SharedPrefix(id) + ZQ_Email_Digest(id + "\n" + identity).substr(0, kSharedDigits);
}

std::string ZQ_Email_POP3SharedPrefixOf(const std::string &key)
{
    const size_t prefix = 5 + kSharedDigits + 1;
    if (key.size() != prefix + kSharedDigits || key.compare(0, 5, "uidl ") != 0 || key[prefix - 1] != ' ')
        return std::string();
    return key.substr(0, prefix);
}

ZQ_RS ZQ_Email_POP3ModuleInit(void)
{
    recvTimeout = ZQ_Email_ConfigTimeout("/module/email/pop3");
    return ZQ_RSNoError;
}

int _POP3_Lookup(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    a->pop3Ahead = 0;
    a->pop3AheadState = AheadNone;
    a->pop3AheadAwaited = 0;
    return ZQ_Email_ClientLookup<kClient>(a);
}

int _POP3_ReadOne(void *tag)
{
    return readLine(acct(tag), readOneComplete);
}

int _POP3_ReadMulti(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    a->statusDone = 0;
    a->pop3Listed.clear();
    a->pop3Keys.clear();
    a->pop3LegacyUnread.clear();
    a->pop3LegacyRead.clear();
    a->pop3HeadsRead.clear();
    return readLine(a, readMultiComplete);
}

int _POP3_ReadMessage(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    a->pop3Receives = 0;
    ZQ_RS rs = ZQ_Email_MessageReadStart(a, static_cast<uint32_t>(recvTimeout), readMessageComplete);
    return rs == ZQ_RSNoError ? 0 : readMessageFailed(a, rs);
}

int _POP3_WriteUSER(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    return send(a, std::string("USER ") + a->config.user);
}

int _POP3_WritePASS(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    return send(a, "PASS " + a->config.password);
}

int _POP3_WriteSTAT(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    a->readParse = parseStat;
    return send(a, "STAT");
}

int _POP3_WriteUIDL(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    a->readParse = parseUidl;
    return send(a, "UIDL");
}

int _POP3_WriteQUIT(void *tag)
{
    return send(acct(tag), "QUIT");
}

int _POP3_WriteTOP(void *tag)
{
    return sendFetch(acct(tag), 0);
}

int _POP3_WriteRETR(void *tag)
{
    return sendFetch(acct(tag), 1);
}

int _POP3_WriteDELE(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    if (a->deleteList.empty())
        return Pop3EventNoWork;
    a->readParse = parseDele;
    return send(a, "DELE " + std::to_string(a->deleteList.front()->nr));
}

int _POP3_SelectActions(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    markShared(a);
    if (ZQ_Email_AccountChooseWork(a) != ZQ_RSNoError)
        return Pop3EventFailed;
    fetchesResume(a);
    return nextEvent(a);
}

int _POP3_NextAction(void *tag)
{
    return nextEvent(acct(tag));
}

/* QUIT was answered "+OK": the server has removed the mail marked with
 * DELE (an answer "-ERR" or a session ending before leaves it there, and
 * its reference stays, so that it is not fetched again). */
int _POP3_Reset(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    ZQ_RS rs = ZQ_Email_DeletionsDone(a);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kClient.trace, "QUIT: references of deleted mail not removed (%s)", ZQ_RS_ToString(rs));
    return ZQ_Email_ClientSucceeded<kClient>(a);
}

/* Incidents 620 to 624 and 651; ports 110 and 995; a failed lookup
 * completion raises its incident, send completions and connects are not
 * traced, the protocol exception names the user. */
const ZQ_Email_Client ZQ_Email_POP3Client = {
    "EMAIL:POP3", "Email-POP3", 620, 621, 622, 623, 624, 651, 110, 995, &recvTimeout, kLineMax, true, false, true,
    _POP3_Start, Pop3EventOk, Pop3EventFailed, Pop3EventNoWork, Pop3EventFetchHeader, Pop3EventFetchMessage,
    Pop3EventDelete,
};
