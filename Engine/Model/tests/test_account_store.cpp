/* The engine's side of the account store: the release with its side
 * effects, the activation of every account, the all-users flag and the
 * incident history; against an in-memory store, a fake user store and
 * recording types and hooks. */
#include <string.h>

#include <string>
#include <vector>

#include "acctmod/fake_account_store.h"
#include "component_plug.h"
#include "engine_test.h"
#include "zq_account.h"
#include "zq_alert.h"
#include "zq_user.h"
#include "account_internal.h"
#include "user_internal.h"

namespace {

/* ---- A user store: {5, 5} is the system user (an administrator), {6, 6}
 * the ordinary user "bob" ---- */

int systemHandles = 0;

// Answers {6, 6} for whatever name is asked. The system user is not reached this way but through
// userSystem().
ZQ_RS userFind(ZQ_Res_Handle, const ZQ_WCHAR *, uint32_t, const ZQ_WCHAR **, ZQ_Engine_TableUserEntry **,
               ZQ_Res_Handle *, ZQ_Res_Handle *handle)
{
    *handle = ZQ_Res_Handle{6, 6};
    return ZQ_RSNoError;
}
ZQ_RS userRelease(ZQ_Res_Handle, uint16_t)
{
    return ZQ_RSNoError;
}
// Counts the system handles given out, and userSignOff() counts them back. A count of 0 after an
// engine call means that it returned what it took.
ZQ_RS userSystem(ZQ_Res_Handle *handle)
{
    systemHandles++;
    *handle = ZQ_Res_Handle{5, 5};
    return ZQ_RSNoError;
}
// SetUp() clears both and makes only the first an administrator, which is the one difference the
// engine can see between the two users.
ZQ_Engine_TableUserEntry adminEntry, userEntry;
// The handle's first number picks the user: 5 is the system user, anything else is bob. Each
// result pointer that is used may be null.
ZQ_RS userQuery(ZQ_Res_Handle handle, const ZQ_WCHAR **name, uint8_t *signedOn, ZQ_Engine_TableUserEntry **info,
                ZQ_Res_Handle *)
{
    if (name)
        *name = handle.l1 == 5 ? u"SYSTEM" : u"bob";
    if (signedOn)
        *signedOn = 1;
    if (info)
        *info = handle.l1 == 5 ? &adminEntry : &userEntry;
    return ZQ_RSNoError;
}
ZQ_RS userSignOff(ZQ_Res_Handle handle)
{
    if (handle.l1 == 5)
        systemHandles--;
    return ZQ_RSNoError;
}

/* ---- Recording types and hooks ---- */

struct Log {
    std::vector<std::string> lines;
    std::string failChangeFor; /* an address whose change fails */
    // Shared by queueOn() and queueOff(), which log the call before they answer, so a refused
    // switch can still be seen.
    ZQ_RS queueAnswer = ZQ_RSNoError;
} logged;

// Keeps the low byte of each unit, which is enough for the ASCII names used here. A null pointer
// gives an empty string.
std::string narrow(const ZQ_WCHAR *text)
{
    std::string out;
    for (; text != nullptr && *text != 0; text++)
        out += static_cast<char>(*text);
    return out;
}

// Logs the tag, the operation, the account and its flags. The tests see operation 1 for a new
// account or one activated at connect, 3 for a changed one and 2 for a deleted one. A null entry
// is logged as 99, so it cannot pass for an entry with flags 0.
ZQ_RS change(void *tag, uint32_t op, const ZQ_WCHAR *user, const char *address, ZQ_Engine_TableAccountEntry *info,
             ZQ_Res_Handle)
{
    logged.lines.push_back("change " + std::string(static_cast<const char *>(tag)) + " " + std::to_string(op) + " " +
                           narrow(user) + " " + address + " " + std::to_string(info ? info->flags : 99));
    // The entry is already logged, so a refused change shows up as a line with nothing after it
    // for that account.
    return address == logged.failChangeFor ? ZQ_RSDeviceError : ZQ_RSNoError;
}

ZQ_RS queueOn(const ZQ_WCHAR *user, const char *type, const char *address)
{
    logged.lines.push_back("queue on " + narrow(user) + " " + type + " " + address);
    return logged.queueAnswer;
}
ZQ_RS queueOff(const ZQ_WCHAR *user, const char *type, const char *address)
{
    logged.lines.push_back("queue off " + narrow(user) + " " + type + " " + address);
    return logged.queueAnswer;
}
// The two digits at the end are signalling and incident signalling, written without a space: "10"
// is the first alone, "01" the second alone.
ZQ_RS signal(const ZQ_WCHAR *user, const char *type, const char *address, uint8_t sig, uint8_t incident)
{
    logged.lines.push_back("signal " + narrow(user) + " " + type + " " + address + " " + std::to_string(sig) +
                           std::to_string(incident));
    return ZQ_RSNoError;
}

struct SeenAlert {
    std::string module;
    uint32_t id;
    int32_t level;
    std::string params;
};
std::vector<SeenAlert> alerts;

// Each parameter is followed by a bar, so the joined text also shows how many there were.
void onAlert(ZQ_Res_Handle, ZQ_Time, const char *module, const char *, uint32_t, uint32_t id, int32_t level,
             uint32_t paramCount, const ZQ_WCHAR *const *params)
{
    SeenAlert a{module, id, level, ""};
    for (uint32_t i = 0; i < paramCount; i++)
        a.params += narrow(params[i]) + "|";
    alerts.push_back(a);
}

// The tag equals the type's name, so a change line shows which registration was called.
char kMail[] = "MAIL", kNote[] = "NOTE";

// Fixture for the storing side. A test gets a record with hold(), edits it through entryOf(),
// hands it back with ZQ_Engine_AccountRelease and then looks at the log and at stored().
class AccountStore : public EngineTest {
protected:
    void SetUp() override
    {
        plugComponent("User", withoutFile<_ZQ_Engine_UserLibStart>, _ZQ_Engine_UserLibStop);
        memset(&adminEntry, 0, sizeof adminEntry);
        memset(&userEntry, 0, sizeof userEntry);
        // Has to come after the memset, which would clear it again.
        adminEntry.administrator = 1;
        systemHandles = 0;
        logged = Log();
        alerts.clear();
        // The hooks are a global of the engine. With the recorders in place a test sees queue and
        // signalling switches as log lines.
        _ZQ_Engine_AccountHooks = ZQ_Engine_AccountHooks{queueOn, queueOff, signal};
        EngineTest::SetUp();
        ASSERT_EQ(ZQ_Engine_UserHandlerAdd(u"", userFind, userRelease, userSystem, nullptr, userQuery, nullptr,
                                           userSignOff, &userStore),
                  ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_AlertHandlerAdd("account test", 1, onAlert, &alertHandler), ZQ_RSNoError);
    }
    void TearDown() override
    {
        ZQ_Engine_AlertHandlerRemove(alertHandler);
        EngineTest::TearDown();
        // Set back to null because the global outlives the fixture, and later tests would
        // otherwise write into this log.
        _ZQ_Engine_AccountHooks = ZQ_Engine_AccountHooks{nullptr, nullptr, nullptr};
    }
    // Left out of SetUp() because OneRegistrationOnly starts without a store. The types have a
    // change operation but cannot send or notify, so what is logged about queues follows from the
    // account's flags.
    void withTypes()
    {
        ASSERT_EQ(fake_accounts::registerStore(), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_AccountTypeRegister("MAIL", kMail, change, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                                nullptr, &mail),
                  ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_AccountTypeRegister("NOTE", kNote, change, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                                nullptr, &note),
                  ZQ_RSNoError);
    }
    // Goes through the engine, unlike the lookup in the fake store itself. The record counts as
    // held until the test releases it, and a new one is not stored before a commit.
    ZQ_Res_Handle hold(const char *type, const char *address, uint32_t mode)
    {
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(ZQ_Engine_AccountFind(ZQ_Res_Handle{0, 0}, u"alice", type, address, mode, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, &h),
                  ZQ_RSNoError);
        return h;
    }
    // Points at the held record itself, so what a test writes here is what the release then sees:
    // flags of 24 set this way come back in the change line.
    ZQ_Engine_TableAccountEntry *entryOf(ZQ_Res_Handle h)
    {
        ZQ_Engine_TableAccountEntry *info = nullptr;
        EXPECT_EQ(ZQ_Engine_AccountQuery(h, nullptr, nullptr, nullptr, &info, nullptr, nullptr), ZQ_RSNoError);
        return info;
    }
    // Looks into the store's rows without going through the engine, so a record that is held but
    // not committed does not count. It knows alice's accounts only.
    bool stored(const char *type, const char *address)
    {
        return fake_accounts::store().rows.count(fake_accounts::Key{u"alice", type, address}) != 0;
    }
    ZQ_Res_Handle userStore{0, 0}, alertHandler{0, 0}, mail{0, 0}, note{0, 0};
};

// Only one store can be registered at a time. Before the registration and after its removal,
// account calls answer ZQ_RSNotInitialized, even with a handle that was never given out.
TEST_F(AccountStore, OneRegistrationOnly)
{
    ZQ_Res_Handle h{0, 0}, any{1, 1};
    uint32_t count = 0;
    EXPECT_EQ(ZQ_Engine_AccountFind(any, u"a", "T", "x", 5, nullptr, nullptr, nullptr, nullptr, nullptr, &h),
              ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_AccountQuery(any, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_AccountRelease(any, 1), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_AccountRefFind(any, "m", 5, nullptr, nullptr, &h), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_AccountRefRelease(any, 1), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_AccountIncidentFile(any, u"a", "T", "x", 1, 3, nullptr, u"d", &count), ZQ_RSNotInitialized);
    /* Without a store there is nothing to activate. */
    EXPECT_EQ(ZQ_Engine_AccountActivateAll(), ZQ_RSNoError);

    ASSERT_EQ(fake_accounts::registerStore(), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AccountHandlerAdd(fake_accounts::find, fake_accounts::query, fake_accounts::release, nullptr,
                                          nullptr, &h),
              ZQ_RSAlreadyExists);
    // registerStore() keeps its handle in the store, and the test needs it to remove that
    // registration.
    ZQ_Res_Handle reg = fake_accounts::store().registration;
    ASSERT_EQ(ZQ_Engine_AccountHandlerRemove(reg), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AccountHandlerRemove(reg), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_AccountRelease(any, 1), ZQ_RSNotInitialized);
    // The removal has freed the single place, so registering works again.
    ASSERT_EQ(fake_accounts::registerStore(), ZQ_RSNoError);
}

// Takes one account through its life and checks the order of each commit: first the type's change
// operation, then the queue, then signalling.
TEST_F(AccountStore, ReleaseTellsTheTypeAndSwitchesQueueAndSignalling)
{
    withTypes();
    // In the log these show up as numbers: notifies is 8 and signals 16, together 24; sends is 1
    // and incidents 32, together 33.
    const uint32_t notifies = ZQ_ENGINE_ACCOUNT_NOTIFIES | ZQ_ENGINE_ACCOUNT_SIGNALS;
    const uint32_t sends = ZQ_ENGINE_ACCOUNT_SENDS | ZQ_ENGINE_ACCOUNT_INCIDENTS;

    /* A new notifying account. */
    ZQ_Res_Handle h = hold("NOTE", "+3120", ZQ_ENGINE_FIND_NEW);
    entryOf(h)->flags = notifies;
    ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    // Operation 1 marks the account as new, and the active notifying account gets its queue
    // switched on.
    EXPECT_EQ(logged.lines, (std::vector<std::string>{"change NOTE 1 alice +3120 24", "queue on alice NOTE +3120",
                                                       "signal alice NOTE +3120 10"}));
    EXPECT_TRUE(stored("NOTE", "+3120"));

    /* Changed: inactive, and sending instead. */
    logged.lines.clear();
    h = hold("NOTE", "+3120", ZQ_ENGINE_FIND_EXACT);
    entryOf(h)->flags = sends;
    entryOf(h)->inactive = 1;
    ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    // The account may send, but it is inactive, so the queue goes off. Incident signalling stays
    // on all the same, hence "01".
    EXPECT_EQ(logged.lines, (std::vector<std::string>{"change NOTE 3 alice +3120 33", "queue off alice NOTE +3120",
                                                       "signal alice NOTE +3120 01"}));

    /* An account that neither sends nor notifies has no queue. */
    logged.lines.clear();
    h = hold("MAIL", "a@b", ZQ_ENGINE_FIND_NEW);
    entryOf(h)->flags = ZQ_ENGINE_ACCOUNT_RECEIVES;
    ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    // There is no queue line at all, not even to switch it off.
    EXPECT_EQ(logged.lines,
              (std::vector<std::string>{"change MAIL 1 alice a@b 2", "signal alice MAIL a@b 00"}));

    /* Deleting a stored notifying account: its queue timer goes off and its
     * signalling is cleared, whatever its flags said. */
    logged.lines.clear();
    h = hold("NOTE", "+3120", ZQ_ENGINE_FIND_EXACT);
    entryOf(h)->inactive = 0;
    entryOf(h)->flags = notifies | ZQ_ENGINE_ACCOUNT_INCIDENTS;
    ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    // The flags are 24 + 32 = 56, so the type is told what was edited into the held record even
    // though it is being deleted.
    EXPECT_EQ(logged.lines, (std::vector<std::string>{"change NOTE 2 alice +3120 56", "queue off alice NOTE +3120",
                                                       "signal alice NOTE +3120 00"}));
    EXPECT_FALSE(stored("NOTE", "+3120"));
    EXPECT_EQ(fake_accounts::store().releases.back(), ZQ_ENGINE_RELEASE_DELETE);
}

// These releases call neither the type nor the hooks, but the store must get its record back in
// each case, with the code in storeCode, which may differ from the one the caller gave.
TEST_F(AccountStore, ReleasesThatTellNobody)
{
    withTypes();
    fake_accounts::put(u"alice", "NOTE", "+3120", ZQ_ENGINE_ACCOUNT_NOTIFIES);
    struct Case {
        const char *name;
        uint32_t mode;
        uint16_t code;
        uint16_t storeCode;
        ZQ_RS expected;
    } const cases[] = {
        {"abandon", ZQ_ENGINE_FIND_EXACT, ZQ_ENGINE_RELEASE_ABANDON, ZQ_ENGINE_RELEASE_ABANDON, ZQ_RSNoError},
        {"delete never stored", ZQ_ENGINE_FIND_NEW, ZQ_ENGINE_RELEASE_DELETE, ZQ_ENGINE_RELEASE_ABANDON,
         ZQ_RSNoError},
        {"unknown code", ZQ_ENGINE_FIND_EXACT, 4, ZQ_ENGINE_RELEASE_ABANDON, ZQ_RSWrongState},
        {"unknown code, new", ZQ_ENGINE_FIND_NEW, 0, ZQ_ENGINE_RELEASE_ABANDON, ZQ_RSWrongState},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logged.lines.clear();
        // A new record uses an address of its own, so the stored "+3120" stays free for the cases
        // that look it up.
        ZQ_Res_Handle h = hold("NOTE", c.mode == ZQ_ENGINE_FIND_NEW ? "+3199" : "+3120", c.mode);
        EXPECT_EQ(ZQ_Engine_AccountRelease(h, c.code), c.expected);
        EXPECT_TRUE(logged.lines.empty());
        EXPECT_EQ(fake_accounts::store().releases.back(), c.storeCode);
        // Holds for the unknown codes too: the call fails with ZQ_RSWrongState but the handle is
        // used up, so the caller must not release it again.
        EXPECT_TRUE(fake_accounts::store().held.empty());
        EXPECT_TRUE(stored("NOTE", "+3120"));
        EXPECT_FALSE(stored("NOTE", "+3199"));
    }
}

// The change operation and the queue switch come before the write, and a failure in either turns
// the release into an abandon whose status goes to the caller.
TEST_F(AccountStore, TypeFailureVetoesTheWrite)
{
    withTypes();
    logged.failChangeFor = "+3120";
    ZQ_Res_Handle h = hold("NOTE", "+3120", ZQ_ENGINE_FIND_NEW);
    entryOf(h)->flags = ZQ_ENGINE_ACCOUNT_NOTIFIES;
    EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSDeviceError);
    EXPECT_FALSE(stored("NOTE", "+3120"));
    // The walk through the steps ended at the refusal: neither queue nor signalling was switched.
    EXPECT_EQ(logged.lines, (std::vector<std::string>{"change NOTE 1 alice +3120 8"}));

    /* A delete the type refuses leaves the record in place. */
    fake_accounts::put(u"alice", "NOTE", "+3120", ZQ_ENGINE_ACCOUNT_NOTIFIES);
    h = hold("NOTE", "+3120", ZQ_ENGINE_FIND_EXACT);
    EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSDeviceError);
    EXPECT_TRUE(stored("NOTE", "+3120"));
    // The caller asked for a delete, but the store was told to abandon.
    EXPECT_EQ(fake_accounts::store().releases.back(), ZQ_ENGINE_RELEASE_ABANDON);

