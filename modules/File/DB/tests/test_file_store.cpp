/* The file store with the user store on the in-memory back-end: stored
 * mails with one part row per MIME label, the disk files behind the rows
 * (made exclusively, removed with an abandoned new file or a deleted one),
 * read, seek, write and the part operations with their refusals, a
 * content that does not reach the disk, the settings, walks and
 * credentials, and stored rows that are malformed. */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "file_store_helpers.h"
#include "store_engine.h"
#include "zq_facade.h"
#include "zq_time.h"

namespace {

using namespace store_test;
using namespace file_test;

class FileStore : public StoreEngine {
protected:
    FileStore() : StoreEngine({ZQ_USER_MODULE, ZQ_FILE_MODULE}) {}

    /* Starts the engine with extra module settings and signs the users on. */
    void start(const std::string &moduleXml = "")
    {
        configure(moduleXml);
        startEngine();
        fn = storeFunctions();
        ASSERT_NE(fn.find, nullptr) << "the file store is not registered";
        ASSERT_NO_FATAL_FAILURE(signOnUsers(&admin, &alice, &bob));
    }

    /* A new file of the caller, held: its handle and disk file name. */
    ZQ_RS create(ZQ_Res_Handle caller, const char *name, ZQ_Res_Handle *file, std::string *realName = nullptr,
                 const ZQ_WCHAR *user = nullptr)
    {
        ZQ_Engine_TableFileEntry *info = nullptr;
        ZQ_RS rs = fn.find(caller, user, name, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, file);
        if (rs == ZQ_RSNoError && realName)
            *realName = info->realName;
        return rs;
    }

    /* Stores a file with the content and parts; the commit's status. */
    ZQ_RS store(ZQ_Res_Handle caller, const char *name, const std::string &content,
                const std::vector<Part> &parts = {}, std::string *realName = nullptr)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableFileEntry *info = nullptr;
        ZQ_RS rs = fn.find(caller, nullptr, name, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        snprintf(info->mimeType, sizeof info->mimeType, "%s", parts.empty() ? "text/plain" : "message/rfc822");
        if (realName)
            *realName = info->realName;
        EXPECT_EQ(fn.write(h, static_cast<uint32_t>(content.size()), content.data()), ZQ_RSNoError);
        for (const Part &p : parts)
            EXPECT_EQ(fn.partAdd(h, p.label.c_str(), &p.entry), ZQ_RSNoError) << p.label;
        return fn.release(h, ZQ_ENGINE_RELEASE_COMMIT);
    }

    ZQ_RS open(ZQ_Res_Handle caller, const char *name, ZQ_Res_Handle *h, ZQ_Engine_TableFileEntry **info = nullptr,
               const ZQ_WCHAR *user = nullptr)
    {
        return fn.find(caller, user, name, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, info, h);
    }

    ZQ_RS drop(ZQ_Res_Handle caller, const char *name)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_RS rs = open(caller, name, &h);
        return rs != ZQ_RSNoError ? rs : fn.release(h, ZQ_ENGINE_RELEASE_DELETE);
    }

    /* The name of the caller's file found in the mode from the name, or ""
     * with the status. */
    std::string look(ZQ_Res_Handle caller, const char *name, uint32_t mode, ZQ_RS *status = nullptr,
                     const ZQ_WCHAR *user = nullptr)
    {
        ZQ_Res_Handle h{0, 0};
        const char *found = nullptr;
        ZQ_RS rs = fn.find(caller, user, name, mode, nullptr, &found, nullptr, &h);
        if (status)
            *status = rs;
        if (rs != ZQ_RSNoError)
            return "";
        std::string out = found;
        EXPECT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        return out;
    }

