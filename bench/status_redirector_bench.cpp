// getBasicStatus for a domain of 1,000 cached devices, against the two
// database selects it makes on every request (the domain's devices and
// their status records), timed alone in the same run.
//
// BM_GetBasicStatus: a manager's getBasicStatus round trip through the
// "StatusRedirector" service (the two selects to the simulated GUI
// server, the walk of the cache and the reply of 1,000 members), and
// beside it the same two selects made one after the other from one thread
// (selects_ms). ratio = request time / selects time; goal 2 or less.
#include <benchmark/benchmark.h>

#include <chrono>

#include "broker/statusredirector/status_test_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace simpeer;
using srtest::DeviceRecord;
using srtest::Store;

constexpr uint32_t kDevices = 1000;
constexpr int kRounds = 20;

class Rig {
public:
    Rig() : server(net, "sr-bench"), timers(bvEventTimerGroupConstruct(&quit, 1, 0))
    {
        bvpDeviceServerLinkSupport_level = 0;
        bvBvpDictInit();
        // The simulated peers are polled between turns: short turns keep
        // their hops from adding a millisecond each to both measures.
        net.loop.turnMicros = 50;
        auto turn = net.loop.afterTurn;
        net.loop.afterTurn = [this, turn] {
            turn();
            for (auto &p : peers) {
                p->poll();
            }
        };
        for (uint32_t d = 0; d < kDevices; d++) {
            DeviceRecord rec;
            const std::string sn = "KVX" + std::to_string(10000 + d);
            rec.header = {{"platform", "KVX-1000"}, {"running-os-version", "5.1.0"}, {"serial", sn}};
            rec.status = {{"basicstatus.state", "1"}, {"basicstatus.firstConn", "100"},
                          {"basicstatus.lastConn", "200"}, {"basicstatus.os", "5.1.0"},
                          {"basicstatus.platform", "KVX-1000"}, {"basicstatus.serial", sn}};
            store.domains[5][100 + d] = rec;
        }
        gui = link(SR_GUI_LOCATION);
        gui->handlers[SR_DB_SERVICE] = [this](const std::string &t) { return store.handle(t); };
        gui->answers["deviceMiscManager"].text = "(reply :response (: (:status (OK) :deploymentstate (Sync_OK))))";
        dd = link(SR_DAEMON_LOCATION);
        initStatusRedirectorServiceOn(server.csp, timers);
        const uint32_t s = dd->open(SR_SERVICE_NAME, std::string("(initAll :init (true))") + '\0');
        net.runUntil([&] { return !dd->session(s)->data.empty(); }, 600);
    }
    ~Rig()
    {
        synctest::Async stop([] { cleanupConnectionMonitorData(); });
        stop.finish(net, 60);
        peers.clear();
        bvEventTimerGroupDestruct(timers);
    }

    SimSuitePeer *link(const char *location)
    {
        server.acceptLocation = location;
        const size_t before = server.accepted.size();
        peers.push_back(std::make_unique<SimSuitePeer>(server.port));
        net.runUntil([&] { return server.accepted.size() > before; });
        return peers.back().get();
    }

    // Seconds for kRounds requests one after another; members of the last
    // reply through members.
    double requests(size_t *bytes)
    {
        const auto start = Clock::now();
        for (int i = 0; i < kRounds; i++) {
            const uint32_t s = gui->open(
                SR_SERVICE_NAME,
                std::string("(deviceStatusManager :command (getBasicStatus) :request (:domainID (5)))") + '\0');
            net.runUntil([&] { return !gui->session(s)->data.empty() || gui->session(s)->ended; }, 600);
            *bytes = gui->session(s)->data.empty() ? 0 : gui->session(s)->data[0].size();
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Seconds for the same two selects kRounds times from one thread.
    double selects()
    {
        BvStatusRedirector *r = statusRedirectorInstance();
        const auto start = Clock::now();
        synctest::Async run([&] {
            for (int i = 0; i < kRounds; i++) {
                for (ZoSet *request : {srDomainDevicesSelect(5), srDomainStatusSelect(5)}) {
                    ZoSet *reply = nullptr;
                    queryDb(r, request, &reply);
                    zoSetDestruct(request);
                    zoSetDestruct(reply);
                }
            }
        });
        run.finish(net, 600);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Seconds for kRounds requests handed to the handler in process (no
    // session, no transfer of the reply).
    double handler()
    {
        BvStatusRedirector *r = statusRedirectorInstance();
        const auto start = Clock::now();
        synctest::Async run([&] {
            for (int i = 0; i < kRounds; i++) {
                ZoSet *request = synctest::setOf("(deviceStatusManager :command (getBasicStatus) :request (:domainID (5)))");
                PlugBuff response{};
                processSetRequest(r, request, &response);
                netPlugReleaseBuff(&response);
                zoSetDestruct(request);
            }
        });
        run.finish(net, 600);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    csptest::Net net;
    csptest::Node server;
    BvQuitMask quit{0};
    BvEventTimerGroup *timers;
    Store store;
    std::vector<std::unique_ptr<SimSuitePeer>> peers;
    SimSuitePeer *gui = nullptr;
    SimSuitePeer *dd = nullptr;
};

void BM_GetBasicStatus(benchmark::State &state)
{
    double requestSeconds = 0;
    double selectSeconds = 0;
    size_t bytes = 0;
    double handlerSeconds = 0;
    for (auto _ : state) {
        Rig rig;
        requestSeconds = rig.requests(&bytes);
        selectSeconds = rig.selects();
        handlerSeconds = rig.handler();
        state.SetIterationTime(requestSeconds / kRounds);
    }
    state.counters["request_ms"] = requestSeconds * 1000 / kRounds;
    state.counters["selects_ms"] = selectSeconds * 1000 / kRounds;
    state.counters["handler_ms"] = handlerSeconds * 1000 / kRounds;
    state.counters["ratio"] = selectSeconds > 0 ? requestSeconds / selectSeconds : 0;
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_GetBasicStatus)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
