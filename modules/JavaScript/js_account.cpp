/* The classes "Account", "AccountSend" and "AccountIncident" over the
 * account store. Besides the store-class pattern an account delivers:
 * notify() through its type, a sender for a streamed message, enqueue()
 * and dequeue() on its delivery queue, match() of a content type and the
 * incident history. Operations that wait for the account type suspend the
 * running call until the completion comes as a dispatcher task. An
 * account's type and address are 8-bit keys of the characters U+0000 to
 * U+00FF (ZQ_JS_Latin1): a finder given one beyond them gives undefined,
 * so that no account is made or found under a key cut from it. */
#include <string.h>

#include <string>

#include "js_http.h"
#include "js_native.h"
#include "js_store_class.h"
#include "zq_account.h"
#include "zq_facade.h"
#include "zq_queue.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_thread.h"

namespace {

// Counted in UTF-16 units, so the buffer inside each sender takes 2048 bytes. Script text collects
// there and goes to the engine when the buffer is full, before a file or a block from
// ZQ_JS_AccountSendPut, and when the sender is finished.
constexpr uint32_t kSendBuffer = 1024;
/* The module's texts of failed calls (language-string ids; 3 to 7 are
 * the exchange's and the users'). kAddressTaken: a commit the account's
 * type refused because another account holds the address (an SMTP
 * address is one account's across users). */
enum : uint32_t { kNotifyFailed = 1, kUpdateFailed = 2, kAddressTaken = 8 };

// The script-side record of one held account. The head must stay the first member, because
// accountObject casts the generic wrapper pointer to this type. Code that waits keeps the
// wrapper's handle and looks the record up again afterwards, since the record can end during the
// wait.
struct ZQ_JS_Account {
    ZQ_JS_Wrapper head;
    // A copy of user, type and address of the found account. next() and prev() take their starting
    // type and address from it, and dequeue() opens the queue under it.
    ZQ_Field_AccountKey key;
    ZQ_Res_Handle accountHandle;
    // The held entry itself, not a copy: setters and reset() write straight into it and incident
    // objects read it live. The accessors check it for null before use.
    ZQ_Engine_TableAccountEntry *entry;
    ZQ_JS_Info info;
    ZQ_Res_Handle invocation; /* whose semaphore the waits use */
    // Written by opComplete and read by waitOp once its wait is over. It holds only the status of
    // the latest completion.
    ZQ_RS sendResult;
    uint32_t pending;         /* completions still to come */
    // create_sender() raises it and sendDestroy lowers it. While it is not zero,
    // accountReleaseIdle leaves the account alone, because the senders still need it to wait for
    // their operations.
    uint32_t senders;         /* senders open through the account */
};

// The script-side record of one streamed message. As with the account, the head comes first
// because of the cast from the generic wrapper.
struct ZQ_JS_AccountSend {
    ZQ_JS_Wrapper head;
    // Kept as a handle and not as a pointer, so that a sender outliving its account finds null
    // instead of a freed record.
    ZQ_Res_Handle account; /* the account wrapper */
    ZQ_Res_Handle sendHandle;
    // Units still free in writeBuff. The fill position is kSendBuffer minus this value: with 1000
    // free, 24 units are waiting and the next one goes to index 24.
    uint32_t writeFree;
    char16_t writeBuff[kSendBuffer];
};


// The class templates below take the release functions and the class addresses as arguments, while
// the class objects are built from those same templates. Declaring everything first breaks the
// circle; extern is needed because a const object could not otherwise be declared ahead of its
// definition.
ZQ_RS accountRelease(ZQ_JS_Account *account, uint16_t flag);
ZQ_RS accountReleaseIdle(ZQ_JS_Account *account, uint16_t flag);
ZQ_RS sendAbort(ZQ_JS_AccountSend *send, uint16_t);
extern const JSClass kAccountClass, kSendClass;
using AccountClass =
    ZQ_JS_StoreClass<ZQ_JS_Account, &kAccountClass, ZQ_JS_KIND_ACCOUNT, accountRelease, accountReleaseIdle>;
using SendClass = ZQ_JS_StoreClass<ZQ_JS_AccountSend, &kSendClass, ZQ_JS_KIND_ACCOUNT_SEND, sendAbort>;

const JSClass kAccountClass = AccountClass::jsClass("Account");
const JSClass kSendClass = SendClass::jsClass("AccountSend");
/* An incident object keeps its account wrapper's handle (slots 0 and 1)
 * and its slot number (slot 2); it reads the account's held entry. */
const JSClass kIncidentClass = {"AccountIncident", JSCLASS_HAS_RESERVED_SLOTS(3), JS_NULL_CLASS_OPS, nullptr,
                                nullptr, nullptr};

/* ---- Waiting for the account type ---- */

/* The completion of every waiting operation: its tag is a copy of the
 * account wrapper's handle, so that a completion after the account has
 * gone finds nothing. */
void opComplete(void *tag, ZQ_RS rs) noexcept
{
    // The handle is copied out and the tag freed before the lookup, so the tag is freed also when
    // the account has gone and the function returns early.
    const ZQ_Res_Handle handle = *static_cast<ZQ_Res_Handle *>(tag);
    delete static_cast<ZQ_Res_Handle *>(tag);
    ZQ_JS_Account *account = AccountClass::byHandle(handle);
    if (account == nullptr)
        return;
    account->sendResult = rs;
    // The test keeps the unsigned counter from wrapping below zero, which would make the account
    // look busy for good.
    if (account->pending)
        account->pending--;
    // The invocation is looked up by handle as well, since it may have ended before the completion
    // came; then there is nobody left to wake.
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationOf(account->invocation);
    if (inv)
        ZQ_Engine_SemaphorePost(inv->semaphore);
}

/* Starts an operation with start(completion, tag) and waits for its
 * completion; the operation's status. */
template <typename Start>
ZQ_RS waitOp(ZQ_JS_Account *account, Start start)
{
    // Without this test a native running in one call could suspend on the semaphore of another. An
    // account whose invocation is gone or is not the current one gives ZQ_RSWrongState, and
    // nothing is started.
    ZQ_JS_Invocation *own = ZQ_JS_InvocationOf(account->invocation);
    if (own == nullptr || own != ZQ_JS_InvocationCurrent())
        return ZQ_RSWrongState; /* only the call that holds the account waits for it */
    const ZQ_Res_Handle handle = account->head.handle;
    // The tag has one owner at a time: opComplete frees it once the operation has started, waitOp
    // frees it when the start fails. A start function must therefore never both return a failure
    // and run the completion, or the tag would be freed twice.
    auto *tag = new ZQ_Res_Handle(handle);
    ZQ_RS rs = start(opComplete, tag);
    if (rs != ZQ_RSNoError) {
        delete tag;
        return rs;
    }
    // Counted only after a successful start, because a failed start brings no completion to count
    // it down again.
    account->pending++;
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationOf(account->invocation);
    rs = ZQ_JS_Wait(inv);
    // Other tasks run during the wait and may have released the account, so the old pointer is not
    // used again. A failure of the wait itself goes before the operation's result; a vanished
    // account gives ZQ_RSAborted.
    account = AccountClass::byHandle(handle);
    if (rs != ZQ_RSNoError)
        return rs;
    return account ? account->sendResult : ZQ_RSAborted;
}

/* ---- Senders ---- */

ZQ_RS sendText(ZQ_JS_Account *account, ZQ_JS_AccountSend *send)
{
    // Sends what the buffer holds and waits for it. With writeFree at 572, 452 units go out; with
    // 1024 nothing is buffered and the call succeeds without an operation. It can suspend the call
    // like every user of waitOp.
    const uint32_t used = kSendBuffer - send->writeFree;
    if (used == 0)
        return ZQ_RSNoError;
    const ZQ_Res_Handle sendHandle = send->sendHandle;
    const char16_t *data = send->writeBuff;
    ZQ_RS rs = waitOp(account, [&](ZQ_Engine_OpCompletion c, void *t) {
        return ZQ_Engine_AccountSendText(sendHandle, used, data, c, t);
    });
    // The buffer counts as empty whatever the result, so text from a failed send is dropped and
    // not sent a second time by a later flush.
    send->writeFree = kSendBuffer;
    return rs;
}

/* Ends a sender's wrapper; the account counts one sender less. */
void sendDestroy(ZQ_JS_AccountSend *send)
{
    // The account may already have gone, in which case there is no count to lower. The wrapper is
    // destroyed in either case, so callers must not touch the sender after this.
    ZQ_JS_Account *account = AccountClass::byHandle(send->account);
    if (account && account->senders)
        account->senders--;
    ZQ_JS_WrapperDestroy(ZQ_JS_KIND_ACCOUNT_SEND, &send->head);
}

/* The release of a sender (its list and finalizer): the send is aborted,
 * whatever the flag. */
ZQ_RS sendAbort(ZQ_JS_AccountSend *send, uint16_t)
{
    // The wrapper goes even when the engine refuses the abort; the failure is only traced and
    // returned. No wait is involved, so this can run where no call can be suspended.
    ZQ_RS rs = ZQ_Engine_AccountSendAbort(send->sendHandle);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "AccountSendAbort: failed (%s)", ZQ_RS_ToString(rs));
    sendDestroy(send);
    return rs;
}

