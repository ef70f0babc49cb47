/* The main road of a received message, end to end: the real store modules,
 * the database module and the test account type, loaded by the engine from
 * a module directory as the host loads them, on a real database file, with
 * the virtual clock.
 *
 * The administrator made at the first connect creates a user, a notifying
 * account of the test type and a rule of the user's own. A received message
 * submitted as an event becomes a journal entry and a delivery-queue record;
 * the queue timer starts the worker below, which reads each due record's
 * journal entry, notifies through the account and deletes what it has
 * delivered. The variants: a worker that keeps its record, a stop rule, a
 * rule that delays, the submission flags, a deactivated user beside an
 * active one, a restart of the engine between submission and delivery, and
 * a site of 10,007 users. The same road again with the default site scripts
 * (js/ of the source tree) as the queue worker, through the scripting
 * module. */
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "store_engine.h"
#include "zq_account.h"
#include "zq_address.h"
#include "zq_contact.h"
#include "zq_event.h"
#include "zq_message.h"
#include "zq_queue.h"
#include "zq_received_event.h"
#include "zq_road_message.h"
#include "zq_rule_store.h"
#include "zq_session.h"
#include "zq_table.h"
#include "zq_timer.h"

namespace {

using namespace store_test;

using namespace road_message;

constexpr char kTo[] = "reader";

ZQ_Time wallNow()
{
    ZQ_Time now;
    return *ZQ_Engine_ClockWall(&now);
}

ZQ_Time later(ZQ_Time t, int32_t secs)
{
    const ZQ_Time add = {secs, 0};
    ZQ_Time_Add(&add, &t);
    return t;
}

double secondsBetween(const ZQ_Time &a, const ZQ_Time &b)
{
    return (static_cast<double>(b.secs) - a.secs) + (static_cast<double>(b.msecs) - a.msecs) / 1e6;
}

bool sameTime(const ZQ_Time &a, const ZQ_Time &b)
{
    return ZQ_Time_Compare(&a, &b) == 0;
}


/* ---- The queue worker: walks the account's due records, reads each one's
 * journal entry, notifies through the account one record after the other
 * and deletes each record delivered (unless told to keep them). ---- */

struct WorkerRun {
    std::string user;
    ZQ_Time at; /* wall time of the call */
};

struct Worker {
    bool keep = false;
    std::vector<WorkerRun> runs;
    std::vector<std::string> failures; /* what went wrong inside a run */
};

struct Delivery {
    ZQ_Time due;
    std::u16string subject, text;
};

/* One run in progress, alive from the worker's call to its last
 * notification's completion. */
struct Run {
    Worker *worker;
    ZQ_Res_Handle timer{0, 0}, user{0, 0}, account{0, 0};
    std::u16string userName;
    std::string type, address;
    std::vector<Delivery> due;
    size_t next = 0;
};


/* Reads the account's records due by now with their journal entries. */
ZQ_RS readDue(Run *run)
{
    const ZQ_Time now = wallNow();
    ZQ_Time key = {0, 0};
    for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
        ZQ_Time due{};
        ZQ_Engine_TableQueueEntry *info = nullptr;
        ZQ_Res_Handle record{0, 0};
        ZQ_RS rs = ZQ_Engine_QueueFind(run->user, run->userName.c_str(), run->type.c_str(), run->address.c_str(),
                                       &key, mode, &due, &info, &record);
        if (rs == ZQ_RSNotFound)
            return ZQ_RSNoError;
        if (rs != ZQ_RSNoError)
            return rs;
        const ZQ_Time journalTime = info->time;
        rs = ZQ_Engine_QueueRelease(record, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
        if (rs != ZQ_RSNoError)
            return rs;
        if (ZQ_Time_Compare(&due, &now) > 0)
            return ZQ_RSNoError;
        key = due;
        ZQ_Engine_TableJournalEntry *entry = nullptr;
        ZQ_Res_Handle items{0, 0}, journal{0, 0};
        rs = ZQ_Engine_JournalFind(run->user, run->userName.c_str(), &journalTime, ZQ_ENGINE_FIND_EXACT, nullptr,
                                   nullptr, &entry, &items, &journal);
        if (rs != ZQ_RSNoError)
            return rs;
        run->due.push_back(Delivery{due, entry->subject, textOf(items)});
        rs = ZQ_Engine_JournalRelease(journal, ZQ_ENGINE_RELEASE_ABANDON);
        if (rs != ZQ_RSNoError)
            return rs;
    }
}

void fail(Run *run, const std::string &what, ZQ_RS rs)
{
    run->worker->failures.push_back(what + ": " + std::to_string(rs));
}

void notified(void *tag, ZQ_RS rs);

/* Starts the next notification; false when none is left. */
bool notifyNext(Run *run)
{
    while (run->next < run->due.size()) {
        const Delivery &d = run->due[run->next];
        ZQ_RS rs = ZQ_Engine_AccountNotify(run->account, kTo, d.subject.c_str(), "text/plain", d.text.c_str(),
                                           notified, run);
        if (rs == ZQ_RSNoError)
            return true;
        fail(run, "notify", rs); /* the record stays for the next run */
        run->next++;
    }
    return false;
}

/* The account is let go; the run and the record of it end. */
void runEnd(Run *run)
{
    ZQ_RS rs = ZQ_Engine_AccountRelease(run->account, ZQ_ENGINE_RELEASE_ABANDON);
    if (rs != ZQ_RSNoError)
        fail(run, "account release", rs);
}

void notified(void *tag, ZQ_RS rs)
{
    std::unique_ptr<Run> run(static_cast<Run *>(tag));
    const Delivery &d = run->due[run->next++];
    if (rs != ZQ_RSNoError) {
        fail(run.get(), "delivery", rs);
    } else if (!run->worker->keep) {
        ZQ_Res_Handle record{0, 0};
        int32_t change = -1;
        rs = ZQ_Engine_QueueFind(run->user, run->userName.c_str(), run->type.c_str(), run->address.c_str(), &d.due,
                                 ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &record);
        if (rs == ZQ_RSNoError)
            rs = ZQ_Engine_QueueRelease(record, ZQ_ENGINE_RELEASE_DELETE, &change);
        if (rs != ZQ_RSNoError || change != ZQ_ENGINE_CHANGE_DELETED)
            fail(run.get(), "delete", rs);
    }
    if (notifyNext(run.get())) {
        run.release(); /* the next completion takes it */
        return;
    }
    runEnd(run.get());
    rs = ZQ_Engine_QueueWorkerDone(run->timer);
    if (rs != ZQ_RSNoError)
        fail(run.get(), "done", rs);
}

ZQ_RS roadWorker(ZQ_Res_Handle timer, void *tag, const ZQ_WCHAR *user, const char *accountType,
                 const char *address, const ZQ_Time *, ZQ_Res_Handle session)
{
    auto *worker = static_cast<Worker *>(tag);
    worker->runs.push_back(WorkerRun{narrow(user), wallNow()});
    auto run = std::make_unique<Run>();
    run->worker = worker;
    run->timer = timer;
    run->userName = user;
    run->type = accountType;
    run->address = address;
    ZQ_RS rs = ZQ_Engine_SessionInfo(session, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &run->user);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_AccountFind(run->user, user, accountType, address, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, &run->account);
    if (rs != ZQ_RSNoError) {
        fail(run.get(), "start", rs);
        return rs;
    }
    rs = readDue(run.get());
    if (rs != ZQ_RSNoError)
        fail(run.get(), "read", rs);
    if (rs == ZQ_RSNoError && notifyNext(run.get())) {
        run.release();
        return ZQ_RSOperationPending;
    }
    runEnd(run.get());
    return rs;
}

/* ---- A handler of received messages: counts its calls per user ---- */

ZQ_RS countCall(ZQ_Res_Handle, void *tag, const ZQ_WCHAR *user, const char *, const char *, const ZQ_Time *,
                const ZQ_Engine_TableJournalEntry *, ZQ_Res_Handle, ZQ_Res_Handle)
{
    static_cast<std::vector<std::string> *>(tag)->push_back(narrow(user));
    return ZQ_RSNoError;
}

/* ---- The cases ---- */

enum class RuleKind {
    Notify,       /* the user's rule: notify at once */
    Delay,        /* the user's rule: notify after kDelayMinutes */
    StopBySender, /* the user's rule, and a stop rule of the sender's address */
};

enum class Between {
    Nothing,
    DeactivateOther, /* bob, whose record is due first, is deactivated */
    Restart,         /* the engine stops and starts again on the same file */
};

constexpr uint32_t kDelayMinutes = 5;
/* How long each case runs after the submission. */
constexpr int32_t kHorizonSecs = 400;
constexpr double kSlack = 0.005; /* the virtual clock's waits end on whole milliseconds */

struct RoadCase {
    const char *label;
    RuleKind rule;
    uint32_t type; /* as submitted */
    bool keep;     /* the worker keeps what it delivered */
    Between between;
    bool journalled;
    bool queued;
    bool handled;
    std::vector<int32_t> runs; /* seconds after the submission */
    size_t left;               /* records left at the end */
};

const RoadCase kCases[] = {
    /* Due at once: the engine timer is armed for the shortest delay. */
    {"delivered", RuleKind::Notify, 0x2, false, Between::Nothing, true, true, true, {10}, 0},
    /* The first record stays: again after 60, 120 and 180 seconds more. */
    {"kept", RuleKind::Notify, 0x2, true, Between::Nothing, true, true, true, {10, 70, 190, 370}, 1},
    {"stopped", RuleKind::StopBySender, 0x2, false, Between::Nothing, true, false, true, {}, 0},
    {"delayed", RuleKind::Delay, 0x2, false, Between::Nothing, true, true, true, {kDelayMinutes * 60}, 0},
    {"no journal", RuleKind::Notify, 0x80000002, false, Between::Nothing, false, false, true, {}, 0},
    {"no handlers", RuleKind::Notify, 0x40000002, false, Between::Nothing, true, true, false, {10}, 0},
    /* Bob's account fails first and goes to the back; alice's follows
     * after the shortest delay. */
    {"deactivated", RuleKind::Notify, 0x2, false, Between::DeactivateOther, true, true, true, {20}, 0},
    /* The restarted engine reads the record back, starts its processing 60
     * seconds after its start and delivers after the shortest delay. */
    {"restarted", RuleKind::Notify, 0x2, false, Between::Restart, true, true, true, {70}, 0},
};

class MainRoad : public StoreEngine, public ::testing::WithParamInterface<RoadCase> {
protected:
    /* memory: the stores on the in-memory back-end instead of the database
     * file. */
    /* script: the site scripts' queue worker instead of the one above. */
    explicit MainRoad(bool memory = false, bool script = false)
        : StoreEngine(modulesFor(memory, script)), memory_(memory), script_(script)
    {
    }
    static std::vector<std::string> modulesFor(bool memory, bool script)
    {
        std::vector<std::string> mods{ZQ_USER_MODULE,    ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE,  ZQ_RULE_MODULE,
                                      ZQ_JOURNAL_MODULE, ZQ_QUEUE_MODULE,   ZQ_ACCT_TEST_MODULE};
        if (!memory)
            mods.insert(mods.begin(), ZQ_SQLITE_MODULE);
        if (script) {
            mods.push_back(ZQ_DEVICE_MODULE);
            mods.push_back(ZQ_JS_MODULE);
        }
        return mods;
    }

