/* Profiles: the profile store's registration, the forwarding of its
 * operations and the activation that switches a user's accounts and rules
 * on and off as a profile lists them. */
#include <new>
#include <string.h>

#include "engine_failed.h"
#include "engine_hash.h"
#include "engine_internal.h"
#include "store_facade.h"
#include "zq_account.h"
#include "zq_hash.h"
#include "zq_profile.h"
#include "zq_res.h"
#include "zq_rule_store.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_trace.h"
#include "profile_internal.h"

namespace {

// Forwards profile operations to a single registered set of store functions and, on activation,
// brings a user's accounts and rules in line with a profile. Activation works on a hash table of
// references. The profile's elements go in first, marked active and without a record; then the
// user's accounts and rules are walked and their open records attached. Only when everything is
// collected are the inactive flags written, those to switch off before those to switch on. The
// order of the collecting steps matters, because a record counts as listed only if its reference
// is already in the table.
const char kTrace[] = "Engine:Profile";

// Multiplier for the integer parts of a hash code. The products are unsigned and may wrap, which
// does no harm in a hash.
constexpr uint32_t K = 0x9E3779B7u;

/* The single registration of the profile store; its resource type comes
 * and goes with the component. */
ZqEngineSingleStore<ZQ_Engine_ProfileHandler, ZQ_Engine_ProfileFunctions> store{
    kTrace, ZQ_RES_TYPE_PROFILE_HANDLER, ZQ_RSNotInitialized, ZqStoreRemoval::Quiet};

ZQ_ENGINE_FAILED_HELPER(kTrace)

uint32_t textCode(const char *text, size_t size)
{
    // Stops at the terminator or at the end of the field, so a field filled to its last byte is
    // not read beyond its size.
    return ZQ_HashTable_StringCodeCompute(text, strnlen(text, size));
}

uint32_t wideCode(const ZQ_WCHAR *text, size_t size)
{
    size_t n = 0;
    while (n < size && text[n] != 0)
        n++;
    return ZQ_HashTable_WStringCodeCompute(text, n);
}

// Stops at the terminator, like textCode: bytes behind it count in neither, so equal texts also
// get equal codes.
bool sameText(const char *a, const char *b, size_t size)
{
    return strncmp(a, b, size) == 0;
}

bool sameWide(const ZQ_WCHAR *a, const ZQ_WCHAR *b, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        if (a[i] != b[i])
            return false;
        // Both texts end here, since the units have just been found equal; what follows the
        // terminator is ignored, as in wideCode.
        if (a[i] == 0)
            break;
    }
    return true;
}

// The hash table passes stored entries and search keys alike through here, so a key has to be a
// whole ZQ_Engine_ProfileActive, as find builds it.
const ZQ_Engine_TableProfileRef &infoOf(const void *elem)
{
    return static_cast<const ZQ_Engine_ProfileActive *>(elem)->info;
}

/* The working table of one activation. It owns its entries and, until they
 * are applied, the account and rule records they hold: whatever is still in
 * it when it ends is abandoned and freed, so an activation that stops
 * part-way leaves nothing open. */
class ActiveTable {
public:
    ActiveTable() = default;
    ActiveTable(const ActiveTable &) = delete;
    ActiveTable &operator=(const ActiveTable &) = delete;

    ~ActiveTable()
    {
        if (table_ == nullptr)
            return;
        ZQ_HashTable_Iterate(table_, [](void *, void *elem) -> int {
            // Entries without a record pass through release untouched; for the others the record
            // is let go without a write.
            release(static_cast<ZQ_Engine_ProfileActive *>(elem), ZQ_ENGINE_RELEASE_ABANDON);
            delete static_cast<ZQ_Engine_ProfileActive *>(elem);
            return ZQ_HASHTABLE_ITERATE_DELETE;
        }, nullptr);
        ZQ_HashTable_Destroy(&table_);
    }