/* Finishes (flushing first) or, when finishing is not possible, aborts
 * a sender; whether it finished. */
bool sendFinish(ZQ_JS_AccountSend *send)
{
    // On every path the sender's wrapper is ended when this returns, so accountDone can restart
    // its walk without meeting the same sender again. Without an account there is nothing to wait
    // through, and the send can only be aborted.
    ZQ_JS_Account *account = AccountClass::byHandle(send->account);
    if (account == nullptr) {
        sendAbort(send, ZQ_ENGINE_RELEASE_ABANDON);
        return false;
    }
    // The rest of the buffer has to go out before the finish, or the end of the message would be
    // missing. When this flush fails the send is aborted further down, so that a cut message is
    // not finished as if it were whole.
    ZQ_RS rs = sendText(account, send);
    if (rs == ZQ_RSNoError) {
        const ZQ_Res_Handle sendHandle = send->sendHandle;
        const ZQ_Res_Handle self = send->head.handle;
        rs = waitOp(account, [&](ZQ_Engine_OpCompletion c, void *t) {
            return ZQ_Engine_AccountSendFinish(sendHandle, c, t);
        });
        // The sender can have been released while the finish was waiting. Destroying it only when
        // the handle still resolves avoids ending it twice.
        if (SendClass::byHandle(self))
            sendDestroy(send); /* finish ends the send whatever its result */
        if (rs != ZQ_RSNoError)
            ZQ_TRACE_FAIL(ZQ_JS_TRACE, "AccountSendDone: failed (%s)", ZQ_RS_ToString(rs));
        return rs == ZQ_RSNoError;
    }
    ZQ_TRACE_FAIL(ZQ_JS_TRACE, "AccountSendDone: failed (%s)", ZQ_RS_ToString(rs));
    sendAbort(send, ZQ_ENGINE_RELEASE_ABANDON);
    return false;
}

// Takes any number of arguments and sends them in their order: file objects as files, everything
// else as its text. Text may stay in the buffer after the call returns, so a failure to send it
// can surface in a later write() or in done().
bool sendWrite(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_AccountSend *send = SendClass::ofThis(args);
    ZQ_JS_Account *account = send ? AccountClass::byHandle(send->account) : nullptr;
    if (account == nullptr)
        return ZQ_JS_Fail("AccountSendWrite", ZQ_RSJavascriptCallFailed);
    const ZQ_Res_Handle self = send->head.handle;
    for (unsigned i = 0; i < args.length(); i++) {
        // Handling an earlier argument may have suspended the call, and the sender may have been
        // ended meanwhile. The handle is therefore tested anew for each argument.
        if (SendClass::byHandle(self) == nullptr)
            return ZQ_JS_Fail("AccountSendWrite", ZQ_RSAborted);
        ZQ_Res_Handle file{0, 0};
        if (args[i].isObject() && ZQ_JS_FileHandleOf(&args[i].toObject(), &file)) {
            // A file object that no longer holds a file is skipped without an error; the arguments
            // after it are still written.
            if (ZQ_Res_HandleIsNull(file))
                continue;
            // Text written before the file is still in the buffer. It is flushed first so that the
            // receiver gets text and file in the order the script wrote them.
            ZQ_RS rs = sendText(account, send);
            const ZQ_Res_Handle sendHandle = send->sendHandle;
            if (rs == ZQ_RSNoError)
                rs = waitOp(account, [&](ZQ_Engine_OpCompletion c, void *t) {
                    return ZQ_Engine_AccountSendFile(sendHandle, file, c, t);
                });
            if (rs != ZQ_RSNoError)
                return ZQ_JS_Fail("AccountSendWrite", rs);
            continue;
        }
        std::u16string text;
        if (!ZQ_JS_Units(cx, args[i], &text))
            return ZQ_JS_Fail("AccountSendWrite", ZQ_RSJavascriptCallFailed);
        // Copies the text in pieces that fit the free room. With an empty buffer, 2500 units go as
        // 1024, 1024 and 452; the first two are sent at once, the last stays with writeFree at
        // 572.
        for (size_t at = 0; at < text.size();) {
            const size_t n = std::min<size_t>(send->writeFree, text.size() - at);
            memcpy(send->writeBuff + (kSendBuffer - send->writeFree), text.data() + at, n * sizeof(char16_t));
            send->writeFree -= static_cast<uint32_t>(n);
            at += n;
            // Flushing as soon as the buffer is full keeps writeFree above zero at the top of the
            // loop. Otherwise the next piece would have length 0 and the loop would not advance.
            if (send->writeFree == 0) {
                ZQ_RS rs = sendText(account, send);
                if (rs != ZQ_RSNoError)
                    return ZQ_JS_Fail("AccountSendWrite", rs);
            }
        }
    }
    return true;
}

