#include "logdb/bv_log_db_day.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logdb/bv_log_db_file_end.h"
#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/containers/zo_counted_string.h"
#include "foundation/sys/sys_test_util.h"
#include "logdb/bv_log_db_append.h"
#include "logdb/bv_log_db_day_test_util.h"

namespace
{

using daytest::DayFilesReader;
using systest::TempDir;

constexpr ZoDayId pastDay = 20260105;

ZoDayId fakeToday()
{
    return pastDay;
}

void putCounts(const std::string &numLogs, uint32_t a, uint32_t b)
{
    const int fd = open(numLogs.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    uint32_t both[2] = {a, b};
    ASSERT_EQ(pwrite(fd, both, 8, 12), 8);
    close(fd);
}

uint64_t sizeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A day of 11 stored records written by the day writer, and a reader's day
// object over it.
class StoredDay : public ::testing::Test {
protected:
    void SetUp() override
    {
        zoInitGlobalDayWriter();
        BvLogDbDay *w = nullptr;
        ASSERT_EQ(bvLogDbSetupAppendBufferedAt(dir.path().c_str(), pastDay, &w), 0);
        for (uint32_t i = 0; i < 11; i++) {
            uint8_t core[BV_LOG_CORE_LEN] = {};
            bvLogCoreSet(reinterpret_cast<BvLogCoreData *>(core), BV_LOG_DEVICE_FAMILY_ENUM, 1);
            core[41] = 0x20; // hasNatData (flag bit 13); isHidden (bit 15) clear
            core[43] = 0x35; // userFlag 3
            BvLogDbLog log{};
            log.dayId = pastDay;
            log.timeReceived = 100 + i;
            log.comment = "";
            uint8_t nat[BV_LOG_NAT_LEN] = {};
            log.log.coreData = reinterpret_cast<BvLogCoreData *>(core);
            log.log.natData = reinterpret_cast<BvLogNatData *>(nat);
            log.log.userStr = i % 2 ? "odd" : "even";
            ASSERT_EQ(bvLogDbDayAppendLogBuffered(w, &log), 0);
        }
        ASSERT_EQ(bvLogDbDayAppendFlush(w), 0);
        ASSERT_EQ(bvLogDbShutdownAppendBuffered(w), 0);
        dayDir = dir.path() + "/" + std::to_string(pastDay);
        day = bvLogDbDayConstruct(dir.path().c_str(), pastDay);
        ASSERT_NE(day, nullptr);
        bvLogDbSegRefsInit(&refs);
    }
    void TearDown() override
    {
        bvLogDbSegRefsRelease(&refs);
        if (day != nullptr) {
            EXPECT_EQ(bvLogDbDayDestruct(day), 0);
        }
        bvLogDbDaySetToday(nullptr);
    }
    std::string path(const char *name) const { return dayDir + "/" + name; }

    TempDir dir;
    std::string dayDir;
    BvLogDbDay *day = nullptr;
    BvLogDbSegRefs refs;
};

TEST_F(StoredDay, PastDayCountIsRepairedFromTheLogsFiles)
{
    TraceCapture trace;
    LevelScope level(logDbLinkSupport_level, ZO_PRINTER_WARN);
    putCounts(path("numLogs"), 10, 12);
    uint32_t count = 0;
    ASSERT_EQ(bvLogDbDayGetNumLogs(day, &count), 0);
    EXPECT_EQ(count, 11u);
    EXPECT_TRUE(trace.contains("numLogs values recorded (10 & 12) do not match actual number (11) for day 20260105"));
    EXPECT_TRUE(trace.contains("fixing numLogs values recorded for day 20260105"));
    DayFilesReader files(dayDir);
    EXPECT_EQ(files.count, 11u);
    EXPECT_EQ(files.copy, 11u);
    // The open path repairs too, and a half record at the end is not counted.
    putCounts(path("numLogs"), 10, 12);
    {
        const int fd = open(path("logs.0").c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(write(fd, "half a record", 13), 13);
        close(fd);
    }
    trace.clear();
    ASSERT_EQ(zoLogDbDayOpenFiles(day, 1), 0);
    EXPECT_TRUE(trace.contains("inconsistent values (10 & 12) listed in 20260105/numLogs...correct value is 11"));
    EXPECT_EQ(DayFilesReader(dayDir).count, 11u);
    EXPECT_EQ(day->numLogs.load(), 11u);
}

// Retrieval unpacks a day file by file. Counted half way, with the records'
// side data not there yet, the day answers what it can read and its numLogs
// keeps the recorded count; once whole, every record counts and reads.
TEST_F(StoredDay, APastDayUnpackedFileByFileCountsWholeOnceItIs)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    TempDir restored;
    const std::string to = restored.path() + "/" + std::to_string(pastDay);
    ASSERT_TRUE(std::filesystem::create_directory(to));
    std::vector<std::string> names = {"numLogs", "logs.0", "comboStrings", "comments"};
    for (const auto &entry : std::filesystem::directory_iterator(dayDir)) {
        const std::string name = entry.path().filename().string();
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
    ASSERT_GT(names.size(), 4u); // varData.0 is among the rest
    BvLogDbDay *reader = bvLogDbDayConstruct(restored.path().c_str(), pastDay);
    ASSERT_NE(reader, nullptr);
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        std::filesystem::copy_file(dayDir + "/" + names[i], to + "/" + names[i]);
        uint32_t count = 0;
        ASSERT_EQ(bvLogDbDayGetNumLogs(reader, &count), 0);
        if (i < 4) {
            EXPECT_EQ(count, 0u); // the NAT data of every record is still missing
        }
        DayFilesReader files(to);
        EXPECT_EQ(files.count, 11u);
        EXPECT_EQ(files.copy, 11u);
    }
    uint32_t count = 0;
    ASSERT_EQ(bvLogDbDayGetNumLogs(reader, &count), 0);
    EXPECT_EQ(count, 11u);
    ASSERT_EQ(zoLogDbDayOpenFiles(reader, 0), 0);
    for (uint32_t id = 0; id < 11; id++) {
        BvLogDbLog log{};
        ASSERT_EQ(getLog(reader, id, &log, &refs, BV_LOG_DB_FETCH_ALL), BV_LOG_DB_FETCH_OK) << id;
        EXPECT_EQ(log.timeReceived, 100 + id);
        EXPECT_STREQ(log.log.userStr, id % 2 ? "odd" : "even");
    }
    bvLogDbSegRefsRelease(&refs);
    EXPECT_EQ(bvLogDbDayDestruct(reader), 0);
}

TEST_F(StoredDay, TodaysCountIsTrustedWhenBothCopiesAgreeAndNeverWritten)
{
    bvLogDbDaySetToday(fakeToday);
    LevelScope quiet(logDbLinkSupport_level, 1);
    putCounts(path("numLogs"), 7, 7);
    uint32_t count = 0;
    ASSERT_EQ(bvLogDbDayGetNumLogs(day, &count), 0);
    EXPECT_EQ(count, 7u);
    putCounts(path("numLogs"), 7, 8);
    ASSERT_EQ(bvLogDbDayGetNumLogs(day, &count), 0);
    EXPECT_EQ(count, 11u);
    DayFilesReader files(dayDir);
    EXPECT_EQ(files.count, 7u);
    EXPECT_EQ(files.copy, 8u);
}

TEST_F(StoredDay, FetchResultsAtTheCountAndForBadOffsets)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    ASSERT_EQ(zoLogDbDayOpenFiles(day, 0), 0);
    BvLogDbLog log{};
    EXPECT_EQ(getLog(day, 10, &log, &refs, BV_LOG_DB_FETCH_ALL), BV_LOG_DB_FETCH_OK);
    EXPECT_STREQ(log.log.userStr, "even");
    EXPECT_NE(log.log.natData, nullptr);
    // One past the last: not counted, so not read even though nothing stops
    // its bytes from being there.
    EXPECT_EQ(getLog(day, 11, &log, &refs, BV_LOG_DB_FETCH_ALL), BV_LOG_DB_FETCH_FAILED);
    for (logDbDayFileSegmentMap *seg : refs.seg) {
        EXPECT_EQ(seg, nullptr);
    }
    // A combo offset beyond comboStrings: a bad record, context released.
    ASSERT_EQ(getLog(day, 3, &log, &refs, BV_LOG_DB_FETCH_ALL), BV_LOG_DB_FETCH_OK);
    bvLogStore32(log.record + 72, 1u << 20);
    EXPECT_EQ(getLog(day, 3, &log, &refs, BV_LOG_DB_FETCH_CORE_COMBO), BV_LOG_DB_FETCH_BAD_RECORD);
    EXPECT_EQ(refs.seg[BV_LOG_DB_SEG_LOGS], nullptr);
    // A string without its NUL inside the file is bad as well.
    const uint32_t end = static_cast<uint32_t>(sizeOf(path("comboStrings")));
    {
        const int fd = open(path("comboStrings").c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(write(fd, "unterminated", 12), 12);
        close(fd);
    }
    ASSERT_EQ(getLog(day, 4, &log, &refs, BV_LOG_DB_FETCH_ALL), BV_LOG_DB_FETCH_OK);
    bvLogStore32(log.record + 72, end);
    EXPECT_EQ(getLog(day, 4, &log, &refs, BV_LOG_DB_FETCH_ALL), BV_LOG_DB_FETCH_BAD_RECORD);
    // Packet data of a record without a packet section.
    BvLogPacketData *packet = reinterpret_cast<BvLogPacketData *>(1);
    uint16_t recId = 0;
    uint32_t domain = 0;
    BvLogDbSegRefs held;
    EXPECT_EQ(bvLogDbDayGetPacketData(day, 5, &packet, &recId, &domain, &held), 0);
    EXPECT_EQ(packet, nullptr);
    bvLogDbSegRefsRelease(&held);
}

// Another process cuts the string files short while their windows are
// mapped: the texts past the new end are refused, and nothing faults.
TEST_F(StoredDay, StringFilesCutShortUnderTheirReaderAreRefused)
{
    // The cut is made as another process would make it.
    BvLogDbFileEndEveryRead everyRead;
    TraceCapture trace;
    LevelScope level(logDbLinkSupport_level, ZO_PRINTER_ERROR);
    ASSERT_EQ(zoLogDbDayOpenFiles(day, 0), 0);
    BvLogDbLog log{};
    ZoString text{};
    zoStringSetViaStr(&text, "a comment");
    ASSERT_EQ(bvLogDbDayUpdateLogField(day, 2, bvLogDbDayUpdateComment, &text), 0);
    ASSERT_EQ(getLog(day, 2, &log, &refs, BV_LOG_DB_FETCH_ALL), BV_LOG_DB_FETCH_OK);
    EXPECT_STREQ(log.log.userStr, "even");
    bvLogDbSegRefsRelease(&refs);
    for (const char *name : {"comments", "comboStrings"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(truncate(path(name).c_str(), 0), 0);
        EXPECT_NE(getLog(day, 2, &log, &refs, BV_LOG_DB_FETCH_ALL), BV_LOG_DB_FETCH_OK);
        bvLogDbSegRefsRelease(&refs);
    }
    EXPECT_TRUE(trace.contains("under its reader, read refused"));
}

TEST_F(StoredDay, InPlaceUpdatesReachTheFiles)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    uint8_t flag = 0xA;
    ASSERT_EQ(bvLogDbDayUpdateLogField(day, 2, bvLogDbDayUpdateUserFlag, &flag), 0);
    int hidden = 1;
    ASSERT_EQ(bvLogDbDayUpdateLogField(day, 2, bvLogDbDayUpdateIsHidden, &hidden), 0);
    std::string logs = daytest::slurp(path("logs.0"));
    const size_t core = 12 + 200 + 4;
    EXPECT_EQ(static_cast<uint8_t>(logs[core + 43]), 0xA5);
    EXPECT_EQ(static_cast<uint8_t>(logs[core + 41]), 0xA0);

    ZoString text{};
    zoStringSetViaStr(&text, "first look");
    ASSERT_EQ(bvLogDbDayUpdateLogField(day, 2, bvLogDbDayUpdateComment, &text), 0);
    zoStringSetViaStr(&text, "second look");
    ASSERT_EQ(bvLogDbDayUpdateLogField(day, 2, bvLogDbDayUpdateComment, &text), 0);
    const std::string comments = daytest::slurp(path("comments"));
    EXPECT_NE(comments.find(std::string("first look\0second look\0", 23)), std::string::npos);
    EXPECT_EQ(DayFilesReader(dayDir).read(2).comment, "second look");
    BvLogDbLog log{};
    ASSERT_EQ(getLog(day, 2, &log, &refs, BV_LOG_DB_FETCH_ALL), 0);
    EXPECT_STREQ(log.comment, "second look");
    zoStringSetViaStr(&text, "");
    ASSERT_EQ(bvLogDbDayUpdateLogField(day, 2, bvLogDbDayUpdateComment, &text), 0);
    EXPECT_EQ(DayFilesReader(dayDir).read(2).comment, "");

    uint32_t inc = 3;
    ASSERT_EQ(bvLogDbDayIncDupData(day, 6, &inc), 0);
    EXPECT_EQ(inc, 3u);
    inc = 2;
    ASSERT_EQ(bvLogDbDayIncDupData(day, 6, &inc), 0);
    EXPECT_EQ(inc, 5u);
    const std::string walker = daytest::slurp(path("walkerData.0"));
    ASSERT_EQ(walker.size(), 24u);
    BvLogDbDeDupRecord d{};
    bvLogDbDeDupRecordRead(reinterpret_cast<const uint8_t *>(walker.data()) + 12, &d);
    EXPECT_EQ(d.dayId, pastDay);
    EXPECT_EQ(d.recordId, 6u);
    EXPECT_EQ(d.repeatTotal, 5u);
    // Records without an entry read none; an increment of 0 stores none.
    ASSERT_EQ(getLog(day, 7, &log, &refs, BV_LOG_DB_FETCH_ALL), 0);
    EXPECT_EQ(log.log.dbData, nullptr);
    inc = 0;
    ASSERT_EQ(bvLogDbDayIncDupData(day, 7, &inc), 0);
    EXPECT_EQ(daytest::slurp(path("walkerData.0")).size(), 24u);
}

TEST_F(StoredDay, UpdatesFailOnceTheDirectoryIsGone)
{
    TraceCapture trace;
    LevelScope level(logDbLinkSupport_level, ZO_PRINTER_ERROR);
    uint8_t flag = 1;
    ASSERT_EQ(bvLogDbDayUpdateLogField(day, 0, bvLogDbDayUpdateUserFlag, &flag), 0);
    bvLogDbSegRefsRelease(&refs);
    ASSERT_EQ(bvLogDbDayDestruct(day), 0);
    day = nullptr;
    std::filesystem::remove_all(dayDir);
    day = bvLogDbDayConstruct(dir.path().c_str(), pastDay);
    EXPECT_EQ(bvLogDbDayUpdateLogField(day, 0, bvLogDbDayUpdateUserFlag, &flag), -1);
    EXPECT_TRUE(trace.contains("can not update log because day dir doesn't exist!"));
}

int sizeUnreadable(int, uint32_t *)
{
    errno = EIO;
    return -1;
}

// Restores the size query when a test ends, however it ends.
struct SizeQueryScope {
    explicit SizeQueryScope(BvLogDbFileSizeFn fn) { bvLogDbDaySetFileSize(fn); }
    ~SizeQueryScope() { bvLogDbDaySetFileSize(nullptr); }
};

TEST_F(StoredDay, ASizeThatCannotBeReadFailsThatOperationOnly)
{
    TraceCapture trace;
    LevelScope level(logDbLinkSupport_level, ZO_PRINTER_ERROR);
    {
        SizeQueryScope unreadable(sizeUnreadable);
        // Opening with create: the day object, the writer's set-up and a
        // creating sequential reader each fail and leave nothing open.
        EXPECT_EQ(zoLogDbDayOpenFiles(day, 1), -1);
        EXPECT_EQ(day->filesOpened.load(), 0);
        EXPECT_EQ(day->numLogsFd, 0);
        EXPECT_EQ(day->comboFd, 0);
        EXPECT_TRUE(trace.contains("zoFileSize(logDbDay->comboFd) failed"));
        BvLogDbDay *w = nullptr;
        EXPECT_EQ(bvLogDbSetupAppendBufferedAt(dir.path().c_str(), pastDay, &w), -1);
        EXPECT_EQ(w, nullptr);
        EXPECT_EQ(zoQrmLogDbDayConstruct(dir.path().c_str(), "20260105", 1), nullptr);
        // Counting needs no size.
        uint32_t count = 0;
        EXPECT_EQ(bvLogDbDayGetNumLogs(day, &count), 0);
        EXPECT_EQ(count, 11u);
    }

    // An append that needs the day's stored combo strings fails, and the
    // next one, with the size readable again, goes in.
    BvLogDbDay *w = nullptr;
    ASSERT_EQ(bvLogDbSetupAppendBufferedAt(dir.path().c_str(), pastDay, &w), 0);
    uint8_t core[BV_LOG_CORE_LEN] = {};
    bvLogCoreSet(reinterpret_cast<BvLogCoreData *>(core), BV_LOG_DEVICE_FAMILY_ENUM, 4);
    BvLogDbLog log{};
    log.dayId = pastDay;
    log.timeReceived = 200;
    log.comment = "";
    log.log.coreData = reinterpret_cast<BvLogCoreData *>(core);
    log.log.userStr = "odd";
    {
        SizeQueryScope unreadable(sizeUnreadable);
        trace.clear();
        EXPECT_EQ(bvLogDbDayAppendLogBuffered(w, &log), -1);
        EXPECT_TRUE(trace.contains("zoLogDbDayReadComboStrings(20260105) failed"));
        EXPECT_EQ(w->comboHashLoaded.load(), 0);
    }
    EXPECT_EQ(bvLogDbDayAppendLogBuffered(w, &log), 0);
    ASSERT_EQ(bvLogDbDayAppendFlush(w), 0);
    ASSERT_EQ(bvLogDbShutdownAppendBuffered(w), 0);
    DayFilesReader files(dayDir);
    ASSERT_EQ(files.count, 12u);
    EXPECT_EQ(files.read(11).strings[0], "odd");
    EXPECT_EQ(files.read(1).strings[0], "odd");
    EXPECT_EQ(zoLogDbDayOpenFiles(day, 1), 0);
}

TEST_F(StoredDay, AnotherVersionMovesTheDayAsideWithoutLosingIt)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    const int fd = open(path("numLogs").c_str(), O_WRONLY);
    const uint32_t otherVersion = htonl(0x20030101);
    ASSERT_EQ(pwrite(fd, &otherVersion, 4, 4), 4);
    close(fd);
    uint32_t count = 0;
    EXPECT_EQ(bvLogDbDayGetNumLogs(day, &count), -1);
    EXPECT_FALSE(std::filesystem::exists(dayDir));
    EXPECT_EQ(sizeOf(dayDir + ".badversion/logs.0"), 12u + 1100u);
}

// One record with NAT data (side data in varData), received at timeReceived.
int appendNatRecord(BvLogDbDay *w, uint32_t timeReceived)
{
    uint8_t core[BV_LOG_CORE_LEN] = {};
    bvLogCoreSet(reinterpret_cast<BvLogCoreData *>(core), BV_LOG_DEVICE_FAMILY_ENUM, 1);
    core[41] = 0x20; // hasNatData: side data in varData
    uint8_t nat[BV_LOG_NAT_LEN] = {};
    BvLogDbLog log{};
    log.dayId = w->dayId;
    log.timeReceived = timeReceived;
    log.comment = "";
    log.log.coreData = reinterpret_cast<BvLogCoreData *>(core);
    log.log.natData = reinterpret_cast<BvLogNatData *>(nat);
    return bvLogDbDayAppendLogBuffered(w, &log);
}

// A writer with yesterday's day open for append, in a fresh directory.
class BvLogDbDayCount : public ::testing::Test {
protected:
    void SetUp() override
    {
        zoInitGlobalDayWriter();
        ASSERT_EQ(bvLogDbSetupAppendBufferedAt(dir.path().c_str(), pastDay, &w), 0);
    }

