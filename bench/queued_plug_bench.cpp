// Worker threads reaching the I/O thread through queued plugs, in the shape
// of the server's loopback link: each worker owns a queued plug whose I/O
// side ends in a loop plug, and the I/O thread runs the event loop with a
// qpipe scheduler.
//
// BM_QPlugRoundTrip: one message out and its echo back, waited for, over
// and over: the worker -> I/O thread -> worker latency (p50, p99) with 1, 8
// and 32 workers pinging at once.
// BM_QPlugStream: every worker streams numbered messages as fast as flow
// control lets it and waits for all echoes: messages per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/base/printer.h"
#include "foundation/sys/zo_thread.h"
#include "net/qpipe_sched.h"
#include "net/qplug_test_worker.h"
#include "bench/qplug_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kWait = kQPlugRigWait;

// The I/O thread with its qpipe scheduler and one loop plug per worker.
class Rig {
public:
    explicit Rig(int workers)
    {
        qplugRigProcessSetUp();
        io_ = bvIOSchedConstruct(1);
        qs_ = qPipeSchedConstruct(io_, &qflag_);
        rig_ = std::make_unique<QPlugRig>(workers, io_, qs_, [this] {
            const uint32_t flags = bvIOSchedEventLoop(io_);
            if (flags & qflag_) {
                processPlugQueue(qPipePlugScheduler(qs_));
            }
            bvIOSchedClearQuit(io_, flags);
        });
    }
    ~Rig()
    {
        rig_.reset();
        qpipeSchedDestruct(qs_);
        bvIOSchedDestruct(io_);
    }
    std::vector<QPlugTestWorker> &workers() { return rig_->workers(); }
    bool allEchoed() { return rig_->allEchoed(); }

private:
    BvIOSched *io_ = nullptr;
    QpipeSched *qs_ = nullptr;
    uint32_t qflag_ = 0;
    std::unique_ptr<QPlugRig> rig_;
};

template <class F>
double runWorkers(size_t count, F body)
{
    return qplugRigRunWorkers(count, body);
}

// Every echo must come back, in order.
void checkOrder(benchmark::State &state, Rig &rig)
{
    if (!rig.allEchoed()) {
        state.SkipWithError("echoes lost or out of order");
    }
}

double percentile(std::vector<double> &samples, double p)
{
    return qplugRigPercentile(samples, p);
}

// 1, 8 and 32 workers, three runs each, timed by the workers' own clock.
void workerRuns(benchmark::internal::Benchmark *b)
{
    b->ArgName("workers")
        ->Arg(1)
        ->Arg(8)
        ->Arg(32)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

void BM_QPlugRoundTrip(benchmark::State &state)
{
    globalPrinterLevel = 0; // the loop plug notes every message
    const auto workers = static_cast<size_t>(state.range(0));
    const uint32_t pings = std::max<uint32_t>(400, 16000 / static_cast<uint32_t>(workers));
    Rig rig(static_cast<int>(workers));
    std::vector<std::vector<double>> perWorker(workers);
    uint64_t messages = 0;
    for (auto _ : state) {
        const double seconds = runWorkers(workers, [&](size_t i) {
            QPlugTestWorker &w = rig.workers()[i];
            for (uint32_t n = 1; n <= pings; n++) {
                const auto sent = Clock::now();
                w.sendNext(kWait);
                w.waitReceived(w.sent, kWait);
                perWorker[i].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            }
        });
        state.SetIterationTime(seconds);
        messages += pings * workers;
    }
    checkOrder(state, rig);
    std::vector<double> all;
    for (const auto &v : perWorker) {
        all.insert(all.end(), v.begin(), v.end());
    }
    state.counters["p50_us"] = percentile(all, 0.50);
    state.counters["p99_us"] = percentile(all, 0.99);
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(messages),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QPlugRoundTrip)->Apply(workerRuns);

void BM_QPlugStream(benchmark::State &state)
{
    globalPrinterLevel = 0;
    const auto workers = static_cast<size_t>(state.range(0));
    const uint32_t each = 200000 / static_cast<uint32_t>(workers);
    Rig rig(static_cast<int>(workers));
    uint64_t messages = 0;
    for (auto _ : state) {
        const double seconds = runWorkers(workers, [&](size_t i) {
            QPlugTestWorker &w = rig.workers()[i];
            for (uint32_t n = 1; n <= each; n++) {
                w.sendNext(kWait);
            }
            w.waitReceived(w.sent, kWait);
        });
        state.SetIterationTime(seconds);
        messages += static_cast<uint64_t>(each) * workers;
    }
    checkOrder(state, rig);
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(messages),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QPlugStream)->Apply(workerRuns);

} // namespace

BENCHMARK_MAIN();
