/* The journal store loaded with the user and file stores through the engine
 * library, on the in-memory back-end and on the database module: a user's
 * entries walked newest first and never past them, the engine's journal
 * write on top of the store's mode 7, and the delete that takes the entry's
 * stored file along. */
#include <dlfcn.h>
#include <string.h>

#include <string>
#include <vector>

#include "store_engine.h"
#include "zq_facade.h"
#include "zq_file.h"
#include "zq_message.h"
#include "zq_module.h"
#include "zq_res.h"

/* Times compare and print by seconds and microseconds. */
bool operator==(ZQ_Time a, ZQ_Time b)
{
    return a.secs == b.secs && a.msecs == b.msecs;
}

std::ostream &operator<<(std::ostream &os, ZQ_Time t)
{
    return os << t.secs << "." << t.msecs;
}

namespace {

using namespace store_test;

const uint32_t kItem = 0x00120000;

ZQ_Time at(int32_t secs, int32_t usecs = 0)
{
    return ZQ_Time{secs, usecs};
}

class JournalStore : public StoreEngine {
protected:
    explicit JournalStore(bool sqlite = false)
        : StoreEngine(sqlite ? std::vector<std::string>{ZQ_USER_MODULE, ZQ_FILE_MODULE, ZQ_JOURNAL_MODULE,
                                                        ZQ_SQLITE_MODULE}
                             : std::vector<std::string>{ZQ_USER_MODULE, ZQ_FILE_MODULE, ZQ_JOURNAL_MODULE}),
          sqlite_(sqlite)
    {
    }

    void SetUp() override
    {
        StoreEngine::SetUp();
        configure("<database><file type='string' value='journal.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>");
        startEngine(!sqlite_);
        ASSERT_NO_FATAL_FAILURE(signOnUsers(&admin, &alice, &bob));
    }

    /* Journals an event with a subject and one item through the engine;
     * the time written. */
    ZQ_Time journal(ZQ_Res_Handle user, ZQ_Time time, const char *subject = "s", const char *file = "")
    {
        ZQ_Engine_TableJournalEntry info{};
        info.type = 2;
        for (size_t i = 0; subject[i] && i + 1 < 256; i++)
            info.subject[i] = static_cast<unsigned char>(subject[i]);
        snprintf(info.file, sizeof info.file, "%s", file);
        const ZQ_Message_Item item{kItem, static_cast<uint16_t>(strlen(subject) + 1), subject};
        EXPECT_EQ(ZQ_Engine_Journal(user, &time, &info, 1, &item), ZQ_RSNoError);
        return time;
    }

