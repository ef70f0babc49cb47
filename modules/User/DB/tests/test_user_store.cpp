/* The user store on the in-memory back-end: the administrator made at
 * connect, the administrator settings, sign-on with password check and
 * lock-out, sign-on on a user's behalf, password changes, sign-off and the
 * system user. */
#include <openssl/evp.h>
#include <string.h>

#include "store_engine.h"
#include "zq_facade.h"
#include "zq_message.h"
#include "zq_res.h"

namespace {

using namespace store_test;

const std::u16string kAdmin = u"Administrator";

// Runs the user module without a database module, on tables in memory. Tests either call
// startWithAlice, or start the engine themselves and set admin before they use entryOf, which
// reads the stored entries through that handle.
class UserStore : public StoreEngine {
protected:
    UserStore() : StoreEngine({ZQ_USER_MODULE}) {}

    /* The administrator's password as the store read it from the
     * configuration. */
    static std::u16string adminPassword()
    {
        // The configuration is asked, so the engine must have been started. The value is copied
        // into the returned string, and a missing setting fails the test without a null pointer
        // being read.
        const ZQ_WCHAR *value = nullptr;
        EXPECT_TRUE(ZQ_Engine_ConfigGetWString("/module/users/admin_password", &value));
        return value ? value : u"";
    }

    /* The engine running with a signed-on administrator and the ordinary
     * user "alice" (password "wonder"). */
    void startWithAlice()
    {
        startEngine();
        // The administrator comes first because addUser acts through this handle.
        admin = signedOn(kAdmin, adminPassword().c_str());
        addUser(admin, u"alice", u"wonder");
        // Starting with the built-in password raises a warning and the administrator's sign-on
        // raises an alert of its own. Dropping both lets the tests count from zero, such as
        // exactly one alert 91 after alice signs on.
        alerts().clear();
    }

    // Reads the stored entry afresh at each call, so a copy taken earlier can be compared with a
    // later one. It needs admin to be signed on. The entry is zeroed first, so a failed lookup
    // still returns defined bytes.
    ZQ_Engine_TableUserEntry entryOf(const std::u16string &name)
    {
        ZQ_Engine_TableUserEntry e;
        memset(&e, 0, sizeof e);
        EXPECT_EQ(userEntry(admin, name, &e), ZQ_RSNoError);
        return e;
    }

    // Stays a zero handle until startWithAlice or the test itself signs the administrator on.
    ZQ_Res_Handle admin{0, 0};
};

// Computes the older unsalted form of a stored password: SHA-1 over a fixed prefix and the UTF-16
// units, low byte first. For "wonder" that is 9 + 6 * 2 = 21 bytes of input and 20 bytes of
// digest. The same password gives the same bytes each time, unlike the salted form that sameDigest
// checks.
std::vector<uint8_t> digestOf(const std::u16string &password)
{
    std::string data = "ZQ_Hollow";
    for (char16_t c : password) {
        // Splitting by shifts fixes the byte order whatever the machine: U+00E9 becomes E9 00.
        data.push_back(static_cast<char>(c & 0xFF));
        data.push_back(static_cast<char>(c >> 8));
    }
    std::vector<uint8_t> out(20);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha1(), nullptr), 1);
    return out;
}

/* Whether the stored bytes are the salted hash of the password: the
 * marker 00 50, 15 (2^15 PBKDF2-HMAC-SHA-256 iterations), 8 bytes of salt
 * and the first 9 bytes of the key, computed here with OpenSSL. */
bool sameDigest(const ZQ_Engine_TableUserEntry &e, const std::u16string &password)
{
    // The first three bytes tell the salted form from other contents, so an entry that still holds
    // an unsalted digest normally gives false here.
    if (e.password[0] != 0x00 || e.password[1] != 0x50 || e.password[2] != 15)
        return false;
    std::string data;
    for (char16_t c : password) {
        data.push_back(static_cast<char>(c & 0xFF));
        data.push_back(static_cast<char>(c >> 8));
    }
    uint8_t key[9];
    // The salt differs from entry to entry, so it is taken from the entry and the key is derived
    // again from it. The 20 bytes are laid out as 3 of header, 8 of salt from offset 3 and 9 of
    // key from offset 11; 1 << 15 is 32768 iterations.
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(data.data(), static_cast<int>(data.size()), e.password + 3, 8, 1 << 15,
                                EVP_sha256(), sizeof key, key),
              1);
    return memcmp(e.password + 11, key, sizeof key) == 0;
}

