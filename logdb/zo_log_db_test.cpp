/*
 * Exercises the log database end to end on temporary directories: days of records are written
 * through the day writer, then listed, counted, searched by time and queried with callbacks.
 * Further tests check that destruction waits for a running query, and that descriptors, memory and
 * cached day objects stay bounded however many days are read. Each database opens a directory
 * whose first days were written before, and must be destructed before the test checks that no
 * descriptor is left. Process-wide settings such as the clock, the time optimization and the query
 * limit are put back after use, since all tests share one process.
 */
#include "logdb/zo_log_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/sys/sys_test_util.h"
#include "logdb/bv_log_db_append.h"
#include "logdb/bv_log_db_day_file.h"
#include "logdb/bv_log_db_day_query.h"
#include "logdb/bv_log_db_mmap_cache.h"
#include "logdb/bv_log_gen_test_util.h"
#include "logdb/log_db_module.h"
#include "logdb/zo_log_db_query.h"
#include "logdb/zo_log_db_query_set.h"
#include "mechs/debug_console.h"
#include "mechs/zo_zrt_hash.h"

#if defined(__SANITIZE_ADDRESS__)
// Declared under the same condition as its uses, because the symbol comes from the address
// sanitizer's runtime and would not link without it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace
{

// Writes days of records whose times are given, through the day writer.
void writeDay(const std::string &logDir, ZoDayId dayId, const std::vector<uint32_t> &offsets)
{
    zoInitGlobalDayWriter();
    BvLogDbDay *day = nullptr;
    ASSERT_EQ(bvLogDbSetupAppendBufferedAt(logDir.c_str(), dayId, &day), 0);
    BvLogGenerator gen(3);
    // Offsets are added to the start of the day as zoMkStartTimeFromDayIdGm gives it;
    // LogDbTest::at() uses the same base, so the times in tests line up with the records. Offsets
    // are given in rising order, and record ids follow that order from 0.
    const uint32_t base = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(dayId));
    for (uint32_t t : offsets) {
        BvLogGenRecord r;
        ASSERT_TRUE(gen.next(r));
        BvLogDbLog log{};
        // The decoded log is used while r is still alive, within the same pass of the loop.
        ASSERT_EQ(bvLogDecode(r.data(), r.length, &log.log), 1);
        log.dayId = dayId;
        log.timeReceived = base + t;
        log.comment = "";
        ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, &log), 0);
    }
    // Buffered records are flushed before the appender is shut down, so the day is complete on
    // disk when a database is opened on it.
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    ASSERT_EQ(bvLogDbShutdownAppendBuffered(day), 0);
}

// Selects everything up to numResponses records: the start stays 0/0, and setting forward moves
// the unset stop to the newest position. Callers that set startDay and stopDay to one day get that
// whole day, as the stop record stays at its maximum. The caller destructs the query.
ZoLogDbQuery *allQuery(uint32_t numResponses)
{
    ZoLogDbQuery *q = zoLogDbQueryConstruct();
    zoLogDbQuerySetDirEnum(q, ZO_LOGDB_QUERY_FORWARD);
    q->numResponses = numResponses;
    return q;
}

// Gives each test a database with 4 records on 20261130, none on 20261201 and 10 on 20261202, 14
// in all. The gap and the equal times are there for the tests to use.
class LogDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeDay(dir_.path(), 20261130, {10, 20, 20, 30});
        writeDay(dir_.path(), 20261202, std::vector<uint32_t>(10, 50));
        db_ = zoLogDbConstruct(dir_.path().c_str());
        ASSERT_NE(db_, nullptr);
    }
    // Runs before the members are destroyed, so the database is closed while dir_ still exists.
    void TearDown() override { zoLogDbDestruct(db_); }

    static uint32_t at(ZoDayId day, uint32_t offset)
    {
        return static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(day)) + offset;
    }

    LevelScope quiet_{logDbLinkSupport_level, 1};
    systest::TempDir dir_;
    ZoLogDb *db_ = nullptr;
};

