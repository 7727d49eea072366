#include "logdb/bv_log_db_mmap_cache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logdb/bv_log_db_file_end.h"
#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/base/wait_until.h"
#include "foundation/containers/zo_counted_string.h"
#include "foundation/sys/sys_test_util.h"
#include "logdb/bv_log_db_append.h"
#include "logdb/bv_log_db_day.h"
#include "logdb/bv_log_gen_test_util.h"

namespace
{

using systest::TempDir;

constexpr ZoDayId cacheDay = 20260201;

void putCounts(const std::string &numLogs, uint32_t n)
{
    const int fd = open(numLogs.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    uint32_t both[2] = {n, n};
    ASSERT_EQ(pwrite(fd, both, 8, 12), 8);
    close(fd);
}

// Offsets (in MiB) of this process's mappings of a file, from /proc/self/maps.
std::vector<unsigned long> mappedOffsets(const std::string &path)
{
    std::vector<unsigned long> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) {
            unsigned long lo, hi, off;
            char perms[8];
            if (sscanf(line.c_str(), "%lx-%lx %7s %lx", &lo, &hi, perms, &off) == 4) {
                out.push_back(off >> 20);
            }
        }
    }
    return out;
}

// A day of `records` zero records in a sparse logs.0 (a zero record is a
// valid one without side data), and a reader's day object over it.
class SparseDay : public ::testing::Test {
protected:
    void SetUp() override
    {
        bvLogForceCleanSegments();
        savedLimit = bvLogDbMmapGetLimit();
        BvLogDbDay *made = zoQrmLogDbDayConstruct(dir.path().c_str(), "20260201", 1);
        ASSERT_NE(made, nullptr);
        ASSERT_EQ(bvLogDbDayDestruct(made), 0);
        logs = dir.path() + "/20260201/logs.0";
        int status = 0;
        zoLogDbDayCloseFile(zoLogDbDayOpenFile(logs.c_str(), ZO_LOGDB_LOGS_FILE_ID, 1, &status));
        resize(250000);
        day = bvLogDbDayConstruct(dir.path().c_str(), cacheDay);
        ASSERT_NE(day, nullptr);
        ASSERT_EQ(zoLogDbDayOpenFiles(day, 0), 0);
        bvLogDbSegRefsInit(&a);
        bvLogDbSegRefsInit(&b);
    }
    void TearDown() override
    {
        bvLogDbSegRefsRelease(&a);
        bvLogDbSegRefsRelease(&b);
        bvLogDbMmapSetLimit(savedLimit);
        bvLogDbMmapSetClock(nullptr);
        bvLogForceCleanSegments();
        EXPECT_EQ(bvLogDbDayDestruct(day), 0);
    }
    void resize(uint32_t records)
    {
        ASSERT_EQ(truncate(logs.c_str(), 12 + 100 * static_cast<off_t>(records)), 0);
        putCounts(dir.path() + "/20260201/numLogs", records);
    }
    int fetch(uint32_t id, BvLogDbSegRefs *refs)
    {
        BvLogDbLog log{};
        return getLog(day, id, &log, refs, BV_LOG_DB_FETCH_ALL);
    }

    TempDir dir;
    std::string logs;
    BvLogDbDay *day = nullptr;
    BvLogDbSegRefs a, b;
    uint32_t savedLimit = 0;
};

// Record ids at the start of segments 0, 1 and 2 of logs.0.
constexpr uint32_t inSeg0 = 0, inSeg1 = 90000, inSeg2 = 180000;

