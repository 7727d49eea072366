// Outgoing links against raw listeners, and the "Port Scan Attack" audit
// record as a stand-in GUI server reads it off the wire.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/sys/sys_test_util.h"
#include "net/crypto/link_key_store.h"
#include "server/conn_mgr_test_support.h"

using namespace cmtest;

namespace {

// Members are built in declaration order and destroyed in reverse, so the trace capture and both
// level settings are in place before World starts and stay until it is gone. Keep World last.
class ConnMgrLinks : public ::testing::Test {
protected:
    kvxtest::NetTraceCapture trace;
    LevelScope level{serverCoreLinkSupport_level, 5};
    LevelScope quietSession{sessionLinkSupport_level, 0};
    World w;

    // Returns 0 both for an unknown location and for a link that has no transport at the moment.
    // The tests poll it for non-zero to see a link come up and for 0 to see it go down.
    uint32_t handleOf(const char *location)
    {
        uint32_t id = 0;
        uint32_t handle = 0;
        if (connMgrFindConnection(w.mgr, location, &id) != 0 ||
            connMgrGetTransportHandle(w.mgr, id, &handle) != 0) {
            return 0;
        }
        return handle;
    }
};

// ---- the stand-in GUI server ----

// A CSP initiate decoded from its wire layout: word (opcode 3 in the top
// byte), sender id, a byte 1, the service name and its NUL, then the first
// command.
struct Initiate {
    std::string service;
    std::string command;
};

bool decodeInitiate(const std::string &m, Initiate *out)
{
    // Ten bytes is the smallest valid message: 4 for the word, 4 for the sender id, the byte 1 and
    // the NUL of an empty service name. The size test must stay first because it guards the reads
    // of m[0] and m[8].
    if (m.size() < 10 || static_cast<uint8_t>(m[0]) != 3 || m[8] != '\x01') {
        return false;
    }
    const size_t nul = m.find('\0', 9);
    if (nul == std::string::npos) {
        return false;
    }
    // The name starts at offset 9. For "auditLogManager", 15 characters long, the NUL sits at 24
    // and the command starts at 25. A command ending in NUL keeps it, and an empty one gives an
    // empty string.
    out->service = m.substr(9, nul - 9);
    out->command = m.substr(nul + 1);
    return true;
}

// Answers heartbeats and collects the initiates a raw peer received.
std::vector<Initiate> initiates(RawConn &c)
{
    // The list is rebuilt from the peer's whole frame history on each call, so its size is a
    // running total and earlier initiates keep their index. Frames that do not decode, such as the
    // 4-byte PET, are passed over.
    std::vector<Initiate> found;
    for (const std::string &m : c.frames) {
        Initiate i;
        if (m == be32(0x01000000)) {
            continue;
        }
        if (decodeInitiate(m, &i)) {
            found.push_back(i);
        }
    }
    return found;
}

// The closing NUL belongs to the command on the wire. It is appended as a one-character string
// because a "\0" inside the literal would end the C string and be lost. Spaces and line breaks
// count too, since the result is compared byte for byte.
std::string auditRequest(const std::string &text)
{
    return "(auditLogManager\n"
           "  :command (saveRecord)\n"
           "  :request (saveRecord\n"
           "     :actionEnum (\"Port Scan Attack\")\n"
           "     :misc (\"" +
           text +
           "\")\n"
           "  )\n"
           ")\n" +
           std::string(1, '\0');
}

TEST_F(ConnMgrLinks, AuditRecordsReachTheGuiServerByteForByte)
{
    RawListener gui;
    w.watch(gui);
    ASSERT_EQ(w.define(tcpLink("myGuiSvr", gui.port, "0x84000201")), 0);
    // The emptiness test on conns must come first: conns[0] does not exist until the listener has
    // accepted the link.
    ASSERT_TRUE(w.runUntil([&] { return !gui.conns.empty() && !gui.conns[0]->frames.empty(); }));
    // The link announces its PET first: 00 00 00 04 84 00 02 01.
    EXPECT_EQ(gui.conns[0]->frames[0], std::string("\x84\x00\x02\x01", 4));
    // The refusal below must not happen before this route exists, as an audit request without a
    // route to "myGuiSvr" is dropped and the wait for the first record would fail.
    ASSERT_TRUE(w.runUntil([&] { return cspRouteLocation(w.csp, "myGuiSvr") != 0; }));

    ScriptedCallback refuse;
    refuse.result = PET_RESULT_REJECT;
    w.registerPet(0x84000901, PET_FLAG_ENABLED, &refuse);
    RawConn *rejected = w.client();
    rejected->sendPet(0x84000901);
    ASSERT_TRUE(w.runUntil([&] { return initiates(*gui.conns[0]).size() == 1; }));
    // The audit record may arrive before or after the refused peer sees its connection close, so
    // the loop is run further only if the close is still outstanding.
    EXPECT_TRUE(rejected->closed || w.runUntil([&] { return rejected->closed; }));
    // Both records are expected to carry the World's own port, not the ephemeral port of the
    // refused or silent peer.
    const std::string port = std::to_string(w.port);
    std::vector<Initiate> got = initiates(*gui.conns[0]);
    EXPECT_EQ(got[0].service, "auditLogManager");
    EXPECT_EQ(got[0].command, auditRequest("PET rejected IP:127.0.0.1, PORT:" + port));
    EXPECT_TRUE(trace.has("Connection rejected PET:84000901 -undefined-\n"));

    // A peer that stays silent: one record at 90 s, none before.
    w.client();
    // The silent peer has to be waiting for its PET before the clock moves, otherwise the 90 s
    // would not be measured from that state. The steps are in microseconds: 89,000,000 leaves one
    // second to go, and 1,000,000 more reaches the limit.
    ASSERT_TRUE(w.runUntil([&] { return w.records(CONN_STATE_WAIT_PET) == 1; }));
    w.advance(89000000);
    EXPECT_EQ(initiates(*gui.conns[0]).size(), 1u);
    w.advance(1000000);
    ASSERT_TRUE(w.runUntil([&] { return initiates(*gui.conns[0]).size() == 2; }));
    // Extra turns give a wrongly repeated record time to arrive before the exact count is checked.
    w.net.turns(5);
    got = initiates(*gui.conns[0]);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].command, auditRequest("PET timeout IP:127.0.0.1, PORT:" + port));
}

