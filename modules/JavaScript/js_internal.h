/* The scripting module's own declarations, shared by its source files.
 *
 * One script engine context serves the whole module on the dispatcher
 * thread. Engine-to-script calls (invocations) run on engine threads with
 * stacks of their own; an invocation that waits inside script code keeps
 * its script frames on its own stack, and calls nest last in, first out
 * (the gate in js_invocation.cpp). Records live in the engine's resource
 * tables; script objects refer to them only by resource handle, so an
 * object never holds a pointer that can dangle. */
#ifndef ZQ_JS_INTERNAL_H
#define ZQ_JS_INTERNAL_H

#include <jsapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Initialization.h>
#include <js/Object.h>

#include <string>

#include "zq_defs.h"
#include "zq_list.h"
#include "zq_time.h"

/* Trace word and alert module word of the module. */
#define ZQ_JS_TRACE "JS"
#define ZQ_JS_ALERT "JavaScript"

/* ---- Resource types (js_types.cpp) ---- */

enum ZQ_JS_Kind {
    ZQ_JS_KIND_SCRIPT,
    ZQ_JS_KIND_USER,
    ZQ_JS_KIND_DEVICE,
    ZQ_JS_KIND_FILE,
    ZQ_JS_KIND_FILE_PART,
    ZQ_JS_KIND_RULE,
    ZQ_JS_KIND_PROFILE,
    ZQ_JS_KIND_PROF_ELEM,
    ZQ_JS_KIND_CONTACT,
    ZQ_JS_KIND_ADDRESS,
    ZQ_JS_KIND_ACCOUNT,
    ZQ_JS_KIND_ACCOUNT_INCIDENT,
    ZQ_JS_KIND_ACCOUNT_TYPE,
    ZQ_JS_KIND_ACCOUNT_SEND,
    ZQ_JS_KIND_JOURNAL,
    ZQ_JS_KIND_QUEUE,
    ZQ_JS_KIND_ITEM,
    ZQ_JS_KIND_COMMAND,
    ZQ_JS_KIND_HTTP_HANDLER,
    ZQ_JS_KIND_ERROR_HANDLER,
    ZQ_JS_KIND_EVENT_HANDLER,
    ZQ_JS_KIND_QUEUE_WORKER,
    ZQ_JS_KIND_INVOCATION,
    ZQ_JS_KIND_EXPORT,
    ZQ_JS_KIND_IMPORT,
    ZQ_JS_KINDS
};

/* The type number of a kind in this run of the engine. The module stays
 * loaded across engine runs in one process, but the engine hands the
 * module type numbers out afresh in every run: ZQ_JS_TypesCreate fetches
 * them again at every start. */
uint16_t ZQ_JS_ResType(ZQ_JS_Kind kind);
uint16_t ZQ_JS_ResTypeScript(void);
uint16_t ZQ_JS_ResTypeInvocation(void);
/* Fetches this run's 25 type numbers and registers the types in table
 * order; the first failure is returned and the types made so far are
 * destroyed again. */
ZQ_RS ZQ_JS_TypesCreate(void);
/* Destroys the types, "JS Command" first, then the rest in reverse order;
 * ZQ_RSInUse (and nothing destroyed after it) when a type holds records. */
ZQ_RS ZQ_JS_TypesDestroy(void);

/* Common head of the wrapper records the store classes create: the record
 * handle and the link in its invocation's list. */
struct ZQ_JS_Wrapper {
    ZQ_Res_Handle handle;
    ZQ_ListTag link;
};

/* ---- Runtime (js_runtime.cpp) ---- */

/* The context; NULL before start and after stop. */
JSContext *ZQ_JS_Cx(void);
/* The global object; NULL before start. */
JSObject *ZQ_JS_Global(void);
/* Creates the context (JS_Init once per process), enters the global's realm
 * and builds the global object. */
ZQ_RS ZQ_JS_Start(void);
/* Ends the context. */
ZQ_RS ZQ_JS_Stop(void);

/* ---- Collection of the script heap (js_collect.cpp) ----
 * Beside the script engine's own schedule: once no call has ended for a
 * moment (half a second) and none runs, the heap is collected whole when
 * it has grown since the last collection; while calls keep coming, a call's
 * end starts an incremental collection once the heap has grown by 4 MiB or
 * 2,000 calls have ended since the last one, and runs a slice of a few
 * milliseconds of one in progress. An ended collection gives the memory the
 * allocator got back to the system; the young generation is kept to 2 MiB. */
void ZQ_JS_CollectStart(JSContext *cx);
void ZQ_JS_CollectStop(void);
/* A call of a script ended (its invocation is gone). */
void ZQ_JS_CollectAfterCall(void);
/* Reports the pending exception (or, without one, that the script was
 * ended) to the alert log: 502 with file and line, else 504. A report
 * without a place of its own (out of memory) takes file and line given. */
