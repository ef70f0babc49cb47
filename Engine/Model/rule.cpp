/* Rules: the rule store's registration, the rule cache (every user's rules
 * by owner, loaded at engine connect and kept in step by every release
 * through the engine) and the application of a user's rules to an event,
 * which turns the matching rules into delivery-queue records.
 *
 * The owners of an event are walked from the most particular to the most
 * general: the sender's address, the sender as a contact, the receiving
 * account, the user. A stop rule ends the walk below its owner; the first
 * matching rule for an account decides when and how it delivers. */
#include <limits.h>
#include <string.h>

#include <vector>

#include "component_tables.h"
#include "engine_text.h"
#include "engine_failed.h"
#include "engine_hash.h"
#include "engine_internal.h"
#include "store_facade.h"
#include "system_user.h"
#include "zq_account.h"
#include "zq_address.h"
#include "zq_contact.h"
#include "zq_hash.h"
#include "zq_list.h"
#include "zq_queue.h"
#include "zq_res.h"
#include "zq_rule_store.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_text.h"
#include "zq_timer.h"
#include "zq_trace.h"
#include "zq_user.h"
#include "account_internal.h"
#include "rule_internal.h"

namespace {

const char kTrace[] = "Engine:Rule";

/* One cached rule ("Rule Cached Rule"): the key's time and owner (the
 * owner as stored, which orders the rules like the table does) and a copy
 * of the rule. */
struct ZQ_Engine_RuleCachedRule {
    // Each cached record keeps its own resource handle, so code that holds just a pointer to the
    // record can destroy it.
    ZQ_Res_Handle handle;
    // Links the rule into its owner's list; ruleOf gets from this link back to the record.
    ZQ_ListTag list;
    ZQ_Time time;
    ZQ_Rule rule;
    // ruleFind compares this byte for byte, while the owner tables compare owners by their texts
    // up to the terminator. The stored form is therefore kept here as it came in.
    ZQ_Rule_Owner keyOwner;
};

/* One owner of a user's rules ("Rule Chached Owner"). */
struct ZQ_Engine_RuleCachedOwner {
    ZQ_Res_Handle handle;
    ZQ_Rule_Owner owner;
    // The head of a circular list and not itself a rule: walks start at its neighbour and end when
    // they are back at it.
    ZQ_ListTag rules; /* in key order */
};

/* One user with rules ("Rule Chached User"). */
struct ZQ_Engine_RuleCachedUser {
    ZQ_Res_Handle handle;
    // The hash and the equality of the users table are taken from this field, so it must not
    // change while the record is in the table.
    ZQ_WCHAR user[ZQ_ENGINE_USER_LEN];
    // This table belongs to the user record: cacheAdd creates it with the record, and it has to be
    // destroyed before the record that holds its pointer.
    ZQ_HashTableTag *owners;
};

/* One delivery target of an event ("Rule Account"). */
struct ZQ_Engine_RuleAccount {
    ZQ_Res_Handle handle;
    ZQ_WCHAR user[ZQ_ENGINE_USER_LEN];
    char accountType[ZQ_ENGINE_ACCOUNT_TYPE_LEN];
    char address[ZQ_ENGINE_ADDRESS_LEN];
    // Worked out by dueOf from the first matching rule. targetQueue may store the record a little
    // later when this time is taken, but leaves this field as it is.
    ZQ_Time due;
    // The event's journal time, which goes into the queue record so that the delivery refers back
    // to the event.
    ZQ_Time time;
    int32_t action;
};

// Set as the last step of a successful start and cleared by the stop. The store registration below
// reads it through its lambda, so both see the same state.
bool initialized = false;
/* The single registration of the rule store. */
ZqEngineSingleStore<ZQ_Engine_RuleHandler, ZQ_Engine_RuleFunctions> store{
    kTrace, ZQ_RES_TYPE_RULE_HANDLER, ZQ_RSNotInitialized, ZqStoreRemoval::Begun, [] { return initialized; }};
// Null until the start creates the table; userFind and cacheClear check for that and treat it as
// an empty cache.
ZQ_HashTableTag *users = nullptr;

/* Every table is made for 64 entries (a capacity of 67) and grows beyond:
 * the cache's users and owners, and an application's targets. */
constexpr uint32_t kTableSize = 64;
// Serves both as the wrap for a listed minute that has already passed today and as the wait when
// no usable minute is listed.
constexpr int32_t kMinutesPerDay = 1440;
// The time key that stands before an owner's rules, from which findOwned starts a first find.
const ZQ_Time kNullTime = {0, 0};

ZQ_ENGINE_FAILED_HELPER(kTrace)

/* Copies as much of text as fits (terminated, zeros behind). */
template <typename C>
void copyText(C *field, size_t size, const C *text)
{
    // One element is held back for the terminator: a field of 64 takes at most 63 characters and a
    // longer text is cut.
    size_t n = zqTextLength(text, size - 1);
    // The clearing covers the whole field, so equal texts leave equal bytes whatever the buffer
    // held before. It also means that text must not lie inside field.
    memset(field, 0, size * sizeof(C));
    if (n > 0)
        memcpy(field, text, n * sizeof(C));
}

// Compares two fixed-size fields up to their terminators, so bytes behind the text make no
// difference. A field without a terminator is read no further than size characters.
bool sameWide(const ZQ_WCHAR *a, const ZQ_WCHAR *b, size_t size)
{
    // The length counts characters, which is why memcmp below is given n times the character size.
    const size_t n = zqTextLength(a, size);
    return n == zqTextLength(b, size) && memcmp(a, b, n * sizeof(ZQ_WCHAR)) == 0;
}

// The same comparison as sameWide for byte texts, where length and byte count are equal.
bool sameText(const char *a, const char *b, size_t size)
{
    const size_t n = zqTextLength(a, size);
    return n == zqTextLength(b, size) && memcmp(a, b, n) == 0;
}

// Goes from the embedded link to the record around it. It must not be given a list's head, which
// sits in an owner and not in a rule; the callers compare with the head or test for an empty list
// first.
ZQ_Engine_RuleCachedRule *ruleOf(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, ZQ_Engine_RuleCachedRule, list);
}

/* ---- Hash tables ---- */

uint32_t userCode(const void *elem)
{
    // Hashes the same field that userEquals compares, so a key record with nothing but the name
    // filled in is enough for a look-up.
    const auto *u = static_cast<const ZQ_Engine_RuleCachedUser *>(elem);
    return zqEngineNameCode(u->user, zqTextLength(u->user, ZQ_ENGINE_USER_LEN));
}

ZQ_BOOL userEquals(const void *stored, const void *key)
{
    return sameWide(static_cast<const ZQ_Engine_RuleCachedUser *>(stored)->user,
                    static_cast<const ZQ_Engine_RuleCachedUser *>(key)->user, ZQ_ENGINE_USER_LEN)
               ? TRUE
               : FALSE;
}

