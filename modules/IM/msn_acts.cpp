/* The MSN notification-server session: sign-on with the MD5 challenge, the
 * command loop, and switchboard requests for queued messages. */
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "msn_internal.h"
#include "msn_line.h"
#include "zq_alert.h"
#include "zq_process.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "IM:MSN";
const char kAlertModule[] = "IM-MSN";

// Machine actions and reply parsers get the account pointer itself as context, while completions
// carry a handle tag and must go through ZQ_IM_AccountOfTag, since the account may be gone by the
// time they arrive.
ZQ_IM_Account *account(void *context)
{
    return static_cast<ZQ_IM_Account *>(context);
}

// A handle of two zeros means "none". On a->socket it also marks that there is no connection,
// which is how late completions are recognised and dropped.
bool isNull(const ZQ_Res_Handle &h)
{
    return h.l1 == 0 && h.l2 == 0;
}

// Raises an alert incident with the account's user, type and address in front of any extra
// parameters. It is a macro so that __FILE__ and __LINE__ name the caller, and ## drops the comma
// when no extras are given.
#define MSN_INCIDENT(a, level, id, ...)                                                                           \
    ZQ_Engine_AlertIncident(level, __FILE__, __LINE__,                                                         \
                            ZQ_Engine_AlertIncidentParamsFunc(kAlertModule, id, (a)->user, (a)->accountType,   \
                                                              (a)->address, ##__VA_ARGS__))

// Works with or without an open socket. Clearing the handle makes completions still under way
// return early, and resetting the parser and the read pointers keeps leftover bytes of one
// connection from being parsed as replies on the next.
void closeSocket(ZQ_IM_Account *a)
{
    if (!isNull(a->socket))
        a->tcp->close(&a->socket);
    a->socket = ZQ_Res_Handle{0, 0};
    a->readParse = nullptr;
    a->io.readBuffPtr = a->io.readBuffParsed = a->io.readBuff;
    a->io.readBuffFree = ZQ_IM_BUFF;
}

// Completion of a sign-on command's write: only the outcome of the write is reported here. The
// reply is read separately by _MSN_ReadOne and judged by the parser that writeCommand stored.
void writeComplete(void *tag, ZQ_RS rs, uint32_t)
{
    ZQ_IM_Account *a = ZQ_IM_AccountOfTag(tag);
    if (a == nullptr || isNull(a->socket))
        return;
    ZQ_IM_MSNFeed(a, rs == ZQ_RSNoError ? MsnEventOk : MsnEventFail);
}

/* Writes "<command> <next transaction number>[ <arguments>]" with its
 * reply parser. Arguments holding a line end are refused. */
int writeCommand(ZQ_IM_Account *a, ZQ_IM_MSNParseFunc parse, ZQ_Engine_IOCompletion done, const char *command,
                 const char *arg = nullptr)
{
    // A line end inside an argument would finish the command early and turn the rest into a second
    // command.
    if (arg && strpbrk(arg, "\r\n"))
        return MsnEventFail;
    // The number is raised before formatting, so a->msn.tid stays that of the latest command and
    // replyHead can compare replies with it. If it becomes 1, VER with "MSNP2" gives "VER 1
    // MSNP2\r\n", 13 bytes; without an argument the space before it is left out too.
    a->msn.tid++;
    const int n = snprintf(reinterpret_cast<char *>(a->io.writeBuff), ZQ_IM_BUFF, "%s %u%s%s\r\n", command,
                           a->msn.tid, arg ? " " : "", arg ? arg : "");
    // snprintf returns the length it wanted to write, so a result of ZQ_IM_BUFF or more means the
    // command was cut and lost its line end.
    if (n < 0 || n >= ZQ_IM_BUFF)
        return MsnEventFail;
    a->io.writeBuffUsed = static_cast<uint32_t>(n);
    // Stored before the send so that it is in place whenever the reply is read. A null parser, as
    // for XFR, leaves the reply to the command loop.
    a->readParse = parse;
    ZQ_RS rs = a->tcp->send(&a->socket, a->io.writeBuffUsed, a->io.writeBuff, done, ZQ_IM_AccountTag(a));
    return rs == ZQ_RSNoError ? 0 : MsnEventFail;
}

/* Reads "%3s %d %Ns" style replies: the command, the transaction number
 * and the next word; the rest after them in rest. */
bool replyHead(const char *line, uint32_t length, const char *command, uint32_t tid, const char **rest,
               uint32_t *restLength)
{
    // The line is copied because sscanf needs a terminator. The extra byte leaves room for it
    // after a line of the full ZQ_IM_BUFF bytes, the limit that nextCommand passes on.
    char text[ZQ_IM_BUFF + 1];
    memcpy(text, line, length);
    text[length] = 0;
    char cmd[4] = {};
    unsigned long n = 0;
    int used = 0;
    // %n gives the offset of the first byte after the number and its blanks. For "USR 3 MD5 S abc"
    // with tid 3, used is 6 and the rest is "MD5 S abc", 15 - 6 = 9 bytes. A reply with another
    // command or number is refused.
    if (sscanf(text, "%3s %lu %n", cmd, &n, &used) < 2 || used == 0 || strcmp(cmd, command) != 0 || n != tid)
        return false;
    *rest = line + used;
    *restLength = length - static_cast<uint32_t>(used);
    return true;
}

// Compares the whole rest, not a prefix: "MSNP2" matches, while "MSNP2 X" fails on its length.
bool restIs(const char *rest, uint32_t length, const char *word)
{
    return strlen(word) == length && memcmp(rest, word, length) == 0;
}

/* A reply "<command> <tid> <word>" to the last command. */
int expectReply(void *context, const char *line, uint32_t length, const char *command, const char *word)
{
    ZQ_IM_Account *a = account(context);
    const char *rest;
    uint32_t n;
    return replyHead(line, length, command, a->msn.tid, &rest, &n) && restIs(rest, n, word) ? MsnEventOk
                                                                                          : MsnEventFail;
}

int parseVER(void *context, const char *line, uint32_t length)
{
    return expectReply(context, line, length, "VER", "MSNP2");
}

int parseINF(void *context, const char *line, uint32_t length)
{
    return expectReply(context, line, length, "INF", "MD5");
}

// The server answers the user name either with a challenge, which leads to MsnEventChallenge, or
// with a referral to another notification server, which leads to MsnEventTransfer. Anything else
// fails the session.
int parseUSRI(void *context, const char *line, uint32_t length)
{
    ZQ_IM_Account *a = account(context);
    const char *rest;
    uint32_t n;
    if (replyHead(line, length, "USR", a->msn.tid, &rest, &n)) {
        // The length is tested first, so the memcmp stays inside the rest and n - 6 cannot wrap.
        // The challenge must be a single word of 2 to 31 characters.
        if (n < 8 || memcmp(rest, "MD5 S ", 6) != 0 || n - 6 > 31 || memchr(rest + 6, ' ', n - 6))
            return MsnEventFail;
        /* The answer: MD5 over the challenge and the password. */
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        unsigned int size = 0;
        // The && chain stops at the first failing step, including a context that could not be
        // allocated. The digest is kept in the account because _MSN_WriteUSRS sends it in the next
        // command.
        const bool ok = md && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1 &&
                        EVP_DigestUpdate(md, rest + 6, n - 6) == 1 &&
                        EVP_DigestUpdate(md, a->config.password, strlen(a->config.password)) == 1 &&
                        EVP_DigestFinal_ex(md, a->msn.digest, &size) == 1 && size == 16;
        EVP_MD_CTX_free(md);
        return ok ? MsnEventChallenge : MsnEventFail;
    }
    if (replyHead(line, length, "XFR", a->msn.tid, &rest, &n)) {
        char text[64];
        // At least one character must follow "NS ", and the address with its terminator must fit
        // text: n - 3 may be at most 63.
        if (n < 4 || n - 3 >= sizeof text || memcmp(rest, "NS ", 3) != 0)
            return MsnEventFail;
        memcpy(text, rest + 3, n - 3);
        text[n - 3] = 0;
        text[strcspn(text, " ")] = 0; /* the address is the first word */
        uint16_t port = 0;
        if (ZQ_IM_MSNAddressParse(text, ZQ_IM_MSN_PORT, a->config.address.ip, &port) != ZQ_RSNoError)
            return MsnEventFail;
        return MsnEventTransfer;
    }
    return MsnEventFail;
}

// Accepts "OK" alone or followed by a space and more words, so "OKAY" is refused. Both outcomes
// raise an incident, 813 for the accepted sign-on and 814 for the refused one.
int parseUSRS(void *context, const char *line, uint32_t length)
{
    ZQ_IM_Account *a = account(context);
    const char *rest;
    uint32_t n;
    if (replyHead(line, length, "USR", a->msn.tid, &rest, &n) && n >= 2 && memcmp(rest, "OK", 2) == 0 &&
        (n == 2 || rest[2] == ' ')) {
        MSN_INCIDENT(a, ZQ_ALERT_INFO, 813);
        return MsnEventOk;
    }
    MSN_INCIDENT(a, ZQ_ALERT_FAILURE, 814);
    return MsnEventFail;
}

int parseCHG(void *context, const char *line, uint32_t length)
{
    ZQ_IM_Account *a = account(context);
    const char *rest;
    uint32_t n;
    return replyHead(line, length, "CHG", a->msn.tid, &rest, &n) && n >= 3 && memcmp(rest, "NLN", 3) == 0
               ? MsnEventOk
               : MsnEventFail;
}

void readOneComplete(void *tag, ZQ_RS rs, uint32_t bytes);
void commandComplete(void *tag, ZQ_RS rs, uint32_t bytes);

// Compacting first reclaims the bytes already parsed. If there is still no room, the buffer is
// full of one command without an end, and waiting for more could not complete it.
ZQ_RS receive(ZQ_IM_Account *a, ZQ_Engine_IOCompletion done)
{
    ZQ_IM_BuffersCompact(&a->io);
    if (a->io.readBuffFree == 0)
        return ZQ_RSInvalidPDU;
    return a->tcp->recv(&a->socket, 0, a->io.readBuffFree, a->io.readBuffPtr, done, ZQ_IM_AccountTag(a));
}

/* Reads the next command out of the buffer: 0 with it, Pending, or a
 * failure. */
ZQ_RS nextCommand(ZQ_IM_Account *a, ZQ_IM_MSNCommand *c)
{
    // The bytes between readBuffParsed and readBuffPtr are those received but not yet consumed.
    // The parse pointer moves only past a complete command, so a partial one stays in place for
    // the next receive.
    const uint32_t avail = static_cast<uint32_t>(a->io.readBuffPtr - a->io.readBuffParsed);
    ZQ_RS rs = ZQ_IM_MSNCommandRead(reinterpret_cast<const char *>(a->io.readBuffParsed), avail, ZQ_IM_BUFF, c);
    if (rs == ZQ_RSNoError)
        a->io.readBuffParsed += c->size;
    return rs;
}

/* One reply out of the buffer for the stored parser, or more bytes. */
void readOneProcess(ZQ_IM_Account *a)
{
    ZQ_IM_MSNCommand c;
    ZQ_RS rs = nextCommand(a, &c);
    // An incomplete reply leaves readParse set, and readOneComplete comes back here with more
    // bytes.
    if (rs == ZQ_RSOperationPending) {
        if (receive(a, readOneComplete) != ZQ_RSNoError)
            ZQ_IM_MSNFeed(a, MsnEventFail);
        return;
    }
    if (rs != ZQ_RSNoError || c.error) {
        ZQ_IM_MSNFeed(a, MsnEventFail);
        return;
    }
    // The parser is taken out before the event is fed, because the feed may run the next
    // writeCommand, which stores its own parser; clearing afterwards would erase that one. Without
    // a parser, any reply that is not an error counts as Ok.
    ZQ_IM_MSNParseFunc parse = a->readParse;
    a->readParse = nullptr;
    ZQ_IM_MSNFeed(a, parse ? parse(a, c.line, c.lineLength) : MsnEventOk);
}

/* The account of a receive completion with the bytes taken into its
 * buffer; NULL when it is gone or the receive failed (then the session
 * fails). */
ZQ_IM_Account *received(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_IM_Account *a = ZQ_IM_AccountOfTag(tag);
    if (a == nullptr || isNull(a->socket))
        return nullptr;
    // A receive that ends without error but with zero bytes means the peer closed the connection,
    // so it fails the session as well.
    if (rs != ZQ_RSNoError || bytes == 0) {
        ZQ_IM_MSNFeed(a, MsnEventFail);
        return nullptr;
    }
    a->io.readBuffPtr += bytes;
    a->io.readBuffFree -= bytes;
    return a;
}

void readOneComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    if (ZQ_IM_Account *a = received(tag, rs, bytes))
        readOneProcess(a);
}

/* Works through the commands held, then receives more. */
void commandLoop(ZQ_IM_Account *a)
{
    for (;;) {
        ZQ_IM_MSNCommand c;
        ZQ_RS rs = nextCommand(a, &c);
        if (rs == ZQ_RSOperationPending)
            break;
        if (rs != ZQ_RSNoError || c.error) {
            ZQ_IM_MSNFeed(a, MsnEventFail);
            return;
        }
        // Unlike readOneProcess, this handles commands by their name, whether the server sent them
        // on its own or in reply to XFR.
        rs = ZQ_IM_MSN_NSCommandProcess(a, c.line, c.lineLength);
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_WARN(kTrace, "%s: command failed (%s)", a->address, ZQ_RS_ToString(rs));
            ZQ_IM_MSNFeed(a, MsnEventFail);
            return;
        }
        // Handling a command can change the session under the loop: an XFR to another notification
        // server feeds MsnEventTransfer, for example. Going on would then parse or receive on a
        // connection that is no longer in the online state.
        if (isNull(a->socket) || a->state != MsnStateOnline)
            return; /* the session ended or moved on */
    }
    if (receive(a, commandComplete) != ZQ_RSNoError)
        ZQ_IM_MSNFeed(a, MsnEventFail);
}

void commandComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    if (ZQ_IM_Account *a = received(tag, rs, bytes))
        commandLoop(a);
}

// Queued by readNext with fixed values when bytes were already held, so the status and byte count
// carry nothing. The account and socket are checked again because the session may have ended while
// this waited.
void bufferedCommands(void *tag, ZQ_RS, uint32_t)
{
    ZQ_IM_Account *a = ZQ_IM_AccountOfTag(tag);
    if (a != nullptr && !isNull(a->socket))
        commandLoop(a);
}

void bufferedReply(void *tag, ZQ_RS, uint32_t)
{
    ZQ_IM_Account *a = ZQ_IM_AccountOfTag(tag);
    if (a != nullptr && !isNull(a->socket))
        readOneProcess(a);
}

void connectComplete(void *tag, ZQ_RS rs)
{
    ZQ_IM_Account *a = ZQ_IM_AccountOfTag(tag);
    if (a == nullptr || isNull(a->socket))
        return;
    if (rs != ZQ_RSNoError) {
        MSN_INCIDENT(a, ZQ_ALERT_FAILURE, 812, ZQ_Engine_AlertParamString(a->config.server),
                     ZQ_Engine_AlertParamString(a->config.address.ip),
                     ZQ_Engine_AlertParamUShort(a->config.address.port));
        ZQ_IM_MSNFeed(a, MsnEventFail);
        return;
    }
    ZQ_IM_MSNFeed(a, MsnEventOk);
}

