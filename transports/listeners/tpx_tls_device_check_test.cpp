// The TPX listener with the real device TLS plug and the NthConn plug of
// the KXP kind above it, against devices scripted on OpenSSL's SSL calls:
// a later connection reaches the "DeviceBroker" session only when the
// device's certificate was checked against the stored fingerprint.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "server/conn_mgr_test_support.h"
#include "server/nthconn_plug.h"
#include "session/csp.h"
#include "transports/listeners/conn_mgr_listeners.h"
#include "transports/listeners/testing/plug_stand_ins.h"
#include "transports/tls/bv_tls_test_device.h"

using namespace cmtest;
using namespace kvxtest;

namespace {

// The session layer's "DeviceBroker": records what its sessions carry.
struct Broker {
    // Null while no session is bound: construct sets it and onDisconnect clears it.
    NetPlug *ep = nullptr;
    std::vector<std::string> received;
    int sessions = 0;

    // The user pointer is the one given to cspAddLocalService, here the fixture's broker. The
    // endpoint's roles are inverted first, so the broker works on the peer side: its callbacks and
    // the default connect go there, and that peer is what ep keeps.
    static int construct(NetPlug *endpoint, void *user, void *, void *, PlugBuff *)
    {
        auto *self = static_cast<Broker *>(user);
        self->sessions++;
        netPlugInvertRoles(endpoint);
        self->ep = endpoint->peer;
        netPlugAttachCallbacks(self->ep, self, onData, nullptr, onDisconnect, nullptr, nullptr);
        self->ep->connect = netPlugDefaultConnect;
        return 1;
    }
    static int onData(void *opaque, PlugBuff *buf)
    {
        auto *self = static_cast<Broker *>(opaque);
        // The bytes are copied by length, since they may hold zeros and the buffer is released
        // right after.
        self->received.emplace_back(reinterpret_cast<const char *>(buf->dataStart),
                                    plugBuffDataLength(buf));
        netPlugReleaseBuff(buf);
        return NETPLUG_SEND_OK;
    }
    static void onDisconnect(void *opaque, uint8_t)
    {
        static_cast<Broker *>(opaque)->ep = nullptr;
    }
};

class TpxTlsDeviceCheck : public ::testing::Test {
protected:
    // The order counts: the fake database is filled and registered before the listener is set up,
    // the port can be read only once the listener exists, and the protocol is configured last,
    // when the identity hooks and the broker service are in place.
    TpxTlsDeviceCheck()
    {
        signal(SIGPIPE, SIG_IGN);
        standin::reset();
        connMgrTpxSetTlsPlugCalls(nullptr);
        tlsDefaults();
        fakeDb = &db;
        db.fingerprint = deviceFiles().devFingerprint;
        connectionMgrRegisterTLSDbFuncs(w.mgr, reinterpret_cast<void *>(&fakeGet),
                                        reinterpret_cast<void *>(&fakeSave),
                                        reinterpret_cast<void *>(&fakeCleanup));
        // Lookups are completed after a turn of the loop. The hook that was there before is kept
        // and runs first, so replacing it loses nothing.
        auto turn = w.net.loop.afterTurn;
        w.net.loop.afterTurn = [this, turn] {
            turn();
            db.complete();
        };
        EXPECT_EQ(connectionMgrSetupTpxICA(w.mgr, "TPX", 0), 0);
        port = listenerPort(w.mgr, 1);
        bvNthConnPlugInitService();
        // Static, because the address of the table is handed out and must stay valid after the
        // constructor returns.
        static const NthConnIdentityHooks deviceTls = {bvTLSPlugNthConnGetDevice,
                                                       bvTLSPlugNthConnGetRemoteAddress};
        bvNthConnSetIdentityHooks(NTHCONN_KIND_TLS, &deviceTls);
        EXPECT_EQ(cspAddLocalService(w.csp, "DeviceBroker", CSP_BIND_PLAIN, Broker::construct,
                                     &broker, nullptr, nullptr, nullptr),
                  1);
        PetConfig pet{PET_KEY_TLS, PET_FLAG_ENABLED, incomingTpxDeviceConnection, &arg};
        EXPECT_EQ(connectionMgrConfigureProtocol(w.mgr, &pet), 0);
    }
    // The loop gets a last run while the database is still there; then the queued lookups and the
    // global pointers to this fixture's objects go. Leaving fakeDb or the hooks set would carry
    // them into the next test.
    ~TpxTlsDeviceCheck() override
    {
        w.runUntil([] { return false; }, 0);
        db.queue.clear();
        fakeDb = nullptr;
        bvNthConnSetIdentityHooks(NTHCONN_KIND_TLS, nullptr);
        standin::reset();
        w.clients.clear();
    }

