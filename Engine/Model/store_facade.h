/* Store facades: the engine side of its store interfaces (users, contacts,
 * stored files, accounts, profiles, rules, the journal, the delivery queue
 * and devices).
 *
 * A store module registers a table of functions with the engine. The
 * engine keeps each registration as a resource whose record (the store's
 * handler: its own handle first, then a copy of the table) lives until the
 * store removes it, and every engine operation on the store's records is a
 * wrapper that finds the registration, checks that the store filled the
 * slot the operation needs and calls it. These facades are those wrappers;
 * the components keep around them what is their own (prefix rules, engine
 * handles with notifications, caches, activation), and the script store
 * classes wrap the same calls.
 *
 * What every facade does the same way:
 * - A failure is traced at failure level under the interface's label as
 *   "<operation>: failed (<status text>)" and returned as it is; operation
 *   names are those of the exported calls without "ZQ_Engine_".
 * - Until the owning component is ready (started), every call answers
 *   ZQ_RSNotInitialized.
 * - A store's own answer passes through unchanged; ZqStoreAnswer says which
 *   of its failures the facade traces.
 * - A slot the store left empty answers the interface's missingSlot status
 *   (traced) without calling anything.
 *
 * A trace point keeps the label of its first use, so each facade type has
 * trace points of its own: one facade object per store interface.
 *
 * Only the dispatcher thread comes here. */
#ifndef ENGINE_STORE_FACADE_H
#define ENGINE_STORE_FACADE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "engine_internal.h"
#include "zq_defs.h"
#include "zq_list.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_trace.h"
#include "zq_user.h"
#include "system_user.h"
#include "user_internal.h"

/* Which failures of a store's answer the facade traces. */
enum class ZqStoreAnswer {
    Traced,   /* every failure */
    WalkEnd,  /* every failure but ZQ_RSNotFound, which ends a walk */
    Untraced, /* none: the caller traces what it needs */
};

/* The trace label of a store interface and the traces every facade makes;
 * Store is the facade's own type. */
template <typename Store>
class ZqEngineStoreTrace {
public:
    explicit constexpr ZqEngineStoreTrace(const char *label) : label_(label) {}

    const char *label() const { return label_; }
    /* Traces "<operation>: failed (<status text>)"; returns rs. */
    ZQ_RS fail(const char *operation, ZQ_RS rs) const
    {
        ZQ_TRACE_FAIL(label_, "%s: failed (%s)", operation, ZQ_RS_ToString(rs));
        return rs;
    }
    /* rs, its failure traced as how says. */
    ZQ_RS answer(const char *operation, ZQ_RS rs, ZqStoreAnswer how) const
    {
        if (rs == ZQ_RSNoError || how == ZqStoreAnswer::Untraced ||
            (how == ZqStoreAnswer::WalkEnd && rs == ZQ_RSNotFound))
            return rs;
        return fail(operation, rs);
    }
    /* Information traces "<operation>", "<operation>: success" and
     * "<operation>: success '<name>'". */
    void begin(const char *operation) const { ZQ_TRACE_INFO(label_, "%s", operation); }
    void done(const char *operation) const { ZQ_TRACE_INFO(label_, "%s: success", operation); }
    void done(const char *operation, const ZQ_WCHAR *name) const
    {
        ZQ_TRACE_INFO(label_, "%s: success '%s'", operation, ZQ_WChar_ToString(name));
    }

    /* fn(args...) answered as how says; missing (traced) when fn is NULL. */
    template <typename Fn, typename... Args>
    ZQ_RS forward(const char *operation, ZQ_RS missing, ZqStoreAnswer how, Fn fn, Args... args) const
    {
        if (fn == nullptr)
            return fail(operation, missing);
        return answer(operation, fn(args...), how);
    }

