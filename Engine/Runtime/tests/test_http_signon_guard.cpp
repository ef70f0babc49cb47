/* A session acts for its user as the user layer has the user now, and the
 * sign-on guard's memory, over real sockets: a session whose user's
 * sign-on ended is ended at its next request and its rights follow the
 * user's; a user's success forgets only the failures from its own address;
 * the addresses users signed on from outlive a restart of the server in
 * their file. The clock is virtual. */
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <chrono>
#include <thread>

#include "http_signon.h"
#include "http_signon_known.h"
#include "http_test.h"
#include "zq_session.h"

namespace {

/* The session's id, whether it is signed on and as an administrator. */
void answerWho(const Call &c)
{
    const char *id = nullptr;
    uint8_t signedOn = 0, isAdmin = 0;
    ASSERT_EQ(ZQ_Engine_SessionInfo(c.session, &id, nullptr, nullptr, &signedOn, nullptr, &isAdmin, nullptr),
              ZQ_RSNoError);
    if (!signedOn) {
        ZQ_Engine_CommandResponseError(c.instance, ZQ_Engine_CommandErrorFromRS(ZQ_RSNotAuthenticated));
        return;
    }
    const std::string text = std::string(id) + (isAdmin ? " administrator" : " user");
    answerText(c, std::u16string(text.begin(), text.end()));
}

const char kRight[] = "YWxpY2U6c2VjcmV0"; /* alice:secret */
const char kWrong[] = "YWxpY2U6d3Jvbmc="; /* alice:wrong */

class HttpSignOnGuard : public HttpTest {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        script = answerWho;
        ZQ_Engine_ClockVirtual(TRUE);
    }
    /* A request from the address (on the loopback network) with the extra
     * header lines; the answer. */
    std::string from(const char *address, const std::string &more)
    {
        const int fd = connectClientFrom(address);
        sendAll(fd, "GET /t/who HTTP/1.0\r\nAccept: text/html\r\n" + more + "\r\n");
        EXPECT_TRUE(runUntil([fd] { return serverClosed(fd); }));
        return readAll(fd);
    }
    static std::string basic(const char *credentials)
    {
        return std::string("Authorization: Basic ") + credentials + "\r\n";
    }
    static std::string status(const std::string &r) { return r.substr(0, r.find("\r\n")); }
    /* A sign-on of a name locked for strangers: told to come back later. */
    static constexpr const char *kDelayed = "HTTP/1.1 429 Too Many Requests";
    /* The server stopped and started again (the sessions stay). */
    void restartServer()
    {
        ASSERT_EQ(_ZQ_Engine_HTTPLibStop(), ZQ_RSNoError);
        ZQ_Engine_ConfigSetString("/engine/http/signon_addresses_file", httpSignOnFile.c_str());
        ASSERT_EQ(_ZQ_Engine_HTTPLibStart(), ZQ_RSNoError);
        port = listenerPort();
        ASSERT_NE(port, 0);
    }
    /* Five wrong passwords of alice from five strangers' addresses: her
     * name is locked for strangers. */
    void strangersGuess(int first = 20)
    {
        for (int n = first; n < first + 5; n++)
            EXPECT_EQ(status(from(("127.0.0." + std::to_string(n)).c_str(), basic(kWrong))),
                      "HTTP/1.0 401 Error response");
    }
};

TEST_F(HttpSignOnGuard, ASessionFollowsItsUsersSignOn)
{
    std::string r = from("127.0.0.1", basic(kRight));
    ASSERT_EQ(status(r), "HTTP/1.0 200 OK") << r;
    const std::string id = body(r).substr(0, body(r).find(' '));
    const std::string cookie = "Cookie: VKSE=" + id + "\r\n";
    EXPECT_EQ(body(from("127.0.0.1", cookie)), id + " user");
    aliceEntry.administrator = 1;
    EXPECT_EQ(body(from("127.0.0.1", cookie)), id + " administrator") << "rights as they are now";
    aliceEntry.administrator = 0;
    EXPECT_EQ(body(from("127.0.0.1", cookie)), id + " user");

    aliceSignedOn = false;
    r = from("127.0.0.1", cookie);
    EXPECT_EQ(status(r), "HTTP/1.0 401 Error response") << r;
    ZQ_Res_Handle h{0, 0};
    EXPECT_EQ(ZQ_Engine_SessionFind(static_cast<uint32_t>(id.size()), id.c_str(), &h, nullptr), ZQ_RSNotFound)
        << "the session ended with its user's sign-on";
    aliceSignedOn = true;
    EXPECT_EQ(status(from("127.0.0.1", cookie)), "HTTP/1.0 401 Error response") << "and stays ended";
}

/* The user's own successes forget the failures from their address only:
 * strangers' failures stay counted against the name. */
