/* The queue store with the user store on the in-memory back-end: walks that
 * never leave the account named in the key, the key limits, the entry
 * written back by a commit, and the change code of every release. */
#include <dlfcn.h>
#include <string.h>

#include <string>
#include <vector>

#include "queue_store_query.h"
#include "store_engine.h"
#include "zq_facade.h"
#include "zq_module.h"
#include "zq_queue.h"
#include "zq_res.h"

namespace {

using namespace store_test;

/* The engine's queue operations, which forward to the store. */
const ZQ_Engine_QueueFunctions &Q()
{
    static const ZQ_Engine_QueueFunctions engine = {ZQ_Engine_QueueFind, queue_test::storeQuery,
                                                     ZQ_Engine_QueueRelease};
    return engine;
}

/* Registrations of the store with the engine now. */
uint32_t registrations()
{
    uint32_t used = 0;
    ZQ_Res_TypeQuery(ZQ_RES_TYPE_QUEUE_HANDLER, nullptr, nullptr, &used);
    return used;
}

ZQ_Time at(int32_t secs)
{
    return ZQ_Time{secs, 0};
}

// Fixture for the tests below: a test body starts with a running engine, one registered queue
// store and four signed-on callers. put and look are complete pairs of find and release, so
// neither leaves a held record behind on success, and held lets a test prove that.
class QueueStore : public StoreEngine {
protected:
    QueueStore() : StoreEngine({ZQ_USER_MODULE, ZQ_QUEUE_MODULE}) {}

    void SetUp() override
    {
        StoreEngine::SetUp();
        startEngine();
        ASSERT_EQ(registrations(), 1u) << "the queue store did not register";
        // An ASSERT inside signOnUsers returns only from that helper; the wrapper stops SetUp as
        // well, before the handles it should fill are used.
        ASSERT_NO_FATAL_FAILURE(signOnUsers(&admin, &alice, &bob));
        // Carl gets an account but no records, which the walk for a user without records needs.
        addUser(admin, u"carl", u"c");
        carl = signedOn(u"carl", u"c");
    }

    /* Creates a record with mode 7 and commits it; the commit's status. */
    ZQ_RS put(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const char *type, const char *address, ZQ_Time due,
              int32_t action = 2)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableQueueEntry *info = nullptr;
        ZQ_RS rs = Q().find(caller, user, type, address, &due, ZQ_ENGINE_FIND_NEW, nullptr, &info, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        // The entry's time is set one second before the key's due time, so at(10) stores 9 and the
        // two cannot be mistaken for each other.
        info->time = ZQ_Time{due.secs - 1, 0};
        info->action = action;
        return Q().release(h, ZQ_ENGINE_RELEASE_COMMIT, nullptr);
    }

    /* Finds and abandons; the due time found in *due. */
    ZQ_RS look(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const char *type, const char *address,
               const ZQ_Time *time, uint32_t flags, ZQ_Time *due = nullptr,
               ZQ_Engine_TableQueueEntry *entry = nullptr)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableQueueEntry *info = nullptr;
        ZQ_Time found{};
        ZQ_RS rs = Q().find(caller, user, type, address, time, flags, &found, &info, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        if (due)
            *due = found;
        // Copied before the release, because info points into the held record, which the release
        // ends.
        if (entry)
            *entry = *info;
        // ASSERT needs a function that returns void; EXPECT records the failure and still lets the
        // status be returned.
        EXPECT_EQ(Q().release(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr), ZQ_RSNoError);
        return ZQ_RSNoError;
    }

    static uint32_t held()
    {
        return moduleResUsed("Queue");
    }

