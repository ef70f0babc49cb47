/* Fax pages decoded and JPEG-encoded per second beside sfftobmp converting
 * the same SFF files to JPEG, in one run. The files are full-size faxes of
 * their own: 10 A4 pages at fine resolution each (1728 pixels, 2287
 * lines), made of the coded lines of the letter of the fax tests
 * (Libraries/Fax/tests/data/letter.sff) over and over. Both sides do the
 * same work per file: every page decoded line by line at its own
 * resolution (sfftobmp -r: no line doubling) and compressed to a grayscale
 * JPEG of quality 65 written to a file of its own; sfftobmp as the program
 * a user would run, once per file, so that its start-up counts once per 10
 * pages. Its start-up is also measured apart (sfftobmp on a one-line
 * page). CPU time beside wall time: sfftobmp's is the children's CPU time.
 * Prints the ratios of the times per pass at the end (sfftobmp's time /
 * this library's time), the median and spread of alternating runs
 * (bench_reporter.h). */
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench_reporter.h"
#include "zq_fax.h"

namespace {

namespace fs = std::filesystem;

struct Sff {
    fs::path path;
    std::vector<uint8_t> bytes;
};

std::vector<Sff> files;
fs::path outDir;
const int kQuality = 65;

// One page at a time into a JPEG file.
struct Writer {
    jpeg_compress_struct jpeg{};
    jpeg_error_mgr jerr{};
    FILE *out = nullptr;
    std::string base;
    uint32_t pages = 0;