    /* So does a queue that cannot be switched. */
    logged.failChangeFor.clear();
    // With failChangeFor cleared the type accepts the delete, so this time the refusal comes from
    // the step after it.
    logged.queueAnswer = ZQ_RSTooMany;
    h = hold("NOTE", "+3120", ZQ_ENGINE_FIND_EXACT);
    EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSTooMany);
    EXPECT_TRUE(stored("NOTE", "+3120"));
    EXPECT_TRUE(fake_accounts::store().held.empty());
}

// A deactivated type is treated like one that was never registered: the account is stored and its
// signalling set, but no change operation is called.
TEST_F(AccountStore, UnregisteredOrDeactivatedTypesAreStoredSilently)
{
    withTypes();
    ASSERT_EQ(ZQ_Engine_AccountTypeDeactivate(note), ZQ_RSNoError);
    for (const char *type : {"NOTE", "UNKNOWN"}) {
        SCOPED_TRACE(type);
        logged.lines.clear();
        ZQ_Res_Handle h = hold(type, "x", ZQ_ENGINE_FIND_NEW);
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        EXPECT_TRUE(stored(type, "x"));
        EXPECT_EQ(logged.lines, (std::vector<std::string>{"signal alice " + std::string(type) + " x 00"}));
    }
    ASSERT_EQ(ZQ_Engine_AccountTypeActivate(note), ZQ_RSNoError);
    logged.lines.clear();
    EXPECT_EQ(ZQ_Engine_AccountActivate(3, u"alice", "NOTE", "x", nullptr, ZQ_Res_Handle{0, 0}), ZQ_RSNoError);
    // The type is reached again after reactivation. The 99 stands for the null entry passed in.
    EXPECT_EQ(logged.lines, (std::vector<std::string>{"change NOTE 3 alice x 99"}));
    // 32 characters are one too many for a type name, so this fails before any type is looked up.
    EXPECT_EQ(ZQ_Engine_AccountActivate(3, u"alice", std::string(32, 'N').c_str(), "x", nullptr, ZQ_Res_Handle{0, 0}),
              ZQ_RSInvalidParameter);
}

