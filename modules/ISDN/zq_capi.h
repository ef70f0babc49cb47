/* The ISDN module's CAPI layer: one registered COMMON-ISDN-API
 * application with its connection records. It turns the message stream
 * into per-connection state changes and data upcalls, answers every
 * indication it must answer, and sends data blocks through seven send
 * slots per connection. Messages are coded with libcapi20's capi_cmsg
 * coding and carried by the back-end of zq_capi_backend.h; the back-end's
 * descriptor sits in the dispatcher's wait. Everything runs on the
 * dispatcher thread.
 *
 * Failures return a status (420001 out of memory, 420004 no controller or
 * profile, 420012 no free send slot, 420020 a CAPI call failed, 420024 an
 * unexpected message, 420083 no line free) and keep a text of the first
 * failure since the last successful CAPI call (ZQ_CAPI_Error). */
#ifndef ZQ_CAPI_H
#define ZQ_CAPI_H

#include <stdint.h>

#include "zq_defs.h"

ZQ_BEGIN_C

/* Connection states handed to stateChange. */
enum {
    ZQ_CAPI_DISCONNECTED = 0,
    ZQ_CAPI_CONNECTING = 1,
    ZQ_CAPI_CONNECTED = 2,
    ZQ_CAPI_B3_CONNECTING = 3,
    ZQ_CAPI_B3_CONNECTED = 4,
    ZQ_CAPI_B3_DISCONNECTING = 5,
    ZQ_CAPI_DISCONNECTING = 6
};

/* Send slots of a connection (outstanding DATA_B3_REQ). */
#define ZQ_CAPI_SEND_SLOTS 7
/* Messages handled in one dispatch pass. */
#define ZQ_CAPI_PASS_MESSAGES 6

typedef struct ZQ_CAPI_Application ZQ_CAPI_Application;
typedef struct ZQ_CAPI_Connection ZQ_CAPI_Connection;

/* An incoming call (CONNECT_IND, already alerted): the upcall answers it
 * with ZQ_CAPI_Answer (accept or reject) or leaves it alerting. */
typedef void (*ZQ_CAPI_IncomingFunc)(void *appTag, const char *called, const char *calling, ZQ_CAPI_Connection *conn);
/* B3 data, valid during the upcall only. */
typedef void (*ZQ_CAPI_DataFunc)(void *tag, uint32_t size, const uint8_t *data);
/* A new state; ncpi (length-prefixed, or NULL) and reason as the message
 * that caused it carried them. At state 0 the record is freed after the
 * upcall. */
typedef void (*ZQ_CAPI_StateFunc)(void *tag, uint32_t state, const uint8_t *ncpi, uint32_t reason);
/* The end of a data send. */
typedef void (*ZQ_CAPI_SendFunc)(void *connTag, void *dataTag, ZQ_RS status);

typedef struct ZQ_CAPI_ConnectionUpcalls {
    ZQ_CAPI_DataFunc dataReceive;
    ZQ_CAPI_StateFunc stateChange;
} ZQ_CAPI_ConnectionUpcalls;

/* Registers with CAPI (message buffer (maxNumBChan + 1) x 1024). */
ZQ_RS ZQ_CAPI_Register(uint32_t maxNumBChan, uint32_t maxNumB3DataBlocks, uint32_t maxB3DataBlockSize,
                       uint32_t *controllers, void *appTag, ZQ_CAPI_Application **app);
/* Frees the records still held (without upcalls) and releases the
 * application. */
ZQ_RS ZQ_CAPI_Deregister(ZQ_CAPI_Application *app);
/* The back-end's descriptor of the application; -1 without one. */
int ZQ_CAPI_Descriptor(ZQ_CAPI_Application *app);
/* Support of controller index (from 0): B channels and the B1/B2/B3
 * protocol masks; 420004 when its profile cannot be read. */
