/* The User class over the in-memory user store, as a signed-on
 * administrator, another user and an anonymous session see it: the
 * finders, walking, done() with its flags, the property limits, the
 * password, and records abandoned at the end of a call. */
#include "js_engine.h"

namespace {

using namespace js_test;

// Runs short User scripts under different sessions and compares the text they give. A test hands
// its scripts to eval() first, then calls startUsers(), and then passes the strings eval()
// returned to value() together with a session. startUsers() fills the handles and sessions the
// tests share, so asAdmin, asAlice and stored() are of use only after it. stored() reads a record
// through the engine, which tells what was kept rather than what a script object shows. Scripts of
// one test work on one store, so the order of the value() calls matters.
class JsUser : public JsEval {
protected:
    void SetUp() override
    {
        JsEval::SetUp();
        configure("<users><admin_password type='wstring' value='secret'/></users>");
    }
    // Called by the test itself and not from SetUp(), because the scripts have to be registered
    // with eval() before it. The Administrator password given here has to match the one SetUp()
    // configures.
    void startUsers()
    {
        startWith();
        signOnUsers(&admin, &alice, &bob);
        asAdmin = sessionOf(u"Administrator", u"secret");
        asAlice = sessionOf(u"alice", u"a");
    }
    ZQ_Engine_TableUserEntry stored(const std::u16string &name)
    {
        ZQ_Engine_TableUserEntry e{};
        EXPECT_EQ(userEntry(admin, name, &e), ZQ_RSNoError);
        return e;
    }
    ZQ_Res_Handle admin{}, alice{}, bob{}, asAdmin{}, asAlice{};
};

TEST_F(JsUser, FindersNeedASignedOnAdministrator)
{
    const std::string first = eval("User.first()");
    const std::string found = eval("User.find('alice').name");
    // join() writes null and undefined as empty text, so String is mapped over the results first
    // to tell the two apart.
    const std::string noKey = eval("[User.find(), User.find(undefined), User.find(null)].map(String).join()");
    const std::string missing = eval("User.find('nobody')");
    const std::string existing = eval("User.create('alice')");
    // Where create() gives null for a name already taken, the constructor still gives a User
    // object, but its properties read undefined.
    const std::string newExisting = eval(
        "(function () { var u = new User('alice'); return [u instanceof User, String(u.name), String(u.comment),"
        " String(u.administrator)].join(); })()");
    // Joining 65 empty elements gives 64 characters. A name of that length is answered with
    // undefined like a missing key, not with null like an unknown user.
    const std::string tooLong = eval("User.find(new Array(65).join('x'))");
    const std::string constants = eval("[User.COMMIT, User.ABANDON, User.DELETE].join()");
    startUsers();
    EXPECT_EQ(value(first, asAlice), "null");
    EXPECT_EQ(value(first, sessionOf()), "null");
    EXPECT_EQ(value(first), "<failed>") << "no session: the call fails";
    EXPECT_EQ(value(found, asAdmin), "alice");
    EXPECT_EQ(value(found, asAlice), "<failed>") << "null has no name";
    EXPECT_EQ(value(noKey, asAdmin), "undefined,undefined,undefined");
    EXPECT_EQ(value(missing, asAdmin), "null");
    EXPECT_EQ(value(existing, asAdmin), "null");
    EXPECT_EQ(value(newExisting, asAdmin), "true,undefined,undefined,undefined");
    EXPECT_EQ(value(tooLong, asAdmin), "undefined");
    EXPECT_EQ(value(constants), "1,2,3");
}

TEST_F(JsUser, Walks)
{
    const std::string walk = eval(
        "(function () { var names = []; for (var u = User.first(); u; u = u.next()) names.push(u.name);"
        " return names.join(); })()");
    const std::string back = eval(
        "(function () { var names = []; for (var u = User.last(); u; u = u.prev()) names.push(u.name);"
        " return names.join(); })()");
    // No user is called b: scan() gives the first name from the key on, here bob.
    const std::string scan = eval("User.scan('b').name");
    // next() makes a new object and leaves the one it is called on where it was, so both calls
    // from alice reach bob.
    const std::string twice = eval(
        "(function () { var a = User.find('alice'); var n1 = a.next(), n2 = a.next();"
        " return [n1 !== n2, n1.name, n2.name, a.name].join(); })()");
    startUsers();
    EXPECT_EQ(value(walk, asAdmin), "Administrator,alice,bob");
    EXPECT_EQ(value(back, asAdmin), "bob,alice,Administrator");
    EXPECT_EQ(value(scan, asAdmin), "bob");
    EXPECT_EQ(value(twice, asAdmin), "true,bob,bob,alice");
}

TEST_F(JsUser, DoneFlags)
{
    const std::string create = eval("(function () { var u = User.create('carol'); u.comment = 'new';"
                                    " return String(u.done(User.COMMIT)); })()");
    // done() without a flag abandons. After it the object reads undefined, and the write of 'x' in
    // the comma expression neither throws nor shows. The returned array becomes text with commas
    // between its elements.
    const std::string abandon = eval("(function () { var u = User.find('carol'); u.comment = 'lost'; u.done();"
                                     " return [String(u.name), String(u.comment), (u.comment = 'x', String(u.comment))];"
                                     " })()");
    const std::string badFlag = eval("User.find('carol').done(4)");
    const std::string again = eval("(function () { var u = User.find('carol'); u.done(); u.done(); })()");
    const std::string notAdmin = eval("(function () { var u = User.find('carol'); return u; })()");
    const std::string remove = eval("String(User.find('carol').done(User.DELETE)) + String(User.find('carol'))");
    const std::string leftAttached = eval("(function () { User.find('alice').comment = 'never kept'; return 1; })()");
    startUsers();
    EXPECT_EQ(value(create, asAdmin), "undefined");
    EXPECT_EQ(std::u16string(stored(u"carol").comment), u"new");
    EXPECT_EQ(value(abandon, asAdmin), "undefined,undefined,undefined");
    EXPECT_EQ(std::u16string(stored(u"carol").comment), u"new");
    EXPECT_EQ(value(badFlag, asAdmin), "<failed>");
    EXPECT_EQ(value(again, asAdmin), "<failed>") << "a second done on one object";
    EXPECT_EQ(value(notAdmin, asAlice), "null");
    EXPECT_EQ(value(leftAttached, asAdmin), "1");
    EXPECT_EQ(std::u16string(stored(u"alice").comment), u"");
    // carol is deleted last: badFlag and again look her up, and without her they would fail for a
    // different reason, because null has no done().
    EXPECT_EQ(value(remove, asAdmin), "undefinednull");
    ZQ_Engine_TableUserEntry e{};
    EXPECT_EQ(userEntry(admin, u"carol", &e), ZQ_RSNotFound);
}

TEST_F(JsUser, PropertyLimits)
{
    // A join gives one unit less than the array size: 127 for alice, which is refused, and 126 for
    // bob, which is kept. A refused value leaves the property as it was, and the commit still goes
    // through.
    const std::string write = eval(
        "(function () { var u = User.find('alice');"
        " u.comment = new Array(128).join('c'); u.language = 'abcdefg'; u.done(User.COMMIT);"
        " u = User.find('bob'); u.comment = new Array(127).join('c'); u.language = 'de-CH';"
        " u.administrator = 1; u.inactive = 0; u.failed_logons = -1; u.done(User.COMMIT); })()");
    const std::string read = eval(
        "(function () { var u = User.find('bob'); return [u.comment.length, u.language, u.administrator,"
        " u.inactive, u.failed_logons].join(); })()");
    // last_logon reads as text. Writing -1 changes nothing, so a and b are equal; writing 0 clears
    // it, and it then reads undefined.
    const std::string logon = eval(
        "(function () { var u = User.find('bob'); u.last_logon = 86400; var a = u.last_logon;"
        " u.last_logon = -1; var b = u.last_logon; u.last_logon = 0; return [typeof a, a === b, String(u.last_logon)]"
        ".join(); })()");
    startUsers();
    EXPECT_EQ(value(write, asAdmin), "undefined");
    EXPECT_EQ(std::u16string(stored(u"alice").comment), u"") << "127 units do not fit";
    EXPECT_STREQ(stored(u"alice").language, "");
    EXPECT_EQ(std::u16string(stored(u"bob").comment), std::u16string(126, u'c'));
    EXPECT_STREQ(stored(u"bob").language, "de-CH");
    EXPECT_EQ(stored(u"bob").administrator, 1);
    // The -1 is kept as an unsigned 32-bit number, 4294967295, which the read script gets back as
    // well.
    EXPECT_EQ(stored(u"bob").failedLogonAttempts, 0xffffffffu);
    EXPECT_EQ(value(read, asAdmin), "126,de-CH,true,false,4294967295") << "beyond 31 bits: a number";
    EXPECT_EQ(value(logon, asAdmin), "string,true,undefined");
}

TEST_F(JsUser, Password)
{
    const std::string shown = eval("[String(User.find('alice').password), String(User.create('dave').password)]");
    const std::string same = eval("(function () { var u = User.find('alice'); u.password = '*******'; })()");
    const std::string change = eval(
        "(function () { var u = User.find('alice'); var r = (u.password = 'new'); u.done(User.COMMIT); return r; })()");
    startUsers();
    EXPECT_EQ(value(shown, asAdmin), "*******,undefined");
    EXPECT_EQ(value(same, asAdmin), "undefined");
    ZQ_Res_Handle h{0, 0};
    ASSERT_EQ(signOn(u"alice", u"a", &h), ZQ_RSNoError) << "the asterisks change nothing";
    ZQ_Engine_UserSignOff(h);
    EXPECT_EQ(value(change, asAdmin), "new");
    EXPECT_EQ(signOn(u"alice", u"new", &h), ZQ_RSNoError);
}

}  // namespace
