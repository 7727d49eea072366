// Transports under a moved clock: timer periods and dividers, heartbeats,
// the input watchdog, teardown and the owner's way out.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "foundation/base/trace_capture.h"
#include "session/csp_mem_test_support.h"

using namespace csptest;

namespace {

class CspTransportTest : public MemLink {
protected:
    ~CspTransportTest() override
    {
        cspDestruct(csp);
        csp = nullptr;
    }

    CspTransport *transport() { return cspTransportLookup(csp, link); }

    int heartbeatsSent()
    {
        int n = 0;
        for (const std::string &m : sent()) {
            n += m == be32(0x01000000) ? 1 : 0;
        }
        return n;
    }

    // Ticks until the transport is gone (at most `limit`); the tick count.
    int ticksUntilGone(uint64_t period, int limit)
    {
        for (int i = 1; i <= limit; i++) {
            advance(period);
            if (transport() == nullptr) {
                return i;
            }
        }
        return -1;
    }

    SinkService sink;
};

TEST_F(CspTransportTest, HeartbeatGivesPeriodAndDividers)
{
    struct Case {
        uint32_t heartbeat;
        uint32_t period;
        uint32_t heartbeatDivider;
        uint32_t watchdogDivider;
        uint32_t off;
    };
    const Case cases[] = {
        {1, 20000000, 1, 9, 0},
        {5000000, 5000000, 4, 1, 0},
        {30000000, 20000000, 1, 1, 0},
        {0, 20000000, 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.heartbeat);
        link = bind(c.heartbeat);
        ASSERT_NE(transport(), nullptr);
        EXPECT_EQ(transport()->period, c.period);
        EXPECT_EQ(transport()->heartbeatDivider, c.heartbeatDivider);
        EXPECT_EQ(transport()->watchdogDivider, c.watchdogDivider);
        EXPECT_EQ(transport()->heartbeatOff, c.off);
        EXPECT_EQ(cspDeleteTransport(csp, link), 0);
        netPlugDisconnect(lower.ep, 1);
    }
}

TEST_F(CspTransportTest, SilentPeerGetsHeartbeatsThenCause33AtTheFourthWatchdogPeriod)
{
    link = bind(1);
    // Nine ticks of 20 s per watchdog period: gone at the fourth.
    EXPECT_EQ(ticksUntilGone(20000000, 40), 36);
    EXPECT_EQ(ownerCauses, std::vector<int>{CSP_CAUSE_HEARTBEAT});

    // With one tick per watchdog period the ladder is visible tick by tick.
    ownerCauses.clear();
    link = bind(30000000);
    sent();
    advance(20000000);
    EXPECT_EQ(heartbeatsSent(), 0);  // first silent period: nothing
    advance(20000000);
    EXPECT_GE(heartbeatsSent(), 1);  // second
    advance(20000000);
    EXPECT_GE(heartbeatsSent(), 1);  // third
    ASSERT_NE(transport(), nullptr);
    advance(20000000);
    EXPECT_EQ(transport(), nullptr);  // fourth
    EXPECT_EQ(ownerCauses, std::vector<int>{CSP_CAUSE_HEARTBEAT});
}

TEST_F(CspTransportTest, HeartbeatThatFindsTheStackGoneTearsDownWithCause0)
{
    link = bind(30000000);
    lower.dataResult = NETPLUG_SEND_DISCONNECTED;
    advance(20000000);
    EXPECT_NE(transport(), nullptr);
    advance(20000000);
    EXPECT_EQ(transport(), nullptr);
    EXPECT_EQ(ownerCauses, std::vector<int>{CSP_CAUSE_UNSPECIFIED});
}

TEST_F(CspTransportTest, AnyInputResetsTheWatchdog)
{
    link = bind(30000000);
    for (int i = 0; i < 10; i++) {
        advance(20000000);
        inject(be32(0));  // a NOP is input too
    }
    EXPECT_NE(transport(), nullptr);
}

TEST_F(CspTransportTest, StackThatNeverConnectsGoesWithCause11AfterTheTwentyFifthPeriod)
{
    link = bind(30000000, false);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(transport()->connected, 0u);
    EXPECT_EQ(ticksUntilGone(20000000, 30), 25);
    EXPECT_EQ(ownerCauses, std::vector<int>{CSP_CAUSE_CONNECT_TIMEOUT});
}

TEST_F(CspTransportTest, HeartbeatZeroNeverTearsDownButRepairsLinkFlow)
{
    link = bind(0);
    for (int i = 0; i < 60; i++) {
        advance(20000000);
    }
    EXPECT_NE(transport(), nullptr);
    EXPECT_EQ(heartbeatsSent(), 0);
    // Link input left off with no deep queue is turned on at the next tick.
    stackTop->flow = 0;
    lower.flowChanges.clear();
    advance(20000000);
    EXPECT_EQ(stackTop->flow, 1u);
    EXPECT_EQ(lower.flowChanges, std::vector<std::string>{"1"});
}

TEST_F(CspTransportTest, XportTimeoutSetting)
{
    EXPECT_EQ(cspConfigureXportTimeout(csp, 50000), -1);
    EXPECT_EQ(csp->heartbeat, 180000000u);
    EXPECT_EQ(cspConfigureXportTimeout(csp, 3000000), 0);
    EXPECT_EQ(csp->heartbeat, 1000000u);
    link = bind(1);
    EXPECT_EQ(transport()->period, 1000000u);
    EXPECT_EQ(transport()->heartbeatDivider, 20u);
    // Off for every transport, whatever it was added with.
    EXPECT_EQ(cspConfigureXportTimeout(csp, 0), 0);
    for (int i = 0; i < 200; i++) {
        advance(1000000);
    }
    EXPECT_NE(transport(), nullptr);
}

TEST_F(CspTransportTest, LostStackIsTornDownWithCause6TenMillisecondsLater)
{
    cspAddLocalService(csp, "sink", CSP_BIND_PLAIN, SinkService::construct, &sink, nullptr, nullptr,
                       nullptr);
    link = bind(0);
    open(3, "sink", "x");
    lower.dataResult = NETPLUG_SEND_DISCONNECTED;
    upperSend(sink, "into the void");
    ASSERT_NE(transport(), nullptr);
    advance(9000);
    EXPECT_NE(transport(), nullptr);
    advance(1000);
    EXPECT_EQ(transport(), nullptr);
    EXPECT_EQ(ownerCauses, std::vector<int>{CSP_CAUSE_LOWER_GONE});
    // The owner hears last, after the sessions have gone.
    EXPECT_EQ(sessionsLeftAtOwnerCall, 0u);
}

TEST_F(CspTransportTest, StackDisconnectTearsDownAtOnceWithItsCause)
{
    cspAddLocalService(csp, "sink", CSP_BIND_PLAIN, SinkService::construct, &sink, nullptr, nullptr,
                       nullptr);
    link = bind(0);
    open(3, "sink", "x");
    netPlugDisconnect(lower.ep, 9);
    EXPECT_EQ(transport(), nullptr);
    EXPECT_EQ(sink.plug.lastCause, 9);
    EXPECT_EQ(ownerCauses, std::vector<int>{9});
}

TEST_F(CspTransportTest, DeleteTransportLeavesTheStackToItsOwner)
{
    cspAddLocalService(csp, "sink", CSP_BIND_PLAIN, SinkService::construct, &sink, nullptr, nullptr,
                       nullptr);
    link = bind(0);
    open(3, "sink", "x");
    EXPECT_EQ(cspDeleteTransport(csp, link), 0);
    EXPECT_EQ(cspDeleteTransport(csp, link), -1);
    EXPECT_EQ(cspDeleteTransport(csp, 0), -1);
    EXPECT_TRUE(ownerCauses.empty());
    EXPECT_EQ(lower.disconnects, 0);
    EXPECT_EQ(sink.plug.disconnects, 1);
    // The endpoint answers as a default one: nothing taken, nothing reached.
    EXPECT_EQ(inject(initiate(4, "sink")), NETPLUG_SEND_NONE);
    netPlugDisconnect(lower.ep, 1);
}

TEST_F(CspTransportTest, LocationFollowsItsLastTransportAndLivesWhileOneRefersToIt)
{
    CspLocation *loc = cspAddLocation(csp, "DDH");
    ASSERT_NE(loc, nullptr);
    LevelScope level(sessionLinkSupport_level, ZO_PRINTER_WARN);
    TraceCapture capture;
    const uint32_t first = bind(0, true, loc);
    kvxtest::ScriptedPlug firstLower;
    std::swap(firstLower.ep, lower.ep);
    netPlugAttachCallbacks(firstLower.ep, &firstLower, kvxtest::ScriptedPlug::onData,
                           kvxtest::ScriptedPlug::onFlow, kvxtest::ScriptedPlug::onDisconnect,
                           kvxtest::ScriptedPlug::onConnect, kvxtest::ScriptedPlug::onConfigure);
    const uint32_t second = bind(0, true, loc);
    EXPECT_TRUE(capture.contains("Previous transport for location 'DDH' is lost\n"));
    EXPECT_EQ(cspRouteLocation(csp, "DDH"), second);
    EXPECT_EQ(lookupServerName(csp, "deviceDirectiveManager@DDH"), second);
    EXPECT_EQ(lookupServerName(csp, "deviceDirectiveManager"), 0u);
    EXPECT_EQ(cspRouteLocation(csp, "nowhere"), 0u);
    EXPECT_EQ(cspDeleteTransport(csp, second), 0);
    EXPECT_EQ(cspLookupLocation(csp, "DDH"), loc);
    EXPECT_EQ(cspRouteLocation(csp, "DDH"), 0u);
    EXPECT_EQ(cspDeleteTransport(csp, first), 0);
    EXPECT_EQ(cspLookupLocation(csp, "DDH"), nullptr);
    netPlugDisconnect(firstLower.ep, 1);
    netPlugDisconnect(lower.ep, 1);
}

// A worker routes to a location (the status redirector resending) while the
// I/O thread brings its links up, marks them as the connection manager does,
// and ends them every way a transport can end: its stack disconnects, its
// owner deletes it, a session asks for the stack's end, a send finds the
// stack gone. ThreadSanitizer watches every change of what the router reads.
TEST_F(CspTransportTest, RoutingFromAnotherThreadWhileTheLocationsLinksComeAndGo)
{
    CspLocation *loc = cspAddLocation(csp, "GUI");
    ASSERT_NE(loc, nullptr);
    cspAddLocalService(csp, "sink", CSP_BIND_PLAIN, SinkService::construct, &sink, nullptr, nullptr,
                       nullptr);
    LevelScope level(sessionLinkSupport_level, ZO_PRINTER_ERROR);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> routed{0};
    std::thread worker([&] {
        while (!stop.load()) {
            if (cspRouteLocation(csp, "GUI") != 0) {
                routed++;
            }
        }
    });
    // The location lives while one transport refers to it.
    const uint32_t anchor = bind(0, true, loc);
    kvxtest::ScriptedPlug anchorLower;
    std::swap(anchorLower.ep, lower.ep);
    netPlugAttachCallbacks(anchorLower.ep, &anchorLower, kvxtest::ScriptedPlug::onData,
                           kvxtest::ScriptedPlug::onFlow, kvxtest::ScriptedPlug::onDisconnect,
                           kvxtest::ScriptedPlug::onConnect, kvxtest::ScriptedPlug::onConfigure);
    struct Way {
        const char *name;
        bool session;
        std::function<void()> end;
    };
    const Way ways[] = {
        {"the stack disconnects", false, [&] { netPlugDisconnect(lower.ep, 9); }},
        {"the owner deletes the transport", false,
         [&] {
             ASSERT_EQ(cspDeleteTransport(csp, link), 0);
             netPlugDisconnect(lower.ep, 1);
         }},
        {"a session asks for the stack's end", true,
         [&] {
             EXPECT_EQ(netPlugConfigure(sink.plug.ep, sessionPlugServiceId,
                                        CSP_OP_DISCONNECT_TRANSPORT, 0, nullptr),
                       NETPLUG_CONFIG_DONE);
         }},
        {"a send finds the stack gone", true,
         [&] {
             lower.dataResult = NETPLUG_SEND_DISCONNECTED;
             upperSend(sink, "into the void");
             lower.dataResult = NETPLUG_SEND_OK;
         }},
    };
    for (const Way &way : ways) {
        for (int i = 0; i < 50; i++) {
            link = bind(0, false, loc);
            ASSERT_NE(link, 0u) << way.name;
            netPlugForceState(lower.ep, NETPLUG_STATE_DATA);
            cspSetTransportMask(csp, link, 0x01000000);
            if (way.session) {
                ASSERT_NE(open(3, "sink"), 0u) << way.name;
            }
            way.end();
            // A scheduled end completes 10 ms later.
            advance(10000);
            ASSERT_EQ(cspTransportLookup(csp, link), nullptr) << way.name;
        }
    }
    stop = true;
    worker.join();
    EXPECT_EQ(cspRouteLocation(csp, "GUI"), 0u);
    EXPECT_EQ(cspDeleteTransport(csp, anchor), 0);
    netPlugDisconnect(anchorLower.ep, 1);
}

TEST_F(CspTransportTest, MaskUserDataAndLocks)
{
    link = bind(0);
    EXPECT_EQ(syncApiHandleType(0), 1);
    EXPECT_EQ(syncApiHandleType(link), 3);
    EXPECT_EQ(cspSetTransportMask(csp, link, 0x13000000 | 0xFFFF), 0);
    EXPECT_EQ(transport()->linkHandle, link | 0x13000000);
    EXPECT_EQ(syncApiHandleType(link | 0x13000000), 2);
    EXPECT_EQ(cspSetTransportMask(csp, link + 1, 0x10000000), -1);

    // Static for the capture-less destructor; counted from zero each run.
    static int freed;
    freed = 0;
    void **word = nullptr;
    ASSERT_EQ(cspLockTransportData(csp, link | 0x13000000, &word, 7), 0);
    *word = &freed;
    EXPECT_EQ(cspUnlockTransportData(csp, link, 7), 0);
    EXPECT_EQ(cspSetTransportDataDestruct(csp, link, [](void *p) { (*static_cast<int *>(p))++; }),
              0);
    EXPECT_EQ(cspLockTransportData(csp, 0, &word, 7), -1);
    cspDeleteTransport(csp, link);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(cspLockTransportData(csp, link, &word, 7), -1);
    netPlugDisconnect(lower.ep, 1);
}

} // namespace

