// A raw peer, packing its messages from the protocol's tables, against a
// processor bound to framed TCP links.
#include <gtest/gtest.h>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "session/csp_test_support.h"

using namespace csptest;

namespace {

// Members are built in declaration order: net before the node that uses it, and node before the
// peer that needs its port. The two services precede the node, so they are destroyed after it; the
// node holds pointers to them. The constructor uses EXPECT because googletest's fatal assertions
// can't be used there.
class CspWire : public ::testing::Test {
protected:
    CspWire() : node(net, "csp-wire"), peer(node.port)
    {
        net.peers.push_back(&peer);
        EXPECT_EQ(cspAddLocalService(node.csp, "echo", CSP_BIND_PLAIN, EchoService::construct, &echo,
                                     nullptr, nullptr, nullptr),
                  1);
        EXPECT_EQ(cspAddLocalService(node.csp, "DeviceBroker", CSP_BIND_PLAIN,
                                     EchoService::construct, &broker, nullptr, nullptr, nullptr),
                  1);
        EXPECT_TRUE(net.runUntil([&] { return !node.accepted.empty(); }));
    }

    // The next message the peer gets, waiting for it.
    std::string receive()
    {
        std::string m;
        // On a timeout the failure is recorded and an empty string returned, so the calling test
        // carries on.
        EXPECT_TRUE(net.runUntil([&] { return peer.next(m); }, 5)) << "no message";
        return m;
    }

    // Opens an echo session; the server's id for it.
    uint32_t openEcho(uint32_t sender, const std::string &first = "hi")
    {
        // The echoed first message is consumed here, so the next receive() sees only what the test
        // itself causes. The server's id is read from the sender field of that echo, at offset 4.
        peer.send(initiate(sender, "echo", first));
        const std::string m = receive();
        EXPECT_EQ(rd32(m, 0), 0x06000000u);
        EXPECT_EQ(rd32(m, 8), sender);
        EXPECT_EQ(m.substr(12), first);
        return rd32(m, 4);
    }

    // Nothing but heartbeats arrives within a few turns.
    bool quiet()
    {
        // The turns give a wrong reply time to arrive; without them, an empty queue would prove
        // nothing.
        net.turns(20);
        std::string m;
        return !peer.next(m);
    }

