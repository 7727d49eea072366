// The session timer and the processor's housekeeping pass, stepped on the
// test's clock over a scripted stack.
#include <gtest/gtest.h>

#include "foundation/base/trace_capture.h"
#include "session/csp_mem_test_support.h"

using namespace csptest;

namespace {

// One advance by this amount gives a session timer one tick, so the tick numbers in these tests
// count such advances from the moment the session was set up.
constexpr uint64_t kTick = 5000000;

// Fixture with one processor, one bound stack link and the plain service "sinkA". The tests open a
// session through the link, create a fault by writing a flow field or flag directly so that no
// callback tells the layer, then advance the clock and read what the timer sent or changed.
class CspTimer : public MemLink {
protected:
    CspTimer()
    {
        // The address of `a` is the service's user pointer, and each construct attaches `a.plug`
        // to the new endpoint. So `a.plug.ep` is the upper end of the session opened last.
        cspAddLocalService(csp, "sinkA", CSP_BIND_PLAIN, SinkService::construct, &a, nullptr,
                           nullptr, nullptr);
        link = bind();
    }
    ~CspTimer() override
    {
        // The processor must go while `a` is still alive, because ending sessions can call back
        // into its plug; members are destroyed only after this body. The base destructor then
        // finds `csp` null.
        cspDestruct(csp);
        csp = nullptr;
    }

    // Messages sent down with this header word since the last call.
    int countSent(uint32_t w)
    {
        int n = 0;
        for (const std::string &m : sent()) {
            n += rd32(m, 0) == w ? 1 : 0;
        }
        return n;
    }

    // The scripted stack stops or again takes output, without telling the
    // layer: a transition that went missing.
    void stackAccepts(bool on) { lower.ep->flow = on ? 1 : 0; }

    // The sink as new, for the next case.
    void resetSink()
    {
        // Only the recorded results and the scripted answer are reset. The endpoint stays attached
        // until the next session replaces it.
        a.plug.received.clear();
        a.plug.flowChanges.clear();
        a.plug.dataResults.clear();
        a.plug.dataResult = NETPLUG_SEND_OK;
        a.plug.disconnects = 0;
        a.plug.lastCause = -1;
    }

    SinkService a;
};

// The undrained case ends at tick 7 because the watchdog is tested before it is incremented: ticks
// 1 to 6 see 0 to 5, which are within the limit of 5, and tick 7 sees 6. That path reports the
// unspecified cause, 0, while a drained session reports the cause it was delayed with, 9.
TEST_F(CspTimer, DelayedDisconnectEndsWithCauseZeroAtTheSeventhTickOrItsOwnCauseOnceDrained)
{
    struct Case {
        bool drained;
        int endTick;
        int cause;
    };
    for (const Case c : {Case{false, 7, 0}, Case{true, 3, 9}}) {
        SCOPED_TRACE(c.drained);
        resetSink();
        // The previous case disconnected the stack and lost its transport, so the next one needs a
        // new link.
        if (cspTransportLookup(csp, link) == nullptr) {
            link = bind();
        }
        const uint32_t id = open(10, "sinkA", "first");
        // With the reader stopped, the next message stays queued. Without queued input the first
        // tick would end the session at once.
        netPlugSetFlow(a.plug.ep, 0);
        inject(data(10, id, "unread"));
        CspSession *s = sessionByPeer(10);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->inputDepth, 1u);
        // The stack goes with cause 9: the session waits for its reader.
        netPlugDisconnect(lower.ep, 9);
        ASSERT_EQ(s->state, CSP_SESSION_DELAYED_DISCONNECT);
        int endedAt = 0;
        for (int tick = 1; tick <= 8 && endedAt == 0; tick++) {
            if (c.drained && tick == 3) {
                // The reader takes the input after the second tick; the
                // next tick, brought forward by the relief, ends it.
                netPlugSetFlow(a.plug.ep, 1);
                EXPECT_EQ(a.plug.received.back(), "unread");
                advance(20000);
            } else {
                advance(kTick);
            }
            // The end is read from the sink's disconnect count, because `s` must not be touched
            // once a tick may have destroyed the session.
            if (a.plug.disconnects > 0) {
                endedAt = tick;
            }
        }
        EXPECT_EQ(endedAt, c.endTick);
        EXPECT_EQ(a.plug.lastCause, c.cause);
        EXPECT_EQ(csp->stats.sessionsCount, 0u);
    }
}

