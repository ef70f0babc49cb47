/* The rule store with the user store on the in-memory back-end: the minute
 * list normalised at commit, the owner-bound modes 8 to 13, walks that stay
 * within the search user unless an administrator walks, the rule cache
 * load's walk over every user, and the change code of every release. */
#include <dlfcn.h>
#include <string.h>

#include <string>
#include <vector>

#include "store_engine.h"
#include "zq_facade.h"
#include "zq_module.h"
#include "zq_res.h"
#include "zq_rule_store.h"

namespace {

using namespace store_test;

/* The engine's rule operations, which forward to the store. */
const ZQ_Engine_RuleFunctions &R()
{
    static const ZQ_Engine_RuleFunctions engine = {ZQ_Engine_RuleFind, ZQ_Engine_RuleQuery, ZQ_Engine_RuleRelease};
    return engine;
}

/* Registrations of the store with the engine now. */
uint32_t registrations()
{
    uint32_t used = 0;
    // The count starts at 0, so a query that writes nothing reads as no registration and the check
    // in SetUp fails.
    ZQ_Res_TypeQuery(ZQ_RES_TYPE_RULE_HANDLER, nullptr, nullptr, &used);
    return used;
}

ZQ_Rule_Owner addressOwner(const char *address, int32_t addressType = 1)
{
    // The whole key is zeroed before the text goes in. Owners are compared byte by byte, here and
    // in the store, so stray bytes behind the terminator would make this another key.
    ZQ_Rule_Owner o{};
    o.type = ZQ_RULE_OWNER_ADDRESS;
    o.key.address.addressType = addressType;
    strcpy(o.key.address.address, address);
    return o;
}

ZQ_Rule_Owner accountOwner(const char *type, const char *address)
{
    ZQ_Rule_Owner o{};
    o.type = ZQ_RULE_OWNER_ACCOUNT;
    strcpy(o.key.account.accountType, type);
    strcpy(o.key.account.address, address);
    return o;
}

ZQ_Rule_Owner userOwner()
{
    ZQ_Rule_Owner o{};
    o.type = ZQ_RULE_OWNER_USER;
    return o;
}

ZQ_Time at(int32_t secs)
{
    return ZQ_Time{secs, 0};
}

/* A rule found: its key and entry. */
struct Found {
    // A copy, not a pointer: look() releases the record before the test reads the name.
    std::u16string user;
    ZQ_Rule_Owner owner;
    ZQ_Time time;
    ZQ_Rule rule;
};

bool sameOwner(const ZQ_Rule_Owner &a, const ZQ_Rule_Owner &b)
{
    // Stricter than comparing the texts: bytes behind a terminator count too. It works as an
    // equality because the owner helpers zero the structure first.
    return memcmp(&a, &b, sizeof a) == 0;
}

class RuleStore : public StoreEngine {
protected:
    // The user store is loaded as well because the callers handed to find are users signed on
    // through it.
    RuleStore() : StoreEngine({ZQ_USER_MODULE, ZQ_RULE_MODULE}) {}

    void SetUp() override
    {
        StoreEngine::SetUp();
        startEngine();
        // Checked before any test calls find, so a store that failed to register shows up here and
        // not as a wrong status somewhere later.
        ASSERT_EQ(registrations(), 1u) << "the rule store did not register";
        // A fatal failure inside a helper just returns from that helper. The wrapper stops SetUp
        // too, so no test runs with handles that are still zero.
        ASSERT_NO_FATAL_FAILURE(signOnUsers(&admin, &alice, &bob));
    }

    /* Creates a rule with mode 7 and commits it; the commit's status. */
    ZQ_RS put(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const ZQ_Rule_Owner &owner, ZQ_Time time,
              const ZQ_Rule &rule = ZQ_Rule{}, int32_t *change = nullptr)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Rule *info = nullptr;
        ZQ_RS rs = R().find(caller, user, &owner, &time, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, &info, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        *info = rule;
        // The rule was written through `info` while the handle was held, and this commit stores
        // it. A caller that wants the change code passes `change`; by default it is NULL.
        return R().release(h, ZQ_ENGINE_RELEASE_COMMIT, change);
    }

