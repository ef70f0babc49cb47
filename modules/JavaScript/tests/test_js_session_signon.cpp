/* Session.signOn() in a session signed on already: a failed one leaves the
 * session as it was (the Password page checks the current password so),
 * and the signed-on user's own password given wrong is counted like any
 * failed sign-on of the name (it delays strangers' sign-ons of it, not the
 * session she signed on in); a successful one of another user changes the
 * session's user. */
#include "js_engine.h"
#include "zq_session.h"

namespace {

using namespace js_test;

class JsSessionSignOn : public JsEval {
protected:
    std::string user(ZQ_Res_Handle s)
    {
        const ZQ_WCHAR *name = nullptr;
        uint8_t signedOn = 0;
        EXPECT_EQ(ZQ_Engine_SessionInfo(s, nullptr, nullptr, nullptr, &signedOn, &name, nullptr, nullptr),
                  ZQ_RSNoError);
        return signedOn && name != nullptr ? std::string(name, name + std::char_traits<char16_t>::length(name))
                                           : "(none)";
    }
};

TEST_F(JsSessionSignOn, AFailedSignOnLeavesTheSessionAsItWas)
{
    const std::string ownWrong = eval("Session.current().signOn('alice', 'typo') + ':' + Session.current().user");
    const std::string otherWrong = eval("Session.current().signOn('bob', 'typo') + ':' + Session.current().user");
    const std::string unknown = eval("Session.current().signOn('nobody', 'x') + ':' + Session.current().user");
    const std::string ownRight = eval("Session.current().signOn('alice', 'a') + ':' + Session.current().user");
    const std::string otherRight = eval("Session.current().signOn('bob', 'b') + ':' + Session.current().user");
    configure("<users><admin_password type='wstring' value='secret'/></users>");
    startWith();
    ZQ_Res_Handle admin, alice, bob;
    signOnUsers(&admin, &alice, &bob);
    const ZQ_Res_Handle s = sessionOf(u"alice", u"a");
    /* Her own password given wrong, many times over: the session stays
     * hers, and the failures are counted. */
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(value(ownWrong, s), "false:alice") << i;
    EXPECT_EQ(value(otherWrong, s), "false:alice");
    EXPECT_EQ(value(unknown, s), "false:alice");
    EXPECT_EQ(user(s), "alice");
    const ZQ_Res_Handle fresh = sessionOf();
    EXPECT_EQ(ZQ_Engine_SessionSignOn(fresh, u"alice", u"a"), ZQ_RSNotAllowed) << "a stranger's sign-on is delayed";
    EXPECT_EQ(value(ownRight, s), "true:alice");
    EXPECT_EQ(value(otherRight, s), "true:bob");
    EXPECT_EQ(user(s), "bob");
}

/* The User class takes passwords of up to 256 characters; a longer one is
 * refused with the reason, which the script may catch, and changes
 * nothing. */
TEST_F(JsSessionSignOn, AUsersPasswordLongerThanTheStoreTakesIsRefusedWithTheReason)
{
    const std::string set = eval(
        "(function () { var u = User.find('alice'); var out;"
        " try { u.password = new Array(258).join('p'); out = 'taken'; } catch (e) { out = String(e.message); }"
        " u.done(User.COMMIT); return out; })()");
    const std::string longest = eval(
        "(function () { var u = User.find('alice'); u.password = new Array(257).join('\\u20ac');"
        " u.done(User.COMMIT); return 'taken'; })()");
    configure("<users><admin_password type='wstring' value='secret'/></users>");
    startWith();
    ZQ_Res_Handle admin, alice, bob;
    signOnUsers(&admin, &alice, &bob);
    const ZQ_Res_Handle s = sessionOf(u"Administrator", u"secret");
    EXPECT_EQ(value(set, s), "the password is longer than 256 characters");
    EXPECT_EQ(ZQ_Engine_SessionSignOn(sessionOf(), u"alice", u"a"), ZQ_RSNoError) << "unchanged";
    EXPECT_EQ(value(longest, s), "taken");
    EXPECT_EQ(ZQ_Engine_SessionSignOn(sessionOf(), u"alice", std::u16string(256, u'\u20ac').c_str()), ZQ_RSNoError);
}

}  // namespace
