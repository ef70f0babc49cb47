/* Fixture of the rule and delivery-queue tests: the engine library with the
 * user, account, contact, rule and queue stores on the in-memory back-end
 * and the test account type, the virtual clock driven by the test, users
 * alice and bob, and helpers for accounts, queue records and queue
 * workers. */
#ifndef DELIVERY_ENGINE_H
#define DELIVERY_ENGINE_H

#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include "store_engine.h"
#include "zq_account.h"
#include "zq_facade.h"
#include "zq_queue.h"
#include "zq_res.h"
#include "zq_session.h"
#include "zq_timer.h"

namespace delivery_test {

using namespace store_test;

/* Seconds from a to b (negative when b is earlier). */
inline double secondsBetween(const ZQ_Time &a, const ZQ_Time &b)
{
    return (static_cast<double>(b.secs) - a.secs) + (static_cast<double>(b.msecs) - a.msecs) / 1e6;
}

inline ZQ_Time wallNow()
{
    ZQ_Time now;
    return *ZQ_Engine_ClockWall(&now);
}

inline ZQ_Time later(const ZQ_Time &t, int32_t secs, int32_t usecs = 0)
{
    ZQ_Time out = t;
    const ZQ_Time add = {secs, usecs};
    ZQ_Time_Add(&add, &out);
    return out;
}

/* ---- Queue workers that record their calls ---- */

enum class Work {
    Keep,       /* delivers nothing, answers 0 */
    Drain,      /* deletes every record of the account, answers 0 */
    DrainFirst, /* deletes the first record, answers 0 */
    Fail,       /* answers a failure at once */
    Pending,    /* answers "pending"; the test ends the run */
};

struct WorkerPlan {
    const char *name;
    Work work;
};

struct WorkerCall {
    std::string name;
    std::u16string user;
    std::string accountType, address;
    ZQ_Time at;  /* wall time of the call */
    ZQ_Time due; /* the due time handed over */
    ZQ_Res_Handle timer;
};

inline std::vector<WorkerCall> &workerCalls()
{
    static std::vector<WorkerCall> calls;
    return calls;
}

/* Deletes the account's records (the first only, or all) as the session's
 * user. */
inline void deleteRecords(ZQ_Res_Handle session, const char *type, const char *address, bool all)
{
    ZQ_Res_Handle user{0, 0};
    ASSERT_EQ(ZQ_Engine_SessionInfo(session, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &user),
              ZQ_RSNoError);
    const ZQ_Time zero = {0, 0};
    do {
        ZQ_Res_Handle record{0, 0};
        if (ZQ_Engine_QueueFind(user, nullptr, type, address, &zero, ZQ_ENGINE_FIND_FIRST, nullptr, nullptr,
                                &record) != ZQ_RSNoError)
            return;
        int32_t change = -1;
        ASSERT_EQ(ZQ_Engine_QueueRelease(record, ZQ_ENGINE_RELEASE_DELETE, &change), ZQ_RSNoError);
        EXPECT_EQ(change, ZQ_ENGINE_CHANGE_DELETED);
    } while (all);
}

inline ZQ_RS recordingWorker(ZQ_Res_Handle timer, void *tag, const ZQ_WCHAR *user, const char *type,
                             const char *address, const ZQ_Time *due, ZQ_Res_Handle session)
{
    const auto *plan = static_cast<const WorkerPlan *>(tag);
    workerCalls().push_back({plan->name, user, type, address, wallNow(), *due, timer});
    switch (plan->work) {
    case Work::Keep:
        return ZQ_RSNoError;
    case Work::Drain:
    case Work::DrainFirst:
        deleteRecords(session, type, address, plan->work == Work::Drain);
        return ZQ_RSNoError;
    case Work::Fail:
        return ZQ_RSDeviceError;
    case Work::Pending:
        return ZQ_RSOperationPending;
    }
    return ZQ_RSNoError;
}

/* A queue record as read back. */
struct Record {
    ZQ_Time due;
    ZQ_Time time;
    int32_t action;
};

class DeliveryEngine : public StoreEngine {
protected:
    DeliveryEngine()
        : StoreEngine({ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE, ZQ_QUEUE_MODULE,
                       ZQ_ACCT_TEST_MODULE})
    {
    }

