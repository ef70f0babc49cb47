/* SMS per second through the GSM module and the engine's CPU time per SMS:
 * the engine runs the module as the host does, on a modem line that is a
 * pseudo-terminal; the simulated phone (zq_modem_sim_gsm.h) answers from a
 * child process with no added delay, so that the CPU time of this process
 * is the engine's and the module's alone. Sending: AT+CMGS, prompt, PDU,
 * +CMGS reply; receiving: +CMT with the PDU, read, decoded and handed to
 * the receive callback (the phone sends the next one when told that the
 * last one arrived).
 * A real phone takes 2.5 to 3 s per SMS; the goal is under 1 ms of the
 * engine's CPU per SMS, below 0.1% of that. Prints the CPU per SMS and its
 * share of 2.5 s at the end, and beside it what Gammu (python3-gammu, the
 * tool a user would send with instead) spends per SMS sent to a phone of
 * its own from the same simulator, with the ratio of the CPU times: the
 * median and spread of the runs (bench_reporter.h; the engine's two
 * benchmarks alternate, Gammu's runs follow them). */
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench_reporter.h"
#include "zq_free_port.h"
#include "zq_modem_sim_gsm.h"
#include "zq_process.h"
#include "zq_sms.h"
#include "zq_sms_provider.h"
#include "zq_status.h"
#include "zq_timer.h"

