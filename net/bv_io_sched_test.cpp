/*
 * Runs the scheduler against real pipes, with a clock that the tests advance, set back or make
 * fail. A pipe that is never drained keeps each wait short, and since the fake clock steps at each
 * reading, time passes only as fast as the loop goes round. Timer callbacks log their arg and
 * raise a quit flag to end bvIOSchedEventLoop, after which the tests compare the log, the returned
 * flags and what is left in the mask. The fixture runs its tests once per select mode; the clock
 * and flag allocation tests stand alone.
 */
#include "net/bv_io_sched.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/net_test_util.h"

namespace {

// A clock under the test's control: it advances by `step` microseconds at
// every reading, can be set back, or can fail.
struct FakeClock {
    static inline uint64_t now = 1000000000ull * 1000000ull;
    static inline uint64_t step = 0;
    static inline int readings = 0;
    static inline int failures = 0;
    static int read(struct timeval *tv)
    {
        // Failed readings count as well but do not advance the time.
        readings++;
        if (failures > 0) {
            failures--;
            return -1;
        }
        now += step;
        tv->tv_sec = static_cast<time_t>(now / 1000000u);
        tv->tv_usec = static_cast<suseconds_t>(now % 1000000u);
        return 0;
    }
};

using kvxtest::Pipe;

struct Ctx {
    BvIOSched *sched = nullptr;
    std::vector<std::string> log;
    uint32_t quitFlag = 0;
    int periodicLeft = 0;
    BvEventTimer *periodic = nullptr;
    int inputs = 0;
};

int ignoreError(void *, int, int)
{
    return 0;
}

// Input handler of a pipe that stays readable: keeps every wait short, so
// that the fake clock drives the loop.
int keepAwake(void *opaque, int)
{
    static_cast<Ctx *>(opaque)->inputs++;
    return 0;
}

void logTimer(void *opaque, uint32_t arg)
{
    auto *ctx = static_cast<Ctx *>(opaque);
    ctx->log.push_back("t" + std::to_string(arg));
}

void quitTimer(void *opaque, uint32_t arg)
{
    logTimer(opaque, arg);
    auto *ctx = static_cast<Ctx *>(opaque);
    // The callback only sets the bit; the loop returns once timer processing has come back to it.
    bvIOSchedQuit(ctx->sched, ctx->quitFlag);
}

void periodicTimer(void *opaque, uint32_t arg)
{
    auto *ctx = static_cast<Ctx *>(opaque);
    logTimer(opaque, arg);
    EXPECT_EQ(bvEventTimerRunning(ctx->periodic), 1);
    if (--ctx->periodicLeft == 0) {
        // The timer is armed again before its callback runs, so it has to be stopped explicitly
        // after the last expected firing.
        bvEventTimerStop(ctx->periodic);
        bvIOSchedQuit(ctx->sched, ctx->quitFlag);
    }
}

class BvIOSchedModes : public ::testing::TestWithParam<BvSelectMode> {
protected:
    void SetUp() override
    {
        bvSelectForceMode(GetParam());
        FakeClock::step = 0;
        FakeClock::failures = 0;
        // Must precede the construction, which already reads the clock to set the group's time.
        bvIOSchedSetClock(FakeClock::read);
        // One pass per wait, so the clock is read and the timers are processed after each round of
        // handlers.
        ctx.sched = bvIOSchedConstruct(1);
        ASSERT_NE(ctx.sched, nullptr);
        ctx.quitFlag = bvIOSchedAllocQuitFlag(ctx.sched);
        EXPECT_EQ(ctx.quitFlag, 1u);
    }
    void TearDown() override
    {
        bvIOSchedDestruct(ctx.sched);
        // Clock and mode are process-wide, so both are restored for the tests that follow.
        bvIOSchedSetClock(nullptr);
        bvSelectForceMode(BV_SELECT_MODE_KERNEL);
    }
    void keepAwakeOn(Pipe &p)
    {
        // Nothing reads this data back, so the descriptor stays readable for as long as the Pipe
        // lives; the Pipe must outlast the loop calls.
        p.put();
        ASSERT_NE(bvSelectChannelConstruct(bvIOSchedSelectObj(ctx.sched), p.rd, keepAwake, nullptr,
                                           ignoreError, &ctx),
                  nullptr);
    }
    Ctx ctx;
};

TEST_P(BvIOSchedModes, TimersFireInExpiryOrderUnderTheLoop)
{
    Pipe p;
    keepAwakeOn(p);
    // Set after construction, so the timers count from a known start S. The loop reads S+1000 on
    // entry and S+2000 after the first poll, when t1 runs; t3 follows at S+3000 and t5 at S+5000.
    FakeClock::step = 1000;
    BvEventTimerGroup *g = bvIOSchedTimerObj(ctx.sched);
    BvEventTimer *t5 = bvEventTimerStart(g, 5000, quitTimer, &ctx, 5, 0);
    BvEventTimer *t1 = bvEventTimerStart(g, 1000, logTimer, &ctx, 1, 0);
    BvEventTimer *t3 = bvEventTimerStart(g, 3000, logTimer, &ctx, 3, 0);
    EXPECT_EQ(bvIOSchedEventLoop(ctx.sched), ctx.quitFlag);
    EXPECT_EQ(ctx.log, (std::vector<std::string>{"t1", "t3", "t5"}));
    EXPECT_GT(ctx.inputs, 0);
    EXPECT_EQ(bvIOSchedClearQuit(ctx.sched, ctx.quitFlag), 0u);
    bvEventTimerDestruct(t1);
    bvEventTimerDestruct(t3);
    bvEventTimerDestruct(t5);
}

TEST_P(BvIOSchedModes, PeriodicTimersReArm)
{
    Pipe p;
    keepAwakeOn(p);
    // Four readings make up one period of 2000, so the timer is processed exactly when due and
    // rounds without a due timer are covered too.
    FakeClock::step = 500;
    ctx.periodicLeft = 4;
    ctx.periodic = bvEventTimerStart(bvIOSchedTimerObj(ctx.sched), 2000, periodicTimer, &ctx, 9, 1);
    EXPECT_EQ(bvIOSchedEventLoop(ctx.sched), ctx.quitFlag);
    EXPECT_EQ(ctx.log.size(), 4u);
    bvIOSchedClearQuit(ctx.sched, ctx.quitFlag);
    bvEventTimerDestruct(ctx.periodic);
}

TEST_P(BvIOSchedModes, QuitFlagsComeBackUntilCleared)
{
    kvxtest::NetTraceCapture trace;
    // Raised before the first call: returned at once, with the trace.
    bvIOSchedQuit(ctx.sched, ctx.quitFlag);
    EXPECT_EQ(bvIOSchedEventLoop(ctx.sched), ctx.quitFlag);
    EXPECT_TRUE(trace.has("Reentered IO scheduler without clearing quit mask 00000001\n"));
    // This early return takes the flag out of the mask, unlike the return from inside the loop
    // below.
    EXPECT_EQ(bvIOSchedRdQuit(ctx.sched), 0u);

    // Raised by a timer: returned; not cleared by the caller, so returned
    // once more (without the trace) and cleared.
    Pipe p;
    keepAwakeOn(p);
    FakeClock::step = 1000;
    // Drops the trace of the first part, so that the check for "Reentered" covers only the calls
    // after it.
    trace.clear();
    BvEventTimer *t = bvEventTimerStart(bvIOSchedTimerObj(ctx.sched), 1000, quitTimer, &ctx, 1, 0);
    EXPECT_EQ(bvIOSchedEventLoop(ctx.sched), ctx.quitFlag);
    EXPECT_EQ(bvIOSchedRdQuit(ctx.sched), ctx.quitFlag);
    EXPECT_EQ(bvIOSchedEventLoop(ctx.sched), ctx.quitFlag);
    EXPECT_EQ(bvIOSchedRdQuit(ctx.sched), 0u);
    EXPECT_FALSE(trace.has("Reentered"));

    // A yield alone is never reported.
    bvIOSchedYield(ctx.sched);
    EXPECT_EQ(bvIOSchedRdQuit(ctx.sched), BV_IOSCHED_YIELD_BITS);
    bvEventTimerActivate(t);
    // The yield is stripped on entry and the loop carries on until the timer raises the real flag.
    // Two log entries in all show that the timer fired once in each of its two runs.
    EXPECT_EQ(bvIOSchedEventLoop(ctx.sched), ctx.quitFlag);
    EXPECT_EQ(ctx.log.size(), 2u);
    bvIOSchedClearQuit(ctx.sched, ctx.quitFlag);
    bvEventTimerDestruct(t);
}

// Real clock: a handler arms a due timer as the earliest. The wait loop,
// which would otherwise run a million passes over a descriptor that stays
// readable, yields after the current pass and the timer runs at once.
int armDueTimer(void *opaque, int fd)
{
    auto *ctx = static_cast<Ctx *>(opaque);
    char c;
    // Drains the pipe so that the handler is not called again for the same byte. The descriptor
    // has to be non-blocking, or the read after the last byte would hang while the write end is
    // open.
    while (read(fd, &c, 1) > 0) {
    }
    ctx->inputs++;
    // With duration 0 the expiry is the group's current time, and as the only timer it is the
    // earliest, so the yield bits go up during the wait.
    bvEventTimerActivate(ctx->periodic);
    return 0;
}

TEST_P(BvIOSchedModes, TimerArmedFromAHandlerAsTheEarliestYieldsTheWait)
{
    bvIOSchedSetClock(nullptr);
    BvIOSched *sched = bvIOSchedConstruct(1000000);
    ASSERT_NE(sched, nullptr);
    Ctx busy;
    BvIOSched *fixtureSched = ctx.sched;
    // quitTimer raises its flag on ctx.sched, so it must point to the local scheduler for this
    // test. The fixture's own is put back at the end for TearDown to destroy.
    ctx.sched = sched;
    ctx.quitFlag = 2;
    Pipe awake;
    awake.put();
    ASSERT_NE(bvSelectChannelConstruct(bvIOSchedSelectObj(sched), awake.rd, keepAwake, nullptr,
                                       ignoreError, &busy),
              nullptr);
    Pipe p;
    ASSERT_NE(bvSelectChannelConstruct(bvIOSchedSelectObj(sched), p.rd, armDueTimer, nullptr,
                                       ignoreError, &ctx),
              nullptr);
    ctx.periodic = bvEventTimerConstruct(bvIOSchedTimerObj(sched), 0, quitTimer, &ctx, 7, 0);
    p.put();
    EXPECT_EQ(bvIOSchedEventLoop(sched), 2u);
    EXPECT_EQ(ctx.log, (std::vector<std::string>{"t7"}));
    EXPECT_EQ(ctx.inputs, 1);
    // The pipe that stays readable was served once: the wait ended after a single pass out of the
    // million allowed.
    EXPECT_EQ(busy.inputs, 1);
    bvEventTimerDestruct(ctx.periodic);
    bvIOSchedDestruct(sched);
    ctx.sched = fixtureSched;
}

INSTANTIATE_TEST_SUITE_P(Modes, BvIOSchedModes,
                         ::testing::Values(BV_SELECT_MODE_SELECT, BV_SELECT_MODE_EPOLL),
                         [](const auto &info) {
                             return std::string(info.param == BV_SELECT_MODE_EPOLL ? "Epoll" : "Select");
                         });

TEST(BvIOSched, ClockSteppingBackIsAcceptedOnTheSixthReading)
{
    kvxtest::NetTraceCapture trace;
    FakeClock::step = 0;
    FakeClock::failures = 0;
    bvIOSchedSetClock(FakeClock::read);
    BvIOSched *sched = bvIOSchedConstruct(1);
    ASSERT_NE(sched, nullptr);
    const BvEventTime before = bvIOSchedNow(sched);
    FakeClock::now -= 1000000;
    // A flag raised beforehand makes the call return before it waits, so only the clock reading on
    // entry is counted.
    bvIOSchedQuit(sched, 8);
    FakeClock::readings = 0;
    trace.clear();
    EXPECT_EQ(bvIOSchedEventLoop(sched), 8u);
    // Six readings lie below the old time, with retry numbers 0 to 5. The sixth becomes the
    // reference, and the seventh equals it and is accepted.
    EXPECT_EQ(FakeClock::readings, 7);
    EXPECT_EQ(trace.count("Time moves backward now("), 6);
    EXPECT_TRUE(trace.has("retry:5\n"));
    EXPECT_EQ(bvIOSchedNow(sched), before - 1000000);

    // A clock that fails five times in a row makes the call return at once.
    trace.clear();
    FakeClock::failures = 5;
    // This is one of the yield bits, so the failing call strips it and returns 0.
    bvIOSchedQuit(sched, 0x20000000u);
    EXPECT_EQ(bvIOSchedEventLoop(sched), 0u);
    EXPECT_TRUE(trace.has("Failed to get system time\n"));
    // Four failures are ridden out.
    FakeClock::failures = 4;
    bvIOSchedQuit(sched, 8);
    EXPECT_EQ(bvIOSchedEventLoop(sched), 8u);
    bvIOSchedDestruct(sched);
    bvIOSchedSetClock(nullptr);
}

TEST(BvIOSched, QuitFlagAllocationDoublesUpToTheTopFlag)
{
    kvxtest::NetTraceCapture trace;
    BvIOSched *sched = bvIOSchedConstruct(0);
    ASSERT_NE(sched, nullptr);
    // Zero passes selects the default.
    EXPECT_EQ(sched->passes, 300u);
    std::vector<uint32_t> flags;
    for (int i = 0; i < 32; i++) {
        flags.push_back(bvIOSchedAllocQuitFlag(sched));
    }
    EXPECT_EQ(flags[0], 1u);
    EXPECT_EQ(flags[28], 0x10000000u);
    EXPECT_EQ(flags[29], 0x20000000u);
    EXPECT_EQ(flags[30], 0x40000000u);
    EXPECT_EQ(flags[31], 0x40000000u);
    // The 31st call already takes the limit branch, as does the 32nd, so both leave a trace.
    EXPECT_EQ(trace.count("Max quit flag allocated, duplicate quit flag allocated\n"), 2);
    EXPECT_EQ(bvIOSchedQuit(sched, 3), 0u);
    // Raising returns the earlier mask, 3, and leaves 7; clearing bit 1 returns the new mask, 6.
    EXPECT_EQ(bvIOSchedQuit(sched, 4), 3u);
    EXPECT_EQ(bvIOSchedClearQuit(sched, 1), 6u);
    EXPECT_EQ(bvIOSchedRdQuit(sched), 6u);
    bvIOSchedDestruct(sched);
    bvIOSchedDestruct(nullptr);
}

} // namespace
