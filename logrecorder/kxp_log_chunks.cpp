/*
 * Joins log batches that arrive split into chunks and appends their records to the open log
 * database day. The handler checks a chunk's header, records a batch that fits in one chunk
 * straight from the input, and otherwise gathers the chunks in a hash table keyed by device,
 * domain and message id until the last byte is in. Each pending entry owns a heap key and a heap
 * buffer, and a shared byte counter follows what the buffers take. Three limits hold the table
 * down: an age limit, a message limit per device, and a total byte bound shared among devices.
 * They are applied while chunks are being handled, so entries can go away between two chunks of
 * the same message.
 */
#include "logrecorder/kxp_log_chunks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_types.h"
#include "logdb/bv_log_db_append.h"
#include "logdb/bv_log_to_str.h"
#include "logrecorder/log_recorder_handler.h"

#define LR_TRACE(level, ...) ZO_TRACE(logRecorderLinkSupport_level, level, __VA_ARGS__)
// Only traces; it does not leave the function, so each use needs its own return after it. The line
// number traced is that of the use, not of this macro.
#define KXP_VALIDATE_FAILED(expr)                                                                  \
    LR_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n", expr, \
             __FILE__, static_cast<unsigned>(__LINE__))

namespace {

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters:
// bytes 00 00 01 02 give 258. The casts come before the shifts because a plain uint8_t would be
// promoted to int, and a top byte of 0x80 or more would then be shifted into the sign bit.
uint32_t loadBe32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

struct KxpKey {
    uint32_t deviceId;
    uint32_t domainId;
    uint32_t messageId;
};

// Packs the three ids at byte offsets 0, 4 and 8 in host byte order, which is enough for a key
// that lives in memory only. readKey must keep the same layout.
void makeKey(uint8_t out[KXP_KEY_LEN], uint32_t deviceId, uint32_t domainId, uint32_t messageId)
{
    memcpy(out, &deviceId, 4);
    memcpy(out + 4, &domainId, 4);
    memcpy(out + 8, &messageId, 4);
}

// Copies with memcpy since a key is a plain byte array with no promised alignment for uint32_t.
KxpKey readKey(const void *key)
{
    KxpKey k;
    memcpy(&k.deviceId, key, 4);
    memcpy(&k.domainId, static_cast<const uint8_t *>(key) + 4, 4);
    memcpy(&k.messageId, static_cast<const uint8_t *>(key) + 8, 4);
    return k;
}

// Sum of totalSize + 4 over the live chunk buffers. newData adds and kxpLogDataFree subtracts the
// same amount, so totalSize must not change while a buffer lives.
std::atomic<size_t> pendingBytes{0};

// Returns a zeroed entry with room for totalSize bytes, or null with nothing left allocated. The
// caller owns it until a hash insert or value reset succeeds.
KxpLogData *newData(uint32_t totalSize)
{
    auto *d = static_cast<KxpLogData *>(bvCalloc(1, sizeof(KxpLogData)));
    if (d == nullptr) {
        return nullptr;
    }
    d->buffer = static_cast<uint8_t *>(bvMalloc(static_cast<size_t>(totalSize) + 4));
    if (d->buffer == nullptr) {
        bvFree(d);
        return nullptr;
    }
    pendingBytes += static_cast<size_t>(totalSize) + 4;
    const uintptr_t at = reinterpret_cast<uintptr_t>(d->buffer);
    // Moves message up to the next 4-byte boundary: an address ending in binary 01 moves by 3, an
    // aligned one by 0. At most 3 of the 4 extra bytes are used, so totalSize bytes still fit.
    // Free buffer, not message.
    d->message = d->buffer + ((4 - (at & 3)) & 3);
    d->totalSize = totalSize;
    return d;
}

// Finds the element of key, or NULL.
ZoHashElement *findElement(ZoHash *hash, const uint8_t *key)
{
    return zoHashGetFirstElementWithKey(hash, key);
}

// Input and results of one pass of scanElement. Keys are copied out because the removals are done
// after the walk, not during it, and removing an entry frees the stored key.
struct ScanState {
    uint32_t deviceId;
    uint32_t domainId;
    uint32_t count;
    bool haveOldest;
    uint8_t oldestKey[KXP_KEY_LEN];
    uint32_t oldestTime;
    uint32_t now;
    uint32_t expiredCount;
    uint8_t expired[64][KXP_KEY_LEN];
};

// Does two jobs in one walk: gathers up to 64 expired keys, and counts the messages of the chosen
// device while remembering its oldest. An entry without data counts as last touched at time 0.
void scanElement(void *key, void *value, void *user)
{
    auto *s = static_cast<ScanState *>(user);
    const KxpKey k = readKey(key);
    const auto *d = static_cast<const KxpLogData *>(value);
    const uint32_t t = d != nullptr ? d->lastChunkTime : 0;
    // The now >= t test is needed because the subtraction is unsigned: with now 5 and t 6 it wraps
    // to 4294967295 and would look long expired.
    if (s->now - t >= KXP_PENDING_TIMEOUT_SECS && s->now >= t && s->expiredCount < 64) {
        memcpy(s->expired[s->expiredCount++], key, KXP_KEY_LEN);
    }
    if (k.deviceId == s->deviceId && k.domainId == s->domainId) {
        s->count++;
        if (!s->haveOldest || t < s->oldestTime) {
            s->haveOldest = true;
            s->oldestTime = t;
            memcpy(s->oldestKey, key, KXP_KEY_LEN);
        }
    }
}

// Looks the key up afresh, so a key whose entry is already gone is simply ignored. The key passed
// in must be a copy, not the one stored in the hash, which is freed here.
void removeKey(ZoHash *hash, const uint8_t *key)
{
    ZoHashElement *e = findElement(hash, key);
    if (e != nullptr) {
        cleanupKxpMsgHash(hash, e);
    }
}

// Makes room for one more unfinished message of the device.
void boundPending(ZoHash *hash, uint32_t deviceId, uint32_t domainId)
{
    ScanState s{};
    s.deviceId = deviceId;
    s.domainId = domainId;
    s.now = 0; // no expiry here
    // Starting with a full list keeps scanElement from writing any expired key, leaving just the
    // count and the oldest message.
    s.expiredCount = 64;
    zoHashForEach(hash, scanElement, &s);
    if (s.count >= KXP_MAX_PENDING_PER_DEVICE && s.haveOldest) {
        const KxpKey k = readKey(s.oldestKey);
        LR_TRACE(ZO_PRINTER_ERROR,
                 "device %u.%u has %u unfinished chunked messages, dropping messageId=%u\n",
                 static_cast<unsigned>(domainId), static_cast<unsigned>(deviceId),
                 static_cast<unsigned>(s.count), static_cast<unsigned>(k.messageId));
        removeKey(hash, s.oldestKey);
    }
}

// One unfinished message as the fair-share pass sees it.
struct PendingEntry {
    uint32_t domainId;
    uint32_t deviceId;
    uint32_t lastChunkTime;
    uint32_t messageId;
    size_t bytes;
    // A copy, since the key in the hash is freed when the entry is removed, while the sorted list
    // is still in use.
    uint8_t key[KXP_KEY_LEN];
};

struct PendingList {
    PendingEntry *entries;
    uint32_t count;
    uint32_t capacity;
};

// The capacity test keeps the walk inside the array, which was sized from the element count taken
// before it. Entries without data hold no buffer and are left out.
void collectPending(void *key, void *value, void *user)
{
    auto *l = static_cast<PendingList *>(user);
    const auto *d = static_cast<const KxpLogData *>(value);
    if (l->count >= l->capacity || d == nullptr) {
        return;
    }
    PendingEntry &e = l->entries[l->count++];
    const KxpKey k = readKey(key);
    e.domainId = k.domainId;
    e.deviceId = k.deviceId;
    e.messageId = k.messageId;
    e.lastChunkTime = d->lastChunkTime;
    e.bytes = d->buffer != nullptr ? static_cast<size_t>(d->totalSize) + 4 : 0;
    memcpy(e.key, key, KXP_KEY_LEN);
}

// By device, and within a device oldest first.
int comparePending(const void *a, const void *b)
{
    // Compares instead of subtracting, as a difference of unsigned values could wrap and give the
    // wrong sign. The key settles equal times, so the order does not depend on qsort, which is not
    // stable.
    const auto *x = static_cast<const PendingEntry *>(a);
    const auto *y = static_cast<const PendingEntry *>(b);
    if (x->domainId != y->domainId) {
        return x->domainId < y->domainId ? -1 : 1;
    }
    if (x->deviceId != y->deviceId) {
        return x->deviceId < y->deviceId ? -1 : 1;
    }
    if (x->lastChunkTime != y->lastChunkTime) {
        return x->lastChunkTime < y->lastChunkTime ? -1 : 1;
    }
    return memcmp(x->key, y->key, KXP_KEY_LEN);
}

// Makes room under the byte bound for a new unfinished message of need
// bytes of the device. When all devices together would pass the bound, the
// bound is shared out evenly among the devices with unfinished messages
// (the asking one included), and every device holding more than its share
// (the asking one counting its new message) gives up its oldest messages
// until it does not. Whatever one device keeps alive, the others thus
// always find room. false when the message still does not fit.
bool makeRoom(ZoHash *hash, uint32_t deviceId, uint32_t domainId, size_t need)
{
    // The common case: nothing is scanned or dropped while the new buffer still fits under the
    // bound.
    if (pendingBytes.load() + need <= KXP_MAX_PENDING_BYTES) {
        return true;
    }
    PendingList l{};
    l.capacity = zoHashNumElements(hash);
    // With no entries in the hash there is nothing to give up, so the message cannot be made to
    // fit.
    if (l.capacity == 0) {
        return false;
    }
    l.entries = static_cast<PendingEntry *>(bvCalloc(l.capacity, sizeof(PendingEntry)));
    if (l.entries == nullptr) {
        return false;
    }
    zoHashForEach(hash, collectPending, &l);
    qsort(l.entries, l.count, sizeof(PendingEntry), comparePending);
    // Starts at 1 so that the asking device has a share even when it has no unfinished message
    // yet; the loop below counts only the others. Sorting has put the entries of a device side by
    // side, so a change from the previous entry marks a new device.
    size_t devices = 1; // the asking device
    for (uint32_t i = 0; i < l.count; i++) {
        const PendingEntry &e = l.entries[i];
        const bool first = i == 0 || e.domainId != l.entries[i - 1].domainId ||
                           e.deviceId != l.entries[i - 1].deviceId;
        if (!first) {
            continue;
        }
        if (e.domainId != domainId || e.deviceId != deviceId) {
            devices++;
        }
    }
    const size_t share = KXP_MAX_PENDING_BYTES / devices;
    uint32_t start = 0;
    // Each round handles one device, the entries from start up to but not including end.
    while (start < l.count) {
        uint32_t end = start;
        size_t held = 0;
        while (end < l.count && l.entries[end].domainId == l.entries[start].domainId &&
               l.entries[end].deviceId == l.entries[start].deviceId) {
            held += l.entries[end].bytes;
            end++;
        }
        const PendingEntry &group = l.entries[start];
        if (group.domainId == domainId && group.deviceId == deviceId) {
            held += need;
        }
        // Suppose the bound is 1200 and three devices share it, giving 400 each. If the asking
        // device holds messages of 300 and 200 and needs 100, held is 600; dropping the older 300
        // brings it to 300 and the loop stops, keeping the 200.
        for (uint32_t i = start; i < end && held > share; i++) {
            const PendingEntry &e = l.entries[i];
            LR_TRACE(ZO_PRINTER_ERROR,
                     "device %u.%u holds %zu bytes of unfinished chunked messages, more than its share of %zu: messageId=%u dropped\n",
                     static_cast<unsigned>(e.domainId), static_cast<unsigned>(e.deviceId), held, share,
                     static_cast<unsigned>(e.messageId));
            held -= e.bytes;
            removeKey(hash, e.key);
        }
        start = end;
    }
    bvFree(l.entries);
    // Checked again because dropping may not be enough: a need larger than the share can use up
    // all of the device's own messages and still not fit.
    return pendingBytes.load() + need <= KXP_MAX_PENDING_BYTES;
}

struct BatchWalk {
    DDLogRecorder *recorder;
    const LogRecorderSource *source;
};

// Called by the batch walk for each record. It decodes the record, replaces the device identity
// inside it with that of the source, and buffers it for append to the current day. A decode result
// of -2 counts as success but appends nothing; -1 or a missing core is a failure.
int recordChunkedRecord(uint8_t *record, uint32_t length, void *user)
{
    auto *w = static_cast<BatchWalk *>(user);
    DDLogRecorder *r = w->recorder;
    BvLog log{};
    const int decoded = bvLogDecode(record, length, &log);
    if (decoded == -1 || (decoded != -2 && log.coreData == nullptr)) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed to decode logRecord\n");
        LR_TRACE(ZO_PRINTER_ERROR, "Failed to decode and record  logRecord\n");
        return ZO_FAILURE;
    }
    if (decoded == -2) {
        return ZO_SUCCESS;
    }
    // Keeps bvLogToStr from formatting every record when debug tracing is off.
    if (logRecorderLinkSupport_level.load(std::memory_order_relaxed) >= ZO_PRINTER_DEBUG) {
        LR_TRACE(ZO_PRINTER_DEBUG, "AAAA log is %s!\n", bvLogToStr(&log));
    }
    // Not null here: the check after decoding let a missing core through only together with -2,
    // and that case has returned.
    BvLogCoreData *core = log.coreData;
    bvLogCoreSet(core, BV_LOG_DEVICE_FAMILY_ENUM, 2);
    bvLogCoreSet(core, BV_LOG_DEVICE_DOMAIN_ID, w->source->domainId);
    bvLogCoreSet16(core, BV_LOG_OFF_DEVICE_RECORD_ID, static_cast<uint16_t>(w->source->deviceId));
    bvLogCoreSet(core, BV_LOG_DEVICE_DOMAIN_VER2, 0);
    if (r->day == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed (somewhere) to setup logdb day for append\n");
        return ZO_FAILURE;
    }
    BvLogDbLog entry{};
    entry.dayId = r->dayId;
    entry.recordId = 0;
    entry.timeReceived = r->timeReceived.load();
    entry.comment = "";
    entry.log = log;
    if (bvLogDbDayAppendLogBuffered(r->day, &entry) != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed to buffer log for append\n");
        return ZO_FAILURE;
    }
    logRecorderCountAppended(r, 0);
    if (logRecorderStatValue(&r->logsReceived) % 10000 == 0) {
        LR_TRACE(ZO_PRINTER_DEBUG, "Recorded Log %d\n",
                 static_cast<int>(logRecorderStatValue(&r->logsReceived)));
    }
    return ZO_SUCCESS;
}

