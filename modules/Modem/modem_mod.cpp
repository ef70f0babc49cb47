/* The data-modem module: identity, life cycle, settings and the
 * registration of the SMS provider "SMS Modem". */
#include "modem_internal.h"
#include "zq_facade.h"
#include "zq_module.h"
#include "zq_module_entry.h"
#include "zq_res.h"
#include "zq_sms_dialup.h"
#include "zq_status.h"
#include "zq_trace.h"

// Registers a provider of SMS channels with the engine and takes it down again in stages. Start
// creates the channel and message record types and then registers the provider's four entry
// points. Connect loads the timeouts, Disconnect drops the channels still there, and Stop
// deregisters the provider before it destroys the types. The provider handle and the typesMade
// flag carry what Start achieved over to Stop.
uint16_t ZQ_Modem_ResTypeSMS;
ZQ_SMS_Dialup ZQ_Modem_Dialup = {ZQ_MODEM_MODULE, ZQ_MODEM_PROVIDER, 0};
// These values hold until Connect reads the configuration, and they equal the fallbacks given
// there, so a changed default has to be changed in both places.
int32_t ZQ_Modem_ReadTimeoutSecs = 10;
int32_t ZQ_Modem_ConnectTimeoutSecs = 30;
int32_t ZQ_Modem_GrabTimeoutSecs = 120;

namespace {

const ZQ_Module_Identity kIdentity = {"Modem", ZQ_MODULE_TYPE_COMMUNICATION, 1, 0, 1, "r1"};

// The closing 0 ends the list, as registration is given no count.
const uint32_t kRequired[] = {ZQ_SMS_ITEM_MODEM,       ZQ_SMS_ITEM_SMSC,        ZQ_SMS_ITEM_SMSPROTOCOL,
                              ZQ_SMS_ITEM_SENDERPHONE, ZQ_SMS_ITEM_MODEMBITS,   ZQ_SMS_ITEM_MODEMPARITY,
                              ZQ_SMS_ITEM_MODEMSTOP,   ZQ_SMS_ITEM_SENDDELAY,   0};
const uint32_t kOptional[] = {0};

ZQ_Res_Handle provider{0, 0};
bool typesMade = false;

ZQ_RS finished(const char *phase, ZQ_RS rs)
{
    return ZQ_Module_PhaseEnd(ZQ_MODEM_TRACE, phase, rs, ZQ_RS_ToString(rs));
}

void ZQ_Modem_ReadConfig()
{
    ZQ_Engine_ConfigNone("/module/sms");
    ZQ_Engine_ConfigNone("/module/sms/modem");
    ZQ_Modem_ReadTimeoutSecs = ZQ_Engine_ConfigInt("/module/modem/read_timeout_secs", 10);
    ZQ_Modem_ConnectTimeoutSecs = ZQ_Engine_ConfigInt("/module/modem/connect_timeout_secs", 30);
    // The setting is named for the wait for the device, but it fills the grab timeout.
    ZQ_Modem_GrabTimeoutSecs = ZQ_Engine_ConfigInt("/module/modem/wait_for_device_secs", 120);
}

ZQ_RS ZQ_Modem_Start(ZQ_Res_Handle *) noexcept
{
    ZQ_TRACE_INFO(ZQ_MODEM_TRACE, "Start");
    ZQ_RS rs = ZQ_SMS_DialupTypesCreate(&ZQ_Modem_Dialup, &ZQ_Modem_ResTypeSMS, "Modem SMS", sizeof(ZQ_Modem_SMS),
                                        "Modem SMS Message");
    if (rs == ZQ_RSNoError) {
        // Set before registration is tried, so that a Stop after a failed registration still
        // destroys the types.
        typesMade = true;
        rs = ZQ_Engine_SMSRegister(ZQ_MODEM_PROVIDER, 0, ZQ_Modem_SMSOpen, kRequired, kOptional, ZQ_Modem_SMSClose,
                                   ZQ_Modem_SMSSend, ZQ_Modem_SMSReceive, &provider);
    }
    return finished("Start", rs);
}

ZQ_RS ZQ_Modem_Connect(ZQ_Res_Handle *) noexcept
{
    ZQ_TRACE_INFO(ZQ_MODEM_TRACE, "Connect");
    ZQ_Modem_ReadConfig();
    return finished("Connect", ZQ_RSNoError);
}

ZQ_RS ZQ_Modem_Disconnect(ZQ_Res_Handle *) noexcept
{
    ZQ_TRACE_INFO(ZQ_MODEM_TRACE, "Disconnect");
    // Results of the single closes are dropped, so one failing channel neither ends the loop nor
    // changes the status returned.
    ZQ_SMS_DialupEach(ZQ_Modem_ResTypeSMS, [](ZQ_Res_Handle h) { ZQ_Modem_SMSCloseNow(h); });
    return finished("Disconnect", ZQ_RSNoError);
}

ZQ_RS ZQ_Modem_Stop(ZQ_Res_Handle *) noexcept
{
    ZQ_TRACE_INFO(ZQ_MODEM_TRACE, "Stop");
    ZQ_RS rs = ZQ_RSNoError;
    if (!ZQ_Res_HandleIsNull(provider)) {
        // A failure here is kept for the return value, while the teardown below still runs.
        rs = ZQ_Engine_SMSDeregister(provider);
        provider = ZQ_Res_Handle{0, 0};
    }
    if (typesMade) {
        ZQ_SMS_DialupTypesDestroy(&ZQ_Modem_Dialup, &ZQ_Modem_ResTypeSMS);
        typesMade = false;
    }
    // Has to come before the trace is finished, since it reports the phase under the module's
    // trace name.
    rs = finished("Stop", rs);
    ZQ_Trace_Finish(); /* nothing of the module outlives it, its tracing included */
    return rs;
}

}  // namespace

extern "C" ZQ_API ZQ_RS ZQ_Discovery(const ZQ_Module_Identity **identity, ZQ_Module_Func *start,
                                     ZQ_Module_Func *connect, ZQ_Module_Func *disconnect, ZQ_Module_Func *stop) noexcept
{
    static const ZQ_Module_Funcs funcs = {ZQ_Modem_Start, ZQ_Modem_Connect, ZQ_Modem_Disconnect, ZQ_Modem_Stop};
    return ZQ_Module_Discover(ZQ_MODEM_TRACE, &kIdentity, &funcs, identity, start, connect, disconnect, stop);
}
