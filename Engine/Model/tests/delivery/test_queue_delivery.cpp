/* Delivery queues through the engine with the real stores: the engine
 * timer, the choice of the worker, the retries of an account whose first
 * record stays, a commit during a run, accounts that cannot be served, many
 * accounts, and records queued within one second. */
#include <algorithm>

#include "delivery_engine.h"

#include "zq_table.h"
#include "zq_user.h"

namespace {

using namespace delivery_test;

/* Seconds a call came after the reference time. */
double secondsAfter(const ZQ_Time &reference, const WorkerCall &call)
{
    return secondsBetween(reference, call.at);
}

constexpr double kSlack = 0.005; /* the virtual clock's waits end on whole milliseconds */

class QueueDelivery : public DeliveryEngine {
protected:
    /* Processing started and a worker that leaves its run pending, started
     * for alice's account "TESTNOTE" "111" with a record due in a second;
     * *timer is the running account's timer. */
    void startPendingRun(ZQ_Res_Handle *timer);
};

const WorkerPlan kKeep = {"keep", Work::Keep};
const WorkerPlan kDrain = {"drain", Work::Drain};
const WorkerPlan kDrainFirst = {"drain first", Work::DrainFirst};
const WorkerPlan kFail = {"fail", Work::Fail};
const WorkerPlan kPending = {"pending", Work::Pending};

void QueueDelivery::startPendingRun(ZQ_Res_Handle *timer)
{
    startProcessing();
    addWorker(&kPending);
    ASSERT_EQ(addAccount(alice, "TESTNOTE", "111"), ZQ_RSNoError);
    ASSERT_EQ(putRecord(alice, "TESTNOTE", "111", later(wallNow(), 0, 1)), ZQ_RSNoError);
    runFor(11);
    ASSERT_EQ(callsOf().size(), 1u);
    *timer = callsOf()[0].timer;
}

/* ---- The engine timer ---- */

TEST_F(QueueDelivery, TheFirstExpiryOnlyStartsProcessingThenTheMinimumDelayHolds)
{
    addWorker(&kDrain);
    /* An account due long ago, activated before processing has started. */
    ASSERT_EQ(putRecord(alice, "TESTNOTE", "111", later(start, -3600)), ZQ_RSNoError);
    ASSERT_EQ(addAccount(alice, "TESTNOTE", "111"), ZQ_RSNoError);
    runFor(65);
    EXPECT_TRUE(callsOf().empty()) << "the first expiry at 60 s only starts the processing";
    runFor(10);
    ASSERT_EQ(callsOf().size(), 1u);
    /* 60 s, then the 10 s minimum delay for a time already past. */
    EXPECT_NEAR(secondsAfter(start, callsOf()[0]), 70.0, kSlack);
    EXPECT_EQ(callsOf()[0].user, u"alice");
    EXPECT_EQ(callsOf()[0].accountType, "TESTNOTE");
    EXPECT_TRUE(records(u"alice", "TESTNOTE", "111").empty());
}

struct ArmCase {
    const char *label;
    int32_t dueIn;   /* seconds from now, microseconds below */
    int32_t dueUsec;
    double expected; /* seconds from now to the call */
};

TEST_F(QueueDelivery, TheEngineTimerIsArmedForTheEarliestDueAccount)
{
    startProcessing();
    addWorker(&kDrain);
    ASSERT_EQ(addAccount(alice, "TESTNOTE", "111"), ZQ_RSNoError);
    const ArmCase cases[] = {
        {"due now: the minimum delay", 0, 0, 10.0},
        {"due before the minimum delay ends", 3, 500000, 10.5},
        {"due after the minimum delay", 25, 250000, 25.25},
        {"due in three days", 3 * 86400, 7, 3 * 86400 + 0.000007},
    };
    for (const ArmCase &c : cases) {
        SCOPED_TRACE(c.label);
        workerCalls().clear();
        const ZQ_Time now = wallNow();
        ASSERT_EQ(putRecord(alice, "TESTNOTE", "111", later(now, c.dueIn, c.dueUsec)), ZQ_RSNoError);
        runFor(static_cast<int32_t>(c.expected) - 1);
        EXPECT_TRUE(callsOf().empty()) << "not before its time";
        runFor(2);
        ASSERT_EQ(callsOf().size(), 1u);
        EXPECT_NEAR(secondsAfter(now, callsOf()[0]), c.expected, kSlack);
    }
}

/* ---- Choosing the worker ---- */

struct ChoiceCase {
    const char *label;
    std::vector<std::tuple<const WorkerPlan *, const char *, const char *>> workers; /* plan, type, address */
    const char *chosen; /* NULL: none fits */
};

TEST_F(QueueDelivery, TheWorkerIsChosenByAccountTypeAndAddress)
{
    static const WorkerPlan A = {"A", Work::Drain}, B = {"B", Work::Drain}, C = {"C", Work::Drain},
                            D = {"D", Work::Drain}, E = {"E", Work::Drain};
    const ChoiceCase cases[] = {
        {"B (the type) wins over A (anything); C (another address) does not fit",
         {{&A, "", ""}, {&B, "TESTNOTE", ""}, {&C, "TESTNOTE", "999"}}, "B"},
        {"only A registered", {{&A, "", ""}}, "A"},
        {"type and address beat the type", {{&B, "TESTNOTE", ""}, {&D, "TESTNOTE", "111"}}, "D"},
        {"the address alone scores as the type alone: the first added wins",
         {{&E, "", "111"}, {&B, "TESTNOTE", ""}}, "E"},
        {"equal scores: the first added", {{&A, "", ""}, {&E, "", ""}}, "A"},
        {"another type fits nothing", {{&C, "OTHER", ""}}, nullptr},
    };
    startProcessing();
    ASSERT_EQ(addAccount(alice, "TESTNOTE", "111"), ZQ_RSNoError);
    int32_t serial = 0;
    for (const ChoiceCase &c : cases) {
        SCOPED_TRACE(c.label);
        workerCalls().clear();
        for (const auto &w : c.workers)
            addWorker(std::get<0>(w), std::get<1>(w), std::get<2>(w));
        ASSERT_EQ(putRecord(alice, "TESTNOTE", "111", later(wallNow(), 0, ++serial)), ZQ_RSNoError);
        runFor(11);
        if (c.chosen == nullptr) {
            EXPECT_TRUE(callsOf().empty());
            EXPECT_EQ(records(u"alice", "TESTNOTE", "111").size(), 1u);
            ASSERT_EQ(dropRecord(alice, "TESTNOTE", "111", records(u"alice", "TESTNOTE", "111")[0].due),
                      ZQ_RSNoError);
        } else {
            ASSERT_EQ(callsOf().size(), 1u);
            EXPECT_EQ(callsOf()[0].name, c.chosen);
        }
        for (ZQ_Res_Handle w : workers)
            EXPECT_EQ(ZQ_Engine_QueueWorkerRemove(w), ZQ_RSNoError);
        workers.clear();
    }
}

/* ---- Retries ---- */

TEST_F(QueueDelivery, AFirstRecordThatStaysIsRetriedLaterEachTime)
{
    startProcessing();
    addWorker(&kKeep);
    ASSERT_EQ(addAccount(alice, "TESTNOTE", "111"), ZQ_RSNoError);
    const ZQ_Time first = later(wallNow(), 20);
    ASSERT_EQ(putRecord(alice, "TESTNOTE", "111", first), ZQ_RSNoError);
    ASSERT_EQ(putRecord(alice, "TESTNOTE", "111", later(first, 1000)), ZQ_RSNoError);
    runFor(20 + 60 + 120 + 180 + 1);
    std::vector<WorkerCall> calls = callsOf();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_NEAR(secondsBetween(first, calls[0].at), 0.0, kSlack);
    for (size_t i = 1; i < calls.size(); i++)
        EXPECT_NEAR(secondsBetween(calls[i - 1].at, calls[i].at), 60.0 * i, kSlack) << i;
    EXPECT_EQ(calls[0].due.secs, first.secs) << "the worker is handed the due time";

    /* A change of the queue outside a run starts afresh: the first record
     * is due again at once (its time is past: the minimum delay). */
    workerCalls().clear();
    ZQ_Time changed = wallNow();
    ASSERT_EQ(putRecord(alice, "TESTNOTE", "111", later(first, 500)), ZQ_RSNoError);
    runFor(11);
    ASSERT_EQ(callsOf().size(), 1u);
    EXPECT_NEAR(secondsBetween(changed, callsOf()[0].at), 10.0, kSlack);
    runFor(61);
    EXPECT_EQ(callsOf().size(), 2u) << "then 60 s again";
}

TEST_F(QueueDelivery, DeletingTheFirstRecordBringsTheNextDueTimeBack)
{
    startProcessing();
    addWorker(&kKeep);
    ASSERT_EQ(addAccount(alice, "TESTNOTE", "111"), ZQ_RSNoError);
    const ZQ_Time now = wallNow();
    ASSERT_EQ(putRecord(alice, "TESTNOTE", "111", later(now, 20)), ZQ_RSNoError);
    ASSERT_EQ(putRecord(alice, "TESTNOTE", "111", later(now, 1000)), ZQ_RSNoError);
    runFor(21 + 60);
    ASSERT_EQ(callsOf().size(), 2u) << "at 20 s and 60 s later";
    /* Now the worker delivers the first record (at 200 s, 120 s after the
     * second try): the account is due at the second record's time. */
    ASSERT_EQ(ZQ_Engine_QueueWorkerRemove(workers[0]), ZQ_RSNoError);
    workers.clear();
    addWorker(&kDrainFirst);
    runFor(120);
    ASSERT_EQ(callsOf("drain first").size(), 1u);
    workerCalls().clear();
    runFor(800);
    ASSERT_EQ(callsOf().size(), 1u);
    EXPECT_NEAR(secondsBetween(later(now, 1000), callsOf()[0].at), 0.0, kSlack);
    EXPECT_TRUE(records(u"alice", "TESTNOTE", "111").empty());
}

TEST_F(QueueDelivery, ACommitDuringARunIsScheduledOnceWhenTheRunEnds)
{
    ZQ_Res_Handle timer{0, 0};
    ASSERT_NO_FATAL_FAILURE(startPendingRun(&timer));
    /* While the worker runs, a new record and the delivered one's delete
     * only update the cached records. */
    ASSERT_EQ(putRecord(alice, "TESTNOTE", "111", later(wallNow(), 30)), ZQ_RSNoError);
    ASSERT_EQ(dropRecord(alice, "TESTNOTE", "111", records(u"alice", "TESTNOTE", "111")[0].due), ZQ_RSNoError);
    runFor(3600);
    EXPECT_EQ(callsOf().size(), 1u) << "no second worker while one runs";
    const ZQ_Time done = wallNow();
    ASSERT_EQ(ZQ_Engine_QueueWorkerDone(timer), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_QueueWorkerDone(timer), ZQ_RSWrongState) << "a run ends once";
    runFor(20);
    ASSERT_EQ(callsOf().size(), 2u);
    EXPECT_NEAR(secondsBetween(done, callsOf()[1].at), 10.0, kSlack) << "the new first record, due in the past";
    EXPECT_EQ(ZQ_Engine_QueueWorkerDone(ZQ_Res_Handle{9999, 9999}), ZQ_RSNotFound);
}

/* A record written in a table transaction reaches the account's timer only
 * when the transaction's writes stand: one that was rolled back, or
 * written behind a savepoint that was dropped, leaves no due time behind
 * for a worker to be started for. */
TEST_F(QueueDelivery, ARecordOfATransactionIsDueOnlyWhenTheTransactionCommits)
{
    startProcessing();
    addWorker(&kDrain);
    ASSERT_EQ(addAccount(alice, "TESTNOTE", "111"), ZQ_RSNoError);
    const struct {
        const char *label;
        int savepoint; /* -1 none; else its end's keep */
        uint8_t commit;
        size_t runs;
    } cases[] = {{"rolled back", -1, 0, 0},
                 {"committed", -1, 1, 1},
                 {"behind a savepoint dropped", 0, 1, 0},
                 {"behind a savepoint kept", 1, 1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        workerCalls().clear();
        ASSERT_EQ(ZQ_Engine_TableTransactionBegin(), ZQ_RSNoError);
        if (c.savepoint >= 0) {
            ASSERT_EQ(ZQ_Engine_TableSavepointBegin(), ZQ_RSNoError);
        }
        ASSERT_EQ(putRecord(alice, "TESTNOTE", "111", wallNow()), ZQ_RSNoError);
        EXPECT_EQ(records(u"alice", "TESTNOTE", "111").size(), 1u) << "seen within the transaction";
        if (c.savepoint >= 0) {
            ASSERT_EQ(ZQ_Engine_TableSavepointEnd(static_cast<uint8_t>(c.savepoint)), ZQ_RSNoError);
        }
        ASSERT_EQ(ZQ_Engine_TableTransactionEnd(c.commit), ZQ_RSNoError);
        EXPECT_EQ(records(u"alice", "TESTNOTE", "111").size(), c.runs);
        runFor(3600);
        EXPECT_EQ(callsOf().size(), c.runs);
        EXPECT_TRUE(records(u"alice", "TESTNOTE", "111").empty());
    }
}

TEST_F(QueueDelivery, DeactivatingDuringARunRemovesTheTimerWhenTheRunEnds)
{
    ZQ_Res_Handle timer{0, 0};
    ASSERT_NO_FATAL_FAILURE(startPendingRun(&timer));
    ASSERT_EQ(ZQ_Engine_QueueDeactivate(u"alice", "TESTNOTE", "111"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_QueueWorkerDone(timer), ZQ_RSNoError) << "the timer lives until the run ends";
    EXPECT_EQ(ZQ_Engine_QueueWorkerDone(timer), ZQ_RSNotFound) << "then it is gone";
    ASSERT_EQ(putRecord(alice, "TESTNOTE", "111", later(wallNow(), 0, 2)), ZQ_RSNoError);
    runFor(100);
    EXPECT_EQ(callsOf().size(), 1u) << "no timer, no delivery";
    /* Activated again (an account commit), it is read from the store. */
    ASSERT_EQ(ZQ_Engine_QueueActivate(u"alice", "TESTNOTE", "111"), ZQ_RSNoError);
    runFor(11);
    EXPECT_EQ(callsOf().size(), 2u);
}

/* ---- Accounts that cannot be served do not stop the others ---- */

struct StallCase {
    const char *label;
    int kind; /* 0 the worker fails at once, 1 no worker fits, 2 the user is deleted, 3 the user is inactive,
               * 4 the worker goes on (answers "pending") */
};

TEST_F(QueueDelivery, AnAccountThatCannotBeServedIsRetriedAndTheOthersGoOn)
{
    const StallCase cases[] = {
        {"the worker fails at once", 0},
        {"no worker fits", 1},
        {"the user was deleted", 2},
        {"the user is inactive", 3},
        {"the worker goes on", 4},
    };
    startProcessing();
    ASSERT_EQ(addAccount(alice, "TESTNOTE", "222"), ZQ_RSNoError);
    int32_t serial = 0;
    for (const StallCase &c : cases) {
        SCOPED_TRACE(c.label);
        workerCalls().clear();
        const std::u16string stalled = u"carl" + std::u16string(1, static_cast<char16_t>(u'0' + serial));
        addUser(admin, stalled, u"c");
        ZQ_Res_Handle carl = signedOn(stalled, u"c");
        ASSERT_EQ(addAccount(carl, c.kind == 1 ? "OTHER" : "TESTNOTE", "111"), ZQ_RSNoError);
        /* The stalled account is due first, alice's second. */
        const ZQ_Time now = wallNow();
        ASSERT_EQ(putRecord(carl, c.kind == 1 ? "OTHER" : "TESTNOTE", "111", later(now, 0, ++serial)), ZQ_RSNoError);
        ASSERT_EQ(putRecord(alice, "TESTNOTE", "222", later(now, 5)), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_UserSignOff(carl), ZQ_RSNoError);
        if (c.kind == 2 || c.kind == 3) {
            ZQ_Res_Handle h{0, 0};
            ZQ_Engine_TableUserEntry *info = nullptr;
            ASSERT_EQ(ZQ_Engine_UserFind(admin, stalled.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, &info, nullptr, &h),
                      ZQ_RSNoError);
            info->inactive = 1;
            ASSERT_EQ(ZQ_Engine_UserRelease(h, c.kind == 2 ? ZQ_ENGINE_RELEASE_DELETE : ZQ_ENGINE_RELEASE_COMMIT),
                      ZQ_RSNoError);
        }
        static const WorkerPlan failing = {"stalled", Work::Fail};
        static const WorkerPlan pending = {"stalled", Work::Pending};
        static const WorkerPlan served = {"served", Work::Drain};
        ZQ_Res_Handle w1{0, 0}, w2{0, 0};
        if (c.kind == 0 || c.kind == 4) {
            ASSERT_EQ(ZQ_Engine_QueueWorkerAdd("stalled", "TESTNOTE", "111", recordingWorker,
                                               const_cast<WorkerPlan *>(c.kind == 0 ? &failing : &pending), &w1),
                      ZQ_RSNoError);
        }
        ASSERT_EQ(ZQ_Engine_QueueWorkerAdd("served", "TESTNOTE", "", recordingWorker, const_cast<WorkerPlan *>(&served),
                                           &w2),
                  ZQ_RSNoError);
        runFor(10 + 60 + 120 + 1);
        /* Alice's account is served after the stalled one was tried. */
        std::vector<WorkerCall> servedCalls;
        for (const WorkerCall &call : callsOf("served"))
            if (call.user == u"alice")
                servedCalls.push_back(call);
        ASSERT_EQ(servedCalls.size(), 1u);
        EXPECT_TRUE(records(u"alice", "TESTNOTE", "222").empty());
        /* The stalled account keeps its record and is tried again with the
         * retry delays. */
        EXPECT_EQ(records(stalled.c_str(), c.kind == 1 ? "OTHER" : "TESTNOTE", "111").size(), 1u);
        if (c.kind == 0) {
            std::vector<WorkerCall> tries = callsOf("stalled");
            ASSERT_EQ(tries.size(), 3u);
            EXPECT_NEAR(secondsBetween(tries[0].at, tries[1].at), 60.0, kSlack);
            EXPECT_NEAR(secondsBetween(tries[1].at, tries[2].at), 120.0, kSlack);
            EXPECT_EQ(ZQ_Engine_QueueWorkerDone(tries[2].timer), ZQ_RSWrongState);
        }
        if (w1.l1 != 0 || w1.l2 != 0) {
            EXPECT_EQ(ZQ_Engine_QueueWorkerRemove(w1), ZQ_RSNoError);
        }
        EXPECT_EQ(ZQ_Engine_QueueWorkerRemove(w2), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_QueueDeactivate(stalled.c_str(), c.kind == 1 ? "OTHER" : "TESTNOTE", "111"),
                  ZQ_RSNoError);
        if (c.kind == 4) {
            /* Its run goes on: no second try meanwhile; it ends when told. */
            std::vector<WorkerCall> tries = callsOf("stalled");
            ASSERT_EQ(tries.size(), 1u);
            EXPECT_EQ(ZQ_Engine_QueueWorkerDone(tries[0].timer), ZQ_RSNoError);
        }
    }
}

/* ---- Account changes ---- */

TEST_F(QueueDelivery, AccountChangesSwitchTheQueueTimer)
{
    startProcessing();
    addWorker(&kDrain);
    /* An inactive account has no timer. */
    ASSERT_EQ(addAccount(alice, "TESTNOTE", "111", ZQ_ENGINE_ACCOUNT_NOTIFIES, 1), ZQ_RSNoError);
    ASSERT_EQ(putRecord(alice, "TESTNOTE", "111", later(wallNow(), 0, 1)), ZQ_RSNoError);
    runFor(11);
    EXPECT_TRUE(callsOf().empty());
    /* Committed active, it is served. */
    auto commit = [&](const char *address, uint16_t code, uint8_t inactive) {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(alice, nullptr, "TESTNOTE", address, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                        nullptr, &info, nullptr, &h),
                  ZQ_RSNoError);
        info->inactive = inactive;
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, code), ZQ_RSNoError);
    };
    commit("111", ZQ_ENGINE_RELEASE_COMMIT, 0);
    runFor(11);
    ASSERT_EQ(callsOf().size(), 1u);
    /* Deleted, it has no timer any more. */
    ASSERT_EQ(putRecord(alice, "TESTNOTE", "111", later(wallNow(), 0, 2)), ZQ_RSNoError);
    commit("111", ZQ_ENGINE_RELEASE_DELETE, 0);
    runFor(100);
    EXPECT_EQ(callsOf().size(), 1u);
    /* The activation of every account (the engine's connect) reads the
     * records of an account into a new timer. */
    ASSERT_EQ(addAccount(alice, "TESTNOTE", "222"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_QueueDeactivate(u"alice", "TESTNOTE", "222"), ZQ_RSNoError);
    ASSERT_EQ(putRecord(alice, "TESTNOTE", "222", later(wallNow(), 0, 3)), ZQ_RSNoError);
    runFor(11);
    EXPECT_EQ(callsOf().size(), 1u);
    ASSERT_EQ(ZQ_Engine_AccountActivateAll(), ZQ_RSNoError);
    runFor(11);
    ASSERT_EQ(callsOf().size(), 2u);
    EXPECT_EQ(callsOf()[1].address, "222");
}

/* ---- Many accounts ---- */

/* The timer table grows with the accounts, and the timers of many accounts
 * run in due order, those due at the same time in the order they were
 * scheduled. */
TEST_F(QueueDelivery, AnyNumberOfAccountsHoldQueueTimersAndRunInDueOrder)
{
    constexpr int kAccounts = 300;   /* the timer table was made for 64 */
    constexpr int kDueTimes = 60;    /* five accounts due at each */
    constexpr int32_t kFirstDue = 30;
    startProcessing();
    addWorker(&kDrain);
    auto addressOf = [](int n) { return "acct" + std::to_string(n); };
    for (int n = 0; n < kAccounts; n++)
        ASSERT_EQ(addAccount(alice, "TESTNOTE", addressOf(n).c_str()), ZQ_RSNoError) << n;
    EXPECT_EQ(ZQ_Engine_QueueActivate(u"alice", "TESTNOTE", "acct0"), ZQ_RSNoError) << "an existing timer is revived";

    /* Records put in account order with due times in a scrambled order. */
    const ZQ_Time now = wallNow();
    std::vector<std::pair<int32_t, int>> dueOrder; /* (seconds ahead, account) */
    for (int n = 0; n < kAccounts; n++) {
        const int32_t ahead = kFirstDue + 7 * ((n * 37) % kDueTimes);
        ASSERT_EQ(putRecord(alice, "TESTNOTE", addressOf(n).c_str(), later(now, ahead)), ZQ_RSNoError) << n;
        dueOrder.emplace_back(ahead, n);
    }
    std::sort(dueOrder.begin(), dueOrder.end());
    /* One run per expiry, at least the minimum delay apart. */
    runFor(kFirstDue + 7 * kDueTimes + 10 * kAccounts + 10);
    const std::vector<WorkerCall> calls = callsOf();
    ASSERT_EQ(calls.size(), static_cast<size_t>(kAccounts));
    for (size_t i = 0; i < calls.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].address, addressOf(dueOrder[i].second));
        EXPECT_GE(secondsBetween(now, calls[i].at), dueOrder[i].first - kSlack);
        EXPECT_TRUE(records(u"alice", "TESTNOTE", calls[i].address.c_str()).empty());
    }
}

