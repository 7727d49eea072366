// Named chained hash of caller-owned key and value pointers.
//
// Neither key nor value is copied, and equal keys may be stored many times:
// an insert goes to the head of its bucket's chain, so among equal keys the
// newest comes first until the table grows (growth relinks each chain in
// reverse). The table doubles when it holds more than ln(buckets) + 1
// elements per bucket on average and never shrinks; elements are relinked,
// never moved, so an element handle stays valid until that element is removed.
//
// The hash and compare functions receive the table's user data; with the
// defaults it is the key length in bytes (zoHash32 and memcmp over it).
// Callers override them before the first insert.
//
// ZoHash traces under the ds module's level word and can be sorted; its ForEach
// walks stop once the process is no longer alive. __Hash, the base library's
// twin with the same layout, traces under globalPrinterLevel, cannot be
// sorted and always walks to the end.
//
// Every walk reads an element's successor before calling the callback, so a
// callback may remove the element it was given (and no other).
//
// Removal by handle first looks the handle up among the table's live elements
// by its address (each element is also on an address chain), so a handle that
// was already removed is reported, never read.
//
// No lock: a table is used by one thread at a time or under its owner's lock.
#pragma once

#include <cstdint>

using ZoHashFunc = uint32_t (*)(const void *key, uintptr_t userData);
// 1 when the keys are equal.
using ZoHashCompFunc = int (*)(const void *key1, const void *key2, uintptr_t userData);
// Negative, 0 or positive, like memcmp.
using ZoHashSortFunc = int (*)(const void *item1, const void *item2, void *sortArg);
using ZoHashElementFunc = void (*)(void *key, void *value, void *user);
using ZoHashElementIntFunc = int (*)(void *key, void *value, void *user);
using ZoHashPrintFunc = void (*)(void *key, void *value);

// Also the caller's handle of one stored pair.
struct ZoHashElement {
    ZoHashElement *next; // bucket chain
    void *key;
    void *value;
    ZoHashElement *addrNext; // address chain, for checking handles
};

struct ZoHash {
    const char *name; // the caller's text, not copied
    uintptr_t userData;
    uint32_t numBuckets;
    float maxLoad;
    ZoHashFunc hashFunc;
    ZoHashCompFunc compFunc;
    ZoHashSortFunc keySortFunc;
    ZoHashSortFunc valueSortFunc;
    uint32_t numElements;
    ZoHashElement **buckets;     // numBuckets chains by key ...
    ZoHashElement **addrBuckets; // ... and numBuckets by element address, same block
    ZoHashElement **sortArray;   // snapshot of the last sort, or NULL
};

enum ZoHashStatus {
    ZO_HASH_NO_ERRORS = 0,
    ZO_HASH_MEM_CALLOC_FAILED = 1,
};

ZoHash *zoHashConstruct(const char *name, uint32_t expectedElements, uintptr_t userData);
int zoHashDestruct(ZoHash *table, ZoHashElementFunc fn, void *user);
const char *zoHashName(const ZoHash *table);
uint32_t zoHashNumBuckets(const ZoHash *table);
uint32_t zoHashNumElements(const ZoHash *table);
uint32_t zoHashNumElementsWithKey(const ZoHash *table, const void *key);
ZoHashElement *zoHashGetFirstElementWithKey(const ZoHash *table, const void *key);
ZoHashElement *zoHashGetNextElementWithKey(const ZoHash *table, const ZoHashElement *element);
int zoHashInsert(ZoHash *table, void *key, void *value);
int zoHashResetVal(ZoHashElement *element, void *value);
void *zoHashGetKey(const ZoHashElement *element);
void *zoHashGetVal(const ZoHashElement *element);
// key and value may be NULL.
int zoHashRemove(ZoHash *table, ZoHashElement *element, void **key, void **value);
// Each matching element is unlinked and freed before fn sees its key and value.
int zoHashRemoveAllWithKey(ZoHash *table, const void *key, ZoHashElementFunc fn, void *user);
int zoHashForEachLoop(ZoHash *table, ZoHashElementFunc fn, void *user);
int zoHashForEach(ZoHash *table, ZoHashElementFunc fn, void *user);
// Goes on while fn returns 1 (and the process is alive); always 0.
int zoHashForEachTwo(ZoHash *table, ZoHashElementIntFunc fn, void *user);
// Goes on while fn returns 0; -1 at the first other result.
int zoHashForEachSuccess(ZoHash *table, ZoHashElementIntFunc fn, void *user);
// With the default sort functions sortArg points to a uint32_t byte count.
// The sorted snapshot lasts until the next insert, remove or sort.
int zoHashSortByKey(ZoHash *table, void *sortArg);
int zoHashSortByValue(ZoHash *table, void *sortArg);
// Walks the last sort's snapshot while fn returns 1; nothing without one.
int zoHashForEachSorted(ZoHash *table, ZoHashElementIntFunc fn, void *user);
void zoHashReleaseSortArray(ZoHash *table);
void zoHashPrint(const ZoHash *table, ZoHashPrintFunc fn);
int zoHashOverrideHashFunc(ZoHash *table, ZoHashFunc fn);
int zoHashOverrideCompFunc(ZoHash *table, ZoHashCompFunc fn);
int zoHashOverrideKeySortFunc(ZoHash *table, ZoHashSortFunc fn);
int zoHashOverrideValueSortFunc(ZoHash *table, ZoHashSortFunc fn);
const char *zoHashStatusToStr(int status);

