/* The user store: the system's users in table 1. Besides the store
 * module pattern's find and release (for signed-on administrators only) it
 * holds the in-memory system user, signs users on with a password check
 * (failures are counted, never deactivate), changes passwords and signs users off, and makes sure at connect
 * that the configured administrator exists, with the configured password
 * when that is new since the last connect. Every stored change of a user
 * reaches the user's sign-ons at once (their rights; a deletion, a
 * deactivation or a password set by someone else ends them), and a commit
 * or delete that would leave no active administrator is refused
 * (ZQ_RSNotAllowed), as is a new user of a name under which a deleted
 * user's records remain (ZQ_RSAlreadyExists).
 *
 * A password has at most ZQ_ENGINE_PASSWORD_MAX UTF-16 units; a longer one
 * is refused (ZQ_RSBufferOverflow), the configured administrator's at
 * start.
 *
 * Passwords are kept as a salted PBKDF2-HMAC-SHA-256 hash (zq_password.h);
 * the older unsalted SHA-1 digest of a fixed prefix and the password's
 * UTF-16 units (little-endian) still signs on, and is replaced by the hash
 * at the user's next successful sign-on.
 *
 * A password once verified is not derived again: the store remembers a
 * keyed hash (a random key of this run) of the user's name, the password
 * and the stored form it matched, never the password itself, for at most
 * kVerifiedMax sign-ons; a new password forgets the user's. A name the
 * table does not hold is checked against a stored form of no user's, so
 * that an unknown name takes as long to refuse as a wrong password.
 *
 * "/module/users/builtin_password" (a boolean the store keeps while it is
 * connected and removes at disconnect) says whether the administrator's
 * password is the built-in one, for the pages that warn of it. */
#include <stddef.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <deque>
#include <string>
#include <unordered_map>

#include "password_work.h"
#include "zq_alert.h"
#include "zq_facade.h"
#include "zq_message.h"
#include "zq_password.h"
#include "zq_res.h"
#include "zq_session.h"
#include "zq_store_entry.h"
#include "zq_text.h"
#include "zq_time.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "User:DB";
const char kAlertModule[] = "Users";

/* Alerts. */
constexpr uint32_t kAlertSignOn = 91;
constexpr uint32_t kAlertSignOff = 92;
constexpr uint32_t kAlertWrongPassword = 93;
constexpr uint32_t kAlertConfigInvalid = 104;
constexpr uint32_t kAlertDefaultPassword = 108;

/* Configuration. The administrator's password has a built-in default, so
 * that a fresh installation can be reached at all; connect warns while the
 * administrator still has it. */
const char kConfigSection[] = "/module/users";
const char kConfigAdminUser[] = "/module/users/admin_user";
const char kConfigAdminPassword[] = "/module/users/admin_password";
const char kConfigBuiltInPassword[] = "/module/users/builtin_password";
/* What the alerts show in place of a password too long to take. */
const char kHiddenText[] = "(not shown; longer than 256 characters)";
static_assert(ZQ_ENGINE_PASSWORD_MAX == 256, "the text names the limit");
const ZQ_WCHAR kDefaultAdminUser[] = u"Administrator";
const ZQ_WCHAR kDefaultAdminPassword[] = u"quarzelpinbow";
constexpr size_t kAdminPasswordLen = ZQ_ENGINE_PASSWORD_MAX + 1; /* units, terminator included */

const ZQ_WCHAR kAdminComment[] = u"Generated during installation";
const ZQ_WCHAR kSystemName[] = u"SYSTEM";
const ZQ_WCHAR kSystemComment[] = u"Generated for system";

constexpr size_t kDigestSize = sizeof(((ZQ_Engine_TableUserEntry *)0)->password);
const char kDigestPrefix[] = "ZQ_Hollow";

/* The held record. */
struct ZQ_User {
    ZQ_Res_Handle handle;
    ZQ_Res_Handle owner; /* the finder; null for sign-on records and the system user */
    uint8_t isNew;
    uint8_t log; /* a checked sign-on succeeded: sign-off is alerted */
    ZQ_Engine_TableUserKey user;
    ZQ_Engine_TableUserEntry info;
    uint32_t varSize;
    uint8_t varData[ZQ_ENGINE_VAR_MAX_USER];
    uint8_t signedOn;
    uint8_t system;
    ZQ_Res_Handle items;
};
ZQ_STORE_HELD_CHECK(ZQ_User);

typedef ZQ_StoreTable ZQ_User_Table;

/* Module-wide values. */
ZQ_Res_Handle globalTable = {0, 0};
const ZQ_Res_Handle nullOwner = {0, 0};
ZQ_WCHAR adminName[ZQ_ENGINE_USER_LEN];
ZQ_WCHAR adminPass[kAdminPasswordLen];

bool isNull(ZQ_Res_Handle h)
{
    return h.l1 == nullOwner.l1 && h.l2 == nullOwner.l2;
}

std::string printable(const ZQ_WCHAR *text)
{
    char buf[ZQ_ENGINE_USER_LEN * 4];
    return ZQ_Store_WideText(text, buf, sizeof buf);
}

/* PBKDF2 iterations of a new password: 2 to the power of
 * "/module/users/password_hash_log2" (ZQ_PASSWORD_LOG2_MIN to
 * ZQ_PASSWORD_LOG2_MAX, 15 unless set). The HTTP server's sign-ons are
 * derived beside the dispatcher, the scripts' on it, so the count weighs
 * the cost of a guess against the service's time; the stored form names
 * its count, so it may change. */
const char kConfigHashLog2[] = "/module/users/password_hash_log2";
constexpr int32_t kHashLog2Default = 15;
uint8_t hashLog2 = kHashLog2Default;

/* The password's UTF-16 units, little-endian. */
std::string unitsOf(const ZQ_WCHAR *password)
{
    std::string data;
    for (const ZQ_WCHAR *p = password; *p; p++) {
        data.push_back(static_cast<char>(*p & 0xFF));
        data.push_back(static_cast<char>(*p >> 8));
    }
    return data;
}

/* ---- Passwords verified before ---- */

/* Threads that derive password checks for sign-ons that can wait. */
constexpr unsigned kPasswordWorkers = 2;

constexpr size_t kVerifiedMax = 1024;
/* The key of this run's remembered hashes; fresh at every connect. The
 * keyed hash is made ready once with it, and each entry is hashed by a
 * copy: fetching the algorithm again for every sign-on cost more than the
 * hash itself. */
uint8_t verifiedKey[32];
EVP_MAC_CTX *verifiedMac = nullptr;
/* Remembered hashes with the name each is of, oldest first in the
 * order. */
std::unordered_map<std::string, std::u16string> verified;
std::deque<std::string> verifiedOrder;

std::u16string nameOf(const ZQ_WCHAR *name)
{
    std::u16string out;
    for (size_t i = 0; name[i] != 0 && i < ZQ_ENGINE_USER_LEN; i++)
        out.push_back(name[i]);
    return out;
}

