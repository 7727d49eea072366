// FIFO plug against a peer in a second process that speaks the pipe frames
// with raw system calls (never the plug code), driven by the test over a
// socket pair.
#include "net/fifo_plug.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "foundation/sys/sys_test_util.h"
#include "net/net_pack.h"
#include "net/net_plug_service.h"
#include "net/net_test_util.h"

namespace {

using kvxtest::NetTraceCapture;
using kvxtest::ScriptedPlug;

std::string header(uint32_t length)
{
    uint8_t b[4];
    netPackInt(b, length);
    return std::string(reinterpret_cast<char *>(b), 4);
}

std::string frame(const std::string &payload)
{
    return header(static_cast<uint32_t>(payload.size())) + payload;
}

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    }
    return s;
}

// ---- the peer process ----

bool fullWrite(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads exactly n bytes, waiting at most 5 s for each piece.
bool fullRead(int fd, char *p, size_t n)
{
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 5000) <= 0) {
            return false;
        }
        const ssize_t r = read(fd, p, n);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void setBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

// The child: executes one command at a time and answers each with a
// 4-byte length and its data. It opens the plug's write FIFO ("out") as
// its reader and the plug's read FIFO ("in") as its writer.
[[noreturn]] void peerMain(int control, const std::string &in, const std::string &out)
{
    signal(SIGPIPE, SIG_IGN);
    int writer = -1;
    int reader = -1;
    for (;;) {
        char head[5];
        if (!fullRead(control, head, 5)) {
            _exit(0);
        }
        uint32_t len = 0;
        netUnpackInt(reinterpret_cast<uint8_t *>(head + 1), &len);
        std::string data(len, '\0');
        if (len > 0 && !fullRead(control, data.data(), len)) {
            _exit(1);
        }
        std::string answer = "ok";
        switch (head[0]) {
        case 'r':  // open the reader; it counts as one at once
            reader = open(out.c_str(), O_RDONLY | O_NONBLOCK);
            answer = reader >= 0 ? "ok" : "fail";
            if (reader >= 0) {
                setBlocking(reader);
            }
            break;
        case 'w':  // open the writer, once the plug reads
            for (int i = 0; i < 5000 && writer < 0; i++) {
                writer = open(in.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer < 0) {
                    usleep(1000);
                }
            }
            answer = writer >= 0 ? "ok" : "fail";
            if (writer >= 0) {
                setBlocking(writer);
            }
            break;
        case 'c':
            close(writer);
            writer = -1;
            break;
        case 'C':
            close(reader);
            reader = -1;
            break;
        case 'W':
            answer = fullWrite(writer, data.data(), data.size()) ? "ok" : "fail";
            break;
        case 'R': {
            uint32_t n = 0;
            netUnpackInt(reinterpret_cast<const uint8_t *>(data.data()), &n);
            answer.assign(n, '\0');
            if (!fullRead(reader, answer.data(), n)) {
                answer = "fail";
            }
            break;
        }
        case 'A': {  // whatever the pipe holds now
            answer.clear();
            fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
            char buf[65536];
            ssize_t r;
            while ((r = read(reader, buf, sizeof(buf))) > 0) {
                answer.append(buf, static_cast<size_t>(r));
            }
            setBlocking(reader);
            break;
        }
        default:
            _exit(2);
        }
        const std::string reply = header(static_cast<uint32_t>(answer.size())) + answer;
        if (!fullWrite(control, reply.data(), reply.size())) {
            _exit(3);
        }
    }
}

