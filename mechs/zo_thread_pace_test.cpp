/*
 * Drives the pacer with real threads and checks its three counts after each stage, then tries the
 * util command table once. Where the order of events matters, a test polls until the pacer reports
 * the expected number of waiters before it goes on, so the outcome does not hang on thread
 * scheduling. A place belongs to no particular thread, so the main thread often exits on behalf of
 * a joined one. Every place has to be given back before a pacer can be destroyed.
 */
#include "mechs/zo_thread_pace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/base/wait_until.h"
#include "mechs/util_cmd_table.h"

using namespace std::chrono_literals;

namespace
{

// Lets one comparison check all three counts, which zoThreadPaceGetInfo reads under a single lock.
struct Info {
    uint32_t maximum, admitted, waiting;
    bool operator==(const Info &o) const
    {
        return maximum == o.maximum && admitted == o.admitted && waiting == o.waiting;
    }
};

Info info(ZoThreadPace *p)
{
    Info i{};
    zoThreadPaceGetInfo(p, &i.maximum, &i.admitted, &i.waiting);
    return i;
}

// Waits, at most 10 s, until the pacer has that many waiters.
bool waitForWaiting(ZoThreadPace *p, uint32_t waiting)
{
    return waitUntil([&] { return info(p).waiting == waiting; });
}

} // namespace

TEST(ZoThreadPace, HandOverKeepsTheRunningCount)
{
    ZoThreadPace *p = zoThreadPaceConstruct(2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(zoThreadPaceEnter(p, 0), 1);
    EXPECT_EQ(zoThreadPaceEnter(p, 0), 1);
    EXPECT_EQ(zoThreadPaceEnter(p, 0), 0);
    EXPECT_EQ(info(p), (Info{2, 2, 0}));

    // zoThreadPaceEnter does not return -1, so that value means the thread is still inside the
    // call.
    std::atomic<int> third{-1};
    std::thread t([&] { third = zoThreadPaceEnter(p, 30); });
    // Once the count reads 1 the entry is on the list, so the exit below finds it whether or not
    // its thread is asleep yet.
    ASSERT_TRUE(waitForWaiting(p, 1));
    EXPECT_EQ(third.load(), -1);
    EXPECT_EQ(zoThreadPaceExit(p), 0); // the place passes to the waiter
    t.join();
    EXPECT_EQ(third.load(), 1);
    EXPECT_EQ(info(p), (Info{2, 2, 0}));

    // Destroying with threads admitted fails and keeps the pacer.
    {
        LevelScope level(mechsLinkSupport_level, ZO_PRINTER_WARN);
        TraceCapture capture;
        EXPECT_EQ(zoThreadPaceDestruct(p), -1);
        ASSERT_EQ(capture.lines.size(), 1u);
        // Only the start of the text is compared, because the file path and line number that
        // follow depend on the build and on edits.
        EXPECT_EQ(capture.lines[0].text.rfind("Validate failed for expression "
                                              "(pacer->scheduledThreads == 0), at file ",
                                              0),
                  0u);
    }
    EXPECT_EQ(zoThreadPaceSetMaxThreads(p, 5), 2u);
    EXPECT_EQ(info(p), (Info{5, 2, 0}));
    // Two exits for the two places still held: one taken by this thread, one passed on to the
    // joined thread.
    zoThreadPaceExit(p);
    zoThreadPaceExit(p);
    EXPECT_EQ(info(p), (Info{5, 0, 0}));
    EXPECT_EQ(zoThreadPaceDestruct(p), 0);
}

TEST(ZoThreadPace, WaitersAreAdmittedFirstComeFirstServed)
{
    ZoThreadPace *p = zoThreadPaceConstruct(1);
    ASSERT_EQ(zoThreadPaceEnter(p, 0), 1);
    std::mutex orderLock;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++) {
        waiters.emplace_back([&, i] {
            ASSERT_EQ(zoThreadPaceEnter(p, 60), 1);
            std::lock_guard<std::mutex> g(orderLock);
            order.push_back(i);
        });
        // The next thread starts only after this one is queued, which fixes the arrival order as
        // 0, 1, 2.
        ASSERT_TRUE(waitForWaiting(p, static_cast<uint32_t>(i + 1)));
    }
    // Each exit admits exactly the oldest waiter.
    for (int admitted = 1; admitted <= 3; admitted++) {
        // The first call gives up this thread's own place; the later ones act for the waiter just
        // admitted, as the waiters never exit themselves.
        zoThreadPaceExit(p);
        // Without this pause two woken threads could race for orderLock and record themselves in
        // the wrong order, even though the pacer woke them correctly.
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> g(orderLock);
            return static_cast<int>(order.size()) == admitted;
        }));
        EXPECT_EQ(info(p).admitted, 1u);
    }
    for (auto &t : waiters) {
        t.join();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(info(p), (Info{1, 1, 0}));
    // Gives back the place that the last waiter still holds.
    zoThreadPaceExit(p);
    EXPECT_EQ(zoThreadPaceDestruct(p), 0);
}

