/* Contacts: store routing by prefix, cross-reference over several stores
 * and engine contact handles, through fake contact stores. */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "component_plug.h"
#include "engine_test.h"
#include "prefix_routing.h"
#include "zq_contact.h"
#include "zq_res.h"
#include "zq_table.h"
#include "zq_text.h"
#include "contact_internal.h"

namespace {

// One log shared by every store, so a test sees the order of calls across stores and not just
// within one. An entry is the store's number and the operation, as in "2:find". Queries leave no
// entry.
std::vector<std::string> calls;
// The answer of release in every store alike. SetUp puts it back to ZQ_RSNoError, so a test that
// sets a failure does not affect the next one.
ZQ_RS releaseResult;

/* A contact store: contact N's records are held as {N, serial}. Its
 * cross-reference answers xrefResult, or holds the contact "xref-N". */
template <int N>
struct FakeStore {
    // Names by serial, one map per N. Map nodes stay put when others are added or erased, so a
    // name pointer given out by find, query or xref holds until release erases that entry or reset
    // clears the map.
    static std::map<uint32_t, std::u16string> held;
    // Last serial given out. reset leaves it alone, so a handle from an earlier test does not
    // match a contact of a later one.
    static uint32_t serial;
    static ZQ_RS xrefResult;
    static ZQ_Res_Handle lastUser;
    // The pointer as received, not a copy: it can be read only while the caller's string lives.
    // The test that reads it passes a literal.
    static const ZQ_WCHAR *lastUserKey;
    static uint32_t lastFlags;

    static void log(const char *operation) { calls.push_back(std::to_string(N) + ":" + operation); }
    // Counts up before storing, so the first contact gets serial 1, and right after the call
    // held[serial] is the entry just made. find and xref rely on that to hand out the name.
    static ZQ_Res_Handle hold(const std::u16string &name)
    {
        held[++serial] = name;
        return ZQ_Res_Handle{N, serial};
    }