// Gives true only when the message was flushed and finished. A sender that has already ended, and
// a failure on the way, give false and not an exception.
bool sendDone(JSContext *, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ZQ_JS_AccountSend *send = SendClass::ofThis(args);
    args.rval().setBoolean(send != nullptr && sendFinish(send));
    return true;
}

// Discards the message, including text still buffered. Unlike sendAbort it does not trace a
// failure of the engine but hands it to the script as false, which is also the answer for a sender
// already ended.
bool sendAbortNative(JSContext *, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ZQ_JS_AccountSend *send = SendClass::ofThis(args);
    if (send == nullptr) {
        args.rval().setBoolean(false);
        return true;
    }
    ZQ_RS rs = ZQ_Engine_AccountSendAbort(send->sendHandle);
    sendDestroy(send); /* abort ends the send whatever its result */
    args.rval().setBoolean(rs == ZQ_RSNoError);
    return true;
}

bool sendAccount(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    // After done() or abort() the property reads as undefined, although the object still carries
    // its reference to the account.
    if (SendClass::ofThis(args) == nullptr)
        return true;
    JS::RootedObject self(cx, &args.thisv().toObject());
    return JS_GetProperty(cx, self, "__account", args.rval());
}

/* ---- Accounts ---- */

/* Ends the account's senders, then abandons the record and frees the
 * wrapper. */
ZQ_RS accountRelease(ZQ_JS_Account *account, uint16_t flag)
{
    // Destroys the wrapper whatever the engine answers, so a failed commit cannot be repeated on
    // the same object. It does not look at open senders: accountDone finishes them beforehand, and
    // accountReleaseIdle declines while there are some.
    ZQ_RS rs = ZQ_Engine_AccountRelease(account->accountHandle, flag);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "AccountRelease: failed (%s)", ZQ_RS_ToString(rs));
    ZQ_JS_InfoDestroy(&account->info);
    ZQ_JS_WrapperDestroy(ZQ_JS_KIND_ACCOUNT, &account->head);
    return rs;
}

/* The release of the finalizer and of a profile element: only an account
 * without an operation under way or a sender open through it. */
ZQ_RS accountReleaseIdle(ZQ_JS_Account *account, uint16_t flag)
{
    // A busy account stays held, yet the status is still ZQ_RSNoError; the result does not tell
    // the caller whether anything was released.
    return account->pending == 0 && account->senders == 0 ? accountRelease(account, flag) : ZQ_RSNoError;
}

/* Builds the wrapper and the object over a found account. */
bool accountObject(JSContext *cx, ZQ_JS_Invocation *inv, const ZQ_WCHAR *user, const char *type, const char *address,
                   ZQ_Engine_TableAccountEntry *entry, ZQ_Res_Handle items, ZQ_Res_Handle handle,
                   JS::MutableHandleObject out, ZQ_RS *status)
{
    // Takes over the found account's handle. If no wrapper can be made, nothing else would ever
    // release it, so it is abandoned here; once the wrapper exists, its release does that.
    ZQ_JS_Wrapper *w = nullptr;
    *status = ZQ_JS_WrapperCreate(ZQ_JS_KIND_ACCOUNT, inv, ZQ_JS_REFS_ACCOUNT, &w);
    if (*status != ZQ_RSNoError) {
        ZQ_Engine_AccountRelease(handle, ZQ_ENGINE_RELEASE_ABANDON);
        return false;
    }
    auto *account = reinterpret_cast<ZQ_JS_Account *>(w);
    ZQ_JS_CopyUnits(account->key.user, 64, user);
    // A missing type or address becomes an empty string, so the key fields are always terminated
    // text for the getters and for next() and prev().
    snprintf(account->key.accountType, sizeof account->key.accountType, "%s", type ? type : "");
    snprintf(account->key.address, sizeof account->key.address, "%s", address ? address : "");
    account->accountHandle = handle;
    account->entry = entry;
    account->invocation = inv->handle;
    out.set(ZQ_JS_WrapperObject(cx, &kAccountClass, w));
    if (!out) {
        *status = ZQ_RSJavascriptCallFailed;
        return false;
    }
    *status = ZQ_JS_InfoCreate(cx, out, items, &account->info);
    return *status == ZQ_RSNoError;
}

// One body for all the finders, chosen at compile time. next and prev start from the key of this
// object, find, scan and create read type, address and optional user from the arguments, first and
// last use empty keys. Unusable arguments give undefined, no matching account gives null.
template <uint32_t Mode>
bool accountFinder(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    std::string type, address;
    std::u16string user;
    const ZQ_WCHAR *userKey = nullptr;
    if (Mode == ZQ_ENGINE_FIND_NEXT || Mode == ZQ_ENGINE_FIND_PREVIOUS) {
        ZQ_JS_Account *self = AccountClass::ofThis(args);
        if (self == nullptr)
            return true;
        type = self->key.accountType;
        address = self->key.address;
    } else if (Mode == ZQ_ENGINE_FIND_EXACT || Mode == ZQ_ENGINE_FIND_SCAN || Mode == ZQ_ENGINE_FIND_NEW) {
        // An address of 127 characters passes and one of 128 gives undefined. The limits are
        // tested before the search, so a long key is refused and not shortened to one that could
        // match a different account.
        if (!ZQ_JS_StoreKeyBytes(cx, args, 31, &type) || args.length() < 2 || !ZQ_JS_Latin1(cx, args[1], &address) ||
            address.size() > 127 || !ZQ_JS_StoreUserArg(cx, args, 2, &user, &userKey))
            return true;
    }
    ZQ_JS_StoreSession session;
    if (ZQ_JS_StoreSessionGet("AccountObject", &session) != ZQ_RSNoError)
        return false;
    if (!session.signedOn) {
        args.rval().setNull();
        return true;
    }
    const ZQ_WCHAR *foundUser = nullptr;
    const char *foundType = nullptr, *foundAddress = nullptr;
    ZQ_Engine_TableAccountEntry *entry = nullptr;
    ZQ_Res_Handle items{0, 0}, handle{0, 0};
    ZQ_RS rs = ZQ_Engine_AccountFind(session.user, userKey, type.c_str(), address.c_str(), Mode, &foundUser,
                                     &foundType, &foundAddress, &entry, &items, &handle);
    // ZQ_RSAlreadyExists is the answer to create() for a key in use. The script sees null there
    // just as for a search without a match, and no exception.
    if (rs == ZQ_RSNotFound || rs == ZQ_RSAlreadyExists) {
        args.rval().setNull();
        return true;
    }
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("AccountObject", rs);
    JS::RootedObject obj(cx);
    if (!accountObject(cx, session.inv, foundUser, foundType, foundAddress, entry, items, handle, &obj, &rs))
        return ZQ_JS_Fail("AccountObject", rs);
    args.rval().setObject(*obj);
    return true;
}


