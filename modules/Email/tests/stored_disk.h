/* What the file store keeps of a user, as its rows name it and as the disk
 * holds it: after any crash and a start the two are the same. */
#ifndef EMAIL_TEST_STORED_DISK_H
#define EMAIL_TEST_STORED_DISK_H

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "zq_file.h"
#include "zq_table.h"

namespace email_test {

/* The disk file names (the last part of each path) that the user's stored
 * file rows name, walked by the caller (an administrator). */
inline std::set<std::string> rowDiskNames(ZQ_Res_Handle caller, const ZQ_WCHAR *user)
{
    std::set<std::string> names;
    std::string key;
    for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
        const char *name = nullptr;
        ZQ_Engine_TableFileEntry *info = nullptr;
        ZQ_Res_Handle h{0, 0};
        if (ZQ_Engine_FileFind(caller, user, key.empty() ? nullptr : key.c_str(), mode, nullptr, &name, &info, &h) !=
            ZQ_RSNoError)
            break;
        key = name != nullptr ? name : "";
        if (info != nullptr)
            names.insert(std::filesystem::path(info->realName).filename().string());
        ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
        if (key.empty())
            break;
    }
    return names;
}

/* The names of the plain files in a directory (none when it is missing):
 * not the folder in it where a start moves leftovers aside. */
inline std::set<std::string> diskNames(const std::filesystem::path &dir)
{
    std::set<std::string> names;
    if (std::filesystem::exists(dir))
        for (const auto &e : std::filesystem::directory_iterator(dir))
            if (e.is_regular_file())
                names.insert(e.path().filename().string());
    return names;
}

/* The contents of every plain file in a directory and in the folders in
 * it. */
inline std::string diskContents(const std::filesystem::path &dir)
{
    std::string all;
    if (std::filesystem::exists(dir))
        for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
            if (e.is_regular_file()) {
                std::ifstream in(e.path(), std::ios::binary);
                all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                all += '\0';
            }
    return all;
}

}  // namespace email_test

#endif