// The probe needs a watchdog above 2, and the watchdog is read before it is incremented. Ticks 1
// to 3 see 0, 1 and 2 and stay silent; tick 4 sees 3 and probes. Tick 10 sees 9, above the slow
// limit of 8, still probes, and sets the watchdog to 1 because the peer holds the output. Ticks 11
// and 12 are therefore silent and tick 13 probes again.
TEST_F(CspTimer, OutputHeldByThePeerIsProbedFromTheFourthTickAndTheWatchdogFallsBackAtTheTenth)
{
    const uint32_t id = open(10, "sinkA", "first");
    // The stack is stopped first so that the message queues rather than leaving at once. After the
    // XOFF it is opened again, which leaves the peer as the only thing holding the output.
    stackAccepts(false);
    ASSERT_EQ(upperSend(a, "held"), NETPLUG_SEND_OK);
    inject(ids(0x05000002, 10, id)); // XOFF
    stackAccepts(true);
    CspSession *s = sessionByPeer(10);
    ASSERT_EQ(s->outputDepth, 1u);
    // A bare call empties the record, so the loop counts only what the ticks send.
    sent();
    std::vector<int> probes;
    std::vector<uint32_t> watchdog;
    for (int tick = 1; tick <= 13; tick++) {
        advance(kTick);
        int n = 0;
        for (const std::string &m : sent()) {
            if (opcodeOf(m) == 9) {
                EXPECT_EQ(m, ids(0x09000001, id, 10));
                n++;
            }
        }
        probes.push_back(n);
        watchdog.push_back(s->outputWatchdog);
    }
    EXPECT_EQ(probes, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1}));
    EXPECT_EQ(watchdog, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3, 4}));
    // XON lets the message go.
    inject(ids(0x05000001, 10, id));
    EXPECT_EQ(s->outputDepth, 0u);
}

// Nine ticks take the watchdog from 0 to 9 without a repair, since the ninth still sees 8. The
// tenth sees 9, finds both link and peer open, and runs the backlog itself.
TEST_F(CspTimer, SlowOutputOnAnOpenLinkIsSentByTheRepair)
{
    const uint32_t id = open(10, "sinkA", "first");
    stackAccepts(false);
    ASSERT_EQ(upperSend(a, "late"), NETPLUG_SEND_OK);
    CspSession *s = sessionByPeer(10);
    ASSERT_EQ(s->outputDepth, 1u);
    stackAccepts(true);
    // Backlog relief never comes: the tenth tick sends it.
    TraceCapture trace;
    LevelScope loud{sessionLinkSupport_level, 3};
    sent();
    for (int tick = 1; tick <= 9; tick++) {
        advance(kTick);
    }
    EXPECT_EQ(s->outputDepth, 1u);
    advance(kTick);
    EXPECT_EQ(s->outputDepth, 0u);
    const std::vector<std::string> out = sent();
    // One message exactly: probes go out only while the peer has flow controlled the session,
    // which it has not here.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], data(id, 10, "late"));
    EXPECT_TRUE(trace.contains("But it is ok to send, Repairing...\n"));
    EXPECT_TRUE(trace.contains("OK, backlog IS scheduled\n"));
}

