#include "logdb/bv_log_db_append.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <filesystem>
#include <map>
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


uint64_t sizeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void putWord(const std::string &path, off_t at, uint32_t value)
{
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, &value, 4, at), 4);
    close(fd);
}

void growTo(const std::string &path, uint64_t size)
{
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

// A log built by hand: sections and strings as a test asks for them.
struct HandLog {
    uint8_t core[BV_LOG_CORE_LEN] = {};
    uint8_t nat[BV_LOG_NAT_LEN] = {};
    BvLogIPv6 v6[4] = {};
    std::vector<uint8_t> packet;
    std::string strs[BV_LOG_NUM_STRINGS];
    std::string comment;
    BvLogDbLog log{};

    explicit HandLog(uint32_t family = 1)
    {
        bvLogCoreSet(core_(), BV_LOG_DEVICE_FAMILY_ENUM, family);
    }
    BvLogCoreData *core_() { return reinterpret_cast<BvLogCoreData *>(core); }
    // IPv6 source and destination.
    void withV6()
    {
        bvLogCoreSet32(core_(), BV_LOG_OFF_SRC_ADDR, BV_LOG_ADDR_V6);
        bvLogCoreSet32(core_(), BV_LOG_OFF_DST_ADDR, BV_LOG_ADDR_V6);
        for (int i = 0; i < 4; i++) {
            memset(v6[i].bytes, 0x20 + i, sizeof v6[i].bytes);
        }
    }
    void withCapture(uint32_t length)
    {
        bvLogCoreSet(core_(), BV_LOG_HAS_PACKET_DATA, 1);
        packet.assign(BV_LOG_PACKET_HDR_LEN + length, 0);
        for (size_t i = 0; i < packet.size(); i++) {
            packet[i] = static_cast<uint8_t>(i * 7);
        }
        bvLogStore32(packet.data(), length);
    }
    BvLogDbLog *get(ZoDayId dayId, uint32_t t)
    {
        log = BvLogDbLog{};
        log.dayId = dayId;
        log.timeReceived = t;
        log.comment = comment.c_str();
        log.log.coreData = core_();
        if (bvLogCoreGet(core_(), BV_LOG_HAS_NAT_DATA)) {
            log.log.natData = reinterpret_cast<BvLogNatData *>(nat);
        }
        if (bvLogAddrIsV6(bvLogCore32(core_(), BV_LOG_OFF_SRC_ADDR))) {
            log.log.srcAddrv6 = &v6[0];
        }
        if (bvLogAddrIsV6(bvLogCore32(core_(), BV_LOG_OFF_DST_ADDR))) {
            log.log.dstAddrv6 = &v6[1];
        }
        if (!packet.empty()) {
            log.log.packetData = reinterpret_cast<BvLogPacketData *>(packet.data());
        }
        for (unsigned i = 0; i < BV_LOG_NUM_STRINGS; i++) {
            *bvLogStringSlot(&log.log, i) = strs[i].c_str();
        }
        return &log;
    }
};

// Keeps the file-size limit of the process for a scope, SIGXFSZ ignored.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit r = saved_;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, oldHandler_);
    }

private:
    struct rlimit saved_;
    sighandler_t oldHandler_;
};

// A writer bound to a fresh day under a temporary log directory.
class WriterDay : public ::testing::Test {
protected:
    void SetUp() override
    {
        zoInitGlobalDayWriter();
        ASSERT_EQ(bvLogDbSetupAppendBufferedAt(dir.path().c_str(), testDay, &day), 0);
        dayDir = dir.path() + "/" + std::to_string(testDay);
    }
    void TearDown() override
    {
        if (day != nullptr) {
            bvLogDbDayAppendFlush(day);
            EXPECT_EQ(bvLogDbShutdownAppendBuffered(day), 0);
        }
    }

