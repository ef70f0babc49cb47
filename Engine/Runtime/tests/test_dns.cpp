/* Host-name lookups through the DNS cache: a resolver double behind the
 * lookup layer (and the system's resolver for "localhost"), the
 * dispatcher's virtual clock for the age of answers. */
#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "transport_test.h"
#include "zq_dns.h"

namespace {

/* The double's knowledge: names and their answers; "hang.test" never
 * answers until released. */
struct FakeDns {
    // Guards the other members. fakeResolve can still be waiting in one thread while the test goes
    // on in another, so tests take the lock too.
    std::mutex lock;
    std::map<std::string, ZqDnsAnswer> names;
    // Counts calls by the exact spelling that reached the resolver. An answer from the cache
    // leaves the count unchanged.
    std::map<std::string, int> asked;
    std::condition_variable release;
    bool released = false;
};

// The object is created on first use and lives on across tests, which is why SetUp resets its
// contents.
FakeDns &fake()
{
    static FakeDns f;
    return f;
}

in_addr ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

bool fakeResolve(const std::string &name, ZqDnsAnswer *answer)
{
    // A unique_lock is needed because the wait below gives the mutex up while it sleeps. Otherwise
    // one hanging name would block the other lookups.
    std::unique_lock<std::mutex> g(fake().lock);
    // Counted before the outcome is known, so failing and hanging lookups count as well.
    fake().asked[name]++;
    if (name == "hang.test") {
        // The predicate covers spurious wake-ups and a release that came before the wait began.
        fake().release.wait(g, [] { return fake().released; });
        return false;
    }
    auto it = fake().names.find(name);
    if (it == fake().names.end())
        return false;
    *answer = it->second;
    return true;
}

class DnsTest : public TransportTest {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(fake().lock);
            fake().names.clear();
            fake().asked.clear();
            fake().released = false;
            fake().names["three.test"] = {"three.test", {"www.three.test", "THREE-ALIAS.test"},
                                          {ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3")}};
            fake().names["moving.test"] = {"", {}, {ip("10.1.0.1")}};
            // The resolver knows this name, but its 128 characters are too many for the cache.
            fake().names[std::string(128, 'a')] = {"", {}, {ip("10.2.0.1")}};
            // Here the asked name is short and the name inside the answer is the overlong one.
            fake().names["long-alias.test"] = {std::string(128, 'b'), {}, {ip("10.3.0.1")}};
        }
        _ZQ_Engine_DNSResolverSet(fakeResolve);
        TransportTest::SetUp();
    }
    void TearDown() override
    {
        {
            // The flag is set under the lock, so a waiting resolver cannot miss the change between
            // its check and its sleep.
            std::lock_guard<std::mutex> g(fake().lock);
            fake().released = true;
        }
        // Wakes a resolver call still stuck on "hang.test" before the base class tears down the
        // engine.
        fake().release.notify_all();
        _ZQ_Engine_DNSResolverSet(nullptr);
        TransportTest::TearDown();
    }
    int asked(const std::string &name)
    {
        std::lock_guard<std::mutex> g(fake().lock);
        // A name that was not asked yet gets a new entry of 0, so the tests can query it directly.
        return fake().asked[name];
    }
    /* The address text of a lookup, or "" on failure (status in *rs). */
    std::string lookup(const std::string &name, ZQ_RS *rs = nullptr)
    {
        // The lookup rewrites the name in lower case in place, so it gets a writable copy.
        std::string buf = name;
        ZQ_IP_Address a{};
        ZQ_RS r = ZQ_Engine_DNSLookup(&buf[0], &a, nullptr, nullptr);
        if (rs != nullptr)
            *rs = r;
        if (r != ZQ_RSNoError)
            return "";
        EXPECT_EQ(a.port, 0);
        return a.ip;
    }
};

TEST_F(DnsTest, LocalhostThroughTheSystemResolverInLowerCase)
{
    // Takes out the double that SetUp installed, so the system's resolver answers.
    _ZQ_Engine_DNSResolverSet(nullptr);
    char host[] = "LocalHost";
    ZQ_IP_Address a{};
    // A value other than 0 shows that the lookup resets the port itself.
    a.port = 99;
    ASSERT_EQ(ZQ_Engine_DNSLookup(host, &a, nullptr, nullptr), ZQ_RSNoError);
    EXPECT_STREQ(host, "localhost");
    EXPECT_STREQ(a.ip, "127.0.0.1");
    EXPECT_EQ(a.port, 0);
}

TEST_F(DnsTest, RotatesOverAddressesAndAliasesShareTheEntry)
{
    EXPECT_EQ(lookup("three.test"), "10.0.0.1");
    // The other spelling shares the entry and moves the rotation on: addresses 1, 2 and 3, then 1
    // again for the fourth lookup.
    EXPECT_EQ(lookup("THREE.test"), "10.0.0.2");
    /* Aliases come from the cache, in the same rotation. */
    EXPECT_EQ(lookup("www.three.test"), "10.0.0.3");
    EXPECT_EQ(lookup("three-alias.test"), "10.0.0.1");
    EXPECT_EQ(asked("three.test"), 1);
    EXPECT_EQ(asked("www.three.test"), 0);
    EXPECT_EQ(asked("three-alias.test"), 0);
}

TEST_F(DnsTest, FailuresAlertAndAreNotCached)
{
    struct Case {
        std::string name;
        ZQ_RS expect;
    } cases[] = {
        {"unknown.test", ZQ_RSNotFound},
        {std::string(128, 'a'), ZQ_RSBufferOverflow}, /* known, but too long to keep */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the alerts of the case before, so that the one found below belongs to this name.
        capturedAlerts().clear();
        for (int round = 1; round <= 2; round++) {
            ZQ_RS rs = ZQ_RSNoError;
            EXPECT_EQ(lookup(c.name, &rs), "");
            EXPECT_EQ(rs, c.expect);
            EXPECT_EQ(asked(c.name), round); /* asked again every time */
        }
        const CapturedAlert *a = findAlert("DNS", 44);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->level, 2);
        EXPECT_EQ(a->params, (std::vector<std::string>{c.name, ZQ_RS_ToString(c.expect)}));
    }
}

