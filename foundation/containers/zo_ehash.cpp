/*
 * Implements a chained hash table with a fixed bucket array, used in two variants: byte keys,
 * which the table copies and owns, and 32-bit integer keys, which are stored in the key pointer
 * itself. Both share the lookup, linking and iteration code and differ in the hash and compare
 * functions set at construction and in the disposer that frees an entry. The stored data belongs
 * to the caller and is handed back on deletion or passed to a callback on destruction. Each table
 * has one built-in iterator, so walks over the same table disturb each other.
 */
#include "foundation/containers/zo_ehash.h"

#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

namespace {

using Disposer = void *(*)(ZoEhashEntry *entry);

// The number travels as a pointer value and is never dereferenced; intValue turns it back.
const void *intKey(uint32_t value)
{
    return reinterpret_cast<const void *>(static_cast<uintptr_t>(value));
}

uint32_t intValue(const void *key)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}

// The link (bucket head or an entry's next field) that holds the first entry
// whose key compares equal, or NULL.
ZoEhashEntry **position_in_chain(const void *key, int32_t keyLength, ZoEhashCompare compare,
                                 ZoEhashEntry **link)
{
    // Walking the links rather than the entries gives the caller the pointer to rewrite, so
    // unlinking needs no previous entry and treats the bucket head like any other link.
    for (; *link != nullptr; link = &(*link)->next) {
        if (compare(key, keyLength, (*link)->key, (*link)->keyLength) == 0) {
            return link;
        }
    }
    return nullptr;
}

ZoEhashEntry **lookup_internal(const ZoEhash *table, const void *key, int32_t keyLength,
                               uint32_t *bucketIndex)
{
    // The index is reported even when the key is absent, so an insert can reuse it without hashing
    // twice.
    uint32_t index = table->hash(key, keyLength, table->numBuckets);
    if (bucketIndex != nullptr) {
        *bucketIndex = index;
    }
    return position_in_chain(key, keyLength, table->compare, &table->buckets[index]);
}

ZoEhashEntry *find_hash_entry(const ZoEhash *table, const void *key, int32_t keyLength)
{
    ZoEhashEntry **link = lookup_internal(table, key, keyLength, nullptr);
    return link != nullptr ? *link : nullptr;
}

void insert_hash_entry(ZoEhash *table, ZoEhashEntry *entry, uint32_t bucketIndex)
{
    // Remembered so that extract_hash_entry can find the chain without the key.
    entry->bucketIndex = bucketIndex;
    // New entries go to the front, so a walk meets the entries of one bucket newest first.
    entry->next = table->buckets[bucketIndex];
    table->buckets[bucketIndex] = entry;
    table->numEntries++;
}

// Takes the entry held by link out of its chain. When the iterator was about
// to hand that entry out it moves on to the entry's successor, so deleting
// during a walk never leaves the iterator on freed memory.
ZoEhashEntry *unlink_hash_entry(ZoEhash *table, ZoEhashEntry **link)
{
    ZoEhashEntry *entry = *link;
    // Must happen before next is cleared below, or the rest of this chain would drop out of the
    // walk.
    if (table->iterPending == entry) {
        table->iterPending = entry->next;
    }
    *link = entry->next;
    entry->next = nullptr;
    table->numEntries--;
    return entry;
}

ZoEhashEntry *extract_hash_entry(ZoEhash *table, ZoEhashEntry *entry)
{
    for (ZoEhashEntry **link = &table->buckets[entry->bucketIndex]; *link != nullptr;
         link = &(*link)->next) {
        // Matches by address rather than by key, so the compare function isn't needed.
        if (*link == entry) {
            return unlink_hash_entry(table, link);
        }
    }
    return nullptr;
}

void reset_next_hash_entry(ZoEhash *table)
{
    // A null position stands for the first bucket, which is also the state of a freshly zeroed
    // table.
    table->iterPosition = nullptr;
    table->iterPending = nullptr;
}

