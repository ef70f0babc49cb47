/* Rules through the engine with the real stores: the owner cascade from the
 * sender's address to the user, stop rules, the first rule per account,
 * the conditions that restrict a rule, the three timings on local time
 * (the time zone pinned to two hours east of UTC), the rule cache kept in
 * step by the engine's releases, and the finds within one owner. */
#include <stdlib.h>
#include <time.h>

#include "delivery_engine.h"
#include "zq_address.h"
#include "zq_contact.h"
#include "zq_message.h"
#include "zq_rule_store.h"

namespace {

using namespace delivery_test;

/* Local time is UTC plus two hours for the engine and for these tests. */
const struct PinZone {
    // Runs while the program's static objects are built, so the zone is set before a test body
    // starts. In a POSIX TZ string the sign counts westward: "-2" puts local time two hours ahead
    // of UTC. No daylight rule follows, so the offset stays the same all year.
    PinZone()
    {
        setenv("TZ", "QVL-2", 1);
        tzset();
    }
} pinZone;
// Must agree with the offset in the TZ string above. localTimeBecomes and the minute test add it
// by hand instead of asking the C library.
constexpr int32_t kZoneSecs = 2 * 3600;

constexpr char kType[] = "TESTNOTE";
constexpr char kSender[] = "carol@example.org";
constexpr char kStranger[] = "dave@example.org";

// Filled by position in notify, stop and one test, so a change in the order of the fields has to
// be carried into those braces. The flags share one type so that a single template can set
// whichever is named.
struct RuleDraft {
    int32_t action;
    // A borrowed pointer: the text has to live until ruleOf has copied it. A temporary string
    // built inside a put call lasts long enough, as it dies only at the end of the full
    // expression.
    const char *address; /* the target account of kType */
    int32_t timing;
    std::vector<uint32_t> times;
    uint8_t contactsOnly, messageOnly, systemOnly, inactive;
};

// Starts from an all-zero rule so that fields the draft does not name have a fixed value. The
// strings are copied without a length check, so the drafts must keep them short.
ZQ_Rule ruleOf(const RuleDraft &plan)
{
    ZQ_Rule r;
    memset(&r, 0, sizeof r);
    r.action = plan.action;
    // A stop has no target account, so its type stays empty, as does the address that stop()
    // supplies.
    strcpy(r.accountType, plan.action == ZQ_RULE_ACTION_STOP ? "" : kType);
    strcpy(r.address, plan.address);
    r.timing = plan.timing;
    r.timesCount = static_cast<uint32_t>(plan.times.size());
    for (size_t i = 0; i < plan.times.size() && i < ZQ_RULE_TIMES_MAX; i++)
        r.times[i] = plan.times[i];
    r.contactsOnly = plan.contactsOnly;
    r.messageOnly = plan.messageOnly;
    r.systemOnly = plan.systemOnly;
    r.inactive = plan.inactive;
    return r;
}

RuleDraft notify(const char *address, int32_t timing = ZQ_RULE_TIMING_IMMEDIATE, std::vector<uint32_t> times = {})
{
    return RuleDraft{ZQ_RULE_ACTION_NOTIFY, address, timing, std::move(times), 0, 0, 0, 0};
}

RuleDraft stop()
{
    return RuleDraft{ZQ_RULE_ACTION_STOP, "", ZQ_RULE_TIMING_IMMEDIATE, {}, 0, 0, 0, 0};
}

// The flag is a template argument, so a case names the field itself, as in
// only<&RuleDraft::contactsOnly>(notify("A")). The draft comes by value and the caller's own is
// left as it was; calls can be nested to set several flags.
template <uint8_t RuleDraft::*Flag>
RuleDraft only(RuleDraft plan)
{
    plan.*Flag = 1;
    return plan;
}

// Builds the key from the normalised address, because the cascade looks senders up in that form.
// It checks with EXPECT, since a gtest ASSERT cannot be used in a function that returns a value.
ZQ_Rule_Owner addressOwner(const char *address)
{
    ZQ_Rule_Owner o;
    memset(&o, 0, sizeof o);
    o.type = ZQ_RULE_OWNER_ADDRESS;
    char normalised[128] = {};
    // Goes in and comes out: the type after normalising is the one stored in the key.
    int32_t type = ZQ_ADDRESS_EMAIL;
    EXPECT_EQ(ZQ_Address_Normalize(ZQ_ADDRESS_EMAIL, address, &type, sizeof normalised, normalised), ZQ_RSNoError);
    o.key.address.addressType = type;
    strcpy(o.key.address.address, normalised);
    return o;
}

// Copies the name together with its terminator, hence size() + 1. This relies on ZQ_WCHAR being as
// wide as char16_t.
ZQ_Rule_Owner contactOwner(const std::u16string &name)
{
    ZQ_Rule_Owner o;
    memset(&o, 0, sizeof o);
    o.type = ZQ_RULE_OWNER_CONTACT;
    memcpy(o.key.contact, name.c_str(), (name.size() + 1) * sizeof(ZQ_WCHAR));
    return o;
}

ZQ_Rule_Owner accountOwner(const char *type, const char *address)
{
    ZQ_Rule_Owner o;
    memset(&o, 0, sizeof o);
    o.type = ZQ_RULE_OWNER_ACCOUNT;
    strcpy(o.key.account.accountType, type);
    strcpy(o.key.account.address, address);
    return o;
}

// A user owner needs no key beyond its type: whose rule it is follows from the caller's handle or
// from the user name passed to the find.
ZQ_Rule_Owner userOwner()
{
    ZQ_Rule_Owner o;
    memset(&o, 0, sizeof o);
    o.type = ZQ_RULE_OWNER_USER;
    return o;
}

// The defaults describe an ordinary message from kSender, without a stored file. A case that
// writes {} for its event gets exactly this one.
struct EventDraft {
    uint32_t type = 2;
    const char *originator = kSender;
    int32_t originatorType = ZQ_ADDRESS_EMAIL;
    const char *file = "";
};

// The event arrives at account "IN" of kType, so account rules apply to it only when their owner
// is accountOwner(kType, "IN").
ZQ_Engine_TableJournalEntry eventOf(const EventDraft &plan)
{
    ZQ_Engine_TableJournalEntry e;
    memset(&e, 0, sizeof e);
    e.type = plan.type;
    strcpy(e.accountType, kType);
    strcpy(e.address, "IN");
    e.originatorType = plan.originatorType;
    strcpy(e.originator, plan.originator);
    strcpy(e.file, plan.file);
    return e;
}

/* A queue record expected for target account A, B or C: minutes after the
 * application. */
struct Expected {
    const char *address;
    int32_t minutes;
};

// queued and clear look at these accounts alone. A test with other targets has to read and drop
// their records itself. Their order also sets the order in which expected lists must be written.
const char *const kTargets[] = {"A", "B", "C"};

// Fixture for one cycle: put stores rules, apply runs an event at the standing clock, queued reads
// the outcome back as whole minutes, and clear empties rules and records for the next case. apply
// must come before queued, which measures from the time apply noted.
class RuleDelivery : public DeliveryEngine {
protected:
    void SetUp() override
    {
        // First of all, because the steps below use alice's session, which the base fixture
        // provides.
        DeliveryEngine::SetUp();
        /* Carol is one of alice's contacts. */
        ZQ_Res_Handle h{0, 0}, items{0, 0};
        ASSERT_EQ(ZQ_Engine_ContactFind(alice, nullptr, u"Carol", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, &items,
                                        &h),
                  ZQ_RSNoError);
        // The address ties the contact to the events: a message from kSender belongs to Carol,
        // which brings in her contact rules and satisfies contactsOnly.
        ASSERT_EQ(ZQ_Engine_MessageStringAdd(items, ZQ_MESSAGE_ID(0, 0, ZQ_ADDRESS_EMAIL, 0, 0), kSender),
                  ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

    /* Stores a rule through the engine. */
    void put(const ZQ_Rule_Owner &owner, int32_t secs, const RuleDraft &plan, ZQ_Res_Handle caller = {0, 0})
    {
        // A zero handle stands for alice, because a default argument cannot name a non-static
        // member.
        if (caller.l1 == 0 && caller.l2 == 0)
            caller = alice;
        // The time is the rule's key within its owner. Two rules of one owner therefore need
        // different seconds, and the lower one is consulted first.
        const ZQ_Time time = {secs, 0};
        ZQ_Res_Handle h{0, 0};
        ZQ_Rule *info = nullptr;
        ASSERT_EQ(ZQ_Engine_RuleFind(caller, nullptr, &owner, &time, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                                     &info, &h),
                  ZQ_RSNoError);
        *info = ruleOf(plan);
        // Preset to a value that is none of the expected ones, so that the check below shows the
        // release really wrote its answer.
        int32_t change = -1;
        ASSERT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_COMMIT, &change), ZQ_RSNoError);
        EXPECT_EQ(change, ZQ_ENGINE_CHANGE_ADDED);
        // Remembered for clear, which looks the keys up as alice. A test that puts a rule as
        // another user cannot rely on clear to remove it.
        kept.emplace_back(owner, time);
    }
    /* Deletes every rule stored with put and every queue record of the
     * targets. */
    void clear()
    {
        // Deletes through the engine and not through the store, so that the rule cache loses the
        // rules too and the next case starts empty.
        for (const auto &k : kept) {
            ZQ_Res_Handle h{0, 0};
            ASSERT_EQ(ZQ_Engine_RuleFind(alice, nullptr, &k.first, &k.second, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                         nullptr, nullptr, &h),
                      ZQ_RSNoError);
            ASSERT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_DELETE, nullptr), ZQ_RSNoError);
        }
        // Without this a second clear would search for rules already deleted and fail.
        kept.clear();
        for (const char *target : kTargets)
            for (const Record &r : records(u"alice", kType, target))
                ASSERT_EQ(dropRecord(alice, kType, target, r.due), ZQ_RSNoError);
    }
    /* Applies alice's rules to the event at the current time. */
    ZQ_RS apply(const EventDraft &plan = EventDraft())
    {
        // Taken just before the engine reads the clock. The virtual clock moves only when told to,
        // so both see the same moment and due times can be compared exactly.
        applied = wallNow();
        const ZQ_Engine_TableJournalEntry event = eventOf(plan);
        return ZQ_Engine_RuleApply(alice, u"alice", &journalTime, &event);
    }
    /* The queued records of the targets as (address, minutes after the
     * application); the due times must be whole minutes after it. */
    std::vector<std::pair<std::string, int32_t>> queued()
    {
        // Records come out target by target, in the order of kTargets, and within a target as the
        // store lists them.
        std::vector<std::pair<std::string, int32_t>> out;
        for (const char *target : kTargets) {
            for (const Record &r : records(u"alice", kType, target)) {
                const double secs = secondsBetween(applied, r.due);
                // The tolerance is in minutes: 1e-6 is 60 microseconds. A record moved a
                // microsecond or two to a free slot still passes, while one that is a second off
                // (about 0.017) does not.
                EXPECT_NEAR(secs / 60.0, static_cast<double>(static_cast<int32_t>(secs / 60.0 + 0.5)), 1e-6)
                    << target;
                // Adding 0.5 before the cut rounds to the nearest minute, so 539.9999999 becomes
                // 540 and not 539.
                out.emplace_back(target, static_cast<int32_t>(secs / 60.0 + 0.5));
                EXPECT_EQ(ZQ_Time_Compare(&r.time, &journalTime), 0) << "the event's journal time";
            }
        }
        return out;
    }
    static std::vector<std::pair<std::string, int32_t>> expected(const std::vector<Expected> &list)
    {
        // Turns the names into std::string, so that the comparison with queued is by text and not
        // by pointer.
        std::vector<std::pair<std::string, int32_t>> out;
        for (const Expected &e : list)
            out.emplace_back(e.address, e.minutes);
        return out;
    }
    /* Moves the clock on to the next moment of the local day. */
    void localTimeBecomes(int32_t hour, int32_t minute, int32_t second)
    {
        ZQ_Time now = wallNow();
        // Seconds since local midnight, 0 to 86399. The sum is widened first so that adding the
        // zone cannot overflow 32 bits.
        const int64_t local = (static_cast<int64_t>(now.secs) + kZoneSecs) % 86400;
        // The added day keeps the dividend from going negative when the wanted moment has already
        // passed today. At 17:00:00 local, 08:00:30 gives 28830 - 61200 + 86400 = 54030 seconds.
        // If the clock is exactly there, the result is 0 and it does not move.
        int64_t ahead = (static_cast<int64_t>(hour) * 3600 + minute * 60 + second - local + 86400) % 86400;
        int32_t usecs = 0;
        // The clock may stand within a second; msecs counts microseconds. One second is then given
        // back and the missing fraction added: from 17:00:00.25 the step is 54029 s and 750000
        // microseconds, which lands on 08:00:30 sharp.
        if (now.msecs != 0) {
            ahead = (ahead + 86400 - 1) % 86400;
            usecs = 1000000 - now.msecs;
        }
        ZQ_Engine_ClockAdvance(static_cast<int32_t>(ahead), usecs);
    }

    // One fixed journal time for the events of a test. queued compares it with the time in the
    // records, which must not be mixed up with their due time.
    ZQ_Time journalTime = {1700000000, 42};
    ZQ_Time applied{};
    std::vector<std::pair<ZQ_Rule_Owner, ZQ_Time>> kept;
};

