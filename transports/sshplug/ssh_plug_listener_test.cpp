// The SSH plug behind the connection manager's SSH listener: a device
// harness connects over loopback TCP, writes its connection-info header and
// hands the socket to sshd -i; the device is looked up through a stand-in
// "setDbManager" reached at "myGuiSvr", and the "SSH" key's callback takes
// the connection into a recording upper plug.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "mechs/set/set_text_reader.h"
#include "server/conn_mgr_test_support.h"
#include "server/nthconn_plug.h"
#include "transports/listeners/conn_mgr_listeners.h"
#include "transports/ssh/ssh_test_util.h"
#include "transports/sshplug/ssh_plug.h"
#include "transports/tls/tls_plug.h"

using namespace cmtest;

// The listener module also holds the TPX variant, which reaches the device
// TLS plug; this test never takes that path. Weak, so that the plug's own
// definitions win wherever it is linked.
__attribute__((weak)) int bvTLSPlugSetDatabase(NetPlug *, TlsPlugDbRecord *,
                                               const TlsPlugDbFunctions *)
{
    return -1;
}
__attribute__((weak)) int bvTLSPlugTopPlugConnect(void *, int)
{
    return 4;
}

namespace {

// Answers the two lookup queries by the request's ":where" key.
struct LookupDb {
    std::string user;
    std::string password;
    std::string otp;
    int requests = 0;