// Shared ending of failed and normal sessions; the caller then picks the retry rule.
void endSession(ZQ_IM_Account *a)
{
    ZQ_IM_MSN_SessionsClose(a);
    closeSocket(a);
    // writeXFRComplete returns early once the socket is gone and would not clear this flag. Left
    // at 1, it would keep _MSN_SendMessage from sending anything in the next session.
    a->sending = 0;
    ZQ_IM_AccountBuddiesDestroy(a);
}

// Ends the write of a switchboard request, not the request itself: the answer arrives later as an
// XFR command in the command loop. With the write buffer free again, messages still queued raise
// another MsnEventSend.
void writeXFRComplete(void *tag, ZQ_RS rs, uint32_t)
{
    ZQ_IM_Account *a = ZQ_IM_AccountOfTag(tag);
    if (a == nullptr || isNull(a->socket))
        return;
    a->sending = 0;
    if (rs != ZQ_RSNoError) {
        ZQ_IM_MSNFeed(a, MsnEventFail);
        return;
    }
    if (ZQ_IM_AccountMessageFirst(a) != nullptr)
        ZQ_IM_MSNFeed(a, MsnEventSend);
}

}  // namespace

// The numbers are, in order, the initial state and the start, stop and send events given to
// _MSN_Start. Server and port are defaults that ZQ_IM_MSNModuleInit replaces from the
// configuration keys.
_ZQ_IM_Module moduleMsn = {ZQ_IM_MSNModuleInit, "messenger.hotmail.com", ZQ_IM_MSN_PORT, _MSN_Start, 1, 1, 2, 3,
                           "MSN"};

