// Proxies, the audit record, routing by location and outgoing sessions:
// processors joined by framed TCP on one I/O scheduler.
#include <gtest/gtest.h>

#include <deque>

#include "mechs/set/set_text_reader.h"
#include "net/net_plug_service.h"
#include "mechs/set/zo_set.h"
#include "session/csp_internal.h"
#include "session/csp_test_support.h"
#include "session/gui_tls_config.h"

using namespace csptest;

namespace {

// A client's own endpoint: records what arrives and accepts connections by
// itself.
struct Client {
    Client()
    {
        own = netPlugConstruct(&plug, 0, NETPLUG_ROLE_LOWER);
        plug.attach(own);
        own->connect = netPlugDefaultConnect;
    }
    // Releases its buffer whatever the send returns, so callers check only the result code.
    int send(const std::string &payload)
    {
        PlugBuff b = kvxtest::heapBuff(payload);
        const int r = netPlugSendData(plug.ep, &b);
        netPlugReleaseBuff(&b);
        return r;
    }
    kvxtest::ScriptedPlug plug;
    NetPlug *own = nullptr;
};

// server is the processor under test; ddh, audit and gui offer the services it or a client node
// reaches. The constructor registers services but makes no links, so each test decides which
// routes exist.
class CspProxy : public ::testing::Test {
protected:
    CspProxy()
        : server(net, "proxy-server"), ddh(net, "proxy-ddh"), audit(net, "proxy-audit"),
          gui(net, "proxy-gui")
    {
        cspAddLocalService(ddh.csp, "deviceDirectiveMgr", CSP_BIND_PLAIN, SinkService::construct,
                           &ddhSink, nullptr, nullptr, nullptr);
        cspAddLocalService(audit.csp, "auditLogManager", CSP_BIND_PLAIN, SinkService::construct,
                           &auditSink, nullptr, nullptr, nullptr);
        // Only names the location. The relay finds no route until linkDdh has brought up a
        // transport for it.
        cspAddProxyService(server.csp, "deviceDirectiveMgr", "DDH");
    }
    void linkDdh()
    {
        server.connectTo(ddh, "DDH");
        // Connecting is not enough: cspRouteLocation returns 0 until the plug of the transport is
        // in the data state. A failed ASSERT ends this helper only, not the calling test.
        ASSERT_TRUE(net.runUntil([&] { return cspRouteLocation(server.csp, "DDH") != 0; }));
    }
    void linkAudit()
    {
        // The name must be the one that sendAuditRecord asks cspRouteLocation for.
        server.connectTo(audit, "loopback-csp");
        ASSERT_TRUE(net.runUntil([&] { return cspRouteLocation(server.csp, "loopback-csp") != 0; }));
    }

    // Fatal assertions need a function returning void, so a timeout is recorded with EXPECT and
    // the caller gets an empty string.
    std::string receive(RawPeer &peer)
    {
        std::string m;
        EXPECT_TRUE(net.runUntil([&] { return peer.next(m); }, 5)) << "no message";
        return m;
    }

    // The audit texts received, without their NUL.
    std::vector<std::string> auditTexts()
    {
        std::vector<std::string> out;
        for (const std::string &r : auditSink.plug.received) {
            EXPECT_FALSE(r.empty());
            EXPECT_EQ(r.back(), '\0');
            // renderAudit counts the NUL in the length it returns, so a record "abc" arrives as
            // four bytes and is stored here as three.
            out.push_back(r.substr(0, r.size() - 1));
        }
        return out;
    }