// Starts from the owner type and mixes in the key parts that sameOwner compares for that type. The
// two must change together: owners that compare equal but hash differently would not be found
// again.
uint32_t ownerCode(const void *elem)
{
    const ZQ_Rule_Owner &o = static_cast<const ZQ_Engine_RuleCachedOwner *>(elem)->owner;
    uint32_t code = static_cast<uint32_t>(o.type);
    switch (o.type) {
    case ZQ_RULE_OWNER_ADDRESS:
        // The address type is weighted before it is added, so the same address text under two
        // types normally gives two codes.
        return code * 31 + static_cast<uint32_t>(o.key.address.addressType) * 7 +
               ZQ_HashTable_StringCodeCompute(o.key.address.address,
                                              zqTextLength(o.key.address.address, sizeof o.key.address.address));
    case ZQ_RULE_OWNER_CONTACT:
        // The contact name is taken with the same bound of 64 characters here, in sameOwner and
        // wherever this code copies one into an owner.
        return code * 31 + zqEngineNameCode(o.key.contact, zqTextLength(o.key.contact, 64));
    case ZQ_RULE_OWNER_ACCOUNT:
        // The account type's code is multiplied by 7 before the address is added, so exchanging
        // the two texts does not simply give the same sum.
        return code * 31 +
               ZQ_HashTable_StringCodeCompute(o.key.account.accountType,
                                              zqTextLength(o.key.account.accountType,
                                                         sizeof o.key.account.accountType)) *
                   7 +
               ZQ_HashTable_StringCodeCompute(o.key.account.address,
                                              zqTextLength(o.key.account.address, sizeof o.key.account.address));
    default:
        // An owner with no key parts, such as the user, hashes on its type alone, and sameOwner
        // accepts two of them on the type alone.
        return code;
    }
}

/* Two owners are one when their types are, and their address types and
 * addresses, contact names or account types and addresses. */
bool sameOwner(const ZQ_Rule_Owner &a, const ZQ_Rule_Owner &b)
{
    if (a.type != b.type)
        return false;
    // Looks just at the key part that belongs to the type, so leftover bytes elsewhere in the key
    // do not separate two owners.
    switch (a.type) {
    case ZQ_RULE_OWNER_ADDRESS:
        return a.key.address.addressType == b.key.address.addressType &&
               sameText(a.key.address.address, b.key.address.address, sizeof a.key.address.address);
    case ZQ_RULE_OWNER_CONTACT:
        return sameWide(a.key.contact, b.key.contact, 64);
    case ZQ_RULE_OWNER_ACCOUNT:
        return sameText(a.key.account.accountType, b.key.account.accountType, sizeof a.key.account.accountType) &&
               sameText(a.key.account.address, b.key.account.address, sizeof a.key.account.address);
    default:
        return true;
    }
}

ZQ_BOOL ownerEquals(const void *stored, const void *key)
{
    return sameOwner(static_cast<const ZQ_Engine_RuleCachedOwner *>(stored)->owner,
                     static_cast<const ZQ_Engine_RuleCachedOwner *>(key)->owner)
               ? TRUE
               : FALSE;
}

// Combines the user, account type and address, the three fields targetEquals compares. Due time
// and action stay out, so a second rule for an account meets the entry of the first.
uint32_t targetCode(const void *elem)
{
    const auto *t = static_cast<const ZQ_Engine_RuleAccount *>(elem);
    return zqEngineAccountKeyCode(ZQ_HashTable_WStringCodeCompute(t->user, zqTextLength(t->user, ZQ_ENGINE_USER_LEN)),
                                  t->accountType, t->address);
}

ZQ_BOOL targetEquals(const void *stored, const void *key)
{
    // strcmp is enough for the account texts because targetAdd fills them with copyText, which
    // terminates them.
    const auto *a = static_cast<const ZQ_Engine_RuleAccount *>(stored);
    const auto *b = static_cast<const ZQ_Engine_RuleAccount *>(key);
    return sameWide(a->user, b->user, ZQ_ENGINE_USER_LEN) && strcmp(a->accountType, b->accountType) == 0 &&
                   strcmp(a->address, b->address) == 0
               ? TRUE
               : FALSE;
}

/* ---- The cache ---- */

ZQ_Engine_RuleCachedUser *userFind(const ZQ_WCHAR *user)
{
    // The look-up goes through a temporary record holding just the name. copyText cuts an overlong
    // name exactly as cacheAdd does when it stores one, so both arrive at the same key.
    ZQ_Engine_RuleCachedUser key;
    memset(&key, 0, sizeof key);
    copyText(key.user, ZQ_ENGINE_USER_LEN, user);
    void *found = nullptr;
    // Without a table, before the start or after the stop, the answer is simply that the user has
    // no cached rules.
    return users != nullptr && ZQ_HashTable_Find(users, &key, &found) == ZQ_RSNoError
               ? static_cast<ZQ_Engine_RuleCachedUser *>(found)
               : nullptr;
}

ZQ_Engine_RuleCachedOwner *ownerFind(ZQ_Engine_RuleCachedUser *u, const ZQ_Rule_Owner &owner)
{
    // Just the owner field of this temporary record takes part in the hash and the comparison; the
    // handle and the list head remain zero.
    ZQ_Engine_RuleCachedOwner key;
    memset(&key, 0, sizeof key);
    key.owner = owner;
    void *found = nullptr;
    return ZQ_HashTable_Find(u->owners, &key, &found) == ZQ_RSNoError
               ? static_cast<ZQ_Engine_RuleCachedOwner *>(found)
               : nullptr;
}

/* The cached rule of the owner with the very key owner and time. */
ZQ_Engine_RuleCachedRule *ruleFind(ZQ_Engine_RuleCachedOwner *o, const ZQ_Rule_Owner &keyOwner, const ZQ_Time &time)
{
    // A linear walk along the owner's list, which ends without a match when it comes back to the
    // head.
    for (ZQ_ListTag *at = o->rules.fwd; at != &o->rules; at = at->fwd) {
        ZQ_Engine_RuleCachedRule *r = ruleOf(at);
        // This is stricter than sameOwner, because the complete key is compared, bytes behind the
        // texts included. Rules of the same time whose stored owners differ in such bytes remain
        // separate entries under one cached owner.
        if (ZQ_Time_Compare(&r->time, &time) == 0 && memcmp(&r->keyOwner, &keyOwner, sizeof keyOwner) == 0)
            return r;
    }
    return nullptr;
}

/* The order of two rule keys of one user in the table. */
int keyCompare(const ZQ_Rule_Owner &ownerA, const ZQ_Time &timeA, const ZQ_Rule_Owner &ownerB, const ZQ_Time &timeB)
{
    // Both keys are encoded just as the table encodes them and the encodings compared as bytes,
    // which gives the cache the order in which the store walks the rules. That order matters,
    // since the first matching rule for an account wins.
    uint32_t size = 0;
    // Without a usable encoded size, meaning none, zero or more than 4096 bytes, the order falls
    // back to the time alone; the same happens below when an encoding fails.
    if (ZQ_Engine_TableLayout(ZQ_ENGINE_TABLE_RULES, &size, nullptr, nullptr) != ZQ_RSNoError || size == 0 ||
        size > 4096)
        return ZQ_Time_Compare(&timeA, &timeB);
    ZQ_Engine_TableRuleKey a, b;
    // Only owner and time are filled in below. Whatever else the key holds stays zero on both
    // sides and so cannot decide the order, which is right for two rules of one user.
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    a.owner = ownerA;
    a.time = timeA;
    b.owner = ownerB;
    b.time = timeB;
    std::vector<unsigned char> ea(size), eb(size);
    if (ZQ_Engine_TableKeyEncode(ZQ_ENGINE_TABLE_RULES, &a, ea.data()) != ZQ_RSNoError ||
        ZQ_Engine_TableKeyEncode(ZQ_ENGINE_TABLE_RULES, &b, eb.data()) != ZQ_RSNoError)
        return ZQ_Time_Compare(&timeA, &timeB);
    return memcmp(ea.data(), eb.data(), size);
}

