// Worker threads doing request/reply commands with the synchronous command
// API: a client processor and a server processor on one I/O thread, joined
// by a framed TCP link on loopback; the server offers a raw service served
// by the worker pool.
//
// BM_SyncCmdExecute: 8 threads doing syncCmdExecute round trips at once.
// Reports the round trip p50/p99, the hand-over (session arrival on the I/O
// thread to the handler's start on a pool worker) p50/p99, and the p99
// ratio to a bare queued-plug round trip measured on the same I/O thread
// (BM_QPlugRoundTrip with 8 workers runs beside it in this program).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_thread.h"
#include "mechs/handle_police.h"
#include "net/qpipe_sched.h"
#include "net/qplug_test_worker.h"
#include "net/tcp_listener.h"
#include "net/tcp_plug.h"
#include "net/zo_ica.h"
#include "session/sync_api.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kWait{60000};
constexpr size_t kThreads = 8;
// Rounds for each thread in one iteration, so an iteration makes 8 x 400 = 3,200 round trips and
// the three registered below make 9,600.
constexpr uint32_t kRounds = 400;

double micros(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// Takes the vector by value because nth_element reorders it. The rank is p * size rounded down:
// 2,000 samples at p = 0.50 give index 1,000, the upper of the two middle values.
double quantile(std::vector<double> v, double p)
{
    // Without this return, size() - 1 below would wrap around on an empty vector.
    if (v.empty()) {
        return 0;
    }
    // The clamp matters for p = 1, where p * size is one past the last element.
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * v.size()));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
    return v[at];
}

// Allocated by construct when a command arrives, carried as the command's opaque pointer and
// deleted by handle.
struct Arrival {
    Clock::time_point at;
};

