/* The account store loaded with the user store through the engine library,
 * on the in-memory back-end and on the database module: the all-users walk
 * and who may take it, the accounts' key texts, the message references of
 * an account, the account delete that takes its references along, the
 * engine's telling of the account type around a release, and accounts and
 * references outliving a restart on the database module. */
#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include "store_engine.h"
#include "zq_account.h"
#include "zq_message.h"
#include "zq_res.h"

namespace {

using namespace store_test;

const uint32_t kItem = 0x00120000;

/* One account key. */
struct Key {
    // The fields stand in the order the aggregate initialisers rely on, as in Key{u, t, a}. Type
    // and address are both plain strings, so swapping them would still compile.
    std::u16string user;
    std::string type, address;
    // std::tie builds tuples of references, so the comparison copies no text; two keys are equal
    // only when all three parts match.
    bool operator==(const Key &o) const
    {
        return std::tie(user, type, address) == std::tie(o.user, o.type, o.address);
    }
};

// Lets a failed expectation print a key readably. Each UTF-16 unit is narrowed to one char, which
// is enough for the ASCII user names used here but would garble others.
std::ostream &operator<<(std::ostream &os, const Key &k)
{
    std::string u;
    for (char16_t c : k.user)
        u += static_cast<char>(c);
    return os << u << "/" << k.type << ":" << k.address;
}

/* The store's own function table, as it registered it. */
ZQ_RS handlerOf(ZQ_Res_Handle, void *payload, void *context)
{
    *static_cast<ZQ_Engine_AccountFunctions *>(context) = static_cast<ZQ_Engine_AccountHandler *>(payload)->functions;
    // The table was copied by value into the context, so the caller keeps it after the walk. A
    // later call with the same context would overwrite an earlier one.
    return ZQ_RSNoError;
}

// Gives the tests a way to call the store without passing through the engine's own account
// functions.
ZQ_Engine_AccountFunctions storeFunctions()
{
    // The table starts zeroed, so if the iteration visits no handler its pointers stay null; the
    // tests assert on the pointer before calling through it.
    ZQ_Engine_AccountFunctions f{};
    ZQ_Res_Iterate(ZQ_RES_TYPE_ACCOUNT_HANDLER, handlerOf, &f);
    return f;
}

/* The account type of the tests: notes what it is told, and fails while
 * told to. */
struct TypeLog {
    // Holds the change codes in the order they arrived, including those that were answered with a
    // failure.
    std::vector<uint32_t> ops;
    ZQ_RS answer = ZQ_RSNoError;
};

// One function-local object is shared by the callback, which gets no pointer to the fixture, and
// by the tests. It outlives a single test, so SetUp must reset it.
TypeLog &typeLog()
{
    static TypeLog log;
    return log;
}

// The change is noted before the answer is given, so a vetoed change still appears in the log.
ZQ_RS onChange(void *, uint32_t op, const ZQ_WCHAR *, const char *, ZQ_Engine_TableAccountEntry *, ZQ_Res_Handle)
{
    typeLog().ops.push_back(op);
    return typeLog().answer;
}

class AccountStore : public StoreEngine {
protected:
    // The base class is built before sqlite_, so the module list has to be chosen from the
    // parameter and not from the member.
    explicit AccountStore(bool sqlite)
        : StoreEngine(sqlite ? std::vector<std::string>{ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_SQLITE_MODULE}
                             : std::vector<std::string>{ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE}),
          sqlite_(sqlite)
    {
    }

    void SetUp() override
    {
        StoreEngine::SetUp();
        // The administrator password set here must stay the same as the one start() signs on with.
        configure("<database><file type='string' value='accounts.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>");
        // Drops the changes and any failing answer left by the previous test in this process.
        typeLog() = TypeLog();
    }

    // Pass false after a restart on the database module: alice and bob are then already stored and
    // only need to sign on again. The three handles are replaced on each start, because the
    // earlier ones belonged to the stopped engine.
    void start(bool first = true)
    {
        startEngine(!sqlite_);
        // The administrator comes first because his handle is what creates the other two users,
        // who must exist before they can sign on.
        admin = signedOn(u"Administrator", u"secret");
        if (first) {
            addUser(admin, u"alice", u"pw");
            addUser(admin, u"bob", u"pw");
        }
        alice = signedOn(u"alice", u"pw");
        bob = signedOn(u"bob", u"pw");
    }

    /* Finds through the engine; the key found in *found. */
    ZQ_RS find(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const char *type, const char *address, uint32_t flags,
               ZQ_Res_Handle *handle, Key *found = nullptr, ZQ_Engine_TableAccountEntry **info = nullptr,
               ZQ_Res_Handle *items = nullptr)
    {
        const ZQ_WCHAR *u = nullptr;
        const char *t = nullptr, *a = nullptr;
        ZQ_RS rs = ZQ_Engine_AccountFind(caller, user, type, address, flags, &u, &t, &a, info, items, handle);
        // The three texts are read only after a success. On a failure the pointers may still be
        // null, and building a string from null is undefined.
        if (rs == ZQ_RSNoError && found)
            *found = Key{u, t, a};
        return rs;
    }

