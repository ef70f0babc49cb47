/* Fetching small mails from Dovecot over POP3 at 1,000 and 3,000 mails
 * (ZQ_POP3_BENCH_MAILS: a comma-separated list of sizes, e.g.
 * "1000,3000,10000"), each size a mailbox of its own whose mails carry
 * distinct Date headers. Two sides, with the same durability:
 *
 * - the mail module turning the mails into events with stored files (the
 *   real stores on the database module): a run is one store batch, synced
 *   once at its end (the file store first, then the database). After each
 *   run the bench checks that the user's journal holds exactly one event
 *   per mail and stops with an error otherwise.
 * - fetchmail fetching the same mailbox (keeping the mail, fetching all of
 *   it each time) into one file (BSMTP), which is then synced; the bench
 *   checks that the file holds every mail.
 *
 * The runs of both sides alternate strictly (module, fetchmail, module,
 * ...; ZQ_BENCH_RUNS runs of each, default 3); for each size the bench
 * prints fetchmail's time / the module's (goal at least 1.00) and
 * the CPU time per mail of both sides (the module: this process, all its
 * threads; fetchmail: its process), each as the median and spread of the
 * runs. Dovecot's own time is in both sides' times, in neither's CPU.
 *
 * With ZQ_POP3_BENCH_ONE_ID=1 every mail carries one X-UIDL, which Dovecot
 * gives as the id of each (pop3_reuse_xuidl), and the account reads the
 * heads only (RETRIEVE off): the first run over new mails of one id, whose
 * CPU per mail should stay flat as the count grows (e.g. "500,8000"). */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_reporter.h"
#include "dovecot.h"
#include "mail_events.h"
#include "zq_account.h"
#include "zq_alert.h"
#include "zq_message.h"
#include "zq_process.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timer.h"
#include "zq_user.h"

namespace {

namespace fs = std::filesystem;

/* One mailbox size: its own Dovecot. */
struct Mailbox {
    int mails = 0;
    std::unique_ptr<email_test::Dovecot> server;
};
std::map<int, Mailbox> mailboxes;

ZQ_Res_Handle admin{0, 0}, alertHandler{0, 0};
int sessions = 0; /* runs that ended well */
int serial = 0;

void finish(void *)
{
    ZQ_Engine_ProcessFinish();
}

void onAlert(ZQ_Res_Handle, ZQ_Time, const char *module, const char *, uint32_t, uint32_t id, int32_t, uint32_t,
             const ZQ_WCHAR *const *)
{
    if (module != nullptr && strcmp(module, "Email-POP3") == 0 && id == 651)
        sessions++;
}

void must(ZQ_RS rs, const char *what)
{
    if (rs != ZQ_RSNoError) {
        fprintf(stderr, "%s: %s\n", what, ZQ_RS_ToString(rs));
        exit(1);
    }
}

void runFor(int32_t secs, int32_t usecs)
{
    ZQ_Res_Handle timer;
    ZQ_Engine_TimerCreate(secs, usecs, finish, nullptr, &timer);
    ZQ_Engine_Process();
}

/* CPU seconds of this process (every thread) so far. */
double selfCpu()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool oneId()
{
    const char *set = getenv("ZQ_POP3_BENCH_ONE_ID");
    return set != nullptr && strcmp(set, "1") == 0;
}

/* Mail n of a mailbox: each with a date of its own, a second apart. */
std::string mail(int n)
{
    const time_t t = 1797242400 + n; /* Mon, 14 Dec 2026 10:00:00 +0000 on */
    tm parts;
    gmtime_r(&t, &parts);
    char date[64];
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &parts);
    return "From: Bob <bob@example.org>\r\nTo: Alice <alice@example.org>\r\nSubject: Message " + std::to_string(n) +
           "\r\nDate: " + date + "\r\nMessage-ID: <" + std::to_string(n) + "@example.org>\r\n" +
           (oneId() ? "X-UIDL: one-id\r\n" : "") + "\r\nA short text of mail number " + std::to_string(n) +
           ".\r\n";
}

