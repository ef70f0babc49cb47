/* Sessions: identifiers, lookup, expiry sweep on the virtual clock, elements,
 * sign-on through a scripted user store, notifications. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine_test.h"
#include "zq_facade.h"
#include "zq_io.h"
#include "zq_res.h"
#include "zq_session.h"
#include "zq_user.h"
#include "session_internal.h"
#include "user_internal.h"

namespace {

/* ---- A scripted user store: "alice"/"secret" (administrator, "de") and
 * "bob"/"pw" ("fr"). Store handles: l1 = user number, l2 = 1 when signed
 * on, 2 when only found. ---- */

struct FakeUser {
    // The name and password are compared by value, so a key matches on its text and not on its
    // address. The language is kept as a narrow string because SetUp copies it into the matching
    // entry of the store.
    const char16_t *name;
    const char16_t *password;
    uint8_t admin;
    const char *language;
};

// The position in this array is the user number less one. entries and the fixed bound of 2 in
// userIndex, fakeQuery and SetUp run in step with it, so a third user means changing all of them.
const FakeUser fakeUsers[] = {
    {u"alice", u"secret", 1, "de"},
    {u"bob", u"pw", 0, "fr"},
};

// Handed out by pointer from fakeFind and fakeQuery, so the details a session takes at sign-on are
// whatever these entries hold at that moment. SetUp refills them before each test.
ZQ_Engine_TableUserEntry entries[2];
// Counts the calls of fakeSignOff. The tests use it to check that a user is signed off exactly
// once, whichever of sign-off, destroy, a further sign-on or removal of the store comes first.
int storeSignOffs = 0;

// Gives 0 for alice, 1 for bob and -1 for an unknown or null key. The null check stands before the
// comparison because a std::u16string cannot be built from a null pointer.
int userIndex(const ZQ_WCHAR *key)
{
    for (int i = 0; i < 2; i++)
        if (key != nullptr && std::u16string(key) == fakeUsers[i].name)
            return i;
    return -1;
}

// Finding a user checks no password, so the handle gets l2 = 2: looking up bob gives {2, 2}, which
// fakeQuery reports as not signed on. The out-parameters for name and details may be null, the one
// for the handle may not. The items handle is left unwritten.
ZQ_RS fakeFind(ZQ_Res_Handle, const ZQ_WCHAR *key, uint32_t, const ZQ_WCHAR **name, ZQ_Engine_TableUserEntry **info,
               ZQ_Res_Handle *, ZQ_Res_Handle *handle)
{
    int i = userIndex(key);
    if (i < 0)
        return ZQ_RSNotFound;
    if (name != nullptr)
        *name = fakeUsers[i].name;
    if (info != nullptr)
        *info = &entries[i];
    *handle = ZQ_Res_Handle{static_cast<uint32_t>(i + 1), 2};
    return ZQ_RSNoError;
}

ZQ_RS fakeRelease(ZQ_Res_Handle, uint16_t)
{
    return ZQ_RSNoError;
}

// An unknown user and a wrong password give different statuses, and in both cases the handle stays
// unwritten. Success puts 1 in l2, so alice becomes {1, 1} and bob {2, 1}, the mark fakeQuery
// later reads as signed on.
ZQ_RS fakeSignOn(ZQ_Res_Handle, const ZQ_WCHAR *key, const ZQ_WCHAR *password, ZQ_Res_Handle *handle, uint8_t *admin)
{
    int i = userIndex(key);
    if (i < 0)
        return ZQ_RSNotFound;
    if (password == nullptr || std::u16string(password) != fakeUsers[i].password)
        return ZQ_RSNotAuthenticated;
    *handle = ZQ_Res_Handle{static_cast<uint32_t>(i + 1), 1};
    if (admin != nullptr)
        *admin = fakeUsers[i].admin;
    return ZQ_RSNoError;
}

ZQ_RS fakeQuery(ZQ_Res_Handle handle, const ZQ_WCHAR **name, uint8_t *signedOn, ZQ_Engine_TableUserEntry **info,
                ZQ_Res_Handle *)
{
    // Undoes the + 1 of fakeFind and fakeSignOn: l1 = 2 gives index 1, bob. An l1 of 0 becomes -1
    // and is refused by the range check, so an empty handle never reaches the arrays.
    int i = static_cast<int>(handle.l1) - 1;
    if (i < 0 || i > 1)
        return ZQ_RSNotFound;
    if (name != nullptr)
        *name = fakeUsers[i].name;
    // The store keeps no record of who is signed on; the answer comes from the handle alone. A
    // handle therefore still reads as signed on here after fakeSignOff, and telling stale handles
    // apart is left to the engine.
    if (signedOn != nullptr)
        *signedOn = handle.l2 == 1 ? 1 : 0;
    if (info != nullptr)
        *info = &entries[i];
    return ZQ_RSNoError;
}

ZQ_RS fakeSignOff(ZQ_Res_Handle)
{
    storeSignOffs++;
    return ZQ_RSNoError;
}

// The log of notifications in the order they ran, each as the callback's letter and its tag, such
// as "A:b". Tests compare the whole vector, so a missing, doubled or misplaced call shows.
std::vector<std::string> notified;

// The tag must point to a 0-terminated string that still exists when the session ends, since it is
// read only then. The tests pass literals or static arrays for this reason.
void notifyA(void *tag)
{
    notified.push_back(std::string("A:") + static_cast<const char *>(tag));
}

void notifyB(void *tag)
{
    notified.push_back(std::string("B:") + static_cast<const char *>(tag));
}

void renewTimer(void *tag);

// The state handed from one renewTimer call to the next through the tag pointer. It must outlive
// the last timer of the chain, as each timer holds only its address.
struct Renewal {
    ZQ_Res_Handle session;
    int left;
};

