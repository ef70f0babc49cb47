/* Users: store routing by prefix, engine user handles, notifications and
 * sign-on through fake user stores. */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "component_plug.h"
#include "engine_test.h"
#include "prefix_routing.h"
#include "system_user.h"
#include "zq_res.h"
#include "zq_table.h"
#include "zq_text.h"
#include "zq_user.h"
#include "user_internal.h"

namespace {

/* A user store keeping its users in memory. Store handles are {N, serial};
 * every call is logged as "<N>:<operation>". */
struct Stored {
    // Compared by signOn and overwritten by password. The administrator flag next to it is copied
    // into a record when the record is handed out, so a later change here does not reach records
    // already held.
    std::u16string password;
    uint8_t administrator;
};

// One handed-out user handle as the store sees it. find and query give out pointers into name and
// entry; these stay good while other users come and go, because a std::map does not move its
// nodes, and end when drop erases the record.
struct Held {
    std::u16string name;
    uint8_t signedOn;
    ZQ_Engine_TableUserEntry entry;
};

// Shared by all the stores, so a test can compare the order of calls across stores as well as
// within one.
std::vector<std::string> calls;
std::map<std::u16string, Stored> users;
// What release answers. It can be set to a failure while the record is still let go, which lets a
// test tell the store's answer from the end of the handle.
ZQ_RS releaseResult;
ZQ_RS signOffResult;
// The current handle that reached the store's signOn. Tests read it to see whether the engine
// passed the caller's handle on or replaced it by {0, 0}.
ZQ_Res_Handle lastSignOnCurrent;

// The engine is given plain function pointers with no context argument, so the store's number has
// to be part of the type: each N has its own functions, its own records and its own serial.
template <int N>
struct FakeStore {
    // Emptied before each test while serial keeps counting, so a handle left from an earlier test
    // cannot match a new record.
    static std::map<uint32_t, Held> held;
    static uint32_t serial;

    // Makes a record and answers its handle. The serial is raised before use, so the first handle
    // of store 1 is {1, 1} and {0, 0} stays free to mean no user.
    static ZQ_Res_Handle hold(const std::u16string &name, uint8_t signedOn)
    {
        // The entry starts zeroed, so a name that is not in users, such as SYSTEM, is no
        // administrator until the caller sets the flag.
        Held h{name, signedOn, {}};
        auto it = users.find(name);
        if (it != users.end())
            h.entry.administrator = it->second.administrator;
        held[++serial] = h;
        return ZQ_Res_Handle{N, serial};
    }
    // Both halves must fit. Serials of different stores overlap, so {2, 1} given to store 1 has to
    // be refused by its first half even when store 1 holds a record 1.
    static Held *heldOf(ZQ_Res_Handle handle)
    {
        auto it = held.find(handle.l2);
        return handle.l1 == N && it != held.end() ? &it->second : nullptr;
    }
    static void log(const char *operation) { calls.push_back(std::to_string(N) + ":" + operation); }
    /* Logs operation, lets the record go and answers answer. */
    static ZQ_RS drop(const char *operation, ZQ_Res_Handle handle, ZQ_RS answer)
    {
        log(operation);
        // Erased whatever the answer is, so a store told to fail keeps no record either. The
        // checks that held is empty rely on this.
        held.erase(handle.l2);
        return answer;
    }

