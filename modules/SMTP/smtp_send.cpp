/* The "SMTP" account type's send table: each operation fills the
 * connection's operation and feeds one event to its machine; the result
 * comes later through the operation's completion. */
#include <string.h>

#include "smtp_conn.h"
#include "smtp_internal.h"
#include "zq_facade.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "SMTP";

// Counts ZQ_WCHAR units up to the terminating zero, so a surrogate pair counts as two. A null text
// counts as 0, which lets a mail without a subject pass the length check in ZQ_SMTP_SendStart.
size_t units(const ZQ_WCHAR *text)
{
    size_t n = 0;
    while (text != nullptr && text[n] != 0)
        n++;
    return n;
}

/* A header value of ours: no control bytes. */
bool headerSafe(const char *text)
{
    // The bytes are read unsigned so that those from 128 up pass; as signed characters they would
    // be negative and fail the test below 32.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++)
        if (*p < 32 || *p == 127)
            return false;
    return true;
}

/* The connection of a send handle, its operation cleared for the next
 * one. */
ZQ_RS operation(ZQ_Res_Handle sendHandle, SmtpOpType type, ZQ_Engine_OpCompletion completion, void *complTag,
                SmtpConnection **out)
{
    ZQ_RS rs = ZQ_SMTP_ConnectionFind(sendHandle, out);
    if (rs != ZQ_RSNoError)
        return rs;
    SmtpConnection *c = *out;
    /* An operation while another one runs is an unexpected event for the
     * machine; it must not take over the running one's completion. */
    if (c->op.type != SmtpOpNone) {
        // The running operation stays in c->op, so its own completion is still in place when the
        // machine handles the abort.
        ZQ_SMTP_ConnectionFeed(c, SmtpEventAbort);
        return ZQ_RSAlreadyInProgress;
    }
    // The whole structure is emptied, so that no pointer, size or file handle of the previous
    // operation reaches the machine with this one.
    c->op = SmtpSendOp{};
    c->op.type = type;
    c->op.compl_ = completion;
    c->op.complTag = complTag;
    return ZQ_RSNoError;
}

/* An operation on a send handle: its arguments filled in by fill, then
 * its event fed to the connection's machine. */
template <typename Fill>
ZQ_RS feedOperation(ZQ_Res_Handle sendHandle, SmtpOpType type, SmtpEvent event, ZQ_Engine_OpCompletion completion,
                    void *complTag, Fill fill)
{
    SmtpConnection *c = nullptr;
    ZQ_RS rs = operation(sendHandle, type, completion, complTag, &c);
    if (rs != ZQ_RSNoError)
        return rs;
    // fill runs only once operation() has accepted the call, so a refused call never overwrites
    // the arguments of the running one. It must also come before the event, because the machine
    // finds its arguments in c->op.
    fill(c->op);
    ZQ_SMTP_ConnectionFeed(c, event);
    return ZQ_RSNoError;
}

}  // namespace

