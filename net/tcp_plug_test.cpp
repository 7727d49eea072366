// TCP framing plug, listeners and loop plug over real loopback sockets. The
// peer is always a raw socket of the test, never the plug code itself.
#include "net/tcp_plug.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/async_fd.h"
#include "net/loop_plug.h"
#include "net/net_pack.h"
#include "net/net_plug_service.h"
#include "net/net_test_util.h"
#include "net/tcp_listener.h"
#include "net/zo_ica.h"

namespace {

using kvxtest::NetTraceCapture;
using kvxtest::ScriptedPlug;

std::string frame(const std::string &payload)
{
    uint8_t len[4];
    netPackInt(len, static_cast<uint32_t>(payload.size()));
    return std::string(reinterpret_cast<char *>(len), 4) + payload;
}

std::string header(uint32_t length)
{
    uint8_t len[4];
    netPackInt(len, length);
    return std::string(reinterpret_cast<char *>(len), 4);
}

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    }
    return s;
}

// A raw test client.
struct Client {
    int fd = -1;
    std::string in;
    bool eof = false;
    explicit Client(int port, int rcvbuf = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~Client()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    void send(const std::string &s)
    {
        size_t off = 0;
        while (off < s.size()) {
            const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
            } else {
                ASSERT_TRUE(n < 0 && errno == EAGAIN) << strerror(errno);
                usleep(100);
            }
        }
    }
    // Reads what is there, without waiting.
    void poll()
    {
        char buf[65536];
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0) {
                in.append(buf, static_cast<size_t>(n));
            } else {
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    eof = true;
                }
                return;
            }
        }
    }
};

// The scheduler, a listener on a kernel-chosen port, and what it accepted.
class Server : public kvxtest::LoopTurns {
public:
    explicit Server(bool lineMode = false)
    {
        bindLoop(bvIOSchedConstruct(50));
        registry = zoIcaConstruct(bvIOSchedSelectObj(sched), 8);
        listener = lineMode ? TpxPlugListen(registry, "test", 0, sched, onAccept, this)
                            : tcpPlugListen(registry, "test", 0, sched, onAccept, this);
        port = listener != nullptr ? static_cast<int>(zoIcaAppFind(registry, "test")->port) : 0;
    }
    ~Server()
    {
        tcpPlugUnlisten(listener);
        zoIcaDestruct(registry);
        // Every plug still alive hears of it through its channel.
        bvIOSchedDestruct(sched);
    }

    // What to put on each accepted connection: a loop plug, or a scripted
    // module (one per connection, kept here).
    bool useLoop = false;
    int scriptedDataResult = NETPLUG_SEND_OK;
    std::vector<std::unique_ptr<ScriptedPlug>> uppers;
    std::vector<uint32_t> peers;
    std::vector<uint16_t> ports;
    ZoIca *registry = nullptr;
    TcpPlugListener *listener = nullptr;
    int port = 0;

    TcpPlug *plugOf(size_t i) const
    {
        NetPlug *ep = uppers[i]->ep;
        return ep != nullptr ? static_cast<TcpPlug *>(ep->peer->opaque) : nullptr;
    }

private:
    static int onAccept(NetPlug *upper, void *user, uint32_t peer, uint16_t port)
    {
        auto *self = static_cast<Server *>(user);
        self->peers.push_back(peer);
        self->ports.push_back(port);
        if (self->useLoop) {
            NetPlug *own = upper->peer;
            EXPECT_EQ(loopPlugConstruct(nullptr, &own), upper);
        } else {
            self->uppers.push_back(std::make_unique<ScriptedPlug>());
            self->uppers.back()->dataResult = self->scriptedDataResult;
            self->uppers.back()->attach(upper);
        }
        EXPECT_EQ(netPlugConnect(upper), 1);
        return 0;
    }
};

class TcpModes : public ::testing::TestWithParam<BvSelectMode> {
protected:
    void SetUp() override { bvSelectForceMode(GetParam()); }
    void TearDown() override { bvSelectForceMode(BV_SELECT_MODE_KERNEL); }
};

// Frames echoed through listener + TCP plug + loop plug, byte for byte:
// split headers, several frames in one segment, the sizes around the
// initial buffer, and a 1-byte frame whose split header made the read take
// the next frame's first byte along.
TEST_P(TcpModes, LoopPlugEchoesFramesByteForByte)
{
    Server srv;
    srv.useLoop = true;
    ASSERT_NE(srv.listener, nullptr);
    Client c(srv.port);
    std::string expected;

    const std::vector<std::string> payloads = {"a", "hello", pattern(1792, 1), pattern(1793, 2),
                                               pattern(70000, 3)};
    // Several frames in one segment.
    std::string burst;
    for (const std::string &p : payloads) {
        burst += frame(p);
        expected += frame(p);
    }
    c.send(burst);
    ASSERT_TRUE(srv.runUntil([&] {
        c.poll();
        return c.in.size() >= expected.size();
    }));
    EXPECT_EQ(c.in, expected);

    // A header split 2 + 2, pumped in between.
    c.in.clear();
    const std::string f = frame("split");
    c.send(f.substr(0, 2));
    for (int i = 0; i < 3; i++) {
        srv.pump();
    }
    c.send(f.substr(2));
    ASSERT_TRUE(srv.runUntil([&] {
        c.poll();
        return c.in.size() >= f.size();
    }));
    EXPECT_EQ(c.in, f);

    // Split header of a 1-byte frame, the rest sent with the next frame.
    c.in.clear();
    const std::string one = frame("Z");
    const std::string next = frame("next frame");
    c.send(one.substr(0, 2));
    for (int i = 0; i < 3; i++) {
        srv.pump();
    }
    c.send(one.substr(2) + next);
    ASSERT_TRUE(srv.runUntil([&] {
        c.poll();
        return c.in.size() >= one.size() + next.size();
    }));
    EXPECT_EQ(c.in, one + next);
    EXPECT_FALSE(c.eof);
}

struct CauseCase {
    std::string bytes;
    int cause;
    const char *trace;
};

TEST_P(TcpModes, BadLengthsEndTheConnectionWithTheirCause)
{
    const std::vector<CauseCase> cases = {
        {header(0), NETPLUG_CAUSE_ENCODING_ERROR, "Header indicates zero size packet"},
        {header(104857601), NETPLUG_CAUSE_TOO_LARGE,
         "Header indicates oversize packet"},
        {header(0xFFFFFFFFu), NETPLUG_CAUSE_TOO_LARGE, "Header indicates oversize packet"},
    };
    for (const CauseCase &cc : cases) {
        NetTraceCapture trace;
        Server srv;
        Client c(srv.port);
        ASSERT_TRUE(srv.runUntil([&] { return srv.uppers.size() == 1; }));
        c.send(cc.bytes);
        ASSERT_TRUE(srv.runUntil([&] {
            c.poll();
            return c.eof && srv.uppers[0]->disconnects == 1;
        }));
        EXPECT_EQ(srv.uppers[0]->lastCause, cc.cause);
        EXPECT_TRUE(trace.has(cc.trace));
    }
}

