// SSH devices as the broker sees them, for tests and benchmarks: a context
// of the device daemon, device-side sessions (the device's own command and
// one per opened channel) and the two database proxies, each a command of
// the node toward a simulated suite peer that records what it receives.
// The broker's handlers are called directly, each on a thread of its own
// while the caller's thread turns the I/O loop.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/device_broker_internal.h"
#include "broker/devicedaemon/dd_broker.h"
#include "broker/devicedaemon/dd_ssh_internal.h"
#include "foundation/base/memory.h"
#include "session/sync_test_support.h"
#include "tools/sim/sim_suite_peer.h"

namespace ddsshtest {

using simpeer::SimSuitePeer;

// One command of the node and the peer's end of it.
struct Sess {
    SimSuitePeer *peer = nullptr;
    uint32_t id = 0;  // the peer's session id
    SyncCmd *cmd = nullptr;

    const std::vector<std::string> &data() const { return peer->session(id)->data; }
    bool ended() const { return peer->session(id)->ended; }
};

class SshRig {
public:
    explicit SshRig(const char *name = "dd-ssh") : node(net, name)
    {
        auto turn = net.loop.afterTurn;
        net.loop.afterTurn = [this, turn] {
            turn();
            for (auto &p : peers) {
                p->poll();
            }
        };
        c = bvDdBvpServerConstruct(node.csp, 1);
    }
    ~SshRig()
    {
        synctest::workersQuiet(net);
        // A session opened on each link now reaches its peer after every
        // disconnect the broker sent before on that link: then a session
        // the peer has not seen end is still the test's to end.
        for (size_t i = 0; i < locations.size(); i++) {
            open(locations[i].second, locations[i].first.c_str(), "barrier");
        }
        for (Sess &s : sessions) {
            if (!s.ended()) {
                synctest::Async end([&] { syncCmdAbort(s.cmd, 1); });
                end.finish(net);
            }
        }
        bvDdBvpServerDestruct(c);
        synctest::workersQuiet(net);
    }
    SshRig(const SshRig &) = delete;
    SshRig &operator=(const SshRig &) = delete;

    SimSuitePeer *bind(const char *location)
    {
        node.acceptLocation = location;
        const size_t before = node.accepted.size();
        peers.push_back(std::make_unique<SimSuitePeer>(node.port));
        EXPECT_TRUE(net.runUntil([&] { return node.accepted.size() > before; }));
        EXPECT_TRUE(net.runUntil([&] { return cspRouteLocation(node.csp, location) != 0; }));
        locations.emplace_back(location, peers.back().get());
        return peers.back().get();
    }

    // A session of the node toward the peer at location; its ids are known
    // on both sides once the peer's first answer has arrived.
    Sess open(SimSuitePeer *peer, const char *location, const char *service)
    {
        Sess s;
        s.peer = peer;
        const size_t before = peer->requests.size();
        synctest::Async start([&] { s.cmd = syncCmdStart(node.csp, location, 0, service, nullptr); });
        EXPECT_TRUE(start.finish(net));
        EXPECT_NE(s.cmd, nullptr);
        EXPECT_TRUE(net.runUntil([&] { return peer->requests.size() > before; }));
        for (uint32_t id = 7000; peer->session(id) != nullptr; id++) {
            s.id = id;
        }
        EXPECT_TRUE(net.runUntil([&] { return syncCmdCanRead(s.cmd) == 0; }));
        sessions.push_back(s);
        return s;
    }

    // Runs a handler of the broker off the I/O thread.
    int run(const std::function<int()> &body)
    {
        int rc = 99;
        synctest::Async call([&] { rc = body(); });
        EXPECT_TRUE(call.finish(net, 30));
        return rc;
    }

    bool waitData(const Sess &s, size_t n) { return net.runUntil([&] { return s.data().size() >= n; }); }
    bool waitEnded(const Sess &s) { return net.runUntil([&] { return s.ended(); }); }

    csptest::Net net;
    csptest::Node node;
    std::vector<std::unique_ptr<SimSuitePeer>> peers;
    std::vector<Sess> sessions;
    std::vector<std::pair<std::string, SimSuitePeer *>> locations;
    BvDdBvpServer *c = nullptr;
};

// A message in a plug buffer of its own.
struct Message {
    explicit Message(const std::string &bytes)
    {
        zeroPlugBuff(&buf);
        netPlugAllocBuff(&buf, BV_DD_HEADROOM, BV_DD_HEADROOM + bytes.size() + 1);
        netPlugAppendBuff(&buf, bytes.data(), bytes.size());
    }
    ~Message() { netPlugReleaseBuff(&buf); }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    PlugBuff buf;
};

inline std::string be32(uint32_t v)
{
    return simpeer::be32(v);
}

// What the NthConn plug sends up for an SSH channel.
inline std::string channelData(uint8_t channel, const std::string &text)
{
    return std::string{'\x03', static_cast<char>(channel), '\x01', '\x06'} + text;
}
inline std::string channelReply(uint8_t type, uint8_t channel, uint8_t value, uint32_t domainId, uint32_t deviceId)
{
    return std::string{'\x03', static_cast<char>(channel), static_cast<char>(value), static_cast<char>(type)} +
           be32(domainId) + be32(deviceId);
}

// A proxy command as set text with its NUL, as the proxies send it.
inline std::string proxyCommand(const std::string &command, uint32_t domainId, uint32_t deviceId,
                                const std::string &more)
{
    return "(\n    :command (" + command + ")\n    :domainId (" + std::to_string(domainId) + ")\n    :deviceId (" +
           std::to_string(deviceId) + ")\n" + more + ")\n" + std::string(1, '\0');
}

}  // namespace ddsshtest