void startEngine(const fs::path &dir)
{
    fs::create_directories(dir / "mods");
    for (const char *m : {ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_RULE_MODULE, ZQ_JOURNAL_MODULE,
                          ZQ_QUEUE_MODULE, ZQ_FILE_MODULE, ZQ_EMAIL_MODULE})
        fs::create_symlink(m, dir / "mods" / fs::path(m).filename());
    std::ofstream(dir / "qvl.cfg") << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>"
                                   << zqTestHttpXml() << "<modules><directory type='string' value='"
                                   << (dir / "mods").string()
                                   << "/'/></modules><alerts><log_to_file type='bool' value='0'/></alerts>"
                                      "</engine><module><database><file type='string' value='mail.db'/>"
                                      "</database><users><admin_password type='wstring' value='secret'/></users>"
                                      "<email><pop3><connection_timeout_secs type='int' value='0'/></pop3>"
                                      "</email></module></configuration>\n";
    fs::current_path(dir);
    must(ZQ_Engine_PreProcess("qvl.cfg"), "start");
    must(ZQ_Engine_AlertHandlerAdd("pop3 bench", 1, onAlert, &alertHandler), "alert handler");
    /* The virtual clock: an account's first run comes at once instead of
     * half a minute later; each receive waits without a time-out. */
    ZQ_Engine_ClockVirtual(TRUE);
    runFor(1, 0);
    must(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"Administrator", u"secret", &admin, nullptr), "sign-on");
}

std::u16string userName(int n)
{
    const std::string name = "reader" + std::to_string(n);
    return std::u16string(name.begin(), name.end());
}

/* A new user for a run: nothing recorded yet, an empty journal (as a
 * mailbox is read the first time). Made before the run's timing: the
 * password's key derivation is no part of a fetch. */
void addUser(int n)
{
    const std::u16string user = userName(n);
    ZQ_Res_Handle u{0, 0};
    ZQ_Engine_TableUserEntry *userInfo = nullptr;
    must(ZQ_Engine_UserFind(admin, user.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, &userInfo, nullptr, &u), "user");
    must(ZQ_Engine_UserPassword(u, u"a"), "password");
    must(ZQ_Engine_UserRelease(u, ZQ_ENGINE_RELEASE_COMMIT), "user commit");
}

/* The run user's account of the mailbox: its first run starts at once on
 * the virtual clock. */
void addAccount(int n, const Mailbox &box)
{
    const std::string name = "reader" + std::to_string(n);
    const std::u16string user = userName(n);
    ZQ_Res_Handle h{0, 0}, items{0, 0};
    ZQ_Engine_TableAccountEntry *info = nullptr;
    must(ZQ_Engine_AccountFind(admin, user.c_str(), "POP3", (name + "@bench").c_str(), ZQ_ENGINE_FIND_NEW, nullptr,
                               nullptr, nullptr, &info, &items, &h),
         "account");
    info->flags = ZQ_ENGINE_ACCOUNT_RECEIVES;
    const std::string port = std::to_string(box.server->port());
    ZQ_Engine_MessageStringAdd(items, 0x4022D000u, "127.0.0.1");
    ZQ_Engine_MessageStringAdd(items, 0x40230000u, port.c_str());
    ZQ_Engine_MessageStringAdd(items, 0x4022E000u, "alice");
    ZQ_Engine_MessageStringAdd(items, 0x4022F000u, "secret");
    ZQ_Engine_MessageStringAdd(items, 0x40232000u, oneId() ? "no" : "yes");
    must(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), "account commit");
}

/* Removes the account of the run: it would otherwise poll again while
 * the next run's account fetches (the virtual clock runs fast whenever
 * the engine waits), and its session would end the next run's timing. */