    /* At the stop of a component whose stores are gone: destroys what is
     * left of each type in turn without calling a store (a warning
     * "<operation>: <type>:<handle> still present" for each), then the
     * type itself. Every type is tried; the first failure to destroy one
     * is the result. */
    ZQ_RS dropTypes(const char *operation, std::initializer_list<uint16_t> types) const
    {
        struct Drop {
            const ZqEngineStoreTrace *facade;
            const char *operation;
            uint16_t resType;
        };
        ZQ_RS result = ZQ_RSNoError;
        for (uint16_t type : types) {
            Drop drop{this, operation, type};
            ZQ_Res_Iterate(
                type,
                [](ZQ_Res_Handle handle, void *, void *context) -> ZQ_RS {
                    const auto *d = static_cast<const Drop *>(context);
                    ZQ_TRACE_WARN(d->facade->label_, "%s: %u:%s still present", d->operation, d->resType,
                                  ZQ_Res_HandleToString(handle));
                    ZQ_Res_Destroy(d->resType, &handle);
                    return ZQ_RSNoError;
                },
                &drop);
            ZQ_RS rs = ZQ_Res_TypeDestroy(type);
            if (rs != ZQ_RSNoError && result == ZQ_RSNoError)
                result = rs;
        }
        return result;
    }

protected:
    /* The first steps of a registration: traces "<op>";
     * ZQ_RSNotInitialized unless ready; ZQ_RSInvalidParameter unless
     * accepted; ZQ_RSAlreadyExists when taken; the resource layer's status
     * when no record of resType can be made. Every failure traced. */
    template <typename Record>
    ZQ_RS addRecord(const char *operation, bool ready, bool accepted, bool taken, uint16_t resType,
                    Record **record) const
    {
        begin(operation);
        if (!ready)
            return fail(operation, ZQ_RSNotInitialized);
        if (!accepted)
            return fail(operation, ZQ_RSInvalidParameter);
        if (taken)
            return fail(operation, ZQ_RSAlreadyExists);
        ZQ_RS rs = zqEngineResCreate(resType, record);
        if (rs != ZQ_RSNoError)
            return fail(operation, rs);
        return ZQ_RSNoError;
    }

private:
    const char *label_;
};

/* What a removal of a single registration traces besides its failure;
 * each interface keeps its own. */
enum class ZqStoreRemoval {
    Announced, /* "<op>" and "<op>: success" */
    Begun,     /* "<op>" */
    Quiet,     /* nothing */
};

/* A store interface with one registration at a time (accounts, devices, the
 * journal, profiles, the delivery queue, rules). Handler is the record of
 * the registration ({handle, functions}), Functions the store's table. The
 * operations on held records take the store's own record handles, which
 * the facade passes through. */
template <typename Handler, typename Functions>
class ZqEngineSingleStore : public ZqEngineStoreTrace<ZqEngineSingleStore<Handler, Functions>> {
    using Trace = ZqEngineStoreTrace<ZqEngineSingleStore>;

public:
    using Trace::begin;
    using Trace::done;
    using Trace::fail;
    using Trace::forward;

    /* resType: the registration's resource type. missingSlot: the answer
     * for an empty slot. isReady: whether the owning component is started;
     * NULL when start() and stop() below keep that state. */
    constexpr ZqEngineSingleStore(const char *label, uint16_t resType, ZQ_RS missingSlot, ZqStoreRemoval removal,
                                  bool (*isReady)() = nullptr)
        : Trace(label), resType_(resType), missingSlot_(missingSlot), removal_(removal), ready_(isReady)
    {
    }

    bool ready() const { return ready_ != nullptr ? ready_() : started_; }

    /* For a facade that is its component: creates the registration's
     * resource type (resName) and makes the facade ready; a failure is
     * traced as operation. Nothing happens while started. */
    ZQ_RS start(const char *operation, const char *resName)
    {
        if (started_)
            return ZQ_RSNoError;
        ZQ_RS rs = ZQ_Res_TypeCreate(resType_, resName, sizeof(Handler), TRUE);
        if (rs != ZQ_RSNoError)
            return fail(operation, rs);
        forget();
        started_ = true;
        return ZQ_RSNoError;
    }
    /* Destroys the type (ZQ_RSInUse, traced, while a registration is
     * present) and ends readiness. */
    ZQ_RS stop(const char *operation)
    {
        if (!started_)
            return ZQ_RSNoError;
        ZQ_RS rs = ZQ_Res_TypeDestroy(resType_);
        if (rs != ZQ_RSNoError)
            return fail(operation, rs);
        forget();
        started_ = false;
        return ZQ_RSNoError;
    }
    /* Destroys a present registration without calling the store (at the
     * stop of its component). */
    void drop()
    {
        ZQ_Res_Handle handle = current_;
        if (!ZQ_Res_HandleIsNull(handle))
            ZQ_Res_Destroy(resType_, &handle);
        forget();
    }
    /* Forgets the registration (its type was made anew or destroyed). */
    void forget() { current_ = ZQ_Res_Handle{0, 0}; }

