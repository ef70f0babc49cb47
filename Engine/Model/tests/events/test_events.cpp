/* Event submission with the user, account, journal, rule and queue stores
 * loaded through the engine library on the in-memory back-end, and
 * recording handlers: what the type flags switch on and off, which accounts
 * are signalled and in which order, incidents and their repeats, pending
 * handler calls, many event users, event sessions,
 * submission to every user, the IP-address monitor's report, and the
 * journal entry and queue records of an
 * event written together on the database module. */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "sqlite_sync_count.h"
#include "store_engine.h"
#include "zq_account.h"
#include "zq_event.h"
#include "zq_facade.h"
#include "zq_message.h"
#include "zq_queue.h"
#include "zq_res.h"
#include "zq_rule_store.h"
#include "zq_session.h"

namespace {

using namespace store_test;

std::string narrow(const ZQ_WCHAR *text)
{
    std::string out;
    for (; text != nullptr && *text != 0; text++)
        out += static_cast<char>(*text);
    return out;
}

/* One journal entry as the journal store keeps it. */
struct JournalRecord {
    ZQ_Time time;
    ZQ_Engine_TableJournalEntry entry;
    uint32_t itemCount;
};

/* ---- Recording handlers ---- */

/* A registration's tag: its name in the record and its answer. */
struct Registration {
    std::string name;
    ZQ_RS answer = ZQ_RSNoError;
};

struct Call {
    std::string what; /* "registration user type address" */
    uint32_t type;
    std::u16string subject;
    ZQ_Res_Handle evt, session, msg;
    ZQ_Time when;
};

std::vector<Call> &calls()
{
    static std::vector<Call> list;
    return list;
}

ZQ_RS recordCall(ZQ_Res_Handle evt, void *tag, const ZQ_WCHAR *user, const char *type, const char *address,
                 const ZQ_Time *when, const ZQ_Engine_TableJournalEntry *event, ZQ_Res_Handle session,
                 ZQ_Res_Handle msg)
{
    auto *reg = static_cast<Registration *>(tag);
    calls().push_back(Call{reg->name + " " + narrow(user) + " " + type + " " + address, event->type,
                           event->subject, evt, session, msg, *when});
    return reg->answer;
}

std::vector<std::string> callList()
{
    std::vector<std::string> out;
    for (const Call &c : calls())
        out.push_back(c.what);
    return out;
}

uint32_t live(uint16_t type)
{
    uint32_t used = 0;
    EXPECT_EQ(ZQ_Res_TypeQuery(type, nullptr, nullptr, &used), ZQ_RSNoError);
    return used;
}

const uint32_t kSignal = ZQ_ENGINE_ACCOUNT_SIGNALS;
const uint32_t kIncident = ZQ_ENGINE_ACCOUNT_INCIDENTS;

class Events : public StoreEngine {
protected:
    /* sqlite: on the database module, which keeps the records across
     * restarts, with the account type "TESTNOTE" of the test module. */
    explicit Events(bool sqlite = false)
        : StoreEngine(sqlite ? std::vector<std::string>{ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_JOURNAL_MODULE,
                                                        ZQ_RULE_MODULE, ZQ_QUEUE_MODULE, ZQ_SQLITE_MODULE,
                                                        ZQ_ACCT_TEST_MODULE}
                             : std::vector<std::string>{ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_JOURNAL_MODULE,
                                                        ZQ_RULE_MODULE, ZQ_QUEUE_MODULE}),
          sqlite_(sqlite)
    {
    }

    void SetUp() override
    {
        StoreEngine::SetUp();
        configure("<database><file type='string' value='events.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>");
        calls().clear();
        start(true);
    }

    void start(bool first)
    {
        startEngine(!sqlite_);
        admin = signedOn(u"Administrator", u"secret");
        if (first) {
            addUser(admin, u"alice", u"pw");
            addUser(admin, u"bob", u"pw");
        }
        alice = signedOn(u"alice", u"pw");
        bob = signedOn(u"bob", u"pw");
    }

    void restart()
    {
        for (ZQ_Res_Handle &h : handlers)
            EXPECT_EQ(ZQ_Engine_EventHandlerRemove(h), ZQ_RSNoError);
        handlers.clear();
        stopEngine();
        start(false);
    }
    void TearDown() override
    {
        for (ZQ_Res_Handle &h : handlers)
            EXPECT_EQ(ZQ_Engine_EventHandlerRemove(h), ZQ_RSNoError);
        StoreEngine::TearDown();
    }

    /* Registers a recording handler. */
    void handler(Registration *reg, uint32_t eventTypes, const char *type = "", const char *address = "")
    {
        ZQ_Res_Handle h{0, 0};
        ASSERT_EQ(ZQ_Engine_EventHandlerAdd(reg->name.c_str(), eventTypes, type, address, recordCall, reg, &h),
                  ZQ_RSNoError);
        handlers.push_back(h);
    }