    // Unbinds the writer and binds it to the day again (files re-read).
    void rebind()
    {
        ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
        ASSERT_EQ(bvLogDbShutdownAppendBuffered(day), 0);
        day = nullptr;
        ASSERT_EQ(bvLogDbSetupAppendBufferedAt(dir.path().c_str(), testDay, &day), 0);
    }
    std::string path(const std::string &name) const { return dayDir + "/" + name; }
    BvLogDbLog fetch(uint32_t id, BvLogDbSegRefs *refs, int expect = 0)
    {
        BvLogDbLog out{};
        EXPECT_EQ(getLog(day, id, &out, refs, BV_LOG_DB_FETCH_ALL), expect) << id;
        return out;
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
#if defined(__SANITIZE_THREAD__)
    constexpr size_t count = 40000; // one thread: the race detector adds nothing but time
#else
    constexpr size_t count = 200000;
#endif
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

TEST_F(WriterDay, FailedFlushCutsAllFilesBackKeepsAMeanwhileCommentAndHoldsItsRecords)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    BvLogGenerator gen(1);
    BvLogGenRecord r;
    for (size_t n = 0; n < 300; n++) {
        ASSERT_TRUE(gen.next(r));
        ASSERT_EQ(append(r, n), static_cast<int64_t>(n));
    }
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    const char *names[] = {"logs.0", "varData.0", "comboStrings", "comments", "addrData.0"};
    uint64_t before[5];
    for (int i = 0; i < 5; i++) {
        before[i] = sizeOf(path(names[i]));
    }
    // Buffered, not yet flushed: 300 more records.
    for (size_t n = 300; n < 600; n++) {
        ASSERT_TRUE(gen.next(r));
        ASSERT_EQ(append(r, n), static_cast<int64_t>(n));
    }
    // A client comments record 7 meanwhile, through another day object.
    BvLogDbDay *other = bvLogDbDayConstruct(dir.path().c_str(), testDay);
    ASSERT_NE(other, nullptr);
    ZoString text{};
    zoStringSetViaStr(&text, "checked by the night shift");
    ASSERT_EQ(bvLogDbDayUpdateLogField(other, 7, bvLogDbDayUpdateComment, &text), 0);
    const uint64_t commentsAfterUpdate = sizeOf(path("comments"));
    EXPECT_GT(commentsAfterUpdate, before[3]);
    {
        // Room for the combo, logs and comment writes, not for the var data.
        FileSizeLimit limit(before[1] + 64);
        EXPECT_EQ(bvLogDbDayAppendFlush(day), -1);
        for (int i = 0; i < 5; i++) {
            const uint64_t want = i == 3 ? commentsAfterUpdate : before[i];
            EXPECT_EQ(sizeOf(path(names[i])), want) << names[i];
        }
        DayFilesReader files(dayDir);
        EXPECT_EQ(files.count, 300u);
        EXPECT_EQ(files.read(7).comment, "checked by the night shift");
        EXPECT_EQ(bvLogDbWriterHeldRecords(), 300u);
        // No room at all: appends go on into the buffers, and a comment
        // update that would have to write the held comments first fails
        // without touching them.
        FileSizeLimit none(1);
        for (size_t n = 600; n < 610; n++) {
            ASSERT_TRUE(gen.next(r));
            ASSERT_EQ(append(r, n), static_cast<int64_t>(n));
        }
        zoStringSetViaStr(&text, "not now");
        EXPECT_NE(bvLogDbDayUpdateLogField(other, 8, bvLogDbDayUpdateComment, &text), 0);
        EXPECT_EQ(sizeOf(path("comments")), commentsAfterUpdate);
    }
    // With room again every held record goes out under the id it was
    // given, with its comment, and the count covers them all.
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    EXPECT_EQ(bvLogDbWriterHeldRecords(), 0u);
    DayFilesReader files(dayDir);
    ASSERT_EQ(files.count, 610u);
    BvLogGenerator again(1);
    for (size_t n = 0; n < 610; n++) {
        ASSERT_TRUE(again.next(r));
        BvLog in{};
        ASSERT_EQ(bvLogDecode(r.data(), r.length, &in), 1);
        const std::string comment = n == 7 ? "checked by the night shift" : commentFor(n);
        const daytest::LogView got = files.read(static_cast<uint32_t>(n));
        const daytest::LogView want = expectedView(in, timeFor(n), comment);
        ASSERT_TRUE(got == want) << n << ": " << daytest::firstDifference(got, want);
    }
    BvLogDbSegRefs refs;
    bvLogDbSegRefsInit(&refs);
    BvLogDbLog seven{};
    ASSERT_EQ(getLog(other, 7, &seven, &refs, BV_LOG_DB_FETCH_ALL), 0);
    EXPECT_STREQ(seven.comment, "checked by the night shift");
    bvLogDbSegRefsRelease(&refs);
    EXPECT_EQ(bvLogDbDayDestruct(other), 0);
}

TEST_F(WriterDay, VarTransitOnASparseFileAndNoFileEverPasses2GiB)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    HandLog h;
    h.withCapture(1000);
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 1)), 0);
    rebind();
    growTo(path("varData.0"), ZO_LOGDB_VAR_DATA_TRANSIT - 500);
    rebind();
    // Ends beyond the mark: stays in varData.0; the next goes to varData.1.
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 2)), 0);
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 3)), 0);
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    BvLogDbRecord rec{};
    const std::string logs = daytest::slurp(path("logs.0"));
    bvLogDbRecordRead(reinterpret_cast<const uint8_t *>(logs.data()) + 12 + 100, &rec);
    EXPECT_EQ(rec.varDataFileNum, 0);
    EXPECT_EQ(rec.varOffset, ZO_LOGDB_VAR_DATA_TRANSIT - 500);
    bvLogDbRecordRead(reinterpret_cast<const uint8_t *>(logs.data()) + 12 + 200, &rec);
    EXPECT_EQ(rec.varDataFileNum, 1);
    EXPECT_EQ(rec.varOffset, 12u);
    EXPECT_EQ(daytest::slurp(path("numLogs")).substr(20, 4), std::string("\1\0\0\0", 4));
    BvLogDbSegRefs refs;
    bvLogDbSegRefsInit(&refs);
    for (uint32_t id = 0; id < 3; id++) {
        BvLogDbLog out = fetch(id, &refs);
        ASSERT_NE(out.log.packetData, nullptr);
        EXPECT_EQ(memcmp(out.log.packetData, h.packet.data(), h.packet.size()), 0) << id;
    }
    bvLogDbSegRefsRelease(&refs);

    // A var file whose next block could pass 2^31 - 1 moves on first.
    growTo(path("varData.1"), 0x7FFFFF00);
    rebind();
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 4)), 0);
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    EXPECT_EQ(sizeOf(path("varData.1")), 0x7FFFFF00u);
    EXPECT_EQ(sizeOf(path("varData.2")), 12u + ((8 + 1000 + 3) & ~3u));
}

