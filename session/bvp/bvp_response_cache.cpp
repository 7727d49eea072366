#include "session/bvp/bvp_response_cache.h"

#include <ctime>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "session/bvp/bvp_decode.h"

namespace {

// Both words in memory order, as the table compares them.
struct CacheKey {
    uint32_t owner;
    uint32_t requestId;
};

// What the tables hold per waiting table.
struct CacheSlot {
    BvBvpRequest *request;
    uint64_t bytes;
    uint64_t rows;
    uint64_t seq;
    int64_t lastUsed;
};

int64_t monotonicSeconds(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

bvHash *tableOf(BvBvpResponseCache *cache, uint8_t pduType)
{
    if (pduType == BVP_PDU_RESPONSE) {
        return cache->responseCache;
    }
    return pduType == BVP_PDU_SET ? cache->requestCache : nullptr;
}

CacheSlot *findSlot(BvBvpResponseCache *cache, uint32_t owner, uint8_t pduType, uint32_t requestId)
{
    bvHash *table = cache == nullptr ? nullptr : tableOf(cache, pduType);
    if (table == nullptr) {
        return nullptr;
    }
    const CacheKey key{owner, requestId};
    void *value = nullptr;
    uint16_t valueLength = 0;
    if (bvHashFind(table, &key, sizeof(key), &value, &valueLength) != BV_HASH_STATUS_NO_ERRORS) {
        return nullptr;
    }
    return static_cast<CacheSlot *>(value);
}

// A waiting table to drop: the oldest of all, and the oldest of those idle
// since the limit (seq UINT64_MAX when there is none).
struct Victim {
    uint8_t pduType = 0;
    CacheKey key{};
    uint64_t seq = UINT64_MAX;
};

void findVictims(BvBvpResponseCache *cache, int64_t idleLimit, Victim *oldest, Victim *idle)
{
    struct Walk {
        Victim *oldest;
        Victim *idle;
        uint8_t pduType;
        int64_t idleLimit;
    };
    for (uint8_t pdu : {BVP_PDU_RESPONSE, BVP_PDU_SET}) {
        Walk walk{oldest, idle, pdu, idleLimit};
        bvHashForEach(
            tableOf(cache, pdu),
            [](const void *key, uint32_t, void *value, uint32_t, void *user) {
                Walk *w = static_cast<Walk *>(user);
                const CacheSlot *slot = static_cast<const CacheSlot *>(value);
                for (Victim *v : {w->oldest, w->idle}) {
                    if (slot->seq < v->seq && (v == w->oldest || slot->lastUsed <= w->idleLimit)) {
                        v->seq = slot->seq;
                        v->pduType = w->pduType;
                        zoMemcpy(&v->key, key, sizeof(CacheKey));
                    }
                }
                return 1;
            },
            &walk);
    }
}

// Takes a waiting table out and destroys its request.
void drop(BvBvpResponseCache *cache, const Victim &v, const char *why)
{
    CacheSlot *slot = findSlot(cache, v.key.owner, v.pduType, v.key.requestId);
    if (slot == nullptr) {
        return;
    }
    BV_TRACE(ZO_PRINTER_ERROR,
             "ProcessSetList: dropped the unfinished table of owner %08x, type %c, id %u: %s\n",
             v.key.owner, v.pduType, v.key.requestId, why);
    BvBvpRequest *request = slot->request;
    const uint64_t bytes = slot->bytes;
    const uint64_t rows = slot->rows;
    bvHashRemove(tableOf(cache, v.pduType), &v.key, sizeof(v.key), nullptr, nullptr);
    cache->numTables--;
    cache->numBytes -= bytes;
    cache->numRows -= rows;
    bvBvpRequestDestruct(request);
}

int destroyWaiting(const void *, uint32_t, void *value, uint32_t, void *)
{
    bvBvpRequestDestruct(static_cast<CacheSlot *>(value)->request);
    return 0;
}

} // namespace

BvBvpResponseCache *bvBvpResponseCacheConstruct(void)
{
    BvBvpResponseCache *cache = static_cast<BvBvpResponseCache *>(bvCalloc(1, sizeof(BvBvpResponseCache)));
    if (cache == nullptr) {
        return nullptr;
    }
    if (bvHashConstruct(&cache->responseCache, "responseCache", 1) != BV_HASH_STATUS_NO_ERRORS ||
        bvHashConstruct(&cache->requestCache, "requestCache", 1) != BV_HASH_STATUS_NO_ERRORS) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvHashConstruct failed\n");
        if (cache->responseCache != nullptr) {
            bvHashDestruct(cache->responseCache, nullptr, nullptr);
        }
        if (cache->requestCache != nullptr) {
            bvHashDestruct(cache->requestCache, nullptr, nullptr);
        }
        bvFree(cache);
        return nullptr;
    }
    cache->maxTables = BVP_CACHE_MAX_TABLES;
    cache->maxBytes = BVP_CACHE_MAX_BYTES;
    cache->maxRows = BVP_CACHE_MAX_ROWS;
    cache->idleSeconds = BVP_CACHE_IDLE_SECONDS;
    cache->clock = monotonicSeconds;
    return cache;
}

