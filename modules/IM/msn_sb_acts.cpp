/* The MSN switchboard sessions: calling a user for queued messages,
 * answering invitations, and received messages as events. */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "msn_internal.h"
#include "msn_line.h"
#include "zq_process.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

// Carries one conversation over a connection of its own: sign in, call the other user or answer an
// invitation, then exchange messages. The machine's actions start socket operations, and the
// completions find the session again by its tag and feed the next event. Queued messages wait
// until the other user is present and then go out one at a time, each write completion starting
// the next. Ending passes through release, which sets state 0 so that late completions find no
// session, while the record stays until a later task destroys it.
const char kTrace[] = "IM:MSN:SB";
// The charset must agree with the conversion in _MSN_SB_SendMessage. The empty line at the end
// closes the header block, and the body follows directly.
const char kHead[] = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                     "X-MMS-IM-Format: FN=Microsoft%20Sans%20Serif; EF=I; CO=ff; CS=0; PF=22\r\n\r\n";

ZQ_IM_MSNSession *session(void *context)
{
    return static_cast<ZQ_IM_MSNSession *>(context);
}

bool isNull(const ZQ_Res_Handle &h)
{
    return h.l1 == 0 && h.l2 == 0;
}

// The entry check of the completions: one that arrives after the session was released gets NULL
// here and does nothing.
ZQ_IM_MSNSession *live(void *tag)
{
    ZQ_IM_MSNSession *s = ZQ_IM_MSNSessionOfTag(tag);
    return s != nullptr && !isNull(s->socket) ? s : nullptr;
}

/* Reports the messages still queued on the session as failed. */
void failMessages(ZQ_IM_MSNSession *s, ZQ_RS rs)
{
    // Each message leaves the queue before it is finished, so it is reported once.
    while (!ZQ_List_Empty(&s->messageList)) {
        ZQ_IM_Message *m = ZQ_IM_FROM_LIST(ZQ_IM_Message, ZQ_List_DeQueue(&s->messageList));
        ZQ_IM_MessageFinish(s->account, m, rs);
    }
}

// Unpacks the handle from the tag instead of taking a session pointer, since the record may
// already be gone when the task runs.
void destroyLater(void *tag)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(tag);
    ZQ_Res_Handle h{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v & 0xFFFFFFFFu)};
    if (ZQ_IM_SessionResType() != 0)
        ZQ_Res_Destroy(ZQ_IM_SessionResType(), &h); /* NotFound once purged at the stop */
}

/* Ends the session: socket, lists and queued messages now; the record a
 * task later, since the machine's driver still reads its state. */
void release(ZQ_IM_MSNSession *s, ZQ_RS rs)
{
    if (!isNull(s->socket))
        s->account->tcp->close(&s->socket);
    s->socket = ZQ_Res_Handle{0, 0};
    // Unlinked at once, so walks over the account's sessions no longer meet this record.
    ZQ_List_Delete(&s->list);
    failMessages(s, rs);
    s->state = 0;
    if (ZQ_Engine_ProcessQueueTask(destroyLater, ZQ_IM_MSNSessionTag(s), 0) != ZQ_RSNoError)
        ZQ_TRACE_WARN(kTrace, "session record left until the module stops");
}

void writeComplete(void *tag, ZQ_RS rs, uint32_t)
{
    if (ZQ_IM_MSNSession *s = live(tag))
        ZQ_IM_MSNSessionFeed(s, rs == ZQ_RSNoError ? MsnSbEventOk : MsnSbEventFail);
}

// Returns 0 when the write has started, since done then brings the event; a write that can't start
// gives the failure event directly.
int send(ZQ_IM_MSNSession *s, ZQ_Engine_IOCompletion done)
{
    ZQ_RS rs = s->account->tcp->send(&s->socket, s->io.writeBuffUsed, s->io.writeBuff, done, ZQ_IM_MSNSessionTag(s));
    return rs == ZQ_RSNoError ? 0 : MsnSbEventFail;
}

// snprintf returns the length it needed, so a result of ZQ_IM_BUFF or more means that the text was
// cut.
bool fits(int n)
{
    return n > 0 && n < ZQ_IM_BUFF;
}

