/* Profile activation on the real stores (users, accounts, rules, profiles)
 * on the in-memory back-end: the accounts and rules a profile lists are
 * switched on and every other one of the user off, only real changes are
 * written (and told to the account's type), listed records that are gone
 * are skipped, a change an account's type refuses is reported with what
 * it was to be while the rest is written, and an activation that fails
 * part-way leaves nothing held and nothing changed. */
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "profile_test.h"
#include "store_engine.h"
#include "zq_account.h"
#include "zq_res.h"
#include "zq_rule_store.h"

namespace {

using namespace store_test;
using namespace profile_test;

/* What the account type "SMS" was told: "address op inactive". */
std::vector<std::string> &told()
{
    // Built on first use and shared by every test in the process, so entries outlive a test; SetUp
    // and the tests clear it before the step whose calls they check.
    static std::vector<std::string> log;
    return log;
}

/* An address whose change the type refuses. */
std::string &refused()
{
    // Kept across tests like the log above; SetUp clears it so that a refusal set by one test does
    // not reach the next.
    static std::string address;
    return address;
}

// The entry is logged before the refusal is decided, so a refused attempt shows in the log too.
// Only the address is compared, not the type; that is enough because the callback is registered
// for "SMS" alone, and changes to "MAIL" accounts never reach it.
ZQ_RS onChange(void *, uint32_t op, const ZQ_WCHAR *, const char *address, ZQ_Engine_TableAccountEntry *info,
               ZQ_Res_Handle)
{
    // An account "2" being switched off gives "2 3 1": address 2, op 3, inactive 1. The -1 marks a
    // call that came without an entry.
    told().push_back(std::string(address) + " " + std::to_string(op) + " " +
                     std::to_string(info != nullptr ? info->inactive : -1));
    return address == refused() ? ZQ_RSDeviceError : ZQ_RSNoError;
}

// Gives the same owner for the same type each time, so a rule made with it can later be named in a
// profile by calling it again. The user owner takes the default branch: it has no key besides its
// type.
ZQ_Rule_Owner owner(int32_t type)
{
    // Zero-filled because the profile store copies and compares a reference as a whole block of
    // bytes; stray bytes behind a short string would make equal owners differ.
    ZQ_Rule_Owner o{};
    o.type = type;
    switch (type) {
    case ZQ_RULE_OWNER_ADDRESS:
        o.key.address.addressType = 3;
        strcpy(o.key.address.address, "+4711");
        break;
    case ZQ_RULE_OWNER_CONTACT:
        // The size of the literal counts its terminator, so six units are copied.
        memcpy(o.key.contact, u"carol", sizeof u"carol");
        break;
    case ZQ_RULE_OWNER_ACCOUNT:
        strcpy(o.key.account.accountType, "SMS");
        strcpy(o.key.account.address, "1");
        break;
    default:
        break;
    }
    return o;
}

class Activation : public StoreEngine {
protected:
    // The flag decides whether the rule module is loaded. Leaving it out lets a test drive an
    // activation into a failure at its rule step.
    explicit Activation(bool rules = true)
        : StoreEngine(rules ? std::vector<std::string>{ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_PROFILE_MODULE,
                                                       ZQ_RULE_MODULE}
                            : std::vector<std::string>{ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_PROFILE_MODULE}),
          rules_(rules)
    {
    }

    void SetUp() override
    {
        // The order matters: the configuration is in place before the engine starts, the users
        // sign on to the running engine, and the account type is registered before accounts of it
        // are made.
        StoreEngine::SetUp();
        refused().clear();
        configure("<users><admin_password type='wstring' value='secret'/></users>");
        startEngine();
        ASSERT_NO_FATAL_FAILURE(signOnUsers(&admin, &alice, &bob));
        ASSERT_EQ(ZQ_Engine_AccountTypeRegister("SMS", nullptr, onChange, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                                nullptr, &smsType),
                  ZQ_RSNoError);
        // Every test starts from these four accounts, all active: "SMS" 1 and 2 and "MAIL" a@x for
        // alice, "SMS" 3 for bob.
        for (const char *address : {"1", "2"})
            makeAccount(alice, "SMS", address);
        makeAccount(alice, "MAIL", "a@x");
        makeAccount(bob, "SMS", "3");
        // Drops whatever was logged while the accounts were made, so that a test sees only its own
        // changes.
        told().clear();
    }

