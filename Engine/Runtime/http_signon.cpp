/* Basic sign-ons of the HTTP server and the failures counted per client
 * address. */
#include "http_signon.h"

#include <string.h>

#include <iterator>
#include <string>
#include <unordered_map>

#include "engine_internal.h"
#include "zq_http_server.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

struct Failures {
    uint32_t count = 0;
    uint32_t lockSecs = 0;    /* of the last lock; 0 before the first */
    int64_t lockedUntil = 0;  /* clock seconds */
    int64_t last = 0;         /* clock seconds of the last failure */
};

std::unordered_map<std::string, Failures> failures;

int64_t nowSecs()
{
    ZQ_Time now;
    ZQ_Engine_ClockNow(&now);
    return now.secs;
}

/* Widens byte for byte; false when the text has more than max bytes. */
bool widen(const char *text, ZQ_WCHAR *out, size_t max)
{
    size_t n = strlen(text);
    if (n > max)
        return false;
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<unsigned char>(text[i]);
    out[n] = 0;
    return true;
}

/* The record of an address that failed; when the table is full, the
 * addresses not locked out make room (or, all being locked, any one). */
Failures &recordOf(const std::string &ip, int64_t now)
{
    if (failures.size() >= HTTP_SIGNON_ADDRESSES_MAX && failures.find(ip) == failures.end()) {
        for (auto it = failures.begin(); it != failures.end();)
            it = it->second.lockedUntil <= now ? failures.erase(it) : std::next(it);
        if (failures.size() >= HTTP_SIGNON_ADDRESSES_MAX)
            failures.erase(failures.begin());
    }
    return failures[ip];
}

void failed(const std::string &ip, const char *user, ZQ_RS rs, int64_t now)
{
    std::string shown(user, strnlen(user, ZQ_ENGINE_HTTP_USER_MAX));
    ZQ_ENGINE_ALERT("HTTP", 95, 2, ip.c_str(), shown.c_str(), ZQ_RS_ToString(rs));
    Failures &f = recordOf(ip, now);
    if (f.count != 0 && now - f.last >= HTTP_SIGNON_FORGET_SECS)
        f = Failures();
    f.count++;
    f.last = now;
    if (f.count < HTTP_SIGNON_FAILURES)
        return;
    f.lockSecs = f.lockSecs == 0 ? HTTP_SIGNON_LOCK_SECS
                 : f.lockSecs >= HTTP_SIGNON_LOCK_MAX_SECS / 2 ? HTTP_SIGNON_LOCK_MAX_SECS
                                                               : f.lockSecs * 2;
    f.lockedUntil = now + f.lockSecs;
    std::string secs = std::to_string(f.lockSecs);
    std::string count = std::to_string(f.count);
    ZQ_ENGINE_ALERT("HTTP", 96, 2, ip.c_str(), secs.c_str(), count.c_str());
}

}  // namespace

ZQ_RS httpSignOn(ZQ_Res_Handle session, const ZQ_IP_Address *client, const char *user, const char *password)
{
    std::string ip(client->ip, strnlen(client->ip, ZQ_IP_TEXT_MAX));
    int64_t now = nowSecs();
    auto known = failures.find(ip);
    if (known != failures.end() && known->second.lockedUntil > now) {
        ZQ_TRACE_WARN("Engine:HTTP", "SignOn: refused for %s, locked out for %lld more seconds", ip.c_str(),
                      static_cast<long long>(known->second.lockedUntil - now));
        return ZQ_RSNotAllowed;
    }
    ZQ_WCHAR wideUser[ZQ_ENGINE_HTTP_USER_MAX + 1];
    ZQ_WCHAR widePassword[ZQ_ENGINE_HTTP_PASSWORD_MAX + 1];
    ZQ_RS rs = ZQ_RSBufferOverflow;
    if (widen(user, wideUser, ZQ_ENGINE_HTTP_USER_MAX) && widen(password, widePassword, ZQ_ENGINE_HTTP_PASSWORD_MAX))
        rs = ZQ_Engine_SessionSignOn(session, wideUser, widePassword);
    else
        ZQ_TRACE_WARN("Engine:HTTP", "SignOn: credentials too long, not signed on");
    if (rs == ZQ_RSNoError)
        failures.erase(ip);
    else
        failed(ip, user, rs, now);
    return rs;
}

void httpSignOnReset(void)
{
    failures.clear();
}