/* Failed sign-ons of the HTTP server's, per user, not yet in the users'
 * failedLogonAttempts: counted here and added to the entry a finder sees,
 * written when the store disconnects (or with the finder's commit), and
 * forgotten by the user's next success, which resets the count anyway. So
 * a wrong password of a user costs no table write that a name no user has
 * would not; a crash loses only these counts. At most one per user. */
std::unordered_map<std::u16string, uint32_t> failuresUnwritten;

/* The keyed hash of name, password and stored form; "" when it fails. */
std::string verifiedHash(const ZQ_WCHAR *name, const ZQ_WCHAR *password, const uint8_t *stored)
{
    const std::u16string n = nameOf(name);
    std::string data(reinterpret_cast<const char *>(n.data()), n.size() * sizeof(ZQ_WCHAR));
    data.append(2, '\0');
    data += unitsOf(password);
    data.append(2, '\0');
    data.append(reinterpret_cast<const char *>(stored), kDigestSize);
    uint8_t mac[EVP_MAX_MD_SIZE];
    size_t size = 0;
    EVP_MAC_CTX *ctx = verifiedMac != nullptr ? EVP_MAC_CTX_dup(verifiedMac) : nullptr;
    const bool done = ctx != nullptr &&
                      EVP_MAC_update(ctx, reinterpret_cast<const uint8_t *>(data.data()), data.size()) == 1 &&
                      EVP_MAC_final(ctx, mac, &size, sizeof mac) == 1;
    EVP_MAC_CTX_free(ctx);
    OPENSSL_cleanse(&data[0], data.size());
    return done ? std::string(reinterpret_cast<const char *>(mac), size) : std::string();
}

void verifiedForget(const ZQ_WCHAR *name)
{
    const std::u16string n = nameOf(name);
    for (auto it = verified.begin(); it != verified.end();)
        it = it->second == n ? verified.erase(it) : std::next(it);
}

void verifiedRemember(const std::string &hash, const ZQ_WCHAR *name)
{
    if (hash.empty() || verified.count(hash) != 0)
        return;
    /* Entries forgotten by a password change are still in the order. */
    while (verified.size() >= kVerifiedMax || verifiedOrder.size() >= 2 * kVerifiedMax) {
        verified.erase(verifiedOrder.front());
        verifiedOrder.pop_front();
    }
    verified.emplace(hash, nameOf(name));
    verifiedOrder.push_back(hash);
}

/* Forgets every remembered hash and the key; with keep, a fresh key is
 * made ready for the run that starts (without one, nothing is
 * remembered). */
void verifiedReset(bool keep)
{
    verified.clear();
    verifiedOrder.clear();
    EVP_MAC_CTX_free(verifiedMac);
    verifiedMac = nullptr;
    if (!keep || RAND_bytes(verifiedKey, sizeof verifiedKey) != 1)
        return;
    EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    verifiedMac = hmac != nullptr ? EVP_MAC_CTX_new(hmac) : nullptr;
    EVP_MAC_free(hmac); /* the context holds its own reference */
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char *>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    if (verifiedMac != nullptr && EVP_MAC_init(verifiedMac, verifiedKey, sizeof verifiedKey, params) != 1) {
        EVP_MAC_CTX_free(verifiedMac);
        verifiedMac = nullptr;
    }
}

/* The older digest: SHA-1 of a fixed prefix and the units. */
ZQ_RS legacyDigest(const ZQ_WCHAR *password, uint8_t digest[kDigestSize])
{
    const std::string data = std::string(kDigestPrefix, sizeof kDigestPrefix - 1) + unitsOf(password);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr) != 1 || size != kDigestSize)
        return ZQ_RSSSLError;
    return ZQ_RSNoError;
}

/* The key of the password under the stored form's salt and count. */
ZQ_RS derivedKey(const ZQ_WCHAR *password, const uint8_t *stored, uint8_t key[ZQ_PASSWORD_KEY])
{
    const std::string data = unitsOf(password);
    const int iterations = 1 << stored[2];
    if (PKCS5_PBKDF2_HMAC(data.data(), static_cast<int>(data.size()), stored + 3, ZQ_PASSWORD_SALT, iterations,
                          EVP_sha256(), ZQ_PASSWORD_KEY, key) != 1)
        return ZQ_RSSSLError;
    return ZQ_RSNoError;
}

/* The stored form of a new password: a fresh salt and its key, derived
 * with 2^log2 iterations (hashLog2 unless given). */
ZQ_RS ZQ_User_PasswordDigest(const ZQ_WCHAR *password, uint8_t digest[kDigestSize], uint8_t log2 = 0)
{
    static_assert(kDigestSize == ZQ_PASSWORD_SIZE, "the stored form fills the field");
    uint8_t stored[kDigestSize] = {ZQ_PASSWORD_MAGIC0, ZQ_PASSWORD_MAGIC1, log2 != 0 ? log2 : hashLog2};
    if (RAND_bytes(stored + 3, ZQ_PASSWORD_SALT) != 1)
        return ZQ_RSSSLError;
    ZQ_RS rs = derivedKey(password, stored, stored + 3 + ZQ_PASSWORD_SALT);
    if (rs == ZQ_RSNoError)
        memcpy(digest, stored, kDigestSize);
    return rs;
}

/* 0 when the password is the stored one (in either form); the comparison
 * takes the same time wherever the bytes differ. *older: it matched the
 * older digest (to be replaced). */
ZQ_RS ZQ_User_PasswordCheck(const ZQ_Engine_TableUserEntry *info, const ZQ_WCHAR *password, bool *older = nullptr)
{
    if (older != nullptr)
        *older = false;
    if (ZQ_PasswordIsHashed(info->password)) {
        uint8_t key[ZQ_PASSWORD_KEY];
        ZQ_RS rs = derivedKey(password, info->password, key);
        if (rs != ZQ_RSNoError)
            return rs;
        return CRYPTO_memcmp(key, info->password + 3 + ZQ_PASSWORD_SALT, sizeof key) == 0 ? ZQ_RSNoError
                                                                                           : ZQ_RSNotAuthenticated;
    }
    uint8_t digest[kDigestSize];
    ZQ_RS rs = legacyDigest(password, digest);
    if (rs != ZQ_RSNoError)
        return rs;
    if (CRYPTO_memcmp(digest, info->password, kDigestSize) != 0)
        return ZQ_RSNotAuthenticated;
    if (older != nullptr)
        *older = true;
    return ZQ_RSNoError;
}

/* The check of a sign-on: a password verified before for the same name
 * and stored form is not derived again. With remember false a match is not
 * kept (a check made only for its time must not answer faster the second
 * time). */