// Appends behind the bytes not parsed yet, so an incomplete command goes on in the same buffer. A
// buffer without room can never complete its command and counts as invalid.
ZQ_RS receive(ZQ_IM_MSNSession *s, ZQ_Engine_IOCompletion done)
{
    ZQ_IM_BuffersCompact(&s->io);
    if (s->io.readBuffFree == 0)
        return ZQ_RSInvalidPDU;
    return s->account->tcp->recv(&s->socket, 0, s->io.readBuffFree, s->io.readBuffPtr, done, ZQ_IM_MSNSessionTag(s));
}

// Steps over the command only when it is whole, so pending bytes are read again from their start
// after the next receive. The command points into the read buffer and must be used before receive
// is called again.
ZQ_RS nextCommand(ZQ_IM_MSNSession *s, ZQ_IM_MSNCommand *c)
{
    const uint32_t avail = static_cast<uint32_t>(s->io.readBuffPtr - s->io.readBuffParsed);
    ZQ_RS rs = ZQ_IM_MSNCommandRead(reinterpret_cast<const char *>(s->io.readBuffParsed), avail, ZQ_IM_BUFF, c);
    if (rs == ZQ_RSNoError)
        s->io.readBuffParsed += c->size;
    return rs;
}

int parseUSR(void *context, const char *line, uint32_t length)
{
    ZQ_IM_MSNSession *s = session(context);
    char text[ZQ_IM_BUFF + 1], cmd[4] = {}, ok[4] = {};
    // The length leaves room for the terminator, because nextCommand limits a command to
    // ZQ_IM_BUFF bytes including its CR LF.
    memcpy(text, line, length);
    text[length] = 0;
    unsigned long tid = 0;
    // With tid 1 the line "USR 1 OK" gives Ok; another number, word or command fails the sign-in.
    return sscanf(text, "%3s %lu %3s", cmd, &tid, ok) == 3 && strcmp(cmd, "USR") == 0 && tid == s->tid &&
                   strcmp(ok, "OK") == 0
               ? MsnSbEventOk
               : MsnSbEventFail;
}

/* The session of a receive completion with the bytes taken into its
 * buffer; NULL when it is gone or the receive failed (then it is closed). */
ZQ_IM_MSNSession *received(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_IM_MSNSession *s = live(tag);
    if (s == nullptr)
        return nullptr;
    // A receive of 0 bytes means that the other side has closed the connection.
    if (rs != ZQ_RSNoError || bytes == 0) {
        ZQ_IM_MSNSessionFeed(s, MsnSbEventFail);
        return nullptr;
    }
    s->io.readBuffPtr += bytes;
    s->io.readBuffFree -= bytes;
    return s;
}

// Waits for exactly one reply, receiving again with itself as completion while the line is
// incomplete.
void readOneComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_IM_MSNSession *s = received(tag, rs, bytes);
    if (s == nullptr)
        return;
    ZQ_IM_MSNCommand c;
    rs = nextCommand(s, &c);
    if (rs == ZQ_RSOperationPending) {
        if (receive(s, readOneComplete) != ZQ_RSNoError)
            ZQ_IM_MSNSessionFeed(s, MsnSbEventFail);
        return;
    }
    if (rs != ZQ_RSNoError || c.error) {
        ZQ_IM_MSNSessionFeed(s, MsnSbEventFail);
        return;
    }
    ZQ_IM_MSNParseFunc parse = s->readParse;
    // Cleared before the feed, because the event may start actions that set a parser of their own.
    s->readParse = nullptr;
    ZQ_IM_MSNSessionFeed(s, parse ? parse(s, c.line, c.lineLength) : MsnSbEventOk);
}

/* The other user is here (IRO, JOI): the right one, or the session closes. */
void present(ZQ_IM_MSNSession *s, const char *name)
{
    if (strcasecmp(name, s->alias) != 0) {
        ZQ_IM_MSNSessionFeed(s, MsnSbEventClose);
        return;
    }
    // From here on _MSN_SB_SendMessage really sends; messages queued earlier get their Send event
    // now.
    s->aliasOk = 1;
    if (!ZQ_List_Empty(&s->messageList))
        ZQ_IM_MSNSessionFeed(s, MsnSbEventSend);
}

