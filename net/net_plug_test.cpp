/*
 * Drives plug pairs through scripted modules that log their callbacks and answer with preset
 * results: a test acts on one endpoint, then checks the result, the states and what the other side
 * logged. Where the default callbacks are under test, one endpoint is left unattached. Releasing
 * either endpoint releases both, so a test that ends its pair early must leave no stale pointer
 * behind for the fixture's teardown. The service registry is filled in a child process, and the
 * last test checks the packing helpers on a plain byte array.
 */
#include "net/net_plug.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/in_child.h"
#include "net/net_pack.h"
#include "net/net_plug_service.h"
#include "net/net_test_util.h"

namespace {

using kvxtest::heapBuff;
using kvxtest::NetTraceCapture;
using kvxtest::ScriptedPlug;

// Two scripted modules joined by one pair: `lower` holds the role-1
// endpoint, `upper` the role-0 one.
struct Pair : ::testing::Test {
    ScriptedPlug lower;
    ScriptedPlug upper;
    void SetUp() override
    {
        // The constructor returns the endpoint of the requested role, here the lower module's, and
        // the other one is reached through its peer pointer. Attaching both sides is what brings
        // the pair to the attached state.
        NetPlug *l = netPlugConstruct(&lower, 0, NETPLUG_ROLE_UPPER);
        ASSERT_NE(l, nullptr);
        lower.attach(l);
        upper.attach(l->peer);
    }
    void TearDown() override
    {
        // One disconnect releases both endpoints, and the upper module's callback clears its own
        // pointer. A null pointer here means that the test has already ended the pair.
        if (lower.ep != nullptr) {
            netPlugDisconnect(lower.ep, NETPLUG_CAUSE_NORMAL);
        }
    }
    // Forcing one endpoint moves its peer as well, so either side can send afterwards without
    // going through the connect steps.
    void toData() { netPlugForceState(lower.ep, NETPLUG_STATE_DATA); }
};

TEST_F(Pair, ConstructionGivesCrossLinkedEndpoints)
{
    EXPECT_EQ(lower.ep->role, NETPLUG_ROLE_UPPER);
    EXPECT_EQ(upper.ep->role, NETPLUG_ROLE_LOWER);
    EXPECT_EQ(lower.ep->peer, upper.ep);
    EXPECT_EQ(upper.ep->peer, lower.ep);
    EXPECT_EQ(lower.ep->state, NETPLUG_STATE_ATTACHED);
    // Attached is not enough for sending; the same question gives 1 once the pair is in the data
    // state.
    EXPECT_EQ(netPlugOKtoSend(lower.ep), 0);
    toData();
    EXPECT_EQ(upper.ep->state, NETPLUG_STATE_DATA);
    EXPECT_EQ(netPlugOKtoSend(lower.ep), 1);
    EXPECT_EQ(netPlugOKtoSend(upper.ep), 1);
    EXPECT_EQ(netPlugOKtoSend(nullptr), 0);
    netPlugInvertRoles(lower.ep);
    EXPECT_EQ(lower.ep->role, NETPLUG_ROLE_LOWER);
    EXPECT_EQ(upper.ep->role, NETPLUG_ROLE_UPPER);
}

// Nothing is attached to the peer of the sender's endpoint, so each call made on that endpoint
// ends in a default callback, which the trace text identifies.
TEST(NetPlug, DefaultCallbacksAnswerAndTrace)
{
    NetTraceCapture trace;
    ScriptedPlug sender;
    NetPlug *ep = netPlugConstruct(&sender, 0, NETPLUG_ROLE_UPPER);
    sender.attach(ep);
    netPlugForceState(ep, NETPLUG_STATE_DATA);
    PlugBuff b = heapBuff("x");
    // The default receiver does not take the data. As with any result of 3, the sender's flow is
    // closed and the buffer stays with the sender, which is why the test releases it at the end.
    EXPECT_EQ(netPlugSendData(ep, &b), NETPLUG_SEND_NONE);
    EXPECT_TRUE(trace.has("Default  DataXfer callback function\n"));
    EXPECT_EQ(netPlugOKtoSend(ep), 0);
    EXPECT_EQ(netPlugConfigure(ep, 5, 7, 0, nullptr), NETPLUG_CONFIG_REFUSED);
    EXPECT_TRUE(trace.has("Default  Configure callback function\n"));
    netPlugSetFlow(ep, 1);
    EXPECT_TRUE(trace.has("Default Plug set Flow function\n"));
    netPlugDisconnect(ep, 1);
    EXPECT_TRUE(trace.has("Default  Disconnect callback function\n"));
    netPlugReleaseBuff(&b);
}

// The scripted receiver copies the payload and leaves the buffer alone, so one buffer can serve
// every send here. Scripted results are used up first, then the receiver falls back to OK.
TEST_F(Pair, DataFlowResults)
{
    NetTraceCapture trace;
    toData();
    PlugBuff b = heapBuff("hello");
    EXPECT_EQ(netPlugSendData(lower.ep, &b), NETPLUG_SEND_OK);
    EXPECT_EQ(upper.received, (std::vector<std::string>{"hello"}));

    // 2: taken, flow closed until the receiver gives it back.
    upper.dataResults = {NETPLUG_SEND_QUEUED};
    EXPECT_EQ(netPlugSendData(lower.ep, &b), NETPLUG_SEND_QUEUED);
    EXPECT_EQ(netPlugOKtoSend(lower.ep), 0);
    trace.clear();
    // With the flow closed the call is refused before the receiver's callback runs: two sends have
    // arrived so far, and the count below stays at 2.
    EXPECT_EQ(netPlugSendData(lower.ep, &b), NETPLUG_SEND_NONE);
    EXPECT_TRUE(trace.has("NetPlug Sender failed to obey data transfer state\n"));
    EXPECT_EQ(upper.received.size(), 2u);
    // The receiver reopens the flow on its own endpoint. The sender's flow callback hears of it,
    // and the sender may send again.
    netPlugSetFlow(upper.ep, 1);
    EXPECT_EQ(lower.flowChanges, (std::vector<std::string>{"1"}));
    EXPECT_EQ(netPlugOKtoSend(lower.ep), 1);

    // 3 and 1 close it as well; the buffer stays the sender's.
    for (int r : {NETPLUG_SEND_NONE, NETPLUG_SEND_ERROR}) {
        // The flow must be reopened at the end of each round; otherwise the next send would be
        // refused with 3 before it reached the receiver, and the scripted result would not be
        // used.
        upper.dataResults = {r};
        EXPECT_EQ(netPlugSendData(lower.ep, &b), r);
        EXPECT_EQ(netPlugOKtoSend(lower.ep), 0);
        EXPECT_NE(b.base, nullptr);
        netPlugSetFlow(upper.ep, 1);
    }
    // Flow values carry their own bits above bit 0.
    netPlugSetFlow(upper.ep, 6);
    // 6 is binary 110, so bit 0 is clear and sending is off, while the callback still receives the
    // whole value.
    EXPECT_EQ(netPlugOKtoSend(lower.ep), 0);
    EXPECT_EQ(lower.flowChanges.back(), "6");
    netPlugSetFlow(upper.ep, 1);
    netPlugReleaseBuff(&b);
}

TEST_F(Pair, ResultFourFreesBothEndpoints)
{
    toData();
    const uint32_t live = netPlugLiveCount();
    // The pointer is kept on purpose. A released endpoint's memory is not reused at once, so its
    // state can still be read below.
    NetPlug *sent = lower.ep;
    PlugBuff b = heapBuff("bye");
    upper.dataResults = {NETPLUG_SEND_DISCONNECTED};
    EXPECT_EQ(netPlugSendData(sent, &b), NETPLUG_SEND_DISCONNECTED);
    EXPECT_EQ(netPlugLiveCount(), live - 2);
    // The sender's stale pointer is caught by its state.
    EXPECT_EQ(sent->state, NETPLUG_STATE_FREED);
    // The fixture would otherwise disconnect an endpoint that is already released.
    lower.ep = nullptr;
    NetTraceCapture trace;
    EXPECT_EQ(netPlugSendData(sent, &b), NETPLUG_SEND_DISCONNECTED);
    netPlugDisconnect(sent, 1);
    EXPECT_TRUE(trace.has("STALE PLUG POINTER"));
    // The receiver ended the pair by its own return value, so its disconnect callback must not run
    // as well.
    EXPECT_EQ(upper.disconnects, 0);
    netPlugReleaseBuff(&b);
}

// A receiver that disconnects the pair from inside its data callback: the
// sender gets 4 and no endpoint is released twice.
struct Disconnector : ScriptedPlug {
    // Clears its pointer before the call because the endpoint is gone afterwards and a module's
    // own disconnect callback does not run for its own disconnect. It then returns OK, so the
    // sender can learn of the loss only from the plug layer's own check after the callback.
    static int onDataDisconnect(void *opaque, PlugBuff *)
    {
        auto *self = static_cast<Disconnector *>(opaque);
        NetPlug *ep = self->ep;
        self->ep = nullptr;
        netPlugDisconnect(ep, 3);
        return NETPLUG_SEND_OK;
    }
};

TEST(NetPlug, ReceiverDisconnectingDuringDeliveryIsReportedAsGone)
{
    ScriptedPlug sender;
    Disconnector receiver;
    NetPlug *ep = netPlugConstruct(&sender, 0, NETPLUG_ROLE_UPPER);
    sender.attach(ep);
    receiver.attach(ep->peer);
    // Attaching again replaces the data callback and passes the pointer as the derived type, which
    // the callback casts back to. The null disconnect function is traced and leaves the one
    // attached before in place.
    netPlugAttachCallbacks(receiver.ep, &receiver, Disconnector::onDataDisconnect, nullptr, nullptr,
                           nullptr, nullptr);
    netPlugForceState(ep, NETPLUG_STATE_DATA);
    const uint32_t live = netPlugLiveCount();
    PlugBuff b = heapBuff("x");
    EXPECT_EQ(netPlugSendData(ep, &b), NETPLUG_SEND_DISCONNECTED);
    // The sender is told twice: by its disconnect callback with cause 3 during the delivery, and
    // by the result 4 of the send.
    EXPECT_EQ(sender.events.back(), "disc:3");
    EXPECT_EQ(netPlugLiveCount(), live - 2);
    netPlugReleaseBuff(&b);
}

TEST_F(Pair, DisconnectRunsOnlyThePeersCallbackWithAnEightBitCause)
{
    const uint32_t live = netPlugLiveCount();
    NetPlug *ep = upper.ep;
    // Cleared by hand, since only the peer's callback runs and the side that disconnects gets no
    // notice.
    upper.ep = nullptr;
    // The cause is cut to eight bits: 263 & 255 is 7.
    netPlugDisconnect(ep, 256 + 7);
    EXPECT_EQ(lower.events, (std::vector<std::string>{"disc:7"}));
    EXPECT_TRUE(upper.events.empty());
    // The callback cleared this pointer, so the teardown will not disconnect the pair a second
    // time.
    EXPECT_EQ(lower.ep, nullptr);
    EXPECT_EQ(netPlugLiveCount(), live - 2);

    NetTraceCapture trace;
    netPlugDisconnect(ep, 1);
    EXPECT_TRUE(trace.has("STALE PLUG POINTER Disconnecting a defunct plug 00000000\n"));
    netPlugDisconnect(nullptr, 1);
    EXPECT_TRUE(trace.has("Disconnecting a null plug\n"));
}

TEST_F(Pair, ConnectWithADefaultLowerModuleCompletesAtOnce)
{
    // The lower module has no connect step of its own.
    lower.ep->connect = netPlugDefaultConnect;
    // The upper module asks for an outgoing connection. The default callback below completes it
    // within the same call, so the upper module sees phase 3 before the call returns and both ends
    // are in the data state.
    EXPECT_EQ(netPlugConnect(upper.ep), 1);
    EXPECT_EQ(upper.ep->state, NETPLUG_STATE_DATA);
    EXPECT_EQ(lower.ep->state, NETPLUG_STATE_DATA);
    EXPECT_EQ(upper.events, (std::vector<std::string>{"conn:3"}));
    EXPECT_EQ(netPlugOKtoSend(upper.ep), 1);
    EXPECT_EQ(netPlugOKtoSend(lower.ep), 1);
}

TEST_F(Pair, IncomingThenAcceptAndOutgoingThenComplete)
{
    // Lower module reports an incoming connection; upper accepts.
    EXPECT_EQ(netPlugConnect(lower.ep), 1);
    // A connect by the role-1 side of an attached pair announces an incoming connection. The
    // connect by the role-0 side that follows is then an accept and moves the pair to the data
    // state.
    EXPECT_EQ(lower.ep->state, NETPLUG_STATE_INCOMING);
    EXPECT_EQ(upper.events, (std::vector<std::string>{"conn:0"}));
    EXPECT_EQ(netPlugConnect(upper.ep), 1);
    EXPECT_EQ(upper.ep->state, NETPLUG_STATE_DATA);
    EXPECT_EQ(lower.events, (std::vector<std::string>{"conn:1"}));

    NetTraceCapture trace;
    // A connect in the data state is refused with 0, while a null plug gives 4, the same number as
    // a send on a pair that is gone.
    EXPECT_EQ(netPlugConnect(upper.ep), 0);
    EXPECT_TRUE(trace.has("Connect while in data transfer state (memory leak)\n"));
    EXPECT_EQ(netPlugConnect(nullptr), 4);
}

TEST(NetPlug, ConnectTransitionTable)
{
    NetTraceCapture trace;
    struct Case {
        uint32_t state, role;
        int result;
        uint32_t after;
        const char *text;  // failure trace, or the phase the peer sees
    };
    // Each row gives the starting state, the caller's role, the result and the state afterwards.
    // The first row is role 0 on an attached pair (2): it succeeds, moves to outgoing (3) and the
    // peer sees phase 2. A refused connect leaves the state as it was and never reaches the peer.
    const std::vector<Case> cases = {
        {2, 0, 1, 3, "conn:2"},
        {2, 1, 1, 4, "conn:0"},
        {3, 1, 1, 5, "conn:3"},
        {4, 0, 1, 5, "conn:1"},
        {3, 0, 0, 3, "Duplicate outgoing connection\n"},
        {4, 1, 0, 4, "Duplicate incoming connection\n"},
        {5, 0, 0, 5, "Connect while in data transfer state (memory leak)\n"},
        {1, 0, 0, 1, "Incomplete setup to perform connection\n"},
    };
    // Every case gets a new pair and new logs, so a peer's log holds exactly the one expected
    // event, or nothing after a refusal.
    for (const Case &c : cases) {
        ScriptedPlug me;
        ScriptedPlug other;
        NetPlug *ep = netPlugConstruct(&me, 0, c.role);
        other.attach(ep->peer);
        me.attach(ep);
        // Both ends of a pair always share a state.
        ep->state = c.state;
        ep->peer->state = c.state;
        trace.clear();
        EXPECT_EQ(netPlugConnect(ep), c.result) << c.state << "/" << c.role;
        EXPECT_EQ(ep->state, c.after);
        if (c.result == 1) {
            EXPECT_EQ(other.events, (std::vector<std::string>{c.text}));
        } else {
            EXPECT_TRUE(trace.has(c.text)) << c.text;
            EXPECT_TRUE(other.events.empty());
        }
        // Puts both ends back to attached, so the clean-up starts from the same state whatever the
        // case left behind.
        ep->state = 2;
        ep->peer->state = 2;
        netPlugDisconnect(ep, 1);
    }
}

TEST_F(Pair, ConnectCallbackFailureIsReported)
{
    // Any nonzero answer would not do as success: the peer's 9 turns into a result of 0 for the
    // caller, and the number itself shows up only in the trace.
    lower.connectResult = 9;
    NetTraceCapture trace;
    EXPECT_EQ(netPlugConnect(upper.ep), 0);
    EXPECT_TRUE(trace.has("Connect failed:9\n"));
}

TEST_F(Pair, FillPlugAdoptsOrCreates)
{
    NetTraceCapture trace;
    int a = 0;
    // The slot holds the adjacent module's endpoint: take its peer.
    NetPlug *slot = lower.ep;
    NetPlug *own = netPlugFillPlug(&slot, &a, 0, NETPLUG_ROLE_LOWER);
    EXPECT_EQ(own, upper.ep);
    EXPECT_EQ(own->opaque, &a);
    EXPECT_FALSE(trace.has("Role mismatch"));
    // The slot's peer has role 0, so asking for role 1 does not match and is traced. The first
    // call asked for role 0 and passed quietly.
    own = netPlugFillPlug(&slot, &a, 0, NETPLUG_ROLE_UPPER);
    EXPECT_TRUE(trace.has("UllerLower Role mismatch in plug construction\n"));
    // Filling the plug made the local integer its opaque pointer. The scripted module must be
    // attached again, or the teardown's disconnect callback would treat that integer as a module.
    upper.attach(upper.ep);

    // Empty slot: a new pair; the slot receives the far end.
    NetPlug *empty = nullptr;
    own = netPlugFillPlug(&empty, &a, 0, NETPLUG_ROLE_UPPER);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(empty, own->peer);
    EXPECT_EQ(own->role, NETPLUG_ROLE_UPPER);
    EXPECT_EQ(empty->role, NETPLUG_ROLE_LOWER);
    // Releases both ends of the new pair, including the one in the slot, which must not be used
    // afterwards.
    netPlugDisconnect(own, 1);
    // No slot: a new pair, the caller keeps the first endpoint.
    own = netPlugFillPlug(nullptr, &a, 0, NETPLUG_ROLE_LOWER);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->role, NETPLUG_ROLE_LOWER);
    netPlugDisconnect(own, 1);
}

