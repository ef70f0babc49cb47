/* The file store on the database module across restarts of the engine: a
 * stored mail keeps its rows, parts and content, a restart within the same
 * seconds never overwrites a disk file of the earlier run, a delete after a
 * restart removes rows and disk file for good, a disk file of the store's
 * names that no row and no record of this database names stays at the
 * start (nothing in the directory is touched), a scratch file read as a
 * source only is deleted at the start where others are moved aside, and
 * the files of a database of the earlier schema version are found as they
 * were after its upgrade. */
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "file_store_helpers.h"
#include "store_engine.h"
#include "zq_file.h"
#include "zq_table.h"
#include "zq_time.h"

namespace {

using namespace store_test;
using namespace file_test;

class FileRestart : public StoreEngine {
protected:
    FileRestart() : StoreEngine({ZQ_USER_MODULE, ZQ_FILE_MODULE, ZQ_SQLITE_MODULE}) {}

    /* folder: the stored files' folder as the setting spells it (empty:
     * the default). */
    void start(const std::string &folder = "")
    {
        const std::string files = folder.empty() ? std::string()
                                                 : "<personal_files><directory type='string' value='" + folder +
                                                       "'/></personal_files>";
        configure("<database><file type='string' value='files.db'/></database>" + files +
                  "<users><admin_password type='wstring' value='secret'/></users>");
        startEngine(false);
        fn = storeFunctions();
        ASSERT_NE(fn.find, nullptr);
        admin = signedOn(u"Administrator", u"secret");
    }

    /* Stores a mail of the administrator; its disk file name. */
    std::string storeMail(const char *name, const std::string &text)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableFileEntry *info = nullptr;
        EXPECT_EQ(fn.find(admin, nullptr, name, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &h), ZQ_RSNoError);
        if (info == nullptr)
            return "";
        strcpy(info->mimeType, "message/rfc822");
        const std::string realName = info->realName;
        EXPECT_EQ(fn.write(h, static_cast<uint32_t>(text.size()), text.data()), ZQ_RSNoError);
        for (const Part &p : parseParts(text))
            EXPECT_EQ(fn.partAdd(h, p.label.c_str(), &p.entry), ZQ_RSNoError);
        EXPECT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        return realName;
    }