void renewTimer(void *tag)
{
    auto *renewal = static_cast<Renewal *>(tag);
    // Passing no id out-parameter renews the time without naming or re-keying the session, so its
    // id stays the same through all the renewals.
    ZQ_Engine_SessionUpdate(renewal->session, 300, 0, nullptr);
    // Each call sets up the next one until left reaches 0. With left = 20 and a first call at 60
    // s, the last call comes at 1200 s and creates no further timer, so the tag is not used after
    // that.
    if (--renewal->left > 0) {
        ZQ_Res_Handle timer;
        ZQ_Engine_TimerCreate(60, 0, renewTimer, tag, &timer);
    }
}

// Asks for none of the details and looks at the status alone. Asking for the id instead, as idOf
// does, would name an unnamed session and so change what is being tested.
bool exists(ZQ_Res_Handle handle)
{
    return ZQ_Engine_SessionInfo(handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ==
           ZQ_RSNoError;
}

/* Checks that the session is signed on as name with the administrator
 * flag admin; the user handle it carries. */
ZQ_Res_Handle expectSignedOn(ZQ_Res_Handle session, const char16_t *name, uint8_t admin)
{
    // The start values differ from a signed-on answer, so a failed query shows up as failed checks
    // instead of reading unset memory. The checks are EXPECT and not ASSERT because the function
    // returns a value, which ASSERT does not allow.
    uint8_t signedOn = 0, isAdmin = 0;
    const ZQ_WCHAR *user = nullptr;
    ZQ_Res_Handle userHandle{};
    EXPECT_EQ(ZQ_Engine_SessionInfo(session, nullptr, nullptr, nullptr, &signedOn, &user, &isAdmin, &userHandle),
              ZQ_RSNoError);
    EXPECT_EQ(signedOn, 1);
    EXPECT_EQ(isAdmin, admin);
    // A null name is replaced by a text no user has, as building a string from the null pointer
    // would end the test program instead of failing one check.
    EXPECT_EQ(user != nullptr ? std::u16string(user) : std::u16string(u"(none)"), name);
    return userHandle;
}

class SessionTest : public EngineTest {
protected:
    void SetUp() override
    {
        // The library functions are hooked into the component table before the base SetUp runs, so
        // that they are in place when the engine comes up. The lambda only drops the string
        // argument, which the library start does not take.
        _ZQ_Engine_ComponentFind("User")->start = [](const char *) { return _ZQ_Engine_UserLibStart(); };
        _ZQ_Engine_ComponentFind("User")->stop = _ZQ_Engine_UserLibStop;
        _ZQ_Engine_ComponentFind("Session")->start = [](const char *) { return _ZQ_Engine_SessionLibStart(); };
        _ZQ_Engine_ComponentFind("Session")->stop = _ZQ_Engine_SessionLibStop;
        // These globals outlive a single test, so they are reset here. Without this the counts and
        // the log would depend on which tests ran before.
        notified.clear();
        storeSignOffs = 0;
        memset(entries, 0, sizeof entries);
        for (int i = 0; i < 2; i++) {
            strcpy(entries[i].language, fakeUsers[i].language);
            entries[i].administrator = fakeUsers[i].admin;
        }
        EngineTest::SetUp();
        // The store is registered only after the base SetUp, when the user library is up to take
        // it. The handle is kept in store because TearDown needs it to remove the handler again.
        ASSERT_EQ(ZQ_Engine_UserHandlerAdd(nullptr, fakeFind, fakeRelease, nullptr, fakeSignOn, fakeQuery, nullptr,
                                           fakeSignOff, &store),
                  ZQ_RSNoError);
    }
    void TearDown() override
    {
        /* Sessions holding users end before the store goes. */
        EXPECT_EQ(_ZQ_Engine_SessionDestroyAll(), ZQ_RSNoError);
        // Removal must succeed, so a test that removes the store itself has to register it again
        // and refresh the store handle. Likewise a test that stops the session library must
        // restart it, or the destroy above reports ZQ_RSNotInitialized.
        EXPECT_EQ(ZQ_Engine_UserHandlerRemove(store), ZQ_RSNoError);
        EngineTest::TearDown();
    }
    /* Runs the dispatcher on the virtual clock until secs from now. */
    void runFor(int32_t secs)
    {
        // Calls add up: runFor(299) followed by runFor(2) stands at 301 s. A failed ASSERT in here
        // leaves only this helper, not the test that called it, so the checks after the call still
        // run.
        ZQ_Engine_ClockVirtual(TRUE);
        ZQ_Res_Handle end;
        ASSERT_EQ(ZQ_Engine_TimerCreate(secs, 0, finishTimer, nullptr, &end), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    }
    ZQ_Res_Handle store{};
};

TEST_F(SessionTest, IdsAreThirtyUpperHexDigitsAndDistinct)
{
    // A set keeps equal ids once, so a size of 50 after 50 creations proves that no two were the
    // same. The sessions stay alive together until TearDown.
    std::set<std::string> ids;
    for (int i = 0; i < 50; i++) {
        ZQ_Res_Handle h;
        const char *id = nullptr;
        ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &h, &id), ZQ_RSNoError);
        ASSERT_NE(id, nullptr);
        ASSERT_EQ(strlen(id), 30u);
        for (const char *p = id; *p; p++)
            EXPECT_TRUE((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'F')) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 50u);
}