class Rig {
public:
    Rig()
    {
        // The list mutex has to exist before the processors below are built: they start the handle
        // police, whose thread joins the process's thread list.
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        // Printing is turned off before any traffic, so that notices do not count in the measured
        // times.
        globalPrinterLevel = 0;
        sessionLinkSupport_level = 0;
        initTcpPlugService();
        initQPlugService();
        initLoopPlugService();
        io_ = bvIOSchedConstruct(1);
        // qflag_ is passed by address and later tested against the flags the event loop returns,
        // so the rig must stay where it was built.
        qs_ = qPipeSchedConstruct(io_, &qflag_);
        stopFlag_ = bvIOSchedAllocQuitFlag(io_);
        ica_ = zoIcaConstruct(bvIOSchedSelectObj(io_), 9);
        // Both processors use the same I/O scheduler and plug scheduler, so the client's and the
        // server's link work compete for one I/O thread.
        server_ = cspConstruct(io_, qPipePlugScheduler(qs_));
        client_ = cspConstruct(io_, qPipePlugScheduler(qs_));
        // No port is fixed here. The client side below looks up the port of "sync-bench" in the
        // registry.
        listener_ = tcpPlugListen(ica_, "sync-bench", 0, io_, accept, server_);
        // Registered before the client's link is made, so the service exists by the time a command
        // can arrive. The rig itself is the user pointer that handle casts back.
        syncCmdHandlerRegister(server_, 0, "echo", this, construct, handle);
        NetPlug *far = tcpPlugConstruct(nullptr, nullptr);
        TcpPlugConfig cfg{};
        cfg.address = 0x7F000001;
        cfg.port = zoIcaAppFind(ica_, "sync-bench")->port;
        tcpPlugConfigSet(far, &cfg);
        tcpPlugConfigSetScheduler(far, io_);
        cspAddTransport(client_, cspAddLocation(client_, "SRV"), 0, far);
        baseline_.build(qPipePlugScheduler(qs_));
        // Each pass runs the event loop until it returns with flags, processes queued plugs if the
        // queue's flag is among them, and clears those same flags only after that. stop_ is looked
        // at once per pass.
        io_thread_ = std::thread([this] {
            while (!stop_.load()) {
                const uint32_t flags = bvIOSchedEventLoop(io_);
                if (flags & qflag_) {
                    processPlugQueue(qPipePlugScheduler(qs_));
                }
                bvIOSchedClearQuit(io_, flags);
            }
        });
        // The link comes up on the I/O thread. Waiting for a route to "SRV" keeps the first
        // commands from being sent before there is one.
        while (cspRouteLocation(client_, "SRV") == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        baseline_.connect(kWait);
    }
    ~Rig()
    {
        baseline_.disconnect();
        // Set before the loop is woken, so that the thread finds it true when it next tests its
        // condition.
        stop_ = true;
        bvIOSchedQuit(io_, stopFlag_);
        [[maybe_unused]] ssize_t n = write(qs_->writeFd, "x", 1);
        io_thread_.join();
        // The processors, the listener and the pool workers live on until
        // the program ends: idle workers still hold their groups.
    }

    Csp *client() { return client_; }

    // One bare queued-plug round trip on the same I/O thread.
    double baselineRoundTrip()
    {
        const auto start = Clock::now();
        baseline_.sendNext(kWait);
        baseline_.waitReceived(baseline_.sent, kWait);
        return micros(start, Clock::now());
    }

    std::vector<double> handovers()
    {
        std::lock_guard<std::mutex> lock(m_);
        return handovers_;
    }
    void clearHandovers()
    {
        std::lock_guard<std::mutex> lock(m_);
        handovers_.clear();
    }

private:
    // Here user is the server's processor, as given to tcpPlugListen. The accepted link is added
    // without a location, while the client's is filed under "SRV".
    static int accept(NetPlug *upper, void *user, uint32_t, uint16_t)
    {
        cspAddTransport(static_cast<Csp *>(user), nullptr, 0, upper);
        return 0;
    }
    static void *construct(void *, PlugBuff *)
    {
        return new Arrival{Clock::now()};
    }
    static int handle(SyncCmd *cmd, void *user, PlugBuff *request, PlugBuff *response)
    {
        // Read before the lock is taken, so that waiting for other workers does not count as
        // hand-over time.
        const auto start = Clock::now();
        auto *self = static_cast<Rig *>(user);
        auto *arrival = static_cast<Arrival *>(syncCmdGetOpaque(cmd));
        {
            // The lock covers the append alone, so that workers build their replies in parallel.
            std::lock_guard<std::mutex> lock(self->m_);
            self->handovers_.push_back(micros(arrival->at, start));
        }
        delete arrival;
        const size_t n = plugBuffDataLength(request);
        netPlugAllocBuff(response, 128, n + 128);
        netPlugAppendBuff(response, request->dataStart, n);
        return 0;
    }

    BvIOSched *io_ = nullptr;
    QpipeSched *qs_ = nullptr;
    uint32_t qflag_ = 0;
    uint32_t stopFlag_ = 0;
    ZoIca *ica_ = nullptr;
    Csp *server_ = nullptr;
    Csp *client_ = nullptr;
    TcpPlugListener *listener_ = nullptr;
    QPlugTestWorker baseline_;
    std::atomic<bool> stop_{false};
    std::thread io_thread_;
    // Guards handovers_, which pool workers append to while the benchmark's thread copies or
    // clears it.
    std::mutex m_;
    std::vector<double> handovers_;
};

// Built on first use and never deleted, so the I/O thread and the link serve any later run of the
// benchmark too.
Rig &rig()
{
    static Rig *r = new Rig();
    return *r;
}

void BM_SyncCmdExecute(benchmark::State &state)
{
    Rig &r = rig();
    std::vector<double> baseline;
    // The baseline is taken before the command threads exist, so their load is not in it.
    for (int i = 0; i < 2000; i++) {
        baseline.push_back(r.baselineRoundTrip());
    }
    // The rig outlives one run of this function, so samples of an earlier run are dropped here.
    r.clearHandovers();
    // One vector for each thread, so that samples are stored without a lock; they are merged only
    // after the threads are joined.
    std::vector<std::vector<double>> rounds(kThreads);
    std::atomic<uint32_t> failures{0};
    for (auto _ : state) {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (size_t t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
                // Threads wait at this gate until all eight exist, which keeps thread creation out
                // of the measured time.
                while (!go.load()) {
                    std::this_thread::yield();
                }
                for (uint32_t i = 0; i < kRounds; i++) {
                    PlugBuff req{};
                    netPlugAllocBuff(&req, 128, 256);
                    netPlugAppendBuff(&req, "ping", 4);
                    PlugBuff rsp{};
                    // The request is already built here and both buffers are released after the
                    // second reading, so the sample covers the command alone.
                    const auto start = Clock::now();
                    // A failed command still leaves its time among the samples, but a single
                    // failure marks the whole run as an error below.
                    if (syncCmdExecute(r.client(), "SRV", 0, "echo", &req, &rsp) != 0) {
                        failures++;
                    }
                    rounds[t].push_back(micros(start, Clock::now()));
                    netPlugReleaseBuff(&req);
                    netPlugReleaseBuff(&rsp);
                }
            });
        }
        const auto start = Clock::now();
        go = true;
        for (std::thread &th : threads) {
            th.join();
        }
        // Wall time from opening the gate to the last join. The cmds/s rate divides all round
        // trips by the sum of these times.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (failures.load() != 0) {
        state.SkipWithError("round trips failed");
    }
    // Quantiles are taken over the merged samples, not averaged from those of single threads.
    std::vector<double> all;
    for (const auto &v : rounds) {
        all.insert(all.end(), v.begin(), v.end());
    }
    const std::vector<double> hand = r.handovers();
    const double p99 = quantile(all, 0.99);
    const double baseP99 = quantile(baseline, 0.99);
    state.counters["rt_p50_us"] = quantile(all, 0.50);
    state.counters["rt_p99_us"] = p99;
    state.counters["handover_p50_us"] = quantile(hand, 0.50);
    state.counters["handover_p99_us"] = quantile(hand, 0.99);
    state.counters["handover_max_us"] = hand.empty() ? 0 : *std::max_element(hand.begin(), hand.end());
    state.counters["qplug_p99_us"] = baseP99;
    state.counters["p99_ratio"] = baseP99 > 0 ? p99 / baseP99 : 0;
    state.counters["cmds/s"] =
        benchmark::Counter(static_cast<double>(all.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SyncCmdExecute)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
