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
    uint32_t dropped; // ids remembered one by one
    uint64_t bytes;
    uint64_t rows;
    uint32_t wholly; // 1 while remembered as a whole
};

// A dropped table whose end-of-table marker has not come yet, or with
// pduType WHOLE_OWNER, every table of the owner that is not waiting.
struct DroppedKey {
    uint32_t owner;
    uint32_t requestId;
    uint32_t pduType;
};
struct DroppedSlot {
    uint64_t seq;
    int64_t lastPart;
};
constexpr uint32_t WHOLE_OWNER = 0;

DroppedKey wholeOwner(uint32_t owner)
{
    return DroppedKey{owner, 0, WHOLE_OWNER};
}

// lastSweep before any look for idle tables.
constexpr int64_t NEVER_SWEPT = INT64_MIN;

uint32_t droppedFor(uint32_t maxTables)
{
    return maxTables > UINT32_MAX / BVP_CACHE_DROPPED_PER_TABLE
               ? UINT32_MAX
               : maxTables * BVP_CACHE_DROPPED_PER_TABLE;
}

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
    if (usage != nullptr && usage->tables == 0 && usage->dropped == 0 && usage->wholly == 0) {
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
enum class Measure { Tables, Bytes, Rows };

uint64_t amountOf(const OwnerUsage &usage, Measure measure)
{
    switch (measure) {
    case Measure::Tables:
        return usage.tables;
    case Measure::Bytes:
        return usage.bytes;
    case Measure::Rows:
        return usage.rows;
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

DroppedSlot *findDropped(BvBvpResponseCache *cache, const DroppedKey &key)
{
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
    OwnerUsage *usage = findOwner(cache, key.owner);
    if (key.pduType == WHOLE_OWNER) {
        if (usage != nullptr) {
            usage->wholly = 0;
        }
    } else {
        cache->numDropped--;
        if (usage != nullptr) {
            usage->dropped--;
        }
    }
    releaseOwner(cache, key.owner);
}

// True while key is remembered: an entry that has had no part for the idle
// time is forgotten here, so that an owner that sends nothing else is not
// held to it until some insert looks.
bool remembered(BvBvpResponseCache *cache, const DroppedKey &key, int64_t now)
{
    const DroppedSlot *slot = findDropped(cache, key);
    if (slot == nullptr) {
        return false;
    }
    if (now - slot->lastPart >= static_cast<int64_t>(cache->idleSeconds)) {
        forgetDropped(cache, key);
        return false;
    }
    return true;
}

// Forgets the remembered entries that `match` picks, a bounded batch per
// walk (a walk must not remove what it stands on).
template <typename Match>
void forgetMatching(BvBvpResponseCache *cache, const Match &match)
{
    struct Walk {
        const Match *match;
        uint32_t count;
        DroppedKey keys[64];
    };
    Walk walk{&match, 0, {}};
    do {
        walk.count = 0;
        bvHashForEach(
            cache->dropped,
            [](const void *key, uint32_t, void *value, uint32_t, void *user) {
                Walk *w = static_cast<Walk *>(user);
                DroppedKey k;
                zoMemcpy(&k, key, sizeof(DroppedKey));
                if ((*w->match)(k, *static_cast<const DroppedSlot *>(value))) {
                    w->keys[w->count++] = k;
                }
                return w->count < 64 ? 1 : 0;
            },
            &walk);
        for (uint32_t i = 0; i < walk.count; i++) {
            forgetDropped(cache, walk.keys[i]);
        }
    } while (walk.count == 64);
}

// Forgets the ids an owner is remembered for one by one.
void forgetOwnersIds(BvBvpResponseCache *cache, uint32_t owner)
{
    forgetMatching(cache, [owner](const DroppedKey &k, const DroppedSlot &) {
        return k.owner == owner && k.pduType != WHOLE_OWNER;
    });
}

// Forgets what has had no part since the limit.
void forgetIdleDropped(BvBvpResponseCache *cache, int64_t idleLimit)
{
    forgetMatching(cache, [idleLimit](const DroppedKey &, const DroppedSlot &slot) {
        return slot.lastPart <= idleLimit;
    });
}

// Remembers every table of an owner that is not waiting as one entry, in
// place of its ids one by one; false when that entry cannot be made.
bool rememberWhole(BvBvpResponseCache *cache, uint32_t owner, int64_t now)
{
    OwnerUsage *usage = ownerOf(cache, owner);
    if (usage == nullptr) {
        return false;
    }
    const DroppedKey key = wholeOwner(owner);
    if (usage->wholly) {
        DroppedSlot *slot = findDropped(cache, key);
        if (slot != nullptr) {
            slot->lastPart = now;
        }
    } else {
        const DroppedSlot slot{cache->nextSeq++, now};
        if (bvHashInsert(cache->dropped, &key, sizeof(key), &slot, sizeof(slot)) !=
            BV_HASH_STATUS_NO_ERRORS) {
            releaseOwner(cache, owner);
            return false;
        }
        usage->wholly = 1;
        BV_TRACE(ZO_PRINTER_ERROR,
                 "ProcessSetList: owner %08x has more dropped tables than can be remembered: "
                 "its parts that continue no waiting table are discarded\n",
                 owner);
    }
    forgetOwnersIds(cache, owner);
    return true;
}

// When the memory of dropped ids is full, the owner that gives way (is
// remembered as a whole) for a new id of `owner`: the one with the most ids
// (`owner` counted with the new one), the one whose oldest id is oldest among
// equals, and only when that is more than its share (the memory divided by
// the owners remembered for ids, and never less than one id). False when
// every owner holds no more than its share: the memory then holds one id an
// owner, so an owner is never blamed for what the others filled.
bool ownerGivingWay(BvBvpResponseCache *cache, uint32_t owner, uint32_t *who)
{
    struct Count {
        uint32_t self;
        uint64_t owners;
        uint64_t most;
    };
    const OwnerUsage *mine = findOwner(cache, owner);
    const uint32_t ownCount = (mine == nullptr ? 0 : mine->dropped) + 1;
    Count count{owner, 1, ownCount};
    bvHashForEach(
        cache->owners,
        [](const void *key, uint32_t, void *value, uint32_t, void *user) {
            Count *c = static_cast<Count *>(user);
            uint32_t k;
            zoMemcpy(&k, key, sizeof(k));
            const uint32_t ids = static_cast<const OwnerUsage *>(value)->dropped;
            if (k != c->self && ids > 0) {
                c->owners++;
                if (ids > c->most) {
                    c->most = ids;
                }
            }
            return 1;
        },
        &count);
    const uint64_t share = cache->maxDropped / count.owners;
    if (count.most <= (share > 0 ? share : 1)) {
        return false;
    }
    // Among the owners with the most, the oldest id names the one; the new
    // id is younger than any remembered.
    struct Oldest {
        BvBvpResponseCache *cache;
        uint32_t self;
        uint64_t most;
        uint32_t owner;
        uint64_t seq;
    };
    Oldest oldest{cache, owner, count.most, owner, UINT64_MAX};
    bvHashForEach(
        cache->dropped,
        [](const void *key, uint32_t, void *value, uint32_t, void *user) {
            Oldest *o = static_cast<Oldest *>(user);
            DroppedKey k;
            zoMemcpy(&k, key, sizeof(DroppedKey));
            const uint64_t seq = static_cast<const DroppedSlot *>(value)->seq;
            if (k.pduType == WHOLE_OWNER || seq >= o->seq) {
                return 1;
            }
            const OwnerUsage *usage = findOwner(o->cache, k.owner);
            const uint64_t ids =
                (usage == nullptr ? 0 : usage->dropped) + (k.owner == o->self ? 1 : 0);
            if (ids == o->most) {
                o->owner = k.owner;
                o->seq = seq;
            }
            return 1;
        },
        &oldest);
    *who = oldest.owner;
    return true;
}

// Remembers a dropped table so that its later parts are not taken for a new
// table; false when there is no memory for it. No id is forgotten to make
// room: when the memory is full, an owner holding more than its share of it
// is remembered as a whole instead (see ownerGivingWay). An owner already
// remembered as a whole has its ids remembered one by one as well, so that
// the tables it goes on sending are discarded to their end without keeping
// it refused as a whole.
bool rememberOne(BvBvpResponseCache *cache, uint32_t owner, uint8_t pduType, uint32_t requestId)
{
    const int64_t now = cache->clock();
    // What has had no part for the idle time is over, swept or not yet: it
    // must not count against the owners still sending when the memory is
    // judged full.
    if (cache->numDropped >= cache->maxDropped) {
        forgetIdleDropped(cache, now - static_cast<int64_t>(cache->idleSeconds));
    }
    const DroppedKey key{owner, requestId, pduType};
    OwnerUsage *usage = ownerOf(cache, owner);
    if (usage == nullptr) {
        return false;
    }
    DroppedSlot *known = findDropped(cache, key);
    if (known != nullptr) {
        known->lastPart = now;
        return true;
    }
    uint32_t who = owner;
    while (cache->numDropped >= cache->maxDropped && ownerGivingWay(cache, owner, &who)) {
        if (!rememberWhole(cache, who, now)) {
            return false;
        }
        if (who == owner) {
            return true;
        }
    }
    const DroppedSlot slot{cache->nextSeq++, now};
    if (bvHashInsert(cache->dropped, &key, sizeof(key), &slot, sizeof(slot)) !=
        BV_HASH_STATUS_NO_ERRORS) {
        return rememberWhole(cache, owner, now);
    }
    // Other owners may have left the table since: look this one up again.
    usage = findOwner(cache, owner);
    cache->numDropped++;
    if (usage != nullptr) {
        usage->dropped++;
    }
    return true;
}

void rememberDropped(BvBvpResponseCache *cache, uint32_t owner, uint8_t pduType, uint32_t requestId)
{
    if (!rememberOne(cache, owner, pduType, requestId)) {
        BV_TRACE(
            ZO_PRINTER_ERROR,
            "ProcessSetList: cannot remember the dropped table of owner %08x, type %c, id %u\n",
            owner, pduType, requestId);
        releaseOwner(cache, owner);
    }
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
    forgetIdleDropped(cache, idleLimit);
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
    cache->maxDropped = droppedFor(BVP_CACHE_MAX_TABLES);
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
    // A part without rows does not keep a table open: else an owner could
    // hold its share of the cache for ever with empty parts.
    if (rows > 0) {
        slot->lastUsed = cache->clock();
    }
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
    cache->maxDropped = droppedFor(maxTables);
    cache->maxBytes = maxBytes;
    cache->idleSeconds = idleSeconds;
    cache->lastSweep = NEVER_SWEPT;
}

int bvBvpResponseCacheOwnerRefused(BvBvpResponseCache *cache, uint32_t owner)
{
    const OwnerUsage *usage = cache == nullptr ? nullptr : findOwner(cache, owner);
    return usage != nullptr && usage->wholly ? 1 : 0;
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

// A part of a dropped table (key: its own id, or its owner as a whole): its
// rows are read past and thrown away. Its end marker ends the discarding of
// that id. An owner's refusal as a whole runs out the idle time after it
// last held more dropped ids than its share; an unfinished part discarded
// under it has its id remembered, so the rest of that table is discarded
// to its end even after the refusal has run out. Never a request.
BvBvpRequest *discardDroppedPart(BvpApiType *apiType, const uint8_t *buffer, uint32_t *offset,
                                 uint32_t argLength, BvBvpResponseCache *cache,
                                 const DroppedKey &key, uint32_t requestId, uint8_t pduType,
                                 int64_t now)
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
    const bool whole = key.pduType == WHOLE_OWNER;
    if (whole) {
        BV_TRACE(ZO_PRINTER_ERROR,
                 "ProcessSetList: discarded a part of owner %08x, type %c, id %u: it has more "
                 "dropped tables than can be remembered\n",
                 key.owner, pduType, requestId);
    } else {
        BV_TRACE(ZO_PRINTER_ERROR,
                 "ProcessSetList: discarded a part of the dropped table of owner %08x, type %c, "
                 "id %u%s\n",
                 key.owner, pduType, requestId, complete ? " (its last)" : "");
    }
    if (complete && !whole) {
        forgetDropped(cache, key);
    } else if (!complete && !whole) {
        DroppedSlot *slot = findDropped(cache, key);
        if (slot != nullptr) {
            slot->lastPart = now;
        }
    } else if (!complete) {
        // It may begin a table as well as continue one: its own id, not
        // the owner's refusal, carries it to its end, so an owner whose
        // tables come in parts is refused no longer for sending them.
        rememberDropped(cache, key.owner, pduType, requestId);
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
    const int64_t now = cache->clock();
    const DroppedKey mine{owner, requestId, pduType};
    if (remembered(cache, mine, now)) {
        return discardDroppedPart(apiType, buffer, offset, argLength, cache, mine, requestId,
                                  pduType, now);
    }
    BvBvpRequest *waiting = bvBvpResponseCacheGetObj(cache, owner, pduType, requestId);
    if (waiting == nullptr && remembered(cache, wholeOwner(owner), now)) {
        return discardDroppedPart(apiType, buffer, offset, argLength, cache, wholeOwner(owner),
                                  requestId, pduType, now);
    }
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