TEST_F(SessionTest, FindCountsUsesAndChecksIdLength)
{
    ZQ_Res_Handle h;
    const char *id = nullptr;
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &h, &id), ZQ_RSNoError);
    std::string copy = id;

    ZQ_Res_Handle found{};
    // Starts at a value that is neither 0 nor 1, so the later check for 0 proves that the lookup
    // wrote the flag.
    uint8_t signedOn = 9;
    ASSERT_EQ(ZQ_Engine_SessionFind(static_cast<uint32_t>(copy.size()), copy.data(), &found, &signedOn),
              ZQ_RSNoError);
    EXPECT_EQ(found.l1, h.l1);
    EXPECT_EQ(found.l2, h.l2);
    EXPECT_EQ(signedOn, 0);
    uint32_t use = 0;
    ASSERT_EQ(ZQ_Engine_SessionInfo(h, nullptr, nullptr, &use, nullptr, nullptr, nullptr, nullptr), ZQ_RSNoError);
    // Creation and the one successful find make 2. The count is read through the handle, before
    // the failing lookups below.
    EXPECT_EQ(use, 2u);

    /* Only the whole id finds the session. */
    EXPECT_EQ(ZQ_Engine_SessionFind(29, copy.data(), nullptr, nullptr), ZQ_RSNotFound);
    const std::string id31(31, 'A');
    EXPECT_EQ(ZQ_Engine_SessionFind(31, id31.data(), nullptr, nullptr), ZQ_RSNotFound);
    const std::string id32(32, 'A');
    EXPECT_EQ(ZQ_Engine_SessionFind(32, id32.data(), nullptr, nullptr), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_SessionFind(0, "", nullptr, nullptr), ZQ_RSNotFound);
    /* A 0 byte behind the whole id does not make it match. */
    const std::string withNul = copy + std::string(1, '\0');
    EXPECT_EQ(ZQ_Engine_SessionFind(31, withNul.data(), nullptr, nullptr), ZQ_RSNotFound);
}

TEST_F(SessionTest, UpdateRekeys)
{
    ZQ_Res_Handle h;
    const char *id = nullptr;
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &h, &id), ZQ_RSNoError);
    // Copied before the update because the pointer belongs to the engine, and its text need not
    // survive the re-keying. The comparison with the new id needs the old text.
    std::string oldId = id;
    const char *newId = nullptr;
    ASSERT_EQ(ZQ_Engine_SessionUpdate(h, 600, 1, &newId), ZQ_RSNoError);
    ASSERT_NE(newId, nullptr);
    std::string fresh = newId;
    EXPECT_NE(fresh, oldId);
    EXPECT_EQ(ZQ_Engine_SessionFind(30, oldId.data(), nullptr, nullptr), ZQ_RSNotFound);
    ZQ_Res_Handle found{};
    // The handle found under the new id is the one from before, so re-keying changes how a client
    // names the session and not the session itself. Code that holds the handle is unaffected.
    ASSERT_EQ(ZQ_Engine_SessionFind(30, fresh.data(), &found, nullptr), ZQ_RSNoError);
    EXPECT_EQ(found.l1, h.l1);

    /* Without the id out-parameter nothing is re-keyed. */
    ASSERT_EQ(ZQ_Engine_SessionUpdate(h, 600, 1, nullptr), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_SessionFind(30, fresh.data(), nullptr, nullptr), ZQ_RSNoError);
}

// Reading the id is not neutral for an unnamed session: it gives the session its id, and from then
// on _ZQ_Engine_SessionDropUnnamed leaves it alive. On failure the result is an empty string.
std::string idOf(ZQ_Res_Handle h)
{
    const char *id = nullptr;
    EXPECT_EQ(ZQ_Engine_SessionInfo(h, &id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), ZQ_RSNoError);
    return id != nullptr ? id : "";
}

// A successful lookup counts as a use of the session. It raises the use count and makes the
// session the most recently used one, which the test of the session limit relies on.
bool findable(const std::string &id)
{
    return ZQ_Engine_SessionFind(static_cast<uint32_t>(id.size()), id.data(), nullptr, nullptr) == ZQ_RSNoError;
}

// A successful sign-on replaces the id while the handle stays valid. Both the first sign-on and a
// change of user do so; the id is copied into a string each time since the engine's own text
// changes.
TEST_F(SessionTest, SignOnGivesANewId)
{
    ZQ_Res_Handle h;
    const char *id = nullptr;
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &h, &id), ZQ_RSNoError);
    const std::string before = id;
    /* A failed sign-on changes nothing. */
    EXPECT_EQ(ZQ_Engine_SessionSignOn(h, u"alice", u"wrong"), ZQ_RSNotAuthenticated);
    EXPECT_EQ(idOf(h), before);
    ASSERT_EQ(ZQ_Engine_SessionSignOn(h, u"alice", u"secret"), ZQ_RSNoError);
    const std::string after = idOf(h);
    EXPECT_NE(after, before);
    EXPECT_FALSE(findable(before)) << "whoever knew the id before the sign-on is not signed on with it";
    ZQ_Res_Handle found{};
    uint8_t signedOn = 0;
    ASSERT_EQ(ZQ_Engine_SessionFind(30, after.data(), &found, &signedOn), ZQ_RSNoError);
    EXPECT_EQ(found.l1, h.l1);
    EXPECT_EQ(signedOn, 1);
    /* Signing on another user gives another id again. */
    ASSERT_EQ(ZQ_Engine_SessionSignOn(h, u"bob", u"pw"), ZQ_RSNoError);
    EXPECT_NE(idOf(h), after);
    EXPECT_FALSE(findable(after));
}

