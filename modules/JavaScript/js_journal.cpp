/* The classes "Journal" and "Queue" over the journal store (a user's
 * received messages and events, keyed by time) and the delivery-queue
 * store (what waits for delivery through an account, keyed by account and
 * due time). A queue worker walks its account's queue, reads the journal
 * entry each record names, delivers it and deletes the record. */
#include <string.h>

#include <string>

#include "js_native.h"
#include "js_store_class.h"
#include "zq_queue.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timer.h"

namespace {

// head must stay the first member: the finder gets a ZQ_JS_Wrapper pointer and casts it to this
// record. The record holds journalHandle until journalRelease gives it back, and entry comes from
// the same find as that handle.
struct ZQ_JS_Journal {
    ZQ_JS_Wrapper head;
    ZQ_WCHAR user[64];
    ZQ_Time time;
    ZQ_Res_Handle journalHandle;
    ZQ_Engine_TableJournalEntry *entry;
    ZQ_JS_Info info;
};

// As with the journal record, head must come first for the cast in queueObject. key is the full
// position of the record (user, account type, address, due time), which next() and prev() need to
// search on from here.
struct ZQ_JS_Queue {
    ZQ_JS_Wrapper head;
    ZQ_Engine_TableQueueKey key;
    ZQ_Res_Handle queueHandle;
    ZQ_Engine_TableQueueEntry *entry;
};

// Ties record type, wrapper kind, release function and JSClass together, so that ofThis(), of(),
// done() and listRelease() work on the right record. The release functions and class objects named
// here are defined further down.
ZQ_JS_STORE_CLASS(JournalClass, ZQ_JS_Journal, ZQ_JS_KIND_JOURNAL, journalRelease, kJournalClass);
ZQ_JS_STORE_CLASS(QueueClass, ZQ_JS_Queue, ZQ_JS_KIND_QUEUE, queueRelease, kQueueClass);

const JSClass kJournalClass = JournalClass::jsClass("Journal");
const JSClass kQueueClass = QueueClass::jsClass("Queue");

/* ---- Journal ---- */

/* The handle ends whatever the store answers; its answer is returned. */
ZQ_RS journalRelease(ZQ_JS_Journal *journal, uint16_t flag)
{
    // The status is kept in a local and the steps below run even when it is an error, so a failed
    // release still ends the script's record.
    ZQ_RS rs = ZQ_Engine_JournalRelease(journal->journalHandle, flag);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "JournalRelease: failed (%s)", ZQ_RS_ToString(rs));
    ZQ_JS_InfoDestroy(&journal->info);
    // Comes last, because the handle and the info are both reached through the record that head
    // belongs to.
    ZQ_JS_WrapperDestroy(ZQ_JS_KIND_JOURNAL, &journal->head);
    return rs;
}


/* Whole seconds and microseconds from two arguments ("uu"). */
bool timeArgs(JSContext *cx, const JS::CallArgs &args, unsigned first, ZQ_Time *time)
{
    // Both parts must be present, so a call with only the seconds is refused. Only the first is
    // tested for null or undefined; an undefined second part converts to 0.
    if (args.length() < first + 2 || args[first].isNullOrUndefined())
        return false;
    uint32_t secs = 0, micro = 0;
    if (!JS::ToUint32(cx, args[first], &secs) || !JS::ToUint32(cx, args[first + 1], &micro))
        return false;
    // The msecs field carries microseconds here: arguments 1700000000 and 250000 give secs
    // 1700000000 and msecs 250000.
    time->secs = static_cast<int32_t>(secs);
    time->msecs = static_cast<int32_t>(micro);
    return true;
}

/* An optional user name argument ("S"); false when it does not convert. */
bool userArg(JSContext *cx, const JS::CallArgs &args, unsigned at, std::u16string *user, const ZQ_WCHAR **key)
{
    *key = nullptr;
    // A missing name is not an error: the key stays null and the search runs without a named user.
    if (args.length() <= at || args[at].isUndefined())
        return true;
    // 63 units plus the terminator fill the 64-unit user fields of the records. The key then
    // points into the caller's string, which must stay alive and unchanged until the search is
    // done.
    if (!ZQ_JS_Units(cx, args[at], user) || user->size() > 63)
        return false;
    *key = user->c_str();
    return true;
}