TEST_F(LogDbTest, DayListSkipsWhatIsNoDay)
{
    for (const char *name : {"2026113", "2026x130", "20261301", "20261201"}) {
        // Seven characters, a letter among the digits, month 13, and a proper date whose directory
        // is empty: none of them may be listed as a day.
        std::filesystem::create_directory(dir_ / name);
    }
    std::vector<std::string> days;
    // Returning 0 lets the listing go on, as both days are expected in the result.
    auto fn = [](const char *name, void *user) {
        static_cast<std::vector<std::string> *>(user)->push_back(name);
        return 0;
    };
    ASSERT_EQ(zoLogDbGetDayList(db_, 0, fn, &days), 0);
    // Sorted so that the test does not depend on the order in which the directory is read.
    std::sort(days.begin(), days.end());
    EXPECT_EQ(days, (std::vector<std::string>{"20261130", "20261202"}));
    ZoDayId first = 0, last = 0;
    ASSERT_EQ(zoLogDbCompanyGetFirstLastDayDirs(zoLogDbGetCompany(db_, 0), &first, &last), 0);
    EXPECT_EQ(first, 20261130u);
    EXPECT_EQ(last, 20261202u);
    // Two company ids, two company objects over the same days.
    EXPECT_NE(zoLogDbGetCompany(db_, 1), zoLogDbGetCompany(db_, 0));
    // Calendar days between the first and the last count, with or without
    // a directory.
    uint64_t total = 0;
    ASSERT_EQ(zoLogDbGetTotalNumLogs(db_, 0, &total), 0);
    EXPECT_EQ(total, 14u);
}

// The first and last day are remembered while the company directory is
// unchanged; changes inside day directories leave its time alone and must
// still show.
TEST_F(LogDbTest, FirstLastDayFollowsChangesTheDirectoryTimeMisses)
{
    namespace fs = std::filesystem;
    const fs::path top = dir_.path();
    fs::create_directory(top / "20261203"); // no numLogs yet
    ZoLogDbCompany *company = zoLogDbGetCompany(db_, 0);
    // Asks for the first and last day afresh each time, so that repeated calls show whether a
    // remembered answer is still right.
    auto range = [&] {
        ZoDayId first = 0, last = 0;
        EXPECT_EQ(zoLogDbCompanyGetFirstLastDayDirs(company, &first, &last), 0);
        return std::pair<ZoDayId, ZoDayId>(first, last);
    };
    // Puts the directory's time an hour back, so that a later change to the directory itself gives
    // it a clearly different time.
    auto backdate = [&] { fs::last_write_time(top, fs::file_time_type::clock::now() - std::chrono::hours(1)); };
    backdate();
    // 20261203 exists but has no numLogs, so the last day is still 20261202.
    EXPECT_EQ(range(), std::make_pair(20261130u, 20261202u));
    EXPECT_EQ(range(), std::make_pair(20261130u, 20261202u)); // from the cache
    // The steps build on each other. A numLogs in 20261203 moves the last day there; removing the
    // one in 20261130 moves the first to 20261202; removing the one in 20261203 brings the last
    // back to 20261202; a new 20261120 then becomes the first.
    const struct {
        std::function<void()> change;
        bool keepTime; // the change leaves the company directory's time
        std::pair<ZoDayId, ZoDayId> want;
    } steps[] = {
        {[&] { std::ofstream(top / "20261203" / "numLogs").put('x'); }, true, {20261130u, 20261203u}},
        {[&] { fs::remove(top / "20261130" / "numLogs"); }, true, {20261202u, 20261203u}},
        {[&] { fs::remove(top / "20261203" / "numLogs"); }, true, {20261202u, 20261202u}},
        {[&] { fs::create_directory(top / "20261120"); std::ofstream(top / "20261120" / "numLogs").put('x'); },
         false, {20261120u, 20261202u}},
    };
    for (const auto &s : steps) {
        const auto before = fs::last_write_time(top);
        s.change();
        if (s.keepTime) {
            // Restoring the time makes the change invisible in the company directory, so an answer
            // remembered under that time has to be checked against the day directories as well.
            fs::last_write_time(top, before);
        }
        EXPECT_EQ(range(), s.want);
        // The answer is checked right after the change, again once the directory's time has moved,
        // and once more with nothing changed since.
        backdate();
        EXPECT_EQ(range(), s.want);
        EXPECT_EQ(range(), s.want);
    }
}

