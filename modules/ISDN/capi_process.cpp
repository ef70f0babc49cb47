/* The dispatch pass: confirmations and indications from CAPI turned into
 * state changes, data upcalls and the answers CAPI expects. */
#include <string.h>

#include "capi_internal.h"
#include "zq_status.h"

using namespace zq_capi;

namespace {

/* The message being handled (decoded structures point into the layer's
 * input buffer until the next get). */
_cmsg in;

/* Answers the indication in `in` with a response of the command to adr
 * (the message number echoed) whose fields fill sets. */
template <class Fill>
void respondTo(ZQ_CAPI_Application *app, _cbyte command, _cdword adr, Fill fill)
{
    _cmsg out;
    // Fields that fill does not set go out as zero or null.
    memset(&out, 0, sizeof out);
    capi_cmsg_header(&out, app->id, command, CAPI_RESP, in.Messagenumber, adr);
    fill(out);
    put(out);
}

/* Answers the indication in `in` (message number and address echoed). */
void respond(ZQ_CAPI_Application *app, void (*fill)(_cmsg &))
{
    // A null fill sends the bare response, which is enough for indications that need no more than
    // an acknowledgement.
    respondTo(app, in.Command, in.adr.adrController, [fill](_cmsg &out) {
        if (fill)
            fill(out);
    });
}

// A CONNECT confirmation is matched to its call by message number, because the record has no PLCI
// until this message brings one. The other commands find their record by PLCI or NCCI.
void confirmation(ZQ_CAPI_Application *app)
{
    const uint32_t adr = in.adr.adrController;
    if (in.Command == CAPI_CONNECT) {
        /* An outgoing call: placed, or refused with the info as reason. */
        ZQ_CAPI_Connection *c = byCallId(app, in.Messagenumber);
        // No call was placed under this message number, so there is no state to change.
        if (c == nullptr)
            return;
        c->placed = false;
        // CAPI uses info values below 0x100 for notes on a request it still carries out: 0x0003
        // goes on as placed, while 0x2002 ends the call here.
        if (in.Info >= 0x100) {
            // Set before the state changes, so that the reason is already in the record when they
            // are reported. The record is freed last, as both reports need it.
            c->reason = in.Info;
            stateChange(c, ZQ_CAPI_CONNECTING);
            stateChange(c, ZQ_CAPI_DISCONNECTED);
            freeConnection(c);
            return;
        }
        // From here on byPLCI finds the record, so the PLCI has to be stored before the state
        // change is reported.
        c->plci = static_cast<int32_t>(adr);
        c->initiator = true;
        stateChange(c, ZQ_CAPI_CONNECTING);
        if (c->clearPlaced && byPLCI(app, adr) == c)
            ZQ_CAPI_Disconnect(c);
        return;
    }
    if (in.Info >= 0x100) {
        if (in.Command == CAPI_CONNECT_B3) {
            // The low 16 bits of an NCCI are the PLCI of its call: 0x00010101 belongs to PLCI
            // 0x0101. Without a B3 connection the call is of no use, so it is cleared; the record
            // stays until the DISCONNECT indication frees it.
            if (ZQ_CAPI_Connection *c = byPLCI(app, adr & 0xFFFF)) {
                _cmsg out;
                memset(&out, 0, sizeof out);
                capi_cmsg_header(&out, app->id, CAPI_DISCONNECT, CAPI_REQ, 0, c->plci);
                put(out);
            }
        } else if (in.Command == CAPI_DATA_B3) {
            // A refused block is confirmed through the same path as a sent one, with the info
            // telling them apart.
            sendConf(byNCCI(app, adr), in.DataHandle, in.Info);
        }
        return;
    }
    switch (in.Command) {
    // This confirms just the request to clear. The record must live on until the DISCONNECT
    // indication, which brings the reason and frees it.
    case CAPI_DISCONNECT:
        if (ZQ_CAPI_Connection *c = byPLCI(app, adr))
            stateChange(c, ZQ_CAPI_DISCONNECTING);
        break;
    case CAPI_CONNECT_B3:
        // The record has no NCCI yet, so it is looked up by the PLCI in the low half of the
        // address; byNCCI can find it once the full address is stored.
        if (ZQ_CAPI_Connection *c = byPLCI(app, adr & 0xFFFF)) {
            c->ncci = static_cast<int32_t>(adr);
            stateChange(c, ZQ_CAPI_B3_CONNECTING);
        }
        break;
    case CAPI_DISCONNECT_B3:
        if (ZQ_CAPI_Connection *c = byNCCI(app, adr)) {
            // Notes that this side asked to end B3, which makes the DISCONNECT_B3 indication go on
            // to clear the whole call.
            c->initiator = true;
            stateChange(c, ZQ_CAPI_B3_DISCONNECTING);
        }
        break;
    case CAPI_DATA_B3:
        sendConf(byNCCI(app, adr), in.DataHandle, in.Info);
        break;
    default:
        break; /* LISTEN, ALERT, FACILITY, INFO */
    }
}

void incoming(ZQ_CAPI_Application *app)
{
    const uint32_t plci = in.adr.adrPLCI;
    ZQ_CAPI_Connection *c = byPLCI(app, plci);
    if (c != nullptr)
        return; /* a second offer of a call already held: nothing to take */
    // Without a record the call cannot be followed, so it is rejected at once; 2 is CAPI's normal
    // call clearing.
    if (allocConnection(app, &c) != ZQ_RSNoError) {
        respond(app, [](_cmsg &m) { m.Reject = 2; });
        return;
    }
    c->plci = static_cast<int32_t>(plci);
    // The low seven bits of a PLCI name the controller: 0x0101 gives controller 1.
    c->controller = plci & 0x7F;
    c->ncpi = nullptr;
    c->reason = 0;
    c->called = partyDigits(in.CalledPartyNumber, 1);
    const uint8_t *calling = in.CallingPartyNumber;
    // Byte 0 is the length and byte 1 the number type. If the top bit of byte 1 is clear, a
    // presentation octet follows and the digits start one byte later: 00 80 before the digits
    // gives 2, a lone 80 gives 1. A null or empty number takes 1.
    c->calling = partyDigits(calling, calling && calling[0] >= 1 && !(calling[1] & 0x80) ? 2 : 1);
    _cmsg out;
    memset(&out, 0, sizeof out);
    // Tells the network that the call is ringing. The CONNECT indication itself stays unanswered
    // here, as whether to take the call is still to be decided.
    capi_cmsg_header(&out, app->id, CAPI_ALERT, CAPI_REQ, 0, plci);
    put(out);
    // Set directly and not through stateChange, because the application has not yet been handed
    // the connection.
    c->state = ZQ_CAPI_CONNECTING;
    if (app->incoming)
        app->incoming(app->tag, c->called.empty() ? nullptr : c->called.c_str(),
                      c->calling.empty() ? nullptr : c->calling.c_str(), c);
    // The upcall may have ended the call, so the record is looked up again before it is touched.
    // Its current state is reported, which the upcall may have moved on from connecting.
    if (byPLCI(app, plci) == c)
        stateChange(c, c->state);
}

void indication(ZQ_CAPI_Application *app)
{
    const uint32_t adr = in.adr.adrController;
    switch (in.Command) {
    case CAPI_CONNECT:
        incoming(app);
        break;
    case CAPI_CONNECT_ACTIVE:
        respond(app, nullptr);
        if (ZQ_CAPI_Connection *c = byPLCI(app, adr)) {
            c->ncpi = nullptr;
            c->reason = 0;
            stateChange(c, ZQ_CAPI_CONNECTED);
            /* The side that placed the call asks for the B3 connection. */
            if (byPLCI(app, adr) == c && c->outgoing && c->state == ZQ_CAPI_CONNECTED) {
                // Reached only if the record survived the state report and is still connected. For
                // an incoming call the B3 connection is left to the caller.
                _cmsg out;
                memset(&out, 0, sizeof out);
                capi_cmsg_header(&out, app->id, CAPI_CONNECT_B3, CAPI_REQ, 0, adr);
                put(out);
            }
        }
        break;
    case CAPI_DISCONNECT:
        respond(app, nullptr);
        if (ZQ_CAPI_Connection *c = byPLCI(app, adr)) {
            // The reason is stored before the report, and the record is freed after it; no lookup
            // can find the call from then on.
            c->reason = in.Reason;
            c->ncpi = nullptr;
            stateChange(c, ZQ_CAPI_DISCONNECTED);
            freeConnection(c);
        }
        break;
    case CAPI_CONNECT_B3:
        if (ZQ_CAPI_Connection *c = byPLCI(app, adr & 0xFFFF)) {
            c->ncci = static_cast<int32_t>(adr);
            c->ncpi = nullptr;
            c->reason = 0;
            // Zero accepts the B3 connection. It is answered before the state is reported.
            respond(app, [](_cmsg &m) { m.Reject = 0; });
            stateChange(c, ZQ_CAPI_B3_CONNECTING);
        } else {
            respond(app, [](_cmsg &m) { m.Reject = 2; });
        }
        break;
    case CAPI_CONNECT_B3_ACTIVE:
        respond(app, nullptr);
        if (ZQ_CAPI_Connection *c = byNCCI(app, adr)) {
            // Clears the mark left by placing the call. If the other side ends B3 later, the mark
            // is still false and this side sends no DISCONNECT of its own.
            c->initiator = false;
            // Points into the input buffer, so it holds good for this message alone; later events
            // set it to null or to their own.
            c->ncpi = in.NCPI;
            c->reason = 0;
            stateChange(c, ZQ_CAPI_B3_CONNECTED);
        }
        break;
    case CAPI_DISCONNECT_B3:
        respond(app, nullptr);
        if (ZQ_CAPI_Connection *c = byNCCI(app, adr)) {
            // The NCCI is gone, so byNCCI must not match this record any more.
            c->ncci = -1;
            c->ncpi = in.NCPI;
            c->reason = in.Reason_B3;
            stateChange(c, ZQ_CAPI_B3_DISCONNECTING);
            // The closing NCPI goes with the first report only. The second one says that the call
            // itself is still up without B3.
            c->ncpi = nullptr;
            stateChange(c, ZQ_CAPI_CONNECTED);
            if (c->initiator) {
                _cmsg out;
                memset(&out, 0, sizeof out);
                capi_cmsg_header(&out, app->id, CAPI_DISCONNECT, CAPI_REQ, 0, c->plci);
                put(out);
            }
        }
        break;
    case CAPI_DATA_B3: {
        const uint16_t handle = in.DataHandle;
        if (ZQ_CAPI_Connection *c = byNCCI(app, adr)) {
            c->ncpi = nullptr;
            // Empty blocks are not passed on, but they are answered below like any other.
            if (in.DataLength > 0 && in.Data && c->upcalls.dataReceive)
                c->upcalls.dataReceive(c->tag, in.DataLength, in.Data);
        }
        // Sent after the upcall, since CAPI may reuse the data buffer once it has the response. It
        // goes out for an unknown NCCI too, or unanswered blocks would use up CAPI's receive
        // window.
        respondTo(app, CAPI_DATA_B3, adr, [handle](_cmsg &out) { out.DataHandle = handle; });
        break;
    }
    case CAPI_INFO:
        respond(app, nullptr);
        break;
    case CAPI_FACILITY: {
        const uint16_t selector = in.FacilitySelector;
        // The response has to name the same selector as the indication.
        respondTo(app, CAPI_FACILITY, adr, [selector](_cmsg &out) { out.FacilitySelector = selector; });
        break;
    }
    default:
        break;
    }
}

}  // namespace