    static std::string content(const fs::path &p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    ZQ_Engine_FileFunctions fn{};
    ZQ_Res_Handle admin{0, 0};
};

TEST_F(FileRestart, StoredMailsOutliveTheEngine)
{
    start();
    const std::string first = storeMail("mail1", sampleMail());
    /* A disk file of the store's names that no row names and that this
     * database never recorded as being written (another database's, one put
     * back from a copy) stays at the next start, as do other files in the
     * directory. */
    std::ofstream("file/M_20200101_120000_0001") << "no row";
    std::ofstream("file/notes.txt") << "not the store's";
    fs::permissions("file/notes.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    /* A stored file that others could read (as an earlier installation
     * left it) is the service's alone after the start. */
    fs::permissions(first, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    stopEngine();

    start();
    EXPECT_EQ(content("file/M_20200101_120000_0001"), "no row");
    EXPECT_EQ(content("file/notes.txt"), "not the store's");
    EXPECT_EQ(fs::status("file/notes.txt").permissions() & fs::perms::group_read, fs::perms::group_read);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    /* The names this run begins with in the coming seconds are taken, as
     * by files of the earlier run made within the same second. */
    ZQ_Time now;
    ZQ_Time_Now(&now);
    std::set<std::string> taken = {first};
    for (int32_t s = 0; s <= 5; s++) {
        const ZQ_Time t{now.secs + s, 0};
        char stamp[32];
        ASSERT_EQ(ZQ_Time_Strftime(stamp, nullptr, sizeof stamp, FALSE, "%Y%m%d_%H%M%S_", &t), ZQ_RSNoError);
        const std::string name = std::string("file/M_") + stamp + "0001";
        if (taken.insert(name).second)
            std::ofstream(name) << "earlier run";
    }
    ZQ_Res_Handle h{0, 0};
    ZQ_Engine_TableFileEntry *info = nullptr;
    ASSERT_EQ(fn.find(admin, nullptr, "mail1", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &info, &h), ZQ_RSNoError);
    EXPECT_STREQ(info->realName, first.c_str());
    EXPECT_STREQ(info->mimeType, "message/rfc822");
    EXPECT_EQ(info->size, sampleMail().size());
    EXPECT_EQ(heldLabels(fn, h), labels(parseParts(sampleMail())));
    EXPECT_EQ(readAll(fn, h, 64), sampleMail());
    ASSERT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);

    /* A new file of this run: its counter began again, yet it takes a name
     * of its own. */
    const std::string second = storeMail("mail2", "From: x@example.org\r\n\r\nsecond\r\n");
    EXPECT_EQ(taken.count(second), 0u) << second;
    EXPECT_EQ(content(first), sampleMail());
    for (const std::string &name : taken) {
        if (name != first) {
            EXPECT_EQ(content(name), "earlier run") << name;
        }
    }

    ASSERT_EQ(fn.find(admin, nullptr, "mail1", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h), ZQ_RSNoError);
    ASSERT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    EXPECT_FALSE(fs::exists(first));
    stopEngine();

    start();
    EXPECT_EQ(fn.find(admin, nullptr, "mail1", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h), ZQ_RSNotFound);
    const std::vector<std::string> rows = partRows();
    ASSERT_FALSE(rows.empty());
    for (const std::string &r : rows)
        EXPECT_EQ(r.rfind("Administrator/mail2/", 0), 0u) << r;
    ASSERT_EQ(fn.find(admin, nullptr, "mail2", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h), ZQ_RSNoError);
    EXPECT_EQ(readAll(fn, h), "From: x@example.org\r\n\r\nsecond\r\n");
    ASSERT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
}

/* A row names its disk file by the folder's setting of the day it was
 * stored: under another spelling of the same folder ("./file", an absolute
 * path) the start still knows the file as the row's and keeps it, and a
 * file of the store's names that nothing of this database names stays. */
TEST_F(FileRestart, AnotherSpellingOfTheFolderKeepsTheStoredFiles)
{
    start();
    const std::string first = storeMail("mail1", sampleMail());
    stopEngine();
    for (const std::string &spelling : {std::string("./file"), fs::absolute("file").string() + "/"}) {
        SCOPED_TRACE(spelling);
        std::ofstream("file/M_20200101_120000_0001") << "no row";
        start(spelling);
        EXPECT_EQ(content(first), sampleMail());
        EXPECT_EQ(content("file/M_20200101_120000_0001"), "no row");
        ZQ_Res_Handle h{0, 0};
        ASSERT_EQ(fn.find(admin, nullptr, "mail1", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h),
                  ZQ_RSNoError);
        EXPECT_EQ(readAll(fn, h), sampleMail());
        ASSERT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        stopEngine();
    }
}

/* What the start takes out: a row of the earlier build's scratch mark (as
 * that build wrote it), its disk file moved aside into file/leftovers; a
 * disk file this database recorded as being written whose row never came
 * (as a crash leaves it, in the earlier build's record), and one of the
 * token of an earlier start that it recorded, moved aside likewise, with
 * their records. A disk file nothing names (the earlier form, or another
 * token's) and every other stored file stay; nothing is deleted. This
 * start's token is recorded. */
TEST_F(FileRestart, TheStartMovesAsideWhatItsDatabaseRecordedAsItsOwn)
{
    start();
    const std::string kept = storeMail("kept", sampleMail());
    const std::string marked = storeMail("marked", sampleMail());
    ZQ_Res_Handle files{0, 0}, parts{0, 0};
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_FILES, &files), ZQ_RSNoError);
    ZQ_Engine_TableFileKey key;
    memset(&key, 0, sizeof key);
    const std::u16string admin16 = u"Administrator";
    std::copy(admin16.begin(), admin16.end(), key.user);
    strcpy(key.file, "marked");
    ZQ_Engine_TableFileEntry entry;
    ASSERT_EQ(ZQ_Engine_TableFind(files, ZQ_ENGINE_FIND_EXACT, nullptr, &key, &entry, 0, nullptr, nullptr),
              ZQ_RSNoError);
    memset(entry.comment, 0, sizeof entry.comment);
    const char mark[] = ZQ_ENGINE_FILE_SCRATCH_MARK;
    std::copy(mark, mark + sizeof mark - 1, entry.comment);
    ASSERT_EQ(ZQ_Engine_TableUpdate(files, 0, nullptr, &key, &entry, 0, nullptr), ZQ_RSNoError);
    ZQ_Engine_TableClose(files);
    /* The record of a disk file being written, as the store writes it. */
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_FILE_PARTS, &parts), ZQ_RSNoError);
    ZQ_Engine_TableFilePartKey record;
    memset(&record, 0, sizeof record);
    strcpy(record.file, "M_20200101_120000_0002");
    strcpy(record.label, "\001");
    ZQ_Engine_TableFilePartEntry named;
    memset(&named, 0, sizeof named);
    named.nameType = ZQ_ENGINE_PART_NAME_FILE;
    strcpy(named.name.fileName, "file/M_20200101_120000_0002");
    ASSERT_EQ(ZQ_Engine_TableInsert(parts, 0, nullptr, &record, &named, 0, nullptr), ZQ_RSNoError);
    ZQ_Engine_TableClose(parts);
    std::ofstream("file/M_20200101_120000_0002") << "recorded, no row";
    std::ofstream("file/M_20200101_120000_0003") << "nothing names it";
    /* This start's token ends the names it made. */
    const std::string token = kept.substr(kept.size() - 8);
    ASSERT_EQ(kept.substr(kept.size() - 9, 1), "_") << kept;
    std::ofstream("file/M_20200101_120000_0004_" + token) << "of the token, no row";
    const std::string otherToken = token == "0123abcd" ? "0123abce" : "0123abcd";
    std::ofstream("file/M_20200101_120000_0005_" + otherToken) << "another token";
    stopEngine();

    start();
    EXPECT_FALSE(fs::exists(marked));
    EXPECT_EQ(content("file/leftovers/" + fs::path(marked).filename().string()), sampleMail());
    EXPECT_FALSE(fs::exists("file/M_20200101_120000_0002"));
    EXPECT_EQ(content("file/leftovers/M_20200101_120000_0002"), "recorded, no row");
    EXPECT_FALSE(fs::exists("file/M_20200101_120000_0004_" + token));
    EXPECT_EQ(content("file/leftovers/M_20200101_120000_0004_" + token), "of the token, no row");
    EXPECT_EQ(content("file/M_20200101_120000_0005_" + otherToken), "another token");
    EXPECT_EQ(content("file/M_20200101_120000_0003"), "nothing names it");
    EXPECT_EQ(content(kept), sampleMail());
    ZQ_Res_Handle h{0, 0};
    EXPECT_EQ(fn.find(admin, nullptr, "marked", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h), ZQ_RSNotFound);
    for (const std::string &r : partRows())
        EXPECT_EQ(r.rfind("Administrator/kept/", 0), 0u) << r;
    /* Only this start's token is recorded. */
    const std::vector<std::string> records = partRows(true);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].size(), 1 + 8 + 1 + 1u) << records[0];
    EXPECT_EQ(records[0].find(token), std::string::npos) << "a new token at each start";
    EXPECT_EQ(records[0].back(), '\002');
    stopEngine();
}