    void SetUp() override
    {
        StoreEngine::SetUp();
        workerCalls().clear();
        /* The virtual clock runs from before the start: the engine's connect
         * (and the first queue expiry it arms) happen at start. */
        ZQ_Engine_ClockVirtual(TRUE);
        start = wallNow();
        startEngine();
        const ZQ_WCHAR *password = nullptr;
        ASSERT_TRUE(ZQ_Engine_ConfigGetWString("/module/users/admin_password", &password));
        admin = signedOn(u"Administrator", password);
        addUser(admin, u"alice", u"a");
        addUser(admin, u"bob", u"b");
        alice = signedOn(u"alice", u"a");
    }
    void TearDown() override
    {
        for (ZQ_Res_Handle w : workers)
            EXPECT_EQ(ZQ_Engine_QueueWorkerRemove(w), ZQ_RSNoError);
        workers.clear();
        StoreEngine::TearDown();
    }

    /* Runs until the first expiry of the engine timer has started the queue
     * processing. */
    void startProcessing()
    {
        ZQ_Time now = wallNow();
        runFor(ZQ_ENGINE_QUEUE_START_SECS + 1 - static_cast<int32_t>(secondsBetween(start, now)));
    }

    /* Creates and commits an account through the engine. */
    ZQ_RS addAccount(ZQ_Res_Handle caller, const char *type, const char *address,
                     uint32_t flags = ZQ_ENGINE_ACCOUNT_NOTIFIES, uint8_t inactive = 0)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ZQ_RS rs = ZQ_Engine_AccountFind(caller, nullptr, type, address, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                                         &info, nullptr, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        info->flags = flags;
        info->inactive = inactive;
        return ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT);
    }

    /* Writes a queue record through the engine. */
    ZQ_RS putRecord(ZQ_Res_Handle caller, const char *type, const char *address, ZQ_Time due, int32_t action = 2)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableQueueEntry *info = nullptr;
        ZQ_RS rs = ZQ_Engine_QueueFind(caller, nullptr, type, address, &due, ZQ_ENGINE_FIND_NEW, nullptr, &info, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        info->time = due;
        info->action = action;
        return ZQ_Engine_QueueRelease(h, ZQ_ENGINE_RELEASE_COMMIT, nullptr);
    }

    /* Deletes a queue record through the engine. */
    ZQ_RS dropRecord(ZQ_Res_Handle caller, const char *type, const char *address, ZQ_Time due)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_RS rs = ZQ_Engine_QueueFind(caller, nullptr, type, address, &due, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                       &h);
        return rs != ZQ_RSNoError ? rs : ZQ_Engine_QueueRelease(h, ZQ_ENGINE_RELEASE_DELETE, nullptr);
    }

    /* The user's records of one account, in due order. */
    std::vector<Record> records(const ZQ_WCHAR *user, const char *type, const char *address)
    {
        std::vector<Record> out;
        ZQ_Time key = {0, 0};
        for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
            ZQ_Res_Handle h{0, 0};
            ZQ_Engine_TableQueueEntry *info = nullptr;
            ZQ_Time due{};
            if (ZQ_Engine_QueueFind(admin, user, type, address, &key, mode, &due, &info, &h) != ZQ_RSNoError)
                break;
            out.push_back({due, info->time, info->action});
            EXPECT_EQ(ZQ_Engine_QueueRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr), ZQ_RSNoError);
            key = due;
        }
        return out;
    }

    /* Registers a recording worker (removed at the end of the test). */
    void addWorker(const WorkerPlan *plan, const char *type = "", const char *address = "")
    {
        ZQ_Res_Handle h{0, 0};
        ASSERT_EQ(ZQ_Engine_QueueWorkerAdd(plan->name, type, address, recordingWorker, const_cast<WorkerPlan *>(plan),
                                           &h),
                  ZQ_RSNoError);
        workers.push_back(h);
    }

    /* The calls of the named worker (all workers: NULL). */
    static std::vector<WorkerCall> callsOf(const char *name = nullptr)
    {
        std::vector<WorkerCall> out;
        for (const WorkerCall &c : workerCalls())
            if (name == nullptr || c.name == name)
                out.push_back(c);
        return out;
    }

    ZQ_Time start{};
    ZQ_Res_Handle admin{0, 0}, alice{0, 0};
    std::vector<ZQ_Res_Handle> workers;
};

}  // namespace delivery_test

#endif