    LevelScope quiet{logDbLinkSupport_level, 0};
    TempDir dir;
    BvLogDbDay *w = nullptr;
};

// Between midnight and the rollover the writer still flushes yesterday, one
// record at a time here, while readers count that past day through their own
// day objects (one with the day's files open, one without). No reader's
// repair may take the count below what was flushed.
TEST_F(BvLogDbDayCount, ReadersCountingYesterdayNeverLowerWhatTheWriterFlushed)
{
    BvLogDbDay *open = bvLogDbDayConstruct(dir.path().c_str(), pastDay);
    BvLogDbDay *closed = bvLogDbDayConstruct(dir.path().c_str(), pastDay);
    ASSERT_NE(open, nullptr);
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(zoLogDbDayOpenFiles(open, 0), 0);

    constexpr uint32_t total = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<uint32_t> flushed{0};
    auto reader = [&](BvLogDbDay *day) {
        uint32_t counts = 0;
        while (!done || counts < 100) {
            uint32_t count = 0;
            if (bvLogDbDayGetNumLogs(day, &count) != 0) {
                wrong++;
            }
            counts++;
        }
    };
    std::thread r1(reader, open), r2(reader, closed);
    for (uint32_t n = 0; n < total; n++) {
        if (appendNatRecord(w, 1000 + n) != 0 || bvLogDbDayAppendFlush(w) != 0) {
            wrong++;
            break;
        }
        flushed = n + 1;
    }
    done = true;
    r1.join();
    r2.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_EQ(flushed.load(), total);
    const std::string dayDir = dir.path() + "/" + std::to_string(pastDay);
    DayFilesReader files(dayDir);
    EXPECT_EQ(files.count, total);
    EXPECT_EQ(files.copy, total);
    BvLogDbSegRefs refs;
    bvLogDbSegRefsInit(&refs);
    for (BvLogDbDay *day : {open, closed}) {
        uint32_t count = 0;
        ASSERT_EQ(bvLogDbDayGetNumLogs(day, &count), 0);
        EXPECT_EQ(count, total);
        for (uint32_t id = 0; id < total; id += 997) {
            BvLogDbLog log{};
            ASSERT_EQ(getLog(day, id, &log, &refs, BV_LOG_DB_FETCH_ALL), BV_LOG_DB_FETCH_OK) << id;
            EXPECT_EQ(log.timeReceived, 1000 + id);
        }
        BvLogDbLog last{};
        ASSERT_EQ(getLog(day, total - 1, &last, &refs, BV_LOG_DB_FETCH_ALL), BV_LOG_DB_FETCH_OK);
        bvLogDbSegRefsRelease(&refs);
    }
    EXPECT_EQ(bvLogDbShutdownAppendBuffered(w), 0);
    EXPECT_EQ(DayFilesReader(dayDir).count, total);
    bvLogForceCleanSegments();
    EXPECT_EQ(bvLogDbDayDestruct(open), 0);
    EXPECT_EQ(bvLogDbDayDestruct(closed), 0);
}

// A flush that the disk cuts short writes some whole records into the logs
// file before it fails and the writer cuts the file back to its last good
// flush. A reader of this process counting in that moment must not take
// those records into the day's count: neither its answer after the cut nor
// the numLogs file may name records the files no longer hold.
BvLogDbDay *countedDuringFlush = nullptr;
uint32_t countSeenDuringFlush = 0;

void countAfterLogsWrite(const char *name)
{
    if (strcmp(name, "logs") == 0) {
        bvLogDbDayGetNumLogs(countedDuringFlush, &countSeenDuringFlush);
    }
}

TEST_F(BvLogDbDayCount, ARecordCountedWhileAFailingFlushWritesItIsNotCountedOnceCut)
{
    for (uint32_t n = 0; n < 10; n++) {
        ASSERT_EQ(appendNatRecord(w, 1000 + n), 0);
    }
    ASSERT_EQ(bvLogDbDayAppendFlush(w), 0);
    for (uint32_t n = 10; n < 20; n++) {
        ASSERT_EQ(appendNatRecord(w, 1000 + n), 0);
    }
    const std::string dayDir = dir.path() + "/" + std::to_string(pastDay);
    for (BvLogDbDay *reader : {w, bvLogDbDayConstruct(dir.path().c_str(), pastDay)}) {
        SCOPED_TRACE(reader == w ? "the writer's day" : "a day of its own");
        ASSERT_NE(reader, nullptr);
        countedDuringFlush = reader;
        countSeenDuringFlush = 0;
        const BvLogDbFlushWriteHook old = bvLogDbSetFlushWriteHook(countAfterLogsWrite);
        {
            // Room for five of the ten records in the logs file.
            struct rlimit saved;
            getrlimit(RLIMIT_FSIZE, &saved);
            sighandler_t was = signal(SIGXFSZ, SIG_IGN);
            struct rlimit r = saved;
            r.rlim_cur = 12 + 15 * 100;
            setrlimit(RLIMIT_FSIZE, &r);
            EXPECT_NE(bvLogDbDayAppendFlush(w), 0);
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, was);
        }
        bvLogDbSetFlushWriteHook(old);
        EXPECT_EQ(sizeOf(dayDir + "/logs.0"), 12u + 10 * 100u);
        EXPECT_EQ(DayFilesReader(dayDir).count, 10u);
        EXPECT_EQ(DayFilesReader(dayDir).copy, 10u);
        uint32_t count = 0;
        ASSERT_EQ(bvLogDbDayGetNumLogs(reader, &count), 0);
        EXPECT_EQ(count, 10u);
        BvLogDbSegRefs refs;
        bvLogDbSegRefsInit(&refs);
        BvLogDbLog log{};
        EXPECT_EQ(getLog(reader, 9, &log, &refs, BV_LOG_DB_FETCH_ALL), BV_LOG_DB_FETCH_OK);
        bvLogDbSegRefsRelease(&refs);
        if (reader != w) {
            bvLogForceCleanSegments();
            EXPECT_EQ(bvLogDbDayDestruct(reader), 0);
        }
    }
    // The held records go out with the next good flush.
    ASSERT_EQ(bvLogDbDayAppendFlush(w), 0);
    EXPECT_EQ(DayFilesReader(dayDir).count, 20u);
    EXPECT_EQ(bvLogDbShutdownAppendBuffered(w), 0);
    BvLogDbDay *after = bvLogDbDayConstruct(dir.path().c_str(), pastDay);
    ASSERT_NE(after, nullptr);
    uint32_t count = 0;
    ASSERT_EQ(bvLogDbDayGetNumLogs(after, &count), 0);
    EXPECT_EQ(count, 20u);
    bvLogForceCleanSegments();
    EXPECT_EQ(bvLogDbDayDestruct(after), 0);
}