TEST_F(SparseDay, OneSegmentServesNeighbouringRecordsAndObjectsAcrossABoundary)
{
    const int before = bvLogDbMmapCount();
    for (uint32_t id = 0; id < 3; id++) {
        ASSERT_EQ(fetch(id, &a), 0);
    }
    EXPECT_EQ(bvLogDbMmapCount(), before + 1);
    EXPECT_EQ(a.seg[BV_LOG_DB_SEG_LOGS]->refCount, 1u);
    // 50 bytes before the 8 MiB boundary: still the lower segment.
    const uint32_t straddling = ((8u << 20) - 12) / 100;
    const uint32_t offset = 12 + 100 * straddling;
    ASSERT_LT(offset, 8u << 20);
    ASSERT_GT(offset + 100, 8u << 20);
    ASSERT_EQ(fetch(straddling, &a), 0);
    EXPECT_EQ(a.seg[BV_LOG_DB_SEG_LOGS]->index, 0u);
    EXPECT_EQ(bvLogDbMmapCount(), before + 1);
    bvLogDbSegRefsRelease(&a);
    bvLogDbSegRefsRelease(&a); // twice: nothing left to drop
}

TEST_F(SparseDay, PageOutKeepsTheTotalUnderTheLimitAndSaysSoWhenItCannot)
{
    TraceCapture trace;
    LevelScope level(logDbLinkSupport_level, ZO_PRINTER_ERROR);
    bvLogDbMmapSetLimit(8u << 20);
    ASSERT_EQ(fetch(inSeg0, &a), 0);
    bvLogDbSegRefsRelease(&a);
    EXPECT_EQ(mappedOffsets(logs), std::vector<unsigned long>{0});
    ASSERT_EQ(fetch(inSeg1, &a), 0);
    bvLogDbSegRefsRelease(&a);
    // The idle segment 0 went for segment 1.
    EXPECT_EQ(mappedOffsets(logs), std::vector<unsigned long>{8});
    // Two held at once: over the limit, nothing idle to give up.
    trace.clear();
    ASSERT_EQ(fetch(inSeg1, &a), 0);
    EXPECT_FALSE(trace.contains("Failed to limit logDB cache"));
    ASSERT_EQ(fetch(inSeg2, &b), 0);
    EXPECT_TRUE(trace.contains("Failed to limit logDB cache"));
    EXPECT_EQ(mappedOffsets(logs).size(), 2u);
    EXPECT_GT(bvLogDbMmapTotal(), 8 << 20);
}

TEST_F(SparseDay, ReadsWritesAndMappingsShowInTheCacheStatistics)
{
    ZoStatNode *node = zoStatisticFindNode(zoStatisticsGetRoot(), "logdb.cache.lograte");
    ASSERT_NE(node, nullptr);
    for (const char *name : {"getLogWRate", "pageoutrate", "reuserate", "threads", "blocked", "mmapcount",
                             "mmaptotal", "mmaplimit"}) {
        EXPECT_NE(zoStatisticFindNode(zoStatisticsGetRoot(), (std::string("logdb.cache.") + name).c_str()), nullptr) << name;
    }
    const uint32_t before = zoStatisticGetValue(node->statistic, 0);
    for (uint32_t id = 0; id < 3000; id++) {
        ASSERT_EQ(fetch(id, &a), 0);
    }
    bvLogDbSegRefsRelease(&a); // the last batch reaches the figure here
    EXPECT_EQ(zoStatisticGetValue(node->statistic, 0) - before, 3000u);
    char text[64];
    zoStatisticFormat(zoStatisticFindNode(zoStatisticsGetRoot(), "logdb.cache.mmapcount")->statistic, text, text + sizeof text);
    EXPECT_EQ(std::string(text), std::to_string(bvLogDbMmapCount()) + " ");
}

ZoTime fakeNow = 0;
ZoTime fakeClock()
{
    return fakeNow;
}

TEST_F(SparseDay, IdleSegmentsStayAtLeast180SecondsAndGoAtTheFirstCycleAfter)
{
    bvLogDbMmapSetClock(fakeClock);
    ASSERT_EQ(fetch(inSeg0, &a), 0);
    bvLogDbSegRefsRelease(&a);
    const int mapped = bvLogDbMmapCount();
    fakeNow = 1000000;
    bvLogDbMmapCacheCycle(); // stamps it at s
    fakeNow += 180;
    bvLogDbMmapCacheCycle();
    EXPECT_EQ(bvLogDbMmapCount(), mapped);
    EXPECT_EQ(mappedOffsets(logs).size(), 1u);
    fakeNow += 1;
    bvLogDbMmapCacheCycle();
    EXPECT_EQ(bvLogDbMmapCount(), mapped - 1);
    EXPECT_TRUE(mappedOffsets(logs).empty());
    // A held segment is never idle.
    ASSERT_EQ(fetch(inSeg0, &a), 0);
    for (int i = 0; i < 3; i++) {
        fakeNow += 200;
        bvLogDbMmapCacheCycle();
    }
    EXPECT_EQ(mappedOffsets(logs).size(), 1u);
}

