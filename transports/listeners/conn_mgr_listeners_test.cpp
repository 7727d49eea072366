// The SSH and TPX listener variants: TPX with raw clients on its line-mode
// listener, SSH on a stand-in of its plug that accepts real sockets; the
// device TLS plug is a stand-in throughout, so that the manager's side is
// tested alone (GUI TLS runs on the real plug: conn_mgr_gui_tls_test).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "server/conn_mgr_test_support.h"
#include "server/nthconn_plug.h"
#include "transports/listeners/conn_mgr_listeners.h"
#include "transports/listeners/testing/plug_stand_ins.h"
#include "transports/tls/tls_test_support.h"

using namespace cmtest;

namespace {

// Drives the SSH, TPX and GUI TLS listeners over loopback sockets and checks connection states,
// trace lines, PET counters and closes. A TPX connection goes from banner to answer, then on a
// first connection to the device-id line, then to the TLS plug and, once the tunnel is raised, to
// the key's callback. An SSH connection goes from the accept straight to its first data, which
// runs the callback. The fixtures own the World and the clients, and waits go through until() or
// runUntil(), which let the server make progress between checks. The address below is a second
// loopback source, which a local-only key refuses.
constexpr uint32_t kHost2 = 0x7F000002;  // 127.0.0.2

// A raw client of the TPX listener: unframed lines out, raw bytes in.
class LineClient {
public:
    // Source port 0 lets the kernel pick a free port, so only the source address is fixed; the
    // server sees it as the peer address, which the local-only check uses. The connect is still
    // blocking: the kernel completes it from the listen backlog, before the server has run its
    // accept. Only afterwards is the socket made non-blocking, so that poll() cannot stall the
    // loop that also runs the server.
    LineClient(int port, uint32_t source)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src = loopback(source, 0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&src), sizeof(src)), 0);
        sockaddr_in dst = loopback(INADDR_LOOPBACK, port);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)), 0);
        setNonBlocking(fd_);
    }
    ~LineClient() { ::close(fd_); }
    LineClient(const LineClient &) = delete;
    LineClient &operator=(const LineClient &) = delete;

    void send(const std::string &bytes)
    {
        // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return,
        // where SIGPIPE would end the whole test program. The lines are short, so one call is
        // expected to take all the bytes.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads what is there; true once the server closed.
    bool poll()
    {
        // Drains the socket until it would block. An end of stream and a hard error such as a
        // reset both count as closed, since a server closing with unread input may cause either.
        // Bytes that arrived before the close are already in "in", which is appended to and never
        // emptied here.
        char buf[512];
        while (!closed) {
            const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            if (n > 0) {
                in.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed = true;
            }
            break;
        }
        return closed;
    }
    std::string in;
    bool closed = false;

private:
    int fd_ = -1;
};

// Common ground of the listener tests. The trace capture and the levels are declared before the
// World, so they are in force while it is built and are still there while it is destroyed. Derived
// fixtures open their listener in the constructor, when the World is complete.
class Listeners : public ::testing::Test {
protected:
    Listeners()
    {
        standin::reset();
        // The manager takes the database functions as untyped pointers and hands them to the TLS
        // plug of each TPX connection. The first TPX test compares the addresses that arrive
        // there, which is why three separate functions are registered although their bodies are
        // the same.
        connectionMgrRegisterTLSDbFuncs(w.mgr, reinterpret_cast<void *>(&dbGet),
                                        reinterpret_cast<void *>(&dbSave),
                                        reinterpret_cast<void *>(&dbCleanup));
    }
    ~Listeners() override
    {
        standin::reset();
        w.clients.clear();
    }

    static int dbGet(TlsPlugDbRecord *) { return 0; }
    static int dbSave(TlsPlugDbRecord *) { return 0; }
    static int dbCleanup(TlsPlugDbRecord *) { return 0; }

    // Opens the variant listener; its port.
    int open(int (*setup)(ConnMgr *, const char *, uint16_t), const char *name)
    {
        // Port 0 asks for a free port, which is then read back by the listener's position in the
        // manager. The position counter rises with each call, so listeners have to be opened
        // through this method alone and in order: the first one opened here is at position 1, the
        // next at 2.
        EXPECT_EQ(setup(w.mgr, name, 0), 0);
        return listenerPort(w.mgr, listeners_++);
    }
    void registerKey(uint32_t key, uint32_t flags, ScriptedCallback *cb = nullptr)
    {
        w.registerPet(key, flags, cb);
    }
    LineClient *tpxClient(uint32_t source = INADDR_LOOPBACK)
    {
        lineClients_.push_back(std::make_unique<LineClient>(tpxPort, source));
        return lineClients_.back().get();
    }
    bool until(const std::function<bool()> &done, int seconds = 5)
    {
        // Reads every line client before testing the condition, so a condition may look at "in"
        // and "closed" directly. False means that the condition did not hold within the time;
        // callers assert on it before they use what they waited for.
        return w.runUntil(
            [&] {
                for (auto &c : lineClients_) {
                    c->poll();
                }
                return done();
            },
            seconds);
    }
    // The plug built last, or null when none was. A plug that has ended stays in the list until
    // standin::reset(), so a test that makes several connections without a reset must also wait
    // for alive(), or it would pick up the plug of the round before.
    standin::TlsPlug *lastTls()
    {
        auto &v = standin::tlsPlugs();
        return v.empty() ? nullptr : v.back().get();
    }

