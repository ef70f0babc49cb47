/* Basic credentials as the HTTP server hands them to the sign-on: read as
 * UTF-8 (RFC 7617, what browsers and curl send), a byte that is no part of
 * a UTF-8 character as Latin-1; passwords of up to
 * ZQ_ENGINE_HTTP_PASSWORD_MAX units whole, a longer one refused without a
 * try. Over real sockets, with a user layer that keeps what it was given. */
#include "http_signon.h"
#include "http_test.h"
#include "zq_text.h"

namespace {

std::u16string givenUser, givenPassword;
const std::u16string *rightPassword = nullptr;

ZQ_RS keepingSignOn(ZQ_Res_Handle, const ZQ_WCHAR *key, const ZQ_WCHAR *password, ZQ_Res_Handle *handle,
                    uint8_t *admin)
{
    givenUser = key != nullptr ? key : u"";
    givenPassword = password != nullptr ? password : u"";
    if (rightPassword == nullptr || givenPassword != *rightPassword)
        return ZQ_RSNotAuthenticated;
    *handle = ZQ_Res_Handle{1, 1};
    if (admin != nullptr)
        *admin = 0;
    return ZQ_RSNoError;
}

void answerSignedOn(const Call &c)
{
    uint8_t signedOn = 0;
    ASSERT_EQ(ZQ_Engine_SessionInfo(c.session, nullptr, nullptr, nullptr, &signedOn, nullptr, nullptr, nullptr),
              ZQ_RSNoError);
    if (signedOn)
        answerText(c, u"files");
    else
        ZQ_Engine_CommandResponseError(c.instance, ZQ_Engine_CommandErrorFromRS(ZQ_RSNotAuthenticated));
}

std::string base64(const std::string &text)
{
    std::vector<char> out(text.size() * 2 + 8);
    uint32_t used = 0;
    EXPECT_EQ(ZQ_UU_EncodeLine(static_cast<uint32_t>(text.size()), text.data(), static_cast<uint32_t>(out.size()),
                               out.data(), &used),
              ZQ_RSNoError);
    return std::string(out.data(), used);
}

template <class Text>
Text repeated(const Text &piece, size_t times)
{
    Text out;
    for (size_t i = 0; i < times; i++)
        out += piece;
    return out;
}

class HttpCredentialsTest : public HttpTest {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        _ZQ_Engine_Hooks.userSignOn = keepingSignOn;
        script = answerSignedOn;
        ZQ_Engine_ClockVirtual(TRUE);
    }
    void TearDown() override
    {
        rightPassword = nullptr;
        HttpTest::TearDown();
    }
    /* A request with the Basic credentials "user:password" (bytes as given). */
    std::string signOn(const std::string &credentials)
    {
        givenUser.clear();
        givenPassword.clear();
        return exchange("GET /t/files HTTP/1.0\r\nAuthorization: Basic " + base64(credentials) + "\r\n\r\n");
    }
};

TEST_F(HttpCredentialsTest, AreReadAsUtf8AndOtherBytesAsLatin1)
{
    const struct {
        const char *name;
        std::string sent;          /* the password's bytes */
        std::u16string password;   /* what the user store is given */
    } cases[] = {
        {"UTF-8", "Gr\xC3\xBC\xC3\x9F" "e-Passwort-1\xE2\x82\xAC", u"Grüße-Passwort-1€"},
        {"Latin-1", "Gr\xFC\xDF" "e-Passwort-12", u"Grüße-Passwort-12"},
        {"beyond the first plane", "smile-\xF0\x9F\x98\x80-pass", u"smile-\U0001F600-pass"},
        {"a stray byte among UTF-8", "caf\xC3\xA9-\xE9t\xE9", u"café-été"},
        {"a sequence cut at the end", "pass-\xE2\x82", u"pass-\u00E2\u0082"},
        {"an encoded surrogate", "x\xED\xA0\x80y", u"x\u00ED\u00A0\u0080y"},
        {"ASCII", "secret", u"secret"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rightPassword = &c.password;
        const std::string r = signOn("alice:" + c.sent);
        EXPECT_EQ(r.rfind("HTTP/1.0 200 OK", 0), 0u) << r;
        EXPECT_EQ(givenPassword, c.password);
        EXPECT_EQ(givenUser, u"alice");
    }
    /* The user name too; a failure's alert shows it in UTF-8. */
    const std::u16string right = u"right-password";
    rightPassword = &right;
    capturedAlerts().clear();
    const std::string r = signOn("j\xC3\xBCrgen:wrong-password");
    EXPECT_EQ(r.rfind("HTTP/1.0 401", 0), 0u) << r;
    EXPECT_EQ(givenUser, u"jürgen");
    const CapturedAlert *a = findAlert("HTTP", 95);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->params, (std::vector<std::string>{"127.0.0.1", "j\xC3\xBCrgen", "Not authenticated"}));
}

