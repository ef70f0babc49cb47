/* The file store's syncs: each stored file synced on its own (with its
 * directory), or, while the engine has a store batch open, none until the
 * store's sync, which syncs the file system once. The system's fsync and
 * syncfs are counted here: this program exports its own, which pass every
 * call on, and the loaded file store calls them. */
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "file_store_helpers.h"
#include "store_engine.h"

namespace {

int storeFsyncs = 0; /* of descriptors under the store's directory */
int syncfsCalls = 0;
std::string storeDir;

bool inStore(int fd)
{
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 0 && !storeDir.empty() && std::string(path, static_cast<size_t>(n)).rfind(storeDir, 0) == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd)
{
    static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    if (inStore(fd))
        storeFsyncs++;
    return real(fd);
}

extern "C" __attribute__((visibility("default"))) int syncfs(int fd)
{
    static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "syncfs"));
    syncfsCalls++;
    return real(fd);
}

namespace {

using namespace store_test;

class FileSync : public StoreEngine {
protected:
    FileSync() : StoreEngine({ZQ_USER_MODULE, ZQ_FILE_MODULE}) {}

    /* Stores a text file of alice's; its disk file's name. */
    std::string store(const char *name, const std::string &text)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableFileEntry *info = nullptr;
        EXPECT_EQ(ZQ_Engine_FileFind(alice, nullptr, name, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &h),
                  ZQ_RSNoError);
        if (info == nullptr)
            return "";
        const std::string realName = info->realName;
        EXPECT_EQ(ZQ_Engine_FileWrite(h, static_cast<uint32_t>(text.size()), text.data()), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        return realName;
    }

    ZQ_Res_Handle admin{0, 0}, alice{0, 0}, bob{0, 0};
};

TEST_F(FileSync, InABatchStoredFilesAreSyncedOnceWhenAskedAndAtItsEnd)
{
    startEngine();
    ASSERT_NO_FATAL_FAILURE(signOnUsers(&admin, &alice, &bob));
    storeDir = fs::canonical("file").string();
    auto counts = [] { return std::to_string(storeFsyncs) + " fsync, " + std::to_string(syncfsCalls) + " syncfs"; };
    auto reset = [] { storeFsyncs = syncfsCalls = 0; };

    /* On its own: the file and its directory. */
    reset();
    store("one", "first");
    EXPECT_EQ(counts(), "2 fsync, 0 syncfs");

    /* In a batch: the files reach the system unsynced, readable at once;
     * the sync syncs the file system once, and again only after more. */
    ASSERT_EQ(ZQ_Engine_StoreBatchBegin(), ZQ_RSNoError);
    reset();
    const std::string two = store("two", "second"), three = store("three", "third");
    EXPECT_EQ(counts(), "0 fsync, 0 syncfs");
    std::ifstream in(two, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");
    EXPECT_EQ(ZQ_Engine_StoreSync(), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_StoreSync(), ZQ_RSNoError);
    EXPECT_EQ(counts(), "0 fsync, 1 syncfs");
    store("four", "fourth");
    EXPECT_EQ(ZQ_Engine_StoreBatchEnd(), ZQ_RSNoError);
    EXPECT_EQ(counts(), "0 fsync, 2 syncfs");

    /* After the batch: each file on its own again. */
    store("five", "fifth");
    EXPECT_EQ(counts(), "2 fsync, 2 syncfs");
    storeDir.clear();
}

}  // namespace