    void SetUp() override
    {
        StoreEngine::SetUp();
        configure("<database><file type='string' value='road.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/>"
                  /* Thousands of users are made: the least hashing. */
                  "<password_hash_log2 type='int' value='10'/></users>");
        notes = dir / "notes.log";
        setenv("ZQ_ACCT_TEST_LOG", notes.c_str(), 1);
        unsetenv("ZQ_ACCT_TEST_FAIL");
        unsetenv("ZQ_ACCT_TEST_TYPE");
        ZQ_Engine_ClockVirtual(TRUE);
        if (script_) {
            fs::create_directories(dir / "js");
            fs::copy_file(fs::path(ZQ_SITE_SCRIPTS) / "queue_worker.js", dir / "js" / "queue_worker.js");
            fs::copy_file(fs::path(ZQ_SITE_SCRIPTS) / "times.js", dir / "js" / "times.js"); /* the worker's dates */
            if (!extraScript.empty())
                std::ofstream(dir / "js" / "handlers.js") << extraScript;
        }
        startEngine(memory_);
        admin = signedOn(u"Administrator", u"secret");
        registerAll();
    }
    void TearDown() override
    {
        unregisterAll();
        StoreEngine::TearDown();
        unsetenv("ZQ_ACCT_TEST_LOG");
    }

