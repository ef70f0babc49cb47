/* Account types and sending: the table of registered types, the send
 * states that forward each step to the type's operations, and the notify
 * adapter that lets a notify-only type be sent to like any other.
 *
 * A type's operations may call their completion at once; the caller's
 * completion still runs later, as a dispatcher task of its own (a relay
 * record stands between the two). An operation that fails at once does not
 * call its completion. */
#include <string.h>

#include <string>

#include "engine_text.h"
#include "live_record.h"
#include "engine_failed.h"
#include "engine_internal.h"
#include "zq_account.h"
#include "zq_hash.h"
#include "zq_http.h"
#include "zq_mem.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_trace.h"
#include "account_internal.h"

namespace {

const char kTrace[] = "Engine:Account";

/* The adapter's text buffer keeps one unit for the terminator. */
constexpr uint32_t kNotifyTextMax = ZQ_ENGINE_ACCOUNT_NOTIFY_BUFF - 1;
/* Created for this many types, which gives room for 39. */
constexpr uint32_t kTypeTableSize = 16;

// Set last in start and cleared first in stop, so that the entry points refuse work while the
// table or the resource types are only partly there.
bool initialized = false;
// Holds pointers to the type records themselves, which belong to the resource store. A record must
// therefore leave the table before it is destroyed.
ZQ_HashTableTag *types = nullptr;

ZQ_ENGINE_FAILED_HELPER(kTrace)

ZQ_RS failedNamed(const char *operation, const char *name, ZQ_RS rs)
{
    // Hands rs back unchanged, so a caller can trace and return in one statement.
    ZQ_TRACE_FAIL(kTrace, "%s: %s, failed (%s)", operation, name != nullptr ? name : "(none)", ZQ_RS_ToString(rs));
    return rs;
}

/* ---- The type table ---- */

uint32_t typeCode(const void *elem)
{
    // Hashes the name alone. typeFind searches with a key whose other fields are never set, so
    // neither this function nor typeEquals may read anything but accountType.
    const char *name = static_cast<const ZQ_Engine_AccountType *>(elem)->accountType;
    return ZQ_HashTable_StringCodeCompute(name, strlen(name));
}

ZQ_BOOL typeEquals(const void *stored, const void *key)
{
    return strcmp(static_cast<const ZQ_Engine_AccountType *>(stored)->accountType,
                  static_cast<const ZQ_Engine_AccountType *>(key)->accountType) == 0;
}

// Finds a registered type by name, or answers null. Callers treat null as "not found", so a
// missing table, a null name and an overlong name need no handling of their own.
ZQ_Engine_AccountType *typeFind(const char *name)
{
    // The length test protects the strcpy below. It loses nothing, because registration refuses
    // names of that length too.
    if (types == nullptr || name == nullptr || strlen(name) >= ZQ_ENGINE_ACCOUNT_TYPE_LEN)
        return nullptr;
    ZQ_Engine_AccountType key;
    strcpy(key.accountType, name);
    void *found = nullptr;
    if (ZQ_HashTable_Find(types, &key, &found) != ZQ_RSNoError)
        return nullptr;
    return static_cast<ZQ_Engine_AccountType *>(found);
}

ZQ_RS typeLookup(const char *operation, ZQ_Res_Handle regHandle, ZQ_Engine_AccountType **type)
{
    return zqEngineLiveRecord(initialized, failed, operation, ZQ_RES_TYPE_ACCOUNT_TYPE, regHandle, type);
}

/* Whether changes reach the type's change operation. */
ZQ_RS typeActiveSet(const char *operation, ZQ_Res_Handle regHandle, uint8_t active)
{
    // Only the flag changes: the record stays in the table, and neither typeFind nor the send
    // functions look at active, so a deactivated type can still be found and sent to.
    ZQ_Engine_AccountType *type = nullptr;
    ZQ_RS rs = typeLookup(operation, regHandle, &type);
    if (rs == ZQ_RSNoError)
        type->active = active;
    return rs;
}

/* Copies an id list up to its first 0. */
ZQ_RS copyIds(const uint32_t *ids, uint32_t *count, uint32_t *target)
{
    *count = 0;
    if (ids == nullptr)
        return ZQ_RSNoError;
    // The list {5, 9, 0} gives a count of 2 and the targets 5 and 9; the 0 itself is not copied,
    // so readers must go by the count. A list of exactly ZQ_ENGINE_ACCOUNT_TYPE_IDS_MAX ids fits,
    // and one more overflows.
    for (; ids[*count] != 0; (*count)++) {
        if (*count == ZQ_ENGINE_ACCOUNT_TYPE_IDS_MAX)
            return ZQ_RSBufferOverflow;
        target[*count] = ids[*count];
    }
    return ZQ_RSNoError;
}

/* ---- Relays: a completion that always reaches its caller as a task ---- */

struct Relay {
    // Each relay serves one call of one operation. It is freed once, either by relayDeliver after
    // the operation has reported, or by relayFailed when the operation failed without reporting.
    ZQ_Engine_OpCompletion routine; /* the caller's; may be NULL */
    void *tag;
    ZQ_Res_Handle notifyState; /* the adapter's finish: the state to end */
    bool called;               /* the operation has called it */
    bool dropped;              /* the operation failed after calling it */
};

// Answers null when memory is short. The null notifyState set here marks an ordinary relay;
// adapterFinish fills it in afterwards for its own.
Relay *relayNew(ZQ_Engine_OpCompletion routine, void *tag)
{
    auto *relay = static_cast<Relay *>(ZQ_Mem_Alloc(sizeof(Relay)));
    if (relay != nullptr)
        *relay = Relay{routine, tag, ZQ_Res_Handle{0, 0}, false, false};
    return relay;
}

void notifyStateEnd(ZQ_Res_Handle handle);

// Runs as the dispatcher task that relayCalled queued. It passes the result to whoever waits for
// it and then frees the relay, also when the result was dropped or nobody waits.
void relayDeliver(void *tag, ZQ_RS rs)
{
    auto *relay = static_cast<Relay *>(tag);
    if (!relay->dropped) {
        if (!ZQ_Res_HandleIsNull(relay->notifyState)) {
            /* The adapter's finish: the caller's finish completion, then
             * the state ends. */
            void *payload = nullptr;
            // The state is looked up by handle, not kept as a pointer, because stopping the
            // component may have destroyed it between the report and this task. In that case
            // nobody is called.
            if (ZQ_Res_Find(ZQ_RES_TYPE_ACCOUNT_NOTIFY, relay->notifyState, &payload) == ZQ_RSNoError) {
                auto *state = static_cast<ZQ_Engine_AccountNotifyState *>(payload);
                // The completion and its tag are copied out because the next step destroys the
                // state that holds them. The completion itself runs after the state is gone.
                ZQ_Engine_OpCompletion finish = state->finishCompl;
                void *finishTag = state->finishComplTag;
                notifyStateEnd(relay->notifyState);
                if (finish != nullptr)
                    finish(finishTag, rs);
            }
        } else if (relay->routine != nullptr) {
            relay->routine(relay->tag, rs);
        }
    }
    ZQ_Mem_Free(relay);
}

/* The completion given to the type's operations. */
void relayCalled(void *tag, ZQ_RS rs)
{
    // Does not run the caller's completion, but queues relayDeliver to do it. That keeps the
    // caller from being called back from inside its own call when an operation reports at once.
    auto *relay = static_cast<Relay *>(tag);
    // A second delivery would free the relay twice, so only the first report is queued.
    if (relay->called) {
        ZQ_TRACE_WARN(kTrace, "Completion: reported twice, ignored");
        return;
    }
    // The flag also records who frees the relay: from here on it is the queued task, and
    // relayFailed must leave the memory alone.
    relay->called = true;
    ZQ_Engine_ProcessQueueOpCompletion(relayDeliver, relay, rs);
}

/* The operation failed at once: its completion is not passed on. */
void relayFailed(Relay *relay)
{
    // When the operation has reported, a queued task still points to the relay, so it is only
    // marked and relayDeliver frees it without calling anyone. Otherwise no task knows of it and
    // it is freed here. Either way the caller must not use the relay afterwards.
    if (relay->called)
        relay->dropped = true;
    else
        ZQ_Mem_Free(relay);
}

/* A completion of the engine's own, queued. */
void complete(ZQ_Engine_OpCompletion routine, void *tag, ZQ_RS rs)
{
    // When an adapter step runs under a relay, routine is relayCalled, so the result passes
    // through two tasks: the first runs relayCalled, which queues relayDeliver, and that one
    // reaches the caller.
    if (routine != nullptr)
        ZQ_Engine_ProcessQueueOpCompletion(routine, tag, rs);
}

/* ---- The notify adapter ---- */

void notifyStateEnd(ZQ_Res_Handle handle)
{
    ZQ_Res_Destroy(ZQ_RES_TYPE_ACCOUNT_NOTIFY, &handle);
}

ZQ_RS notifyStateFind(ZQ_Res_Handle handle, ZQ_Engine_AccountNotifyState **state)
{
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Find(ZQ_RES_TYPE_ACCOUNT_NOTIFY, handle, &payload);
    if (rs == ZQ_RSNoError)
        *state = static_cast<ZQ_Engine_AccountNotifyState *>(payload);
    return rs;
}

// Opens a send for a type that can only notify: it checks and copies everything the notification
// will need and gets an empty text buffer ready. The type's notify operation is not called before
// adapterFinish. The unnamed first argument is the type's tag, unused here because the type is
// found by name.
ZQ_RS adapterStart(void *, const ZQ_WCHAR *user, const char *accountType, const char *address, const char *to,
                   const ZQ_WCHAR *subject, const char *contentType, ZQ_Res_Handle *sendHandle,
                   ZQ_Engine_OpCompletion completion, void *complTag)
{
    if (sendHandle == nullptr)
        return failed("NotifyStart", ZQ_RSInvalidParameter);
    // Texts that do not fit are refused, not cut short. A length equal to the buffer size is
    // already too long, since the terminator needs a place.
    if (zqTextLength(user, ZQ_ENGINE_ACCOUNT_NOTIFY_USER) >= ZQ_ENGINE_ACCOUNT_NOTIFY_USER ||
        zqTextLength(accountType, ZQ_ENGINE_ACCOUNT_NOTIFY_TYPE) >= ZQ_ENGINE_ACCOUNT_NOTIFY_TYPE ||
        zqTextLength(address, ZQ_ENGINE_ACCOUNT_NOTIFY_ADDRESS) >= ZQ_ENGINE_ACCOUNT_NOTIFY_ADDRESS ||
        zqTextLength(to, ZQ_ENGINE_ACCOUNT_NOTIFY_TO) >= ZQ_ENGINE_ACCOUNT_NOTIFY_TO ||
        zqTextLength(subject, ZQ_ENGINE_ACCOUNT_NOTIFY_SUBJECT) >= ZQ_ENGINE_ACCOUNT_NOTIFY_SUBJECT ||
        zqTextLength(contentType, ZQ_ENGINE_ACCOUNT_NOTIFY_CONTENT_TYPE) >= ZQ_ENGINE_ACCOUNT_NOTIFY_CONTENT_TYPE)
        return failed("NotifyStart", ZQ_RSInvalidParameter);
    ZQ_Engine_AccountType *type = typeFind(accountType);
    if (type == nullptr)
        return failed("NotifyStart", ZQ_RSNotFound);
    uint32_t limit = kNotifyTextMax;
    // The smaller of the buffer's room and the type's own maximum applies: a type that allows 100
    // units gets 100, and one that allows more than kNotifyTextMax gets kNotifyTextMax. The
    // accepted content type is not compared here; ZQ_Engine_AccountSendStart has done that before
    // it calls start.
    if (type->content != nullptr) {
        const char *accepted = nullptr;
        uint32_t maxSize = 0;
        ZQ_RS rs = type->content(type->accountTypeTag, user, address, &accepted, &maxSize);
        if (rs != ZQ_RSNoError)
            return failed("NotifyStart", rs);
        if (maxSize < limit)
            limit = maxSize;
    }
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    // Created after the checks, so that none of the refusals above has a state to clean up.
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_ACCOUNT_NOTIFY, &handle, &payload);
    if (rs != ZQ_RSNoError)
        return failed("NotifyStart", rs);
    auto *state = static_cast<ZQ_Engine_AccountNotifyState *>(payload);
    state->handle = handle;
    state->type = type;
    zqCopyText(state->user, ZQ_ENGINE_ACCOUNT_NOTIFY_USER, user);
    zqCopyText(state->accountType, ZQ_ENGINE_ACCOUNT_NOTIFY_TYPE, accountType);
    zqCopyText(state->address, ZQ_ENGINE_ACCOUNT_NOTIFY_ADDRESS, address);
    zqCopyText(state->to, ZQ_ENGINE_ACCOUNT_NOTIFY_TO, to);
    zqCopyText(state->subject, ZQ_ENGINE_ACCOUNT_NOTIFY_SUBJECT, subject);
    zqCopyText(state->contentType, ZQ_ENGINE_ACCOUNT_NOTIFY_CONTENT_TYPE, contentType);
    // Counts ZQ_WCHAR units, not bytes, and leaves out the terminator's unit.
    state->buffFree = limit;
    state->buffPtr = state->buff;
    *sendHandle = handle;
    complete(completion, complTag, ZQ_RSNoError);
    return ZQ_RSNoError;
}