ZoEhashEntry *next_hash_entry(ZoEhash *table)
{
    // iterPending is the unvisited rest of the current chain and is used up before another bucket
    // is looked at.
    if (table->iterPending != nullptr) {
        ZoEhashEntry *entry = table->iterPending;
        table->iterPending = entry->next;
        return entry;
    }
    ZoEhashEntry **end = table->buckets + table->numBuckets;
    ZoEhashEntry **position = table->iterPosition != nullptr ? table->iterPosition : table->buckets;
    while (position < end && *position == nullptr) {
        position++;
    }
    if (position == end) {
        // Parking at the end makes further calls return NULL until the iterator is reset.
        table->iterPosition = end;
        return nullptr;
    }
    // The scan resumes at the following bucket, since iterPending covers what is left of this one.
    table->iterPosition = position + 1;
    table->iterPending = (*position)->next;
    return *position;
}

// The table never grows: 65,521 buckets keep byte-key chains short without
// rehashing, and callers rely on the integer variant's bucket order.
void check_ehash_table_resize(ZoEhash *)
{
}

int free_ehash_and_contents(ZoEhash *table, ZoEhashDataFunc func, Disposer disposer)
{
    if (table == nullptr) {
        return 0;
    }
    reset_next_hash_entry(table);
    // The iterator has already stepped past the entry when it is returned, so unlinking and
    // freeing it doesn't break the loop.
    for (ZoEhashEntry *entry; (entry = next_hash_entry(table)) != nullptr;) {
        extract_hash_entry(table, entry);
        void *data = disposer(entry);
        if (func != nullptr) {
            // Runs after the entry and any copied key are gone, so the callback receives the data
            // pointer alone.
            func(data);
        }
    }
    bvFree(table->buckets);
    bvFree(table);
    return 0;
}

void *disposeByteEntry(ZoEhashEntry *entry)
{
    // Read before the entry that holds it is freed.
    void *data = entry->data;
    bvFree(entry->key);
    bvFree(entry);
    return data;
}

void *disposeIntEntry(ZoEhashEntry *entry)
{
    void *data = entry->data;
    // The key is a number, not a block, so only the entry is freed.
    bvFree(entry);
    return data;
}

// Puts a new entry for a key known to be absent into its bucket.
ZoEhashEntry *addEntry(ZoEhash *table, void *key, int32_t keyLength, void *data,
                       uint32_t bucketIndex)
{
    auto *entry = static_cast<ZoEhashEntry *>(bvCalloc(1, sizeof(ZoEhashEntry)));
    if (entry == nullptr) {
        // Nothing has been linked yet, and the key still belongs to the caller, which must release
        // it if it was allocated.
        return nullptr;
    }
    entry->data = data;
    entry->key = key;
    entry->keyLength = keyLength;
    insert_hash_entry(table, entry, bucketIndex);
    return entry;
}

void *deleteKey(ZoEhash *table, const void *key, int32_t keyLength, Disposer disposer)
{
    ZoEhashEntry **link = lookup_internal(table, key, keyLength, nullptr);
    if (link == nullptr) {
        // NULL stands for an absent key, but also comes back for an entry whose data was NULL.
        return nullptr;
    }
    return disposer(unlink_hash_entry(table, link));
}

bool validKeyLength(int32_t keyLength)
{
    // A negative length would turn into a huge size_t in the later memcmp and memcpy calls.
    if (keyLength < 0) {
        ZO_TRACE(dsLinkSupport_level, ZO_PRINTER_ERROR,
                 "Validate failed for expression (%s), at file %s, line %u\n", "keyLength >= 0",
                 __FILE__, static_cast<unsigned>(__LINE__));
        return false;
    }
    return true;
}

void *stepTo(ZoEhash *table, uint32_t n, ZoEhashEntry **found)
{
    // Starts from the first entry each time, so it ends any walk in progress and costs time in
    // proportion to n; afterwards the iterator stands just behind entry n.
    reset_next_hash_entry(table);
    ZoEhashEntry *entry = nullptr;
    // n counts from 0, so n = 0 takes one step. The 64-bit counter can pass even the largest n,
    // which a 32-bit one could not.
    for (uint64_t i = 0; i <= n; i++) {
        entry = next_hash_entry(table);
        if (entry == nullptr) {
            break;
        }
    }
    *found = entry;
    return entry != nullptr ? entry->data : nullptr;
}

}  // namespace