ZQ_RS checkRemembered(const ZQ_WCHAR *name, const ZQ_Engine_TableUserEntry *info, const ZQ_WCHAR *password,
                      bool *older, bool remember = true)
{
    if (!ZQ_PasswordIsHashed(info->password))
        return ZQ_User_PasswordCheck(info, password, older);
    const std::string hash = verifiedHash(name, password, info->password);
    if (!hash.empty() && verified.count(hash) != 0) {
        *older = false;
        return ZQ_RSNoError;
    }
    ZQ_RS rs = ZQ_RSOperationPending;
    /* A caller that can wait has the key derived off the dispatcher: a
     * user signing on from where they signed on before in the known
     * users' turn, any other sign-on in the strangers' turn with an early
     * try that can only answer a match sooner. A check made only for its
     * time (remember false: a name no user has) goes the same way, early
     * try and all, so that it costs the workers what a user's wrong
     * password does and is answered when that would be. */
    if (!hash.empty() && ZQ_Engine_SessionSignOnMayWait()) {
        const PasswordLane lane = ZQ_Engine_SessionSignOnKnown() ? PasswordLane::kKnown : PasswordLane::kUser;
        const std::u16string who = nameOf(name);
        switch (passwordWorkAsk(hash, unitsOf(password), info->password, lane,
                                std::string(reinterpret_cast<const char *>(who.data()), who.size() * sizeof(char16_t)))) {
        case PasswordWork::kPending:
            return ZQ_RSOperationPending;
        case PasswordWork::kMatch:
            *older = false;
            rs = ZQ_RSNoError;
            break;
        case PasswordWork::kNoMatch:
            rs = ZQ_RSNotAuthenticated;
            break;
        case PasswordWork::kFailed:
            break;
        }
    }
    if (rs == ZQ_RSOperationPending)
        rs = ZQ_User_PasswordCheck(info, password, older);
    if (rs == ZQ_RSNoError && remember)
        verifiedRemember(hash, name);
    return rs;
}

/* A stored form of no user's, of a random password no client can send:
 * names the table does not hold are checked against it, for the time it
 * takes. */
uint8_t unknownDigest[kDigestSize];

ZQ_RS unknownDigestMake()
{
    uint8_t random[16];
    if (RAND_bytes(random, sizeof random) != 1)
        return ZQ_RSOSCallFailed;
    ZQ_WCHAR password[sizeof random + 1];
    for (size_t i = 0; i < sizeof random; i++)
        password[i] = static_cast<ZQ_WCHAR>(u'!' + random[i] % 94); /* printable ASCII */
    password[sizeof random] = 0;
    return ZQ_User_PasswordDigest(password, unknownDigest);
}

/* A check made only for the time it takes (of a name the table does not
 * hold, or of an inactive user): ZQ_RSOperationPending while it is being
 * derived for a caller that can wait, else ZQ_RSNoError once it is done. */
ZQ_RS checkAside(const ZQ_WCHAR *name, const uint8_t *stored, const ZQ_WCHAR *password)
{
    ZQ_Engine_TableUserEntry entry;
    memset(&entry, 0, sizeof entry);
    memcpy(entry.password, stored, kDigestSize);
    bool older = false;
    return checkRemembered(name, &entry, password, &older, false) == ZQ_RSOperationPending ? ZQ_RSOperationPending
                                                                                            : ZQ_RSNoError;
}

bool isBuiltInPassword(const ZQ_WCHAR *password)
{
    return std::u16string(password) == kDefaultAdminPassword;
}

bool isAdministrator(const ZQ_WCHAR *name)
{
    return nameOf(name) == nameOf(adminName);
}

/* Keeps "/module/users/builtin_password" up to date. */
void builtInPasswordSay(bool builtIn)
{
    if (!ZQ_Engine_ConfigAddBool(kConfigBuiltInPassword, builtIn ? 1 : 0))
        ZQ_Engine_ConfigSetBool(kConfigBuiltInPassword, builtIn ? 1 : 0);
}

void alertUser(int32_t level, uint32_t id, const ZQ_WCHAR *name)
{
    ZQ_Engine_Alert(level, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc(kAlertModule, id, ZQ_Engine_AlertParamWString(name)));
}

/* ---- Pattern hooks ---- */

ZQ_RS keyBuild(void *key, const ZQ_WCHAR *, const void *args)
{
    const ZQ_WCHAR *name = static_cast<const ZQ_WCHAR *>(args);
    if (name == nullptr)
        return ZQ_RSInvalidParameter;
    return ZQ_Store_CopyWide(static_cast<ZQ_Engine_TableUserKey *>(key)->user, ZQ_ENGINE_USER_LEN, name);
}

ZQ_RS readAdministrator(ZQ_StoreModule *m);
ZQ_RS handlerAdd(ZQ_StoreModule *m);
ZQ_RS handlerRemove(ZQ_StoreModule *m);
ZQ_RS userCommit(ZQ_StoreModule *m, void *rec);
ZQ_RS userRemove(ZQ_StoreModule *m, void *rec);

/* Signed-on administrators find any user by name; mode 1 is the table's
 * first user. */
ZQ_StoreModule g_store = {
    kTrace, "User", "User Table", nullptr, 0, ZQ_STORE_LAYOUT(ZQ_User, user, info, varSize, varData, items),
    1, {{ZQ_ENGINE_TABLE_USERS, ZQ_Store_Notify<&g_store, 0>}},
    ZQ_STORE_FINDER_ADMIN, ZQ_STORE_SEARCH_NONE, ZQ_STORE_MODE1_FIRST, ZQ_STORE_CREDENTIALS_ADMIN, 0,
    {readAdministrator, handlerAdd, handlerRemove, keyBuild, nullptr, nullptr, nullptr, nullptr, nullptr, userCommit,
     userRemove, nullptr},
    {}};

ZQ_User *held(void *rec)
{
    return static_cast<ZQ_User *>(rec);
}

/* Writes a record's entry (without its variable part, which the table
 * keeps) through the store's own table. */
ZQ_RS updateEntry(ZQ_User *rec)
{
    ZQ_Engine_TableUserKey key;
    memset(&key, 0, sizeof key);
    ZQ_WCHAR name[ZQ_ENGINE_USER_LEN + 1] = {};
    memcpy(name, rec->user.user, sizeof rec->user.user);
    ZQ_RS rs = ZQ_Store_CopyWide(key.user, ZQ_ENGINE_USER_LEN, name);
    ZQ_TRACE_INFO(kTrace, "UpdateDirect: %s", printable(name).c_str());
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_TableUpdate(globalTable, 0, nullptr, &key, &rec->info, 0, nullptr);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_INFO(kTrace, "UpdateDirect: failed (%s)", ZQ_RS_ToString(rs));
    else
        ZQ_TRACE_INFO(kTrace, "UpdateDirect: success");
    return rs;
}

/* ---- What a stored change does to the users signed on ----
 *
 * A signed-on user is a record held by sign-on, and every session and
 * every piece of the engine's work that acts for a user holds one; the
 * table changes only through this store. So each write of a user's entry
 * is passed on to the records held by sign-on for that name at once: they
 * take the stored entry (rights, state, language), and they stop being
 * signed on when the user is deleted or made inactive, or when the
 * password changes - except, for a password, the record through which the
 * user changed it (keep) and records that never checked a password (the
 * engine's own work on a user's behalf). A record that is no longer signed
 * on answers so to every query, and the sessions end at their next
 * request. */