// Another process that holds the lock on a day's numLogs file and stops
// there (a tool suspended at the wrong moment) must not stop the writer: its
// flush, of this day and of any other, waits a bounded time for the lock and
// then writes the count without it.
TEST_F(BvLogDbDayCount, ALockHeldForeverByAnotherProcessDoesNotStopTheWriter)
{
    const std::string numLogs = dir.path() + "/" + std::to_string(pastDay) + "/numLogs";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = open(numLogs.c_str(), O_RDONLY);
        const char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, 'y');

    ASSERT_EQ(appendNatRecord(w, 1000), 0);
    std::atomic<bool> flushed{false};
    std::atomic<int> rc{-1};
    std::thread flusher([&] {
        rc = bvLogDbDayAppendFlush(w);
        flushed = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!flushed && std::chrono::steady_clock::now() < deadline) {
        usleep(1000);
    }
    const bool done = flushed.load();
    kill(holder, SIGKILL); // lets a stuck flush go on
    flusher.join();
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_TRUE(done) << "the flush waited on the other process's lock for 30 s";
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(DayFilesReader(dir.path() + "/" + std::to_string(pastDay)).count, 1u);
    EXPECT_EQ(bvLogDbShutdownAppendBuffered(w), 0);
}

// Another process holding a numLogs file's lock and stopped there (SIGSTOP),
// as a suspended tool may be. Killed at the end.
class StoppedLockHolder {
public:
    explicit StoppedLockHolder(const std::string &numLogs)
    {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            const int fd = open(numLogs.c_str(), O_RDONLY);
            const char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) {
                _exit(1);
            }
            raise(SIGSTOP);
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char c = 0;
        int status = 0;
        held = pid > 0 && read(ready[0], &c, 1) == 1 && c == 'y' && waitpid(pid, &status, WUNTRACED) == pid &&
               WIFSTOPPED(status);
        close(ready[0]);
    }
    ~StoppedLockHolder() { release(); }
    StoppedLockHolder(const StoppedLockHolder &) = delete;
    StoppedLockHolder &operator=(const StoppedLockHolder &) = delete;
    void release()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    bool held = false;

