/* The SMS notification module: its identity and life cycle. It starts
 * after the channel modules, so every SMS provider is registered when it
 * turns them into account types. */
#include "smsevent_internal.h"
#include "zq_account_sched.h"
#include "zq_module.h"
#include "zq_status.h"

namespace {

const ZQ_Module_Identity ZQ_SMSEvent_Identity = {"SMS", ZQ_MODULE_TYPE_NOTIFY, 1, 0, 1, "SMS notification accounts"};

/* The module timer stops, then every account closes. */
ZQ_RS disconnect()
{
    ZQ_SMSEvent_AccountsDisconnect();
    ZQ_RS rs = ZQ_SMSEvent_AccountsClose();
    return rs == ZQ_RSNotFound ? ZQ_RSNoError : rs;
}

using Life = zq_account::ModuleLife<ZQ_SMSEvent_ResTypesCreate, ZQ_SMSEvent_AccountTypesRegister,
                                    ZQ_SMSEvent_AccountsConnect, disconnect, ZQ_SMSEvent_AccountTypesDeregister,
                                    ZQ_SMSEvent_ResTypesDestroy>;

}  // namespace

ZQ_ACCOUNT_MODULE_DISCOVERY(ZQ_SMSEvent_Identity, Life)
