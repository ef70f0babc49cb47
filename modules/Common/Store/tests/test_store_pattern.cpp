/* The store module pattern, run against every store module on the
 * in-memory table back-end: held records and their release, walks that stop
 * at the search user's records, who may name another user, mode 7, the
 * credentials of commit and delete, the key and item limits, the per-caller
 * tables and the withdrawal of their notifications at disconnect. */
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store_engine.h"
#include "zq_free_port.h"
#include "store_pattern.h"
#include "zq_message.h"
#include "zq_module.h"
#include "zq_process.h"
#include "zq_res.h"
#include "zq_table.h"
#include "zq_http_server.h"
#include "zq_timer.h"
#include "zq_user.h"

/* ---- Seen notification routines ----
 * The program exports its own ZQ_Engine_UserNotifyRegister, which the
 * store modules bind to ahead of the engine library's: it notes every
 * routine a store ties to a user handle and hands the call on. */
namespace {
// The set lives inside the function, so it is built at the first registration whenever that comes.
// A routine registered for many tables is held once, and entries stay across tests until a test
// clears them.
std::set<ZQ_Engine_UserNotifyFunc> &notifyRoutines()
{
    static std::set<ZQ_Engine_UserNotifyFunc> seen;
    return seen;
}
}  // namespace

// The signature and C linkage must match the engine's declaration, or the store modules would not
// bind to this definition.
extern "C" ZQ_API ZQ_RS ZQ_Engine_UserNotifyRegister(ZQ_Res_Handle userHandle, ZQ_Engine_UserNotifyFunc notify,
                                                     void *tag)
{
    using Func = ZQ_RS (*)(ZQ_Res_Handle, ZQ_Engine_UserNotifyFunc, void *);
    // RTLD_NEXT looks for the symbol behind this program in the search order. A plain lookup could
    // give back this very function, which would then call itself without end. The static keeps the
    // address after the first call.
    static Func real = reinterpret_cast<Func>(dlsym(RTLD_NEXT, "ZQ_Engine_UserNotifyRegister"));
    // Noted before the call is handed on, so a routine is in the set even when the registration
    // itself returns an error.
    notifyRoutines().insert(notify);
    return real(userHandle, notify, tag);
}

namespace store_pattern {
namespace {

namespace fs = std::filesystem;

// One entry per store and back-end: account, journal and profile appear twice, the second time
// with their SQLite case. The list holds pointers because they serve as the test parameter, so the
// cases must live as long as the tests.
const std::vector<const StoreCase *> &stores()
{
    static const std::vector<const StoreCase *> list = {&deviceCase(),  &userCase(),          &contactCase(),
                                                        &accountCase(), &accountSqliteCase(), &ruleCase(),
                                                        &queueCase(),   &journalCase(),       &journalSqliteCase(),
                                                        &profileCase(), &profileSqliteCase()};
    return list;
}

/* ---- A stand-in user store for the callers ----
 * Users under the prefix "@"; "@admin" and every name starting "@admin" are
 * administrators. Sign-on gives a signed-on handle, find one that is not
 * signed on. */
struct FakeUser {
    // Callers get a pointer into this string, and likewise into entry, so both must stay in place
    // while the handle lives.
    std::u16string name;
    uint8_t signedOn;
    ZQ_Engine_TableUserEntry entry;
};

// Users by the l1 half of their handle. A std::map never moves its nodes, so the name and entry
// pointers given out by fakeFind and fakeQuery hold until that user is erased, however many others
// are added.
std::map<uint32_t, FakeUser> &fakeUsers()
{
    static std::map<uint32_t, FakeUser> users;
    return users;
}

// Makes a fresh user for each call, even for a name already present: two handles on "@admin" are
// separate entries, each with its own signedOn.
ZQ_Res_Handle fakeMake(const ZQ_WCHAR *key, uint8_t signedOn)
{
    // Counts on over all tests and is raised before use, so l1 is never 0 at the start and a
    // handle from an earlier test does not match a later user.
    static uint32_t next = 0;
    FakeUser u{key, signedOn, {}};
    // rfind with position 0 tests only the start of the name: "@admin2" gives 0 and so 1 here,
    // "@alice" gives npos and so 0.
    u.entry.administrator = u.name.rfind(u"@admin", 0) == 0 ? 1 : 0;
    fakeUsers()[++next] = u;
    return ZQ_Res_Handle{next, 7};
}

// Answers for whatever name is asked, ignoring the search mode, so a test can use a user without
// setting it up first. The handle is always written; the other outputs are optional.
ZQ_RS fakeFind(ZQ_Res_Handle, const ZQ_WCHAR *key, uint32_t, const ZQ_WCHAR **name, ZQ_Engine_TableUserEntry **info,
               ZQ_Res_Handle *items, ZQ_Res_Handle *handle)
{
    *handle = fakeMake(key, 0);
    // Taken from the map after the insert, not from a local copy, because the pointers handed out
    // below must outlive this call.
    FakeUser &u = fakeUsers()[handle->l1];
    if (name)
        *name = u.name.c_str();
    if (info)
        *info = &u.entry;
    if (items)
        *items = ZQ_Res_Handle{0, 0};
    return ZQ_RSNoError;
}

// erase returns the number of entries removed, so a second release of the same handle gives
// ZQ_RSNotFound. The release code is ignored: there is nothing to write back.
ZQ_RS fakeRelease(ZQ_Res_Handle handle, uint16_t)
{
    return fakeUsers().erase(handle.l1) ? ZQ_RSNoError : ZQ_RSNotFound;
}

// The password is not looked at. Apart from signedOn being 1, the user is made just as fakeFind
// makes it, which lets the tests vary that one property.
ZQ_RS fakeSignOn(ZQ_Res_Handle, const ZQ_WCHAR *key, const ZQ_WCHAR *, ZQ_Res_Handle *handle, uint8_t *admin)
{
    *handle = fakeMake(key, 1);
    if (admin)
        *admin = fakeUsers()[handle->l1].entry.administrator;
    return ZQ_RSNoError;
}

// Looks up with find rather than the index operator, which would create an empty user for an ended
// handle instead of answering ZQ_RSNotFound.
ZQ_RS fakeQuery(ZQ_Res_Handle handle, const ZQ_WCHAR **name, uint8_t *signedOn, ZQ_Engine_TableUserEntry **info,
                ZQ_Res_Handle *items)
{
    auto it = fakeUsers().find(handle.l1);
    if (it == fakeUsers().end())
        return ZQ_RSNotFound;
    if (name)
        *name = it->second.name.c_str();
    if (signedOn)
        *signedOn = it->second.signedOn;
    if (info)
        *info = &it->second.entry;
    if (items)
        *items = ZQ_Res_Handle{0, 0};
    return ZQ_RSNoError;
}

// Signing off erases the user, so a later query through the same handle finds nothing.
ZQ_RS fakeSignOff(ZQ_Res_Handle handle)
{
    return fakeRelease(handle, ZQ_ENGINE_RELEASE_ABANDON);
}

// Timer routine of SetUp: it ends the first engine run so that ZQ_Engine_Process returns there and
// the test body can go on.
void finishTimer(void *)
{
    ZQ_Engine_ProcessFinish();
}

bool same(ZQ_Res_Handle a, ZQ_Res_Handle b)
{
    return a.l1 == b.l1 && a.l2 == b.l2;
}

// Also the base for lists of several items: item i gets kItemId + (i << 4), so item 1 has
// 0x00120010 and item 2 has 0x00120020.
const uint32_t kItemId = 0x00120000;  // plain data in every store (no address item)

// Brings up an engine with a single store module for each test and takes it down again. Tests
// reach the store through the function pointers and expectations in S, which is how one body
// covers stores that differ in detail.
class StorePattern : public ::testing::TestWithParam<const StoreCase *> {
protected:
    const StoreCase &S = *GetParam();