TEST_F(WriterDay, AVarBlockAcrossASegmentBoundaryIsReadWholeAndPacketDataStaysHeld)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    HandLog h;
    h.withCapture(10000);
    growTo(path("varData.0"), (8u << 20) - 100);
    rebind();
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 1)), 0);
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    BvLogDbSegRefs refs;
    BvLogPacketData *packet = nullptr;
    uint16_t recordId = 0;
    uint32_t domain = 0;
    ASSERT_EQ(bvLogDbDayGetPacketData(day, 0, &packet, &recordId, &domain, &refs), 0);
    ASSERT_NE(packet, nullptr);
    const logDbDayFileSegmentMap *seg = refs.seg[BV_LOG_DB_SEG_VAR];
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(seg->index, 0u);
    EXPECT_EQ(seg->segmentMap->len, sizeOf(path("varData.0"))); // 8 MiB + the block, clipped to the file
    EXPECT_EQ(seg->refCount, 1u);
    // The capture stays readable while the reference is held, whatever the
    // cache does meanwhile.
    bvLogForceCleanSegments();
    EXPECT_EQ(memcmp(packet, h.packet.data(), h.packet.size()), 0);
    bvLogDbSegRefsRelease(&refs);
}

TEST_F(WriterDay, LogsTransitAt2To24AndAFailedFlushBeforeATransitHoldsIt)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    HandLog h;
    h.strs[0] = "u";
    growTo(path("logs.0"), 12 + 100ull * 0xFFFFFE);
    rebind();
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 1)), 0);
    EXPECT_EQ(h.log.recordId, 0xFFFFFEu);
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    {
        // The last record of logs.0 can't be flushed: it is held, and no
        // transit follows; nothing can go behind it until it is written.
        FileSizeLimit limit(sizeOf(path("logs.0")) + 50);
        ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 2)), 0);
        EXPECT_EQ(h.log.recordId, 0xFFFFFFu);
        EXPECT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 99)), -1);
    }
    EXPECT_FALSE(std::filesystem::exists(path("logs.1")));
    EXPECT_EQ(DayFilesReader(dayDir).count, 0xFFFFFFu);
    // The disk takes writes again: the next flush (the recorder's timer)
    // writes it, and the next record goes to logs.1.
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 3)), 0);
    EXPECT_EQ(h.log.recordId, 0x1000000u);
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 4)), 0);
    EXPECT_EQ(h.log.recordId, 0x1000001u);
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    EXPECT_EQ(sizeOf(path("logs.0")), 12 + 100ull * 0x1000000);
    EXPECT_EQ(sizeOf(path("logs.1")), 212u);
    BvLogDbSegRefs refs;
    bvLogDbSegRefsInit(&refs);
    EXPECT_EQ(fetch(0xFFFFFF, &refs).timeReceived, 2u);
    EXPECT_EQ(fetch(0x1000000, &refs).timeReceived, 3u);
    EXPECT_STREQ(fetch(0x1000001, &refs).log.userStr, "u");
    fetch(0x1000002, &refs, BV_LOG_DB_FETCH_FAILED);
    bvLogDbSegRefsRelease(&refs);
}

TEST_F(WriterDay, AddrTransitAt65536AndTheLastFileRefusesMore)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    HandLog h;
    h.withV6();
    growTo(path("addrData.0"), 12 + 16ull * 65535);
    rebind();
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 1)), 0); // 65,537 addresses
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 2)), 0);
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    EXPECT_EQ(sizeOf(path("addrData.0")), 12 + 16ull * 65537);
    EXPECT_EQ(sizeOf(path("addrData.1")), 12u + 32u);
    EXPECT_EQ(daytest::slurp(path("numLogs")).substr(24, 4), std::string("\1\0\0\0", 4));
    BvLogDbSegRefs refs;
    bvLogDbSegRefsInit(&refs);
    for (uint32_t id = 0; id < 2; id++) {
        BvLogDbLog out = fetch(id, &refs);
        ASSERT_NE(out.log.dstAddrv6, nullptr);
        EXPECT_EQ(memcmp(out.log.dstAddrv6, &h.v6[1], 16), 0);
        // The word at 96 names addrData.1 here, not a de-dup entry.
        EXPECT_EQ(out.log.dbData, nullptr);
    }
    bvLogDbSegRefsRelease(&refs);

    // addrData.254 full: further IPv6 is refused, other logs go on.
    putWord(path("numLogs"), 24, 254);
    int status = 0;
    zoLogDbDayCloseFile(zoLogDbDayOpenFile(path("addrData.254").c_str(), ZO_LOGDB_ADDR_DATA_FILE_ID, 1, &status));
    growTo(path("addrData.254"), 12 + 16ull * 65536);
    rebind();
    TraceCapture trace;
    LevelScope errors(logDbLinkSupport_level, ZO_PRINTER_ERROR);
    EXPECT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 3)), -1);
    EXPECT_TRUE(trace.contains("addrData.254 is full"));
    HandLog plain;
    EXPECT_EQ(bvLogDbDayAppendLogBuffered(day, plain.get(testDay, 4)), 0);
}