/* ---- The owner cascade ---- */

struct CascadeCase {
    const char *label;
    // The position becomes the rule's time, from 1 upwards. It decides the order within one owner;
    // between owners the cascade decides, whatever the order here.
    std::vector<std::pair<ZQ_Rule_Owner, RuleDraft>> rules; /* stored in this order */
    EventDraft event;
    std::vector<Expected> queued;
};

// The expected walk is address, contact, account, user. A stop takes effect after the rules of its
// own owner have run, and an account already given a record by an earlier rule is passed over
// later.
TEST_F(RuleDelivery, TheOwnersAreWalkedFromTheSendersAddressToTheUser)
{
    const ZQ_Rule_Owner address = addressOwner(kSender), stranger = addressOwner(kStranger),
                        contact = contactOwner(u"Carol"), account = accountOwner(kType, "IN"), user = userOwner();
    EventDraft fromStranger;
    fromStranger.originator = kStranger;
    // The address owner and the contact are both reached through the normalised sender, so neither
    // can be found for this event and their stops do not count.
    EventDraft unnormalisable;
    unnormalisable.originator = "not an address";
    EventDraft withFile;
    withFile.file = "f1";
    EventDraft system;
    // The type differs from the default 2, and that is what separates the two systemOnly cases
    // below.
    system.type = 8;
    // In the case of five rules, the address gives C at 3 and the contact A at 5. The account's
    // first rule then gives B at 7; its second, for A, comes too late, as does the user's for B.
    // Sorted by target this reads A 5, B 7, C 3.
    const CascadeCase cases[] = {
        {"an address stop alone: nothing, and the lower owners are not consulted",
         {{address, stop()}, {account, notify("A")}, {user, notify("B")}}, {}, {}},
        {"a stop and a rule of the same owner: the rule counts, the lower owners do not",
         {{address, stop()}, {address, notify("A")}, {account, notify("B")}, {user, notify("C")}}, {}, {{"A", 0}}},
        {"a stop at the contact ends the account and the user",
         {{contact, stop()}, {address, notify("A")}, {account, notify("B")}, {user, notify("C")}}, {}, {{"A", 0}}},
        {"a stop at the account still lets the account's own rules run",
         {{account, stop()}, {account, notify("A")}, {user, notify("B")}}, {}, {{"A", 0}}},
        {"two user rules for one account: the first counts",
         {{user, notify("A", ZQ_RULE_TIMING_DELAY, {10})}, {user, notify("A")}}, {}, {{"A", 10}}},
        {"the first rule per account wins through all owners",
         {{user, notify("B")},
          {account, notify("B", ZQ_RULE_TIMING_DELAY, {7})},
          {account, notify("A")},
          {contact, notify("A", ZQ_RULE_TIMING_DELAY, {5})},
          {address, notify("C", ZQ_RULE_TIMING_DELAY, {3})}},
         {}, {{"A", 5}, {"B", 7}, {"C", 3}}},
        {"contactsOnly at the user: the sender is a contact",
         {{user, only<&RuleDraft::contactsOnly>(notify("A"))}}, {}, {{"A", 0}}},
        {"contactsOnly at the user: a stranger", {{user, only<&RuleDraft::contactsOnly>(notify("A"))}}, fromStranger, {}},
        {"contactsOnly at the account: a stranger",
         {{account, only<&RuleDraft::contactsOnly>(notify("A"))}}, fromStranger, {}},
        {"contactsOnly at the address: fires whenever its owner matches",
         {{stranger, only<&RuleDraft::contactsOnly>(notify("A"))}}, fromStranger, {{"A", 0}}},
        {"messageOnly without a stored file", {{user, only<&RuleDraft::messageOnly>(notify("A"))}}, {}, {}},
        {"messageOnly with a stored file", {{user, only<&RuleDraft::messageOnly>(notify("A"))}}, withFile, {{"A", 0}}},
        {"systemOnly with a received message", {{user, only<&RuleDraft::systemOnly>(notify("A"))}}, {}, {}},
        {"systemOnly with a system event", {{user, only<&RuleDraft::systemOnly>(notify("A"))}}, system, {{"A", 0}}},
        {"an inactive rule", {{user, only<&RuleDraft::inactive>(notify("A"))}, {user, notify("B")}}, {}, {{"B", 0}}},
        {"an originator that cannot be normalised skips the address and the contact",
         {{address, stop()}, {contact, stop()}, {account, notify("A")}, {user, notify("B")}},
         unnormalisable, {{"A", 0}, {"B", 0}}},
        {"a timing outside 1 to 3 delivers at once, not at the rule before's time",
         {{user, notify("A", ZQ_RULE_TIMING_DELAY, {30})}, {user, notify("B", 0)}, {user, notify("C", 9, {45})}}, {},
         {{"A", 30}, {"B", 0}, {"C", 0}}},
    };
    for (const CascadeCase &c : cases) {
        SCOPED_TRACE(c.label);
        // Can start again for each case, because clear has freed the keys of the one before.
        int32_t secs = 0;
        for (const auto &r : c.rules)
            put(r.first, ++secs, r.second);
        ASSERT_EQ(apply(c.event), ZQ_RSNoError);
        // EXPECT and not ASSERT, so that a failing case still reaches clear and does not spoil the
        // next.
        EXPECT_EQ(queued(), expected(c.queued));
        clear();
    }
}