    static std::string content(const fs::path &p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    size_t diskFiles(const fs::path &where = "file")
    {
        return fs::exists(where) ? std::distance(fs::directory_iterator(where), fs::directory_iterator()) : 0;
    }

    ZQ_Engine_FileFunctions fn{};
    ZQ_Res_Handle admin{0, 0}, alice{0, 0}, bob{0, 0};
};

TEST_F(FileStore, AStoredMailKeepsOneRecordPerMimePart)
{
    start();
    const std::vector<Part> parts = parseParts(sampleMail());
    ASSERT_EQ(labels(parts),
              (std::vector<std::string>{"0", "0.1", "0.1.1", "0.1.2", "0.2", "0.2.0", "0.3"}));

    /* Through the engine's calls, as a channel stores a mail. */
    ZQ_Res_Handle h{0, 0};
    ZQ_Engine_TableFileEntry *info = nullptr;
    ASSERT_EQ(ZQ_Engine_FileFind(alice, nullptr, "mail1", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &h),
              ZQ_RSNoError);
    strcpy(info->mimeType, "message/rfc822");
    const std::string realName = info->realName;
    EXPECT_TRUE(std::regex_match(realName, std::regex("file/M_[0-9]{8}_[0-9]{6}_[0-9]{4}_[0-9a-f]{8}"))) << realName;
    /* Written in pieces. */
    const std::string &mail = sampleMail();
    for (size_t at = 0; at < mail.size(); at += 100) {
        const std::string piece = mail.substr(at, 100);
        ASSERT_EQ(ZQ_Engine_FileWrite(h, static_cast<uint32_t>(piece.size()), piece.data()), ZQ_RSNoError);
    }
    for (const Part &p : parts)
        ASSERT_EQ(ZQ_Engine_FilePartAdd(h, p.label.c_str(), &p.entry), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);

    /* One row for the file and one per part. */
    std::vector<FileRow> files = fileRows();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].user, u"alice");
    EXPECT_EQ(files[0].file, "mail1");
    EXPECT_STREQ(files[0].entry.realName, realName.c_str());
    EXPECT_EQ(files[0].entry.size, mail.size());
    EXPECT_EQ(files[0].entry.hasParts, 1);
    std::vector<std::string> rows;
    for (const Part &p : parts)
        rows.push_back("alice/mail1/" + p.label);
    EXPECT_EQ(partRows(), rows);
    EXPECT_EQ(content(realName), mail) << "the disk file holds the mail";

    /* Found again: the parts in table order with their entries, the
     * content read back. */
    ASSERT_EQ(open(alice, "mail1", &h, &info), ZQ_RSNoError);
    EXPECT_EQ(heldLabels(fn, h), labels(parts));
    const char *label = nullptr;
    ZQ_Engine_TableFilePartEntry *entry = nullptr;
    ASSERT_EQ(fn.partFind(h, "0.3", ZQ_ENGINE_FIND_EXACT, &label, &entry), ZQ_RSNoError);
    EXPECT_STREQ(label, "0.3");
    EXPECT_STREQ(entry->mimeType, "application/octet-stream");
    EXPECT_STREQ(entry->id, "part@example.org");
    EXPECT_STREQ(entry->name.fileName, "data.bin");
    EXPECT_EQ(readAll(fn, h), mail);
    ASSERT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);

    /* The engine's part selection works on the stored parts. */
    ASSERT_EQ(ZQ_Engine_FileFind(alice, nullptr, "mail1", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h),
              ZQ_RSNoError);
    const char *selected = nullptr, *type = nullptr;
    ASSERT_EQ(ZQ_Engine_FileMatch(h, "*/*", nullptr, nullptr, &selected, &type, nullptr), ZQ_RSNoError);
    EXPECT_STREQ(selected, "0.1.2");
    EXPECT_STREQ(type, "text/html");
    ASSERT_EQ(ZQ_Engine_FileMatch(h, "text/plain", nullptr, nullptr, &selected, nullptr, nullptr), ZQ_RSNoError);
    EXPECT_STREQ(selected, "0.1.1");
    ASSERT_EQ(ZQ_Engine_FileMatch(h, "*/*", "part@example.org", nullptr, &selected, nullptr, nullptr), ZQ_RSNoError);
    EXPECT_STREQ(selected, "0.3");
    ASSERT_EQ(ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);

    /* The settings were made with their defaults. */
    const char *value = nullptr;
    ASSERT_TRUE(ZQ_Engine_ConfigGetString("/module/personal_files/directory", &value));
    EXPECT_STREQ(value, "file");
    ASSERT_TRUE(ZQ_Engine_ConfigGetString("/module/personal_files/prefix", &value));
    EXPECT_STREQ(value, "M_");
}

