/* The TOC session's actions and the completions of what they start. */
#include <stdarg.h>
#include <stdio.h>
#include <strings.h>
#include <string.h>

#include "im_internal.h"
#include "toc_frame.h"
#include "toc_internal.h"
#include "zq_alert.h"
#include "zq_dns.h"
#include "zq_facade.h"
#include "zq_process.h"
#include "zq_status.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

// Drives one TOC chat session from address lookup to the exchange of messages. An action that
// starts work returns 0 when a completion will report the outcome, or an event code when the
// outcome is known at once. Completions recover the account from its tag, stop if it is gone, and
// feed the next event to the state machine. During sign-on a reply goes to the parser held in
// toc.parseFrame; with none set, frames go to processFrame. Outgoing frames are built in the
// single io.writeBuff, so one write must complete before the next is built.
const char kTrace[] = "IM:TOC";
const char kAlertModule[] = "IM-TOC";
/* The service's authorizer, named in the sign-on command. */
const char kAuthorizerHost[] = "login.oscar.aol.com";
const char kAuthorizerPort[] = "5190";
const char kDefaultServer[] = ZQ_IM_AOL_SERVER;
const uint16_t kDefaultPort = 9898;

ZQ_IM_Account *account(void *context)
{
    return static_cast<ZQ_IM_Account *>(context);
}

// Both words zero mean that there is no handle. closeSocket leaves the socket in this state, and
// completions test for it to notice that the session has ended.
bool isNull(const ZQ_Res_Handle &h)
{
    return h.l1 == 0 && h.l2 == 0;
}

void incident(ZQ_IM_Account *a, int32_t level, uint32_t id, void *params)
{
    (void)a;
    (void)id;
    ZQ_Engine_AlertIncident(level, __FILE__, __LINE__, params);
}

