/* Stored files: routing by key prefix, forwarding, release and part
 * selection, against scripted stores. */
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "component_plug.h"
#include "engine_test.h"
#include "fake_file_parts.h"
#include "zq_command.h"
#include "zq_file.h"
#include "zq_res.h"
#include "zq_table.h"
#include "command_internal.h"
#include "file_internal.h"

namespace {

/* ---- A scripted store: the store handle's l1 says which registration
 * found the file. ---- */

std::vector<std::string> calls;
// Returned by each storeRelease. A test sets it to a failure to play a store that cannot save;
// SetUp puts it back so that the next test starts with a working store.
ZQ_RS releaseResult = ZQ_RSNoError;
// One record shared by all files the store hands out. storeFind and storeQuery give out its
// address, so a test can change type or hasParts while a file is open and the next match works on
// the new values.
ZQ_Engine_TableFileEntry fileEntry;
FakeFileParts parts; /* in store order */
std::string lastKey;

// A plain function pointer carries no context, so the number of the registration is a template
// argument: storeFind<3> is a function of its own that logs "find3:" and puts 3 into the handle.
template <int Which>
ZQ_RS storeFind(ZQ_Res_Handle, const ZQ_WCHAR *, const char *key, uint32_t, const ZQ_WCHAR **, const char **,
                ZQ_Engine_TableFileEntry **info, ZQ_Res_Handle *handle)
{
    // The key is logged as the store receives it, which shows that the prefix used for routing is
    // not cut off.
    calls.push_back("find" + std::to_string(Which) + ":" + key);
    if (info != nullptr)
        *info = &fileEntry;
    *handle = ZQ_Res_Handle{static_cast<uint32_t>(Which), 1};
    return ZQ_RSNoError;
}

ZQ_RS storePartFind(ZQ_Res_Handle, const char *key, uint32_t flags, const char **selected,
                    ZQ_Engine_TableFilePartEntry **info)
{
    return fakeFilePartFind(parts, lastKey, key, flags, selected, info);
}

ZQ_RS storeRead(ZQ_Res_Handle, uint32_t, void *, uint32_t *got)
{
    *got = 0;
    // The file is empty from the first read on, and the end is reported as a result code as well
    // as by a count of 0.
    return ZQ_RSNoMoreData;
}

ZQ_RS storeQuery(ZQ_Res_Handle, const ZQ_WCHAR **, const char **, ZQ_Engine_TableFileEntry **info)
{
    *info = &fileEntry;
    return ZQ_RSNoError;
}

ZQ_RS storeRelease(ZQ_Res_Handle h, uint16_t commit)
{
    // h.l1 is the number storeFind put there, so "release1:2" reads as registration 1, commit
    // value 2.
    calls.push_back("release" + std::to_string(h.l1) + ":" + std::to_string(commit));
    return releaseResult;
}

ZQ_Engine_TableFilePartEntry part(const char *type, const char *id = "")
{
    ZQ_Engine_TableFilePartEntry e{};
    snprintf(e.mimeType, sizeof e.mimeType, "%s", type);
    snprintf(e.id, sizeof e.id, "%s", id);
    return e;
}

class FileTest : public EngineTest {
protected:
    void SetUp() override
    {
        plugComponent("File", withoutFile<_ZQ_Engine_FileLibStart>, _ZQ_Engine_FileLibStop);
        plugComponent("Command", withoutFile<_ZQ_Engine_CommandLibStart>, _ZQ_Engine_CommandLibStop);
        calls.clear();
        parts.clear();
        releaseResult = ZQ_RSNoError;
        memset(&fileEntry, 0, sizeof fileEntry);
        EngineTest::SetUp();
    }
    void TearDown() override
    {
        // Handlers go before the base class tears the engine down. A test that removes a handler
        // itself must also clear this list, or it would be removed twice.
        for (auto h : handlers)
            ZQ_Engine_FileHandlerRemove(h);
        EngineTest::TearDown();
    }
    template <int Which>
    ZQ_Res_Handle add(const char *prefix)
    {
        ZQ_Res_Handle h{};
        // The null entries are operations this store does not offer; a seek on one of its files is
        // answered with ZQ_RSNoSuchOperation.
        EXPECT_EQ(ZQ_Engine_FileHandlerAdd(prefix, storeFind<Which>, storePartFind, nullptr, storeRead, nullptr, nullptr,
                                           storeQuery, storeRelease, &h),
                  ZQ_RSNoError);
        handlers.push_back(h);
        return h;
    }
    ZQ_RS find(const char *key, ZQ_Res_Handle *file)
    {
        return ZQ_Engine_FileFind(ZQ_Res_Handle{0, 0}, u"alice", key, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                  file);
    }
    std::vector<ZQ_Res_Handle> handlers;
};

TEST_F(FileTest, LongestPrefixWins)
{
    // "M_20240101" matches all four prefixes. "M_2" is the longest, and of its two registrations
    // the earlier one (3) is asked, so "find4" does not appear. "M9" falls back to "M", and "X1"
    // to the empty prefix, which matches any key.
    add<1>("");
    add<2>("M");
    add<3>("M_2");
    add<4>("M_2");
    ZQ_Res_Handle f;
    ASSERT_EQ(find("M_20240101", &f), ZQ_RSNoError);
    ASSERT_EQ(find("X1", &f), ZQ_RSNoError);
    ASSERT_EQ(find("M9", &f), ZQ_RSNoError);
    EXPECT_EQ(calls, (std::vector<std::string>{"find3:M_20240101", "find1:X1", "find2:M9"}));
}

TEST_F(FileTest, NoMatchingPrefixIsNotFoundAndLongPrefixIsRefused)
{
    add<2>("M");
    ZQ_Res_Handle f;
    EXPECT_EQ(find("X1", &f), ZQ_RSNotFound);
    // The refused prefix has 16 characters. A null prefix is refused too, unlike the empty one,
    // which other tests register as a catch-all.
    EXPECT_EQ(ZQ_Engine_FileHandlerAdd("0123456789abcdef", storeFind<1>, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, &f),
              ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_FileHandlerAdd(nullptr, storeFind<1>, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, &f),
              ZQ_RSInvalidParameter);
}

TEST_F(FileTest, ReleaseEndsTheHandleEvenWhenTheStoreFails)
{
    add<1>("");
    ZQ_Res_Handle f;
    ASSERT_EQ(find("a", &f), ZQ_RSNoError);
    uint32_t got = 9;
    char buf[4];
    EXPECT_EQ(ZQ_Engine_FileRead(f, sizeof buf, buf, &got), ZQ_RSNoMoreData);
    EXPECT_EQ(ZQ_Engine_FileSeek(f, 0, 0), ZQ_RSNoSuchOperation);
    // The failure must reach the caller, yet the handle is used up: the read and the second
    // release below both get ZQ_RSNotFound, so a release cannot be tried again.
    releaseResult = ZQ_RSDatabaseCallFailed;
    /* The caller learns that the file was not stored. */
    EXPECT_EQ(ZQ_Engine_FileRelease(f, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSDatabaseCallFailed);
    EXPECT_EQ(ZQ_Engine_FileRead(f, sizeof buf, buf, &got), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_FileRelease(f, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNotFound);
}

TEST_F(FileTest, RemovalAbandonsOpenFiles)
{
    ZQ_Res_Handle h = add<1>("");
    ZQ_Res_Handle f;
    ASSERT_EQ(find("a", &f), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_FileHandlerRemove(h), ZQ_RSNoError);
    // The handler is already gone, so TearDown must not see it.
    handlers.clear();
    // The test never released the file; the engine did so on its own when the handler was removed,
    // with commit value 2.
    EXPECT_EQ(calls.back(), "release1:2");
    uint32_t got;
    char buf[4];
    EXPECT_EQ(ZQ_Engine_FileRead(f, sizeof buf, buf, &got), ZQ_RSNotFound);
}

TEST_F(FileTest, PlainFileMatch)
{
    add<1>("");
    ZQ_Res_Handle f;
    ASSERT_EQ(find("a", &f), ZQ_RSNoError);
    // key starts out non-null so that the check below proves the match set it to null: a plain
    // file has no part to name. The type was left empty in the record and is reported as
    // text/plain.
    const char *key = "x", *type = nullptr, *charset = nullptr;
    ASSERT_EQ(ZQ_Engine_FileMatch(f, "*/*", nullptr, nullptr, &key, &type, &charset), ZQ_RSNoError);
    EXPECT_EQ(key, nullptr);
    EXPECT_STREQ(type, "text/plain");
    EXPECT_EQ(ZQ_Engine_FileMatch(f, "image/*", nullptr, nullptr, &key, &type, &charset), ZQ_RSDataNotDisplayable);
    // A record with parts whose own type is not a message is refused, even for the accept pattern
    // that succeeded above.
    fileEntry.hasParts = 1;
    strcpy(fileEntry.mimeType, "multipart/mixed");
    EXPECT_EQ(ZQ_Engine_FileMatch(f, "*/*", nullptr, nullptr, &key, &type, &charset), ZQ_RSWrongState);
}

TEST_F(FileTest, MessagePartSelection)
{
    add<1>("");
    ZQ_Res_Handle f;
    ASSERT_EQ(find("a", &f), ZQ_RSNoError);
    fileEntry.hasParts = 1;
    strcpy(fileEntry.mimeType, "message/rfc822");
    // A label is its parent's label plus a position: "0" is the root, "0.2" its second child,
    // "0.2.1" the first child of that.
    parts["0"] = part("multipart/alternative");
    parts["0.1"] = part("text/plain");
    parts["0.2"] = part("multipart/related");
    parts["0.2.1"] = part("text/html");
    parts["0.2.2"] = part("image/png", "image1");
    // A null id or partKey means none was asked for. An unknown label ("9.9") falls back to the
    // choice by type, and an id wins over a valid label: "image1" with "0.1" gives "0.2.2".
    struct Case {
        const char *accept;
        const char *id;
        const char *partKey;
        ZQ_RS rs;
        const char *expect;
    } cases[] = {
        /* a wildcard match scores below the related part's fixed 1.0 */
        {"*/*", nullptr, nullptr, ZQ_RSNoError, "0.2.1"},
        {"text/html", nullptr, nullptr, ZQ_RSNoError, "0.2.1"},
        {"image/gif", nullptr, nullptr, ZQ_RSDataNotDisplayable, nullptr},
        {"*/*", nullptr, "0.2.2", ZQ_RSNoError, "0.2.2"},
        {"*/*", nullptr, "9.9", ZQ_RSNoError, "0.2.1"},
        {"text/plain", nullptr, nullptr, ZQ_RSNoError, "0.1"},
        {"*/*", "image1", "0.1", ZQ_RSNoError, "0.2.2"},
    };
    for (const auto &c : cases) {
        const char *key = nullptr, *type = nullptr, *charset = nullptr;
        ASSERT_EQ(ZQ_Engine_FileMatch(f, c.accept, c.id, c.partKey, &key, &type, &charset), c.rs) << c.accept;
        // Where nothing is displayable there is no part to compare, so only the result code
        // counts.
        if (c.expect != nullptr) {
            EXPECT_STREQ(key, c.expect) << c.accept;
        }
    }
}

}  // namespace