int bvBvpResponseCacheDestruct(BvBvpResponseCache *cache)
{
    if (cache == nullptr) {
        return 0;
    }
    // The tables still waiting would otherwise be lost with their rows.
    bvHashDestruct(cache->responseCache, destroyWaiting, nullptr);
    bvHashDestruct(cache->requestCache, destroyWaiting, nullptr);
    bvFree(cache);
    return 0;
}

int bvBvpResponseCacheAdd(BvBvpResponseCache *cache, uint32_t owner, uint8_t pduType,
                          uint32_t requestId, BvBvpRequest *request)
{
    bvHash *table = cache == nullptr ? nullptr : tableOf(cache, pduType);
    if (table == nullptr) {
        return 0;
    }
    if (findSlot(cache, owner, pduType, requestId) != nullptr) {
        // Refused before anything is dropped to make room.
        BV_TRACE(ZO_PRINTER_ERROR, "bvHashInsert failed\n ");
        return -1;
    }
    const int64_t now = cache->clock();
    for (;;) {
        Victim oldest;
        Victim idle;
        findVictims(cache, now - cache->idleSeconds, &oldest, &idle);
        if (idle.seq != UINT64_MAX) {
            drop(cache, idle, "idle too long");
        } else if (cache->numTables >= cache->maxTables && cache->numTables > 0) {
            drop(cache, oldest, "too many unfinished tables");
        } else {
            break;
        }
    }
    const CacheKey key{owner, requestId};
    const CacheSlot slot{request, 0, 0, cache->nextSeq, now};
    if (bvHashInsert(table, &key, sizeof(key), &slot, sizeof(slot)) != BV_HASH_STATUS_NO_ERRORS) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvHashInsert failed\n ");
        return -1;
    }
    cache->nextSeq++;
    cache->numTables++;
    return 0;
}

int bvBvpResponseCacheRemove(BvBvpResponseCache *cache, uint32_t owner, uint8_t pduType,
                             uint32_t requestId)
{
    bvHash *table = cache == nullptr ? nullptr : tableOf(cache, pduType);
    if (table == nullptr) {
        return 0;
    }
    CacheSlot *slot = findSlot(cache, owner, pduType, requestId);
    if (slot == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvBvpResponseCacheRemove: no table waits under id %u\n", requestId);
        return -1;
    }
    const uint64_t bytes = slot->bytes;
    const uint64_t rows = slot->rows;
    const CacheKey key{owner, requestId};
    bvHashRemove(table, &key, sizeof(key), nullptr, nullptr);
    cache->numTables--;
    cache->numBytes -= bytes;
    cache->numRows -= rows;
    return 0;
}

BvBvpRequest *bvBvpResponseCacheGetObj(BvBvpResponseCache *cache, uint32_t owner, uint8_t pduType,
                                       uint32_t requestId)
{
    CacheSlot *slot = findSlot(cache, owner, pduType, requestId);
    return slot == nullptr ? nullptr : slot->request;
}