// The arguments a and id are expanded more than once, so pass expressions without side effects.
// The ## before __VA_ARGS__ drops the comma when an incident has no extra parameters.
#define TOC_INCIDENT(a, level, id, ...)                                                                         \
    incident(a, level, id,                                                                                     \
             ZQ_Engine_AlertIncidentParamsFunc(kAlertModule, id, (a)->user, (a)->accountType, (a)->address,      \
                                               ##__VA_ARGS__))

// Only traces and raises the incident; it changes no state. The caller must still feed or return
// the failure event that moves the machine.
void protocolFailure(ZQ_IM_Account *a, ZQ_RS rs)
{
    ZQ_TRACE_WARN(kTrace, "%s: session failed (%s)", a->address, ZQ_RS_ToString(rs));
    TOC_INCIDENT(a, ZQ_ALERT_FAILURE, 826, ZQ_Engine_AlertParamString(ZQ_RS_ToString(rs)));
}

// May be called repeatedly: idleTimed guards the destroy, so a timer that was never created or has
// already fired is not destroyed.
void stopIdleTimer(ZQ_IM_Account *a)
{
    if (a->idleTimed)
        ZQ_Engine_TimerDestroy(&a->idleTimer);
    a->idleTimed = 0;
    a->idleTimer = ZQ_Res_Handle{0, 0};
}

// Returns all per-connection state to empty, with or without an open socket. Clearing parseFrame
// matters because a leftover parser would swallow the first frame of the next connection, and
// clearing sending lets messages flow again.
void closeSocket(ZQ_IM_Account *a)
{
    if (!isNull(a->socket))
        a->tcp->close(&a->socket);
    a->socket = ZQ_Res_Handle{0, 0};
    a->sending = 0;
    a->toc.parseFrame = nullptr;
    a->io.readBuffPtr = a->io.readBuffParsed = a->io.readBuff;
    a->io.readBuffFree = ZQ_IM_BUFF;
}

/* Sends writeBuff; the completion gets the account's tag. */
ZQ_RS sendFrame(ZQ_IM_Account *a, ZQ_Engine_IOCompletion completion)
{
    return a->tcp->send(&a->socket, a->io.writeBuffUsed, a->io.writeBuff, completion, ZQ_IM_AccountTag(a));
}

// Completion of the sign-on writes. The null socket test drops a completion that arrives after the
// session was closed, which would otherwise feed an event to a machine that has moved on.
void writeComplete(void *tag, ZQ_RS rs, uint32_t)
{
    ZQ_IM_Account *a = ZQ_IM_AccountOfTag(tag);
    if (a == nullptr || isNull(a->socket))
        return;
    if (rs != ZQ_RSNoError) {
        protocolFailure(a, rs);
        ZQ_IM_TOCFeed(a, TOCEventFailed);
        return;
    }
    ZQ_IM_TOCFeed(a, TOCEventDone);
}

/* The common shape of a frame write: the frame is built already. */
int writeBuilt(ZQ_IM_Account *a, ZQ_RS built)
{
    // A build error is passed through unsent, so build and send failures share one path. On
    // success the caller gets 0, because writeComplete feeds the event later.
    ZQ_RS rs = built != ZQ_RSNoError ? built : sendFrame(a, writeComplete);
    if (rs != ZQ_RSNoError) {
        protocolFailure(a, rs);
        return TOCEventFailed;
    }
    return 0;
}

void readComplete(void *tag, ZQ_RS rs, uint32_t bytes);
void parseBuffered(void *tag, ZQ_RS rs, uint32_t bytes);

/* Ends the session after a read or frame failure. */
void readFailure(ZQ_IM_Account *a, ZQ_RS rs)
{
    protocolFailure(a, rs);
    // The two cases stay apart because the machine treats them differently: in Online,
    // Disconnected leads to Reset and Failed to Abort.
    ZQ_IM_TOCFeed(a, rs == ZQ_RSDisconnected ? TOCEventDisconnected : TOCEventFailed);
}

/* Starts the next receive into the free rest of the buffer; while a
 * sign-on reply is awaited the peer has a time limit. */
ZQ_RS receive(ZQ_IM_Account *a)
{
    ZQ_IM_BuffersCompact(&a->io);
    if (a->io.readBuffFree == 0)
        return ZQ_RSInvalidPDU; /* a partial frame fills the whole buffer */
    // A parser is set only while a sign-on reply is due; otherwise 0 is passed as the wait, since
    // an online peer may be silent for long.
    const uint32_t wait = a->toc.parseFrame ? ZQ_IM_TOC_SIGNON_WAIT_SECS : 0;
    return a->tcp->recv(&a->socket, wait, a->io.readBuffFree, a->io.readBuffPtr, readComplete, ZQ_IM_AccountTag(a));
}

/* Starts reading: frames still in the buffer are parsed first, in a task
 * of their own; else a receive starts. */
ZQ_RS startReading(ZQ_IM_Account *a)
{
    ZQ_IM_BuffersCompact(&a->io);
    // Unparsed bytes remain after compaction. Parsing them here would feed events while the
    // machine is still running the action that called this, hence the queued call.
    if (a->io.readBuffPtr != a->io.readBuff)
        return ZQ_Engine_ProcessQueueIOCompletion(parseBuffered, ZQ_IM_AccountTag(a), ZQ_RSNoError, 0);
    return receive(a);
}

void idleTimeout(void *tag)
{
    ZQ_IM_Account *a = ZQ_IM_AccountOfTag(tag);
    if (a == nullptr || !a->idleTimed)
        return;
    // The timer has fired, so the flag is cleared before the event is fed. The stopIdleTimer call
    // in endSession then has nothing left to destroy.
    a->idleTimed = 0;
    a->idleTimer = ZQ_Res_Handle{0, 0};
    TOC_INCIDENT(a, ZQ_ALERT_FAILURE, 828);
    ZQ_IM_TOCFeed(a, TOCEventKeepAliveMissed);
}

// The parameter text points into the received frame and has no terminator, so it is passed with
// its length. Incident 827 carries that parameter; 825 is used without one.
void reportError(ZQ_IM_Account *a, const ZQ_IM_TOCCommand &c)
{
    char code[8];
    snprintf(code, sizeof code, "%03d", c.code % 1000);
    const char *text = ZQ_IM_TOCErrorText(c.code);
    ZQ_TRACE_WARN(kTrace, "%s: server error %s %s", a->address, code, text);
    if (c.hasParam)
        TOC_INCIDENT(a, ZQ_ALERT_WARNING, 827, ZQ_Engine_AlertParamString(code), ZQ_Engine_AlertParamString(text),
                     ZQ_Engine_AlertParamStringN(c.text, c.textLength));
    else
        TOC_INCIDENT(a, ZQ_ALERT_WARNING, 825, ZQ_Engine_AlertParamString(code), ZQ_Engine_AlertParamString(text));
}

// Handles one frame outside sign-on. An error return makes parseAndRead end the session, so a
// malformed command is fatal, while unknown frame types and commands are skipped. PAUSE is only
// flagged through pause, leaving the caller to feed the event once it has stopped parsing.
ZQ_RS processFrame(ZQ_IM_Account *a, const ZQ_IM_TOCFrameView &f, bool *pause)
{
    *pause = false;
    if (f.type == ZQ_IM_TOC_FRAME_KEEP_ALIVE) {
        // Each keep-alive frame replaces the running timer. One whose data is not 4 bytes long
        // just stops it.
        stopIdleTimer(a);
        if (f.length == 4) {
            const uint32_t secs = static_cast<uint32_t>(f.data[0]) << 24 | static_cast<uint32_t>(f.data[1]) << 16 |
                                  static_cast<uint32_t>(f.data[2]) << 8 | f.data[3];
            // The data is a big-endian number of seconds, and one second of grace is added: bytes
            // 0, 0, 1, 44 give 300, so the timer runs 301. Values from 0x7FFFFFFE up are capped
            // there, which keeps the sum within int32_t.
            const int32_t wait = secs >= 0x7FFFFFFEu ? 0x7FFFFFFE : static_cast<int32_t>(secs) + 1;
            ZQ_RS rs = ZQ_Engine_TimerCreate(wait, 0, idleTimeout, ZQ_IM_AccountTag(a), &a->idleTimer);
            if (rs != ZQ_RSNoError)
                return rs;
            a->idleTimed = 1;
        }
        return ZQ_RSNoError;
    }
    if (f.type != ZQ_IM_TOC_FRAME_DATA)
        return ZQ_RSNoError;
    ZQ_IM_TOCCommand c;
    ZQ_RS rs = ZQ_IM_TOCCommandParse(f.data, f.length, &c);
    if (rs != ZQ_RSNoError)
        return rs;
    switch (c.kind) {
    case ZQ_IM_TOC_PAUSE:
        *pause = true;
        return ZQ_RSNoError;
    case ZQ_IM_TOC_IM_IN: {
        // ZQ_IM_TOCCommandParse cuts the sender to ZQ_IM_TOC_SENDER_MAX bytes, so the name and its
        // terminator fit.
        char sender[ZQ_IM_TOC_SENDER_MAX + 1];
        memcpy(sender, c.name, c.nameLength);
        sender[c.nameLength] = 0;
        ZQ_Time now;
        ZQ_Engine_ClockWall(&now);
        const char *text = c.text;
        uint32_t length = c.textLength;
        char stripped[ZQ_IM_BUFF];
        // Only text that begins with an html tag, in either case, and has something after it is
        // stripped. Other text is passed on directly from the read buffer.
        if (length > 6 && strncasecmp(text, "<html>", 6) == 0) {
            ZQ_IM_MarkupStrip(length, text, sizeof stripped, stripped, &length);
            text = stripped;
        }
        return ZQ_IM_ReceivedCharset(a, sender, length, text, &now);
    }
    case ZQ_IM_TOC_ERROR:
        // A server error outside sign-on is reported, but the session goes on.
        reportError(a, c);
        return ZQ_RSNoError;
    case ZQ_IM_TOC_UPDATE_BUDDY:
        return c.online ? ZQ_IM_AccountBuddyActive(a, c.name, c.nameLength)
                        : ZQ_IM_AccountBuddyInactive(a, c.name, c.nameLength);
    default:
        return ZQ_RSNoError;
    }
}

/* Parses the complete frames in the buffer, then receives more. */
void parseAndRead(ZQ_IM_Account *a)
{
    // Each pass takes one complete frame. The loop ends in a new receive when only a partial frame
    // is left, or returns as soon as an event has been fed.
    for (;;) {
        ZQ_IM_TOCFrameView f;
        const uint32_t avail = static_cast<uint32_t>(a->io.readBuffPtr - a->io.readBuffParsed);
        ZQ_RS rs = ZQ_IM_TOCFrameRead(a->io.readBuffParsed, avail, ZQ_IM_BUFF, &f);
        if (rs == ZQ_RSOperationPending)
            break;
        if (rs != ZQ_RSNoError) {
            readFailure(a, rs);
            return;
        }
        // The frame counts as consumed before it is handled, so a later read that starts from
        // readBuffParsed does not see it again.
        a->io.readBuffParsed += f.size;
        if (a->toc.parseFrame != nullptr) {
            /* A sign-on reply; what came behind it stays for the next read. */
            ZQ_IM_TOCParseFunc parse = a->toc.parseFrame;
            // Cleared before the parser's event is fed, because the action that follows may
            // install the parser for the next reply.
            a->toc.parseFrame = nullptr;
            ZQ_IM_TOCFeed(a, parse(a, f.type, f.data, f.length));
            return;
        }
        bool pause = false;
        rs = processFrame(a, f, &pause);
        if (rs != ZQ_RSNoError) {
            readFailure(a, rs);
            return;
        }
        if (pause) {
            // Frames behind PAUSE stay in the buffer, where startReading finds them.
            ZQ_IM_TOCFeed(a, TOCEventPause);
            return;
        }
        if (isNull(a->socket))
            return; /* the session ended while the frame was handled */
    }
    ZQ_RS rs = receive(a);
    if (rs != ZQ_RSNoError)
        readFailure(a, rs);
}

void readComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_IM_Account *a = ZQ_IM_AccountOfTag(tag);
    if (a == nullptr || isNull(a->socket))
        return;
    // A successful receive of zero bytes means that the peer has closed the connection.
    if (rs == ZQ_RSNoError && bytes == 0)
        rs = ZQ_RSDisconnected;
    if (rs != ZQ_RSNoError) {
        readFailure(a, rs);
        return;
    }
    // The pointer and the free count move together: readBuffPtr plus readBuffFree must keep
    // marking the end of the buffer.
    a->io.readBuffPtr += bytes;
    a->io.readBuffFree -= bytes;
    parseAndRead(a);
}

void parseBuffered(void *tag, ZQ_RS, uint32_t)
{
    ZQ_IM_Account *a = ZQ_IM_AccountOfTag(tag);
    if (a == nullptr || isNull(a->socket))
        return;
    parseAndRead(a);
}

// Accepts only a sign-on frame with exactly 4 data bytes; their value is not examined.
int parseFLAPONReply(ZQ_IM_Account *, uint8_t frameType, const uint8_t *, uint32_t length)
{
    return frameType == ZQ_IM_TOC_FRAME_SIGNON && length == 4 ? TOCEventDone : TOCEventFailed;
}

// Succeeds only on a SIGN_ON command. An ERROR is reported with its own text and traced as not
// authenticated; anything else, including data that does not parse, is traced as an invalid PDU.
// Each failure also raises incident 824.
int parseSIGNONReply(ZQ_IM_Account *a, uint8_t frameType, const uint8_t *data, uint32_t length)
{
    ZQ_RS rs = ZQ_RSInvalidPDU;
    ZQ_IM_TOCCommand c;
    if (frameType == ZQ_IM_TOC_FRAME_DATA && ZQ_IM_TOCCommandParse(data, length, &c) == ZQ_RSNoError) {
        if (c.kind == ZQ_IM_TOC_SIGN_ON) {
            TOC_INCIDENT(a, ZQ_ALERT_INFO, 823);
            return TOCEventDone;
        }
        if (c.kind == ZQ_IM_TOC_ERROR) {
            reportError(a, c);
            rs = ZQ_RSNotAuthenticated;
        }
    }
    ZQ_TRACE_WARN(kTrace, "%s: sign-on failed (%s)", a->address, ZQ_RS_ToString(rs));
    TOC_INCIDENT(a, ZQ_ALERT_FAILURE, 824);
    return TOCEventFailed;
}

/* After a session: the socket and the keep-alive timer end and the buddies
 * are forgotten; queued messages wait for the next session. */
void endSession(ZQ_IM_Account *a)
{
    closeSocket(a);
    stopIdleTimer(a);
    ZQ_IM_AccountBuddiesDestroy(a);
}

// Appends a space and one argument, encoded as its letter says: n a normalized name, p a roasted
// password, q quoted text, u unchanged text, w UTF-16 text converted to the account's charset and
// then quoted. The list comes by pointer so that each va_arg advances it for the next call too.
ZQ_RS putArgument(ZQ_IM_Account *a, ZQ_IM_TOCWriter *w, char letter, va_list *args)
{
    ZQ_RS rs = ZQ_IM_TOCPutRaw(w, " ", 1);
    if (rs != ZQ_RSNoError)
        return rs;
    switch (letter) {
    case 'n':
        return ZQ_IM_TOCPutName(w, va_arg(*args, const char *));
    case 'p':
        return ZQ_IM_TOCPutRoasted(w, va_arg(*args, const char *));
    case 'q': {
        const char *text = va_arg(*args, const char *);
        return ZQ_IM_TOCPutQuoted(w, text, static_cast<uint32_t>(strlen(text)));
    }
    case 'u':
        return ZQ_IM_TOCPutUnchanged(w, va_arg(*args, const char *));
    case 'w': {
        const char16_t *text = va_arg(*args, const char16_t *);
        // The letter w consumes two arguments, the text and its count of 16-bit units, which must
        // be passed as a uint32_t.
        const uint32_t units = va_arg(*args, uint32_t);
        char converted[ZQ_IM_BUFF - 1];
        const uint32_t n = ZQ_IM_Convert(a->toCharset, reinterpret_cast<const char *>(text), units * 2u, 2,
                                         converted, sizeof converted, false);
        return ZQ_IM_TOCPutQuoted(w, converted, n);
    }
    default:
        return ZQ_RSInvalidParameter;
    }
}

}  // namespace

