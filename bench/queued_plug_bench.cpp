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
#include <thread>
#include <vector>

#include "foundation/base/printer.h"
#include "foundation/sys/zo_thread.h"
#include "net/qpipe_sched.h"
#include "net/qplug_test_worker.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kWait{60000};

// The I/O thread with its qpipe scheduler and one loop plug per worker.
class Rig {
public:
    explicit Rig(int workers) : workers_(static_cast<size_t>(workers))
    {
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        initQPlugService();
        initLoopPlugService();
        io_ = bvIOSchedConstruct(1);
        qs_ = qPipeSchedConstruct(io_, &qflag_);
        stopFlag_ = bvIOSchedAllocQuitFlag(io_);
        for (QPlugTestWorker &w : workers_) {
            w.build(qPipePlugScheduler(qs_));
        }
        ioThread_ = std::thread([this] {
            while (!stop_.load()) {
                const uint32_t flags = bvIOSchedEventLoop(io_);
                if (flags & qflag_) {
                    processPlugQueue(qPipePlugScheduler(qs_));
                }
                bvIOSchedClearQuit(io_, flags);
            }
        });
        for (QPlugTestWorker &w : workers_) {
            w.connect(kWait);
        }
    }
    ~Rig()
    {
        const uint32_t pairs = qPlugPairsAlive();
        for (QPlugTestWorker &w : workers_) {
            w.disconnect();
        }
        const uint32_t left = pairs - static_cast<uint32_t>(workers_.size());
        while (qPlugPairsAlive() != left) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop_ = true;
        bvIOSchedQuit(io_, stopFlag_);
        [[maybe_unused]] ssize_t n = write(qs_->writeFd, "x", 1);
        ioThread_.join();
        qpipeSchedDestruct(qs_);
        bvIOSchedDestruct(io_);
    }
    std::vector<QPlugTestWorker> &workers() { return workers_; }

private:
    std::vector<QPlugTestWorker> workers_;
    BvIOSched *io_ = nullptr;
    QpipeSched *qs_ = nullptr;
    uint32_t qflag_ = 0;
    uint32_t stopFlag_ = 0;
    std::atomic<bool> stop_{false};
    std::thread ioThread_;
};

// Runs body(worker index) on one thread per worker; the wall time from the
// common start to the last finish.
template <class F>
double runWorkers(size_t count, F body)
{
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; i++) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            body(i);
        });
    }
    const auto start = Clock::now();
    go = true;
    for (std::thread &t : threads) {
        t.join();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every echo must come back, in order.
void checkOrder(benchmark::State &state, Rig &rig)
{
    for (QPlugTestWorker &w : rig.workers()) {
        if (w.outOfOrder != 0 || w.received != w.sent) {
            state.SkipWithError("echoes lost or out of order");
        }
    }
}

double percentile(std::vector<double> &samples, double p)
{
    if (samples.empty()) {
        return 0;
    }
    const size_t at = std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()));
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(at), samples.end());
    return samples[at];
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
