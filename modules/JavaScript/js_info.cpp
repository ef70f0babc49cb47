/* The classes "Info" and "Item": item messages as scripts see them.
 *
 * An Info object keeps the key of its state (slot 0) and a cache of its
 * Item objects by index (slot 1), so that get(i) gives one object per
 * index. States are found through a table by key: a state that has gone
 * leaves its object detached without a dangling pointer. An Item object
 * keeps its record's handle; the record goes before its Info does. */
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>

#include "js_native.h"
#include "zq_message.h"
#include "zq_res.h"
#include "zq_status.h"

namespace {

// The last enumerator is the slot count that kInfoClass reserves, so a new slot must be added
// before kInfoSlots.
enum { kInfoSlotKey, kInfoSlotItems, kInfoSlots };

/* Widths of the id fields and the ranges a script may give. */
constexpr int32_t kClassMax = 4, kCategoryMax = 32, kItemMax = 255, kInstanceMax = 8;
// Bits of an id's flags field, which is four bits wide: infoAdd refuses flags above 0xf. kFlagWide
// decides how a value is stored and read (storeValue, itemValue), so changing it on an entry
// changes how its bytes are interpreted.
constexpr uint32_t kFlagWide = 2, kFlagFile = 4;

// The table that turns the key in an Info object's slot into a state pointer. infoObjectNew adds
// an entry and ZQ_JS_InfoDestroy erases it, so a key that is not found means a detached object.
std::map<uint32_t, ZQ_JS_Info *> &states()
{
    /* Kept past the process's static destructors: finalizers may still
     * run at exit. */
    static auto *byKey = new std::map<uint32_t, ZQ_JS_Info *>;
    return *byKey;
}

// Gives the next key that is neither 0 nor in use. The mask keeps it within a non-negative int32,
// as it is stored with JS::Int32Value. After 0x7fffffff the sum masks to 0, which is skipped
// because ZQ_JS_InfoDestroy takes key 0 as "never registered"; the count then goes on at 1,
// passing over keys whose states still live.
uint32_t nextKey()
{
    static uint32_t key = 0;
    do
        key = (key + 1) & 0x7fffffff;
    while (key == 0 || states().count(key));
    return key;
}

void infoFinalize(JS::GCContext *, JSObject *obj) noexcept;
void itemFinalize(JS::GCContext *, JSObject *obj) noexcept;

// The seventh entry is the finalize hook. No trace hook is needed: the state holds no pointers to
// script objects, and the item cache sits in a reserved slot, which the script engine traces
// itself.
const JSClassOps kInfoOps = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, infoFinalize, nullptr, nullptr,
                             nullptr};
// Foreground finalization keeps infoFinalize on the context's own thread. It changes the state
// table and the item lists, which have no lock here, so a background finalizer would race with
// running scripts.
const JSClass kInfoClass = {"Info", JSCLASS_HAS_RESERVED_SLOTS(kInfoSlots) | JSCLASS_FOREGROUND_FINALIZE, &kInfoOps,
                            nullptr, nullptr, nullptr};
const JSClassOps kItemOps = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, itemFinalize, nullptr, nullptr,
                             nullptr};
// The two reserved slots hold the one record handle, written by ZQ_JS_SlotsSetHandle from slot 0
// on. Finalization is in the foreground for the same reason as with kInfoClass: destroying the
// record unlinks it from the state's list.
const JSClass kItemClass = {"Item", JSCLASS_HAS_RESERVED_SLOTS(2) | JSCLASS_FOREGROUND_FINALIZE, &kItemOps, nullptr,
                            nullptr, nullptr};

/* ---- States and records ---- */

ZQ_JS_Info *stateOf(JSObject *obj)
{
    // The class test comes first because the slot has this meaning in Info objects alone; a script
    // can call an Info method on any object. An Info-class object whose key slot was never set
    // holds undefined there and fails the isInt32 test below, so it counts as detached.
    if (obj == nullptr || JS::GetClass(obj) != &kInfoClass)
        return nullptr;
    const JS::Value &v = JS::GetReservedSlot(obj, kInfoSlotKey);
    if (!v.isInt32())
        return nullptr;
    auto it = states().find(static_cast<uint32_t>(v.toInt32()));
    return it == states().end() ? nullptr : it->second;
}

// The cast from the wrapper back to the record holds only while head is the first member of
// ZQ_JS_Item. NULL means that the object is of another class or that its record has gone; callers
// treat both as a detached object.
ZQ_JS_Item *itemOf(JSObject *obj)
{
    return reinterpret_cast<ZQ_JS_Item *>(ZQ_JS_WrapperOf(obj, &kItemClass, ZQ_JS_KIND_ITEM));
}

void itemDestroy(ZQ_JS_Item *item)
{
    ZQ_JS_WrapperDestroy(ZQ_JS_KIND_ITEM, &item->head);
}

/* Fetches the message's items again. */
ZQ_RS fetch(ZQ_JS_Info *state)
{
    // Refreshes the count and the array pointer kept in the state. An add may move the array, so
    // whatever changes the message must fetch again, and an entry pointer taken earlier must not
    // be used after such a change.
    return ZQ_Engine_MessageItemsGet(state->msgHandle, 0, &state->itemCount, &state->items);
}

/* The array entry of an Item, fetched afresh; NULL when the index is no
 * longer inside the array. */
ZQ_Message_Item *entryOf(ZQ_JS_Item *item)
{
    // The fetch has to run before the comparison, since it is what updates itemCount. The Item
    // keeps an index rather than an entry pointer for this reason: the index stays usable when the
    // array moves.
    if (fetch(item->info) != ZQ_RSNoError || item->index >= item->info->itemCount)
        return nullptr;
    return &item->info->items[item->index];
}

