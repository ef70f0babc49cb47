/* The ISDN module: identity, life cycle, its record types and settings,
 * and the CAPI application it keeps while connected, whose descriptor
 * sits in the dispatcher's wait. */
#include <poll.h>

#include <string>

#include "isdn_internal.h"
#include "zq_alert.h"
#include "zq_capi_backend.h"
#include "zq_facade.h"
#include "zq_io.h"
#include "zq_module.h"
#include "zq_module_entry.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_timer.h"
#include "zq_trace.h"
#include "zq_user.h"

namespace {

const ZQ_Module_Identity kIdentity = {"ISDN", ZQ_MODULE_TYPE_COMMUNICATION, 1, 0, 1, "r1"};

// Describes one resource type. The number is 0 while the type does not exist: moduleStart fills
// it, and typesDestroy skips entries that hold 0.
struct TypeSpec {
    const char *name;
    uint32_t size;
    ZQ_BOOL zero;
    uint16_t number;
};
// The order is fixed: the ZQ_ISDN_ResType functions below index this table by position, 0 to 3, so
// a new type goes at the end. The buffer type is the one created with zero off, and bufferNew in
// the voice code sets the fields it relies on itself.
TypeSpec types[] = {
    {"ISDN CAPI Registration", 8, TRUE, 0},
    {"ISDN Account", sizeof(ZQ_ISDN_Account), TRUE, 0},
    {"ISDN CAPI Connection", sizeof(ZQ_ISDN_Call), TRUE, 0},
    {"ISDN Buffer", sizeof(ZQ_ISDN_Buffer), FALSE, 0},
};
const size_t kTypes = sizeof types / sizeof types[0];

// Meaningful only while haveUser is set. moduleConnect obtains it, moduleDisconnect signs it off
// and nulls it, and the voice code finds its greeting and recording files as this user.
ZQ_Res_Handle systemUser{0, 0};
bool haveUser = false;
uint32_t faxQuality = ZQ_ISDN_FAX_QUALITY;
uint32_t beepVolume = 5;

/* The CAPI application while connected. */
ZQ_CAPI_Application *application = nullptr;
ZQ_Res_Handle registration{0, 0};
/* Analog modem calls: whether a controller can place them, and how. */
bool analog = false;
// Set by analogProbe and meaningful only while analog is true; ZQ_ISDN_CAPIDialAnalog passes them
// on unchanged.
uint16_t analogB1 = 0, analogB2 = 0, analogB3 = 0;
/* The B1 configuration of analog calls. */
uint8_t modemB1Config[13];

/* The first controller that can place analog modem calls: full
 * negotiation (7/7/7), else asynchronous start/stop over a transparent
 * layer 2 (8/1/7). Its protocols are those of every analog call, so such
 * calls go to controllers that offer them (ZQ_CAPI_Connect). */
ZQ_RS analogProbe(uint32_t count)
{
    // Cleared on every connect, so that what an earlier connection found does not count for this
    // one.
    analog = false;
    // The search ends at the first controller that fits either form. If controller 1 offers only
    // 8/1/7 and controller 2 offers 7/7/7, analog calls use 8/1/7.
    for (uint32_t i = 0; i < count; i++) {
        uint32_t b1 = 0, b2 = 0, b3 = 0;
        ZQ_RS rs = ZQ_CAPI_Query(i, nullptr, &b1, &b2, &b3);
        if (rs != ZQ_RSNoError)
            return rs;
        // Each mask has one bit per protocol number. Masks of 0x80, 0x80 and 0x80 share bit 7 and
        // give 7/7/7. Masks of 0x100, 0x02 and 0x80 have no bit in common but hold bits 8, 1 and
        // 7, which gives 8/1/7.
        if ((b1 & b2 & b3 & (1u << 7)) != 0)
            analog = true, analogB1 = 7, analogB2 = 7, analogB3 = 7;
        else if ((b1 & (1u << 8)) && (b2 & (1u << 1)) && (b3 & (1u << 7)))
            analog = true, analogB1 = 8, analogB2 = 1, analogB3 = 7;
        if (analog) {
            ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "CAPIConnect: controller %u places analog modem calls (B protocols %u/%u/%u)",
                          i + 1, analogB1, analogB2, analogB3);
            return ZQ_RSNoError;
        }
    }
    // Finding no such controller is a success as well: the connect goes on, digital calls remain
    // possible, and only ZQ_ISDN_CAPIDialAnalog refuses.
    return ZQ_RSNoError;
}
// The application is served in one of two ways: through its descriptor in waitFd, or, with waitFd
// at -1, through pollTimer, which is live while polling is true.
int waitFd = -1;
ZQ_Res_Handle pollTimer{0, 0};
bool polling = false;