ZQ_RS ZQ_IM_MSNModuleInit(_ZQ_IM_Module *module)
{
    ZQ_IM_ModuleKeysRead(module, "msn", "messenger.hotmail.com", ZQ_IM_MSN_PORT);
    return ZQ_RSNoError;
}

// Actions return the next event, or 0 when there is none or a completion will deliver it later.
int _MSN_Noop(void *)
{
    return 0;
}

// Ends the session as failed, so the wait before the next one grows with the failure count;
// _MSN_Reset instead clears the count.
int _MSN_Abort(void *context)
{
    ZQ_IM_Account *a = account(context);
    endSession(a);
    ZQ_IM_AccountRetry(a, true);
    return 0;
}

int _MSN_Reset(void *context)
{
    ZQ_IM_Account *a = account(context);
    endSession(a);
    ZQ_IM_AccountRetry(a, false);
    return 0;
}

int _MSN_Lookup(void *context)
{
    ZQ_IM_Account *a = account(context);
    ZQ_RS rs = ZQ_IM_AccountResolve(a);
    if (rs == ZQ_RSNoError)
        return MsnEventOk;
    // The lookup is still running, so no event is raised yet.
    if (rs == ZQ_RSOperationPending)
        return 0;
    MSN_INCIDENT(a, ZQ_ALERT_FAILURE, 811, ZQ_Engine_AlertParamString(a->config.server));
    return MsnEventFail;
}