    void registerAll()
    {
        if (!script_) {
            ASSERT_EQ(ZQ_Engine_QueueWorkerAdd("road", kType, "", roadWorker, &worker, &workerHandle),
                      ZQ_RSNoError);
        }
        ASSERT_EQ(ZQ_Engine_EventHandlerAdd("received", ZQ_ENGINE_EVENT_RECEIVED, "", "", countCall, &handled,
                                            &handlerHandle),
                  ZQ_RSNoError);
    }
    void unregisterAll()
    {
        if (!running)
            return;
        if (!script_) {
            EXPECT_EQ(ZQ_Engine_QueueWorkerRemove(workerHandle), ZQ_RSNoError);
        }
        EXPECT_EQ(ZQ_Engine_EventHandlerRemove(handlerHandle), ZQ_RSNoError);
    }

    /* The account's address for a user. */
    static std::string addressOf(const std::u16string &user)
    {
        return "555-" + narrow(user.c_str());
    }

    /* The administrator's work for a new user: the user, a notifying and
     * signalled account of the test type, the user's rule and the case's
     * stop rule. */
    void setUpUser(const std::u16string &user, RuleKind kind)
    {
        addUser(admin, user, u"pw");
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableAccountEntry *account = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, user.c_str(), kType, addressOf(user).c_str(), ZQ_ENGINE_FIND_NEW,
                                        nullptr, nullptr, nullptr, &account, nullptr, &h),
                  ZQ_RSNoError);
        account->flags = ZQ_ENGINE_ACCOUNT_NOTIFIES | ZQ_ENGINE_ACCOUNT_SIGNALS;
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);

        ZQ_Rule rule;
        memset(&rule, 0, sizeof rule);
        rule.action = ZQ_RULE_ACTION_NOTIFY;
        strcpy(rule.accountType, kType);
        strcpy(rule.address, addressOf(user).c_str());
        rule.timing = ZQ_RULE_TIMING_IMMEDIATE;
        if (kind == RuleKind::Delay) {
            rule.timing = ZQ_RULE_TIMING_DELAY;
            rule.timesCount = 1;
            rule.times[0] = kDelayMinutes;
        }
        ZQ_Rule_Owner owner;
        memset(&owner, 0, sizeof owner);
        owner.type = ZQ_RULE_OWNER_USER;
        putRule(user, owner, rule);
        if (kind == RuleKind::StopBySender) {
            memset(&rule, 0, sizeof rule);
            rule.action = ZQ_RULE_ACTION_STOP;
            rule.timing = ZQ_RULE_TIMING_IMMEDIATE;
            memset(&owner, 0, sizeof owner);
            owner.type = ZQ_RULE_OWNER_ADDRESS;
            int32_t type = ZQ_ADDRESS_EMAIL;
            ASSERT_EQ(ZQ_Address_Normalize(ZQ_ADDRESS_EMAIL, kSender, &type, sizeof owner.key.address.address,
                                           owner.key.address.address),
                      ZQ_RSNoError);
            owner.key.address.addressType = type;
            putRule(user, owner, rule);
        }
    }
    void putRule(const std::u16string &user, const ZQ_Rule_Owner &owner, const ZQ_Rule &rule)
    {
        const ZQ_Time key = {1, 0};
        ZQ_Res_Handle h{0, 0};
        ZQ_Rule *info = nullptr;
        ASSERT_EQ(ZQ_Engine_RuleFind(admin, user.c_str(), &owner, &key, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                                     &info, &h),
                  ZQ_RSNoError);
        *info = rule;
        int32_t change = -1;
        ASSERT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_COMMIT, &change), ZQ_RSNoError);
        EXPECT_EQ(change, ZQ_ENGINE_CHANGE_ADDED);
    }

    /* Deactivates a user through the administrator. */
    void deactivate(const std::u16string &user)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableUserEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_UserFind(admin, user.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, &info, nullptr, &h),
                  ZQ_RSNoError);
        info->inactive = 1;
        ASSERT_EQ(ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

    /* A received message for the user, as a channel module submits it;
     * the journal time. */
    ZQ_Time submit(const std::u16string &user, uint32_t type)
    {
        ZQ_Engine_TableJournalEntry event =
            received_event::mail("MAIL", kSubject, narrow(user.c_str()) + "@example.org");
        event.type = type;
        ZQ_Res_Handle msg{0, 0};
        EXPECT_EQ(ZQ_Engine_MessageCreate(&msg, 0, nullptr), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_MessageUnicodeAdd(msg, kTextItem, kText.c_str()), ZQ_RSNoError);
        ZQ_Time when = {0, 0};
        EXPECT_EQ(ZQ_Engine_EventSubmit(user.c_str(), &event, msg, &when), ZQ_RSNoError);
        EXPECT_EQ(event.type, type & ZQ_ENGINE_EVENT_KIND_MASK);
        EXPECT_EQ(ZQ_Engine_MessageDestroy(msg), ZQ_RSNoError);
        return when;
    }

    /* The user's journal entry at the time: "subject: text", or the find's
     * status. */
    std::string journalEntry(const std::u16string &user, const ZQ_Time &when)
    {
        ZQ_Engine_TableJournalEntry *info = nullptr;
        ZQ_Res_Handle items{0, 0}, h{0, 0};
        ZQ_RS rs = ZQ_Engine_JournalFind(admin, user.c_str(), &when, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &info,
                                         &items, &h);
        if (rs != ZQ_RSNoError)
            return "status " + std::to_string(rs);
        std::string out = std::to_string(info->type) + " " + info->originator + " " + narrow(info->subject) + ": " +
                          narrow(textOf(items).c_str());
        EXPECT_EQ(ZQ_Engine_JournalRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        return out;
    }

    /* The user's queue records (due time, journal time, action). */
    std::vector<std::tuple<ZQ_Time, ZQ_Time, int32_t>> records(const std::u16string &user)
    {
        std::vector<std::tuple<ZQ_Time, ZQ_Time, int32_t>> out;
        ZQ_Time key = {0, 0};
        for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
            ZQ_Time due{};
            ZQ_Engine_TableQueueEntry *info = nullptr;
            ZQ_Res_Handle h{0, 0};
            if (ZQ_Engine_QueueFind(admin, user.c_str(), kType, addressOf(user).c_str(), &key, mode, &due, &info,
                                    &h) != ZQ_RSNoError)
                return out;
            out.emplace_back(due, info->time, info->action);
            EXPECT_EQ(ZQ_Engine_QueueRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr), ZQ_RSNoError);
            key = due;
        }
    }

    /* What the test account type was given to notify. */
    std::vector<std::string> notifications()
    {
        std::vector<std::string> out;
        std::ifstream in(notes);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("notify ", 0) == 0)
                out.push_back(line);
        return out;
    }

    /* Checks the journal entry and the queue record of a submission. */
    void expectStored(const RoadCase &c, const std::u16string &user, const ZQ_Time &when)
    {
        EXPECT_EQ(journalEntry(user, when),
                  c.journalled ? std::string("2 ") + kSender + " " + narrow(kSubject.c_str()) + ": " +
                                     narrow(kText.c_str())
                               : "status " + std::to_string(ZQ_RSNotFound));
        auto queued = records(user);
        ASSERT_EQ(queued.size(), c.queued ? 1u : 0u);
        if (c.queued) {
            const ZQ_Time due = later(when, c.rule == RuleKind::Delay ? kDelayMinutes * 60 : 0);
            EXPECT_TRUE(sameTime(std::get<0>(queued[0]), due)) << secondsBetween(when, std::get<0>(queued[0]));
            EXPECT_TRUE(sameTime(std::get<1>(queued[0]), when));
            EXPECT_EQ(std::get<2>(queued[0]), ZQ_RULE_ACTION_NOTIFY);
        }
    }

    /* The script errors the scripting module raised. */
    static std::vector<std::string> jsFailures()
    {
        std::vector<std::string> out;
        for (const Alert &a : alerts())
            if (a.module == "JavaScript" && (a.id == 502 || a.id == 504)) {
                std::string text = std::to_string(a.id);
                for (const std::u16string &p : a.params)
                    text += " " + narrow(p.c_str());
                out.push_back(text);
            }
        return out;
    }

    /* What happens between the submission and the delivery in a case. */
    /* Alice with the case's rule (and bob too, for a case that deactivates
     * another's account), past the first expiry of the engine timer, which
     * starts the queue processing 60 seconds after the engine's start; then
     * the message submitted for each (bob first), alice's stored as the case
     * says. Her message's time in *when. */
    void submitCase(const RoadCase &c, ZQ_Time *when)
    {
        setUpUser(u"alice", c.rule);
        const bool other = c.between == Between::DeactivateOther;
        if (other)
            setUpUser(u"bob", c.rule);
        runFor(ZQ_ENGINE_QUEUE_START_SECS);
        if (other)
            submit(u"bob", c.type);
        *when = submit(u"alice", c.type);
        ASSERT_NE(when->secs, 0);
        expectStored(c, u"alice", *when);
    }
    void between(const RoadCase &c, const ZQ_Time &when)
    {
        switch (c.between) {
        case Between::Nothing:
            break;
        case Between::DeactivateOther:
            deactivate(u"bob");
            break;
        case Between::Restart:
            unregisterAll();
            restartEngine();
            admin = signedOn(u"Administrator", u"secret");
            registerAll();
            expectStored(c, u"alice", when);
            break;
        }
    }

    /* A script of the test's own beside the default ones (script road). */
    std::string extraScript;
    std::filesystem::path notes;
    ZQ_Res_Handle admin{0, 0}, workerHandle{0, 0}, handlerHandle{0, 0};
    Worker worker;
    std::vector<std::string> handled;

