/* The engine files' "trace the failure and return the status" helper. */
#ifndef ENGINE_FAILED_H
#define ENGINE_FAILED_H

#include "zq_status.h"
#include "zq_trace.h"

/* Defines, where it stands, ZQ_RS failed(const char *operation, ZQ_RS rs):
 * traces "<operation>: failed (<status text>)" under label and returns rs.
 * A macro so that the trace point stays the including file's own. */
#define ZQ_ENGINE_FAILED_HELPER(label)                                              \
    ZQ_RS failed(const char *operation, ZQ_RS rs)                                   \
    {                                                                               \
        ZQ_TRACE_FAIL(label, "%s: failed (%s)", operation, ZQ_RS_ToString(rs));     \
        return rs;                                                                  \
    }

#endif