TEST_F(Pair, ConfigureGoesToThePeer)
{
    NetTraceCapture trace;
    upper.configureResult = 0;
    EXPECT_EQ(netPlugConfigure(lower.ep, 5, 9, 0, nullptr), 0);
    EXPECT_EQ(upper.events, (std::vector<std::string>{"cfg:5/9"}));
    EXPECT_EQ(netPlugConfigure(lower.ep, 0, 9, 0, nullptr), 1);
    EXPECT_TRUE(trace.has("Cannot configure NULL service\n"));
    EXPECT_EQ(netPlugConfigure(nullptr, 5, 9, 0, nullptr), 1);
    EXPECT_TRUE(trace.has("NULL plug to configure\n"));
    // Only the peer's state is lowered: configure looks at the endpoint it would call, not at the
    // caller's own. The state is restored below so that the teardown finds an ordinary pair.
    upper.ep->state = NETPLUG_STATE_CONSTRUCTED;
    EXPECT_EQ(netPlugConfigure(lower.ep, 5, 9, 0, nullptr), 1);
    EXPECT_TRUE(trace.has("Cannot configure unbound interface"));
    upper.ep->state = NETPLUG_STATE_ATTACHED;
}

TEST_F(Pair, AttachChecksItsArguments)
{
    NetTraceCapture trace;
    EXPECT_EQ(netPlugAttachCallbacks(nullptr, &lower, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(trace.has("Cannot attach actions to NULL plug\n"));
    // A null disconnect function is reported in the trace only: the call still returns 1, and the
    // function attached earlier must survive.
    NetPlugDisconnectFunc before = lower.ep->disconnect;
    EXPECT_EQ(netPlugAttachCallbacks(lower.ep, &lower, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_TRUE(trace.has("No NULL disconect functions or opaque allowed in netPlugAttachCallbacks\n"));
    EXPECT_EQ(lower.ep->disconnect, before);
}

// Shaped like a module constructor, but stores its first argument in the slot so that the test can
// see what the registry passed there. It builds no plug, so the value must never be used as one.
NetPlug *recordingCtor(void *user, NetPlug **slot)
{
    *slot = static_cast<NetPlug *>(user);
    return nullptr;
}

// The registry is process-wide and never shrinks: fill it in a child, a
// fresh process (threads of earlier tests may still run in this one).
TEST(NetPlugService, RegistryAndCauseTexts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Checks inside the child are collected, and its exit code carries the outcome back; the
    // parent sees only that code.
    EXPECT_EXIT(
        {
            NetTraceCapture trace;
            // Earlier tests of this process may have registered services.
            uint32_t before = 0;
            while (netPlugServiceFindId(before + 2) != nullptr) {
                // Ids run without gaps from 2, so the first id not found gives the number of
                // services already registered.
                before++;
            }
            ChildChecks c;
            CHILD_CHECK(c, before > 0 || netPlugDiscCodeString(1) == nullptr);
            const uint32_t first = netPlugServiceRegister("recorder", 22, recordingCtor);
            CHILD_CHECK(c, first == before + 2);
            CHILD_CHECK(c, strcmp(netPlugDiscCodeString(22), "Frame decryption failed") == 0);
            CHILD_CHECK(c, strcmp(netPlugDiscCodeString(100), "-unassigned-") == 0);
            CHILD_CHECK(c, strcmp(netPlugDiscCodeString(6), " disconnected by peer (read == 0)") == 0);
            CHILD_CHECK(c, strcmp(netPlugDiscCodeString(16), "Iochheduler, timer or select error") == 0);
            CHILD_CHECK(c, netPlugDiscCodeString(255) == nullptr);
            CHILD_CHECK(c, netPlugDiscCodeString(256 + 14) == netPlugDiscCodeString(14));
            CHILD_CHECK(c, netPlugDiscCodeStringRegister(33, "transport heartbeat timeout\n") == 33);
            CHILD_CHECK(c, trace.has("netPlugDiscCodeStringRegister overwrite cause 33, -unassigned- --> "
                                     "transport heartbeat timeout\n"));
            CHILD_CHECK(c, strcmp(netPlugDiscCodeString(33), "transport heartbeat timeout\n") == 0);

            NetPlugService *entry = netPlugServiceFindName("recorder");
            CHILD_CHECK(c, entry != nullptr && entry->id == first && entry->type == 22);
            CHILD_CHECK(c, netPlugServiceFindId(first) == entry);
            CHILD_CHECK(c, netPlugServiceFindId(1) == nullptr);
            CHILD_CHECK(c, netPlugServiceFindId(first + 1) == nullptr);
            NetPlug *got = nullptr;
            if (entry != nullptr) {
                // The registry has dropped the constructor's type, so it is rebuilt from the
                // arguments of this call. They must match the constructor's own parameters after
                // the first one exactly.
                netPlugServiceConstruct(entry, &got);
            }
            CHILD_CHECK(c, reinterpret_cast<uintptr_t>(got) == first);

            const std::string longName(80, 'n');
            CHILD_CHECK(c, netPlugServiceRegister(longName.c_str(), 0, nullptr) == first + 1);
            const NetPlugService *named = netPlugServiceFindId(first + 1);
            CHILD_CHECK(c, named != nullptr && strlen(named->name) == 64);
            uint32_t misnumbered = 0;
            for (uint32_t i = before + 2; i < 64; i++) {
                // Two services were added above, so i is the index of the next free entry and its
                // id is i + 2. The last round has i = 63 and gives id 65, after which the table is
                // full.
                if (netPlugServiceRegister(("s" + std::to_string(i)).c_str(), 0, nullptr) != i + 2) {
                    misnumbered++;
                }
            }
            CHILD_CHECK(c, misnumbered == 0);
            CHILD_CHECK(c, netPlugServiceFindId(65) != nullptr);
            CHILD_CHECK(c, netPlugServiceRegister("one too many", 0, nullptr) == 0);
            CHILD_CHECK(c, trace.has("NetPLug Service table maxed out at one too many\n"));
            exit(c.exitCode());
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NetPack, BigEndianFieldsAndBoundedStrings)
{
    uint8_t buf[32] = {};
    uint8_t *p = netPackInt(buf, 0x84000201u);
    p = netPackShort(p, 0xABCD);
    p = netPackString(p, "hi");
    p = netPackData(p, "\x01\x02", 2);
    // 4 bytes for the int, 2 for the short, 3 for the string with its NUL and 2 of raw data make
    // 11. Each call returns the position behind what it wrote, so the calls can be chained.
    EXPECT_EQ(p - buf, 11);
    EXPECT_EQ(0, memcmp(buf, "\x84\x00\x02\x01\xAB\xCDhi\0\x01\x02", 11));
    uint32_t v = 0;
    uint16_t s = 0;
    const uint8_t *q = netUnpackInt(buf, &v);
    q = netUnpackShort(q, &s);
    EXPECT_EQ(v, 0x84000201u);
    EXPECT_EQ(s, 0xABCD);
    char text[8];
    // "hi" plus its NUL is 3 bytes: a destination of exactly 3 is too small.
    EXPECT_EQ(netUnpackString(q, 5, text, 3), q);
    // A successful unpack moves past the NUL; failure shows only in the returned pointer staying
    // where it was.
    EXPECT_EQ(netUnpackString(q, 5, text, 4), q + 3);
    EXPECT_STREQ(text, "hi");
    // No NUL within the source: nothing copied, nothing read beyond it.
    EXPECT_EQ(netUnpackString(q, 2, text, sizeof(text)), q);
}

} // namespace
