/* Export and import of the engine's XML document on the database module:
 * 1,000 and 10,000 users with one contact each exported from a database
 * and imported into an empty one, and beside them the same 1,000 users and
 * contacts committed one by one with each commit synced (what an import
 * cost when it synced every record it committed). Every benchmark runs
 * ZQ_BENCH_RUNS times (3 by default), interleaved; printed are the records
 * (users and contacts) per second as the median and spread of the runs
 * (import goal: at least 3,400, ten times the 220-340 of an import that
 * synced per record), the import's rate over the synced commits' (goal at
 * least 10), and the time of 10,000 users over 1,000 (cost grows linearly:
 * at most 12). */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_reporter.h"
#include "zq_free_port.h"
#include "zq_contact.h"
#include "zq_export.h"
#include "zq_import.h"
#include "zq_message.h"
#include "zq_process.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timer.h"
#include "zq_user.h"

namespace {

namespace fs = std::filesystem;

fs::path dir;
ZQ_Res_Handle admin{0, 0};
int serial = 0;
std::map<int, std::string> documents; /* the export of each size */

void must(ZQ_RS rs, const char *what)
{
    if (rs != ZQ_RSNoError) {
        fprintf(stderr, "%s: %d\n", what, rs);
        abort();
    }
}

void finish(void *)
{
    ZQ_Engine_ProcessFinish();
}

/* Starts the engine on a new database file, the administrator signed on. */
void startEngine()
{
    const std::string db = "exchange" + std::to_string(++serial) + ".db";
    std::ofstream(dir / "qvl.cfg", std::ios::trunc)
        << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>" << zqTestHttpXml()
        << "<modules><directory type='string' value='" << (dir / "mods").string()
        << "/'/></modules><alerts><log_to_file type='bool' value='0'/></alerts></engine><module><database>"
           "<file type='string' value='"
        << db << "'/></database><users><admin_password type='wstring' value='secret'/></users></module>"
                 "</configuration>\n";
    must(ZQ_Engine_PreProcess("qvl.cfg"), "start");
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Res_Handle timer;
    ZQ_Engine_TimerCreate(1, 0, finish, nullptr, &timer);
    ZQ_Engine_Process();
    must(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"Administrator", u"secret", &admin, nullptr), "sign-on");
}

void stopEngine()
{
    ZQ_Engine_UserSignOff(admin);
    ZQ_Engine_ProcessShutdown();
    ZQ_Engine_Process();
    ZQ_Engine_PostProcess();
    ZQ_Engine_ClockVirtual(FALSE);
}

std::u16string nameOf(int n)
{
    const std::string s = "user" + std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

/* The users and their contacts, each record committed on its own; batched:
 * in one store batch (synced at its end), else each commit synced. */
void populate(int users, bool batched)
{
    if (batched)
        must(ZQ_Engine_StoreBatchBegin(), "batch");
    for (int n = 0; n < users; n++) {
        const std::u16string name = nameOf(n);
        ZQ_Res_Handle h{0, 0}, items{0, 0};
        ZQ_Engine_TableUserEntry *user = nullptr;
        must(ZQ_Engine_UserFind(admin, name.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, &user, nullptr, &h), "user");
        memcpy(user->comment, u"A user of the bench", sizeof u"A user of the bench");
        must(ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_COMMIT), "user commit");
        ZQ_Engine_TableContactEntry *contact = nullptr;
        must(ZQ_Engine_ContactFind(admin, name.c_str(), u"Carol Smith", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &contact,
                                   &items, &h),
             "contact");
        memcpy(contact->firstName, u"Carol", sizeof u"Carol");
        memcpy(contact->lastName, u"Smith", sizeof u"Smith");
        const std::string email = "carol" + std::to_string(n) + "@example.org";
        must(ZQ_Engine_MessageStringAdd(items, ZQ_MESSAGE_ID(0, 0, 1, 0, 0), email.c_str()), "item");
        must(ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_COMMIT), "contact commit");
    }
    if (batched)
        must(ZQ_Engine_StoreBatchEnd(), "batch end");
}

ZQ_RS append(void *tag, uint32_t length, const void *bytes)
{
    static_cast<std::string *>(tag)->append(static_cast<const char *>(bytes), length);
    return ZQ_RSNoError;
}

/* Every user but the administrator, and each one's contact. */
std::string exportAll(int users)
{
    std::string doc;
    ZQ_Res_Handle exp{0, 0};
    must(ZQ_Engine_ExportStart(admin, ZQ_ENGINE_EXPORT_XML_FORMAT, "UTF-8", &exp, append, &doc), "export start");
    for (int n = 0; n < users; n++) {
        const std::u16string name = nameOf(n);
        ZQ_Res_Handle h{0, 0};
        must(ZQ_Engine_UserFind(admin, name.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h), "find");
        must(ZQ_Engine_ExportUser(exp, h), "export user");
        ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
        must(ZQ_Engine_ContactFind(admin, name.c_str(), u"Carol Smith", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                   nullptr, nullptr, &h),
             "find contact");
        must(ZQ_Engine_ExportContact(exp, h), "export contact");
        ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    }
    uint32_t counts[5];
    must(ZQ_Engine_ExportFinish(exp, &counts[0], &counts[1], &counts[2], &counts[3], &counts[4]), "export finish");
    return doc;
}

