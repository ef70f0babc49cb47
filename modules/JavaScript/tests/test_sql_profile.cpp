/* The Profile and ProfElem classes over the profile store on the database
 * module: profiles made and found, elements of accounts and rules added,
 * walked and read back as the Account and Rule objects they name and by
 * the keys of those (a deleted one's too), a profile applied from a
 * script (what changed read through the engine), applied while the
 * account type refuses every change (the rest applied, the refused
 * accounts thrown with why, and applied again once the type takes them),
 * and the failures and limits of each call. */
#include "js_sql_engine.h"

namespace {

using namespace js_test;

// Runs Profile and ProfElem scripts, mostly in alice's session, and checks the text they give and,
// for apply(), the accounts and rules read through the engine. startWithRecords() supplies the
// records that profiles refer to and has to come after the test's own eval() calls, since it
// starts the site. A profile collects elements, one for an account or a rule; applying it switches
// those on and alice's others off. Scripts of one test share the store, so a profile committed by
// one is found by the next.
class JsProfile : public JsSql {
protected:
    /* alice's accounts 555-1 and 555-2 and two default rules, "r1" and
     * "r2", made by a script. */
    void startWithRecords()
    {
        const std::string rules = eval(
            "(function () { var names = ['r1', 'r2']; for (var i = 0; i < 2; i++) {"
            " var r = Rule.create_default(); r.name = names[i]; r.action = Rule.ACTION_NOTIFY;"
            " r.to_acct_type = 'TESTNOTE'; r.to_acct_addr = '555-1'; r.timing = Rule.TIMING_NOW;"
            " r.done(Rule.COMMIT); } return 2; })()");
        startSite();
        // 555-1 starts inactive, by the last argument, and 555-2 active. A profile that holds only
        // 555-1 therefore has to change both accounts when it is applied.
        putAccount(u"alice", "TESTNOTE", "555-1", 1);
        putAccount(u"alice", "TESTNOTE", "555-2");
        ASSERT_EQ(value(rules, asAlice), "2");
    }
};

// The scenarios run in order and build on each other: the first stores the profile Work with 555-1
// and r1, the third adds r2, the fourth deletes that rule, and the fifth reads the key its element
// still holds. Moving or dropping one changes what the later ones find.
TEST_F(JsProfile, ElementsOfAccountsAndRules)
{
    // add() stores its element at once: Work is not committed again after find(), yet the next
    // scripts see both elements. create() instead gives an element to commit with done(). For
    // something already in the profile add() fails the call, while create() gives undefined. The
    // count of 3 in the third scenario is 555-1, r1 and r2. Reading account or rule twice from one
    // element gives the same object, and the rule of an account's element reads undefined.
    runScenarios(
        {{"(function () { var p = Profile.create('Work'); p.comment = 'Office hours';"
          " var out = [p.user, p.profile, p.comment, p.done(Profile.COMMIT)];"
          " p = Profile.find('Work');"
          " var a = Account.find('TESTNOTE', '555-1'); var r = Rule.first_default();"
          " out.push(p.add(a), p.add(r), p.add('555-2'), p.add(Journal), String(p.add()));"
          " return out.join(); })()",
          kAlice, "alice,Work,Office hours,true,true,true,false,false,false"},
         {"(function () { var p = Profile.find('Work'); p.add(Account.find('TESTNOTE', '555-1')); return 'x'; })()",
          kAlice, "<failed>", "an account already in the profile stops the script"},
         {"(function () { var p = Profile.find('Work'); var out = [];"
          " for (var e = p.first(); e; e = e.next()) {"
          "   var acct = e.account, rule = e.rule;"
          "   out.push([e.user, e.profile, e.profile_object === p, e instanceof ProfElem,"
          "             acct instanceof Account, rule instanceof Rule,"
          "             acct ? acct.address : rule.name, e.account === acct, e.rule === rule].join('|')); }"
          " return out.join(';'); })()",
          kAlice, "alice|Work|true|true|true|false|555-1|true|true;alice|Work|true|true|false|true|r1|true|true"},
         {"(function () { var p = Profile.find('Work');"
          " var byAccount = p.find(Account.find('TESTNOTE', '555-1'));"
          " var missing = p.find(Account.find('TESTNOTE', '555-2'));"
          " var r2 = Rule.first_default().next();"
          " var made = p.create(r2); var name = made.rule.name; made.done(Profile.COMMIT);"
          " var n = 0; for (var e = p.first(); e; e = e.next()) n++;"
          " return [byAccount.account.address, String(missing), String(p.find('x')), String(p.create(5)), name, n,"
          "         String(p.create(r2))].join(); })()",
          kAlice, "555-1,undefined,undefined,undefined,r2,3,undefined"},
         /* The element of a rule deleted since: its `rule` is undefined.
          * An element's Account object outlives the element object's
          * collection. */
         {"(function () { Rule.first_default().next().done(Rule.DELETE); var p = Profile.find('Work'); var out = [];"
          " for (var e = p.first(); e; e = e.next()) out.push(String(e.rule && e.rule.name));"
          " var a = p.first().account; peek.javascript.gc(); out.push(a.address); return out.join(); })()",
          kAlice, "undefined,r1,undefined,555-1"},
         /* Each element names what it holds by its key: the account's, the
          * rule's, and the deleted rule's still. */
         {"(function () { var p = Profile.find('Work'), r1 = Rule.first_default(), keys = [];"
          " for (var e = p.first(); e; e = e.next()) keys.push(e.reference);"
          " var gone = keys[2], later = gone.secs > r1.secs || (gone.secs === r1.secs && gone.microsecs > r1.microsecs);"
          " return [JSON.stringify(keys[0]), Object.keys(keys[1]).join('|'), keys[1].rule_type === r1.rule_type,"
          "         keys[1].secs === r1.secs, keys[1].microsecs === r1.microsecs, gone.rule_type, later,"
          "         String(p.first().next().next().rule)].join(); })()",
          kAlice, "{\"account_type\":\"TESTNOTE\",\"address\":\"555-1\"},rule_type|secs|microsecs,true,true,true,4,"
          "true,undefined"}},
        [this] { startWithRecords(); });
}

TEST_F(JsProfile, AppliedFromAScript)
{
    const std::string make = eval(
        "(function () { var p = Profile.create('Evening');"
        " p.add(Account.find('TESTNOTE', '555-1')); p.add(Rule.first_default());"
        " return p.done(Profile.COMMIT); })()");
    const std::string apply = eval("Profile.find('Evening').apply()");
    // The profile is found while still signed on, so that it is apply() itself that meets the
    // missing sign-on; it answers false and does not throw.
    const std::string signedOff = eval(
        "(function () { var p = Profile.find('Evening'); Session.current().signOff(); return p.apply(); })()");
    const std::string states = eval(
        "(function () { var out = []; for (var r = Rule.first_default(); r; r = r.next())"
        " out.push(r.name + '=' + r.inactive); return out.join(); })()");
    startWithRecords();
    EXPECT_EQ(value(make, asAlice), "true");
    // This script signs its session off, so it gets one of its own; asAlice has to stay signed on
    // for the calls below.
    EXPECT_EQ(value(signedOff, sessionOf(u"alice", u"a")), "false") << "not signed on: nothing changes";
    EXPECT_TRUE(accountInactive(u"alice", "TESTNOTE", "555-1"));
    // Applying settles both sides: 555-1 and r1, which the profile holds, end up active, and 555-2
    // and r2, which it does not hold, end up inactive.
    EXPECT_EQ(value(apply, asAlice), "true");
    EXPECT_FALSE(accountInactive(u"alice", "TESTNOTE", "555-1"));
    EXPECT_TRUE(accountInactive(u"alice", "TESTNOTE", "555-2"));
    const std::vector<StoredRule> stored = rules(u"alice");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].rule.inactive, 0);
    EXPECT_EQ(stored[1].rule.inactive, 1);
    EXPECT_EQ(value(states, asAlice), "r1=false,r2=true");
}

