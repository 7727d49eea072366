/*
 * Checks the queue's bound, message ownership, drain order and pacing arithmetic. The pacing tests
 * install a fake clock, so elapsed times are exact and sleeps are recorded instead of waited for;
 * they then compare the queue's fields with worked values. One test walks a queue through the
 * bands by real inserts, another sets the state by hand for single adjustments, and the last runs
 * producer threads against a consumer. The fake time and the sleep list are static and shared
 * between tests, as is the trace level, which the fixture puts back.
 */
#include "foundation/containers/tai_chi_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"

namespace
{

// The injected clock: a time that moves only when the test says so, and a
// sleep that records instead of sleeping.
struct FakeClock {
    // Starts at 10^15 microseconds, which splits into 1000000000 s and 0 us. It is not reset
    // between tests, so they work with differences from the current value.
    static inline uint64_t nowUsecs = 1000000000ull * 1000000ull;
    static inline std::vector<uint32_t> sleeps;
    static int now(struct timeval *tv)
    {
        tv->tv_sec = static_cast<time_t>(nowUsecs / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(nowUsecs % 1000000);
        return 0;
    }
    static void sleep(uint32_t usecs)
    {
        sleeps.push_back(usecs);
    }
    static void install(TaiChiQueue *q)
    {
        // Clears what an earlier queue recorded. The local clock struct may go out of scope after
        // the call, since the queue copies its two function pointers.
        sleeps.clear();
        TaiChiClock c{now, sleep};
        taiChiQueueSetClock(q, &c);
    }
};

struct Fixture {
    Fixture() : saved(dsLinkSupport_level.load())
    {
        mutex = zoMutexConstruct();
    }
    ~Fixture()
    {
        zoMutexDestruct(mutex);
        // Tests change the global trace level freely; restoring it here keeps the change from
        // reaching the next test, even when an assertion leaves the body early.
        dsLinkSupport_level = saved;
    }
    uint32_t saved;
    ZoMutex *mutex;
};

char *message(const std::string &text)
{
    // Allocated with bvMalloc because the queue releases messages with bvFree; the extra byte
    // holds the terminating zero.
    char *m = static_cast<char *>(bvMalloc(text.size() + 1));
    std::memcpy(m, text.c_str(), text.size() + 1);
    return m;
}

} // namespace

TEST(TaiChiQueue, ModeOneBoundAndRejectedMessages)
{
    Fixture f;
    dsLinkSupport_level = ZO_PRINTER_INFO;
    TaiChiQueue *q = taiChiQueueConstruct(8000, 1);
    ASSERT_NE(q, nullptr);
    FakeClock::install(q);
    EXPECT_EQ(q->t1, 1000u);
    EXPECT_EQ(q->t7, 7000u);
    EXPECT_EQ(q->step, 1000.0f);
    {
        // The fill runs at the warning level, and the level goes back to info before the capture
        // because the queue-full text is traced at info.
        dsLinkSupport_level = ZO_PRINTER_WARN;
        for (int i = 0; i < 8000; i++) {
            ASSERT_EQ(taiChiQueueInsertMsgWithLock(q, message("m"), f.mutex, 1), 0) << i;
        }
    }
    EXPECT_EQ(taiChiQueueSize(q), 8000u);
    dsLinkSupport_level = ZO_PRINTER_INFO;
    TraceCapture capture;
    // The 8,001st: refused and, with the free flag 1, freed (the sanitizer
    // would report it otherwise).
    EXPECT_EQ(taiChiQueueInsertMsgWithLock(q, message("over"), f.mutex, 1), -1);
    EXPECT_TRUE(capture.contains("taiChiQueueInsertMsgWithLock queue is full, can not insert the "
                                 "action msg, queue size 8000!\n"));
    // With the flag 0 the message is still the caller's.
    char *mine = message("mine");
    EXPECT_EQ(taiChiQueueInsertMsgWithLock(q, mine, f.mutex, 0), -1);
    EXPECT_STREQ(mine, "mine");
    bvFree(mine);
    EXPECT_TRUE(FakeClock::sleeps.empty()) << "mode 1 never paces";

    capture.clear();
    // The flag is 1 in all three calls: the first has no message to free, while the other two must
    // release theirs inside the refused insert.
    EXPECT_EQ(taiChiQueueInsertMsgWithLock(q, nullptr, f.mutex, 1), -1);
    EXPECT_EQ(taiChiQueueInsertMsgWithLock(nullptr, message("x"), f.mutex, 1), -1);
    EXPECT_EQ(taiChiQueueInsertMsgWithLock(q, message("x"), nullptr, 1), -1);
    EXPECT_TRUE(capture.contains("taiChiQueueInsertMsgWithLock msg should not be NULL!\n"));
    EXPECT_TRUE(capture.contains("taiChiQueueInsertMsgWithLock queuePtr should not be NULL!\n"));
    EXPECT_TRUE(capture.contains("taiChiQueueInsertMsgWithLock queueMutex should not be NULL!\n"));
    // Destruct frees what is still queued.
    EXPECT_EQ(taiChiQueueDestruct(q), 0);
    EXPECT_EQ(taiChiQueueDestruct(nullptr), -1);
}

TEST(TaiChiQueue, DrainInOrderOutsideTheMutex)
{
    Fixture f;
    dsLinkSupport_level = ZO_PRINTER_WARN;
    TaiChiQueue *q = taiChiQueueConstruct(100, 1);
    for (const char *text : {"a", "b", "c"}) {
        ASSERT_EQ(taiChiQueueInsertMsgWithLock(q, message(text), f.mutex, 1), 0);
    }
    // The handler has to convert to a plain function pointer and so cannot capture; the queue, the
    // mutex and the results reach it through arg.
    struct Drain {
        TaiChiQueue *q;
        ZoMutex *mutex;
        std::vector<std::string> seen;
    } drain{q, f.mutex, {}};
    auto handler = [](void *msg, void *arg) {
        auto *d = static_cast<Drain *>(arg);
        // Building a std::string copies the text, which is needed because the message is freed as
        // soon as the handler returns.
        d->seen.push_back(static_cast<char *>(msg));
        // The mutex is free while the handler runs: a producer may insert,
        // and what it inserts is drained in the same call.
        if (d->seen.size() == 1) {
            EXPECT_EQ(taiChiQueueInsertMsgWithLock(d->q, message("late"), d->mutex, 1), 0);
        }
    };
    EXPECT_EQ(taiChiQueueGetMsgsWithLock(q, f.mutex, handler, &drain, 1), 0);
    EXPECT_EQ(drain.seen, (std::vector<std::string>{"a", "b", "c", "late"}));
    EXPECT_EQ(taiChiQueueSize(q), 0u);

    TraceCapture capture;
    EXPECT_EQ(taiChiQueueGetMsgsWithLock(nullptr, f.mutex, handler, &drain, 1), -1);
    EXPECT_EQ(taiChiQueueGetMsgsWithLock(q, nullptr, handler, &drain, 1), -1);
    EXPECT_EQ(taiChiQueueGetMsgsWithLock(q, f.mutex, nullptr, &drain, 1), -1);
    // Comparing the whole list shows that each refused call traced exactly one line, in call
    // order.
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "taiChiQueueGetMsgsWithLock TaiChiQueue should not be NULL!\n",
                                   "taiChiQueueGetMsgsWithLock queueMutex should not be NULL!\n",
                                   "taiChiQueueGetMsgsWithLock funcPtr should not be NULL!\n"}));
    taiChiQueueDestruct(q);
}