    /* Stores an account through the engine, which sets its signalling. */
    void account(ZQ_Res_Handle owner, const ZQ_WCHAR *user, const char *type, const char *address, uint32_t flags)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ZQ_RS rs = ZQ_Engine_AccountFind(owner, user, type, address, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                         &info, nullptr, &h);
        if (rs == ZQ_RSNotFound)
            rs = ZQ_Engine_AccountFind(owner, user, type, address, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                                       &info, nullptr, &h);
        ASSERT_EQ(rs, ZQ_RSNoError);
        info->flags = flags;
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

    /* The handler "system" for the events of type 0x8 and a signalled mail
     * account for each of the three users; kEveryUserCalled is what it
     * records when every user hears of an event. */
    void everyUserSignalled(Registration *system)
    {
        handler(system, 0x8);
        account(admin, u"Administrator", "MAIL", "admin@b", kSignal);
        account(alice, u"alice", "MAIL", "a@b", kSignal);
        account(bob, u"bob", "MAIL", "bob@b", kSignal);
    }
    const std::vector<std::string> kEveryUserCalled{"system Administrator MAIL admin@b", "system alice MAIL a@b",
                                                    "system bob MAIL bob@b"};

    /* The newest incident of one of alice's accounts: "id x count". */
    std::string newestIncident(const char *type, const char *address)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        EXPECT_EQ(ZQ_Engine_AccountFind(alice, u"alice", type, address, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                        nullptr, &info, nullptr, &h),
                  ZQ_RSNoError);
        if (info == nullptr)
            return "";
        std::string out = std::to_string(info->incidents[0].id) + " x" + std::to_string(info->incidents[0].count);
        EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        return out;
    }