TEST_F(RuleDelivery, TheRecordCarriesTheRulesActionAndAnotherEventOfTheSameMomentItsOwnTime)
{
    put(userOwner(), 1, RuleDraft{ZQ_RULE_ACTION_FORWARD, "A", 1, {}, 0, 0, 0, 0});
    ASSERT_EQ(apply(), ZQ_RSNoError);
    // Both events want a record for the same account at the same due time. The second must neither
    // fail nor replace the first.
    ASSERT_EQ(apply(), ZQ_RSNoError) << "the clock stands still: the same due time";
    std::vector<Record> stored = records(u"alice", kType, "A");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].action, ZQ_RULE_ACTION_FORWARD);
    EXPECT_EQ(stored[1].due.secs, stored[0].due.secs);
    EXPECT_EQ(stored[1].due.msecs, stored[0].due.msecs + 1) << "the next free microsecond";
}

/* ---- Timing 3 on the local day ---- */

struct MinuteCase {
    const char *label;
    std::vector<uint32_t> minutes;
    // Counts from the half minute on purpose: the seconds are kept, so listed minute 1020 means
    // 17:00:30 and the distance is a whole number of minutes.
    int32_t ahead; /* minutes from 08:00:30 local time */
};

TEST_F(RuleDelivery, AListedMinuteIsTheNextOfTheLocalDay)
{
    // 08:00 is minute 480 of the day. A later minute gives the plain difference: 1020 - 480 = 540
    // and 1439 - 480 = 959. The current or an earlier one wraps by 1440: 480 gives 1440, and 479
    // gives 1439. With several listed the nearest counts, so 479 and 481 give 1.
    const MinuteCase cases[] = {
        {"480 and 1020 at 08:00:30: 17:00:30", {480, 1020}, 540},
        {"the list in any order", {1020, 480}, 540},
        {"the current minute is tomorrow's", {480}, 1440},
        {"the minute before is tomorrow's too", {479}, 1439},
        {"the minute after", {479, 481}, 1},
        {"the last minute of the day", {1439}, 959},
        {"no listed minute: a day later", {}, 1440},
    };
    // Set once for the whole table; applying a rule does not move the clock.
    localTimeBecomes(8, 0, 30);
    for (const MinuteCase &c : cases) {
        SCOPED_TRACE(c.label);
        put(userOwner(), 1, notify("A", ZQ_RULE_TIMING_AT, c.minutes));
        ASSERT_EQ(apply(), ZQ_RSNoError);
        EXPECT_EQ(queued(), expected({{"A", c.ahead}}));
        // Guards the table itself: if the clock were elsewhere, the expected distances would mean
        // nothing. 08:00:30 is second 28830 of the local day.
        ZQ_Time local = applied;
        local.secs += kZoneSecs;
        EXPECT_EQ(local.secs % 86400, 8 * 3600 + 30) << "at 08:00:30 local time";
        clear();
    }
}