// Walks the batch between begin and end and folds the walk's result into success or failure. A
// count mismatch gets its own trace, with the count taken from the first four bytes of the batch.
// Records already buffered before a failure are not taken back here.
int recordBatch(DDLogRecorder *r, const LogRecorderSource *source, uint8_t *begin, uint8_t *end)
{
    BatchWalk w{r, source};
    uint32_t recorded = 0;
    const int rc = logRecorderWalkDbBatch(begin, end, recordChunkedRecord, &w, &recorded);
    if (rc == ZO_SUCCESS) {
        return ZO_SUCCESS;
    }
    if (rc == LOG_RECORDER_BATCH_MISMATCH) {
        LR_TRACE(ZO_PRINTER_ERROR, "Message indicates %d logs, but %d recorded @ log %d\n",
                 static_cast<int>(loadBe32(begin)), static_cast<int>(recorded),
                 static_cast<int>(logRecorderStatValue(&r->logsReceived)));
    }
    return ZO_FAILURE;
}

// Clock value of the last expiry sweep, so that many chunks arriving at the same clock value cause
// one walk of the table and not one each.
uint32_t lastSweep = 0;

} // namespace

size_t kxpLogPendingBytes(void)
{
    return pendingBytes.load();
}

// Accepts null. The counter is reduced before the entry is freed, since the amount comes from the
// entry's own totalSize.
void kxpLogDataFree(KxpLogData *data)
{
    if (data != nullptr) {
        if (data->buffer != nullptr) {
            pendingBytes -= static_cast<size_t>(data->totalSize) + 4;
        }
        bvFree(data->buffer);
        bvFree(data);
    }
}