// One native per search mode, with the mode fixed at compile time. Script sees three kinds of
// outcome: undefined for unusable arguments or a this without a record, null when there is nothing
// to return, and an exception path (false) for other failures.
template <uint32_t Mode>
bool journalFinder(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_Time key = {0, 0};
    std::u16string user;
    const ZQ_WCHAR *userKey = nullptr;
    // next() and prev() take their start from this object's own time, and the keyed modes read it
    // from the arguments. First and last match neither branch and search with the zero key.
    if (Mode == ZQ_ENGINE_FIND_NEXT || Mode == ZQ_ENGINE_FIND_PREVIOUS) {
        ZQ_JS_Journal *self = JournalClass::ofThis(args);
        if (self == nullptr)
            return true;
        key = self->time;
    } else if (Mode == ZQ_ENGINE_FIND_EXACT || Mode == ZQ_ENGINE_FIND_SCAN || Mode == ZQ_ENGINE_FIND_NEW) {
        if (!timeArgs(cx, args, 0, &key) || !userArg(cx, args, 2, &user, &userKey))
            return true;
    }
    ZQ_JS_StoreSession session;
    if (ZQ_JS_StoreSessionGet("JournalObject", &session) != ZQ_RSNoError)
        return false;
    if (!session.signedOn) {
        args.rval().setNull();
        return true;
    }
    const ZQ_WCHAR *name = nullptr;
    ZQ_Time time{};
    ZQ_Engine_TableJournalEntry *entry = nullptr;
    ZQ_Res_Handle items{0, 0}, handle{0, 0};
    ZQ_RS rs = ZQ_Engine_JournalFind(session.user, userKey, &key, Mode, &name, &time, &entry, &items, &handle);
    // Not found and already exists are ordinary answers for a script, so both read null instead of
    // failing the call.
    if (rs == ZQ_RSNotFound || rs == ZQ_RSAlreadyExists) {
        args.rval().setNull();
        return true;
    }
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("JournalObject", rs);
    ZQ_JS_Wrapper *w = nullptr;
    rs = ZQ_JS_WrapperCreate(ZQ_JS_KIND_JOURNAL, session.inv, ZQ_JS_REFS_JOURNAL, &w);
    // Until a record exists, nothing else knows the handle from the find, so it has to be released
    // here or it would stay open.
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_JournalRelease(handle, ZQ_ENGINE_RELEASE_ABANDON);
        return ZQ_JS_Fail("JournalObject", rs);
    }
    auto *journal = reinterpret_cast<ZQ_JS_Journal *>(w);
    ZQ_JS_CopyUnits(journal->user, 64, name);
    journal->time = time;
    // From here on the record holds the handle. The error returns below therefore do not release
    // it themselves; the record was created for the invocation's journal list, whose release
    // function ends what is left when the invocation is destroyed.
    journal->journalHandle = handle;
    journal->entry = entry;
    // Rooted because building the info below works with the script engine and may trigger a
    // garbage collection while only this function refers to the object.
    JS::RootedObject obj(cx, ZQ_JS_WrapperObject(cx, &kJournalClass, w));
    if (!obj)
        return ZQ_JS_Fail("JournalObject", ZQ_RSJavascriptCallFailed);
    rs = ZQ_JS_InfoCreate(cx, obj, items, &journal->info);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("JournalObject", rs);
    args.rval().setObject(*obj);
    return true;
}

/* done(): a journal entry the store refused to change reads false. */
constexpr char kJournalDone[] = "JournalDone";

// Takes the account object first, then what ZQ_JS_Enqueue reads from index 1: enqueue(account, 60,
// 1) passes 60 as the seconds and 1 as the action. The preset false remains when there is no
// current invocation, no journal record or no handle for the account.
bool journalEnqueue(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setBoolean(false);
    ZQ_JS_Journal *journal = JournalClass::ofThis(args);
    if (ZQ_JS_InvocationCurrent() == nullptr || journal == nullptr)
        return true;
    // args.get(0) yields undefined for a missing argument, so no length check is needed. The
    // object test must come first, since toObject() is only valid on an object value.
    if (!args.get(0).isObject() || !ZQ_JS_IsAccountClass(&args[0].toObject())) {
        args.rval().setUndefined();
        return true;
    }
    ZQ_Res_Handle account{0, 0};
    if (!ZQ_JS_AccountHandleOf(&args[0].toObject(), &account))
        return true;
    return ZQ_JS_Enqueue(cx, args, 1, account, journal->journalHandle);
}

