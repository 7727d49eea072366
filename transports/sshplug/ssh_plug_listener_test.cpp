// The SSH plug behind the connection manager's SSH listener: a device
// harness connects over loopback TCP, writes its connection-info header and
// hands the socket to sshd -i; the device is looked up through a stand-in
// "setDbManager" reached at "myGuiSvr", and the "SSH" key's callback takes
// the connection into a recording upper plug.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/base/trace_capture.h"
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

// The stand-in database manager. Answers the lookup queries by what the
// request asks for; with `bulk`, the device's record (id 7) is the master
// "M" of a bulk-deployment pool of poolCount records M_0, M_1, ... with ids
// 100 + n, whose counter moves only when the master is modified.
struct LookupDb {
    std::string user;
    std::string password;
    std::string otp;
    int requests = 0;
    bool bulk = false;
    int poolCount = 0;
    int poolNext = 0;
    int masterReads = 0;
    std::vector<std::string> taken;
    std::vector<std::string> updates;

    // One per command session: the reply goes back on the endpoint the
    // request came on.
    struct Conn {
        LookupDb *db;
        NetPlug *ep;
    };
    static int construct(NetPlug *endpoint, void *user, void *, void *, PlugBuff *)
    {
        netPlugInvertRoles(endpoint);
        auto *c = new Conn{static_cast<LookupDb *>(user), endpoint->peer};
        netPlugAttachCallbacks(c->ep, c, onData, nullptr, onGone, nullptr, nullptr);
        c->ep->connect = netPlugDefaultConnect;
        return 1;
    }
    static void onGone(void *opaque, uint8_t)
    {
        delete static_cast<Conn *>(opaque);
    }
    static int onData(void *opaque, PlugBuff *buf)
    {
        auto *c = static_cast<Conn *>(opaque);
        const std::string text(reinterpret_cast<const char *>(buf->dataStart),
                               plugBuffDataLength(buf));
        netPlugReleaseBuff(buf);
        c->db->requests++;
        PlugBuff out = kvxtest::heapBuff(c->db->answer(text) + std::string(1, '\0'));
        netPlugSendData(c->ep, &out);
        netPlugReleaseBuff(&out);
        return NETPLUG_SEND_OK;
    }

    // The first ":value" behind `after` in the request's text, unquoted;
    // "" when there is none.
    static std::string valueAfter(const std::string &text, const char *after)
    {
        size_t at = text.find(after);
        at = at == std::string::npos ? at : text.find(":value (", at);
        if (at == std::string::npos) {
            return "";
        }
        at += 8;
        std::string value = text.substr(at, text.find(')', at) - at);
        value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
        return value;
    }

    std::string answer(const std::string &text)
    {
        const std::string ok = "(r :status (success)";
        if (text.find("modify") != std::string::npos) {
            updates.push_back(valueAfter(text, "startup.bulk_deploy_next_device"));
            poolNext = atoi(updates.back().c_str());
            return ok + ")";
        }
        if (text.find("bulk_deploy_device_count") != std::string::npos) {
            masterReads++;
            return ok + " :response (x :7 (M :startup (s :bulk_deploy_device_count (" +
                   std::to_string(poolCount) + ") :bulk_deploy_next_device (" +
                   std::to_string(poolNext) + ")))))";
        }
        const std::string name = valueAfter(text, "NAME");
        if (name.rfind("M_", 0) == 0) {
            taken.push_back(name);
            return ok + " :response (x :" + std::to_string(100 + atoi(name.c_str() + 2)) + " (d)))";
        }
        if (text.find("startup") == std::string::npos) {
            return ok + " :response ( :rec (rec :domainId (5) :deviceId (7))))";
        }
        return ok + " :response ( :7 (d :startup (s :devicefamily (pelix) :firstconnotp (" + otp +
               ") :adminName (" + user + ") :adminPass (\"" + password +
               "\") :is_bulk_deployment (" + (bulk ? "true" : "false") + ")))))";
    }
};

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