TEST_F(FileStore, ReadAndSeekOnAStoredFile)
{
    start();
    const std::string text = "0123456789abcdefghijABCDEFGHIJ!@#$%^&*()";
    ASSERT_EQ(text.size(), 40u);
    ASSERT_EQ(store(alice, "f40", text), ZQ_RSNoError);
    ZQ_Res_Handle h{0, 0};
    ASSERT_EQ(open(alice, "f40", &h), ZQ_RSNoError);
    char buf[100];
    uint32_t n = 99;
    ASSERT_EQ(fn.read(h, sizeof buf, buf, &n), ZQ_RSNoError);
    EXPECT_EQ(n, 40u);
    EXPECT_EQ(std::string(buf, n), text);
    ASSERT_EQ(fn.read(h, sizeof buf, buf, &n), ZQ_RSNoError);
    EXPECT_EQ(n, 0u);
    struct Seek {
        uint32_t offset;
        int origin;
        const char *rest;
    } seeks[] = {{10, 0, "abcdefghijABCDEFGHIJ!@#$%^&*()"}, {5, 2, ""}, {0, 0, text.c_str()}};
    for (const Seek &s : seeks) {
        ASSERT_EQ(fn.seek(h, s.offset, s.origin), ZQ_RSNoError);
        EXPECT_EQ(readAll(fn, h, 13), s.rest);
    }
    ASSERT_EQ(fn.seek(h, 30, 0), ZQ_RSNoError);
    ASSERT_EQ(fn.seek(h, 5, 1), ZQ_RSNoError);
    EXPECT_EQ(readAll(fn, h), "^&*()");
    for (int origin : {-1, 3})
        EXPECT_EQ(fn.seek(h, 0, origin), ZQ_RSInvalidParameter);
    /* A stored file is read only, and its parts are fixed. */
    EXPECT_EQ(fn.write(h, 1, "x"), ZQ_RSUnsupportedOperation);
    ZQ_Engine_TableFilePartEntry part{};
    EXPECT_EQ(fn.partAdd(h, "0", &part), ZQ_RSWrongState);
    EXPECT_EQ(fn.partFind(h, nullptr, ZQ_ENGINE_FIND_FIRST, nullptr, nullptr), ZQ_RSNotFound) << "no parts";
    EXPECT_EQ(fn.read(h, 1, buf, nullptr), ZQ_RSInvalidParameter);
    ASSERT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_EQ(content(fileRows()[0].entry.realName), text);
}

TEST_F(FileStore, PartsOfANewFile)
{
    start();
    ZQ_Res_Handle h{0, 0};
    ASSERT_EQ(create(alice, "new", &h), ZQ_RSNoError);
    char buf[4];
    uint32_t n = 0;
    EXPECT_EQ(fn.read(h, sizeof buf, buf, &n), ZQ_RSUnsupportedOperation);
    ZQ_Engine_TableFilePartEntry part{};
    strcpy(part.mimeType, "text/plain");
    const std::string label63(63, '1'), label64(64, '1');
    EXPECT_EQ(fn.partFind(h, nullptr, ZQ_ENGINE_FIND_FIRST, nullptr, nullptr), ZQ_RSNotFound);
    ASSERT_EQ(fn.partAdd(h, "0", &part), ZQ_RSNoError);
    EXPECT_EQ(fn.partAdd(h, "0", &part), ZQ_RSAlreadyExists);
    ASSERT_EQ(fn.partAdd(h, nullptr, &part), ZQ_RSNoError);
    EXPECT_EQ(fn.partAdd(h, "", &part), ZQ_RSAlreadyExists) << "no label is the empty label";
    ASSERT_EQ(fn.partAdd(h, label63.c_str(), &part), ZQ_RSNoError);
    EXPECT_EQ(fn.partAdd(h, label64.c_str(), &part), ZQ_RSInvalidParameter);
    EXPECT_EQ(fn.partAdd(h, "1", nullptr), ZQ_RSInvalidParameter);
    /* Part find before the commit: in the order added. */
    EXPECT_EQ(heldLabels(fn, h), (std::vector<std::string>{"0", "", label63}));
    const char *label = nullptr;
    struct Find {
        const char *key;
        uint32_t mode;
        ZQ_RS result;
        const char *label;
    } finds[] = {
        {"0", ZQ_ENGINE_FIND_EXACT, ZQ_RSNoError, "0"},
        {"0", ZQ_ENGINE_FIND_NEXT, ZQ_RSNoError, ""},
        {label63.c_str(), ZQ_ENGINE_FIND_NEXT, ZQ_RSNotFound, nullptr},
        {"9", ZQ_ENGINE_FIND_EXACT, ZQ_RSNotFound, nullptr},
        {"9", ZQ_ENGINE_FIND_NEXT, ZQ_RSNotFound, nullptr},
        {nullptr, ZQ_ENGINE_FIND_EXACT, ZQ_RSInvalidParameter, nullptr},
        {nullptr, ZQ_ENGINE_FIND_NEXT, ZQ_RSInvalidParameter, nullptr},
        {label64.c_str(), ZQ_ENGINE_FIND_EXACT, ZQ_RSInvalidParameter, nullptr},
        {"0", ZQ_ENGINE_FIND_LAST, ZQ_RSInvalidParameter, nullptr},
        {"0", ZQ_ENGINE_FIND_SCAN, ZQ_RSInvalidParameter, nullptr},
    };
    for (const Find &f : finds) {
        SCOPED_TRACE(std::string(f.key ? f.key : "(none)") + " mode " + std::to_string(f.mode));
        label = nullptr;
        EXPECT_EQ(fn.partFind(h, f.key, f.mode, &label, nullptr), f.result);
        if (f.label) {
            EXPECT_STREQ(label, f.label);
        }
    }
    ASSERT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    EXPECT_EQ(partRows(), (std::vector<std::string>{"alice/new/", "alice/new/0", "alice/new/" + label63}));
}