TEST_F(HttpSignOnGuard, ASuccessForgetsOnlyItsOwnAddressesFailures)
{
    /* Her own typing mistakes, then her password: forgotten. */
    for (int i = 0; i < 3; i++)
        from("127.0.0.8", basic(kWrong));
    ASSERT_EQ(status(from("127.0.0.8", basic(kRight))), "HTTP/1.0 200 OK");
    for (int n = 20; n < 24; n++)
        from(("127.0.0." + std::to_string(n)).c_str(), basic(kWrong));
    EXPECT_EQ(status(from("127.0.0.9", basic(kRight))), "HTTP/1.0 200 OK") << "four strangers' failures";

    /* Her success from .9 did not forget them: one more locks the name. */
    from("127.0.0.24", basic(kWrong));
    const struct {
        const char *address;
        const char *answer;
    } cases[] = {
        {"127.0.0.30", kDelayed}, /* a stranger's address */
        {"127.0.0.8", "HTTP/1.0 200 OK"},              /* hers */
        {"127.0.0.9", "HTTP/1.0 200 OK"},              /* hers, and her success there forgot nothing */
        {"127.0.0.31", kDelayed},
    };
    for (const auto &c : cases)
        EXPECT_EQ(status(from(c.address, basic(kRight))), c.answer) << c.address;
}

TEST_F(HttpSignOnGuard, TheAddressesUsersSignedOnFromOutliveARestart)
{
    httpSignOnFile = "signons.txt";
    std::remove(httpSignOnFile.c_str());
    restartServer();
    ASSERT_EQ(status(from("127.0.0.8", basic(kRight))), "HTTP/1.0 200 OK");
    ASSERT_EQ(status(from("127.0.0.8", basic(kRight))), "HTTP/1.0 200 OK");
    /* Written beside the dispatcher; the stop writes what is left. */
    restartServer();
    std::stringstream text;
    text << std::ifstream(httpSignOnFile).rdbuf();
    EXPECT_EQ(text.str(), "qvl-signon-addresses 1\n127.0.0.8\talice\n");
    struct stat sb {};
    ASSERT_EQ(stat(httpSignOnFile.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    restartServer();
    strangersGuess();
    EXPECT_EQ(status(from("127.0.0.8", basic(kRight))), "HTTP/1.0 200 OK");
    EXPECT_EQ(status(from("127.0.0.9", basic(kRight))), kDelayed);
}

/* The file is read line by line: what cannot be read is passed over;
 * names are written with %XX for their odd bytes. */
TEST_F(HttpSignOnGuard, TheAddressFileIsReadLineByLine)
{
    httpSignOnFile = "signons.txt";
    std::ofstream(httpSignOnFile) << "qvl-signon-addresses 1\n"
                                     "127.0.0.5\n"
                                     "127.0.0.6 alice\n"
                                     "\talice\n"
                                     "127.0.0.7\t%zzalice\n"
                                     "127.0.0.7\t%61lice\n"
                                     "127.0.0.9\tbob\n";
    restartServer();
    strangersGuess();
    const struct {
        const char *address;
        const char *answer;
    } cases[] = {
        {"127.0.0.7", "HTTP/1.0 200 OK"},
        {"127.0.0.5", kDelayed},
        {"127.0.0.6", kDelayed},
        {"127.0.0.9", kDelayed},
    };
    for (const auto &c : cases)
        EXPECT_EQ(status(from(c.address, basic(kRight))), c.answer) << c.address;

    /* A file of something else is not read, and is replaced at the next
     * new address. */
    std::ofstream(httpSignOnFile, std::ios::trunc) << "127.0.0.9\talice\n";
    restartServer();
    strangersGuess(40);
    EXPECT_EQ(status(from("127.0.0.9", basic(kRight))), kDelayed);
}

/* The file is written beside the dispatcher: sign-ons from twenty new
 * addresses in a row, and once its writer is done it holds the newest
 * lists (her last 16 addresses, the first four gone), whatever writes were
 * left out in between. */
TEST_F(HttpSignOnGuard, TheAddressFileEndsWithTheNewestLists)
{
    httpSignOnFile = "signons.txt";
    std::remove(httpSignOnFile.c_str());
    restartServer();
    for (int n = 40; n < 60; n++)
        ASSERT_EQ(status(from(("127.0.0." + std::to_string(n)).c_str(), basic(kRight))), "HTTP/1.0 200 OK") << n;
    /* The writer is a thread of its own: waited for as it is. */
    for (int i = 0; i < 12000 && !httpKnownWritten(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(httpKnownWritten());
    std::stringstream text;
    text << std::ifstream(httpSignOnFile).rdbuf();
    std::string expected = "qvl-signon-addresses 1\n";
    for (int n = 44; n < 60; n++)
        expected += "127.0.0." + std::to_string(n) + "\talice\n";
    EXPECT_EQ(text.str(), expected);
}

}  // namespace
