// A day that the log manager removes (purge, archive and purge, deleteDay)
// gives its open files back, though it was read before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "logdb/bv_log_gen_test_util.h"
#include "logrecorder/log_db_fixture_test_util.h"
#include "logrecorder/log_jobs_test_util.h"

using namespace logjobstest;

namespace
{

// Descriptors of this process open on files under a directory (a removed
// file still names its old path).
size_t openUnder(const std::string &dir)
{
    size_t n = 0;
    const std::string prefix = dir + "/";
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        n += !ec && target.compare(0, prefix.size(), prefix) == 0;
    }
    return n;
}

class LogDayRelease : public LogJobs {
protected:
    static constexpr ZoDayId kPurged = 20090101;
    static constexpr ZoDayId kDeleted = 20090102;
    static constexpr ZoDayId kKept = 20090103;

    void prepareLogDir() override
    {
        for (ZoDayId day : {kPurged, kDeleted, kKept}) {
            BvLogGenerator gen(day);
            logmgrtest::DayWriter w(logDir_, day);
            const uint32_t base = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(day));
            for (uint32_t n = 0; n < 3; n++) {
                ASSERT_TRUE(w.appendGenerated(gen, base + n));
            }
            ASSERT_TRUE(w.finish());
        }
    }
    // Reads the day as a GUI would: its count and its records.
    void read(ZoDayId day)
    {
        const std::string id = std::to_string(day);
        auto count = command("getNumLogsForDay", ":dayId (" + id + ")");
        ASSERT_EQ(count->status(), "success");
        EXPECT_EQ(nameOf(zoSetGet(count->response(), "numLogs")), "3");
        uint32_t n = 0;
        ASSERT_EQ(zoLogDbGetNumLogsForDay(db_, LOG_MANAGER_COMPANY, day, &n), 0);
        EXPECT_EQ(n, 3u);
    }
};

TEST_F(LogDayRelease, APurgedOrDeletedDayThatWasReadHasItsFilesClosed)
{
    for (ZoDayId day : {kPurged, kDeleted, kKept}) {
        read(day);
        EXPECT_GT(openUnder(dayPath(day)), 0u) << day;
    }
    const std::string purged = std::to_string(kPurged);
    auto r = job("execLogMgrReq",
                 ":arguments (:requestType (purge) :startdate (" + purged + ") :enddate (" + purged + "))");
    EXPECT_EQ(r->resultStatus(), "success");
    EXPECT_FALSE(exists(dayPath(kPurged)));
    EXPECT_EQ(openUnder(dayPath(kPurged)), 0u);

    EXPECT_EQ(command("deleteDay", ":day (" + std::to_string(kDeleted) + ")")->status(), "success");
    EXPECT_FALSE(exists(dayPath(kDeleted)));
    EXPECT_EQ(openUnder(dayPath(kDeleted)), 0u);

    // The day left online keeps its files and answers.
    EXPECT_GT(openUnder(dayPath(kKept)), 0u);
    read(kKept);
}

} // namespace