enum class Stored { kChanged, kPassword, kGone };

struct Follow {
    const ZQ_WCHAR *name;
    const ZQ_Engine_TableUserEntry *now; /* NULL when gone */
    Stored what;
    const ZQ_Engine_TableUserEntry *keep; /* the entry of the record that changed its own password */
};

ZQ_RS followOne(ZQ_Res_Handle, void *payload, void *context)
{
    ZQ_User *u = held(payload);
    const Follow *f = static_cast<const Follow *>(context);
    if (!u->signedOn || u->system || !isNull(u->owner) ||
        !ZQ_Store_SameWide(f->name, u->user.user, ZQ_ENGINE_USER_LEN))
        return ZQ_RSNoError;
    const bool ends = f->what == Stored::kGone || f->now->inactive ||
                      (f->what == Stored::kPassword && u->log && &u->info != f->keep);
    if (ends) {
        u->signedOn = 0;
        ZQ_TRACE_WARN(kTrace, "SignedOn: %s's sign-on ended (%s)", printable(u->user.user).c_str(),
                      f->what == Stored::kGone ? "deleted" : f->now->inactive ? "deactivated" : "new password");
    } else if (&u->info != f->now) {
        u->info = *f->now;
    }
    return ZQ_RSNoError;
}

void followStored(const ZQ_WCHAR *name, const ZQ_Engine_TableUserEntry *now, Stored what,
                  const ZQ_Engine_TableUserEntry *keep = nullptr)
{
    Follow f{name, now, what, keep};
    ZQ_Res_Iterate(g_store.state.recordType, followOne, &f);
}

/* The stored entry of the user; ZQ_RSNotFound when there is none. */
ZQ_RS storedEntry(const ZQ_WCHAR *name, ZQ_Engine_TableUserEntry *entry)
{
    ZQ_Engine_TableUserKey key;
    ZQ_RS rs = ZQ_Store_CopyWide(key.user, ZQ_ENGINE_USER_LEN, name);
    static uint8_t var[ZQ_ENGINE_VAR_MAX_USER];
    uint32_t varSize = 0;
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_TableFind(globalTable, ZQ_ENGINE_FIND_EXACT, nullptr, &key, entry, sizeof var, &varSize, var);
    return rs;
}

/* Wrong passwords' alerts waiting for their task (alertAfterAnswer), with
 * their timers: the disconnect raises those left at once. */
std::deque<std::pair<ZQ_Res_Handle, std::u16string>> alertsLater;

void alertLaterRaise(void *)
{
    if (alertsLater.empty())
        return;
    const std::u16string who = alertsLater.front().second;
    alertsLater.pop_front();
    alertUser(ZQ_ALERT_WARNING, kAlertWrongPassword, reinterpret_cast<const ZQ_WCHAR *>(who.c_str()));
}

/* Raises the wrong password's alert of the user kAlertLaterSecs later, by
 * a task of its own (at once when no task can be made): not before the
 * answer's connection has closed, which with a 401 (no length) is when the
 * client has the whole answer; a task queued at once ran between the
 * answer and the close, which came later by what the alert cost for a
 * user's name alone. The tasks run in the order they were made, each
 * raising the oldest waiting. */
constexpr int32_t kAlertLaterSecs = 1;

void alertAfterAnswer(const ZQ_WCHAR *name)
{
    ZQ_Res_Handle timer{0, 0};
    alertsLater.emplace_back(timer, nameOf(name));
    if (ZQ_Engine_TimerCreate(kAlertLaterSecs, 0, alertLaterRaise, nullptr, &alertsLater.back().first) !=
        ZQ_RSNoError) {
        alertsLater.pop_back();
        alertUser(ZQ_ALERT_WARNING, kAlertWrongPassword, name);
    }
}

/* The disconnect: the alerts still waiting are raised now, their tasks
 * silenced. */
void alertsLaterRaiseAll()
{
    for (auto &a : alertsLater) {
        ZQ_Engine_TimerDestroy(&a.first);
        alertUser(ZQ_ALERT_WARNING, kAlertWrongPassword, reinterpret_cast<const ZQ_WCHAR *>(a.second.c_str()));
    }
    alertsLater.clear();
}

/* Counts a failure of the user; true (nothing to write now). */
bool failureUnwritten(const ZQ_WCHAR *name)
{
    /* Not operator[]: its std::piecewise_construct would be a unique
     * symbol, which keeps the module loaded past the engine's stop. */
    auto known = failuresUnwritten.find(nameOf(name));
    if (known == failuresUnwritten.end())
        failuresUnwritten.emplace(nameOf(name), 1u);
    else if (known->second < UINT32_MAX)
        known->second++;
    return true;
}

/* The failures of the user counted but not written. */
uint32_t unwrittenOf(const ZQ_WCHAR *name)
{
    auto it = failuresUnwritten.find(nameOf(name));
    return it != failuresUnwritten.end() ? it->second : 0;
}

/* Adds the unwritten failures to the stored counts (at disconnect). */
void failuresWrite()
{
    for (const auto &f : failuresUnwritten) {
        ZQ_WCHAR name[ZQ_ENGINE_USER_LEN + 1] = {};
        f.first.copy(reinterpret_cast<char16_t *>(name), ZQ_ENGINE_USER_LEN);
        ZQ_Engine_TableUserKey key;
        memset(&key, 0, sizeof key);
        ZQ_Engine_TableUserEntry entry;
        if (ZQ_Store_CopyWide(key.user, ZQ_ENGINE_USER_LEN, name) != ZQ_RSNoError ||
            storedEntry(name, &entry) != ZQ_RSNoError)
            continue;
        entry.failedLogonAttempts = entry.failedLogonAttempts > UINT32_MAX - f.second ? UINT32_MAX
                                                                                      : entry.failedLogonAttempts + f.second;
        if (ZQ_Engine_TableUpdate(globalTable, 0, nullptr, &key, &entry, 0, nullptr) != ZQ_RSNoError)
            ZQ_TRACE_WARN(kTrace, "FailuresWrite: %s not written", printable(name).c_str());
    }
    failuresUnwritten.clear();
}

bool activeAdministrator(const ZQ_Engine_TableUserEntry &e)
{
    return e.administrator && !e.inactive;
}

/* Whether a stored user other than name is an active administrator. */
ZQ_RS otherActiveAdministrator(const ZQ_WCHAR *name, bool *found)
{
    *found = false;
    ZQ_Engine_TableUserKey key;
    memset(&key, 0, sizeof key);
    ZQ_Engine_TableUserEntry entry;
    static uint8_t var[ZQ_ENGINE_VAR_MAX_USER];
    uint32_t varSize = 0;
    for (uint32_t mode = ZQ_ENGINE_FIND_FIRST; !*found; mode = ZQ_ENGINE_FIND_NEXT) {
        ZQ_RS rs = ZQ_Engine_TableFind(globalTable, mode, nullptr, &key, &entry, sizeof var, &varSize, var);
        if (rs == ZQ_RSNotFound)
            return ZQ_RSNoError;
        if (rs != ZQ_RSNoError)
            return rs;
        *found = activeAdministrator(entry) && !ZQ_Store_SameWide(name, key.user, ZQ_ENGINE_USER_LEN);
    }
    return ZQ_RSNoError;
}

