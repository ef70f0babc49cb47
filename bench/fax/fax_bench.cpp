/* Fax pages decoded and JPEG-encoded per second beside sfftobmp converting
 * the same SFF files (Libraries/Fax/tests/data/*.sff) to JPEG, in one run.
 * Both sides do the same work per file: every page decoded line by line at
 * its own resolution (sfftobmp -r: no line doubling) and compressed to a
 * grayscale JPEG of quality 65 written to a file of its own; sfftobmp as
 * the program a user would run, once per file. Prints the ratio of the
 * times per pass at the end (sfftobmp's time / this library's time). */
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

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

void Sfftobmp(benchmark::State &state)
{
    uint32_t runs = 0;
    for (auto _ : state) {
        for (const Sff &f : files) {
            std::string out = (outDir / ("sfftobmp_" + f.path.stem().string() + ".jpg")).string();
            pid_t pid = fork();
            if (pid == 0) {
                const std::string q = "-j" + std::to_string(kQuality);
                execlp("sfftobmp", "sfftobmp", "-q", "-f", "-r", q.c_str(), f.path.c_str(), "-o", out.c_str(),
                       static_cast<char *>(nullptr));
                _exit(127);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                state.SkipWithError("sfftobmp failed (Debian package sfftobmp)");
                return;
            }
            runs++;
        }
    }
    state.counters["files/s"] = benchmark::Counter(runs, benchmark::Counter::kIsRate);
}

class Reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    for (const auto &e : fs::directory_iterator(ZQ_FAX_CORPUS))
        if (e.path().extension() == ".sff") {
            std::ifstream in(e.path(), std::ios::binary);
            files.push_back({e.path(), std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})});
        }
    std::sort(files.begin(), files.end(), [](const Sff &a, const Sff &b) { return a.path < b.path; });
    outDir = fs::temp_directory_path() / ("zq_fax_bench_" + std::to_string(getpid()));
    fs::create_directories(outDir);
    uint32_t pages = 0;
    for (const Sff &f : files)
        pages += Convert(f);
    printf("%zu SFF files, %u pages\n", files.size(), pages);
    benchmark::RegisterBenchmark("Quelvane/decode+jpeg", Quelvane)->UseRealTime();
    benchmark::RegisterBenchmark("sfftobmp/jpeg", Sfftobmp)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ours = reporter.times.find("Quelvane/decode+jpeg/real_time");
    auto theirs = reporter.times.find("sfftobmp/jpeg/real_time");
    if (ours != reporter.times.end() && theirs != reporter.times.end() && ours->second > 0)
        printf("\nsfftobmp time / this library's time (target 1.00 or more): %.2f\n", theirs->second / ours->second);
    fs::remove_all(outDir);
    return 0;
}
