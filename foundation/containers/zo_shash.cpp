/*
 * Hash table with chained buckets, mapping byte-string keys to byte-string values kept inside each
 * element behind a fixed record. An insert hashes the key, builds the element, links it at the
 * head of its chain and quadruples the bucket count when chains average four. Searches yield the
 * link that points at a match, and removal uses that link to unlink without a second walk. The
 * bucket count is a power of two; with a single bucket the head sits in the table itself and no
 * array exists. Growing replaces the array, so bucket links and iterators do not outlive an insert
 * that grows, whereas element pointers do.
 */
#include "foundation/containers/zo_shash.h"

#include <cstdio>
#include <cstring>

#include "foundation/base/func_trace.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/containers/zo_chunk_cache.h"
#include "foundation/sys/process_state.h"

namespace {

// A caller error the table can refuse: traced, and the call fails.
bool validate(bool ok, const char *expression, unsigned line)
{
    if (!ok) {
        ZO_TRACE(setLinkSupport_level, ZO_PRINTER_ERROR,
                 "Validate failed for expression (%s), at file %s, line %u\n", expression,
                 __FILE__, line);
    }
    return ok;
}

// A macro, so that the trace carries the text of the expression and the line of the call.
#define SHASH_VALIDATE(expr) validate((expr), #expr, __LINE__)

// Rounds up to a multiple of the alignment, which must be a power of two for the mask to work.
// With an alignment of 8, 13 would become 16 and 0 would stay 0.
constexpr size_t padded(size_t n)
{
    return (n + ZO_SHASH_ALIGN - 1) & ~(ZO_SHASH_ALIGN - 1);
}

unsigned char *keyBytes(ZoSHashElement *e)
{
    return reinterpret_cast<unsigned char *>(e) + ZO_SHASH_ELEMENT_FIXED;
}

// The value's position depends on keyLen, so that field must be set before this is called.
unsigned char *valueBytes(ZoSHashElement *e)
{
    return keyBytes(e) + padded(e->keyLen);
}

// Gives the address of the head slot, not the element, so callers can relink through it. nBuckets
// decides which form of the head is in use, and the two must change together.
ZoSHashElement **bucketHead(ZoSHash *t, uint32_t index)
{
    return t->nBuckets == 1 ? &t->buckets.single : &t->buckets.array[index];
}

// Smallest power of two that is not below the expected count: 5 gives 8, while 0 and 1 give 1.
uint32_t bucketCountFor(uint32_t expected)
{
    uint32_t n = 1;
    // The cap stops the shift at 2^31. One more would turn n into 0, and the loop would never end.
    while (n < expected && n < (1u << 31)) {
        n <<= 1;
    }
    return n;
}

void freeChains(ZoSHash *t)
{
    for (uint32_t i = 0; i < t->nBuckets; i++) {
        ZoSHashElement **head = bucketHead(t, i);
        ZoSHashElement *e = *head;
        while (e != nullptr) {
            // Read before the element is freed, as the link lies inside it.
            ZoSHashElement *next = e->bucketLink;
            zoSHashElementFree(e);
            e = next;
        }
        *head = nullptr;
    }
    // The buckets themselves stay, so the table can be filled again at the size it had reached.
    t->nElements = 0;
}

} // namespace

