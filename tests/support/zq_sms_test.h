/* What the SMS providers' tests share: alerts and completions recorded in
 * order, a text SMS to send, and the number of a module's records in use. */
#ifndef ZQ_SMS_TEST_H
#define ZQ_SMS_TEST_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "zq_alert.h"
#include "zq_res.h"
#include "zq_sms.h"
#include "zq_status.h"

namespace sms_test {

struct Alert {
    std::string module;
    uint32_t id;
    int32_t level;
    std::vector<std::string> params; /* non-ASCII characters as '?' */
};

inline std::vector<Alert> &alerts()
{
    static std::vector<Alert> all;
    return all;
}

/* An alert handler that records every alert in alerts(). */
inline void onAlert(ZQ_Res_Handle, ZQ_Time, const char *module, const char *, uint32_t, uint32_t id, int32_t level,
                    uint32_t paramCount, const ZQ_WCHAR *const *params)
{
    Alert a{module ? module : "", id, level, {}};
    for (uint32_t i = 0; i < paramCount; i++) {
        std::string s;
        for (const ZQ_WCHAR *w = params[i]; w != nullptr && *w != 0; w++)
            s += *w < 128 ? static_cast<char>(*w) : '?';
        a.params.push_back(s);
    }
    alerts().push_back(a);
}

/* The recorded alerts of the module with the id. */
inline std::vector<Alert> moduleAlerts(const char *module, uint32_t id)
{
    std::vector<Alert> out;
    for (const Alert &a : alerts())
        if (a.module == module && a.id == id)
            out.push_back(a);
    return out;
}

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
