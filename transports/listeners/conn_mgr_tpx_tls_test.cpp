// The TPX listener with the real device TLS plug: a device scripted on
// OpenSSL's SSL calls speaks the banner lines to the connection manager,
// then TLS with the plug, first for its certificate exchange and then, on a
// later connection, for framed records with whatever the TLS key's
// callback put above the tunnel.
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

// The TLS key's callback: takes the tunnel over and connects it, as a
// module bound above it would.
struct TakeOver {
    std::vector<std::unique_ptr<ScriptedPlug>> owned;
    uint32_t lastPet = 0;

    static int call(PetConnectRequest *request, void *argument)
    {
        auto *self = static_cast<TakeOver *>(argument);
        self->lastPet = request->pet;
        self->owned.push_back(std::make_unique<ScriptedPlug>());
        self->owned.back()->attach(request->endpoint);
        netPlugConnect(request->endpoint);
        return PET_RESULT_TRANSFERRED;
    }
};

// The session layer's "DeviceBroker": records what its sessions carry and
// answers on the last one.
struct Broker {
    NetPlug *ep = nullptr;
    std::vector<std::string> received;
    int disconnects = 0;

    static int construct(NetPlug *endpoint, void *user, void *, void *, PlugBuff *)
    {
        auto *self = static_cast<Broker *>(user);
        netPlugInvertRoles(endpoint);
        self->ep = endpoint->peer;
        netPlugAttachCallbacks(self->ep, self, onData, nullptr, onDisconnect, nullptr, nullptr);
        self->ep->connect = netPlugDefaultConnect;
        return 1;
    }
    static int onData(void *opaque, PlugBuff *buf)
    {
        auto *self = static_cast<Broker *>(opaque);
        self->received.emplace_back(reinterpret_cast<const char *>(buf->dataStart),
                                    plugBuffDataLength(buf));
        netPlugReleaseBuff(buf);
        return NETPLUG_SEND_OK;
    }
    static void onDisconnect(void *opaque, uint8_t)
    {
        auto *self = static_cast<Broker *>(opaque);
        self->ep = nullptr;
        self->disconnects++;
    }
};

uint32_t fixedClock()
{
    return 0x5F5E1000;
}

class TpxTls : public ::testing::Test {
protected:
    TpxTls()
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
        auto turn = w.net.loop.afterTurn;
        w.net.loop.afterTurn = [this, turn] {
            turn();
            db.complete();
        };
        EXPECT_EQ(connectionMgrSetupTpxICA(w.mgr, "TPX", 0), 0);
        port = listenerPort(w.mgr, 1);
        PetConfig pet{PET_KEY_TLS, PET_FLAG_ENABLED, TakeOver::call, &cb};
        EXPECT_EQ(connectionMgrConfigureProtocol(w.mgr, &pet), 0);
    }
    ~TpxTls() override
    {
        for (auto &o : cb.owned) {
            if (o->ep != nullptr) {
                netPlugDisconnect(o->ep, NETPLUG_CAUSE_NORMAL);
            }
        }
        w.runUntil([] { return false; }, 0);
        db.queue.clear();
        fakeDb = nullptr;
        standin::reset();
        w.clients.clear();
    }

    // A device's TCP connection to the listener.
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
    static bool line(int fd, const std::string &out, std::string *echo)
    {
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
            return false;
        }
        if (echo == nullptr) {
            return true;
        }
        echo->assign(out.size(), '\0');
        return recv(fd, echo->data(), echo->size(), MSG_WAITALL) ==
               static_cast<ssize_t>(echo->size());
    }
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
    World w;
    FakeDb db;
    TakeOver cb;
    int port = 0;
};