// An error returned from here closes the switchboard through commandComplete, so content that is
// merely not wanted must return ZQ_RSNoError.
ZQ_RS messageReceived(ZQ_IM_MSNSession *s, const char *payload, uint32_t length)
{
    const char *type, *typeEnd, *body;
    uint32_t bodyLength = 0;
    ZQ_RS rs = ZQ_IM_MSNMessageParse(payload, length, &type, &typeEnd, &body, &bodyLength);
    if (rs != ZQ_RSNoError)
        return rs;
    if (type == typeEnd)
        return ZQ_RSNoError; /* no content type: not a text */
    char media[64], charset[16];
    rs = ZQ_IM_MSN_ContentTypeParse(type, typeEnd, media, charset);
    if (rs != ZQ_RSNoError)
        return rs;
    if (strcasecmp(media, "text/plain") != 0)
        return ZQ_RSNoError; /* typing notices and the like */
    zq_iconv_t cd = zq_iconv_open("UTF-16LE", charset);
    if (cd == nullptr)
        return ZQ_RSInvalidCharset;
    // 256 units, shared by all calls, so the text lasts only until the next message is converted.
    static char16_t text[256];
    const uint32_t bytes = ZQ_IM_Convert(cd, body, bodyLength, 1, reinterpret_cast<char *>(text), sizeof text, true);
    zq_iconv_close(cd);
    uint32_t units = bytes / 2;
    // Trailing zero units are not text: 6 bytes for "Hi" and its terminator give 3 units, trimmed
    // to 2.
    while (units > 0 && text[units - 1] == 0)
        units--;
    ZQ_Time zero = {0, 0};
    return ZQ_IM_Received(s->account, s->alias, units, text, &zero);
}

// Commands not named here are ignored without an error, so the reply to ANS passes through
// harmlessly. A feed from here may release the session, which the caller has to check.
ZQ_RS commandProcess(ZQ_IM_MSNSession *s, const ZQ_IM_MSNCommand &c)
{
    if (c.lineLength < 4)
        return ZQ_RSInvalidPDU;
    char text[ZQ_IM_BUFF + 1];
    // Copied because the line in the read buffer has no terminator, which sscanf needs.
    memcpy(text, c.line, c.lineLength);
    text[c.lineLength] = 0;
    char name[32];
    if (memcmp(text, "IRO ", 4) == 0) {
        int a1, a2, a3;
        if (sscanf(text + 4, "%d %d %d %31s", &a1, &a2, &a3, name) != 4)
            return ZQ_RSInvalidPDU;
        present(s, name);
        return ZQ_RSNoError;
    }
    if (memcmp(text, "JOI ", 4) == 0) {
        if (sscanf(text + 4, "%31s", name) != 1)
            return ZQ_RSInvalidPDU;
        present(s, name);
        return ZQ_RSNoError;
    }
    if (memcmp(text, "BYE ", 4) == 0 || strcmp(text, "BYE") == 0) {
        ZQ_IM_MSNSessionFeed(s, MsnSbEventClose);
        return ZQ_RSNoError;
    }
    if (memcmp(text, "MSG ", 4) == 0)
        return messageReceived(s, c.payload, c.payloadLength);
    return ZQ_RSNoError;
}

void commandComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_IM_MSNSession *s = received(tag, rs, bytes);
    if (s == nullptr)
        return;
    // One receive may bring several commands or only part of one, so it handles each whole command
    // before it receives again.
    for (;;) {
        ZQ_IM_MSNCommand c;
        rs = nextCommand(s, &c);
        if (rs == ZQ_RSOperationPending)
            break;
        if (rs == ZQ_RSNoError && !c.error)
            rs = commandProcess(s, c);
        if (rs != ZQ_RSNoError || c.error) {
            ZQ_TRACE_WARN(kTrace, "%s: switchboard failed (%s)", s->alias, ZQ_RS_ToString(rs));
            ZQ_IM_MSNSessionFeed(s, MsnSbEventFail);
            return;
        }
        // The command may have closed the session. The record can still be read, but another
        // receive or event would act on a dead session.
        if (s->state != MsnSbStateOpen || isNull(s->socket))
            return; /* closed meanwhile */
    }
    if (receive(s, commandComplete) != ZQ_RSNoError)
        ZQ_IM_MSNSessionFeed(s, MsnSbEventFail);
}