    // Declared first and so destroyed last, which keeps it in force while the nodes are torn down.
    LevelScope quietLog{sessionLinkSupport_level, 0};
    // Members are destroyed in reverse order: the nodes go before the sinks that their services
    // point to, and net goes after all of them.
    Net net;
    SinkService ddhSink;
    SinkService auditSink;
    SinkService guiSink;
    Node server;
    Node ddh;
    Node audit;
    Node gui;
};

// Follows one command over two hops, then an answer, a second message and a close. The nodes talk
// over TCP, so each step is awaited with runUntil before its effect is checked.
TEST_F(CspProxy, RelaysToDdhBothWaysAndDdhCloseEndsTheClient)
{
    linkDdh();
    Client client;
    Node clientNode(net, "proxy-client");
    const uint32_t link = clientNode.connectTo(server, "server");
    ASSERT_TRUE(net.runUntil([&] { return cspRouteLocation(clientNode.csp, "server") != 0; }));
    PlugBuff first = kvxtest::heapBuff("first command");
    // The link is given, so the name needs no location after it. A plain binding returns the fixed
    // value 1 on success.
    ASSERT_EQ(startCspCommand(clientNode.csp, 0, CSP_BIND_PLAIN, client.own, link,
                              "deviceDirectiveMgr", &first),
              1u);
    // A buffer passed as the first command stays the caller's to release.
    netPlugReleaseBuff(&first);
    ASSERT_TRUE(net.runUntil([&] { return !ddhSink.plug.received.empty(); }));
    EXPECT_EQ(ddhSink.plug.received[0], "first command");
    // DDH side to the client and back.
    PlugBuff reply = kvxtest::heapBuff("reply");
    ASSERT_EQ(netPlugSendData(ddhSink.plug.ep, &reply), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&reply);
    ASSERT_TRUE(net.runUntil([&] { return !client.plug.received.empty(); }));
    EXPECT_EQ(client.plug.received[0], "reply");
    EXPECT_EQ(client.send("more"), NETPLUG_SEND_OK);
    ASSERT_TRUE(net.runUntil([&] { return ddhSink.plug.received.size() == 2; }));
    EXPECT_EQ(ddhSink.plug.received[1], "more");
    // DDH closes: the client's session ends.
    netPlugDisconnect(ddhSink.plug.ep, 1);
    ASSERT_TRUE(net.runUntil([&] { return client.plug.disconnects == 1; }));
    // Zero means that both sessions of the relay are gone, the incoming one and the onward one.
    EXPECT_TRUE(net.runUntil([&] { return server.csp->stats.sessionsCount == 0; }));
}

TEST_F(CspProxy, InitiateOnAnUnmaskedLinkIsRelayedWithoutAudit)
{
    linkDdh();
    linkAudit();
    RawPeer peer(server.port);
    net.peers.push_back(&peer);
    peer.send(initiate(5, "deviceDirectiveMgr", "cmd"));
    ASSERT_TRUE(net.runUntil([&] { return ddhSink.sessions == 1 && !ddhSink.plug.received.empty(); }));
    EXPECT_EQ(ddhSink.plug.received[0], "cmd");
    // An absent event cannot be awaited, so some extra turns give an unwanted audit session the
    // chance to show up.
    net.turns(5);
    EXPECT_EQ(auditSink.sessions, 0);
}

TEST_F(CspProxy, AuthorisedMaskedLinkIsAuditedOnceWithSuccessAndRelayed)
{
    // This value covers the whole authorised mask, whereas 0x10000000 in the next test only marks
    // the link as access-controlled.
    server.acceptMask = 0x13000000;
    linkDdh();
    linkAudit();
    RawPeer peer(server.port);
    net.peers.push_back(&peer);
    peer.send(initiate(5, "deviceDirectiveMgr", "cmd"));
    ASSERT_TRUE(net.runUntil([&] { return !ddhSink.plug.received.empty(); }));
    ASSERT_TRUE(net.runUntil([&] { return !auditSink.plug.received.empty(); }));
    net.turns(5);
    ASSERT_EQ(auditSink.sessions, 1);
    const std::vector<std::string> texts = auditTexts();
    ASSERT_EQ(texts.size(), 1u);
    // The record is parsed again instead of being compared as text, so the checks do not depend on
    // how the writer lays it out or quotes.
    ZoSet *set = zoSetFromBuf(texts[0].c_str(), 0, 0, 0, nullptr);
    ASSERT_NE(set, nullptr) << texts[0];
    EXPECT_STREQ(zoSetName(set), "auditLogManager");
    EXPECT_STREQ(zoSetGetName(set, "command"), "saveRecord");
    ZoSet *request = zoSetGet(set, "request");
    ASSERT_NE(request, nullptr);
    EXPECT_STREQ(zoSetName(request), "saveRecord");
    EXPECT_STREQ(zoSetGetName(request, "actionEnum"), "proxy-deviceDirectiveMgr");
    // No reader supplies a peer address for this link, so sendAuditRecord falls back to address
    // and port 0.
    EXPECT_STREQ(zoSetGetName(request, "misc"), "GUI request from 0.0.0.0:0");
    EXPECT_STREQ(zoSetGetName(request, "outcome"), "SUCCESS");
    ASSERT_EQ(server.accepted.size(), 1u);
    // renderAudit prints the handle as a signed int, so the expected text needs the same cast.
    EXPECT_EQ(zoSetGetName(request, "linkHandle"), std::to_string(static_cast<int>(server.accepted[0])));
    zoSetDestruct(set);
    // The audit session was closed at once.
    EXPECT_TRUE(net.runUntil([&] { return auditSink.plug.disconnects == 1; }));
}

TEST_F(CspProxy, UnauthorisedMaskedLinkIsAuditedWithFailureAndRefused)
{
    server.acceptMask = 0x10000000;
    linkDdh();
    linkAudit();
    RawPeer peer(server.port);
    net.peers.push_back(&peer);
    peer.send(initiate(5, "deviceDirectiveMgr", "cmd"));
    // proxyRelay sends the audit record before it refuses, so the refusal seen here and the
    // failure record below come from one attempt.
    const std::string m = receive(peer);
    EXPECT_EQ(rd32(m, 0), 0x07000000u);
    EXPECT_EQ(rd32(m, 8), 5u);
    ASSERT_TRUE(net.runUntil([&] { return !auditSink.plug.received.empty(); }));
    const std::vector<std::string> texts = auditTexts();
    ZoSet *set = zoSetFromBuf(texts[0].c_str(), 0, 0, 0, nullptr);
    ASSERT_NE(set, nullptr);
    ZoSet *request = zoSetGet(set, "request");
    EXPECT_STREQ(zoSetGetName(request, "outcome"), "FAILURE");
    // The handle is added to the record only for an authorised link.
    EXPECT_EQ(zoSetGet(request, "linkHandle"), nullptr);
    zoSetDestruct(set);
    EXPECT_EQ(ddhSink.sessions, 0);
    // Nor does such a link reach a local service.
    SinkService local;
    cspAddLocalService(server.csp, "local", CSP_BIND_PLAIN, SinkService::construct, &local, nullptr,
                       nullptr, nullptr);
    peer.send(initiate(6, "local", "x"));
    // cspHandleInitiate answers exactly as for an unknown name. The result depends on no set
    // pre-processor being registered; with one, the link would reach the service.
    EXPECT_EQ(diagText(receive(peer)), "Unable to find service 'local'\n");
    EXPECT_EQ(local.sessions, 0);
}

TEST_F(CspProxy, PeerTextInTheServiceNameAddsNoAttribute)
{
    server.acceptMask = 0x13000000;
    linkDdh();
    linkAudit();
    RawPeer peer(server.port);
    net.peers.push_back(&peer);
    // Routed through the routing record: any name at an existing location.
    const std::string evil = "x\") :outcome (\"FAILURE\") (@DDH";
    // The text after the '@' is a known location, so cspFindService returns the routing record and
    // the rest of the name is free text.
    peer.send(initiate(5, evil, "cmd"));
    ASSERT_TRUE(net.runUntil([&] { return !auditSink.plug.received.empty(); }));
    const std::vector<std::string> texts = auditTexts();
    ZoSet *set = zoSetFromBuf(texts[0].c_str(), 0, 0, 0, nullptr);
    ASSERT_NE(set, nullptr) << texts[0];
    ZoSet *request = zoSetGet(set, "request");
    // The four are actionEnum, misc, outcome and linkHandle. One more, or an outcome of FAILURE,
    // would mean that the quotes in the name had ended the value early.
    EXPECT_EQ(zoSetNAttrs(request, nullptr), 4);
    // rfind with position 0 is a test for a prefix.
    EXPECT_EQ(std::string(zoSetGetName(request, "actionEnum")).rfind("proxy-x", 0), 0u);
    EXPECT_STREQ(zoSetGetName(request, "outcome"), "SUCCESS");
    zoSetDestruct(set);
}

TEST_F(CspProxy, WithoutRouteOrAuditSinkThePeerGetsCauseZeroAndNoDiagnostic)
{
    struct Case {
        const char *what;
        uint32_t mask;
        bool ddhLinked;
        bool auditLinked;
    };
    const Case cases[] = {
        {"no DDH", 0, false, false},
        {"no audit route", 0x13000000, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own net and nodes, so no route or counter is left from the one before
        // and the failure count can be checked as exactly 1.
        Net n2;
        Node srv(n2, "proxy-solo");
        Node d(n2, "proxy-solo-ddh");
        cspAddProxyService(srv.csp, "deviceDirectiveMgr", "DDH");
        srv.acceptMask = c.mask;
        if (c.ddhLinked) {
            srv.connectTo(d, "DDH");
            ASSERT_TRUE(n2.runUntil([&] { return cspRouteLocation(srv.csp, "DDH") != 0; }));
        }
        RawPeer peer(srv.port);
        n2.peers.push_back(&peer);
        peer.send(initiate(9, "deviceDirectiveMgr", "cmd"));
        std::string m;
        ASSERT_TRUE(n2.runUntil([&] { return peer.next(m); }, 5));
        // The server picks its own session id, so that word is taken from the message itself; the
        // rest must match.
        EXPECT_EQ(m, ids(0x07000000, rd32(m, 4), 9));
        // Leaves time for a diagnostic to arrive, since the refusal must be the only message.
        n2.turns(10);
        EXPECT_FALSE(peer.next(m));
        EXPECT_EQ(srv.csp->stats.inputfailedsessions, 1u);
        peer.close();
        n2.turns(3);
    }
}

TEST_F(CspProxy, ServiceAtLocationUsesThatLocationsTransportAndTheWholeName)
{
    // The whole text with its '@' is the registered name, and cspFindService tries the whole name
    // before it splits at the '@'.
    cspAddLocalService(gui.csp, "setDbManager@myGuiSvr", CSP_BIND_PLAIN, SinkService::construct,
                       &guiSink, nullptr, nullptr, nullptr);
    Client plain;
    Client queued;
    Client lost;
    Node clientNode(net, "proxy-client2");
    clientNode.connectTo(gui, "myGuiSvr");
    ASSERT_TRUE(net.runUntil([&] { return cspRouteLocation(clientNode.csp, "myGuiSvr") != 0; }));
    // Binding 0, no first command.
    EXPECT_EQ(startCspCommand(clientNode.csp, 0, CSP_BIND_PLAIN, plain.own, 0,
                              "setDbManager@myGuiSvr", nullptr),
              1u);
    ASSERT_TRUE(net.runUntil([&] { return guiSink.sessions == 1; }));
    // Binding 2: the client's side runs behind a queued plug.
    PlugBuff first = kvxtest::heapBuff("select");
    // startCspCommand works on the peer of the plug it is given, so passing own->peer leads it
    // back to own.
    const uint32_t handle = startCspCommand(clientNode.csp, 0, CSP_BIND_NEW_QPLUG, queued.own->peer,
                                            0, "setDbManager@myGuiSvr", &first);
    netPlugReleaseBuff(&first);
    // This binding returns the handle of the queued plug instead of 1.
    EXPECT_GT(handle, 1u);
    ASSERT_TRUE(net.runUntil([&] { return guiSink.sessions == 2 && !guiSink.plug.received.empty(); }));
    EXPECT_EQ(guiSink.plug.received.back(), "select");
    // Without a route nothing starts.
    EXPECT_EQ(startCspCommand(clientNode.csp, 0, CSP_BIND_PLAIN, lost.own, 0, "setDbManager@nowhere",
                              nullptr),
              0u);
    // A handle given by the caller is not looked up by name; it fails later, in the test for a
    // live transport.
    EXPECT_EQ(startCspCommand(clientNode.csp, 0, CSP_BIND_PLAIN, lost.own, 0x00ABCDEF,
                              "setDbManager", nullptr),
              0u);
    // Only the unknown handle is counted. The name without a route returns before the counter is
    // reached.
    EXPECT_EQ(clientNode.csp->stats.outputfailedsessions, 1u);
    netPlugDisconnect(lost.own, 1);
}

TEST_F(CspProxy, InitiateHeadNeedsNamePlusTenBytesOfHeadroom)
{
    // A deque keeps references to its elements valid while it grows, and the attached plugs live
    // inside the clients.
    std::deque<Client> clients;
    Node clientNode(net, "proxy-client3");
    const uint32_t link = clientNode.connectTo(gui, "myGuiSvr");
    ASSERT_TRUE(net.runUntil([&] { return cspRouteLocation(clientNode.csp, "myGuiSvr") != 0; }));
    const std::string name(50, 's');
    // The head takes 10 bytes besides the name, so a name of 50 needs 60: one byte less must fail.
    for (const size_t headroom : {size_t{59}, size_t{60}}) {
        SCOPED_TRACE(headroom);
        Client &c = clients.emplace_back();
        PlugBuff first = kvxtest::heapBuff("cmd", headroom);
        const uint32_t r = startCspCommand(clientNode.csp, 0, CSP_BIND_PLAIN, c.own, link,
                                           name.c_str(), &first);
        EXPECT_EQ(r, headroom >= 60 ? 1u : 0u);
        netPlugReleaseBuff(&first);
        if (r == 0) {
            // A failed start takes the client's end down as well, so the client hears of it once.
            EXPECT_EQ(c.plug.disconnects, 1);
        }
    }
}

// Without a reader installed by the GUI TLS layer the peer is address and
// port 0; with one, its answer for the endpoint, and 0 and 0 again when it
// fails.
TEST(GuiTlsConfig, AddressAndPortFromTheReaderOrZero)
{
    kvxtest::ScriptedPlug bottom;
    NetPlug *own = netPlugConstruct(&bottom, 0, NETPLUG_ROLE_UPPER);
    bottom.attach(own);
    // Starting from values other than zero shows that the call itself clears address and port.
    GuiTlsPlugConfig cfg{1, 2, 3, nullptr};
    sessionGuiTlsConfigHookSet(nullptr);
    EXPECT_EQ(sessionGuiTlsPeerGet(own->peer, &cfg), -1);
    EXPECT_EQ(cfg.address, 0u);
    EXPECT_EQ(cfg.port, 0u);
    // Static, because a lambda that becomes a plain function pointer cannot capture a local.
    static NetPlug *expected;
    expected = own->peer;
    sessionGuiTlsConfigHookSet([](NetPlug *endpoint, GuiTlsPlugConfig *out) {
        // An error for any other endpoint also proves which endpoint the reader is handed.
        if (endpoint != expected) {
            return 4;
        }
        out->address = 0x0A000001;
        out->port = 4443;
        return 0;
    });
    EXPECT_EQ(sessionGuiTlsPeerGet(own->peer, &cfg), 0);
    EXPECT_EQ(cfg.address, 0x0A000001u);
    EXPECT_EQ(cfg.port, 4443u);
    cfg = GuiTlsPlugConfig{1, 2, 3, nullptr};
    // Passing the wrong end makes the reader return 4, which must come out as -1 with the values
    // cleared.
    EXPECT_EQ(sessionGuiTlsPeerGet(own, &cfg), -1);
    EXPECT_EQ(cfg.address, 0u);
    EXPECT_EQ(cfg.port, 0u);
    // The hook belongs to the process, so it is removed before other tests run.
    sessionGuiTlsConfigHookSet(nullptr);
    netPlugDisconnect(own, 1);
}

} // namespace