TEST_F(SessionTest, UnnamedSessionIsNamedByItsFirstUse)
{
    // Each case applies one action to a fresh unnamed session and states whether the session has
    // an id afterwards. Setting elements, renewing without asking for the id and a failed sign-on
    // leave it unnamed; asking for the id either way, or a successful sign-on, names it.
    struct Case {
        const char *use;
        std::function<void(ZQ_Res_Handle)> apply;
        bool named;
    } cases[] = {
        {"nothing", [](ZQ_Res_Handle) {}, false},
        {"elements", [](ZQ_Res_Handle h) { ZQ_Engine_SessionSet(h, ZQ_ENGINE_SESSION_LANGUAGE, "fr"); }, false},
        {"renewal without the id", [](ZQ_Res_Handle h) { ZQ_Engine_SessionUpdate(h, 300, 0, nullptr); }, false},
        {"failed sign-on", [](ZQ_Res_Handle h) { ZQ_Engine_SessionSignOn(h, u"bob", u"nope"); }, false},
        {"id asked", [](ZQ_Res_Handle h) { idOf(h); }, true},
        {"renewal with the id",
         [](ZQ_Res_Handle h) {
             const char *id = nullptr;
             ZQ_Engine_SessionUpdate(h, 300, 0, &id);
         },
         true},
        {"sign-on", [](ZQ_Res_Handle h) { ZQ_Engine_SessionSignOn(h, u"bob", u"pw"); }, true},
    };
    for (const Case &c : cases) {
        // Destroying the named session at the end of a round also logs its notification, so the
        // log has to be emptied before the next round counts.
        notified.clear();
        ZQ_Res_Handle h{};
        ASSERT_EQ(_ZQ_Engine_SessionCreateUnnamed(300, &h), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_SessionNotifyRegister(h, notifyA, const_cast<char *>(c.use)), ZQ_RSNoError);
        c.apply(h);
        // The drop succeeds in either case but ends only a session that is still unnamed. Ending
        // it runs its notification, hence one log entry for a dropped session and none for one
        // that stayed.
        ASSERT_EQ(_ZQ_Engine_SessionDropUnnamed(h), ZQ_RSNoError) << c.use;
        EXPECT_EQ(exists(h), c.named) << c.use;
        EXPECT_EQ(notified.size(), c.named ? 0u : 1u) << c.use;
        if (c.named) {
            std::string id = idOf(h);
            EXPECT_EQ(id.size(), 30u) << c.use;
            EXPECT_TRUE(findable(id)) << c.use;
            ASSERT_EQ(ZQ_Engine_SessionDestroy(h), ZQ_RSNoError);
        }
    }
    /* Before it is named, nothing finds it. */
    ZQ_Res_Handle h{};
    ASSERT_EQ(_ZQ_Engine_SessionCreateUnnamed(300, &h), ZQ_RSNoError);
    // A lookup of length 0 must not match a session that has no id yet, or a request without an id
    // could land in somebody's unnamed session.
    EXPECT_EQ(ZQ_Engine_SessionFind(0, "", nullptr, nullptr), ZQ_RSNotFound);
}

TEST_F(SessionTest, AtTheLimitTheLeastRecentlyUsedAnonymousSessionGoes)
{
    _ZQ_Engine_SessionLimitSet(3);
    ZQ_Res_Handle a, b, c, d, e, f;
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &a, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &b, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &c, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionNotifyRegister(b, notifyA, const_cast<char *>("b")), ZQ_RSNoError);
    /* a is used again, so b is now the least recently used. */
    std::string idA = idOf(a);
    ASSERT_TRUE(findable(idA));
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &d, nullptr), ZQ_RSNoError);
    EXPECT_FALSE(exists(b));
    EXPECT_EQ(notified, std::vector<std::string>{"A:b"});
    EXPECT_TRUE(exists(a) && exists(c) && exists(d));

    /* Sessions with a user are never pushed out: with none anonymous left
     * the table grows past the limit instead of refusing anybody. */
    for (ZQ_Res_Handle h : {a, c, d})
        ASSERT_EQ(ZQ_Engine_SessionSignOn(h, u"bob", u"pw"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &e, nullptr), ZQ_RSNoError);
    // Four sessions now exist with a limit of 3. Only e is anonymous, which makes it the one
    // candidate when the next session is created.
    EXPECT_TRUE(exists(a) && exists(c) && exists(d) && exists(e));
    /* A session whose user signed off is kept apart from the anonymous
     * ones, so that its sign-off holds: the next new session pushes out
     * e, the only anonymous one, and c stays. */
    ASSERT_EQ(ZQ_Engine_SessionSignOff(c), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &f, nullptr), ZQ_RSNoError);
    EXPECT_FALSE(exists(e));
    EXPECT_TRUE(exists(c));
    EXPECT_TRUE(exists(a) && exists(d) && exists(f));
}

TEST_F(SessionTest, TableGrowsPastItsFirstSize)
{
    // A limit of 0 switches pushing out off, so the table has to grow to hold three times its
    // first size.
    _ZQ_Engine_SessionLimitSet(0);
    std::vector<std::string> ids;
    for (int i = 0; i < 3 * ZQ_ENGINE_SESSION_MAX; i++) {
        const char *id = nullptr;
        ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, nullptr, &id), ZQ_RSNoError) << i;
        ids.push_back(id);
    }
    // The ids are looked up only after all the growth, since an entry lost while the table was
    // enlarged would show only then.
    for (const std::string &id : ids)
        ASSERT_TRUE(findable(id)) << id;
}

TEST_F(SessionTest, ElementsHaveTheirLimits)
{
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &h, nullptr), ZQ_RSNoError);
    const char *text = nullptr;
    ASSERT_EQ(ZQ_Engine_SessionGet(h, ZQ_ENGINE_SESSION_LANGUAGE, &text), ZQ_RSNoError);
    EXPECT_STREQ(text, "en");
    ASSERT_EQ(ZQ_Engine_SessionGet(h, ZQ_ENGINE_SESSION_CHARSET, &text), ZQ_RSNoError);
    EXPECT_STREQ(text, "");

    struct Case {
        int32_t element;
        std::string value;
        ZQ_RS expected;
    };
    // Each accepted value sits at its element's limit and the refused one is a character longer:
    // 15 and 16 for the charset, 7 and 8 for language and markup. The order matters, because the
    // check after the loop expects the 15 characters to have survived the refused 16.
    const Case cases[] = {
        {ZQ_ENGINE_SESSION_CHARSET, std::string(15, 'c'), ZQ_RSNoError},
        {ZQ_ENGINE_SESSION_CHARSET, std::string(16, 'c'), ZQ_RSBufferOverflow},
        {ZQ_ENGINE_SESSION_LANGUAGE, std::string(7, 'l'), ZQ_RSNoError},
        {ZQ_ENGINE_SESSION_LANGUAGE, std::string(8, 'l'), ZQ_RSBufferOverflow},
        {ZQ_ENGINE_SESSION_MARKUP, std::string(7, 'm'), ZQ_RSNoError},
        {ZQ_ENGINE_SESSION_MARKUP, std::string(8, 'm'), ZQ_RSBufferOverflow},
        {0, "x", ZQ_RSNotFound},
        {-4, "x", ZQ_RSNotFound},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZQ_Engine_SessionSet(h, c.element, c.value.c_str()), c.expected) << c.element << " " << c.value;
        if (c.expected == ZQ_RSNoError) {
            ASSERT_EQ(ZQ_Engine_SessionGet(h, c.element, &text), ZQ_RSNoError);
            EXPECT_EQ(std::string(text), c.value);
        }
    }
    /* A refused value leaves the old one. */
    ASSERT_EQ(ZQ_Engine_SessionGet(h, ZQ_ENGINE_SESSION_CHARSET, &text), ZQ_RSNoError);
    EXPECT_EQ(std::string(text), std::string(15, 'c'));
    EXPECT_EQ(ZQ_Engine_SessionGet(h, 5, &text), ZQ_RSNotFound);
}