ZQ_RS finished(const char *phase, ZQ_RS rs)
{
    return ZQ_Module_PhaseEnd(ZQ_ISDN_TRACE, phase, rs, ZQ_ISDN_StatusText(rs));
}

void typesDestroy()
{
    // The decrement sits in the condition because an unsigned index cannot fall below 0; four
    // entries are visited as 3, 2, 1, 0. Clearing each number makes a second run harmless, as when
    // a stop follows a start that already cleaned up.
    for (size_t i = kTypes; i-- > 0;)
        if (types[i].number != 0) {
            ZQ_Res_TypeDestroy(types[i].number);
            types[i].number = 0;
        }
}

void defineStrings()
{
    static const char *const texts[] = {"Fax Message for %1 from %3", "Fax Message from %1", "unidentified caller"};
    // A text that cannot be converted is skipped and the others are still defined. The ids are the
    // positions in texts.
    for (uint32_t id = 0; id < 3; id++) {
        ZQ_WCHAR *w = ZQ_Engine_LangFromCharset("ISO-8859-1", texts[id]);
        if (w) {
            ZQ_Engine_LangDefaultString("en", 12, id, w);
            ZQ_Engine_LangStringFree(w);
        }
    }
}

/* Messages queued for the application: one dispatch pass. */
void capiReady(void *, int, uint32_t)
{
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "CAPIEvent: signalled");
    ZQ_ISDN_CAPIProcess();
}

/* A back-end without a descriptor is polled. */
void capiPoll(void *)
{
    // The timer that brought us here has fired, so the flag drops first; otherwise waitDeregister
    // would destroy a timer that is already spent.
    polling = false;
    // Without an application the chain of timers ends here, as no new one is armed.
    if (application == nullptr)
        return;
    ZQ_ISDN_CAPIProcess();
    // The next run is armed only after the messages are processed, so one pass cannot overlap the
    // next. If arming fails, polling stays false.
    if (ZQ_Engine_TimerCreate(0, 50000, capiPoll, nullptr, &pollTimer) == ZQ_RSNoError)
        polling = true;
}

ZQ_RS waitRegister()
{
    // A negative descriptor is not an error; it selects polling.
    waitFd = ZQ_CAPI_Descriptor(application);
    if (waitFd >= 0)
        return ZQ_Engine_FdRegister(waitFd, POLLIN, capiReady, nullptr);
    ZQ_RS rs = ZQ_Engine_TimerCreate(0, 50000, capiPoll, nullptr, &pollTimer);
    polling = rs == ZQ_RSNoError;
    return rs;
}

void waitDeregister()
{
    // Undoes whichever way waitRegister chose and does nothing when neither was set up, so the
    // failure path of ZQ_ISDN_CAPIConnect can call it whatever step failed. Both markers are
    // reset, so a repeated call has no effect.
    if (waitFd >= 0)
        ZQ_Engine_FdDeregister(waitFd);
    waitFd = -1;
    if (polling)
        ZQ_Engine_TimerDestroy(&pollTimer);
    polling = false;
}