    void SetUp() override
    {
        // Read before the change of directory below, since TearDown returns here.
        saved = fs::current_path();
        dir = store_test::testDirectory("zq_store_");
        // The directory holds links to the module under test and, if it has one, its database
        // module, so the engine's module search meets no other store.
        fs::create_symlink(S.module, dir / "mods" / fs::path(S.module).filename());
        if (S.database)
            fs::create_symlink(S.database, dir / "mods" / fs::path(S.database).filename());
        // The configuration is then found by its bare name in the PreProcess call.
        fs::current_path(dir);
        // The stream is a temporary: it is closed at the end of this statement, so the whole file
        // is on disk before the engine reads it.
        std::ofstream(dir / "qvl.cfg") << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration>\n"
                                          "<engine>" << zqTestHttpXml() << "<modules><directory type='string' value='"
                                       << (dir / "mods").string()
                                       << "/'/></modules><alerts><log_to_file type='bool' value='0'/></alerts>"
                                          "</engine>\n<module>"
                                       << S.moduleConfig << "</module>\n</configuration>\n";
        fakeUsers().clear();
        ZQ_Engine_HTTPAnyPort(TRUE); /* the HTTP server on a port no other test holds */
        ASSERT_EQ(ZQ_Engine_PreProcess("qvl.cfg"), ZQ_RSNoError);
        // Set only once PreProcess has succeeded. A failed ASSERT leaves SetUp early but TearDown
        // still runs, and it must not shut down an engine that never came up.
        running = true;
        // A case without a database module gets its tables from the in-memory back-end; shutdown
        // tests the same condition to stop it again.
        if (!S.database) {
            ASSERT_EQ(ZQ_Engine_TableMemoryStart(), ZQ_RSNoError);
        }
        ASSERT_EQ(ZQ_Engine_UserHandlerAdd(u"@", fakeFind, fakeRelease, nullptr, fakeSignOn, fakeQuery, nullptr,
                                           fakeSignOff, &fakeHandler),
                  ZQ_RSNoError);
        ZQ_Engine_ClockVirtual(TRUE);
        ZQ_Res_Handle timer;
        // Without this timer the Process call below would have nothing here to end it.
        ASSERT_EQ(ZQ_Engine_TimerCreate(1, 0, finishTimer, nullptr, &timer), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
        // A type number of 0 means the module never created its record type. Checking it here
        // gives one clear message instead of failures all through the test body.
        ASSERT_NE(typeNumber(S.recordType), 0u) << "the store module did not start";
        // Signed on after the engine run, when handler and store are both in place. Only the first
        // is an administrator, by the prefix rule in fakeMake.
        admin = signOn(u"@admin");
        alice = signOn(u"@alice");
        bob = signOn(u"@bob");
    }

    // A test that shuts the engine down itself has cleared running, so only the directory and port
    // setting are left to undo.
    void TearDown() override
    {
        if (running) {
            endCallers();
            shutdown();
        }
        ZQ_Engine_HTTPAnyPort(FALSE);
        // Leave the test directory before deleting it, or the process would be left in a directory
        // that no longer exists.
        fs::current_path(saved);
        fs::remove_all(dir);
    }

    // Results are ignored, as this is cleanup after any outcome. The list is emptied so that a
    // second call, such as the one in shutdown, does nothing.
    void endCallers()
    {
        for (ZQ_Res_Handle h : callers)
            ZQ_Engine_UserSignOff(h);
        callers.clear();
    }

    // Undoes SetUp in reverse: engine run, callers, user handler, table back-end, PostProcess. The
    // callers must be ended before the handler is removed, because signing off goes through it.
    void shutdown()
    {
        // Cleared first, so TearDown does not start a second shutdown.
        running = false;
        ZQ_Engine_ProcessShutdown();
        // ProcessShutdown only asks for the end; this second run carries it out, and the modules
        // stop during it.
        EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
        endCallers();
        EXPECT_EQ(ZQ_Engine_UserHandlerRemove(fakeHandler), ZQ_RSNoError);
        if (!S.database) {
            EXPECT_EQ(ZQ_Engine_TableMemoryStop(), ZQ_RSNoError);
        }
        EXPECT_EQ(ZQ_Engine_PostProcess(), ZQ_RSNoError);
        ZQ_Engine_ClockVirtual(FALSE);
    }

    // The handle is kept in callers, so a test need not end it itself. One that wants to end it
    // early must use signOff.
    ZQ_Res_Handle signOn(const ZQ_WCHAR *name)
    {
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, name, u"pw", &h, nullptr), ZQ_RSNoError);
        callers.push_back(h);
        return h;
    }

