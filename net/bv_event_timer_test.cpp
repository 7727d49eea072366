/*
 * Drives timer groups with hand-picked times: the tests pass a time to
 * bvEventTimerGroupProcessTimers, then compare which callbacks ran and which expiry comes back as
 * the next. Callbacks get a Log, or in the random test a plain vector, as their opaque pointer and
 * append their arg to it, so the firing order can be read back afterwards. The fixture's group
 * starts at 1000 without a quit mask, so a timer of duration 10 expires at 1010. The wake-bit test
 * builds its own group, starting at 0, with a mask it clears by hand.
 */
#include "net/bv_event_timer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// A callback receives only the opaque pointer and its arg, so a timer that a callback must stop,
// destroy or arm is stored here before processing starts.
struct Log {
    std::vector<uint32_t> fired;
    std::vector<int> runningInCallback;
    BvEventTimer *stopSelf = nullptr;
    BvEventTimer *destroySelf = nullptr;
    BvEventTimer *armFromCallback = nullptr;
};

void record(void *opaque, uint32_t arg)
{
    static_cast<Log *>(opaque)->fired.push_back(arg);
}

struct Fixture : ::testing::Test {
    BvQuitMask mask{0};
    BvEventTimerGroup *group = nullptr;
    Log log;
    void SetUp() override
    {
        // With no mask there is nothing to raise when a timer is armed, so one processing call
        // runs through everything that is due.
        group = bvEventTimerGroupConstruct(nullptr, 0, 1000);
        ASSERT_NE(group, nullptr);
    }
    // The group goes last: the tests destroy their timers in the body, because each timer keeps a
    // pointer to its group.
    void TearDown() override { bvEventTimerGroupDestruct(group); }
};

TEST(BvEventTime, DurationsPackAndUnpackWithout32BitOverflow)
{
    EXPECT_EQ(bvEventTimeMkDuration(0, 0), 0u);
    // 5000 seconds are 5000000000 microseconds, above the 32-bit maximum of 4294967295, so the
    // product has to be formed in 64 bits.
    EXPECT_EQ(bvEventTimeMkDuration(5000, 1), 5000000001ull);
    // The microseconds may exceed one second and are simply added: 1000000 + 2500000.
    EXPECT_EQ(bvEventTimeMkDuration(1, 2500000), 3500000ull);
    EXPECT_EQ(bvEventTimeMkDuration(0xFFFFFFFFu, 999999), 4294967295999999ull);
    uint32_t s = 0;
    uint32_t us = 0;
    EXPECT_EQ(bvEventTimeUnpackDuration(4294967295999999ull, &s, &us), 999999u);
    EXPECT_EQ(s, 0xFFFFFFFFu);
    EXPECT_EQ(us, 999999u);
    // Both outputs are optional. The part below one second is also the return value: 3500001 - 3 *
    // 1000000 = 500001.
    EXPECT_EQ(bvEventTimeUnpackDuration(3500001, nullptr, nullptr), 500001u);
}

TEST_F(Fixture, EmptyGroupReportsNoExpiry)
{
    EXPECT_EQ(bvEventTimerGroupProcessTimers(group, 5000), BV_EVENT_TIME_NEVER);
    EXPECT_EQ(bvEventTimerNextExpires(group), BV_EVENT_TIME_NEVER);
    EXPECT_EQ(bvEventTimerGroupNextExpires(group), BV_EVENT_TIME_NEVER);
    EXPECT_EQ(bvEventTimerExtractTopTimer(group), nullptr);
}

