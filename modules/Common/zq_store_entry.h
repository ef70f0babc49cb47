/* A store module's entry points, written once on the store module pattern
 * (zq_store_module.h) for every store.
 *
 * What a store still writes itself is its description and the views of its
 * held record; the glue between the two and the engine is here:
 *
 *   - ZQ_Store_Notify<&g_store, slot>: the notification routine of a
 *     per-caller table slot, for ZQ_StoreModule.tables;
 *   - ZQ_StoreHandlers<Add, Remove, functions...>: the handlerAdd and
 *     handlerRemove hooks of a store whose registration is
 *     Add(functions..., &registration) and Remove(registration), and the
 *     store's hooks with them (hooks(...));
 *   - ZQ_Store_FindOut and ZQ_Store_QueryOut: a find or query entry point
 *     that hands the held record out through the store's views;
 *   - ZQ_Store_KeyClean<Key, rest>: the keyClean hook, the user field
 *     copied here and the fields behind it by the store;
 *   - ZQ_Store_Out: one view (an out pointer that may be NULL), and
 *     ZQ_Store_Views: those every held record has;
 *   - ZQ_STORE_MODULE: the identity and the module entry.
 *
 * A store typically reads (the device store is the worked example):
 *
 *   extern ZQ_StoreModule g_store;
 *   ... hooks, views, ZQ_Device_Find (ZQ_Store_FindOut), ZQ_Device_Query
 *   (ZQ_Store_QueryOut), ZQ_Device_Release ...
 *   using Handlers = ZQ_StoreHandlers<ZQ_Engine_DeviceHandlerAdd, ...>;
 *   ZQ_StoreModule g_store = {..., {{ZQ_ENGINE_TABLE_DEVICES, ZQ_Store_Notify<&g_store, 0>}}, ...,
 *                             Handlers::hooks(nullptr, keyBuild, keyClean, ...), {}};
 *   ZQ_STORE_MODULE(Device, g_store, "device store, revision 1")
 *
 * Only the dispatcher thread comes here. */
#ifndef ZQ_STORE_ENTRY_H
#define ZQ_STORE_ENTRY_H

#include "zq_store_module.h"
#include "zq_trace.h"

/* The notification routine of the per-caller table slot Slot of the store
 * M (ZQ_Store_TableNotify). */
template <ZQ_StoreModule *M, uint32_t Slot>
void ZQ_Store_Notify(void *tag)
{
    ZQ_Store_TableNotify(M, Slot, tag);
}

/* The handler hooks of a store registered with the engine as
 * Add(Functions..., &state.registration) and removed as
 * Remove(state.registration). */
template <auto Add, auto Remove, auto... Functions>
struct ZQ_StoreHandlers {
    static ZQ_RS add(ZQ_StoreModule *m) { return Add(Functions..., &m->state.registration); }
    static ZQ_RS remove(ZQ_StoreModule *m) { return Remove(m->state.registration); }

    /* The store's hooks: these two as handlerAdd and handlerRemove, the
     * others as given (in the order of ZQ_StoreHooks). */
    static constexpr ZQ_StoreHooks hooks(decltype(ZQ_StoreHooks::configure) configure,
                                         decltype(ZQ_StoreHooks::keyBuild) keyBuild,
                                         decltype(ZQ_StoreHooks::keyClean) keyClean,
                                         decltype(ZQ_StoreHooks::keyReset) keyReset,
                                         decltype(ZQ_StoreHooks::keyText) keyText,
                                         decltype(ZQ_StoreHooks::argsText) argsText,
                                         decltype(ZQ_StoreHooks::afterFind) afterFind,
                                         decltype(ZQ_StoreHooks::commit) commit,
                                         decltype(ZQ_StoreHooks::remove) removeHook,
                                         decltype(ZQ_StoreHooks::freeExtra) freeExtra)
    {
        return ZQ_StoreHooks{configure, add,       remove,    keyBuild, keyClean,   keyReset,
                             keyText,   argsText,  afterFind, commit,   removeHook, freeExtra};
    }
};