/* Throws string id with the status text in the session user's language. */
bool throwStatus(JSContext *cx, ZQ_JS_Invocation *inv, uint32_t id, ZQ_RS rs)
{
    ZQ_TRACE_FAIL(ZQ_JS_TRACE, "Account: failed (%s)", ZQ_RS_ToString(rs));
    // The exception must be pending before false is returned: SpiderMonkey takes false with a
    // pending exception as a throw, but false without one as an end of the script that it cannot
    // catch.
    ZQ_JS_Exception(cx, inv->sessHandle, id, "s", ZQ_RS_ToString(rs));
    return false;
}

// Ends the account from the script: finishes its open senders, then commits or abandons the entry.
// An unusable flag throws before anything is touched, so the account stays held and done() can be
// called again.
bool accountDone(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
    if (inv == nullptr)
        return ZQ_JS_Fail("AccountDone", ZQ_RSJavascriptCallFailed);
    uint16_t flag = 0;
    if (!ZQ_JS_StoreDoneFlag(cx, args, &flag))
        return throwStatus(cx, inv, kUpdateFailed, ZQ_RSInvalidParameter);
    ZQ_JS_StoreSession session;
    ZQ_RS rs = ZQ_JS_StoreSessionGet("AccountDone", &session);
    if (rs != ZQ_RSNoError)
        return throwStatus(cx, inv, kUpdateFailed, rs);
    // Once the session is no longer signed on, changes are not committed even if the script asks
    // for it; the account is only let go.
    if (!session.signedOn)
        flag = ZQ_ENGINE_RELEASE_ABANDON;
    ZQ_JS_Account *account = AccountClass::ofThis(args);
    if (account == nullptr)
        return throwStatus(cx, inv, kUpdateFailed, ZQ_RSJavascriptCallFailed);
    /* Senders still open through the account are finished first: they
     * report through it. */
    const ZQ_Res_Handle self = account->head.handle;
    // The list holds the senders of the whole invocation, hence the comparison with this account's
    // handle. The next link is read before the send is ended, because ending it takes its record
    // away.
    for (ZQ_ListTag *l = inv->refs[ZQ_JS_REFS_SEND].fwd; l != &inv->refs[ZQ_JS_REFS_SEND];) {
        auto *send = ZQ_LIST_RECORD(l, ZQ_JS_AccountSend, head.link);
        l = l->fwd;
        if (send->account.l1 == self.l1 && send->account.l2 == self.l2) {
            sendFinish(send);
            l = inv->refs[ZQ_JS_REFS_SEND].fwd; /* the list may have changed while waiting */
        }
    }
    // Finishing the senders may have suspended the call, so the account is looked up again before
    // it is released.
    account = AccountClass::byHandle(self);
    if (account == nullptr)
        return ZQ_JS_Fail("AccountDone", ZQ_RSAborted);
    rs = accountRelease(account, flag);
    // Only a commit can run into an address held by another account, so only then does this status
    // get the more precise message; the remaining failures share the general one.
    if (rs == ZQ_RSAlreadyExists && flag == ZQ_ENGINE_RELEASE_COMMIT)
        return throwStatus(cx, inv, kAddressTaken, rs);
    if (rs != ZQ_RSNoError)
        return throwStatus(cx, inv, kUpdateFailed, rs);
    args.rval().setBoolean(true);
    return true;
}

// Sends one complete message through the account's type and waits for the result. The content type
// defaults to text/plain, and arguments that cannot be converted give undefined without anything
// being sent.
bool accountNotify(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
    if (inv == nullptr)
        return ZQ_JS_Fail("AccountNotify", ZQ_RSWrongState);
    ZQ_JS_Account *account = AccountClass::ofThis(args);
    if (account == nullptr)
        return throwStatus(cx, inv, kNotifyFailed, ZQ_RSWrongState);
    std::string to, contentType = "text/plain";
    std::u16string subject, content;
    if (!ZQ_JS_Bytes(cx, args.get(0), &to) || !ZQ_JS_Units(cx, args.get(1), &subject) ||
        (args.length() > 2 && !ZQ_JS_Bytes(cx, args[2], &contentType)) ||
        (args.length() > 3 && !ZQ_JS_Units(cx, args[3], &content)))
        return true;
    const ZQ_Res_Handle accountHandle = account->accountHandle;
    // A missing fourth argument is passed on as null, which keeps "no content" apart from an empty
    // string given by the script.
    const bool hasContent = args.length() > 3;
    ZQ_RS rs = waitOp(account, [&](ZQ_Engine_OpCompletion c, void *t) {
        return ZQ_Engine_AccountNotify(accountHandle, to.c_str(), subject.c_str(), contentType.c_str(),
                                       hasContent ? content.c_str() : nullptr, c, t);
    });
    // An aborted wait, or an account that went away during it, does not become the translated
    // notify exception; other failures do.
    if (rs == ZQ_RSAborted)
        return ZQ_JS_Fail("AccountNotify", rs);
    if (rs != ZQ_RSNoError)
        return throwStatus(cx, inv, kNotifyFailed, rs);
    args.rval().setBoolean(true);
    return true;
}