    ZQ_Res_Handle admin{0, 0}, alice{0, 0}, bob{0, 0}, carl{0, 0};
};

/* ---- Walks bounded by the account ---- */

struct WalkCase {
    const char *label;
    int who; /* 0 Alice, 1 an administrator naming Alice, 2 Alice naming Bob, 3 Carl */
    const char *type;
    const char *address;
    int32_t time;
    uint32_t mode;
    int32_t found; /* due seconds found; -1: "Not found" */
};

// The records are laid out so that a walk running off one account lands on a real neighbour, and
// the store has to turn that hit into not found instead of returning it.
TEST_F(QueueStore, WalksNeverLeaveTheAccountNamedInTheKey)
{
    /* Alice: account SMS/111 due 10, 20, 30; SMS/222 due 5; SMTP/111 due 1.
     * Bob: SMS/111 due 1. In key order Alice's accounts lie SMS/111,
     * SMS/222, SMTP/111, then Bob's. */
    for (int32_t due : {10, 20, 30})
        ASSERT_EQ(put(alice, nullptr, "SMS", "111", at(due)), ZQ_RSNoError);
    ASSERT_EQ(put(alice, nullptr, "SMS", "222", at(5)), ZQ_RSNoError);
    ASSERT_EQ(put(alice, nullptr, "SMTP", "111", at(1)), ZQ_RSNoError);
    ASSERT_EQ(put(bob, nullptr, "SMS", "111", at(1)), ZQ_RSNoError);

    // A scan takes the first key at or behind the given one: from 15 it gives 20, from 31 it meets
    // SMS/222 due 5 and must fail. SMSA sorts between SMS and SMTP, so its scan meets SMTP/111,
    // where comparing the address alone would wrongly match.
    const WalkCase cases[] = {
        {"1 ignores the due time and scans from 0", 0, "SMS", "111", 999, 1, 10},
        {"1 for an account with one record", 0, "SMTP", "111", 999, 1, 1},
        {"1 for an account without records", 0, "SMS", "333", 0, 1, -1},
        {"1 for a user without records", 3, "SMS", "111", 0, 1, -1},
        {"1 of an administrator naming a user", 1, "SMS", "222", 999, 1, 5},
        {"6 scan within the account", 0, "SMS", "111", 15, 6, 20},
        {"6 scan from another address of the type meets SMS/111", 0, "SMS", "11", 0, 6, -1},
        {"6 scan past the account's last meets SMS/222", 0, "SMS", "111", 31, 6, -1},
        {"6 scan from another type meets SMTP/111, the same address", 0, "SMSA", "111", 0, 6, -1},
        {"3 next within the account", 0, "SMS", "111", 10, 3, 20},
        {"3 next from the account's last: another account follows", 0, "SMS", "111", 30, 3, -1},
        {"3 next from SMS/222: another type follows", 0, "SMS", "222", 5, 3, -1},
        {"3 next from the user's last: another user follows", 0, "SMTP", "111", 1, 3, -1},
        {"3 next of an administrator naming a user stays within", 1, "SMTP", "111", 1, 3, -1},
        {"4 previous within the account", 0, "SMS", "111", 30, 4, 20},
        {"4 previous from the account's first", 0, "SMS", "222", 5, 4, -1},
        {"2 the account's last", 0, "SMS", "111", 0, 2, 30},
        {"2 the last of an account with another after it", 0, "SMS", "222", 0, 2, 5},
        {"2 for an account without records", 0, "SMS", "333", 0, 2, -1},
        {"5 exact", 0, "SMS", "111", 20, 5, 20},
        {"5 exact of a time not there", 0, "SMS", "111", 21, 5, -1},
        {"a user named by someone else is ignored", 2, "SMS", "111", 1, 5, -1},
        {"... and the caller's own records are meant", 2, "SMS", "111", 10, 5, 10},
    };
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.label);
        const ZQ_Res_Handle caller = c.who == 1 ? admin : c.who == 3 ? carl : alice;
        // Who 2 names Bob while signed on as Alice. Due 1 exists under SMS/111 only for Bob, so
        // not found shows the name had no effect, and due 10 shows that Alice's records were
        // searched.
        const ZQ_WCHAR *user = c.who == 1 ? u"alice" : c.who == 2 ? u"bob" : nullptr;
        const ZQ_Time time = at(c.time);
        ZQ_Time due{};
        ZQ_RS rs = look(caller, user, c.type, c.address, &time, c.mode, &due);
        if (c.found < 0) {
            EXPECT_EQ(rs, ZQ_RSNotFound);
        } else {
            ASSERT_EQ(rs, ZQ_RSNoError);
            EXPECT_EQ(due.secs, c.found);
        }
    }
    // look releases what it finds, so anything still held here would be a neighbour's record that
    // a walk fetched and then rejected.
    EXPECT_EQ(held(), 0u) << "a record of another account is freed";

    /* Reading an account's records as the engine does: scan from 0, then
     * next from each due time. */
    std::vector<int32_t> dues;
    ZQ_Time time{0, 0};
    // The scan from 0 gives 10, next gives 20 and 30, and next from 30 meets SMS/222 and fails,
    // which ends the loop. The end rests on the account bound: if due 5 of SMS/222 came back, next
    // from SMS/111 at 5 would give 10 again.
    for (uint32_t mode = ZQ_ENGINE_FIND_SCAN;; mode = ZQ_ENGINE_FIND_NEXT) {
        ZQ_Time due{};
        if (look(alice, nullptr, "SMS", "111", &time, mode, &due) != ZQ_RSNoError)
            break;
        dues.push_back(due.secs);
        time = due;
    }
    EXPECT_EQ(dues, (std::vector<int32_t>{10, 20, 30}));
}

