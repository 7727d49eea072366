// Device intake through the server program: the simulated DDH on its server
// PET opens the broker's session, devices come in on their PET through the
// encrypting link, and requests and answers travel between them.
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/sim/server_process.h"
#include "tools/sim/sim_suite_peer.h"

namespace {

using namespace simpeer;

const char *const kServer = KVX_SERVER_BINARY;
constexpr uint32_t kDdhPet = 0x84000401;
constexpr int32_t kDomain = 5;
const std::string kDown = "Device is either down or never connected";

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
        ASSERT_TRUE(spawnServer(child, kServer, root.dir, root.top, {std::to_string(port)}));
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
    int port = 0;
    std::vector<std::unique_ptr<SimSuitePeer>> peers;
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

} // namespace
