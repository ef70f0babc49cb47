/* The user store on the database module across restarts of the engine:
 * the administrator is made at the first connect only, and users with their
 * sign-on bookkeeping and items outlive the engine. */
#include <string.h>

#include "store_engine.h"
#include "zq_message.h"

namespace {

using namespace store_test;

// Loads the user module together with the SQLite module, so the users are kept in a database file
// and not in memory. That lets one test stop the engine, start it again and see what an earlier
// run stored.
class UserRestart : public StoreEngine {
protected:
    UserRestart() : StoreEngine({ZQ_USER_MODULE, ZQ_SQLITE_MODULE}) {}

    // Must run before the start that is to use the password. Both calls name the same database
    // file, which is why the second run opens the first run's users. The password goes into the
    // XML as it is, so it must hold no quote or markup characters.
    void configureAdmin(const std::string &password)
    {
        configure("<database><file type='string' value='users.db'/></database>"
                  "<users><admin_password type='wstring' value='" +
                  password + "'/></users>");
    }
};

const uint32_t kItem = 0x00120000;

TEST_F(UserRestart, UsersOutliveTheEngineAndTheAdministratorIsMadeOnce)
{
    configureAdmin("first");
    startEngine(false);
    ZQ_Res_Handle admin = signedOn(u"Administrator", u"first");
    addUser(admin, u"alice", u"wonder");
    ZQ_Res_Handle h{0, 0};
    ZQ_Res_Handle items{0, 0};
    ZQ_Engine_TableUserEntry *info = nullptr;
    ASSERT_EQ(ZQ_Engine_UserFind(admin, u"alice", ZQ_ENGINE_FIND_EXACT, nullptr, &info, &items, &h), ZQ_RSNoError);
    // Three bytes, so the terminating zero is copied too. The edit is made in the held entry and
    // reaches the store with the commit below.
    memcpy(info->language, "nl", 3);
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(items, kItem, "kept"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    // Leaves one failed attempt on alice's entry, which the next run must still find.
    EXPECT_EQ(signOn(u"alice", u"wrong", &h), ZQ_RSNotAuthenticated);
    /* Renamed while stopped: the stored administrator stays as it is. */
    stopEngine();
    configureAdmin("second");

    startEngine(false);
    ZQ_Res_Handle other{0, 0};
    EXPECT_EQ(signOn(u"Administrator", u"second", &other), ZQ_RSNotAuthenticated);
    admin = signedOn(u"Administrator", u"first");
    ZQ_Engine_TableUserEntry e;
    ASSERT_EQ(userEntry(admin, u"Administrator", &e), ZQ_RSNoError);
    EXPECT_EQ(std::u16string(e.comment), u"Generated during installation");
    EXPECT_EQ(e.failedLogonAttempts, 0u) << "the failed check above, then reset by the success";
    EXPECT_NE(e.lastLogon.secs, 0u);

    ASSERT_EQ(ZQ_Engine_UserFind(admin, u"alice", ZQ_ENGINE_FIND_EXACT, nullptr, &info, &items, &h), ZQ_RSNoError);
    EXPECT_STREQ(info->language, "nl");
    EXPECT_EQ(info->failedLogonAttempts, 1u);
    uint32_t count = 0;
    ZQ_Message_Item *list = nullptr;
    ASSERT_EQ(ZQ_Engine_MessageItemsGet(items, 0, &count, &list), ZQ_RSNoError);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(static_cast<const char *>(list[0].value), "kept");
    ASSERT_EQ(ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);

    /* The sign-on bookkeeping rewrites the entry only: the items stay. */
    ZQ_Res_Handle alice = signedOn(u"alice", u"wonder");
    // Set through a sign-on's handle, the password is stored without a release or commit, so the
    // next run must ask for the new one.
    ASSERT_EQ(ZQ_Engine_UserPassword(alice, u"land"), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserSignOff(alice), ZQ_RSNoError);
    stopEngine();

    startEngine(false);
    admin = signedOn(u"Administrator", u"first");
    // This refused attempt raises alice's count to 1; the good sign-on after it sets the count to
    // 0 before her entry is read.
    EXPECT_EQ(signOn(u"alice", u"wonder", &h), ZQ_RSNotAuthenticated);
    alice = signedOn(u"alice", u"land");
    ASSERT_EQ(ZQ_Engine_UserFind(admin, u"alice", ZQ_ENGINE_FIND_EXACT, nullptr, &info, &items, &h), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageItemsGet(items, 0, &count, &list), ZQ_RSNoError);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(info->failedLogonAttempts, 0u);
    ASSERT_EQ(ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
}

}  // namespace