private:
    bool memory_;
    bool script_;
};

TEST_P(MainRoad, AReceivedMessageIsJournalledQueuedAndDelivered)
{
    const RoadCase &c = GetParam();
    worker.keep = c.keep;
    ZQ_Time when{};
    ASSERT_NO_FATAL_FAILURE(submitCase(c, &when));
    const bool other = c.between == Between::DeactivateOther;
    std::vector<std::string> signalled;
    if (c.handled)
        signalled = other ? std::vector<std::string>{"bob", "alice"} : std::vector<std::string>{"alice"};
    EXPECT_EQ(handled, signalled);
    /* On the database file. */
    EXPECT_GT(std::filesystem::file_size(dir / "road.db"), 0u);

    between(c, when);
    runFor(kHorizonSecs - static_cast<int32_t>(secondsBetween(when, wallNow())));

    /* The worker ran for alice at the expected times, and only for her. */
    ASSERT_EQ(worker.runs.size(), c.runs.size());
    for (size_t i = 0; i < c.runs.size(); i++) {
        EXPECT_EQ(worker.runs[i].user, "alice");
        EXPECT_NEAR(secondsBetween(when, worker.runs[i].at), c.runs[i], kSlack) << "run " << i;
    }
    EXPECT_TRUE(worker.failures.empty()) << worker.failures[0];
    /* The account's type was given the message once per run. */
    const std::string note = "notify alice " + addressOf(u"alice") + " " + kTo + " " + narrow(kSubject.c_str()) +
                             ": " + narrow(kText.c_str());
    EXPECT_EQ(notifications(), std::vector<std::string>(c.runs.size(), note));
    EXPECT_EQ(records(u"alice").size(), c.left);
    if (other) {
        EXPECT_EQ(records(u"bob").size(), 1u) << "the deactivated user's record waits";
    }
    /* The journal keeps the entry. */
    if (c.journalled) {
        EXPECT_EQ(journalEntry(u"alice", when).rfind("2 ", 0), 0u);
    }
}

