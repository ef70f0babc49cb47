/* Sending 1,000 mails to one aiosmtpd: the SMTP module sending them
 * through one "SMTP" account (the engine's send calls, one held connection
 * reused from mail to mail), beside clients that also keep one connection
 * sending the same mails to the same server: Python's smtplib
 * (smtplib_send.py beside this file) and Postfix's load generator
 * smtp-source with one session (-s 1 -d; ZQ_SMTP_SOURCE names the program,
 * default /usr/sbin/smtp-source; bench/smtp/run.sh unpacks it). msmtp
 * sending the same mails is a row of its own, labelled "one process per
 * mail": it is run directly (no shell), once per mail, as a site would call
 * it. Each ratio (their time / the module's) is printed as the median and
 * spread of alternating runs (goal for the one-connection clients: at
 * least 1.00). Beside it, one mail of a 4 MiB text written in one write
 * and the same text in 64 KiB writes (goal: the one write costs no more
 * than 1.25 times the pieces: the cost of a send does not depend on how
 * the caller cuts its writes). */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_reporter.h"
#include "zq_free_port.h"
#include "smtp_peer.h"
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

constexpr int kMails = 1000;
constexpr char kAddress[] = "alice@example.org";

smtp_test::SmtpPeer *server = nullptr;
ZQ_Res_Handle admin{0, 0}, account{0, 0};

void finish(void *)
{
    ZQ_Engine_ProcessFinish();
}

void must(ZQ_RS rs, const char *what)
{
    if (rs != ZQ_RSNoError) {
        fprintf(stderr, "%s: %s\n", what, ZQ_RS_ToString(rs));
        exit(1);
    }
}

std::u16string text(int n)
{
    std::string t = "Message number " + std::to_string(n) + " of the bench.\r\nA second line of text.\r\n";
    return std::u16string(t.begin(), t.end());
}

/* The mails of one run, sent one after the other from the completions. */
struct Run {
    int sent = 0;
    int step = 0;
    ZQ_RS failure = ZQ_RSNoError;
    ZQ_Res_Handle send{0, 0};
    std::u16string body;
};

void next(void *tag, ZQ_RS rs)
{
    Run *r = static_cast<Run *>(tag);
    if (rs != ZQ_RSNoError) {
        r->failure = rs;
        ZQ_Engine_ProcessFinish();
        return;
    }
    switch (r->step) {
    case 0: {
        if (r->sent == kMails) {
            ZQ_Engine_ProcessFinish();
            return;
        }
        const std::string subject = "Bench " + std::to_string(r->sent + 1);
        const std::u16string s(subject.begin(), subject.end());
        r->step = 1;
        rs = ZQ_Engine_AccountSendStart(account, "bob@example.net", s.c_str(), "text/plain", &r->send, next, r);
        break;
    }
    case 1:
        r->body = text(r->sent + 1);
        r->step = 2;
        rs = ZQ_Engine_AccountSendText(r->send, static_cast<uint32_t>(r->body.size()), r->body.c_str(), next, r);
        break;
    default:
        r->step = 0;
        r->sent++;
        rs = ZQ_Engine_AccountSendFinish(r->send, next, r);
        break;
    }
    if (rs != ZQ_RSNoError) {
        r->failure = rs;
        ZQ_Engine_ProcessFinish();
    }
}

void startEngine(const fs::path &dir)
{
    fs::create_directories(dir / "mods");
    for (const char *m : {ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_RULE_MODULE, ZQ_JOURNAL_MODULE,
                          ZQ_QUEUE_MODULE, ZQ_FILE_MODULE, ZQ_SMTP_MODULE})
        fs::create_symlink(m, dir / "mods" / fs::path(m).filename());
    std::ofstream(dir / "qvl.cfg") << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>"
                                   << zqTestHttpXml() << "<modules><directory type='string' value='"
                                   << (dir / "mods").string()
                                   << "/'/></modules><alerts><log_to_file type='bool' value='0'/></alerts>"
                                      "</engine><module><database><file type='string' value='smtp.db'/>"
                                      "</database><users><admin_password type='wstring' value='secret'/></users>"
                                      "</module></configuration>\n";
    fs::current_path(dir);
    must(ZQ_Engine_PreProcess("qvl.cfg"), "start");
    ZQ_Res_Handle timer;
    ZQ_Engine_TimerCreate(1, 0, finish, nullptr, &timer);
    ZQ_Engine_Process();
    must(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"Administrator", u"secret", &admin, nullptr), "sign-on");
    ZQ_Res_Handle u{0, 0};
    ZQ_Engine_TableUserEntry *userInfo = nullptr;
    must(ZQ_Engine_UserFind(admin, u"alice", ZQ_ENGINE_FIND_NEW, nullptr, &userInfo, nullptr, &u), "user");
    must(ZQ_Engine_UserPassword(u, u"a"), "password");
    must(ZQ_Engine_UserRelease(u, ZQ_ENGINE_RELEASE_COMMIT), "user commit");
    ZQ_Res_Handle h{0, 0}, items{0, 0};
    ZQ_Engine_TableAccountEntry *info = nullptr;
    must(ZQ_Engine_AccountFind(admin, u"alice", "SMTP", kAddress, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                               &info, &items, &h),
         "account");
    info->flags = ZQ_ENGINE_ACCOUNT_SENDS;
    const std::string port = std::to_string(server->port());
    ZQ_Engine_MessageStringAdd(items, 0x4022D000u, "127.0.0.1");
    ZQ_Engine_MessageStringAdd(items, 0x40230000u, port.c_str());
    ZQ_Engine_MessageStringAdd(items, 0x40240000u, kAddress);
    ZQ_Engine_MessageUnicodeAdd(items, 0x40241002u, u"Alice Example");
    ZQ_Engine_MessageStringAdd(items, 0x40243000u, "no");
    must(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), "account commit");
    must(ZQ_Engine_AccountFind(admin, u"alice", "SMTP", kAddress, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                               nullptr, nullptr, &account),
         "account");
}

