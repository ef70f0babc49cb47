/* The contact store with the user store on the in-memory back-end: the
 * address cross-reference kept in step with the contacts, lookups by
 * address, and walks over a user's contacts. */
#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include "store_engine.h"
#include "zq_address.h"
#include "zq_contact.h"
#include "zq_facade.h"
#include "zq_message.h"
#include "zq_res.h"

namespace {

using namespace store_test;

/* An address item of the type (the item number), instance n. */
uint32_t addressId(int32_t type, uint32_t n = 0)
{
    // The item number is the address type and the instance sits in a part of its own, so one
    // contact can hold several addresses of one type: instances 0 and 1 of a type are two items,
    // not one overwritten.
    return ZQ_MESSAGE_ID(0, 0, type, n, 0);
}

// A cross-reference row flattened: user, type and address come from the table key, contact from
// the entry. Tests can then compare the whole table with a vector of these.
struct Row {
    std::u16string user;
    int32_t type;
    std::string address;
    std::u16string contact;
    bool operator==(const Row &o) const
    {
        return std::tie(user, type, address, contact) == std::tie(o.user, o.type, o.address, o.contact);
    }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
// Each UTF-16 unit is cut to one char, which reads well for the ASCII names used here.
void PrintTo(const Row &r, std::ostream *os)
{
    *os << "{" << std::string(r.user.begin(), r.user.end()) << ", " << r.type << ", " << r.address << ", "
        << std::string(r.contact.begin(), r.contact.end()) << "}";
}

// Fixture that starts the engine with the user and contact modules and signs on three users. put,
// drop and lookup go through the engine's contact calls as a given caller, while rows reads the
// address table directly, so a test can check both what a caller sees and what is stored.
class ContactStore : public StoreEngine {
protected:
    ContactStore() : StoreEngine({ZQ_USER_MODULE, ZQ_CONTACT_MODULE}) {}

    void SetUp() override
    {
        StoreEngine::SetUp();
        startEngine();
        // A fatal failure inside signOnUsers returns from that helper alone; the macro carries it
        // on, so no test body runs with handles that were not filled.
        ASSERT_NO_FATAL_FAILURE(signOnUsers(&admin, &alice, &bob));
    }

    /* Creates (or replaces the items of) a contact of the caller and
     * commits it; the commit's status. */
    ZQ_RS put(ZQ_Res_Handle caller, const std::u16string &name,
              const std::vector<std::pair<uint32_t, std::string>> &items, const ZQ_WCHAR *user = nullptr)
    {
        ZQ_Res_Handle h{0, 0}, list{0, 0};
        // Creating is tried first; a name that exists is then opened with the exact mode, so
        // callers need not know which case they are in.
        ZQ_RS rs = ZQ_Engine_ContactFind(caller, user, name.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                                         &list, &h);
        if (rs == ZQ_RSAlreadyExists) {
            rs = ZQ_Engine_ContactFind(caller, user, name.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                       &list, &h);
            if (rs == ZQ_RSNoError) {
                uint32_t count = 0;
                ZQ_Message_Item *old = nullptr;
                EXPECT_EQ(ZQ_Engine_MessageItemsGet(list, 0, &count, &old), ZQ_RSNoError);
                // The ids are copied out before any item is emptied, so the loop that changes the
                // list does not read through old at the same time.
                std::vector<uint32_t> ids;
                for (uint32_t i = 0; i < count; i++)
                    ids.push_back(old[i].id);
                for (uint32_t id : ids) /* emptied items are not stored */
                    EXPECT_EQ(ZQ_Engine_MessageStringAdd(list, id, nullptr), ZQ_RSNoError);
            }
        }
        if (rs != ZQ_RSNoError)
            return rs;
        // Added after the emptying, so an id that the contact had before ends with its new value,
        // and an old id not named here stays empty.
        for (const auto &item : items)
            EXPECT_EQ(ZQ_Engine_MessageStringAdd(list, item.first, item.second.c_str()), ZQ_RSNoError);
        // The adds are expected to succeed even for malformed addresses; it is this commit that
        // checks them, so its status is what the tests look at.
        return ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_COMMIT);
    }