// The server side: the connection manager with its SSH listener, the
// database manager on a second processor reached at "myGuiSvr", and above
// the listener's connections a recording plug (or, with nth, the NthConn
// plug). Callers check HasFatalFailure after start.
struct Server {
    World w;
    csptest::Node dbNode{w.net, "sshlistdb"};
    ScriptedCallback cb;
    int port = 0;

    void start(LookupDb &db, NthConnCallback *nth = nullptr)
    {
        ASSERT_EQ(cspAddLocalService(dbNode.csp, "setDbManager", CSP_BIND_PLAIN,
                                     LookupDb::construct, &db, nullptr, nullptr, nullptr),
                  1);
        NetPlug *far = tcpPlugConstruct(nullptr, nullptr);
        TcpPlugConfig cfg{};
        cfg.address = INADDR_LOOPBACK;
        cfg.port = static_cast<uint32_t>(dbNode.port);
        tcpPlugConfigSet(far, &cfg);
        tcpPlugConfigSetScheduler(far, w.net.sched);
        cspAddTransport(w.csp, cspAddLocation(w.csp, "myGuiSvr"), 0, far);
        ASSERT_TRUE(w.runUntil([&] { return cspRouteLocation(w.csp, "myGuiSvr") != 0; }));
        ASSERT_NE(bvSSHPlugInitService(w.csp), nullptr);
        cb.result = PET_RESULT_TRANSFERRED;
        if (nth != nullptr) {
            nth->sched = w.net.sched;
            PetConfig pet{PET_KEY_SSH, PET_FLAG_ENABLED, NthConnCallback::call, nth};
            ASSERT_EQ(connectionMgrConfigureProtocol(w.mgr, &pet), 0);
        } else {
            w.registerPet(PET_KEY_SSH, PET_FLAG_ENABLED, &cb);
        }
        ASSERT_EQ(connectionMgrSetupSshICA(w.mgr, "SSH", 0), 0);
        port = listenerPort(w.mgr, 1);
        ASSERT_GT(port, 0);
    }
};

std::string deviceHeader(const std::string &hostKey, const std::string &otp)
{
    return "MSG-ID: 1\r\nMSG-VER: 1\r\nDEVICE-ID: DEV010\r\nHOST-KEY: " + hostKey +
           "\r\nHMAC: " + sshtest::hmacHex(otp, hostKey) + "\r\n\r\n";
}