// String keys: the table keeps its own copy of each key string.
ZoHash *zoStringHashConstruct(const char *name, uint32_t expectedElements);
int zoStringHashInsert(ZoHash *table, const char *key, void *value, char **keyCopy);
// fn (if given) sees each removed element's key copy, which is freed after it.
int zoStringhashRemoveAllWithKey(ZoHash *table, const char *key, ZoHashElementFunc fn, void *user);
// h = h * 131 + c over the string.
uint32_t zoHashFunc131(const void *key, uintptr_t userData);
int zoStringHashCompFunc(const void *key1, const void *key2, uintptr_t userData);

// The base library's twin.
using __HashElement = ZoHashElement;

struct __Hash {
    const char *name;
    uintptr_t userData;
    uint32_t numBuckets;
    float maxLoad;
    ZoHashFunc hashFunc;
    ZoHashCompFunc compFunc;
    uint32_t numElements;
    __HashElement **buckets;
    __HashElement **addrBuckets;
};

__Hash *__HashConstruct(const char *name, uint32_t expectedElements, uintptr_t userData);
int __HashDestruct(__Hash *table, ZoHashElementFunc fn, void *user);
const char *__HashName(const __Hash *table);
uint32_t __HashNumBuckets(const __Hash *table);
uint32_t __HashNumElements(const __Hash *table);
uint32_t __HashNumElementsWithKey(const __Hash *table, const void *key);
__HashElement *__HashGetFirstElementWithKey(const __Hash *table, const void *key);
__HashElement *__HashGetNextElementWithKey(const __Hash *table, const __HashElement *element);
int __HashInsert(__Hash *table, void *key, void *value);
int __HashResetVal(__HashElement *element, void *value);
void *__HashGetKey(const __HashElement *element);
void *__HashGetVal(const __HashElement *element);
int __HashRemove(__Hash *table, __HashElement *element, void **key, void **value);
int __HashRemoveAllWithKey(__Hash *table, const void *key, ZoHashElementFunc fn, void *user);
int __HashForEach(__Hash *table, ZoHashElementFunc fn, void *user);
int __HashForEachTwo(__Hash *table, ZoHashElementIntFunc fn, void *user);
void __HashPrint(const __Hash *table, ZoHashPrintFunc fn);
int __HashOverrideHashFunc(__Hash *table, ZoHashFunc fn);
int __HashOverrideCompFunc(__Hash *table, ZoHashCompFunc fn);
uint32_t __HashFunc131(const void *key, uintptr_t userData);
int bvStringHashCompFunc(const void *key1, const void *key2, uintptr_t userData);
__Hash *bvStringHashConstruct(const char *name, uint32_t expectedElements);
int bvStringHashInsert(__Hash *table, const char *key, void *value, char **keyCopy);
int bvStringhashRemoveAllWithKey(__Hash *table, const char *key, ZoHashElementFunc fn, void *user);