ZQ_RS ZQ_CAPI_Query(uint32_t controller, uint32_t *bChannels, uint32_t *b1, uint32_t *b2, uint32_t *b3);
/* LISTEN_REQ to the controller (-1: every controller) for the CIP mask. */
ZQ_RS ZQ_CAPI_Listen(ZQ_CAPI_Application *app, int32_t controller, uint32_t cipMask, ZQ_CAPI_IncomingFunc incoming);
/* Handles up to ZQ_CAPI_PASS_MESSAGES queued messages. */
void ZQ_CAPI_Process(ZQ_CAPI_Application *app);
/* CONNECT_RESP: mode 0 accepts with the protocols and B3 configuration
 * (length-prefixed or NULL); another mode rejects. */
ZQ_RS ZQ_CAPI_Answer(ZQ_CAPI_Connection *conn, uint16_t mode, uint16_t b1, uint16_t b2, uint16_t b3,
                     const uint8_t *b3Config, void *tag, const ZQ_CAPI_ConnectionUpcalls *upcalls);
/* Places a call to called (digits; calling may be NULL or empty):
 * CONNECT_REQ with the CIP value of the lowest bit of serviceMask, the B
 * protocols and their configurations (length-prefixed or NULL), to the
 * first controller whose profile offers the three B protocols and has a B
 * channel free (ZQ_CAPI_ControllerFindFree among those), else the first
 * that offers them, else controller 1. The record is handed out at once in state 0; CONNECT_CONF
 * brings state 1 (or 1 and 0 when refused), then 2, 3 and 4 as the call
 * and its B3 connection come up. 420083 when every B channel is taken. */
ZQ_RS ZQ_CAPI_Connect(ZQ_CAPI_Application *app, const char *called, const char *calling, uint32_t serviceMask,
                      uint16_t b1, uint16_t b2, uint16_t b3, const uint8_t *b1Config, const uint8_t *b2Config,
                      const uint8_t *b3Config, const ZQ_CAPI_ConnectionUpcalls *upcalls, void *tag,
                      ZQ_CAPI_Connection **conn);
/* Watches a call that is not answered yet (state changes only). */
ZQ_RS ZQ_CAPI_Monitor(ZQ_CAPI_Connection *conn, void *tag, ZQ_CAPI_StateFunc stateChange);
/* Clears the call: the B3 connection first when it is up; a call placed
 * but not yet confirmed is cleared when its confirmation comes. */
ZQ_RS ZQ_CAPI_Disconnect(ZQ_CAPI_Connection *conn);
/* Sends a block; data stays the caller's until completion runs. */
ZQ_RS ZQ_CAPI_DataSend(ZQ_CAPI_Connection *conn, uint32_t size, const uint8_t *data, ZQ_CAPI_SendFunc completion,
                       void *dataTag);
/* Records of the application. */
uint32_t ZQ_CAPI_Connections(const ZQ_CAPI_Application *app);
/* Records of the application on a controller (from 1). */
uint32_t ZQ_CAPI_ConnectionsForController(const ZQ_CAPI_Application *app, uint32_t controller);
/* The first controller (from 1) with fewer records of the application
 * than its profile has B channels; 420004 when every one is taken. */
ZQ_RS ZQ_CAPI_ControllerFindFree(const ZQ_CAPI_Application *app, uint32_t *controller);

/* 1 when a CAPI driver with at least one ISDN controller is installed;
 * 0 on a machine without ISDN. */
int ZQ_CAPI_Present(void);

/* The text of the first failure since the last successful CAPI call, or
 * NULL. */
const char *ZQ_CAPI_Error(void);
void ZQ_CAPI_ErrorReset(void);
/* 0 for the values that end a call normally. */
int ZQ_CAPI_ReasonIsError(uint32_t value);
/* The text of a CAPI info or reason value. */
const char *ZQ_CAPI_ErrorToString(uint32_t value);

ZQ_END_C

#endif
