// Test support for the connection manager: a world of one I/O scheduler, a
// session processor and a manager listening for PETs on a kernel-chosen
// port; a clock that tests move forward; raw-socket clients (with a chosen
// source address) and raw listeners that stand in for the suite's servers,
// speaking the framing from its definition (4-byte big-endian length).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "mechs/set/set_text_reader.h"
#include "net/net_test_util.h"
#include "server/conn_mgr.h"
#include "server/conn_mgr_internal.h"
#include "server/conn_mgr_links.h"
#include "session/csp_test_support.h"

namespace cmtest {

using csptest::be32;
using csptest::rd32;

// A clock running with real time plus an offset the test moves.
struct TestClock {
    static uint64_t &offset()
    {
        static uint64_t o = 0;
        return o;
    }
    static int read(struct timeval *tv)
    {
        gettimeofday(tv, nullptr);
        const uint64_t now = static_cast<uint64_t>(tv->tv_sec) * 1000000u +
                             static_cast<uint64_t>(tv->tv_usec) + offset();
        tv->tv_sec = static_cast<time_t>(now / 1000000u);
        tv->tv_usec = static_cast<suseconds_t>(now % 1000000u);
        return 0;
    }
};

inline void setNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

inline sockaddr_in loopback(uint32_t hostAddress, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(hostAddress);
    return a;
}

// One end of a framed TCP stream on a raw socket.
class RawConn {
public:
    explicit RawConn(int fd) : fd_(fd) { setNonBlocking(fd_); }
    // Connects from the source address to 127.0.0.1:port.
    static std::unique_ptr<RawConn> connectTo(int port, uint32_t source = INADDR_LOOPBACK)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src = loopback(source, 0);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof(src)), 0);
        sockaddr_in dst = loopback(INADDR_LOOPBACK, port);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)), 0);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return std::make_unique<RawConn>(fd);
    }
    ~RawConn() { close(); }
    RawConn(const RawConn &) = delete;
    RawConn &operator=(const RawConn &) = delete;

    void close()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    void sendRaw(const std::string &bytes)
    {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void sendFrame(const std::string &m) { sendRaw(be32(static_cast<uint32_t>(m.size())) + m); }
    void sendPet(uint32_t pet) { sendFrame(be32(pet)); }

    // Reads what is there and cuts frames.
    void poll()
    {
        if (csptest::readFrames(fd_, in_, frames)) {
            closed = true;
        }
    }

    // Whether a frame read so far holds text.
    bool hasFrameWith(const std::string &text) const
    {
        for (const std::string &m : frames) {
            if (m.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::deque<std::string> frames;
    bool closed = false;

private:
    int fd_ = -1;
    std::string in_;
};

// A listening socket on 127.0.0.1 whose accepted connections the test
// reads; it can close each at once (a peer that hangs up).
class RawListener {
public:
    RawListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(INADDR_LOOPBACK, 0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(fd_, 16), 0);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        setNonBlocking(fd_);
    }
    ~RawListener()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawListener(const RawListener &) = delete;
    RawListener &operator=(const RawListener &) = delete;

    void poll()
    {
        for (;;) {
            const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                break;
            }
            accepted++;
            if (hangUp) {
                ::close(fd);
                continue;
            }
            conns.push_back(std::make_unique<RawConn>(fd));
        }
        for (auto &c : conns) {
            c->poll();
        }
    }

    int port = 0;
    int accepted = 0;
    bool hangUp = false;
    std::vector<std::unique_ptr<RawConn>> conns;

private:
    int fd_ = -1;
};

// A port nobody listens on: bound, then closed.
inline int closedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(INADDR_LOOPBACK, 0);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The obsolete listeners "GUI" and "test-csp": no PET, the connection is
// bound at once as an access-controlled link. The server never installs
// this; tests that need such links do.
inline void insecureListenerAccept(ConnMgr *mgr, ConnMgrConnection *record)
{
    if (strcmp(record->location, "GUI") != 0 && strcmp(record->location, "test-csp") != 0) {
        connMgrRecordAbandon(record);
        return;
    }
    const uint32_t handle =
        bindProtocolStacktoCSP(record, record->endpoint, record->location, 1, 0);
    if (handle == 0) {
        connMgrRecordFree(record);
        return;
    }
    ZO_TRACE(serverCoreLinkSupport_level, ZO_PRINTER_NOTICE,
             "FIXME: Hardcoding '%s' connection as a access controlled connection\n",
             record->location);
    void **data = nullptr;
    if (cspLockTransportData(mgr->csp, handle, &data, CSP_HOLDER_CONN_MGR) != 0) {
        ZO_TRACE(serverCoreLinkSupport_level, ZO_PRINTER_ERROR,
                 "Cannot configure CSp transport mask\n");
        return;
    }
    cspSetTransportMask(mgr->csp, handle, CSP_MASK_ACCESS_CONTROLLED);
    if (cspUnlockTransportData(mgr->csp, handle, CSP_HOLDER_CONN_MGR) != 0) {
        ZO_TRACE(serverCoreLinkSupport_level, ZO_PRINTER_ERROR,
                 "Failed to unlock transport data during connection setup, logins will fail\n");
    }
}

// The port of the registry's n-th listening application.
inline int listenerPort(ConnMgr *mgr, uint32_t n)
{
    uint32_t seen = 0;
    for (uint32_t i = 0; i < mgr->listenerRegistry->slots; i++) {
        const ZoIcaApp &app = mgr->listenerRegistry->apps[i];
        if (app.name != nullptr && seen++ == n) {
            return static_cast<int>(app.port);
        }
    }
    return -1;
}

// A PET callback whose answers the test sets.
struct ScriptedCallback {
    int result = PET_RESULT_ACCEPT;
    const char *location = nullptr;
    uint32_t mask = 0;
    int calls = 0;
    PetConnectRequest last{};
    // Transferred connections land here.
    std::vector<std::unique_ptr<kvxtest::ScriptedPlug>> owned;

    static int call(PetConnectRequest *request, void *argument)
    {
        auto *self = static_cast<ScriptedCallback *>(argument);
        self->calls++;
        self->last = *request;
        request->location = self->location;
        request->transportMask = self->mask;
        if (self->result == PET_RESULT_TRANSFERRED) {
            self->owned.push_back(std::make_unique<kvxtest::ScriptedPlug>());
            self->owned.back()->attach(request->endpoint);
        }
        return self->result;
    }
};

class World {
public:
    World()
    {
        TestClock::offset() = 0;
        bvIOSchedSetClock(TestClock::read);
        csp = cspConstruct(net.sched, net.qsched());
        mgr = connMgrConstruct(net.sched, csp, net.qsched());
        mgr->sleep = [](uint32_t) {};
        EXPECT_EQ(connectionMgrSetupTcpICA(mgr, "PET", 0), 0);
        port = static_cast<int>(zoIcaAppFind(mgr->listenerRegistry, "csp-tcp")->port);
        net.loop.afterTurn = [this] {
            bvIOSchedClearQuit(net.sched, net.qflag);
            processPlugQueue(net.qsched());
            for (RawListener *l : listeners) {
                l->poll();
            }
            for (RawConn *c : clients) {
                c->poll();
            }
        };
    }
    ~World()
    {
        // The test's own listeners are gone by now.
        listeners.clear();
        connMgrDestruct(mgr);
        cspDestruct(csp);
        net.turns(2);
        bvIOSchedSetClock(nullptr);
        TestClock::offset() = 0;
    }
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    void registerPet(uint32_t pet, uint32_t flags, ScriptedCallback *cb = nullptr)
    {
        PetConfig cfg{pet, flags, cb != nullptr ? ScriptedCallback::call : nullptr, cb};
        ASSERT_EQ(connectionMgrConfigureProtocol(mgr, &cfg), 0);
    }

    RawConn *client(uint32_t source = INADDR_LOOPBACK)
    {
        owned.push_back(RawConn::connectTo(port, source));
        clients.push_back(owned.back().get());
        return clients.back();
    }
    void watch(RawListener &l) { listeners.push_back(&l); }

    bool runUntil(const std::function<bool()> &done, int seconds = 10)
    {
        return net.runUntil(done, seconds);
    }
    void advance(uint64_t micros)
    {
        TestClock::offset() += micros;
        net.turns(3);
    }

    // Accepted connections still waiting, bound or ended.
    int records(uint32_t state) const
    {
        int n = 0;
        for (ZoChain *c = mgr->connections.next; c != &mgr->connections; c = c->next) {
            if (static_cast<ConnMgrConnection *>(c->payload)->state == state) {
                n++;
            }
        }
        return n;
    }
    uint32_t stat(uint32_t pet, ZoStatistic PetEntry::*which)
    {
        PetEntry *e = petTableLookup(mgr, pet);
        return e != nullptr ? zoStatisticGetValue(&(e->*which), 0) : 0xFFFFFFFF;
    }

    // A link definition from set text.
    int define(const std::string &text, uint32_t *id = nullptr)
    {
        char error[256] = "";
        ZoSet *set = zoSetFromBuf(text.c_str(), 0, 0, 0, error);
        EXPECT_NE(set, nullptr) << error << " in " << text;
        const int r = connMgrDefineConnection(mgr, set, id);
        zoSetDestruct(set);
        return r;
    }

    csptest::Net net;
    Csp *csp = nullptr;
    ConnMgr *mgr = nullptr;
    int port = 0;
    std::vector<std::unique_ptr<RawConn>> owned;
    std::vector<RawConn *> clients;
    std::vector<RawListener *> listeners;
};

// A "Tcp" link definition in set text.
inline std::string tcpLink(const std::string &name, int port, const std::string &pet,
                           int reconnect = 10, const std::string &extra = "")
{
    return "(" + name + " :linkType (Tcp) :reconnectTimer (" + std::to_string(reconnect) +
           ") :tcpcfg ( :ipaddress (127.0.0.1) :port (" + std::to_string(port) + ")" +
           (pet.empty() ? "" : " :PET (" + pet + ")") + extra + "))";
}

} // namespace cmtest
