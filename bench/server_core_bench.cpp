// Worker threads reaching loop plugs on the I/O thread: through the server
// core's event loop (session processor, connection manager, consoles and
// timers on the same scheduler) beside the bare qpipe loop of the queued
// plug benchmark. Goal: the core keeps at least 0.8 of the bare rate.
//
// BM_RoundTrip/core:0 bare loop, core:1 the core's loop; workers 1 and 8.
// Each worker sends one message, waits for its echo, and again: the
// worker -> I/O thread -> worker latency (p50, p99) and round trips/s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "bench/qplug_rig.h"
#include "foundation/base/printer.h"
#include "mechs/zo_stat.h"
#include "net/tcp_plug.h"
#include "server/server_core.h"

namespace {

using Clock = std::chrono::steady_clock;

// The scheduler, with either a server core on it or a bare qpipe, and the
// workers' rig on top.
class Rig {
public:
    Rig(bool useCore, int workers)
    {
        qplugRigProcessSetUp();
        initTcpPlugService();
        io_ = bvIOSchedConstruct(1);
        std::function<void()> turn;
        if (useCore) {
            core_ = serverCoreConstruct(io_);
            qs_ = core_->qpipeScheduler;
            turn = [this] { bvIOSchedClearQuit(io_, zoServerCoreEventLoop(core_)); };
        } else {
            qs_ = qPipeSchedConstruct(io_, &qflag_);
            turn = [this] {
                const uint32_t flags = bvIOSchedEventLoop(io_);
                if (flags & qflag_) {
                    processPlugQueue(qPipePlugScheduler(qs_));
                }
                bvIOSchedClearQuit(io_, flags);
            };
        }
        rig_ = std::make_unique<QPlugRig>(workers, io_, qs_, turn);
    }
    ~Rig()
    {
        rig_.reset();
        if (core_ != nullptr) {
            serverCoreDestruct(core_);
            zoStatisticsShutdown();
        } else {
            qpipeSchedDestruct(qs_);
        }
        bvIOSchedDestruct(io_);
    }
    QPlugRig &rig() { return *rig_; }

private:
    BvIOSched *io_ = nullptr;
    ServerCore *core_ = nullptr;
    QpipeSched *qs_ = nullptr;
    uint32_t qflag_ = 0;
    std::unique_ptr<QPlugRig> rig_;
};

void BM_RoundTrip(benchmark::State &state)
{
    globalPrinterLevel = 0; // the loop plug notes every message
    const bool useCore = state.range(0) != 0;
    const auto workers = static_cast<size_t>(state.range(1));
    const uint32_t pings = std::max<uint32_t>(500, 16000 / static_cast<uint32_t>(workers));
    Rig setup(useCore, static_cast<int>(workers));
    QPlugRig &rig = setup.rig();
    std::vector<std::vector<double>> perWorker(workers);
    uint64_t trips = 0;
    for (auto _ : state) {
        state.SetIterationTime(qplugRigRunWorkers(workers, [&](size_t i) {
            QPlugTestWorker &w = rig.workers()[i];
            for (uint32_t n = 0; n < pings; n++) {
                const auto sent = Clock::now();
                w.sendNext(kQPlugRigWait);
                w.waitReceived(w.sent, kQPlugRigWait);
                perWorker[i].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            }
        }));
        trips += pings * workers;
    }
    if (!rig.allEchoed()) {
        state.SkipWithError("echoes lost or out of order");
    }
    std::vector<double> all;
    for (const auto &v : perWorker) {
        all.insert(all.end(), v.begin(), v.end());
    }
    state.counters["p50_us"] = qplugRigPercentile(all, 0.50);
    state.counters["p99_us"] = qplugRigPercentile(all, 0.99);
    state.counters["trips/s"] =
        benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoundTrip)
    ->ArgNames({"core", "workers"})
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