// From kEvent on, the order must match ZQ_JS_EntryField, because journalGet subtracts kEvent to
// get the field. kSubject is 11 and kEvent is 4, so it asks for field 7; a value inserted on one
// side only would shift the properties after it.
enum JournalProperty {
    kUser, kSecs, kMicrosecs, kTime, kEvent, kLevel, kAccountType, kAddress, kOriginator, kOriginatorType,
    kOriginatorName, kSubject, kFile
};

/* A time's parts and text; undefined when its seconds are 0. */
bool timeValue(JSContext *cx, const ZQ_Time &t, int part, JS::MutableHandleValue out)
{
    // Leaves out untouched, so the undefined reading depends on the caller having set undefined
    // beforehand, as both getters do.
    if (t.secs == 0)
        return true;
    if (part == 0)
        out.setNumber(static_cast<double>(t.secs));
    else if (part == 1)
        out.setNumber(static_cast<double>(t.msecs));
    else
        return ZQ_JS_StoreTimeText(cx, t, out);
    return true;
}

// One getter per property, chosen at compile time. The values come from the record and the entry
// found earlier; no new search is made.
template <int P>
bool journalGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Journal *journal = JournalClass::ofThis(args);
    if (journal == nullptr || journal->entry == nullptr)
        return true;
    const ZQ_Engine_TableJournalEntry &e = *journal->entry;
    switch (P) {
    case kUser:
        return ZQ_JS_StoreUnits(cx, journal->user, 64, args.rval());
    case kSecs:
        return timeValue(cx, journal->time, 0, args.rval());
    case kMicrosecs:
        return timeValue(cx, journal->time, 1, args.rval());
    case kTime:
        return timeValue(cx, journal->time, 2, args.rval());
    default:
        // The properties from kEvent on share ZQ_JS_EntryValue, with emptyStrings off.
        return ZQ_JS_EntryValue(cx, e, static_cast<ZQ_JS_EntryField>(P - kEvent), false, args.rval());
    }
}

/* ---- Queue ---- */

ZQ_RS queueRelease(ZQ_JS_Queue *queue, uint16_t flag)
{
    ZQ_RS rs = ZQ_Engine_QueueRelease(queue->queueHandle, flag, nullptr);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "QueueRelease: failed (%s)", ZQ_RS_ToString(rs));
    ZQ_JS_WrapperDestroy(ZQ_JS_KIND_QUEUE, &queue->head);
    return rs;
}


/* Finds a queue record and makes its object; null (out unset) for none. */
ZQ_RS queueObject(JSContext *cx, const ZQ_JS_StoreSession &session, const ZQ_WCHAR *user, const std::string &type,
                  const std::string &address, const ZQ_Time &key, uint32_t mode, JS::MutableHandleObject out)
{
    // Shared by the script finders and ZQ_JS_QueueCreate. It returns the plain status and raises
    // no script error, so each caller decides whether not found means null or a failure.
    ZQ_Time due{};
    ZQ_Engine_TableQueueEntry *entry = nullptr;
    ZQ_Res_Handle handle{0, 0};
    ZQ_RS rs = ZQ_Engine_QueueFind(session.user, user, type.c_str(), address.c_str(), &key, mode, &due, &entry,
                                   &handle);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_JS_Wrapper *w = nullptr;
    rs = ZQ_JS_WrapperCreate(ZQ_JS_KIND_QUEUE, session.inv, ZQ_JS_REFS_QUEUE, &w);
    // The found handle has no owner yet at this point, so it is abandoned before the error is
    // returned.
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_QueueRelease(handle, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
        return rs;
    }
    auto *queue = reinterpret_cast<ZQ_JS_Queue *>(w);
    /* The key as asked for: no user named is the session's user. */
    ZQ_JS_CopyUnits(queue->key.user, 64, user);
    // snprintf cuts text that is too long and always terminates it. queueFinder limits the lengths
    // beforehand, so a key that came from script arguments is checked before it gets here.
    snprintf(queue->key.accountType, sizeof queue->key.accountType, "%s", type.c_str());
    snprintf(queue->key.address, sizeof queue->key.address, "%s", address.c_str());
    // Stores the due time the search found, not the one asked for. If a scan from 100 finds a
    // record due at 130, next() on that object goes on from 130.
    queue->key.due = due;
    queue->queueHandle = handle;
    queue->entry = entry;
    out.set(ZQ_JS_WrapperObject(cx, &kQueueClass, w));
    return out ? ZQ_RSNoError : ZQ_RSJavascriptCallFailed;
}