TEST_F(FileStore, AbandonAndDeleteTakeTheDiskFileAlong)
{
    start();
    /* An abandoned new file leaves nothing, nor does one refused for lack
     * of credentials, nor a failed delete of a new file. */
    ZQ_Res_Handle h{0, 0};
    std::string realName;
    for (uint16_t release : {ZQ_ENGINE_RELEASE_ABANDON, ZQ_ENGINE_RELEASE_DELETE}) {
        ASSERT_EQ(create(alice, "gone", &h, &realName), ZQ_RSNoError);
        EXPECT_TRUE(fs::exists(realName));
        EXPECT_EQ(fn.release(h, release), release == ZQ_ENGINE_RELEASE_DELETE ? ZQ_RSNotFound : ZQ_RSNoError);
        EXPECT_FALSE(fs::exists(realName));
    }
    ZQ_Res_Handle carl{0, 0};
    addUser(admin, u"carl", u"c");
    carl = signedOn(u"carl", u"c");
    ASSERT_EQ(create(carl, "refused", &h, &realName), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserSignOff(carl), ZQ_RSNoError);
    EXPECT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNotAuthorized);
    EXPECT_FALSE(fs::exists(realName));
    EXPECT_TRUE(fileRows().empty());
    EXPECT_EQ(diskFiles(), 0u);

    /* Deleting a stored mail removes its row, its part rows and its disk
     * file; the other mail keeps everything. */
    const std::vector<Part> parts = parseParts(sampleMail());
    std::string first, second;
    ASSERT_EQ(store(alice, "m1", sampleMail(), parts, &first), ZQ_RSNoError);
    ASSERT_EQ(store(alice, "m2", "other", parts, &second), ZQ_RSNoError);
    ASSERT_EQ(partRows().size(), 2 * parts.size());
    ASSERT_EQ(drop(alice, "m1"), ZQ_RSNoError);
    EXPECT_FALSE(fs::exists(first));
    ASSERT_EQ(fileRows().size(), 1u);
    EXPECT_EQ(fileRows()[0].file, "m2");
    const std::vector<std::string> rows = partRows();
    ASSERT_EQ(rows.size(), parts.size());
    for (const std::string &r : rows)
        EXPECT_EQ(r.rfind("alice/m2/", 0), 0u) << r;
    EXPECT_EQ(content(second), "other");

    /* A delete without credentials leaves it all. */
    ASSERT_EQ(open(admin, "m2", &h, nullptr, u"alice"), ZQ_RSNoError);
    ZQ_Res_Handle idle{0, 0};
    ASSERT_EQ(ZQ_Engine_UserSignOff(alice), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserFind(admin, u"alice", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &idle),
              ZQ_RSNoError);
    ZQ_Res_Handle byIdle{0, 0};
    ASSERT_EQ(open(idle, "m2", &byIdle), ZQ_RSNoError);
    EXPECT_EQ(fn.release(byIdle, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNotAuthorized);
    EXPECT_TRUE(fs::exists(second));
    /* The administrator may. */
    EXPECT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(partRows().empty());
    EXPECT_EQ(ZQ_Engine_UserRelease(idle, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
}

/* A content the disk does not take (no room past a file size limit): the
 * write is buffered and succeeds, the commit finds that it did not reach
 * the disk and fails through the engine, with an alert, leaving neither
 * row nor disk file; with room the same content is stored. */
TEST_F(FileStore, AContentThatDoesNotReachTheDiskFailsTheCommit)
{
    start();
    const std::string text(3000, 'm'); /* within the stream's buffer */
    const struct {
        const char *label;
        rlim_t limit;
        ZQ_RS expected;
    } cases[] = {{"no room", 1024, ZQ_RSOSCallFailed}, {"room", 0, ZQ_RSNoError}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        alerts().clear();
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableFileEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_FileFind(alice, nullptr, "mail", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &h),
                  ZQ_RSNoError);
        const std::string realName = info->realName;
        {
            FileSizeLimit limit(c.limit);
            EXPECT_EQ(ZQ_Engine_FileWrite(h, static_cast<uint32_t>(text.size()), text.data()), ZQ_RSNoError);
            EXPECT_EQ(ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_COMMIT), c.expected);
        }
        if (c.expected != ZQ_RSNoError) {
            EXPECT_TRUE(fileRows().empty());
            EXPECT_FALSE(fs::exists(realName));
            EXPECT_EQ(diskFiles(), 0u);
            const Alert *a = nullptr;
            for (const Alert &x : alerts())
                if (x.module == "File" && x.id == 203)
                    a = &x;
            ASSERT_NE(a, nullptr) << "no alert";
            ASSERT_EQ(a->params.size(), 2u);
            EXPECT_TRUE(a->params[0] == u"store file '" + std::u16string(realName.begin(), realName.end()) + u"'");
            EXPECT_TRUE(a->params[1] == u"File too large");
        } else {
            ASSERT_EQ(fileRows().size(), 1u);
            EXPECT_EQ(fileRows()[0].entry.size, text.size());
            EXPECT_EQ(content(realName), text);
        }
    }
}