// Also serves a transfer: the old socket is closed and the new address is already in
// config.address. The result comes through connectComplete.
int _MSN_Connect(void *context)
{
    ZQ_IM_Account *a = account(context);
    if (!isNull(a->socket))
        closeSocket(a);
    // Without an old socket closeSocket has not run here, so the read pointers are set in either
    // case.
    a->io.readBuffPtr = a->io.readBuffParsed = a->io.readBuff;
    a->io.readBuffFree = ZQ_IM_BUFF;
    // A port configured for the account wins over the module's; 0 means not configured.
    a->config.address.port = a->config.port ? a->config.port : a->module->port;
    ZQ_RS rs = a->tcp->socket(&a->socket);
    if (rs == ZQ_RSNoError)
        rs = a->tcp->connect(&a->socket, &a->config.address, connectComplete, ZQ_IM_AccountTag(a));
    if (rs != ZQ_RSNoError) {
        closeSocket(a);
        return MsnEventFail;
    }
    return 0;
}

// The sign-on commands share one pattern: the action writes the command and stores its parser,
// writeComplete reports the write, and _MSN_ReadOne gets the reply, whose parser supplies the next
// event.
int _MSN_WriteVER(void *context)
{
    return writeCommand(account(context), parseVER, writeComplete, "VER", "MSNP2");
}

int _MSN_WriteINF(void *context)
{
    return writeCommand(account(context), parseINF, writeComplete, "INF");
}

int _MSN_WriteUSRI(void *context)
{
    ZQ_IM_Account *a = account(context);
    // Words of a command are separated by spaces, so a name with a space would be read as two, and
    // an empty one would leave the argument out.
    if (a->config.user[0] == 0 || strchr(a->config.user, ' '))
        return MsnEventFail;
    char arg[ZQ_IM_NAME + 8];
    snprintf(arg, sizeof arg, "MD5 I %s", a->config.user);
    return writeCommand(a, parseUSRI, writeComplete, "USR", arg);
}

int _MSN_WriteUSRS(void *context)
{
    ZQ_IM_Account *a = account(context);
    char hex[33];
    // Each pass writes two digits and a terminator that the next pass overwrites. The last starts
    // at offset 30 and fills hex up to its 33rd byte.
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", a->msn.digest[i]);
    char arg[48];
    snprintf(arg, sizeof arg, "MD5 S %s", hex);
    return writeCommand(a, parseUSRS, writeComplete, "USR", arg);
}