template <uint32_t Mode>
bool queueFinder(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_Time key = {0, 0};
    std::string type, address;
    std::u16string user;
    const ZQ_WCHAR *userKey = nullptr;
    // A walk repeats the whole key of this object, so it stays in the queue of the same user,
    // account type and address and only moves along the due time.
    if (Mode == ZQ_ENGINE_FIND_NEXT || Mode == ZQ_ENGINE_FIND_PREVIOUS) {
        ZQ_JS_Queue *self = QueueClass::ofThis(args);
        if (self == nullptr)
            return true;
        key = self->key.due;
        type = self->key.accountType;
        address = self->key.address;
        user = self->key.user;
        // An empty stored user means that none was named, and it has to become a null key again
        // for the search to treat it the same way.
        userKey = user.empty() ? nullptr : user.c_str();
    } else {
        // Arguments are type, address, seconds, microseconds and user, in that order. First and
        // last need only the first two; the keyed modes also need the time, and the user stays
        // optional.
        const bool keyed = Mode == ZQ_ENGINE_FIND_EXACT || Mode == ZQ_ENGINE_FIND_SCAN || Mode == ZQ_ENGINE_FIND_NEW;
        // The limits of 31 and 127 characters are checked before the search. The length test
        // stands before args[1] is read, so a call with one argument ends here and reads
        // undefined.
        if (!ZQ_JS_StoreKeyBytes(cx, args, 31, &type) || args.length() < 2 || !ZQ_JS_Latin1(cx, args[1], &address) ||
            address.size() > 127)
            return true;
        if (keyed && (!timeArgs(cx, args, 2, &key) || !userArg(cx, args, 4, &user, &userKey)))
            return true;
    }
    ZQ_JS_StoreSession session;
    if (ZQ_JS_StoreSessionGet("QueueObject", &session) != ZQ_RSNoError)
        return false;
    if (!session.signedOn) {
        args.rval().setNull();
        return true;
    }
    JS::RootedObject obj(cx);
    ZQ_RS rs = queueObject(cx, session, userKey, type, address, key, Mode, &obj);
    if (rs == ZQ_RSNotFound || rs == ZQ_RSAlreadyExists) {
        args.rval().setNull();
        return true;
    }
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("QueueObject", rs);
    args.rval().setObject(*obj);
    return true;
}

// A named array, because a string literal cannot be used as a template argument.
constexpr char kQueueDone[] = "QueueDone";

enum QueueProperty {
    kQUser, kQAccountType, kQAddress, kQIsDue, kQDueSecs, kQDueMicrosecs, kQDueTime, kQSecs, kQMicrosecs, kQTime,
    kQAction
};