TEST_F(RuleDelivery, ADelayIsTheFirstListedMinutes)
{
    // The larger value is given first, so a result of 90 would show that the list was used in the
    // order it was written.
    put(userOwner(), 1, notify("A", ZQ_RULE_TIMING_DELAY, {90, 5}));
    ASSERT_EQ(apply(), ZQ_RSNoError);
    /* The store keeps the list sorted: 5 comes first. */
    EXPECT_EQ(queued(), expected({{"A", 5}}));
}

/* ---- The cache ---- */

/* The store's own function table, as the engine holds it. */
const ZQ_Engine_RuleFunctions &store()
{
    // Static because a reference is returned. It is filled again at each call and stays zeroed if
    // no handler is found.
    static ZQ_Engine_RuleFunctions functions{};
    ZQ_Res_Handle handle{0, 0};
    void *payload = nullptr, *next = nullptr;
    // A zero handle starts the walk at the first entry. One step is enough, since the engine
    // refuses a second rule handler.
    EXPECT_EQ(ZQ_Res_Walk(ZQ_RES_TYPE_RULE_HANDLER, &handle, &payload, &next), ZQ_RSNoError);
    if (payload != nullptr)
        functions = static_cast<ZQ_Engine_RuleHandler *>(payload)->functions;
    return functions;
}