    // Has to succeed before find, add, enter or apply is used, as they work on table_ without
    // testing it.
    ZQ_RS create()
    {
        return ZQ_HashTable_Create(ZQ_Engine_ProfileActiveCode, ZQ_Engine_ProfileActiveEqual,
                                   ZQ_ENGINE_PROFILE_ACTIVE_BUCKETS, &table_);
    }

    /* The entry of a reference, or NULL. */
    ZQ_Engine_ProfileActive *find(const ZQ_Engine_TableProfileRef &info)
    {
        ZQ_Engine_ProfileActive key{};
        key.info = info;
        void *found = nullptr;
        if (ZQ_HashTable_Find(table_, &key, &found) != ZQ_RSNoError)
            return nullptr;
        return static_cast<ZQ_Engine_ProfileActive *>(found);
    }

    /* A new entry; the table grows when it is full. */
    ZQ_RS add(const ZQ_Engine_TableProfileRef &info, ZQ_Res_Handle handle, uint8_t active)
    {
        // Does not release the handle when it fails; that is left to enter, the caller that passes
        // an open record.
        ZQ_Engine_ProfileActive *entry = new (std::nothrow) ZQ_Engine_ProfileActive();
        if (entry == nullptr)
            return ZQ_RSOutOfMemory;
        entry->info = info;
        entry->elemHandle = handle;
        entry->active = active;
        ZQ_RS rs = ZQ_HashTable_InsertGrowing(table_, entry);
        if (rs != ZQ_RSNoError)
            delete entry;
        return rs;
    }

    /* A record found by a collection step: the entry of a listed record
     * takes its handle, an unlisted one becomes an inactive entry. The
     * record is abandoned when it cannot be entered. */
    ZQ_RS enter(const ZQ_Engine_TableProfileRef &info, ZQ_Res_Handle handle)
    {
        ZQ_Engine_ProfileActive *entry = find(info);
        ZQ_RS rs = ZQ_RSNoError;
        // A listed element waits with a null handle. Taking the record leaves its active flag at
        // 1, which is what later separates listed from unlisted records.
        if (entry != nullptr && ZQ_Res_HandleIsNull(entry->elemHandle))
            entry->elemHandle = handle;
        else
            rs = entry != nullptr ? ZQ_RSAlreadyExists : add(info, handle, 0);
        if (rs != ZQ_RSNoError) {
            // A temporary entry, so that release can pick the account or the rule call by type.
            // Without it the record would stay open, as no table entry holds it.
            ZQ_Engine_ProfileActive lost{info, handle, 0};
            release(&lost, ZQ_ENGINE_RELEASE_ABANDON);
        }
        return rs;
    }

    /* Applies and frees the entries whose active flag is the one given
     * (any: all of them); an entry whose write fails is reported to
     * refused (when given) and the rest are applied all the same; the
     * first failure is the result. */
    ZQ_RS apply(bool all, uint8_t active, ZQ_Engine_ProfileRefusedFunc refused, void *refusedTag)
    {
        Pass pass{all, active, ZQ_RSNoError, refused, refusedTag};
        ZQ_HashTable_Iterate(table_, [](void *tag, void *elem) -> int {
            Pass *p = static_cast<Pass *>(tag);
            auto *entry = static_cast<ZQ_Engine_ProfileActive *>(elem);
            // Returning 0 keeps the entry in the table for a later pass. Activation relies on
            // this: its first pass takes the entries with active 0, its second takes whatever
            // remains.
            if (!p->all && entry->active != p->active)
                return 0;
            ZQ_RS rs = applyOne(entry, *p);
            if (rs != ZQ_RSNoError && p->first == ZQ_RSNoError)
                p->first = rs;
            // The entry goes whether or not its write succeeded, so a refused record is not tried
            // again by the next pass or by the destructor.
            delete entry;
            return ZQ_HASHTABLE_ITERATE_DELETE;
        }, &pass);
        return pass.first;
    }

private:
    struct Pass {
        bool all;
        uint8_t active;
        // The first failure of the pass; later ones reach refused but do not replace it.
        ZQ_RS first;
        ZQ_Engine_ProfileRefusedFunc refused;
        void *tag;
    };

