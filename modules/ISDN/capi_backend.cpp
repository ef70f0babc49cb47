/* The libcapi20 back-end and the choice of back-end. */
#include <capi20.h>

#include "zq_capi_backend.h"

namespace {

unsigned installed()
{
    /* libcapi20 traces its search for a driver to standard error at its
     * default level; the module reports the outcome in the alert log. A
     * level set in /etc/capi20.conf still applies. */
    capi20ext_set_tracelevel(0);
    return capi20_isinstalled();
}
unsigned profile(unsigned controller, uint8_t *buf)
{
    return capi20_get_profile(controller, buf);
}
unsigned registerApp(unsigned bufferSize, unsigned maxConnections, unsigned maxBlocks, unsigned maxBlockSize,
                     unsigned *appId)
{
    (void)bufferSize;
    return capi20_register(maxConnections, maxBlocks, maxBlockSize, appId);
}
unsigned release(unsigned appId)
{
    return capi20_release(appId);
}
unsigned put(unsigned appId, uint8_t *message)
{
    return capi20_put_message(appId, message);
}
unsigned get(unsigned appId, uint8_t **message)
{
    return capi20_get_message(appId, message);
}
int fileno(unsigned appId)
{
    return capi20_fileno(appId);
}

const ZQ_CAPI_Backend kLibcapi = {installed, profile, registerApp, release, put, get, fileno};
const ZQ_CAPI_Backend *current = &kLibcapi;

}  // namespace

extern "C" const ZQ_CAPI_Backend *ZQ_CAPI_BackendLibcapi(void)
{
    return &kLibcapi;
}
extern "C" const ZQ_CAPI_Backend *ZQ_CAPI_BackendCurrent(void)
{
    return current;
}
extern "C" void ZQ_CAPI_BackendSet(const ZQ_CAPI_Backend *backend)
{
    current = backend ? backend : &kLibcapi;
}