// Appends one piece of text to the buffer. The type sees nothing of it until adapterFinish passes
// on the whole text.
ZQ_RS adapterText(ZQ_Res_Handle sendHandle, uint32_t dataSize, const ZQ_WCHAR *data,
                  ZQ_Engine_OpCompletion completion, void *complTag)
{
    ZQ_Engine_AccountNotifyState *state = nullptr;
    ZQ_RS rs = notifyStateFind(sendHandle, &state);
    if (rs != ZQ_RSNoError)
        return failed("NotifyText", rs);
    if (dataSize > 0 && data == nullptr)
        return failed("NotifyText", ZQ_RSInvalidParameter);
    // A piece that does not fit is refused whole and the state stays as it was, so the send can go
    // on. With a limit of 100 and 60 units written, 41 more are refused, while 40 are taken and
    // leave 0 free.
    if (dataSize > state->buffFree)
        return failed("NotifyText", ZQ_RSBufferOverflow);
    // An empty piece may come with null data; it copies nothing and still completes.
    if (dataSize > 0)
        memcpy(state->buffPtr, data, dataSize * sizeof(ZQ_WCHAR));
    state->buffPtr += dataSize;
    state->buffFree -= dataSize;
    complete(completion, complTag, ZQ_RSNoError);
    return ZQ_RSNoError;
}

