// Named chained hash that copies key and value into each element.
//
// Keys are at most 255 bytes and values at most 65,535; longer ones are
// refused (BB_HASH_MEM_ALLOC_FAILED with a trace line saying why), never cut.
// Each key occurs once. Find and GetKeyPtr hand out pointers into the stored
// copy, valid until that element is removed; growth relinks elements without
// moving them. A value starts 8-byte aligned, so it may hold pointers.
//
// The table doubles when it holds more than ln(buckets) + 1 elements per
// bucket on average. The default hash XORs a per-byte value, so keys made of
// the same bytes in another order share a bucket.
//
// bbHash traces under the ds module's level word. bvHash, the base library's
// twin with the same layout, traces under globalPrinterLevel, reads the
// successor in ForEach only after the callback (so the callback must not
// remove its own element, but may remove the next one), and has no
// RemoveForCallback.
//
// No lock: users that share a table hold their own mutex around every call.
#pragma once

#include <cstdint>

enum { BB_HASH_MAX_NAME_LEN = 32, BV_HASH_MAX_NAME_LEN = 32 };
enum { BB_HASH_MAX_KEY_LEN = 255, BB_HASH_MAX_VALUE_LEN = 65535 };

enum BbHashStatus {
    BB_HASH_STATUS_NO_ERRORS = 0,
    BB_HASH_MEM_ALLOC_FAILED = 1,
    BB_HASH_FUNC_ALREADY_OVERRIDDEN = 2,
    BB_HASH_TABLE_NOT_EMPTY = 3,
    BB_HASH_ELEMENT_NOT_FOUND = 4,
    BB_HASH_ELEMENT_ALREADY_EXISTS = 5,
    BB_HASH_RESET_SIZE_INVALID = 6,
    BB_HASH_APPLICATION_ERROR = 7,
};

enum BvHashStatus {
    BV_HASH_STATUS_NO_ERRORS = 0,
    BV_HASH_MEM_ALLOC_FAILED = 1,
    BV_HASH_FUNC_ALREADY_OVERRIDDEN = 2,
    BV_HASH_TABLE_NOT_EMPTY = 3,
    BV_HASH_ELEMENT_NOT_FOUND = 4,
    BV_HASH_ELEMENT_ALREADY_EXISTS = 5,
    BV_HASH_RESET_SIZE_INVALID = 6,
    BV_HASH_APPLICATION_ERROR = 7,
};

using BbHashFunc = uint32_t (*)(const void *key, uint32_t keyLength);
// 1 when the keys are equal.
using BbHashCompFunc = int (*)(const void *key1, uint32_t keyLength1, const void *key2,
                               uint32_t keyLength2);
// Destruct and Remove: -1 is an error (Remove only), anything else done.
// ForEach: 1 goes on, -1 is an application error, anything else stops.
using BbHashElementFunc = int (*)(const void *key, uint32_t keyLength, void *value,
                                  uint32_t valueLength, void *user);
// -1 is an application error, anything else goes on; *remove 1 removes the
// element. *remove is cleared once before the walk, not before each call.
using BbHashRemoveFunc = int (*)(const void *key, uint32_t keyLength, void *value,
                                 uint32_t valueLength, int *remove, void *user);

// One allocation: this header, then the key, zero padding up to an 8-byte
// boundary, then the value.
struct bbHashElement {
    bbHashElement *next;
    uint8_t keyLength;
    uint8_t padLength;
    uint16_t valueLength;
};

struct bbHash {
    char name[BB_HASH_MAX_NAME_LEN];
    BbHashFunc hashFunc;
    BbHashCompFunc compFunc;
    uint32_t numBuckets;
    float maxLoad;
    uint32_t numElements;
    bbHashElement **buckets;
};

int bbHashConstruct(bbHash **table, const char *name, uint32_t expectedElements);
int bbHashDestruct(bbHash *table, BbHashElementFunc delFn, void *user);
int bbHashOverrideHashFunc(bbHash *table, BbHashFunc fn);
int bbHashOverrideCompFunc(bbHash *table, BbHashCompFunc fn);
const char *bbHashName(const bbHash *table);
uint32_t bbHashNumElements(const bbHash *table);
int bbHashInsert(bbHash *table, const void *key, uint32_t keyLength, const void *value,
                 uint32_t valueLength);
int bbHashFind(bbHash *table, const void *key, uint32_t keyLength, void **value,
               uint16_t *valueLength);
int bbHashGetKeyPtr(bbHash *table, const void *key, uint32_t keyLength, const void **keyPtr);
int bbHashRemove(bbHash *table, const void *key, uint32_t keyLength, BbHashElementFunc delFn,
                 void *user);
int bbHashResetVal(bbHash *table, const void *key, uint32_t keyLength, const void *value,
                   uint32_t valueLength);
int bbHashForEach(bbHash *table, BbHashElementFunc fn, void *user);
int bbHashRemoveForCallback(bbHash *table, BbHashRemoveFunc fn, void *user);
const char *bbHashStatusToStr(int status);

// The base library's twin.
using bvHashElement = bbHashElement;

struct bvHash {
    char name[BV_HASH_MAX_NAME_LEN];
    BbHashFunc hashFunc;
    BbHashCompFunc compFunc;
    uint32_t numBuckets;
    float maxLoad;
    uint32_t numElements;
    bvHashElement **buckets;
};

int bvHashConstruct(bvHash **table, const char *name, uint32_t expectedElements);
int bvHashDestruct(bvHash *table, BbHashElementFunc delFn, void *user);
int bvHashOverrideHashFunc(bvHash *table, BbHashFunc fn);
int bvHashOverrideCompFunc(bvHash *table, BbHashCompFunc fn);
const char *bvHashName(const bvHash *table);
uint32_t bvHashNumElements(const bvHash *table);
int bvHashInsert(bvHash *table, const void *key, uint32_t keyLength, const void *value,
                 uint32_t valueLength);
int bvHashFind(bvHash *table, const void *key, uint32_t keyLength, void **value,
               uint16_t *valueLength);
int bvHashGetKeyPtr(bvHash *table, const void *key, uint32_t keyLength, const void **keyPtr);
int bvHashRemove(bvHash *table, const void *key, uint32_t keyLength, BbHashElementFunc delFn,
                 void *user);
int bvHashResetVal(bvHash *table, const void *key, uint32_t keyLength, const void *value,
                   uint32_t valueLength);
int bvHashForEach(bvHash *table, BbHashElementFunc fn, void *user);
const char *bvHashStatusToStr(int status);