    /* Finds and abandons: the key found, or an empty key with the status. */
    Key look(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const char *type, const char *address, uint32_t flags,
             ZQ_RS *status = nullptr)
    {
        // The record is held only for the length of this call, so callers can look up one key
        // after another without keeping anything open.
        ZQ_Res_Handle h{0, 0};
        Key k;
        ZQ_RS rs = find(caller, user, type, address, flags, &h, &k);
        if (status)
            *status = rs;
        // Only a successful find leaves something to release. After a failure the key stays
        // default-built, that is with three empty texts.
        if (rs == ZQ_RSNoError) {
            EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        }
        return k;
    }

    /* Creates an account of the caller (or of the user an administrator
     * names) with a name and one item. */
    /* Starts the engine with four accounts: the administrator's SMS 999,
     * Alice's SMS 111 and 222, and Bob's mail account at bobAddress. */
    void startWithFour(const char *bobAddress)
    {
        // Alice owns two accounts and has a neighbour on either side in the table, so a walk that
        // strays past her first or last account lands on someone else's and is noticed.
        start();
        make(admin, nullptr, "SMS", "999");
        make(alice, nullptr, "SMS", "111");
        make(alice, nullptr, "SMS", "222");
        make(bob, nullptr, "MAIL", bobAddress);
    }

    // A null user makes the account the caller's own. The asserts return from this helper only, so
    // after a failure the calling test still goes on.
    void make(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const char *type, const char *address,
              const ZQ_WCHAR *name = u"account")
    {
        ZQ_Res_Handle h{0, 0}, items{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ASSERT_EQ(find(caller, user, type, address, ZQ_ENGINE_FIND_NEW, &h, nullptr, &info, &items), ZQ_RSNoError);
        // The copy gives the text a length. One unit more than that length is copied below, to
        // carry the terminator; nothing checks the size here, so a name must fit the entry's
        // field.
        std::u16string n = name;
        memcpy(info->name, n.c_str(), (n.size() + 1) * sizeof(ZQ_WCHAR));
        info->flags = ZQ_ENGINE_ACCOUNT_RECEIVES;
        ASSERT_EQ(ZQ_Engine_MessageStringAdd(items, kItem, "secret password"), ZQ_RSNoError);
        // Name, flags and item were all set on the held record; this commit is what writes them.
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError) << type << ":" << address;
    }

    // Looks as the administrator, so the account of any user can be checked without that user's
    // handle.
    bool exists(const ZQ_WCHAR *user, const char *type, const char *address)
    {
        ZQ_RS rs;
        look(admin, user, type, address, ZQ_ENGINE_FIND_EXACT, &rs);
        // A status other than found or not found fails the test here, as otherwise a broken lookup
        // would pass for a missing account.
        EXPECT_TRUE(rs == ZQ_RSNoError || rs == ZQ_RSNotFound) << ZQ_RS_ToString(rs);
        return rs == ZQ_RSNoError;
    }

    /* Adds references to a held account, committed. */
    void addRefs(ZQ_Res_Handle account, std::initializer_list<const char *> ids)
    {
        // Each reference is committed by itself. It is stored at that point, whether the account
        // is later committed, abandoned or refused its write.
        for (const char *id : ids) {
            ZQ_Res_Handle ref{0, 0};
            ZQ_Engine_TableReferenceEntry *info = nullptr;
            ASSERT_EQ(ZQ_Engine_AccountRefFind(account, id, ZQ_ENGINE_FIND_NEW, nullptr, &info, &ref), ZQ_RSNoError);
            info->status = 7;
            ASSERT_EQ(ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError) << id;
        }
    }

