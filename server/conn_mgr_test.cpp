// The PET handshake of accepted connections, with raw-socket clients.
#include <gtest/gtest.h>

#include "net/tcp_plug.h"
#include "server/conn_mgr_test_support.h"

using namespace cmtest;

namespace {

// Drives a connection manager through real sockets and checks how it treats the first frame a
// client sends: refusal, binding, transfer to a callback, timeout and teardown. World owns the
// loop, the manager and the clients, and a client's closed flag and frames change while World
// turns the loop, so a test sends, runs the loop until a condition holds, then checks trace lines,
// table statistics and record states. ScriptedCallback supplies the answers a PET's callback
// gives. Tests clear the trace before a step whose output they check on its own.
constexpr uint32_t kHost2 = 0x7F000002;  // 127.0.0.2

// Members are destroyed in reverse order, so World is torn down while the trace capture and both
// level settings are still in place. Keep World last.
class ConnMgrHandshake : public ::testing::Test {
protected:
    kvxtest::NetTraceCapture trace;
    LevelScope level{serverCoreLinkSupport_level, 5};
    LevelScope quietSession{sessionLinkSupport_level, 0};
    World w;

    // The client's connection was closed by the server.
    bool closedByServer(RawConn *c) { return w.runUntil([&] { return c->closed; }, 5); }
};

TEST_F(ConnMgrHandshake, FirstFrameOfWrongLengthIsClosed)
{
    w.registerPet(0x84000901, PET_FLAG_ENABLED);
    // The explicit lengths keep the zero bytes, which would otherwise end the string early. The
    // 5-byte frame starts with the registered PET 84000901, so a match on the first four bytes
    // alone would wrongly accept it.
    for (const std::string &frame : {std::string("\x84\x00\x09", 3), std::string("\x84\x00\x09\x01\x00", 5)}) {
        trace.clear();
        RawConn *c = w.client();
        c->sendFrame(frame);
        ASSERT_TRUE(closedByServer(c));
        EXPECT_TRUE(trace.has("Incoming PET data wrong length " + std::to_string(frame.size()) + "\n"));
    }
    EXPECT_EQ(w.records(CONN_STATE_WAIT_PET), 0);
    // stat() gives 0xFFFFFFFF for a PET without an entry, so 0 shows both that the entry exists
    // and that the refused frames were not counted on it.
    EXPECT_EQ(w.stat(0x84000901, &PetEntry::connectsever), 0u);
}

// The first header alone decides: a length other than 4 closes the
// connection at once, before any byte of the frame; 4 is still taken.
TEST_F(ConnMgrHandshake, FirstHeaderOfAnotherLengthClosesAtTheHeader)
{
    ScriptedCallback cb;
    cb.location = "four";
    w.registerPet(0x84000901, PET_FLAG_ENABLED, &cb);
    for (uint32_t length : {5u, 3u, 1u, TCP_PLUG_MAX_FRAME}) {
        trace.clear();
        RawConn *c = w.client();
        // Just the 4-byte header goes out and no body follows, so the close can't depend on the
        // body arriving.
        c->sendRaw(be32(length));
        ASSERT_TRUE(closedByServer(c)) << length;
        EXPECT_EQ(trace.count("Incoming PET data wrong length " + std::to_string(length) + "\n"), 1);
    }
    EXPECT_EQ(w.records(CONN_STATE_WAIT_PET), 0);
    EXPECT_EQ(cb.calls, 0);
    // The PET header and its 4 bytes in two pieces: still taken.
    RawConn *c = w.client();
    c->sendRaw(be32(4));
    // Advancing by 0 leaves the clock offset alone but turns the loop three times, so the manager
    // can take in the header on its own before the PET bytes are sent. Without it both pieces
    // could arrive together and the split would go untested.
    w.advance(0);
    EXPECT_FALSE(c->closed);
    EXPECT_EQ(w.records(CONN_STATE_WAIT_PET), 1);
    c->sendRaw(be32(0x84000901));
    ASSERT_TRUE(w.runUntil([&] { return cb.calls == 1; }));
    EXPECT_FALSE(c->closed);
}

// Peers that announce the largest frame, before the PET (closed at the
// header) or after it (kept), get no memory for bytes they never send.
TEST_F(ConnMgrHandshake, AnnouncedFramesBeforeAndAfterThePetHoldNoMemory)
{
    // World keeps its client sockets until teardown, so both groups of 200 hold descriptors at the
    // same time. Raising this number raises the descriptors the test process needs.
    constexpr size_t kPeers = 200;
    ScriptedCallback cb;
    cb.result = PET_RESULT_TRANSFERRED;
    cb.location = "big";
    // The modules the connections went to leave before the callback's
    // record, however the test ends.
    struct Drop {
        ScriptedCallback &cb;
        // Being declared after cb, this runs before cb and its plugs are destroyed, and also when
        // a failed ASSERT leaves the test early.
        ~Drop()
        {
            for (const auto &owner : cb.owned) {
                if (owner->ep != nullptr) {
                    netPlugDisconnect(owner->ep, 0);
                }
            }
        }
    } drop{cb};
    w.registerPet(0x84000901, PET_FLAG_ENABLED, &cb);
    std::vector<RawConn *> after;
    for (size_t i = 0; i < kPeers; i++) {
        after.push_back(w.client());
        after.back()->sendPet(0x84000901);
        // Waiting after each PET means every connection has been handed to its plug before the
        // size is measured.
        ASSERT_TRUE(w.runUntil([&] { return cb.calls == static_cast<int>(i + 1); }));
    }
    // Taken once the first 200 connections are set up, so their ordinary cost stays out of the
    // difference.
    const size_t before = kvxtest::processVirtualSize();
    for (RawConn *c : after) {
        c->sendRaw(be32(TCP_PLUG_MAX_FRAME));
    }
    for (size_t i = 0; i < kPeers; i++) {
        RawConn *c = w.client();
        c->sendRaw(be32(TCP_PLUG_MAX_FRAME));
        ASSERT_TRUE(closedByServer(c));
    }
    // The size means something only after the plugs have read the announced length. This waits
    // until the TCP side of every transferred connection has stored it, since a header still in
    // the socket would let the check pass too early.
    ASSERT_TRUE(w.runUntil([&] {
        for (const auto &owner : cb.owned) {
            const auto *tp = static_cast<const TcpPlug *>(owner->ep->peer->opaque);
            if (tp->inputLength != TCP_PLUG_MAX_FRAME) {
                return false;
            }
        }
        return true;
    }));
    // The limit is 1 MiB for each of the 400 peers: 400 << 20 is 419430400 bytes. Reserving the
    // announced 104857600 bytes for even five of them would exceed it.
    EXPECT_LT(kvxtest::processVirtualSize() - before, (2 * kPeers) << 20);
    // One line per refused peer. The first 200 sent the same header after their PET and must add
    // none, or the count would pass 200.
    EXPECT_EQ(trace.count("Incoming PET data wrong length 104857600\n"), static_cast<int>(kPeers));
    for (RawConn *c : after) {
        EXPECT_FALSE(c->closed);
    }
    for (const auto &owner : cb.owned) {
        EXPECT_TRUE(owner->received.empty());
    }
}

TEST_F(ConnMgrHandshake, RefusalsAndTheLocalOnlyRule)
{
    ScriptedCallback cb;
    cb.location = "local-peer";
    w.registerPet(0x84000e00, PET_FLAG_ENABLED | PET_FLAG_LOCAL_ONLY, &cb);
    // Flags 0 make the PET known but not enabled, which gives a different refusal from the unknown
    // 12345678.
    w.registerPet(0x81000102, 0, &cb);
    // The listener variants' keys, enabled: a plain connection naming one
    // never reaches its callback.
    for (uint32_t key : {PET_KEY_SSH, PET_KEY_TLS, PET_KEY_GUI_TLS}) {
        w.registerPet(key, PET_FLAG_ENABLED, &cb);
    }
    struct Case {
        uint32_t pet;
        uint32_t source;
        bool bound;
        const char *line;
    };
    const Case cases[] = {
        {0x12345678, INADDR_LOOPBACK, false, "Protocol not available 12345678\n"},
        {0x81000102, INADDR_LOOPBACK, false, "Protocol not enabled 81000102\n"},
        {0x84000e00, kHost2, false, "Connection rejected, local connections only for PET:84000e00\n"},
        {PET_KEY_SSH, INADDR_LOOPBACK, false, "PET 535348 is reserved for its transport's listener, from 7f000001\n"},
        {PET_KEY_TLS, INADDR_LOOPBACK, false, "PET 544c53 is reserved for its transport's listener, from 7f000001\n"},
        {PET_KEY_GUI_TLS, INADDR_LOOPBACK, false,
         "PET 47544c53 is reserved for its transport's listener, from 7f000001\n"},
        {0x84000e00, INADDR_LOOPBACK, true, "connectionMgr connected to local-peer\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        trace.clear();
        // The callback is shared by all rows, so a refusal is shown by an unchanged count rather
        // than by zero.
        const int callsBefore = cb.calls;
        RawConn *c = w.client(k.source);
        c->sendPet(k.pet);
        if (k.bound) {
            ASSERT_TRUE(w.runUntil([&] { return cspRouteLocation(w.csp, "local-peer") != 0; }));
            EXPECT_EQ(cb.calls, callsBefore + 1);
            EXPECT_EQ(cb.last.peerAddress, 0x7F000001u);
            // The request's peerPort carries the port of the manager's listener, not the port the
            // client was given by the kernel.
            EXPECT_EQ(cb.last.peerPort, static_cast<uint16_t>(w.port));
        } else {
            ASSERT_TRUE(closedByServer(c));
            EXPECT_EQ(cb.calls, callsBefore);
        }
        EXPECT_TRUE(trace.has(k.line));
    }
    EXPECT_EQ(w.stat(0x84000e00, &PetEntry::connectsever), 1u);
    EXPECT_EQ(w.stat(0x84000e00, &PetEntry::connectcount), 1u);
}

TEST_F(ConnMgrHandshake, SingleLocationRuleClosesTheDuplicateWithoutAudit)
{
    ScriptedCallback single;
    single.location = "DDH";
    ScriptedCallback multi;
    multi.location = "testConnections";
    w.registerPet(0x84000401, PET_FLAG_ENABLED | PET_FLAG_SINGLE, &single);
    w.registerPet(0x84000901, PET_FLAG_ENABLED, &multi);

    RawConn *first = w.client();
    first->sendPet(0x84000401);
    // The first connection must hold the location before the second sends its PET, otherwise there
    // is no duplicate to detect.
    ASSERT_TRUE(w.runUntil([&] { return cspRouteLocation(w.csp, "DDH") != 0; }));
    trace.clear();
    RawConn *second = w.client();
    second->sendPet(0x84000401);
    ASSERT_TRUE(closedByServer(second));
    EXPECT_TRUE(trace.has("Duplicate PET:84000401 connection to DDH not allowed, disconnecting\n"));
    // The duplicate gets its own message, and the general rejection line must stay absent.
    EXPECT_FALSE(trace.has("Connection rejected PET"));
    EXPECT_FALSE(first->closed);
    EXPECT_EQ(w.stat(0x84000401, &PetEntry::connectcount), 1u);

    // Without the rule a second connection to the same location is bound.
    RawConn *a = w.client();
    a->sendPet(0x84000901);
    ASSERT_TRUE(w.runUntil([&] { return cspRouteLocation(w.csp, "testConnections") != 0; }));
    trace.clear();
    RawConn *b = w.client();
    b->sendPet(0x84000901);
    // Both connections share one location, so the route exists already and can't signal the second
    // binding. The connection count reaching 2 does.
    ASSERT_TRUE(w.runUntil([&] { return w.stat(0x84000901, &PetEntry::connectcount) == 2; }));
    EXPECT_TRUE(trace.has("Possibly a reconnect from 'testConnections'\n"));
    EXPECT_FALSE(b->closed);
}

TEST_F(ConnMgrHandshake, TransferredConnectionBelongsToTheCallback)
{
    ScriptedCallback cb;
    cb.result = PET_RESULT_TRANSFERRED;
    cb.location = "taken";
    w.registerPet(0x84000b00, PET_FLAG_ENABLED | PET_FLAG_SINGLE, &cb);
    RawConn *c = w.client();
    c->sendPet(0x84000b00);
    ASSERT_TRUE(w.runUntil([&] { return cb.calls == 1; }));
    // A transfer counts as a connection made and enters the rate, but connectcount stays 0 because
    // the manager does not keep the connection.
    EXPECT_EQ(w.stat(0x84000b00, &PetEntry::connectsever), 1u);
    EXPECT_EQ(w.stat(0x84000b00, &PetEntry::connectrate), 1u);
    EXPECT_EQ(w.stat(0x84000b00, &PetEntry::connectcount), 0u);
    EXPECT_EQ(w.records(CONN_STATE_WAIT_PET), 0);
    // Later frames reach the callback's module, not the manager.
    c->sendFrame("hello");
    ASSERT_TRUE(w.runUntil([&] { return !cb.owned[0]->received.empty(); }));
    EXPECT_EQ(cb.owned[0]->received[0], "hello");
    // The plug now owns the connection, so the test ends it from that side while the plug still
    // exists, and the client sees the close.
    netPlugDisconnect(cb.owned[0]->ep, 0);
    EXPECT_TRUE(closedByServer(c));
}

TEST_F(ConnMgrHandshake, PetJustBeforeTheTimeoutIsHandledSilenceIsClosed)
{
    ScriptedCallback cb;
    cb.location = "late";
    w.registerPet(0x84000901, PET_FLAG_ENABLED, &cb);
    RawConn *late = w.client();
    RawConn *silent = w.client();
    // Both records must exist before the clock moves, so that the waiting time of both clients
    // covers the whole jump.
    ASSERT_TRUE(w.runUntil([&] { return w.records(CONN_STATE_WAIT_PET) == 2; }));
    // 89000000 microseconds are 89 seconds, and the later step of 1000000 makes 90. Both clients
    // still wait at the first point, and the silent one is closed at the second. Real time spent
    // in the test is added to these offsets.
    w.advance(89000000);
    EXPECT_EQ(w.records(CONN_STATE_WAIT_PET), 2);
    late->sendPet(0x84000901);
    ASSERT_TRUE(w.runUntil([&] { return cspRouteLocation(w.csp, "late") != 0; }));
    trace.clear();
    w.advance(1000000);
    ASSERT_TRUE(closedByServer(silent));
    EXPECT_EQ(trace.count("Incoming connection has failed to send PET (Protocol Edition Tag), "
                          "Disconnecting\n"),
              1);
    // Once its PET is handled, the timeout no longer applies to this connection, though it is as
    // old as the silent one.
    EXPECT_FALSE(late->closed);
    EXPECT_EQ(w.records(CONN_STATE_WAIT_PET), 0);
}

TEST_F(ConnMgrHandshake, EnablingAnUnknownPetMakesAPlainEntry)
{
    // Enabling creates the missing entry, without a callback. Disabling an unknown PET fails
    // instead, as TableOperationsAndListing checks.
    ASSERT_EQ(connectionMgrEnableProtocol(w.mgr, 0x84000777), 0);
    RawConn *c = w.client();
    c->sendPet(0x84000777);
    ASSERT_TRUE(w.runUntil([&] { return w.stat(0x84000777, &PetEntry::connectcount) == 1; }));
    EXPECT_EQ(w.records(CONN_STATE_BOUND), 1);
    uint32_t address = 0;
    // A connection bound without any callback is not reported as undefined. The one below, whose
    // callback leaves the location null, is.
    EXPECT_EQ(connMgrGetLatestUndefinedIP(w.mgr, &address), -1);

    // A callback that names no location leaves the record "-undefined-".
    ScriptedCallback cb;
    w.registerPet(0x81000101, PET_FLAG_ENABLED, &cb);
    RawConn *d = w.client();
    d->sendPet(0x81000101);
    ASSERT_TRUE(w.runUntil([&] { return w.stat(0x81000101, &PetEntry::connectcount) == 1; }));
    EXPECT_EQ(connMgrGetLatestUndefinedIP(w.mgr, &address), 0);
    EXPECT_EQ(address, 0x7F000001u);

    // The end of a transport frees the record and counts down.
    d->close();
    ASSERT_TRUE(w.runUntil([&] { return w.stat(0x81000101, &PetEntry::connectcount) == 0; }));
    // connectsever is a running total and keeps its 1 after the connection ends, while
    // connectcount follows the open connections.
    EXPECT_EQ(w.stat(0x81000101, &PetEntry::connectsever), 1u);
    EXPECT_EQ(connMgrGetLatestUndefinedIP(w.mgr, &address), -1);
}

TEST_F(ConnMgrHandshake, TableOperationsAndListing)
{
    ScriptedCallback cb;
    PetConfig zero{0, 1, nullptr, nullptr};
    EXPECT_EQ(connectionMgrConfigureProtocol(w.mgr, &zero), -1);
    EXPECT_TRUE(trace.has("Cannot configure PET 0, not allowed\n"));
    EXPECT_EQ(connectionMgrDisableProtocol(w.mgr, 0x84000123), -1);
    w.registerPet(0x84000901, PET_FLAG_ENABLED, &cb);
    RawConn *c = w.client();
    c->sendPet(0x84000901);
    ASSERT_TRUE(w.runUntil([&] { return cb.calls == 1; }));
    // Registering again keeps the statistics and can disable.
    w.registerPet(0x84000901, 0, &cb);
    EXPECT_TRUE(trace.has("Duplicate configuration of PET 84000901\n"));
    EXPECT_EQ(w.stat(0x84000901, &PetEntry::connectsever), 1u);
    RawConn *d = w.client();
    d->sendPet(0x84000901);
    ASSERT_TRUE(closedByServer(d));
    EXPECT_TRUE(trace.has("Protocol not enabled 84000901\n"));
    // Enabled again so that the listing below shows properties 00000001. The first connection
    // stayed open while the PET was disabled.
    EXPECT_EQ(connectionMgrEnableProtocol(w.mgr, 0x84000901), 0);
    w.registerPet(0x81000102, PET_FLAG_ENABLED | PET_FLAG_SINGLE | PET_FLAG_LOCAL_ONLY, &cb);
    w.registerPet(0x12000001, 0);

    std::string out;
    // The first expected line has 67 characters and this buffer 64 bytes, so the sink appends
    // whatever pieces it is given and the test searches the joined text.
    char buffer[64];
    ConnMgrTextSink sink{buffer, sizeof(buffer),
                         [](void *user, const char *text, size_t n) {
                             static_cast<std::string *>(user)->append(text, n);
                         },
                         &out};
    connMgrListProtocols(w.mgr, &sink);
    // The text is matched byte for byte. The three entries cover the family names: 84000901 lists
    // as Server, 81000102 as Device and 12000001 as -nofamily-.
    EXPECT_NE(out.find(" PET:84000901 Server properties:00000001 == Active multuple remote\n"),
              std::string::npos);
    EXPECT_NE(out.find(" PET:81000102 Device properties:0000000d == Active single local\n"),
              std::string::npos);
    EXPECT_NE(out.find(" PET:12000001 -nofamily- properties:00000000 == Inactive multuple remote\n"),
              std::string::npos);
    out.clear();
    connMgrListUnconfiguredConnections(w.mgr, &sink);
    // The connection opened at the start is still there, and its callback named no location, so it
    // is listed here.
    EXPECT_NE(out.find(" -undefined- handl:"), std::string::npos) << out;
    EXPECT_NE(out.find("PET:84000901 \n -unconfigured-\n\n"), std::string::npos) << out;
}

TEST_F(ConnMgrHandshake, DestructWithConnectionsInEveryStateLeavesNothing)
{
    ScriptedCallback cb;
    cb.location = "bound";
    w.registerPet(0x84000901, PET_FLAG_ENABLED, &cb);
    RawConn *waiting = w.client();
    RawConn *bound = w.client();
    bound->sendPet(0x84000901);
    // Both states have to be present at once, or the destruct below would cover just one of them.
    ASSERT_TRUE(w.runUntil([&] {
        return w.records(CONN_STATE_WAIT_PET) == 1 && w.records(CONN_STATE_BOUND) == 1;
    }));
    connMgrDestruct(w.mgr);
    // World's destructor destructs w.mgr, so a fresh manager must take the place of the one just
    // destroyed. It has no listener, and w.port still names the old one, so w.client() can't be
    // used from here on.
    w.mgr = connMgrConstruct(w.net.sched, w.csp, w.net.qsched());
    EXPECT_TRUE(closedByServer(waiting));
    EXPECT_TRUE(closedByServer(bound));
    EXPECT_EQ(cspRouteLocation(w.csp, "bound"), 0u);
}

TEST_F(ConnMgrHandshake, ListenersOfOtherNamesAreRefusedUnlessTheTestInstallsTheOldPath)
{
    ASSERT_EQ(connectionMgrSetupTcpICA(w.mgr, "GUI", 0), 0);
    ASSERT_EQ(connectionMgrSetupTcpICA(w.mgr, "other", 0), 0);
    // Listeners are counted in registry order from 0, and World's own PET listener comes first, so
    // these two are 1 and 2.
    const int gui = listenerPort(w.mgr, 1);
    const int other = listenerPort(w.mgr, 2);
    ASSERT_GT(gui, 0);
    ASSERT_GT(other, 0);
    // As the server runs: refused after the warning.
    auto first = RawConn::connectTo(gui);
    // World polls the clients listed here, and closed is set by that polling. The socket itself
    // stays owned by the local pointer.
    w.clients.push_back(first.get());
    ASSERT_TRUE(closedByServer(first.get()));
    EXPECT_TRUE(trace.has("BUG: OBSOLETE INSECURE CONNECTION from GUI, addr:7f000001\n"));
    EXPECT_EQ(w.records(CONN_STATE_BOUND), 0);

    // Replaces the refusal for listeners other than the PET one. The installed function binds
    // "GUI" at once without a PET and still abandons names it does not know, which the connection
    // to "other" checks.
    w.mgr->foreignAccept = insecureListenerAccept;
    auto second = RawConn::connectTo(gui);
    w.clients.push_back(second.get());
    ASSERT_TRUE(w.runUntil([&] { return cspRouteLocation(w.csp, "GUI") != 0; }));
    const uint32_t handle = cspRouteLocation(w.csp, "GUI");
    CspTransport *t = nullptr;
    for (ZoChain *c = w.csp->transports.next; c != &w.csp->transports; c = c->next) {
        auto *x = static_cast<CspTransport *>(c->payload);
        // Only the low 24 bits identify the link here, because the access-control mask is kept in
        // the same linkHandle and must not affect the match.
        if ((x->linkHandle & 0xFFFFFF) == (handle & 0xFFFFFF)) {
            t = x;
        }
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->linkHandle & CSP_MASK_ACCESS_CONTROLLED, CSP_MASK_ACCESS_CONTROLLED);
    auto third = RawConn::connectTo(other);
    w.clients.push_back(third.get());
    ASSERT_TRUE(closedByServer(third.get()));
    // The three connections are locals and die before World, whose teardown still turns the loop
    // and polls the listed clients. Clearing the list keeps it from following dangling pointers.
    w.clients.clear();
}

} // namespace