/* The Item of `this` and its entry; NULL for a detached object. */
ZQ_Message_Item *entryOfThis(const JS::CallArgs &args, ZQ_JS_Item **item)
{
    *item = args.thisv().isObject() ? itemOf(&args.thisv().toObject()) : nullptr;
    return *item ? entryOf(*item) : nullptr;
}

void infoFinalize(JS::GCContext *, JSObject *obj) noexcept
{
    // The lookup by key gives NULL when the state was destroyed earlier, so nothing is freed
    // twice. States without alloc belong to the caller of ZQ_JS_InfoCreateWithName, who ends them
    // with ZQ_JS_InfoDestroy; here they are left alone.
    ZQ_JS_Info *state = stateOf(obj);
    if (state && state->alloc)
        ZQ_JS_InfoDestroy(state);
}

void itemFinalize(JS::GCContext *, JSObject *obj) noexcept
{
    // The record may already have gone, through delete(index) or because the Info was destroyed
    // first; itemOf then gives NULL and there is nothing left to do.
    ZQ_JS_Item *item = itemOf(obj);
    if (item)
        itemDestroy(item);
}

/* Registers the state and binds a new object of class "Info" to it. */
JSObject *infoObjectNew(JSContext *cx, ZQ_JS_Info *state)
{
    JS::RootedObject proto(cx, ZQ_JS_ClassPrototype("Info"));
    JS::RootedObject obj(cx, JS_NewObjectWithGivenProto(cx, &kInfoClass, proto));
    if (!obj)
        return nullptr;
    // The state is registered only once the object exists, and nothing after this point can fail.
    // A caller that gets NULL therefore has a state with key 0, which ZQ_JS_InfoDestroy does not
    // look for in the table.
    state->key = nextKey();
    states()[state->key] = state;
    JS_SetReservedSlot(obj, kInfoSlotKey, JS::Int32Value(static_cast<int32_t>(state->key)));
    return obj;
}

/* The cache of Item objects of an Info object, made on first use. */
JSObject *itemCache(JSContext *cx, JS::HandleObject info)
{
    const JS::Value &v = JS::GetReservedSlot(info, kInfoSlotItems);
    if (v.isObject())
        return &v.toObject();
    // A plain object used as a sparse array, with the item index as the property. Being held in a
    // slot of the Info object, it keeps the Item objects alive as long as the Info, so a script
    // sees the same object on each get(i).
    JSObject *cache = JS_NewPlainObject(cx);
    if (cache)
        JS_SetReservedSlot(info, kInfoSlotItems, JS::ObjectValue(*cache));
    return cache;
}

/* The Item object of an index: the one made before while its record
 * lives, else a new record and object. */
bool itemObject(JSContext *cx, JS::HandleObject info, ZQ_JS_Info *state, uint32_t index,
                JS::MutableHandleValue out)
{
    JS::RootedObject cache(cx, itemCache(cx, info));
    if (!cache)
        return false;
    JS::RootedValue held(cx);
    if (!JS_GetElement(cx, cache, index, &held))
        return false;
    // A cached object may be detached, its record having been destroyed while the script object
    // lived on. It is not revived: a new record and object replace it in the cache.
    if (held.isObject() && itemOf(&held.toObject()) != nullptr) {
        out.set(held);
        return true;
    }
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_JS_ResType(ZQ_JS_KIND_ITEM), &handle, &payload);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "ItemObject: failed (%s)", ZQ_RS_ToString(rs));
        return false;
    }
    auto *item = static_cast<ZQ_JS_Item *>(payload);
    item->head.handle = handle;
    item->info = state;
    item->index = index;
    // Linking the record into the state's list lets ZQ_JS_InfoDestroy and itemDelete reach it
    // without the script object. It must be linked before any failure path calls itemDestroy.
    ZQ_List_InsertBefore(&state->itemRefs, &item->head.link);
    JS::RootedObject proto(cx, ZQ_JS_ClassPrototype("Item"));
    JS::RootedObject obj(cx, JS_NewObjectWithGivenProto(cx, &kItemClass, proto));
    if (!obj) {
        itemDestroy(item);
        return false;
    }
    // From here the object's finalizer owns the record through the handle. If storing into the
    // cache fails below, the record is therefore not destroyed by hand; it goes when the object is
    // collected.
    ZQ_JS_SlotsSetHandle(obj, 0, handle);
    out.setObject(*obj);
    return JS_SetElement(cx, cache, index, out);
}

/* ---- Identifiers ---- */

bool parseNumber(const char *&p, uint32_t *out)
{
    // At least one digit is required, so an empty field such as the one in "id_1__31_0" fails. On
    // success p is left at the first character after the number, where identifierParse looks for
    // the separator.
    if (*p < '0' || *p > '9')
        return false;
    uint64_t n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + static_cast<uint32_t>(*p++ - '0');
        // The check runs after each digit, so the 64-bit sum never gets beyond about ten times the
        // 32-bit range and cannot wrap. 4294967295 is accepted and 4294967296 refused.
        if (n > 0xffffffffu)
            return false;
    }
    *out = static_cast<uint32_t>(n);
    return true;
}

/* "id_%d_%d_%d_%d" with an optional "_%d" of flags; the numbers unchecked
 * for range here. */