TEST_F(ConnMgrLinks, AuditWithoutGuiRouteLeavesNothingBehind)
{
    // No "myGuiSvr": the request cannot start and its plug pair goes at once
    // (ASan reports a pair left behind per refused peer).
    ScriptedCallback refuse;
    refuse.result = PET_RESULT_REJECT;
    w.registerPet(0x84000901, PET_FLAG_ENABLED, &refuse);
    // The baseline is taken after the setup and before the first peer, so plugs the World itself
    // holds do not matter. Three refused peers then make a per-peer leftover show up as growth.
    const uint32_t live = netPlugLiveCount();
    for (int i = 0; i < 3; i++) {
        RawConn *c = w.client();
        c->sendPet(0x84000901);
        ASSERT_TRUE(w.runUntil([&] { return c->closed; }));
    }
    w.net.turns(3);
    EXPECT_EQ(netPlugLiveCount(), live);
}

// Timeline: the primary is refused at 0 s, the alternate accepts and hangs up at 10 s, the primary
// is refused again at 20 s and the alternate accepts a second time at 30 s.
TEST_F(ConnMgrLinks, RefusedConnectsAreRetriedEveryIntervalAlternatingAddresses)
{
    RawListener alternate;
    alternate.hangUp = true;
    w.watch(alternate);
    const int refused = closedPort();
    ASSERT_EQ(w.define(tcpLink("peer", refused, "0x84000201", 10,
                               " :alternate-ipaddress (127.0.0.1) :alternate-port (" +
                                   std::to_string(alternate.port) + ")")),
              0);
    w.net.turns(5);
    EXPECT_EQ(handleOf("peer"), 0u);
    w.advance(9000000);
    EXPECT_EQ(alternate.accepted, 0);
    // 10 s after the refusal: the alternate address, which hangs up.
    w.advance(1000000);
    ASSERT_TRUE(w.runUntil([&] { return alternate.accepted == 1; }));
    // The next interval runs from the end of the transport, so the link must be seen down before
    // the clock is advanced. Otherwise the 10 s could pass before the timer is armed.
    ASSERT_TRUE(w.runUntil([&] { return handleOf("peer") == 0; }));
    // Then the primary (refused again), then the alternate.
    w.advance(10000000);
    w.net.turns(3);
    // A count still at 1 after the second interval shows that this attempt did not go to the
    // alternate address again.
    EXPECT_EQ(alternate.accepted, 1);
    w.advance(10000000);
    ASSERT_TRUE(w.runUntil([&] { return alternate.accepted == 2; }));
}

