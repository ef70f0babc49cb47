/* The POP3 machine's actions and the completions of the operations they
 * start. Replies are read line by line through the line reader (one-line
 * replies and the UIDL listing, of any number of lines); the text of a
 * TOP or RETR reply is read in chunks and fed to the message parser,
 * which finds its end. */
#include <stdio.h>
#include <string.h>

#include "email_internal.h"
#include "email_pop3.h"
#include "zq_alert.h"
#include "zq_dns.h"
#include "zq_facade.h"
#include "zq_ssl.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "EMAIL:POP3";
const char kAlert[] = "Email-POP3";
enum {
    kSessionAborted = 620,
    kErrorResponse = 621,
    kProtocolException = 622,
    kLookupFailed = 623,
    kConnectFailed = 624,
    kSessionOk = 651,
};
/* Longest reply line read (an id of a listing line is at most 70). */
constexpr uint32_t kLineMax = 4096;
constexpr size_t kIdMax = 127;
/* Receives of one fetch reply after which the messages read before it are
 * recorded (16 of at most 4 KiB each). */
constexpr uint32_t kRecordAfterReceives = 16;

int32_t recvTimeout = 10;

ZQ_Email_Account *acct(void *tag)
{
    return static_cast<ZQ_Email_Account *>(tag);
}

void drive(ZQ_Email_Account *a, int event)
{
    _POP3_Start(a->state, event, a, &a->state);
}

void protocolIncident(ZQ_Email_Account *a, ZQ_RS rs)
{
    ZQ_Email_Incident(a, kAlert, kProtocolException, 3, 2, ZQ_Engine_AlertParamString(a->config.user),
                      ZQ_Engine_AlertParamString(ZQ_RS_ToString(rs)));
}

int send(ZQ_Email_Account *a, const std::string &command);

void writeComplete(void *tag, ZQ_RS rs, uint32_t)
{
    drive(acct(tag), rs == ZQ_RSNoError ? Pop3EventOk : Pop3EventFailed);
}

int send(ZQ_Email_Account *a, const std::string &command)
{
    a->writeBuff = command + "\r\n";
    ZQ_RS rs = a->tcp->send(&a->socket, static_cast<uint32_t>(a->writeBuff.size()), a->writeBuff.data(),
                            writeComplete, a);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "send: %s", ZQ_RS_ToString(rs));
        return Pop3EventFailed;
    }
    return 0;
}

void lookupComplete(void *tag, ZQ_RS rs)
{
    ZQ_Email_Account *a = acct(tag);
    if (rs != ZQ_RSNoError)
        ZQ_Email_Incident(a, kAlert, kLookupFailed, 3, 1, ZQ_Engine_AlertParamString(a->config.server));
    drive(a, rs == ZQ_RSNoError ? Pop3EventOk : Pop3EventFailed);
}

void connectComplete(void *tag, ZQ_RS rs)
{
    ZQ_Email_Account *a = acct(tag);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Email_LinesOpen(a, static_cast<uint32_t>(recvTimeout), kLineMax);
    if (rs != ZQ_RSNoError)
        ZQ_Email_Incident(a, kAlert, kConnectFailed, 3, 3, ZQ_Engine_AlertParamString(a->config.server),
                          ZQ_Engine_AlertParamString(a->ip.ip), ZQ_Engine_AlertParamULong(a->ip.port));
    drive(a, rs == ZQ_RSNoError ? Pop3EventOk : Pop3EventFailed);
}

void readOneComplete(void *tag, ZQ_RS rs, const char *line, uint32_t length)
{
    ZQ_Email_Account *a = acct(tag);
    ZQ_Email_ReplyParser parse = a->readParse;
    a->readParse = nullptr;
    if (rs != ZQ_RSNoError) {
        protocolIncident(a, rs);
        drive(a, Pop3EventFailed);
        return;
    }
    a->reply.assign(line, length);
    if (ZQ_Email_POP3Positive(line, length)) {
        drive(a, parse != nullptr ? parse(a) : Pop3EventOk);
        return;
    }
    if (ZQ_Email_POP3Negative(line, length))
        ZQ_Email_Incident(a, kAlert, kErrorResponse, 3, 2, ZQ_Engine_AlertParamString(a->config.user),
                          ZQ_Engine_AlertParamStringN(line, length));
    drive(a, Pop3EventFailed);
}

int readLine(ZQ_Email_Account *a, ZQ_Engine_LineCompletion completion)
{
    ZQ_RS rs = a->lines != nullptr ? ZQ_Engine_LineRead(a->lines, completion, a) : ZQ_RSWrongState;
    if (rs != ZQ_RSNoError) {
        protocolIncident(a, rs);
        return Pop3EventFailed;
    }
    return 0;
}

