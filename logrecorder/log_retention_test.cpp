/*
 * Tests the retention cut-off arithmetic, the commands that delete old day directories, the timer
 * callback and the path-size sum. The command tests create day directories, change the settings,
 * send a command through the fixture, then check both the reply text and which directories are
 * left. State carries over within a test, so the steps depend on their order: a later refusal is
 * meaningful only because a day that could be deleted is still there. The time tests pin the
 * process-wide TZ variable, so they must not overlap other local-time work.
 */
#include "logrecorder/log_retention.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "logrecorder/log_archive.h"
#include "logrecorder/log_jobs_test_util.h"
#include "net/bv_event_timer.h"

using namespace logjobstest;

namespace
{

namespace fs = std::filesystem;

// A time zone for one test, without any zone database.
class TzScope {
public:
    explicit TzScope(const char *tz)
    {
        // The old value is copied into a string before setenv, because the pointer from getenv may
        // not survive a change of the environment.
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TzScope()
    {
        // An unset TZ means the system's default zone while an empty one means UTC, so the two
        // cases are restored differently.
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

time_t localTime(int year, int month, int day, int hour, int minute)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // A negative value makes mktime work out itself whether daylight saving applies.
    t.tm_isdst = -1;
    return mktime(&t);
}

uint64_t findSum(const std::string &path)
{
    // Gives an independent reference: find does not follow links by default, and %s prints a
    // link's own size. The path sits in single quotes, so it must not contain one.
    FILE *p = popen(("find '" + path + "' ! -type d -printf '%s\\n'").c_str(), "r");
    uint64_t sum = 0;
    unsigned long long v = 0;
    while (p != nullptr && fscanf(p, "%llu", &v) == 1) {
        sum += v;
    }
    if (p != nullptr) {
        pclose(p);
    }
    return sum;
}

using LogRetention = LogJobs;

TEST_F(LogRetention, DurationUntilRunAtInLocalTime)
{
    // POSIX zone strings count west as positive, so this is one hour ahead of UTC, with no
    // daylight saving rule to shorten or lengthen a day.
    TzScope tz("CET-1");
    EXPECT_EQ(retentionSecondsFrom(localTime(2008, 3, 20, 1, 0), 230), 5400u);
    // A run time equal to now counts as passed, which gives a full day and not 0.
    EXPECT_EQ(retentionSecondsFrom(localTime(2008, 3, 20, 2, 30), 230), 86400u);
    // From 03:00 to 02:30 the next day is 23.5 hours, 84600 seconds.
    EXPECT_EQ(retentionSecondsFrom(localTime(2008, 3, 20, 3, 0), 230), 84600u);
    char out[32];
    ASSERT_EQ(retentionEndDate(localTime(2008, 3, 20, 12, 0), 15, out, sizeof out), 0);
    EXPECT_STREQ(out, "20080305");
    // Local, not UTC: 00:30 CET on the 20th is still the 19th in UTC.
    ASSERT_EQ(retentionEndDate(localTime(2008, 3, 20, 0, 30), 1, out, sizeof out), 0);
    // One day back from the local 20th; counting from the UTC day would give 20080318.
    EXPECT_STREQ(out, "20080319");
    EXPECT_EQ(retentionEndDate(localTime(2008, 3, 20, 12, 0), 0, out, sizeof out), -1);
    // 20 March 2008 is day 13958 since the epoch, so 20000 days reach before it.
    EXPECT_EQ(retentionEndDate(localTime(2008, 3, 20, 12, 0), 20000, out, sizeof out), -1);
}

TEST_F(LogRetention, ExecOnlineRetentionRemovesTheDaysBeforeTheCut)
{
    makeDay(20080301);
    makeDay(20080302);
    makeDay(today_);
    settings([](LogManagerSettings &s) {
        s.actionOnLog = 1;
        s.daysToRetain = 3;
    });
    EXPECT_EQ(command("execOnlineRetention")->status(), "success");
    EXPECT_FALSE(exists(dayPath(20080301)));
    EXPECT_FALSE(exists(dayPath(20080302)));
    EXPECT_TRUE(exists(dayPath(today_)));

    // This day is old enough to be removed, so its survival at the end shows that none of the
    // three refused requests deleted anything.
    makeDay(20080303);
    settings([](LogManagerSettings &s) { s.daysToRetain = 0; });
    EXPECT_EQ(command("execOnlineRetention")->status(),
              "invalid value set for number of days to retain logs it's 0\n check devSvr error logs for details\n");
    settings([](LogManagerSettings &s) {
        s.daysToRetain = 3;
        s.actionOnLog = 2;
    });
    EXPECT_EQ(command("execOnlineRetention")->status(), "malformed request, request type is NULL");
    // The action is still 2 here, so this reply also shows that the disabled switch is checked
    // before the action.
    settings([](LogManagerSettings &s) { s.enable_ORP = 0; });
    EXPECT_EQ(command("execOnlineRetention")->status(),
              "Online Retention is disabled in setting, no request will be processed\n");
    EXPECT_TRUE(exists(dayPath(20080303)));
}

TEST_F(LogRetention, TimerSendsTheRequestToTheLogManagerService)
{
    Recorder logDbRequestServer;
    ASSERT_EQ(syncCmdHandlerRegister(gui_.csp, 0, "logDbRequestServer", &logDbRequestServer, nullptr,
                                     Recorder::handle),
              1);
    BvEventTimerGroup *group = bvEventTimerGroupConstruct(nullptr, 0, bvEventTimeMkDuration(1000, 0));
    ASSERT_NE(group, nullptr);
    ZoMutex *timerMutex = zoMutexConstruct();
    ASSERT_EQ(zoLogDbUtilsInit(db_, group, timerMutex), ZO_SUCCESS);
    BvEventTimer *timer = logDbUtilsState().retentionTimer;
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->duration, bvEventTimeMkDuration(120, 0));
    EXPECT_TRUE(bvEventTimerRunning(timer));

    // The callback runs on its own thread while this one drives the network loop until the request
    // arrives.
    std::thread fire([] { onlineRetentionTimerExpired(nullptr, 1); });
    ASSERT_TRUE(net_.runUntil([&] { return logDbRequestServer.count() == 1; }));
    fire.join();
    ZoSet *got = setOf(logDbRequestServer.got[0].c_str());
    EXPECT_EQ(nameOf(zoSetGet(got, "command")), "execOnlineRetention");
    EXPECT_EQ(nameOf(zoSetGet(zoSetGet(got, "request"), "start")), "yes");
    zoSetDestruct(got);
    // Re-armed for the next run time, within a day.
    uint32_t seconds = 0;
    uint32_t micro = 0;
    bvEventTimeUnpackDuration(timer->duration, &seconds, &micro);
    EXPECT_GT(seconds, 0u);
    EXPECT_LE(seconds, 86400u);
    EXPECT_TRUE(bvEventTimerRunning(timer));

    zoLogDbUtilsExit();
    EXPECT_EQ(logDbUtilsState().retentionTimer, nullptr);
    // The shared state must drop both pointers before the group and mutex are destroyed below, or
    // it would keep dangling ones.
    logDbUtilsState().timerGroup = nullptr;
    logDbUtilsState().timerMutex = nullptr;
    bvEventTimerGroupDestruct(group);
    zoMutexDestruct(timerMutex);
    syncCmdHandlerUnregister("logDbRequestServer");
}

class LogDiskMgt : public LogJobs {
protected:
    void sparseDay(uint32_t day, off_t megabytes)
    {
        fs::create_directories(dayPath(day) + "/sub");
        // The shift turns megabytes into bytes; a sparse file has that length without filling the
        // disk.
        close(systest::openSparseFile(dayPath(day) + "/sub/logs", megabytes << 20));
    }
};

TEST_F(LogDiskMgt, OldestDaysUntilTheFreeSpaceIsRestored)
{
    sparseDay(20080401, 300);
    sparseDay(20080402, 500);
    sparseDay(20080403, 400);
    settings([](LogManagerSettings &s) {
        s.actionOnLog = 1;
        s.minimumFreeSpace = 1500;
    });
    // Enough space: no day is taken.
    EXPECT_EQ(command("execDiskMgt", ":availableSpace (1600)")->status(), "No logs in given date range");
    EXPECT_EQ(command("execDiskMgt", ":availableSpace (1500)")->status(), "No logs in given date range");
    EXPECT_TRUE(exists(dayPath(20080401)));
    // 700 MB needed: the two oldest days.
    EXPECT_EQ(command("execDiskMgt", ":availableSpace (800)")->status(), "Success");
    EXPECT_FALSE(exists(dayPath(20080401)));
    EXPECT_FALSE(exists(dayPath(20080402)));
    EXPECT_TRUE(exists(dayPath(20080403)));

    auto estimate = command("estimateDiskSpace", ":daytoretain (10)");
    EXPECT_EQ(estimate->status(), "success");
    const auto leaves = children(zoSetGet(estimate->set, "response"));
    ASSERT_EQ(leaves.size(), 1u);
    // The one day left holds 400 MB, times 10 days to retain.
    EXPECT_EQ(nameOf(leaves[0]), "4000.00 MB based on 1 days of data");
    EXPECT_EQ(command("estimateDiskSpace", ":daytoretain (0)")->status(), "logs for zero days not stored");

    settings([](LogManagerSettings &s) { s.enableAction = 0; });
    EXPECT_EQ(command("execDiskMgt", ":availableSpace (0)")->status(),
              "Action on logs is disabled, storageManager request rejected");
    EXPECT_TRUE(exists(dayPath(20080403)));
    fs::remove_all(dayPath(20080403));
    auto empty = command("estimateDiskSpace", ":daytoretain (3)");
    EXPECT_EQ(nameOf(children(zoSetGet(empty->set, "response")).at(0)), "data not available");
}

TEST(LogPathSize, SumOfFilesWithoutFollowingLinks)
{
    systest::TempDir t;
    fs::create_directories(t / "a/b/c");
    systest::writeFile(t / "a/one", std::string(1000, 'x'));
    systest::writeFile(t / "a/b/two", std::string(4097, 'y'));
    systest::writeFile(t / "a/b/c/three", "");
    // Following this link would lead back to its grandparent directory and count the files again.
    fs::create_symlink("..", t / "a/b/loop");
    fs::create_symlink("/usr", t / "a/usr");
    // The links add only the lengths of their targets: 1000 + 4097 + 0 + 2 + 4 = 5103.
    EXPECT_EQ(getPathSize((t / "a").c_str()), findSum(t / "a"));
    EXPECT_EQ(getPathSize((t / "a/one").c_str()), 1000u);
    EXPECT_EQ(getPathSize((t / "missing").c_str()), 0u);
}

} // namespace
