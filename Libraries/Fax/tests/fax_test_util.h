/* Helpers of the fax tests: a recorder of what the parser hands out, PBM
 * reading and SFF building. */
#ifndef ZQ_FAX_TEST_UTIL_H
#define ZQ_FAX_TEST_UTIL_H

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zq_fax.h"

// Drives the parser from tests and keeps what it hands out, so that pages and pixels can be
// compared afterwards. FaxRecorder registers its static handlers with itself as the tag; Feed
// pushes bytes in, and the handlers append FaxPage entries and count broken call rules in faults
// instead of asserting. The Sff builders make document pieces that Cat joins, while ReadPbm gives
// reference pages in the same 1 = black form.
struct FaxPage {
    uint32_t number = 0, hdpi = 0, vdpi = 0, width = 0, height = 0;
    bool ended = false;
    std::vector<std::vector<uint8_t>> lines; // 1 = black
};

// Records pages and lines; checks the order of the calls as it goes.
struct FaxRecorder {
    std::vector<FaxPage> pages;
    int faults = 0;
    ZQ_Fax_Parser *parser = nullptr;

    explicit FaxRecorder(uint32_t paper = ZQ_FAX_PAPER_A4)
    {
        ZQ_Fax_ParserCreate(ZQ_FAX_INPUT_SFF, paper, &parser);
        ZQ_Fax_UserDataSet(parser, this);
        ZQ_Fax_PageHandlerSet(parser, Start, End);
        ZQ_Fax_LineHandlerSet(parser, Line);
    }
    ~FaxRecorder() { ZQ_Fax_ParserDestroy(parser); }
    // The parser holds this object's address as its tag, and the destructor destroys the parser. A
    // copy would share that parser, leave its callbacks going to the original, and destroy it
    // twice.
    FaxRecorder(const FaxRecorder &) = delete;
    FaxRecorder &operator=(const FaxRecorder &) = delete;

    // Feeds the data in blocks of the given size, the last one final.
    // Returns the last status.
    ZQ_RS Feed(const std::vector<uint8_t> &d, size_t block, bool final = true)
    {
        ZQ_RS rs = 0;
        size_t at = 0;
        // Runs once even for empty data, so an empty final block still reaches the parser. Feeding
        // goes on after a failure; the last status still shows it because the parser answers a
        // failure again. 45 bytes in blocks of 20 go in as 20, 20 and 5. A block of 0 would never
        // advance.
        do {
            size_t n = std::min(block, d.size() - at);
            bool last = at + n == d.size();
            rs = ZQ_Fax_Parse(parser, static_cast<uint32_t>(n), d.data() + at, last && final);
            at += n;
        } while (at < d.size());
        return rs;
    }
    // Counts the pages that End accepted; one ended with the wrong number or length is not among
    // them.
    int Ended() const
    {
        int n = 0;
        for (const auto &p : pages)
            n += p.ended;
        return n;
    }

    static void Start(void *tag, uint32_t n, uint32_t h, uint32_t v, uint32_t w, uint32_t lines)
    {
        auto *r = static_cast<FaxRecorder *>(tag);
        // An unended page is a fault, but the new page is recorded all the same, so later lines
        // land on it.
        if (!r->pages.empty() && !r->pages.back().ended)
            r->faults++;
        FaxPage p;
        p.number = n;
        p.hdpi = h;
        p.vdpi = v;
        p.width = w;
        p.height = lines;
        r->pages.push_back(p);
    }
    static void End(void *tag, uint32_t n)
    {
        auto *r = static_cast<FaxRecorder *>(tag);
        // The empty check comes first because back() on an empty vector is undefined. On any
        // mismatch ended stays false.
        if (r->pages.empty() || r->pages.back().ended || r->pages.back().number != n ||
            r->pages.back().lines.size() != r->pages.back().height)
            r->faults++;
        else
            r->pages.back().ended = true;
    }
    static void Line(void *tag, uint32_t count, const uint8_t *pixels)
    {
        auto *r = static_cast<FaxRecorder *>(tag);
        if (r->pages.empty() || r->pages.back().ended || count != r->pages.back().width) {
            r->faults++;
            return;
        }
        std::vector<uint8_t> line(count);
        for (uint32_t i = 0; i < count; i++) {
            if (pixels[i] != 0x00 && pixels[i] != 0xFF)
                r->faults++;
            // The parser's black is 0x00; storing it as 1 lets lines compare directly with ReadPbm
            // rows.
            line[i] = pixels[i] == 0x00;
        }
        r->pages.back().lines.push_back(line);
    }
};