uint32_t hash131(const void *key, int32_t keyLength, uint32_t bucketCount)
{
    const auto *bytes = static_cast<const unsigned char *>(key);
    uint32_t h = 0;
    for (int32_t i = 0; i < keyLength; i++) {
        // Wraps modulo 2^32 on long keys. For "ab": 97 * 131 + 98 = 12805, which is also the
        // bucket when there are 65,521 of them.
        h = h * 131u + bytes[i];
    }
    return h % bucketCount;
}

uint32_t inthash131(const void *key, int32_t, uint32_t bucketCount)
{
    // Only the low byte counts, so at most 256 buckets are used: keys 5 and 261 both give 655. The
    // largest product, 255 * 131 = 33405, is below 65,521, so buckets follow the order of the low
    // byte.
    return ((intValue(key) & 0xFFu) * 131u) % bucketCount;
}

int hash_vector_compare(const void *key1, int32_t keyLength1, const void *key2,
                        int32_t keyLength2)
{
    if (keyLength1 != keyLength2) {
        // Neither -1 nor 1 expresses an order; the chain search tests for 0 alone.
        return -1;
    }
    // Two empty keys are equal without calling memcmp, so their pointers don't matter.
    return keyLength1 == 0 || memcmp(key1, key2, static_cast<size_t>(keyLength1)) == 0 ? 0 : 1;
}

int hash_int_compare(const void *key1, int32_t, const void *key2, int32_t)
{
    return intValue(key1) == intValue(key2) ? 0 : 1;
}

ZoEhash *new_hash_table(ZoEhashFunc hash, ZoEhashCompare compare)
{
    auto *table = static_cast<ZoEhash *>(bvCalloc(1, sizeof(ZoEhash)));
    if (table == nullptr) {
        return nullptr;
    }
    // Zeroed memory means empty chains, and the zeroed table above supplies the entry count and
    // iterator state.
    table->buckets =
        static_cast<ZoEhashEntry **>(bvCalloc(ZO_EHASH_NUM_BUCKETS, sizeof(ZoEhashEntry *)));
    if (table->buckets == nullptr) {
        // The half-built table is released, so a failed construction leaves nothing behind.
        bvFree(table);
        return nullptr;
    }
    table->hash = hash;
    table->compare = compare;
    table->numBuckets = ZO_EHASH_NUM_BUCKETS;
    return table;
}

ZoEhash *zoEhashConstruct(int)
{
    return new_hash_table(hash131, hash_vector_compare);
}

int zoEhashDestruct(ZoEhash *table, ZoEhashDataFunc func)
{
    return free_ehash_and_contents(table, func, disposeByteEntry);
}

void *zoEhashInsert(ZoEhash *table, const void *key, int32_t keyLength, void *data)
{
    uint32_t index = 0;
    // The length is checked before hashing. A key already present keeps its old data and the call
    // returns NULL; otherwise index now holds the bucket for addEntry.
    if (!validKeyLength(keyLength) || lookup_internal(table, key, keyLength, &index) != nullptr) {
        return nullptr;
    }
    // A zero-length key still gets a block of its own.
    void *copy = bvMalloc(keyLength > 0 ? static_cast<size_t>(keyLength) : 1);
    if (copy == nullptr) {
        return nullptr;
    }
    if (keyLength > 0) {
        memcpy(copy, key, static_cast<size_t>(keyLength));
    }
    if (addEntry(table, copy, keyLength, data, index) == nullptr) {
        // The copy belongs to the table only once an entry holds it.
        bvFree(copy);
        return nullptr;
    }
    check_ehash_table_resize(table);
    // Success is reported by the data pointer itself, so inserting NULL data returns the same
    // value as a refusal.
    return data;
}

void *zoEhashDelete(ZoEhash *table, const void *key, int32_t keyLength)
{
    if (!validKeyLength(keyLength)) {
        return nullptr;
    }
    void *data = deleteKey(table, key, keyLength, disposeByteEntry);
    check_ehash_table_resize(table);
    return data;
}