TEST_F(TpxTls, FirstConnectionThenFramedRecordsOnTheNextOne)
{
    ASSERT_TRUE(tlsFixtures().ok);
    ASSERT_TRUE(deviceFiles().ok);
    db.certificatePresent = false;
    const std::string deviceCert = readFile(deviceFiles().devDer);
    {
        Device dev;
        dev.fd = connectDevice();
        std::string echo, ack, header, rest;
        ASSERT_TRUE(runDevice([&] {
            ASSERT_TRUE(line(dev.fd, "QXTOF\r\n", &echo));
            ASSERT_EQ(echo, "QXTOF\r\n");
            ASSERT_TRUE(line(dev.fd, "id 0123456789\r\n", nullptr));
            ASSERT_TRUE(dev.handshake(deviceFiles().devCert, deviceFiles().devKey));
            ASSERT_TRUE(dev.write(certMessage(deviceCert, "serial-7", kOtp)));
            ASSERT_TRUE(dev.readExact(&ack, 25));
            ASSERT_TRUE(dev.readExact(&header, 5));
            ASSERT_TRUE(dev.readExact(&rest, unbe32(header, 1) - 5));
            ASSERT_TRUE(dev.write(std::string("\x02\x00\x00\x00\x19", 5) + hmac(kOtp, kDevIdHex)));
            SSL_shutdown(dev.ssl);
            shutdown(dev.fd, SHUT_WR);
            dev.closedByServer();
        }));
        EXPECT_EQ(ack, "\x02" + kvxtest::be32(25) + hmac(kOtp, "serial-7"));
        ASSERT_EQ(db.lookedUp.size(), 1u);
        // The listener hands the id line's text on as it came.
        EXPECT_EQ(db.lookedUp[0], "0123456789");
        EXPECT_EQ(db.savedCert, deviceCert);
        EXPECT_EQ(db.savedFingerprint, deviceFiles().devFingerprint);
        EXPECT_EQ(dev.peerCertDer, readFile(tlsFixtures().certDir + "/TpXCert.cer"));
    }
    ASSERT_TRUE(w.runUntil([&] {
        return w.records(CONN_STATE_WAIT_BANNER) + w.records(CONN_STATE_BOUND) == 0;
    }));

    // The device comes back.
    db.certificatePresent = true;
    Device dev;
    dev.fd = connectDevice();
    std::string echo, ack;
    ASSERT_TRUE(runDevice([&] {
        ASSERT_TRUE(line(dev.fd, "QXTON\r\n", &echo));
        ASSERT_EQ(echo, "QXTON\r\n");
        ASSERT_TRUE(dev.handshake(deviceFiles().devCert, deviceFiles().devKey));
        // Two frames follow the banner in the same TLS record.
        ASSERT_TRUE(dev.write("PLAT 1.0\nPROTO FRAME_SWITCH\r\n" + kvxtest::be32(2) + "hi" + "...." +
                              kvxtest::be32(3) + "you" + "...."));
        ASSERT_TRUE(dev.readExact(&ack, 32));
    }));
    EXPECT_EQ(ack, "ACK FRAME_SWITCH\nENDIAN=LITTLE\r\n");
    ASSERT_EQ(cb.owned.size(), 2u);
    ScriptedPlug &above = *cb.owned[1];
    ASSERT_TRUE(w.runUntil([&] { return above.received.size() >= 3; }));
    EXPECT_EQ(above.received[0], std::string("\x01\x00\x00\x00", 4));
    EXPECT_EQ(above.received[1], "hi");
    EXPECT_EQ(above.received[2], "you");
    EXPECT_EQ(cb.lastPet, static_cast<uint32_t>(PET_KEY_TLS));

    PlugBuff six = heapBuff("abcdef");
    EXPECT_EQ(netPlugSendData(above.ep, &six), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&six);
    std::string frame;
    ASSERT_TRUE(runDevice([&] { ASSERT_TRUE(dev.readExact(&frame, 14)); }));
    EXPECT_EQ(frame, std::string("\x00\x00\x00\x06" "abcdef\xDE\xAD\xBE\xEF", 14));

    // The device goes away: the plug ends with cause 4 and the TCP plug
    // (with its socket) goes with it.
    ASSERT_TRUE(runDevice([&] {
        SSL_shutdown(dev.ssl);
        shutdown(dev.fd, SHUT_WR);
        dev.closedByServer();
    }));
    ASSERT_TRUE(w.runUntil([&] { return above.disconnects > 0; }));
    EXPECT_EQ(above.lastCause, NETPLUG_CAUSE_READ_ERROR);
    EXPECT_FALSE(trace.has(kOtp));
}