ZQ_RS adapterData(ZQ_Res_Handle, uint32_t, const void *, ZQ_Engine_OpCompletion, void *)
{
    // A notify operation takes one text and nothing else, so raw data, like a file, has no place
    // to go. The refusal comes at once and leaves the send open for more text.
    return failed("NotifyData", ZQ_RSUnsupportedOperation);
}

ZQ_RS adapterFile(ZQ_Res_Handle, ZQ_Res_Handle, ZQ_Engine_OpCompletion, void *)
{
    return failed("NotifyFile", ZQ_RSUnsupportedOperation);
}

// Ends the buffered text and gives it to the type's notify operation in one call. By now sendEnd
// has destroyed the outer send state, so nobody could use this handle again; each failure after
// the lookup therefore ends the notify state as well.
ZQ_RS adapterFinish(ZQ_Res_Handle sendHandle, ZQ_Engine_OpCompletion completion, void *complTag)
{
    ZQ_Engine_AccountNotifyState *state = nullptr;
    ZQ_RS rs = notifyStateFind(sendHandle, &state);
    // The terminator written next fits even when the buffer is full, because buffFree never
    // counted the last unit.
    if (rs != ZQ_RSNoError)
        return failed("NotifyFinish", rs);
    *state->buffPtr = 0;
    /* The type is found again by name: it may have gone (and its module
     * with it) since the send started. */
    ZQ_Engine_AccountType *type = typeFind(state->accountType);
    if (type == nullptr || type->notify == nullptr) {
        notifyStateEnd(sendHandle);
        return failed("NotifyFinish", type == nullptr ? ZQ_RSNotFound : ZQ_RSWrongState);
    }
    state->type = type;
    // This relay has no routine of its own. Its notifyState sends relayDeliver down the branch
    // that takes the completion from the state and ends the state.
    Relay *relay = relayNew(nullptr, nullptr);
    if (relay == nullptr) {
        notifyStateEnd(sendHandle);
        return failed("NotifyFinish", ZQ_RSOutOfMemory);
    }
    relay->notifyState = sendHandle;
    // Stored before notify is called, because the operation may report during the call and
    // relayDeliver reads both fields from the state.
    state->finishCompl = completion;
    state->finishComplTag = complTag;
    // The type gets the state's own copies, not the texts given to start and text. They last until
    // relayDeliver ends the state, which comes after the type has reported.
    rs = type->notify(type->accountTypeTag, state->user, state->accountType, state->address, state->to,
                      state->subject, state->contentType, state->buff, relayCalled, relay);
    if (rs != ZQ_RSNoError) {
        // Should notify have reported before it failed, the relay is marked as dropped and its
        // task will not look for the state destroyed on the next line.
        relayFailed(relay);
        notifyStateEnd(sendHandle);
        return failed("NotifyFinish", rs);
    }
    return ZQ_RSNoError;
}

