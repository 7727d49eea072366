// Intake rate of the connection manager: connections per second that are
// accepted, send their PET, are bound as a session transport by a callback
// answering "accept", and close again; beside a bare accept()+close loop on
// a second listening socket of the same listener registry and the same I/O
// thread, with the same clients. Clients come in batches of 32 from
// rotating loopback source addresses (so that TIME_WAIT never runs out of
// ports). The ratio table follows the runs (goal: 0.5 or more).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/intake_clients.h"
#include "bench/sched_thread.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_mutex.h"
#include "foundation/sys/zo_thread.h"
#include "mechs/handle_police.h"
#include "net/bv_io_sched.h"
#include "net/bv_select.h"
#include "net/tcp_plug.h"
#include "net/zo_ica.h"
#include "server/conn_mgr.h"
#include "session/csp.h"

namespace {

using intake_clients::connectFrom;
using intake_clients::kBatch;
using intake_clients::runPetIntake;
using intake_clients::waitFor;

// Runs an in-process server on its own I/O thread and drives it with loopback clients from the
// benchmark thread. The two threads meet in atomic counters: the accept callbacks raise them, and
// the client side waits for them to reach the number of connections it made before starting
// another batch. RateReporter then copies the library's items per second into two globals, from
// which main computes the ratio.
constexpr uint32_t kPet = 0x84000901;

// A fresh server is built for each call of a benchmark function, and the library may call one
// several times while it searches for an iteration count. The counters therefore start at zero
// together with the caller's own total.
class IntakeServer {
public:
    IntakeServer()
    {
        // The mutex is process-wide and outlives a single server, so later constructions reuse it.
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        initTcpPlugService();
        sched_ = bvIOSchedConstruct(50);
        csp_ = cspConstruct(sched_, nullptr);
        mgr_ = connMgrConstruct(sched_, csp_, nullptr);
        // The callbacks receive this as their argument, so the object must stay at its address
        // while the loop runs.
        PetConfig cfg{kPet, PET_FLAG_ENABLED, onPet, this};
        connectionMgrConfigureProtocol(mgr_, &cfg);
        connectionMgrSetupTcpICA(mgr_, "PET", 0);
        // The registry knows this listener as "csp-tcp", not by the "PET" given to the setup call.
        // The port is read back from there for the clients.
        petPort_ = static_cast<int>(zoIcaAppFind(mgr_->listenerRegistry, "csp-tcp")->port);
        zoIcaAppRegister(mgr_->listenerRegistry, "bare", 0, this, onBareAccept);
        zoIcaAppEnable(mgr_->listenerRegistry, "bare");
        barePort_ = static_cast<int>(zoIcaAppFind(mgr_->listenerRegistry, "bare")->port);
        entry_ = petTableLookup(mgr_, kPet);
        // Started last, so that the ports, the entry and both listeners are in place before a
        // callback can run on the other thread.
        loop_.start(sched_);
    }
    ~IntakeServer()
    {
        // The loop stops first, so no callback can run on objects being torn down. The bare
        // listener goes next because its registry is reached through the manager, then the
        // manager, the session layer and the scheduler, in reverse order of construction.
        loop_.stop();
        zoIcaAppDeregister(mgr_->listenerRegistry, "bare");
        connMgrDestruct(mgr_);
        cspDestruct(csp_);
        bvIOSchedDestruct(sched_);
        zoHandlePoliceShutdown();
    }
    int petPort() const { return petPort_; }
    int barePort() const { return barePort_; }
    uint32_t bound() const { return bound_.load(); }
    uint32_t bareAccepted() const { return bare_.load(); }
    // Transports still bound.
    uint32_t live() const { return zoStatisticGetValue(&entry_->connectcount, 0); }

private:
    // Counts connects and never goes down, unlike live(). The count rises before the accept answer
    // reaches the manager, so bound() can briefly run ahead of the actual binding.
    static int onPet(PetConnectRequest *, void *argument)
    {
        static_cast<IntakeServer *>(argument)->bound_++;
        return PET_RESULT_ACCEPT;
    }
    static int onBareAccept(BvSelect *, int fd, uint32_t, uint16_t, void *user)
    {
        // Closed before it is counted, so once the client side sees the full count, the server's
        // descriptors for that batch are already gone.
        close(fd);
        static_cast<IntakeServer *>(user)->bare_++;
        return 0;
    }

    BvIOSched *sched_ = nullptr;
    Csp *csp_ = nullptr;
    ConnMgr *mgr_ = nullptr;
    PetEntry *entry_ = nullptr;
    int petPort_ = 0;
    int barePort_ = 0;
    std::atomic<uint32_t> bound_{0};
    std::atomic<uint32_t> bare_{0};
    bench_support::SchedThread loop_;
};

// Stay 0 when the matching benchmark did not run. The reporter writes them and main reads them on
// the same thread, so they need no lock.
double petRate = 0;
double bareRate = 0;

void BM_PetIntake(benchmark::State &state)
{
    IntakeServer server;
    runPetIntake(state, server, kPet);
}

void BM_BareAcceptClose(benchmark::State &state)
{
    IntakeServer server;
    uint32_t total = 0;
    for (auto _ : state) {
        int fds[kBatch];
        for (int &fd : fds) {
            fd = connectFrom(server.barePort());
        }
        for (int fd : fds) {
            if (fd >= 0) {
                // A failed connect is left out of total, because the server would never report it
                // and the wait below would time out. Both counts are cumulative: two full batches
                // of 32 give 64 on either side.
                total++;
                close(fd);
            }
        }
        // The wait is inside the timed loop, so the rate includes the server's accepts and not
        // just the clients' connects.
        if (!waitFor([&] { return server.bareAccepted() == total; })) {
            state.SkipWithError("connections not accepted");
            break;
        }
    }
    state.SetItemsProcessed(total);
}

// Keeps each run's connections per second.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.real_accumulated_time <= 0) {
                continue;
            }
            // The library derives this counter from SetItemsProcessed; a run without it counts as
            // rate 0.
            const auto items = run.counters.find("items_per_second");
            const double rate = items != run.counters.end() ? double(items->second) : 0.0;
            // Matched by substring, since the reported name also carries options such as the
            // minimum time.
            if (run.benchmark_name().find("PetIntake") != std::string::npos) {
                petRate = rate;
            } else if (run.benchmark_name().find("BareAcceptClose") != std::string::npos) {
                bareRate = rate;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

// Real time is needed because the server works on another thread: the CPU time of the waiting
// benchmark thread would make the rate look too high.
BENCHMARK(BM_PetIntake)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareAcceptClose)->UseRealTime()->MinTime(1.0);

int main(int argc, char **argv)
{
    globalPrinterLevel = 0;
    sessionLinkSupport_level = 0;
    serverCoreLinkSupport_level = 0;
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n%-28s %14s %14s %8s\n", "intake", "PET conns/s", "bare conns/s", "ratio");
    // For example, 12000 PET connections against 20000 bare ones per second print 0.60, above the
    // goal; without a bare rate the ratio prints as 0.
    std::printf("%-28s %14.0f %14.0f %8.2f\n", "accept, PET, bind, close", petRate, bareRate,
                bareRate > 0 ? petRate / bareRate : 0.0);
    return 0;
}
