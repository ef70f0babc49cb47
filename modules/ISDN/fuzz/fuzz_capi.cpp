// The CAPI layer over arbitrary message streams from the controller: each
// input is a mode byte and frames (a 16-bit little-endian frame length, then
// a CAPI message in the scripted controller's framing). The application
// answers, rejects or leaves incoming calls as the mode says, echoes
// received data through the send slots and clears calls; every message
// must be handled or refused without a fault, and deregistering frees every
// record.
#include <stdint.h>
#include <stdlib.h>

#include "capi_fake.h"
#include "zq_capi.h"

namespace {

uint8_t mode = 0;
uint8_t echo[64];
volatile uint32_t seen = 0;

void sent(void *, void *, ZQ_RS) {}

void data(void *tag, uint32_t size, const uint8_t *bytes)
{
    auto *conn = static_cast<ZQ_CAPI_Connection *>(tag);
    for (uint32_t i = 0; i < size && i < sizeof echo; i++)
        echo[i] = bytes[i];
    ZQ_CAPI_DataSend(conn, size < sizeof echo ? size : sizeof echo, echo, sent, nullptr);
    if (mode & 0x10)
        ZQ_CAPI_Disconnect(conn);
}

void state(void *tag, uint32_t s, const uint8_t *ncpi, uint32_t)
{
    if (ncpi) /* the whole NCPI lies in the message */
        for (uint32_t i = 0; i <= ncpi[0]; i++)
            seen = seen + ncpi[i];
    if (s == ZQ_CAPI_B3_CONNECTED && (mode & 0x20))
        ZQ_CAPI_Disconnect(static_cast<ZQ_CAPI_Connection *>(tag));
}

void incoming(void *, const char *, const char *, ZQ_CAPI_Connection *conn)
{
    const ZQ_CAPI_ConnectionUpcalls upcalls = {data, state};
    switch (mode & 3) {
    case 0:
        ZQ_CAPI_Answer(conn, 0, 1, 1, 0, nullptr, conn, &upcalls);
        break;
    case 1:
        ZQ_CAPI_Answer(conn, 1, 0, 0, 0, nullptr, conn, nullptr);
        break;
    case 2:
        ZQ_CAPI_Monitor(conn, conn, state);
        break;
    default:
        break; /* left alerting */
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size == 0)
        return 0;
    capi_fake::Fake &fake = capi_fake::Fake::inProcess();
    mode = input[0];
    ZQ_CAPI_Application *app = nullptr;
    if (ZQ_CAPI_Register(2, 7, 2048, nullptr, nullptr, &app) != 0)
        abort();
    ZQ_CAPI_Listen(app, -1, 0x1FFF03FF, incoming);
    fake.queueScript(input + 1, size - 1);
    /* Every queued message and every answer the fake makes to requests. */
    for (int pass = 0; pass < 1000 && fake.queued(); pass++)
        ZQ_CAPI_Process(app);
    ZQ_CAPI_Deregister(app);
    ZQ_CAPI_ErrorReset();
    return 0;
}