bool identifierParse(const std::string &text, uint32_t field[5])
{
    // A text shorter than three characters fails this comparison, so the pointer below never
    // starts beyond the terminating zero.
    if (text.compare(0, 3, "id_") != 0)
        return false;
    const char *p = text.c_str() + 3;
    field[4] = 0;
    for (int i = 0; i < 5; i++) {
        if (!parseNumber(p, &field[i]))
            return false;
        // The end of the text is accepted after the fourth or fifth number. "id_1_2_31_0" ends at
        // i = 3 and gives 1, 2, 31, 0 with flags 0; "id_1_2_31" ends at i = 2 and is refused. A
        // trailing underscore fails too, as parseNumber finds no digit after it, and so does
        // anything after the fifth number.
        if (*p == 0)
            return i >= 3;
        if (*p++ != '_' || i == 4)
            return false;
    }
    return false;
}

// The reverse of identifierParse. Flags of 0 are left out, which that function reads back as 0, so
// the text of an item can be given to add() again. Five fields of at most 15, 255, 255, 255 and 15
// fit well inside the buffer.
std::string identifierText(uint32_t id)
{
    char text[64];
    if (ZQ_MESSAGE_ID_FLAGS(id))
        snprintf(text, sizeof text, "id_%u_%u_%u_%u_%u", ZQ_MESSAGE_ID_CLASS(id), ZQ_MESSAGE_ID_CATEGORY(id),
                 ZQ_MESSAGE_ID_ITEM(id), ZQ_MESSAGE_ID_INSTANCE(id), ZQ_MESSAGE_ID_FLAGS(id));
    else
        snprintf(text, sizeof text, "id_%u_%u_%u_%u", ZQ_MESSAGE_ID_CLASS(id), ZQ_MESSAGE_ID_CATEGORY(id),
                 ZQ_MESSAGE_ID_ITEM(id), ZQ_MESSAGE_ID_INSTANCE(id));
    return text;
}

/* ---- Conversions ---- */

/* The value of an item: void when none, UTF-16 with flag 2, else 8-bit
 * (UTF-8, ZQ_JS_StringUtf8). */
bool itemValue(JSContext *cx, const ZQ_Message_Item &entry, JS::MutableHandleValue out)
{
    if (entry.value == nullptr || entry.len == 0) {
        out.setUndefined();
        return true;
    }
    JSString *s;
    if (ZQ_MESSAGE_ID_FLAGS(entry.id) & kFlagWide) {
        const auto *units = static_cast<const char16_t *>(entry.value);
        // The length is in bytes, hence the halving: a length of 5 allows two units and the odd
        // byte is ignored. The loop also stops at a zero unit, so a terminator counted in the
        // length does not become part of the string.
        size_t n = 0;
        while (n < entry.len / 2u && units[n] != 0)
            n++;
        s = JS_NewUCStringCopyN(cx, units, n);
    } else {
        // strnlen bounds the scan by the stored length, so a value without a terminating zero is
        // not read past its end.
        s = ZQ_JS_StringUtf8(cx, static_cast<const char *>(entry.value),
                             strnlen(static_cast<const char *>(entry.value), entry.len));
    }
    if (!s)
        return false;
    out.setString(s);
    return true;
}

/* Stores a script value as the item's value, by the id's flag 2. */
ZQ_RS storeValue(JSContext *cx, ZQ_Res_Handle msg, uint32_t id, JS::HandleValue v, ZQ_Message_Item *entry)
{
    // The flags of the id choose the encoding, and entry chooses the call: NULL adds a new item
    // with that id, otherwise the value of the given entry is replaced. A script value that cannot
    // be converted gives ZQ_RSJavascriptCallFailed before the message is touched.
    if (ZQ_MESSAGE_ID_FLAGS(id) & kFlagWide) {
        std::u16string units;
        if (!ZQ_JS_Units(cx, v, &units))
            return ZQ_RSJavascriptCallFailed;
        return entry ? ZQ_Engine_MessageUnicodeSet(msg, entry, 0, units.c_str())
                     : ZQ_Engine_MessageUnicodeAdd(msg, id, units.c_str());
    }
    std::string bytes;
    if (!ZQ_JS_Utf8(cx, v, &bytes))
        return ZQ_RSJavascriptCallFailed;
    return entry ? ZQ_Engine_MessageStringSet(msg, entry, 0, bytes.c_str())
                 : ZQ_Engine_MessageStringAdd(msg, id, bytes.c_str());
}

bool toInt(JSContext *cx, JS::HandleValue v, int32_t *out)
{
    return JS::ToInt32(cx, v, out);
}

/* ---- Info ---- */

bool infoThis(JSContext *, const JS::CallArgs &args, JS::MutableHandleObject obj, ZQ_JS_Info **state)
{
    // False means that `this` is no object at all. An object of another class or a detached Info
    // gives true with a NULL state, so callers have to test both.
    if (!args.thisv().isObject())
        return false;
    obj.set(&args.thisv().toObject());
    *state = stateOf(obj);
    return true;
}

bool infoConstruct(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto *state = new (std::nothrow) ZQ_JS_Info{};
    if (state == nullptr) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "InfoObject: failed (%s)", ZQ_RS_ToString(ZQ_RSOutOfMemory));
        return false;
    }
    // Marks the state as heap-allocated: infoFinalize then destroys it with its object, and
    // ZQ_JS_InfoDestroy deletes the memory. The list must be initialized before items can be
    // linked into it.
    state->alloc = 1;
    ZQ_List_Init(&state->itemRefs);
    ZQ_RS rs = ZQ_Engine_MessageCreate(&state->msgHandle, 0, nullptr);
    if (rs == ZQ_RSNoError) {
        // The lock comes before the destroy that follows, so the message outlives its own mark and
        // lives as long as this state holds the lock; ZQ_JS_InfoDestroy releases it. When the lock
        // is refused, the destroy on that path ends the message instead.
        rs = ZQ_Engine_MessageLock(state->msgHandle);
        if (rs != ZQ_RSNoError)
            ZQ_Engine_MessageDestroy(state->msgHandle);
    }
    if (rs == ZQ_RSNoError) {
        /* Marked now: the last unlock removes it. */
        ZQ_Engine_MessageDestroy(state->msgHandle);
        rs = fetch(state);
    }
    JS::RootedObject obj(cx, rs == ZQ_RSNoError ? infoObjectNew(cx, state) : nullptr);
    if (!obj) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "InfoObject: failed (%s)", ZQ_RS_ToString(rs));
        if (rs == ZQ_RSNoError)
            ZQ_JS_InfoDestroy(state);
        else
            delete state;
        return false;
    }
    args.rval().setObject(*obj);
    return true;
}