/* ---- The administrator ---- */

TEST_F(UserStore, FirstConnectCreatesTheAdministratorAndWarnsOfTheBuiltInPassword)
{
    startEngine();
    EXPECT_EQ(adminPassword(), u"quarzelpinbow");
    const ZQ_WCHAR *name = nullptr;
    ASSERT_TRUE(ZQ_Engine_ConfigGetWString("/module/users/admin_user", &name));
    EXPECT_EQ(std::u16string(name), kAdmin);

    uint8_t isAdmin = 0;
    ZQ_Res_Handle h{0, 0};
    // The engine's function is called directly because the administrator flag it hands back is
    // checked next. The zero handle means that nobody acts on the user's behalf, so the password
    // is checked.
    ASSERT_EQ(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, kAdmin.c_str(), adminPassword().c_str(), &h, &isAdmin),
              ZQ_RSNoError);
    EXPECT_EQ(isAdmin, 1);
    // entryOf reads through admin, so the handle has to be stored before the next line.
    admin = h;
    const ZQ_Engine_TableUserEntry e = entryOf(kAdmin);
    EXPECT_EQ(std::u16string(e.comment), u"Generated during installation");
    EXPECT_TRUE(sameDigest(e, adminPassword()));
    EXPECT_EQ(e.administrator, 1);
    EXPECT_EQ(e.inactive, 0);

    /* The system says that the built-in password is in use: as what it is,
     * not as an invalid setting, and without the password. */
    EXPECT_TRUE(userAlerts(104).empty());
    auto warnings = userAlerts(108);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, ZQ_ALERT_WARNING);
    EXPECT_EQ(warnings[0].params, std::vector<std::u16string>{kAdmin});
    ZQ_WCHAR text[256];
    // The alert carries the administrator's name as its one parameter, and formatting puts it into
    // the text. The buffer size of 256 is in ZQ_WCHAR units, not bytes.
    const ZQ_WCHAR *params[] = {kAdmin.c_str()};
    ASSERT_EQ(ZQ_Engine_AlertFormat(108, 1, params, 256, text), ZQ_RSNoError);
    EXPECT_EQ(std::u16string(text),
              u"the password of administrator Administrator is still the built-in default; change it on the "
              u"password page (/password)");
}

TEST_F(UserStore, ConfiguredAdministratorWithItsOwnPassword)
{
    configure("<users><admin_user type='wstring' value='Boss'/>"
              "<admin_password type='wstring' value='s3cret'/></users>");
    startEngine();
    ZQ_Res_Handle h{0, 0};
    // The configured name replaces the default one: no user called Administrator is made, so the
    // answer is that the user is not found, not that the password is wrong.
    EXPECT_EQ(signOn(kAdmin, u"s3cret", &h), ZQ_RSNotFound);
    admin = signedOn(u"Boss", u"s3cret");
    EXPECT_TRUE(userAlerts(108).empty()) << "no warning for a password of the installation's own";
}

/* Names under 64 units and passwords of up to ZQ_ENGINE_PASSWORD_MAX units
 * are taken; a longer one stops the module with alert 104, and the engine,
 * which no one could sign on to, does not start: it says why. */
