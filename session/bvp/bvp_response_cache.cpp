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

// What one owner holds.
struct OwnerUsage {
    uint32_t tables;
    uint32_t dropped;
    uint64_t bytes;
    uint64_t rows;
};

// A dropped table whose end-of-table marker has not come yet.
struct DroppedKey {
    uint32_t owner;
    uint32_t requestId;
    uint32_t pduType;
};
struct DroppedSlot {
    uint64_t seq;
    int64_t droppedAt;
};

// lastSweep before any look for idle tables.
constexpr int64_t NEVER_SWEPT = INT64_MIN;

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

OwnerUsage *findOwner(BvBvpResponseCache *cache, uint32_t owner)
{
    void *value = nullptr;
    uint16_t valueLength = 0;
    if (bvHashFind(cache->owners, &owner, sizeof(owner), &value, &valueLength) !=
        BV_HASH_STATUS_NO_ERRORS) {
        return nullptr;
    }
    return static_cast<OwnerUsage *>(value);
}

// The owner's record, made when missing; NULL when no memory.
OwnerUsage *ownerOf(BvBvpResponseCache *cache, uint32_t owner)
{
    OwnerUsage *usage = findOwner(cache, owner);
    if (usage != nullptr) {
        return usage;
    }
    const OwnerUsage fresh{};
    if (bvHashInsert(cache->owners, &owner, sizeof(owner), &fresh, sizeof(fresh)) !=
        BV_HASH_STATUS_NO_ERRORS) {
        return nullptr;
    }
    return findOwner(cache, owner);
}

// Forgets an owner that holds nothing any more.
void releaseOwner(BvBvpResponseCache *cache, uint32_t owner)
{
    const OwnerUsage *usage = findOwner(cache, owner);
    if (usage != nullptr && usage->tables == 0 && usage->dropped == 0) {
        bvHashRemove(cache->owners, &owner, sizeof(owner), nullptr, nullptr);
    }
}

// Takes a table's share out of the counts of its owner and of the cache.
void uncount(BvBvpResponseCache *cache, uint32_t owner, uint64_t bytes, uint64_t rows)
{
    cache->numTables--;
    cache->numBytes -= bytes;
    cache->numRows -= rows;
    OwnerUsage *usage = findOwner(cache, owner);
    if (usage != nullptr) {
        usage->tables--;
        usage->bytes -= bytes;
        usage->rows -= rows;
    }
}

// What an owner holds of one limit.
enum class Measure { Tables, Bytes, Rows, Dropped };

uint64_t amountOf(const OwnerUsage &usage, Measure measure)
{
    switch (measure) {
    case Measure::Tables:
        return usage.tables;
    case Measure::Bytes:
        return usage.bytes;
    case Measure::Rows:
        return usage.rows;
    case Measure::Dropped:
        return usage.dropped;
    }
    return 0;
}

// The owner that gives way when the cache is over a limit: the one holding
// the most of it (the lowest owner number among equals), or `owner`, counted
// with `extra` more, when no other holds more. The largest holds more than
// the limit divided by the owners holding any, so an owner within that
// share is never the one.
uint32_t largestOwner(BvBvpResponseCache *cache, Measure measure, uint32_t owner, uint64_t extra)
{
    struct Walk {
        Measure measure;
        uint32_t owner;
        uint64_t amount;
        bool found;
    };
    const OwnerUsage *mine = findOwner(cache, owner);
    Walk walk{measure, owner, (mine == nullptr ? 0 : amountOf(*mine, measure)) + extra, false};
    const uint32_t self = owner;
    bvHashForEach(
        cache->owners,
        [](const void *key, uint32_t, void *value, uint32_t, void *user) {
            Walk *w = static_cast<Walk *>(user);
            uint32_t k;
            zoMemcpy(&k, key, sizeof(k));
            const uint64_t amount = amountOf(*static_cast<const OwnerUsage *>(value), w->measure);
            if (amount > w->amount || (w->found && amount == w->amount && k < w->owner)) {
                w->owner = k;
                w->amount = amount;
                w->found = true;
            }
            return 1;
        },
        &walk);
    return walk.found ? walk.owner : self;
}

// A waiting table to drop: the oldest (of one owner, or of all), and the
// oldest of those idle since the limit (seq UINT64_MAX when there is none).
struct Victim {
    uint8_t pduType = 0;
    CacheKey key{};
    uint64_t seq = UINT64_MAX;
};

