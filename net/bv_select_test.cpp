/*
 * Checks the descriptor channels and their wait loop on real pipes and sockets, then the
 * asynchronous descriptor calls. Handlers append short texts such as in200 or err200/1 to a log,
 * and the tests compare that log with what the wait should have delivered. The parameterised tests
 * run under both dispatchers, and the mode has to be forced before the select object is
 * constructed. A channel keeps a pointer to a log on the test's stack, so channels must be gone
 * before the log leaves scope: destroying the select object calls the error handler of those still
 * bound.
 */
#include "net/bv_select.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "net/async_fd.h"
#include "net/net_test_util.h"

namespace {

using kvxtest::Pipe;

// Passed as the opaque pointer, so one handler function can serve several channels and still log
// to the right test. The self and other pointers are set only where a handler destroys channels,
// and quit only where it raises the quit word.
struct Events {
    std::vector<std::string> log;
    BvSelectChannel *self = nullptr;
    BvSelectChannel *other = nullptr;
    BvQuitMask *quit = nullptr;
    // When false the byte stays in the pipe and the descriptor is ready again in the next wait.
    bool drain = true;
};

// The read loop ends only when read returns 0 or less, so the descriptor has to be non-blocking;
// on a blocking one the second read would hang the test.
int onInput(void *opaque, int fd)
{
    auto *ev = static_cast<Events *>(opaque);
    ev->log.push_back("in" + std::to_string(fd));
    if (ev->drain) {
        char buf[256];
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
    }
    return 0;
}

int onWrite(void *opaque, int fd)
{
    static_cast<Events *>(opaque)->log.push_back("out" + std::to_string(fd));
    return 0;
}

// The reason is part of the text, which lets a test tell a failing descriptor (err7/1) from a
// select object being destroyed (err7/0).
int onError(void *opaque, int fd, int reason)
{
    static_cast<Events *>(opaque)->log.push_back("err" + std::to_string(fd) + "/" +
                                                 std::to_string(reason));
    return 0;
}

// Each TEST_P body runs once per mode with a fresh select object and a quit word of 0.
class BvSelectModes : public ::testing::TestWithParam<BvSelectMode> {
protected:
    void SetUp() override
    {
        // The order matters: the mode is taken up at construction, and the epollMode check below
        // shows that the forced one was used.
        bvSelectForceMode(GetParam());
        sel = bvSelectConstruct();
        ASSERT_NE(sel, nullptr);
        EXPECT_EQ(sel->epollMode, GetParam() == BV_SELECT_MODE_EPOLL ? 1u : 0u);
    }
    void TearDown() override
    {
        // One test destroys the object itself and leaves sel null, so this call must also accept
        // null.
        bvSelectDestruct(sel);
        // The forced mode is process-wide; without this reset it would carry over into later tests
        // that expect the kernel's choice.
        bvSelectForceMode(BV_SELECT_MODE_KERNEL);
    }
    BvSelect *sel = nullptr;
    BvQuitMask quit{0};
};

TEST_P(BvSelectModes, ChannelRefusals)
{
    kvxtest::NetTraceCapture trace;
    Events ev;
    Pipe p;
    // 8192 is the first number past the table, whose last index is 8191.
    EXPECT_EQ(bvSelectChannelConstruct(sel, BV_SELECT_MAX_FD, onInput, nullptr, onError, &ev), nullptr);
    EXPECT_TRUE(trace.has("File handle too large 8192 > 8191\n"));
    EXPECT_TRUE(trace.has("Cannot bind handle to input channel 8192, err(1)\n"));
    EXPECT_EQ(bvSelectChannelConstruct(sel, -1, onInput, nullptr, onError, &ev), nullptr);
    // The descriptor is valid in these two calls, so only the missing input or error handler can
    // be the cause; both are mandatory, unlike the write handler, which is null throughout this
    // test.
    EXPECT_EQ(bvSelectChannelConstruct(sel, p.rd, nullptr, nullptr, onError, &ev), nullptr);
    EXPECT_EQ(bvSelectChannelConstruct(sel, p.rd, onInput, nullptr, nullptr, &ev), nullptr);
    EXPECT_TRUE(trace.has("err(3)"));
    BvSelectChannel *ch = bvSelectChannelConstruct(sel, p.rd, onInput, nullptr, onError, &ev);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(bvSelectChannelOfFd(p.rd), ch);
    // A descriptor holds one channel at a time: the second construct is refused with err(2) and
    // the first binding stays.
    EXPECT_EQ(bvSelectChannelConstruct(sel, p.rd, onInput, nullptr, onError, &ev), nullptr);
    EXPECT_TRUE(trace.has("err(2)"));

    // Write-ready without a write handler changes nothing.
    EXPECT_EQ(bvSelectChannelConfig(ch, BV_SELECT_WRITE_ON, nullptr), 1);
    EXPECT_TRUE(trace.has("Acating async write, but no write handler is registered\n"));
    EXPECT_EQ(sel->writeSet.count, 0);

    EXPECT_EQ(bvSelectChannelDestruct(ch), 1);
    EXPECT_EQ(bvSelectChannelOfFd(p.rd), nullptr);
    // Removing the last reader must also bring the bounds back to their empty values, with lowest
    // above highest.
    EXPECT_EQ(sel->readSet.count, 0);
    EXPECT_EQ(sel->readSet.lowest, BV_SELECT_MAX_FD);
    EXPECT_EQ(sel->readSet.highest, 0);
}

TEST_P(BvSelectModes, ReadHandlerRunsAndResultsFollowTheWait)
{
    Events ev;
    Pipe p;
    BvSelectChannel *ch = bvSelectChannelConstruct(sel, p.rd, onInput, onWrite, onError, &ev);
    ASSERT_NE(ch, nullptr);
    // Nothing is ready and no passes are asked for, which counts as all passes done and not as a
    // timeout.
    EXPECT_EQ(bvSelectLoop(sel, 0, 0, &quit, 0), BV_SELECT_PASSES_DONE);
    p.put();
    // Data in the pipe: one pass runs the handler and uses up the passes.
    EXPECT_EQ(bvSelectLoop(sel, 1, 0, &quit, 1), BV_SELECT_PASSES_DONE);
    EXPECT_EQ(ev.log, (std::vector<std::string>{"in" + std::to_string(p.rd)}));
    // An event then a timeout: the timeout decides the result.
    p.put();
    // The first pass serves the byte; the second finds nothing for 1000 microseconds and ends the
    // loop with three passes unused.
    EXPECT_EQ(bvSelectLoop(sel, 0, 1000, &quit, 5), BV_SELECT_TIMEOUT);
    EXPECT_EQ(ev.log.size(), 2u);

    // Reading off: data waits; write-ready on: the write handler runs.
    p.put();
    EXPECT_EQ(bvSelectChannelConfig(ch, BV_SELECT_READ_OFF, nullptr), 1);
    EXPECT_EQ(bvSelectLoop(sel, 0, 1000, &quit, 1), BV_SELECT_TIMEOUT);
    EXPECT_EQ(ev.log.size(), 2u);
    // A pipe's read end is never writable; point the write interest at the
    // write end through a second channel.
    Events wev;
    BvSelectChannel *wch = bvSelectChannelConstruct(sel, p.wr, onInput, onWrite, onError, &wev);
    ASSERT_NE(wch, nullptr);
    // A new channel starts with reading on, so it is turned off here to leave the write interest
    // alone on this descriptor.
    bvSelectChannelConfig(wch, BV_SELECT_READ_OFF, nullptr);
    bvSelectChannelConfig(wch, BV_SELECT_WRITE_ON, nullptr);
    EXPECT_EQ(bvSelectLoop(sel, 1, 0, &quit, 1), BV_SELECT_PASSES_DONE);
    EXPECT_EQ(wev.log, (std::vector<std::string>{"out" + std::to_string(p.wr)}));
    // An empty or nearly empty pipe stays writable, so with this interest left on the write end
    // would be reported again in the next wait.
    bvSelectChannelConfig(wch, BV_SELECT_WRITE_OFF, nullptr);
    bvSelectChannelConfig(ch, BV_SELECT_READ_ON, nullptr);
    // The byte put in while reading was off is still in the pipe, and turning reading on delivers
    // it without a new put.
    EXPECT_EQ(bvSelectLoop(sel, 1, 0, &quit, 1), BV_SELECT_PASSES_DONE);
    EXPECT_EQ(ev.log.size(), 3u);
    EXPECT_EQ(wev.log.size(), 1u);
    bvSelectChannelDestruct(wch);
    bvSelectChannelDestruct(ch);
}

// Drains the descriptor as onInput does, then sets a bit in the quit word from inside the running
// loop, which is how a handler asks it to stop.
int raiseQuit(void *opaque, int fd)
{
    onInput(opaque, fd);
    static_cast<Events *>(opaque)->quit->fetch_or(4);
    return 0;
}

TEST_P(BvSelectModes, QuitWordEndsTheLoopAndIsClearedOnEntry)
{
    Events ev;
    ev.quit = &quit;
    Pipe p;
    BvSelectChannel *ch = bvSelectChannelConstruct(sel, p.rd, raiseQuit, nullptr, onError, &ev);
    // A stale bit from before the call. Had the loop not cleared the word on entry, it would end
    // as 0x80 | 4 = 0x84 instead of 4.
    quit = 0x80;
    p.put();
    // Fifty passes are allowed, so the result shows that the quit word, and not the pass count,
    // ended the loop.
    EXPECT_EQ(bvSelectLoop(sel, 1, 0, &quit, 50), BV_SELECT_QUIT);
    EXPECT_EQ(quit.load(), 4u);
    bvSelectChannelDestruct(ch);
}

// Removes the peer's channel first and its own last, while the loop is still inside this call. The
// peer's Events keeps a self pointer to the destroyed channel, so the test depends on the peer's
// handler not running afterwards.
int destroyBoth(void *opaque, int fd)
{
    auto *ev = static_cast<Events *>(opaque);
    ev->log.push_back("destroy" + std::to_string(fd));
    if (ev->other != nullptr) {
        bvSelectChannelDestruct(ev->other);
        ev->other = nullptr;
    }
    bvSelectChannelDestruct(ev->self);
    ev->self = nullptr;
    return 0;
}

TEST_P(BvSelectModes, HandlerDestroyingChannelsWithPendingEventsLeavesTheLoopRunning)
{
    Events a;
    Events b;
    Pipe pa;
    Pipe pb;
    a.self = bvSelectChannelConstruct(sel, pa.rd, destroyBoth, nullptr, onError, &a);
    b.self = bvSelectChannelConstruct(sel, pb.rd, destroyBoth, nullptr, onError, &b);
    a.other = b.self;
    b.other = a.self;
    // Both pipes are made ready before the wait, so the second event may already have been
    // collected when the first handler destroys its channel.
    pa.put();
    pb.put();
    const int r = bvSelectLoop(sel, 0, 1000, &quit, 3);
    // Either ending is accepted, because the point is that the loop survives and makes one handler
    // call in total.
    EXPECT_TRUE(r == BV_SELECT_TIMEOUT || r == BV_SELECT_PASSES_DONE) << r;
    // Whichever ran first destroyed both; the other was never called.
    EXPECT_EQ(a.log.size() + b.log.size(), 1u);
    EXPECT_EQ(bvSelectChannelOfFd(pa.rd), nullptr);
    EXPECT_EQ(bvSelectChannelOfFd(pb.rd), nullptr);
    EXPECT_EQ(sel->readSet.count, 0);
}

// A peer hang-up on a descriptor whose reading is off must neither spin the
// wait nor go unnoticed in epoll mode: the error handler hears of it once
// and the channel goes. select() reports nothing for it.
TEST_P(BvSelectModes, HangUpWithReadingOffDoesNotSpin)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    Events ev;
    BvSelectChannel *ch = bvSelectChannelConstruct(sel, sv[0], onInput, nullptr, onError, &ev);
    bvSelectChannelConfig(ch, BV_SELECT_READ_OFF, nullptr);
    close(sv[1]);
    // A wait that kept waking for the hang-up would use up its 50 passes and return
    // BV_SELECT_PASSES_DONE; a timeout shows that it went quiet.
    EXPECT_EQ(bvSelectLoop(sel, 0, 20000, &quit, 50), BV_SELECT_TIMEOUT);
    // epoll reports a hang-up even when no interest is set, while select() looks only at
    // descriptors in its sets. In epoll mode the loop has already destroyed the channel, so ch
    // must not be used again; in select() mode the test still has to remove it.
    if (GetParam() == BV_SELECT_MODE_EPOLL) {
        EXPECT_EQ(ev.log, (std::vector<std::string>{"err" + std::to_string(sv[0]) + "/1"}));
        EXPECT_EQ(bvSelectChannelOfFd(sv[0]), nullptr);
    } else {
        EXPECT_TRUE(ev.log.empty());
        bvSelectChannelDestruct(ch);
    }
    // Losing the channel does not close the descriptor, which still belongs to the test in both
    // modes.
    close(sv[0]);
}