void kxpLogMsgHashFree(void *key, void *value)
{
    bvFree(key);
    kxpLogDataFree(static_cast<KxpLogData *>(value));
}

// Has the key, value, user shape of the walk callbacks and ignores the last argument. It frees an
// entry's memory without unlinking it, so the hash must not use its entries afterwards.
void kxpLogMsgEntryRelease(void *key, void *value, void *)
{
    kxpLogMsgHashFree(key, value);
}

// Unlinks first and frees after. If the removal fails, the key and value are left alone because
// the hash may still refer to them. On success the element must not be used again.
int cleanupKxpMsgHash(ZoHash *hash, ZoHashElement *element)
{
    void *key = nullptr;
    void *value = nullptr;
    const int rc = zoHashRemove(hash, element, &key, &value);
    if (rc == ZO_SUCCESS) {
        kxpLogMsgHashFree(key, value);
    }
    return rc;
}

// Drops entries that have gone without a new chunk for the timeout and returns how many keys it
// handled. A null hash gives 0.
uint32_t kxpLogMsgHashExpire(ZoHash *hash, uint32_t now)
{
    if (hash == nullptr) {
        return 0;
    }
    uint32_t dropped = 0;
    // A scan gathers at most 64 keys, so a full list means there may be more and the walk is
    // repeated. With 150 expired entries the rounds take 64, 64 and 22, and the third one returns
    // 150.
    for (;;) {
        ScanState s{};
        // The device ids only feed the per-device count, whose result is not used in this
        // function.
        s.deviceId = 0xFFFFFFFF;
        s.domainId = 0xFFFFFFFF;
        s.now = now;
        zoHashForEach(hash, scanElement, &s);
        for (uint32_t i = 0; i < s.expiredCount; i++) {
            const KxpKey k = readKey(s.expired[i]);
            LR_TRACE(ZO_PRINTER_ERROR,
                     "chunked message of device %u.%u, messageId=%u expired unfinished\n",
                     static_cast<unsigned>(k.domainId), static_cast<unsigned>(k.deviceId),
                     static_cast<unsigned>(k.messageId));
            removeKey(hash, s.expired[i]);
            dropped++;
        }
        if (s.expiredCount < 64) {
            return dropped;
        }
    }
}

