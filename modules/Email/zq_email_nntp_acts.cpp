/* The NNTP machine's actions and the completions of the operations they
 * start. Replies are read line by line through the line reader: one-line
 * replies, and the XHDR listing of any number of lines, each marked as it
 * arrives. The reply to HEAD or ARTICLE is read in chunks: its status line
 * is examined as soon as it is complete (an error reply ends the run at
 * once), and the article is fed to the message parser, which finds its
 * end. */
#include <stdio.h>
#include <string.h>

#include "email_client.h"
#include "email_internal.h"
#include "email_nntp.h"
#include "zq_alert.h"
#include "zq_facade.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

/* Longest reply line read; a longer listing line is passed over. */
constexpr uint32_t kLineMax = 4096;
constexpr size_t kIdMax = 127;

int32_t recvTimeout = 10;

constexpr const ZQ_Email_Client &kClient = ZQ_Email_NNTPClient;

constexpr auto acct = ZQ_Email_AccountOf;
constexpr auto drive = ZQ_Email_ClientDrive<kClient>;

constexpr auto protocolFailure = ZQ_Email_ClientProtocolFailure<kClient>;

int errorResponse(ZQ_Email_Account *a, const std::string &line)
{
    ZQ_Email_Incident(a, kClient.alert, kClient.errorResponse, 3, 1,
                      ZQ_Engine_AlertParamStringN(line.data(), static_cast<uint32_t>(line.size())));
    return NntpEventFailed;
}

bool positive(int status)
{
    return status >= 200 && status <= 299;
}

bool hasCredentials(const ZQ_Email_Account *a)
{
    return a->config.user[0] != 0;
}

int send(ZQ_Email_Account *a, const std::string &command, ZQ_Email_ReplyParser parse)
{
    a->readParse = parse;
    const int event = ZQ_Email_ClientWrite<kClient>(a, command);
    if (event != 0)
        a->readParse = nullptr;
    return event;
}

constexpr auto readLine = ZQ_Email_ClientReadLine<kClient>;

/* A one-line reply: the command's parser judges it when it has one, else
 * any 2xx reply is good. */
void readOneComplete(void *tag, ZQ_RS rs, const char *line, uint32_t length)
{
    ZQ_Email_Account *a = acct(tag);
    ZQ_Email_ReplyParser parse = a->readParse;
    a->readParse = nullptr;
    if (rs != ZQ_RSNoError) {
        drive(a, protocolFailure(a, rs));
        return;
    }
    a->reply.assign(line, length);
    if (parse != nullptr) {
        drive(a, parse(a));
        return;
    }
    drive(a, positive(ZQ_Email_NNTPStatus(line, length)) ? NntpEventOk : errorResponse(a, a->reply));
}

/* The XHDR listing: the status line, then one line per article up to ".";
 * each article line is marked as it arrives. */
void readMultiComplete(void *tag, ZQ_RS rs, const char *line, uint32_t length)
{
    ZQ_Email_Account *a = acct(tag);
    if (rs == ZQ_RSBufferOverflow && a->statusDone) {
        /* A listing line longer than any id of ours: no article of ours. */
        ZQ_TRACE_WARN(kClient.trace, "XHDR: over-long line passed over");
        a->messages++;
    } else if (rs != ZQ_RSNoError) {
        a->readParse = nullptr;
        drive(a, protocolFailure(a, rs));
        return;
    } else if (!a->statusDone) {
        if (!positive(ZQ_Email_NNTPStatus(line, length))) {
            a->readParse = nullptr;
            drive(a, errorResponse(a, std::string(line, length)));
            return;
        }
        a->statusDone = 1;
        a->messages = 0;
    } else if (length == 1 && line[0] == '.') {
        drive(a, ZQ_Email_ReplyParsed(a, NntpEventOk));
        return;
    } else {
        const char *text = ZQ_Email_Unstuffed(line, length);
        int nr = 0;
        char id[kIdMax + 1];
        const int found = ZQ_Email_NNTPParseXhdr(text, length - static_cast<uint32_t>(text - line), &nr, id, kIdMax);
        if (found < 0) {
            ZQ_TRACE_FAIL(kClient.trace, "XHDR: unreadable line");
            a->readParse = nullptr;
            drive(a, NntpEventFailed);
            return;
        }
        if (found == 0) {
            ZQ_TRACE_WARN(kClient.trace, "XHDR: article %d without a Message-ID of ours", nr);
        } else if (ZQ_Email_AccountMessageSeen(a, nr, id, nullptr) != ZQ_RSNoError) {
            ZQ_TRACE_FAIL(kClient.trace, "XHDR: article %d not marked", nr);
            a->readParse = nullptr;
            drive(a, NntpEventFailed);
            return;
        }
        a->messages++;
    }
    const int event = readLine(a, readMultiComplete);
    if (event != 0)
        drive(a, event);
}