void findVictims(BvBvpResponseCache *cache, const uint32_t *owner, int64_t idleLimit,
                 Victim *oldest, Victim *idle)
{
    struct Walk {
        Victim *oldest;
        Victim *idle;
        uint8_t pduType;
        int64_t idleLimit;
        const uint32_t *owner;
    };
    for (uint8_t pdu : {BVP_PDU_RESPONSE, BVP_PDU_SET}) {
        Walk walk{oldest, idle, pdu, idleLimit, owner};
        bvHashForEach(
            tableOf(cache, pdu),
            [](const void *key, uint32_t, void *value, uint32_t, void *user) {
                Walk *w = static_cast<Walk *>(user);
                const CacheSlot *slot = static_cast<const CacheSlot *>(value);
                CacheKey k;
                zoMemcpy(&k, key, sizeof(CacheKey));
                if (w->owner != nullptr && k.owner != *w->owner) {
                    return 1;
                }
                for (Victim *v : {w->oldest, w->idle}) {
                    if (slot->seq < v->seq && (v == w->oldest || slot->lastUsed <= w->idleLimit)) {
                        v->seq = slot->seq;
                        v->pduType = w->pduType;
                        v->key = k;
                    }
                }
                return 1;
            },
            &walk);
    }
}

DroppedSlot *findDropped(BvBvpResponseCache *cache, uint32_t owner, uint8_t pduType,
                         uint32_t requestId)
{
    const DroppedKey key{owner, requestId, pduType};
    void *value = nullptr;
    uint16_t valueLength = 0;
    if (bvHashFind(cache->dropped, &key, sizeof(key), &value, &valueLength) !=
        BV_HASH_STATUS_NO_ERRORS) {
        return nullptr;
    }
    return static_cast<DroppedSlot *>(value);
}

void forgetDropped(BvBvpResponseCache *cache, const DroppedKey &key)
{
    if (bvHashRemove(cache->dropped, &key, sizeof(key), nullptr, nullptr) !=
        BV_HASH_STATUS_NO_ERRORS) {
        return;
    }
    cache->numDropped--;
    OwnerUsage *usage = findOwner(cache, key.owner);
    if (usage != nullptr) {
        usage->dropped--;
    }
    releaseOwner(cache, key.owner);
}

// The oldest remembered dropped id: of one owner, or of all those dropped
// before the limit.
struct DroppedVictim {
    DroppedKey key{};
    uint64_t seq = UINT64_MAX;
};

void findOldestDropped(BvBvpResponseCache *cache, const uint32_t *owner, int64_t before,
                       DroppedVictim *victim)
{
    struct Walk {
        DroppedVictim *victim;
        const uint32_t *owner;
        int64_t before;
    };
    Walk walk{victim, owner, before};
    bvHashForEach(
        cache->dropped,
        [](const void *key, uint32_t, void *value, uint32_t, void *user) {
            Walk *w = static_cast<Walk *>(user);
            const DroppedSlot *slot = static_cast<const DroppedSlot *>(value);
            DroppedKey k;
            zoMemcpy(&k, key, sizeof(DroppedKey));
            if ((w->owner == nullptr || k.owner == *w->owner) && slot->droppedAt <= w->before &&
                slot->seq < w->victim->seq) {
                w->victim->seq = slot->seq;
                w->victim->key = k;
            }
            return 1;
        },
        &walk);
}

// Remembers a dropped table so that its later parts are not taken for a new
// table. At most maxTables ids are remembered: when full, the oldest id of
// the owner remembering the most is forgotten (this owner's own when none
// remembers more; with none of its own, this id is not remembered).
void rememberDropped(BvBvpResponseCache *cache, uint32_t owner, uint8_t pduType, uint32_t requestId)
{
    if (ownerOf(cache, owner) == nullptr) {
        return;
    }
    bool room = true;
    if (findDropped(cache, owner, pduType, requestId) == nullptr) {
        while (cache->numDropped > 0 && cache->numDropped >= cache->maxTables) {
            const uint32_t who = largestOwner(cache, Measure::Dropped, owner, 1);
            DroppedVictim oldest;
            findOldestDropped(cache, &who, INT64_MAX, &oldest);
            if (oldest.seq == UINT64_MAX) {
                room = false;
                break;
            }
            BV_TRACE(ZO_PRINTER_ERROR,
                     "ProcessSetList: forgot the dropped table of owner %08x, type %c, id %u\n",
                     oldest.key.owner, static_cast<uint8_t>(oldest.key.pduType),
                     oldest.key.requestId);
            forgetDropped(cache, oldest.key);
        }
        const DroppedKey key{owner, requestId, pduType};
        const DroppedSlot slot{cache->nextSeq++, cache->clock()};
        // Forgetting its last id may have let the owner's record go.
        OwnerUsage *usage = ownerOf(cache, owner);
        if (!room) {
            BV_TRACE(ZO_PRINTER_ERROR,
                     "ProcessSetList: forgot the dropped table of owner %08x, type %c, id %u\n",
                     owner, pduType, requestId);
        } else if (usage != nullptr &&
                   bvHashInsert(cache->dropped, &key, sizeof(key), &slot, sizeof(slot)) ==
                       BV_HASH_STATUS_NO_ERRORS) {
            cache->numDropped++;
            usage->dropped++;
        }
    }
    releaseOwner(cache, owner);
}