void ZQ_JS_ReportPending(JSContext *cx, const char *file = nullptr, unsigned line = 0);
/* Calls a script function with the scope object as `this`; a failure is
 * reported (at the function's own file and line when the error has no
 * place) and answered ZQ_RSJavascriptCallFailed. */
ZQ_RS ZQ_JS_CallFunction(JSContext *cx, JS::HandleObject scope, JS::HandleValue function,
                         const JS::HandleValueArray &args, JS::MutableHandleValue rval);

/* ---- Scripts (js_script.cpp) ---- */

#define ZQ_JS_PATH_MAX 260

struct ZQ_JS_ScriptRoots;

struct ZQ_JS_Script {
    ZQ_Res_Handle handle;
    char fileName[ZQ_JS_PATH_MAX];
    uint32_t fileSize;
    ZQ_JS_ScriptRoots *roots; /* the compiled script and the scope, rooted */
};

/* Finds the scripts matching the pattern (alert 105 and ZQ_RSNotFound when
 * none matches). */
ZQ_RS ZQ_JS_ScriptsFind(const char *pattern);
ZQ_RS ZQ_JS_ScriptCompile(ZQ_JS_Script *script);
ZQ_RS ZQ_JS_ScriptStart(ZQ_JS_Script *script);
/* Removes what was registered from the script, then destroys the record. */
ZQ_RS ZQ_JS_ScriptDestroy(ZQ_Res_Handle handle);
/* Destroys every script record. */
ZQ_RS ZQ_JS_ScriptsDestroy(void);
/* The scope object of a script; NULL when it has none. */
JSObject *ZQ_JS_ScriptScope(const ZQ_JS_Script *script);
/* Called with a script's handle before the script goes: whoever registered
 * handlers from it removes them. At most a few hooks; never fails. */
typedef void (*ZQ_JS_ScriptRemoveHook)(ZQ_Res_Handle script);
void ZQ_JS_ScriptRemoveHookAdd(ZQ_JS_ScriptRemoveHook hook);
/* The script that holds a value as one of its top-level functions, and
 * the function's name; NULL when none does. */
ZQ_JS_Script *ZQ_JS_ScriptOfFunction(JSContext *cx, JS::HandleValue function, std::string *name);
/* The script whose scope object this is (ZQ_RSNotFound when gone). */
ZQ_RS ZQ_JS_ScriptOfScope(JSObject *scope, ZQ_JS_Script **script);

/* ---- Global object and class framework (js_global.cpp, js_class.cpp) ---- */

/* Builds the global object: standard classes, session, the global
 * functions, peek, script with a scope object per script, every class. */
ZQ_RS ZQ_JS_GlobalCreate(JSContext *cx, JS::MutableHandleObject global);
/* Defines on the script object the scope object of a script (class
 * "Script", read-only), replacing an earlier one. */
ZQ_RS ZQ_JS_ScopeDefine(JSContext *cx, const ZQ_JS_Script *script, JS::MutableHandleObject scope);
/* Defines on parent an object of class "Global" named name with the name as
 * its text; read-only and permanent. ZQ_RSOutOfMemory when it cannot. */
ZQ_RS ZQ_JS_GlobalObject(JSContext *cx, JS::HandleObject parent, const char *name, JS::MutableHandleObject out);
/* The class of the helper objects. */
extern const JSClass ZQ_JS_GlobalHelperClass;
/* Extra definitions on the global object (test builds); NULL otherwise. */
extern ZQ_RS (*ZQ_JS_GlobalExtras)(JSContext *cx, JS::HandleObject global);

/* The shared property names; "<unknown id %d>" beyond the list. */
const char *ZQ_JS_PropertyName(int id);
#define ZQ_JS_PROPERTY_NAMES 102

/* One script class: its record, the tables, the kind of its prototype
 * parent. Each class fills one in; ZQ_JS_ClassCreate makes it. */
struct ZQ_JS_ClassDef {
    const char *kind;           /* "command": parent "command_parent_proto" */
    const JSClass *clasp;
    JSNative constructor;
    unsigned nargs;
    const JSPropertySpec *ps, *static_ps;
    const JSFunctionSpec *fs, *static_fs;
    bool plainParent;           /* parent neither read-only nor permanent */
};
/* Defines the prototype parent and initialises the class on the global;
 * the prototype is kept for ZQ_JS_ClassPrototype. */
ZQ_RS ZQ_JS_ClassCreate(JSContext *cx, JS::HandleObject global, const ZQ_JS_ClassDef &def);
/* Creates every class in the fixed order. */
ZQ_RS ZQ_JS_ClassesCreate(JSContext *cx, JS::HandleObject global);
/* The prototype kept for a class name; NULL when none. */
JSObject *ZQ_JS_ClassPrototype(const char *className);
/* The constructor of a class whose objects only the module makes: `new`
 * fails the call. */
bool ZQ_JS_RefuseConstruct(JSContext *cx, unsigned argc, JS::Value *vp);
/* A Proxy over target whose handler traps get and set with the natives;
 * NULL (an exception pending) when it cannot be made. */