// Reads a number from a NUL-terminated key of 2 to 31 bytes, the NUL included. The key is either
// all digits, at most six, or ends in an underscore and one to five digits: "item_42" gives 42,
// "1234567" and "a12" are refused. Returns 1 on success; on 0 the output is left alone.
int zoSHashNumberHashFunc(const void *key, unsigned keyLen, uint32_t *number)
{
    BV_TRACE_FUNCTION("set", "zoSHashNumberHashFunc");
    const auto *k = static_cast<const unsigned char *>(key);
    // The length test comes first, so an empty key, whose pointer may be null, is not read.
    if (keyLen < 2 || keyLen > 31 || k[keyLen - 1] != '\0') {
        return 0;
    }
    // The longest run of digits that ends just before the NUL.
    int i = static_cast<int>(keyLen) - 2;
    unsigned digits = 0;
    while (i >= 0 && k[i] >= '0' && k[i] <= '9') {
        digits++;
        i--;
    }
    const bool wholeKey = digits == keyLen - 1 && digits <= 6;
    // The scan has left i on the byte before the digits, or at -1 when the whole key is digits.
    const bool afterUnderscore = digits >= 1 && digits <= 5 && i >= 0 && k[i] == '_';
    if (!wholeKey && !afterUnderscore) {
        return 0;
    }
    uint32_t value = 0;
    // Starts at the first digit. Six digits at most keep the value below 1,000,000, so it cannot
    // overflow.
    for (unsigned j = keyLen - 1 - digits; j < keyLen - 1; j++) {
        value = value * 10 + (k[j] - '0');
    }
    if (number != nullptr) {
        *number = value;
    }
    return 1;
}

// Maps a key to a bucket index. Numbered keys use their number directly, so "x_5" and "x_6" fall
// in neighbouring buckets of a large enough table, while "a_5" and "b_5" share one. The mask works
// as a remainder only because nBuckets is a power of two.
uint32_t zoSHashHashfunc(const void *key, unsigned keyLen, uint32_t nBuckets)
{
    BV_TRACE_FUNCTION("set", "zoSHashHashfunc");
    if (nBuckets == 1) {
        return 0;
    }
    uint32_t number;
    if (zoSHashNumberHashFunc(key, keyLen, &number)) {
        return number & (nBuckets - 1);
    }
    const auto *k = static_cast<const unsigned char *>(key);
    // Only the first 64 bytes count. Longer keys with the same 64-byte start can land in one
    // bucket and are told apart by the full comparison.
    const unsigned len = keyLen < 64 ? keyLen : 64;
    uint32_t h = 0;
    unsigned i = 0;
    for (; i + 4 <= len; i += 4) {
        // Assembled byte by byte, so unaligned keys hash as aligned ones do.
        const uint32_t w = k[i] | (uint32_t)k[i + 1] << 8 | (uint32_t)k[i + 2] << 16 |
                           (uint32_t)k[i + 3] << 24;
        h ^= w ^ (w << 7) ^ (w >> 5);
    }
    for (; i < len; i++) {
        h ^= (uint32_t)k[i] * 65537u;
    }
    // The fold shifts the signed value: upper bits come from the sign.
    const uint32_t fold = static_cast<uint32_t>(static_cast<int32_t>(h) >> 16);
    // For h = 0x80010003 the fold is 0xFFFF8001 and the xor 0x7FFE8002, which is bucket 2 of 8.
    // The sign bits reach the index only with more than 65,536 buckets.
    return (h ^ fold) & (nBuckets - 1);
}

// The size handed back is worked out again from the stored lengths and must equal what newElement
// asked for, so neither length may change during the element's life.
void zoSHashElementFree(ZoSHashElement *element)
{
    if (element != nullptr) {
        zoChunkFree(element, ZO_SHASH_ELEMENT_FIXED + padded(element->keyLen) +
                                 padded(element->valueLen));
    }
}

// Leaves the table's fields as they were, so the caller must reset them before the table is used
// again.
void zoSHashFreeBuckets(ZoSHash *table)
{
    if (table->nBuckets > 1) {
        zoChunkFree(table->buckets.array, table->nBuckets * sizeof(ZoSHashElement *));
    }
}

// Sets up a table in storage the caller owns. Whatever the storage held is wiped without being
// freed, so a table with elements must be emptied first. On failure NULL is returned and nBuckets
// stays 0.
ZoSHash *zoSHashInit(ZoSHash *storage, uint32_t expectedElements)
{
    BV_TRACE_FUNCTION("set", "zoSHashInit");
    memset(storage, 0, sizeof *storage);
    const uint32_t n = bucketCountFor(expectedElements);
    if (n > 1) {
        auto **array = static_cast<ZoSHashElement **>(zoChunkCalloc(n * sizeof(ZoSHashElement *)));
        if (array == nullptr) {
            ZO_TRACE(setLinkSupport_level, ZO_PRINTER_ERROR, "zoCalloc(%zu, %u) failed\n",
                     sizeof(ZoSHashElement *), n);
            return nullptr;
        }
        storage->buckets.array = array;
    }
    storage->nBuckets = n;
    return storage;
}