    // Answers the find's status when the contact cannot be opened, so deleting an absent name
    // gives ZQ_RSNotFound.
    ZQ_RS drop(ZQ_Res_Handle caller, const std::u16string &name)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_RS rs = ZQ_Engine_ContactFind(caller, nullptr, name.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                         nullptr, &h);
        return rs != ZQ_RSNoError ? rs : ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_DELETE);
    }

    /* The contact holding the address, or "" with the status. */
    std::u16string lookup(ZQ_Res_Handle caller, int32_t type, const char *address, ZQ_RS *status = nullptr,
                          const ZQ_WCHAR *user = nullptr)
    {
        const ZQ_WCHAR *name = nullptr;
        ZQ_Res_Handle h{0, 0};
        ZQ_RS rs = ZQ_Engine_ContactXRef(caller, user, type, address, &name, nullptr, nullptr, &h);
        if (status)
            *status = rs;
        if (rs != ZQ_RSNoError)
            return u"";
        // Copied while the contact is still held, since the release below ends the handle the name
        // came with.
        std::u16string found = name;
        // A successful lookup leaves a contact open; abandoning it ends the handle without a
        // commit, so lookups can be repeated freely.
        EXPECT_EQ(ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        return found;
    }

    /* Every cross-reference row, in key order. */
    std::vector<Row> rows()
    {
        std::vector<Row> out;
        using Key = ZQ_Engine_TableAddressKey;
        using Entry = ZQ_Engine_TableAddressEntry;
        forEachRow<Key, Entry>(ZQ_ENGINE_TABLE_ADDRESSES, [&](const Key &key, const Entry &entry) {
            out.push_back({key.user, key.addressType, key.address, entry.contact});
        });
        return out;
    }

    /* The normalised form the store keys an address by. */
    static std::string canonical(int32_t type, const char *address)
    {
        char out[128];
        int32_t outType = 0;
        EXPECT_EQ(ZQ_Address_Normalize(type, address, &outType, sizeof out, out), ZQ_RSNoError);
        if (outType != ZQ_ADDRESS_PHONE)
            return out;
        const char *dial = nullptr;
        // A phone number takes a second step after normalising: the key is the dial string of the
        // prefix analysis, not the normalised text. Other address types return before this.
        EXPECT_EQ(ZQ_Engine_PrefixAnalyze(13, out, &dial, nullptr, nullptr, nullptr, nullptr, nullptr), ZQ_RSNoError);
        return dial ? dial : "";
    }

    // Filled by SetUp. A test that signs a user off must store a new handle here before using that
    // user again.
    ZQ_Res_Handle admin{0, 0}, alice{0, 0}, bob{0, 0};
};

TEST_F(ContactStore, TwoSpellingsOfOneNumberGiveOneCrossReference)
{
    // Checked first because the rest rests on it: if the spellings had different keys, two rows
    // would be right.
    ASSERT_EQ(canonical(ZQ_ADDRESS_PHONE, "+31 30 123 4567"), canonical(ZQ_ADDRESS_PHONE, "030-1234567"))
        << "the two spellings name one number";
    ASSERT_EQ(put(alice, u"Carol",
                  {{addressId(ZQ_ADDRESS_PHONE, 0), "+31 30 123 4567"}, {addressId(ZQ_ADDRESS_PHONE, 1), "030-1234567"}}),
              ZQ_RSNoError);
    const std::string number = canonical(ZQ_ADDRESS_PHONE, "030-1234567");
    // Two items commit as one row, as both give the same user, type and address; the second must
    // not fail as a duplicate.
    EXPECT_EQ(rows(), (std::vector<Row>{{u"alice", ZQ_ADDRESS_PHONE, number, u"Carol"}}));
    // Neither this spelling nor the next was stored, so a match shows that the looked-up address
    // is normalised as well.
    EXPECT_EQ(lookup(alice, ZQ_ADDRESS_PHONE, "+31 (30) 1234567"), u"Carol");
    EXPECT_EQ(lookup(alice, ZQ_ADDRESS_PHONE, "0301234567"), u"Carol");
    /* Another user's lookup does not see Alice's contacts. */
    ZQ_RS rs;
    EXPECT_EQ(lookup(bob, ZQ_ADDRESS_PHONE, "0301234567", &rs), u"");
    EXPECT_EQ(rs, ZQ_RSNotFound);
    /* Unless an administrator names her; anyone else naming her gets his
     * own. */
    EXPECT_EQ(lookup(admin, ZQ_ADDRESS_PHONE, "0301234567", nullptr, u"alice"), u"Carol");
    // Bob's naming of Alice is not answered with an authorization error: the search runs over his
    // own contacts and finds nothing.
    EXPECT_EQ(lookup(bob, ZQ_ADDRESS_PHONE, "0301234567", &rs, u"alice"), u"");
    EXPECT_EQ(rs, ZQ_RSNotFound);
}

