// The session layer's self-repair under load: one echo round trip between
// two processors joined in memory, with and without 30,000 idle sessions on
// 1,024 further transports, each idle session holding its 5-second timer.
// The scheduler's clock follows real time, and the idle timers are spread
// over one period, so the loaded run pays their ticks as the server would.
// After the runs the program prints the loaded / idle-free rate (goal: at
// least 0.9), how long one housekeeping pass holds the Csp mutex, and the
// time "get session list" takes for 10,000 sessions.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "foundation/base/module_levels.h"
#include "foundation/sys/zo_thread.h"
#include "foundation/sys/zo_time.h"
#include "mechs/debug_console.h"
#include "mechs/handle_police.h"
#include "session/csp_internal.h"
#include "session/csp_operator.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kTransports = 1024;
constexpr int kIdleSessions = 30000;
constexpr int kListed = 10000;
constexpr uint64_t kPeriod = 5000000;

uint64_t fakeNow = 1000000000000ull;
int fakeClock(struct timeval *tv)
{
    tv->tv_sec = static_cast<time_t>(fakeNow / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(fakeNow % 1000000);
    return 0;
}

int ignoreFlow(void *, uint32_t)
{
    return 0;
}
void ignoreDisconnect(void *, uint8_t) {}
int takeData(void *, PlugBuff *)
{
    return NETPLUG_SEND_OK;
}
int sinkWord;

std::string be32(uint32_t v)
{
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    return std::string(b, 4);
}

// An initiate message as a peer sends it.
std::string initiate(uint32_t sender, const char *service)
{
    return be32(0x03000000) + be32(sender) + std::string(1, '\x01') + service +
           std::string(1, '\0') + "x";
}

PlugBuff bytesBuff(const std::string &bytes)
{
    PlugBuff b{};
    netPlugAllocBuff(&b, 128, 128 + bytes.size() + 16);
    netPlugAppendBuff(&b, bytes.data(), bytes.size());
    return b;
}

// A service whose sessions take what they are sent and say nothing.
int idleConstruct(NetPlug *endpoint, void *, void *, void *, PlugBuff *)
{
    netPlugInvertRoles(endpoint);
    netPlugAttachCallbacks(endpoint->peer, &sinkWord, takeData, ignoreFlow, ignoreDisconnect,
                           netPlugDefaultConnect, nullptr);
    return 1;
}

// A service that sends every message back.
int echoData(void *opaque, PlugBuff *buf)
{
    auto *ep = static_cast<NetPlug *>(opaque);
    PlugBuff copy{};
    netPlugAllocBuff(&copy, 128, 128 + plugBuffDataLength(buf) + 16);
    netPlugAppendBuff(&copy, buf->dataStart, plugBuffDataLength(buf));
    netPlugSendData(ep, &copy);
    netPlugReleaseBuff(&copy);
    return NETPLUG_SEND_OK;
}
int echoConstruct(NetPlug *endpoint, void *, void *, void *, PlugBuff *)
{
    netPlugInvertRoles(endpoint);
    NetPlug *ep = endpoint->peer;
    netPlugAttachCallbacks(ep, ep, echoData, ignoreFlow, ignoreDisconnect, netPlugDefaultConnect,
                           nullptr);
    return 1;
}

// The bottom endpoints of two stacks joined back to back.
int crossData(void *opaque, PlugBuff *buf)
{
    return netPlugSendData(static_cast<NetPlug *>(opaque), buf);
}

// A stack whose bottom takes everything; its own endpoint.
NetPlug *bindSinkStack(Csp *csp)
{
    NetPlug *own = netPlugConstruct(&sinkWord, 0, NETPLUG_ROLE_UPPER);
    netPlugAttachCallbacks(own, &sinkWord, takeData, ignoreFlow, ignoreDisconnect, nullptr,
                           nullptr);
    netPlugAttachCallbacks(own->peer, &sinkWord, nullptr, ignoreFlow, ignoreDisconnect, nullptr,
                           nullptr);
    netPlugForceState(own, NETPLUG_STATE_DATA);
    return cspAddTransport(csp, nullptr, 0, own->peer) != 0 ? own : nullptr;
}

int replies = 0;
int countReply(void *, PlugBuff *)
{
    replies++;
    return NETPLUG_SEND_OK;
}

// A client processor and a server processor on one scheduler, joined in
// memory, with one client session to the server's echo.
struct World {
    explicit World(bool idle)
    {
        sched = bvIOSchedConstruct(0);
        client = cspConstruct(sched, nullptr);
        server = cspConstruct(sched, nullptr);
        cspAddLocalService(server, "echo", CSP_BIND_PLAIN, echoConstruct, nullptr, nullptr,
                           nullptr, nullptr);
        for (const char *name : {"idleA", "idleB", "idleC"}) {
            cspAddLocalService(server, name, CSP_BIND_PLAIN, idleConstruct, nullptr, nullptr,
                               nullptr, nullptr);
        }
        NetPlug *a = netPlugConstruct(&sinkWord, 0, NETPLUG_ROLE_UPPER);
        NetPlug *b = netPlugConstruct(&sinkWord, 0, NETPLUG_ROLE_UPPER);
        netPlugAttachCallbacks(a, b, crossData, ignoreFlow, ignoreDisconnect, nullptr, nullptr);
        netPlugAttachCallbacks(b, a, crossData, ignoreFlow, ignoreDisconnect, nullptr, nullptr);
        for (NetPlug *p : {a->peer, b->peer}) {
            netPlugAttachCallbacks(p, &sinkWord, nullptr, ignoreFlow, ignoreDisconnect, nullptr,
                                   nullptr);
        }
        netPlugForceState(a, NETPLUG_STATE_DATA);
        netPlugForceState(b, NETPLUG_STATE_DATA);
        const uint32_t link = cspAddTransport(client, nullptr, 0, a->peer);
        cspAddTransport(server, nullptr, 0, b->peer);

        clientEp = netPlugConstruct(&sinkWord, 0, NETPLUG_ROLE_LOWER);
        netPlugAttachCallbacks(clientEp, &sinkWord, countReply, ignoreFlow, ignoreDisconnect,
                               netPlugDefaultConnect, nullptr);
        PlugBuff first = bytesBuff("hello");
        startCspCommand(client, 0, CSP_BIND_PLAIN, clientEp, link, "echo", &first);
        netPlugReleaseBuff(&first);
        if (idle) {
            addIdleSessions();
        }
        start = fakeNow;
    }

    // Each idle session's timer starts one share of the period after the
    // one before, so that their ticks come evenly.
    void addIdleSessions()
    {
        NetPlug *stacks[kTransports];
        for (NetPlug *&s : stacks) {
            s = bindSinkStack(server);
        }
        const uint64_t base = fakeNow;
        fakeNow -= kPeriod;
        for (int i = 0; i < kIdleSessions; i++) {
            fakeNow = base - kPeriod + kPeriod * static_cast<uint64_t>(i) / kIdleSessions;
            const char *name = i < kListed ? "idleA" : i < 2 * kListed ? "idleB" : "idleC";
            PlugBuff m = bytesBuff(initiate(static_cast<uint32_t>(i + 1), name));
            netPlugSendData(stacks[i % kTransports], &m);
            netPlugReleaseBuff(&m);
        }
        fakeNow = base;
    }

    // The scheduler's timers, due by real time since the world was made.
    void runTimers(SteadyClock::time_point since)
    {
        fakeNow = start + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                    SteadyClock::now() - since)
                                                    .count());
        bvIOSchedClearQuit(sched, BV_IOSCHED_YIELD_BITS);
        bvEventTimerGroupProcessTimers(bvIOSchedTimerObj(sched), fakeNow);
    }

    int roundTrip()
    {
        PlugBuff m = bytesBuff("ping");
        const int before = replies;
        netPlugSendData(clientEp, &m);
        netPlugReleaseBuff(&m);
        return replies - before;
    }

    BvIOSched *sched = nullptr;
    Csp *client = nullptr;
    Csp *server = nullptr;
    NetPlug *clientEp = nullptr;
    uint64_t start = 0;
};

