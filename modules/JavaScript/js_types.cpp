/* The module's 25 resource types. */
#include "js_internal.h"

#include "zq_alert.h"
#include "zq_module.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

// Registers the module's resource types with the engine and maps each kind to the number it got.
// ZQ_JS_TypesCreate fills typeNumbers and then creates a type from each row of kTypes; from then
// on ZQ_JS_ResType answers from that array. A kind is the index into both tables, so kTypes must
// stay in the order of the enumeration. ZQ_JS_TypesDestroy takes the types down again and stops at
// one that still holds records.
struct TypeRow {
    // Also printed in the failure traces, where a shared name such as "JS Account" does not tell
    // which of the two kinds is meant.
    const char *name;
    // Bytes of one record. Where the record's struct is private to its class's source, as
    // ZQ_JS_User is, a function there supplies the size.
    uint32_t size;
};

/* In registration order (the kinds' order). Rows 2 and 17, 11 and 14 share
 * a name. */
const TypeRow kTypes[ZQ_JS_KINDS] = {
    {"JS Script", sizeof(ZQ_JS_Script)},
    {"JS User", ZQ_JS_UserRecordSize()},
    {"JS Device", ZQ_JS_DeviceRecordSize()},
    {"JS File", ZQ_JS_FileRecordSize()},
    {"JS File Part", ZQ_JS_FilePartRecordSize()},
    {"JS Rule", ZQ_JS_RuleRecordSize()},
    {"JS Profile", ZQ_JS_ProfileRecordSize()},
    {"JS Profile Elem", ZQ_JS_ProfElemRecordSize()},
    {"JS Contact", ZQ_JS_ContactRecordSize()},
    {"JS Address", ZQ_JS_AddressRecordSize()},
    {"JS Account", ZQ_JS_AccountRecordSize()},
    {"JS Account Incident", sizeof(ZQ_JS_Wrapper)},
    {"JS Account Type", ZQ_JS_AccountTypeRecordSize()},
    {"JS Account", ZQ_JS_AccountSendRecordSize()},
    {"JS Journal", ZQ_JS_JournalRecordSize()},
    {"JS Queue", ZQ_JS_QueueRecordSize()},
    {"JS User", sizeof(ZQ_JS_Item)},
    {"JS Command", ZQ_JS_CommandRecordSize()},
    {"JS HTTP Handler", ZQ_JS_HandlerRecordSize()},
    {"JS Error Handler", ZQ_JS_HandlerRecordSize()},
    {"JS Event Handler", ZQ_JS_HandlerRecordSize()},
    {"JS Queue Worker", ZQ_JS_HandlerRecordSize()},
    {"JS Invocation", sizeof(ZQ_JS_Invocation)},
    {"JS Export", ZQ_JS_ExportRecordSize()},
    {"JS Import", ZQ_JS_ImportRecordSize()},
};

/* This engine run's numbers: the engine hands module type numbers out from
 * the first again in every run, and this module outlives the runs. */
uint16_t typeNumbers[ZQ_JS_KINDS];

}  // namespace

uint16_t ZQ_JS_ResType(ZQ_JS_Kind kind)
{
    // Valid only after ZQ_JS_TypesCreate has filled the array; kind is not checked against its
    // bounds.
    return typeNumbers[kind];
}

uint16_t ZQ_JS_ResTypeScript(void)
{
    return ZQ_JS_ResType(ZQ_JS_KIND_SCRIPT);
}

uint16_t ZQ_JS_ResTypeInvocation(void)
{
    return ZQ_JS_ResType(ZQ_JS_KIND_INVOCATION);
}

ZQ_RS ZQ_JS_TypesCreate(void)
{
    // All numbers are drawn before the first type is created, and values from an earlier run are
    // overwritten.
    for (uint16_t &number : typeNumbers)
        number = ZQ_Module_ResTypeGet();
    for (int k = 0; k < ZQ_JS_KINDS; k++) {
        const uint16_t type = ZQ_JS_ResType(static_cast<ZQ_JS_Kind>(k));
        ZQ_RS rs = ZQ_Res_TypeCreate(type, kTypes[k].name, kTypes[k].size, TRUE);
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL(ZQ_JS_TRACE, "TypesCreate: %s failed (%s)", kTypes[k].name, ZQ_RS_ToString(rs));
            // Undoes the types already made, newest first: a failure at k = 3 destroys 2, 1 and 0.
            // The failed type itself is left out.
            while (--k >= 0)
                ZQ_Res_TypeDestroy(ZQ_JS_ResType(static_cast<ZQ_JS_Kind>(k)));
            return rs;
        }
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_JS_TypesDestroy(void)
{
    // The reverse of the registration order, except that the command type goes first. A new kind
    // needs an entry here too: a missing one would compile and leave a zero, which is kind 0 a
    // second time.
    static const ZQ_JS_Kind order[ZQ_JS_KINDS] = {
        ZQ_JS_KIND_COMMAND,       ZQ_JS_KIND_IMPORT,        ZQ_JS_KIND_EXPORT,
        ZQ_JS_KIND_INVOCATION,    ZQ_JS_KIND_QUEUE_WORKER,  ZQ_JS_KIND_EVENT_HANDLER,
        ZQ_JS_KIND_ERROR_HANDLER, ZQ_JS_KIND_HTTP_HANDLER,  ZQ_JS_KIND_ITEM,
        ZQ_JS_KIND_QUEUE,         ZQ_JS_KIND_JOURNAL,       ZQ_JS_KIND_ACCOUNT_SEND,
        ZQ_JS_KIND_ACCOUNT_TYPE,  ZQ_JS_KIND_ACCOUNT_INCIDENT, ZQ_JS_KIND_ACCOUNT,
        ZQ_JS_KIND_ADDRESS,       ZQ_JS_KIND_CONTACT,       ZQ_JS_KIND_PROF_ELEM,
        ZQ_JS_KIND_PROFILE,       ZQ_JS_KIND_RULE,          ZQ_JS_KIND_FILE_PART,
        ZQ_JS_KIND_FILE,          ZQ_JS_KIND_DEVICE,        ZQ_JS_KIND_USER,
        ZQ_JS_KIND_SCRIPT,
    };
    for (ZQ_JS_Kind k : order) {
        const uint16_t type = ZQ_JS_ResType(k);
        uint32_t used = 0;
        if (ZQ_Res_TypeQuery(type, nullptr, nullptr, &used) != ZQ_RSNoError)
            continue; /* never made */
        if (used != 0) {
            ZQ_TRACE_FAIL(ZQ_JS_TRACE, "TypesDestroy: %s holds %u records (%s)", kTypes[k].name, used,
                          ZQ_RS_ToString(ZQ_RSInUse));
            // This is not all or nothing: types destroyed earlier in the loop stay destroyed.
            return ZQ_RSInUse;
        }
        ZQ_Res_TypeDestroy(type);
    }
    return ZQ_RSNoError;
}

void ZQ_JS_Alert(int32_t level, uint32_t id, const char *p1, const char *p2, const char *p3)
{
    ZQ_WCHAR *a = p1 ? ZQ_Engine_AlertParamString(p1) : nullptr;
    ZQ_WCHAR *b = p2 ? ZQ_Engine_AlertParamString(p2) : nullptr;
    ZQ_WCHAR *c = p3 ? ZQ_Engine_AlertParamString(p3) : nullptr;
    // File and line are those of this function for every caller, so the id is what tells alerts
    // apart.
    ZQ_Engine_Alert(level, __FILE__, __LINE__, ZQ_Engine_AlertParamsFunc(ZQ_JS_ALERT, id, a, b, c));
}