JSObject *ZQ_JS_ProxyCreate(JSContext *cx, JS::HandleObject target, JSNative get, JSNative set);
/* Drops the kept prototypes (at stop). */
void ZQ_JS_ClassesForget(void);

/* Encodes a handle into two reserved slots from `first` on, and back. */
void ZQ_JS_SlotsSetHandle(JSObject *obj, uint32_t first, ZQ_Res_Handle handle);
ZQ_Res_Handle ZQ_JS_SlotsHandle(JSObject *obj, uint32_t first);

/* ---- Invocations (js_invocation.cpp) ---- */

enum ZQ_JS_InvocationType {
    ZQ_JS_INVOCATION_HTTP = 1,
    ZQ_JS_INVOCATION_EVENT = 2,
    ZQ_JS_INVOCATION_QUEUE = 3,
};

/* The wrapper lists of an invocation, in the order they are freed. */
enum ZQ_JS_RefList {
    ZQ_JS_REFS_USER,
    ZQ_JS_REFS_CONTACT,
    ZQ_JS_REFS_JOURNAL,
    ZQ_JS_REFS_EVENT,
    ZQ_JS_REFS_QUEUE,
    ZQ_JS_REFS_ACCOUNT,
    ZQ_JS_REFS_SEND,
    ZQ_JS_REFS_ADDRESS,
    ZQ_JS_REFS_FILE,
    ZQ_JS_REFS_RULE,
    ZQ_JS_REFS_PROFILE,
    ZQ_JS_REFS_DEVICE,
    ZQ_JS_REFS_EXCHANGE, /* exports and imports, ended with their call */
    ZQ_JS_REFS
};

struct ZQ_JS_Invocation;
/* The script part of a call, run on the invocation's thread inside script
 * code; its status is what the thread answers with. */
typedef ZQ_RS (*ZQ_JS_InvocationCall)(JSContext *cx, ZQ_JS_Invocation *inv);
/* Answers the engine for the call: called exactly once, also when the call
 * never ran; inv is NULL when not even its record could be made. */
typedef void (*ZQ_JS_InvocationAnswer)(ZQ_JS_Invocation *inv, void *tag, ZQ_RS rs);
/* Frees one wrapper of a list (detaching its object first). */
typedef void (*ZQ_JS_WrapperRelease)(ZQ_JS_Invocation *inv, ZQ_JS_Wrapper *wrapper);

struct ZQ_JS_Invocation {
    ZQ_Res_Handle handle;
    int32_t type;
    void *invocation;             /* the call-specific record */
    uint32_t thread;
    ZQ_Res_Handle sessHandle;
    ZQ_Res_Handle semaphore;      /* what the call's natives wait on */
    ZQ_Res_Handle gate;           /* a resumption waits here until innermost */
    ZQ_JS_InvocationCall call;
    ZQ_JS_InvocationAnswer answer;
    void *tag;
    uint8_t inScript;             /* on the stack of calls in script code */
    uint8_t waiting;              /* suspended in ZQ_JS_Wait */
    uint8_t parked;               /* resumed, waiting to be innermost */
    uint8_t aborted;              /* unwound at disconnect */
    ZQ_ListTag refs[ZQ_JS_REFS];
};

/* Makes the wrapper lists empty; 0. */
ZQ_RS ZQ_JS_InvocationInit(ZQ_JS_Invocation *inv);
/* Creates an invocation and starts its thread; the call runs later as a
 * dispatcher task. On failure everything made is freed and answer is
 * called with the status before it is returned. */
ZQ_RS ZQ_JS_InvocationStart(int32_t type, ZQ_Res_Handle sessHandle, ZQ_JS_InvocationCall call,
                            ZQ_JS_InvocationAnswer answer, void *tag, ZQ_Res_Handle *handle);
/* The invocation running on the current engine thread; NULL on the
 * dispatcher and in top-level script code. */
ZQ_JS_Invocation *ZQ_JS_InvocationCurrent(void);
/* Sets the release routine of a wrapper list (class code does, at class
 * creation). */
void ZQ_JS_InvocationListRelease(ZQ_JS_RefList list, ZQ_JS_WrapperRelease release);
/* Waits on the invocation's semaphore; returns only once the invocation is
 * the innermost one in script code. ZQ_RSBadThread on the dispatcher or
 * another invocation's thread,
 * ZQ_RSStackOverflow with too little stack left, ZQ_RSAborted when the
 * module unwound the call meanwhile (the native then fails without
 * exception so that the script ends). */
ZQ_RS ZQ_JS_Wait(ZQ_JS_Invocation *inv);
/* As ZQ_JS_Wait, for the completion of an operation the call has started
 * (a write of its answer), which posts the semaphore whatever else
 * happens: waited for also in a call the service's stop unwinds, and then
 * not failed for the unwinding alone. */