/* A stored file whose disk file has gone (removed by hand, lost in a
 * crash) is found with its entry and parts; its content is not found, and
 * deleting it removes its rows, with an alert naming the missing file. */
TEST_F(FileStore, AStoredFileWithoutItsDiskFileIsNotFoundToReadAndCanBeDeleted)
{
    start();
    std::string realName;
    ASSERT_EQ(store(alice, "lost", "content", parseParts(sampleMail()), &realName), ZQ_RSNoError);
    ASSERT_EQ(store(alice, "kept", "content"), ZQ_RSNoError);
    ASSERT_TRUE(fs::remove(realName));
    ZQ_Res_Handle h{0, 0};
    ZQ_Engine_TableFileEntry *info = nullptr;
    ASSERT_EQ(open(alice, "lost", &h, &info), ZQ_RSNoError);
    EXPECT_EQ(info->size, 7u);
    EXPECT_EQ(heldLabels(fn, h), labels(parseParts(sampleMail())));
    char buffer[16];
    uint32_t count = 99;
    EXPECT_EQ(fn.read(h, sizeof buffer, buffer, &count), ZQ_RSNotFound);
    EXPECT_EQ(fn.seek(h, 0, 0), ZQ_RSNotFound);
    ASSERT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_EQ(fileRows().size(), 2u) << "an abandon keeps the rows";

    alerts().clear();
    EXPECT_EQ(drop(alice, "lost"), ZQ_RSNoError);
    ASSERT_EQ(fileRows().size(), 1u);
    EXPECT_EQ(fileRows()[0].file, "kept");
    EXPECT_TRUE(partRows().empty());
    /* Its own warning, not that of a failed operation: the delete worked. */
    const Alert *a = nullptr;
    for (const Alert &x : alerts()) {
        EXPECT_NE(x.id, 203u) << "a failure reported";
        if (x.module == "File" && x.id == 216)
            a = &x;
    }
    ASSERT_NE(a, nullptr) << "no alert";
    EXPECT_EQ(a->level, ZQ_ALERT_WARNING);
    ASSERT_EQ(a->params.size(), 2u);
    EXPECT_TRUE(a->params[0] == u"lost");
    EXPECT_TRUE(a->params[1] == std::u16string(realName.begin(), realName.end()));
    ZQ_WCHAR text[512];
    const ZQ_WCHAR *params[] = {a->params[0].c_str(), a->params[1].c_str()};
    ASSERT_EQ(ZQ_Engine_AlertFormat(216, 2, params, 512, text), ZQ_RSNoError);
    EXPECT_TRUE(std::u16string(text) ==
                u"file 'lost' was deleted; its disk file '" + std::u16string(realName.begin(), realName.end()) +
                    u"' was already missing");
    EXPECT_EQ(open(alice, "lost", &h), ZQ_RSNotFound);
    EXPECT_EQ(moduleResUsed("File"), 0u);

    /* A disk file that is there but cannot be read is still a failure. */
    std::string keptName = fileRows()[0].entry.realName;
    fs::permissions(keptName, fs::perms::none);
    if (access(keptName.c_str(), R_OK) != 0) {
        EXPECT_EQ(open(alice, "kept", &h), ZQ_RSOSCallFailed);
        EXPECT_EQ(fileRows().size(), 1u);
    }
    fs::permissions(keptName, fs::perms::owner_read | fs::perms::owner_write);
}

