/*
 * Tests the handle police by stepping its polls on the test's own thread while the background loop
 * sleeps. The fixture starts the police, waits for the loop's first poll and builds one manager; a
 * test puts it under watch with onDeadlock, locks slots and counts polls against the reports
 * collected in Reports. The stop test alone lets the loop make the reporting poll, and the
 * callback then holds that poll open. Each test must unlock its slots before TearDown destroys the
 * handles and the manager.
 */
#include "mechs/handle_police.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/base/wait_until.h"
#include "mechs/debug_console.h"
#include "mechs/response_capture.h"

namespace {

using namespace std::chrono_literals;

// The arguments of one callback call, kept so that a test can compare them with what it gave to
// the watch and lock calls.
struct Report {
    ZoHandleMgr *mgr;
    void *user;
    ZoHandle handle;
    void *object;
};

// The vector has no lock. The tests that read it make their reporting polls on their own thread;
// in the stop test the loop's thread appends, and the test looks at the atomics alone.
struct Reports {
    std::vector<Report> seen;
    // For the stop test: the callback waits until it may return.
    std::atomic<bool> block{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> left{false};
};

// The user pointer is the Reports given at the watch call. When block is set, entered and left
// mark the two ends of the wait, so a test can tell a poll under way from a finished one. A
// release stays set, so a later call passes straight through.
void onDeadlock(ZoHandleMgr *mgr, void *user, ZoHandle handle, void *object)
{
    auto *r = static_cast<Reports *>(user);
    r->seen.push_back({mgr, user, handle, object});
    if (r->block.load()) {
        r->entered = true;
        while (!r->release.load()) {
            std::this_thread::sleep_for(100us);
        }
        r->left = true;
    }
}

// A running police whose loop has finished its first poll and now sleeps
// its 60 s, so the test steps the polls itself.
class HandlePoliceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        // Taken before the police starts: the tests expect one more thread while it runs, and
        // TearDown expects this number again.
        threadsBefore = globalProcessThreadCount.load();
        ASSERT_EQ(zoHandlePoliceInit(), 0);
        ZoHandlePolice *police = zoHandlePoliceGet();
        ASSERT_NE(police, nullptr);
        // Without this wait the loop's first poll could fall among the polls a test steps and
        // shift its count.
        ASSERT_TRUE(waitUntil([&] { return police->polls.load() >= 1; }));
        mgr = zoHandleMgrConstruct(4, ZO_HANDLE_SLOT_MUTEX | ZO_HANDLE_MGR_MUTEX);
        ASSERT_NE(mgr, nullptr);
    }
    void TearDown() override
    {
        // The police goes first, since a test may leave mgr under watch and a poll must not
        // inspect a manager that is being destroyed.
        zoHandlePoliceShutdown();
        EXPECT_EQ(zoHandlePoliceGet(), nullptr);
        EXPECT_EQ(globalProcessThreadCount.load(), threadsBefore);
        ZoHandleIterator *it = zoHandleIteratorConstruct(mgr);
        // Handles are gathered before any is destroyed, so the iterator does not walk slots that
        // are going away. A handle of 0 ends the walk.
        std::vector<ZoHandle> live;
        for (ZoHandle h; (h = zoHandleIteratorNext(it, nullptr)) != 0;) {
            live.push_back(h);
        }
        zoHandleIteratorDestruct(it);
        for (ZoHandle h : live) {
            zoHandleDestruct(mgr, h);
        }
        zoHandleMgrDestruct(mgr);
    }

    int32_t threadsBefore = 0;
    ZoHandleMgr *mgr = nullptr;
    Reports reports;
    int objects[3] = {};
};

TEST_F(HandlePoliceTest, SecondStartStartsNoThread)
{
    const int32_t threads = globalProcessThreadCount.load();
    // SetUp has already made the first start, hence the one extra thread.
    EXPECT_EQ(threads, threadsBefore + 1);
    EXPECT_EQ(zoHandlePoliceInit(), 0);
    EXPECT_EQ(globalProcessThreadCount.load(), threads);
}

