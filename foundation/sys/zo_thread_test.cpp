#include "foundation/sys/zo_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/base/wait_until.h"
#include "foundation/sys/sys_test_util.h"
#include "foundation/sys/zo_time.h"

namespace {

using namespace std::chrono_literals;

class ThreadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // What the sys module's start-up does.
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
    }
    void SetUp() override
    {
        unsetenv("QRM_THR_STK_SIZE");
        baseline = globalProcessThreadCount.load();
    }
    void TearDown() override { unsetenv("QRM_THR_STK_SIZE"); }
    int32_t added() const { return globalProcessThreadCount.load() - baseline; }

    int32_t baseline = 0;
};

struct Looper {
    std::atomic<int> phase{0};
    std::atomic<ZoThread *> self{nullptr};
    std::atomic<uintptr_t> slotAfterStop{1};
    std::atomic<bool> release{false};
    std::atomic<int> exits{0};
};

void loopUntilStopped(ZoThread *t, void *user)
{
    auto *s = static_cast<Looper *>(user);
    s->self = zoThreadSelf();
    s->phase = 1;
    while (zoThreadIsAlive(t)) {
        zoSleep(50);
    }
    s->slotAfterStop = t->userFunc.load();
    s->phase = 2;
    waitUntil([&] { return s->release.load(); }); // blocked after the stop
}

void countExit(ZoThread *, void *user)
{
    static_cast<Looper *>(user)->exits++;
}

TEST_F(ThreadTest, StopsByHandshakeAndWaitsForTheUserFunction)
{
    Looper s;
    ZoThread *t = zoThreadConstruct(loopUntilStopped, &s, "looper", countExit);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(added(), 1);
    EXPECT_STREQ(zoThreadGetName(t), "looper");
    ASSERT_TRUE(waitUntil([&] { return s.phase == 1; }));
    EXPECT_EQ(s.self.load(), t);
    EXPECT_EQ(t->userFunc.load(), reinterpret_cast<uintptr_t>(&loopUntilStopped));
    EXPECT_EQ(zoThreadIsAlive(t), 1);

    std::atomic<bool> destructed{false};
    std::thread stopper([&] {
        EXPECT_EQ(zoThreadDestruct(t), 0);
        destructed = true;
    });
    ASSERT_TRUE(waitUntil([&] { return s.phase == 2; }));
    EXPECT_EQ(s.slotAfterStop.load(), (uintptr_t)ZO_THREAD_STOP_ASKED);
    EXPECT_FALSE(destructed.load()); // the user function has not returned yet
    s.release = true;
    stopper.join();
    EXPECT_TRUE(destructed.load());
    EXPECT_EQ(s.exits.load(), 0); // a stopped thread runs no exit function
    EXPECT_EQ(added(), 0);
}

TEST_F(ThreadTest, ExitFunctionRunsWhenTheUserFunctionEndsByItself)
{
    struct Ender {
        std::atomic<int> exits{0};
        std::atomic<ZoThread *> selfInExit{nullptr};
    } s;
    ZoThread *t = zoThreadConstruct(
        [](ZoThread *, void *) {},
        &s, nullptr,
        [](ZoThread *, void *user) {
            auto *e = static_cast<Ender *>(user);
            e->selfInExit = zoThreadSelf();
            e->exits++;
        });
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(waitUntil([&] { return added() == 0; }));
    EXPECT_EQ(s.exits.load(), 1);
    EXPECT_EQ(s.selfInExit.load(), t); // still listed while its exit function runs
}

TEST_F(ThreadTest, NamesSelfAndRefusals)
{
    systest::CapturePrinter capture;
    EXPECT_EQ(zoThreadSelf(), nullptr); // the main thread has no record
    EXPECT_TRUE(pthread_equal(zoThreadIdSelf(), pthread_self()));
    EXPECT_EQ(zoThreadDestruct(nullptr), 0);
    EXPECT_EQ(zoThreadConstruct(nullptr, nullptr, nullptr, nullptr), nullptr);

    ZoMutex *listMutex = globalProcessThreadListMutex;
    globalProcessThreadListMutex = nullptr; // the sys module not started
    EXPECT_EQ(zoThreadConstruct(loopUntilStopped, nullptr, nullptr, nullptr), nullptr);
    globalProcessThreadListMutex = listMutex;
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"userFunc is NULL\n", " - zoMutexLock() failed\n"}));
    EXPECT_EQ(added(), 0);

    Looper s;
    ZoThread *t = zoThreadConstruct(loopUntilStopped, &s, nullptr, nullptr);
    EXPECT_STREQ(zoThreadGetName(t), "anonymous");
    s.release = true;
    EXPECT_EQ(zoThreadDestruct(t), 0);
}

TEST_F(ThreadTest, DestructingItselfIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            zoThreadConstruct([](ZoThread *t, void *) { zoThreadDestruct(t); }, nullptr, nullptr,
                              nullptr);
            std::this_thread::sleep_for(10s);
        },
        "thread is trying to kill itself");
}