/* Names already on disk, as an earlier run within the same seconds left
 * them, are passed over and never overwritten. */
TEST_F(FileStore, NewFilesNeverReplaceDiskFilesOfTheSameName)
{
    start();
    ZQ_Time now;
    ZQ_Time_Now(&now);
    std::set<std::string> taken;
    for (int32_t s = -1; s <= 5; s++) {
        const ZQ_Time t{now.secs + s, 0};
        char stamp[32];
        ASSERT_EQ(ZQ_Time_Strftime(stamp, nullptr, sizeof stamp, FALSE, "%Y%m%d_%H%M%S_", &t), ZQ_RSNoError);
        for (const char *counter : {"0001", "0002"}) {
            const std::string name = std::string("file/M_") + stamp + counter;
            std::ofstream(name) << "earlier run";
            taken.insert(name);
        }
    }
    std::set<std::string> made;
    for (const char *name : {"n1", "n2", "n3"}) {
        std::string realName;
        ASSERT_EQ(store(alice, name, name, {}, &realName), ZQ_RSNoError);
        EXPECT_EQ(taken.count(realName), 0u) << realName;
        made.insert(realName);
        EXPECT_EQ(content(realName), name);
    }
    EXPECT_EQ(made.size(), 3u);
    for (const std::string &name : taken)
        EXPECT_EQ(content(name), "earlier run") << name;
}

/* Two holds of one new name: the second commit fails before it writes a
 * part row, so the first file's parts stay its own. */
