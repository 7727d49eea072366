// The device daemon's relay of a device's traffic to the DC, one device
// message after another from one thread (as the broker's thread does) on a
// DC command over a loopback link to a simulated DC:
//
//   table:  an empty group-27 table answer, decoded, given its placeholder
//           row naming the device, and encoded again;
//   pass:   a group-29 message of about the same size written unchanged.
//
// Each round relays N messages of one kind, in batches whose delivery the
// relaying thread awaits (so it never waits for room on the link), and is
// timed twice: the relaying thread's CPU time (what the broker's one thread
// pays per message; its writes hand the message to the link's I/O thread)
// and the wall time until the DC has read the last one (the simulated DC's
// own reading counts in it). Both kinds run in the same process,
// alternating, and the best of three rounds counts. Goal: the table relay
// at least 0.5x the pass-through's messages/s on the relaying thread.
//
// Usage: dd_relay_dc_bench [messages per round]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <ctime>

#include "broker/device_broker.h"
#include "broker/devicedaemon/dd_broker.h"
#include "foundation/base/memory.h"
#include "foundation/base/zo_string.h"
#include "session/bvp/bvp_dict.h"
#include "session/sync_test_support.h"
#include "tools/sim/sim_suite_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace simpeer;

constexpr const char *kService = "ddBenchDc";
constexpr int32_t kTableEnd = int32_t(0xFF77FF77);

constexpr uint32_t kBatch = 1000;

double threadCpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

class Rig {
public:
    Rig() : node(net, "dd-relay-bench")
    {
        bvpDeviceServerLinkSupport_level = 0;
        bvpServerUtilsLinkSupport_level = 0;
        bvBvpDictInit();
        // The devices' group-27 answer: a table whose rows open with the
        // device serial (the layout is the device's; the bench gives one).
        bvBvpDictAddMapping(27, 3, "", false, "742", true);
        auto turn = net.loop.afterTurn;
        net.loop.afterTurn = [this, turn] {
            turn();
            if (!dc) {
                return;
            }
            dc->poll();
            // Counted and dropped as they come, so a long run keeps no copies.
            for (uint32_t id = 7000; id < 7010; id++) {
                ServerSession *s = dc->session(id);
                if (s != nullptr && s->service == kService) {
                    received += s->data.size();
                    s->data.clear();
                }
            }
        };
        node.acceptLocation = "DC";
        dc = std::make_unique<SimSuitePeer>(node.port);
        net.runUntil([&] { return cspRouteLocation(node.csp, "DC") != 0; });
        c = bvDdBvpServerConstruct(node.csp, 1);
        synctest::Async open([&] { c->dcConn = syncCmdStart(node.csp, "DC", 0, kService, nullptr); });
        open.finish(net);
        record = bvDdSessionConstruct();
        record->domainId = 5;
        record->deviceId = 9;
        record->serial = bvStrdup("0001C1D2E3F4");
        addDevSession(c, &record);
        addDeviceSerial(c, &record);
        // The DC's answer to the command's opening is its first message.
        net.runUntil([&] { return dc->session(7000) != nullptr; });
    }
    ~Rig()
    {
        SyncCmd *cmd = c->dcConn;
        c->dcConn = nullptr;
        synctest::Async end([cmd] { syncCmdAbort(cmd, 1); });
        end.finish(net);
        synctest::workersQuiet(net);
        bvDdBvpServerDestruct(c);
    }

    struct Round {
        double cpuSeconds = 0;      // the relaying thread's own CPU time
        double deliverSeconds = 0;  // wall time until the DC read the last one
        bool complete = true;
    };