class MainRoadOrder : public MainRoad {};

/* Deliveries queued afterwards out of due order, as a site script queues
 * them (ZQ_Engine_Queue with a held account and journal entry), run in due
 * order, each when it is due. */
TEST_F(MainRoadOrder, DeliveriesQueuedOutOfOrderRunInDueOrder)
{
    setUpUser(u"alice", RuleKind::Notify);
    runFor(ZQ_ENGINE_QUEUE_START_SECS);
    const ZQ_Time when = submit(u"alice", 0x2);
    ZQ_Res_Handle account{0, 0}, journal{0, 0};
    ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", kType, addressOf(u"alice").c_str(), ZQ_ENGINE_FIND_EXACT,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, &account),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_JournalFind(admin, u"alice", &when, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, nullptr,
                                    &journal),
              ZQ_RSNoError);
    for (int32_t secs : {300, 100, 200}) {
        ZQ_Time due = later(when, secs);
        ASSERT_EQ(ZQ_Engine_Queue(admin, account, journal, &due, ZQ_RULE_ACTION_NOTIFY), ZQ_RSNoError);
    }
    ASSERT_EQ(ZQ_Engine_JournalRelease(journal, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_AccountRelease(account, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    ASSERT_EQ(records(u"alice").size(), 4u);

    runFor(kHorizonSecs - static_cast<int32_t>(secondsBetween(when, wallNow())));
    const double expected[] = {10, 100, 200, 300}; /* the rule's record first, due at once */
    ASSERT_EQ(worker.runs.size(), 4u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_NEAR(secondsBetween(when, worker.runs[i].at), expected[i], kSlack) << "run " << i;
    EXPECT_TRUE(worker.failures.empty()) << worker.failures[0];
    EXPECT_EQ(notifications().size(), 4u);
    EXPECT_TRUE(records(u"alice").empty());
}

/* A site of 10,007 users, each with a notifying and signalled account and
 * a rule of the user's own: far more than the engine's tables of event
 * users, rule users and queue timers are made for (64 each). Every user's
 * message is journalled, queued, signalled and delivered, in the order of
 * the submissions. On the in-memory back-end: the database file's road is
 * the cases' above, and its synchronous commits (tens of thousands here)
 * would make this a test of the disk. */
class MainRoadSite : public MainRoad {
protected:
    MainRoadSite() : MainRoad(true) {}
};

TEST_F(MainRoadSite, TenThousandAndSevenUsersAreServed)
{
    constexpr int kUsers = 10007;
    std::vector<std::u16string> users;
    for (int n = 0; n < kUsers; n++) {
        const std::string name = "user" + std::to_string(n) + "@example.org";
        users.emplace_back(name.begin(), name.end());
        setUpUser(users.back(), RuleKind::Notify);
        if (HasFatalFailure())
            return;
    }
    runFor(ZQ_ENGINE_QUEUE_START_SECS);

    std::vector<ZQ_Time> when;
    for (const std::u16string &user : users)
        when.push_back(submit(user, 0x2));
    std::vector<std::string> names;
    for (const std::u16string &user : users)
        names.push_back(narrow(user.c_str()));
    EXPECT_EQ(handled, names) << "every user signalled once, in order";
    for (int n : {0, 66, 67, 68, kUsers - 1}) {
        SCOPED_TRACE(n);
        RoadCase c{"", RuleKind::Notify, 0x2, false, Between::Nothing, true, true, true, {}, 0};
        expectStored(c, users[static_cast<size_t>(n)], when[static_cast<size_t>(n)]);
    }

    /* One account after the other, the shortest delay apart (and the
     * millisecond by which each wait of the virtual clock ends late). */
    runFor(11 * kUsers);
    EXPECT_TRUE(worker.failures.empty()) << worker.failures[0];
    ASSERT_EQ(worker.runs.size(), static_cast<size_t>(kUsers));
    size_t inOrder = 0;
    for (size_t i = 0; i < worker.runs.size(); i++)
        inOrder += worker.runs[i].user == names[i] ? 1 : 0;
    EXPECT_EQ(inOrder, worker.runs.size()) << "deliveries in the order of the submissions";
    EXPECT_EQ(notifications().size(), static_cast<size_t>(kUsers));
    size_t left = 0;
    for (const std::u16string &user : users)
        left += records(user).size();
    EXPECT_EQ(left, 0u);
}

std::string caseName(const ::testing::TestParamInfo<RoadCase> &p)
{
    std::string name = p.param.label;
    for (char &ch : name)
        if (ch == ' ')
            ch = '_';
    return name;
}

/* The road through the site scripts' queue worker. It keeps a record whose
 * delivery failed (the "kept" case has the account type fail its
 * deliveries) and delivers to the account's address. The clock is walked
 * to each expected delivery: none a second before it, one a second after. */
class MainRoadScript : public MainRoad {
protected:
    MainRoadScript() : MainRoad(false, true) {}
    void TearDown() override
    {
        MainRoad::TearDown();
        unsetenv("ZQ_ACCT_TEST_FAIL");
    }
};

TEST_P(MainRoadScript, TheSiteScriptWorkerDelivers)
{
    const RoadCase &c = GetParam();
    if (c.keep)
        setenv("ZQ_ACCT_TEST_FAIL", "deliver", 1);
    ZQ_Time when{};
    ASSERT_NO_FATAL_FAILURE(submitCase(c, &when));
    const bool other = c.between == Between::DeactivateOther;
    between(c, when);
    const auto elapsed = [&] { return static_cast<int32_t>(secondsBetween(when, wallNow())); };
    const std::string note = "notify alice " + addressOf(u"alice") + " " + addressOf(u"alice") + " " +
                             narrow(kSubject.c_str()) + ": " + narrow(kText.c_str());
    for (size_t i = 0; i < c.runs.size(); i++) {
        runFor(c.runs[i] - 1 - elapsed());
        EXPECT_EQ(notifications().size(), i) << "before delivery " << i;
        runFor(2);
        EXPECT_EQ(notifications().size(), i + 1) << "after delivery " << i;
    }
    runFor(kHorizonSecs - elapsed());
    EXPECT_EQ(notifications(), std::vector<std::string>(c.runs.size(), note));
    EXPECT_EQ(records(u"alice").size(), c.left);
    if (other) {
        EXPECT_EQ(records(u"bob").size(), 1u) << "the deactivated user's record waits";
    }
    EXPECT_TRUE(jsFailures().empty()) << jsFailures()[0];
}

/* Event handlers written as site scripts, on the same road: they run for
 * the signalled account in the order they were registered, filtered by
 * event type and account type; a handler waits in the account's notify
 * and goes on when it completes; one that throws is reported and the
 * others run all the same. Their results reach the test as notifications
 * through the account, whose subject says what the handler saw. */
class RoadScriptHandlers : public MainRoad {
protected:
    RoadScriptHandlers() : MainRoad(false, true)
    {
        extraScript = R"(
function say(account, text) { account.notify("test", text); }
function first(account, event, session) {
    say(account, "first " + [event.event, event.level, event.subject, event.originator, event.user,
        event.account_type, event.address, event.file, Event.current() === event, session === event.session,
        account.user, account.account_type, account.address].join());
}
function never(account, event) { say(account, "never"); }
function elsewhere(account, event) { say(account, "elsewhere"); }
function waits(account, event) {
    say(account, "waits");
    say(account, "after wait");
}
function throws(account, event) { throw new Error("boom"); }
function works(account, event) {
    var sender = account.create_sender("test", "streamed");
    sender.write(new Array(3001).join("x"));
    var before = sender.done();
    var entry = Journal.find(event.secs, event.microsecs);
    var queued = account.enqueue(entry, event.secs + 100);
    var wrong = account.enqueue(account, event.secs + 100);
    var record = account.dequeue();
    say(account, "works " + [before, queued, wrong, record.due_secs - event.secs, record.action,
        record.secs === event.secs, entry.subject, entry.originator, String(entry.file),
        account.match("text/plain"), account.match("image/png"), String(account.incident(0)),
        String(account.incident(5)), account.speaks, account.listens, account.notifies].join());
    record.done();
    entry.done();
}
function last(account, event) { say(account, "last"); }
new EventHandler(Event.TYPE_MESSAGE, "", "", first);
new EventHandler(Event.TYPE_SYSTEM, "", "", never);
new EventHandler(Event.TYPE_ALL, "OTHER", "", elsewhere);
new EventHandler(Event.TYPE_ALL, "TESTNOTE", "", waits);
new EventHandler(Event.TYPE_MESSAGE, "", "", throws);
new EventHandler(Event.TYPE_MESSAGE, "", "", works);
new EventHandler(Event.TYPE_MESSAGE, "", "555-alice", last);
)";
    }
    void SetUp() override
    {
        setenv("ZQ_ACCT_TEST_MAX", "4000", 1);
        MainRoad::SetUp();
    }
    void TearDown() override
    {
        MainRoad::TearDown();
        unsetenv("ZQ_ACCT_TEST_MAX");
    }
    /* The notifications to "test", as "<subject>: <text>". */
    std::vector<std::string> said()
    {
        std::vector<std::string> out;
        const std::string prefix = "notify alice " + addressOf(u"alice") + " test ";
        for (const std::string &line : notifications())
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line.substr(prefix.size()));
        return out;
    }
};

TEST_F(RoadScriptHandlers, HandlersRunInOrderFilteredAndAThrowDoesNotStopTheOthers)
{
    setUpUser(u"alice", RuleKind::Notify);
    runFor(ZQ_ENGINE_QUEUE_START_SECS);
    const ZQ_Time when = submit(u"alice", 0x2);
    runFor(5);
    const std::vector<std::string> lines = said();
    const std::string first = "first 2,0,Lunch,carol@example.org,alice,MAIL,alice@example.org,,true,true,"
                              "alice,TESTNOTE,555-alice: ";
    const std::string streamed = "streamed: " + std::string(3000, 'x');
    /* dequeue() gives the first record: the rule's, due at once. */
    const std::string works = "works true,true,,0,2,true,Lunch,carol@example.org,undefined,100,0,undefined,"
                              "undefined,true,false,true: ";
    /* Each handler's first notification in the order of registration (the
     * sender's comes at its done(), after the steps of the send); the
     * waiting ones go on after their waits. */
    EXPECT_EQ(lines, (std::vector<std::string>{first, "waits: ", "last: ", streamed, works, "after wait: "}));
    const std::vector<std::string> errors = jsFailures();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("boom"), std::string::npos) << errors[0];
    /* The handler's record beside the rule's: due 100 seconds after the
     * message, its action the default. */
    EXPECT_EQ(records(u"alice").size(), 2u);
    runFor(20);
    auto queued = records(u"alice");
    ASSERT_EQ(queued.size(), 1u) << "the rule's record is delivered, the handler's waits";
    EXPECT_EQ(std::get<0>(queued[0]).secs, when.secs + 100);
    EXPECT_EQ(std::get<2>(queued[0]), 2);
}

