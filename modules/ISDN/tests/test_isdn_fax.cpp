/* Faxes stored through the file store: the document read by Python's email
 * package (tests/fax_mime.py) is multipart/mixed with the text part and one
 * JPEG per page, each of which djpeg decodes at the page's size to the
 * original page; the file store records the parts; a page libjpeg refuses
 * fails with a status while the process and the other pages go on. */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fax_test_util.h"
#include "store_engine.h"
#include "zq_file.h"
#include "zq_isdn_fax.h"

namespace {

using namespace store_test;

// The output of a command and its exit status.
std::string Shell(const std::string &cmd, int *status)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    *status = pclose(f);
    return out;
}

// A binary PGM (djpeg -pnm of a grayscale JPEG).
struct Gray {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

Gray ReadPgm(const std::string &bytes)
{
    Gray g;
    std::istringstream in(bytes);
    std::string magic;
    int max = 0;
    in >> magic >> g.width >> g.height >> max;
    in.get();
    if (magic != "P5" || max != 255)
        return Gray{};
    g.pixels.resize(static_cast<size_t>(g.width) * g.height);
    in.read(reinterpret_cast<char *>(g.pixels.data()), static_cast<std::streamsize>(g.pixels.size()));
    return g;
}

class IsdnFax : public StoreEngine {
protected:
    IsdnFax() : StoreEngine({ZQ_USER_MODULE, ZQ_FILE_MODULE}) {}

    void start()
    {
        startEngine();
        ASSERT_NO_FATAL_FAILURE(signOnUsers(&admin, &alice, &bob));
    }

    struct Stored {
        std::string realName;
        ZQ_RS parse = 0, finish = 0;
        uint32_t pages = 0;
    };

    // Receives the SFF data in blocks as a call does and commits the file.
    Stored store(const std::vector<uint8_t> &sff, size_t block, const char *key)
    {
        Stored st;
        ZQ_Engine_TableFileEntry *info = nullptr;
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(ZQ_Engine_FileFind(alice, nullptr, key, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &h), 0);
        if (!info)
            return st;
        snprintf(info->mimeType, sizeof info->mimeType, "message/rfc822");
        st.realName = info->realName;
        ZQ_ISDN_FaxCall call{};
        call.fileHandle = h;
        snprintf(call.boundary, sizeof call.boundary, "-----%s", std::string(60, 'A').c_str());
        snprintf(call.charset, sizeof call.charset, "ISO-8859-1");
        call.quality = ZQ_ISDN_FAX_QUALITY;
        EXPECT_EQ(ZQ_ISDN_FaxFileHeader(&call, info, u"Fax Message for alice from 0301234\u00e4", "Fax Message from 0301234"),
                  0);
        EXPECT_STREQ(info->boundary, call.boundary);
        EXPECT_EQ(ZQ_ISDN_FaxParserInit(&call), 0);
        size_t at = 0;
        do {
            size_t n = std::min(block, sff.size() - at);
            st.parse = ZQ_Fax_Parse(call.recFaxParser, static_cast<uint32_t>(n), sff.data() + at, at + n == sff.size());
            at += n;
        } while (at < sff.size() && (st.parse == 0 || st.parse == ZQ_RSIncomplete));
        st.pages = ZQ_ISDN_FaxPagesDone(&call);
        EXPECT_EQ(ZQ_ISDN_FaxFileTrailer(&call), 0);
        st.finish = ZQ_ISDN_FaxParserFinish(&call);
        EXPECT_EQ(ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_COMMIT), 0);
        return st;
    }

    // The parts the file store recorded: label and name.
    std::vector<std::pair<std::string, std::string>> parts(const char *key)
    {
        std::vector<std::pair<std::string, std::string>> out;
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(ZQ_Engine_FileFind(alice, nullptr, key, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h), 0);
        const char *label = "";
        ZQ_Engine_TableFilePartEntry *part = nullptr;
        uint32_t mode = ZQ_ENGINE_FIND_FIRST;
        std::string from;
        while (ZQ_Engine_FilePartFind(h, from.c_str(), mode, &label, &part) == 0) {
            out.emplace_back(label, std::string(part->mimeType) + " " +
                                        (part->nameType == ZQ_ENGINE_PART_NAME_FILE ? part->name.fileName : "(subject)"));
            from = label;
            mode = ZQ_ENGINE_FIND_NEXT;
        }
        ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
        return out;
    }

    // fax_mime.py's lines for the stored file; its images land in dir.
    std::vector<std::string> python(const std::string &file, const fs::path &outDir, int *status)
    {
        fs::create_directories(outDir);
        std::string out = Shell("python3 '" ZQ_FAX_MIME_CHECK "' '" + file + "' '" + outDir.string() + "'", status);
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    ZQ_Res_Handle admin{0, 0}, alice{0, 0}, bob{0, 0};
};

TEST_F(IsdnFax, LetterIsMimeWithOneJpegPerPage)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const char *key = "ISDN Fax 0301234 2026-12-14 10:00:00.000000";
    Stored st = store(FaxTestFile("letter.sff"), 100, key);
    EXPECT_EQ(st.parse, 0);
    EXPECT_EQ(st.finish, 0);
    EXPECT_EQ(st.pages, 2u);