// Starts a streamed message and hands out its sender object. The engine's start is waited for
// first, and the wrapper is made only when it has succeeded. A failed start is traced and gives
// undefined, so scripts have to test the result.
bool accountCreateSender(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
    ZQ_JS_Account *account = AccountClass::ofThis(args);
    if (inv == nullptr || account == nullptr) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "AccountCreateSender: failed (%s)", ZQ_RS_ToString(ZQ_RSWrongState));
        return true;
    }
    std::string to, contentType = "text/plain";
    std::u16string subject;
    if (!ZQ_JS_Bytes(cx, args.get(0), &to) || !ZQ_JS_Units(cx, args.get(1), &subject) ||
        (args.length() > 2 && !ZQ_JS_Bytes(cx, args[2], &contentType)))
        return true;
    // Both handles are copied before the wait. The start may finish after the account's record has
    // gone, and the lookup that follows needs the wrapper's handle.
    const ZQ_Res_Handle self = account->head.handle, accountHandle = account->accountHandle;
    ZQ_Res_Handle sendHandle{0, 0};
    ZQ_RS rs = waitOp(account, [&](ZQ_Engine_OpCompletion c, void *t) {
        return ZQ_Engine_AccountSendStart(accountHandle, to.c_str(), subject.c_str(), contentType.c_str(),
                                          &sendHandle, c, t);
    });
    account = AccountClass::byHandle(self);
    if (rs != ZQ_RSNoError || account == nullptr) {
        // The send was started but its account vanished during the wait. No wrapper owns the send
        // yet, so it has to be aborted here.
        if (rs == ZQ_RSNoError)
            ZQ_Engine_AccountSendAbort(sendHandle);
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "AccountCreateSender: failed (%s)", ZQ_RS_ToString(rs));
        return true;
    }
    ZQ_JS_Wrapper *w = nullptr;
    rs = ZQ_JS_WrapperCreate(ZQ_JS_KIND_ACCOUNT_SEND, inv, ZQ_JS_REFS_SEND, &w);
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_AccountSendAbort(sendHandle);
        return ZQ_JS_Fail("AccountCreateSender", rs);
    }
    auto *send = reinterpret_cast<ZQ_JS_AccountSend *>(w);
    // The fields and the account's count are set before the script object is made. If that fails,
    // the wrapper is already complete and its release can abort the send and lower the count
    // again.
    send->account = self;
    send->sendHandle = sendHandle;
    send->writeFree = kSendBuffer;
    account->senders++;
    JS::RootedObject obj(cx, ZQ_JS_WrapperObject(cx, &kSendClass, w));
    // The property refers to the account object strongly, so the garbage collector does not
    // finalize the account while the script can still reach the sender.
    JS::RootedValue parent(cx, args.thisv());
    if (!obj || !JS_DefineProperty(cx, obj, "__account", parent, JSPROP_READONLY | JSPROP_PERMANENT))
        return ZQ_JS_Fail("AccountCreateSender", ZQ_RSJavascriptCallFailed);
    args.rval().setObject(*obj);
    return true;
}

// Undefined means the first argument is not a journal object, false that the account or the
// journal's handle is not available. Otherwise the remaining arguments, from index 1 on, are read
// by ZQ_JS_Enqueue, which also sets the outcome.
bool accountEnqueue(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setBoolean(false);
    ZQ_JS_Account *account = AccountClass::ofThis(args);
    if (ZQ_JS_InvocationCurrent() == nullptr || account == nullptr)
        return true;
    if (!args.get(0).isObject() || !ZQ_JS_IsJournalClass(&args[0].toObject())) {
        args.rval().setUndefined();
        return true;
    }
    ZQ_Res_Handle journal{0, 0};
    if (!ZQ_JS_JournalHandleOf(&args[0].toObject(), &journal))
        return true;
    return ZQ_JS_Enqueue(cx, args, 1, account->accountHandle, journal);
}

bool accountDequeue(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Account *account = AccountClass::ofThis(args);
    if (account == nullptr)
        return true;
    JS::RootedObject obj(cx);
    // The queue is found by the account's key and not by its handle. When it cannot be created the
    // script gets undefined and no exception.
    if (ZQ_JS_QueueCreate(cx, &obj, account->key.user, account->key.accountType, account->key.address) ==
            ZQ_RSNoError &&
        obj)
        args.rval().setObject(*obj);
    return true;
}

// Rates a content type against what the account accepts, as a whole number: a quality of 0.5 gives
// 50 and no match gives 0. An account that names no accepted types takes everything, which is 100.
bool accountMatch(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ZQ_JS_Account *account = AccountClass::ofThis(args);
    std::string type;
    if (account == nullptr || !ZQ_JS_Bytes(cx, args.get(0), &type))
        return ZQ_JS_Fail("AccountMatch", ZQ_RSJavascriptCallFailed);
    const char *accepted = nullptr;
    uint32_t maxSize = 0;
    ZQ_RS rs = ZQ_Engine_AccountContentType(account->accountHandle, &accepted, &maxSize);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("AccountMatch", rs);
    if (accepted == nullptr) {
        args.rval().setInt32(100);
        return true;
    }
    float quality = 0;
    const bool match = ZQ_HTTP_MimeTypesMatch(accepted, type.c_str(), &quality) != 0;
    args.rval().setInt32(match ? static_cast<int32_t>(quality * 100) : 0);
    return true;
}

// Gives undefined for an index that is not an integer or is out of range and for a slot never
// filled, which is recognised by a time of 0 seconds.
bool accountIncident(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Account *account = AccountClass::ofThis(args);
    if (account == nullptr)
        return ZQ_JS_Fail("AccountIncident", ZQ_RSWrongState);
    if (!args.get(0).isInt32())
        return true;
    const int32_t n = args[0].toInt32();
    if (n < 0 || n >= static_cast<int32_t>(ZQ_ENGINE_ACCOUNT_INCIDENTS_MAX) || account->entry == nullptr ||
        account->entry->incidents[n].last.secs == 0)
        return true;
    /* One object per slot: kept on the account object. */
    JS::RootedObject self(cx, &args.thisv().toObject());
    // The first call for a slot stores its object under a name such as "__incident0", and later
    // calls return it. Repeated calls thus give the identical object, and since it reads the entry
    // live, it also shows an incident that later replaces the first one.
    const std::string slot = "__incident" + std::to_string(n);
    JS::RootedValue kept(cx);
    if (!JS_GetProperty(cx, self, slot.c_str(), &kept))
        return false;
    if (kept.isObject()) {
        args.rval().set(kept);
        return true;
    }
    JS::RootedObject obj(cx, ZQ_JS_WrapperObject(cx, &kIncidentClass, &account->head));
    JS::RootedValue parent(cx, args.thisv());
    if (obj)
        JS_SetReservedSlot(obj, 2, JS::Int32Value(n));
    // Incident and account objects refer to each other, so the account is not finalized while a
    // script holds only the incident. The garbage collector can still free the pair together.
    if (!obj || !JS_DefineProperty(cx, obj, "account", parent, JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT) ||
        !JS_DefineProperty(cx, self, slot.c_str(), obj, JSPROP_READONLY | JSPROP_PERMANENT))
        return ZQ_JS_Fail("AccountIncident", ZQ_RSJavascriptCallFailed);
    args.rval().setObject(*obj);
    return true;
}