TEST_F(ConnMgrLinks, ConnectFailingAtOnceEndsTheLinkOnceAndIsRetried)
{
    // A broadcast address fails inside connect() itself, before any event.
    const std::string def = "(nowhere :linkType (Tcp) :reconnectTimer (10) :tcpcfg ( :ipaddress "
                            "(255.255.255.255) :port (9) :PET (0x84000201)))";
    ASSERT_EQ(w.define(def), 0);
    // Checked without turning the loop in between, so the failure has to be reported from within
    // the define call, and just once. The definition itself still returns 0 because the link
    // exists and waits for its retry.
    EXPECT_EQ(trace.count("TcpPlug Cannot connect to"), 1);
    EXPECT_TRUE(trace.has("Failed to bind transport connection to session manager\n"));
    EXPECT_EQ(cspLookupLocation(w.csp, "nowhere"), nullptr);
    // Each step is exactly one interval and must add one attempt. A second timer armed for the
    // same failure would push the count higher. With no alternate configured, the same address is
    // tried again.
    w.advance(10000000);
    EXPECT_EQ(trace.count("TcpPlug Cannot connect to"), 2);
    w.advance(10000000);
    EXPECT_EQ(trace.count("TcpPlug Cannot connect to"), 3);
}

TEST_F(ConnMgrLinks, ReconnectTimerZeroOrMinusOneStaysDown)
{
    for (int interval : {0, -1}) {
        SCOPED_TRACE(interval);
        RawListener peer;
        peer.hangUp = true;
        w.watch(peer);
        // Negating the interval gives names without a minus sign: "down0" for 0 and "down1" for
        // -1.
        const std::string name = "down" + std::to_string(-interval);
        ASSERT_EQ(w.define(tcpLink(name, peer.port, "0x84000201", interval)), 0);
        ASSERT_TRUE(w.runUntil([&] { return peer.accepted == 1; }));
        ASSERT_TRUE(w.runUntil([&] { return handleOf(name.c_str()) == 0; }));
        // A full minute passes, and the listener must still have seen only the opening made by the
        // definition.
        w.advance(60000000);
        w.net.turns(3);
        EXPECT_EQ(peer.accepted, 1);
        connMgrDeleteConnection(w.mgr, [&] {
            uint32_t id = 0;
            connMgrFindConnection(w.mgr, name.c_str(), &id);
            return id;
        }());
        // The listener lives on this pass's stack, so the World has to drop it before the pass
        // ends.
        w.listeners.clear();
    }
    // Beyond 4294 s the interval cannot be held: the definition is refused.
    EXPECT_EQ(w.define(tcpLink("slow", 1, "0x84000201", 4295)), -1);
    EXPECT_EQ(connMgrFindConnection(w.mgr, "slow", nullptr), -1);
}

TEST_F(ConnMgrLinks, RedefinitionReplacesLinkAndTransport)
{
    RawListener first;
    RawListener second;
    w.watch(first);
    w.watch(second);
    ASSERT_EQ(w.define(tcpLink("moving", first.port, "0x84000201")), 0);
    ASSERT_TRUE(w.runUntil([&] { return handleOf("moving") != 0 && first.conns.size() == 1; }));
    // The old handle is kept to show that the redefined link gets a new transport and does not
    // inherit the one that was aborted.
    const uint32_t oldHandle = handleOf("moving");
    ASSERT_EQ(w.define(tcpLink("moving", second.port, "0x84000201")), 0);
    EXPECT_TRUE(trace.has("Connection redefined, existing connection aborted\n"));
    ASSERT_TRUE(w.runUntil([&] { return first.conns[0]->closed && second.conns.size() == 1; }));
    ASSERT_TRUE(w.runUntil([&] { return handleOf("moving") != 0; }));
    EXPECT_NE(handleOf("moving"), oldHandle);
    int links = 0;
    // The connection list is circular with the manager's own node as its head, so the walk ends on
    // returning to that node, which carries no link. Exactly one entry may keep the location after
    // the redefinition.
    for (ZoChain *c = w.mgr->connections.next; c != &w.mgr->connections; c = c->next) {
        links += strcmp(static_cast<ConnMgrConnection *>(c->payload)->location, "moving") == 0;
    }
    EXPECT_EQ(links, 1);
    // Deleting by link handle closes the stack too.
    EXPECT_EQ(connMgrDeleteConnection(w.mgr, handleOf("moving")), 0);
    ASSERT_TRUE(w.runUntil([&] { return second.conns[0]->closed; }));
    // 12345 matches neither a link id nor a link handle here, so both lookups fail and nothing is
    // deleted.
    EXPECT_EQ(connMgrDeleteConnection(w.mgr, 12345), -1);
}