    int status = 0;
    auto lines = python(st.realName, "out", &status);
    EXPECT_EQ(status, 0) << "python3 with its email package is needed";
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "top multipart/mixed Fax Message for alice from 0301234\u00e4");
    EXPECT_EQ(lines[1], "part text/plain - 26"); // the text and its line end
    EXPECT_EQ(lines[2].rfind("part image/jpeg fax_page_1.jpg ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("part image/jpeg fax_page_2.jpg ", 0), 0u) << lines[3];

    const char *originals[] = {"page_text1.pbm", "page_text2.pbm"};
    for (int n = 1; n <= 2; n++) {
        auto pgm = Shell("djpeg -pnm out/fax_page_" + std::to_string(n) + ".jpg", &status);
        ASSERT_EQ(status, 0) << "djpeg (libjpeg-turbo-progs) is needed";
        Gray g = ReadPgm(pgm);
        uint32_t width = 0;
        auto want = ReadPbm(originals[n - 1], &width);
        ASSERT_EQ(g.width, width) << n;
        ASSERT_EQ(g.height, want.size()) << n;
        // Lossy, but each pixel on the right side of the middle grey but
        // for a few at the edges of the letters.
        size_t wrong = 0;
        for (uint32_t y = 0; y < g.height; y++)
            for (uint32_t x = 0; x < g.width; x++)
                wrong += (g.pixels[y * g.width + x] < 128) != (want[y][x] == 1);
        EXPECT_LT(wrong, g.pixels.size() / 200) << "page " << n;
        // The density is the fax's: 203 x 196 dpi.
        auto info = Shell("python3 -c \"import sys; d=open('out/fax_page_" + std::to_string(n) +
                            ".jpg','rb').read(); i=d.index(b'JFIF'); print(d[i+7], d[i+8]*256+d[i+9], d[i+10]*256+d[i+11])\"",
                        &status);
        EXPECT_EQ(info, "1 203 192\n");
    }
}

TEST_F(IsdnFax, ThreePagesMakeFiveParts)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto line = SffLine(SffBits("1011 000101 1011"));
    auto doc = Cat({SffDocHeader(3), SffPageHeader(16, 4), line, SffPageHeader(16, 4), SffPageHeader(16, 4), line,
                    kSffEnd});
    const char *key = "ISDN Fax 0301234 2026-12-14 11:00:00.000000";
    Stored st = store(doc, 3, key);
    EXPECT_EQ(st.parse, 0);
    EXPECT_EQ(st.pages, 3u);
    auto p = parts(key);
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0].first, "0");
    EXPECT_EQ(p[0].second, "multipart/mixed (subject)");
    EXPECT_EQ(p[1].first, "0.1");
    EXPECT_EQ(p[1].second, "text/plain ");
    for (int n = 1; n <= 3; n++) {
        EXPECT_EQ(p[n + 1].first, "0." + std::to_string(n + 1));
        EXPECT_EQ(p[n + 1].second, "image/jpeg fax_page_" + std::to_string(n) + ".jpg");
    }
    int status = 0;
    auto lines = python(st.realName, "three", &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(lines.size(), 5u);
    for (int n = 1; n <= 3; n++) {
        auto pgm = Shell("djpeg -pnm three/fax_page_" + std::to_string(n) + ".jpg", &status);
        ASSERT_EQ(status, 0);
        Gray g = ReadPgm(pgm);
        EXPECT_EQ(g.width, 16u);
        EXPECT_EQ(g.height, 4u);
    }
}

TEST_F(IsdnFax, PageTheLibraryRefusesFailsWithAStatus)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // 65535 lines is more than a JPEG image can have: libjpeg reports an
    // error, which must not end the process. The next page is written.
    auto line = SffLine(SffBits("1011 000101 1011"));
    auto doc = Cat({SffDocHeader(2), SffPageHeader(16, 65535), line, SffPageHeader(16, 2), line, kSffEnd});
    const char *key = "ISDN Fax 0301234 2026-12-14 12:00:00.000000";
    Stored st = store(doc, 1000, key);
    EXPECT_EQ(st.parse, 0);
    EXPECT_EQ(st.finish, ZQ_RSUnsupportedFormat);
    EXPECT_EQ(st.pages, 1u);
    int status = 0;
    auto lines = python(st.realName, "refused", &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "part image/jpeg fax_page_1.jpg 0");
    auto pgm = Shell("djpeg -pnm refused/fax_page_2.jpg", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(ReadPgm(pgm).height, 2u);
}

TEST_F(IsdnFax, DamagedFaxKeepsFinishedPages)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto sff = FaxTestFile("letter.sff");
    sff.resize(sff.size() - 2); // no end of document
    const char *key = "ISDN Fax 0301234 2026-12-14 13:00:00.000000";
    Stored st = store(sff, 64, key);
    EXPECT_EQ(st.parse, ZQ_RSUnsupportedFormat);
    EXPECT_EQ(st.finish, 0);
    EXPECT_EQ(st.pages, 1u);
    int status = 0;
    auto lines = python(st.realName, "damaged", &status);
    EXPECT_EQ(status, 0);
    ASSERT_GE(lines.size(), 3u);
    auto pgm = Shell("djpeg -pnm damaged/fax_page_1.jpg", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(ReadPgm(pgm).height, 240u);
}

} // namespace
