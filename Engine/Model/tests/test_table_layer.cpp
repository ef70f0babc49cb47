/* The table layer's registry and forwarding, the device and journal
 * dispatchers and the engine's journal write, against recording fakes; the
 * key encoding's order. */
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "component_plug.h"
#include "engine_test.h"
#include "zq_message.h"
#include "zq_res.h"
#include "zq_table.h"
#include "zq_user.h"
#include "table_internal.h"
#include "user_internal.h"

namespace {

/* A user store whose system user is "alice". */
ZQ_RS userSystem(ZQ_Res_Handle *userHandle)
{
    *userHandle = ZQ_Res_Handle{5, 5};
    return ZQ_RSNoError;
}
// Recognises a user by the first handle number alone, the 5 that userSystem gives out. Both
// results are optional, so a null pointer is skipped.
ZQ_RS userQuery(ZQ_Res_Handle userHandle, const ZQ_WCHAR **name, uint8_t *signedOn, ZQ_Engine_TableUserEntry **,
                ZQ_Res_Handle *)
{
    if (userHandle.l1 != 5)
        return ZQ_RSNotFound;
    if (name)
        *name = u"alice";
    if (signedOn)
        *signedOn = 1;
    return ZQ_RSNoError;
}
ZQ_RS userSignOff(ZQ_Res_Handle)
{
    return ZQ_RSNoError;
}

/* ---- A recording back-end ---- */

struct Calls {
    // What the fakes were told and what they are to answer. SetUp assigns a fresh value, which
    // clears the log and sets both answers back to success.
    std::vector<std::string> log;
    uint32_t lastFlags = 0;
    ZQ_RS openAnswer = ZQ_RSNoError, closeAnswer = ZQ_RSNoError;
} calls;

// Writes a handle even when it is set to fail, so the layer has to go by the status. The second
// number, 77, is what the close and insert lines of the log show.
ZQ_RS fakeOpen(uint16_t tableId, ZQ_Res_Handle *handle)
{
    calls.log.push_back("open " + std::to_string(tableId));
    *handle = ZQ_Res_Handle{tableId, 77};
    return calls.openAnswer;
}
ZQ_RS fakeClose(ZQ_Res_Handle h)
{
    calls.log.push_back("close " + std::to_string(h.l2));
    return calls.closeAnswer;
}
// Insert, delete, update and find have fixed answers, some of them failures, so a test sees that
// the layer returns the back-end's status and not one of its own.
ZQ_RS fakeInsert(ZQ_Res_Handle h, uint32_t flags, void **, const void *, const void *, uint32_t varSize, const void *)
{
    calls.lastFlags = flags;
    calls.log.push_back("insert " + std::to_string(h.l2) + " " + std::to_string(varSize));
    return ZQ_RSAlreadyExists;
}
ZQ_RS fakeDelete(ZQ_Res_Handle, uint32_t flags, void **, const void *)
{
    calls.lastFlags = flags;
    calls.log.push_back("delete");
    return ZQ_RSNoError;
}
ZQ_RS fakeUpdate(ZQ_Res_Handle, uint32_t flags, void **, const void *, const void *, uint32_t, const void *)
{
    calls.lastFlags = flags;
    calls.log.push_back("update");
    return ZQ_RSNotFound;
}
ZQ_RS fakeFind(ZQ_Res_Handle, uint32_t flags, void **, void *, void *, uint32_t varMax, uint32_t *, void *)
{
    calls.lastFlags = flags;
    calls.log.push_back("find " + std::to_string(varMax));
    return ZQ_RSNotFound;
}
// Logs a text of its own, so a call through a later registration can be told from one through
// fakeOpen.
ZQ_RS otherOpen(uint16_t, ZQ_Res_Handle *handle)
{
    calls.log.push_back("other open");
    *handle = ZQ_Res_Handle{1, 1};
    return ZQ_RSNoError;
}

ZQ_RS registerFake(uint16_t table)
{
    return ZQ_Engine_TableHandler(table, 1, fakeOpen, fakeClose, fakeInsert, fakeDelete, fakeUpdate, fakeFind);
}
ZQ_RS unregister(uint16_t table)
{
    return ZQ_Engine_TableHandler(table, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

class TableLayer : public EngineTest {
protected:
    void SetUp() override
    {
        plugComponent("Message", withoutFile<_ZQ_Engine_MessageLibStart>, _ZQ_Engine_MessageLibStop);
        plugComponent("Table", withoutFile<_ZQ_Engine_TableLibStart>, _ZQ_Engine_TableLibStop);
        plugComponent("Device", withoutFile<_ZQ_Engine_DeviceLibStart>, _ZQ_Engine_DeviceLibStop);
        plugComponent("Journal", withoutFile<_ZQ_Engine_JournalLibStart>, _ZQ_Engine_JournalLibStop);
        plugComponent("User", withoutFile<_ZQ_Engine_UserLibStart>, _ZQ_Engine_UserLibStop);
        calls = Calls();
        EngineTest::SetUp();
    }
    // Counts the open tables by the resource layer's figure for the table type, which shows a
    // leaked or wrongly freed table without asking the table layer.
    uint32_t tablesOpen()
    {
        uint32_t used = 0;
        ZQ_Res_TypeQuery(ZQ_RES_TYPE_TABLE, nullptr, nullptr, &used);
        return used;
    }
};

TEST_F(TableLayer, RegistrationRules)
{
    // The rows run in order on one registry and build on each other: table 2 can be registered
    // once, is refused the second time, and can be removed once. The accepted numbers run from 1
    // to 15.
    struct {
        const char *name;
        uint16_t table;
        uint8_t set;
        bool nullFunction;
        ZQ_RS expected;
    } cases[] = {
        {"table 0", 0, 1, false, ZQ_RSIndexOutOfBounds},
        {"table 16", 16, 1, false, ZQ_RSIndexOutOfBounds},
        {"remove table 16", 16, 0, false, ZQ_RSIndexOutOfBounds},
        {"remove none", 2, 0, false, ZQ_RSWrongState},
        {"a null function", 2, 1, true, ZQ_RSInvalidParameter},
        {"table 2", 2, 1, false, ZQ_RSNoError},
        {"table 2 again", 2, 1, false, ZQ_RSWrongState},
        {"table 15", 15, 1, false, ZQ_RSNoError},
        {"remove table 2", 2, 0, false, ZQ_RSNoError},
        {"remove table 2 again", 2, 0, false, ZQ_RSWrongState},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ZQ_RS rs = c.set == 0 ? unregister(c.table)
                   : c.nullFunction
                       ? ZQ_Engine_TableHandler(c.table, 1, fakeOpen, fakeClose, fakeInsert, fakeDelete, nullptr,
                                                fakeFind)
                       : registerFake(c.table);
        EXPECT_EQ(rs, c.expected);
    }
    // The rows remove table 2 but leave table 15 registered.
    EXPECT_EQ(unregister(15), ZQ_RSNoError);
}

/* Two stores' syncs: what each was told, in order ("0" sync each commit,
 * "1" defer), and the answer of the second. */
std::vector<std::string> syncCalls;
// Set by a test to make the second store fail while the first goes on answering success.
ZQ_RS secondSyncAnswer = ZQ_RSNoError;
ZQ_RS firstSync(uint8_t deferred)
{
    syncCalls.push_back("first " + std::to_string(deferred));
    return ZQ_RSNoError;
}
ZQ_RS secondSync(uint8_t deferred)
{
    syncCalls.push_back("second " + std::to_string(deferred));
    return secondSyncAnswer;
}
/* Syncs that only fill places. */
template <int N>
ZQ_RS idleSync(uint8_t)
{
    return ZQ_RSNoError;
}

TEST_F(TableLayer, StoreBatchesDeferTheSyncsAndEndWithOne)
{
    syncCalls.clear();
    secondSyncAnswer = ZQ_RSNoError;
    EXPECT_EQ(ZQ_Engine_StoreSyncHandler(1, nullptr), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_StoreSyncHandler(0, firstSync), ZQ_RSWrongState);
    ASSERT_EQ(ZQ_Engine_StoreSyncHandler(1, firstSync), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_StoreSyncHandler(1, firstSync), ZQ_RSWrongState);
    // An end without a begin is refused and reaches no store, so it adds nothing to the calls
    // compared below.
    EXPECT_EQ(ZQ_Engine_StoreBatchEnd(), ZQ_RSWrongState);

    /* Nested batches of two callers: the first tells the stores to defer,
     * every end and every sync between syncs, the last end returns to a
     * sync per commit. A store registered meanwhile defers at once. */
    ASSERT_EQ(ZQ_Engine_StoreBatchBegin(), ZQ_RSNoError);
    // Registered while a batch is open, so the store is told to defer at once. That gives the
    // first "second 1" in the log, before any sync.
    ASSERT_EQ(ZQ_Engine_StoreSyncHandler(1, secondSync), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_StoreBatchBegin(), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_StoreSync(), ZQ_RSNoError);
    // The inner end still syncs both stores but passes 1, because the outer batch is open and they
    // must go on deferring.
    EXPECT_EQ(ZQ_Engine_StoreBatchEnd(), ZQ_RSNoError);
    /* A failing store: its status, the other store still synced, and the
     * batch ended all the same. */
    secondSyncAnswer = ZQ_RSOSCallFailed;
    EXPECT_EQ(ZQ_Engine_StoreBatchEnd(), ZQ_RSOSCallFailed);
    // The failed end closed the batch nevertheless, so there is none left to end.
    EXPECT_EQ(ZQ_Engine_StoreBatchEnd(), ZQ_RSWrongState);
    // The first pair comes from the outer begin and the second store's registration, while the
    // nested begin adds nothing. The next two pairs are the sync and the inner end, and the final
    // pair with 0 is the outer end.
    EXPECT_EQ(syncCalls, (std::vector<std::string>{"first 1", "second 1", "first 1", "second 1", "first 1",
                                                   "second 1", "first 0", "second 0"}));

    /* Not inside a transaction. */
    ASSERT_EQ(ZQ_Engine_TableTransactionBegin(), ZQ_RSNoError);
    // The refusals leave no batch open, and the transaction can still be ended normally.
    EXPECT_EQ(ZQ_Engine_StoreBatchBegin(), ZQ_RSWrongState);
    EXPECT_EQ(ZQ_Engine_StoreSync(), ZQ_RSWrongState);
    ASSERT_EQ(ZQ_Engine_TableTransactionEnd(1), ZQ_RSNoError);

    /* Four places. */
    const ZQ_Engine_StoreSyncFunc more[] = {idleSync<3>, idleSync<4>};
    // Each value of N gives a function of its own, which is needed because a function that is
    // already registered is refused. With firstSync and secondSync these two fill the four places,
    // so idleSync<5> finds none.
    for (auto f : more)
        ASSERT_EQ(ZQ_Engine_StoreSyncHandler(1, f), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_StoreSyncHandler(1, idleSync<5>), ZQ_RSTooMany);
    for (auto f : more)
        EXPECT_EQ(ZQ_Engine_StoreSyncHandler(0, f), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_StoreSyncHandler(0, firstSync), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_StoreSyncHandler(0, secondSync), ZQ_RSNoError);
    // A second removal of the same function fails, so the removals above really emptied the
    // places.
    EXPECT_EQ(ZQ_Engine_StoreSyncHandler(0, secondSync), ZQ_RSWrongState);
}

/* A content store (stored files) syncs before the rows stores whatever the
 * order of registration, so no row is made durable ahead of what it names;
 * a content sync alone leaves the rows, also inside a transaction. */
TEST_F(TableLayer, ContentStoresSyncFirst)
{
    syncCalls.clear();
    secondSyncAnswer = ZQ_RSNoError;
    EXPECT_EQ(ZQ_Engine_StoreSyncHandler(3, firstSync), ZQ_RSInvalidParameter);
    // The rows store is registered first on purpose: the log must still show the content store,
    // secondSync, ahead of it.
    ASSERT_EQ(ZQ_Engine_StoreSyncHandler(ZQ_ENGINE_STORE_ROWS, firstSync), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_StoreSyncHandler(ZQ_ENGINE_STORE_CONTENT, secondSync), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_StoreSync(), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_StoreBatchBegin(), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_TableTransactionBegin(), ZQ_RSNoError);
    // Allowed inside a transaction, where a full sync is refused. It reaches the content store
    // alone and passes 1, as the batch is still open.
    EXPECT_EQ(ZQ_Engine_StoreContentSync(), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_TableTransactionEnd(1), ZQ_RSNoError);
    /* A content store that fails: its status; the rows store is synced
     * all the same (it is told to sync each commit again). */
    secondSyncAnswer = ZQ_RSOSCallFailed;
    EXPECT_EQ(ZQ_Engine_StoreContentSync(), ZQ_RSOSCallFailed);
    EXPECT_EQ(ZQ_Engine_StoreBatchEnd(), ZQ_RSOSCallFailed);
    // The first pair is the sync outside a batch, with 0, and the second the batch's begin, with
    // 1. The two single "second 1" are the content syncs, the later one failing, and the last pair
    // is the batch's end.
    EXPECT_EQ(syncCalls, (std::vector<std::string>{"second 0", "first 0", "second 1", "first 1", "second 1",
                                                   "second 1", "second 0", "first 0"}));
    EXPECT_EQ(ZQ_Engine_StoreSyncHandler(0, firstSync), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_StoreSyncHandler(0, secondSync), ZQ_RSNoError);
}

/* A scratch stretch tells the stores to defer without syncing ("3"), and
 * its end gives back the mode before it ("2" sync each commit, "3" a
 * batch's), again without a sync; a sync inside it leaves the stores
 * deferring. */
TEST_F(TableLayer, ScratchStretchesSyncNothing)
{
    syncCalls.clear();
    secondSyncAnswer = ZQ_RSNoError;
    // There is no stretch to end yet.
    EXPECT_EQ(ZQ_Engine_StoreScratch(0), ZQ_RSWrongState);
    ASSERT_EQ(ZQ_Engine_StoreSyncHandler(ZQ_ENGINE_STORE_ROWS, firstSync), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_StoreSyncHandler(ZQ_ENGINE_STORE_CONTENT, secondSync), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_StoreScratch(1), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_StoreScratch(1), ZQ_RSWrongState);
    // Passes 1 and not 0, so the content store syncs now but keeps deferring for the rest of the
    // stretch.
    EXPECT_EQ(ZQ_Engine_StoreContentSync(), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_StoreScratch(0), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_StoreBatchBegin(), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_StoreScratch(1), ZQ_RSNoError);
    /* A store that fails: its status, the stretch ended all the same. */
    secondSyncAnswer = ZQ_RSOSCallFailed;
    // This stretch lies inside a batch, so its end passes 3 and the stores go on deferring. The
    // first stretch had no batch around it, and its end passed 2.
    EXPECT_EQ(ZQ_Engine_StoreScratch(0), ZQ_RSOSCallFailed);
    // Refused although the end before it failed, which shows that the failing store did not keep
    // the stretch open.
    EXPECT_EQ(ZQ_Engine_StoreScratch(0), ZQ_RSWrongState);
    secondSyncAnswer = ZQ_RSNoError;
    EXPECT_EQ(ZQ_Engine_StoreBatchEnd(), ZQ_RSNoError);
    // Entries 1 to 5 are the first stretch with its content sync, 6 and 7 the batch's begin, 8 to
    // 11 the second stretch, and the last two the batch's end. Mode changes go out in order of
    // registration, while real syncs take the content store first.
    EXPECT_EQ(syncCalls, (std::vector<std::string>{"first 3", "second 3", "second 1", "first 2", "second 2",
                                                   "second 1", "first 1", "first 3", "second 3", "first 3",
                                                   "second 3", "second 0", "first 0"}));
    /* Not inside a transaction. */
    ASSERT_EQ(ZQ_Engine_TableTransactionBegin(), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_StoreScratch(1), ZQ_RSWrongState);
    ASSERT_EQ(ZQ_Engine_TableTransactionEnd(1), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_StoreSyncHandler(0, firstSync), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_StoreSyncHandler(0, secondSync), ZQ_RSNoError);
}

TEST_F(TableLayer, OpenAndClose)
{
    ZQ_Res_Handle h{0, 0};
    EXPECT_EQ(ZQ_Engine_TableOpen(0, &h), ZQ_RSIndexOutOfBounds);
    EXPECT_EQ(ZQ_Engine_TableOpen(16, &h), ZQ_RSIndexOutOfBounds);
    // The number is in range but has no back-end, which is a different failure from a number out
    // of range.
    EXPECT_EQ(ZQ_Engine_TableOpen(2, &h), ZQ_RSNotInitialized);
    ASSERT_EQ(registerFake(2), ZQ_RSNoError);

    /* a failing open keeps nothing */
    calls.openAnswer = ZQ_RSDeviceError;
    EXPECT_EQ(ZQ_Engine_TableOpen(2, &h), ZQ_RSDeviceError);
    // The fake wrote a handle before it failed, yet no table resource may stay behind.
    EXPECT_EQ(tablesOpen(), 0u);
    calls.openAnswer = ZQ_RSNoError;
    ASSERT_EQ(ZQ_Engine_TableOpen(2, &h), ZQ_RSNoError);
    EXPECT_EQ(tablesOpen(), 1u);

    /* the table keeps the functions it was opened with */
    ASSERT_EQ(unregister(2), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_TableHandler(2, 1, otherOpen, fakeClose, fakeInsert, fakeDelete, fakeUpdate, fakeFind),
              ZQ_RSNoError);
    // The open table goes on working after its registration was removed and another took its
    // place.
    EXPECT_EQ(ZQ_Engine_TableDelete(h, 0, nullptr, "k"), ZQ_RSNoError);

    /* a failing close leaves the table open; the next one closes it, and
     * then the handle is gone */
    const struct {
        ZQ_RS backEnd, answer;
        uint32_t open;
    } closes[] = {
        {ZQ_RSDeviceError, ZQ_RSDeviceError, 1},
        {ZQ_RSNoError, ZQ_RSNoError, 0},
        {ZQ_RSNoError, ZQ_RSNotFound, 0},
    };
    for (const auto &c : closes) {
        calls.closeAnswer = c.backEnd;
        EXPECT_EQ(ZQ_Engine_TableClose(h), c.answer);
        EXPECT_EQ(tablesOpen(), c.open);
    }
    // The two opens are the failed and the successful one, and "other open" is absent. There are
    // three close calls but two "close 77": the last one fails on the handle and does not reach
    // the back-end.
    EXPECT_EQ((calls.log), (std::vector<std::string>{"open 2", "open 2", "delete", "close 77", "close 77"}));
    EXPECT_EQ(unregister(2), ZQ_RSNoError);
}

TEST_F(TableLayer, RecordCallsPassTheLowByteOfFlagsAndTheBackEndsAnswer)
{
    ASSERT_EQ(registerFake(6), ZQ_RSNoError);
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_TableOpen(6, &h), ZQ_RSNoError);
    char key[8] = {}, entry[8] = {};
    uint32_t size = 0;
    // Only the low byte of the flags goes on: 0x1000005 arrives as 5 and, further down, 0xFFFFFF03
    // as 3, 0x100 as 0 and 0x1000001 as 1.
    EXPECT_EQ(ZQ_Engine_TableFind(h, 0x1000005, nullptr, key, entry, 1024, &size, key), ZQ_RSNotFound);
    EXPECT_EQ(calls.lastFlags, 5u);
    EXPECT_EQ(ZQ_Engine_TableInsert(h, 0xFFFFFF03, nullptr, key, entry, 3, "abc"), ZQ_RSAlreadyExists);
    EXPECT_EQ(calls.lastFlags, 3u);
    EXPECT_EQ(ZQ_Engine_TableUpdate(h, 0x100, nullptr, key, entry, 0, nullptr), ZQ_RSNotFound);
    EXPECT_EQ(calls.lastFlags, 0u);
    EXPECT_EQ(ZQ_Engine_TableDelete(h, 0x1000001, nullptr, key), ZQ_RSNoError);
    EXPECT_EQ(calls.lastFlags, 1u);
    // Entry 0 is the open. The find line shows the room for variable data, 1024, and the insert
    // line the back-end's own handle number 77 with the data size 3.
    EXPECT_EQ(calls.log[1], "find 1024");
    EXPECT_EQ(calls.log[2], "insert 77 3");

    /* a stale handle reaches no back-end */
    ZQ_Res_Handle stale = h;
    // Changes just the second number, so the handle still names the same place but no longer
    // matches the table opened there.
    stale.l2 ^= 0x5555;
    size_t before = calls.log.size();
    EXPECT_EQ(ZQ_Engine_TableDelete(stale, 0, nullptr, key), ZQ_RSNotFound);
    EXPECT_EQ(calls.log.size(), before);
    EXPECT_EQ(ZQ_Engine_TableClose(h), ZQ_RSNoError);
    EXPECT_EQ(unregister(6), ZQ_RSNoError);
}

/* ---- Device dispatch ---- */

int deviceFinds = 0;
// Succeeds for the full value 0x1000005 alone. Device finds must therefore pass the flags whole,
// unlike the record calls of a table, which cut them to the low byte.
ZQ_RS deviceFind(ZQ_Res_Handle, const ZQ_WCHAR *, const char *deviceKey, uint32_t flags, const ZQ_WCHAR **,
                 const char **deviceName, ZQ_Engine_TableDeviceEntry **, ZQ_Res_Handle *, ZQ_Res_Handle *)
{
    deviceFinds++;
    *deviceName = deviceKey;
    return flags == 0x1000005 ? ZQ_RSNoError : ZQ_RSInvalidParameter;
}
ZQ_RS deviceQuery(ZQ_Res_Handle, const ZQ_WCHAR **, const char **, ZQ_Engine_TableDeviceEntry **, ZQ_Res_Handle *)
{
    return ZQ_RSNoError;
}
// Gives a different status for anything but a commit, so a test can see that the commit code
// arrives and that the answer comes back.
ZQ_RS deviceRelease(ZQ_Res_Handle, uint16_t commit)
{
    return commit == ZQ_ENGINE_RELEASE_COMMIT ? ZQ_RSNoError : ZQ_RSDeviceError;
}

TEST_F(TableLayer, OneDeviceRegistration)
{
    ZQ_Res_Handle none{0, 0}, first, second;
    const char *name = nullptr;
    EXPECT_EQ(ZQ_Engine_DeviceFind(none, nullptr, "d", 5, nullptr, &name, nullptr, nullptr, nullptr),
              ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_DeviceQuery(none, nullptr, nullptr, nullptr, nullptr), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_DeviceRelease(none, 1), ZQ_RSNotInitialized);
    // Holds because no store has been registered so far: the counter is raised in deviceFind alone
    // and is not reset.
    EXPECT_EQ(deviceFinds, 0);

    ASSERT_EQ(ZQ_Engine_DeviceHandlerAdd(deviceFind, deviceQuery, deviceRelease, &first), ZQ_RSNoError);
    // The refused registration must not replace the first, which the find below still reaches.
    EXPECT_EQ(ZQ_Engine_DeviceHandlerAdd(deviceFind, deviceQuery, deviceRelease, &second), ZQ_RSAlreadyExists);
    /* the first registration still works, arguments unchanged */
    EXPECT_EQ(ZQ_Engine_DeviceFind(none, nullptr, "phone", 0x1000005, nullptr, &name, nullptr, nullptr, nullptr),
              ZQ_RSNoError);
    EXPECT_STREQ(name, "phone");
    EXPECT_EQ(ZQ_Engine_DeviceRelease(none, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSDeviceError);

    ASSERT_EQ(ZQ_Engine_DeviceHandlerRemove(first), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_DeviceHandlerRemove(first), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_DeviceRelease(none, 1), ZQ_RSNotInitialized);
    ASSERT_EQ(ZQ_Engine_DeviceHandlerAdd(deviceFind, deviceQuery, deviceRelease, &second), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_DeviceRelease(none, 1), ZQ_RSNoError);
    /* the stop drops a registration that is left */
}

/* ---- Journal write against a journal store on the in-memory back-end's
 * order: one held record at a time, committed into a map. ---- */

struct Held {
    // A record with its items. The items are a message handle without automatic clean-up, so
    // whoever discards a Held must destroy them.
    ZQ_Engine_TableJournalKey key;
    ZQ_Engine_TableJournalEntry entry;
    ZQ_Res_Handle items;
};
struct JournalStore {
    // The pair sorts by seconds and then by the msecs field, ascending, which the scan in
    // journalFind depends on.
    std::map<std::pair<int32_t, int32_t>, Held> records; /* by time, user "alice" only */
    Held held;
    // Set from a successful find until its release. A find in between is refused, so a journal
    // write that forgot to release its record would fail at the next find.
    bool holding = false;
    std::vector<uint16_t> releases;
    ZQ_RS commitAnswer = ZQ_RSNoError;
    int finds = 0;

    /* Destroys the items of the records kept and forgets them. */
    void drop()
    {
        // Clearing the map would forget the handles but leave their messages alive, so they are
        // destroyed first.
        for (auto &r : records)
            ZQ_Engine_MessageDestroy(r.second.items);
        records.clear();
    }
} store;

/* Mode 7 holds a new record; mode 6 holds a copy of the user's latest
 * record at or before the time (the journal keeps times descending). */
ZQ_RS journalFind(ZQ_Res_Handle, const ZQ_WCHAR *nameKey, const ZQ_Time *timeKey, uint32_t flags,
                  const ZQ_WCHAR **name, ZQ_Time *time, ZQ_Engine_TableJournalEntry **info, ZQ_Res_Handle *items,
                  ZQ_Res_Handle *handle)
{
    if ((flags != ZQ_ENGINE_FIND_NEW && flags != ZQ_ENGINE_FIND_SCAN) || nameKey == nullptr ||
        std::u16string(nameKey) != u"alice" || store.holding)
        return ZQ_RSInvalidParameter;
    // Counts the accepted finds, including those that then answer not found or already exists,
    // since the tests limit the number of attempts.
    store.finds++;
    memset(&store.held, 0, sizeof store.held);
    // Twelve bytes are the five 16-bit characters of "alice" and the terminator. The rest of the
    // field is zero from the memset.
    memcpy(store.held.key.user, nameKey, 12);
    store.held.key.time = *timeKey;
    if (flags == ZQ_ENGINE_FIND_SCAN) {
        // upper_bound gives the first record later than the time, and the step back gives the
        // latest one at or before it. With records at 200.0, 200.700000 and 201.0, asking for
        // 200.999999 lands on 201.0 and steps back to 200.700000.
        auto it = store.records.upper_bound({timeKey->secs, timeKey->msecs});
        // Nothing lies at or before the time. Stepping back from the first record would leave the
        // map.
        if (it == store.records.begin())
            return ZQ_RSNotFound;
        --it;
        store.held.key.time = ZQ_Time{it->first.first, it->first.second};
        store.held.entry = it->second.entry;
    } else if (store.records.count({timeKey->secs, timeKey->msecs})) {
        // Returns before a message is created and before holding is set, so a taken time needs no
        // release.
        return ZQ_RSAlreadyExists;
    }
    // The message belongs to the held record until journalRelease either moves it into the map or
    // destroys it.
    ZQ_Engine_MessageCreate(&store.held.items, 0, nullptr);
    store.holding = true;
    *name = store.held.key.user;
    *time = store.held.key.time;
    if (info)
        *info = &store.held.entry;
    if (items)
        *items = store.held.items;
    *handle = ZQ_Res_Handle{1, 1};
    return ZQ_RSNoError;
}
ZQ_RS journalRelease(ZQ_Res_Handle, uint16_t commit)
{
    store.releases.push_back(commit);
    // The hold ends whatever the outcome, so a failed commit does not block the next find.
    store.holding = false;
    // The prepared answer applies to a commit alone; abandoning a record succeeds.
    ZQ_RS rs = commit == ZQ_ENGINE_RELEASE_COMMIT ? store.commitAnswer : ZQ_RSNoError;
    if (commit == ZQ_ENGINE_RELEASE_COMMIT && rs == ZQ_RSNoError) {
        // On a successful commit the map takes over the items with the record. The early return
        // matters: falling through would destroy a message that the map still refers to.
        Held &h = store.records[{store.held.key.time.secs, store.held.key.time.msecs}];
        h = store.held;
        return ZQ_RSNoError;
    }
    // Reached by an abandoned record and by a failed commit, where nothing else holds the items.
    ZQ_Engine_MessageDestroy(store.held.items);
    return rs;
}

class JournalWrite : public TableLayer {
protected:
    void SetUp() override
    {
        TableLayer::SetUp();
        store = JournalStore();
        memset(&event, 0, sizeof event);
        event.type = 2;
        // Copies the five characters of "hello" and their terminator, 12 bytes in all.
        memcpy(event.subject, u"hello", 12);
        // Just the three functions these tests need are given; the other places stay null.
        ASSERT_EQ(ZQ_Engine_UserHandlerAdd(nullptr, nullptr, nullptr, userSystem, nullptr, userQuery, nullptr,
                                           userSignOff, &userStore),
                  ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_UserSystem(&user), ZQ_RSNoError);
    }
    void TearDown() override
    {
        EXPECT_EQ(ZQ_Engine_UserHandlerRemove(userStore), ZQ_RSNoError);
        // Must come before the base tear-down: destroying the items needs the message component
        // still running.
        store.drop();
        TableLayer::TearDown();
    }
    ZQ_Engine_TableJournalEntry event;
    ZQ_Res_Handle user{0, 0}, userStore{0, 0};
};

TEST_F(JournalWrite, NeedsAStoreThatFindsAndReleases)
{
    ZQ_Time t{100, 0};
    EXPECT_EQ(ZQ_Engine_Journal(user, &t, &event, 0, nullptr), ZQ_RSNotInitialized);
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_JournalHandlerAdd(journalFind, nullptr, nullptr, &h), ZQ_RSNoError);
    // The store can find but not release. The write is refused at the outset, since a record it
    // had found could be neither committed nor abandoned.
    EXPECT_EQ(ZQ_Engine_Journal(user, &t, &event, 0, nullptr), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_JournalRelease(h, 1), ZQ_RSNotInitialized);
    ASSERT_EQ(ZQ_Engine_JournalHandlerRemove(h), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_JournalHandlerAdd(journalFind, nullptr, journalRelease, &h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_Journal(user, &t, &event, 0, nullptr), ZQ_RSNoError);
    /* a stale user handle */
    EXPECT_EQ(ZQ_Engine_Journal(ZQ_Res_Handle{user.l1, user.l2 + 1}, &t, &event, 0, nullptr), ZQ_RSNotFound);
}

TEST_F(JournalWrite, EventsOfOneMomentAreAllKept)
{
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_JournalHandlerAdd(journalFind, nullptr, journalRelease, &h), ZQ_RSNoError);
    ZQ_Message_Item item{0x10000010, 4, "abc"};
    const ZQ_Time moment{100, 999998};
    const ZQ_Time expected[] = {{100, 999998}, {100, 999999}, {101, 0}};
    // Each write asks for 100.999998. The first gets it, the second the next microsecond, and the
    // third carries into the next second at 101.0. The time argument is also a result and returns
    // the place taken.
    for (const ZQ_Time &want : expected) {
        ZQ_Time t = moment;
        ASSERT_EQ(ZQ_Engine_Journal(user, &t, &event, 1, &item), ZQ_RSNoError);
        EXPECT_EQ(t.secs, want.secs);
        EXPECT_EQ(t.msecs, want.msecs);
    }
    ASSERT_EQ(store.records.size(), 3u);
    for (auto &r : store.records) {
        EXPECT_EQ(r.second.entry.type, 2u);
        EXPECT_TRUE(std::u16string(r.second.entry.subject) == u"hello");
        uint32_t count = 0;
        ZQ_Message_Item *items = nullptr;
        // Each record has to hold its own copy of the single item, whichever time it was moved to.
        ASSERT_EQ(ZQ_Engine_MessageItemsGet(r.second.items, 0, &count, &items), ZQ_RSNoError);
        ASSERT_EQ(count, 1u);
        EXPECT_STREQ(static_cast<const char *>(items[0].value), "abc");
    }
    store.drop();
}

/* However many events share a moment, each is kept, in the order they
 * come, with at most three finds: its own time taken, the latest record of
 * the second, the microsecond after it. */
TEST_F(JournalWrite, TenThousandEventsOfOneSecondTakeItsMicrosecondsInTurn)
{
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_JournalHandlerAdd(journalFind, nullptr, journalRelease, &h), ZQ_RSNoError);
    constexpr int kEvents = 10000;
    for (int n = 0; n < kEvents; n++) {
        /* as a mail client numbers them: the Date's second and a counter
         * that wraps */
        ZQ_Time t{1700000000, n % 1000};
        // Reset for each event, so that the limit of three holds for a single write and not on
        // average.
        store.finds = 0;
        ASSERT_EQ(ZQ_Engine_Journal(user, &t, &event, 0, nullptr), ZQ_RSNoError) << n;
        ASSERT_EQ(t.secs, 1700000000) << n;
        // The first 1000 events find their own time free. Event 1000 asks for 0 again, finds it
        // taken, and goes after the latest record, 999, to 1000. From there on the place equals n
        // although the time asked for wraps.
        ASSERT_EQ(t.msecs, n) << n;
        ASSERT_LE(store.finds, 3) << n;
    }
    EXPECT_EQ(store.records.size(), static_cast<size_t>(kEvents));
    store.drop();
}

/* The place after the second's latest record, wherever the gaps are; a
 * second whose last microsecond is taken passes on to the next one. */
TEST_F(JournalWrite, ATakenTimeGoesAfterTheLatestRecordOfItsSecond)
{
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_JournalHandlerAdd(journalFind, nullptr, journalRelease, &h), ZQ_RSNoError);
    // In the last row 200.3 is taken and the second's latest record is 200.999999, so the next try
    // is 201.0. That is taken too, and the latest record of second 201 is at 1, which gives 201.2.
    struct {
        const char *label;
        std::vector<ZQ_Time> present;
        ZQ_Time asked, placed;
    } cases[] = {
        {"free", {{200, 5}}, {200, 4}, {200, 4}},
        {"taken, a later one in the second", {{200, 0}, {200, 1}, {200, 700000}}, {200, 0}, {200, 700001}},
        {"taken, records of the next second do not count", {{200, 0}, {201, 0}}, {200, 0}, {200, 1}},
        {"the second's last microsecond taken", {{200, 0}, {200, 999999}}, {200, 0}, {201, 0}},
        {"and the next second's first", {{200, 3}, {200, 999999}, {201, 0}, {201, 1}}, {200, 3}, {201, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        for (const ZQ_Time &p : c.present)
            store.records[{p.secs, p.msecs}] = Held{};
        ZQ_Time t = c.asked;
        ASSERT_EQ(ZQ_Engine_Journal(user, &t, &event, 0, nullptr), ZQ_RSNoError);
        EXPECT_EQ(t.secs, c.placed.secs);
        EXPECT_EQ(t.msecs, c.placed.msecs);
        EXPECT_EQ(store.records.size(), c.present.size() + 1);
        EXPECT_EQ(store.records.count({c.placed.secs, c.placed.msecs}), 1u);
        // The records put in by hand have no message behind them, so just the one the write
        // created is destroyed, and the map is then cleared directly instead of through drop.
        ZQ_Engine_MessageDestroy(store.records[{c.placed.secs, c.placed.msecs}].items);
        store.records.clear();
    }
    /* no later time at all */
    store.records[{ZQ_TIME_SECS_MAX, 999999}] = Held{};
    // The last time that can be expressed is already taken, so there is no later place to move to.
    // The write reports the time as taken and leaves the caller's value alone.
    ZQ_Time t{ZQ_TIME_SECS_MAX, 999999};
    EXPECT_EQ(ZQ_Engine_Journal(user, &t, &event, 0, nullptr), ZQ_RSAlreadyExists);
    EXPECT_EQ(t.msecs, 999999);
    store.records.clear();
}

TEST_F(JournalWrite, AFailureAfterTheFindAbandonsTheRecord)
{
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_JournalHandlerAdd(journalFind, nullptr, journalRelease, &h), ZQ_RSNoError);
    ZQ_Message_Item tooLong{0x10000010, 3000, nullptr};
    std::string big(3000, 'x');
    tooLong.value = big.c_str();
    ZQ_Time t{300, 0};
    EXPECT_EQ(ZQ_Engine_Journal(user, &t, &event, 1, &tooLong), ZQ_RSInvalidParameter);
    // The single release shows that the find had succeeded and that the write gave the record up
    // when the item was refused. Without it the store would stay held and refuse the next find.
    EXPECT_EQ(store.releases, (std::vector<uint16_t>{ZQ_ENGINE_RELEASE_ABANDON}));
    EXPECT_TRUE(store.records.empty());
    /* a failing commit is the write's failure */
    store.commitAnswer = ZQ_RSDatabaseCallFailed;
    // Reuses the same time, which is free because the abandoned record was not kept.
    EXPECT_EQ(ZQ_Engine_Journal(user, &t, &event, 0, nullptr), ZQ_RSDatabaseCallFailed);
    EXPECT_TRUE(store.records.empty());
}

/* ---- The key encoding ---- */

std::string encode(uint16_t table, const void *key)
{
    // The layout gives the key's encoded size, so the buffer fits exactly. The result is a
    // std::string because its comparison takes bytes as unsigned, the order the tests check.
    uint32_t size = 0;
    EXPECT_EQ(ZQ_Engine_TableLayout(table, &size, nullptr, nullptr), ZQ_RSNoError);
    std::string out(size, '\0');
    EXPECT_EQ(ZQ_Engine_TableKeyEncode(table, key, &out[0]), ZQ_RSNoError);
    return out;
}

TEST(TableKey, LayoutsOfTheUsedTablesOnly)
{
    uint32_t key = 0, entry = 0, var = 0;
    // Table 2 has no layout although the registry tests register a back-end under that number: the
    // two checks are separate.
    for (uint16_t unused : {0, 2, 7, 16})
        EXPECT_EQ(ZQ_Engine_TableLayout(unused, &key, &entry, &var), ZQ_RSIndexOutOfBounds) << unused;
    ASSERT_EQ(ZQ_Engine_TableLayout(6, &key, &entry, &var), ZQ_RSNoError);
    EXPECT_EQ(key, sizeof(ZQ_Engine_TableJournalKey));
    EXPECT_EQ(entry, sizeof(ZQ_Engine_TableJournalEntry));
    EXPECT_EQ(var, 1024u);
    char buffer[8];
    EXPECT_EQ(ZQ_Engine_TableKeyEncode(7, buffer, buffer), ZQ_RSIndexOutOfBounds);
}

/* Signed numbers, times and union types order by value through their
 * bytes; decoding gives the key back. */
TEST(TableKey, OrderOfNumbersAndUnions)
{
    // Listed in ascending order, with sign changes and byte borders among them. Compared as plain
    // two's complement bytes, -1 would sort after 0, and with the low byte first 256 would sort
    // before 255.
    const int32_t numbers[] = {INT32_MIN, -70000, -256, -1, 0, 1, 255, 256, 70000, INT32_MAX};
    std::vector<std::string> encoded;
    for (int32_t n : numbers) {
        ZQ_Engine_TableAddressKey k;
        memset(&k, 0, sizeof k);
        k.addressType = n;
        encoded.push_back(encode(5, &k));
        ZQ_Engine_TableAddressKey back;
        ASSERT_EQ(ZQ_Engine_TableKeyDecode(5, encoded.back().data(), &back), ZQ_RSNoError);
        EXPECT_EQ(back.addressType, n);
    }
    EXPECT_TRUE(std::is_sorted(encoded.begin(), encoded.end()));

    /* rule owners: by type first, then the variant's own fields */
    encoded.clear();
    // Listed in the order the encoded keys must have. Two address owners and two contact owners
    // check the order within a type, the others the order between types.
    const int32_t types[] = {ZQ_RULE_OWNER_ADDRESS, ZQ_RULE_OWNER_ADDRESS, ZQ_RULE_OWNER_CONTACT,
                             ZQ_RULE_OWNER_CONTACT, ZQ_RULE_OWNER_ACCOUNT, ZQ_RULE_OWNER_USER};
    for (int i = 0; i < 6; i++) {
        ZQ_Engine_TableRuleKey k;
        memset(&k, 0, sizeof k);
        k.owner.type = types[i];
        if (types[i] == ZQ_RULE_OWNER_ADDRESS)
            k.owner.key.address.addressType = i == 0 ? -1 : 1;
        // These two characters differ in both bytes. With the low byte first they would be FF 00
        // and 00 01 and sort the wrong way round.
        if (types[i] == ZQ_RULE_OWNER_CONTACT)
            k.owner.key.contact[0] = i == 2 ? 0x00FF : 0x0100;
        if (types[i] == ZQ_RULE_OWNER_ACCOUNT)
            strcpy(k.owner.key.account.address, "\xe9");
        encoded.push_back(encode(12, &k));
        ZQ_Engine_TableRuleKey back;
        ASSERT_EQ(ZQ_Engine_TableKeyDecode(12, encoded.back().data(), &back), ZQ_RSNoError);
        // Compares the whole structure, so decoding must also give zeros in the parts the owner
        // type does not use. The memset before the fields are filled makes that comparison
        // meaningful.
        EXPECT_EQ(memcmp(&back, &k, sizeof k), 0) << i;
    }
    EXPECT_TRUE(std::is_sorted(encoded.begin(), encoded.end()));
    EXPECT_EQ(encoded[0].size(), sizeof(ZQ_Engine_TableRuleKey));
}

}  // namespace