TEST_F(WriterDay, LongestStringsAndLargestRecordAppendClean)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    std::vector<std::vector<uint8_t>> bufs;
    BvLogDbSegRefs refs;
    bvLogDbSegRefsInit(&refs);
    for (uint32_t round = 0; round < 3; round++) {
        HandLog h;
        const unsigned comboIdx[5] = {0, 3, 4, 5, 6};
        for (unsigned i : comboIdx) {
            h.strs[i] = std::string(254, static_cast<char>('a' + i + round));
        }
        h.strs[1] = std::string(254, 'r');
        h.strs[2] = std::string(254, 'u');
        h.strs[7] = std::string(254, 'm');
        h.withCapture(BV_LOG_MAX_LEN - BV_LOG_CORE_LEN - 8 * 256 - BV_LOG_PACKET_HDR_LEN);
        h.comment = std::string(254, 'c');
        ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, round)), 0);
        ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
        BvLogDbLog out = fetch(round, &refs);
        const daytest::LogView want = expectedView(h.log.log, round, h.comment);
        EXPECT_TRUE(fetchedView(out) == want) << daytest::firstDifference(fetchedView(out), want);
    }
    bvLogDbSegRefsRelease(&refs);
}

// Every device family's IPv6 addresses read back as they went in: the
// writer stores them the same way for all families, and the day object
// (the writer's own and one opened afresh on the stored day) follows the
// references for all of them. IPv4 words stay as they were.
TEST_F(WriterDay, IPv6AddressesReadBackWhateverTheDeviceFamily)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    const uint32_t families[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 64, 127};
    std::vector<HandLog> logs(std::size(families) * 2);
    for (size_t i = 0; i < logs.size(); i++) {
        HandLog &h = logs[i];
        const uint32_t family = families[i / 2];
        bvLogCoreSet(h.core_(), BV_LOG_DEVICE_FAMILY_ENUM, family);
        bvLogCoreSet(h.core_(), BV_LOG_HAS_NAT_DATA, 1);
        if (i % 2 == 0) {
            h.withV6();
            for (int a = 0; a < 4; a++) {
                for (int b = 0; b < 16; b++) {
                    h.v6[a].bytes[b] = static_cast<uint8_t>(family * 16 + a * 4 + b);
                }
            }
            bvLogStore32(h.nat + BV_LOG_NAT_OFF_SRC_ADDR, BV_LOG_ADDR_V6);
            bvLogStore32(h.nat + BV_LOG_NAT_OFF_DST_ADDR, BV_LOG_ADDR_V6);
        } else {
            // IPv4 throughout, one of them a broadcast address.
            bvLogCoreSet32(h.core_(), BV_LOG_OFF_SRC_ADDR, 0x0A000001 + family);
            bvLogCoreSet32(h.core_(), BV_LOG_OFF_DST_ADDR, 0xC0A80001);
            bvLogStore32(h.nat + BV_LOG_NAT_OFF_SRC_ADDR, 0x0A0A0A0A);
            bvLogStore32(h.nat + BV_LOG_NAT_OFF_DST_ADDR, 0x7F000001);
        }
        BvLogDbLog *log = h.get(testDay, static_cast<uint32_t>(i));
        if (i % 2 == 0) {
            log->log.natSrcAddrv6 = &h.v6[2];
            log->log.natDstAddrv6 = &h.v6[3];
        }
        ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, log), 0) << i;
        ASSERT_EQ(log->recordId, i);
    }
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);

    // The stored words, read from the files' bytes: references into
    // addrData.0 in the order source, destination, NAT source, NAT
    // destination, four entries per IPv6 record, whatever its family.
    const std::string logsFile = daytest::slurp(path("logs.0"));
    const std::string addrFile = daytest::slurp(path("addrData.0"));
    ASSERT_EQ(addrFile.size(), 12u + 16u * 4u * std::size(families));
    for (size_t i = 0; i < logs.size(); i += 2) {
        uint32_t src = 0, dst = 0;
        memcpy(&src, logsFile.data() + 12 + 100 * i + 4 + BV_LOG_OFF_SRC_ADDR, 4);
        memcpy(&dst, logsFile.data() + 12 + 100 * i + 4 + BV_LOG_OFF_DST_ADDR, 4);
        const uint32_t first = static_cast<uint32_t>(12 + 16 * 4 * (i / 2));
        EXPECT_EQ(src, BV_LOG_ADDR_V6 | first) << i;
        EXPECT_EQ(dst, BV_LOG_ADDR_V6 | (first + 16)) << i;
        EXPECT_EQ(memcmp(addrFile.data() + first, logs[i].v6[0].bytes, 16), 0) << i;
    }

    BvLogDbDay *reader = bvLogDbDayConstruct(dir.path().c_str(), testDay);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(zoLogDbDayOpenMmaps(reader), 0);
    BvLogDbSegRefs refs;
    bvLogDbSegRefsInit(&refs);
    for (BvLogDbDay *d : {day, reader}) {
        for (size_t i = 0; i < logs.size(); i++) {
            const HandLog &h = logs[i];
            const std::string what = "record " + std::to_string(i) + " family " +
                                     std::to_string(families[i / 2]) + (d == reader ? " (reopened)" : "");
            BvLogDbLog all{}, core{};
            ASSERT_EQ(getLog(d, static_cast<uint32_t>(i), &all, &refs, BV_LOG_DB_FETCH_ALL), 0) << what;
            const BvLogIPv6 *got[4] = {all.log.srcAddrv6, all.log.dstAddrv6, all.log.natSrcAddrv6,
                                       all.log.natDstAddrv6};
            for (int a = 0; a < 4; a++) {
                if (i % 2 == 0) {
                    ASSERT_NE(got[a], nullptr) << what << " address " << a;
                    EXPECT_EQ(memcmp(got[a], h.v6[a].bytes, 16), 0) << what << " address " << a;
                } else {
                    EXPECT_EQ(got[a], nullptr) << what << " address " << a;
                }
            }
            if (i % 2 == 1) {
                EXPECT_EQ(bvLogCore32(all.log.coreData, BV_LOG_OFF_SRC_ADDR), 0x0A000001 + families[i / 2]) << what;
                EXPECT_EQ(bvLogCore32(all.log.coreData, BV_LOG_OFF_DST_ADDR), 0xC0A80001u) << what;
                EXPECT_EQ(bvLogLoad32(all.log.natData->bytes + BV_LOG_NAT_OFF_DST_ADDR), 0x7F000001u) << what;
            }
            // Mode 1 (core data and addresses) gives the core's two.
            ASSERT_EQ(getLog(d, static_cast<uint32_t>(i), &core, &refs, BV_LOG_DB_FETCH_CORE_ADDR), 0) << what;
            if (i % 2 == 0) {
                ASSERT_NE(core.log.srcAddrv6, nullptr) << what;
                ASSERT_NE(core.log.dstAddrv6, nullptr) << what;
                EXPECT_EQ(memcmp(core.log.srcAddrv6, h.v6[0].bytes, 16), 0) << what;
                EXPECT_EQ(memcmp(core.log.dstAddrv6, h.v6[1].bytes, 16), 0) << what;
            } else {
                EXPECT_EQ(core.log.srcAddrv6, nullptr) << what;
            }
        }
    }
    bvLogDbSegRefsRelease(&refs);
    EXPECT_EQ(bvLogDbDayDestruct(reader), 0);
}

