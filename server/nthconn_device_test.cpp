// Device links over loopback TCP: the connection manager's device PETs
// build their stacks with incomingDeviceConnection; an independent
// reference device (the simulated device's link, OpenSSL only) runs the key exchange with keys from the
// stand-in directive handler and then speaks device frames; a stand-in
// "DeviceBroker" service records what the NthConn plug opens.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "server/conn_mgr_test_support.h"
#include "server/ddh_stand_in_test_support.h"
#include "server/kvx_key_store.h"
#include "server/kvx_server.h"
#include "server/nthconn_plug.h"
#include "session/csp_test_support.h"
#include "tools/sim/sim_device.h"

namespace {

using cmtest::World;
using ddhtest::Reply;
using simpeer::Bytes;
using simpeer::DeviceSocket;
using ReferenceDevice = simpeer::LinkDevice;

const Bytes kId = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x30, 0x41,
                   0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B};
const char kPassword[] = "abcdefghijklmnopqrst";

Bytes be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
uint32_t rd32(const Bytes &b, size_t at)
{
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The local service the broker will be: it counts its sessions and records
// what they carry (the first command included), or refuses every session.
struct StandInBroker {
    static int construct(NetPlug *endpoint, void *user, void *, void *, PlugBuff *first)
    {
        auto *self = static_cast<StandInBroker *>(user);
        if (self->refuse) {
            return 0;
        }
        (void)first;
        self->sessions++;
        netPlugInvertRoles(endpoint);
        self->plug.attach(endpoint->peer);
        self->plug.ep->connect = netPlugDefaultConnect;
        return 1;
    }
    int sessions = 0;
    kvxtest::ScriptedPlug plug;
    bool refuse = false;
};

class NthConnDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvxKeyStoreSetCsp(w.csp);
        arg.ioScheduler = w.net.sched;
        arg.keyLength = 128;
        arg.transportTimeout = 1;
        for (uint32_t pet : {PET_DEVICE_PLAIN, PET_DEVICE_CRYPTO}) {
            PetConfig cfg{pet, PET_FLAG_ENABLED, incomingDeviceConnection, &arg};
            ASSERT_EQ(connectionMgrConfigureProtocol(w.mgr, &cfg), 0);
        }
    }
    void TearDown() override
    {
        kvxKeyStoreSetCsp(nullptr);
        if (broker.plug.ep != nullptr) {
            NetPlug *ep = broker.plug.ep;
            broker.plug.ep = nullptr;
            netPlugDisconnect(ep, 0);
        }
    }
    void addBroker()
    {
        ASSERT_EQ(cspAddLocalService(w.csp, "DeviceBroker", CSP_BIND_PLAIN, StandInBroker::construct,
                                     &broker, nullptr, nullptr, nullptr),
                  1);
    }
    // The stand-in directive handler, connected as "DDH".
    void connectDdh()
    {
        static BvIOSched *serverArg[1];
        serverArg[0] = w.net.sched;
        core = ServerCore{w.net.sched, nullptr, w.csp, w.mgr, 0};
        ASSERT_EQ(configureServerPet(&core, 0x84000401, serverArg), 0);
        ddh = std::make_unique<ddhtest::StandInDdh>(w.port, 0x84000401);
        ASSERT_TRUE(run([&] { return cspRouteLocation(w.csp, "DDH") != 0; }));
        ddh->script(Reply::Answer, "(d :status (success) :response ( :r ( :domainId (5) "
                                   ":deviceId (7) :firstconnotp (" +
                                       std::string(kPassword) + "))))");
        ddh->script(Reply::Answer, "(d :status (success))");
    }
    bool run(const std::function<bool()> &done, int seconds = 20)
    {
        return w.runUntil([&] {
            if (ddh) {
                ddh->serve();
            }
            return done();
        }, seconds);
    }
    // PET, then the first-connection key exchange of the reference device.
    void keyExchange(DeviceSocket &socket, ReferenceDevice &device, bool ready = true)
    {
        socket.send(be32(PET_DEVICE_CRYPTO));
        socket.send(device.asymKeyMsg());
        Bytes reply;
        ASSERT_TRUE(run([&] { return socket.receive(&reply); }));
        ASSERT_EQ(device.takeAsymAck(reply), 1);
        socket.send(device.symKeyMsg());
        ASSERT_TRUE(run([&] { return socket.receive(&reply); }));
        ASSERT_TRUE(device.takeSymAck(reply));
        if (ready) {
            // The device is ready: its first frame also shows the server
            // that the link's keys are the device's.
            socket.send(device.dataFrame(Bytes({1, 0, 0, 0})));
        }
    }
    // The next data frame from the server, opened.
    Bytes nextFrame(DeviceSocket &socket, ReferenceDevice &device)
    {
        Bytes frame;
        Bytes data;
        EXPECT_TRUE(run([&] { return socket.receive(&frame); }));
        EXPECT_TRUE(device.openFrame(frame, &data));
        return data;
    }

    World w;
    DevicePetArg arg{};
    ServerCore core{};
    StandInBroker broker;
    std::unique_ptr<ddhtest::StandInDdh> ddh;
    LevelScope level{NthConnLinkSupport_level, 14};
    kvxtest::NetTraceCapture trace;
};