bool infoCount(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject obj(cx);
    ZQ_JS_Info *state = nullptr;
    if (!infoThis(cx, args, &obj, &state) || state == nullptr) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "InfoCount: failed (%s)", ZQ_RS_ToString(ZQ_RSWrongState));
        return false;
    }
    // This is the count of the last fetch, not a new query. Adding, copying, indexing and each
    // access to an Item's property refresh it.
    args.rval().setNumber(state->itemCount);
    return true;
}

/* Returns void with a warning. */
#define VOID_WARNING(args, ...)                      \
    do {                                             \
        ZQ_TRACE_WARN(ZQ_JS_TRACE, __VA_ARGS__);     \
        (args).rval().setUndefined();                \
        return true;                                 \
    } while (0)

// Accepts an Item, an identifier text with an optional value, or the fields as numbers, and
// returns the Item object of the entry. All forms are reduced to the five fields so that one set
// of range checks covers them. Unusable arguments give undefined with a warning; a failed
// conversion or engine call makes the call itself fail.
bool infoAdd(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject obj(cx);
    ZQ_JS_Info *state = nullptr;
    if (!infoThis(cx, args, &obj, &state) || state == nullptr)
        VOID_WARNING(args, "InfoAdd: defunct object, returning void");
    uint32_t field[5] = {0, 0, 0, 0, 0};
    JS::RootedValue value(cx);
    bool hasValue = false;
    const ZQ_Message_Item *from = nullptr;
    ZQ_JS_Item *source = nullptr;
    if (args.length() == 1 && args[0].isObject()) {
        // The source may belong to another Info or to this one. Its entry is looked up afresh, so
        // an Item whose record or entry has gone is refused here rather than copied from an old
        // pointer.
        source = itemOf(&args[0].toObject());
        from = source ? entryOf(source) : nullptr;
        if (from == nullptr)
            VOID_WARNING(args, "InfoAdd: not an item, returning void");
        const uint32_t id = from->id;
        field[0] = ZQ_MESSAGE_ID_CLASS(id);
        field[1] = ZQ_MESSAGE_ID_CATEGORY(id);
        field[2] = ZQ_MESSAGE_ID_ITEM(id);
        field[3] = ZQ_MESSAGE_ID_INSTANCE(id);
        field[4] = ZQ_MESSAGE_ID_FLAGS(id);
    } else if ((args.length() == 1 || args.length() == 2) && args[0].isString()) {
        std::string text;
        if (!ZQ_JS_Bytes(cx, args[0], &text))
            return false;
        if (!identifierParse(text, field))
            VOID_WARNING(args, "InfoAdd: invalid identifier, returning void");
        if (args.length() == 2) {
            value = args[1];
            hasValue = true;
        }
    } else if (args.length() >= 4 && !args[0].isString() && !args[0].isObject()) {
        for (int i = 0; i < 4; i++) {
            int32_t n = 0;
            if (!toInt(cx, args[i], &n))
                return false;
            // Negative numbers are refused before the conversion to unsigned, where -1 would turn
            // into 4294967295 and be reported as a different number.
            if (n < 0)
                VOID_WARNING(args, "ItemObject: invalid field %d", n);
            field[i] = static_cast<uint32_t>(n);
        }
        if (args.length() >= 6) {
            value = args[4];
            hasValue = true;
        }
    } else {
        VOID_WARNING(args, "InfoAdd: insufficient parameter, returning void");
    }
    // The fields are packed side by side into one 32-bit id, so each is checked before packing.
    // Copied items are checked as well: itemSet stores a category of 40 with no more than a
    // warning, but adding that Item elsewhere stops at the limit of 32. An entry emptied by
    // delete() has id 0 and fails on its class.
    if (field[0] < 1 || field[0] > kClassMax)
        VOID_WARNING(args, "ItemObject: invalid class %d", static_cast<int32_t>(field[0]));
    if (field[1] < 1 || field[1] > kCategoryMax)
        VOID_WARNING(args, "ItemObject: invalid category %d", static_cast<int32_t>(field[1]));
    if (field[2] < 1 || field[2] > kItemMax)
        VOID_WARNING(args, "ItemObject: invalid item %d", static_cast<int32_t>(field[2]));
    if (field[3] > kInstanceMax)
        VOID_WARNING(args, "ItemObject: invalid instance %d", static_cast<int32_t>(field[3]));
    if (field[4] > 0xf)
        VOID_WARNING(args, "ItemObject: invalid flags %d", static_cast<int32_t>(field[4]));
    const uint32_t id = ZQ_MESSAGE_ID(field[0], field[1], field[2], field[3], field[4]);
    ZQ_RS rs;
    if (from != nullptr) {
        /* A copy of the other item's value, which the add copies before
         * the arrays can move. */
        ZQ_Message_Item copy = *from;
        copy.id = id;
        rs = ZQ_Engine_MessageItemsAdd(state->msgHandle, 1, &copy);
    } else if (hasValue) {
        rs = storeValue(cx, state->msgHandle, id, value, nullptr);
    } else {
        rs = ZQ_Engine_MessageStringAdd(state->msgHandle, id, nullptr);
    }
    if (rs == ZQ_RSNoError)
        rs = fetch(state);
    uint32_t index = 0;
    if (rs == ZQ_RSNoError) {
        // The add calls give back no index, so the entry is searched by its id in the array just
        // fetched; the first match is taken. Finding none is treated as a failure, since an Item
        // object needs an index inside the array.
        while (index < state->itemCount && state->items[index].id != id)
            index++;
        if (index == state->itemCount)
            rs = ZQ_RSWrongState;
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "InfoAdd: failed (%s)", ZQ_RS_ToString(rs));
        return false;
    }
    return itemObject(cx, obj, state, index, args.rval());
}