    /* Ends the hold of an entry's record with the release code. */
    static ZQ_RS release(ZQ_Engine_ProfileActive *entry, uint16_t commit)
    {
        // A listed element for which no record was found; there is nothing to end.
        if (ZQ_Res_HandleIsNull(entry->elemHandle))
            return ZQ_RSNoError;
        ZQ_Res_Handle handle = entry->elemHandle;
        // Cleared before the call, so that a record is released once even if its release fails and
        // the entry is met again.
        entry->elemHandle = ZQ_Res_Handle{0, 0};
        if (entry->info.type == ZQ_ENGINE_PROFILE_REF_ACCOUNT)
            return ZQ_Engine_AccountRelease(handle, commit);
        return ZQ_Engine_RuleRelease(handle, commit, nullptr);
    }

    /* Writes the record only when its state changes, a write that fails
     * reported to the pass's refused; a record that cannot be queried (a
     * listed one that no longer exists) is skipped. */
    static ZQ_RS applyOne(ZQ_Engine_ProfileActive *entry, const Pass &pass)
    {
        // Points into the record queried below, so it must be written before the record is
        // released. It stays null if the query yields nothing.
        uint8_t *inactive = nullptr;
        ZQ_RS rs;
        if (entry->info.type == ZQ_ENGINE_PROFILE_REF_ACCOUNT) {
            ZQ_Engine_TableAccountEntry *info = nullptr;
            rs = ZQ_Engine_AccountQuery(entry->elemHandle, nullptr, nullptr, nullptr, &info, nullptr, nullptr);
            if (rs == ZQ_RSNoError && info != nullptr)
                inactive = &info->inactive;
        } else {
            ZQ_Rule *rule = nullptr;
            rs = ZQ_Engine_RuleQuery(entry->elemHandle, nullptr, nullptr, nullptr, &rule);
            if (rs == ZQ_RSNoError && rule != nullptr)
                inactive = &rule->inactive;
        }
        if (inactive == nullptr) {
            release(entry, ZQ_ENGINE_RELEASE_ABANDON);
            return ZQ_RSNoError;
        }
        // The record stores the opposite sense: a listed entry (active 1) wants inactive 0, an
        // unlisted one wants 1.
        const uint8_t wanted = entry->active ? 0 : 1;
        // Compared as true or false, because any nonzero flag means inactive. A listed record with
        // inactive 0 is already right and is let go without a write; one with inactive 1 is set to
        // 0 and committed.
        if ((*inactive != 0) == (wanted != 0))
            return release(entry, ZQ_ENGINE_RELEASE_ABANDON);
        *inactive = wanted;
        rs = release(entry, ZQ_ENGINE_RELEASE_COMMIT);
        // release clears only the handle, so the reference can still be passed on to say which
        // record was refused.
        if (rs != ZQ_RSNoError && pass.refused != nullptr)
            pass.refused(pass.tag, &entry->info, entry->active, rs);
        return rs;
    }

    // Null until create succeeds; the destructor then has nothing to do.
    ZQ_HashTableTag *table_ = nullptr;
};