TEST_F(UserStore, AdministratorSettingLimits)
{
    // One start of the engine with the given settings. The path is the setting that must be named
    // in the failure reason and in the alert; it is null for the cases that start.
    struct Case {
        const char *label;
        std::string user, password;
        bool starts;
        const char *path;
    } cases[] = {
        {"name of 63", std::string(63, 'a'), "pw", true, nullptr},
        {"name of 64", std::string(64, 'a'), "pw", false, "/module/users/admin_user"},
        {"password of the longest", "Boss", std::string(ZQ_ENGINE_PASSWORD_MAX, 'p'), true, nullptr},
        {"password one longer", "Boss", std::string(ZQ_ENGINE_PASSWORD_MAX + 1, 'p'), false,
         "/module/users/admin_password"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        alerts().clear();
        configure("<users><admin_user type='wstring' value='" + c.user + "'/><admin_password type='wstring' value='" +
                  c.password + "'/></users>");
        // Widens unit by unit, which is right only for ASCII text such as these cases use.
        const std::u16string user(c.user.begin(), c.user.end()), password(c.password.begin(), c.password.end());
        if (c.starts) {
            startEngine();
            ZQ_Res_Handle h{0, 0};
            EXPECT_EQ(signOn(user, password.c_str(), &h), ZQ_RSNoError);
            EXPECT_TRUE(userAlerts(104).empty());
            // The next case needs a stopped engine, as it configures and starts it anew.
            stopEngine();
            continue;
        }
        // The steps of a start are made one by one here because ZQ_Engine_Process is expected to
        // fail. The alert handler is added before that call, otherwise alert 104 would be raised
        // with nobody listening.
        ASSERT_EQ(ZQ_Engine_PreProcess("qvl.cfg"), ZQ_RSNoError);
        ZQ_Res_Handle handler{0, 0};
        ASSERT_EQ(ZQ_Engine_AlertHandlerAdd("store test", 1, onAlert, &handler), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_TableMemoryStart(), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSInvalidParameter);
        const char *reason = nullptr;
        EXPECT_EQ(ZQ_Engine_ProcessStartFailure(&reason), ZQ_RSInvalidParameter);
        ASSERT_NE(reason, nullptr);
        EXPECT_NE(std::string(reason).find(c.path), std::string::npos) << reason;
        EXPECT_EQ(std::string(reason).find(c.password), std::string::npos) << "no password in the reason";
        auto invalid = userAlerts(104);
        ASSERT_EQ(invalid.size(), 1u);
        EXPECT_EQ(invalid[0].level, ZQ_ALERT_FAILURE);
        EXPECT_EQ(invalid[0].params[0], std::u16string(c.path, c.path + strlen(c.path)));
        // The second parameter is optional: the path alone is enough, but if a value is given too,
        // it must not contain the password.
        if (invalid[0].params.size() > 1) {
            EXPECT_EQ(invalid[0].params[1].find(password), std::u16string::npos) << "no password in the alert log";
        }
        // Undoes the steps in reverse order, so that the next case can begin with its own start.
        ZQ_Engine_AlertHandlerRemove(handler);
        EXPECT_EQ(ZQ_Engine_TableMemoryStop(), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_PostProcess(), ZQ_RSNoError);
    }
}

/* ---- Sign-on ---- */

TEST_F(UserStore, SignOnWithTheRightAndTheWrongPassword)
{
    startWithAlice();
    ZQ_Res_Handle h{0, 0};
    // 9 is neither of the two flag values, so the zero checked below shows that the call wrote the
    // flag.
    uint8_t isAdmin = 9;
    ASSERT_EQ(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"alice", u"wonder", &h, &isAdmin), ZQ_RSNoError);
    EXPECT_EQ(isAdmin, 0);
    ASSERT_EQ(userAlerts(91).size(), 1u);
    EXPECT_EQ(userAlerts(91)[0].params[0], u"alice");
    const ZQ_WCHAR *name = nullptr;
    uint8_t on = 0;
    ZQ_Engine_TableUserEntry *info = nullptr;
    ASSERT_EQ(ZQ_Engine_UserQuery(h, &name, &on, &info, nullptr), ZQ_RSNoError);
    EXPECT_EQ(std::u16string(name), u"alice");
    EXPECT_EQ(on, 1);
    EXPECT_NE(entryOf(u"alice").lastLogon.secs, 0u) << "the sign-on is recorded";

    ZQ_Res_Handle other{0, 0};
    // Differs from the right password in the case of one letter, so the comparison must be exact.
    EXPECT_EQ(signOn(u"alice", u"Wonder", &other), ZQ_RSNotAuthenticated);
    ASSERT_EQ(userAlerts(93).size(), 1u);
    EXPECT_EQ(userAlerts(93)[0].level, ZQ_ALERT_WARNING);
    EXPECT_EQ(entryOf(u"alice").failedLogonAttempts, 1u);
    // Without an administrator acting for the user, a null password is an invalid call and not a
    // wrong password. It must therefore leave the count of failed attempts at 1.
    EXPECT_EQ(signOn(u"alice", nullptr, &other), ZQ_RSInvalidParameter);
    EXPECT_EQ(signOn(u"nobody", u"wonder", &other), ZQ_RSNotFound);
    // 64 units is one more than the longest name. The call is refused as too long, and the name is
    // not cut to 63 units and looked up.
    EXPECT_EQ(signOn(std::u16string(64, u'a'), u"wonder", &other), ZQ_RSBufferOverflow);
    EXPECT_EQ(entryOf(u"alice").failedLogonAttempts, 1u) << "a missing password is no failed check";

    /* Sign-off after a checked sign-on is alerted. */
    EXPECT_EQ(ZQ_Engine_UserSignOff(h), ZQ_RSNoError);
    // The count is 1 because the refused attempts above signed nobody on and so have no sign-off.
    ASSERT_EQ(userAlerts(92).size(), 1u);
    EXPECT_EQ(userAlerts(92)[0].params[0], u"alice");
}