ZQ_RS ZQ_JS_WaitCompletion(ZQ_JS_Invocation *inv);
/* Lets the dispatcher run what is queued and look for new input once
 * before the invocation goes on: long work done in steps gives the others
 * a turn after each. ZQ_JS_Wait's failures. */
ZQ_RS ZQ_JS_Turn(ZQ_JS_Invocation *inv);
/* Long work gives the others a turn once a step has worked this long, by
 * the monotonic clock of ZQ_JS_MonotonicMicros. */
constexpr int64_t ZQ_JS_STEP_MICROS = 2000;
int64_t ZQ_JS_MonotonicMicros(void);
/* The invocation of a handle; NULL when it has ended. */
ZQ_JS_Invocation *ZQ_JS_InvocationOf(ZQ_Res_Handle handle);
/* Invocations alive now. */
uint32_t ZQ_JS_InvocationsAlive(void);
/* Unwinds every invocation still alive, innermost first; done(rs) is
 * called (as a task) once the last has ended, at once when none lives.
 * Returns ZQ_RSOperationPending when done comes later. */
ZQ_RS ZQ_JS_InvocationsUnwind(void (*done)(void *tag), void *tag);

/* ---- Conversions (js_convert.cpp) ---- */

/* The UTF-16 units of a value converted to a string. */
bool ZQ_JS_Units(JSContext *cx, JS::HandleValue v, std::u16string *out);
/* The same, each unit cut to its low byte (8-bit text). */
bool ZQ_JS_Bytes(JSContext *cx, JS::HandleValue v, std::string *out);
/* The same as UTF-8 (half a surrogate pair as U+FFFD): how the stores'
 * 8-bit texts of people's addresses and the items' 8-bit values hold
 * characters beyond ASCII. */
bool ZQ_JS_Utf8(JSContext *cx, JS::HandleValue v, std::string *out);
/* Appends UTF-8 of UTF-16 text to out, half a surrogate pair as lone. */
void ZQ_JS_AppendUtf8(const std::u16string &text, std::string *out, uint32_t lone);
/* A string of n bytes of such a text: read as UTF-8, a byte that is no part
 * of a well-formed UTF-8 character as the Latin-1 character of its value
 * (what earlier builds stored; ZQ_WChar_FromUtf8). NULL when it cannot be
 * made. */
JSString *ZQ_JS_StringUtf8(JSContext *cx, const char *text, size_t n);
/* The UTF-16 units of such a text. */
std::u16string ZQ_JS_UnitsUtf8(const char *text, size_t n);
/* The units of a value as 8-bit text of the characters U+0000 to U+00FF,
 * each one byte (as the stores keep an account's type and address, read
 * back as Latin-1): false, with nothing cut, for a text holding a
 * character beyond them, which cannot be kept as it is (and so names no
 * such record). */
bool ZQ_JS_Latin1(JSContext *cx, JS::HandleValue v, std::string *out);
/* A string of the text; a long one takes the text's characters (leaving
 * it empty) rather than copying them. NULL when it cannot be made. */
JSString *ZQ_JS_StringTake(JSContext *cx, std::u16string *text);
/* A new array of the texts as strings (NULL: empty); false when it cannot
 * be made. */
bool ZQ_JS_StringArray(JSContext *cx, uint32_t count, const char *const *texts, JS::MutableHandleValue out);
bool ZQ_JS_StringArray(JSContext *cx, uint32_t count, const ZQ_WCHAR *const *texts, JS::MutableHandleValue out);

/* ---- Info and Item (js_info.cpp) ---- */

struct ZQ_Message_Item;

/* The state behind an Info object: an item message, locked while the state
 * lives, and its items as last fetched. Record wrappers embed one; the
 * Info constructor allocates one (alloc). The Info object finds its state
 * by key, so an object whose state has gone reads as detached. */
struct ZQ_JS_Info {
    ZQ_Res_Handle msgHandle;
    uint32_t itemCount;
    ZQ_Message_Item *items;
    uint32_t key;          /* 0: none */
    ZQ_ListTag itemRefs;   /* the ZQ_JS_Item records made from this Info */
    uint8_t alloc;
};

/* One Item object's record: its Info and the item's fixed index. */
struct ZQ_JS_Item {
    ZQ_JS_Wrapper head; /* on its Info's itemRefs */
    ZQ_JS_Info *info;
    uint32_t index;
};

/* Defines on parent the read-only, permanent, non-enumerable child "info"
 * (or name) of class "Info" over the message, which is locked while the
 * state lives; state is cleared first. ZQ_RSJavascriptCallFailed when the
 * child cannot be made, else the engine's status. */
ZQ_RS ZQ_JS_InfoCreate(JSContext *cx, JS::HandleObject parent, ZQ_Res_Handle msgHandle, ZQ_JS_Info *state);
ZQ_RS ZQ_JS_InfoCreateWithName(JSContext *cx, JS::HandleObject parent, const char *name, ZQ_Res_Handle msgHandle,
                               ZQ_JS_Info *state);