ZQ_RS moduleStart(ZQ_Res_Handle *) noexcept
{
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "Start");
    ZQ_RS rs = ZQ_RSNoError;
    for (TypeSpec &t : types) {
        t.number = ZQ_Module_ResTypeGet();
        rs = ZQ_Res_TypeCreate(t.number, t.name, t.size, t.zero);
        // The type that failed was not created, so its number is cleared before typesDestroy takes
        // back those made earlier in the loop.
        if (rs != ZQ_RSNoError) {
            t.number = 0;
            typesDestroy();
            return finished("Start", rs);
        }
    }
    defineStrings();
    ZQ_Engine_ConfigNone("/module/isdn");
    int32_t q = ZQ_Engine_ConfigInt("/module/isdn/fax_quality", ZQ_ISDN_FAX_QUALITY);
    // Outside 1 to 100 the default applies instead of the nearest limit: 0 and 101 both give
    // ZQ_ISDN_FAX_QUALITY. The beep volume below is treated differently: a negative value becomes
    // 0, and no upper limit is applied here.
    faxQuality = q >= 1 && q <= 100 ? static_cast<uint32_t>(q) : ZQ_ISDN_FAX_QUALITY;
    int32_t v = ZQ_Engine_ConfigInt("/module/isdn/beep_volume", 5);
    beepVolume = v < 0 ? 0 : static_cast<uint32_t>(v);
    // Account types and the SMS provider are registered together or not at all. If the second
    // fails, the first is withdrawn, and then the resource types go too.
    rs = ZQ_ISDN_AccountTypesRegister();
    if (rs == ZQ_RSNoError) {
        rs = ZQ_ISDN_SMSRegister();
        if (rs != ZQ_RSNoError)
            ZQ_ISDN_AccountTypesDeregister();
    }
    if (rs != ZQ_RSNoError)
        typesDestroy();
    return finished("Start", rs);
}

ZQ_RS moduleConnect(ZQ_Res_Handle *) noexcept
{
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "Connect");
    ZQ_RS rs = ZQ_Engine_UserSystem(&systemUser);
    // Remembers whether there is a user to sign off. Only a failure to get that user makes the
    // connect fail; a CAPI failure has raised its own alert by then and is turned into success
    // below.
    haveUser = rs == ZQ_RSNoError;
    if (rs == ZQ_RSNoError)
        rs = ZQ_ISDN_CAPIConnect();
    /* Without CAPI the module offers nothing but keeps running. */
    if (rs != ZQ_RSNoError && haveUser)
        rs = ZQ_RSNoError;
    return finished("Connect", rs);
}

ZQ_RS moduleDisconnect(ZQ_Res_Handle *) noexcept
{
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "Disconnect");
    // Accounts and SMS channels go before the CAPI application they use. The SMS channels are
    // destroyed at once, so upcalls that arrive while the application is taken down find no
    // channel behind their tag.
    ZQ_ISDN_AccountTypesDeactivate();
    ZQ_ISDN_SMSCloseAll();
    ZQ_RS rs = ZQ_ISDN_CAPIConnected() ? ZQ_ISDN_CAPIDisconnect() : ZQ_RSNoError;
    if (haveUser) {
        haveUser = false;
        ZQ_Engine_UserSignOff(systemUser);
        systemUser = ZQ_Res_Handle{0, 0};
    }
    return finished("Disconnect", rs);
}

ZQ_RS moduleStop(ZQ_Res_Handle *) noexcept
{
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "Stop");
    // Every step runs even if an earlier one failed; the first error is the one returned. The
    // resource types are destroyed last, after the registrations that use them.
    ZQ_RS rs = ZQ_ISDN_AccountTypesDeregister();
    ZQ_RS sms = ZQ_ISDN_SMSDeregister();
    if (rs == ZQ_RSNoError)
        rs = sms;
    typesDestroy();
    rs = finished("Stop", rs);
    ZQ_Trace_Finish(); /* nothing of the module outlives it, its tracing included */
    return rs;
}

}  // namespace