TEST_F(SessionTest, UnrenewedSessionExpiresWithinOneSweepOfItsExpiry)
{
    // The clock is switched before the session is created, so that its expiry is counted on the
    // same clock that runFor advances.
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &h, nullptr), ZQ_RSNoError);
    runFor(299);
    EXPECT_TRUE(exists(h));
    // The expiry has passed, but a session goes only when a sweep comes by. With a sweep every 30
    // s it may still be there at 301 s and must be gone by 331 s, just over 300 + 30.
    runFor(2); /* 301 */
    EXPECT_TRUE(exists(h));
    runFor(30); /* 331 */
    EXPECT_FALSE(exists(h));
}

TEST_F(SessionTest, RenewedSessionNeverExpires)
{
    ZQ_Engine_ClockVirtual(TRUE);
    Renewal renewal{{}, 20}; /* at 60, 120, ... 1200 */
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &renewal.session, nullptr), ZQ_RSNoError);
    ZQ_Res_Handle timer;
    ASSERT_EQ(ZQ_Engine_TimerCreate(60, 0, renewTimer, &renewal, &timer), ZQ_RSNoError);
    // Goes 30 s past the last renewal at 1200 s, so a sweep falls after it. Without renewals the
    // session would have ended by 330 s.
    runFor(1230);
    EXPECT_TRUE(exists(renewal.session));
    EXPECT_EQ(renewal.left, 0);
    /* Renewals have stopped: gone within 300 + 30 seconds. */
    runFor(331);
    EXPECT_FALSE(exists(renewal.session));
}

/* Requests in progress hold their session: however long they take, it
 * does not expire (named or not yet named); its time runs on from the end
 * of the last of them, with what it had left. */
TEST_F(SessionTest, ARequestInProgressKeepsItsSessionTillItsEnd)
{
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Res_Handle named{}, unnamed{};
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 30, 0, &named, nullptr), ZQ_RSNoError);
    ASSERT_EQ(_ZQ_Engine_SessionCreateUnnamed(30, &unnamed), ZQ_RSNoError);
    /* Two requests on the named one, one on the other. */
    for (ZQ_Res_Handle h : {named, named, unnamed})
        _ZQ_Engine_SessionHold(h);
    // Far beyond the 30 s lifetime, so many sweeps pass over both sessions. Only the holds keep
    // them alive.
    runFor(600);
    EXPECT_TRUE(exists(named));
    EXPECT_TRUE(exists(unnamed));
    /* The first request on the named one ends: the other still holds it. */
    _ZQ_Engine_SessionRelease(named);
    // Holds are counted: two were taken on this session and one has been given back, so it must
    // still outlast another 600 s.
    runFor(600);
    EXPECT_TRUE(exists(named));
    for (ZQ_Res_Handle h : {named, unnamed})
        _ZQ_Engine_SessionRelease(h);
    // Both were held as soon as they were created, so each still has its full 30 s. They live at
    // 29 s after the release and are gone at 61 s, past the 30 s and one sweep.
    runFor(29);
    EXPECT_TRUE(exists(named));
    EXPECT_TRUE(exists(unnamed));
    runFor(32); /* 61 */
    EXPECT_FALSE(exists(named));
    EXPECT_FALSE(exists(unnamed));
    /* The handles of ended sessions are passed over. */
    _ZQ_Engine_SessionHold(named);
    _ZQ_Engine_SessionRelease(named);

    /* The time a request is in progress does not count, neither for nor
     * against the session: 240 s of its 300 s gone, then held for 10
     * minutes, it has its 60 s left after its release (and a sweep). */
    ZQ_Res_Handle used{};
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &used, nullptr), ZQ_RSNoError);
    runFor(240);
    _ZQ_Engine_SessionHold(used);
    runFor(600);
    EXPECT_TRUE(exists(used));
    _ZQ_Engine_SessionRelease(used);
    // The session had 300 - 240 = 60 s left when it was held. At 59 s after the release it is
    // still there, and at 91 s both the 60 s and a sweep of up to 30 s are over.
    runFor(59);
    EXPECT_TRUE(exists(used));
    runFor(32); /* 91 */
    EXPECT_FALSE(exists(used));
}

/* An anonymous session that a request holds is not pushed out to make room
 * for new sessions; once released it goes as any other. A user's further
 * sign-on beyond the user's limit ends the user's least recently used
 * session all the same, held or not, as a sign-off would. */