// Uses the offsets 10, 20, 20, 30 of the first day, which have the record ids 0 to 3.
TEST_F(LogDbTest, TimeSearchAndTimeCounts)
{
    // Mode 0 finds the first record at or after the time, mode 1 the last at or before it. Time 20
    // gives id 1 in mode 0 and id 2 in mode 1; time 25 gives 3 and 2. With no record on the wanted
    // side, as for 5 in mode 1 or 35 in mode 0, the search returns -1.
    struct {
        uint32_t time;
        int mode;
        int rc;
        uint32_t id;
    } cases[] = {
        {20, 0, 0, 1}, {20, 1, 0, 2}, {25, 0, 0, 3}, {25, 1, 0, 2},
        {5, 1, -1, 0}, {35, 0, -1, 0}, {5, 0, 0, 0}, {35, 1, 0, 3},
    };
    BvLogDbDay *day = bvLogDbDayConstruct(dir_.path().c_str(), 20261130);
    for (const auto &c : cases) {
        uint32_t id = 99;
        // The 4 is the number of records in the day. The id is compared just for successful
        // searches; a failed one makes no promise about it.
        EXPECT_EQ(bvLogDbDaySearchTimestamp(day, 4, at(20261130, c.time), &id, c.mode), c.rc)
            << c.time << " mode " << c.mode;
        if (c.rc == 0) {
            EXPECT_EQ(id, c.id) << c.time << " mode " << c.mode;
        }
    }
    bvLogDbDayDestruct(day);

    // Both ends are included, and 0 with 0xFFFFFFFF means no limit. From offset 20 on the first
    // day to 50 on the last there are 3 + 10 = 13 records. A range holding no record is a success
    // with count 0, while a reversed one, or a default start with an explicit end, is an error.
    struct {
        uint32_t a, b;
        int rc;
        uint64_t count;
    } counts[] = {
        {0, 0xFFFFFFFF, 0, 14},
        {at(20261130, 15), at(20261130, 25), 0, 2},
        {at(20261130, 21), at(20261130, 29), 0, 0},   // between two records
        {at(20261130, 31), at(20261202, 40), 0, 0},   // after the last, before the first
        {at(20261130, 20), at(20261202, 50), 0, 13},
        {0, at(20261130, 20), -1, 0},                  // mixed default and explicit
        {at(20261130, 30), at(20261130, 20), -1, 0},
    };
    for (const auto &c : counts) {
        uint64_t n = 77;
        EXPECT_EQ(zoLogDbGetNumLogsInTime(db_, 0, c.a, c.b, &n), c.rc) << c.a << ".." << c.b;
        if (c.rc == 0) {
            EXPECT_EQ(n, c.count) << c.a << ".." << c.b;
        }
    }
    uint32_t id = 0;
    // Day and time mode are the same as in the row {25, 0} above, so the id must agree with it.
    ASSERT_EQ(zoLogDbGetIdForTime(db_, 0, at(20261130, 25), 0, 0, &id), 0);
    EXPECT_EQ(id, 3u);
}

