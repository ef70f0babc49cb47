/* The CAPI layer's records and helpers shared by its files. */
#ifndef ZQ_CAPI_INTERNAL_H
#define ZQ_CAPI_INTERNAL_H

#include <capiutils.h>

#include <list>
#include <string>

#include "zq_capi.h"
#include "zq_capi_backend.h"

struct ZQ_CAPI_SendOp {
    uint16_t handle; /* 0: free */
    ZQ_CAPI_SendFunc completion;
    void *dataTag;
};

struct ZQ_CAPI_Connection {
    uint16_t id = 0;
    int32_t plci = 0;
    int32_t ncci = 0;
    const uint8_t *ncpi = nullptr;
    uint32_t controller = 0;
    uint32_t state = ZQ_CAPI_DISCONNECTED;
    uint32_t reason = 0;
    bool initiator = false;
    bool outgoing = false;    /* this side placed the call */
    bool placed = false;      /* an outgoing call waiting for CONNECT_CONF */
    bool clearPlaced = false; /* ... to be cleared when it comes */
    std::string called, calling; /* digits */
    ZQ_CAPI_ConnectionUpcalls upcalls{};
    ZQ_CAPI_SendOp sendOp[ZQ_CAPI_SEND_SLOTS]{};
    ZQ_CAPI_Application *app = nullptr;
    void *tag = nullptr;
};

struct ZQ_CAPI_Application {
    uint16_t id = 0;
    uint32_t controllers = 0;
    uint32_t maxNumBChan = 0, maxNumB3DataBlocks = 0, maxB3DataBlockSize = 0;
    uint16_t lastCallId = 0; /* message numbers of the outgoing calls */
    ZQ_CAPI_IncomingFunc incoming = nullptr;
    void *tag = nullptr;
    std::list<ZQ_CAPI_Connection *> connections;
};

namespace zq_capi {

/* Codes the message and puts it; 420020 with the text kept on failure. */
ZQ_RS put(_cmsg &msg);
/* Keeps the text of a failure (unless one is kept) and returns status. */
ZQ_RS fail(ZQ_RS status, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* A successful CAPI call forgets the kept text. */
void succeeded();
/* Decodes a whole message of size bytes into msg; false when it is not a
 * well-formed CAPI message the layer knows. */
bool decode(const uint8_t *message, uint32_t size, _cmsg &msg);

ZQ_CAPI_Connection *byPLCI(ZQ_CAPI_Application *app, uint32_t plci);
ZQ_CAPI_Connection *byNCCI(ZQ_CAPI_Application *app, uint32_t ncci);
/* The outgoing call waiting for the confirmation of message number id. */
ZQ_CAPI_Connection *byCallId(ZQ_CAPI_Application *app, uint16_t id);
void stateChange(ZQ_CAPI_Connection *conn, uint32_t state);
void freeConnection(ZQ_CAPI_Connection *conn);
ZQ_RS allocConnection(ZQ_CAPI_Application *app, ZQ_CAPI_Connection **conn);
void sendConf(ZQ_CAPI_Connection *conn, uint16_t handle, uint16_t info);
/* Builds a party number structure's digits: called (skip 1) or calling
 * (skip 2 octets after the length). */
std::string partyDigits(const uint8_t *party, unsigned skip);

}  // namespace zq_capi

#endif