    /* Gives the user a rule of its own: notify through the account. */
    void rule(ZQ_Res_Handle owner, const ZQ_WCHAR *user, const char *type, const char *address)
    {
        ZQ_Rule_Owner whole;
        memset(&whole, 0, sizeof whole);
        whole.type = ZQ_RULE_OWNER_USER;
        ZQ_Time key{1, static_cast<int32_t>(rules++)};
        ZQ_Rule *info = nullptr;
        ZQ_Res_Handle h{0, 0};
        ASSERT_EQ(ZQ_Engine_RuleFind(owner, user, &whole, &key, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, &info,
                                     &h),
                  ZQ_RSNoError);
        info->action = ZQ_RULE_ACTION_NOTIFY;
        strcpy(info->accountType, type);
        strcpy(info->address, address);
        info->timing = ZQ_RULE_TIMING_IMMEDIATE;
        ASSERT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_COMMIT, nullptr), ZQ_RSNoError);
    }

    /* The journal times of the account's queue records. */
    std::vector<ZQ_Time> queued(ZQ_Res_Handle owner, const ZQ_WCHAR *user, const char *type, const char *address)
    {
        std::vector<ZQ_Time> out;
        ZQ_Time key{0, 0};
        uint32_t mode = ZQ_ENGINE_FIND_FIRST;
        for (;;) {
            ZQ_Engine_TableQueueEntry *info = nullptr;
            ZQ_Res_Handle h{0, 0};
            ZQ_RS rs = ZQ_Engine_QueueFind(owner, user, type, address, &key, mode, &key, &info, &h);
            if (rs != ZQ_RSNoError) {
                EXPECT_EQ(rs, ZQ_RSNotFound);
                return out;
            }
            out.push_back(info->time);
            EXPECT_EQ(ZQ_Engine_QueueRelease(h, ZQ_ENGINE_RELEASE_DELETE, nullptr), ZQ_RSNoError);
            mode = ZQ_ENGINE_FIND_NEXT;
        }
    }

    /* The user's journal entries, newest first; they are deleted. */
    std::vector<JournalRecord> takeJournal(ZQ_Res_Handle owner, const ZQ_WCHAR *user)
    {
        std::vector<JournalRecord> out;
        ZQ_Time key{0, 0};
        uint32_t mode = ZQ_ENGINE_FIND_FIRST;
        for (;;) {
            ZQ_Engine_TableJournalEntry *info = nullptr;
            ZQ_Res_Handle items{0, 0}, h{0, 0};
            ZQ_RS rs = ZQ_Engine_JournalFind(owner, user, &key, mode, nullptr, &key, &info, &items, &h);
            if (rs != ZQ_RSNoError) {
                EXPECT_EQ(rs, ZQ_RSNotFound);
                return out;
            }
            JournalRecord r{key, *info, 0};
            ZQ_Message_Item *list = nullptr;
            EXPECT_EQ(ZQ_Engine_MessageItemsGet(items, 0, &r.itemCount, &list), ZQ_RSNoError);
            out.push_back(r);
            EXPECT_EQ(ZQ_Engine_JournalRelease(h, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
            mode = ZQ_ENGINE_FIND_NEXT;
        }
    }

    /* The users with a journal entry (alice, bob and the administrator),
     * in that order; the entries are deleted. */
    std::vector<std::string> journalledUsers()
    {
        std::vector<std::string> out;
        for (auto [handle, name] : {std::pair{admin, u"Administrator"}, {alice, u"alice"}, {bob, u"bob"}})
            for (const JournalRecord &r : takeJournal(handle, name)) {
                out.push_back(narrow(name));
                EXPECT_EQ(ZQ_Time_Compare(&r.time, &lastTime), 0);
            }
        return out;
    }

    /* Submits an event of the type with one item for the user; the status. */
    ZQ_RS submit(const ZQ_WCHAR *user, uint32_t type, ZQ_Engine_TableJournalEntry *event = nullptr,
                 const char *type2 = "", const char *address = "", const std::string &payload = "payload")
    {
        ZQ_Engine_TableJournalEntry own;
        if (event == nullptr)
            event = &own;
        memset(event, 0, sizeof *event);
        event->type = type;
        strcpy(event->accountType, type2);
        strcpy(event->address, address);
        ZQ_Res_Handle msg{0, 0};
        EXPECT_EQ(ZQ_Engine_MessageCreate(&msg, 0, nullptr), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_MessageStringAdd(msg, 0x00120000, payload.c_str()), ZQ_RSNoError);
        ZQ_Time when{0, 0};
        ZQ_RS rs = ZQ_Engine_EventSubmit(user, event, msg, &when);
        if (rs == ZQ_RSNoError) {
            EXPECT_NE(when.secs, 0);
        }
        lastTime = when;
        EXPECT_EQ(ZQ_Engine_MessageDestroy(msg), ZQ_RSNoError);
        return rs;
    }

    ZQ_Res_Handle admin{0, 0}, alice{0, 0}, bob{0, 0};
    std::vector<ZQ_Res_Handle> handlers;
    uint32_t rules = 0;
    ZQ_Time lastTime{0, 0}; /* of the last submission */
    bool sqlite_;
};

TEST(EventsStopped, EveryCallWaitsForTheStart)
{
    ZQ_Res_Handle h{0, 0}, any{1, 1};
    ZQ_Engine_TableJournalEntry event;
    memset(&event, 0, sizeof event);
    ZQ_Time when{0, 0};
    EXPECT_EQ(ZQ_Engine_EventHandlerAdd("h", 0x2, "", "", recordCall, nullptr, &h), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_EventHandlerRemove(any), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_EventHandlerDone(any), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_EventSubmit(u"alice", &event, any, &when), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_EventSubmitToAll(&event, any, &when), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_EventSignalAccount(u"alice", "MAIL", "a@b", 1, 1), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_EventSession(u"alice", nullptr, nullptr, 0), ZQ_RSNotInitialized);
}

/* What the type flags switch: journal and rules, handlers, and the type
 * the caller finds afterwards. */
TEST_F(Events, TypeFlagsChooseJournalAndHandlers)
{
    struct Case {
        uint32_t type;
        bool journalled;
        bool handled;
        uint32_t rewritten;
    } cases[] = {
        {0x2, true, true, 0x2},
        {0x80000002, false, true, 0x2},
        {0x40000002, true, false, 0x2},
        {0xC0000002, false, false, 0x2},
        {0x4, true, false, 0x4}, /* not a bit the handler takes */
        {0x00A00006, true, true, 0x00A00006},
    };
    Registration received{"received"};
    handler(&received, 0x2);
    account(alice, u"alice", "MAIL", "a@b", kSignal);
    rule(alice, u"alice", "NOTE", "+3120");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.type);
        calls().clear();
        ZQ_Engine_TableJournalEntry event;
        ASSERT_EQ(submit(u"alice", c.type, &event), ZQ_RSNoError);
        EXPECT_EQ(event.type, c.rewritten);
        std::vector<JournalRecord> entries = takeJournal(alice, u"alice");
        ASSERT_EQ(entries.size(), c.journalled ? 1u : 0u);
        std::vector<ZQ_Time> deliveries = queued(alice, u"alice", "NOTE", "+3120");
        if (c.journalled) {
            const JournalRecord &r = entries[0];
            EXPECT_EQ(r.entry.type, c.rewritten);
            EXPECT_EQ(r.itemCount, 1u);
            EXPECT_EQ(ZQ_Time_Compare(&r.time, &lastTime), 0);
            /* The rule queued a delivery of the journal entry. */
            ASSERT_EQ(deliveries.size(), 1u);
            EXPECT_EQ(ZQ_Time_Compare(&deliveries[0], &r.time), 0);
        } else {
            EXPECT_TRUE(deliveries.empty());
        }
        EXPECT_EQ(callList(), c.handled ? std::vector<std::string>{"received alice MAIL a@b"}
                                        : std::vector<std::string>{});
        if (c.handled) {
            EXPECT_EQ(calls()[0].type, c.rewritten);
        }
    }
    EXPECT_EQ(live(ZQ_RES_TYPE_EVENT_INVOCATION), 0u);
}

