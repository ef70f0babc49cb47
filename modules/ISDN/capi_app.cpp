/* The CAPI application: registration, controllers, listening, answering,
 * clearing and the connection records. */
#include <string.h>

#include <algorithm>
#include <new>

#include "capi_internal.h"
#include "zq_status.h"

namespace {

/* The last controller profile read. */
uint8_t profileBuffer[64];

// Reads four bytes, lowest first, so p needs no alignment: 01 02 00 00 gives 0x201. The top byte
// is made unsigned before its shift so that a set high bit stays out of an int's sign.
uint32_t dword(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

/* The first controller 1..count whose profile offers the B1, B2 and B3
 * protocols of b (any protocols when b is NULL) and, when free is set,
 * that has a B channel no record of the application holds; 0 when none
 * does. */
uint32_t firstController(const ZQ_CAPI_Application *app, const uint16_t *b, bool free)
{
    for (uint32_t c = 1; c <= app->controllers; c++) {
        uint32_t channels = 0, masks[3] = {};
        // Controllers count from 1 here but ZQ_CAPI_Query counts from 0. One whose profile cannot
        // be read is passed over and the search goes on.
        if (ZQ_CAPI_Query(c - 1, &channels, &masks[0], &masks[1], &masks[2]) != ZQ_RSNoError)
            continue;
        bool offered = true;
        // Protocol n is offered when bit n of its mask is set: b[1] = 3 needs 0x8 in masks[1].
        // Numbers from 32 up are refused first, as shifting by them is undefined.
        for (int i = 0; b != nullptr && i < 3; i++)
            offered = offered && b[i] < 32 && (masks[i] & (1u << b[i])) != 0;
        if (offered && (!free || ZQ_CAPI_ConnectionsForController(app, c) < channels))
            return c;
    }
    return 0;
}

}  // namespace

namespace zq_capi {

// A record holds plci 0 until one is assigned, so the result means something only for a nonzero
// plci.
ZQ_CAPI_Connection *byPLCI(ZQ_CAPI_Application *app, uint32_t plci)
{
    for (ZQ_CAPI_Connection *c : app->connections)
        if (static_cast<uint32_t>(c->plci) == plci)
            return c;
    return nullptr;
}

ZQ_CAPI_Connection *byNCCI(ZQ_CAPI_Application *app, uint32_t ncci)
{
    for (ZQ_CAPI_Connection *c : app->connections)
        if (static_cast<uint32_t>(c->ncci) == ncci)
            return c;
    return nullptr;
}

// The test of placed matters as much as the number: a record keeps its id after the confirmation,
// and numbers come round again after 65535 calls.
ZQ_CAPI_Connection *byCallId(ZQ_CAPI_Application *app, uint16_t id)
{
    for (ZQ_CAPI_Connection *c : app->connections)
        if (c->placed && c->id == id)
            return c;
    return nullptr;
}

void stateChange(ZQ_CAPI_Connection *conn, uint32_t state)
{
    // The state is stored before the upcall, so a ZQ_CAPI_Disconnect made from inside it acts on
    // the new state. Nothing touches conn after the upcall.
    conn->state = state;
    if (conn->upcalls.stateChange)
        conn->upcalls.stateChange(conn->tag, state, conn->ncpi, conn->reason);
}

// The record joins the list at once and so counts against maxNumBChan before any message is sent.
// On failure *conn is left as it was.
ZQ_RS allocConnection(ZQ_CAPI_Application *app, ZQ_CAPI_Connection **conn)
{
    /* One record per B channel. */
    if (app->connections.size() >= app->maxNumBChan)
        return ZQ_RSNoLineFree;
    auto *c = new (std::nothrow) ZQ_CAPI_Connection;
    if (c == nullptr)
        return ZQ_RSOutOfMemory;
    c->app = app;
    app->connections.push_back(c);
    *conn = c;
    return ZQ_RSNoError;
}

// Unlinks and deletes without any upcall; sends still in the slots get no completion. Do not call
// it while iterating over the connections, because the list node goes too.
void freeConnection(ZQ_CAPI_Connection *conn)
{
    conn->app->connections.remove(conn);
    delete conn;
}

}  // namespace zq_capi

using namespace zq_capi;

extern "C" int ZQ_CAPI_Present(void)
{
    const ZQ_CAPI_Backend *be = ZQ_CAPI_BackendCurrent();
    uint8_t profile[64] = {};
    // Profile 0 carries the controller count in its first two bytes, low byte first. The driver
    // test comes first and stops the rest when it fails; no error text is kept here.
    return be->installed() == 0 && be->profile(0, profile) == 0 && (profile[0] | (profile[1] << 8)) != 0 ? 1 : 0;
}

extern "C" ZQ_RS ZQ_CAPI_Register(uint32_t maxNumBChan, uint32_t maxNumB3DataBlocks, uint32_t maxB3DataBlockSize,
                                  uint32_t *controllers, void *appTag, ZQ_CAPI_Application **app)
{
    const ZQ_CAPI_Backend *be = ZQ_CAPI_BackendCurrent();
    if (be->installed() != 0)
        return fail(ZQ_RSOSCallFailed, "CAPI driver not installed");
    uint8_t profile[64] = {};
    unsigned info = be->profile(0, profile);
    if (info != 0)
        return fail(ZQ_RSOSCallFailed, "could not get controller count: %s", ZQ_CAPI_ErrorToString(info));
    const uint32_t count = profile[0] | (profile[1] << 8);
    if (count == 0)
        return fail(ZQ_RSOSCallFailed, "no ISDN controllers found");
    unsigned id = 0;
    // The buffer size grows with the channels, plus one share of 1024 bytes: 2 channels ask for
    // 3072. The libcapi20 back-end ignores it.
    info = be->registerApp((maxNumBChan + 1) * 1024, maxNumBChan, maxNumB3DataBlocks, maxB3DataBlockSize, &id);
    if (info != 0)
        return fail(ZQ_RSOSCallFailed, "failed to register with CAPI driver: %s", ZQ_CAPI_ErrorToString(info));
    auto *a = new (std::nothrow) ZQ_CAPI_Application;
    if (a == nullptr) {
        // The driver already knows this id, so it has to be given back or the registration would
        // outlive the failed call.
        be->release(id);
        return ZQ_RSOutOfMemory;
    }
    succeeded();
    a->id = static_cast<uint16_t>(id);
    a->controllers = count;
    a->maxNumBChan = maxNumBChan;
    a->maxNumB3DataBlocks = maxNumB3DataBlocks;
    a->maxB3DataBlockSize = maxB3DataBlockSize;
    a->tag = appTag;
    if (controllers)
        *controllers = count;
    *app = a;
    return ZQ_RSNoError;
}

// Every record is freed before the id is released, without upcalls. The application is deleted
// even when the release fails, so neither app nor its connections may be used after any result
// other than ZQ_RSInvalidParameter.
extern "C" ZQ_RS ZQ_CAPI_Deregister(ZQ_CAPI_Application *app)
{
    if (app == nullptr)
        return ZQ_RSInvalidParameter;
    while (!app->connections.empty())
        freeConnection(app->connections.front());
    const unsigned info = ZQ_CAPI_BackendCurrent()->release(app->id);
    delete app;
    if (info != 0)
        return fail(ZQ_RSOSCallFailed, "failed to release CAPI application: %s", ZQ_CAPI_ErrorToString(info));
    return ZQ_RSNoError;
}

extern "C" int ZQ_CAPI_Descriptor(ZQ_CAPI_Application *app)
{
    return ZQ_CAPI_BackendCurrent()->fileno(app->id);
}

// The controller counts from 0 here and is raised by one for the back-end, whose profile 0 is the
// general one. Each output may be NULL. The buffer is cleared first so that bytes the back-end
// does not fill read as 0 and not as the previous controller's.
extern "C" ZQ_RS ZQ_CAPI_Query(uint32_t controller, uint32_t *bChannels, uint32_t *b1, uint32_t *b2, uint32_t *b3)
{
    memset(profileBuffer, 0, sizeof profileBuffer);
    if (ZQ_CAPI_BackendCurrent()->profile(controller + 1, profileBuffer) != 0)
        return ZQ_RSNotFound;
    if (bChannels)
        *bChannels = profileBuffer[2] | (profileBuffer[3] << 8);
    if (b1)
        *b1 = dword(profileBuffer + 8);
    if (b2)
        *b2 = dword(profileBuffer + 12);
    if (b3)
        *b3 = dword(profileBuffer + 16);
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_CAPI_Listen(ZQ_CAPI_Application *app, int32_t controller, uint32_t cipMask,
                                ZQ_CAPI_IncomingFunc incoming)
{
    // A negative controller means all of them: with 3 controllers, -1 sends three requests, for 1,
    // 2 and 3. The first failed put ends the loop; requests already sent stand, and incoming keeps
    // its old value.
    const uint32_t first = controller < 0 ? 1 : static_cast<uint32_t>(controller);
    const uint32_t last = controller < 0 ? app->controllers : first;
    for (uint32_t c = first; c <= last; c++) {
        _cmsg msg;
        memset(&msg, 0, sizeof msg);
        capi_cmsg_header(&msg, app->id, CAPI_LISTEN, CAPI_REQ, 0, c);
        msg.CIPmask = cipMask;
        ZQ_RS rs = put(msg);
        if (rs != ZQ_RSNoError)
            return rs;
    }
    app->incoming = incoming;
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_CAPI_Answer(ZQ_CAPI_Connection *conn, uint16_t mode, uint16_t b1, uint16_t b2, uint16_t b3,
                                const uint8_t *b3Config, void *tag, const ZQ_CAPI_ConnectionUpcalls *upcalls)
{
    _cmsg msg;
    memset(&msg, 0, sizeof msg);
    capi_cmsg_header(&msg, conn->app->id, CAPI_CONNECT, CAPI_RESP, 0, conn->plci);
    msg.Reject = mode;
    msg.B1protocol = b1;
    msg.B2protocol = b2;
    msg.B3protocol = b3;
    msg.B3configuration = const_cast<_cstruct>(b3Config);
    ZQ_RS rs = put(msg);
    if (rs != ZQ_RSNoError)
        return rs;
    // Tag and upcalls change only once the response is out, so a failed answer leaves the previous
    // ones in place. NULL upcalls clear them all.
    conn->tag = tag;
    conn->upcalls = upcalls ? *upcalls : ZQ_CAPI_ConnectionUpcalls{};
    return ZQ_RSNoError;
}

namespace {

/* A party number structure: type and plan octet(s), then the digits. */
std::string partyOf(const char *digits, bool calling)
{
    std::string s;
    if (digits == nullptr || digits[0] == '\0')
        return s;
    // At most 32 digits are taken. The length octet counts what follows it: "123" becomes 04 80 31
    // 32 33 as called number and 05 00 80 31 32 33 as calling number.
    const size_t n = strnlen(digits, 32);
    s += static_cast<char>(n + (calling ? 2 : 1));
    s += static_cast<char>(0x80); /* unknown type, ISDN plan (calling: then presentation allowed) */
    if (calling) {
        s[1] = 0x00;
        s += static_cast<char>(0x80);
    }
    s.append(digits, n);
    return s;
}

}  // namespace

extern "C" ZQ_RS ZQ_CAPI_Connect(ZQ_CAPI_Application *app, const char *called, const char *calling,
                                 uint32_t serviceMask, uint16_t b1, uint16_t b2, uint16_t b3, const uint8_t *b1Config,
                                 const uint8_t *b2Config, const uint8_t *b3Config,
                                 const ZQ_CAPI_ConnectionUpcalls *upcalls, void *tag, ZQ_CAPI_Connection **conn)
{
    if (app == nullptr || called == nullptr || conn == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_CAPI_Connection *c = nullptr;
    ZQ_RS rs = allocConnection(app, &c);
    if (rs != ZQ_RSNoError)
        return rs;
    // Message numbers run from 1 to 65535 and skip 0, which is the id of a record that never
    // placed a call.
    if (++app->lastCallId == 0)
        app->lastCallId = 1;
    c->id = app->lastCallId;
    /* A controller that can make the call, one with a B channel free
     * first; controller 1 when none offers the protocols. */
    const uint16_t protocols[3] = {b1, b2, b3};
    // The new record is already in the list, but its controller is still 0, so it does not take a
    // channel from any controller in this count.
    c->controller = firstController(app, protocols, true);
    if (c->controller == 0)
        c->controller = firstController(app, protocols, false);
    if (c->controller == 0)
        c->controller = 1;
    c->placed = true;
    c->outgoing = true;
    uint16_t cip = 0;
    // The lowest set bit of the mask becomes the CIP value: 0x10010 gives 4. An empty mask leaves
    // 0.
    for (uint16_t bit = 0; bit < 32; bit++)
        if (serviceMask & (1u << bit)) {
            cip = bit;
            break;
        }
    // The message points into these strings, so they must live until put has coded it.
    std::string calledParty = partyOf(called, false), callingParty = partyOf(calling, true);
    _cmsg msg;
    memset(&msg, 0, sizeof msg);
    capi_cmsg_header(&msg, app->id, CAPI_CONNECT, CAPI_REQ, c->id, c->controller);
    msg.CIPValue = cip;
    msg.CalledPartyNumber = calledParty.empty() ? nullptr : reinterpret_cast<_cstruct>(&calledParty[0]);
    msg.CallingPartyNumber = callingParty.empty() ? nullptr : reinterpret_cast<_cstruct>(&callingParty[0]);
    msg.B1protocol = b1;
    msg.B2protocol = b2;
    msg.B3protocol = b3;
    msg.B1configuration = const_cast<_cstruct>(b1Config);
    msg.B2configuration = const_cast<_cstruct>(b2Config);
    msg.B3configuration = const_cast<_cstruct>(b3Config);
    rs = put(msg);
    if (rs != ZQ_RSNoError) {
        // No confirmation will come for a call that was not sent; its record must go or it would
        // hold a channel.
        freeConnection(c);
        return rs;
    }
    c->tag = tag;
    c->upcalls = upcalls ? *upcalls : ZQ_CAPI_ConnectionUpcalls{};
    *conn = c;
    return ZQ_RSNoError;
}

// The new tag goes to every later upcall of the connection, send completions included; the other
// upcalls stay as they are.
extern "C" ZQ_RS ZQ_CAPI_Monitor(ZQ_CAPI_Connection *conn, void *tag, ZQ_CAPI_StateFunc stateChange)
{
    conn->tag = tag;
    conn->upcalls.stateChange = stateChange;
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_CAPI_Disconnect(ZQ_CAPI_Connection *conn)
{
    // Set even when no message goes out below, so the record shows that this side asked for the
    // clearing.
    conn->initiator = true;
    _cmsg msg;
    memset(&msg, 0, sizeof msg);
    switch (conn->state) {
    case ZQ_CAPI_CONNECTING:
    case ZQ_CAPI_CONNECTED:
    case ZQ_CAPI_B3_DISCONNECTING:
        capi_cmsg_header(&msg, conn->app->id, CAPI_DISCONNECT, CAPI_REQ, 0, conn->plci);
        break;
    // With a B3 connection up or coming up, only that layer is cleared here, by its NCCI; the
    // other states clear the call itself by its PLCI.
    case ZQ_CAPI_B3_CONNECTING:
    case ZQ_CAPI_B3_CONNECTED:
        capi_cmsg_header(&msg, conn->app->id, CAPI_DISCONNECT_B3, CAPI_REQ, 0, conn->ncci);
        break;
    default:
        // Before CONNECT_CONF there is no PLCI to name in a request, so the wish is noted on the
        // record. Otherwise there is nothing to clear, and the call still succeeds.
        if (conn->placed)
            conn->clearPlaced = true;
        return ZQ_RSNoError;
    }
    return put(msg);
}

extern "C" uint32_t ZQ_CAPI_Connections(const ZQ_CAPI_Application *app)
{
    return static_cast<uint32_t>(app->connections.size());
}

// Counts the application's own records, including calls still being set up, not the channels other
// programs use.
extern "C" uint32_t ZQ_CAPI_ConnectionsForController(const ZQ_CAPI_Application *app, uint32_t controller)
{
    return static_cast<uint32_t>(std::count_if(app->connections.begin(), app->connections.end(),
                                               [controller](const ZQ_CAPI_Connection *c) {
                                                   return c->controller == controller;
                                               }));
}

extern "C" ZQ_RS ZQ_CAPI_ControllerFindFree(const ZQ_CAPI_Application *app, uint32_t *controller)
{
    // Without protocols only the free channel counts. *controller is written only on success.
    const uint32_t c = firstController(app, nullptr, true);
    if (c == 0)
        return ZQ_RSNotFound;
    *controller = c;
    return ZQ_RSNoError;
}
