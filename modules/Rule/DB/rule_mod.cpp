/* The rule store: every user's rules in table 12, keyed by the user, the
 * rule's owner (an address, a contact, an account or the user itself) and a
 * time stamp that tells the rules of one owner apart; the entry is the rule.
 * It follows the store module pattern and adds six find modes that keep a
 * walk within one owner (8, 10, 12) or one owner type (9, 11, 13), the
 * normalisation of the rule's minute list at commit, and the change code
 * every release reports to the engine's rule cache.
 *
 * Finds in modes 1 to 7 stay within the search user's rules, except for a
 * signed-on administrator: the engine's rule cache load walks every user's
 * rules as the system user with modes 1 and 3. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zq_rule_store.h"
#include "zq_store_entry.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "Rule:DB";

/* The held record. */
struct ZQ_Rule_DBRec {
    ZQ_Res_Handle handle;
    ZQ_Res_Handle owner;
    uint8_t isNew;
    ZQ_Engine_TableRuleKey rule;
    ZQ_Rule info;
};
ZQ_STORE_HELD_CHECK(ZQ_Rule_DBRec);

/* The per-caller cache entry. */
typedef ZQ_StoreTable ZQ_Rule_Table;

/* The time of a walk's start within an owner. */
const ZQ_Time nullTime = {0, 0};

/* Largest minute of the day plus one. */
constexpr uint32_t kMinutesPerDay = 1440;

/* Where a find's key starts. */
enum class Start {
    Given,      /* the owner and time as given */
    OwnerStart, /* the given owner from time 0 (mode 1 on own rules) */
    UserFirst,  /* the user's first key (mode 1 on another user's rules) */
    BehindUser, /* just behind the user's last key (mode 2) */
};

/* What a record found must pass besides belonging to the search user. */
enum class Test {
    None,
    Owner,     /* its owner equals the owner key in every byte */
    OwnerType, /* its owner has the owner key's type */
};

/* The store's own key arguments of a find. */
struct RuleKeyArgs {
    const ZQ_Rule_Owner *owner;
    const ZQ_Time *time;
    Start start;
};

/* The test of the find under way, for afterFind (one find at a time: only
 * the dispatcher thread comes here and nothing inside a find calls back). */
struct FindTest {
    Test test;
    const ZQ_Rule_Owner *owner;
};
const FindTest *g_test = nullptr;

ZQ_Rule_DBRec *held(void *rec)
{
    return static_cast<ZQ_Rule_DBRec *>(rec);
}

bool sameUser(const ZQ_WCHAR *a, const ZQ_WCHAR *b)
{
    return a != nullptr && b != nullptr && ZQ_Store_SameWide(a, b, ZQ_ENGINE_USER_LEN);
}

ZQ_RS keyBuild(void *key, const ZQ_WCHAR *searchUser, const void *keyArgs)
{
    ZQ_Engine_TableRuleKey *k = static_cast<ZQ_Engine_TableRuleKey *>(key);
    const RuleKeyArgs *a = static_cast<const RuleKeyArgs *>(keyArgs);
    if (a->owner == nullptr || (a->time == nullptr && a->start == Start::Given))
        return ZQ_RSInvalidParameter;
    ZQ_RS rs = ZQ_Store_CopyWide(k->user, ZQ_ENGINE_USER_LEN, searchUser);
    if (rs != ZQ_RSNoError)
        return rs;
    switch (a->start) {
    case Start::Given:
        /* The owner is taken whole, every byte of its union included. */
        memcpy(&k->owner, a->owner, sizeof k->owner);
        k->time = *a->time;
        break;
    case Start::OwnerStart:
        memcpy(&k->owner, a->owner, sizeof k->owner);
        k->time = nullTime;
        break;
    case Start::UserFirst:
        break;
    case Start::BehindUser:
        /* The user's terminator becomes unit 1: the key sorts after every
         * key of the user and before the next user's. */
        k->user[ZQ_Store_WideLength(k->user, ZQ_ENGINE_USER_LEN)] = 1;
        break;
    }
    return ZQ_RSNoError;
}

/* The fields behind the user, for the key of an update or a delete. */
ZQ_RS keyRest(ZQ_Engine_TableRuleKey *d, const ZQ_Engine_TableRuleKey *s)
{
    memcpy(&d->owner, &s->owner, sizeof d->owner);
    d->time = s->time;
    return ZQ_RSNoError;
}