template <int P>
bool queueGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Queue *queue = QueueClass::ofThis(args);
    if (queue == nullptr || queue->entry == nullptr)
        return true;
    const ZQ_Engine_TableQueueKey &k = queue->key;
    switch (P) {
    case kQUser:
        return ZQ_JS_StoreUnits(cx, k.user, 64, args.rval());
    case kQAccountType:
        return ZQ_JS_StoreText(cx, k.accountType, sizeof k.accountType, args.rval());
    case kQAddress:
        return ZQ_JS_StoreUtf8(cx, k.address, sizeof k.address, args.rval());
    // The clock is read at each access, so the same object can turn from false to true. With a due
    // time of 100 s, a clock at 99 s and 999999 µs gives false and exactly 100 s gives true. A due
    // time with 0 seconds is never due.
    case kQIsDue: {
        ZQ_Time now{};
        ZQ_Engine_ClockWall(&now);
        args.rval().setBoolean(k.due.secs != 0 && ZQ_Time_Compare(&now, &k.due) >= 0);
        return true;
    }
    case kQDueSecs:
        return timeValue(cx, k.due, 0, args.rval());
    case kQDueMicrosecs:
        return timeValue(cx, k.due, 1, args.rval());
    case kQDueTime:
        return timeValue(cx, k.due, 2, args.rval());
    // These three read the time inside the queue entry, which is separate from the due time in the
    // key above.
    case kQSecs:
        return timeValue(cx, queue->entry->time, 0, args.rval());
    case kQMicrosecs:
        return timeValue(cx, queue->entry->time, 1, args.rval());
    case kQTime:
        return timeValue(cx, queue->entry->time, 2, args.rval());
    // Only kQAction is left for this branch; a new property without its own case would silently
    // read as the action.
    default:
        args.rval().setInt32(queue->entry->action);
        return true;
    }
}

// The property id becomes a template argument and must be a constant. The two-parameter form lets
// ZQ_JS_ENTRY_PROPERTIES apply JOURNAL_R to its own rows.
#define JOURNAL_R(name, p) JS_PSG(name, ZQ_JS_NATIVE(journalGet<p>), ZQ_JS_ATTRS)
#define QUEUE_R(name, p) JS_PSG(name, ZQ_JS_NATIVE(queueGet<p>), ZQ_JS_ATTRS)

const JSPropertySpec kJournalProperties[] = {
    JOURNAL_R("user", kUser),           JOURNAL_R("secs", kSecs),
    JOURNAL_R("microsecs", kMicrosecs), JOURNAL_R("time", kTime),
    JOURNAL_R("event", kEvent),         JOURNAL_R("level", kLevel),
    ZQ_JS_ENTRY_PROPERTIES(JOURNAL_R),  JS_PS_END};

// Methods of a single entry, which need a this with a live record. The extra parentheses around
// done keep the comma between its template arguments from splitting the macro's arguments.
const JSFunctionSpec kJournalFunctions[] = {
    JS_FN("done", ZQ_JS_NATIVE((JournalClass::done<kJournalDone, true>)), 1, 0),
    JS_FN("next", ZQ_JS_NATIVE(journalFinder<ZQ_ENGINE_FIND_NEXT>), 0, 0),
    JS_FN("prev", ZQ_JS_NATIVE(journalFinder<ZQ_ENGINE_FIND_PREVIOUS>), 0, 0),
    JS_FN("enqueue", ZQ_JS_NATIVE(journalEnqueue), 2, 0), JS_FS_END};

// Called on the class itself, without an existing entry. The numbers are only the functions'
// declared lengths; the argument checks are made in journalFinder.
const JSFunctionSpec kJournalClassFunctions[] = {
    JS_FN("create", ZQ_JS_NATIVE(journalFinder<ZQ_ENGINE_FIND_NEW>), 1, 0),
    JS_FN("first", ZQ_JS_NATIVE(journalFinder<ZQ_ENGINE_FIND_FIRST>), 0, 0),
    JS_FN("last", ZQ_JS_NATIVE(journalFinder<ZQ_ENGINE_FIND_LAST>), 0, 0),
    JS_FN("find", ZQ_JS_NATIVE(journalFinder<ZQ_ENGINE_FIND_EXACT>), 1, 0),
    JS_FN("scan", ZQ_JS_NATIVE(journalFinder<ZQ_ENGINE_FIND_SCAN>), 1, 0), JS_FS_END};

const JSPropertySpec kQueueProperties[] = {
    QUEUE_R("user", kQUser),         QUEUE_R("account_type", kQAccountType), QUEUE_R("address", kQAddress),
    QUEUE_R("is_due", kQIsDue),      QUEUE_R("due_secs", kQDueSecs),         QUEUE_R("due_microsecs", kQDueMicrosecs),
    QUEUE_R("due_time", kQDueTime),  QUEUE_R("secs", kQSecs),                QUEUE_R("microsecs", kQMicrosecs),
    QUEUE_R("time", kQTime),         QUEUE_R("action", kQAction),            JS_PS_END};

