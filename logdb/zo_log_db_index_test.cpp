/*
 * Checks the field index library from both sides: chunks written through it must have the
 * documented bytes, and its reader must return the same ranges and refuse damaged data. Most tests
 * build a file in a temporary directory with writeChunks, then read it back through the library,
 * through LayoutReader, or both, so that an error shared by the library's writer and reader still
 * shows. Damage is made by overwriting single words or cutting the file. On the reading side the
 * order is attach, load a chunk, look up or iterate, release, and one index holds one loaded chunk
 * at a time.
 */
#include "logdb/zo_log_db_index.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "logdb/bv_log_db_file_end.h"
#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/sys/sys_test_util.h"
#include "logdb/zo_log_db_index_test_util.h"

namespace
{

using idxtest::ChunkView;
using idxtest::LayoutReader;
using idxtest::Model;
using idxtest::Pairs;
using idxtest::u16Key;
using idxtest::u32Key;

// Shifting makes the result independent of the host's byte order: 0x01020304 becomes the bytes 04
// 03 02 01. Each cast keeps the low eight bits of the shifted word.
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

// Overwrites four bytes in place. Opening for both input and output keeps the existing content, so
// the rest of the file stays as written, and the stream closes on return, before the caller opens
// the file again.
void patchWord(const std::string &path, size_t off, uint32_t value)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string w = le({value});
    f.seekp(static_cast<std::streamoff>(off));
    f.write(w.data(), 4);
}

// Holds at most one reader per test and checks for leaked descriptors at the end. The open count
// is taken when the fixture is built, before the test body runs, so a writer the test creates has
// to be destructed by the test itself or the final comparison fails.
class IndexTest : public ::testing::Test {
protected:
    ~IndexTest() override
    {
        // Has to come before the count is compared, since an attached reader holds a descriptor.
        // The pointer is null in a test that never opened a reader or whose last open failed.
        zoLogDbIndexDestruct(reader_);
        EXPECT_EQ(zoLogDbIndexOpenCount(), openBefore_);
    }
    std::string path(const char *field) const { return dir_ / (std::string(field) + ".index"); }
    // Replaces the fixture's reader, so a pointer from an earlier call is dead afterwards, along
    // with its iterators and cursors. Returns null when the file cannot be attached.
    ZoLogDbIndex *open(const char *field)
    {
        zoLogDbIndexDestruct(reader_);
        reader_ = zoLogDbIndexConstruct(ZO_LOGDB_INDEX_MODE_READ);
        // Key type 0 leaves the choice to the field name: attaching dstPort this way yields
        // ZO_LOGDB_KEY_PORT.
        if (zoLogDbAttachFile(reader_, field, dir_.path().c_str(), ZO_LOGDB_INDEX_MODE_READ, 0) != 0) {
            zoLogDbIndexDestruct(reader_);
            reader_ = nullptr;
        }
        return reader_;
    }
    // Every pair a cursor yields forward.
    static Pairs walk(ZoLogDbExtCursor *c)
    {
        // Starts at the cursor's present position and uses the cursor up, so after
        // extCursorAdvanceRange it yields only the pairs that remain.
        Pairs out;
        uint32_t a = 0, b = 0;
        while (extCursorGetRecordIdRange(c, &a, &b) != 0) {
            out.emplace_back(a, b);
        }
        return out;
    }
    // The library reader's view of the loaded chunk.
    ChunkView viewByKeys(ZoLogDbIndex *index)
    {
        ChunkView view;
        uint32_t len = 0;
        const uint8_t *key = nullptr;
        ZoLogDbExtCursor *c = nullptr;
        ZoLogDbIndexIterator *it = zoLogDbIndexFirst(index, &len, &key, &c);
        while (it != nullptr && c != nullptr) {
            // The key bytes are copied into a string because they point into the chunk's mapping
            // and the view outlives the release of the chunk.
            view[std::string(reinterpret_cast<const char *>(key), len)] = walk(c);
            extCursorDestruct(c);
            // Cleared before the next step because the loop ends on a null cursor. Without this, a
            // step past the last key that left the variable alone would have the loop walk a
            // destructed cursor.
            c = nullptr;
            zoLogDbIndexNext(it, &len, &key, &c);
        }
        zoLogDbIndexIteratorDestruct(it);
        return view;
    }

    systest::TempDir dir_;
    ZoLogDbIndex *reader_ = nullptr;
    uint32_t openBefore_ = zoLogDbIndexOpenCount();
};