TEST_F(ContactStore, MailAddressesAreNormalisedToo)
{
    ASSERT_EQ(put(alice, u"Dave", {{addressId(ZQ_ADDRESS_EMAIL), "Dave@Example.ORG"}}), ZQ_RSNoError);
    EXPECT_EQ(rows(), (std::vector<Row>{{u"alice", ZQ_ADDRESS_EMAIL, "dave@example.org", u"Dave"}}));
    EXPECT_EQ(lookup(alice, ZQ_ADDRESS_EMAIL, "DAVE@example.org"), u"Dave");
    ZQ_RS rs;
    // The returned text is empty for any failure; the status tells a malformed address from one
    // that no contact holds.
    lookup(alice, ZQ_ADDRESS_EMAIL, "not an address", &rs);
    EXPECT_EQ(rs, ZQ_RSInvalidAddress);
}

TEST_F(ContactStore, OnlyAddressItemsWithAValueMakeRows)
{
    // Three ways to make no row: address-like text under item numbers 13 and 40, which are not
    // address items, and an address item with an empty value.
    ASSERT_EQ(put(alice, u"Erin",
                  {{ZQ_MESSAGE_ID(0, 0, 13, 0, 0), "erin@example.org"},
                   {ZQ_MESSAGE_ID(0, 0, 40, 0, 0), "0301234567"},
                   {addressId(ZQ_ADDRESS_EMAIL), ""}}),
              ZQ_RSNoError);
    EXPECT_TRUE(rows().empty());
}

TEST_F(ContactStore, WideAddressItemsAreKeyedByTheirText)
{
    ZQ_Res_Handle h{0, 0}, list{0, 0};
    // Done by hand because put adds narrow strings, and this test needs a wide item.
    ASSERT_EQ(ZQ_Engine_ContactFind(alice, nullptr, u"Faye", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, &list, &h),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageUnicodeAdd(list, addressId(ZQ_ADDRESS_EMAIL) | ZQ_MESSAGE_ITEM_WIDE, u"faye@example.org"),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    EXPECT_EQ(lookup(alice, ZQ_ADDRESS_EMAIL, "faye@example.org"), u"Faye");
}

TEST_F(ContactStore, ChangingAnAddressMovesItsRow)
{
    ASSERT_EQ(put(alice, u"Carol", {{addressId(ZQ_ADDRESS_EMAIL), "old@example.org"}}), ZQ_RSNoError);
    // put empties the old item and then fills the same id again, so this commit has to remove one
    // row and write another.
    ASSERT_EQ(put(alice, u"Carol", {{addressId(ZQ_ADDRESS_EMAIL), "new@example.org"}}), ZQ_RSNoError);
    ZQ_RS rs;
    EXPECT_EQ(lookup(alice, ZQ_ADDRESS_EMAIL, "old@example.org", &rs), u"");
    EXPECT_EQ(rs, ZQ_RSNotFound);
    EXPECT_EQ(lookup(alice, ZQ_ADDRESS_EMAIL, "new@example.org"), u"Carol");
    // Counts the rows because a leftover row for the old address might not show through lookups
    // alone.
    EXPECT_EQ(rows().size(), 1u);
    /* Deleting the contact takes its rows along. */
    ASSERT_EQ(drop(alice, u"Carol"), ZQ_RSNoError);
    EXPECT_TRUE(rows().empty());
}

/* Two contacts with one address: the row names the first; changing or
 * deleting the second leaves it, changing or deleting the first removes
 * it. */
TEST_F(ContactStore, ASharedAddressBelongsToTheFirstContact)
{
    const auto shared = std::make_pair(addressId(ZQ_ADDRESS_EMAIL), std::string("desk@example.org"));
    // Instance 1, so that B can hold this address beside the shared one at instance 0.
    const auto own = std::make_pair(addressId(ZQ_ADDRESS_EMAIL, 1), std::string("b@example.org"));
    struct Case {
        const char *label;
        const char16_t *changed; /* the contact changed or deleted */
        bool remove;             /* deleted, else its addresses replaced */
        const char16_t *after;   /* who the shared address names then ("" none) */
    } cases[] = {
        {"delete the second", u"B", true, u"A"},
        {"change the second", u"B", false, u"A"},
        {"delete the first", u"A", true, u""},
        {"change the first", u"A", false, u""},
    };
    // The cases share one engine, so each must leave the table empty for the next; the drops at
    // the end of the loop see to that.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(put(alice, u"A", {shared}), ZQ_RSNoError);
        ASSERT_EQ(put(alice, u"B", {shared, own}), ZQ_RSNoError) << "the row of another contact does not block";
        EXPECT_EQ(lookup(alice, ZQ_ADDRESS_EMAIL, "desk@example.org"), u"A");
        EXPECT_EQ(lookup(alice, ZQ_ADDRESS_EMAIL, "b@example.org"), u"B");
        // The change goes through put, which empties all earlier items: A loses the shared
        // address, B loses both of its addresses.
        if (c.remove)
            ASSERT_EQ(drop(alice, c.changed), ZQ_RSNoError);
        else
            ASSERT_EQ(put(alice, c.changed, {{addressId(ZQ_ADDRESS_EMAIL, 2), "elsewhere@example.org"}}),
                      ZQ_RSNoError);
        ZQ_RS rs;
        // When A goes or changes, B still holds the address but does not inherit the row, so the
        // lookup finds no one.
        EXPECT_EQ(lookup(alice, ZQ_ADDRESS_EMAIL, "desk@example.org", &rs), c.after);
        if (c.after[0] == 0) {
            EXPECT_EQ(rs, ZQ_RSNotFound);
        }
        // B's own address is gone in the first two cases, where B is the contact touched, and
        // still leads to B in the last two.
        EXPECT_EQ(lookup(alice, ZQ_ADDRESS_EMAIL, "b@example.org", &rs), std::u16string(c.changed) == u"B" ? u"" : u"B");
        for (const char16_t *name : {u"A", u"B"}) {
            // In the delete cases one of the two is already gone, so ZQ_RSNotFound is accepted as
            // well.
            ZQ_RS d = drop(alice, name);
            EXPECT_TRUE(d == ZQ_RSNoError || d == ZQ_RSNotFound) << ZQ_RS_ToString(d);
        }
        EXPECT_TRUE(rows().empty());
    }
}

