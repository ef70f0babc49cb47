/* What the shells of the plug-in modules may share: the trace of the end
 * of a life-cycle phase and the work of the discovery entry. Inline, so
 * that each module traces through its own trace objects. */
#ifndef ZQ_MODULE_ENTRY_H
#define ZQ_MODULE_ENTRY_H

#include "zq_module.h"
#include "zq_status.h"
#include "zq_trace.h"

/* Traces the end of phase under word: "<phase>: success", or
 * "<phase>: failed (<text>)" with text the status's text; gives rs. */
static inline ZQ_RS ZQ_Module_PhaseEnd(const char *word, const char *phase, ZQ_RS rs, const char *text)
{
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(word, "%s: failed (%s)", phase, text);
    else
        ZQ_TRACE_INFO(word, "%s: success", phase);
    return rs;
}

/* A module's four life-cycle functions. */
typedef struct ZQ_Module_Funcs {
    ZQ_Module_Func start, connect, disconnect, stop;
} ZQ_Module_Funcs;

/* The discovery entry (traces "Identity" under word): hands out the
 * identity and the four functions; 420002 when an out pointer is
 * missing. */
static inline ZQ_RS ZQ_Module_Discover(const char *word, const ZQ_Module_Identity *identity,
                                       const ZQ_Module_Funcs *funcs, const ZQ_Module_Identity **outIdentity,
                                       ZQ_Module_Func *outStart, ZQ_Module_Func *outConnect,
                                       ZQ_Module_Func *outDisconnect, ZQ_Module_Func *outStop)
{
    ZQ_TRACE_INFO(word, "Identity");
    if (outIdentity == nullptr || outStart == nullptr || outConnect == nullptr || outDisconnect == nullptr ||
        outStop == nullptr)
        return ZQ_RSInvalidParameter;
    *outIdentity = identity;
    *outStart = funcs->start;
    *outConnect = funcs->connect;
    *outDisconnect = funcs->disconnect;
    *outStop = funcs->stop;
    ZQ_TRACE_INFO(word, "Identity: success");
    return ZQ_RSNoError;
}

#endif