/* Step 2: every element of the profile, listed as active. */
ZQ_RS collectProfile(ActiveTable &table, ZQ_Res_Handle profileHandle)
{
    // Both functions are fetched before the walk, because each element found has to be released
    // again.
    auto elemFind = store.slot(&ZQ_Engine_ProfileFunctions::elemFind);
    auto elemRelease = store.slot(&ZQ_Engine_ProfileFunctions::elemRelease);
    if (elemFind == nullptr || elemRelease == nullptr)
        return ZQ_RSNotInitialized;
    ZQ_Engine_TableProfileRef from{}, ref{};
    ZQ_Res_Handle elem{0, 0};
    uint32_t mode = ZQ_ENGINE_FIND_FIRST;
    ZQ_RS rs;
    while ((rs = elemFind(profileHandle, &from, mode, &ref, nullptr, &elem)) == ZQ_RSNoError) {
        // Only the reference is needed, so the element is let go at once and its handle is not
        // kept.
        elemRelease(elem, ZQ_ENGINE_RELEASE_ABANDON);
        // A reference listed twice keeps a single entry. The null handle marks it as still waiting
        // for its record.
        if (table.find(ref) == nullptr) {
            rs = table.add(ref, ZQ_Res_Handle{0, 0}, 1);
            if (rs != ZQ_RSNoError)
                return rs;
        }
        // Copied to serve as the key of the next step, because the call writes its answer into
        // ref.
        from = ref;
        mode = ZQ_ENGINE_FIND_NEXT;
    }
    // Running out of elements is the normal end, also for a profile that has none; in that case
    // every account and rule is switched off.
    return rs == ZQ_RSNotFound ? ZQ_RSNoError : rs;
}

/* Step 3: every account of the user, its record kept open. */
ZQ_RS collectAccounts(ActiveTable &table, ZQ_Res_Handle userHandle)
{
    // Starts zeroed. strncpy leaves the last byte of each field alone, so that zero ends a name
    // that fills its field.
    ZQ_Engine_TableProfileRef ref{};
    ref.type = ZQ_ENGINE_PROFILE_REF_ACCOUNT;
    const char *type = nullptr, *address = nullptr;
    ZQ_Res_Handle handle{0, 0};
    ZQ_RS rs = ZQ_Engine_AccountFind(userHandle, nullptr, "", "", ZQ_ENGINE_FIND_FIRST, nullptr, &type, &address,
                                     nullptr, nullptr, &handle);
    while (rs == ZQ_RSNoError) {
        // The names are taken over before enter, which may release the record they were delivered
        // with.
        strncpy(ref.elem.account.accountType, type, sizeof ref.elem.account.accountType - 1);
        strncpy(ref.elem.account.address, address, sizeof ref.elem.account.address - 1);
        // On success the table owns the open record; on failure enter has already abandoned it, so
        // leaving the loop loses nothing.
        rs = table.enter(ref, handle);
        if (rs != ZQ_RSNoError)
            break;
        rs = ZQ_Engine_AccountFind(userHandle, nullptr, ref.elem.account.accountType, ref.elem.account.address,
                                   ZQ_ENGINE_FIND_NEXT, nullptr, &type, &address, nullptr, nullptr, &handle);
        // Only after the look-up, which used these names as its key. Clearing elem restores the
        // zeros the next copies rely on, while ref.type lies outside it and is kept.
        memset(&ref.elem, 0, sizeof ref.elem);
    }
    if (rs == ZQ_RSNotFound)
        return ZQ_RSNoError;
    return failed("ProfileActiveAccounts", rs);
}

/* Step 4: every rule of the user, owner type by owner type, its record
 * kept open. */
