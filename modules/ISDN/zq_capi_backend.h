/* The COMMON-ISDN-API 2.0 calls the CAPI layer makes, behind a table of
 * our own: libcapi20 on a real machine, a scripted controller in tests.
 * Messages are whole CAPI messages (little-endian, the length in the first
 * word); a DATA_B3 message carries its data pointer in the 64-bit Data
 * field, as libcapi20 hands it out. Results are CAPI info values (0
 * success, 0x1104 queue empty). Dispatcher thread only. */
#ifndef ZQ_CAPI_BACKEND_H
#define ZQ_CAPI_BACKEND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The CAPI info value of an empty message queue. */
#define ZQ_CAPI_QUEUE_EMPTY 0x1104u

typedef struct ZQ_CAPI_Backend {
    /* 0 when a CAPI driver with a controller is installed. */
    unsigned (*installed)(void);
    /* The 64-byte profile of a controller (0: the controller count). */
    unsigned (*profile)(unsigned controller, uint8_t *profile);
    unsigned (*registerApp)(unsigned bufferSize, unsigned maxConnections, unsigned maxBlocks, unsigned maxBlockSize,
                            unsigned *appId);
    unsigned (*release)(unsigned appId);
    unsigned (*put)(unsigned appId, uint8_t *message);
    /* The next message for the application, valid until the next get. */
    unsigned (*get)(unsigned appId, uint8_t **message);
    /* A descriptor that is readable while messages are queued; -1: none. */
    int (*fileno)(unsigned appId);
} ZQ_CAPI_Backend;

/* The back-end over libcapi20. */
const ZQ_CAPI_Backend *ZQ_CAPI_BackendLibcapi(void);
/* The back-end the layer uses (libcapi20 until one is set). */
const ZQ_CAPI_Backend *ZQ_CAPI_BackendCurrent(void);
/* Sets the back-end; NULL returns to libcapi20. */
void ZQ_CAPI_BackendSet(const ZQ_CAPI_Backend *backend);

#ifdef __cplusplus
}
#endif

#endif