constexpr auto keyClean = ZQ_Store_KeyClean<ZQ_Engine_TableRuleKey, keyRest>;

void keyText(const void *key, char *text, size_t size)
{
    const ZQ_Engine_TableRuleKey *k = static_cast<const ZQ_Engine_TableRuleKey *>(key);
    snprintf(text, size, "%s %d.%06d", ZQ_Rule_OwnerToString(&k->owner), k->time.secs, k->time.msecs);
}

void argsText(const void *keyArgs, char *text, size_t size)
{
    const RuleKeyArgs *a = static_cast<const RuleKeyArgs *>(keyArgs);
    if (a->owner == nullptr)
        snprintf(text, size, "<no owner>");
    else
        snprintf(text, size, "%s", ZQ_Rule_OwnerToString(a->owner));
}

/* After the table find: the test of modes 8 to 13 (the user was checked by
 * the pattern). Rules have no item message. */
ZQ_RS afterFind(ZQ_StoreModule *, void *rec)
{
    if (g_test == nullptr)
        return ZQ_RSNoError;
    const ZQ_Rule_Owner &found = held(rec)->rule.owner;
    switch (g_test->test) {
    case Test::None:
        break;
    case Test::Owner:
        if (memcmp(&found, g_test->owner, sizeof found) != 0)
            return ZQ_RSNotFound;
        break;
    case Test::OwnerType:
        if (found.type != g_test->owner->type)
            return ZQ_RSNotFound;
        break;
    }
    return ZQ_RSNoError;
}

/* The sort order of the minute list. */
int ZQ_Rule_TimeCompare(const void *left, const void *right)
{
    const uint32_t l = *static_cast<const uint32_t *>(left), r = *static_cast<const uint32_t *>(right);
    return l < r ? -1 : l > r ? 1 : 0;
}

/* All 32 entries count, whatever timesCount says: sorted, each minute of
 * the day from 1 to 1439 kept once at the front, zeros behind. */
void normalizeTimes(ZQ_Rule *rule)
{
    qsort(rule->times, ZQ_RULE_TIMES_MAX, sizeof rule->times[0], ZQ_Rule_TimeCompare);
    uint32_t count = 0, previous = 0;
    for (uint32_t i = 0; i < ZQ_RULE_TIMES_MAX; i++) {
        const uint32_t t = rule->times[i];
        if (t != 0 && t < kMinutesPerDay && (i == 0 || t != previous))
            rule->times[count++] = t;
        previous = t;
    }
    for (uint32_t i = count; i < ZQ_RULE_TIMES_MAX; i++)
        rule->times[i] = 0;
    rule->timesCount = count;
}

ZQ_RS commit(ZQ_StoreModule *m, void *rec)
{
    normalizeTimes(&held(rec)->info);
    return ZQ_Store_CommitDefault(m, rec);
}

extern ZQ_StoreModule g_store;

void views(ZQ_Rule_DBRec *rec, const ZQ_WCHAR **user, ZQ_Rule_Owner *owner, ZQ_Time *time, ZQ_Rule **info)
{
    ZQ_Store_Views(&g_store, rec, user, info);
    ZQ_Store_Out(owner, rec->rule.owner);
    ZQ_Store_Out(time, rec->rule.time);
}

