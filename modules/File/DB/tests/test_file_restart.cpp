/* The file store on the database module across restarts of the engine: a
 * stored mail keeps its rows, parts and content, a restart within the same
 * seconds never overwrites a disk file of the earlier run, and a delete
 * after a restart removes rows and disk file for good. */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "file_store_helpers.h"
#include "store_engine.h"
#include "zq_time.h"

namespace {

using namespace store_test;
using namespace file_test;

class FileRestart : public StoreEngine {
protected:
    FileRestart() : StoreEngine({ZQ_USER_MODULE, ZQ_FILE_MODULE, ZQ_SQLITE_MODULE}) {}

    void start()
    {
        configure("<database><file type='string' value='files.db'/></database>"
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
    /* The names the next run would begin with in the coming seconds are
     * taken, as by files of this run made within the same second. */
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
    stopEngine();

    start();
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

}  // namespace
