/* Basic sign-ons of the HTTP server and the failures counted per client
 * address and per user name. */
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

using FailureTable = std::unordered_map<std::string, Failures>;
FailureTable byAddress;
FailureTable byUser;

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

/* The record of an address or user name that failed; when the table is
 * full, those not locked out make room (or, all being locked, any one). */
Failures &recordOf(FailureTable &table, const std::string &key, int64_t now)
{
    if (table.size() >= HTTP_SIGNON_ADDRESSES_MAX && table.find(key) == table.end()) {
        for (auto it = table.begin(); it != table.end();)
            it = it->second.lockedUntil <= now ? table.erase(it) : std::next(it);
        if (table.size() >= HTTP_SIGNON_ADDRESSES_MAX)
            table.erase(table.begin());
    }
    return table[key];
}

/* Counts a failure of the key; the lock's seconds when it locks now, else
 * 0. */
uint32_t count(FailureTable &table, const std::string &key, int64_t now, uint32_t *failuresSoFar)
{
    Failures &f = recordOf(table, key, now);
    if (f.count != 0 && now - f.last >= HTTP_SIGNON_FORGET_SECS)
        f = Failures();
    f.count++;
    f.last = now;
    *failuresSoFar = f.count;
    if (f.count < HTTP_SIGNON_FAILURES)
        return 0;
    f.lockSecs = f.lockSecs == 0 ? HTTP_SIGNON_LOCK_SECS
                 : f.lockSecs >= HTTP_SIGNON_LOCK_MAX_SECS / 2 ? HTTP_SIGNON_LOCK_MAX_SECS
                                                               : f.lockSecs * 2;
    f.lockedUntil = now + f.lockSecs;
    return f.lockSecs;
}

/* Seconds the key is still locked out for (0: not locked). */
int64_t lockedFor(const FailureTable &table, const std::string &key, int64_t now)
{
    auto known = table.find(key);
    return known != table.end() && known->second.lockedUntil > now ? known->second.lockedUntil - now : 0;
}

/* The user name as the failures are counted: ASCII letters in lower case. */
std::string userKey(const char *user)
{
    std::string key(user, strnlen(user, ZQ_ENGINE_HTTP_USER_MAX + 1));
    for (char &ch : key)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return key;
}

void failed(const std::string &ip, const char *user, ZQ_RS rs, int64_t now)
{
    std::string shown(user, strnlen(user, ZQ_ENGINE_HTTP_USER_MAX));
    ZQ_ENGINE_ALERT("HTTP", 95, 2, ip.c_str(), shown.c_str(), ZQ_RS_ToString(rs));
    uint32_t failures = 0;
    if (uint32_t secs = count(byAddress, ip, now, &failures)) {
        std::string secsText = std::to_string(secs);
        std::string countText = std::to_string(failures);
        ZQ_ENGINE_ALERT("HTTP", 96, 2, ip.c_str(), secsText.c_str(), countText.c_str());
    }
    if (uint32_t secs = count(byUser, userKey(user), now, &failures)) {
        std::string secsText = std::to_string(secs);
        std::string countText = std::to_string(failures);
        ZQ_ENGINE_ALERT("HTTP", 97, 2, shown.c_str(), secsText.c_str(), countText.c_str());
    }
}

}  // namespace

ZQ_RS httpSignOn(ZQ_Res_Handle session, const ZQ_IP_Address *client, const char *user, const char *password)
{
    std::string ip(client->ip, strnlen(client->ip, ZQ_IP_TEXT_MAX));
    int64_t now = nowSecs();
    if (int64_t left = lockedFor(byAddress, ip, now)) {
        ZQ_TRACE_WARN("Engine:HTTP", "SignOn: refused for %s, locked out for %lld more seconds", ip.c_str(),
                      static_cast<long long>(left));
        return ZQ_RSNotAllowed;
    }
    const std::string name = userKey(user);
    if (int64_t left = lockedFor(byUser, name, now)) {
        ZQ_TRACE_WARN("Engine:HTTP", "SignOn: refused for user %s, locked out for %lld more seconds",
                      name.substr(0, ZQ_ENGINE_HTTP_USER_MAX).c_str(), static_cast<long long>(left));
        return ZQ_RSNotAllowed;
    }
    ZQ_WCHAR wideUser[ZQ_ENGINE_HTTP_USER_MAX + 1];
    ZQ_WCHAR widePassword[ZQ_ENGINE_HTTP_PASSWORD_MAX + 1];
    ZQ_RS rs = ZQ_RSBufferOverflow;
    if (widen(user, wideUser, ZQ_ENGINE_HTTP_USER_MAX) && widen(password, widePassword, ZQ_ENGINE_HTTP_PASSWORD_MAX))
        rs = ZQ_Engine_SessionSignOn(session, wideUser, widePassword);
    else
        ZQ_TRACE_WARN("Engine:HTTP", "SignOn: credentials too long, not signed on");
    if (rs == ZQ_RSNoError) {
        byAddress.erase(ip);
        byUser.erase(name);
    } else {
        failed(ip, user, rs, now);
    }
    return rs;
}

void httpSignOnReset(void)
{
    byAddress.clear();
    byUser.clear();
}
