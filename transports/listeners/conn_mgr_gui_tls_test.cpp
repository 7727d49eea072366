// The GUI-TLS listener variant on the real GUI TLS plug, with OpenSSL
// clients: the key decides at the accept and again at the plug's first
// (empty) buffer, once the handshake is done.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/conn_mgr_test_support.h"
#include "transports/listeners/conn_mgr_listeners.h"
#include "transports/listeners/testing/plug_stand_ins.h"
#include "transports/tls/tls_test_support.h"

using namespace cmtest;

namespace {

// Holds a manager with one GUI-TLS listener on a port picked by the system. Manager and clients
// share the process, so blocking client calls run on a second thread while the test thread turns
// the manager's loop. The trace capture is declared before the world and so outlives it.
class GuiTlsListenerTest : public ::testing::Test {
protected:
    GuiTlsListenerTest()
    {
        kvxtest::tlsDefaults();
        standin::reset();
        EXPECT_EQ(connectionMgrSetupGuiTlsICA(w.mgr, "guiTls", 0), 0);
        port = static_cast<uint16_t>(listenerPort(w.mgr, 1));
    }
    ~GuiTlsListenerTest() override
    {
        w.clients.clear();
        kvxtest::tlsDefaults();
    }
    // A fatal assertion here skips the test body; the constructor could not use one.
    void SetUp() override { ASSERT_TRUE(kvxtest::tlsFixtures().ok); }

    // Runs body on its own thread while the loop turns, until it ends.
    bool runClient(const std::function<void()> &body, int seconds = 30)
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            body();
            done = true;
        });
        const bool ok = w.runUntil([&] { return done.load(); }, seconds);
        // Joined even after a timeout, because the body works on the caller's locals by reference.
        t.join();
        return ok;
    }
    // A client that completes its handshake; false when it could not.
    bool handshake(kvxtest::GuiTlsClient &c)
    {
        bool ok = false;
        // The flag is read only after the join, so the two threads never touch it at once.
        return runClient([&] { ok = c.handshake(kvxtest::tlsFixtures().caPem); }) && ok;
    }
    bool closedByServer(kvxtest::GuiTlsClient &c)
    {
        bool closed = false;
        return runClient([&] { closed = c.closedByServer(); }) && closed;
    }

    kvxtest::TlsTraceCapture trace;
    LevelScope level{serverCoreLinkSupport_level, 5};
    LevelScope quietSession{sessionLinkSupport_level, 0};
    World w;
    uint16_t port = 0;
};

// Both rounds fail in the accept check, before the endpoint is connected, so no record is made:
// the first finds no entry for the key, the second finds one with flags 0.
TEST_F(GuiTlsListenerTest, AbsentOrDisabledKeyRefusesAtTheAccept)
{
    for (bool registered : {false, true}) {
        if (registered) {
            w.registerPet(PET_KEY_GUI_TLS, 0);
        }
        kvxtest::GuiTlsClient c(port);
        EXPECT_FALSE(handshake(c));
    }
    EXPECT_TRUE(trace.has("Protocol not available 47544c53\n"));
    // The accept check shares this text between the SSH and GUI-TLS listeners, hence SSH in a
    // GUI-TLS test.
    EXPECT_TRUE(trace.has("SSH Protocol is not enabled -- DeviceBroker is not ready for incoming "
                          "device connection.\n"));
    EXPECT_TRUE(trace.has("guiTlsPlugIncomingHandler: failed to call serverGen"));
    EXPECT_EQ(w.records(CONN_STATE_BOUND), 0);
}

TEST_F(GuiTlsListenerTest, HandshakeDoneTheKeyBindsTheClientAndTheCountFallsAtItsEnd)
{
    ScriptedCallback cb;
    cb.location = "gui-client";
    w.registerPet(PET_KEY_GUI_TLS, PET_FLAG_ENABLED, &cb);
    auto c = std::make_unique<kvxtest::GuiTlsClient>(port);
    // The record is in the bound state from the accept on, before the handshake; the callback
    // waits for the plug's first buffer.
    ASSERT_TRUE(w.runUntil([&] { return w.records(CONN_STATE_BOUND) == 1; }));
    EXPECT_EQ(cb.calls, 0);
    ASSERT_TRUE(handshake(*c));
    ASSERT_TRUE(w.runUntil([&] { return cspRouteLocation(w.csp, "gui-client") != 0; }));
    EXPECT_EQ(cb.calls, 1);
    EXPECT_EQ(cb.last.pet, PET_KEY_GUI_TLS);
    EXPECT_EQ(cb.last.peerAddress, 0x7F000001u);
    EXPECT_EQ(w.stat(PET_KEY_GUI_TLS, &PetEntry::connectcount), 1u);
    EXPECT_TRUE(trace.has("connMgrIncomingGuiTlsPlugHandler: exit\n"));
    EXPECT_TRUE(trace.has("connMgrGuiTlsDataHandler: entry\n"));
    EXPECT_TRUE(trace.has("connMgrGuiTlsDataHandler: else block\n"));
    EXPECT_TRUE(trace.has("Incoming GuiClient TLS connection, from 7f000001 ipaddr = 2130706433"));
    // Bound, the client's records reach the session layer and its answers
    // come back as records: a heartbeat gets its reply.
    bool replied = false;
    ASSERT_TRUE(runClient([&] {
        // The length is given because the record holds zero bytes, at which a plain literal would
        // end.
        if (!c->writeRecord(std::string("\x01\x00\x00\x00", 4))) {
            return;
        }
        std::string r;
        // Other records may come before the reply, so up to five are read.
        for (int i = 0; i < 5 && !replied && c->readRecord(&r); i++) {
            replied = r == std::string("\x02\x00\x00\x00", 4);
        }
    }));
    EXPECT_TRUE(replied);
    // Dropping the client ends a counted connection, so the count must return from 1 to 0.
    c.reset();
    ASSERT_TRUE(w.runUntil([&] { return w.stat(PET_KEY_GUI_TLS, &PetEntry::connectcount) == 0; }));
    EXPECT_EQ(w.records(CONN_STATE_BOUND), 0);
}

