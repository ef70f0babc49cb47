/* Opening a dial-up SMS channel: items and numbers. */
#include "zq_sms_dialup.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "zq_address.h"
#include "zq_facade.h"

namespace {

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
