/* Out of memory on the main road: store operations and the submission of a
 * received message (event, journal, rules, queue), each run with its nth
 * debug-heap allocation refused, for n = 1, 2, 3 ... until a run that never
 * reaches the refusal. The engine runs the real store modules on a database
 * file, started afresh for every run. Every run must answer with a status
 * (no crash) and that status must be "Out of memory" unless the work was
 * done all the same, must not answer success with part of its work missing,
 * and must leave the heap as it found it once the engine has stopped (the
 * process's leak check covers the memory outside the debug heap). Runs
 * refuse either the nth allocation alone or every one from the nth on. */
#include <string.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "store_engine.h"
#include "zq_account.h"
#include "zq_contact.h"
#include "zq_address.h"
#include "zq_event.h"
#include "zq_mem.h"
#include "zq_message.h"
#include "zq_queue.h"
#include "zq_received_event.h"
#include "zq_road_message.h"
#include "zq_rule_store.h"
#include "zq_status.h"

namespace {

using namespace store_test;

using namespace road_message;

constexpr char kAddress[] = "555-alice";
/* No operation here comes near this many allocations. */
constexpr uint32_t kMostAllocations = 5000;

class OutOfMemory;

/* One operation under test: what must exist before it, the operation, and
 * the check of its work when it answered success. */
struct Operation {
    const char *name;
    bool needsUser;       /* alice with her account and rule */
    bool needsSubmission; /* a received message of alice's */
    bool needsContact;    /* the sender as alice's contact */
    std::function<ZQ_RS(OutOfMemory &)> run;
    std::function<void(OutOfMemory &)> expectDone;
};

/* The operation, and whether every allocation after the refused one is
 * refused too. */
using Case = std::tuple<Operation, bool>;

class OutOfMemory : public StoreEngine, public ::testing::WithParamInterface<Case> {
protected:
    OutOfMemory()
        : StoreEngine({ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE,
                       ZQ_JOURNAL_MODULE, ZQ_QUEUE_MODULE, ZQ_ACCT_TEST_MODULE})
    {
    }
    void SetUp() override
    {
        StoreEngine::SetUp();
        configure("<database><file type='string' value='oom.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>");
        unsetenv("ZQ_ACCT_TEST_FAIL");
        unsetenv("ZQ_ACCT_TEST_TYPE");
    }
    void TearDown() override
    {
        ZQ_Mem_FaultInject(0, FALSE);
        StoreEngine::TearDown();
    }

public:
    /* ---- The operations, each releasing what it holds on any outcome ---- */

    ZQ_RS createUser(const std::u16string &name)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableUserEntry *info = nullptr;
        ZQ_RS rs = ZQ_Engine_UserFind(admin, name.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, &info, nullptr, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        rs = ZQ_Engine_UserPassword(h, u"pw");
        ZQ_RS released = ZQ_Engine_UserRelease(h, rs == ZQ_RSNoError ? ZQ_ENGINE_RELEASE_COMMIT
                                                                      : ZQ_ENGINE_RELEASE_ABANDON);
        return rs != ZQ_RSNoError ? rs : released;
    }

    ZQ_RS createAccount()
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableAccountEntry *account = nullptr;
        ZQ_RS rs = ZQ_Engine_AccountFind(admin, u"alice", kType, kAddress, ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                         nullptr, &account, nullptr, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        account->flags = ZQ_ENGINE_ACCOUNT_NOTIFIES | ZQ_ENGINE_ACCOUNT_SIGNALS;
        return ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT);
    }

    /* Alice's own rule, found or made with the mode. */
    ZQ_RS findRule(uint32_t mode, ZQ_Rule **info, ZQ_Res_Handle *h)
    {
        ZQ_Rule_Owner owner;
        memset(&owner, 0, sizeof owner);
        owner.type = ZQ_RULE_OWNER_USER;
        const ZQ_Time key = {1, 0};
        return ZQ_Engine_RuleFind(admin, u"alice", &owner, &key, mode, nullptr, nullptr, nullptr, info, h);
    }