TEST_F(ConnMgrLinks, NewConfigurationIsUsedAtTheNextOpening)
{
    RawListener first;
    RawListener second;
    w.watch(first);
    w.watch(second);
    ASSERT_EQ(w.define(tcpLink("peer", first.port, "0x84000201")), 0);
    ASSERT_TRUE(w.runUntil([&] { return handleOf("peer") != 0 && first.conns.size() == 1; }));
    ZoSet *current = nullptr;
    ASSERT_EQ(connMgrGetConnectionConfig(w.mgr, "peer", &current), 0);
    ASSERT_NE(current, nullptr);
    EXPECT_STREQ(zoSetGetName(zoSetGet(current, "tcpcfg"), "port"),
                 std::to_string(first.port).c_str());
    // The getter hands out a clone, so destroying it leaves the link's own set intact.
    zoSetDestruct(current);

    char error[128] = "";
    ZoSet *next = zoSetFromBuf(tcpLink("peer", second.port, "0x84000201").c_str(), 0, 0, 0, error);
    // A second set is needed for the failing call because ownership moves only on success: "stray"
    // is refused and destroyed here, whereas "next" is taken over and must not be touched after
    // the call that succeeds.
    ZoSet *stray = zoSetFromBuf(tcpLink("peer", second.port, "0x84000201").c_str(), 0, 0, 0, error);
    EXPECT_EQ(connMgrSetConnectionConfig(w.mgr, "peer", nullptr, 0), -1);
    EXPECT_EQ(connMgrSetConnectionConfig(w.mgr, "nobody", stray, 0), -1);
    zoSetDestruct(stray);
    ASSERT_EQ(connMgrSetConnectionConfig(w.mgr, "peer", next, 0), 0);
    // The link stays on its transport until that ends.
    w.net.turns(3);
    EXPECT_TRUE(second.conns.empty());
    // Ending the current transport is what lets the new set take effect: the link goes down, the
    // reconnect timer fires 10 s later and that opening reads the second listener's port.
    first.conns[0]->close();
    ASSERT_TRUE(w.runUntil([&] { return handleOf("peer") == 0; }));
    w.advance(10000000);
    ASSERT_TRUE(w.runUntil([&] { return second.conns.size() == 1; }));
    EXPECT_EQ(connMgrGetConnectionConfig(w.mgr, "nobody", nullptr), -1);
}