    /* The registration; NULL when none is present or not ready. */
    Handler *registered() const { return ready() ? find() : nullptr; }
    /* The registration's function in slot, or NULL. */
    template <typename Fn>
    Fn slot(Fn Functions::*member) const
    {
        const Handler *handler = registered();
        return handler != nullptr ? handler->functions.*member : nullptr;
    }
    /* The registration's table for an operation; ZQ_RSNotInitialized
     * (traced) without one. */
    ZQ_RS functionsFor(const char *operation, const Functions **functions) const
    {
        const Handler *handler = registered();
        if (handler == nullptr)
            return fail(operation, ZQ_RSNotInitialized);
        *functions = &handler->functions;
        return ZQ_RSNoError;
    }
    /* The registration's table for an operation on a held record that the
     * engine queries before the store releases it: ZQ_RSNotInitialized
     * (traced) without a registration or without its query or release. */
    ZQ_RS heldFunctionsFor(const char *operation, const Functions **functions) const
    {
        ZQ_RS rs = functionsFor(operation, functions);
        if (rs != ZQ_RSNoError)
            return rs;
        if ((*functions)->query == nullptr || (*functions)->release == nullptr)
            return fail(operation, ZQ_RSNotInitialized);
        return ZQ_RSNoError;
    }
    /* The store's release(record, commit, &changed) of a held record: the
     * change the store reports goes back through change (when given) as it
     * is, also with a failure; *changed is kUnreported when it reports
     * none. A failure is traced. */
    static constexpr int32_t kUnreported = INT32_MIN;
    ZQ_RS releaseReporting(const char *operation, const Functions &functions, ZQ_Res_Handle record, uint16_t commit,
                           int32_t *change, int32_t *changed) const
    {
        *changed = kUnreported;
        ZQ_RS rs = functions.release(record, commit, changed);
        if (change != nullptr && *changed != kUnreported)
            *change = *changed;
        return rs == ZQ_RSNoError ? rs : fail(operation, rs);
    }
    /* The engine's own walk through the store's records, as the system
     * user: walk(functions, system) with a copy of the registration's table
     * and the signed-on system user, and its answer. Without a registration
     * it traces "<op>: <noStore>" and answers ZQ_RSNoError; without find
     * or release ZQ_RSNotInitialized, and the system user's status when it
     * cannot be signed on (both traced). */
    template <typename Walk>
    ZQ_RS walkAsSystem(const char *operation, const char *noStore, Walk walk) const
    {
        const Handler *handler = registered();
        if (handler == nullptr) {
            ZQ_TRACE_INFO(this->label(), "%s: %s", operation, noStore);
            return ZQ_RSNoError;
        }
        const Functions functions = handler->functions;
        if (functions.find == nullptr || functions.release == nullptr)
            return fail(operation, ZQ_RSNotInitialized);
        ZqEngineSystemUser system;
        ZQ_RS rs = system.status();
        if (rs != ZQ_RSNoError)
            return fail(operation, rs);
        return walk(functions, system);
    }
    /* The registration's function in slot for an operation:
     * ZQ_RSNotInitialized without a registration, missingSlot when the
     * slot is empty (both traced). */
    template <typename Fn>
    ZQ_RS slotFor(const char *operation, Fn Functions::*member, Fn *fn) const
    {
        const Functions *functions = nullptr;
        ZQ_RS rs = functionsFor(operation, &functions);
        if (rs != ZQ_RSNoError)
            return rs;
        if (functions->*member == nullptr)
            return fail(operation, missingSlot_);
        *fn = functions->*member;
        return ZQ_RSNoError;
    }
    /* Calls the registration's slot with args: ZQ_RSNotInitialized without
     * a registration, missingSlot for an empty slot (both traced), else
     * the store's answer, traced as how says. */
    template <typename Fn, typename... Args>
    ZQ_RS call(const char *operation, Fn Functions::*member, ZqStoreAnswer how, Args... args) const
    {
        const Handler *handler = registered();
        if (handler == nullptr)
            return fail(operation, ZQ_RSNotInitialized);
        return forward(operation, missingSlot_, how, handler->functions.*member, args...);
    }

