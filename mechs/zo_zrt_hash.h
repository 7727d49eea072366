// Aging hash: a pointer hash (ZoHash) whose objects are found by key,
// referenced while in use, and leave the hash once they have stayed
// unreferenced longer than the timeout (at the owner's cycle call) or when
// the owner takes the least recently released one. The keys are the
// caller's pointers, not copied, and unique (callers look a key up before
// inserting it).
//
// No lock: one thread at a time, or under the owner's lock. Traces under the
// mechs module's level word.
#pragma once

#include <cstdint>

#include "foundation/containers/zo_hash.h"
#include "mechs/zo_zero_ref_timer.h"

struct ZoZrtHash {
    ZoHash *hash; // values are ZoZrtHashObj records
    ZoZeroRefTimer *timer;
};

// The handle the callers hold for one inserted value.
struct ZoZrtHashObj {
    ZoZeroRefTimerNode *node; // its object is this record
    ZoHashElement *element;   // its value is this record
    void *value;
};

using ZoZrtHashFunc = void (*)(void *key, void *value, void *user);
using ZoZrtHashResultFunc = int (*)(void *key, void *value, void *user);

// hashUserData is the ZoHash user data: with the default functions, the key
// length in bytes.
ZoZrtHash *zoZrtHashConstruct(const char *name, uint32_t expectedElements, uintptr_t hashUserData,
                              uint32_t timeoutSeconds);
// Every object, referenced or not, leaves the hash and is handed to fn as by
// expiry; then the hash and the record are freed.
int zoZrtHashDestruct(ZoZrtHash *zrt, ZoZrtHashFunc fn, void *user);
// A new object, unreferenced and released now.
int zoZrtHashInsert(ZoZrtHash *zrt, void *key, void *value);
ZoZrtHashObj *zoZrtHashFind(ZoZrtHash *zrt, const void *key);
uint32_t zoZrtHashIncObjRefCount(ZoZrtHash *zrt, ZoZrtHashObj *obj);
uint32_t zoZrtHashDecObjRefCount(ZoZrtHash *zrt, ZoZrtHashObj *obj);
int zoZrtHashGetObjRefCount(const ZoZrtHashObj *obj);
void *zoZrtHashGetKey(const ZoZrtHashObj *obj);
void *zoZrtHashGetVal(const ZoZrtHashObj *obj);
void zoZrtHashResetVal(ZoZrtHashObj *obj, void *value);
// Whatever its reference count; key and value may be NULL.
int zoZrtHashRemove(ZoZrtHash *zrt, ZoZrtHashObj *obj, void **key, void **value);
int zoZrtHashCycle(ZoZrtHash *zrt, ZoZrtHashFunc fn, void *user);
// -1 when no object is unreferenced.
int zoZrtHashRemoveLRUObj(ZoZrtHash *zrt, ZoZrtHashFunc fn, void *user);
// fn sees each object's value.
int zoZrtHashForEach(ZoZrtHash *zrt, ZoZrtHashFunc fn, void *user);
// Stops at the first non-zero result (-1).
int zoZrtHashForEachWithResult(ZoZrtHash *zrt, ZoZrtHashResultFunc fn, void *user);
int zoZrtHashOverrideHashFunc(ZoZrtHash *zrt, ZoHashFunc fn);
int zoZrtHashOverrideCompFunc(ZoZrtHash *zrt, ZoHashCompFunc fn);
const char *zoZrtHashName(const ZoZrtHash *zrt);
uint32_t zoZrtHashNumBuckets(const ZoZrtHash *zrt);
uint32_t zoZrtHashNumElements(const ZoZrtHash *zrt);
void zoZrtHashSetClock(ZoZrtHash *zrt, ZoZeroRefTimerClock now);