void ruleDestroy(ZQ_Engine_RuleCachedRule *r)
{
    // The link lies inside the record, so the rule has to leave the list before the record is
    // destroyed; otherwise its neighbours would point at a dead link.
    ZQ_List_Delete(&r->list);
    // The handle is copied out first because the original is part of the record being destroyed.
    ZQ_Res_Handle h = r->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_RULE_CACHED_RULE, &h);
}

/* Drops an owner left without rules, then the user when it is left
 * without owners: the cache holds only users and owners with rules, so
 * that deleted ones take no room in its tables. */
void cacheDropEmpty(ZQ_Engine_RuleCachedUser *u, ZQ_Engine_RuleCachedOwner *o)
{
    // A null owner is allowed and skips straight to the user; cacheAdd passes one when it has no
    // owner record to give back.
    if (o != nullptr && ZQ_List_Empty(&o->rules)) {
        // The owner leaves the table while its record still exists, since the table hashes and
        // compares elements by reading them.
        ZQ_HashTable_DeleteDuplicate(u->owners, o);
        ZQ_Res_Handle h = o->handle;
        ZQ_Res_Destroy(ZQ_RES_TYPE_RULE_CACHED_OWNER, &h);
    }
    // After this call both the user and the owner may be gone, so a caller must not use either
    // pointer again.
    if (ZQ_HashTable_ElementCount(u->owners) == 0) {
        ZQ_HashTable_DeleteDuplicate(users, u);
        ZQ_HashTable_Destroy(&u->owners);
        ZQ_Res_Handle h = u->handle;
        ZQ_Res_Destroy(ZQ_RES_TYPE_RULE_CACHED_USER, &h);
    }
}

/* Takes a rule into the cache, in the place its key gives it in the table
 * (a rule cached under the same key already is replaced). */
ZQ_RS cacheAdd(const ZQ_WCHAR *user, const ZQ_Rule_Owner &owner, const ZQ_Time &time, const ZQ_Rule &rule)
{
    // Finds or creates the user, then the owner, then the rule. A failure on one level gives back
    // what this call created above it, so no user or owner without rules is left behind.
    const char *op = "RuleCacheAdd";
    ZQ_Engine_RuleCachedUser *u = userFind(user);
    ZQ_RS rs = ZQ_RSNoError;
    if (u == nullptr) {
        ZQ_Res_Handle h{0, 0};
        void *payload = nullptr;
        rs = ZQ_Res_Create(ZQ_RES_TYPE_RULE_CACHED_USER, &h, &payload);
        if (rs != ZQ_RSNoError)
            return failed(op, rs);
        u = static_cast<ZQ_Engine_RuleCachedUser *>(payload);
        u->handle = h;
        copyText(u->user, ZQ_ENGINE_USER_LEN, user);
        // The user gets its owner table before it enters the users table, so a cached user can be
        // searched for owners straight away.
        rs = ZQ_HashTable_Create(ownerCode, ownerEquals, kTableSize, &u->owners);
        if (rs == ZQ_RSNoError) {
            rs = ZQ_HashTable_InsertGrowing(users, u);
            // Only a failed insertion leaves a finished owner table to give back; when the
            // creation itself failed there is none, and just the record is destroyed below.
            if (rs != ZQ_RSNoError)
                ZQ_HashTable_Destroy(&u->owners);
        }
        if (rs != ZQ_RSNoError) {
            ZQ_Res_Destroy(ZQ_RES_TYPE_RULE_CACHED_USER, &h);
            return failed(op, rs);
        }
    }
    ZQ_Engine_RuleCachedOwner *o = ownerFind(u, owner);
    if (o == nullptr) {
        ZQ_Res_Handle h{0, 0};
        void *payload = nullptr;
        rs = ZQ_Res_Create(ZQ_RES_TYPE_RULE_CACHED_OWNER, &h, &payload);
        if (rs != ZQ_RSNoError) {
            // The user may have been created a moment ago for this rule. It is dropped if it has
            // no owners and stays if it already had some.
            cacheDropEmpty(u, nullptr);
            return failed(op, rs);
        }
        o = static_cast<ZQ_Engine_RuleCachedOwner *>(payload);
        o->handle = h;
        o->owner = owner;
        // The empty list must be set up before anything can look at the owner: ruleFind walks it
        // and cacheDropEmpty tests it.
        ZQ_List_Init(&o->rules);
        rs = ZQ_HashTable_InsertGrowing(u->owners, o);
        if (rs != ZQ_RSNoError) {
            ZQ_Res_Destroy(ZQ_RES_TYPE_RULE_CACHED_OWNER, &h);
            cacheDropEmpty(u, nullptr);
            return failed(op, rs);
        }
    }
    if (ZQ_Engine_RuleCachedRule *same = ruleFind(o, owner, time)) {
        // Only the content is replaced. The place in the list depends on the key alone, so the
        // entry keeps its position, link and handle.
        same->rule = rule;
        return ZQ_RSNoError;
    }
    ZQ_Res_Handle h{0, 0};
    void *payload = nullptr;
    rs = ZQ_Res_Create(ZQ_RES_TYPE_RULE_CACHED_RULE, &h, &payload);
    if (rs != ZQ_RSNoError) {
        // The owner may be new and still empty, in which case it goes, and the user with it if
        // nothing else is left; an owner that has rules stays.
        cacheDropEmpty(u, o);
        return failed(op, rs);
    }
    auto *r = static_cast<ZQ_Engine_RuleCachedRule *>(payload);
    r->handle = h;
    r->time = time;
    r->rule = rule;
    r->keyOwner = owner;
    /* Loading meets the rules in key order: they are appended. */
    ZQ_ListTag *at = o->rules.bck;
    while (at != &o->rules && keyCompare(ruleOf(at)->keyOwner, ruleOf(at)->time, owner, time) > 0)
        at = at->bck;
    // The search above runs from the end towards the head past larger keys. With keys ordered as
    // 10, 20, 40 and a new 30, it passes 40, stops at 20 and inserts behind it. A key smaller than
    // all others stops at the head and becomes the first.
    ZQ_List_InsertAfter(at, &r->list);
    return ZQ_RSNoError;
}

