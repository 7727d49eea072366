// A client-role encrypted link of this server's own connection manager
// meets incomingServerConnection (PET bit 0 clear): the server-role key
// store asks the stand-in directive handler, the client role reads and
// writes its devSvr.cfg.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/conn_mgr_test_support.h"
#include "server/ddh_stand_in_test_support.h"
#include "server/kvx_key_store.h"
#include "server/kvx_server.h"

namespace {

using cmtest::World;
using ddhtest::Reply;

std::string valueOf(const std::string &text, const std::string &key)
{
    const size_t at = text.find(":" + key + " (");
    if (at == std::string::npos) {
        return "";
    }
    const size_t start = at + key.size() + 3;
    return text.substr(start, text.find(')', start) - start);
}

TEST(KeyStoreLink, FirstConnectionSavesKeysAndTheReconnectUsesThem)
{
    char tmpl[] = "/tmp/kvx-keylink-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    const std::filesystem::path file = dir / "devSvr.cfg";
    std::ofstream(file) << "clientId 77\nclientOneTimePassword abcdefghijklmnopqrst\n";
    chmod(file.c_str(), 0600);
    kvxKeyStoreSetClientFile(file.c_str());

    World w;
    kvxKeyStoreSetCsp(w.csp);
    ServerCore core{w.net.sched, nullptr, w.csp, w.mgr, 0};
    static BvIOSched *arg[1];
    arg[0] = w.net.sched;
    ASSERT_EQ(configureServerPet(&core, 0x84000401, arg), 0);
    ASSERT_EQ(configureServerPet(&core, 0x84000902, arg), 0);
    connectionMgrRegisterCryptoDbFuncs(w.mgr, bvCryptoMTMDbClientGetData,
                                       bvCryptoMTMDbClientSaveData);

    ddhtest::StandInDdh ddh(w.port, 0x84000401);
    ASSERT_TRUE(w.runUntil([&] {
        ddh.serve();
        return cspRouteLocation(w.csp, "DDH") != 0;
    }));
    ddh.script(Reply::Answer, "(d :status (success) :response ( :r ( :domainId (3) :deviceId (4) "
                              ":firstconnotp (abcdefghijklmnopqrst))))");
    ddh.script(Reply::Answer, "(d :status (success))");
    ASSERT_EQ(w.define(cmtest::tcpLink("secured", w.port, "0x84000902")), 0);
    ASSERT_TRUE(w.runUntil([&] {
        ddh.serve();
        return ddh.requests.size() >= 2 && cspRouteLocation(w.csp, "testConnections") != 0;
    }, 20)) << ddh.requests.size();
    EXPECT_NE(ddh.requests[0].find(":command (verifyDeviceId)"), std::string::npos);
    // The id the client sent: 77 in network order, then zeros.
    EXPECT_EQ(valueOf(ddh.requests[0], "deviceId"), "0000004D" + std::string(34, '0'));
    EXPECT_NE(ddh.requests[1].find(":command (saveDeviceConnInfo)"), std::string::npos);
    ASSERT_TRUE(w.runUntil([&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {}).find("theirRsaPublicKey") !=
               std::string::npos;
    }));
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);


    // The reconnect: the handler answers with the keys it was given, and
    // the link comes up only when the client authenticates with its
    // stored keys too (a one-time password would not match them).
    uint32_t id = 0;
    ASSERT_EQ(connMgrFindConnection(w.mgr, "secured", &id), 0);
    ASSERT_EQ(connMgrDeleteConnection(w.mgr, id), 0);
    ASSERT_TRUE(w.runUntil([&] {
        ddh.serve();
        return cspRouteLocation(w.csp, "testConnections") == 0;
    }));
    ddh.script(Reply::Answer, "(d :status (success) :response ( :r ( :domainId (3) :deviceId (4) "
                              ":ekoprvkey (" + valueOf(ddh.requests[1], "ekoprvkey") +
                                  ") :devpubkey (" + valueOf(ddh.requests[1], "devpubkey") +
                                  ") :firstconnotp (wrongwrongwrongwrong))))");
    ASSERT_EQ(w.define(cmtest::tcpLink("secured2", w.port, "0x84000902")), 0);
    ASSERT_TRUE(w.runUntil([&] {
        ddh.serve();
        return ddh.requests.size() >= 3 && cspRouteLocation(w.csp, "testConnections") != 0;
    }, 20)) << ddh.requests.size();
    EXPECT_EQ(ddh.requests.size(), 3u) << "stored keys need no second save";

    kvxKeyStoreSetCsp(nullptr);
    kvxKeyStoreSetClientFile(nullptr);
    std::filesystem::remove_all(dir);
}

} // namespace