std::vector<std::string> flushWrites;
void noteFlushWrite(const char *bufferName)
{
    flushWrites.emplace_back(bufferName);
}

// A flush writes the side data before the records, and no record at all
// once a side buffer failed.
TEST_F(WriterDay, FlushWritesSideDataBeforeRecordsAndNoRecordAfterAFailure)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    HandLog h;
    h.withV6();
    h.withCapture(100);
    h.strs[0] = "alice";
    h.comment = "seen";
    flushWrites.clear();
    const BvLogDbFlushWriteHook old = bvLogDbSetFlushWriteHook(noteFlushWrite);
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 1)), 0);
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    EXPECT_EQ(flushWrites, (std::vector<std::string>{"combo", "var", "comment", "addr", "logs"}));

    h.strs[0] = "bob";
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 2)), 0);
    const uint64_t logsBefore = sizeOf(path("logs.0"));
    flushWrites.clear();
    {
        FileSizeLimit limit(sizeOf(path("varData.0")) + 8);
        EXPECT_EQ(bvLogDbDayAppendFlush(day), -1);
    }
    bvLogDbSetFlushWriteHook(old);
    EXPECT_EQ(std::count(flushWrites.begin(), flushWrites.end(), "logs"), 0);
    EXPECT_EQ(sizeOf(path("logs.0")), logsBefore);
    EXPECT_EQ(DayFilesReader(dayDir).count, 1u);
}

// ---- a disk that refuses writes ----

// The hook lowers the file-size limit to one byte right after the named
// buffer of a flush reached its file: every later write of that flush, the
// count's included, is refused.
const char *refuseAfterBuffer = nullptr;
std::vector<std::string> writtenBeforeRefusal;

void refuseAfterNamedBuffer(const char *bufferName)
{
    writtenBeforeRefusal.push_back(bufferName);
    if (refuseAfterBuffer != nullptr && strcmp(bufferName, refuseAfterBuffer) == 0) {
        struct rlimit r {};
        getrlimit(RLIMIT_FSIZE, &r);
        r.rlim_cur = 1;
        setrlimit(RLIMIT_FSIZE, &r);
    }
}

// Every file of a day directory by name, with its bytes.
std::map<std::string, std::string> dayFiles(const std::string &dayDir)
{
    std::map<std::string, std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dayDir)) {
        out[e.path().filename().string()] = daytest::slurp(e.path().string());
    }
    return out;
}

bool appendGenerated(BvLogDbDay *day, BvLogGenerator &gen, size_t from, size_t to);

// Generator records [0, 60) flushed, [60, 150) appended, a flush that fails
// at the given write, [150, 160) appended, a flush with room again.
std::map<std::string, std::string> dayAfterAFailedFlush(const std::string &logDir, const char *refuseAfter,
                                                         bool *failedAsAsked)
{
    *failedAsAsked = true;
    BvLogDbDay *day = nullptr;
    if (bvLogDbSetupAppendBufferedAt(logDir.c_str(), testDay, &day) != 0) {
        ADD_FAILURE() << "set-up";
        return {};
    }
    const std::string dayDir = logDir + "/" + std::to_string(testDay);
    BvLogGenerator gen(1);
    EXPECT_TRUE(appendGenerated(day, gen, 0, 60));
    EXPECT_EQ(bvLogDbDayAppendFlush(day), 0);
    const auto before = dayFiles(dayDir);
    EXPECT_TRUE(appendGenerated(day, gen, 60, 150));
    if (refuseAfter != nullptr) {
        struct rlimit now {};
        getrlimit(RLIMIT_FSIZE, &now);
        FileSizeLimit keep(*refuseAfter == '\0' ? 1 : now.rlim_cur);
        refuseAfterBuffer = refuseAfter;
        writtenBeforeRefusal.clear();
        const BvLogDbFlushWriteHook old = bvLogDbSetFlushWriteHook(refuseAfterNamedBuffer);
        *failedAsAsked = bvLogDbDayAppendFlush(day) == -1;
        bvLogDbSetFlushWriteHook(old);
        refuseAfterBuffer = nullptr;
        *failedAsAsked = *failedAsAsked &&
                         (*refuseAfter == '\0' || std::count(writtenBeforeRefusal.begin(), writtenBeforeRefusal.end(),
                                                             std::string(refuseAfter)) == 1);
        // Cut back to the last good flush, count and all.
        EXPECT_TRUE(dayFiles(dayDir) == before) << "refused after '" << refuseAfter << "'";
        EXPECT_EQ(bvLogDbWriterHeldRecords(), 90u);
    }
    EXPECT_TRUE(appendGenerated(day, gen, 150, 160));
    EXPECT_EQ(bvLogDbDayAppendFlush(day), 0);
    EXPECT_EQ(bvLogDbShutdownAppendBuffered(day), 0);
    return dayFiles(dayDir);
}