// The exact bytes of a small file, built here word by word from the layout.
TEST_F(IndexTest, SmallFileGoldenBytes)
{
    // Ids 10, 11 and 12 of port 80 are consecutive and become one range. Id 20 needs a second one
    // and port 256 has its own, which gives 3 ranges for 5 records.
    idxtest::writeChunks(dir_.path(), "dstPort",
                         {{{10, u16Key(80)}, {11, u16Key(80)}, {12, u16Key(80)},
                           {15, u16Key(256)}, {20, u16Key(80)}}});
    struct stat st;
    ASSERT_EQ(stat(path("dstPort").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const uint32_t s = 131116;
    // After type, version and byte order come lowest id 10, highest id 20, 5 records, 3 ranges, 2
    // keys and 1 chunk, then the start and end of the manifest.
    std::string want = le({15, 20071015, 0x01020304, 10, 20, 5, 3, 2, 1, 44, 131116});
    want += le({0, s});
    // Only slot 0 is in use, so the manifest is zero from there up to the first chunk.
    want.resize(s, '\0');
    // Chunk header, then keys 00 50 (port 80) before 01 00 (port 256).
    const uint32_t list80 = s + 40 + 80;
    // Port 80's list takes a 20-byte head and two 8-byte pairs, so the next list starts 36 bytes
    // on, at 131236 + 36 = 131272.
    const uint32_t list256 = list80 + 20 + 16;
    // The third word from the front repeats the key table offset. The chunk ends 28 bytes after
    // the last list starts, a head and one pair, at 131300.
    want += le({s, s + 40, s + 40, list256 + 28, 0, 2, 10, 20, 5, 3});
    // A key entry is the offset of its list, the key length and the key padded with zeros to 40
    // bytes. The explicit length 2 is needed because the literal starts with a NUL.
    std::string e80 = le({list80, 2}) + std::string("\x00\x50", 2);
    e80.resize(40, '\0');
    std::string e256 = le({list256, 2}) + std::string("\x01\x00", 2);
    e256.resize(40, '\0');
    want += e80 + e256;
    // The head gives its own offset, 2 ranges, 4 records and the bounds 10 and 20. The pairs
    // [10,12] and [20,20] follow directly.
    want += le({list80, 2, 4, 10, 20, 10, 12, 20, 20});
    want += le({list256, 1, 1, 15, 15, 15, 15});
    EXPECT_EQ(systest::readFile(path("dstPort")), want);

    ZoLogDbIndex *r = open("dstPort");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->keyType, ZO_LOGDB_KEY_PORT);
    ASSERT_EQ(zoLogDbIndexLoadChunkN(r, 0), 0);
    ZoLogDbIndexChunkStats cs;
    ASSERT_EQ(zoLogDbIndexGetChunkStats(r, &cs), 0);
    EXPECT_EQ(cs.numKeys, 2u);
    EXPECT_EQ(cs.numRecords, 5u);
    // The caller passes the port in host order; the lookup converts it to the stored big-endian
    // form.
    const uint16_t port = 80;
    ZoLogDbExtCursor *c = zoLogDbIndexLookup(r, 2, &port);
    ASSERT_NE(c, nullptr);
    uint32_t lo = 0, hi = 0, recs = 0, ranges = 0;
    extCursorListBounds(c, &lo, &hi);
    extCursorListSize(c, &recs, &ranges);
    EXPECT_EQ(std::vector<uint32_t>({lo, hi, recs, ranges}), std::vector<uint32_t>({10, 20, 4, 2}));
    EXPECT_EQ(walk(c), (Pairs{{10, 12}, {20, 20}}));
    extCursorDestruct(c);
}

TEST_F(IndexTest, NearLookupAndCursorSteps)
{
    Model m;
    // Keys 10, 20, 30 (srcAddr, stored big-endian): key k holds ids k*10 + {0,1,2, 5, 8}.
    for (uint32_t id = 0; id < 400; id++) {
        // Each block of 100 ids gets its own key: id 105 gives key 20 with remainder 5 and is
        // kept, while ids from 300 on give key 40.
        const uint32_t k = (id / 100 + 1) * 10;
        const uint32_t r = id % 100;
        if (r < 3 || r == 5 || r == 8) {
            m.emplace_back(id, u32Key(k));
        }
    }
    idxtest::writeChunks(dir_.path(), "srcAddr", {m});
    ZoLogDbIndex *r = open("srcAddr");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(zoLogDbIndexLoadChunkN(r, 0), 0);

    // Near answers with the smallest key that is not below the one asked for: 11 leads to 20, and
    // 40 is met exactly. Nothing follows 41, so no iterator comes back.
    struct NearCase {
        uint32_t key;
        bool found;
        uint32_t want;
    };
    for (const NearCase &nc : {NearCase{5, true, 10}, NearCase{10, true, 10}, NearCase{11, true, 20},
                               NearCase{40, true, 40}, NearCase{41, false, 0}}) {
        uint32_t len = 0;
        const uint8_t *key = nullptr;
        ZoLogDbExtCursor *c = nullptr;
        ZoLogDbIndexIterator *it = zoLogDbIndexNear(r, 4, &nc.key, &len, &key, &c);
        EXPECT_EQ(it != nullptr, nc.found) << nc.key;
        if (it != nullptr) {
            ASSERT_EQ(len, 4u);
            // Keys come back in stored form, most significant byte first, so these small values
            // sit in the last of the four bytes.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(key), 4),
                      std::string({0, 0, 0, static_cast<char>(nc.want)}));
            extCursorDestruct(c);
        }
        zoLogDbIndexIteratorDestruct(it);
    }
    {
        // A key that is not in the chunk is an ordinary answer, so the lookup must not trace
        // anything for it.
        TraceCapture capture;
        const uint32_t absent = 15;
        EXPECT_EQ(zoLogDbIndexLookup(r, 4, &absent), nullptr);
        EXPECT_TRUE(capture.lines.empty());
    }

    // Key 20 holds [100,102], [105,105], [108,108], [200,202]... only ids 100-199.
    const uint32_t k20 = 20;
    ZoLogDbExtCursor *c = zoLogDbIndexLookup(r, 4, &k20);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(walk(c), (Pairs{{100, 102}, {105, 105}, {108, 108}}));
    extCursorDestruct(c);

    // Forward, the cursor moves to the first pair that ends at or after the id; backward, to the
    // last pair that starts at or before it. So 103 leads on to [105,105] and 106 leads back to
    // it. The result is 1 when such a pair exists and 0 when none is left, as for 109 forward and
    // 99 backward.
    struct StepCase {
        bool reverse;
        uint32_t to;
        int result;
        Pairs rest;
    };
    const StepCase steps[] = {
        {false, 101, 1, {{100, 102}, {105, 105}, {108, 108}}}, // a containing pair comes whole
        {false, 103, 1, {{105, 105}, {108, 108}}},
        {false, 108, 1, {{108, 108}}},
        {false, 109, 0, {}},
        {true, 106, 1, {{105, 105}, {100, 102}}},
        {true, 101, 1, {{100, 102}}},
        {true, 108, 1, {{108, 108}, {105, 105}, {100, 102}}},
        {true, 99, 0, {}},
    };
    for (const StepCase &sc : steps) {
        // Each case needs a fresh cursor, because stepping and reading both move its position.
        c = zoLogDbIndexLookup(r, 4, &k20);
        ASSERT_NE(c, nullptr);
        Pairs got;
        uint32_t a = 0, b = 0;
        if (sc.reverse) {
            // A new cursor stands at the front of the list, so it has to be set up for walking
            // backward before the retreat.
            extCursorSetupReverse(c);
            EXPECT_EQ(extCursorRetreatRange(c, sc.to), sc.result) << sc.to;
            while (extCursorGetRecordIdRangeReverse(c, &a, &b) != 0) {
                got.emplace_back(a, b);
            }
        } else {
            EXPECT_EQ(extCursorAdvanceRange(c, sc.to), sc.result) << sc.to;
            got = walk(c);
        }
        EXPECT_EQ(got, sc.rest) << sc.reverse << " " << sc.to;
        extCursorDestruct(c);
    }
}

