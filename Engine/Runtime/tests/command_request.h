/* The records of one request through the command layer, as the tests of
 * the layer and of its handlers hand it over: a fixture holds them beside
 * a request source of its own kind. */
#ifndef COMMAND_REQUEST_H
#define COMMAND_REQUEST_H

#include "zq_command.h"
#include "zq_http.h"

template <typename Source>
struct CommandRequest {
    ZQ_HTTP_Request req{};
    ZQ_HTTP_Headers reqHdrs{};
    ZQ_HTTP_Response resp{};
    ZQ_HTTP_Headers respHdrs{};
    Source source;

    /* Fresh records and source for a request of method for path with the
     * Accept value (NULL: none), executed from 127.0.0.1:1234 through
     * procs on the session given. */
    ZQ_RS executeFresh(const char *path, const char *accept, int method, ZQ_Res_Handle session,
                       const ZQ_Engine_CommandProcs *procs)
    {
        req = ZQ_HTTP_Request{};
        req.method = method;
        req.url = path;
        req.path = path;
        reqHdrs = ZQ_HTTP_Headers{};
        reqHdrs.hdr[ZQ_HTTP_HDR_ACCEPT] = accept;
        resp = ZQ_HTTP_Response{};
        respHdrs = ZQ_HTTP_Headers{};
        source = Source{};
        ZQ_IP_Address remote = {1234, "127.0.0.1"};
        return ZQ_Engine_CommandExecute(&remote, &req, &reqHdrs, &resp, &respHdrs, session, 0, &source, procs);
    }
};

#endif