void removeAccount(int n)
{
    const std::string name = "reader" + std::to_string(n);
    const std::u16string user = userName(n);
    ZQ_Res_Handle h{0, 0};
    must(ZQ_Engine_AccountFind(admin, user.c_str(), "POP3", (name + "@bench").c_str(), ZQ_ENGINE_FIND_EXACT, nullptr,
                               nullptr, nullptr, nullptr, nullptr, &h),
         "account lookup");
    must(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_DELETE), "account removal");
    runFor(1, 0);
}

/* The run's account fetches the mailbox once: until its session ends
 * well (steps of a second of the virtual clock: the module looks for due
 * accounts every 15 seconds). */
void fetchOnce(int n, const Mailbox &box)
{
    const int before = sessions;
    addAccount(n, box);
    while (sessions == before)
        runFor(1, 0);
}

/* Exactly one event per mail in the run's journal, else the bench stops:
 * a fetch that lost or doubled events is no result. */
void checkJournal(int n, const Mailbox &box)
{
    const size_t found = email_test::events(admin, userName(n)).size();
    if (found != static_cast<size_t>(box.mails)) {
        fprintf(stderr, "pop3_bench: run %d of %d mails left %zu events in the journal\n", n, box.mails, found);
        exit(1);
    }
}

void Module(benchmark::State &state, int size)
{
    const Mailbox &box = mailboxes.at(size);
    for (auto _ : state) {
        const int n = ++serial;
        state.PauseTiming();
        addUser(n);
        state.ResumeTiming();
        const double cpu = selfCpu();
        const auto start = std::chrono::steady_clock::now();
        fetchOnce(n, box);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        state.counters["cpu_time"] = benchmark::Counter(selfCpu() - cpu, benchmark::Counter::kAvgIterations);
        state.PauseTiming();
        checkJournal(n, box);
        removeAccount(n);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * box.mails);
}

/* Runs fetchmail once with its delivery going to out; false when it
 * fails. *cpu: its CPU seconds. */
bool fetchmail(const fs::path &home, const fs::path &rc, double *cpu)
{
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        setenv("FETCHMAILHOME", home.c_str(), 1);
        execlp("fetchmail", "fetchmail", "-f", rc.c_str(), "--nodetach", "--silent", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage u;
    if (wait4(pid, &status, 0, &u) != pid)
        return false;
    *cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Syncs the delivered mail to the disk, as the module's stores are at the
 * end of a run. */
bool syncFile(const fs::path &file)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

/* The mails in a BSMTP file: one "MAIL FROM:" line each. */
int mailsIn(const fs::path &file)
{
    std::ifstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 10, "MAIL FROM:") == 0)
            n++;
    return n;
}

void Fetchmail(benchmark::State &state, int size)
{
    const Mailbox &box = mailboxes.at(size);
    const fs::path home = fs::current_path() / ("fetchmail" + std::to_string(size));
    fs::create_directories(home);
    const fs::path rc = home / "fetchmailrc", out = home / "delivered.bsmtp";
    std::ofstream(rc) << "set no syslog\npoll 127.0.0.1 port " << box.server->port()
                      << " protocol pop3 auth password user alice password secret keep fetchall"
                         " sslproto \"\" bsmtp \""
                      << out.string() << "\"\n";
    chmod(rc.c_str(), 0600);
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(out, std::ios::trunc).close();
        state.ResumeTiming();
        double cpu = 0;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = fetchmail(home, rc, &cpu) && syncFile(out);
        const auto end = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("fetchmail failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        state.counters["cpu_time"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
        const int delivered = mailsIn(out);
        if (delivered != box.mails) {
            fprintf(stderr, "pop3_bench: fetchmail delivered %d of %d mails\n", delivered, box.mails);
            exit(1);
        }
    }
    state.SetItemsProcessed(state.iterations() * box.mails);
}