private:
    pid_t pid = -1;
};

// A reader of another process in its locked section of a numLogs file: it
// has taken the lock and read the count, `seen`, and is held there until
// finish(), when it writes the `recount` it made before and unlocks.
class HeldCountReader {
public:
    HeldCountReader(const std::string &numLogs, uint32_t seen, uint32_t recount)
    {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        if (pipe(go) != 0) {
            close(ready[0]);
            close(ready[1]);
            go[0] = go[1] = -1;
            return;
        }
        pid = fork();
        if (pid == 0) {
            const int fd = open(numLogs.c_str(), O_RDWR);
            uint32_t counts[2] = {0, 0};
            const bool ok = fd >= 0 && flock(fd, LOCK_EX) == 0 && pread(fd, counts, 8, 12) == 8 &&
                            counts[0] == seen;
            const char c = ok ? 'y' : 'n';
            char g = 0;
            if (write(ready[1], &c, 1) != 1 || read(go[0], &g, 1) != 1) {
                _exit(1);
            }
            const uint32_t written[2] = {recount, recount};
            _exit(pwrite(fd, written, 8, 12) == 8 && flock(fd, LOCK_UN) == 0 ? 0 : 1);
        }
        close(ready[1]);
        close(go[0]);
        go[0] = -1;
        char c = 0;
        held = pid > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    // A reader never let go leaves without writing.
    ~HeldCountReader()
    {
        closeGo();
        reap();
    }
    HeldCountReader(const HeldCountReader &) = delete;
    HeldCountReader &operator=(const HeldCountReader &) = delete;
    // Lets the reader write its recount; true once it has, unlocked and left.
    bool finish()
    {
        const bool sent = go[1] >= 0 && write(go[1], "g", 1) == 1;
        closeGo();
        return reap() && sent;
    }

    bool held = false;

private:
    void closeGo()
    {
        if (go[1] >= 0) {
            close(go[1]);
            go[1] = -1;
        }
    }
    bool reap()
    {
        if (pid <= 0) {
            return false;
        }
        int status = 0;
        const bool ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid = -1;
        return ok;
    }

    int go[2] = {-1, -1};
    pid_t pid = -1;
};

struct LockWaitBound {
    explicit LockWaitBound(int ms) : saved(logDbNumLogsLockWaitMs.exchange(ms)) {}
    ~LockWaitBound() { logDbNumLogsLockWaitMs = saved; }
    LockWaitBound(const LockWaitBound &) = delete;
    LockWaitBound &operator=(const LockWaitBound &) = delete;
    int saved;
};

template <typename Done>
bool waitFor(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        usleep(1000);
    }
    return done();
}

