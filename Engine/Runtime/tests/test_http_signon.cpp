/* Basic sign-ons of the HTTP server over real sockets: the 401 answer with
 * its challenge, the alerts that name the client's address, the lock on
 * an address after repeated failures (on the virtual clock), sign-ons
 * taking turns with other requests, and the times a sign-on that waits for
 * its check asks again. */
#include "http_signon.h"
#include "http_test.h"

namespace {

/* The user's files: the session's user, or 401 without one. */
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

const char kRight[] = "YWxpY2U6c2VjcmV0";   /* alice:secret */
const char kWrong[] = "YWxpY2U6d3Jvbmc=";   /* alice:wrong */
const char kStranger[] = "bWFsbG9yeTp4";    /* mallory:x */

class HttpSignOnTest : public HttpTest {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        script = answerSignedOn;
        ZQ_Engine_ClockVirtual(TRUE);
    }
    /* A request for the files from the address (on the loopback network),
     * with Basic credentials unless none are given. */
    std::string from(const char *address, const char *credentials)
    {
        const int fd = connectClientFrom(address);
        std::string request = "GET /t/files HTTP/1.0\r\nAccept: text/html\r\n";
        if (credentials != nullptr)
            request += std::string("Authorization: Basic ") + credentials + "\r\n";
        sendAll(fd, request + "\r\n");
        EXPECT_TRUE(runUntil([fd] { return serverClosed(fd); }));
        return readAll(fd);
    }
    static std::string status(const std::string &r) { return r.substr(0, r.find("\r\n")); }
    static size_t count(uint32_t id)
    {
        size_t n = 0;
        for (const CapturedAlert &a : capturedAlerts())
            n += a.module == "HTTP" && a.id == id ? 1 : 0;
        return n;
    }
};

TEST_F(HttpSignOnTest, FailuresAreAnswered401WithAChallengeAndAlertedWithTheAddress)
{
    struct Case {
        const char *credentials;
        const char *status;
        std::vector<std::string> alert; /* of id 95; empty: none */
    } cases[] = {
        {nullptr, "HTTP/1.0 401 Error response", {}},
        {kWrong, "HTTP/1.0 401 Error response", {"127.0.0.1", "alice", "Not authenticated"}},
        {kStranger, "HTTP/1.0 401 Error response", {"127.0.0.1", "mallory", "Not found"}},
        {kRight, "HTTP/1.0 200 OK", {}},
    };
    for (const Case &c : cases) {
        capturedAlerts().clear();
        std::string r = from("127.0.0.1", c.credentials);
        EXPECT_EQ(status(r), c.status) << r;
        if (r.rfind("HTTP/1.0 401", 0) == 0) {
            EXPECT_EQ(header(r, "WWW-Authenticate"), "Basic realm=\"qvl\", charset=\"UTF-8\"");
            EXPECT_EQ(header(r, "Set-Cookie"), "");
            EXPECT_EQ(body(r), "Not authenticated");
        }
        const CapturedAlert *a = findAlert("HTTP", 95);
        if (c.alert.empty()) {
            EXPECT_EQ(a, nullptr);
        } else {
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->level, 2);
            EXPECT_EQ(a->params, c.alert);
        }
    }
}

TEST_F(HttpSignOnTest, RepeatedFailuresLockTheAddressOut)
{
    struct Step {
        int32_t after;           /* seconds to wait first */
        const char *address;
        const char *credentials;
        bool served;
        size_t failures;         /* alerts 95 so far */
        std::vector<std::string> locked; /* alert 96 of this step; empty: none */
    } steps[] = {
        {0, "127.0.0.1", kWrong, false, 1, {}},
        {0, "127.0.0.1", kWrong, false, 2, {}},
        {0, "127.0.0.1", kStranger, false, 3, {}},
        {0, "127.0.0.1", kWrong, false, 4, {}},
        {0, "127.0.0.1", kWrong, false, 5, {"127.0.0.1", "60", "5"}},
        /* Locked: even the right password is not tried, nor alerted; the
         * answer says that sign-on is delayed. */
        {0, "127.0.0.1", kRight, false, 5, {}},
        {58, "127.0.0.1", kRight, false, 5, {}},
        /* Other addresses are not locked. */
        {0, "127.0.0.2", kRight, true, 5, {}},
        {3, "127.0.0.1", kRight, true, 5, {}},
        /* The success forgot the failures: five more for the next lock. */
        {0, "127.0.0.1", kWrong, false, 6, {}},
        {0, "127.0.0.1", kWrong, false, 7, {}},
        {0, "127.0.0.1", kWrong, false, 8, {}},
        {0, "127.0.0.1", kWrong, false, 9, {}},
        {0, "127.0.0.1", kWrong, false, 10, {"127.0.0.1", "60", "5"}},
        /* A failure right after a lock locks again, twice as long. */
        {61, "127.0.0.1", kWrong, false, 11, {"127.0.0.1", "120", "6"}},
        {61, "127.0.0.1", kRight, false, 11, {}},
        {61, "127.0.0.1", kRight, true, 11, {}},
    };
    int n = 0;
    size_t failuresBefore = 0;
    for (const Step &s : steps) {
        n++;
        ZQ_Engine_ClockAdvance(s.after, 0);
        size_t locks = count(96);
        std::string r = from(s.address, s.credentials);
        /* Refused without a try (no failure counted): the delay's own
         * answer. */
        const bool delayed = !s.served && s.failures == failuresBefore;
        failuresBefore = s.failures;
        EXPECT_EQ(r.rfind(s.served ? "HTTP/1.0 200 OK" : delayed ? "HTTP/1.1 429" : "HTTP/1.0 401", 0), 0u)
            << "step " << n << "\n" << r;
        EXPECT_EQ(count(95), s.failures) << "step " << n;
        EXPECT_EQ(count(96), locks + (s.locked.empty() ? 0 : 1)) << "step " << n;
        if (!s.locked.empty() && count(96) > locks) {
            const CapturedAlert *lock = nullptr;
            for (const CapturedAlert &a : capturedAlerts())
                lock = a.module == "HTTP" && a.id == 96 ? &a : lock;
            EXPECT_EQ(lock->level, 2) << "step " << n;
            EXPECT_EQ(lock->params, s.locked) << "step " << n;
        }
    }
}