// A client-role key store for the first connection: id and one-time
// password only.
const uint8_t kClientId[BV_CRYPTO_MTM_CLIENT_ID_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                         12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
// The record is completed before returning, with the status already set to done, so the key
// exchange has no later completion to wait for. The first-connection flag goes with a store that
// holds just an id and a one-time password.
int clientGet(BvCryptoMTMPlugDbRecord *record)
{
    memcpy(record->clientId, kClientId, sizeof(kClientId));
    memset(record->otpKey, 0x5A, sizeof(record->otpKey));
    record->isFirstConn = 1;
    record->status = MTMPLUGDB_DONE;
    return 0;
}
// Nothing is stored; only the status is set, so a later get returns the same first-connection
// record.
int clientSave(BvCryptoMTMPlugDbRecord *record)
{
    record->status = MTMPLUGDB_DONE;
    return 0;
}

TEST_F(ConnMgrLinks, ServerPetWithBitOneGetsTheClientEncryptingPlug)
{
    RawListener plain;
    RawListener secured;
    w.watch(plain);
    w.watch(secured);
    // Without the key store the encrypted link cannot be built.
    ASSERT_EQ(w.define(tcpLink("secured", secured.port, "0x84000203")), 0);
    EXPECT_TRUE(trace.has("Cryptographic database access functions have not been registered, "
                          "cannot setup connection\n"));
    connectionMgrRegisterCryptoDbFuncs(w.mgr, clientGet, clientSave);
    // Defining the same location again replaces the link that could not be opened, now with the
    // key store registered.
    ASSERT_EQ(w.define(tcpLink("secured", secured.port, "0x84000203")), 0);
    ASSERT_EQ(w.define(tcpLink("plain", plain.port, "0x84000201")), 0);
    ASSERT_TRUE(w.runUntil([&] {
        // Two frames are awaited on the secured side: the PET, which travels unencrypted, and then
        // the first key exchange message.
        return secured.conns.size() == 1 && secured.conns[0]->frames.size() >= 2 &&
               plain.conns.size() == 1 && !plain.conns[0]->frames.empty();
    }));
    EXPECT_EQ(secured.conns[0]->frames[0], std::string("\x84\x00\x02\x03", 4));
    // The key exchange's first message: type 1 and the client id.
    const std::string &kx = secured.conns[0]->frames[1];
    // The 558 bytes begin with a 2-byte type and the 21-byte client id, which leaves 535 that are
    // not compared here. The explicit length in the next check is needed because the expected text
    // starts with a NUL.
    ASSERT_EQ(kx.size(), 558u);
    EXPECT_EQ(kx.substr(0, 2), std::string("\x00\x01", 2));
    EXPECT_EQ(kx.substr(2, 21), std::string(reinterpret_cast<const char *>(kClientId), 21));
    // The plain link sends nothing after its PET until the session layer
    // does (a heartbeat at the earliest).
    w.net.turns(5);
    // Frame 0 is the PET. The loop may find no further frame, and one that does arrive must be 4
    // bytes long, unlike a key exchange message.
    for (size_t i = 1; i < plain.conns[0]->frames.size(); i++) {
        EXPECT_EQ(plain.conns[0]->frames[i].size(), 4u);
    }
}

TEST_F(ConnMgrLinks, UnimplementedTypeGetsARecordAndNeverATransport)
{
    ASSERT_EQ(w.define("(honey :linkType (HunnyPoohTcp) :reconnectTimer (10))"), 0);
    // The definition alone leaves two of these lines, and the explicit enable below adds the
    // third. Neither call reports an error.
    EXPECT_EQ(trace.count("FIXME: UNIMPLEMENTED!\n"), 2);
    uint32_t id = 0;
    ASSERT_EQ(connMgrFindConnection(w.mgr, "honey", &id), 0);
    EXPECT_EQ(connMgrEnableConnection(w.mgr, id), 0);
    EXPECT_EQ(trace.count("FIXME: UNIMPLEMENTED!\n"), 3);
    w.advance(10000000);
    // Preset to a non-zero value so that the 0 checked below must have been written by the call.
    uint32_t handle = 1;
    EXPECT_EQ(connMgrGetTransportHandle(w.mgr, id, &handle), 0);
    EXPECT_EQ(handle, 0u);

    struct Bad {
        const char *text;
        const char *line;
    };
    const Bad bad[] = {
        {"(:linkType (Tcp))", "All connection definitions require name as location\n"},
        {"(x :linkType (Nope))", "Unrecognized link type 'Nope'\n"},
        {"(x :doConnect (true))", "Link type must be given for location x\n"},
    };
    for (const Bad &b : bad) {
        // The closing line is the same for each bad definition, so the trace is emptied to make
        // sure it comes from this one.
        trace.clear();
        EXPECT_EQ(w.define(b.text, &id), -1);
        // On the first pass the id still holds the value found for "honey", so the failed
        // definition must have reset it.
        EXPECT_EQ(id, 0u);
        EXPECT_TRUE(trace.has(b.line)) << b.text;
        EXPECT_TRUE(trace.has("Cannot determine connection or name\n"));
    }
    EXPECT_EQ(connMgrDefineConnection(w.mgr, nullptr, nullptr), -1);
}

// The echo service and the client share one session processor. A command sent to the route of
// "looped" leaves through the link, comes back in as an incoming session and finds the service
// registered here.
TEST_F(ConnMgrLinks, LoopLinkEchoesSessionsBackToThisProcess)
{
    csptest::EchoService echo;
    cspAddLocalService(w.csp, "echo", CSP_BIND_PLAIN, csptest::EchoService::construct, &echo,
                       nullptr, nullptr, nullptr);
    ASSERT_EQ(w.define("(looped :linkType (Loop))"), 0);
    ASSERT_TRUE(w.runUntil([&] { return cspRouteLocation(w.csp, "looped") != 0; }));
    kvxtest::ScriptedPlug client;
    NetPlug *own = netPlugConstruct(&client, 0, NETPLUG_ROLE_LOWER);
    client.attach(own);
    own->connect = netPlugDefaultConnect;
    PlugBuff first = kvxtest::heapBuff("ping");
    ASSERT_NE(startCspCommand(w.csp, 0, CSP_BIND_PLAIN, own, cspRouteLocation(w.csp, "looped"),
                              "echo", &first),
              0u);
    // The test releases its own buffer once the command has been started.
    netPlugReleaseBuff(&first);
    ASSERT_TRUE(w.runUntil([&] { return !client.received.empty(); }));
    EXPECT_EQ(client.received[0], "ping");
    // The session is ended and the loop turned while the client plug and the echo service, both
    // locals of this test, are still alive.
    netPlugDisconnect(client.ep, 0);
    w.net.turns(3);
}

TEST_F(ConnMgrLinks, TwoWayFifoLinkCarriesTheSessionProtocol)
{
    systest::TempDir dir;
    const std::string out = dir.path() + "/from-server";
    ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
    // Our reader is open before the link starts, so its writer opens at once.
    const int reader = open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(w.define("(fifo-peer :linkType (TwoWayFifo) :fifocfg ( :basePath (" +
                       dir.path() +
                       ") :readPath (to-server) :writePath (from-server) :mkwrite (true)))"),
              0);
    ASSERT_TRUE(w.runUntil([&] { return cspRouteLocation(w.csp, "fifo-peer") != 0; }));
    const int writer =
        open((dir.path() + "/to-server").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // A heartbeat in, its answer out.
    const std::string heartbeat = be32(4) + be32(0x01000000);
    // Eight bytes: a 4-byte big-endian length of 4, followed by the 4-byte message.
    ASSERT_EQ(write(writer, heartbeat.data(), heartbeat.size()), 8);
    std::string got;
    // Input is collected over several turns and searched, since the answer may arrive in pieces or
    // behind other frames. A read that yields nothing just means another turn.
    ASSERT_TRUE(w.runUntil([&] {
        char buf[64];
        const ssize_t n = read(reader, buf, sizeof(buf));
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
        return got.find(be32(4) + be32(0x02000000)) != std::string::npos;
    }));
    close(writer);
    close(reader);
    // Missing pipe paths make only the opening fail; the link is still defined, hence the 0.
    EXPECT_EQ(w.define("(fifo-bad :linkType (TwoWayFifo) :fifocfg ( :basePath (/tmp)))"), 0);
    EXPECT_TRUE(trace.has("No paths defined for fifo, to location 'fifo-bad'\n"));
}

TEST_F(ConnMgrLinks, ParseTcpReadsAddressesAndPetText)
{
    struct Case {
        const char *pet;
        uint32_t want;
    };
    // The first two characters are dropped whatever they are, and hex digits are read up to the
    // first other character. So "84000201" leaves "000201", which is 0x201, and "0x84zz" stops at
    // 0x84. Text with nothing after the prefix gives 0.
    const Case cases[] = {
        {"0x84000201", 0x84000201}, {"0X8400020a", 0x8400020A}, {"84000201", 0x000201},
        {"0x", 0},                  {"0", 0},                   {"0x84zz", 0x84},
    };
    for (const Case &k : cases) {
        char error[128] = "";
        const std::string text = tcpLink("p", 4000, k.pet);
        ZoSet *set = zoSetFromBuf(text.c_str(), 0, 0, 0, error);
        ASSERT_NE(set, nullptr);
        TcpPlugConfig cfg{};
        // Starts at 1 so that the cases expecting 0 show the value was really written.
        uint32_t pet = 1;
        uint32_t alternate = 1;  // no alternate keys: back to the primary
        EXPECT_EQ(parseTcp(set, &alternate, &cfg, &pet), 0);
        EXPECT_EQ(pet, k.want) << k.pet;
        EXPECT_EQ(alternate, 0u);
        EXPECT_EQ(cfg.address, 0x7F000001u);
        EXPECT_EQ(cfg.port, 4000u);
        zoSetDestruct(set);
    }
    char error[128] = "";
    ZoSet *noPort = zoSetFromBuf("(p :linkType (Tcp) :tcpcfg ( :ipaddress (127.0.0.1)))", 0, 0, 0,
                                 error);
    TcpPlugConfig cfg{};
    EXPECT_EQ(parseTcp(noPort, nullptr, &cfg, nullptr), -1);
    EXPECT_TRUE(trace.has("Tcp Connection to p requires address and port\n"));
    zoSetDestruct(noPort);
}

} // namespace