TEST_F(HttpCredentialsTest, PasswordsUpToTheLongestAreWholeALongerOneIsRefusedWithoutATry)
{
    static_assert(ZQ_ENGINE_HTTP_PASSWORD_MAX >= 128, "passwords a user may type");
    const struct {
        const char *name;
        std::string sent;
        std::u16string password;
    } cases[] = {
        {"40 characters", repeated<std::string>("pass", 10), repeated<std::u16string>(u"pass", 10)},
        {"the longest, ASCII", std::string(ZQ_ENGINE_HTTP_PASSWORD_MAX, 'p'),
         std::u16string(ZQ_ENGINE_HTTP_PASSWORD_MAX, u'p')},
        {"the longest, three bytes each", repeated<std::string>("\xE2\x82\xAC", ZQ_ENGINE_HTTP_PASSWORD_MAX),
         std::u16string(ZQ_ENGINE_HTTP_PASSWORD_MAX, u'€')},
        {"128 characters beyond the first plane", repeated<std::string>("\xF0\x9F\x98\x80", 128),
         repeated<std::u16string>(u"\U0001F600", 128)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rightPassword = &c.password;
        const std::string r = signOn("alice:" + c.sent);
        EXPECT_EQ(r.rfind("HTTP/1.0 200 OK", 0), 0u) << r;
        EXPECT_EQ(givenPassword, c.password);
    }
    /* One unit more: refused without a try (a cut password could be
     * another's), and counted as a failure. */
    const std::u16string longest(ZQ_ENGINE_HTTP_PASSWORD_MAX, u'p');
    rightPassword = &longest;
    capturedAlerts().clear();
    const std::string r = signOn("alice:" + std::string(ZQ_ENGINE_HTTP_PASSWORD_MAX + 1, 'p'));
    EXPECT_EQ(r.rfind("HTTP/1.0 401", 0), 0u) << r;
    EXPECT_EQ(givenPassword, u"") << "the user store was not asked";
    const CapturedAlert *a = findAlert("HTTP", 95);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->params, (std::vector<std::string>{"127.0.0.1", "alice", "Buffer overflow"}));
}

/* While sign-ons from the address are delayed, a request with credentials
 * (right or wrong: they are not tried) gets the delay's own answer: 429,
 * Retry-After with the seconds left and a page that says for how long. */
TEST_F(HttpCredentialsTest, ADelayedSignOnIsAnsweredWithTheTimeLeft)
{
    const std::u16string right = u"secret";
    rightPassword = &right;
    for (int i = 0; i < HTTP_SIGNON_FAILURES; i++)
        EXPECT_EQ(signOn("alice:wrong").rfind("HTTP/1.0 401", 0), 0u);
    const struct {
        int32_t after;
        const char *method;
        const char *retryAfter;
        const char *line; /* none for HEAD */
    } cases[] = {
        {0, "GET", "60", "try again in 60 seconds."},
        {59, "GET", "1", "try again in 1 second."},
        {0, "HEAD", "1", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.retryAfter);
        ZQ_Engine_ClockAdvance(c.after, 0);
        givenPassword.clear();
        const std::string r = exchange(std::string(c.method) + " /t/files HTTP/1.1\r\nHost: h\r\nAuthorization: Basic " +
                                       base64("alice:secret") + "\r\n\r\n");
        EXPECT_EQ(r.rfind("HTTP/1.1 429 Too Many Requests\r\n", 0), 0u) << r;
        EXPECT_EQ(header(r, "Retry-After"), c.retryAfter);
        EXPECT_EQ(header(r, "WWW-Authenticate"), "");
        EXPECT_EQ(header(r, "Cache-Control"), "no-store");
        EXPECT_EQ(givenPassword, u"") << "not tried";
        if (c.line != nullptr) {
            EXPECT_NE(body(r).find("<p id='message'>Sign-on is delayed after repeated failed attempts: " +
                                   std::string(c.line) + "</p>"),
                      std::string::npos)
                << r;
            EXPECT_EQ(header(r, "Content-Length"), std::to_string(body(r).size()));
        } else {
            EXPECT_EQ(body(r), "");
        }
    }
    /* Over: the right password signs on; a lock of two minutes says
     * minutes. */
    ZQ_Engine_ClockAdvance(1, 0);
    EXPECT_EQ(signOn("alice:secret").rfind("HTTP/1.0 200 OK", 0), 0u);
    for (int i = 0; i < HTTP_SIGNON_FAILURES; i++)
        signOn("alice:wrong");
    ZQ_Engine_ClockAdvance(HTTP_SIGNON_LOCK_SECS + 1, 0);
    signOn("alice:wrong"); /* right after the lock: locked again, twice as long */
    const std::string r = signOn("alice:secret");
    EXPECT_EQ(header(r, "Retry-After"), "120") << r;
    EXPECT_NE(body(r).find("try again in 2 minutes."), std::string::npos) << r;
}

}  // namespace
