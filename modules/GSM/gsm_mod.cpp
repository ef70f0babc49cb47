/* The GSM module: the SMS provider "SMS GSM" on AT-command GSM phones in
 * PDU mode. This file holds the module's life cycle, opening a channel with
 * the set-up dialogue (identity, message service, format, new-message
 * indications) and closing it; gsm_receive.cpp and gsm_transfer.cpp move
 * the messages. */
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "gsm_internal.h"
#include "gsm_reply.h"
#include "zq_address.h"
#include "zq_alert.h"
#include "zq_facade.h"
#include "zq_module.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_timer.h"
#include "zq_trace.h"

#define GSM_TRACE "GSM"

/* Account configuration items: class account, category configuration. */
#define ZQ_GSM_ITEM_MODEM 0x40229000u
#define ZQ_GSM_ITEM_SMSC 0x4022C000u

uint16_t ZQ_GSM_ResTypeGSM;
uint16_t ZQ_GSM_ResTypeMessage;

namespace {

const ZQ_Module_Identity ZQ_GSM_Identity = {"GSM", ZQ_MODULE_TYPE_COMMUNICATION, 1, 0, 1, nullptr};

uint32_t readTimeoutSecs = 10;
uint32_t grabTimeoutSecs = 120;
ZQ_Res_Handle providerHandle;
bool typesMade = false;
/* The set-up failure named last for each phone (until a set-up comes
 * through): a phone that keeps failing the same way is named once, not at
 * every open its accounts try. */
std::map<std::string, ZQ_RS> failureNamed;

const uint32_t kRequired[] = {ZQ_GSM_ITEM_MODEM, 0};
const uint32_t kOptional[] = {ZQ_GSM_ITEM_SMSC, 0};

void ModemOpenComplete(void *tag, ZQ_RS rs);
ZQ_RS setupAgain(ZQ_GSM *gsm, void *tag);

void incident(const ZQ_GSM *gsm, int32_t level, uint32_t id, const char *a, const char *b, const char *c = nullptr)
{
    void *entry = c != nullptr
                      ? ZQ_Engine_AlertIncidentParamsFunc(ZQ_GSM_MODULE, id, gsm->user, ZQ_GSM_PROVIDER, gsm->address,
                                                          ZQ_Engine_AlertParamString(a), ZQ_Engine_AlertParamString(b),
                                                          ZQ_Engine_AlertParamString(c))
                      : ZQ_Engine_AlertIncidentParamsFunc(ZQ_GSM_MODULE, id, gsm->user, ZQ_GSM_PROVIDER, gsm->address,
                                                          ZQ_Engine_AlertParamString(a), ZQ_Engine_AlertParamString(b));
    ZQ_Engine_AlertIncident(level, __FILE__, __LINE__, entry);
}

void copyText(char *to, size_t size, const ZQ_Message_Item &item)
{
    size_t n = item.len - 1u;
    if (n >= size)
        n = size - 1;
    memcpy(to, item.value, n);
    to[n] = '\0';
}

/* One command of the set-up; the reply lands in readBuff. */
ZQ_RS command(ZQ_GSM *gsm, const char *text, ZQ_Engine_IOCompletion done)
{
    ZQ_TRACE_INFO(GSM_TRACE, "'%s': %s", gsm->device, text);
    return ZQ_Engine_ModemCommand(gsm->grabbedHandle, text, static_cast<int32_t>(gsm->readTimeoutSecs), nullptr,
                                  gsm->readBuffSize - 1, gsm->readBuff, done, ZQ_GSM_Tag(gsm->handle));
}

/* The channel of a finished set-up command, its reply terminated; NULL
 * when the channel is gone or no longer holds the phone. */
ZQ_GSM *replyOf(void *tag, uint32_t bytes)
{
    ZQ_GSM *gsm = ZQ_GSM_Find(tag);
    if (gsm == nullptr || !gsm->grabbedActive)
        return nullptr;
    uint32_t n = bytes < gsm->readBuffSize ? bytes : gsm->readBuffSize - 1;
    gsm->readBuff[n] = '\0';
    return gsm;
}

void destroy(ZQ_GSM *gsm)
{
    ZQ_Res_Handle h = gsm->handle;
    ZQ_Res_Destroy(ZQ_GSM_ResTypeGSM, &h);
}

/* The end of a set-up that did not come through, at whichever step: named
 * once (incident 402). Before the opener heard of it: the opener hears the
 * status and the channel ends with everything it made (its account opens
 * it again at its next run). A set-up again after the phone came back: the
 * channel stays for its opener to close, without the phone; a receiver
 * whose listener went with the phone hears that nothing more comes. */
void setupFailed(ZQ_GSM *gsm, ZQ_RS rs)
{
    ZQ_TRACE_FAIL(GSM_TRACE, "set-up of '%s' failed (%s)", gsm->device, ZQ_RS_ToString(rs));
    bool named = false;
    try {
        auto at = failureNamed.find(gsm->device);
        named = at != failureNamed.end() && at->second == rs;
        failureNamed[gsm->device] = rs;
    } catch (...) {
    }
    if (!named)
        incident(gsm, 3, 402, gsm->device, ZQ_RS_ToString(rs));
    ZQ_GSM_DeviceRelease(gsm);
    ZQ_GSM_SendWaitEnd(gsm);
    if (gsm->opened) {
        ZQ_GSM_MessagesEnd(gsm, rs);
        if (!gsm->listenActive)
            ZQ_GSM_ReceiverLost(gsm);
        return;
    }
    ZQ_Engine_OpCompletion done = gsm->openCompl;
    void *doneTag = gsm->openComplTag;
    gsm->openCompl = nullptr;
    ZQ_Res_Handle h = gsm->handle;
    ZQ_GSM_Close(&h);
    if (done != nullptr)
        done(doneTag, rs);
}

void PhoneSetupComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = replyOf(tag, bytes);
    if (gsm == nullptr)
        return;
    if (rs != ZQ_RSNoError)
        return setupFailed(gsm, rs);
    ZQ_GSM_DeviceRelease(gsm);
    /* A set-up after the phone came back replaces the listener. */
    if (gsm->listenActive) {
        ZQ_Engine_ModemRelease(gsm->listenHandle);
        gsm->listenActive = 0;
    }
    rs = ZQ_Engine_ModemListen(gsm->device, &gsm->listenHandle, ZQ_GSM_SMSListenComplete, tag);
    if (rs != ZQ_RSNoError)
        return setupFailed(gsm, rs);
    gsm->listenActive = 1;
    ZQ_TRACE_INFO(GSM_TRACE, "'%s' is set up", gsm->device);
    failureNamed.erase(gsm->device);
    ZQ_Engine_OpCompletion done = gsm->opened ? nullptr : gsm->openCompl;
    void *doneTag = gsm->openComplTag;
    gsm->opened = 1;
    gsm->openCompl = nullptr;
    /* A session on the phone begins: a receiver takes what it holds. */
    if (gsm->recvCompl != nullptr)
        gsm->listDue = 1;
    ZQ_GSM_SendKick(gsm);
    if (done != nullptr)
        done(doneTag, ZQ_RSNoError);
}

void PhoneQueryComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = replyOf(tag, bytes);
    if (gsm == nullptr)
        return;
    static const uint32_t kMode[] = {0, 1};
    static const uint32_t kListen[] = {2, 1, 3, 0};
    static const uint32_t kIncoming[] = {2, 1, 3, 0};
    static const uint32_t kBroadcast[] = {0, 1, 2, 3};
    static const uint32_t kReports[] = {0, 1, 2};
    static const uint32_t kBuffer[] = {0, 1};
    char line[ZQ_GSM_LINE_MAX];
    size_t at = 0;
    const char *cursor = line;
    if (rs == ZQ_RSNoError && (rs = ZQ_GSM_ReplyLine(gsm->readBuff, &at, "+CMGF:", line, sizeof line)) == 0)
        rs = ZQ_GSM_ResponseCheck(&cursor, &gsm->deviceMode, kMode, 2);
    if (rs == ZQ_RSNoError && gsm->deviceMode != 0) {
        incident(gsm, 3, 408, gsm->device, gsm->manufacturer, gsm->model);
        rs = ZQ_RSDeviceError;
    }
    if (rs == ZQ_RSNoError && (rs = ZQ_GSM_ReplyLine(gsm->readBuff, &at, "+CNMI:", line, sizeof line)) == 0) {
        cursor = line;
        uint32_t *values[] = {&gsm->deviceListen, &gsm->deviceIncoming, &gsm->deviceBroadcast, &gsm->deviceReports,
                              &gsm->deviceBuffer};
        const uint32_t *prefs[] = {kListen, kIncoming, kBroadcast, kReports, kBuffer};
        const size_t counts[] = {4, 4, 4, 3, 2};
        for (int i = 0; i < 5 && rs == ZQ_RSNoError; i++)
            rs = ZQ_GSM_ResponseCheck(&cursor, values[i], prefs[i], counts[i]);
    }
    if (rs == ZQ_RSNoError)
        rs = ZQ_GSM_ReplyLine(gsm->readBuff, &at, "+CSCA:", line, sizeof line);
    char text[64];
    if (rs == ZQ_RSNoError) {
        ZQ_GSM_SetupCommand(gsm, text, sizeof text);
        rs = command(gsm, text, PhoneSetupComplete);
    }
    if (rs != ZQ_RSNoError)
        setupFailed(gsm, rs);
}

void PhoneSetModeComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = replyOf(tag, bytes);
    if (gsm == nullptr)
        return;
    if (rs == ZQ_RSNoError)
        rs = command(gsm, "AT+CMGF=?;+CNMI=?;+CSCA?", PhoneQueryComplete);
    if (rs != ZQ_RSNoError)
        setupFailed(gsm, rs);
}

void PhoneModesComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = replyOf(tag, bytes);
    if (gsm == nullptr)
        return;
    static const uint32_t kPhase[] = {1, 0};
    char line[ZQ_GSM_LINE_MAX];
    size_t at = 0;
    const char *cursor = line;
    if (rs == ZQ_RSNoError && (rs = ZQ_GSM_ReplyLine(gsm->readBuff, &at, "+CSMS:", line, sizeof line)) == 0)
        rs = ZQ_GSM_ResponseCheck(&cursor, &gsm->devicePhase, kPhase, 2);
    char text[32];
    if (rs == ZQ_RSNoError) {
        snprintf(text, sizeof text, "AT+CSMS=%u", gsm->devicePhase);
        rs = command(gsm, text, PhoneSetModeComplete);
    }
    if (rs != ZQ_RSNoError)
        setupFailed(gsm, rs);
}

/* Whether the modem layer has no line for the device now: it went away
 * (a phone pulled out) and is not back yet. */
bool lineGone(const char *device)
{
    const char *names[64];
    uint32_t n = 0;
    if (ZQ_Engine_ModemDevices(64, &n, names) != ZQ_RSNoError || n >= 64)
        return false;
    for (uint32_t i = 0; i < n; i++)
        if (strcmp(names[i], device) == 0)
            return false;
    return true;
}

void ModemOpenComplete(void *tag, ZQ_RS rs)
{
    ZQ_GSM *gsm = ZQ_GSM_Find(tag);
    if (gsm == nullptr)
        return;
    gsm->phoneAway = 0;
    if (rs != ZQ_RSNoError) {
        gsm->grabbedActive = 0; /* the modem layer ended the request */
        /* The phone taken from the channel went away while it was asked
         * for again (the modem layer tells those that wait when a line
         * goes): it is asked for once more, and set up when it is back. */
        if (gsm->opened && lineGone(gsm->device) && setupAgain(gsm, tag) == ZQ_RSNoError) {
            ZQ_TRACE_WARN(GSM_TRACE, "'%s' went away; set up again once it is back", gsm->device);
            return;
        }
        return setupFailed(gsm, rs);
    }
    ZQ_GSM_SendWaitEnd(gsm); /* the phone came: the waiting sends follow the set-up */
    char capabilities[64] = "";
    rs = ZQ_Engine_ModemQuery(gsm->grabbedHandle, sizeof gsm->manufacturer, gsm->manufacturer, sizeof gsm->model,
                              gsm->model, sizeof capabilities, capabilities);
    if (rs == ZQ_RSNoError && strstr(capabilities, "+CGSM") == nullptr) {
        incident(gsm, 3, 411, gsm->device, gsm->manufacturer, gsm->model);
        rs = ZQ_RSDeviceError;
    }
    if (rs == ZQ_RSNoError) {
        ZQ_Engine_Alert(1, __FILE__, __LINE__,
                        ZQ_Engine_AlertParamsFunc(ZQ_GSM_MODULE, 401, ZQ_Engine_AlertParamString(gsm->device),
                                                  ZQ_Engine_AlertParamString(gsm->manufacturer),
                                                  ZQ_Engine_AlertParamString(gsm->model)));
        rs = command(gsm, "AT+CSMS=?", PhoneModesComplete);
    }
    if (rs != ZQ_RSNoError)
        setupFailed(gsm, rs);
}