TEST_F(HttpSignOnTest, FailuresAreForgottenAfterTwoQuietHours)
{
    for (int i = 0; i < 4; i++)
        from("127.0.0.1", kWrong);
    ZQ_Engine_ClockAdvance(HTTP_SIGNON_FORGET_SECS, 0);
    for (int i = 0; i < 4; i++)
        from("127.0.0.1", kWrong);
    EXPECT_EQ(count(96), 0u);
    EXPECT_EQ(status(from("127.0.0.1", kRight)), "HTTP/1.0 200 OK");
}

TEST_F(HttpSignOnTest, SignOnsTakeTurnsWhileOtherRequestsComeOn)
{
    /* A request without a sign-on, three sign-ons, then another request
     * without one, all waiting to be taken. */
    auto request = [this](const std::string &path, const char *credentials) {
        int fd = connectClient();
        std::string head = "GET " + path + " HTTP/1.0\r\n";
        if (credentials != nullptr)
            head += std::string("Authorization: Basic ") + credentials + "\r\n";
        sendAll(fd, head + "\r\n");
        return fd;
    };
    std::vector<int> all = {request("/t/first", nullptr)};
    std::vector<int> signOns;
    for (int i = 0; i < 3; i++) {
        signOns.push_back(request("/t/s" + std::to_string(i), kRight));
        all.push_back(signOns.back());
    }
    all.push_back(request("/t/plain", nullptr));
    EXPECT_TRUE(runUntil([&] {
        bool closed = true;
        for (int fd : all)
            closed = closed && serverClosed(fd);
        return closed;
    }));
    /* The second request without a sign-on did not wait for them; they
     * went on in the order they came, each signed on. */
    EXPECT_EQ(seenPaths, (std::vector<std::string>{"/t/first", "/t/plain", "/t/s0", "/t/s1", "/t/s2"}));
    for (int fd : signOns) {
        std::string r = readAll(fd);
        EXPECT_EQ(status(r), "HTTP/1.0 200 OK") << r;
        EXPECT_NE(header(r, "Set-Cookie"), "");
    }
}

/* A user layer whose check of alice's password is derived elsewhere: it
 * answers ZQ_RSOperationPending to the first kPendingAsks asks of a sign-on
 * that may wait, each ask costing the dispatcher's clock what askCost says
 * for it, and records when each ask came. */
constexpr size_t kPendingAsks = 6;
std::vector<int64_t> askTimes;
std::vector<int32_t> askCost;

int64_t clockMicros()
{
    ZQ_Time now;
    ZQ_Engine_ClockNow(&now);
    return static_cast<int64_t>(now.secs) * 1000000 + now.msecs;
}

ZQ_RS pendingSignOn(ZQ_Res_Handle session, const ZQ_WCHAR *key, const ZQ_WCHAR *password, ZQ_Res_Handle *handle,
                    uint8_t *admin)
{
    if (!ZQ_Engine_SessionSignOnMayWait())
        return storeSignOn(session, key, password, handle, admin);
    const size_t n = askTimes.size();
    askTimes.push_back(clockMicros());
    ZQ_Engine_ClockAdvance(0, n < askCost.size() ? askCost[n] : 0);
    return n < kPendingAsks ? ZQ_RSOperationPending : storeSignOn(session, key, password, handle, admin);
}