// The largest length is taken, but its header alone costs no memory: the
// input grows only as the frame's bytes arrive, and the whole frame still
// goes up byte for byte.
TEST(TcpPlug, LargestFrameGrowsItsBufferAsItsBytesArrive)
{
    Server srv;
    Client c(srv.port);
    const int big = 4 << 20;
    setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    ASSERT_TRUE(srv.runUntil([&] { return srv.uppers.size() == 1; }));
    c.send(header(TCP_PLUG_MAX_FRAME) + "abc");
    ASSERT_TRUE(srv.runUntil([&] {
        TcpPlug *tp = srv.plugOf(0);
        return tp != nullptr && plugBuffDataLength(&tp->input) == 7;
    }));
    TcpPlug *tp = srv.plugOf(0);
    EXPECT_EQ(tp->inputLength, TCP_PLUG_MAX_FRAME);
    EXPECT_EQ(tp->input.limit - tp->input.base, static_cast<ptrdiff_t>(TCP_PLUG_INPUT_SIZE));
    EXPECT_EQ(plugBuffHeadroom(&tp->input), 128u);

    // The rest, as fast as the socket takes it, with the loop turning in
    // between: every block the input had on the way was at most about
    // twice what it held.
    // Every 4 KiB block of it carries its own number.
    std::string body(TCP_PLUG_MAX_FRAME, '\0');
    for (size_t at = 0; at < body.size(); at += 4096) {
        memset(&body[at], static_cast<int>(at / 4096 % 251), std::min<size_t>(4096, body.size() - at));
        memcpy(&body[at], &at, sizeof(at));
    }
    memcpy(&body[0], "abc", 3);
    size_t off = 3;
    size_t largestBlock = 0;
    size_t worstExcess = 0;
    const auto measure = [&] {
        TcpPlug *p = srv.plugOf(0);
        if (p == nullptr || p->input.base == nullptr) {
            return;
        }
        const size_t block = static_cast<size_t>(p->input.limit - p->input.base);
        const size_t used = static_cast<size_t>(p->input.dataEnd - p->input.base);
        largestBlock = std::max(largestBlock, block);
        if (block > 2 * used + 256 && block > TCP_PLUG_INPUT_SIZE) {
            worstExcess = std::max(worstExcess, block - 2 * used);
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (off < body.size() && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::send(c.fd, body.data() + off, std::min<size_t>(body.size() - off, 4 << 20),
                                 MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
        }
        srv.pump();
        measure();
    }
    ASSERT_EQ(off, body.size());
    ASSERT_TRUE(srv.runUntil([&] { return srv.uppers[0]->received.size() == 1; }, 60));
    EXPECT_EQ(worstExcess, 0u);
    EXPECT_LE(largestBlock, TCP_PLUG_MAX_FRAME + 256u);
    ASSERT_EQ(srv.uppers[0]->received[0].size(), body.size());
    EXPECT_TRUE(srv.uppers[0]->received[0] == body);
    EXPECT_EQ(srv.uppers[0]->disconnects, 0);
    // The block grown for it is not kept for the frames after it.
    c.send(frame("small"));
    ASSERT_TRUE(srv.runUntil([&] { return srv.uppers[0]->received.size() == 2; }));
    EXPECT_EQ(srv.uppers[0]->received[1], "small");
    EXPECT_LE(srv.plugOf(0)->input.limit - srv.plugOf(0)->input.base,
              static_cast<ptrdiff_t>(TCP_PLUG_INPUT_SIZE));
}

size_t blockOf(const TcpPlug *tp)
{
    return static_cast<size_t>(tp->input.limit - tp->input.base);
}

// Peers that announce the largest frame and send nothing more (or only a
// part of it) get no memory for what they did not send.
TEST(TcpPlug, AnnouncedLengthsTakeMemoryOnlyForTheBytesThatCame)
{
    constexpr size_t kPeers = 200;
    Server srv;
    std::vector<std::unique_ptr<Client>> clients;
    // Accepted as they come: the listen queue is shorter than their number.
    for (size_t i = 0; i < kPeers; i++) {
        clients.push_back(std::make_unique<Client>(srv.port));
        ASSERT_TRUE(srv.runUntil([&] { return srv.uppers.size() == i + 1; }));
    }
    const size_t before = kvxtest::processVirtualSize();
    for (auto &c : clients) {
        c->send(header(TCP_PLUG_MAX_FRAME));
    }
    ASSERT_TRUE(srv.runUntil([&] {
        for (size_t i = 0; i < kPeers; i++) {
            if (srv.plugOf(i) == nullptr || srv.plugOf(i)->inputLength != TCP_PLUG_MAX_FRAME) {
                return false;
            }
        }
        return true;
    }));
    size_t blocks = 0;
    for (size_t i = 0; i < kPeers; i++) {
        blocks += blockOf(srv.plugOf(i));
    }
    EXPECT_EQ(blocks, kPeers * TCP_PLUG_INPUT_SIZE);
    EXPECT_LT(kvxtest::processVirtualSize() - before, kPeers << 20);

    // Four send all but the last byte of a (smaller) part: what each holds
    // is at most about twice the bytes it got.
    constexpr size_t kPart = 3 << 20;
    const std::string part = pattern(kPart, 4);
    for (size_t i = 0; i < 4; i++) {
        size_t off = 0;
        while (off < part.size()) {
            const ssize_t n = ::send(clients[i]->fd, part.data() + off, part.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
            }
            srv.pump();
        }
    }
    ASSERT_TRUE(srv.runUntil([&] {
        for (size_t i = 0; i < 4; i++) {
            if (plugBuffDataLength(&srv.plugOf(i)->input) != kPart + 4) {
                return false;
            }
        }
        return true;
    }));
    for (size_t i = 0; i < kPeers; i++) {
        EXPECT_TRUE(srv.uppers[i]->received.empty());
        EXPECT_EQ(srv.uppers[i]->disconnects, 0);
        if (i < 4) {
            EXPECT_GE(blockOf(srv.plugOf(i)), kPart + 4 + 128);
            EXPECT_LE(blockOf(srv.plugOf(i)), 2 * (kPart + 4 + 128));
        }
    }
}

// An accepted TCP plug on one end of a socket pair with a scripted module
// above it. Each write of the test is read before the next one is made, so
// the writes are the plug's reads.
struct PairRig {
    BvIOSched *sched;
    bool ownSched;
    ScriptedPlug up;
    int peer = -1;
    int own = -1;
    size_t worstBlock = 0;  // largest block beyond what geometric growth allows

    explicit PairRig(BvIOSched *shared = nullptr)
        : sched(shared != nullptr ? shared : bvIOSchedConstruct(4)), ownSched(shared == nullptr)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        own = sv[0];
        peer = sv[1];
        NetPlug *far = tcpPlugConstruct(nullptr, nullptr);
        EXPECT_EQ(tcpPlugAdoptAccepted(far, own, 0x7F000001u, 1, sched, 0), 1);
        up.attach(far);
        EXPECT_EQ(netPlugConnect(far), 1);
    }
    ~PairRig()
    {
        if (up.ep != nullptr) {
            netPlugDisconnect(up.ep, NETPLUG_CAUSE_NORMAL);
        }
        close(peer);
        if (ownSched) {
            bvIOSchedDestruct(sched);
        }
    }
    TcpPlug *plug() const
    {
        return up.ep != nullptr ? static_cast<TcpPlug *>(up.ep->peer->opaque) : nullptr;
    }
    void write(const std::string &bytes)
    {
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        BvQuitMask quit{0};
        for (int turn = 0; turn < 1000 && up.ep != nullptr; turn++) {
            int queued = 0;
            if (ioctl(own, FIONREAD, &queued) != 0 || queued == 0) {
                break;
            }
            bvSelectLoop(bvIOSchedSelectObj(sched), 0, 0, &quit, 1);
            if (const TcpPlug *tp = plug()) {
                const size_t block = blockOf(tp);
                const size_t used = static_cast<size_t>(tp->input.dataEnd - tp->input.base);
                if (block > std::max<size_t>(TCP_PLUG_INPUT_SIZE, 2 * used) + 256) {
                    worstBlock = std::max(worstBlock, block);
                }
            }
        }
    }
};

// Frames cut at every byte offset of the stream, and the cases around a
// frame's end: each frame goes up whole and in order, never a part of one,
// and the input never holds much more memory than the bytes in it.
TEST(TcpPlug, FramesGoUpWholeWhereverTheStreamIsCut)
{
    const std::vector<std::string> payloads = {"a", "bcd", pattern(1793, 1), pattern(2300, 2)};
    std::string stream;
    for (const std::string &p : payloads) {
        stream += frame(p);
    }
    {
        TraceCapture quiet;
        BvIOSched *sched = bvIOSchedConstruct(4);
        for (size_t cut = 0; cut <= stream.size(); cut++) {
            PairRig rig(sched);
            rig.write(stream.substr(0, cut));
            rig.write(stream.substr(cut));
            ASSERT_EQ(rig.up.received, payloads) << "cut at " << cut;
            ASSERT_EQ(rig.worstBlock, 0u) << "cut at " << cut;
            // Every frame leaves the layers above room behind it.
            ASSERT_GE(rig.up.leastTailroom, 124u) << "cut at " << cut;
            ASSERT_EQ(rig.up.disconnects, 0);
            quiet.clear();
        }
        bvIOSchedDestruct(sched);
    }

    struct Case {
        const char *name;
        std::vector<std::string> writes;
        std::vector<std::string> expected;
    };
    const std::string big = pattern(20000, 3);
    const std::string big2 = pattern(3000, 4);
    const std::vector<Case> cases = {
        {"two frames in one read", {frame("one") + frame("two")}, {"one", "two"}},
        {"a frame that fills the first block to its end, then the next read",
         {frame(pattern(1916, 6)), frame("after")},
         {pattern(1916, 6), "after"}},
        {"a frame whose rest fits the doubled block",
         {frame(pattern(3900, 5)).substr(0, 1920), frame(pattern(3900, 5)).substr(1920)},
         {pattern(3900, 5)}},
        {"a frame ends in the read of the next header",
         {header(20000) + big.substr(0, 100), big.substr(100) + header(3000), big2},
         {big, big2}},
        {"a frame ends with the next header's first bytes",
         {frame(big).substr(0, 9000), frame(big).substr(9000) + header(5).substr(0, 2),
          header(5).substr(2) + "fives"},
         {big, "fives"}},
        {"a large frame, then small ones in one read",
         {frame(big), frame("x") + frame("y") + frame(big2)},
         {big, "x", "y", big2}},
        {"one byte at a time",
         [&] {
             std::vector<std::string> w;
             for (char ch : frame(big2) + frame("z")) {
                 w.emplace_back(1, ch);
             }
             return w;
         }(),
         {big2, "z"}},
    };
    // A frame that arrives whole but too near the input's end is copied out;
    // the copy's buffer, kept from an earlier copied frame, must give it
    // the same room behind it.
    std::vector<Case> rows = cases;
    for (size_t length : {1797u, 1850u, 1900u, 1916u}) {
        rows.push_back({"a frame near the block's size after a copied frame",
                        {frame("one") + frame("two"), frame(pattern(length, 7))},
                        {"one", "two", pattern(length, 7)}});
    }
    for (const Case &c : rows) {
        PairRig rig;
        for (const std::string &w : c.writes) {
            rig.write(w);
        }
        EXPECT_EQ(rig.up.received, c.expected) << c.name;
        EXPECT_EQ(rig.worstBlock, 0u) << c.name;
        EXPECT_GE(rig.up.leastTailroom, 124u) << c.name << " " << c.expected.back().size();
        EXPECT_EQ(rig.up.disconnects, 0) << c.name;
    }

    // The largest length still has its limit after a grown frame.
    NetTraceCapture trace;
    PairRig rig;
    rig.write(frame(big) + header(TCP_PLUG_MAX_FRAME + 1));
    EXPECT_EQ(rig.up.received, std::vector<std::string>{big});
    EXPECT_EQ(rig.up.disconnects, 1);
    EXPECT_EQ(rig.up.lastCause, NETPLUG_CAUSE_TOO_LARGE);
    EXPECT_TRUE(trace.has("Header indicates oversize packet"));
}

TEST_P(TcpModes, InitialBufferHoldsUpTo1792Bytes)
{
    Server srv;
    srv.scriptedDataResult = NETPLUG_SEND_OK;
    Client c(srv.port);
    ASSERT_TRUE(srv.runUntil([&] { return srv.uppers.size() == 1; }));
    c.send(header(1792));
    ASSERT_TRUE(srv.runUntil([&] { return srv.plugOf(0)->inputLength == 1792; }));
    EXPECT_EQ(srv.plugOf(0)->input.limit - srv.plugOf(0)->input.base, 2048);
    c.send(pattern(1792, 5) + header(1793));
    ASSERT_TRUE(srv.runUntil([&] { return srv.plugOf(0)->inputLength == 1793; }));
    EXPECT_EQ(srv.plugOf(0)->input.limit - srv.plugOf(0)->input.base, 2049);
    EXPECT_EQ(srv.uppers[0]->received, (std::vector<std::string>{pattern(1792, 5)}));
}

// An upper layer that answers 2 stops the reading until it gives flow;
// the next frame is then read normally.
TEST_P(TcpModes, QueuedAnswerStopsReadingUntilFlow)
{
    Server srv;
    srv.scriptedDataResult = NETPLUG_SEND_QUEUED;
    Client c(srv.port);
    ASSERT_TRUE(srv.runUntil([&] { return srv.uppers.size() == 1; }));
    ScriptedPlug &up = *srv.uppers[0];
    c.send(frame("first") + frame("second"));
    ASSERT_TRUE(srv.runUntil([&] { return up.received.size() == 1; }));
    EXPECT_EQ(srv.plugOf(0)->readingOn, 0u);
    for (int i = 0; i < 3; i++) {
        srv.pump();
    }
    EXPECT_EQ(up.received.size(), 1u);
    up.dataResult = NETPLUG_SEND_OK;
    netPlugSetFlow(up.ep, 1);
    ASSERT_TRUE(srv.runUntil([&] { return up.received.size() == 2; }));
    EXPECT_EQ(up.received, (std::vector<std::string>{"first", "second"}));

    // Not taken (3): the frame is dropped, never re-read as a header.
    up.dataResult = NETPLUG_SEND_NONE;
    c.send(frame("dropped") + frame("kept"));
    ASSERT_TRUE(srv.runUntil([&] { return up.received.size() == 3; }));
    up.dataResult = NETPLUG_SEND_OK;
    netPlugSetFlow(up.ep, 1);
    ASSERT_TRUE(srv.runUntil([&] { return up.received.size() == 4; }));
    EXPECT_EQ(up.received[3], "kept");
    // Refused with an error (1): dropped the same way.
    up.dataResults = {NETPLUG_SEND_ERROR};
    c.send(frame("error") + frame("after"));
    ASSERT_TRUE(srv.runUntil([&] { return up.received.size() == 5; }));
    netPlugSetFlow(up.ep, 1);
    ASSERT_TRUE(srv.runUntil([&] { return up.received.size() == 6; }));
    EXPECT_EQ(up.received[5], "after");
    EXPECT_EQ(up.disconnects, 0);
}

// A burst of frames of mixed sizes, many to a read: each goes up once, in
// order, in a buffer of its own with at least the usual headroom, whether the layer
// above keeps it, stops the flow after it, or both; frames held while the
// flow was off go up after it returns without further bytes from the peer.
TEST_P(TcpModes, BurstOfFramesGoesUpInOrderThroughFlowStops)
{
    Server srv;
    Client c(srv.port);
    ASSERT_TRUE(srv.runUntil([&] { return srv.uppers.size() == 1; }));
    ScriptedPlug &up = *srv.uppers[0];
    up.keepBuffers = true;
    std::vector<std::string> sent;
    std::string wire;
    uint32_t r = 7;
    for (int i = 0; i < 300; i++) {
        r = r * 1103515245u + 12345u;
        const size_t size = (r >> 8) % 5 == 0 ? 1 + (r >> 12) % 2500 : 1 + (r >> 12) % 90;
        sent.push_back(pattern(size, i));
        wire += frame(sent.back());
        up.dataResults.push_back(i % 7 == 3 ? NETPLUG_SEND_QUEUED : NETPLUG_SEND_OK);
    }
    c.send(wire);
    ASSERT_TRUE(srv.runUntil([&] {
        if (up.ep != nullptr && srv.plugOf(0)->readingOn == 0) {
            netPlugSetFlow(up.ep, 1);
        }
        return up.received.size() >= sent.size();
    }));
    EXPECT_EQ(up.received, sent);
    ASSERT_EQ(up.kept.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        const PlugBuff &b = up.kept[i];
        EXPECT_GE(plugBuffHeadroom(&b), TCP_PLUG_HEADROOM) << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.dataStart), plugBuffDataLength(&b)),
                  sent[i])
            << i;
    }
    EXPECT_EQ(up.disconnects, 0);
}

