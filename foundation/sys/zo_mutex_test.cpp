/*
 * Tests the lock wrappers and the watched list through their public calls, playing the watchdog by
 * polling in a loop instead of waiting for time to pass. Traces are caught by a CapturePrinter and
 * console output by Pieces, so exact texts can be compared. The list and its threshold are shared
 * by the whole process, so a test that changes the threshold puts 20 back and unlocks what it
 * locked.
 */
#include "foundation/sys/zo_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "foundation/sys/sys_test_util.h"

using systest::CapturePrinter;

namespace {

// Must match the module's own format: at least eight hex digits, zero-padded, so 0x1234 becomes
// 00001234 and longer addresses appear whole.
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
    // Each poll clears found first, so the result is that of the last round only; a report in an
    // earlier round shows up in the captured traces.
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
    // Twenty rounds bring the counter to 20, which is not above the threshold of 20; the next one
    // makes it 21 and reports.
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
    // Starts as a non-null pointer, so the null below proves that the poll clears it even when
    // switched off.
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
    // 1 is no result of zoMutexTrylock, so -1 shows that the other thread ran and was refused.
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
    // The same thread gets the lock a second time, so two unlocks are needed, although the first
    // already clears the mark.
    EXPECT_EQ(zoMutexTrylock(m), 0);
    zoMutexUnlock(m);
    EXPECT_EQ(m->locked.load(), 0) << "a mark, not a count";
    zoMutexUnlock(m);