// Takes a waiting table out, destroys its request and remembers its id.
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
    uncount(cache, v.key.owner, bytes, rows);
    bvBvpRequestDestruct(request);
    rememberDropped(cache, v.key.owner, v.pduType, v.key.requestId);
}

// Drops the tables, and forgets the dropped ids, idle since the limit; a
// walk at most once a clock tick, as nothing turns idle in between.
void sweepIdle(BvBvpResponseCache *cache, int64_t now)
{
    if (now == cache->lastSweep) {
        return;
    }
    cache->lastSweep = now;
    const int64_t idleLimit = now - cache->idleSeconds;
    for (;;) {
        Victim oldest;
        Victim idle;
        findVictims(cache, nullptr, idleLimit, &oldest, &idle);
        if (idle.seq == UINT64_MAX) {
            break;
        }
        drop(cache, idle, "idle too long");
    }
    for (;;) {
        DroppedVictim stale;
        findOldestDropped(cache, nullptr, idleLimit, &stale);
        if (stale.seq == UINT64_MAX) {
            break;
        }
        forgetDropped(cache, stale.key);
    }
}

int destroyWaiting(const void *, uint32_t, void *value, uint32_t, void *)
{
    bvBvpRequestDestruct(static_cast<CacheSlot *>(value)->request);
    return 0;
}

void destroyTables(BvBvpResponseCache *cache)
{
    for (bvHash *table : {cache->responseCache, cache->requestCache}) {
        if (table != nullptr) {
            bvHashDestruct(table, destroyWaiting, nullptr);
        }
    }
    for (bvHash *table : {cache->owners, cache->dropped}) {
        if (table != nullptr) {
            bvHashDestruct(table, nullptr, nullptr);
        }
    }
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
        destroyTables(cache);
        bvFree(cache);
        return nullptr;
    }
    if (bvHashConstruct(&cache->owners, "responseCacheOwners", 1) != BV_HASH_STATUS_NO_ERRORS ||
        bvHashConstruct(&cache->dropped, "responseCacheDropped", 1) != BV_HASH_STATUS_NO_ERRORS) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvHashConstruct failed\n");
        destroyTables(cache);
        bvFree(cache);
        return nullptr;
    }
    cache->maxTables = BVP_CACHE_MAX_TABLES;
    cache->maxBytes = BVP_CACHE_MAX_BYTES;
    cache->maxRows = BVP_CACHE_MAX_ROWS;
    cache->idleSeconds = BVP_CACHE_IDLE_SECONDS;
    cache->clock = monotonicSeconds;
    cache->lastSweep = NEVER_SWEPT;
    return cache;
}

int bvBvpResponseCacheDestruct(BvBvpResponseCache *cache)
{
    if (cache == nullptr) {
        return 0;
    }
    // The tables still waiting would otherwise be lost with their rows.
    destroyTables(cache);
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
    sweepIdle(cache, now);
    // A full cache makes room from the owner holding the most tables: this
    // one, counted with its new table, when no other holds more. With none
    // of its own to give, the new table is refused.
    while (cache->numTables > 0 && cache->numTables >= cache->maxTables) {
        const uint32_t who = largestOwner(cache, Measure::Tables, owner, 1);
        Victim oldest;
        Victim idle;
        findVictims(cache, &who, INT64_MIN, &oldest, &idle);
        if (oldest.seq == UINT64_MAX) {
            BV_TRACE(ZO_PRINTER_ERROR,
                     "ProcessSetList: dropped the unfinished table of owner %08x, type %c, id %u: "
                     "too many unfinished tables\n",
                     owner, pduType, requestId);
            return -1;
        }
        drop(cache, oldest, "too many unfinished tables");
    }
    OwnerUsage *usage = ownerOf(cache, owner);
    const CacheKey key{owner, requestId};
    const CacheSlot slot{request, 0, 0, cache->nextSeq, now};
    if (usage == nullptr ||
        bvHashInsert(table, &key, sizeof(key), &slot, sizeof(slot)) != BV_HASH_STATUS_NO_ERRORS) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvHashInsert failed\n ");
        if (usage != nullptr) {
            releaseOwner(cache, owner);
        }
        return -1;
    }
    cache->nextSeq++;
    cache->numTables++;
    usage->tables++;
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
    uncount(cache, owner, bytes, rows);
    releaseOwner(cache, owner);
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
    OwnerUsage *usage = slot == nullptr ? nullptr : findOwner(cache, owner);
    if (usage == nullptr) {
        return -1;
    }
    slot->bytes += bytes;
    slot->rows += rows;
    slot->lastUsed = cache->clock();
    cache->numBytes += bytes;
    cache->numRows += rows;
    usage->bytes += bytes;
    usage->rows += rows;
    const uint64_t mine = slot->seq;
    bool selfDropped = false;
    // Over a limit, the owner holding the most of it gives way: this one
    // when no other holds more.
    while (cache->numTables > 0 &&
           (cache->numBytes > cache->maxBytes || cache->numRows > cache->maxRows)) {
        const bool overBytes = cache->numBytes > cache->maxBytes;
        const uint32_t who =
            largestOwner(cache, overBytes ? Measure::Bytes : Measure::Rows, owner, 0);
        Victim oldest;
        Victim idle;
        findVictims(cache, &who, INT64_MIN, &oldest, &idle);
        if (oldest.seq == UINT64_MAX) {
            break;
        }
        selfDropped = selfDropped || oldest.seq == mine;
        drop(cache, oldest,
             overBytes ? "too many bytes of unfinished tables" : "too many rows of unfinished tables");
    }
    return selfDropped ? -1 : 0;
}

