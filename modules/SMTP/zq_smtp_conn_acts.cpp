/* The SMTP connection machine's actions and the completions of the
 * operations they start.
 *
 * Replies are read line by line through the line reader, whatever their
 * number of lines. Every byte of the mail's content passes through the
 * connection's body stuffer (dot-stuffing, CR LF line ends); text and data
 * go into a text part through its quoted-printable encoder, whose line
 * state carries over from chunk to chunk. A text part declares the
 * account's charset, or UTF-8 when its text holds characters that charset
 * lacks; text or data after a file opens a new text part. Completions of
 * the send operations are queued, so that they never run inside the
 * caller. */
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "smtp_conn.h"
#include "smtp_internal.h"
#include "zq_alert.h"
#include "zq_dns.h"
#include "zq_facade.h"
#include "zq_file.h"
#include "zq_program.h"
#include "zq_ssl.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "SMTP:Connection";
const char kAlert[] = "Email-SMTP";
enum {
    kSessionAborted = 701,
    kErrorResponse = 702,
    kErrorCode = 703,
    kProtocolException = 704,
    kLookupFailed = 705,
    kConnectFailed = 706,
    kMessagesSent = 707,
};

/* Bytes of text converted per chunk; bytes of a file read per chunk. */
constexpr size_t kTextChunk = 3072;
/* Bytes of UTF-16 text handed to the converter at a time: the cost of a
 * conversion step must not grow with the text still to come (a converter
 * may look at all the input it is given), whatever the caller's writes. */
constexpr size_t kTextSlice = 2 * kTextChunk;
constexpr uint32_t kRelayRead = 3072;
constexpr uint32_t kQuotedRead = 2048;
constexpr uint32_t kBase64Read = 2016;
/* Bytes of raw data taken into the content at a time. */
constexpr uint32_t kDataPiece = 4096;

SmtpConnection *conn(void *context)
{
    return static_cast<SmtpConnection *>(context);
}

void incident(SmtpConnection *c, uint32_t id, int32_t level, int count, ...)
{
    ZQ_WCHAR *p[3] = {nullptr, nullptr, nullptr};
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count && i < 3; i++)
        p[i] = va_arg(ap, ZQ_WCHAR *);
    va_end(ap);
    SmtpAccount *a = c->account;
    void *params = ZQ_Engine_AlertIncidentParamsFunc(kAlert, id, a->user.c_str(), a->accountType.c_str(),
                                                     a->address.c_str(), p[0], p[1], p[2]);
    ZQ_Engine_AlertIncident(level, __FILE__, __LINE__, params);
}

/* A failure of communication: recorded, incident 704, event Failed. */
int commFailed(SmtpConnection *c, ZQ_RS rs)
{
    c->result = rs;
    ZQ_TRACE_FAIL(kTrace, "'%s': %s", c->account->address.c_str(), ZQ_RS_ToString(rs));
    incident(c, kProtocolException, 3, 1, ZQ_Engine_AlertParamString(ZQ_RS_ToString(rs)));
    return SmtpEventFailed;
}

/* The operation's completion, queued, once. */
void completeOp(SmtpConnection *c, ZQ_RS rs)
{
    if (c->op.compl_ != nullptr)
        ZQ_Engine_ProcessQueueOpCompletion(c->op.compl_, c->op.complTag, rs);
    c->op = SmtpSendOp{};
}

void closeTransport(SmtpConnection *c)
{
    if (!ZQ_Res_HandleIsNull(c->socket) && c->tcp != nullptr)
        c->tcp->close(&c->socket);
    c->socket = {0, 0};
    ZQ_Engine_LineReaderDestroy(c->lines);
    c->lines = nullptr;
}

void stopTimer(SmtpConnection *c)
{
    if (c->timed)
        ZQ_Engine_TimerDestroy(&c->timer);
    c->timed = false;
    c->timer = {0, 0};
}

/* ---- Writing ---- */

void writeComplete(void *tag, ZQ_RS rs, uint32_t)
{
    SmtpConnection *c = ZQ_SMTP_ConnectionOfTag(tag);
    if (c == nullptr)
        return;
    ZQ_SMTP_ConnectionFeed(c, rs == ZQ_RSNoError ? SmtpEventDone : commFailed(c, rs));
}