/* Empties the cache. */
void cacheClear()
{
    if (users == nullptr)
        return;
    // The users are collected first and destroyed afterwards, so no record disappears while the
    // table is still being iterated.
    std::vector<ZQ_Engine_RuleCachedUser *> userList;
    ZQ_HashTable_Iterate(
        users,
        [](void *tag, void *elem) -> int {
            static_cast<std::vector<ZQ_Engine_RuleCachedUser *> *>(tag)->push_back(
                static_cast<ZQ_Engine_RuleCachedUser *>(elem));
            return 0;
        },
        &userList);
    // The table is emptied before its users are destroyed and so does not keep pointers to dead
    // records. The table itself stays, ready for the next load.
    ZQ_HashTable_AllDelete(users);
    for (ZQ_Engine_RuleCachedUser *u : userList) {
        std::vector<ZQ_Engine_RuleCachedOwner *> ownerList;
        ZQ_HashTable_Iterate(
            u->owners,
            [](void *tag, void *elem) -> int {
                static_cast<std::vector<ZQ_Engine_RuleCachedOwner *> *>(tag)->push_back(
                    static_cast<ZQ_Engine_RuleCachedOwner *>(elem));
                return 0;
            },
            &ownerList);
        for (ZQ_Engine_RuleCachedOwner *o : ownerList) {
            // ruleDestroy unlinks the rule it is given, so the first entry changes with each round
            // until the list is empty.
            while (!ZQ_List_Empty(&o->rules))
                ruleDestroy(ruleOf(o->rules.fwd));
            ZQ_Res_Handle h = o->handle;
            ZQ_Res_Destroy(ZQ_RES_TYPE_RULE_CACHED_OWNER, &h);
        }
        // Within a user the order is rules, owners, owner table, user record, because each step
        // still needs what the following ones remove.
        ZQ_HashTable_Destroy(&u->owners);
        ZQ_Res_Handle h = u->handle;
        ZQ_Res_Destroy(ZQ_RES_TYPE_RULE_CACHED_USER, &h);
    }
}

/* ---- Finds within an owner ---- */

/* The store's mode for a find within one owner (or one owner type). */
uint32_t ownerMode(uint32_t flags, bool typeOnly)
{
    // The bits outside the mode mask are carried over unchanged; only the mode itself is
    // translated.
    const uint32_t high = flags & ~ZQ_ENGINE_FIND_MODE_MASK;
    switch (flags & ZQ_ENGINE_FIND_MODE_MASK) {
    // First and scan end up as the same store mode. What makes a find a first one is the start
    // key, which findOwned sets before it calls the store.
    case ZQ_ENGINE_FIND_FIRST:
    case ZQ_ENGINE_FIND_SCAN:
        return high | (typeOnly ? ZQ_ENGINE_RULE_FIND_SCAN_OWNER_TYPE : ZQ_ENGINE_RULE_FIND_SCAN_OWNER);
    case ZQ_ENGINE_FIND_NEXT:
        return high | (typeOnly ? ZQ_ENGINE_RULE_FIND_NEXT_OWNER_TYPE : ZQ_ENGINE_RULE_FIND_NEXT_OWNER);
    case ZQ_ENGINE_FIND_PREVIOUS:
        return high | (typeOnly ? ZQ_ENGINE_RULE_FIND_PREVIOUS_OWNER_TYPE : ZQ_ENGINE_RULE_FIND_PREVIOUS_OWNER);
    default:
        // Any other mode passes through unchanged, the exact find for instance, which names one
        // key and needs no bound to an owner.
        return flags;
    }
}

ZQ_RS findOwned(const char *op, ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, const ZQ_Rule_Owner &ownerKey,
                const ZQ_Time *timeKey, uint32_t flags, bool typeOnly, const ZQ_WCHAR **user, ZQ_Rule_Owner *owner,
                ZQ_Time *time, ZQ_Rule **ownerInfo, ZQ_Res_Handle *ruleHandle)
{
    ZQ_Engine_RuleFindFunc find = nullptr;
    ZQ_RS rs = store.slotFor(op, &ZQ_Engine_RuleFunctions::find, &find);
    if (rs != ZQ_RSNoError)
        return rs;
    // Works on a copy, because a first find by type clears the key and the caller's owner must not
    // change.
    ZQ_Rule_Owner key = ownerKey;
    /* First: from the owner's (or the type's) first key. */
    if ((flags & ZQ_ENGINE_FIND_MODE_MASK) == ZQ_ENGINE_FIND_FIRST) {
        // A first find ignores the time the caller passed and starts at the null time, so it meets
        // the owner's earliest rule.
        timeKey = &kNullTime;
        // For a whole type the start is an owner with an empty key, so the owner the caller named
        // does not hide those sorted before it.
        if (typeOnly) {
            memset(&key, 0, sizeof key);
            key.type = ownerKey.type;
        }
    }
    rs = find(userHandle, userKey, &key, timeKey, ownerMode(flags, typeOnly), user, owner, time, ownerInfo,
              ruleHandle);
    // Not finding a rule is the ordinary end of a walk, so it goes back to the caller without
    // being reported as a failure.
    if (rs != ZQ_RSNoError && rs != ZQ_RSNotFound)
        return failed(op, rs);
    return rs;
}

/* An owner of the type with an empty key. */
ZQ_Rule_Owner ownerOfType(int32_t type)
{
    // Clearing the whole structure leaves no stray bytes in a key that may be compared or encoded
    // as a whole. For the user owner, the type with an empty key is already the complete key.
    ZQ_Rule_Owner owner;
    memset(&owner, 0, sizeof owner);
    owner.type = type;
    return owner;
}

/* A find among the rules of the owner held by another record (a user,
 * account or contact): looked is the status of that record's look-up, name
 * the user it names. */
ZQ_RS findOwnedBy(const char *op, ZQ_RS looked, const ZQ_WCHAR *name, const ZQ_Rule_Owner &key,
                  ZQ_Res_Handle userHandle, const ZQ_Time *timeKey, uint32_t flags, ZQ_Rule_Owner *owner,
                  ZQ_Time *time, ZQ_Rule **ownerInfo, ZQ_Res_Handle *ruleHandle)
{
    // The callers hand over the status of their own look-up instead of testing it, so a failed
    // look-up is reported here under the caller's operation name and the store is not asked.
    if (looked != ZQ_RSNoError)
        return failed(op, looked);
    ZQ_WCHAR user[ZQ_ENGINE_USER_LEN];
    // The find works on its own copy of the name and so does not depend on how long the looked-up
    // pointer stays valid.
    copyText(user, ZQ_ENGINE_USER_LEN, name);
    // No user is asked for in return, since this find is already bound to the user it was given.
    return findOwned(op, userHandle, user, key, timeKey, flags, false, nullptr, owner, time, ownerInfo, ruleHandle);
}

/* Reads a rule back from the store as the system user; *rule stays as it
 * is when that fails. */
