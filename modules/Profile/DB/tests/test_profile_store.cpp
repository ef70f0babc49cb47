/* The profile store with the user store on the in-memory back-end: element
 * walks that never leave their profile, mode 7 on elements, the element
 * release that asks for no credentials, and the profile delete that takes
 * the profile's elements along. */
#include <dlfcn.h>
#include <string.h>

#include <string>
#include <vector>

#include "profile_test.h"
#include "store_engine.h"
#include "zq_module.h"
#include "zq_res.h"

namespace {

using namespace store_test;
using namespace profile_test;

const ZQ_Rule_Owner kUserOwner = {ZQ_RULE_OWNER_USER, {}};

class ProfileStore : public StoreEngine {
protected:
    ProfileStore() : StoreEngine({ZQ_USER_MODULE, ZQ_PROFILE_MODULE}) {}

    void SetUp() override
    {
        StoreEngine::SetUp();
        configure("<users><admin_password type='wstring' value='secret'/></users>");
        startEngine();
        ASSERT_NO_FATAL_FAILURE(signOnUsers(&admin, &alice, &bob));
        /* Alice's profiles "away" and "home" and Bob's "home", each listing
         * elements that sort around each other's. */
        makeProfile(alice, nullptr, u"away", {accountRef("SMS", "1")});
        makeProfile(alice, nullptr, u"home", {accountRef("SMS", "2"), accountRef("MAIL", "a@x"), ruleRef(kUserOwner, {7, 0})});
        makeProfile(bob, nullptr, u"home", {accountRef("SMS", "3")});
    }

    ZQ_Res_Handle hold(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const ZQ_WCHAR *name)
    {
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(ZQ_Engine_ProfileFind(caller, user, name, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h),
                  ZQ_RSNoError);
        return h;
    }

