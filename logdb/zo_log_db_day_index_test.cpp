/*
 * Tests a day index set end to end on real files: a master file with one descriptor per chunk, and
 * the field index files beside it that carry the same chunk numbers. The fixture makes a day
 * directory under a temporary one, and its helpers write whole chunks, push single field files
 * ahead of the master and count a field file's chunks. The cases compare exact bytes, damage
 * header words, cut a batch between field files and master, and drive a set through the database
 * context. Many refusals are checked by captured trace text, with the trace level raised for that
 * scope.
 */
#include "logdb/zo_log_db_day_index.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/sys/sys_test_util.h"
#include "logdb/zo_log_db.h"
#include "logdb/zo_log_db_index.h"

namespace
{

// Used both as the name of the day directory and as the fourth word of the master header, so the
// two agree unless a test patches the word.
constexpr ZoDayId kDay = 20261217;

// Shifts instead of copying memory, so the expected bytes are little-endian on any host: 16
// becomes 10 00 00 00.
std::string le(std::initializer_list<uint32_t> words)
{
    std::string s;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; i++) {
            s.push_back(static_cast<char>(w >> (8 * i)));
        }
    }
    return s;
}

// Opening with in and out together keeps the other bytes; out alone would empty the file first.
// The offset counts bytes, so word k of the header is at 4 * k.
void patchWord(const std::string &path, size_t off, uint32_t value)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string w = le({value});
    f.seekp(static_cast<std::streamoff>(off));
    f.write(w.data(), 4);
}

// Ports go in as the two bytes of a host uint16_t. The field index turns them into its stored
// order itself, so a test must not swap them beforehand.
std::string portKey(uint16_t port)
{
    return std::string(reinterpret_cast<const char *>(&port), 2);
}

// Member order matters here: quiet_ sets the trace level first, and dir_ must exist before day_ is
// built from its path and the constructor body creates the directory.
class DayIndexTest : public ::testing::Test {
protected:
    DayIndexTest() : day_(dir_ / std::to_string(kDay))
    {
        std::filesystem::create_directory(day_);
    }
    std::string master() const { return day_ + "/masterChunk.index"; }

    // Writes one chunk holding the given ids, each with its id's low 16 bits
    // as destination port.
    void writeChunk(ZoLogDbDayIndex *set, std::initializer_list<uint32_t> ids)
    {
        // A failed ASSERT in this void helper leaves the helper only. The calling test goes on,
        // with the failure recorded.
        ASSERT_EQ(zoLogDbDayIndexStartChunk(set), 0);
        for (uint32_t id : ids) {
            ASSERT_EQ(zoLogDbDayIndexAddRecord(set, id), 0);
            // Id 2 * 262144 + 1 gives port 1, since 262144 is a multiple of 65536.
            const std::string k = portKey(static_cast<uint16_t>(id));
            ASSERT_EQ(logIndexField(set, ZO_LOGDB_FIELD_DST_PORT, k.data(), 2, id), 0);
        }
        ASSERT_EQ(zoLogDbDayIndexWriteChunk(set), 0);
    }

    // Adds one chunk to a single field file behind the set's back, as a
    // batch that died before its master descriptor leaves it.
    void extraFieldChunk(int field)
    {
        ZoLogDbIndex *ix = zoLogDbIndexConstruct(ZO_LOGDB_INDEX_MODE_WRITE);
        ASSERT_EQ(zoLogDbAttachFile(ix, zoLogDbDayIndexFieldName(field), day_.c_str(),
                                    ZO_LOGDB_INDEX_MODE_WRITE, zoLogDbDayIndexFieldKeyType(field)),
                  0);
        // No key is added, so the chunk is empty, yet it still raises the file's chunk count by
        // one.
        ASSERT_EQ(zoLogDbIndexStartNewChunk(ix), 0);
        uint32_t n = 0;
        ASSERT_EQ(zoLogDbIndexWriteChunk(ix, &n), 0);
        zoLogDbIndexReleaseChunk(ix);
        zoLogDbIndexDestruct(ix);
    }

