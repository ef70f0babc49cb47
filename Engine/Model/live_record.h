/* The record behind an engine handle for a call of a component: the
 * look-up most entry points start with. Engine-internal. */
#ifndef ENGINE_LIVE_RECORD_H
#define ENGINE_LIVE_RECORD_H

#include "engine_internal.h"
#include "zq_res.h"
#include "zq_status.h"

/* The record of the live entry of resType behind handle for a call of
 * operation: ZQ_RSNotInitialized unless the component is ready, else the
 * look-up's status. A failure goes out through failed(operation, rs), so
 * that it is traced under the caller's label. */
template <typename Record>
inline ZQ_RS zqEngineLiveRecord(bool ready, ZQ_RS (*failed)(const char *, ZQ_RS), const char *operation,
                                uint16_t resType, ZQ_Res_Handle handle, Record **record)
{
    ZQ_RS rs = ready ? zqEngineResFind(resType, handle, record) : ZQ_RSNotInitialized;
    return rs == ZQ_RSNoError ? rs : failed(operation, rs);
}

#endif