    static Writer *Of(void *tag) { return static_cast<Writer *>(tag); }
    static void Start(void *tag, uint32_t n, uint32_t h, uint32_t v, uint32_t width, uint32_t height)
    {
        Writer *w = Of(tag);
        w->out = fopen((w->base + std::to_string(n) + ".jpg").c_str(), "wb");
        w->jpeg.err = jpeg_std_error(&w->jerr);
        jpeg_create_compress(&w->jpeg);
        jpeg_stdio_dest(&w->jpeg, w->out);
        w->jpeg.image_width = width;
        w->jpeg.image_height = height;
        w->jpeg.input_components = 1;
        w->jpeg.in_color_space = JCS_GRAYSCALE;
        jpeg_set_defaults(&w->jpeg);
        w->jpeg.density_unit = 1;
        w->jpeg.X_density = static_cast<UINT16>(h);
        w->jpeg.Y_density = static_cast<UINT16>(v);
        jpeg_set_quality(&w->jpeg, kQuality, FALSE);
        jpeg_start_compress(&w->jpeg, TRUE);
    }
    static void Line(void *tag, uint32_t, const uint8_t *pixels)
    {
        JSAMPROW row = const_cast<JSAMPROW>(pixels);
        jpeg_write_scanlines(&Of(tag)->jpeg, &row, 1);
    }
    static void End(void *tag, uint32_t)
    {
        Writer *w = Of(tag);
        jpeg_finish_compress(&w->jpeg);
        jpeg_destroy_compress(&w->jpeg);
        fclose(w->out);
        w->pages++;
    }
};

uint32_t Convert(const Sff &f)
{
    Writer w;
    w.base = (outDir / ("ours_" + f.path.stem().string() + "_")).string();
    ZQ_Fax_Parser *p = nullptr;
    ZQ_Fax_ParserCreate(ZQ_FAX_INPUT_SFF, ZQ_FAX_PAPER_A4, &p);
    ZQ_Fax_UserDataSet(p, &w);
    ZQ_Fax_PageHandlerSet(p, Writer::Start, Writer::End);
    ZQ_Fax_LineHandlerSet(p, Writer::Line);
    // In the blocks a call delivers them.
    const size_t kBlock = 2048;
    for (size_t at = 0; at < f.bytes.size(); at += kBlock) {
        size_t n = std::min(kBlock, f.bytes.size() - at);
        ZQ_Fax_Parse(p, static_cast<uint32_t>(n), f.bytes.data() + at, at + n == f.bytes.size());
    }
    ZQ_Fax_ParserDestroy(p);
    return w.pages;
}

void Quelvane(benchmark::State &state)
{
    uint32_t pages = 0;
    for (auto _ : state)
        for (const Sff &f : files)
            pages += Convert(f);
    state.counters["pages/s"] = benchmark::Counter(pages, benchmark::Counter::kIsRate);
}

/* Runs sfftobmp on one file; false when it failed. Adds the child's CPU
 * time (user and system) to *cpu. */
bool RunSfftobmp(const fs::path &in, const fs::path &out, double *cpu)
{
    pid_t pid = fork();
    if (pid == 0) {
        const std::string q = "-j" + std::to_string(kQuality);
        execlp("sfftobmp", "sfftobmp", "-q", "-f", "-r", q.c_str(), in.c_str(), "-o", out.c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return false;
    *cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* The children's CPU time per iteration, which the reporter adds to the
 * benchmark's own (bench_reporter.h). */
void ReportChildCpu(benchmark::State &state, double cpu)
{
    state.counters["child_cpu"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void Sfftobmp(benchmark::State &state)
{
    uint32_t runs = 0;
    double cpu = 0;
    for (auto _ : state) {
        for (const Sff &f : files) {
            if (!RunSfftobmp(f.path, outDir / ("sfftobmp_" + f.path.stem().string() + ".jpg"), &cpu)) {
                state.SkipWithError("sfftobmp failed (Debian package sfftobmp)");
                return;
            }
            runs++;
        }
    }
    state.counters["files/s"] = benchmark::Counter(runs, benchmark::Counter::kIsRate);
    ReportChildCpu(state, cpu);
}

/* sfftobmp's start-up and end: one run on a page of one line, as often as
 * the pass above runs it. */
fs::path tinyFile;

void SfftobmpStartup(benchmark::State &state)
{
    double cpu = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < files.size(); i++) {
            if (!RunSfftobmp(tinyFile, outDir / "sfftobmp_tiny.jpg", &cpu)) {
                state.SkipWithError("sfftobmp failed (Debian package sfftobmp)");
                return;
            }
        }
    }
    ReportChildCpu(state, cpu);
}

/* ---- The files ---- */

constexpr uint32_t kPixels = 1728;   /* A4 */
constexpr uint32_t kPageLines = 2287; /* A4 at fine resolution: 297 mm at 7.7 lines per mm */
constexpr int kPagesPerFile = 10;
constexpr int kFiles = 4;

struct Record {
    std::vector<uint8_t> bytes;
    uint32_t lines;
};

uint16_t Word(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void PutWord(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutLong(std::vector<uint8_t> &out, uint32_t v)
{
    PutWord(out, v & 0xFFFF);
    PutWord(out, v >> 16);
}

/* The line records (coded and blank) of every page of an SFF file. */
std::vector<Record> LineRecords(const std::vector<uint8_t> &sff)
{
    std::vector<Record> out;
    size_t at = Word(sff.data() + 10); /* the first page header */
    while (at < sff.size()) {
        const uint8_t kind = sff[at];
        size_t len;
        uint32_t lines = 0;
        if (kind == 0x00) {
            len = 3u + Word(sff.data() + at + 1);
            lines = 1;
        } else if (kind <= 0xD8) {
            len = 1u + kind;
            lines = 1;
        } else if (kind <= 0xFD) {
            len = 1;
            lines = kind - 0xD8u;
        } else {
            len = 2u + sff[at + 1];
            if (kind == 0xFE && sff[at + 1] == 0)
                break; /* the end of the document */
        }
        if (lines)
            out.push_back({std::vector<uint8_t>(sff.begin() + static_cast<long>(at),
                                                sff.begin() + static_cast<long>(at + len)),
                           lines});
        at += len;
    }
    return out;
}

/* An SFF document of `pages` pages of kPageLines lines at fine resolution,
 * the records taken in turn from `records`. */
std::vector<uint8_t> Document(const std::vector<Record> &records, int pages, uint32_t pageLines)
{
    std::vector<uint8_t> body;
    std::vector<size_t> headers;
    size_t next = 0;
    for (int n = 0; n < pages; n++) {
        std::vector<uint8_t> recs;
        uint32_t lines = 0;
        while (lines < pageLines) {
            const Record &r = records[next++ % records.size()];
            if (lines + r.lines > pageLines) {
                recs.push_back(static_cast<uint8_t>(0xD8 + (pageLines - lines))); /* at most 37 */
                break;
            }
            recs.insert(recs.end(), r.bytes.begin(), r.bytes.end());
            lines += r.lines;
        }
        headers.push_back(20 + body.size());
        /* Previous page: relative to this header, 1 on the first page;
         * next page: relative to the end of this header, 1 on the last. */
        const uint32_t prev = n == 0 ? 1 : static_cast<uint32_t>(headers[n] - headers[n - 1]);
        const uint32_t nxt = n == pages - 1 ? 1 : static_cast<uint32_t>(recs.size());
        for (uint8_t b : {0xFE, 16, 1, 0, 0, 0})
            body.push_back(b);
        PutWord(body, kPixels);
        PutWord(body, pageLines);
        PutLong(body, prev);
        PutLong(body, nxt);
        body.insert(body.end(), recs.begin(), recs.end());
    }
    body.push_back(0xFE);
    body.push_back(0x00);
    std::vector<uint8_t> doc = {'S', 'f', 'f', 'f', 1, 0};
    PutWord(doc, 0);
    PutWord(doc, static_cast<uint32_t>(pages));
    PutWord(doc, 20);
    PutLong(doc, static_cast<uint32_t>(headers.back()));
    PutLong(doc, static_cast<uint32_t>(20 + body.size() - 2));
    doc.insert(doc.end(), body.begin(), body.end());
    return doc;
}

void WriteFile(const fs::path &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int main(int argc, char **argv)
{
    std::ifstream in(fs::path(ZQ_FAX_CORPUS) / "letter.sff", std::ios::binary);
    const std::vector<uint8_t> letter{std::istreambuf_iterator<char>(in), {}};
    std::vector<Record> records = LineRecords(letter);
    if (records.empty()) {
        fprintf(stderr, "no line records in %s/letter.sff\n", ZQ_FAX_CORPUS);
        return 1;
    }
    outDir = fs::temp_directory_path() / ("zq_fax_bench_" + std::to_string(getpid()));
    fs::create_directories(outDir);
    for (int n = 0; n < kFiles; n++) {
        /* Each file starts elsewhere in the letter. */
        std::rotate(records.begin(), records.begin() + static_cast<long>(records.size() / kFiles), records.end());
        Sff f{outDir / ("fax" + std::to_string(n) + ".sff"), Document(records, kPagesPerFile, kPageLines)};
        WriteFile(f.path, f.bytes);
        files.push_back(std::move(f));
    }
    tinyFile = outDir / "tiny.sff";
    WriteFile(tinyFile, Document(records, 1, 1));

    uint32_t pages = 0;
    size_t bytes = 0;
    for (const Sff &f : files) {
        const uint32_t got = Convert(f);
        if (got != kPagesPerFile) {
            fprintf(stderr, "%s: %u pages decoded, %d written\n", f.path.c_str(), got, kPagesPerFile);
            return 1;
        }
        pages += got;
        bytes += f.bytes.size();
    }
    double cpu = 0;
    if (!RunSfftobmp(files[0].path, outDir / "check.jpg", &cpu) || !fs::exists(outDir / "check_010.jpg"))
        fprintf(stderr, "sfftobmp did not convert %s to 10 pages\n", files[0].path.c_str());
    printf("%zu SFF files, %u A4 pages at fine resolution (%u lines), %zu bytes\n", files.size(), pages, kPageLines,
           bytes);
    benchmark::RegisterBenchmark("Quelvane/decode+jpeg", Quelvane)->UseRealTime();
    benchmark::RegisterBenchmark("sfftobmp/jpeg", Sfftobmp)->UseRealTime();
    benchmark::RegisterBenchmark("sfftobmp/startup", SfftobmpStartup)->UseRealTime();
    zqBenchInit(&argc, argv);
    ZqBenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const std::string ours = "Quelvane/decode+jpeg/real_time", theirs = "sfftobmp/jpeg/real_time";
    printf("\nsfftobmp time / this library's time (start-up once per file of 10 pages):\n");
    reporter.ratio("real", theirs, ours, 1.0);
    reporter.cpuRatio("CPU ", theirs, ours, 1.0);
    /* Without sfftobmp's start-up: its time per pass less that of as many
     * runs on a one-line page, per run. */
    std::map<std::string, std::vector<double>> net;
    for (auto *from : {&reporter.all, &reporter.cpu}) {
        const auto &whole = (*from)[theirs];
        const auto &startup = (*from)["sfftobmp/startup/real_time"];
        std::vector<double> &n = net[from == &reporter.all ? "real" : "cpu"];
        for (size_t i = 0; i < whole.size() && i < startup.size(); i++)
            n.push_back(whole[i] - startup[i]);
        net[from == &reporter.all ? "ours real" : "ours cpu"] = (*from)[ours];
    }
    printf("the same without sfftobmp's start-up (measured apart; for information):\n");
    reporter.printRatio("real", reporter.ratios("real", "ours real", net), 0);
    reporter.printRatio("CPU ", reporter.ratios("cpu", "ours cpu", net), 0);
    fs::remove_all(outDir);
    return 0;
}