/* ---- Queuing journal entries ---- */

/* A journal store that holds one entry, at a fixed time. */
const ZQ_Time kJournalTime = {1000000, 5};
ZQ_RS journalQuery(ZQ_Res_Handle, const ZQ_WCHAR **, ZQ_Time *time, ZQ_Engine_TableJournalEntry **, ZQ_Res_Handle *)
{
    if (time)
        *time = kJournalTime;
    return ZQ_RSNoError;
}

TEST_F(QueueDelivery, RecordsQueuedWithinOneSecondStayApart)
{
    ZQ_Res_Handle journal{0, 0};
    ASSERT_EQ(ZQ_Engine_JournalHandlerAdd(nullptr, journalQuery, nullptr, &journal), ZQ_RSNoError);
    ASSERT_EQ(addAccount(alice, "TESTNOTE", "111"), ZQ_RSNoError);
    ZQ_Res_Handle account{0, 0};
    ASSERT_EQ(ZQ_Engine_AccountFind(alice, nullptr, "TESTNOTE", "111", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, &account),
              ZQ_RSNoError);
    const ZQ_Res_Handle entry{1, 1};
    ZQ_Time a = {2000000, 500}, b = a;
    ASSERT_EQ(ZQ_Engine_Queue(alice, account, entry, &a, 3), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_Queue(alice, account, entry, &b, 3), ZQ_RSNoError);
    EXPECT_EQ(a.secs, b.secs);
    EXPECT_EQ(b.msecs - a.msecs, 1) << "one microsecond apart";
    /* Microseconds that pass a second carry into the seconds. */
    ZQ_Time c = {2000000, 999999};
    ASSERT_EQ(ZQ_Engine_Queue(alice, account, entry, &c, 3), ZQ_RSNoError);
    EXPECT_EQ(c.secs, 2000001);
    EXPECT_EQ(c.msecs, 2) << "999999 + 3";
    std::vector<Record> stored = records(u"alice", "TESTNOTE", "111");
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[2].due.secs, 2000001);
    EXPECT_EQ(stored[0].time.secs, kJournalTime.secs) << "the journal entry's time";
    EXPECT_EQ(stored[0].time.msecs, kJournalTime.msecs);
    EXPECT_EQ(stored[0].action, 3);
    ZQ_Time bad = {1, 1000000};
    EXPECT_EQ(ZQ_Engine_Queue(alice, account, entry, &bad, 3), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_AccountRelease(account, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_JournalHandlerRemove(journal), ZQ_RSNoError);
}