TEST_F(IndexTest, EmptyChunkTruncationAndDamage)
{
    Model a{{1, u16Key(7)}, {2, u16Key(8)}};
    Model b{{262144, u16Key(7)}, {262150, u16Key(7)}};
    // The chunks are two keys, none, one key with two ranges, and the first again, so truncation
    // and damage can be checked against neighbours that differ.
    idxtest::writeChunks(dir_.path(), "srcPort", {a, {}, b, a});
    LayoutReader layout(path("srcPort"));
    EXPECT_EQ(layout.numChunks(), 4u);
    // Slot n lies at 44 + 8n with the chunk offset in its second word. Chunk 2 starts 40 bytes
    // after chunk 1, so the empty chunk has neither key table nor lists.
    EXPECT_EQ(layout.word(44 + 16 + 4), layout.word(44 + 8 + 4) + 40) << "empty chunk is a header";

    {
        ZoLogDbIndex *r = open("srcPort");
        ASSERT_NE(r, nullptr);
        TraceCapture capture;
        LevelScope level(logDbLinkSupport_level, ZO_PRINTER_INFO);
        ASSERT_EQ(zoLogDbIndexLoadChunkN(r, 1), 0);
        EXPECT_TRUE(capture.contains("Mockup empty index key table"));
        const uint16_t p = 7;
        EXPECT_EQ(zoLogDbIndexLookup(r, 2, &p), nullptr);
        EXPECT_EQ(zoLogDbIndexNear(r, 2, &p, nullptr, nullptr, nullptr), nullptr);
        // Loading does not replace a loaded chunk; it fails until the caller releases it.
        EXPECT_EQ(zoLogDbIndexLoadChunkN(r, 2), -1) << "previous not released";
        zoLogDbIndexReleaseChunk(r);
        // The file has chunks 0 to 3, so 4 is the first number past the end.
        EXPECT_EQ(zoLogDbIndexLoadChunkN(r, 4), -1);
    }

    // Truncate to two chunks: the file ends where chunk 2 started and the
    // totals follow chunks 0 and 1.
    ZoLogDbIndex *w = zoLogDbIndexConstruct(ZO_LOGDB_INDEX_MODE_WRITE);
    ASSERT_EQ(zoLogDbAttachFile(w, "srcPort", dir_.path().c_str(), 2, 0), 0);
    // Truncating to the number of chunks already there succeeds; the real cut follows.
    EXPECT_EQ(zoLogDbIndexTruncate(w, 4), 0);
    EXPECT_EQ(zoLogDbIndexTruncate(w, 2), 0);
    ZoLogDbIndexStats st;
    ASSERT_EQ(zoLogDbIndexGetStat(w, &st), 0);
    // Chunk 0 brings 2 records, 2 keys and ids 1 to 2. The empty chunk 1 counts as a chunk but
    // must leave the id bounds as they are.
    EXPECT_EQ(std::vector<uint32_t>({st.numChunks, st.numRecords, st.numKeys, st.lowRecordId, st.highRecordId}),
              std::vector<uint32_t>({2, 2, 2, 1, 2}));
    // Writing on continues from the cut.
    ASSERT_EQ(zoLogDbIndexStartNewChunk(w), 0);
    // 524288 is 2 * 262144, the first id that belongs to chunk 2.
    ASSERT_EQ(zoLogDbIndexAddKeyedRecordId(w, 2, u16Key(9).data(), 524288), 0);
    uint32_t n = 0;
    ASSERT_EQ(zoLogDbIndexWriteChunk(w, &n), 0);
    EXPECT_EQ(n, 2u);
    zoLogDbIndexDestruct(w);
    LayoutReader cut(path("srcPort"));
    EXPECT_EQ(cut.numChunks(), 3u);
    EXPECT_EQ(cut.chunk(2), (ChunkView{{std::string("\x00\x09", 2), {{524288, 524288}}}}));
    // The new chunk is a header, one key entry and a list of 28 bytes. The file ends right there,
    // so nothing of the former chunks 2 and 3 is left behind it.
    EXPECT_EQ(cut.bytes.size(), cut.word(44 + 16 + 4) + 40 + 40 + 28);

    // Damage: chunk 1's slot names another chunk, chunk 2's header another
    // offset, chunk 0's only list head points elsewhere. Each spoils one chunk.
    idxtest::writeChunks(dir_.path(), "dstPort", {a, a, a, a});
    const std::string q = path("dstPort");
    LayoutReader d(q);
    patchWord(q, 44 + 8, 7);
    patchWord(q, d.word(44 + 16 + 4), 5);
    // Follows slot 0 to the chunk, steps over its 40-byte header to the first key entry, and takes
    // that entry's list offset. Port 7 sorts first, so this is its list.
    const uint32_t list0 = d.word(d.word(44 + 4) + 40);
    patchWord(q, list0, 1);
    ZoLogDbIndex *r = open("dstPort");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(zoLogDbIndexLoadChunkN(r, 1), -1);
    EXPECT_EQ(zoLogDbIndexLoadChunkN(r, 2), -1);
    ASSERT_EQ(zoLogDbIndexLoadChunkN(r, 0), 0);
    const uint16_t k7 = 7, k8 = 8;
    // List heads are checked when a key is looked up and not when the chunk is loaded, so key 7
    // fails here while key 8 of the same chunk still reads.
    EXPECT_EQ(zoLogDbIndexLookup(r, 2, &k7), nullptr);
    ZoLogDbExtCursor *c = zoLogDbIndexLookup(r, 2, &k8);
    EXPECT_EQ(walk(c), (Pairs{{2, 2}}));
    extCursorDestruct(c);
    zoLogDbIndexReleaseChunk(r);
    ASSERT_EQ(zoLogDbIndexLoadChunkN(r, 3), 0);
    EXPECT_EQ(viewByKeys(r).size(), 2u);
}