class Peer {
public:
    Peer(const std::string &in, const std::string &out)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(sv[0]);
            peerMain(sv[1], in, out);
        }
        close(sv[1]);
        control_ = sv[0];
    }
    ~Peer()
    {
        close(control_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    void send(char op, const std::string &data = "")
    {
        const std::string msg = std::string(1, op) + header(static_cast<uint32_t>(data.size())) +
                                data;
        ASSERT_TRUE(fullWrite(control_, msg.data(), msg.size()));
        replied_ = false;
        reply_.clear();
    }
    // True once the answer to the last command is in.
    bool answered()
    {
        if (replied_) {
            return true;
        }
        pollfd pf{control_, POLLIN, 0};
        if (poll(&pf, 1, 0) <= 0) {
            return false;
        }
        char len[4];
        if (!fullRead(control_, len, 4)) {
            return false;
        }
        uint32_t n = 0;
        netUnpackInt(reinterpret_cast<uint8_t *>(len), &n);
        reply_.assign(n, '\0');
        replied_ = n == 0 || fullRead(control_, reply_.data(), n);
        return replied_;
    }
    const std::string &reply() const { return reply_; }

private:
    pid_t pid_ = -1;
    int control_ = -1;
    bool replied_ = false;
    std::string reply_;
};

// ---- the scheduler with a clock the test can move ----

std::atomic<int64_t> clockOffset{0};

int movedClock(struct timeval *tv)
{
    const int r = gettimeofday(tv, nullptr);
    const int64_t us = static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec +
                       clockOffset.load();
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return r;
}

class FifoPlugTest : public ::testing::TestWithParam<BvSelectMode>, protected kvxtest::LoopTurns {
protected:
    void SetUp() override
    {
        bvSelectForceMode(GetParam());
        clockOffset = 0;
        bvIOSchedSetClock(movedClock);
        bindLoop(bvIOSchedConstruct(50));
        far = zoFifoPlugConstruct(nullptr, nullptr);
        ASSERT_NE(far, nullptr);
        up.attach(far);
        inPath = dir / "in";
        outPath = dir / "out";
    }
    void TearDown() override
    {
        if (up.ep != nullptr) {
            netPlugDisconnect(up.ep, NETPLUG_CAUSE_NORMAL);
        }
        bvIOSchedDestruct(sched);
        bvIOSchedSetClock(nullptr);
        bvSelectForceMode(BV_SELECT_MODE_KERNEL);
    }

    void configure(bool mkwrite = true)
    {
        ASSERT_EQ(zoFifoPlugConfigureBasepath(far, dir.path().c_str()), NETPLUG_CONFIG_DONE);
        if (mkwrite) {
            ASSERT_EQ(zoFifoPlugConfigureMkwrite(far, 1), NETPLUG_CONFIG_DONE);
        }
        ASSERT_EQ(zoFifoPlugConfigurePath(far, 0, "in"), NETPLUG_CONFIG_DONE);
        ASSERT_EQ(zoFifoPlugConfigurePath(far, 1, "out"), NETPLUG_CONFIG_DONE);
        ASSERT_EQ(zoFifoPlugConfigureScheduler(far, sched), NETPLUG_CONFIG_DONE);
    }

    ZoFifoPlug *plug() const
    {
        return up.ep != nullptr ? static_cast<ZoFifoPlug *>(up.ep->peer->opaque) : nullptr;
    }

    // Lets the 15-second timers run once.
    void fifteenSeconds()
    {
        clockOffset += ZO_FIFO_TIMER_PERIOD + 1000;
        // The first turn may end at the turn's own short timer, armed
        // against the time before the move.
        pump();
        pump();
    }
    // A peer command, the loop running until it is answered.
    std::string ask(Peer &peer, char op, const std::string &data = "")
    {
        peer.send(op, data);
        EXPECT_TRUE(runUntil([&] { return peer.answered(); }));
        return peer.reply();
    }
    std::string peerRead(Peer &peer, size_t n)
    {
        return ask(peer, 'R', header(static_cast<uint32_t>(n)));
    }
    int sendDown(const std::string &payload, size_t headroom = 128)
    {
        PlugBuff b = kvxtest::heapBuff(payload, headroom);
        const int r = netPlugSendData(up.ep, &b);
        netPlugReleaseBuff(&b);
        return r;
    }
    // The plug's data callback reached directly, past the flow check of
    // the pair, as a layer above that ignores flow control would.
    int sendIgnoringFlow(const std::string &payload)
    {
        PlugBuff b = kvxtest::heapBuff(payload);
        NetPlug *own = up.ep->peer;
        const int r = own->dataXfer(own->opaque, &b);
        netPlugReleaseBuff(&b);
        return r;
    }
    // Connects with the peer's reader already open: at once.
    void connectLinked(Peer &peer)
    {
        configure();
        ASSERT_EQ(mkfifo(outPath.c_str(), 0600), 0);
        ASSERT_EQ(ask(peer, 'r'), "ok");
        ASSERT_EQ(netPlugConnect(far), 1);
        ASSERT_EQ(up.events.back(), "conn:3");
        ASSERT_EQ(ask(peer, 'w'), "ok");
    }

    systest::TempDir dir;
    std::string inPath;
    std::string outPath;
    NetPlug *far = nullptr;
    ScriptedPlug up;
};

// Frames both ways, byte for byte: lengths 0, 1 and the largest, several
// frames in one write, a frame whose second half comes in a later event.
TEST_P(FifoPlugTest, CarriesFramesBothWaysWithSecondProcess)
{
    Peer peer(dir / "in", dir / "out");
    connectLinked(peer);
    ASSERT_NE(plug(), nullptr);

    const std::vector<std::string> payloads = {"", "a", "hello", pattern(ZO_FIFO_MAX_PAYLOAD, 1)};
    std::string burst;
    for (const std::string &p : payloads) {
        burst += frame(p);
    }
    ASSERT_EQ(ask(peer, 'W', burst), "ok");
    ASSERT_TRUE(runUntil([&] { return up.received.size() == payloads.size(); }));
    EXPECT_EQ(up.received, payloads);

    // Header and part of the payload now, the rest after the plug gave up
    // waiting: the frame is completed, not lost and not taken for a length.
    NetTraceCapture trace;
    const std::string split = pattern(3000, 7);
    ASSERT_EQ(ask(peer, 'W', header(3000) + split.substr(0, 1000)), "ok");
    ASSERT_TRUE(runUntil([&] { return trace.has("Failed to receive remainder of message\n"); }));
    ASSERT_EQ(ask(peer, 'W', split.substr(1000)), "ok");
    ASSERT_TRUE(runUntil([&] { return up.received.size() == payloads.size() + 1; }));
    EXPECT_EQ(up.received.back(), split);
    EXPECT_FALSE(trace.has("Bogus"));

    // Downwards: each message framed with its big-endian length.
    for (const std::string &p : payloads) {
        ASSERT_EQ(sendDown(p), NETPLUG_SEND_OK);
        EXPECT_EQ(peerRead(peer, p.size() + 4), frame(p));
    }
    EXPECT_EQ(plug()->messages, static_cast<int>(2 * payloads.size() + 1));
    EXPECT_EQ(up.disconnects, 0);
}

// The writer closes (end of file on the read FIFO): the plug opens it again
// and the next writer is read, the layer above never hearing of it. The
// reader closes: the frame sent meanwhile is kept, flow stops, and the
// write timer reopens the pipe for the next reader, which gets the frame.
TEST_P(FifoPlugTest, SurvivesPeerClosingEitherPipe)
{
    Peer peer(dir / "in", dir / "out");
    connectLinked(peer);
    NetTraceCapture trace;

    ASSERT_EQ(ask(peer, 'c'), "ok");
    ASSERT_TRUE(runUntil([&] { return trace.has("Restarting FIFO " + inPath); }));
    ASSERT_EQ(ask(peer, 'w'), "ok");
    ASSERT_EQ(ask(peer, 'W', frame("after reopen")), "ok");
    ASSERT_TRUE(runUntil([&] { return up.received.size() == 1; }));
    EXPECT_EQ(up.received[0], "after reopen");

    ASSERT_EQ(ask(peer, 'C'), "ok");
    // The write end reports the missing reader; the plug waits instead of
    // spinning or tearing down. Then a frame from above is kept.
    for (int i = 0; i < 20; i++) {
        pump();
    }
    ASSERT_NE(plug(), nullptr);
    if (GetParam() == BV_SELECT_MODE_EPOLL) {
        // epoll reports the error on the write end at once.
        EXPECT_EQ(plug()->write.state, ZO_FIFO_WAITING);
        EXPECT_EQ(plug()->write.channel, nullptr);
    }
    EXPECT_EQ(sendDown("kept while no reader"), NETPLUG_SEND_QUEUED);
    EXPECT_EQ(plug()->write.state, ZO_FIFO_WAITING);
    EXPECT_EQ(up.disconnects, 0);

    ASSERT_EQ(ask(peer, 'r'), "ok");
    fifteenSeconds();
    ASSERT_TRUE(runUntil([&] { return !up.flowChanges.empty(); }));
    EXPECT_EQ(up.flowChanges.back(), "1");
    EXPECT_TRUE(trace.has("OK, Delayed FIFO connection complete\n"));
    EXPECT_EQ(peerRead(peer, 24), frame("kept while no reader"));
    EXPECT_EQ(sendDown("next"), NETPLUG_SEND_OK);
    EXPECT_EQ(peerRead(peer, 8), frame("next"));
    EXPECT_EQ(up.disconnects, 0);
}

// A writer that goes away in the middle of a frame leaves a frame that can
// never be completed: the next writer's frames are read from their own
// first byte, not appended to the dead writer's remnant.
TEST_P(FifoPlugTest, WriterGoneMidFrameLeavesNoRemnantForTheNextWriter)
{
    Peer peer(dir / "in", dir / "out");
    connectLinked(peer);
    NetTraceCapture trace;

    ASSERT_EQ(ask(peer, 'W', header(3000) + pattern(1000, 3)), "ok");
    ASSERT_TRUE(runUntil([&] { return trace.has("Failed to receive remainder of message\n"); }));
    ASSERT_EQ(ask(peer, 'c'), "ok");
    ASSERT_TRUE(runUntil([&] { return trace.has("Restarting FIFO " + inPath); }));
    ASSERT_EQ(ask(peer, 'w'), "ok");
    ASSERT_EQ(ask(peer, 'W', frame("fresh") + frame("start")), "ok");
    ASSERT_TRUE(runUntil([&] { return up.received.size() == 2; }, 3));
    EXPECT_EQ(up.received, (std::vector<std::string>{"fresh", "start"}));
    EXPECT_FALSE(trace.has("Bogus"));
    EXPECT_EQ(up.disconnects, 0);
}

// With a peer that does not read: frames fill the pipe, one that does not
// fit (wholly or partly) is kept and flow stops; a second one meanwhile is
// refused; the write-ready report finishes the kept frame and gives flow
// back. The peer sees an unbroken frame stream.
TEST_P(FifoPlugTest, PipeFullKeepsOneFrameAndStopsFlow)
{
    Peer peer(dir / "in", dir / "out");
    connectLinked(peer);
    NetTraceCapture trace;

    std::string expected;
    int r = NETPLUG_SEND_OK;
    // A small frame first, so that a large one later fits only in part.
    for (int i = 0; r == NETPLUG_SEND_OK && i < 100; i++) {
        const std::string p = i == 0 ? std::string("small") : pattern(ZO_FIFO_MAX_PAYLOAD, i);
        r = sendDown(p);
        expected += frame(p);
    }
    ASSERT_EQ(r, NETPLUG_SEND_QUEUED);
    EXPECT_EQ(sendIgnoringFlow("dropped"), NETPLUG_SEND_NONE);
    EXPECT_TRUE(trace.has("Pipe is FULL, user failed to backoff, data dropped!\n"));

    std::string got;
    for (int i = 0; i < 1000 && got.size() < expected.size(); i++) {
        got += ask(peer, 'A');
    }
    ASSERT_TRUE(runUntil([&] { return !up.flowChanges.empty(); }));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(up.flowChanges.back(), "1");
    EXPECT_EQ(sendDown("flowing"), NETPLUG_SEND_OK);
    EXPECT_EQ(peerRead(peer, 11), frame("flowing"));
}

// A length above 16380 makes the plug discard what waits in the pipe; the
// next frame is read normally. A buffer without room for the length word,
// or a payload above the limit, is refused without writing anything.
TEST_P(FifoPlugTest, BogusLengthFlushesAndBadBuffersAreRefused)
{
    Peer peer(dir / "in", dir / "out");
    connectLinked(peer);
    NetTraceCapture trace;

    ASSERT_EQ(ask(peer, 'W', header(16381) + pattern(500, 3)), "ok");
    ASSERT_TRUE(runUntil([&] { return trace.has("FIFO input flush complete"); }));
    EXPECT_TRUE(trace.has("FIFO Bogus receive length 16381 , this may never sync up\n"));
    ASSERT_EQ(ask(peer, 'W', frame("good")), "ok");
    ASSERT_TRUE(runUntil([&] { return up.received.size() == 1; }));
    EXPECT_EQ(up.received[0], "good");

    EXPECT_EQ(sendDown("abc", 3), NETPLUG_SEND_ERROR);
    EXPECT_TRUE(trace.has("Buffer header error\n"));
    EXPECT_EQ(sendIgnoringFlow(pattern(ZO_FIFO_MAX_PAYLOAD + 1, 1)), NETPLUG_SEND_ERROR);
    EXPECT_EQ(ask(peer, 'A'), "");
    EXPECT_EQ(up.disconnects, 0);
}

// Without a reader of the write FIFO the connect answers 0 and the layer
// above waits; the first write timer after a reader appeared connects it.
TEST_P(FifoPlugTest, DelayedConnectWhenWriterHasNoReader)
{
    Peer peer(dir / "in", dir / "out");
    configure();
    ASSERT_EQ(netPlugConnect(far), 1);
    EXPECT_TRUE(up.events.empty());
    EXPECT_EQ(plug()->connected, 0);
    EXPECT_EQ(plug()->write.state, ZO_FIFO_WAITING);

    // Both pipes exist now, for their owner only.
    struct stat st {};
    ASSERT_EQ(stat(inPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(outPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fifteenSeconds();
    EXPECT_EQ(plug()->connected, 0);
    ASSERT_EQ(ask(peer, 'r'), "ok");
    fifteenSeconds();
    EXPECT_EQ(plug()->connected, 1);
    EXPECT_EQ(up.events.back(), "conn:3");
    EXPECT_EQ(sendDown("x"), NETPLUG_SEND_OK);
    EXPECT_EQ(peerRead(peer, 5), frame("x"));
}

INSTANTIATE_TEST_SUITE_P(Modes, FifoPlugTest,
                         ::testing::Values(BV_SELECT_MODE_SELECT, BV_SELECT_MODE_EPOLL),
                         [](const auto &info) {
                             return info.param == BV_SELECT_MODE_SELECT ? std::string("select")
                                                                         : std::string("epoll");
                         });

// Configuration, connect refusals and the files the plug accepts.
class FifoPlugSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        sched = bvIOSchedConstruct(50);
        far = zoFifoPlugConstruct(nullptr, nullptr);
        up.attach(far);
    }
    void TearDown() override
    {
        if (up.ep != nullptr) {
            netPlugDisconnect(up.ep, NETPLUG_CAUSE_NORMAL);
        }
        bvIOSchedDestruct(sched);
    }
    ZoFifoPlug *plug() const { return static_cast<ZoFifoPlug *>(far->peer->opaque); }
    int connectPhase(int phase) { return far->peer->connect(far->peer->opaque, phase); }

    systest::TempDir dir;
    BvIOSched *sched = nullptr;
    NetPlug *far = nullptr;
    ScriptedPlug up;
};

TEST_F(FifoPlugSetup, PathsModesAndOps)
{
    EXPECT_STREQ(plug()->read.path, "/tmp/fifopids");
    EXPECT_EQ(plug()->budget, ZO_FIFO_BUDGET);
    EXPECT_EQ(zoFifoPlugConfigurePath(far, 0, "r1"), NETPLUG_CONFIG_DONE);
    EXPECT_STREQ(plug()->read.path, "r1");
    EXPECT_EQ(plug()->mode, ZO_FIFO_MODE_READ);
    EXPECT_EQ(zoFifoPlugConfigureBasepath(far, "/var/base"), NETPLUG_CONFIG_DONE);
    EXPECT_EQ(zoFifoPlugConfigurePath(far, 0, "r2"), NETPLUG_CONFIG_DONE);
    EXPECT_STREQ(plug()->read.path, "/var/base/r2");
    EXPECT_EQ(zoFifoPlugConfigurePath(far, 5, std::string(200, 'w').c_str()),
              NETPLUG_CONFIG_DONE);
    EXPECT_EQ(strlen(plug()->write.path), 127u);
    EXPECT_EQ(std::string(plug()->write.path, 10), "/var/base/");
    EXPECT_EQ(plug()->mode, ZO_FIFO_MODE_READ | ZO_FIFO_MODE_WRITE);

    BvEventTimerGroup *group = nullptr;
    EXPECT_EQ(zoFifoPlugConfigureGetTimer(far, &group), NETPLUG_CONFIG_UNSUPPORTED);
    EXPECT_EQ(zoFifoPlugConfigureScheduler(far, nullptr), NETPLUG_CONFIG_REFUSED);
    EXPECT_EQ(zoFifoPlugConfigureScheduler(far, sched), NETPLUG_CONFIG_DONE);
    EXPECT_EQ(zoFifoPlugConfigureGetTimer(far, &group), NETPLUG_CONFIG_DONE);
    EXPECT_EQ(group, bvIOSchedTimerObj(sched));

    uint32_t word = 0;
    EXPECT_EQ(netPlugConfigure(far, 1, NETPLUG_OP_SERVICE_ID, 4, &word), NETPLUG_CONFIG_UNSUPPORTED);
    EXPECT_EQ(word, initFifoNetplugService());
    EXPECT_STREQ(netPlugServiceFindId(word)->name, "basicMsgFifo");
    EXPECT_EQ(netPlugServiceFindId(word)->type, 21u);
    EXPECT_EQ(netPlugConfigure(far, 1, NETPLUG_OP_PROBE, 77, &word), NETPLUG_CONFIG_DONE);
    EXPECT_EQ(word, 77u);
    EXPECT_EQ(netPlugConfigure(far, word + 100, 7, 0, nullptr), NETPLUG_CONFIG_NOT_ADDRESSED);
    EXPECT_EQ(netPlugConfigure(far, 1, 12, 0, nullptr), NETPLUG_CONFIG_UNSUPPORTED);
}

TEST_F(FifoPlugSetup, ConnectRefusals)
{
    NetTraceCapture trace;
    EXPECT_EQ(netPlugConnect(far), 0);
    EXPECT_TRUE(trace.has("FIFO IO mode not yet defined\n"));

    zoFifoPlugConfigurePath(far, 0, "");
    trace.clear();
    EXPECT_EQ(connectPhase(NETPLUG_CONNECT_OUTGOING), 2);
    EXPECT_TRUE(trace.has("FIFO read pathname required\n"));
    zoFifoPlugConfigurePath(far, 0, (dir / "in").c_str());
    trace.clear();
    EXPECT_EQ(connectPhase(NETPLUG_CONNECT_OUTGOING), 2);
    EXPECT_TRUE(trace.has("Cannot start netplug, no IOScheduler\n"));
    EXPECT_EQ(connectPhase(NETPLUG_CONNECT_INCOMING), 3);
    EXPECT_TRUE(trace.has("FIFO Incoming connect are not defined\n"));
}

// Something in the pipe's place that is not a FIFO of this user (a
// regular file, a symbolic link, another user's FIFO) is never opened: the
// connect fails and the following disconnect frees the plug.
TEST_F(FifoPlugSetup, RefusesWhatIsNotOwnFifo)
{
    const std::string victim = dir / "victim";
    systest::writeFile(victim, "");
    ASSERT_EQ(symlink(victim.c_str(), (dir / "link").c_str()), 0);
    std::vector<std::string> names = {"victim", "link"};
    if (geteuid() == 0) {
        ASSERT_EQ(mkfifo((dir / "foreign").c_str(), 0666), 0);
        ASSERT_EQ(chown((dir / "foreign").c_str(), 65534, 65534), 0);
        names.push_back("foreign");
    }
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        ScriptedPlug upper;
        NetPlug *f = zoFifoPlugConstruct(nullptr, nullptr);
        upper.attach(f);
        zoFifoPlugConfigureBasepath(f, dir.path().c_str());
        zoFifoPlugConfigurePath(f, 0, name.c_str());
        zoFifoPlugConfigureScheduler(f, sched);
        EXPECT_EQ(netPlugConnect(f), 0);
        netPlugDisconnect(f, NETPLUG_CAUSE_NORMAL);
    }
    EXPECT_EQ(systest::readFile(victim), "");
}

// A plug that only reads connects at once; a disconnect from above while
// its streams are open releases them (the leak check sees the rest).
TEST_F(FifoPlugSetup, ReadOnlyConnectsAtOnceAndDisconnectReleases)
{
    zoFifoPlugConfigurePath(far, 0, (dir / "in").c_str());
    zoFifoPlugConfigureScheduler(far, sched);
    EXPECT_EQ(netPlugConnect(far), 1);
    EXPECT_EQ(up.events.back(), "conn:3");
    const int fd = plug()->read.fd;
    EXPECT_GE(fd, 0);
    netPlugDisconnect(up.ep, NETPLUG_CAUSE_NORMAL);
    up.ep = nullptr;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// The scheduler going away reaches a connected plug through its channel:
// the layer above hears cause 0 and the plug is freed.
TEST_F(FifoPlugSetup, SchedulerDestroyedTearsDown)
{
    zoFifoPlugConfigurePath(far, 0, (dir / "in").c_str());
    zoFifoPlugConfigureScheduler(far, sched);
    ASSERT_EQ(netPlugConnect(far), 1);
    NetTraceCapture trace;
    bvIOSchedDestruct(sched);
    sched = nullptr;
    EXPECT_EQ(up.disconnects, 1);
    EXPECT_EQ(up.lastCause, 0);
    EXPECT_TRUE(trace.has("Channel error, destroying FIFO '" + (dir / "in") + "'\n"));
}

} // namespace
