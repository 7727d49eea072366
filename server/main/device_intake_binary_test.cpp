// Device intake through the server program: the simulated DDH on its server
// PET opens the broker's session, devices come in on their PET through the
// encrypting link, and requests and answers travel between them.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/sim/server_process.h"
#include "tools/sim/sim_device.h"
#include "tools/sim/sim_suite_peer.h"

namespace {

using namespace simpeer;

const char *const kServer = KVX_SERVER_BINARY;
constexpr uint32_t kDdhPet = 0x84000401;
constexpr int32_t kDomain = 5;
const std::string kDown = "Device is either down or never connected";

// How many times what occurs in text.
size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

const std::string kEnded = "NTHCONN: SSP connection ends with cause ";
const std::string kTunnel = "successfully established secure SSP tunnel";
const Bytes kCryptoPet = {0x81, 0x00, 0x01, 0x02};

std::string ddhInit()
{
    return bvpBuild('p', 3, 22, 5, {snArg(""), intArg(0), intArg(0), intArg(0), intArg(7)});
}

class Intake : public ::testing::Test {
protected:
    void SetUp() override
    {
        const int probe = listenOn(7800);
        if (probe < 0) {
            GTEST_SKIP() << "port 7800 is held by another program";
        }
        close(probe);
        port = freePort();
        ASSERT_TRUE(spawnServer(child, kServer, root.dir, root.top, {std::to_string(port)}, env));
        ASSERT_TRUE(child.saw("Processing...", 30)) << child.out;
    }

    // Polls every peer until done holds.
    bool pump(const std::function<bool()> &done, int seconds = 20)
    {
        return waitFor(
            [&] {
                for (auto &p : peers) {
                    p->poll();
                }
                for (auto &d : devices) {
                    d->poll();
                }
                child.drain();
                return done();
            },
            seconds);
    }

    SimSuitePeer *peer(uint32_t pet)
    {
        peers.push_back(std::make_unique<SimSuitePeer>(port, pet));
        return peers.back().get();
    }

    // DDH's link and its broker session, answered.
    uint32_t connectDdh()
    {
        ddh = peer(kDdhPet);
        ddh->keyStore = true;
        const uint32_t s = ddh->open("DeviceBroker", ddhInit());
        EXPECT_TRUE(pump([&] { return !ddh->session(s)->data.empty(); })) << child.out;
        return s;
    }

    // A device DDH's key store knows, with its one-time password.
    SimDevice *device(int32_t deviceId)
    {
        Bytes id(21, 0);
        id[0] = 0x5A;
        id[20] = static_cast<uint8_t>(deviceId);
        devices.push_back(std::make_unique<SimDevice>(id, "s3cret!!"));
        DeviceKeys keys;
        keys.domainId = kDomain;
        keys.deviceId = static_cast<uint32_t>(deviceId);
        keys.otp = "s3cret!!";
        ddh->devices[clientIdHex(id)] = keys;
        return devices.back().get();
    }

    // Connects the device and passes its hello; false when it got no root
    // virtual system.
    bool admit(SimDevice *dev, const std::string &serial)
    {
        dev->connect(port);
        if (!pump([&] { return dev->configured() || dev->closed(); })) {
            return false;
        }
        dev->sendBvp(dev->hello(serial));
        return pump([&] { return !dev->bvp.empty() || dev->closed(); }) && !dev->bvp.empty();
    }