TEST_F(FileStore, ASecondCommitOfOneNameWritesNoParts)
{
    start();
    ZQ_Res_Handle a{0, 0}, b{0, 0};
    std::string nameA, nameB;
    ASSERT_EQ(create(alice, "same", &a, &nameA), ZQ_RSNoError);
    ASSERT_EQ(create(alice, "same", &b, &nameB), ZQ_RSNoError);
    EXPECT_NE(nameA, nameB);
    ZQ_Engine_TableFilePartEntry part{};
    ASSERT_EQ(fn.partAdd(a, "0", &part), ZQ_RSNoError);
    ASSERT_EQ(fn.partAdd(b, "0", &part), ZQ_RSNoError);
    ASSERT_EQ(fn.partAdd(b, "0.1", &part), ZQ_RSNoError);
    ASSERT_EQ(fn.write(b, 6, "second"), ZQ_RSNoError);
    ASSERT_EQ(fn.release(a, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    EXPECT_EQ(fn.release(b, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSAlreadyExists);
    EXPECT_EQ(partRows(), (std::vector<std::string>{"alice/same/0"}));
    ASSERT_EQ(fileRows().size(), 1u);
    EXPECT_EQ(fileRows()[0].entry.realName, nameA);
    /* The failed commit leaves no disk file; the first keeps its own. */
    EXPECT_FALSE(fs::exists(nameB));
    EXPECT_TRUE(fs::exists(nameA));
}

/* New files committed inside a transaction keep their disk files only
 * while their rows stand: a transaction that rolls back, or a savepoint
 * dropped, takes the disk files of the files it held along (an inner
 * savepoint's too); what a kept savepoint and the transaction committed
 * stays. */
TEST_F(FileStore, FilesWhoseRowsAreDroppedLeaveNoDiskFile)
{
    start();
    enum Ending { Commit, RollBack, Drop, Keep, DropOuter };
    const struct {
        const char *name;
        Ending ending;
        bool stays;
    } cases[] = {
        {"the transaction commits", Commit, true},
        {"the transaction rolls back", RollBack, false},
        {"its savepoint is dropped", Drop, false},
        {"its savepoint is kept", Keep, true},
        {"the savepoint around its own is dropped", DropOuter, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string inside = "inside" + std::to_string(n), before = "before" + std::to_string(n++);
        std::string insideName, beforeName;
        ASSERT_EQ(ZQ_Engine_TableTransactionBegin(), ZQ_RSNoError);
        ASSERT_EQ(store(alice, before.c_str(), "before", {}, &beforeName), ZQ_RSNoError);
        if (c.ending == DropOuter) {
            ASSERT_EQ(ZQ_Engine_TableSavepointBegin(), ZQ_RSNoError);
        }
        if (c.ending != Commit && c.ending != RollBack) {
            ASSERT_EQ(ZQ_Engine_TableSavepointBegin(), ZQ_RSNoError);
        }
        ASSERT_EQ(store(alice, inside.c_str(), "inside", {}, &insideName), ZQ_RSNoError);
        EXPECT_TRUE(fs::exists(insideName));
        if (c.ending == Drop || c.ending == Keep) {
            ASSERT_EQ(ZQ_Engine_TableSavepointEnd(c.ending == Keep ? 1 : 0), ZQ_RSNoError);
        }
        if (c.ending == DropOuter) {
            ASSERT_EQ(ZQ_Engine_TableSavepointEnd(1), ZQ_RSNoError);
            EXPECT_TRUE(fs::exists(insideName)) << "kept by the inner savepoint, not yet by the outer";
            ASSERT_EQ(ZQ_Engine_TableSavepointEnd(0), ZQ_RSNoError);
        }
        ASSERT_EQ(ZQ_Engine_TableTransactionEnd(c.ending == RollBack ? 0 : 1), ZQ_RSNoError);
        EXPECT_EQ(fs::exists(insideName), c.stays);
        EXPECT_EQ(fs::exists(beforeName), c.ending != RollBack);
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(open(alice, inside.c_str(), &h), c.stays ? ZQ_RSNoError : ZQ_RSNotFound);
        if (c.stays) {
            EXPECT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        }
    }
    /* Every disk file left has its row. */
    EXPECT_EQ(diskFiles(), fileRows().size());
}

TEST_F(FileStore, TheSettingsChooseDirectoryAndPrefix)
{
    start("<personal_files><directory type='string' value='store/inbox'/>"
          "<prefix type='string' value='Q-'/></personal_files>");
    std::string realName;
    ASSERT_EQ(store(alice, "f", "x", {}, &realName), ZQ_RSNoError);
    EXPECT_TRUE(std::regex_match(realName, std::regex("store/inbox/Q-[0-9]{8}_[0-9]{6}_0001_[0-9a-f]{8}"))) << realName;
    EXPECT_EQ(diskFiles("store/inbox"), 1u);
}

TEST_F(FileStore, NoRoomForTheTimeStampCreatesNothing)
{
    /* "file/" and the prefix fill all but 16 bytes: the stamp needs 17. */
    start("<personal_files><prefix type='string' value='" + std::string(260 - 5 - 16, 'p') +
          "'/></personal_files>");
    ZQ_Res_Handle h{0, 0};
    EXPECT_EQ(create(alice, "f", &h), ZQ_RSBufferOverflow);
    EXPECT_EQ(diskFiles(), 0u);
    EXPECT_EQ(moduleResUsed("File"), 0u);
}

TEST_F(FileStore, ADirectoryThatCannotBeMadeStopsTheStart)
{
    std::ofstream("blocked") << "a file in the way";
    configure("<personal_files><directory type='string' value='blocked/files'/></personal_files>");
    startEngine();
    std::vector<Alert> found;
    for (const Alert &a : alerts())
        if (a.module == "File" && a.id == 215)
            found.push_back(a);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, 3);
    ASSERT_FALSE(found[0].params.empty());
    EXPECT_EQ(found[0].params[0], u"blocked/files");
    EXPECT_EQ(storeFunctions().find, nullptr) << "the module does not run";
}

TEST_F(FileStore, WalksStayWithinTheUsersFiles)
{
    start();
    for (const char *name : {"b", "a", "c"})
        ASSERT_EQ(store(alice, name, name), ZQ_RSNoError);
    ASSERT_EQ(store(bob, "a", "bob's"), ZQ_RSNoError);
    ZQ_RS rs;
    EXPECT_EQ(look(alice, "c", ZQ_ENGINE_FIND_FIRST), "a") << "mode 1 starts at the user's first file";
    EXPECT_EQ(look(alice, nullptr, ZQ_ENGINE_FIND_FIRST), "a");
    EXPECT_EQ(look(alice, "a", ZQ_ENGINE_FIND_NEXT), "b");
    EXPECT_EQ(look(alice, "c", ZQ_ENGINE_FIND_NEXT, &rs), "");
    EXPECT_EQ(rs, ZQ_RSNotFound);
    EXPECT_EQ(look(bob, "a", ZQ_ENGINE_FIND_PREVIOUS, &rs), "");
    EXPECT_EQ(rs, ZQ_RSNotFound);
    EXPECT_EQ(look(admin, nullptr, ZQ_ENGINE_FIND_FIRST, nullptr, u"bob"), "a");
    EXPECT_EQ(look(alice, "a", ZQ_ENGINE_FIND_EXACT, nullptr, u"bob"), "a");
    /* What each read: the named user's file only for the administrator. */
    ZQ_Res_Handle h{0, 0};
    ASSERT_EQ(open(admin, "a", &h, nullptr, u"bob"), ZQ_RSNoError);
    EXPECT_EQ(readAll(fn, h), "bob's");
    ASSERT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    ASSERT_EQ(open(alice, "a", &h, nullptr, u"bob"), ZQ_RSNoError);
    EXPECT_EQ(readAll(fn, h), "a");
    ASSERT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    /* Key limits and missing names. */
    const std::string name127(127, 'n'), name128(128, 'n');
    ASSERT_EQ(store(alice, name127.c_str(), "long"), ZQ_RSNoError);
    EXPECT_EQ(look(alice, name127.c_str(), ZQ_ENGINE_FIND_EXACT), name127);
    EXPECT_EQ(create(alice, name128.c_str(), &h), ZQ_RSBufferOverflow);
    EXPECT_EQ(open(alice, nullptr, &h), ZQ_RSInvalidParameter);
    EXPECT_EQ(fn.find(alice, nullptr, "a", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, nullptr),
              ZQ_RSInvalidParameter);
    EXPECT_EQ(moduleResUsed("File"), 0u);
    EXPECT_EQ(moduleResUsed("File Part"), 0u);
    /* Each caller has its file and part tables until its handle ends. */
    EXPECT_EQ(moduleResUsed("File Table"), 6u);
    ASSERT_EQ(ZQ_Engine_UserSignOff(bob), ZQ_RSNoError);
    EXPECT_EQ(moduleResUsed("File Table"), 4u);
}

/* Rows that the store did not write as it does: texts without their
 * terminator are answered with a status. */
TEST_F(FileStore, MalformedStoredRowsAreRefused)
{
    start();
    ASSERT_EQ(store(alice, "good", "good", parseParts(sampleMail())), ZQ_RSNoError);
    const std::string goodName = fileRows()[0].entry.realName;
    ZQ_Res_Handle files, parts;
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_FILES, &files), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_FILE_PARTS, &parts), ZQ_RSNoError);
    auto insert = [&](const char *name, const ZQ_Engine_TableFileEntry &entry) {
        ZQ_Engine_TableFileKey key{};
        std::u16string user = u"alice";
        memcpy(key.user, user.c_str(), user.size() * 2);
        memcpy(key.file, name, strnlen(name, sizeof key.file));
        ASSERT_EQ(ZQ_Engine_TableInsert(files, 0, nullptr, &key, &entry, 0, nullptr), ZQ_RSNoError);
    };
    ZQ_Engine_TableFileEntry entry{};
    memset(entry.realName, 'r', sizeof entry.realName);
    insert("unterminated path", entry);
    memset(&entry, 0, sizeof entry);
    insert("empty path", entry);
    strcpy(entry.realName, goodName.c_str());
    entry.hasParts = 1;
    insert("bad label", entry);
    ZQ_Engine_TableFilePartKey partKey{};
    memcpy(partKey.user, u"alice", 10);
    strcpy(partKey.file, "bad label");
    memset(partKey.label, '1', sizeof partKey.label);
    ZQ_Engine_TableFilePartEntry partEntry{};
    ASSERT_EQ(ZQ_Engine_TableInsert(parts, 0, nullptr, &partKey, &partEntry, 0, nullptr), ZQ_RSNoError);
    /* A name that fills its field: the first of the user's files. */
    const std::string full(128, 'A');
    memset(&entry, 0, sizeof entry);
    strcpy(entry.realName, goodName.c_str());
    insert(full.c_str(), entry);
    EXPECT_EQ(ZQ_Engine_TableClose(files), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_TableClose(parts), ZQ_RSNoError);

    ZQ_Res_Handle h{0, 0};
    for (const char *name : {"unterminated path", "empty path", "bad label"})
        EXPECT_EQ(open(alice, name, &h), ZQ_RSInvalidValue) << name;
    EXPECT_EQ(fn.find(alice, nullptr, nullptr, ZQ_ENGINE_FIND_FIRST, nullptr, nullptr, nullptr, &h),
              ZQ_RSInvalidValue);
    EXPECT_EQ(moduleResUsed("File"), 0u);
    EXPECT_EQ(moduleResUsed("File Part"), 0u);
    /* The good file is as it was. */
    ASSERT_EQ(open(alice, "good", &h), ZQ_RSNoError);
    EXPECT_EQ(readAll(fn, h), "good");
    EXPECT_EQ(heldLabels(fn, h).size(), parseParts(sampleMail()).size());
    EXPECT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    EXPECT_EQ(content(goodName), "good");
}

}  // namespace