// Five accounts for three users are visited in the order of user, type and address, which is not
// the order in which they are put in here.
TEST_F(AccountStore, ActivationAtConnectWalksEveryAccount)
{
    withTypes();
    const uint32_t n = ZQ_ENGINE_ACCOUNT_NOTIFIES;
    fake_accounts::put(u"alice", "NOTE", "+311", n | ZQ_ENGINE_ACCOUNT_SIGNALS);
    fake_accounts::put(u"alice", "MAIL", "a@x", ZQ_ENGINE_ACCOUNT_SENDS, 1); /* inactive */
    fake_accounts::put(u"bob", "NOTE", "+312", n);                         /* its type fails */
    fake_accounts::put(u"bob", "OTHER", "z", n);                           /* not registered */
    fake_accounts::put(u"carol", "MAIL", "c@x", ZQ_ENGINE_ACCOUNT_RECEIVES | ZQ_ENGINE_ACCOUNT_INCIDENTS);
    logged.failChangeFor = "+312";
    // The type that fails for "+312" does not fail the whole call: the walk reports it as an alert
    // and goes on with the next account.
    ASSERT_EQ(ZQ_Engine_AccountActivateAll(), ZQ_RSNoError);
    // The inactive account gets no queue line. "+312" stops after its change. OTHER has no type to
    // call, but its queue is still switched on and its signalling set.
    EXPECT_EQ(logged.lines, (std::vector<std::string>{
                                "change MAIL 1 alice a@x 1",
                                "signal alice MAIL a@x 00",
                                "change NOTE 1 alice +311 24",
                                "queue on alice NOTE +311",
                                "signal alice NOTE +311 10",
                                "change NOTE 1 bob +312 8",
                                "queue on bob OTHER z",
                                "signal bob OTHER z 00",
                                "change MAIL 1 carol c@x 34",
                                "signal carol MAIL c@x 01",
                            }));
    /* First, then next from each key, across users; every record let go. */
    const std::vector<uint32_t> expectedFlags = {0x1000001, 0x1000003, 0x1000003, 0x1000003, 0x1000003, 0x1000003};
    // Six finds for five accounts: one for the first, five for the next, of which the last finds
    // nothing and ends the walk.
    EXPECT_EQ(fake_accounts::store().findFlags, expectedFlags);
    // Each record is abandoned, so activating the accounts writes nothing to the store.
    EXPECT_EQ(fake_accounts::store().releases, std::vector<uint16_t>(5, ZQ_ENGINE_RELEASE_ABANDON));
    EXPECT_TRUE(fake_accounts::store().held.empty());
    EXPECT_EQ(systemHandles, 0);
    /* The failing account became an incident alert. */
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].module, "Accounts");
    EXPECT_EQ(alerts[0].id, 59u);
    EXPECT_EQ(alerts[0].level, ZQ_ALERT_FAILURE);
    // The alert's single parameter is the text of the status that the change operation returned.
    EXPECT_EQ(alerts[0].params, std::string(ZQ_RS_ToString(ZQ_RSDeviceError)) + "|");

    /* A queue that cannot be started ends the walk with its failure. */
    logged = Log();
    // The fresh log has also cleared failChangeFor, so the queue is the only thing that can fail
    // now.
    logged.queueAnswer = ZQ_RSTooMany;
    EXPECT_EQ(ZQ_Engine_AccountActivateAll(), ZQ_RSTooMany);
    // The inactive MAIL account passes without needing a queue; the walk ends at the first account
    // that does, before its signalling is set.
    EXPECT_EQ(logged.lines.back(), "queue on alice NOTE +311");
    // Ending early must not skip the clean-up: the current record is let go and the system user
    // signed off.
    EXPECT_TRUE(fake_accounts::store().held.empty());
    EXPECT_EQ(systemHandles, 0);
}