    /* Finds and abandons: the time found, or {-1, -1} with the status. */
    ZQ_Time look(ZQ_Res_Handle caller, const ZQ_WCHAR *user, ZQ_Time time, uint32_t flags, ZQ_RS *status = nullptr,
                 std::u16string *foundUser = nullptr)
    {
        ZQ_Res_Handle h{0, 0};
        const ZQ_WCHAR *name = nullptr;
        ZQ_Time found{-1, -1};
        ZQ_RS rs = ZQ_Engine_JournalFind(caller, user, &time, flags, &name, &found, nullptr, nullptr, &h);
        if (status)
            *status = rs;
        if (rs != ZQ_RSNoError)
            return ZQ_Time{-1, -1};
        if (foundUser)
            *foundUser = name;
        EXPECT_EQ(ZQ_Engine_JournalRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        return found;
    }

    /* The caller's walk from mode 1 on with mode 3. */
    std::vector<ZQ_Time> walk(ZQ_Res_Handle caller, const ZQ_WCHAR *user = nullptr)
    {
        std::vector<ZQ_Time> out;
        ZQ_RS rs;
        ZQ_Time t = look(caller, user, at(0), ZQ_ENGINE_FIND_FIRST, &rs);
        while (rs == ZQ_RSNoError) {
            out.push_back(t);
            t = look(caller, user, t, ZQ_ENGINE_FIND_NEXT, &rs);
        }
        EXPECT_EQ(rs, ZQ_RSNotFound);
        return out;
    }

    bool exists(const ZQ_WCHAR *user, ZQ_Time time)
    {
        ZQ_RS rs;
        look(admin, user, time, ZQ_ENGINE_FIND_EXACT, &rs);
        EXPECT_TRUE(rs == ZQ_RSNoError || rs == ZQ_RSNotFound) << ZQ_RS_ToString(rs);
        return rs == ZQ_RSNoError;
    }

    bool sqlite_;
    ZQ_Res_Handle admin{0, 0}, alice{0, 0}, bob{0, 0};
};

class JournalBackends : public JournalStore, public ::testing::WithParamInterface<bool> {
protected:
    JournalBackends() : JournalStore(GetParam()) {}
};

TEST_P(JournalBackends, EntriesAreWalkedNewestFirstWithinTheUser)
{
    /* Written out of order; Bob's entries lie on both sides in time. */
    journal(alice, at(200));
    journal(bob, at(50));
    journal(alice, at(100, 5));
    journal(alice, at(300));
    journal(bob, at(400));
    journal(alice, at(100, 7));

    const std::vector<ZQ_Time> newestFirst = {at(300), at(200), at(100, 7), at(100, 5)};
    EXPECT_EQ(walk(alice), newestFirst);
    EXPECT_EQ(walk(bob), (std::vector<ZQ_Time>{at(400), at(50)}));
    /* An administrator naming a user walks that user's journal the same
     * way, from the newest entry. */
    EXPECT_EQ(walk(admin, u"alice"), newestFirst);
    EXPECT_EQ(walk(admin, u"bob"), (std::vector<ZQ_Time>{at(400), at(50)}));

    ZQ_RS rs;
    /* Mode 1 ignores the time given. */
    EXPECT_EQ(look(alice, nullptr, at(150), ZQ_ENGINE_FIND_FIRST), at(300));
    /* Last is the oldest; previous walks towards newer entries. */
    EXPECT_EQ(look(alice, nullptr, at(0), ZQ_ENGINE_FIND_LAST), at(100, 5));
    EXPECT_EQ(look(alice, nullptr, at(100, 5), ZQ_ENGINE_FIND_PREVIOUS), at(100, 7));
    EXPECT_EQ(look(alice, nullptr, at(300), ZQ_ENGINE_FIND_PREVIOUS, &rs), (ZQ_Time{-1, -1}));
    EXPECT_EQ(rs, ZQ_RSNotFound);
    /* Scan meets the newest entry at or before the time. */
    EXPECT_EQ(look(alice, nullptr, at(250), ZQ_ENGINE_FIND_SCAN), at(200));
    EXPECT_EQ(look(alice, nullptr, at(200), ZQ_ENGINE_FIND_SCAN), at(200));
    EXPECT_EQ(look(alice, nullptr, at(100, 6), ZQ_ENGINE_FIND_SCAN), at(100, 5));
    /* Bob's older entry is next in the table, but not Alice's. */
    EXPECT_EQ(look(alice, nullptr, at(100, 5), ZQ_ENGINE_FIND_NEXT, &rs), (ZQ_Time{-1, -1}));
    EXPECT_EQ(rs, ZQ_RSNotFound);
    EXPECT_EQ(look(alice, nullptr, at(10), ZQ_ENGINE_FIND_SCAN, &rs), (ZQ_Time{-1, -1}));
    EXPECT_EQ(rs, ZQ_RSNotFound);
    /* A user without entries has no first and no last. */
    addUser(admin, u"carl", u"c");
    ZQ_Res_Handle carl = signedOn(u"carl", u"c");
    for (uint32_t mode : {ZQ_ENGINE_FIND_FIRST, ZQ_ENGINE_FIND_LAST}) {
        look(carl, nullptr, at(0), mode, &rs);
        EXPECT_EQ(rs, ZQ_RSNotFound) << mode;
    }
}

TEST_P(JournalBackends, TheEnginesWriteKeepsEntryItemsAndEveryEventOfOneMoment)
{
    EXPECT_EQ(journal(alice, at(100), "first"), at(100));
    /* A second event of the same microsecond is kept at the next one. */
    EXPECT_EQ(journal(alice, at(100), "second"), at(100, 1));
    EXPECT_EQ(journal(bob, at(100), "bob's"), at(100)) << "times are unique per user only";

    ZQ_Res_Handle h{0, 0}, items{0, 0};
    ZQ_Engine_TableJournalEntry *info = nullptr;
    ZQ_Time time = at(100, 1);
    ASSERT_EQ(ZQ_Engine_JournalFind(alice, nullptr, &time, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &info, &items, &h),
              ZQ_RSNoError);
    EXPECT_EQ(info->type, 2u);
    EXPECT_EQ(std::u16string(info->subject), u"second");
    uint32_t count = 0;
    ZQ_Message_Item *list = nullptr;
    ASSERT_EQ(ZQ_Engine_MessageItemsGet(items, 0, &count, &list), ZQ_RSNoError);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(list[0].id, kItem);
    EXPECT_STREQ(static_cast<const char *>(list[0].value), "second");
    EXPECT_EQ(ZQ_Engine_JournalRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);

    /* Mode 7 on a present entry holds nothing. */
    ASSERT_EQ(ZQ_Engine_JournalFind(alice, nullptr, &time, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, nullptr, &h),
              ZQ_RSAlreadyExists);
    EXPECT_EQ(h.l1, 0u);
    /* A time key is required, except by mode 1. */
    EXPECT_EQ(ZQ_Engine_JournalFind(alice, nullptr, nullptr, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, nullptr,
                                    &h),
              ZQ_RSInvalidParameter);
    ASSERT_EQ(ZQ_Engine_JournalFind(alice, nullptr, nullptr, ZQ_ENGINE_FIND_FIRST, nullptr, &time, nullptr, nullptr,
                                    &h),
              ZQ_RSNoError);
    EXPECT_EQ(time, at(100, 1));
    EXPECT_EQ(ZQ_Engine_JournalRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
}

/* A bulk mailing: 10,000 events of one Date second, numbered as a mail
 * client numbers them (a counter that wraps at 1,000 microseconds), each
 * kept at the next microsecond of the second in the order they came; the
 * journal walks them all, newest first, and another user's moment is his
 * own. */
TEST_P(JournalBackends, TenThousandEventsOfOneSecondAreAllKeptInTurn)
{
    constexpr int kEvents = 10000;
    const int32_t second = 1700000000;
    ASSERT_EQ(ZQ_Engine_StoreBatchBegin(), ZQ_RSNoError);
    for (int n = 0; n < kEvents; n++)
        ASSERT_EQ(journal(alice, at(second, n % 1000), "bulk"), at(second, n)) << n;
    ASSERT_EQ(ZQ_Engine_StoreBatchEnd(), ZQ_RSNoError);
    EXPECT_EQ(journal(bob, at(second)), at(second));
    const std::vector<ZQ_Time> entries = walk(alice);
    ASSERT_EQ(entries.size(), static_cast<size_t>(kEvents));
    for (int n = 0; n < kEvents; n++)
        ASSERT_EQ(entries[n], at(second, kEvents - 1 - n)) << n;
    /* A later event of the second, as a clock gives it, and one more of
     * the Date after it. */
    EXPECT_EQ(journal(alice, at(second, 500000)), at(second, 500000));
    EXPECT_EQ(journal(alice, at(second, 7)), at(second, 500001));
}

INSTANTIATE_TEST_SUITE_P(Backends, JournalBackends, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return std::string(p.param ? "SQLite" : "Memory");
                         });

/* ---- Delete and the entry's stored file ---- */

class JournalFiles : public JournalStore {
protected:
    /* Stores a file of the user with some content. */
    void storeFile(ZQ_Res_Handle user, const char *name)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableFileEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_FileFind(user, nullptr, name, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &h),
                  ZQ_RSNoError);
        strcpy(info->mimeType, "text/plain");
        ASSERT_EQ(ZQ_Engine_FileWrite(h, 5, "hello"), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

    bool fileExists(ZQ_Res_Handle user, const char *name)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_RS rs = ZQ_Engine_FileFind(user, nullptr, name, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h);
        if (rs == ZQ_RSNoError) {
            EXPECT_EQ(ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        }
        return rs == ZQ_RSNoError;
    }

    ZQ_RS remove(ZQ_Res_Handle caller, ZQ_Time time)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_RS rs = ZQ_Engine_JournalFind(caller, nullptr, &time, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                         nullptr, &h);
        return rs != ZQ_RSNoError ? rs : ZQ_Engine_JournalRelease(h, ZQ_ENGINE_RELEASE_DELETE);
    }
};

TEST_F(JournalFiles, DeleteTakesTheEntrysStoredFileAlong)
{
    storeFile(alice, "mail1");
    storeFile(alice, "mail2");
    journal(alice, at(100), "with file", "mail1");
    journal(alice, at(200), "without file");
    journal(alice, at(300), "file gone", "gone");

    ASSERT_EQ(remove(alice, at(100)), ZQ_RSNoError);
    EXPECT_FALSE(exists(u"alice", at(100)));
    EXPECT_FALSE(fileExists(alice, "mail1"));
    EXPECT_TRUE(fileExists(alice, "mail2")) << "only the entry's file goes";

    ASSERT_EQ(remove(alice, at(200)), ZQ_RSNoError);
    EXPECT_FALSE(exists(u"alice", at(200)));
    EXPECT_TRUE(fileExists(alice, "mail2"));

    /* A file that is already gone does not keep the entry. */
    EXPECT_EQ(remove(alice, at(300)), ZQ_RSNoError);
    EXPECT_FALSE(exists(u"alice", at(300)));
}

TEST_F(JournalFiles, ADeleteWithoutCredentialsKeepsEntryAndFile)
{
    storeFile(alice, "mail1");
    journal(alice, at(100), "with file", "mail1");
    /* Alice's handle that is not signed on finds her entry but may not
     * delete it. */
    ZQ_Res_Handle idle{0, 0};
    ASSERT_EQ(ZQ_Engine_UserFind(admin, u"alice", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &idle),
              ZQ_RSNoError);
    EXPECT_EQ(remove(idle, at(100)), ZQ_RSNotAuthorized);
    EXPECT_TRUE(exists(u"alice", at(100)));
    EXPECT_TRUE(fileExists(alice, "mail1"));
    EXPECT_EQ(ZQ_Engine_UserRelease(idle, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    /* The administrator may. */
    ZQ_Res_Handle h{0, 0};
    ZQ_Time time = at(100);
    ASSERT_EQ(ZQ_Engine_JournalFind(admin, u"alice", &time, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, nullptr,
                                    &h),
              ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_JournalRelease(h, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    EXPECT_FALSE(exists(u"alice", at(100)));
    EXPECT_FALSE(fileExists(alice, "mail1"));
}

TEST_F(JournalFiles, IdentityAndResourceTypes)
{
    expectRecordsModule(ZQ_JOURNAL_MODULE, "Journal");
    EXPECT_NE(moduleResType("Journal"), 0u);
    EXPECT_LT(moduleResType("Journal"), moduleResType("Journal Table"));
}

}  // namespace