TEST_F(HandlePoliceTest, StuckSlotReportedAtSeventhPollThenAtEveryPoll)
{
    TraceCapture capture;
    LevelScope level(mechsLinkSupport_level, ZO_PRINTER_NOTICE);
    ASSERT_EQ(zoHandlePoliceWatchHandleMgr(mgr, onDeadlock, "testHandleMgr", &reports), 0);

    // Three slots for three cases: stuck stays locked, busy is unlocked and relocked after each of
    // the first six polls, idle is not locked at all.
    const ZoHandle stuck = zoHandleConstruct(mgr, &objects[0]);
    const ZoHandle busy = zoHandleConstruct(mgr, &objects[1]);
    const ZoHandle idle = zoHandleConstruct(mgr, &objects[2]);
    ASSERT_NE(idle, 0u);
    ASSERT_EQ(zoHandleLock(mgr, stuck), &objects[0]);
    ASSERT_EQ(zoHandleLock(mgr, busy), &objects[1]);

    for (int poll = 1; poll <= 6; poll++) {
        EXPECT_EQ(zoHandlePolicePoll(), 0) << "poll " << poll;
        // A slot that is unlocked and locked again between polls starts
        // over: it is never found locked six times in a row.
        ASSERT_EQ(zoHandleUnlock(mgr, busy), 0);
        ASSERT_EQ(zoHandleLock(mgr, busy), &objects[1]);
    }
    EXPECT_TRUE(reports.seen.empty());
    EXPECT_FALSE(capture.contains("Handle deadlock detected"));

    // The seventh poll. The result of 1 stands for stuck alone, as busy was relocked after the
    // sixth poll and is found locked here for the first time since.
    EXPECT_EQ(zoHandlePolicePoll(), 1);
    ASSERT_EQ(reports.seen.size(), 1u);
    EXPECT_EQ(reports.seen[0].mgr, mgr);
    EXPECT_EQ(reports.seen[0].user, &reports);
    EXPECT_EQ(reports.seen[0].handle, stuck);
    EXPECT_EQ(reports.seen[0].object, &objects[0]);
    EXPECT_TRUE(capture.contains("Handle deadlock detected in testHandleMgr\n"));

    EXPECT_EQ(zoHandlePolicePoll(), 1);
    EXPECT_EQ(reports.seen.size(), 2u);

    // Unlocking ends the reports.
    ASSERT_EQ(zoHandleUnlock(mgr, stuck), 0);
    // The ninth poll. By now busy has been found locked three times in a row, still below six, so
    // nothing is reported.
    EXPECT_EQ(zoHandlePolicePoll(), 0);
    EXPECT_EQ(reports.seen.size(), 2u);
    ASSERT_EQ(zoHandleUnlock(mgr, busy), 0);
}

TEST_F(HandlePoliceTest, ForgottenManagerIsNoLongerWatched)
{
    ZoHandleMgr *other = zoHandleMgrConstruct(2, ZO_HANDLE_SLOT_MUTEX);
    ASSERT_NE(other, nullptr);
    // Forgetting a manager that was never watched changes nothing.
    ASSERT_EQ(zoHandlePoliceWatchHandleMgr(mgr, onDeadlock, "watched", &reports), 0);
    zoHandlePoliceForgetHandleMgr(other);
    const ZoHandle h = zoHandleConstruct(mgr, &objects[0]);
    ASSERT_EQ(zoHandleLock(mgr, h), &objects[0]);
    // Seven polls give exactly one report, which also shows that forgetting the other manager left
    // this one under watch.
    for (int poll = 0; poll < 7; poll++) {
        zoHandlePolicePoll();
    }
    EXPECT_EQ(reports.seen.size(), 1u);

    zoHandlePoliceForgetHandleMgr(mgr);
    // The slot is still locked and would be reported at this eighth poll; the 0 comes from the
    // manager being forgotten.
    EXPECT_EQ(zoHandlePolicePoll(), 0);
    EXPECT_EQ(reports.seen.size(), 1u);
    ASSERT_EQ(zoHandleUnlock(mgr, h), 0);
    zoHandleMgrDestruct(other);
}

