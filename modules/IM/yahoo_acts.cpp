/* The Yahoo stub's descriptor set-up and actions. */
#include <stdio.h>
#include <string.h>

#include "yahoo_internal.h"
#include "zq_dns.h"
#include "zq_facade.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

// Looks up the server and opens a TCP connection, driven by the Yahoo state machine. Lookup and
// connect actions return the event that follows, or 0 while a result is pending; connectComplete
// later feeds the connect's result in from outside. In the Connect state both results lead to the
// abort action, which releases the session before asking for a retry.
const char kTrace[] = "IM:Yahoo";
const char kDefaultServer[] = ZQ_IM_YAHOO_SERVER;
const uint16_t kDefaultPort = 5050;

void feed(ZQ_IM_Account *a, int event)
{
    _Yahoo_Start(a->state, event, a, &a->state);
}

void connectComplete(void *tag, ZQ_RS rs)
{
    ZQ_IM_Account *a = ZQ_IM_AccountOfTag(tag);
    // A completion may come after the account or its socket is gone; then the machine must not be
    // fed.
    if (a == nullptr || (a->socket.l1 == 0 && a->socket.l2 == 0))
        return;
    ZQ_TRACE_INFO(kTrace, "%s: connect %s", a->address, ZQ_RS_ToString(rs));
    feed(a, rs == ZQ_RSNoError ? YahooEventOk : YahooEventFail);
}

}  // namespace

_ZQ_IM_Module moduleYahoo = {ZQ_IM_YahooModuleInit, ZQ_IM_YAHOO_SERVER, kDefaultPort, _Yahoo_Start, 1, 1, 2, 3, "Yahoo"};

ZQ_RS ZQ_IM_YahooModuleInit(_ZQ_IM_Module *module)
{
    ZQ_IM_ModuleKeysRead(module, "yahoo", kDefaultServer, kDefaultPort);
    return ZQ_RSNoError;
}

int _Yahoo_Noop(void *)
{
    return 0;
}

int _Yahoo_Abort(void *context)
{
    ZQ_IM_Account *a = static_cast<ZQ_IM_Account *>(context);
    ZQ_IM_AccountSessionRelease(a);
    ZQ_IM_AccountRetry(a, true);
    return 0;
}

int _Yahoo_Lookup(void *context)
{
    ZQ_IM_Account *a = static_cast<ZQ_IM_Account *>(context);
    ZQ_RS rs = ZQ_IM_AccountResolve(a);
    return rs == ZQ_RSNoError ? YahooEventOk : rs == ZQ_RSOperationPending ? 0 : YahooEventFail;
}

int _Yahoo_Connect(void *context)
{
    ZQ_IM_Account *a = static_cast<ZQ_IM_Account *>(context);
    a->config.address.port = a->config.port;
    ZQ_RS rs = a->tcp->socket(&a->socket);
    if (rs == ZQ_RSNoError)
        rs = a->tcp->connect(&a->socket, &a->config.address, connectComplete, ZQ_IM_AccountTag(a));
    if (rs != ZQ_RSNoError) {
        // The socket may already be open when connect fails, so the session is released here too.
        ZQ_IM_AccountSessionRelease(a);
        return YahooEventFail;
    }
    return 0;
}