// Heap form of the set-up, to be released with zoSHashDestruct. If the buckets cannot be had, the
// table record is freed again and NULL returned.
ZoSHash *zoSHashConstruct(uint32_t expectedElements)
{
    BV_TRACE_FUNCTION("set", "zoSHashConstruct");
    auto *t = static_cast<ZoSHash *>(bvMalloc(sizeof(ZoSHash)));
    if (t == nullptr) {
        ZO_TRACE(setLinkSupport_level, ZO_PRINTER_ERROR, "zoMalloc(%zu) failed\n",
                 sizeof(ZoSHash));
        return nullptr;
    }
    if (zoSHashInit(t, expectedElements) == nullptr) {
        bvFree(t);
        return nullptr;
    }
    return t;
}

// Counterpart of zoSHashInit: frees the contents but not the table record. The chains go first
// because they are reached through the bucket array.
void zoSHashDestructAllElements(ZoSHash *table)
{
    BV_TRACE_FUNCTION("set", "zoSHashDestructAllElements");
    if (table == nullptr) {
        return;
    }
    freeChains(table);
    zoSHashFreeBuckets(table);
    // Left as an empty one-bucket table, so a stray use finds nothing.
    table->buckets.single = nullptr;
    table->nBuckets = 1;
}

// Also frees the record with bvFree, so it fits tables from zoSHashConstruct, not storage passed
// to zoSHashInit.
void zoSHashDestruct(ZoSHash *table)
{
    BV_TRACE_FUNCTION("set", "zoSHashDestruct");
    if (table == nullptr) {
        return;
    }
    zoSHashDestructAllElements(table);
    bvFree(table);
}

void zoSHashDeleteAll(ZoSHash *table)
{
    BV_TRACE_FUNCTION("set", "zoSHashDeleteAll");
    if (table != nullptr) {
        freeChains(table);
    }
}

// Quadruples the bucket count and relinks the existing elements without copying them. Returns -1
// with the table unchanged when it is too large already or memory runs out.
int zoSHashRehash(ZoSHash *table)
{
    BV_TRACE_FUNCTION("set", "zoSHashRehash");
    const uint32_t oldN = table->nBuckets;
    // 2^29 buckets can still grow to 2^31; four times 2^30 would wrap to 0 in 32 bits.
    if (oldN > (1u << 29)) {
        return -1;
    }
    const uint32_t newN = oldN * 4;
    auto **array = static_cast<ZoSHashElement **>(zoChunkCalloc(newN * sizeof(ZoSHashElement *)));
    if (array == nullptr) {
        // The table keeps its old buckets: longer chains, nothing lost.
        ZO_TRACE(setLinkSupport_level, ZO_PRINTER_ERROR, "zoCalloc(%zu, %u) failed\n",
                 sizeof(ZoSHashElement *), newN);
        return -1;
    }
    for (uint32_t i = 0; i < oldN; i++) {
        // Each chain is reversed first, so that relinking at the new heads
        // keeps equal keys newest first: Find must still return the most
        // recent one after the table has grown.
        ZoSHashElement *reversed = nullptr;
        for (ZoSHashElement *e = *bucketHead(table, i); e != nullptr;) {
            ZoSHashElement *next = e->bucketLink;
            e->bucketLink = reversed;
            reversed = e;
            e = next;
        }
        // A chain C, B, A with C newest has become A, B, C. Pushing these in turn at a new head
        // gives C, B, A again.
        ZoSHashElement *e = reversed;
        while (e != nullptr) {
            ZoSHashElement *next = e->bucketLink;
            // The hash is not stored in the element, so it is computed again for the new count.
            const uint32_t b = zoSHashHashfunc(keyBytes(e), e->keyLen, newN);
            e->bucketLink = array[b];
            array[b] = e;
            e = next;
        }
    }
    if (oldN > 1) {
        // Poisoned before it goes, so a stale head is caught at once.
        memset(table->buckets.array, 0xFF, oldN * sizeof(ZoSHashElement *));
        zoChunkFree(table->buckets.array, oldN * sizeof(ZoSHashElement *));
    }
    // Switched only now: during the loop bucketHead still needed the old count and the old heads.
    table->buckets.array = array;
    table->nBuckets = newN;
    return 0;
}