    // The current user and the kind of search are ignored: the lookup is by exact name. The record
    // is held as not signed on, even for an administrator.
    static ZQ_RS find(ZQ_Res_Handle, const ZQ_WCHAR *key, uint32_t, const ZQ_WCHAR **userName,
                      ZQ_Engine_TableUserEntry **userInfo, ZQ_Res_Handle *, ZQ_Res_Handle *userHandle)
    {
        log("find");
        // A std::u16string must not be built from a null pointer, so a null key gets a name of its
        // own that a test can add to users.
        const std::u16string k = key != nullptr ? key : u"(none)";
        if (users.count(k) == 0)
            return ZQ_RSNotFound;
        *userHandle = hold(k, 0);
        // Looked up again so that the pointers given out lead into the stored record and not into
        // a local copy.
        Held *h = heldOf(*userHandle);
        if (userName != nullptr)
            *userName = reinterpret_cast<const ZQ_WCHAR *>(h->name.c_str());
        if (userInfo != nullptr)
            *userInfo = &h->entry;
        return ZQ_RSNoError;
    }
    // The release mode is ignored, so commit and abandon look the same in the log.
    static ZQ_RS release(ZQ_Res_Handle userHandle, uint16_t) { return drop("release", userHandle, releaseResult); }
    static ZQ_RS system(ZQ_Res_Handle *userHandle)
    {
        log("system");
        *userHandle = hold(u"SYSTEM", 1);
        // hold leaves the flag at 0 because SYSTEM is not among the users. Without this line
        // signOn would ask for a password when the system user signs someone on.
        heldOf(*userHandle)->entry.administrator = 1;
        return ZQ_RSNoError;
    }
    /* Like the real store, it trusts the administrator flag of the record
     * it is given: the engine must only give it a signed-on one. */
    static ZQ_RS signOn(ZQ_Res_Handle current, const ZQ_WCHAR *key, const ZQ_WCHAR *password,
                        ZQ_Res_Handle *userHandle, uint8_t *admin)
    {
        log("signOn");
        // Noted before any check, so sign-ons that are refused below leave their current handle
        // here too.
        lastSignOnCurrent = current;
        bool onBehalf = false;
        // {0, 0} means that nobody is signing on for someone else. Any other handle must be one of
        // this store's records, or the call ends with not found.
        if (current.l1 != 0 || current.l2 != 0) {
            Held *caller = heldOf(current);
            if (caller == nullptr)
                return ZQ_RSNotFound;
            onBehalf = caller->entry.administrator != 0;
        }
        // The user is looked up before the password, so an unknown name answers not found whatever
        // the password is.
        auto it = users.find(key);
        if (it == users.end())
            return ZQ_RSNotFound;
        // On behalf of an administrator the password is not looked at, so it may be null.
        if (!onBehalf) {
            // Null is sorted out before the comparison, which must not be given a null pointer. An
            // empty password is a real value: it is compared and, for alice, answers not
            // authenticated.
            if (password == nullptr)
                return ZQ_RSInvalidParameter;
            if (it->second.password != password)
                return ZQ_RSNotAuthenticated;
        }
        *userHandle = hold(key, 1);
        if (admin != nullptr)
            *admin = it->second.administrator;
        return ZQ_RSNoError;
    }
    // Not logged, unlike the other operations, so tests can look at a user between steps without
    // changing the calls they expect.
    static ZQ_RS query(ZQ_Res_Handle userHandle, const ZQ_WCHAR **name, uint8_t *signedOn,
                       ZQ_Engine_TableUserEntry **info, ZQ_Res_Handle *)
    {
        Held *h = heldOf(userHandle);
        if (h == nullptr)
            return ZQ_RSNotFound;
        if (name != nullptr)
            *name = reinterpret_cast<const ZQ_WCHAR *>(h->name.c_str());
        if (signedOn != nullptr)
            *signedOn = h->signedOn;
        if (info != nullptr)
            *info = &h->entry;
        return ZQ_RSNoError;
    }
    static ZQ_RS password(ZQ_Res_Handle userHandle, const ZQ_WCHAR *password)
    {
        log("password");
        Held *h = heldOf(userHandle);
        if (h == nullptr)
            return ZQ_RSNotFound;
        // Written to the users shared by all stores, so the next signOn through any of them
        // compares with the new password. A name not yet in users would be added here.
        users[h->name].password = password;
        return ZQ_RSNoError;
    }
    // Same path as release but with its own result, so a test can fail one of them without the
    // other.
    static ZQ_RS signOff(ZQ_Res_Handle userHandle) { return drop("signOff", userHandle, signOffResult); }

