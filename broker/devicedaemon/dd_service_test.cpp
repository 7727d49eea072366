/*
 * Drives the two gates the daemon passes before devices may connect, calling each step directly on
 * a broker context built for the test. The readiness step needs seven link locations bound and
 * then a redirector that takes the init message. The start step needs that success plus four peer
 * commands, and only then enables the device protocols. Peers are simulated links bound by
 * location on one node, and a step that talks to a peer runs in an Async while the test turns the
 * net.
 */
#include "broker/devicedaemon/dd_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "broker/devicedaemon/dd_test_support.h"
#include "broker/peer_test_support.h"
#include "server/conn_mgr.h"
#include "session/sync_test_support.h"
#include "tools/sim/sim_suite_peer.h"

namespace {

using namespace simpeer;
using ddtest::noPause;

// The search goes on one character after each hit, so overlapping matches count too.
int countOf(const std::string &all, const std::string &piece)
{
    int n = 0;
    for (size_t at = all.find(piece); at != std::string::npos; at = all.find(piece, at + 1)) {
        n++;
    }
    return n;
}

class DdService : public ::testing::Test {
protected:
    DdService() : node(net, "dd-node")
    {
        // The hook takes no context and so outlives the fixture; the destructor puts it back with
        // nullptr.
        bvDdSetReadinessSleep(noPause);
        peertest::pollEachTurn(net, peers);
        c = bvDdBvpServerConstruct(node.csp, 1);
    }
    ~DdService() override
    {
        // The workers must be quiet first, so that none still uses the context when it is
        // destroyed.
        synctest::workersQuiet(net);
        bvDdBvpServerDestruct(c);
        bvDdSetReadinessSleep(nullptr);
    }
    SimSuitePeer *bind(const char *location) { return peertest::addPeer(net, node, peers, location, true); }