    // Accepts any key, with a null key held as an empty name, so a find that reaches a store
    // succeeds. The caller's handle, key and flags are noted for comparison. The user and entry
    // outputs are left unset.
    static ZQ_RS find(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, const ZQ_WCHAR *contactKey, uint32_t flags,
                      const ZQ_WCHAR **, const ZQ_WCHAR **contactName, ZQ_Engine_TableContactEntry **,
                      ZQ_Res_Handle *, ZQ_Res_Handle *contactHandle)
    {
        log("find");
        lastUser = userHandle;
        lastUserKey = userKey;
        lastFlags = flags;
        *contactHandle = hold(contactKey != nullptr ? contactKey : u"");
        if (contactName != nullptr)
            *contactName = reinterpret_cast<const ZQ_WCHAR *>(held[serial].c_str());
        return ZQ_RSNoError;
    }
    // Does not log, so nameOf can be called between an action and the check of the log.
    static ZQ_RS query(ZQ_Res_Handle contactHandle, const ZQ_WCHAR **, const ZQ_WCHAR **contactName,
                       ZQ_Engine_TableContactEntry **, ZQ_Res_Handle *)
    {
        auto it = held.find(contactHandle.l2);
        // Serials of different stores overlap: {2, 1} and {1, 1} can both exist. Comparing l1 with
        // N makes a handle brought to the wrong store fail instead of giving another contact's
        // name.
        if (contactHandle.l1 != N || it == held.end())
            return ZQ_RSNotFound;
        if (contactName != nullptr)
            *contactName = reinterpret_cast<const ZQ_WCHAR *>(it->second.c_str());
        return ZQ_RSNoError;
    }
    static ZQ_RS xref(ZQ_Res_Handle, const ZQ_WCHAR *, int32_t addressTypeKey, const char *addressKey,
                      const ZQ_WCHAR **contactName, ZQ_Engine_TableContactEntry **, ZQ_Res_Handle *,
                      ZQ_Res_Handle *contactHandle)
    {
        log("xref");
        // Comes after the log entry, so a store that fails still counts as asked, and before any
        // output is written.
        if (xrefResult != ZQ_RSNoError)
            return xrefResult;
        // These are the values ContactTest::xref sends; change both together. They are checked
        // only when the store answers with a contact.
        EXPECT_EQ(addressTypeKey, 2);
        EXPECT_STREQ(addressKey, "0301234567");
        std::u16string n = u"xref-";
        // Gives one digit, so N must stay below 10. The cross-reference test reads that digit back
        // from the name.
        n += static_cast<char16_t>('0' + N);
        *contactHandle = hold(n);
        if (contactName != nullptr)
            *contactName = reinterpret_cast<const ZQ_WCHAR *>(held[serial].c_str());
        return ZQ_RSNoError;
    }
    // Erases the contact before giving the answer, so a failing release has dropped it too.
    // Erasing an unknown serial does nothing.
    static ZQ_RS release(ZQ_Res_Handle contactHandle, uint16_t)
    {
        log("release");
        held.erase(contactHandle.l2);
        return releaseResult;
    }
    // Registers this store with all four functions. Tests that need an empty slot call
    // ZQ_Engine_ContactHandlerAdd themselves.
    static ZQ_RS add(const ZQ_WCHAR *prefix, ZQ_Res_Handle *handle)
    {
        return ZQ_Engine_ContactHandlerAdd(prefix, find, query, xref, release, handle);
    }
    static void reset()
    {
        held.clear();
        xrefResult = ZQ_RSNoError;
    }
};
// The members of each store start at zero, being static, so no initial values are given here.
template <int N>
std::map<uint32_t, std::u16string> FakeStore<N>::held;
template <int N>
uint32_t FakeStore<N>::serial;
template <int N>
ZQ_RS FakeStore<N>::xrefResult;
template <int N>
ZQ_Res_Handle FakeStore<N>::lastUser;
template <int N>
const ZQ_WCHAR *FakeStore<N>::lastUserKey;
template <int N>
uint32_t FakeStore<N>::lastFlags;

class ContactTest : public EngineTest {
protected:
    void SetUp() override
    {
        // Plugged in before the base class sets up and taken out only after it has torn down, so
        // the component is in place for everything the base class does in between.
        plugComponent("Contact", withoutFile<_ZQ_Engine_ContactLibStart>, _ZQ_Engine_ContactLibStop);
        calls.clear();
        releaseResult = ZQ_RSNoError;
        FakeStore<1>::reset();
        FakeStore<2>::reset();
        FakeStore<3>::reset();
        EngineTest::SetUp();
    }
    void TearDown() override
    {
        EngineTest::TearDown();
        plugComponent("Contact", nullptr, nullptr);
    }
    /* Store 1 for every name, holding the contact "carol". */
    void holdCarol(ZQ_Res_Handle *store, ZQ_Res_Handle *contact)
    {
        // A failed ASSERT leaves only this helper, not the test. Callers wrap it in
        // ASSERT_NO_FATAL_FAILURE so that they do not go on with unset handles.
        ASSERT_EQ(FakeStore<1>::add(nullptr, store), ZQ_RSNoError);
        ASSERT_EQ(find(u"carol", contact), ZQ_RSNoError);
    }
    // An exact find without a user, asking for the handle alone. All optional outputs are null,
    // which the stores must allow for.
    ZQ_RS find(const ZQ_WCHAR *key, ZQ_Res_Handle *contact)
    {
        return ZQ_Engine_ContactFind(ZQ_Res_Handle{0, 0}, nullptr, key, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                     nullptr, nullptr, contact);
    }
    // The address type and number must match what FakeStore::xref expects.
    ZQ_RS xref(ZQ_Res_Handle *contact, const ZQ_WCHAR **contactName = nullptr)
    {
        return ZQ_Engine_ContactXRef(ZQ_Res_Handle{0, 0}, nullptr, 2, "0301234567", contactName, nullptr, nullptr,
                                     contact);
    }
    // The name as the engine gives it through the handle, copied so that it outlives the contact.
    // ASSERT cannot be used in a function that returns a value, so a failed query is noted and
    // gives an empty string.
    std::u16string nameOf(ZQ_Res_Handle contact)
    {
        const ZQ_WCHAR *n = nullptr;
        EXPECT_EQ(ZQ_Engine_ContactQuery(contact, nullptr, &n, nullptr, nullptr), ZQ_RSNoError);
        return n != nullptr ? std::u16string(n) : std::u16string();
    }
};

// A plain TEST without the fixture, so nothing has started the component. The arguments are partly
// null and the handle was never given out, yet the missing start is what must be reported.
TEST(ContactNotStarted, EveryCallAnswersNotInitialized)
{
    ZQ_Res_Handle h{1, 1};
    EXPECT_EQ(ZQ_Engine_ContactHandlerAdd(nullptr, nullptr, nullptr, nullptr, nullptr, &h), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_ContactHandlerRemove(h), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_ContactFind(h, nullptr, u"a", 5, nullptr, nullptr, nullptr, nullptr, &h),
              ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_ContactXRef(h, nullptr, 1, "a", nullptr, nullptr, nullptr, &h), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_ContactQuery(h, nullptr, nullptr, nullptr, nullptr), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_ContactRelease(h, 2), ZQ_RSNotInitialized);
}

TEST_F(ContactTest, FindGoesToTheLongestFittingPrefix)
{
    // Prefix i is registered with store i + 1, so "3:find" names the third prefix. For key "abc"
    // both "" and "ab" fit, and the longer one leads to store 2. A null expectation means that no
    // store is asked.
    const PrefixRoutingCase cases[] = {
        {"longer prefix wins", {u"", u"ab"}, u"abc", "2:find"},
        {"empty prefix takes the rest", {u"", u"ab"}, u"xyz", "1:find"},
        {"equal prefixes: first registered", {u"ab", u"ab"}, u"abc", "1:find"},
        {"longest registered last", {u"", u"a", u"ab"}, u"abc", "3:find"},
        {"prefix longer than the key", {u"abcd"}, u"abc", nullptr},
        {"null key fits only the empty prefix", {u"ab", nullptr}, nullptr, "2:find"},
        {"no registration", {}, u"abc", nullptr},
    };
    // Three stores, so a case can have at most three prefixes.
    ZQ_Engine_ContactFindFunc finds[] = {FakeStore<1>::find, FakeStore<2>::find, FakeStore<3>::find};
    ZQ_Engine_ContactReleaseFunc releases[] = {FakeStore<1>::release, FakeStore<2>::release, FakeStore<3>::release};
    for (const PrefixRoutingCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ZQ_Res_Handle> regs(c.prefixes.size());
        for (size_t i = 0; i < c.prefixes.size(); i++)
            ASSERT_EQ(ZQ_Engine_ContactHandlerAdd(c.prefixes[i], finds[i], nullptr, nullptr, releases[i], &regs[i]),
                      ZQ_RSNoError);
        // Drops what the previous case logged.
        calls.clear();
        ZQ_Res_Handle contact{0, 0};
        ZQ_RS rs = find(c.key, &contact);
        // Stops at the first fatal failure: registrations left behind by one case would change the
        // routing of the next.
        ASSERT_NO_FATAL_FAILURE(
            expectRouted(c, rs, calls, contact, ZQ_Engine_ContactRelease, regs, ZQ_Engine_ContactHandlerRemove));
    }
    ZQ_Res_Handle h;
    // Sixteen characters are too many for a prefix. Nothing gets registered, so there is nothing
    // to remove.
    EXPECT_EQ(FakeStore<1>::add(u"abcdefghijklmnop", &h), ZQ_RSInvalidParameter);
}

TEST_F(ContactTest, FindPassesTheCallerOnUnchanged)
{
    ZQ_Res_Handle store, contact;
    ASSERT_EQ(FakeStore<1>::add(nullptr, &store), ZQ_RSNoError);
    // Made-up numbers, not a handle the engine gave out: they must arrive at the store as they
    // are. The flags below have bit 24 set as well as bit 0, so a cut to a narrower type would
    // show.
    const ZQ_Res_Handle caller{7, 8};
    ASSERT_EQ(ZQ_Engine_ContactFind(caller, u"bob", u"carol", 0x1000001, nullptr, nullptr, nullptr, nullptr,
                                    &contact),
              ZQ_RSNoError);
    EXPECT_EQ(FakeStore<1>::lastUser.l1, 7u);
    EXPECT_EQ(FakeStore<1>::lastUser.l2, 8u);
    EXPECT_EQ(std::u16string(FakeStore<1>::lastUserKey), u"bob");
    EXPECT_EQ(FakeStore<1>::lastFlags, 0x1000001u);
    EXPECT_EQ(nameOf(contact), u"carol");
    // Without a place for the handle the caller could never release the contact. The removal at
    // the end succeeds only if this call left nothing bound to the store.
    EXPECT_EQ(ZQ_Engine_ContactFind(caller, nullptr, u"x", 5, nullptr, nullptr, nullptr, nullptr, nullptr),
              ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_ContactRelease(contact, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ContactHandlerRemove(store), ZQ_RSNoError);
}

TEST_F(ContactTest, CrossReferenceAsksEveryStoreInTurn)
{
    struct Case {
        const char *what;
        ZQ_RS first, second, third;
        ZQ_RS expected;
        // Null when no contact is expected. Otherwise character 5 is the digit of the store that
        // answered: "xref-2" leads to "2:release".
        const char *contact;
        std::vector<std::string> asked;
    };
    // The first hit ends the search. Without one the last store's answer stands: failed, not
    // found, not found gives not found, while not found, not found, failed gives the failure.
    const Case cases[] = {
        {"first store knows it", ZQ_RSNoError, ZQ_RSNoError, ZQ_RSNoError, ZQ_RSNoError, "xref-1", {"1:xref"}},
        {"first says not found", ZQ_RSNotFound, ZQ_RSNoError, ZQ_RSNoError, ZQ_RSNoError, "xref-2",
         {"1:xref", "2:xref"}},
        {"a failing store is passed over", ZQ_RSDatabaseCallFailed, ZQ_RSNotFound, ZQ_RSNoError, ZQ_RSNoError,
         "xref-3", {"1:xref", "2:xref", "3:xref"}},
        {"nobody knows it", ZQ_RSDatabaseCallFailed, ZQ_RSNotFound, ZQ_RSNotFound, ZQ_RSNotFound, nullptr,
         {"1:xref", "2:xref", "3:xref"}},
        {"the last store's failure is the answer", ZQ_RSNotFound, ZQ_RSNotFound, ZQ_RSDatabaseCallFailed,
         ZQ_RSDatabaseCallFailed, nullptr, {"1:xref", "2:xref", "3:xref"}},
    };
    ZQ_Res_Handle s1, s2, s3, none;
    /* Prefixes play no part in a cross-reference. */
    ASSERT_EQ(FakeStore<1>::add(u"zz", &s1), ZQ_RSNoError);
    // A registration without a cross-reference function, placed between stores 1 and 2. The search
    // must step over it and go on, so it has no entry in the expected logs.
    ASSERT_EQ(ZQ_Engine_ContactHandlerAdd(u"", FakeStore<2>::find, nullptr, nullptr, FakeStore<2>::release, &none),
              ZQ_RSNoError);
    ASSERT_EQ(FakeStore<2>::add(u"", &s2), ZQ_RSNoError);
    ASSERT_EQ(FakeStore<3>::add(u"q", &s3), ZQ_RSNoError);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeStore<1>::xrefResult = c.first;
        FakeStore<2>::xrefResult = c.second;
        FakeStore<3>::xrefResult = c.third;
        calls.clear();
        ZQ_Res_Handle contact{0, 0};
        const ZQ_WCHAR *contactName = nullptr;
        EXPECT_EQ(xref(&contact, &contactName), c.expected);
        EXPECT_EQ(calls, c.asked);
        // No contact was bound, so there is nothing to query or release.
        if (c.contact == nullptr)
            continue;
        const std::u16string expected(ZQ_WChar_ToWString(c.contact));
        EXPECT_EQ(std::u16string(contactName), expected);
        EXPECT_EQ(nameOf(contact), expected);
        calls.clear();
        EXPECT_EQ(ZQ_Engine_ContactRelease(contact, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        /* Bound to the store that answered. */
        EXPECT_EQ(calls, std::vector<std::string>{std::string(1, c.contact[5]) + ":release"});
    }
    for (ZQ_Res_Handle r : {s1, none, s2, s3})
        EXPECT_EQ(ZQ_Engine_ContactHandlerRemove(r), ZQ_RSNoError);
    ZQ_Res_Handle contact;
    // With no store left to ask, the answer is not found.
    EXPECT_EQ(xref(&contact), ZQ_RSNotFound);
}

TEST_F(ContactTest, RemoveIsRefusedWhileContactsAreHeld)
{
    // "carol" goes to the empty prefix and "oscar" to "o", so each store holds one contact.
    // Releasing one must free only its own registration.
    ZQ_Res_Handle store, other, contact, otherContact;
    ASSERT_EQ(FakeStore<1>::add(u"", &store), ZQ_RSNoError);
    ASSERT_EQ(FakeStore<2>::add(u"o", &other), ZQ_RSNoError);
    ASSERT_EQ(find(u"carol", &contact), ZQ_RSNoError);
    ASSERT_EQ(find(u"oscar", &otherContact), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ContactHandlerRemove(store), ZQ_RSInUse);
    // The refused removal has left the registration working.
    EXPECT_EQ(nameOf(contact), u"carol");
    EXPECT_EQ(ZQ_Engine_ContactRelease(contact, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ContactHandlerRemove(store), ZQ_RSNoError);
    // A removed registration's handle is spent, so a second removal finds nothing.
    EXPECT_EQ(ZQ_Engine_ContactHandlerRemove(store), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_ContactHandlerRemove(other), ZQ_RSInUse);
    EXPECT_EQ(ZQ_Engine_ContactRelease(otherContact, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ContactHandlerRemove(other), ZQ_RSNoError);
}

/* The handle ends whatever the store says, and the caller learns what it
 * said. */
TEST_F(ContactTest, FailedReleaseIsReportedAndTheHandleEnds)
{
    ZQ_Res_Handle store, contact;
    ASSERT_NO_FATAL_FAILURE(holdCarol(&store, &contact));
    releaseResult = ZQ_RSDatabaseCallFailed;
    const ZQ_Res_Handle copy = contact;
    EXPECT_EQ(ZQ_Engine_ContactRelease(contact, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSDatabaseCallFailed);
    EXPECT_TRUE(FakeStore<1>::held.empty());
    EXPECT_EQ(ZQ_Engine_ContactQuery(copy, nullptr, nullptr, nullptr, nullptr), ZQ_RSNotFound);
    // releaseResult is still the failure, so a call that got through to the store would answer
    // that and not ZQ_RSNotFound.
    EXPECT_EQ(ZQ_Engine_ContactRelease(copy, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNotFound);
    /* Nothing of the registration is held any more. */
    EXPECT_EQ(ZQ_Engine_ContactHandlerRemove(store), ZQ_RSNoError);
}

TEST_F(ContactTest, QueryWithoutASlot)
{
    // Registered with neither query nor release. A query is then unsupported, while a release
    // still succeeds and frees the registration for removal.
    ZQ_Res_Handle store, contact;
    ASSERT_EQ(ZQ_Engine_ContactHandlerAdd(nullptr, FakeStore<1>::find, nullptr, nullptr, nullptr, &store),
              ZQ_RSNoError);
    ASSERT_EQ(find(u"carol", &contact), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ContactQuery(contact, nullptr, nullptr, nullptr, nullptr), ZQ_RSUnsupportedOperation);
    EXPECT_EQ(ZQ_Engine_ContactRelease(contact, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ContactHandlerRemove(store), ZQ_RSNoError);
}

TEST_F(ContactTest, ManyContacts)
{
    ZQ_Res_Handle store;
    ASSERT_EQ(FakeStore<1>::add(nullptr, &store), ZQ_RSNoError);
    // Every contact is bound to the same registration, which must stay in use until the last of
    // them is released.
    std::vector<ZQ_Res_Handle> contacts(10007);
    for (ZQ_Res_Handle &c : contacts)
        ASSERT_EQ(find(u"carol", &c), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ContactHandlerRemove(store), ZQ_RSInUse);
    for (ZQ_Res_Handle &c : contacts)
        ASSERT_EQ(ZQ_Engine_ContactRelease(c, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ContactHandlerRemove(store), ZQ_RSNoError);
}

TEST_F(ContactTest, StopDropsWhatStoresLeftBehind)
{
    ZQ_Res_Handle store, contact;
    ASSERT_NO_FATAL_FAILURE(holdCarol(&store, &contact));
    // holdCarol has logged "1:find"; the log must be empty to show that stopping calls no store.
    calls.clear();
    ASSERT_EQ(_ZQ_Engine_ContactLibStop(), ZQ_RSNoError);
    EXPECT_TRUE(calls.empty());
    // Started again because a stopped component would answer ZQ_RSNotInitialized. Only a running
    // one can show that the old handle is gone.
    ASSERT_EQ(_ZQ_Engine_ContactLibStart(), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ContactQuery(contact, nullptr, nullptr, nullptr, nullptr), ZQ_RSNotFound);
}

}  // namespace