    /* Registers the store's functions: traces "<op>"; ZQ_RSNotInitialized;
     * ZQ_RSInvalidParameter without a place for the handle or when the
     * interface refused the functions (accepted false);
     * ZQ_RSAlreadyExists while one is registered; the resource layer's
     * status; then "<op>: success" and the registration's handle. */
    ZQ_RS add(const char *operation, const Functions &functions, ZQ_Res_Handle *handle, bool accepted = true)
    {
        Handler *record = nullptr;
        ZQ_RS rs = this->addRecord(operation, ready(), handle != nullptr && accepted, find() != nullptr, resType_,
                                   &record);
        if (rs != ZQ_RSNoError)
            return rs;
        record->functions = functions;
        current_ = record->handle;
        *handle = record->handle;
        done(operation);
        return ZQ_RSNoError;
    }
    /* Removes the registration by its handle: ZQ_RSNotInitialized; the
     * resource layer's status for a handle that names none (ZQ_RSNotFound);
     * traced as the removal rule says. */
    ZQ_RS remove(const char *operation, ZQ_Res_Handle handle)
    {
        if (removal_ != ZqStoreRemoval::Quiet)
            begin(operation);
        if (!ready())
            return fail(operation, ZQ_RSNotInitialized);
        ZQ_RS rs = ZQ_Res_Destroy(resType_, &handle);
        if (rs != ZQ_RSNoError)
            return fail(operation, rs);
        forget();
        if (removal_ == ZqStoreRemoval::Announced)
            done(operation);
        return ZQ_RSNoError;
    }

private:
    Handler *find() const
    {
        Handler *handler = nullptr;
        return zqEngineResFind(resType_, current_, &handler) == ZQ_RSNoError ? handler : nullptr;
    }

    uint16_t resType_;
    ZQ_RS missingSlot_;
    ZqStoreRemoval removal_;
    bool (*ready_)();
    bool started_ = false;
    ZQ_Res_Handle current_{0, 0};
};

/* The registration and removal entry points of a single store whose table
 * is {find, query, release}: ZQ_Engine_<Name>HandlerAdd and
 * ZQ_Engine_<Name>HandlerRemove through the facade object facade. */