// A flush refused at any of its writes (each buffer, or the count behind
// them) leaves the day as its last good flush left it, and the next good
// flush writes the held records: the day's files are then byte for byte
// those of a day whose flushes all went through.
TEST(DayWriterFullDisk, AFlushRefusedAtAnyWriteLosesNothingOnceTheDiskTakesWritesAgain)
{
    LevelScope quiet(logDbLinkSupport_level, 0);
    zoInitGlobalDayWriter();
    TempDir control;
    bool failed = false;
    const auto want = dayAfterAFailedFlush(control.path(), nullptr, &failed);
    ASSERT_GT(want.size(), 5u);
    for (const char *refuseAfter : {"", "combo", "var", "comment", "addr", "logs"}) {
        TempDir dir;
        const auto got = dayAfterAFailedFlush(dir.path(), refuseAfter, &failed);
        EXPECT_TRUE(failed) << "refused after '" << refuseAfter << "': the flush did not fail there";
        EXPECT_TRUE(got == want) << "refused after '" << refuseAfter << "'";
    }
}

// With the disk refusing every write, appends are taken until the buffers
// are full and refused from then on (nothing of a refused one is kept, and
// what is held stays within the buffers); with room again every record
// taken is on disk under the id it was given.
TEST_F(WriterDay, AppendsAreRefusedOnlyOnceTheBuffersAreFullAndWhatIsHeldIsBounded)
{
    LevelScope quiet(logDbLinkSupport_level, 0);
    HandLog h;
    h.strs[0] = "alice";
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 1)), 0);
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    const long startKiB = systest::residentKiB();
    uint32_t taken = 1;
    uint32_t refused = 0;
    {
        FileSizeLimit limit(1);
        for (uint32_t t = 2; refused < 20000; t++) {
            h.strs[1] = "zone" + std::to_string(t % 1000);
            if (bvLogDbDayAppendLogBuffered(day, h.get(testDay, t)) == 0) {
                ASSERT_EQ(refused, 0u) << "a record was taken after one was refused";
                ASSERT_EQ(h.log.recordId, taken);
                taken++;
            } else {
                refused++;
            }
        }
        EXPECT_EQ(bvLogDbDayAppendFlush(day), -1);
        EXPECT_EQ(DayFilesReader(dayDir).count, 1u);
    }
    const long heldKiB = systest::residentKiB() - startKiB;
    const uint64_t buffersKiB = BV_LOG_DB_WRITE_BUFFERS * static_cast<uint64_t>(logDbWriteBufferSize.load());
    EXPECT_GT(taken, 10000u);
    EXPECT_EQ(bvLogDbWriterHeldRecords(), taken - 1);
    EXPECT_LT(heldKiB, static_cast<long>(buffersKiB)) << "resident memory grew by " << heldKiB << " KiB";

    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 0xFFFFFF)), 0);
    EXPECT_EQ(h.log.recordId, taken);
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    DayFilesReader files(dayDir);
    ASSERT_EQ(files.count, taken + 1);
    for (uint32_t id = 1; id < taken; id++) {
        const daytest::LogView v = files.read(id);
        ASSERT_EQ(v.timeReceived, id + 1) << id;
        ASSERT_EQ(v.strings[1], "zone" + std::to_string((id + 1) % 1000)) << id;
    }
    EXPECT_EQ(files.read(taken).timeReceived, 0xFFFFFFu);
}

// A day let go while records are still held and the disk still refuses
// says so, and does not answer success.
TEST_F(WriterDay, ShutdownWithRecordsNoFlushCouldWriteIsReported)
{
    LevelScope loud(logDbLinkSupport_level, ZO_PRINTER_ERROR);
    HandLog h;
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 1)), 0);
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 2)), 0);
    TraceCapture traces;
    {
        FileSizeLimit limit(1);
        EXPECT_EQ(bvLogDbDayAppendFlush(day), -1);
        EXPECT_EQ(bvLogDbShutdownAppendBuffered(day), -1);
        day = nullptr;
    }
    EXPECT_TRUE(traces.contains("records held for the next flush"));
    EXPECT_TRUE(traces.contains("closed with 2 appended records that no flush could write: they are lost"));
}

// ---- a crash in the middle of a flush ----