TEST_F(SessionTest, AnAnonymousSessionInUseIsNotPushedOutForNewOnes)
{
    _ZQ_Engine_SessionLimitSet(3);
    ZQ_Res_Handle a, b, c, d, e, f;
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &a, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &b, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &c, nullptr), ZQ_RSNoError);
    _ZQ_Engine_SessionHold(a);
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &d, nullptr), ZQ_RSNoError);
    EXPECT_TRUE(exists(a));
    // Session a is the least recently used, but its hold takes it out of the choice, so b goes in
    // its place.
    EXPECT_FALSE(exists(b));
    /* Every anonymous session held: the table grows past the limit. */
    _ZQ_Engine_SessionHold(c);
    _ZQ_Engine_SessionHold(d);
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &e, nullptr), ZQ_RSNoError);
    EXPECT_TRUE(exists(a) && exists(c) && exists(d) && exists(e));
    /* Released (the end of a request is a use), the least recently used
     * go as the table comes back to its limit: e, then a. */
    for (ZQ_Res_Handle h : {a, c, d})
        _ZQ_Engine_SessionRelease(h);
    // The releases count as uses, which makes the order e, a, c, d. The table holds four, so room
    // for f within the limit of 3 takes two removals, e and a, leaving c, d and f.
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &f, nullptr), ZQ_RSNoError);
    EXPECT_FALSE(exists(e));
    EXPECT_FALSE(exists(a));
    EXPECT_TRUE(exists(c) && exists(d) && exists(f));

    // The limit on all sessions is lifted first, so that the sessions ending below can only do so
    // through the limit of one session for each user.
    _ZQ_Engine_SessionLimitSet(0);
    _ZQ_Engine_SessionUserLimitSet(1);
    ZQ_Res_Handle first, second, third;
    for (ZQ_Res_Handle *h : {&first, &second, &third})
        ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, h, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionSignOn(first, u"bob", u"pw"), ZQ_RSNoError);
    _ZQ_Engine_SessionHold(first);
    ASSERT_EQ(ZQ_Engine_SessionSignOn(second, u"bob", u"pw"), ZQ_RSNoError);
    EXPECT_FALSE(exists(first));
    expectSignedOn(second, u"bob", 0);
    // The session ended while it was held, so this late release finds nothing and must not disturb
    // the session that took over the sign-on.
    _ZQ_Engine_SessionRelease(first);
    _ZQ_Engine_SessionHold(second);
    ASSERT_EQ(ZQ_Engine_SessionSignOn(third, u"bob", u"pw"), ZQ_RSNoError);
    EXPECT_FALSE(exists(second));
    expectSignedOn(third, u"bob", 0);
    _ZQ_Engine_SessionRelease(second);
}

/* A hold keeps off the expiry only: a session in use is signed off, and
 * ended by a destroy or the engine's stop, as any; its request's release
 * then finds nothing. */
TEST_F(SessionTest, ASessionInUseStillSignsOffAndEnds)
{
    ZQ_Res_Handle h, g;
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &h, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &g, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionSignOn(h, u"bob", u"pw"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionNotifyRegister(h, notifyA, const_cast<char *>("h")), ZQ_RSNoError);
    _ZQ_Engine_SessionHold(h);
    _ZQ_Engine_SessionHold(g);
    ASSERT_EQ(ZQ_Engine_SessionSignOff(h), ZQ_RSNoError);
    uint8_t signedOn = 1;
    ASSERT_EQ(ZQ_Engine_SessionInfo(h, nullptr, nullptr, nullptr, &signedOn, nullptr, nullptr, nullptr),
              ZQ_RSNoError);
    EXPECT_EQ(signedOn, 0);
    EXPECT_EQ(storeSignOffs, 1);
    ASSERT_EQ(ZQ_Engine_SessionDestroy(h), ZQ_RSNoError);
    EXPECT_FALSE(exists(h));
    EXPECT_EQ(notified, std::vector<std::string>{"A:h"});
    _ZQ_Engine_SessionRelease(h);
    // Ends the sessions but leaves the library running, so the _ZQ_Engine_SessionDestroyAll in
    // TearDown still succeeds. g is held at this point and ends all the same.
    ASSERT_EQ(_ZQ_Engine_SessionsEnd(), ZQ_RSNoError);
    EXPECT_FALSE(exists(g));
    _ZQ_Engine_SessionRelease(g);
}

TEST_F(SessionTest, NotificationsRunNewestFirstOnDestroy)
{
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &h, nullptr), ZQ_RSNoError);
    // Arrays and not literals, because the tag is a pointer to non-const data. Being static they
    // last as long as the session that refers to them.
    static char one[] = "1", two[] = "2", three[] = "3";
    ASSERT_EQ(ZQ_Engine_SessionNotifyRegister(h, notifyA, one), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionNotifyRegister(h, notifyB, three), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionNotifyRegister(h, notifyA, two), ZQ_RSNoError);
    void *tag = nullptr;
    ASSERT_EQ(ZQ_Engine_SessionNotifyTag(h, notifyA, &tag), ZQ_RSNoError);
    // notifyA is registered twice, and the query gives the tag of the newer registration. The
    // pointers themselves are compared, so the tag must come back unchanged.
    EXPECT_EQ(tag, two);

    /* Deregistering removes the newest without calling it. */
    ASSERT_EQ(ZQ_Engine_SessionNotifyDeregister(h, notifyB), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_SessionNotifyDeregister(h, notifyB), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_SessionNotifyTag(h, notifyB, &tag), ZQ_RSNotFound);
    EXPECT_TRUE(notified.empty());

    ASSERT_EQ(ZQ_Engine_SessionDestroy(h), ZQ_RSNoError);
    // With notifyB taken out, the two notifyA registrations remain and run in reverse order of
    // registration: 2 before 1.
    EXPECT_EQ(notified, (std::vector<std::string>{"A:2", "A:1"}));
    EXPECT_NE(ZQ_Engine_SessionDestroy(h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_SessionNotifyRegister(h, notifyA, one), ZQ_RSNotFound);
}