TEST_F(DnsTest, OverlongAliasFailsButTheEntryStays)
{
    ZQ_RS rs = ZQ_RSNoError;
    // The first lookup reports the overflow but keeps the entry. The second is served from the
    // cache, as the count of 1 shows.
    EXPECT_EQ(lookup("long-alias.test", &rs), "");
    EXPECT_EQ(rs, ZQ_RSBufferOverflow);
    EXPECT_EQ(lookup("long-alias.test"), "10.3.0.1");
    EXPECT_EQ(asked("long-alias.test"), 1);
}

TEST_F(DnsTest, ResolverThatNeverAnswersFailsWithinTheLimit)
{
    // Shortens the wait so that the test does not sit out the normal limit.
    _ZQ_Engine_DNSTimeLimitSet(200);
    ZQ_RS rs = ZQ_RSNoError;
    EXPECT_EQ(lookup("hang.test", &rs), "");
    // Running out of time looks to the caller like an unknown name, with the same status and
    // alert.
    EXPECT_EQ(rs, ZQ_RSNotFound);
    const CapturedAlert *a = findAlert("DNS", 44);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->params[0], "hang.test");
    /* The engine goes on: other names still resolve. */
    EXPECT_EQ(lookup("moving.test"), "10.1.0.1");
}

TEST_F(DnsTest, OldAnswersAreLookedUpAgain)
{
    ZQ_Engine_ClockVirtual(TRUE);
    EXPECT_EQ(lookup("moving.test"), "10.1.0.1");
    {
        // Changes the answer behind the cache's back. The old address coming back proves that the
        // cache answered.
        std::lock_guard<std::mutex> g(fake().lock);
        fake().names["moving.test"].addresses = {ip("10.1.0.2")};
    }
    ZQ_Engine_ClockAdvance(3599, 0);
    EXPECT_EQ(lookup("moving.test"), "10.1.0.1");
    EXPECT_EQ(asked("moving.test"), 1);
    // The answer is now 3600 seconds old. At 3599 it was still used, so the limit lies exactly
    // here.
    ZQ_Engine_ClockAdvance(1, 0);
    EXPECT_EQ(lookup("moving.test"), "10.1.0.2"); /* the server moved */
    EXPECT_EQ(asked("moving.test"), 2);
    /* A refresh that fails keeps the answer it had. */
    {
        std::lock_guard<std::mutex> g(fake().lock);
        fake().names.erase("moving.test");
    }
    // Makes the refreshed answer old again. The resolver is asked a third time and fails, but the
    // old address is returned without an alert.
    ZQ_Engine_ClockAdvance(3600, 0);
    capturedAlerts().clear();
    EXPECT_EQ(lookup("moving.test"), "10.1.0.2");
    EXPECT_EQ(asked("moving.test"), 3);
    EXPECT_EQ(findAlert("DNS", 44), nullptr);
}

TEST_F(DnsTest, NotInitializedAfterStop)
{
    ASSERT_EQ(_ZQ_Engine_DNSLibStop(), ZQ_RSNoError);
    ZQ_RS rs = ZQ_RSNoError;
    EXPECT_EQ(lookup("three.test", &rs), "");
    EXPECT_EQ(rs, ZQ_RSNotInitialized);
    // Starts the cache again, since TearDown expects the state that SetUp made.
    ASSERT_EQ(_ZQ_Engine_DNSLibStart(), ZQ_RSNoError);
}

}  // namespace
