// getBasicStatus for a domain of 1,000 cached devices, against the two
// database selects it makes on every request (the domain's devices and
// their status records), timed alone in the same run.
//
// BM_GetBasicStatus: a manager's getBasicStatus round trip through the
// "StatusRedirector" service (the two selects to the simulated GUI
// server, the walk of the cache and the reply of 1,000 members), and
// beside it the same two selects made one after the other from one thread
// (selects_ms); medians of interleaved rounds. ratio = request time /
// selects time; goal 2 or less. handler_ms: the request handed to the
// handler in process, without its session and the transfer of the reply.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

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

    // Seconds for one request; the reply's size through bytes.
    double request(size_t *bytes)
    {
        const auto start = Clock::now();
        const uint32_t s = gui->open(
            SR_SERVICE_NAME,
            std::string("(deviceStatusManager :command (getBasicStatus) :request (:domainID (5)))") + '\0');
        net.runUntil([&] { return !gui->session(s)->data.empty() || gui->session(s)->ended; }, 600);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        *bytes = gui->session(s)->data.empty() ? 0 : gui->session(s)->data[0].size();
        return seconds;
    }

    // Seconds for the same two selects made one after the other from one
    // thread.
    double selects()
    {
        BvStatusRedirector *r = statusRedirectorInstance();
        const auto start = Clock::now();
        synctest::Async run([&] {
            for (ZoSet *request : {srDomainDevicesSelect(5), srDomainStatusSelect(5)}) {
                ZoSet *reply = nullptr;
                queryDb(r, request, &reply);
                zoSetDestruct(request);
                zoSetDestruct(reply);
            }
        });
        run.finish(net, 600);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Seconds for one request handed to the handler in process (no
    // session, no transfer of the reply).
    double handler()
    {
        BvStatusRedirector *r = statusRedirectorInstance();
        const auto start = Clock::now();
        synctest::Async run([&] {
            ZoSet *request = synctest::setOf("(deviceStatusManager :command (getBasicStatus) :request (:domainID (5)))");
            PlugBuff response{};
            processSetRequest(r, request, &response);
            netPlugReleaseBuff(&response);
            zoSetDestruct(request);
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

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_GetBasicStatus(benchmark::State &state)
{
    std::vector<double> requests;
    std::vector<double> selects;
    std::vector<double> handlers;
    size_t bytes = 0;
    for (auto _ : state) {
        Rig rig;
        // Warm-up: the first large buffers come fresh from the system.
        for (int i = 0; i < 3; i++) {
            rig.request(&bytes);
            rig.selects();
        }
        // Interleaved, so that both measures see the same machine.
        for (int i = 0; i < kRounds; i++) {
            requests.push_back(rig.request(&bytes));
            selects.push_back(rig.selects());
            handlers.push_back(rig.handler());
        }
        state.SetIterationTime(median(requests));
    }
    const double request = median(requests);
    const double select = median(selects);
    state.counters["request_ms"] = request * 1000;
    state.counters["selects_ms"] = select * 1000;
    state.counters["handler_ms"] = median(handlers) * 1000;
    state.counters["ratio"] = select > 0 ? request / select : 0;
    state.counters["handler_ratio"] = select > 0 ? median(handlers) / select : 0;
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_GetBasicStatus)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
