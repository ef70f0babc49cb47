/* Steps that the mail clients' sessions share: finding and connecting to
 * the server, the next piece of work of a run, an accepted deletion, and
 * the receive time-out from the configuration. */
#include <string.h>

#include "email_internal.h"
#include "zq_dns.h"
#include "zq_facade.h"
#include "zq_ssl.h"
#include "zq_status.h"

ZQ_RS ZQ_Email_ServerLookup(ZQ_Email_Account *a, ZQ_Engine_OpCompletion completion)
{
    const char *server = a->config.server;
    a->ip = ZQ_IP_Address{};
    if (strlen(server) <= 15 && server[0] >= '0' && server[0] <= '9') {
        strcpy(a->ip.ip, server);
        return ZQ_RSNoError;
    }
    char host[sizeof a->config.server];
    strcpy(host, server);
    return ZQ_Engine_DNSLookup(host, &a->ip, completion, a);
}

ZQ_RS ZQ_Email_ServerConnect(ZQ_Email_Account *a, uint16_t plainPort, uint16_t securePort,
                             ZQ_Engine_OpCompletion completion)
{
    ZQ_RS rs = a->tcp->socket(&a->socket);
    if (rs != ZQ_RSNoError) {
        a->socket = {0, 0};
        return rs;
    }
    a->ip.port = a->config.port != 0 ? a->config.port : a->config.secure ? securePort : plainPort;
    /* The server's certificate must name the server as configured. */
    if (a->config.secure && !(a->config.server[0] >= '0' && a->config.server[0] <= '9'))
        ZQ_Engine_SSLHostSet(&a->socket, a->config.server);
    return a->tcp->connect(&a->socket, &a->ip, completion, a);
}

ZQ_Email_Work ZQ_Email_AccountNextWork(const ZQ_Email_Account *a)
{
    if (!a->retrieveList.empty())
        return a->config.retrieve ? ZQ_EMAIL_WORK_MESSAGE : ZQ_EMAIL_WORK_HEADER;
    if (!a->deleteList.empty())
        return ZQ_EMAIL_WORK_DELETE;
    return ZQ_EMAIL_WORK_NONE;
}

ZQ_RS ZQ_Email_DeleteAccepted(ZQ_Email_Account *a)
{
    if (a->deleteList.empty())
        return ZQ_RSWrongState;
    ZQ_Email_Message *m = a->deleteList.front();
    a->deleteList.pop_front();
    m->queued = 0;
    m->deleted = 1;
    return ZQ_RSNoError;
}

int32_t ZQ_Email_ConfigTimeout(const char *node)
{
    ZQ_Engine_ConfigNone(node);
    const std::string key = std::string(node) + "/connection_timeout_secs";
    const int32_t secs = ZQ_Engine_ConfigInt(key.c_str(), 10);
    return secs < 0 ? 10 : secs;
}
