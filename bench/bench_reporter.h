/* The benches' one way to repeat and compare: a console reporter that keeps
 * the real and CPU time per iteration of every repetition of each
 * benchmark, and prints a ratio as the median and spread of the per-run
 * ratios of alternating runs.
 *
 *   zqBenchInit(&argc, argv);          // 3 repetitions, interleaved
 *   ZqBenchReporter reporter;
 *   benchmark::RunSpecifiedBenchmarks(&reporter);
 *   reporter.ratio("label", "theirs/name", "ours/name", 1.0);
 *
 * Interleaving the repetitions of all benchmarks makes the two sides of a
 * ratio alternate instead of running back to back.
 *
 * A benchmark whose CPU time is not its thread's own reports it in
 * seconds per iteration (benchmark::Counter::kAvgIterations): as the
 * counter "cpu_time" when that stands for its whole CPU time (every thread
 * of the process, or a child process's), or as "child_cpu" for the CPU
 * time of child processes that is added to its thread's. */
#ifndef BENCH_REPORTER_H
#define BENCH_REPORTER_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

class ZqBenchReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            const std::string name = r.run_name.str();
            all[name].push_back(r.GetAdjustedRealTime());
            const double unit = benchmark::GetTimeUnitMultiplier(r.time_unit);
            auto own = r.counters.find("cpu_time"), child = r.counters.find("child_cpu");
            double cpuTime = own != r.counters.end() ? own->second.value * unit : r.GetAdjustedCPUTime();
            if (child != r.counters.end())
                cpuTime += child->second.value * unit;
            cpu[name].push_back(cpuTime);
            times[name] = median(all[name]);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    /* Median of a set of values (the mean of the two middle ones). */
    static double median(std::vector<double> v)
    {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    /* The per-run ratios numerator[i] / denominator[i] over the runs both
     * have (empty when either is missing or a time is zero). */
    std::vector<double> ratios(const std::string &numerator, const std::string &denominator,
                               const std::map<std::string, std::vector<double>> &from) const
    {
        std::vector<double> out;
        auto n = from.find(numerator), d = from.find(denominator);
        if (n == from.end() || d == from.end())
            return out;
        for (size_t i = 0; i < n->second.size() && i < d->second.size(); i++)
            if (n->second[i] > 0 && d->second[i] > 0)
                out.push_back(n->second[i] / d->second[i]);
        return out;
    }

    /* Prints "label: median M (spread LO-HI over N runs), goal G" for the
     * ratio of two benchmarks' real times (a goal <= 0 prints none). Returns
     * the median, 0 when the runs are missing. */
    double ratio(const char *label, const std::string &numerator, const std::string &denominator,
                 double goal = 0) const
    {
        return printRatio(label, ratios(numerator, denominator, all), goal);
    }

    /* The same for the CPU times the benchmarks report. */
    double cpuRatio(const char *label, const std::string &numerator, const std::string &denominator,
                    double goal = 0) const
    {
        return printRatio(label, ratios(numerator, denominator, cpu), goal);
    }

    static double printRatio(const char *label, const std::vector<double> &r, double goal)
    {
        if (r.empty()) {
            printf("  %s: no runs\n", label);
            return 0;
        }
        double m = median(r);
        auto [lo, hi] = std::minmax_element(r.begin(), r.end());
        printf("  %s: %.2f (spread %.2f-%.2f over %zu runs)", label, m, *lo, *hi, r.size());
        if (goal > 0)
            printf(", goal at least %.2f%s", goal, m >= goal ? "" : "  MISSED");
        printf("\n");
        return m;
    }

    /* Median real time per iteration of each benchmark by run name. */
    std::map<std::string, double> times;
    /* Every repetition's real and CPU time, in the order they ran. */
    std::map<std::string, std::vector<double>> all, cpu;
};

/* benchmark::Initialize with the benches' defaults first, so that the
 * command line's own flags win: every benchmark repeated ZQ_BENCH_RUNS
 * times (default runs), the repetitions of all benchmarks interleaved,
 * and, with minSeconds > 0, each repetition that long at least (short
 * blocks, for sides that should alternate often). */
inline void zqBenchInit(int *argc, char **argv, int runs = 3, double minSeconds = 0)
{
    const char *env = getenv("ZQ_BENCH_RUNS");
    static std::string reps = "--benchmark_repetitions=" + std::to_string(env && atoi(env) > 0 ? atoi(env) : runs);
    static std::string inter = "--benchmark_enable_random_interleaving=true";
    static std::string minTime = "--benchmark_min_time=" + std::to_string(minSeconds);
    static std::vector<char *> args;
    args.assign(argv, argv + *argc);
    std::vector<char *> defaults{reps.data(), inter.data()};
    if (minSeconds > 0)
        defaults.push_back(minTime.data());
    args.insert(args.begin() + (*argc > 0 ? 1 : 0), defaults.begin(), defaults.end());
    args.push_back(nullptr);
    int n = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&n, args.data());
    for (int i = 0; i <= n; i++)
        argv[i] = args[i];
    *argc = n;
}

#endif
