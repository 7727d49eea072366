// Test support for the session processor: a raw CSP peer whose messages are
// packed here from the protocol's tables (no code of the layer), a network
// of processors on one I/O scheduler with framed TCP listeners, and small
// local services (echo, sink).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/sys/zo_thread.h"
#include "mechs/handle_police.h"
#include "net/net_test_util.h"
#include "net/qpipe_sched.h"
#include "net/queued_plug.h"
#include "net/tcp_listener.h"
#include "net/tcp_plug.h"
#include "net/zo_ica.h"
#include "session/csp.h"

namespace csptest {

// ---- the wire, from the tables ----

inline std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

inline uint32_t rd32(const std::string &s, size_t off)
{
    if (s.size() < off + 4) {
        return 0xFFFFFFFF;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(s.data() + off);
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Reads what a non-blocking socket has into `in` and moves every whole
// length-framed message into `frames`; true once the peer has gone.
template <class Frames>
bool readFrames(int fd, std::string &in, Frames &frames)
{
    bool gone = false;
    char buf[65536];
    while (fd >= 0) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0) {
            in.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            gone = true;
        }
        break;
    }
    while (in.size() >= 4) {
        const uint32_t len = rd32(in, 0);
        if (in.size() < 4 + static_cast<size_t>(len)) {
            break;
        }
        frames.push_back(in.substr(4, len));
        in.erase(0, 4 + static_cast<size_t>(len));
    }
    return gone;
}

// Header word: opcode in bits 24-31, cause in 8-15, flags in 0-7.
inline uint32_t word(uint32_t opcode, uint32_t cause = 0, uint32_t flags = 0)
{
    return opcode << 24 | cause << 8 | flags;
}

inline std::string initiate(uint32_t sender, const std::string &name, const std::string &first = "",
                            bool flow = false)
{
    return be32(word(flow ? 10 : 3)) + be32(sender) + std::string(1, '\x01') + name +
           std::string(1, '\0') + first;
}
inline std::string ids(uint32_t w, uint32_t sender, uint32_t receiver)
{
    return be32(w) + be32(sender) + be32(receiver);
}
inline std::string data(uint32_t sender, uint32_t receiver, const std::string &payload)
{
    return ids(word(6), sender, receiver) + payload;
}
inline std::string disconnect(uint32_t sender, uint32_t receiver, uint32_t cause,
                              const std::string &reason = "")
{
    return ids(word(7, cause), sender, receiver) + reason;
}

inline uint32_t opcodeOf(const std::string &m)
{
    return rd32(m, 0) >> 24;
}

// The text of a diagnostic (opcode 8): from offset 8 to its NUL.
inline std::string diagText(const std::string &m)
{
    if (m.size() < 9) {
        return "";
    }
    const size_t nul = m.find('\0', 8);
    return m.substr(8, nul == std::string::npos ? std::string::npos : nul - 8);
}

// A peer on a raw socket: frames are a 4-byte big-endian length and the
// message.
class RawPeer {
public:
    explicit RawPeer(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~RawPeer() { close(); }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    void close()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // Queues a framed message; flush() writes what the socket takes.
    void send(const std::string &m) { out_ += be32(static_cast<uint32_t>(m.size())) + m; }

    void flush()
    {
        while (!out_.empty() && fd_ >= 0) {
            const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            out_.erase(0, static_cast<size_t>(n));
        }
    }

    // Reads what is there and cuts frames into `got`.
    void poll()
    {
        flush();
        if (readFrames(fd_, in_, got)) {
            closed = true;
        }
    }

    // The next message that is not a heartbeat.
    bool next(std::string &m)
    {
        while (!got.empty()) {
            m = got.front();
            got.pop_front();
            if (m.size() == 4 && (opcodeOf(m) == 1 || opcodeOf(m) == 2)) {
                continue;
            }
            return true;
        }
        return false;
    }

    std::deque<std::string> got;
    bool closed = false;

private:
    int fd_ = -1;
    std::string out_;
    std::string in_;
};

// ---- processors on one I/O scheduler ----

class Net {
public:
    Net()
    {
        // What the sys module's start-up provides for threads (the handle
        // police runs in one).
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        initTcpPlugService();
        initQPlugService();
        sched = bvIOSchedConstruct(0);
        qpipe = qPipeSchedConstruct(sched, &qflag);
        ica = zoIcaConstruct(bvIOSchedSelectObj(sched), 9);
        loop.bindLoop(sched);
        loop.turnMicros = 1000;
        loop.afterTurn = [this] {
            bvIOSchedClearQuit(sched, qflag);
            processPlugQueue(qPipePlugScheduler(qpipe));
            for (RawPeer *p : peers) {
                p->poll();
            }
        };
    }
    ~Net()
    {
        zoIcaDestruct(ica);
        qpipeSchedDestruct(qpipe);
        bvIOSchedDestruct(sched);
        // No police thread outlives the test: later tests fork.
        zoHandlePoliceShutdown();
    }
    Net(const Net &) = delete;
    Net &operator=(const Net &) = delete;