int readMessageFailed(ZQ_Email_Account *a, ZQ_RS rs)
{
    ZQ_Email_MessageAbandon(a);
    return protocolFailure(a, rs);
}

int positiveLine(const char *line, size_t length)
{
    return positive(ZQ_Email_NNTPStatus(line, length));
}

/* The reply to HEAD or ARTICLE: its status line, then the article up to
 * its "." line, fed to the parser chunk by chunk. */
void readMessageComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_Email_Account *a = acct(tag);
    rs = ZQ_Email_MessageReadChunk(a, rs, bytes, positiveLine, "NNTP");
    if (ZQ_Email_MessageReceiveOn(a, &rs, static_cast<uint32_t>(recvTimeout), readMessageComplete))
        return;
    if (rs != ZQ_RSNoError) {
        drive(a, readMessageFailed(a, rs));
        return;
    }
    rs = ZQ_Email_MessageEvent(a);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kClient.trace, "article of %s not recorded (%s)", a->address, ZQ_RS_ToString(rs));
    drive(a, a->retrieveList.empty() ? NntpEventOk : NntpEventNext);
}

/* MODE READER: a 2xx reply, or the "unknown command" of a server that
 * has no such mode, goes on; a server that wants authentication at once
 * gets it when the account has a user. */
int parseMode(ZQ_Email_Account *a)
{
    const int status = ZQ_Email_NNTPStatus(a->reply.data(), a->reply.size());
    if (positive(status) || status == 500)
        return hasCredentials(a) ? NntpEventAuthenticate : NntpEventOk;
    if (status == 480 && hasCredentials(a))
        return NntpEventAuthenticate;
    return errorResponse(a, a->reply);
}

/* AUTHINFO USER: 281 accepted at once, 381 the password is wanted. */
int parseAuthUser(ZQ_Email_Account *a)
{
    const int status = ZQ_Email_NNTPStatus(a->reply.data(), a->reply.size());
    if (status == 281)
        return NntpEventOk;
    if (status == 381)
        return NntpEventAuthenticate;
    return errorResponse(a, a->reply);
}

int parseAuthPass(ZQ_Email_Account *a)
{
    return ZQ_Email_NNTPStatus(a->reply.data(), a->reply.size()) == 281 ? NntpEventOk : errorResponse(a, a->reply);
}

int parseGroup(ZQ_Email_Account *a)
{
    if (!positive(ZQ_Email_NNTPStatus(a->reply.data(), a->reply.size())))
        return errorResponse(a, a->reply);
    int count = 0, first = 0, last = 0;
    if (ZQ_Email_NNTPParseGroup(a->reply.data(), a->reply.size(), &count, &first, &last) != 0) {
        ZQ_TRACE_FAIL(kClient.trace, "GROUP: reply without count, first and last");
        return NntpEventFailed;
    }
    a->messages = count;
    a->countFound = static_cast<uint32_t>(count);
    if (count == 0 || last < first) {
        ZQ_Email_AccountMessagesClear(a);
        return NntpEventNoWork;
    }
    /* The newest MAXMESSAGES articles. */
    const long long newest = static_cast<long long>(last) - a->config.maxMessages + 1;
    a->nntpFirst = first < newest ? static_cast<int>(newest) : first;
    a->nntpLast = last;
    return NntpEventOk;
}