// Clears the history in the held entry. Afterwards incident(n) gives undefined for every slot and
// the status property reads 0, because both are taken from these records.
bool accountReset(JSContext *, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Account *account = AccountClass::ofThis(args);
    if (account == nullptr || account->entry == nullptr)
        return ZQ_JS_Fail("AccountReset", ZQ_RSWrongState);
    memset(account->entry->incidents, 0, sizeof account->entry->incidents);
    return true;
}

enum Incident { kITime, kISecs, kIMillisecs, kISubject, kICount, kILevel, kIId };

template <int P>
bool incidentGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    // The class has to be checked before the reserved slots are read: on any other object they
    // might not exist or hold something else.
    if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &kIncidentClass)
        return true;
    JSObject *self = &args.thisv().toObject();
    // After the account has been released the handle finds nothing, and every property of a kept
    // incident object reads as undefined.
    ZQ_JS_Account *account = AccountClass::byHandle(ZQ_JS_SlotsHandle(self, 0));
    const JS::Value &slot = JS::GetReservedSlot(self, 2);
    if (account == nullptr || account->entry == nullptr || !slot.isInt32())
        return true;
    // The index needs no range check here, since accountIncident stores only one it has already
    // tested.
    const ZQ_Engine_TableAccountIncident &i = account->entry->incidents[slot.toInt32()];
    switch (P) {
    case kITime:
        return ZQ_JS_StoreTimeText(cx, i.last, args.rval());
    case kISecs:
        // A script number is a double, which holds whole seconds exactly up to 2 to the power of
        // 53.
        args.rval().setNumber(static_cast<double>(i.last.secs));
        return true;
    case kIMillisecs:
        args.rval().setNumber(static_cast<double>(i.last.msecs));
        return true;
    case kISubject:
        return ZQ_JS_StoreUnits(cx, i.subject, 256, args.rval());
    case kICount:
        args.rval().setNumber(i.count);
        return true;
    case kILevel:
        args.rval().setInt32(i.level);
        return true;
    default:
        args.rval().setNumber(i.id);
        return true;
    }
}

enum Property {
    kUser, kAccountType, kAddress, kStatus, kListens, kSpeaks, kName, kComment, kSends, kReceives, kCommands,
    kNotifies, kSignals, kIncidents, kInactive
};

// Indexed by Property, so both lists must keep the same order: kSends is number 8 and finds 0x1,
// kIncidents is number 13 and finds 0x20. The zeros belong to properties that are not plain flags
// and are handled by their own cases.
constexpr uint32_t kFlagOf[] = {0, 0, 0, 0, 0, 0, 0, 0, 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0};

template <int P>
bool accountGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Account *account = AccountClass::ofThis(args);
    if (account == nullptr || account->entry == nullptr)
        return true;
    const ZQ_Engine_TableAccountEntry &e = *account->entry;
    // Searches for the end only within the field's size, so a field filled to its last unit
    // without a terminator is not read beyond.
    auto string16 = [&](const ZQ_WCHAR *text, size_t max) {
        size_t n = 0;
        while (n < max && text[n])
            n++;
        JSString *s = JS_NewUCStringCopyN(cx, text, n);
        if (s)
            args.rval().setString(s);
        return s != nullptr;
    };
    auto string8 = [&](const char *text, size_t max) {
        JSString *s = JS_NewStringCopyN(cx, text, strnlen(text, max));
        if (s)
            args.rval().setString(s);
        return s != nullptr;
    };
    switch (P) {
    case kUser:
        return string16(account->key.user, 64);
    case kAccountType:
        return string8(account->key.accountType, sizeof account->key.accountType);
    case kAddress:
        return string8(account->key.address, sizeof account->key.address);
    case kStatus:
        // The level of slot 0 stands for the state of the whole account.
        args.rval().setInt32(e.incidents[0].level);
        return true;
    case kListens:
        // 0x6 joins receives (0x2) and commands (0x4); speaks below uses 0x9, which is sends (0x1)
        // and notifies (0x8). With flags 0x5 both are true, with 0x10 neither. An inactive account
        // does neither, although its single flags still read as set.
        args.rval().setBoolean(!e.inactive && (e.flags & 0x6) != 0);
        return true;
    case kSpeaks:
        args.rval().setBoolean(!e.inactive && (e.flags & 0x9) != 0);
        return true;
    case kName:
        return string16(e.name, 64);
    case kComment:
        return string16(e.comment, 128);
    case kInactive:
        args.rval().setBoolean(e.inactive != 0);
        return true;
    default:
        args.rval().setBoolean((e.flags & kFlagOf[P]) != 0);
        return true;
    }
}

/* The longest name and comment an account takes, in units. */
constexpr size_t kNameMax = 62, kCommentMax = 126;

// Changes only the held entry; done() decides whether that is committed. On an account already
// released an assignment has no effect and raises no error.
template <int P>
bool accountSet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedValue v(cx, args.get(0));
    args.rval().setUndefined();
    ZQ_JS_Account *account = AccountClass::ofThis(args);
    if (account == nullptr || account->entry == nullptr)
        return true;
    ZQ_Engine_TableAccountEntry &e = *account->entry;
    if (P == kName || P == kComment) {
        std::u16string text;
        ZQ_WCHAR *field = P == kName ? e.name : e.comment;
        const size_t size = P == kName ? sizeof e.name : sizeof e.comment;
        // A name of 62 units is stored, one of 63 is ignored and the old name stays. The script is
        // not told, so it has to read the property back to notice.
        if (ZQ_JS_Units(cx, v, &text) && text.size() <= (P == kName ? kNameMax : kCommentMax)) {
            // The whole field is cleared first, so that nothing of a longer former text remains
            // behind a shorter new one.
            memset(field, 0, size);
            memcpy(field, text.data(), text.size() * sizeof(ZQ_WCHAR));
        }
    } else if (P == kInactive) {
        e.inactive = JS::ToBoolean(v) ? 1 : 0;
    } else if (JS::ToBoolean(v)) {
        e.flags |= kFlagOf[P];
    } else {
        e.flags &= ~kFlagOf[P];
    }
    return true;
}