// The fixtures' directory; other components' tests name it themselves.
#ifndef ZQ_FAX_DATA_DIR
#define ZQ_FAX_DATA_DIR ZQ_TEST_DATA_DIR
#endif

// A missing file gives an empty vector, not an error, so a test must notice that itself.
inline std::vector<uint8_t> FaxTestFile(const std::string &name)
{
    std::ifstream f(std::string(ZQ_FAX_DATA_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A PBM (P4) file as rows of pixels, 1 = black.
inline std::vector<std::vector<uint8_t>> ReadPbm(const std::string &name, uint32_t *width)
{
    std::vector<uint8_t> d = FaxTestFile(name);
    std::vector<std::string> fields;
    size_t pos = 0;
    // The fields are the magic, the width and the height; a # where a field would start skips the
    // rest of its line.
    while (fields.size() < 3 && pos < d.size()) {
        while (pos < d.size() && isspace(d[pos]))
            pos++;
        if (pos < d.size() && d[pos] == '#') {
            while (pos < d.size() && d[pos] != '\n')
                pos++;
            continue;
        }
        std::string f;
        while (pos < d.size() && !isspace(d[pos]))
            f += static_cast<char>(d[pos++]);
        fields.push_back(f);
    }
    // One whitespace byte ends the height. Skipping more could eat pixel bytes that look like
    // whitespace.
    pos++;
    std::vector<std::vector<uint8_t>> rows;
    if (fields.size() != 3 || fields[0] != "P4")
        return rows;
    *width = static_cast<uint32_t>(std::stoul(fields[1]));
    uint32_t h = static_cast<uint32_t>(std::stoul(fields[2]));
    // Rows are padded to whole bytes: 10 pixels take 2.
    size_t stride = (*width + 7) / 8;
    for (uint32_t y = 0; y < h && pos + stride <= d.size(); y++, pos += stride) {
        std::vector<uint8_t> row(*width);
        // The leftmost pixel is the highest bit, the reverse of SffBits: x = 10 is bit 5 of the
        // row's second byte.
        for (uint32_t x = 0; x < *width; x++)
            row[x] = (d[pos + x / 8] >> (7 - x % 8)) & 1;
        rows.push_back(row);
    }
    return rows;
}

// SFF pieces.
inline std::vector<uint8_t> SffDocHeader(uint16_t pages = 1, uint16_t firstPage = 20)
{
    std::vector<uint8_t> h = {'S', 'f', 'f', 'f', 1, 0, 0, 0, static_cast<uint8_t>(pages), 0,
                              static_cast<uint8_t>(firstPage), static_cast<uint8_t>(firstPage >> 8)};
    h.resize(20, 0);
    // A firstPage of 60 adds 40 zero bytes after the header; a value below 20 would cut the header
    // short.
    h.resize(firstPage, 0);
    return h;
}

inline std::vector<uint8_t> SffPageHeader(uint16_t width, uint16_t lines, uint8_t vres = 0, uint8_t hres = 0,
                                          uint8_t coding = 0)
{
    return {0xFE, 16, vres, hres, coding, 0, static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8),
            static_cast<uint8_t>(lines), static_cast<uint8_t>(lines >> 8), 0, 0, 0, 0, 0, 0, 0, 0};
}

// Packs a text of '0' and '1' (stream order; other characters ignored)
// into bytes, first bit in bit 0.
inline std::vector<uint8_t> SffBits(const std::string &bits)
{
    std::vector<uint8_t> out;
    size_t n = 0;
    for (char c : bits) {
        if (c != '0' && c != '1')
            continue;
        if (n % 8 == 0)
            out.push_back(0);
        // "0111 11" sets bits 1 to 5 and gives 0x3E; the unused high bits stay 0.
        if (c == '1')
            out.back() = static_cast<uint8_t>(out.back() | (1 << (n % 8)));
        n++;
    }
    return out;
}

// A coded-line record of the bytes.
inline std::vector<uint8_t> SffLine(const std::vector<uint8_t> &coded)
{
    std::vector<uint8_t> r;
    // An empty line needs the long form, since a kind byte of 0 announces a two-byte length. 1368
    // bytes also go that way, as 00 58 05.
    if (coded.size() <= 0xD8 && !coded.empty()) {
        r.push_back(static_cast<uint8_t>(coded.size()));
    } else {
        r = {0x00, static_cast<uint8_t>(coded.size()), static_cast<uint8_t>(coded.size() >> 8)};
    }
    r.insert(r.end(), coded.begin(), coded.end());
    return r;
}

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A header record of length 0: the parser fills and ends the open page, then ignores what follows.
inline const std::vector<uint8_t> kSffEnd = {0xFE, 0x00};

#endif
