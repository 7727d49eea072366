// Intake rate of the TPX listener beside the PET intake of the connection
// manager, on one manager, one I/O thread and the same clients. TPX: a
// connection is accepted on the line-mode listener, sends "QXTON" CR LF,
// gets it echoed and is handed to a device TLS plug (the stand-in, which
// ends the connection as soon as its set-up is done). PET: a connection is
// accepted, sends its PET, is bound as a session transport by a callback
// answering "accept", and closes. Clients come in batches of 32 from
// rotating loopback source addresses (so that TIME_WAIT never runs out of
// ports). The ratio table follows the runs (goal: TPX at 0.8 of PET or
// more).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
#include "net/tcp_plug.h"
#include "net/zo_ica.h"
#include "server/conn_mgr.h"
#include "session/csp.h"
#include "transports/listeners/conn_mgr_listeners.h"
#include "transports/listeners/testing/plug_stand_ins.h"

namespace {

using intake_clients::connectFrom;
using intake_clients::kBatch;
using intake_clients::runPetIntake;
using intake_clients::waitFor;

constexpr uint32_t kPet = 0x84000901;
constexpr char kBanner[] = "QXTON\r\n";
constexpr size_t kBannerLength = sizeof(kBanner) - 1;

std::atomic<uint32_t> tlsStarted{0};

// The TLS set-up is where the TPX intake ends: the plug gives the
// connection back at once.
void endAtTlsStart(standin::TlsPlug *plug)
{
    tlsStarted++;
    standin::teardown(plug, 0);
}

class IntakeServer {
public:
    IntakeServer()
    {
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        initTcpPlugService();
        standin::reset();
        standin::controls().keepDeadTlsPlugs = false;
        standin::controls().afterTlsStart = endAtTlsStart;
        sched_ = bvIOSchedConstruct(50);
        csp_ = cspConstruct(sched_, nullptr);
        mgr_ = connMgrConstruct(sched_, csp_, nullptr);
        PetConfig pet{kPet, PET_FLAG_ENABLED, onPet, this};
        connectionMgrConfigureProtocol(mgr_, &pet);
        PetConfig tls{PET_KEY_TLS, PET_FLAG_ENABLED, onPet, this};
        connectionMgrConfigureProtocol(mgr_, &tls);
        connectionMgrSetupTcpICA(mgr_, "PET", 0);
        connectionMgrSetupTpxICA(mgr_, "TPX", 0);
        int seen = 0;
        for (uint32_t i = 0; i < mgr_->listenerRegistry->slots; i++) {
            const ZoIcaApp &app = mgr_->listenerRegistry->apps[i];
            if (app.name != nullptr) {
                (seen++ == 0 ? petPort_ : tpxPort_) = static_cast<int>(app.port);
            }
        }
        entry_ = petTableLookup(mgr_, kPet);
        loop_.start(sched_);
    }
    ~IntakeServer()
    {
        loop_.stop();
        standin::reset();
        connMgrDestruct(mgr_);
        cspDestruct(csp_);
        bvIOSchedDestruct(sched_);
        zoHandlePoliceShutdown();
    }
    int petPort() const { return petPort_; }
    int tpxPort() const { return tpxPort_; }
    uint32_t bound() const { return bound_.load(); }
    // Transports still bound.
    uint32_t live() const { return zoStatisticGetValue(&entry_->connectcount, 0); }

private:
    static int onPet(PetConnectRequest *, void *argument)
    {
        static_cast<IntakeServer *>(argument)->bound_++;
        return PET_RESULT_ACCEPT;
    }

    BvIOSched *sched_ = nullptr;
    Csp *csp_ = nullptr;
    ConnMgr *mgr_ = nullptr;
    PetEntry *entry_ = nullptr;
    int petPort_ = 0;
    int tpxPort_ = 0;
    std::atomic<uint32_t> bound_{0};
    bench_support::SchedThread loop_;
};

// Reads the echoed banner (up to 2 s); true when it came whole.
bool readEcho(int fd)
{
    char buf[16];
    size_t got = 0;
    while (got < kBannerLength) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) {
            return false;
        }
        const ssize_t n = recv(fd, buf + got, sizeof(buf) - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return memcmp(buf, kBanner, kBannerLength) == 0;
}

double petRate = 0;
double tpxRate = 0;

void BM_PetIntake(benchmark::State &state)
{
    IntakeServer server;
    runPetIntake(state, server, kPet);
}

void BM_TpxBannerIntake(benchmark::State &state)
{
    IntakeServer server;
    const uint32_t base = tlsStarted.load();
    uint32_t total = 0;
    for (auto _ : state) {
        int fds[kBatch];
        for (int &fd : fds) {
            fd = connectFrom(server.tpxPort());
            if (fd >= 0) {
                (void)!send(fd, kBanner, kBannerLength, MSG_NOSIGNAL);
            }
        }
        bool echoed = true;
        for (int fd : fds) {
            if (fd >= 0) {
                total++;
                echoed = readEcho(fd) && echoed;
                close(fd);
            }
        }
        if (!echoed || !waitFor([&] { return tlsStarted.load() - base == total; })) {
            state.SkipWithError("banners not handled");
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
            const auto items = run.counters.find("items_per_second");
            const double rate = items != run.counters.end() ? double(items->second) : 0.0;
            if (run.benchmark_name().find("PetIntake") != std::string::npos) {
                petRate = rate;
            } else if (run.benchmark_name().find("TpxBannerIntake") != std::string::npos) {
                tpxRate = rate;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

BENCHMARK(BM_PetIntake)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TpxBannerIntake)->UseRealTime()->MinTime(1.0);

int main(int argc, char **argv)
{
    globalPrinterLevel = 0;
    sessionLinkSupport_level = 0;
    serverCoreLinkSupport_level = 0;
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n%-40s %14s %14s %8s\n", "intake", "TPX conns/s", "PET conns/s", "ratio");
    std::printf("%-40s %14.0f %14.0f %8.2f\n", "banner, echo, TLS set-up vs PET, bind", tpxRate,
                petRate, petRate > 0 ? tpxRate / petRate : 0.0);
    return 0;
}
