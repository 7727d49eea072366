#include "session/bvp/bvp_response_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/base/trace_capture.h"
#include "session/bvp/bvp_decode.h"
#include "session/bvp/bvp_test_util.h"

namespace {

// (6, 4): a response table of serials, one string per row.
constexpr uint8_t kIndex = 4;
constexpr uint16_t kGroup = 6;

Bytes rows(int n, bool marker, char fill = 'r')
{
    Bytes args;
    for (int i = 0; i < n; i++) {
        appendBe32(args, 3);
        args.insert(args.end(), 3, uint8_t(fill));
    }
    if (marker) {
        appendBe32(args, 0xFF77FF77u);
    }
    return args;
}

BvBvpRequest *feed(BvBvpResponseCache *cache, uint8_t pdu, uint32_t id, const Bytes &args,
                   uint32_t owner = 0)
{
    const Bytes m = handMessage(pdu, id, kIndex, 0, kGroup, args);
    return ParseBvpMessage(m.data(), uint32_t(m.size()), cache, owner);
}

int64_t fakeNow = 1000;
int64_t fakeClock()
{
    return fakeNow;
}

class BvpCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        bvBvpDictInit();
        cache = bvBvpResponseCacheConstruct();
        ASSERT_NE(cache, nullptr);
        fakeNow = 1000;
        bvBvpResponseCacheSetClock(cache, fakeClock);
    }
    void TearDown() override { bvBvpResponseCacheDestruct(cache); }
    BvBvpResponseCache *cache = nullptr;
};

TEST_F(BvpCache, SplitTableIsReassembledUnderItsId)
{
    EXPECT_EQ(feed(cache, 'q', 7, rows(3, false)), nullptr);
    EXPECT_NE(bvBvpResponseCacheGetObj(cache, 0, 'q', 7), nullptr);
    EXPECT_EQ(cache->responseCache->numElements, 1u);
    EXPECT_EQ(cache->numBytes, 21u);
    BvBvpRequest *r = feed(cache, 'q', 7, rows(2, true));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(get_arg_list_count(r->argList), 5u);
    EXPECT_EQ(r->requestId, 7u);
    EXPECT_EQ(bvBvpResponseCacheGetObj(cache, 0, 'q', 7), nullptr);
    EXPECT_EQ(cache->numTables, 0u);
    EXPECT_EQ(cache->numBytes, 0u);
    bvBvpRequestDestruct(r);

    // A single-message table never enters the cache; an empty part waits.
    r = feed(cache, 'q', 8, rows(2, true));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(cache->numTables, 0u);
    bvBvpRequestDestruct(r);
    EXPECT_EQ(feed(cache, 'q', 9, {}), nullptr);
    EXPECT_EQ(get_arg_list_count(bvBvpResponseCacheGetObj(cache, 0, 'q', 9)->argList), 0u);
    r = feed(cache, 'q', 9, rows(0, true));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(get_arg_list_count(r->argList), 0u);
    bvBvpRequestDestruct(r);
}

TEST_F(BvpCache, PduTypesAndOwnersNeverMerge)
{
    EXPECT_EQ(feed(cache, 'q', 7, rows(1, false, 'q')), nullptr);
    EXPECT_EQ(feed(cache, 'r', 7, rows(2, false, 'r')), nullptr);
    EXPECT_EQ(feed(cache, 'q', 7, rows(4, false, 'o'), 0x01000005), nullptr);
    EXPECT_EQ(cache->responseCache->numElements, 2u);
    EXPECT_EQ(cache->requestCache->numElements, 1u);

    BvBvpRequest *q = feed(cache, 'q', 7, rows(0, true));
    BvBvpRequest *r = feed(cache, 'r', 7, rows(0, true));
    BvBvpRequest *o = feed(cache, 'q', 7, rows(0, true), 0x01000005);
    ASSERT_TRUE(q && r && o);
    EXPECT_EQ(get_arg_list_count(q->argList), 1u);
    EXPECT_EQ(get_arg_list_count(r->argList), 2u);
    EXPECT_EQ(get_arg_list_count(o->argList), 4u);
    EXPECT_EQ(r->pduType, 'r');
    const char *text;
    int32_t len;
    ASSERT_EQ(get_string_arg_from_list(get_list_arg_from_list_of_lists(o->argList, 0), 0, &text, &len), 0);
    EXPECT_STREQ(text, "ooo");
    bvBvpRequestDestruct(q);
    bvBvpRequestDestruct(r);
    bvBvpRequestDestruct(o);
}

TEST_F(BvpCache, MarkerCountsOnlyAsTheLastFourBytes)
{
    // FF 77 FF 77 as the length of a row: more bytes follow, so it is data.
    Bytes args = {0xFF, 0x77, 0xFF, 0x77};
    args.insert(args.end(), 3, 'x');
    EXPECT_EQ(feed(cache, 'q', 3, args), nullptr);
    EXPECT_EQ(cache->numTables, 1u); // the row failed and the table waits
    // A row whose string bytes happen to be the marker.
    Bytes data = {0, 0, 0, 4, 0xFF, 0x77, 0xFF, 0x77};
    EXPECT_EQ(feed(cache, 'q', 4, data), nullptr);
    const BvBvpRequest *w = bvBvpResponseCacheGetObj(cache, 0, 'q', 4);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(get_arg_list_count(w->argList), 1u);
}

TEST_F(BvpCache, WithoutACacheTablesAreRefused)
{
    TraceCapture trace;
    const Bytes m = handMessage('q', 1, kIndex, 0, kGroup, rows(1, true));
    EXPECT_EQ(ParseBvpMessage(m.data(), uint32_t(m.size()), nullptr, 0), nullptr);
    EXPECT_TRUE(trace.contains("Parser Cache gone!\n"));
    // A response without output codes has no argument list.
    const Bytes empty = handMessage('q', 1, 5, 0, 6, {});
    BvBvpRequest *r = ParseBvpMessage(empty.data(), uint32_t(empty.size()), nullptr, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->argList, nullptr);
    bvBvpRequestDestruct(r);
}