const JSFunctionSpec kQueueFunctions[] = {
    JS_FN("done", ZQ_JS_NATIVE(QueueClass::done<kQueueDone>), 1, 0),
    JS_FN("next", ZQ_JS_NATIVE(queueFinder<ZQ_ENGINE_FIND_NEXT>), 0, 0),
    JS_FN("prev", ZQ_JS_NATIVE(queueFinder<ZQ_ENGINE_FIND_PREVIOUS>), 0, 0), JS_FS_END};

// The same five searches as for the journal, but each one also needs the account type and address
// that select the queue.
const JSFunctionSpec kQueueClassFunctions[] = {
    JS_FN("create", ZQ_JS_NATIVE(queueFinder<ZQ_ENGINE_FIND_NEW>), 1, 0),
    JS_FN("first", ZQ_JS_NATIVE(queueFinder<ZQ_ENGINE_FIND_FIRST>), 0, 0),
    JS_FN("last", ZQ_JS_NATIVE(queueFinder<ZQ_ENGINE_FIND_LAST>), 0, 0),
    JS_FN("find", ZQ_JS_NATIVE(queueFinder<ZQ_ENGINE_FIND_EXACT>), 1, 0),
    JS_FN("scan", ZQ_JS_NATIVE(queueFinder<ZQ_ENGINE_FIND_SCAN>), 1, 0), JS_FS_END};

}  // namespace

// Turns one field of a journal entry into a script value. emptyStrings affects only the account
// type and the address; the other fields ignore it.
bool ZQ_JS_EntryValue(JSContext *cx, const ZQ_Engine_TableJournalEntry &e, ZQ_JS_EntryField field,
                      bool emptyStrings, JS::MutableHandleValue out)
{
    switch (field) {
    case ZQ_JS_ENTRY_EVENT:
        out.setNumber(e.type);
        return true;
    case ZQ_JS_ENTRY_LEVEL:
        out.setInt32(e.level);
        return true;
    case ZQ_JS_ENTRY_ACCOUNT_TYPE:
    case ZQ_JS_ENTRY_ADDRESS: {
        const bool type = field == ZQ_JS_ENTRY_ACCOUNT_TYPE;
        const char *text = type ? e.accountType : e.address;
        const size_t max = type ? sizeof e.accountType : sizeof e.address;
        // Only an empty text with emptyStrings set takes the path below and reads as an empty
        // string. Otherwise ZQ_JS_StoreUtf8 decides what the text becomes.
        if (!emptyStrings || *text)
            return ZQ_JS_StoreUtf8(cx, text, max, out);
        out.setString(JS_GetEmptyString(cx));
        return true;
    }
    case ZQ_JS_ENTRY_ORIGINATOR:
        return ZQ_JS_StoreUtf8(cx, e.originator, sizeof e.originator, out);
    case ZQ_JS_ENTRY_ORIGINATOR_TYPE:
        out.setInt32(e.originatorType);
        return true;
    case ZQ_JS_ENTRY_ORIGINATOR_NAME:
        // The sizes 64 and 256 count UTF-16 units, whereas the char fields pass their sizeof in
        // bytes.
        return ZQ_JS_StoreUnits(cx, e.originatorName, 64, out);
    case ZQ_JS_ENTRY_SUBJECT:
        return ZQ_JS_StoreUnits(cx, e.subject, 256, out);
    default:
        return ZQ_JS_StoreText(cx, e.file, sizeof e.file, out);
    }
}

// The size of the whole record, not of the wrapper head alone, since the finder writes the members
// behind the head.
uint32_t ZQ_JS_JournalRecordSize(void)
{
    return sizeof(ZQ_JS_Journal);
}

uint32_t ZQ_JS_QueueRecordSize(void)
{
    return sizeof(ZQ_JS_Queue);
}