namespace {

// The checks and the allocation shared by the two ways of inserting; NULL
// (traced) when the element cannot be made.
ZoSHashElement *newElement(ZoSHash *table, const void *key, unsigned keyLen, const void *value,
                           unsigned valueLen)
{
    // Stops at the first check that fails, so one trace names the cause. The length limits matter
    // because both lengths are stored in 16 bits.
    if (!SHASH_VALIDATE(table != nullptr) || !SHASH_VALIDATE(keyLen <= ZO_SHASH_MAX_LEN) ||
        !SHASH_VALIDATE(valueLen <= ZO_SHASH_MAX_LEN) ||
        !SHASH_VALIDATE(key != nullptr || keyLen == 0)) {
        return nullptr;
    }
    const size_t size = ZO_SHASH_ELEMENT_FIXED + padded(keyLen) + padded(valueLen);
    auto *e = static_cast<ZoSHashElement *>(zoChunkCalloc(size));
    if (e == nullptr) {
        ZO_TRACE(setLinkSupport_level, ZO_PRINTER_ERROR, "zoSZAlloc(%zu) failed\n", size);
        return nullptr;
    }
    // Both lengths are set before the copies, since valueBytes finds its place from keyLen.
    e->keyLen = static_cast<uint16_t>(keyLen);
    e->valueLen = static_cast<uint16_t>(valueLen);
    if (keyLen > 0) {
        memcpy(keyBytes(e), key, keyLen);
    }
    // A null value with a length reserves the room without copying, and the caller can fill it
    // through the returned element.
    if (value != nullptr && valueLen > 0) {
        memcpy(valueBytes(e), value, valueLen);
    }
    return e;
}

// Puts the element at the head of its bucket and grows the table when the
// chains have become long.
void linkAtHead(ZoSHash *table, ZoSHashElement **head, ZoSHashElement *e)
{
    e->bucketLink = *head;
    *head = e;
    table->nElements++;
    // Four or more per bucket, without a division on every insert.
    if (table->nElements >= 4ull * table->nBuckets) {
        // The result can be ignored: after a failure the element is still linked, and the next
        // insert tries again. After a success `head` points into the freed array and must not be
        // used.
        zoSHashRehash(table);
    }
}

bool keyEquals(ZoSHashElement *e, const void *key, unsigned keyLen)
{
    // Lengths are compared first, so memcmp stays within both keys. Empty keys skip it, as their
    // pointer may be null.
    return e->keyLen == keyLen && (keyLen == 0 || memcmp(keyBytes(e), key, keyLen) == 0);
}

} // namespace

// Does not look for an equal key. A duplicate is put in front and hides the older entry until it
// is deleted.
ZoSHashElement *zoSHashInsert_i(ZoSHash *table, const void *key, unsigned keyLen,
                                const void *value, unsigned valueLen)
{
    BV_TRACE_FUNCTION("set", "zoSHashInsert_i");
    ZoSHashElement *e = newElement(table, key, keyLen, value, valueLen);
    if (e == nullptr) {
        return nullptr;
    }
    // The table is first read here, after newElement has refused a null one.
    linkAtHead(table, bucketHead(table, zoSHashHashfunc(key, keyLen, table->nBuckets)), e);
    return e;
}