TEST_F(LogDbTest, QueriesStopAtTheirLimitAndCollapseRunsNothing)
{
    struct Count {
        std::vector<std::pair<uint32_t, uint32_t>> hits;
    } count;
    // Returning 1 asks for the next record, so a query using this callback ends by its own limit
    // or by running out of records.
    auto fn = [](BvLogDbQueryHolder *, BvLogDbLog *log, void *user) {
        static_cast<Count *>(user)->hits.emplace_back(log->dayId, log->recordId);
        return 1;
    };
    ZoLogDbQuery *q = allQuery(3);
    ASSERT_EQ(zoLogDbDoQueryWithCallback(db_, q, fn, &count), 0);
    // 14 records match, so stopping at 3 is the work of numResponses.
    EXPECT_EQ(count.hits.size(), 3u);
    zoLogDbQueryDestruct(q);

    count.hits.clear();
    q = allQuery(0xFFFFFFFF);
    q->collapseField = 23;
    // With a collapse field set the call succeeds without handing over a single record.
    ASSERT_EQ(zoLogDbDoQueryWithCallback(db_, q, fn, &count), 0);
    EXPECT_TRUE(count.hits.empty());
    zoLogDbQueryDestruct(q);

    // A continue flag other than 0 and 1 ends the query after its day.
    count.hits.clear();
    q = allQuery(0xFFFFFFFF);
    auto two = [](BvLogDbQueryHolder *, BvLogDbLog *log, void *user) {
        static_cast<Count *>(user)->hits.emplace_back(log->dayId, log->recordId);
        return 2;
    };
    ASSERT_EQ(zoLogDbDoQueryWithCallback(db_, q, two, &count), 0);
    // All 4 records of 20261130 arrive although the first call already returned 2, and none of the
    // 10 from 20261202 follow.
    EXPECT_EQ(count.hits.size(), 4u);
    zoLogDbQueryDestruct(q);
}

// Holds a query inside its callback, starts the destruction in a second thread and checks that it
// does not finish until the callback returns.
TEST_F(LogDbTest, DestructWaitsForARunningQuery)
{
    std::atomic<int> inside{0};
    std::atomic<int> release{0};
    struct Ctl {
        std::atomic<int> *inside;
        std::atomic<int> *release;
    } ctl{&inside, &release};
    // Signals that the query is running, then blocks it until release is set. Returning 0 ends the
    // query after this record.
    auto fn = [](BvLogDbQueryHolder *, BvLogDbLog *, void *user) {
        auto *c = static_cast<Ctl *>(user);
        c->inside->store(1);
        while (c->release->load() == 0) {
            std::this_thread::yield();
        }
        return 0;
    };
    ZoLogDbQuery *q = allQuery(0xFFFFFFFF);
    std::thread t([&] { zoLogDbDoQueryWithCallback(db_, q, fn, &ctl); });
    // Without this wait the destruction could begin before the query has taken hold of the
    // database, and the test would show nothing.
    while (inside.load() == 0) {
        std::this_thread::yield();
    }
    std::atomic<int> destroyed{0};
    ZoLogDb *db = db_;
    // The thread below destroys the database, so the fixture must no longer hold it, or TearDown
    // would destroy it a second time.
    db_ = nullptr;
    std::thread d([&] {
        zoLogDbDestruct(db);
        destroyed.store(1);
    });
    // The destructor is still waiting while the query holds the database.
    for (int i = 0; i < 1000; i++) {
        std::this_thread::yield();
    }
    // The yields give a destructor that does not wait time to finish and be noticed. A slow
    // machine cannot make this check fail as long as the destructor waits.
    EXPECT_EQ(destroyed.load(), 0);
    // Has to come before the joins: both threads depend on it, the query directly and the
    // destructor through the query.
    release.store(1);
    t.join();
    d.join();
    EXPECT_EQ(destroyed.load(), 1);
    // The query is used by the first thread, so it is destructed after that thread has been
    // joined.
    zoLogDbQueryDestruct(q);
}

// Each call moves the time on by 3600, so two calls in a row are already an hour apart and the
// test needs no real waiting. The value lives on between calls.
ZoTime steppedClock()
{
    static ZoTime now = 1000000;
    return now += 3600;
}