TEST_F(HandlePoliceTest, StopWaitsForThePollUnderWay)
{
    ASSERT_EQ(zoHandlePoliceWatchHandleMgr(mgr, onDeadlock, "blocking", &reports), 0);
    const ZoHandle h = zoHandleConstruct(mgr, &objects[0]);
    ASSERT_EQ(zoHandleLock(mgr, h), &objects[0]);
    for (int poll = 0; poll < 6; poll++) {
        ASSERT_EQ(zoHandlePolicePoll(), 0);
    }
    // The loop's next poll reports the slot, and its callback holds the
    // poll open until released.
    reports.block = true;
    // A period of 0 ends the loop's 60 s sleep, so the seventh poll runs on the loop's thread and
    // not here.
    zoHandlePoliceSetPeriod(0);
    ASSERT_TRUE(waitUntil([&] { return reports.entered.load(); }));
    EXPECT_EQ(zoHandlePoliceInPoll.load(), 1);

    std::atomic<bool> stopped{false};
    std::atomic<bool> pollFinishedFirst{false};
    std::thread stopper([&] {
        zoHandlePoliceCancel();
        // Read right after the cancel returns: it is true only if the callback had left its wait
        // by then.
        pollFinishedFirst = reports.left.load();
        stopped = true;
    });
    // Gives the stopper time to reach the cancel, which must still be waiting because the callback
    // has not been released.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stopped.load());
    reports.release = true;
    stopper.join();
    EXPECT_TRUE(pollFinishedFirst.load());
    EXPECT_EQ(zoHandlePoliceInPoll.load(), 0);
    EXPECT_EQ(zoHandlePoliceGet()->thread, nullptr);
    EXPECT_EQ(globalProcessThreadCount.load(), threadsBefore);
    ASSERT_EQ(zoHandleUnlock(mgr, h), 0);
}

TEST_F(HandlePoliceTest, ConsoleModules)
{
    ZoCmdTable *table = zoDebugConsoleGetCmdTable();
    ASSERT_NE(table, nullptr);
    ResponseCapture console;
    std::atomic<int32_t> *watchdog = zoMutexSuperWatchdog();
    // The threshold is read through a pointer that does not belong to the fixture, so the old
    // value is put back below.
    const int32_t saved = watchdog->load();

    EXPECT_EQ(console.run(table, "set handle timeout 3"), 0);
    EXPECT_EQ(zoHandlePoliceGet()->handleTimeout, 3);
    EXPECT_EQ(console.run(table, "set mutex watchdog 7"), 0);
    EXPECT_EQ(watchdog->load(), 7);
    EXPECT_EQ(console.pieces.at(0), " mutex:watchdog  " + std::to_string(saved) + " -->> 7\n");
    EXPECT_EQ(console.run(table, "get mutex watchdog"), 0);
    // A prefix check, because the text after "@ " is an address that differs between runs.
    EXPECT_EQ(console.pieces.at(0).rfind(" mutex:watchdog  == 7,0x7 @ ", 0), 0u);
    watchdog->store(saved);

    // A mutex is shown only when the address is one; anything else is
    // looked up, never read.
    char address[32];
    snprintf(address, sizeof(address), "%#lx", reinterpret_cast<unsigned long>(mgr->mutex));
    EXPECT_EQ(console.run(table, std::string("get mutex backtrace ") + address), 0);
    EXPECT_EQ(console.pieces.at(0).rfind(" Mutex:", 0), 0u);
    EXPECT_NE(console.run(table, "get mutex backtrace 0x10"), 0);
    EXPECT_EQ(console.pieces.at(0), "This 00000010 is not a mutex.\n");
    EXPECT_NE(console.run(table, "get mutex backtrace"), 0);
    EXPECT_EQ(console.pieces.at(0), "Mutex address expected\n");
    // A word that is no number gets the same answer as a missing address.
    EXPECT_NE(console.run(table, "get mutex backtrace mutex"), 0);
    EXPECT_EQ(console.pieces.at(0), "Mutex address expected\n");

    // The modules leave with the police.
    zoHandlePoliceShutdown();
    EXPECT_NE(console.run(table, "set handle timeout 4"), 0);
    // The table fetched before the shutdown is used again here: a fresh start must register the
    // modules in it anew.
    EXPECT_EQ(zoHandlePoliceInit(), 0);
    EXPECT_EQ(console.run(table, "get handle timeout"), 0);
}

} // namespace
