// Data and flow control of sessions over a scripted stack.
#include <functional>

#include <gtest/gtest.h>

#include "foundation/base/trace_capture.h"
#include "session/csp_mem_test_support.h"

using namespace csptest;

namespace {

// Checks what sessions do with messages when one side stops taking them: queueing and its limits,
// stop and restart for the link or one session, disconnects that wait for queued messages, and
// teardown begun inside a callback. The fixture puts two sink services over the scripted stack of
// MemLink. A test plays the peer with inject() and the upper side with upperSend(), then reads
// what went down with sent(). That call also empties the record, so tests call it after their
// setup to leave just the messages they check. The last tests cover how session slots, ids and
// names are given out.
class CspFlow : public MemLink {
protected:
    CspFlow()
    {
        cspAddLocalService(csp, "sinkA", CSP_BIND_PLAIN, SinkService::construct, &a, nullptr,
                           nullptr, nullptr);
        cspAddLocalService(csp, "sinkB", CSP_BIND_PLAIN, SinkService::construct, &b, nullptr,
                           nullptr, nullptr);
        // Binds after the services exist, so an initiate on this link can find sinkA and sinkB.
        link = bind();
    }
    // The sinks go before the base: the processor goes first.
    ~CspFlow() override
    {
        // The sinks are members of this class and are gone by the time the base destructor runs,
        // while the sessions still point at them. Nulling csp keeps the base's own cspDestruct
        // call from getting the freed pointer.
        cspDestruct(csp);
        csp = nullptr;
    }

    // Count of sent messages with this header word.
    static int countWord(const std::vector<std::string> &msgs, uint32_t w)
    {
        int n = 0;
        for (const std::string &m : msgs) {
            n += rd32(m, 0) == w ? 1 : 0;
        }
        return n;
    }

    // The stack below disconnects its own endpoint inside its data
    // callback and answers 4.
    void dropOnSend()
    {
        dropOnSend(lower);
    }
    static void dropOnSend(kvxtest::ScriptedPlug &stack)
    {
        // Replaces the data callback of this endpoint only: a stack bound later needs dropOnSend()
        // again. The plug forgets its endpoint before the disconnect, because the disconnect ends
        // that endpoint while the callback is still running on it.
        stack.ep->dataXfer = [](void *opaque, PlugBuff *) -> int {
            auto *plug = static_cast<kvxtest::ScriptedPlug *>(opaque);
            NetPlug *own = plug->ep;
            plug->ep = nullptr;
            netPlugDisconnect(own, CSP_CAUSE_LOWER_GONE);
            return NETPLUG_SEND_DISCONNECTED;
        };
    }
    // Installed in place of the sink's flow callback. The fixture comes through the static deleter
    // and not the opaque argument, so a test must set deleter before the run that triggers it. The
    // count shows whether the callback ran exactly once.
    static int deleteOnFlow(void *, uint32_t)
    {
        deleter->deletes++;
        return cspDeleteTransport(deleter->csp, deleter->link);
    }
    static void deleteOnDisconnect(void *, uint8_t)
    {
        deleter->deletes++;
        // This callback stands in for the sink's own, so it clears the endpoint pointer itself;
        // the endpoint is already ending.
        deleter->a.plug.ep = nullptr;
        cspDeleteTransport(deleter->csp, deleter->link);
    }

