/* Fixture of the script classes over the stores on the database module:
 * the user, account, contact, rule and profile stores on SQLite, the test
 * account type ("TESTNOTE") and the scripting module; alice and bob as
 * users. What the scripts stored is read back through the engine's own
 * calls, not through the classes under test. */
#ifndef JS_SQL_ENGINE_H
#define JS_SQL_ENGINE_H

#include <string.h>

#include <tuple>
#include <vector>

#include "js_engine.h"
#include "zq_account.h"
#include "zq_rule_store.h"

namespace js_test {

/* A stored rule: its owner, key time and record. */
struct StoredRule {
    ZQ_Rule_Owner owner;
    ZQ_Time time;
    ZQ_Rule rule;
};

class JsSql : public JsEval {
protected:
    JsSql()
        : JsEval({ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE,
                  ZQ_PROFILE_MODULE, ZQ_ACCT_TEST_MODULE, ZQ_JS_MODULE},
                 false)
    {
    }
    void SetUp() override
    {
        JsEval::SetUp();
        configure("<database><file type='string' value='site.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>");
    }
    /* Starts the site with the scripts evaluated so far; alice and bob
     * exist, asAlice is a session signed on as alice. */
    void startSite()
    {
        startWith();
        signOnUsers(&admin, &alice, &bob);
        asAlice = sessionOf(u"alice", u"a");
    }

    /* Who runs a scenario's script: alice's session, a new session of no
     * one, a new session of alice's (her password "a"), or no session. */
    enum Who { kAlice, kAnonymous, kAliceAnew, kNoSession };
    /* One scenario of a table: the script, who runs it, the text it is
     * expected to give and what a mismatch means. */
    struct Scenario {
        std::string script;
        Who who;
        std::string expected;
        const char *meaning = "";
    };
    /* Evaluates the scenarios' scripts, starts the site with start(), then
     * runs the scripts in table order, each expecting its text. */
    template <typename Start>
    void runScenarios(const std::vector<Scenario> &scenarios, Start start)
    {
        std::vector<std::string> names;
        for (const Scenario &s : scenarios)
            names.push_back(eval(s.script));
        start();
        for (size_t i = 0; i < scenarios.size(); i++) {
            const Scenario &s = scenarios[i];
            const ZQ_Res_Handle who = s.who == kAlice       ? asAlice
                                      : s.who == kAnonymous ? sessionOf()
                                      : s.who == kAliceAnew ? sessionOf(u"alice", u"a")
                                                            : ZQ_Res_Handle{0, 0};
            EXPECT_EQ(value(names[i], who), s.expected) << s.meaning << "\n" << s.script;
        }
    }

    /* Every rule of the user, by owner type, owner and time. */
    std::vector<StoredRule> rules(const std::u16string &user)
    {
        std::vector<StoredRule> out;
        for (int32_t type = ZQ_RULE_OWNER_ADDRESS; type <= ZQ_RULE_OWNER_USER; type++) {
            ZQ_Rule_Owner key;
            memset(&key, 0, sizeof key);
            key.type = type;
            ZQ_Time time{0, 0};
            uint32_t mode = ZQ_ENGINE_FIND_FIRST;
            for (;;) {
                StoredRule r;
                ZQ_Rule *info = nullptr;
                ZQ_Res_Handle h{0, 0};
                if (ZQ_Engine_RuleFindType(admin, user.c_str(), &key, &time, mode, nullptr, &r.owner, &r.time,
                                           &info, &h) != ZQ_RSNoError)
                    break;
                r.rule = *info;
                EXPECT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr), ZQ_RSNoError);
                out.push_back(r);
                key = r.owner;
                time = r.time;
                mode = ZQ_ENGINE_FIND_NEXT;
            }
        }
        return out;
    }

    /* Holds the user's account as the administrator (found with mode), lets
     * use read or change it, and releases it with flag; false, the
     * failure expected away, when the find or the release fails. */
    template <typename Use>
    bool withAccount(const std::u16string &user, const char *type, const char *address, uint32_t mode,
                     uint16_t flag, Use use)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableAccountEntry *account = nullptr;
        const ZQ_RS found = ZQ_Engine_AccountFind(admin, user.c_str(), type, address, mode, nullptr, nullptr, nullptr,
                                                  &account, nullptr, &h);
        EXPECT_EQ(found, ZQ_RSNoError);
        if (found != ZQ_RSNoError)
            return false;
        use(*account);
        const ZQ_RS released = ZQ_Engine_AccountRelease(h, flag);
        EXPECT_EQ(released, ZQ_RSNoError);
        return released == ZQ_RSNoError;
    }
    /* Stores an account of the user (inactive as given). */
    void putAccount(const std::u16string &user, const char *type, const char *address, uint8_t inactive = 0)
    {
        ASSERT_TRUE(withAccount(user, type, address, ZQ_ENGINE_FIND_NEW, ZQ_ENGINE_RELEASE_COMMIT,
                                [&](ZQ_Engine_TableAccountEntry &a) { a.inactive = inactive; }));
    }
    /* Whether the user's stored account is inactive. */
    bool accountInactive(const std::u16string &user, const char *type, const char *address)
    {
        bool inactive = false;
        withAccount(user, type, address, ZQ_ENGINE_FIND_EXACT, ZQ_ENGINE_RELEASE_ABANDON,
                    [&](const ZQ_Engine_TableAccountEntry &a) { inactive = a.inactive != 0; });
        return inactive;
    }

    ZQ_Res_Handle admin{}, alice{}, bob{}, asAlice{};
};

}  // namespace js_test

#endif