TEST_F(Events, HandlersRunRegistrationByRegistrationForEachSignalledAccount)
{
    Registration first{"first"}, second{"second"}, other{"other"};
    handler(&first, 0x2 | 0x8);
    handler(&other, 0x4);
    handler(&second, 0x2);
    account(alice, u"alice", "MAIL", "a@b", kSignal);
    account(alice, u"alice", "NOTE", "+3120", kIncident); /* incidents only */
    account(alice, u"alice", "SMS", "+3130", kSignal | kIncident);
    account(bob, u"bob", "MAIL", "bob@b", kSignal);

    ASSERT_EQ(submit(u"alice", 0x2), ZQ_RSNoError);
    EXPECT_EQ(callList(), (std::vector<std::string>{"first alice MAIL a@b", "first alice SMS +3130",
                                                     "second alice MAIL a@b", "second alice SMS +3130"}));
    /* Every call of one submission runs in the user's event session. */
    ZQ_Res_Handle session{0, 0};
    ASSERT_EQ(ZQ_Engine_EventSession(u"alice", nullptr, &session, 0), ZQ_RSNoError);
    for (const Call &c : calls())
        EXPECT_TRUE(c.session.l1 == session.l1 && c.session.l2 == session.l2);

    /* A change of the account's flags takes effect at the commit. */
    calls().clear();
    account(alice, u"alice", "MAIL", "a@b", 0);
    ASSERT_EQ(submit(u"alice", 0x2), ZQ_RSNoError);
    EXPECT_EQ(callList(), (std::vector<std::string>{"first alice SMS +3130", "second alice SMS +3130"}));

    /* A user without signalled accounts: journalled, no handler. */
    calls().clear();
    addUser(admin, u"carol", u"pw");
    ASSERT_EQ(submit(u"carol", 0x2), ZQ_RSNoError);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(takeJournal(signedOn(u"carol", u"pw"), u"carol").size(), 1u);
}

TEST_F(Events, RegistrationsFilterByAccountTypeAndAddress)
{
    Registration anyMail{"mail"}, oneAddress{"address"}, both{"both"}, none{"none"};
    handler(&anyMail, 0x2, "MAIL");
    handler(&oneAddress, 0x2, "", "+3120");
    handler(&both, 0x2, "SMS", "+3120");
    handler(&none, 0x2, "MAIL", "+3120");
    account(alice, u"alice", "MAIL", "a@b", kSignal);
    account(alice, u"alice", "MAIL", "c@d", kSignal);
    account(alice, u"alice", "SMS", "+3120", kSignal);
    account(alice, u"alice", "NOTE", "+3120", kSignal);
    ASSERT_EQ(submit(u"alice", 0x2), ZQ_RSNoError);
    EXPECT_EQ(callList(), (std::vector<std::string>{"mail alice MAIL a@b", "mail alice MAIL c@d",
                                                     "address alice SMS +3120", "address alice NOTE +3120",
                                                     "both alice SMS +3120"}));
}

TEST_F(Events, RegistrationArgumentsAreChecked)
{
    ZQ_Res_Handle h{0, 0};
    const std::string name63(63, 'n'), type31(31, 't'), address127(127, 'a');
    const std::string name64(64, 'n'), type32(32, 't'), address128(128, 'a');
    struct Case {
        const char *name;
        const char *type;
        const char *address;
        ZQ_Engine_EventHandlerFunc func;
        ZQ_RS expected;
    } cases[] = {
        {name63.c_str(), type31.c_str(), address127.c_str(), recordCall, ZQ_RSNoError},
        {nullptr, "", "", recordCall, ZQ_RSInvalidParameter},
        {"h", "", "", nullptr, ZQ_RSInvalidParameter},
        {name64.c_str(), "", "", recordCall, ZQ_RSInvalidParameter},
        {"h", type32.c_str(), "", recordCall, ZQ_RSInvalidParameter},
        {"h", "", address128.c_str(), recordCall, ZQ_RSInvalidParameter},
        {"h", nullptr, nullptr, recordCall, ZQ_RSNoError},
    };
    for (const Case &c : cases) {
        std::string name = c.name ? c.name : "";
        ZQ_RS rs = ZQ_Engine_EventHandlerAdd(c.name, 0x2, c.type, c.address, c.func, nullptr, &h);
        EXPECT_EQ(rs, c.expected) << name.size();
        if (rs == ZQ_RSNoError) {
            EXPECT_EQ(ZQ_Engine_EventHandlerRemove(h), ZQ_RSNoError);
        }
    }
    EXPECT_EQ(ZQ_Engine_EventHandlerRemove(h), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_EventHandlerDone(ZQ_Res_Handle{1, 1}), ZQ_RSNotFound);
}

/* An incident goes to the account's history and is signalled through the
 * user's other accounts that take incidents, to the registrations for the
 * incident bit, the first time only. */
