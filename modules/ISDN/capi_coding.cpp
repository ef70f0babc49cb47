/* Coding of CAPI messages through libcapi20's capi_cmsg functions, with
 * the checks that make received bytes safe to decode. */
#include <string.h>

#include "capi_internal.h"
#include "zq_status.h"

namespace {

/* Commands and the subcommands each has (bit 0 REQ, 1 CONF, 2 IND,
 * 3 RESP), as COMMON-ISDN-API 2.0 defines them. */
struct Known {
    uint8_t command;
    uint8_t subs;
};
const Known kKnown[] = {
    {CAPI_ALERT, 0x3},          {CAPI_CONNECT, 0xF},       {CAPI_CONNECT_ACTIVE, 0xC},
    {CAPI_DISCONNECT, 0xF},     {CAPI_LISTEN, 0x3},        {CAPI_INFO, 0xF},
    {CAPI_SELECT_B_PROTOCOL, 0x3}, {CAPI_FACILITY, 0xF},   {CAPI_CONNECT_B3, 0xF},
    {CAPI_CONNECT_B3_ACTIVE, 0xC}, {CAPI_DISCONNECT_B3, 0xF}, {CAPI_DATA_B3, 0xF},
    {CAPI_RESET_B3, 0xF},       {CAPI_CONNECT_B3_T90_ACTIVE, 0xC}, {CAPI_MANUFACTURER, 0xF},
};

/* Decoding reads parameters by the offsets the message claims; a 16-bit
 * offset never passes 64 KiB plus a parameter, so a zero-filled buffer of
 * that size holds every read. */
uint8_t inBuffer[65536 + 64];
uint32_t inUsed = 0;

}  // namespace

namespace zq_capi {

bool decode(const uint8_t *message, uint32_t size, _cmsg &msg)
{
    if (size < 12 || size > 65535)
        return false;
    const uint32_t len = message[0] | (message[1] << 8);
    if (len < 12 || len > size)
        return false;
    const uint8_t command = message[4], sub = message[5];
    if (sub < CAPI_REQ || sub > CAPI_RESP)
        return false;
    bool known = false;
    for (const Known &k : kKnown)
        if (k.command == command && (k.subs & (1u << (sub - CAPI_REQ))))
            known = true;
    if (!known)
        return false;
    memset(inBuffer, 0, inUsed);
    memcpy(inBuffer, message, size);
    inUsed = size;
    memset(&msg, 0, sizeof msg);
    return capi_message2cmsg(&msg, inBuffer) == 0;
}

ZQ_RS put(_cmsg &msg)
{
    uint8_t out[2048 + 200];
    if (capi_cmsg2message(&msg, out) != 0)
        return fail(ZQ_RSOSCallFailed, "CAPI put message failed: %s", "message cannot be coded");
    const unsigned info = ZQ_CAPI_BackendCurrent()->put(msg.ApplId, out);
    if (info != 0)
        return fail(ZQ_RSOSCallFailed, "CAPI put message failed: %s", ZQ_CAPI_ErrorToString(info));
    succeeded();
    return ZQ_RSNoError;
}

std::string partyDigits(const uint8_t *party, unsigned skip)
{
    if (party == nullptr || party[0] <= skip)
        return std::string();
    const unsigned len = party[0];
    std::string out;
    for (unsigned i = 1 + skip; i <= len; i++)
        out += static_cast<char>(party[i] & 0x7F);
    return out;
}

}  // namespace zq_capi