// A wait that runs out: admitted when a place has become free meanwhile (the
// maximum was raised, which wakes nobody), else not admitted. The raised
// pacer's wait is long enough that a loaded machine still sees it waiting
// before it runs out.
TEST(ZoThreadPace, WaitRunsOut)
{
    LevelScope level(mechsLinkSupport_level, ZO_PRINTER_WARN);
    TraceCapture capture;
    ZoThreadPace *raised = zoThreadPaceConstruct(1);
    ZoThreadPace *full = zoThreadPaceConstruct(1);
    ASSERT_EQ(zoThreadPaceEnter(raised, 0), 1);
    ASSERT_EQ(zoThreadPaceEnter(full, 0), 1);
    std::atomic<int> fromRaised{-1};
    std::atomic<int> fromFull{-1};
    std::thread a([&] { fromRaised = zoThreadPaceEnter(raised, 5); });
    std::thread b([&] { fromFull = zoThreadPaceEnter(full, 1); });
    ASSERT_TRUE(waitForWaiting(raised, 1));
    // The waiter sleeps on until its deadline and then finds 1 < 2, so it counts itself in.
    zoThreadPaceSetMaxThreads(raised, 2);
    a.join();
    b.join();
    EXPECT_EQ(fromRaised.load(), 1);
    EXPECT_EQ(fromFull.load(), 0);
    EXPECT_EQ(info(raised), (Info{2, 2, 0}));
    EXPECT_EQ(info(full), (Info{1, 1, 0}));
    // Only the raised pacer leaves a trace; a wait that runs out on a full pacer is silent.
    EXPECT_EQ(capture.texts(), std::vector<std::string>{
                                   "We dropped a wakeup signal, timeout activated the thread\n"});
    // The raised pacer is listed twice because two threads were admitted to it, the full one once.
    for (ZoThreadPace *p : {raised, raised, full}) {
        zoThreadPaceExit(p);
    }
    EXPECT_EQ(zoThreadPaceDestruct(raised), 0);
    EXPECT_EQ(zoThreadPaceDestruct(full), 0);
}

// Timeouts racing with exits (whole-second deadlines end together at each
// second): no deadlock, no place lost or counted twice.
TEST(ZoThreadPace, TimeoutsRacingWithExits)
{
    LevelScope level(mechsLinkSupport_level, ZO_PRINTER_NOTICE);
    ZoThreadPace *p = zoThreadPaceConstruct(2);
    std::atomic<int> inside{0};
    std::atomic<int> tooMany{0};
    // Longer than a second, so the run crosses at least one whole-second deadline.
    auto end = std::chrono::steady_clock::now() + 1500ms;
    std::vector<std::thread> threads;
    // Eight threads for two places keep the queue in use, so exits and timeouts meet often.
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&] {
            while (std::chrono::steady_clock::now() < end) {
                if (zoThreadPaceEnter(p, 1) == 1) {
                    // Counted apart from the pacer's own figures, so an admission too many shows
                    // up as a 3 here even if the pacer's count looks right.
                    if (++inside > 2) {
                        tooMany++;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    // Has to come before the exit: a thread handed the place could otherwise add
                    // itself first and make a false 3.
                    inside--;
                    zoThreadPaceExit(p);
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(tooMany.load(), 0);
    // A place lost in a race would leave the admitted count above 0 once all threads are done.
    EXPECT_EQ(info(p), (Info{2, 0, 0}));
    EXPECT_EQ(zoThreadPaceDestruct(p), 0);
}

TEST(ZoUtilityCommandTbl, OneTableWithTheIntrinsicCommands)
{
    ZoCmdTable *table = zoUtilityCommandTbl();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(zoUtilityCommandTbl(), table);
    EXPECT_STREQ(table->name, "util");
    std::string out;
    ZoDebugResponse response{};
    char buffer[512];
    response.buffer = buffer;
    response.bufferSize = sizeof(buffer);
    response.user = &out;
    // The lambda captures nothing and reaches the string through the response's user pointer. It
    // appends the buffer as NUL-terminated text.
    response.flush = [](ZoDebugResponse *r) {
        static_cast<std::string *>(r->user)->append(r->buffer);
        return 0;
    };
    char line[] = "echo hello";
    EXPECT_EQ(zoCmdTableProcessLine(table, line, &response), 0);
    // Searches for the word instead of comparing the whole output, so other text around it does
    // not matter.
    EXPECT_NE(out.find("hello"), std::string::npos);
}
