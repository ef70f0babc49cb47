/* The Session class over engine sessions: one object per session shared by
 * its calls, the engine's own values, sign-on and sign-off, the limits of
 * the preference texts, and what top-level code sees. */
#include <regex>

#include "js_engine.h"
#include "zq_session.h"

namespace {

using namespace js_test;

class JsSession : public JsEval {
protected:

    ZQ_Res_Handle newSession() { return sessionOf(); }
    // Reads a session text through the engine's own interface, not through the script class, so a
    // test can tell what really reached the engine. A null text becomes an empty string.
    std::string engineText(ZQ_Res_Handle s, int32_t element)
    {
        const char *text = nullptr;
        EXPECT_EQ(ZQ_Engine_SessionGet(s, element, &text), ZQ_RSNoError);
        return text ? text : "";
    }
};

TEST_F(JsSession, OneObjectPerSessionSharedByItsCalls)
{
    // This is top-level code of the test script. The object kept outlives the single calls and
    // maps a session's id to the Session object first seen for it; atTop records what the class
    // answers when no session is there.
    body = "var kept = {};\n"
           "var atTop = String(Session.current());\n";
    // The first call in a session stores its object and answers 'new'. Later ones compare by
    // identity, so a second wrapper for the same session would answer 'false' even with equal
    // values.
    const std::string same = eval("(function () { var s = Session.current(); var k = s.id;"
                                  " if (kept[k]) return kept[k] === s; kept[k] = s; return 'new'; })()");
    const std::string top = eval("atTop");
    const std::string construct = eval("new Session(1)");
    startWith();
    ZQ_Res_Handle a = newSession(), b = newSession();
    EXPECT_EQ(value(same, a), "new");
    EXPECT_EQ(value(same, a), "true");
    EXPECT_EQ(value(same, b), "new");
    EXPECT_EQ(value(same, b), "true");
    EXPECT_EQ(value(top), "undefined") << "top-level code has no session";
    EXPECT_EQ(value(construct, a), "<failed>");
    /* The session's end lets its object go; a later session gets its own. */
    ASSERT_EQ(ZQ_Engine_SessionDestroy(a), ZQ_RSNoError);
    // If the ended session's object were handed out again, its id would already be in kept and the
    // answer would not be 'new'.
    EXPECT_EQ(value(same, newSession()), "new");
}

TEST_F(JsSession, EngineValues)
{
    const std::string id = eval("Session.current().id");
    const std::string start = eval("Session.current().start");
    const std::string requests = eval("typeof Session.current().requests");
    const std::string charset = eval("Session.current().charset");
    // String() is needed because joining an array turns undefined into an empty text, which could
    // not be told from an empty user name.
    const std::string anonymous = eval("[String(Session.current().user), String(Session.current().administrator)]");
    // The properties are enumerable ones on the prototype, not on the object itself, so the
    // expected list fixes both their names and their order.
    const std::string keys = eval("Object.keys(Object.getPrototypeOf(Session.current())).join()");
    startWith();
    ZQ_Res_Handle s = newSession();
    const char *engineId = nullptr;
    ASSERT_EQ(ZQ_Engine_SessionInfo(s, &engineId, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              ZQ_RSNoError);
    EXPECT_EQ(value(id, s), engineId);
    EXPECT_TRUE(std::regex_match(value(start, s), std::regex("[A-Z][a-z]+ [0-9]{2}, [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << value(start, s);
    EXPECT_EQ(value(requests, s), "number");
    // The value is set through the engine and read through the script, which shows that the
    // property follows the engine's value rather than a copy made earlier.
    ASSERT_EQ(ZQ_Engine_SessionSet(s, ZQ_ENGINE_SESSION_CHARSET, "ISO-8859-15"), ZQ_RSNoError);
    EXPECT_EQ(value(charset, s), "ISO-8859-15");
    EXPECT_EQ(value(anonymous, s), "undefined,undefined");
    EXPECT_EQ(value(keys, s), "id,start,requests,user,administrator,language,charset,markup");
}

TEST_F(JsSession, SignOnAndOff)
{
    const std::string wrong = eval("Session.current().signOn('alice', 'x') + ':' + String(Session.current().user)");
    const std::string unknown = eval("Session.current().signOn('nobody', 'x')");
    const std::string right = eval("Session.current().signOn('alice', 'a') + ':' + Session.current().user + ':' +"
                                   " Session.current().administrator");
    // signOff() returns nothing, hence the first 'undefined'; the second shows that the user is
    // gone in the same call, without waiting for another request.
    const std::string off = eval("String(Session.current().signOff()) + ':' + String(Session.current().user)");
    configure("<users><admin_password type='wstring' value='secret'/></users>");
    startWith();
    ZQ_Res_Handle admin, alice, bob;
    signOnUsers(&admin, &alice, &bob);
    ZQ_Res_Handle s = newSession();
    EXPECT_EQ(value(wrong, s), "false:undefined");
    EXPECT_EQ(value(unknown, s), "false");
    EXPECT_EQ(value(right, s), "true:alice:false");
    // The engine is asked as well, so that the sign-on is shown to be the session's own state and
    // not just something the script object remembers.
    uint8_t signedOn = 0;
    ASSERT_EQ(ZQ_Engine_SessionInfo(s, nullptr, nullptr, nullptr, &signedOn, nullptr, nullptr, nullptr),
              ZQ_RSNoError);
    EXPECT_EQ(signedOn, 1);
    EXPECT_EQ(value(off, s), "undefined:undefined");
}

TEST_F(JsSession, PreferenceLimits)
{
    // The comma operator drops the assignment's value, which would be the assigned text whatever
    // the setter did. Ending in 0 shows that a text over the limit does not throw; ending in the
    // property reads back what was kept.
    const std::string language7 = eval("(Session.current().language = 'abcdefg', 0)");
    const std::string language6 = eval("(Session.current().language = 'de-CH1', Session.current().language)");
    const std::string charset15 = eval("(Session.current().charset = 'ABCDEFGHIJKLMNO', 0)");
    const std::string charset14 = eval("(Session.current().charset = 'ABCDEFGHIJKLMN', 0)");
    const std::string markup = eval("(Session.current().markup = 'wml', Session.current().markup)");
    startWith();
    ZQ_Res_Handle s = newSession();
    // A known language is set first, so that the refused seven-character text can be shown to
    // leave the old value in place. For the charset no such value is set, so there only the
    // refused text itself is ruled out.
    ASSERT_EQ(ZQ_Engine_SessionSet(s, ZQ_ENGINE_SESSION_LANGUAGE, "en"), ZQ_RSNoError);
    EXPECT_EQ(value(language7, s), "0");
    EXPECT_EQ(engineText(s, ZQ_ENGINE_SESSION_LANGUAGE), "en") << "seven characters are not passed on";
    EXPECT_EQ(value(language6, s), "de-CH1");
    EXPECT_EQ(engineText(s, ZQ_ENGINE_SESSION_LANGUAGE), "de-CH1");
    EXPECT_EQ(value(charset15, s), "0");
    EXPECT_NE(engineText(s, ZQ_ENGINE_SESSION_CHARSET), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(value(charset14, s), "0");
    // Fourteen characters are taken whole and fifteen are not passed on, which puts the limit for
    // a charset exactly between the two, as six and seven do for a language.
    EXPECT_EQ(engineText(s, ZQ_ENGINE_SESSION_CHARSET), "ABCDEFGHIJKLMN");
    EXPECT_EQ(value(markup, s), "wml");
}

}  // namespace