// The band example: capacity 800 (t1 = 100), a clock moved by hand.
TEST(TaiChiQueue, PacingBandExample)
{
    Fixture f;
    dsLinkSupport_level = ZO_PRINTER_WARN;
    TaiChiQueue *q = taiChiQueueConstruct(800, TAI_CHI_QUEUE_PACING);
    FakeClock::install(q);
    // Pacing runs before the append, so an insert sees the count without its own message:
    // insertUntil(101) ends with an insert that finds 100. A failed assertion in here returns from
    // the lambda only, not from the test.
    auto insertUntil = [&](uint32_t count) {
        while (taiChiQueueSize(q) < count) {
            ASSERT_EQ(taiChiQueueInsertMsgWithLock(q, message("p"), f.mutex, 1), 0);
        }
    };
    insertUntil(100);
    EXPECT_TRUE(FakeClock::sleeps.empty());
    EXPECT_EQ(q->level, 0u);

    // The insert that finds 100 queued resets the pacing state: no sleep.
    const uint64_t reset = FakeClock::nowUsecs;
    insertUntil(101);
    EXPECT_EQ(q->level, 100u);
    EXPECT_EQ(q->sizeAtLastStep, 100u);
    EXPECT_EQ(q->step, 100.0f);
    EXPECT_EQ(q->delay, 0.0f);
    EXPECT_TRUE(FakeClock::sleeps.empty());

    // At 125 (a change below the step) nothing changes.
    FakeClock::nowUsecs += 100000;
    // These inserts find 101 to 125 messages, at most 25 away from the last size of 100, while the
    // step is 100.
    insertUntil(126);
    EXPECT_EQ(q->sizeAtLastStep, 100u);
    EXPECT_TRUE(FakeClock::sleeps.empty());

    // Once 200 are queued the next insert enters band 1 with L = t1: step
    // (200 - 100) / 4 = 25, delay a quarter of the time since the reset, and
    // it sleeps that long.
    insertUntil(200);
    // Set from the saved reset time, this replaces the earlier advance of 100000, so the elapsed
    // time is exactly 400000 and the delay 2 * 400000 / 8 = 100000.
    FakeClock::nowUsecs = reset + 400000;
    insertUntil(201);
    EXPECT_EQ(q->step, 25.0f);
    EXPECT_EQ(q->delay, 100000.0f);
    EXPECT_EQ(q->level, 200u);
    EXPECT_EQ(FakeClock::sleeps, std::vector<uint32_t>{100000});
    // Every insert sleeps from now on, not only when the delay changes.
    insertUntil(205);
    EXPECT_EQ(FakeClock::sleeps, std::vector<uint32_t>(5, 100000));

    // Back at or below 1/8 the delay vanishes and the step is capacity/8.
    taiChiQueueGetMsgsWithLock(
        q, f.mutex, [](void *, void *) {}, nullptr, 1);
    FakeClock::sleeps.clear();
    // This insert finds an empty queue: the count moved from 200 to 0, well past the step of 25,
    // and 0 is at or below t1, so the pacing state is reset.
    insertUntil(1);
    EXPECT_EQ(q->delay, 0.0f);
    EXPECT_EQ(q->step, 100.0f);
    EXPECT_EQ(q->level, 100u);
    EXPECT_TRUE(FakeClock::sleeps.empty());
    taiChiQueueDestruct(q);
}