World *idleFree = nullptr;
World *loaded = nullptr;

void runRoundTrips(benchmark::State &state, World *w)
{
    const SteadyClock::time_point since = SteadyClock::now();
    int n = 0;
    int lost = 0;
    for (auto _ : state) {
        lost += w->roundTrip() == 1 ? 0 : 1;
        if ((++n & 15) == 0) {
            w->runTimers(since);
        }
    }
    if (lost != 0) {
        state.SkipWithError("echo lost");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RoundTripIdleFree(benchmark::State &state)
{
    runRoundTrips(state, idleFree);
}
void BM_RoundTripWith30000IdleSessions(benchmark::State &state)
{
    runRoundTrips(state, loaded);
}
BENCHMARK(BM_RoundTripIdleFree)->MinTime(3.0);
BENCHMARK(BM_RoundTripWith30000IdleSessions)->MinTime(3.0);

class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                std::string name = run.benchmark_name();
                seconds[name.substr(0, name.find("/min_time"))] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

int discard(ZoDebugResponse *)
{
    return 0;
}
void noPause(uint32_t) {}

double listSeconds()
{
    char buffer[2048];
    ZoDebugResponse response{discard, nullptr, sizeof(buffer), buffer};
    char line[] = "get session list idleA";
    const SteadyClock::time_point t0 = SteadyClock::now();
    zoDebugCmdProcessLine(line, 1, &response);
    return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

} // namespace

int main(int argc, char **argv)
{
    if (globalProcessThreadListMutex == nullptr) {
        globalProcessThreadListMutex = zoMutexConstruct();
    }
    sessionLinkSupport_level.store(0);
    bvIOSchedSetClock(fakeClock);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    idleFree = new World(false);
    loaded = new World(true);
    std::printf("idle sessions: %d on %d transports\n",
                static_cast<int>(loaded->server->stats.sessionsCount) - 1, kTransports);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double free = reporter.seconds["BM_RoundTripIdleFree"];
    const double busy = reporter.seconds["BM_RoundTripWith30000IdleSessions"];
    if (free > 0 && busy > 0) {
        std::printf("round trips: %.0f/s idle-free, %.0f/s with idle sessions: ratio %.3f "
                    "(goal >= 0.9)\n",
                    1 / free, 1 / busy, free / busy);
    }

    // One housekeeping pass over the loaded server: nothing to repair, every
    // session has its timer, so the pass is its time under the mutex.
    double worst = 0;
    double sum = 0;
    constexpr int kPasses = 20;
    for (int i = 0; i < kPasses; i++) {
        const SteadyClock::time_point t0 = SteadyClock::now();
        cspTimeout(loaded->server, 0);
        const double s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        sum += s;
        worst = s > worst ? s : worst;
    }
    std::printf("cspTimeout holds the Csp mutex %.3f ms on average, %.3f ms at worst "
                "(%d sessions, %d transports)\n",
                sum / kPasses * 1e3, worst * 1e3, kIdleSessions + 1, kTransports + 1);

    cspSetupDebugCommands(loaded->server);
    const double paced = listSeconds();
    zoSleepSetFunc(noPause);
    const double unpaced = listSeconds();
    zoSleepSetFunc(nullptr);
    std::printf("get session list of %d sessions: %.3f s on the I/O thread (%.3f s without "
                "the line pauses)\n",
                kListed, paced, unpaced);
    zoHandlePoliceShutdown();
    return 0;
}