TEST_F(Events, IncidentsAreSignalledOnceThroughTheOtherAccounts)
{
    Registration incidents{"incidents"}, received{"received"};
    handler(&received, 0x2);
    handler(&incidents, ZQ_ENGINE_EVENT_INCIDENT);
    account(alice, u"alice", "MAIL", "a@b", kSignal | kIncident); /* the account concerned */
    account(alice, u"alice", "SMS", "+3120", kSignal | kIncident);
    account(alice, u"alice", "NOTE", "+3130", kSignal);

    struct Step {
        uint32_t number;
        const char *history; /* of MAIL a@b afterwards */
        bool signalled;
    } steps[] = {
        {7, "7 x1", true},
        {7, "7 x2", false},
        {7, "7 x3", false},
        {8, "8 x1", true},
        {7, "7 x1", true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.number);
        calls().clear();
        ZQ_Engine_TableJournalEntry event;
        ASSERT_EQ(submit(u"alice", ZQ_ENGINE_EVENT_INCIDENT | s.number, &event, "MAIL", "a@b"), ZQ_RSNoError);
        EXPECT_EQ(event.type, ZQ_ENGINE_EVENT_INCIDENT);
        EXPECT_EQ(newestIncident("MAIL", "a@b"), s.history);
        EXPECT_EQ(callList(), s.signalled ? std::vector<std::string>{"incidents alice SMS +3120"}
                                          : std::vector<std::string>{});
    }
    /* Incidents are not journalled. */
    EXPECT_TRUE(takeJournal(alice, u"alice").empty());

    /* An incident about an account the user does not have fails. */
    calls().clear();
    EXPECT_EQ(submit(u"alice", ZQ_ENGINE_EVENT_INCIDENT | 9, nullptr, "MAIL", "x@y"), ZQ_RSNotFound);
    EXPECT_TRUE(calls().empty());
}

/* An incident raised as an alert reaches the account's history and the
 * handlers through the event submission. */
TEST_F(Events, AlertIncidentsAreFiledAsEvents)
{
    Registration incidents{"incidents"};
    handler(&incidents, ZQ_ENGINE_EVENT_INCIDENT);
    account(alice, u"alice", "MAIL", "a@b", kIncident);
    account(alice, u"alice", "SMS", "+3120", kIncident);
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(ZQ_Engine_AlertIncident(3, __FILE__, __LINE__,
                                          ZQ_Engine_AlertIncidentParamsFunc("Accounts", 59, u"alice", "MAIL", "a@b",
                                                                            ZQ_Engine_AlertParamString("no line"))),
                  ZQ_RSNoError);
        EXPECT_EQ(newestIncident("MAIL", "a@b"), "59 x" + std::to_string(round));
    }
    ASSERT_EQ(callList(), std::vector<std::string>{"incidents alice SMS +3120"});
    EXPECT_EQ(narrow(calls()[0].subject.c_str()), "failed to activate account; no line");
}

TEST_F(Events, PendingCallKeepsThePayloadUntilDone)
{
    Registration pending{"pending", ZQ_RSOperationPending}, done{"done"};
    handler(&pending, 0x2);
    handler(&done, 0x2);
    account(alice, u"alice", "MAIL", "a@b", kSignal);
    ASSERT_EQ(submit(u"alice", 0x2), ZQ_RSNoError);
    ASSERT_EQ(calls().size(), 2u);
    const Call &call = calls()[0];
    EXPECT_EQ(call.what, "pending alice MAIL a@b");
    EXPECT_EQ(live(ZQ_RES_TYPE_EVENT_INVOCATION), 1u);

    /* The submitter has destroyed its message: the pending call keeps it. */
    uint32_t count = 0;
    ZQ_Message_Item *items = nullptr;
    EXPECT_EQ(ZQ_Engine_MessageItemsGet(call.msg, 0, &count, &items), ZQ_RSNoError);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ZQ_Engine_EventHandlerDone(call.evt), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_MessageItemsGet(call.msg, 0, &count, &items), ZQ_RSNotFound);
    EXPECT_EQ(live(ZQ_RES_TYPE_EVENT_INVOCATION), 0u);
    EXPECT_EQ(ZQ_Engine_EventHandlerDone(call.evt), ZQ_RSNotFound);
}

TEST_F(Events, FailingHandlerDoesNotStopTheOthers)
{
    Registration failing{"failing", ZQ_RSDeviceError}, after{"after"};
    handler(&failing, 0x2);
    handler(&after, 0x2);
    account(alice, u"alice", "MAIL", "a@b", kSignal);
    account(alice, u"alice", "SMS", "+3120", kSignal);
    /* Counted with the user's event session open (its user holds items). */
    ASSERT_EQ(ZQ_Engine_EventSession(u"alice", nullptr, nullptr, 0), ZQ_RSNoError);
    uint32_t messages = live(ZQ_RES_TYPE_MESSAGE);
    ASSERT_EQ(submit(u"alice", 0x2), ZQ_RSNoError);
    EXPECT_EQ(callList(), (std::vector<std::string>{"failing alice MAIL a@b", "failing alice SMS +3120",
                                                     "after alice MAIL a@b", "after alice SMS +3120"}));
    /* Every call ended and the payload went with the submitter's destroy. */
    EXPECT_EQ(live(ZQ_RES_TYPE_EVENT_INVOCATION), 0u);
    EXPECT_EQ(live(ZQ_RES_TYPE_MESSAGE), messages);
}

/* A payload larger than the journal keeps of an event's items is
 * journalled all the same, with the items that fit, and ruled and
 * handled as any other. */
