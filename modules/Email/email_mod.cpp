/* The mail, news and feed module: registers the account types "POP3",
 * "IMAP", "NNTP" and "RSS" (receiving, with a change routine only) and
 * polls the accounts of the system's users. */
#include <stdint.h>

#include "email_internal.h"
#include "zq_account.h"
#include "zq_facade.h"
#include "zq_module.h"
#include "zq_status.h"
#include "zq_trace.h"
#include "zq_user.h"

namespace {

// Plugs four account types into the engine and runs their polling through lifecycle callbacks that
// the exported discovery function hands out. Start brings up the message library, then registers
// the rows of the type table; Connect stores the system user and runs the account timer routine;
// Disconnect ends polling and gives the user up; Stop takes down what Start built, in reverse. The
// callbacks share the registration handles below and the user handle reached through
// ZQ_Email_User.
const char kTrace[] = "EMAIL";
const ZQ_Module_Identity kIdentity = {"Email", ZQ_MODULE_TYPE_COMMUNICATION, 1, 0, 1, "POP3"};

// One handle per row of kTypes, at the same index; null means not registered. The size here, the
// table and both loops (0 to 3, and 3 down to 0) must change together.
ZQ_Res_Handle registrations[4] = {};

// The lists are passed on without a length, so the closing 0 has to stay last.
const uint32_t kMailRequired[] = {ZQ_EMAIL_ITEM_SERVER, ZQ_EMAIL_ITEM_USER, ZQ_EMAIL_ITEM_PASSWORD,
                                  ZQ_EMAIL_ITEM_RETRIEVE, 0};
const uint32_t kMailOptional[] = {ZQ_EMAIL_ITEM_SECURE, ZQ_EMAIL_ITEM_PORT, ZQ_EMAIL_ITEM_INTERVAL,
                                  ZQ_EMAIL_ITEM_DELETEDELAY, 0};
const uint32_t kNewsRequired[] = {ZQ_EMAIL_ITEM_SERVER, ZQ_EMAIL_ITEM_MAXMESSAGES, ZQ_EMAIL_ITEM_RETRIEVE, 0};
const uint32_t kNewsOptional[] = {ZQ_EMAIL_ITEM_SECURE, ZQ_EMAIL_ITEM_PORT, ZQ_EMAIL_ITEM_MAXAGE,
                                  ZQ_EMAIL_ITEM_INTERVAL, ZQ_EMAIL_ITEM_CHARSET, ZQ_EMAIL_ITEM_USER,
                                  ZQ_EMAIL_ITEM_PASSWORD, 0};
/* A feed's charset is optional: left empty, the feed is read in the
 * encoding it declares (else UTF-8); given, it is used instead, for a feed
 * that declares a wrong one. */
const uint32_t kFeedRequired[] = {ZQ_EMAIL_ITEM_URL, ZQ_EMAIL_ITEM_RETRIEVE, 0};
const uint32_t kFeedOptional[] = {ZQ_EMAIL_ITEM_XCHARSET, ZQ_EMAIL_ITEM_PROXYSERVER, ZQ_EMAIL_ITEM_PROXYPORT,
                                  ZQ_EMAIL_ITEM_INTERVAL, ZQ_EMAIL_ITEM_CHARSET, 0};

struct TypeRow {
    const char *name;
    int tag;
    const uint32_t *required;
    const uint32_t *optional;
};

const TypeRow kTypes[] = {
    {"POP3", ZQ_EMAIL_POP3, kMailRequired, kMailOptional},
    {"IMAP", ZQ_EMAIL_IMAP, kMailRequired, kMailOptional},
    {"NNTP", ZQ_EMAIL_NNTP, kNewsRequired, kNewsOptional},
    {"RSS", ZQ_EMAIL_RSS, kFeedRequired, kFeedOptional},
};

// Null slots are skipped and handled ones set to null, so this copes with a partly filled array
// and a repeated call deregisters nothing twice. Both Stop and a failed typesRegister rely on
// that.
ZQ_RS typesDeregister()
{
    // Accounts are closed while their types are still registered.
    ZQ_Email_AccountCloseAll();
    ZQ_RS first = ZQ_RSNoError;
    for (int i = 3; i >= 0; i--) {
        if (ZQ_Res_HandleIsNull(registrations[i]))
            continue;
        ZQ_RS rs = ZQ_Engine_AccountTypeDeregister(registrations[i]);
        // A failure does not end the loop: the other types are still deregistered, and the
        // earliest error is returned.
        if (rs != ZQ_RSNoError && first == ZQ_RSNoError)
            first = rs;
        registrations[i] = {0, 0};
    }
    return first;
}

ZQ_RS typesRegister()
{
    ZQ_RS rs = ZQ_Email_NNTPModuleInit();
    if (rs == ZQ_RSNoError)
        rs = ZQ_Email_POP3ModuleInit();
    if (rs == ZQ_RSNoError)
        rs = ZQ_Email_IMAPModuleInit();
    if (rs == ZQ_RSNoError)
        rs = ZQ_Email_RSSModuleInit();
    if (rs != ZQ_RSNoError)
        return rs;
    for (int i = 0; i < 4; i++) {
        const TypeRow &t = kTypes[i];
        // The tag travels as an integer inside the pointer argument, so it must never be
        // dereferenced. The types share one change routine.
        rs = ZQ_Engine_AccountTypeRegister(t.name, reinterpret_cast<void *>(static_cast<intptr_t>(t.tag)),
                                           ZQ_Email_AccountTypeChange, nullptr, nullptr, nullptr, 0x2u, 0,
                                           t.required, t.optional, &registrations[i]);
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL(kTrace, "register %s: %s", t.name, ZQ_RS_ToString(rs));
            // If the third row fails, this takes back the second and then the first, so no type
            // stays registered after an error.
            typesDeregister();
            return rs;
        }
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Email_Start(ZQ_Res_Handle *)
{
    ZQ_Engine_ConfigNone("/module/email");
    ZQ_RS rs = ZQ_Email_MessageLibStart();
    if (rs != ZQ_RSNoError)
        return rs;
    rs = typesRegister();
    if (rs != ZQ_RSNoError)
        ZQ_Email_MessageLibStop();
    return rs;
}

ZQ_RS ZQ_Email_Connect(ZQ_Res_Handle *)
{
    ZQ_Res_Handle user{0, 0};
    ZQ_RS rs = ZQ_Engine_UserSystem(&user);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "Connect: no system user (%s)", ZQ_RS_ToString(rs));
        // A missing system user is traced but not reported as an error: the module stays connected
        // and simply does not poll.
        return ZQ_RSNoError;
    }
    ZQ_Email_UserSet(user);
    ZQ_Email_AccountExecuteTimer(nullptr);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Email_Disconnect(ZQ_Res_Handle *)
{
    ZQ_Email_PollStop();
    // Sign-off needs the handle, so it comes before the handle is cleared; it is null when Connect
    // found no user.
    if (!ZQ_Res_HandleIsNull(ZQ_Email_User()))
        ZQ_Engine_UserSignOff(ZQ_Email_User());
    ZQ_Email_UserSet(ZQ_Res_Handle{0, 0});
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Email_Stop(ZQ_Res_Handle *)
{
    // Repeated from Disconnect, so that polling has ended before accounts and types go, even if
    // Stop is called alone.
    ZQ_Email_PollStop();
    ZQ_RS rs = typesDeregister();
    ZQ_Email_MessageLibStop();
    ZQ_Trace_Finish(); /* nothing of the module outlives it, its tracing included */
    return rs;
}

}  // namespace

extern "C" ZQ_API ZQ_RS ZQ_Discovery(const ZQ_Module_Identity **identity, ZQ_Module_Func *start,
                                     ZQ_Module_Func *connect, ZQ_Module_Func *disconnect, ZQ_Module_Func *stop)
{
    *identity = &kIdentity;
    *start = ZQ_Email_Start;
    *connect = ZQ_Email_Connect;
    *disconnect = ZQ_Email_Disconnect;
    *stop = ZQ_Email_Stop;
    return ZQ_RSNoError;
}