    /* Alice's own rule: notify through her account at once. */
    ZQ_RS createRule(int32_t *change)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Rule *info = nullptr;
        ZQ_RS rs = findRule(ZQ_ENGINE_FIND_NEW, &info, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        memset(info, 0, sizeof *info);
        info->action = ZQ_RULE_ACTION_NOTIFY;
        strcpy(info->accountType, kType);
        strcpy(info->address, kAddress);
        info->timing = ZQ_RULE_TIMING_IMMEDIATE;
        return ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_COMMIT, change);
    }

    /* A received message for alice, as a channel module submits it. */
    ZQ_RS submit()
    {
        ZQ_Engine_TableJournalEntry event = received_event::mail("MAIL", kSubject);
        ZQ_Res_Handle msg{0, 0};
        ZQ_RS rs = ZQ_Engine_MessageCreate(&msg, 0, nullptr);
        if (rs != ZQ_RSNoError)
            return rs;
        rs = ZQ_Engine_MessageUnicodeAdd(msg, kTextItem, kText.c_str());
        if (rs == ZQ_RSNoError) {
            submitted = {0, 0};
            rs = ZQ_Engine_EventSubmit(u"alice", &event, msg, &submitted);
        }
        ZQ_RS destroyed = ZQ_Engine_MessageDestroy(msg);
        return rs != ZQ_RSNoError ? rs : destroyed;
    }

    /* The sender as alice's contact Carol. */
    ZQ_RS createContact()
    {
        ZQ_Res_Handle h{0, 0}, items{0, 0};
        ZQ_RS rs = ZQ_Engine_ContactFind(admin, u"alice", u"Carol", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                                         &items, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        rs = ZQ_Engine_MessageStringAdd(items, ZQ_MESSAGE_ID(0, 0, ZQ_ADDRESS_EMAIL, 0, 0), kSender);
        ZQ_RS released = ZQ_Engine_ContactRelease(h, rs == ZQ_RSNoError ? ZQ_ENGINE_RELEASE_COMMIT
                                                                         : ZQ_ENGINE_RELEASE_ABANDON);
        return rs != ZQ_RSNoError ? rs : released;
    }

    /* Deletes alice's queue record of the submission, as a queue worker
     * does once it has delivered it. */
    ZQ_RS deleteQueued()
    {
        ZQ_Time due = submitted;
        ZQ_Res_Handle h{0, 0};
        ZQ_RS rs = ZQ_Engine_QueueFind(admin, u"alice", kType, kAddress, &due, ZQ_ENGINE_FIND_EXACT, nullptr,
                                       nullptr, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        int32_t change = -1;
        rs = ZQ_Engine_QueueRelease(h, ZQ_ENGINE_RELEASE_DELETE, &change);
        return rs == ZQ_RSNoError && change != ZQ_ENGINE_CHANGE_DELETED ? ZQ_RSInternalInconsistency : rs;
    }

    /* Alice's journal entry of the submission, "subject: text". */
    ZQ_RS readJournal(std::string *out)
    {
        ZQ_Engine_TableJournalEntry *info = nullptr;
        ZQ_Res_Handle items{0, 0}, h{0, 0};
        ZQ_RS rs = ZQ_Engine_JournalFind(admin, u"alice", &submitted, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &info,
                                         &items, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        *out = narrow(info->subject) + ": " + narrow(textOf(items).c_str());
        return ZQ_Engine_JournalRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    }

    /* Alice's queue records: their count, and the journal time of the first. */
    ZQ_RS readQueue(size_t *count, ZQ_Time *journalTime)
    {
        *count = 0;
        ZQ_Time key = {0, 0};
        for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
            ZQ_Time due{};
            ZQ_Engine_TableQueueEntry *info = nullptr;
            ZQ_Res_Handle h{0, 0};
            ZQ_RS rs = ZQ_Engine_QueueFind(admin, u"alice", kType, kAddress, &key, mode, &due, &info, &h);
            if (rs == ZQ_RSNotFound)
                return ZQ_RSNoError;
            if (rs != ZQ_RSNoError)
                return rs;
            if ((*count)++ == 0)
                *journalTime = info->time;
            rs = ZQ_Engine_QueueRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
            if (rs != ZQ_RSNoError)
                return rs;
            key = due;
        }
    }

    /* ---- Checks, with every allocation allowed ---- */

    void expectUser(const std::u16string &name)
    {
        ZQ_Res_Handle h{0, 0};
        ASSERT_EQ(signOn(name, u"pw", &h), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_UserSignOff(h), ZQ_RSNoError);
    }

    void expectAccount()
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableAccountEntry *account = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", kType, kAddress, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                        nullptr, &account, nullptr, &h),
                  ZQ_RSNoError);
        EXPECT_EQ(account->flags & (ZQ_ENGINE_ACCOUNT_NOTIFIES | ZQ_ENGINE_ACCOUNT_SIGNALS),
                  static_cast<uint32_t>(ZQ_ENGINE_ACCOUNT_NOTIFIES | ZQ_ENGINE_ACCOUNT_SIGNALS));
        EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    }

    void expectRule()
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Rule *info = nullptr;
        ASSERT_EQ(findRule(ZQ_ENGINE_FIND_EXACT, &info, &h), ZQ_RSNoError);
        EXPECT_EQ(info->action, ZQ_RULE_ACTION_NOTIFY);
        EXPECT_STREQ(info->address, kAddress);
        EXPECT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr), ZQ_RSNoError);
        /* And it is in force: a received message is queued by it. */
        ASSERT_EQ(submit(), ZQ_RSNoError);
        expectSubmitted();
    }

    void expectContact()
    {
        const ZQ_WCHAR *name = nullptr;
        ZQ_Res_Handle h{0, 0};
        ASSERT_EQ(ZQ_Engine_ContactXRef(admin, u"alice", ZQ_ADDRESS_EMAIL, kSender, &name, nullptr, nullptr, &h),
                  ZQ_RSNoError);
        EXPECT_EQ(std::u16string(name), u"Carol");
        EXPECT_EQ(ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    }

    void expectNothingQueued()
    {
        size_t count = 0;
        ZQ_Time journalTime{};
        ASSERT_EQ(readQueue(&count, &journalTime), ZQ_RSNoError);
        EXPECT_EQ(count, 0u);
    }

    /* The submission is journalled with its text and queued for delivery. */
    void expectSubmitted()
    {
        ASSERT_NE(submitted.secs, 0);
        std::string entry;
        EXPECT_EQ(readJournal(&entry), ZQ_RSNoError);
        EXPECT_EQ(entry, narrow(kSubject.c_str()) + ": " + narrow(kText.c_str()));
        size_t count = 0;
        ZQ_Time journalTime{};
        ASSERT_EQ(readQueue(&count, &journalTime), ZQ_RSNoError);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(ZQ_Time_Compare(&journalTime, &submitted), 0);
    }


    ZQ_Res_Handle admin{0, 0};
    ZQ_Time submitted{0, 0};

protected:
    /* One run with the nth allocation refused (and with `persist` every one
     * after it); whether the refusal was reached. The status answered is
     * noted in `answers` with n. */
    bool runOnce(const Operation &op, bool persist, uint32_t nth, std::map<ZQ_RS, std::vector<uint32_t>> *answers)
    {
        SCOPED_TRACE("allocation " + std::to_string(nth) + (persist ? " and on" : "") + " refused");
        for (const char *suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(dir / (std::string("oom.db") + suffix));
        const uint32_t blocks = ZQ_Mem_BlocksInUse();
        const uint32_t bytes = ZQ_Mem_BytesAllocated();
        startEngine(false);
        admin = signedOn(u"Administrator", u"secret");
        if (op.needsUser) {
            EXPECT_EQ(createUser(u"alice"), ZQ_RSNoError);
            EXPECT_EQ(createAccount(), ZQ_RSNoError);
            EXPECT_EQ(createRule(nullptr), ZQ_RSNoError);
        }
        if (op.needsContact) {
            EXPECT_EQ(createContact(), ZQ_RSNoError);
        }
        if (op.needsSubmission) {
            EXPECT_EQ(submit(), ZQ_RSNoError);
        }

        ZQ_Mem_FaultInject(nth, persist ? TRUE : FALSE);
        ZQ_RS rs = op.run(*this);
        const bool reached = ZQ_Mem_FaultsInjected() > 0;
        ZQ_Mem_FaultInject(0, FALSE);

        if (!reached) {
            EXPECT_EQ(rs, ZQ_RSNoError) << ZQ_RS_ToString(rs);
        } else {
            (*answers)[rs].push_back(nth);
            /* Not disguised as another outcome (a find's "Not found" would
             * have its caller create a second record). */
            if (rs != ZQ_RSNoError) {
                EXPECT_EQ(rs, ZQ_RSOutOfMemory) << ZQ_RS_ToString(rs);
            }
        }
        /* Success, refused allocation or not, means all of the work. */
        if (rs == ZQ_RSNoError)
            op.expectDone(*this);
        EXPECT_EQ(ZQ_Engine_UserSignOff(admin), ZQ_RSNoError);
        stopEngine();
        EXPECT_EQ(ZQ_Mem_BlocksInUse(), blocks) << "blocks left after refusing allocation " << nth;
        EXPECT_EQ(ZQ_Mem_BytesAllocated(), bytes) << "bytes left after refusing allocation " << nth;
        return reached;
    }
};

void PrintTo(const Operation &op, std::ostream *os)
{
    *os << op.name;
}

const Operation kOperations[] = {
    {"CreateUser", false, false, false, [](OutOfMemory &t) { return t.createUser(u"dave"); },
     [](OutOfMemory &t) { t.expectUser(u"dave"); }},
    {"CreateAccount", false, false, false,
     [](OutOfMemory &t) {
         ZQ_RS rs = t.createUser(u"alice");
         return rs != ZQ_RSNoError ? rs : t.createAccount();
     },
     [](OutOfMemory &t) { t.expectAccount(); }},
    {"CreateRule", false, false, false,
     [](OutOfMemory &t) {
         ZQ_RS rs = t.createUser(u"alice");
         if (rs == ZQ_RSNoError)
             rs = t.createAccount();
         int32_t change = -1;
         if (rs == ZQ_RSNoError)
             rs = t.createRule(&change);
         return rs == ZQ_RSNoError && change != ZQ_ENGINE_CHANGE_ADDED ? ZQ_RSInternalInconsistency : rs;
     },
     [](OutOfMemory &t) { t.expectRule(); }},
    {"CreateContact", true, false, false, [](OutOfMemory &t) { return t.createContact(); },
     [](OutOfMemory &t) { t.expectContact(); }},
    {"Submission", true, false, false, [](OutOfMemory &t) { return t.submit(); },
     [](OutOfMemory &t) { t.expectSubmitted(); }},
    /* The sender is known: the rules look the contact up. */
    {"SubmissionFromAContact", true, false, true, [](OutOfMemory &t) { return t.submit(); },
     [](OutOfMemory &t) { t.expectSubmitted(); }},
    {"ReadJournal", true, true, false,
     [](OutOfMemory &t) {
         std::string entry;
         ZQ_RS rs = t.readJournal(&entry);
         return rs == ZQ_RSNoError && entry != "Lunch: Noon at the corner?" ? ZQ_RSInternalInconsistency : rs;
     },
     [](OutOfMemory &) {}},
    {"ReadQueue", true, true, false,
     [](OutOfMemory &t) {
         size_t count = 0;
         ZQ_Time journalTime{};
         ZQ_RS rs = t.readQueue(&count, &journalTime);
         return rs == ZQ_RSNoError && count != 1 ? ZQ_RSInternalInconsistency : rs;
     },
     [](OutOfMemory &) {}},
    {"DeleteDelivered", true, true, false, [](OutOfMemory &t) { return t.deleteQueued(); },
     [](OutOfMemory &t) { t.expectNothingQueued(); }},
};

TEST_P(OutOfMemory, EveryRefusedAllocationIsAnsweredAndLeavesNothing)
{
    const Operation &op = std::get<0>(GetParam());
    const bool persist = std::get<1>(GetParam());
    std::map<ZQ_RS, std::vector<uint32_t>> answers;
    uint32_t nth = 1;
    while (runOnce(op, persist, nth, &answers) && !HasFatalFailure()) {
        ASSERT_LT(nth, kMostAllocations);
        nth++;
    }
    /* The statuses the refusals were answered with. */
    std::string summary;
    for (const auto &a : answers) {
        summary += std::string(" \"") + ZQ_RS_ToString(a.first) + "\" for";
        for (uint32_t n : a.second)
            summary += " " + std::to_string(n);
        summary += ";";
    }
    RecordProperty("answers", summary);
    std::cout << op.name << (persist ? ", all allocations from the nth on" : ", the nth allocation") << ": "
              << nth - 1 << " runs;" << summary << "\n";
}

INSTANTIATE_TEST_SUITE_P(Operations, OutOfMemory, ::testing::Combine(::testing::ValuesIn(kOperations), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Case> &p) {
                             return std::string(std::get<0>(p.param).name) +
                                    (std::get<1>(p.param) ? "_FromThenOn" : "_Once");
                         });

}  // namespace