// Discarding the state is enough: the type's notify operation runs only at finish, so there is
// nothing to call back.
ZQ_RS adapterAbort(ZQ_Res_Handle sendHandle)
{
    ZQ_Engine_AccountNotifyState *state = nullptr;
    ZQ_RS rs = notifyStateFind(sendHandle, &state);
    if (rs == ZQ_RSNoError)
        notifyStateEnd(sendHandle);
    return rs == ZQ_RSNoError ? rs : failed("NotifyAbort", rs);
}

// Filled by position, so the order must match the members of ZQ_Engine_AccountTypeSend.
// Registration copies it into each type that has a notify operation but no send operations.
const ZQ_Engine_AccountTypeSend kAdapter = {adapterStart, adapterText, adapterData,
                                            adapterFile,  adapterFinish, adapterAbort};

/* ---- Sends ---- */

/* A held account: its user, address and type. */
struct HeldAccount {
    // These pointers are borrowed from the account lookup and the type table; nothing here copies
    // or frees them.
    const ZQ_WCHAR *user = nullptr;
    const char *address = nullptr;
    const char *typeName = nullptr;
    ZQ_Engine_AccountType *type = nullptr;
};

/* The type of a held account, with its user and address; "Wrong state"
 * when serves(type) says the type lacks the operation. */
template <typename Serves>
ZQ_RS accountType(const char *operation, ZQ_Res_Handle accountHandle, HeldAccount *held, Serves serves)
{
    if (!initialized)
        return failed(operation, ZQ_RSNotInitialized);
    // The lookup's outputs come in the order user, type name, address, which differs from the
    // order of the members.
    ZQ_RS rs = _ZQ_Engine_AccountLookup(accountHandle, &held->user, &held->typeName, &held->address);
    if (rs != ZQ_RSNoError)
        return failed(operation, rs);
    // An account holds its type by name only, so the account may exist while its type is not
    // registered; that gives "Not found".
    held->type = typeFind(held->typeName);
    if (held->type == nullptr)
        return failed(operation, ZQ_RSNotFound);
    if (!serves(*held->type))
        return failed(operation, ZQ_RSWrongState);
    return ZQ_RSNoError;
}

ZQ_RS sendFind(const char *operation, ZQ_Res_Handle sendHandle, ZQ_Engine_AccountSendState **state)
{
    if (!initialized)
        return failed(operation, ZQ_RSNotInitialized);
    // The store check comes before the handle lookup, so its error is reported in place of one
    // about the handle.
    ZQ_RS rs = _ZQ_Engine_AccountStoreCheck();
    if (rs != ZQ_RSNoError)
        return failed(operation, rs);
    void *payload = nullptr;
    rs = ZQ_Res_Find(ZQ_RES_TYPE_ACCOUNT_SEND, sendHandle, &payload);
    if (rs != ZQ_RSNoError)
        return failed(operation, rs);
    *state = static_cast<ZQ_Engine_AccountSendState *>(payload);
    return ZQ_RSNoError;
}

/* Ends a send state for its last step and answers then(step, typeHandle)
 * with the type's operation in slot and the type's send handle: "Wrong
 * state" without that operation (the state ends all the same). */