TEST_F(RuleDelivery, RulesAddedAtRunTimeStandInTheirKeysOrderAsAfterARestart)
{
    /* The later rule first: the earlier key still comes first. */
    put(userOwner(), 20, notify("A", ZQ_RULE_TIMING_DELAY, {30}));
    // All three rules target A, so only the first consulted can leave a record. Key 10 is neither
    // the first nor the last one added; its 5 minutes therefore show that the key decides.
    put(userOwner(), 10, notify("A", ZQ_RULE_TIMING_DELAY, {5}));
    put(userOwner(), 15, notify("A", ZQ_RULE_TIMING_DELAY, {15}));
    ASSERT_EQ(apply(), ZQ_RSNoError);
    EXPECT_EQ(queued(), expected({{"A", 5}}));
    clear();
    put(userOwner(), 20, notify("A", ZQ_RULE_TIMING_DELAY, {30}));
    put(userOwner(), 15, notify("A", ZQ_RULE_TIMING_DELAY, {15}));
    // Rebuilds the cache from the store. Key 15 must again come before key 20, as it does when
    // rules are added one by one.
    ASSERT_EQ(ZQ_Engine_RuleCacheLoad(), ZQ_RSNoError);
    ASSERT_EQ(apply(), ZQ_RSNoError);
    EXPECT_EQ(queued(), expected({{"A", 15}})) << "after loading the cache anew";
}

TEST_F(RuleDelivery, AChangeTheCacheMissedRepairsIt)
{
    /* A rule stored past the engine: the cache does not know it. */
    const ZQ_Rule_Owner user = userOwner();
    const ZQ_Time time = {5, 0};
    ZQ_Res_Handle h{0, 0};
    ZQ_Rule *info = nullptr;
    ASSERT_EQ(store().find(alice, nullptr, &user, &time, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, &info, &h),
              ZQ_RSNoError);
    *info = ruleOf(notify("A"));
    // Calling the store's release directly skips the engine's step that updates the cache. The
    // rule is now stored but not cached.
    ASSERT_EQ(store().release(h, ZQ_ENGINE_RELEASE_COMMIT, nullptr), ZQ_RSNoError);
    ASSERT_EQ(apply(), ZQ_RSNoError);
    // Empty because applying reads the cache and not the store.
    EXPECT_TRUE(queued().empty());
    /* Updated through the engine: stored, and taken into the cache. */
    ASSERT_EQ(ZQ_Engine_RuleFind(alice, nullptr, &user, &time, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &info,
                                 &h),
              ZQ_RSNoError);
    // Changing the action makes the repair visible: a record with the forward action can come only
    // from the updated rule.
    info->action = ZQ_RULE_ACTION_FORWARD;
    int32_t change = -1;
    EXPECT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_COMMIT, &change), ZQ_RSNoError);
    EXPECT_EQ(change, ZQ_ENGINE_CHANGE_UPDATED);
    ASSERT_EQ(apply(), ZQ_RSNoError);
    EXPECT_EQ(queued(), expected({{"A", 0}}));
    EXPECT_EQ(records(u"alice", kType, "A")[0].action, ZQ_RULE_ACTION_FORWARD);
    /* Deleted past the engine, added again past it, then deleted through
     * the engine while the cache holds the old copy: fine either way. */
    ASSERT_EQ(store().find(alice, nullptr, &user, &time, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, nullptr, &h),
              ZQ_RSNoError);
    // The cache still holds key 5 after this, while the store no longer does.
    ASSERT_EQ(store().release(h, ZQ_ENGINE_RELEASE_DELETE, nullptr), ZQ_RSNoError);
    // A different key, so the cache has no entry for the rule that is deleted through the engine
    // below.
    const ZQ_Time other = {6, 0};
    ASSERT_EQ(store().find(alice, nullptr, &user, &other, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, &info, &h),
              ZQ_RSNoError);
    ASSERT_EQ(store().release(h, ZQ_ENGINE_RELEASE_COMMIT, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_RuleFind(alice, nullptr, &user, &other, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                 nullptr, &h),
              ZQ_RSNoError);
    change = -1;
    EXPECT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_DELETE, &change), ZQ_RSNoError) << "not cached: no failure";
    EXPECT_EQ(change, ZQ_ENGINE_CHANGE_DELETED);
    /* An abandon changes nothing and reports 0. */
    put(userOwner(), 7, notify("B"));
    const ZQ_Time seven = {7, 0};
    ASSERT_EQ(ZQ_Engine_RuleFind(alice, nullptr, &user, &seven, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                 nullptr, &h),
              ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_ABANDON, &change), ZQ_RSNoError);
    EXPECT_EQ(change, ZQ_ENGINE_CHANGE_NONE);
}