// Dies (as a crash would: no destructor, no flush, no back-off) right after
// the first of the var and logs buffers reached its file.
void dieAfterFirstOfVarAndLogs(const char *bufferName)
{
    if (strcmp(bufferName, "var") == 0 || strcmp(bufferName, "logs") == 0) {
        _exit(0);
    }
}

// Appends generator records [from, to) (record n received at timeFor(n),
// with commentFor(n)); false when one is refused.
bool appendGenerated(BvLogDbDay *day, BvLogGenerator &gen, size_t from, size_t to)
{
    BvLogGenRecord r;
    for (size_t n = from; n < to; n++) {
        BvLogDbLog log{};
        if (!gen.next(r) || bvLogDecode(r.data(), r.length, &log.log) != 1) {
            return false;
        }
        log.dayId = testDay;
        log.timeReceived = timeFor(n);
        const std::string c = commentFor(n);
        log.comment = c.c_str();
        if (bvLogDbDayAppendLogBuffered(day, &log) != 0) {
            return false;
        }
    }
    return true;
}

// Waits for a child with a bounded deadline; its exit status, or -1 when it
// had to be killed or did not exit normally.
int waitChild(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (got < 0 || std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::yield();
    }
}

// A writer process dies between the two writes of a flush (whichever of
// var and logs goes first). The day, opened again, counts no record whose
// side data is missing; every record it counts reads back as it was
// written, through the day object and through an independent reader of the
// files, also after more records were appended behind them.
TEST(DayWriterCrash, ADayReopenedAfterACrashInAFlushReadsEveryCountedRecordAsWritten)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    TempDir dir;
    const std::string dayDir = dir.path() + "/" + std::to_string(testDay);
    constexpr size_t flushed = 700;  // written and flushed before the crash
    constexpr size_t buffered = 300; // appended, in the flush that crashes
    constexpr size_t after = 400;    // appended once the day is open again

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The writer process: no gtest macro here, only exit codes.
        zoInitGlobalDayWriter();
        BvLogDbDay *day = nullptr;
        if (bvLogDbSetupAppendBufferedAt(dir.path().c_str(), testDay, &day) != 0) {
            _exit(10);
        }
        BvLogGenerator gen(1);
        if (!appendGenerated(day, gen, 0, flushed) || bvLogDbDayAppendFlush(day) != 0) {
            _exit(11);
        }
        bvLogDbSetFlushWriteHook(dieAfterFirstOfVarAndLogs);
        appendGenerated(day, gen, flushed, flushed + buffered);
        bvLogDbDayAppendFlush(day);
        _exit(12); // the hook never fired
    }
    ASSERT_EQ(waitChild(pid), 0);

    // The day comes back without the records that had no side data.
    zoInitGlobalDayWriter();
    BvLogDbDay *day = nullptr;
    ASSERT_EQ(bvLogDbSetupAppendBufferedAt(dir.path().c_str(), testDay, &day), 0);
    const uint32_t reopened = day->numLogs.load();
    // The crashed flush's records never all had their side data out.
    EXPECT_EQ(reopened, flushed);
    // Records [flushed, reopened) are those of the crashed flush that made
    // it whole; the new records follow them.
    BvLogGenerator gen(1);
    std::vector<BvLogGenRecord> all(flushed + buffered + after);
    for (BvLogGenRecord &r : all) {
        ASSERT_TRUE(gen.next(r));
    }
    gen = BvLogGenerator(1);
    for (size_t n = 0; n < flushed + buffered; n++) {
        BvLogGenRecord r;
        ASSERT_TRUE(gen.next(r));
    }
    ASSERT_TRUE(appendGenerated(day, gen, flushed + buffered, flushed + buffered + after));
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    ASSERT_EQ(bvLogDbShutdownAppendBuffered(day), 0);

    const uint32_t total = reopened + static_cast<uint32_t>(after);
    BvLogDbDay *reader = bvLogDbDayConstruct(dir.path().c_str(), testDay);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(zoLogDbDayOpenMmaps(reader), 0);
    uint32_t stored = 0;
    ASSERT_EQ(bvLogDbDayGetNumLogs(reader, &stored), 0);
    EXPECT_EQ(stored, total);
    DayFilesReader files(dayDir);
    EXPECT_EQ(files.count, total);
    EXPECT_EQ(files.copy, total);

    BvLogDbSegRefs refs;
    bvLogDbSegRefsInit(&refs);
    for (uint32_t id = 0; id < total; id++) {
        // The generator index of record id.
        const size_t n = id < reopened ? id : flushed + buffered + (id - reopened);
        BvLogGenRecord r = all[n]; // decoding works in place
        BvLog in{};
        ASSERT_EQ(bvLogDecode(r.data(), r.length, &in), 1);
        const daytest::LogView expect = expectedView(in, timeFor(n), commentFor(n));
        BvLogDbLog out{};
        ASSERT_EQ(getLog(reader, id, &out, &refs, BV_LOG_DB_FETCH_ALL), 0) << "record " << id;
        const daytest::LogView got = fetchedView(out);
        EXPECT_TRUE(got == expect) << "record " << id << " via the day object: "
                                   << daytest::firstDifference(got, expect);
        const daytest::LogView raw = files.read(id);
        EXPECT_TRUE(raw == expect) << "record " << id << " via the files: " << daytest::firstDifference(raw, expect);
    }
    bvLogDbSegRefsRelease(&refs);
    EXPECT_EQ(bvLogDbDayDestruct(reader), 0);
}

