/* The SMS notification module: its identity and life cycle. It starts
 * after the channel modules, so every SMS provider is registered when it
 * turns them into account types. */
#include "smsevent_internal.h"
#include "zq_module.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

const ZQ_Module_Identity ZQ_SMSEvent_Identity = {"SMS", ZQ_MODULE_TYPE_NOTIFY, 1, 0, 1, "SMS notification accounts"};

ZQ_RS ZQ_SMSEvent_Start(ZQ_Res_Handle *)
{
    ZQ_RS rs = ZQ_SMSEvent_ResTypesCreate();
    if (rs != ZQ_RSNoError)
        return rs;
    return ZQ_SMSEvent_AccountTypesRegister();
}

ZQ_RS ZQ_SMSEvent_Connect(ZQ_Res_Handle *)
{
    return ZQ_SMSEvent_AccountsConnect();
}

ZQ_RS ZQ_SMSEvent_Disconnect(ZQ_Res_Handle *)
{
    ZQ_SMSEvent_AccountsDisconnect();
    ZQ_RS rs = ZQ_SMSEvent_AccountsClose();
    return rs == ZQ_RSNotFound ? ZQ_RSNoError : rs;
}

ZQ_RS ZQ_SMSEvent_Stop(ZQ_Res_Handle *)
{
    ZQ_RS rs = ZQ_SMSEvent_AccountTypesDeregister();
    ZQ_SMSEvent_ResTypesDestroy();
    return rs;
}

}  // namespace

extern "C" ZQ_API ZQ_RS ZQ_Discovery(const ZQ_Module_Identity **id, ZQ_Module_Func *start, ZQ_Module_Func *conn,
                                     ZQ_Module_Func *disc, ZQ_Module_Func *stop)
{
    *id = &ZQ_SMSEvent_Identity;
    *start = ZQ_SMSEvent_Start;
    *conn = ZQ_SMSEvent_Connect;
    *disc = ZQ_SMSEvent_Disconnect;
    *stop = ZQ_SMSEvent_Stop;
    return ZQ_RSNoError;
}
