/* The IMAP machine's actions and the completions of the operations they
 * start. A reply is read into the account's reply text chunk by chunk and
 * taken apart line by line (literals included) up to the line tagged with
 * the command's tag; untagged lines are examined as they arrive, so a
 * reply may have any number of lines. A fetched message's literal is fed
 * to the message parser chunk by chunk as it arrives, and the reply is
 * then read on to its tagged completion. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "email_client.h"
#include "email_imap.h"
#include "email_internal.h"
#include "zq_alert.h"
#include "zq_dns.h"
#include "zq_facade.h"
#include "zq_ssl.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

/* Longest reply text kept while it is being read (a line, or a literal of
 * a Message-ID FETCH, with what is still unread of the reply). */
constexpr size_t kReplyMax = 1u << 20;
constexpr size_t kIdMax = 127;
/* Message-IDs asked for by one FETCH. */
constexpr int kIdsPerFetch = 32;

/* Stages of reading a fetched message. */
enum { kFindLiteral = 0, kLiteral, kLineRest, kToTagged };

int32_t recvTimeout = 10;

constexpr const ZQ_Email_Client &kClient = ZQ_Email_IMAPClient;

constexpr auto acct = ZQ_Email_AccountOf;
constexpr auto drive = ZQ_Email_ClientDrive<kClient>;

constexpr auto protocolFailure = ZQ_Email_ClientProtocolFailure<kClient>;

void errorResponse(ZQ_Email_Account *a, const char *text, size_t length)
{
    ZQ_Email_Incident(a, kClient.alert, kClient.errorResponse, 3, 2, ZQ_Engine_AlertParamString(a->config.user),
                      ZQ_Engine_AlertParamStringN(text, static_cast<uint32_t>(length)));
}

/* Sends "tag command" CR LF with the next tag. */
int send(ZQ_Email_Account *a, const std::string &command)
{
    snprintf(a->imapTag, sizeof a->imapTag, "A%03u", a->imapCommandNr % 1000);
    a->imapCommandNr++;
    return ZQ_Email_ClientWrite<kClient>(a, std::string(a->imapTag) + " " + command);
}

int receive(ZQ_Email_Account *a, ZQ_Engine_IOCompletion completion)
{
    return a->tcp->recv(&a->socket, static_cast<uint32_t>(recvTimeout), sizeof a->readBuff, a->readBuff,
                        completion, a) == ZQ_RSNoError
               ? 0
               : -1;
}

/* A receive that ended: its status, 0 bytes counting as the peer's close. */
ZQ_RS received(ZQ_Email_Account *a, ZQ_RS rs, uint32_t bytes)
{
    if (rs == ZQ_RSNoError && bytes == 0)
        return ZQ_RSDisconnected;
    if (rs == ZQ_RSNoError)
        a->reply.append(reinterpret_cast<const char *>(a->readBuff), bytes);
    return rs;
}

/* The greeting: one line, "* OK ...". */
void readOneComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_Email_Account *a = acct(tag);
    rs = received(a, rs, bytes);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kClient.trace, "greeting: %s", ZQ_RS_ToString(rs));
        drive(a, ImapEventFailed);
        return;
    }
    const size_t end = a->reply.find("\r\n");
    if (end == std::string::npos) {
        if (a->reply.size() > kReplyMax || receive(a, readOneComplete) != 0)
            drive(a, ImapEventFailed);
        return;
    }
    if (a->reply.compare(0, 4, "* OK") == 0) {
        a->reply.clear();
        drive(a, ImapEventOk);
        return;
    }
    errorResponse(a, a->reply.data(), end);
    drive(a, ImapEventFailed);
}

/* The UID a FETCH line gives (0: none). */
unsigned long fetchUid(const ZQ_Email_IMAPLine &line)
{
    std::string rest(line.text, line.lit != nullptr ? line.lit : line.end);
    if (line.lit != nullptr)
        rest.append(line.lit + line.litBytes, line.end);
    const size_t at = rest.find("UID ");
    return at == std::string::npos ? 0 : strtoul(rest.c_str() + at + 4, nullptr, 10);
}