TEST_F(SparseDay, ASegmentMappedBeforeTheFileGrewIsReplaced)
{
    resize(10);
    ASSERT_EQ(fetch(5, &a), 0);
    bvLogDbSegRefsRelease(&a);
    const int mapped = bvLogDbMmapCount();
    resize(60000);
    ASSERT_EQ(fetch(50000, &a), 0);
    EXPECT_EQ(a.seg[BV_LOG_DB_SEG_LOGS]->index, 0u);
    EXPECT_GE(a.seg[BV_LOG_DB_SEG_LOGS]->end, 12u + 100u * 50001u);
    EXPECT_EQ(bvLogDbMmapCount(), mapped);
}

TEST_F(SparseDay, ARecordFileCutShortUnderItsReaderIsRefusedNotFaulted)
{
    // The cut is made as another process would make it.
    BvLogDbFileEndEveryRead everyRead;
    TraceCapture trace;
    LevelScope level(logDbLinkSupport_level, ZO_PRINTER_ERROR);
    // a holds segment 2 of logs.0; b held segment 2 and let it go idle.
    ASSERT_EQ(fetch(inSeg2, &a), 0);
    ASSERT_EQ(fetch(inSeg2 + 1, &b), 0);
    bvLogDbSegRefsRelease(&b);
    // Another process cuts logs.0 to a thousand records; the count file
    // still says 250,000.
    ASSERT_EQ(truncate(logs.c_str(), 12 + 100 * 1000), 0);
    // Through the held segment, through the idle one in the table, and
    // with a fresh mapping: refused, and nothing faults.
    EXPECT_EQ(fetch(inSeg2 + 2, &a), BV_LOG_DB_FETCH_FAILED);
    EXPECT_EQ(a.seg[BV_LOG_DB_SEG_LOGS], nullptr);
    EXPECT_EQ(fetch(inSeg2 + 3, &b), BV_LOG_DB_FETCH_FAILED);
    EXPECT_TRUE(trace.contains("read refused"));
    EXPECT_EQ(fetch(inSeg1, &b), BV_LOG_DB_FETCH_FAILED);
    // The records still in the file read as before.
    EXPECT_EQ(fetch(999, &a), 0);
    EXPECT_EQ(fetch(5, &b), 0);
    // Within the page that holds the new end, one record short of it.
    EXPECT_EQ(fetch(1000, &a), BV_LOG_DB_FETCH_FAILED);
    // Grown back, the file reads again.
    resize(250000);
    EXPECT_EQ(fetch(inSeg2 + 2, &a), 0);
}

