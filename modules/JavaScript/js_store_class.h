/* The wrapper functions every store class has, made once from the class's
 * definition: its script class, the kind of its wrapper records, the
 * record type and the routine that releases a record. A class names its
 * definition once,
 *
 *     ZQ_JS_STORE_CLASS(RuleClass, ZQ_JS_Rule, ZQ_JS_KIND_RULE, ruleRelease, kRuleClass);
 *     const JSClass kRuleClass = RuleClass::jsClass("Rule", kRuleSlots);
 *
 * and takes its record lookups, finalizer, list release and done() from it.
 * Release(record, flag) releases the store record with the flag, frees the
 * wrapper (its objects read as detached from then on) and gives the store's
 * answer. Finalize, where given, is the release the finalizer uses
 * instead. */
#ifndef ZQ_JS_STORE_CLASS_H
#define ZQ_JS_STORE_CLASS_H

#include "js_internal.h"
#include "zq_res.h"
#include "zq_table.h"

template <typename Record, const JSClass *Clasp, ZQ_JS_Kind Kind, ZQ_RS (*Release)(Record *, uint16_t),
          ZQ_RS (*Finalize)(Record *, uint16_t) = Release>
struct ZQ_JS_StoreClass {
    /* The record of an object of the class; NULL for a detached object or
     * one of another class. */
    static Record *of(JSObject *obj) { return reinterpret_cast<Record *>(ZQ_JS_WrapperOf(obj, Clasp, Kind)); }
    /* The same for `this` of a native. */
    static Record *ofThis(const JS::CallArgs &args) { return reinterpret_cast<Record *>(wrapperOfThis(args)); }
    /* The record of a wrapper handle; NULL once it has gone. */
    static Record *byHandle(ZQ_Res_Handle handle)
    {
        void *payload = nullptr;
        return ZQ_Res_Find(ZQ_JS_ResType(Kind), handle, &payload) == ZQ_RSNoError ? static_cast<Record *>(payload)
                                                                                   : nullptr;
    }
    static ZQ_JS_Wrapper *wrapperOfThis(const JS::CallArgs &args) { return ZQ_JS_WrapperOfThis(args, Clasp, Kind); }
    static ZQ_RS wrapperRelease(ZQ_JS_Wrapper *w, uint16_t flag)
    {
        return Release(reinterpret_cast<Record *>(w), flag);
    }
    /* The release of the invocation's list at the end of the call: the
     * record is abandoned. */
    static void listRelease(ZQ_JS_Invocation *, ZQ_JS_Wrapper *w)
    {
        Release(reinterpret_cast<Record *>(w), ZQ_ENGINE_RELEASE_ABANDON);
    }
    /* The finalizer: an attached object's record is abandoned. */
    static void finalize(JS::GCContext *, JSObject *obj) noexcept
    {
        Record *record = of(obj);
        if (record)
            Finalize(record, ZQ_ENGINE_RELEASE_ABANDON);
    }
    /* done(flag) traced under Routine; Lenient: a refused release gives
     * false instead of failing the call (ZQ_JS_StoreDone). */
    template <const char *Routine, bool Lenient = false>
    static bool done(JSContext *cx, unsigned argc, JS::Value *vp)
    {
        return ZQ_JS_StoreDone(cx, JS::CallArgsFromVp(argc, vp), Routine, wrapperOfThis, wrapperRelease, Lenient);
    }
    /* The class operations: the finalizer only. */
    static constexpr JSClassOps ops = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, finalize, nullptr, nullptr, nullptr};
    /* The script class: slots reserved slots (the wrapper's handle in 0
     * and 1), finalized on the dispatcher thread. */
    static constexpr JSClass jsClass(const char *name, uint32_t slots = 2)
    {
        return JSClass{name, JSCLASS_HAS_RESERVED_SLOTS(slots) | JSCLASS_FOREGROUND_FINALIZE, &ops, nullptr, nullptr,
                       nullptr};
    }
};

/* Declares the release routine and the script class of a store class and
 * names its definition Name (a class whose finalizer releases otherwise
 * spells the definition out). */
#define ZQ_JS_STORE_CLASS(Name, Record, Kind, release, clasp) \
    ZQ_RS release(Record *, uint16_t);                         \
    extern const JSClass clasp;                                \
    using Name = ZQ_JS_StoreClass<Record, &clasp, Kind, release>

/* `new` of a store class: as Create (its create finder), else a fresh
 * detached object of the class. */
template <const JSClass *Clasp, JSNative Create>
bool ZQ_JS_StoreConstruct(JSContext *cx, unsigned argc, JS::Value *vp)
{
    return Create(cx, argc, vp) && ZQ_JS_StoreConstructed(cx, JS::CallArgsFromVp(argc, vp), Clasp);
}

/* Creates a store class: the release of its invocation list, the class
 * itself, and COMMIT, ABANDON and DELETE on its constructor. */
ZQ_RS ZQ_JS_StoreClassCreate(JSContext *cx, JS::HandleObject global, const ZQ_JS_ClassDef &def, ZQ_JS_RefList list,
                             ZQ_JS_WrapperRelease release);

#endif
