// The broker against a simulated suite server: DDH and devices on loopback
// TCP links to a session processor of the test, the broker's thread on a
// pool worker.
#pragma once

#include <gtest/gtest.h>

#include "broker/device_broker_internal.h"
#include "broker/peer_test_support.h"
#include "server/conn_mgr.h"
#include "session/bvp/bvp_dict.h"
#include "net/zo_ica.h"
#include "session/sync_test_support.h"
#include "tools/sim/sim_suite_peer.h"

namespace brokertest {

using namespace simpeer;



constexpr uint32_t kDomain = 5;
constexpr uint32_t kDevice = 7;

inline std::string oneA(uint32_t domainId, uint32_t deviceId, int first, int kind = 0, uint32_t ip = 0x0A000001)
{
    return bvpBuild('r', 1, 22, 10,
                    {intArg(1), byteArg(0), intArg(static_cast<int32_t>(domainId)),
                     intArg(static_cast<int32_t>(deviceId)), byteArg(0), intArg(1700000000), byteArg(first),
                     intArg(kind), intArg(static_cast<int32_t>(ip))});
}

// A peer-init answer: read and ignored by the broker.
inline std::string ignoredPoke()
{
    return bvpBuild('r', 1, 22, 5, {});
}

inline std::string ddhInit(int type = 7)
{
    return bvpBuild('p', 3, 22, 5, {snArg(""), intArg(0), intArg(0), intArg(0), intArg(type)});
}

class Broker : public ::testing::Test {
protected:
    Broker() : server(net, "broker-server")
    {
        bvBvpDictInit();
        peertest::pollEachTurn(net, peers);
        mgr = connMgrConstruct(net.sched, server.csp, net.qsched());
        for (uint32_t pet : {BV_DD_DEVICE_PET_1, BV_DD_DEVICE_PET_2}) {
            PetConfig cfg{pet, 0, nullptr, nullptr};
            connectionMgrConfigureProtocol(mgr, &cfg);
        }
        deviceBrokerSetConnMgr(mgr);
        mgr->sleep = [](uint32_t) {};
        EXPECT_EQ(connectionMgrSetupTcpICA(mgr, "PET", 0), 0);
        petPort = static_cast<int>(zoIcaAppFind(mgr->listenerRegistry, "csp-tcp")->port);
        EXPECT_EQ(initKvxAdapterDeviceBrokerService(server.csp), 1);
        broker = deviceBrokerContext();
    }
    ~Broker() override
    {
        deviceBrokerRequestStop();
        // Any event wakes the thread, which then sees the stop. A poke that
        // arrives after the thread has returned starts a new instance, which
        // first waits for the session's first message: the poke carries one
        // the broker ignores, so that instance reads it, sees the stop and
        // ends at once instead of holding its group (and the unregister
        // below) until the read times out.
        for (int i = 0; i < 20; i++) {
            if (!deviceBrokerRunning() && synctest::workersQuiet(net, 2)) {
                break;
            }
            auto poke = link(nullptr);
            poke->open(BV_DD_SERVICE_NAME, ignoredPoke());
            net.runUntil([] { return !deviceBrokerRunning(); }, 2);
        }
        deviceBrokerShutdown();
        deviceBrokerSetConnMgr(nullptr);
        peers.clear();
        connMgrDestruct(mgr);
    }

    // A link through the connection manager's port opening with a PET.
    SimSuitePeer *petLink(uint32_t pet)
    {
        peers.push_back(std::make_unique<SimSuitePeer>(petPort, pet));
        return peers.back().get();
    }

    // A peer link bound at location (NULL: none).
    SimSuitePeer *link(const char *location) { return peertest::addPeer(net, server, peers, location); }

    // DDH up: its link, its broker session, the answer to its init.
    uint32_t connectDdh(SimSuitePeer *&ddh)
    {
        ddh = link("DDH");
        const uint32_t s = ddh->open(BV_DD_SERVICE_NAME, ddhInit());
        EXPECT_TRUE(net.runUntil([&] { return parked() && !ddh->session(s)->data.empty(); }));
        return s;
    }

    // The broker's records and context belong to its thread: the test reads
    // them only while that thread is parked with nothing to do, which also
    // orders everything it wrote before parking ahead of the read.
    static bool parked() { return syncServiceParked(BV_DD_SERVICE_NAME) != 0; }

    bool petEnabled(uint32_t pet)
    {
        PetEntry *e = petTableLookup(mgr, pet);
        return e != nullptr && (e->flags.load() & PET_FLAG_ENABLED) != 0;
    }

    BvDdSession *record(uint32_t deviceId = kDevice, uint32_t domainId = kDomain)
    {
        return findDevSession(broker, deviceId, domainId);
    }

    // Waits for the n-th message on a session and parses it.
    Bvp waitBvp(SimSuitePeer *p, uint32_t s, size_t n)
    {
        Bvp b;
        EXPECT_TRUE(net.runUntil([&] { return p->session(s)->data.size() > n; }));
        if (p->session(s)->data.size() > n) {
            EXPECT_TRUE(bvpParse(p->session(s)->data[n], b));
        }
        return b;
    }

    // A device link whose broker session has been adopted; its session id.
    uint32_t admit(SimSuitePeer *&dev, uint32_t deviceId, int first, uint32_t ip = 0x0A000001)
    {
        dev = link(nullptr);
        const uint32_t s = dev->open(BV_DD_SERVICE_NAME, oneA(kDomain, deviceId, first, 0, ip));
        EXPECT_TRUE(net.runUntil([&] {
            if (!parked()) {
                return false;
            }
            BvDdSession *r = record(deviceId);
            return r != nullptr && r->cmd != nullptr;
        }));
        return s;
    }

    // The set text as the renderer writes it, for comparing trees.
    static std::string canon(const std::string &text) { return peertest::canon(text); }

    csptest::Net net;
    csptest::Node server;
    ConnMgr *mgr = nullptr;
    int petPort = 0;
    BvDdBvpServer *broker = nullptr;
    std::vector<std::unique_ptr<SimSuitePeer>> peers;
};

} // namespace brokertest