    /* Finds a reference and abandons it: its message id, or "" with the
     * status. */
    std::string refLook(ZQ_Res_Handle account, const char *id, uint32_t flags, ZQ_RS *status = nullptr)
    {
        ZQ_Res_Handle ref{0, 0};
        const char *found = nullptr;
        ZQ_RS rs = ZQ_Engine_AccountRefFind(account, id, flags, &found, nullptr, &ref);
        if (status)
            *status = rs;
        // Nothing was handed out on a failure, so there is no reference to release and no id to
        // copy.
        if (rs != ZQ_RSNoError)
            return "";
        // The id is copied before the release, since the pointer refers to text that is not the
        // caller's to keep once the reference is given back.
        std::string out = found;
        EXPECT_EQ(ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        return out;
    }

    /* Every reference of a held account, walked with modes 1 and 3. */
    std::vector<std::string> refs(ZQ_Res_Handle account)
    {
        // Each step passes the id just found as the start of the next one. With m1, m2 and m3
        // stored, there are three successful lookups and a fourth, after m3, that ends the loop.
        std::vector<std::string> out;
        ZQ_RS rs;
        std::string id = refLook(account, "", ZQ_ENGINE_FIND_FIRST, &rs);
        while (rs == ZQ_RSNoError) {
            out.push_back(id);
            id = refLook(account, id.c_str(), ZQ_ENGINE_FIND_NEXT, &rs);
        }
        // Any other status would mean the walk broke off early and the list is incomplete.
        EXPECT_EQ(rs, ZQ_RSNotFound);
        return out;
    }

    /* Walks the whole table with the all-users flag, as the engine's
     * activation does. */
    std::vector<Key> walkAll(ZQ_Res_Handle caller, ZQ_RS *end)
    {
        // The whole key is the walk's only state: each record is abandoned before the next is
        // sought, so no handle spans two steps. User, type and address are all passed on, because
        // the walk crosses from one user to the next.
        std::vector<Key> out;
        Key k{u"", "", ""};
        uint32_t flags = ZQ_ENGINE_FIND_ALL_USERS | ZQ_ENGINE_FIND_FIRST;
        for (;;) {
            ZQ_RS rs;
            Key found = look(caller, k.user.c_str(), k.type.c_str(), k.address.c_str(), flags, &rs);
            // Both the end of the table and an error leave the loop here, so the caller must check
            // *end for ZQ_RSNotFound before trusting the list to be complete.
            if (rs != ZQ_RSNoError) {
                *end = rs;
                return out;
            }
            out.push_back(found);
            k = found;
            flags = ZQ_ENGINE_FIND_ALL_USERS | ZQ_ENGINE_FIND_NEXT;
        }
    }

    bool sqlite_;
    // Filled by start() and not valid before it.
    ZQ_Res_Handle admin{0, 0}, alice{0, 0}, bob{0, 0};
};

class AccountBackends : public AccountStore, public ::testing::WithParamInterface<bool> {
protected:
    // The test parameter picks the back-end: false is memory, true is the database module.
    AccountBackends() : AccountStore(GetParam()) {}
};

TEST_P(AccountBackends, AllUsersWalkCoversTheTableForAdministratorsOnly)
{
    startWithFour("bob@example.com");
    // This is table order, by user, then type, then address, and the walks below are compared with
    // it element by element.
    const std::vector<Key> all = {{u"Administrator", "SMS", "999"},
                                  {u"alice", "SMS", "111"},
                                  {u"alice", "SMS", "222"},
                                  {u"bob", "MAIL", "bob@example.com"}};

    ZQ_Res_Handle system{0, 0};
    ASSERT_EQ(ZQ_Engine_UserSystem(&system), ZQ_RSNoError);
    ZQ_RS end;
    EXPECT_EQ(walkAll(system, &end), all);
    EXPECT_EQ(end, ZQ_RSNotFound);
    EXPECT_EQ(walkAll(admin, &end), all);
    EXPECT_EQ(end, ZQ_RSNotFound);
    /* Mode 1 with the flag is the table's first account, whatever key. */
    EXPECT_EQ(look(admin, u"bob", "MAIL", "x", ZQ_ENGINE_FIND_ALL_USERS | ZQ_ENGINE_FIND_FIRST), all[0]);
    // A null user with the all-users flag does not narrow the search to the caller: the
    // administrator gets Bob's account, the last in the table, not his own.
    EXPECT_EQ(look(admin, nullptr, "", "", ZQ_ENGINE_FIND_ALL_USERS | ZQ_ENGINE_FIND_LAST), all[3]);
    EXPECT_EQ(ZQ_Engine_UserSignOff(system), ZQ_RSNoError);

    /* Anyone else walks his own accounts, through the engine and through
     * the store directly. */
    const std::vector<Key> own = {all[1], all[2]};
    // The flag is not refused for Alice, it simply has no effect: her walk ends after 222 although
    // Bob's account follows.
    EXPECT_EQ(walkAll(alice, &end), own);
    EXPECT_EQ(end, ZQ_RSNotFound);
    ZQ_Engine_AccountFunctions f = storeFunctions();
    ASSERT_NE(f.find, nullptr);
    // Both modes start from an empty key. The first account in the table is the administrator's,
    // so getting Alice's shows that the store itself limits the search to the caller.
    for (uint32_t mode : {ZQ_ENGINE_FIND_FIRST, ZQ_ENGINE_FIND_SCAN}) {
        SCOPED_TRACE(mode);
        ZQ_Res_Handle h{0, 0};
        const ZQ_WCHAR *user = nullptr;
        ASSERT_EQ(f.find(alice, u"", "", "", ZQ_ENGINE_FIND_ALL_USERS | mode, &user, nullptr, nullptr, nullptr,
                         nullptr, &h),
                  ZQ_RSNoError);
        EXPECT_EQ(std::u16string(user), u"alice");
        EXPECT_EQ(f.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    }
    ZQ_Res_Handle h{0, 0};
    // An account of another user is reported as not found, the same answer as for one that does
    // not exist.
    EXPECT_EQ(f.find(alice, u"bob", "MAIL", "bob@example.com", ZQ_ENGINE_FIND_ALL_USERS | ZQ_ENGINE_FIND_EXACT,
                     nullptr, nullptr, nullptr, nullptr, nullptr, &h),
              ZQ_RSNotFound);
    EXPECT_EQ(f.find(alice, nullptr, "SMS", "222", ZQ_ENGINE_FIND_ALL_USERS | ZQ_ENGINE_FIND_NEXT, nullptr, nullptr,
                     nullptr, nullptr, nullptr, &h),
              ZQ_RSNotFound)
        << "Bob's account is next in the table, but not Alice's";
    /* An administrator's handle that is not signed on is anyone else's. */
    ZQ_Res_Handle idle{0, 0};
    // This handle comes from a find, not from a sign-on. It names the administrator but carries
    // none of his rights over other users' accounts.
    ASSERT_EQ(ZQ_Engine_UserFind(admin, u"Administrator", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &idle),
              ZQ_RSNoError);
    const ZQ_WCHAR *user = nullptr;
    // From an empty key the next account is the administrator's own 999, which even this handle
    // may see.
    ASSERT_EQ(f.find(idle, u"", "", "", ZQ_ENGINE_FIND_ALL_USERS | ZQ_ENGINE_FIND_NEXT, &user, nullptr, nullptr,
                     nullptr, nullptr, &h),
              ZQ_RSNoError);
    EXPECT_EQ(std::u16string(user), u"Administrator");
    EXPECT_EQ(f.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_EQ(f.find(idle, u"bob", "MAIL", "bob@example.com", ZQ_ENGINE_FIND_ALL_USERS | ZQ_ENGINE_FIND_EXACT,
                     nullptr, nullptr, nullptr, nullptr, nullptr, &h),
              ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_UserRelease(idle, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    // No account record may still be held at this point; a forgotten release anywhere above would
    // show up in this count.
    EXPECT_EQ(moduleResUsed("Account"), 0u);
}

TEST_P(AccountBackends, ModeOneStartsAtTheUsersFirstAccountAndFlagsBeyondTheModeAreIgnored)
{
    startWithFour("b");
    // The type and address passed in do not matter to this mode: asked with 222, it still answers
    // 111.
    EXPECT_EQ(look(alice, nullptr, "SMS", "222", ZQ_ENGINE_FIND_FIRST), (Key{u"alice", "SMS", "111"}));
    EXPECT_EQ(look(alice, nullptr, "", "", ZQ_ENGINE_FIND_LAST), (Key{u"alice", "SMS", "222"}));
    // Without the all-users flag the named user sets the range, so the administrator gets Alice's
    // first account and not the first of the table.
    EXPECT_EQ(look(admin, u"alice", "ZZZ", "z", ZQ_ENGINE_FIND_FIRST), (Key{u"alice", "SMS", "111"}));
    // The extra bit 0x100 changes nothing; the call behaves as a plain next and steps from 111 to
    // 222.
    EXPECT_EQ(look(alice, nullptr, "SMS", "111", 0x100 | ZQ_ENGINE_FIND_NEXT), (Key{u"alice", "SMS", "222"}));
    ZQ_RS rs;
    look(alice, nullptr, "SMS", "222", ZQ_ENGINE_FIND_NEXT, &rs);
    EXPECT_EQ(rs, ZQ_RSNotFound);
}

TEST_P(AccountBackends, KeyTextsAreCheckedAgainstTheirFields)
{
    start();
    // Each pair straddles a limit: a type of 31 bytes is accepted and 32 is refused, an address of
    // 127 is accepted and 128 is refused.
    const std::string type31(31, 't'), type32(32, 't'), address127(127, 'a'), address128(128, 'a');
    make(alice, nullptr, type31.c_str(), address127.c_str());
    EXPECT_TRUE(exists(u"alice", type31.c_str(), address127.c_str()));
    struct Case {
        const char *type, *address;
        ZQ_RS expected;
    } cases[] = {
        {nullptr, "1", ZQ_RSInvalidParameter},
        {"SMS", nullptr, ZQ_RSInvalidParameter},
        {type32.c_str(), "1", ZQ_RSBufferOverflow},
        {"SMS", address128.c_str(), ZQ_RSBufferOverflow},
    };
    for (const Case &c : cases) {
        // The checks must hold when creating as well as when looking up, so an overlong text is
        // reported and never cut to fit.
        for (uint32_t mode : {ZQ_ENGINE_FIND_NEW, ZQ_ENGINE_FIND_EXACT}) {
            // The handle starts non-zero so that the check below can tell a cleared handle from
            // one that was left untouched.
            ZQ_Res_Handle h{1, 1};
            EXPECT_EQ(find(alice, nullptr, c.type, c.address, mode, &h), c.expected);
            EXPECT_EQ(h.l1, 0u) << "the handle is always written";
        }
    }
    EXPECT_EQ(moduleResUsed("Account"), 0u);
}

TEST_P(AccountBackends, ReferencesAreHandedOutForTheirAccountOnly)
{
    start();
    make(alice, nullptr, "SMS", "111");
    make(alice, nullptr, "SMS", "222");
    ZQ_Res_Handle a{0, 0}, b{0, 0};
    ASSERT_EQ(find(alice, nullptr, "SMS", "111", ZQ_ENGINE_FIND_EXACT, &a), ZQ_RSNoError);
    ASSERT_EQ(find(alice, nullptr, "SMS", "222", ZQ_ENGINE_FIND_EXACT, &b), ZQ_RSNoError);
    // The two accounts are neighbours and their ids sort one after the other, so a search that
    // ignored the account would run from m3 straight into n1.
    addRefs(a, {"m1", "m2", "m3"});
    addRefs(b, {"n1", "n2"});

    EXPECT_EQ(refLook(a, "zzz", ZQ_ENGINE_FIND_FIRST), "m1") << "mode 1 starts at the account's first";
    EXPECT_EQ(refLook(b, "", ZQ_ENGINE_FIND_FIRST), "n1");
    ZQ_RS rs;
    EXPECT_EQ(refLook(a, "m3", ZQ_ENGINE_FIND_NEXT, &rs), "");
    EXPECT_EQ(rs, ZQ_RSNotFound) << "the next account's references follow in the table";
    EXPECT_EQ(refLook(a, "", ZQ_ENGINE_FIND_LAST), "m3");
    EXPECT_EQ(refLook(b, "", ZQ_ENGINE_FIND_LAST), "n2");
    EXPECT_EQ(refLook(a, "m2", ZQ_ENGINE_FIND_PREVIOUS), "m1");
    // The entry before n1 in the table is m3, which belongs to the other account, so the search
    // must end here.
    EXPECT_EQ(refLook(b, "n1", ZQ_ENGINE_FIND_PREVIOUS, &rs), "");
    EXPECT_EQ(rs, ZQ_RSNotFound);
    // No reference is called "m"; a scan accepts such a partial text and yields m1, where an exact
    // find would fail.
    EXPECT_EQ(refLook(a, "m", ZQ_ENGINE_FIND_SCAN), "m1");
    // The id n1 does exist, but under the other account.
    EXPECT_EQ(refLook(a, "n1", ZQ_ENGINE_FIND_EXACT, &rs), "");
    EXPECT_EQ(rs, ZQ_RSNotFound);
    // Values on either side of the modes 1 to 7 are refused instead of being treated as some
    // default.
    for (uint32_t mode : {0u, 8u}) {
        refLook(a, "m1", mode, &rs);
        EXPECT_EQ(rs, ZQ_RSInvalidParameter) << mode;
    }
    refLook(a, nullptr, ZQ_ENGINE_FIND_EXACT, &rs);
    EXPECT_EQ(rs, ZQ_RSInvalidParameter);

    /* Mode 7: an existing id is refused, a new one is inserted by its
     * commit; an update keeps the entry; a delete removes the row. */
    refLook(a, "m2", ZQ_ENGINE_FIND_NEW, &rs);
    EXPECT_EQ(rs, ZQ_RSAlreadyExists);
    ZQ_Res_Handle ref{0, 0};
    ZQ_Engine_TableReferenceEntry *info = nullptr;
    ASSERT_EQ(ZQ_Engine_AccountRefFind(a, "m4", ZQ_ENGINE_FIND_NEW, nullptr, &info, &ref), ZQ_RSNoError);
    info->time.secs = 1234;
    info->status = 3;
    ASSERT_EQ(ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    // The reference is found anew after each release, because the release ended both the handle
    // and the entry that info pointed to.
    ASSERT_EQ(ZQ_Engine_AccountRefFind(a, "m4", ZQ_ENGINE_FIND_EXACT, nullptr, &info, &ref), ZQ_RSNoError);
    EXPECT_EQ(info->time.secs, 1234);
    EXPECT_EQ(info->status, 3u);
    info->status = 4;
    ASSERT_EQ(ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_AccountRefFind(a, "m4", ZQ_ENGINE_FIND_EXACT, nullptr, &info, &ref), ZQ_RSNoError);
    EXPECT_EQ(info->status, 4u);
    ASSERT_EQ(ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    EXPECT_EQ(refs(a), (std::vector<std::string>{"m1", "m2", "m3"}));
    /* A new reference deleted before it was stored is only abandoned. */
    ASSERT_EQ(ZQ_Engine_AccountRefFind(a, "m5", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &ref), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    // The delete already consumed the handle, so a second release finds nothing.
    EXPECT_EQ(ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNotFound);

    /* Message ids: 127 bytes fit, 128 do not. */
    const std::string id127(127, 'x'), id128(128, 'x');
    addRefs(a, {id127.c_str()});
    EXPECT_EQ(refLook(a, id127.c_str(), ZQ_ENGINE_FIND_EXACT), id127);
    refLook(a, id128.c_str(), ZQ_ENGINE_FIND_NEW, &rs);
    EXPECT_EQ(rs, ZQ_RSBufferOverflow);
    // The handle is still the one released above, so the answer is not found: a dead handle is
    // reported ahead of the bad release mode.
    EXPECT_EQ(ZQ_Engine_AccountRefRelease(ref, 9), ZQ_RSNotFound);
    ASSERT_EQ(ZQ_Engine_AccountRefFind(a, "m1", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &ref), ZQ_RSNoError);
    // With a live handle the same bad mode is an invalid parameter. The reference is freed even
    // so, as the count on the next line shows; it must not be released again.
    EXPECT_EQ(ZQ_Engine_AccountRefRelease(ref, 9), ZQ_RSInvalidParameter);
    EXPECT_EQ(moduleResUsed("Account Reference"), 0u);

    /* Through an account that is no longer held. */
    ASSERT_EQ(ZQ_Engine_AccountRelease(b, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    refLook(b, "", ZQ_ENGINE_FIND_FIRST, &rs);
    // Only the failure matters here; the test does not fix which status is given.
    EXPECT_NE(rs, ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AccountRelease(a, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
}

TEST_P(AccountBackends, DeletingAnAccountDeletesItsReferencesFirst)
{
    start();
    make(alice, nullptr, "SMS", "111");
    make(alice, nullptr, "SMS", "222");
    // Bob's account has the same type and address as Alice's, and both get a reference m1. Only
    // the user tells them apart, so a delete that ignored the user would take Bob's along.
    make(bob, nullptr, "SMS", "111");
    ZQ_Res_Handle a{0, 0}, b{0, 0}, c{0, 0};
    ASSERT_EQ(find(alice, nullptr, "SMS", "111", ZQ_ENGINE_FIND_EXACT, &a), ZQ_RSNoError);
    ASSERT_EQ(find(alice, nullptr, "SMS", "222", ZQ_ENGINE_FIND_EXACT, &b), ZQ_RSNoError);
    ASSERT_EQ(find(bob, nullptr, "SMS", "111", ZQ_ENGINE_FIND_EXACT, &c), ZQ_RSNoError);
    addRefs(a, {"m1", "m2", "m3"});
    addRefs(b, {"n1"});
    addRefs(c, {"m1"});
    ASSERT_EQ(ZQ_Engine_AccountRelease(a, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    EXPECT_FALSE(exists(u"alice", "SMS", "111"));
    /* Made again, the account has no references; the others keep theirs. */
    make(alice, nullptr, "SMS", "111");
    // The old handle ended with the delete, so the new account needs a find of its own.
    ASSERT_EQ(find(alice, nullptr, "SMS", "111", ZQ_ENGINE_FIND_EXACT, &a), ZQ_RSNoError);
    EXPECT_TRUE(refs(a).empty());
    EXPECT_EQ(refs(b), std::vector<std::string>{"n1"});
    EXPECT_EQ(refs(c), std::vector<std::string>{"m1"});
    for (ZQ_Res_Handle h : {a, b, c})
        EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
}

TEST_P(AccountBackends, ReferenceChangesNeedASignedOnOwner)
{
    start();
    make(bob, nullptr, "SMS", "111");
    /* An administrator holding Bob's account. */
    ZQ_Res_Handle a{0, 0};
    ASSERT_EQ(find(admin, u"bob", "SMS", "111", ZQ_ENGINE_FIND_EXACT, &a), ZQ_RSNoError);
    // A signed-on administrator may change the references of an account he does not own.
    addRefs(a, {"m1"});
    ASSERT_EQ(ZQ_Engine_AccountRelease(a, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    /* Bob's handle ends while he holds his account: his reference changes
     * are abandoned. */
    ASSERT_EQ(find(bob, nullptr, "SMS", "111", ZQ_ENGINE_FIND_EXACT, &a), ZQ_RSNoError);
    // One new and one stored reference are taken, so that both an insert and a removal are tried
    // after the sign-off.
    ZQ_Res_Handle r1{0, 0}, r2{0, 0};
    ASSERT_EQ(ZQ_Engine_AccountRefFind(a, "m2", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &r1), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_AccountRefFind(a, "m1", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &r2), ZQ_RSNoError);
    // The sign-off has to come between the finds and the releases: the right to write is judged
    // when the reference is released, not when it was found.
    ASSERT_EQ(ZQ_Engine_UserSignOff(bob), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AccountRefRelease(r1, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNotAuthorized);
    EXPECT_EQ(ZQ_Engine_AccountRefRelease(r2, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNotAuthorized);
    // Abandoning writes nothing, so it still succeeds without a signed-on user.
    EXPECT_EQ(ZQ_Engine_AccountRelease(a, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    ASSERT_EQ(find(admin, u"bob", "SMS", "111", ZQ_ENGINE_FIND_EXACT, &a), ZQ_RSNoError);
    // Exactly m1 remains: the insert of m2 did not happen, and neither did the removal of m1.
    EXPECT_EQ(refs(a), std::vector<std::string>{"m1"});
    EXPECT_EQ(ZQ_Engine_AccountRelease(a, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_EQ(moduleResUsed("Account Reference"), 0u);
}

TEST_P(AccountBackends, AnAccountOfAnUnregisteredTypeIsStoredSilently)
{
    start();
    make(alice, nullptr, "NOSUCHTYPE", "1");
    EXPECT_TRUE(exists(u"alice", "NOSUCHTYPE", "1"));
    EXPECT_TRUE(typeLog().ops.empty());
}

TEST_P(AccountBackends, TheTypeIsToldOfEachChangeAndItsFailureVetoesTheWrite)
{
    start();
    ZQ_Res_Handle type{0, 0};
    // Only the change callback is given; from here on, onChange hears of accounts whose type is
    // "TOLD".
    ASSERT_EQ(ZQ_Engine_AccountTypeRegister("TOLD", nullptr, onChange, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                            nullptr, &type),
              ZQ_RSNoError);
    make(alice, nullptr, "TOLD", "1", u"first");
    // The braces make a list of one element holding this code, not a list of that many elements.
    EXPECT_EQ(typeLog().ops, std::vector<uint32_t>{ZQ_ENGINE_ACCOUNT_CHANGE_CREATED});

    ZQ_Res_Handle h{0, 0};
    ZQ_Engine_TableAccountEntry *info = nullptr;
    ASSERT_EQ(find(alice, nullptr, "TOLD", "1", ZQ_ENGINE_FIND_EXACT, &h, nullptr, &info), ZQ_RSNoError);
    // Stored at once, so that the vetoed delete further down has a reference it could wrongly
    // remove.
    addRefs(h, {"m1"});
    // sizeof of the literal counts the terminator, so the name arrives complete: seven units for
    // "second".
    memcpy(info->name, u"second", sizeof u"second");
    ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);

    /* Vetoed: the change and the delete write nothing, and the record is
     * gone all the same. */
    typeLog().answer = ZQ_RSWrongState;
    ASSERT_EQ(find(alice, nullptr, "TOLD", "1", ZQ_ENGINE_FIND_EXACT, &h, nullptr, &info), ZQ_RSNoError);
    memcpy(info->name, u"third", sizeof u"third");
    EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSWrongState);
    // The refused commit ended the handle, so the account must be found again; its name shows what
    // is really stored.
    ASSERT_EQ(find(alice, nullptr, "TOLD", "1", ZQ_ENGINE_FIND_EXACT, &h, nullptr, &info), ZQ_RSNoError);
    EXPECT_EQ(std::u16string(info->name), u"second");
    EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSWrongState);
    ASSERT_EQ(find(alice, nullptr, "TOLD", "1", ZQ_ENGINE_FIND_EXACT, &h), ZQ_RSNoError);
    EXPECT_EQ(refs(h), std::vector<std::string>{"m1"}) << "a vetoed delete keeps the references";
    EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    // The third kind of write, a creation, is refused as well and leaves no account behind.
    ASSERT_EQ(find(alice, nullptr, "TOLD", "2", ZQ_ENGINE_FIND_NEW, &h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSWrongState);
    EXPECT_FALSE(exists(u"alice", "TOLD", "2"));
    EXPECT_EQ(moduleResUsed("Account"), 0u) << "vetoed records are freed all the same";

    /* A record never stored is deleted without telling the type. */
    typeLog().ops.clear();
    ASSERT_EQ(find(alice, nullptr, "TOLD", "3", ZQ_ENGINE_FIND_NEW, &h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    EXPECT_TRUE(typeLog().ops.empty());
    EXPECT_FALSE(exists(u"alice", "TOLD", "3"));

    /* Deactivated, the type is not told and cannot veto. */
    ASSERT_EQ(ZQ_Engine_AccountTypeDeactivate(type), ZQ_RSNoError);
    make(alice, nullptr, "TOLD", "4");
    EXPECT_TRUE(exists(u"alice", "TOLD", "4"));
    EXPECT_TRUE(typeLog().ops.empty());
    ASSERT_EQ(ZQ_Engine_AccountTypeActivate(type), ZQ_RSNoError);

    // The type is active again, so the answer must be reset first or this delete would be vetoed
    // too.
    typeLog().answer = ZQ_RSNoError;
    ASSERT_EQ(find(alice, nullptr, "TOLD", "1", ZQ_ENGINE_FIND_EXACT, &h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    // The log was cleared before the never-stored record and has stayed empty since, so it holds
    // the delete alone.
    EXPECT_EQ(typeLog().ops, std::vector<uint32_t>{ZQ_ENGINE_ACCOUNT_CHANGE_DELETED});
    EXPECT_FALSE(exists(u"alice", "TOLD", "1"));
    EXPECT_EQ(ZQ_Engine_AccountTypeDeregister(type), ZQ_RSNoError);
    EXPECT_EQ(moduleResUsed("Account"), 0u);
}

TEST_P(AccountBackends, TheStoreAloneAbandonsTheDeleteOfARecordNeverStored)
{
    start();
    ZQ_Engine_AccountFunctions f = storeFunctions();
    ASSERT_NE(f.release, nullptr);
    ZQ_Res_Handle h{0, 0};
    // Starts at 0 so that the 1 expected below can only come from the query.
    uint8_t isNew = 0;
    ASSERT_EQ(f.find(alice, nullptr, "SMS", "1", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, nullptr, nullptr, &h),
              ZQ_RSNoError);
    ASSERT_EQ(f.query(h, nullptr, nullptr, nullptr, nullptr, nullptr, &isNew), ZQ_RSNoError);
    EXPECT_EQ(isNew, 1);
    // Called on the store directly, so the engine has no part in turning this delete into an
    // abandon.
    EXPECT_EQ(f.release(h, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    // The record is gone after the release, though nothing was ever written for it.
    EXPECT_EQ(f.query(h, nullptr, nullptr, nullptr, nullptr, nullptr, &isNew), ZQ_RSNotFound);
    EXPECT_FALSE(exists(u"alice", "SMS", "1"));
    make(alice, nullptr, "SMS", "1");
    ASSERT_EQ(f.find(alice, nullptr, "SMS", "1", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, nullptr, nullptr, &h),
              ZQ_RSNoError);
    ASSERT_EQ(f.query(h, nullptr, nullptr, nullptr, nullptr, nullptr, &isNew), ZQ_RSNoError);
    // The same key found after a commit is reported as stored, which is what separates a real
    // delete from an abandoned one.
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(f.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
}

INSTANTIATE_TEST_SUITE_P(Backends, AccountBackends, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             // Names the variants in the test output, so a failure shows which
                             // back-end it came from.
                             return p.param ? "SQLite" : "Memory";
                         });

/* ---- On the database module across restarts ---- */

class AccountRestart : public AccountStore {
protected:
    // Fixed to the database module, because the accounts must still be there after the engine has
    // been stopped.
    AccountRestart() : AccountStore(true) {}
};

TEST_F(AccountRestart, AccountsAndReferencesOutliveTheEngine)
{
    start();
    make(alice, nullptr, "SMS", "111", u"phone");
    make(bob, nullptr, "MAIL", "bob@example.com", u"mail");
    ZQ_Res_Handle a{0, 0}, items{0, 0};
    ZQ_Engine_TableAccountEntry *info = nullptr;
    ASSERT_EQ(find(alice, nullptr, "SMS", "111", ZQ_ENGINE_FIND_EXACT, &a, nullptr, &info), ZQ_RSNoError);
    // The bit is added to the receive flag that make() set; both are expected after the restart.
    info->flags |= ZQ_ENGINE_ACCOUNT_SIGNALS;
    info->inactive = 1;
    uint32_t count = 0;
    const ZQ_Time when = {77, 5};
    // The incident is merged into the held entry only, and reaches the database with the commit
    // below.
    ASSERT_EQ(ZQ_Engine_AccountIncidentMerge(info, 12, 3, &when, u"line down", &count), ZQ_RSNoError);
    addRefs(a, {"m1", "m2"});
    ASSERT_EQ(ZQ_Engine_AccountRelease(a, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    stopEngine();

    start(false);
    ASSERT_EQ(find(alice, nullptr, "SMS", "111", ZQ_ENGINE_FIND_EXACT, &a, nullptr, &info, &items), ZQ_RSNoError);
    EXPECT_EQ(std::u16string(info->name), u"phone");
    EXPECT_EQ(info->flags, ZQ_ENGINE_ACCOUNT_RECEIVES | ZQ_ENGINE_ACCOUNT_SIGNALS);
    EXPECT_EQ(info->inactive, 1);
    EXPECT_EQ(info->incidents[0].id, 12u);
    EXPECT_EQ(info->incidents[0].last.secs, 77);
    EXPECT_EQ(std::u16string(info->incidents[0].subject), u"line down");
    ZQ_Message_Item *list = nullptr;
    ASSERT_EQ(ZQ_Engine_MessageItemsGet(items, 0, &count, &list), ZQ_RSNoError);
    // Must be fatal on a mismatch, since the next line reads the first element of the list.
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(static_cast<const char *>(list[0].value), "secret password");
    EXPECT_EQ(refs(a), (std::vector<std::string>{"m1", "m2"}));
    // The engine is stopped right after this delete, so the next start shows that removals last as
    // well as additions.
    ASSERT_EQ(ZQ_Engine_AccountRelease(a, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    stopEngine();

    start(false);
    ZQ_Res_Handle system{0, 0};
    ASSERT_EQ(ZQ_Engine_UserSystem(&system), ZQ_RSNoError);
    ZQ_RS end;
    EXPECT_EQ(walkAll(system, &end), (std::vector<Key>{{u"bob", "MAIL", "bob@example.com"}}));
    EXPECT_EQ(end, ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_UserSignOff(system), ZQ_RSNoError);
    // Using the same key again is the point: references left behind in the database would turn up
    // under the new account.
    make(alice, nullptr, "SMS", "111");
    ASSERT_EQ(find(alice, nullptr, "SMS", "111", ZQ_ENGINE_FIND_EXACT, &a), ZQ_RSNoError);
    EXPECT_TRUE(refs(a).empty()) << "the deleted account's references went with it";
    EXPECT_EQ(ZQ_Engine_AccountRelease(a, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
}

}  // namespace
