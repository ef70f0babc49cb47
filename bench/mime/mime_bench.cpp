/* MIME parsing throughput on the parser's test corpus, beside GMime 3
 * parsing the same messages in the same run. Both sides do the same work
 * per message: a fresh parser, the whole header and part structure, and
 * every leaf part's body decoded from its transfer encoding (here through
 * the body callback, there written through GMime's decoding filter into a
 * null stream). Prints the ratio of the times per corpus pass at the end. */
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zq_mime.h"
#include "zq_status.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> corpus;
size_t corpusBytes = 0;

void loadCorpus()
{
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(ZQ_MIME_CORPUS))
        if (e.path().extension() == ".eml")
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path &p : files) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        corpus.push_back(s.str());
        corpusBytes += corpus.back().size();
    }
}

/* ---- This system's parser ---- */

struct Counts {
    size_t parts = 0;
    size_t bodyBytes = 0;
};

void QuelvaneParse(benchmark::State &state)
{
    Counts counts;
    for (auto _ : state) {
        for (const std::string &m : corpus) {
            ZQ_Mime_Parser *p = nullptr;
            if (ZQ_Mime_ParserCreate(&p, nullptr, FALSE) != ZQ_RSNoError) {
                state.SkipWithError("parser not created");
                return;
            }
            ZQ_Mime_UserDataSet(p, &counts);
            ZQ_Mime_PartHandlerSet(p, [](void *tag, const char *) { static_cast<Counts *>(tag)->parts++; }, nullptr);
            ZQ_Mime_BodyHandlerSet(p, [](void *tag, uint32_t len, const char *) {
                static_cast<Counts *>(tag)->bodyBytes += len;
            });
            if (ZQ_Mime_Parse(p, static_cast<uint32_t>(m.size()), m.data(), TRUE, nullptr) != ZQ_RSNoError) {
                state.SkipWithError("parse failed");
                return;
            }
            ZQ_Mime_ParserDestroy(p);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpusBytes));
    state.counters["parts"] = static_cast<double>(counts.parts) / static_cast<double>(state.iterations());
    state.counters["decoded"] = static_cast<double>(counts.bodyBytes) / static_cast<double>(state.iterations());
}

/* ---- GMime ---- */

void decodeLeaf(GMimeObject *, GMimeObject *part, gpointer data)
{
    auto *counts = static_cast<Counts *>(data);
    counts->parts++;
    if (GMIME_IS_MESSAGE_PART(part)) {
        /* The walk does not enter enclosed messages by itself. */
        GMimeMessage *enclosed = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        if (enclosed != nullptr)
            g_mime_message_foreach(enclosed, decodeLeaf, data);
        return;
    }
    if (!GMIME_IS_PART(part))
        return;
    GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(part));
    if (content == nullptr)
        return;
    GMimeStream *sink = g_mime_stream_null_new();
    counts->bodyBytes += static_cast<size_t>(g_mime_data_wrapper_write_to_stream(content, sink));
    g_object_unref(sink);
}

void GMimeParse(benchmark::State &state)
{
    Counts counts;
    for (auto _ : state) {
        for (const std::string &m : corpus) {
            GMimeStream *stream =
                g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char *>(m.data()), m.size());
            GMimeParser *parser = g_mime_parser_new_with_stream(stream);
            GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
            if (message == nullptr) {
                state.SkipWithError("parse failed");
                return;
            }
            counts.parts++; /* the message itself */
            g_mime_message_foreach(message, decodeLeaf, &counts);
            g_object_unref(message);
            g_object_unref(parser);
            g_object_unref(stream);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpusBytes));
    state.counters["parts"] = static_cast<double>(counts.parts) / static_cast<double>(state.iterations());
    state.counters["decoded"] = static_cast<double>(counts.bodyBytes) / static_cast<double>(state.iterations());
}

BENCHMARK(QuelvaneParse);
BENCHMARK(GMimeParse);

/* Keeps the time per corpus pass of each benchmark for the ratio. */
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
            cpuTimes[r.benchmark_name()] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times, cpuTimes;
};

}  // namespace

int main(int argc, char **argv)
{
    g_mime_init();
    loadCorpus();
    if (corpus.empty()) {
        fprintf(stderr, "no messages in %s\n", ZQ_MIME_CORPUS);
        return 1;
    }
    printf("corpus: %zu messages, %zu bytes\n", corpus.size(), corpusBytes);
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nGMime time / this parser's time (target 1.00 or more):");
    for (auto *times : {&reporter.times, &reporter.cpuTimes}) {
        auto ours = times->find("QuelvaneParse");
        auto theirs = times->find("GMimeParse");
        if (ours != times->end() && theirs != times->end() && ours->second > 0)
            printf(" %.2f (%s time)", theirs->second / ours->second, times == &reporter.times ? "real" : "CPU");
    }
    printf("\n");
    g_mime_shutdown();
    return 0;
}
