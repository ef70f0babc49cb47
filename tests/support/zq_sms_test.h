/* What the SMS providers' tests share: completions recorded in order, a
 * text SMS to send, and the number of a module's records in use. */
#ifndef ZQ_SMS_TEST_H
#define ZQ_SMS_TEST_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "zq_res.h"
#include "zq_sms.h"
#include "zq_status.h"

namespace sms_test {

/* Every outcome a completion reported, in order. */
struct Outcomes {
    std::vector<ZQ_RS> all;
    static void op(void *tag, ZQ_RS rs) { static_cast<Outcomes *>(tag)->all.push_back(rs); }
};

/* An SMS in the GSM 7-bit alphabet. */
inline ZQ_SMS_Message textMessage(const char *to, const std::string &text)
{
    ZQ_SMS_Message sms;
    ZQ_SMS_Create(&sms, 0, 0, 0, ZQ_SMS_ENCODING_GSM7);
    ZQ_SMS_AddressSet(&sms, to);
    ZQ_SMS_TextAdd(&sms, nullptr, static_cast<uint32_t>(text.size()), text.data(), nullptr);
    return sms;
}

/* Records of the module's resource type of that name in use. */
inline uint32_t recordsOf(const char *name)
{
    for (uint16_t t = 96; t < 400; t++) {
        const char *n = nullptr;
        uint32_t used = 0;
        if (ZQ_Res_TypeQuery(t, &n, nullptr, &used) == ZQ_RSNoError && n != nullptr && strcmp(n, name) == 0)
            return used;
    }
    return 0;
}

}  // namespace sms_test

#endif