// A stopped holder of the writer's numLogs lock costs the writer one bounded
// wait in all, not one per flush. Every flush still writes its count, which
// stays pending (the recorder's timer keeps asking for flushes) until a
// flush writes it under the lock, once the holder is gone.
TEST_F(BvLogDbDayCount, AStoppedHolderOfTheCountLockCostsTheWriterOneWaitInAll)
{
    const std::string dayDir = dir.path() + "/" + std::to_string(pastDay);
    LockWaitBound bound(50);
    StoppedLockHolder holder(dayDir + "/numLogs");
    ASSERT_TRUE(holder.held);
    const uint32_t waits = logDbNumLogsLockWaits.load();
    for (uint32_t n = 1; n <= 40; n++) {
        ASSERT_EQ(appendNatRecord(w, 1000 + n), 0);
        ASSERT_EQ(bvLogDbDayAppendFlush(w), 0);
        DayFilesReader files(dayDir);
        ASSERT_EQ(files.count, n);
        ASSERT_EQ(files.copy, n);
    }
    EXPECT_EQ(logDbNumLogsLockWaits.load() - waits, 1u);
    EXPECT_NE(logsPendingFlush.load(), 0u);
    holder.release();
    ASSERT_EQ(bvLogDbDayAppendFlush(w), 0);
    EXPECT_EQ(logsPendingFlush.load(), 0u);
    EXPECT_EQ(DayFilesReader(dayDir).count, 40u);

    // A new stopped holder costs one wait again.
    StoppedLockHolder second(dayDir + "/numLogs");
    ASSERT_TRUE(second.held);
    for (uint32_t n = 41; n <= 50; n++) {
        ASSERT_EQ(appendNatRecord(w, 1000 + n), 0);
        ASSERT_EQ(bvLogDbDayAppendFlush(w), 0);
    }
    EXPECT_EQ(logDbNumLogsLockWaits.load() - waits, 2u);
    EXPECT_EQ(DayFilesReader(dayDir).count, 50u);
    second.release();
    EXPECT_EQ(bvLogDbDayAppendFlush(w), 0);
    EXPECT_EQ(bvLogDbShutdownAppendBuffered(w), 0);
}