// One tick is enough for each of these faults, unlike slow output, because the input and
// empty-output checks they reach do not wait for a watchdog.
TEST_F(CspTimer, MissedTransitionsAreRepairedByTheNextTick)
{
    enum class Fault { XoffWithEmptyInput, UpperStopped, UpperStoppedByPeer, UpperMissedRelief };
    struct Case {
        Fault fault;
        uint32_t xon;     // XON messages sent at the tick
        uint32_t probes;  // probes sent at the tick
        uint32_t upperOn; // the upper side may send afterwards
        size_t delivered; // messages the upper side holds afterwards
    };
    // Each session starts by delivering "first", so one delivered message means nothing new
    // arrived. Only the missed relief brings a second, "waiting". A peer's XOFF is answered with a
    // probe, and the upper side stays stopped until the peer allows output again.
    const Case cases[] = {
        {Fault::XoffWithEmptyInput, 1, 0, 1, 1},
        {Fault::UpperStopped, 0, 0, 1, 1},
        {Fault::UpperStoppedByPeer, 0, 1, 0, 1},
        {Fault::UpperMissedRelief, 0, 0, 1, 2},
    };
    uint32_t peer = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        resetSink();
        const uint32_t id = open(peer, "sinkA", "first", true);
        CspSession *s = sessionByPeer(peer);
        ASSERT_NE(s, nullptr);
        switch (c.fault) {
        case Fault::XoffWithEmptyInput:
            s->xoffSent = 1;
            break;
        case Fault::UpperStopped:
            s->upper->flow = 0;
            break;
        case Fault::UpperStoppedByPeer:
            inject(ids(0x05000002, peer, id));
            break;
        case Fault::UpperMissedRelief:
            // The sink refuses one message so that it queues, then accepts again without giving
            // relief. The tick must notice by itself that the upper side can take input.
            a.plug.dataResult = NETPLUG_SEND_NONE;
            inject(data(peer, id, "waiting"));
            a.plug.dataResult = NETPLUG_SEND_OK;
            ASSERT_EQ(s->inputDepth, 1u);
            break;
        }
        sent();
        advance(kTick);
        int xon = 0;
        int probes = 0;
        for (const std::string &m : sent()) {
            // The whole word is compared, since XON and XOFF share opcode 5 and differ only in the
            // flags.
            xon += rd32(m, 0) == 0x05000001 ? 1 : 0;
            probes += opcodeOf(m) == 9 ? 1 : 0;
        }
        EXPECT_EQ(static_cast<uint32_t>(xon), c.xon);
        EXPECT_EQ(static_cast<uint32_t>(probes), c.probes);
        EXPECT_EQ(s->upper->flow, c.upperOn);
        EXPECT_EQ(a.plug.received.size(), c.delivered);
        EXPECT_EQ(s->xoffSent, 0u);
        // Ends this session so that the next case starts without it; the peer id moves on so that
        // the lookup finds the new one.
        netPlugDisconnect(a.plug.ep, 1);
        peer++;
    }
}

// The first tick tries to send the disconnect, fails on the stopped stack and leaves it pending,
// so the session stays. The second tick succeeds and, with no input undelivered, destroys the
// session.
TEST_F(CspTimer, PendingDisconnectIsSentByTheTimerOnceTheStackTakesOutput)
{
    const uint32_t id = open(10, "sinkA", "first");
    stackAccepts(false);
    netPlugDisconnect(a.plug.ep, 5);
    CspSession *s = sessionByPeer(10);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->disconnectPending, 1u);
    advance(kTick);
    EXPECT_EQ(csp->stats.sessionsCount, 1u);
    stackAccepts(true);
    sent();
    advance(kTick);
    // Opcode 7 with the cause, 5, in bits 8 to 15 gives 0x07000500.
    EXPECT_EQ(sent(), std::vector<std::string>{ids(0x07000500, id, 10)});
    EXPECT_EQ(csp->stats.sessionsCount, 0u);
}

TEST_F(CspTimer, TraceFlagsFollowTheServiceAtEveryTick)
{
    open(10, "sinkA", "first");
    CspSession *s = sessionByPeer(10);
    cspLookupService(csp, "sinkA")->traceFlags = 0x0C;
    // The session holds its own copy of the mask, which changes only when its timer ticks.
    EXPECT_EQ(s->traceFlags, 0u);
    advance(kTick);
    EXPECT_EQ(s->traceFlags, 0x0Cu);
}

// The same fixture under another suite name. These tests call cspTimeout directly, so no session
// tick has to pass and a repair seen here is the pass's own.
class CspHousekeeping : public CspTimer {};

