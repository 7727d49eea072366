// The SSH device plug on accepted sockets: a device harness writes the
// connection-info header and hands the socket to a real sshd -i (throwaway
// keys; password login with a throwaway account, as root), the device is
// looked up through a stand-in "setDbManager" on a second session processor
// reached at "myGuiSvr", and a recording upper plug sees what the plug
// sends up.
#include "transports/sshplug/ssh_plug.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "mechs/set/set_text_reader.h"
#include "net/net_test_util.h"
#include "session/csp_test_support.h"
#include "transports/ssh/ssh_test_util.h"

namespace {

using sshtest::SshdPeer;
using sshtest::SshdSetup;

// Answers each request by its ":where" key (NAME: first query, ID: second).
struct FakeDb {
    std::map<std::string, std::string> answers;
    std::vector<std::string> requests;
    bool silent = false;
    // When set, answers every request in place of the table (false: none).
    std::function<bool(const std::string &, std::string *)> responder;

    static int construct(NetPlug *endpoint, void *user, void *, void *, PlugBuff *first)
    {
        auto *self = static_cast<FakeDb *>(user);
        netPlugInvertRoles(endpoint);
        auto *c = new Conn{self, endpoint->peer, {}};
        netPlugAttachCallbacks(c->ep, c, onData, nullptr, onDisconnect, nullptr, nullptr);
        c->ep->connect = netPlugDefaultConnect;
        if (first != nullptr && plugBuffDataLength(first) != 0) {
            c->pending = std::string(reinterpret_cast<const char *>(first->dataStart),
                                     plugBuffDataLength(first));
        }
        return 1;
    }
    struct Conn {
        FakeDb *db;
        NetPlug *ep;
        std::string pending;
    };
    static int onData(void *opaque, PlugBuff *buf)
    {
        auto *c = static_cast<Conn *>(opaque);
        const std::string text(reinterpret_cast<const char *>(buf->dataStart),
                               plugBuffDataLength(buf));
        netPlugReleaseBuff(buf);
        c->db->answer(c, text);
        return NETPLUG_SEND_OK;
    }
    static void onDisconnect(void *opaque, uint8_t)
    {
        auto *c = static_cast<Conn *>(opaque);
        if (c->db->last == c) {
            c->db->last = nullptr;
        }
        if (c->db->kept == c) {
            c->db->kept = nullptr;
        }
        delete c;
    }
    // The connection of the latest request, while it is open; the one kept
    // for a later replay (kept from within the responder), while it is open.
    Conn *last = nullptr;
    Conn *kept = nullptr;

    // Answers a request that was held, as if it came again on its connection.
    void replay(const std::string &request)
    {
        if (Conn *c = kept != nullptr ? kept : last) {
            answer(c, request);
        }
    }

    void answer(Conn *c, const std::string &request)
    {
        last = c;
        requests.push_back(request);
        if (silent) {
            return;
        }
        if (responder) {
            std::string text;
            if (responder(request, &text)) {
                PlugBuff reply = kvxtest::heapBuff(text + std::string(1, '\0'));
                netPlugSendData(c->ep, &reply);
                netPlugReleaseBuff(&reply);
            }
            return;
        }
        char error[ZOSET_ERROR_TEXT_LEN] = "";
        ZoSet *set = zoSetFromBuf(request.c_str(), 0, 0, 0, error);
        ZoSet *where = set != nullptr ? zoSetGet(set, "request") : nullptr;
        where = where != nullptr ? zoSetGet(where, "where") : nullptr;
        where = where != nullptr ? zoSetGet(where, "expression") : nullptr;
        const char *key = where != nullptr ? zoSetGetName(where, "key") : nullptr;
        const std::string k = key != nullptr ? key : "";
        zoSetDestruct(set);
        const auto it = answers.find(k);
        if (it == answers.end()) {
            return;
        }
        PlugBuff reply = kvxtest::heapBuff(it->second + std::string(1, '\0'));
        netPlugSendData(c->ep, &reply);
        netPlugReleaseBuff(&reply);
    }
};

std::string hmacOf(const std::string &otp, const std::string &key)
{
    return sshtest::hmacHex(otp, key);
}

const std::string kOtp = "otp-secret";

class SshPlugTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (sshtest::haveSshd()) {
            setup_ = new SshdSetup;
            if (!setup_->make()) {
                delete setup_;
                setup_ = nullptr;
            }
        }
    }
    static void TearDownTestSuite()
    {
        delete setup_;
        setup_ = nullptr;
    }

    void SetUp() override
    {
        up_.keepBuffers = true; // buffers handed up are the recorder's to free
        server_ = std::make_unique<csptest::Node>(net_, "sshplugsrv");
        dbNode_ = std::make_unique<csptest::Node>(net_, "sshplugdb");
        ASSERT_EQ(cspAddLocalService(dbNode_->csp, "setDbManager", CSP_BIND_PLAIN,
                                     FakeDb::construct, &db_, nullptr, nullptr, nullptr),
                  1);
        server_->connectTo(*dbNode_, "myGuiSvr");
        ASSERT_TRUE(net_.runUntil([&] { return cspRouteLocation(server_->csp, "myGuiSvr") != 0; }));
        ASSERT_NE(bvSSHPlugInitService(server_->csp), nullptr);
    }
    void TearDown() override
    {
        if (up_.ep != nullptr) {
            NetPlug *ep = up_.ep;
            up_.ep = nullptr;
            netPlugDisconnect(ep, 0);
        }
        net_.turns(3);
        peer_.stop();
        if (!user_.empty()) {
            sshtest::run("userdel " + user_ + " 2>/dev/null");
        }
        bvSSHPlugInitService(nullptr);
    }

    void records(const std::string &hostKey, const std::string &otp, const std::string &user,
                 const std::string &password)
    {
        db_.answers["NAME"] =
            "(r :status (success) :response ( :rec (rec :domainId (5) :deviceId (7)" +
            (hostKey.empty() ? std::string() : " :hostkey (\"" + hostKey + "\")") + ")))";
        db_.answers["ID"] = "(r :status (success) :response ( :7 (d :startup (s :devicefamily "
                            "(pelix-ka) :firstconnotp (" +
                            otp + ") :adminName (" + user + ") :adminPass (\"" + password +
                            "\") :is_bulk_deployment (false)))))";
    }

    // The socket as a device hands it over: the header written first, then
    // (when sshd is wanted) sshd -i on the other end.
    NetPlug *adopt(const std::string &header, bool withSshd)
    {
        int fd = -1;
        if (withSshd) {
            fd = peer_.start(*setup_, header, {"Subsystem=netconf /bin/cat"});
        } else {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
                return nullptr;
            }
            if (!header.empty()) {
                EXPECT_EQ(write(sv[1], header.data(), header.size()),
                          static_cast<ssize_t>(header.size()));
            }
            device_ = sv[1];
            fd = sv[0];
        }
        NetPlug *far = sshPlugAdoptSocket(fd, net_.sched, 0x7F000001, 40022);
        if (far != nullptr) {
            up_.attach(far);
            netPlugConnect(far);
        }
        return far;
    }
    bool waitEnd() { return net_.runUntil([&] { return up_.disconnects != 0; }, 20); }
    // Why a test that logs in to sshd with a password cannot run here, or
    // empty when it can (the throwaway account is made then).
    std::string loginMissing()
    {
        if (setup_ == nullptr) {
            return "OpenSSH sshd (package openssh-server) or ssh-keygen is missing";
        }
        if (!makeAccount()) {
            return "password login needs a throwaway account, made only as root";
        }
        return "";
    }
    // A device with sshd's RSA key and the account's login through the
    // plug, until its two link-up messages or its end.
    NetPlug *deviceUp(const std::string &deviceId)
    {
        const std::string key = setup_->hostKeyText("rsa");
        records("", kOtp, user_, password_);
        NetPlug *far = adopt(header(deviceId, key, hmacOf(kOtp, key)), true);
        if (far != nullptr) {
            net_.runUntil([&] { return up_.received.size() >= 2 || up_.disconnects; }, 30);
        }
        return far;
    }
    bool makeAccount()
    {
        if (geteuid() != 0) {
            return false;
        }
        user_ = "kvxsp" + std::to_string(getpid() % 100000);
        password_ = "Pw-" + std::to_string(getpid()) + "-y";
        return sshtest::run("useradd -M -s /bin/sh " + user_) &&
               sshtest::run("echo '" + user_ + ":" + password_ + "' | chpasswd");
    }
    static std::string header(const std::string &deviceId, const std::string &hostKey,
                              const std::string &hmac)
    {
        std::string h = "MSG-ID: 1\r\nMSG-VER: 1\r\n";
        if (!deviceId.empty()) {
            h += "DEVICE-ID: " + deviceId + "\r\n";
        }
        if (!hostKey.empty()) {
            h += "HOST-KEY: " + hostKey + "\r\n";
        }
        if (!hmac.empty()) {
            h += "HMAC: " + hmac + "\r\n";
        }
        return h + "\r\n";
    }

    static SshdSetup *setup_;
    csptest::Net net_;
    std::unique_ptr<csptest::Node> server_;
    std::unique_ptr<csptest::Node> dbNode_;
    FakeDb db_;
    kvxtest::ScriptedPlug up_;
    SshdPeer peer_;
    int device_ = -1;
    std::string user_;
    std::string password_;

public:
    ~SshPlugTest() override
    {
        if (device_ >= 0) {
            close(device_);
        }
    }
};

SshdSetup *SshPlugTest::setup_ = nullptr;

// A bulk deployment in the database: the device's record (id 7) is the
// master "M" of a pool of `count` devices named M_0, M_1, ... whose ids are
// 100 + n. The counter moves only when the master is modified.
struct BulkPool {
    int count = 3;
    int next = 0;
    std::string user = "admin";
    std::string password = "pw";
    std::vector<std::string> taken;   // pool records asked for
    std::vector<std::string> updates; // counter values written
    int masterReads = 0;

    bool answer(const std::string &request, std::string *reply)
    {
        char error[ZOSET_ERROR_TEXT_LEN] = "";
        ZoSet *set = zoSetFromBuf(request.c_str(), 0, 0, 0, error);
        if (set == nullptr) {
            return false;
        }
        struct Guard {
            ZoSet *s;
            ~Guard() { zoSetDestruct(s); }
        } guard{set};
        const char *command = zoSetGetName(set, "command");
        ZoSet *r = zoSetGet(set, "request");
        ZoSet *expr = r != nullptr ? zoSetGet(r, "where") : nullptr;
        expr = expr != nullptr ? zoSetGet(expr, "expression") : nullptr;
        const std::string key = expr != nullptr && zoSetGetName(expr, "key") != nullptr
                                    ? zoSetGetName(expr, "key")
                                    : "";
        const std::string value = expr != nullptr && zoSetGetName(expr, "value") != nullptr
                                      ? zoSetGetName(expr, "value")
                                      : "";
        if (command != nullptr && std::string(command) == "modify") {
            ZoSet *fields = zoSetGet(zoSetGet(r, "set"), "fields");
            ZoSetIter iter;
            zoSetIterInit(fields, nullptr, &iter);
            ZoSet *entry = nullptr;
            if (fields == nullptr || zoSetIterNext(&iter, nullptr, &entry) != 0 || key != "ID" ||
                value != "7") {
                return false;
            }
            const char *v = zoSetGetName(entry, "value");
            updates.push_back(v != nullptr ? v : "");
            next = atoi(updates.back().c_str());
            *reply = "(r :status (success))";
            return true;
        }
        if (key == "NAME" && value.rfind("M_", 0) == 0) {
            taken.push_back(value);
            *reply = "(r :status (success) :response (x :" +
                     std::to_string(100 + atoi(value.c_str() + 2)) + " (d)))";
            return true;
        }
        if (key == "NAME") {
            *reply = "(r :status (success) :response ( :rec (rec :domainId (5) :deviceId (7))))";
            return true;
        }
        if (request.find("bulk_deploy_device_count") != std::string::npos) {
            masterReads++;
            *reply = "(r :status (success) :response (x :7 (M :startup (s "
                     ":bulk_deploy_device_count (" +
                     std::to_string(count) + ") :bulk_deploy_next_device (" +
                     std::to_string(next) + ")))))";
            return true;
        }
        *reply = "(r :status (success) :response ( :7 (d :startup (s :devicefamily (pelix) "
                 ":firstconnotp (\"" +
                 kOtp + "\") :adminName (" + user + ") :adminPass (\"" + password +
                 "\") :is_bulk_deployment (true)))))";
        return true;
    }
};