bool infoCopy(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject obj(cx);
    ZQ_JS_Info *state = nullptr;
    // get(0) gives undefined when the argument is missing, so a call without one takes the same
    // path as a wrong object: undefined is returned and nothing is copied.
    ZQ_JS_Info *other = args.get(0).isObject() ? stateOf(&args[0].toObject()) : nullptr;
    if (!infoThis(cx, args, &obj, &state) || state == nullptr || other == nullptr) {
        args.rval().setUndefined();
        return true;
    }
    // The items go from the argument's message into this one, so this state alone is fetched
    // again. The result is the Info object itself, which allows calls to be chained.
    ZQ_RS rs = ZQ_Engine_MessageItemsCopy(state->msgHandle, other->msgHandle);
    if (rs == ZQ_RSNoError)
        rs = fetch(state);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "InfoCopy: failed (%s)", ZQ_RS_ToString(rs));
        return false;
    }
    args.rval().setObject(*obj);
    return true;
}

/* The index argument and the state, fetched afresh; false with rval void
 * when the index is outside the array. */
bool indexArgument(JSContext *cx, const JS::CallArgs &args, JS::MutableHandleObject obj, ZQ_JS_Info **state,
                   uint32_t *index, bool *failed)
{
    *failed = false;
    // The result is set to undefined first, so every early return below already has its value. The
    // failed flag separates an index with nothing behind it from an error: infoAtIndex turns the
    // first into a normal return and the second into a failed call.
    args.rval().setUndefined();
    int32_t n = 0;
    if (!infoThis(cx, args, obj, state) || *state == nullptr)
        return false;
    // Converting the argument can run script code such as a valueOf method, which may itself add
    // items. Fetching after the conversion makes the range check below use the array as it is
    // then.
    if (!toInt(cx, args.get(0), &n)) {
        *failed = true;
        return false;
    }
    ZQ_RS rs = fetch(*state);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "InfoGet: failed (%s)", ZQ_RS_ToString(rs));
        *failed = true;
        return false;
    }
    // The sign is tested before the cast; the unsigned comparison then covers the upper end. With
    // three items, 0 to 2 pass while -1 and 3 give undefined.
    if (n < 0 || static_cast<uint32_t>(n) >= (*state)->itemCount)
        return false;
    *index = static_cast<uint32_t>(n);
    return true;
}

/* delete(index): the item's Item object is detached and the entry
 * emptied. */
bool itemDelete(JSContext *cx, JS::HandleObject obj, ZQ_JS_Info *state, uint32_t index, JS::MutableHandleValue)
{
    // Destroying the record detaches the Item object that a script may still hold: its properties
    // then read as undefined and its writes are ignored. The loop must stop right after the
    // destroy, because the link it stands on has gone with the record.
    for (ZQ_ListTag *l = state->itemRefs.fwd; l != &state->itemRefs; l = l->fwd) {
        ZQ_JS_Item *item = ZQ_LIST_RECORD(l, ZQ_JS_Item, head.link);
        if (item->index == index) {
            itemDestroy(item);
            break;
        }
    }
    // The entry is blanked in place, not taken out, so the entries after it keep their positions.
    // Other Item objects rely on this, as they know their entry by index alone: after delete(1)
    // the Item of index 2 still finds its own entry.
    ZQ_Message_Item &entry = state->items[index];
    entry.id = 0;
    entry.len = 0;
    entry.value = nullptr;
    // itemObject would pass over the detached object anyway; removing it from the cache lets it be
    // collected once the script drops it.
    JS::RootedObject cache(cx, itemCache(cx, obj));
    return cache && JS_DeleteElement(cx, cache, index);
}

/* get(index) and delete(index): Action on an index inside the array; a
 * call outside it gives undefined. */
template <bool (*Action)(JSContext *, JS::HandleObject, ZQ_JS_Info *, uint32_t, JS::MutableHandleValue)>
bool infoAtIndex(JSContext *cx, unsigned argc, JS::Value *vp)
{
    // Both actions share the signature of the template parameter, so the index handling exists
    // once. itemObject sets the result itself, whereas itemDelete leaves the undefined that
    // indexArgument put there.
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject obj(cx);
    ZQ_JS_Info *state = nullptr;
    uint32_t index = 0;
    bool failed = false;
    if (!indexArgument(cx, args, &obj, &state, &index, &failed))
        return !failed;
    return Action(cx, obj, state, index, args.rval());
}

/* ---- Item ---- */

enum ItemProperty { kIdentifier, kIsAddress, kIsUnicode, kIsFile, kClass, kCategory, kItem, kInstance, kValue };

// Indexed by ItemProperty for the trace texts, so the order here must follow that enum.
const char *const kItemPropertyNames[] = {"identifier", "is_address", "is_unicode", "is_file", "class",
                                          "category",   "item",       "instance",   "value"};

