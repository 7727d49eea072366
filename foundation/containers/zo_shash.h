// ZoSHash: a small chained hash that keeps a copy of each key and value
// inside one allocation per element.
//
// A table built for one element keeps its single bucket head in the header
// itself, so the many small attribute tables of a set tree cost no bucket
// array until they grow. The table grows by four whenever the element count
// reaches four times the bucket count; elements are relinked, never moved,
// so key and value pointers handed out stay valid until their element is
// deleted.
//
// Keys made of a counter ("17") or ending in an underscore and a counter
// ("noname$$_17" with its NUL) are spread over the buckets by their number.
//
// No lock: a table and its iterators are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Insertion-order link of an element. Unused (zero) in a plain ZoSHash; the
// ordered hash threads its order list through it.
struct ZoSHashOrderLink {
    ZoSHashOrderLink *next;
    ZoSHashOrderLink *prev; // the first element's prev is the last link
};

// One allocation: these fixed fields, then the key and then the value, each
// padded with zeros to a multiple of ZO_SHASH_ALIGN so that a pointer kept
// as a value can be read in place.
struct ZoSHashElement {
    ZoSHashElement *bucketLink;
    ZoSHashOrderLink order;
    uint16_t keyLen;
    uint16_t valueLen;
};

inline constexpr size_t ZO_SHASH_ALIGN = alignof(void *);
inline constexpr size_t ZO_SHASH_ELEMENT_FIXED =
    (sizeof(ZoSHashElement) + ZO_SHASH_ALIGN - 1) & ~(ZO_SHASH_ALIGN - 1);
inline constexpr unsigned ZO_SHASH_MAX_LEN = 65535;

struct ZoSHash {
    // With one bucket there is no array: `single` is the bucket's head.
    union {
        ZoSHashElement **array;
        ZoSHashElement *single;
    } buckets;
    uint32_t nBuckets; // a power of two, at least 1
    uint32_t nElements;
};

struct ZoSHashIter {
    ZoSHash *table;
    ZoSHashElement *current;   // NULL at the end
    ZoSHashElement **bucket;   // head of the bucket being walked
};

using ZoSHashElementFn = void (*)(ZoSHashElement *element, void *user);
using ZoSHashForEachFn = int (*)(void *value, unsigned valueLen, void *user);

ZoSHash *zoSHashConstruct(uint32_t expectedElements);
ZoSHash *zoSHashInit(ZoSHash *storage, uint32_t expectedElements);
void zoSHashDestruct(ZoSHash *table);
// Frees the elements and the bucket array and leaves an empty one-bucket
// header that its owner frees or sets up again.
void zoSHashDestructAllElements(ZoSHash *table);
void zoSHashDeleteAll(ZoSHash *table);

int zoSHashInsert(ZoSHash *table, const void *key, unsigned keyLen, const void *value,
                  unsigned valueLen);
ZoSHashElement *zoSHashInsert_i(ZoSHash *table, const void *key, unsigned keyLen,
                                const void *value, unsigned valueLen);
// The element stored under the key, or, when there is none, a new one made
// as zoSHashInsert_i makes it (*inserted set to 1). NULL when the element
// cannot be made.
ZoSHashElement *zoSHashFindOrInsert_i(ZoSHash *table, const void *key, unsigned keyLen,
                                      const void *value, unsigned valueLen, int *inserted);

// Among equal keys the most recently inserted one is found.
int zoSHashFind(ZoSHash *table, const void *key, unsigned keyLen, void **value,
                unsigned *valueLen);
ZoSHashElement *zoSHashFind_i(ZoSHash *table, const void *key, unsigned keyLen);
// The link (bucket head or bucket-link field) holding the matching element,
// or the NULL link that ends the chain when none matches.
ZoSHashElement **_zoSHashFind_i(ZoSHash *table, const void *key, unsigned keyLen);

void zoSHashElementGet(ZoSHashElement *element, void **key, unsigned *keyLen, void **value,
                       unsigned *valueLen);

int zoSHashDelete(ZoSHash *table, const void *key, unsigned keyLen);
int zoSHashDelete_i(ZoSHash *table, ZoSHashElement **link);
// Unlinks the element, hands it to fn (which may be NULL), then frees it.
int zoSHashCallFunc(ZoSHash *table, const void *key, unsigned keyLen, ZoSHashElementFn fn,
                    void *user);
int zoSHashCallFunc_i(ZoSHash *table, ZoSHashElement **link, ZoSHashElementFn fn, void *user);

// Bucket order. fn must not delete the element it is given.
void zoSHashForEach(ZoSHash *table, ZoSHashForEachFn fn, void *user);
uint32_t zoSHashNElements(ZoSHash *table);

ZoSHashIter *zoSHashIterConstruct(ZoSHash *table);
int zoSHashIterNext(ZoSHashIter *iter, void **key, unsigned *keyLen, void **value,
                    unsigned *valueLen);
void zoSHashIterDestruct(ZoSHashIter *iter);

void zoSHashDebug(ZoSHash *table);
void zoSHashPrintBuckets(ZoSHash *table);

// The address of the last n bytes of the element's padded key and value.
void *getOHashElementPointer(ZoSHashElement *element, unsigned n);

// Frees an element the table made (elements come from the per-thread block
// cache, zo_chunk_cache.h, and go back to it). NULL is ignored.
void zoSHashElementFree(ZoSHashElement *element);
// Frees the bucket array of a table with more than one bucket (from the
// same cache); the chains are the caller's business.
void zoSHashFreeBuckets(ZoSHash *table);

// Bucket of a key in a table of nBuckets (a power of two).
uint32_t zoSHashHashfunc(const void *key, unsigned keyLen, uint32_t nBuckets);
// 1 with the key's number when the number rule applies to it, else 0.
int zoSHashNumberHashFunc(const void *key, unsigned keyLen, uint32_t *number);
int zoSHashRehash(ZoSHash *table);