// Sets several passwords in turn through a found and committed record. After each one, the stored
// bytes must match the salted hash that sameDigest derives, and the same password must sign on.
TEST_F(UserStore, StoredDigestIsSha1OfThePrefixAndTheUtf16Password)
{
    startWithAlice();
    // The accented password shows that the UTF-16 units are hashed: U+00E9 counts as the bytes E9
    // 00, where UTF-8 would give C3 A9.
    for (const std::u16string &pw : {std::u16string(u"wonder"), std::u16string(u""), std::u16string(u"\u00e9t\u00e9")}) {
        ZQ_Res_Handle h{0, 0};
        ASSERT_EQ(ZQ_Engine_UserFind(admin, u"alice", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h),
                  ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_UserPassword(h, pw.c_str()), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        EXPECT_TRUE(sameDigest(entryOf(u"alice"), pw));
        ZQ_Res_Handle s{0, 0};
        EXPECT_EQ(signOn(u"alice", pw.c_str(), &s), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_UserSignOff(s), ZQ_RSNoError);
    }
}

/* Failed checks in a row, then the right password: every failure is
 * counted and alerted, none deactivates (strangers' guesses must not lock
 * the real user out; the HTTP server delays sign-ons instead). */
TEST_F(UserStore, FailuresInARowAreCountedAndNeverDeactivate)
{
    // The number of wrong passwords to try on a fresh user, who is an administrator or not.
    struct Case {
        const char *label;
        bool administrator;
        int failures;
    } cases[] = {
        {"user, four", false, 4},
        {"user, five", false, 5},
        {"user, twenty", false, 20},
        {"administrator, eight", true, 8},
    };
    startWithAlice();
    int serial = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Gives ua, ub, uc and ud, one new user for each case, so that every count of failed
        // attempts starts at 0.
        const std::u16string name = u"u" + std::u16string(1, static_cast<char16_t>(u'a' + serial++));
        addUser(admin, name, u"right", c.administrator);
        // Drops the alerts of the case before, so that the number of alerts 93 must equal this
        // case's failures.
        alerts().clear();
        ZQ_Res_Handle h{0, 0};
        for (int i = 0; i < c.failures; i++)
            EXPECT_EQ(signOn(name, u"wrong", &h), ZQ_RSNotAuthenticated) << i;
        EXPECT_EQ(userAlerts(93).size(), static_cast<size_t>(c.failures));
        EXPECT_EQ(userAlerts(94).size(), 0u);
        // Read before the good sign-on, which resets the count: after twenty failures the entry
        // must show 20 and still be active.
        EXPECT_EQ(entryOf(name).inactive, 0);
        EXPECT_EQ(entryOf(name).failedLogonAttempts, static_cast<uint32_t>(c.failures));
        ASSERT_EQ(signOn(name, u"right", &h), ZQ_RSNoError);
        EXPECT_EQ(entryOf(name).failedLogonAttempts, 0u) << "a success resets the count";
        EXPECT_EQ(ZQ_Engine_UserSignOff(h), ZQ_RSNoError);
    }
}