// A hang-up with reading on reaches the input handler, whose read sees the
// end of the stream.
TEST_P(BvSelectModes, HangUpWithReadingOnReachesTheInputHandler)
{
    Pipe p;
    Events ev;
    BvSelectChannel *ch = bvSelectChannelConstruct(sel, p.rd, onInput, nullptr, onError, &ev);
    close(p.wr);
    // Marks the end as closed, so that the Pipe no longer names a descriptor number that could be
    // reused.
    p.wr = -1;
    EXPECT_EQ(bvSelectLoop(sel, 1, 0, &quit, 1), BV_SELECT_PASSES_DONE);
    EXPECT_EQ(ev.log, (std::vector<std::string>{"in" + std::to_string(p.rd)}));
    bvSelectChannelDestruct(ch);
}

TEST_P(BvSelectModes, DestroyingTheSelectObjectTellsEveryChannel)
{
    Events ev;
    Pipe p1;
    Pipe p2;
    ASSERT_NE(bvSelectChannelConstruct(sel, p1.rd, onInput, nullptr, onError, &ev), nullptr);
    ASSERT_NE(bvSelectChannelConstruct(sel, p2.rd, onInput, nullptr, onError, &ev), nullptr);
    bvSelectDestruct(sel);
    // Stops TearDown from destroying the same object a second time.
    sel = nullptr;
    // The order in which channels are told is left open, but a multiset still counts repeats, so a
    // channel told twice would fail the comparison.
    EXPECT_EQ(std::multiset<std::string>(ev.log.begin(), ev.log.end()),
              (std::multiset<std::string>{"err" + std::to_string(p1.rd) + "/0",
                                          "err" + std::to_string(p2.rd) + "/0"}));
    EXPECT_EQ(bvSelectChannelOfFd(p1.rd), nullptr);
    EXPECT_EQ(bvSelectChannelOfFd(p2.rd), nullptr);
}