uint16_t ZQ_ISDN_ResTypeApplication()
{
    return types[0].number;
}
uint16_t ZQ_ISDN_ResTypeAccount()
{
    return types[1].number;
}
uint16_t ZQ_ISDN_ResTypeConnection()
{
    return types[2].number;
}
uint16_t ZQ_ISDN_ResTypeBuffer()
{
    return types[3].number;
}
ZQ_Res_Handle ZQ_ISDN_User()
{
    return systemUser;
}
uint32_t ZQ_ISDN_FaxQuality()
{
    return faxQuality;
}
uint32_t ZQ_ISDN_BeepVolume()
{
    return beepVolume;
}
const char *ZQ_ISDN_StatusText(ZQ_RS rs)
{
    return ZQ_RS_ToString(rs);
}

void ZQ_ISDN_CAPIProcess()
{
    // Does nothing while disconnected, so callers need not check first.
    if (application)
        ZQ_CAPI_Process(application);
}

bool ZQ_ISDN_CAPIConnected()
{
    return application != nullptr;
}

ZQ_RS ZQ_ISDN_CAPIConnect()
{
    void *payload = nullptr;
    // Each step below runs only if all before it succeeded. The first failure falls through to the
    // alert and then to the unwinding, which takes back just what was reached.
    ZQ_RS rs = ZQ_Res_Create(ZQ_ISDN_ResTypeApplication(), &registration, &payload);
    uint32_t count = 0;
    if (rs == ZQ_RSNoError) {
        // Clears the CAPI error text, because the failure path below decides by that text whether
        // a CAPI call was at fault.
        ZQ_CAPI_ErrorReset();
        rs = ZQ_CAPI_Register(2, 7, ZQ_ISDN_BLOCK, &count, nullptr, &application);
    }
    if (rs == ZQ_RSNoError)
        rs = analogProbe(count);
    // The wait is set up before listening starts, so the first incoming call already has something
    // to wake the module.
    if (rs == ZQ_RSNoError)
        rs = waitRegister();
    if (rs == ZQ_RSNoError)
        rs = ZQ_CAPI_Listen(application, -1, 0x1FFF03FF, ZQ_ISDN_CAPIListen);
    if (rs == ZQ_RSNoError)
        return ZQ_RSNoError;
    const char *text = ZQ_CAPI_Error();
    // Three outcomes are told apart: an error text with no CAPI present is a level 1 note, an
    // error text with CAPI present is a level 3 alert, and no text means something other than CAPI
    // failed, reported by its status under another id.
    if (text && !ZQ_CAPI_Present()) {
        /* A machine without ISDN is no failure: a note says so. */
        std::string note = std::string(text) + "; ISDN is not available on this computer";
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "Connect: %s", note.c_str());
        ZQ_Engine_Alert(1, __FILE__, __LINE__,
                        ZQ_Engine_AlertParamsFunc(ZQ_ISDN_MODULE, 901, ZQ_Engine_AlertParamString(note.c_str())));
    } else if (text) {
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "Connect: CAPI call failed (%s)", text);
        ZQ_Engine_Alert(3, __FILE__, __LINE__,
                        ZQ_Engine_AlertParamsFunc(ZQ_ISDN_MODULE, 901, ZQ_Engine_AlertParamString(text)));
    } else {
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "Connect: failed (%s)", ZQ_ISDN_StatusText(rs));
        ZQ_Engine_Alert(3, __FILE__, __LINE__,
                        ZQ_Engine_AlertParamsFunc(ZQ_ISDN_MODULE, 902,
                                                  ZQ_Engine_AlertParamString(ZQ_ISDN_StatusText(rs))));
    }
    // The wait goes before the application, since the descriptor came from it and must not be
    // watched once it is gone.
    waitDeregister();
    if (application) {
        ZQ_CAPI_Deregister(application);
        application = nullptr;
    }
    // The payload is still null if creating the registration resource failed, and then there is
    // nothing to destroy.
    if (payload)
        ZQ_Res_Destroy(ZQ_ISDN_ResTypeApplication(), &registration);
    return rs;
}