// Each row of the band table from a prepared state (capacity 800: t1 100,
// t2 200, t3 300, t4 400, t6 600, t7 700).
TEST(TaiChiQueue, PacingBandTable)
{
    // The fields up to elapsed are the state before one rebalance call, with n as the queued
    // count; the want fields are the state after it. stepTimeMoves is false where the adjustment
    // returns early or does not run.
    struct Case {
        const char *row;
        uint32_t n, level, lastSize;
        float delay, step;
        uint32_t elapsed;
        // expected
        float wantDelay, wantStep;
        uint32_t wantLevel, wantLastSize;
        bool stepTimeMoves;
    };
    // In "t4 same, above" the delay of 300 becomes 600 / 3 = 200. In "delay capped" 999500 + 1000
    // passes one second and is cut to 1000000. In "below the step" the count moved by 20 against a
    // step of 25, so the state stays. Rows with 7 elapsed take no delay from it.
    const Case cases[] = {
        {"reset", 50, 200, 200, 5000, 1, 7, 0, 100, 100, 50, true},
        {"t2 down", 150, 300, 250, 4000, 1, 7, 1000, 50, 200, 150, true},
        {"t2 rising", 150, 100, 100, 0, 1, 8000, 2000, 25, 200, 150, true},
        {"t2 same, not above", 150, 200, 180, 0, 1, 800, 200, 1, 200, 150, true},
        {"t2 same, above", 190, 200, 150, 400, 1, 7, 100, 1, 200, 190, true},
        {"t3 down", 250, 400, 350, 400, 1, 7, 100, 25, 300, 250, true},
        {"t3 rising", 250, 200, 200, 0, 1, 8000, 3000, 25, 300, 250, true},
        {"t3 same, not above", 250, 300, 280, 0, 1, 8000, 3000, 1, 300, 250, true},
        {"t4 down", 350, 600, 500, 300, 1, 7, 200, 50, 400, 350, true},
        {"t4 rising", 350, 300, 300, 0, 1, 3000, 2000, 25, 400, 350, true},
        {"t4 same, not above", 350, 400, 380, 0, 1, 8000, 2000, 1, 400, 350, true},
        {"t4 same, above", 390, 400, 350, 300, 1, 7, 200, 1, 400, 390, true},
        {"t6 down", 500, 700, 650, 300, 1, 7, 200, 25, 600, 500, true},
        {"t6 rising from below t4", 500, 300, 300, 0, 8, 8000, 6000, 4, 600, 500, true},
        {"t6 rising from t4", 500, 400, 400, 70, 8, 8000, 70, 8, 600, 500, true},
        {"t6 same, not above", 500, 600, 550, 0, 1, 8000, 6000, 1, 600, 500, true},
        {"t6 same, above", 550, 600, 500, 800, 1, 7, 600, 1, 600, 550, true},
        {"between 6/8 and 7/8", 650, 600, 600, 70, 1, 7, 70, 1, 600, 600, false},
        {"7/8 full", 750, 700, 700, 500, 1, 1000, 1500, 1, 700, 750, false},
        {"delay capped", 750, 700, 700, 999500, 1, 1000, 1000000, 1, 700, 750, false},
        {"below the step", 120, 100, 100, 40, 25, 1000, 40, 25, 100, 100, false},
    };
    Fixture f;
    static char dummy;
    for (const Case &c : cases) {
        TaiChiQueue *q = taiChiQueueConstruct(800, TAI_CHI_QUEUE_PACING);
        FakeClock::install(q);
        // Every queued pointer is the same static byte, which must never reach bvFree when the
        // queue is destroyed.
        q->messages->destroy = nullptr;
        for (uint32_t i = 0; i < c.n; i++) {
            // Filling the list directly bypasses the insert function, so no pacing step runs
            // before the prepared state is in place.
            zoFifoQueue_enqueue_at_end(q->messages, &dummy);
        }
        q->level = c.level;
        q->sizeAtLastStep = c.lastSize;
        q->delay = c.delay;
        q->step = c.step;
        // The step time is taken before the clock advances, so the adjustment sees exactly
        // c.elapsed microseconds.
        FakeClock::now(&q->stepTime);
        struct timeval before = q->stepTime;
        FakeClock::nowUsecs += c.elapsed;
        doRebalanceQueue(q);
        EXPECT_EQ(q->delay, c.wantDelay) << c.row;
        EXPECT_EQ(q->step, c.wantStep) << c.row;
        EXPECT_EQ(q->level, c.wantLevel) << c.row;
        EXPECT_EQ(q->sizeAtLastStep, c.wantLastSize) << c.row;
        EXPECT_EQ(q->stepTime.tv_usec != before.tv_usec || q->stepTime.tv_sec != before.tv_sec,
                  c.stepTimeMoves)
            << c.row;
        std::vector<uint32_t> wantSleeps;
        // A sleep is expected whenever the resulting delay is above zero, also in rows that adjust
        // nothing: "below the step" still sleeps its 40.
        if (c.wantDelay > 0) {
            wantSleeps.push_back(static_cast<uint32_t>(c.wantDelay));
        }
        EXPECT_EQ(FakeClock::sleeps, wantSleeps) << c.row;
        taiChiQueueDestruct(q);
    }

    // Below capacity 8 there is no step, so no pacing ever.
    TaiChiQueue *q = taiChiQueueConstruct(7, TAI_CHI_QUEUE_PACING);
    FakeClock::install(q);
    for (int i = 0; i < 7; i++) {
        // A full second passes before each insert, so the missing sleeps come from the step of 0
        // and not from a lack of elapsed time.
        FakeClock::nowUsecs += 1000000;
        ASSERT_EQ(taiChiQueueInsertMsgWithLock(q, message("s"), f.mutex, 1), 0);
    }
    EXPECT_TRUE(FakeClock::sleeps.empty());
    taiChiQueueDestruct(q);
}