// One getter per property, chosen at compile time. The entry is fetched on each read, so changes
// made through the Info or another holder of the message are seen. A detached Item, or a `this`
// that is no Item, reads as undefined rather than failing.
template <int Property>
bool itemGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Item *item = nullptr;
    ZQ_Message_Item *entry = entryOfThis(args, &item);
    if (entry == nullptr) {
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "ItemObjGet: defunct object, returning void (%s)", kItemPropertyNames[Property]);
        return true;
    }
    const uint32_t id = entry->id;
    switch (Property) {
    case kIdentifier: {
        JSString *s = JS_NewStringCopyZ(cx, identifierText(id).c_str());
        if (!s)
            return false;
        args.rval().setString(s);
        return true;
    }
    case kIsAddress:
        // Of the ITEM_ constants below, those from ITEM_EMAIL (1) to ITEM_IRC (11) count as
        // addresses, while ITEM_NAME (31) and those above it do not.
        args.rval().setBoolean(ZQ_MESSAGE_ID_ITEM(id) < 13);
        return true;
    case kIsUnicode:
        args.rval().setBoolean((ZQ_MESSAGE_ID_FLAGS(id) & kFlagWide) != 0);
        return true;
    case kIsFile:
        args.rval().setBoolean((ZQ_MESSAGE_ID_FLAGS(id) & kFlagFile) != 0);
        return true;
    case kClass:
        args.rval().setInt32(static_cast<int32_t>(ZQ_MESSAGE_ID_CLASS(id)));
        return true;
    case kCategory:
        args.rval().setInt32(static_cast<int32_t>(ZQ_MESSAGE_ID_CATEGORY(id)));
        return true;
    case kItem:
        args.rval().setInt32(static_cast<int32_t>(ZQ_MESSAGE_ID_ITEM(id)));
        return true;
    case kInstance:
        args.rval().setInt32(static_cast<int32_t>(ZQ_MESSAGE_ID_INSTANCE(id)));
        return true;
    default:
        return itemValue(cx, *entry, args.rval());
    }
}

/* A field write: masked to the field's width so that it never reaches a
 * neighbouring field; a value outside the field's range is written all
 * the same and traced as a warning. */
uint32_t withField(uint32_t id, int shift, uint32_t width, int32_t value, int32_t low, int32_t high,
                   const char *name)
{
    if (value < low || value > high)
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "ItemObjSet: %s %d outside %d to %d", name, value, low, high);
    // The old field is cleared and the masked value put in its place. An item of 300 is 0x12c, so
    // with the mask 0xff it is stored as 0x2c, which is 44; -1 would be stored as 255.
    return (id & ~(width << shift)) | ((static_cast<uint32_t>(value) & width) << shift);
}

// Writes go straight into the fetched entry, except for the value, which passes through the
// engine's set calls. As with the getter, a write to a detached Item is ignored with a warning and
// does not fail.
template <int Property>
bool itemSet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedValue v(cx, args.get(0));
    args.rval().setUndefined();
    ZQ_JS_Item *item = nullptr;
    ZQ_Message_Item *entry = entryOfThis(args, &item);
    if (entry == nullptr) {
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "ItemObjSet: defunct object, write ignored (%s)", kItemPropertyNames[Property]);
        return true;
    }
    if (Property == kValue) {
        const ZQ_Res_Handle msg = item->info->msgHandle;
        ZQ_RS rs = storeValue(cx, msg, entry->id, v, entry);
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL(ZQ_JS_TRACE, "ItemObjSet: failed (%s)", ZQ_RS_ToString(rs));
            return false;
        }
        return true;
    }
    if (Property == kIsUnicode || Property == kIsFile) {
        const uint32_t flag = Property == kIsUnicode ? kFlagWide : kFlagFile;
        // The value setter picks its encoding from this bit, so a script that wants UTF-16 text
        // sets is_unicode before it assigns value.
        entry->id = JS::ToBoolean(v) ? (entry->id | flag) : (entry->id & ~flag);
        return true;
    }
    int32_t n = 0;
    if (!toInt(cx, v, &n)) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "ItemObjSet: failed (%s)", ZQ_RS_ToString(ZQ_RSJavascriptCallFailed));
        return false;
    }
    switch (Property) {
    case kClass:
        // The shifts and widths here define the id layout: class in bits 28 to 31, category from
        // bit 20, item from 12, instance from 4, flags in the lowest four. id_1_2_31_0 is thus
        // 0x1021f000. They must agree with the ZQ_MESSAGE_ID macros that take the id apart.
        entry->id = withField(entry->id, 28, 0xf, n, 1, kClassMax, "class");
        break;
    case kCategory:
        entry->id = withField(entry->id, 20, 0xff, n, 1, kCategoryMax, "category");
        break;
    case kItem:
        entry->id = withField(entry->id, 12, 0xff, n, 1, kItemMax, "item");
        break;
    case kInstance:
        entry->id = withField(entry->id, 4, 0xff, n, 0, kInstanceMax, "instance");
        break;
    default:
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "ItemObjSet: failed (%s)", ZQ_RS_ToString(ZQ_RSWrongState));
        return false;
    }
    return true;
}

// Scripts cannot make an Item themselves, since it would have no Info and no index. The
// constructor exists to carry the constants; Item objects come from add() and get().
bool itemConstruct(JSContext *, unsigned, JS::Value *)
{
    ZQ_TRACE_FAIL(ZQ_JS_TRACE, "ItemConstructor: failed (%s)", ZQ_RS_ToString(ZQ_RSWrongState));
    return false;
}

// The constants can be listed by a script but neither changed nor deleted.
constexpr unsigned kReadOnly = JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT;

#define ITEM_RW(name, p) JS_PSGS(name, ZQ_JS_NATIVE(itemGet<p>), ZQ_JS_NATIVE(itemSet<p>), ZQ_JS_ATTRS)

