#include "foundation/sys/zo_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <sys/time.h>
#include <thread>

#include "foundation/sys/sys_test_util.h"

using systest::CapturePrinter;

namespace {

std::string address(const void *p)
{
    char text[32];
    snprintf(text, sizeof(text), "%08lx", reinterpret_cast<unsigned long>(p));
    return text;
}

// Runs rounds until the mutex has been seen rounds times (other tests'
// mutexes on the list do not matter: only this one is locked).
ZoMutex *pollRounds(int rounds)
{
    ZoMutex *found = nullptr;
    for (int i = 0; i < rounds; i++) {
        EXPECT_EQ(zoMutexSuperWatchdogPoll(&found), 0);
    }
    return found;
}

TEST(ZoMutex, WatchdogReportsFromTheTwentyFirstRound)
{
    CapturePrinter printer;
    ZoMutex *m = zoMutexConstruct();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->magic, ZO_MUTEX_MAGIC);
    ASSERT_EQ(zoMutexSuperWatchdog()->load(), 20);

    zoMutexLock(m);
    EXPECT_EQ(pollRounds(20), nullptr);
    EXPECT_TRUE(printer.lines().empty());
    EXPECT_EQ(pollRounds(1), m);
    EXPECT_EQ(printer.texts(),
              std::vector<std::string>{"FATAL Mutex BUG detected " + address(m) + "\n"});
    EXPECT_EQ(pollRounds(1), m) << "reported again while it stays locked";

    zoMutexUnlock(m);
    EXPECT_EQ(m->watchdog.load(), 0);
    zoMutexLock(m);
    EXPECT_EQ(pollRounds(20), nullptr) << "the count starts again after an unlock";
    zoMutexUnlock(m);
    EXPECT_EQ(zoMutexDestruct(m), 0);
}

TEST(ZoMutex, ThresholdZeroSwitchesTheWatchdogOff)
{
    ZoMutex *m = zoMutexConstruct();
    zoMutexLock(m);
    zoMutexSuperWatchdog()->store(0);
    ZoMutex *found = m;
    EXPECT_EQ(zoMutexSuperWatchdogPoll(&found), 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(m->watchdog.load(), 0);
    zoMutexSuperWatchdog()->store(20);
    zoMutexUnlock(m);
    zoMutexDestruct(m);
}

TEST(ZoMutex, TrylockOfAHeldMutexFailsSilently)
{
    CapturePrinter printer;
    ZoMutex *m = zoMutexConstruct();
    zoMutexLock(m);
    std::atomic<int> result{1};
    std::thread other([&] { result = zoMutexTrylock(m); });
    other.join();
    EXPECT_EQ(result.load(), -1);
    zoMutexUnlock(m);
    EXPECT_EQ(zoMutexTrylock(m), 0);
    EXPECT_EQ(m->locked.load(), 1);
    zoMutexUnlock(m);
    EXPECT_EQ(m->locked.load(), 0);
    zoMutexDestruct(m);
    EXPECT_TRUE(printer.lines().empty());
}

TEST(ZoMutex, RecursiveKindAndUnmonitor)
{
    ZoMutex *m = zoMutexWithTypeConstruct(ZO_MUTEX_RECURSIVE);
    zoMutexLock(m);
    EXPECT_EQ(zoMutexTrylock(m), 0);
    zoMutexUnlock(m);
    EXPECT_EQ(m->locked.load(), 0) << "a mark, not a count";
    zoMutexUnlock(m);

    EXPECT_EQ(zoMutexUnmonitor(m), 0);
    zoMutexLock(m);
    EXPECT_EQ(pollRounds(25), nullptr) << "off the list, never reported";
    zoMutexUnlock(m);
    EXPECT_EQ(zoMutexDestruct(m), 0);
    EXPECT_EQ(zoMutexDestruct(nullptr), 0);
}

TEST(ZoMutex, TimedWaitInThePastTimesOutLockedAndMarked)
{
    ZoMutex *m = zoMutexConstruct();
    ZoMutexCond *c = zoMutexCondConstruct();
    ASSERT_NE(c, nullptr);
    zoMutexLock(m);
    struct timespec past = {1, 0};
    EXPECT_EQ(zoMutexCondTimedWait(c, m, &past), 1);
    EXPECT_EQ(m->locked.load(), 1);
    EXPECT_EQ(zoMutexTrylock(m), -1) << "still held by this thread";
    zoMutexUnlock(m);
    zoMutexCondDestruct(c);
    zoMutexCondDestruct(nullptr);
    zoMutexDestruct(m);
}

TEST(ZoMutex, ConditionWakesAWaiter)
{
    ZoMutex *m = zoMutexConstruct();
    ZoMutexCond *c = zoMutexCondConstruct();
    bool ready = false;
    int woke = -1;
    std::thread waiter([&] {
        zoMutexLock(m);
        while (!ready) {
            struct timeval now;
            gettimeofday(&now, nullptr);
            struct timespec deadline = {now.tv_sec + 10, 0};
            woke = zoMutexCondTimedWait(c, m, &deadline);
            EXPECT_EQ(m->locked.load(), 1);
        }
        zoMutexUnlock(m);
    });
    zoMutexLock(m);
    ready = true;
    EXPECT_EQ(zoMutexCondSignal(c), 0);
    EXPECT_EQ(zoMutexCondBroadcast(c), 0);
    zoMutexUnlock(m);
    waiter.join();
    EXPECT_NE(woke, 2);
    zoMutexCondDestruct(c);
    zoMutexDestruct(m);
}

TEST(ZoMutex, ReadWriteLocks)
{
    CapturePrinter printer;
    zoRWLock *l = zoMutexRWConstruct();
    ASSERT_NE(l, nullptr);
    zoMutexReadLock(l);
    EXPECT_EQ(zoMutexTryReadLock(l), 0);
    std::atomic<int> write{0};
    std::thread other([&] { write = zoMutexTryWriteLock(l); });
    other.join();
    EXPECT_EQ(write.load(), -1);
    zoMutexRWUnlock(l);
    zoMutexRWUnlock(l);
    zoMutexWriteLock(l);
    std::thread reader([&] { write = zoMutexTryReadLock(l); });
    reader.join();
    EXPECT_EQ(write.load(), -1);
    zoMutexRWUnlock(l);
    EXPECT_EQ(zoMutexRWDestruct(l), 0);
    EXPECT_TRUE(printer.lines().empty());

    EXPECT_EQ(zoMutexRWDestruct(nullptr), 0);
    ASSERT_EQ(printer.lines().size(), 1u);
    EXPECT_EQ(printer.lines()[0].level, ZO_PRINTER_WARN);
    EXPECT_EQ(printer.texts()[0], "Duplicate RW mutex destructor avoided (FIXME)\n");
}

TEST(ZoMutexDeathTest, WaitWithoutTheLockIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZoMutex *m = zoMutexConstruct();
    ZoMutexCond *c = zoMutexCondConstruct();
    EXPECT_DEATH(zoMutexCondWait(c, m), "Mutex extected to be locked here");
    zoMutexCondDestruct(c);
    zoMutexDestruct(m);
}

} // namespace