TEST_F(JsProfile, ChangesTheAccountTypeRefusesAreThrownAfterTheRestIsApplied)
{
    const std::string make = eval(
        "(function () { var p = Profile.create('Evening');"
        " p.add(Account.find('TESTNOTE', '555-1')); p.add(Rule.first_default());"
        " return p.done(Profile.COMMIT); })()");
    // A refusal is thrown as an Exception whose refused array has an entry for each account not
    // changed. Both ways out give text, so the same script serves the failing and the successful
    // run. done() stands after the catch and so releases the profile either way.
    const std::string apply = eval(
        "(function () { var p = Profile.find('Evening'), out;"
        " try { out = String(p.apply()); } catch (e) {"
        "   out = [e instanceof Exception, e.message, JSON.stringify(e.refused)].join('|'); }"
        " p.done(); return out; })()");
    const std::string states = eval(
        "(function () { var out = []; for (var r = Rule.first_default(); r; r = r.next())"
        " out.push(r.name + '=' + r.inactive); return out.join(); })()");
    startWithRecords();
    ASSERT_EQ(value(make, asAlice), "true");
    const std::string why = ZQ_RS_ToString(ZQ_RSDeviceError);
    // Makes the test account type refuse changes until unsetenv() below. The check between them is
    // an EXPECT, which does not return, so the variable is cleared even when it fails; left set,
    // it would reach later tests in this process.
    setenv("ZQ_ACCT_TEST_FAIL", "change", 1);
    /* Switched off first, then on. */
    EXPECT_EQ(value(apply, asAlice),
              "true|Profile applied in part; the TESTNOTE account 555-2 was not deactivated: " + why +
                  "; the TESTNOTE account 555-1 was not activated: " + why +
                  "|[{\"account_type\":\"TESTNOTE\",\"address\":\"555-2\",\"active\":false,\"reason\":\"" + why +
                  "\"},{\"account_type\":\"TESTNOTE\",\"address\":\"555-1\",\"active\":true,\"reason\":\"" + why +
                  "\"}]");
    unsetenv("ZQ_ACCT_TEST_FAIL");
    // Both accounts are as startWithRecords() left them, 555-1 inactive and 555-2 active, while
    // the rules already follow the profile.
    EXPECT_TRUE(accountInactive(u"alice", "TESTNOTE", "555-1"));
    EXPECT_FALSE(accountInactive(u"alice", "TESTNOTE", "555-2"));
    EXPECT_EQ(value(states, asAlice), "r1=false,r2=true") << "the rules are applied";
    /* Applied again once the type takes the changes: all of it. */
    EXPECT_EQ(value(apply, asAlice), "true");
    EXPECT_FALSE(accountInactive(u"alice", "TESTNOTE", "555-1"));
    EXPECT_TRUE(accountInactive(u"alice", "TESTNOTE", "555-2"));
}

