// 1,000 devices connecting at once through the DeviceBroker against a
// simulated DDH that answers each request after 0 ms or 1 ms.
//
// BM_BrokerConnectStorm/<delay>: every device opens its broker session with
// its init message and its later-connection hello at once; reports the time
// to the last connect notice DDH receives and completions/s, beside the
// floor the serial design allows: the same DDH round trips made one after
// another from one thread, measured in the same run (floor_ms), and their
// ratio (floor_ratio = floor time / broker time; goal 0.8 or more).
//
// The broker is one thread that blocks in each DDH request, so the time is
// bound below by the DDH round trips in a row; its own writes (the root
// virtual system, the connect notice) come on top.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "broker/device_broker_internal.h"
#include "session/bvp/bvp_dict.h"
#include "session/sync_test_support.h"
#include "tools/sim/sim_suite_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace simpeer;

constexpr uint32_t kDevices = 1000;
constexpr uint32_t kLinks = 10;

std::string oneA(uint32_t deviceId)
{
    return bvpBuild('r', 1, 22, 10,
                    {intArg(1), byteArg(0), intArg(5), intArg(static_cast<int32_t>(deviceId)), byteArg(0),
                     intArg(1700000000), byteArg(0), intArg(0), intArg(0x0A000001)});
}

class Rig {
public:
    explicit Rig(uint32_t delayMs) : server(net, "broker-bench")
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
        initKvxAdapterDeviceBrokerService(server.csp);
        ddh = link("DDH");
        ddh->answers["deviceDirectiveManager"].delayMs = delayMs;
        ddhSession = ddh->open(BV_DD_SERVICE_NAME,
                               bvpBuild('p', 3, 22, 5, {snArg(""), intArg(0), intArg(0), intArg(0), intArg(7)}));
        net.runUntil([&] { return !ddh->session(ddhSession)->data.empty(); });
    }
    ~Rig()
    {
        deviceBrokerRequestStop();
        SimSuitePeer *poke = link(nullptr);
        // Carries a first message the broker ignores: if the thread has
        // already returned, the instance the poke starts reads it, sees the
        // stop and ends, instead of holding the shutdown until its read times out.
        poke->open(BV_DD_SERVICE_NAME, bvpBuild('r', 1, 22, 5, {}));
        net.runUntil([] { return !deviceBrokerRunning(); });
        synctest::workersQuiet(net);
        deviceBrokerShutdown();
        peers.clear();
    }

    SimSuitePeer *link(const char *location)
    {
        server.acceptLocation = location;
        const size_t before = server.accepted.size();
        peers.push_back(std::make_unique<SimSuitePeer>(server.port));
        net.runUntil([&] { return server.accepted.size() > before; });
        return peers.back().get();
    }

    // Seconds until DDH holds a connect notice of every device.
    double storm()
    {
        std::vector<SimSuitePeer *> links;
        for (uint32_t i = 0; i < kLinks; i++) {
            links.push_back(link(nullptr));
        }
        const size_t before = ddh->session(ddhSession)->data.size();
        const auto start = Clock::now();
        for (uint32_t d = 0; d < kDevices; d++) {
            SimSuitePeer *l = links[d % kLinks];
            const uint32_t s = l->open(BV_DD_SERVICE_NAME, oneA(1000 + d));
            l->send(s, bvpBuild('r', 9, 35, 2, {byteArg(2), snArg("SN" + std::to_string(d)), strArg("7.2")}));
        }
        net.runUntil([&] { return ddh->session(ddhSession)->data.size() >= before + kDevices; }, 600);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Seconds for the same DDH round trips one after another from one thread.
    double floor()
    {
        const auto start = Clock::now();
        synctest::Async run([&] {
            for (uint32_t d = 0; d < kDevices; d++) {
                char text[256];
                snprintf(text, sizeof(text),
                         "(deviceDirectiveManager :command (deviceNthConnection) :request (:deviceId (%u) :domainId (5) :serial (SN%u) :osVersion (7.2) :deviceIP (10.0.0.1)))",
                         1000 + d, d);
                ZoSet *set = synctest::setOf(text);
                ZoSet *answer = nullptr;
                syncCmdExecuteSet(server.csp, "DDH", 1, "deviceDirectiveManager", set, &answer, 0);
                zoSetDestruct(set);
                zoSetDestruct(answer);
            }
        });
        run.finish(net, 600);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    csptest::Net net;
    csptest::Node server;
    std::vector<std::unique_ptr<SimSuitePeer>> peers;
    SimSuitePeer *ddh = nullptr;
    uint32_t ddhSession = 0;
};

void BM_BrokerConnectStorm(benchmark::State &state)
{
    const auto delay = static_cast<uint32_t>(state.range(0));
    double brokerSeconds = 0;
    double floorSeconds = 0;
    for (auto _ : state) {
        Rig rig(delay);
        brokerSeconds = rig.storm();
        floorSeconds = rig.floor();
        state.SetIterationTime(brokerSeconds);
    }
    state.counters["last_notice_ms"] = brokerSeconds * 1000;
    state.counters["completions/s"] = brokerSeconds > 0 ? kDevices / brokerSeconds : 0;
    state.counters["floor_ms"] = floorSeconds * 1000;
    state.counters["floor_completions/s"] = floorSeconds > 0 ? kDevices / floorSeconds : 0;
    state.counters["floor_ratio"] = brokerSeconds > 0 ? floorSeconds / brokerSeconds : 0;
}

BENCHMARK(BM_BrokerConnectStorm)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