    static ZQ_RS add(const ZQ_WCHAR *prefix, ZQ_Res_Handle *handle)
    {
        // The slot order is find, release, system, signOn, query, password, signOff. Tests that
        // leave slots out pass null at these positions.
        return ZQ_Engine_UserHandlerAdd(prefix, find, release, system, signOn, query, password, signOff, handle);
    }
};
template <int N>
std::map<uint32_t, Held> FakeStore<N>::held;
template <int N>
uint32_t FakeStore<N>::serial;

/* Notification routines: each logs "<name>:<tag>". */
std::vector<std::string> notified;

// The number gives each instance its own address, which is how the engine tells one routine from
// another. The tag must be a C string when the routine runs; tests that register a null tag make
// sure it is not called.
template <int N>
void notifyRoutine(void *tag)
{
    notified.push_back(std::to_string(N) + ":" + static_cast<const char *>(tag));
}

// Turns a null name into a visible word, so a comparison fails with a readable text instead of
// reading through null.
std::u16string name(const ZQ_WCHAR *text)
{
    return text != nullptr ? std::u16string(text) : std::u16string(u"(none)");
}

class UserTest : public EngineTest {
protected:
    void SetUp() override
    {
        // Plugged in before the base fixture is set up and unplugged after it is torn down, so the
        // component is there for as long as the base fixture may use it.
        plugComponent("User", withoutFile<_ZQ_Engine_UserLibStart>, _ZQ_Engine_UserLibStop);
        // These are globals and outlive a test. What is left from one test would otherwise show up
        // in the expected lists of the next.
        calls.clear();
        notified.clear();
        // root is the only administrator. abc fits the prefix "ab" and xyz does not, so the two
        // names tell a narrow store from a wide one.
        users = {{u"alice", {u"secret", 0}}, {u"root", {u"rootpw", 1}}, {u"abc", {u"x", 0}}, {u"xyz", {u"y", 0}}};
        releaseResult = ZQ_RSNoError;
        signOffResult = ZQ_RSNoError;
        lastSignOnCurrent = ZQ_Res_Handle{0, 0};
        FakeStore<1>::held.clear();
        FakeStore<2>::held.clear();
        FakeStore<3>::held.clear();
        EngineTest::SetUp();
    }
    void TearDown() override
    {
        EngineTest::TearDown();
        plugComponent("User", nullptr, nullptr);
    }
    /* Store 1 for every name and store 2 for the names starting "ab". */
    static void addWideAndNarrow(ZQ_Res_Handle *wide, ZQ_Res_Handle *narrow)
    {
        // A failed assertion here leaves only this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(FakeStore<1>::add(u"", wide), ZQ_RSNoError);
        ASSERT_EQ(FakeStore<2>::add(u"ab", narrow), ZQ_RSNoError);
    }
    // Plain search with no current user; the optional outputs are null, which also shows that the
    // engine and the store accept that.
    ZQ_RS find(const ZQ_WCHAR *key, ZQ_Res_Handle *user)
    {
        return ZQ_Engine_UserFind(ZQ_Res_Handle{0, 0}, key, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, user);
    }
    std::u16string nameOf(ZQ_Res_Handle user)
    {
        const ZQ_WCHAR *n = nullptr;
        // If the query fails, n stays null and the answer becomes "(none)", so the caller's
        // comparison fails too.
        EXPECT_EQ(ZQ_Engine_UserQuery(user, &n, nullptr, nullptr, nullptr), ZQ_RSNoError);
        return name(n);
    }
};

// Uses no fixture, so the component has not been started here.
TEST(UserNotStarted, EveryCallAnswersNotInitialized)
{
    ZQ_Res_Handle h{1, 1};
    void *tag = nullptr;
    // Even a registration with nothing in it answers not initialized: the state of the library is
    // checked before the arguments.
    EXPECT_EQ(ZQ_Engine_UserHandlerAdd(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &h),
              ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_UserHandlerRemove(h), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_UserFind(h, u"a", 5, nullptr, nullptr, nullptr, &h), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_UserSystem(&h), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_UserSignOn(h, u"a", u"b", &h, nullptr), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_UserQuery(h, nullptr, nullptr, nullptr, nullptr), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_UserPassword(h, u"p"), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_UserRelease(h, 2), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_UserSignOff(h), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_UserNotifyRegister(h, notifyRoutine<1>, nullptr), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_UserNotifyTag(h, notifyRoutine<1>, &tag), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_UserNotifyDeregister(h, notifyRoutine<1>), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_UserNotifyWithdraw(notifyRoutine<1>, nullptr), ZQ_RSNotInitialized);
}

TEST_F(UserTest, PrefixLimitIsFifteenUnits)
{
    ZQ_Res_Handle h;
    // Sixteen letters, a to p, are one too many; the next line drops the p and is accepted.
    EXPECT_EQ(FakeStore<1>::add(u"abcdefghijklmnop", &h), ZQ_RSInvalidParameter);
    ASSERT_EQ(FakeStore<1>::add(u"abcdefghijklmno", &h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserHandlerRemove(h), ZQ_RSNoError);
    // The handle ended with the first removal, so a second one finds nothing.
    EXPECT_EQ(ZQ_Engine_UserHandlerRemove(h), ZQ_RSNotFound);
}

/* Routing by the longest fitting prefix: one table of registrations and
 * keys. */
TEST_F(UserTest, FindGoesToTheLongestFittingPrefix)
{
    // The number in the expected call is the place of the prefix in its list, counted from 1. For
    // "abc" with "a", "" and "ab" all three fit, and the third is the longest, so the call is
    // 3:find.
    const PrefixRoutingCase cases[] = {
        {"longer prefix wins", {u"", u"ab"}, u"abc", "2:find"},
        {"empty prefix takes the rest", {u"", u"ab"}, u"xyz", "1:find"},
        {"null prefix is empty", {nullptr, u"ab"}, u"xyz", "1:find"},
        {"equal prefixes: first registered", {u"ab", u"ab"}, u"abc", "1:find"},
        {"longest wins when registered last", {u"a", u"", u"ab"}, u"abc", "3:find"},
        {"prefix longer than the key", {u"abcd"}, u"abc", nullptr},
        {"empty key fits only the empty prefix", {u"ab", u""}, u"", "2:find"},
        {"null key fits only the empty prefix", {u"ab", u""}, nullptr, "2:find"},
        {"nothing fits", {u"x", u"abd"}, u"abc", nullptr},
        {"no registration", {}, u"abc", nullptr},
    };
    // The empty and the null key need users of their own. Otherwise the store would answer not
    // found, which looks the same as no registration fitting.
    users[u""] = {u"", 0};
    users[u"(none)"] = {u"", 0};
    for (const PrefixRoutingCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ZQ_Res_Handle> regs(c.prefixes.size());
        // Indexed by the place of the prefix, so a case can have at most three prefixes.
        ZQ_Engine_UserFindFunc finds[] = {FakeStore<1>::find, FakeStore<2>::find, FakeStore<3>::find};
        ZQ_Engine_UserReleaseFunc releases[] = {FakeStore<1>::release, FakeStore<2>::release, FakeStore<3>::release};
        for (size_t i = 0; i < c.prefixes.size(); i++)
            ASSERT_EQ(ZQ_Engine_UserHandlerAdd(c.prefixes[i], finds[i], releases[i], nullptr, nullptr, nullptr,
                                               nullptr, nullptr, &regs[i]),
                      ZQ_RSNoError);
        // Only the calls caused by the search below are to be compared.
        calls.clear();
        ZQ_Res_Handle user{0, 0};
        /* The fake store looks a null key up as u"(none)". */
        ZQ_RS rs = c.key == nullptr ? ZQ_Engine_UserFind(ZQ_Res_Handle{0, 0}, nullptr, 5, nullptr, nullptr, nullptr,
                                                         &user)
                                    : find(c.key, &user);
        ASSERT_NO_FATAL_FAILURE(
            expectRouted(c, rs, calls, user, ZQ_Engine_UserRelease, regs, ZQ_Engine_UserHandlerRemove));
    }
}

// A registration is a candidate for an operation only if it fills that slot. Here "ab" fits abc
// better, but find and sign-on go to the empty prefix.
TEST_F(UserTest, RegistrationsWithoutTheSlotArePassedOver)
{
    ZQ_Res_Handle longer, shorter;
    /* The longer prefix has no find and no sign-on. */
    ASSERT_EQ(ZQ_Engine_UserHandlerAdd(u"ab", nullptr, FakeStore<2>::release, FakeStore<2>::system, nullptr,
                                       FakeStore<2>::query, nullptr, FakeStore<2>::signOff, &longer),
              ZQ_RSNoError);
    ASSERT_EQ(FakeStore<1>::add(u"", &shorter), ZQ_RSNoError);
    ZQ_Res_Handle user;
    ASSERT_EQ(find(u"abc", &user), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserRelease(user, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"abc", u"x", &user, nullptr), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserSignOff(user), ZQ_RSNoError);
    // Release and sign-off go back to store 1, which made the handle; the prefixes play no part in
    // that.
    EXPECT_EQ(calls, (std::vector<std::string>{"1:find", "1:release", "1:signOn", "1:signOff"}));
    /* Query and password without a slot. */
    ASSERT_EQ(ZQ_Engine_UserSystem(&user), ZQ_RSNoError); /* store 1: shorter prefix */
    EXPECT_EQ(nameOf(user), u"SYSTEM");
    EXPECT_EQ(ZQ_Engine_UserSignOff(user), ZQ_RSNoError);
    ZQ_Engine_UserHandlerRemove(shorter);
    ASSERT_EQ(ZQ_Engine_UserSystem(&user), ZQ_RSNoError); /* store 2 */
    // The user belongs to store 2, which has no password routine. The engine reports that instead
    // of trying another store, and the handle is still good for the sign-off below.
    EXPECT_EQ(ZQ_Engine_UserPassword(user, u"p"), ZQ_RSUnsupportedOperation);
    EXPECT_EQ(ZQ_Engine_UserSignOff(user), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserHandlerRemove(longer), ZQ_RSNoError);
}

// The opposite of the rule for find. "s" and "t" are both one unit long and shorter than "long";
// of equals the first registered is used, hence store 2.
TEST_F(UserTest, SystemUserComesFromTheShortestPrefix)
{
    ZQ_Res_Handle a, b, c;
    ASSERT_EQ(FakeStore<1>::add(u"long", &a), ZQ_RSNoError);
    ASSERT_EQ(FakeStore<2>::add(u"s", &b), ZQ_RSNoError);
    ASSERT_EQ(FakeStore<3>::add(u"t", &c), ZQ_RSNoError);
    ZQ_Res_Handle user;
    ASSERT_EQ(ZQ_Engine_UserSystem(&user), ZQ_RSNoError);
    EXPECT_EQ(calls, std::vector<std::string>{"2:system"});
    EXPECT_EQ(ZQ_Engine_UserSignOff(user), ZQ_RSNoError);
    ZQ_Engine_UserHandlerRemove(a);
    ZQ_Engine_UserHandlerRemove(b);
    ZQ_Engine_UserHandlerRemove(c);
    EXPECT_EQ(ZQ_Engine_UserSystem(&user), ZQ_RSNotFound);
}

TEST_F(UserTest, SignOnChecksThePassword)
{
    ZQ_Res_Handle store;
    ASSERT_EQ(FakeStore<1>::add(nullptr, &store), ZQ_RSNoError);
    struct Case {
        const ZQ_WCHAR *key;
        const ZQ_WCHAR *password;
        ZQ_RS expected;
        uint8_t admin;
    };
    // A null password and an empty one are different cases: null is an invalid parameter, empty is
    // just a wrong password.
    const Case cases[] = {
        {u"alice", u"secret", ZQ_RSNoError, 0},
        {u"root", u"rootpw", ZQ_RSNoError, 1},
        {u"alice", u"wrong", ZQ_RSNotAuthenticated, 0},
        {u"alice", u"", ZQ_RSNotAuthenticated, 0},
        {u"alice", nullptr, ZQ_RSInvalidParameter, 0},
        {u"nobody", u"secret", ZQ_RSNotFound, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(ZQ_WChar_ToString(c.key)));
        ZQ_Res_Handle user{0, 0};
        // Neither 0 nor 1, so the comparison below also shows that the flag was written.
        uint8_t admin = 7;
        EXPECT_EQ(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, c.key, c.password, &user, &admin), c.expected);
        if (c.expected != ZQ_RSNoError) {
            // A failed sign-on must not hand out a handle.
            EXPECT_EQ(user.l1, 0u);
            continue;
        }
        EXPECT_EQ(admin, c.admin);
        uint8_t signedOn = 0;
        EXPECT_EQ(ZQ_Engine_UserQuery(user, nullptr, &signedOn, nullptr, nullptr), ZQ_RSNoError);
        EXPECT_EQ(signedOn, 1);
        EXPECT_EQ(nameOf(user), c.key);
        EXPECT_EQ(ZQ_Engine_UserSignOff(user), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_UserQuery(user, nullptr, nullptr, nullptr, nullptr), ZQ_RSNotFound);
    }
    // Neither the refused sign-ons nor the finished ones may leave a record in the store.
    EXPECT_TRUE(FakeStore<1>::held.empty());
    EXPECT_EQ(ZQ_Engine_UserHandlerRemove(store), ZQ_RSNoError);
}

/* Signing on for someone else without a password needs a signed-on
 * administrator; a found administrator record is not one. */
TEST_F(UserTest, OnBehalfSignOnNeedsASignedOnAdministrator)
{
    ZQ_Res_Handle store;
    ASSERT_EQ(FakeStore<1>::add(nullptr, &store), ZQ_RSNoError);
    ZQ_Res_Handle rootSignedOn, rootFound, aliceSignedOn, system;
    ASSERT_EQ(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"root", u"rootpw", &rootSignedOn, nullptr), ZQ_RSNoError);
    // This record carries the administrator flag but is not signed on, which is the difference the
    // cases below turn on.
    ASSERT_EQ(find(u"root", &rootFound), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"alice", u"secret", &aliceSignedOn, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserSystem(&system), ZQ_RSNoError);