/* Destroys the state's Items, unlocks the message, detaches the Info
 * object and frees the state when it was allocated. Safe on a cleared
 * state. */
void ZQ_JS_InfoDestroy(ZQ_JS_Info *state);

/* Classes with members of their own, created in place of the member-less
 * shell of the same name in the fixed order. */
ZQ_RS ZQ_JS_InfoClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_ItemClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_SessionClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_HTTPClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_HTTPRequestClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_HTTPResponseClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_HTTPHandlerClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_ErrorHandlerClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_FileClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_EventHandlerClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_QueueWorkerClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_EventClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_JournalClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_QueueClassCreate(JSContext *cx, JS::HandleObject global);
/* Account with AccountSend and AccountIncident. */
ZQ_RS ZQ_JS_AccountClassCreate(JSContext *cx, JS::HandleObject global);

/* ---- The store-class pattern (js_store.cpp) ---- */

/* What a store call needs to know of the running call's session. */
struct ZQ_JS_StoreSession {
    ZQ_JS_Invocation *inv;
    uint8_t signedOn;
    uint8_t isAdmin;
    ZQ_Res_Handle user;      /* the signed-on user's engine handle */
};
/* The running invocation and its session's sign-on state; fails (traced
 * under routine) with ZQ_RSJavascriptCallFailed without an invocation, or
 * with the engine's status. */
ZQ_RS ZQ_JS_StoreSessionGet(const char *routine, ZQ_JS_StoreSession *session);
/* The wrapper record of an object of the class (the handle in slots 0 and
 * 1); NULL for a detached object or one of another class. */
ZQ_JS_Wrapper *ZQ_JS_WrapperOf(JSObject *obj, const JSClass *clasp, ZQ_JS_Kind kind);
/* The same for `this` of a native. */
ZQ_JS_Wrapper *ZQ_JS_WrapperOfThis(const JS::CallArgs &args, const JSClass *clasp, ZQ_JS_Kind kind);
/* Creates a zero-filled wrapper of the kind at the tail of the
 * invocation's list. */
ZQ_RS ZQ_JS_WrapperCreate(ZQ_JS_Kind kind, ZQ_JS_Invocation *inv, ZQ_JS_RefList list, ZQ_JS_Wrapper **out);
/* Unlinks (when linked) and destroys a wrapper; its objects read as
 * detached from then on. */
void ZQ_JS_WrapperDestroy(ZQ_JS_Kind kind, ZQ_JS_Wrapper *wrapper);
/* A new object of the class bound to the wrapper. */
JSObject *ZQ_JS_WrapperObject(JSContext *cx, const JSClass *clasp, const ZQ_JS_Wrapper *wrapper);
/* The flag of done(): ABANDON without an argument; false for a value that
 * is not 1, 2 or 3. */
bool ZQ_JS_StoreDoneFlag(JSContext *cx, const JS::CallArgs &args, uint16_t *flag);
/* The key argument of find, scan and create: false (the call gives
 * undefined) when it is missing, undefined, null or longer than max
 * units; an 8-bit key (ZQ_JS_Latin1) also when it holds a character
 * beyond U+00FF, which no 8-bit key can hold as given. */
bool ZQ_JS_StoreKeyUnits(JSContext *cx, const JS::CallArgs &args, size_t max, std::u16string *key);
bool ZQ_JS_StoreKeyBytes(JSContext *cx, const JS::CallArgs &args, size_t max, std::string *key);
/* The same as UTF-8 (ZQ_JS_Utf8), at most max bytes: people's addresses. */
bool ZQ_JS_StoreKeyUtf8(JSContext *cx, const JS::CallArgs &args, size_t max, std::string *key);
/* The user a keyed finder names after its key, in args[at]: *userKey is
 * that name (kept in *user), or NULL when the argument is missing or
 * undefined (the session's user). The stores find another user's records
 * for an administrator only; anyone else finds their own. False when it is
 * no text of at most 63 units. */
bool ZQ_JS_StoreUserArg(JSContext *cx, const JS::CallArgs &args, unsigned at, std::u16string *user,
                        const ZQ_WCHAR **userKey);
/* done() of a store class: the flag, the session (not signed on: the
 * changes are abandoned), this object's wrapper (of), the release. true;
 * a refused release fails the call, or, where lenient, gives false. */
bool ZQ_JS_StoreDone(JSContext *cx, const JS::CallArgs &args, const char *routine,
                     ZQ_JS_Wrapper *(*of)(const JS::CallArgs &args), ZQ_RS (*release)(ZQ_JS_Wrapper *, uint16_t),
                     bool lenient);
/* The end of `new` on a store class whose create left its result in
 * args.rval(): that object, else a fresh detached object of the class. */
