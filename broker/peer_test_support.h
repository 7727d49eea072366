// Simulated suite peers on loopback links to a session processor of the
// test, shared by the fixtures of the broker and of the services beside it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/sync_test_support.h"
#include "tools/sim/sim_suite_peer.h"

namespace peertest {

// Every turn of the test's loop also serves the peers' ends of their links.
// peers (a container of peer pointers) must outlive the loop's turns.
template <typename Peers>
void pollEachTurn(csptest::Net &net, Peers &peers)
{
    auto turn = net.loop.afterTurn;
    net.loop.afterTurn = [&peers, turn] {
        turn();
        for (auto &p : peers) {
            p->poll();
        }
    };
}

// A new peer link, accepted by node at location (NULL: none); with routed,
// also once node routes that location. The peer is kept in peers before the
// wait, so that the loop serves its end of the handshake.
inline simpeer::SimSuitePeer *addPeer(csptest::Net &net, csptest::Node &node,
                                      std::vector<std::unique_ptr<simpeer::SimSuitePeer>> &peers,
                                      const char *location, bool routed = false)
{
    node.acceptLocation = location;
    const size_t before = node.accepted.size();
    peers.push_back(std::make_unique<simpeer::SimSuitePeer>(node.port));
    simpeer::SimSuitePeer *p = peers.back().get();
    EXPECT_TRUE(net.runUntil([&] { return node.accepted.size() > before; }));
    if (routed && location != nullptr) {
        EXPECT_TRUE(net.runUntil([&] { return cspRouteLocation(node.csp, location) != 0; }));
    }
    return p;
}

// The requests a peer received for a service, in order.
inline std::vector<std::string> received(simpeer::SimSuitePeer *p, const std::string &service)
{
    std::vector<std::string> out;
    for (auto &[svc, text] : p->requests) {
        if (svc == service) {
            out.push_back(text);
        }
    }
    return out;
}

// Runs a blocking call on a thread while the loop turns.
inline void runTurning(csptest::Net &net, const std::function<void()> &body)
{
    synctest::Async call(body);
    ASSERT_TRUE(call.finish(net, 30));
}

// The set text as the renderer writes it, for comparing trees ("" when it
// does not parse).
inline std::string canon(const std::string &text)
{
    ZoSet *set = synctest::setOf(text.c_str());
    const std::string out = synctest::textOf(set);
    zoSetDestruct(set);
    return out;
}

// A device's frame the broker wrapped for a peer: a set request ('r') of
// index 1 and request id 0 in the group, with [deviceId, domainId, bytes].
inline void expectWrapped(const std::string &m, uint16_t group, uint32_t deviceId, uint32_t domainId,
                          const std::string &bytes)
{
    simpeer::Bvp b;
    ASSERT_TRUE(simpeer::bvpParse(m, b));
    EXPECT_EQ(b.pdu, 'r');
    EXPECT_EQ(b.group, group);
    EXPECT_EQ(b.index, 1);
    EXPECT_EQ(b.requestId, 0u);
    std::vector<simpeer::Arg> a;
    ASSERT_TRUE(simpeer::bvpArgs(b.args, "225", a));
    EXPECT_EQ(a[0].num, static_cast<int32_t>(deviceId));
    EXPECT_EQ(a[1].num, static_cast<int32_t>(domainId));
    EXPECT_EQ(a[2].text, bytes);
}

} // namespace peertest