// A 50,000-byte message leaves in pieces of at most 20,480 bytes: the send
// is answered 2 and flow comes back once the rest is written.
TEST_P(TcpModes, LargeSendIsQueuedAndFlowReturns)
{
    Server srv;
    Client c(srv.port, 4096);
    ASSERT_TRUE(srv.runUntil([&] { return srv.uppers.size() == 1; }));
    ScriptedPlug &up = *srv.uppers[0];
    const std::string msg = pattern(50000, 9);
    PlugBuff b = kvxtest::heapBuff(msg);
    EXPECT_EQ(netPlugSendData(up.ep, &b), NETPLUG_SEND_QUEUED);
    EXPECT_EQ(b.base, nullptr);  // taken over
    EXPECT_EQ(netPlugOKtoSend(up.ep), 0);
    ASSERT_TRUE(srv.runUntil([&] {
        c.poll();
        return up.flowChanges.size() == 1;
    }));
    EXPECT_EQ(netPlugOKtoSend(up.ep), 1);
    ASSERT_TRUE(srv.runUntil([&] {
        c.poll();
        return c.in.size() >= msg.size() + 4;
    }));
    EXPECT_EQ(c.in, frame(msg));
    // A short message goes out at once and stays the sender's.
    PlugBuff s = kvxtest::heapBuff("short");
    EXPECT_EQ(netPlugSendData(up.ep, &s), NETPLUG_SEND_OK);
    EXPECT_NE(s.base, nullptr);
    netPlugReleaseBuff(&s);
    // Too little headroom for the length: sent from a copy.
    uint8_t raw[3] = {'x', 'y', 'z'};
    PlugBuff tight{};
    setupPlugBuff(&tight, PLUG_BUFF_BORROWED, raw, raw, raw + 3, raw + 3);
    EXPECT_EQ(netPlugSendData(up.ep, &tight), NETPLUG_SEND_OK);
    c.in.clear();
    ASSERT_TRUE(srv.runUntil([&] {
        c.poll();
        return c.in.size() >= 9 + 7;
    }));
    EXPECT_EQ(c.in, frame("short") + frame("xyz"));
}