// A stopped process holds the lock of a past day whose count is behind its
// records. Readers of this process count that day through new day objects,
// one after another (as a count over more days than the cache keeps makes
// them): none waits for the lock. Each answers the records on disk at once
// and leaves the file as it is; once the holder is gone, the next look
// repairs it.
TEST_F(BvLogDbDayCount, AReaderNeverWaitsForACountLockHeldElsewhere)
{
    constexpr ZoDayId olderDay = pastDay - 1;
    const std::string olderDir = dir.path() + "/" + std::to_string(olderDay);
    ASSERT_EQ(bvLogDbShutdownAppendBuffered(w), 0);
    ASSERT_EQ(bvLogDbSetupAppendBufferedAt(dir.path().c_str(), olderDay, &w), 0);
    for (uint32_t n = 0; n < 5; n++) {
        ASSERT_EQ(appendNatRecord(w, 1000 + n), 0);
    }
    ASSERT_EQ(bvLogDbDayAppendFlush(w), 0);
    ASSERT_EQ(bvLogDbShutdownAppendBuffered(w), 0);
    putCounts(olderDir + "/numLogs", 3, 3);
    ASSERT_EQ(bvLogDbSetupAppendBufferedAt(dir.path().c_str(), pastDay, &w), 0);

    LockWaitBound bound(10 * 60 * 1000);
    StoppedLockHolder holder(olderDir + "/numLogs");
    ASSERT_TRUE(holder.held);
    auto count = [&](uint32_t *n) {
        BvLogDbDay *older = bvLogDbDayConstruct(dir.path().c_str(), olderDay);
        if (older == nullptr) {
            return false;
        }
        std::atomic<bool> counted{false};
        int rc = -1;
        std::thread reader([&] {
            rc = bvLogDbDayGetNumLogs(older, n);
            counted = true;
        });
        const bool answered = waitFor([&] { return counted.load(); });
        if (!answered) {
            holder.release(); // lets the waiting reader go on
        }
        reader.join();
        bvLogForceCleanSegments();
        return bvLogDbDayDestruct(older) == 0 && answered && rc == 0;
    };
    for (int look = 0; look < 2; look++) {
        uint32_t n = 0;
        EXPECT_TRUE(count(&n)) << "look " << look << " waited for the stopped holder's lock";
        EXPECT_EQ(n, 5u);
    }
    EXPECT_EQ(DayFilesReader(olderDir).count, 3u);
    for (uint32_t n = 0; n < 10; n++) {
        ASSERT_EQ(appendNatRecord(w, 2000 + n), 0);
        ASSERT_EQ(bvLogDbDayAppendFlush(w), 0);
    }
    EXPECT_EQ(DayFilesReader(dir.path() + "/" + std::to_string(pastDay)).count, 10u);

    holder.release();
    uint32_t n = 0;
    EXPECT_TRUE(count(&n));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(DayFilesReader(olderDir).count, 5u);
    EXPECT_EQ(bvLogDbShutdownAppendBuffered(w), 0);
}