template <typename Fn, typename Then>
ZQ_RS sendEnd(const char *operation, ZQ_Res_Handle sendHandle, Fn ZQ_Engine_AccountTypeSend::*slot, Then then)
{
    ZQ_Engine_AccountSendState *state = nullptr;
    ZQ_RS rs = sendFind(operation, sendHandle, &state);
    if (rs != ZQ_RSNoError)
        return rs;
    // Both values are copied out because the state is destroyed before the type is called. From
    // that point the caller's handle is dead, even when the step then fails.
    const Fn step = state->send.*slot;
    const ZQ_Res_Handle typeHandle = state->sendHandle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_ACCOUNT_SEND, &sendHandle);
    if (step == nullptr)
        return failed(operation, ZQ_RSWrongState);
    return then(step, typeHandle);
}

/* Forwards one step through a relay; a failure leaves the send alive. */
template <typename Call>
ZQ_RS forwardStep(const char *operation, ZQ_Engine_OpCompletion completion, void *complTag, Call call)
{
    // The relay must exist before the call, since an operation may report from inside it.
    Relay *relay = relayNew(completion, complTag);
    if (relay == nullptr)
        return failed(operation, ZQ_RSOutOfMemory);
    ZQ_RS rs = call(relay);
    if (rs != ZQ_RSNoError) {
        // On failure the caller gets the error as the return value only; its completion will not
        // run as well.
        relayFailed(relay);
        return failed(operation, rs);
    }
    return ZQ_RSNoError;
}

/* Forwards a step of a send under way to the type's operation in slot
 * (with the type's send handle, args, then the relay): "Wrong state"
 * without that operation. */
template <typename Fn, typename... Args>
ZQ_RS sendStep(const char *operation, ZQ_Res_Handle sendHandle, Fn ZQ_Engine_AccountTypeSend::*slot,
               ZQ_Engine_OpCompletion completion, void *complTag, Args... args)
{
    ZQ_Engine_AccountSendState *state = nullptr;
    ZQ_RS rs = sendFind(operation, sendHandle, &state);
    if (rs != ZQ_RSNoError)
        return rs;
    // Taken from the copy made when the send started, so the step does not depend on the type
    // still being in the table.
    const Fn step = state->send.*slot;
    if (step == nullptr)
        return failed(operation, ZQ_RSWrongState);
    // The type knows the send by the handle its own start gave out, so the caller's handle is
    // exchanged for that one.
    const ZQ_Res_Handle typeHandle = state->sendHandle;
    // Capturing by reference is enough, because forwardStep runs the lambda before it returns.
    return forwardStep(operation, completion, complTag,
                       [&](Relay *relay) { return step(typeHandle, args..., relayCalled, relay); });
}

}  // namespace

/* ---- Component ---- */

ZQ_BOOL _ZQ_Engine_AccountInitialized(void)
{
    return initialized ? TRUE : FALSE;
}

ZQ_Engine_AccountType *_ZQ_Engine_AccountTypeFind(const char *accountType)
{
    // The flag is tested although typeFind copes with a missing table: during a stop the table
    // still exists for a while after the flag is cleared.
    return initialized ? typeFind(accountType) : nullptr;
}