TEST(LogDbCycle, FourHundredQueriedDaysStayUnderTheDescriptorLimit)
{
    // Every day queried once, the cycle run on a clock that moves an hour
    // a call: idle segments are unmapped and unpinned days leave the
    // cache, so descriptors do not pile up with the days queried.
    LevelScope quiet(logDbLinkSupport_level, 1);
    systest::TempDir dir;
    std::vector<ZoDayId> days;
    // Day ids are calendar dates written as numbers, so they are stepped by zoDayGetNextDayId: the
    // one after 20250131 is 20250201.
    ZoDayId d = 20250101;
    for (int i = 0; i < 400; i++) {
        days.push_back(d);
        writeDay(dir.path(), d, {5});
        zoDayGetNextDayId(&d);
    }
    ZoLogDb *db = zoLogDbConstruct(dir.path().c_str());
    ASSERT_NE(db, nullptr);
    // The clock is shared by the process; the old one is kept and put back after the last cycle.
    BvLogDbClock old = bvLogDbMmapSetClock(steppedClock);
    uint32_t highest = 0;
    uint64_t hits = 0;
    auto fn = [](BvLogDbQueryHolder *, BvLogDbLog *, void *user) {
        ++*static_cast<uint64_t *>(user);
        return 1;
    };
    for (size_t i = 0; i < days.size(); i++) {
        ZoLogDbQuery *q = allQuery(0xFFFFFFFF);
        q->startDay = days[i];
        q->stopDay = days[i];
        ASSERT_EQ(zoLogDbDoQueryWithCallback(db, q, fn, &hits), 0);
        zoLogDbQueryDestruct(q);
        // Cycling after every 20th day lets descriptors build up in between, and highest is
        // sampled on every pass, so the peak between cycles is seen too.
        if (i % 20 == 19) {
            zoLogDbCycle(db);
        }
        highest = std::max(highest, zoLogDbDayOpenFileCount());
    }
    zoLogDbCycle(db);
    bvLogDbMmapSetClock(old);
    // One record was written per day, so 400 hits show that every day was still readable while
    // others were being dropped.
    EXPECT_EQ(hits, 400u);
    // Leaves 64 descriptors of room below a limit of 1024.
    EXPECT_LT(highest, 1024u - 64);
    zoLogDbDestruct(db);
}

// Descriptors of this process, and those open on files under a path
// (a removed file still names its old path), from /proc.
size_t openFds(const std::string &under = "")
{
    size_t n = 0;
    // The listing itself has a descriptor open, which is counted when under is empty. It is there
    // in every such count, so differences between two counts are not affected.
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        if (under.empty()) {
            n++;
            continue;
        }
        // Another thread may close a descriptor between the listing and this read; with an error
        // code that entry is skipped instead of throwing.
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        // This is a plain prefix test: pass a trailing slash where another name could begin with
        // the same characters.
        if (!ec && target.compare(0, under.size(), under) == 0) {
            n++;
        }
    }
    return n;
}

// Gives the number of records of the i-th copied day: 1, 2, 3, 4, then 1 again. It also picks the
// template, since day 20250100 + n holds n records.
uint32_t recordsOf(size_t i)
{
    return static_cast<uint32_t>(i % 4) + 1;
}