void storedRule(const ZQ_Engine_RuleFunctions &functions, const ZQ_WCHAR *user, const ZQ_Rule_Owner &owner,
                const ZQ_Time &time, ZQ_Rule *rule)
{
    if (functions.find == nullptr)
        return;
    // The system user's handle is needed for the find and lasts as long as this object, so the
    // record is released before the object goes out of scope.
    ZqEngineSystemUser system;
    if (system.status() != ZQ_RSNoError)
        return;
    ZQ_Rule *info = nullptr;
    ZQ_Res_Handle record{0, 0};
    if (functions.find(system.handle(), user, &owner, &time, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &info,
                       &record) == ZQ_RSNoError) {
        // The content is copied before the release below, as the pointer belongs to the open
        // record.
        if (info != nullptr)
            *rule = *info;
        // The record was opened just for reading and is therefore abandoned, which writes nothing
        // back.
        functions.release(record, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
    }
}

/* ---- Applying rules ---- */

struct Application {
    // The caller's user handle, used for the contact look-up and for the queue finds.
    ZQ_Res_Handle userHandle;
    // Borrowed from the caller of ZQ_Engine_RuleApply, whose text has to stay valid until the
    // application is done.
    const ZQ_WCHAR *user;
    ZQ_Time journalTime;
    // True when the event names a file; rules marked messageOnly apply to no other events.
    bool message;
    bool system;
    // Set by applyOwner when a stop rule matches; applyOwners tests it before it goes on to the
    // next, more general owner.
    bool stop;
    ZQ_Time now;      /* UTC */
    // From 0 to 1439, the same range as the usable entries of a rule's minute list.
    int32_t minute;   /* of the local day */
    // Finds out whether an account already has a target; the vector below gives the sequence in
    // which the records are written.
    ZQ_HashTableTag *targets;
    std::vector<ZQ_Engine_RuleAccount *> order; /* the targets as found */
};

/* When a rule delivers: timing 1 now, 2 after the first listed minutes, 3
 * at the next listed minute of the day strictly after the current one (the
 * same minute: tomorrow; none listed: a day later). Any other timing
 * delivers now. */
ZQ_Time dueOf(const Application &a, const ZQ_Rule &rule)
{
    ZQ_Time due = a.now;
    int64_t minutes = 0;
    switch (rule.timing) {
    case ZQ_RULE_TIMING_DELAY:
        minutes = rule.times[0];
        break;
    case ZQ_RULE_TIMING_AT: {
        // Starting at a full day covers two cases at once: a list without usable minutes, and one
        // whose sole match is the current minute.
        minutes = kMinutesPerDay;
        // The count comes from the stored rule, so it is held to the size of the array before the
        // loop uses it as a bound.
        const uint32_t count = rule.timesCount < ZQ_RULE_TIMES_MAX ? rule.timesCount : ZQ_RULE_TIMES_MAX;
        for (uint32_t i = 0; i < count; i++) {
            // A value of 1440 or more is no minute of a day and is passed over, without ending the
            // search.
            if (rule.times[i] >= static_cast<uint32_t>(kMinutesPerDay))
                continue;
            // At minute 600 with 540, 600 and 630 listed, the distances are -60, 0 and 30. The
            // first two wrap to 1380 and 1440, so 30 wins and the rule delivers half an hour
            // later.
            int64_t ahead = static_cast<int64_t>(rule.times[i]) - a.minute;
            if (ahead <= 0)
                ahead += kMinutesPerDay;
            if (ahead < minutes)
                minutes = ahead;
        }
        break;
    }
    default:
        break;
    }
    // The sum is made in 64 bits and then held at the largest 32-bit value, so a long delay cannot
    // wrap into the past. Whole minutes are added to the current time: a delay of 5 adds 300
    // seconds and the microseconds stay as they are.
    const int64_t secs = static_cast<int64_t>(due.secs) + minutes * 60;
    due.secs = secs > INT32_MAX ? INT32_MAX : static_cast<int32_t>(secs);
    return due;
}

ZQ_RS targetAdd(Application &a, const ZQ_Rule &rule)
{
    ZQ_Engine_RuleAccount key;
    memset(&key, 0, sizeof key);
    copyText(key.user, ZQ_ENGINE_USER_LEN, a.user);
    copyText(key.accountType, ZQ_ENGINE_ACCOUNT_TYPE_LEN, rule.accountType);
    copyText(key.address, ZQ_ENGINE_ADDRESS_LEN, rule.address);
    void *found = nullptr;
    // An account that already has a target keeps it, and this counts as success. If a rule of the
    // sender's address delays an account by 10 minutes and a rule of the user would deliver there
    // at once, the delay stands, because the address is walked first.
    if (ZQ_HashTable_Find(a.targets, &key, &found) == ZQ_RSNoError)
        return ZQ_RSNoError;
    ZQ_Res_Handle h{0, 0};
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_RULE_ACCOUNT, &h, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *t = static_cast<ZQ_Engine_RuleAccount *>(payload);
    *t = key;
    // Set after the copy above, which brought the key's zero handle along.
    t->handle = h;
    t->due = dueOf(a, rule);
    t->time = a.journalTime;
    t->action = rule.action;
    rs = ZQ_HashTable_InsertGrowing(a.targets, t);
    if (rs != ZQ_RSNoError) {
        ZQ_Res_Destroy(ZQ_RES_TYPE_RULE_ACCOUNT, &h);
        return rs;
    }
    // Only a target that made it into the table is listed. RuleApply destroys the targets through
    // this list, so one missing here would be left over.
    a.order.push_back(t);
    return ZQ_RSNoError;
}

// The flag known tells whether the sender counts as known, which rules marked contactsOnly
// require. The matching rules of the owner become targets in list order.
ZQ_RS applyOwner(Application &a, const ZQ_Rule_Owner &owner, bool known)
{
    ZQ_Engine_RuleCachedUser *u = userFind(a.user);
    ZQ_Engine_RuleCachedOwner *o = u != nullptr ? ownerFind(u, owner) : nullptr;
    // An owner without cached rules is the normal case and contributes nothing.
    if (o == nullptr)
        return ZQ_RSNoError;
    for (ZQ_ListTag *at = o->rules.fwd; at != &o->rules; at = at->fwd) {
        const ZQ_Rule &rule = ruleOf(at)->rule;
        // The conditions are tested before the action, so a stop rule that is inactive or does not
        // fit the event stops nothing.
        if (rule.inactive || (rule.systemOnly && !a.system) || (rule.messageOnly && !a.message) ||
            (rule.contactsOnly && !known))
            continue;
        if (rule.action == ZQ_RULE_ACTION_STOP) {
            a.stop = true;
            // The stop holds for the owners that follow, not for this one: the remaining rules of
            // the same owner are still applied.
            continue;
        }
        ZQ_RS rs = targetAdd(a, rule);
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL(kTrace, "RuleApplyByOwner: type %d, failed (%s)", owner.type, ZQ_RS_ToString(rs));
            return rs;
        }
    }
    return ZQ_RSNoError;
}

/* Writes the target's queue record. An account with a record at the due
 * time already gets the microsecond after its latest record of the same
 * second (of the next second when that one's last microsecond is taken):
 * the events due at one moment keep their order, each placed with at most
 * three finds however many there are. */