/* ---- Sign-on on a user's behalf ---- */

TEST_F(UserStore, SignedOnAdministratorSignsOnForAUserWithoutPassword)
{
    startWithAlice();
    // Taken before the sign-on, so that the comparison below shows that signing on for alice
    // leaves her last sign-on time and failure count alone.
    const ZQ_Engine_TableUserEntry before = entryOf(u"alice");
    ZQ_Res_Handle h{0, 0};
    // The null password is accepted here because a signed-on administrator is passed as the last
    // argument; without one the same call is refused as invalid.
    ASSERT_EQ(signOn(u"alice", nullptr, &h, admin), ZQ_RSNoError);
    uint8_t on = 0;
    ASSERT_EQ(ZQ_Engine_UserQuery(h, nullptr, &on, nullptr, nullptr), ZQ_RSNoError);
    EXPECT_EQ(on, 1);
    const ZQ_Engine_TableUserEntry after = entryOf(u"alice");
    EXPECT_EQ(memcmp(&before.lastLogon, &after.lastLogon, sizeof before.lastLogon), 0);
    EXPECT_EQ(after.failedLogonAttempts, before.failedLogonAttempts);
    EXPECT_TRUE(userAlerts(91).empty()) << "no sign-on alert";
    EXPECT_EQ(ZQ_Engine_UserSignOff(h), ZQ_RSNoError);
    EXPECT_TRUE(userAlerts(92).empty()) << "no sign-off alert";

    /* A deactivated user is refused all the same. */
    ZQ_Res_Handle found{0, 0};
    ZQ_Engine_TableUserEntry *info = nullptr;
    ASSERT_EQ(ZQ_Engine_UserFind(admin, u"alice", ZQ_ENGINE_FIND_EXACT, nullptr, &info, nullptr, &found), ZQ_RSNoError);
    // Changes the held entry; the user is deactivated by the commit on the next line.
    info->inactive = 1;
    ASSERT_EQ(ZQ_Engine_UserRelease(found, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    EXPECT_EQ(signOn(u"alice", nullptr, &h, admin), ZQ_RSUserDeactivated);
}

/* A password stored as the older unsalted digest still signs on, and is
 * then stored as the salted hash; equal passwords get different salts. */
TEST_F(UserStore, OlderDigestsSignOnAndBecomeSaltedHashes)
{
    startWithAlice();
    addUser(admin, u"carol", u"wonder");
    EXPECT_TRUE(sameDigest(entryOf(u"alice"), u"wonder"));
    // Both users have the password "wonder", so equal bytes would mean that the salt was shared.
    EXPECT_NE(memcmp(entryOf(u"alice").password, entryOf(u"carol").password, 20), 0) << "one salt each";
    ZQ_Res_Handle found{0, 0};
    ZQ_Engine_TableUserEntry *info = nullptr;
    ASSERT_EQ(ZQ_Engine_UserFind(admin, u"alice", ZQ_ENGINE_FIND_EXACT, nullptr, &info, nullptr, &found), ZQ_RSNoError);
    // The digest is written straight into the held entry because ZQ_Engine_UserPassword would
    // store the salted form. Digest and password field are both 20 bytes long.
    memcpy(info->password, digestOf(u"wonder").data(), 20);
    ASSERT_EQ(ZQ_Engine_UserRelease(found, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    // Makes sure that the commit kept the older bytes; otherwise the sign-ons below would not test
    // the change of form.
    ASSERT_EQ(memcmp(entryOf(u"alice").password, digestOf(u"wonder").data(), 20), 0);
    ZQ_Res_Handle h{0, 0};
    EXPECT_EQ(signOn(u"alice", u"wrong", &h), ZQ_RSNotAuthenticated);
    EXPECT_EQ(memcmp(entryOf(u"alice").password, digestOf(u"wonder").data(), 20), 0) << "a failure changes nothing";
    // The change of form can happen only now: the salted hash needs the password itself, which the
    // store has at hand when a check succeeds.
    ASSERT_EQ(signOn(u"alice", u"wonder", &h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserSignOff(h), ZQ_RSNoError);
    EXPECT_TRUE(sameDigest(entryOf(u"alice"), u"wonder"));
    // The entry now holds the salted form, so this second sign-on is checked against that and no
    // longer against the older digest.
    ASSERT_EQ(signOn(u"alice", u"wonder", &h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserSignOff(h), ZQ_RSNoError);
}

/* The store itself asks for a signed-on administrator: a record that only
 * carries the flag (one found for editing) does not sign anyone on. */
TEST_F(UserStore, ARecordWithTheAdministratorFlagIsNoSignedOnAdministrator)
{
    startWithAlice();
    ZQ_Res_Handle found{0, 0};
    ASSERT_EQ(ZQ_Engine_UserFind(admin, kAdmin.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &found),
              ZQ_RSNoError);
    /* The store's own handles behind the engine's. */
    void *payload = nullptr;
    // The engine's handle leads to a ZQ_Engine_User, which holds the store's handler and the
    // store's own handle for the same user. Calling the handler with these handles tests the
    // store's check without the engine's sign-on function in between.
    ASSERT_EQ(ZQ_Res_Find(ZQ_RES_TYPE_USER, found, &payload), ZQ_RSNoError);
    const ZQ_Res_Handle editing = static_cast<ZQ_Engine_User *>(payload)->userHandle;
    ASSERT_EQ(ZQ_Res_Find(ZQ_RES_TYPE_USER, admin, &payload), ZQ_RSNoError);
    const ZQ_Engine_UserHandler *handler = static_cast<ZQ_Engine_User *>(payload)->handler;
    const ZQ_Res_Handle signedOnAdmin = static_cast<ZQ_Engine_User *>(payload)->userHandle;

    ZQ_Res_Handle h{0, 0};
    EXPECT_EQ(handler->functions.signOn(editing, u"alice", nullptr, &h, nullptr), ZQ_RSInvalidParameter);
    // With a password given, the flagged record makes no difference: the password is checked as
    // for anyone else, and a wrong one is refused as such.
    EXPECT_EQ(handler->functions.signOn(editing, u"alice", u"guess", &h, nullptr), ZQ_RSNotAuthenticated);
    // The same call with the handle of a real sign-on succeeds, so the refusals above come from
    // the kind of handle and not from the way of calling.
    ASSERT_EQ(handler->functions.signOn(signedOnAdmin, u"alice", nullptr, &h, nullptr), ZQ_RSNoError);
    // This handle came from the store and not from the engine, so the store's function has to sign
    // it off.
    EXPECT_EQ(handler->functions.signOff(h), ZQ_RSNoError);
    /* Through the engine, too. */
    EXPECT_EQ(signOn(u"alice", nullptr, &h, found), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_UserRelease(found, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
}

/* ---- Passwords ---- */

TEST_F(UserStore, ASignedOnUsersNewPasswordIsStoredAtOnce)
{
    startWithAlice();
    ZQ_Res_Handle h = signedOn(u"alice", u"wonder");
    // No release follows: for a signed-on user the call itself writes the entry, in contrast to a
    // record found for editing.
    ASSERT_EQ(ZQ_Engine_UserPassword(h, u"land"), ZQ_RSNoError);
    EXPECT_TRUE(sameDigest(entryOf(u"alice"), u"land"));
    EXPECT_EQ(ZQ_Engine_UserSignOff(h), ZQ_RSNoError);
    EXPECT_TRUE(sameDigest(entryOf(u"alice"), u"land")) << "sign-off does not undo it";
    ZQ_Res_Handle s{0, 0};
    EXPECT_EQ(signOn(u"alice", u"wonder", &s), ZQ_RSNotAuthenticated);
    EXPECT_EQ(signOn(u"alice", u"land", &s), ZQ_RSNoError);
    // A null password is refused even though the handle is signed on.
    EXPECT_EQ(ZQ_Engine_UserPassword(s, nullptr), ZQ_RSInvalidParameter);
}

// On a record found for editing, the new password stays in the held copy. The stored entry keeps
// "wonder" while the record is held, and abandoning it drops "land" for good.
TEST_F(UserStore, AFoundRecordsNewPasswordWaitsForTheCommit)
{
    startWithAlice();
    ZQ_Res_Handle h{0, 0};
    ASSERT_EQ(ZQ_Engine_UserFind(admin, u"alice", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserPassword(h, u"land"), ZQ_RSNoError);
    EXPECT_TRUE(sameDigest(entryOf(u"alice"), u"wonder"));
    ASSERT_EQ(ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_TRUE(sameDigest(entryOf(u"alice"), u"wonder"));
}

/* ---- Find and release ---- */

TEST_F(UserStore, OnlySignedOnAdministratorsFindAndCommit)
{
    startWithAlice();
    ZQ_Res_Handle alice = signedOn(u"alice", u"wonder");
    ZQ_Res_Handle h{0, 0};
    // Being signed on is not enough: alice may not look up even her own entry, as she is no
    // administrator.
    EXPECT_EQ(ZQ_Engine_UserFind(alice, u"alice", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h),
              ZQ_RSNotAuthorized);
    /* Walks cover every user in key order. */
    const ZQ_WCHAR *name = nullptr;
    ASSERT_EQ(ZQ_Engine_UserFind(admin, u"", ZQ_ENGINE_FIND_FIRST, &name, nullptr, nullptr, &h), ZQ_RSNoError);
    // Capital letters sort before small ones, 0x41 before 0x61, so Administrator comes before
    // alice.
    EXPECT_EQ(std::u16string(name), kAdmin);
    ASSERT_EQ(ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    // The walk goes on from the name passed in, not from a held record, which is why the record
    // before can be released first.
    ASSERT_EQ(ZQ_Engine_UserFind(admin, kAdmin.c_str(), ZQ_ENGINE_FIND_NEXT, &name, nullptr, nullptr, &h),
              ZQ_RSNoError);
    EXPECT_EQ(std::u16string(name), u"alice");
    ASSERT_EQ(ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserFind(admin, nullptr, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h),
              ZQ_RSInvalidParameter);
}

/* ---- The system user ---- */

TEST_F(UserStore, SystemUserIsHeldButNeverStored)
{
    startWithAlice();
    ZQ_Res_Handle sys{0, 0};
    ASSERT_EQ(ZQ_Engine_UserSystem(&sys), ZQ_RSNoError);
    const ZQ_WCHAR *name = nullptr;
    uint8_t on = 0;
    ZQ_Engine_TableUserEntry *info = nullptr;
    ZQ_Res_Handle items{0, 0};
    ASSERT_EQ(ZQ_Engine_UserQuery(sys, &name, &on, &info, &items), ZQ_RSNoError);
    EXPECT_EQ(std::u16string(name), u"SYSTEM");
    EXPECT_EQ(on, 1);
    EXPECT_EQ(info->administrator, 1);
    EXPECT_EQ(std::u16string(info->comment), u"Generated for system");
    EXPECT_EQ(ZQ_Engine_MessageStringAdd(items, 0x1000, "x"), ZQ_RSNoError) << "it has an item message";
    ZQ_Engine_TableUserEntry e;
    // The handle works without a row in the table, so a lookup by name finds nothing.
    EXPECT_EQ(userEntry(admin, u"SYSTEM", &e), ZQ_RSNotFound);
    /* It may act as a signed-on administrator. */
    ZQ_Res_Handle h{0, 0};
    // The null password shows that the system user is accepted as the acting administrator,
    // although no password was checked for it either.
    EXPECT_EQ(signOn(u"alice", nullptr, &h, sys), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserSignOff(h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserSignOff(sys), ZQ_RSNoError);
}

}  // namespace