// A file can shrink after it was mapped, and touching a mapped page past the new end raises a
// signal instead of returning an error. The load therefore has to notice the missing bytes before
// it reads them.
TEST_F(IndexTest, AChunkCutShortUnderTheReaderIsRefusedNotFaulted)
{
    // The cut is made as another process would make it.
    BvLogDbFileEndEveryRead everyRead;
    TraceCapture trace;
    LevelScope level(logDbLinkSupport_level, ZO_PRINTER_ERROR);
    Model big;
    // The keys go up to 7 * 2999 = 20993, which fits 16 bits, so all 3000 are distinct and the key
    // table alone takes 120,000 bytes, many pages beyond the cut.
    for (uint32_t i = 0; i < 3000; i++) {
        big.emplace_back(100 + i, u16Key(static_cast<uint16_t>(7 * i)));
    }
    idxtest::writeChunks(dir_.path(), "dstPort", {{{1, u16Key(80)}}, big});
    ZoLogDbIndex *r = open("dstPort");
    ASSERT_NE(r, nullptr);
    // Loading chunk 0 maps a window over the whole file, chunk 1 with it.
    ASSERT_EQ(zoLogDbIndexLoadChunkN(r, 0), 0);
    ASSERT_EQ(zoLogDbIndexReleaseChunk(r), 0);
    // The walker's truncation (or another process) cuts chunk 1 after its
    // header and first key entry: the rest of its key table is gone.
    const uint32_t s1 = LayoutReader(path("dstPort")).word(44 + 8 + 4);
    ASSERT_EQ(truncate(path("dstPort").c_str(), s1 + 40 + 40), 0);
    EXPECT_EQ(zoLogDbIndexLoadChunkN(r, 1), -1);
    EXPECT_TRUE(trace.contains("Object is not in file"));
    const uint16_t last = 7 * 2999;
    // After the failed load no chunk is loaded, so a key from the missing part gives null and the
    // lookup does not reach into the mapping.
    EXPECT_EQ(zoLogDbIndexLookup(r, 2, &last), nullptr);
    // Chunk 0 is whole and reads as before.
    zoLogDbIndexReleaseChunk(r);
    ASSERT_EQ(zoLogDbIndexLoadChunkN(r, 0), 0);
    const uint16_t port = 80;
    ZoLogDbExtCursor *c = zoLogDbIndexLookup(r, 2, &port);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(walk(c), (Pairs{{1, 1}}));
    extCursorDestruct(c);
}

