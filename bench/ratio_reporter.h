// The console report of a benchmark program that also prints, after the table, the ratio of an engine
// benchmark's time to its reference's.
#ifndef PLENWOOD_BENCH_RATIO_REPORTER_H
#define PLENWOOD_BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

namespace bytes_bench {

// Keeps each benchmark's time per iteration so the ratios can be printed at the end; the names are padded
// to the widths given.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(int engineWidth, int referenceWidth)
        : engineWidth_(engineWidth), referenceWidth_(referenceWidth)
    {
    }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    void printRatio(const char* engine, const char* reference) const
    {
        const auto e = times_.find(engine);
        const auto r = times_.find(reference);
        if (e != times_.end() && r != times_.end() && r->second > 0)
            printf("%-*s / %-*s = %.2f\n", engineWidth_, engine, referenceWidth_, reference,
                   e->second / r->second);
    }

private:
    int engineWidth_;
    int referenceWidth_;
    std::map<std::string, double> times_;
};

} // namespace bytes_bench

#endif