/* Sends writeBuff; a send that cannot start is recorded without an
 * incident. */
int sendBuffer(SmtpConnection *c, ZQ_Engine_IOCompletion completion)
{
    if (c->writeBuff.size() > ZQ_SMTP_WRITE_MAX)
        return commFailed(c, ZQ_RSBufferOverflow);
    ZQ_RS rs = c->lines == nullptr ? ZQ_RSWrongState
                                   : c->tcp->send(&c->socket, static_cast<uint32_t>(c->writeBuff.size()),
                                                           c->writeBuff.data(), completion, ZQ_SMTP_ConnectionTag(c));
    if (rs != ZQ_RSNoError) {
        c->result = rs;
        ZQ_TRACE_FAIL(kTrace, "send: %s", ZQ_RS_ToString(rs));
        return SmtpEventFailed;
    }
    return 0;
}

int command(SmtpConnection *c, const std::string &text)
{
    c->writeBuff = text + "\r\n";
    return sendBuffer(c, writeComplete);
}

std::string base64(const std::string &bytes)
{
    std::string out(bytes.size() / 3 * 4 + 8, '\0');
    uint32_t used = 0;
    if (ZQ_UU_EncodeLine(static_cast<uint32_t>(bytes.size()), bytes.data(), static_cast<uint32_t>(out.size()),
                         &out[0], &used) != ZQ_RSNoError)
        return std::string();
    out.resize(used);
    return out;
}