#define ACCOUNT_R(name, p) JS_PSG(name, ZQ_JS_NATIVE(accountGet<p>), ZQ_JS_ATTRS)
// accountSet is instantiated only for properties listed with this macro. A new flag that scripts
// may change needs its enumerator, its mask in kFlagOf at the same position and an entry here.
#define ACCOUNT_RW(name, p) JS_PSGS(name, ZQ_JS_NATIVE(accountGet<p>), ZQ_JS_NATIVE(accountSet<p>), ZQ_JS_ATTRS)

const JSPropertySpec kProperties[] = {
    ACCOUNT_R("user", kUser),        ACCOUNT_R("account_type", kAccountType), ACCOUNT_R("address", kAddress),
    ACCOUNT_R("status", kStatus),    ACCOUNT_R("listens", kListens),          ACCOUNT_R("speaks", kSpeaks),
    ACCOUNT_RW("name", kName),       ACCOUNT_RW("comment", kComment),         ACCOUNT_RW("sends", kSends),
    ACCOUNT_RW("receives", kReceives), ACCOUNT_RW("commands", kCommands),     ACCOUNT_RW("notifies", kNotifies),
    ACCOUNT_RW("signals", kSignals), ACCOUNT_RW("incidents", kIncidents),     ACCOUNT_RW("inactive", kInactive),
    JS_PS_END};

// The numbers only set the length property of each function. SpiderMonkey does not enforce them,
// so the natives check or default missing arguments themselves.
const JSFunctionSpec kFunctions[] = {
    JS_FN("done", ZQ_JS_NATIVE(accountDone), 1, 0),
    JS_FN("next", ZQ_JS_NATIVE(accountFinder<ZQ_ENGINE_FIND_NEXT>), 0, 0),
    JS_FN("prev", ZQ_JS_NATIVE(accountFinder<ZQ_ENGINE_FIND_PREVIOUS>), 0, 0),
    JS_FN("notify", ZQ_JS_NATIVE(accountNotify), 4, 0),
    JS_FN("create_sender", ZQ_JS_NATIVE(accountCreateSender), 3, 0),
    JS_FN("enqueue", ZQ_JS_NATIVE(accountEnqueue), 3, 0),
    JS_FN("dequeue", ZQ_JS_NATIVE(accountDequeue), 0, 0),
    JS_FN("match", ZQ_JS_NATIVE(accountMatch), 1, 0),
    JS_FN("incident", ZQ_JS_NATIVE(accountIncident), 1, 0),
    JS_FN("reset", ZQ_JS_NATIVE(accountReset), 0, 0),
    JS_FS_END};

const JSFunctionSpec kClassFunctions[] = {
    JS_FN("create", ZQ_JS_NATIVE(accountFinder<ZQ_ENGINE_FIND_NEW>), 3, 0),
    JS_FN("first", ZQ_JS_NATIVE(accountFinder<ZQ_ENGINE_FIND_FIRST>), 0, 0),
    JS_FN("last", ZQ_JS_NATIVE(accountFinder<ZQ_ENGINE_FIND_LAST>), 0, 0),
    JS_FN("find", ZQ_JS_NATIVE(accountFinder<ZQ_ENGINE_FIND_EXACT>), 3, 0),
    JS_FN("scan", ZQ_JS_NATIVE(accountFinder<ZQ_ENGINE_FIND_SCAN>), 3, 0),
    JS_FS_END};

const JSPropertySpec kSendProperties[] = {JS_PSG("account", ZQ_JS_NATIVE(sendAccount), ZQ_JS_ATTRS), JS_PS_END};
const JSFunctionSpec kSendFunctions[] = {JS_FN("write", ZQ_JS_NATIVE(sendWrite), 0, 0),
                                         JS_FN("done", ZQ_JS_NATIVE(sendDone), 0, 0),
                                         JS_FN("abort", ZQ_JS_NATIVE(sendAbortNative), 0, 0), JS_FS_END};

#define INCIDENT_R(name, p) JS_PSG(name, ZQ_JS_NATIVE(incidentGet<p>), ZQ_JS_ATTRS)
const JSPropertySpec kIncidentProperties[] = {
    INCIDENT_R("time", kITime),   INCIDENT_R("secs", kISecs),   INCIDENT_R("millisecs", kIMillisecs),
    INCIDENT_R("subject", kISubject), INCIDENT_R("count", kICount), INCIDENT_R("level", kILevel),
    INCIDENT_R("id", kIId),       JS_PS_END};

}  // namespace

// The record types are private to this file; other code learns through this and the next function
// how much room a wrapper of each kind needs.
uint32_t ZQ_JS_AccountRecordSize(void)
{
    return sizeof(ZQ_JS_Account);
}

uint32_t ZQ_JS_AccountSendRecordSize(void)
{
    return sizeof(ZQ_JS_AccountSend);
}

// Tests only the class. It stays true for an object whose account has been released, so a caller
// that needs the account has to go on to ZQ_JS_AccountHandleOf.
bool ZQ_JS_IsAccountClass(JSObject *obj)
{
    return obj && JS::GetClass(obj) == &kAccountClass;
}

bool ZQ_JS_AccountHandleOf(JSObject *obj, ZQ_Res_Handle *handle)
{
    ZQ_JS_Account *account = AccountClass::of(obj);
    if (account == nullptr)
        return false;
    *handle = account->accountHandle;
    return true;
}

// The strings are not copied: both pointers lead into the wrapper's key and are valid only until
// the account is released.
bool ZQ_JS_AccountKeyOf(JSObject *obj, const char **accountType, const char **address)
{
    ZQ_JS_Account *account = AccountClass::of(obj);
    if (account == nullptr)
        return false;
    *accountType = account->key.accountType;
    *address = account->key.address;
    return true;
}

// Does nothing when the wrapper has gone or the account is busy; otherwise the changes made to the
// entry are dropped.
void ZQ_JS_AccountWrapperAbandon(ZQ_Res_Handle wrapper)
{
    ZQ_JS_Account *account = AccountClass::byHandle(wrapper);
    if (account)
        accountReleaseIdle(account, ZQ_ENGINE_RELEASE_ABANDON);
}