TEST_F(SessionTest, ExpiryAndPowerEventsRunNotifications)
{
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Res_Handle shortLived, other;
    // A lifetime of 0 is accepted and does not mean unlimited: the session ends at the first
    // sweep, within the 31 s run below, while the one with 3000 s stays.
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 0, 0, &shortLived, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 3000, 0, &other, nullptr), ZQ_RSNoError);
    static char s[] = "short", o[] = "other";
    ASSERT_EQ(ZQ_Engine_SessionNotifyRegister(shortLived, notifyA, s), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionNotifyRegister(other, notifyA, o), ZQ_RSNoError);
    runFor(31);
    EXPECT_EQ(notified, (std::vector<std::string>{"A:short"}));
    // The shutdown event ends the remaining session long before its expiry and runs its
    // notification on the way, just as the sweep did for the first.
    ASSERT_EQ(ZQ_Engine_SuspendNotifyAll(ZQ_ENGINE_SUSPEND_SHUTDOWN), ZQ_RSNoError);
    EXPECT_EQ(notified, (std::vector<std::string>{"A:short", "A:other"}));
    EXPECT_FALSE(exists(other));
}

TEST_F(SessionTest, SignOnTakesUserDetails)
{
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &h, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionSignOn(h, u"alice", u"secret"), ZQ_RSNoError);
    ZQ_Res_Handle user = expectSignedOn(h, u"alice", 1);
    const char *lang = nullptr;
    ASSERT_EQ(ZQ_Engine_SessionGet(h, ZQ_ENGINE_SESSION_LANGUAGE, &lang), ZQ_RSNoError);
    // Taken from alice's entry in the store, replacing the language the session started with.
    EXPECT_STREQ(lang, "de");
    uint8_t userSignedOn = 0;
    ASSERT_EQ(ZQ_Engine_UserQuery(user, nullptr, &userSignedOn, nullptr, nullptr), ZQ_RSNoError);
    EXPECT_EQ(userSignedOn, 1);

    /* Signing on again signs the first user off. */
    ASSERT_EQ(ZQ_Engine_SessionSignOn(h, u"bob", u"pw"), ZQ_RSNoError);
    EXPECT_EQ(storeSignOffs, 1);
    // The first user's handle is dead once bob has taken the session. The lookup has to fail in
    // the engine, as the scripted store would still answer for that handle.
    EXPECT_NE(ZQ_Engine_UserQuery(user, nullptr, nullptr, nullptr, nullptr), ZQ_RSNoError);
    expectSignedOn(h, u"bob", 0);

    /* A failed sign-on leaves the session as it was: bob's, his id
     * unchanged. */
    const char *before = nullptr;
    ASSERT_EQ(ZQ_Engine_SessionInfo(h, &before, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), ZQ_RSNoError);
    const std::string id = before;
    EXPECT_EQ(ZQ_Engine_SessionSignOn(h, u"alice", u"wrong"), ZQ_RSNotAuthenticated);
    // Still 1: the new user is checked before the old one is signed off. In the other order a
    // mistyped password would cost bob his sign-on.
    EXPECT_EQ(storeSignOffs, 1);
    expectSignedOn(h, u"bob", 0);
    const char *after = nullptr;
    ASSERT_EQ(ZQ_Engine_SessionInfo(h, &after, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), ZQ_RSNoError);
    EXPECT_EQ(id, after);
}

TEST_F(SessionTest, SignOffAndDestroySignTheUserOff)
{
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &h, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionSignOn(h, u"bob", u"pw"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionSignOff(h), ZQ_RSNoError);
    EXPECT_EQ(storeSignOffs, 1);
    // Signing off with nobody signed on succeeds and does not reach the store, so the count stays
    // at 1. The destroy below then adds the second sign-off for the renewed sign-on.
    ASSERT_EQ(ZQ_Engine_SessionSignOff(h), ZQ_RSNoError);
    EXPECT_EQ(storeSignOffs, 1);
    ASSERT_EQ(ZQ_Engine_SessionSignOn(h, u"bob", u"pw"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionDestroy(h), ZQ_RSNoError);
    EXPECT_EQ(storeSignOffs, 2);
}

TEST_F(SessionTest, CreateForSignedOnUser)
{
    ZQ_Res_Handle user;
    uint8_t admin = 0;
    ASSERT_EQ(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"alice", u"secret", &user, &admin), ZQ_RSNoError);
    ZQ_Res_Handle h;
    const char *id = nullptr;
    ASSERT_EQ(ZQ_Engine_SessionCreate(&user, 300, 0, &h, &id), ZQ_RSNoError);
    ZQ_Res_Handle taken = expectSignedOn(h, u"alice", 1);
    // Both halves match, so the session carries the very handle it was given and does not sign the
    // user on a second time. The caller must not release that handle afterwards.
    EXPECT_EQ(taken.l1, user.l1);
    EXPECT_EQ(taken.l2, user.l2);
    uint8_t foundSignedOn = 0;
    ASSERT_EQ(ZQ_Engine_SessionFind(30, id, nullptr, &foundSignedOn), ZQ_RSNoError);
    EXPECT_EQ(foundSignedOn, 1);
    /* The session owns the user handle: destroying it signs the user off. */
    ASSERT_EQ(ZQ_Engine_SessionDestroy(h), ZQ_RSNoError);
    EXPECT_EQ(storeSignOffs, 1);
}

