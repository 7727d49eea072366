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
    EXPECT_LE(cache->numDropped, cache->maxTables);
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
    EXPECT_LE(dropped, cache->maxTables);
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

// What the cache remembers of dropped tables is bounded too: per owner by
// the table bound, and in time by the idle bound.
TEST_F(BvpCache, DroppedIdsAreBounded)
{
    bvBvpResponseCacheSetLimits(cache, 4, BVP_CACHE_MAX_BYTES, 600);
    for (uint32_t id = 1; id <= 40; id++) {
        EXPECT_EQ(feed(cache, 'r', id, rows(1, false)), nullptr);
    }
    uint32_t tables = 0;
    uint32_t dropped = 0;
    bvBvpResponseCacheOwnerUsage(cache, 0, &tables, nullptr, nullptr, &dropped);
    EXPECT_EQ(tables, 4u);
    EXPECT_EQ(dropped, 4u);
    EXPECT_EQ(cache->numDropped, 4u);
    // Idle: the waiting tables go at the next insert, and later what is
    // remembered of them.
    fakeNow += 601;
    EXPECT_EQ(feed(cache, 'q', 100, rows(1, false), 0x01000009), nullptr);
    bvBvpResponseCacheOwnerUsage(cache, 0, &tables, nullptr, nullptr, &dropped);
    EXPECT_EQ(tables, 0u);
    fakeNow += 601;
    EXPECT_EQ(feed(cache, 'q', 101, rows(1, false), 0x01000009), nullptr);
    bvBvpResponseCacheOwnerUsage(cache, 0, &tables, nullptr, nullptr, &dropped);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(cache->numDropped, 1u); // 0x01000009's id 100, idle itself
    EXPECT_EQ(cache->owners->numElements, 1u);
}

} // namespace