// A connection to the listener that has written the header; -1 on failure.
int connectWithHeader(int port, const std::string &header)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(INADDR_LOOPBACK, port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0 ||
        write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// sshd -i with the setup's keys on the connection, which it takes over.
pid_t startSshd(int fd, const sshtest::SshdSetup &setup)
{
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
    return pid;
}

bool exited(pid_t pid)
{
    int st = 0;
    return waitpid(pid, &st, WNOHANG) == pid;
}

// Ends the sshd processes still running at the end of a test.
struct Reap {
    std::vector<pid_t> pids;
    ~Reap()
    {
        for (pid_t pid : pids) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
            }
        }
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

    Server server;
    NthConnCallback nth;
    server.start(db, nthConn ? &nth : nullptr);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    World &w = server.w;
    ScriptedCallback &cb = server.cb;

    // The device: header first, then sshd on the same connection.
    const int fd = connectWithHeader(server.port, deviceHeader(setup.hostKeyText("rsa"), db.otp));
    ASSERT_GE(fd, 0);
    const std::string log = setup.path("sshd.log");
    Reap reap;
    const pid_t pid = startSshd(fd, setup);
    reap.pids.push_back(pid);
    int status = 0;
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

// The header's check covers only static text: a recorded header, replayed
// on many connections, passes it every time. None of them takes a record of
// the device's bulk-deployment pool, as none shows in the key exchange that
// it holds the private key of the host key the header names: not one that
// closes or stays silent once greeted, nor one whose SSH server has a key
// of its own. The device itself, which holds the key, takes exactly one.
TEST(SshPlugListener, ReplayedHeaderTakesNothingFromABulkPool)
{
    if (!sshtest::haveSshd()) {
        GTEST_SKIP() << "OpenSSH sshd (package openssh-server) or ssh-keygen is missing";
    }
    sshtest::SshdSetup device;
    sshtest::SshdSetup other;
    ASSERT_TRUE(device.make());
    ASSERT_TRUE(other.make());
    LookupDb db;
    db.user = "admin";
    db.password = "pw";
    db.otp = "one-time";
    db.bulk = true;
    db.poolCount = 5;

    Server server;
    server.start(db);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    World &w = server.w;
    const int port = server.port;
    const std::string recorded = deviceHeader(device.hostKeyText("rsa"), db.otp);

    enum class Replay { CloseWhenGreeted, SilentWhenGreeted, OwnServer };
    struct Conn {
        Replay how;
        int fd = -1;
        pid_t pid = -1;
        std::string got;
        bool done = false;
    };
    std::vector<Conn> conns(8);
    for (size_t i = 0; i < conns.size(); i++) {
        conns[i].how = static_cast<Replay>(i % 3);
    }
    Reap reap;
    TraceCapture trace;
    for (Conn &c : conns) {
        c.fd = connectWithHeader(port, recorded);
        ASSERT_GE(c.fd, 0);
        if (c.how == Replay::OwnServer) {
            c.pid = startSshd(c.fd, other);
            c.fd = -1;
            reap.pids.push_back(c.pid);
        } else {
            fcntl(c.fd, F_SETFL, O_NONBLOCK);
        }
    }
    // Greeted: the plug's identification line came, so the header passed
    // its check. An own server ends when the plug refuses its host key.
    const auto progressed = [](Conn &c) {
        if (c.done) {
            return true;
        }
        if (c.how == Replay::OwnServer) {
            return c.done = exited(c.pid);
        }
        char b[512];
        ssize_t n;
        while ((n = read(c.fd, b, sizeof(b))) > 0) {
            c.got.append(b, static_cast<size_t>(n));
        }
        if (n == 0 || c.got.find("\r\n") != std::string::npos) {
            if (c.how == Replay::CloseWhenGreeted) {
                close(c.fd);
                c.fd = -1;
            }
            c.done = true;
        }
        return c.done;
    };
    ASSERT_TRUE(w.runUntil(
        [&] {
            bool all = true;
            for (Conn &c : conns) {
                all = progressed(c) && all;
            }
            return all;
        },
        30));
    for (const Conn &c : conns) {
        if (c.how != Replay::OwnServer) {
            EXPECT_EQ(c.got.rfind("SSH-2.0-", 0), 0u) << c.got;
        }
    }
    // The lookups may still be answering the last: let them end.
    w.net.turns(20);
    EXPECT_EQ(db.masterReads, 0);
    EXPECT_TRUE(db.taken.empty());
    EXPECT_TRUE(db.updates.empty());
    EXPECT_EQ(db.poolNext, 0);
    EXPECT_EQ(std::count_if(trace.lines.begin(), trace.lines.end(),
                            [](const CapturedTraceLine &l) {
                                return l.text.find("Device host key differs from the accepted "
                                                   "one") != std::string::npos;
                            }),
              2);

    // The device with its key: one record, and its login goes on from there
    // (no account here, so it ends at the login).
    const int fd = connectWithHeader(port, recorded);
    ASSERT_GE(fd, 0);
    const pid_t pid = startSshd(fd, device);
    reap.pids.push_back(pid);
    ASSERT_TRUE(w.runUntil([&] { return exited(pid); }, 30))
        << sshtest::slurp(device.path("sshd.log"));
    EXPECT_EQ(db.masterReads, 1);
    EXPECT_EQ(db.taken, std::vector<std::string>{"M_0"});
    EXPECT_EQ(db.updates, std::vector<std::string>{"1"});
    for (Conn &c : conns) {
        if (c.fd >= 0) {
            close(c.fd);
        }
    }
}

} // namespace