    // storeSeesCurrent tells whether the store should be given the caller's handle or {0, 0}.
    struct Case {
        const char *what;
        ZQ_Res_Handle current;
        const ZQ_WCHAR *password;
        ZQ_RS expected;
        bool storeSeesCurrent;
    };
    // With rootFound and no password the engine passes {0, 0}, so the store wants a password and
    // answers invalid parameter. Had the handle been passed on, its administrator flag would have
    // let abc sign on without one.
    const Case cases[] = {
        {"signed-on administrator, no password", rootSignedOn, nullptr, ZQ_RSNoError, true},
        {"system user, no password", system, nullptr, ZQ_RSNoError, true},
        {"found administrator record, no password", rootFound, nullptr, ZQ_RSInvalidParameter, false},
        {"found administrator record, wrong password", rootFound, u"guess", ZQ_RSNotAuthenticated, false},
        {"found administrator record, right password", rootFound, u"x", ZQ_RSNoError, false},
        {"signed-on ordinary user, wrong password", aliceSignedOn, u"guess", ZQ_RSNotAuthenticated, false},
        {"signed-on ordinary user, right password", aliceSignedOn, u"x", ZQ_RSNoError, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A value that is not {0, 0}, so if the store were not called at all, the cases that
        // expect no current user would fail.
        lastSignOnCurrent = ZQ_Res_Handle{9, 9};
        ZQ_Res_Handle user{0, 0};
        EXPECT_EQ(ZQ_Engine_UserSignOn(c.current, u"abc", c.password, &user, nullptr), c.expected);
        EXPECT_EQ(lastSignOnCurrent.l1 != 0 || lastSignOnCurrent.l2 != 0, c.storeSeesCurrent);
        if (c.expected == ZQ_RSNoError) {
            EXPECT_EQ(nameOf(user), u"abc");
            EXPECT_EQ(ZQ_Engine_UserSignOff(user), ZQ_RSNoError);
        }
    }
    /* A stale current handle is refused before the store is asked. */
    ZQ_Res_Handle stale = aliceSignedOn;
    ASSERT_EQ(ZQ_Engine_UserSignOff(aliceSignedOn), ZQ_RSNoError);
    calls.clear();
    ZQ_Res_Handle user;
    EXPECT_EQ(ZQ_Engine_UserSignOn(stale, u"abc", nullptr, &user, nullptr), ZQ_RSNotFound);
    // The fake store would answer not found for this handle as well, so the empty log is what
    // shows that the engine itself refused it.
    EXPECT_TRUE(calls.empty());

    EXPECT_EQ(ZQ_Engine_UserSignOff(rootSignedOn), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserRelease(rootFound, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserSignOff(system), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserHandlerRemove(store), ZQ_RSNoError);
}

// By name abc belongs to store 2, whose prefix is "ab". Root's handle comes from store 1 and means
// nothing to store 2, so the sign-on has to stay with store 1.
TEST_F(UserTest, OnBehalfSignOnUsesTheCurrentUsersStore)
{
    ZQ_Res_Handle wide, narrow;
    ASSERT_NO_FATAL_FAILURE(addWideAndNarrow(&wide, &narrow));
    ZQ_Res_Handle root, user;
    ASSERT_EQ(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"root", u"rootpw", &root, nullptr), ZQ_RSNoError);
    calls.clear();
    ASSERT_EQ(ZQ_Engine_UserSignOn(root, u"abc", nullptr, &user, nullptr), ZQ_RSNoError);
    EXPECT_EQ(calls, std::vector<std::string>{"1:signOn"});
    EXPECT_EQ(ZQ_Engine_UserSignOff(user), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserSignOff(root), ZQ_RSNoError);
    ZQ_Engine_UserHandlerRemove(wide);
    ZQ_Engine_UserHandlerRemove(narrow);
}

TEST_F(UserTest, NotificationsRunNewestFirstWhenTheHandleEnds)
{
    ZQ_Res_Handle store, user;
    ASSERT_EQ(FakeStore<1>::add(nullptr, &store), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"alice", u"secret", &user, nullptr), ZQ_RSNoError);
    // The tag comes back as the same pointer, so the checks below compare addresses, not text.
    char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
    ASSERT_EQ(ZQ_Engine_UserNotifyRegister(user, notifyRoutine<1>, a), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserNotifyRegister(user, notifyRoutine<2>, b), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserNotifyRegister(user, notifyRoutine<1>, c), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserNotifyRegister(user, notifyRoutine<3>, d), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserNotifyRegister(user, nullptr, d), ZQ_RSInvalidParameter);