// Compares only the class, so it is also true for a journal object whose record is gone. Use
// ZQ_JS_JournalHandleOf to learn whether there still is one.
bool ZQ_JS_IsJournalClass(JSObject *obj)
{
    return obj && JS::GetClass(obj) == &kJournalClass;
}

// Lends the handle: the record keeps it and releases it later, so the caller must not. On false,
// the output is left as it was.
bool ZQ_JS_JournalHandleOf(JSObject *obj, ZQ_Res_Handle *handle)
{
    ZQ_JS_Journal *journal = JournalClass::of(obj);
    if (journal == nullptr)
        return false;
    *handle = journal->journalHandle;
    return true;
}

// first is the index of the seconds argument, so callers with different leading arguments can
// share this. The result is undefined for arguments that do not convert, null when not signed on,
// and otherwise whether the store accepted the record.
bool ZQ_JS_Enqueue(JSContext *cx, const JS::CallArgs &args, unsigned first, ZQ_Res_Handle account,
                   ZQ_Res_Handle journal)
{
    // The action is 2 only when the argument is absent. An explicit undefined counts as present
    // and converts to 0, as does a missing seconds argument.
    int32_t secs = 0, action = 2;
    if (!JS::ToInt32(cx, args.get(first), &secs) ||
        (args.length() > first + 1 && !JS::ToInt32(cx, args[first + 1], &action))) {
        args.rval().setUndefined();
        return true;
    }
    ZQ_JS_StoreSession session;
    if (ZQ_JS_StoreSessionGet("Enqueue", &session) != ZQ_RSNoError)
        return false;
    if (!session.signedOn) {
        args.rval().setNull();
        return true;
    }
    ZQ_Time due = {secs, 0};
    // A refusal by the store reads false and raises no exception, so the script has to check the
    // result.
    args.rval().setBoolean(ZQ_Engine_Queue(session.user, account, journal, &due, action) == ZQ_RSNoError);
    return true;
}

// For engine code that wants the first record of an account's queue as an object. accountType and
// address must not be null, because they are turned into std::string; a null user names no user.
// Not found comes back as a status, with out unset.
ZQ_RS ZQ_JS_QueueCreate(JSContext *cx, JS::MutableHandleObject out, const ZQ_WCHAR *user, const char *accountType,
                        const char *address)
{
    ZQ_JS_StoreSession session;
    ZQ_RS rs = ZQ_JS_StoreSessionGet("QueueCreate", &session);
    if (rs != ZQ_RSNoError)
        return rs;
    if (!session.signedOn)
        return ZQ_RSWrongState;
    const ZQ_Time key = {0, 0};
    return queueObject(cx, session, user, accountType, address, key, ZQ_ENGINE_FIND_FIRST, out);
}

ZQ_RS ZQ_JS_JournalClassCreate(JSContext *cx, JS::HandleObject global)
{
    // The constructor runs the same search as create(), so both make a new entry from the same
    // arguments.
    const ZQ_JS_ClassDef def = {"journal", &kJournalClass,
                                ZQ_JS_NATIVE((ZQ_JS_StoreConstruct<&kJournalClass, journalFinder<ZQ_ENGINE_FIND_NEW>>)),
                                1, kJournalProperties, nullptr, kJournalFunctions, kJournalClassFunctions, false};
    // Registers listRelease for the journal list, so entries a script never finished with done()
    // are released when its invocation is destroyed.
    return ZQ_JS_StoreClassCreate(cx, global, def, ZQ_JS_REFS_JOURNAL, JournalClass::listRelease);
}

ZQ_RS ZQ_JS_QueueClassCreate(JSContext *cx, JS::HandleObject global)
{
    const ZQ_JS_ClassDef def = {"queue", &kQueueClass,
                                ZQ_JS_NATIVE((ZQ_JS_StoreConstruct<&kQueueClass, queueFinder<ZQ_ENGINE_FIND_NEW>>)),
                                1, kQueueProperties, nullptr, kQueueFunctions, kQueueClassFunctions, false};
    // The queue has its own list, and its leftover records must go through queueRelease and not
    // the journal's release function.
    return ZQ_JS_StoreClassCreate(cx, global, def, ZQ_JS_REFS_QUEUE, QueueClass::listRelease);
}