    /* Finds an element and abandons it: its text, or "" with the status. */
    std::string look(ZQ_Res_Handle profile, const ZQ_Engine_TableProfileRef &key, uint32_t mode,
                     ZQ_RS *status = nullptr, ZQ_Engine_TableProfileRef *found = nullptr)
    {
        ZQ_Engine_TableProfileRef ref{};
        ZQ_Res_Handle elem{5, 5};
        ZQ_RS rs = ZQ_Engine_ProfileElemFind(profile, &key, mode, &ref, nullptr, &elem);
        if (status)
            *status = rs;
        if (rs != ZQ_RSNoError) {
            EXPECT_EQ(elem.l1, 0u) << "the handle is written on failure too";
            return "";
        }
        EXPECT_EQ(ZQ_Engine_ProfileElemRelease(elem, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        if (found)
            *found = ref;
        return refText(ref);
    }

    /* The profile's elements, walked with modes 1 and 3 from a zeroed
     * reference, as the activation does. */
    std::vector<std::string> elements(ZQ_Res_Handle profile)
    {
        std::vector<std::string> out;
        ZQ_Engine_TableProfileRef ref{};
        ZQ_RS rs;
        std::string text = look(profile, ref, ZQ_ENGINE_FIND_FIRST, &rs, &ref);
        while (rs == ZQ_RSNoError) {
            out.push_back(text);
            text = look(profile, ref, ZQ_ENGINE_FIND_NEXT, &rs, &ref);
        }
        EXPECT_EQ(rs, ZQ_RSNotFound);
        return out;
    }

    /* Every row of table 14 as "user/profile/element". */
    static std::vector<std::string> elementRows()
    {
        std::vector<std::string> out;
        using Key = ZQ_Engine_TableProfElemKey;
        forEachRow<Key, ZQ_Engine_TableProfElemEntry>(ZQ_ENGINE_TABLE_PROFILE_ELEMENTS, [&](const Key &key, auto &) {
            std::string row;
            for (const ZQ_WCHAR *c = key.user; *c; c++)
                row += static_cast<char>(*c);
            row += "/";
            for (const ZQ_WCHAR *c = key.profile; *c; c++)
                row += static_cast<char>(*c);
            out.push_back(row + "/" + refText(key.ref));
        });
        return out;
    }

    ZQ_Res_Handle admin{0, 0}, alice{0, 0}, bob{0, 0};
};

TEST_F(ProfileStore, ElementWalksStayWithinTheirProfile)
{
    ZQ_Res_Handle home = hold(alice, nullptr, u"home");
    const std::vector<std::string> all = {"account MAIL:a@x", "account SMS:2", "rule [user] 7"};
    EXPECT_EQ(elements(home), all);
    ZQ_RS rs;
    /* Mode 1 scans from the reference given. */
    EXPECT_EQ(look(home, accountRef("SMS", "0"), ZQ_ENGINE_FIND_FIRST), all[1]);
    /* Last and previous end at the profile's first element, although
     * "away" lies before it. */
    EXPECT_EQ(look(home, ZQ_Engine_TableProfileRef{}, ZQ_ENGINE_FIND_LAST), all[2]);
    EXPECT_EQ(look(home, accountRef("SMS", "2"), ZQ_ENGINE_FIND_PREVIOUS), all[0]);
    look(home, accountRef("MAIL", "a@x"), ZQ_ENGINE_FIND_PREVIOUS, &rs);
    EXPECT_EQ(rs, ZQ_RSNotFound);
    EXPECT_EQ(look(home, accountRef("SMS", "2"), ZQ_ENGINE_FIND_EXACT), all[1]);
    look(home, accountRef("SMS", "1"), ZQ_ENGINE_FIND_EXACT, &rs);
    EXPECT_EQ(rs, ZQ_RSNotFound) << "an element of \"away\"";
    /* The administrator's view of Bob's profile shows Bob's elements. */
    ZQ_Res_Handle bobs = hold(admin, u"bob", u"home");
    EXPECT_EQ(elements(bobs), std::vector<std::string>{"account SMS:3"});
    /* A profile without elements has none, whatever follows it. */
    makeProfile(alice, nullptr, u"empty", {});
    ZQ_Res_Handle empty = hold(alice, nullptr, u"empty");
    EXPECT_TRUE(elements(empty).empty());
    for (uint32_t mode : {0u, 8u}) {
        look(home, ZQ_Engine_TableProfileRef{}, mode, &rs);
        EXPECT_EQ(rs, ZQ_RSInvalidParameter) << mode;
    }
    EXPECT_EQ(ZQ_Engine_ProfileElemFind(home, nullptr, ZQ_ENGINE_FIND_FIRST, nullptr, nullptr, nullptr),
              ZQ_RSInvalidParameter);
    EXPECT_EQ(moduleResUsed("Profile Element"), 0u);

    /* An element lookup through a profile no longer held. */
    for (ZQ_Res_Handle h : {home, bobs, empty})
        ASSERT_EQ(ZQ_Engine_ProfileRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    look(home, ZQ_Engine_TableProfileRef{}, ZQ_ENGINE_FIND_FIRST, &rs);
    EXPECT_EQ(rs, ZQ_RSNotFound);
}

TEST_F(ProfileStore, ElementsAreMadeChangedAndDeletedByWhoeverHoldsThem)
{
    ZQ_Res_Handle home = hold(alice, nullptr, u"home");
    ZQ_Res_Handle elem{0, 0};
    ZQ_Engine_TableProfElemEntry *info = nullptr;
    const ZQ_Engine_TableProfileRef present = accountRef("SMS", "2"), fresh = accountRef("SMS", "9");
    EXPECT_EQ(ZQ_Engine_ProfileElemFind(home, &present, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &elem),
              ZQ_RSAlreadyExists);
    EXPECT_EQ(moduleResUsed("Profile Element"), 0u);
    /* A new element is in the table after its commit only. */
    ASSERT_EQ(ZQ_Engine_ProfileElemFind(home, &fresh, ZQ_ENGINE_FIND_NEW, nullptr, &info, &elem), ZQ_RSNoError);
    info->active = 0;
    ZQ_RS rs;
    look(home, fresh, ZQ_ENGINE_FIND_EXACT, &rs);
    EXPECT_EQ(rs, ZQ_RSNotFound);
    ASSERT_EQ(ZQ_Engine_ProfileElemRelease(elem, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    EXPECT_EQ(look(home, fresh, ZQ_ENGINE_FIND_EXACT), "account SMS:9");
    EXPECT_EQ(ZQ_Engine_ProfileElemRelease(elem, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNotFound);
    ASSERT_EQ(ZQ_Engine_ProfileRelease(home, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);

    /* Alice's handle that is not signed on: the profile's commit is
     * refused, the element's commit and delete are not. */
    ZQ_Res_Handle idle{0, 0};
    ASSERT_EQ(ZQ_Engine_UserFind(admin, u"alice", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &idle),
              ZQ_RSNoError);
    home = hold(idle, nullptr, u"home");
    ASSERT_EQ(ZQ_Engine_ProfileElemFind(home, &fresh, ZQ_ENGINE_FIND_EXACT, nullptr, &info, &elem), ZQ_RSNoError);
    info->active = 1;
    EXPECT_EQ(ZQ_Engine_ProfileElemRelease(elem, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_ProfileElemFind(home, &fresh, ZQ_ENGINE_FIND_EXACT, nullptr, &info, &elem), ZQ_RSNoError);
    EXPECT_EQ(info->active, 1) << "the commit was written";
    EXPECT_EQ(ZQ_Engine_ProfileElemRelease(elem, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    look(home, fresh, ZQ_ENGINE_FIND_EXACT, &rs);
    EXPECT_EQ(rs, ZQ_RSNotFound);
    ASSERT_EQ(ZQ_Engine_ProfileElemFind(home, &present, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &elem), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ProfileElemRelease(elem, 4), ZQ_RSInvalidParameter);
    EXPECT_EQ(moduleResUsed("Profile Element"), 0u) << "an unknown code ends the hold too";
    EXPECT_EQ(ZQ_Engine_ProfileRelease(home, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNotAuthorized);
    EXPECT_EQ(elementRows().size(), 5u) << "the refused delete takes no element";
    EXPECT_EQ(ZQ_Engine_UserRelease(idle, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
}

TEST_F(ProfileStore, DeletingAProfileDeletesItsElementsFirst)
{
    const std::vector<std::string> before = {"alice/away/account SMS:1", "alice/home/account MAIL:a@x",
                                             "alice/home/account SMS:2", "alice/home/rule [user] 7",
                                             "bob/home/account SMS:3"};
    ASSERT_EQ(elementRows(), before);
    ZQ_Res_Handle home = hold(alice, nullptr, u"home");
    ASSERT_EQ(ZQ_Engine_ProfileRelease(home, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    EXPECT_EQ(elementRows(), (std::vector<std::string>{before[0], before[4]}));
    ZQ_Res_Handle h{0, 0};
    EXPECT_EQ(ZQ_Engine_ProfileFind(alice, nullptr, u"home", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h),
              ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_ProfileFind(bob, nullptr, u"home", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h),
              ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ProfileRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);

    /* A profile without elements. */
    makeProfile(alice, nullptr, u"empty", {});
    ASSERT_EQ(ZQ_Engine_ProfileRelease(hold(alice, nullptr, u"empty"), ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ProfileFind(alice, nullptr, u"empty", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h),
              ZQ_RSNotFound);
    EXPECT_EQ(elementRows(), (std::vector<std::string>{before[0], before[4]}));
}

/* The elements a profile not yet stored is given are written with its
 * row: none while it is held, none when it is abandoned. Element rows
 * under a name no stored profile has (what a cut write of an earlier
 * build left) are not taken over by a new profile of the name: its commit
 * is refused and they stay, unless it is given every one of them again
 * (an import run again), when the profile is stored with them. */
TEST_F(ProfileStore, AProfileAndItsElementsAreWrittenTogether)
{
    const std::vector<std::string> before = elementRows();
    ZQ_Res_Handle made{0, 0};
    auto given = [&](const ZQ_WCHAR *name, const std::vector<ZQ_Engine_TableProfileRef> &refs) {
        ASSERT_EQ(ZQ_Engine_ProfileFind(alice, nullptr, name, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, &made),
                  ZQ_RSNoError);
        for (const ZQ_Engine_TableProfileRef &r : refs) {
            ZQ_Res_Handle elem{0, 0};
            ZQ_Engine_TableProfElemEntry *e = nullptr;
            ZQ_RS rs = ZQ_Engine_ProfileElemFind(made, &r, ZQ_ENGINE_FIND_NEW, nullptr, &e, &elem);
            if (rs == ZQ_RSAlreadyExists) /* as an import that merges */
                rs = ZQ_Engine_ProfileElemFind(made, &r, ZQ_ENGINE_FIND_EXACT, nullptr, &e, &elem);
            ASSERT_EQ(rs, ZQ_RSNoError) << refText(r);
            e->active = 1;
            ASSERT_EQ(ZQ_Engine_ProfileElemRelease(elem, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        }
    };
    given(u"office", {accountRef("SMS", "7"), accountRef("MAIL", "o@x")});
    EXPECT_EQ(elementRows(), before) << "nothing written before the profile";
    ASSERT_EQ(ZQ_Engine_ProfileRelease(made, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_EQ(elementRows(), before) << "nothing written for an abandoned profile";
    given(u"office", {accountRef("SMS", "7"), accountRef("MAIL", "o@x")});
    ASSERT_EQ(ZQ_Engine_ProfileRelease(made, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    ZQ_Res_Handle h = hold(alice, nullptr, u"office");
    EXPECT_EQ(elements(h), (std::vector<std::string>{"account MAIL:o@x", "account SMS:7"}));
    ZQ_Engine_ProfileRelease(h, ZQ_ENGINE_RELEASE_ABANDON);

    /* An earlier build's leftover: elements of "gone" without its row. */
    ZQ_Res_Handle table{0, 0};
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_PROFILE_ELEMENTS, &table), ZQ_RSNoError);
    for (const ZQ_Engine_TableProfileRef &r : {accountRef("SMS", "8"), ruleRef(kUserOwner, {9, 0})}) {
        ZQ_Engine_TableProfElemKey key{};
        memcpy(key.user, u"alice", sizeof u"alice");
        memcpy(key.profile, u"gone", sizeof u"gone");
        key.ref = r;
        ZQ_Engine_TableProfElemEntry entry{1};
        ASSERT_EQ(ZQ_Engine_TableInsert(table, 0, nullptr, &key, &entry, 0, nullptr), ZQ_RSNoError);
    }
    ZQ_Engine_TableClose(table);
    const std::vector<std::string> left = elementRows();
    given(u"gone", {});
    EXPECT_EQ(ZQ_Engine_ProfileRelease(made, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSAlreadyExists);
    given(u"gone", {accountRef("SMS", "8")});
    EXPECT_EQ(ZQ_Engine_ProfileRelease(made, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSAlreadyExists) << "one of two";
    EXPECT_EQ(elementRows(), left) << "the leftover is kept";
    EXPECT_EQ(ZQ_Engine_ProfileFind(alice, nullptr, u"gone", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h),
              ZQ_RSNotFound);
    given(u"gone", {ruleRef(kUserOwner, {9, 0}), accountRef("SMS", "8")});
    ASSERT_EQ(ZQ_Engine_ProfileRelease(made, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    h = hold(alice, nullptr, u"gone");
    EXPECT_EQ(elements(h), (std::vector<std::string>{"account SMS:8", "rule [user] 9"}));
    ZQ_Engine_ProfileRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    EXPECT_EQ(elementRows(), left);
}

TEST_F(ProfileStore, ProfileNamesAndModeOne)
{
    ZQ_Res_Handle h{0, 0};
    const ZQ_WCHAR *name = nullptr;
    /* Mode 1 scans from the name given, from the user's first without. */
    ASSERT_EQ(ZQ_Engine_ProfileFind(alice, nullptr, u"b", ZQ_ENGINE_FIND_FIRST, nullptr, &name, nullptr, &h),
              ZQ_RSNoError);
    EXPECT_EQ(std::u16string(name), u"home");
    EXPECT_EQ(ZQ_Engine_ProfileRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_ProfileFind(alice, nullptr, nullptr, ZQ_ENGINE_FIND_FIRST, nullptr, &name, nullptr, &h),
              ZQ_RSNoError);
    EXPECT_EQ(std::u16string(name), u"away");
    EXPECT_EQ(ZQ_Engine_ProfileRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    /* 63 units fit, 64 do not. */
    const std::u16string fits(63, u'p'), over(64, u'p');
    makeProfile(alice, nullptr, fits.c_str(), {accountRef("SMS", "1")});
    EXPECT_EQ(ZQ_Engine_ProfileFind(alice, nullptr, over.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, &h),
              ZQ_RSBufferOverflow);
    ZQ_Res_Handle p = hold(alice, nullptr, fits.c_str());
    EXPECT_EQ(elements(p), std::vector<std::string>{"account SMS:1"});
    EXPECT_EQ(ZQ_Engine_ProfileRelease(p, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
}

TEST_F(ProfileStore, IdentityAndResourceTypes)
{
    expectRecordsModule(ZQ_PROFILE_MODULE, "Profile");
    std::vector<std::string> names;
    for (uint16_t t = 96; t < ZQ_RES_TYPES; t++) {
        const char *n = nullptr;
        if (ZQ_Res_TypeQuery(t, &n, nullptr, nullptr) == ZQ_RSNoError && n && strncmp(n, "Profile", 7) == 0)
            names.push_back(n);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Profile", "Profile Element", "Profile Table"}));
}

}  // namespace