    // The 10-second limits in both directions keep a device thread from blocking for ever when the
    // server goes quiet, which would also hang the join in runDevice.
    int connectDevice()
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(INADDR_LOOPBACK, port);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        return fd;
    }
    // Sends the 7 bytes of the banner and expects the same 7 back. MSG_WAITALL gathers an echo
    // that arrives in pieces.
    static bool bannerLine(int fd)
    {
        const std::string out = "QXTON\r\n";
        std::string echo(out.size(), '\0');
        return send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size()) &&
               recv(fd, echo.data(), echo.size(), MSG_WAITALL) ==
                   static_cast<ssize_t>(echo.size()) &&
               echo == out;
    }
    // The device's calls block, so they run on a thread of their own while this one keeps the
    // server's loop turning; on a single thread each side would wait for the other. A failed
    // ASSERT inside the body leaves just the body, so done is still set. The result tells whether
    // the body ended in time; the thread is joined either way.
    bool runDevice(const std::function<void()> &body, int seconds = 30)
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            body();
            done = true;
        });
        const bool ok = w.runUntil([&] { return done.load(); }, seconds);
        t.join();
        return ok;
    }

    TlsTraceCapture trace;
    LevelScope quietSession{sessionLinkSupport_level, 0};
    // Outlive the world, whose end may still reach them.
    FakeDb db;
    Broker broker;
    World w;
    DevicePetArg arg{w.net.sched, nullptr, nullptr, 0, 1};
    int port = 0;
};

// A device that never asks for the server's certificate, holding another
// key under the registered device's common name: the link ends with the
// failed check's cause and text, nothing is bound above the plug and no
// init reaches the broker. The registered device that asks gets through.
TEST_F(TpxTlsDeviceCheck, LaterConnectionReachesTheBrokerOnlyWhenChecked)
{
    ASSERT_TRUE(tlsFixtures().ok);
    ASSERT_TRUE(deviceFiles().ok);
    struct Case {
        const char *name;
        bool asks;
        std::string cert, key;
        bool reachesBroker;
    } cases[] = {
        {"never asks, other key with the same common name", false, deviceFiles().otherCert,
         deviceFiles().otherKey, false},
        {"asks, registered certificate", true, deviceFiles().devCert, deviceFiles().devKey, true},
    };
    // The refused device comes first, so its checks can demand zero broker sessions; what was
    // received is compared with the count taken before the case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        const size_t before = broker.received.size();
        const int boundBefore = w.records(CONN_STATE_BOUND);
        Device dev;
        dev.askForClientCert = c.asks;
        dev.fd = connectDevice();
        std::string ack;
        bool handshook = false;
        bool acked = false;
        ASSERT_TRUE(runDevice([&] {
            ASSERT_TRUE(bannerLine(dev.fd));
            handshook = dev.handshake(c.cert, c.key);
            // A handshake that succeeds on the device's side does not prove that the server
            // accepted it, so the verdict rests on the 32-byte answer: 17 bytes up to the first
            // line feed and 15 after it.
            if (handshook && dev.write("PLAT 1.0\nPROTO FRAME_SWITCH\r\n")) {
                acked = dev.readExact(&ack, 32);
            }
        }));
        if (c.reachesBroker) {
            EXPECT_TRUE(acked);
            EXPECT_EQ(ack, "ACK FRAME_SWITCH\nENDIAN=LITTLE\r\n");
            ASSERT_TRUE(w.runUntil([&] { return broker.received.size() > before; }));
            // The init carries the identity the lookup found.
            EXPECT_NE(broker.received[before].find(kvxtest::be32(5) + kvxtest::be32(77)),
                      std::string::npos);
            // The device ends its sending side and then waits on its thread for the server to
            // close, so this connection is over before the fixture is torn down.
            SSL_shutdown(dev.ssl);
            shutdown(dev.fd, SHUT_WR);
            ASSERT_TRUE(runDevice([&] { dev.closedByServer(); }));
            continue;
        }
        EXPECT_FALSE(acked);
        // The refused connection must have left both states: the sum falls back to the number of
        // records that were bound before the case.
        ASSERT_TRUE(w.runUntil([&] {
            return w.records(CONN_STATE_WAIT_BANNER) + w.records(CONN_STATE_BOUND) == boundBefore;
        }));
        EXPECT_TRUE(trace.has("TLSPLUG: Authentication error. Fingerprint mismatch."));
        EXPECT_TRUE(trace.has("TLSPLUG: Destroying TLSPlug, cause=6"));
        EXPECT_EQ(broker.received.size(), before);
        EXPECT_EQ(broker.sessions, 0);
        EXPECT_TRUE(db.lookedUp.empty());
    }
}

} // namespace