ZQ_RS ZQ_ISDN_CAPIDisconnect()
{
    // Needs a connected application; moduleDisconnect checks that first. Accounts and calls end
    // while the application still exists, then the wait is removed, then the application. An error
    // from deregistering is returned only after the module's own state is cleared.
    ZQ_ISDN_AccountsCloseAll();
    ZQ_ISDN_CallsEnd();
    waitDeregister();
    ZQ_RS rs = ZQ_CAPI_Deregister(application);
    application = nullptr;
    ZQ_Res_Destroy(ZQ_ISDN_ResTypeApplication(), &registration);
    return rs;
}

ZQ_RS ZQ_ISDN_CAPIDialDigital(const char *called, const char *calling, const ZQ_CAPI_ConnectionUpcalls *upcalls,
                              void *tag, ZQ_CAPI_Connection **conn)
{
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "CAPIDialDigital: %s", called);
    // A call without an application fails with ZQ_RSNotFound before CAPI is touched, and the
    // analog variant does the same.
    ZQ_RS rs = application == nullptr ? ZQ_RSNotFound
                                      : ZQ_CAPI_Connect(application, called, calling, 4, 0, 0, 0, nullptr, nullptr,
                                                        nullptr, upcalls, tag, conn);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "CAPIDialDigital: failed (%s)", ZQ_ISDN_StatusText(rs));
    return rs;
}

ZQ_RS ZQ_ISDN_CAPIDialAnalog(const char *called, const char *calling, const ZQ_CAPI_ConnectionUpcalls *upcalls,
                             uint16_t dataBits, uint16_t parity, uint16_t stopBits, void *tag,
                             ZQ_CAPI_Connection **conn)
{
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "CAPIDialAnalog: %s", called);
    ZQ_RS rs = ZQ_RSNoError;
    if (application == nullptr)
        rs = ZQ_RSNotFound;
    else if (!analog)
        rs = ZQ_RSUnsupportedOperation;
    if (rs == ZQ_RSNoError) {
        /* maximum speed (0: as fast as possible), data bits, parity, stop
         * bits, options, speed negotiation: little-endian words */
        const uint16_t words[] = {0, dataBits, parity, stopBits, 0, 3};
        // The structure starts with its length, 12, for six words of two bytes, which fills the 13
        // bytes exactly. Word i goes to bytes 1+2i and 2+2i: 8 data bits, word 1, become 8 in byte
        // 3 and 0 in byte 4.
        modemB1Config[0] = 12;
        for (int i = 0; i < 6; i++) {
            modemB1Config[1 + 2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
            modemB1Config[2 + 2 * i] = static_cast<uint8_t>(words[i] >> 8);
        }
        rs = ZQ_CAPI_Connect(application, called, calling, 2, analogB1, analogB2, analogB3, modemB1Config, nullptr,
                             nullptr, upcalls, tag, conn);
    }
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "CAPIDialAnalog: failed (%s)", ZQ_ISDN_StatusText(rs));
    return rs;
}

/* Tests put a scripted controller in place of libcapi20. */
extern "C" ZQ_API void ZQ_ISDN_CAPIBackendSet(const ZQ_CAPI_Backend *backend)
{
    ZQ_CAPI_BackendSet(backend);
}

extern "C" ZQ_API ZQ_RS ZQ_Discovery(const ZQ_Module_Identity **identity, ZQ_Module_Func *start,
                                     ZQ_Module_Func *connect, ZQ_Module_Func *disconnect, ZQ_Module_Func *stop) noexcept
{
    // Static, so the table still exists after this call returns.
    static const ZQ_Module_Funcs funcs = {moduleStart, moduleConnect, moduleDisconnect, moduleStop};
    return ZQ_Module_Discover(ZQ_ISDN_TRACE, &kIdentity, &funcs, identity, start, connect, disconnect, stop);
}
