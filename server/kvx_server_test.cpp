// Server construction: the configuration keys, the listeners, and the
// server-family PETs as peers of the suite meet them.
#include "server/kvx_server.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/sys/process_frame.h"
#include "net/async_fd.h"
#include "server/conn_mgr_test_support.h"

namespace {

using cmtest::RawConn;
using cmtest::World;

TEST(ServerPets, LocationsByPetCode)
{
    const struct {
        uint32_t pet;
        const char *location;
    } cases[] = {
        {0x84000201, "loopback-dd-in"}, {0x84000401, "DDH"},       {0x84000901, "testConnections"},
        {0x84000D01, "DC"},             {0x84001201, "devSvrHaMgr"}, {0x84000301, nullptr},
        {0x81000401, nullptr},
    };
    for (const auto &k : cases) {
        const char *got = serverPetLocation(k.pet);
        if (k.location == nullptr) {
            EXPECT_EQ(got, nullptr) << std::hex << k.pet;
        } else {
            EXPECT_STREQ(got, k.location) << std::hex << k.pet;
        }
    }
    EXPECT_EQ(kvxServerParsePort("7800"), 7800);
    for (const char *bad : std::initializer_list<const char *>{"", "0", "65536", "abc", "-1", "78a", nullptr}) {
        EXPECT_EQ(kvxServerParsePort(bad), 0) << (bad ? bad : "null");
    }
}

// One server PET on a bare connection manager: one DDH at a time, and only
// from this host unless the address is allowed.
TEST(ServerPets, OneDdhFromThisHostUnlessAllowed)
{
    World w;
    ServerCore core{w.net.sched, nullptr, w.csp, w.mgr, 0};
    static int arg;
    ASSERT_EQ(configureServerPet(&core, 0x84000401, &arg), 0);
    ASSERT_EQ(configureServerPet(&core, 0x84000301, &arg), 0);

    RawConn *first = w.client();
    first->sendPet(0x84000401);
    ASSERT_TRUE(w.runUntil([&] { return cspRouteLocation(w.csp, "DDH") != 0; }));
    RawConn *second = w.client();
    second->sendPet(0x84000401);
    EXPECT_TRUE(w.runUntil([&] { return second->closed; })) << "a second DDH";
    RawConn *unknown = w.client();
    unknown->sendPet(0x84000301);
    EXPECT_TRUE(w.runUntil([&] { return unknown->closed; })) << "a code without a location";
    RawConn *remote = w.client(0x7F000002);
    remote->sendPet(0x84000901);
    EXPECT_TRUE(w.runUntil([&] { return remote->closed; })) << "127.0.0.2 not listed";
    EXPECT_FALSE(first->closed);
}

TEST(ServerPets, ListedAddressIsAdmitted)
{
    World w;
    ServerCore core{w.net.sched, nullptr, w.csp, w.mgr, 0};
    static int arg;
    ASSERT_EQ(connectionMgrAllowPeer(w.mgr, 0x7F000002), 0);
    ASSERT_EQ(configureServerPet(&core, 0x84000401, &arg), 0);
    RawConn *remote = w.client(0x7F000002);
    remote->sendPet(0x84000401);
    EXPECT_TRUE(w.runUntil([&] { return cspRouteLocation(w.csp, "DDH") != 0; }));
    EXPECT_FALSE(remote->closed);
}

} // namespace