// The layer above disconnecting from inside its data callback, or answering
// 4: the plug closes the socket once its own call returns.
int disconnectingData(void *opaque, PlugBuff *)
{
    auto *self = static_cast<ScriptedPlug *>(opaque);
    NetPlug *ep = self->ep;
    self->ep = nullptr;
    self->events.push_back("gone");
    netPlugDisconnect(ep, NETPLUG_CAUSE_NORMAL);
    return NETPLUG_SEND_OK;
}

TEST_P(TcpModes, UpperGoingAwayDuringDeliveryClosesTheSocket)
{
    for (int answerFour = 0; answerFour < 2; answerFour++) {
        Server srv;
        Client c(srv.port);
        ASSERT_TRUE(srv.runUntil([&] { return srv.uppers.size() == 1; }));
        ScriptedPlug &up = *srv.uppers[0];
        if (answerFour) {
            up.dataResult = NETPLUG_SEND_DISCONNECTED;
        } else {
            netPlugAttachCallbacks(up.ep, &up, disconnectingData, nullptr,
                                   ScriptedPlug::onDisconnect, nullptr, nullptr);
        }
        const uint32_t live = netPlugLiveCount();
        c.send(frame("bye") + frame("never read"));
        ASSERT_TRUE(srv.runUntil([&] {
            c.poll();
            return c.eof;
        }));
        EXPECT_EQ(up.disconnects, 0);
        EXPECT_EQ(netPlugLiveCount(), live - 2);
    }
}