    void TearDown() override
    {
        // The type is deregistered while the engine still runs, so before the base class's
        // TearDown; the check covers a SetUp that ended before the engine was started.
        if (running)
            ZQ_Engine_AccountTypeDeregister(smsType);
        StoreEngine::TearDown();
    }

    void makeAccount(ZQ_Res_Handle user, const char *type, const char *address)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(user, nullptr, type, address, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                                        &info, nullptr, &h),
                  ZQ_RSNoError);
        // The entry belongs to the held record and is filled in before the commit below writes it.
        // The inactive field is left alone, which makes the new account an active one.
        info->flags = ZQ_ENGINE_ACCOUNT_RECEIVES;
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

    // The time is part of a rule's reference beside its owner, so secs must be repeated exactly
    // when a profile is to list this rule.
    void makeRule(ZQ_Res_Handle user, const ZQ_Rule_Owner &o, int32_t secs)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Rule *info = nullptr;
        ZQ_Time time{secs, 0};
        ASSERT_EQ(ZQ_Engine_RuleFind(user, nullptr, &o, &time, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, &info,
                                     &h),
                  ZQ_RSNoError);
        info->action = ZQ_RULE_ACTION_NOTIFY;
        info->timing = ZQ_RULE_TIMING_IMMEDIATE;
        ASSERT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_COMMIT, nullptr), ZQ_RSNoError);
    }

    /* The accounts of the user as "type:address" -> inactive. */
    std::map<std::string, int> accounts(ZQ_Res_Handle user)
    {
        std::map<std::string, int> out;
        std::string type, address;
        uint32_t mode = ZQ_ENGINE_FIND_FIRST;
        for (;;) {
            ZQ_Res_Handle h{0, 0};
            const char *t = nullptr, *a = nullptr;
            ZQ_Engine_TableAccountEntry *info = nullptr;
            // Any failure ends the walk, not just the end of the accounts; the map then lacks
            // entries and the caller's comparison fails.
            if (ZQ_Engine_AccountFind(user, nullptr, type.c_str(), address.c_str(), mode, nullptr, &t, &a, &info,
                                      nullptr, &h) != ZQ_RSNoError)
                return out;
            // The key is copied out before the release, since it is needed afterwards as the place
            // from which the next find goes on.
            type = t;
            address = a;
            out[type + ":" + address] = info->inactive;
            EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
            mode = ZQ_ENGINE_FIND_NEXT;
        }
    }

    /* The rules of the user as "owner time" -> inactive. */
    std::map<std::string, int> rules(ZQ_Res_Handle user)
    {
        std::map<std::string, int> out;
        // The scan mode walks the rules of one owner type, so it is started afresh for each type
        // and the results are gathered in one map.
        for (int32_t type = ZQ_RULE_OWNER_ADDRESS; type <= ZQ_RULE_OWNER_USER; type++) {
            ZQ_Rule_Owner o{};
            o.type = type;
            ZQ_Time time{0, 0};
            uint32_t mode = ZQ_ENGINE_RULE_FIND_SCAN_OWNER_TYPE;
            for (;;) {
                ZQ_Res_Handle h{0, 0};
                ZQ_Rule *info = nullptr;
                // The owner and time are both input and output: the key found overwrites the start
                // key, and the next round continues behind it.
                if (ZQ_Engine_RuleFind(user, nullptr, &o, &time, mode, nullptr, &o, &time, &info, &h) != ZQ_RSNoError)
                    break;
                out[refText(ruleRef(o, time))] = info->inactive;
                EXPECT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr), ZQ_RSNoError);
                mode = ZQ_ENGINE_RULE_FIND_NEXT_OWNER_TYPE;
            }
        }
        return out;
    }

    /* Activates the caller's profile; the activation's status. What it
     * reports as refused goes to reported as "<reference> <active> <status>". */
    ZQ_RS activate(ZQ_Res_Handle user, const ZQ_WCHAR *name)
    {
        ZQ_Res_Handle profile{0, 0};
        // The checks here are EXPECT and not ASSERT because a fatal assertion can only be used in
        // a function that returns void.
        EXPECT_EQ(ZQ_Engine_ProfileFind(user, nullptr, name, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &profile),
                  ZQ_RSNoError);
        reported.clear();
        ZQ_RS rs = ZQ_Engine_ProfileActivateReporting(
            user, profile,
            [](void *tag, const ZQ_Engine_TableProfileRef *ref, uint8_t active, ZQ_RS why) {
                static_cast<std::vector<std::string> *>(tag)->push_back(refText(*ref) + " " + std::to_string(active) +
                                                                        " " + ZQ_RS_ToString(why));
            },
            &reported);
        // The profile was only read, so it is abandoned. The counts that follow are taken after
        // every activation, failed ones included, and so check for leaked holds in each test.
        EXPECT_EQ(ZQ_Engine_ProfileRelease(profile, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        EXPECT_EQ(moduleResUsed("Account"), 0u) << "no account is left held";
        EXPECT_EQ(moduleResUsed("Rule", !rules_), 0u) << "no rule is left held";
        return rs;
    }

    bool rules_;
    // Holds the reports of the latest activation only; activate() empties it first.
    std::vector<std::string> reported;
    ZQ_Res_Handle admin{0, 0}, alice{0, 0}, bob{0, 0}, smsType{0, 0};
};

class ActivationWithRules : public Activation {
protected:
    void SetUp() override
    {
        Activation::SetUp();
        // A fatal failure in the base SetUp returns from that function only, so it has to be asked
        // for here before the handles are used.
        if (HasFatalFailure())
            return;
        // Times follow the type: the address rule gets 10, contact 20, account 30 and user 40.
        // Bob's rule below has the same owner and time as alice's last one, so only the user tells
        // them apart.
        for (int32_t type = ZQ_RULE_OWNER_ADDRESS; type <= ZQ_RULE_OWNER_USER; type++)
            makeRule(alice, owner(type), 10 * type);
        makeRule(bob, owner(ZQ_RULE_OWNER_USER), 40);
    }
};

TEST_F(ActivationWithRules, ListedRecordsGoOnAndAllOthersOff)
{
    makeProfile(alice, nullptr, u"work",
                {accountRef("SMS", "1"), ruleRef(owner(ZQ_RULE_OWNER_USER), {40, 0}),
                 ruleRef(owner(ZQ_RULE_OWNER_ADDRESS), {10, 0})});
    ASSERT_EQ(activate(alice, u"work"), ZQ_RSNoError);
    EXPECT_EQ(accounts(alice), (std::map<std::string, int>{{"MAIL:a@x", 1}, {"SMS:1", 0}, {"SMS:2", 1}}));
    const std::string user = refText(ruleRef(owner(ZQ_RULE_OWNER_USER), {40, 0})),
                      account = refText(ruleRef(owner(ZQ_RULE_OWNER_ACCOUNT), {30, 0})),
                      contact = refText(ruleRef(owner(ZQ_RULE_OWNER_CONTACT), {20, 0})),
                      address = refText(ruleRef(owner(ZQ_RULE_OWNER_ADDRESS), {10, 0}));
    EXPECT_EQ(rules(alice), (std::map<std::string, int>{{user, 0}, {account, 1}, {contact, 1}, {address, 0}}));
    /* The type was told of the one account of its own that changed. */
    EXPECT_EQ(told(), std::vector<std::string>{"2 3 1"});
    /* Bob's records are not touched. */
    EXPECT_EQ(accounts(bob), (std::map<std::string, int>{{"SMS:3", 0}}));
    // Bob's rule has the same text as alice's listed one, which is why the same key serves here.
    EXPECT_EQ(rules(bob), (std::map<std::string, int>{{user, 0}}));

    /* Switching back: only the records that change are written. */
    told().clear();
    makeProfile(alice, nullptr, u"all",
                {accountRef("SMS", "1"), accountRef("SMS", "2"), accountRef("MAIL", "a@x"),
                 ruleRef(owner(ZQ_RULE_OWNER_USER), {40, 0}), ruleRef(owner(ZQ_RULE_OWNER_ACCOUNT), {30, 0}),
                 ruleRef(owner(ZQ_RULE_OWNER_CONTACT), {20, 0}), ruleRef(owner(ZQ_RULE_OWNER_ADDRESS), {10, 0})});
    ASSERT_EQ(activate(alice, u"all"), ZQ_RSNoError);
    EXPECT_EQ(accounts(alice), (std::map<std::string, int>{{"MAIL:a@x", 0}, {"SMS:1", 0}, {"SMS:2", 0}}));
    EXPECT_EQ(rules(alice), (std::map<std::string, int>{{user, 0}, {account, 0}, {contact, 0}, {address, 0}}));
    EXPECT_EQ(told(), std::vector<std::string>{"2 3 0"});
    /* Again: nothing changes, nothing is written. */
    told().clear();
    // The profile is already in force, so an empty log shows that unchanged accounts are not
    // written again.
    ASSERT_EQ(activate(alice, u"all"), ZQ_RSNoError);
    EXPECT_TRUE(told().empty());
}

TEST_F(ActivationWithRules, AnEmptyProfileSwitchesEverythingOff)
{
    makeProfile(alice, nullptr, u"off", {});
    ASSERT_EQ(activate(alice, u"off"), ZQ_RSNoError);
    for (const auto &[key, inactive] : accounts(alice))
        EXPECT_EQ(inactive, 1) << key;
    const std::map<std::string, int> off = rules(alice);
    EXPECT_EQ(off.size(), 4u);
    for (const auto &[key, inactive] : off)
        EXPECT_EQ(inactive, 1) << key;
    // Two entries for three accounts: the "MAIL" account goes off as well, but its type has no
    // callback here.
    EXPECT_EQ(told(), (std::vector<std::string>{"1 3 1", "2 3 1"}));
}

TEST_F(ActivationWithRules, ListedRecordsThatAreGoneAreSkipped)
{
    /* A deleted account, and a rule of the listed owner made again at
     * another time: neither is the listed one. */
    makeAccount(alice, "SMS", "9");
    // Alice's user rule was made at 40, so the reference with 41 names no stored rule; the rule at
    // 40 counts as unlisted and goes off.
    makeProfile(alice, nullptr, u"p",
                {accountRef("SMS", "9"), accountRef("SMS", "2"), ruleRef(owner(ZQ_RULE_OWNER_USER), {41, 0})});
    ZQ_Res_Handle h{0, 0};
    ASSERT_EQ(ZQ_Engine_AccountFind(alice, nullptr, "SMS", "9", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, &h),
              ZQ_RSNoError);
    // Deleted only after the profile is committed, so the profile still lists it when it is
    // activated.
    ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    told().clear();
    ASSERT_EQ(activate(alice, u"p"), ZQ_RSNoError);
    EXPECT_EQ(accounts(alice), (std::map<std::string, int>{{"MAIL:a@x", 1}, {"SMS:1", 1}, {"SMS:2", 0}}));
    for (const auto &[key, inactive] : rules(alice))
        EXPECT_EQ(inactive, 1) << key;
    // Account 2 is listed and was already on, so only the switching off of account 1 is told.
    EXPECT_EQ(told(), std::vector<std::string>{"1 3 1"});
}

/* A change the account's type refuses, switching off or on: that account
 * stays as it was and is reported with the state the profile asks of it
 * and why; every other record is written. */
TEST_F(ActivationWithRules, ARefusedChangeIsReportedAfterTheRestIsWritten)
{
    makeProfile(alice, nullptr, u"off", {});
    makeProfile(alice, nullptr, u"sms", {accountRef("SMS", "1"), accountRef("SMS", "2")});
    const std::string why = std::string(" ") + ZQ_RS_ToString(ZQ_RSDeviceError);
    // Both cases end in the same account states, so one expectation serves them: in the first, 2
    // cannot go off while 1 does; in the second, 1 cannot go on while 2 does. The number in the
    // report is the active state asked for, the opposite sense of the inactive values in the map.
    const struct {
        const ZQ_WCHAR *from; /* applied first, nothing refused; none: all on */
        const char *refused;
        const ZQ_WCHAR *profile;
        std::string reported;
    } cases[] = {
        {nullptr, "2", u"off", "account SMS:2 0" + why},
        {u"off", "1", u"sms", "account SMS:1 1" + why},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reported);
        if (c.from != nullptr) {
            // The address refused in the case before would otherwise block this preparing step.
            refused().clear();
            ASSERT_EQ(activate(alice, c.from), ZQ_RSNoError);
        }
        refused() = c.refused;
        EXPECT_EQ(activate(alice, c.profile), ZQ_RSDeviceError);
        EXPECT_EQ(reported, std::vector<std::string>{c.reported});
        EXPECT_EQ(accounts(alice), (std::map<std::string, int>{{"MAIL:a@x", 1}, {"SMS:1", 1}, {"SMS:2", 0}}));
        for (const auto &[key, inactive] : rules(alice))
            EXPECT_EQ(inactive, 1) << key;
    }
}