TEST_F(NthConnDeviceTest, AnEncryptedDeviceReachesTheBrokerAndExchangesFrames)
{
    addBroker();
    connectDdh();
    ReferenceDevice device(kId, kPassword);
    DeviceSocket socket(w.port);
    keyExchange(socket, device);
    EXPECT_NE(ddh->requests.at(0).find(":command (verifyDeviceId)"), std::string::npos);

    // The endian message comes first, then the broker's session opens with
    // the init message carrying the handler's ids and the device's address.
    EXPECT_EQ(nextFrame(socket, device), Bytes({1, 0, 0, 0, 0, 0, 0, 2}));
    ASSERT_TRUE(run([&] { return broker.plug.received.size() == 1; }));
    EXPECT_EQ(broker.sessions, 1);
    const Bytes init(broker.plug.received[0].begin(), broker.plug.received[0].end());
    ASSERT_EQ(init.size(), 70u);
    // 'r' (22,10); arguments from byte 39: 1, 0, domain, device, 0, time,
    // first connection, kind, address.
    EXPECT_EQ(init[17], 'r');
    EXPECT_EQ(init[30], 10);
    EXPECT_EQ((init[32] << 8) | init[33], 22);
    EXPECT_EQ(rd32(init, 44), 5u);
    EXPECT_EQ(rd32(init, 48), 7u);
    EXPECT_EQ(init[57], 1) << "first connection";
    EXPECT_EQ(rd32(init, 58), 0u) << "kind";
    EXPECT_EQ(rd32(init, 62), 0x7F000001u);

    // Heartbeat: opcode 2 up is answered with opcode 5.
    socket.send(device.dataFrame(be32(0x02000000)));
    EXPECT_EQ(nextFrame(socket, device), be32(0x05000000));

    // A device-protocol message reaches the service; its answer comes back
    // with the 20-byte prefix.
    const Bytes body = {'h', 'e', 'l', 'l', 'o', '-', 'b', 'v', 'p', '!'};
    socket.send(device.dataFrame(cat(be32(0x04000000), body)));
    ASSERT_TRUE(run([&] { return broker.plug.received.size() == 2; }));
    EXPECT_EQ(broker.plug.received[1], std::string(body.begin(), body.end()));
    PlugBuff answer = kvxtest::heapBuff("answer");
    ASSERT_EQ(netPlugSendData(broker.plug.ep, &answer), 0);
    netPlugReleaseBuff(&answer);
    const Bytes down = nextFrame(socket, device);
    ASSERT_EQ(down.size(), 26u);
    EXPECT_EQ(Bytes(down.begin(), down.begin() + 12), cat(be32(0x04000000), cat(be32(0), be32(0x06000000))));
    EXPECT_EQ(rd32(down, 16), 1u) << "the plug's channel 1";
    EXPECT_EQ(Bytes(down.begin() + 20, down.end()), Bytes({'a', 'n', 's', 'w', 'e', 'r'}));
}

// A completed key exchange alone proves nothing (a recorded one can be
// replayed): the broker hears of the device only with its first frame,
// which the link has checked. The endian message goes out at once, so a
// device that waits for it before it speaks is served too.
TEST_F(NthConnDeviceTest, TheBrokerHearsOfAnEncryptedDeviceOnlyWithItsFirstFrame)
{
    addBroker();
    connectDdh();
    ReferenceDevice device(kId, kPassword);
    DeviceSocket socket(w.port);
    keyExchange(socket, device, false);
    EXPECT_EQ(nextFrame(socket, device), Bytes({1, 0, 0, 0, 0, 0, 0, 2}));
    // Heartbeats of the session layer may come and go; the broker's session
    // waits for the device.
    w.net.turns(50);
    EXPECT_EQ(broker.sessions, 0);
    EXPECT_TRUE(broker.plug.received.empty());
    // Its first frame is a device-protocol message: the init goes first.
    const Bytes body = {'h', 'e', 'l', 'l', 'o'};
    socket.send(device.dataFrame(cat(be32(0x04000000), body)));
    ASSERT_TRUE(run([&] { return broker.plug.received.size() == 2; }));
    EXPECT_EQ(broker.sessions, 1);
    EXPECT_EQ(broker.plug.received[0].size(), 70u);
    EXPECT_EQ(broker.plug.received[1], std::string(body.begin(), body.end()));
    // A later ready frame sends neither the endian message nor the init again.
    socket.send(device.dataFrame(Bytes({1, 0, 0, 0})));
    socket.send(device.dataFrame(be32(0x02000000)));
    EXPECT_EQ(nextFrame(socket, device), be32(0x05000000));
    EXPECT_EQ(broker.plug.received.size(), 2u);
    EXPECT_EQ(broker.sessions, 1);
}