ZQ_RS _ZQ_Engine_AccountLibStart(void)
{
    // A repeated start succeeds and changes nothing. Starts are not counted, so a single stop ends
    // the component.
    if (initialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO(kTrace, "AccountLibStart");
    ZQ_RS rs = ZQ_HashTable_Create(typeCode, typeEquals, kTypeTableSize, &types);
    if (rs != ZQ_RSNoError)
        return failed("AccountLibStart", rs);
    rs = zqEngineResTypesCreate({
        {ZQ_RES_TYPE_ACCOUNT_TYPE, "Account Type", sizeof(ZQ_Engine_AccountType)},
        {ZQ_RES_TYPE_ACCOUNT_SEND, "Account Send", sizeof(ZQ_Engine_AccountSendState)},
        {ZQ_RES_TYPE_ACCOUNT_NOTIFY, "Account Notify", sizeof(ZQ_Engine_AccountNotifyState)},
        {ZQ_RES_TYPE_ACCOUNT_HANDLER, "Account Handler", sizeof(ZQ_Engine_AccountHandler)},
    });
    if (rs != ZQ_RSNoError) {
        // Undoes the step before, so that a failed start leaves no table and can be tried again.
        ZQ_HashTable_Destroy(&types);
        return failed("AccountLibStart", rs);
    }
    initialized = true;
    ZQ_TRACE_INFO(kTrace, "AccountLibStart: success");
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_AccountLibStop(void)
{
    if (!initialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO(kTrace, "AccountLibStop");
    // Cleared before anything is destroyed, so that a call made during the teardown is answered
    // with "Not initialized".
    initialized = false;
    zqEngineResDestroyAll(ZQ_RES_TYPE_ACCOUNT_HANDLER);
    zqEngineResDestroyAll(ZQ_RES_TYPE_ACCOUNT_NOTIFY);
    zqEngineResDestroyAll(ZQ_RES_TYPE_ACCOUNT_SEND);
    // The table is emptied before the type records go, because its elements point into them.
    ZQ_HashTable_AllDelete(types);
    zqEngineResDestroyAll(ZQ_RES_TYPE_ACCOUNT_TYPE);
    ZQ_HashTable_Destroy(&types);
    return zqEngineResTypesDestroy(
        {ZQ_RES_TYPE_ACCOUNT_HANDLER, ZQ_RES_TYPE_ACCOUNT_NOTIFY, ZQ_RES_TYPE_ACCOUNT_SEND, ZQ_RES_TYPE_ACCOUNT_TYPE});
}

/* ---- Account types ---- */

ZQ_RS ZQ_Engine_AccountTypeRegister(const char *accountType, void *accountTypeTag,
                                    ZQ_Engine_AccountTypeChangeFunc change, ZQ_Engine_AccountTypeContentFunc content,
                                    const ZQ_Engine_AccountTypeSend *send, ZQ_Engine_AccountTypeNotifyFunc notify,
                                    uint32_t flags, uint32_t addressTypes, const uint32_t *requiredIds,
                                    const uint32_t *optionalIds, ZQ_Res_Handle *regHandle)
{
    const char *op = "AccountTypeRegister";
    ZQ_TRACE_INFO(kTrace, "%s: %s", op, accountType != nullptr ? accountType : "(none)");
    if (!initialized)
        return failedNamed(op, accountType, ZQ_RSNotInitialized);
    if (accountType == nullptr || regHandle == nullptr || strlen(accountType) >= ZQ_ENGINE_ACCOUNT_TYPE_LEN)
        return failedNamed(op, accountType, ZQ_RSInvalidParameter);
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    // The record is created before the table is touched, since the table stores a pointer to this
    // very payload.
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_ACCOUNT_TYPE, &handle, &payload);
    if (rs != ZQ_RSNoError)
        return failedNamed(op, accountType, rs);
    auto *type = static_cast<ZQ_Engine_AccountType *>(payload);
    type->handle = handle;
    strcpy(type->accountType, accountType);
    type->accountTypeTag = accountTypeTag;
    type->active = 1;
    type->change = change;
    type->content = content;
    type->notify = notify;
    type->flags = flags;
    // The two flag bits follow from the operations given, whatever the caller put in flags. With
    // send operations SENDS is set. With notify alone SENDS stays clear, yet the adapter fills
    // send, so ZQ_Engine_AccountSendStart works for that type too.
    if (send != nullptr) {
        type->flags |= ZQ_ENGINE_ACCOUNT_TYPE_SENDS;
        type->send = *send;
    } else {
        type->flags &= ~ZQ_ENGINE_ACCOUNT_TYPE_SENDS;
        if (notify != nullptr)
            type->send = kAdapter;
    }
    if (notify != nullptr)
        type->flags |= ZQ_ENGINE_ACCOUNT_TYPE_NOTIFIES;
    else
        type->flags &= ~ZQ_ENGINE_ACCOUNT_TYPE_NOTIFIES;
    // Address types are kept only for a type that can send or notify.
    if (type->flags & (ZQ_ENGINE_ACCOUNT_TYPE_SENDS | ZQ_ENGINE_ACCOUNT_TYPE_NOTIFIES))
        type->addressTypes = addressTypes;
    rs = copyIds(requiredIds, &type->requiredCount, type->required);
    if (rs == ZQ_RSNoError)
        rs = copyIds(optionalIds, &type->optionalCount, type->optional);
    // Insertion is the last step that can fail, so on any error the record is not in the table and
    // destroying it is all the clean-up needed.
    if (rs == ZQ_RSNoError)
        rs = ZQ_HashTable_Insert(types, type);
    if (rs != ZQ_RSNoError) {
        ZQ_Res_Destroy(ZQ_RES_TYPE_ACCOUNT_TYPE, &handle);
        return failedNamed(op, accountType, rs);
    }
    *regHandle = handle;
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_AccountTypeDeactivate(ZQ_Res_Handle regHandle)
{
    return typeActiveSet("AccountTypeDeactivate", regHandle, 0);
}

ZQ_RS ZQ_Engine_AccountTypeActivate(ZQ_Res_Handle regHandle)
{
    return typeActiveSet("AccountTypeActivate", regHandle, 1);
}

ZQ_RS ZQ_Engine_AccountTypeDeregister(ZQ_Res_Handle regHandle)
{
    ZQ_Engine_AccountType *type = nullptr;
    ZQ_RS rs = typeLookup("AccountTypeDeregister", regHandle, &type);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_TRACE_INFO(kTrace, "AccountTypeDeregister: %s", type->accountType);
    // Taken out of the table first, so that no lookup can meet a destroyed record.
    ZQ_HashTable_DeleteDuplicate(types, type);
    return ZQ_Res_Destroy(ZQ_RES_TYPE_ACCOUNT_TYPE, &regHandle);
}

ZQ_RS ZQ_Engine_AccountTypeList(uint32_t typesMax, const char **typeNames)
{
    if (!initialized)
        return failed("AccountTypeList", ZQ_RSNotInitialized);
    if (typesMax > 0 && typeNames == nullptr)
        return failed("AccountTypeList", ZQ_RSInvalidParameter);
    // Every slot is cleared first, so the entries after the last name are null and a caller can
    // stop at the first null.
    for (uint32_t i = 0; i < typesMax; i++)
        typeNames[i] = nullptr;
    // At most typesMax - 2 names are written, so with 2 or more slots at least two nulls end the
    // list: 10 slots take up to 8 names, and 2 slots take none. Below 2 the limit is set to 0,
    // which keeps the unsigned subtraction from wrapping.
    struct Walk {
        const char **names;
        uint32_t limit;
        uint32_t written;
    } walk{typeNames, typesMax >= 2 ? typesMax - 2 : 0, 0};
    ZQ_RS rs = ZQ_HashTable_Iterate(
        types,
        [](void *tag, void *elem) -> int {
            auto *w = static_cast<Walk *>(tag);
            // Tested before the write, so a limit of 0 writes nothing.
            if (w->written == w->limit)
                return ZQ_HASHTABLE_ITERATE_STOP;
            // The name is a pointer into the type's record and lasts only until that type is
            // deregistered.
            w->names[w->written++] = static_cast<ZQ_Engine_AccountType *>(elem)->accountType;
            return 0;
        },
        &walk);
    if (rs != ZQ_RSNoError)
        return failed("AccountTypeList", rs);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_AccountTypeQuery(const char *accountType, uint32_t *flags, uint32_t *addressTypes,
                                 uint32_t *requiredCount, const uint32_t **requiredIds, uint32_t *optionalCount,
                                 const uint32_t **optionalIds)
{
    const char *op = "AccountTypeQuery";
    if (!initialized)
        return failedNamed(op, accountType, ZQ_RSNotInitialized);
    if (accountType == nullptr || strlen(accountType) >= ZQ_ENGINE_ACCOUNT_TYPE_LEN)
        return failedNamed(op, accountType, ZQ_RSInvalidParameter);
    ZQ_Engine_AccountType *type = typeFind(accountType);
    if (type == nullptr)
        return failedNamed(op, accountType, ZQ_RSNotFound);
    // Each output is optional. The id lists point into the record itself, so they last until the
    // type is deregistered, and they must be read with their counts.
    if (flags)
        *flags = type->flags;
    if (addressTypes)
        *addressTypes = type->addressTypes;
    if (requiredCount)
        *requiredCount = type->requiredCount;
    if (requiredIds)
        *requiredIds = type->required;
    if (optionalCount)
        *optionalCount = type->optionalCount;
    if (optionalIds)
        *optionalIds = type->optional;
    return ZQ_RSNoError;
}

/* ---- Sending ---- */

ZQ_RS ZQ_Engine_AccountContentType(ZQ_Res_Handle accountHandle, const char **contentType, uint32_t *maxSize)
{
    const char *op = "AccountContentType";
    HeldAccount held;
    ZQ_RS rs = accountType(op, accountHandle, &held,
                           [](const ZQ_Engine_AccountType &type) { return type.content != nullptr; });
    if (rs != ZQ_RSNoError)
        return rs;
    const ZQ_Engine_AccountType *type = held.type;
    // Received in locals, so the caller's outputs stay untouched when the operation fails.
    const char *accepted = nullptr;
    uint32_t size = 0;
    rs = type->content(type->accountTypeTag, held.user, held.address, &accepted, &size);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    if (contentType)
        *contentType = accepted;
    if (maxSize)
        *maxSize = size;
    return ZQ_RSNoError;
}

// Starts a send in two layers: the caller gets a handle to a send state of this component, and
// that state keeps the handle the type's own start returns. For a type that only notifies, the
// inner handle is a notify state of the adapter.
ZQ_RS ZQ_Engine_AccountSendStart(ZQ_Res_Handle accountHandle, const char *to, const ZQ_WCHAR *subject,
                                 const char *contentType, ZQ_Res_Handle *sendHandle,
                                 ZQ_Engine_OpCompletion completion, void *complTag)
{
    const char *op = "AccountSendStart";
    ZQ_TRACE_INFO(kTrace, "%s: %s", op, to != nullptr ? to : "(none)");
    HeldAccount held;
    // Accepts any type at this point; whether it can start a send is tested below, after the
    // sendHandle check.
    ZQ_RS rs = accountType(op, accountHandle, &held, [](const ZQ_Engine_AccountType &) { return true; });
    if (rs != ZQ_RSNoError)
        return rs;
    if (sendHandle == nullptr)
        return failed(op, ZQ_RSInvalidParameter);
    const ZQ_Engine_AccountType *type = held.type;
    if (type->send.start == nullptr)
        return failed(op, ZQ_RSWrongState);
    // A type without a content operation is not asked, and its send starts with whatever content
    // type the caller names.
    if (type->content != nullptr) {
        const char *accepted = nullptr;
        uint32_t maxSize = 0;
        rs = type->content(type->accountTypeTag, held.user, held.address, &accepted, &maxSize);
        if (rs != ZQ_RSNoError)
            return failed(op, rs);
        if (!ZQ_HTTP_MimeTypesMatch(accepted, contentType, nullptr))
            return failed(op, ZQ_RSDataNotDisplayable);
    }
    /* The send state exists before the type starts, so that nothing can
     * fail once the type has a send under way. */
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    rs = ZQ_Res_Create(ZQ_RES_TYPE_ACCOUNT_SEND, &handle, &payload);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    auto *state = static_cast<ZQ_Engine_AccountSendState *>(payload);
    state->handle = handle;
    ZQ_List_Init(&state->list);
    // A copy of the operations, so later steps need not find the type again.
    state->send = type->send;
    Relay *relay = relayNew(completion, complTag);
    if (relay == nullptr) {
        ZQ_Res_Destroy(ZQ_RES_TYPE_ACCOUNT_SEND, &handle);
        return failed(op, ZQ_RSOutOfMemory);
    }
    // The type writes its handle straight into the state. A completion reported from inside start
    // only queues a task, so the caller is not called back from within this function.
    rs = state->send.start(type->accountTypeTag, held.user, held.typeName, held.address, to, subject, contentType,
                           &state->sendHandle, relayCalled, relay);
    if (rs != ZQ_RSNoError) {
        // The relay is settled first and the unused state then goes with it; *sendHandle has not
        // been written.
        relayFailed(relay);
        ZQ_Res_Destroy(ZQ_RES_TYPE_ACCOUNT_SEND, &handle);
        return failed(op, rs);
    }
    *sendHandle = handle;
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_AccountSendText(ZQ_Res_Handle sendHandle, uint32_t dataSize, const ZQ_WCHAR *data,
                                ZQ_Engine_OpCompletion completion, void *complTag)
{
    // For a type served by the adapter, dataSize counts ZQ_WCHAR units. Errors such as an overflow
    // come back at once and the send stays open.
    return sendStep("AccountSendText", sendHandle, &ZQ_Engine_AccountTypeSend::text, completion, complTag, dataSize,
                    data);
}

ZQ_RS ZQ_Engine_AccountSendData(ZQ_Res_Handle sendHandle, uint32_t dataSize, const void *data,
                                ZQ_Engine_OpCompletion completion, void *complTag)
{
    // Passes raw data on unchanged. A type served by the adapter answers "Unsupported operation".
    return sendStep("AccountSendData", sendHandle, &ZQ_Engine_AccountTypeSend::data, completion, complTag, dataSize,
                    data);
}

ZQ_RS ZQ_Engine_AccountSendFile(ZQ_Res_Handle sendHandle, ZQ_Res_Handle fileHandle,
                                ZQ_Engine_OpCompletion completion, void *complTag)
{
    return sendStep("AccountSendFile", sendHandle, &ZQ_Engine_AccountTypeSend::file, completion, complTag,
                    fileHandle);
}

ZQ_RS ZQ_Engine_AccountSendFinish(ZQ_Res_Handle sendHandle, ZQ_Engine_OpCompletion completion, void *complTag)
{
    const char *op = "AccountSendFinish";
    // Once the send is found its handle is gone, even if finish fails, so a failed finish can be
    // neither repeated nor aborted. With the adapter two relays are chained: the type's report
    // runs the adapter's relay, whose delivery reports to the one made here, and that one calls
    // the caller.
    return sendEnd(op, sendHandle, &ZQ_Engine_AccountTypeSend::finish,
                   [&](ZQ_Engine_AccountSendFinishFunc finishStep, ZQ_Res_Handle typeHandle) {
                       return forwardStep(op, completion, complTag,
                                          [&](Relay *relay) { return finishStep(typeHandle, relayCalled, relay); });
                   });
}

ZQ_RS ZQ_Engine_AccountSendAbort(ZQ_Res_Handle sendHandle)
{
    const char *op = "AccountSendAbort";
    return sendEnd(op, sendHandle, &ZQ_Engine_AccountTypeSend::abort,
                   [op](ZQ_Engine_AccountSendAbortFunc abortStep, ZQ_Res_Handle typeHandle) {
                       // Abort takes no completion, so it needs no relay: the type's answer is
                       // returned directly.
                       ZQ_RS rs = abortStep(typeHandle);
                       return rs != ZQ_RSNoError ? failed(op, rs) : ZQ_RSNoError;
                   });
}

// Sends a complete text in one call, without a send state or the adapter. It needs a notify
// operation, so a type that has only send operations is answered with "Wrong state".
ZQ_RS ZQ_Engine_AccountNotify(ZQ_Res_Handle accountHandle, const char *to, const ZQ_WCHAR *subject,
                              const char *contentType, const ZQ_WCHAR *content, ZQ_Engine_OpCompletion completion,
                              void *complTag)
{
    const char *op = "AccountNotify";
    ZQ_TRACE_INFO(kTrace, "%s: %s", op, to != nullptr ? to : "(none)");
    HeldAccount held;
    ZQ_RS rs =
        accountType(op, accountHandle, &held, [](const ZQ_Engine_AccountType &type) { return type.notify != nullptr; });
    if (rs != ZQ_RSNoError)
        return rs;
    return forwardStep(op, completion, complTag, [&](Relay *relay) {
        // The caller's own pointers go to the type here, whereas the adapter passes copies it
        // holds itself. Neither the content type nor the length is checked against the type's
        // content operation first.
        return held.type->notify(held.type->accountTypeTag, held.user, held.typeName, held.address, to, subject,
                                 contentType, content, relayCalled, relay);
    });
}
