/* The SMTP module: registers the account type "SMTP", whose accounts send
 * mail through an SMTP server (send table only, no notify routine). */
#include "smtp_internal.h"
#include "zq_facade.h"
#include "zq_module.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "SMTP";
const ZQ_Module_Identity kIdentity = {"SMTP", ZQ_MODULE_TYPE_NOTIFY, 1, 0, 1, "SMTP sending"};

ZQ_RS ZQ_SMTP_Start(ZQ_Res_Handle *)
{
    ZQ_RS rs = ZQ_SMTP_ConnectionTypeCreate();
    if (rs == ZQ_RSNoError) {
        ZQ_Engine_ConfigNone("/module/email");
        ZQ_Engine_ConfigNone("/module/email/smtp");
        rs = ZQ_SMTP_AccountTypeRegister();
        if (rs != ZQ_RSNoError)
            ZQ_SMTP_ConnectionTypeDestroy();
    }
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kTrace, "Start: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

ZQ_RS ZQ_SMTP_Connect(ZQ_Res_Handle *)
{
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMTP_Disconnect(ZQ_Res_Handle *)
{
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMTP_Stop(ZQ_Res_Handle *)
{
    ZQ_RS rs = ZQ_SMTP_AccountTypeDeregister();
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMTP_ConnectionTypeDestroy();
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kTrace, "Stop: failed (%s)", ZQ_RS_ToString(rs));
    ZQ_Trace_Finish(); /* nothing of the module outlives it, its tracing included */
    return rs;
}

}  // namespace

extern "C" ZQ_API ZQ_RS ZQ_Discovery(const ZQ_Module_Identity **identity, ZQ_Module_Func *start,
                                     ZQ_Module_Func *connect, ZQ_Module_Func *disconnect, ZQ_Module_Func *stop)
{
    *identity = &kIdentity;
    *start = ZQ_SMTP_Start;
    *connect = ZQ_SMTP_Connect;
    *disconnect = ZQ_SMTP_Disconnect;
    *stop = ZQ_SMTP_Stop;
    return ZQ_RSNoError;
}
