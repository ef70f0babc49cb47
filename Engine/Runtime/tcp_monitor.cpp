/* The IP-address monitor: a periodic check of the address through which
 * the machine reaches the outside, reported to every user (through the
 * layer above the runtime) when it changes. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine_hooks.h"
#include "engine_internal.h"
#include "tcp_internal.h"
#include "zq_facade.h"
#include "zq_status.h"
#include "zq_tcp.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

/* The local address of a datagram socket routed to the probe; false when
 * there is no route. */
bool outwardAddress(const char *probe, char (&text)[INET_ADDRSTRLEN])
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7);
    if (probe == nullptr || inet_pton(AF_INET, probe, &to.sin_addr) != 1)
        return false;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return false;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Connecting a datagram socket sends no packet: it only makes the system choose a route, and
    // with it the source address that getsockname then reads. The probe host need not exist or
    // answer.
    bool ok = connect(sock, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
              getsockname(sock, reinterpret_cast<sockaddr *>(&local), &len) == 0 &&
              inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr;
    close(sock);
    return ok;
}

// Each timer fires once, so the handler arms its successor after the check; the wait therefore
// counts from the end of one check to the next.
void ZQ_Engine_TcpMonitorTimer(void *)
{
    ZQ_Engine_TcpMonitorState *m = _ZQ_Engine_TcpMonitor();
    // The timer that fired is spent. Its state is cleared first, so that a failed re-arm below
    // leaves monitorTimed at 0 and no stale handle.
    m->monitorTimed = 0;
    m->monitorTimer = {0, 0};
    ZQ_Engine_TcpCheck();
    // A plain cast would turn 3000000000 into a negative wait; here it becomes 2147483647.
    int32_t secs = m->monitorSecs > INT32_MAX ? INT32_MAX : static_cast<int32_t>(m->monitorSecs);
    ZQ_RS rs = ZQ_Engine_TimerCreate(secs, 0, ZQ_Engine_TcpMonitorTimer, nullptr, &m->monitorTimer);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:TCP", "TcpMonitorTimer: failed (%s)", ZQ_RS_ToString(rs));
        return;
    }
    m->monitorTimed = 1;
}

}  // namespace

ZQ_RS ZQ_Engine_TcpMonitor(void)
{
    ZQ_Engine_TcpMonitorState *m = _ZQ_Engine_TcpMonitor();
    if (!m->monitorAddress)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_Engine_TimerCreate(ZQ_ENGINE_TCP_MONITOR_FIRST_SECS, 0, ZQ_Engine_TcpMonitorTimer, nullptr,
                                     &m->monitorTimer);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:TCP", "TcpMonitor: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    m->monitorTimed = 1;
    return ZQ_RSNoError;
}

void ZQ_Engine_TcpCheck(void)
{
    ZQ_Engine_TcpMonitorState *m = _ZQ_Engine_TcpMonitor();
    if (!m->monitorAddress)
        return;
    // With no known address, the first one found differs from "" and is reported as a change.
    const char *last = m->monitorLast != nullptr ? m->monitorLast : "";
    ZQ_TRACE_INFO("Engine:TCP", "TcpCheck: old address %s", last);
    char address[INET_ADDRSTRLEN];
    // A lost route keeps the last known address, so an outage that ends with the same address
    // reports nothing.
    if (!outwardAddress(m->monitorProbe, address) || strcmp(address, last) == 0)
        return;
    ZQ_TRACE_WARN("Engine:TCP", "TcpCheck: new address %s", address);
    ZQ_Engine_ConfigSetString("/engine/tcp/last_known_address", address);
    // address lives on this stack frame, so monitorLast takes the configuration's own string
    // instead.
    m->monitorLast = ZQ_Engine_ConfigString("/engine/tcp/last_known_address", "");
    // The new address is already stored, so a failed report is traced but not repeated by the next
    // check.
    ZQ_RS rs = zqEngineHook(&ZQ_Engine_Hooks::addressReport, address);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:TCP", "TcpCheck: failed (%s)", ZQ_RS_ToString(rs));
}