void Export(benchmark::State &state)
{
    const int users = static_cast<int>(state.range(0));
    bool same = true;
    for (auto _ : state) {
        state.PauseTiming();
        startEngine();
        populate(users, true);
        state.ResumeTiming();
        const std::string doc = exportAll(users);
        state.PauseTiming();
        /* The same but for its date, which is as long. */
        same = same && doc.size() == documents[users].size();
        stopEngine();
        state.ResumeTiming();
    }
    if (!same)
        state.SkipWithError("the export differs from the first one");
    state.SetItemsProcessed(state.iterations() * 2 * users);
}

void Import(benchmark::State &state)
{
    const int users = static_cast<int>(state.range(0));
    const std::string &doc = documents[users];
    bool whole = true;
    for (auto _ : state) {
        state.PauseTiming();
        startEngine();
        state.ResumeTiming();
        ZQ_Res_Handle imp{0, 0};
        must(ZQ_Engine_ImportStart(admin, ZQ_ENGINE_EXPORT_XML_FORMAT, "UTF-8", 1, 0, nullptr, nullptr, &imp),
             "import start");
        for (size_t at = 0; at < doc.size(); at += 4096)
            must(ZQ_Engine_ImportWrite(imp, static_cast<uint32_t>(std::min<size_t>(4096, doc.size() - at)),
                                       doc.data() + at),
                 "import write");
        uint32_t counts[5];
        must(ZQ_Engine_ImportFinish(imp, &counts[0], &counts[1], &counts[2], &counts[3], &counts[4]),
             "import finish");
        state.PauseTiming();
        whole = whole && counts[0] == static_cast<uint32_t>(users) && counts[1] == static_cast<uint32_t>(users);
        stopEngine();
        state.ResumeTiming();
    }
    if (!whole)
        state.SkipWithError("records missing");
    state.SetItemsProcessed(state.iterations() * 2 * users);
}

/* The records of the import committed one by one, each commit synced. */
void SyncedCommits(benchmark::State &state)
{
    const int users = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        startEngine();
        state.ResumeTiming();
        populate(users, false);
        state.PauseTiming();
        stopEngine();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2 * users);
}

BENCHMARK(Export)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Import)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SyncedCommits)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string runName(const char *op, int users)
{
    return std::string(op) + "/" + std::to_string(users) + "/iterations:1/real_time";
}

/* The records per second of each run of the benchmark (times in ms). */
std::vector<double> rates(const ZqBenchReporter &reporter, const char *op, int users)
{
    std::vector<double> out;
    auto runs = reporter.all.find(runName(op, users));
    if (runs != reporter.all.end())
        for (double ms : runs->second)
            if (ms > 0)
                out.push_back(2.0 * users / (ms / 1000));
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    dir = fs::temp_directory_path() / ("zq_exchange_bench_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "mods");
    for (const char *m : {ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_CONTACT_MODULE})
        fs::create_symlink(m, dir / "mods" / fs::path(m).filename());
    const fs::path saved = fs::current_path();
    fs::current_path(dir);

    /* The documents the imports read (and each export must give again). */
    for (int users : {1000, 10000}) {
        startEngine();
        populate(users, true);
        documents[users] = exportAll(users);
        stopEngine();
    }

    zqBenchInit(&argc, argv);
    ZqBenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nRecords (users and contacts) per second:\n");
    for (int users : {1000, 10000}) {
        const std::string label = "Export, " + std::to_string(users) + " users";
        ZqBenchReporter::printRatio(label.c_str(), rates(reporter, "Export", users), 0);
    }
    /* Ten times the 220-340 records per second of an import that synced
     * every record it committed. */
    for (int users : {1000, 10000}) {
        const std::string label = "Import, " + std::to_string(users) + " users";
        ZqBenchReporter::printRatio(label.c_str(), rates(reporter, "Import", users), 3400);
    }
    ZqBenchReporter::printRatio("Commits synced one by one, 1000 users", rates(reporter, "SyncedCommits", 1000), 0);
    printf("\nThe import over the same records committed one by one, each synced (1,000 users):\n");
    reporter.ratio("Import rate / synced commits' rate", runName("SyncedCommits", 1000), runName("Import", 1000), 10);
    printf("\nThe time of 10,000 users over 1,000 (goal at most 12):\n");
    for (const char *op : {"Export", "Import"})
        reporter.ratio(op, runName(op, 10000), runName(op, 1000));
    fs::current_path(saved);
    fs::remove_all(dir);
    return 0;
}