/* Scratch files as uploads leave them: one a page read as a source only
 * (marked read, never kept), one so marked whose removal a crash cut short
 * after its rows went (its disk file still there), and one not marked (as
 * a copy of the database taken before the mark holds it, or an earlier
 * build's record). The start deletes the disk files of the marked ones,
 * neither in the folder nor in leftovers after it, and moves the unmarked
 * one aside. A keep of a marked file, a mark of a kept upload or of a
 * stored mail, and both at once are refused and change nothing. */
TEST_F(FileRestart, TheStartDeletesScratchFilesReadNeverKeptAndMovesTheOthersAside)
{
    start();
    const auto scratch = [this](const char *name, const std::string &text) {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableFileEntry *info = nullptr;
        EXPECT_EQ(fn.find(admin, nullptr, name, ZQ_ENGINE_FIND_NEW | ZQ_ENGINE_FILE_FIND_SCRATCH, nullptr, nullptr,
                          &info, &h),
                  ZQ_RSNoError);
        if (info == nullptr)
            return std::string();
        const std::string realName = info->realName;
        EXPECT_EQ(fn.write(h, static_cast<uint32_t>(text.size()), text.data()), ZQ_RSNoError);
        EXPECT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        return realName;
    };
    const auto found = [this](const char *name, uint32_t flags, uint16_t code) {
        ZQ_Res_Handle h{0, 0};
        const ZQ_RS rs = fn.find(admin, nullptr, name, ZQ_ENGINE_FIND_EXACT | flags, nullptr, nullptr, nullptr, &h);
        return rs == ZQ_RSNoError ? fn.release(h, code) : rs;
    };
    const std::string read = scratch("read", "read, never kept");
    const std::string removing = scratch("removing", "removal cut short");
    const std::string unmarked = scratch("unmarked", "not marked");
    const std::string kept = scratch("kept", "kept");
    const std::string mail = storeMail("mail", sampleMail());
    constexpr uint32_t kSource = ZQ_ENGINE_FILE_FIND_SOURCE, kKeep = ZQ_ENGINE_FILE_FIND_KEEP;
    struct Step {
        const char *what, *name;
        uint32_t flags;
        uint16_t code;
        ZQ_RS status;
    };
    const Step steps[] = {
        {"a mark", "read", kSource, ZQ_ENGINE_RELEASE_COMMIT, ZQ_RSNoError},
        {"a second mark", "read", kSource, ZQ_ENGINE_RELEASE_COMMIT, ZQ_RSNoError},
        {"a keep of a marked file", "read", kKeep, ZQ_ENGINE_RELEASE_COMMIT, ZQ_RSWrongState},
        {"a keep and a mark at once", "unmarked", kKeep | kSource, ZQ_ENGINE_RELEASE_COMMIT,
         ZQ_RSInvalidParameter},
        {"a keep", "kept", kKeep, ZQ_ENGINE_RELEASE_COMMIT, ZQ_RSNoError},
        {"a mark of a kept upload", "kept", kSource, ZQ_ENGINE_RELEASE_COMMIT, ZQ_RSWrongState},
        {"a mark of a stored mail", "mail", kSource, ZQ_ENGINE_RELEASE_COMMIT, ZQ_RSWrongState},
        {"a mark before a removal", "removing", kSource, ZQ_ENGINE_RELEASE_COMMIT, ZQ_RSNoError},
        {"the removal", "removing", 0, ZQ_ENGINE_RELEASE_DELETE, ZQ_RSNoError},
    };
    for (const Step &step : steps)
        EXPECT_EQ(found(step.name, step.flags, step.code), step.status) << step.what;
    /* The marked file reads as before. */
    ZQ_Res_Handle h{0, 0};
    ASSERT_EQ(fn.find(admin, nullptr, "read", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h), ZQ_RSNoError);
    EXPECT_EQ(readAll(fn, h, 64), "read, never kept");
    ASSERT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    /* A crash took the removal of the disk file back, not its rows'. */
    EXPECT_FALSE(fs::exists(removing));
    std::ofstream(removing) << "removal cut short";
    stopEngine();

    start();
    for (const std::string &gone : {read, removing}) {
        EXPECT_FALSE(fs::exists(gone)) << gone;
        EXPECT_FALSE(fs::exists("file/leftovers/" + fs::path(gone).filename().string())) << gone;
    }
    EXPECT_FALSE(fs::exists(unmarked));
    EXPECT_EQ(content("file/leftovers/" + fs::path(unmarked).filename().string()), "not marked");
    EXPECT_EQ(content(kept), "kept");
    EXPECT_EQ(content(mail), sampleMail());
    for (const char *name : {"read", "removing", "unmarked"})
        EXPECT_EQ(found(name, 0, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNotFound) << name;
    for (const char *name : {"kept", "mail"})
        EXPECT_EQ(found(name, 0, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError) << name;
    /* Only this start's token is recorded. */
    const std::vector<std::string> records = partRows(true);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].back(), '\002');
    stopEngine();
}