// Takes one chunk: a header of big-endian words followed by data. Success means the chunk was
// stored or, when it completed its message, that the whole batch was recorded. Chunks of a message
// must come in order, starting at offset 0, with no gaps or repeats.
int devDaemonKxpLogMsgHandler(DDLogRecorder *r, const LogRecorderSource *source, uint8_t *begin,
                              uint8_t *end)
{
    if (r == nullptr || r->pattern != LOGRECORDERPATTERN) {
        KXP_VALIDATE_FAILED("recorder->pattern == LOGRECORDERPATTERN");
        return ZO_FAILURE;
    }
    if (source == nullptr) {
        KXP_VALIDATE_FAILED("sourceInfo!=NULL");
        return ZO_FAILURE;
    }
    ZoHash *hash = logRecorderTables.kxpLogMsgHash;
    if (hash == nullptr || begin == nullptr || end == nullptr || end < begin ||
        static_cast<size_t>(end - begin) < KXP_CHUNK_HEADER_LEN) {
        KXP_VALIDATE_FAILED("chunk header present");
        return ZO_FAILURE;
    }
    const uint32_t now = logRecorderNow();
    // Sweeping comes before the lookup below, so a chunk that arrives after its message has
    // expired finds no entry and is refused.
    if (now != lastSweep) {
        lastSweep = now;
        kxpLogMsgHashExpire(hash, now);
    }
    const uint32_t messageId = loadBe32(begin);
    const uint32_t msgLen = loadBe32(begin + 4);
    const uint32_t correlId = loadBe32(begin + 8);
    const uint32_t totalSize = loadBe32(begin + 12);
    const uint32_t byteOffset = loadBe32(begin + 16);
    // Cannot wrap, as the check above made sure the input is at least as long as the header.
    const size_t available = static_cast<size_t>(end - begin) - KXP_CHUNK_HEADER_LEN;
    uint8_t *data = begin + KXP_CHUNK_HEADER_LEN;
    LR_TRACE(ZO_PRINTER_DEBUG,
             "chunk of deviceRecordId %u, messageId=%u, correlId=%u, msgLen %u, byteOffset %u, totalSize %u, %u bytes\n",
             static_cast<unsigned>(source->deviceId), static_cast<unsigned>(messageId),
             static_cast<unsigned>(correlId), static_cast<unsigned>(msgLen),
             static_cast<unsigned>(byteOffset), static_cast<unsigned>(totalSize),
             static_cast<unsigned>(available));
    if (msgLen == 0 || totalSize == 0) {
        KXP_VALIDATE_FAILED("(msgLen != 0)&&(totalSize!=0)");
        return ZO_FAILURE;
    }
    if (totalSize < msgLen) {
        KXP_VALIDATE_FAILED("totalSize >= msgLen");
        return ZO_FAILURE;
    }
    if ((totalSize & 0x3) != 0) {
        KXP_VALIDATE_FAILED("(totalSize & 0x3)==0");
        return ZO_FAILURE;
    }
    // Bounds what a header can make this code allocate, and keeps totalSize in range before any
    // room is made for it.
    if (totalSize > KXP_MAX_TOTAL_SIZE) {
        KXP_VALIDATE_FAILED("totalSize <= KXP_MAX_TOTAL_SIZE");
        return ZO_FAILURE;
    }
    if (msgLen > available) {
        KXP_VALIDATE_FAILED("msgLen <= bytes after the header");
        return ZO_FAILURE;
    }
    // Nothing to gather, so the hash, the copy and the byte bound are all bypassed. Past this
    // point msgLen is smaller than totalSize, so a first chunk never completes a message.
    if (msgLen == totalSize) {
        LR_TRACE(ZO_PRINTER_INFO, "one chunk message log\n");
        return recordBatch(r, source, data, data + msgLen);
    }
    uint8_t key[KXP_KEY_LEN];
    makeKey(key, source->deviceId, source->domainId, messageId);
    if (byteOffset == 0) {
        // Must run before the lookup of the key: making room can drop entries of this same device,
        // even the earlier copy of this message, and an element found beforehand could then be
        // stale.
        if (!makeRoom(hash, source->deviceId, source->domainId, static_cast<size_t>(totalSize) + 4)) {
            LR_TRACE(ZO_PRINTER_ERROR,
                     "unfinished chunked messages hold %zu bytes: messageId=%u of deviceRecordId %u (%u bytes) dropped\n",
                     pendingBytes.load(), static_cast<unsigned>(messageId),
                     static_cast<unsigned>(source->deviceId), static_cast<unsigned>(totalSize));
            return ZO_FAILURE;
        }
        KxpLogData *d = newData(totalSize);
        if (d == nullptr) {
            KXP_VALIDATE_FAILED("tmpDataBuffer != NULL");
            return ZO_FAILURE;
        }
        memcpy(d->message, data, msgLen);
        d->received = msgLen;
        d->lastChunkTime = now;
        ZoHashElement *e = findElement(hash, key);
        if (e != nullptr) {
            LR_TRACE(ZO_PRINTER_DEBUG, "messageId=%u of deviceRecordId %u restarts, earlier chunks dropped\n",
                     static_cast<unsigned>(messageId), static_cast<unsigned>(source->deviceId));
            // Fetched before the reset, which puts d in its place. The old data is freed only once
            // the reset has succeeded; if it fails, the new data is freed and the old entry stays
            // as it was.
            auto *old = static_cast<KxpLogData *>(zoHashGetVal(e));
            if (zoHashResetVal(e, d) != ZO_SUCCESS) {
                LR_TRACE(ZO_PRINTER_ERROR, "zoHashResetVal failed!\n");
                kxpLogDataFree(d);
                return ZO_FAILURE;
            }
            kxpLogDataFree(old);
            return ZO_SUCCESS;
        }
        // Needed only for a new key, since a restart does not raise the device's message count.
        // The new data is not in the hash yet, so it cannot be the one dropped.
        boundPending(hash, source->deviceId, source->domainId);
        // The hash entry outlives this call, so it needs a heap key instead of the local array.
        // After a successful insert the key and data belong to the entry; until then each failure
        // path frees them here.
        auto *keyCopy = static_cast<uint8_t *>(bvMalloc(KXP_KEY_LEN));
        if (keyCopy == nullptr) {
            KXP_VALIDATE_FAILED("key_1 != NULL");
            kxpLogDataFree(d);
            return ZO_FAILURE;
        }
        memcpy(keyCopy, key, KXP_KEY_LEN);
        if (zoHashInsert(hash, keyCopy, d) != ZO_SUCCESS) {
            LR_TRACE(ZO_PRINTER_ERROR, "zoHashInser failed!\n");
            bvFree(keyCopy);
            kxpLogDataFree(d);
            return ZO_FAILURE;
        }
        LR_TRACE(ZO_PRINTER_INFO, "messageId=%u of deviceRecordId %u: first chunk of %u bytes stored\n",
                 static_cast<unsigned>(messageId), static_cast<unsigned>(source->deviceId),
                 static_cast<unsigned>(msgLen));
        return ZO_SUCCESS;
    }
    // Added as size_t so that, where it is 64 bits wide, the sum cannot wrap: offset 4294967292
    // plus length 8 would be 4 in 32 bits and pass.
    if (static_cast<size_t>(byteOffset) + msgLen > totalSize) {
        LR_TRACE(ZO_PRINTER_ERROR, "byteOffset+msglen = %d > totalSize = %d\n",
                 static_cast<int>(static_cast<size_t>(byteOffset) + msgLen), static_cast<int>(totalSize));
        KXP_VALIDATE_FAILED("0");
        return ZO_FAILURE;
    }
    ZoHashElement *e = findElement(hash, key);
    if (e == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR,
                 "key for deviceRecordId %ld, messageId=%u, is not found in the hash, drop the message with msgLen %ld,                           byteOffSet %ld, and totalSize %ld\n",
                 static_cast<long>(source->deviceId), static_cast<unsigned>(messageId),
                 static_cast<long>(msgLen), static_cast<long>(byteOffset), static_cast<long>(totalSize));
        return ZO_FAILURE;
    }
    auto *d = static_cast<KxpLogData *>(zoHashGetVal(e));
    if (d == nullptr) {
        KXP_VALIDATE_FAILED("kxpData!=NULL");
        return ZO_FAILURE;
    }
    // The offset must equal the bytes received so far. After 1000 bytes only offset 1000 is
    // accepted, and a repeat of offset 600 drops the whole message. Matching totalSize also
    // matters for memory: the bounds check above used the header's value, while the buffer was
    // sized from the first chunk's.
    if (byteOffset != d->received || totalSize != d->totalSize) {
        LR_TRACE(ZO_PRINTER_ERROR,
                 "key for deviceRecordId %ld, messageId=%u, with wrong offset = %d in the message with msgLen %ld,                           byteOffSet %ld, and totalSize %ld\n",
                 static_cast<long>(source->deviceId), static_cast<unsigned>(messageId),
                 static_cast<int>(d->received), static_cast<long>(msgLen), static_cast<long>(byteOffset),
                 static_cast<long>(totalSize));
        cleanupKxpMsgHash(hash, e);
        return ZO_FAILURE;
    }
    memcpy(d->message + byteOffset, data, msgLen);
    d->received += msgLen;
    d->lastChunkTime = now;
    if (d->received < d->totalSize) {
        return ZO_SUCCESS;
    }
    // The batch is read out of the entry's buffer, so the entry may be freed only after recording.
    // It is removed whether or not recording succeeded, so a failed batch is not kept for another
    // try.
    const int rc = recordBatch(r, source, d->message, d->message + d->totalSize);
    cleanupKxpMsgHash(hash, e);
    return rc;
}