// Without any cycle call: each day read leaves the cache once more than the
// bound of unheld days are cached.
TEST(LogDbDayCache, FourHundredDaysReadOneAfterAnotherKeepDescriptorsBounded)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    systest::TempDir dir;
    std::vector<ZoDayId> days;
    uint64_t expectedTotal = 0;
    // Four days written, the others copies of them (the count and the
    // files are the day's whatever its name; the times stay the original's).
    systest::TempDir templates;
    for (uint32_t n = 1; n <= 4; n++) {
        writeDay(templates.path(), 20250100 + n, std::vector<uint32_t>(n, 5));
    }
    ZoDayId d = 20250101;
    for (size_t i = 0; i < 400; i++) {
        days.push_back(d);
        // Directories are created anew but the files in them are hard links to the template's,
        // which makes hundreds of days cheap. They share their contents, so a write to one copy
        // would show in the others.
        std::filesystem::copy(templates / std::to_string(20250100 + recordsOf(i)), dir / std::to_string(d),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::create_hard_links);
        expectedTotal += recordsOf(i);
        zoDayGetNextDayId(&d);
    }
    const int timeOpt = logDbTimeOptimization;
    // Switched off here because the copied records carry the times of the template days, which do
    // not match the names of their directories; the old value is put back at the end.
    logDbTimeOptimization = 0;
    ZoLogDb *db = zoLogDbConstruct(dir.path().c_str());
    ASSERT_NE(db, nullptr);
    // Taken after the database is open, so its own descriptors are part of the base and the
    // differences below come from reading days.
    const size_t base = openFds();
    size_t highest = base;
    uint64_t hits = 0;
    auto fn = [](BvLogDbQueryHolder *, BvLogDbLog *, void *user) {
        ++*static_cast<uint64_t *>(user);
        return 1;
    };
    for (size_t i = 0; i < days.size(); i++) {
        uint32_t count = 0;
        // Each day is reached in two ways, by its count and by a query, and both have to agree
        // with recordsOf.
        ASSERT_EQ(zoLogDbGetNumLogsForDay(db, 0, days[i], &count), 0) << days[i];
        EXPECT_EQ(count, recordsOf(i)) << days[i];
        ZoLogDbQuery *q = allQuery(0xFFFFFFFF);
        q->startDay = days[i];
        q->stopDay = days[i];
        ASSERT_EQ(zoLogDbDoQueryWithCallback(db, q, fn, &hits), 0);
        zoLogDbQueryDestruct(q);
        highest = std::max(highest, openFds());
    }
    // 400 days with 1 to 4 records in turn make 100 * 10 = 1000.
    EXPECT_EQ(hits, expectedTotal);
    // Each cached day keeps its three small files and its record files.
    EXPECT_LE(highest - base, size_t{ZO_LOGDB_CACHED_DAYS} * 6);
    uint64_t total = 0;
    // The total goes over all 400 days in one call, so the bounds are checked again after it.
    ASSERT_EQ(zoLogDbGetTotalNumLogs(db, 0, &total), 0);
    EXPECT_EQ(total, expectedTotal);
    EXPECT_LE(openFds() - base, size_t{ZO_LOGDB_CACHED_DAYS} * 6);
    EXPECT_LE(zoZrtHashNumElements(zoLogDbGetCompany(db, 0)->days), ZO_LOGDB_CACHED_DAYS);
    zoLogDbDestruct(db);
    logDbTimeOptimization = timeOpt;
    // Destructing the database must also close the files of the days that were still cached.
    EXPECT_EQ(openFds(dir.path()), 0u);
}

// None of these days has a directory. Asking for one still succeeds with count 0, and whatever is
// kept to answer must be dropped again.
TEST(LogDbDayCache, TwentyThousandDayIdsOnAnEmptyDirectoryKeepMemoryBounded)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    systest::TempDir dir;
    ZoLogDb *db = zoLogDbConstruct(dir.path().c_str());
    ASSERT_NE(db, nullptr);
    ZoDayId d = 19800101;
    uint32_t count = 0;
    // Warm up: the first few hundred days settle the allocator's pools.
    for (int i = 0; i < 500; i++, zoDayGetNextDayId(&d)) {
        ASSERT_EQ(zoLogDbGetNumLogsForDay(db, 0, d, &count), 0);
    }
    // Measured after the warm-up, so the growth checked below is that of the 20000 later ids.
    const long before = systest::residentKiB();
    ASSERT_GT(before, 0);
#if defined(__SANITIZE_ADDRESS__)
    const size_t liveBefore = __sanitizer_get_current_allocated_bytes();
#endif
    for (int i = 0; i < 20000; i++, zoDayGetNextDayId(&d)) {
        ASSERT_EQ(zoLogDbGetNumLogsForDay(db, 0, d, &count), 0) << d;
        EXPECT_EQ(count, 0u);
    }
    const long grown = systest::residentKiB() - before;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps about 1 KiB of its own per block it
    // ever served: the blocks still allocated show what stays.
    const size_t live = __sanitizer_get_current_allocated_bytes() - liveBefore;
    // 1 MiB over 20000 ids is about 52 bytes each, so even one 64-byte block left behind per id
    // would exceed it with 1,280,000 bytes.
    EXPECT_LT(live, size_t{1} << 20) << live << " bytes";
    EXPECT_LT(grown, 40L * 1024) << grown << " KiB";
#else
    // 8 MiB over 20000 ids allows about 419 bytes each, enough for noise in the resident size but
    // not for a day object with its buffers kept per id.
    EXPECT_LT(grown, 8L * 1024) << grown << " KiB";
#endif
    EXPECT_LE(zoZrtHashNumElements(zoLogDbGetCompany(db, 0)->days), ZO_LOGDB_CACHED_DAYS);
    zoLogDbDestruct(db);
}