TEST_F(SessionTest, CreateForUserNotSignedOnLeavesNoSession)
{
    const ZQ_WCHAR *name = nullptr;
    ZQ_Engine_TableUserEntry *info = nullptr;
    ZQ_Res_Handle items{}, user{};
    // Finding bob gives a store handle with l2 = 2, which fakeQuery reports as not signed on. That
    // is what makes the creation below fail with ZQ_RSWrongState.
    ASSERT_EQ(ZQ_Engine_UserFind(ZQ_Res_Handle{0, 0}, u"bob", 0, &name, &info, &items, &user), ZQ_RSNoError);
    ZQ_Res_Handle h{};
    const char *id = nullptr;
    EXPECT_EQ(ZQ_Engine_SessionCreate(&user, 300, 0, &h, &id), ZQ_RSWrongState);
    EXPECT_EQ(id, nullptr);
    // Starts at a value that cannot be right, so a 0 proves that the query wrote it. The count
    // covers all session resources, which is why this test creates no other session.
    uint32_t used = 99;
    ASSERT_EQ(ZQ_Res_TypeQuery(ZQ_RES_TYPE_SESSION, nullptr, nullptr, &used), ZQ_RSNoError);
    EXPECT_EQ(used, 0u);
    // After the refused creation the user handle still belongs to the caller, who has to release
    // it. The release also makes the handle stale for the next check.
    EXPECT_EQ(ZQ_Engine_UserRelease(user, 0), ZQ_RSNoError);

    /* A stale user handle gives its lookup status, again without a session. */
    EXPECT_EQ(ZQ_Engine_SessionCreate(&user, 300, 0, &h, nullptr), ZQ_RSNotFound);
    ASSERT_EQ(ZQ_Res_TypeQuery(ZQ_RES_TYPE_SESSION, nullptr, nullptr, &used), ZQ_RSNoError);
    EXPECT_EQ(used, 0u);
}

TEST_F(SessionTest, RemovedUserStoreEndsTheSignOn)
{
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &h, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionSignOn(h, u"bob", u"pw"), ZQ_RSNoError);
    // Removing the store signs bob off through fakeSignOff, while the session itself lives on
    // without a user. The later destroy must not sign him off again, so the count stays at 1.
    ASSERT_EQ(ZQ_Engine_UserHandlerRemove(store), ZQ_RSNoError);
    uint8_t signedOn = 1;
    // Filled with ones so that the check for 0 shows the query clearing the handle, not merely
    // leaving it alone.
    ZQ_Res_Handle user{1, 1};
    ASSERT_EQ(ZQ_Engine_SessionInfo(h, nullptr, nullptr, nullptr, &signedOn, nullptr, nullptr, &user), ZQ_RSNoError);
    EXPECT_EQ(signedOn, 0);
    EXPECT_EQ(user.l1, 0u);
    EXPECT_EQ(storeSignOffs, 1);
    ASSERT_EQ(ZQ_Engine_SessionDestroy(h), ZQ_RSNoError);
    EXPECT_EQ(storeSignOffs, 1);
    // Puts the store back and renews the store handle, as TearDown removes the handler and expects
    // that to succeed.
    ASSERT_EQ(ZQ_Engine_UserHandlerAdd(nullptr, fakeFind, fakeRelease, nullptr, fakeSignOn, fakeQuery, nullptr,
                                       fakeSignOff, &store),
              ZQ_RSNoError);
}

TEST_F(SessionTest, StaleHandlesAndStoppedComponent)
{
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &h, nullptr), ZQ_RSNoError);
    // The handle is a plain value, so a copy outlives the session. The engine must answer it with
    // ZQ_RSNotFound and not act on an ended session.
    ZQ_Res_Handle copy = h;
    ASSERT_EQ(ZQ_Engine_SessionDestroy(h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_SessionUpdate(copy, 10, 0, nullptr), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_SessionSignOff(copy), ZQ_RSNotFound);

    ASSERT_EQ(_ZQ_Engine_SessionLibStop(), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &h, nullptr), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_SessionFind(3, "ABC", nullptr, nullptr), ZQ_RSNotInitialized);
    EXPECT_EQ(_ZQ_Engine_SessionDestroyAll(), ZQ_RSNotInitialized);
    // Started again because TearDown destroys all sessions and expects ZQ_RSNoError, which a
    // stopped library does not give.
    ASSERT_EQ(_ZQ_Engine_SessionLibStart(), ZQ_RSNoError);
}

TEST(SessionStart, LongDefaultLanguageFailsTheStart)
{
    /* A configuration of its own, so that the changed language is not
     * written back where other tests read it. */
    char dir[] = "/tmp/zq_session_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string config = std::string(dir) + "/session.cfg";
    writeTestConfig(config.c_str());
    ZQ_Engine_Component *session = _ZQ_Engine_ComponentFind("Session");
    const ZQ_Engine_Component saved = *session;
    // With no start function in the table the engine comes up without sessions, leaving the test
    // to call _ZQ_Engine_SessionLibStart itself and see its status. The whole entry was saved
    // above because the table is shared with the other tests.
    session->start = nullptr;
    ZQ_Engine_HTTPAnyPort(TRUE); /* the HTTP server on a port no other test holds */
    ASSERT_EQ(_ZQ_Engine_LibStart(config.c_str()), ZQ_RSNoError);
    ZQ_Engine_ConfigSetString("/engine/dictionary/default_language", "toolong8");
    // "toolong8" has 8 characters, one more than a session's language can hold, so the start is
    // refused instead of cutting the value short. The failed start leaves nothing in the way of
    // the second one below, which succeeds with "tlh".
    EXPECT_EQ(_ZQ_Engine_SessionLibStart(), ZQ_RSInvalidParameter);
    ZQ_Engine_ConfigSetString("/engine/dictionary/default_language", "tlh");
    ASSERT_EQ(_ZQ_Engine_SessionLibStart(), ZQ_RSNoError);
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &h, nullptr), ZQ_RSNoError);
    const char *lang = nullptr;
    ASSERT_EQ(ZQ_Engine_SessionGet(h, ZQ_ENGINE_SESSION_LANGUAGE, &lang), ZQ_RSNoError);
    EXPECT_STREQ(lang, "tlh");
    // The test started this library by hand, so it also stops it by hand, before the engine
    // underneath is stopped.
    ASSERT_EQ(_ZQ_Engine_SessionLibStop(), ZQ_RSNoError);
    EXPECT_EQ(_ZQ_Engine_LibStop(), ZQ_RSNoError);
    ZQ_Engine_HTTPAnyPort(FALSE);
    *session = saved;
    // The file goes first, since rmdir removes only an empty folder.
    unlink(config.c_str());
    rmdir(dir);
}

}  // namespace