// A reader of another process has taken the lock and read the count, and is
// held there while the writer flushes more records (without the lock, once
// its wait ran out); then the reader writes the lower count it counted
// before. The writer's next flush, with nothing new appended (the recorder's
// timer asks for it while the count is pending), writes its count again
// under the lock: the file ends at the flushed count.
TEST_F(BvLogDbDayCount, AReaderHeldInItsLockedSectionLeavesTheFileAtTheFlushedCount)
{
    const std::string dayDir = dir.path() + "/" + std::to_string(pastDay);
    for (uint32_t n = 0; n < 10; n++) {
        ASSERT_EQ(appendNatRecord(w, 1000 + n), 0);
    }
    ASSERT_EQ(bvLogDbDayAppendFlush(w), 0);
    ASSERT_EQ(logsPendingFlush.load(), 0u);

    HeldCountReader reader(dayDir + "/numLogs", 10, 12);
    ASSERT_TRUE(reader.held);

    LockWaitBound bound(50);
    for (uint32_t n = 10; n < 20; n++) {
        ASSERT_EQ(appendNatRecord(w, 1000 + n), 0);
    }
    EXPECT_EQ(bvLogDbDayAppendFlush(w), 0);
    EXPECT_EQ(DayFilesReader(dayDir).count, 20u);
    EXPECT_NE(logsPendingFlush.load(), 0u);
    ASSERT_TRUE(reader.finish());
    ASSERT_EQ(DayFilesReader(dayDir).count, 12u);

    EXPECT_EQ(bvLogDbDayAppendFlush(w), 0);
    DayFilesReader files(dayDir);
    EXPECT_EQ(files.count, 20u);
    EXPECT_EQ(files.copy, 20u);
    EXPECT_EQ(logsPendingFlush.load(), 0u);
    EXPECT_EQ(bvLogDbShutdownAppendBuffered(w), 0);
}