TEST_F(Events, APayloadLargerThanTheJournalKeepsIsJournalledWithWhatFits)
{
    Registration received{"received"};
    handler(&received, 0x2);
    account(alice, u"alice", "MAIL", "a@b", kSignal);
    rule(alice, u"alice", "NOTE", "+3120");
    const std::string large(2000, 'x');
    EXPECT_EQ(submit(u"alice", 0x2, nullptr, "", "", large), ZQ_RSNoError);
    EXPECT_EQ(callList(), std::vector<std::string>{"received alice MAIL a@b"});
    EXPECT_EQ(takeJournal(alice, u"alice").size(), 1u);
    EXPECT_EQ(queued(alice, u"alice", "NOTE", "+3120").size(), 1u);
}

/* The table of event users grows with them: far more users than it was
 * made for (64) keep their signal settings, and a user who comes after
 * them all is still signalled and gets a session. */
TEST_F(Events, AnyNumberOfUsersFit)
{
    constexpr uint32_t kMany = 1000;
    Registration received{"received"};
    handler(&received, 0x2);
    account(alice, u"alice", "MAIL", "a@b", kSignal);
    const uint32_t users = live(ZQ_RES_TYPE_EVENT_USER);
    for (uint32_t i = 0; i < kMany; i++) {
        const std::string name = "user" + std::to_string(i) + "@example.org";
        ASSERT_EQ(ZQ_Engine_EventSignalAccount(std::u16string(name.begin(), name.end()).c_str(), "MAIL", "a@b", 1, 0),
                  ZQ_RSNoError)
            << i;
    }
    EXPECT_EQ(live(ZQ_RES_TYPE_EVENT_USER), users + kMany);
    account(bob, u"bob", "SMS", "+3120", kSignal);
    EXPECT_EQ(live(ZQ_RES_TYPE_EVENT_USER), users + kMany + 1);
    ZQ_Res_Handle session{0, 0};
    EXPECT_EQ(ZQ_Engine_EventSession(u"bob", nullptr, &session, 0), ZQ_RSNoError);
    EXPECT_EQ(submit(u"bob", 0x2), ZQ_RSNoError);
    EXPECT_EQ(submit(u"alice", 0x2), ZQ_RSNoError);
    EXPECT_EQ(callList(), (std::vector<std::string>{"received bob SMS +3120", "received alice MAIL a@b"}));
    /* Users already in keep their settings and sessions. */
    EXPECT_EQ(ZQ_Engine_EventSignalAccount(u"alice", "MAIL", "a@b", 1, 1), ZQ_RSNoError);
    ZQ_Res_Handle again{0, 0};
    EXPECT_EQ(ZQ_Engine_EventSession(u"bob", nullptr, &again, 0), ZQ_RSNoError);
    EXPECT_TRUE(again.l1 == session.l1 && again.l2 == session.l2);
    /* A name too long for the table is refused, not cut. */
    std::u16string longName(64, u'x');
    EXPECT_EQ(ZQ_Engine_EventSignalAccount(longName.c_str(), "MAIL", "a@b", 1, 0), ZQ_RSInvalidParameter);
    EXPECT_EQ(submit(longName.c_str(), 0x2), ZQ_RSInvalidParameter);
}

TEST_F(Events, EventSessionIsReusedRenewedAndReplacedWhenItsUserEnds)
{
    ZQ_Res_Handle user{0, 0}, session{0, 0}, again{0, 0}, againUser{0, 0};
    ASSERT_EQ(ZQ_Engine_EventSession(u"alice", &user, &session, 0), ZQ_RSNoError);
    const ZQ_WCHAR *name = nullptr;
    uint8_t signedOn = 0;
    ASSERT_EQ(ZQ_Engine_SessionInfo(session, nullptr, nullptr, nullptr, &signedOn, &name, nullptr, nullptr),
              ZQ_RSNoError);
    EXPECT_EQ(signedOn, 1);
    EXPECT_EQ(narrow(name), "alice");
    ASSERT_EQ(ZQ_Engine_EventSession(u"alice", &againUser, &again, 0), ZQ_RSNoError);
    EXPECT_TRUE(again.l1 == session.l1 && again.l2 == session.l2);
    EXPECT_TRUE(againUser.l1 == user.l1 && againUser.l2 == user.l2);

    /* Renewed: alive after twice 200 seconds. */
    runFor(200);
    ASSERT_EQ(ZQ_Engine_EventSession(u"alice", nullptr, &again, 1), ZQ_RSNoError);
    runFor(200);
    ASSERT_EQ(ZQ_Engine_SessionInfo(session, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              ZQ_RSNoError);
    /* Not renewed: gone after its expiry, and the next one is new. */
    runFor(400);
    EXPECT_EQ(ZQ_Engine_SessionInfo(session, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              ZQ_RSNotFound);
    ASSERT_EQ(ZQ_Engine_EventSession(u"alice", &user, &session, 0), ZQ_RSNoError);
    EXPECT_FALSE(session.l1 == again.l1 && session.l2 == again.l2);

    /* The session's user handle ends: the next one is new as well. */
    ASSERT_EQ(ZQ_Engine_UserSignOff(user), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_EventSession(u"alice", &againUser, &again, 0), ZQ_RSNoError);
    EXPECT_FALSE(again.l1 == session.l1 && again.l2 == session.l2);
    ASSERT_EQ(ZQ_Engine_SessionInfo(again, nullptr, nullptr, nullptr, &signedOn, nullptr, nullptr, nullptr),
              ZQ_RSNoError);
    EXPECT_EQ(signedOn, 1);

    /* A user the store does not know has no session. */
    EXPECT_EQ(ZQ_Engine_EventSession(u"nobody", nullptr, nullptr, 0), ZQ_RSNotFound);
    EXPECT_NE(submit(u"nobody", 0x2), ZQ_RSNoError);
}

/* A user the store does not know takes no place among the event users:
 * however many such names are asked for, the users who come later fit. */
TEST_F(Events, UnknownUsersTakeNoPlace)
{
    const uint32_t users = live(ZQ_RES_TYPE_EVENT_USER);
    for (uint32_t i = 0; i < 70; i++) {
        std::u16string name = u"nobody" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) +
                              std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
        EXPECT_EQ(ZQ_Engine_EventSession(name.c_str(), nullptr, nullptr, 0), ZQ_RSNotFound) << i;
        EXPECT_EQ(submit(name.c_str(), 0x2), ZQ_RSNotFound) << i;
    }
    EXPECT_EQ(live(ZQ_RES_TYPE_EVENT_USER), users);
    Registration received{"received"};
    handler(&received, 0x2);
    account(bob, u"bob", "MAIL", "bob@b", kSignal);
    ASSERT_EQ(submit(u"bob", 0x2), ZQ_RSNoError);
    EXPECT_EQ(callList(), std::vector<std::string>{"received bob MAIL bob@b"});
}

/* Without a user store there is no system user to open sessions through:
 * the users asked for take no place either. */
class EventsWithoutUsers : public StoreEngine {
protected:
    EventsWithoutUsers() : StoreEngine({ZQ_JOURNAL_MODULE}) {}
};

TEST_F(EventsWithoutUsers, SessionsFailAndLeaveNoEntries)
{
    startEngine();
    for (uint32_t i = 0; i < 70; i++) {
        std::u16string name = u"user" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) +
                              std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
        EXPECT_EQ(ZQ_Engine_EventSession(name.c_str(), nullptr, nullptr, 0), ZQ_RSNotFound) << i;
    }
    EXPECT_EQ(live(ZQ_RES_TYPE_EVENT_USER), 0u);
}