/* Live entries of a resource type. */
uint32_t live(uint16_t type)
{
    // Counts are compared with an earlier reading in the tests where exact numbers matter, since
    // other entries may be present.
    uint32_t used = 0;
    EXPECT_EQ(ZQ_Res_TypeQuery(type, nullptr, nullptr, &used), ZQ_RSNoError);
    return used;
}

/* A user's rule through the administrator: stored, or (remove) deleted. */
void userRule(ZQ_Res_Handle admin, const std::u16string &name, const RuleDraft &plan, bool remove = false)
{
    // The key is the same for each user, so a user has at most one rule from here, and remove
    // finds it without being told more. The plan is ignored when removing.
    const ZQ_Rule_Owner user = userOwner();
    const ZQ_Time time = {1, 0};
    ZQ_Res_Handle h{0, 0};
    ZQ_Rule *info = nullptr;
    ASSERT_EQ(ZQ_Engine_RuleFind(admin, name.c_str(), &user, &time,
                                 remove ? ZQ_ENGINE_FIND_EXACT : ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, &info,
                                 &h),
              ZQ_RSNoError);
    if (!remove)
        *info = ruleOf(plan);
    ASSERT_EQ(ZQ_Engine_RuleRelease(h, remove ? ZQ_ENGINE_RELEASE_DELETE : ZQ_ENGINE_RELEASE_COMMIT, nullptr),
              ZQ_RSNoError);
}

std::u16string userName(int n)
{
    // Widening character by character is right here because the name is plain ASCII.
    const std::string name = "user" + std::to_string(n) + "@example.org";
    return std::u16string(name.begin(), name.end());
}

TEST_F(RuleDelivery, OwnersAndUsersWhoseLastRuleIsDeletedLeaveTheCache)
{
    // Read before the first rule is stored. The rounds below must come back to these numbers; an
    // entry left behind would add up from round to round.
    const uint32_t owners = live(ZQ_RES_TYPE_RULE_CACHED_OWNER), users = live(ZQ_RES_TYPE_RULE_CACHED_USER);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const std::string sender = "sender" + std::to_string(i) + "@example.org";
        put(addressOwner(sender.c_str()), 1, notify("A"));
        EXPECT_EQ(live(ZQ_RES_TYPE_RULE_CACHED_OWNER), owners + 1);
        clear();
        EXPECT_EQ(live(ZQ_RES_TYPE_RULE_CACHED_OWNER), owners);
        userRule(admin, userName(i), notify("A"));
        EXPECT_EQ(live(ZQ_RES_TYPE_RULE_CACHED_USER), users + 1);
        userRule(admin, userName(i), notify("A"), true);
        EXPECT_EQ(live(ZQ_RES_TYPE_RULE_CACHED_USER), users);
    }
    /* The rules of now are all cached and apply. */
    put(addressOwner(kSender), 1, notify("A"));
    put(userOwner(), 2, notify("B"));
    ASSERT_EQ(apply(), ZQ_RSNoError);
    EXPECT_EQ(queued(), expected({{"A", 0}, {"B", 0}}));
}

/* The cache holds every user with rules and every owner of a user's rules,
 * far more than its tables were made for (64), and finds them all. */