TEST(LogDbDayCache, ARemovedDayLetsItsFilesGoOnceNobodyReadsIt)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    systest::TempDir dir;
    writeDay(dir.path(), 20261130, {10, 20});
    writeDay(dir.path(), 20261201, {30});
    ZoLogDb *db = zoLogDbConstruct(dir.path().c_str());
    ASSERT_NE(db, nullptr);
    // The trailing slash limits openFds to files inside this day's directory.
    const std::string gone = (dir / "20261130") + "/";
    // Queries one day as company 0 and returns the number of records seen.
    auto read = [&](ZoDayId day) {
        uint64_t hits = 0;
        auto fn = [](BvLogDbQueryHolder *, BvLogDbLog *, void *user) {
            ++*static_cast<uint64_t *>(user);
            return 1;
        };
        ZoLogDbQuery *q = allQuery(0xFFFFFFFF);
        q->startDay = day;
        q->stopDay = day;
        EXPECT_EQ(zoLogDbDoQueryWithCallback(db, q, fn, &hits), 0);
        zoLogDbQueryDestruct(q);
        return hits;
    };
    // Read by two companies; one day stays held by a reader.
    EXPECT_EQ(read(20261130), 2u);
    uint32_t count = 0;
    ASSERT_EQ(zoLogDbGetNumLogsForDay(db, 7, 20261130, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(read(20261201), 1u);
    ZoLogDbCompany *seven = zoLogDbGetCompany(db, 7);
    // Takes a reference on company 7's day, which stands for a reader in progress. It is given
    // back by decDayRefCount below.
    ASSERT_NE(zoLogDbCompanyGetDayIncRefCount(seven, 20261130), nullptr);
    // Makes sure that files of the day are open at all; otherwise the later check for 0 would
    // prove nothing.
    ASSERT_GT(openFds(gone), 0u);

    // On Linux a removed file stays readable through descriptors that are open on it, so the space
    // is freed only when the last of them is closed.
    std::filesystem::remove_all(dir / "20261130");
    // Takes no company: the release applies to the day in every company that has it cached.
    ASSERT_EQ(zoLogDbReleaseDay(db, 20261130), 0);
    // Company 0's object went; company 7's reader still reads its day.
    EXPECT_EQ(zoZrtHashFind(zoLogDbGetCompany(db, 0)->days, &count), nullptr);
    // Company 7's reference keeps its day object and the open files alive past the release.
    EXPECT_GT(openFds(gone), 0u);
    // Gives back the last reference, and with it the day that was already released closes its
    // files.
    ASSERT_EQ(decDayRefCount(seven, 20261130), 0);
    EXPECT_EQ(openFds(gone), 0u);
    // The other day is still cached and read.
    const size_t other = openFds((dir / "20261201") + "/");
    EXPECT_GT(other, 0u);
    EXPECT_EQ(read(20261201), 1u);
    // Querying a day that is gone succeeds and finds no records.
    EXPECT_EQ(read(20261130), 0u);
    zoLogDbDestruct(db);
}

// Readers of more days than the cache keeps, and releases of days, at once:
// every count stays right and no day goes under its reader.
TEST(LogDbDayCache, ReadersAndReleasesTogether)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    systest::TempDir templates;
    for (uint32_t n = 1; n <= 4; n++) {
        writeDay(templates.path(), 20250100 + n, std::vector<uint32_t>(n, 5));
    }
    systest::TempDir dir;
    std::vector<ZoDayId> days;
    ZoDayId d = 20250101;
    // Twice as many days as the cache keeps, so readers keep pushing each other's days out.
    for (size_t i = 0; i < 2 * ZO_LOGDB_CACHED_DAYS; i++) {
        days.push_back(d);
        std::filesystem::copy(templates / std::to_string(20250100 + recordsOf(i)), dir / std::to_string(d),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::create_hard_links);
        zoDayGetNextDayId(&d);
    }
    ZoLogDb *db = zoLogDbConstruct(dir.path().c_str());
    ASSERT_NE(db, nullptr);
    std::atomic<int> wrong{0};
    std::atomic<bool> done{false};
    auto reader = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int n = 0; n < 300; n++) {
            const size_t i = rng() % days.size();
            uint32_t count = 0;
            // Picks company 0 or 1 at random, so the same day is read through two day objects. A
            // count that differs from the template's would mean that a day was dropped or reused
            // while being read.
            if (zoLogDbGetNumLogsForDay(db, rng() % 2, days[i], &count) != 0 || count != recordsOf(i)) {
                wrong++;
            }
        }
    };
    std::thread releaser([&] {
        std::mt19937 rng(99);
        while (!done) {
            // Releases drop cached objects but leave the directories alone, so a released day can
            // be loaded again by the next reader.
            zoLogDbReleaseDay(db, days[rng() % days.size()]);
            std::this_thread::yield();
        }
    });
    // Fixed seeds give each reader its own repeatable order of days; how the threads interleave
    // still varies.
    std::thread r1(reader, 1), r2(reader, 2), r3(reader, 3);
    r1.join();
    r2.join();
    r3.join();
    // Set once the readers are done, so releases go on throughout their work, and before the join,
    // since the releaser loops until it sees this.
    done = true;
    releaser.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(zoZrtHashNumElements(zoLogDbGetCompany(db, 0)->days), ZO_LOGDB_CACHED_DAYS);
    zoLogDbDestruct(db);
    // No file is left open, which also shows that no read kept its reference to a day.
    EXPECT_EQ(openFds(dir.path()), 0u);
}