/* The part as found in the held file. */
ZQ_Engine_TableFilePartEntry partOf(const ZQ_Engine_FileFunctions &fn, ZQ_Res_Handle h, const char *label)
{
    ZQ_Engine_TableFilePartEntry *entry = nullptr;
    EXPECT_EQ(fn.partFind(h, label, ZQ_ENGINE_FIND_EXACT, nullptr, &entry), ZQ_RSNoError) << label;
    ZQ_Engine_TableFilePartEntry out;
    memset(&out, 0, sizeof out);
    if (entry != nullptr)
        out = *entry;
    return out;
}

/* The files that the build of schema version 1 stored (the fixture holds
 * its database as SQL, the disk files are written here) are found after
 * the upgrade at start with every field as that build kept it, their
 * contents read; from then on a part keeps a content type, Content-ID and
 * character set of full length across a restart. */
TEST_F(FileRestart, TheFilesOfASchemaVersion1DatabaseAreKeptByItsUpgrade)
{
    std::ifstream in(std::string(ZQ_TEST_DATA_DIR) + "/schema_v1.sql");
    const std::string fixture((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(fixture.empty());
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open("files.db", &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, fixture.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    fs::create_directory("file");
    std::ofstream("file/M_20261215_013830_0001", std::ios::binary) << "mail one content\r\n";
    std::ofstream("file/M_20261215_013830_0002", std::ios::binary) << "note\n";

    start();
    ZQ_Res_Handle h{0, 0};
    ZQ_Engine_TableFileEntry *info = nullptr;
    ASSERT_EQ(fn.find(admin, nullptr, "mail 1", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &info, &h), ZQ_RSNoError);
    EXPECT_STREQ(info->realName, "file/M_20261215_013830_0001");
    EXPECT_STREQ(info->mimeType, "message/rfc822");
    EXPECT_STREQ(info->charSet, "");
    EXPECT_STREQ(info->boundary, "outer-boundary");
    EXPECT_STREQ(info->encoding, "8bit");
    EXPECT_EQ(info->hasParts, 1);
    EXPECT_EQ(info->size, 18u);
    EXPECT_TRUE(std::u16string(info->comment) == u"comment \u00e9");
    EXPECT_EQ(heldLabels(fn, h), (std::vector<std::string>{"0", "0.1", "0.2"}));
    ZQ_Engine_TableFilePartEntry p = partOf(fn, h, "0");
    EXPECT_STREQ(p.mimeType, "multipart/mixed");
    EXPECT_EQ(p.nameType, static_cast<uint32_t>(ZQ_ENGINE_PART_NAME_SUBJECT));
    EXPECT_TRUE(std::u16string(p.name.subject) == u"Report \u00fcber alles");
    p = partOf(fn, h, "0.1");
    /* As version 1 kept them: cut at 63 characters. */
    EXPECT_STREQ(p.mimeType, "application/vnd.openxmlformats-officedocument.wordprocessingml.");
    EXPECT_STREQ(p.id, "report-2026-12-15-with-a-rather-long-identifier@mail.example.or");
    EXPECT_STREQ(p.disposition, "attachment");
    EXPECT_EQ(p.nameType, static_cast<uint32_t>(ZQ_ENGINE_PART_NAME_FILE));
    EXPECT_STREQ(p.name.fileName, "report.docx");
    p = partOf(fn, h, "0.2");
    EXPECT_STREQ(p.mimeType, "text/plain");
    EXPECT_STREQ(p.charSet, "windows-1252");
    EXPECT_EQ(readAll(fn, h), "mail one content\r\n");
    ASSERT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    ASSERT_EQ(fn.find(admin, nullptr, "note", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &info, &h), ZQ_RSNoError);
    EXPECT_STREQ(info->mimeType, "text/plain");
    EXPECT_STREQ(info->charSet, "utf-8");
    EXPECT_EQ(readAll(fn, h), "note\n");
    ASSERT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);

    /* A part of full length, stored now. */
    const std::string type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    const std::string charset(40, 'c'), id(255, 'i');
    ASSERT_EQ(fn.find(admin, nullptr, "mail 2", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &h), ZQ_RSNoError);
    snprintf(info->mimeType, sizeof info->mimeType, "%s", type.c_str());
    snprintf(info->charSet, sizeof info->charSet, "%s", charset.c_str());
    memset(&p, 0, sizeof p);
    snprintf(p.mimeType, sizeof p.mimeType, "%s", type.c_str());
    snprintf(p.charSet, sizeof p.charSet, "%s", charset.c_str());
    snprintf(p.id, sizeof p.id, "%s", id.c_str());
    ASSERT_EQ(fn.partAdd(h, "0", &p), ZQ_RSNoError);
    ASSERT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    stopEngine();

    start();
    ASSERT_EQ(fn.find(admin, nullptr, "mail 2", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &info, &h), ZQ_RSNoError);
    EXPECT_EQ(info->mimeType, type);
    EXPECT_EQ(info->charSet, charset);
    p = partOf(fn, h, "0");
    EXPECT_EQ(p.mimeType, type);
    EXPECT_EQ(p.charSet, charset);
    EXPECT_EQ(p.id, id);
    ASSERT_EQ(fn.release(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
}

}  // namespace