// The flag reaches the store only for an administrator. For another user the engine removes it and
// goes on, so the find runs as an ordinary one.
TEST_F(AccountStore, AllUsersFlagForAdministratorsOnly)
{
    withTypes();
    ZQ_Res_Handle system, bob, h;
    ASSERT_EQ(ZQ_Engine_UserSystem(&system), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserFind(ZQ_Res_Handle{0, 0}, u"bob", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &bob),
              ZQ_RSNoError);
    fake_accounts::put(u"alice", "MAIL", "a@x", 0);
    const uint32_t all = ZQ_ENGINE_FIND_ALL_USERS | ZQ_ENGINE_FIND_FIRST;
    EXPECT_EQ(ZQ_Engine_AccountFind(system, u"", "", "", all, nullptr, nullptr, nullptr, nullptr, nullptr, &h),
              ZQ_RSNoError);
    // Passed on unchanged for the system user, so the search finds alice's account.
    EXPECT_EQ(fake_accounts::store().findFlags.back(), all);
    EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    // Without the flag the search no longer reaches alice's account, so it ends in ZQ_RSNotFound
    // and not in a refusal.
    EXPECT_EQ(ZQ_Engine_AccountFind(bob, u"", "", "", all, nullptr, nullptr, nullptr, nullptr, nullptr, &h),
              ZQ_RSNotFound);
    EXPECT_EQ(fake_accounts::store().findFlags.back(), static_cast<uint32_t>(ZQ_ENGINE_FIND_FIRST));
    // A handle from ZQ_Engine_UserSystem is given back by signing off, one from ZQ_Engine_UserFind
    // by releasing it.
    ZQ_Engine_UserSignOff(system);
    ZQ_Engine_UserRelease(bob, ZQ_ENGINE_RELEASE_ABANDON);
}