    void *tag = nullptr;
    // The routine is registered twice, with a and with c; the newest one answers.
    ASSERT_EQ(ZQ_Engine_UserNotifyTag(user, notifyRoutine<1>, &tag), ZQ_RSNoError);
    EXPECT_EQ(tag, c);
    /* Deregistering takes the newest registration of the routine, uncalled. */
    ASSERT_EQ(ZQ_Engine_UserNotifyDeregister(user, notifyRoutine<1>), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserNotifyTag(user, notifyRoutine<1>, &tag), ZQ_RSNoError);
    EXPECT_EQ(tag, a);
    ASSERT_EQ(ZQ_Engine_UserNotifyDeregister(user, notifyRoutine<3>), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserNotifyTag(user, notifyRoutine<3>, &tag), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_UserNotifyDeregister(user, notifyRoutine<3>), ZQ_RSNotFound);
    EXPECT_TRUE(notified.empty());

    ASSERT_EQ(ZQ_Engine_UserSignOff(user), ZQ_RSNoError);
    // c and d were deregistered, which leaves a and b; b is newer and runs first.
    EXPECT_EQ(notified, (std::vector<std::string>{"2:b", "1:a"}));
    EXPECT_EQ(calls, (std::vector<std::string>{"1:signOn", "1:signOff"}));
    // Starts at 1 so that the 0 below must come from the query.
    uint32_t live = 1;
    ZQ_Res_TypeQuery(ZQ_RES_TYPE_USER_NOTIFY, nullptr, nullptr, &live);
    EXPECT_EQ(live, 0u);
    EXPECT_EQ(ZQ_Engine_UserNotifyTag(user, notifyRoutine<1>, &tag), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_UserHandlerRemove(store), ZQ_RSNoError);
}