int _MSN_WriteCHG(void *context)
{
    return writeCommand(account(context), parseCHG, writeComplete, "CHG", "NLN");
}

namespace {

/* The next lines: those the buffer holds already (as a queued completion,
 * buffered), else a read ended by received. */
ZQ_RS readNext(ZQ_IM_Account *a, ZQ_Engine_IOCompletion buffered, ZQ_Engine_IOCompletion received)
{
    ZQ_IM_BuffersCompact(&a->io);
    // After compacting, a write pointer beyond the start means unparsed bytes are held, and they
    // must be handled before waiting for the network, which may stay silent. Queueing the
    // completion lets the calling action return before the processing feeds new events.
    return a->io.readBuffPtr != a->io.readBuff
               ? ZQ_Engine_ProcessQueueIOCompletion(buffered, ZQ_IM_AccountTag(a), ZQ_RSNoError, 0)
               : receive(a, received);
}

}  // namespace

int _MSN_ReadOne(void *context)
{
    return readNext(account(context), bufferedReply, readOneComplete) == ZQ_RSNoError ? 0 : MsnEventFail;
}

int _MSN_ReadCommand(void *context)
{
    ZQ_IM_Account *a = account(context);
    // Reading is arranged before the queue is looked at, so commands keep arriving while messages
    // that were queued during sign-on are sent.
    if (readNext(a, bufferedCommands, commandComplete) != ZQ_RSNoError)
        return MsnEventFail;
    return ZQ_IM_AccountMessageFirst(a) != nullptr ? MsnEventSend : 0;
}

int _MSN_SendMessage(void *context)
{
    ZQ_IM_Account *a = account(context);
    // Empties the account's queue until a switchboard request is being written; only one may be,
    // since they share writeBuff. Say ann has an open session and messages wait for "Ann" and
    // "bob": the first moves to ann's session, the second gets a new session and an XFR, and the
    // loop stops until writeXFRComplete.
    while (!a->sending) {
        ZQ_IM_Message *m = ZQ_IM_AccountMessageFirst(a);
        if (m == nullptr)
            return 0;
        ZQ_IM_MSNSession *s = nullptr;
        for (ZQ_ListTag *l = a->sessionList.fwd; l != &a->sessionList; l = l->fwd) {
            ZQ_IM_MSNSession *t = ZQ_IM_FROM_LIST(ZQ_IM_MSNSession, l);
            if (strcasecmp(t->alias, m->user) == 0) {
                s = t;
                break;
            }
        }
        if (s != nullptr) {
            const bool wasEmpty = ZQ_List_Empty(&s->messageList);
            ZQ_List_Delete(&m->list);
            ZQ_List_EnQueue(&s->messageList, &m->list);
            // Only a queue that was empty needs the event; otherwise the session already has
            // messages to work through or is still being set up.
            if (wasEmpty)
                ZQ_IM_MSNSessionFeed(s, MsnSbEventSend);
            continue;
        }
        // The session is created before the message is unlinked, so a failure here leaves the
        // message on the account's queue.
        if (ZQ_IM_MSNSessionCreate(a, m->user, &s) != ZQ_RSNoError)
            return MsnEventFail;
        ZQ_List_Delete(&m->list);
        ZQ_List_EnQueue(&s->messageList, &m->list);
        if (writeCommand(a, nullptr, writeXFRComplete, "XFR", "SB") != 0)
            return MsnEventFail;
        a->sending = 1;
    }
    return 0;
}