// Merges incidents straight into an entry, so no store is needed. Slot 0 is the newest, and only
// slot 0 is compared with an incoming id.
TEST_F(AccountStore, IncidentHistoryKeepsFiveNewestFirst)
{
    ZQ_Engine_TableAccountEntry e;
    memset(&e, 0, sizeof e);
    ZQ_Time t{100, 0};
    uint32_t count = 0;
    for (uint32_t id = 1; id <= 5; id++) {
        // The times run from 101 to 105 and so tell later which incident a slot holds.
        t.secs = 100 + id;
        ASSERT_EQ(ZQ_Engine_AccountIncidentMerge(&e, id, 2, &t, u"first", &count), ZQ_RSNoError);
        EXPECT_EQ(count, 1u);
    }
    EXPECT_EQ(e.incidents[0].id, 5u);
    EXPECT_EQ(e.incidents[4].id, 1u);
    /* A sixth pushes the first out. */
    t.secs = 200;
    ASSERT_EQ(ZQ_Engine_AccountIncidentMerge(&e, 6, 3, &t, u"sixth", &count), ZQ_RSNoError);
    const uint32_t afterSixth[] = {6, 5, 4, 3, 2};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(e.incidents[i].id, afterSixth[i]);
    EXPECT_EQ(std::u16string(e.incidents[0].subject), u"sixth");
    // Slot 1 holds id 5 with its time of 105, so an incident moves down with all its data.
    EXPECT_EQ(e.incidents[1].last.secs, 105);

    /* The same id again counts up in slot 0 and leaves the others. */
    ZQ_Engine_TableAccountEntry before = e;
    t.secs = 300;
    ASSERT_EQ(ZQ_Engine_AccountIncidentMerge(&e, 6, 4, &t, u"again", &count), ZQ_RSNoError);
    EXPECT_EQ(count, 2u);
    // A repeat raises the count and takes over the level, time and subject of the latest report.
    EXPECT_EQ(e.incidents[0].count, 2u);
    EXPECT_EQ(e.incidents[0].level, 4);
    EXPECT_EQ(e.incidents[0].last.secs, 300);
    EXPECT_EQ(std::u16string(e.incidents[0].subject), u"again");
    EXPECT_EQ(memcmp(&e.incidents[1], &before.incidents[1], 4 * sizeof e.incidents[0]), 0);

    /* The id of slot 1 is a new incident. */
    std::u16string longText(300, u'x');
    // Id 5 sits in slot 1 at this point, not in slot 0, so it goes in front with a count of 1 and
    // 6 moves to slot 1 with its count of 2. The count pointer may be null.
    ASSERT_EQ(ZQ_Engine_AccountIncidentMerge(&e, 5, 2, &t, longText.c_str(), nullptr), ZQ_RSNoError);
    EXPECT_EQ(e.incidents[0].id, 5u);
    EXPECT_EQ(e.incidents[0].count, 1u);
    EXPECT_EQ(e.incidents[1].id, 6u);
    EXPECT_EQ(e.incidents[1].count, 2u);
    // A subject keeps at most 255 characters; the 300 given are cut, not refused.
    EXPECT_EQ(std::u16string(e.incidents[0].subject), longText.substr(0, 255));
    EXPECT_EQ(ZQ_Engine_AccountIncidentMerge(nullptr, 1, 1, &t, nullptr, nullptr), ZQ_RSInvalidParameter);
}