ZQ_RS targetQueue(const Application &a, ZQ_Engine_RuleAccount *t)
{
    ZQ_Time due = t->due;
    ZQ_Engine_TableQueueEntry *info = nullptr;
    ZQ_Res_Handle record{0, 0};
    // Asks for a new record under exactly this account and time. An existing one answers with
    // ZQ_RSAlreadyExists, which starts the search for a free time.
    ZQ_RS rs = ZQ_Engine_QueueFind(a.userHandle, t->user, t->accountType, t->address, &due, ZQ_ENGINE_FIND_NEW,
                                   nullptr, &info, &record);
    while (rs == ZQ_RSAlreadyExists) {
        // There is no second after the largest one, so the key built below would overflow; the
        // collision is returned instead.
        if (due.secs == ZQ_TIME_SECS_MAX)
            return rs;
        /* The account's last record before the next second. */
        const ZQ_Time behind = {due.secs + 1, 0};
        ZQ_Time latest;
        ZQ_Res_Handle found{0, 0};
        // Going back from the start of the next second gives the account's latest record within
        // this second or earlier, without walking through those in between.
        rs = ZQ_Engine_QueueFind(a.userHandle, t->user, t->accountType, t->address, &behind,
                                 ZQ_ENGINE_FIND_PREVIOUS, &latest, nullptr, &found);
        if (rs != ZQ_RSNoError)
            return rs;
        // Only the time of that record was wanted.
        ZQ_Engine_QueueRelease(found, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
        if (ZQ_Time_Compare(&latest, &due) < 0)
            return ZQ_RSInternalInconsistency; /* the time taken was not found */
        due = latest;
        const ZQ_Time step = {0, 1};
        // If the latest record is at second 100 and microsecond 3, the next try is microsecond 4.
        // After microsecond 999999 the sum carries into second 101, and if that time is taken as
        // well the loop runs again from there.
        ZQ_Time_Add(&step, &due);
        rs = ZQ_Engine_QueueFind(a.userHandle, t->user, t->accountType, t->address, &due, ZQ_ENGINE_FIND_NEW, nullptr,
                                 &info, &record);
    }
    if (rs != ZQ_RSNoError)
        return rs;
    // The record was just opened as new, so its content is filled in here and written by the
    // commit.
    info->time = t->time;
    info->action = t->action;
    return ZQ_Engine_QueueRelease(record, ZQ_ENGINE_RELEASE_COMMIT, nullptr);
}

ZQ_RS applyOwners(Application &a, const ZQ_Engine_TableJournalEntry *event)
{
    // Becomes true when the sender turns out to be a contact, and then holds for the account's and
    // the user's rules too.
    bool known = false;
    /* The sender's address, normalised. */
    char address[ZQ_ENGINE_ADDRESS_LEN] = {};
    int32_t addressType = event->originatorType;
    char originator[ZQ_ENGINE_ADDRESS_LEN] = {};
    copyText(originator, sizeof originator, event->originator);
    // A sender address that cannot be normalised is no error: the address and contact owners are
    // left out, the sender stays unknown, and the account's and the user's rules are still
    // applied.
    if (ZQ_Address_Normalize(event->originatorType, originator, &addressType, sizeof address, address) ==
        ZQ_RSNoError) {
        ZQ_Rule_Owner owner;
        memset(&owner, 0, sizeof owner);
        owner.type = ZQ_RULE_OWNER_ADDRESS;
        owner.key.address.addressType = addressType;
        copyText(owner.key.address.address, sizeof owner.key.address.address, address);
        // Passed as known, so a contactsOnly rule set for this very address applies whether or not
        // the address belongs to a contact.
        ZQ_RS rs = applyOwner(a, owner, true);
        if (rs != ZQ_RSNoError)
            return rs;
        /* The sender as a contact. */
        if (!a.stop) {
            const ZQ_WCHAR *name = nullptr;
            ZQ_Res_Handle contact{0, 0};
            // The contact is looked up with the originator as the event gives it, not with the
            // normalised form used for the address owner.
            rs = ZQ_Engine_ContactXRef(a.userHandle, a.user, event->originatorType, originator, &name, nullptr,
                                       nullptr, &contact);
            if (rs == ZQ_RSNoError) {
                memset(&owner, 0, sizeof owner);
                owner.type = ZQ_RULE_OWNER_CONTACT;
                // The name is copied into the owner before the contact is released, as the pointer
                // came with that record.
                copyText(owner.key.contact, 64, name);
                ZQ_Engine_ContactRelease(contact, ZQ_ENGINE_RELEASE_ABANDON);
                known = true;
                rs = applyOwner(a, owner, true);
                if (rs != ZQ_RSNoError)
                    return rs;
            } else if (rs != ZQ_RSNotFound) {
                // A sender who is not a contact lets the walk go on; any other failure ends the
                // application.
                return rs;
            }
        }
    }
    /* The receiving account. */
    if (!a.stop) {
        ZQ_Rule_Owner owner;
        memset(&owner, 0, sizeof owner);
        owner.type = ZQ_RULE_OWNER_ACCOUNT;
        copyText(owner.key.account.accountType, sizeof owner.key.account.accountType, event->accountType);
        copyText(owner.key.account.address, sizeof owner.key.account.address, event->address);
        // From here on the rules are not tied to the sender, so contactsOnly is decided by whether
        // a contact was found above.
        ZQ_RS rs = applyOwner(a, owner, known);
        if (rs != ZQ_RSNoError)
            return rs;
    }
    /* The user. */
    if (!a.stop) {
        // The user owner has no key parts, so the cleared structure with its type is the complete
        // owner.
        ZQ_Rule_Owner owner;
        memset(&owner, 0, sizeof owner);
        owner.type = ZQ_RULE_OWNER_USER;
        return applyOwner(a, owner, known);
    }
    return ZQ_RSNoError;
}

}  // namespace

/* ---- The rule store ---- */

ZQ_ENGINE_SINGLE_STORE_HANDLERS(Rule, store)

/* ---- Finds, query and release ---- */

ZQ_RS ZQ_Engine_RuleFind(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, const ZQ_Rule_Owner *ownerKey,
                         const ZQ_Time *timeKey, uint32_t flags, const ZQ_WCHAR **user, ZQ_Rule_Owner *owner,
                         ZQ_Time *time, ZQ_Rule **ownerInfo, ZQ_Res_Handle *ruleHandle)
{
    // Goes straight to the registered store, which handles all modes itself; the cache takes no
    // part in finds.
    return store.call("RuleFind", &ZQ_Engine_RuleFunctions::find, ZqStoreAnswer::WalkEnd, userHandle, userKey,
                      ownerKey, timeKey, flags, user, owner, time, ownerInfo, ruleHandle);
}

ZQ_RS ZQ_Engine_RuleFindType(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, const ZQ_Rule_Owner *ownerKey,
                             const ZQ_Time *timeKey, uint32_t flags, const ZQ_WCHAR **user, ZQ_Rule_Owner *owner,
                             ZQ_Time *time, ZQ_Rule **ownerInfo, ZQ_Res_Handle *ruleHandle)
{
    const char *op = "RuleFindType";
    // The key is dereferenced below, so null is refused here, and the handle is cleared so that
    // the caller is not left with an old value in it.
    if (ownerKey == nullptr) {
        if (ruleHandle != nullptr)
            *ruleHandle = ZQ_Res_Handle{0, 0};
        return failed(op, ZQ_RSInvalidParameter);
    }
    return findOwned(op, userHandle, userKey, *ownerKey, timeKey, flags, true, user, owner, time, ownerInfo,
                     ruleHandle);
}

ZQ_RS ZQ_Engine_RuleFindByUser(ZQ_Res_Handle userHandle, const ZQ_Time *timeKey, uint32_t flags,
                               ZQ_Rule_Owner *owner, ZQ_Time *time, ZQ_Rule **ownerInfo, ZQ_Res_Handle *ruleHandle)
{
    const ZQ_WCHAR *name = nullptr;
    // The owner's user is the one behind the handle, so the caller cannot name a different one.
    ZQ_RS rs = ZQ_Engine_UserQuery(userHandle, &name, nullptr, nullptr, nullptr);
    return findOwnedBy("RuleFindByUser", rs, name, ownerOfType(ZQ_RULE_OWNER_USER), userHandle, timeKey, flags, owner,
                       time, ownerInfo, ruleHandle);
}