TEST_P(TcpModes, PeerClosingEndsTheConnectionWithCause6)
{
    Server srv;
    auto c = std::make_unique<Client>(srv.port);
    ASSERT_TRUE(srv.runUntil([&] { return srv.uppers.size() == 1; }));
    EXPECT_EQ(srv.peers[0], INADDR_LOOPBACK);
    EXPECT_EQ(srv.ports[0], srv.port);
    c->send(frame("last words") + header(10).substr(0, 3));
    c.reset();
    ASSERT_TRUE(srv.runUntil([&] { return srv.uppers[0]->disconnects == 1; }));
    EXPECT_EQ(srv.uppers[0]->received, (std::vector<std::string>{"last words"}));
    EXPECT_EQ(srv.uppers[0]->lastCause, NETPLUG_CAUSE_PEER_CLOSED);
}

TEST_P(TcpModes, LineModeDeliversLinesAndWritesUnframed)
{
    Server srv(true);
    ASSERT_NE(srv.listener, nullptr);
    Client c(srv.port);
    ASSERT_TRUE(srv.runUntil([&] { return srv.uppers.size() == 1; }));
    ScriptedPlug &up = *srv.uppers[0];
    c.send("ab\r\nab\n\nx\r\n\r\n");
    ASSERT_TRUE(srv.runUntil([&] { return up.received.size() == 5; }));
    EXPECT_EQ(up.received, (std::vector<std::string>{"ab\r\n", "ab", "", "x\r\n", "\r"}));

    // A line longer than the input buffer grows it.
    const std::string longLine(5000, 'L');
    c.send(longLine + "\n");
    ASSERT_TRUE(srv.runUntil([&] { return up.received.size() == 6; }));
    EXPECT_EQ(up.received[5], longLine);

    PlugBuff b = kvxtest::heapBuff("reply\n");
    EXPECT_EQ(netPlugSendData(up.ep, &b), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&b);
    ASSERT_TRUE(srv.runUntil([&] {
        c.poll();
        return c.in.size() >= 6;
    }));
    EXPECT_EQ(c.in, "reply\n");
}

