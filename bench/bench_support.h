// Helpers shared by the benchmark programs that compare the own code with a
// reference library: deterministic input bytes, a reporter that keeps each
// run's time for the ratio table printed after the runs, and paired trials.
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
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

// ---- paired trials ----
//
// On a machine shared with other work the load drifts by tens of percent
// within seconds, so two sides timed one after the other compare the load
// as much as the code. Paired trials run the sides in alternation (a, b, a,
// b, ...), take the ratio of each pair, and report the median and range of
// those ratios: drift slower than one pair cancels out.

// The figures of one trial (a cost per operation, a rate...), in the order
// the caller names them.
using TrialFigures = std::vector<double>;
using Trial = std::function<TrialFigures()>;

struct PairedFigure {
    double a;       // median of side a
    double b;       // median of side b
    double median;  // of the per-pair ratios a / b
    double low;
    double high;
};

inline double medianOf(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// At least 11 pairs after one warm-up run of each side; one PairedFigure per
// figure of the trials.
inline std::vector<PairedFigure> pairedTrials(const Trial &a, const Trial &b, int pairs = 11)
{
    a();
    b();
    std::vector<TrialFigures> as;
    std::vector<TrialFigures> bs;
    for (int i = 0; i < pairs; ++i) {
        as.push_back(a());
        bs.push_back(b());
    }
    std::vector<PairedFigure> out;
    for (size_t f = 0; f < as[0].size(); ++f) {
        std::vector<double> av, bv, ratios;
        for (int i = 0; i < pairs; ++i) {
            av.push_back(as[size_t(i)][f]);
            bv.push_back(bs[size_t(i)][f]);
            ratios.push_back(bs[size_t(i)][f] != 0 ? as[size_t(i)][f] / bs[size_t(i)][f] : 0);
        }
        out.push_back({medianOf(av), medianOf(bv), medianOf(ratios),
                       *std::min_element(ratios.begin(), ratios.end()),
                       *std::max_element(ratios.begin(), ratios.end())});
    }
    return out;
}

inline void printPairedHeader(const char *what, const char *a, const char *b)
{
    std::printf("\nPaired trials, %s (a = %s, b = %s; ratio a/b per pair)\n", what, a, b);
    std::printf("%-34s %-16s %12s %12s %8s %17s\n", "case", "figure", "a", "b", "median",
                "range");
}

inline void printPaired(const std::string &label, const char *figure, const PairedFigure &p)
{
    std::printf("%-34s %-16s %12.4g %12.4g %8.3f %8.3f-%-8.3f\n", label.c_str(), figure, p.a, p.b,
                p.median, p.low, p.high);
}

// Nanoseconds per call of fn, timed over at least minSeconds of calls.
template <typename Fn>
double nsPerCall(Fn &&fn, double minSeconds = 0.05)
{
    using Clock = std::chrono::steady_clock;
    size_t batch = 16;
    size_t calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (size_t i = 0; i < batch; ++i) {
            fn();
        }
        calls += batch;
        batch *= 2;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < minSeconds);
    return elapsed * 1e9 / double(calls);
}

// CPU time of another thread so far, in seconds.
inline double threadCpuSeconds(pthread_t thread)
{
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The process's resident memory, in bytes (0 when /proc cannot tell).
inline size_t residentBytes()
{
    long pages = 0;
    long resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        fclose(f);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace bench_support