    static int construct(NetPlug *endpoint, void *user, void *, void *, PlugBuff *)
    {
        netPlugInvertRoles(endpoint);
        NetPlug *ep = endpoint->peer;
        netPlugAttachCallbacks(ep, user, onData, nullptr, nullptr, nullptr, nullptr);
        ep->connect = netPlugDefaultConnect;
        return 1;
    }
    static int onData(void *opaque, PlugBuff *buf)
    {
        auto *self = static_cast<LookupDb *>(opaque);
        const std::string text(reinterpret_cast<const char *>(buf->dataStart),
                               plugBuffDataLength(buf));
        netPlugReleaseBuff(buf);
        self->requests++;
        const bool first = text.find("NAME") != std::string::npos &&
                           text.find("startup") == std::string::npos;
        const std::string reply =
            first ? "(r :status (success) :response ( :rec (rec :domainId (5) :deviceId (7))))"
                  : "(r :status (success) :response ( :7 (d :startup (s :devicefamily (pelix) "
                    ":firstconnotp (" +
                        self->otp + ") :adminName (" + self->user + ") :adminPass (\"" +
                        self->password + "\") :is_bulk_deployment (false)))))";
        // The reply goes back on the endpoint the request came on.
        PlugBuff out = kvxtest::heapBuff(reply + std::string(1, '\0'));
        NetPlug *ep = current;
        if (ep != nullptr) {
            netPlugSendData(ep, &out);
        }
        netPlugReleaseBuff(&out);
        return NETPLUG_SEND_OK;
    }
    static NetPlug *current;
};
NetPlug *LookupDb::current = nullptr;

// Keeps each session's endpoint so that the reply can use it.
int constructDb(NetPlug *endpoint, void *user, void *a, void *b, PlugBuff *first)
{
    const int r = LookupDb::construct(endpoint, user, a, b, first);
    LookupDb::current = endpoint->peer;
    return r;
}

// The SSH key's callback in the NthConn variant: the NthConn plug of the
// SSH kind goes on the connection, a recording plug above it.
struct NthConnCallback {
    kvxtest::ScriptedPlug top;
    BvIOSched *sched = nullptr;
    int calls = 0;
    static int call(PetConnectRequest *request, void *argument)
    {
        auto *self = static_cast<NthConnCallback *>(argument);
        self->calls++;
        NetPlug *lowerSlot = request->endpoint->peer;
        NetPlug *upperSlot = nullptr;
        NetPlug *nth = bvNthConnPlugConstruct(nullptr, &upperSlot, &lowerSlot);
        if (nth == nullptr) {
            return PET_RESULT_REJECT;
        }
        bvNthConnPlugConfigureProtocolType(nth, NTHCONN_KIND_SSH);
        bvNthConnPlugConfigureSys(nth, bvIOSchedTimerObj(self->sched));
        self->top.attach(nth);
        netPlugConnect(nth);
        return PET_RESULT_TRANSFERRED;
    }
};

void runDevice(bool nthConn)
{
    if (!sshtest::haveSshd()) {
        GTEST_SKIP() << "OpenSSH sshd (package openssh-server) or ssh-keygen is missing";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "password login needs a throwaway account, made only as root";
    }
    sshtest::SshdSetup setup;
    ASSERT_TRUE(setup.make());
    LookupDb db;
    db.user = "kvxsl" + std::to_string(getpid() % 100000);
    db.password = "Pw-" + std::to_string(getpid()) + "-z";
    db.otp = "one-time";
    ASSERT_TRUE(sshtest::run("useradd -M -s /bin/sh " + db.user));
    struct Cleanup {
        std::string user;
        ~Cleanup() { sshtest::run("userdel " + user + " 2>/dev/null"); }
    } cleanup{db.user};
    ASSERT_TRUE(sshtest::run("echo '" + db.user + ":" + db.password + "' | chpasswd"));

    World w;
    csptest::Node dbNode(w.net, "sshlistdb");
    ASSERT_EQ(cspAddLocalService(dbNode.csp, "setDbManager", CSP_BIND_PLAIN, constructDb, &db,
                                 nullptr, nullptr, nullptr),
              1);
    {
        NetPlug *far = tcpPlugConstruct(nullptr, nullptr);
        TcpPlugConfig cfg{};
        cfg.address = INADDR_LOOPBACK;
        cfg.port = static_cast<uint32_t>(dbNode.port);
        tcpPlugConfigSet(far, &cfg);
        tcpPlugConfigSetScheduler(far, w.net.sched);
        cspAddTransport(w.csp, cspAddLocation(w.csp, "myGuiSvr"), 0, far);
    }
    ASSERT_TRUE(w.runUntil([&] { return cspRouteLocation(w.csp, "myGuiSvr") != 0; }));
    ASSERT_NE(bvSSHPlugInitService(w.csp), nullptr);

    ScriptedCallback cb;
    cb.result = PET_RESULT_TRANSFERRED;
    NthConnCallback nth;
    nth.sched = w.net.sched;
    if (nthConn) {
        PetConfig pet{PET_KEY_SSH, PET_FLAG_ENABLED, NthConnCallback::call, &nth};
        ASSERT_EQ(connectionMgrConfigureProtocol(w.mgr, &pet), 0);
    } else {
        w.registerPet(PET_KEY_SSH, PET_FLAG_ENABLED, &cb);
    }
    ASSERT_EQ(connectionMgrSetupSshICA(w.mgr, "SSH", 0), 0);
    const int port = listenerPort(w.mgr, 1);
    ASSERT_GT(port, 0);

    // The device: header first, then sshd on the same connection.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(INADDR_LOOPBACK, port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    const std::string key = setup.hostKeyText("rsa");
    const std::string header = "MSG-ID: 1\r\nMSG-VER: 1\r\nDEVICE-ID: DEV010\r\nHOST-KEY: " +
                               key + "\r\nHMAC: " + sshtest::hmacHex(db.otp, key) + "\r\n\r\n";
    ASSERT_EQ(write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    const std::string config = setup.path("sshd_config");
    const std::string log = setup.path("sshd.log");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        execl(sshtest::sshdPath(), sshtest::sshdPath(), "-i", "-f", config.c_str(), "-E",
              log.c_str(), "-o", "Subsystem=netconf /bin/cat", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fd);

    int status = 0;
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
            }
        }
    } reap{pid};
    if (nthConn) {
        // The init message carries the database's domain and device ids.
        ASSERT_TRUE(w.runUntil([&] { return !nth.top.received.empty(); }, 30))
            << sshtest::slurp(log);
        const std::string ids("\x00\x00\x00\x05\x00\x00\x00\x07", 8);
        EXPECT_NE(nth.top.received[0].find(ids), std::string::npos);
        EXPECT_NE(nth.top.received[0].find("DeviceBroker"), std::string::npos);
        EXPECT_EQ(db.requests, 2);
        if (nth.top.ep != nullptr) {
            NetPlug *ep = nth.top.ep;
            nth.top.ep = nullptr;
            netPlugDisconnect(ep, 1);
        }
        w.net.turns(5);
        return;
    }
    ASSERT_TRUE(w.runUntil([&] { return !cb.owned.empty(); }, 30)) << sshtest::slurp(log);
    EXPECT_EQ(cb.last.pet, static_cast<uint32_t>(PET_KEY_SSH));
    EXPECT_EQ(cb.last.peerAddress, 0x7F000001u);
    EXPECT_NE(cb.last.peerPort, 0);
    EXPECT_EQ(db.requests, 2);
    kvxtest::ScriptedPlug &up = *cb.owned.back();
    up.keepBuffers = true;
    ASSERT_TRUE(w.runUntil([&] { return !up.received.empty() || up.ep == nullptr; }, 10));
    ASSERT_NE(up.ep, nullptr);
    EXPECT_EQ(up.received[0], std::string("\x03\x00\x00\x00", 4));

    PlugBuff open = kvxtest::heapBuff(std::string("\x11\x05\x00\x0b", 4) + "netconf");
    EXPECT_EQ(netPlugSendData(up.ep, &open), NETPLUG_SEND_OK);
    ASSERT_TRUE(w.runUntil([&] { return up.received.size() >= 2 || up.ep == nullptr; }, 10));
    EXPECT_EQ(up.received[1], std::string("\x12\x05\x01\x00", 4));
    PlugBuff data = kvxtest::heapBuff(std::string("\x06\x05\x00\x00", 4) + "ping");
    EXPECT_EQ(netPlugSendData(up.ep, &data), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&data);
    ASSERT_TRUE(w.runUntil([&] { return up.received.size() >= 3 || up.ep == nullptr; }, 10));
    EXPECT_EQ(up.received[2], std::string("\x06\x05\x00\x00", 4) + "ping");

    NetPlug *ep = up.ep;
    up.ep = nullptr;
    netPlugDisconnect(ep, 1);
    w.net.turns(5);
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; i++) {
        w.net.turns(1);
    }
}

TEST(SshPlugListener, DeviceThroughTheSshListenerReachesTheRecordingPlug)
{
    runDevice(false);
}

TEST(SshPlugListener, NthConnAboveOpensItsSessionWithTheDatabaseIds)
{
    runDevice(true);
}

} // namespace