// An outgoing plug announces its PET in the first 8 bytes on the wire, and
// the layer above hears COMPLETE.
TEST_P(TcpModes, OutgoingConnectSendsThePetFrameFirst)
{
    Server srv;
    const int lfd = zoTcpAsyncFdListen(0, 5, 0);
    ASSERT_GE(lfd, 0);
    NetPlug *far = tcpPlugConstruct(nullptr, nullptr);
    ASSERT_NE(far, nullptr);
    ScriptedPlug up;
    up.attach(far);
    TcpPlugConfig cfg{};
    cfg.address = INADDR_LOOPBACK;
    cfg.port = static_cast<uint32_t>(asyncFdLocalPort(lfd));
    EXPECT_EQ(tcpPlugConfigSet(far, &cfg), NETPLUG_CONFIG_DONE);
    EXPECT_EQ(tcpPlugConfigSetScheduler(far, srv.sched), NETPLUG_CONFIG_DONE);
    EXPECT_EQ(tcpPlugConfigSetPET(far, 0x84000201u), NETPLUG_CONFIG_DONE);
    EXPECT_EQ(netPlugConnect(far), 1);
    int afd = -1;
    ASSERT_TRUE(srv.runUntil([&] {
        if (afd < 0) {
            afd = accept(lfd, nullptr, nullptr);
        }
        return afd >= 0 && !up.events.empty();
    }));
    EXPECT_EQ(up.events, (std::vector<std::string>{"conn:3"}));
    EXPECT_EQ(far->state, NETPLUG_STATE_DATA);
    PlugBuff b = kvxtest::heapBuff("hi");
    EXPECT_EQ(netPlugSendData(far, &b), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&b);
    std::string got;
    ASSERT_TRUE(srv.runUntil([&] {
        char buf[64];
        const ssize_t n = recv(afd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
        return got.size() >= 14;
    }));
    EXPECT_EQ(got, std::string("\x00\x00\x00\x04\x84\x00\x02\x01", 8) + frame("hi"));

    TcpPlugConfig back{};
    EXPECT_EQ(tcpPlugConfigGet(far, &back), NETPLUG_CONFIG_DONE);
    EXPECT_EQ(back.port, cfg.port);
    BvSelectChannel *ch = nullptr;
    EXPECT_EQ(tcpPlugConfigGetChannel(far, &ch), NETPLUG_CONFIG_DONE);
    EXPECT_NE(ch, nullptr);
    EXPECT_EQ(tcpPlugConfigSetScheduler(far, srv.sched), NETPLUG_CONFIG_REFUSED);
    netPlugDisconnect(far, NETPLUG_CAUSE_NORMAL);
    close(afd);
    close(lfd);
}

TEST_P(TcpModes, RefusedOutgoingConnectEndsWithCause9)
{
    Server srv;
    const int lfd = zoTcpAsyncFdListen(0, 5, 0);
    const uint32_t port = static_cast<uint32_t>(asyncFdLocalPort(lfd));
    close(lfd);
    NetPlug *far = tcpPlugConstruct(nullptr, nullptr);
    ScriptedPlug up;
    up.attach(far);
    TcpPlugConfig cfg{INADDR_LOOPBACK, port, 0, 0, 0, 0};
    tcpPlugConfigSet(far, &cfg);
    tcpPlugConfigSetScheduler(far, srv.sched);
    const int r = netPlugConnect(far);
    if (r == 1 && up.disconnects == 0) {
        ASSERT_TRUE(srv.runUntil([&] { return up.disconnects == 1; }));
        EXPECT_EQ(up.lastCause, NETPLUG_CAUSE_CONNECT_ERROR);
    } else {
        // The kernel refused at once.
        EXPECT_EQ(up.lastCause, NETPLUG_CAUSE_CONNECT_REFUSED);
    }
}

// A connect still under way at the first timer tick ends with cause 9. The
// listener's backlog is kept full so that the handshake never completes.
TEST_P(TcpModes, OutgoingConnectTimesOutAtTheFirstTick)
{
    NetTraceCapture trace;
    Server srv;
    const int lfd = zoTcpAsyncFdListen(0, 0, 0);
    const int port = asyncFdLocalPort(lfd);
    // One completed connection fills the accept queue; later SYNs are
    // dropped by the kernel.
    Client filler(port);
    NetPlug *far = tcpPlugConstruct(nullptr, nullptr);
    ScriptedPlug up;
    up.attach(far);
    TcpPlugConfig cfg{INADDR_LOOPBACK, static_cast<uint32_t>(port), 0, 0, 0, 0};
    tcpPlugConfigSet(far, &cfg);
    tcpPlugConfigSetScheduler(far, srv.sched);
    ASSERT_EQ(netPlugConnect(far), 1);
    auto *tp = static_cast<TcpPlug *>(far->peer->opaque);
    tcp_info info{};
    socklen_t len = sizeof(info);
    getsockopt(tp->fd, IPPROTO_TCP, TCP_INFO, &info, &len);
    if (far->state != NETPLUG_STATE_OUTGOING || info.tcpi_state != TCP_SYN_SENT) {
        netPlugDisconnect(far, 1);
        close(lfd);
        GTEST_SKIP() << "the kernel completed the handshake";
    }
    ASSERT_NE(tp->timer, nullptr);
    EXPECT_EQ(tp->timer->duration, 10000000u);
    EXPECT_EQ(tp->timer->periodic, 1u);
    // The first tick.
    tp->timer->callback(tp->timer->opaque, tp->timer->arg);
    EXPECT_EQ(up.disconnects, 1);
    EXPECT_EQ(up.lastCause, NETPLUG_CAUSE_CONNECT_ERROR);
    EXPECT_TRUE(trace.has(" TCP outgoing connect timeout to 127.0.0.1\n"));
    close(lfd);
}

INSTANTIATE_TEST_SUITE_P(Modes, TcpModes, ::testing::Values(BV_SELECT_MODE_SELECT, BV_SELECT_MODE_EPOLL),
                         [](const auto &info) {
                             return std::string(info.param == BV_SELECT_MODE_EPOLL ? "Epoll" : "Select");
                         });

TEST(TcpPlug, ConfigureOpsAnsweredAtTheBottom)
{
    NetPlug *far = tcpPlugConstruct(nullptr, nullptr);
    ASSERT_NE(far, nullptr);
    ScriptedPlug up;
    up.attach(far);
    const uint32_t id = initTcpPlugService();
    EXPECT_EQ(netPlugServiceFindName("tcpPlug")->id, id);
    NetPlug *ep = nullptr;
    EXPECT_EQ(netPlugConfigure(far, NETPLUG_SERVICE_ANY, NETPLUG_OP_UPPER_PLUG, 0, &ep), 4);
    EXPECT_EQ(ep, far->peer);
    EXPECT_EQ(netPlugConfigure(far, id, NETPLUG_OP_LOWER_PLUG, 0, nullptr), 1);
    uint32_t word = 0;
    EXPECT_EQ(netPlugConfigure(far, id, NETPLUG_OP_PROBE, 77, &word), 0);
    EXPECT_EQ(word, 77u);
    EXPECT_EQ(netPlugConfigure(far, id, NETPLUG_OP_SERVICE_ID, 0, &word), 4);
    EXPECT_EQ(word, id);
    // The answer goes into the same 32-bit word as op 5's, cleared at the bottom.
    uint64_t below[1] = {~0ull};
    EXPECT_EQ(netPlugConfigure(far, id, NETPLUG_OP_LOWER_SERVICE_ID, 0, below), 1);
    EXPECT_EQ(below[0] & 0xffffffffull, 0u);
    EXPECT_EQ(below[0] >> 32, 0xffffffffull);
    BvEventTimerGroup *group = nullptr;
    EXPECT_EQ(netPlugConfigure(far, id, TCP_PLUG_OP_GET_TIMER_GROUP, 0, &group), 4);
    BvIOSched *none = nullptr;
    EXPECT_EQ(netPlugConfigure(far, id, TCP_PLUG_OP_SET_SCHEDULER_PTR, 0, &none), 3);
    BvSelectChannel *ch = nullptr;
    EXPECT_EQ(tcpPlugConfigGetChannel(far, &ch), 4);
    EXPECT_EQ(netPlugConfigure(far, id, 99, 0, nullptr), 4);
    // Another module's id is not for the bottom of the stack.
    EXPECT_EQ(netPlugConfigure(far, id + 100, 7, 0, nullptr), 1);
    NetTraceCapture trace;
    // INCOMING is a phase for the layer above, never for this plug.
    EXPECT_EQ(far->peer->connect(far->peer->opaque, NETPLUG_CONNECT_INCOMING), 4);
    EXPECT_TRUE(trace.has("tcpFrame - connect phase error, incoming\n"));
    netPlugDisconnect(far, 1);
}

// ---- listeners ----

int countAccepts(BvSelect *, int fd, uint32_t, uint16_t, void *user)
{
    ++*static_cast<int *>(user);
    close(fd);
    return 0;
}

// Runs in a child process, which lowers its own descriptor limit: the exit
// code names the first expectation that failed (0 = all held).
int descriptorLimitScenario()
{
    BvSelect *sel = bvSelectConstruct();
    ZoIca *reg = zoIcaConstruct(sel, 2);
    int accepted = 0;
    if (zoIcaAppRegister(reg, "app", 0, &accepted, countAccepts) != 1) {
        return 10;
    }
    const ZoIcaApp *app = zoIcaAppFind(reg, "app");
    const int port = static_cast<int>(app->port);
    const int listenFd = app->fd;

    auto connectClient = [port] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 ? fd : -1;
    };
    // End of stream (or a reset) within a second.
    auto closedByServer = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) {
            return false;
        }
        char byte;
        return recv(fd, &byte, 1, 0) <= 0;
    };
    auto listenerQuiet = [listenFd] {
        pollfd p{listenFd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    };
    BvQuitMask quit{0};

    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    for (int round = 0; round < 2; round++) {
        const int client = connectClient();
        if (client < 0) {
            return 20 + round;
        }
        // No descriptor left for the server's side of the connection.
        const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(lowest);
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(lowest);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int pass = 0; pass < 5; pass++) {
            bvSelectLoop(sel, 0, 10000, &quit, 1);
        }
        setrlimit(RLIMIT_NOFILE, &saved);
        if (!closedByServer(client)) {
            return 30 + round;
        }
        if (!listenerQuiet()) {
            return 40 + round;
        }
        close(client);
    }
    if (accepted != 0) {
        return 50;
    }
    // With descriptors to spare, connections are accepted again.
    const int client = connectClient();
    for (int pass = 0; pass < 100 && accepted == 0; pass++) {
        bvSelectLoop(sel, 0, 10000, &quit, 1);
    }
    close(client);
    if (accepted != 1) {
        return 60;
    }
    zoIcaAppDeregister(reg, "app");
    zoIcaDestruct(reg);
    bvSelectDestruct(sel);
    return 0;
}

// A connection that cannot be accepted for want of descriptors would keep
// the listening socket readable and every wait returning at once; it is
// closed instead, every time, and later connections are accepted again.
TEST(ZoIcaDeathTest, FullDescriptorTableShedsConnectionsInsteadOfSpinning)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(descriptorLimitScenario()), ::testing::ExitedWithCode(0), "");
}

int connectLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint64_t wallMicros()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// The failure lines of app "app" written so far, and the failures the
// count lines say were left out.
struct RefusalLines {
    int lines = 0;
    int fdLines = 0;
    uint64_t leftOut = 0;
    explicit RefusalLines(const TraceCapture &cap)
    {
        for (const std::string &t : cap.texts()) {
            unsigned n = 0;
            if (t == "failed to accept connection for app app\n") {
                lines++;
            } else if (t.rfind("failed to accept connection from fd(", 0) == 0) {
                fdLines++;
            } else if (sscanf(t.c_str(), "%u more failed accepts for app app were not logged", &n) == 1) {
                leftOut += n;
            }
        }
    }
};

// Runs in a child process: 1,000 connections refused for want of
// descriptors (40 at a time, the listen queue being shorter). The exit
// code names the first expectation that failed (0 = all held).
int refusalFloodScenario()
{
    TraceCapture cap;
    BvSelect *sel = bvSelectConstruct();
    ZoIca *reg = zoIcaConstruct(sel, 2);
    int accepted = 0;
    if (zoIcaAppRegister(reg, "app", 0, &accepted, countAccepts) != 1) {
        return 10;
    }
    const int port = static_cast<int>(zoIcaAppFind(reg, "app")->port);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    BvQuitMask quit{0};
    const uint64_t start = wallMicros();
    int handledTurns = 0;
    for (int round = 0; round < 25; round++) {
        std::vector<int> clients;
        for (int i = 0; i < 40; i++) {
            clients.push_back(connectLoopback(port));
            if (clients.back() < 0) {
                return 20;
            }
        }
        const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(lowest);
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(lowest);
        setrlimit(RLIMIT_NOFILE, &low);
        size_t closed = 0;
        for (int turn = 0; turn < 2000 && closed < clients.size(); turn++) {
            if (bvSelectLoop(sel, 0, 10000, &quit, 1) == BV_SELECT_PASSES_DONE) {
                handledTurns++;
            }
            closed = 0;
            for (int fd : clients) {
                pollfd p{fd, POLLIN, 0};
                closed += poll(&p, 1, 0) == 1 ? 1 : 0;
            }
        }
        setrlimit(RLIMIT_NOFILE, &saved);
        for (int fd : clients) {
            close(fd);
        }
        if (closed != clients.size()) {
            return 30;
        }
    }
    const uint64_t seconds = (wallMicros() - start) / 1000000;
    // A connection accepted again reports what was left out.
    const int client = connectLoopback(port);
    for (int turn = 0; turn < 100 && accepted == 0; turn++) {
        bvSelectLoop(sel, 0, 10000, &quit, 1);
    }
    close(client);
    if (accepted != 1) {
        return 40;
    }
    const RefusalLines seen(cap);
    if (seen.lines < 1 || static_cast<uint64_t>(seen.lines) > 2 + seconds) {
        return 50;
    }
    if (seen.fdLines != seen.lines) {
        return 51;
    }
    if (seen.lines + seen.leftOut != 1000) {
        return 52;
    }
    // One turn per refused connection at most: nothing spun.
    if (handledTurns > 1000) {
        return 53;
    }
    zoIcaAppDeregister(reg, "app");
    zoIcaDestruct(reg);
    bvSelectDestruct(sel);
    return 0;
}

// Runs in a child process: connections queued while no descriptor at all
// can be had (not even by giving up the reserve), so none can be shed.
int pausedListenerScenario()
{
    TraceCapture cap;
    BvQuitMask quit{0};
    BvSelect *sel = bvSelectConstruct();
    BvEventTimerGroup *timers = bvEventTimerGroupConstruct(&quit, 0, wallMicros());
    ZoIca *reg = zoIcaConstruct(sel, 2);
    zoIcaSetTimerGroup(reg, timers);
    int accepted = 0;
    if (zoIcaAppRegister(reg, "app", 0, &accepted, countAccepts) != 1) {
        return 10;
    }
    const int port = static_cast<int>(zoIcaAppFind(reg, "app")->port);
    std::vector<int> clients;
    for (int i = 0; i < 20; i++) {
        clients.push_back(connectLoopback(port));
        if (clients.back() < 0) {
            return 20;
        }
    }
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit none = saved;
    none.rlim_cur = 3;
    setrlimit(RLIMIT_NOFILE, &none);
    int handledTurns = 0;
    for (int turn = 0; turn < 30; turn++) {
        if (bvSelectLoop(sel, 0, 10000, &quit, 1) == BV_SELECT_PASSES_DONE) {
            handledTurns++;
        }
        bvEventTimerGroupProcessTimers(timers, wallMicros());
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    // Waiting turns, not failing ones: the listener paused between tries.
    if (handledTurns > 10) {
        return 30;
    }
    const RefusalLines seen(cap);
    if (seen.lines > 2) {
        return 31;
    }
    // With descriptors back, the queued connections are taken.
    for (int turn = 0; turn < 300 && accepted < 20; turn++) {
        bvSelectLoop(sel, 0, 10000, &quit, 1);
        bvEventTimerGroupProcessTimers(timers, wallMicros());
    }
    for (int fd : clients) {
        close(fd);
    }
    if (accepted != 20) {
        return 40;
    }
    zoIcaAppDeregister(reg, "app");
    zoIcaDestruct(reg);
    bvSelectDestruct(sel);
    bvEventTimerGroupDestruct(timers);
    return 0;
}

// A flood of connections refused for want of descriptors writes a few
// lines with counts, not one line each, and the count adds up.
TEST(ZoIcaDeathTest, RefusedAcceptsAreLoggedAtMostOnceASecondWithCounts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(refusalFloodScenario()), ::testing::ExitedWithCode(0), "");
}

// A listener that can neither accept nor shed pauses between tries rather
// than failing at every turn of the loop, and accepts again afterwards.
TEST(ZoIcaDeathTest, ListenerThatCannotShedPausesInsteadOfSpinning)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(pausedListenerScenario()), ::testing::ExitedWithCode(0), "");
}

