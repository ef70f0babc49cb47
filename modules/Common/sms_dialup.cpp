/* Opening a dial-up SMS channel: items and numbers. */
#include "zq_sms_dialup.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <stdio.h>

#include <initializer_list>

#include "zq_address.h"
#include "zq_alert.h"
#include "zq_facade.h"
#include "zq_res.h"
#include "zq_text.h"
#include "zq_trace.h"
#include "zq_ucp.h"

namespace {

/* Transaction numbers of every frame of this module; never reset. */
uint32_t transaction = 0;

/* The item's text when its length with the zero lies in [low, high]. */
bool textOf(const ZQ_Message_Item &item, uint32_t low, uint32_t high, char *out, size_t size)
{
    if (item.value == nullptr || item.len < low || item.len > high)
        return false;
    size_t n = strnlen(static_cast<const char *>(item.value), item.len);
    if (n >= size)
        n = size - 1;
    memcpy(out, item.value, n);
    out[n] = '\0';
    return true;
}

/* A decimal item; false when it is absent or no number. */
bool numberOf(const ZQ_Message_Item &item, uint32_t *out)
{
    char text[16];
    if (!textOf(item, 2, sizeof text, text, sizeof text))
        return false;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (end == text)
        return false;
    *out = v > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    return true;
}

}  // namespace