/* The keyClean hook of a store whose key type Key begins with the user
 * field: the user is copied (ZQ_RSBufferOverflow when it fills the field),
 * then Rest(dst, src) copies and checks the fields behind it. */
template <class Key, ZQ_RS (*Rest)(Key *dst, const Key *src)>
ZQ_RS ZQ_Store_KeyClean(void *dst, const void *src)
{
    Key *d = static_cast<Key *>(dst);
    const Key *s = static_cast<const Key *>(src);
    ZQ_RS rs = ZQ_Store_CopyWide(d->user, ZQ_STORE_USER_LEN, s->user);
    return rs == ZQ_RSNoError ? Rest(d, s) : rs;
}

/* Sets *out to value when out is given. */
template <class T, class V>
inline void ZQ_Store_Out(T *out, const V &value)
{
    if (out != nullptr)
        *out = value;
}

/* The views every held record of the store m has, from its layout: the
 * key's user, the entry and the item message (each out pointer may be
 * NULL; items only for a store that keeps them). */
template <class Entry>
inline void ZQ_Store_Views(ZQ_StoreModule *m, void *rec, const ZQ_WCHAR **user, Entry **info,
                           ZQ_Res_Handle *items = nullptr)
{
    ZQ_Store_Out(user, ZQ_Store_KeyUser(m, rec));
    ZQ_Store_Out(info, static_cast<Entry *>(ZQ_Store_Entry(m, rec)));
    if (items != nullptr)
        *items = *ZQ_Store_Items(m, rec);
}

/* Whether a find entry point traces a missing handle out pointer. */
enum ZQ_StoreMissingHandle {
    ZQ_STORE_MISSING_QUIET = 0,  /* answered ZQ_RSInvalidParameter, untraced */
    ZQ_STORE_MISSING_TRACED = 1, /* traced "Find: failed (...)" too */
};

/* A find entry point: a missing handle is ZQ_RSInvalidParameter (traced as
 * missing says), else it is cleared and the pattern's find runs; on success
 * show(Rec *) hands out the record's views and *handle receives its
 * handle. */
template <class Rec, class Show>
ZQ_RS ZQ_Store_FindOut(ZQ_StoreModule *m, const ZQ_StoreFindRequest &request, ZQ_Res_Handle *handle,
                       ZQ_StoreMissingHandle missing, Show show)
{
    if (handle == nullptr) {
        if (missing == ZQ_STORE_MISSING_TRACED)
            ZQ_TRACE_FAIL(m->trace, "Find: failed (%s)", ZQ_RS_ToString(ZQ_RSInvalidParameter));
        return ZQ_RSInvalidParameter;
    }
    *handle = ZQ_Res_Handle{0, 0};
    void *rec = nullptr;
    ZQ_RS rs = ZQ_Store_Find(m, &request, &rec);
    if (rs != ZQ_RSNoError)
        return rs;
    show(static_cast<Rec *>(rec));
    *handle = ZQ_Store_Held(rec)->handle;
    return ZQ_RSNoError;
}

/* A query entry point: the pattern's query, then show(Rec *) hands out the
 * record's views. */
template <class Rec, class Show>
ZQ_RS ZQ_Store_QueryOut(ZQ_StoreModule *m, ZQ_Res_Handle handle, Show show)
{
    void *rec = nullptr;
    ZQ_RS rs = ZQ_Store_Query(m, handle, &rec);
    if (rs == ZQ_RSNoError)
        show(static_cast<Rec *>(rec));
    return rs;
}

/* The module entry of the store Name (ZQ_STORE_MODULE_ENTRY) with its
 * identity: a records module of the name, version 1.0, revision 1, and the
 * description text. At file scope outside any namespace. */
#define ZQ_STORE_MODULE(Name, storeModule, description)                                                       \
    static const ZQ_Module_Identity k##Name##Identity = {#Name, ZQ_MODULE_TYPE_RECORDS, 1, 0, 1, description};    \
    ZQ_STORE_MODULE_ENTRY(Name, storeModule, k##Name##Identity)

#endif