// Checks all arguments before it takes a connection, so a refusal up to there changes no list.
// From the moment the connection is in connActive, a failure has to go through the machine as an
// abort.
ZQ_RS ZQ_SMTP_SendStart(void *, const ZQ_WCHAR *, const char *, const char *address, const char *to,
                        const ZQ_WCHAR *subject, const char *contentType, ZQ_Res_Handle *sendHandle,
                        ZQ_Engine_OpCompletion completion, void *complTag)
{
    SmtpAccount *a = nullptr;
    ZQ_RS rs = ZQ_SMTP_AccountFind(address, &a);
    if (rs != ZQ_RSNoError)
        return rs;
    // Without a recipient the mail goes to the account's own address, which then passes the same
    // checks as one given by the caller.
    const char *recipient = to != nullptr && to[0] != 0 ? to : a->address.c_str();
    if (contentType == nullptr || contentType[0] == 0)
        contentType = "text/plain";
    // The limits themselves are already too long: the longest value accepted is one unit shorter
    // than its limit.
    if (strlen(recipient) >= ZQ_SMTP_TO_MAX || units(subject) >= ZQ_SMTP_SUBJECT_MAX ||
        strlen(contentType) >= ZQ_SMTP_CONTENT_TYPE_MAX || !ZQ_SMTP_AddressSafe(recipient) ||
        !headerSafe(contentType)) {
        ZQ_TRACE_FAIL(kTrace, "SendStart: failed (%s)", ZQ_RS_ToString(ZQ_RSInvalidParameter));
        return ZQ_RSInvalidParameter;
    }
    SmtpConnection *c = nullptr;
    // A connection left idle by an earlier mail is preferred to a new one. It leaves connIdle
    // before it enters connActive, so it is never in both lists.
    if (!a->connIdle.empty()) {
        c = a->connIdle.front();
        a->connIdle.pop_front();
    } else {
        rs = ZQ_SMTP_ConnectionCreate(a, &c);
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL(kTrace, "SendStart: failed (%s)", ZQ_RS_ToString(rs));
            return rs;
        }
    }
    a->connActive.push_back(c);
    // Filled here and not through operation(), which needs a send handle that the caller does not
    // have yet.
    c->op = SmtpSendOp{};
    c->op.type = SmtpOpStart;
    c->op.to = recipient;
    c->op.subject = subject != nullptr ? std::u16string(subject) : std::u16string();
    c->op.contentType = contentType;
    c->op.compl_ = completion;
    c->op.complTag = complTag;
    // A reused connection may still carry the result of its previous mail.
    c->result = ZQ_RSNoError;

    /* One draw for the boundary (30 bytes) and the Message-ID (16). */
    unsigned char random[30 + 16];
    char boundary[48];
    uint32_t used = 0;
    rs = ZQ_Engine_RandomBytes(sizeof random, random);
    if (rs == ZQ_RSNoError)
        rs = ZQ_UU_EncodeLine(30, random, sizeof boundary, boundary, &used);
    // A timer still set on the connection is removed before the new mail starts. The fields are
    // cleared even when the destroy fails, so the same handle is not destroyed twice.
    if (rs == ZQ_RSNoError && c->timed) {
        rs = ZQ_Engine_TimerDestroy(&c->timer);
        c->timed = false;
        c->timer = {0, 0};
    }
    if (rs != ZQ_RSNoError) {
        /* Nothing has been said on the connection for this mail: it goes. */
        c->op = SmtpSendOp{};
        // The operation was emptied first, so the abort finds no completion there; the caller
        // learns of the failure from the return value alone.
        ZQ_SMTP_ConnectionFeed(c, SmtpEventAbort);
        return rs;
    }
    // Takes just the number of characters the encoder reported, so the buffer needs no terminating
    // zero.
    c->boundary.assign(boundary, used);
    static const char hex[] = "0123456789abcdef";
    c->messageRandom.clear();
    // The last 16 bytes become 32 hex digits, high half first: the byte 0x3f gives "3f".
    for (size_t i = 30; i < sizeof random; i++) {
        c->messageRandom += hex[random[i] >> 4];
        c->messageRandom += hex[random[i] & 0xF];
    }
    *sendHandle = c->handle;
    // Fed last, with *sendHandle already written, so the caller's handle is set even if the
    // completion runs before this function returns.
    ZQ_SMTP_ConnectionFeed(c, SmtpEventStart);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMTP_SendText(ZQ_Res_Handle sendHandle, uint32_t dataSize, const ZQ_WCHAR *data,
                       ZQ_Engine_OpCompletion completion, void *complTag)
{
    ZQ_RS rs = feedOperation(sendHandle, SmtpOpText, SmtpEventText, completion, complTag, [&](SmtpSendOp &op) {
        // A null pointer forces the size to 0, whatever dataSize says. Only the pointer is stored
        // here, so the buffer must stay valid for as long as the machine reads from it.
        op.textSize = data != nullptr ? dataSize : 0;
        op.text = data;
    });
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kTrace, "SendText: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

ZQ_RS ZQ_SMTP_SendData(ZQ_Res_Handle sendHandle, uint32_t dataSize, const void *data,
                       ZQ_Engine_OpCompletion completion, void *complTag)
{
    return feedOperation(sendHandle, SmtpOpData, SmtpEventData, completion, complTag, [&](SmtpSendOp &op) {
        // Same rule as for text: null data counts as empty, and the bytes are not copied here.
        op.dataSize = data != nullptr ? dataSize : 0;
        op.data = static_cast<const char *>(data);
    });
}

ZQ_RS ZQ_SMTP_SendFile(ZQ_Res_Handle sendHandle, ZQ_Res_Handle fileHandle, ZQ_Engine_OpCompletion completion,
                       void *complTag)
{
    // Only the handle is handed over; nothing is read from the file in this call.
    return feedOperation(sendHandle, SmtpOpFile, SmtpEventFile, completion, complTag,
                         [&](SmtpSendOp &op) { op.fileHandle = fileHandle; });
}

ZQ_RS ZQ_SMTP_SendFinish(ZQ_Res_Handle sendHandle, ZQ_Engine_OpCompletion completion, void *complTag)
{
    // There are no arguments to fill in, but going through feedOperation still refuses a finish
    // while another operation runs.
    return feedOperation(sendHandle, SmtpOpFinish, SmtpEventFinish, completion, complTag, [](SmtpSendOp &) {});
}

ZQ_RS ZQ_SMTP_SendAbort(ZQ_Res_Handle sendHandle)
{
    SmtpConnection *c = nullptr;
    ZQ_RS rs = ZQ_SMTP_ConnectionFind(sendHandle, &c);
    if (rs != ZQ_RSNoError)
        return rs;
    // Does not use operation(), which would refuse the call while another operation runs. Emptying
    // the operation before the event drops the running one's completion, and the abort has none of
    // its own.
    c->op = SmtpSendOp{};
    ZQ_SMTP_ConnectionFeed(c, SmtpEventAbort);
    return ZQ_RSNoError;
}