    /* Finds and abandons. */
    ZQ_RS look(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const ZQ_Rule_Owner *owner, const ZQ_Time *time,
               uint32_t flags, Found *found = nullptr)
    {
        // On failure look() returns before `found` is written, so the caller's variable keeps its
        // old value. On success the handle is released again here, so repeated lookups leave no
        // held record behind.
        ZQ_Res_Handle h{0, 0};
        const ZQ_WCHAR *name = nullptr;
        ZQ_Rule *info = nullptr;
        Found f{};
        ZQ_RS rs = R().find(caller, user, owner, time, flags, &name, &f.owner, &f.time, &info, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        // Name and rule are copied while the handle is still held, since both pointers lead into
        // the held record and the release below ends it.
        f.user = name;
        f.rule = *info;
        if (found)
            *found = f;
        // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void.
        EXPECT_EQ(R().release(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr), ZQ_RSNoError);
        return ZQ_RSNoError;
    }

    /* Held records of the store now. */
    static uint32_t held()
    {
        return moduleResUsed("Rule");
    }

    ZQ_Res_Handle admin{0, 0}, alice{0, 0}, bob{0, 0};
};

/* ---- The minute list ---- */

struct MinutesCase {
    const char *label;
    // Set at odds with the slots in several cases on purpose: the stored list must follow from the
    // slots alone, whatever this count says.
    uint32_t timesCount;
    std::vector<uint32_t> times; /* the first slots; zeros behind */
    std::vector<uint32_t> stored;
};

TEST_F(RuleStore, MinuteListIsNormalisedAtEveryCommit)
{
    // The values run from 40 to 32 * 40 = 1280, all distinct and below 1440, so nothing is dropped
    // and the full list shows the sorting alone.
    std::vector<uint32_t> reversed, ascending;
    for (uint32_t i = 32; i >= 1; i--)
        reversed.push_back(i * 40);
    for (uint32_t i = 1; i <= 32; i++)
        ascending.push_back(i * 40);
    // The first case traced: 0 is an empty slot, 1440 and 2000 lie past the day's last minute
    // 1439, and the second 5 is a duplicate, which leaves 5, 720, 1439. In the last case a signed
    // comparison would take 0xFFFFFFFF for -1 and let it pass as below 1440.
    const MinutesCase cases[] = {
        {"sorted, zero, duplicates and out-of-day minutes dropped", 7, {720, 5, 1439, 0, 5, 1440, 2000}, {5, 720, 1439}},
        {"slots past timesCount count", 1, {600, 60, 30}, {30, 60, 600}},
        {"a stale count over an empty list", 5, {}, {}},
        {"a count above the slots", 1000, {1, 2}, {1, 2}},
        {"one minute in every slot", 0, std::vector<uint32_t>(32, 1439), {1439}},
        {"all 32 slots used", 0, reversed, ascending},
        {"values compared unsigned", 2, {0xFFFFFFFFu, 0x80000000u, 3}, {3}},
    };
    // Each case gets its own time and so its own key. The rules stay in the table from case to
    // case, and mode 7 on a key already there would fail.
    int32_t serial = 0;
    for (const MinutesCase &c : cases) {
        SCOPED_TRACE(c.label);
        ZQ_Rule rule{};
        rule.timesCount = c.timesCount;
        // Copied over a zeroed rule, so the slots behind the case's values are empty while
        // timesCount keeps its odd value.
        std::copy(c.times.begin(), c.times.end(), rule.times);
        ZQ_Rule_Owner owner = userOwner();
        ZQ_Time time = at(++serial);
        /* Once as a new rule, once as an update of an existing one. */
        for (int pass = 0; pass < 2; pass++) {
            // The second pass writes the raw list over the rule that the first pass left
            // normalised. A store that normalised new rules only would pass the first round and
            // fail here.
            if (pass == 0) {
                ASSERT_EQ(put(alice, nullptr, owner, time, rule), ZQ_RSNoError);
            } else {
                ZQ_Res_Handle h{0, 0};
                ZQ_Rule *info = nullptr;
                ASSERT_EQ(R().find(alice, nullptr, &owner, &time, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                   &info, &h),
                          ZQ_RSNoError);
                *info = rule;
                ASSERT_EQ(R().release(h, ZQ_ENGINE_RELEASE_COMMIT, nullptr), ZQ_RSNoError);
            }
            Found f;
            ASSERT_EQ(look(alice, nullptr, &owner, &time, ZQ_ENGINE_FIND_EXACT, &f), ZQ_RSNoError);
            EXPECT_EQ(f.rule.timesCount, c.stored.size());
            std::vector<uint32_t> expected = c.stored;
            // Padded to every slot, so leftovers behind the list are caught too: for the first
            // case the slots must read 5, 720, 1439 and then zeros.
            expected.resize(ZQ_RULE_TIMES_MAX, 0);
            EXPECT_EQ(std::vector<uint32_t>(f.rule.times, f.rule.times + ZQ_RULE_TIMES_MAX), expected);
        }
    }
}

TEST_F(RuleStore, OtherRuleFieldsAreStoredAsGiven)
{
    ZQ_Rule rule{};
    // The size of the literal includes its terminator: nine units, 18 bytes.
    memcpy(rule.name, u"to phone", sizeof(u"to phone"));
    rule.action = ZQ_RULE_ACTION_FORWARD;
    strcpy(rule.accountType, "SMS");
    strcpy(rule.address, "+4712345678");
    rule.contactsOnly = 1;
    rule.systemOnly = 1;
    rule.timing = ZQ_RULE_TIMING_DELAY;
    // One minute with a count of 1 is already in normal form. The commit therefore has nothing to
    // change, and the comparison of the whole record below can hold.
    rule.timesCount = 1;
    rule.times[0] = 15;
    const ZQ_Rule_Owner owner = addressOwner("someone@example.org");
    // The milliseconds are not zero, so a store that kept the seconds alone would fail the last
    // check.
    const ZQ_Time time = {100, 5};
    ASSERT_EQ(put(alice, nullptr, owner, time, rule), ZQ_RSNoError);
    Found f;
    ASSERT_EQ(look(alice, nullptr, &owner, &time, ZQ_ENGINE_FIND_EXACT, &f), ZQ_RSNoError);
    EXPECT_EQ(memcmp(&f.rule, &rule, sizeof rule), 0);
    EXPECT_EQ(f.user, u"alice");
    EXPECT_TRUE(sameOwner(f.owner, owner));
    EXPECT_EQ(f.time.secs, 100);
    EXPECT_EQ(f.time.msecs, 5);
}

/* ---- Owner-bound modes ---- */

class RuleWalks : public RuleStore {
protected:
    void SetUp() override
    {
        // Must come first: it starts the engine and signs on the users whose handles the rules
        // below are created with.
        RuleStore::SetUp();
        /* Alice: an address rule, two rules of account A, one of account B
         * (same type), a user rule. Bob: a rule of account A. In key order
         * an address owner (type 1) comes before accounts (3), users (4). */
        ASSERT_EQ(put(alice, nullptr, X, at(1)), ZQ_RSNoError);
        ASSERT_EQ(put(alice, nullptr, A, at(1)), ZQ_RSNoError);
        ASSERT_EQ(put(alice, nullptr, A, at(5)), ZQ_RSNoError);
        ASSERT_EQ(put(alice, nullptr, B, at(1)), ZQ_RSNoError);
        ASSERT_EQ(put(alice, nullptr, U, at(3)), ZQ_RSNoError);
        // The same owner and time as one of Alice's rules, so the user name alone tells the two
        // keys apart. It is the last rule in the table, directly behind Alice's user rule.
        ASSERT_EQ(put(bob, nullptr, A, at(1)), ZQ_RSNoError);
    }

