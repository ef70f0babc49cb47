/* The instant-messaging module: its identity and life cycle. */
#include "im_internal.h"
#include "zq_account_sched.h"
#include "zq_facade.h"
#include "zq_module.h"
#include "zq_status.h"

namespace {

const ZQ_Module_Identity ZQ_IM_Identity = {"IM", ZQ_MODULE_TYPE_COMMUNICATION, 1, 0, 1, "TOC 1.0 client"};

/* The module's configuration key, then the account types. */
ZQ_RS typesRegister()
{
    ZQ_Engine_ConfigNone("/module/im");
    return ZQ_IM_AccountTypesRegister();
}

using Life = zq_account::ModuleLife<ZQ_IM_ResTypesCreate, typesRegister, ZQ_IM_AccountsConnect,
                                    ZQ_IM_AccountsDisconnect, ZQ_IM_AccountTypesDeregister, ZQ_IM_ResTypesDestroy>;

}  // namespace

ZQ_ACCOUNT_MODULE_DISCOVERY(ZQ_IM_Identity, Life)