bool ZQ_JS_StoreConstructed(JSContext *cx, const JS::CallArgs &args, const JSClass *clasp);
/* Copies UTF-16 text (NULL: empty) into units units, terminated. */
void ZQ_JS_CopyUnits(ZQ_WCHAR *to, size_t units, const ZQ_WCHAR *from);
/* Defines COMMIT, ABANDON and DELETE on the class's constructor. */
ZQ_RS ZQ_JS_StoreConstants(JSContext *cx, const char *className);
/* Local time text "%B %d, %Y %H:%M:%S" of a time. */
bool ZQ_JS_StoreTimeText(JSContext *cx, const ZQ_Time &time, JS::MutableHandleValue out);
/* A string of 8-bit text of at most max bytes; void when empty. */
bool ZQ_JS_StoreText(JSContext *cx, const char *text, size_t max, JS::MutableHandleValue out);
/* The same read as UTF-8 (ZQ_JS_StringUtf8): people's addresses and names
 * of files as they were written. */
bool ZQ_JS_StoreUtf8(JSContext *cx, const char *text, size_t max, JS::MutableHandleValue out);
/* The same for UTF-16 text of at most max units. */
bool ZQ_JS_StoreUnits(JSContext *cx, const ZQ_WCHAR *text, size_t max, JS::MutableHandleValue out);
/* A string of UTF-16 text of at most max units, also when empty. */
bool ZQ_JS_StoreUnitsText(JSContext *cx, const ZQ_WCHAR *text, size_t max, JS::MutableHandleValue out);

/* The classes over stores, and the sizes of their wrapper records. */
ZQ_RS ZQ_JS_UserClassCreate(JSContext *cx, JS::HandleObject global);
uint32_t ZQ_JS_UserRecordSize(void);
uint32_t ZQ_JS_FileRecordSize(void);
uint32_t ZQ_JS_FilePartRecordSize(void);
/* The size of an HTTP or error handler record. */
uint32_t ZQ_JS_HandlerRecordSize(void);

/* ---- Event handlers and queue workers (js_handlers.cpp, js_work.cpp) ---- */

struct ZQ_Engine_TableJournalEntry;

/* The call-specific member of an event or queue invocation: what the
 * engine's call named, copied, and the Info over the event's message. */
struct ZQ_JS_WorkInvocation {
    bool event;                /* an event call; else a queue call */
    bool inInvoke;             /* the engine's callback has not returned yet */
    ZQ_Res_Handle handler;     /* the handler or worker record */
    ZQ_Res_Handle reqHandle;   /* the engine's event invocation or queue timer */
    ZQ_Res_Handle msg;         /* the event's message */
    ZQ_WCHAR user[64];
    char accountType[32];
    char address[128];
    ZQ_Time time;              /* event: journal time; queue: due time */
    ZQ_Engine_TableJournalEntry *entry; /* event calls: a copy */
    ZQ_JS_Info info;
    JSObject *eventObj;        /* the Event object while the call runs */
};
/* The script scope and function of a handler record of the kind; false
 * when the record or its script has gone. */
bool ZQ_JS_HandlerTarget(JSContext *cx, ZQ_JS_Kind kind, ZQ_Res_Handle handle, JS::MutableHandleObject scope,
                         JS::MutableHandleValue function);
/* The script part of an event and of a queue call (js_work.cpp). */
ZQ_RS ZQ_JS_WorkCall(JSContext *cx, ZQ_JS_Invocation *inv);
/* The work invocation of the running call; NULL in other calls. */
ZQ_JS_WorkInvocation *ZQ_JS_WorkCurrent(void);

/* ---- Accounts, journal and queue (js_account.cpp, js_journal.cpp) ---- */

/* An Account object over the user's account (exact find), for event and
 * queue calls; it lives on the invocation's account list. */
ZQ_RS ZQ_JS_AccountCreate(JSContext *cx, JS::MutableHandleObject out, const ZQ_WCHAR *user, const char *accountType,
                          const char *address);
/* The engine handle of the account an Account object holds; false for a
 * detached object or one of another class. */
bool ZQ_JS_AccountHandleOf(JSObject *obj, ZQ_Res_Handle *account);
/* The same for a Journal object. */
bool ZQ_JS_JournalHandleOf(JSObject *obj, ZQ_Res_Handle *journal);
bool ZQ_JS_IsAccountClass(JSObject *obj);
/* The same for User objects. */
bool ZQ_JS_UserHandleOf(JSObject *obj, ZQ_Res_Handle *user);
/* Whether the object is an AccountSend object; *sender its wrapper's
 * handle, or {0, 0} when detached. */
bool ZQ_JS_AccountSendOf(JSObject *obj, ZQ_Res_Handle *sender);
/* Puts output into a sender after its buffered text and waits until the
 * account type took it: size UTF-16 units (TEXT), size bytes (DATA) or the
 * stored file whose handle data points to (FILE). ZQ_RSWrongState when the
 * sender or its account has gone. */