TEST_F(GuiTlsListenerTest, KeyDisabledDuringTheHandshakeRefusesAtTheFirstBuffer)
{
    ScriptedCallback cb;
    w.registerPet(PET_KEY_GUI_TLS, PET_FLAG_ENABLED, &cb);
    kvxtest::GuiTlsClient c(port);
    // Waiting for the record proves that the accept check has passed, so disabling the key now can
    // only be noticed by the check at the first buffer.
    ASSERT_TRUE(w.runUntil([&] { return w.records(CONN_STATE_BOUND) == 1; }));
    connectionMgrDisableProtocol(w.mgr, PET_KEY_GUI_TLS);
    // The result is ignored: the server refuses as soon as its side is done, so the client may see
    // either outcome.
    handshake(c);
    EXPECT_TRUE(closedByServer(c));
    // This text comes from the data handler; the accept check words a disabled key differently, so
    // it shows which of the two refused.
    EXPECT_TRUE(trace.has("Protocol not enabled 47544c53\n"));
    EXPECT_EQ(cb.calls, 0);
    EXPECT_EQ(w.records(CONN_STATE_BOUND), 0);
}

TEST_F(GuiTlsListenerTest, CallbackRefusalSendsTheAuditRecord)
{
    RawListener gui;
    w.watch(gui);
    ASSERT_EQ(w.define(tcpLink("myGuiSvr", gui.port, "0x84000201")), 0);
    // The link must be up before the refusal, as the audit record is expected on it.
    ASSERT_TRUE(w.runUntil([&] { return cspRouteLocation(w.csp, "myGuiSvr") != 0; }));
    ScriptedCallback cb;
    cb.result = PET_RESULT_REJECT;
    w.registerPet(PET_KEY_GUI_TLS, PET_FLAG_ENABLED, &cb);
    // The hello may be queued before the manager's accept call, which then
    // finishes the handshake: the plug hands up only after that call.
    kvxtest::GuiTlsClient c(port);
    ASSERT_TRUE(handshake(c));
    EXPECT_TRUE(closedByServer(c));
    EXPECT_EQ(cb.calls, 1);
    // The callback was given no location, and the trace shows the placeholder.
    EXPECT_TRUE(trace.has("Connection rejected PET:47544c53 -undefined-\n"));
    ASSERT_TRUE(w.runUntil([&] { return gui.conns[0]->hasFrameWith("PET rejected IP:127.0.0.1, PORT:"); }));
}

TEST_F(GuiTlsListenerTest, SilentClientIsNotTimedOutByTheManager)
{
    // The plug's own handshake timers are set past the manager's 90 s.
    guiTlsPlugStartupTimeout = 300000000;
    guiTlsPlugHandshakeTimeout = 300000000;
    ScriptedCallback cb;
    cb.location = "late-gui";
    w.registerPet(PET_KEY_GUI_TLS, PET_FLAG_ENABLED, &cb);
    kvxtest::GuiTlsClient c(port);
    ASSERT_TRUE(w.runUntil([&] { return w.records(CONN_STATE_BOUND) == 1; }));
    // 91,000,000 microseconds are 91 s, just past the manager's 90 s timer, while the plug's 300 s
    // limits are still far off.
    w.advance(91000000);
    EXPECT_TRUE(trace.has("Sombody forgot to stop the reconnect timer\n"));
    // The timer has fired, but for a record in the bound state it only leaves a trace; the record
    // stays and the late handshake below still reaches the callback.
    EXPECT_EQ(w.records(CONN_STATE_BOUND), 1);
    ASSERT_TRUE(handshake(c));
    ASSERT_TRUE(w.runUntil([&] { return cspRouteLocation(w.csp, "late-gui") != 0; }));
    EXPECT_EQ(cb.calls, 1);
}

} // namespace