    /* A handle on the user that is not signed on. */
    ZQ_Res_Handle unsignedHandle(const ZQ_WCHAR *name)
    {
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(ZQ_Engine_UserFind(ZQ_Res_Handle{0, 0}, name, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h),
                  ZQ_RSNoError);
        callers.push_back(h);
        return h;
    }

    void signOff(ZQ_Res_Handle h)
    {
        EXPECT_EQ(ZQ_Engine_UserSignOff(h), ZQ_RSNoError);
        // Takes the handle out of the list, so endCallers does not sign it off a second time.
        for (auto it = callers.begin(); it != callers.end(); ++it)
            if (same(*it, h)) {
                callers.erase(it);
                break;
            }
    }

    /* The resource type the module created under the name (0: none). */
    static uint16_t typeNumber(const char *name) { return store_test::moduleResType(name); }
    // Number of live resources of the type. The tests compare it with 0 to show that neither
    // success nor failure left a record held.
    static uint32_t used(const char *name) { return store_test::moduleResUsed(name); }

    ZQ_RS find(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const std::string &name, uint32_t flags, Held *held)
    {
        return S.find(caller, user, name.c_str(), flags, held);
    }

    /* Finds and abandons: the name of the record found, or "" with the
     * status in *status. */
    std::string look(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const std::string &name, uint32_t flags,
                     ZQ_RS *status = nullptr, std::u16string *foundUser = nullptr)
    {
        Held h;
        ZQ_RS rs = find(caller, user, name, flags, &h);
        // Written before the early return, so a caller can tell a failed find from its "" result.
        if (status)
            *status = rs;
        if (rs != ZQ_RSNoError)
            return "";
        // Abandoning means a lookup changes nothing in the table and leaves no hold behind to
        // upset the later counts.
        EXPECT_EQ(S.release(h.handle, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        if (foundUser)
            *foundUser = h.user;
        return h.name;
    }

    /* Creates and commits a record of the caller (or of the user an
     * administrator names) with one text item. */
    void make(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const std::string &name, const char *text = "value")
    {
        // The ASSERT macros return only from this helper: after a failure here the test body goes
        // on, with the failure recorded.
        Held h;
        ASSERT_EQ(find(caller, user, name, ZQ_ENGINE_FIND_NEW, &h), ZQ_RSNoError) << name;
        // A varMax of 0 marks a store without an item list, so there is nothing to add the text
        // to.
        if (S.varMax != 0) {
            ASSERT_EQ(ZQ_Engine_MessageStringAdd(h.items, kItemId, text), ZQ_RSNoError);
        }
        ASSERT_EQ(S.release(h.handle, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError) << name;
    }

    // Asks as the administrator, whom stores with restricted finds also accept. A null user means
    // the administrator's own records. Any status besides found and not found is a test failure,
    // not a quiet "no".
    bool exists(const ZQ_WCHAR *user, const std::string &name)
    {
        ZQ_RS rs;
        look(admin, user, name, ZQ_ENGINE_FIND_EXACT, &rs);
        EXPECT_TRUE(rs == ZQ_RSNoError || rs == ZQ_RSNotFound) << ZQ_RS_ToString(rs);
        return rs == ZQ_RSNoError;
    }

    fs::path dir, saved;
    bool running = false;
    ZQ_Res_Handle fakeHandler{0, 0};
    std::vector<ZQ_Res_Handle> callers;
    ZQ_Res_Handle admin{0, 0}, alice{0, 0}, bob{0, 0};
};

std::string itemText(ZQ_Res_Handle items)
{
    uint32_t count = 0;
    ZQ_Message_Item *list = nullptr;
    if (ZQ_Engine_MessageItemsGet(items, 0, &count, &list) != ZQ_RSNoError)
        return "<none>";
    for (uint32_t i = 0; i < count; i++)
        if (list[i].id == kItemId && list[i].value)
            return static_cast<const char *>(list[i].value);
    return "";
}

/* ---- Life cycle ---- */

TEST_P(StorePattern, ResourceTypesLiveFromStartToStop)
{
    // Listed in the expected order of creation, with the part type only where the store has one;
    // the loop below checks that each number is higher than the one before.
    std::vector<const char *> names = {S.recordType};
    if (S.partType)
        names.push_back(S.partType);
    names.push_back(S.tableType);
    for (size_t i = 0; i < names.size(); i++) {
        EXPECT_NE(typeNumber(names[i]), 0u) << names[i];
        if (i > 0) {
            EXPECT_LT(typeNumber(names[i - 1]), typeNumber(names[i])) << names[i - 1] << " before " << names[i];
        }
    }
    // Callers go first, so the tables tied to their handles end before the engine run that stops
    // the module.
    endCallers();
    shutdown();
    for (const char *name : names)
        EXPECT_EQ(typeNumber(name), 0u) << name << " outlives the stop";
}

/* ---- Held records ---- */

TEST_P(StorePattern, NewRecordIsCommittedFoundQueriedAndReleased)
{
    make(admin, nullptr, "n1", "first");
    Held h;
    ASSERT_EQ(find(admin, nullptr, "n1", ZQ_ENGINE_FIND_EXACT, &h), ZQ_RSNoError);
    EXPECT_EQ(h.name, "n1");
    if (S.varMax != 0) {
        EXPECT_EQ(itemText(h.items), "first");
    }
    // Exactly the one hold in h. This also shows that the make above left none behind.
    EXPECT_EQ(used(S.recordType), 1u);
    Held q;
    ASSERT_EQ(S.query(h.handle, &q), ZQ_RSNoError);
    EXPECT_EQ(q.name, "n1");
    // The query gives the same list handle, not a copy, so items added through either view reach
    // the commit.
    EXPECT_TRUE(same(q.items, h.items));

    /* A changed item list is written back by the commit. */
    if (S.varMax != 0) {
        ASSERT_EQ(ZQ_Engine_MessageStringAdd(h.items, kItemId, "second"), ZQ_RSNoError);
    }
    EXPECT_EQ(S.release(h.handle, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    EXPECT_EQ(used(S.recordType), 0u);
    // A released handle is dead for query and for a second release alike, whatever code the first
    // release used.
    EXPECT_EQ(S.query(h.handle, &q), ZQ_RSNotFound);
    EXPECT_EQ(S.release(h.handle, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNotFound);
    // Found anew, so the text comes from the stored row and not from the list that was changed in
    // memory.
    ASSERT_EQ(find(admin, nullptr, "n1", ZQ_ENGINE_FIND_EXACT, &h), ZQ_RSNoError);
    if (S.varMax != 0) {
        EXPECT_EQ(itemText(h.items), "second");
    }

    /* Delete removes it. */
    EXPECT_EQ(S.release(h.handle, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    EXPECT_FALSE(exists(nullptr, "n1"));
}

TEST_P(StorePattern, ModeSevenOnExistingAndNewKeys)
{
    make(admin, nullptr, "n1");
    Held h;
    EXPECT_EQ(find(admin, nullptr, "n1", ZQ_ENGINE_FIND_NEW, &h), ZQ_RSAlreadyExists);
    EXPECT_EQ(used(S.recordType), 0u) << "a failed find holds nothing";

    /* A new key gives an empty held record that is not in the table until
     * its commit; abandoning it writes nothing. */
    ASSERT_EQ(find(admin, nullptr, "n2", ZQ_ENGINE_FIND_NEW, &h), ZQ_RSNoError);
    EXPECT_EQ(h.name, "n2");
    if (S.varMax != 0) {
        EXPECT_EQ(itemText(h.items), "");
    }
    // Looked up through a second find while the new record is still held, which shows that the
    // hold alone puts no row in the table.
    EXPECT_FALSE(exists(nullptr, "n2"));
    EXPECT_EQ(S.release(h.handle, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_FALSE(exists(nullptr, "n2"));

    /* Two holds of one new key: the second commit finds the row present. */
    Held a, b;
    // Both finds succeed because neither key is in the table yet; the clash can only show at the
    // commit.
    ASSERT_EQ(find(admin, nullptr, "n3", ZQ_ENGINE_FIND_NEW, &a), ZQ_RSNoError);
    ASSERT_EQ(find(admin, nullptr, "n3", ZQ_ENGINE_FIND_NEW, &b), ZQ_RSNoError);
    EXPECT_EQ(S.release(a.handle, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    EXPECT_EQ(S.release(b.handle, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSAlreadyExists) << "a failed release is reported";
    EXPECT_EQ(S.query(b.handle, &h), ZQ_RSNotFound) << "and its handle ends all the same";
    EXPECT_EQ(used(S.recordType), 0u);
}

TEST_P(StorePattern, FailedDeleteIsReportedAndEndsTheHold)
{
    Held h;
    ASSERT_EQ(find(admin, nullptr, "never", ZQ_ENGINE_FIND_NEW, &h), ZQ_RSNoError);
    // The record was never committed, so there is no row to delete. Stores with deleteNewAbandons
    // treat this as an abandon and succeed; the others report the missing row. The hold ends
    // either way.
    EXPECT_EQ(S.release(h.handle, ZQ_ENGINE_RELEASE_DELETE), S.deleteNewAbandons ? ZQ_RSNoError : ZQ_RSNotFound);
    EXPECT_EQ(used(S.recordType), 0u);
}

TEST_P(StorePattern, UnknownModesFlagsAndCommitCodes)
{
    make(admin, nullptr, "n1");
    // Zero, the first value past the store's last mode, and values with bits that do not belong to
    // a plain mode.
    for (uint32_t flags : {0u, S.lastMode + 1, 0xFFu, 0x105u, ZQ_ENGINE_FIND_ALL_USERS | ZQ_ENGINE_FIND_EXACT}) {
        Held h;
        ZQ_RS rs = find(admin, nullptr, "n1", flags, &h);
        // Such a store masks off the higher bits, and the mode that remains must still find "n1".
        // Values lying wholly within the mask take the check for ZQ_RSInvalidParameter even here.
        if (S.flagsBeyondModeIgnored && (flags & ~ZQ_ENGINE_FIND_MODE_MASK) != 0) {
            EXPECT_EQ(rs, ZQ_RSNoError) << std::hex << flags;
            if (rs == ZQ_RSNoError) {
                EXPECT_EQ(S.release(h.handle, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
            }
            continue;
        }
        EXPECT_EQ(rs, ZQ_RSInvalidParameter) << std::hex << flags;
    }
    Held h;
    ASSERT_EQ(find(admin, nullptr, "n1", ZQ_ENGINE_FIND_EXACT, &h), ZQ_RSNoError);
    // A release code the store does not know: the answer differs by store, but the hold must end
    // and the row must stay.
    EXPECT_EQ(S.release(h.handle, 4), S.unknownCommit);
    EXPECT_EQ(used(S.recordType), 0u);
    EXPECT_TRUE(exists(nullptr, "n1"));
}

/* ---- Walks and search users ---- */

class StorePatternUsers : public StorePattern {
protected:
    // A skip in SetUp keeps the test body from running, while TearDown still stops the engine that
    // the base SetUp started.
    void SetUp() override
    {
        StorePattern::SetUp();
        if (!S.searchUser)
            GTEST_SKIP() << "the store has no search user";
        /* Alice's records lie between the administrator's and Bob's, and
         * "@zed" has the table's last record. */
        zed = signOn(u"@zed");
        // Rows sort by user and then by name: @admin x1, @alice a1 a2, @bob b1 b2, @zed z1. The
        // tests below rest on these neighbours.
        make(admin, nullptr, "x1");
        make(alice, nullptr, "a1");
        make(alice, nullptr, "a2");
        make(bob, nullptr, "b1");
        make(bob, nullptr, "b2");
        make(zed, nullptr, "z1");
    }
    ZQ_Res_Handle zed{0, 0};
};

TEST_P(StorePatternUsers, WalksStopAtTheUsersBoundaries)
{
    ZQ_RS rs;
    std::u16string user;
    /* Forwards through Alice's records. */
    EXPECT_EQ(look(alice, nullptr, "", ZQ_ENGINE_FIND_FIRST, &rs, &user), "a1");
    EXPECT_EQ(user, u"@alice");
    // From a1 the next row is a2, still Alice's; from a2 it is Bob's b1, which must be answered as
    // not found.
    EXPECT_EQ(look(alice, nullptr, "a1", ZQ_ENGINE_FIND_NEXT), "a2");
    EXPECT_EQ(look(alice, nullptr, "a2", ZQ_ENGINE_FIND_NEXT, &rs), "");
    EXPECT_EQ(rs, ZQ_RSNotFound) << "Bob's first record is not Alice's";
    // "zzz" sorts behind both of Alice's names, so the scan lands on b1 and has to refuse it.
    EXPECT_EQ(look(alice, nullptr, "zzz", ZQ_ENGINE_FIND_SCAN, &rs), "");
    EXPECT_EQ(rs, ZQ_RSNotFound);
    /* Backwards through Bob's records: the last is his, not Zed's. */
    EXPECT_EQ(look(bob, nullptr, "", ZQ_ENGINE_FIND_LAST), "b2");
    EXPECT_EQ(look(bob, nullptr, "b2", ZQ_ENGINE_FIND_PREVIOUS), "b1");
    EXPECT_EQ(look(bob, nullptr, "b1", ZQ_ENGINE_FIND_PREVIOUS, &rs), "");
    EXPECT_EQ(rs, ZQ_RSNotFound) << "Alice's last record is not Bob's";
    EXPECT_EQ(look(alice, nullptr, "", ZQ_ENGINE_FIND_LAST), "a2");
    // Here no row follows the user's records, so a store that looks for the next user's first row
    // and steps back must also handle the end of the table.
    EXPECT_EQ(look(zed, nullptr, "", ZQ_ENGINE_FIND_LAST), "z1");
    /* A user without records finds nothing either way. */
    ZQ_Res_Handle carl = signOn(u"@carl");
    // @carl sorts between @bob and @zed, so a missing user check would show b2 or z1 here.
    for (uint32_t mode : {ZQ_ENGINE_FIND_FIRST, ZQ_ENGINE_FIND_LAST}) {
        EXPECT_EQ(look(carl, nullptr, "", mode, &rs), "");
        EXPECT_EQ(rs, ZQ_RSNotFound) << mode;
    }
}

// Given the name "a2", a store that keeps the name starts at a2 and one that clears it starts at
// a1. With an empty name both give the user's first record.
TEST_P(StorePatternUsers, ModeOneStartsWithinTheUser)
{
    /* Whichever way a store rewrites mode 1, the walk starts within the
     * user's records. */
    EXPECT_EQ(look(alice, nullptr, "a2", ZQ_ENGINE_FIND_FIRST), S.mode1KeepsName ? "a2" : "a1");
    EXPECT_EQ(look(admin, u"@bob", "", ZQ_ENGINE_FIND_FIRST), "b1");
    EXPECT_EQ(look(admin, u"@bob", "", ZQ_ENGINE_FIND_LAST), "b2");
    EXPECT_EQ(look(admin, u"@zed", "", ZQ_ENGINE_FIND_FIRST), "z1");
}

TEST_P(StorePatternUsers, AdministratorNamesAnotherUser)
{
    std::u16string user;
    EXPECT_EQ(look(admin, u"@bob", "b1", ZQ_ENGINE_FIND_EXACT, nullptr, &user), "b1");
    EXPECT_EQ(user, u"@bob");
    // The walk follows the named user, not the caller: from a1 it goes on to Alice's a2.
    EXPECT_EQ(look(admin, u"@alice", "a1", ZQ_ENGINE_FIND_NEXT), "a2");
    // Bob then finds the record through his own handle, so it was stored under his name and not
    // under the administrator's.
    make(admin, u"@bob", "b3");
    EXPECT_EQ(look(bob, nullptr, "b3", ZQ_ENGINE_FIND_EXACT), "b3");
    /* Without a user named, an administrator's own records. */
    EXPECT_EQ(look(admin, nullptr, "", ZQ_ENGINE_FIND_FIRST), "x1");
}

// The named user is ignored rather than refused: Alice asking for Bob's "b1" searches her own
// records and misses, while "a1" is found although she named Bob.
TEST_P(StorePatternUsers, OthersNamingAnotherUserGetTheirOwnRecords)
{
    ZQ_RS rs;
    std::u16string user;
    /* A signed-on user who is no administrator. */
    EXPECT_EQ(look(alice, u"@bob", "b1", ZQ_ENGINE_FIND_EXACT, &rs), "");
    EXPECT_EQ(rs, ZQ_RSNotFound);
    EXPECT_EQ(look(alice, u"@bob", "a1", ZQ_ENGINE_FIND_EXACT, &rs, &user), "a1");
    EXPECT_EQ(user, u"@alice");
    /* An administrator's handle that is not signed on. */
    ZQ_Res_Handle idle = unsignedHandle(u"@admin");
    EXPECT_EQ(look(idle, u"@bob", "b1", ZQ_ENGINE_FIND_EXACT, &rs), "");
    EXPECT_EQ(rs, ZQ_RSNotFound);
    EXPECT_EQ(look(idle, u"@bob", "x1", ZQ_ENGINE_FIND_EXACT), "x1");
    /* A new record made while naming Bob is Alice's. */
    make(alice, u"@bob", "a3");
    EXPECT_TRUE(exists(u"@alice", "a3"));
    EXPECT_FALSE(exists(u"@bob", "a3"));
}

/* ---- Credentials ---- */

enum Owner { kAdminSignedOn, kOwnerSignedOn, kOwnerNotSignedOn, kAdminNotSignedOn, kOwnerEnded };

// One row of the matrix: who holds the record, and the release code tried on it.
struct CredentialCase {
    const char *label;
    Owner owner;
    uint16_t commit;
};

// Runs five kinds of holder through commit and delete. Each case has its own record name and its
// own user, so what one leaves in the table cannot affect the next.
TEST_P(StorePattern, CredentialsMatrix)
{
    const CredentialCase cases[] = {
        {"admin commits", kAdminSignedOn, ZQ_ENGINE_RELEASE_COMMIT},
        {"admin deletes", kAdminSignedOn, ZQ_ENGINE_RELEASE_DELETE},
        {"owner commits", kOwnerSignedOn, ZQ_ENGINE_RELEASE_COMMIT},
        {"owner deletes", kOwnerSignedOn, ZQ_ENGINE_RELEASE_DELETE},
        {"owner not signed on commits", kOwnerNotSignedOn, ZQ_ENGINE_RELEASE_COMMIT},
        {"owner not signed on deletes", kOwnerNotSignedOn, ZQ_ENGINE_RELEASE_DELETE},
        {"admin not signed on commits", kAdminNotSignedOn, ZQ_ENGINE_RELEASE_COMMIT},
        {"admin not signed on deletes", kAdminNotSignedOn, ZQ_ENGINE_RELEASE_DELETE},
        {"ended owner commits", kOwnerEnded, ZQ_ENGINE_RELEASE_COMMIT},
        {"ended owner deletes", kOwnerEnded, ZQ_ENGINE_RELEASE_DELETE},
    };
    int serial = 0;
    for (const CredentialCase &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "c" + std::to_string(++serial);
        // The number is appended, giving "@adminc1" or "@alicec3". The former still starts with
        // "@admin", so the user store makes it an administrator.
        const std::u16string self = c.owner == kAdminSignedOn || c.owner == kAdminNotSignedOn
                                        ? u"@admin" + widen(name.c_str())
                                        : u"@alice" + widen(name.c_str());
        // The ended owner is signed on here like the others and signed off only once it holds the
        // record.
        ZQ_Res_Handle owner = c.owner == kAdminSignedOn || c.owner == kOwnerSignedOn || c.owner == kOwnerEnded
                                  ? signOn(self.c_str())
                                  : unsignedHandle(self.c_str());
        const bool adminOwner = c.owner == kAdminSignedOn;
        /* The record: of the owner, or, for a signed-on administrator, of
         * another user (Bob). */
        const ZQ_WCHAR *user = adminOwner ? u"@bob" : nullptr;
        // The user the record is stored under, needed for the later lookup; user above is only
        // what the caller passes to find.
        const ZQ_WCHAR *recordUser = adminOwner ? u"@bob" : self.c_str();
        // A delete needs a row to act on. The administrator makes it, because several of the
        // holders tested could not commit it themselves.
        if (c.commit == ZQ_ENGINE_RELEASE_DELETE)
            make(admin, S.searchUser ? recordUser : nullptr, name);
        Held h;
        ZQ_RS rs = find(owner, user, name, c.commit == ZQ_ENGINE_RELEASE_DELETE ? ZQ_ENGINE_FIND_EXACT : ZQ_ENGINE_FIND_NEW,
                        &h);
        // Some stores already refuse the find to anyone but a signed-on administrator, so no hold
        // exists and there is no release to test.
        const bool mayFind = !S.findAdminOnly || adminOwner;
        if (!mayFind) {
            EXPECT_EQ(rs, ZQ_RSNotAuthorized);
            continue;
        }
        ASSERT_EQ(rs, ZQ_RSNoError);
        // The hold outlives its owner's handle here. The release must judge the credentials as
        // they stand now, not as they were at the find, and so refuse.
        if (c.owner == kOwnerEnded)
            signOff(owner);
        // A signed-on administrator may always write, a signed-on owner only where the store does
        // not ask for an administrator, and the other three kinds never.
        const bool allowed = adminOwner || (c.owner == kOwnerSignedOn && !S.credentialsAdmin);
        EXPECT_EQ(S.release(h.handle, c.commit), allowed ? ZQ_RSNoError : ZQ_RSNotAuthorized);
        EXPECT_EQ(used(S.recordType), 0u);
        const bool present = exists(S.searchUser ? recordUser : nullptr, name);
        // An allowed commit leaves a row and a refused one none; for a delete it is the other way
        // round, since the row was there before.
        if (c.commit == ZQ_ENGINE_RELEASE_COMMIT)
            EXPECT_EQ(present, allowed) << "a refused commit writes nothing";
        else
            EXPECT_EQ(present, !allowed) << "a refused delete leaves the record";
    }
}

/* ---- Limits ---- */

TEST_P(StorePattern, KeyLengthLimits)
{
    /* The store's own name: one short of its field fits. */
    const std::string fits(S.nameLimit - 1, 'n'), over(S.nameLimit, 'n');
    make(admin, nullptr, fits);
    EXPECT_EQ(look(admin, nullptr, fits, ZQ_ENGINE_FIND_EXACT), fits);
    Held h;
    // A name that is too long must be refused, not cut: a cut name would equal the fitting one
    // made above and reach its record.
    EXPECT_EQ(find(admin, nullptr, over, ZQ_ENGINE_FIND_NEW, &h), ZQ_RSBufferOverflow);
    EXPECT_EQ(find(admin, nullptr, over, ZQ_ENGINE_FIND_EXACT, &h), ZQ_RSBufferOverflow);
    EXPECT_EQ(used(S.recordType), 0u);
    if (!S.searchUser)
        return;
    /* The user: 63 units fit, 64 do not. */
    const std::u16string user63 = u"@" + std::u16string(62, u'u'), user64 = u"@" + std::u16string(63, u'u');
    // "@" and 62 letters make 63 units, "@" and 63 letters make 64.
    make(admin, user63.c_str(), "n1");
    std::u16string found;
    EXPECT_EQ(look(admin, user63.c_str(), "n1", ZQ_ENGINE_FIND_EXACT, nullptr, &found), "n1");
    EXPECT_EQ(found, user63);
    EXPECT_EQ(find(admin, user64.c_str(), "n1", ZQ_ENGINE_FIND_NEW, &h), ZQ_RSBufferOverflow);
    EXPECT_EQ(find(admin, user64.c_str(), "n1", ZQ_ENGINE_FIND_FIRST, &h), ZQ_RSBufferOverflow);
    /* A user of 63 units walks only its own records: the key just behind
     * them still sorts before the next user's. */
    make(admin, (user63 + u"").substr(0, 62).append(u"v").c_str(), "n0");
    // The neighbour made above has the first 62 units of user63 and then "v" in place of the last
    // "u", so it sorts directly behind. The last record must be n1, not the neighbour's n0.
    EXPECT_EQ(look(admin, user63.c_str(), "", ZQ_ENGINE_FIND_LAST), "n1");
    EXPECT_EQ(used(S.recordType), 0u);
}

TEST_P(StorePattern, OversizedItemListsAreRefusedOrFittedAtCommit)
{
    if (S.varMax == 0)
        GTEST_SKIP() << "the store keeps no item list";
    /* What a commit of a list that does not fit answers. */
    const ZQ_RS over = S.itemsFitted ? ZQ_RSNoError : ZQ_RSBufferOverflow;
    /* Items of 2000 bytes until the serialized list no longer fits. */
    const std::string value(2000, 'v');
    // A list outside the store, used only to count how many items fit into varMax bytes once
    // serialized.
    ZQ_Res_Handle probe;
    ASSERT_EQ(ZQ_Engine_MessageCreate(&probe, 0, nullptr), ZQ_RSNoError);
    std::vector<char> blob(S.varMax);
    uint32_t size = 0, fitting = 0;
    // Tries one item more than is known to fit and counts it only if both the add and the
    // serializing succeed. If the fifth item is too much, fitting stays 4 while the probe holds
    // five.
    while (ZQ_Engine_MessageStringAdd(probe, kItemId + ((fitting + 1) << 4), value.c_str()) == ZQ_RSNoError &&
           ZQ_Engine_MessageSerialize(probe, S.varMax, &size, blob.data()) == ZQ_RSNoError)
        fitting++;
    ASSERT_EQ(ZQ_Engine_MessageDestroy(probe), ZQ_RSNoError);

    // Uses the same ids and values as the probe, so its count applies to the store's list too. An
    // ASSERT failing inside leaves only the lambda.
    auto fill = [&](Held &h, uint32_t count) {
        for (uint32_t i = 1; i <= count; i++)
            ASSERT_EQ(ZQ_Engine_MessageStringAdd(h.items, kItemId + (i << 4), value.c_str()), ZQ_RSNoError);
    };
    Held h;
    ASSERT_EQ(find(admin, nullptr, "big", ZQ_ENGINE_FIND_NEW, &h), ZQ_RSNoError);
    // One item past the limit, the smallest list that does not fit.
    fill(h, fitting + 1);
    EXPECT_EQ(S.release(h.handle, ZQ_ENGINE_RELEASE_COMMIT), over);
    EXPECT_EQ(used(S.recordType), 0u);
    // A store that fits the list keeps the record with fewer items; the others write no row at
    // all.
    EXPECT_EQ(exists(nullptr, "big"), S.itemsFitted);
    if (S.itemsFitted) {
        // Removed again, because the next find asks for "big" as a new key and would otherwise
        // answer ZQ_RSAlreadyExists.
        ASSERT_EQ(find(admin, nullptr, "big", ZQ_ENGINE_FIND_EXACT, &h), ZQ_RSNoError);
        ASSERT_EQ(S.release(h.handle, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    }

    ASSERT_EQ(find(admin, nullptr, "big", ZQ_ENGINE_FIND_NEW, &h), ZQ_RSNoError);
    // The other side of the limit: the largest list that fits must be stored whole.
    fill(h, fitting);
    ASSERT_EQ(S.release(h.handle, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    ASSERT_EQ(find(admin, nullptr, "big", ZQ_ENGINE_FIND_EXACT, &h), ZQ_RSNoError);
    uint32_t count = 0;
    ZQ_Message_Item *items = nullptr;
    ASSERT_EQ(ZQ_Engine_MessageItemsGet(h.items, 0, &count, &items), ZQ_RSNoError);
    EXPECT_EQ(count, fitting);

    /* An existing record grown past the limit keeps its stored form (or
     * the items that fit, which are the same). */
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(h.items, kItemId + ((fitting + 1) << 4), value.c_str()), ZQ_RSNoError);
    EXPECT_EQ(S.release(h.handle, ZQ_ENGINE_RELEASE_COMMIT), over);
    ASSERT_EQ(find(admin, nullptr, "big", ZQ_ENGINE_FIND_EXACT, &h), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageItemsGet(h.items, 0, &count, &items), ZQ_RSNoError);
    // The same count for both kinds of store: one refused the commit and kept the old row, the
    // other dropped the extra item.
    EXPECT_EQ(count, fitting);
    EXPECT_EQ(S.release(h.handle, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
}

/* ---- Per-caller tables ---- */

TEST_P(StorePattern, EachCallerHasOneCachedTableUntilItsHandleEnds)
{
    const uint32_t before = used(S.tableType);
    make(admin, nullptr, "n1");
    make(admin, nullptr, "n2");
    // Measured rather than fixed, as a store may open more than one table per caller. Two records
    // are made first on purpose: if each find opened its own table, this figure would be doubled,
    // and the single record of the second caller could not match it below.
    const uint32_t perCaller = used(S.tableType) - before;
    EXPECT_GE(perCaller, 1u);
    // The prefix makes this user an administrator too, so stores that accept only administrators
    // take its record.
    ZQ_Res_Handle other = signOn(u"@admin2");
    make(other, nullptr, "n3");
    EXPECT_EQ(used(S.tableType), before + 2 * perCaller);
    signOff(other);
    EXPECT_EQ(used(S.tableType), before + perCaller) << "the ended caller's tables are closed";
    // The first caller's tables must still work after the other caller's were closed.
    EXPECT_TRUE(exists(nullptr, "n1"));
}

TEST_P(StorePattern, DisconnectWithdrawsTheNotificationsOfItsTables)
{
    // The set outlasts a single test, so routines noted for other stores must go before this
    // store's are collected.
    notifyRoutines().clear();
    make(admin, nullptr, "n1");
    // With an empty set the loop below would pass without checking anything.
    ASSERT_FALSE(notifyRoutines().empty());
    /* The engine shuts down while the callers' handles live on: the store
     * closes their tables and unties them from the handles. */
    running = false;
    ZQ_Engine_ProcessShutdown();
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    // The administrator's handle is still live at this point, so ZQ_RSNotFound speaks of the
    // routine being untied and not of an ended handle.
    for (ZQ_Engine_UserNotifyFunc notify : notifyRoutines()) {
        void *tag = nullptr;
        EXPECT_EQ(ZQ_Engine_UserNotifyTag(admin, notify, &tag), ZQ_RSNotFound);
    }
    endCallers();
    EXPECT_EQ(ZQ_Engine_UserHandlerRemove(fakeHandler), ZQ_RSNoError);
    if (!S.database) {
        EXPECT_EQ(ZQ_Engine_TableMemoryStop(), ZQ_RSNoError);
    }
    EXPECT_EQ(ZQ_Engine_PostProcess(), ZQ_RSNoError);
    ZQ_Engine_ClockVirtual(FALSE);
}

/* ---- The device store's own contract ---- */

class DeviceStore : public StorePattern {};

TEST_P(DeviceStore, IdentityAndResourceTypes)
{
    // Loaded directly from its path, so the identity is read from the module itself and not
    // through the engine.
    void *lib = dlopen(S.module, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto discovery = reinterpret_cast<ZQ_Module_DiscoveryFunc>(dlsym(lib, "ZQ_Discovery"));
    ASSERT_NE(discovery, nullptr);
    const ZQ_Module_Identity *identity = nullptr;
    // The discovery call fills in these entry points, but the test calls none of them: the engine
    // has already started the module.
    ZQ_Module_Func start, connect, disconnect, stop;
    ASSERT_EQ(discovery(&identity, &start, &connect, &disconnect, &stop), ZQ_RSNoError);
    EXPECT_STREQ(identity->name, "Device");
    EXPECT_EQ(identity->type, ZQ_MODULE_TYPE_RECORDS);
    EXPECT_EQ(identity->versionMajor, 1u);
    EXPECT_EQ(identity->versionMinor, 0u);
    EXPECT_EQ(identity->versionBuild, 1u);
    EXPECT_NE(identity->versionExtra, nullptr);
    // Comes after the identity checks, since identity points into the library. It gives back only
    // the reference taken by the dlopen above.
    dlclose(lib);
    /* The held records' type is created first. */
    EXPECT_LT(typeNumber("Device"), typeNumber("Device Table"));
}

TEST_P(DeviceStore, FindWritesTheHandleAlwaysAndTheViewsOnDemand)
{
    make(alice, nullptr, "phone", "v");
    // Starts with values other than 0, so the check below proves that a failed find writes the
    // handle.
    ZQ_Res_Handle handle{5, 5};
    EXPECT_EQ(ZQ_Engine_DeviceFind(alice, nullptr, "none", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, nullptr,
                                   &handle),
              ZQ_RSNotFound);
    EXPECT_TRUE(same(handle, ZQ_Res_Handle{0, 0}));
    // The record exists, so the refusal comes from the missing handle pointer alone: without a
    // handle the caller could never release the hold.
    EXPECT_EQ(ZQ_Engine_DeviceFind(alice, nullptr, "phone", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, nullptr,
                                   nullptr),
              ZQ_RSInvalidParameter);
    /* A missing device name is the empty one: the scan meets the first. */
    ASSERT_EQ(ZQ_Engine_DeviceFind(alice, nullptr, nullptr, ZQ_ENGINE_FIND_SCAN, nullptr, nullptr, nullptr, nullptr,
                                   &handle),
              ZQ_RSNoError);
    const char *device = nullptr;
    ZQ_Engine_TableDeviceEntry *info = nullptr;
    // info points at the held record's own entry, so the change made through it below is what the
    // commit writes.
    ASSERT_EQ(ZQ_Engine_DeviceQuery(handle, nullptr, &device, &info, nullptr), ZQ_RSNoError);
    EXPECT_STREQ(device, "phone");
    /* The entry is written back by the commit. */
    strcpy(info->type, "handset");
    ASSERT_EQ(ZQ_Engine_DeviceRelease(handle, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    // Read back through another caller's handle, which shows that the new type is in the table and
    // not just in Alice's hold.
    ASSERT_EQ(ZQ_Engine_DeviceFind(admin, u"@alice", "phone", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &info, nullptr,
                                   &handle),
              ZQ_RSNoError);
    EXPECT_STREQ(info->type, "handset");
    EXPECT_EQ(ZQ_Engine_DeviceRelease(handle, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
}

// shutdown clears running, so TearDown does not stop the engine again.
TEST_P(DeviceStore, StopRemovesTheTypes)
{
    endCallers();
    shutdown();
    /* The engine has unloaded the module; its types went with its stop. */
    EXPECT_EQ(typeNumber("Device"), 0u);
    EXPECT_EQ(typeNumber("Device Table"), 0u);
}

// Becomes the suffix of each test's name, so the case names must differ and keep to the characters
// googletest accepts there.
std::string caseName(const ::testing::TestParamInfo<const StoreCase *> &info)
{
    return info.param->name;
}

// Each fixture needs its own line, as a derived fixture does not take over the tests of its base.
// Stores without a search user are listed for StorePatternUsers as well and skip themselves in
// SetUp.
INSTANTIATE_TEST_SUITE_P(Stores, StorePattern, ::testing::ValuesIn(stores()), caseName);
INSTANTIATE_TEST_SUITE_P(Stores, StorePatternUsers, ::testing::ValuesIn(stores()), caseName);
// Only the device case, because these tests call the device store's functions directly instead of
// going through S.
INSTANTIATE_TEST_SUITE_P(Device, DeviceStore, ::testing::Values(&deviceCase()), caseName);

}  // namespace
}  // namespace store_pattern