    uint32_t fieldChunks(int field)
    {
        // EXPECT is used because ASSERT cannot stand in a function that returns a value. If the
        // attach fails, the zeroed statistics give 0 chunks, which no caller expects.
        ZoLogDbIndex *ix = zoLogDbIndexConstruct(ZO_LOGDB_INDEX_MODE_READ);
        EXPECT_EQ(zoLogDbAttachFile(ix, zoLogDbDayIndexFieldName(field), day_.c_str(),
                                    ZO_LOGDB_INDEX_MODE_READ, zoLogDbDayIndexFieldKeyType(field)),
                  0);
        ZoLogDbIndexStats st{};
        zoLogDbIndexGetStat(ix, &st);
        zoLogDbIndexDestruct(ix);
        return st.numChunks;
    }

    LevelScope quiet_{logDbLinkSupport_level, 1};
    systest::TempDir dir_;
    std::string day_;
};

TEST_F(DayIndexTest, WritesMasterBytesAndReadsChunksBack)
{
    ZoLogDbDayIndex *w = zoLogDbDayIndexConstruct(kDay, day_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    // A write open already leaves a full header of nine words, 36 bytes: four identifying words,
    // then records, low id, high id and chunks, all still zero, then the records per chunk.
    EXPECT_EQ(systest::readFile(master()),
              le({16, 5202002, 0x01020304, kDay, 0, 0, 0, 0, 262144}));
    struct stat st;
    ASSERT_EQ(stat(master().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    writeChunk(w, {3, 7, 200});
    writeChunk(w, {}); // a chunk without records
    // These ids lie in the third span of 262144 ids, so the chunk number equals id / 262144, which
    // the range cases below rely on.
    writeChunk(w, {2 * 262144 + 1, 2 * 262144 + 5});
    ASSERT_EQ(zoLogDbDayIndexDestruct(w), 0);

    // Header, statistics, then one descriptor per chunk at 36 + 20 n.
    EXPECT_EQ(systest::readFile(master()),
              le({16, 5202002, 0x01020304, kDay, 5, 3, 2 * 262144 + 5, 3, 262144,
                  36, 0, 3, 3, 200,
                  56, 1, 0, 0, 0,
                  76, 2, 2, 2 * 262144 + 1, 2 * 262144 + 5}));

    ZoLogDbDayIndex *r = zoLogDbDayIndexConstruct(kDay, day_.c_str(), 0);
    ASSERT_NE(r, nullptr);
    ZoLogDbDayFileStats fs{};
    ASSERT_EQ(zoLogDbDayIndexGetFileStats(r, &fs), 0);
    EXPECT_EQ(fs.chunks, 3u);
    EXPECT_EQ(fs.records, 5u);

    // An id belongs to chunk id / 262144, and the upper end is capped at the last chunk. So
    // 262143..262144 spans chunks 0 and 1, 0xFFFFFFFF would be chunk 16383 but is cut to 2, and a
    // range that starts at 3 * 262144 lies past the end and fails.
    struct RangeCase {
        uint32_t low, high;
        int rv;
        uint32_t first, last;
    } cases[] = {
        {0, 262143, 0, 0, 0},       {262143, 262144, 0, 0, 1},
        {0, 0xFFFFFFFF, 0, 0, 2},   {3 * 262144, 0xFFFFFFFF, -1, 0, 0},
        {2 * 262144, 2 * 262144, 0, 2, 2},
    };
    for (const auto &c : cases) {
        // 99 is no right answer in the table, so an output the call never set cannot pass for
        // chunk 0.
        uint32_t first = 99, last = 99;
        EXPECT_EQ(zoLogDbDayIndexGetChunkRange(r, c.low, c.high, &first, &last), c.rv)
            << c.low << ".." << c.high;
        if (c.rv == 0) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        }
    }

    ZoLogDbDayChunkStats cs{};
    ASSERT_EQ(zoLogDbDayIndexLoadChunkN(r, 2), 0);
    zoLogDbDayIndexGetChunkStats(r, &cs);
    EXPECT_EQ(cs.chunkNumber, 2u);
    EXPECT_EQ(cs.records, 2u);
    EXPECT_EQ(cs.lowRecordId, 2u * 262144 + 1);
    {
        // The fixture holds the level at 1. Error text reaches the capture only from 2 up, and the
        // old level returns at the closing brace.
        LevelScope level(logDbLinkSupport_level, 2);
        TraceCapture capture;
        EXPECT_EQ(zoLogDbDayIndexLoadChunkN(r, 3), -1);
        EXPECT_TRUE(capture.contains(
            "Cannot read chunk beyond end of available chunks num(3)>=count(3)"));
    }
    zoLogDbDayIndexDestruct(r);

    // The field files hold the keys under the same chunks.
    ZoLogDbIndex *ix = zoLogDbIndexConstruct(ZO_LOGDB_INDEX_MODE_READ);
    ASSERT_EQ(zoLogDbAttachFile(ix, "dstPort", day_.c_str(), ZO_LOGDB_INDEX_MODE_READ,
                                ZO_LOGDB_KEY_PORT),
              0);
    ASSERT_EQ(zoLogDbIndexLoadChunkN(ix, 0), 0);
    // The lookup converts the host-order 7 just as the write did, so both meet at the bytes 00 07.
    // Only id 7 was filed under this port, hence the single range 7..7.
    const uint16_t port = 7;
    ZoLogDbExtCursor *c = zoLogDbIndexLookup(ix, 2, &port);
    ASSERT_NE(c, nullptr);
    uint32_t a = 0, b = 0;
    extCursorGetRecordIdRange(c, &a, &b);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 7u);
    zoLogDbIndexIteratorDestruct(c);
    zoLogDbIndexReleaseChunk(ix);
    zoLogDbIndexDestruct(ix);
    // No policyId key was ever added, yet the file has three chunks: this file gets a chunk with
    // each write too, which keeps the chunk numbers equal.
    EXPECT_EQ(fieldChunks(ZO_LOGDB_FIELD_POLICY_ID), 3u);
}

TEST_F(DayIndexTest, RefusesDamagedMasterFiles)
{
    ZoLogDbDayIndex *w = zoLogDbDayIndexConstruct(kDay, day_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    writeChunk(w, {1});
    zoLogDbDayIndexDestruct(w);
    const std::string good = systest::readFile(master());

    // Each patch is a byte offset and a word: 0 is the file type, 4 the version, 8 the byte order,
    // 12 the day and 32 the records per chunk. The second case breaks two words and expects both
    // texts, so checking must go on after the first mismatch.
    struct Case {
        std::vector<std::pair<size_t, uint32_t>> patches;
        std::vector<const char *> texts;
    } cases[] = {
        {{{32, 131072}}, {"Compiled records per chunk 262144 != recorded records per chunk 131072"}},
        {{{12, kDay + 1}, {4, 5202001}},
         {"Wrong day 20261218 != 20261217", "Invalid file version 5202001 != 5202002"}},
        {{{8, 0x04030201}}, {"Invalid Endian 04030201 != 01020304"}},
        {{{0, 15}}, {"Invalid file type 15 != 16"}},
    };
    for (const auto &c : cases) {
        // Without this the damage of the previous case would stay in the file and could cause the
        // refusal by itself.
        systest::writeFile(master(), good);
        for (const auto &p : c.patches) {
            patchWord(master(), p.first, p.second);
        }
        for (int forWrite : {0, 1}) {
            LevelScope level(logDbLinkSupport_level, 3);
            TraceCapture capture;
            EXPECT_EQ(zoLogDbDayIndexConstruct(kDay, day_.c_str(), forWrite), nullptr);
            for (const char *t : c.texts) {
                EXPECT_TRUE(capture.contains(t)) << t;
            }
            EXPECT_TRUE(capture.contains("No day index setup"));
        }
    }
    // A short file and a missing one.
    systest::writeFile(master(), good.substr(0, 20));
    // Twenty bytes end inside the 36-byte header.
    EXPECT_EQ(zoLogDbDayIndexConstruct(kDay, day_.c_str(), 0), nullptr);
    std::filesystem::remove(master());
    EXPECT_EQ(zoLogDbDayIndexConstruct(kDay, day_.c_str(), 0), nullptr);
}

TEST_F(DayIndexTest, WriteOpenAlignsFieldFilesOneChunkApart)
{
    ZoLogDbDayIndex *w = zoLogDbDayIndexConstruct(kDay, day_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    for (uint32_t n = 0; n < 5; n++) {
        writeChunk(w, {n * 262144 + 1});
    }
    zoLogDbDayIndexDestruct(w);

    // A batch cut before its master descriptor: some fields a chunk ahead.
    for (int f = 0; f < 7; f++) {
        // Fields 0 to 6 now hold six chunks and 7 to 13 hold five, a spread of one.
        extraFieldChunk(f);
    }
    EXPECT_EQ(fieldChunks(0), 6u);
    w = zoLogDbDayIndexConstruct(kDay, day_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    // The write open has cut the surplus chunk, so the next one gets number 5 in both groups.
    EXPECT_EQ(fieldChunks(0), 5u);
    writeChunk(w, {5 * 262144 + 9});
    zoLogDbDayIndexDestruct(w);
    EXPECT_EQ(fieldChunks(13), 6u);

    // Two chunks apart is not repaired.
    extraFieldChunk(3);
    // Field 3 stands at eight chunks while the others hold six.
    extraFieldChunk(3);
    {
        LevelScope level(logDbLinkSupport_level, 2);
        TraceCapture capture;
        EXPECT_EQ(zoLogDbDayIndexConstruct(kDay, day_.c_str(), 1), nullptr);
        EXPECT_TRUE(capture.contains("Chunk range is too great to truncate properly"));
    }
    // Readers are not affected: the master file is the commit record.
    ZoLogDbDayIndex *r = zoLogDbDayIndexConstruct(kDay, day_.c_str(), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->chunkCount, 6u);
    zoLogDbDayIndexDestruct(r);
}

TEST_F(DayIndexTest, FieldsAheadOfMasterFailOneBatchThenRecover)
{
    ZoLogDbDayIndex *w = zoLogDbDayIndexConstruct(kDay, day_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    writeChunk(w, {1});
    zoLogDbDayIndexDestruct(w);
    for (int f = 0; f < ZO_LOGDB_DAY_INDEX_FIELDS; f++) {
        // All fields move together, so they agree with one another at two chunks and the open
        // finds nothing to align, although the master counts one.
        extraFieldChunk(f);
    }
    w = zoLogDbDayIndexConstruct(kDay, day_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(zoLogDbDayIndexStartChunk(w), 0);
    ASSERT_EQ(zoLogDbDayIndexAddRecord(w, 262144 + 1), 0);
    {
        LevelScope level(logDbLinkSupport_level, 2);
        TraceCapture capture;
        // The field files number their new chunk 2 while the master's next number is 1.
        EXPECT_EQ(zoLogDbDayIndexWriteChunk(w), -1);
        EXPECT_TRUE(capture.contains("All chunks in a batch must have the same chunk number 2 != 1"));
    }
    // The failed write takes the field files back to the master's count, dropping both surplus
    // chunks, so the retry gets number 1 everywhere.
    EXPECT_EQ(fieldChunks(0), 1u);
    writeChunk(w, {262144 + 1});
    zoLogDbDayIndexDestruct(w);
    EXPECT_EQ(fieldChunks(0), 2u);
    EXPECT_EQ(systest::readFile(master()).size(), 36u + 2 * 20);
}

TEST_F(DayIndexTest, RefusesBadRecordsAndFields)
{
    EXPECT_EQ(zoLogDbDayIndexFieldName(14), nullptr);
    EXPECT_STREQ(zoLogDbDayIndexFieldName(11), "policyId");
    EXPECT_EQ(zoLogDbDayIndexFieldNumber("dstAddrv6"), 13);
    EXPECT_EQ(zoLogDbDayIndexFieldNumber("bogus"), -1);
    ZoLogDbDayIndex *w = zoLogDbDayIndexConstruct(kDay, day_.c_str(), 1);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(zoLogDbDayIndexStartChunk(w), 0);
    ASSERT_EQ(zoLogDbDayIndexAddRecord(w, 100), 0);
    {
        LevelScope level(logDbLinkSupport_level, 2);
        TraceCapture capture;
        // Ids must rise strictly; a repeated one is refused like a lower one.
        EXPECT_EQ(zoLogDbDayIndexAddRecord(w, 100), -1);
        EXPECT_TRUE(capture.contains("Record out of sequence 100 <= 100"));
    }
    // Field numbers run from 0 to 13, so 14 is the first one out of range.
    EXPECT_EQ(logIndexField(w, 14, "x", 1, 100), -1);
    int room = 0;
    EXPECT_EQ(zoLogDbDayIndexHeadroom(w, &room), 0);
    EXPECT_EQ(room, 1);
    zoLogDbDayIndexDestruct(w);

    // A read set opens no field file and cannot be fed.
    w = zoLogDbDayIndexConstruct(kDay, day_.c_str(), 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(logIndexField(w, 0, "abcd", 4, 1), -1);
    zoLogDbDayIndexDestruct(w);
}

TEST_F(DayIndexTest, ContextAndRemovalThroughTheDatabase)
{
    // A log directory whose own path contains ".index" keeps its data.
    const std::string logDir = dir_ / "a.index";
    std::filesystem::create_directory(logDir);
    const std::string day = logDir + "/" + std::to_string(kDay);
    std::filesystem::create_directory(day);
    systest::writeFile(day + "/logs.0", "data");
    systest::writeFile(day + "/numLogs", "1");
    ZoLogDb *db = zoLogDbConstruct(logDir.c_str());
    ASSERT_NE(db, nullptr);

    ZoIndexContext *ctx = zoBuildIndexContext(db);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(zoBuildDayIndex(ctx, nullptr, kDay, kDay - 1), 0);
    // The record goes to the set alone and no field key is logged, so the chunk counts one record
    // while its field files get no keys.
    ASSERT_EQ(zoLogDbDayIndexAddRecord(ctx->dayIndex, 4), 0);
    ZoLogDbDayChunkStats cs{};
    ASSERT_EQ(zoWriteChunkToDisk(ctx, &cs), 0);
    EXPECT_EQ(cs.records, 1u);
    EXPECT_EQ(ctx->chunksWritten, 1u);
    zoDestroyIndexContext(ctx);
    EXPECT_EQ(zoBuildDayIndex(nullptr, nullptr, kDay, kDay), -1);

    EXPECT_TRUE(std::filesystem::exists(day + "/masterChunk.index"));
    EXPECT_TRUE(std::filesystem::exists(day + "/srcAddr.index"));
    EXPECT_EQ(zoLogDbDayIndexUnlinkAllDays(db), 0);
    size_t left = 0;
    for (const auto &e : std::filesystem::directory_iterator(day)) {
        EXPECT_NE(e.path().extension(), ".index") << e.path();
        left++;
    }
    // Only logs.0 and numLogs may remain. The day's path itself contains ".index", so removal has
    // to judge the file name and not the whole path.
    EXPECT_EQ(left, 2u);
    // Nothing is left to remove in this day, and that still counts as success.
    EXPECT_EQ(zoLogDbDayIndexUnlinkFromDb(db, nullptr, kDay), 0);
    zoLogDbDestruct(db);
}

} // namespace