// Descriptors in different 32-descriptor words that stay ready are all
// served in every wait, and the head of the order moves between waits.
TEST_P(BvSelectModes, EveryReadyDescriptorIsServedEachWait)
{
    Events ev;
    ev.drain = false;
    // The numbers fall in three neighbouring words of the descriptor set: 200 / 32 = 6, 233 / 32 =
    // 7 and 270 / 32 = 8.
    Pipe p1(200);
    Pipe p2(233);
    Pipe p3(270);
    for (Pipe *p : {&p1, &p2, &p3}) {
        ASSERT_NE(bvSelectChannelConstruct(sel, p->rd, onInput, nullptr, onError, &ev), nullptr);
        p->put();
    }
    std::set<std::string> heads;
    for (int wait = 0; wait < 3; wait++) {
        ev.log.clear();
        // epoll hands back at most 8 events; three fit in one wait.
        EXPECT_EQ(bvSelectLoop(sel, 1, 0, &quit, 1), BV_SELECT_PASSES_DONE);
        // The set shows that all three were served, and the size check after it that none was
        // served twice in the one wait.
        EXPECT_EQ(std::set<std::string>(ev.log.begin(), ev.log.end()),
                  (std::set<std::string>{"in200", "in233", "in270"}));
        EXPECT_EQ(ev.log.size(), 3u);
        heads.insert(ev.log.front());
    }
    // Three waits must give three different first descriptors here, so none keeps its place at the
    // head. For epoll the order is not checked.
    if (GetParam() == BV_SELECT_MODE_SELECT) {
        EXPECT_EQ(heads.size(), 3u);
    }
    // Left bound, these channels would be torn down in TearDown, which calls onError with a
    // pointer to ev after ev has left scope.
    for (int fd : {200, 233, 270}) {
        bvSelectChannelDestruct(bvSelectChannelOfFd(fd));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, BvSelectModes,
                         ::testing::Values(BV_SELECT_MODE_SELECT, BV_SELECT_MODE_EPOLL),
                         [](const auto &info) {
                             // Gives readable test names ending in /Select or /Epoll instead of an
                             // index.
                             return std::string(info.param == BV_SELECT_MODE_EPOLL ? "Epoll" : "Select");
                         });

TEST(BvSelect, KernelReleaseDecidesTheMode)
{
    // 2.5.66 itself gives 0 because the kernel must be strictly newer. 10.0.0 catches a comparison
    // made on text, where "1" sorts before "2". Text that lacks one of the three numbers, such as
    // "2.5", counts as too old.
    const std::map<std::string, int> cases = {
        {"2.5.66", 0}, {"2.4.20", 0},         {"2.6.18", 1}, {"3.10.0", 1}, {"2.5.67", 1},
        {"10.0.0", 1}, {"6.1.0-18-amd64", 1}, {"", 0},       {"abc", 0},    {"2.5", 0},
    };
    for (const auto &[text, want] : cases) {
        EXPECT_EQ(bvSelectKernelHasEpoll(text.c_str()), want) << text;
    }
    EXPECT_EQ(bvSelectKernelHasEpoll(nullptr), 0);
    // This machine's kernel gives epoll.
    BvSelect *sel = bvSelectConstruct();
    ASSERT_NE(sel, nullptr);
    EXPECT_EQ(sel->epollMode, 1u);
    bvSelectDestruct(sel);
}

// An exceptional condition reported by select() (urgent data on a TCP
// socket) gives the channel the error treatment and ends the loop.
TEST(BvSelect, SelectExceptionGivesTheErrorTreatment)
{
    kvxtest::NetTraceCapture trace;
    // Forced only around the construction: the object keeps its mode, and later objects get the
    // kernel's choice again.
    bvSelectForceMode(BV_SELECT_MODE_SELECT);
    BvSelect *sel = bvSelectConstruct();
    bvSelectForceMode(BV_SELECT_MODE_KERNEL);
    // Port 0 lets the kernel pick a free port, which asyncFdLocalPort then reads back for the
    // connect.
    const int lfd = zoTcpAsyncFdListen(0, 5, 0);
    ASSERT_GE(lfd, 0);
    int32_t now = 0;
    const int cfd = zoTcpAsyncFdConnect(INADDR_LOOPBACK, asyncFdLocalPort(lfd), 0, 1, &now);
    ASSERT_GE(cfd, 0);
    uint32_t peer = 0;
    int afd = -1;
    // The accept does not block and may run before the connection is queued, so it is tried for
    // about a second: 1000 times with 1 ms between.
    for (int i = 0; i < 1000 && afd < 0; i++) {
        afd = zoTcpAsyncFdAccept(lfd, &peer);
        if (afd < 0) {
            usleep(1000);
        }
    }
    ASSERT_GE(afd, 0);
    // INADDR_LOOPBACK is a host-order constant, so the peer address comes back in host byte order.
    EXPECT_EQ(peer, INADDR_LOOPBACK);
    Events ev;
    BvSelectChannel *ch = bvSelectChannelConstruct(sel, afd, onInput, nullptr, onError, &ev);
    ASSERT_NE(ch, nullptr);
    // Urgent data is what makes select() report a TCP socket as exceptional.
    ASSERT_EQ(send(cfd, "!", 1, MSG_OOB), 1);
    BvQuitMask quit{0};
    int r = 0;
    for (int i = 0; i < 100 && ev.log.empty(); i++) {
        r = bvSelectLoop(sel, 1, 0, &quit, 1);
    }
    EXPECT_EQ(r, BV_SELECT_PASSES_DONE);
    ASSERT_FALSE(ev.log.empty());
    // Only the last entry is compared, so an input call logged before the error in the same pass
    // does no harm.
    EXPECT_EQ(ev.log.back(), "err" + std::to_string(afd) + "/1");
    EXPECT_TRUE(trace.has("IO error on channel"));
    EXPECT_EQ(bvSelectChannelOfFd(afd), nullptr);
    close(afd);
    close(cfd);
    close(lfd);
    bvSelectDestruct(sel);
}

TEST(AsyncFd, ReadResultsForWouldBlockEndAndReset)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    char buf[8];
    // Nothing has been sent yet, so -1 means try again later; a return of 0 is kept for a
    // connection that is over.
    EXPECT_EQ(asyncFdRead(sv[0], buf, sizeof(buf)), -1);
    ASSERT_EQ(write(sv[1], "ab", 2), 2);
    EXPECT_EQ(asyncFdRead(sv[0], buf, sizeof(buf)), 2);
    close(sv[1]);
    EXPECT_EQ(asyncFdRead(sv[0], buf, sizeof(buf)), 0);
    close(sv[0]);

    // A reset TCP connection reads as 0.
    const int lfd = zoTcpAsyncFdListen(0, 5, 0);
    int32_t now = 0;
    const int cfd = zoTcpAsyncFdConnect(INADDR_LOOPBACK, asyncFdLocalPort(lfd), 0, 1, &now);
    EXPECT_EQ(now, 1);
    int afd = -1;
    for (int i = 0; i < 1000 && afd < 0; i++) {
        afd = zoTcpAsyncFdAccept(lfd, nullptr);
        if (afd < 0) {
            usleep(1000);
        }
    }
    ASSERT_GE(afd, 0);
    // Lingering switched on with a time of 0 makes close send a reset instead of the normal end of
    // stream.
    linger lg{1, 0};
    ASSERT_EQ(setsockopt(cfd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    close(cfd);
    int r = -1;
    // The reset may take a moment to arrive, and until then the read gives -1 for would-block. Any
    // other value ends the loop, and it must be 0.
    for (int i = 0; i < 1000 && r == -1; i++) {
        r = asyncFdRead(afd, buf, sizeof(buf));
        if (r == -1) {
            usleep(1000);
        }
    }
    EXPECT_EQ(r, 0);
    close(afd);
    close(lfd);
}

TEST(AsyncFd, ListenOnAPortInUseFailsAndRefusedConnectIsReported)
{
    kvxtest::NetTraceCapture trace;
    const int lfd = zoTcpAsyncFdListen(0, 5, 0);
    ASSERT_GE(lfd, 0);
    const int port = asyncFdLocalPort(lfd);
    // The first listener is still open, so binding its port again has to fail.
    EXPECT_EQ(zoTcpAsyncFdListen(port, 5, 0), -1);
    EXPECT_TRUE(trace.has("Cannot setup Async Accept socket err("));
    close(lfd);
    // Nothing listens there now: a blocking connect is refused at once.
    int32_t now = -1;
    EXPECT_EQ(zoTcpAsyncFdConnect(INADDR_LOOPBACK, port, 0, 1, &now), -1);
    EXPECT_TRUE(trace.has("Failed to connect to 127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(zoTcpAsyncFdSetTxFlow(), -1);
}

} // namespace

// Both ends this process makes send each frame at once (no Nagle delay):
// a request and its answer must not wait on a delayed acknowledgement.
TEST(AsyncFd, AcceptedAndConnectedSocketsSendWithoutDelay)
{
    const int lfd = zoTcpAsyncFdListen(0, 5, 0);
    ASSERT_GE(lfd, 0);
    int32_t now = 0;
    const int cfd = zoTcpAsyncFdConnect(INADDR_LOOPBACK, asyncFdLocalPort(lfd), 0, 1, &now);
    ASSERT_GE(cfd, 0);
    int afd = -1;
    for (int i = 0; i < 1000 && afd < 0; i++) {
        afd = zoTcpAsyncFdAccept(lfd, nullptr);
        if (afd < 0) {
            usleep(1000);
        }
    }
    ASSERT_GE(afd, 0);
    for (const int fd : {cfd, afd}) {
        // Starts at 0, so the check passes only if getsockopt reports the option as set; any value
        // other than 0 means on.
        int on = 0;
        socklen_t len = sizeof(on);
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        EXPECT_NE(on, 0) << "fd " << fd;
    }
    close(afd);
    close(cfd);
    close(lfd);
}