// Builds a whole data frame in writeBuff: header, command, one encoded argument per letter, and a
// closing NUL. With "toc_init_done" and no letters the data is 13 + 1 = 14 bytes. The types after
// letters must match the letters exactly, as the compiler cannot check them.
ZQ_RS ZQ_IM_TOCCreateDataFrame(ZQ_IM_Account *a, const char *command, const char *letters, ...)
{
    ZQ_IM_TOCWriter w{a->io.writeBuff, 0, ZQ_IM_BUFF};
    // The number wraps from 65535 to 0. It is stored in toc.seq only once the frame is complete,
    // so a failed build leaves no gap in the sequence.
    const uint16_t seq = static_cast<uint16_t>((a->toc.seq + 1) & 0xFFFF);
    ZQ_RS rs = ZQ_IM_TOCStartFrame(&w, ZQ_IM_TOC_FRAME_DATA, seq);
    if (rs == ZQ_RSNoError)
        rs = ZQ_IM_TOCPutRaw(&w, command, static_cast<uint32_t>(strlen(command)));
    va_list args;
    va_start(args, letters);
    for (const char *l = letters; rs == ZQ_RSNoError && *l; l++)
        rs = putArgument(a, &w, *l, &args);
    va_end(args);
    // The empty literal supplies one byte, the NUL that ends the command.
    if (rs == ZQ_RSNoError)
        rs = ZQ_IM_TOCPutRaw(&w, "", 1);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_WARN(kTrace, "%s: %s not built (%s)", a->address, command, ZQ_RS_ToString(rs));
        a->io.writeBuffUsed = 0;
        return rs;
    }
    ZQ_IM_TOCFinishFrame(&w);
    a->toc.seq = seq;
    a->io.writeBuffUsed = w.used;
    return ZQ_RSNoError;
}

