// The device side's step of the server construction: the device PETs it
// registers and the argument they share.
#include "server/main/device_intake.h"

#include <gtest/gtest.h>

#include "broker/device_broker.h"
#include "foundation/base/memory.h"
#include "server/conn_mgr_test_support.h"
#include "server/kvx_server.h"
#include "server/nthconn_plug.h"

namespace
{

TEST(DeviceIntake, TheConfiguredKeyLengthAndHeartbeatReachBothDevicePets)
{
    ASSERT_EQ(deviceIntakeStartup(), 0);
    const KvxServerDeviceHooks hooks = kvxServerGetDeviceHooks();
    kvxServerSetDeviceHooks(nullptr);
    ASSERT_NE(hooks.registerDevicePets, nullptr);
    ASSERT_NE(hooks.registerDeviceService, nullptr);

    struct Case {
        uint32_t keyLength;
        uint32_t heartbeat;
    };
    // Heartbeat 1 stands for the session's default, 0 for none.
    const Case cases[] = {{128, 1}, {256, 3000000}, {192, 0}, {0, 700000}};
    for (const Case &k : cases) {
        SCOPED_TRACE(::testing::Message() << k.keyLength << " bits, heartbeat " << k.heartbeat);
        cmtest::World w;
        ServerCore core{};
        core.ioScheduler = w.net.sched;
        core.csp = w.csp;
        core.connMgr = w.mgr;
        ServerSettings settings{};
        settings.cryptoKeyLength = k.keyLength;
        settings.deviceHeartbeat = k.heartbeat;
        ASSERT_EQ(hooks.registerDevicePets(&core, &settings), 0);
        PetEntry *first = petTableLookup(w.mgr, BV_DD_DEVICE_PET_1);
        PetEntry *second = petTableLookup(w.mgr, BV_DD_DEVICE_PET_2);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Registered, but taking no device until the broker sees DDH.
        for (PetEntry *e : {first, second}) {
            EXPECT_EQ(e->flags.load() & PET_FLAG_ENABLED, 0u);
            EXPECT_EQ(e->callback, incomingDeviceConnection);
        }
        ASSERT_NE(first->argument, nullptr);
        EXPECT_EQ(first->argument, second->argument);
        const auto *arg = static_cast<const DevicePetArg *>(first->argument);
        EXPECT_EQ(arg->keyLength, k.keyLength);
        EXPECT_EQ(arg->transportTimeout, k.heartbeat);
        EXPECT_EQ(arg->ioScheduler, w.net.sched);
        EXPECT_EQ(arg->logHandler, nullptr);
        // Kept for the process's life by the server; the test's to free.
        bvFree(first->argument);
    }
}

} // namespace
