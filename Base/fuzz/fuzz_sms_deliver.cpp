// Fuzz target: the SMS-DELIVER reader and the address-field reader, as a
// received PDU reaches them (service-centre address, then the TPDU), and
// everything that reads a received message afterwards.
#include "zq_sms.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// A trap ends the run on the spot, so the fuzzer keeps the input that broke the rule.
void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Takes only messages the parser accepted; the text, wide-text and user-data readers must then
// succeed, as a refusal traps too.
void ReadBack(const ZQ_SMS_Message &sms)
{
    const ZQ_SMS_Content &c = sms.content;
    Check(c.encoding == ZQ_SMS_ENCODING_GSM7 || c.encoding == ZQ_SMS_ENCODING_UCS2);
    // The encoding selects which count is valid: septets for GSM7, wchars for UCS2.
    Check(c.encoding == ZQ_SMS_ENCODING_GSM7 ? c.encoded.gsm7.septets <= ZQ_SMS_GSM7_MAX
                                             : c.encoded.ucs2.wchars <= ZQ_SMS_UCS2_MAX);
    Check(sms.msgClass >= 0 && sms.msgClass <= 8);
    Check(sms.content.userDataOctets < ZQ_SMS_DATA_MAX);
    // memchr stops at the field's end, so a missing terminator is caught without reading beyond
    // it.
    Check(memchr(sms.address, 0, sizeof(sms.address)) != nullptr);

    char text[400];
    uint32_t used = 0;
    Check(ZQ_SMS_TextGet(&sms, "UTF-8", sizeof(text), text, &used) == ZQ_RSNoError);
    Check(used <= sizeof(text));
    ZQ_WCHAR wide[200];
    // Room here is counted in ZQ_WCHAR units, not bytes.
    Check(ZQ_SMS_WTextGet(&sms, 200, wide, &used) == ZQ_RSNoError);
    Check(used <= 200);
    Check(strlen(ZQ_SMS_ToString(&sms)) < 512);
    (void)ZQ_SMS_CurrentPos(&sms);
    (void)ZQ_SMS_CharsFree(&sms);
    (void)ZQ_SMS_OctetsFree(&sms);

    unsigned char header[ZQ_SMS_USERDATA_SIZE];
    Check(ZQ_SMS_UserDataGet(&sms, sizeof(header), &used, header) == ZQ_RSNoError);

    // The result is ignored: a received message may be refused as a submit.
    unsigned char submit[200];
    (void)ZQ_SMS_PDUSubmitFormat(&sms, sizeof(submit), &used, submit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    uint32_t n = static_cast<uint32_t>(size);

    ZQ_SMS_Message sms;
    // First the whole input is taken as a TPDU, with no service-centre address before it.
    if (ZQ_SMS_PDUDeliverParse(&sms, n, data) == ZQ_RSNoError)
        ReadBack(sms);

    char smsc[20];
    uint32_t used = 0;
    if (ZQ_SMS_PDUAddressParse(sizeof(smsc), smsc, 1, n, &used, data) == ZQ_RSNoError) {
        // Must precede the subtraction below: used 5 with n 4 would wrap to 4294967295.
        Check(used <= n);
        Check(memchr(smsc, 0, sizeof(smsc)) != nullptr);
        if (ZQ_SMS_PDUDeliverParse(&sms, n - used, data + used) == ZQ_RSNoError)
            ReadBack(sms);
    }
    return 0;
}