// Returns the newest element with this key, or adds one. When the key exists the given value is
// ignored and *inserted stays 0; NULL means an error, not a miss.
ZoSHashElement *zoSHashFindOrInsert_i(ZoSHash *table, const void *key, unsigned keyLen,
                                      const void *value, unsigned valueLen, int *inserted)
{
    BV_TRACE_FUNCTION("set", "zoSHashFindOrInsert_i");
    *inserted = 0;
    if (!SHASH_VALIDATE(table != nullptr) || !SHASH_VALIDATE(keyLen <= ZO_SHASH_MAX_LEN) ||
        !SHASH_VALIDATE(key != nullptr || keyLen == 0)) {
        return nullptr;
    }
    // One hash serves the search and the insert: the table does not change
    // between them.
    ZoSHashElement **head = bucketHead(table, zoSHashHashfunc(key, keyLen, table->nBuckets));
    for (ZoSHashElement *e = *head; e != nullptr; e = e->bucketLink) {
        if (keyEquals(e, key, keyLen)) {
            return e;
        }
    }
    // The value length is checked only in here, so a value that is too long is refused just when
    // the key is absent.
    ZoSHashElement *e = newElement(table, key, keyLen, value, valueLen);
    if (e == nullptr) {
        return nullptr;
    }
    linkAtHead(table, head, e);
    *inserted = 1;
    return e;
}

int zoSHashInsert(ZoSHash *table, const void *key, unsigned keyLen, const void *value,
                  unsigned valueLen)
{
    return zoSHashInsert_i(table, key, keyLen, value, valueLen) != nullptr ? 0 : -1;
}

// Returns the address of the pointer that leads to the match: the bucket head or the previous
// element's link. On a miss it is the null link at the chain's end, so the result itself is never
// null. Callers check the table and key length beforehand.
ZoSHashElement **_zoSHashFind_i(ZoSHash *table, const void *key, unsigned keyLen)
{
    BV_TRACE_FUNCTION("set", "_zoSHashFind_i");
    ZoSHashElement **link = bucketHead(table, zoSHashHashfunc(key, keyLen, table->nBuckets));
    while (*link != nullptr) {
        ZoSHashElement *e = *link;
        if (keyEquals(e, key, keyLen)) {
            break;
        }
        link = &e->bucketLink;
    }
    return link;
}

ZoSHashElement *zoSHashFind_i(ZoSHash *table, const void *key, unsigned keyLen)
{
    BV_TRACE_FUNCTION("set", "zoSHashFind_i");
    // No stored key can be longer than the limit, so such a key is simply a miss, without a trace.
    if (table == nullptr || keyLen > ZO_SHASH_MAX_LEN) {
        return nullptr;
    }
    return *_zoSHashFind_i(table, key, keyLen);
}

// Any output may be null. The pointers lead into the element itself and die with it.
void zoSHashElementGet(ZoSHashElement *element, void **key, unsigned *keyLen, void **value,
                       unsigned *valueLen)
{
    if (key != nullptr) {
        *key = keyBytes(element);
    }
    if (keyLen != nullptr) {
        *keyLen = element->keyLen;
    }
    if (value != nullptr) {
        *value = valueBytes(element);
    }
    if (valueLen != nullptr) {
        *valueLen = element->valueLen;
    }
}

// On a miss the outputs are left as they were.
int zoSHashFind(ZoSHash *table, const void *key, unsigned keyLen, void **value,
                unsigned *valueLen)
{
    ZoSHashElement *e = zoSHashFind_i(table, key, keyLen);
    if (e == nullptr) {
        return -1;
    }
    zoSHashElementGet(e, nullptr, nullptr, value, valueLen);
    return 0;
}

// Takes the element behind the link out of the table, shows it to the callback, then frees it. The
// link must come from a search with no table change since.
int zoSHashCallFunc_i(ZoSHash *table, ZoSHashElement **link, ZoSHashElementFn fn, void *user)
{
    BV_TRACE_FUNCTION("set", "zoSHashCallFunc_i");
    if (link == nullptr || *link == nullptr) {
        ZO_TRACE(setLinkSupport_level, ZO_PRINTER_ERROR, "corrupted bucket %lx\n",
                 (unsigned long)(uintptr_t)link);
        return -1;
    }
    ZoSHashElement *e = *link;
    *link = e->bucketLink;
    table->nElements--;
    if (fn != nullptr) {
        // By now the element is out of the chain and the count, so a search from the callback does
        // not meet it. The callback must neither free it nor keep pointers into it.
        fn(e, user);
    }
    zoSHashElementFree(e);
    return 0;
}