    const ZQ_Rule_Owner X = addressOwner("x@example.org");
    // A and B share the account type and differ in the address. That is the difference between the
    // modes bound to an owner (8, 10, 12) and those bound to its type (9, 11, 13).
    const ZQ_Rule_Owner A = accountOwner("SMS", "111");
    const ZQ_Rule_Owner B = accountOwner("SMS", "222");
    const ZQ_Rule_Owner U = userOwner();
};

struct WalkCase {
    const char *label;
    uint32_t mode;
    ZQ_Rule_Owner owner;
    int32_t time;
    // Points to a member of the fixture, which outlives the table of cases.
    const ZQ_Rule_Owner *found; /* NULL: "Not found" */
    int32_t foundTime;
};

TEST_F(RuleWalks, ModesEightToThirteenKeepToTheOwnerOrItsType)
{
    // The text is still "111", so this key sorts behind A's rules and before B's. The previous
    // rule from it at time 0 is A at 5: mode 12 refuses it because the owner's bytes differ, mode
    // 13 accepts it because the type is the same.
    ZQ_Rule_Owner dirtyA = A; /* the same account, with a byte behind its address */
    dirtyA.key.account.address[100] = 'g';
    // A mode picks one neighbouring key and then tests it; it does not search on for a better one.
    // From A at 6 the scan lands on B at 1, so mode 8 gives "Not found" and mode 9 gives B. From B
    // at 1 the previous key is A at 5, refused by mode 12 and given by mode 13. The last row, mode
    // 3, has no owner test and crosses from A to B.
    const WalkCase cases[] = {
        {"8 scan meets the owner's first rule", 8, A, 0, &A, 1},
        {"9 scan meets the owner's first rule", 9, A, 0, &A, 1},
        {"8 scan past the owner's rules meets B: no skip", 8, A, 6, nullptr, 0},
        {"9 scan past A's rules meets B, an account too", 9, A, 6, &B, 1},
        {"9 with an address owner meets the address rule", 9, addressOwner(""), 0, &X, 1},
        {"10 next within the owner", 10, A, 1, &A, 5},
        {"10 next from the owner's last rule: B is another account", 10, A, 5, nullptr, 0},
        {"11 next from the owner's last rule: B has the type", 11, A, 5, &B, 1},
        {"11 next from B: the user rule has another type", 11, B, 1, nullptr, 0},
        {"11 next from the user rule: Bob's rule is another user's", 11, U, 3, nullptr, 0},
        {"12 previous within the owner", 12, A, 5, &A, 1},
        {"12 previous from B: A is another account", 12, B, 1, nullptr, 0},
        {"13 previous from B: A has the type", 13, B, 1, &A, 5},
        {"13 previous from A's first: the address rule has another type", 13, A, 1, nullptr, 0},
        {"12 previous of an owner with another byte behind its text", 12, dirtyA, 0, nullptr, 0},
        {"13 the same owner's type passes", 13, dirtyA, 0, &A, 5},
        {"3 next crosses owners within the user", 3, A, 5, &B, 1},
    };
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.label);
        const ZQ_Time time = at(c.time);
        Found f;
        ZQ_RS rs = look(alice, nullptr, &c.owner, &time, c.mode, &f);
        if (c.found == nullptr) {
            EXPECT_EQ(rs, ZQ_RSNotFound);
            continue;
        }
        ASSERT_EQ(rs, ZQ_RSNoError);
        EXPECT_EQ(f.user, u"alice");
        EXPECT_TRUE(sameOwner(f.owner, *c.found)) << ZQ_Rule_OwnerToString(&f.owner);
        EXPECT_EQ(f.time.secs, c.foundTime);
    }
    // In the refused cases the store had already picked up a neighbouring record, and the caller
    // got no handle to release it with. The store has to free it itself.
    EXPECT_EQ(held(), 0u) << "a record failing its test is freed";
}