TEST_F(BvpCache, BoundsDropTheOldestFirst)
{
    bvBvpResponseCacheSetLimits(cache, 3, 1000, 600);
    TraceCapture trace;
    for (uint32_t id = 1; id <= 4; id++) {
        EXPECT_EQ(feed(cache, id % 2 ? 'q' : 'r', id, rows(1, false)), nullptr);
    }
    EXPECT_EQ(cache->numTables, 3u);
    EXPECT_EQ(bvBvpResponseCacheGetObj(cache, 0, 'q', 1), nullptr);
    EXPECT_NE(bvBvpResponseCacheGetObj(cache, 0, 'r', 2), nullptr);
    EXPECT_TRUE(trace.contains("too many unfinished tables"));

    // Bytes: table 4 grows past the bound; the oldest (2, then 3) go until under.
    trace.clear();
    EXPECT_EQ(feed(cache, 'q', 3, rows(100, false)), nullptr); // 700 bytes
    EXPECT_EQ(cache->numBytes, 21u + 700);
    EXPECT_EQ(feed(cache, 'r', 4, rows(50, false)), nullptr); // 350 more
    EXPECT_LE(cache->numBytes, 1000u);
    EXPECT_EQ(bvBvpResponseCacheGetObj(cache, 0, 'r', 2), nullptr);
    EXPECT_EQ(bvBvpResponseCacheGetObj(cache, 0, 'q', 3), nullptr);
    EXPECT_NE(bvBvpResponseCacheGetObj(cache, 0, 'r', 4), nullptr);
    EXPECT_TRUE(trace.contains("too many bytes"));

    // A table that alone passes the bound is dropped as it grows.
    EXPECT_EQ(feed(cache, 'r', 4, rows(200, false)), nullptr);
    EXPECT_EQ(bvBvpResponseCacheGetObj(cache, 0, 'r', 4), nullptr);
    EXPECT_EQ(cache->numTables, 0u);
    EXPECT_EQ(cache->numBytes, 0u);

    // Idle tables go at the next insert.
    EXPECT_EQ(feed(cache, 'q', 10, rows(1, false)), nullptr);
    fakeNow += 300;
    EXPECT_EQ(feed(cache, 'q', 11, rows(1, false)), nullptr);
    fakeNow += 300;
    EXPECT_EQ(feed(cache, 'q', 11, rows(1, false)), nullptr); // touched, no insert
    EXPECT_EQ(cache->numTables, 2u);
    EXPECT_EQ(feed(cache, 'q', 12, rows(1, false)), nullptr);
    EXPECT_EQ(bvBvpResponseCacheGetObj(cache, 0, 'q', 10), nullptr);
    EXPECT_NE(bvBvpResponseCacheGetObj(cache, 0, 'q', 11), nullptr);
    EXPECT_TRUE(trace.contains("idle too long"));
}