// Producers on several threads against one consumer: every message arrives
// once, and the count never passes the capacity by more than one per producer.
TEST(TaiChiQueue, ProducersAndConsumer)
{
    Fixture f;
    dsLinkSupport_level = ZO_PRINTER_WARN;
    TaiChiQueue *q = taiChiQueueConstruct(64, 1);
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; p++) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 2000; i++) {
                // The value carries its origin: 21999 is message 1999 of producer 2. With i below
                // 2000 the two parts cannot overlap.
                auto *m = static_cast<int *>(bvMalloc(sizeof(int)));
                *m = p * 10000 + i;
                // A refused message is freed by the queue and not retried, so m must not be used
                // after this call and the number accepted varies from run to run.
                if (taiChiQueueInsertMsgWithLock(q, m, f.mutex, 1) == 0) {
                    accepted++;
                }
            }
        });
    }
    struct Seen {
        std::vector<int> values;
        uint32_t maxSize = 0;
        TaiChiQueue *q;
    } seen;
    seen.q = q;
    std::thread consumer([&] {
        auto take = [](void *msg, void *arg) {
            auto *s = static_cast<Seen *>(arg);
            s->values.push_back(*static_cast<int *>(msg));
            // Sampled while producers may still be inserting; the message being handled has
            // already left the count.
            s->maxSize = std::max(s->maxSize, taiChiQueueSize(s->q));
        };
        while (!done) {
            taiChiQueueGetMsgsWithLock(q, f.mutex, take, &seen, 1);
            std::this_thread::yield();
        }
        // The loop may see done before it has drained the last inserts. By then all producers have
        // been joined, so this pass takes whatever is left.
        taiChiQueueGetMsgsWithLock(q, f.mutex, take, &seen, 1);
    });
    for (auto &t : producers) {
        t.join();
    }
    done = true;
    consumer.join();
    EXPECT_EQ(static_cast<int>(seen.values.size()), accepted.load());
    // If all four producers read 63 before one of them appends, each passes the fullness test and
    // the count reaches 67, within the bound of 68.
    EXPECT_LE(seen.maxSize, 64u + 4u);
    // Each producer's messages arrive in the order it sent them.
    std::vector<int> last(4, -1);
    for (int v : seen.values) {
        // Starting from -1 lets message 0 pass. The strict comparison also catches a duplicate,
        // while gaps are allowed because refused messages never arrive.
        EXPECT_GT(v % 10000, last[v / 10000]);
        last[v / 10000] = v % 10000;
    }
    taiChiQueueDestruct(q);
}