/* The Message-ID of a FETCH line with its header literal; a message
 * without one, or whose Message-ID another message of this listing
 * carries already, is keyed by its UID (with the mailbox's UIDVALIDITY).
 * A message recorded under the Message-ID whose UID was another one is no
 * longer on the server (UIDs only grow, so it would have been listed
 * first): it is forgotten, and the message with its Message-ID now is a
 * new one. */
int fetchIdLine(ZQ_Email_Account *a, int nr, const ZQ_Email_IMAPLine &line)
{
    char id[kIdMax + 1];
    int found = line.lit != nullptr ? ZQ_Email_IMAPMessageId(line.lit, line.litBytes, id, kIdMax) : 0;
    if (found < 0) {
        ZQ_TRACE_FAIL(kClient.trace, "FETCH %d: Message-ID not read (%s)", nr, ZQ_RS_ToString(found));
        return ImapEventFailed;
    }
    const unsigned long uid = fetchUid(line);
    char uidKey[kIdMax + 1];
    snprintf(uidKey, sizeof uidKey, "%lu.%u@uid.imap", uid, a->imapValidity);
    /* A message recorded under its UID before stays so. */
    if (found > 0 && uid != 0 && a->messageTable.count(uidKey) != 0)
        found = 0;
    if (found > 0) {
        auto known = a->messageTable.find(id);
        ZQ_Email_Message *k = known != a->messageTable.end() ? known->second.get() : nullptr;
        if (k != nullptr && k->seen && k->nr != nr) {
            found = 0;
        } else if (k != nullptr && !k->seen && k->stored && k->uid != 0 && uid != 0 &&
                   k->uidValidity == a->imapValidity && k->uid != uid) {
            ZQ_TRACE_INFO(kClient.trace, "FETCH %d: %s is another message than UID %u, now gone", nr, id, k->uid);
            ZQ_RS rs = ZQ_Email_AccountMessageRemove(k);
            if (rs != ZQ_RSNoError) {
                ZQ_TRACE_FAIL(kClient.trace, "FETCH %d: %s not forgotten (%s)", nr, id, ZQ_RS_ToString(rs));
                return ImapEventFailed;
            }
        }
    }
    if (found == 0) {
        if (uid == 0)
            return 0;
        snprintf(id, sizeof id, "%s", uidKey);
    }
    if (ZQ_Email_AccountMessageSeen(a, nr, id, nullptr) != ZQ_RSNoError)
        return ImapEventFailed;
    ZQ_Email_Message *m = a->messageTable[id].get();
    m->uid = uid <= UINT32_MAX ? static_cast<uint32_t>(uid) : 0;
    m->uidValidity = a->imapValidity;
    return 0;
}

/* An untagged line of the reply awaited in the current state. */
int untaggedLine(ZQ_Email_Account *a, const ZQ_Email_IMAPLine &line)
{
    const std::string text(line.text, line.lit != nullptr ? line.lit : line.end);
    int nr = 0;
    char word[8] = "";
    switch (a->state) {
    case ImapStateSelectReply:
        if (sscanf(text.c_str(), "%d %7s", &nr, word) == 2 && strcmp(word, "EXISTS") == 0 && nr >= 0) {
            a->countFound = static_cast<uint32_t>(nr);
            a->messages = nr;
        } else if (text.compare(0, 16, "OK [UIDVALIDITY ") == 0) {
            a->imapValidity = static_cast<uint32_t>(strtoul(text.c_str() + 16, nullptr, 10));
        }
        return 0;
    case ImapStateSearchReply:
        if (text.compare(0, 6, "SEARCH") == 0 && (text.size() == 6 || text[6] == ' ')) {
            const char *p = text.c_str() + 6;
            for (;;) {
                while (*p == ' ')
                    p++;
                char *after = nullptr;
                const long n = strtol(p, &after, 10);
                if (after == p)
                    break;
                if (n <= 0 || n > 0x7FFFFFFF)
                    return ImapEventFailed;
                a->imapNumbers.push_back(static_cast<int>(n));
                a->messages++;
                p = after;
            }
        }
        return 0;
    case ImapStateIdsReply:
        if (sscanf(text.c_str(), "%d %7s", &nr, word) == 2 && strcmp(word, "FETCH") == 0 && nr > 0)
            return fetchIdLine(a, nr, line);
        return 0;
    default:
        return 0;
    }
}

