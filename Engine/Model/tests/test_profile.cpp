/* The engine's side of profiles: the single registration of the profile
 * store, the forwarding of its operations, and the hash code and equality
 * of an activation's working entries. Activation itself runs on the real
 * stores in the profile store's tests. */
#include <string.h>

#include <string>
#include <vector>

#include "engine_test.h"
#include "zq_hash.h"
#include "zq_profile.h"
#include "zq_res.h"
#include "zq_table.h"

namespace {

/* ---- A profile store that notes its calls ---- */

std::vector<std::string> calls;
ZQ_Engine_TableProfileEntry entry;

// Logs the flags and answers success for an exact find alone, so a test can get either status by
// its choice of flags. The caller's profile pointer is handed back as the name, and the handle {7,
// 7} is written even on ZQ_RSNotFound, so later log lines carrying 7 show that this handle came
// back.
ZQ_RS find(ZQ_Res_Handle, const ZQ_WCHAR *, const ZQ_WCHAR *profile, uint32_t flags, const ZQ_WCHAR **,
           const ZQ_WCHAR **name, ZQ_Engine_TableProfileEntry **info, ZQ_Res_Handle *handle)
{
    calls.push_back("find " + std::to_string(flags));
    if (name)
        *name = profile;
    if (info)
        *info = &entry;
    *handle = ZQ_Res_Handle{7, 7};
    return flags == ZQ_ENGINE_FIND_EXACT ? ZQ_RSNoError : ZQ_RSNotFound;
}
ZQ_RS query(ZQ_Res_Handle handle, const ZQ_WCHAR **, const ZQ_WCHAR **, ZQ_Engine_TableProfileEntry **)
{
    calls.push_back("query " + std::to_string(handle.l1));
    return ZQ_RSNoError;
}
ZQ_RS release(ZQ_Res_Handle handle, uint16_t commit)
{
    calls.push_back("release " + std::to_string(handle.l1) + " " + std::to_string(commit));
    return ZQ_RSNoError;
}
// Copies the key into the result and gives the handle {8, 8}, which differs from the 7 of find, so
// the log shows which of the two handles a later call was given.
ZQ_RS elemFind(ZQ_Res_Handle profile, const ZQ_Engine_TableProfileRef *key, uint32_t flags,
               ZQ_Engine_TableProfileRef *ref, ZQ_Engine_TableProfElemEntry **, ZQ_Res_Handle *handle)
{
    calls.push_back("elemFind " + std::to_string(profile.l1) + " " + std::to_string(flags));
    if (ref)
        *ref = *key;
    *handle = ZQ_Res_Handle{8, 8};
    return ZQ_RSNoError;
}
// Fails on purpose: a dispatcher that answered its own success instead of the store's status would
// be noticed.
ZQ_RS elemRelease(ZQ_Res_Handle handle, uint16_t commit)
{
    calls.push_back("elemRelease " + std::to_string(handle.l1) + " " + std::to_string(commit));
    return ZQ_RSDeviceError;
}

class Profiles : public EngineTest {
protected:
    void SetUp() override
    {
        // The log is a global that outlives a test, so it has to be emptied before the
        // expectations on the whole log.
        calls.clear();
        EngineTest::SetUp();
    }
    // Returns the status instead of asserting on it, because the test needs the refusal of a
    // second registration as well as the successes.
    ZQ_RS add(ZQ_Res_Handle *h)
    {
        return ZQ_Engine_ProfileHandlerAdd(find, query, release, elemFind, elemRelease, h);
    }
};

TEST_F(Profiles, OneStoreIsRegisteredAndEveryOperationForwardedToIt)
{
    ZQ_Res_Handle p{0, 0}, e{0, 0};
    ZQ_Engine_TableProfileRef ref{}, out{};
    /* No store yet. */
    EXPECT_EQ(ZQ_Engine_ProfileFind(p, nullptr, u"x", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &p),
              ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_ProfileQuery(p, nullptr, nullptr, nullptr), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_ProfileRelease(p, 1), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_ProfileElemFind(p, &ref, 1, &out, nullptr, &e), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_ProfileElemRelease(e, 1), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_ProfileActivate(p, p), ZQ_RSNotInitialized);
    EXPECT_TRUE(calls.empty());

    ZQ_Res_Handle first{0, 0}, second{0, 0};
    // One null function refuses the whole set. The add that follows succeeds, which shows that the
    // refused attempt left no registration behind.
    EXPECT_EQ(ZQ_Engine_ProfileHandlerAdd(find, query, release, nullptr, elemRelease, &first), ZQ_RSInvalidParameter);
    ASSERT_EQ(add(&first), ZQ_RSNoError);
    EXPECT_EQ(add(&second), ZQ_RSAlreadyExists);

    const ZQ_WCHAR *name = nullptr;
    // The handle p is both an argument and the place of the result. From here on it holds {7, 7},
    // the value the later query, element find and release are logged with.
    EXPECT_EQ(ZQ_Engine_ProfileFind(p, nullptr, u"home", ZQ_ENGINE_FIND_EXACT, nullptr, &name, nullptr, &p),
              ZQ_RSNoError);
    EXPECT_EQ(std::u16string(name), u"home");
    EXPECT_EQ(ZQ_Engine_ProfileFind(p, nullptr, u"home", ZQ_ENGINE_FIND_NEXT, nullptr, nullptr, nullptr, &p),
              ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_ProfileQuery(p, nullptr, nullptr, nullptr), ZQ_RSNoError);
    ref.type = ZQ_ENGINE_PROFILE_REF_ACCOUNT;
    strcpy(ref.elem.account.address, "123");
    EXPECT_EQ(ZQ_Engine_ProfileElemFind(p, &ref, ZQ_ENGINE_FIND_NEXT, &out, nullptr, &e), ZQ_RSNoError);
    EXPECT_STREQ(out.elem.account.address, "123");
    EXPECT_EQ(ZQ_Engine_ProfileElemRelease(e, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSDeviceError) << "statuses pass";
    EXPECT_EQ(ZQ_Engine_ProfileRelease(p, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    // The log in call order: the exact find passes 5 and the next find 3, the profile handle 7
    // comes from find and the element handle 8 from elemFind. The element release carries the
    // delete code 3 and the profile release the abandon code 2, so the arguments arrive unchanged.
    EXPECT_EQ(calls, (std::vector<std::string>{"find 5", "find 3", "query 7", "elemFind 7 3", "elemRelease 8 3",
                                               "release 7 2"}));

    /* Removal takes the registration's handle; a new store may come. */
    ZQ_Res_Handle stale = first;
    ASSERT_EQ(ZQ_Engine_ProfileHandlerRemove(first), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ProfileHandlerRemove(stale), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_ProfileRelease(p, 1), ZQ_RSNotInitialized);
    ASSERT_EQ(add(&second), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ProfileHandlerRemove(second), ZQ_RSNoError);
}

/* ---- Working entries ---- */

ZQ_Engine_ProfileActive account(const char *type, const char *address)
{
    // The value initialisation zeroes the whole entry, so the text buffers are zero after their
    // strings and the active flag and element handle start equal in entries built here.
    ZQ_Engine_ProfileActive a{};
    a.info.type = ZQ_ENGINE_PROFILE_REF_ACCOUNT;
    strcpy(a.info.elem.account.accountType, type);
    strcpy(a.info.elem.account.address, address);
    return a;
}

// Fills just the key variant that ownerType selects. ZQ_RULE_OWNER_USER takes the default branch
// and leaves the key zero, so its key argument has no effect.
ZQ_Engine_ProfileActive rule(int32_t ownerType, const char *key, int32_t secs, int32_t usecs = 0)
{
    ZQ_Engine_ProfileActive a{};
    a.info.type = ZQ_ENGINE_PROFILE_REF_RULE;
    ZQ_Rule_Owner &o = a.info.elem.rule.owner;
    o.type = ownerType;
    switch (ownerType) {
    case ZQ_RULE_OWNER_ADDRESS:
        o.key.address.addressType = 2;
        strcpy(o.key.address.address, key);
        break;
    case ZQ_RULE_OWNER_CONTACT:
        // Copies no terminator: the zeroed entry supplies it. The cast keeps a char above 0x7F
        // from being sign-extended, so 0xE9 becomes 0x00E9 and not 0xFFE9.
        for (size_t i = 0; key[i]; i++)
            o.key.contact[i] = static_cast<unsigned char>(key[i]);
        break;
    case ZQ_RULE_OWNER_ACCOUNT:
        strcpy(o.key.account.accountType, "SMS");
        strcpy(o.key.account.address, key);
        break;
    default:
        break;
    }
    a.info.elem.rule.time = ZQ_Time{secs, usecs};
    return a;
}

TEST(ProfileActive, EqualityComparesTheKeyOfTheElementsKind)
{
    struct Case {
        const char *label;
        ZQ_Engine_ProfileActive a, b;
        bool equal;
    };
    ZQ_Engine_ProfileActive strayBytes = rule(ZQ_RULE_OWNER_USER, "", 5);
    // A user owner has no key, so a byte set in its key area must change neither equality nor the
    // hash code.
    strayBytes.info.elem.rule.owner.key.address.address[3] = 'x';
    // The active flag and the element handle are state of the entry and not part of its key, so
    // this entry must still equal a plain one of the same account.
    ZQ_Engine_ProfileActive otherFlags = account("SMS", "1");
    otherFlags.active = 1;
    otherFlags.elemHandle = ZQ_Res_Handle{3, 3};
    const Case cases[] = {
        {"same account", account("SMS", "1"), otherFlags, true},
        {"other address", account("SMS", "1"), account("SMS", "2"), false},
        {"other type", account("SMS", "1"), account("MAIL", "1"), false},
        {"account and rule", account("SMS", "1"), rule(ZQ_RULE_OWNER_ACCOUNT, "1", 0), false},
        {"same address rule", rule(ZQ_RULE_OWNER_ADDRESS, "+47", 5), rule(ZQ_RULE_OWNER_ADDRESS, "+47", 5), true},
        {"other time", rule(ZQ_RULE_OWNER_ADDRESS, "+47", 5), rule(ZQ_RULE_OWNER_ADDRESS, "+47", 6), false},
        {"other microsecond", rule(ZQ_RULE_OWNER_USER, "", 5, 1), rule(ZQ_RULE_OWNER_USER, "", 5, 2), false},
        {"other contact", rule(ZQ_RULE_OWNER_CONTACT, "ann", 5), rule(ZQ_RULE_OWNER_CONTACT, "bob", 5), false},
        {"same contact", rule(ZQ_RULE_OWNER_CONTACT, "ann", 5), rule(ZQ_RULE_OWNER_CONTACT, "ann", 5), true},
        {"other owner account", rule(ZQ_RULE_OWNER_ACCOUNT, "1", 5), rule(ZQ_RULE_OWNER_ACCOUNT, "2", 5), false},
        {"other owner type", rule(ZQ_RULE_OWNER_ACCOUNT, "1", 5), rule(ZQ_RULE_OWNER_ADDRESS, "1", 5), false},
        {"user owner ignores key bytes", rule(ZQ_RULE_OWNER_USER, "", 5), strayBytes, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ZQ_Engine_ProfileActiveEqual(&c.a, &c.b) != FALSE, c.equal);
        // The swapped arguments check that equality is symmetric.
        EXPECT_EQ(ZQ_Engine_ProfileActiveEqual(&c.b, &c.a) != FALSE, c.equal);
        // Equal entries must have equal codes or a hash lookup would miss them. Unequal entries
        // may collide, so nothing is asked of them.
        if (c.equal) {
            EXPECT_EQ(ZQ_Engine_ProfileActiveCode(&c.a), ZQ_Engine_ProfileActiveCode(&c.b));
        }
    }
}

TEST(ProfileActive, HashCodeIsBuiltFromTheKeysParts)
{
    // The sums below are taken in uint32_t and wrap modulo 2^32, so the order of the parts does
    // not matter.
    const uint32_t K = 0x9E3779B7u;
    auto text = [](const char *s) { return ZQ_HashTable_StringCodeCompute(s, strlen(s)); };
    ZQ_Engine_ProfileActive a = account("SMS", "+4712");
    EXPECT_EQ(ZQ_Engine_ProfileActiveCode(&a), 1 * K + text("SMS") + text("+4712"));
    ZQ_Engine_ProfileActive r = rule(ZQ_RULE_OWNER_ADDRESS, "+47", 100, 20);
    // The parts are the rule kind 2, the address owner 1, the address type 2 that rule() sets, the
    // address text, and the time as seconds plus microseconds: 100 + 20 = 120.
    EXPECT_EQ(ZQ_Engine_ProfileActiveCode(&r), 2 * K + 1 * K + 2 * K + text("+47") + 120 * K);
    ZQ_Engine_ProfileActive c = rule(ZQ_RULE_OWNER_CONTACT, "ann", 7);
    EXPECT_EQ(ZQ_Engine_ProfileActiveCode(&c), 2 * K + 2 * K + ZQ_HashTable_WStringCodeCompute(u"ann", 3) + 7 * K);
    ZQ_Engine_ProfileActive o = rule(ZQ_RULE_OWNER_ACCOUNT, "1", 7);
    EXPECT_EQ(ZQ_Engine_ProfileActiveCode(&o), 2 * K + 3 * K + text("SMS") + text("1") + 7 * K);
    ZQ_Engine_ProfileActive u = rule(ZQ_RULE_OWNER_USER, "", 7);
    // A user owner adds no key part, which leaves kind, owner type and time: 2K + 4K + 7K.
    EXPECT_EQ(ZQ_Engine_ProfileActiveCode(&u), 2 * K + 4 * K + 7 * K);
}

}  // namespace
