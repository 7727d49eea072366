// The daemon's context on a session processor of the test, its peers as
// simulated suite servers on loopback links bound at their locations, and
// commands the test opens to them standing as the DC and DDH commands.
// The handlers are driven directly, on a thread of the test, while the
// test's own thread turns the I/O loop.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/device_broker.h"
#include "broker/devicedaemon/dd_broker.h"
#include "broker/peer_test_support.h"
#include "foundation/base/memory.h"
#include "foundation/base/zo_string.h"
#include "session/bvp/bvp_dict.h"
#include "session/sync_test_support.h"
#include "tools/sim/sim_suite_peer.h"

namespace ddtest {

using namespace simpeer;

// The service the test's commands open at a peer. Its one answer tells the
// session its far id; the command never reads it.
inline constexpr const char *kPeerService = "ddTestPeer";

class DdPeers : public ::testing::Test {
protected:
    DdPeers() : node(net, "dd-peers")
    {
        bvBvpDictInit();
        peertest::pollEachTurn(net, peers);
        c = bvDdBvpServerConstruct(node.csp, 1);
    }
    ~DdPeers() override
    {
        for (SyncCmd *cmd : commands) {
            synctest::Async end([cmd] { syncCmdAbort(cmd, 1); });
            end.finish(net);
        }
        c->dcConn = nullptr;
        c->ddhConn = nullptr;
        synctest::workersQuiet(net);
        bvDdBvpServerDestruct(c);
    }

    // A peer link bound at location.
    SimSuitePeer *bind(const char *location) { return peertest::addPeer(net, node, peers, location, true); }

    // A command of the test's own to a peer's service.
    SyncCmd *command(SimSuitePeer *p, const char *location)
    {
        SyncCmd *cmd = nullptr;
        run([&] { cmd = syncCmdStart(node.csp, location, 0, kPeerService, nullptr); });
        EXPECT_NE(cmd, nullptr);
        EXPECT_TRUE(net.runUntil([&] { return at(p) != nullptr; }));
        if (cmd != nullptr) {
            commands.push_back(cmd);
        }
        return cmd;
    }

    // The peer's side of the test's command.
    static ServerSession *at(SimSuitePeer *p)
    {
        for (uint32_t id = 7000; id < 7100; id++) {
            ServerSession *s = p->session(id);
            if (s != nullptr && s->service == kPeerService) {
                return s;
            }
        }
        return nullptr;
    }

    // The peer ends the test's command; returns once the command knows.
    void peerEnds(SimSuitePeer *p, SyncCmd *cmd)
    {
        p->end(at(p)->ourId);
        EXPECT_TRUE(net.runUntil([&] { return syncCmdAlive(cmd) == 0; }));
    }

    // Waits until the peer holds n messages on the test's command.
    bool holds(SimSuitePeer *p, size_t n)
    {
        return net.runUntil([&] { return at(p) != nullptr && at(p)->data.size() >= n; });
    }

    // Runs a blocking call on a thread while the loop turns.
    void run(const std::function<void()> &body) { peertest::runTurning(net, body); }

    // A device record made by hand and indexed; the context owns it.
    BvDdSession *device(uint32_t domainId, uint32_t deviceId, const char *serial)
    {
        BvDdSession *r = bvDdSessionConstruct();
        r->domainId = domainId;
        r->deviceId = deviceId;
        r->serial = serial != nullptr ? bvStrdup(serial) : nullptr;
        addDevSession(c, &r);
        if (serial != nullptr) {
            addDeviceSerial(c, &r);
        }
        return r;
    }

    static std::string canon(const std::string &text) { return peertest::canon(text); }

    csptest::Net net;
    csptest::Node node;
    std::vector<std::unique_ptr<SimSuitePeer>> peers;
    std::vector<SyncCmd *> commands;
    BvDdBvpServer *c = nullptr;
};

} // namespace ddtest
