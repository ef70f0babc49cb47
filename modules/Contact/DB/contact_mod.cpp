/* The contact store: every user's contacts in table 4 and, beside them, an
 * address cross-reference in table 5 that maps a normalised address to the
 * contact holding it, so that the sender of an incoming message can be
 * named. It follows the store module pattern; a find also keeps the stored
 * item list unchanged beside the edited one, so that commit and delete know
 * which cross-reference rows belong to the stored contact. A contact and
 * its cross-reference rows are written in one transaction. */
#include <stddef.h>
#include <string.h>

#include <string>

#include "zq_address.h"
#include "zq_contact.h"
#include "zq_facade.h"
#include "zq_message.h"
#include "zq_store_entry.h"
#include "zq_text.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "Contact:DB";

/* Slots of the per-caller tables. */
constexpr uint32_t kContacts = 0;
constexpr uint32_t kAddresses = 1;

/* Item numbers below this are address types. */
constexpr uint32_t kAddressItems = 13;
/* Prefix analysis of telephone numbers for the cross-reference. */
constexpr uint32_t kDialFlags = 13;

/* The held record. */
struct ZQ_Contact {
    ZQ_Res_Handle handle;
    ZQ_Res_Handle owner;
    uint8_t isNew;
    ZQ_Engine_TableContactKey contact;
    ZQ_Engine_TableContactEntry info;
    uint32_t varSize;
    uint8_t varData[ZQ_ENGINE_VAR_MAX_CONTACT];
    ZQ_Res_Handle items;    /* edited by the holder */
    ZQ_Res_Handle oldItems; /* the stored list, never edited */
};
ZQ_STORE_HELD_CHECK(ZQ_Contact);

typedef ZQ_StoreTable ZQ_Contact_Table;

const ZQ_Res_Handle kNull = {0, 0};

ZQ_Contact *held(void *rec)
{
    return static_cast<ZQ_Contact *>(rec);
}

/* A name field of a stored key as a terminated text (a field filled to the
 * end has no terminator of its own). */
struct Name {
    ZQ_WCHAR text[ZQ_ENGINE_USER_LEN + 1];
    explicit Name(const ZQ_WCHAR (&field)[ZQ_ENGINE_USER_LEN])
    {
        memcpy(text, field, sizeof field);
        text[ZQ_ENGINE_USER_LEN] = 0;
    }
};

