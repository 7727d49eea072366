// Plain device links (no link encryption) through the server program: once
// the simulated DDH has started the broker, a raw socket sends the plain
// device tag and device frames as the frame tables give them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/sim/server_process.h"
#include "tools/sim/sim_device.h"
#include "tools/sim/sim_suite_peer.h"

namespace {

using namespace simpeer;

const char *const kServer = KVX_SERVER_BINARY;
constexpr uint32_t kDdhPet = 0x84000401;

const Bytes kReady = {1, 0, 0, 0};
const Bytes kHeartbeat = {2, 0, 0, 0};
const Bytes kHeartbeatReply = {5, 0, 0, 0};
const Bytes kEndian = {1, 0, 0, 0, 0, 0, 0, 2};

class PlainDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        const int probe = listenOn(7800);
        if (probe < 0) {
            GTEST_SKIP() << "port 7800 is held by another program";
        }
        close(probe);
        port = freePort();
        ASSERT_TRUE(spawnServer(child, kServer, root.dir, root.top, {std::to_string(port)}));
        ASSERT_TRUE(child.saw("Processing...", 30)) << child.out;
        // The device tags are enabled once DDH's broker session is there.
        ddh = std::make_unique<SimSuitePeer>(port, kDdhPet);
        ddh->open("DeviceBroker", bvpBuild('p', 3, 22, 5,
                                           {snArg(""), intArg(0), intArg(0), intArg(0), intArg(7)}));
        ASSERT_TRUE(pump([&] { return child.out.find("kvx Adapter started successfully") !=
                                      std::string::npos; }))
            << child.out;
    }

    bool pump(const std::function<bool()> &done, int seconds = 20)
    {
        return waitFor(
            [&] {
                ddh->poll();
                child.drain();
                return done();
            },
            seconds);
    }
    // The next frame the server sends the device.
    bool next(DeviceSocket &device, Bytes *frame)
    {
        return pump([&] { return device.receive(frame) || device.closed; }) && !device.closed;
    }

    ServerRoot root;
    ServerChild child;
    int port = 0;
    std::unique_ptr<SimSuitePeer> ddh;
};

// Whatever the device sends before its ready frame, the server goes on
// reading the link: the ready frame gets the byte-order message and the
// device's heartbeats are answered.
TEST_F(PlainDevice, EarlyFramesLeaveTheLinkReading)
{
    const std::vector<Bytes> early = {
        kHeartbeat,
        {4, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'},
        kHeartbeatReply,
        {3, 0, 0, 0, 't', 'f'},
        {9, 0, 0, 1, 'k', 'x', 'p'},
    };
    for (const Bytes &first : early) {
        SCOPED_TRACE(testing::Message() << "first frame opcode " << static_cast<int>(first[0]));
        DeviceSocket device(port);
        const std::string tag = be32(DEVICE_PET_PLAIN);
        device.send(Bytes(tag.begin(), tag.end()));
        device.send(first);
        device.send(kReady);
        Bytes frame;
        ASSERT_TRUE(next(device, &frame)) << child.out;
        EXPECT_EQ(frame, kEndian);
        // Heartbeats of the server's own may come first.
        device.send(kHeartbeat);
        do {
            ASSERT_TRUE(next(device, &frame)) << child.out;
        } while (frame == kHeartbeat);
        EXPECT_EQ(frame, kHeartbeatReply);
    }
    child.drain();
    EXPECT_EQ(child.out.find("Data lost , no input receive queue"), std::string::npos);
    EXPECT_EQ(child.out.find("NetPlug Sender failed to obey data transfer state"),
              std::string::npos);
}

} // namespace