TEST_F(Fixture, TimersFireInExpiryOrderAndOneShotsStayDisarmed)
{
    std::vector<BvEventTimer *> timers;
    for (uint32_t d : {50u, 10u, 30u, 20u, 40u}) {
        // The duration doubles as the arg, so the log shows directly which timer fired. Expiries
        // are 1050, 1010, 1030, 1020 and 1040, deliberately not in arming order.
        timers.push_back(bvEventTimerStart(group, d, record, &log, d, 0));
    }
    EXPECT_EQ(bvEventTimerNextExpires(group), 1010u);
    // Nothing is due before the first expiry.
    EXPECT_EQ(bvEventTimerGroupProcessTimers(group, 1009), 1010u);
    EXPECT_TRUE(log.fired.empty());
    // An expiry equal to the processing time is due: 1010, 1020 and 1030 run, and 1040 is returned
    // as the next.
    EXPECT_EQ(bvEventTimerGroupProcessTimers(group, 1030), 1040u);
    EXPECT_EQ(log.fired, (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(bvEventTimerGroupProcessTimers(group, 2000), BV_EVENT_TIME_NEVER);
    EXPECT_EQ(log.fired, (std::vector<uint32_t>{10, 20, 30, 40, 50}));
    for (BvEventTimer *t : timers) {
        EXPECT_EQ(bvEventTimerRunning(t), 0);
        // Destruction hands back the opaque pointer, which lets an owner release its context.
        EXPECT_EQ(bvEventTimerDestruct(t), &log);
    }
}

TEST_F(Fixture, EqualExpiriesRunInTheSameCall)
{
    BvEventTimer *a = bvEventTimerStart(group, 10, record, &log, 1, 0);
    BvEventTimer *b = bvEventTimerStart(group, 10, record, &log, 2, 0);
    EXPECT_EQ(bvEventTimerGroupProcessTimers(group, 1010), BV_EVENT_TIME_NEVER);
    // Only the number of callbacks is checked; the order of timers with the same expiry is left
    // open.
    EXPECT_EQ(log.fired.size(), 2u);
    bvEventTimerDestruct(a);
    bvEventTimerDestruct(b);
}

void periodicProbe(void *opaque, uint32_t arg)
{
    auto *log = static_cast<Log *>(opaque);
    log->fired.push_back(arg);
    // The periodic timer is armed again before its callback runs.
    log->runningInCallback.push_back(bvEventTimerRunning(log->stopSelf));
    // Being armed again already, the timer would keep firing; stopping it here cancels that new
    // arming. Stop returns the timer because it was armed.
    if (log->fired.size() == 3) {
        EXPECT_NE(bvEventTimerStop(log->stopSelf), nullptr);
    }
}

TEST_F(Fixture, PeriodicTimerReArmsFromProcessingTimeUntilStoppedInItsCallback)
{
    log.stopSelf = bvEventTimerConstruct(group, 100, periodicProbe, &log, 7, 1);
    EXPECT_EQ(bvEventTimerRunning(log.stopSelf), 0);
    EXPECT_EQ(bvEventTimerActivate(log.stopSelf), 0);
    EXPECT_EQ(log.stopSelf->expiry, 1100u);
    // Processed late: the next expiry counts from the processing time.
    EXPECT_EQ(bvEventTimerGroupProcessTimers(group, 1150), 1250u);
    EXPECT_EQ(bvEventTimerGroupProcessTimers(group, 1250), 1350u);
    // The third callback stops the timer, so the expiry of 1450 set just before it is gone when
    // the call returns.
    EXPECT_EQ(bvEventTimerGroupProcessTimers(group, 1350), BV_EVENT_TIME_NEVER);
    EXPECT_EQ(bvEventTimerGroupProcessTimers(group, 9999), BV_EVENT_TIME_NEVER);
    EXPECT_EQ(log.fired.size(), 3u);
    EXPECT_EQ(log.runningInCallback, (std::vector<int>{1, 1, 1}));
    bvEventTimerDestruct(log.stopSelf);
}

void destroyingProbe(void *opaque, uint32_t arg)
{
    auto *log = static_cast<Log *>(opaque);
    log->fired.push_back(arg);
    // Frees the timer whose callback is running. After this returns, neither the callback nor the
    // processing loop may use it.
    EXPECT_EQ(bvEventTimerDestruct(log->destroySelf), log);
    log->destroySelf = nullptr;
}

TEST_F(Fixture, PeriodicTimerDestroyedInItsCallbackIsNotTouchedAgain)
{
    log.destroySelf = bvEventTimerStart(group, 10, destroyingProbe, &log, 1, 1);
    BvEventTimer *later = bvEventTimerStart(group, 20, record, &log, 2, 0);
    // The periodic timer is armed for 5010 before its callback destroys it. NEVER as the result
    // shows that this entry left the heap, while the timer due at 1020 still ran.
    EXPECT_EQ(bvEventTimerGroupProcessTimers(group, 5000), BV_EVENT_TIME_NEVER);
    EXPECT_EQ(log.fired, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(bvPrioTreeCount(group->tree), 0u);
    bvEventTimerDestruct(later);
}

TEST_F(Fixture, ActivateStopAndDurationChanges)
{
    BvEventTimer *t = bvEventTimerStart(group, 100, record, &log, 1, 0);
    bvEventTimerGroupSetNow(group, 1050);
    // Re-activating an armed timer moves its expiry to now + duration.
    EXPECT_EQ(bvEventTimerActivate(t), 1);
    EXPECT_EQ(t->expiry, 1150u);
    // A new duration applies to the next arming only.
    bvEventTimerSetDuration(t, 10);
    EXPECT_EQ(t->expiry, 1150u);
    EXPECT_EQ(bvEventTimerStop(t), t);
    // The second stop finds the timer disarmed and returns null, so the result tells whether the
    // stop cancelled anything.
    EXPECT_EQ(bvEventTimerStop(t), nullptr);
    EXPECT_EQ(bvEventTimerRunning(t), 0);
    EXPECT_EQ(bvEventTimerActivate(t), 0);
    EXPECT_EQ(t->expiry, 1060u);
    // The top timer is taken out whether due or not.
    EXPECT_EQ(bvEventTimerExtractTopTimer(group), &log);
    EXPECT_EQ(bvEventTimerRunning(t), 0);
    EXPECT_TRUE(log.fired.empty());
    bvEventTimerDestruct(t);

    EXPECT_EQ(bvEventTimerActivate(nullptr), 0);
    EXPECT_EQ(bvEventTimerStop(nullptr), nullptr);
    EXPECT_EQ(bvEventTimerDestruct(nullptr), nullptr);
    bvEventTimerSetDuration(nullptr, 5);
    EXPECT_EQ(bvEventTimerRunning(nullptr), 0);
}

void armEarlier(void *opaque, uint32_t arg)
{
    auto *log = static_cast<Log *>(opaque);
    log->fired.push_back(arg);
    bvEventTimerActivate(log->armFromCallback);
}

// With a quit mask, arming the earliest timer raises the wake bits, and a
// raised mask stops processing before the next callback.
TEST(BvEventTimerGroup, WakeBitsStopProcessingBeforeTheNextCallback)
{
    BvQuitMask mask{0};
    BvEventTimerGroup *group = bvEventTimerGroupConstruct(&mask, 0xE0000000u, 0);
    Log log;
    BvEventTimer *first = bvEventTimerStart(group, 5, armEarlier, &log, 1, 0);
    // The only timer is also the earliest, so arming it raises the bits.
    EXPECT_EQ(mask.load(), 0xE0000000u);
    // Cleared so that the next check sees only what arming the second timer does, and so that
    // processing is not stopped before its first callback.
    mask = 0;
    BvEventTimer *second = bvEventTimerStart(group, 11, record, &log, 2, 0);
    // Not the earliest: no wake.
    EXPECT_EQ(mask.load(), 0u);
    log.armFromCallback = bvEventTimerConstruct(group, 0, record, &log, 3, 0);

    // The first callback arms a due timer as the earliest: the call returns
    // at once with it still armed.
    EXPECT_EQ(bvEventTimerGroupProcessTimers(group, 10), 10u);
    EXPECT_EQ(log.fired, (std::vector<uint32_t>{1}));
    EXPECT_EQ(mask.load(), 0xE0000000u);
    // With the mask still raised no callback runs; the caller has to clear it to make progress.
    EXPECT_EQ(bvEventTimerGroupProcessTimers(group, 10), 10u);
    EXPECT_EQ(log.fired.size(), 1u);
    mask = 0;
    EXPECT_EQ(bvEventTimerGroupProcessTimers(group, 10), 11u);
    EXPECT_EQ(log.fired, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(bvEventTimerGroupProcessTimers(group, 11), BV_EVENT_TIME_NEVER);
    EXPECT_EQ(log.fired, (std::vector<uint32_t>{1, 3, 2}));

    bvEventTimerDestruct(first);
    bvEventTimerDestruct(second);
    bvEventTimerDestruct(log.armFromCallback);
    bvEventTimerGroupDestruct(group);
}

// A periodic timer of period 0 on a group without a quit mask runs once per
// call rather than spinning inside it.
TEST_F(Fixture, ZeroPeriodDoesNotSpin)
{
    BvEventTimer *t = bvEventTimerStart(group, 0, record, &log, 1, 1);
    // Due at 1000 + 0, the timer runs and is armed again for 1001, one microsecond past the
    // processing time, which ends the call.
    EXPECT_EQ(bvEventTimerGroupProcessTimers(group, 1000), 1001u);
    EXPECT_EQ(log.fired.size(), 1u);
    bvEventTimerDestruct(t);
}

// Long random runs of arming, disarming and firing against a model of the
// expected expiries.
TEST_F(Fixture, RandomArmDisarmAndFireFollowTheModel)
{
    constexpr int N = 300;
    std::vector<uint32_t> fired;
    auto cb = [](void *opaque, uint32_t arg) { static_cast<std::vector<uint32_t> *>(opaque)->push_back(arg); };
    std::vector<BvEventTimer *> timers;
    // The model: the expiry each timer should have, or NEVER while it is disarmed.
    std::vector<BvEventTime> expected(N, BV_EVENT_TIME_NEVER);
    for (int i = 0; i < N; i++) {
        timers.push_back(bvEventTimerConstruct(group, 0, cb, &fired, static_cast<uint32_t>(i), 0));
    }
    // The fixed seed makes each run repeat the same sequence, so a failure can be reproduced.
    std::mt19937 rng(99);
    BvEventTime now = 1000;
    for (int step = 0; step < 40000; step++) {
        const int i = static_cast<int>(rng() % N);
        switch (rng() % 4) {
        case 0:
        case 1:
            bvEventTimerSetDuration(timers[i], rng() % 500);
            bvEventTimerActivate(timers[i]);
            // Valid because the group's time equals the model's: both start at 1000, and the
            // group's moves to now with each processing call.
            expected[i] = now + timers[i]->duration;
            break;
        case 2:
            bvEventTimerStop(timers[i]);
            expected[i] = BV_EVENT_TIME_NEVER;
            break;
        default: {
            now += rng() % 50;
            fired.clear();
            bvEventTimerGroupProcessTimers(group, now);
            std::vector<uint32_t> due;
            BvEventTime lastExpiry = 0;
            for (uint32_t f : fired) {
                // Also catches a timer that fired while disarmed or fired twice, since its entry
                // is then NEVER, which is greater than now.
                ASSERT_LE(expected[f], now);
                ASSERT_GE(expected[f], lastExpiry);
                lastExpiry = expected[f];
                expected[f] = BV_EVENT_TIME_NEVER;
            }
            for (int k = 0; k < N; k++) {
                // Nothing due may be left behind: what is still armed must expire after now.
                ASSERT_TRUE(expected[k] == BV_EVENT_TIME_NEVER || expected[k] > now);
                ASSERT_EQ(bvEventTimerRunning(timers[k]), expected[k] != BV_EVENT_TIME_NEVER);
            }
            break;
        }
        }
    }
    for (BvEventTimer *t : timers) {
        bvEventTimerDestruct(t);
    }
    EXPECT_EQ(group->tree->attached, 0u);
}

} // namespace