TEST_F(IndexTest, RefusedHeadersAndOutOfChunkCounts)
{
    idxtest::writeChunks(dir_.path(), "domain", {{{3, u32Key(1)}, {4, u32Key(2)}}});
    const std::string p = path("domain");
    const std::string good = systest::readFile(p);
    // Each case names the stage that must notice the damage. A bad file header stops the attach, a
    // bad chunk header stops the load, and a bad key entry or list head costs only its own key.
    struct Case {
        const char *what;
        size_t off;
        uint32_t value;
        bool attaches;
        bool loads;
    };
    LayoutReader g(p);
    const uint32_t s = g.word(44 + 4);
    // The counts are chosen for overflow as well as size: 0x20000000 ranges of 8 bytes are 2^32,
    // which is 0 in 32-bit arithmetic, so a bounds check computed in 32 bits would accept them.
    // Offset s + 120 is the first list head, after the 40-byte chunk header and two 40-byte key
    // entries.
    const Case cases[] = {
        {"MSB-first words", 8, 0x04030201, false, false},
        {"other version", 4, 20071016, false, false},
        {"other type", 0, 16, false, false},
        {"keys beyond chunk end", s + 20, 0x10000000, true, false},
        {"chunk end before table", s + 12, s, true, false},
        {"chunk end past file", s + 12, 0x7FFFFFF0, true, false},
        {"list beyond chunk", s + 40, 0xFFFFFF00, true, true},
        {"ranges beyond chunk", s + 120 + 4, 0x20000000, true, true},
    };
    for (const Case &c : cases) {
        // Restores the whole file first, so that each case carries one damaged word.
        systest::writeFile(p, good);
        patchWord(p, c.off, c.value);
        TraceCapture capture;
        ZoLogDbIndex *r = open("domain");
        EXPECT_EQ(r != nullptr, c.attaches) << c.what;
        // Only the byte-order word was changed here, which is why the message shows the same
        // version on both sides.
        if (c.off == 8) {
            EXPECT_TRUE(capture.contains(
                "Index header wrong format, version or endian onDisk:20071015 but on build is:20071015"));
        }
        if (r == nullptr) {
            continue;
        }
        EXPECT_EQ(zoLogDbIndexLoadChunkN(r, 0) == 0, c.loads) << c.what;
        if (c.loads) {
            // The damaged key yields nothing; its neighbour still reads.
            for (uint32_t k : {1u, 2u}) {
                ZoLogDbExtCursor *cur = zoLogDbIndexLookup(r, 4, &k);
                const bool damaged = k == 1; // the first entry and its list
                EXPECT_EQ(cur == nullptr, damaged) << c.what << " key " << k;
                extCursorDestruct(cur);
            }
        }
    }
    // Fewer than 44 bytes: no header.
    systest::writeFile(p, good.substr(0, 43));
    EXPECT_EQ(open("domain"), nullptr);
    EXPECT_EQ(open("category"), nullptr) << "absent file";
}

// Fixes the calling rules of the writer: a chunk must be started before records are added and
// released before the next is started, and the ids of a key must strictly ascend.
TEST_F(IndexTest, WriterRules)
{
    ZoLogDbIndex *w = zoLogDbIndexConstruct(ZO_LOGDB_INDEX_MODE_WRITE);
    ASSERT_EQ(zoLogDbAttachFile(w, "action", dir_.path().c_str(), 2, 0), 0);
    EXPECT_EQ(w->keyType, ZO_LOGDB_KEY_BYTE);
    const uint8_t k = 3;
    EXPECT_EQ(zoLogDbIndexAddKeyedRecordId(w, 1, &k, 1), -1) << "no chunk started";
    ASSERT_EQ(zoLogDbIndexStartNewChunk(w), 0);
    EXPECT_EQ(zoLogDbIndexStartNewChunk(w), -1) << "must release first";
    ASSERT_EQ(zoLogDbIndexAddKeyedRecordId(w, 1, &k, 5), 0);
    EXPECT_EQ(zoLogDbIndexAddKeyedRecordId(w, 1, &k, 5), -1);
    EXPECT_EQ(zoLogDbIndexAddKeyedRecordId(w, 1, &k, 4), -1);
    // Refused records must leave the totals alone; otherwise the chunk header would count ids that
    // no range holds.
    EXPECT_EQ(w->chunkHeader->numRecords, 1u);
    // The writer's own lookup and key walk see the chunk being built.
    ZoLogDbExtCursor *c = zoLogDbIndexLookup(w, 1, &k);
    ASSERT_NE(c, nullptr);
    uint32_t len = 0;
    const uint8_t *key = nullptr;
    ZoLogDbIndexIterator *it = zoLogDbIndexFirst(w, &len, &key, nullptr);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(len, 1u);
    // The chunk holds a single key, so the first step already reports the end.
    EXPECT_EQ(zoLogDbIndexNext(it, &len, &key, nullptr), -1);
    zoLogDbIndexIteratorDestruct(it);
    ASSERT_EQ(zoLogDbIndexWriteChunk(w, nullptr), 0);
    ASSERT_EQ(zoLogDbIndexReleaseChunk(w), 0);
    zoLogDbIndexIteratorDestruct(c); // outlived its chunk: frees the records
    uint32_t bogus = 0x12345678;
    // The tag in the first word decides whether the object may be freed. This word is neither tag
    // and lives on the stack, so it must be refused and not passed to the allocator.
    EXPECT_EQ(zoLogDbIndexIteratorDestruct(&bogus), -1);
    zoLogDbIndexDestruct(w);

    ZoLogDbIndex *r = zoLogDbIndexConstruct(ZO_LOGDB_INDEX_MODE_READ);
    // Access mode 0 is neither read nor write, so the attach is refused.
    EXPECT_EQ(zoLogDbAttachFile(r, "action", dir_.path().c_str(), 0, 0), -1);
    EXPECT_EQ(zoLogDbIndexStartNewChunk(r), -1);
    zoLogDbIndexDestruct(r);
    EXPECT_EQ(zoLogDbIndexExists("action", dir_.path().c_str()), ZO_TRUE);
    EXPECT_EQ(zoLogDbIndexUnlink("action", dir_.path().c_str()), 0);
    EXPECT_EQ(zoLogDbIndexExists("action", dir_.path().c_str()), ZO_FALSE);
}

