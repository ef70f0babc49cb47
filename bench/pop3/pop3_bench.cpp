/* Fetching 1,000 small mails from Dovecot over POP3: the mail module turning
 * them into events with stored files (the real stores on the database
 * module), beside fetchmail fetching the same mailbox to a null delivery
 * (BSMTP to /dev/null, keeping the mail and fetching all of it each time).
 * Prints the ratio of the times at the end (goal: the module at least as
 * fast as fetchmail, a ratio of 1.00 or more). */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_reporter.h"
#include "dovecot.h"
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

/* The mailbox's size (ZQ_POP3_BENCH_MAILS overrides it, to see how the
 * time grows). */
int kMails = 1000;

email_test::Dovecot *server = nullptr;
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

std::string mail(int n)
{
    return "From: Bob <bob@example.org>\r\nTo: Alice <alice@example.org>\r\nSubject: Message " + std::to_string(n) +
           "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + std::to_string(n) +
           "@example.org>\r\n\r\nA short text of mail number " + std::to_string(n) + ".\r\n";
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

/* A new user with an account of the mailbox: nothing recorded yet, an
 * empty journal (as a mailbox is read the first time). */
void addAccount(int n)
{
    const std::string name = "reader" + std::to_string(n);
    const std::u16string user(name.begin(), name.end());
    ZQ_Res_Handle u{0, 0};
    ZQ_Engine_TableUserEntry *userInfo = nullptr;
    must(ZQ_Engine_UserFind(admin, user.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, &userInfo, nullptr, &u), "user");
    must(ZQ_Engine_UserPassword(u, u"a"), "password");
    must(ZQ_Engine_UserRelease(u, ZQ_ENGINE_RELEASE_COMMIT), "user commit");
    ZQ_Res_Handle h{0, 0}, items{0, 0};
    ZQ_Engine_TableAccountEntry *info = nullptr;
    must(ZQ_Engine_AccountFind(admin, user.c_str(), "POP3", (name + "@bench").c_str(), ZQ_ENGINE_FIND_NEW, nullptr,
                               nullptr, nullptr, &info, &items, &h),
         "account");
    info->flags = ZQ_ENGINE_ACCOUNT_RECEIVES;
    const std::string port = std::to_string(server->port());
    ZQ_Engine_MessageStringAdd(items, 0x4022D000u, "127.0.0.1");
    ZQ_Engine_MessageStringAdd(items, 0x40230000u, port.c_str());
    ZQ_Engine_MessageStringAdd(items, 0x4022E000u, "alice");
    ZQ_Engine_MessageStringAdd(items, 0x4022F000u, "secret");
    ZQ_Engine_MessageStringAdd(items, 0x40232000u, "yes");
    must(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), "account commit");
}

/* Removes the account of the run: it would otherwise poll again while
 * the next run's account fetches (the virtual clock runs fast whenever
 * the engine waits), and its session would end the next run's timing. */
void removeAccount(int n)
{
    const std::string name = "reader" + std::to_string(n);
    const std::u16string user(name.begin(), name.end());
    ZQ_Res_Handle h{0, 0};
    must(ZQ_Engine_AccountFind(admin, user.c_str(), "POP3", (name + "@bench").c_str(), ZQ_ENGINE_FIND_EXACT, nullptr,
                               nullptr, nullptr, nullptr, nullptr, &h),
         "account lookup");
    must(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_DELETE), "account removal");
    runFor(1, 0);
}

void Module(benchmark::State &state)
{
    for (auto _ : state) {
        const int before = sessions;
        const auto start = std::chrono::steady_clock::now();
        addAccount(++serial);
        /* Steps of a second of the virtual clock: the module looks for due
         * accounts every 15 seconds. */
        while (sessions == before)
            runFor(1, 0);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        removeAccount(serial);
    }
    state.SetItemsProcessed(state.iterations() * kMails);
}

void Fetchmail(benchmark::State &state)
{
    const fs::path home = fs::current_path() / "fetchmail";
    fs::create_directories(home);
    const fs::path rc = home / "fetchmailrc";
    std::ofstream(rc) << "set no syslog\npoll 127.0.0.1 port " << server->port()
                      << " protocol pop3 auth password user alice password secret keep fetchall"
                         " sslproto \"\" bsmtp /dev/null\n";
    chmod(rc.c_str(), 0600);
    const std::string cmd =
        "FETCHMAILHOME=" + home.string() + " fetchmail -f " + rc.string() + " --nodetach --silent >/dev/null 2>&1";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc2 = system(cmd.c_str());
        const auto end = std::chrono::steady_clock::now();
        if (rc2 != 0) {
            state.SkipWithError("fetchmail failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kMails);
}

BENCHMARK(Module)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Fetchmail)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char **argv)
{
    const fs::path dir = fs::temp_directory_path() / ("zq_pop3_bench_" + std::to_string(getpid()));
    fs::remove_all(dir);
    const fs::path saved = fs::current_path();
    if (const char *n = getenv("ZQ_POP3_BENCH_MAILS"))
        kMails = atoi(n) > 0 ? atoi(n) : kMails;
    email_test::Dovecot dovecot(dir / "dovecot", "alice", "secret");
    server = &dovecot;
    for (int n = 1; n <= kMails; n++)
        dovecot.deliver(mail(n));
    if (!dovecot.start()) {
        fprintf(stderr, "Dovecot did not start\n");
        return 1;
    }
    startEngine(dir);

    benchmark::Initialize(&argc, argv);
    ZqBenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto module = reporter.times.find("Module/iterations:5/manual_time");
    auto fetchmail = reporter.times.find("Fetchmail/iterations:5/manual_time");
    if (module != reporter.times.end() && fetchmail != reporter.times.end() && module->second > 0)
        printf("\n1,000 mails fetched, fetchmail's time / the module's (goal at least 1.00): %.2f\n",
               fetchmail->second / module->second);

    ZQ_Engine_UserSignOff(admin);
    ZQ_Engine_ProcessShutdown();
    ZQ_Engine_Process();
    ZQ_Engine_AlertHandlerRemove(alertHandler);
    ZQ_Engine_PostProcess();
    dovecot.stop();
    fs::current_path(saved);
    fs::remove_all(dir);
    return 0;
}
