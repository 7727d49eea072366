// Plain device links (no link encryption) over loopback TCP: the connection
// manager's device PET builds the stack with incomingDeviceConnection, the
// session layer binds it, and a raw socket speaks the device frames as the
// frame tables give them. The scheduler runs on a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "server/conn_mgr_test_support.h"
#include "server/nthconn_plug.h"

namespace {

using cmtest::RawConn;
using cmtest::World;

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

const std::string kReady = bytes({1, 0, 0, 0});
const std::string kHeartbeat = bytes({2, 0, 0, 0});
const std::string kHeartbeatReply = bytes({5, 0, 0, 0});
const std::string kEndian = bytes({1, 0, 0, 0, 0, 0, 0, 2});
constexpr uint64_t kSecond = 1000000;

class PlainLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        arg.ioScheduler = w.net.sched;
        arg.keyLength = 128;
        // The session layer's default heartbeat: its own connect set-up
        // timeout is 25 watchdog periods away.
        arg.transportTimeout = 1;
        PetConfig cfg{PET_DEVICE_PLAIN, PET_FLAG_ENABLED, incomingDeviceConnection, &arg};
        ASSERT_EQ(connectionMgrConfigureProtocol(w.mgr, &cfg), 0);
    }
    void TearDown() override { bvNthConnSetReadyTimeout(0); }

    // Devices that sent the plain tag, bound as transports.
    std::vector<RawConn *> plainDevices(size_t n)
    {
        std::vector<RawConn *> devices;
        for (size_t i = 0; i < n; i++) {
            devices.push_back(w.client());
            devices.back()->sendPet(PET_DEVICE_PLAIN);
        }
        const uint32_t before = w.stat(PET_DEVICE_PLAIN, &PetEntry::connectsever);
        EXPECT_TRUE(w.runUntil([&] {
            return w.stat(PET_DEVICE_PLAIN, &PetEntry::connectsever) >= before + n;
        }));
        return devices;
    }
    bool frames(RawConn *device, size_t n)
    {
        return w.runUntil([&] { return device->frames.size() >= n || device->closed; });
    }
    // The device's heartbeat is answered with a heartbeat reply (the
    // session layer may send heartbeats of its own meanwhile).
    void heartbeatAnswered(RawConn *device)
    {
        auto replies = [device] {
            return std::count(device->frames.begin(), device->frames.end(), kHeartbeatReply);
        };
        const auto had = replies();
        device->sendFrame(kHeartbeat);
        EXPECT_TRUE(w.runUntil([&] { return replies() > had || device->closed; }));
        EXPECT_FALSE(device->closed);
        EXPECT_EQ(replies(), had + 1);
    }

    World w;
    DevicePetArg arg{};
    LevelScope level{NthConnLinkSupport_level, 14};
    kvxtest::NetTraceCapture trace;
};

// Whatever a plain device sends before its ready frame, the link goes on
// reading: the ready frame gets the byte-order message and heartbeats are
// answered.
TEST_F(PlainLinkTest, EarlyFramesLeaveTheLinkReading)
{
    const std::string hello = bytes({4, 0, 0, 0, 0x01, 0, 0, 0, 9, 'b', 'v', 'p', 'h', 'e', 'l', 'l', 'o'});
    const std::vector<std::string> early = {
        kHeartbeat,
        hello,
        kHeartbeatReply,
        bytes({3, 0, 0, 0}) + "threat flow",
        bytes({9, 0xA, 0xB, 0xC}) + "kxp threat flow",
        bytes({7, 0, 0, 0}),
        bytes({0, 0, 0, 0}) + "x",
        bytes({6, 1, 2, 3}),
        bytes({8, 0, 0, 0}),
        bytes({255, 0, 0, 0}),
        bytes({2, 0}),
    };
    const std::vector<RawConn *> devices = plainDevices(early.size());
    for (size_t i = 0; i < early.size(); i++) {
        SCOPED_TRACE(testing::Message() << "first frame opcode " << static_cast<int>(early[i][0]));
        RawConn *device = devices[i];
        device->sendFrame(early[i]);
        device->sendFrame(early[i]);
        device->sendFrame(kReady);
        ASSERT_TRUE(frames(device, 1));
        ASSERT_FALSE(device->closed);
        EXPECT_EQ(device->frames.front(), kEndian);
        heartbeatAnswered(device);
    }
    EXPECT_FALSE(trace.has("Data lost , no input receive queue\n"));
    EXPECT_FALSE(trace.has("NetPlug Sender failed to obey data transfer state\n"));
}

// A plain link whose device has not sent its ready frame within the time an
// encrypted device gets for its key exchange is ended; one that has sent
// it stays.
TEST_F(PlainLinkTest, ALinkWithoutItsReadyFrameEndsAtTheSetUpLimit)
{
    const std::vector<RawConn *> devices = plainDevices(4);
    RawConn *tagOnly = devices[0];
    RawConn *heartbeatFirst = devices[1];
    RawConn *helloFirst = devices[2];
    RawConn *ready = devices[3];
    heartbeatFirst->sendFrame(kHeartbeat);
    helloFirst->sendFrame(bytes({4, 0, 0, 0}) + "hello");
    ready->sendFrame(kReady);
    ASSERT_TRUE(frames(ready, 1));
    EXPECT_EQ(ready->frames.front(), kEndian);

    w.advance(30 * kSecond);
    for (RawConn *device : devices) {
        EXPECT_FALSE(device->closed);
    }
    EXPECT_EQ(w.stat(PET_DEVICE_PLAIN, &PetEntry::connectcount), 4u);

    w.advance(31 * kSecond);
    for (RawConn *device : {tagOnly, heartbeatFirst, helloFirst}) {
        EXPECT_TRUE(w.runUntil([&] { return device->closed; }));
    }
    EXPECT_TRUE(trace.has("NTHCONN: plain device link sent no ready frame within 60 s, "
                          "disconnecting\n"));
    EXPECT_TRUE(trace.has("NTHCONN: SSP connection ends with cause 11\n"));
    EXPECT_TRUE(w.runUntil([&] { return w.stat(PET_DEVICE_PLAIN, &PetEntry::connectcount) == 1; }));
    heartbeatAnswered(ready);
}

// The limit is a setting, so a test need not wait a minute; it holds for
// links accepted after the change.
TEST_F(PlainLinkTest, TheSetUpLimitIsASetting)
{
    bvNthConnSetReadyTimeout(2 * kSecond);
    RawConn *silent = plainDevices(1)[0];
    w.advance(3 * kSecond);
    EXPECT_TRUE(w.runUntil([&] { return silent->closed; }));
    EXPECT_TRUE(trace.has("NTHCONN: plain device link sent no ready frame within 2 s, "
                          "disconnecting\n"));

    bvNthConnSetReadyTimeout(0);
    RawConn *later = plainDevices(1)[0];
    w.advance(3 * kSecond);
    later->sendFrame(kReady);
    ASSERT_TRUE(frames(later, 1));
    EXPECT_FALSE(later->closed);
    EXPECT_EQ(later->frames.front(), kEndian);
}

} // namespace