// A batch that fails to write (here the file-size limit stops it) leaves
// the chunks before it readable; the writer carries on from them, and a
// last chunk whose header never reached the file is cut off as well.
TEST_F(IndexTest, FailedBatchIsCutBack)
{
    Model small{{1, u16Key(1)}, {2, u16Key(2)}};
    idxtest::writeChunks(dir_.path(), "srcPort", {small, small});
    const size_t before = systest::readFile(path("srcPort")).size();
    ZoLogDbIndex *w = zoLogDbIndexConstruct(ZO_LOGDB_INDEX_MODE_WRITE);
    ASSERT_EQ(zoLogDbAttachFile(w, "srcPort", dir_.path().c_str(), 2, 0), 0);
    ASSERT_EQ(zoLogDbIndexStartNewChunk(w), 0);
    for (uint16_t k = 0; k < 200; k++) {
        // 200 distinct keys need a key entry and a list each, far more than the 100 bytes the
        // limit below leaves.
        ASSERT_EQ(zoLogDbIndexAddKeyedRecordId(w, 2, &k, 524288u + k), 0);
    }
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process when a write passes the size limit. Ignored, the
    // write fails with an error that the library can report.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = saved;
    // Only the soft limit is lowered, so the process may raise it again afterwards.
    tight.rlim_cur = before + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    int room = -1;
    // The call itself succeeds and the answer is in room: two records can add 2 * 68 = 136 bytes.
    EXPECT_EQ(zoLogDbIndexHeadRoom(w, 2, &room, nullptr), 0);
    EXPECT_EQ(room, 0) << "136 bytes do not fit in 100";
    const int written = zoLogDbIndexWriteChunk(w, nullptr);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(written, -1);
    // The failed batch is still held in memory and would block the next start, so it is released
    // first. The truncation then cuts whatever part of it reached the file.
    zoLogDbIndexReleaseChunk(w);
    EXPECT_EQ(zoLogDbIndexTruncate(w, 2), 0);

    ASSERT_EQ(zoLogDbIndexStartNewChunk(w), 0);
    ASSERT_EQ(zoLogDbIndexAddKeyedRecordId(w, 2, u16Key(5).data(), 524288), 0);
    uint32_t n = 0;
    ASSERT_EQ(zoLogDbIndexWriteChunk(w, &n), 0);
    // The failed batch used up no chunk number: the new chunk is again number 2 and may start at
    // the same record id.
    EXPECT_EQ(n, 2u);
    zoLogDbIndexReleaseChunk(w);
    LayoutReader layout(path("srcPort"));
    EXPECT_EQ(layout.chunk(2), (ChunkView{{std::string("\x00\x05", 2), {{524288, 524288}}}}));
    EXPECT_EQ(layout.chunk(1), layout.chunk(0));

    // Chunk 2's slot never made it: cut back to where chunk 1 ends.
    patchWord(path("srcPort"), 44 + 16, 0);
    EXPECT_EQ(zoLogDbIndexTruncate(w, 2), 0);
    zoLogDbIndexDestruct(w);
    LayoutReader cut(path("srcPort"));
    EXPECT_EQ(cut.numChunks(), 2u);
    // The cut has to find the end from chunk 1 itself, because the slot of chunk 2 no longer names
    // that chunk.
    EXPECT_EQ(cut.bytes.size(), before);
}

// Keys of 33 to 40 bytes keep their first 32, both written and looked up.
TEST_F(IndexTest, LongKeysAreCutToTheSlot)
{
    const std::string base = "2001:db8:85a3:1234:5678:8a2e:370:73"; // 35 characters
    Model m;
    for (uint32_t i = 0; i < 8; i++) {
        // The substring stops at the 35 characters base has, so with the NUL the keys are 33, 34,
        // 35 and then 36 bytes long. They share their first 32 bytes and fall together into one
        // key.
        std::string k = base.substr(0, 32 + i);
        k.push_back('\0');
        // Ids three apart are never consecutive, so the merged key keeps 8 separate ranges, the
        // number the walk below expects.
        m.emplace_back(i * 3, k);
    }
    idxtest::writeChunks(dir_.path(), "srcAddrv6", {m});
    LayoutReader layout(path("srcAddrv6"));
    const ChunkView v = layout.chunk(0);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v.begin()->first, base.substr(0, 32));
    ZoLogDbIndex *r = open("srcAddrv6");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(zoLogDbIndexLoadChunkN(r, 0), 0);
    std::string probe = base + "4:5";
    ZoLogDbExtCursor *c = zoLogDbIndexLookup(r, 40, probe.data());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(walk(c).size(), 8u);
    extCursorDestruct(c);
}