/* ---- Entries and views ---- */

TEST_F(QueueStore, TheEntryIsWrittenBackAndTheViewsShowTheKey)
{
    // Key and entry get different seconds and milliseconds, 100 and 250 against 90 and 1, so a
    // mix-up of the two times shows.
    const ZQ_Time due = {100, 250};
    ZQ_Res_Handle h{0, 0};
    ZQ_Engine_TableQueueEntry *info = nullptr;
    ZQ_Time outDue{};
    ASSERT_EQ(Q().find(admin, u"bob", "SMS", "+4711", &due, ZQ_ENGINE_FIND_NEW, &outDue, &info, &h), ZQ_RSNoError);
    EXPECT_EQ(outDue.secs, 100);
    EXPECT_EQ(outDue.msecs, 250);
    info->time = ZQ_Time{90, 1};
    info->action = ZQ_RULE_ACTION_FORWARD;
    const ZQ_WCHAR *user = nullptr;
    const char *type = nullptr, *address = nullptr;
    ZQ_Time qDue{};
    ZQ_Engine_TableQueueEntry *qInfo = nullptr;
    ASSERT_EQ(Q().query(h, &user, &type, &address, &qDue, &qInfo), ZQ_RSNoError);
    EXPECT_EQ(std::u16string(user), u"bob");
    EXPECT_STREQ(type, "SMS");
    EXPECT_STREQ(address, "+4711");
    EXPECT_EQ(qDue.msecs, 250);
    // The same pointer: query shows the held entry itself, so edits made through info are visible
    // before the commit.
    EXPECT_EQ(qInfo, info);
    EXPECT_EQ(Q().query(h, nullptr, nullptr, nullptr, nullptr, nullptr), ZQ_RSNoError);
    // -1 is not among the codes expected here, so the 1 for a new record must have been written by
    // the release.
    int32_t change = -1;
    ASSERT_EQ(Q().release(h, ZQ_ENGINE_RELEASE_COMMIT, &change), ZQ_RSNoError);
    EXPECT_EQ(change, 1);
    EXPECT_EQ(Q().query(h, &user, &type, &address, &qDue, &qInfo), ZQ_RSNotFound);

    ZQ_Engine_TableQueueEntry entry{};
    ASSERT_EQ(look(bob, nullptr, "SMS", "+4711", &due, ZQ_ENGINE_FIND_EXACT, nullptr, &entry), ZQ_RSNoError);
    EXPECT_EQ(entry.time.secs, 90);
    EXPECT_EQ(entry.time.msecs, 1);
    EXPECT_EQ(entry.action, ZQ_RULE_ACTION_FORWARD);

    /* An update replaces it. */
    ASSERT_EQ(Q().find(bob, nullptr, "SMS", "+4711", &due, ZQ_ENGINE_FIND_EXACT, nullptr, &info, &h), ZQ_RSNoError);
    // Only the action is changed. The time of 90 checked at the end therefore comes from the
    // stored entry, which the find loaded into info; a cleared entry would lose it.
    info->action = ZQ_RULE_ACTION_NOTIFY;
    ASSERT_EQ(Q().release(h, ZQ_ENGINE_RELEASE_COMMIT, &change), ZQ_RSNoError);
    EXPECT_EQ(change, 3);
    ASSERT_EQ(look(bob, nullptr, "SMS", "+4711", &due, ZQ_ENGINE_FIND_EXACT, nullptr, &entry), ZQ_RSNoError);
    EXPECT_EQ(entry.action, ZQ_RULE_ACTION_NOTIFY);
    EXPECT_EQ(entry.time.secs, 90);
}