int zoSHashDelete_i(ZoSHash *table, ZoSHashElement **link)
{
    BV_TRACE_FUNCTION("set", "zoSHashDelete_i");
    return zoSHashCallFunc_i(table, link, nullptr, nullptr);
}

// Acts on the newest of several equal keys. After inserting k=1 and then k=2, removing k once
// leaves k=1 to be found.
int zoSHashCallFunc(ZoSHash *table, const void *key, unsigned keyLen, ZoSHashElementFn fn,
                    void *user)
{
    BV_TRACE_FUNCTION("set", "zoSHashCallFunc");
    if (table == nullptr || keyLen > ZO_SHASH_MAX_LEN) {
        return -1;
    }
    ZoSHashElement **link = _zoSHashFind_i(table, key, keyLen);
    if (*link == nullptr) {
        return -1;
    }
    return zoSHashCallFunc_i(table, link, fn, user);
}

int zoSHashDelete(ZoSHash *table, const void *key, unsigned keyLen)
{
    BV_TRACE_FUNCTION("set", "zoSHashDelete");
    return zoSHashCallFunc(table, key, keyLen, nullptr, nullptr);
}

void zoSHashForEach(ZoSHash *table, ZoSHashForEachFn fn, void *user)
{
    BV_TRACE_FUNCTION("set", "zoSHashForEach");
    if (table == nullptr || fn == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < table->nBuckets; i++) {
        for (ZoSHashElement *e = *bucketHead(table, i); e != nullptr;) {
            // Taken before the call, so the callback may delete the element it is shown. Deleting
            // the next one, or an insert that grows the table, would upset the walk.
            ZoSHashElement *next = e->bucketLink;
            fn(valueBytes(e), e->valueLen, user);
            e = next;
        }
    }
}

uint32_t zoSHashNElements(ZoSHash *table)
{
    return table != nullptr ? table->nElements : 0;
}

namespace {

// Moves the iterator from `bucket` onward to the first element it finds.
void iterSettle(ZoSHashIter *it, uint32_t index)
{
    ZoSHash *t = it->table;
    // An index equal to nBuckets is allowed and leads straight to the end state below.
    for (; index < t->nBuckets; index++) {
        ZoSHashElement **head = bucketHead(t, index);
        if (*head != nullptr) {
            it->bucket = head;
            it->current = *head;
            return;
        }
    }
    it->bucket = nullptr;
    it->current = nullptr;
}

uint32_t bucketIndex(ZoSHash *t, ZoSHashElement **head)
{
    // With one bucket the head lies in the table and not in an array, so the subtraction would
    // have no meaning.
    return t->nBuckets == 1 ? 0 : static_cast<uint32_t>(head - t->buckets.array);
}

} // namespace

// The iterator stands on the first element from the start. A null table gives one that ends at
// once, so NULL means only that memory ran out.
ZoSHashIter *zoSHashIterConstruct(ZoSHash *table)
{
    BV_TRACE_FUNCTION("set", "zoSHashIterConstruct");
    auto *it = static_cast<ZoSHashIter *>(bvMalloc(sizeof(ZoSHashIter)));
    if (it == nullptr) {
        ZO_TRACE(setLinkSupport_level, ZO_PRINTER_ERROR, "zoMalloc(%zu) failed\n",
                 sizeof(ZoSHashIter));
        return nullptr;
    }
    it->table = table;
    it->current = nullptr;
    it->bucket = nullptr;
    if (table != nullptr) {
        iterSettle(it, 0);
    }
    return it;
}