    SinkService a;
    SinkService b;
    // Set just around the backlog run in the test that uses it, null otherwise.
    static inline CspFlow *deleter = nullptr;
    int deletes = 0;
};

// With link flow on, the answer to the stack changes from 0 to 2 when the 300th message is queued.
// An answer of 2 still means the message was taken: all 305 are delivered later. XOFF goes to the
// peer once, not once per message.
TEST_F(CspFlow, StalledUpperSideTurnsLinkInputOffFromTheThreeHundredthMessage)
{
    const uint32_t id = open(10, "sinkA", "m0", true);
    ASSERT_EQ(a.plug.received.size(), 1u);
    netPlugSetFlow(a.plug.ep, 0);
    sent();
    std::vector<int> answers;
    for (int i = 1; i <= 305; i++) {
        // Pushing through sets the link's input flag back on before each send, so messages 301 to
        // 305 still reach the session after the layer has turned the input off.
        answers.push_back(inject(data(10, id, "m" + std::to_string(i)), true));
    }
    for (int i = 1; i <= 305; i++) {
        SCOPED_TRACE(i);
        // Message i is stored at index i - 1: m299 is answered 0, m300 is answered 2.
        EXPECT_EQ(answers[static_cast<size_t>(i - 1)], i < 300 ? 0 : 2);
    }
    const std::vector<std::string> out = sent();
    EXPECT_EQ(countWord(out, 0x05000002), 1);
    for (const std::string &m : out) {
        if (rd32(m, 0) == 0x05000002) {
            // Messages carry the sender's id first, then the receiver's: going down that is the
            // layer's id and then peer id 10, while injected ones have 10 first.
            EXPECT_EQ(m, ids(0x05000002, id, 10));
        }
    }
    // Resuming delivers everything in order and asks for XON once.
    a.plug.received.clear();
    netPlugSetFlow(a.plug.ep, 1);
    ASSERT_EQ(a.plug.received.size(), 305u);
    for (size_t i = 0; i < 305; i++) {
        ASSERT_EQ(a.plug.received[i], "m" + std::to_string(i + 1));
    }
    EXPECT_EQ(countWord(sent(), 0x05000001), 1);
}

// Without link flow, or on a link whose peer honours each session's XOFF,
// a deep session only asks for XOFF: the link's input stays on.
TEST_F(CspFlow, WithoutLinkFlowTheLinkInputStaysOn)
{
    // The round without link flow runs first, since the setting made by cspTransportKeepInput is
    // not taken back within the test. The second round turns link flow on again, so there only the
    // kept input can hold back the answer 2.
    for (const bool keptLink : {false, true}) {
        SCOPED_TRACE(keptLink);
        csp->uselinkflow = keptLink ? 1 : 0;
        if (keptLink) {
            ASSERT_EQ(cspTransportKeepInput(csp, link), 0);
        }
        const uint32_t peer = keptLink ? 11 : 10;
        const uint32_t id = open(peer, "sinkA", "m0", true);
        netPlugSetFlow(a.plug.ep, 0);
        sent();
        int twos = 0;
        // 310 messages go past the depth of 300 at which a link with flow answers 2.
        for (int i = 1; i <= 310; i++) {
            twos += inject(data(peer, id, "m"), true) == 2 ? 1 : 0;
        }
        EXPECT_EQ(twos, 0);
        EXPECT_EQ(countWord(sent(), 0x05000002), 1);
    }
    // An unknown link handle and a null processor are both refused with -1.
    EXPECT_EQ(cspTransportKeepInput(csp, link + 1), -1);
    EXPECT_EQ(cspTransportKeepInput(nullptr, link), -1);
}

// Draining one session may turn the link's input back on only if no other session on the link is
// still deep. Session a always drops from 95 to 90; the depth of b decides: 0 and 99 let the link
// reopen, 100 keeps it off.
TEST_F(CspFlow, ReliefReopensTheLinkAtNinetyUnlessAnotherSessionHoldsAHundred)
{
    struct Case {
        int otherDepth;
        bool reopened;
    };
    for (const Case c : {Case{0, true}, Case{99, true}, Case{100, false}}) {
        SCOPED_TRACE(c.otherDepth);
        // Peer ids are derived from the depth, giving 20 and 21, 119 and 120, then 120 and 121. Id
        // 120 can come back because each round disconnects its sessions.
        const uint32_t ida = open(20 + static_cast<uint32_t>(c.otherDepth), "sinkA", "a0");
        const uint32_t idb = open(21 + static_cast<uint32_t>(c.otherDepth), "sinkB", "b0");
        netPlugSetFlow(a.plug.ep, 0);
        netPlugSetFlow(b.plug.ep, 0);
        for (int i = 0; i < 95; i++) {
            inject(data(20 + static_cast<uint32_t>(c.otherDepth), ida, "a"), true);
        }
        for (int i = 0; i < c.otherDepth; i++) {
            inject(data(21 + static_cast<uint32_t>(c.otherDepth), idb, "b"), true);
        }
        // The link's input is off, as after an answer 2.
        stackTop->flow = 0;
        lower.flowChanges.clear();
        // The upper side takes 5, then stops again: 90 are left.
        a.plug.received.clear();
        // Five messages are taken and the sixth is refused with 3. The scripted plug records the
        // refused one too, hence 6 received, while the session keeps it queued: 95 - 5 = 90.
        a.plug.dataResults = {0, 0, 0, 0, 0, 3};
        a.plug.dataResult = 3;
        netPlugSetFlow(a.plug.ep, 1);
        EXPECT_EQ(a.plug.received.size(), 6u);
        EXPECT_EQ(sessionByPeer(20 + static_cast<uint32_t>(c.otherDepth))->inputDepth, 90u);
        EXPECT_EQ(stackTop->flow, c.reopened ? 1u : 0u);
        EXPECT_EQ(lower.flowChanges.size(), c.reopened ? 1u : 0u);
        // The rest for the next case.
        a.plug.dataResult = 0;
        b.plug.dataResult = 0;
        // Both queues are emptied before the disconnects, so no queued input is carried into the
        // next round.
        netPlugSetFlow(a.plug.ep, 1);
        netPlugSetFlow(b.plug.ep, 1);
        netPlugDisconnect(a.plug.ep, 1);
        netPlugDisconnect(b.plug.ep, 1);
        stackTop->flow = 1;
        sent();
    }
}

// A flow value with the top bit set addresses one session instead of the whole link. The low bit
// is on or off and the bits between hold the peer id: 0x14 is 20, or 10 * 2 + 0, so off for peer
// 10; 0x15 is 10 * 2 + 1, so on.
TEST_F(CspFlow, ChannelWordsStopAndRestartTheSessionOfThatPeerId)
{
    const uint32_t id = open(10, "sinkA", "m0", true);
    open(11, "sinkB", "b0", true);
    sent();
    // Output of channel 10 waits while the stack takes nothing.
    stackTop->peer->flow = 0;
    EXPECT_EQ(upperSend(a, "held"), NETPLUG_SEND_OK);
    // Off for channel 10 (peer id 10); the stack itself still takes data.
    netPlugSetFlow(lower.ep, 0x80000014);
    // The stack as a whole accepts data again, so only the stop on session 10 can hold its output
    // back.
    stackTop->peer->flow = 1;
    EXPECT_EQ(a.plug.flowChanges, std::vector<std::string>{"0"});
    EXPECT_TRUE(b.plug.flowChanges.empty());
    // 2 is CSP_FLOW_XOFF.
    EXPECT_EQ(sessionByPeer(10)->peerFlow, 2);
    EXPECT_EQ(upperSend(b, "b goes"), NETPLUG_SEND_OK);
    EXPECT_EQ(sent().size(), 1u);
    netPlugSetFlow(lower.ep, 0x80000015);
    EXPECT_EQ(sent(), std::vector<std::string>{data(id, 10, "held")});
    EXPECT_EQ(a.plug.flowChanges, (std::vector<std::string>{"0", "1"}));
}

// When the upper side resumes, a session opened with flow tells the stack about its own channel:
// peer id 10 gives 10 * 2 + 1 with the top bit set.
TEST_F(CspFlow, ReliefOfAFlowSessionSendsItsChannelWordDown)
{
    const uint32_t id = open(10, "sinkA", "m0", true);
    netPlugSetFlow(a.plug.ep, 0);
    inject(data(10, id, "q"));
    lower.flowChanges.clear();
    netPlugSetFlow(a.plug.ep, 1);
    EXPECT_EQ(lower.flowChanges, std::vector<std::string>{std::to_string(0x80000015u)});
}

// Output needs both the link and the session to be open. Restarting the link alone sends nothing
// while the peer's XOFF stands; the XON then releases the three messages in the order they were
// queued.
TEST_F(CspFlow, XoffThenXonSendsTheQueuedOutputInOrder)
{
    const uint32_t id = open(10, "sinkA", "m0");
    sent();
    stackTop->peer->flow = 0;
    for (const char *m : {"1", "2", "3"}) {
        EXPECT_EQ(upperSend(a, m), NETPLUG_SEND_OK);
    }
    inject(ids(0x05000002, 10, id));
    EXPECT_EQ(a.plug.flowChanges, std::vector<std::string>{"0"});
    stackTop->peer->flow = 1;
    netPlugSetFlow(lower.ep, 1);
    EXPECT_TRUE(sent().empty());
    inject(ids(0x05000001, 10, id));
    EXPECT_EQ(sent(), (std::vector<std::string>{data(id, 10, "1"), data(id, 10, "2"),
                                                data(id, 10, "3")}));
}

// 0x09000002 is a probe with CSP_PROBE_FLOWING. The receiving side answers with its real state
// whenever the probe disagrees with it. The session has to survive even with fatalerror set, as
// the second probe uses the same one.
TEST_F(CspFlow, ProbeClaimingFlowOnToAStoppedUpperSideGetsXoffAndIsNotFatal)
{
    const uint32_t id = open(10, "sinkA", "m0", true);
    netPlugSetFlow(a.plug.ep, 0);
    csp->fatalerror = 1;
    sent();
    // The fixture silences this module's log, so the level is raised for the capture to see the
    // error.
    LevelScope level(sessionLinkSupport_level, ZO_PRINTER_ERROR);
    TraceCapture capture;
    inject(ids(0x09000002, 10, id));
    EXPECT_EQ(sent(), std::vector<std::string>{ids(0x05000002, id, 10)});
    EXPECT_TRUE(capture.contains("CSP-SESSION-ERROR sinkA, Session probe thinkss flow==on, but flow "
                                 "is off\n"));
    // A probe that says "stopped" to a ready side is answered XON.
    netPlugSetFlow(a.plug.ep, 1);
    sent();
    inject(ids(0x09000001, 10, id));
    EXPECT_EQ(sent(), std::vector<std::string>{ids(0x05000001, id, 10)});
}

// An answer of 2 from the stack means the message was taken but the session must pause. That is
// why a1 is not sent again and a2 waits for the XON, while b1 passes at once.
TEST_F(CspFlow, SendAnsweredTwoStopsOnlyThatFlowSession)
{
    const uint32_t ida = open(10, "sinkA", "a", true);
    const uint32_t idb = open(11, "sinkB", "b", true);
    sent();
    lower.dataResults = {2};
    EXPECT_EQ(upperSend(a, "a1"), NETPLUG_SEND_OK);
    EXPECT_EQ(upperSend(a, "a2"), NETPLUG_SEND_OK);
    EXPECT_EQ(upperSend(b, "b1"), NETPLUG_SEND_OK);
    EXPECT_EQ(sent(), (std::vector<std::string>{data(ida, 10, "a1"), data(idb, 11, "b1")}));
    inject(ids(0x05000001, 10, ida));
    EXPECT_EQ(sent(), std::vector<std::string>{data(ida, 10, "a2")});
}

// Unlike 2, an answer of 3 means the message was not taken: it goes back to the head of the queue
// and the run stops. The scripted plug records it on both tries, so "1" shows up in both lists.
TEST_F(CspFlow, BacklogRefusedByTheStackKeepsItsMessages)
{
    const uint32_t id = open(10, "sinkA", "m0");
    sent();
    stackTop->peer->flow = 0;  // the stack takes nothing for now
    for (const char *m : {"1", "2", "3"}) {
        upperSend(a, m);
    }
    // It says it takes more, then refuses the first one after all.
    lower.dataResults = {3};
    netPlugSetFlow(lower.ep, 1);
    EXPECT_EQ(sent(), std::vector<std::string>{data(id, 10, "1")});
    netPlugSetFlow(lower.ep, 1);
    EXPECT_EQ(sent(), (std::vector<std::string>{data(id, 10, "1"), data(id, 10, "2"),
                                                data(id, 10, "3")}));
}

// The first 300 sends are answered 0. The 301st is answered NETPLUG_SEND_QUEUED, yet it is kept
// like the others, so 301 messages go down later. The bound of 400 only ends the loop if the stop
// never comes.
TEST_F(CspFlow, UpperSideIsStoppedAboveThreeHundredQueuedAndRestartedByTheBacklog)
{
    open(10, "sinkA", "m0");
    sent();
    stackTop->peer->flow = 0;
    int r = 0;
    int n = 0;
    while (r == 0 && n < 400) {
        r = upperSend(a, "o");
        n++;
    }
    EXPECT_EQ(r, NETPLUG_SEND_QUEUED);
    EXPECT_EQ(n, 301);
    EXPECT_EQ(netPlugOKtoSend(a.plug.ep), 0);
    netPlugSetFlow(lower.ep, 1);
    EXPECT_EQ(sent().size(), 301u);
    EXPECT_EQ(netPlugOKtoSend(a.plug.ep), 1);
}

// The session outlives its upper side until its output has gone. The disconnect then follows the
// last message; 0x07000500 is opcode 7 with cause 5 in the second lowest byte.
TEST_F(CspFlow, UpperEndWithQueuedOutputDisconnectsAfterTheBacklog)
{
    const uint32_t id = open(10, "sinkA", "m0");
    sent();
    stackTop->peer->flow = 0;
    for (const char *m : {"1", "2", "3"}) {
        upperSend(a, m);
    }
    netPlugDisconnect(a.plug.ep, 5);
    EXPECT_EQ(csp->stats.sessionsCount, 1u);
    netPlugSetFlow(lower.ep, 1);
    EXPECT_EQ(sent(), (std::vector<std::string>{data(id, 10, "1"), data(id, 10, "2"),
                                                data(id, 10, "3"), ids(0x07000500, id, 10)}));
    EXPECT_EQ(csp->stats.sessionsCount, 0u);
}

TEST_F(CspFlow, ReceivedDisconnectWaitsForQueuedInputThenEndsWithinTwentyMilliseconds)
{
    const uint32_t id = open(10, "sinkA", "m0");
    netPlugSetFlow(a.plug.ep, 0);
    for (int i = 0; i < 5; i++) {
        inject(data(10, id, "i"));
    }
    inject(disconnect(10, id, 1));
    // The low 15 bits of an id are the slot in the session table. The slot is given up as soon as
    // the disconnect arrives, although the session itself lives on to deliver its input.
    CspSession *s = csp->sessionTable[id & 0x7FFF];
    EXPECT_EQ(s, nullptr);  // no longer answers to its id
    EXPECT_EQ(a.plug.disconnects, 0);
    EXPECT_EQ(csp->stats.sessionsCount, 1u);
    a.plug.received.clear();
    netPlugSetFlow(a.plug.ep, 1);
    EXPECT_EQ(a.plug.received.size(), 5u);
    EXPECT_EQ(a.plug.disconnects, 0);
    // Delivering the last message does not end the session; a timer does. The clock counts
    // microseconds, so nothing has happened at 19 ms and the end has come by 21 ms.
    advance(19000);
    EXPECT_EQ(a.plug.disconnects, 0);
    advance(2000);
    EXPECT_EQ(a.plug.disconnects, 1);
    EXPECT_EQ(csp->stats.sessionsCount, 0u);
}

TEST_F(CspFlow, TransportDisconnectThroughASessionDropsEveryOtherSession)
{
    open(10, "sinkA", "a");
    open(11, "sinkB", "b");
    EXPECT_EQ(cspSessionConfigDisconnectTransport(a.plug.ep, 0), NETPLUG_CONFIG_DONE);
    EXPECT_EQ(lower.disconnects, 1);
    // The stack is disconnected within the call, while the sessions and the owner are checked only
    // after the timers have had 10 ms to run.
    advance(10000);
    EXPECT_EQ(a.plug.disconnects, 1);
    EXPECT_EQ(b.plug.disconnects, 1);
    EXPECT_EQ(b.plug.lastCause, CSP_CAUSE_LOWER_GONE);
    EXPECT_EQ(ownerCauses, std::vector<int>{CSP_CAUSE_LOWER_GONE});
    EXPECT_EQ(cspTransportLookup(csp, link), nullptr);
}

// Stacks below that disconnect themselves inside a send (as link plugs do
// on a failed write): the transport and its sessions end there, once, and
// nothing of them is touched afterwards.
TEST_F(CspFlow, StackThatDisconnectsInsideASendEndsTheTransportOnce)
{
    struct Case {
        const char *what;
        std::function<void(uint32_t ida)> send;
    };
    // Each case makes the layer send by a different path, since each path has to cope with the
    // transport ending beneath it.
    const Case cases[] = {
        {"upper data", [this](uint32_t) { upperSend(a, "x"); }},
        {"backlog of two sessions",
         [this](uint32_t) {
             // Both sessions must have output waiting, so that the run loses the link with the
             // second session still to serve. Writing the flow field starts nothing; the
             // netPlugSetFlow call does.
             stackTop->peer->flow = 0;
             upperSend(a, "1");
             upperSend(b, "2");
             stackTop->peer->flow = 1;
             dropOnSend();
             netPlugSetFlow(lower.ep, 1);
         }},
        {"heartbeat reply", [this](uint32_t) { inject(be32(0x01000000)); }},
        {"id response", [this](uint32_t) { inject(data(10, 0, "d")); }},
        {"XON to a probe", [this](uint32_t ida) { inject(ids(0x09000001, 10, ida)); }},
        {"session disconnect", [this](uint32_t) { netPlugDisconnect(a.plug.ep, 5); }},
        {"heartbeat on the timer",
         [this](uint32_t) {
             CspTransport *t = cspTransportLookup(csp, link);
             // The fixture binds its link with heartbeat 0, so this case has to switch the
             // heartbeat on by hand.
             t->heartbeatOff = 0;
             csp->heartbeat = CSP_DEFAULT_HEARTBEAT;
             advance(t->period);
             advance(t->period);
             csp->heartbeat = 0;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case ended the transport and set link to 0; the first case uses the one
        // bound by the constructor.
        if (link == 0) {
            link = bind();
        }
        const uint32_t ida = open(10, "sinkA", "a", true);
        open(11, "sinkB", "b", true);
        sent();
        ownerCauses.clear();
        const int disconnectsBefore = b.plug.disconnects;
        // Installed only now, because any answer sent while the sessions were being opened would
        // already have ended the link.
        dropOnSend();
        c.send(ida);
        EXPECT_EQ(cspTransportLookup(csp, link), nullptr);
        // A single entry proves that the owner was told once, not again for each session or each
        // frame that notices the loss.
        EXPECT_EQ(ownerCauses, std::vector<int>{CSP_CAUSE_LOWER_GONE});
        // The sink's counter runs on over all cases, so the check is for one more than before.
        EXPECT_EQ(b.plug.disconnects, disconnectsBefore + 1);
        EXPECT_EQ(csp->stats.sessionsCount, 0u);
        EXPECT_EQ(csp->stats.linkcount, 0u);
        link = 0;
    }
}

// Upper sides that delete the transport from a callback the backlog run
// makes: the run ends there and the relief goes no further.
TEST_F(CspFlow, TransportDeletedFromAnUpperCallbackDuringABacklogRun)
{
    struct Case {
        const char *what;
        bool stackAnswersGone; // the stack answers 4 without calling back
    };
    for (const Case c :
         {Case{"upper flow callback", false}, Case{"upper disconnect callback", true}}) {
        SCOPED_TRACE(c.what);
        if (link == 0) {
            link = bind();
        }
        open(10, "sinkA", "a");
        open(11, "sinkB", "b");
        sent();
        const int disconnectsBefore = b.plug.disconnects;
        stackTop->peer->flow = 0;
        upperSend(a, "1");
        upperSend(b, "2");
        stackTop->peer->flow = 1;
        deleter = this;
        // The answer 4 to the message of a ends that session and so calls its disconnect callback.
        // Otherwise the message goes out, and restarting the stopped upper side calls the flow
        // callback.
        if (c.stackAnswersGone) {
            lower.dataResults = {NETPLUG_SEND_DISCONNECTED};
            a.plug.ep->disconnect = deleteOnDisconnect;
        } else {
            // Stopped upper side, restarted by the run.
            a.plug.ep->peer->flow = 0;
            a.plug.ep->setFlow = deleteOnFlow;
        }
        netPlugSetFlow(lower.ep, 1);
        deleter = nullptr;
        EXPECT_EQ(deletes, 1);
        EXPECT_EQ(cspTransportLookup(csp, link), nullptr);
        EXPECT_EQ(b.plug.disconnects, disconnectsBefore + 1);
        EXPECT_EQ(csp->stats.sessionsCount, 0u);
        // The session of b never ran: the relief stopped with the link.
        EXPECT_EQ(b.plug.received.size() + lower.received.size(), 1u + 1u);
        b.plug.received.clear();
        sent();
        deletes = 0;
        link = 0;
        // If the stack's endpoint is still attached, it is closed before bind() constructs a new
        // one on the same scripted plug.
        if (lower.ep != nullptr) {
            netPlugDisconnect(lower.ep, 0);
        }
    }
}

// A stack not yet up whose connect step fails and ends the stack itself
// before it answers (a socket that cannot be opened): the transport ends
// once, inside the add, and the add answers 0.
TEST_F(CspFlow, StackThatEndsItselfInsideTheConnectEndsTheTransportOnce)
{
    kvxtest::ScriptedPlug failing;
    // Unlike bind(), this leaves the endpoint out of the data state, so that adding the transport
    // has to run the connect step.
    NetPlug *own = netPlugConstruct(&failing, 0, NETPLUG_ROLE_UPPER);
    failing.attach(own);
    own->connect = [](void *opaque, int) -> int {
        auto *self = static_cast<kvxtest::ScriptedPlug *>(opaque);
        netPlugDisconnect(self->ep, 9);
        return 1;
    };
    NetPlug *top = own->peer;
    netPlugAttachCallbacks(top, this, nullptr, nullptr, onOwnerDisconnect, nullptr, nullptr);
    // The fixture's own link is already counted, so the check is for no change and not for zero.
    const uint64_t linksBefore = csp->stats.linkcount;
    ownerCauses.clear();
    EXPECT_EQ(cspAddTransport(csp, nullptr, 0, top), 0u);
    EXPECT_EQ(ownerCauses.size(), 1u);
    EXPECT_EQ(csp->stats.linkcount, linksBefore);
}

// The proxy service passes an initiate from the fixture's link on to the stack at location "far",
// which drops while sending it. Only that route may end; the peer on the first link gets a
// disconnect for its session.
TEST_F(CspFlow, RouteStackThatDisconnectsInsideTheRelayedInitiateEndsOnlyTheRoute)
{
    cspAddProxyService(csp, "relay", "far");
    kvxtest::ScriptedPlug far;
    NetPlug *own = netPlugConstruct(&far, 0, NETPLUG_ROLE_UPPER);
    far.attach(own);
    netPlugAttachCallbacks(own->peer, this, nullptr, nullptr, onOwnerDisconnect, nullptr, nullptr);
    netPlugForceState(own, NETPLUG_STATE_DATA);
    const uint32_t route = cspAddTransport(csp, cspAddLocation(csp, "far"), 0, own->peer);
    ASSERT_NE(route, 0u);
    dropOnSend(far);
    sent();
    inject(initiate(10, "relay", "cmd"));
    EXPECT_EQ(cspTransportLookup(csp, route), nullptr);
    // Both stacks report to the same owner callback, so a single entry also shows that the first
    // link was not disconnected.
    EXPECT_EQ(ownerCauses, std::vector<int>{CSP_CAUSE_LOWER_GONE});
    EXPECT_NE(cspTransportLookup(csp, link), nullptr);
    EXPECT_EQ(csp->stats.sessionsCount, 0u);
    const std::vector<std::string> out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(opcodeOf(out.back()), 7u);
    // Offset 8 holds the receiver's id, here the peer's 10.
    EXPECT_EQ(rd32(out.back(), 8), 10u);
}

TEST_F(CspFlow, SessionIdsAndSlots)
{
    // Slot 0 is taken after slot 32767 when it is the only one left after
    // the last given.
    CspSession *first = cspSessionAlloc(csp);
    ASSERT_NE(first, nullptr);
    const uint32_t slot = first->ownId & 0x7FFF;
    std::vector<CspSession *> all{first};
    // With the first session, this fills all CSP_SESSION_SLOTS slots, so the next allocation must
    // return null.
    for (uint32_t i = 0; i < CSP_SESSION_SLOTS - 1; i++) {
        CspSession *s = cspSessionAlloc(csp);
        ASSERT_NE(s, nullptr) << i;
        all.push_back(s);
    }
    EXPECT_EQ(cspSessionAlloc(csp), nullptr);
    // A peer's initiate meanwhile is told so.
    sent();
    inject(initiate(40, "sinkA", "x"));
    const std::vector<std::string> out = sent();
    ASSERT_EQ(out.size(), 1u);
    // A diagnostic carries the peer's id right after the header word, at offset 4 and not 8.
    EXPECT_EQ(rd32(out[0], 4), 40u);
    EXPECT_EQ(diagText(out[0]), "Cannot allocate session\n");
    // The only free slot is the last one given: it is found.
    CspSession *last = all.back();
    const uint32_t lastSlot = last->ownId & 0x7FFF;
    cspSessionDestroy(last, 0);
    all.pop_back();
    CspSession *again = cspSessionAlloc(csp);
    ASSERT_NE(again, nullptr);
    // The search has to go all the way round and include the slot it started from, or it would
    // report a full table here.
    EXPECT_EQ(again->ownId & 0x7FFF, lastSlot);
    all.push_back(again);
    EXPECT_EQ(slot, 2u);
    for (CspSession *s : all) {
        cspSessionDestroy(s, 0);
    }
    // Generation 131072 in slot 0 would form id 0: skipped.
    csp->lastSlot = 32767;
    csp->generation = 131071;
    CspSession *s = cspSessionAlloc(csp);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ownId & 0x7FFF, 0u);
    EXPECT_NE(s->ownId, 0u);
    cspSessionDestroy(s, 0);
}

// Interned names are compared as pointers: the same first 64 characters give the same pointer.
// "Device" and "DeviceBroker" share a beginning but must stay apart, so a matching prefix alone is
// not enough.
TEST_F(CspFlow, NamesAreInternedByTheirFirstSixtyFourCharacters)
{
    CspSession *x = cspSessionAlloc(csp);
    CspSession *y = cspSessionAlloc(csp);
    CspSession *z = cspSessionAlloc(csp);
    cspSessionSetName(x, "Device", 6, true);
    cspSessionSetName(y, "DeviceBroker", 12, true);
    EXPECT_NE(x->name, y->name);
    EXPECT_STREQ(x->name, "Device");
    const std::string longName(70, 'n');
    cspSessionSetName(z, longName.c_str(), longName.size(), true);
    EXPECT_EQ(strlen(z->name), 64u);
    // 64 + 5 = 69 characters. The part after the 64th differs from the earlier name but does not
    // count, so x now shares the string of z.
    cspSessionSetName(x, (longName.substr(0, 64) + "other").c_str(), 69, true);
    EXPECT_EQ(x->name, z->name);
    for (CspSession *s : {x, y, z}) {
        cspSessionDestroy(s, 0);
    }
}

} // namespace