ZQ_RS ZQ_Engine_RuleFindByAccount(ZQ_Res_Handle userHandle, ZQ_Res_Handle accountHandle, const ZQ_Time *timeKey,
                                  uint32_t flags, ZQ_Rule_Owner *owner, ZQ_Time *time, ZQ_Rule **ownerInfo,
                                  ZQ_Res_Handle *ruleHandle)
{
    const ZQ_WCHAR *name = nullptr;
    const char *accountType = nullptr, *address = nullptr;
    ZQ_RS rs = _ZQ_Engine_AccountLookup(accountHandle, &name, &accountType, &address);
    ZQ_Rule_Owner key = ownerOfType(ZQ_RULE_OWNER_ACCOUNT);
    // After a failed look-up the key stays empty, which does no harm because findOwnedBy returns
    // the error before it uses the key.
    if (rs == ZQ_RSNoError) {
        copyText(key.key.account.accountType, sizeof key.key.account.accountType, accountType);
        copyText(key.key.account.address, sizeof key.key.account.address, address);
    }
    return findOwnedBy("RuleFindByAccount", rs, name, key, userHandle, timeKey, flags, owner, time, ownerInfo,
                       ruleHandle);
}

ZQ_RS ZQ_Engine_RuleFindByContact(ZQ_Res_Handle userHandle, ZQ_Res_Handle contactHandle, const ZQ_Time *timeKey,
                                  uint32_t flags, ZQ_Rule_Owner *owner, ZQ_Time *time, ZQ_Rule **ownerInfo,
                                  ZQ_Res_Handle *ruleHandle)
{
    const ZQ_WCHAR *name = nullptr, *contact = nullptr;
    ZQ_RS rs = ZQ_Engine_ContactQuery(contactHandle, &name, &contact, nullptr, nullptr);
    ZQ_Rule_Owner key = ownerOfType(ZQ_RULE_OWNER_CONTACT);
    // The contact name is copied only after a successful query; otherwise findOwnedBy reports the
    // failure without reading the key.
    if (rs == ZQ_RSNoError)
        copyText(key.key.contact, 64, contact);
    return findOwnedBy("RuleFindByContact", rs, name, key, userHandle, timeKey, flags, owner, time, ownerInfo,
                       ruleHandle);
}

ZQ_RS ZQ_Engine_RuleFindByAddress(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, int32_t addressTypeKey,
                                  const char *addressKey, const ZQ_Time *timeKey, uint32_t flags,
                                  ZQ_Rule_Owner *owner, ZQ_Time *time, ZQ_Rule **ownerInfo,
                                  ZQ_Res_Handle *ruleHandle)
{
    const char *op = "RuleFindByAddress";
    ZQ_Rule_Owner key;
    memset(&key, 0, sizeof key);
    // An address that does not fit together with its terminator is refused, since copyText would
    // cut it and the find would then run on a different address.
    if (addressKey == nullptr || zqTextLength(addressKey, sizeof key.key.address.address) >=
                                     sizeof key.key.address.address) {
        if (ruleHandle != nullptr)
            *ruleHandle = ZQ_Res_Handle{0, 0};
        return failed(op, ZQ_RSInvalidParameter);
    }
    key.type = ZQ_RULE_OWNER_ADDRESS;
    key.key.address.addressType = addressTypeKey;
    // The address goes into the key as given; no normalising takes place here.
    copyText(key.key.address.address, sizeof key.key.address.address, addressKey);
    return findOwned(op, userHandle, userKey, key, timeKey, flags, false, nullptr, owner, time, ownerInfo,
                     ruleHandle);
}

ZQ_RS ZQ_Engine_RuleQuery(ZQ_Res_Handle ruleHandle, const ZQ_WCHAR **user, ZQ_Rule_Owner *owner, ZQ_Time *time,
                          ZQ_Rule **info)
{
    return store.call("RuleQuery", &ZQ_Engine_RuleFunctions::query, ZqStoreAnswer::Untraced, ruleHandle, user, owner,
                      time, info);
}

// Works in three steps: read the rule's key and content, let the store release the record, then
// bring the cache in line with the change the store reports.
ZQ_RS ZQ_Engine_RuleRelease(ZQ_Res_Handle ruleHandle, uint16_t commit, int32_t *change)
{
    const char *op = "RuleRelease";
    const ZQ_Engine_RuleFunctions *functions = nullptr;
    ZQ_RS rs = store.heldFunctionsFor(op, &functions);
    if (rs != ZQ_RSNoError)
        return rs;
    const ZQ_WCHAR *userView = nullptr;
    ZQ_Rule_Owner owner;
    memset(&owner, 0, sizeof owner);
    ZQ_Time time{};
    ZQ_Rule *info = nullptr;
    ZQ_WCHAR user[ZQ_ENGINE_USER_LEN] = {};
    ZQ_Rule rule;
    memset(&rule, 0, sizeof rule);
    // The reading must come before the release, after which the handle no longer gives access to
    // the record. A failed query does not stop the release; it just leaves nothing to update the
    // cache with.
    const bool held = functions->query(ruleHandle, &userView, &owner, &time, &info) == ZQ_RSNoError;
    if (held) {
        // User and rule are copied because both pointers belong to the record that is about to be
        // released.
        copyText(user, ZQ_ENGINE_USER_LEN, userView);
        if (info != nullptr)
            rule = *info;
    }
    int32_t changed = 0;
    // The change is needed here even when the caller passes no pointer for it, hence the local
    // variable. If the release fails, the cache stays as it was.
    rs = store.releaseReporting(op, *functions, ruleHandle, commit, change, &changed);
    if (rs != ZQ_RSNoError)
        return rs;
    if (!held)
        return ZQ_RSNoError;
    switch (changed) {
    case ZQ_ENGINE_CHANGE_ADDED:
    case ZQ_ENGINE_CHANGE_UPDATED:
        /* The rule as the store keeps it (it tidies the minute list); an
         * updated rule the cache missed is taken in. */
        storedRule(*functions, user, owner, time, &rule);
        rs = cacheAdd(user, owner, time, rule);
        // The store has already finished its release at this point, so an error from here concerns
        // the cache alone.
        if (rs != ZQ_RSNoError)
            return failed(op, rs);
        break;
    case ZQ_ENGINE_CHANGE_DELETED: {
        // The rule is looked up by the key read before the release, as the record itself is gone
        // by now.
        ZQ_Engine_RuleCachedUser *u = userFind(user);
        ZQ_Engine_RuleCachedOwner *o = u != nullptr ? ownerFind(u, owner) : nullptr;
        ZQ_Engine_RuleCachedRule *r = o != nullptr ? ruleFind(o, owner, time) : nullptr;
        if (r != nullptr) {
            ruleDestroy(r);
            cacheDropEmpty(u, o);
        } else {
            ZQ_TRACE_WARN(kTrace, "RuleCacheDelete: %s not cached", ZQ_Rule_OwnerToString(&owner));
        }
        break;
    }
    // A release that changed nothing leaves the cache alone.
    default:
        break;
    }
    return ZQ_RSNoError;
}

/* ---- The cache ---- */