namespace {

// A worker opens sessions towards a location on new queued plugs, as the
// synchronous command API does, while the I/O thread's links to it come
// and go: the opening checks the link beside the teardown that frees the
// transport. ThreadSanitizer watches.
TEST(CspWorkerOpen, OpeningFromAWorkerWhileTheLocationsLinksComeAndGo)
{
    Net net;
    Node node(net, "worker-open");
    LevelScope quiet(sessionLinkSupport_level, 0);
    node.acceptLocation = "DDH";
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread worker([&] {
        while (!stop.load()) {
            const uint32_t route = cspRouteLocation(node.csp, "DDH");
            if (route == 0) {
                std::this_thread::yield();
                continue;
            }
            // The session takes this pair over through a queued plug, and
            // the I/O thread ends it with the session.
            NetPlug *own = netPlugConstruct(nullptr, 0, NETPLUG_ROLE_LOWER);
            if (startCspCommand(node.csp, 0, CSP_BIND_NEW_QPLUG, own->peer, route, "svc",
                                nullptr) != 0) {
                opened++;
            } else if (own->peer != nullptr && qPlugContext(own) == 0) {
                netPlugDisconnect(own, 0);
            }
        }
    });
    for (int i = 0; i < 300; i++) {
        RawPeer peer(node.port);
        net.peers.push_back(&peer);
        ASSERT_TRUE(net.runUntil([&] { return cspRouteLocation(node.csp, "DDH") != 0; }));
        peer.close();
        ASSERT_TRUE(net.runUntil([&] { return cspRouteLocation(node.csp, "DDH") == 0; }));
        std::erase(net.peers, &peer);
    }
    stop = true;
    worker.join();
    net.turns(20);
    EXPECT_GT(opened.load(), 0);
}

} // namespace