#define ZQ_ENGINE_SINGLE_STORE_HANDLERS(Name, facade)                                                            \
    ZQ_RS ZQ_Engine_##Name##HandlerAdd(ZQ_Engine_##Name##FindFunc find, ZQ_Engine_##Name##QueryFunc query,        \
                                       ZQ_Engine_##Name##ReleaseFunc release, ZQ_Res_Handle *handlerHandle)      \
    {                                                                                                            \
        return facade.add(#Name "HandlerAdd", ZQ_Engine_##Name##Functions{find, query, release}, handlerHandle); \
    }                                                                                                            \
    ZQ_RS ZQ_Engine_##Name##HandlerRemove(ZQ_Res_Handle handlerHandle)                                           \
    {                                                                                                            \
        return facade.remove(#Name "HandlerRemove", handlerHandle);                                              \
    }

/* Whether a registration's prefix of length units starts name (compared
 * unit by unit): the empty prefix fits every name, a NULL name only the
 * empty prefix. */
bool zqEnginePrefixFits(const char *prefix, size_t length, const char *name);
bool zqEnginePrefixFits(const ZQ_WCHAR *prefix, size_t length, const ZQ_WCHAR *name);
/* The units of a terminated prefix. */
size_t zqEnginePrefixLength(const char *prefix);
size_t zqEnginePrefixLength(const ZQ_WCHAR *prefix);

/* A store interface with several registrations at once, each under a name
 * prefix (users, contacts, stored files). A lookup by name goes to the
 * registration whose prefix is the longest that starts the name (equal
 * lengths: the one registered first). The engine wraps every record handle
 * a store hands out in an engine object of its own, linked into the list
 * of the registration that made it; the operations on held records take
 * that engine handle.
 *
 * Traits names the records and how an engine object reaches its store:
 *   using Handler = ...;   registration record: handle, prefix (terminated
 *                          text), functions, ...
 *   using Object = ...;    engine object: handle, list, ...
 *   using Functions = ...; the store's table
 *   static constexpr ZQ_ListTag Handler::*objects;  its engine objects
 *   static const Functions &functions(const Object &);
 *   static ZQ_Res_Handle storeHandle(const Object &); */
template <typename Traits>
class ZqEngineRoutedStore : public ZqEngineStoreTrace<ZqEngineRoutedStore<Traits>> {
    using Trace = ZqEngineStoreTrace<ZqEngineRoutedStore>;

public:
    using Trace::begin;
    using Trace::done;
    using Trace::dropTypes;
    using Trace::fail;
    using Trace::forward;

    using Handler = typename Traits::Handler;
    using Object = typename Traits::Object;
    using Functions = typename Traits::Functions;

    /* handlerType, objectType: the resource types of the registrations and
     * of the engine objects. missingSlot: the answer for an empty slot.
     * isReady: whether the owning component is started; NULL when start()
     * and stop() below keep that state. */
    constexpr ZqEngineRoutedStore(const char *label, uint16_t handlerType, uint16_t objectType, ZQ_RS missingSlot,
                                  bool (*isReady)() = nullptr)
        : Trace(label), handlerType_(handlerType), objectType_(objectType), missingSlot_(missingSlot), ready_(isReady)
    {
    }

    bool ready() const { return ready_ != nullptr ? ready_() : started_; }

    /* For a facade that is its component: traces "<op>", creates the
     * component's resource types (made in the order given, none kept on a
     * failure, which is traced) and makes the facade ready; then
     * "<op>: success". Nothing happens while started. */
    ZQ_RS start(const char *operation, std::initializer_list<ZqEngineResType> types)
    {
        if (started_)
            return ZQ_RSNoError;
        begin(operation);
        ZQ_RS rs = zqEngineResTypesCreate(types);
        if (rs != ZQ_RSNoError)
            return fail(operation, rs);
        started_ = true;
        done(operation);
        return ZQ_RSNoError;
    }
    /* Traces "<op>", ends readiness and drops the types in the order given
     * with what the stores left in them (dropTypes; a failure traced); then
     * "<op>: success". Nothing happens unless started. */
    ZQ_RS stop(const char *operation, std::initializer_list<uint16_t> types)
    {
        if (!started_)
            return ZQ_RSNoError;
        begin(operation);
        started_ = false;
        ZQ_RS rs = dropTypes(operation, types);
        if (rs != ZQ_RSNoError)
            return fail(operation, rs);
        done(operation);
        return ZQ_RSNoError;
    }

    /* A new registration record with the functions and an empty list of
     * engine objects (zero-filled else): traces "<op>";
     * ZQ_RSNotInitialized; ZQ_RSInvalidParameter when the interface
     * refused what was given (accepted false); the resource layer's
     * status. The caller sets the prefix and traces its success. */
    ZQ_RS add(const char *operation, bool accepted, const Functions &functions, Handler **handler) const
    {
        Handler *made = nullptr;
        ZQ_RS rs = this->addRecord(operation, ready(), accepted, false, handlerType_, &made);
        if (rs != ZQ_RSNoError)
            return rs;
        made->functions = functions;
        ZQ_List_Init(&(made->*Traits::objects));
        *handler = made;
        return ZQ_RSNoError;
    }
    /* add() for a store registered under a UTF-16 name prefix (users and
     * contacts; NULL is the empty prefix): ZQ_RSInvalidParameter as well
     * without a place for the handle or for a prefix of more than
     * ZQ_ENGINE_HANDLER_PREFIX_MAX units. The record gets the prefix and
     * its length, the handle goes out and "<op>: success '<prefix>'" is
     * traced. */
    ZQ_RS addNamed(const char *operation, const ZQ_WCHAR *prefix, const Functions &functions,
                   ZQ_Res_Handle *handle) const
    {
        ZQ_WCHAR copy[ZQ_ENGINE_HANDLER_PREFIX_MAX + 1];
        uint32_t length = 0;
        const bool accepted = handle != nullptr && _ZQ_Engine_HandlerPrefixSet(prefix, copy, &length) == ZQ_RSNoError;
        Handler *handler = nullptr;
        ZQ_RS rs = add(operation, accepted, functions, &handler);
        if (rs != ZQ_RSNoError)
            return rs;
        memcpy(handler->prefix, copy, sizeof copy);
        handler->prefixLength = length;
        *handle = handler->handle;
        done(operation, handler->prefix);
        return ZQ_RSNoError;
    }
    /* The registration record of a handle: ZQ_RSNotInitialized, or the
     * look-up's status (both traced). */
    ZQ_RS registration(const char *operation, ZQ_Res_Handle handle, Handler **handler) const
    {
        return find(operation, handlerType_, handle, handler);
    }
    /* registration() for its removal, traced first as "<op> <handle>". */
    ZQ_RS removing(const char *operation, ZQ_Res_Handle handle, Handler **handler) const
    {
        ZQ_TRACE_INFO(this->label(), "%s %s", operation, ZQ_Res_HandleToString(handle));
        return registration(operation, handle, handler);
    }
    /* The first checks of a call: ZQ_RSNotInitialized until ready, then
     * ZQ_RSInvalidParameter unless its required arguments are given (both
     * traced). */
    ZQ_RS entered(const char *operation, bool given) const
    {
        if (!ready())
            return fail(operation, ZQ_RSNotInitialized);
        if (!given)
            return fail(operation, ZQ_RSInvalidParameter);
        return ZQ_RSNoError;
    }
    /* Ends a registration record (the caller has dealt with its objects). */
    void remove(Handler *handler) const
    {
        ZQ_Res_Handle handle = handler->handle;
        ZQ_Res_Destroy(handlerType_, &handle);
    }

    /* Calls visit(handler) for every registration in creation order while
     * it answers true. */
    template <typename Visit>
    void each(Visit visit) const
    {
        ZQ_Res_Iterate(
            handlerType_,
            [](ZQ_Res_Handle, void *payload, void *context) -> ZQ_RS {
                return (*static_cast<Visit *>(context))(*static_cast<Handler *>(payload)) ? ZQ_RSNoError : 1;
            },
            &visit);
    }
    /* Among the registrations that eligible(handler) accepts, the one whose
     * prefix is the longest that starts name; NULL when none fits. */
    template <typename C, typename Eligible>
    Handler *route(const C *name, Eligible eligible) const
    {
        Handler *best = nullptr;
        size_t bestLength = 0;
        each([&](Handler &handler) {
            const size_t length = zqEnginePrefixLength(handler.prefix);
            if (eligible(handler) && zqEnginePrefixFits(static_cast<const C *>(handler.prefix), length, name) &&
                (best == nullptr || length > bestLength)) {
                best = &handler;
                bestLength = length;
            }
            return true;
        });
        return best;
    }
    /* Among the registrations that eligible(handler) accepts, the one with
     * the shortest prefix; NULL when there is none. */
    template <typename Eligible>
    Handler *shortest(Eligible eligible) const
    {
        Handler *best = nullptr;
        size_t bestLength = 0;
        each([&](Handler &handler) {
            const size_t length = zqEnginePrefixLength(handler.prefix);
            if (eligible(handler) && (best == nullptr || length < bestLength)) {
                best = &handler;
                bestLength = length;
            }
            return true;
        });
        return best;
    }

    /* A new engine object, linked at the end of its registration's list;
     * the resource layer's status (untraced). The caller fills the rest. */
    ZQ_RS wrap(Handler *handler, Object **object) const
    {
        Object *made = nullptr;
        ZQ_RS rs = zqEngineResCreate(objectType_, &made);
        if (rs != ZQ_RSNoError)
            return rs;
        ZQ_List_Init(&made->list);
        ZQ_List_EnQueue(&(handler->*Traits::objects), &made->list);
        *object = made;
        return ZQ_RSNoError;
    }
    /* The engine object of a handle: ZQ_RSNotInitialized, or the look-up's
     * status (both traced). */
    ZQ_RS lookup(const char *operation, ZQ_Res_Handle handle, Object **object) const
    {
        return find(operation, objectType_, handle, object);
    }
    /* Calls slot of the store that made the engine object of handle, with
     * the store's handle and args: the look-up's status, missingSlot for an
     * empty slot, else the store's answer; every failure traced. */
    template <typename Fn, typename... Args>
    ZQ_RS call(const char *operation, ZQ_Res_Handle handle, Fn Functions::*member, Args... args) const
    {
        Object *object = nullptr;
        ZQ_RS rs = lookup(operation, handle, &object);
        if (rs != ZQ_RSNoError)
            return rs;
        return forward(operation, missingSlot_, ZqStoreAnswer::Traced, Traits::functions(*object).*member,
                       Traits::storeHandle(*object), args...);
    }

private:
    template <typename Record>
    ZQ_RS find(const char *operation, uint16_t resType, ZQ_Res_Handle handle, Record **record) const
    {
        if (!ready())
            return fail(operation, ZQ_RSNotInitialized);
        ZQ_RS rs = zqEngineResFind(resType, handle, record);
        if (rs != ZQ_RSNoError)
            return fail(operation, rs);
        return ZQ_RSNoError;
    }

    uint16_t handlerType_;
    uint16_t objectType_;
    ZQ_RS missingSlot_;
    bool (*ready_)();
    bool started_ = false;
};

#endif