// The same slow reader of another process, but the writer leaves the day
// (the rollover) before the reader writes its stale count, so no flush of
// the writer writes the day's count again. A reader of this process that
// answered the day's count while the slow reader held the lock must not go
// on trusting that count once the file shows it again: it counts the day
// anew and answers, and stores, every record flushed.
TEST_F(BvLogDbDayCount, ACountLoweredAfterTheWriterLeftTheDayIsCountedAnew)
{
    const std::string dayDir = dir.path() + "/" + std::to_string(pastDay);
    for (uint32_t n = 0; n < 10; n++) {
        ASSERT_EQ(appendNatRecord(w, 1000 + n), 0);
    }
    ASSERT_EQ(bvLogDbDayAppendFlush(w), 0);

    // The slow reader counted 20 records while a flush was under way, then
    // took the lock and read 10.
    HeldCountReader slow(dayDir + "/numLogs", 10, 20);
    ASSERT_TRUE(slow.held);

    LockWaitBound bound(50);
    for (uint32_t n = 10; n < 20; n++) {
        ASSERT_EQ(appendNatRecord(w, 1000 + n), 0);
    }
    ASSERT_EQ(bvLogDbDayAppendFlush(w), 0);
    BvLogDbDay *reader = bvLogDbDayConstruct(dir.path().c_str(), pastDay);
    ASSERT_NE(reader, nullptr);
    uint32_t count = 0;
    ASSERT_EQ(bvLogDbDayGetNumLogs(reader, &count), 0);
    EXPECT_EQ(count, 20u);
    for (uint32_t n = 20; n < 30; n++) {
        ASSERT_EQ(appendNatRecord(w, 1000 + n), 0);
    }
    ASSERT_EQ(bvLogDbDayAppendFlush(w), 0);
    ASSERT_EQ(bvLogDbShutdownAppendBuffered(w), 0);
    w = nullptr;
    ASSERT_TRUE(slow.finish());
    ASSERT_EQ(DayFilesReader(dayDir).count, 20u);

    ASSERT_EQ(bvLogDbDayGetNumLogs(reader, &count), 0);
    EXPECT_EQ(count, 30u);
    EXPECT_EQ(DayFilesReader(dayDir).count, 30u);
    bvLogForceCleanSegments();
    EXPECT_EQ(bvLogDbDayDestruct(reader), 0);
}

TEST(BvLogDbDaySequential, ReadsADayInOrderAndChecksDayTexts)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    TempDir dir;
    EXPECT_EQ(zoQrmLogDbDayConstruct(dir.path().c_str(), "../../etc", 1), nullptr);
    EXPECT_EQ(zoQrmLogDbDayExists(dir.path().c_str(), ".."), 0);
    EXPECT_EQ(zoQrmLogDbDayExists(dir.path().c_str(), "20261399"), 0);
    BvLogDbDay *day = zoQrmLogDbDayConstruct(dir.path().c_str(), "20260301", 1);
    ASSERT_NE(day, nullptr);
    EXPECT_EQ(zoQrmLogDbDayExists(dir.path().c_str(), "20260301"), 1);
    EXPECT_EQ(zoQrmLogDbGetNumLogs(day), 0u);
    // 100,000 zero records (sparse) span two logs segments.
    const std::string logs = dir.path() + "/20260301/logs.0";
    int status = 0;
    zoLogDbDayCloseFile(zoLogDbDayOpenFile(logs.c_str(), ZO_LOGDB_LOGS_FILE_ID, 1, &status));
    ASSERT_EQ(truncate(logs.c_str(), 12 + 100 * 100000), 0);
    putCounts(dir.path() + "/20260301/numLogs", 100000, 100000);
    EXPECT_EQ(zoQrmLogDbGetNumLogs(day), 100000u);
    for (uint32_t id = 0; id < 100000; id++) {
        BvLogDbLog log{};
        ASSERT_EQ(zoQrmLogDbReadLog(day, id, &log), 0) << id;
    }
    EXPECT_LE(bvLogDbMmapCount(), 2);
    zoQrmLogDbReaderRelease();
    bvLogForceCleanSegments();
    EXPECT_EQ(bvLogDbDayDestruct(day), 0);
}

} // namespace