    size_t requestsFor(const std::string &service, const std::string &command)
    {
        size_t n = 0;
        for (const auto &r : ddh->requests) {
            n += r.first == service && r.second.find(":command (" + command + ")") != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // DDH's next request for the device reaches it, and its link is up.
    void stillReached(SimDevice *dev, uint32_t ds, int32_t deviceId, uint32_t requestId)
    {
        const std::string request =
            bvpBuild('p', requestId, 33, 1, {intArg(deviceId), intArg(kDomain), intArg(3)});
        const size_t seen = dev->bvp.size();
        ddh->send(ds, request);
        EXPECT_TRUE(pump([&] { return dev->bvp.size() > seen || dev->closed(); })) << child.out;
        EXPECT_FALSE(dev->closed());
        EXPECT_TRUE(dev->bvp.size() > seen && dev->bvp.back() == request);
    }

    // Connects the device twice, each time until DDH has its notice: its
    // first connection, then one with the stored keys. The session-key
    // message of the second, as recorded (and the first-connection message
    // of the first when asked for).
    Bytes recordSessionKeyMessage(SimDevice *dev, uint32_t ds, const std::string &serial,
                                  Bytes *firstConnection = nullptr)
    {
        const size_t notices = ddh->session(ds)->data.size();
        EXPECT_TRUE(admit(dev, serial)) << child.out;
        EXPECT_EQ(dev->keyMessages.size(), 2u);
        if (firstConnection != nullptr && !dev->keyMessages.empty()) {
            *firstConnection = dev->keyMessages[0];
        }
        at(ddh, ds, notices);
        const size_t disconnects = requestsFor("deviceDirectiveMgr", "deviceDisconnect");
        dev->close();
        EXPECT_TRUE(pump([&] {
            return requestsFor("deviceDirectiveMgr", "deviceDisconnect") > disconnects;
        })) << child.out;
        EXPECT_TRUE(admit(dev, serial)) << child.out;
        at(ddh, ds, notices + 1);
        EXPECT_EQ(dev->keyMessages.size(), 1u);
        return dev->keyMessages.empty() ? Bytes() : dev->keyMessages[0];
    }

    // Reads what the server sends until it closes the link.
    bool closedByServer(DeviceSocket &socket)
    {
        return pump([&] {
            Bytes ignored;
            while (socket.receive(&ignored)) {
            }
            return socket.closed;
        });
    }

    Bvp at(SimSuitePeer *p, uint32_t s, size_t n)
    {
        Bvp b;
        EXPECT_TRUE(pump([&] { return p->session(s)->data.size() > n; })) << child.out;
        if (p->session(s)->data.size() > n) {
            EXPECT_TRUE(bvpParse(p->session(s)->data[n], b));
        }
        return b;
    }

    ServerRoot root;
    ServerChild child;
    std::vector<std::string> env;  // of the server program
    int port = 0;
    std::vector<std::unique_ptr<SimSuitePeer>> peers;
    std::vector<std::unique_ptr<SimDevice>> devices;
    SimSuitePeer *ddh = nullptr;
};

TEST_F(Intake, DdhStartsTheBrokerAndAbsentDevicesGetTheErrorAnswer)
{
    const uint32_t ds = connectDdh();
    const Bvp init = at(ddh, ds, 0);
    EXPECT_EQ(init.group, 22);
    EXPECT_EQ(init.index, 5);
    EXPECT_TRUE(child.saw("kvx Adapter started successfully", 10)) << child.out;
    ddh->send(ds, bvpBuild('p', 4711, 33, 1, {intArg(99), intArg(kDomain), intArg(0)}));
    const Bvp down = at(ddh, ds, 1);
    EXPECT_EQ(down.pdu, 'q');
    EXPECT_EQ(down.group, 33);
    EXPECT_EQ(down.index, 1);
    EXPECT_EQ(down.requestId, 4711u);
    std::vector<Arg> a;
    ASSERT_TRUE(bvpArgs(down.args, "2222224", a));
    EXPECT_EQ(a[0].num, 99);
    EXPECT_EQ(a[1].num, kDomain);
    EXPECT_EQ(a[2].num, 4711);
    EXPECT_EQ(a[3].num, 0);
    EXPECT_EQ(a[4].num, 1);
    EXPECT_EQ(a[5].num, -99);
    EXPECT_EQ(a[6].text, kDown);
}

TEST_F(Intake, ADeviceComesInThroughTheKeyStoreAndDdhReachesIt)
{
    // Before DDH the device PET is closed.
    devices.push_back(std::make_unique<SimDevice>(Bytes(21, 1), "x"));
    SimDevice *before = devices.back().get();
    before->connect(port);
    ASSERT_TRUE(pump([&] { return before->closed(); })) << child.out;
    EXPECT_TRUE(child.saw("Protocol not enabled 81000102", 5)) << child.out;

    const uint32_t ds = connectDdh();
    ASSERT_TRUE(child.saw("kvx Adapter started successfully", 10)) << child.out;
    SimDevice *dev = device(7);
    ASSERT_TRUE(admit(dev, "SN7")) << child.out;
    EXPECT_TRUE(dev->firstConnection());
    EXPECT_EQ(requestsFor("deviceDirectiveManager", "verifyDeviceId"), 1u);
    EXPECT_EQ(requestsFor("deviceDirectiveManager", "saveDeviceConnInfo"), 1u);
    EXPECT_FALSE(ddh->devices.begin()->second.ourPrivate.empty());
    EXPECT_EQ(requestsFor("deviceDirectiveManager", "device1stConn"), 1u);
    EXPECT_EQ(requestsFor("deviceDirectiveManager", "device1stConn_2ndStage"), 1u);
    // The endian message came first; then the root virtual system.
    ASSERT_FALSE(dev->frames.empty());
    EXPECT_EQ(dev->frames[0], std::string("\x01\x00\x00\x00\x00\x00\x00\x02", 8));
    Bvp root;
    ASSERT_TRUE(bvpParse(dev->bvp[0], root));
    EXPECT_EQ(root.group, 29);
    EXPECT_EQ(root.index, 8);
    std::vector<Arg> row;
    ASSERT_TRUE(bvpArgs(root.args, "7422", row, true));
    EXPECT_EQ(row[0].text, "SN7");
    EXPECT_EQ(row[1].text, "root");
    EXPECT_EQ(row[2].num, 7);
    EXPECT_EQ(row[3].num, kDomain);
    const Bvp notice = at(ddh, ds, 1);
    EXPECT_EQ(notice.pdu, 'p');
    EXPECT_EQ(notice.group, 22);
    EXPECT_GT(notice.requestId, 200u);

    // DDH's request reaches the device and the answer returns unchanged; an
    // answer in another device's name does not.
    const std::string request = bvpBuild('p', 901, 33, 1, {intArg(7), intArg(kDomain), intArg(3)});
    ddh->send(ds, request);
    ASSERT_TRUE(pump([&] { return dev->bvp.size() > 1; })) << child.out;
    EXPECT_EQ(dev->bvp[1], request);
    const std::string answer = bvpBuild('q', 901, 33, 1,
                                        {intArg(7), intArg(kDomain), intArg(901), intArg(0), intArg(1), intArg(0), strArg("ok")});
    dev->sendBvp(bvpBuild('q', 901, 33, 1,
                          {intArg(8), intArg(kDomain), intArg(901), intArg(0), intArg(1), intArg(0), strArg("no")}));
    dev->sendBvp(answer);
    ASSERT_TRUE(pump([&] { return ddh->session(ds)->data.size() > 2; })) << child.out;
    EXPECT_EQ(ddh->session(ds)->data[2], answer);

    // Its close is reported; it comes back with the stored keys.
    dev->close();
    ASSERT_TRUE(pump([&] { return requestsFor("deviceDirectiveMgr", "deviceDisconnect") == 1; })) << child.out;
    ASSERT_TRUE(admit(dev, "SN7")) << child.out;
    EXPECT_FALSE(dev->firstConnection());
    EXPECT_EQ(requestsFor("deviceDirectiveManager", "deviceNthConnection"), 1u);
    EXPECT_EQ(requestsFor("deviceDirectiveManager", "saveDeviceConnInfo"), 1u);
}

TEST_F(Intake, RebootDeleteAndAbsentDevices)
{
    const uint32_t ds = connectDdh();
    ASSERT_TRUE(child.saw("kvx Adapter started successfully", 10)) << child.out;
    SimDevice *dev = device(9);
    ASSERT_TRUE(admit(dev, "SN9")) << child.out;
    at(ddh, ds, 1);
    // A reboot: passed on; the device's return is answered once.
    const std::string reboot = bvpBuild('p', 950, 33, 2, {intArg(9), intArg(kDomain), intArg(0)});
    ddh->send(ds, reboot);
    ASSERT_TRUE(pump([&] { return dev->bvp.size() > 1; })) << child.out;
    EXPECT_EQ(dev->bvp[1], reboot);
    dev->close();
    ASSERT_TRUE(admit(dev, "SN9")) << child.out;
    const Bvp back = at(ddh, ds, 2);
    EXPECT_EQ(back.pdu, 'q');
    EXPECT_EQ(back.group, 33);
    EXPECT_EQ(back.requestId, 950u);
    std::vector<Arg> a;
    ASSERT_TRUE(bvpArgs(back.args, "2224", a));
    EXPECT_EQ(a[3].text, "Reboot Success");
    const Bvp connected = at(ddh, ds, 3);
    EXPECT_EQ(connected.group, 22);
    // Delete: the link closes and later requests get the error answer.
    ddh->send(ds, bvpBuild('r', 951, 34, 2, {intArg(9), intArg(kDomain)}));
    ASSERT_TRUE(pump([&] { return dev->closed(); })) << child.out;
    ddh->send(ds, bvpBuild('p', 952, 33, 1, {intArg(9), intArg(kDomain), intArg(0)}));
    const Bvp down = at(ddh, ds, 4);
    EXPECT_EQ(down.requestId, 952u);
    ASSERT_TRUE(bvpArgs(down.args, "2222224", a));
    EXPECT_EQ(a[5].num, -99);
    EXPECT_EQ(a[6].text, kDown);
    size_t reboots = 0;
    for (const auto &m : ddh->session(ds)->data) {
        reboots += m.find("Reboot Success") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(reboots, 1u);
}

// A connected device's key-exchange messages, recorded and replayed on new
// links: its session-key message runs the exchange (it is the device's own
// signature) but is never taken for the device, not even with the server's
// own first frame sent back (it checks: both directions share the link's
// keys), and its first-connection message is refused while DDH holds its
// keys. The device's link stays up, DDH hears of no disconnect, and its
// next requests still reach the device.
TEST_F(Intake, ReplayedKeyExchangeMessagesLeaveTheConnectedDeviceAlone)
{
    const uint32_t ds = connectDdh();
    ASSERT_TRUE(child.saw("kvx Adapter started successfully", 10)) << child.out;
    SimDevice *dev = device(12);
    Bytes firstConnection;
    const Bytes sessionKey = recordSessionKeyMessage(dev, ds, "SN12", &firstConnection);
    ASSERT_EQ(firstConnection.size(), 558u);
    ASSERT_EQ(sessionKey.size(), 1052u);
    const std::string keys = ddh->devices.begin()->second.ourPrivate;
    ASSERT_FALSE(keys.empty());

    size_t endsBefore = 0;
    {
        // The session-key message: the exchange runs, nothing more.
        DeviceSocket replayer(port);
        replayer.send(kCryptoPet);
        replayer.send(sessionKey);
        Bytes reply;
        ASSERT_TRUE(pump([&] { return replayer.receive(&reply) || replayer.closed; })) << child.out;
        EXPECT_EQ(reply.size(), 1032u);
        stillReached(dev, ds, 12, 991);
        child.drain();
        endsBefore = occurrences(child.out, kEnded);
    }
    // The replayer leaves: only its own link ends.
    ASSERT_TRUE(pump([&] { return occurrences(child.out, kEnded) > endsBefore; })) << child.out;
    stillReached(dev, ds, 12, 992);
    {
        // The session-key message, then the server's first frame (the
        // byte-order message) sent back unchanged: the link ends there.
        child.drain();
        const size_t tunnels = occurrences(child.out, kTunnel);
        DeviceSocket replayer(port);
        replayer.send(kCryptoPet);
        replayer.send(sessionKey);
        Bytes ack;
        Bytes first;
        ASSERT_TRUE(pump([&] { return replayer.receive(&ack) || replayer.closed; })) << child.out;
        ASSERT_EQ(ack.size(), 1032u);
        ASSERT_TRUE(pump([&] { return replayer.receive(&first) || replayer.closed; })) << child.out;
        ASSERT_EQ(first.size(), 28u + 16u);
        replayer.send(first);
        EXPECT_TRUE(closedByServer(replayer)) << child.out;
        EXPECT_TRUE(child.saw("Data frame is one this side sent", 5)) << child.out;
        stillReached(dev, ds, 12, 993);
        child.drain();
        EXPECT_EQ(occurrences(child.out, kTunnel), tunnels);
    }
    {
        // The first-connection message: DDH answers with the stored keys
        // only, so the password check fails (result 3).
        DeviceSocket replayer(port);
        replayer.send(kCryptoPet);
        replayer.send(firstConnection);
        Bytes reply;
        ASSERT_TRUE(pump([&] { return replayer.receive(&reply) || replayer.closed; })) << child.out;
        ASSERT_EQ(reply.size(), 538u);
        EXPECT_EQ(reply[2] << 8 | reply[3], 3);
        stillReached(dev, ds, 12, 994);
    }
    EXPECT_EQ(requestsFor("deviceDirectiveMgr", "deviceDisconnect"), 1u);
    EXPECT_EQ(requestsFor("deviceDirectiveManager", "saveDeviceConnInfo"), 1u);
    EXPECT_EQ(ddh->devices.begin()->second.ourPrivate, keys);
    EXPECT_FALSE(dev->closed());
    child.drain();
    EXPECT_EQ(child.out.find("runtime error"), std::string::npos);
    EXPECT_EQ(child.out.find("Sanitizer"), std::string::npos);
}

// A device that says it is ready as soon as the key exchange ends, its first
// frame crossing the server's byte-order message on the wire, is served, on
// its first connection and with its stored keys.
TEST_F(Intake, ADeviceWhoseFirstFrameCrossesTheByteOrderMessageIsServed)
{
    const uint32_t ds = connectDdh();
    ASSERT_TRUE(child.saw("kvx Adapter started successfully", 10)) << child.out;
    SimDevice *dev = device(14);
    dev->readyAtOnce = true;
    for (uint32_t round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(admit(dev, "SN14")) << child.out;
        EXPECT_EQ(dev->firstConnection(), round == 0);
        ASSERT_FALSE(dev->frames.empty());
        EXPECT_EQ(dev->frames[0], std::string("\x01\x00\x00\x00\x00\x00\x00\x02", 8));
        stillReached(dev, ds, 14, 995 + round);
        dev->close();
        ASSERT_TRUE(pump([&] {
            return requestsFor("deviceDirectiveMgr", "deviceDisconnect") == round + 1;
        })) << child.out;
    }
}

// The exchange timer is shortened for these tests; every device still
// finishes its exchange well within three of its periods.
class IntakeShortExchange : public Intake {
protected:
    IntakeShortExchange() { env = {"KVX_KEY_EXCHANGE_TICK_MS=2000"}; }
};

// A recorded session-key message replayed, then silence: the link ends as
// a stalled key exchange does, at the exchange timer's third tick, and the
// device's own link carries on.
TEST_F(IntakeShortExchange, ASilentReplayedLinkEndsAsAStalledExchange)
{
    const uint32_t ds = connectDdh();
    ASSERT_TRUE(child.saw("kvx Adapter started successfully", 10)) << child.out;
    SimDevice *dev = device(15);
    const Bytes sessionKey = recordSessionKeyMessage(dev, ds, "SN15");
    ASSERT_EQ(sessionKey.size(), 1052u);
    DeviceSocket replayer(port);
    replayer.send(kCryptoPet);
    replayer.send(sessionKey);
    Bytes ack;
    ASSERT_TRUE(pump([&] { return replayer.receive(&ack) || replayer.closed; })) << child.out;
    ASSERT_EQ(ack.size(), 1032u);
    EXPECT_TRUE(closedByServer(replayer)) << child.out;
    EXPECT_TRUE(child.saw("MTM Disconnecting key exchange timeout", 5)) << child.out;
    EXPECT_TRUE(child.saw(kEnded + "12\n", 5)) << child.out;
    stillReached(dev, ds, 15, 997);
    EXPECT_EQ(requestsFor("deviceDirectiveMgr", "deviceDisconnect"), 1u);
    child.drain();
    EXPECT_EQ(occurrences(child.out, kTunnel), 2u);
}

// Frames an authenticated device may send that no device frame reads as:
// after each, on a fresh link per row, the link either answers its next
// heartbeat and carries a DDH request and its answer, or it is closed with
// a cause. It is never left open and silent.
TEST_F(Intake, UnreadableDeviceFramesNeverLeaveTheLinkOpenAndSilent)
{
    const uint32_t ds = connectDdh();
    ASSERT_TRUE(child.saw("kvx Adapter started successfully", 10)) << child.out;
    struct Row {
        std::string name;
        std::string payload;
    };
    std::vector<Row> rows = {
        {"empty", ""},
        {"one byte", std::string("\x04", 1)},
        {"three bytes", std::string("\x04\0\0", 3)},
        {"three bytes heartbeat", std::string("\x02\0\0", 3)},
        {"opcode 0", std::string("\0\0\0\0", 4)},
        {"opcode 0 with a body", std::string("\0\0\0\0abcdef", 10)},
        {"device message, empty", std::string("\x04\0\0\0", 4)},
        {"device message, one byte", std::string("\x04\0\0\0\x01", 5)},
        {"threat flow, empty", std::string("\x03\0\0\0", 4)},
        {"KXP threat flow, empty", std::string("\x09\0\0\0", 4)},
    };
    for (int op : {6, 7, 8, 10, 11, 12, 127, 128, 255}) {
        rows.push_back({"opcode " + std::to_string(op), std::string{static_cast<char>(op), 0, 0, 0} + "body"});
    }
    rows.push_back({"opcode 6 alone", std::string("\x06\0\0\0", 4)});
    std::mt19937 random(49);
    for (int i = 0; i < 6; i++) {
        std::string bytes(1 + random() % 64, '\0');
        for (char &b : bytes) {
            b = static_cast<char>(random());
        }
        rows.push_back({"random " + std::to_string(i), bytes});
    }

    auto heartbeatReplies = [](const SimDevice *dev) {
        size_t n = 0;
        for (const std::string &f : dev->frames) {
            n += static_cast<uint8_t>(f[0]) == DEV_OP_HEARTBEAT_REPLY ? 1 : 0;
        }
        return n;
    };
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].name);
        const auto deviceId = static_cast<int32_t>(100 + i);
        SimDevice *dev = device(deviceId);
        ASSERT_TRUE(admit(dev, "SNM" + std::to_string(deviceId))) << child.out;
        child.drain();
        const size_t endsBefore = occurrences(child.out, kEnded);
        dev->sendPayload(rows[i].payload);
        const size_t replies = heartbeatReplies(dev);
        dev->sendFrame(DEV_OP_HEARTBEAT, "");
        if (!pump([&] { return heartbeatReplies(dev) > replies || dev->closed(); }, 10)) {
            ADD_FAILURE() << "open and silent after the frame";
            dev->close();
            continue;
        }
        if (dev->closed()) {
            EXPECT_TRUE(pump([&] { return occurrences(child.out, kEnded) > endsBefore; }, 5))
                << "closed without a cause";
            continue;
        }
        const auto id = static_cast<uint32_t>(5000 + i);
        const std::string request = bvpBuild('p', id, 33, 1, {intArg(deviceId), intArg(kDomain), intArg(3)});
        const size_t seen = dev->bvp.size();
        ddh->send(ds, request);
        ASSERT_TRUE(pump([&] { return dev->bvp.size() > seen; })) << "DDH's request did not arrive";
        EXPECT_EQ(dev->bvp.back(), request);
        const std::string answer = bvpBuild('q', id, 33, 1,
                                            {intArg(deviceId), intArg(kDomain), intArg(static_cast<int32_t>(id)),
                                             intArg(0), intArg(1), intArg(0), strArg("ok")});
        dev->sendBvp(answer);
        EXPECT_TRUE(pump([&] {
            const auto &data = ddh->session(ds)->data;
            return std::find(data.begin(), data.end(), answer) != data.end();
        })) << "the answer did not come back";
        dev->close();
    }
    child.drain();
    EXPECT_NE(child.out.find("NTHCONN: short BVP frame from the device (0 bytes)"), std::string::npos);
    EXPECT_NE(child.out.find("NTHCONN: bogus bvNthConnPlug BVP state 2"), std::string::npos);
    EXPECT_EQ(child.out.find("runtime error"), std::string::npos);
    EXPECT_EQ(child.out.find("Sanitizer"), std::string::npos);
}


// One device stops reading while DDH sends it large requests. The broker
// waits once for it, then queues for it without waiting again, so DDH's
// request to another device that follows them is relayed before a second
// ten-second wait could have ended; what the stalled device's backlog
// cannot hold is refused with DDH's error answer. When the device reads
// again every queued request reaches it, in order.
TEST_F(Intake, ADeviceThatStopsReadingHoldsUpNoOtherDevice)
{
    const uint32_t ds = connectDdh();
    ASSERT_TRUE(child.saw("kvx Adapter started successfully", 10)) << child.out;
    SimDevice *stalled = device(21);
    SimDevice *other = device(22);
    ASSERT_TRUE(admit(stalled, "SN21")) << child.out;
    ASSERT_TRUE(admit(other, "SN22")) << child.out;
    at(ddh, ds, 2);
    const size_t answersBefore = ddh->session(ds)->data.size();
    const size_t stalledBefore = stalled->bvp.size();

    // Polls DDH and the other device only: the stalled one reads nothing.
    // Sends the requests a batch at a time, as DDH's link takes them.
    constexpr uint32_t kRequests = 1800;
    constexpr uint32_t kFirstId = 20000;
    const std::string payload(30000, 'x');
    std::vector<std::string> requests;
    for (uint32_t i = 0; i + 1 < kRequests; i++) {
        requests.push_back(bvpBuild('p', kFirstId + i, 33, 1,
                                    {intArg(21), intArg(kDomain), intArg(static_cast<int32_t>(i)), bytesArg(payload)}));
    }
    // Last, a reboot: refused like the others before it, so never reported
    // done when the device comes back.
    const uint32_t rebootId = kFirstId + kRequests - 1;
    requests.push_back(bvpBuild('p', rebootId, 33, 2, {intArg(21), intArg(kDomain), intArg(0)}));
    const std::string toOther = bvpBuild('p', 30000, 33, 1, {intArg(22), intArg(kDomain), intArg(1)});
    const std::string waited = "CMDW message Queued DDH to Device 21 5";
    size_t sent = 0;
    using Clock = std::chrono::steady_clock;
    Clock::time_point firstQueued{};
    auto feed = [&] {
        if (sent <= kRequests && !ddh->pendingOutput()) {
            for (int i = 0; i < 20 && sent < kRequests; i++) {
                ddh->send(ds, requests[sent++]);
            }
            if (sent == kRequests) {
                ddh->send(ds, toOther);
                sent++;
            }
        }
        ddh->poll();
        other->poll();
        child.drain();
        if (firstQueued == Clock::time_point{} && child.out.find(waited) != std::string::npos) {
            firstQueued = Clock::now();
        }
    };
    const size_t otherBefore = other->bvp.size();
    ASSERT_TRUE(waitFor(
        [&] {
            feed();
            return other->bvp.size() > otherBefore;
        },
        120))
        << "the other device's request was not relayed";
    EXPECT_EQ(other->bvp.back(), toOther);
    ASSERT_NE(firstQueued, Clock::time_point{}) << "the stalled device's link never filled";
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - firstQueued);
    EXPECT_LT(after.count(), 20) << "a request waited again for the stalled device";

