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
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/base/printer.h"
#include "foundation/sys/zo_thread.h"
#include "net/loop_plug.h"
#include "net/net_plug_service.h"
#include "net/qpipe_sched.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Worker {
    NetPlug *ex = nullptr;
    ZoHandle handle = 0;
    std::mutex m;
    std::condition_variable cv;
    bool connected = false;
    bool blocked = false;
    uint32_t received = 0;

    static int onData(void *opaque, PlugBuff *)
    {
        auto *w = static_cast<Worker *>(opaque);
        std::lock_guard<std::mutex> lock(w->m);
        w->received++;
        w->cv.notify_one();
        return NETPLUG_SEND_OK;
    }
    static int onFlow(void *opaque, uint32_t on)
    {
        auto *w = static_cast<Worker *>(opaque);
        std::lock_guard<std::mutex> lock(w->m);
        w->blocked = (on & 1) == 0;
        w->cv.notify_one();
        return 0;
    }
    static void onDisconnect(void *, uint8_t) {}
    static int onConnect(void *opaque, int phase)
    {
        auto *w = static_cast<Worker *>(opaque);
        std::lock_guard<std::mutex> lock(w->m);
        w->connected = phase == NETPLUG_CONNECT_COMPLETE;
        w->cv.notify_one();
        return 0;
    }

    // One message out under the pair's lock, as a worker of the server
    // does; a full queue blocks the next send until flow comes back.
    bool send(uint32_t seq)
    {
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return !blocked; });
        }
        PlugBuff b{};
        netPlugAllocBuff(&b, 64, 64 + 64);
        netPlugAppendBuff(&b, &seq, sizeof(seq));
        if (qPlugLock(handle, QPLUG_HOLDER_SYNC_WRITE) == nullptr) {
            netPlugReleaseBuff(&b);
            return false;
        }
        const int r = netPlugSendData(ex, &b);
        if (r == NETPLUG_SEND_QUEUED) {
            std::lock_guard<std::mutex> lock(m);
            blocked = true;
        }
        qPlugUnlock(handle);
        netPlugReleaseBuff(&b);
        return r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED;
    }
    void waitReceived(uint32_t count)
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return received >= count; });
    }
};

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
        for (Worker &w : workers_) {
            w.ex = QPlugConstruct(nullptr, nullptr);
            netPlugAttachCallbacks(w.ex, &w, Worker::onData, Worker::onFlow, Worker::onDisconnect,
                                   Worker::onConnect, nullptr);
            w.handle = qPlugContext(w.ex);
            NetPlug *ey = nullptr;
            QPlugGetDestPlug(w.ex, &ey);
            QPlugConfigureParms(ey, qPipePlugScheduler(qs_), nullptr, QPLUG_BIND_PARM_LOOPBACK);
            NetPlug *slot = ey->peer;
            loopPlugConstruct(nullptr, &slot);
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
        for (Worker &w : workers_) {
            qPlugLock(w.handle, QPLUG_HOLDER_SYNC_WRITE);
            netPlugConnect(w.ex);
            qPlugUnlock(w.handle);
            std::unique_lock<std::mutex> lock(w.m);
            w.cv.wait(lock, [&] { return w.connected; });
        }
    }
    ~Rig()
    {
        const uint32_t pairs = qPlugPairsAlive();
        for (Worker &w : workers_) {
            qPlugLock(w.handle, QPLUG_HOLDER_SYNC_WRITE);
            netPlugDisconnect(w.ex, NETPLUG_CAUSE_NORMAL);
            qPlugUnlock(w.handle);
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
    std::vector<Worker> &workers() { return workers_; }

private:
    std::vector<Worker> workers_;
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

double percentile(std::vector<double> &samples, double p)
{
    if (samples.empty()) {
        return 0;
    }
    const size_t at = std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()));
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(at), samples.end());
    return samples[at];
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
            Worker &w = rig.workers()[i];
            const uint32_t base = w.received;
            for (uint32_t n = 1; n <= pings; n++) {
                const auto sent = Clock::now();
                w.send(n);
                w.waitReceived(base + n);
                perWorker[i].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            }
        });
        state.SetIterationTime(seconds);
        messages += pings * workers;
    }
    std::vector<double> all;
    for (const auto &v : perWorker) {
        all.insert(all.end(), v.begin(), v.end());
    }
    state.counters["p50_us"] = percentile(all, 0.50);
    state.counters["p99_us"] = percentile(all, 0.99);
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(messages),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QPlugRoundTrip)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_QPlugStream(benchmark::State &state)
{
    globalPrinterLevel = 0;
    const auto workers = static_cast<size_t>(state.range(0));
    const uint32_t each = 200000 / static_cast<uint32_t>(workers);
    Rig rig(static_cast<int>(workers));
    uint64_t messages = 0;
    for (auto _ : state) {
        const double seconds = runWorkers(workers, [&](size_t i) {
            Worker &w = rig.workers()[i];
            const uint32_t base = w.received;
            for (uint32_t n = 1; n <= each; n++) {
                w.send(n);
            }
            w.waitReceived(base + each);
        });
        state.SetIterationTime(seconds);
        messages += static_cast<uint64_t>(each) * workers;
    }
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(messages),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QPlugStream)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