/* ZQ_RSNotAllowed when the stored user before is the last active
 * administrator and after (NULL: deleted) would be none. */
ZQ_RS keepsAnAdministrator(const ZQ_WCHAR *name, const ZQ_Engine_TableUserEntry &before,
                           const ZQ_Engine_TableUserEntry *after)
{
    if (!activeAdministrator(before) || (after != nullptr && activeAdministrator(*after)))
        return ZQ_RSNoError;
    bool other = false;
    ZQ_RS rs = otherActiveAdministrator(name, &other);
    if (rs == ZQ_RSNoError && !other) {
        ZQ_TRACE_WARN(kTrace, "Release: %s is the last active administrator, not %s",
                      printable(name).c_str(), after == nullptr ? "deleted" : "changed");
        rs = ZQ_RSNotAllowed;
    }
    return rs;
}

/* The entry of the record held by sign-on behind the caller's user handle
 * when it is the same user (an administrator who changes their own
 * password on another user's page); NULL otherwise. */
const ZQ_Engine_TableUserEntry *sameUserSignedOn(ZQ_Res_Handle owner, const ZQ_WCHAR *name)
{
    const ZQ_WCHAR *ownerName = nullptr;
    uint8_t signedOn = 0;
    ZQ_Engine_TableUserEntry *info = nullptr;
    if (ZQ_Engine_UserQuery(owner, &ownerName, &signedOn, &info, nullptr) != ZQ_RSNoError || !signedOn ||
        ownerName == nullptr || !ZQ_Store_SameWide(name, ownerName, ZQ_ENGINE_USER_LEN))
        return nullptr;
    return info;
}

/* The store's commit: refused when it would leave no active administrator;
 * once written, the user's sign-ons follow. */
ZQ_RS userCommit(ZQ_StoreModule *m, void *rec)
{
    ZQ_User *u = held(rec);
    ZQ_Engine_TableUserEntry before;
    memset(&before, 0, sizeof before);
    ZQ_RS rs = u->isNew ? ZQ_RSNotFound : storedEntry(u->user.user, &before);
    const bool existed = rs == ZQ_RSNoError;
    if (rs == ZQ_RSNotFound)
        rs = ZQ_RSNoError;
    if (rs == ZQ_RSNoError && existed)
        rs = keepsAnAdministrator(u->user.user, before, &u->info);
    /* A new user of a deleted user's name would take over what is still
     * stored under it (mail, accounts with their passwords, contacts). */
    uint32_t remain = 0;
    if (rs == ZQ_RSNoError && !existed) {
        /* Not known: not added either, with the reason it is not known. */
        rs = ZQ_Engine_UserRecordsRemain(u->user.user, &remain);
        if (rs == ZQ_RSNoError && remain != 0) {
            ZQ_TRACE_WARN(kTrace, "Release: records of a deleted user %s remain (tables 0x%x), not added",
                          printable(u->user.user).c_str(), remain);
            rs = ZQ_RSAlreadyExists;
        }
    }
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CommitDefault(m, rec);
    if (rs != ZQ_RSNoError)
        return rs;
    /* The finder saw them counted in (or the user is new). */
    failuresUnwritten.erase(nameOf(u->user.user));
    /* A commit of the administrator's record (the Users page, an import)
     * may bring another password: whether it is the built-in one follows
     * it. */
    if (isAdministrator(u->user.user))
        builtInPasswordSay(ZQ_User_PasswordCheck(&u->info, kDefaultAdminPassword) == ZQ_RSNoError);
    /* A new user of a name that was deleted takes over none of the old
     * sign-ons. */
    if (!existed)
        followStored(u->user.user, nullptr, Stored::kGone);
    else if (memcmp(before.password, u->info.password, sizeof before.password) != 0)
        followStored(u->user.user, &u->info, Stored::kPassword, sameUserSignedOn(u->owner, u->user.user));
    else
        followStored(u->user.user, &u->info, Stored::kChanged);
    return ZQ_RSNoError;
}

/* The store's delete: refused for the last active administrator; once
 * deleted, the user's sign-ons end. */
ZQ_RS userRemove(ZQ_StoreModule *m, void *rec)
{
    ZQ_User *u = held(rec);
    ZQ_Engine_TableUserEntry before;
    ZQ_RS rs = storedEntry(u->user.user, &before);
    if (rs == ZQ_RSNoError)
        rs = keepsAnAdministrator(u->user.user, before, nullptr);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_DeleteDefault(m, rec);
    if (rs == ZQ_RSNoError) {
        failuresUnwritten.erase(nameOf(u->user.user));
        followStored(u->user.user, nullptr, Stored::kGone);
    }
    return rs;
}

/* ---- Connect: the administrator ---- */

/* Inserts an administrator with the password; *stored gets its stored
 * form. */
ZQ_RS ZQ_User_AddDirect(const ZQ_WCHAR *name, const ZQ_WCHAR *comment, const ZQ_WCHAR *password, uint8_t *stored)
{
    const std::string text = printable(name);
    ZQ_TRACE_INFO(kTrace, "AddDirect: %s", text.c_str());
    ZQ_Engine_TableUserKey key;
    ZQ_Engine_TableUserEntry entry;
    memset(&entry, 0, sizeof entry);
    ZQ_RS rs = ZQ_Store_CopyWide(key.user, ZQ_ENGINE_USER_LEN, name);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CopyWide(entry.comment, ZQ_ENGINE_COMMENT_LEN, comment);
    if (rs == ZQ_RSNoError)
        rs = ZQ_User_PasswordDigest(password, entry.password);
    if (rs == ZQ_RSNoError) {
        entry.administrator = 1;
        rs = ZQ_Engine_TableInsert(globalTable, 0, nullptr, &key, &entry, 0, nullptr);
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "AddDirect: %s failed (%s)", text.c_str(), ZQ_RS_ToString(rs));
        return rs;
    }
    memcpy(stored, entry.password, kDigestSize);
    ZQ_TRACE_INFO(kTrace, "AddDirect: %s success", text.c_str());
    return ZQ_RSNoError;
}

/* Says so while the administrator's password is the built-in one. */
void warnDefaultPassword(const ZQ_WCHAR *name, const ZQ_Engine_TableUserEntry *admin)
{
    const bool builtIn = ZQ_User_PasswordCheck(admin, kDefaultAdminPassword) == ZQ_RSNoError;
    builtInPasswordSay(builtIn);
    if (!builtIn)
        return;
    ZQ_TRACE_WARN(kTrace, "DatabaseInit: the administrator's password is the built-in default");
    ZQ_Engine_Alert(ZQ_ALERT_WARNING, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc(kAlertModule, kAlertDefaultPassword, ZQ_Engine_AlertParamWString(name)));
}