/* ---- Registrations ---- */

TEST_F(QueueDelivery, RegistrationsAndArguments)
{
    ZQ_Res_Handle h{0, 0};
    EXPECT_EQ(ZQ_Engine_QueueHandlerAdd(nullptr, nullptr, nullptr, &h), ZQ_RSAlreadyExists) << "the store's";
    const std::string name64(64, 'n'), type32(32, 't'), address128(128, 'a');
    EXPECT_EQ(ZQ_Engine_QueueWorkerAdd(name64.c_str(), "", "", recordingWorker, nullptr, &h), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_QueueWorkerAdd("w", type32.c_str(), "", recordingWorker, nullptr, &h), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_QueueWorkerAdd("w", "", address128.c_str(), recordingWorker, nullptr, &h),
              ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_QueueWorkerAdd("w", "", "", nullptr, nullptr, &h), ZQ_RSInvalidParameter);
    ASSERT_EQ(ZQ_Engine_QueueWorkerAdd(name64.substr(1).c_str(), type32.substr(1).c_str(),
                                       address128.substr(1).c_str(), recordingWorker, nullptr, &h),
              ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_QueueWorkerRemove(h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_QueueWorkerRemove(h), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_QueueDeactivate(u"nobody", "TESTNOTE", "1"), ZQ_RSNoError) << "no timer: nothing to do";
}

}  // namespace
