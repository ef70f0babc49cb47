/* A console reporter that keeps the real time per iteration of each
 * benchmark, for the ratios a benchmark program prints at its end: the
 * median when the runs are repeated, else the run's own. */
#ifndef BENCH_REPORTER_H
#define BENCH_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class ZqBenchReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Iteration)
                times.emplace(r.run_name.str(), r.GetAdjustedRealTime());
            else if (r.aggregate_name == "median")
                times[r.run_name.str()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

#endif