int bvBvpResponseCacheCharge(BvBvpResponseCache *cache, uint32_t owner, uint8_t pduType,
                             uint32_t requestId, uint32_t bytes, uint32_t rows)
{
    CacheSlot *slot = findSlot(cache, owner, pduType, requestId);
    if (slot == nullptr) {
        return -1;
    }
    slot->bytes += bytes;
    slot->rows += rows;
    slot->lastUsed = cache->clock();
    cache->numBytes += bytes;
    cache->numRows += rows;
    const uint64_t mine = slot->seq;
    bool selfDropped = false;
    while ((cache->numBytes > cache->maxBytes || cache->numRows > cache->maxRows) &&
           cache->numTables > 0) {
        Victim oldest;
        Victim idle;
        findVictims(cache, INT64_MIN, &oldest, &idle);
        selfDropped = selfDropped || oldest.seq == mine;
        drop(cache, oldest,
             cache->numBytes > cache->maxBytes ? "too many bytes of unfinished tables"
                                               : "too many rows of unfinished tables");
    }
    return selfDropped ? -1 : 0;
}

void bvBvpResponseCacheSetLimits(BvBvpResponseCache *cache, uint32_t maxTables, uint64_t maxBytes,
                                 uint32_t idleSeconds)
{
    cache->maxTables = maxTables;
    cache->maxBytes = maxBytes;
    cache->idleSeconds = idleSeconds;
}

void bvBvpResponseCacheSetRowLimit(BvBvpResponseCache *cache, uint64_t maxRows)
{
    cache->maxRows = maxRows;
}

void bvBvpResponseCacheSetClock(BvBvpResponseCache *cache, BvBvpCacheClock clock)
{
    cache->clock = clock == nullptr ? monotonicSeconds : clock;
}

BvBvpRequest *ProcessSetList(const BvpApiType *apiType, const uint8_t *buffer, uint32_t *offset,
                             uint32_t argLength, BvBvpResponseCache *cache, const BvpOid *oid,
                             uint32_t requestId, uint8_t pduType, uint32_t owner)
{
    BvpApiType *copy = bvpApiTypeClone(apiType);
    if (copy == nullptr) {
        return nullptr;
    }
    return bvpProcessSetListOwned(copy, buffer, offset, argLength, cache, oid, requestId, pduType, owner);
}

BvBvpRequest *bvpProcessSetListOwned(BvpApiType *apiType, const uint8_t *buffer, uint32_t *offset,
                                     uint32_t argLength, BvBvpResponseCache *cache,
                                     const BvpOid *oid, uint32_t requestId, uint8_t pduType,
                                     uint32_t owner)
{
    const uint8_t *types = apiType->outputTypes;
    const uint32_t count = apiType->outputCount;
    if (count == 0 || !apiType->outputIsTable) {
        BvpArgList *row = count == 0 ? nullptr : ExtractScalarList(buffer, offset, count, types, argLength);
        return bvpRequestBuild(pduType, row, false, oid, requestId, apiType);
    }
    if (cache == nullptr || tableOf(cache, pduType) == nullptr) {
        BV_TRACE(ZO_PRINTER_WARN, "Parser Cache gone!\n");
        // Rows nobody can collect: go on behind them.
        *offset += argLength;
        destroy_bvp_api_type(apiType);
        return nullptr;
    }
    BvBvpRequest *waiting = bvBvpResponseCacheGetObj(cache, owner, pduType, requestId);
    BvpArgList *table = waiting != nullptr ? waiting->argList : created_arg_list();
    if (table == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "ProcessSetList: Cannot allocate the list of lists.\n");
        destroy_bvp_api_type(apiType);
        return nullptr;
    }
    bool complete = false;
    bool failed = false;
    const uint32_t rowsBefore = get_arg_list_count(table);
    const uint32_t consumed =
        bvpReadTableRows(types, count, buffer, offset, argLength, table, &complete, &failed);
    const uint32_t rows = get_arg_list_count(table) - rowsBefore;
    if (waiting != nullptr) {
        destroy_bvp_api_type(apiType);
        if (complete) {
            bvBvpResponseCacheRemove(cache, owner, pduType, requestId);
            return waiting;
        }
        bvBvpResponseCacheCharge(cache, owner, pduType, requestId, consumed, rows);
        return nullptr;
    }
    BvBvpRequest *request = bvpRequestBuild(pduType, table, true, oid, requestId, apiType);
    if (request == nullptr || complete) {
        return request;
    }
    if (bvBvpResponseCacheAdd(cache, owner, pduType, requestId, request) != 0) {
        bvBvpRequestDestruct(request);
        return nullptr;
    }
    bvBvpResponseCacheCharge(cache, owner, pduType, requestId, consumed, rows);
    return nullptr;
}