/* A commit the cross-reference rows refuse writes nothing: not the
 * contact, not the rows of its valid addresses. */
TEST_F(ContactStore, AnInvalidAddressFailsTheCommitAndWritesNothing)
{
    const std::string valid = "gus@example.org";
    // The valid address comes first, so a commit that wrote rows while still checking would leave
    // one behind.
    EXPECT_EQ(put(alice, u"Gus", {{addressId(ZQ_ADDRESS_EMAIL), valid}, {addressId(ZQ_ADDRESS_EMAIL, 1), "no mail address"}}),
              ZQ_RSInvalidAddress);
    EXPECT_EQ(put(alice, u"Hal", {{addressId(ZQ_ADDRESS_PHONE), "12ab"}}), ZQ_RSInvalidAddress);
    // The address is valid here, which leaves the empty name as the reason for the refusal.
    EXPECT_EQ(put(alice, u"", {{addressId(ZQ_ADDRESS_EMAIL), valid}}), ZQ_RSInvalidParameter);
    EXPECT_TRUE(rows().empty());
    ZQ_Res_Handle h{0, 0};
    for (const char16_t *name : {u"Gus", u"Hal", u""})
        EXPECT_EQ(ZQ_Engine_ContactFind(alice, nullptr, name, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, nullptr,
                                        &h),
                  ZQ_RSNotFound);
    // Asks for any contact of Alice's at all, which also catches one stored under an unexpected
    // name.
    EXPECT_EQ(ZQ_Engine_ContactFind(alice, nullptr, nullptr, ZQ_ENGINE_FIND_FIRST, nullptr, nullptr, nullptr, nullptr, &h),
              ZQ_RSNotFound);
}