namespace {

namespace fs = std::filesystem;

pid_t phonePid = -1;
int toPhone = -1; /* one byte per received SMS: send the next */
ZQ_Res_Handle channel{0, 0};
int64_t sent = 0, sentFailed = 0, received = 0, receiveGoal = 0;

void must(ZQ_RS rs, const char *what)
{
    if (rs != ZQ_RSNoError) {
        fprintf(stderr, "%s: %d\n", what, rs);
        exit(1);
    }
}

void finish(void *)
{
    ZQ_Engine_ProcessFinish();
}

/* The phone: serves the pseudo-terminal's master until the parent goes. */
[[noreturn]] void phoneMain(int master, int control, bool forGammu)
{
    ModemSim sim;
    GsmPhoneCaps caps;
    caps.csms = "(0)"; /* no acknowledgements: one SMS, one fetch */
    GsmPhone phone(sim, caps);
    if (forGammu) {
        /* What Gammu asks while it connects. */
        for (const char *c : {"ATE1", "AT+CMEE=1", "AT+CSCS=\"GSM\"", "AT+CFUN=1", "AT+CMGF=0"})
            sim.on(c, {GsmPhone::kOk});
        sim.on("AT+CSCS?", {"\r\n+CSCS: \"GSM\"\r\n", GsmPhone::kOk});
        sim.on("AT+CSCS=?", {"\r\n+CSCS: (\"GSM\",\"UCS2\")\r\n", GsmPhone::kOk});
        sim.on("AT+CGMI", {"\r\nACME\r\n", GsmPhone::kOk});
        sim.on("AT+CGMM", {"\r\nG100\r\n", GsmPhone::kOk});
        sim.on("AT+CGMR", {"\r\n1.0\r\n", GsmPhone::kOk});
        sim.on("AT+CSCA?", {"\r\n+CSCA: \"+31624000000\",145\r\n", GsmPhone::kOk});
    }
    sim.output = [master](const std::string &bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = write(master, bytes.data() + at, bytes.size() - at);
            if (n > 0)
                at += static_cast<size_t>(n);
            else {
                struct pollfd p = {master, POLLOUT, 0};
                poll(&p, 1, 100);
            }
        }
    };
    for (;;) {
        struct pollfd p[2] = {{master, POLLIN, 0}, {control, POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        uint8_t buff[4096];
        if (p[0].revents & POLLIN) {
            ssize_t n = read(master, buff, sizeof buff);
            if (n > 0)
                sim.input(buff, static_cast<size_t>(n));
        }
        if (p[1].revents & (POLLIN | POLLHUP)) {
            ssize_t n = read(control, buff, sizeof buff);
            if (n <= 0)
                _exit(0);
            for (ssize_t i = 0; i < n; i++)
                phone.deliver(kDeliverHowAreYou);
        }
    }
}

void opened(void *tag, ZQ_RS rs)
{
    *static_cast<ZQ_RS *>(tag) = rs;
}

void onSent(void *, ZQ_RS rs)
{
    (rs == ZQ_RSNoError ? sent : sentFailed)++;
}

ZQ_RS onReceived(void *, ZQ_SMS_Message *, const ZQ_Engine_SMSReceived *)
{
    if (++received >= receiveGoal)
        return ZQ_RSNoError;
    char one = 1;
    if (write(toPhone, &one, 1) != 1)
        perror("phone");
    return ZQ_RSNoError;
}

/* Runs the dispatcher until the predicate holds. */
template <class F> void runUntil(F done)
{
    while (!done()) {
        ZQ_Res_Handle end;
        ZQ_Engine_TimerCreate(0, 20000, finish, nullptr, &end);
        ZQ_Engine_Process();
    }
}

/* A phone in a child process on a new pseudo-terminal; *path is the
 * system's side. The returned descriptor asks it for deliveries. */
int phoneStart(bool forGammu, pid_t *pid, std::string *path)
{
    int master = -1, slave = -1;
    char name[128] = {0};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        perror("openpty");
        exit(1);
    }
    int control[2];
    if (pipe(control) != 0) {
        perror("pipe");
        exit(1);
    }
    *pid = fork();
    if (*pid == 0) {
        close(control[1]);
        close(slave);
        phoneMain(master, control[0], forGammu);
    }
    close(control[0]);
    close(master);
    *path = name;
    /* slave is held, so that the master never sees a hang-up */
    return control[1];
}

void startEngine(const fs::path &dir, const char *module)
{
    std::string name;
    toPhone = phoneStart(false, &phonePid, &name);

    fs::create_directories(dir / "mods");
    fs::create_symlink(module, dir / "mods" / "zq_gsm_mod.so");
    fs::current_path(dir);
    std::ofstream(dir / "qvl.cfg") << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>"
                                   << zqTestHttpXml() << "<modules><directory type='string' value='"
                                   << (dir / "mods").string() << "/'/></modules><modems><lines type='string' value='phone="
                                   << name << "'/></modems><alerts><log_to_file type='bool' value='0'/>"
                                   << "<log_level type='int' value='3'/></alerts></engine></configuration>\n";
    must(ZQ_Engine_PreProcess("qvl.cfg"), "start");
    runUntil([] {
        const char *names[4];
        uint32_t n = 0;
        ZQ_Engine_SMSProviders(4, &n, names);
        return n == 1;
    });
    static const char modem[] = "phone";
    ZQ_Message_Item item = {0x40229000u, sizeof modem, modem};
    ZQ_RS result = ZQ_RSOperationPending;
    must(ZQ_Engine_SMSOpen(u"bench", "SMS GSM", "+4915112345678", 1, &item, &channel, opened, &result), "open");
    runUntil([&] { return result != ZQ_RSOperationPending; });
    must(result, "set-up");
    must(ZQ_Engine_SMSReceive(channel, onReceived, nullptr), "receive");
}

void stopEngine()
{
    ZQ_Engine_SMSClose(channel);
    ZQ_Engine_ProcessShutdown();
    ZQ_Engine_Process();
    ZQ_Engine_PostProcess();
    close(toPhone);
    kill(phonePid, SIGTERM);
    waitpid(phonePid, nullptr, 0);
}

double cpuSeconds()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/* SMS per iteration of each benchmark. */
constexpr int kBatch = 100;

/* Sends batch SMS queued at once; they go out one after the other. */
void GsmSend(benchmark::State &state)
{
    ZQ_SMS_Message sms;
    ZQ_SMS_Create(&sms, 0, 0, 0, ZQ_SMS_ENCODING_GSM7);
    ZQ_SMS_AddressSet(&sms, "+31641600986");
    ZQ_SMS_TextAdd(&sms, nullptr, 12, "How are you?", nullptr);
    const int batch = kBatch;
    double cpu = 0;
    for (auto _ : state) {
        const int64_t goal = sent + sentFailed + batch;
        const double before = cpuSeconds();
        for (int i = 0; i < batch; i++) {
            ZQ_SMS_Message copy = sms;
            must(ZQ_Engine_SMSSend(channel, u"bench", "+4915112345678", &copy, onSent, nullptr), "send");
        }
        runUntil([&] { return sent + sentFailed >= goal; });
        cpu += cpuSeconds() - before;
    }
    if (sentFailed != 0)
        state.SkipWithError("a send failed");
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["cpu_ms_per_sms"] = cpu / static_cast<double>(state.iterations() * batch) * 1e3;
}

/* Receives batch SMS, each delivered once the one before arrived. */
void GsmReceive(benchmark::State &state)
{
    const int batch = kBatch;
    double cpu = 0;
    for (auto _ : state) {
        const int64_t goal = received + batch;
        receiveGoal = goal;
        const double before = cpuSeconds();
        char one = 1;
        if (write(toPhone, &one, 1) != 1)
            perror("phone");
        runUntil([&] { return received >= goal; });
        cpu += cpuSeconds() - before;
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["cpu_ms_per_sms"] = cpu / static_cast<double>(state.iterations() * batch) * 1e3;
}

/* Gammu sending the same SMS to a phone of its own: CPU and wall seconds
 * per SMS of the sends alone; false when Gammu could not run. */
bool gammuSend(int count, double *cpu, double *wall)
{
    pid_t pid;
    std::string path;
    int control = phoneStart(true, &pid, &path);
    const std::string command = std::string("/usr/bin/python3 ") + ZQ_GAMMU_SEND + " " + path + " " +
                                std::to_string(count) + " 2>/dev/null";
    FILE *out = popen(command.c_str(), "r");
    bool ok = out != nullptr && fscanf(out, "%lf %lf", cpu, wall) == 2;
    if (out != nullptr)
        ok = pclose(out) == 0 && ok;
    close(control);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    *cpu /= count;
    *wall /= count;
    return ok;
}

/* Gammu sends this many SMS per run; its runs come after the engine's
 * benchmarks (a run takes a minute or more, and the engine's phone line
 * must not sit unserved that long between them). */
constexpr int kGammuBatch = 10;

/* The process's CPU time is the engine's and the module's (the phone is a
 * child process). */
BENCHMARK(GsmSend)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(GsmReceive)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    fs::path dir = fs::temp_directory_path() / ("zq_gsm_bench_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::path saved = fs::current_path();
    startEngine(dir, ZQ_GSM_MODULE_PATH);

    zqBenchInit(&argc, argv);
    ZqBenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nThe engine's CPU per SMS, and its share of a real phone's 2.5 s per SMS (goal: under 1 ms, 0.1%%):\n");
    for (const char *name : {"GsmSend", "GsmReceive"}) {
        auto c = reporter.cpu.find(std::string(name) + "/process_time/real_time");
        if (c == reporter.cpu.end())
            continue;
        /* CPU time per iteration in ms (the benchmarks' unit), kBatch SMS each. */
        std::vector<double> perSms;
        for (double t : c->second)
            perSms.push_back(t / kBatch);
        auto [lo, hi] = std::minmax_element(perSms.begin(), perSms.end());
        const double m = ZqBenchReporter::median(perSms);
        printf("  %-10s %.3f ms (spread %.3f-%.3f over %zu runs)  %.4f%%%s\n", name, m, *lo, *hi, perSms.size(),
               m / 2500 * 100, m < 1 ? "" : "  MISSED");
    }
    /* Gammu's runs, as many as the engine's, as times per kBatch SMS like
     * the engine's iterations (ms). */
    const std::string gammu = "Gammu", engine = "GsmSend/process_time/real_time";
    for (size_t i = 0; i < reporter.all[engine].size(); i++) {
        double cpu = 0, wall = 0;
        if (!gammuSend(kGammuBatch, &cpu, &wall))
            break;
        reporter.cpu[gammu].push_back(cpu * kBatch * 1e3);
        reporter.all[gammu].push_back(wall * kBatch * 1e3);
    }
    printf("Sending beside Gammu (python3-gammu) on the same simulated phone, Gammu / the engine:\n");
    reporter.cpuRatio("CPU per SMS ", gammu, engine);
    reporter.ratio("time per SMS", gammu, engine);

    stopEngine();
    fs::current_path(saved);
    fs::remove_all(dir);
    return 0;
}