/* A tagged reply: untagged lines as they arrive, then the tagged line. */
void readMultiComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_Email_Account *a = acct(tag);
    rs = received(a, rs, bytes);
    size_t from = 0;
    while (rs == ZQ_RSNoError) {
        ZQ_Email_IMAPLine line;
        const char *start = a->reply.data();
        rs = ZQ_Email_IMAPLineRead(a->imapTag, start + from, start + a->reply.size(), &line);
        if (rs != ZQ_RSNoError)
            break;
        from = static_cast<size_t>(line.next - start);
        if (line.tagged) {
            if (!line.ok) {
                a->readParse = nullptr;
                errorResponse(a, line.text, static_cast<size_t>(line.end - line.text));
                a->reply.clear();
                drive(a, ImapEventFailed);
                return;
            }
            a->reply.clear();
            drive(a, ZQ_Email_ReplyParsed(a, ImapEventOk));
            return;
        }
        if (untaggedLine(a, line) != 0) {
            a->readParse = nullptr;
            a->reply.clear();
            drive(a, ImapEventFailed);
            return;
        }
    }
    if (rs == ZQ_RSIncomplete) {
        a->reply.erase(0, from);
        if (a->reply.size() > kReplyMax)
            rs = ZQ_RSBufferOverflow;
        else if (receive(a, readMultiComplete) == 0)
            return;
        else
            rs = ZQ_RSDisconnected;
    }
    a->readParse = nullptr;
    a->reply.clear();
    drive(a, protocolFailure(a, rs));
}

int readMessageFailed(ZQ_Email_Account *a, ZQ_RS rs)
{
    ZQ_Email_MessageAbandon(a);
    a->reply.clear();
    return protocolFailure(a, rs);
}

/* Feeds literal bytes; at the literal's end the message is complete. */
ZQ_RS feedLiteral(ZQ_Email_Account *a, const char *bytes, size_t available, size_t *taken)
{
    const uint32_t n = available < a->messageLeft ? static_cast<uint32_t>(available) : a->messageLeft;
    a->messageLeft -= n;
    *taken = n;
    const ZQ_BOOL final = a->messageLeft == 0 ? TRUE : FALSE;
    uint32_t used = 0;
    ZQ_RS rs = ZQ_Email_MessageFeed(a, n, bytes, &used, final);
    if (final)
        return rs == ZQ_RSNoError ? ZQ_RSNoError : rs == ZQ_RSIncomplete ? ZQ_RSInvalidPDU : rs;
    return rs == ZQ_RSIncomplete ? ZQ_RSIncomplete : rs == ZQ_RSNoError ? ZQ_RSInvalidPDU : rs;
}

/* The reply to a FETCH of one header or message: the untagged FETCH line
 * announcing the literal, the literal, the rest of that line and any
 * further lines up to the tagged completion. */
void readMessageComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_Email_Account *a = acct(tag);
    if (rs == ZQ_RSNoError && bytes == 0)
        rs = ZQ_RSDisconnected;
    if (rs != ZQ_RSNoError) {
        drive(a, readMessageFailed(a, rs));
        return;
    }
    const char *data = reinterpret_cast<const char *>(a->readBuff);
    if (a->statusDone == kLiteral) {
        size_t taken = 0;
        rs = feedLiteral(a, data, bytes, &taken);
        if (rs != ZQ_RSNoError && rs != ZQ_RSIncomplete) {
            drive(a, readMessageFailed(a, rs));
            return;
        }
        if (rs == ZQ_RSNoError) {
            a->statusDone = kLineRest;
            a->reply.assign(data + taken, bytes - taken);
        }
    } else {
        a->reply.append(data, bytes);
    }
    size_t from = 0;
    while (a->statusDone != kLiteral) {
        const char *start = a->reply.data();
        const char *end = start + a->reply.size();
        if (a->statusDone == kLineRest) {
            const size_t crlf = a->reply.find("\r\n", from);
            if (crlf == std::string::npos)
                break;
            from = crlf + 2;
            a->statusDone = kToTagged;
            continue;
        }
        ZQ_Email_IMAPLine line;
        rs = ZQ_Email_IMAPLineRead(a->imapTag, start + from, end, &line);
        if (a->statusDone == kFindLiteral && line.lit != nullptr && (rs == ZQ_RSNoError || rs == ZQ_RSIncomplete)) {
            int nr = 0;
            char word[8] = "";
            if (sscanf(std::string(line.text, line.lit).c_str(), "%d %7s", &nr, word) == 2 &&
                strcmp(word, "FETCH") == 0) {
                rs = ZQ_Email_MessagePrepare(a, "IMAP", FALSE);
                if (rs != ZQ_RSNoError) {
                    drive(a, readMessageFailed(a, rs));
                    return;
                }
                a->messageLeft = line.litBytes;
                const size_t at = static_cast<size_t>(line.lit - start);
                size_t taken = 0;
                rs = feedLiteral(a, line.lit, a->reply.size() - at, &taken);
                if (rs != ZQ_RSNoError && rs != ZQ_RSIncomplete) {
                    drive(a, readMessageFailed(a, rs));
                    return;
                }
                a->statusDone = rs == ZQ_RSNoError ? kLineRest : kLiteral;
                a->reply.erase(0, at + taken);
                from = 0;
                continue;
            }
        }
        if (rs == ZQ_RSIncomplete)
            break;
        if (rs != ZQ_RSNoError) {
            drive(a, readMessageFailed(a, rs));
            return;
        }
        from = static_cast<size_t>(line.next - start);
        if (line.tagged) {
            if (!line.ok)
                errorResponse(a, line.text, static_cast<size_t>(line.end - line.text));
            if (!line.ok || a->statusDone == kFindLiteral) {
                drive(a, readMessageFailed(a, line.ok ? ZQ_RSUnexpectedResponse : ZQ_RSRejected));
                return;
            }
            a->reply.clear();
            rs = ZQ_Email_MessageEvent(a);
            if (rs != ZQ_RSNoError)
                ZQ_TRACE_FAIL(kClient.trace, "message of %s not recorded (%s)", a->address, ZQ_RS_ToString(rs));
            drive(a, ImapEventOk);
            return;
        }
    }
    if (a->statusDone != kLiteral) {
        a->reply.erase(0, from);
        if (a->reply.size() > kReplyMax) {
            drive(a, readMessageFailed(a, ZQ_RSBufferOverflow));
            return;
        }
    }
    if (receive(a, readMessageComplete) != 0)
        drive(a, readMessageFailed(a, ZQ_RSDisconnected));
}

int parseSelect(ZQ_Email_Account *a)
{
    if (a->messages == 0) {
        ZQ_Email_AccountMessagesClear(a);
        return ImapEventNoWork;
    }
    return ImapEventOk;
}

int parseSearch(ZQ_Email_Account *a)
{
    if (a->messages == 0) {
        ZQ_Email_AccountMessagesClear(a);
        return ImapEventNoWork;
    }
    return ImapEventOk;
}

int parseFetchId(ZQ_Email_Account *a)
{
    return a->imapNumbers.empty() ? ImapEventOk : ImapEventMoreIds;
}

int parseStore(ZQ_Email_Account *a)
{
    if (a->deleteList.empty())
        return ImapEventFailed;
    ZQ_RS rs = ZQ_Email_DeleteAccepted(a);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kClient.trace, "STORE: reference not removed (%s)", ZQ_RS_ToString(rs));
    return ImapEventOk;
}

int readReply(ZQ_Email_Account *a, ZQ_Engine_IOCompletion completion)
{
    a->reply.clear();
    if (receive(a, completion) != 0)
        return protocolFailure(a, ZQ_RSDisconnected);
    return 0;
}

}  // namespace

ZQ_RS ZQ_Email_IMAPModuleInit(void)
{
    recvTimeout = ZQ_Email_ConfigTimeout("/module/email/imap");
    return ZQ_RSNoError;
}

int _IMAP_Lookup(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    /* A new run: nothing of a failed one is acted on. */
    a->readParse = nullptr;
    a->imapNumbers.clear();
    a->imapValidity = 0;
    a->retrieveList.clear();
    a->deleteList.clear();
    return ZQ_Email_ClientLookup<kClient>(a);
}

int _IMAP_ReadOne(void *tag)
{
    return readReply(acct(tag), readOneComplete);
}

int _IMAP_ReadMulti(void *tag)
{
    return readReply(acct(tag), readMultiComplete);
}