ZQ_RS ReadConfig()
{
    ZQ_Engine_ConfigNone("/module/sms");
    ZQ_Engine_ConfigNone("/module/sms/gsm");
    int32_t v = ZQ_Engine_ConfigInt("/module/sms/gsm/read_timeout_secs", 10);
    readTimeoutSecs = v > 0 ? static_cast<uint32_t>(v) : 10u;
    v = ZQ_Engine_ConfigInt("/module/sms/gsm/wait_for_device_secs", 120);
    grabTimeoutSecs = v > 0 ? static_cast<uint32_t>(v) : 120u;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_GSM_Open(const ZQ_WCHAR *user, const char *address, uint32_t itemCount, const ZQ_Message_Item *items,
                  ZQ_Res_Handle *out, ZQ_Engine_OpCompletion done, void *tag)
{
    const ZQ_Message_Item *modem = nullptr, *smsc = nullptr;
    for (uint32_t i = 0; items != nullptr && i < itemCount; i++) {
        const ZQ_Message_Item &it = items[i];
        if (it.value == nullptr)
            continue;
        if (it.id == ZQ_GSM_ITEM_MODEM && it.len >= 2 && it.len <= 259)
            modem = &it;
        else if (it.id == ZQ_GSM_ITEM_SMSC && it.len >= 2 && it.len <= 127)
            smsc = &it;
    }
    ZQ_GSM probe{};
    ZQ_GSM *gsm = &probe;
    ZQ_RS rs = ZQ_RSNoError;
    void *payload = nullptr;
    ZQ_Res_Handle h{0, 0};
    if (modem == nullptr)
        rs = ZQ_RSInvalidParameter;
    else if ((rs = ZQ_Res_Create(ZQ_GSM_ResTypeGSM, &h, &payload)) == ZQ_RSNoError)
        gsm = static_cast<ZQ_GSM *>(payload);
    gsm->handle = h;
    gsm->readTimeoutSecs = readTimeoutSecs;
    gsm->grabTimeoutSecs = grabTimeoutSecs;
    for (size_t i = 0; user != nullptr && user[i] != 0 && i + 1 < 64; i++)
        gsm->user[i] = user[i];
    snprintf(gsm->address, sizeof gsm->address, "%s", address != nullptr ? address : "");
    if (modem != nullptr)
        copyText(gsm->device, sizeof gsm->device, *modem);
    else
        strcpy(gsm->device, "?");
    gsm->openCompl = done;
    gsm->openComplTag = tag;
    gsm->readBuffSize = ZQ_GSM_READ_BUFF;
    gsm->writeBuffSize = ZQ_GSM_WRITE_BUFF;
    ZQ_List_Init(&gsm->msgList);
    ZQ_List_Init(&gsm->msgActive);
    if (rs == ZQ_RSNoError && smsc != nullptr) {
        char number[128];
        copyText(number, sizeof number, *smsc);
        const char *dial = nullptr;
        int32_t type = 0;
        rs = ZQ_Engine_PrefixAnalyze(2, number, &dial, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (rs == ZQ_RSNoError)
            rs = ZQ_Address_Normalize(2, dial, &type, sizeof gsm->smsc, gsm->smsc);
    }
    if (rs == ZQ_RSNoError) {
        ZQ_Res_Handle grab;
        rs = ZQ_Engine_ModemGrab(gsm->device, static_cast<int32_t>(gsm->grabTimeoutSecs), &grab, ModemOpenComplete,
                                 ZQ_GSM_DeviceClosed, ZQ_GSM_Tag(h));
        if (rs == ZQ_RSNoError) {
            gsm->grabbedHandle = grab;
            gsm->grabbedActive = 1;
            gsm->grabPurpose = GSMGrabSetup;
            *out = h;
            return ZQ_RSNoError;
        }
    }
    ZQ_TRACE_FAIL(GSM_TRACE, "Open: '%s' failed (%s)", gsm->device, ZQ_RS_ToString(rs));
    incident(gsm, 3, 402, gsm->device, ZQ_RS_ToString(rs));
    if (gsm != &probe)
        destroy(gsm);
    return rs;
}

/* Asks for the phone without a limit: the set-up runs again when it
 * comes. The sends that wait meanwhile do so within the wait for the
 * device. */
ZQ_RS setupAgain(ZQ_GSM *gsm, void *tag)
{
    ZQ_Res_Handle h;
    ZQ_RS rs = ZQ_Engine_ModemGrab(gsm->device, -1, &h, ModemOpenComplete, ZQ_GSM_DeviceClosed, tag);
    if (rs == ZQ_RSNoError) {
        gsm->grabbedHandle = h;
        gsm->grabbedActive = 1;
        gsm->grabPurpose = GSMGrabSetup;
        gsm->phoneAway = 1;
        ZQ_GSM_SendWaitArm(gsm);
    }
    return rs;
}

ZQ_RS Start(ZQ_Res_Handle *)
{
    failureNamed.clear();
    ZQ_GSM_ResTypeGSM = ZQ_Module_ResTypeGet();
    ZQ_GSM_ResTypeMessage = ZQ_Module_ResTypeGet();
    ZQ_RS rs = ZQ_Res_TypeCreate(ZQ_GSM_ResTypeGSM, "GSM", sizeof(ZQ_GSM), TRUE);
    if (rs == ZQ_RSNoError) {
        rs = ZQ_Res_TypeCreate(ZQ_GSM_ResTypeMessage, "GSM Message", sizeof(ZQ_GSM_Message), TRUE);
        if (rs != ZQ_RSNoError)
            ZQ_Res_TypeDestroy(ZQ_GSM_ResTypeGSM);
    }
    if (rs == ZQ_RSNoError) {
        typesMade = true;
        rs = ZQ_Engine_SMSRegister(ZQ_GSM_PROVIDER, ZQ_ENGINE_SMS_CAN_RECEIVE, ZQ_GSM_Open, kRequired, kOptional,
                                   ZQ_GSM_Close, ZQ_GSM_Send, ZQ_GSM_Receive, &providerHandle);
    }
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(GSM_TRACE, "Start: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

ZQ_RS Connect(ZQ_Res_Handle *)
{
    return ReadConfig();
}

ZQ_RS Disconnect(ZQ_Res_Handle *)
{
    std::vector<ZQ_Res_Handle> open;
    ZQ_Res_Iterate(
        ZQ_GSM_ResTypeGSM,
        [](ZQ_Res_Handle h, void *, void *context) -> ZQ_RS {
            static_cast<std::vector<ZQ_Res_Handle> *>(context)->push_back(h);
            return ZQ_RSNoError;
        },
        &open);
    for (ZQ_Res_Handle h : open) {
        ZQ_RS rs = ZQ_GSM_Close(&h);
        if (rs != ZQ_RSNoError && rs != ZQ_RSNotFound)
            return rs;
    }
    return ZQ_RSNoError;
}

ZQ_RS Stop(ZQ_Res_Handle *)
{
    failureNamed.clear();
    ZQ_RS rs = ZQ_RSNoError;
    if (!ZQ_Res_HandleIsNull(providerHandle)) {
        rs = ZQ_Engine_SMSDeregister(providerHandle);
        providerHandle = ZQ_Res_Handle{0, 0};
    }
    if (typesMade) {
        ZQ_Res_TypeDestroy(ZQ_GSM_ResTypeMessage);
        ZQ_Res_TypeDestroy(ZQ_GSM_ResTypeGSM);
        typesMade = false;
    }
    ZQ_Trace_Finish(); /* nothing of the module outlives it, its tracing included */
    return rs;
}

}  // namespace

void ZQ_GSM_DeviceClosed(void *tag, ZQ_RS rs)
{
    ZQ_GSM *gsm = ZQ_GSM_Find(tag);
    if (gsm == nullptr)
        return;
    /* What held the phone ends: a fetch leaves its message on the phone,
     * the send in flight is reported as it went. */
    gsm->grabbedActive = 0;
    ZQ_GSM_DeviceRelease(gsm);
    ZQ_GSM_SendAbort(gsm, rs);
    incident(gsm, 3, 403, gsm->device, ZQ_RS_ToString(rs));
    rs = setupAgain(gsm, tag);
    if (rs != ZQ_RSNoError)
        setupFailed(gsm, rs);
}

ZQ_GSM *ZQ_GSM_Find(void *tag)
{
    void *payload = nullptr;
    if (ZQ_Res_Find(ZQ_GSM_ResTypeGSM, ZQ_GSM_Handle(tag), &payload) != ZQ_RSNoError)
        return nullptr;
    return static_cast<ZQ_GSM *>(payload);
}

void ZQ_GSM_SetupCommand(const ZQ_GSM *gsm, char *text, size_t size)
{
    snprintf(text, size, "AT+CMGF=%u;+CNMI=%u,%u,%u,%u,%u", gsm->deviceMode, gsm->deviceListen, gsm->deviceIncoming,
             gsm->deviceBroadcast, gsm->deviceReports, gsm->deviceBuffer);
}

void ZQ_GSM_DeviceRelease(ZQ_GSM *gsm)
{
    if (gsm->grabbedActive) {
        ZQ_Engine_ModemRelease(gsm->grabbedHandle);
        gsm->grabbedActive = 0;
    }
    gsm->grabPurpose = 0;
    gsm->listing = 0;
    gsm->ackDue = 0;
    gsm->readBuffUsed = 0;
}

ZQ_RS ZQ_GSM_Close(ZQ_Res_Handle *handle)
{
    ZQ_GSM *gsm = handle != nullptr ? ZQ_GSM_Find(ZQ_GSM_Tag(*handle)) : nullptr;
    if (gsm == nullptr)
        return ZQ_RSNotFound;
    /* A registration the modem layer already ended is gone all the same. */
    if (gsm->grabbedActive) {
        ZQ_RS rs = ZQ_Engine_ModemRelease(gsm->grabbedHandle);
        if (rs != ZQ_RSNoError && rs != ZQ_RSNotFound)
            return rs;
        gsm->grabbedActive = 0;
    }
    if (gsm->listenActive) {
        ZQ_RS rs = ZQ_Engine_ModemRelease(gsm->listenHandle);
        if (rs != ZQ_RSNoError && rs != ZQ_RSNotFound)
            return rs;
        gsm->listenActive = 0;
    }
    if (gsm->retryArmed)
        ZQ_Engine_TimerDestroy(&gsm->retryTimer);
    gsm->retryArmed = 0;
    ZQ_GSM_SendWaitEnd(gsm);
    ZQ_GSM_MessagesEnd(gsm, ZQ_RSDisconnected);
    destroy(gsm);
    return ZQ_RSNoError;
}

extern "C" ZQ_API ZQ_RS ZQ_Discovery(const ZQ_Module_Identity **identity, ZQ_Module_Func *start,
                                     ZQ_Module_Func *connect, ZQ_Module_Func *disconnect, ZQ_Module_Func *stop)
{
    ZQ_TRACE_INFO(GSM_TRACE, "Identity");
    *identity = &ZQ_GSM_Identity;
    *start = Start;
    *connect = Connect;
    *disconnect = Disconnect;
    *stop = Stop;
    return ZQ_RSNoError;
}
