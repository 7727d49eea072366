// Chained hash of caller-owned data pointers with one built-in iterator.
//
// Every table has 65,521 buckets (a prime) and never changes size. Two
// variants share the layout: byte keys, copied into the table, and 32-bit
// integer keys, stored as they are. An equal key is stored once: inserting it
// again returns NULL and keeps the first entry. Data pointers stay the
// caller's; NULL data cannot be told from "not found", so callers store
// non-NULL data.
//
// The iteration order is bucket order and, within a bucket, newest first. The
// entry just handed out by the iterator may be deleted; the iteration goes on
// with its successor. One iteration at a time per table; reset before every
// walk.
//
// No lock: a table is used by one thread at a time or under its owner's lock.
#pragma once

#include <cstdint>

enum : uint32_t { ZO_EHASH_NUM_BUCKETS = 65521 };

// A hash function returns an index below bucketCount; a compare function
// returns 0 for equal keys. In the integer variant the key pointer carries the
// 32-bit value itself and the length is 4.
using ZoEhashFunc = uint32_t (*)(const void *key, int32_t keyLength, uint32_t bucketCount);
using ZoEhashCompare = int (*)(const void *key1, int32_t keyLength1, const void *key2,
                               int32_t keyLength2);

struct ZoEhashEntry {
    ZoEhashEntry *next;  // first field: a bucket head and an entry link alike
    void *data;
    void *key;  // byte variant: the table's copy; integer variant: the value
    int32_t keyLength;
    uint32_t bucketIndex;
};

struct ZoEhash {
    ZoEhashFunc hash;
    ZoEhashCompare compare;
    uint32_t numEntries;
    uint32_t numBuckets;
    ZoEhashEntry **iterPosition;  // next bucket to scan; NULL before the first step
    ZoEhashEntry *iterPending;    // entry the iterator hands out next from its chain
    ZoEhashEntry **buckets;
};

using ZoEhashDataFunc = void (*)(void *data);

// Byte keys.
ZoEhash *zoEhashConstruct(int ignoredSize);
int zoEhashDestruct(ZoEhash *table, ZoEhashDataFunc func);
void *zoEhashInsert(ZoEhash *table, const void *key, int32_t keyLength, void *data);
void *zoEhashDelete(ZoEhash *table, const void *key, int32_t keyLength);
void *zoEhashLookup(const ZoEhash *table, const void *key, int32_t keyLength);
void zoEhashResetIterator(ZoEhash *table);
void *zoEhashNext(ZoEhash *table, const void **key, int32_t *keyLength);
void *zoEhashN(ZoEhash *table, uint32_t n, const void **key, int32_t *keyLength);

// 32-bit integer keys.
ZoEhash *zoIntEhashConstruct(int ignoredSize);
int zoIntEhashDestruct(ZoEhash *table, ZoEhashDataFunc func);
void *zoIntEhashInsert(ZoEhash *table, uint32_t key, void *data);
void *zoIntEhashInsertNoresize(ZoEhash *table, uint32_t key, void *data);
void *zoIntEhashDelete(ZoEhash *table, uint32_t key);
void *zoIntEhashDeleteNoresize(ZoEhash *table, uint32_t key);
void *zoIntEhashLookup(const ZoEhash *table, uint32_t key);
void zoIntEhashResetIterator(ZoEhash *table);
void *zoIntEhashNext(ZoEhash *table, uint32_t *key);
void *zoIntEhashN(ZoEhash *table, uint32_t n, uint32_t *key);

// A table with the caller's own functions; use it through the variant whose
// keys those functions understand.
ZoEhash *new_hash_table(ZoEhashFunc hash, ZoEhashCompare compare);

// h = h * 131 + byte over the key, modulo the bucket count.
uint32_t hash131(const void *key, int32_t keyLength, uint32_t bucketCount);
// Only the key's low byte counts: (key & 0xFF) * 131, modulo the bucket count.
uint32_t inthash131(const void *key, int32_t keyLength, uint32_t bucketCount);
// -1 when the lengths differ, 1 at the first differing byte, 0 when equal.
int hash_vector_compare(const void *key1, int32_t keyLength1, const void *key2,
                        int32_t keyLength2);
// 0 when the two values are equal, else 1.
int hash_int_compare(const void *key1, int32_t keyLength1, const void *key2, int32_t keyLength2);