/* ---- Change codes ---- */

TEST_F(QueueStore, EveryReleaseReportsItsChange)
{
    // Adapters for expectChangeCodes: record number n becomes the due time of n seconds in
    // SMS/111. Some lambdas capture by reference, so store must not outlive the test body.
    ChangeStore store;
    store.put = [&](int32_t n) { return put(alice, nullptr, "SMS", "111", at(n)); };
    store.find = [](ZQ_Res_Handle caller, int32_t n, uint32_t mode, ZQ_Res_Handle *h) {
        const ZQ_Time due = at(n);
        return Q().find(caller, nullptr, "SMS", "111", &due, mode, nullptr, nullptr, h);
    };
    store.release = [](ZQ_Res_Handle h, uint16_t commit, int32_t *change) { return Q().release(h, commit, change); };
    store.look = [&](int32_t n) {
        const ZQ_Time due = at(n);
        return look(alice, nullptr, "SMS", "111", &due, ZQ_ENGINE_FIND_EXACT);
    };
    store.held = held;
    expectChangeCodes(admin, alice, store);
}

TEST_F(QueueStore, ModeSevenOnAnExistingKeyAndAFailedCommit)
{
    const ZQ_Time due = at(1);
    ASSERT_EQ(put(alice, nullptr, "SMS", "111", due), ZQ_RSNoError);
    // Not zero beforehand, so the check below proves that a failed find clears the handle.
    ZQ_Res_Handle h{7, 7};
    EXPECT_EQ(Q().find(alice, nullptr, "SMS", "111", &due, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &h),
              ZQ_RSAlreadyExists);
    EXPECT_TRUE(h.l1 == 0 && h.l2 == 0);
    EXPECT_EQ(held(), 0u);
    /* The same due time under another address is another record. */
    EXPECT_EQ(put(alice, nullptr, "SMS", "112", due), ZQ_RSNoError);
    /* Two holds of one new key: the second commit fails, reports nothing. */
    const ZQ_Time t2 = at(2);
    ZQ_Res_Handle a{0, 0}, b{0, 0};
    // A find in mode 7 checks the table but does not reserve the key, so both holds are granted;
    // the clash shows only at the second commit.
    ASSERT_EQ(Q().find(alice, nullptr, "SMS", "111", &t2, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &a), ZQ_RSNoError);
    ASSERT_EQ(Q().find(alice, nullptr, "SMS", "111", &t2, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &b), ZQ_RSNoError);
    int32_t change = -1;
    EXPECT_EQ(Q().release(a, ZQ_ENGINE_RELEASE_COMMIT, &change), ZQ_RSNoError);
    EXPECT_EQ(change, 1);
    change = -1;
    EXPECT_EQ(Q().release(b, ZQ_ENGINE_RELEASE_COMMIT, &change), ZQ_RSAlreadyExists);
    // A failed commit leaves change as it was, so a caller has to look at the status first.
    EXPECT_EQ(change, -1);
    // The failed commit freed its record too; the caller has nothing left to abandon.
    EXPECT_EQ(held(), 0u);
}

/* ---- Arguments and limits ---- */

struct LimitCase {
    const char *label;
    size_t user, type, address; /* lengths; SIZE_MAX: none given */
    bool time;
    uint32_t mode;
    ZQ_RS status;
};