    kvxtest::NetTraceCapture trace;
    LevelScope level{serverCoreLinkSupport_level, 5};
    LevelScope quietSession{sessionLinkSupport_level, 0};
    World w;
    int tpxPort = 0;

private:
    uint32_t listeners_ = 1;  // the world's own "PET" listener is the first
    std::vector<std::unique_ptr<LineClient>> lineClients_;
};

// ---- TPX ----

class TpxListener : public Listeners {
protected:
    TpxListener() { tpxPort = open(connectionMgrSetupTpxICA, "TPX"); }
};

// Shows that the device TLS plug is built only after the second line: the answer and state 7 come
// first, with no plug yet. Waiting for the answer before sending the device id also proves that
// the answer does not depend on the next line.
TEST_F(TpxListener, FirstConnectionEchoesThenSetsUpTlsWithTheDeviceId)
{
    registerKey(PET_KEY_TLS, PET_FLAG_ENABLED);
    LineClient *c = tpxClient();
    c->send("QXTOF\r\n");
    ASSERT_TRUE(until([&] { return c->in == "QXTOF\r\n"; }));
    EXPECT_EQ(w.records(CONN_STATE_WAIT_DEVICE_ID), 1);
    EXPECT_TRUE(standin::tlsPlugs().empty());
    // The id is what follows the spaces after the first word, here two of them, so "A1B2" arrives
    // without a leading space. The first word itself is not checked: other tests send "id" and "x"
    // in its place.
    c->send("devid  A1B2\r\n");
    ASSERT_TRUE(until([&] { return lastTls() != nullptr; }));
    standin::TlsPlug *tls = lastTls();
    EXPECT_EQ(tls->config.connectionType, TLS_PLUG_CONN_FIRST);
    ASSERT_NE(tls->db, nullptr);
    EXPECT_STREQ(tls->db->devId, "A1B2");
    EXPECT_EQ(tls->db->owner, static_cast<void *>(tls));
    EXPECT_EQ(tls->connectPhase, NETPLUG_CONNECT_ACCEPT);
    EXPECT_TRUE(tls->configured);
    EXPECT_EQ(tls->config.address, 0x7F000001u);
    EXPECT_EQ(tls->config.port, static_cast<uint32_t>(tpxPort));
    EXPECT_EQ(tls->config.sched, w.net.sched);
    EXPECT_NE(tls->config.channel, nullptr);
    EXPECT_GE(tls->config.socket, 0);
    EXPECT_NE(tls->config.tcpEndpoint, nullptr);
    EXPECT_NE(tls->config.release, nullptr);
    EXPECT_EQ(tls->functions.serverGetData, &dbGet);
    EXPECT_EQ(tls->functions.serverSaveData, &dbSave);
    EXPECT_EQ(tls->functions.serverCleanupData, &dbCleanup);
    EXPECT_TRUE(trace.has("XXXXXX First Conn Connection \n"));
    // The plug gives the record back: the TCP plug and its socket go with it.
    standin::teardown(tls, 10);
    EXPECT_TRUE(until([&] { return c->closed; }));
    EXPECT_EQ(w.records(CONN_STATE_WAIT_DEVICE_ID), 0);
}

// A later connection has no device-id line: the banner alone leads to the answer and the plug, and
// the record handed to the plug carries an empty id.
TEST_F(TpxListener, LaterConnectionSetsUpTlsAtOnce)
{
    registerKey(PET_KEY_TLS, PET_FLAG_ENABLED);
    LineClient *c = tpxClient();
    c->send("QXTON\r\n");
    ASSERT_TRUE(until([&] { return c->in == "QXTON\r\n" && lastTls() != nullptr; }));
    EXPECT_EQ(lastTls()->config.connectionType, TLS_PLUG_CONN_LATER);
    EXPECT_STREQ(lastTls()->db->devId, "");
    EXPECT_TRUE(trace.has("XXXXXX Nth Conn Connection \n"));
}

