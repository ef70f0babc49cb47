/* The user store keeps the users signed on as they are stored: a change of
 * a user's rights reaches the handles of the user's sign-ons at once; a
 * deletion, a deactivation or a password that someone else sets ends them
 * (the handle through which the user changed their own password stays, and
 * so do sign-ons made on the user's behalf without a password). No commit
 * or delete leaves the installation without an active administrator. */
#include <string.h>

#include "store_engine.h"
#include "zq_facade.h"

namespace {

using namespace store_test;

class UserSignOns : public StoreEngine {
protected:
    UserSignOns() : StoreEngine({ZQ_USER_MODULE}) {}

    void SetUp() override
    {
        StoreEngine::SetUp();
        startEngine();
        const ZQ_WCHAR *password = nullptr;
        ASSERT_TRUE(ZQ_Engine_ConfigGetWString("/module/users/admin_password", &password));
        admin = signedOn(u"Administrator", password);
        addUser(admin, u"alice", u"a");
    }

    /* The user handle as the user layer reports it now. */
    struct Now {
        bool signedOn;
        bool administrator;
    };
    static Now now(ZQ_Res_Handle user)
    {
        uint8_t on = 0;
        ZQ_Engine_TableUserEntry *info = nullptr;
        EXPECT_EQ(ZQ_Engine_UserQuery(user, nullptr, &on, &info, nullptr), ZQ_RSNoError);
        return Now{on != 0, info != nullptr && info->administrator != 0};
    }

    /* Finds the stored user through the administrator, lets change edit
     * the held entry (and set a password through the handle) and releases
     * it with the code given; the release's status. */
    template <typename Change>
    ZQ_RS edit(ZQ_Res_Handle by, const std::u16string &name, uint16_t commit, Change change)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableUserEntry *info = nullptr;
        ZQ_RS rs = ZQ_Engine_UserFind(by, name.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, &info, nullptr, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        change(h, info);
        return ZQ_Engine_UserRelease(h, commit);
    }