class EventsOnDatabase : public Events {
protected:
    EventsOnDatabase() : Events(true) {}
};

/* The engine's connect step sets the signalling of every stored account. */
TEST_F(EventsOnDatabase, SignallingComesBackWithTheAccountsAtConnect)
{
    account(alice, u"alice", "MAIL", "a@b", kSignal | kIncident);
    account(alice, u"alice", "SMS", "+3120", kIncident);
    account(alice, u"alice", "NOTE", "+3130", 0);
    account(bob, u"bob", "MAIL", "bob@b", kSignal);
    restart();
    Registration all{"all"};
    handler(&all, 0x2 | ZQ_ENGINE_EVENT_INCIDENT);
    ASSERT_EQ(submit(u"alice", 0x2), ZQ_RSNoError);
    ASSERT_EQ(submit(u"bob", 0x2), ZQ_RSNoError);
    ASSERT_EQ(submit(u"alice", ZQ_ENGINE_EVENT_INCIDENT | 3, nullptr, "NOTE", "+3130"), ZQ_RSNoError);
    EXPECT_EQ(callList(), (std::vector<std::string>{"all alice MAIL a@b", "all bob MAIL bob@b",
                                                     "all alice MAIL a@b", "all alice SMS +3120"}));
}

/* An account whose type refuses it at connect gets the incident in its
 * history, through the event submission. */
TEST_F(EventsOnDatabase, ActivationFailureIsFiledAsIncident)
{
    account(alice, u"alice", "TESTNOTE", "+3140", kIncident);
    setenv("ZQ_ACCT_TEST_FAIL", "change", 1);
    restart();
    unsetenv("ZQ_ACCT_TEST_FAIL");
    EXPECT_EQ(newestIncident("TESTNOTE", "+3140"), "59 x1");
}

/* Runs statements on the database file beside the engine's connection. */
void sqlExec(const char *statements)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open("events.db", &db), SQLITE_OK);
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

/* A journal entry the database refuses fails the submission before the
 * rules and handlers; an event that skips the journal still reaches the
 * handlers. */