ZQ_RS ZQ_IM_MSN_NSCommandProcess(ZQ_IM_Account *a, const char *command, uint32_t length)
{
    if (length < 4)
        return ZQ_RSInvalidPDU;
    char text[ZQ_IM_BUFF + 1];
    memcpy(text, command, length);
    text[length] = 0;
    if (memcmp(text, "NLN ", 4) == 0 || memcmp(text, "ILN ", 4) == 0) {
        /* NLN status name ...; ILN tid status name ... */
        const char *p = text + 4;
        // ILN carries a transaction number first. In "ILN 7 NLN bob Bob" p moves past "7 " to "NLN
        // bob Bob", and the name found is "bob". The three-letter status is skipped, so whatever
        // it says the buddy counts as active.
        if (text[0] == 'I') {
            while (*p >= '0' && *p <= '9')
                p++;
            if (p == text + 4 || *p++ != ' ')
                return ZQ_RSInvalidPDU;
        }
        if (strlen(p) < 4 || p[3] != ' ')
            return ZQ_RSInvalidPDU;
        const char *name = p + 4;
        const char *end = strchr(name, ' ');
        // The name must be followed by a space and must not be empty.
        if (end == nullptr || end == name)
            return ZQ_RSInvalidPDU;
        return ZQ_IM_AccountBuddyActive(a, name, static_cast<uint32_t>(end - name));
    }
    if (memcmp(text, "FLN ", 4) == 0)
        return ZQ_IM_AccountBuddyInactive(a, text + 4, length - 4);
    if (memcmp(text, "OUT ", 4) == 0 || strcmp(text, "OUT") == 0) {
        ZQ_IM_AccountStop(a);
        return ZQ_RSNoError;
    }
    if (memcmp(text, "RNG ", 4) == 0) {
        char session[16], address[32], cki[4], cookie[32], user[32];
        // Each width is one less than its buffer, leaving room for the terminator. All five words
        // are required, and the third must be CKI.
        if (sscanf(text + 4, "%15s %31s %3s %31s %31s", session, address, cki, cookie, user) != 5 ||
            strcmp(cki, "CKI") != 0)
            return ZQ_RSInvalidPDU;
        ZQ_IP_Address sb{};
        if (ZQ_IM_MSNAddressParse(address, ZQ_IM_MSN_PORT, sb.ip, &sb.port) != ZQ_RSNoError)
            return ZQ_RSInvalidPDU;
        ZQ_IM_MSNSession *s = nullptr;
        ZQ_RS rs = ZQ_IM_MSNSessionCreate(a, user, &s);
        if (rs != ZQ_RSNoError)
            return rs;
        // Address, cookie and session id are filled in before the event, which starts the answer
        // that depends on them.
        s->sb = sb;
        snprintf(s->cki, sizeof s->cki, "%s", cookie);
        snprintf(s->session, sizeof s->session, "%s", session);
        ZQ_IM_MSNSessionFeed(s, MsnSbEventAnswer);
        return ZQ_RSNoError;
    }
    if (memcmp(text, "XFR ", 4) == 0) {
        unsigned long tid = 0;
        char kind[3], address[32], cki[5] = {}, cookie[32] = {};
        int used = 0;
        if (sscanf(text + 4, "%lu %2s %31s %n", &tid, kind, address, &used) < 3)
            return ZQ_RSInvalidPDU;
        ZQ_IP_Address to{};
        if (ZQ_IM_MSNAddressParse(address, ZQ_IM_MSN_PORT, to.ip, &to.port) != ZQ_RSNoError)
            return ZQ_RSInvalidPDU;
        if (strcmp(kind, "SB") == 0) {
            if (sscanf(text + 4 + used, "%4s %31s", cki, cookie) != 2 || strcmp(cki, "CKI") != 0)
                return ZQ_RSInvalidPDU;
            for (ZQ_ListTag *l = a->sessionList.fwd; l != &a->sessionList; l = l->fwd) {
                ZQ_IM_MSNSession *s = ZQ_IM_FROM_LIST(ZQ_IM_MSNSession, l);
                // The first session still idle takes the address and cookie. The loop ends right
                // after the feed, so it does not follow a link that the event may have changed.
                // With no idle session the reply is dropped without an error.
                if (s->state == MsnSbStateIdle) {
                    s->sb = to;
                    snprintf(s->cki, sizeof s->cki, "%s", cookie);
                    ZQ_IM_MSNSessionFeed(s, MsnSbEventCall);
                    break;
                }
            }
            return ZQ_RSNoError;
        }
        if (strcmp(kind, "NS") == 0) {
            // The address was parsed into a local first, so a malformed command leaves the
            // configured one untouched. _MSN_Connect reads it from here.
            memcpy(a->config.address.ip, to.ip, sizeof to.ip);
            ZQ_IM_MSNFeed(a, MsnEventTransfer);
            return ZQ_RSNoError;
        }
        return ZQ_RSInvalidPDU;
    }
    // Commands that match no branch are ignored, so an unfamiliar one does not end the session.
    return ZQ_RSNoError;
}
