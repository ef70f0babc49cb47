/* Sign-ons with a password and the failures counted per client address
 * and per user name. */
#include "http_signon.h"
#include "http_signon_known.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine_internal.h"
#include "zq_http_server.h"
#include "zq_iconv.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

struct Failures {
    uint32_t count = 0;
    uint32_t lockSecs = 0;    /* of the last lock; 0 before the first */
    int64_t lockedUntil = 0;  /* clock seconds */
    int64_t last = 0;         /* clock seconds of the last failure */
    /* A user name's failures by the address they came from (at most
     * HTTP_SIGNON_KNOWN_ADDRESSES, the most recent; older ones stay in the
     * count only), so that the user's success forgets its own. */
    std::vector<std::pair<std::string, uint32_t>> from;
};

using FailureTable = std::unordered_map<std::string, Failures>;
FailureTable byAddress;
FailureTable byUser;

/* The client address of each session that a request used, and apart (so
 * that many requests do not push them out) the users who signed on in each
 * session. */
std::unordered_map<uint64_t, std::string> sessionAddresses;
std::unordered_map<uint64_t, std::vector<std::string>> sessionUsers;
/* Sessions whose user signed off, until a 401 asked again or the session
 * ended. */
std::unordered_set<uint64_t> signedOff;
/* A Basic sign-on of the HTTP server is running (it asks again when told
 * ZQ_RSOperationPending). */
bool httpSigningOn = false;
/* Each session's Basic sign-on while it waits for its password check: the
 * steps of its asks' schedule taken so far, and when the next ask is due
 * (on the dispatcher's clock, in microseconds). */
struct Asking {
    uint32_t steps = 0;
    int64_t due = 0;
    int64_t asked = 0; /* when the last ask began */
};
std::unordered_map<uint64_t, Asking> pendingAsks;

int64_t nowSecs()
{
    ZQ_Time now;
    ZQ_Engine_ClockNow(&now);
    return now.secs;
}

int64_t nowMicros()
{
    ZQ_Time now;
    ZQ_Engine_ClockNow(&now);
    return static_cast<int64_t>(now.secs) * 1000000 + now.msecs;
}

uint64_t keyOf(ZQ_Res_Handle session)
{
    return (static_cast<uint64_t>(session.l1) << 32) | session.l2;
}

/* A Basic credential as UTF-16 (RFC 7617): its bytes read as UTF-8, a
 * byte that is no part of a UTF-8 character as the Latin-1 character of
 * the same value (what older clients send). False when the text has more
 * than max units. */
bool decode(const char *text, ZQ_WCHAR *out, size_t max)
{
    const char *in = text;
    size_t inLeft = strlen(text);
    char *o = reinterpret_cast<char *>(out);
    size_t oLeft = max * sizeof(ZQ_WCHAR);
    zq_iconv_t cd = zq_iconv_open("UTF-16LE", "UTF-8");
    while (inLeft > 0) {
        if (cd != nullptr && zq_iconv(cd, &in, &inLeft, &o, &oLeft) != ZQ_ICONV_ERROR)
            break;
        if (cd != nullptr && errno == E2BIG)
            break;
        /* Not UTF-8 (or no converter): one byte as Latin-1. */
        if (oLeft < sizeof(ZQ_WCHAR))
            break;
        const ZQ_WCHAR unit = static_cast<unsigned char>(*in++);
        memcpy(o, &unit, sizeof unit);
        o += sizeof unit;
        oLeft -= sizeof unit;
        inLeft--;
    }
    zq_iconv_close(cd);
    *reinterpret_cast<ZQ_WCHAR *>(o) = 0;
    return inLeft == 0;
}

/* A table that holds at most HTTP_SIGNON_ADDRESSES_MAX keys makes room for
 * one more by forgetting any one. */
template <typename Table>
void roomFor(Table &table, const typename Table::key_type &key)
{
    if (table.size() >= HTTP_SIGNON_ADDRESSES_MAX && table.find(key) == table.end())
        table.erase(table.begin());
}

/* The record of an address or user name that failed; when the table is
 * full, those not locked out make room (or, all being locked, any one). */