// Unlike a data frame, this one carries binary fields, and the name has no closing NUL. It
// restarts numbering at 1, so the next data frame gets 2.
ZQ_RS ZQ_IM_TOCCreateSignOnFrame(ZQ_IM_Account *a, const char *screenName)
{
    ZQ_IM_TOCWriter w{a->io.writeBuff, 0, ZQ_IM_BUFF};
    ZQ_RS rs = ZQ_IM_TOCStartFrame(&w, ZQ_IM_TOC_FRAME_SIGNON, 1);
    // The last two bytes hold the place of the name's length, which is known only after
    // ZQ_IM_TOCPutName has dropped blanks.
    const uint8_t head[8] = {0, 0, 0, 1, 0, 1, 0, 0};
    if (rs == ZQ_RSNoError)
        rs = ZQ_IM_TOCPutRaw(&w, head, sizeof head);
    const uint32_t nameStart = w.used;
    if (rs == ZQ_RSNoError)
        rs = ZQ_IM_TOCPutName(&w, screenName);
    if (rs != ZQ_RSNoError) {
        a->io.writeBuffUsed = 0;
        return rs;
    }
    const uint32_t nameLength = w.used - nameStart;
    // Fills in the two bytes just before the name, high byte first: "My Name" is written as
    // "myname", so they become 0 and 6.
    a->io.writeBuff[nameStart - 2] = static_cast<uint8_t>(nameLength >> 8);
    a->io.writeBuff[nameStart - 1] = static_cast<uint8_t>(nameLength & 0xFF);
    ZQ_IM_TOCFinishFrame(&w);
    a->toc.seq = 1;
    a->io.writeBuffUsed = w.used;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_IM_TOCModuleInit(_ZQ_IM_Module *module)
{
    ZQ_IM_ModuleKeysRead(module, "aol", kDefaultServer, kDefaultPort);
    return ZQ_RSNoError;
}

// Frees the connection's resources only. Unlike endSession it keeps the buddies, and it asks for
// no retry.
void ZQ_IM_AccountSessionRelease(ZQ_IM_Account *a)
{
    closeSocket(a);
    stopIdleTimer(a);
}

// Empty server or zero port settings are filled from the module's and stay in the account's
// configuration. The address is then either copied or looked up.
ZQ_RS ZQ_IM_AccountResolve(ZQ_IM_Account *a)
{
    if (a->config.server[0] == 0)
        snprintf(a->config.server, sizeof a->config.server, "%s", a->module->server);
    if (a->config.port == 0)
        a->config.port = a->module->port;
    const char *server = a->config.server;
    memset(&a->config.address, 0, sizeof a->config.address);
    // Fifteen characters is the longest dotted IPv4 address, as in 255.255.255.255. Such text is
    // copied with its terminator and needs no lookup.
    if (strlen(server) < 16 && server[0] >= '0' && server[0] <= '9') {
        memcpy(a->config.address.ip, server, strlen(server) + 1);
        return ZQ_RSNoError;
    }
    char host[ZQ_IM_SERVER];
    snprintf(host, sizeof host, "%s", server);
    return ZQ_Engine_DNSLookup(host, &a->config.address, nullptr, nullptr);
}

int _TOC_Noop(void *)
{
    return 0;
}

// Ends the session and asks for a retry with true; _TOC_Reset does the same with false.
int _TOC_Abort(void *context)
{
    ZQ_IM_Account *a = account(context);
    endSession(a);
    ZQ_IM_AccountRetry(a, true);
    return 0;
}

int _TOC_Reset(void *context)
{
    ZQ_IM_Account *a = account(context);
    endSession(a);
    ZQ_IM_AccountRetry(a, false);
    return 0;
}

int _TOC_Lookup(void *context)
{
    ZQ_IM_Account *a = account(context);
    ZQ_RS rs = ZQ_IM_AccountResolve(a);
    if (rs == ZQ_RSNoError)
        return TOCEventDone;
    if (rs == ZQ_RSOperationPending)
        return 0;
    TOC_INCIDENT(a, ZQ_ALERT_FAILURE, 821, ZQ_Engine_AlertParamString(a->config.server));
    return TOCEventFailed;
}

namespace {

void connectComplete(void *tag, ZQ_RS rs)
{
    ZQ_IM_Account *a = ZQ_IM_AccountOfTag(tag);
    if (a == nullptr || isNull(a->socket))
        return;
    if (rs != ZQ_RSNoError) {
        TOC_INCIDENT(a, ZQ_ALERT_FAILURE, 822, ZQ_Engine_AlertParamString(a->config.server),
                     ZQ_Engine_AlertParamString(a->config.address.ip),
                     ZQ_Engine_AlertParamUShort(a->config.address.port));
        ZQ_IM_TOCFeed(a, TOCEventFailed);
        return;
    }
    ZQ_IM_TOCFeed(a, TOCEventDone);
}

}  // namespace

int _TOC_Connect(void *context)
{
    ZQ_IM_Account *a = account(context);
    // ZQ_IM_AccountResolve zeroes the whole address, port included, so the port is set again
    // before each connect.
    a->config.address.port = a->config.port;
    a->io.readBuffPtr = a->io.readBuffParsed = a->io.readBuff;
    a->io.readBuffFree = ZQ_IM_BUFF;
    ZQ_RS rs = a->tcp->socket(&a->socket);
    if (rs == ZQ_RSNoError)
        rs = a->tcp->connect(&a->socket, &a->config.address, connectComplete, ZQ_IM_AccountTag(a));
    if (rs != ZQ_RSNoError) {
        // Also right when socket() itself failed, since closeSocket skips a null handle.
        closeSocket(a);
        TOC_INCIDENT(a, ZQ_ALERT_FAILURE, 822, ZQ_Engine_AlertParamString(a->config.server),
                     ZQ_Engine_AlertParamString(a->config.address.ip),
                     ZQ_Engine_AlertParamUShort(a->config.address.port));
        return TOCEventFailed;
    }
    return 0;
}

// Sends the literal opening line, which has no frame header. The reply parser is set before the
// write so that it is in place when reading starts.
int _TOC_WriteFLAPON(void *context)
{
    ZQ_IM_Account *a = account(context);
    memcpy(a->io.writeBuff, "FLAPON\r\n\r\n", 10);
    a->io.writeBuffUsed = 10;
    a->toc.parseFrame = parseFLAPONReply;
    return writeBuilt(a, ZQ_RSNoError);
}

// Serves the sign-on waits as well as Online, so the message queue is looked at only in the Online
// state. Elsewhere 0 is returned and the next event comes from the reads.
int _TOC_ReadFrame(void *context)
{
    ZQ_IM_Account *a = account(context);
    ZQ_RS rs = startReading(a);
    if (rs != ZQ_RSNoError) {
        protocolFailure(a, rs);
        return TOCEventFailed;
    }
    /* Online now: what was queued meanwhile goes out. */
    if (a->state == TOCStateOnline && !a->sending && ZQ_IM_AccountMessageFirst(a) != nullptr)
        return TOCEventSend;
    return 0;
}

// The table goes from here to _TOC_WriteSIGNON once the write is done, with no read between, so no
// parser is set.
int _TOC_WriteSIGNONFrame(void *context)
{
    ZQ_IM_Account *a = account(context);
    return writeBuilt(a, ZQ_IM_TOCCreateSignOnFrame(a, a->config.user));
}

int _TOC_WriteSIGNON(void *context)
{
    ZQ_IM_Account *a = account(context);
    a->toc.parseFrame = parseSIGNONReply;
    // Letters and arguments pair up in order: host and port unchanged, user normalized, password
    // roasted, language unchanged, client name quoted.
    return writeBuilt(a, ZQ_IM_TOCCreateDataFrame(a, "toc_signon", "uunpuq", kAuthorizerHost, kAuthorizerPort,
                                                  a->config.user, a->config.password, "english",
                                                  "Ostrel Tic Client V0.1"));
}

// With no buddies nothing is written, and Done is returned at once to move the sign-on along.
int _TOC_WriteBUDDIES(void *context)
{
    ZQ_IM_Account *a = account(context);
    const uint32_t n = a->config.buddyCount;
    if (n == 0)
        return TOCEventDone;
    const char *b[ZQ_IM_BUDDIES] = {};
    for (uint32_t i = 0; i < n && i < ZQ_IM_BUDDIES; i++)
        b[i] = a->config.buddy[i];
    // The letter count decides how many pointers are read: 3 buddies select "nnn", and the null
    // entries b[3] to b[7] are never touched. More than 8 are cut to 8, so raising that limit
    // means extending both this table and the argument list.
    static const char *const letters[] = {"", "n", "nn", "nnn", "nnnn", "nnnnn", "nnnnnn", "nnnnnnn", "nnnnnnnn"};
    return writeBuilt(a, ZQ_IM_TOCCreateDataFrame(a, "toc_add_buddy", letters[n > 8 ? 8 : n], b[0], b[1], b[2], b[3],
                                                  b[4], b[5], b[6], b[7]));
}

int _TOC_WriteINITDONE(void *context)
{
    ZQ_IM_Account *a = account(context);
    return writeBuilt(a, ZQ_IM_TOCCreateDataFrame(a, "toc_init_done", ""));
}

int _TOC_WriteCAPS(void *context)
{
    ZQ_IM_Account *a = account(context);
    return writeBuilt(a, ZQ_IM_TOCCreateDataFrame(a, "toc_set_caps", "uu", "09461343-4C7F-11D1-8222-444553540000",
                                                  "09461348-4C7F-11D1-8222-444553540000"));
}

int _TOC_Restart(void *context)
{
    ZQ_IM_Account *a = account(context);
    ZQ_IM_AccountBuddiesDestroy(a);
    ZQ_RS rs = startReading(a);
    if (rs != ZQ_RSNoError) {
        protocolFailure(a, rs);
        return TOCEventFailed;
    }
    return 0;
}

namespace {

// Settles the message before looking at the socket, so a message in flight is accounted for even
// when the session has closed meanwhile. Feeding Send afterwards keeps the queue draining one
// message at a time.
void writeMessageComplete(void *tag, ZQ_RS rs, uint32_t)
{
    ZQ_IM_Account *a = ZQ_IM_AccountOfTag(tag);
    if (a == nullptr)
        return;
    a->sending = 0;
    if (ZQ_IM_AccountMessageDone(a, rs) != ZQ_RSNoError)
        rs = ZQ_RSWrongState;
    if (isNull(a->socket))
        return;
    if (rs != ZQ_RSNoError) {
        protocolFailure(a, rs);
        ZQ_IM_TOCFeed(a, TOCEventFailed);
        return;
    }
    if (ZQ_IM_AccountMessageFirst(a) != nullptr)
        ZQ_IM_TOCFeed(a, TOCEventSend);
}

}  // namespace

// Starts at most one message. The sending flag protects writeBuff, which must stay untouched until
// writeMessageComplete runs. A build failure costs only that message, whereas a send failure also
// ends the session.
int _TOC_WriteSENDIM(void *context)
{
    ZQ_IM_Account *a = account(context);
    while (!a->sending) {
        ZQ_IM_Message *m = ZQ_IM_AccountMessageFirst(a);
        if (m == nullptr)
            return 0;
        ZQ_RS rs = ZQ_IM_TOCCreateDataFrame(a, "toc_send_im", "nw", m->user, m->message, m->length - 2);
        if (rs != ZQ_RSNoError) {
            /* This message can never be sent: it is reported failed, and
             * the next one goes. */
            ZQ_IM_AccountMessageDone(a, rs);
            continue;
        }
        rs = sendFrame(a, writeMessageComplete);
        if (rs != ZQ_RSNoError) {
            // No completion will come for this message, so its failure is recorded here.
            ZQ_IM_AccountMessageDone(a, rs);
            protocolFailure(a, rs);
            return TOCEventFailed;
        }
        a->sending = 1;
    }
    return 0;
}
