// Fuzz target: the GSM module's reading of what a phone says, as the module
// gets it: a set-up reply split into lines and value lists, an unsolicited
// line classified as an indication, a PDU line or a +CMGR reply decoded as
// an SMS-DELIVER (and its PDU text taken for the alert), a send reply
// judged, a +CMGR reply's status, direct deliveries inside a reply, and a
// reply of the memories (+CPMS) or a listing's lines. The input is NUL-terminated
// where the module terminates it, and never longer than its 511-byte
// reply buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gsm_reply.h"
#include "zq_status.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int mode = data[0] % 5;
    data++;
    size--;
    char text[512];
    const size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
    memcpy(text, data, n);
    text[n] = '\0';

    switch (mode) {
    case 0: {
        static const uint32_t prefs[] = {2, 1, 3, 0};
        char line[ZQ_GSM_LINE_MAX];
        size_t at = 0;
        while (ZQ_GSM_ReplyLine(text, &at, nullptr, line, sizeof line) == ZQ_RSNoError) {
            check(at <= strlen(text));
            check(strlen(line) < ZQ_GSM_LINE_MAX);
            const char *cursor = line;
            for (int i = 0; i < 6 && cursor != nullptr; i++) {
                uint32_t value = 99;
                ZQ_RS rs = ZQ_GSM_ResponseCheck(&cursor, &value, prefs, 4);
                if (rs == ZQ_RSNoError)
                    check(value <= 3);
                else if (rs == ZQ_RSInvalidPDU)
                    break;
                check(cursor == nullptr || (cursor > line && cursor <= line + strlen(line)));
            }
        }
        break;
    }
    case 1: {
        int type = -1;
        char storage[3] = "";
        uint32_t index = 0;
        if (ZQ_GSM_IndicationParse(text, n, &type, storage, &index))
            check(type >= 0 && type <= 5 && (type % 2 == 0 || strlen(storage) <= 2));
        break;
    }
    case 2: {
        ZQ_SMS_Message sms;
        if (ZQ_GSM_DeliverDecode(text, &sms) == ZQ_RSNoError)
            check(memchr(sms.address, 0, sizeof sms.address) != nullptr);
        if (ZQ_GSM_RetrieveDecode(text, &sms) == ZQ_RSNoError)
            check(memchr(sms.address, 0, sizeof sms.address) != nullptr);
        const char *pdu = ZQ_GSM_RetrievePdu(text);
        check(pdu == nullptr || (pdu > text && pdu < text + n));
        check(!ZQ_GSM_RetrieveWhole(text) || pdu != nullptr);
        char hex[2 * ZQ_GSM_PDU_MAX + 1];
        check(ZQ_GSM_PduHex(pdu != nullptr ? pdu : text, hex, sizeof hex) == strlen(hex));
        uint32_t stat = 7;
        const int form = ZQ_GSM_RetrieveStat(text, &stat);
        check(form >= -1 && form <= 1 && (form != 1 || stat != 7 || strstr(text, "+CMGR:") != nullptr));
        const char *next = text;
        int direct = 0;
        for (const char *line; (line = ZQ_GSM_DirectPdu(next, &next, &direct)) != nullptr;)
            check(line >= text && next > line && next <= text + n && (direct == 1 || direct == -1));
        const char *open = ZQ_GSM_DirectOpen(text);
        check(open == nullptr || (open >= text && open < text + n));
        break;
    }
    case 4: {
        char storage[3] = "";
        uint32_t used = 0, total = 0;
        if (ZQ_GSM_StorageParse(text, storage, &used, &total) == ZQ_RSNoError)
            check(strlen(storage) == 0 || strlen(storage) == 2);
        for (const char *line = text; *line != '\0';) {
            size_t length = strcspn(line, "\r\n");
            uint32_t index = 0, stat = 0;
            if (ZQ_GSM_ListEntry(line, length, &index, &stat) != 0)
                check(index != UINT32_MAX && length > 7);
            check(ZQ_GSM_DirectHeader(line, length) >= -1 && ZQ_GSM_DirectHeader(line, length) <= 1);
            line += length;
            line += strspn(line, "\r\n");
        }
        break;
    }
    default: {
        if (ZQ_GSM_SendReplyComplete(text, n)) {
            int32_t code = 0;
            ZQ_RS rs = ZQ_GSM_SendReplyJudge(text, n, &code);
            check(rs == ZQ_RSNoError || rs == ZQ_RSDeviceError);
            check(code >= -1 && code <= 0xFFFF);
            check(ZQ_GSM_ErrorText(code) != nullptr);
        }
        break;
    }
    }
    return 0;
}