void connectComplete(void *tag, ZQ_RS rs)
{
    if (ZQ_IM_MSNSession *s = live(tag))
        ZQ_IM_MSNSessionFeed(s, rs == ZQ_RSNoError ? MsnSbEventOk : MsnSbEventFail);
}

// Takes the head message off the queue, reports it with the result of the write and sends the
// next. After a failure the event closes the session, and release reports the rest.
void writeMessageComplete(void *tag, ZQ_RS rs, uint32_t)
{
    ZQ_IM_MSNSession *s = live(tag);
    if (s == nullptr)
        return;
    if (ZQ_List_Empty(&s->messageList)) {
        ZQ_IM_MSNSessionFeed(s, MsnSbEventFail);
        return;
    }
    ZQ_IM_Message *m = ZQ_IM_FROM_LIST(ZQ_IM_Message, ZQ_List_DeQueue(&s->messageList));
    ZQ_IM_MessageFinish(s->account, m, rs);
    if (rs != ZQ_RSNoError)
        ZQ_IM_MSNSessionFeed(s, MsnSbEventFail);
    else if (!ZQ_List_Empty(&s->messageList))
        ZQ_IM_MSNSessionFeed(s, MsnSbEventSend);
}

}  // namespace

// Packs the handle into a pointer value: l1 = 2 and l2 = 5 give 0x200000005. This needs a pointer
// of 64 bits.
void *ZQ_IM_MSNSessionTag(const ZQ_IM_MSNSession *s)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(s->handle.l1) << 32 | s->handle.l2);
}

ZQ_IM_MSNSession *ZQ_IM_MSNSessionOfTag(void *tag)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(tag);
    const ZQ_Res_Handle h{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v & 0xFFFFFFFFu)};
    void *buffer = nullptr;
    if (ZQ_IM_SessionResType() == 0 || ZQ_Res_Find(ZQ_IM_SessionResType(), h, &buffer) != ZQ_RSNoError)
        return nullptr;
    auto *s = static_cast<ZQ_IM_MSNSession *>(buffer);
    return s->state == 0 ? nullptr : s; /* a released session waits for its destruction */
}

ZQ_RS ZQ_IM_MSNSessionCreate(ZQ_IM_Account *a, const char *alias, ZQ_IM_MSNSession **out)
{
    ZQ_Res_Handle h{0, 0};
    void *buffer = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_IM_SessionResType(), &h, &buffer);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *s = static_cast<ZQ_IM_MSNSession *>(buffer);
    // The tag is built from this copy, so it must be set before any socket operation starts.
    s->handle = h;
    s->account = a;
    // An alias of more than 63 characters is cut.
    snprintf(s->alias, sizeof s->alias, "%s", alias);
    ZQ_List_Init(&s->messageList);
    s->state = MsnSbStateIdle;
    // Both pointers start at the buffer's beginning, which means nothing received and nothing
    // parsed.
    s->io.readBuffPtr = s->io.readBuffParsed = s->io.readBuff;
    s->io.readBuffFree = ZQ_IM_BUFF;
    ZQ_List_EnQueue(&a->sessionList, &s->list);
    *out = s;
    return ZQ_RSNoError;
}

void ZQ_IM_MSN_SessionsClose(ZQ_IM_Account *a)
{
    for (ZQ_ListTag *l = a->sessionList.fwd; l != &a->sessionList;) {
        ZQ_IM_MSNSession *s = ZQ_IM_FROM_LIST(ZQ_IM_MSNSession, l);
        // Step on before the feed, since closing takes the session out of this list. An idle
        // session treats the event as a no-op and stays listed.
        l = l->fwd;
        ZQ_IM_MSNSessionFeed(s, MsnSbEventClose);
    }
}