/* The configured administrator password that the administrator last took:
 * "/module/users/admin_password_taken" keeps a salted hash of it (text of
 * zq_password.h, never the password). It stands beside the password itself
 * in the same file, so it is derived with the fewest iterations: telling
 * at every connect whether the configured password is new costs nothing
 * worth saying. */
const char kConfigAdminPasswordTaken[] = "/module/users/admin_password_taken";

void takenSay(const ZQ_WCHAR *password)
{
    uint8_t stored[kDigestSize];
    if (ZQ_User_PasswordDigest(password, stored, ZQ_PASSWORD_LOG2_MIN) != ZQ_RSNoError)
        return;
    char text[ZQ_PASSWORD_TEXT_MAX];
    ZQ_PasswordToText(stored, text);
    if (!ZQ_Engine_ConfigAddString(kConfigAdminPasswordTaken, text))
        ZQ_Engine_ConfigSetString(kConfigAdminPasswordTaken, text);
}

/* An existing administrator takes the configured password when it is a new
 * one: not the one taken before (the set-up programs write a new one into
 * the configuration). A password changed on the pages since stays while
 * the configuration's stays as it was. An installation that kept no taken
 * password takes none now, and keeps the configured one as taken. */
void takeConfiguredPassword(const ZQ_WCHAR *name, const ZQ_WCHAR *password, ZQ_Engine_TableUserEntry *entry)
{
    const char *text = nullptr;
    if (!ZQ_Engine_ConfigGetString(kConfigAdminPasswordTaken, &text) || text == nullptr) {
        takenSay(password);
        return;
    }
    ZQ_Engine_TableUserEntry taken;
    memset(&taken, 0, sizeof taken);
    if (ZQ_PasswordFromText(text, strlen(text), taken.password) &&
        ZQ_User_PasswordCheck(&taken, password) == ZQ_RSNoError)
        return;
    ZQ_Engine_TableUserEntry changed = *entry;
    ZQ_Engine_TableUserKey key;
    memset(&key, 0, sizeof key);
    ZQ_RS rs = ZQ_User_PasswordDigest(password, changed.password);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CopyWide(key.user, ZQ_ENGINE_USER_LEN, name);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_TableUpdate(globalTable, 0, nullptr, &key, &changed, 0, nullptr);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "DatabaseInit: the configured administrator password not taken (%s)",
                      ZQ_RS_ToString(rs));
        return;
    }
    *entry = changed;
    takenSay(password);
    ZQ_TRACE_INFO(kTrace, "DatabaseInit: %s took the configured password", printable(name).c_str());
}

/* Opens the store's own table and makes sure the administrator exists with
 * the configured password: a new administrator is made with it, an
 * existing one takes it when it changed since (takeConfiguredPassword);
 * nothing else of an existing administrator is changed here. */
ZQ_RS ZQ_User_DatabaseOpen(const ZQ_WCHAR *name, const ZQ_WCHAR *password)
{
    ZQ_RS rs = ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_USERS, &globalTable);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "DatabaseInit: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_Engine_TableUserKey key;
    ZQ_Engine_TableUserEntry entry;
    memset(&entry, 0, sizeof entry);
    static uint8_t var[ZQ_ENGINE_VAR_MAX_USER];
    uint32_t varSize = 0;
    rs = ZQ_Store_CopyWide(key.user, ZQ_ENGINE_USER_LEN, name);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_TableFind(globalTable, ZQ_ENGINE_FIND_EXACT, nullptr, &key, &entry, sizeof var, &varSize, var);
    const bool made = rs == ZQ_RSNotFound;
    if (made)
        rs = ZQ_User_AddDirect(name, kAdminComment, password, entry.password);
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_TableClose(globalTable);
        globalTable = nullOwner;
        ZQ_TRACE_FAIL(kTrace, "DatabaseInit: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    if (made)
        takenSay(password);
    else
        takeConfiguredPassword(name, password, &entry);
    warnDefaultPassword(name, &entry);
    ZQ_TRACE_INFO(kTrace, "DatabaseInit: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_User_Find(ZQ_Res_Handle, const ZQ_WCHAR *, uint32_t, const ZQ_WCHAR **, ZQ_Engine_TableUserEntry **,
                   ZQ_Res_Handle *, ZQ_Res_Handle *);
ZQ_RS ZQ_User_Release(ZQ_Res_Handle, uint16_t);
ZQ_RS ZQ_User_System(ZQ_Res_Handle *);
ZQ_RS ZQ_User_SignOn(ZQ_Res_Handle, const ZQ_WCHAR *, const ZQ_WCHAR *, ZQ_Res_Handle *, uint8_t *);
ZQ_RS ZQ_User_Query(ZQ_Res_Handle, const ZQ_WCHAR **, uint8_t *, ZQ_Engine_TableUserEntry **, ZQ_Res_Handle *);
ZQ_RS ZQ_User_Password(ZQ_Res_Handle, const ZQ_WCHAR *);
ZQ_RS ZQ_User_SignOff(ZQ_Res_Handle);

ZQ_RS handlerAdd(ZQ_StoreModule *m)
{
    verifiedReset(true);
    ZQ_RS rs = unknownDigestMake();
    if (rs == ZQ_RSNoError)
        rs = ZQ_User_DatabaseOpen(adminName, adminPass);
    if (rs != ZQ_RSNoError) {
        verifiedReset(false);
        return rs;
    }
    rs = ZQ_Engine_UserHandlerAdd(u"", ZQ_User_Find, ZQ_User_Release, ZQ_User_System, ZQ_User_SignOn, ZQ_User_Query,
                                  ZQ_User_Password, ZQ_User_SignOff, &m->state.registration);
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_TableClose(globalTable);
        globalTable = nullOwner;
        verifiedReset(false);
        return rs;
    }
    passwordWorkStart(kPasswordWorkers);
    return rs;
}

/* The registration goes first (it signs off every user handle), then the
 * store's own table; the cached tables follow in the pattern. */
ZQ_RS handlerRemove(ZQ_StoreModule *m)
{
    ZQ_RS rs = ZQ_Engine_UserHandlerRemove(m->state.registration);
    ZQ_Engine_ConfigRemove(kConfigBuiltInPassword);
    passwordWorkStop();
    alertsLaterRaiseAll();
    failuresWrite();
    verifiedReset(false);
    ZQ_RS crs = ZQ_Engine_TableClose(globalTable);
    globalTable = nullOwner;
    return rs != ZQ_RSNoError ? rs : crs;
}

/* ---- The user function table ---- */

void views(ZQ_User *rec, const ZQ_WCHAR **name, ZQ_Engine_TableUserEntry **info, ZQ_Res_Handle *items)
{
    ZQ_Store_Views(&g_store, rec, name, info, items);
}

