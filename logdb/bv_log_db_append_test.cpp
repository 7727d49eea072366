#include "logdb/bv_log_db_append.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/containers/zo_counted_string.h"
#include "foundation/sys/sys_test_util.h"
#include "logdb/bv_log_db_day_test_util.h"
#include "logdb/bv_log_gen_test_util.h"

namespace
{

using daytest::DayFilesReader;
using daytest::expectedView;
using daytest::fetchedView;
using systest::TempDir;

constexpr ZoDayId testDay = 20260110;

std::string commentFor(size_t n)
{
    return n % 5 == 0 ? "comment " + std::to_string(n) : std::string();
}

uint32_t timeFor(size_t n)
{
    return 1767999600u + static_cast<uint32_t>(n / 16);
}


// A writer bound to a fresh day under a temporary log directory.
class WriterDay : public ::testing::Test {
protected:
    void SetUp() override
    {
        zoInitGlobalDayWriter();
        ASSERT_EQ(bvLogDbSetupAppendBuffered(dir.path().c_str(), testDay, &day), 0);
        dayDir = dir.path() + "/" + std::to_string(testDay);
    }
    void TearDown() override
    {
        if (day != nullptr) {
            bvLogDbDayAppendFlush(day);
            EXPECT_EQ(bvLogDbShutdownAppendBuffered(day), 0);
        }
    }

    // Appends record n of the generator's seed-1 corpus; its id or -1.
    int64_t append(BvLogGenRecord &r, size_t n, BvLog *decoded = nullptr)
    {
        BvLogDbLog log{};
        if (bvLogDecode(r.data(), r.length, &log.log) != 1) {
            ADD_FAILURE() << "generator record " << n << " does not decode";
            return -1;
        }
        if (decoded != nullptr) {
            *decoded = log.log;
        }
        log.dayId = testDay;
        log.timeReceived = timeFor(n);
        const std::string c = commentFor(n);
        log.comment = c.c_str();
        if (bvLogDbDayAppendLogBuffered(day, &log) != 0) {
            return -1;
        }
        return log.recordId;
    }

    TempDir dir;
    BvLogDbDay *day = nullptr;
    std::string dayDir;
};

// The main road: every record appended (with flushes along the way) reads
// back as it went in, through the day object in mode 0 and through an
// independent reader of the files.
TEST_F(WriterDay, GeneratedRecordsReadBackThroughDayAndIndependentReader)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    constexpr size_t count = 200000;
    {
        BvLogGenerator gen(1);
        BvLogGenRecord r;
        for (size_t n = 0; n < count; n++) {
            ASSERT_TRUE(gen.next(r));
            ASSERT_EQ(append(r, n), static_cast<int64_t>(n));
            if (n % 5000 == 4999) {
                ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
            }
        }
        ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    }

    BvLogDbDay *reader = bvLogDbDayConstruct(dir.path().c_str(), testDay);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(zoLogDbDayOpenFiles(reader, 0), 0);
    uint32_t stored = 0;
    ASSERT_EQ(bvLogDbDayGetNumLogs(reader, &stored), 0);
    ASSERT_EQ(stored, count);
    DayFilesReader files(dayDir);
    ASSERT_EQ(files.count, count);
    ASSERT_EQ(files.copy, count);

    BvLogDbSegRefs refs;
    bvLogDbSegRefsInit(&refs);
    BvLogGenerator gen(1);
    BvLogGenRecord r;
    size_t v6Seen = 0, packetsSeen = 0, commentsSeen = 0;
    for (size_t n = 0; n < count; n++) {
        ASSERT_TRUE(gen.next(r));
        BvLog in{};
        ASSERT_EQ(bvLogDecode(r.data(), r.length, &in), 1);
        const daytest::LogView want = expectedView(in, timeFor(n), commentFor(n));
        BvLogDbLog out{};
        ASSERT_EQ(getLog(reader, static_cast<uint32_t>(n), &out, &refs, BV_LOG_DB_FETCH_ALL), 0) << n;
        const daytest::LogView got = fetchedView(out);
        ASSERT_TRUE(got == want) << "record " << n << " via the day object: "
                                 << daytest::firstDifference(got, want);
        const daytest::LogView raw = files.read(static_cast<uint32_t>(n));
        ASSERT_TRUE(raw == want) << "record " << n << " via the files: " << daytest::firstDifference(raw, want);
        v6Seen += !want.v6[0].empty() || !want.v6[3].empty();
        packetsSeen += !want.packet.empty();
        commentsSeen += !want.comment.empty();
    }
    bvLogDbSegRefsRelease(&refs);
    EXPECT_GT(v6Seen, 1000u);
    EXPECT_GT(packetsSeen, 1000u);
    EXPECT_EQ(commentsSeen, count / 5);
    EXPECT_EQ(bvLogDbDayDestruct(reader), 0);
}