TEST_F(QueueStore, KeyLimitsAndMissingArguments)
{
    // The limits come in pairs, the longest length accepted and one more, which is refused and not
    // cut short. Mode 1 needs no due time, so its case fails only for lack of a record: by then
    // user uuuuu has type ttt with an address of 127 a's, which the scan for aaa meets and must
    // reject.
    const LimitCase cases[] = {
        {"account type of 31 bytes", 5, 31, 3, true, ZQ_ENGINE_FIND_NEW, ZQ_RSNoError},
        {"account type of 32 bytes", 5, 32, 3, true, ZQ_ENGINE_FIND_NEW, ZQ_RSBufferOverflow},
        {"address of 127 bytes", 5, 3, 127, true, ZQ_ENGINE_FIND_NEW, ZQ_RSNoError},
        {"address of 128 bytes", 5, 3, 128, true, ZQ_ENGINE_FIND_NEW, ZQ_RSBufferOverflow},
        {"user of 63 units", 63, 3, 3, true, ZQ_ENGINE_FIND_NEW, ZQ_RSNoError},
        {"user of 64 units", 64, 3, 3, true, ZQ_ENGINE_FIND_NEW, ZQ_RSBufferOverflow},
        {"account type of 32 bytes in a scan", 5, 32, 3, true, ZQ_ENGINE_FIND_SCAN, ZQ_RSBufferOverflow},
        {"no account type", 5, SIZE_MAX, 3, true, ZQ_ENGINE_FIND_NEW, ZQ_RSInvalidParameter},
        {"no address", 5, 3, SIZE_MAX, true, ZQ_ENGINE_FIND_SCAN, ZQ_RSInvalidParameter},
        {"no due time", 5, 3, 3, false, ZQ_ENGINE_FIND_EXACT, ZQ_RSInvalidParameter},
        {"no due time in mode 1", 5, 3, 3, false, ZQ_ENGINE_FIND_FIRST, ZQ_RSNotFound},
        {"mode 0", 5, 3, 3, true, 0, ZQ_RSInvalidParameter},
        {"mode 8", 5, 3, 3, true, 8, ZQ_RSInvalidParameter},
        {"the all-users flag", 5, 3, 3, true, ZQ_ENGINE_FIND_ALL_USERS | ZQ_ENGINE_FIND_SCAN, ZQ_RSInvalidParameter},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.label);
        const std::u16string user(c.user, u'u');
        // A missing argument gets length 0 here, because a string of SIZE_MAX units would throw;
        // the call below passes NULL for it.
        const std::string type(c.type == SIZE_MAX ? 0 : c.type, 't'), address(c.address == SIZE_MAX ? 0 : c.address, 'a');
        const ZQ_Time due = at(1);
        ZQ_Res_Handle h{9, 9};
        ZQ_RS rs = Q().find(admin, user.c_str(), c.type == SIZE_MAX ? nullptr : type.c_str(),
                            c.address == SIZE_MAX ? nullptr : address.c_str(), c.time ? &due : nullptr, c.mode,
                            nullptr, nullptr, &h);
        EXPECT_EQ(rs, c.status);
        if (rs != ZQ_RSNoError) {
            EXPECT_TRUE(h.l1 == 0 && h.l2 == 0) << "the handle is written on failure too";
            continue;
        }
        /* What fits is stored and found again under the same key. */
        int32_t change = -1;
        // The entry was not asked for and is committed as the find made it. The accepted keys all
        // differ, so each commit reports 1 for a new record.
        ASSERT_EQ(Q().release(h, ZQ_ENGINE_RELEASE_COMMIT, &change), ZQ_RSNoError);
        EXPECT_EQ(change, 1);
        EXPECT_EQ(look(admin, user.c_str(), type.c_str(), address.c_str(), &due, ZQ_ENGINE_FIND_EXACT), ZQ_RSNoError);
    }
    // Mode 1 accepts a missing due time, so the missing handle is the only reason left for this
    // refusal.
    EXPECT_EQ(Q().find(alice, nullptr, "SMS", "1", nullptr, ZQ_ENGINE_FIND_FIRST, nullptr, nullptr, nullptr),
              ZQ_RSInvalidParameter);
    EXPECT_EQ(held(), 0u);
}

TEST_F(QueueStore, IdentityAndResourceTypes)
{
    expectRecordsModule(ZQ_QUEUE_MODULE, "Queue");
    EXPECT_NE(moduleResType("Queue"), 0u);
    // Type numbers are read as creation order, so creating the table's type first in the module
    // would break this.
    EXPECT_LT(moduleResType("Queue"), moduleResType("Queue Table")) << "the held records' type is created first";
}

}  // namespace
