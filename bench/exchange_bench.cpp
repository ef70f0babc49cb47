/* Export and import of the engine's XML document on the database module:
 * 1,000 and 10,000 users with one contact each exported from a database
 * and imported into an empty one. Reports records (users and contacts) per
 * second for both sizes and the ratio of the times of the two sizes (goal:
 * cost grows linearly, the 10,000 run takes at most 12 times the 1,000
 * run). */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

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

void populate(int users)
{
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
    for (auto _ : state) {
        state.PauseTiming();
        startEngine();
        populate(users);
        state.ResumeTiming();
        documents[users] = exportAll(users);
        state.PauseTiming();
        stopEngine();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2 * users);
}

void Import(benchmark::State &state)
{
    const int users = static_cast<int>(state.range(0));
    const std::string &doc = documents[users];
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
        if (counts[0] != static_cast<uint32_t>(users) || counts[1] != static_cast<uint32_t>(users))
            state.SkipWithError("records missing");
        state.PauseTiming();
        stopEngine();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2 * users);
}

BENCHMARK(Export)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Import)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration)
                times[r.run_name.str()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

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

    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nRecords (users and contacts) per second, and the time of 10,000 users / 1,000 (goal at most 12):\n");
    for (const char *op : {"Export", "Import"}) {
        const std::string small = std::string(op) + "/1000/iterations:1/real_time";
        const std::string large = std::string(op) + "/10000/iterations:1/real_time";
        auto s = reporter.times.find(small), l = reporter.times.find(large);
        if (s == reporter.times.end() || l == reporter.times.end() || s->second <= 0 || l->second <= 0)
            continue;
        /* Times are in milliseconds. */
        printf("  %s: %.0f records/s at 1,000 users, %.0f at 10,000; ratio %.2f\n", op, 2000 / (s->second / 1000),
               20000 / (l->second / 1000), l->second / s->second);
    }
    fs::current_path(saved);
    fs::remove_all(dir);
    return 0;
}
