/* Files per second fetched by the engine's HTTP client from a local web
 * server, beside libcurl (what a program would use instead) fetching the
 * same files from the same server, in one run: a 2 KiB and a 1 MiB file,
 * one connection per request and HTTP/1.0 for both, as the engine's client
 * talks. Prints the ratio of the rates at the end as the median and spread
 * of the per-run ratios of alternating runs (goal: the engine keeps at
 * least 0.8 of curl's rate).
 *
 *   http_client_bench PORT   (a server on 127.0.0.1:PORT serving /small.html
 *                             and /large.bin; bench/http_client/run.sh
 *                             starts one) */
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_reporter.h"
#include "zq_free_port.h"
#include "zq_http_client.h"
#include "zq_process.h"
#include "zq_status.h"
#include "zq_timer.h"

namespace {

namespace fs = std::filesystem;

// Times the fetch of one file per iteration, through the engine's client and through libcurl, from
// the server on serverPort. The engine's client works by callbacks: engineFetch starts a request
// and runs the dispatcher, headDone checks the status, readNext and readDone take turns until the
// body ends, and done stores the result and stops the dispatcher, so that engineFetch can return
// like a plain blocking call. main sets the port and starts the engine before the benchmarks run,
// and shuts it down after the ratios are printed.
uint16_t serverPort = 0;

void must(ZQ_RS rs, const char *what)
{
    if (rs != ZQ_RSNoError) {
        fprintf(stderr, "%s: %s\n", what, ZQ_RS_ToString(rs));
        exit(1);
    }
}

void finish(void *)
{
    ZQ_Engine_ProcessFinish();
}

/* ---- The engine's client ---- */

struct Fetch {
    ZQ_Res_Handle handle;
    std::vector<char> buffer = std::vector<char>(65536);
    size_t bytes = 0;
    ZQ_RS rs = ZQ_RSNoError;
};

void readDone(void *tag, ZQ_RS rs, uint32_t bytes);

/* Ends the fetch and the dispatcher's run. */
void done(Fetch *f, ZQ_RS rs)
{
    f->rs = rs;
    ZQ_Engine_ProcessFinish();
}

void readNext(Fetch *f)
{
    // An error returned here goes to done at once, so that the dispatcher's run ends and
    // engineFetch can report it.
    ZQ_RS rs = ZQ_Engine_HTTPResponseRead(f->handle, static_cast<uint32_t>(f->buffer.size()), f->buffer.data(),
                                          readDone, f);
    if (rs != ZQ_RSNoError)
        done(f, rs);
}

void readDone(void *tag, ZQ_RS rs, uint32_t bytes)
{
    auto *f = static_cast<Fetch *>(tag);
    // Zero bytes without an error is the end of the body, and done then records success. A 1 MiB
    // file takes at least 16 reads of the 65536-byte buffer before that last empty one.
    if (rs != ZQ_RSNoError || bytes == 0) {
        done(f, rs);
        return;
    }
    f->bytes += bytes;
    readNext(f);
}

void headDone(void *tag, ZQ_RS rs, ZQ_HTTP_Response *response, ZQ_HTTP_Headers *)
{
    auto *f = static_cast<Fetch *>(tag);
    // An error page also has a body, which would be timed as if it were the file, so a status
    // other than 200 fails the fetch. The response is looked at only when rs holds no error.
    if (rs == ZQ_RSNoError && response->resCode != 200)
        rs = ZQ_RSInvalidResponse;
    if (rs != ZQ_RSNoError)
        done(f, rs);
    else
        readNext(f);
}

size_t engineFetch(const char *path)
{
    // Static, so that the 64 KiB buffer is allocated once and not within each timed fetch. The
    // byte count is therefore reset here, while handle and rs are written again during the fetch.
    static Fetch f;
    f.bytes = 0;
    ZQ_IP_Address server{};
    server.port = serverPort;
    strcpy(server.ip, "127.0.0.1");
    ZQ_HTTP_Request *req = nullptr;
    ZQ_HTTP_Headers *hdrs = nullptr;
    must(ZQ_Engine_HTTPRequestCreate(nullptr, &server, &req, &hdrs, &f.handle), "request");
    req->url = path;
    must(ZQ_Engine_HTTPRequestPerform(f.handle, headDone, &f), "perform");
    // Returns once done has called ZQ_Engine_ProcessFinish; f.rs holds this fetch's result from
    // then on.
    ZQ_Engine_Process();
    must(f.rs, "fetch");
    must(ZQ_Engine_HTTPRequestFinish(f.handle), "finish");
    return f.bytes;
}

void EngineFetch(benchmark::State &state, const char *path)
{
    size_t bytes = 0;
    for (auto _ : state)
        bytes += engineFetch(path);
    // One item is one file, so the items per second are files per second.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

/* ---- libcurl ---- */

size_t curlWrite(char *, size_t size, size_t count, void *tag)
{
    *static_cast<size_t *>(tag) += size * count;
    // curl takes any other count as a write error and aborts the transfer. The body is counted and
    // not kept.
    return size * count;
}

void CurlFetch(benchmark::State &state, const char *path)
{
    CURL *curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(serverPort) + path;
    size_t bytes = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    // The handle is reused over the iterations, but its connection is closed after each transfer,
    // so that curl connects anew for each file as the engine does.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
    for (auto _ : state) {
        CURLcode rc = curl_easy_perform(curl);
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        // curl_easy_perform returns CURLE_OK for a 404 too, hence the separate look at the status.
        if (rc != CURLE_OK || code != 200) {
            state.SkipWithError("curl fetch failed");
            break;
        }
    }
    curl_easy_cleanup(curl);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Real time, because a fetch is mostly a wait on the server that CPU time would miss. The
// function, the capture name and UseRealTime form names such as EngineFetch/small/real_time, which
// main looks up; a change here must be made there too.
BENCHMARK_CAPTURE(EngineFetch, small, "/small.html")->UseRealTime();
BENCHMARK_CAPTURE(CurlFetch, small, "/small.html")->UseRealTime();
BENCHMARK_CAPTURE(EngineFetch, large, "/large.bin")->UseRealTime();
BENCHMARK_CAPTURE(CurlFetch, large, "/large.bin")->UseRealTime();


void startEngine(const fs::path &dir)
{
    fs::create_directories(dir / "mods");
    fs::create_symlink(ZQ_SQLITE_MODULE, dir / "mods" / fs::path(ZQ_SQLITE_MODULE).filename());
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before ZQ_Engine_PreProcess reads it.
    std::ofstream(dir / "qvl.cfg") << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>"
                                   << zqTestHttpXml() << "<modules><directory type='string' value='"
                                   << (dir / "mods").string()
                                   << "/'/></modules><alerts><log_to_file type='bool' value='0'/></alerts>"
                                      "</engine><module><database><file type='string' value='bench.db'/>"
                                      "</database></module></configuration>\n";
    // The configuration is opened by a relative name, so the directory must be changed first.
    fs::current_path(dir);
    must(ZQ_Engine_PreProcess("qvl.cfg"), "start");
    /* The start-up chain runs to its end first. */
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Res_Handle timer;
    // finish ends the run below; the real clock is back before any fetch is timed.
    ZQ_Engine_TimerCreate(1, 0, finish, nullptr, &timer);
    ZQ_Engine_Process();
    ZQ_Engine_ClockVirtual(FALSE);
}

}  // namespace

int main(int argc, char **argv)
{
    zqBenchInit(&argc, argv);
    // The range check keeps the cast to uint16_t exact: 70000 would otherwise become port 4464.
    // Text that is not a number gives 0 and is refused.
    if (argc < 2 || atoi(argv[1]) <= 0 || atoi(argv[1]) > 65535) {
        fprintf(stderr, "usage: %s PORT (a web server on 127.0.0.1 serving /small.html and /large.bin)\n", argv[0]);
        return 2;
    }
    serverPort = static_cast<uint16_t>(atoi(argv[1]));
    curl_global_init(CURL_GLOBAL_DEFAULT);
    fs::path dir = fs::temp_directory_path() / ("zq_http_client_bench_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::path saved = fs::current_path();
    startEngine(dir);

    ZqBenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nFiles per second, the engine's HTTP client / libcurl:\n");
    // Rates are the inverse of times: 1.00 ms per file for curl and 1.25 ms for the engine make
    // 0.8, just the goal. A name must match a registered benchmark exactly.
    reporter.ratio("2 KiB", "CurlFetch/small/real_time", "EngineFetch/small/real_time", 0.8);
    reporter.ratio("1 MiB", "CurlFetch/large/real_time", "EngineFetch/large/real_time", 0.8);

    ZQ_Engine_ProcessShutdown();
    ZQ_Engine_Process();
    ZQ_Engine_PostProcess();
    curl_global_cleanup();
    // Leaves the temporary directory before it is removed.
    fs::current_path(saved);
    fs::remove_all(dir);
    return 0;
}