    ZQ_Res_Handle admin{0, 0};
};

const auto kNothing = [](ZQ_Res_Handle, ZQ_Engine_TableUserEntry *) {};

TEST_F(UserSignOns, RightsAndStateReachTheSignedOnHandlesAtOnce)
{
    const ZQ_Res_Handle alice = signedOn(u"alice", u"a");
    const ZQ_Res_Handle other = signedOn(u"alice", u"a");
    ZQ_Res_Handle forHer{0, 0};
    ASSERT_EQ(signOn(u"alice", nullptr, &forHer, admin), ZQ_RSNoError) << "signed on on her behalf";
    EXPECT_FALSE(now(alice).administrator);

    ASSERT_EQ(edit(admin, u"alice", ZQ_ENGINE_RELEASE_COMMIT,
                   [](ZQ_Res_Handle, ZQ_Engine_TableUserEntry *e) { e->administrator = 1; }),
              ZQ_RSNoError);
    for (ZQ_Res_Handle h : {alice, other, forHer}) {
        EXPECT_TRUE(now(h).signedOn);
        EXPECT_TRUE(now(h).administrator) << "made an administrator";
    }
    /* Now an administrator, she finds users; taken back, she does not. */
    ZQ_Res_Handle found{0, 0};
    ASSERT_EQ(ZQ_Engine_UserFind(alice, u"Administrator", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &found),
              ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserRelease(found, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    ASSERT_EQ(edit(admin, u"alice", ZQ_ENGINE_RELEASE_COMMIT,
                   [](ZQ_Res_Handle, ZQ_Engine_TableUserEntry *e) { e->administrator = 0; }),
              ZQ_RSNoError);
    EXPECT_FALSE(now(alice).administrator);
    EXPECT_EQ(ZQ_Engine_UserFind(alice, u"Administrator", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &found),
              ZQ_RSNotAuthorized);

    /* An abandoned change changes nothing. */
    ASSERT_EQ(edit(admin, u"alice", ZQ_ENGINE_RELEASE_ABANDON,
                   [](ZQ_Res_Handle, ZQ_Engine_TableUserEntry *e) { e->inactive = 1; }),
              ZQ_RSNoError);
    EXPECT_TRUE(now(alice).signedOn);

    /* Deactivated: every sign-on of hers has ended, on her behalf too. */
    ASSERT_EQ(edit(admin, u"alice", ZQ_ENGINE_RELEASE_COMMIT,
                   [](ZQ_Res_Handle, ZQ_Engine_TableUserEntry *e) { e->inactive = 1; }),
              ZQ_RSNoError);
    for (ZQ_Res_Handle h : {alice, other, forHer})
        EXPECT_FALSE(now(h).signedOn);
    EXPECT_TRUE(now(admin).signedOn) << "others' sign-ons stay";
    for (ZQ_Res_Handle h : {alice, other, forHer})
        EXPECT_EQ(ZQ_Engine_UserSignOff(h), ZQ_RSNoError) << "an ended sign-on is signed off as ever";
}

TEST_F(UserSignOns, ADeletedUsersSignOnsEndAndANewUserOfTheNameTakesNoneOver)
{
    const ZQ_Res_Handle alice = signedOn(u"alice", u"a");
    ASSERT_EQ(edit(admin, u"alice", ZQ_ENGINE_RELEASE_DELETE, kNothing), ZQ_RSNoError);
    EXPECT_FALSE(now(alice).signedOn);
    addUser(admin, u"alice", u"a");
    EXPECT_FALSE(now(alice).signedOn) << "the new alice is somebody else";
    const ZQ_Res_Handle again = signedOn(u"alice", u"a");
    EXPECT_TRUE(now(again).signedOn);
    EXPECT_EQ(ZQ_Engine_UserSignOff(alice), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserSignOff(again), ZQ_RSNoError);
}

/* A password set by someone else ends the user's sign-ons with a password;
 * the user's own change keeps the handle that made it. */
TEST_F(UserSignOns, APasswordSetBySomeoneElseEndsTheOtherSignOns)
{
    ZQ_Res_Handle alice = signedOn(u"alice", u"a");
    ZQ_Res_Handle forHer{0, 0};
    ASSERT_EQ(signOn(u"alice", nullptr, &forHer, admin), ZQ_RSNoError);
    ASSERT_EQ(edit(admin, u"alice", ZQ_ENGINE_RELEASE_COMMIT,
                   [](ZQ_Res_Handle h, ZQ_Engine_TableUserEntry *) { ZQ_Engine_UserPassword(h, u"b"); }),
              ZQ_RSNoError);
    EXPECT_FALSE(now(alice).signedOn);
    EXPECT_TRUE(now(forHer).signedOn) << "no password was checked for it";
    EXPECT_EQ(ZQ_Engine_UserSignOff(alice), ZQ_RSNoError);

    /* Her own change through her sign-on's handle: the other one ends. */
    alice = signedOn(u"alice", u"b");
    const ZQ_Res_Handle phone = signedOn(u"alice", u"b");
    ASSERT_EQ(ZQ_Engine_UserPassword(alice, u"c"), ZQ_RSNoError);
    EXPECT_TRUE(now(alice).signedOn);
    EXPECT_FALSE(now(phone).signedOn);
    ZQ_Res_Handle h{0, 0};
    EXPECT_EQ(signOn(u"alice", u"c", &h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserSignOff(h), ZQ_RSNoError);

    /* An administrator who sets their own password on the users' records
     * keeps the sign-on that did it. */
    const ZQ_WCHAR *password = nullptr;
    ASSERT_TRUE(ZQ_Engine_ConfigGetWString("/module/users/admin_password", &password));
    const ZQ_Res_Handle elsewhere = signedOn(u"Administrator", password);
    ASSERT_EQ(edit(admin, u"Administrator", ZQ_ENGINE_RELEASE_COMMIT,
                   [](ZQ_Res_Handle held, ZQ_Engine_TableUserEntry *) { ZQ_Engine_UserPassword(held, u"new"); }),
              ZQ_RSNoError);
    EXPECT_TRUE(now(admin).signedOn);
    EXPECT_FALSE(now(elsewhere).signedOn);
    for (ZQ_Res_Handle s : {alice, phone, forHer, elsewhere})
        EXPECT_EQ(ZQ_Engine_UserSignOff(s), ZQ_RSNoError);
}

/* Whatever the path, the last active administrator stays one: such a
 * commit or delete is refused with ZQ_RSNotAllowed and writes nothing. */
TEST_F(UserSignOns, NoChangeLeavesNoActiveAdministrator)
{
    addUser(admin, u"second", u"s", 1);
    const ZQ_Res_Handle second = signedOn(u"second", u"s");
    struct Step {
        const char *label;
        const ZQ_Res_Handle *by;
        const char16_t *user;
        uint16_t commit;
        void (*change)(ZQ_Res_Handle, ZQ_Engine_TableUserEntry *);
        ZQ_RS expected;
    } steps[] = {
        {"an inactive administrator is no active one", &admin, u"alice", ZQ_ENGINE_RELEASE_COMMIT,
         [](ZQ_Res_Handle, ZQ_Engine_TableUserEntry *e) {
             e->administrator = 1;
             e->inactive = 1;
         },
         ZQ_RSNoError},
        {"the first of two takes the second's rights", &admin, u"second", ZQ_ENGINE_RELEASE_COMMIT,
         [](ZQ_Res_Handle, ZQ_Engine_TableUserEntry *e) { e->administrator = 0; }, ZQ_RSNoError},
        {"the last one loses its rights", &admin, u"Administrator", ZQ_ENGINE_RELEASE_COMMIT,
         [](ZQ_Res_Handle, ZQ_Engine_TableUserEntry *e) { e->administrator = 0; }, ZQ_RSNotAllowed},
        {"the last one made inactive", &admin, u"Administrator", ZQ_ENGINE_RELEASE_COMMIT,
         [](ZQ_Res_Handle, ZQ_Engine_TableUserEntry *e) { e->inactive = 1; }, ZQ_RSNotAllowed},
        {"the last one deleted", &admin, u"Administrator", ZQ_ENGINE_RELEASE_DELETE,
         [](ZQ_Res_Handle, ZQ_Engine_TableUserEntry *) {}, ZQ_RSNotAllowed},
        {"other changes of the last one", &admin, u"Administrator", ZQ_ENGINE_RELEASE_COMMIT,
         [](ZQ_Res_Handle, ZQ_Engine_TableUserEntry *e) { e->comment[0] = u'x'; }, ZQ_RSNoError},
        {"the one made plain asks back", &second, u"Administrator", ZQ_ENGINE_RELEASE_COMMIT,
         [](ZQ_Res_Handle, ZQ_Engine_TableUserEntry *e) { e->administrator = 0; }, ZQ_RSNotAuthorized},
        {"an active administrator again", &admin, u"alice", ZQ_ENGINE_RELEASE_COMMIT,
         [](ZQ_Res_Handle, ZQ_Engine_TableUserEntry *e) { e->inactive = 0; }, ZQ_RSNoError},
        {"then the first may go", &admin, u"Administrator", ZQ_ENGINE_RELEASE_COMMIT,
         [](ZQ_Res_Handle, ZQ_Engine_TableUserEntry *e) { e->administrator = 0; }, ZQ_RSNoError},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.label);
        ZQ_Engine_TableUserEntry before;
        ASSERT_EQ(userEntry(admin, s.user, &before), ZQ_RSNoError);
        EXPECT_EQ(edit(*s.by, s.user, s.commit, s.change), s.expected);
        if (s.expected != ZQ_RSNoError) {
            ZQ_Engine_TableUserEntry after;
            ASSERT_EQ(userEntry(admin, s.user, &after), ZQ_RSNoError) << "still there";
            EXPECT_EQ(memcmp(&before, &after, sizeof before), 0) << "nothing written";
        }
    }
    EXPECT_EQ(ZQ_Engine_UserSignOff(second), ZQ_RSNoError);
}

}  // namespace
