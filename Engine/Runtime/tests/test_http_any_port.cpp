/* The test hook that lets the HTTP server listen on a port of the system's
 * choice: the configured port is passed over while it is on and used again
 * when it is off, and a configuration file's port 0 is still refused. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "facade_internal.h"
#include "http_test.h"

namespace {

/* A socket of the test's own listening on 127.0.0.1, at a port of the
 * system's choice: nobody else can listen there while it is open. */
class HeldPort {
public:
    HeldPort()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~HeldPort()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

/* The server configured for a port that the test holds. */
class HttpAnyPortTest : public HttpTest {
protected:
    HeldPort held;
    void SetUp() override
    {
        ASSERT_NE(held.port(), 0);
        httpInts.emplace_back("/engine/http/listen_port", held.port());
        HttpTest::SetUp();
    }
};

TEST_F(HttpAnyPortTest, OnTheServerListensOnAPortOfTheSystemsChoice)
{
    EXPECT_NE(port, held.port());
    EXPECT_EQ(used(ZQ_RES_TYPE_HTTP_LISTENER), 1u);
    /* The configuration keeps its port. */
    EXPECT_EQ(ZQ_Engine_ConfigInt("/engine/http/listen_port", 0), held.port());
    script = [](const Call &c) { answerText(c, u"here"); };
    std::string r = exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << r;
    EXPECT_EQ(body(r), "here");
}

TEST_F(HttpAnyPortTest, OffTheServerListensOnTheConfiguredPort)
{
    ASSERT_EQ(_ZQ_Engine_HTTPLibStop(), ZQ_RSNoError);
    ZQ_Engine_HTTPAnyPort(FALSE);
    /* The port the test holds is taken. */
    EXPECT_EQ(_ZQ_Engine_HTTPLibStart(), ZQ_RSBindFailed);
    EXPECT_EQ(used(ZQ_RES_TYPE_HTTP_LISTENER), 0u);
    ZQ_Engine_HTTPAnyPort(TRUE);
    ASSERT_EQ(_ZQ_Engine_HTTPLibStart(), ZQ_RSNoError);
    EXPECT_NE(listenerPort(), held.port());
}

TEST_F(HttpAnyPortTest, AListenerOnPortZeroHasThePortTheSystemChose)
{
    /* The fixture's listener was opened with port 0. */
    ZQ_Res_Handle h;
    void *payload = nullptr, *next = nullptr;
    ASSERT_EQ(ZQ_Res_Walk(ZQ_RES_TYPE_HTTP_LISTENER, &h, &payload, &next), ZQ_RSNoError);
    EXPECT_EQ(static_cast<ZQ_Engine_HTTPListener *>(payload)->address.port, port);
    /* Port 0 again: another listener, on another port. */
    ZQ_IP_Address any{};
    strcpy(any.ip, "127.0.0.1");
    EXPECT_EQ(ZQ_Engine_HTTPListen(&any), ZQ_RSNoError);
    EXPECT_EQ(used(ZQ_RES_TYPE_HTTP_LISTENER), 2u);
}

TEST(HttpAnyPort, AConfigurationFileWithPortZeroIsStillRefused)
{
    char dir[] = "/tmp/zq_any_port_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/qvl.cfg";
    std::ofstream(file) << "<configuration><engine><http><listen_port type='int' value='0'/>"
                           "</http></engine></configuration>";
    ZQ_Engine_HTTPAnyPort(TRUE);
    EXPECT_EQ(_ZQ_Engine_ConfigLibStart(file.c_str()), ZQ_RSInvalidValue);
    ZQ_Engine_HTTPAnyPort(FALSE);
    EXPECT_EQ(ZQ_Engine_ConfigSafe(nullptr), ZQ_RSNotInitialized);
    unlink(file.c_str());
    rmdir(dir);
}

}  // namespace