/* The UIDL listing: the status line, then one line per message up to ".". */
void readMultiComplete(void *tag, ZQ_RS rs, const char *line, uint32_t length)
{
    ZQ_Email_Account *a = acct(tag);
    if (rs != ZQ_RSNoError) {
        a->readParse = nullptr;
        protocolIncident(a, rs);
        drive(a, Pop3EventFailed);
        return;
    }
    if (!a->statusDone) {
        if (!ZQ_Email_POP3Positive(line, length)) {
            a->readParse = nullptr;
            ZQ_Email_Incident(a, kAlert, kErrorResponse, 3, 2, ZQ_Engine_AlertParamString(a->config.user),
                              ZQ_Engine_AlertParamStringN(line, length));
            drive(a, Pop3EventFailed);
            return;
        }
        a->statusDone = 1;
        a->messages = 0;
    } else if (length == 1 && line[0] == '.') {
        ZQ_Email_ReplyParser parse = a->readParse;
        a->readParse = nullptr;
        drive(a, parse != nullptr ? parse(a) : Pop3EventOk);
        return;
    } else {
        const char *text = length >= 2 && line[0] == '.' ? line + 1 : line;
        int nr = 0;
        char id[kIdMax + 1];
        if (ZQ_Email_POP3ParseUidl(text, &nr, id, kIdMax) != 0 ||
            ZQ_Email_AccountMessageSeen(a, nr, id, nullptr) != ZQ_RSNoError) {
            a->readParse = nullptr;
            protocolIncident(a, ZQ_RSUnexpectedResponse);
            drive(a, Pop3EventFailed);
            return;
        }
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
        ZQ_TRACE_FAIL(kTrace, "messages of %s not recorded (%s)", a->address, ZQ_RS_ToString(rs));
}

int readMessageFailed(ZQ_Email_Account *a, ZQ_RS rs)
{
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
    if (rs == ZQ_RSIncomplete) {
        /* A reply that takes many receives (a large message, a slow
         * server): the messages read before it are recorded while the rest
         * comes. */
        if (++a->pop3Receives == kRecordAfterReceives)
            record(a);
        rs = ZQ_Email_MessageReceive(a, static_cast<uint32_t>(recvTimeout), readMessageComplete);
        if (rs == ZQ_RSNoError)
            return;
    }
    if (rs != ZQ_RSNoError) {
        drive(a, readMessageFailed(a, rs));
        return;
    }
    sendAhead(a);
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
        ZQ_TRACE_FAIL(kTrace, "DELE: not marked (%s)", ZQ_RS_ToString(rs));
    return Pop3EventOk;
}

int nextEvent(ZQ_Email_Account *a)
{
    if (a->retrieveList.empty())
        record(a);
    switch (ZQ_Email_AccountNextWork(a)) {
    case ZQ_EMAIL_WORK_HEADER:
        return Pop3EventFetchHeader;
    case ZQ_EMAIL_WORK_MESSAGE:
        return Pop3EventFetchMessage;
    case ZQ_EMAIL_WORK_DELETE:
        return Pop3EventDelete;
    default:
        return Pop3EventNoWork;
    }
}

}  // namespace

ZQ_RS ZQ_Email_POP3ModuleInit(void)
{
    recvTimeout = ZQ_Email_ConfigTimeout("/module/email/pop3");
    return ZQ_RSNoError;
}

int _POP3_Noop(void *)
{
    return 0;
}

int _POP3_Lookup(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    a->pop3Ahead = 0;
    a->pop3AheadState = AheadNone;
    a->pop3AheadAwaited = 0;
    const char *server = a->config.server;
    ZQ_RS rs = ZQ_Email_ServerLookup(a, lookupComplete);
    if (rs == ZQ_RSNoError)
        return Pop3EventOk;
    if (rs == ZQ_RSOperationPending)
        return 0;
    ZQ_Email_Incident(a, kAlert, kLookupFailed, 3, 1, ZQ_Engine_AlertParamString(server));
    return Pop3EventFailed;
}

int _POP3_Connect(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    ZQ_RS rs = ZQ_Email_ServerConnect(a, 110, 995, connectComplete);
    return rs == ZQ_RSNoError ? 0 : Pop3EventFailed;
}

int _POP3_ReadOne(void *tag)
{
    return readLine(acct(tag), readOneComplete);
}

int _POP3_ReadMulti(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    a->statusDone = 0;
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
    if (ZQ_Email_AccountChooseWork(a) != ZQ_RSNoError)
        return Pop3EventFailed;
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
        ZQ_TRACE_FAIL(kTrace, "QUIT: references of deleted mail not removed (%s)", ZQ_RS_ToString(rs));
    ZQ_Email_RunSucceeded(a, kAlert, kSessionOk);
    return 0;
}

int _POP3_Abort(void *tag)
{
    ZQ_Email_RunFailed(acct(tag));
    return 0;
}

int _POP3_Unknown(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    ZQ_Email_Incident(a, kAlert, kSessionAborted, 3, 0);
    ZQ_Email_RunFailed(a);
    return 0;
}