const JSPropertySpec kItemProperties[] = {
    JS_PSG("identifier", ZQ_JS_NATIVE(itemGet<kIdentifier>), JSPROP_PERMANENT),
    JS_PSG("is_address", ZQ_JS_NATIVE(itemGet<kIsAddress>), ZQ_JS_ATTRS),
    ITEM_RW("is_unicode", kIsUnicode),
    ITEM_RW("is_file", kIsFile),
    ITEM_RW("class", kClass),
    ITEM_RW("cls", kClass),
    ITEM_RW("category", kCategory),
    ITEM_RW("item", kItem),
    ITEM_RW("instance", kInstance),
    ITEM_RW("value", kValue),
    JS_PS_END};

const JSPropertySpec kInfoProperties[] = {JS_PSG("count", ZQ_JS_NATIVE(infoCount), JSPROP_PERMANENT), JS_PS_END};

const JSFunctionSpec kInfoFunctions[] = {
    JS_FN("add", ZQ_JS_NATIVE(infoAdd), 0, 0), JS_FN("copy", ZQ_JS_NATIVE(infoCopy), 1, 0),
    JS_FN("delete", ZQ_JS_NATIVE(infoAtIndex<itemDelete>), 1, 0),
    JS_FN("get", ZQ_JS_NATIVE(infoAtIndex<itemObject>), 1, 0), JS_FS_END};

/* The engine's item vocabulary. */
const struct {
    // Several names share a number: CAT_HOME, CAT_FROM and CAT_CONFIG are all 2. A number can
    // therefore not be turned back into a single name, and adding a name with a used value is
    // allowed.
    const char *name;
    int32_t value;
} kItemConstants[] = {
    {"CLASS_USER", 1}, {"CLASS_CONTACT", 2}, {"CLASS_LOG", 3}, {"CLASS_ACCOUNT", 4},
    {"CAT_NONE", 1}, {"CAT_HOME", 2}, {"CAT_HOME2", 3}, {"CAT_WORK", 4}, {"CAT_WORK2", 5}, {"CAT_MOBILE", 6},
    {"CAT_OTHER", 7}, {"CAT_FROM", 2}, {"CAT_SENDER", 3}, {"CAT_RETURN", 4}, {"CAT_BY", 5}, {"CAT_VIA", 6},
    {"CAT_WITH", 7}, {"CAT_ID", 8}, {"CAT_FOR", 9}, {"CAT_TO", 10}, {"CAT_CC", 11}, {"CAT_BCC", 12},
    {"CAT_LISTHELP", 13}, {"CAT_LISTUNSUBSCRIBE", 14}, {"CAT_LISTSUBSCRIBE", 15}, {"CAT_LISTPOST", 16},
    {"CAT_LISTOWNER", 17}, {"CAT_LISTARCHIVE", 18}, {"CAT_LISTID", 19}, {"CAT_RECEIVED", 20}, {"CAT_REPLY", 21},
    {"CAT_CONFIG", 2}, {"CAT_ITEMLINK", 22}, {"CAT_CHANNEL", 23}, {"CAT_CHANNELLINK", 24}, {"CAT_DEVICE", 25},
    {"CAT_FAX", 26},
    {"ITEM_EMAIL", 1}, {"ITEM_PHONE", 2}, {"ITEM_CELL", 3}, {"ITEM_FAX", 4}, {"ITEM_VIDEO", 5}, {"ITEM_YAHOO", 7},
    {"ITEM_MSN", 8}, {"ITEM_AIM", 9}, {"ITEM_ICQ", 10}, {"ITEM_IRC", 11}, {"ITEM_NAME", 31},
    {"ITEM_IDENTIFIER", 32}, {"ITEM_COMPANY", 33}, {"ITEM_TITLE", 34}, {"ITEM_STREET", 35}, {"ITEM_CITY", 36},
    {"ITEM_ZIP", 37}, {"ITEM_STATE", 38}, {"ITEM_COUNTRY", 39}, {"ITEM_URL", 40}, {"ITEM_MODEM", 41},
    {"ITEM_IP", 42}, {"ITEM_HOST", 43}, {"ITEM_SMSC", 44}, {"ITEM_SERVER", 45}, {"ITEM_USER", 46},
    {"ITEM_PASSWORD", 47}, {"ITEM_PORT", 48}, {"ITEM_DELETE", 49}, {"ITEM_RETRIEVE", 50},
    {"ITEM_SMSCONCAT", 51}, {"ITEM_SMSFORMAT", 52}, {"ITEM_UNICODE", 53}, {"ITEM_MAXMESSAGES", 54},
    {"ITEM_MAXAGE", 55}, {"ITEM_SECURE", 56}, {"ITEM_ANSWERDELAY", 57}, {"ITEM_MESSAGEFILE", 58},
    {"ITEM_TAKEMESSAGE", 59}, {"ITEM_LOGRINGING", 60}, {"ITEM_LOGANONYMOUS", 61}, {"ITEM_FAXHEADER", 62},
    {"ITEM_STATIONID", 63}, {"ITEM_SENDEREMAIL", 64}, {"ITEM_SENDERNAME", 65}, {"ITEM_CHARSET", 66},
    {"ITEM_HTML", 67}, {"ITEM_PROXYSERVER", 68}, {"ITEM_PROXYPORT", 69}, {"ITEM_DELETEDELAY", 70},
    {"ITEM_INTERVAL", 71}, {"ITEM_SMSPROVIDER", 72}, {"ITEM_CLOSEDELAY", 73}, {"ITEM_SENDDELAY", 74},
    {"ITEM_ANALOG", 75}, {"ITEM_SMSPROTOCOL", 76}, {"ITEM_SENDERPHONE", 77}, {"ITEM_MODEMBITS", 78},
    {"ITEM_MODEMPARITY", 79}, {"ITEM_MODEMSTOP", 80}, {"ITEM_BUDDY", 81}, {"ITEM_PROFILE", 82},
    {"ITEM_ACCEPT", 83}, {"ITEM_ACCEPT_CHARSET", 84}, {"ITEM_ACCEPT_LANGUAGE", 85}, {"ITEM_ACCEPT_ENCODING", 86},
    {"ITEM_SMS", 87}, {"ITEM_OWNNUMBER", 88}, {"ITEM_DESTINATION", 89}, {"ITEM_PAGECOUNT", 90},
    {"ITEM_XCHARSET", 91},
};

}  // namespace