TEST_F(HttpSignOnTest, AWaitingSignOnAsksAgainOnTimesThatItsAsksDoNotMove)
{
    _ZQ_Engine_Hooks.userSignOn = pendingSignOn;
    struct Case {
        const char *name;
        const char *address;
        std::vector<int32_t> cost; /* of each ask, microseconds */
        std::vector<int64_t> due; /* each ask after the first, from the first's start */
    } cases[] = {
        {"free", "127.0.0.21", {}, {2000, 6000, 14000, 30000, 62000, 126000}},
        {"costly", "127.0.0.22", {700, 700, 700, 700, 700, 700, 700}, {2000, 6000, 14000, 30000, 62000, 126000}},
        /* An ask ends past the next one's time: that one is left out, the
         * rest keep their times. */
        {"late", "127.0.0.23", {0, 5000}, {2000, 14000, 30000, 62000, 126000, 190000}},
        {"lateFirst", "127.0.0.24", {3000}, {6000, 14000, 30000, 62000, 126000, 190000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        askTimes.clear();
        askCost = c.cost;
        EXPECT_EQ(status(from(c.address, kWrong)), "HTTP/1.0 401 Error response");
        ASSERT_EQ(askTimes.size(), kPendingAsks + 1);
        /* The dispatcher's wait counts in milliseconds: an ask may come
         * up to one after its time, never before it, and no lateness adds
         * to the next. */
        for (size_t i = 1; i < askTimes.size(); i++) {
            const int64_t after = askTimes[i] - askTimes[0];
            EXPECT_GE(after, c.due[i - 1]) << "ask " << i;
            EXPECT_LE(after, c.due[i - 1] + 1000) << "ask " << i;
        }
    }
}

/* Other work that holds the dispatcher past an ask's time (here a task
 * of 3.5 ms, due just before the third ask): that ask comes late, and the
 * next one a whole step after it rather than on its time, so that waiting
 * sign-ons ask no more often while the dispatcher is behind. */
TEST_F(HttpSignOnTest, AnAskThatCameLateHasTheNextAWholeStepAfterIt)
{
    struct Holder {
        static ZQ_RS ask(ZQ_Res_Handle session, const ZQ_WCHAR *key, const ZQ_WCHAR *password, ZQ_Res_Handle *handle,
                         uint8_t *admin)
        {
            /* At the second ask (2 ms), a task due at 5 ms, before the
             * third ask's time (6 ms). */
            if (ZQ_Engine_SessionSignOnMayWait() && askTimes.size() == 1) {
                ZQ_Res_Handle timer{0, 0};
                EXPECT_EQ(ZQ_Engine_TimerCreate(0, 3000, holdTask, nullptr, &timer), ZQ_RSNoError);
            }
            return pendingSignOn(session, key, password, handle, admin);
        }
        static void holdTask(void *) { ZQ_Engine_ClockAdvance(0, 3500); }
    };
    _ZQ_Engine_Hooks.userSignOn = Holder::ask;
    askTimes.clear();
    askCost.clear();
    EXPECT_EQ(status(from("127.0.0.25", kWrong)), "HTTP/1.0 401 Error response");
    ASSERT_EQ(askTimes.size(), kPendingAsks + 1);
    const int64_t late = askTimes[2] - askTimes[0];
    EXPECT_GT(late, 6000 + HTTP_SIGNON_AGAIN_LATE_MICROS) << "the third ask came late";
    /* The fourth: a step of 8 ms after the third, not on its time (14 ms). */
    EXPECT_GE(askTimes[3] - askTimes[2], 8000);
    EXPECT_LE(askTimes[3] - askTimes[2], 9000);
}

TEST_F(HttpSignOnTest, HandlersOwn401CarriesTheChallengeUnlessItHasOne)
{
    struct Case {
        const char *own; /* the handler's WWW-Authenticate, or none */
        const char *expect;
    } cases[] = {
        {nullptr, "Basic realm=\"qvl\", charset=\"UTF-8\""},
        {"Digest realm=\"x\", nonce=\"1\"", "Digest realm=\"x\", nonce=\"1\""},
    };
    for (const Case &c : cases) {
        const char *own = c.own;
        script = [own](const Call &call) {
            call.resp->resCode = 401;
            call.resp->resText = "Who are you";
            call.resp->content.type = "text/html";
            if (own != nullptr)
                call.respHdrs->hdr[ZQ_HTTP_HDR_WWW_AUTHENTICATE] = own;
            ASSERT_EQ(ZQ_Engine_CommandResponseStart(call.instance), ZQ_RSNoError);
            ZQ_Res_Handle inst = call.instance;
            writes.then = [inst] { ZQ_Engine_CommandResponseFinish(inst); };
            ASSERT_EQ(ZQ_Engine_CommandResponseWriteData(call.instance, 2, "no", writeDone, &writes), ZQ_RSNoError);
        };
        std::string r = from("127.0.0.1", nullptr);
        EXPECT_EQ(status(r), "HTTP/1.0 401 Who are you");
        EXPECT_EQ(header(r, "WWW-Authenticate"), c.expect);
        EXPECT_EQ(header(r, "Set-Cookie"), "");
    }
}

}  // namespace