TEST_F(RuleDelivery, TheCacheHoldsAnyNumberOfUsersAndOwners)
{
    constexpr int kMany = 500;
    for (int i = 0; i < kMany; i++) {
        const std::string sender = "sender" + std::to_string(i) + "@example.org";
        // Even senders go to A and odd ones to B, so a hit on a neighbouring owner shows up as the
        // wrong target.
        put(addressOwner(sender.c_str()), 1, notify(i % 2 == 0 ? "A" : "B"));
        // These rules name C, which no event below should reach. If a contact rule were matched
        // wrongly, C would appear in queued.
        put(contactOwner(u"Contact " + userName(i)), 1, notify("C"));
        userRule(admin, userName(i), notify("A"));
    }
    // Alice has 500 address owners and 500 contact owners, and the 500 other users have one each:
    // 1500 owners. The users are those 500 and alice.
    EXPECT_GE(live(ZQ_RES_TYPE_RULE_CACHED_OWNER), 3u * kMany);
    EXPECT_GE(live(ZQ_RES_TYPE_RULE_CACHED_USER), 1u + kMany);
    // The first, the last and two neighbours beyond the 64th, with an even and an odd number on
    // both sides.
    for (int i : {0, 67, 68, kMany - 1}) {
        SCOPED_TRACE(i);
        const std::string sender = "sender" + std::to_string(i) + "@example.org";
        EventDraft event;
        event.originator = sender.c_str();
        ASSERT_EQ(apply(event), ZQ_RSNoError);
        EXPECT_EQ(queued(), expected({{i % 2 == 0 ? "A" : "B", 0}}));
        // Drops the records but keeps the rules, which the next rounds need; clear would delete
        // both.
        for (const char *target : kTargets)
            for (const Record &r : records(u"alice", kType, target))
                ASSERT_EQ(dropRecord(alice, kType, target, r.due), ZQ_RSNoError);
        /* The user's own rule of one of the many users. */
        const ZQ_Engine_TableJournalEntry other = eventOf(EventDraft());
        const std::u16string name = userName(i);
        ASSERT_EQ(ZQ_Engine_RuleApply(admin, name.c_str(), &journalTime, &other), ZQ_RSNoError);
        EXPECT_EQ(records(name.c_str(), kType, "A").size(), 1u);
    }
}

/* One event delivers to every account its rules name, far more than the
 * table of its targets was made for (64): each gets one record, and an
 * account named twice still only one. */
TEST_F(RuleDelivery, OneEventDeliversToEveryAccountItsRulesName)
{
    constexpr int kAccounts = 300;
    for (int i = 0; i < kAccounts; i++)
        put(userOwner(), i + 1, notify(("T" + std::to_string(i)).c_str()));
    // Its key is the highest, so it is consulted after the rule that already gave T0 a record.
    put(userOwner(), kAccounts + 1, notify("T0"));
    ASSERT_EQ(apply(), ZQ_RSNoError);
    for (int i = 0; i < kAccounts; i++) {
        // Read directly, since these accounts are not among kTargets.
        const std::vector<Record> queued = records(u"alice", kType, ("T" + std::to_string(i)).c_str());
        ASSERT_EQ(queued.size(), 1u) << i;
        EXPECT_EQ(ZQ_Time_Compare(&queued[0].time, &journalTime), 0) << i;
    }
}

/* Many events due at one moment for one account (a bulk of mail ruled
 * while the clock stands): each gets its record, a microsecond after the
 * one before, in the order they came. */
TEST_F(RuleDelivery, EveryEventDueAtOneMomentIsQueuedInTurn)
{
    put(userOwner(), 1, notify("A"));
    constexpr int kEvents = 1500;
    ZQ_Time first{};
    for (int n = 0; n < kEvents; n++) {
        ASSERT_EQ(apply(), ZQ_RSNoError) << n;
        if (n == 0)
            first = applied;
        // The check of the due times below rests on this: with a moving clock, records would be
        // apart without the queue having to separate them.
        ASSERT_EQ(ZQ_Time_Compare(&applied, &first), 0) << "the clock stands";
    }
    const std::vector<Record> queuedRecords = records(u"alice", kType, "A");
    ASSERT_EQ(queuedRecords.size(), static_cast<size_t>(kEvents));
    // The rule delivers at once, so the first record is due at the moment of applying and record n
    // is due n microseconds later, up to 1499.
    ZQ_Time due = first;
    for (int n = 0; n < kEvents; n++) {
        ASSERT_EQ(ZQ_Time_Compare(&queuedRecords[n].due, &due), 0) << n;
        const ZQ_Time step = {0, 1};
        ZQ_Time_Add(&step, &due);
    }
}

TEST_F(RuleDelivery, TheCacheLoadReadsEveryUsersRules)
{
    ZQ_Res_Handle bob = signedOn(u"bob", u"b");
    put(userOwner(), 1, notify("A"));
    // The same owner type and key as alice's rule, but another user and target. If the load mixed
    // up the users, alice's event would bring B.
    put(userOwner(), 1, notify("B"), bob);
    ASSERT_EQ(ZQ_Engine_RuleCacheLoad(), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_RuleCacheLoad(), ZQ_RSNoError) << "loading twice holds each rule once";
    ASSERT_EQ(apply(), ZQ_RSNoError);
    EXPECT_EQ(queued(), expected({{"A", 0}}));
    const ZQ_Engine_TableJournalEntry event = eventOf(EventDraft());
    ASSERT_EQ(ZQ_Engine_RuleApply(bob, u"bob", &journalTime, &event), ZQ_RSNoError);
    EXPECT_EQ(records(u"bob", kType, "B").size(), 1u);
    EXPECT_EQ(ZQ_Engine_UserSignOff(bob), ZQ_RSNoError);
}

/* ---- Finds within one owner ---- */