TEST_F(WriterDay, FetchModesSkipWhatTheyDoNotNeed)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    BvLogGenerator gen(1);
    BvLogGenRecord r;
    // Record 4 * 47 * ... : find one with IPv6 in a v6 family, NAT and var data.
    std::vector<BvLog> ins;
    for (size_t n = 0; n < 2000; n++) {
        ASSERT_TRUE(gen.next(r));
        ASSERT_EQ(append(r, n), static_cast<int64_t>(n));
    }
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    BvLogDbSegRefs refs;
    bvLogDbSegRefsInit(&refs);
    int checked = 0;
    for (uint32_t id = 0; id < 2000; id++) {
        BvLogDbLog all{}, core{}, combo{};
        ASSERT_EQ(getLog(day, id, &all, &refs, BV_LOG_DB_FETCH_ALL), 0);
        ASSERT_EQ(getLog(day, id, &core, &refs, BV_LOG_DB_FETCH_CORE_ADDR), 0);
        ASSERT_EQ(getLog(day, id, &combo, &refs, BV_LOG_DB_FETCH_CORE_COMBO), 0);
        EXPECT_EQ(memcmp(all.log.coreData, core.log.coreData, BV_LOG_CORE_LEN), 0);
        EXPECT_EQ(core.log.natData, nullptr);
        EXPECT_EQ(core.log.userStr, nullptr);
        EXPECT_EQ(core.log.srcAddrv6, all.log.srcAddrv6);
        EXPECT_EQ(core.log.dstAddrv6, all.log.dstAddrv6);
        EXPECT_EQ(combo.log.varData, nullptr);
        EXPECT_EQ(combo.log.srcAddrv6, nullptr);
        EXPECT_STREQ(combo.log.userStr, all.log.userStr);
        EXPECT_STREQ(combo.log.dstIntfStr, all.log.dstIntfStr);
        checked += all.log.srcAddrv6 != nullptr;
    }
    EXPECT_GT(checked, 50);
    bvLogDbSegRefsRelease(&refs);
}

TEST_F(WriterDay, CountOnDiskMovesOnlyAtFlushAndRepeatedStringsAreStoredOnce)
{
    TraceCapture trace;
    LevelScope level(logDbLinkSupport_level, ZO_PRINTER_INFO);
    DayFilesReader empty(dayDir);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(bvLogDbDayAppendFlush(day), 0);
    EXPECT_TRUE(trace.contains("Redundant dbDayAppendflush"));

    uint8_t core[BV_LOG_CORE_LEN] = {};
    BvLogDbLog log{};
    log.dayId = testDay;
    log.timeReceived = 1;
    log.comment = "";
    log.log.coreData = reinterpret_cast<BvLogCoreData *>(core);
    log.log.userStr = "alice";
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, &log), 0);
    EXPECT_EQ(log.recordId, 0u);
    EXPECT_EQ(DayFilesReader(dayDir).count, 0u);
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, &log), 0);
    EXPECT_EQ(log.recordId, 1u);
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    DayFilesReader files(dayDir);
    EXPECT_EQ(files.count, 2u);
    EXPECT_EQ(files.copy, 2u);
    EXPECT_EQ(daytest::slurp(dayDir + "/comboStrings"), daytest::slurp(dayDir + "/comboStrings").substr(0, 12) + std::string("alice\0", 6));
    EXPECT_EQ(files.read(0).strings[0], "alice");
    EXPECT_EQ(files.read(1).strings[0], "alice");

    // Refusals: sections and flags disagree; a kind with no size.
    core[41] |= 0x20; // hasNatData without a NAT section
    EXPECT_EQ(bvLogDbDayAppendLogBuffered(day, &log), -1);
    EXPECT_TRUE(trace.contains("0 == bvLogCoreGet(core, BV_LOG_HAS_NAT_DATA)"));
    core[41] &= ~0x20;
    uint8_t var[8] = {};
    bvLogStore16(core + BV_LOG_OFF_VAR_DATA_ENUM, BV_LOG_VAR_DATA_CORRUPT);
    log.log.varData = var;
    EXPECT_EQ(bvLogDbDayAppendLogBuffered(day, &log), -1);
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    EXPECT_EQ(DayFilesReader(dayDir).count, 2u);
}

} // namespace