ZQ_RS findFailed(ZQ_RS rs)
{
    ZQ_TRACE_FAIL(kTrace, "Find: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

ZQ_RS ZQ_Rule_Find(ZQ_Res_Handle currentHandle, const ZQ_WCHAR *user, const ZQ_Rule_Owner *owner,
                   const ZQ_Time *time, uint32_t flags, const ZQ_WCHAR **outUser, ZQ_Rule_Owner *outOwner,
                   ZQ_Time *outTime, ZQ_Rule **info, ZQ_Res_Handle *handle)
{
    if (handle == nullptr)
        return findFailed(ZQ_RSInvalidParameter);
    *handle = ZQ_Res_Handle{0, 0};
    if (flags < ZQ_ENGINE_FIND_FIRST || flags > ZQ_ENGINE_RULE_FIND_PREVIOUS_OWNER_TYPE)
        return findFailed(ZQ_RSInvalidParameter);

    ZQ_StoreCaller caller;
    ZQ_RS rs = ZQ_Store_CallerQuery(currentHandle, &caller);
    if (rs != ZQ_RSNoError)
        return findFailed(rs);
    const bool administrator = caller.signedOn && caller.administrator;
    const bool own = sameUser(ZQ_Store_SearchUser(&caller, user), caller.name);

    /* The table's mode, where the key starts and the test of the record. */
    RuleKeyArgs args{owner, time, Start::Given};
    FindTest test{Test::None, owner};
    uint32_t mode = flags;
    switch (flags) {
    case ZQ_ENGINE_FIND_FIRST:
        mode = ZQ_ENGINE_FIND_SCAN;
        args.start = own ? Start::OwnerStart : Start::UserFirst;
        break;
    case ZQ_ENGINE_FIND_LAST:
        mode = ZQ_ENGINE_FIND_PREVIOUS;
        args.start = Start::BehindUser;
        break;
    case ZQ_ENGINE_RULE_FIND_SCAN_OWNER:
    case ZQ_ENGINE_RULE_FIND_SCAN_OWNER_TYPE:
        mode = ZQ_ENGINE_FIND_SCAN;
        break;
    case ZQ_ENGINE_RULE_FIND_NEXT_OWNER:
    case ZQ_ENGINE_RULE_FIND_NEXT_OWNER_TYPE:
        mode = ZQ_ENGINE_FIND_NEXT;
        break;
    case ZQ_ENGINE_RULE_FIND_PREVIOUS_OWNER:
    case ZQ_ENGINE_RULE_FIND_PREVIOUS_OWNER_TYPE:
        mode = ZQ_ENGINE_FIND_PREVIOUS;
        break;
    default:
        break;
    }
    if (flags >= ZQ_ENGINE_RULE_FIND_SCAN_OWNER)
        test.test = (flags - ZQ_ENGINE_RULE_FIND_SCAN_OWNER) % 2 == 0 ? Test::Owner : Test::OwnerType;
    else if (administrator)
        mode |= ZQ_ENGINE_FIND_ALL_USERS;

    g_test = &test;
    rs = ZQ_Store_FindOut<ZQ_Rule_DBRec>(&g_store, {currentHandle, user, &args, mode}, handle,
                                         ZQ_STORE_MISSING_TRACED,
                                         [&](ZQ_Rule_DBRec *r) { views(r, outUser, outOwner, outTime, info); });
    g_test = nullptr;
    return rs;
}

ZQ_RS ZQ_Rule_Query(ZQ_Res_Handle handle, const ZQ_WCHAR **user, ZQ_Rule_Owner *owner, ZQ_Time *time,
                    ZQ_Rule **info)
{
    return ZQ_Store_QueryOut<ZQ_Rule_DBRec>(&g_store, handle,
                                            [&](ZQ_Rule_DBRec *r) { views(r, user, owner, time, info); });
}

/* A commit or delete without credentials ends as an abandon: nothing
 * changed, and the caller is told with ZQ_RSNotAuthorized. */
ZQ_RS ZQ_Rule_Release(ZQ_Res_Handle handle, uint16_t commit, int32_t *change)
{
    return ZQ_Store_ReleaseChange(&g_store, handle, commit, change);
}

using Handlers = ZQ_StoreHandlers<ZQ_Engine_RuleHandlerAdd, ZQ_Engine_RuleHandlerRemove, ZQ_Rule_Find, ZQ_Rule_Query,
                                  ZQ_Rule_Release>;

/* Rules have no items. */
ZQ_StoreModule g_store = {
    kTrace, "Rule", "Rule Table", nullptr, 0, ZQ_STORE_LAYOUT_FIXED(ZQ_Rule_DBRec, rule, info),
    1, {{ZQ_ENGINE_TABLE_RULES, ZQ_Store_Notify<&g_store, 0>}},
    ZQ_STORE_FINDER_ANY, ZQ_STORE_SEARCH_USER,
    ZQ_STORE_MODE1_SCAN_KEEP, /* modes 1 and 2 reach the pattern rewritten */
    ZQ_STORE_CREDENTIALS_OWNER,
    1, /* an administrator's modes 1 to 7 cross users */
    Handlers::hooks(nullptr, keyBuild, keyClean, nullptr, keyText, argsText, afterFind, commit, nullptr, nullptr),
    {}};

}  // namespace

ZQ_STORE_MODULE(Rule, g_store, "rule store, revision 1")