    // Members are destroyed in reverse order, so the peers go before the node, and the node before
    // the net it was built on.
    csptest::Net net;
    csptest::Node node;
    std::vector<std::unique_ptr<SimSuitePeer>> peers;
    BvDdBvpServer *c = nullptr;
};

TEST_F(DdService, WaitsForEveryLocationAndReportsEverySixtyAttempts)
{
    synctest::SharedTraceCapture trace;
    LevelScope level{bvpDeviceServerLinkSupport_level, 5};
    SimSuitePeer *dd = nullptr;
    for (const char *l : {"myGuiSvr", "loopback-dd", "loopback-dd-in", "DDH", "dsssc-link", "DC"}) {
        SimSuitePeer *p = bind(l);
        if (strcmp(l, "loopback-dd") == 0) {
            dd = p;
        }
    }
    BvDdReadiness r;
    // The first 60 attempts must give one report and the 61st the second.
    for (int i = 0; i < 60; i++) {
        EXPECT_EQ(bvDdReadinessStep(c, &r), 0);
    }
    EXPECT_EQ(countOf(trace.all(), "device daemon waiting for connections:\n"), 1);
    EXPECT_EQ(countOf(trace.all(), "    ProfilerMgr not yet connected\n"), 1);
    EXPECT_EQ(countOf(trace.all(), "    DC not yet connected\n"), 0);
    EXPECT_EQ(bvDdReadinessStep(c, &r), 0);
    EXPECT_EQ(countOf(trace.all(), "    ProfilerMgr not yet connected\n"), 2);
    // With one location missing, nothing may have been sent to the redirector yet.
    EXPECT_TRUE(dd->requests.empty());
    EXPECT_EQ(c->redirectorNotified, 0u);

    bind("profilerMgrLink");
    int rc = 0;
    // The step now waits for the redirector's answer, which arrives only while finish turns the
    // net.
    synctest::Async step([&] { rc = bvDdReadinessStep(c, &r); });
    ASSERT_TRUE(step.finish(net, 30));
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(c->redirectorNotified, 1u);
    ASSERT_EQ(dd->requests.size(), 1u);
    EXPECT_EQ(dd->requests[0].first, "StatusRedirector");
    ZoSet *s = synctest::setOf(dd->requests[0].second.c_str());
    EXPECT_STREQ(zoSetName(s), "initAll");
    EXPECT_STREQ(zoSetGetName(s, "init"), "true");
    zoSetDestruct(s);
}

TEST_F(DdService, ARefusingRedirectorIsRetried)
{
    synctest::SharedTraceCapture trace;
    LevelScope level{bvpDeviceServerLinkSupport_level, 5};
    SimSuitePeer *dd = nullptr;
    for (const char *l : {"myGuiSvr", "loopback-dd", "loopback-dd-in", "DDH", "dsssc-link", "DC", "profilerMgrLink"}) {
        SimSuitePeer *p = bind(l);
        if (strcmp(l, "loopback-dd") == 0) {
            dd = p;
        }
    }
    SetAnswer closed;
    closed.close = true;
    dd->answers["StatusRedirector"] = closed;
    BvDdReadiness r;
    // Starts at 1 so that the 0 below can only come from the step.
    int rc = 1;
    synctest::Async step([&] { rc = bvDdReadinessStep(c, &r); });
    ASSERT_TRUE(step.finish(net, 30));
    EXPECT_EQ(rc, 0);
    // The flag stays 0 after a failed send, so a later attempt sends the message again.
    EXPECT_EQ(c->redirectorNotified, 0u);
    EXPECT_TRUE(trace.has("Failed to send message to StatusRedirector\n"));
    // Every location was there: the report names none.
    EXPECT_TRUE(trace.has("device daemon waiting for connections:\n"));
    EXPECT_FALSE(trace.has("not yet connected"));
}

TEST_F(DdService, DevicePetsOnlyOnceEveryPeerIsThere)
{
    ConnMgr *mgr = connMgrConstruct(net.sched, node.csp, net.qsched());
    ASSERT_NE(mgr, nullptr);
    c->connMgr = mgr;
    // Only the addresses are used, as non-null commands; nothing may follow these pointers.
    int marks[5];
    SyncCmd *fake[5];
    for (int i = 0; i < 5; i++) {
        fake[i] = reinterpret_cast<SyncCmd *>(&marks[i]);
    }
    SyncCmd **roles[] = {&c->dcConn, &c->ddhConn, &c->proxy8859Conn, &c->proxyUTF8Conn};
    c->redirectorNotified = 1;
    // Each round leaves exactly one role empty: with missing = 2 only proxy8859Conn is null.
    for (int missing = 0; missing < 4; missing++) {
        for (int i = 0; i < 4; i++) {
            *roles[i] = i == missing ? nullptr : fake[i];
        }
        EXPECT_EQ(bvDdStartStep(c), 0) << missing;
        EXPECT_EQ(c->started, 0u);
    }
    *roles[3] = fake[3];
    // All four peers are there now, yet without the redirector's notice the start is still
    // refused.
    c->redirectorNotified = 0;
    EXPECT_EQ(bvDdStartStep(c), 0);
    c->redirectorNotified = 1;
    EXPECT_EQ(bvDdStartStep(c), 1);
    EXPECT_EQ(c->started, 1u);
    for (uint32_t pet : {0x81000101u, 0x81000102u}) {
        PetEntry *e = petTableLookup(mgr, pet);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->flags.load() & PET_FLAG_ENABLED, 0u);
    }
    // No transport configured TLS or SSH devices: no plain entries appear.
    EXPECT_EQ(petTableLookup(mgr, 0x544C53), nullptr);
    EXPECT_EQ(petTableLookup(mgr, 0x535348), nullptr);
    // The fake pointers and the manager leave the context before the fixture destroys it.
    for (SyncCmd **role : roles) {
        *role = nullptr;
    }
    c->connMgr = nullptr;
    connMgrDestruct(mgr);
}

} // namespace