/* The vocabulary of account types, addresses, contacts and devices as an
 * event handler sees it: the account types the modules registered, an
 * address normalised and traced to the contact that owns it, the contact's
 * names and a device created, stored and read back. */
class RoadScriptVocabulary : public RoadScriptHandlers {
protected:
    RoadScriptVocabulary()
    {
        extraScript = R"(
function say(account, text) { account.notify("test", text); }
function vocabulary(account, event) {
    var t = AccountTypes.TESTNOTE;
    say(account, "types " + [Object.keys(AccountTypes).join("/"), t.name, t.notifies, t.sends, t.speaks,
        t.listens, t.match(2), t.match(3), t.match(1), t.match("2"), t.required.count, t.optional.count].join());
    var carol = new Address(Address.TYPE_EMAIL, event.originator);
    var owner = carol.find_contact();
    var nobody = new Address(AddressType.EMAIL, "nobody@example.org");
    var wrong = new Address(Address.TYPE_EMAIL, "no address");
    say(account, "address " + [carol.address_type, carol.address, owner.name, owner.full_name, owner.user,
        nobody.find_contact(), String(wrong.address), String(wrong.find_contact()), Address.TYPE_IP,
        AddressType.IP, String(AddressType.TYPE_NONE)].join());
    owner.done();
    var dave = Contact.create("Dave");
    dave.last_name = "Doe";
    dave.first_name = new Array(64).join("x");
    var onlyLast = dave.full_name;
    dave.first_name = "Dan";
    var both = dave.full_name;
    dave.done(Contact.COMMIT);
    var again = Contact.find("Dave");
    var phone = Device.create("phone1");
    phone.type = new Array(32).join("t");
    var longType = String(phone.type);
    phone.type = "handset";
    phone.done(Device.COMMIT);
    var stored = Device.find("phone1");
    say(account, "contact " + [onlyLast, both, again.last_name, String(again.comment), Contact.find("Nobody"),
        longType, stored.type, stored.device, stored.user, Device.create("phone1")].join());
    stored.done();
    again.done();
}
new EventHandler(Event.TYPE_MESSAGE, "", "", vocabulary);
)";
    }
};