enum { ZQ_JS_SEND_TEXT, ZQ_JS_SEND_DATA, ZQ_JS_SEND_FILE };
/* The engine's send handle of a sender wrapper; false when it has gone. */
bool ZQ_JS_AccountSendEngine(ZQ_Res_Handle sender, ZQ_Res_Handle *sendHandle);
ZQ_RS ZQ_JS_AccountSendPut(ZQ_Res_Handle sender, uint32_t kind, uint32_t size, const void *data);
/* The account type and address of an Account object's account (pointers
 * into its wrapper); false for a detached object or one of another
 * class. */
bool ZQ_JS_AccountKeyOf(JSObject *obj, const char **accountType, const char **address);
/* Abandons the account of an Account object's wrapper (by the wrapper's
 * handle) unless an operation of it is under way; nothing when it has
 * gone. */
void ZQ_JS_AccountWrapperAbandon(ZQ_Res_Handle wrapper);
bool ZQ_JS_IsJournalClass(JSObject *obj);
/* A Queue object over the first record of the account's queue. */
ZQ_RS ZQ_JS_QueueCreate(JSContext *cx, JS::MutableHandleObject out, const ZQ_WCHAR *user, const char *accountType,
                        const char *address);
/* Queues a held journal entry on a held account (enqueue of both classes):
 * the due time in seconds and the action from args from index first on. */
bool ZQ_JS_Enqueue(JSContext *cx, const JS::CallArgs &args, unsigned first, ZQ_Res_Handle account,
                   ZQ_Res_Handle journal);
/* Contact objects over a held contact, on the invocation's contact list
 * (the contact finders, Address.find_contact). */
struct ZQ_Engine_TableContactEntry;
ZQ_RS ZQ_JS_ContactObject(JSContext *cx, ZQ_JS_Invocation *inv, const ZQ_WCHAR *user, const ZQ_WCHAR *name,
                          ZQ_Engine_TableContactEntry *entry, ZQ_Res_Handle items, ZQ_Res_Handle handle,
                          JS::MutableHandleObject out);
bool ZQ_JS_IsContactClass(JSObject *obj);
/* The engine handle of the contact a Contact object holds, and the type
 * and address an Address object holds; false for a detached object or one
 * of another class. */
bool ZQ_JS_ContactHandleOf(JSObject *obj, ZQ_Res_Handle *contact);
bool ZQ_JS_IsAddressClass(JSObject *obj);
bool ZQ_JS_AddressOf(JSObject *obj, int32_t *type, const char **address);
ZQ_RS ZQ_JS_ContactClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_DeviceClassCreate(JSContext *cx, JS::HandleObject global);
/* AccountType with the empty container AccountTypes; Fill (at connect,
 * after the channel modules registered their types) adds every type
 * registered and not yet listed; Destroy frees what Fill made (at stop). */
ZQ_RS ZQ_JS_AccountTypeClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_AccountTypesFill(JSContext *cx);
void ZQ_JS_AccountTypesDestroy(void);
ZQ_RS ZQ_JS_AddressClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_AddressTypeClassCreate(JSContext *cx, JS::HandleObject global);
uint32_t ZQ_JS_ContactRecordSize(void);
uint32_t ZQ_JS_DeviceRecordSize(void);
uint32_t ZQ_JS_AccountTypeRecordSize(void);
uint32_t ZQ_JS_AddressRecordSize(void);
uint32_t ZQ_JS_AccountRecordSize(void);
uint32_t ZQ_JS_AccountSendRecordSize(void);
/* The fields of a journal entry as Journal and Event objects show them. */
enum ZQ_JS_EntryField {
    ZQ_JS_ENTRY_EVENT, ZQ_JS_ENTRY_LEVEL, ZQ_JS_ENTRY_ACCOUNT_TYPE, ZQ_JS_ENTRY_ADDRESS, ZQ_JS_ENTRY_ORIGINATOR,
    ZQ_JS_ENTRY_ORIGINATOR_TYPE, ZQ_JS_ENTRY_ORIGINATOR_NAME, ZQ_JS_ENTRY_SUBJECT, ZQ_JS_ENTRY_FILE
};
/* A field's value; an empty account type or address is undefined, or,
 * with emptyStrings, an empty string. */
bool ZQ_JS_EntryValue(JSContext *cx, const ZQ_Engine_TableJournalEntry &e, ZQ_JS_EntryField field,
                      bool emptyStrings, JS::MutableHandleValue out);
/* The properties of the fields from account_type to file, in the order
 * Journal and Event objects define them: R(name, property) is the class's
 * own read-only property, its enum naming the fields kAccountType to kFile. */
#define ZQ_JS_ENTRY_PROPERTIES(R)                                                                             \
    R("account_type", kAccountType), R("address", kAddress), R("originator", kOriginator),                   \
        R("originator_type", kOriginatorType), R("originator_name", kOriginatorName), R("subject", kSubject), \
        R("file", kFile)