    LevelScope quietLog{sessionLinkSupport_level, 0};
    Net net;
    EchoService echo;
    EchoService broker;
    Node node;
    RawPeer peer;
};

TEST_F(CspWire, EchoReturnsAThousandMessagesInOrderWithExactHeads)
{
    // "m0" is sent and read back by openEcho, which is why 999 replies are awaited below while the
    // service counts 1000 messages.
    const uint32_t id = openEcho(7, "m0");
    EXPECT_NE(id, 0u);
    EXPECT_EQ(id & 0x7FFFu, id & 0x7FFFu);
    // The bits from 15 up are the slot's generation. It must not be zero here, as
    // OlderGenerationOfASlotIsStale subtracts one generation from an id.
    EXPECT_NE(id >> 15, 0u);
    // All messages go out without waiting for replies, so the order is tested with many of them in
    // flight.
    for (int i = 1; i < 1000; i++) {
        peer.send(data(7, id, "m" + std::to_string(i)));
    }
    std::vector<std::string> back;
    ASSERT_TRUE(net.runUntil([&] {
        std::string m;
        while (peer.next(m)) {
            back.push_back(m);
        }
        return back.size() >= 999;
    }));
    // The wait ends at 999 or more, so the exact count is checked separately to catch duplicates
    // in the last batch.
    ASSERT_EQ(back.size(), 999u);
    for (int i = 1; i < 1000; i++) {
        const std::string &m = back[static_cast<size_t>(i - 1)];
        ASSERT_EQ(rd32(m, 0), 0x06000000u);
        ASSERT_EQ(rd32(m, 4), id);
        ASSERT_EQ(rd32(m, 8), 7u);
        ASSERT_EQ(m.substr(12), "m" + std::to_string(i));
    }
    EXPECT_EQ(echo.received, 1000);
}

TEST_F(CspWire, DeviceBrokerGetsItsIdBeforeAnyData)
{
    peer.send(initiate(1, "DeviceBroker", "OneA"));
    const std::string first = receive();
    // Opcode 4 is the id response: 12 bytes with the server's id at offset 4 and the peer's at
    // offset 8. The echo that follows must come from the same server id.
    ASSERT_EQ(rd32(first, 0), 0x04000000u);
    ASSERT_EQ(first.size(), 12u);
    EXPECT_EQ(rd32(first, 8), 1u);
    const std::string echoed = receive();
    EXPECT_EQ(rd32(echoed, 0), 0x06000000u);
    EXPECT_EQ(rd32(echoed, 4), rd32(first, 4));
    EXPECT_EQ(echoed.substr(12), "OneA");
    // Another local service learns nothing but data.
    openEcho(2);
}

TEST_F(CspWire, RefusedMessagesAreAnsweredWithTheirDiagnostic)
{
    // This session stays open throughout: the duplicate case reuses its peer id 9, and the flag
    // cases name its server id.
    const uint32_t id = openEcho(9);
    struct Case {
        const char *what;
        std::string message;
        uint32_t diagId;
        std::string text;
    };
    // At 13 bytes (4 + 4 + 1 + 4) this passes the ten-byte minimum, so it is refused only for the
    // missing NUL.
    const std::string noNul = be32(word(3)) + be32(11) + std::string(1, '\x01') + "echo";
    // The lengths sit just under the limits: the short initiate has 9 bytes where 10 are needed,
    // the short flow 11 where 12 are. A short flow is answered with id 0 because its receiver
    // field is incomplete. Flags 3 and 0 lie on either side of the accepted 1 and 2.
    const Case cases[] = {
        {"unknown service", initiate(10, "nosuch", "x"), 10, "Unable to find service 'nosuch'\n"},
        {"no NUL", noNul, 11, "Unable to parse session command \n"},
        {"under 10 bytes", be32(word(3)) + be32(12) + "\x01", 12,
         "Unable to parse session command \n"},
        {"duplicate id", initiate(9, "echo", "x"), 9, "Duplicate sesionid\n"},
        {"11-byte flow", be32(word(5, 0, 1)) + be32(9) + std::string(3, '\0'), 0,
         "Session Flow packet too short\n"},
        {"bogus flow flags", ids(word(5, 0, 3), 9, id), id, "Session Flow packet too short\n"},
        {"bogus probe flags", ids(word(9, 0, 0), 9, id), id, "Session Flow packet too short\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peer.send(c.message);
        const std::string m = receive();
        EXPECT_EQ(rd32(m, 0), 0x08000000u);
        EXPECT_EQ(rd32(m, 4), c.diagId);
        EXPECT_EQ(diagText(m), c.text);
        EXPECT_EQ(m.back(), '\0');
    }
    // Four of the cases are initiates but the count is three, so not every refused initiate counts
    // as a failed session. The flow and probe cases are answered in dispatch, which doesn't touch
    // this counter.
    EXPECT_EQ(node.csp->stats.inputfailedsessions, 3u);
    // The session and the link are still there.
    peer.send(data(9, id, "still"));
    EXPECT_EQ(receive().substr(12), "still");
}

TEST_F(CspWire, UnknownOpcodeIsDroppedAndTheLinkStaysUp)
{
    const uint32_t id = openEcho(3);
    // None of the first three messages may be answered: receive() must return the echo of "after"
    // first, so any reply to them would fail the test.
    peer.send(ids(0x0B000000, 3, id) + "junk");
    peer.send(be32(0));  // cspNOP
    peer.send(be32(word(8)) + be32(3) + "peer says\n");
    peer.send(data(3, id, "after"));
    EXPECT_EQ(receive().substr(12), "after");
    EXPECT_EQ(node.accepted.size(), 1u);
    EXPECT_EQ(node.csp->stats.linkcount, 1u);
}

TEST_F(CspWire, OlderGenerationOfASlotIsStale)
{
    const uint32_t id = openEcho(4);
    // Taking 1 << 15 off keeps the slot and steps back one generation: an id of 0x10005 would
    // become 0x8005. Flipping the lowest bit below keeps the generation and names another slot,
    // 0x10004.
    const uint32_t older = id - (1u << 15);
    peer.send(data(4, older, "stale"));
    peer.send(data(4, id ^ 0x1, "other slot"));
    EXPECT_TRUE(quiet());
    // The one message is the "hi" from openEcho; neither of the two sent here reached the service.
    EXPECT_EQ(echo.received, 1);
}

TEST_F(CspWire, ReceiverIdZeroIsAnsweredWithTheId)
{
    const uint32_t id = openEcho(5);
    // With receiver 0 the session is found by sender id 5. The id response must come first, and
    // the data is still delivered and echoed after it.
    peer.send(data(5, 0, "who"));
    const std::string response = receive();
    EXPECT_EQ(response, ids(0x04000000, id, 5));
    EXPECT_EQ(receive().substr(12), "who");
}

TEST_F(CspWire, HeartbeatIsAnswered)
{
    peer.send(be32(0x01000000));
    ASSERT_TRUE(net.runUntil([&] {
        // Searches everything the peer got rather than calling next(), which passes over
        // heartbeats.
        for (const std::string &m : peer.got) {
            if (m == be32(0x02000000)) {
                return true;
            }
        }
        return false;
    }));
}

TEST_F(CspWire, PeerDisconnectEndsTheSessionWithItsCause)
{
    const uint32_t id = openEcho(6);
    peer.send(disconnect(6, id, 1, "bye\n" + std::string(1, '\0')));
    ASSERT_TRUE(net.runUntil([&] { return echo.ended == 1; }));
    EXPECT_EQ(echo.lastCause, 1);
    // The id names nothing any more.
    peer.send(data(6, id, "late"));
    EXPECT_TRUE(quiet());
    // A reason without its NUL ends a session all the same.
    const uint32_t id2 = openEcho(8);
    // The text lacks its NUL, so it is only logged as a bad diagnostic; the disconnect itself
    // still takes effect.
    peer.send(disconnect(8, id2, 1, "no nul"));
    ASSERT_TRUE(net.runUntil([&] { return echo.ended == 2; }));
}

TEST_F(CspWire, UpperSideEndSendsDisconnectWithItsCause)
{
    SinkService sink;
    ASSERT_EQ(cspAddLocalService(node.csp, "sink", CSP_BIND_PLAIN, SinkService::construct, &sink,
                                 nullptr, nullptr, nullptr),
              1);
    peer.send(initiate(21, "sink", "first"));
    ASSERT_TRUE(net.runUntil([&] { return !sink.plug.received.empty(); }));
    // The payload behind the initiate's head reaches the new service as its first data.
    EXPECT_EQ(sink.plug.received[0], "first");
    NetPlug *ep = sink.plug.ep;
    PlugBuff b = kvxtest::heapBuff("up");
    // The sink doesn't echo, so the test sends something itself: the peer learns the server's id
    // from the head of that message.
    ASSERT_EQ(netPlugSendData(ep, &b), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&b);
    const std::string m = receive();
    const uint32_t id = rd32(m, 4);
    netPlugDisconnect(ep, 17);
    // Compares the whole message: cause 17 in bits 8 to 15 gives the word 0x07001100, then come
    // the two ids, with no reason text.
    EXPECT_EQ(receive(), ids(word(7, 17), id, 21));
}

TEST_F(CspWire, RefusingConstructorGetsDiagnosticAndDisconnect)
{
    SinkService sink;
    sink.refuse = true;
    ASSERT_EQ(cspAddLocalService(node.csp, "sink", CSP_BIND_PLAIN, SinkService::construct, &sink,
                                 nullptr, nullptr, nullptr),
              1);
    peer.send(initiate(22, "sink", "first"));
    // The order matters: first the diagnostic, with the peer's id at offset 4, then a disconnect
    // with cause 0 and that id at offset 8.
    const std::string diag = receive();
    EXPECT_EQ(diagText(diag), "Service constructor refused service\n");
    EXPECT_EQ(rd32(diag, 4), 22u);
    const std::string disc = receive();
    EXPECT_EQ(rd32(disc, 0), 0x07000000u);
    EXPECT_EQ(rd32(disc, 8), 22u);
}

TEST_F(CspWire, ServiceRegistry)
{
    // A name already taken is refused with 0 and the first registration stays, as the lookup below
    // shows by its user pointer.
    EXPECT_EQ(cspAddLocalService(node.csp, "echo", CSP_BIND_PLAIN, SinkService::construct, nullptr,
                                 nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(cspLookupService(node.csp, "echo")->user, &echo);
    EXPECT_EQ(cspDeleteLocalService(node.csp, "nosuch"), 0);
    EXPECT_EQ(cspDeleteLocalService(node.csp, ""), 0);
    EXPECT_EQ(cspDeleteLocalService(nullptr, "echo"), 0);
    EXPECT_EQ(cspDeleteLocalService(node.csp, "echo"), 1);
    EXPECT_EQ(cspLookupService(node.csp, "echo"), nullptr);
    // "name@" names this server's own (empty) location.
    EXPECT_EQ(cspLookupService(node.csp, "DeviceBroker@")->user, &broker);
    EXPECT_EQ(cspLookupService(node.csp, "DeviceBroker@elsewhere"), nullptr);
}

} // namespace

namespace {

// A service on binding 2: it keeps the endpoint it is given and reaches its
// session through a queued plug, as the synchronous command API does.
struct QueuedService {
    // Returns 1 to accept the session. The endpoint is attached first because the next step
    // reaches it through plug.ep.
    static int construct(NetPlug *endpoint, void *user, void *, void *, PlugBuff *)
    {
        auto *self = static_cast<QueuedService *>(user);
        self->plug.attach(endpoint);
        self->plug.ep->connect = netPlugDefaultConnect;
        return 1;
    }
    kvxtest::ScriptedPlug plug;
};

TEST_F(CspWire, ServiceOnAQueuedPlugGetsTheFirstCommandAndAnswers)
{
    QueuedService queued;
    ASSERT_EQ(cspAddLocalService(node.csp, "queued", CSP_BIND_NEW_QPLUG, QueuedService::construct,
                                 &queued, nullptr, nullptr, nullptr),
              1);
    peer.send(initiate(30, "queued", "q1"));
    // Delivery through the queue isn't immediate, so the net has to run until the command arrives.
    ASSERT_TRUE(net.runUntil([&] { return !queued.plug.received.empty(); }));
    EXPECT_EQ(queued.plug.received[0], "q1");
    PlugBuff b = kvxtest::heapBuff("answer");
    EXPECT_EQ(netPlugSendData(queued.plug.ep, &b), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&b);
    // The answer also carries the server's id, which the disconnect below needs to name the
    // session.
    const std::string m = receive();
    EXPECT_EQ(rd32(m, 0), 0x06000000u);
    EXPECT_EQ(rd32(m, 8), 30u);
    EXPECT_EQ(m.substr(12), "answer");
    // The peer's end reaches the service.
    peer.send(disconnect(30, rd32(m, 4), 1));
    ASSERT_TRUE(net.runUntil([&] { return queued.plug.disconnects == 1; }));
}

} // namespace