// The TLS key's device callback puts the NthConn plug of the KXP kind on
// the plug's tunnel: the device's init frame opens the "DeviceBroker"
// session with the identity the TLS plug got from the database and the
// device's address, and KXP frames pass both ways translated.
TEST_F(TpxTls, NthConnOfTheKxpKindCarriesTheDeviceToTheBroker)
{
    ASSERT_TRUE(tlsFixtures().ok);
    ASSERT_TRUE(deviceFiles().ok);
    bvNthConnPlugInitService();
    static const NthConnIdentityHooks deviceTls = {bvTLSPlugNthConnGetDevice,
                                                   bvTLSPlugNthConnGetRemoteAddress};
    bvNthConnSetIdentityHooks(NTHCONN_KIND_TLS, &deviceTls);
    bvNthConnSetClock(fixedClock);
    struct Restore {
        ~Restore()
        {
            bvNthConnSetIdentityHooks(NTHCONN_KIND_TLS, nullptr);
            bvNthConnSetClock(nullptr);
        }
    } restore;
    Broker broker;
    ASSERT_EQ(cspAddLocalService(w.csp, "DeviceBroker", CSP_BIND_PLAIN, Broker::construct, &broker,
                                 nullptr, nullptr, nullptr),
              1);
    DevicePetArg arg{w.net.sched, nullptr, nullptr, 0, 1};
    PetConfig pet{PET_KEY_TLS, PET_FLAG_ENABLED, incomingTpxDeviceConnection, &arg};
    ASSERT_EQ(connectionMgrConfigureProtocol(w.mgr, &pet), 0);

    Device dev;
    dev.fd = connectDevice();
    std::string echo, ack;
    ASSERT_TRUE(runDevice([&] {
        ASSERT_TRUE(line(dev.fd, "QXTON\r\n", &echo));
        ASSERT_TRUE(dev.handshake(deviceFiles().devCert, deviceFiles().devKey));
        ASSERT_TRUE(dev.write("PLAT 1.0\nPROTO FRAME_SWITCH\r\n"));
        ASSERT_TRUE(dev.readExact(&ack, 32));
    }));
    EXPECT_EQ(ack, "ACK FRAME_SWITCH\nENDIAN=LITTLE\r\n");
    // The plug's 01 00 00 00 after the banner is the device's init frame.
    ASSERT_TRUE(w.runUntil([&] { return !broker.received.empty(); }));
    const std::string &init = broker.received[0];
    EXPECT_NE(init.find(kvxtest::be32(5) + kvxtest::be32(77) + std::string(1, '\0') +
                        kvxtest::be32(fixedClock())),
              std::string::npos);
    EXPECT_NE(init.find(kvxtest::be32(NTHCONN_KIND_TLS) + kvxtest::be32(0x7F000001)),
              std::string::npos);
    EXPECT_EQ(db.lookedUp.size(), 1u);

    // A threat-flow frame of the device reaches the broker's session.
    ASSERT_TRUE(runDevice(
        [&] { ASSERT_TRUE(dev.write(kvxtest::be32(5) + "\x06\x0A\x0B\x0C" + "p" + "....")); }));
    ASSERT_TRUE(w.runUntil([&] { return broker.received.size() >= 2; }));
    EXPECT_EQ(broker.received[1], std::string("\x02\x0A\x0B\x06", 4) + "p");

    // And the broker's answer reaches the device as a frame.
    ASSERT_NE(broker.ep, nullptr);
    PlugBuff answer = heapBuff(std::string("\x02\x00\x00\x06", 4) + "z");
    EXPECT_EQ(netPlugSendData(broker.ep, &answer), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&answer);
    std::string frame;
    ASSERT_TRUE(runDevice([&] { ASSERT_TRUE(dev.readExact(&frame, 13)); }));
    EXPECT_EQ(frame,
              kvxtest::be32(5) + std::string("\x06\x00\x00\x00", 4) + "z" + "\xDE\xAD\xBE\xEF");

    // The device goes away: the broker's session ends with it.
    ASSERT_TRUE(runDevice([&] {
        SSL_shutdown(dev.ssl);
        shutdown(dev.fd, SHUT_WR);
        dev.closedByServer();
    }));
    ASSERT_TRUE(w.runUntil([&] { return broker.disconnects > 0; }));
    EXPECT_FALSE(trace.has(kOtp));
}

}  // namespace