std::vector<int> sizes()
{
    std::vector<int> out;
    const char *list = getenv("ZQ_POP3_BENCH_MAILS");
    for (const char *p = list != nullptr ? list : "1000,3000"; *p != 0;) {
        char *end = nullptr;
        const long n = strtol(p, &end, 10);
        if (end == p)
            break;
        if (n > 0 && n <= 1000000)
            out.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
    }
    if (out.empty())
        out.push_back(1000);
    return out;
}

std::string runName(const char *side, int size)
{
    return std::string(side) + "/" + std::to_string(size) + "/iterations:1/manual_time";
}

/* The median of a side's CPU time per run (in the benchmarks' unit,
 * milliseconds), per mail. */
double cpuPerMail(const ZqBenchReporter &r, const char *side, int size)
{
    auto it = r.cpu.find(runName(side, size));
    return it == r.cpu.end() ? 0 : ZqBenchReporter::median(it->second) / size;
}

}  // namespace

int main(int argc, char **argv)
{
    const fs::path dir = fs::temp_directory_path() / ("zq_pop3_bench_" + std::to_string(getpid()));
    fs::remove_all(dir);
    const fs::path saved = fs::current_path();
    const std::vector<int> list = sizes();
    for (int size : list) {
        Mailbox &box = mailboxes[size];
        box.mails = size;
        box.server = std::make_unique<email_test::Dovecot>(dir / ("dovecot" + std::to_string(size)), "alice", "secret");
        for (int n = 1; n <= size; n++)
            box.server->deliver(mail(n));
        if (oneId())
            box.server->settings = "pop3_reuse_xuidl = yes\n";
        if (!box.server->start()) {
            fprintf(stderr, "Dovecot did not start\n");
            return 1;
        }
    }
    startEngine(dir);

    /* The two sides strictly in turn, each run registered on its own (the
     * runs of a name gather under it): the reporter's defaults, then one
     * repetition of each in registration order, over ZQ_BENCH_RUNS runs. */
    const char *runsSet = getenv("ZQ_BENCH_RUNS");
    const int runs = runsSet != nullptr && atoi(runsSet) > 0 ? atoi(runsSet) : 3;
    static char once[] = "--benchmark_repetitions=1", inTurn[] = "--benchmark_enable_random_interleaving=false";
    std::vector<char *> args(argv, argv + argc);
    args.insert(args.begin() + (argc > 0 ? 1 : 0), {once, inTurn});
    args.push_back(nullptr);
    int count = static_cast<int>(args.size()) - 1;
    zqBenchInit(&count, args.data());
    for (int run = 0; run < runs; run++)
        for (int size : list) {
            benchmark::RegisterBenchmark(("Module/" + std::to_string(size)).c_str(), Module, size)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
            benchmark::RegisterBenchmark(("Fetchmail/" + std::to_string(size)).c_str(), Fetchmail, size)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
    ZqBenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nPOP3 fetch of small mails, fetchmail / the module, the file delivered and synced on both sides:\n");
    for (int size : list) {
        const std::string label = std::to_string(size) + " mails, time";
        reporter.ratio(label.c_str(), runName("Fetchmail", size), runName("Module", size), 1.0);
        const std::string cpuLabel = std::to_string(size) + " mails, CPU";
        reporter.cpuRatio(cpuLabel.c_str(), runName("Fetchmail", size), runName("Module", size));
        printf("    CPU per mail: the module %.3f ms, fetchmail %.3f ms (medians)\n",
               cpuPerMail(reporter, "Module", size), cpuPerMail(reporter, "Fetchmail", size));
    }

    ZQ_Engine_UserSignOff(admin);
    ZQ_Engine_ProcessShutdown();
    ZQ_Engine_Process();
    ZQ_Engine_AlertHandlerRemove(alertHandler);
    ZQ_Engine_PostProcess();
    for (auto &box : mailboxes)
        box.second.server->stop();
    fs::current_path(saved);
    fs::remove_all(dir);
    return 0;
}