TEST_F(EventsOnDatabase, JournalFailureFailsTheSubmission)
{
    Registration received{"received"};
    handler(&received, 0x2);
    account(alice, u"alice", "MAIL", "a@b", kSignal);
    rule(alice, u"alice", "NOTE", "+3120");
    sqlExec("CREATE TRIGGER refuse BEFORE INSERT ON journal BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_NE(submit(u"alice", 0x2), ZQ_RSNoError);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(takeJournal(alice, u"alice").empty());
    EXPECT_TRUE(queued(alice, u"alice", "NOTE", "+3120").empty());
    EXPECT_EQ(submit(u"alice", 0x80000002), ZQ_RSNoError);
    EXPECT_EQ(callList(), std::vector<std::string>{"received alice MAIL a@b"});
}

/* An event's journal entry and its queue records are written together: one
 * sync of the log serves them all, and a queue record the database refuses
 * (a trigger, as a full table would) fails the submission, leaves neither
 * the entry nor the other record, and no handler runs. With the cause gone
 * the same event is journalled and queued. */
TEST_F(EventsOnDatabase, TheJournalEntryAndItsQueueRecordsAreWrittenTogether)
{
    /* The engine's database opened with the syncs counted. */
    sqlite_sync::install();
    restart();
    Registration received{"received"};
    handler(&received, 0x2);
    account(alice, u"alice", "MAIL", "a@b", kSignal);
    rule(alice, u"alice", "NOTE", "+3120");
    rule(alice, u"alice", "NOTE", "+3130");
    /* The event session and the log's first write are behind us. */
    ASSERT_EQ(submit(u"alice", 0x2), ZQ_RSNoError);
    calls().clear();
    sqlite_sync::reset();
    ASSERT_EQ(submit(u"alice", 0x2), ZQ_RSNoError);
    EXPECT_EQ(sqlite_sync::walSyncs(), 1) << "one sync for the entry and its two queue records";
    EXPECT_EQ(callList(), std::vector<std::string>{"received alice MAIL a@b"});
    EXPECT_EQ(takeJournal(alice, u"alice").size(), 2u);
    EXPECT_EQ(queued(alice, u"alice", "NOTE", "+3120").size(), 2u);
    EXPECT_EQ(queued(alice, u"alice", "NOTE", "+3130").size(), 2u);

    sqlExec("CREATE TRIGGER full BEFORE INSERT ON queue WHEN (SELECT count(*) FROM queue) >= 1 "
            "BEGIN SELECT RAISE(ABORT, 'the queue is full'); END");
    calls().clear();
    EXPECT_EQ(submit(u"alice", 0x2), ZQ_RSDatabaseCallFailed);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(takeJournal(alice, u"alice").empty());
    EXPECT_TRUE(queued(alice, u"alice", "NOTE", "+3120").empty());
    EXPECT_TRUE(queued(alice, u"alice", "NOTE", "+3130").empty());

    sqlExec("DROP TRIGGER full");
    ASSERT_EQ(submit(u"alice", 0x2), ZQ_RSNoError);
    EXPECT_EQ(takeJournal(alice, u"alice").size(), 1u);
    EXPECT_EQ(queued(alice, u"alice", "NOTE", "+3120").size(), 1u);
    EXPECT_EQ(queued(alice, u"alice", "NOTE", "+3130").size(), 1u);
}

/* Every user gets the event as it was given, flags included. */
TEST_F(Events, SubmitToAllGivesEveryUserTheEventAsGiven)
{
    Registration system{"system"};
    everyUserSignalled(&system);
    struct Case {
        uint32_t type;
        bool journalled;
        bool handled;
    } cases[] = {
        {0x8, true, true},
        {0x80000008, false, true},
        {0x40000008, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.type);
        calls().clear();
        ZQ_Engine_TableJournalEntry event;
        memset(&event, 0, sizeof event);
        event.type = c.type;
        ZQ_Res_Handle msg{0, 0};
        ASSERT_EQ(ZQ_Engine_MessageCreate(&msg, 0, nullptr), ZQ_RSNoError);
        ZQ_Time when{0, 0};
        ASSERT_EQ(ZQ_Engine_EventSubmitToAll(&event, msg, &when), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_MessageDestroy(msg), ZQ_RSNoError);
        EXPECT_EQ(event.type, 0x8u);
        EXPECT_NE(when.secs, 0);
        lastTime = when;
        const std::vector<std::string> everyone{"Administrator", "alice", "bob"};
        EXPECT_EQ(journalledUsers(), c.journalled ? everyone : std::vector<std::string>{});
        EXPECT_EQ(callList(), c.handled ? kEveryUserCalled : std::vector<std::string>{});
    }
}

}  // namespace

namespace {

/* With the IP-address monitor on, probing through the loopback address. */
class AddressMonitor : public Events {
protected:
    void SetUp() override
    {
        engineXml += "<tcp><monitor_address type='bool' value='1'/>"
                     "<monitor_probe_address type='string' value='127.0.0.1'/></tcp>";
        Events::SetUp();
    }
};

/* The first check, a minute after the engine's connect, finds an address
 * where none was known: every user hears of it once. */
TEST_F(AddressMonitor, FirstCheckReportsTheNewAddressToEveryUser)
{
    Registration system{"system"};
    everyUserSignalled(&system);
    calls().clear();
    runFor(55); /* the engine's start-up took a second of its own */
    EXPECT_TRUE(calls().empty());
    runFor(10);
    EXPECT_EQ(callList(), kEveryUserCalled);
    for (const Call &c : calls())
        EXPECT_EQ(c.subject, u"New IP address '127.0.0.1'");
    const char *last = nullptr;
    ASSERT_TRUE(ZQ_Engine_ConfigGetString("/engine/tcp/last_known_address", &last));
    EXPECT_STREQ(last, "127.0.0.1");
    /* Later checks with the same address say nothing. */
    calls().clear();
    runFor(1200);
    EXPECT_TRUE(calls().empty());
}

}  // namespace