// Unlike ZQ_IM_MSN_SessionsClose this skips the machine and destroys each record at once, idle
// ones included. The task that release queued then finds nothing to destroy.
void ZQ_IM_MSNSessionsDestroy(ZQ_IM_Account *a)
{
    while (!ZQ_List_Empty(&a->sessionList)) {
        ZQ_IM_MSNSession *s = ZQ_IM_FROM_LIST(ZQ_IM_MSNSession, a->sessionList.fwd);
        release(s, ZQ_RSAborted);
        // A copy, because the handle is stored in the record being destroyed.
        ZQ_Res_Handle h = s->handle;
        ZQ_Res_Destroy(ZQ_IM_SessionResType(), &h);
    }
}

// Destroys records only; it closes no socket and reports no message, so sessions still in use must
// go through ZQ_IM_MSNSessionsDestroy first.
void ZQ_IM_MSNSessionsPurge(void)
{
    for (;;) {
        // Each round walks from the start again, since the record it found last no longer exists.
        ZQ_Res_Handle h{0, 0};
        void *buffer = nullptr, *next = nullptr;
        if (ZQ_IM_SessionResType() == 0 ||
            ZQ_Res_Walk(ZQ_IM_SessionResType(), &h, &buffer, &next) != ZQ_RSNoError || buffer == nullptr)
            return;
        h = static_cast<ZQ_IM_MSNSession *>(buffer)->handle;
        ZQ_Res_Destroy(ZQ_IM_SessionResType(), &h);
    }
}

// Searches the queues of the account's sessions for the first message of the group that still has
// a completion; NULL when none is queued.
ZQ_IM_Message *ZQ_IM_MSNGroupCarrier(ZQ_IM_Account *a, uint32_t group)
{
    for (ZQ_ListTag *l = a->sessionList.fwd; l != &a->sessionList; l = l->fwd) {
        ZQ_IM_MSNSession *s = ZQ_IM_FROM_LIST(ZQ_IM_MSNSession, l);
        for (ZQ_ListTag *k = s->messageList.fwd; k != &s->messageList; k = k->fwd) {
            ZQ_IM_Message *m = ZQ_IM_FROM_LIST(ZQ_IM_Message, k);
            if (m->group == group && m->compl_ != nullptr)
                return m;
        }
    }
    return nullptr;
}

int _MSN_SB_Noop(void *)
{
    return 0;
}

int _MSN_SB_Close(void *context)
{
    /* A switchboard that fails reports its messages as failed. */
    release(session(context), ZQ_RSDisconnected);
    return 0;
}

// Serves both the calling and the answering side, so sb must be filled in before either event is
// fed. If connect fails, the returned event leads to release, which closes the socket opened here.
int _MSN_SB_Connect(void *context)
{
    ZQ_IM_MSNSession *s = session(context);
    ZQ_RS rs = s->account->tcp->socket(&s->socket);
    if (rs == ZQ_RSNoError)
        rs = s->account->tcp->connect(&s->socket, &s->sb, connectComplete, ZQ_IM_MSNSessionTag(s));
    return rs == ZQ_RSNoError ? 0 : MsnSbEventFail;
}

/* Writes "<command> <next tid> <arguments>" and sends it. */
int writeLine(ZQ_IM_MSNSession *s, const char *command, const char *arguments)
{
    // With tid 4 and the alias bob this gives "CAL 5 bob" and CR LF, 11 bytes. The number is used
    // up even when the line is then refused.
    const int n = snprintf(reinterpret_cast<char *>(s->io.writeBuff), ZQ_IM_BUFF, "%s %u %s\r\n", command, ++s->tid,
                           arguments);
    // A line end inside the arguments would start a second command on the server.
    if (!fits(n) || strpbrk(arguments, "\r\n"))
        return MsnSbEventFail;
    s->io.writeBuffUsed = static_cast<uint32_t>(n);
    return send(s, writeComplete);
}