// Fills all 16,384 manifest slots with empty chunks of 40 bytes each, then tries one more. Slot
// 16384 would start at 44 + 16384 * 8 = 131116, where chunk 0 begins, so writing it would
// overwrite that chunk's header.
TEST_F(IndexTest, ManifestEndsAtChunk16383)
{
    ZoLogDbIndex *w = zoLogDbIndexConstruct(ZO_LOGDB_INDEX_MODE_WRITE);
    ASSERT_EQ(zoLogDbAttachFile(w, "severity", dir_.path().c_str(), 2, 0), 0);
    int room = -1;
    uint32_t size = 0;
    for (uint32_t i = 0; i < 16384; i++) {
        ASSERT_EQ(zoLogDbIndexStartNewChunk(w), 0);
        if (i == 16383) {
            // With one slot free there is still room for a full chunk, and the size reported
            // covers the manifest and the 16,383 headers written so far.
            ASSERT_EQ(zoLogDbIndexHeadRoom(w, 262144, &room, &size), 0);
            EXPECT_EQ(room, 1) << "16,383 chunks written";
            EXPECT_EQ(size, 131116u + 40u * 16383u);
        }
        uint32_t n = 0;
        ASSERT_EQ(zoLogDbIndexWriteChunk(w, &n), 0);
        ASSERT_EQ(n, i);
        zoLogDbIndexReleaseChunk(w);
    }
    ASSERT_EQ(zoLogDbIndexHeadRoom(w, 1, &room, &size), 0);
    // Without a free slot there is no room even for one record, and the size is reported as 0.
    EXPECT_EQ(room, 0);
    EXPECT_EQ(size, 0u);
    // Starting a chunk only prepares memory and still succeeds; the full manifest is noticed when
    // the chunk is written.
    ASSERT_EQ(zoLogDbIndexStartNewChunk(w), 0);
    {
        TraceCapture capture;
        EXPECT_EQ(zoLogDbIndexWriteChunk(w, nullptr), -1);
        EXPECT_TRUE(capture.contains("CHUNK MANIFEST OVERFLOW, cannot write chunk 16384 @ offfset(131116)"));
    }
    zoLogDbIndexReleaseChunk(w);
    zoLogDbIndexDestruct(w);
    ZoLogDbIndex *r = open("severity");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(zoLogDbIndexLoadChunkN(r, 16383), 0);
}

// A chunk of 262,144 distinct keys needs a region of about 17.8 MB, more
// than the usual object window.
TEST_F(IndexTest, FullChunkOfDistinctKeys)
{
    const uint32_t n = 262144;
    ZoLogDbIndex *w = zoLogDbIndexConstruct(ZO_LOGDB_INDEX_MODE_WRITE);
    ASSERT_EQ(zoLogDbAttachFile(w, "srcAddr", dir_.path().c_str(), 2, 0), 0);
    ASSERT_EQ(zoLogDbIndexStartNewChunk(w), 0);
    for (uint32_t id = 0; id < n; id++) {
        // The multiplier is odd, so multiplication modulo 2^32 maps different ids to different
        // keys. The keys arrive unsorted, which leaves the ordering to the writer.
        const uint32_t key = id * 2654435761u; // distinct, scattered
        ASSERT_EQ(zoLogDbIndexAddKeyedRecordId(w, 4, &key, id), 0);
    }
    ASSERT_EQ(zoLogDbIndexWriteChunk(w, nullptr), 0);
    zoLogDbIndexDestruct(w);

    ZoLogDbIndex *r = open("srcAddr");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(zoLogDbIndexLoadChunkN(r, 0), 0);
    // Each key takes a 40-byte entry and a 28-byte list, so the region is 262,144 * 68 =
    // 17,825,792 bytes.
    EXPECT_GT(r->keyTableLen, 17'000'000u);
    uint32_t len = 0, count = 0, prev = 0;
    const uint8_t *key = nullptr;
    ZoLogDbExtCursor *c = nullptr;
    std::vector<bool> seen(n);
    ZoLogDbIndexIterator *it = zoLogDbIndexFirst(r, &len, &key, &c);
    while (c != nullptr) {
        // Rebuilds the number from its big-endian bytes. In that form byte order and numeric order
        // agree, so the keys must come out strictly ascending.
        const uint32_t k = uint32_t{key[0]} << 24 | key[1] << 16 | key[2] << 8 | key[3];
        // The first key is exempt because id 0 has key 0, which is not greater than the initial
        // prev.
        ASSERT_TRUE(count == 0 || k > prev);
        prev = k;
        uint32_t a = 0, b = 0;
        ASSERT_EQ(extCursorGetRecordIdRange(c, &a, &b), 1u);
        // Repeating the multiplication ties each range back to its key, so a list attached to the
        // wrong key is caught.
        ASSERT_EQ(a * 2654435761u, k);
        seen[a] = true;
        count++;
        extCursorDestruct(c);
        c = nullptr;
        zoLogDbIndexNext(it, &len, &key, &c);
    }
    zoLogDbIndexIteratorDestruct(it);
    EXPECT_EQ(count, n);
    const uint32_t last = (n - 1) * 2654435761u;
    c = zoLogDbIndexLookup(r, 4, &last);
    uint32_t a = 0, b = 0;
    ASSERT_EQ(extCursorGetRecordIdRange(c, &a, &b), 1u);
    EXPECT_EQ(a, n - 1);
    extCursorDestruct(c);
}