TEST_F(TpxListener, RefusedBannersCloseTheConnection)
{
    struct Case {
        std::vector<std::string> lines;
        uint32_t flags;  // of the TLS key; 0xFFFFFFFF: no entry
        uint32_t source;
        const char *trace;
    };
    // Both ids stay below the 50 bytes of a banner line: 3 + 42 + 2 = 47 and 3 + 43 + 2 = 48. The
    // refusal of the second therefore comes from the limit on the id, not from the one on the
    // line.
    const std::string id42 = "id " + std::string(42, '7') + "\r\n";
    const std::string id43 = "id " + std::string(43, '7') + "\r\n";
    // The line limit counts the CR LF: 49 + 2 = 51 bytes is too long, while 48 + 2 = 50 is read as
    // a line and refused only for its content. A banner ended by LF alone is refused as well. For
    // the device-id cases the first banner is valid, so the refusal falls in the second step.
    const Case cases[] = {
        {{"QXTOF\r\n"}, 0xFFFFFFFF, INADDR_LOOPBACK, "petTableLookup(5524563) failed\n"},
        {{std::string(49, 'Q') + "\r\n"}, PET_FLAG_ENABLED, INADDR_LOOPBACK,
         "Length of the banner exceedes maximum allocated length.\n"},
        {{std::string(48, 'Q') + "\r\n"}, PET_FLAG_ENABLED, INADDR_LOOPBACK,
         "Connection rejected, bad banner\n"},
        {{"QXTOF\n"}, PET_FLAG_ENABLED, INADDR_LOOPBACK, "Connection rejected, bad banner\n"},
        {{"QXTOF\r\n", "devid\r\n"}, PET_FLAG_ENABLED, INADDR_LOOPBACK,
         "Wrong format for devId banner.\n"},
        {{"QXTOF\r\n", "devid   \r\n"}, PET_FLAG_ENABLED, INADDR_LOOPBACK,
         "Wrong format for devId banner.\n"},
        {{"QXTOF\r\n", id43}, PET_FLAG_ENABLED, INADDR_LOOPBACK, "Wrong format for devId banner.\n"},
        {{"QXTOF\r\n"}, 0, INADDR_LOOPBACK, "Protocol not enabled 5524563\n"},
        {{"QXTOF\r\n"}, PET_FLAG_ENABLED | PET_FLAG_LOCAL_ONLY, kHost2,
         "Connection rejected, local connections only for PET: 5524563\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.trace);
        if (k.flags != 0xFFFFFFFF) {  // the absent key comes first
            registerKey(PET_KEY_TLS, k.flags);
        }
        trace.clear();
        LineClient *c = tpxClient(k.source);
        // The lines go out without waiting for the answer in between, so a banner and a device-id
        // line may reach the server together and must still be handled as two steps.
        for (const std::string &line : k.lines) {
            c->send(line);
        }
        ASSERT_TRUE(until([&] { return c->closed; }));
        EXPECT_TRUE(trace.has(k.trace));
        EXPECT_TRUE(standin::tlsPlugs().empty());
    }
    EXPECT_EQ(w.records(CONN_STATE_WAIT_BANNER) + w.records(CONN_STATE_WAIT_DEVICE_ID), 0);

    // The longest device id goes through.
    LineClient *c = tpxClient();
    c->send("QXTOF\r\n" + id42);
    ASSERT_TRUE(until([&] { return lastTls() != nullptr; }));
    EXPECT_EQ(std::string(lastTls()->db->devId), std::string(42, '7'));
}

// The two clients stand in different states, one before its banner and one before its device id,
// because each step needs the timeout. Times are in microseconds: after 89000000 both are still
// open, and the further 1000000 reaches 90 seconds and closes both, with one trace line each.
TEST_F(TpxListener, SilenceAtEitherBannerStepClosesAfterNinetySeconds)
{
    registerKey(PET_KEY_TLS, PET_FLAG_ENABLED);
    LineClient *silent = tpxClient();
    LineClient *halfway = tpxClient();
    halfway->send("QXTOF\r\n");
    ASSERT_TRUE(until([&] {
        return w.records(CONN_STATE_WAIT_BANNER) == 1 && w.records(CONN_STATE_WAIT_DEVICE_ID) == 1;
    }));
    w.advance(89000000);
    EXPECT_FALSE(silent->poll());
    EXPECT_FALSE(halfway->poll());
    w.advance(1000000);
    ASSERT_TRUE(until([&] { return silent->closed && halfway->closed; }));
    EXPECT_EQ(trace.count("Incoming connection has failed to send Banner, Disconnecting\n"), 2);
    EXPECT_EQ(w.records(CONN_STATE_WAIT_BANNER) + w.records(CONN_STATE_WAIT_DEVICE_ID), 0);
}

// The banner answer queued by the plug below: the next step waits for flow.
TEST_F(TpxListener, QueuedBannerAnswersMoveOnWithFlow)
{
    registerKey(PET_KEY_TLS, PET_FLAG_ENABLED);
    ConnMgrListener *tpx = nullptr;
    // The accept handler takes the manager's listener record as its user argument, so the record
    // of the TPX listener is looked up in the manager's chain by name.
    for (ZoChain *c = w.mgr->listeners.next; c != &w.mgr->listeners; c = c->next) {
        auto *l = static_cast<ConnMgrListener *>(c->payload);
        if (strcmp(l->name, "TPX") == 0) {
            tpx = l;
        }
    }
    ASSERT_NE(tpx, nullptr);
    for (const char *banner : {"QXTOF\r\n", "QXTON\r\n"}) {
        SCOPED_TRACE(banner);
        // A scripted plug takes the place of the TCP plug, since a real socket would hardly queue
        // an answer of seven bytes. Its endpoint is forced into the incoming state and the accept
        // handler is called by hand with the peer endpoint, as an accept would do it.
        kvxtest::ScriptedPlug below;
        below.attach(netPlugConstruct(&below, 0, NETPLUG_ROLE_UPPER));
        netPlugForceState(below.ep, NETPLUG_STATE_INCOMING);
        connMgrIncomingTpxPlugHandler(below.ep->peer, tpx, 0x7F000001, 4000);
        // The result is scripted before the banner is sent, because the answer goes down from
        // inside that very call. The banner's sender still gets OK: the queueing concerns only the
        // answer in the other direction.
        below.dataResults.push_back(NETPLUG_SEND_QUEUED);
        PlugBuff b = kvxtest::heapBuff(banner);
        EXPECT_EQ(netPlugSendData(below.ep, &b), NETPLUG_SEND_OK);
        netPlugReleaseBuff(&b);
        ASSERT_EQ(below.received.size(), 1u);
        EXPECT_EQ(below.received[0], banner);
        // The fifth character tells the two banners apart: "QXTOF" has 'F' at index 4, "QXTON" has
        // 'N'. The first leads to state 5, the second to state 6.
        const bool first = banner[4] == 'F';
        EXPECT_EQ(w.records(first ? CONN_STATE_FIRST_BANNER_QUEUED : CONN_STATE_LATER_BANNER_QUEUED), 1);
        EXPECT_TRUE(standin::tlsPlugs().empty());
        // Turning flow off and on again reports that the queued answer has drained. A first
        // connection then moves from state 5 to 7 and still needs its device id; a later one gets
        // its plug directly from the flow call.
        netPlugSetFlow(below.ep, 0);
        netPlugSetFlow(below.ep, 1);
        if (first) {
            EXPECT_EQ(w.records(CONN_STATE_WAIT_DEVICE_ID), 1);
            PlugBuff id = kvxtest::heapBuff("x 77\r\n");
            netPlugSendData(below.ep, &id);
            netPlugReleaseBuff(&id);
        }
        ASSERT_NE(lastTls(), nullptr);
        EXPECT_EQ(lastTls()->config.connectionType, first ? TLS_PLUG_CONN_FIRST : TLS_PLUG_CONN_LATER);
        standin::teardown(lastTls(), 10);
        EXPECT_EQ(below.disconnects, 1);
        // Empties the list of plugs, so that in the next round the check for no plug before the
        // flow, and lastTls() after it, see only that round's connection.
        standin::reset();
    }
}

TEST_F(TpxListener, TlsSetUpFailuresReleaseTheConnection)
{
    registerKey(PET_KEY_TLS, PET_FLAG_ENABLED);
    struct Case {
        bool standin::Controls::*control;
        const char *trace;
    };
    const Case cases[] = {
        {&standin::Controls::failTlsConstruct, "bvTLSPlugConstruct() failed\n"},
        {&standin::Controls::failTlsConfigSet, "Cannot configure TLS stack parameters\n"},
        {&standin::Controls::failTlsTopConnect,
         "Connection manager failed to accept TLSPlug connection\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.trace);
        // The reset comes before the switch is set, so one failure is active at a time and the
        // plugs of the previous round are gone.
        standin::reset();
        standin::controls().*k.control = true;
        trace.clear();
        LineClient *c = tpxClient();
        c->send("QXTON\r\n");
        ASSERT_TRUE(until([&] { return c->closed; }));
        EXPECT_TRUE(trace.has(k.trace));
        EXPECT_TRUE(trace.has("connMgrTpxDataHandlerSetupTLS() failed\n"));
        // Whichever step failed, a plug that was built must be dead and must have given up its
        // database record. When the construction itself fails there may be no plug to look at, and
        // the closed client and the traces carry the check.
        for (auto &p : standin::tlsPlugs()) {
            EXPECT_FALSE(p->alive());
            EXPECT_EQ(p->db, nullptr);
        }
    }
    EXPECT_EQ(w.records(CONN_STATE_WAIT_BANNER), 0);
}

// The TLS key's callback decides once the tunnel is up.
TEST_F(TpxListener, TunnelUpTheKeyCallbackDecides)
{
    ScriptedCallback cb;
    registerKey(PET_KEY_TLS, PET_FLAG_ENABLED, &cb);
    struct Case {
        int result;
        const char *location;
        int bind;
        const char *trace;
    };
    // An accept and a transfer both report 0 to the TLS plug, which then stays; a refusal reports
    // -1, on which the plug has to destroy itself.
    const Case cases[] = {
        {PET_RESULT_ACCEPT, "tpx-dev", 0, "connectionMgr connected to tpx-dev\n"},
        {PET_RESULT_REJECT, nullptr, -1, "Connection rejected location=-undefined-\n"},
        {PET_RESULT_TRANSFERRED, "taken", 0, "Connection transferred location=taken\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.trace);
        cb.result = k.result;
        cb.location = k.location;
        trace.clear();
        // connectsever is a running total that keeps its value from one case to the next, so each
        // case is measured against the value before its own connection. connectcount is the number
        // of live connections and is compared with absolute values.
        const uint32_t sever = w.stat(PET_KEY_TLS, &PetEntry::connectsever);
        LineClient *c = tpxClient();
        c->send("QXTON\r\n");
        ASSERT_TRUE(until([&] { return lastTls() != nullptr && lastTls()->alive(); }));
        standin::TlsPlug *tls = lastTls();
        // The callback object is shared by the cases, so the number of calls is taken just before
        // the tunnel is raised; exactly one more shows that the banner steps did not run the
        // callback.
        const int calls = cb.calls;
        EXPECT_EQ(standin::raiseTunnel(tls), k.bind);
        EXPECT_EQ(cb.calls, calls + 1);
        EXPECT_EQ(cb.last.pet, PET_KEY_TLS);
        EXPECT_EQ(cb.last.peerAddress, 0x7F000001u);
        EXPECT_TRUE(trace.has(k.trace));
        switch (k.result) {
        case PET_RESULT_ACCEPT:
            EXPECT_TRUE(tls->upperConnected);
            EXPECT_NE(cspRouteLocation(w.csp, "tpx-dev"), 0u);
            EXPECT_EQ(w.stat(PET_KEY_TLS, &PetEntry::connectcount), 1u);
            EXPECT_EQ(w.stat(PET_KEY_TLS, &PetEntry::connectsever), sever + 1);
            // The plug's end ends the transport: the count falls, the socket
            // closes.
            standin::teardown(tls, 0);
            ASSERT_TRUE(until([&] { return c->closed; }));
            EXPECT_EQ(w.stat(PET_KEY_TLS, &PetEntry::connectcount), 0u);
            break;
        case PET_RESULT_REJECT:
            EXPECT_FALSE(tls->alive());
            ASSERT_TRUE(until([&] { return c->closed; }));
            EXPECT_EQ(w.stat(PET_KEY_TLS, &PetEntry::connectsever), sever);
            break;
        default:
            // A transferred connection adds to the total but not to the live count, since the
            // manager no longer follows it. The callback holds the plug now, so the test must
            // disconnect it itself.
            EXPECT_EQ(w.stat(PET_KEY_TLS, &PetEntry::connectsever), sever + 1);
            EXPECT_EQ(w.stat(PET_KEY_TLS, &PetEntry::connectcount), 0u);
            ASSERT_EQ(cb.owned.size(), 1u);
            netPlugDisconnect(cb.owned[0]->ep, 0);
            break;
        }
        EXPECT_EQ(w.records(CONN_STATE_WAIT_BANNER) + w.records(CONN_STATE_BOUND), 0);
    }

    // Without a callback the key cannot decide.
    registerKey(PET_KEY_TLS, PET_FLAG_ENABLED);
    LineClient *c = tpxClient();
    c->send("QXTON\r\n");
    ASSERT_TRUE(until([&] { return lastTls() != nullptr && lastTls()->alive(); }));
    EXPECT_EQ(standin::raiseTunnel(lastTls()), -1);
    EXPECT_TRUE(trace.has("petTableLookup(5524563) failed\n"));
    ASSERT_TRUE(until([&] { return c->closed; }));
}

// The device callback of the TLS key builds the NthConn plug of the KXP
// kind on the tunnel and has it bound without a location.
TEST_F(TpxListener, TlsKeyCallbackBindsAnNthConnPlugOfTheKxpKind)
{
    bvNthConnPlugInitService();
    // The entry is configured directly, because registerKey() takes only scripted callbacks. The
    // configuration holds a pointer to arg, which therefore has to stay in scope while the tunnel
    // is raised and the callback runs.
    DevicePetArg arg{w.net.sched, nullptr, nullptr, 0, 1};
    PetConfig cfg{PET_KEY_TLS, PET_FLAG_ENABLED, incomingTpxDeviceConnection, &arg};
    ASSERT_EQ(connectionMgrConfigureProtocol(w.mgr, &cfg), 0);
    LineClient *c = tpxClient();
    c->send("QXTON\r\n");
    ASSERT_TRUE(until([&] { return lastTls() != nullptr && lastTls()->alive(); }));
    standin::TlsPlug *tls = lastTls();
    ASSERT_EQ(standin::raiseTunnel(tls), 0);
    ASSERT_NE(tls->own, nullptr);
    // The callback puts its plug on top of the tunnel, so it is found as the opaque of the peer of
    // the TLS plug's own endpoint.
    auto *nth = static_cast<BvNthConnPlug *>(tls->own->peer->opaque);
    ASSERT_NE(nth, nullptr);
    EXPECT_EQ(nth->kind, static_cast<uint32_t>(NTHCONN_KIND_TLS));
    EXPECT_EQ(w.stat(PET_KEY_TLS, &PetEntry::connectcount), 1u);
    // Being bound without a location is what makes the peer's address available here. The variable
    // starts at 0, so the comparison fails if the call does not write to it.
    uint32_t address = 0;
    EXPECT_EQ(connMgrGetLatestUndefinedIP(w.mgr, &address), 0);
    EXPECT_EQ(address, 0x7F000001u);
    EXPECT_TRUE(trace.has("connectionMgr connected to -noname-\n"));
    standin::teardown(tls, 0);
    ASSERT_TRUE(until([&] { return c->closed; }));
    EXPECT_EQ(w.stat(PET_KEY_TLS, &PetEntry::connectcount), 0u);
}

// ---- SSH (on the stand-in plug) ----

struct Variant {
    const char *name;
    int (*setup)(ConnMgr *, const char *, uint16_t);
    uint32_t key;
    bool gui;
};

const Variant kSsh{"SSH", connectionMgrSetupSshICA, PET_KEY_SSH, false};

// Runs the tests for listeners whose connections are accepted by a plug rather than by reading
// lines. The clients are owned here, and the World holds raw pointers to them so that its loop can
// read them.
class PlugListener : public Listeners, public ::testing::WithParamInterface<Variant> {
protected:
    PlugListener() { port = open(GetParam().setup, GetParam().name); }

    // A client connected and accepted by the stand-in plug.
    standin::AcceptedPlug *connect(uint32_t source = INADDR_LOOPBACK)
    {
        // The count is taken before connecting, and a longer list shows that this client was
        // accepted. Null means that no accept came in time, so callers assert on the result.
        const size_t before = standin::acceptedPlugs().size();
        conns.push_back(RawConn::connectTo(port, source));
        w.clients.push_back(conns.back().get());
        if (!until([&] { return standin::acceptedPlugs().size() > before; })) {
            return nullptr;
        }
        return standin::acceptedPlugs().back().get();
    }
    // Looks only at the client connected last; a test with several open connections must keep the
    // order in mind.
    bool clientClosed() { return w.runUntil([&] { return w.clients.back()->closed; }); }

    int port = 0;
    std::vector<std::unique_ptr<RawConn>> conns;
};

TEST_P(PlugListener, AbsentOrDisabledKeyRefusesAtTheAccept)
{
    const Variant v = GetParam();
    standin::AcceptedPlug *p = connect();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->closedCause, 99);
    EXPECT_TRUE(clientClosed());
    EXPECT_TRUE(trace.has("Protocol not available " + std::string("535348") +
                          "\n"));
    registerKey(v.key, 0);
    p = connect();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->closedCause, 99);
    EXPECT_TRUE(clientClosed());
    EXPECT_TRUE(trace.has("SSH Protocol is not enabled -- DeviceBroker is not ready for incoming "
                          "device connection.\n"));
    EXPECT_EQ(w.records(CONN_STATE_BOUND), 0);
}

// After the accept the record is already in CONN_STATE_BOUND although the callback has not run and
// nothing is counted: the state also covers the wait for the first data. Callback, route and
// counters come with that data, and the live count falls again when the plug below drops.
TEST_P(PlugListener, FirstDataBindsTheConnectionAndTheCountFallsAtItsEnd)
{
    const Variant v = GetParam();
    ScriptedCallback cb;
    cb.location = "ssh-dev";
    registerKey(v.key, PET_FLAG_ENABLED, &cb);
    standin::AcceptedPlug *p = connect();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->alive());
    EXPECT_EQ(w.records(CONN_STATE_BOUND), 1);
    EXPECT_EQ(cb.calls, 0);
    // The plug's configuration, not the accept, gives the peer's port.
    p->port = 4242;
    EXPECT_EQ(standin::linkUp(p), NETPLUG_SEND_OK);
    EXPECT_EQ(cb.calls, 1);
    EXPECT_EQ(cb.last.pet, v.key);
    EXPECT_EQ(cb.last.peerAddress, 0x7F000001u);
    EXPECT_EQ(cb.last.peerPort, 4242);
    EXPECT_NE(cspRouteLocation(w.csp, cb.location), 0u);
    EXPECT_EQ(w.stat(v.key, &PetEntry::connectcount), 1u);
    EXPECT_EQ(w.stat(v.key, &PetEntry::connectsever), 1u);
    EXPECT_TRUE(trace.has("Enter connMgrSshDataHandler\n"));
    standin::dropFromBelow(p, 1);
    EXPECT_TRUE(clientClosed());
    EXPECT_EQ(w.stat(v.key, &PetEntry::connectcount), 0u);
    EXPECT_EQ(w.records(CONN_STATE_BOUND), 0);

    // A plain entry binds without a location.
    registerKey(v.key, PET_FLAG_ENABLED);
    p = connect();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(standin::linkUp(p), NETPLUG_SEND_OK);
    EXPECT_EQ(w.stat(v.key, &PetEntry::connectcount), 1u);
}

