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

constexpr uint32_t kPet = 0x84000901;
constexpr int kBatch = 32;

class IntakeServer {
public:
    IntakeServer()
    {
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        initTcpPlugService();
        sched_ = bvIOSchedConstruct(50);
        csp_ = cspConstruct(sched_, nullptr);
        mgr_ = connMgrConstruct(sched_, csp_, nullptr);
        PetConfig cfg{kPet, PET_FLAG_ENABLED, onPet, this};
        connectionMgrConfigureProtocol(mgr_, &cfg);
        connectionMgrSetupTcpICA(mgr_, "PET", 0);
        petPort_ = static_cast<int>(zoIcaAppFind(mgr_->listenerRegistry, "csp-tcp")->port);
        zoIcaAppRegister(mgr_->listenerRegistry, "bare", 0, this, onBareAccept);
        zoIcaAppEnable(mgr_->listenerRegistry, "bare");
        barePort_ = static_cast<int>(zoIcaAppFind(mgr_->listenerRegistry, "bare")->port);
        entry_ = petTableLookup(mgr_, kPet);
        loop_.start(sched_);
    }
    ~IntakeServer()
    {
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
    static int onPet(PetConnectRequest *, void *argument)
    {
        static_cast<IntakeServer *>(argument)->bound_++;
        return PET_RESULT_ACCEPT;
    }
    static int onBareAccept(BvSelect *, int fd, uint32_t, uint16_t, void *user)
    {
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

// A client from 127.0.0.<2..250>, rotating.
int connectFrom(int port)
{
    static uint32_t next = 0;
    const uint32_t host = 0x7F000002 + (next++ % 249);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(host);
    bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof(src));
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

template <class Done>
bool waitFor(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

double petRate = 0;
double bareRate = 0;

void BM_PetIntake(benchmark::State &state)
{
    IntakeServer server;
    const uint8_t frame[8] = {0, 0, 0, 4, kPet >> 24, (kPet >> 16) & 0xFF, (kPet >> 8) & 0xFF,
                              kPet & 0xFF};
    uint32_t total = 0;
    for (auto _ : state) {
        int fds[kBatch];
        for (int &fd : fds) {
            fd = connectFrom(server.petPort());
            if (fd >= 0) {
                (void)!send(fd, frame, sizeof(frame), MSG_NOSIGNAL);
            }
        }
        for (int fd : fds) {
            if (fd >= 0) {
                total++;
                close(fd);
            }
        }
        if (!waitFor([&] { return server.bound() == total && server.live() == 0; })) {
            state.SkipWithError("connections not handled");
            break;
        }
    }
    state.SetItemsProcessed(total);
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
                total++;
                close(fd);
            }
        }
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
            const auto items = run.counters.find("items_per_second");
            const double rate = items != run.counters.end() ? double(items->second) : 0.0;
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
    std::printf("%-28s %14.0f %14.0f %8.2f\n", "accept, PET, bind, close", petRate, bareRate,
                bareRate > 0 ? petRate / bareRate : 0.0);
    return 0;
}