int _IMAP_ReadMessage(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    a->statusDone = kFindLiteral;
    return readReply(a, readMessageComplete);
}

int _IMAP_WriteLOGIN(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    std::string user(2 * strlen(a->config.user) + 3, '\0');
    std::string password(2 * a->config.password.size() + 3, '\0');
    const int u = ZQ_Email_IMAPQuote(a->config.user, &user[0], user.size());
    const int p = ZQ_Email_IMAPQuote(a->config.password.c_str(), &password[0], password.size());
    if (u < 0 || p < 0 || strlen(a->config.password.c_str()) != a->config.password.size()) {
        ZQ_TRACE_FAIL(kClient.trace, "LOGIN: user or password not sendable");
        return ImapEventFailed;
    }
    user.resize(static_cast<size_t>(u));
    password.resize(static_cast<size_t>(p));
    return send(a, "LOGIN " + user + " " + password);
}

int _IMAP_WriteSELECT(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    a->messages = 0;
    a->readParse = parseSelect;
    return send(a, "SELECT INBOX");
}

int _IMAP_WriteSEARCH(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    a->messages = 0;
    a->imapNumbers.clear();
    a->readParse = parseSearch;
    return send(a, "SEARCH UNSEEN");
}

int _IMAP_WriteFETCHId(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    a->messages = 0;
    std::string numbers;
    for (int i = 0; i < kIdsPerFetch && !a->imapNumbers.empty(); i++) {
        if (i > 0)
            numbers += ",";
        numbers += std::to_string(a->imapNumbers.front());
        a->imapNumbers.pop_front();
    }
    if (numbers.empty())
        return ImapEventFailed;
    a->readParse = parseFetchId;
    return send(a, "FETCH " + numbers + " (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
}

int _IMAP_SelectActions(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    if (ZQ_Email_AccountChooseWork(a) != ZQ_RSNoError)
        return ImapEventFailed;
    return ZQ_Email_ClientNextWork<kClient>(a);
}

int _IMAP_NextAction(void *tag)
{
    return ZQ_Email_ClientNextWork<kClient>(acct(tag));
}

int _IMAP_WriteFETCHHdr(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    if (a->retrieveList.empty())
        return ImapEventNoWork;
    a->messageBody = 0;
    return send(a, "FETCH " + std::to_string(a->retrieveList.front()->nr) + " BODY.PEEK[HEADER]");
}

int _IMAP_WriteFETCHBody(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    if (a->retrieveList.empty())
        return ImapEventNoWork;
    a->messageBody = 1;
    return send(a, "FETCH " + std::to_string(a->retrieveList.front()->nr) + " BODY.PEEK[]");
}

int _IMAP_WriteSTOREDelete(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    if (a->deleteList.empty())
        return ImapEventNoWork;
    a->messageBody = 0;
    a->readParse = parseStore;
    return send(a, "STORE " + std::to_string(a->deleteList.front()->nr) + " +FLAGS (\\Deleted)");
}

/* The reply to CLOSE: the mail flagged \Deleted is expunged, its
 * references go (a failed CLOSE or a session ending before keeps them, so
 * that it is not fetched again). */
static int parseClose(ZQ_Email_Account *a)
{
    ZQ_RS rs = ZQ_Email_DeletionsDone(a);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kClient.trace, "CLOSE: references of expunged mail not removed (%s)", ZQ_RS_ToString(rs));
    return ImapEventOk;
}

int _IMAP_WriteCLOSE(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    a->readParse = parseClose;
    return send(a, "CLOSE");
}

int _IMAP_WriteLOGOUT(void *tag)
{
    return send(acct(tag), "LOGOUT");
}

/* Incidents 600 to 604 and 650; ports 143 and 993; replies read here,
 * chunk by chunk (no line reader); a failed lookup completion only traced,
 * failed send completions and connects traced, the protocol exception
 * names the user. */
const ZQ_Email_Client ZQ_Email_IMAPClient = {
    "EMAIL:IMAP", "Email-IMAP", 600, 601, 602, 603, 604, 650, 143, 993, &recvTimeout, 0, false, true, true,
    _IMAP_Start, ImapEventOk, ImapEventFailed, ImapEventNoWork, ImapEventFetchHeader, ImapEventFetchMessage,
    ImapEventDelete,
};