void Module(benchmark::State &state)
{
    for (auto _ : state) {
        Run run;
        const auto start = std::chrono::steady_clock::now();
        next(&run, ZQ_RSNoError);
        ZQ_Engine_Process();
        const auto end = std::chrono::steady_clock::now();
        if (run.failure != ZQ_RSNoError || run.sent != kMails) {
            state.SkipWithError(ZQ_RS_ToString(run.failure));
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kMails);
}

/* The same mails as the module writes them, for the other clients. */
void writeMails(const fs::path &dir)
{
    fs::create_directories(dir);
    for (int n = 1; n <= kMails; n++) {
        const std::u16string t = text(n);
        std::ofstream(dir / (std::to_string(n) + ".eml"), std::ios::binary)
            << "From: =?ISO-8859-1?B?QWxpY2UgRXhhbXBsZQ==?= <alice@example.org>\r\nTo: <bob@example.net>\r\n"
               "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <"
            << n << ".bench@example.org>\r\nMime-Version: 1.0\r\n"
               "Content-Type: multipart/mixed;\r\n   boundary=\"b0123456789\"\r\n"
               "Subject: =?ISO-8859-1?B?QmVuY2g=?= "
            << n << "\r\n\r\nThis is a multi-part message\r\n\r\n--b0123456789\r\n"
               "Content-Type: text/plain;\r\n   charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            << std::string(t.begin(), t.end()) << "\r\n--b0123456789--\r\n";
    }
}

/* Runs a program directly (no shell) with its standard input from a file
 * (none: /dev/null) and its standard output into *out (none: dropped);
 * true when it exits with status 0. */
bool runProgram(const std::vector<std::string> &args, const std::string &input, std::string *out = nullptr)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (out != nullptr && pipe(pipeFds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    if (out != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out != nullptr) {
        close(pipeFds[1]);
        char buff[256];
        ssize_t n;
        while (err == 0 && (n = read(pipeFds[0], buff, sizeof buff)) > 0)
            out->append(buff, static_cast<size_t>(n));
        close(pipeFds[0]);
    }
    int status = 0;
    return err == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::path mailDir()
{
    return fs::current_path() / "mails";
}

void Msmtp(benchmark::State &state)
{
    const std::vector<std::string> args = {"/usr/bin/msmtp", "--host=127.0.0.1",
                                           "--port=" + std::to_string(server->port()), "--from=alice@example.org",
                                           "--auth=off", "--tls=off", "bob@example.net"};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int n = 1; n <= kMails; n++) {
            if (!runProgram(args, (mailDir() / (std::to_string(n) + ".eml")).string())) {
                state.SkipWithError("msmtp failed");
                return;
            }
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kMails);
}

/* Python's smtplib over one connection; the time is the one the script
 * measures, from its connect to the end of its QUIT (its start-up and its
 * reading of the files do not count). */
void Smtplib(benchmark::State &state)
{
    for (auto _ : state) {
        std::string out;
        if (!runProgram({"/usr/bin/python3", SMTPLIB_SEND, "127.0.0.1", std::to_string(server->port()),
                         mailDir().string(), std::to_string(kMails)},
                        "", &out) ||
            atof(out.c_str()) <= 0) {
            state.SkipWithError("smtplib_send.py failed");
            return;
        }
        state.SetIterationTime(atof(out.c_str()));
    }
    state.SetItemsProcessed(state.iterations() * kMails);
}

std::string smtpSource()
{
    const char *p = getenv("ZQ_SMTP_SOURCE");
    return p != nullptr && p[0] != 0 ? p : "/usr/sbin/smtp-source";
}

/* Postfix's smtp-source, one session sending all the mails over it; the
 * time is the program's run (a C program: its start is small beside 1,000
 * mails). It sends the first mail's text each time, lines ending in LF in
 * its file, CR LF on the wire. */
void SmtpSource(benchmark::State &state)
{
    const fs::path message = fs::current_path() / "smtp-source.eml";
    {
        std::ifstream in(mailDir() / "1.eml", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        std::ofstream(message, std::ios::binary) << text;
    }
    const std::vector<std::string> args = {smtpSource(),
                                           "-s", "1", "-d", "-m", std::to_string(kMails),
                                           "-M", "localhost", "-f", "alice@example.org", "-t", "bob@example.net",
                                           "-F", message.string(), "127.0.0.1:" + std::to_string(server->port())};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!runProgram(args, "")) {
            state.SkipWithError("smtp-source failed");
            return;
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kMails);
}

/* One mail of a 4 MiB text, in writes of `piece` units. */
struct BigRun {
    std::u16string text;
    size_t piece = 0, at = 0;
    int step = 0;
    ZQ_RS failure = ZQ_RSNoError;
    ZQ_Res_Handle send{0, 0};
};

void bigNext(void *tag, ZQ_RS rs)
{
    BigRun *r = static_cast<BigRun *>(tag);
    if (rs == ZQ_RSNoError) {
        if (r->step == 0) {
            r->step = 1;
            rs = ZQ_Engine_AccountSendStart(account, "bob@example.net", u"Big", "text/plain", &r->send, bigNext, r);
        } else if (r->at < r->text.size()) {
            const size_t n = std::min(r->piece, r->text.size() - r->at);
            r->at += n;
            rs = ZQ_Engine_AccountSendText(r->send, static_cast<uint32_t>(n), r->text.data() + r->at - n, bigNext, r);
        } else if (r->step == 1) {
            r->step = 2;
            rs = ZQ_Engine_AccountSendFinish(r->send, bigNext, r);
        } else {
            ZQ_Engine_ProcessFinish();
            return;
        }
    }
    if (rs != ZQ_RSNoError) {
        r->failure = rs;
        ZQ_Engine_ProcessFinish();
    }
}

void BigText(benchmark::State &state)
{
    std::u16string text;
    while (text.size() < (4u << 20) / 2)
        text += u"A line of a long text, written in one go or in pieces.\r\n";
    for (auto _ : state) {
        BigRun run;
        run.text = text;
        run.piece = state.range(0) != 0 ? static_cast<size_t>(state.range(0)) : text.size();
        const auto start = std::chrono::steady_clock::now();
        bigNext(&run, ZQ_RSNoError);
        ZQ_Engine_Process();
        const auto end = std::chrono::steady_clock::now();
        if (run.failure != ZQ_RSNoError) {
            state.SkipWithError(ZQ_RS_ToString(run.failure));
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

BENCHMARK(Module)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Smtplib)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SmtpSource)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Msmtp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BigText)->Arg(0)->Arg(32768)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char **argv)
{
    const fs::path dir = fs::temp_directory_path() / ("zq_smtp_bench_" + std::to_string(getpid()));
    fs::remove_all(dir);
    const fs::path saved = fs::current_path();
    smtp_test::SmtpPeer peer(dir / "peer");
    server = &peer;
    if (!peer.start()) {
        fprintf(stderr, "aiosmtpd did not start\n");
        return 1;
    }
    startEngine(dir);

    writeMails(mailDir());
    if (access(smtpSource().c_str(), X_OK) != 0)
        fprintf(stderr, "%s not found: its row fails (bench/smtp/run.sh unpacks it)\n", smtpSource().c_str());

    zqBenchInit(&argc, argv);
    ZqBenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const std::string module = "Module/iterations:1/manual_time";
    printf("\n1,000 mails to the same aiosmtpd, their time / the module's (%zu mails kept):\n", peer.count());
    reporter.ratio("smtplib, one connection", "Smtplib/iterations:1/manual_time", module, 1.0);
    reporter.ratio("smtp-source -s 1 -d, one connection", "SmtpSource/iterations:1/manual_time", module, 1.0);
    reporter.ratio("msmtp, one process per mail", "Msmtp/iterations:1/manual_time", module);
    printf("4 MiB of text in one write / in 64 KiB writes (at most 1.25 is the goal):\n");
    reporter.ratio("one write / pieces", "BigText/0/iterations:3/manual_time", "BigText/32768/iterations:3/manual_time");

    ZQ_Engine_AccountRelease(account, ZQ_ENGINE_RELEASE_ABANDON);
    ZQ_Engine_UserSignOff(admin);
    ZQ_Engine_ProcessShutdown();
    ZQ_Engine_Process();
    ZQ_Engine_PostProcess();
    peer.stop();
    fs::current_path(saved);
    fs::remove_all(dir);
    return 0;
}