// Stops asked at every moment: before the thread runs, while it runs, and
// while it ends by itself. No record may be freed twice or left behind, and
// every body runs at most once. Every other round lets the quick thread end
// by itself before the stop, so some bodies and exits must have run.
TEST_F(ThreadTest, StopRacesWithStartAndWithEndingByItself)
{
    struct Counts {
        std::atomic<int> loops{0};
        std::atomic<int> quicks{0};
        std::atomic<int> exits{0};
    } n;
    const auto countExit = [](ZoThread *, void *user) { static_cast<Counts *>(user)->exits++; };
    constexpr int rounds = 200;
    for (int i = 0; i < rounds; i++) {
        ZoThread *t = zoThreadConstruct(
            [](ZoThread *self, void *user) {
                static_cast<Counts *>(user)->loops++;
                while (zoThreadIsAlive(self)) {
                    zoSleep(10);
                }
            },
            &n, nullptr, countExit);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(zoThreadDestruct(t), 0);

        const int exitsBefore = n.exits.load();
        ZoThread *quick = zoThreadConstruct(
            [](ZoThread *, void *user) { static_cast<Counts *>(user)->quicks++; }, &n, nullptr,
            countExit);
        ASSERT_NE(quick, nullptr);
        if (i % 2 == 0) {
            ASSERT_TRUE(waitUntil([&] { return n.exits.load() > exitsBefore; }));
        }
        EXPECT_EQ(zoThreadDestruct(quick), 0);
    }
    ASSERT_TRUE(waitUntil([&] { return added() == 0; }));
    EXPECT_LE(n.loops.load(), rounds);
    EXPECT_LE(n.quicks.load(), rounds);
    EXPECT_GE(n.quicks.load(), rounds / 2);
    // Only threads that ended by themselves run their exit function: the
    // looping ones never do.
    EXPECT_LE(n.exits.load(), n.quicks.load());
    EXPECT_GE(n.exits.load(), rounds / 2);
}

size_t ownStackSize()
{
    pthread_attr_t attr;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

// Measures the stack of a thread started with the environment set to
// setting; 0 when the start is refused.
size_t stackOfAThreadStartedWith(const char *setting)
{
    if (setting != nullptr) {
        setenv("QRM_THR_STK_SIZE", setting, 1);
    } else {
        unsetenv("QRM_THR_STK_SIZE");
    }
    struct Probe {
        std::atomic<size_t> size{0};
    } p;
    ZoThread *t = zoThreadConstruct(
        [](ZoThread *, void *user) { static_cast<Probe *>(user)->size = ownStackSize(); }, &p,
        nullptr, nullptr);
    if (t == nullptr) {
        return 0;
    }
    waitUntil([&] { return p.size.load() != 0; });
    return p.size.load();
}

TEST_F(ThreadTest, StackSizeComesFromTheEnvironmentAtEveryStart)
{
    // glibc hands a new thread any cached stack of up to four times the size
    // asked for, so the sizes are measured in a fresh process, where no
    // earlier thread of this program has left a stack behind.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const size_t byDefault = stackOfAThreadStartedWith(nullptr);
            const size_t configured = stackOfAThreadStartedWith("2097152");
            waitUntil([&] { return added() == 0; });
#if !defined(__SANITIZE_THREAD__) // which gives threads stacks of its own choosing
            const bool asked = byDefault >= 256000u && byDefault < 256000u + 65536u &&
                               configured >= 2097152u && configured < 2097152u + 65536u;
#else
            const bool asked = byDefault != 0 && configured != 0;
#endif
            fprintf(stderr, "stacks: default %zu, configured %zu\n", byDefault, configured);
            std::_Exit(asked ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "stacks: ");

    systest::CapturePrinter capture(ZO_PRINTER_DEBUG);
    EXPECT_EQ(stackOfAThreadStartedWith("abc"), 0u); // not a number: 0, which is refused
    EXPECT_EQ(added(), 0);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "Failed to set thread size to 0. status:22,Invalid argument\n"}));
}

TEST_F(ThreadTest, BareDetachedThreads)
{
    systest::CapturePrinter capture(ZO_PRINTER_DEBUG);
    static std::atomic<int> ran{0};
    static int argument = 42;
    setenv("QRM_THR_STK_SIZE", "300000", 1);
    const pthread_t id = zoThreadConstructDetached(
        [](void *arg) -> void * {
            ran = *static_cast<int *>(arg);
            return nullptr;
        },
        &argument);
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(waitUntil([&] { return ran.load() == 42; }));
    setenv("QRM_THR_STK_SIZE", "12x", 1); // reads as 12: below the minimum
    EXPECT_EQ(zoThreadConstructDetached([](void *) -> void * { return nullptr; }, nullptr), 0u);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"Thread stack size is 300000\n", "Thread stack size is 12\n",
                                        "Failed to set thread size to 12. status:22,Invalid argument\n"}));
}

TEST_F(ThreadTest, CancelLeavesTheRecordListed)
{
    Looper s;
    ZoThread *t = zoThreadConstruct(
        [](ZoThread *self, void *user) {
            static_cast<Looper *>(user)->phase = 1;
            while (zoThreadIsAlive(self)) {
                zoSleep(1000); // a cancellation point
            }
        },
        &s, "cancelled", countExit);
    ASSERT_TRUE(waitUntil([&] { return s.phase == 1; }));
    EXPECT_EQ(zoThreadCancel(t), 0);
    EXPECT_EQ(added(), 1);
    EXPECT_EQ(s.exits.load(), 0);
}

} // namespace