// Files the same incident twice. The second call finds what the first one committed, so the count
// goes from 1 to 2.
TEST_F(AccountStore, IncidentFileCommitsThroughTheStore)
{
    withTypes();
    fake_accounts::put(u"alice", "NOTE", "+3120", ZQ_ENGINE_ACCOUNT_NOTIFIES);
    ZQ_Time t{500, 0};
    uint32_t count = 0;
    for (uint32_t expected = 1; expected <= 2; expected++) {
        ASSERT_EQ(ZQ_Engine_AccountIncidentFile(ZQ_Res_Handle{0, 0}, u"alice", "NOTE", "+3120", 77, 3, &t, u"down",
                                                &count),
                  ZQ_RSNoError);
        EXPECT_EQ(count, expected);
    }
    // The subscript would create a missing row, but this one was put in above.
    const ZQ_Engine_TableAccountEntry &row = fake_accounts::store().rows[fake_accounts::Key{u"alice", "NOTE", "+3120"}];
    EXPECT_EQ(row.incidents[0].id, 77u);
    EXPECT_EQ(row.incidents[0].count, 2u);
    EXPECT_EQ(fake_accounts::store().findFlags.back(), static_cast<uint32_t>(ZQ_ENGINE_FIND_EXACT));
    /* The type, queue and signalling are not involved. */
    EXPECT_TRUE(logged.lines.empty());
    // An account that does not exist is not created for the sake of an incident.
    EXPECT_EQ(ZQ_Engine_AccountIncidentFile(ZQ_Res_Handle{0, 0}, u"alice", "NOTE", "+3199", 77, 3, &t, u"down",
                                            &count),
              ZQ_RSNotFound);
}

}  // namespace