bool sameName(const ZQ_WCHAR *a, const ZQ_WCHAR *b)
{
    while (*a != 0 && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

/* ---- Addresses ---- */

/* The canonical form of an address: normalised by type, and a telephone
 * number further replaced by its dial string. */
ZQ_RS normalize(int32_t type, const char *address, int32_t *outType, char (&out)[ZQ_ENGINE_ADDRESS_LEN])
{
    if (address == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_RS rs = ZQ_Address_Normalize(type, address, outType, sizeof out, out);
    if (rs == ZQ_RSNoError && *outType == ZQ_ADDRESS_PHONE) {
        const char *dial = nullptr;
        rs = ZQ_Engine_PrefixAnalyze(kDialFlags, out, &dial, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (rs == ZQ_RSNoError) {
            std::string copy = dial ? dial : "";
            rs = ZQ_Store_CopyText(out, sizeof out, copy.c_str());
        }
    }
    return rs;
}

/* An address item of a list: its type and text. UTF-16 values are
 * narrowed (addresses are ASCII). */
bool addressItem(const ZQ_Message_Item &item, int32_t *type, std::string *text)
{
    const uint32_t number = ZQ_MESSAGE_ID_ITEM(item.id);
    if (number >= kAddressItems || item.value == nullptr || item.len == 0)
        return false;
    if (item.id & ZQ_MESSAGE_ITEM_WIDE) {
        const ZQ_WCHAR *w = static_cast<const ZQ_WCHAR *>(item.value);
        uint32_t n = 0;
        while (n < item.len / 2u && w[n] != 0)
            n++;
        const char *narrow = ZQ_WChar_ToStringN(w, n);
        text->assign(narrow ? narrow : "");
    } else {
        const char *v = static_cast<const char *>(item.value);
        text->assign(v, strnlen(v, item.len));
    }
    *type = static_cast<int32_t>(number);
    return true;
}

/* The cross-reference key of an address of the user. */
ZQ_RS xrefKey(const ZQ_WCHAR *user, int32_t type, const char *address, ZQ_Engine_TableAddressKey *key)
{
    memset(key, 0, sizeof *key);
    ZQ_RS rs = ZQ_Store_CopyWide(key->user, ZQ_ENGINE_USER_LEN, user);
    if (rs == ZQ_RSNoError)
        rs = normalize(type, address, &key->addressType, key->address);
    return rs;
}

/* Calls visit(type, text) for every address item of a list; the first
 * failure ends the walk. */
template <typename Visit>
ZQ_RS forEachAddress(ZQ_Res_Handle list, Visit visit)
{
    uint32_t count = 0;
    ZQ_Message_Item *items = nullptr;
    ZQ_RS rs = ZQ_Engine_MessageItemsGet(list, 0, &count, &items);
    for (uint32_t i = 0; rs == ZQ_RSNoError && i < count; i++) {
        int32_t type = 0;
        std::string text;
        if (addressItem(items[i], &type, &text))
            rs = visit(type, text.c_str());
    }
    return rs;
}

/* Adds a row naming the contact for every address of the list; a row that
 * exists already (this contact's or another's) stays as it is. */
ZQ_RS xrefAdd(ZQ_Res_Handle table, const ZQ_Engine_TableContactKey &contact, ZQ_Res_Handle list)
{
    Name user(contact.user), name(contact.contact);
    if (user.text[0] == 0 || name.text[0] == 0)
        return ZQ_RSInvalidParameter;
    ZQ_Engine_TableAddressEntry entry;
    ZQ_RS rs = ZQ_Store_CopyWide(entry.contact, ZQ_ENGINE_USER_LEN, name.text);
    if (rs != ZQ_RSNoError)
        return rs;
    return forEachAddress(list, [&](int32_t type, const char *text) -> ZQ_RS {
        ZQ_TRACE_INFO(kTrace, "XRefAddDirect: %s, %s", ZQ_Store_Printable(name.text).c_str(), text);
        ZQ_Engine_TableAddressKey key;
        ZQ_RS r = xrefKey(user.text, type, text, &key);
        if (r == ZQ_RSNoError)
            r = ZQ_Engine_TableInsert(table, 0, nullptr, &key, &entry, 0, nullptr);
        if (r == ZQ_RSAlreadyExists)
            r = ZQ_RSNoError;
        if (r != ZQ_RSNoError)
            ZQ_TRACE_FAIL(kTrace, "XRefAddDirect: failed (%s)", ZQ_RS_ToString(r));
        else
            ZQ_TRACE_INFO(kTrace, "XRefAddDirect: success");
        return r;
    });
}

/* Removes the rows of the list's addresses that name this contact; a row
 * that is missing or names another contact of the user is left alone. */
ZQ_RS xrefDelete(ZQ_Res_Handle table, const ZQ_Engine_TableContactKey &contact, ZQ_Res_Handle list)
{
    Name user(contact.user), name(contact.contact);
    return forEachAddress(list, [&](int32_t type, const char *text) -> ZQ_RS {
        ZQ_TRACE_INFO(kTrace, "XRefDeleteDirect: %s, %s", ZQ_Store_Printable(name.text).c_str(), text);
        ZQ_Engine_TableAddressKey key;
        ZQ_Engine_TableAddressEntry entry;
        ZQ_RS r = xrefKey(user.text, type, text, &key);
        if (r == ZQ_RSNoError)
            r = ZQ_Engine_TableFind(table, ZQ_ENGINE_FIND_EXACT, nullptr, &key, &entry, 0, nullptr, nullptr);
        if (r == ZQ_RSNoError && sameName(Name(entry.contact).text, name.text))
            r = ZQ_Engine_TableDelete(table, 0, nullptr, &key);
        if (r == ZQ_RSNotFound)
            r = ZQ_RSNoError;
        if (r != ZQ_RSNoError)
            ZQ_TRACE_FAIL(kTrace, "XRefDeleteDirect: failed (%s)", ZQ_RS_ToString(r));
        else
            ZQ_TRACE_INFO(kTrace, "XRefDeleteDirect: success");
        return r;
    });
}

/* ---- Pattern hooks ---- */

struct ContactKeyArgs {
    const ZQ_WCHAR *contact;
};

ZQ_RS keyBuild(void *key, const ZQ_WCHAR *searchUser, const void *args)
{
    ZQ_Engine_TableContactKey *k = static_cast<ZQ_Engine_TableContactKey *>(key);
    const ZQ_WCHAR *contact = static_cast<const ContactKeyArgs *>(args)->contact;
    if (contact == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_RS rs = ZQ_Store_CopyWide(k->user, ZQ_ENGINE_USER_LEN, searchUser);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CopyWide(k->contact, ZQ_ENGINE_USER_LEN, contact);
    return rs;
}

ZQ_RS keyClean(void *dst, const void *src)
{
    ZQ_Engine_TableContactKey *d = static_cast<ZQ_Engine_TableContactKey *>(dst);
    const ZQ_Engine_TableContactKey *s = static_cast<const ZQ_Engine_TableContactKey *>(src);
    Name user(s->user), contact(s->contact);
    ZQ_RS rs = ZQ_Store_CopyWide(d->user, ZQ_ENGINE_USER_LEN, user.text);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CopyWide(d->contact, ZQ_ENGINE_USER_LEN, contact.text);
    return rs;
}

void keyText(const void *key, char *text, size_t size)
{
    Name contact(static_cast<const ZQ_Engine_TableContactKey *>(key)->contact);
    ZQ_Store_WideText(contact.text, text, size);
}

/* The edited list is made and locked by the pattern; the stored list is
 * parsed a second time and kept as it is. */
ZQ_RS afterFind(ZQ_StoreModule *m, void *rec)
{
    ZQ_RS rs = ZQ_Store_ItemsLoad(m, rec);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Contact *c = held(rec);
    rs = ZQ_Engine_MessageCreate(&c->oldItems, 0, nullptr);
    if (rs != ZQ_RSNoError) {
        c->oldItems = kNull;
        return rs;
    }
    if (c->varSize != 0)
        rs = ZQ_Engine_MessageParse(c->oldItems, c->varSize, c->varData);
    return rs;
}

ZQ_RS freeExtra(ZQ_StoreModule *, void *rec)
{
    ZQ_Contact *c = held(rec);
    if (ZQ_Res_HandleIsNull(c->oldItems))
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_Engine_MessageDestroy(c->oldItems);
    c->oldItems = kNull;
    return rs;
}

ZQ_RS ownerTables(ZQ_StoreModule *m, ZQ_Contact *c, ZQ_Res_Handle *contacts, ZQ_Res_Handle *addresses)
{
    ZQ_RS rs = ZQ_Store_CallerTable(m, kContacts, c->owner, contacts);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CallerTable(m, kAddresses, c->owner, addresses);
    return rs;
}

/* Checks what the cross-reference rows of a commit need before anything
 * is written: a user and contact name, and addresses that normalise. */
ZQ_RS commitCheck(const ZQ_Engine_TableContactKey &contact, ZQ_Res_Handle list)
{
    Name user(contact.user), name(contact.contact);
    if (user.text[0] == 0 || name.text[0] == 0)
        return ZQ_RSInvalidParameter;
    return forEachAddress(list, [&](int32_t type, const char *text) -> ZQ_RS {
        ZQ_Engine_TableAddressKey key;
        return xrefKey(user.text, type, text, &key);
    });
}

/* Writes the contact and brings its cross-reference rows in step, in one
 * transaction: the rows of the stored addresses go, those of the new ones
 * come. A contact whose name or addresses the rows would refuse is not
 * written at all. */
ZQ_RS commit(ZQ_StoreModule *m, void *rec)
{
    ZQ_Contact *c = held(rec);
    ZQ_Res_Handle contacts, addresses;
    ZQ_RS rs = ownerTables(m, c, &contacts, &addresses);
    ZQ_Engine_TableContactKey key;
    if (rs == ZQ_RSNoError)
        rs = keyClean(&key, &c->contact);
    if (rs == ZQ_RSNoError)
        rs = commitCheck(key, c->items);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_ItemsSave(m, rec);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_TRACE_INFO(kTrace, "UpdateDirect: %s, %s", ZQ_Store_Printable(key.user).c_str(),
                  ZQ_Store_Printable(key.contact).c_str());
    return ZQ_Store_Transaction([&]() -> ZQ_RS {
        ZQ_RS r;
        if (c->isNew)
            r = ZQ_Engine_TableInsert(contacts, 0, nullptr, &key, &c->info, c->varSize, c->varData);
        else
            r = ZQ_Engine_TableUpdate(contacts, 0, nullptr, &key, &c->info, c->varSize, c->varData);
        if (r != ZQ_RSNoError) {
            ZQ_TRACE_INFO(kTrace, "UpdateDirect: failed (%s)", ZQ_RS_ToString(r));
            return r;
        }
        ZQ_TRACE_INFO(kTrace, "UpdateDirect: success");
        if (!c->isNew)
            r = xrefDelete(addresses, key, c->oldItems);
        if (r == ZQ_RSNoError)
            r = xrefAdd(addresses, key, c->items);
        return r;
    });
}

ZQ_RS remove(ZQ_StoreModule *m, void *rec)
{
    ZQ_Contact *c = held(rec);
    ZQ_Res_Handle contacts, addresses;
    ZQ_Engine_TableContactKey key;
    ZQ_RS rs = ownerTables(m, c, &contacts, &addresses);
    if (rs == ZQ_RSNoError)
        rs = keyClean(&key, &c->contact);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_TRACE_INFO(kTrace, "DeleteDirect: %s", ZQ_Store_Printable(key.contact).c_str());
    return ZQ_Store_Transaction([&]() -> ZQ_RS {
        ZQ_RS r = ZQ_Engine_TableDelete(contacts, 0, nullptr, &key);
        if (r != ZQ_RSNoError) {
            ZQ_TRACE_FAIL(kTrace, "DeleteDirect: failed (%s)", ZQ_RS_ToString(r));
            return r;
        }
        return xrefDelete(addresses, key, c->oldItems);
    });
}

ZQ_RS handlerAdd(ZQ_StoreModule *m);
ZQ_RS handlerRemove(ZQ_StoreModule *m);

/* Any caller finds its own contacts; the cross-reference is the second
 * table. */
ZQ_StoreModule g_store = {
    kTrace, "Contact", "Contact Table", nullptr, 0, ZQ_STORE_LAYOUT(ZQ_Contact, contact, info, varSize, varData, items),
    2, {{ZQ_ENGINE_TABLE_CONTACTS, ZQ_Store_Notify<&g_store, kContacts>},
        {ZQ_ENGINE_TABLE_ADDRESSES, ZQ_Store_Notify<&g_store, kAddresses>}},
    ZQ_STORE_FINDER_ANY, ZQ_STORE_SEARCH_USER, ZQ_STORE_MODE1_SCAN_RESET, ZQ_STORE_CREDENTIALS_OWNER, 0,
    {nullptr, handlerAdd, handlerRemove, keyBuild, keyClean, nullptr, keyText, nullptr, afterFind, commit, remove,
     freeExtra},
    {}};

/* ---- The contact function table ---- */

void views(ZQ_Contact *c, const ZQ_WCHAR **user, const ZQ_WCHAR **contact, ZQ_Engine_TableContactEntry **info,
           ZQ_Res_Handle *items)
{
    ZQ_Store_Views(&g_store, c, user, info, items);
    ZQ_Store_Out(contact, c->contact.contact);
}

/* The pattern's find; mode 1 starts at the user's first contact, whatever
 * name was given. */
ZQ_RS findHeld(ZQ_Res_Handle currentHandle, const ZQ_WCHAR *user, const ZQ_WCHAR *contact, uint32_t flags,
               ZQ_Contact **out)
{
    ContactKeyArgs args{flags == ZQ_ENGINE_FIND_FIRST ? u"" : contact};
    ZQ_StoreFindRequest request{currentHandle, user, &args, flags};
    void *rec = nullptr;
    ZQ_RS rs = ZQ_Store_Find(&g_store, &request, &rec);
    *out = held(rec);
    return rs;
}

ZQ_RS ZQ_Contact_Find(ZQ_Res_Handle currentHandle, const ZQ_WCHAR *user, const ZQ_WCHAR *contact, uint32_t flags,
                      const ZQ_WCHAR **outUser, const ZQ_WCHAR **outContact, ZQ_Engine_TableContactEntry **info,
                      ZQ_Res_Handle *items, ZQ_Res_Handle *handle)
{
    if (handle == nullptr)
        return ZQ_RSInvalidParameter;
    *handle = kNull;
    ZQ_TRACE_INFO(kTrace, "Find: %s", ZQ_Store_Printable(contact).c_str());
    ZQ_Contact *c = nullptr;
    ZQ_RS rs = findHeld(currentHandle, user, contact, flags, &c);
    if (rs != ZQ_RSNoError)
        return rs;
    views(c, outUser, outContact, info, items);
    *handle = c->handle;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Contact_Query(ZQ_Res_Handle handle, const ZQ_WCHAR **user, const ZQ_WCHAR **contact,
                       ZQ_Engine_TableContactEntry **info, ZQ_Res_Handle *items)
{
    ZQ_RS rs = ZQ_Store_QueryOut<ZQ_Contact>(&g_store, handle,
                                             [&](ZQ_Contact *c) { views(c, user, contact, info, items); });
    if (rs == ZQ_RSNoError)
        ZQ_TRACE_INFO(kTrace, "Query: success");
    return rs;
}

/* The contact of the user that holds an address, held as after a find. */
ZQ_RS ZQ_Contact_XRef(ZQ_Res_Handle currentHandle, const ZQ_WCHAR *user, int32_t addressType, const char *address,
                      const ZQ_WCHAR **outContact, ZQ_Engine_TableContactEntry **info, ZQ_Res_Handle *items,
                      ZQ_Res_Handle *handle)
{
    ZQ_TRACE_INFO(kTrace, "XRef: %s, %s", ZQ_Store_Printable(user).c_str(), address ? address : "");
    if (handle == nullptr)
        return ZQ_RSInvalidParameter;
    *handle = kNull;
    ZQ_StoreCaller caller;
    const ZQ_WCHAR *searchUser = nullptr;
    ZQ_Engine_TableAddressKey key;
    memset(&key, 0, sizeof key);
    ZQ_Res_Handle table;
    ZQ_RS rs = ZQ_Store_CallerQuery(currentHandle, &caller);
    if (rs == ZQ_RSNoError) {
        searchUser = ZQ_Store_SearchUser(&caller, user);
        rs = normalize(addressType, address, &key.addressType, key.address);
    }
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CallerTable(&g_store, kAddresses, currentHandle, &table);
    if (rs == ZQ_RSNoError)
        rs = searchUser == nullptr ? ZQ_RSInvalidParameter
                                   : ZQ_Store_CopyWide(key.user, ZQ_ENGINE_USER_LEN, searchUser);
    ZQ_Engine_TableAddressEntry entry;
    if (rs == ZQ_RSNoError) {
        ZQ_TRACE_INFO(kTrace, "XRefFindDirect: %s", key.address);
        rs = ZQ_Engine_TableFind(table, ZQ_ENGINE_FIND_EXACT, nullptr, &key, &entry, 0, nullptr, nullptr);
        if (rs == ZQ_RSNoError)
            ZQ_TRACE_INFO(kTrace, "XRefFindDirect: success found %s",
                          ZQ_Store_Printable(Name(entry.contact).text).c_str());
        else
            ZQ_TRACE_FAIL(kTrace, "XrefFindDirect: failed (%s)", ZQ_RS_ToString(rs));
    }
    ZQ_Contact *c = nullptr;
    if (rs == ZQ_RSNoError)
        rs = findHeld(currentHandle, searchUser, Name(entry.contact).text, ZQ_ENGINE_FIND_EXACT, &c);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "XRef: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    views(c, nullptr, outContact, info, items);
    *handle = c->handle;
    ZQ_TRACE_INFO(kTrace, "XRef: success, found %s", ZQ_Store_Printable(c->contact.contact).c_str());
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Contact_Release(ZQ_Res_Handle handle, uint16_t commit)
{
    return ZQ_Store_Release(&g_store, handle, commit);
}

ZQ_RS handlerAdd(ZQ_StoreModule *m)
{
    return ZQ_Engine_ContactHandlerAdd(u"", ZQ_Contact_Find, ZQ_Contact_Query, ZQ_Contact_XRef, ZQ_Contact_Release,
                                       &m->state.registration);
}

ZQ_RS handlerRemove(ZQ_StoreModule *m)
{
    return ZQ_Engine_ContactHandlerRemove(m->state.registration);
}

const ZQ_Module_Identity kIdentity = {"Contact", ZQ_MODULE_TYPE_RECORDS, 1, 0, 1, "contact store, revision 1"};

}  // namespace

ZQ_STORE_MODULE_ENTRY(Contact, g_store, kIdentity)
