/* Helpers of the file store tests: the store's own function table (whose
 * release reports its status, where the engine's only traces it), a stored
 * mail with its MIME parts, and the rows of the two tables. */
#ifndef FILE_STORE_HELPERS_H
#define FILE_STORE_HELPERS_H

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "store_engine.h"
#include "zq_file.h"
#include "zq_mime.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_table.h"

namespace file_test {

/* A mail: a mixed multipart holding an alternative (plain and HTML), an
 * enclosed message and an attachment. */
inline const std::string &sampleMail()
{
    static const std::string mail =
        "From: Ann <ann@example.org>\r\n"
        "To: bob@example.org\r\n"
        "Subject: Report\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
        "\r\n"
        "--outer\r\n"
        "Content-Type: multipart/alternative; boundary=\"inner\"\r\n"
        "\r\n"
        "--inner\r\n"
        "Content-Type: text/plain; charset=us-ascii\r\n"
        "\r\n"
        "plain text\r\n"
        "--inner\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "\r\n"
        "<p>html text</p>\r\n"
        "--inner--\r\n"
        "--outer\r\n"
        "Content-Type: message/rfc822\r\n"
        "\r\n"
        "Subject: Enclosed\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "enclosed body\r\n"
        "--outer\r\n"
        "Content-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-ID: <part@example.org>\r\n"
        "\r\n"
        "AAECAw==\r\n"
        "--outer--\r\n";
    return mail;
}

struct Part {
    std::string label;
    ZQ_Engine_TableFilePartEntry entry;
};

/* The parts of a message as the MIME parser labels them, in its order. */
inline std::vector<Part> parseParts(const std::string &message)
{
    std::vector<Part> parts;
    ZQ_Mime_Parser *parser = nullptr;
    EXPECT_EQ(ZQ_Mime_ParserCreate(&parser, nullptr, FALSE), ZQ_RSNoError);
    if (parser == nullptr)
        return parts;
    ZQ_Mime_UserDataSet(parser, &parts);
    ZQ_Mime_SummaryHandlerSet(parser, [](void *tag, const char *label, const char *type, const char *charset,
                                         const char *disposition, const char *id, const ZQ_WCHAR *,
                                         const char *fileName) {
        Part p;
        p.label = label;
        memset(&p.entry, 0, sizeof p.entry);
        snprintf(p.entry.mimeType, sizeof p.entry.mimeType, "%s", type);
        snprintf(p.entry.charSet, sizeof p.entry.charSet, "%s", charset);
        snprintf(p.entry.disposition, sizeof p.entry.disposition, "%s", disposition);
        snprintf(p.entry.id, sizeof p.entry.id, "%s", id);
        p.entry.nameType = ZQ_ENGINE_PART_NAME_FILE;
        snprintf(p.entry.name.fileName, sizeof p.entry.name.fileName, "%s", fileName);
        static_cast<std::vector<Part> *>(tag)->push_back(p);
    });
    EXPECT_EQ(ZQ_Mime_Parse(parser, static_cast<uint32_t>(message.size()), message.data(), TRUE, nullptr),
              ZQ_RSNoError);
    ZQ_Mime_ParserDestroy(parser);
    return parts;
}

/* Stores the mail as a new file of the user under the key, with the rows
 * of its parts as the MIME parser labels them. */
inline void storeMail(ZQ_Res_Handle user, const char *key, const std::string &mail)
{
    ZQ_Res_Handle h{0, 0};
    ZQ_Engine_TableFileEntry *info = nullptr;
    ASSERT_EQ(ZQ_Engine_FileFind(user, nullptr, key, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &h), ZQ_RSNoError);
    strcpy(info->mimeType, "message/rfc822");
    ASSERT_EQ(ZQ_Engine_FileWrite(h, static_cast<uint32_t>(mail.size()), mail.data()), ZQ_RSNoError);
    for (const Part &p : parseParts(mail))
        ASSERT_EQ(ZQ_Engine_FilePartAdd(h, p.label.c_str(), &p.entry), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
}

inline std::vector<std::string> labels(const std::vector<Part> &parts)
{
    std::vector<std::string> out;
    for (const Part &p : parts)
        out.push_back(p.label);
    return out;
}

/* The function table the file store registered (prefix ""). */
inline ZQ_Engine_FileFunctions storeFunctions()
{
    ZQ_Engine_FileFunctions found{};
    ZQ_Res_Iterate(
        ZQ_RES_TYPE_FILE_HANDLER,
        [](ZQ_Res_Handle, void *payload, void *context) -> ZQ_RS {
            auto *h = static_cast<ZQ_Engine_FileHandler *>(payload);
            if (h->prefix[0] == 0)
                *static_cast<ZQ_Engine_FileFunctions *>(context) = h->functions;
            return ZQ_RSNoError;
        },
        &found);
    return found;
}

struct FileRow {
    std::u16string user;
    std::string file;
    ZQ_Engine_TableFileEntry entry;
};

inline std::vector<FileRow> fileRows()
{
    std::vector<FileRow> out;
    store_test::forEachRow<ZQ_Engine_TableFileKey, ZQ_Engine_TableFileEntry>(
        ZQ_ENGINE_TABLE_FILES, [&](const ZQ_Engine_TableFileKey &key, const ZQ_Engine_TableFileEntry &entry) {
            out.push_back({key.user, std::string(key.file, strnlen(key.file, sizeof key.file)), entry});
        });
    return out;
}

/* "user/file/label" of every part row, in table order; with records, of
 * the store's records of its disk files instead (the rows of the part
 * table under the empty user name whose label begins with unit 1). */
inline std::vector<std::string> partRows(bool records = false)
{
    std::vector<std::string> out;
    store_test::forEachRow<ZQ_Engine_TableFilePartKey, ZQ_Engine_TableFilePartEntry>(
        ZQ_ENGINE_TABLE_FILE_PARTS, [&](const ZQ_Engine_TableFilePartKey &key, const ZQ_Engine_TableFilePartEntry &) {
            if ((key.user[0] == 0 && (key.label[0] == 1 || key.label[0] == 2)) != records)
                return;
            std::string user;
            for (size_t i = 0; i < 64 && key.user[i]; i++)
                user += static_cast<char>(key.user[i]);
            out.push_back(user + "/" + std::string(key.file, strnlen(key.file, sizeof key.file)) + "/" +
                          std::string(key.label, strnlen(key.label, sizeof key.label)));
        });
    return out;
}

/* The labels of a held file, walked with part find (first, then next). */
inline std::vector<std::string> heldLabels(const ZQ_Engine_FileFunctions &fn, ZQ_Res_Handle file)
{
    std::vector<std::string> out;
    const char *label = nullptr;
    ZQ_Engine_TableFilePartEntry *entry = nullptr;
    ZQ_RS rs = fn.partFind(file, nullptr, ZQ_ENGINE_FIND_FIRST, &label, &entry);
    while (rs == ZQ_RSNoError) {
        out.push_back(label);
        const std::string last = label;
        rs = fn.partFind(file, last.c_str(), ZQ_ENGINE_FIND_NEXT, &label, &entry);
    }
    EXPECT_EQ(rs, ZQ_RSNotFound);
    return out;
}

/* Reads a held file to its end in chunks of the size. */
inline std::string readAll(const ZQ_Engine_FileFunctions &fn, ZQ_Res_Handle file, uint32_t chunk = 7)
{
    std::string out;
    std::vector<char> buf(chunk);
    uint32_t n = 0;
    do {
        EXPECT_EQ(fn.read(file, chunk, buf.data(), &n), ZQ_RSNoError);
        out.append(buf.data(), n);
    } while (n == chunk);
    return out;
}

}  // namespace file_test

#endif