    bool runUntil(const std::function<bool()> &done, int seconds = 10)
    {
        return loop.runUntil(done, seconds);
    }
    void turns(int n)
    {
        for (int i = 0; i < n; i++) {
            loop.pump();
        }
    }
    QPlugScheduler *qsched() { return qPipePlugScheduler(qpipe); }

    BvIOSched *sched = nullptr;
    QpipeSched *qpipe = nullptr;
    uint32_t qflag = 0;
    ZoIca *ica = nullptr;
    kvxtest::LoopTurns loop;
    std::vector<RawPeer *> peers;
};

// One processor with a framed TCP listener; accepted links become
// transports with the node's mask, location and heartbeat.
class Node {
public:
    Node(Net &net, const char *listenerName) : net_(net)
    {
        csp = cspConstruct(net.sched, net.qsched());
        listener = tcpPlugListen(net.ica, listenerName, 0, net.sched, onAccept, this);
        port = static_cast<int>(zoIcaAppFind(net.ica, listenerName)->port);
    }
    ~Node()
    {
        cspDestruct(csp);
        tcpPlugUnlisten(listener);
    }
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    // An outgoing framed TCP link to another node, bound as a transport at
    // the named location (NULL: none). The link handle.
    uint32_t connectTo(const Node &other, const char *location, uint32_t heartbeat = 0)
    {
        NetPlug *far = tcpPlugConstruct(nullptr, nullptr);
        TcpPlugConfig cfg{};
        cfg.address = INADDR_LOOPBACK;
        cfg.port = static_cast<uint32_t>(other.port);
        tcpPlugConfigSet(far, &cfg);
        tcpPlugConfigSetScheduler(far, net_.sched);
        CspLocation *loc = nullptr;
        if (location != nullptr) {
            loc = cspLookupLocation(csp, location);
            if (loc == nullptr) {
                loc = cspAddLocation(csp, location);
            }
        }
        return cspAddTransport(csp, loc, heartbeat, far);
    }

    Csp *csp = nullptr;
    TcpPlugListener *listener = nullptr;
    int port = 0;
    uint32_t acceptMask = 0;
    const char *acceptLocation = nullptr;
    uint32_t acceptHeartbeat = 0;
    std::vector<uint32_t> accepted;

private:
    static int onAccept(NetPlug *upper, void *user, uint32_t, uint16_t)
    {
        auto *self = static_cast<Node *>(user);
        CspLocation *loc = nullptr;
        if (self->acceptLocation != nullptr) {
            loc = cspLookupLocation(self->csp, self->acceptLocation);
            if (loc == nullptr) {
                loc = cspAddLocation(self->csp, self->acceptLocation);
            }
        }
        uint32_t h = cspAddTransport(self->csp, loc, self->acceptHeartbeat, upper);
        if (h != 0 && self->acceptMask != 0) {
            cspSetTransportMask(self->csp, h, self->acceptMask);
            h |= self->acceptMask;
        }
        self->accepted.push_back(h);
        return 0;
    }

    Net &net_;
};

// ---- local services ----

// A service on binding 0 that sends every message back. The roles of the
// session's pair are inverted so that the session's connect reaches it as
// an incoming connection, which the default connect step accepts.
struct EchoService {
    static int construct(NetPlug *endpoint, void *user, void *, void *, PlugBuff *)
    {
        auto *self = static_cast<EchoService *>(user);
        netPlugInvertRoles(endpoint);
        auto *c = new Conn{self, endpoint->peer};
        netPlugAttachCallbacks(c->ep, c, onData, nullptr, onDisconnect, nullptr, nullptr);
        self->sessions++;
        return 1;
    }
    struct Conn {
        EchoService *svc;
        NetPlug *ep;
    };
    static int onData(void *opaque, PlugBuff *buf)
    {
        auto *c = static_cast<Conn *>(opaque);
        c->svc->received++;
        if (c->svc->hold) {
            return NETPLUG_SEND_NONE;
        }
        PlugBuff copy = kvxtest::heapBuff(
            std::string(reinterpret_cast<const char *>(buf->dataStart), plugBuffDataLength(buf)));
        netPlugSendData(c->ep, &copy);
        netPlugReleaseBuff(&copy);
        return NETPLUG_SEND_OK;
    }
    static void onDisconnect(void *opaque, uint8_t cause)
    {
        auto *c = static_cast<Conn *>(opaque);
        c->svc->ended++;
        c->svc->lastCause = cause;
        delete c;
    }
    int sessions = 0;
    int received = 0;
    int ended = 0;
    int lastCause = -1;
    bool hold = false;
};

// A service on binding 0 that keeps what it receives; its endpoint stays
// reachable for the test.
struct SinkService {
    static int construct(NetPlug *endpoint, void *user, void *, void *, PlugBuff *)
    {
        auto *self = static_cast<SinkService *>(user);
        if (self->refuse) {
            return 0;
        }
        netPlugInvertRoles(endpoint);
        self->plug.attach(endpoint->peer);
        // Accepts the incoming connection by itself.
        self->plug.ep->connect = netPlugDefaultConnect;
        self->sessions++;
        return 1;
    }
    kvxtest::ScriptedPlug plug;
    int sessions = 0;
    bool refuse = false;
};

} // namespace csptest