TEST_F(ActivationWithRules, UsersWithMoreRecordsThanTheTableFirstHolds)
{
    // Address 150 exists only if the bucket count is above 30, as the addresses run from 100 to
    // 119 plus that count.
    for (int i = 100; i < 100 + ZQ_ENGINE_PROFILE_ACTIVE_BUCKETS + 20; i++)
        makeAccount(alice, "MAIL", std::to_string(i).c_str());
    makeProfile(alice, nullptr, u"some", {accountRef("MAIL", "150")});
    ASSERT_EQ(activate(alice, u"some"), ZQ_RSNoError);
    const std::map<std::string, int> all = accounts(alice);
    // The three are alice's accounts from SetUp.
    EXPECT_EQ(all.size(), 3u + ZQ_ENGINE_PROFILE_ACTIVE_BUCKETS + 20);
    for (const auto &[key, inactive] : all)
        EXPECT_EQ(inactive, key == "MAIL:150" ? 0 : 1) << key;
}

/* Without a rule store the rule step fails after the accounts have been
 * collected and held. */
class ActivationWithoutRules : public Activation {
protected:
    ActivationWithoutRules() : Activation(false) {}
};

TEST_F(ActivationWithoutRules, AFailurePartWayAbandonsWhatItHoldsAndChangesNothing)
{
    makeProfile(alice, nullptr, u"p", {accountRef("SMS", "1")});
    EXPECT_EQ(activate(alice, u"p"), ZQ_RSNotInitialized);
    // Applied in full, the profile would have switched "SMS" 2 and "MAIL" a@x off; all three still
    // being on shows that no part was written.
    EXPECT_EQ(accounts(alice), (std::map<std::string, int>{{"MAIL:a@x", 0}, {"SMS:1", 0}, {"SMS:2", 0}}));
    EXPECT_TRUE(told().empty());
    EXPECT_EQ(moduleResUsed("Profile"), 0u);
    EXPECT_EQ(moduleResUsed("Profile Element"), 0u);
}

TEST_F(ActivationWithoutRules, AProfileThatIsNotHeldIsRefused)
{
    makeProfile(alice, nullptr, u"p", {});
    ZQ_Res_Handle profile{0, 0};
    ASSERT_EQ(ZQ_Engine_ProfileFind(alice, nullptr, u"p", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &profile),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_ProfileRelease(profile, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    // Called directly because activate() holds the profile itself. The handle is a released one,
    // and the empty profile would have switched every account off had it been accepted.
    EXPECT_EQ(ZQ_Engine_ProfileActivate(alice, profile), ZQ_RSNotFound);
    EXPECT_EQ(accounts(alice), (std::map<std::string, int>{{"MAIL:a@x", 0}, {"SMS:1", 0}, {"SMS:2", 0}}));
    EXPECT_EQ(moduleResUsed("Account"), 0u);
}

}  // namespace