TEST_F(RuleWalks, OwnerBoundModesStayWithinTheUserAlsoForAdministrators)
{
    // Time 5 serves the last check. Bob's one rule of A is at time 1, so his own scan from 5 finds
    // nothing, whereas Alice has a rule at exactly A and 5 that would turn up if her name were
    // taken.
    const ZQ_Time t1 = at(1), t5 = at(5);
    /* After Alice's user rule comes Bob's rule in the table. */
    const ZQ_Time t3 = at(3);
    for (uint32_t mode : {10u, 11u}) {
        // The same start key with mode 3 does give an administrator Bob's rule, as the test of
        // modes 1 to 7 shows. Being an administrator does not lift the owner test.
        EXPECT_EQ(look(admin, u"alice", &U, &t3, mode), ZQ_RSNotFound) << mode;
    }
    /* Bob's own rule of account A, found by an administrator naming him. */
    Found f;
    // Alice has a rule with the same owner and time, so the user name in the result is what proves
    // that the given name was used.
    ASSERT_EQ(look(admin, u"bob", &A, &t1, 8, &f), ZQ_RSNoError);
    EXPECT_EQ(f.user, u"bob");
    /* Bob cannot reach Alice's rules by naming her. */
    EXPECT_EQ(look(bob, u"alice", &A, &t5, 8), ZQ_RSNotFound);
}

/* ---- Modes 1 to 7 and the search user ---- */