TEST_P(PlugListener, RefusalsAtTheFirstDataHandTheFrameBackOnce)
{
    const Variant v = GetParam();
    ScriptedCallback cb;
    registerKey(v.key, PET_FLAG_ENABLED | PET_FLAG_LOCAL_ONLY, &cb);
    const std::string hex = "535348";
    struct Case {
        uint32_t source;
        bool disable;
        std::string trace;
    };
    // The accept checks only that the key is present and enabled, so both connections are alive at
    // first and are refused at their first data. The disabling case must come last: it leaves the
    // key disabled, and a connection made after it would already be refused at the accept.
    const Case cases[] = {
        {kHost2, false, "Connection rejected, local connections only for PET:" +
                            std::string("00535348") + "\n"},
        {INADDR_LOOPBACK, true, "Protocol not enabled " + hex + "\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.trace);
        standin::AcceptedPlug *p = connect(k.source);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(p->alive());
        if (k.disable) {
            connectionMgrDisableProtocol(w.mgr, v.key);
        }
        EXPECT_EQ(standin::linkUp(p), NETPLUG_SEND_DISCONNECTED);
        EXPECT_TRUE(p->frameFoundCleared);
        EXPECT_TRUE(clientClosed());
        EXPECT_TRUE(trace.has(k.trace));
    }
    EXPECT_EQ(cb.calls, 0);
    EXPECT_EQ(w.records(CONN_STATE_BOUND), 0);
}

TEST_P(PlugListener, CallbackRefusalSendsTheAuditRecord)
{
    const Variant v = GetParam();
    RawListener gui;
    w.watch(gui);
    // The link to the GUI server must be up before the refusal, since the audit record is sent at
    // that moment and needs a route. The port 5151, set on the plug after the accept, reappears in
    // the audit text.
    ASSERT_EQ(w.define(tcpLink("myGuiSvr", gui.port, "0x84000201")), 0);
    ASSERT_TRUE(w.runUntil([&] { return cspRouteLocation(w.csp, "myGuiSvr") != 0; }));
    ScriptedCallback cb;
    cb.result = PET_RESULT_REJECT;
    registerKey(v.key, PET_FLAG_ENABLED, &cb);
    standin::AcceptedPlug *p = connect();
    ASSERT_NE(p, nullptr);
    p->port = 5151;
    EXPECT_EQ(standin::linkUp(p), NETPLUG_SEND_DISCONNECTED);
    EXPECT_TRUE(clientClosed());
    char line[64];
    snprintf(line, sizeof(line), "Connection rejected PET:%08x -undefined-\n", v.key);
    EXPECT_TRUE(trace.has(line));
    // The audit request reaches the GUI server as a CSP initiate.
    ASSERT_TRUE(w.runUntil([&] { return gui.conns[0]->hasFrameWith("PET rejected IP:127.0.0.1, PORT:5151"); }));
}

// After 91 seconds a TPX connection without a banner would be gone. Here the timer does fire, as
// the trace line shows, but it leaves the connection alone, and data that comes later still binds
// it.
TEST_P(PlugListener, SilentConnectionIsNotTimedOutByTheManager)
{
    const Variant v = GetParam();
    ScriptedCallback cb;
    registerKey(v.key, PET_FLAG_ENABLED, &cb);
    standin::AcceptedPlug *p = connect();
    ASSERT_NE(p, nullptr);
    w.advance(91000000);
    w.net.turns(3);
    EXPECT_TRUE(p->alive());
    EXPECT_FALSE(w.clients.back()->closed);
    EXPECT_EQ(w.records(CONN_STATE_BOUND), 1);
    EXPECT_TRUE(trace.has("Sombody forgot to stop the reconnect timer\n"));
    // Its data still binds it afterwards.
    EXPECT_EQ(standin::linkUp(p), NETPLUG_SEND_OK);
    EXPECT_EQ(cb.calls, 1);
    EXPECT_EQ(w.stat(v.key, &PetEntry::connectcount), 1u);
    // One that ends before its data was never counted.
    standin::AcceptedPlug *q = connect();
    ASSERT_NE(q, nullptr);
    // The bound and the waiting connection are both counted under CONN_STATE_BOUND, so the state
    // does not tell them apart. The live count does: it stays at 1 when the waiting one ends.
    EXPECT_EQ(w.records(CONN_STATE_BOUND), 2);
    standin::dropFromBelow(q, 6);
    EXPECT_EQ(w.records(CONN_STATE_BOUND), 1);
    EXPECT_EQ(w.stat(v.key, &PetEntry::connectcount), 1u);
}

// The GUI-TLS listener takes the same paths; it is shown with the real GUI
// TLS plug below.
INSTANTIATE_TEST_SUITE_P(Variants, PlugListener, ::testing::Values(kSsh),
                         [](const ::testing::TestParamInfo<Variant> &info) {
                             // GoogleTest allows only letters, digits and underscores in this
                             // suffix, so it is made from the flag and not taken from the
                             // application name.
                             return std::string(info.param.gui ? "GuiTls" : "Ssh");
                         });

// ---- all three ----

TEST_F(Listeners, VariantUnderAnotherNameClosesEachConnectionAfterTheAccept)
{
    // The GUI TLS plug accepts only with its service built.
    ASSERT_TRUE(kvxtest::tlsFixtures().ok);
    kvxtest::tlsDefaults();
    // The three keys are present and enabled, so the name of the listener is the only reason left
    // for closing the connections.
    registerKey(PET_KEY_SSH, PET_FLAG_ENABLED);
    registerKey(PET_KEY_GUI_TLS, PET_FLAG_ENABLED);
    registerKey(PET_KEY_TLS, PET_FLAG_ENABLED);
    const int ssh = open(connectionMgrSetupSshICA, "other");
    const int gui = open(connectionMgrSetupGuiTlsICA, "other");
    tpxPort = open(connectionMgrSetupTpxICA, "other");
    for (int port : {ssh, gui}) {
        auto c = RawConn::connectTo(port);
        w.clients.push_back(c.get());
        ASSERT_TRUE(w.runUntil([&] { return c->closed; }));
        // The client lives only for this round, so its pointer is taken out of the World's list
        // before it is destroyed.
        w.clients.pop_back();
    }
    // Taken, then closed: not refused at the accept.
    ASSERT_EQ(standin::acceptedPlugs().size(), 1u);
    EXPECT_NE(standin::acceptedPlugs().back()->closedCause, 99);
    LineClient *t = tpxClient();
    ASSERT_TRUE(until([&] { return t->closed; }));
    EXPECT_EQ(trace.count("BUG: OBSOLETE INSECURE CONNECTION from other, addr:7f000001\n"), 3);
    EXPECT_EQ(w.mgr->counter, 0u);
}

TEST_F(Listeners, ListenersThatCannotBeMadeAreReported)
{
    // Every slot of the registry taken: no listener can be made.
    for (int i = 0; i < 8; i++) {
        // The results are ignored on purpose: the World's own listener already holds a place, so
        // the last of these calls may fail. What matters is that the registry is full afterwards.
        connectionMgrSetupTcpICA(w.mgr, "PET", 0);
    }
    EXPECT_EQ(connectionMgrSetupSshICA(w.mgr, "SSH", 0), -1);
    EXPECT_EQ(connectionMgrSetupGuiTlsICA(w.mgr, "guiTls", 0), -1);
    EXPECT_EQ(connectionMgrSetupTpxICA(w.mgr, "TPX", 0), -1);
    EXPECT_TRUE(trace.has("Failed to construct SSH listener for port 0, app 'SSH'\n"));
    EXPECT_TRUE(trace.has("connectionMgrSetupGuiTlsICA: func entry\n"));
    EXPECT_TRUE(trace.has("Failed to construct guiTls listener for port 0, app 'guiTls'\n"));
    // The TPX variant reports a TCP listener in its message, with the application name telling
    // which one failed; the other two name their own kind.
    EXPECT_TRUE(trace.has("Failed to construct TCP listener for port 0, app 'TPX'\n"));
}

} // namespace