/* The name this host gives in EHLO and in Message-IDs. */
std::string hostName()
{
    const char *m = ZQ_Program_Machine();
    std::string name = m != nullptr ? m : "";
    for (char ch : name)
        if (!(isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.'))
            return "localhost";
    return name.empty() ? "localhost" : name;
}

/* ---- Reading replies ---- */

int readNext(SmtpConnection *c);
int parseEhlo(SmtpConnection *c);
int ehloRefused(SmtpConnection *c);

void readComplete(void *tag, ZQ_RS rs, const char *line, uint32_t length)
{
    SmtpConnection *c = ZQ_SMTP_ConnectionOfTag(tag);
    if (c == nullptr)
        return;
    if (rs == ZQ_RSNoError) {
        rs = c->reply.line(line, length);
        if (rs == ZQ_RSNoError)
            c->replyLines++;
    }
    int event = 0;
    if (rs != ZQ_RSNoError) {
        event = commFailed(c, rs);
    } else if (!c->reply.complete) {
        event = readNext(c);
    } else if (c->parse == parseEhlo && (c->reply.code == 500 || c->reply.code == 502)) {
        c->parse = nullptr;
        event = ehloRefused(c);
    } else if (c->reply.status() != ZQ_RSNoError) {
        c->result = c->reply.status();
        ZQ_TRACE_FAIL(kTrace, "'%s': %u %s", c->account->address.c_str(), c->reply.code, c->reply.lastText.c_str());
        if (!c->reply.lastText.empty())
            incident(c, kErrorResponse, 3, 2, ZQ_Engine_AlertParamULong(c->reply.code),
                     ZQ_Engine_AlertParamString(c->reply.lastText.c_str()));
        else
            incident(c, kErrorCode, 3, 1, ZQ_Engine_AlertParamULong(c->reply.code));
        event = SmtpEventFailed;
    } else {
        SmtpReplyParser parse = c->parse;
        c->parse = nullptr;
        event = parse != nullptr ? parse(c) : SmtpEventDone;
    }
    if (event != 0)
        ZQ_SMTP_ConnectionFeed(c, event);
}

int readNext(SmtpConnection *c)
{
    ZQ_RS rs = c->lines != nullptr ? ZQ_Engine_LineRead(c->lines, readComplete, ZQ_SMTP_ConnectionTag(c))
                                   : ZQ_RSWrongState;
    return rs == ZQ_RSNoError ? 0 : commFailed(c, rs);
}

/* The EHLO reply: authenticate when the account has credentials and the
 * server lists a mechanism this client speaks. */
int parseEhlo(SmtpConnection *c)
{
    const SmtpConfig &cfg = c->account->config;
    if (cfg.user.empty() || cfg.password.empty())
        return SmtpEventDone;
    return c->reply.authPlain || c->reply.authLogin ? SmtpEventAuthenticate : SmtpEventDone;
}

/* The HELO reply: a session without extensions, so without AUTH. */
int parseHelo(SmtpConnection *)
{
    return SmtpEventDone;
}

void heloWritten(void *tag, ZQ_RS rs, uint32_t)
{
    SmtpConnection *c = ZQ_SMTP_ConnectionOfTag(tag);
    if (c == nullptr)
        return;
    int event = 0;
    if (rs != ZQ_RSNoError) {
        event = commFailed(c, rs);
    } else {
        c->reply.reset();
        c->replyLines = 0;
        event = readNext(c);
    }
    if (event != 0)
        ZQ_SMTP_ConnectionFeed(c, event);
}

/* A server that refuses EHLO (500, 502) speaks SMTP without extensions:
 * HELO instead (RFC 5321), whose reply then counts as the EHLO reply. No
 * AUTH is possible then: an account with a user and a password fails. */
int ehloRefused(SmtpConnection *c)
{
    const SmtpConfig &cfg = c->account->config;
    if (!cfg.user.empty() && !cfg.password.empty()) {
        c->result = ZQ_RSNotAuthenticated;
        ZQ_TRACE_FAIL(kTrace, "'%s': EHLO refused (%u), no authentication possible", c->account->address.c_str(),
                      c->reply.code);
        if (!c->reply.lastText.empty())
            incident(c, kErrorResponse, 3, 2, ZQ_Engine_AlertParamULong(c->reply.code),
                     ZQ_Engine_AlertParamString(c->reply.lastText.c_str()));
        else
            incident(c, kErrorCode, 3, 1, ZQ_Engine_AlertParamULong(c->reply.code));
        return SmtpEventFailed;
    }
    c->parse = parseHelo;
    c->host = hostName();
    c->writeBuff = "HELO " + c->host + "\r\n";
    return sendBuffer(c, heloWritten);
}

/* AUTH PLAIN accepted: authenticated at once. */
int parseAuthPlain(SmtpConnection *)
{
    return SmtpEventAuthenticate;
}

/* ---- The body ---- */

/* Content of the mail into bodyBuff, through the stuffer. */
void body(SmtpConnection *c, const char *bytes, size_t length)
{
    c->stuffer.put(bytes, length, c->bodyBuff);
}

void body(SmtpConnection *c, const std::string &text)
{
    body(c, text.data(), text.size());
}

/* Writes what the quoted-printable encoder holds back. */
void qpClose(SmtpConnection *c)
{
    if (!c->qpOpen)
        return;
    std::string tail;
    c->qp.flush(tail);
    body(c, tail);
    c->qpOpen = false;
}

/* binary: data, every byte of which must decode as written. */
void qpPut(SmtpConnection *c, const char *bytes, size_t length, bool binary = false)
{
    if (!c->qpOpen) {
        c->qp.reset();
        c->qpOpen = true;
    }
    std::string encoded;
    c->qp.put(bytes, length, encoded, binary);
    body(c, encoded);
}

const char kUtf8[] = "UTF-8";

/* Whether the converter gives every character of the text in its charset
 * (half a surrogate pair, which no charset holds, aside). */
bool holds(zq_iconv_t cd, const ZQ_WCHAR *text, size_t units)
{
    const char *in = reinterpret_cast<const char *>(text);
    size_t inLeft = units * 2;
    bool all = true;
    while (inLeft > 0) {
        char scratch[4096];
        char *out = scratch;
        size_t outLeft = sizeof scratch;
        const size_t slice = inLeft < kTextSlice ? inLeft : kTextSlice;
        size_t sliceLeft = slice;
        const size_t r = zq_iconv(cd, &in, &sliceLeft, &out, &outLeft);
        inLeft -= slice - sliceLeft;
        if (r != ZQ_ICONV_ERROR || errno == E2BIG || (errno == EINVAL && sliceLeft < slice && inLeft > sliceLeft))
            continue;
        if (errno == EINVAL)
            break; /* the text ends in half a surrogate pair */
        /* A whole pair is a character beyond the first plane, which the
         * charset may lack like any other. */
        const ZQ_WCHAR *at = reinterpret_cast<const ZQ_WCHAR *>(in);
        if (errno != EILSEQ || at[0] < 0xD800 || at[0] > 0xDFFF || ZQ_WChar_CharUnits(at, inLeft / 2) == 2) {
            all = false;
            break;
        }
        in += 2;
        inLeft -= 2;
    }
    zq_iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return all;
}

/* Opens a text part of the start's content type: in the account's
 * charset, or in UTF-8 for text that charset cannot hold. */
void textPartOpen(SmtpConnection *c, bool utf8)
{
    SmtpAccount *a = c->account;
    qpClose(c);
    c->part = SmtpConnection::PartText;
    c->partCharset = utf8 ? kUtf8 : a->config.charset;
    c->partConv = utf8 ? a->utf8Conv : a->textConv;
    body(c, "\r\n--" + c->boundary + "\r\nContent-Type: " + c->contentType + ";\r\n   charset=" + c->partCharset +
                "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
}

const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string dateNow()
{
    const time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    char out[64];
    snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
             kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

/* One RFC 2047 word of the text in the account's charset, or in UTF-8
 * when that charset cannot hold it. */
ZQ_RS encodedWord(SmtpConnection *c, const std::u16string &text, std::string *out)
{
    const SmtpAccount *a = c->account;
    const char *charset = holds(a->textConv, text.data(), text.size()) ? a->config.charset.c_str() : kUtf8;
    std::vector<char> buff(text.size() * 6 + strlen(charset) + 16);
    uint32_t used = 0;
    ZQ_RS rs = ZQ_Printable_HeaderEncode(static_cast<uint32_t>(text.size()), text.data(), charset,
                                         static_cast<uint32_t>(buff.size()), buff.data(), &used);
    if (rs == ZQ_RSNoError)
        out->assign(buff.data(), used);
    return rs;
}

/* Sends the content collected when it has grown to a send of its own (or
 * when forced, at the mail's end): 0 while the send runs; else Done at
 * once, the content kept for the next send. */
int flushBody(SmtpConnection *c, ZQ_Engine_IOCompletion completion, bool force)
{
    if (!force && c->bodyBuff.size() < ZQ_SMTP_SEND_AT)
        return SmtpEventDone;
    c->writeBuff.swap(c->bodyBuff);
    c->bodyBuff.clear();
    return sendBuffer(c, completion);
}

/* A send of a part's content completed: the part goes on with next. */
void partComplete(void *tag, ZQ_RS rs, int (*next)(SmtpConnection *))
{
    SmtpConnection *c = ZQ_SMTP_ConnectionOfTag(tag);
    if (c == nullptr)
        return;
    const int event = rs != ZQ_RSNoError ? commFailed(c, rs) : next(c);
    if (event != 0)
        ZQ_SMTP_ConnectionFeed(c, event);
}

/* ---- Text ---- */

void textComplete(void *tag, ZQ_RS rs, uint32_t bytes);
int textChunk(SmtpConnection *c);

/* Converts the text chunk by chunk into the content; sends when it has
 * grown enough; Done when the text is used up. */
int textNext(SmtpConnection *c)
{
    while (c->op.textSize > 0) {
        const int event = textChunk(c);
        if (event != SmtpEventDone)
            return event;
    }
    return SmtpEventDone;
}

int textChunk(SmtpConnection *c)
{
    char converted[kTextChunk];
    char *out = converted;
    size_t outLeft = sizeof converted;
    const char *in = reinterpret_cast<const char *>(c->op.text);
    const size_t total = static_cast<size_t>(c->op.textSize) * 2;
    const size_t slice = total < kTextSlice ? total : kTextSlice;
    size_t inLeft = slice;
    zq_iconv_t cd = c->partConv;
    while (inLeft > 0 && outLeft > 0) {
        if (zq_iconv(cd, &in, &inLeft, &out, &outLeft) != ZQ_ICONV_ERROR)
            break;
        if (errno == E2BIG)
            break;
        if (errno == EINVAL && slice < total)
            break; /* a surrogate pair cut by the slice: the next chunk takes it */
        if (errno == EINVAL && inLeft == 2) {
            /* A pair cut by the end of the text: the next text may hold its
             * second half. */
            memcpy(&c->pendingHigh, in, 2);
            in += 2;
            inLeft -= 2;
            break;
        }
        /* A character the charset cannot show (or half a surrogate pair). */
        *out++ = '?';
        outLeft--;
        in += 2;
        inLeft -= 2;
    }
    zq_iconv(cd, nullptr, nullptr, nullptr, nullptr);
    c->op.text = reinterpret_cast<const ZQ_WCHAR *>(in);
    c->op.textSize = static_cast<uint32_t>((total - (slice - inLeft)) / 2);
    qpPut(c, converted, static_cast<size_t>(out - converted));
    return flushBody(c, textComplete, false);
}

void textComplete(void *tag, ZQ_RS rs, uint32_t)
{
    partComplete(tag, rs, textNext);
}

/* ---- Raw data ---- */

void dataComplete(void *tag, ZQ_RS rs, uint32_t bytes);

/* Encodes the bytes piece by piece into the text part; sends when the
 * content has grown enough; Done when they are used up. */
int dataNext(SmtpConnection *c)
{
    while (c->op.dataSize > 0) {
        const uint32_t n = c->op.dataSize < kDataPiece ? c->op.dataSize : kDataPiece;
        qpPut(c, c->op.data, n, true);
        c->op.data += n;
        c->op.dataSize -= n;
        const int event = flushBody(c, dataComplete, false);
        if (event != SmtpEventDone)
            return event;
    }
    return SmtpEventDone;
}

void dataComplete(void *tag, ZQ_RS rs, uint32_t)
{
    partComplete(tag, rs, dataNext);
}

/* ---- Files ---- */

void fileComplete(void *tag, ZQ_RS rs, uint32_t bytes);

/* Reads, encodes and collects the file; sends when the content has grown
 * enough; Done at its end. */
int fileNext(SmtpConnection *c)
{
    for (;;) {
        if (c->op.endOfFile)
            return SmtpEventDone;
        char buff[kRelayRead];
        uint32_t n = 0;
        ZQ_RS rs = ZQ_Engine_FileRead(c->op.fileHandle, c->op.readSize, buff, &n);
        if (rs != ZQ_RSNoError)
            return commFailed(c, rs);
        c->op.endOfFile = n < c->op.readSize;
        switch (c->op.encoding) {
        case SmtpFileRelay:
            body(c, buff, n);
            break;
        case SmtpFileQuoted:
            qpPut(c, buff, n);
            if (c->op.endOfFile)
                qpClose(c);
            break;
        case SmtpFileBase64: {
            char encoded[kBase64Read / 48 * 66 + 66];
            uint32_t used = 0;
            rs = ZQ_UU_Encode(n, buff, sizeof encoded, encoded, &used);
            if (rs != ZQ_RSNoError)
                return commFailed(c, rs);
            body(c, encoded, used);
            break;
        }
        }
        const int event = flushBody(c, fileComplete, false);
        if (event != SmtpEventDone)
            return event;
    }
}

void fileComplete(void *tag, ZQ_RS rs, uint32_t)
{
    partComplete(tag, rs, fileNext);
}

/* ---- Lookup and connect ---- */

void connectComplete(void *tag, ZQ_RS rs)
{
    SmtpConnection *c = ZQ_SMTP_ConnectionOfTag(tag);
    if (c == nullptr)
        return;
    if (rs == ZQ_RSNoError) {
        c->source = {c->tcp, c->socket, c->readTime};
        const ZQ_Engine_ByteSource source = {ZQ_Engine_TransportByteRecv, &c->source};
        rs = ZQ_Engine_LineReaderCreate(&source, ZQ_SMTP_REPLY_LINE_MAX, FALSE, &c->lines);
        if (rs != ZQ_RSNoError)
            c->lines = nullptr;
    }
    if (rs != ZQ_RSNoError) {
        c->result = rs;
        incident(c, kConnectFailed, 3, 3, ZQ_Engine_AlertParamString(c->account->config.server.c_str()),
                 ZQ_Engine_AlertParamString(c->ip.ip), ZQ_Engine_AlertParamULong(c->ip.port));
    }
    ZQ_SMTP_ConnectionFeed(c, rs == ZQ_RSNoError ? SmtpEventDone : SmtpEventFailed);
}

void timerExpired(void *tag)
{
    SmtpConnection *c = ZQ_SMTP_ConnectionOfTag(tag);
    if (c == nullptr)
        return;
    c->timed = false;
    c->timer = {0, 0};
    ZQ_SMTP_ConnectionFeed(c, SmtpEventIdleTimeout);
}

/* Ends the connection: the pending operation completes with the result
 * (Aborted when none was recorded). */
int abortConnection(SmtpConnection *c)
{
    if (c->result == ZQ_RSNoError)
        c->result = ZQ_RSAborted;
    closeTransport(c);
    completeOp(c, c->result);
    stopTimer(c);
    ZQ_SMTP_ConnectionDestroy(c);
    return 0;
}

}  // namespace

int _ZQ_SMTP_Conn_Unknown(void *context)
{
    SmtpConnection *c = conn(context);
    incident(c, kSessionAborted, 3, 0);
    return abortConnection(c);
}

int _ZQ_SMTP_Conn_Abort(void *context)
{
    return abortConnection(conn(context));
}

int _ZQ_SMTP_Conn_Lookup(void *context)
{
    SmtpConnection *c = conn(context);
    SmtpAccount *a = c->account;
    ZQ_RS rs = c->tcp->socket(&c->socket);
    if (rs == ZQ_RSNoError) {
        c->ip = ZQ_IP_Address{};
        if (a->config.server.size() < sizeof c->ip.ip &&
            strspn(a->config.server.c_str(), "0123456789.") == a->config.server.size()) {
            strcpy(c->ip.ip, a->config.server.c_str());
        } else {
            char host[ZQ_ENGINE_DNS_NAME_MAX + 2];
            if (a->config.server.size() > ZQ_ENGINE_DNS_NAME_MAX) {
                rs = ZQ_RSBufferOverflow;
            } else {
                strcpy(host, a->config.server.c_str());
                rs = ZQ_Engine_DNSLookup(host, &c->ip, nullptr, nullptr);
            }
        }
    } else {
        c->socket = {0, 0};
    }
    if (rs != ZQ_RSNoError) {
        c->result = rs;
        incident(c, kLookupFailed, 3, 1, ZQ_Engine_AlertParamString(a->config.server.c_str()));
        return SmtpEventFailed;
    }
    return SmtpEventDone;
}

int _ZQ_SMTP_Conn_Connect(void *context)
{
    SmtpConnection *c = conn(context);
    SmtpAccount *a = c->account;
    c->ip.port = a->config.port != 0 ? a->config.port : a->config.secure ? ZQ_SMTP_PORT_SECURE : ZQ_SMTP_PORT;
    /* The server's certificate must name the server as configured. */
    if (a->config.secure && strspn(a->config.server.c_str(), "0123456789.") != a->config.server.size())
        ZQ_Engine_SSLHostSet(&c->socket, a->config.server.c_str());
    ZQ_RS rs = c->tcp->connect(&c->socket, &c->ip, connectComplete, ZQ_SMTP_ConnectionTag(c));
    if (rs != ZQ_RSNoError) {
        c->result = rs;
        incident(c, kConnectFailed, 3, 3, ZQ_Engine_AlertParamString(a->config.server.c_str()),
                 ZQ_Engine_AlertParamString(c->ip.ip), ZQ_Engine_AlertParamULong(c->ip.port));
        return SmtpEventFailed;
    }
    return 0;
}

int _ZQ_SMTP_Conn_Read(void *context)
{
    SmtpConnection *c = conn(context);
    c->reply.reset();
    c->replyLines = 0;
    return readNext(c);
}

int _ZQ_SMTP_Conn_WriteHELO(void *context)
{
    SmtpConnection *c = conn(context);
    c->parse = parseEhlo;
    c->host = hostName();
    return command(c, "EHLO " + c->host);
}

int _ZQ_SMTP_Conn_WriteAUTH(void *context)
{
    SmtpConnection *c = conn(context);
    const SmtpConfig &cfg = c->account->config;
    if (c->reply.authPlain) {
        c->parse = parseAuthPlain;
        return command(c, "AUTH PLAIN " + base64(std::string(1, '\0') + cfg.user + std::string(1, '\0') +
                                                 cfg.password));
    }
    return command(c, "AUTH LOGIN");
}

int _ZQ_SMTP_Conn_WriteUser(void *context)
{
    SmtpConnection *c = conn(context);
    return command(c, base64(c->account->config.user));
}

int _ZQ_SMTP_Conn_WritePass(void *context)
{
    SmtpConnection *c = conn(context);
    return command(c, base64(c->account->config.password));
}

int _ZQ_SMTP_Conn_WriteMAIL(void *context)
{
    SmtpConnection *c = conn(context);
    return command(c, "MAIL FROM:<" + c->account->config.senderEmail + ">");
}

int _ZQ_SMTP_Conn_WriteRCPT(void *context)
{
    SmtpConnection *c = conn(context);
    return command(c, "RCPT TO:<" + c->op.to + ">");
}

int _ZQ_SMTP_Conn_WriteDATA(void *context)
{
    return command(conn(context), "DATA");
}

int _ZQ_SMTP_Conn_WriteQUIT(void *context)
{
    return command(conn(context), "QUIT");
}

int _ZQ_SMTP_Conn_WriteHeaders(void *context)
{
    SmtpConnection *c = conn(context);
    SmtpAccount *a = c->account;
    const SmtpConfig &cfg = a->config;
    const std::string &host = c->host;
    std::string from, source, subject;
    ZQ_RS rs = ZQ_RSNoError;
    if (!cfg.senderName.empty())
        rs = encodedWord(c, cfg.senderName, &from);
    if (rs == ZQ_RSNoError) {
        std::u16string who = a->user + u"@";
        for (char ch : host)
            who += static_cast<char16_t>(ch);
        rs = encodedWord(c, who, &source);
    }
    if (rs == ZQ_RSNoError && !c->op.subject.empty())
        rs = encodedWord(c, c->op.subject, &subject);
    if (rs != ZQ_RSNoError)
        return commFailed(c, rs);
    c->messageId = "<" + c->messageRandom + "@" + host + ">";
    std::string h;
    h += "From: " + (from.empty() ? std::string() : from + " ") + "<" + cfg.senderEmail + ">\r\n";
    h += "To: <" + c->op.to + ">\r\n";
    h += "Date: " + dateNow() + "\r\n";
    h += "Message-ID: " + c->messageId + "\r\n";
    h += "Mime-Version: 1.0\r\n";
    h += "Content-Type: multipart/mixed;\r\n   boundary=\"" + c->boundary + "\"\r\n";
    h += "X-Ostrel-Source: " + source + "\r\n";
    if (!subject.empty())
        h += "Subject: " + subject + "\r\n";
    h += "\r\nThis is a multi-part message\r\n";
    c->bodyBuff.clear();
    c->stuffer.reset();
    c->qpOpen = false;
    c->pendingHigh = 0;
    c->part = SmtpConnection::PartNone;
    c->contentType = c->op.contentType;
    body(c, h);
    return flushBody(c, writeComplete, false);
}

int _ZQ_SMTP_Conn_Complete(void *context)
{
    completeOp(conn(context), ZQ_RSNoError);
    return 0;
}

/* The first half of a pair that the next content does not complete: "?"
 * in the text part, as any half pair. */
void pendingFlush(SmtpConnection *c)
{
    if (c->pendingHigh == 0)
        return;
    c->pendingHigh = 0;
    if (c->part == SmtpConnection::PartText)
        qpPut(c, "?", 1);
}

int _ZQ_SMTP_Conn_Text(void *context)
{
    SmtpConnection *c = conn(context);
    const SmtpAccount *a = c->account;
    if (c->pendingHigh != 0 && c->op.textSize > 0 && c->op.text[0] >= 0xDC00 && c->op.text[0] <= 0xDFFF) {
        c->joined.assign(1, c->pendingHigh);
        c->joined.append(c->op.text, c->op.textSize);
        c->op.text = c->joined.data();
        c->op.textSize++;
        c->pendingHigh = 0;
    } else if (c->op.textSize > 0) {
        pendingFlush(c);
    }
    const bool inUtf8 = c->part == SmtpConnection::PartText && c->partConv == a->utf8Conv;
    if (!inUtf8) {
        const bool held = holds(a->textConv, c->op.text, c->op.textSize);
        if (c->part != SmtpConnection::PartText || !held)
            textPartOpen(c, !held);
    }
    return textNext(c);
}

int _ZQ_SMTP_Conn_Data(void *context)
{
    SmtpConnection *c = conn(context);
    pendingFlush(c);
    if (c->part != SmtpConnection::PartText)
        textPartOpen(c, false);
    return dataNext(c);
}

int _ZQ_SMTP_Conn_File(void *context)
{
    SmtpConnection *c = conn(context);
    pendingFlush(c);
    const ZQ_WCHAR *user = nullptr;
    const char *name = nullptr;
    ZQ_Engine_TableFileEntry *info = nullptr;
    ZQ_RS rs = ZQ_Engine_FileQuery(c->op.fileHandle, &user, &name, &info);
    if (rs != ZQ_RSNoError)
        return commFailed(c, rs);
    if (c->part == SmtpConnection::PartNone)
        textPartOpen(c, false);
    qpClose(c);
    c->part = SmtpConnection::PartFile;
    std::string h = "\r\n--" + c->boundary + "\r\nContent-Type: " + info->mimeType;
    if (info->charSet[0] != 0)
        h += std::string("; charset=") + info->charSet;
    if (info->boundary[0] != 0)
        h += std::string("; boundary=\"") + info->boundary + "\"";
    h += "\r\n";
    if (info->encoding[0] != 0) {
        /* Stored already encoded: the bytes go as they are. */
        h += std::string("Content-Transfer-Encoding: ") + info->encoding + "\r\n";
        c->op.encoding = SmtpFileRelay;
        c->op.readSize = kRelayRead;
    } else if (strcmp(info->mimeType, "message/rfc822") == 0) {
        c->op.encoding = SmtpFileRelay;
        c->op.readSize = kRelayRead;
    } else if (strncmp(info->mimeType, "text/", 5) == 0) {
        h += "Content-Transfer-Encoding: quoted-printable\r\n";
        c->op.encoding = SmtpFileQuoted;
        c->op.readSize = kQuotedRead;
    } else {
        h += "Content-Transfer-Encoding: base64\r\n";
        c->op.encoding = SmtpFileBase64;
        c->op.readSize = kBase64Read;
    }
    h += "\r\n";
    /* Header fields of the file's own must not break the part header. */
    for (char ch : h)
        if (ch == 0)
            return commFailed(c, ZQ_RSInvalidParameter);
    c->op.endOfFile = false;
    body(c, h);
    return fileNext(c);
}

int _ZQ_SMTP_Conn_Finish(void *context)
{
    SmtpConnection *c = conn(context);
    pendingFlush(c);
    if (c->part == SmtpConnection::PartNone)
        textPartOpen(c, false);
    qpClose(c);
    body(c, "\r\n--" + c->boundary + "--\r\n");
    c->stuffer.endLine(c->bodyBuff);
    c->bodyBuff += ".\r\n";
    const int event = flushBody(c, writeComplete, true);
    if (event == 0)
        c->count++;
    return event;
}

int _ZQ_SMTP_Conn_Hold(void *context)
{
    SmtpConnection *c = conn(context);
    completeOp(c, ZQ_RSNoError);
    ZQ_RS rs = ZQ_Engine_TimerCreate(static_cast<int32_t>(c->account->config.idleTime), 0, timerExpired,
                                     ZQ_SMTP_ConnectionTag(c), &c->timer);
    if (rs != ZQ_RSNoError) {
        c->result = rs;
        return SmtpEventFailed;
    }
    c->timed = true;
    c->account->connActive.remove(c);
    c->account->connIdle.push_back(c);
    return 0;
}

int _ZQ_SMTP_Conn_Close(void *context)
{
    SmtpConnection *c = conn(context);
    incident(c, kMessagesSent, 1, 1, ZQ_Engine_AlertParamULong(c->count));
    closeTransport(c);
    stopTimer(c);
    ZQ_SMTP_ConnectionDestroy(c);
    return 0;
}
