/* The instant-messaging module: its identity and life cycle. */
#include "im_internal.h"
#include "zq_facade.h"
#include "zq_module.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

const ZQ_Module_Identity ZQ_IM_Identity = {"IM", ZQ_MODULE_TYPE_COMMUNICATION, 1, 0, 1, "TOC 1.0 client"};

ZQ_RS ZQ_IM_Start(ZQ_Res_Handle *)
{
    ZQ_RS rs = ZQ_IM_ResTypesCreate();
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_ConfigNone("/module/im");
    return ZQ_IM_AccountTypesRegister();
}

ZQ_RS ZQ_IM_Connect(ZQ_Res_Handle *)
{
    return ZQ_IM_AccountsConnect();
}

ZQ_RS ZQ_IM_Disconnect(ZQ_Res_Handle *)
{
    return ZQ_IM_AccountsDisconnect();
}

ZQ_RS ZQ_IM_Stop(ZQ_Res_Handle *)
{
    ZQ_RS rs = ZQ_IM_AccountTypesDeregister();
    ZQ_IM_ResTypesDestroy();
    return rs;
}

}  // namespace

extern "C" ZQ_API ZQ_RS ZQ_Discovery(const ZQ_Module_Identity **id, ZQ_Module_Func *start, ZQ_Module_Func *conn,
                                     ZQ_Module_Func *disc, ZQ_Module_Func *stop)
{
    *id = &ZQ_IM_Identity;
    *start = ZQ_IM_Start;
    *conn = ZQ_IM_Connect;
    *disc = ZQ_IM_Disconnect;
    *stop = ZQ_IM_Stop;
    return ZQ_RSNoError;
}