// A device on a socket pair with its own recording upper plug: a script,
// or sshd when it is to go through the key exchange.
struct BulkDevice {
    kvxtest::ScriptedPlug up;
    int fd = -1;
    std::string got;
    SshdPeer sshd;
    ~BulkDevice()
    {
        if (up.ep != nullptr) {
            NetPlug *ep = up.ep;
            up.ep = nullptr;
            netPlugDisconnect(ep, 0);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    bool connect(BvIOSched *sched, const std::string &header, const SshdSetup *withSshd = nullptr,
                 bool overTcp = false)
    {
        int plugEnd = -1;
        sshd.tcp = overTcp;
        if (withSshd != nullptr) {
            // The plug closes its own copy; sshd's ends when sshd is stopped.
            const int end = sshd.start(*withSshd, header, {});
            plugEnd = end >= 0 ? dup(end) : -1;
        } else {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
                return false;
            }
            fd = sv[1];
            plugEnd = sv[0];
            fcntl(fd, F_SETFL, O_NONBLOCK);
            if (write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
                return false;
            }
        }
        NetPlug *far =
            plugEnd >= 0 ? sshPlugAdoptSocket(plugEnd, sched, 0x7F000001, 40022) : nullptr;
        if (far == nullptr) {
            return false;
        }
        up.attach(far);
        netPlugConnect(far);
        return true;
    }
    // The plug's identification line reached the device: its check passed.
    bool greeted()
    {
        char b[256];
        ssize_t n;
        while ((n = read(fd, b, sizeof(b))) > 0) {
            got.append(b, static_cast<size_t>(n));
        }
        return got.find("\r\n") != std::string::npos;
    }
};

// A device of a bulk deployment takes a device of the pool only once its
// key exchange has shown that it holds its host key: a wrong HMAC leaves
// the pool as it was, and so does the right header alone.
TEST_F(SshPlugTest, BulkPoolIsLeftAloneByAnUncheckedDevice)
{
    BulkPool pool;
    db_.responder = [&](const std::string &q, std::string *a) { return pool.answer(q, a); };
    const std::string key = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQDkey device";
    for (int i = 0; i < 3; i++) {
        BulkDevice d;
        ASSERT_TRUE(d.connect(net_.sched, header("DEV001", key, hmacOf("not-the-otp", key))));
        ASSERT_TRUE(net_.runUntil([&] { return d.up.disconnects != 0; }, 20));
        EXPECT_EQ(d.up.lastCause, 15);
        d.up.ep = nullptr;
    }
    EXPECT_EQ(pool.masterReads, 0);
    EXPECT_TRUE(pool.taken.empty());
    EXPECT_TRUE(pool.updates.empty());
    EXPECT_EQ(pool.next, 0);

    // The right header passes the check and is greeted; without the key
    // exchange it takes nothing.
    BulkDevice d;
    ASSERT_TRUE(d.connect(net_.sched, header("DEV001", key, hmacOf(kOtp, key))));
    ASSERT_TRUE(net_.runUntil([&] { return d.greeted() || d.up.disconnects != 0; }, 20));
    EXPECT_EQ(d.up.disconnects, 0);
    net_.turns(5);
    EXPECT_EQ(pool.masterReads, 0);
    EXPECT_TRUE(pool.taken.empty());
    EXPECT_TRUE(pool.updates.empty());
}

// Two devices that finish their key exchange at once get different
// records and log in with them; the last device of the pool is taken, and
// the next one is refused.
TEST_F(SshPlugTest, BulkPoolGivesEachDeviceItsOwnRecordUntilUsedUp)
{
    const std::string missing = loginMissing();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    BulkPool pool;
    pool.next = 1;
    pool.user = user_;
    pool.password = password_;
    db_.responder = [&](const std::string &q, std::string *a) { return pool.answer(q, a); };
    const std::string key = setup_->hostKeyText("rsa");
    const std::string h = header("DEV001", key, hmacOf(kOtp, key));
    BulkDevice a;
    BulkDevice b;
    ASSERT_TRUE(a.connect(net_.sched, h, setup_));
    ASSERT_TRUE(b.connect(net_.sched, h, setup_));
    // Up: the empty buffer and the link-up word.
    const auto up = [](BulkDevice &d) { return d.up.received.size() >= 2 || d.up.disconnects; };
    ASSERT_TRUE(net_.runUntil([&] { return up(a) && up(b); }, 30));
    EXPECT_EQ(a.up.disconnects, 0);
    EXPECT_EQ(b.up.disconnects, 0);
    EXPECT_EQ(pool.taken, (std::vector<std::string>{"M_1", "M_2"}));
    EXPECT_EQ(pool.updates, (std::vector<std::string>{"2", "3"}));
    uint32_t ids[2] = {};
    BulkDevice *both[] = {&a, &b};
    for (int i = 0; i < 2; i++) {
        uint32_t domain = 0, first = 0, status = 0, family = 0;
        ASSERT_EQ(
            sshPlugConfigureGetDevice(both[i]->up.ep, &domain, &ids[i], &first, &status, &family),
            0);
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_TRUE((ids[0] == 101 && ids[1] == 102) || (ids[0] == 102 && ids[1] == 101));

    // The pool is used up: refused after the key exchange, nothing written.
    BulkDevice c;
    ASSERT_TRUE(c.connect(net_.sched, h, setup_));
    ASSERT_TRUE(net_.runUntil([&] { return c.up.disconnects != 0; }, 30));
    EXPECT_EQ(c.up.disconnects, 1);
    EXPECT_EQ(c.up.lastCause, 0);
    c.up.ep = nullptr;
    EXPECT_EQ(pool.taken.size(), 2u);
    EXPECT_EQ(pool.updates.size(), 2u);
    EXPECT_EQ(pool.next, 3);
}

// Ends sshd -i (the monitor and its unprivileged child), as a device
// that crashes does: its end of the connection goes away at once.
void killSshdOf(pid_t parent)
{
    std::vector<pid_t> family{parent};
    for (size_t i = 0; i < family.size(); i++) {
        DIR *proc = opendir("/proc");
        if (proc == nullptr) {
            return;
        }
        while (dirent *e = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
            char path[64];
            snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
            FILE *f = pid > 0 ? fopen(path, "r") : nullptr;
            if (f == nullptr) {
                continue;
            }
            int ppid = 0;
            char comm[64] = "";
            if (fscanf(f, "%*d (%63[^)]) %*c %d", comm, &ppid) == 2 && ppid == family[i] &&
                strncmp(comm, "sshd", 4) == 0) {
                family.push_back(pid);
            }
            fclose(f);
        }
        closedir(proc);
    }
    for (size_t i = 1; i < family.size(); i++) {
        kill(family[i], SIGKILL);
    }
}

// A device that goes away while its pool record is being claimed ends its
// link at once, over a socket pair (a hang-up) and over TCP (a FIN, which
// is only a readable event); the claim it leaves is abandoned, no record is
// taken and the counter stays, even once the database answers.
TEST_F(SshPlugTest, DeviceGoneWhileItsPoolRecordIsClaimedEndsTheLink)
{
    if (setup_ == nullptr) {
        GTEST_SKIP() << "OpenSSH sshd (package openssh-server) or ssh-keygen is missing";
    }
    for (const bool overTcp : {false, true}) {
        SCOPED_TRACE(overTcp ? "loopback TCP" : "socket pair");
        BulkPool pool;
        pool.next = 1;
        bool claimAsked = false;
        bool hold = true;
        std::string held;
        db_.responder = [&](const std::string &q, std::string *a) {
            if (hold && q.find("bulk_deploy_device_count") != std::string::npos) {
                claimAsked = true;  // the claim stays in flight
                held = q;
                return false;
            }
            return pool.answer(q, a);
        };
        const std::string key = setup_->hostKeyText("rsa");
        BulkDevice d;
        ASSERT_TRUE(d.connect(net_.sched, header("DEV001", key, hmacOf(kOtp, key)), setup_,
                              overTcp));
        ASSERT_TRUE(net_.runUntil([&] { return claimAsked || d.up.disconnects != 0; }, 30));
        ASSERT_EQ(d.up.disconnects, 0);
        killSshdOf(getpid());
        ASSERT_TRUE(net_.runUntil([&] { return d.up.disconnects != 0; }, 20));
        EXPECT_EQ(d.up.lastCause, NETPLUG_CAUSE_IO_ERROR);
        d.up.ep = nullptr;
        // The database answers late: the abandoned claim takes nothing.
        hold = false;
        db_.replay(held);
        net_.turns(50);
        EXPECT_TRUE(pool.taken.empty());
        EXPECT_TRUE(pool.updates.empty());
        EXPECT_EQ(pool.next, 1);
    }
}

// The device's end of a loopback TCP connection, relayed to sshd -i, so
// that the test can add bytes of its own and end the connection with a FIN
// while sshd's session stays as it is.
struct TcpRelay {
    int device = -1; // the device's TCP end
    int sshd = -1;   // our end of sshd's socket pair
    ~TcpRelay()
    {
        for (int fd : {device, sshd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    static void move(int from, int to)
    {
        char b[4096];
        ssize_t n;
        while (from >= 0 && (n = read(from, b, sizeof(b))) > 0) {
            for (ssize_t off = 0; off < n && to >= 0;) {
                const ssize_t w = write(to, b + off, static_cast<size_t>(n - off));
                if (w > 0) {
                    off += w;
                } else if (w < 0 && errno != EAGAIN) {
                    break;
                } else {
                    pollfd pfd{to, POLLOUT, 0};
                    poll(&pfd, 1, 100);
                }
            }
        }
    }
    void pump()
    {
        move(sshd, device);
        move(device, sshd);
    }
};

// A device that sends something early during its pool claim and then goes
// away (a FIN, behind the bytes nobody read) takes no record either, whether
// its claim is in flight or waits behind another device's: the claim learns
// of the end before its next step, and the link ends with 16. The device
// ahead in line gets its record as before.
TEST_F(SshPlugTest, DeviceThatSpokeEarlyThenWentAwayDuringItsClaimTakesNoRecord)
{
    if (setup_ == nullptr) {
        GTEST_SKIP() << "OpenSSH sshd (package openssh-server) or ssh-keygen is missing";
    }
    for (const bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "waiting behind another claim" : "claim in flight");
        kvxtest::NetTraceCapture traces;
        LevelScope sshplugTrace(sshplugLinkSupport_level, 14);
        BulkPool pool;
        pool.next = 1;
        bool hold = true;
        std::string held;
        db_.responder = [&](const std::string &q, std::string *a) {
            if (hold && q.find("bulk_deploy_device_count") != std::string::npos) {
                held = q; // the claim stays in flight
                db_.kept = db_.last;
                return false;
            }
            return pool.answer(q, a);
        };
        const std::string key = setup_->hostKeyText("rsa");
        const std::string h = header("DEV001", key, hmacOf(kOtp, key));
        BulkDevice ahead;
        if (queued) {
            ASSERT_TRUE(ahead.connect(net_.sched, h, setup_));
            ASSERT_TRUE(net_.runUntil([&] { return !held.empty(); }, 30));
        }
        BulkDevice d;
        TcpRelay relay;
        int tcp[2];
        ASSERT_TRUE(sshtest::loopbackTcpPair(tcp));
        relay.device = tcp[1];
        const int end = d.sshd.start(*setup_, h, {});
        ASSERT_GE(end, 0);
        relay.sshd = dup(end);
        fcntl(relay.sshd, F_SETFL, O_NONBLOCK);
        fcntl(relay.device, F_SETFL, O_NONBLOCK);
        NetPlug *far = sshPlugAdoptSocket(tcp[0], net_.sched, 0x7F000001, 40022);
        ASSERT_NE(far, nullptr);
        d.up.attach(far);
        netPlugConnect(far);
        // Its key exchange is done: its claim is in flight, or waits.
        const auto kexDone = [&] {
            return traces.count("succeeded to get SSH_MSG_KEX_NEWKEYS") == (queued ? 2 : 1);
        };
        ASSERT_TRUE(net_.runUntil(
            [&] {
                relay.pump();
                return (kexDone() && !held.empty()) || d.up.disconnects != 0;
            },
            30));
        ASSERT_EQ(d.up.disconnects, 0);

        // An early byte: the plug leaves it unread while the claim waits.
        ASSERT_EQ(write(relay.device, "x", 1), 1);
        net_.turns(20);
        ASSERT_EQ(d.up.disconnects, 0);
        // Then the device goes: its FIN follows the byte.
        for (int *fd : {&relay.device, &relay.sshd}) {
            close(*fd);
            *fd = -1;
        }
        d.sshd.stop();
        net_.turns(20);

        hold = false;
        db_.replay(held);
        EXPECT_TRUE(net_.runUntil([&] { return d.up.disconnects != 0; }, 10));
        EXPECT_EQ(d.up.lastCause, NETPLUG_CAUSE_IO_ERROR);
        d.up.ep = nullptr;
        net_.turns(20);
        using Texts = std::vector<std::string>;
        EXPECT_EQ(pool.taken, queued ? Texts{"M_1"} : Texts{});
        EXPECT_EQ(pool.updates, queued ? Texts{"2"} : Texts{});
        EXPECT_EQ(pool.next, queued ? 2 : 1);
    }
}

TEST_F(SshPlugTest, HeaderAndDeviceCheckFailuresEndWithTheirCause)
{
    const std::string key = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQDkey device";
    const std::string other = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQDother device";
    const std::string hmac = hmacOf(kOtp, key);
    std::string upper = hmac;
    for (char &ch : upper) {
        ch = static_cast<char>(toupper(ch));
    }
    struct Case {
        const char *what;
        std::string storedKey;
        std::string header;
        bool answer;
        int cause;
    } cases[] = {
        {"no DEVICE-ID", "", header("", key, hmac), true, 6},
        {"HMAC without HOST-KEY", key, header("DEV001", "", hmac), true, 15},
        {"wrong HMAC", "", header("DEV001", key, hmacOf("other", key)), true, 15},
        {"upper-case HMAC", "", header("DEV001", key, upper), true, 15},
        {"changed key without HMAC", other, header("DEV001", key, ""), true, 15},
        {"first connection without HMAC", "", header("DEV001", key, ""), true, 15},
        {"common prefix of the stored key", key, header("DEV001", key.substr(0, 40), ""), true,
         15},
        {"no record", "", header("DEV001", key, hmac), false, 0},
        {"line without separator", "", "DEVICE-ID:DEV001\r\n" + header("DEV001", key, hmac),
         true, 6},
        // (an id long enough for the header's 57-byte minimum)
        {"no key announced and none stored", "", header("DEV001-no-key-at-all", "", ""), true,
         15},
    };
    for (const Case &c : cases) {
        records(c.storedKey, kOtp, "admin", "pw");
        if (!c.answer) {
            db_.answers["NAME"] = "(r :status (success) :response ())";
        }
        ASSERT_NE(adopt(c.header, false), nullptr) << c.what;
        ASSERT_TRUE(waitEnd()) << c.what;
        EXPECT_EQ(up_.lastCause, c.cause) << c.what;
        close(device_);
        device_ = -1;
        up_.disconnects = 0;
        up_.events.clear();
    }
}

TEST_F(SshPlugTest, HeaderNeedingAnEleventhReadFails)
{
    records("", kOtp, "admin", "pw");
    ASSERT_NE(adopt("MSG-ID: 1\r\n", false), nullptr);
    int pieces = 1;
    for (int i = 0; i < 12 && up_.disconnects == 0; i++) {
        const std::string more = "MSG-VER: " + std::to_string(i) + "\r\n";
        ASSERT_EQ(write(device_, more.data(), more.size()), static_cast<ssize_t>(more.size()));
        pieces++;
        net_.turns(5);
    }
    ASSERT_TRUE(waitEnd());
    EXPECT_EQ(up_.lastCause, 6);
    // Ten reads may still end the header: the link ends at the eleventh.
    EXPECT_EQ(pieces, 11);
}

TEST_F(SshPlugTest, HeaderEndingAtTheTenthReadIsTaken)
{
    records("", kOtp, "admin", "pw");
    db_.silent = true;
    const std::string key = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQDkey device";
    const std::string h = header("DEV001", key, hmacOf(kOtp, key));
    const size_t step = h.size() / 10;
    ASSERT_NE(adopt(h.substr(0, step), false), nullptr);
    for (size_t i = 1; i < 10; i++) {
        const std::string piece = i == 9 ? h.substr(i * step) : h.substr(i * step, step);
        ASSERT_EQ(write(device_, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        net_.turns(5);
    }
    ASSERT_TRUE(net_.runUntil([&] { return !db_.requests.empty() || up_.disconnects != 0; }));
    EXPECT_EQ(db_.requests.size(), 1u);
    EXPECT_EQ(up_.disconnects, 0);
}

// The header buffer holds 1,920 bytes after its headroom: a header that
// fills it exactly is taken, one byte more ends the link.
TEST_F(SshPlugTest, HeaderMustFitTheBuffer)
{
    records("", kOtp, "admin", "pw");
    db_.silent = true;
    const std::string key = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQDkey device";
    const std::string tail = header("DEV001", key, hmacOf(kOtp, key)).substr(11);
    // Two padding lines (a line may not reach 1,024 bytes) after MSG-ID.
    auto sized = [&](size_t total) {
        const size_t pad = total - 11 - tail.size();
        const size_t first = pad / 2;
        auto line = [](size_t n) { return "MSG-VER: " + std::string(n - 11, 'v') + "\r\n"; };
        return "MSG-ID: 1\r\n" + line(first) + line(pad - first) + tail;
    };
    struct Case {
        size_t size;
        bool taken;
    } cases[] = {{1921, false}, {1920, true}};
    for (const Case &c : cases) {
        const std::string h = sized(c.size);
        ASSERT_EQ(h.size(), c.size);
        db_.requests.clear();
        ASSERT_NE(adopt(h, false), nullptr) << c.size;
        ASSERT_TRUE(net_.runUntil([&] { return !db_.requests.empty() || up_.disconnects != 0; }))
            << c.size;
        if (c.taken) {
            EXPECT_EQ(up_.disconnects, 0) << c.size;
            EXPECT_EQ(db_.requests.size(), 1u) << c.size;
            EXPECT_NE(db_.requests[0].find("DEV001"), std::string::npos);
        } else {
            EXPECT_EQ(up_.lastCause, 6) << c.size;
            EXPECT_TRUE(db_.requests.empty()) << c.size;
        }
        close(device_);
        device_ = -1;
        if (up_.ep != nullptr) {
            NetPlug *ep = up_.ep;
            up_.ep = nullptr;
            netPlugDisconnect(ep, 1);
        }
        net_.turns(3);
        up_.disconnects = 0;
    }
}

// A lookup that cannot be started leaves nothing to wait for: the link ends
// with cause 0 without a request sent.
TEST_F(SshPlugTest, LookupThatCannotStartEndsAtOnce)
{
    records("", kOtp, "admin", "pw");
    csptest::Node alone(net_, "sshplugalone");
    const std::string key = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQDkey device";
    struct Case {
        const char *what;
        Csp *csp;
    } cases[] = {
        {"no session processor", nullptr},
        {"no route to the database", alone.csp},
    };
    for (const Case &c : cases) {
        bvSSHPlugInitService(c.csp);
        ASSERT_NE(adopt(header("DEV001", key, hmacOf(kOtp, key)), false), nullptr) << c.what;
        ASSERT_TRUE(waitEnd()) << c.what;
        EXPECT_EQ(up_.lastCause, 0) << c.what;
        EXPECT_TRUE(db_.requests.empty()) << c.what;
        close(device_);
        device_ = -1;
        up_.disconnects = 0;
    }
    bvSSHPlugInitService(server_->csp);
}

TEST_F(SshPlugTest, DestroyedWithLookupInFlightAbandonsIt)
{
    records("", kOtp, "admin", "pw");
    db_.silent = true;
    const std::string key = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQDkey device";
    ASSERT_NE(adopt(header("DEV001", key, hmacOf(kOtp, key)), false), nullptr);
    ASSERT_TRUE(net_.runUntil([&] { return !db_.requests.empty(); }));
    NetPlug *ep = up_.ep;
    up_.ep = nullptr;
    netPlugDisconnect(ep, 1);
    net_.turns(10); // the request's link goes; nothing reaches the freed plug
    EXPECT_EQ(db_.requests.size(), 1u);
}

TEST_F(SshPlugTest, DeviceComesUpAndCarriesNetconf)
{
    if (const std::string why = loginMissing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    NetPlug *far = deviceUp("DEV001-x");
    ASSERT_NE(far, nullptr);
    ASSERT_TRUE(up_.received.size() >= 2 || up_.disconnects) << sshtest::slurp(setup_->path("sshd.log"));
    ASSERT_EQ(up_.disconnects, 0) << up_.lastCause << sshtest::slurp(setup_->path("sshd.log"));
    EXPECT_EQ(up_.received[0], "");
    EXPECT_EQ(up_.received[1], std::string("\x03\x00\x00\x00", 4));
    EXPECT_EQ(sshPlugStateOf(far), static_cast<uint32_t>(SSH_PLUG_STATE_CONNECTED));

    // Identity as the NthConn plug asks for it.
    uint32_t domain = 0, device = 0, first = 0, status = 9, family = 0, address = 0;
    EXPECT_EQ(sshPlugConfigureGetDevice(far, &domain, &device, &first, &status, &family), 0);
    EXPECT_EQ(domain, 5u);
    EXPECT_EQ(device, 7u);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(family, 6u);
    EXPECT_EQ(sshPlugConfigGetRemoteAddress(far, &address), 0);
    EXPECT_EQ(address, 0x7F000001u);

    PlugBuff open = kvxtest::heapBuff(std::string("\x11\x05\x00\x0b", 4) + "netconf");
    EXPECT_EQ(netPlugSendData(far, &open), NETPLUG_SEND_OK);
    ASSERT_TRUE(net_.runUntil([&] { return up_.received.size() >= 3 || up_.disconnects; }, 20));
    EXPECT_EQ(up_.received[2], std::string("\x12\x05\x01\x00", 4));
    EXPECT_EQ(sshPlugStateOf(far), static_cast<uint32_t>(SSH_PLUG_STATE_CHANNELS));

    const std::string payload = "<hello/>]]>]]>";
    PlugBuff data = kvxtest::heapBuff(std::string("\x06\x05\x00\x00", 4) + payload +
                                      std::string(1, '\0'));
    EXPECT_EQ(netPlugSendData(far, &data), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&data);
    std::string echoed;
    ASSERT_TRUE(net_.runUntil(
        [&] {
            echoed.clear();
            for (size_t i = 3; i < up_.received.size(); i++) {
                if (up_.received[i].size() > 4 && up_.received[i][0] == 6) {
                    echoed += up_.received[i].substr(4);
                }
            }
            return echoed.size() >= payload.size() || up_.disconnects;
        },
        20));
    EXPECT_EQ(echoed, payload);
    EXPECT_EQ(up_.received[3].substr(0, 4), std::string("\x06\x05\x00\x00", 4));

    PlugBuff close = kvxtest::heapBuff(std::string("\x13\x05\x00\x00", 4));
    EXPECT_EQ(netPlugSendData(far, &close), NETPLUG_SEND_OK);
    EXPECT_EQ(sshPlugStateOf(far), static_cast<uint32_t>(SSH_PLUG_STATE_CONNECTED));
    net_.turns(5);
    EXPECT_EQ(up_.disconnects, 0);
}

TEST_F(SshPlugTest, WrongPasswordEndsWithCause4)
{
    if (const std::string why = loginMissing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string key = setup_->hostKeyText("rsa");
    records("", kOtp, user_, password_ + "wrong");
    ASSERT_NE(adopt(header("DEV002", key, hmacOf(kOtp, key)), true), nullptr);
    ASSERT_TRUE(waitEnd());
    EXPECT_EQ(up_.lastCause, 4);
}

TEST_F(SshPlugTest, SubsystemExitSendsCloseUp)
{
    if (const std::string why = loginMissing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string key = setup_->hostKeyText("rsa");
    records(key, kOtp, user_, password_); // a stored key: no HMAC needed
    peer_.stop();
    const int fd = peer_.start(*setup_, header("DEV003", key, ""),
                               {"Subsystem=netconf /bin/echo bye"});
    ASSERT_GE(fd, 0);
    NetPlug *far = sshPlugAdoptSocket(fd, net_.sched, 0x7F000001, 40022);
    ASSERT_NE(far, nullptr);
    up_.attach(far);
    netPlugConnect(far);
    ASSERT_TRUE(net_.runUntil([&] { return up_.received.size() >= 2 || up_.disconnects; }, 30));
    ASSERT_EQ(up_.disconnects, 0) << up_.lastCause;
    PlugBuff open = kvxtest::heapBuff(std::string("\x11\x05\x00\x0b", 4) + "netconf");
    EXPECT_EQ(netPlugSendData(far, &open), NETPLUG_SEND_OK);
    const std::string closed("\x13\x05\x02\x00", 4);
    ASSERT_TRUE(net_.runUntil(
        [&] {
            for (const std::string &r : up_.received) {
                if (r == closed) {
                    return true;
                }
            }
            return up_.disconnects != 0;
        },
        20));
    EXPECT_EQ(up_.disconnects, 0);
    EXPECT_EQ(sshPlugStateOf(far), static_cast<uint32_t>(SSH_PLUG_STATE_CONNECTED));
}

} // namespace

namespace {

// A device that sends its KEXINIT while the lookup is still running is out
// of step; an upper plug that does not take the link-up messages ends the
// connection.
TEST_F(SshPlugTest, EarlyKexinitAndRefusedLinkUpEndWithTheirCauses)
{
    const std::string fakeKey = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQDkey device";
    records("", kOtp, "nobody", "x");
    db_.silent = true;
    ASSERT_NE(adopt(header("DEV004", fakeKey, hmacOf(kOtp, fakeKey)) + "SSH-2.0-dev\r\n", false),
              nullptr);
    ASSERT_TRUE(net_.runUntil([&] { return !db_.requests.empty(); }));
    const std::string kexinit("\x00\x00\x00\x0c\x0a\x14", 6);
    ASSERT_EQ(write(device_, kexinit.data(), kexinit.size()),
              static_cast<ssize_t>(kexinit.size()));
    ASSERT_TRUE(waitEnd());
    EXPECT_EQ(up_.lastCause, 6);

    if (setup_ == nullptr) {
        GTEST_SKIP() << "OpenSSH sshd (package openssh-server) or ssh-keygen is missing";
    }
    const std::string key = setup_->hostKeyText("rsa");
    peer_.stop();

    if (!makeAccount()) {
        GTEST_SKIP() << "password login needs a throwaway account, made only as root";
    }
    db_.silent = false;
    up_.disconnects = 0;
    records("", kOtp, user_, password_);
    up_.dataResults = {NETPLUG_SEND_NONE};
    ASSERT_NE(adopt(header("DEV005", key, hmacOf(kOtp, key)), true), nullptr);
    ASSERT_TRUE(waitEnd());
    EXPECT_EQ(up_.lastCause, 5);
}

} // namespace

namespace {

// A key that differs from the stored one passes with a valid HMAC: the
// plug goes on to send its identification line.
TEST_F(SshPlugTest, ChangedKeyWithValidHmacIsAccepted)
{
    if (setup_ == nullptr) {
        GTEST_SKIP() << "ssh-keygen is missing";
    }
    const std::string stored = setup_->hostKeyText("dsa");
    const std::string key = setup_->hostKeyText("rsa");
    records(stored, kOtp, "admin", "pw");
    ASSERT_NE(adopt(header("DEV006", key, hmacOf(kOtp, key)), false), nullptr);
    std::string got;
    ASSERT_TRUE(net_.runUntil([&] {
        char buf[256];
        const ssize_t n = recv(device_, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
        return got.find("\r\n") != std::string::npos || up_.disconnects != 0;
    }));
    EXPECT_EQ(up_.disconnects, 0);
    EXPECT_EQ(got.rfind("SSH-2.0-", 0), 0u) << got;
}

} // namespace

namespace {

// Data from above that the device's window cannot take at once is queued
// and answered 2; while the channel is full more data is refused with 3
// and stays the sender's. The echo of /bin/cat is refused above, so the
// device's window opens only once the layer above turns the channel's flow
// on again (with the per-channel word the NthConn plug sends: bit 31 set,
// the channel in bits 1 to 30); then the plug turns the flow on upward.
TEST_F(SshPlugTest, FullWindowQueuesDataUntilTheDeviceOpensIt)
{
    if (const std::string why = loginMissing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    NetPlug *far = deviceUp("DEV007");
    ASSERT_NE(far, nullptr);
    ASSERT_TRUE(up_.received.size() >= 2 || up_.disconnects) << sshtest::slurp(setup_->path("sshd.log"));
    PlugBuff open = kvxtest::heapBuff(std::string("\x11\x05\x00\x0b", 4) + "netconf");
    EXPECT_EQ(netPlugSendData(far, &open), NETPLUG_SEND_OK);
    ASSERT_TRUE(net_.runUntil([&] { return up_.received.size() >= 3 || up_.disconnects; }, 20));
    ASSERT_EQ(up_.received[2], std::string("\x12\x05\x01\x00", 4));

    auto echoedSize = [&] {
        size_t n = 0;
        for (size_t i = 3; i < up_.received.size(); i++) {
            n += up_.received[i].size() - 4;
        }
        return n;
    };
    auto echoed = [&] {
        std::string all;
        for (size_t i = 3; i < up_.received.size(); i++) {
            EXPECT_EQ(up_.received[i].substr(0, 4), std::string("\x06\x05\x00\x00", 4));
            all += up_.received[i].substr(4);
        }
        return all;
    };
    // Well beyond the device's window (2 MiB for OpenSSH) and what the pipes
    // between sshd and cat can hold.
    std::string payload(8u << 20, '\0');
    for (size_t i = 0; i < payload.size(); i++) {
        payload[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    }
    up_.dataResult = NETPLUG_SEND_QUEUED; // echoes are taken, then the channel's flow is off
    PlugBuff big = kvxtest::heapBuff(std::string("\x06\x05\x00\x00", 4) + payload);
    EXPECT_EQ(netPlugSendData(far, &big), NETPLUG_SEND_QUEUED);
    netPlugReleaseBuff(&big);
    PlugBuff more = kvxtest::heapBuff(std::string("\x06\x05\x00\x00", 4) + "tail");
    EXPECT_EQ(netPlugSendData(far, &more), NETPLUG_SEND_NONE);
    EXPECT_EQ(plugBuffDataLength(&more), 8u);
    ASSERT_TRUE(net_.runUntil([&] { return up_.received.size() >= 4 || up_.disconnects; }, 20));
    EXPECT_TRUE(up_.flowChanges.empty());

    up_.dataResult = NETPLUG_SEND_OK;
    EXPECT_EQ(netPlugSetFlow(up_.ep, 0x80000000u | (5u << 1) | 1u), 0);
    ASSERT_TRUE(net_.runUntil([&] { return !up_.flowChanges.empty() || up_.disconnects; }, 60));
    EXPECT_EQ(up_.flowChanges, std::vector<std::string>{"11"});
    ASSERT_TRUE(
        net_.runUntil([&] { return echoedSize() >= payload.size() || up_.disconnects; }, 60));
    EXPECT_TRUE(echoed() == payload);

    EXPECT_EQ(netPlugSendData(far, &more), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&more);
    ASSERT_TRUE(net_.runUntil(
        [&] { return echoedSize() >= payload.size() + 4 || up_.disconnects; }, 20));
    EXPECT_EQ(echoed().substr(payload.size()), "tail");
    EXPECT_EQ(up_.disconnects, 0);
}

} // namespace

namespace {

// The layer above as a consumer with flow control: each buffer offered is
// answered by `answer` (0 by default); only what it takes is kept.
struct FlowUpper {
    NetPlug *ep = nullptr;
    std::function<int(const std::string &)> answer;
    // Called with each flow word from below, as the layer above that sends
    // what it held back once the flow comes on.
    std::function<void(uint32_t)> flowHook;
    std::vector<std::string> taken;
    // Data bytes taken per channel, kept as they come: a loop condition
    // must stay cheap, or the turns it runs between starve the descriptors.
    std::map<uint8_t, size_t> dataBytes;
    int disconnects = 0;
    int lastCause = -1;

    FlowUpper() = default;
    FlowUpper(const FlowUpper &) = delete;
    FlowUpper &operator=(const FlowUpper &) = delete;
    ~FlowUpper() { drop(); }
    void drop()
    {
        if (ep != nullptr) {
            NetPlug *e = ep;
            ep = nullptr;
            netPlugDisconnect(e, 0);
        }
    }
    void attach(NetPlug *endpoint)
    {
        ep = endpoint;
        netPlugAttachCallbacks(ep, this, onData, onFlow, onDisconnect, onConnect, onConfigure);
    }
    int down(const std::string &bytes)
    {
        PlugBuff b = kvxtest::heapBuff(bytes);
        const int r = netPlugSendData(ep, &b);
        netPlugReleaseBuff(&b);
        return r;
    }
    // Every data byte taken on a channel, in order, and where its close
    // (opcode 19) stood among the messages taken (-1: none).
    std::string bytesOf(uint8_t channel) const
    {
        std::string all;
        for (const std::string &m : taken) {
            if (m.size() >= 4 && m[0] == 6 && static_cast<uint8_t>(m[1]) == channel) {
                all += m.substr(4);
            }
        }
        return all;
    }
    int indexOf(const std::string &word) const
    {
        for (size_t i = 0; i < taken.size(); i++) {
            if (taken[i] == word) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    int lastDataOf(uint8_t channel) const
    {
        int last = -1;
        for (size_t i = 0; i < taken.size(); i++) {
            if (taken[i].size() >= 4 && taken[i][0] == 6 &&
                static_cast<uint8_t>(taken[i][1]) == channel) {
                last = static_cast<int>(i);
            }
        }
        return last;
    }

    static int onData(void *opaque, PlugBuff *buf)
    {
        auto *self = static_cast<FlowUpper *>(opaque);
        const std::string bytes(reinterpret_cast<const char *>(buf->dataStart),
                                plugBuffDataLength(buf));
        const int r = self->answer ? self->answer(bytes) : NETPLUG_SEND_OK;
        if (r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED) {
            self->taken.push_back(bytes);
            if (bytes.size() >= 4 && bytes[0] == SSH_PLUG_OPCODE_DATA) {
                self->dataBytes[static_cast<uint8_t>(bytes[1])] += bytes.size() - 4;
            }
        }
        return r;
    }
    static int onFlow(void *opaque, uint32_t word)
    {
        auto *self = static_cast<FlowUpper *>(opaque);
        if (self->flowHook) {
            self->flowHook(word);
        }
        return 0;
    }
    static void onDisconnect(void *opaque, uint8_t cause)
    {
        auto *self = static_cast<FlowUpper *>(opaque);
        self->ep = nullptr;
        self->disconnects++;
        self->lastCause = cause;
    }
    static int onConnect(void *, int) { return 0; }
    static int onConfigure(void *, uint32_t, uint32_t, uint32_t, void *)
    {
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
};

// A plug on our end of a device connection with `up` above it, until its
// two link-up messages (or its end); the far endpoint.
NetPlug *plugUp(csptest::Net &net, FlowUpper &up, int fd)
{
    NetPlug *far = sshPlugAdoptSocket(fd, net.sched, 0x7F000001, 40022);
    if (far != nullptr) {
        up.attach(far);
        netPlugConnect(far);
        net.runUntil([&] { return up.taken.size() >= 2 || up.disconnects; }, 30);
    }
    return far;
}

std::string word(uint8_t opcode, uint8_t channel, uint8_t status = 0, uint8_t low = 0)
{
    return std::string{static_cast<char>(opcode), static_cast<char>(channel),
                       static_cast<char>(status), static_cast<char>(low)};
}

std::string openNetconf(uint8_t channel)
{
    return word(SSH_PLUG_OPCODE_OPEN, channel, 0, 11) + "netconf";
}

std::string dataFor(uint8_t channel, const std::string &bytes)
{
    return word(SSH_PLUG_OPCODE_DATA, channel) + bytes;
}

// The per-channel flow word the NthConn plug sends: bit 31, the channel in
// bits 1 to 30, on in bit 0.
uint32_t flowOn(uint32_t channel)
{
    return 0x80000000u | (channel << 1) | 1u;
}

// A layer above that takes each message and is full after any data.
int fullAfterData(const std::string &m)
{
    return m[0] == SSH_PLUG_OPCODE_DATA ? NETPLUG_SEND_QUEUED : NETPLUG_SEND_OK;
}

// The scripted device's bytes on channel n.
std::string holdPattern(uint8_t n, size_t length)
{
    std::string s(length, '\0');
    for (size_t i = 0; i < length; i++) {
        s[i] = static_cast<char>((n + 7 * i) % 251);
    }
    return s;
}

// The scripted paramiko device of the SSH client's tests, on a socket pair
// whose other end goes to a new plug.
class ScriptedDevice {
public:
    ~ScriptedDevice()
    {
        if (pid_ > 0) {
            int status = 0;
            kill(pid_, SIGTERM);
            waitpid(pid_, &status, 0);
        }
    }
    // Wakes a device that stopped reading ("stall").
    void resume()
    {
        if (pid_ > 0) {
            kill(pid_, SIGUSR1);
        }
    }
    // The device goes away at once, as a power cut would.
    void kill9()
    {
        if (pid_ > 0) {
            int status = 0;
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    static std::string missing()
    {
        if (access("/usr/bin/python3", X_OK) != 0 ||
            !sshtest::run("/usr/bin/python3 -c 'import paramiko' 2>/dev/null")) {
            return "python3-paramiko is missing";
        }
        return access("/usr/bin/ssh-keygen", X_OK) == 0 ? "" : "ssh-keygen is missing";
    }
    // The host key the device presents, as its HOST-KEY line gives it.
    std::string hostKey()
    {
        const std::string file = dir_ / "host_rsa";
        if (access(file.c_str(), R_OK) != 0) {
            sshtest::run("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " + file);
        }
        return sshtest::firstLine(sshtest::slurp(file + ".pub"));
    }
    // Starts the device behind the header; our end of the pair, or -1.
    int start(const std::string &header, const std::string &scenario, const std::string &password)
    {
        return sshtest::startScriptedPeer(header, dir_ / "host_rsa", scenario, password, &pid_);
    }

private:
    sshtest::TempDir dir_;
    pid_t pid_ = -1;
};

// The scripted device behind a plug: it logs in as "admin", and channels 5,
// 7 and 8 are open with their results taken above.

class SshPlugFlowTest : public SshPlugTest {
protected:
    NetPlug *holdDevice(ScriptedDevice &device, FlowUpper &up, const std::string &deviceId,
                        size_t size)
    {
        const std::string key = device.hostKey();
        records("", kOtp, "admin", "device-pw");
        const int fd = device.start(header(deviceId, key, hmacOf(kOtp, key)),
                                    "hold:" + std::to_string(size), "device-pw");
        deviceFd_ = fd;
        NetPlug *far = fd >= 0 ? plugUp(net_, up, fd) : nullptr;
        if (far == nullptr || up.disconnects != 0) {
            return nullptr;
        }
        for (uint8_t n : {5, 7, 8}) {
            up.down(openNetconf(n));
        }
        const bool opened = net_.runUntil(
            [&] {
                return (up.indexOf(word(18, 8, 1)) >= 0 && up.indexOf(word(18, 7, 1)) >= 0 &&
                        up.indexOf(word(18, 5, 1)) >= 0) ||
                       up.disconnects;
            },
            20);
        return opened && up.disconnects == 0 ? far : nullptr;
    }
    // The device closes `closed` while its data waits for a full layer
    // above, `carrier`'s data is held back behind a device that has stopped
    // reading (a heartbeat waits behind it too), and the layer above's large
    // send on `queued` is queued.
    void holdCloseAndQueue(ScriptedDevice &device, FlowUpper &up, kvxtest::NetTraceCapture &trace,
                           const std::string &deviceId, size_t size, uint8_t carrier,
                           uint8_t closed, uint8_t queued)
    {
        NetPlug *far = holdDevice(device, up, deviceId, size);
        ASSERT_NE(far, nullptr) << up.lastCause;
        up.answer = fullAfterData;
        ASSERT_EQ(up.down(dataFor(carrier, "burst " + std::to_string(carrier) + " " +
                                               std::to_string(closed))),
                  NETPLUG_SEND_OK);
        const std::string deviceClose =
            "receive closing channel " + std::to_string(closed) + " command from device";
        ASSERT_TRUE(net_.runUntil([&] { return trace.has(deviceClose) || up.disconnects; }, 20));
        ASSERT_EQ(up.down(dataFor(carrier, "stall")), NETPLUG_SEND_OK);
        ASSERT_TRUE(net_.runUntil(
            [&] { return sshPlugDataWaitingOf(far, carrier) > 0 || up.disconnects; }, 20));
        ASSERT_EQ(up.down(word(SSH_PLUG_OPCODE_HEARTBEAT, 0)), NETPLUG_SEND_OK);
        ASSERT_EQ(up.down(dataFor(queued, std::string(1u << 20, 'x'))), NETPLUG_SEND_QUEUED);
    }
    // Room for everything at once, taken at the next write.
    void roomForAll()
    {
        const int room = 4 << 20;
        ASSERT_EQ(setsockopt(deviceFd_, SOL_SOCKET, SO_SNDBUF, &room, sizeof(room)), 0);
    }
    // The layer above closes `closed` from inside the first flow-on of
    // `resumed`; `closes` counts the flow-ons of `resumed`.
    static void closeInsideFlowOn(FlowUpper &up, uint8_t resumed, uint8_t closed, int &closes)
    {
        up.flowHook = [&up, resumed, closed, &closes](uint32_t w) {
            if (w == flowOn(resumed) - 0x80000000u && closes++ == 0) {
                EXPECT_EQ(up.down(word(SSH_PLUG_OPCODE_CLOSE, closed)), NETPLUG_SEND_OK);
            }
        };
    }
    // Our end of the device's connection.
    int deviceFd_ = -1;
};

// A layer above that answers 2 stops every message up, not just its own
// channel's: the open result of a channel opened meanwhile, a keep-alive
// answer, data of a channel whose flow it never turned off and data of a
// channel the device then closed all wait, in order, and come up once it
// turns one channel's flow on again; a close comes after the channel's data
// and frees its number.
TEST_F(SshPlugFlowTest, LayerAboveAnsweringQueuedGetsEverythingInOrder)
{
    if (const std::string why = ScriptedDevice::missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    kvxtest::NetTraceCapture trace;
    LevelScope sshplugTrace(sshplugLinkSupport_level, 14);
    constexpr size_t size = 60000;
    ScriptedDevice device;
    FlowUpper up;
    NetPlug *far = holdDevice(device, up, "DEV010", size);
    ASSERT_NE(far, nullptr) << up.lastCause;

    // Channel 5's first data is taken with 2: the flow of the layer above
    // is off from here on.
    bool queued = false;
    up.answer = [&](const std::string &m) {
        if (!queued && m[0] == SSH_PLUG_OPCODE_DATA) {
            queued = true;
            return static_cast<int>(NETPLUG_SEND_QUEUED);
        }
        return static_cast<int>(NETPLUG_SEND_OK);
    };
    ASSERT_EQ(up.down(dataFor(5, "send")), NETPLUG_SEND_OK);
    ASSERT_TRUE(net_.runUntil([&] { return queued || up.disconnects; }, 20));
    const size_t takenWhenFull = up.taken.size();

    // Meanwhile: channel 6 opens, a keep-alive is answered, the device
    // sends on 7 and on 8, then closes 8.
    ASSERT_EQ(up.down(openNetconf(6)), NETPLUG_SEND_OK);
    ASSERT_EQ(up.down(word(SSH_PLUG_OPCODE_HEARTBEAT, 0)), NETPLUG_SEND_OK);
    ASSERT_EQ(up.down(dataFor(8, "burst 7 8")), NETPLUG_SEND_OK);
    ASSERT_TRUE(net_.runUntil(
        [&] {
            return trace.count("Send openchannel response to upper plug") >= 4 &&
                   trace.has("Receive heartbeat reply") &&
                   trace.has("receive closing channel 8 command from device");
        },
        20));
    EXPECT_EQ(up.taken.size(), takenWhenFull);

    ASSERT_EQ(netPlugSetFlow(up.ep, flowOn(5)), 0);
    ASSERT_TRUE(net_.runUntil(
        [&] {
            return (up.dataBytes[5] >= size && up.dataBytes[7] >= size &&
                    up.indexOf(word(19, 8, 2)) >= 0 && up.indexOf(word(18, 6, 1)) >= 0) ||
                   up.disconnects;
        },
        20));
    EXPECT_EQ(up.disconnects, 0);
    EXPECT_GE(up.indexOf(word(18, 6, 1)), static_cast<int>(takenWhenFull));
    EXPECT_GE(up.indexOf(word(2, 0, 1)), static_cast<int>(takenWhenFull));
    for (uint8_t n : {5, 7, 8}) {
        SCOPED_TRACE(static_cast<int>(n));
        const std::string got = up.bytesOf(n);
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(got == holdPattern(n, size));
    }
    EXPECT_GT(up.indexOf(word(19, 8, 2)), up.lastDataOf(8));
    EXPECT_EQ(trace.count("NetPlug Sender failed to obey data transfer state"), 0);

    // The close took channel 8 with it: its number opens again.
    ASSERT_EQ(up.down(openNetconf(8)), NETPLUG_SEND_OK);
    ASSERT_TRUE(net_.runUntil(
        [&] {
            int opened = 0;
            for (const std::string &m : up.taken) {
                opened += m == word(18, 8, 1) ? 1 : 0;
            }
            return opened == 2 || up.disconnects;
        },
        20));
    EXPECT_EQ(up.disconnects, 0);
}

} // namespace

namespace {

// OpenSSH's sshd with four netconf channels that each send a 2 MiB file and
// end, under a slow layer above: it answers 2 to every third data buffer
// and turns the flow on again only a loop turn later. sshd then
// sends data messages of the whole maximum packet the plug offered
// (65,536 bytes) whenever the window opens again; every byte of every
// channel comes up, each channel's close after its data, and the link
// stays up.
TEST_F(SshPlugTest, RealSshdChannelsThroughASlowLayerAboveLoseNothing)
{
    if (const std::string why = loginMissing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    sshtest::TempDir files;
    std::string content(2u << 20, '\0');
    for (size_t i = 0; i < content.size(); i++) {
        content[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    }
    const std::string file = files / "netconf.out";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    chmod(file.c_str(), 0644);
    const std::string key = setup_->hostKeyText("rsa");
    records("", kOtp, user_, password_);
    const int fd = peer_.start(*setup_, header("DEV011", key, hmacOf(kOtp, key)),
                               {"Subsystem=netconf /bin/cat " + file});
    ASSERT_GE(fd, 0);
    FlowUpper up;
    NetPlug *far = plugUp(net_, up, fd);
    ASSERT_NE(far, nullptr);
    ASSERT_EQ(up.disconnects, 0) << up.lastCause << sshtest::slurp(setup_->path("sshd.log"));

    int buffers = 0;
    size_t largest = 0;
    std::vector<uint32_t> stalled;
    up.answer = [&](const std::string &m) {
        if (m[0] != SSH_PLUG_OPCODE_DATA) {
            return static_cast<int>(NETPLUG_SEND_OK);
        }
        largest = std::max(largest, m.size() - 4);
        if (++buffers % 3 != 0) {
            return static_cast<int>(NETPLUG_SEND_OK);
        }
        stalled.push_back(static_cast<uint8_t>(m[1]));
        return static_cast<int>(NETPLUG_SEND_QUEUED);
    };
    const uint8_t channels[] = {1, 2, 3, 4};
    for (uint8_t n : channels) {
        ASSERT_EQ(up.down(openNetconf(n)), NETPLUG_SEND_OK);
    }
    auto allClosed = [&] {
        for (uint8_t n : channels) {
            if (up.indexOf(word(19, n, 2)) < 0) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(net_.runUntil(
        [&] {
            // The layer above catches up one turn after it said it was full,
            // for channels 1 and 2 with their own flow word, for 3 and 4
            // with a flow-on of the link as a whole (as the NthConn plug
            // passes on the session side's).
            const std::vector<uint32_t> again = std::move(stalled);
            stalled.clear();
            for (uint32_t n : again) {
                if (up.ep != nullptr) {
                    netPlugSetFlow(up.ep, n <= 2 ? flowOn(n) : 1u);
                }
            }
            return allClosed() || up.disconnects != 0;
        },
        60))
        << sshtest::slurp(setup_->path("sshd.log"));
    EXPECT_EQ(up.disconnects, 0) << up.lastCause;
    for (uint8_t n : channels) {
        SCOPED_TRACE(static_cast<int>(n));
        const std::string got = up.bytesOf(n);
        EXPECT_EQ(got.size(), content.size());
        EXPECT_TRUE(got == content);
        EXPECT_GT(up.indexOf(word(19, n, 2)), up.lastDataOf(n));
    }
    fprintf(stderr, "%d data buffers up, the largest %zu bytes\n", buffers, largest);
    EXPECT_EQ(sshPlugStateOf(far), static_cast<uint32_t>(SSH_PLUG_STATE_CONNECTED));
}

} // namespace

namespace {

// OpenSSH's sshd checks an idle client every second and ends the link
// after two checks go unanswered; it asks on a channel it has closed until
// our close answers its own. A netconf subsystem that ends at once closes
// its channel while the layer above is full: each check meanwhile gets a
// refusal, the close goes up after the data and ours answers sshd's, and
// the link still carries a new channel after more checks.
TEST_F(SshPlugTest, SshdClientAliveChecksHoldAfterTheDeviceClosesAChannel)
{
    if (const std::string why = loginMissing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string key = setup_->hostKeyText("rsa");
    records(key, kOtp, user_, password_);
    const int fd = peer_.start(*setup_, header("DEV017", key, ""),
                               {"Subsystem=netconf /bin/echo hello", "ClientAliveInterval=1",
                                "ClientAliveCountMax=2", "LogLevel=DEBUG"});
    ASSERT_GE(fd, 0);
    FlowUpper up;
    NetPlug *far = plugUp(net_, up, fd);
    ASSERT_NE(far, nullptr);
    const std::string log = setup_->path("sshd.log");
    ASSERT_EQ(up.disconnects, 0) << up.lastCause << sshtest::slurp(log);
    // sshd's own count of the checks answered, by the answer's type.
    auto answered = [&](const std::string &type) {
        const std::string text = sshtest::slurp(log);
        const std::string got = "Got " + type + "/";
        size_t count = 0;
        for (size_t at = text.find(got); at != std::string::npos; at = text.find(got, at + 1)) {
            count++;
        }
        return count;
    };
    // Three checks in a row answered: sshd would have ended the link at
    // the third unanswered one.
    auto holds = [&](const std::string &type) {
        const size_t base = answered(type);
        return net_.runUntil([&] { return answered(type) >= base + 3 || up.disconnects; }, 20) &&
               up.disconnects == 0;
    };
    // Full from the open result on: the data and sshd's close wait.
    up.answer = [](const std::string &m) {
        return static_cast<int>(m == word(18, 5, 1) ? NETPLUG_SEND_QUEUED : NETPLUG_SEND_OK);
    };
    ASSERT_EQ(up.down(openNetconf(5)), NETPLUG_SEND_OK);
    ASSERT_TRUE(holds("100")) << up.lastCause << sshtest::slurp(log);
    EXPECT_EQ(up.indexOf(word(19, 5, 2)), -1);

    up.answer = nullptr;
    ASSERT_EQ(netPlugSetFlow(up.ep, 1u), 0);
    ASSERT_TRUE(net_.runUntil([&] { return up.indexOf(word(19, 5, 2)) >= 0 || up.disconnects; }, 20));
    EXPECT_EQ(up.bytesOf(5), "hello\n");
    ASSERT_TRUE(holds("82")) << up.lastCause << sshtest::slurp(log);

    // The link carries a new channel of the same number.
    up.taken.clear();
    ASSERT_EQ(up.down(openNetconf(5)), NETPLUG_SEND_OK);
    ASSERT_TRUE(net_.runUntil([&] { return up.indexOf(word(19, 5, 2)) >= 0 || up.disconnects; }, 20));
    EXPECT_EQ(up.indexOf(word(18, 5, 1)), 0);
    EXPECT_EQ(up.bytesOf(5), "hello\n");
    EXPECT_EQ(up.disconnects, 0);
    EXPECT_EQ(sshtest::slurp(log).find("Timeout, client not responding"), std::string::npos);
    EXPECT_EQ(sshPlugStateOf(far), static_cast<uint32_t>(SSH_PLUG_STATE_CONNECTED));
}

// sshd refuses a subsystem it does not have, but keeps the session channel
// it confirmed, and its client-alive checks go on that channel until our
// close ends it: the refused open lets go of the channel at the device too,
// so the checks keep being answered.
TEST_F(SshPlugTest, SshdClientAliveChecksHoldAfterASubsystemIsRefused)
{
    if (const std::string why = loginMissing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string key = setup_->hostKeyText("rsa");
    records(key, kOtp, user_, password_);
    const int fd =
        peer_.start(*setup_, header("DEV022", key, ""),
                    {"ClientAliveInterval=1", "ClientAliveCountMax=2", "LogLevel=DEBUG"});
    ASSERT_GE(fd, 0);
    FlowUpper up;
    NetPlug *far = plugUp(net_, up, fd);
    ASSERT_NE(far, nullptr);
    const std::string log = setup_->path("sshd.log");
    ASSERT_EQ(up.disconnects, 0) << up.lastCause << sshtest::slurp(log);
    ASSERT_EQ(up.down(openNetconf(5)), NETPLUG_SEND_OK);
    ASSERT_TRUE(
        net_.runUntil([&] { return up.indexOf(word(18, 5, 2)) >= 0 || up.disconnects; }, 20));
    // Three checks in a row answered: sshd would have ended the link at the
    // third unanswered one.
    auto answered = [&] {
        const std::string text = sshtest::slurp(log);
        size_t count = 0;
        for (size_t at = text.find("for keepalive"); at != std::string::npos;
             at = text.find("for keepalive", at + 1)) {
            count++;
        }
        return count;
    };
    const size_t base = answered();
    ASSERT_TRUE(net_.runUntil([&] { return answered() >= base + 3 || up.disconnects; }, 20))
        << sshtest::slurp(log);
    EXPECT_EQ(up.disconnects, 0) << up.lastCause;
    EXPECT_EQ(sshtest::slurp(log).find("Timeout, client not responding"), std::string::npos);
    EXPECT_EQ(sshPlugStateOf(far), static_cast<uint32_t>(SSH_PLUG_STATE_CONNECTED));
}

// The link ends while the layer above is full and messages, data and a
// device's close wait for it, by either end: the plug frees all of it
// (the sanitizer build reports any leak or late use).
TEST_F(SshPlugFlowTest, LinkEndingWhileMessagesWaitFreesThem)
{
    if (const std::string why = ScriptedDevice::missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    kvxtest::NetTraceCapture trace;
    LevelScope sshplugTrace(sshplugLinkSupport_level, 14);
    for (const bool deviceEnds : {true, false}) {
        SCOPED_TRACE(deviceEnds ? "the device ends" : "the layer above ends");
        trace.clear();
        ScriptedDevice device;
        FlowUpper up;
        NetPlug *far = holdDevice(device, up, "DEV012", 30000);
        ASSERT_NE(far, nullptr) << up.lastCause;
        up.answer = [](const std::string &) { return static_cast<int>(NETPLUG_SEND_QUEUED); };
        ASSERT_EQ(up.down(dataFor(7, "burst 7 8")), NETPLUG_SEND_OK);
        ASSERT_TRUE(net_.runUntil(
            [&] { return trace.has("receive closing channel 8 command from device"); }, 20));
        ASSERT_EQ(up.down(openNetconf(6)), NETPLUG_SEND_OK);
        ASSERT_EQ(up.down(dataFor(5, "send")), NETPLUG_SEND_OK);
        ASSERT_TRUE(net_.runUntil(
            [&] {
                return trace.count("Send openchannel response to upper plug") >= 4 &&
                       trace.has("channel 5 can't send data due to flow control");
            },
            20));
        if (deviceEnds) {
            device.kill9();
            ASSERT_TRUE(net_.runUntil([&] { return up.disconnects != 0; }, 20));
            EXPECT_EQ(up.lastCause, 4);
        } else {
            up.drop();
            net_.turns(5);
        }
        EXPECT_EQ(sshPlugStateOf(far), 0u);
    }
}

} // namespace

namespace {

// While the layer above holds its flow off, the plug gives the device no
// more window: of 2 MB the device wants to send, the process holds no more
// than a window and a packet (the allocator's own count of live bytes),
// and once the flow is on again every byte comes up.
TEST_F(SshPlugFlowTest, FullLayerAboveHoldsTheDeviceToItsWindow)
{
    if (const std::string why = ScriptedDevice::missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    kvxtest::NetTraceCapture trace;
    LevelScope sshplugTrace(sshplugLinkSupport_level, 14);
    constexpr size_t size = 2000000;
    ScriptedDevice device;
    FlowUpper up;
    NetPlug *far = holdDevice(device, up, "DEV013", size);
    ASSERT_NE(far, nullptr) << up.lastCause;
    bool full = false;
    up.answer = [&](const std::string &m) {
        full = full || m[0] == SSH_PLUG_OPCODE_DATA;
        return static_cast<int>(full ? NETPLUG_SEND_QUEUED : NETPLUG_SEND_OK);
    };
    trace.clear();
    const auto base = static_cast<long long>(sshtest::liveHeapBytes());
    ASSERT_EQ(up.down(dataFor(5, "send")), NETPLUG_SEND_OK);
    ASSERT_TRUE(net_.runUntil(
        [&] { return trace.count("channel 5 can't send data due to flow control") >= 2; }, 20));
    long long most = 0;
    for (int i = 0; i < 50; i++) {
        net_.turns(1);
        most = std::max(most, static_cast<long long>(sshtest::liveHeapBytes()) - base);
    }
    const size_t taken = up.bytesOf(5).size();
    EXPECT_LT(taken, size_t{65536});
    // A window of 64 KiB and a packet, the first buffer taken, and slack for
    // the trace lines kept meanwhile.
    EXPECT_LT(most, 3 * 65536 + 128 * 1024) << "held " << most << " bytes";
    fprintf(stderr, "held at most %lld bytes while the layer above was full\n", most);

    up.answer = nullptr;
    ASSERT_EQ(netPlugSetFlow(up.ep, flowOn(5)), 0);
    ASSERT_TRUE(net_.runUntil([&] { return up.dataBytes[5] >= size || up.disconnects; }, 60));
    EXPECT_TRUE(up.bytesOf(5) == holdPattern(5, size));
    EXPECT_EQ(up.disconnects, 0);
}

} // namespace

namespace {

// The device's close of a channel comes up after its data and frees the
// number first: a layer above may open the channel again from inside the
// callback that tells it, and a layer above that answers 3 to the close
// gets it once, when its flow is back.
TEST_F(SshPlugFlowTest, DeviceCloseFreesTheNumberBeforeItGoesUp)
{
    if (const std::string why = ScriptedDevice::missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    kvxtest::NetTraceCapture trace;
    LevelScope sshplugTrace(sshplugLinkSupport_level, 14);
    for (const bool refuseFirst : {false, true}) {
        SCOPED_TRACE(refuseFirst ? "close refused once" : "close taken");
        trace.clear();
        ScriptedDevice device;
        FlowUpper up;
        NetPlug *far = holdDevice(device, up, "DEV014", 1000);
        ASSERT_NE(far, nullptr) << up.lastCause;
        int offered = 0;
        int reopened = -1;
        up.answer = [&](const std::string &m) {
            if (m != word(19, 8, 2)) {
                return static_cast<int>(NETPLUG_SEND_OK);
            }
            if (refuseFirst && offered++ == 0) {
                return static_cast<int>(NETPLUG_SEND_NONE);
            }
            if (reopened < 0) {
                reopened = up.down(openNetconf(8));
            }
            return static_cast<int>(NETPLUG_SEND_OK);
        };
        ASSERT_EQ(up.down(dataFor(7, "burst 7 8")), NETPLUG_SEND_OK);
        if (refuseFirst) {
            ASSERT_TRUE(net_.runUntil([&] { return offered == 1 || up.disconnects; }, 20));
            net_.turns(3);
            EXPECT_EQ(offered, 1);
            ASSERT_EQ(netPlugSetFlow(up.ep, 1u), 0);
        }
        auto opens = [&] {
            int n = 0;
            for (const std::string &m : up.taken) {
                n += m == word(18, 8, 1) ? 1 : 0;
            }
            return n;
        };
        ASSERT_TRUE(net_.runUntil([&] { return opens() == 2 || up.disconnects; }, 20))
            << "the new open of channel 8 got no answer; sent from the callback: " << reopened;
        EXPECT_EQ(up.disconnects, 0);
        EXPECT_EQ(up.bytesOf(8), holdPattern(8, 1000));
        EXPECT_GT(up.indexOf(word(19, 8, 2)), up.lastDataOf(8));
        int closes = 0;
        for (const std::string &m : up.taken) {
            closes += m == word(19, 8, 2) ? 1 : 0;
        }
        EXPECT_EQ(closes, 1);
        EXPECT_FALSE(trace.has("Failed to open channel, channel id 8 exists"));
    }
}

} // namespace

namespace {

// The device sends on channels 7 and 8 and closes 8 while the layer above
// is full; handed 8's data, the layer above closes 8 and opens it again
// before it takes the buffer. That data's window credit is no one's now: the
// new channel 8 has no number of the device's yet (an adjustment sent for
// it would name the device's first channel, our 5), so every window the
// device holds is still the one we gave, and 7 streams on whole.
TEST_F(SshPlugFlowTest, ReopenInsideTheDataCallbackGivesNoWindowAway)
{
    if (const std::string why = ScriptedDevice::missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    kvxtest::NetTraceCapture trace;
    LevelScope sshplugTrace(sshplugLinkSupport_level, 14);
    constexpr size_t size = 60000;
    ScriptedDevice device;
    FlowUpper up;
    NetPlug *far = holdDevice(device, up, "DEV018", size);
    ASSERT_NE(far, nullptr) << up.lastCause;
    up.answer = fullAfterData;
    ASSERT_EQ(up.down(dataFor(7, "burst 7 8")), NETPLUG_SEND_OK);
    ASSERT_TRUE(net_.runUntil(
        [&] { return trace.has("receive closing channel 8 command from device") || up.disconnects; },
        20));
    bool reopened = false;
    up.answer = [&](const std::string &m) {
        if (!reopened && m[0] == SSH_PLUG_OPCODE_DATA && m[1] == 8) {
            reopened = true;
            EXPECT_EQ(up.down(word(SSH_PLUG_OPCODE_CLOSE, 8)), NETPLUG_SEND_OK);
            EXPECT_EQ(up.down(openNetconf(8)), NETPLUG_SEND_OK);
        }
        return static_cast<int>(NETPLUG_SEND_OK);
    };
    ASSERT_EQ(netPlugSetFlow(up.ep, 1u), 0);
    auto opens = [&] {
        int n = 0;
        for (const std::string &m : up.taken) {
            n += m == word(18, 8, 1) ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(net_.runUntil([&] { return opens() == 2 || up.disconnects; }, 20));
    ASSERT_TRUE(reopened);
    // Asked after everything above on the wire: the device's window on 5,
    // on which nothing was sent either way.
    ASSERT_EQ(up.down(dataFor(7, "window 5")), NETPLUG_SEND_OK);
    ASSERT_TRUE(
        net_.runUntil([&] { return up.dataBytes[7] >= size + 5 || up.disconnects; }, 20));
    net_.turns(3);
    const std::string got = up.bytesOf(7);
    EXPECT_EQ(got.substr(size), "65536");
    EXPECT_TRUE(got.substr(0, size) == holdPattern(7, size));
    EXPECT_EQ(up.disconnects, 0);
}

} // namespace

namespace {

// The layer above sends on a channel the device has closed before it hears
// of the close (the close still waiting behind data, or already told): that
// send is taken and dropped, and the link's flow stays on, so the sends on
// another channel and a heartbeat after it are taken and carried out.
TEST_F(SshPlugFlowTest, SendOnAChannelTheDeviceClosedLeavesTheLinkFlowing)
{
    if (const std::string why = ScriptedDevice::missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    kvxtest::NetTraceCapture trace;
    LevelScope sshplugTrace(sshplugLinkSupport_level, 14);
    constexpr size_t size = 1000;
    for (const bool told : {false, true}) {
        SCOPED_TRACE(told ? "close told" : "close waiting behind data");
        trace.clear();
        ScriptedDevice device;
        FlowUpper up;
        NetPlug *far = holdDevice(device, up, "DEV019", size);
        ASSERT_NE(far, nullptr) << up.lastCause;
        if (!told) {
            up.answer = fullAfterData;
        }
        ASSERT_EQ(up.down(dataFor(7, "burst 7 8")), NETPLUG_SEND_OK);
        ASSERT_TRUE(net_.runUntil(
            [&] {
                return (told ? up.indexOf(word(19, 8, 2)) >= 0
                             : trace.has("receive closing channel 8 command from device")) ||
                       up.disconnects;
            },
            20));
        EXPECT_EQ(up.down(dataFor(8, "late")), NETPLUG_SEND_OK);
        EXPECT_TRUE(trace.has("Failed to send data. Channel 8 is not openning"));
        EXPECT_EQ(up.down(dataFor(5, "send")), NETPLUG_SEND_OK);
        EXPECT_EQ(up.down(word(SSH_PLUG_OPCODE_HEARTBEAT, 0)), NETPLUG_SEND_OK);
        up.answer = nullptr;
        if (!told) {
            ASSERT_EQ(netPlugSetFlow(up.ep, 1u), 0);
        }
        ASSERT_TRUE(net_.runUntil(
            [&] {
                return (up.dataBytes[5] >= size && up.indexOf(word(2, 0, 1)) >= 0 &&
                        up.indexOf(word(19, 8, 2)) >= 0) ||
                       up.disconnects;
            },
            20));
        EXPECT_TRUE(up.bytesOf(5) == holdPattern(5, size));
        EXPECT_TRUE(up.bytesOf(7) == holdPattern(7, size));
        EXPECT_TRUE(up.bytesOf(8) == holdPattern(8, size));
        EXPECT_EQ(up.disconnects, 0);
    }
}

} // namespace

namespace
{

// The device closes channel 8 while its data waits for the layer above, and
// channel 5's data is held back behind a device that has stopped reading.
// When the layer above takes 8's data, our close answers the device's; the
// write of that close makes room for 5, whose flow comes on, and the layer
// above sends the close of 8 it held back from inside that flow call: one
// close goes to the device, nothing is used after it is freed (the
// sanitizer build reports any such use), and the link goes on.
TEST_F(SshPlugFlowTest, CloseFromAboveInsideTheFlowCallOfOurOwnCloseIsTakenOnce)
{
    if (const std::string why = ScriptedDevice::missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    kvxtest::NetTraceCapture trace;
    LevelScope sshplugTrace(sshplugLinkSupport_level, 14);
    constexpr size_t size = 1000;
    ScriptedDevice device;
    FlowUpper up;
    ASSERT_NO_FATAL_FAILURE(holdCloseAndQueue(device, up, trace, "DEV024", size, 7, 8, 5));
    ASSERT_NO_FATAL_FAILURE(roomForAll());
    int closes = 0;
    closeInsideFlowOn(up, 5, 8, closes);
    up.answer = nullptr;
    ASSERT_EQ(netPlugSetFlow(up.ep, 1u), 0);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(up.bytesOf(8), holdPattern(8, size));
    device.resume();
    // The link carries on: channel 7 still answers.
    ASSERT_EQ(up.down(dataFor(7, "send")), NETPLUG_SEND_OK);
    ASSERT_TRUE(
        net_.runUntil([&] { return up.dataBytes[7] >= 2 * size + 7 || up.disconnects; }, 20));
    EXPECT_TRUE(up.bytesOf(7).substr(size + 7) == holdPattern(7, size));
    EXPECT_EQ(up.disconnects, 0);
}

} // namespace

namespace
{

// The device closes channel 7 while its data waits for a full layer above,
// and channel 8's data is held back behind a device that has stopped
// reading. When room comes, 8's data goes and its flow comes on; from
// inside that flow call the layer above closes 7, the channel next in line
// for the same resumption: it is freed and nothing of it is read after (the
// sanitizer build reports any such read), and the link goes on.
TEST_F(SshPlugFlowTest, CloseFromAboveInsideAResumedChannelsFlowCall)
{
    if (const std::string why = ScriptedDevice::missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    kvxtest::NetTraceCapture trace;
    LevelScope sshplugTrace(sshplugLinkSupport_level, 14);
    constexpr size_t size = 1000;
    ScriptedDevice device;
    FlowUpper up;
    ASSERT_NO_FATAL_FAILURE(holdCloseAndQueue(device, up, trace, "DEV025", size, 5, 7, 8));
    int closes = 0;
    closeInsideFlowOn(up, 8, 7, closes);
    ASSERT_NO_FATAL_FAILURE(roomForAll());
    ASSERT_TRUE(net_.runUntil([&] { return closes != 0 || up.disconnects; }, 20));
    device.resume();
    up.answer = nullptr;
    ASSERT_EQ(netPlugSetFlow(up.ep, 1u), 0);
    ASSERT_EQ(up.down(dataFor(5, "send")), NETPLUG_SEND_OK);
    ASSERT_TRUE(
        net_.runUntil([&] { return up.dataBytes[5] >= 2 * size + 7 || up.disconnects; }, 20));
    EXPECT_TRUE(up.bytesOf(5).substr(size + 7) == holdPattern(5, size));
    EXPECT_EQ(up.bytesOf(7), "");
    EXPECT_EQ(up.disconnects, 0);
}

} // namespace

namespace
{

// The layer above fills the device's window on channel 8 (its send is
// queued, and the link's flow goes off until that window opens); then the
// device closes 8 without ever opening it. No window of 8 comes any more:
// the close itself gives the flow back, so a heartbeat and the sends on the
// other channels go on.
TEST_F(SshPlugFlowTest, DeviceCloseOfAFullChannelLeavesTheLinkFlowing)
{
    if (const std::string why = ScriptedDevice::missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    constexpr size_t size = 1000;
    ScriptedDevice device;
    FlowUpper up;
    NetPlug *far = holdDevice(device, up, "DEV023", size);
    ASSERT_NE(far, nullptr) << up.lastCause;
    ASSERT_EQ(up.down(dataFor(8, "mute")), NETPLUG_SEND_OK);
    // More than the device's window: spaces, which its reader would skip.
    ASSERT_EQ(up.down(dataFor(8, std::string(3u << 20, ' '))), NETPLUG_SEND_QUEUED);
    ASSERT_EQ(netPlugOKtoSend(up.ep), 0);
    device.resume();
    ASSERT_TRUE(
        net_.runUntil([&] { return up.indexOf(word(19, 8, 2)) >= 0 || up.disconnects; }, 20));
    ASSERT_EQ(netPlugOKtoSend(up.ep), 1);
    // Taken, at once or queued behind what the socket still holds of 8's
    // data; never refused.
    const auto taken = [](int r) { return r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED; };
    EXPECT_PRED1(taken, up.down(word(SSH_PLUG_OPCODE_HEARTBEAT, 0)));
    ASSERT_TRUE(net_.runUntil([&] { return netPlugOKtoSend(up.ep) != 0 || up.disconnects; }, 20));
    EXPECT_PRED1(taken, up.down(dataFor(5, "send")));
    ASSERT_TRUE(net_.runUntil(
        [&] {
            return (up.dataBytes[5] >= size && up.indexOf(word(2, 0, 1)) >= 0) || up.disconnects;
        },
        20));
    EXPECT_TRUE(up.bytesOf(5) == holdPattern(5, size));
    EXPECT_EQ(up.disconnects, 0);
}

} // namespace

namespace {

// Channel 5's data waits behind a device that has stopped reading, and the
// heartbeats of the layer above fill the output up to its bound (a slow
// layer above, handed more data of channel 8, turned the link's flow on
// again); then the layer above closes 5, and the close cannot be written.
// The link ends with cause 16 there, and when the device reads again
// nothing of 5 is written from the buffers the close gave back (the
// sanitizer build reports any such read).
TEST_F(SshPlugFlowTest, CloseThatCannotBeWrittenEndsTheLink)
{
    if (const std::string why = ScriptedDevice::missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    kvxtest::NetTraceCapture trace;
    ScriptedDevice device;
    FlowUpper up;
    NetPlug *far = holdDevice(device, up, "DEV020", 200000);
    ASSERT_NE(far, nullptr) << up.lastCause;
    up.answer = fullAfterData;
    ASSERT_EQ(up.down(dataFor(8, "send")), NETPLUG_SEND_OK);
    ASSERT_EQ(up.down(dataFor(7, "stall")), NETPLUG_SEND_OK);
    ASSERT_TRUE(net_.runUntil(
        [&] {
            // The answer on 7 is taken or waits, whichever came first.
            return ((up.bytesOf(7) == "stalled" || sshPlugDataWaitingOf(far, 7) > 0) &&
                    sshPlugDataWaitingOf(far, 8) > 0) ||
                   up.disconnects;
        },
        20));
    ASSERT_EQ(up.down(word(SSH_PLUG_OPCODE_HEARTBEAT, 0)), NETPLUG_SEND_OK);
    // More than the kernel and our output take before data is held back.
    std::string data(1u << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<char>('a' + i % 26);
    }
    ASSERT_EQ(up.down(dataFor(5, data)), NETPLUG_SEND_QUEUED);
    ASSERT_EQ(netPlugSetFlow(up.ep, 1u), 0);
    int heartbeats = 0;
    while (heartbeats < 200000 && !trace.has("Failed to send heartbeat.")) {
        ASSERT_EQ(up.down(word(SSH_PLUG_OPCODE_HEARTBEAT, 0)), NETPLUG_SEND_OK) << heartbeats;
        heartbeats++;
    }
    ASSERT_TRUE(trace.has("Failed to send heartbeat.")) << heartbeats;
    up.down(word(SSH_PLUG_OPCODE_CLOSE, 5));
    if (!trace.has("Failed to close channel.")) {
        // A close is shorter than a heartbeat and may still have fitted;
        // a second one cannot.
        up.down(word(SSH_PLUG_OPCODE_CLOSE, 8));
    }
    EXPECT_TRUE(trace.has("Failed to close channel."));
    device.resume();
    net_.runUntil([&] { return up.disconnects != 0; }, 5);
    net_.turns(20);
    EXPECT_EQ(up.disconnects, 1);
    EXPECT_EQ(up.lastCause, 16);
    EXPECT_EQ(sshPlugStateOf(far), 0u);
}

} // namespace

namespace {

// The layer above closes channel 5 and opens it again at once, while the
// number is still held by the close the device has not answered: that open
// gets its result, a refusal. Once the device has answered, the number
// opens again; every open gets one result.
TEST_F(SshPlugFlowTest, OpenOfANumberStillClosingGetsItsResult)
{
    if (const std::string why = ScriptedDevice::missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ScriptedDevice device;
    FlowUpper up;
    NetPlug *far = holdDevice(device, up, "DEV021", 1000);
    ASSERT_NE(far, nullptr) << up.lastCause;
    up.taken.clear();
    auto results = [&] {
        std::vector<std::string> r;
        for (const std::string &m : up.taken) {
            if (m.size() == 4 && m[0] == SSH_PLUG_OPCODE_OPEN_RESULT && m[1] == 5) {
                r.push_back(m);
            }
        }
        return r;
    };
    ASSERT_EQ(up.down(word(SSH_PLUG_OPCODE_CLOSE, 5)), NETPLUG_SEND_OK);
    ASSERT_EQ(up.down(openNetconf(5)), NETPLUG_SEND_OK);
    ASSERT_TRUE(net_.runUntil([&] { return !results().empty() || up.disconnects; }, 20));
    ASSERT_EQ(results(), std::vector<std::string>{word(18, 5, 2)});
    size_t opens = 1;
    ASSERT_TRUE(net_.runUntil(
        [&] {
            const std::vector<std::string> r = results();
            if (r.size() == opens && r.back() == word(18, 5, 2)) {
                EXPECT_EQ(up.down(openNetconf(5)), NETPLUG_SEND_OK);
                opens++;
            }
            return (!r.empty() && r.back() == word(18, 5, 1)) || up.disconnects;
        },
        20));
    net_.turns(3);
    EXPECT_EQ(results().size(), opens);
    EXPECT_EQ(up.down(dataFor(5, "send")), NETPLUG_SEND_OK);
    ASSERT_TRUE(net_.runUntil([&] { return up.dataBytes[5] >= 1000 || up.disconnects; }, 20));
    EXPECT_TRUE(up.bytesOf(5) == holdPattern(5, 1000));
    EXPECT_EQ(up.disconnects, 0);
}

} // namespace

namespace {

// A device floods keep-alive answers while the layer above is full: one
// answer waits for it, however many come, and the process does not grow
// with the flood (the allocator's live bytes; the resident set is printed,
// which the sanitizer's quarantine of freed blocks inflates).
TEST_F(SshPlugFlowTest, KeepAliveFloodWhileTheLayerAboveIsFullStaysBounded)
{
    if (const std::string why = ScriptedDevice::missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    constexpr int flood = 40000;
    constexpr size_t size = 1000;
    ScriptedDevice device;
    FlowUpper up;
    NetPlug *far = holdDevice(device, up, "DEV015", size);
    ASSERT_NE(far, nullptr) << up.lastCause;
    ASSERT_EQ(up.down(word(SSH_PLUG_OPCODE_HEARTBEAT, 0)), NETPLUG_SEND_OK);
    ASSERT_TRUE(net_.runUntil([&] { return up.indexOf(word(2, 0, 1)) >= 0 || up.disconnects; }, 20));
    int answers = 0;
    up.answer = [&](const std::string &m) {
        if (m == word(2, 0, 1)) {
            return static_cast<int>(++answers == 1 ? NETPLUG_SEND_QUEUED : NETPLUG_SEND_OK);
        }
        return static_cast<int>(NETPLUG_SEND_OK);
    };
    const auto base = static_cast<long long>(sshtest::liveHeapBytes());
    const size_t rssBase = sshtest::residentBytes();
    // The data follows the whole flood on the wire.
    ASSERT_EQ(up.down(dataFor(5, "alive " + std::to_string(flood))), NETPLUG_SEND_OK);
    ASSERT_TRUE(net_.runUntil([&] { return answers == 1 || up.disconnects; }, 20));
    ASSERT_EQ(up.down(dataFor(5, "send")), NETPLUG_SEND_OK);
    long long most = 0;
    size_t rssMost = 0;
    // The device is done when its data has come in, held for the layer above.
    ASSERT_TRUE(net_.runUntil(
        [&] {
            most = std::max(most, static_cast<long long>(sshtest::liveHeapBytes()) - base);
            rssMost = std::max(rssMost, sshtest::residentBytes());
            return sshPlugDataWaitingOf(far, 5) > 0 || up.disconnects;
        },
        120));
    EXPECT_EQ(answers, 1);
    EXPECT_LT(most, 256 * 1024) << "live heap grew " << most << " bytes";
    fprintf(stderr, "%d keep-alive answers while full: live heap grew at most %lld bytes, "
                    "resident set %zu bytes\n",
            flood, most, rssMost > rssBase ? rssMost - rssBase : 0);
    ASSERT_EQ(netPlugSetFlow(up.ep, 1u), 0);
    ASSERT_TRUE(net_.runUntil([&] { return up.dataBytes[5] >= size || up.disconnects; }, 20));
    EXPECT_EQ(answers, 2);
    EXPECT_LT(up.indexOf(word(2, 0, 1)), up.lastDataOf(5));
    EXPECT_EQ(up.disconnects, 0);
}

} // namespace

namespace {

// The layer above goes away from inside the callback that hands it a
// channel's data or the device's close, whatever it then answers: the plug
// ends with it and frees what still waits (the sanitizer build reports any
// late use or leak).
TEST_F(SshPlugFlowTest, LayerAboveGoingAwayInsideItsCallbackEndsThePlug)
{
    if (const std::string why = ScriptedDevice::missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    for (const bool atClose : {false, true}) {
        for (const int answer : {NETPLUG_SEND_OK, NETPLUG_SEND_ERROR, NETPLUG_SEND_QUEUED,
                                 NETPLUG_SEND_NONE, NETPLUG_SEND_DISCONNECTED}) {
            SCOPED_TRACE(std::string(atClose ? "close" : "data") + ", answer " +
                         std::to_string(answer));
            ScriptedDevice device;
            FlowUpper up;
            NetPlug *far = holdDevice(device, up, "DEV016", 30000);
            ASSERT_NE(far, nullptr) << up.lastCause;
            bool gone = false;
            up.answer = [&](const std::string &m) {
                const bool at = atClose ? m == word(19, 8, 2)
                                        : m[0] == SSH_PLUG_OPCODE_DATA && m[1] == 8;
                if (!at || gone) {
                    return static_cast<int>(NETPLUG_SEND_OK);
                }
                gone = true;
                up.drop();
                return answer;
            };
            ASSERT_EQ(up.down(dataFor(7, "burst 7 8")), NETPLUG_SEND_OK);
            ASSERT_TRUE(net_.runUntil([&] { return gone; }, 20));
            net_.turns(3);
            EXPECT_EQ(sshPlugStateOf(far), 0u);
        }
    }
}

} // namespace