// Day files as a crash (or a power cut) leaves them when a flush wrote the
// records but not all of their side data: a day opened again counts only
// the records that have all of theirs, for readers and for the writer, and
// the next record appended takes the place of the first one dropped.
TEST(DayWriterCrash, RecordsWhoseSideDataIsMissingAreNotCounted)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    constexpr uint32_t records = 10;
    struct Case {
        const char *what;
        const char *file;  // cut short at the end
        uint64_t cut;      // bytes cut (0: a de-dup entry of the last record, then its 12 bytes)
        uint32_t expected; // records counted afterwards
    } cases[] = {
        {"half of the last var block", "varData.0", 20, records - 1},
        {"two var blocks and part of a third", "varData.0", 2 * 1012 + 8, records - 3},
        {"the last IPv6 address", "addrData.0", 16, records - 1},
        {"the end of the last comment", "comments", 1, records - 1},
        {"the last de-dup entry", "walkerData.0", 0, records - 1},
        {"nothing", "comments", 0xFFFFFFFF, records},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string dayDir = dir.path() + "/" + std::to_string(testDay);
        auto path = [&](const std::string &name) { return dayDir + "/" + name; };
        std::vector<HandLog> logs(records + 1);
        zoInitGlobalDayWriter();
        BvLogDbDay *day = nullptr;
        ASSERT_EQ(bvLogDbSetupAppendBufferedAt(dir.path().c_str(), testDay, &day), 0);
        for (uint32_t i = 0; i <= records; i++) {
            HandLog &h = logs[i];
            h.withV6();
            h.v6[1].bytes[0] = static_cast<uint8_t>(i);
            h.withCapture(1000); // a var block of 1,008 bytes, 1,012 with the user role
            h.strs[1] = "r";
            h.strs[0] = "user" + std::to_string(i % 3);
            h.comment = "note " + std::to_string(i);
            if (i < records) {
                ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, h.get(testDay, 100 + i)), 0);
            }
        }
        ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
        ASSERT_EQ(bvLogDbShutdownAppendBuffered(day), 0);
        if (c.cut == 0) {
            BvLogDbDay *other = bvLogDbDayConstruct(dir.path().c_str(), testDay);
            ASSERT_NE(other, nullptr);
            uint32_t inc = 3;
            ASSERT_EQ(bvLogDbDayIncDupData(other, records - 1, &inc), 0);
            ASSERT_EQ(bvLogDbDayDestruct(other), 0);
            ASSERT_EQ(sizeOf(path("walkerData.0")), 12u + 12u);
            growTo(path(c.file), sizeOf(path(c.file)) - 12);
        } else if (c.cut != 0xFFFFFFFF) {
            growTo(path(c.file), sizeOf(path(c.file)) - c.cut);
        }

        // A reader of the (past) day counts the whole records only; the
        // file's count is lowered by the writer's recount alone.
        BvLogDbDay *reader = bvLogDbDayConstruct(dir.path().c_str(), testDay);
        ASSERT_NE(reader, nullptr);
        uint32_t count = 0;
        ASSERT_EQ(bvLogDbDayGetNumLogs(reader, &count), 0);
        EXPECT_EQ(count, c.expected);
        EXPECT_EQ(DayFilesReader(dayDir).count, records);
        ASSERT_EQ(bvLogDbDayDestruct(reader), 0);

        // The writer takes the day up behind the last whole record.
        zoInitGlobalDayWriter();
        ASSERT_EQ(bvLogDbSetupAppendBufferedAt(dir.path().c_str(), testDay, &day), 0);
        EXPECT_EQ(day->numLogs.load(), c.expected);
        EXPECT_EQ(DayFilesReader(dayDir).count, c.expected);
        EXPECT_EQ(sizeOf(path("logs.0")), 12u + 100u * c.expected);
        HandLog &next = logs[records];
        ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, next.get(testDay, 200)), 0);
        EXPECT_EQ(next.log.recordId, c.expected);
        ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
        ASSERT_EQ(bvLogDbShutdownAppendBuffered(day), 0);

        reader = bvLogDbDayConstruct(dir.path().c_str(), testDay);
        ASSERT_NE(reader, nullptr);
        ASSERT_EQ(zoLogDbDayOpenMmaps(reader), 0);
        ASSERT_EQ(bvLogDbDayGetNumLogs(reader, &count), 0);
        ASSERT_EQ(count, c.expected + 1);
        DayFilesReader files(dayDir);
        BvLogDbSegRefs refs;
        bvLogDbSegRefsInit(&refs);
        for (uint32_t id = 0; id <= c.expected; id++) {
            const HandLog &h = id < c.expected ? logs[id] : logs[records];
            const uint32_t t = id < c.expected ? 100 + id : 200;
            const daytest::LogView want = expectedView(h.log.log, t, h.comment);
            BvLogDbLog out{};
            ASSERT_EQ(getLog(reader, id, &out, &refs, BV_LOG_DB_FETCH_ALL), 0) << id;
            EXPECT_TRUE(fetchedView(out) == want) << id << ": " << daytest::firstDifference(fetchedView(out), want);
            EXPECT_TRUE(files.read(id) == want) << id << ": " << daytest::firstDifference(files.read(id), want);
        }
        bvLogDbSegRefsRelease(&refs);
        EXPECT_EQ(bvLogDbDayDestruct(reader), 0);
    }
}

} // namespace