ZQ_RS ZQ_Engine_RuleCacheLoad(void)
{
    const char *op = "RuleCacheLoad";
    ZQ_TRACE_INFO(kTrace, "%s", op);
    if (!initialized)
        return failed(op, ZQ_RSNotInitialized);
    // Starting from an empty cache means that a repeated load does not keep rules the store has
    // since dropped.
    cacheClear();
    return store.walkAsSystem(op, "no rule store", [op](const ZQ_Engine_RuleFunctions &functions,
                                                        ZqEngineSystemUser &system) -> ZQ_RS {
        ZQ_RS rs;
        // The walk continues from copies of the last key, because each record is released before
        // the next find.
        ZQ_WCHAR userKey[ZQ_ENGINE_USER_LEN] = {};
        ZQ_Rule_Owner ownerKey;
        memset(&ownerKey, 0, sizeof ownerKey);
        ZQ_Time timeKey{};
        const ZQ_Time *timeArg = nullptr;
        uint32_t mode = ZQ_ENGINE_FIND_FIRST;
        uint32_t count = 0;
        for (;;) {
            const ZQ_WCHAR *user = nullptr;
            ZQ_Rule_Owner owner;
            ZQ_Time time{};
            ZQ_Rule *info = nullptr;
            ZQ_Res_Handle record{0, 0};
            rs = functions.find(system.handle(), userKey, &ownerKey, timeArg, mode, &user, &owner, &time, &info,
                                &record);
            if (rs != ZQ_RSNoError)
                break;
            // The rule is added while its record is still open, and the status is tested after the
            // release below, so the record is given back even when adding fails.
            rs = cacheAdd(user, owner, time, *info);
            copyText(userKey, ZQ_ENGINE_USER_LEN, user);
            ownerKey = owner;
            timeKey = time;
            timeArg = &timeKey;
            functions.release(record, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
            if (rs != ZQ_RSNoError)
                break;
            count++;
            mode = ZQ_ENGINE_FIND_NEXT;
        }
        // The system user is ended once the last record is released, on the successful path and on
        // the failing one.
        system.end();
        // The walk has no other regular end than finding nothing more, so this status means
        // success and any other is a failure.
        if (rs != ZQ_RSNotFound)
            return failed(op, rs);
        ZQ_TRACE_INFO(kTrace, "%s: success, %u rules", op, count);
        return ZQ_RSNoError;
    });
}

/* ---- Applying rules ---- */

ZQ_RS ZQ_Engine_RuleApply(ZQ_Res_Handle userHandle, const ZQ_WCHAR *user, const ZQ_Time *journalTime,
                          const ZQ_Engine_TableJournalEntry *event)
{
    const char *op = "RuleApply";
    ZQ_TRACE_INFO(kTrace, "%s", op);
    if (!initialized)
        return failed(op, ZQ_RSNotInitialized);
    if (user == nullptr || event == nullptr || journalTime == nullptr)
        return failed(op, ZQ_RSInvalidParameter);
    Application a;
    a.userHandle = userHandle;
    a.user = user;
    a.journalTime = *journalTime;
    a.message = event->file[0] != 0;
    a.system = (event->type & 0x8u) != 0;
    a.stop = false;
    // The clock is read once, so all targets of the event are timed from the same moment.
    ZQ_Engine_ClockWall(&a.now);
    ZQ_Time local;
    _ZQ_Engine_ClockWallLocal(&local);
    // A local time of 10:30:30 is 37830 seconds into the day, and the division drops the half
    // minute to give 630.
    a.minute = static_cast<int32_t>((local.secs % 86400) / 60);
    a.targets = nullptr;
    ZQ_RS rs = ZQ_HashTable_Create(targetCode, targetEquals, kTableSize, &a.targets);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    // The targets are collected completely before any record is written, so a failure during the
    // walk queues nothing. The error is not returned yet, because the targets found so far still
    // have to be destroyed below.
    rs = applyOwners(a, event);
    /* A target whose record cannot be written fails the application: the
     * event is not delivered as the rules say (the submission drops what
     * was written with it). */
    for (ZQ_Engine_RuleAccount *t : a.order) {
        // After the first failure the loop goes on merely to destroy the remaining targets.
        if (rs == ZQ_RSNoError) {
            rs = targetQueue(a, t);
            if (rs != ZQ_RSNoError)
                ZQ_TRACE_FAIL(kTrace, "RuleApply: %s:%s not queued (%s)", t->accountType, t->address,
                              ZQ_RS_ToString(rs));
        }
        ZQ_Res_Handle h = t->handle;
        ZQ_Res_Destroy(ZQ_RES_TYPE_RULE_ACCOUNT, &h);
    }
    ZQ_HashTable_Destroy(&a.targets);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    ZQ_TRACE_INFO(kTrace, "%s: success, %u targets", op, static_cast<unsigned>(a.order.size()));
    return ZQ_RSNoError;
}

/* ---- Component ---- */

ZQ_RS _ZQ_Engine_RuleLibStart(void)
{
    const char *op = "RuleLibStart";
    // A second start without a stop in between changes nothing and succeeds.
    if (initialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO(kTrace, "%s", op);
    ZQ_RS rs = zqEngineTableAndTypesCreate(
        userCode, userEquals, kTableSize, &users,
        {
            {ZQ_RES_TYPE_RULE_HANDLER, "Rule Handler", sizeof(ZQ_Engine_RuleHandler)},
            {ZQ_RES_TYPE_RULE_ACCOUNT, "Rule Account", sizeof(ZQ_Engine_RuleAccount)},
            {ZQ_RES_TYPE_RULE_CACHED_USER, "Rule Chached User", sizeof(ZQ_Engine_RuleCachedUser)},
            {ZQ_RES_TYPE_RULE_CACHED_OWNER, "Rule Chached Owner", sizeof(ZQ_Engine_RuleCachedOwner)},
            {ZQ_RES_TYPE_RULE_CACHED_RULE, "Rule Cached Rule", sizeof(ZQ_Engine_RuleCachedRule)},
        });
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    // The registration starts out empty before the component counts as started.
    store.forget();
    initialized = true;
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_RuleLibStop(void)
{
    const char *op = "RuleLibStop";
    if (!initialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO(kTrace, "%s", op);
    // Has to come first, because it needs the users table and the resource types, which are
    // removed below.
    cacheClear();
    initialized = false;
    ZQ_HashTable_Destroy(&users);
    // Records left over of these two types are destroyed before the types themselves are removed.
    zqEngineResDestroyAll(ZQ_RES_TYPE_RULE_ACCOUNT);
    zqEngineResDestroyAll(ZQ_RES_TYPE_RULE_HANDLER);
    // The handler records are gone, so the registration must not keep referring to one.
    store.forget();
    const ZQ_RS result =
        zqEngineResTypesDestroy({ZQ_RES_TYPE_RULE_ACCOUNT, ZQ_RES_TYPE_RULE_CACHED_RULE, ZQ_RES_TYPE_RULE_CACHED_OWNER,
                                 ZQ_RES_TYPE_RULE_CACHED_USER, ZQ_RES_TYPE_RULE_HANDLER});
    // The component already counts as stopped here, so the error is reported but a second stop
    // would return at once.
    if (result != ZQ_RSNoError)
        return failed(op, result);
    return ZQ_RSNoError;
}