// Collects console output: the console writes into buffer, and each flush adds that piece to text,
// so answers longer than the buffer still come out whole.
struct Captured {
    std::string text;
    char buffer[1024];
};

// Reads the buffer as a terminated string, so it depends on the console ending each piece with a
// zero byte.
int captureFlush(ZoDebugResponse *r)
{
    auto *c = static_cast<Captured *>(r->user);
    c->text += c->buffer;
    return 0;
}

std::string console(const char *line)
{
    Captured c{};
    ZoDebugResponse r{captureFlush, &c, sizeof c.buffer, c.buffer};
    // The command line is passed as writable characters, which a string literal does not offer.
    std::string copy(line);
    zoDebugCmdProcessLine(copy.data(), 1, &r);
    return c.text;
}

TEST(LogDbModule, CountedInitAndDebugVariables)
{
    ASSERT_EQ(logDbLinkSupport_init(nullptr), 0);
    // The second init must succeed as well; the two exits at the end pair up with the two inits.
    ASSERT_EQ(logDbLinkSupport_init(nullptr), 0);
    // 8388608 bytes is 8 MiB.
    EXPECT_NE(console("get logdb mapinfo").find("mapsize:8388608"), std::string::npos)
        << console("get logdb mapinfo");
    EXPECT_NE(console("get logdb writer").find(" logdb writer is not initialized"), std::string::npos);
    // The limiter is the process's own: the other tests need its limit back.
    ZoThreadPace *limiter = zoLogDbMmapMaster()->queryLimiter;
    ASSERT_NE(limiter, nullptr);
    uint32_t limit = 0;
    // Remembers the current limit before the console command changes it; the other two outputs are
    // not wanted.
    zoThreadPaceGetInfo(limiter, &limit, nullptr, nullptr);
    // The change goes in through one console command and is read back through another, so both
    // have to work on the same limiter.
    console("set logdb querylimit 4");
    EXPECT_NE(console("get logdb querylimit").find("logDbDayGetThreadLimit  max:4"), std::string::npos)
        << console("get logdb querylimit");
    zoThreadPaceSetMaxThreads(limiter, limit);
    // Switched on and off again, which leaves the variable at 0 for whatever runs next.
    console("set logdb indexvalidation 1");
    EXPECT_EQ(logDbIndexValidationConfigured, 1);
    console("set logdb indexvalidation 0");
    EXPECT_EQ(logDbIndexValidationConfigured, 0);
    EXPECT_EQ(logDbLinkSupport_exit(), 0);
    EXPECT_EQ(logDbLinkSupport_exit(), 0);
}

} // namespace
