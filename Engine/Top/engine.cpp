/* The engine's life cycle: component start and stop orders, pre- and
 * post-processing; and what the runtime reaches of the object model above
 * it (its hooks and the engine's own connect steps). */
#include <string.h>

#include "address_event.h"
#include "engine_hooks.h"
#include "engine_internal.h"
#include "zq_account.h"
#include "zq_alert.h"
#include "zq_facade.h"
#include "zq_message.h"
#include "zq_mime.h"
#include "zq_module.h"
#include "zq_mem.h"
#include "zq_process.h"
#include "zq_queue.h"
#include "zq_rule_store.h"
#include "zq_status.h"
#include "zq_trace.h"
#include "tcp_internal.h"
#include "zq_command.h"
#include "zq_contact.h"
#include "zq_event.h"
#include "zq_file.h"
#include "zq_http_server.h"
#include "zq_profile.h"
#include "zq_session.h"
#include "zq_table.h"
#include "zq_tcp.h"
#include "zq_user.h"
#include "account_internal.h"
#include "alert_internal.h"
#include "com_internal.h"
#include "command_internal.h"
#include "contact_internal.h"
#include "event_internal.h"
#include "exchange_internal.h"
#include "facade_internal.h"
#include "file_internal.h"
#include "http_server_internal.h"
#include "modem_internal.h"
#include "module_internal.h"
#include "profile_internal.h"
#include "queue_internal.h"
#include "rule_internal.h"
#include "session_internal.h"
#include "sms_provider_internal.h"
#include "ssl_internal.h"
#include "dns_internal.h"
#include "table_internal.h"
#include "user_internal.h"