int _MSN_SB_WriteUSR(void *context)
{
    ZQ_IM_MSNSession *s = session(context);
    char arguments[200];
    snprintf(arguments, sizeof arguments, "%s %s", s->account->address, s->cki);
    // Set before the write, because the read that follows its completion uses it. It compares the
    // reply with the tid that writeLine assigns here.
    s->readParse = parseUSR;
    return writeLine(s, "USR", arguments);
}

namespace {

/* A read into the emptied buffer, ended by done. */
int readFresh(void *context, ZQ_Engine_IOCompletion done)
{
    ZQ_IM_MSNSession *s = session(context);
    s->io.readBuffPtr = s->io.readBuffParsed = s->io.readBuff;
    s->io.readBuffFree = ZQ_IM_BUFF;
    return receive(s, done) == ZQ_RSNoError ? 0 : MsnSbEventFail;
}

}  // namespace

int _MSN_SB_ReadOne(void *context)
{
    return readFresh(context, readOneComplete);
}

int _MSN_SB_WriteCAL(void *context)
{
    ZQ_IM_MSNSession *s = session(context);
    // A space would split the alias into two arguments.
    if (strchr(s->alias, ' '))
        return MsnSbEventFail;
    // Returns Ok without waiting for the write, so reading starts at once and the user's arrival
    // isn't missed. The write's own Ok comes later, in the Open state, where it is a no-op.
    return writeLine(s, "CAL", s->alias) == 0 ? MsnSbEventOk : MsnSbEventFail;
}

int _MSN_SB_ReadCommand(void *context)
{
    return readFresh(context, commandComplete);
}

// No reply parser is set: after the write the machine goes straight to reading commands.
int _MSN_SB_WriteANS(void *context)
{
    ZQ_IM_MSNSession *s = session(context);
    char arguments[200];
    snprintf(arguments, sizeof arguments, "%s %s %s", s->account->address, s->cki, s->session);
    return writeLine(s, "ANS", arguments);
}

int _MSN_SB_SendMessage(void *context)
{
    ZQ_IM_MSNSession *s = session(context);
    // Not an error: the message stays queued, and present feeds the Send event again once the user
    // is there.
    if (!s->aliasOk)
        return 0;
    if (ZQ_List_Empty(&s->messageList))
        return MsnSbEventFail;
    // Only looked at, not removed: if the session ends during the write, release can still report
    // it as failed.
    ZQ_IM_Message *m = ZQ_IM_FROM_LIST(ZQ_IM_Message, s->messageList.fwd);
    static char payload[ZQ_IM_BUFF];
    const size_t head = sizeof kHead - 1;
    memcpy(payload, kHead, head);
    zq_iconv_t cd = zq_iconv_open("UTF-8", "UTF-16LE");
    if (cd == nullptr)
        return MsnSbEventFail;
    /* The text and its terminator; the command line takes at most 32 bytes. */
    const uint32_t room = static_cast<uint32_t>(sizeof payload - head - 32);
    // The source length is in bytes, two per UTF-16 unit: a length of 6 gives 10.
    uint32_t n = ZQ_IM_Convert(cd, reinterpret_cast<const char *>(m->message), (m->length - 1) * 2u, 2,
                               payload + head, room, false);
    zq_iconv_close(cd);
    // With n = 5 and room to spare, the zero goes to offset 5 and n becomes 6. With n equal to
    // room it replaces the last byte and n stays. Testing n == 0 first avoids reading the header's
    // last byte as text.
    if (n == 0 || payload[head + n - 1] != 0)
        payload[head + (n < room ? n++ : n - 1)] = 0; /* cut: it still ends with its zero byte */
    // Counts headers and body but not the command line, which is what the length at the end of a
    // MSG line means.
    const uint32_t total = static_cast<uint32_t>(head) + n;
    const int line =
        snprintf(reinterpret_cast<char *>(s->io.writeBuff), ZQ_IM_BUFF, "MSG %u N %u\r\n", ++s->tid, total);
    if (!fits(line) || static_cast<uint32_t>(line) + total > ZQ_IM_BUFF)
        return MsnSbEventFail;
    memcpy(s->io.writeBuff + line, payload, total);
    s->io.writeBuffUsed = static_cast<uint32_t>(line) + total;
    return send(s, writeMessageComplete);
}