ZQ_RS ZQ_SMS_DialupItemsRead(uint32_t itemCount, const ZQ_Message_Item *items, int needModem,
                             ZQ_SMS_DialupItems *out)
{
    memset(out, 0, sizeof *out);
    out->dataBits = 8;
    out->parity = 0;
    out->stopBits = 1;
    for (uint32_t i = 0; items != nullptr && i < itemCount; i++) {
        const ZQ_Message_Item &it = items[i];
        switch (it.id) {
        case ZQ_SMS_ITEM_MODEM:
            textOf(it, 2, 259, out->modem, sizeof out->modem);
            break;
        case ZQ_SMS_ITEM_SMSC:
            textOf(it, 2, 127, out->smsc, sizeof out->smsc);
            break;
        case ZQ_SMS_ITEM_SENDERPHONE:
            textOf(it, 2, 127, out->sender, sizeof out->sender);
            break;
        case ZQ_SMS_ITEM_SMSPROTOCOL:
            textOf(it, 2, 31, out->protocol, sizeof out->protocol);
            break;
        case ZQ_SMS_ITEM_ANALOG: {
            char v[8];
            out->analog = textOf(it, 1, 0xFFFF, v, sizeof v) &&
                          (strcasecmp(v, "yes") == 0 || strcasecmp(v, "true") == 0 || strcasecmp(v, "on") == 0);
            break;
        }
        case ZQ_SMS_ITEM_MODEMBITS:
            numberOf(it, &out->dataBits);
            break;
        case ZQ_SMS_ITEM_MODEMPARITY:
            numberOf(it, &out->parity);
            break;
        case ZQ_SMS_ITEM_MODEMSTOP:
            numberOf(it, &out->stopBits);
            break;
        default:
            break;
        }
    }
    if (out->smsc[0] == '\0' || out->sender[0] == '\0' || out->protocol[0] == '\0' ||
        (needModem && out->modem[0] == '\0') || out->dataBits == 0 || out->stopBits == 0)
        return ZQ_RSInvalidParameter;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMS_DialupNumbers(const char *smsc, const char *sender, char smscOut[20], char senderOut[20])
{
    const char *dial = nullptr;
    int32_t type = 0;
    ZQ_RS rs = ZQ_Engine_PrefixAnalyze(0, smsc, &dial, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Address_Normalize(2, dial != nullptr ? dial : smsc, &type, 20, smscOut);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_PrefixAnalyze(2, sender, &dial, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Address_Normalize(2, dial != nullptr ? dial : sender, &type, 20, senderOut);
    return rs;
}

void *ZQ_SMS_DialupTag(ZQ_Res_Handle h)
{
    return reinterpret_cast<void *>((static_cast<uintptr_t>(h.l1) << 32) | h.l2);
}

ZQ_Res_Handle ZQ_SMS_DialupHandle(void *tag)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(tag);
    return ZQ_Res_Handle{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}

void ZQ_SMS_DialupUserCopy(ZQ_WCHAR to[64], const ZQ_WCHAR *from)
{
    size_t i = 0;
    for (; from != nullptr && from[i] != 0 && i + 1 < 64; i++)
        to[i] = from[i];
    to[i] = 0;
}

void ZQ_SMS_DialupIncident(const ZQ_SMS_Dialup *d, int32_t level, const ZQ_WCHAR *user, const char *address,
                           uint32_t id, const char *a, const char *b)
{
    ZQ_Engine_AlertIncident(level, __FILE__, __LINE__,
                            ZQ_Engine_AlertIncidentParamsFunc(d->word, id, user, d->provider, address,
                                                              ZQ_Engine_AlertParamString(a),
                                                              ZQ_Engine_AlertParamString(b)));
}

ZQ_RS ZQ_SMS_DialupMessageQueue(const ZQ_SMS_Dialup *d, ZQ_ListTag *queue, const ZQ_WCHAR *user,
                                const char *address, const ZQ_SMS_Message *msg, const char *smsc,
                                ZQ_Engine_OpCompletion done, void *tag)
{
    void *payload = nullptr;
    ZQ_Res_Handle h{0, 0};
    ZQ_RS rs = ZQ_Res_Create(d->messageType, &h, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *m = static_cast<ZQ_SMS_DialupMessage *>(payload);
    m->handle = h;
    ZQ_SMS_DialupUserCopy(m->user, user);
    snprintf(m->address, sizeof m->address, "%s", address != nullptr ? address : "");
    m->sendCompl = done;
    m->sendComplTag = tag;
    snprintf(m->smsc, sizeof m->smsc, "%s", smsc);
    m->sms = *msg;
    ZQ_List_EnQueue(queue, &m->list);
    return ZQ_RSNoError;
}

ZQ_SMS_DialupMessage *ZQ_SMS_DialupFirst(ZQ_ListTag *list)
{
    return ZQ_List_Empty(list) ? nullptr : ZQ_LIST_RECORD(list->fwd, ZQ_SMS_DialupMessage, list);
}

void ZQ_SMS_DialupMessageEnd(const ZQ_SMS_Dialup *d, ZQ_SMS_DialupMessage *m, ZQ_RS rs)
{
    ZQ_List_Delete(&m->list);
    if (m->sendCompl != nullptr)
        ZQ_Engine_ProcessQueueOpCompletion(m->sendCompl, m->sendComplTag, rs);
    ZQ_Res_Handle h = m->handle;
    ZQ_Res_Destroy(d->messageType, &h);
}

void ZQ_SMS_DialupMessagesEnd(const ZQ_SMS_Dialup *d, ZQ_ListTag *active, ZQ_ListTag *queued, ZQ_RS rs, int tell)
{
    for (ZQ_ListTag *list : {active, queued})
        while (ZQ_SMS_DialupMessage *m = ZQ_SMS_DialupFirst(list)) {
            if (!tell)
                m->sendCompl = nullptr;
            ZQ_SMS_DialupMessageEnd(d, m, rs);
        }
}

ZQ_SMS_DialupMessage *ZQ_SMS_DialupNext(const ZQ_SMS_Dialup *d, ZQ_ListTag *active, ZQ_ListTag *queued,
                                        const char *from, uint32_t size, char *buff, uint32_t *used, ZQ_RS *rs)
{
    ZQ_SMS_DialupMessage *m = ZQ_SMS_DialupFirst(queued);
    if (m == nullptr)
        return nullptr;
    ZQ_List_Delete(&m->list);
    ZQ_List_EnQueue(active, &m->list);
    ZQ_TRACE_INFO(d->word, "SMSStart: sending message to %s", m->sms.address);
    m->tid = ++transaction;
    *rs = ZQ_SMS_UCPSubmitFormat(&m->sms, 1, transaction, from, nullptr, size, buff, used);
    if (*rs == ZQ_RSNoError)
        ZQ_TRACE_INFO(d->word, "SMSStart: writing\n%s\n", ZQ_Hex_Show(*used, buff));
    return m;
}

int ZQ_SMS_DialupAnswered(const ZQ_SMS_Dialup *d, ZQ_ListTag *active, const char *smsc,
                          const ZQ_SMS_UCPReply *reply)
{
    ZQ_SMS_DialupMessage *m = ZQ_SMS_DialupFirst(active);
    if (m == nullptr)
        return 1;
    if (reply->tid != m->tid % 100) {
        ZQ_TRACE_WARN(d->word, "SMSDataReceive: response to transaction %02u ignored, waiting for %02u", reply->tid,
                      m->tid % 100);
        return 0;
    }
    if (reply->success) {
        ZQ_TRACE_INFO(d->word, "SMSDataReceive: got positive response");
        ZQ_SMS_DialupMessageEnd(d, m, ZQ_RSNoError);
        return 1;
    }
    ZQ_TRACE_WARN(d->word, "SMSDataReceive: got error from SMSC (%s)", reply->error);
    ZQ_SMS_DialupIncident(d, 3, m->user, m->address, 424, smsc, reply->error);
    ZQ_SMS_DialupMessageEnd(d, m, ZQ_RSDeviceError);
    return 1;
}

void ZQ_SMS_DialupFailed(const ZQ_SMS_Dialup *d, ZQ_ListTag *active, const char *smsc, const ZQ_WCHAR *user,
                         const char *address, ZQ_RS rs)
{
    ZQ_TRACE_FAIL(d->word, "SMSDataReceive: failed (%s)", ZQ_RS_ToString(rs));
    ZQ_SMS_DialupMessage *m = ZQ_SMS_DialupFirst(active);
    ZQ_SMS_DialupIncident(d, 3, m != nullptr ? m->user : user, m != nullptr ? m->address : address, 423, smsc,
                          ZQ_RS_ToString(rs));
    if (m != nullptr)
        ZQ_SMS_DialupMessageEnd(d, m, rs);
}