namespace {

// Brings the engine up and down by walking one table of components, each with a start and a stop
// routine. ZQ_Engine_PreProcess starts the components in table order, then prepares and starts the
// modules; ZQ_Engine_PostProcess unloads the modules and then stops the components, nearly in
// reverse. Starting gives up at the first failure, while stopping goes on and remembers it. The
// tables of function pointers here also let the lower layers reach the object model, modules and
// alerts without calling them by name.
template <ZQ_RS (*Start)(void)>
ZQ_RS startWithoutFile(const char *)
{
    // Drops the configuration path so that a start routine without parameters fits the table.
    // Config and Alert take the path and are entered directly.
    return Start();
}

/* Start order. Components of later builds fill in their routines here. */
ZQ_Engine_Component components[] = {
    {"Config", _ZQ_Engine_ConfigLibStart, _ZQ_Engine_ConfigLibStop},
    {"Alert", _ZQ_Engine_AlertLibStart, _ZQ_Engine_AlertLibStop},
    {"Lang", startWithoutFile<_ZQ_Engine_LangLibStart>, _ZQ_Engine_LangLibStop},
    {"Prefix", startWithoutFile<_ZQ_Engine_PrefixLibStart>, _ZQ_Engine_PrefixLibStop},
    {"Random", startWithoutFile<_ZQ_Engine_RandomLibStart>, _ZQ_Engine_RandomLibStop},
    {"Message", startWithoutFile<_ZQ_Engine_MessageLibStart>, _ZQ_Engine_MessageLibStop},
    {"Table", startWithoutFile<_ZQ_Engine_TableLibStart>, _ZQ_Engine_TableLibStop},
    {"Modules", startWithoutFile<_ZQ_Engine_ModulesLibStart>, _ZQ_Engine_ModulesLibStop},
    {"Event", startWithoutFile<_ZQ_Engine_EventLibStart>, _ZQ_Engine_EventLibStop},
    {"Thread", startWithoutFile<_ZQ_Engine_ThreadLibStart>, _ZQ_Engine_ThreadLibStop},
    {"Timer", startWithoutFile<_ZQ_Engine_TimerLibStart>, _ZQ_Engine_TimerLibStop},
    {"Signal", startWithoutFile<_ZQ_Engine_SignalLibStart>, _ZQ_Engine_SignalLibStop},
    {"Process", startWithoutFile<_ZQ_Engine_ProcessLibStart>, _ZQ_Engine_ProcessLibStop},
    {"IO", startWithoutFile<_ZQ_Engine_IOLibStart>, _ZQ_Engine_IOLibStop},
    {"Suspend", startWithoutFile<_ZQ_Engine_SuspendLibStart>, _ZQ_Engine_SuspendLibStop},
    {"DNS", startWithoutFile<_ZQ_Engine_DNSLibStart>, _ZQ_Engine_DNSLibStop},
    {"Tcp", startWithoutFile<_ZQ_Engine_TcpLibStart>, _ZQ_Engine_TcpLibStop},
    {"Modem", startWithoutFile<_ZQ_Engine_ModemLibStart>, _ZQ_Engine_ModemLibStop},
    {"Com", startWithoutFile<_ZQ_Engine_ComLibStart>, _ZQ_Engine_ComLibStop},
    {"SMS", startWithoutFile<_ZQ_Engine_SMSLibStart>, _ZQ_Engine_SMSLibStop},
    {"SSL", startWithoutFile<_ZQ_Engine_SSLLibStart>, _ZQ_Engine_SSLLibStop},
    {"User", startWithoutFile<_ZQ_Engine_UserLibStart>, _ZQ_Engine_UserLibStop},
    {"Device", startWithoutFile<_ZQ_Engine_DeviceLibStart>, _ZQ_Engine_DeviceLibStop},
    {"Account", startWithoutFile<_ZQ_Engine_AccountLibStart>, _ZQ_Engine_AccountLibStop},
    {"Rule", startWithoutFile<_ZQ_Engine_RuleLibStart>, _ZQ_Engine_RuleLibStop},
    {"Profile", startWithoutFile<_ZQ_Engine_ProfileLibStart>, _ZQ_Engine_ProfileLibStop},
    {"File", startWithoutFile<_ZQ_Engine_FileLibStart>, _ZQ_Engine_FileLibStop},
    {"Journal", startWithoutFile<_ZQ_Engine_JournalLibStart>, _ZQ_Engine_JournalLibStop},
    {"Queue", startWithoutFile<_ZQ_Engine_QueueLibStart>, _ZQ_Engine_QueueLibStop},
    {"Contact", startWithoutFile<_ZQ_Engine_ContactLibStart>, _ZQ_Engine_ContactLibStop},
    {"Session", startWithoutFile<_ZQ_Engine_SessionLibStart>, _ZQ_Engine_SessionLibStop},
    {"Converter", startWithoutFile<_ZQ_Engine_ConverterLibStart>, _ZQ_Engine_ConverterLibStop},
    {"Command", startWithoutFile<_ZQ_Engine_CommandLibStart>, _ZQ_Engine_CommandLibStop},
    {"HTTP", startWithoutFile<_ZQ_Engine_HTTPLibStart>, _ZQ_Engine_HTTPLibStop},
    {"Shared", startWithoutFile<_ZQ_Engine_SharedLibStart>, _ZQ_Engine_SharedLibStop},
    {"Import", startWithoutFile<_ZQ_Engine_ImportLibStart>, _ZQ_Engine_ImportLibStop},
    {"Export", startWithoutFile<_ZQ_Engine_ExportLibStart>, _ZQ_Engine_ExportLibStop},
    {"ImportXML", startWithoutFile<_ZQ_Engine_ImportXMLLibStart>, _ZQ_Engine_ImportXMLLibStop},
    {"ExportXML", startWithoutFile<_ZQ_Engine_ExportXMLLibStart>, _ZQ_Engine_ExportXMLLibStop},
};
constexpr int kComponents = static_cast<int>(sizeof components / sizeof components[0]);

/* Stop order: the reverse of the start order, except that Table stops
 * before Modules. */
int stopIndex(int step)
{
    // These are positions in components and must change with it when an entry is added or removed
    // before them. With the 39 entries, step 0 gives 38 (ExportXML), step 31 gives 6 (Table), step
    // 32 gives 7 (Modules), and the last step gives 0 (Config).
    static const int table = 6, modules = 7;
    int i = kComponents - 1 - step;
    if (i == modules)
        return table;
    if (i == table)
        return modules;
    return i;
}

ZQ_Engine_AlertRaiseFunc alertRaise = _ZQ_Engine_AlertCoreRaise;

/* What the runtime asks of the object model. */
const ZQ_Engine_Hooks modelHooks = {ZQ_Engine_UserSignOn,         ZQ_Engine_UserQuery,
                                    ZQ_Engine_UserSignOff,        ZQ_Engine_UserNotifyRegister,
                                    ZQ_Engine_UserNotifyDeregister, ZQ_Engine_FileRead,
                                    _ZQ_Engine_EventAddressReport};

}  // namespace

// Filled by position, so the order must match the struct. PreProcess and PostProcess call through
// this table, and replacing an entry changes what they run.
ZQ_Engine_ModuleSteps _ZQ_Engine_Modules = {_ZQ_Engine_ModulesPrepare, _ZQ_Engine_ModulesStartup,
                                            _ZQ_Engine_ModulesShutdown, _ZQ_Engine_ModulesUnload};

ZQ_Engine_OwnSteps _ZQ_Engine_OwnSteps = {ZQ_Engine_AccountActivateAll, ZQ_Engine_RuleCacheLoad,
                                          ZQ_Engine_QueueStartProcessing, ZQ_Engine_TcpMonitor,
                                          _ZQ_Engine_SessionsEnd};

void _ZQ_Engine_AlertRaiseSet(ZQ_Engine_AlertRaiseFunc raise)
{
    // Null brings back the core routine, so alertRaise is never null and _ZQ_Engine_AlertRaise can
    // call it unchecked.
    alertRaise = raise ? raise : _ZQ_Engine_AlertCoreRaise;
}