int parseXhdr(ZQ_Email_Account *a)
{
    if (a->messages == 0) {
        ZQ_Email_AccountMessagesClear(a);
        return NntpEventNoWork;
    }
    return NntpEventOk;
}

int fetch(ZQ_Email_Account *a, const char *command, uint8_t body)
{
    if (a->retrieveList.empty())
        return NntpEventNoWork;
    a->messageBody = body;
    return send(a, std::string(command) + " " + std::to_string(a->retrieveList.front()->nr), nullptr);
}

}  // namespace

ZQ_RS ZQ_Email_NNTPModuleInit(void)
{
    recvTimeout = ZQ_Email_ConfigTimeout("/module/email/nntp");
    return ZQ_RSNoError;
}

int _NNTP_Lookup(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    /* A new run: nothing of a failed one is acted on. */
    a->readParse = nullptr;
    a->retrieveList.clear();
    a->deleteList.clear();
    return ZQ_Email_ClientLookup<kClient>(a);
}

int _NNTP_ReadOne(void *tag)
{
    return readLine(acct(tag), readOneComplete);
}

int _NNTP_ReadMulti(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    a->statusDone = 0;
    return readLine(a, readMultiComplete);
}

int _NNTP_ReadMessage(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    ZQ_RS rs = ZQ_Email_MessageReadStart(a, static_cast<uint32_t>(recvTimeout), readMessageComplete);
    return rs == ZQ_RSNoError ? 0 : readMessageFailed(a, rs);
}

int _NNTP_WriteMODE(void *tag)
{
    return send(acct(tag), "MODE READER", parseMode);
}

int _NNTP_WriteAUTHUSER(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    return send(a, std::string("AUTHINFO USER ") + a->config.user, parseAuthUser);
}

int _NNTP_WriteAUTHPASS(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    return send(a, "AUTHINFO PASS " + a->config.password, parseAuthPass);
}

int _NNTP_WriteGROUP(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    return send(a, std::string("GROUP ") + a->address, parseGroup);
}

int _NNTP_WriteXHDR(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    a->messages = 0;
    return send(a, "XHDR Message-ID " + std::to_string(a->nntpFirst) + "-" + std::to_string(a->nntpLast),
                parseXhdr);
}

int _NNTP_WriteQUIT(void *tag)
{
    return send(acct(tag), "QUIT", nullptr);
}

int _NNTP_SelectNext(void *tag)
{
    ZQ_Email_Account *a = acct(tag);
    if (ZQ_Email_AccountChooseWork(a) != ZQ_RSNoError)
        return NntpEventFailed;
    a->deleteList.clear(); /* news is never deleted */
    if (a->retrieveList.empty())
        return NntpEventNoWork;
    return a->config.retrieve ? NntpEventFetchArticle : NntpEventFetchHead;
}

int _NNTP_WriteHEAD(void *tag)
{
    return fetch(acct(tag), "HEAD", 0);
}

int _NNTP_WriteARTICLE(void *tag)
{
    return fetch(acct(tag), "ARTICLE", 1);
}

/* Incidents 610 to 614 and 652; ports 119 and 563; a failed lookup
 * completion raises its incident, failed send completions and connects
 * are traced, the protocol exception does not name the user. News is
 * never deleted: no delete event. */
const ZQ_Email_Client ZQ_Email_NNTPClient = {
    "EMAIL:NNTP", "Email-NNTP", 610, 611, 612, 613, 614, 652, 119, 563, &recvTimeout, kLineMax, true, true, false,
    _NNTP_Start, NntpEventOk, NntpEventFailed, NntpEventNoWork, NntpEventFetchHead, NntpEventFetchArticle,
    NntpEventNoWork,
};