void bvBvpResponseCacheOwnerUsage(BvBvpResponseCache *cache, uint32_t owner, uint32_t *tables,
                                  uint64_t *bytes, uint64_t *rows, uint32_t *dropped)
{
    const OwnerUsage *usage = cache == nullptr ? nullptr : findOwner(cache, owner);
    const OwnerUsage none{};
    if (usage == nullptr) {
        usage = &none;
    }
    if (tables != nullptr) {
        *tables = usage->tables;
    }
    if (bytes != nullptr) {
        *bytes = usage->bytes;
    }
    if (rows != nullptr) {
        *rows = usage->rows;
    }
    if (dropped != nullptr) {
        *dropped = usage->dropped;
    }
}

void bvBvpResponseCacheSetLimits(BvBvpResponseCache *cache, uint32_t maxTables, uint64_t maxBytes,
                                 uint32_t idleSeconds)
{
    cache->maxTables = maxTables;
    cache->maxBytes = maxBytes;
    cache->idleSeconds = idleSeconds;
    cache->lastSweep = NEVER_SWEPT;
}

void bvBvpResponseCacheSetRowLimit(BvBvpResponseCache *cache, uint64_t maxRows)
{
    cache->maxRows = maxRows;
}

void bvBvpResponseCacheSetClock(BvBvpResponseCache *cache, BvBvpCacheClock clock)
{
    cache->clock = clock == nullptr ? monotonicSeconds : clock;
    cache->lastSweep = NEVER_SWEPT;
}

namespace {

// A part of a dropped table: its rows are read past and thrown away; its end
// marker ends the discarding. Never a request.
BvBvpRequest *discardDroppedPart(BvpApiType *apiType, const uint8_t *buffer, uint32_t *offset,
                                 uint32_t argLength, BvBvpResponseCache *cache, uint32_t requestId,
                                 uint8_t pduType, uint32_t owner)
{
    BvpArgList *scratch = created_arg_list();
    bool complete = false;
    bool failed = false;
    if (scratch != nullptr) {
        bvpReadTableRows(apiType->outputTypes, apiType->outputCount, buffer, offset, argLength,
                         scratch, &complete, &failed);
        destroy_arg_list_of_lists(scratch);
    } else {
        *offset += argLength;
    }
    destroy_bvp_api_type(apiType);
    BV_TRACE(
        ZO_PRINTER_ERROR,
        "ProcessSetList: discarded a part of the dropped table of owner %08x, type %c, id %u%s\n",
        owner, pduType, requestId, complete ? " (its last)" : "");
    if (complete) {
        forgetDropped(cache, DroppedKey{owner, requestId, pduType});
    }
    return nullptr;
}

} // namespace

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
    if (findDropped(cache, owner, pduType, requestId) != nullptr) {
        return discardDroppedPart(apiType, buffer, offset, argLength, cache, requestId, pduType,
                                  owner);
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
        // Its later parts must not make a table of their own.
        rememberDropped(cache, owner, pduType, requestId);
        return nullptr;
    }
    bvBvpResponseCacheCharge(cache, owner, pduType, requestId, consumed, rows);
    return nullptr;
}