void _ZQ_Engine_AlertRaise(const char *module, uint32_t id, int32_t level, int paramCount,
                           const char *const *params, const char *file, int line)
{
    alertRaise(module, id, level, paramCount, params, file, line);
}

// Hands out the table entry itself, not a copy: a routine written into it is what the next
// LibStart or LibStop calls, and a null one is skipped. The comparison is exact, so "TCP" does not
// find "Tcp".
ZQ_Engine_Component *_ZQ_Engine_ComponentFind(const char *name)
{
    for (auto &c : components)
        if (strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

ZQ_RS _ZQ_Engine_LibStart(const char *configFile)
{
    // Set before the first component starts, so that start routines can already reach the object
    // model through the hooks.
    _ZQ_Engine_Hooks = modelHooks;
    /* What the configuration reports before the alerts run reaches them. */
    _ZQ_Engine_AlertHold(TRUE);
    for (auto &c : components) {
        if (c.start == nullptr)
            continue;
        ZQ_RS rs = c.start(configFile);
        if (rs != ZQ_RSNoError) {
            // The hold has to end on this path too, or alerts would stay held after a failed
            // start.
            _ZQ_Engine_AlertHold(FALSE);
            ZQ_TRACE_FAIL("Engine", "LibStart: %s failed (%s)", c.name, ZQ_RS_ToString(rs));
            // Components started earlier are left running. A following _ZQ_Engine_LibStop also
            // calls the stop routines of those that never started, so these must accept that, as
            // the thread and timer ones do by returning ZQ_RSNoError at once.
            return rs;
        }
    }
    _ZQ_Engine_AlertHold(FALSE);
    ZQ_TRACE_INFO("Engine", "LibStart: success");
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_LibStop(void)
{
    /* Every component is stopped even when one before it fails, so that the
     * configuration is still written back and "Stopped" still reported; the
     * first failure is the result. */
    ZQ_RS first = ZQ_RSNoError;
    for (int step = 0; step < kComponents; step++) {
        ZQ_Engine_Component &c = components[stopIndex(step)];
        if (c.stop == nullptr)
            continue;
        ZQ_RS rs = c.stop();
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL("Engine", "LibStop: %s failed (%s)", c.name, ZQ_RS_ToString(rs));
            if (first == ZQ_RSNoError)
                first = rs;
        }
    }
    // Cleared only after the last stop routine, since components may still use the hooks while
    // they stop.
    _ZQ_Engine_Hooks = ZQ_Engine_Hooks{};
    ZQ_Engine_AlertStopped();
    // Comes before the memory figures are taken, so that what it frees is not listed as in use.
    ZQ_Mime_SpareFree();
    ZQ_TRACE_INFO("Engine", "LibStop: %u blocks, %u bytes in use", ZQ_Mem_BlocksInUse(), ZQ_Mem_BytesAllocated());
    // A failure here becomes the result of the stop only if every component stopped without one.
    ZQ_RS rs = ZQ_Mem_PrintAll();
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine", "LibStop: failed (%s)", ZQ_RS_ToString(rs));
    return first != ZQ_RSNoError ? first : rs;
}

ZQ_RS ZQ_Engine_PreProcess(const char *configFile)
{
    ZQ_TRACE_INFO("Engine:Run", "PreProcess");
    ZQ_RS rs = _ZQ_Engine_LibStart(configFile ? configFile : "qvl.cfg");
    // Each step runs only if the one before it succeeded, so rs holds the first failure.
    if (rs == ZQ_RSNoError)
        rs = _ZQ_Engine_Modules.prepare();
    if (rs == ZQ_RSNoError) {
        _ZQ_Engine_ProcessStartupBegin();
        rs = _ZQ_Engine_Modules.startup();
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Run", "PreProcess: failed (%s)", ZQ_RS_ToString(rs));
        // Nothing is undone here: components that did start stay up until ZQ_Engine_PostProcess or
        // _ZQ_Engine_LibStop is called.
        return rs;
    }
    ZQ_TRACE_INFO("Engine:Run", "PreProcess: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_PostProcess(void)
{
    ZQ_TRACE_INFO("Engine:Run", "PostProcess");
    /* The components stop even when a module would not unload: the module
     * component drops what is left. */
    ZQ_RS rs = _ZQ_Engine_Modules.unload();
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:Run", "PostProcess: unload failed (%s)", ZQ_RS_ToString(rs));
    ZQ_RS stopped = _ZQ_Engine_LibStop();
    // A failed unload takes precedence; the failure of a component is returned only if the unload
    // succeeded.
    if (rs == ZQ_RSNoError)
        rs = stopped;
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:Run", "PostProcess: failed (%s)", ZQ_RS_ToString(rs));
    else
        ZQ_TRACE_INFO("Engine:Run", "PostProcess: success");
    // Last, because the lines above still write to the trace.
    ZQ_Trace_Finish();
    return rs;
}