    EXPECT_EQ(zoMutexUnmonitor(m), 0);
    zoMutexLock(m);
    // 25 rounds are more than the 21 that would report a mutex still on the list.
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
    // One second after the epoch, so the deadline has long passed and the wait returns at once
    // without a signal.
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
        // The loop absorbs spurious wakes, and ready is read and written only under the mutex. The
        // 10-second deadline keeps a lost wake from hanging the test.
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
    // If the main thread locks first, the waiter finds ready set and does not wait, leaving woke
    // at -1; so only the failure value is ruled out.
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
    // Two read holds were taken above, so two unlocks must come before the write lock, or this
    // thread would block on itself.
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

struct Pieces {
    std::vector<std::string> pieces;
    char buffer[256];
    // The response points back to this object and into its buffer, so a Pieces must not be copied
    // or moved. The collector copies each piece into a string, as the buffer is reused.
    ZoDebugResponse response{collect, this, sizeof(buffer), buffer};
    static int collect(ZoDebugResponse *r)
    {
        static_cast<Pieces *>(r->user)->pieces.push_back(r->buffer);
        return 0;
    }
};

// Builds the command line the handler expects. Without a mode argc is 2, so the null in argv[2] is
// not read.
int report(Pieces &out, const char *mode)
{
    char w0[] = "mutex", w1[] = "info";
    char *argv[] = {w0, w1, const_cast<char *>(mode), nullptr};
    return zoMutexSuperReport(nullptr, mode != nullptr ? 3 : 2, argv, &out.response);
}

TEST(ZoMutex, ReportModes)
{
    ZoMutex *a = zoMutexConstruct(); // older
    ZoMutex *b = zoMutexConstruct(); // newer: listed first
    zoMutexLock(a);
    Pieces baseline;
    ASSERT_EQ(report(baseline, nullptr), 0);
    ASSERT_EQ(baseline.pieces.size(), 1u);
    int total = 0, locked = 0, tooLong = 0;
    ASSERT_EQ(sscanf(baseline.pieces[0].c_str(),
                     "  Mutex Report: Total:%d Locked:%d LockedTooLong:%d\n", &total, &locked,
                     &tooLong),
              3);
    // Other mutexes of the process may be on the list, so the total is only bounded from below,
    // and later sizes are worked out from it.
    EXPECT_GE(total, 2);
    EXPECT_EQ(locked, 1);
    EXPECT_EQ(tooLong, 0);

    Pieces unknown;
    report(unknown, "everything");
    EXPECT_EQ(unknown.pieces, baseline.pieces);

    Pieces all;
    report(all, "all");
    ASSERT_EQ(all.pieces.size(), static_cast<size_t>(total) + 1);
    EXPECT_EQ(all.pieces[0], " 1 Mutex:" + address(b) + " lk:0 dog:0\n");
    EXPECT_EQ(all.pieces[1], " 2 Mutex:" + address(a) + " lk:1 dog:0\n");

    Pieces lockedOnly;
    report(lockedOnly, "locked");
    // The older mutex keeps its number 2 although it is the only one listed, and its piece has no
    // newline, unlike in the full listing.
    EXPECT_EQ(lockedOnly.pieces, (std::vector<std::string>{" 2 Mutex:" + address(a) +
                                                               " lk:1 dog:0",
                                                           baseline.pieces[0]}));

    CapturePrinter printer;
    // 21 rounds are the fewest that count as too long; the printer above catches the trace of the
    // last one.
    pollRounds(21);
    Pieces dog;
    report(dog, "dog");
    ASSERT_EQ(dog.pieces.size(), 2u);
    EXPECT_EQ(dog.pieces[0], " 2 Mutex:" + address(a) + " lk:1 dog:21");
    EXPECT_NE(dog.pieces[1].find("Locked:1 LockedTooLong:1\n"), std::string::npos);

    zoMutexSuperWatchdog()->store(0);
    Pieces off;
    EXPECT_EQ(report(off, "all"), 0);
    EXPECT_TRUE(off.pieces.empty());
    zoMutexSuperWatchdog()->store(20);

    zoMutexUnlock(a);
    zoMutexDestruct(a);
    zoMutexDestruct(b);
}

TEST(ZoMutex, DisplayKnowsWatchedMutexesOnly)
{
    ZoMutex *m = zoMutexConstruct();
    Pieces found;
    EXPECT_EQ(zoMutexDisplay(m, 0, nullptr, &found.response), 0);
    EXPECT_EQ(found.pieces, std::vector<std::string>{" Mutex:" + address(m) + " "});
    // A plain int is enough, since an address that matches no payload is not read.
    int notOne = 0;
    Pieces missing;
    EXPECT_EQ(zoMutexDisplay(&notOne, 0, nullptr, &missing.response), -1);
    EXPECT_EQ(missing.pieces,
              std::vector<std::string>{"This " + address(&notOne) + " is not a mutex.\n"});
    zoMutexDestruct(m);
}

TEST(ZoMutexDeathTest, FirstMutexesMadeTogetherAreAllWatched)
{
    // A fresh process, so that these are the first mutexes it ever makes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto firstMutexes = [] {
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        ZoMutex *made[kThreads] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                // Spins until all eight threads have arrived, so that their constructions, and
                // with them the first set-up of the list, collide as closely as possible.
                while (ready.load() < kThreads) {
                }
                made[i] = zoMutexConstruct();
            });
        }
        for (auto &t : threads) {
            t.join();
        }
        int watched = 0;
        for (ZoMutex *m : made) {
            Pieces found;
            watched += m != nullptr && zoMutexDisplay(m, 0, nullptr, &found.response) == 0;
        }
        ZoMutex *last = zoMutexConstruct();
        zoMutexLock(last);
        const int lockWorks = zoMutexUnlock(last) == 0;
        // Ends the child at once with the verdict as its exit code: 0 only if all eight mutexes
        // were found on the list.
        std::_Exit(watched == kThreads && lockWorks ? 0 : 1);
    };
    EXPECT_EXIT(firstMutexes(), testing::ExitedWithCode(0), "");
}

TEST(ZoMutexDeathTest, WaitWithoutTheLockIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZoMutex *m = zoMutexConstruct();
    ZoMutexCond *c = zoMutexCondConstruct();
    // The fresh mutex has no mark, so the check before the wait ends the child. The parent's mutex
    // and condition are untouched and can be destroyed normally.
    EXPECT_DEATH(zoMutexCondWait(c, m), "Mutex extected to be locked here");
    zoMutexCondDestruct(c);
    zoMutexDestruct(m);
}

} // namespace