ZQ_RS collectRules(ActiveTable &table, ZQ_Res_Handle userHandle)
{
    static const int32_t ownerTypes[] = {ZQ_RULE_OWNER_USER, ZQ_RULE_OWNER_ACCOUNT, ZQ_RULE_OWNER_CONTACT,
                                         ZQ_RULE_OWNER_ADDRESS};
    // Each owner type is a walk of its own, starting from an owner with nothing but its type set
    // and a time of 0.
    for (int32_t ownerType : ownerTypes) {
        ZQ_Engine_TableProfileRef ref{};
        ref.type = ZQ_ENGINE_PROFILE_REF_RULE;
        ZQ_Rule_Owner owner{};
        owner.type = ownerType;
        ZQ_Time time{0, 0};
        ZQ_Res_Handle handle{0, 0};
        ZQ_RS rs = ZQ_Engine_RuleFind(userHandle, nullptr, &owner, &time, ZQ_ENGINE_RULE_FIND_SCAN_OWNER_TYPE, nullptr,
                                      &ref.elem.rule.owner, &ref.elem.rule.time, nullptr, &handle);
        while (rs == ZQ_RSNoError) {
            rs = table.enter(ref, handle);
            if (rs != ZQ_RSNoError)
                break;
            // Owner and time together are the position of the walk. They are moved out of ref
            // because the next call writes its answer there.
            owner = ref.elem.rule.owner;
            time = ref.elem.rule.time;
            memset(&ref.elem, 0, sizeof ref.elem);
            rs = ZQ_Engine_RuleFind(userHandle, nullptr, &owner, &time, ZQ_ENGINE_RULE_FIND_NEXT_OWNER_TYPE, nullptr,
                                    &ref.elem.rule.owner, &ref.elem.rule.time, nullptr, &handle);
        }
        // ZQ_RSNotFound ends just this owner type, and the loop goes on to the next. Any other
        // status, whether from a look-up or from enter, stops the collection.
        if (rs != ZQ_RSNotFound)
            return failed("ProfileActiveRules", rs);
    }
    return ZQ_RSNoError;
}

}  // namespace

/* ---- Working entries ---- */

uint32_t ZQ_Engine_ProfileActiveCode(const void *elem)
{
    // Hashes the reference alone; the handle changes while the entry is in the table. It may use
    // no field that ZQ_Engine_ProfileActiveEqual ignores, or equal references could get different
    // codes and a listed record would pass for an unlisted one.
    const ZQ_Engine_TableProfileRef &r = infoOf(elem);
    uint32_t code = static_cast<uint32_t>(r.type) * K;
    if (r.type == ZQ_ENGINE_PROFILE_REF_ACCOUNT) {
        code += textCode(r.elem.account.accountType, sizeof r.elem.account.accountType);
        code += textCode(r.elem.account.address, sizeof r.elem.account.address);
        return code;
    }
    // A type other than account or rule is coded by its type alone, which agrees with the
    // comparison: it calls all references of such a type equal.
    if (r.type != ZQ_ENGINE_PROFILE_REF_RULE)
        return code;
    const ZQ_Rule_Owner &o = r.elem.rule.owner;
    code += static_cast<uint32_t>(o.type) * K;
    switch (o.type) {
    case ZQ_RULE_OWNER_ADDRESS:
        code += static_cast<uint32_t>(o.key.address.addressType) * K;
        code += textCode(o.key.address.address, sizeof o.key.address.address);
        break;
    case ZQ_RULE_OWNER_CONTACT:
        code += wideCode(o.key.contact, sizeof o.key.contact / sizeof o.key.contact[0]);
        break;
    case ZQ_RULE_OWNER_ACCOUNT:
        code += textCode(o.key.account.accountType, sizeof o.key.account.accountType);
        code += textCode(o.key.account.address, sizeof o.key.account.address);
        break;
    // An owner of another type, such as the user, adds no key of its own; its rules differ by
    // their time.
    default:
        break;
    }
    // Each part is made unsigned before the addition, so the sum may wrap. The times 5 s 7 ms and
    // 7 s 5 ms give the same code and are told apart by the comparison.
    code += (static_cast<uint32_t>(r.elem.rule.time.secs) + static_cast<uint32_t>(r.elem.rule.time.msecs)) * K;
    return code;
}