// Hands out the current element and moves on before returning. The element just returned may thus
// be deleted, but not the one after it, and the table must not grow meanwhile. At the end it
// returns -1 and leaves the outputs alone.
int zoSHashIterNext(ZoSHashIter *iter, void **key, unsigned *keyLen, void **value,
                    unsigned *valueLen)
{
    BV_TRACE_FUNCTION("set", "zoSHashIterNext");
    if (iter == nullptr || iter->table == nullptr || iter->current == nullptr) {
        return -1;
    }
    ZoSHashElement *e = iter->current;
    zoSHashElementGet(e, key, keyLen, value, valueLen);
    if (e->bucketLink != nullptr) {
        iter->current = e->bucketLink;
    } else {
        iterSettle(iter, bucketIndex(iter->table, iter->bucket) + 1);
    }
    return 0;
}

void zoSHashIterDestruct(ZoSHashIter *iter)
{
    BV_TRACE_FUNCTION("set", "zoSHashIterDestruct");
    bvFree(iter);
}

void zoSHashDebug(ZoSHash *table)
{
    zoPrintf("hash %lx:\n", (unsigned long)(uintptr_t)table);
    if (table == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < table->nBuckets; i++) {
        for (ZoSHashElement *e = *bucketHead(table, i); e != nullptr; e = e->bucketLink) {
            // Only 4-byte keys and values are shown, byte by byte as stored, so on a little-endian
            // machine an integer 1 prints as 01000000.
            if (e->keyLen == 4 && e->valueLen == 4) {
                const unsigned char *k = keyBytes(e);
                const unsigned char *v = valueBytes(e);
                zoPrintf("  elp %lx: key=%02x%02x%02x%02x, val=%02x%02x%02x%02x\n",
                       (unsigned long)(uintptr_t)e, k[0], k[1], k[2], k[3], v[0], v[1], v[2],
                       v[3]);
            } else {
                zoPrintf("  elp %lx: ksz or vsz != 4!\n", (unsigned long)(uintptr_t)e);
            }
        }
    }
}

void zoSHashPrintBuckets(ZoSHash *table)
{
    if (table == nullptr) {
        return;
    }
    ZO_TRACE(setLinkSupport_level, ZO_PRINTER_NOTICE, "Simplehash has %d elements and %d buckets.\n",
             (int)table->nElements, (int)table->nBuckets);
    int empty = 0;
    int crowded = 0;
    int longest = 0;
    for (uint32_t i = 0; i < table->nBuckets; i++) {
        int len = 0;
        for (ZoSHashElement *e = *bucketHead(table, i); e != nullptr; e = e->bucketLink) {
            len++;
        }
        if (len == 0) {
            empty++;
        }
        // Growth aims at fewer than four elements per bucket on average, so more than eight points
        // to uneven hashing or to growth that failed.
        if (len > 8) {
            crowded++;
            ZO_TRACE(setLinkSupport_level, ZO_PRINTER_NOTICE, "bucket[%d] = %d\n", (int)i, len);
        }
        if (len > longest) {
            longest = len;
        }
    }
    ZO_TRACE(setLinkSupport_level, ZO_PRINTER_NOTICE,
             "SimpleHash has %d buckets with zero elements.\n", empty);
    ZO_TRACE(setLinkSupport_level, ZO_PRINTER_NOTICE,
             "SimpleHash has %d buckets that have too many elements (>8). \n", crowded);
    ZO_TRACE(setLinkSupport_level, ZO_PRINTER_NOTICE, "Max elements in a bucket is %d\n", longest);
    ZO_TRACE(setLinkSupport_level, ZO_PRINTER_NOTICE, "End.\n");
}

// Gives the address n bytes before the element's padded end. With an alignment of 8, a 16-byte
// value and n = 16 it would be the value's start; for other lengths n must include the padding.
// The range of n is not checked.
void *getOHashElementPointer(ZoSHashElement *element, unsigned n)
{
    return reinterpret_cast<unsigned char *>(element) + ZO_SHASH_ELEMENT_FIXED +
           padded(element->keyLen) + padded(element->valueLen) - n;
}