TEST(BvLogDbQueryRegion, TheThreadBeyondTheLimitWaitsForAPlace)
{
    ZoLogDbMmapMaster *m = zoLogDbMmapMaster();
    ASSERT_NE(m->queryLimiter, nullptr);
    uint32_t maximum = 0;
    uint32_t admitted = 0;
    zoThreadPaceGetInfo(m->queryLimiter, &maximum, &admitted, nullptr);
    ASSERT_EQ(maximum, 21u);
    ASSERT_EQ(admitted, 0u);
    // Every place this test takes is given back however it ends, or the
    // limiter is short of places for the tests after it.
    uint32_t held = 0;
    std::atomic<int> result{-1};
    std::thread late;
    struct GiveBack {
        uint32_t &held;
        std::atomic<int> &result;
        std::thread &late;
        ~GiveBack()
        {
            if (late.joinable()) {
                if (result.load() == -1) {
                    logDbExitQueryLimitedRegion(); // hands it a place
                }
                late.join();
                if (result.load() == 1) {
                    held++;
                }
            }
            for (; held > 0; held--) {
                logDbExitQueryLimitedRegion();
            }
        }
    } giveBack{held, result, late};
    for (; held < maximum; held++) {
        ASSERT_EQ(logDbEnterQueryLimitedRegion(), 1);
    }
    late = std::thread([&] { result = logDbEnterQueryLimitedRegion(); });
    ASSERT_TRUE(waitUntil([&] {
        uint32_t waiting = 0;
        zoThreadPaceGetInfo(m->queryLimiter, nullptr, nullptr, &waiting);
        return waiting == 1;
    }));
    EXPECT_EQ(result.load(), -1);
    logDbExitQueryLimitedRegion();
    held--;
    late.join();
    EXPECT_EQ(result.load(), 1);
    if (result.load() == 1) {
        held++;
    }
}
// The file cut short and grown back by another writer of it between a
// reader's looks at its end (the fetch looks, then the lookup): the reader's
// held segment is released or handed back, never left held, and the day can
// go.
std::string regrowPath;
off_t regrowSize = 0;
int looksBeforeRegrow = 0;
void regrowAfterLooks(const BvLogDbDayFile *)
{
    if (--looksBeforeRegrow == 0) {
        bvLogDbSetFileLookHook(nullptr);
        ASSERT_EQ(truncate(regrowPath.c_str(), regrowSize), 0);
    }
}

TEST_F(SparseDay, AFileCutAndGrownBackBetweenTwoLooksLeavesNoSegmentHeld)
{
    BvLogDbFileEndEveryRead everyRead;
    LevelScope quiet(logDbLinkSupport_level, 0);
    regrowPath = logs;
    regrowSize = 12 + 100 * static_cast<off_t>(250000);
    for (const int looks : {1, 2, 3}) {
        SCOPED_TRACE(looks);
        ASSERT_EQ(fetch(inSeg2, &a), 0);
        ASSERT_EQ(truncate(logs.c_str(), 12 + 100 * 1000), 0);
        looksBeforeRegrow = looks;
        bvLogDbSetFileLookHook(regrowAfterLooks);
        const int rc = fetch(inSeg2 + 2, &a);
        bvLogDbSetFileLookHook(nullptr);
        if (rc == BV_LOG_DB_FETCH_OK) {
            EXPECT_NE(a.seg[BV_LOG_DB_SEG_LOGS], nullptr);
        } else {
            EXPECT_EQ(rc, BV_LOG_DB_FETCH_FAILED);
            EXPECT_EQ(a.seg[BV_LOG_DB_SEG_LOGS], nullptr);
        }
        ASSERT_EQ(truncate(logs.c_str(), regrowSize), 0);
        // The file is whole again: the records read.
        EXPECT_EQ(fetch(inSeg2 + 3, &a), 0);
        bvLogDbSegRefsRelease(&a);
        EXPECT_FALSE(bvLogDbDaySegmentsHeld(day));
    }
    bvLogForceCleanSegments();
    ASSERT_EQ(bvLogDbDayDestruct(day), 0);
    day = bvLogDbDayConstruct(dir.path().c_str(), cacheDay); // for TearDown
    ASSERT_NE(day, nullptr);
}