uint32_t ZQ_JS_JournalRecordSize(void);
uint32_t ZQ_JS_QueueRecordSize(void);

/* ---- Administration (js_config.cpp, js_dict.cpp, js_phone.cpp,
 * js_devices.cpp, js_manual.cpp, js_command.cpp, js_exchange.cpp) ---- */

ZQ_RS ZQ_JS_ConfigClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_DictClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_PhoneClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_CommClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_ModemClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_SMSClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_ManualClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_CommandClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_ExporterClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_ImporterClassCreate(JSContext *cx, JS::HandleObject global);
uint32_t ZQ_JS_CommandRecordSize(void);
uint32_t ZQ_JS_ExportRecordSize(void);
uint32_t ZQ_JS_ImportRecordSize(void);
/* Makes a store class's held records exportable: the class name of its
 * objects, how to find the engine handle an object holds (false when
 * detached) and the engine's export call for such a record. */
typedef bool (*ZQ_JS_HeldHandleFunc)(JSObject *obj, ZQ_Res_Handle *record);
typedef ZQ_RS (*ZQ_JS_ExportRecordFunc)(ZQ_Res_Handle exportHandle, ZQ_Res_Handle record);
void ZQ_JS_ExportableAdd(const char *className, ZQ_JS_HeldHandleFunc handleOf, ZQ_JS_ExportRecordFunc exportRecord);
/* ---- Rules and profiles (js_rule.cpp, js_profile.cpp) ---- */

struct ZQ_Rule_Owner;
/* Rule with RuleTimes, and Profile with ProfElem. */
ZQ_RS ZQ_JS_RuleClassCreate(JSContext *cx, JS::HandleObject global);
ZQ_RS ZQ_JS_ProfileClassCreate(JSContext *cx, JS::HandleObject global);
uint32_t ZQ_JS_RuleRecordSize(void);
uint32_t ZQ_JS_ProfileRecordSize(void);
uint32_t ZQ_JS_ProfElemRecordSize(void);
/* A Rule object over the user's rule of the owner and key time (exact
 * find), on the invocation's rule list: ZQ_RSJavascriptCallFailed without
 * an invocation, ZQ_RSNotAuthorized without a sign-on, else the store's
 * status. */
ZQ_RS ZQ_JS_RuleCreate(JSContext *cx, JS::MutableHandleObject out, const ZQ_WCHAR *user, const ZQ_Rule_Owner *owner,
                       const ZQ_Time *time);
bool ZQ_JS_IsRuleClass(JSObject *obj);
/* The owner and key time of the rule a Rule object holds; false for a
 * detached object or one of another class. */
bool ZQ_JS_RuleKeyOf(JSObject *obj, ZQ_Rule_Owner *owner, ZQ_Time *time);
/* The engine handles of the rule a Rule object and the profile a Profile
 * object hold; false for a detached object or one of another class. */
bool ZQ_JS_RuleHandleOf(JSObject *obj, ZQ_Res_Handle *rule);
bool ZQ_JS_ProfileHandleOf(JSObject *obj, ZQ_Res_Handle *profile);
/* Abandons the rule of a Rule object's wrapper (by the wrapper's handle);
 * nothing when it has gone. */
void ZQ_JS_RuleWrapperAbandon(ZQ_Res_Handle wrapper);

/* ---- Session (js_session.cpp) ---- */

/* The Session object of the running invocation's engine session, made on
 * first use and kept until the session ends. ZQ_RSWrongState without an
 * invocation. */
ZQ_RS ZQ_JS_SessionGet(JSContext *cx, JS::MutableHandleObject out);
/* Drops every kept Session object and its end notification (at stop). */
void ZQ_JS_SessionsForget(void);

/* ---- Language-string exceptions (js_exception.cpp) ---- */

/* The dictionary owner of the module's texts. */
#define ZQ_JS_LANG_OWNER 14

/* Makes an Exception object whose message is text id of the module's owner
 * in the language of the session's signed-on user ("en" without one),
 * composed with the typed parameters ("s" 8-bit text, "i" integer, "w"
 * UTF-16 text), the pending exception of the context; 0 then, and the
 * calling native returns failure so that the script sees it. A failed
 * session or user query gives its status and no exception. */
ZQ_RS ZQ_JS_Exception(JSContext *cx, ZQ_Res_Handle session, uint32_t id, const char *types, ...);
/* The same text into out (empty when the dictionary has none), for a
 * reason that goes into an exception's other properties. */
ZQ_RS ZQ_JS_Text(ZQ_Res_Handle session, std::u16string *out, uint32_t id, const char *types, ...);

/* ---- Alerts ---- */

/* Raises "JavaScript" alert id at the level with 8-bit text parameters. */
void ZQ_JS_Alert(int32_t level, uint32_t id, const char *p1 = nullptr, const char *p2 = nullptr,
                 const char *p3 = nullptr);

#endif
