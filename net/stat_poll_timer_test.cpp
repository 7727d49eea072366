/*
 * Drives the statistics poll through an event timer group whose clock the tests set by hand, so
 * nothing waits for real time. Each test starts the poll on the fixture's view, moves the group to
 * chosen microsecond times, and checks trace lines or the next expiry. The tree outlives a single
 * call, so teardown shuts it down between tests.
 */
#include "net/stat_poll_timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "mechs/stat_console.h"

namespace
{

constexpr BvEventTime SEC = 1000000;

class StatPollTimerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        group = bvEventTimerGroupConstruct(nullptr, 0, 0);
        ASSERT_NE(group, nullptr);
        view = bvStatTimerGroupView(group);
    }
    void TearDown() override
    {
        // The tree's poll timer lives in the group, so the tree must go first.
        zoStatisticsShutdown();
        bvEventTimerGroupDestruct(group);
    }

    LevelScope level{mechsLinkSupport_level, ZO_PRINTER_WARN};
    BvEventTimerGroup *group = nullptr;
    ZoStatTimerGroup view{};
    ZoStatistic dog{};
};

TEST_F(StatPollTimerTest, WatchdogReportsAtTheThirdPollOfTheGroup)
{
    ASSERT_EQ(zoStatisticsStartTimer(&view), 0);
    EXPECT_EQ(bvEventTimerGroupNextExpires(group), 5 * SEC);
    zoStatisticSetValue(&dog, 1, 12);
    ZoStatNode *node = zoStatisticAttach(zoStatisticMkPath(nullptr, "devbroker"), zoStatParent,
                                         "alive", 0, 0, zoStatWatchdog, &dog);
    ASSERT_NE(node, nullptr);
    node->flags = ZO_STAT_FLAG_WATCH;

    TraceCapture capture;
    // With a limit of 12, the polls at 5 s and 10 s stay silent; the one at 15 s reports.
    bvEventTimerGroupProcessTimers(group, 5 * SEC);
    bvEventTimerGroupProcessTimers(group, 10 * SEC);
    EXPECT_TRUE(capture.lines.empty());
    bvEventTimerGroupProcessTimers(group, 15 * SEC);
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"Stat watchdog timeout 15 > 12 : devbroker.alive\n"});
    EXPECT_EQ(bvEventTimerGroupNextExpires(group), 20 * SEC);
}

TEST_F(StatPollTimerTest, ConsoleRearmsThePollWithANewPeriod)
{
    ASSERT_EQ(zoStatisticsStartTimer(&view), 0);
    ZoStatisticsUserData *userdata = zoStatisticsGetUserData();
    ASSERT_EQ(userdata, nullptr); // a bare tree has no console context

    zoStatisticMkPath(nullptr, "io"); // a tree made by a publisher has one
    // Drops the bare tree left by the first timer start, so the next path creates a new one.
    zoStatisticsShutdown();
    zoStatisticMkPath(nullptr, "io");
    ASSERT_EQ(zoStatisticsStartTimer(&view), 0);
    userdata = zoStatisticsGetUserData();
    ASSERT_NE(userdata, nullptr);

    char block[256];
    ZoDebugResponse response = {[](ZoDebugResponse *) { return 0; }, nullptr, sizeof(block), block};
    char w0[] = "stats", w1[] = "timer", w2[] = "10", zero[] = "0";
    char *argv[] = {w0, w1, w2, nullptr};
    // The new period counts from the group's current time: 2 s + 10 s = 12 s.
    bvEventTimerGroupSetNow(group, 2 * SEC);
    EXPECT_EQ(zoStatisticsTimerSet(userdata, 3, argv, &response), 0);
    EXPECT_EQ(bvEventTimerGroupNextExpires(group), 12 * SEC);
    // A period of zero leaves no timer pending.
    argv[2] = zero;
    EXPECT_EQ(zoStatisticsTimerSet(userdata, 3, argv, &response), 0);
    EXPECT_EQ(bvEventTimerGroupNextExpires(group), BV_EVENT_TIME_NEVER);
}

} // namespace