TEST_F(RoadScriptVocabulary, AccountTypesAddressesContactsAndDevices)
{
    setUpUser(u"alice", RuleKind::Notify);
    /* Carol is one of alice's contacts: her mail address is an address
     * item of the contact. */
    ZQ_Res_Handle h{0, 0}, items{0, 0};
    ZQ_Engine_TableContactEntry *entry = nullptr;
    ASSERT_EQ(ZQ_Engine_ContactFind(admin, u"alice", u"Carol", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &entry,
                                    &items, &h),
              ZQ_RSNoError);
    const std::u16string first = u"Carol", last = u"Cooper";
    memcpy(entry->firstName, first.c_str(), (first.size() + 1) * sizeof(ZQ_WCHAR));
    memcpy(entry->lastName, last.c_str(), (last.size() + 1) * sizeof(ZQ_WCHAR));
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(items, ZQ_MESSAGE_ID(2, 1, ZQ_ADDRESS_EMAIL, 0, 0), kSender), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    runFor(ZQ_ENGINE_QUEUE_START_SECS);
    submit(u"alice", 0x2);
    runFor(5);
    EXPECT_TRUE(jsFailures().empty()) << jsFailures()[0];
    EXPECT_EQ(said(), (std::vector<std::string>{
                          "types TESTNOTE,TESTNOTE,true,false,true,false,true,true,false,false,0,0: ",
                          "address 1,carol@example.org,Carol,Carol Cooper,alice,,undefined,undefined,12,12,"
                          "undefined: ",
                          "contact Doe,Dan Doe,Doe,undefined,,undefined,handset,phone1,alice,: ",
                      }));
}

/* More of what an event handler sees, on a site whose channel modules
 * registered 39 account types (as many as the engine holds): the account's incident history as filed
 * by the engine, a national phone number completed to its plus form and
 * traced to the contact that holds it written the national way, and
 * handlers and the queue worker taken away by remove(). */