extern "C" void ZQ_CAPI_Process(ZQ_CAPI_Application *app)
{
    const ZQ_CAPI_Backend *be = ZQ_CAPI_BackendCurrent();
    // Limits one call to a fixed number of messages, so that a busy controller cannot hold the
    // caller; the rest waits for the next call.
    for (int round = 0; round < ZQ_CAPI_PASS_MESSAGES; round++) {
        uint8_t *message = nullptr;
        const unsigned info = be->get(app->id, &message);
        if (info == ZQ_CAPI_QUEUE_EMPTY)
            return;
        if (info != 0) {
            fail(ZQ_RSOSCallFailed, "failed to get CAPI message: %s", ZQ_CAPI_ErrorToString(info));
            return;
        }
        // A CAPI message starts with its total length, low byte first: 1E 00 is 30 bytes. A null
        // message counts as length 0.
        const uint32_t len = message ? (message[0] | (message[1] << 8)) : 0;
        // An application receives confirmations and indications, not requests or responses.
        // Anything else ends the pass, and messages behind it stay queued.
        if (!decode(message, len, in) || (in.Subcommand != CAPI_CONF && in.Subcommand != CAPI_IND)) {
            fail(ZQ_RSWrongState, "unexpected CAPI message");
            return;
        }
        // Comes before the handlers, so that an error they record is not overwritten.
        succeeded();
        if (in.Subcommand == CAPI_CONF)
            confirmation(app);
        else
            indication(app);
    }
}