// Rows of empty strings cost 4 bytes on the wire but a row list and an
// item each in memory: the rows a cache holds are bounded on their own.
TEST_F(BvpCache, RowBoundDropsTheOldestFirst)
{
    bvBvpResponseCacheSetRowLimit(cache, 100);
    const auto emptyRows = [](int n) {
        Bytes args;
        for (int i = 0; i < n; i++) {
            appendBe32(args, 0);
        }
        return args;
    };
    struct Case {
        const char *what;
        uint32_t firstRows, secondRows; // id 1, then id 2 (0: none)
        bool firstKept, secondKept;
        uint64_t heldRows;
    };
    const Case cases[] = {
        {"both fit", 40, 60, true, true, 100},
        {"the oldest goes", 60, 60, false, true, 60},
        {"one table alone past the bound", 101, 0, false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture trace;
        EXPECT_EQ(feed(cache, 'q', 1, emptyRows(int(c.firstRows))), nullptr);
        if (c.secondRows != 0) {
            EXPECT_EQ(feed(cache, 'r', 2, emptyRows(int(c.secondRows))), nullptr);
        }
        EXPECT_EQ(bvBvpResponseCacheGetObj(cache, 0, 'q', 1) != nullptr, c.firstKept);
        EXPECT_EQ(bvBvpResponseCacheGetObj(cache, 0, 'r', 2) != nullptr, c.secondKept);
        EXPECT_EQ(cache->numRows, c.heldRows);
        EXPECT_EQ(trace.contains("too many rows of unfinished tables"), !(c.firstKept && c.secondKept));
        // Finishing what waits gives the rows back; the last part of a
        // dropped table is discarded.
        for (uint32_t id : {1u, 2u}) {
            const uint8_t pdu = id == 1 ? 'q' : 'r';
            if (bvBvpResponseCacheGetObj(cache, 0, pdu, id) != nullptr) {
                bvBvpRequestDestruct(feed(cache, pdu, id, rows(0, true)));
            } else if (id == 1 || c.secondRows != 0) {
                EXPECT_EQ(feed(cache, pdu, id, rows(0, true)), nullptr);
            }
        }
        EXPECT_EQ(cache->numRows, 0u);
        EXPECT_EQ(cache->numTables, 0u);
        EXPECT_EQ(cache->numDropped, 0u);
    }
}

TEST_F(BvpCache, AddRemoveAndGet)
{
    BvBvpRequest *a = bvBvpRequestConstruct();
    EXPECT_EQ(bvBvpResponseCacheAdd(cache, 1, 'q', 5, a), 0);
    // A full cache refuses a second entry under a waiting id without first
    // dropping that very entry to make room.
    bvBvpResponseCacheSetLimits(cache, 1, BVP_CACHE_MAX_BYTES, BVP_CACHE_IDLE_SECONDS);
    {
        TraceCapture trace;
        EXPECT_EQ(bvBvpResponseCacheAdd(cache, 1, 'q', 5, a), -1);
        EXPECT_TRUE(trace.contains("bvHashInsert failed\n "));
    }
    EXPECT_EQ(bvBvpResponseCacheAdd(cache, 1, 'p', 5, a), 0); // stores nothing
    EXPECT_EQ(bvBvpResponseCacheGetObj(cache, 1, 'q', 5), a);
    EXPECT_EQ(bvBvpResponseCacheGetObj(cache, 1, 'r', 5), nullptr);
    EXPECT_EQ(bvBvpResponseCacheGetObj(cache, 2, 'q', 5), nullptr);
    EXPECT_EQ(bvBvpResponseCacheRemove(cache, 1, 'q', 5), 0);
    EXPECT_EQ(bvBvpResponseCacheRemove(cache, 1, 'q', 5), -1);
    EXPECT_EQ(bvBvpResponseCacheRemove(cache, 1, 'x', 5), 0);
    bvBvpRequestDestruct(a);

    // Destroying the cache frees what still waits (the sanitizer's leak
    // check would see it otherwise).
    EXPECT_EQ(feed(cache, 'q', 1, rows(2, false)), nullptr);
    EXPECT_EQ(bvBvpResponseCacheDestruct(nullptr), 0);
}

// Ids still waiting for an owner, counted by looking each one up.
uint32_t waitingIds(BvBvpResponseCache *cache, uint32_t owner, uint8_t pdu, uint32_t from,
                    uint32_t to)
{
    uint32_t n = 0;
    for (uint32_t id = from; id <= to; id++) {
        n += bvBvpResponseCacheGetObj(cache, owner, pdu, id) != nullptr ? 1 : 0;
    }
    return n;
}

// The cache's own counters within the configured totals, and equal to the
// sums of what each of the owners holds.
void expectWithinTotals(BvBvpResponseCache *cache, const std::vector<uint32_t> &owners)
{
    EXPECT_LE(cache->numTables, cache->maxTables);
    EXPECT_LE(cache->numBytes, cache->maxBytes);
    EXPECT_LE(cache->numRows, cache->maxRows);
    EXPECT_LE(cache->numDropped, cache->maxDropped);
    uint64_t tables = 0;
    uint64_t bytes = 0;
    uint64_t heldRows = 0;
    uint64_t dropped = 0;
    for (uint32_t owner : owners) {
        uint32_t t = 0;
        uint64_t b = 0;
        uint64_t r = 0;
        uint32_t d = 0;
        bvBvpResponseCacheOwnerUsage(cache, owner, &t, &b, &r, &d);
        tables += t;
        bytes += b;
        heldRows += r;
        dropped += d;
    }
    EXPECT_EQ(tables, cache->numTables);
    EXPECT_EQ(bytes, cache->numBytes);
    EXPECT_EQ(heldRows, cache->numRows);
    EXPECT_EQ(dropped, cache->numDropped);
    EXPECT_LE(tables, cache->maxTables);
    EXPECT_LE(bytes, cache->maxBytes);
    EXPECT_LE(heldRows, cache->maxRows);
    EXPECT_LE(dropped, cache->maxDropped);
}

// A peer that opens many tables, or grows them past the bounds, drops only
// its own: another peer's table waiting in the same cache arrives whole,
// whether it was opened before the other peer filled the cache or after.
TEST_F(BvpCache, OnePeerNeverCutsAnothersTable)
{
    constexpr uint32_t kVictim = 0x01000001;
    constexpr uint32_t kAttacker = 0x01000002;
    struct Case {
        const char *what;
        uint32_t attackerTables; // one-row tables, ids 1..n
        int rowsEach;
        uint32_t maxTables;
        uint64_t maxBytes;
        uint64_t maxRows;
        bool victimFirst; // else the victim opens its table into a full cache
    };
    const Case cases[] = {
        {"many tables", 300, 1, BVP_CACHE_MAX_TABLES, BVP_CACHE_MAX_BYTES, BVP_CACHE_MAX_ROWS, true},
        {"many bytes", 40, 20, BVP_CACHE_MAX_TABLES, 2000, BVP_CACHE_MAX_ROWS, true},
        {"many rows", 40, 20, BVP_CACHE_MAX_TABLES, BVP_CACHE_MAX_BYTES, 300, true},
        {"many tables, victim last", 300, 1, BVP_CACHE_MAX_TABLES, BVP_CACHE_MAX_BYTES,
         BVP_CACHE_MAX_ROWS, false},
        {"many bytes, victim last", 40, 20, BVP_CACHE_MAX_TABLES, 2000, BVP_CACHE_MAX_ROWS, false},
        {"many rows, victim last", 40, 20, BVP_CACHE_MAX_TABLES, BVP_CACHE_MAX_BYTES, 300, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BvBvpResponseCache *shared = bvBvpResponseCacheConstruct();
        ASSERT_NE(shared, nullptr);
        bvBvpResponseCacheSetLimits(shared, c.maxTables, c.maxBytes, BVP_CACHE_IDLE_SECONDS);
        bvBvpResponseCacheSetRowLimit(shared, c.maxRows);
        const auto attack = [&](uint32_t from, uint32_t to) {
            for (uint32_t id = from; id <= to; id++) {
                EXPECT_EQ(feed(shared, 'q', id, rows(c.rowsEach, false, 'a'), kAttacker), nullptr);
            }
        };
        if (c.victimFirst) {
            EXPECT_EQ(feed(shared, 'q', 7, rows(3, false, 'v'), kVictim), nullptr);
            attack(1, c.attackerTables);
        } else {
            attack(1, c.attackerTables);
            EXPECT_EQ(feed(shared, 'q', 7, rows(3, false, 'v'), kVictim), nullptr);
            attack(c.attackerTables + 1, c.attackerTables + 20);
        }
        EXPECT_NE(bvBvpResponseCacheGetObj(shared, kVictim, 'q', 7), nullptr);
        expectWithinTotals(shared, {kVictim, kAttacker});
        // The attacker's own tables stay within the bounds.
        const uint32_t lastId = c.attackerTables + (c.victimFirst ? 0 : 20);
        uint32_t tables = 0;
        uint64_t bytes = 0;
        uint64_t heldRows = 0;
        bvBvpResponseCacheOwnerUsage(shared, kAttacker, &tables, &bytes, &heldRows, nullptr);
        EXPECT_EQ(waitingIds(shared, kAttacker, 'q', 1, lastId), tables);
        EXPECT_LT(tables, c.attackerTables);
        EXPECT_LE(tables, c.maxTables);
        EXPECT_LE(bytes, c.maxBytes);
        EXPECT_LE(heldRows, c.maxRows);

        BvBvpRequest *r = feed(shared, 'q', 7, rows(2, true, 'v'), kVictim);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(get_arg_list_count(r->argList), 5u);
        bvBvpRequestDestruct(r);
        bvBvpResponseCacheDestruct(shared);
    }
}

// However many peers share a cache, what it holds stays within the
// configured totals; a peer within its share keeps its table.
TEST_F(BvpCache, ManyOwnersStayWithinTheCacheTotals)
{
    constexpr uint32_t kOwners = 300;
    constexpr uint32_t kVictim = 0x02000000;
    struct Case {
        const char *what;
        uint32_t tablesEach; // ids 1..n per owner
        int rowsEach;        // rows of each table's first part
        uint32_t maxTables;
        uint64_t maxBytes;
        uint64_t maxRows;
        const char *dropTrace;
    };
    const Case cases[] = {
        {"tables", 2, 1, BVP_CACHE_MAX_TABLES, BVP_CACHE_MAX_BYTES, BVP_CACHE_MAX_ROWS,
         "too many unfinished tables"},
        {"bytes", 1, 5, BVP_CACHE_MAX_TABLES, 5000, BVP_CACHE_MAX_ROWS,
         "too many bytes of unfinished tables"},
        {"rows", 1, 4, BVP_CACHE_MAX_TABLES, BVP_CACHE_MAX_BYTES, 500,
         "too many rows of unfinished tables"},
    };
    std::vector<uint32_t> owners{kVictim};
    for (uint32_t i = 0; i < kOwners; i++) {
        owners.push_back(0x01000000u + i);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BvBvpResponseCache *shared = bvBvpResponseCacheConstruct();
        ASSERT_NE(shared, nullptr);
        bvBvpResponseCacheSetLimits(shared, c.maxTables, c.maxBytes, BVP_CACHE_IDLE_SECONDS);
        bvBvpResponseCacheSetRowLimit(shared, c.maxRows);
        TraceCapture trace;
        EXPECT_EQ(feed(shared, 'q', 7, rows(3, false, 'v'), kVictim), nullptr);
        uint64_t peakTables = 0;
        uint64_t peakBytes = 0;
        uint64_t peakRows = 0;
        for (uint32_t i = 0; i < kOwners; i++) {
            for (uint32_t id = 1; id <= c.tablesEach; id++) {
                EXPECT_EQ(feed(shared, 'q', id, rows(c.rowsEach, false, 'o'), owners[1 + i]),
                          nullptr);
                EXPECT_LE(shared->numTables, c.maxTables);
                EXPECT_LE(shared->numBytes, c.maxBytes);
                EXPECT_LE(shared->numRows, c.maxRows);
                peakTables = std::max<uint64_t>(peakTables, shared->numTables);
                peakBytes = std::max<uint64_t>(peakBytes, shared->numBytes);
                peakRows = std::max<uint64_t>(peakRows, shared->numRows);
            }
            if (i % 50 == 49) {
                expectWithinTotals(shared, owners);
            }
        }
        expectWithinTotals(shared, owners);
        EXPECT_TRUE(trace.contains(c.dropTrace));
        // The cache was filled, not kept small by dropping everything.
        EXPECT_TRUE(peakTables == c.maxTables || peakBytes * 10 >= c.maxBytes * 9 ||
                    peakRows * 10 >= c.maxRows * 9);
        BvBvpRequest *r = feed(shared, 'q', 7, rows(2, true, 'v'), kVictim);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(get_arg_list_count(r->argList), 5u);
        bvBvpRequestDestruct(r);
        bvBvpResponseCacheDestruct(shared);
    }
}

// A cache full of owners that each hold one table, all within their share:
// a newcomer's table is refused rather than pushing one of theirs out, and
// its later parts are discarded to its end, never delivered as a table.
TEST_F(BvpCache, AFullCacheOfEqualSharesRefusesTheNewcomer)
{
    bvBvpResponseCacheSetLimits(cache, 4, BVP_CACHE_MAX_BYTES, BVP_CACHE_IDLE_SECONDS);
    TraceCapture trace;
    for (uint32_t owner = 1; owner <= 4; owner++) {
        EXPECT_EQ(feed(cache, 'q', 9, rows(2, false), owner), nullptr);
    }
    EXPECT_EQ(feed(cache, 'q', 9, rows(1, false), 5), nullptr);
    EXPECT_EQ(bvBvpResponseCacheGetObj(cache, 5, 'q', 9), nullptr);
    EXPECT_TRUE(trace.contains(
        "dropped the unfinished table of owner 00000005, type q, id 9: too many unfinished tables"));
    EXPECT_EQ(cache->numTables, 4u);
    EXPECT_EQ(feed(cache, 'q', 9, rows(1, true), 5), nullptr);
    EXPECT_TRUE(trace.contains("discarded a part of the dropped table of owner 00000005, type q, id 9"));
    EXPECT_EQ(cache->numDropped, 0u);
    // A second table of one of them takes room from that owner alone.
    EXPECT_EQ(feed(cache, 'q', 10, rows(1, false), 2), nullptr);
    EXPECT_EQ(bvBvpResponseCacheGetObj(cache, 2, 'q', 9), nullptr);
    EXPECT_NE(bvBvpResponseCacheGetObj(cache, 2, 'q', 10), nullptr);
    EXPECT_EQ(cache->numTables, 4u);
    for (uint32_t owner : {1u, 3u, 4u}) {
        BvBvpRequest *r = feed(cache, 'q', 9, rows(1, true), owner);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(get_arg_list_count(r->argList), 3u);
        bvBvpRequestDestruct(r);
    }
}

// The later parts of a dropped table are thrown away up to its marker; they
// never come out as a shorter table marked complete. The id is free again
// after that.
TEST_F(BvpCache, DroppedTableIsDiscardedToItsEnd)
{
    struct Case {
        const char *what;
        uint32_t maxTables;
        uint64_t maxBytes;
        int growRows; // rows id 1 gets in its second part
        const char *dropTrace;
    };
    const Case cases[] = {
        {"pushed out by the owner's newer tables", 2, BVP_CACHE_MAX_BYTES, 1,
         "too many unfinished tables"},
        {"grew past the bytes alone", 8, 100, 20, "too many bytes of unfinished tables"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bvBvpResponseCacheSetLimits(cache, c.maxTables, c.maxBytes, BVP_CACHE_IDLE_SECONDS);
        TraceCapture trace;
        EXPECT_EQ(feed(cache, 'q', 1, rows(3, false)), nullptr);
        EXPECT_EQ(feed(cache, 'q', 2, rows(1, false)), nullptr);
        EXPECT_EQ(feed(cache, 'q', 1, rows(c.growRows, false)), nullptr);
        EXPECT_EQ(feed(cache, 'q', 3, rows(1, false)), nullptr);
        EXPECT_EQ(bvBvpResponseCacheGetObj(cache, 0, 'q', 1), nullptr);
        EXPECT_TRUE(trace.contains(c.dropTrace));

        // A middle part and the last part: nothing comes out, nothing waits.
        EXPECT_EQ(feed(cache, 'q', 1, rows(2, false)), nullptr);
        EXPECT_EQ(bvBvpResponseCacheGetObj(cache, 0, 'q', 1), nullptr);
        EXPECT_EQ(feed(cache, 'q', 1, rows(2, true)), nullptr);
        EXPECT_EQ(bvBvpResponseCacheGetObj(cache, 0, 'q', 1), nullptr);
        EXPECT_TRUE(trace.contains(
            "discarded a part of the dropped table of owner 00000000, type q, id 1"));

        // The id starts a new table once the dropped one has ended.
        BvBvpRequest *r = feed(cache, 'q', 1, rows(4, true));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(get_arg_list_count(r->argList), 4u);
        bvBvpRequestDestruct(r);
        for (uint32_t id : {2u, 3u}) {
            if (bvBvpResponseCacheGetObj(cache, 0, 'q', id) != nullptr) {
                bvBvpRequestDestruct(feed(cache, 'q', id, rows(0, true)));
            } else {
                EXPECT_EQ(feed(cache, 'q', id, rows(0, true)), nullptr);
            }
        }
        EXPECT_EQ(cache->numTables, 0u);
        EXPECT_EQ(cache->numDropped, 0u);
    }
}

// What the cache remembers of dropped tables is bounded too: by a multiple
// of the table bound, and in time by the idle bound. An owner that has more
// tables dropped than that is remembered as a whole, so that no table of it
// comes out short either, and no other owner loses what it is remembered for.
TEST_F(BvpCache, DroppedIdsAreBounded)
{
    bvBvpResponseCacheSetLimits(cache, 4, BVP_CACHE_MAX_BYTES, 600);
    EXPECT_EQ(cache->maxDropped, 16u);
    constexpr uint32_t kOther = 5;
    for (uint32_t id = 1; id <= 5; id++) {
        EXPECT_EQ(feed(cache, 'q', id, rows(1, false), kOther), nullptr);
    }
    TraceCapture trace;
    for (uint32_t id = 1; id <= 40; id++) {
        EXPECT_EQ(feed(cache, 'r', id, rows(1, false)), nullptr);
        expectWithinTotals(cache, {0, kOther});
    }
    EXPECT_TRUE(trace.contains(
        "owner 00000000 has more dropped tables than can be remembered: its parts that continue "
        "no waiting table are discarded"));
    EXPECT_EQ(bvBvpResponseCacheOwnerRefused(cache, 0), 1);
    EXPECT_EQ(bvBvpResponseCacheOwnerRefused(cache, kOther), 0);
    uint32_t dropped = 0;
    bvBvpResponseCacheOwnerUsage(cache, kOther, nullptr, nullptr, nullptr, &dropped);
    EXPECT_GE(dropped, 1u);

    // Every table of both comes out whole or not at all; one that still
    // waits comes out whole.
    uint32_t whole = 0;
    for (uint32_t owner : {kOther, 0u}) {
        const uint8_t pdu = owner == 0 ? 'r' : 'q';
        for (uint32_t id = 1; id <= (owner == 0 ? 40u : 5u); id++) {
            const bool waiting = bvBvpResponseCacheGetObj(cache, owner, pdu, id) != nullptr;
            BvBvpRequest *r = feed(cache, pdu, id, rows(1, true), owner);
            EXPECT_EQ(r != nullptr, waiting) << "owner " << owner << " id " << id;
            if (r != nullptr) {
                EXPECT_EQ(get_arg_list_count(r->argList), 2u);
                whole++;
                bvBvpRequestDestruct(r);
            }
        }
    }
    EXPECT_EQ(whole, 4u);
    EXPECT_EQ(cache->numTables, 0u);
    // While it is remembered as a whole, even a table in one part is
    // discarded: it could be the end of one whose first parts were dropped.
    EXPECT_EQ(feed(cache, 'r', 100, rows(2, true)), nullptr);
    EXPECT_TRUE(trace.contains("discarded a part of owner 00000000, type r, id 100"));
    fakeNow += 599;
    EXPECT_EQ(feed(cache, 'r', 41, rows(2, false)), nullptr); // unfinished: still refused
    EXPECT_EQ(bvBvpResponseCacheOwnerRefused(cache, 0), 1);
    // The idle time after its excess: its tables are taken again, whatever
    // it sent meanwhile; the one it began while refused is still discarded
    // to its end.
    fakeNow += 1;
    BvBvpRequest *r = feed(cache, 'r', 102, rows(2, true));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(get_arg_list_count(r->argList), 2u);
    bvBvpRequestDestruct(r);
    EXPECT_EQ(bvBvpResponseCacheOwnerRefused(cache, 0), 0);
    EXPECT_EQ(feed(cache, 'r', 41, rows(1, true)), nullptr);
    EXPECT_TRUE(trace.contains(
        "discarded a part of the dropped table of owner 00000000, type r, id 41 (its last)"));

    // What is remembered of idle tables goes too.
    EXPECT_EQ(feed(cache, 'q', 200, rows(1, false), 0x01000009), nullptr);
    fakeNow += 601;
    EXPECT_EQ(feed(cache, 'q', 201, rows(1, false), 0x01000009), nullptr);
    fakeNow += 601;
    EXPECT_EQ(feed(cache, 'q', 202, rows(1, false), 0x01000009), nullptr);
    bvBvpResponseCacheOwnerUsage(cache, kOther, nullptr, nullptr, nullptr, &dropped);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(cache->numDropped, 1u); // 0x01000009's id 201, idle itself
    EXPECT_EQ(cache->owners->numElements, 1u);
}

// A 3+2+2-row table under id `id`: the whole table, or nothing.
void expectWholeOrNothing(BvBvpResponseCache *cache, uint32_t owner, uint32_t id, int *served)
{
    const int parts[] = {3, 2, 2};
    BvBvpRequest *r = nullptr;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(r, nullptr) << "complete before its last part";
        r = feed(cache, 'q', id, rows(parts[i], i == 2), owner);
    }
    if (r != nullptr) {
        EXPECT_EQ(get_arg_list_count(r->argList), 7u) << "owner " << owner << " id " << id;
        if (served != nullptr) {
            (*served)++;
        }
        bvBvpRequestDestruct(r);
    }
}

// The ids of dropped tables are remembered until their end marker whatever
// else fills the cache: their later parts are discarded, never taken for a
// new table that the end marker would complete short.
TEST_F(BvpCache, ADroppedTableNeverComesOutShort)
{
    {
        SCOPED_TRACE("a full cache of owners each holding one table and one dropped id");
        TraceCapture trace;
        for (uint32_t owner = 1; owner <= BVP_CACHE_MAX_TABLES; owner++) {
            EXPECT_EQ(feed(cache, 'q', 1, rows(1, false), owner), nullptr);
        }
        // Each one's second table pushes out its own first.
        for (uint32_t owner = 1; owner <= BVP_CACHE_MAX_TABLES; owner++) {
            EXPECT_EQ(feed(cache, 'q', 2, rows(1, false), owner), nullptr);
        }
        EXPECT_EQ(cache->numTables, uint32_t(BVP_CACHE_MAX_TABLES));
        EXPECT_EQ(cache->numDropped, uint32_t(BVP_CACHE_MAX_TABLES));
        expectWholeOrNothing(cache, 0x7000, 9, nullptr);
        // Nothing any of them remembers was forgotten for the newcomer.
        for (uint32_t owner = 1; owner <= BVP_CACHE_MAX_TABLES; owner++) {
            EXPECT_EQ(feed(cache, 'q', 1, rows(1, true), owner), nullptr);
        }
        EXPECT_FALSE(trace.contains("forgot"));
    }
    bvBvpResponseCacheDestruct(cache);
    cache = bvBvpResponseCacheConstruct();
    ASSERT_NE(cache, nullptr);
    bvBvpResponseCacheSetClock(cache, fakeClock);
    {
        SCOPED_TRACE("one owner with 513 tables open");
        constexpr uint32_t kOpen = 2 * BVP_CACHE_MAX_TABLES + 1;
        for (uint32_t id = 1; id <= kOpen; id++) {
            EXPECT_EQ(feed(cache, 'q', id, rows(2, false)), nullptr);
        }
        // The oldest were dropped: their last parts give nothing.
        for (uint32_t id = 1; id <= kOpen - BVP_CACHE_MAX_TABLES; id++) {
            EXPECT_EQ(feed(cache, 'q', id, rows(1, true)), nullptr) << "id " << id;
        }
        // Those still waiting come out whole.
        for (uint32_t id = kOpen - BVP_CACHE_MAX_TABLES + 1; id <= kOpen; id++) {
            BvBvpRequest *r = feed(cache, 'q', id, rows(1, true));
            ASSERT_NE(r, nullptr) << "id " << id;
            EXPECT_EQ(get_arg_list_count(r->argList), 3u);
            bvBvpRequestDestruct(r);
        }
        EXPECT_EQ(cache->numTables, 0u);
        EXPECT_EQ(cache->numDropped, 0u);
    }
}

// Owners that each keep one table open with a part of no rows now and then
// are idle holders: they give way to newcomers once the idle time has
// passed, however often they send such parts.
TEST_F(BvpCache, EmptyPartsDoNotKeepATableOpen)
{
    for (uint32_t owner = 1; owner <= BVP_CACHE_MAX_TABLES; owner++) {
        EXPECT_EQ(feed(cache, 'q', 1, rows(1, false), owner), nullptr);
    }
    int served = 0;
    for (uint32_t round = 1; round <= 20; round++) {
        fakeNow += 500;
        for (uint32_t owner = 1; owner <= BVP_CACHE_MAX_TABLES; owner++) {
            EXPECT_EQ(feed(cache, 'q', 1, {}, owner), nullptr);
        }
        expectWholeOrNothing(cache, 0x7000 + round, 5, &served);
    }
    // The first newcomer came within the idle time and was refused whole.
    EXPECT_EQ(served, 19);
    EXPECT_LE(cache->numTables, cache->maxTables);

    // A part that adds rows keeps its table: a holder that is sending is
    // not idle.
    BvBvpResponseCache *busy = bvBvpResponseCacheConstruct();
    ASSERT_NE(busy, nullptr);
    bvBvpResponseCacheSetClock(busy, fakeClock);
    bvBvpResponseCacheSetLimits(busy, 1, BVP_CACHE_MAX_BYTES, 600);
    EXPECT_EQ(feed(busy, 'q', 1, rows(1, false), 1), nullptr);
    for (int i = 0; i < 4; i++) {
        fakeNow += 500;
        EXPECT_EQ(feed(busy, 'q', 1, rows(1, false), 1), nullptr);
        expectWholeOrNothing(busy, 2, 7, &served);
    }
    EXPECT_EQ(served, 19);
    BvBvpRequest *r = feed(busy, 'q', 1, rows(0, true), 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(get_arg_list_count(r->argList), 5u);
    bvBvpRequestDestruct(r);
    bvBvpResponseCacheDestruct(busy);
}

} // namespace

// Owners that each keep one table open fill the cache, and 1,024 others
// each get one table refused, filling the memory of dropped ids between
// them; then one more owner gets one table refused. None of them is blamed
// for what all filled: once the cache has room that owner's tables are
// served whole. A peer that itself keeps more dropped tables than the memory
// holds is refused for as long as it keeps that up.
TEST_F(BvpCache, OwnersFillingTheDroppedMemoryBlameNoOneElse)
{
    constexpr uint32_t kHolder = 0x01000000;  // + 0..255
    constexpr uint32_t kRefused = 0x02000000; // + 0..1023
    constexpr uint32_t kVictim = 0x03000000;
    constexpr uint32_t kFlooder = 0x04000000;
    constexpr uint32_t kRefusedOwners = BVP_CACHE_DROPPED_PER_TABLE * BVP_CACHE_MAX_TABLES;
    struct Case {
        const char *what;
        bool holdersFinish; // else their tables go idle
        uint32_t flood;     // first parts the flooder sends every round, never ended
        int served;         // of the victim's 50 tables
    };
    const Case cases[] = {
        {"the holders finish", true, 0, 50},
        {"the holders go idle", false, 0, 41},
        {"beside a flooder", true, 200, 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bvBvpResponseCacheDestruct(cache);
        cache = bvBvpResponseCacheConstruct();
        ASSERT_NE(cache, nullptr);
        fakeNow = 1000;
        bvBvpResponseCacheSetClock(cache, fakeClock);
        for (uint32_t i = 0; i < BVP_CACHE_MAX_TABLES; i++) {
            EXPECT_EQ(feed(cache, 'q', 1, rows(1, false), kHolder + i), nullptr);
        }
        for (uint32_t i = 0; i < kRefusedOwners; i++) {
            EXPECT_EQ(feed(cache, 'q', 1, rows(1, false), kRefused + i), nullptr);
        }
        EXPECT_EQ(cache->numDropped, kRefusedOwners);
        int served = 0;
        expectWholeOrNothing(cache, kVictim, 1, &served);
        EXPECT_EQ(served, 0); // the cache is full: refused whole
        uint32_t nextFlood = 1;
        const auto flood = [&] {
            for (uint32_t n = 0; n < c.flood; n++, nextFlood++) {
                EXPECT_EQ(feed(cache, 'r', nextFlood, rows(1, false), kFlooder), nullptr);
            }
        };
        flood();
        if (c.holdersFinish) {
            for (uint32_t i = 0; i < BVP_CACHE_MAX_TABLES; i++) {
                bvBvpRequestDestruct(feed(cache, 'q', 1, rows(0, true), kHolder + i));
            }
        }
        for (uint32_t round = 1; round <= 50; round++) {
            fakeNow += 60;
            flood();
            expectWholeOrNothing(cache, kVictim, 100 + round, &served);
            EXPECT_EQ(bvBvpResponseCacheOwnerRefused(cache, kVictim), 0) << "round " << round;
            if (c.flood != 0) {
                EXPECT_EQ(bvBvpResponseCacheOwnerRefused(cache, kFlooder), 1) << "round " << round;
                EXPECT_EQ(feed(cache, 'r', 0, rows(1, true), kFlooder), nullptr)
                    << "round " << round;
            }
            EXPECT_LE(cache->numTables, cache->maxTables);
        }
        EXPECT_EQ(served, c.served);
        for (uint32_t i = 0; i < kRefusedOwners; i += 97) {
            EXPECT_EQ(bvBvpResponseCacheOwnerRefused(cache, kRefused + i), 0);
        }
    }
}

// When owners do exceed their share of the dropped-id memory, the one that
// gives way is the one with the most ids and, among equals, the one whose
// ids are oldest, never the newcomer within its share. Its refusal runs out
// the idle time after it last exceeded: its tables sent meanwhile, one every
// minute, do not prolong it, and each is discarded whole.
TEST_F(BvpCache, TheOldestExcessGivesWayAndItsOwnTablesDoNotProlongIt)
{
    bvBvpResponseCacheSetLimits(cache, 4, BVP_CACHE_MAX_BYTES, 600);
    constexpr uint32_t kOlder = 0x20; // a higher number than kNewer, with older ids
    constexpr uint32_t kNewer = 0x10;
    constexpr uint32_t kNewcomer = 0x30;
    for (uint32_t holder = 1; holder <= 4; holder++) {
        EXPECT_EQ(feed(cache, 'q', 1, rows(1, false), holder), nullptr);
    }
    for (uint32_t owner : {kOlder, kNewer}) {
        for (uint32_t id = 1; id <= 8; id++) {
            EXPECT_EQ(feed(cache, 'q', id, rows(1, false), owner), nullptr);
        }
    }
    EXPECT_EQ(cache->numDropped, cache->maxDropped);
    EXPECT_EQ(feed(cache, 'q', 1, rows(1, false), kNewcomer), nullptr);
    EXPECT_EQ(bvBvpResponseCacheOwnerRefused(cache, kOlder), 1);
    EXPECT_EQ(bvBvpResponseCacheOwnerRefused(cache, kNewer), 0);
    EXPECT_EQ(bvBvpResponseCacheOwnerRefused(cache, kNewcomer), 0);
    EXPECT_EQ(cache->numDropped, 9u);

    // A table in one part of the one within its share is served; of the
    // one refused as a whole it is discarded.
    BvBvpRequest *r = feed(cache, 'q', 100, rows(2, true), kNewer);
    ASSERT_NE(r, nullptr);
    bvBvpRequestDestruct(r);
    EXPECT_EQ(feed(cache, 'q', 100, rows(2, true), kOlder), nullptr);

    for (uint32_t holder = 1; holder <= 4; holder++) {
        bvBvpRequestDestruct(feed(cache, 'q', 1, rows(0, true), holder));
    }
    int served = 0;
    for (uint32_t round = 1; round <= 20; round++) {
        fakeNow += 60;
        const int before = served;
        expectWholeOrNothing(cache, kOlder, 200 + round, &served);
        // Refused until 600 s after it exceeded, served from then on.
        EXPECT_EQ(served - before, round >= 10 ? 1 : 0) << "round " << round;
    }
    EXPECT_EQ(bvBvpResponseCacheOwnerRefused(cache, kOlder), 0);
}

namespace {

// Split tables of many owners in random order over a cache small enough
// that tables are dropped and owners refused as a whole, the clock running
// on past the idle time again and again; some owners leave tables
// unfinished, and ids come back once their tables have ended. Each table
// comes out whole (its own rows, every one) or not at all, and an owner that
// never has more than one table unfinished is never refused as a whole.
TEST_F(BvpCache, RandomSplitTablesComeOutWholeOrNotAtAll)
{
    struct Table {
        uint32_t owner;
        uint32_t id;
        uint8_t pdu;
        uint8_t fill;
        int partsLeft;
        int rows;
        int64_t lastPart;
        bool leftUnfinished;
    };
    constexpr uint32_t kCalm = 24; // one table at a time, always finished
    constexpr uint32_t kOwners = 48;
    const auto ownerOf = [](uint32_t i) { return 0x01000100u + i; };
    for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        bvBvpResponseCacheDestruct(cache);
        cache = bvBvpResponseCacheConstruct();
        ASSERT_NE(cache, nullptr);
        fakeNow = 1000;
        bvBvpResponseCacheSetClock(cache, fakeClock);
        bvBvpResponseCacheSetLimits(cache, 6, BVP_CACHE_MAX_BYTES, 600);
        bvBvpResponseCacheSetRowLimit(cache, 40);
        TraceCapture trace;
        uint32_t rng = seed * 2654435761u;
        const auto next = [&rng](uint32_t n) {
            rng ^= rng << 13;
            rng ^= rng >> 17;
            rng ^= rng << 5;
            return rng % n;
        };
        std::vector<Table> active;
        std::vector<uint32_t> open(kOwners, 0);
        // Ids an owner may not use again yet: those of its tables still
        // being sent, and those it left unfinished.
        std::vector<std::vector<uint32_t>> taken(kOwners);
        uint32_t freshId = 100;
        uint8_t nextFill = 0;
        int served = 0;
        int discarded = 0;
        const auto sendPart = [&](size_t at) {
            Table &t = active[at];
            const int n = int(next(4));
            const bool last = t.partsLeft == 1;
            BvBvpRequest *r = feed(cache, t.pdu, t.id, rows(n, last, char(t.fill)), t.owner);
            t.rows += n;
            t.lastPart = fakeNow;
            t.partsLeft--;
            if (r != nullptr) {
                EXPECT_TRUE(last) << "owner " << t.owner << " id " << t.id << " came out early";
                EXPECT_EQ(get_arg_list_count(r->argList), uint32_t(t.rows))
                    << "owner " << t.owner << " id " << t.id;
                for (uint32_t i = 0; i < get_arg_list_count(r->argList); i++) {
                    const char *text = nullptr;
                    int32_t len = 0;
                    ASSERT_EQ(get_string_arg_from_list(
                                  get_list_arg_from_list_of_lists(r->argList, int(i)), 0, &text, &len),
                              0);
                    EXPECT_EQ(std::string(text, size_t(len)), std::string(3, char(t.fill)))
                        << "owner " << t.owner << " id " << t.id;
                }
                served++;
                bvBvpRequestDestruct(r);
            } else if (last) {
                discarded++;
            }
            if (last || (t.leftUnfinished && next(3) == 0)) {
                const uint32_t i = t.owner - ownerOf(0);
                open[i]--;
                if (last) {
                    std::erase(taken[i], t.id);
                }
                active.erase(active.begin() + long(at));
            }
        };
        for (int step = 0; step < 15000; step++) {
            fakeNow += next(4);
            // No peer pauses within a table for the idle time.
            for (size_t at = 0; at < active.size();) {
                if (fakeNow - active[at].lastPart >= 500) {
                    sendPart(at);
                    continue;
                }
                at++;
            }
            const uint32_t i = next(kOwners);
            const uint32_t most = i < kCalm ? 1 : 5;
            std::vector<size_t> mine;
            for (size_t at = 0; at < active.size(); at++) {
                if (active[at].owner == ownerOf(i)) {
                    mine.push_back(at);
                }
            }
            if (open[i] < most && (mine.empty() || next(3) == 0)) {
                // Ids come back once their tables have ended.
                uint32_t id = 1 + next(6);
                if (std::find(taken[i].begin(), taken[i].end(), id) != taken[i].end()) {
                    id = freshId++;
                }
                taken[i].push_back(id);
                Table t{ownerOf(i), id, uint8_t(next(2) ? 'q' : 'r'), 0,
                        1 + int(next(4)), 0, fakeNow, i >= kCalm && next(4) == 0};
                do {
                    t.fill = uint8_t(33 + nextFill++ % 200);
                } while (std::any_of(active.begin(), active.end(),
                                     [&](const Table &a) { return a.fill == t.fill; }));
                if (t.leftUnfinished) {
                    t.partsLeft = 1000;
                }
                open[i]++;
                active.push_back(t);
                sendPart(active.size() - 1);
            } else if (!mine.empty()) {
                sendPart(mine[next(uint32_t(mine.size()))]);
            }
            for (uint32_t c = 0; c < kCalm; c++) {
                ASSERT_EQ(bvBvpResponseCacheOwnerRefused(cache, ownerOf(c)), 0)
                    << "calm owner " << c << " at step " << step;
            }
            EXPECT_LE(cache->numTables, cache->maxTables);
            EXPECT_LE(cache->numRows, cache->maxRows);
            EXPECT_LE(cache->numDropped, std::max<uint32_t>(cache->maxDropped, kOwners));
        }
        EXPECT_GT(served, 1000);
        EXPECT_GT(discarded, 1000);
        EXPECT_TRUE(trace.contains("has more dropped tables than can be remembered"));
    }
}

} // namespace

namespace {

// Ids of owners gone silent for the idle time are over, even before a new
// table has swept them away: when another owner's table is dropped in
// between (here past the row bound, as a part grows it), they neither fill
// the memory nor shrink that owner's share, so it is not refused as a whole.
TEST_F(BvpCache, IdsIdleForTheIdleTimeWeighOnNoOne)
{
    bvBvpResponseCacheSetLimits(cache, 4, BVP_CACHE_MAX_BYTES, 600);
    bvBvpResponseCacheSetRowLimit(cache, 10);
    constexpr uint32_t kOwner = 0x500;
    for (uint32_t holder = 1; holder <= 4; holder++) {
        EXPECT_EQ(feed(cache, 'q', 1, rows(1, false), holder), nullptr);
    }
    // Fifteen owners and kOwner each get a table refused: the memory is full.
    for (uint32_t gone = 0x100; gone < 0x10f; gone++) {
        EXPECT_EQ(feed(cache, 'q', 1, rows(1, false), gone), nullptr);
    }
    EXPECT_EQ(feed(cache, 'q', 1, rows(1, false), kOwner), nullptr);
    EXPECT_EQ(cache->numDropped, cache->maxDropped);
    for (uint32_t holder = 1; holder <= 4; holder++) {
        bvBvpRequestDestruct(feed(cache, 'q', 1, rows(0, true), holder));
    }
    // kOwner goes on with its dropped table and begins another.
    fakeNow += 400;
    EXPECT_EQ(feed(cache, 'q', 1, rows(1, false), kOwner), nullptr);
    EXPECT_EQ(feed(cache, 'q', 2, rows(1, false), kOwner), nullptr);
    ASSERT_NE(bvBvpResponseCacheGetObj(cache, kOwner, 'q', 2), nullptr);
    // The others have sent nothing for the idle time.
    fakeNow += 200;
    EXPECT_EQ(feed(cache, 'q', 2, rows(20, false), kOwner), nullptr);
    EXPECT_EQ(bvBvpResponseCacheGetObj(cache, kOwner, 'q', 2), nullptr);
    EXPECT_EQ(bvBvpResponseCacheOwnerRefused(cache, kOwner), 0);
    EXPECT_EQ(cache->numDropped, 2u);
    BvBvpRequest *r = feed(cache, 'q', 3, rows(2, true), kOwner);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(get_arg_list_count(r->argList), 2u);
    bvBvpRequestDestruct(r);
}

} // namespace