// Writer, readers, in-place updates and the idle cycle at once, with the
// cache limited to one segment's worth.
TEST(BvLogDbSoak, WriterReadersUpdatesAndCycleTogether)
{
    LevelScope quiet(logDbLinkSupport_level, 0);
    TempDir dir;
    const uint32_t savedLimit = bvLogDbMmapGetLimit();
    bvLogDbMmapSetLimit(8u << 20);
    bvLogDbMmapSetClock(fakeClock);
    zoInitGlobalDayWriter();
    BvLogDbDay *w = nullptr;
    ASSERT_EQ(bvLogDbSetupAppendBufferedAt(dir.path().c_str(), cacheDay, &w), 0);
    BvLogDbDay *shared = bvLogDbDayConstruct(dir.path().c_str(), cacheDay);
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(zoLogDbDayOpenFiles(shared, 0), 0);

    constexpr uint32_t total = 12000;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> fetched{0}, updated{0};
    std::atomic<int> wrong{0};
    std::thread writer([&] {
        BvLogGenerator gen(3);
        BvLogGenRecord r;
        for (uint32_t n = 0; n < total; n++) {
            gen.next(r);
            BvLogDbLog log{};
            if (bvLogDecode(r.data(), r.length, &log.log) != 1) {
                wrong++;
                continue;
            }
            log.dayId = cacheDay;
            log.timeReceived = 5000 + n;
            log.comment = "";
            if (bvLogDbDayAppendLogBuffered(w, &log) != 0 || log.recordId != n) {
                wrong++;
            }
            if (n % 97 == 0 && bvLogDbDayAppendFlush(w) != 0) {
                wrong++;
            }
        }
        if (bvLogDbDayAppendFlush(w) != 0) {
            wrong++;
        }
        done = true;
    });
    auto reader = [&](unsigned seed) {
        std::mt19937 rng(seed);
        BvLogDbSegRefs refs;
        bvLogDbSegRefsInit(&refs);
        // A loaded machine can let the writer finish first: read on until
        // enough fetches were made, within a bound.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done || (fetched.load() <= 1000u && std::chrono::steady_clock::now() < until)) {
            const uint32_t known = shared->numLogs.load() + 3;
            const uint32_t id = rng() % known;
            BvLogDbLog log{};
            const int rc = getLog(shared, id, &log, &refs, static_cast<int>(rng() % 3));
            if (rc == 0) {
                fetched++;
                if (log.timeReceived != 5000 + id) {
                    wrong++;
                }
            } else if (rc == 1) {
                wrong++;
            }
            if (rng() % 16 == 0) {
                bvLogDbSegRefsRelease(&refs);
            }
        }
        bvLogDbSegRefsRelease(&refs);
    };
    std::thread r1(reader, 1), r2(reader, 2), r3(reader, 3);
    std::thread updater([&] {
        std::mt19937 rng(9);
        ZoString text{};
        zoStringSetViaStr(&text, "soak");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done || (updated.load() <= 10u && std::chrono::steady_clock::now() < until)) {
            const uint32_t known = shared->numLogs.load();
            if (known == 0) {
                std::this_thread::yield();
                continue;
            }
            const uint32_t id = rng() % known;
            uint8_t flag = static_cast<uint8_t>(rng() & 0xF);
            int hidden = static_cast<int>(rng() & 1);
            const bool ok = bvLogDbDayUpdateLogField(shared, id, bvLogDbDayUpdateUserFlag, &flag) == 0 &&
                            bvLogDbDayUpdateLogField(shared, id, bvLogDbDayUpdateIsHidden, &hidden) == 0 &&
                            bvLogDbDayUpdateLogField(shared, id, bvLogDbDayUpdateComment, &text) == 0;
            wrong += ok ? 0 : 1;
            updated++;
        }
    });
    std::thread cycler([&] {
        while (!done) {
            fakeNow += 100;
            bvLogDbMmapCacheCycle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    writer.join();
    r1.join();
    r2.join();
    r3.join();
    updater.join();
    cycler.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(fetched.load(), 1000u);
    EXPECT_GT(updated.load(), 10u);
    uint32_t count = 0;
    ASSERT_EQ(bvLogDbDayGetNumLogs(shared, &count), 0);
    EXPECT_EQ(count, total);
    EXPECT_EQ(bvLogDbShutdownAppendBuffered(w), 0);
    bvLogForceCleanSegments();
    EXPECT_EQ(bvLogDbDayDestruct(shared), 0);
    bvLogDbMmapSetLimit(savedLimit);
    bvLogDbMmapSetClock(nullptr);
}

} // namespace

namespace
{

// Idle segments of one sparse logs.0 that together map more than 2 GiB,
// under a limit of 2 GiB - 1 and one of 4 GiB.
TEST(BvLogDbCacheTotal, StaysRightPastTwoGiBAndALoweredLimitPagesOut)
{
    LevelScope quiet(logDbLinkSupport_level, 0);
    TempDir dir;
    BvLogDbDay *made = zoQrmLogDbDayConstruct(dir.path().c_str(), "20260201", 1);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(bvLogDbDayDestruct(made), 0);
    const std::string logs = dir.path() + "/20260201/logs.0";
    int status = 0;
    zoLogDbDayCloseFile(zoLogDbDayOpenFile(logs.c_str(), ZO_LOGDB_LOGS_FILE_ID, 1, &status));
    constexpr uint32_t segments = 270;
    constexpr uint64_t segLen = BV_LOG_DB_SEGMENT_SIZE + BV_LOG_DB_SEGMENT_OVERLAP;
    ASSERT_EQ(truncate(logs.c_str(), static_cast<off_t>(uint64_t{segments} << 23) + segLen), 0);
    BvLogDbDay *day = bvLogDbDayConstruct(dir.path().c_str(), cacheDay);
    ASSERT_NE(day, nullptr);
    const uint64_t savedLimit = bvLogDbMmapGetLimit();

    for (const uint64_t limit : {uint64_t{INT32_MAX}, uint64_t{4} << 30}) {
        SCOPED_TRACE(limit);
        bvLogForceCleanSegments();
        const int64_t before = bvLogDbMmapTotal();
        bvLogDbMmapSetLimit(limit);
        EXPECT_EQ(bvLogDbMmapGetLimit(), limit);
        for (uint32_t i = 0; i < segments; i++) {
            BvLogDbSegRefs refs;
            bvLogDbSegRefsInit(&refs);
            refs.seg[BV_LOG_DB_SEG_LOGS] = zoLogDbSegmentLookup(day, nullptr, day->logs, BV_LOG_DB_FILE_SLOTS,
                                                                "logs", ZO_LOGDB_LOGS_FILE_ID, 0,
                                                                uint64_t{i} << 23, 100);
            ASSERT_NE(refs.seg[BV_LOG_DB_SEG_LOGS], nullptr) << i;
            bvLogDbSegRefsRelease(&refs); // idle, still mapped
        }
        // The total counts every segment the kernel lists as mapped, and
        // stays under the limit.
        const size_t mapped = mappedOffsets(logs).size();
        EXPECT_EQ(mapped, std::min<size_t>(segments, (limit - before) / segLen));
        EXPECT_EQ(bvLogDbMmapTotal() - before, static_cast<int64_t>(mapped * segLen));
        EXPECT_LE(bvLogDbMmapTotal(), static_cast<int64_t>(limit));
        if (limit > (uint64_t{1} << 31)) {
            EXPECT_GT(bvLogDbMmapTotal(), int64_t{INT32_MAX});
        }

        // Back to 512 MiB: the idle segments above it go.
        bvLogDbMmapSetLimit(512u << 20);
        EXPECT_LE(bvLogDbMmapTotal(), int64_t{512} << 20);
        const size_t kept = mappedOffsets(logs).size();
        EXPECT_GT(kept, 0u);
        EXPECT_EQ(bvLogDbMmapTotal() - before, static_cast<int64_t>(kept * segLen));
        // And so does the next mapping.
        BvLogDbSegRefs refs;
        bvLogDbSegRefsInit(&refs);
        refs.seg[BV_LOG_DB_SEG_LOGS] = zoLogDbSegmentLookup(day, nullptr, day->logs, BV_LOG_DB_FILE_SLOTS, "logs",
                                                            ZO_LOGDB_LOGS_FILE_ID, 0, uint64_t{segments} << 23, 100);
        ASSERT_NE(refs.seg[BV_LOG_DB_SEG_LOGS], nullptr);
        bvLogDbSegRefsRelease(&refs);
        EXPECT_LE(bvLogDbMmapTotal(), int64_t{512} << 20);
        EXPECT_EQ(bvLogDbMmapTotal() - before, static_cast<int64_t>(mappedOffsets(logs).size() * segLen));
    }

    bvLogDbMmapSetLimit(savedLimit);
    bvLogForceCleanSegments();
    EXPECT_TRUE(mappedOffsets(logs).empty());
    EXPECT_EQ(bvLogDbDayDestruct(day), 0);
}

} // namespace
