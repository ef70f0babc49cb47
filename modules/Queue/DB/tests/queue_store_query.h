/* The queue store's query, for tests: the engine has no query of queue
 * records of its own, so the tests take the store's from the registration
 * the engine holds. */
#ifndef QUEUE_STORE_QUERY_H
#define QUEUE_STORE_QUERY_H

#include "zq_queue.h"
#include "zq_res.h"
#include "zq_status.h"

namespace queue_test {

inline ZQ_RS storeQuery(ZQ_Res_Handle queueHandle, const ZQ_WCHAR **name, const char **accountType,
                        const char **address, ZQ_Time *time, ZQ_Engine_TableQueueEntry **queueInfo)
{
    ZQ_Res_Handle handle{0, 0};
    void *payload = nullptr, *next = nullptr;
    ZQ_RS rs = ZQ_Res_Walk(ZQ_RES_TYPE_QUEUE_HANDLER, &handle, &payload, &next);
    if (rs != ZQ_RSNoError)
        return ZQ_RSNotInitialized;
    const ZQ_Engine_QueueQueryFunc query = static_cast<ZQ_Engine_QueueHandler *>(payload)->functions.query;
    return query != nullptr ? query(queueHandle, name, accountType, address, time, queueInfo) : ZQ_RSNotInitialized;
}

}  // namespace queue_test

#endif