// Both directions of the link share its keys, so the server's first frame
// (the endian message) sent back passes the link's check; but it is the
// server's own, not the device's: the link ends and the broker never hears
// of it.
TEST_F(NthConnDeviceTest, TheServersOwnFirstFrameSentBackEndsTheLink)
{
    addBroker();
    connectDdh();
    ReferenceDevice device(kId, kPassword);
    DeviceSocket socket(w.port);
    keyExchange(socket, device, false);
    Bytes first;
    ASSERT_TRUE(run([&] { return socket.receive(&first); }));
    socket.send(first);
    EXPECT_TRUE(run([&] {
        Bytes more;
        while (socket.receive(&more)) {
        }
        return socket.closed;
    }));
    EXPECT_TRUE(trace.has("NTHCONN: SSP connection ends with cause 0\n"));
    EXPECT_EQ(broker.sessions, 0);
    EXPECT_TRUE(broker.plug.received.empty());
}

TEST_F(NthConnDeviceTest, WithoutTheBrokerServiceTheLinkEnds)
{
    // A broker that refuses the session: the session layer answers the
    // initiate with a disconnect, which ends the device link with cause 73.
    broker.refuse = true;
    addBroker();
    connectDdh();
    ReferenceDevice device(kId, kPassword);
    DeviceSocket socket(w.port);
    keyExchange(socket, device);
    EXPECT_EQ(nextFrame(socket, device), Bytes({1, 0, 0, 0, 0, 0, 0, 2}));
    Bytes frame;
    ASSERT_TRUE(run([&] {
        socket.receive(&frame);
        return socket.closed;
    }));
    EXPECT_TRUE(trace.has("NTHCONN: SSP connection ends with cause 73\n"));
}

TEST_F(NthConnDeviceTest, WithNoServiceOfThatNameTheDiagnosticIsOnlyLogged)
{
    connectDdh();
    ReferenceDevice device(kId, kPassword);
    DeviceSocket socket(w.port);
    keyExchange(socket, device);
    EXPECT_EQ(nextFrame(socket, device), Bytes({1, 0, 0, 0, 0, 0, 0, 2}));
    ASSERT_TRUE(run([&] {
        return trace.has("NTHCONN: Nthconn received BVP CSP disgnostic msg Unable to find "
                         "service 'DeviceBroker'");
    }));
    socket.send(device.dataFrame(be32(0x02000000)));
    EXPECT_EQ(nextFrame(socket, device), be32(0x05000000));
    EXPECT_FALSE(socket.closed);
}

TEST_F(NthConnDeviceTest, APlainDeviceGetsTheEndianMessageButNeverTheBroker)
{
    addBroker();
    auto raw = cmtest::RawConn::connectTo(w.port);
    raw->sendPet(PET_DEVICE_PLAIN);
    raw->sendFrame(std::string("\x01\0\0\0", 4));
    ASSERT_TRUE(run([&] {
        raw->poll();
        return !raw->frames.empty();
    }));
    EXPECT_EQ(raw->frames.front(), std::string("\x01\0\0\0\0\0\0\x02", 8));
    // No plug below can tell who the device is: no session is opened.
    EXPECT_TRUE(trace.has("NTHCONN: bvNthConnSendInitMsgToDevBrocker entry for SSP connection\n"));
    EXPECT_EQ(broker.sessions, 0);
    EXPECT_EQ(w.stat(PET_DEVICE_PLAIN, &PetEntry::connectcount), 1u);
    // The failed init leaves the link reading: its heartbeat is answered.
    raw->sendFrame(std::string("\x02\0\0\0", 4));
    ASSERT_TRUE(run([&] {
        raw->poll();
        return raw->frames.size() > 1;
    }));
    EXPECT_EQ(raw->frames.back(), std::string("\x05\0\0\0", 4));
    EXPECT_TRUE(trace.has("NTHCONN: BVP call to bvNthConnSendInitMsgtoDevBroker returned error\n"));
}

} // namespace