TEST_F(RuleWalks, ModesOneToSevenStayWithinTheUserUnlessAnAdministratorWalks)
{
    const ZQ_Time t3 = at(3), t1 = at(1), t0 = at(0);
    Found f;
    /* Alice's last rule is her user rule; Bob's rule follows it. */
    EXPECT_EQ(look(alice, nullptr, &U, &t3, ZQ_ENGINE_FIND_NEXT), ZQ_RSNotFound);
    // The search stays on Alice's own rules although she names Bob. The next key behind hers is
    // Bob's and is refused.
    EXPECT_EQ(look(alice, u"bob", &U, &t3, ZQ_ENGINE_FIND_NEXT), ZQ_RSNotFound) << "only administrators name users";
    ASSERT_EQ(look(admin, u"alice", &U, &t3, ZQ_ENGINE_FIND_NEXT, &f), ZQ_RSNoError);
    EXPECT_EQ(f.user, u"bob") << "an administrator's mode 3 hands out whatever comes next";
    /* Backwards from Bob's first rule. */
    EXPECT_EQ(look(bob, nullptr, &A, &t1, ZQ_ENGINE_FIND_PREVIOUS), ZQ_RSNotFound);
    // The step back from Bob's first rule crosses the border between the users and lands on
    // Alice's last one, her user rule.
    ASSERT_EQ(look(admin, u"bob", &A, &t1, ZQ_ENGINE_FIND_PREVIOUS, &f), ZQ_RSNoError);
    EXPECT_EQ(f.user, u"alice");
    EXPECT_TRUE(sameOwner(f.owner, U));
    /* Scan from behind Alice's last rule. */
    const ZQ_Rule_Owner past = accountOwner("ZZZ", "");
    EXPECT_EQ(look(alice, nullptr, &past, &t0, ZQ_ENGINE_FIND_SCAN, &f), ZQ_RSNoError) << "the user rule sorts after";
    const ZQ_Time late = at(99);
    // Nothing of Alice's lies at or behind time 99 of her last owner, so the scan meets Bob's
    // rule: refused for her, handed out to the administrator below.
    EXPECT_EQ(look(alice, nullptr, &U, &late, ZQ_ENGINE_FIND_SCAN), ZQ_RSNotFound);
    ASSERT_EQ(look(admin, u"alice", &U, &late, ZQ_ENGINE_FIND_SCAN, &f), ZQ_RSNoError);
    EXPECT_EQ(f.user, u"bob");
    /* Mode 2: the user's last rule. */
    ASSERT_EQ(look(alice, nullptr, &A, &t1, ZQ_ENGINE_FIND_LAST, &f), ZQ_RSNoError);
    EXPECT_TRUE(sameOwner(f.owner, U));
    // The owner and time given do not steer mode 2: Bob has no rule for X, and still his last
    // rule, of account A, is found.
    ASSERT_EQ(look(admin, u"bob", &X, &t1, ZQ_ENGINE_FIND_LAST, &f), ZQ_RSNoError);
    EXPECT_EQ(f.user, u"bob");
    EXPECT_TRUE(sameOwner(f.owner, A));
    /* A handle on an administrator that is not signed on is no
     * administrator. */
    ZQ_Res_Handle idle{0, 0};
    // Found as a user record by the administrator, but without a sign-on. The account is an
    // administrator's; the handle does not carry the rights.
    ASSERT_EQ(ZQ_Engine_UserFind(admin, u"Administrator", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &idle),
              ZQ_RSNoError);
    EXPECT_EQ(look(idle, u"alice", &U, &t3, ZQ_ENGINE_FIND_NEXT), ZQ_RSNotFound);
    // Fails even for an exact key that exists, since the name "alice" is not honoured for this
    // caller.
    EXPECT_EQ(look(idle, u"alice", &U, &t3, ZQ_ENGINE_FIND_EXACT), ZQ_RSNotFound);
    // A user handle from find is held until it is released, like a rule's.
    EXPECT_EQ(ZQ_Engine_UserRelease(idle, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
}

TEST_F(RuleWalks, ModeOneStartsAtTimeZeroUnderTheGivenOwner)
{
    // Later than every rule of the fixture. Were it taken as given, the scan from A at 999 would
    // pass A's rules at 1 and 5 and end on B.
    const ZQ_Time late = at(999);
    Found f;
    /* Own rules: the given time is replaced by 0, the owner kept. */
    ASSERT_EQ(look(alice, nullptr, &A, &late, ZQ_ENGINE_FIND_FIRST, &f), ZQ_RSNoError);
    EXPECT_TRUE(sameOwner(f.owner, A));
    EXPECT_EQ(f.time.secs, 1);
    ASSERT_EQ(look(alice, nullptr, &B, nullptr, ZQ_ENGINE_FIND_FIRST, &f), ZQ_RSNoError) << "no time needed";
    EXPECT_TRUE(sameOwner(f.owner, B));
    /* An administrator naming himself is on his own rules: no rule there,
     * and the walk meets Alice's. */
    ASSERT_EQ(look(admin, u"Administrator", &A, &late, ZQ_ENGINE_FIND_FIRST, &f), ZQ_RSNoError);
    // The administrator's place in the table is before Alice's and he has no rule yet, so the scan
    // runs on to her first key that follows.
    EXPECT_EQ(f.user, u"alice");
    /* Bob has no user rule: his scan meets nothing of his. */
    EXPECT_EQ(look(bob, nullptr, &U, nullptr, ZQ_ENGINE_FIND_FIRST), ZQ_RSNotFound);
    /* An administrator naming a user starts at the user's first rule,
     * whatever owner is given. */
    ASSERT_EQ(look(admin, u"alice", &U, &late, ZQ_ENGINE_FIND_FIRST, &f), ZQ_RSNoError);
    EXPECT_EQ(f.user, u"alice");
    // X comes first among Alice's owners. With the given owner U kept, the result would have been
    // her user rule at time 3.
    EXPECT_TRUE(sameOwner(f.owner, X));
}

TEST_F(RuleWalks, TheSystemUserWalksEveryUsersRulesInTableOrder)
{
    // Puts a rule in front of Alice's, so the walk has to cross two borders between users.
    ASSERT_EQ(put(admin, nullptr, U, at(7)), ZQ_RSNoError);
    ZQ_Res_Handle system{0, 0};
    ASSERT_EQ(ZQ_Engine_UserSystem(&system), ZQ_RSNoError);
    /* As the rule cache load does: first from an empty user name, a zeroed
     * owner and no time, then next from each key found. */
    std::vector<std::pair<std::u16string, int32_t>> seen;
    // These three hold the key of the last rule found. They are copies, so they stay valid after
    // look() has released the record they came from.
    ZQ_Rule_Owner owner{};
    ZQ_Time time{0, 0};
    std::u16string user;
    ZQ_RS rs = ZQ_RSNoError;
    uint32_t mode = ZQ_ENGINE_FIND_FIRST;
    // Seven rules take eight lookups, the last one without a result. The bound ends a walk that
    // would go round in circles.
    for (int guard = 0; guard < 100; guard++) {
        Found f;
        // The first call gives no time and an empty name; the later ones pass the full key of the
        // rule before, and mode 3 goes on strictly behind it.
        rs = look(system, mode == ZQ_ENGINE_FIND_FIRST ? u"" : user.c_str(), &owner,
                  mode == ZQ_ENGINE_FIND_FIRST ? nullptr : &time, mode, &f);
        if (rs != ZQ_RSNoError)
            break;
        seen.emplace_back(f.user, f.owner.type);
        user = f.user;
        owner = f.owner;
        time = f.time;
        mode = ZQ_ENGINE_FIND_NEXT;
    }
    // Tells an ended walk from one stopped by the bound, which would leave the status at "No
    // error".
    EXPECT_EQ(rs, ZQ_RSNotFound);
    // Alice's five entries are X at 1, A at 1, A at 5, B at 1 and U at 3, hence the types 1, 3, 3,
    // 3, 4.
    const std::vector<std::pair<std::u16string, int32_t>> expected = {
        {u"Administrator", 4}, {u"alice", 1}, {u"alice", 3}, {u"alice", 3}, {u"alice", 3}, {u"alice", 4}, {u"bob", 3},
    };
    EXPECT_EQ(seen, expected);
    // ZQ_Engine_UserSystem gave a signed-on handle, which the test has to sign off itself.
    EXPECT_EQ(ZQ_Engine_UserSignOff(system), ZQ_RSNoError);
}

/* ---- Change codes ---- */

TEST_F(RuleStore, EveryReleaseReportsItsChange)
{
    const ZQ_Rule_Owner owner = addressOwner("a@example.org");
    // The shared expectations work on records with a number. Here the number becomes the rule's
    // time under one fixed owner and user, so two numbers are two rules.
    ChangeStore store;
    store.put = [&](int32_t n) { return put(alice, nullptr, owner, at(n)); };
    store.find = [&](ZQ_Res_Handle caller, int32_t n, uint32_t mode, ZQ_Res_Handle *h) {
        const ZQ_Time time = at(n);
        return R().find(caller, nullptr, &owner, &time, mode, nullptr, nullptr, nullptr, nullptr, h);
    };
    store.release = [](ZQ_Res_Handle h, uint16_t commit, int32_t *change) { return R().release(h, commit, change); };
    store.look = [&](int32_t n) {
        const ZQ_Time time = at(n);
        return look(alice, nullptr, &owner, &time, ZQ_ENGINE_FIND_EXACT);
    };
    store.held = held;
    // Has to run in this scope: the functions above refer to the local `owner` and do not copy it.
    expectChangeCodes(admin, alice, store);
}

TEST_F(RuleStore, ModeSevenOnAnExistingKeyAndAFailedCommit)
{
    const ZQ_Rule_Owner owner = userOwner();
    const ZQ_Time time = at(1);
    ASSERT_EQ(put(alice, nullptr, owner, time), ZQ_RSNoError);
    // Preset to a value other than zero, so the checks below prove that the failed find wrote the
    // handle.
    ZQ_Res_Handle h{7, 7};
    EXPECT_EQ(R().find(alice, nullptr, &owner, &time, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, nullptr, &h),
              ZQ_RSAlreadyExists);
    EXPECT_EQ(h.l1, 0u);
    EXPECT_EQ(h.l2, 0u);
    // The failed find left no record behind that nobody could release.
    EXPECT_EQ(held(), 0u);
    /* Two holds of one new key: the second commit fails and reports no
     * change. */
    const ZQ_Time t2 = at(2);
    // Mode 7 does not reserve the key: both finds succeed because nothing is stored yet. The clash
    // shows at the commit, where the first gets change code 1 and the second "Already exists".
    ZQ_Res_Handle a{0, 0}, b{0, 0};
    ASSERT_EQ(R().find(alice, nullptr, &owner, &t2, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, nullptr, &a),
              ZQ_RSNoError);
    ASSERT_EQ(R().find(alice, nullptr, &owner, &t2, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, nullptr, &b),
              ZQ_RSNoError);
    int32_t change = -1;
    EXPECT_EQ(R().release(a, ZQ_ENGINE_RELEASE_COMMIT, &change), ZQ_RSNoError);
    EXPECT_EQ(change, 1);
    // -1 is none of the codes seen here, so finding it unchanged shows that the failed commit
    // wrote nothing.
    change = -1;
    EXPECT_EQ(R().release(b, ZQ_ENGINE_RELEASE_COMMIT, &change), ZQ_RSAlreadyExists);
    EXPECT_EQ(change, -1);
    // A failed commit ends the hold as well. A caller must not try to abandon afterwards, nor use
    // the rule pointer again.
    EXPECT_EQ(R().release(b, ZQ_ENGINE_RELEASE_ABANDON, &change), ZQ_RSNotFound) << "the handle has ended";
    EXPECT_EQ(change, -1);
}

/* ---- Arguments, views and limits ---- */

TEST_F(RuleStore, FindArgumentsAndLimits)
{
    const ZQ_Rule_Owner owner = userOwner();
    const ZQ_Time time = at(1);
    ASSERT_EQ(put(alice, nullptr, owner, time), ZQ_RSNoError);
    ZQ_Res_Handle h{0, 0};
    auto find = [&](ZQ_Res_Handle caller, const ZQ_WCHAR *user, const ZQ_Rule_Owner *o, const ZQ_Time *t,
                    uint32_t flags) {
        // Set to 9, 9 before each call, so a find that left the handle alone on failure would be
        // noticed.
        h = ZQ_Res_Handle{9, 9};
        ZQ_RS rs = R().find(caller, user, o, t, flags, nullptr, nullptr, nullptr, nullptr, &h);
        if (rs == ZQ_RSNoError) {
            // Every successful find is abandoned at once. That keeps the count at the end at 0,
            // and a mode 7 find leaves no new rule behind.
            EXPECT_EQ(R().release(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr), ZQ_RSNoError);
        } else {
            EXPECT_TRUE(h.l1 == 0 && h.l2 == 0) << "the handle is written on failure too";
        }
        return rs;
    };
    EXPECT_EQ(find(alice, nullptr, &owner, &time, ZQ_ENGINE_FIND_EXACT), ZQ_RSNoError);
    EXPECT_EQ(find(alice, nullptr, nullptr, &time, ZQ_ENGINE_FIND_EXACT), ZQ_RSInvalidParameter);
    EXPECT_EQ(find(alice, nullptr, &owner, nullptr, ZQ_ENGINE_FIND_EXACT), ZQ_RSInvalidParameter);
    // The modes bound to an owner need the time too; mode 1 does without one but, as the next line
    // shows, not without an owner.
    EXPECT_EQ(find(alice, nullptr, &owner, nullptr, 8), ZQ_RSInvalidParameter);
    EXPECT_EQ(find(alice, nullptr, nullptr, nullptr, ZQ_ENGINE_FIND_FIRST), ZQ_RSInvalidParameter);
    // 0 and 14 are the values on either side of the modes 1 to 13. 0x108 is mode 8 with a further
    // bit set: the whole value is judged, not its low byte. The flag for all users is refused even
    // to an administrator.
    for (uint32_t flags : {0u, 14u, 0xFFu, 0x108u, ZQ_ENGINE_FIND_ALL_USERS | ZQ_ENGINE_FIND_EXACT,
                           ZQ_ENGINE_FIND_ALL_USERS | 8u})
        EXPECT_EQ(find(admin, u"alice", &owner, &time, flags), ZQ_RSInvalidParameter) << std::hex << flags;
    // The limit is 63 units plus the terminator. One unit more is refused with an overflow and not
    // cut, since a cut name would be another user's key.
    const std::u16string user63(63, u'u'), user64(64, u'u');
    EXPECT_EQ(find(admin, user63.c_str(), &owner, &time, ZQ_ENGINE_FIND_NEW), ZQ_RSNoError);
    EXPECT_EQ(find(admin, user64.c_str(), &owner, &time, ZQ_ENGINE_FIND_NEW), ZQ_RSBufferOverflow);
    EXPECT_EQ(find(admin, user64.c_str(), &owner, &time, 8), ZQ_RSBufferOverflow);
    // Called directly, because the helper above passes a handle in every call.
    EXPECT_EQ(R().find(alice, nullptr, &owner, &time, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, nullptr,
                       nullptr),
              ZQ_RSInvalidParameter);
    EXPECT_EQ(held(), 0u);
}

TEST_F(RuleStore, TheOwnerKeyIsTakenWhole)
{
    /* A contact owner with bytes behind the name's terminator is another
     * key than the clean one. */
    ZQ_Rule_Owner clean{}, dirty{};
    clean.type = dirty.type = ZQ_RULE_OWNER_CONTACT;
    memcpy(clean.key.contact, u"Ann", sizeof(u"Ann"));
    memcpy(dirty.key.contact, u"Ann", sizeof(u"Ann"));
    // Unit 40 lies far behind the "Ann" and its terminator, so both keys read the same as text.
    dirty.key.contact[40] = u'x';
    const ZQ_Time time = at(1);
    ASSERT_EQ(put(alice, nullptr, dirty, time), ZQ_RSNoError);
    // A store that compared names up to the terminator would find the rule here.
    EXPECT_EQ(look(alice, nullptr, &clean, &time, ZQ_ENGINE_FIND_EXACT), ZQ_RSNotFound);
    Found f;
    ASSERT_EQ(look(alice, nullptr, &dirty, &time, ZQ_ENGINE_FIND_EXACT, &f), ZQ_RSNoError);
    EXPECT_TRUE(sameOwner(f.owner, dirty));
    /* And it is deleted under the same bytes. */
    ZQ_Res_Handle h{0, 0};
    // The key is given with the extra unit again, so the delete must carry it through from the
    // find to the table.
    ASSERT_EQ(R().find(alice, nullptr, &dirty, &time, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, nullptr, &h),
              ZQ_RSNoError);
    int32_t change = -1;
    EXPECT_EQ(R().release(h, ZQ_ENGINE_RELEASE_DELETE, &change), ZQ_RSNoError);
    // Deleting reports 2, where the commit of a new rule reports 1.
    EXPECT_EQ(change, 2);
    EXPECT_EQ(look(alice, nullptr, &dirty, &time, ZQ_ENGINE_FIND_EXACT), ZQ_RSNotFound);
}

TEST_F(RuleStore, QueryGivesTheViewsOfAHeldRule)
{
    const ZQ_Rule_Owner owner = accountOwner("SMTP", "me@example.org");
    const ZQ_Time time = {42, 7};
    ZQ_Res_Handle h{0, 0};
    ZQ_Rule *info = nullptr;
    // An administrator creates the rule under Bob's name; the last lookup, by Bob himself, shows
    // that it was stored as his.
    ASSERT_EQ(R().find(admin, u"bob", &owner, &time, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, &info, &h),
              ZQ_RSNoError);
    // Set after the find and before the commit. It reaches the table because `info` is the held
    // record's own rule.
    info->action = ZQ_RULE_ACTION_NOTIFY;
    const ZQ_WCHAR *user = nullptr;
    ZQ_Rule_Owner o{};
    ZQ_Time t{};
    ZQ_Rule *q = nullptr;
    ASSERT_EQ(R().query(h, &user, &o, &t, &q), ZQ_RSNoError);
    EXPECT_EQ(std::u16string(user), u"bob");
    EXPECT_TRUE(sameOwner(o, owner));
    EXPECT_EQ(t.secs, 42);
    EXPECT_EQ(t.msecs, 7);
    // The same address, so query gives out the held rule itself and a change through either
    // pointer is seen through the other.
    EXPECT_EQ(q, info);
    // Each output may be left out; the call then just tells whether the handle is still valid.
    EXPECT_EQ(R().query(h, nullptr, nullptr, nullptr, nullptr), ZQ_RSNoError);
    ASSERT_EQ(R().release(h, ZQ_ENGINE_RELEASE_COMMIT, nullptr), ZQ_RSNoError);
    // The commit ended the hold. `user`, `q` and `info` pointed into the record and must not be
    // read from here on.
    EXPECT_EQ(R().query(h, &user, &o, &t, &q), ZQ_RSNotFound);
    Found f;
    ASSERT_EQ(look(bob, nullptr, &owner, &time, ZQ_ENGINE_FIND_EXACT, &f), ZQ_RSNoError);
    EXPECT_EQ(f.rule.action, ZQ_RULE_ACTION_NOTIFY);
}

TEST_F(RuleStore, IdentityAndResourceTypes)
{
    expectRecordsModule(ZQ_RULE_MODULE, "Rule");
    EXPECT_NE(moduleResType("Rule"), 0u);
    // The type with the lower number is taken as the one created first, so this fixes the order in
    // which the module creates its types.
    EXPECT_LT(moduleResType("Rule"), moduleResType("Rule Table")) << "the held records' type is created first";
}

}  // namespace
