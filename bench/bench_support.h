// Helpers shared by the benchmark programs that compare the own code with a
// reference library: deterministic input bytes and a reporter that keeps
// each run's time for the ratio table printed after the runs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace bench_support {

inline std::vector<uint8_t> randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto &b : out) {
        b = uint8_t(rng());
    }
    return out;
}

// Real time per iteration of every run, by name, for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                // Names without the run options ("/min_time:...").
                std::string name = run.benchmark_name();
                name = name.substr(0, name.find("/min_time"));
                seconds[name] = run.real_accumulated_time / double(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace bench_support
