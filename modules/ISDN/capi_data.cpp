/* B3 data sends through the send slots of a connection. */
#include <string.h>

#include "capi_internal.h"
#include "zq_status.h"

namespace {

/* Data handles of every connection; 0 marks a free slot and is never
 * handed out. */
uint16_t lastHandle = 0;

uint16_t nextHandle()
{
    // The counter wraps from 65535 to 1, stepping over 0.
    if (++lastHandle == 0)
        lastHandle = 1;
    return lastHandle;
}

}  // namespace

namespace zq_capi {

void sendConf(ZQ_CAPI_Connection *conn, uint16_t handle, uint16_t info)
{
    // Handle 0 must be turned away, since it would match a free slot.
    if (conn == nullptr || handle == 0)
        return;
    for (ZQ_CAPI_SendOp &op : conn->sendOp) {
        if (op.handle != handle)
            continue;
        ZQ_RS rs = ZQ_RSNoError;
        if (info != 0)
            rs = fail(ZQ_RSOSCallFailed, "data send failed: %s", ZQ_CAPI_ErrorToString(info));
        // The slot is copied and freed before the completion runs, so the completion can send
        // again and reuse it. Nothing reads conn afterwards.
        const ZQ_CAPI_SendOp done = op;
        op = ZQ_CAPI_SendOp{};
        if (done.completion)
            done.completion(conn->tag, done.dataTag, rs);
        return;
    }
}

}  // namespace zq_capi

extern "C" ZQ_RS ZQ_CAPI_DataSend(ZQ_CAPI_Connection *conn, uint32_t size, const uint8_t *data,
                                  ZQ_CAPI_SendFunc completion, void *dataTag)
{
    // DataLength is a 16-bit field; a larger size would be cut short.
    if (size > 0xFFFF)
        return ZQ_RSInvalidParameter;
    ZQ_CAPI_SendOp *slot = nullptr;
    for (ZQ_CAPI_SendOp &op : conn->sendOp)
        if (op.handle == 0) {
            slot = &op;
            break;
        }
    if (slot == nullptr)
        return ZQ_RSTooMany;
    *slot = ZQ_CAPI_SendOp{nextHandle(), completion, dataTag};
    _cmsg msg;
    memset(&msg, 0, sizeof msg);
    capi_cmsg_header(&msg, conn->app->id, CAPI_DATA_B3, CAPI_REQ, 0, conn->ncci);
    msg.Data = const_cast<unsigned char *>(data);
    msg.DataLength = static_cast<_cword>(size);
    msg.DataHandle = slot->handle;
    ZQ_RS rs = zq_capi::put(msg);
    if (rs != ZQ_RSNoError)
        *slot = ZQ_CAPI_SendOp{};
    return rs;
}