ZQ_BOOL ZQ_Engine_ProfileActiveEqual(const void *stored, const void *key)
{
    const ZQ_Engine_TableProfileRef &a = infoOf(stored), &b = infoOf(key);
    // Settles which member of elem is in use before it is read.
    if (a.type != b.type)
        return FALSE;
    if (a.type == ZQ_ENGINE_PROFILE_REF_ACCOUNT) {
        const auto &x = a.elem.account, &y = b.elem.account;
        return sameText(x.accountType, y.accountType, sizeof x.accountType) &&
               sameText(x.address, y.address, sizeof x.address);
    }
    if (a.type != ZQ_ENGINE_PROFILE_REF_RULE)
        return TRUE;
    const ZQ_Rule_Owner &x = a.elem.rule.owner, &y = b.elem.rule.owner;
    if (x.type != y.type)
        return FALSE;
    // The owner's key is compared by the fields that belong to its type; a new owner type with a
    // key needs a case both here and in the hash code.
    switch (x.type) {
    case ZQ_RULE_OWNER_ADDRESS:
        if (x.key.address.addressType != y.key.address.addressType ||
            !sameText(x.key.address.address, y.key.address.address, sizeof x.key.address.address))
            return FALSE;
        break;
    case ZQ_RULE_OWNER_CONTACT:
        if (!sameWide(x.key.contact, y.key.contact, sizeof x.key.contact / sizeof x.key.contact[0]))
            return FALSE;
        break;
    case ZQ_RULE_OWNER_ACCOUNT:
        if (!sameText(x.key.account.accountType, y.key.account.accountType, sizeof x.key.account.accountType) ||
            !sameText(x.key.account.address, y.key.account.address, sizeof x.key.account.address))
            return FALSE;
        break;
    default:
        break;
    }
    // Both time parts have to match, since one owner can have several rules.
    return a.elem.rule.time.secs == b.elem.rule.time.secs && a.elem.rule.time.msecs == b.elem.rule.time.msecs;
}

/* ---- Component ---- */

ZQ_RS _ZQ_Engine_ProfileLibStart(void)
{
    return store.start("ProfileLibStart", "Profile Handler");
}

ZQ_RS _ZQ_Engine_ProfileLibStop(void)
{
    return store.stop("ProfileLibStop");
}

/* ---- Registration ---- */

ZQ_RS ZQ_Engine_ProfileHandlerAdd(ZQ_Engine_ProfileFindFunc find, ZQ_Engine_ProfileQueryFunc query,
                                  ZQ_Engine_ProfileReleaseFunc release, ZQ_Engine_ProfileElemFindFunc elemFind,
                                  ZQ_Engine_ProfileElemReleaseFunc elemRelease, ZQ_Res_Handle *handle)
{
    // All five functions are required; the result is handed to the store along with the
    // registration.
    const bool complete =
        find != nullptr && query != nullptr && release != nullptr && elemFind != nullptr && elemRelease != nullptr;
    // The functions are listed by position, so their order has to follow the fields of
    // ZQ_Engine_ProfileFunctions.
    return store.add("ProfileHandler", ZQ_Engine_ProfileFunctions{find, query, release, elemFind, elemRelease}, handle,
                     complete);
}

ZQ_RS ZQ_Engine_ProfileHandlerRemove(ZQ_Res_Handle handle)
{
    return store.remove("ProfileHandlerRemove", handle);
}

/* ---- Forwarding ---- */

ZQ_RS ZQ_Engine_ProfileFind(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, const ZQ_WCHAR *profileKey,
                            uint32_t flags, const ZQ_WCHAR **userName, const ZQ_WCHAR **profileName,
                            ZQ_Engine_TableProfileEntry **profileInfo, ZQ_Res_Handle *profileHandle)
{
    return store.call("ProfileFind", &ZQ_Engine_ProfileFunctions::find, ZqStoreAnswer::WalkEnd, userHandle, userKey,
                      profileKey, flags, userName, profileName, profileInfo, profileHandle);
}

ZQ_RS ZQ_Engine_ProfileQuery(ZQ_Res_Handle profileHandle, const ZQ_WCHAR **userName, const ZQ_WCHAR **profileName,
                             ZQ_Engine_TableProfileEntry **profileInfo)
{
    return store.call("ProfileQuery", &ZQ_Engine_ProfileFunctions::query, ZqStoreAnswer::Traced, profileHandle,
                      userName, profileName, profileInfo);
}

