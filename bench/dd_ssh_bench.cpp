// Netconf RPC round trips through the device daemon's broker: a database
// proxy sends "sendRpc" set text, the broker parses it and writes the RPC
// on the channel's command, the simulated device answers at once on that
// channel, and the broker turns the answer into a "sendRpc" response set
// for the proxy. One RPC is outstanding at a time; the broker's side runs
// on one thread as the broker's thread would.
//
// Baseline in the same run, on the same links and commands: the proxy's
// bytes relayed raw onto the channel's command and the device's bytes raw
// back to the proxy (no set text, no channel request). Figures: round
// trips/s of both, their p50/p99 in microseconds, and ratio = broker rate /
// raw rate (goal 0.5 or more), each the best of three alternating runs.
// Arg: bytes of the device's answer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "broker/devicedaemon/dd_ssh_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ddsshtest;

constexpr int kRoundTrips = 2000;
constexpr int kRounds = 3;

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Figures {
    double seconds = 0;
    double p50 = 0;
    double p99 = 0;
    int done = 0;
};

class Rig {
public:
    explicit Rig(size_t answerSize)
    {
        bvpDeviceServerLinkSupport_level = 0;
        dev = rig.bind("dev-5");
        proxies = rig.bind("proxies");
        c = rig.c;
        proxy = rig.open(proxies, "proxies", "proxy-8859");
        c->proxy8859Conn = proxy.cmd;
        device = rig.open(dev, "dev-5", "device");
        r = bvDdSessionConstruct();
        r->domainId = 1;
        r->deviceId = 5;
        r->kind = 2;
        r->cmd = device.cmd;
        r->use8859Proxy = 1;
        r->channelTable = devicedaemon::sshNewChannelTable();
        addDevSession(c, &r);
        rig.run([&] {
            Message open(proxyCommand("openChannel", 1, 5, "    :subSystem (netconf)\n"));
            return devicedaemon::processDevBrokerProxyMessageFrom(c, proxy.cmd, &open.buf);
        });
        channel = rig.open(dev, "dev-5", "channel");
        rig.run([&] {
            Message reply(std::string{'\x03', '\x0A', '\x01', '\x12'} + be32(1) + be32(5));
            void *opaque = nullptr;
            return devicedaemon::processMessageFromDevice(c, channel.cmd, &reply.buf, &opaque);
        });
        rig.waitData(channel, 1);
        rig.waitData(proxy, 1);
        // The peers' answers to the sessions' opening, never read otherwise.
        rig.run([&] {
            for (SyncCmd *cmd : {proxy.cmd, channel.cmd}) {
                PlugBuff b{};
                syncCmdRead(cmd, &b);
                netPlugReleaseBuff(&b);
            }
            return 0;
        });
        answer = "<rpc-reply message-id=\"101\"><data>" + std::string(answerSize, 'd') + "</data></rpc-reply>]]>]]>";
        // Short turns: the peers and the queued plugs are served between
        // turns, and both runs pay the same.
        rig.net.loop.turnMicros = 20;
        auto turn = rig.net.loop.afterTurn;
        rig.net.loop.afterTurn = [this, turn] {
            turn();
            peers();
        };
    }
    ~Rig() { c->proxy8859Conn = nullptr; }

    // raw: the baseline relay, else the broker's handlers.
    Figures measure(bool raw)
    {
        Figures f;
        rtts.clear();
        deviceSeen = channel.data().size();
        proxySeen = proxy.data().size();
        running = true;
        const auto start = Clock::now();
        sendRequest();
        synctest::Async broker([&] {
            for (int i = 0; i < kRoundTrips; i++) {
                PlugBuff in{};
                if (syncCmdRead(proxy.cmd, &in) != 0) {
                    break;
                }
                if (raw) {
                    syncCmdWrite(channel.cmd, &in);
                } else {
                    devicedaemon::processDevBrokerProxyMessageFrom(c, proxy.cmd, &in);
                }
                netPlugReleaseBuff(&in);
                PlugBuff back{};
                if (syncCmdRead(channel.cmd, &back) != 0) {
                    break;
                }
                if (raw) {
                    syncCmdWrite(proxy.cmd, &back);
                } else {
                    void *opaque = r;
                    devicedaemon::processMessageFromDevice(c, channel.cmd, &back, &opaque);
                }
                netPlugReleaseBuff(&back);
            }
        });
        broker.finish(rig.net, 600);
        running = false;
        f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        f.done = static_cast<int>(rtts.size());
        f.p50 = percentile(rtts, 0.5) * 1e6;
        f.p99 = percentile(rtts, 0.99) * 1e6;
        return f;
    }

    SshRig rig;
    BvDdBvpServer *c = nullptr;
    SimSuitePeer *dev = nullptr;
    SimSuitePeer *proxies = nullptr;
    Sess proxy, device, channel;
    BvDdSession *r = nullptr;

private:
    void sendRequest()
    {
        sentAt = Clock::now();
        proxies->send(proxy.id, proxyCommand("sendRpc", 1, 5,
                                             "    :channelId (10)\n    :rpcData (\"<rpc message-id=\\\"101\\\"><get-config>"
                                             "<source><running/></source></get-config></rpc>]]>]]>\")\n"));
    }
    // The device answers every RPC at once; the proxy sends the next RPC
    // when the answer to the last one is in.
    void peers()
    {
        if (!running) {
            return;
        }
        while (channel.data().size() > deviceSeen) {
            deviceSeen++;
            dev->send(channel.id, std::string{'\x03', '\x0A', '\x01', '\x06'} + answer);
        }
        while (proxy.data().size() > proxySeen) {
            proxySeen++;
            rtts.push_back(std::chrono::duration<double>(Clock::now() - sentAt).count());
            if (static_cast<int>(rtts.size()) < kRoundTrips) {
                sendRequest();
            }
        }
    }

    std::string answer;
    bool running = false;
    size_t deviceSeen = 0;
    size_t proxySeen = 0;
    Clock::time_point sentAt;
    std::vector<double> rtts;
};

void BM_NetconfRpcRoundTrip(benchmark::State &state)
{
    Figures broker, raw;
    for (auto _ : state) {
        Rig rig(static_cast<size_t>(state.range(0)));
        // Alternating runs, the best of each: a shared machine's noise
        // and the first run's warm-up fall on neither side alone.
        for (int round = 0; round < kRounds; round++) {
            const Figures r = rig.measure(true);
            const Figures b = rig.measure(false);
            if (round == 0 || r.seconds < raw.seconds) {
                raw = r;
            }
            if (round == 0 || b.seconds < broker.seconds) {
                broker = b;
            }
        }
        state.SetIterationTime(broker.seconds);
    }
    const double brokerRate = broker.seconds > 0 ? broker.done / broker.seconds : 0;
    const double rawRate = raw.seconds > 0 ? raw.done / raw.seconds : 0;
    state.counters["rpc/s"] = brokerRate;
    state.counters["rpc_p50_us"] = broker.p50;
    state.counters["rpc_p99_us"] = broker.p99;
    state.counters["raw/s"] = rawRate;
    state.counters["raw_p50_us"] = raw.p50;
    state.counters["raw_p99_us"] = raw.p99;
    state.counters["ratio"] = rawRate > 0 ? brokerRate / rawRate : 0;
    state.counters["round_trips"] = broker.done;
}

BENCHMARK(BM_NetconfRpcRoundTrip)->Arg(200)->Arg(8000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