TEST_F(RuleDelivery, FindsWithinOneOwnerOrOneOwnerType)
{
    put(addressOwner(kSender), 1, notify("A"));
    put(contactOwner(u"Carol"), 1, notify("A"));
    put(accountOwner(kType, "IN"), 1, notify("A"));
    put(accountOwner(kType, "IN"), 2, notify("B"));
    put(accountOwner(kType, "OUT"), 1, notify("C"));
    put(userOwner(), 3, notify("A"));
    ZQ_Rule_Owner owner;
    ZQ_Time time{};
    ZQ_Rule *info = nullptr;
    ZQ_Res_Handle h{0, 0};
    // A successful find leaves an entry held in h. It has to be released before the next find
    // overwrites the handle; after a find that fails there is nothing to release.
    auto done = [&] { EXPECT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr), ZQ_RSNoError); };

    ASSERT_EQ(ZQ_Engine_RuleFindByUser(alice, nullptr, ZQ_ENGINE_FIND_FIRST, &owner, &time, &info, &h), ZQ_RSNoError);
    EXPECT_EQ(owner.type, ZQ_RULE_OWNER_USER);
    EXPECT_EQ(time.secs, 3);
    done();
    // The time serves as the starting position and as the output. Alice's user owner has one rule,
    // so nothing follows it.
    EXPECT_EQ(ZQ_Engine_RuleFindByUser(alice, &time, ZQ_ENGINE_FIND_NEXT, &owner, &time, &info, &h), ZQ_RSNotFound);

    ZQ_Res_Handle account{0, 0};
    // Created after the account's rules were stored: a rule's owner is just a key, but the find by
    // account needs a handle to a real account.
    ASSERT_EQ(addAccount(alice, kType, "IN", 0), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_AccountFind(alice, nullptr, kType, "IN", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, &account),
              ZQ_RSNoError);
    // Later than any stored rule. If FIRST took it as a starting point, the find would come back
    // empty.
    const ZQ_Time late = {99, 0};
    ASSERT_EQ(ZQ_Engine_RuleFindByAccount(alice, account, &late, ZQ_ENGINE_FIND_FIRST, &owner, &time, &info, &h),
              ZQ_RSNoError);
    EXPECT_EQ(time.secs, 1) << "first: from the owner's first time";
    EXPECT_STREQ(info->address, "A");
    done();
    ASSERT_EQ(ZQ_Engine_RuleFindByAccount(alice, account, &time, ZQ_ENGINE_FIND_NEXT, &owner, &time, &info, &h),
              ZQ_RSNoError);
    EXPECT_STREQ(info->address, "B");
    done();
    // The rule of "OUT" does exist, yet the walk stays within the account whose handle was given.
    EXPECT_EQ(ZQ_Engine_RuleFindByAccount(alice, account, &time, ZQ_ENGINE_FIND_NEXT, &owner, &time, &info, &h),
              ZQ_RSNotFound)
        << "the next account is another owner";
    /* Within the owner type, the walk goes on to the other account. */
    ZQ_Rule_Owner any = accountOwner(kType, "IN");
    // The owner passed in is the starting position, and the one found is written to a separate
    // variable, so any still names "IN" for the call after this.
    ASSERT_EQ(ZQ_Engine_RuleFindType(alice, nullptr, &any, &time, ZQ_ENGINE_FIND_NEXT, nullptr, &owner, &time, &info,
                                     &h),
              ZQ_RSNoError);
    EXPECT_STREQ(owner.key.account.address, "OUT");
    done();
    ASSERT_EQ(ZQ_Engine_RuleFindType(alice, nullptr, &any, nullptr, ZQ_ENGINE_FIND_FIRST, nullptr, &owner, &time,
                                     &info, &h),
              ZQ_RSNoError);
    EXPECT_STREQ(owner.key.account.address, "IN") << "first: the type's first owner";
    EXPECT_EQ(time.secs, 1);
    done();
    EXPECT_EQ(ZQ_Engine_AccountRelease(account, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);

    ZQ_Res_Handle contact{0, 0};
    ASSERT_EQ(ZQ_Engine_ContactFind(alice, nullptr, u"Carol", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, nullptr,
                                    &contact),
              ZQ_RSNoError);
    // The contact's handle supplies the owner key, and no time is needed to find the first rule.
    ASSERT_EQ(ZQ_Engine_RuleFindByContact(alice, contact, nullptr, ZQ_ENGINE_FIND_FIRST, &owner, &time, &info, &h),
              ZQ_RSNoError);
    EXPECT_EQ(owner.type, ZQ_RULE_OWNER_CONTACT);
    done();
    EXPECT_EQ(ZQ_Engine_ContactRelease(contact, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);

    // Taken from addressOwner so that the address is already in the normalised form under which
    // the rule was stored.
    const ZQ_Rule_Owner sender = addressOwner(kSender);
    ASSERT_EQ(ZQ_Engine_RuleFindByAddress(alice, nullptr, sender.key.address.addressType, sender.key.address.address,
                                          nullptr, ZQ_ENGINE_FIND_FIRST, &owner, &time, &info, &h),
              ZQ_RSNoError);
    EXPECT_EQ(owner.type, ZQ_RULE_OWNER_ADDRESS);
    done();
    // 128 characters, one more than fit with a terminator in the 128-character buffer used for
    // normalised addresses above. It must be refused and not cut short.
    const std::string tooLong(128, 'x');
    EXPECT_EQ(ZQ_Engine_RuleFindByAddress(alice, nullptr, ZQ_ADDRESS_EMAIL, tooLong.c_str(), nullptr,
                                          ZQ_ENGINE_FIND_FIRST, &owner, &time, &info, &h),
              ZQ_RSInvalidParameter);
    // The engine takes one rule store, and the fixture's is already registered.
    EXPECT_EQ(ZQ_Engine_RuleHandlerAdd(nullptr, nullptr, nullptr, &h), ZQ_RSAlreadyExists);
}

}  // namespace