// The way for native code to get an account object by its exact key. In contrast to the script's
// find(), a missing account and a session that is not signed on come back as a status and not as
// null.
ZQ_RS ZQ_JS_AccountCreate(JSContext *cx, JS::MutableHandleObject out, const ZQ_WCHAR *user, const char *accountType,
                          const char *address)
{
    ZQ_JS_StoreSession session;
    ZQ_RS rs = ZQ_JS_StoreSessionGet("AccountCreate", &session);
    if (rs != ZQ_RSNoError)
        return rs;
    if (!session.signedOn)
        return ZQ_RSWrongState;
    const ZQ_WCHAR *foundUser = nullptr;
    const char *foundType = nullptr, *foundAddress = nullptr;
    ZQ_Engine_TableAccountEntry *entry = nullptr;
    ZQ_Res_Handle items{0, 0}, handle{0, 0};
    rs = ZQ_Engine_AccountFind(session.user, user, accountType, address, ZQ_ENGINE_FIND_EXACT, &foundUser,
                               &foundType, &foundAddress, &entry, &items, &handle);
    if (rs == ZQ_RSNoError)
        accountObject(cx, session.inv, foundUser, foundType, foundAddress, entry, items, handle, out, &rs);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "AccountCreate: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

ZQ_RS ZQ_JS_AccountClassCreate(JSContext *cx, JS::HandleObject global)
{
    // Registers what is to be done with accounts and senders left in an invocation's lists. The
    // list numbers must be the ones given to ZQ_JS_WrapperCreate, or records would be released as
    // the wrong type.
    ZQ_JS_InvocationListRelease(ZQ_JS_REFS_ACCOUNT, AccountClass::listRelease);
    ZQ_JS_InvocationListRelease(ZQ_JS_REFS_SEND, SendClass::listRelease);
    // The placeholder %1 receives the status text that throwStatus passes along. The text for a
    // taken address has none, since it already names the cause.
    ZQ_Engine_LangDefaultString("en", ZQ_JS_LANG_OWNER, kNotifyFailed, u"Account notify failed; %1");
    ZQ_Engine_LangDefaultString("en", ZQ_JS_LANG_OWNER, kUpdateFailed, u"Account update failed; %1");
    ZQ_Engine_LangDefaultString("en", ZQ_JS_LANG_OWNER, kAddressTaken,
                                u"Account update failed; the address is taken by another account");
    ZQ_JS_ClassDef def{};
    def.kind = "account";
    def.clasp = &kAccountClass;
    // The constructor uses the same finder as Account.create(), so new Account(...) takes the same
    // arguments under the same limits.
    def.constructor = ZQ_JS_NATIVE((ZQ_JS_StoreConstruct<&kAccountClass, accountFinder<ZQ_ENGINE_FIND_NEW>>));
    def.ps = kProperties;
    def.fs = kFunctions;
    def.static_fs = kClassFunctions;
    // The first failure is kept and the classes after it are not created, so the returned status
    // names the step that went wrong.
    ZQ_RS rs = ZQ_JS_ClassCreate(cx, global, def);
    if (rs == ZQ_RSNoError)
        rs = ZQ_JS_StoreConstants(cx, "Account");
    ZQ_JS_ClassDef send{};
    send.kind = "accountsend";
    send.clasp = &kSendClass;
    // Scripts cannot construct a sender; it comes from create_sender(), which supplies the
    // engine's send handle. Incident objects are refused in the same way and come from incident().
    send.constructor = ZQ_JS_NATIVE(ZQ_JS_RefuseConstruct);
    send.ps = kSendProperties;
    send.fs = kSendFunctions;
    if (rs == ZQ_RSNoError)
        rs = ZQ_JS_ClassCreate(cx, global, send);
    ZQ_JS_ClassDef incident{};
    incident.kind = "accountincident";
    incident.clasp = &kIncidentClass;
    incident.constructor = ZQ_JS_NATIVE(ZQ_JS_RefuseConstruct);
    incident.ps = kIncidentProperties;
    if (rs == ZQ_RSNoError)
        rs = ZQ_JS_ClassCreate(cx, global, incident);
    return rs;
}

// Has three outcomes: false for an object of another class, true with a handle for an open sender,
// and true with a null handle for one that has ended. The caller must test the handle too.
bool ZQ_JS_AccountSendOf(JSObject *obj, ZQ_Res_Handle *sender)
{
    if (obj == nullptr || JS::GetClass(obj) != &kSendClass)
        return false;
    ZQ_JS_Wrapper *w = ZQ_JS_WrapperOf(obj, &kSendClass, ZQ_JS_KIND_ACCOUNT_SEND);
    *sender = w ? w->handle : ZQ_Res_Handle{0, 0};
    return true;
}

// Lets native code add a block to a script's sender. It waits through the account, so it has to
// run in the invocation that holds it, else the status is ZQ_RSWrongState.
ZQ_RS ZQ_JS_AccountSendPut(ZQ_Res_Handle sender, uint32_t kind, uint32_t size, const void *data)
{
    ZQ_JS_AccountSend *send = SendClass::byHandle(sender);
    if (send == nullptr)
        return ZQ_RSWrongState;
    ZQ_JS_Account *account = AccountClass::byHandle(send->account);
    if (account == nullptr)
        return ZQ_RSWrongState;
    // Text the script wrote earlier goes out first, which keeps the order of the message. An empty
    // text or data block therefore still acts as a flush; for a file the size is not looked at.
    ZQ_RS rs = sendText(account, send);
    if (rs != ZQ_RSNoError || (kind != ZQ_JS_SEND_FILE && size == 0))
        return rs;
    const ZQ_Res_Handle sendHandle = send->sendHandle;
    return waitOp(account, [&](ZQ_Engine_OpCompletion c, void *t) {
        switch (kind) {
        case ZQ_JS_SEND_TEXT:
            // For text the size counts UTF-16 units, as in sendText. In the default case data
            // points to the handle of a file and not to its content.
            return ZQ_Engine_AccountSendText(sendHandle, size, static_cast<const ZQ_WCHAR *>(data), c, t);
        case ZQ_JS_SEND_DATA:
            return ZQ_Engine_AccountSendData(sendHandle, size, data, c, t);
        default:
            return ZQ_Engine_AccountSendFile(sendHandle, *static_cast<const ZQ_Res_Handle *>(data), c, t);
        }
    });
}

// Gives the engine's own handle of the send, as opposed to the wrapper's handle that is passed in.
// The wrapper stays the owner and still ends the send.
bool ZQ_JS_AccountSendEngine(ZQ_Res_Handle sender, ZQ_Res_Handle *sendHandle)
{
    ZQ_JS_AccountSend *send = SendClass::byHandle(sender);
    if (send == nullptr)
        return false;
    *sendHandle = send->sendHandle;
    return true;
}