ZQ_RS ZQ_Engine_ProfileRelease(ZQ_Res_Handle profileHandle, uint16_t commit)
{
    return store.call("ProfileRelease", &ZQ_Engine_ProfileFunctions::release, ZqStoreAnswer::Traced, profileHandle,
                      commit);
}

ZQ_RS ZQ_Engine_ProfileElemFind(ZQ_Res_Handle profileHandle, const ZQ_Engine_TableProfileRef *refKey, uint32_t flags,
                                ZQ_Engine_TableProfileRef *ref, ZQ_Engine_TableProfElemEntry **elemInfo,
                                ZQ_Res_Handle *elemHandle)
{
    // Answers as a walk, like ProfileFind: ZQ_RSNotFound is how a caller learns that there are no
    // more elements, as in collectProfile.
    return store.call("ProfileElemFind", &ZQ_Engine_ProfileFunctions::elemFind, ZqStoreAnswer::WalkEnd, profileHandle,
                      refKey, flags, ref, elemInfo, elemHandle);
}

ZQ_RS ZQ_Engine_ProfileElemRelease(ZQ_Res_Handle elemHandle, uint16_t commit)
{
    return store.call("ProfileElemRelease", &ZQ_Engine_ProfileFunctions::elemRelease, ZqStoreAnswer::Traced,
                      elemHandle, commit);
}

/* ---- Activation ---- */

ZQ_RS ZQ_Engine_ProfileActivate(ZQ_Res_Handle userHandle, ZQ_Res_Handle profileHandle)
{
    // The same activation without a callback: refused writes then show only in the returned
    // status.
    return ZQ_Engine_ProfileActivateReporting(userHandle, profileHandle, nullptr, nullptr);
}

ZQ_RS ZQ_Engine_ProfileActivateReporting(ZQ_Res_Handle userHandle, ZQ_Res_Handle profileHandle,
                                         ZQ_Engine_ProfileRefusedFunc refused, void *tag)
{
    ZQ_TRACE_INFO(kTrace, "ProfileActivate");
    if (store.registered() == nullptr)
        return failed("ProfileActivate", ZQ_RSNotInitialized);
    /* A profile handle that is not held would read as a profile without
     * elements and switch everything off: it is refused first. */
    ZQ_RS rs = ZQ_Engine_ProfileQuery(profileHandle, nullptr, nullptr, nullptr);
    if (rs != ZQ_RSNoError)
        return failed("ProfileActivate", rs);
    // From here on each return runs the destructor, which abandons the records still open. Until
    // the first apply nothing has been written, so a failed collection leaves accounts and rules
    // as they were.
    ActiveTable table;
    rs = table.create();
    if (rs == ZQ_RSNoError)
        rs = collectProfile(table, profileHandle);
    if (rs == ZQ_RSNoError)
        rs = collectAccounts(table, userHandle);
    if (rs == ZQ_RSNoError)
        rs = collectRules(table, userHandle);
    if (rs != ZQ_RSNoError)
        return failed("ProfileActivate", rs);
    /* Off first, then on. */
    rs = table.apply(false, 0, refused, tag);
    // Runs even if the first pass had a failure. The inactive entries are gone by now, so taking
    // all of them means the active ones.
    ZQ_RS on = table.apply(true, 0, refused, tag);
    // A failure of the first pass takes precedence over one of the second. Either way, the writes
    // that succeeded stay in effect.
    if (rs == ZQ_RSNoError)
        rs = on;
    if (rs != ZQ_RSNoError)
        return failed("ProfileActivate", rs);
    ZQ_TRACE_INFO(kTrace, "ProfileActivate: success");
    return ZQ_RSNoError;
}