class RoadScriptMore : public RoadScriptHandlers {
protected:
    RoadScriptMore()
    {
        extraScript = R"js(
function say(account, text) { account.notify("test", text); }
function once(account, event) { say(account, "once"); }
function remover(account, event) {
    var worker = QueueWorkers["deliver(queue_worker.js)"];
    var results = [EventHandlers["once(handlers.js)"].remove(), worker.remove(),
                   EventHandlers["remover(handlers.js)"].remove()];
    say(account, "removed " + [results.join("/"), String(worker.name),
        "deliver(queue_worker.js)" in QueueWorkers].join());
}
function always(account, event) {
    var names = Object.keys(AccountTypes);
    var t = AccountTypes.TESTNOTE_38;
    say(account, "types " + [names.length, names.indexOf("TESTNOTE") >= 0, names.indexOf("TESTNOTE_1") >= 0,
        t.name, t.notifies, t.match(2), t.match(3)].join());
    var i0 = account.incident(0), i1 = account.incident(1);
    say(account, "incidents " + [account.status, i0.id, i0.level, i0.count, i0.subject, i0.secs, i0.millisecs,
        i0.time, i1.id, i1.level, i1.count, i1.subject, i1.secs, i1.millisecs, i1.account === account,
        account.incident(1) === i1, String(account.incident(2)), String(account.incident("1")),
        String(account.incident(-1)), String(account.incident(5))].join("|"));
    account.reset();
    say(account, "reset " + [account.status, String(account.incident(0)), String(i0.id)].join());
    var national = new Address(AddressType.PHONE, "020-123 4567");
    var local = new Address(Address.TYPE_PHONE, "1234567");
    var plus = new Address(Address.TYPE_PHONE, "+44 20 7946 0000");
    var owner = national.find_contact();
    say(account, "phones " + [national.address_type, national.address, local.address, plus.address,
        owner && owner.name, local.find_contact()].join());
    if (owner) owner.done();
}
new EventHandler(Event.TYPE_MESSAGE, "", "", once);
new EventHandler(Event.TYPE_MESSAGE, "", "", remover);
new EventHandler(Event.TYPE_MESSAGE, "", "", always);
)js";
    }
    void SetUp() override
    {
        setenv("ZQ_ACCT_TEST_EXTRA", "38", 1);
        RoadScriptHandlers::SetUp();
    }
    void TearDown() override
    {
        RoadScriptHandlers::TearDown();
        unsetenv("ZQ_ACCT_TEST_EXTRA");
    }
};

/* Local time text of a time stamp, as the C library writes it. */
std::string localText(time_t secs)
{
    struct tm parts;
    char text[64];
    localtime_r(&secs, &parts);
    strftime(text, sizeof text, "%B %d, %Y %H:%M:%S", &parts);
    return text;
}

TEST_F(RoadScriptMore, IncidentsPhoneNumbersManyTypesAndRemove)
{
    setUpUser(u"alice", RuleKind::Notify);
    /* The history: "Line down" twice (one slot, counted), then "Paper
     * out", the latest. */
    const ZQ_Time down1 = {1700000000, 0}, down2 = {1700000100, 5000}, paper = {1700000200, 250000};
    uint32_t count = 0;
    const std::string address = addressOf(u"alice");
    ASSERT_EQ(ZQ_Engine_AccountIncidentFile(admin, u"alice", kType, address.c_str(), 7, 2, &down1, u"Line down",
                                            &count),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_AccountIncidentFile(admin, u"alice", kType, address.c_str(), 7, 2, &down2, u"Line down",
                                            &count),
              ZQ_RSNoError);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(ZQ_Engine_AccountIncidentFile(admin, u"alice", kType, address.c_str(), 9, 3, &paper, u"Paper out",
                                            &count),
              ZQ_RSNoError);
    /* Dave's office number, written the national way. */
    ZQ_Res_Handle h{0, 0}, items{0, 0};
    ASSERT_EQ(ZQ_Engine_ContactFind(admin, u"alice", u"Dave", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, &items,
                                    &h),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(items, ZQ_MESSAGE_ID(2, 1, ZQ_ADDRESS_PHONE, 0, 0), "020 123 4567"),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    runFor(ZQ_ENGINE_QUEUE_START_SECS);
    submit(u"alice", 0x2);
    runFor(5);
    submit(u"alice", 0x2);
    runFor(kHorizonSecs);
    EXPECT_TRUE(jsFailures().empty()) << jsFailures()[0];
    const std::string types = "types 39,true,true,TESTNOTE_38,true,true,false: ";
    const std::string incidents = "incidents 3|9|3|1|Paper out|1700000200|250000|" + localText(paper.secs) +
                                  "|7|2|2|Line down|1700000100|5000|true|true|undefined|undefined|undefined|"
                                  "undefined: ";
    /* The prefix table's defaults: country 31, area 30, national prefix 0;
     * the national 020 123 4567 is +31 20 123 4567, the local 123 4567 of
     * area 30 is +31 30 123 4567 (the area code in parentheses). */
    const std::string phones = "phones 2,+31(20)1234567,+31(30)1234567,+442079460000,Dave,: ";
    const std::string removed = "removed //,undefined,true: ";
    const std::vector<std::string> second{types, incidents, "reset 0,undefined,0: ", phones};
    std::vector<std::string> expected{"once: ", removed};
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(said(), expected) << "the removed handlers ran for the first message only";
    EXPECT_EQ(records(u"alice").size(), 2u) << "without the queue worker nothing is delivered";
    EXPECT_EQ(notifications().size(), expected.size()) << "none through the removed queue worker";
}

INSTANTIATE_TEST_SUITE_P(Cases, MainRoadScript, ::testing::ValuesIn(kCases), caseName);

INSTANTIATE_TEST_SUITE_P(Cases, MainRoad, ::testing::ValuesIn(kCases), caseName);

}  // namespace