TEST_F(CspHousekeeping, MissedLinkFlowOnIsRepairedUnlessTheLinkUsesChannelFlow)
{
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy);
        resetSink();
        const uint32_t id = open(legacy ? 31 : 30, "sinkA", "first", legacy);
        stackAccepts(false);
        ASSERT_EQ(upperSend(a, "stuck"), NETPLUG_SEND_OK);
        stackAccepts(true);
        sent();
        TraceCapture trace;
        LevelScope loud{sessionLinkSupport_level, 5};
        // On the plain link the pass finds an open link with a waiting backlog and signals flow
        // on. On the legacy one it skips the transport, and the message stays queued.
        cspTimeout(csp, 0);
        const std::vector<std::string> out = sent();
        if (!legacy) {
            EXPECT_EQ(out, std::vector<std::string>{data(id, 30, "stuck")});
            EXPECT_TRUE(trace.contains(
                "cspTimeout detects missed transport layer FC transition, repairing...\n"));
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_TRUE(trace.contains(
                "cspTimeout: hviDevice transition will be handled by even handler. \n"));
            EXPECT_FALSE(trace.contains("repairing"));
        }
        // The count covers sessions on every transport, including one whose repair was skipped.
        EXPECT_TRUE(trace.contains("cspTimeout detects 1 active sessions\n"));
        netPlugDisconnect(a.plug.ep, 1);
        netPlugDisconnect(lower.ep, 1);
        link = bind();
    }
}

TEST_F(CspHousekeeping, SessionsWithoutATimerGetOne)
{
    open(10, "sinkA", "first");
    CspSession *s = sessionByPeer(10);
    // As a session bound to a new queued plug is until it connects.
    bvEventTimerDestruct(s->timer);
    // The pass recognises a missing timer by the null pointer, so destroying the timer alone would
    // not be enough.
    s->timer = nullptr;
    cspTimeout(csp, 0);
    ASSERT_NE(s->timer, nullptr);
    // Cleared so that the value read at the end can come only from a tick of the new timer.
    s->traceFlags = 0;
    cspLookupService(csp, "sinkA")->traceFlags = 0x08;
    advance(kTick);
    EXPECT_EQ(s->traceFlags, 0x08u);
}

// The pass repairs a transport without holding the mutex, so that transport may vanish during the
// repair. The walk must still reach the second stack and send its message.
TEST_F(CspHousekeeping, RepairThatLosesItsStackLeavesTheWalkOnTheOthers)
{
    // A second stack, earlier in the walk, is lost when repaired.
    kvxtest::ScriptedPlug other;
    NetPlug *own = netPlugConstruct(&other, 0, NETPLUG_ROLE_UPPER);
    other.attach(own);
    netPlugAttachCallbacks(own->peer, this, nullptr, nullptr, onOwnerDisconnect, nullptr, nullptr);
    netPlugForceState(own, NETPLUG_STATE_DATA);
    // The fixture's link is dropped and bound again after the second stack is added, which puts
    // that stack earlier in the transport list.
    netPlugDisconnect(lower.ep, 1);
    const uint32_t first = cspAddTransport(csp, nullptr, 0, own->peer);
    ASSERT_NE(first, 0u);
    link = bind();

    SinkService b;
    cspAddLocalService(csp, "sinkB", CSP_BIND_PLAIN, SinkService::construct, &b, nullptr, nullptr,
                       nullptr);
    PlugBuff ib = kvxtest::heapBuff(initiate(11, "sinkB", "x"));
    netPlugSendData(own, &ib);
    netPlugReleaseBuff(&ib);
    ASSERT_EQ(b.sessions, 1);
    own->flow = 0;
    ASSERT_EQ(upperSend(b, "lost"), NETPLUG_SEND_OK);
    own->flow = 1;
    // Set only after the session is open and its output queued, so the loss strikes during the
    // repair and not before.
    other.dataResult = NETPLUG_SEND_DISCONNECTED;

    const uint32_t id = open(10, "sinkA", "first");
    stackAccepts(false);
    ASSERT_EQ(upperSend(a, "second"), NETPLUG_SEND_OK);
    stackAccepts(true);

    sent();
    cspTimeout(csp, 0);
    // The sink end of the lost stack saw one send attempt, so the pass did not repair it twice.
    EXPECT_EQ(other.received.size(), 1u);
    EXPECT_EQ(sent(), std::vector<std::string>{data(id, 10, "second")});
    advance(20000);
    EXPECT_EQ(cspTransportLookup(csp, first), nullptr);
    EXPECT_NE(cspTransportLookup(csp, link), nullptr);
}

} // namespace