/* A notification may deregister a later one of the same handle, which is
 * then not called. */
ZQ_Res_Handle ending;
// Runs while its handle is ending. The list can still be changed at that point, but ending the
// handle a second time is refused with wrong state.
void deregisteringRoutine(void *)
{
    notified.push_back("deregistering");
    EXPECT_EQ(ZQ_Engine_UserNotifyDeregister(ending, notifyRoutine<1>), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserSignOff(ending), ZQ_RSWrongState);
}

TEST_F(UserTest, NotificationMayChangeTheListItRunsFrom)
{
    ZQ_Res_Handle store;
    ASSERT_EQ(FakeStore<1>::add(nullptr, &store), ZQ_RSNoError);
    ASSERT_EQ(find(u"alice", &ending), ZQ_RSNoError);
    char a[] = "a";
    ASSERT_EQ(ZQ_Engine_UserNotifyRegister(ending, notifyRoutine<1>, a), ZQ_RSNoError);
    // Registered last, so it runs first and can take the other routine away before its turn.
    ASSERT_EQ(ZQ_Engine_UserNotifyRegister(ending, deregisteringRoutine, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserRelease(ending, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    EXPECT_EQ(notified, std::vector<std::string>{"deregistering"});
    EXPECT_EQ(ZQ_Engine_UserHandlerRemove(store), ZQ_RSNoError);
}

/* A store leaving at disconnect withdraws its notifications from every
 * handle; other routines stay. */
TEST_F(UserTest, WithdrawRemovesTheRoutineFromEveryHandle)
{
    ZQ_Res_Handle store, one, two;
    ASSERT_EQ(FakeStore<1>::add(nullptr, &store), ZQ_RSNoError);
    ASSERT_EQ(find(u"alice", &one), ZQ_RSNoError);
    ASSERT_EQ(find(u"abc", &two), ZQ_RSNoError);
    char a[] = "a", b[] = "b", c[] = "c";
    ZQ_Engine_UserNotifyRegister(one, notifyRoutine<1>, a);
    ZQ_Engine_UserNotifyRegister(one, notifyRoutine<2>, b);
    ZQ_Engine_UserNotifyRegister(two, notifyRoutine<1>, c);
    // The same routine and tag again on the same handle is a second registration, so the
    // withdrawal counts two here and one on the other handle, 3 in all.
    ZQ_Engine_UserNotifyRegister(two, notifyRoutine<1>, c);
    uint32_t withdrawn = 0;
    ASSERT_EQ(ZQ_Engine_UserNotifyWithdraw(notifyRoutine<1>, &withdrawn), ZQ_RSNoError);
    EXPECT_EQ(withdrawn, 3u);
    // Nothing left to withdraw is not an error; the count is then 0.
    ASSERT_EQ(ZQ_Engine_UserNotifyWithdraw(notifyRoutine<1>, &withdrawn), ZQ_RSNoError);
    EXPECT_EQ(withdrawn, 0u);
    EXPECT_EQ(ZQ_Engine_UserNotifyTag(one, notifyRoutine<1>, nullptr), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_UserRelease(one, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserRelease(two, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_EQ(notified, std::vector<std::string>{"2:b"});
    EXPECT_EQ(ZQ_Engine_UserHandlerRemove(store), ZQ_RSNoError);
}

/* The handle ends whatever the store says, and the caller learns what it
 * said. */
TEST_F(UserTest, FailedReleaseIsReportedAndTheHandleEnds)
{
    ZQ_Res_Handle store;
    ASSERT_EQ(FakeStore<1>::add(nullptr, &store), ZQ_RSNoError);
    char a[] = "a";
    // Runs once for a found user that is released and once for a signed-on user that is signed
    // off.
    for (bool signOff : {false, true}) {
        SCOPED_TRACE(signOff ? "sign-off" : "release");
        releaseResult = ZQ_RSDatabaseCallFailed;
        signOffResult = ZQ_RSDatabaseCallFailed;
        notified.clear();
        ZQ_Res_Handle user;
        ASSERT_EQ(signOff ? ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"alice", u"secret", &user, nullptr)
                          : find(u"alice", &user),
                  ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_UserNotifyRegister(user, notifyRoutine<1>, a), ZQ_RSNoError);
        ZQ_Res_Handle copy = user;
        EXPECT_EQ(signOff ? ZQ_Engine_UserSignOff(user) : ZQ_Engine_UserRelease(user, ZQ_ENGINE_RELEASE_COMMIT),
                  ZQ_RSDatabaseCallFailed);
        // The notifications run although the store failed.
        EXPECT_EQ(notified, std::vector<std::string>{"1:a"});
        EXPECT_EQ(ZQ_Engine_UserQuery(copy, nullptr, nullptr, nullptr, nullptr), ZQ_RSNotFound);
        EXPECT_EQ(signOff ? ZQ_Engine_UserSignOff(copy) : ZQ_Engine_UserRelease(copy, 2), ZQ_RSNotFound);
    }
    /* Removal goes ahead even when the store fails the sign-offs. */
    ZQ_Res_Handle user;
    // signOffResult still holds the failure from the loop, so the sign-off made by the removal
    // below fails.
    ASSERT_EQ(find(u"alice", &user), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserHandlerRemove(store), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserQuery(user, nullptr, nullptr, nullptr, nullptr), ZQ_RSNotFound);
}

TEST_F(UserTest, StoreFailuresPassThrough)
{
    ZQ_Res_Handle store, user;
    ASSERT_EQ(FakeStore<1>::add(nullptr, &store), ZQ_RSNoError);
    EXPECT_EQ(find(u"nobody", &user), ZQ_RSNotFound);
    // The output for the user handle is required, unlike the three outputs before it.
    EXPECT_EQ(ZQ_Engine_UserFind(ZQ_Res_Handle{0, 0}, u"alice", 5, nullptr, nullptr, nullptr, nullptr),
              ZQ_RSInvalidParameter);
    ASSERT_EQ(find(u"alice", &user), ZQ_RSNoError);
    const ZQ_WCHAR *n = nullptr;
    ZQ_Engine_TableUserEntry *info = nullptr;
    // A value the store does not use, so the 0 expected for a found user must have been written.
    uint8_t signedOn = 9;
    ASSERT_EQ(ZQ_Engine_UserQuery(user, &n, &signedOn, &info, nullptr), ZQ_RSNoError);
    EXPECT_EQ(name(n), u"alice");
    EXPECT_EQ(signedOn, 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(ZQ_Engine_UserPassword(user, u"new"), ZQ_RSNoError);
    EXPECT_EQ(users[u"alice"].password, u"new");
    EXPECT_EQ(ZQ_Engine_UserRelease(user, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    /* A handle of another resource type is no user handle. */
    ZQ_Res_Handle notify;
    ZQ_Res_Handle other{0, 0};
    ASSERT_EQ(ZQ_Engine_UserSystem(&other), ZQ_RSNoError);
    // Gives the walk below a live notification to find. It has to be deregistered before the
    // sign-off, since notifyRoutine cannot take the null tag registered here.
    ZQ_Engine_UserNotifyRegister(other, notifyRoutine<1>, nullptr);
    void *payload = nullptr;
    void *next = nullptr;
    ASSERT_EQ(ZQ_Res_Walk(ZQ_RES_TYPE_USER_NOTIFY, &notify, &payload, &next), ZQ_RSNoError);
    // Any failure will do; the exact code is not fixed here.
    EXPECT_NE(ZQ_Engine_UserQuery(notify, nullptr, nullptr, nullptr, nullptr), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserNotifyDeregister(other, notifyRoutine<1>), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserSignOff(other), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserHandlerRemove(store), ZQ_RSNoError);
}

/* Removing a registration signs off its users, with their notifications,
 * and leaves other registrations' users alone. */
TEST_F(UserTest, HandlerRemoveSignsOffItsUsers)
{
    ZQ_Res_Handle first, second;
    ASSERT_NO_FATAL_FAILURE(addWideAndNarrow(&first, &second));
    ZQ_Res_Handle alice, abc, abcFound;
    ASSERT_EQ(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"alice", u"secret", &alice, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"abc", u"x", &abc, nullptr), ZQ_RSNoError);
    // A second handle for the same user in the same store, but only found and not signed on.
    ASSERT_EQ(find(u"abc", &abcFound), ZQ_RSNoError);
    char a[] = "alice", b[] = "abc", c[] = "abcFound";
    ZQ_Engine_UserNotifyRegister(alice, notifyRoutine<1>, a);
    ZQ_Engine_UserNotifyRegister(abc, notifyRoutine<1>, b);
    ZQ_Engine_UserNotifyRegister(abcFound, notifyRoutine<1>, c);
    calls.clear();
    ASSERT_EQ(ZQ_Engine_UserHandlerRemove(second), ZQ_RSNoError);
    // The removal ends both handles through signOff, also the one that was only found.
    EXPECT_EQ(calls, (std::vector<std::string>{"2:signOff", "2:signOff"}));
    // The number is that of the routine, not of the store. The handles end in the order they were
    // made.
    EXPECT_EQ(notified, (std::vector<std::string>{"1:abc", "1:abcFound"}));
    EXPECT_EQ(ZQ_Engine_UserQuery(abc, nullptr, nullptr, nullptr, nullptr), ZQ_RSNotFound);
    EXPECT_EQ(nameOf(alice), u"alice");
    /* abc now goes to the remaining store. */
    ASSERT_EQ(find(u"abc", &abcFound), ZQ_RSNoError);
    EXPECT_EQ(calls.back(), "1:find");
    EXPECT_EQ(ZQ_Engine_UserRelease(abcFound, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserSignOff(alice), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserHandlerRemove(first), ZQ_RSNoError);
}

/* Thousands of users at once, each with its own notification. */
TEST_F(UserTest, ManyUsers)
{
    ZQ_Res_Handle store;
    ASSERT_EQ(FakeStore<1>::add(nullptr, &store), ZQ_RSNoError);
    // Odd, so the halves differ: the loop signs off 5004 users, 0 to 10006 by twos, and the
    // removal of the store ends the other 5003.
    const size_t count = 10007;
    std::vector<ZQ_Res_Handle> handles(count);
    static char tag[] = "t";
    for (size_t i = 0; i < count; i++) {
        ASSERT_EQ(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"alice", u"secret", &handles[i], nullptr), ZQ_RSNoError)
            << i;
        ASSERT_EQ(ZQ_Engine_UserNotifyRegister(handles[i], notifyRoutine<1>, tag), ZQ_RSNoError) << i;
    }
    uint32_t live = 0;
    ZQ_Res_TypeQuery(ZQ_RES_TYPE_USER, nullptr, nullptr, &live);
    EXPECT_EQ(live, count);
    for (size_t i = 0; i < count; i += 2)
        ASSERT_EQ(ZQ_Engine_UserSignOff(handles[i]), ZQ_RSNoError);
    EXPECT_EQ(notified.size(), (count + 1) / 2);
    ASSERT_EQ(ZQ_Engine_UserHandlerRemove(store), ZQ_RSNoError);
    EXPECT_EQ(notified.size(), count);
    EXPECT_TRUE(FakeStore<1>::held.empty());
}

/* The engine's own work as the system user: signed off once, whichever
 * way the work ends. */
ZQ_RS workAsSystem(bool leaveEarly, bool endFirst, ZQ_Res_Handle *signedOn)
{
    // Takes the system user when it is made and signs it off when it goes out of scope, so the
    // returns below need no clean-up of their own.
    ZqEngineSystemUser system;
    if (system.status() != ZQ_RSNoError)
        return system.status();
    ZQ_RS rs = system.signOn(u"alice", signedOn);
    if (leaveEarly || rs != ZQ_RSNoError)
        return rs;
    // With endFirst set, end runs twice and the object's own end follows; just one sign-off may
    // reach the store.
    if (endFirst)
        system.end();
    system.end();
    return ZQ_RSNoError;
}

TEST_F(UserTest, SystemUserIsSignedOffOnEveryPath)
{
    const struct {
        const char *what;
        bool leaveEarly, endFirst;
    } cases[] = {{"left early", true, false}, {"ended in place", false, false}, {"ended twice", false, true}};
    ZQ_Res_Handle store;
    ASSERT_EQ(FakeStore<1>::add(nullptr, &store), ZQ_RSNoError);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        ZQ_Res_Handle user{0, 0};
        ASSERT_EQ(workAsSystem(c.leaveEarly, c.endFirst, &user), ZQ_RSNoError);
        // The list is the same for all three cases, with a single sign-off of the system user. The
        // sign-off of alice comes after this check.
        EXPECT_EQ(calls, (std::vector<std::string>{"1:system", "1:signOn", "1:signOff"}));
        /* The user signed on through it is the caller's, and is signed on
         * without a password. */
        EXPECT_EQ(lastSignOnCurrent.l1, 1u);
        EXPECT_EQ(nameOf(user), u"alice");
        EXPECT_EQ(ZQ_Engine_UserSignOff(user), ZQ_RSNoError);
    }
    /* Without a user store there is nobody to sign off, nor to sign on
     * through. */
    ASSERT_EQ(ZQ_Engine_UserHandlerRemove(store), ZQ_RSNoError);
    calls.clear();
    ZQ_Res_Handle user{0, 0};
    // Ends at the status check, with the answer of the failed request for the system user.
    EXPECT_EQ(workAsSystem(false, false, &user), ZQ_RSNotFound);
    ZqEngineSystemUser system;
    // An object that has no system user refuses to sign anyone on, without calling a store.
    EXPECT_EQ(system.signOn(u"alice", &user), ZQ_RSNotFound);
    EXPECT_TRUE(calls.empty());
}

/* Registrations and handles a store left behind do not stop the engine from
 * stopping. */
TEST_F(UserTest, StopDropsWhatStoresLeftBehind)
{
    ZQ_Res_Handle store, user;
    ASSERT_EQ(FakeStore<1>::add(nullptr, &store), ZQ_RSNoError);
    ASSERT_EQ(find(u"alice", &user), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserNotifyRegister(user, notifyRoutine<1>, nullptr), ZQ_RSNoError);
    calls.clear();
    // Stopping calls neither the store nor the notifications. That is also why the null tag
    // registered above does no harm.
    ASSERT_EQ(_ZQ_Engine_UserLibStop(), ZQ_RSNoError);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(notified.empty());
    EXPECT_EQ(ZQ_Engine_UserQuery(user, nullptr, nullptr, nullptr, nullptr), ZQ_RSNotInitialized);
    // Started again so that the fixture's tear-down meets a running component. The old user handle
    // does not come back to life: it now answers not found.
    ASSERT_EQ(_ZQ_Engine_UserLibStart(), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserQuery(user, nullptr, nullptr, nullptr, nullptr), ZQ_RSNotFound);
}

}  // namespace