// Works on the profiles A, B and C that the first scenario commits; C is deleted only after the
// walks have listed it.
TEST_F(JsProfile, FindersLimitsAndFailures)
{
    // A comment of 128 units is ignored and one of 127 kept, which the second scenario reads back
    // as a length. scan('Ab') gives B, the first name after that key. On a released profile reads
    // and finders give undefined, but apply() fails the call, as does a second done() on an
    // element. The element released twice is the one for 555-2 that the scenario before it added.
    // In the last row the catch does not hold the failure of new ProfElem(): the call ends before
    // 'x' is returned.
    runScenarios(
        {{"(function () { var out = [];"
          " var p = new Profile('A'); out.push(p instanceof Profile, p.profile); p.comment = new Array(129).join('c');"
          " out.push(String(p.comment)); p.comment = new Array(128).join('c'); p.done(Profile.COMMIT);"
          " p = Profile.create('B'); out.push(String(p.comment)); p.done(Profile.COMMIT);"
          " Profile.create('C').done(Profile.COMMIT);"
          " out.push(String(Profile.create('A')), String(Profile.find('Nobody')), String(Profile.find()),"
          "          String(Profile.find(null)), String(Profile.find(new Array(65).join('p'))));"
          " return out.join(); })()",
          kAlice, "true,A,undefined,undefined,undefined,undefined,undefined,undefined,undefined",
          "a comment of 128 units is ignored"},
         {"(function () { var n = [], b = [];"
          " for (var p = Profile.first(); p; p = p.next()) n.push(p.profile);"
          " for (var p = Profile.last(); p; p = p.prev()) b.push(p.profile);"
          " return [n.join(' '), b.join(' '), Profile.scan('Ab').profile, Profile.find('A').comment.length,"
          "         Profile.COMMIT, Profile.ABANDON, Profile.DELETE].join(); })()",
          kAlice, "A B C,C B A,B,127,1,2,3"},
         /* A profile's done detaches its elements, and an element's done
          * the Account object it made. */
         {"(function () { var p = Profile.find('A'); p.add(Account.find('TESTNOTE', '555-2'));"
          " var e = p.first(); var a = e.account; var before = a.address; e.done();"
          " var out = [before, String(a.address), String(e.user), String(e.next())];"
          " e = p.first(); var a2 = e.account; p.done(); out.push(String(e.profile), String(e.account),"
          "     String(a2.address), String(p.first()), String(p.add(Journal)), String(p.find(Journal)));"
          " return out.join(); })()",
          kAlice, "555-2,undefined,undefined,undefined,undefined,undefined,undefined,undefined,undefined,undefined"},
         {"(function () { var e = Profile.find('A').first(); e.done(); e.done(); return 'x'; })()", kAlice,
          "<failed>"},
         {"(function () { var p = Profile.find('A'); p.done(); return p.apply(); })()", kAlice, "<failed>"},
         {"(function () { var d = Profile.find('C').done(Profile.DELETE); return [d, String(Profile.find('C'))].join();"
          " })()",
          kAlice, "true,undefined"},
         {"[Profile.first(), Profile.find('A'), Profile.create('D')].join()", kAnonymous, ",,",
          "null without a sign-on"},
         {"Profile.first()", kNoSession, "<failed>"},
         {"(function () { try { new ProfElem(); } catch (e) {} return 'x'; })()", kAlice, "<failed>"}},
        [this] { startWithRecords(); });
}

}  // namespace