TEST_F(ContactStore, AUsersContactsAreWalkedFromTheFirst)
{
    // Put in out of order, so the sorted result below must come from the store and not from the
    // order of creation.
    for (const char16_t *name : {u"Zoe", u"Amy", u"Max"})
        ASSERT_EQ(put(alice, name, {}), ZQ_RSNoError);
    // A contact of another user, which the walk over Alice's contacts must not reach.
    ASSERT_EQ(put(bob, u"Bea", {}), ZQ_RSNoError);
    std::vector<std::u16string> seen;
    ZQ_Res_Handle h{0, 0};
    const ZQ_WCHAR *user = nullptr, *name = nullptr;
    // The name Max is passed although the first contact is wanted: the walk must still start at
    // Amy.
    ZQ_RS rs = ZQ_Engine_ContactFind(alice, nullptr, u"Max", ZQ_ENGINE_FIND_FIRST, &user, &name, nullptr, nullptr, &h);
    while (rs == ZQ_RSNoError) {
        EXPECT_EQ(std::u16string(user), u"alice");
        seen.push_back(name);
        // Copied before the release, as the next find starts from this name: Amy leads to Max, Max
        // to Zoe, and Zoe to ZQ_RSNotFound.
        const std::u16string last = name;
        EXPECT_EQ(ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        rs = ZQ_Engine_ContactFind(alice, nullptr, last.c_str(), ZQ_ENGINE_FIND_NEXT, &user, &name, nullptr, nullptr,
                                   &h);
    }
    // The loop ends on any failure; this makes sure it was the end of the contacts and not an
    // error.
    EXPECT_EQ(rs, ZQ_RSNotFound);
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"Amy", u"Max", u"Zoe"}));
    /* Mode 1 needs no name; any other mode does. */
    ASSERT_EQ(ZQ_Engine_ContactFind(bob, nullptr, nullptr, ZQ_ENGINE_FIND_FIRST, nullptr, &name, nullptr, nullptr, &h),
              ZQ_RSNoError);
    EXPECT_EQ(std::u16string(name), u"Bea");
    EXPECT_EQ(ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    // A missing name is a parameter error in the exact mode, unlike an empty name, which is
    // answered with ZQ_RSNotFound.
    EXPECT_EQ(ZQ_Engine_ContactFind(bob, nullptr, nullptr, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, nullptr, &h),
              ZQ_RSInvalidParameter);
}

/* Each caller gets its contacts table and its cross-reference table, both
 * closed when its user handle ends. */
TEST_F(ContactStore, EachCallerHasBothTablesUntilItsHandleEnds)
{
    auto tablesInUse = [] { return moduleResUsed("Contact Table"); };
    // Signing on opens neither table; they are opened on first use.
    EXPECT_EQ(tablesInUse(), 0u);
    ZQ_RS rs;
    lookup(alice, ZQ_ADDRESS_EMAIL, "x@example.org", &rs);
    EXPECT_EQ(tablesInUse(), 1u) << "a lookup opens the cross-reference table";
    // The first commit adds the contacts table to the cross-reference table that the lookup
    // opened, giving two; the second commit reuses both.
    ASSERT_EQ(put(alice, u"Jo", {{addressId(ZQ_ADDRESS_EMAIL), "jo@example.org"}}), ZQ_RSNoError);
    ASSERT_EQ(put(alice, u"Kim", {}), ZQ_RSNoError);
    EXPECT_EQ(tablesInUse(), 2u);
    // Lu has no address, yet the count rises by two: a commit opens the cross-reference table
    // whether or not there are rows to write.
    ASSERT_EQ(put(bob, u"Lu", {}), ZQ_RSNoError);
    EXPECT_EQ(tablesInUse(), 4u);
    ASSERT_EQ(ZQ_Engine_UserSignOff(alice), ZQ_RSNoError);
    EXPECT_EQ(tablesInUse(), 2u);
    // The old handle has ended, so a new one is needed; finding Jo through it shows that closing
    // the tables kept the rows.
    alice = signedOn(u"alice", u"a");
    EXPECT_EQ(lookup(alice, ZQ_ADDRESS_EMAIL, "jo@example.org"), u"Jo");
}

/* A commit without credentials writes neither the contact nor rows. */
TEST_F(ContactStore, ARefusedCommitWritesNoRows)
{
    ZQ_Res_Handle h{0, 0}, list{0, 0};
    ASSERT_EQ(ZQ_Engine_ContactFind(alice, nullptr, u"Ivy", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, &list, &h),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(list, addressId(ZQ_ADDRESS_EMAIL), "ivy@example.org"), ZQ_RSNoError);
    // The sign-off falls between opening the contact and committing it, so the contact handle is
    // still there to release but its user is not.
    ASSERT_EQ(ZQ_Engine_UserSignOff(alice), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNotAuthorized);
    EXPECT_TRUE(rows().empty());
}

}  // namespace
