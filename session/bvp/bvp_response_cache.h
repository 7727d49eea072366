// Reassembly of tables that arrive split over several messages under one
// request id. Responses ('q') and set requests ('r') wait in separate
// tables, keyed by the peer that sent them (owner) and the request id, so
// that tables of two peers never merge.
//
// Unfinished tables are bounded for the whole cache: at most maxTables of
// them, maxBytes of received rows and maxRows rows (a row of a few wire
// bytes holds a list and its items in memory, so the bytes alone would let
// a peer hold many times maxBytes). When adding or growing a table would
// take the cache past a limit, the oldest table of the owner holding the
// most of that limit is dropped: the adding owner's own when no other holds
// more (its new table is refused when it has none to give). An owner that
// holds no more than its share, the limit divided by the owners holding
// unfinished tables, is so never dropped for another's sake, and one owner
// alone holds no more than the limits. A table that has received no row for
// idleSeconds is dropped at the next insert: a part that adds no row does
// not keep it open. The later parts of a dropped table are discarded with a
// trace up to its end-of-table marker, never collected as a new table that
// the marker would complete short. The cache remembers the id of a dropped
// table until that marker comes or the id has had no part for idleSeconds,
// and never forgets one to make room: it remembers up to four times the
// table limit, or one id an owner when more owners than that have one. When
// that memory is full, an owner remembered for more ids than its share of it
// (the memory divided by the owners remembered for ids, at least one) is
// remembered as a whole instead: the one with the most, among equals the one
// whose oldest id is oldest. An owner within its share is never so blamed
// for what others filled. For idleSeconds after it last held such an excess,
// each of its parts that does not continue a waiting table is discarded,
// and the id of an unfinished one is remembered so that the rest of its
// table is discarded to its end; those parts do not prolong the refusal.
// A cache belongs to one thread and has no lock. Traces under
// globalPrinterLevel.
#pragma once

#include <cstdint>

#include "foundation/containers/bb_hash.h"
#include "session/bvp/bvp_request.h"

enum : uint32_t {
    BVP_CACHE_MAX_TABLES = 256,
    BVP_CACHE_IDLE_SECONDS = 600,
    // Dropped ids remembered, per table of the table limit.
    BVP_CACHE_DROPPED_PER_TABLE = 4,
};
constexpr uint64_t BVP_CACHE_MAX_BYTES = 64ull << 20;
// About 150 bytes of memory a row, whatever its wire size.
constexpr uint64_t BVP_CACHE_MAX_ROWS = 1ull << 19;

// Seconds of a clock that never goes back.
using BvBvpCacheClock = int64_t (*)(void);

struct BvBvpResponseCache {
    bvHash *responseCache; // 'q'
    bvHash *requestCache;  // 'r'
    uint32_t maxTables;
    uint64_t maxBytes;
    uint32_t idleSeconds;
    uint32_t numTables;    // waiting, both kinds
    uint64_t numBytes;     // received rows of the waiting tables
    uint64_t nextSeq;      // age order
    BvBvpCacheClock clock;
    uint64_t maxRows;
    uint64_t numRows;      // rows of the waiting tables
    bvHash *owners;        // owner -> what that owner holds
    bvHash *dropped;       // (owner, type, id) of dropped tables whose end has not come,
                           // and (owner, 0, 0) for an owner remembered as a whole
    uint32_t numDropped;   // ids remembered one by one
    uint32_t maxDropped;
    int64_t lastSweep;     // clock of the last look for idle tables
};

BvBvpResponseCache *bvBvpResponseCacheConstruct(void);
// Destroys the waiting requests too; NULL accepted; 0.
int bvBvpResponseCacheDestruct(BvBvpResponseCache *cache);
// Stores request under (owner, id) in the table of its PDU type: 0, or -1
// when the id is already waiting, no memory, or the cache is full and no
// other owner holds more tables than this one, which has none to give.
// Stale tables, and the largest owner's oldest one, are dropped first.
// Other PDU types store nothing and give 0.
int bvBvpResponseCacheAdd(BvBvpResponseCache *cache, uint32_t owner, uint8_t pduType,
                          uint32_t requestId, BvBvpRequest *request);
// Takes the entry out without destroying the request: 0, or -1 when absent.
int bvBvpResponseCacheRemove(BvBvpResponseCache *cache, uint32_t owner, uint8_t pduType,
                             uint32_t requestId);
BvBvpRequest *bvBvpResponseCacheGetObj(BvBvpResponseCache *cache, uint32_t owner, uint8_t pduType,
                                       uint32_t requestId);
// Counts bytes and rows received for a waiting table and, when rows came,
// marks it used now; then, while the cache holds more than maxBytes or maxRows, drops the
// oldest table of the owner holding the most of it (this owner when no
// other holds more). 0, or -1 when that table itself was dropped (its
// request is destroyed).
int bvBvpResponseCacheCharge(BvBvpResponseCache *cache, uint32_t owner, uint8_t pduType,
                             uint32_t requestId, uint32_t bytes, uint32_t rows);
// What one owner holds: its waiting tables, their bytes and rows, and the
// dropped ids it is remembered for one by one. Any pointer may be NULL.
void bvBvpResponseCacheOwnerUsage(BvBvpResponseCache *cache, uint32_t owner, uint32_t *tables,
                                  uint64_t *bytes, uint64_t *rows, uint32_t *dropped);
// The limits hold for the whole cache; the dropped ids remembered follow
// the table limit.
void bvBvpResponseCacheSetLimits(BvBvpResponseCache *cache, uint32_t maxTables, uint64_t maxBytes,
                                 uint32_t idleSeconds);
void bvBvpResponseCacheSetRowLimit(BvBvpResponseCache *cache, uint64_t maxRows);
void bvBvpResponseCacheSetClock(BvBvpResponseCache *cache, BvBvpCacheClock clock);
// 1 while the owner is remembered as a whole (its parts that continue no
// waiting table are discarded), else 0.
int bvBvpResponseCacheOwnerRefused(BvBvpResponseCache *cache, uint32_t owner);

// Decodes the OID entry of a 'q' or 'r' message by the descriptor's output
// side. A table collects its rows in the cache until the message with the
// end-of-table marker. The complete request (the caller's), or NULL.
BvBvpRequest *ProcessSetList(const BvpApiType *apiType, const uint8_t *buffer, uint32_t *offset,
                             uint32_t argLength, BvBvpResponseCache *cache, const BvpOid *oid,
                             uint32_t requestId, uint8_t pduType, uint32_t owner);
// The same, taking over apiType (freed whatever the outcome): the decoder's
// form, which saves a copy of the descriptor per message.
BvBvpRequest *bvpProcessSetListOwned(BvpApiType *apiType, const uint8_t *buffer, uint32_t *offset,
                                     uint32_t argLength, BvBvpResponseCache *cache,
                                     const BvpOid *oid, uint32_t requestId, uint8_t pduType,
                                     uint32_t owner);