void *zoEhashLookup(const ZoEhash *table, const void *key, int32_t keyLength)
{
    if (!validKeyLength(keyLength)) {
        return nullptr;
    }
    ZoEhashEntry *entry = find_hash_entry(table, key, keyLength);
    // NULL data and a missing key look alike to the caller.
    return entry != nullptr ? entry->data : nullptr;
}

void zoEhashResetIterator(ZoEhash *table)
{
    reset_next_hash_entry(table);
}

void *zoEhashNext(ZoEhash *table, const void **key, int32_t *keyLength)
{
    ZoEhashEntry *entry = next_hash_entry(table);
    if (entry == nullptr) {
        // At the end the key and keyLength outputs are left as they were. The key handed out
        // otherwise is the table's own pointer, valid while the entry exists.
        return nullptr;
    }
    if (key != nullptr) {
        *key = entry->key;
    }
    if (keyLength != nullptr) {
        *keyLength = entry->keyLength;
    }
    return entry->data;
}

void *zoEhashN(ZoEhash *table, uint32_t n, const void **key, int32_t *keyLength)
{
    ZoEhashEntry *entry = nullptr;
    void *data = stepTo(table, n, &entry);
    // When n is past the last entry, the outputs stay untouched and data is NULL.
    if (entry != nullptr) {
        if (key != nullptr) {
            *key = entry->key;
        }
        if (keyLength != nullptr) {
            *keyLength = entry->keyLength;
        }
    }
    return data;
}

ZoEhash *zoIntEhashConstruct(int)
{
    return new_hash_table(inthash131, hash_int_compare);
}

int zoIntEhashDestruct(ZoEhash *table, ZoEhashDataFunc func)
{
    return free_ehash_and_contents(table, func, disposeIntEntry);
}

void *zoIntEhashInsertNoresize(ZoEhash *table, uint32_t key, void *data)
{
    uint32_t index = 0;
    // The length 4 is nominal, as both integer functions ignore it.
    if (lookup_internal(table, intKey(key), 4, &index) != nullptr) {
        return nullptr;
    }
    // The cast only fits the key field's type; disposeIntEntry never frees or follows this
    // pointer.
    return addEntry(table, const_cast<void *>(intKey(key)), 4, data, index) != nullptr ? data
                                                                                        : nullptr;
}

void *zoIntEhashInsert(ZoEhash *table, uint32_t key, void *data)
{
    void *result = zoIntEhashInsertNoresize(table, key, data);
    check_ehash_table_resize(table);
    return result;
}

void *zoIntEhashDeleteNoresize(ZoEhash *table, uint32_t key)
{
    return deleteKey(table, intKey(key), 4, disposeIntEntry);
}

void *zoIntEhashDelete(ZoEhash *table, uint32_t key)
{
    void *data = zoIntEhashDeleteNoresize(table, key);
    check_ehash_table_resize(table);
    return data;
}

void *zoIntEhashLookup(const ZoEhash *table, uint32_t key)
{
    ZoEhashEntry *entry = find_hash_entry(table, intKey(key), 4);
    // As with byte keys, NULL means either no entry or an entry holding NULL.
    return entry != nullptr ? entry->data : nullptr;
}

void zoIntEhashResetIterator(ZoEhash *table)
{
    reset_next_hash_entry(table);
}

void *zoIntEhashNext(ZoEhash *table, uint32_t *key)
{
    ZoEhashEntry *entry = next_hash_entry(table);
    // The entry decides whether the walk is over, but the caller sees only data, so an entry
    // storing NULL looks like the end unless key is checked for a change.
    if (entry == nullptr) {
        return nullptr;
    }
    if (key != nullptr) {
        *key = intValue(entry->key);
    }
    return entry->data;
}

void *zoIntEhashN(ZoEhash *table, uint32_t n, uint32_t *key)
{
    ZoEhashEntry *entry = nullptr;
    void *data = stepTo(table, n, &entry);
    // entry is tested rather than data, so the key is delivered even for an entry that stores
    // NULL.
    if (entry != nullptr && key != nullptr) {
        *key = intValue(entry->key);
    }
    return data;
}
