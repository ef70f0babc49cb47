/* The Rule and RuleTimes classes over the rule store on the database
 * module, as alice's scripts see them: rules of every owner kind made,
 * changed and committed, read back through the engine; each timing with
 * its minute list as the store keeps it; the walks of one owner and of one
 * owner type; refused values; a times object used after its rule was
 * released; calls without a sign-on or a session. */
#include "js_sql_engine.h"

namespace {

using namespace js_test;

// Drives Rule and RuleTimes scripts, mostly as alice, and compares their text with the rules the
// engine reads back from the store. A script sets properties on a rule object, and nothing is
// stored until done() commits; a rule left uncommitted is released when the call ends. The times
// object is a view of its rule's record, so it is usable only as long as that rule is held. Tests
// register scripts with eval(), start the site, then run them with value() in an order that
// matters, since later scripts read what earlier ones committed.
class JsRule : public JsSql {};

// Copies up to the terminating zero, so that a comparison is of the text and not of pointers. The
// argument must not be null.
std::u16string units(const ZQ_WCHAR *text)
{
    return std::u16string(text);
}

TEST_F(JsRule, EveryTimingWithItsMinuteList)
{
    const std::string now = eval(
        "(function () { var r = Rule.create_default(); r.name = 'At once'; r.action = Rule.ACTION_NOTIFY;"
        " r.to_acct_type = 'TESTNOTE'; r.to_acct_addr = '555-1'; r.timing = Rule.TIMING_NOW;"
        " var d = String(r.delay); return [d, r.done(Rule.COMMIT)].join(); })()");
    // The first write of delay comes before the timing is set and is dropped, so before is
    // undefined. Once the timing is TIMING_DELAYED the delay lives in the minute list: 45 shows as
    // times[0], with a length of 1.
    const std::string delayed = eval(
        "(function () { var r = Rule.create_default(); r.name = 'Later'; r.action = Rule.ACTION_FORWARD;"
        " r.to_acct_type = 'TESTNOTE'; r.to_acct_addr = '555-2'; r.delay = 5; var before = String(r.delay);"
        " r.timing = Rule.TIMING_DELAYED; r.delay = 45;"
        " return [before, r.delay, r.times.length, r.times[0], r.done(Rule.COMMIT)].join(); })()");
    /* Fixed times written in any order, with a repeat, a zero and a minute
     * past the day's end: the store keeps 1 to 1439, sorted, each once. */
    const std::string fixed = eval(
        "(function () { var r = Rule.create_default(); r.name = 'Fixed'; r.action = Rule.ACTION_FORWARDDELETE;"
        " r.to_acct_type = 'TESTNOTE'; r.to_acct_addr = '555-3'; r.timing = Rule.TIMING_FIXED;"
        " var t = r.times; var v = [1439, 480, 0, 720, 480, 1440, 1];"
        " for (var i = 0; i < v.length; i++) t[i] = v[i];"
        " var before = [t.length, t[0], t[6], String(t[32]), String(r.delay)].join('/');"
        " return [before, r.times === t, t instanceof RuleTimes, r.done(Rule.COMMIT)].join(); })()");
    const std::string read = eval(
        "(function () { var out = [];"
        " for (var r = Rule.first_default(); r; r = r.next()) {"
        "   var t = []; for (var i = 0; i < r.times.length; i++) t.push(r.times[i]);"
        "   out.push([r.name, r.action, r.timing, String(r.delay), r.to_acct_type, r.to_acct_addr, r.rule_type,"
        "             r.user, t.join(' ')].join('|')); }"
        " return out.join(';'); })()");
    startSite();
    EXPECT_EQ(value(now, asAlice), "undefined,true");
    EXPECT_EQ(value(delayed, asAlice), "undefined,45,1,45,true") << "delay is written only while the timing is 2";
    // Until the commit the slots hold what was written, in the order written: t[0] is 1439 and
    // t[6] is 1, while the length is still 0. t[32] is past the 32 slots and reads undefined.
    EXPECT_EQ(value(fixed, asAlice), "0/1439/1/undefined/undefined,true,true,true")
        << "the count is the store's, at commit";
    // Seven minutes were written for Fixed: 0 and 1440 fall out, the second 480 is merged with the
    // first, and four are left.
    EXPECT_EQ(value(read, asAlice), "At once|2|1|undefined|TESTNOTE|555-1|4|alice|;"
                                    "Later|3|2|45|TESTNOTE|555-2|4|alice|45;"
                                    "Fixed|4|3|undefined|TESTNOTE|555-3|4|alice|1 480 720 1439");
    /* What the store holds, read through the engine. */
    const std::vector<StoredRule> stored = rules(u"alice");
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(units(stored[0].rule.name), u"At once");
    // The engine's names differ from the script's: TIMING_NOW is stored as
    // ZQ_RULE_TIMING_IMMEDIATE, TIMING_DELAYED as ZQ_RULE_TIMING_DELAY and TIMING_FIXED as
    // ZQ_RULE_TIMING_AT.
    EXPECT_EQ(stored[0].rule.timing, ZQ_RULE_TIMING_IMMEDIATE);
    EXPECT_EQ(stored[1].rule.timing, ZQ_RULE_TIMING_DELAY);
    EXPECT_EQ(stored[1].rule.timesCount, 1u);
    EXPECT_EQ(stored[1].rule.times[0], 45u);
    EXPECT_EQ(stored[2].rule.timing, ZQ_RULE_TIMING_AT);
    EXPECT_EQ(stored[2].rule.action, ZQ_RULE_ACTION_FORWARD_DELETE);
    ASSERT_EQ(stored[2].rule.timesCount, 4u);
    const uint32_t expected[] = {1, 480, 720, 1439};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(stored[2].rule.times[i], expected[i]);
    EXPECT_STREQ(stored[2].rule.accountType, "TESTNOTE");
    EXPECT_STREQ(stored[2].rule.address, "555-3");
    // The time in a rule's key puts the rules in the order they were made, so it has to grow from
    // one to the next: seconds decide first, and the smaller part only when those are equal.
    EXPECT_TRUE(stored[0].time.secs < stored[1].time.secs ||
                (stored[0].time.secs == stored[1].time.secs && stored[0].time.msecs < stored[1].time.msecs));
    EXPECT_TRUE(rules(u"bob").empty());
}

TEST_F(JsRule, RefusedValuesLeaveTheRuleAsItIs)
{
    // Valid values go in first, then refused ones, and seen is taken before the accepted changes
    // at the end. The joins make texts that are too long: 32 characters for the type, 128 for the
    // address and 63 for the name, where 62 are taken. These refusals are silent. times[0] = 600
    // is accepted, but the length stays 0 until the commit.
    const std::string make = eval(
        "(function () { var r = Rule.create_default(); r.name = 'Keep'; r.action = Rule.ACTION_NOTIFY;"
        " r.to_acct_type = 'TESTNOTE'; r.to_acct_addr = '555'; r.timing = Rule.TIMING_NOW;"
        " r.action = 5; r.action = 0; r.action = 'x'; r.timing = 0; r.timing = 4; r.delay = 9;"
        " r.to_acct_type = 'NO SUCH TYPE'; r.to_acct_type = new Array(33).join('T');"
        " r.to_acct_addr = new Array(129).join('a'); r.name = new Array(64).join('n');"
        " r.times[32] = 5; r.times.other = 7; r.times[0] = 600;"
        " var seen = [r.name, r.action, r.timing, String(r.delay), r.to_acct_type, r.to_acct_addr,"
        "             String(r.times[32]), String(r.times.other), r.times[0], r.times.length].join('|');"
        " r.name = new Array(63).join('n'); var long = r.name.length;"
        " r.contacts_only = 1; r.message_only = 'yes'; r.system_only = true; r.inactive = {};"
        " r.done(Rule.COMMIT); return seen + '|' + long; })()");
    // Only the object changes: without done() the ignore action is dropped, so the store check
    // below still finds the target. The four flags were written as 1, 'yes', true and {}, which
    // all count as true in JavaScript.
    const std::string ignore = eval(
        "(function () { var r = Rule.first_default(); r.action = Rule.ACTION_IGNORE;"
        " return [r.to_acct_type === '', r.to_acct_addr === '', r.contacts_only, r.message_only, r.system_only,"
        "         r.inactive, r.times.length, r.times[0]].join(); })()");
    // Unlike the rule's own properties, which ignore a bad value, a slot of the minute list fails
    // the call on a negative number or on text that is not a number, so the return is not reached.
    const std::string negative = eval(
        "(function () { var r = Rule.first_default(); r.times[1] = -1; return 'not reached'; })()");
    const std::string notANumber = eval(
        "(function () { var r = Rule.first_default(); r.times[1] = 'soon'; return 'not reached'; })()");
    const std::string construct = eval("(function () { try { new Rule(); } catch (e) {} return 'after'; })()");
    startSite();
    EXPECT_EQ(value(make, asAlice), "Keep|2|1|undefined|TESTNOTE|555|undefined|undefined|600|0|62");
    EXPECT_EQ(value(ignore, asAlice), "true,true,true,true,true,true,1,600")
        << "an ignore rule shows no target, whatever is stored";
    EXPECT_EQ(value(negative, asAlice), "<failed>");
    EXPECT_EQ(value(notANumber, asAlice), "<failed>");
    EXPECT_EQ(value(construct, asAlice), "<failed>") << "new Rule fails the call";
    const std::vector<StoredRule> stored = rules(u"alice");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(units(stored[0].rule.name), std::u16string(62, u'n'));
    EXPECT_STREQ(stored[0].rule.accountType, "TESTNOTE") << "the ignore action was never committed";
    EXPECT_EQ(stored[0].rule.action, ZQ_RULE_ACTION_NOTIFY);
    EXPECT_EQ(stored[0].rule.timesCount, 1u);
    EXPECT_EQ(stored[0].rule.times[0], 600u);
    EXPECT_EQ(stored[0].rule.contactsOnly + stored[0].rule.messageOnly + stored[0].rule.systemOnly +
                  stored[0].rule.inactive,
              4);
}

/* A RuleTimes object reads and writes its rule's held record; once the
 * rule is released (done, or the end of the call that found it) the
 * object answers an error and touches nothing. */
TEST_F(JsRule, TimesAfterTheRuleWasReleased)
{
    const std::string make = eval(
        "(function () { var r = Rule.create_default(); r.timing = Rule.TIMING_FIXED; r.times[0] = 100;"
        " r.done(Rule.COMMIT); return 1; })()");
    // After done() the rule's properties read undefined, but the times object throws an error that
    // a script can catch. Each access has a try of its own, so that the first error does not hide
    // the other two.
    const std::string afterDone = eval(
        "(function () { var r = Rule.first_default(); var t = r.times; var before = t[0]; r.done();"
        " var out = [before, String(r.name), String(r.times)];"
        " try { t[0]; out.push('read'); } catch (e) { out.push('read: ' + e.message); }"
        " try { t.length; out.push('length'); } catch (e) { out.push('length: ' + e.message); }"
        " try { t[0] = 5; out.push('written'); } catch (e) { out.push('write: ' + e.message); }"
        " return out.join('|'); })()");
    /* The times object keeps its rule object (and so the held rule) while
     * the script holds it. */
    const std::string collected = eval(
        "(function () { var t = Rule.first_default().times; peek.javascript.gc(); return [t[0], t.length].join(); })()");
    // Written without var, kept is a global and not a local of the function, so that the two
    // scripts below can name it after this call has ended and its rule is released.
    const std::string keep = eval("(function () { kept = Rule.first_default().times; return kept[0]; })()");
    const std::string later = eval("(function () { return kept[0]; })()");
    const std::string laterWrite = eval("(function () { kept[0] = 7; return 'written'; })()");
    startSite();
    EXPECT_EQ(value(make, asAlice), "1");
    const std::string error = "RuleTimes: the rule has been released (done)";
    EXPECT_EQ(value(afterDone, asAlice),
              "100|undefined|undefined|read: " + error + "|length: " + error + "|write: " + error);
    EXPECT_EQ(value(collected, asAlice), "100,1");
    EXPECT_EQ(value(keep, asAlice), "100");
    EXPECT_EQ(value(later, asAlice), "<failed>") << "the rule was released at the end of the call";
    EXPECT_EQ(value(laterWrite, asAlice), "<failed>");
    const std::vector<StoredRule> stored = rules(u"alice");
    ASSERT_EQ(stored.size(), 1u);
    // Neither the 5 written after done() nor the 7 written in a later call reached the store.
    EXPECT_EQ(stored[0].rule.times[0], 100u);
}

/* Rules of contacts, accounts and addresses: the owner finders keep to
 * one owner, the type finders to one owner type. */
TEST_F(JsRule, OwnersAndWalks)
{
    // Makes seven rules. create() picks the owner kind from its argument: a contact, an Address,
    // or null for a default rule; create_contact() and create_account() name the kind outright.
    // The contacts are looked up again because done() released the first objects. String() keeps
    // undefined visible, as join() would write it as empty text.
    const std::string make = eval(
        "(function () { var out = [];"
        " var carol = Contact.create('Carol'); carol.done(Contact.COMMIT);"
        " var dave = Contact.create('Dave'); dave.done(Contact.COMMIT);"
        " carol = Contact.find('Carol'); dave = Contact.find('Dave');"
        " var names = ['c1', 'c2', 'c3'];"
        " for (var i = 0; i < 3; i++) { var r = Rule.create_contact(carol); r.name = names[i];"
        "   out.push(r.contact, r.rule_type); r.done(Rule.COMMIT); }"
        " var r = Rule.create(dave); r.name = 'd1'; r.done(Rule.COMMIT);"
        " var acct = Account.find('TESTNOTE', '555-1');"
        " r = Rule.create_account(acct); r.name = 'a1';"
        " out.push(r.account_type, r.address, r.rule_type, String(r.contact), String(r.address_type));"
        " r.done(Rule.COMMIT);"
        " var sender = new Address(Address.TYPE_EMAIL, 'boss@example.org');"
        " r = Rule.create(sender); r.name = 'x1';"
        " out.push(r.address_type, r.address, r.rule_type, String(r.account_type)); r.done(Rule.COMMIT);"
        " r = Rule.create(null); r.name = 'u1'; out.push(String(r.address), String(r.contact), r.rule_type);"
        " r.done(Rule.COMMIT); return out.join(); })()");
    // first_contact() stops at Carol's last rule, while first_type() goes on across owners to
    // Dave's d1. Given an account type and address as well, first_type() keeps to that one
    // account.
    const std::string walks = eval(
        "(function () { function walk(r) { var n = []; for (; r; r = r.next()) n.push(r.name); return n.join(' '); }"
        " function back(r) { var n = []; for (; r; r = r.prev()) n.push(r.name); return n.join(' '); }"
        " var carol = Contact.find('Carol');"
        " var first = Rule.first_contact(carol);"
        " var third = first.next().next();"
        " return [walk(Rule.first_contact(carol)), walk(Rule.first_type(Rule.TYPE_CONTACT)),"
        "         back(third), walk(Rule.first_account(Account.find('TESTNOTE', '555-1'))),"
        "         walk(Rule.first_type(Rule.TYPE_ADDRESS)), walk(Rule.first_default()),"
        "         walk(Rule.first(new Address(Address.TYPE_EMAIL, 'boss@example.org'))),"
        "         walk(Rule.first_type(Rule.TYPE_ACCOUNT, 'TESTNOTE', '555-1'))].join('/'); })()");
    /* find and scan by key time: the second of Carol's rules. */
    const std::string byTime = eval(
        "(function () { var carol = Contact.find('Carol'); var second = Rule.first_contact(carol).next();"
        " var s = second.secs, m = second.microsecs;"
        " return [Rule.find_contact(carol, s, m).name, Rule.find(carol, s, m).name,"
        "         Rule.scan_contact(carol, s, m).name, Rule.scan_contact(carol).name,"
        "         Rule.find_type(Rule.TYPE_CONTACT, 'Carol', s, m).name,"
        "         Rule.scan_type(Rule.TYPE_CONTACT, 'Carol', s, m + 1).name,"
        "         Rule.scan_type(Rule.TYPE_CONTACT, 'Carol').name,"
        "         Rule.find_contact(carol, 1, 1), Rule.find_default(0, s, m),"
        "         Rule.scan_default(0, s, m).name, Rule.scan_default().name].join(); })()");
    startSite();
    // The account has to be in the store before make runs, which looks it up as the owner of a1.
    putAccount(u"alice", "TESTNOTE", "555-1");
    EXPECT_EQ(value(make, asAlice), "Carol,2,Carol,2,Carol,2,TESTNOTE,555-1,3,undefined,undefined,"
                                    "1,boss@example.org,1,undefined,undefined,undefined,4");
    EXPECT_EQ(value(walks, asAlice), "c1 c2 c3/c1 c2 c3 d1/c3 c2 c1/a1/x1/u1/x1/a1");
    // A find needs the exact time; a scan takes the first rule from that time on. One microsecond
    // past c2 gives c3, and without a time the scan starts at c1. No default rule has c2's time,
    // so find_default() gives null, empty in the joined text, while scan_default() reaches u1,
    // which was made later.
    EXPECT_EQ(value(byTime, asAlice), "c2,c2,c2,c1,c2,c3,c1,,,u1,u1");
    EXPECT_EQ(rules(u"alice").size(), 7u);
}

/* Arguments the finders refuse, and calls without a sign-on. */
TEST_F(JsRule, FinderFailures)
{
    // An expression and the text value() must give for it. The expression is also printed on a
    // mismatch, since the rows share one check and could not be told apart otherwise.
    struct Case {
        const char *expression;
        const char *text;
    };
    // A wrong kind of object, a released account, a type outside 1 to 4 or an overlong key fails
    // the call; a well-formed question with no rule to answer it gives null. The contact name
    // shows the edge: 64 characters fail and 63 give null. The account type fails at 32 characters
    // and the address at 128.
    const std::vector<Case> cases = {
        {"Rule.first_contact('Carol')", "<failed>"},
        {"Rule.first_contact(Account.find('TESTNOTE', '555-1'))", "<failed>"},
        {"Rule.first_account(new Address(Address.TYPE_EMAIL, 'a@example.org'))", "<failed>"},
        {"(function () { var a = Account.find('TESTNOTE', '555-1'); a.done(); return Rule.first_account(a); })()",
         "<failed>"},
        {"(function () { var a = new Address(Address.TYPE_EMAIL, 'no address'); return Rule.first_address(a); })()",
         "<failed>"},
        {"Rule.create('x')", "<failed>"},
        {"Rule.find(undefined, 1, 2)", "<failed>"},
        {"Rule.find_default(0, 'x', 0)", "<failed>"},
        {"Rule.first_type(5)", "<failed>"},
        {"Rule.first_type(0)", "<failed>"},
        {"Rule.first_type('x')", "<failed>"},
        {"Rule.first_type(Rule.TYPE_CONTACT, new Array(65).join('c'))", "<failed>"},
        {"Rule.first_type(Rule.TYPE_ACCOUNT, new Array(33).join('t'))", "<failed>"},
        {"Rule.first_type(Rule.TYPE_ADDRESS, 1, new Array(129).join('a'))", "<failed>"},
        {"Rule.first_type(Rule.TYPE_CONTACT, new Array(64).join('c'))", "null"},
        {"Rule.first_default()", "null"},
        {"Rule.first_type(Rule.TYPE_USER)", "null"},
        {"[Rule.COMMIT, Rule.ABANDON, Rule.DELETE, Rule.TYPE_ADDRESS, Rule.TYPE_CONTACT, Rule.TYPE_ACCOUNT,"
         " Rule.TYPE_USER, Rule.ACTION_IGNORE, Rule.ACTION_NOTIFY, Rule.ACTION_FORWARD, Rule.ACTION_FORWARDDELETE,"
         " Rule.TIMING_NOW, Rule.TIMING_DELAYED, Rule.TIMING_FIXED, Rule.TIMES_MAX].join()",
         "1,2,3,1,2,3,4,1,2,3,4,1,2,3,32"},
    };
    // Kept in the order of cases, since the loop below pairs names[i] with cases[i].
    std::vector<std::string> names;
    for (const Case &c : cases)
        names.push_back(eval(c.expression));
    const std::string anonymous = eval("[Rule.create_default(), Rule.first_type(2), Rule.first_default()].join()");
    const std::string noSession = eval("Rule.first_default()");
    const std::string deleted = eval(
        "(function () { var r = Rule.create_default(); r.done(Rule.COMMIT); r = Rule.first_default();"
        " var d = r.done(Rule.DELETE); return [d, Rule.first_default()].join(); })()");
    startSite();
    putAccount(u"alice", "TESTNOTE", "555-1");
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(value(names[i], asAlice), cases[i].text) << cases[i].expression;
    EXPECT_EQ(value(anonymous, sessionOf()), ",,") << "null without a sign-on";
    EXPECT_EQ(value(noSession), "<failed>");
    // Runs after the cases, which expect that no default rule exists. In the joined text the null
    // found after the deletion is empty, which leaves a comma at the end.
    EXPECT_EQ(value(deleted, asAlice), "true,");
    EXPECT_TRUE(rules(u"alice").empty());
}

}  // namespace