    // The refused requests get DDH's error answer, by request id.
    std::set<uint32_t> refused;
    auto collectRefusals = [&] {
        const auto &data = ddh->session(ds)->data;
        refused.clear();
        for (size_t i = answersBefore; i < data.size(); i++) {
            Bvp b;
            std::vector<Arg> a;
            if (!bvpParse(data[i], b) || b.pdu != 'q' || b.group != 33) {
                continue;
            }
            if (b.index == 2 && bvpArgs(b.args, "2224", a)) {
                EXPECT_EQ(a[2].num, -99);
                EXPECT_EQ(a[3].text, kDown);
            } else if (b.index == 1 && bvpArgs(b.args, "2222224", a)) {
                EXPECT_EQ(a[2].num, static_cast<int32_t>(b.requestId));
                EXPECT_EQ(a[5].num, -99);
                EXPECT_EQ(a[6].text, kDown);
            } else {
                ADD_FAILURE() << "answer " << b.requestId << " is not the error answer";
                continue;
            }
            EXPECT_EQ(a[0].num, 21);
            refused.insert(b.requestId);
        }
    };
    // The stalled device reads again: the rest arrive, in order.
    auto arrived = [&] { return stalled->bvp.size() - stalledBefore; };
    ASSERT_TRUE(waitFor(
        [&] {
            feed();
            stalled->poll();
            collectRefusals();
            return arrived() + refused.size() >= kRequests;
        },
        120))
        << arrived() << " arrived, " << refused.size() << " refused";
    EXPECT_FALSE(refused.empty());
    EXPECT_EQ(arrived() + refused.size(), static_cast<size_t>(kRequests));
    size_t next = stalledBefore;
    for (uint32_t i = 0; i < kRequests && next < stalled->bvp.size(); i++) {
        if (refused.count(kFirstId + i) == 0) {
            ASSERT_EQ(stalled->bvp[next++], requests[i]) << "request " << i;
        }
    }
    EXPECT_FALSE(stalled->closed());

    // The device comes back: DDH hears of its connection, but no reboot done.
    EXPECT_EQ(refused.count(rebootId), 1u);
    const size_t notices = ddh->session(ds)->data.size();
    stalled->close();
    ASSERT_TRUE(admit(stalled, "SN21")) << child.out;
    at(ddh, ds, notices);
    for (size_t i = notices; i < ddh->session(ds)->data.size(); i++) {
        EXPECT_EQ(ddh->session(ds)->data[i].find("Reboot Success"), std::string::npos);
    }
    child.drain();
    EXPECT_EQ(child.out.find("runtime error"), std::string::npos);
    EXPECT_EQ(child.out.find("Sanitizer"), std::string::npos);
}

} // namespace