    // n messages built by make, relayed from one thread in batches of
    // kBatch; after each batch the thread waits until the DC read it, so
    // the link's backlog stays small and the thread never waits for room.
    template <class Make>
    Round round(uint32_t n, Make make)
    {
        std::string messages[16];
        for (uint32_t i = 0; i < 16; i++) {
            messages[i] = make(1000 + i);
        }
        Round r;
        const auto start = Clock::now();
        synctest::Async run([&] {
            uint64_t target = received.load();
            for (uint32_t done = 0; done < n && r.complete; done += kBatch) {
                const double cpu0 = threadCpu();
                for (uint32_t i = done; i < done + kBatch && i < n; i++) {
                    // A fresh buffer each time, as each read of the device's
                    // command gives one, with room behind the message.
                    const std::string &m = messages[i % 16];
                    PlugBuff b;
                    zeroPlugBuff(&b);
                    netPlugAllocBuff(&b, 128, 128 + m.size() + 64);
                    netPlugAppendBuff(&b, m.data(), m.size());
                    b.userWord = 0x42;
                    devicedaemon::relayDeviceToDc(c, &b, record);
                    netPlugReleaseBuff(&b);
                    target++;
                }
                r.cpuSeconds += threadCpu() - cpu0;
                const auto deadline = Clock::now() + std::chrono::seconds(60);
                while (received.load() < target && Clock::now() < deadline) {
                    std::this_thread::yield();
                }
                r.complete = received.load() >= target;
            }
        });
        run.finish(net, 600);
        r.deliverSeconds = seconds(start);
        return r;
    }

    csptest::Net net;
    csptest::Node node;
    std::unique_ptr<SimSuitePeer> dc;
    std::atomic<uint64_t> received{0};
    BvDdBvpServer *c = nullptr;
    BvDdSession *record = nullptr;
};

} // namespace

int main(int argc, char **argv)
{
    const uint32_t n = argc > 1 ? static_cast<uint32_t>(atol(argv[1])) : 100000;
    Rig rig;
    const auto table = [](uint32_t id) { return bvpBuild('q', id, 27, 3, {intArg(kTableEnd)}); };
    const auto pass = [](uint32_t id) {
        return bvpBuild('r', id, 29, 8,
                        {snArg("0001C1D2E3F4"), strArg("-999"), intArg(-999), intArg(5), intArg(kTableEnd)});
    };
    printf("device-to-DC relay, %u messages per round in batches of %u: table answer %zu bytes in (%zu out), "
           "group 29 %zu bytes\n",
           n, kBatch, table(1).size(),
           bvpBuild('q', 1, 27, 3, {snArg("0001C1D2E3F4"), strArg("-999"), intArg(-999), intArg(kTableEnd)}).size(),
           pass(1).size());
    Rig::Round bestTable;
    Rig::Round bestPass;
    bool complete = true;
    for (int i = 0; i < 3; i++) {
        const Rig::Round t = rig.round(n, table);
        const Rig::Round p = rig.round(n, pass);
        complete = complete && t.complete && p.complete;
        printf("  round %d: table cpu %.3f s wall %.3f s | group 29 cpu %.3f s wall %.3f s\n", i + 1, t.cpuSeconds,
               t.deliverSeconds, p.cpuSeconds, p.deliverSeconds);
        if (i == 0 || t.cpuSeconds < bestTable.cpuSeconds) {
            bestTable.cpuSeconds = t.cpuSeconds;
        }
        if (i == 0 || p.cpuSeconds < bestPass.cpuSeconds) {
            bestPass.cpuSeconds = p.cpuSeconds;
        }
        if (i == 0 || t.deliverSeconds < bestTable.deliverSeconds) {
            bestTable.deliverSeconds = t.deliverSeconds;
        }
        if (i == 0 || p.deliverSeconds < bestPass.deliverSeconds) {
            bestPass.deliverSeconds = p.deliverSeconds;
        }
    }
    const double tableCpu = n / bestTable.cpuSeconds;
    const double passCpu = n / bestPass.cpuSeconds;
    const double tableWall = n / bestTable.deliverSeconds;
    const double passWall = n / bestPass.deliverSeconds;
    printf("relaying thread (CPU): table %.0f msg/s (%.2f us each), group 29 %.0f msg/s (%.2f us each), ratio %.2fx\n",
           tableCpu, 1e6 / tableCpu, passCpu, 1e6 / passCpu, tableCpu / passCpu);
    printf("delivered at the DC (wall): table %.0f msg/s, group 29 %.0f msg/s, ratio %.2fx\n", tableWall, passWall,
           tableWall / passWall);
    const double ratio = tableCpu / passCpu;
    printf("goal: table relay >= 0.5x the pass-through on the relaying thread: %s (%.2fx)%s\n",
           ratio >= 0.5 ? "met" : "NOT met", ratio, complete ? "" : " [some messages did not arrive in time]");
    return 0;
}