// Random chunks written through the library read back the same by the
// layout reader and by the library's key walk.
TEST_F(IndexTest, RandomChunksAgreeWithTheLayoutReader)
{
    // A fixed seed gives the same sequence in each run, so a failure can be repeated.
    std::mt19937 rng(29);
    std::vector<Model> chunks;
    std::vector<std::map<std::string, std::set<uint32_t>>> expect;
    for (int c = 0; c < 5; c++) {
        Model m;
        std::map<std::string, std::set<uint32_t>> e;
        uint32_t id = 262144u * c;
        // Chunk 2 stays empty, so the comparison also covers a chunk without keys between filled
        // ones.
        const int n = c == 2 ? 0 : 2000;
        for (int i = 0; i < n; i++) {
            // About three in four steps go to the next id and the others may leave a gap. A step
            // is at most 20, so 2000 of them stay within 40,000 ids and inside the chunk's
            // 262,144.
            id += 1 + (rng() % 4 == 0 ? rng() % 20 : 0);
            const uint16_t port = static_cast<uint16_t>(rng() % 50 * 97);
            m.emplace_back(id, u16Key(port));
            // The expected key is built high byte first, as stored. Ports go up to 49 * 97 = 4753,
            // so both bytes matter for the order of the keys.
            e[std::string({static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)})].insert(id);
        }
        chunks.push_back(m);
        expect.push_back(e);
    }
    idxtest::writeChunks(dir_.path(), "dstPort", chunks);
    LayoutReader layout(path("dstPort"));
    ZoLogDbIndex *r = open("dstPort");
    ASSERT_NE(r, nullptr);
    for (uint32_t c = 0; c < chunks.size(); c++) {
        ChunkView want;
        for (const auto &[key, ids] : expect[c]) {
            Pairs p;
            for (uint32_t id : ids) {
                // Builds the expected ranges independently of the library. The set is sorted, so
                // ids 5, 6, 9 give [5,6] and [9,9].
                if (!p.empty() && p.back().second + 1 == id) {
                    p.back().second = id;
                } else {
                    p.emplace_back(id, id);
                }
            }
            want[key] = p;
        }
        EXPECT_EQ(layout.chunk(c), want) << c;
        ASSERT_EQ(zoLogDbIndexLoadChunkN(r, c), 0);
        EXPECT_EQ(viewByKeys(r), want) << c;
        zoLogDbIndexReleaseChunk(r);
    }
}

TEST(IndexKeys, TransformAndCompare)
{
    // No file is attached: the cases set only the key type, and the transform must manage with
    // that.
    ZoLogDbIndex idx{};
    uint8_t buf[ZO_LOGDB_INDEX_TRANSFORM_BUF];
    struct Case {
        uint32_t keyType;
        std::string key;
        std::string stored;
    };
    // A port key swaps just its first two bytes, so the 3-byte key 01 02 03 becomes 02 01 03. Type
    // 9 is not a known key type and leaves the key as it is.
    const Case cases[] = {
        {ZO_LOGDB_KEY_PORT, u16Key(80), std::string("\x00\x50", 2)},
        {ZO_LOGDB_KEY_ADDRESS, u32Key(0x0A000001), std::string("\x0A\x00\x00\x01", 4)},
        {ZO_LOGDB_KEY_NUMBER, u32Key(258), std::string("\x00\x00\x01\x02", 4)},
        {ZO_LOGDB_KEY_BYTES, "1.2", "1.2"},
        {ZO_LOGDB_KEY_BYTE, "\x07", "\x07"},
        {ZO_LOGDB_KEY_PORT, std::string("\x01\x02\x03", 3), std::string("\x02\x01\x03", 3)},
        {9, "ab", "ab"},
    };
    for (const Case &c : cases) {
        idx.keyType = c.keyType;
        // The result may be buf or the key itself, depending on the type, so the comparison has to
        // go through the returned pointer.
        const uint8_t *s = zoLogDbIndexKeyTransform(&idx, c.key.data(), static_cast<uint32_t>(c.key.size()), buf);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(s), c.key.size()), c.stored) << c.keyType;
    }
    // When one key is a prefix of the other, the shorter sorts first.
    EXPECT_EQ(zoLogDbIndexKeyCompare(2, "ab", 3, "abc"), -1);
    EXPECT_EQ(zoLogDbIndexKeyCompare(3, "abc", 2, "ab"), 1);
    EXPECT_EQ(zoLogDbIndexKeyCompare(2, "ab", 2, "ab"), 0);
    EXPECT_EQ(zoLogDbIndexKeyCompare(1, "\x80", 1, "\x7f"), 1) << "unsigned bytes";
    // 258 modulo 256 is 2, so both keys count as two bytes long and compare equal.
    EXPECT_EQ(zoLogDbIndexKeyCompare(258, "ab", 2, "ab"), 0) << "lengths modulo 256";
}

} // namespace
