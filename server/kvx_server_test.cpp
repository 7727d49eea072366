// Server construction: the configuration keys, the listeners, and the
// server-family PETs as peers of the suite meet them.
#include "server/kvx_server.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/base/memory.h"
#include "foundation/sys/process_frame.h"
#include "foundation/sys/zo_mutex.h"
#include "foundation/sys/zo_thread.h"
#include "mechs/handle_police.h"
#include "mechs/zo_stat.h"
#include "session/csp_internal.h"
#include "net/async_fd.h"
#include "server/conn_mgr_test_support.h"

namespace {

using cmtest::RawConn;
using cmtest::World;

// Two pure lookups checked without a server: PET code to location name, and port text to number.
// The last two table rows expect null, which is how a code without a location is reported.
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
    // Text that is not a whole number from 1 to 65535 gives 0, so 0 can stand for "no port". 65536
    // is one past the 16-bit range, and "78a" must not be read as 78.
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
    // Only the address is handed over; static storage keeps it valid after the test body returns.
    static int arg;
    ASSERT_EQ(configureServerPet(&core, 0x84000401, &arg), 0);
    // Configuring a code that has no location still returns 0; the refusal shows only when a peer
    // connects with it, as the unknown client does below.
    ASSERT_EQ(configureServerPet(&core, 0x84000301, &arg), 0);

    RawConn *first = w.client();
    first->sendPet(0x84000401);
    // The route must exist before the second client connects, otherwise it would not be certain
    // which of the two came first.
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
    // The first DDH must outlive the refusals of the other clients.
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

namespace {

// Binds to port 0, left so by the zeroed address, so the kernel picks a free loopback port, which
// getsockname reads back. Closing the socket releases the port again, so the number returned, in
// host byte order, is not reserved.
int kernelPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The listeners form a ring with the manager's own member as its head. The walk ends on returning
// to the head, and an empty ring counts 0.
size_t listenerCount(ConnMgr *mgr)
{
    size_t n = 0;
    for (ZoChain *c = mgr->listeners.next; c != &mgr->listeners; c = c->next) {
        n++;
    }
    return n;
}

TEST(ServerConstruction, ConfigurationKeysAndListeners)
{
    if (globalProcessThreadListMutex == nullptr) {
        globalProcessThreadListMutex = zoMutexConstruct();
    }
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/kvx-construct-XXXXXX";
    const std::filesystem::path top = mkdtemp(tmpl);
    const std::filesystem::path dir = top / "DevSvr";
    std::filesystem::create_directories(dir / "var");
    // Kept so that the test can leave the temporary tree before deleting it.
    char oldCwd[1024];
    ASSERT_NE(getcwd(oldCwd, sizeof(oldCwd)), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    setenv("BVROOT", top.c_str(), 1);
    zoSetBaseDir(0x2000008);

    struct Case {
        const char *name;
        std::string cfg;
        bool argvPort;          // the port comes from the command line
        bool samePorts;         // the application port is the system port
        int32_t reconnect;
        // Expected stored value, not the configured one: 30 in the file becomes 3000000, 0 stays
        // 0, and a missing key gives 1.
        uint32_t heartbeat;
        // The application port is written to the configuration file as korvanixPort.
        bool cfgPortUsed;
    };
    // In the second row the file says port 1 while the command line holds the port found free. Had
    // the file won, portText would read "1" and the comparison below would fail.
    const Case cases[] = {
        {"defaults", "", true, false, 1, 1, false},
        {"argv port skips the configured one", "kvxSvr.korvanixPort 1\n", true, false, 1, 1, false},
        {"configured port", "", false, false, 1, 1, true},
        {"system port only once", "", true, true, 1, 1, false},
        {"reconnect 1 is unset", "kvxDaemon.reconnectTimeout 1\n", true, false, 1, 1, false},
        {"reconnect 0", "kvxDaemon.reconnectTimeout 0\n", true, false, 0, 1, false},
        {"reconnect 30", "kvxDaemon.reconnectTimeout 30\n", true, false, 30, 1, false},
        {"heartbeat 30", "kvxDaemon.deviceHeartbeatTimeout 30\n", true, false, 1, 3000000, false},
        {"heartbeat 0", "kvxDaemon.deviceHeartbeatTimeout 0\n", true, false, 1, 0, false},
    };
    for (const Case &k : cases) {
        // A port found free can be taken by another test program before
        // the server binds it: such a round is tried again on new ports.
        int app = 0;
        BvIOSched *sched = nullptr;
        KvxServer *server = nullptr;
        int status = -1;
        for (int attempt = 0; attempt < 5 && server == nullptr; attempt++) {
            // Only a repeated round has a scheduler left over; it is torn down before its pointer
            // is overwritten.
            if (sched != nullptr) {
                zoStatisticsShutdown();
                bvIOSchedDestruct(sched);
            }
            app = kernelPort();
            // With equal ports the construction must open one listener instead of two.
            const int system = k.samePorts ? app : kernelPort();
            kvxServerSetSystemPort(static_cast<uint16_t>(system));
            std::string cfg = k.cfg;
            if (k.cfgPortUsed) {
                cfg += "kvxSvr.korvanixPort " + std::to_string(app) + "\n";
            }
            // The unnamed stream is destroyed at the end of this statement, so the file is flushed
            // and closed before the construction runs. Opening it also discards the previous
            // case's text.
            std::ofstream(dir / "var" / "kvxSvr.cfg") << cfg;
            // The settings are global and would carry over from the previous case. Clearing has to
            // come before portText is filled; without a command-line port the text stays empty and
            // the configured port must fill it.
            memset(&globalServerSettings, 0, sizeof(globalServerSettings));
            if (k.argvPort) {
                snprintf(globalServerSettings.portText, sizeof(globalServerSettings.portText), "%d",
                         app);
            }
            sched = bvIOSchedConstruct(0);
            status = -1;
            server = kvxServerConstruct(sched, &status);
        }
        ASSERT_NE(server, nullptr) << k.name << " status " << status;
        EXPECT_EQ(std::string(globalServerSettings.portText), std::to_string(app)) << k.name;
        EXPECT_EQ(listenerCount(server->core->connMgr), k.samePorts ? 1u : 2u) << k.name;
        EXPECT_EQ(globalServerSettings.reconnectTimeout, k.reconnect) << k.name;
        EXPECT_EQ(globalServerSettings.deviceHeartbeat, k.heartbeat) << k.name;
        EXPECT_EQ(globalServerSettings.cryptoKeyLength, 128u);
        // A reconnect timeout of 0 must also leave the session processor's heartbeat at 0.
        if (k.reconnect == 0) {
            EXPECT_EQ(server->core->csp->heartbeat, 0u) << k.name;
        }
        EXPECT_EQ(globalConnectionManager, server->core->connMgr);
        // The core is reached through the server, so it goes before the server's memory is freed.
        // The two globals are then cleared so that the next case does not start with pointers to
        // destroyed objects, and the scheduler goes last.
        serverCoreDestruct(server->core);
        bvFree(server);
        globalConnectionManager = nullptr;
        globalSessionProcessor = nullptr;
        zoStatisticsShutdown();
        bvIOSchedDestruct(sched);
    }
    // The system port is process-wide; later tests should not inherit the last case's port.
    kvxServerSetSystemPort(7800);
    zoHandlePoliceShutdown();
    ASSERT_EQ(chdir(oldCwd), 0);
    std::filesystem::remove_all(top);
}

} // namespace