Failures &recordOf(FailureTable &table, const std::string &key, int64_t now)
{
    if (table.size() >= HTTP_SIGNON_ADDRESSES_MAX && table.find(key) == table.end()) {
        for (auto it = table.begin(); it != table.end();)
            it = it->second.lockedUntil <= now ? table.erase(it) : std::next(it);
        roomFor(table, key);
    }
    return table[key];
}

/* The failures of a user name that came from the address. */
std::vector<std::pair<std::string, uint32_t>>::iterator fromAddress(Failures &f, const std::string &ip)
{
    return std::find_if(f.from.begin(), f.from.end(), [&](const auto &a) { return a.first == ip; });
}

/* Counts a failure of the key (from the address ip, for a user name); the
 * lock's seconds when it locks now, else 0. */
uint32_t count(FailureTable &table, const std::string &key, int64_t now, uint32_t *failuresSoFar,
               const std::string *ip = nullptr)
{
    Failures &f = recordOf(table, key, now);
    if (f.count != 0 && now - f.last >= HTTP_SIGNON_FORGET_SECS)
        f = Failures();
    f.count++;
    f.last = now;
    if (ip != nullptr) {
        auto at = fromAddress(f, *ip);
        const uint32_t before = at != f.from.end() ? at->second : 0;
        if (at != f.from.end())
            f.from.erase(at);
        else if (f.from.size() >= HTTP_SIGNON_KNOWN_ADDRESSES)
            f.from.erase(f.from.begin());
        f.from.emplace_back(*ip, before + 1);
    }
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

/* The user name as it is shown, in UTF-8; at most ZQ_ENGINE_USER_LEN
 * units (a character beyond the first plane whole, half a pair as
 * U+FFFD). */
std::string shownName(const ZQ_WCHAR *user)
{
    std::string out;
    for (size_t i = 0; user[i] != 0 && i < ZQ_ENGINE_USER_LEN; i++) {
        const ZQ_WCHAR u = user[i];
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else if (ZQ_WChar_CharUnits(user + i, ZQ_ENGINE_USER_LEN - i) == 2) {
            const uint32_t c = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (user[++i] - 0xDC00);
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (u >= 0xD800 && u < 0xE000) {
            out += "\xEF\xBF\xBD"; /* half a pair */
        } else if (u < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (u >> 12)));
            out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return out;
}

/* The user name as the failures are counted: ASCII letters in lower case. */
std::string userKey(const ZQ_WCHAR *user)
{
    std::string key = shownName(user);
    for (char &ch : key)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return key;
}

/* The session's client address; "" when no request brought one. */
std::string addressOf(ZQ_Res_Handle session)
{
    auto seen = sessionAddresses.find(keyOf(session));
    return seen != sessionAddresses.end() ? seen->second : std::string();
}

bool contains(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

/* Whether the user signed on before in the session or from the address. */
bool knownTo(ZQ_Res_Handle session, const std::string &ip, const std::string &name)
{
    auto seen = sessionUsers.find(keyOf(session));
    if (seen != sessionUsers.end() && contains(seen->second, name))
        return true;
    return httpKnownHas(name, ip);
}

void remember(ZQ_Res_Handle session, const std::string &ip, const std::string &name)
{
    roomFor(sessionUsers, keyOf(session));
    std::vector<std::string> &users = sessionUsers[keyOf(session)];
    if (!contains(users, name)) {
        if (users.size() >= HTTP_SIGNON_KNOWN_ADDRESSES)
            users.erase(users.begin());
        users.push_back(name);
    }
    httpKnownAdd(name, ip);
}

/* A success of the user from the address forgets the user name's failures
 * that came from there, never the others': the user's own sign-ons do not
 * give strangers their guesses back. A lock that strangers' failures made
 * stays. */
void forgetOwnFailures(const std::string &name, const std::string &ip)
{
    auto known = byUser.find(name);
    if (known == byUser.end())
        return;
    Failures &f = known->second;
    auto at = fromAddress(f, ip);
    if (at != f.from.end()) {
        f.count -= std::min(f.count, at->second);
        f.from.erase(at);
    }
    if (f.count == 0)
        byUser.erase(known);
}

void failed(const std::string &ip, const std::string &shown, const std::string &name, ZQ_RS rs, int64_t now)
{
    const std::string where = ip.empty() ? "-" : ip;
    ZQ_ENGINE_ALERT("HTTP", 95, 2, where.c_str(), shown.c_str(), ZQ_RS_ToString(rs));
    uint32_t failures = 0;
    if (!ip.empty()) {
        if (uint32_t secs = count(byAddress, ip, now, &failures)) {
            std::string secsText = std::to_string(secs);
            std::string countText = std::to_string(failures);
            ZQ_ENGINE_ALERT("HTTP", 96, 2, ip.c_str(), secsText.c_str(), countText.c_str());
        }
    }
    if (uint32_t secs = count(byUser, name, now, &failures, &ip)) {
        std::string secsText = std::to_string(secs);
        std::string countText = std::to_string(failures);
        ZQ_ENGINE_ALERT("HTTP", 97, 2, shown.c_str(), secsText.c_str(), countText.c_str());
    }
}

}  // namespace

void httpSignOnClient(ZQ_Res_Handle session, const ZQ_IP_Address *client)
{
    roomFor(sessionAddresses, keyOf(session));
    sessionAddresses[keyOf(session)].assign(client->ip, strnlen(client->ip, ZQ_IP_TEXT_MAX));
}

void httpSignOnSessionEnded(ZQ_Res_Handle session)
{
    sessionAddresses.erase(keyOf(session));
    sessionUsers.erase(keyOf(session));
    signedOff.erase(keyOf(session));
    pendingAsks.erase(keyOf(session));
}

void httpSignOnSignedOff(ZQ_Res_Handle session)
{
    /* Kept until the session ends or is asked: the sessions are bounded
     * (a user's signed-off ones per user, session.cpp), so this is too. */
    signedOff.insert(keyOf(session));
}

bool httpSignOnAfterSignOff(ZQ_Res_Handle session)
{
    return signedOff.count(keyOf(session)) != 0;
}

void httpSignOnAsked(ZQ_Res_Handle session)
{
    signedOff.erase(keyOf(session));
}

namespace {

/* The seconds a sign-on of the user in the session is still delayed for;
 * with trace, the refusal is traced. */
int64_t delayLeft(ZQ_Res_Handle session, const ZQ_WCHAR *user, bool trace)
{
    const std::string ip = addressOf(session);
    const int64_t now = nowSecs();
    if (int64_t left = ip.empty() ? 0 : lockedFor(byAddress, ip, now)) {
        if (trace)
            ZQ_TRACE_WARN("Engine:HTTP", "SignOn: refused for %s, locked out for %lld more seconds", ip.c_str(),
                          static_cast<long long>(left));
        return left;
    }
    const std::string name = userKey(user);
    int64_t left = lockedFor(byUser, name, now);
    if (left != 0 && !knownTo(session, ip, name)) {
        if (trace)
            ZQ_TRACE_WARN("Engine:HTTP", "SignOn: refused for user %s, locked out for %lld more seconds",
                          name.c_str(), static_cast<long long>(left));
        return left;
    }
    return 0;
}

}  // namespace

ZQ_RS httpSignOnAllowed(ZQ_Res_Handle session, const ZQ_WCHAR *user)
{
    return delayLeft(session, user, true) != 0 ? ZQ_RSNotAllowed : ZQ_RSNoError;
}

uint32_t httpSignOnDelayOf(ZQ_Res_Handle session, const ZQ_WCHAR *user)
{
    const int64_t left = delayLeft(session, user, false);
    return left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
}

uint32_t httpSignOnDelay(ZQ_Res_Handle session, const char *user)
{
    ZQ_WCHAR wideUser[ZQ_ENGINE_HTTP_USER_MAX + 1];
    decode(user, wideUser, ZQ_ENGINE_HTTP_USER_MAX);
    return httpSignOnDelayOf(session, wideUser);
}

void httpSignOnCounted(ZQ_Res_Handle session, const ZQ_WCHAR *user, ZQ_RS rs)
{
    /* Not an answer yet: counted when it comes. */
    if (rs == ZQ_RSOperationPending)
        return;
    const std::string ip = addressOf(session);
    const std::string name = userKey(user);
    if (rs == ZQ_RSNoError) {
        /* Signed on again: a sign-off before is over. */
        signedOff.erase(keyOf(session));
        byAddress.erase(ip);
        forgetOwnFailures(name, ip);
        remember(session, ip, name);
    } else {
        failed(ip, shownName(user), name, rs, nowSecs());
    }
}

ZQ_RS httpSignOn(ZQ_Res_Handle session, const ZQ_IP_Address *client, const char *user, const char *password)
{
    httpSignOnClient(session, client);
    ZQ_WCHAR wideUser[ZQ_ENGINE_HTTP_USER_MAX + 1];
    ZQ_WCHAR widePassword[ZQ_ENGINE_HTTP_PASSWORD_MAX + 1];
    if (decode(user, wideUser, ZQ_ENGINE_HTTP_USER_MAX) && decode(password, widePassword, ZQ_ENGINE_HTTP_PASSWORD_MAX)) {
        const int64_t asked = nowMicros();
        httpSigningOn = true;
        ZQ_RS rs = ZQ_Engine_SessionSignOn(session, wideUser, widePassword);
        httpSigningOn = false;
        /* The schedule counts from the start of the first ask: what that
         * ask cost does not move the others either. */
        auto waiting = pendingAsks.find(keyOf(session));
        if (rs == ZQ_RSOperationPending && waiting == pendingAsks.end())
            pendingAsks.emplace(keyOf(session), Asking{0, asked, asked});
        else if (rs == ZQ_RSOperationPending)
            waiting->second.asked = asked;
        else
            pendingAsks.erase(keyOf(session));
        return rs;
    }
    ZQ_TRACE_WARN("Engine:HTTP", "SignOn: credentials too long, not signed on");
    /* Counted under the part of the name that fits. */
    decode(user, wideUser, ZQ_ENGINE_HTTP_USER_MAX);
    if (httpSignOnAllowed(session, wideUser) != ZQ_RSNoError)
        return ZQ_RSNotAllowed;
    httpSignOnCounted(session, wideUser, ZQ_RSBufferOverflow);
    return ZQ_RSBufferOverflow;
}

int32_t httpSignOnAgainMicros(ZQ_Res_Handle session)
{
    auto asks = pendingAsks.find(keyOf(session));
    if (asks == pendingAsks.end())
        return HTTP_SIGNON_AGAIN_MICROS;
    Asking &a = asks->second;
    const int64_t now = nowMicros();
    /* An ask that began well after its time finds the dispatcher behind:
     * the next is due a whole step after this one began (not after it
     * ended, which would let its cost show), so that the busier the
     * dispatcher, the less often the sign-ons waiting on it ask. */
    if (a.asked - a.due > HTTP_SIGNON_AGAIN_LATE_MICROS)
        a.due = a.asked;
    /* Due times passed while the ask ran are not made up for. */
    do {
        const uint32_t shift = a.steps < HTTP_SIGNON_AGAIN_DOUBLINGS ? a.steps : HTTP_SIGNON_AGAIN_DOUBLINGS;
        a.due += HTTP_SIGNON_AGAIN_MICROS << shift;
        a.steps++;
    } while (a.due <= now);
    return static_cast<int32_t>(a.due - now);
}

ZQ_BOOL ZQ_Engine_SessionSignOnMayWait(void)
{
    return httpSigningOn ? TRUE : FALSE;
}

void httpSignOnReset(void)
{
    byAddress.clear();
    byUser.clear();
    sessionAddresses.clear();
    sessionUsers.clear();
    signedOff.clear();
    pendingAsks.clear();
    httpKnownReset();
}

void httpSignOnStart(const char *addressesFile)
{
    httpSignOnReset();
    httpKnownStart(addressesFile != nullptr ? addressesFile : "");
}

void httpSignOnStop(void)
{
    httpKnownStop();
}

bool httpSignOnFromKnown(ZQ_Res_Handle session, const ZQ_WCHAR *user)
{
    return knownTo(session, addressOf(session), userKey(user));
}
