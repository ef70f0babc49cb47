/* Fixture of the tests of the transports and the services on them (TLS,
 * DNS, HTTP client): the engine core with the TCP, TLS and DNS components,
 * completions recorded, the dispatcher run until a condition holds. */
#ifndef TRANSPORT_TEST_H
#define TRANSPORT_TEST_H

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "dns_internal.h"
#include "engine_test.h"
#include "http_run.h"
#include "io_result.h"
#include "loopback_socket.h"
#include "ssl_internal.h"
#include "tcp_internal.h"
#include "zq_res.h"
#include "zq_ssl.h"
#include "zq_tcp.h"

/* Accepted connections of a listener. */
struct Accepted {
    std::vector<ZQ_RS> statuses;
    std::vector<ZQ_Res_Handle> handles;
};

inline void acceptDone(void *tag, ZQ_RS rs, ZQ_Res_Handle *handle, ZQ_IP_Address *)
{
    auto *a = static_cast<Accepted *>(tag);
    a->statuses.push_back(rs);
    if (handle != nullptr)
        a->handles.push_back(*handle);
}

inline ZQ_IP_Address loopbackAddress(uint16_t port)
{
    ZQ_IP_Address a{};
    a.port = port;
    strcpy(a.ip, "127.0.0.1");
    return a;
}

class TransportTest : public EngineTest {
protected:
    uint32_t tcpListeners = 0; /* TCP sockets the engine itself keeps open (the HTTP server's) */

    void SetUp() override
    {
        enable("DNS", startDns, _ZQ_Engine_DNSLibStop);
        enable("Tcp", startTcp, _ZQ_Engine_TcpLibStop);
        enable("SSL", startSsl, _ZQ_Engine_SSLLibStop);
        EngineTest::SetUp();
    }
    void TearDown() override
    {
        uint32_t used = 0;
        ZQ_Res_TypeQuery(ZQ_RES_TYPE_SSL, nullptr, nullptr, &used);
        EXPECT_EQ(used, 0u) << "TLS sockets left open";
        ZQ_Res_TypeQuery(ZQ_RES_TYPE_TCP, nullptr, nullptr, &used);
        EXPECT_EQ(used, tcpListeners) << "TCP sockets left open";
        EngineTest::TearDown();
    }

    /* Runs the dispatcher until pred holds or 30 real seconds have passed
     * (a megabyte through TLS under the sanitizers); whether it held. */
    bool runUntil(std::function<bool()> pred) { return http_run::runUntil(std::move(pred), 30); }

    /* Restarts the TLS component with the keys as now configured. */
    void sslRestart()
    {
        ASSERT_EQ(_ZQ_Engine_SSLLibStop(), ZQ_RSNoError);
        ASSERT_EQ(_ZQ_Engine_SSLLibStart(), ZQ_RSNoError);
    }

private:
    static void enable(const char *name, ZQ_RS (*start)(const char *), ZQ_RS (*stop)(void))
    {
        ZQ_Engine_Component *c = _ZQ_Engine_ComponentFind(name);
        ASSERT_NE(c, nullptr);
        c->start = start;
        c->stop = stop;
    }
    static ZQ_RS startDns(const char *) { return _ZQ_Engine_DNSLibStart(); }
    static ZQ_RS startTcp(const char *) { return _ZQ_Engine_TcpLibStart(); }
    static ZQ_RS startSsl(const char *) { return _ZQ_Engine_SSLLibStart(); }
};

#endif