ZQ_RS ZQ_User_Find(ZQ_Res_Handle currentHandle, const ZQ_WCHAR *name, uint32_t flags, const ZQ_WCHAR **outName,
                   ZQ_Engine_TableUserEntry **info, ZQ_Res_Handle *items, ZQ_Res_Handle *handle)
{
    if (handle == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_TRACE_INFO(kTrace, "Find: %s", printable(name).c_str());
    return ZQ_Store_FindOut<ZQ_User>(&g_store, {currentHandle, nullptr, name, flags}, handle, ZQ_STORE_MISSING_QUIET,
                                     [&](ZQ_User *r) {
                                         const uint32_t unwritten = unwrittenOf(r->user.user);
                                         r->info.failedLogonAttempts =
                                             r->info.failedLogonAttempts > UINT32_MAX - unwritten
                                                 ? UINT32_MAX
                                                 : r->info.failedLogonAttempts + unwritten;
                                         views(r, outName, info, items);
                                     });
}

ZQ_RS ZQ_User_Release(ZQ_Res_Handle handle, uint16_t commit)
{
    return ZQ_Store_Release(&g_store, handle, commit);
}

ZQ_RS ZQ_User_System(ZQ_Res_Handle *handle)
{
    ZQ_TRACE_INFO(kTrace, "System");
    if (handle == nullptr)
        return ZQ_RSInvalidParameter;
    *handle = nullOwner;
    void *rec = nullptr;
    ZQ_RS rs = ZQ_Store_RecordCreate(&g_store, &rec);
    if (rs == ZQ_RSNoError) {
        ZQ_User *u = held(rec);
        ZQ_Store_CopyWide(u->user.user, ZQ_ENGINE_USER_LEN, kSystemName);
        ZQ_Store_CopyWide(u->info.comment, ZQ_ENGINE_COMMENT_LEN, kSystemComment);
        u->info.administrator = 1;
        u->signedOn = 1;
        u->system = 1;
        rs = ZQ_Store_ItemsLoad(&g_store, rec);
        if (rs != ZQ_RSNoError)
            ZQ_Store_RecordFree(&g_store, rec);
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "System: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    *handle = held(rec)->handle;
    ZQ_TRACE_INFO(kTrace, "System: success");
    return ZQ_RSNoError;
}

/* Looks a user up exactly in the store's own table into a new held record
 * without owner; with items false, the record's items are not loaded (a
 * sign-on loads them once the check has passed). */
ZQ_RS holdByName(const ZQ_WCHAR *name, ZQ_User **out, bool items = true)
{
    *out = nullptr;
    if (name == nullptr)
        return ZQ_RSInvalidParameter;
    void *rec = nullptr;
    ZQ_RS rs = ZQ_Store_RecordCreate(&g_store, &rec);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_User *u = held(rec);
    ZQ_TRACE_INFO(kTrace, "FindDirect: %s", printable(name).c_str());
    rs = ZQ_Store_CopyWide(u->user.user, ZQ_ENGINE_USER_LEN, name);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_TableFind(globalTable, ZQ_ENGINE_FIND_EXACT, nullptr, &u->user, &u->info, sizeof u->varData,
                                 &u->varSize, u->varData);
    if (rs == ZQ_RSNoError)
        ZQ_TRACE_INFO(kTrace, "FindDirect: success");
    else
        ZQ_TRACE_FAIL(kTrace, "FindDirect: failed (%s)", ZQ_RS_ToString(rs));
    if (rs == ZQ_RSNoError && items)
        rs = ZQ_Store_ItemsLoad(&g_store, rec);
    if (rs != ZQ_RSNoError) {
        ZQ_Store_RecordFree(&g_store, rec);
        return rs;
    }
    *out = u;
    return ZQ_RSNoError;
}

/* The password check of a sign-on and its bookkeeping: success resets the
 * failure count (and replaces an older digest by the hash); every failure
 * is counted and alerted. Failures never
 * deactivate a user: strangers' guesses alone must not lock the real user
 * out for good (the HTTP server delays sign-ons after failures instead). */
constexpr int32_t kLastLogonStep = 60; /* seconds */

ZQ_RS checkPassword(ZQ_User *u, const ZQ_WCHAR *password)
{
    bool older = false;
    ZQ_RS rs = checkRemembered(u->user.user, &u->info, password, &older);
    if (rs == ZQ_RSOperationPending)
        return rs;
    /* The older digest is replaced by the hash with the bookkeeping. */
    if (rs == ZQ_RSNoError && older && ZQ_User_PasswordDigest(password, u->info.password) == ZQ_RSNoError)
        ZQ_TRACE_INFO(kTrace, "PasswordCheck: %s's password now stored as a salted hash",
                      printable(u->user.user).c_str());
    /* A success that changes nothing but a last sign-on time less than
     * kLastLogonStep old is not written: a client that signs on with every
     * request does not write the table with every request. */
    bool unchanged = false;
    if (rs == ZQ_RSNoError) {
        alertUser(ZQ_ALERT_INFO, kAlertSignOn, u->user.user);
        if (isAdministrator(u->user.user))
            builtInPasswordSay(isBuiltInPassword(password));
        u->log = 1;
        ZQ_Time now;
        ZQ_Time_Now(&now);
        unchanged = !older && u->info.failedLogonAttempts == 0 && now.secs >= u->info.lastLogon.secs &&
                    now.secs - u->info.lastLogon.secs < kLastLogonStep;
        u->info.failedLogonAttempts = 0;
        failuresUnwritten.erase(nameOf(u->user.user));
        if (!unchanged)
            u->info.lastLogon = now;
    } else {
        ZQ_TRACE_FAIL(kTrace, "PasswordCheck: failed (%s)", ZQ_RS_ToString(rs));
        rs = ZQ_RSNotAuthenticated;
        /* A failed sign-on of the HTTP server's writes nothing, and its
         * alert comes after the answer: work that only a name of a user
         * costs would tell which names exist. */
        if (ZQ_Engine_SessionSignOnMayWait()) {
            unchanged = failureUnwritten(u->user.user);
            alertAfterAnswer(u->user.user);
        } else {
            alertUser(ZQ_ALERT_WARNING, kAlertWrongPassword, u->user.user);
            if (u->info.failedLogonAttempts < UINT32_MAX)
                u->info.failedLogonAttempts++;
        }
    }
    /* The bookkeeping is written whatever the check said; a failed write
     * does not change the answer. */
    if (!unchanged)
        updateEntry(u);
    return rs;
}

ZQ_RS ZQ_User_SignOn(ZQ_Res_Handle currentHandle, const ZQ_WCHAR *name, const ZQ_WCHAR *password,
                     ZQ_Res_Handle *handle, uint8_t *admin)
{
    ZQ_TRACE_INFO(kTrace, "SignOn: %s", printable(name).c_str());
    ZQ_RS rs = handle != nullptr ? ZQ_RSNoError : ZQ_RSInvalidParameter;
    if (handle != nullptr)
        *handle = nullOwner;
    /* Only a signed-on administrator signs someone on without a password; a
     * record that merely carries the flag (one held for editing) does not. */
    bool onBehalf = false;
    if (rs == ZQ_RSNoError && !isNull(currentHandle)) {
        void *current = nullptr;
        rs = ZQ_Store_RecordGet(&g_store, currentHandle, &current);
        if (rs == ZQ_RSNoError)
            onBehalf = held(current)->signedOn && held(current)->info.administrator;
    }
    /* The user's items are loaded only for a sign-on that passed: a wrong
     * password of a user costs no more than one of a name no user has. */
    ZQ_User *u = nullptr;
    if (rs == ZQ_RSNoError)
        rs = holdByName(name, &u, false);
    /* Unknown and inactive users are refused after a check as long as a
     * user's: the answer's time tells nothing of who exists. */
    if (rs == ZQ_RSNotFound && !onBehalf && password != nullptr &&
        checkAside(name, unknownDigest, password) == ZQ_RSOperationPending)
        rs = ZQ_RSOperationPending;
    if (rs == ZQ_RSNoError && u->info.inactive)
        rs = !onBehalf && password != nullptr &&
                     checkAside(u->user.user, u->info.password, password) == ZQ_RSOperationPending
                 ? ZQ_RSOperationPending
                 : ZQ_RSUserDeactivated;
    if (rs == ZQ_RSNoError && !onBehalf)
        rs = password == nullptr ? ZQ_RSInvalidParameter : checkPassword(u, password);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_ItemsLoad(&g_store, u);
    if (rs != ZQ_RSNoError) {
        if (u != nullptr)
            ZQ_Store_RecordFree(&g_store, u);
        if (rs != ZQ_RSOperationPending) /* not an answer yet */
            ZQ_TRACE_FAIL(kTrace, "SignOn: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    u->signedOn = 1;
    if (admin)
        *admin = u->info.administrator;
    *handle = u->handle;
    ZQ_TRACE_INFO(kTrace, "SignOn: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_User_Query(ZQ_Res_Handle handle, const ZQ_WCHAR **name, uint8_t *signedOn, ZQ_Engine_TableUserEntry **info,
                    ZQ_Res_Handle *items)
{
    ZQ_RS rs = ZQ_Store_QueryOut<ZQ_User>(&g_store, handle, [&](ZQ_User *r) {
        views(r, name, info, items);
        ZQ_Store_Out(signedOn, r->signedOn);
    });
    if (rs == ZQ_RSNoError)
        ZQ_TRACE_INFO(kTrace, "Query: success");
    return rs;
}

/* A record held by sign-on (or the system user) has its new digest written
 * at once; a record held by a find keeps it until its finder commits. */
ZQ_RS ZQ_User_Password(ZQ_Res_Handle handle, const ZQ_WCHAR *password)
{
    ZQ_TRACE_INFO(kTrace, "Password");
    void *rec = nullptr;
    ZQ_RS rs = ZQ_Store_RecordGet(&g_store, handle, &rec);
    if (rs == ZQ_RSNoError && (password == nullptr || ZQ_WChar_Length(password) > ZQ_ENGINE_PASSWORD_MAX)) {
        rs = password == nullptr ? ZQ_RSInvalidParameter : ZQ_RSBufferOverflow;
        ZQ_TRACE_FAIL(kTrace, "PasswordSet: failed (%s)", ZQ_RS_ToString(rs));
    }
    if (rs == ZQ_RSNoError)
        rs = ZQ_User_PasswordDigest(password, held(rec)->info.password);
    if (rs == ZQ_RSNoError) {
        verifiedForget(held(rec)->user.user);
        if (isAdministrator(held(rec)->user.user))
            builtInPasswordSay(isBuiltInPassword(password));
    }
    if (rs == ZQ_RSNoError && held(rec)->signedOn && isNull(held(rec)->owner)) {
        rs = updateEntry(held(rec));
        /* The user's other sign-ons with the old password end. */
        if (rs == ZQ_RSNoError)
            followStored(held(rec)->user.user, &held(rec)->info, Stored::kPassword, &held(rec)->info);
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "Password: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO(kTrace, "Password: %s success", printable(held(rec)->user.user).c_str());
    return ZQ_RSNoError;
}

ZQ_RS ZQ_User_SignOff(ZQ_Res_Handle handle)
{
    ZQ_TRACE_INFO(kTrace, "SignOff");
    void *rec = nullptr;
    ZQ_RS rs = ZQ_Store_RecordGet(&g_store, handle, &rec);
    if (rs == ZQ_RSNoError) {
        if (held(rec)->log)
            alertUser(ZQ_ALERT_INFO, kAlertSignOff, held(rec)->user.user);
        rs = ZQ_Store_RecordFree(&g_store, rec);
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "SignOff: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO(kTrace, "SignOff: success");
    return ZQ_RSNoError;
}

/* ---- Start: the administrator's settings ---- */

/* Reads one administrator setting; one of limit units or more is refused
 * with alert 104. */
ZQ_RS readSetting(const char *path, const ZQ_WCHAR *fallback, ZQ_WCHAR *out, size_t limit)
{
    const ZQ_WCHAR *value = ZQ_Engine_ConfigWString(path, fallback);
    if (value == nullptr)
        value = fallback;
    if (ZQ_WChar_Length(value) >= limit) {
        /* A password never goes into the alert log. */
        const bool secret = strcmp(path, kConfigAdminPassword) == 0;
        ZQ_Engine_Alert(ZQ_ALERT_FAILURE, __FILE__, __LINE__,
                        ZQ_Engine_AlertParamsFunc(kAlertModule, kAlertConfigInvalid, ZQ_Engine_AlertParamString(path),
                                                  secret ? ZQ_Engine_AlertParamString(kHiddenText)
                                                         : ZQ_Engine_AlertParamWString(value)));
        return ZQ_RSInvalidParameter;
    }
    return ZQ_Store_CopyWide(out, limit, value);
}

/* Start, once the types exist: the administrator's name and password. */
ZQ_RS readAdministrator(ZQ_StoreModule *)
{
    ZQ_Engine_ConfigNone(kConfigSection);
    const int32_t exponent = ZQ_Engine_ConfigInt(kConfigHashLog2, kHashLog2Default);
    hashLog2 = static_cast<uint8_t>(exponent < ZQ_PASSWORD_LOG2_MIN   ? ZQ_PASSWORD_LOG2_MIN
                                    : exponent > ZQ_PASSWORD_LOG2_MAX ? ZQ_PASSWORD_LOG2_MAX
                                                                      : exponent);
    ZQ_RS rs = readSetting(kConfigAdminUser, kDefaultAdminUser, adminName, ZQ_ENGINE_USER_LEN);
    if (rs == ZQ_RSNoError)
        rs = readSetting(kConfigAdminPassword, kDefaultAdminPassword, adminPass, kAdminPasswordLen);
    return rs;
}

const ZQ_Module_Identity ZQ_User_Identity = {"User", ZQ_MODULE_TYPE_USER, 1, 0, 1, "user store, revision 1"};

}  // namespace

ZQ_STORE_MODULE_ENTRY(User, g_store, ZQ_User_Identity)