// Has to run before the first Info object is made, because infoObjectNew takes its prototype, and
// with it the methods, from the class registered here.
ZQ_RS ZQ_JS_InfoClassCreate(JSContext *cx, JS::HandleObject global)
{
    ZQ_JS_ClassDef def{};
    def.kind = "info";
    def.clasp = &kInfoClass;
    def.constructor = ZQ_JS_NATIVE(infoConstruct);
    def.ps = kInfoProperties;
    def.fs = kInfoFunctions;
    return ZQ_JS_ClassCreate(cx, global, def);
}

ZQ_RS ZQ_JS_ItemClassCreate(JSContext *cx, JS::HandleObject global)
{
    ZQ_JS_ClassDef def{};
    def.kind = "item";
    def.clasp = &kItemClass;
    def.constructor = ZQ_JS_NATIVE(itemConstruct);
    def.ps = kItemProperties;
    def.plainParent = true;
    ZQ_RS rs = ZQ_JS_ClassCreate(cx, global, def);
    if (rs != ZQ_RSNoError)
        return rs;
    JS::RootedObject proto(cx, ZQ_JS_ClassPrototype("Item"));
    // The constants belong on the constructor, so that scripts write Item.CLASS_USER; it is
    // reached through the prototype that ZQ_JS_ClassCreate has just registered.
    JS::RootedObject ctor(cx, JS_GetConstructor(cx, proto));
    if (!ctor)
        return ZQ_RSJavascriptCallFailed;
    for (const auto &c : kItemConstants)
        if (!JS_DefineProperty(cx, ctor, c.name, c.value, kReadOnly))
            return ZQ_RSJavascriptCallFailed;
    return ZQ_RSNoError;
}

// Binds an existing message to a read-only property of parent. The state's memory is the caller's,
// who must keep it until ZQ_JS_InfoDestroy; it is overwritten at the start, so it must not hold a
// live Info. With alloc left at 0, the finalizer will not end it.
ZQ_RS ZQ_JS_InfoCreateWithName(JSContext *cx, JS::HandleObject parent, const char *name, ZQ_Res_Handle msgHandle,
                               ZQ_JS_Info *state)
{
    *state = ZQ_JS_Info{};
    ZQ_List_Init(&state->itemRefs);
    JS::RootedObject obj(cx, infoObjectNew(cx, state));
    if (!obj || !JS_DefineProperty(cx, parent, name, obj, JSPROP_READONLY | JSPROP_PERMANENT)) {
        ZQ_JS_InfoDestroy(state);
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "InfoCreate: failed (%s)", ZQ_RS_ToString(ZQ_RSJavascriptCallFailed));
        return ZQ_RSJavascriptCallFailed;
    }
    ZQ_RS rs = ZQ_Engine_MessageLock(msgHandle);
    if (rs == ZQ_RSNoError) {
        // The handle is stored only after the lock succeeded, because ZQ_JS_InfoDestroy unlocks
        // whatever handle it finds. Setting it earlier would release a lock that was never taken.
        state->msgHandle = msgHandle;
        rs = fetch(state);
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "InfoCreate: failed (%s)", ZQ_RS_ToString(rs));
        // The property already defined on parent stays, but its object is detached: its key is no
        // longer in the table, so its methods find no state.
        ZQ_JS_InfoDestroy(state);
    }
    return rs;
}

ZQ_RS ZQ_JS_InfoCreate(JSContext *cx, JS::HandleObject parent, ZQ_Res_Handle msgHandle, ZQ_JS_Info *state)
{
    return ZQ_JS_InfoCreateWithName(cx, parent, "info", msgHandle, state);
}

// Ends a state of either kind. A caller-owned state is left zeroed, and a second call on it finds
// no list, no handle and no key and does nothing. A heap-allocated one is deleted, so its pointer
// must not be used again.
void ZQ_JS_InfoDestroy(ZQ_JS_Info *state)
{
    // A zeroed state has a NULL list head, on which the empty test would not work. The loop ends
    // because itemDestroy takes each record out of the list. The records go before the unlock,
    // since they point to this state and reach the message through it.
    if (state->itemRefs.fwd != nullptr)
        while (!ZQ_List_Empty(&state->itemRefs))
            itemDestroy(ZQ_LIST_RECORD(state->itemRefs.fwd, ZQ_JS_Item, head.link));
    if (!ZQ_Res_HandleIsNull(state->msgHandle))
        ZQ_Engine_MessageUnlock(state->msgHandle);
    // After the erase, the script object that still carries this key finds no state, so it cannot
    // reach the memory released below.
    if (state->key != 0)
        states().erase(state->key);
    // Read before the state is cleared, as the reset would wipe the mark and the memory would
    // never be deleted.
    const bool alloc = state->alloc != 0;
    *state = ZQ_JS_Info{};
    if (alloc)
        delete state;
}