TEST(ZoIca, RegistrySlotsAndRefusals)
{
    NetTraceCapture trace;
    BvSelect *sel = bvSelectConstruct();
    ZoIca *reg = zoIcaConstruct(sel, 8);
    int accepted = 0;
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(zoIcaAppRegister(reg, ("app" + std::to_string(i)).c_str(), 0, &accepted,
                                   countAccepts),
                  1);
    }
    EXPECT_EQ(zoIcaAppRegister(reg, "ninth", 0, &accepted, countAccepts), 0);
    EXPECT_EQ(zoIcaAppDeregister(reg, "nosuch"), 0);
    // A port in use: refused, the slot stays taken until deregistered.
    const int usedPort = static_cast<int>(zoIcaAppFind(reg, "app0")->port);
    EXPECT_EQ(zoIcaAppDeregister(reg, "app7"), 1);
    EXPECT_EQ(zoIcaAppRegister(reg, "clash", static_cast<uint32_t>(usedPort), &accepted,
                               countAccepts),
              0);
    EXPECT_TRUE(trace.has("Cannot setup listen for application clash\n"));
    ZoIcaApp *clash = zoIcaAppFind(reg, "clash");
    ASSERT_NE(clash, nullptr);
    EXPECT_EQ(clash->state, ZO_ICA_REGISTERED);
    EXPECT_EQ(zoIcaAppRegister(reg, "again", 0, &accepted, countAccepts), 0);
    EXPECT_EQ(zoIcaAppDeregister(reg, "clash"), 1);

    // Disabling does not stop accepting.
    EXPECT_EQ(zoIcaAppDisable(reg, "app0"), 1);
    EXPECT_EQ(zoIcaAppFind(reg, "app0")->state, ZO_ICA_REGISTERED);
    {
        Client c(usedPort);
        BvQuitMask quit{0};
        for (int i = 0; i < 100 && accepted == 0; i++) {
            bvSelectLoop(sel, 0, 100000, &quit, 1);
        }
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(zoIcaAppEnable(reg, "app0"), 1);
    EXPECT_EQ(zoIcaAppEnable(reg, "app0"), 0);
    EXPECT_EQ(zoIcaAppEnable(reg, "nosuch"), 0);
    EXPECT_TRUE(trace.has("Cannot disable unknown TCP app 'nosuch'\n"));
    EXPECT_EQ(zoIcaAppDisable(reg, "nosuch"), 0);

    EXPECT_STREQ(zoIcaErrorName(4), "too many applicaitons");
    EXPECT_STREQ(zoIcaErrorName(-3), "too many channels");
    EXPECT_STREQ(zoIcaErrorName(0), "ok");
    EXPECT_EQ(zoIcaSelectObj(reg), sel);

    // An error on the listening sockets (here: their select object goes)
    // frees their slots.
    bvSelectDestruct(sel);
    EXPECT_EQ(zoIcaAppFind(reg, "app0"), nullptr);
    EXPECT_EQ(zoIcaDestruct(reg), 0);
    EXPECT_EQ(zoIcaDestruct(nullptr), 0);
}

TEST(ZoIca, DefaultRegistryCannotListen)
{
    int accepted = 0;
    EXPECT_EQ(zoIcaAppRegister(nullptr, "dflt", 0, &accepted, countAccepts), 0);
    EXPECT_EQ(zoIcaAppDeregister(nullptr, "dflt"), 1);
}

TEST(TcpListener, WrongFactoryTagClosesAcceptedSockets)
{
    NetTraceCapture trace;
    BvIOSched *sched = bvIOSchedConstruct(1);
    ZoIca *reg = zoIcaConstruct(bvIOSchedSelectObj(sched), 2);
    uint32_t notAListener[8] = {0x12345678};
    ASSERT_EQ(zoIcaAppRegister(reg, "bogus", 0, notAListener, tcpPlugIncomingHandler), 1);
    Client c(static_cast<int>(zoIcaAppFind(reg, "bogus")->port));
    BvQuitMask quit{0};
    for (int i = 0; i < 200 && !c.eof; i++) {
        bvSelectLoop(bvIOSchedSelectObj(sched), 0, 10000, &quit, 1);
        c.poll();
    }
    EXPECT_TRUE(c.eof);
    EXPECT_TRUE(trace.has("Factory tag error\n"));
    zoIcaAppDeregister(reg, "bogus");
    zoIcaDestruct(reg);
    bvIOSchedDestruct(sched);
    EXPECT_EQ(tcpPlugUnlisten(nullptr), 1);
}

// ---- loop plug ----

TEST(LoopPlug, EchoesDataAndFlowToTheSender)
{
    NetTraceCapture trace;
    ScriptedPlug sender;
    NetPlug *slot = nullptr;
    NetPlug *own = loopPlugConstruct(nullptr, &slot);
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(trace.has("Invoking loopPlugConstruct\n"));
    sender.attach(slot);
    // Any connect makes the link usable at once.
    EXPECT_EQ(netPlugConnect(slot), 1);
    EXPECT_EQ(slot->state, NETPLUG_STATE_DATA);
    EXPECT_EQ(netPlugOKtoSend(slot), 1);
    EXPECT_EQ(netPlugOKtoSend(own), 1);

    PlugBuff b = kvxtest::heapBuff("ping");
    EXPECT_EQ(netPlugSendData(slot, &b), NETPLUG_SEND_OK);
    EXPECT_EQ(sender.received, (std::vector<std::string>{"ping"}));
    // The sender's answer is the loop plug's answer.
    sender.dataResults = {NETPLUG_SEND_QUEUED};
    EXPECT_EQ(netPlugSendData(slot, &b), NETPLUG_SEND_QUEUED);
    netPlugSetFlow(slot, 0);
    EXPECT_EQ(sender.flowChanges, (std::vector<std::string>{"0"}));
    netPlugSetFlow(slot, 1);
    EXPECT_EQ(sender.flowChanges, (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(netPlugSendData(slot, &b), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&b);

    auto *lp = static_cast<LoopPlug *>(own->opaque);
    EXPECT_EQ(lp->messages, 3);
    EXPECT_EQ(lp->flowChanges, 2);
    NetPlug *ep = sender.ep;
    sender.ep = nullptr;
    netPlugDisconnect(ep, NETPLUG_CAUSE_NORMAL);
    EXPECT_TRUE(trace.has("Disconnecting loopback, msgs:3, flow:2\n"));
    const uint32_t id = initLoopPlugService();
    ASSERT_NE(netPlugServiceFindName("loopPlug"), nullptr);
    EXPECT_EQ(netPlugServiceFindName("loopPlug")->id, id);
    EXPECT_EQ(initLoopPlugService(), id);
}

TEST(LoopPlug, SenderAnsweringFourFreesEverything)
{
    ScriptedPlug sender;
    NetPlug *slot = nullptr;
    loopPlugConstruct(nullptr, &slot);
    sender.attach(slot);
    netPlugConnect(slot);
    const uint32_t live = netPlugLiveCount();
    sender.dataResults = {NETPLUG_SEND_DISCONNECTED};
    PlugBuff b = kvxtest::heapBuff("x");
    EXPECT_EQ(netPlugSendData(slot, &b), NETPLUG_SEND_DISCONNECTED);
    EXPECT_EQ(netPlugLiveCount(), live - 2);
    netPlugReleaseBuff(&b);
}

TEST(LoopPlug, SenderDisconnectingInsideTheEchoIsSafe)
{
    ScriptedPlug sender;
    NetPlug *slot = nullptr;
    loopPlugConstruct(nullptr, &slot);
    sender.attach(slot);
    netPlugConnect(slot);
    netPlugAttachCallbacks(slot, &sender, disconnectingData, nullptr, ScriptedPlug::onDisconnect,
                           nullptr, nullptr);
    const uint32_t live = netPlugLiveCount();
    PlugBuff b = kvxtest::heapBuff("x");
    EXPECT_EQ(netPlugSendData(slot, &b), NETPLUG_SEND_DISCONNECTED);
    EXPECT_EQ(netPlugLiveCount(), live - 2);
    netPlugReleaseBuff(&b);
}

} // namespace
