/*
 * Ties a key hash to a zero-reference timer, so that one record per inserted value can be reached
 * both by key and by release age. Insertion makes the record, stores it in the hash, then gives it
 * a timer node, and the record keeps both handles so that either side can undo the other.
 * Reference changes go to the timer alone, lookups and walks to the hash alone. Objects leave by
 * explicit removal, the cycle call, the least-recent take or destruction, and these routes take
 * the record off both sides before freeing it.
 */
#include "mechs/zo_zrt_hash.h"

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

#define ZRT_TRACE(level, ...) ZO_TRACE(mechsLinkSupport_level, level, __VA_ARGS__)

namespace
{

// Carries one call's arguments through the single void pointer of the timer and hash callbacks. It
// lives on the calling function's stack, so it is valid only during that call.
struct Visit {
    ZoZrtHash *zrt;
    ZoZrtHashFunc fn;
    ZoZrtHashResultFunc resultFn;
    void *user;
};

unsigned long addr(const void *p)
{
    return reinterpret_cast<unsigned long>(p);
}

// An object leaving the hash by expiry (or at destruction): its timer node
// is already gone.
void expire(void *object, void *arg)
{
    auto *obj = static_cast<ZoZrtHashObj *>(object);
    auto *v = static_cast<Visit *>(arg);
    ZRT_TRACE(ZO_PRINTER_INFO, "zrtHashObj timing out!\n");
    // Fetched before the removal because the element, which holds the key, is gone afterwards and
    // the callback still needs it.
    void *key = zoHashGetKey(obj->element);
    if (zoHashRemove(v->zrt->hash, obj->element, &key, nullptr) != 0) {
        ZRT_TRACE(ZO_PRINTER_WARN, "zoHashRemove() failed\n");
    }
    // Runs once the object is out of both structures but before its record is freed, so obj->value
    // is still readable here. Handles to this object die right after the callback.
    if (v->fn != nullptr) {
        v->fn(key, obj->value, v->user);
    }
    bvFree(obj);
}

// The hash stores records, so the walk unwraps each one to the caller's value. Unlike expiry, it
// calls fn without a null check, so a walk needs a real function.
void forEachValue(void *key, void *value, void *arg)
{
    auto *v = static_cast<Visit *>(arg);
    v->fn(key, static_cast<ZoZrtHashObj *>(value)->value, v->user);
}

int forEachValueResult(void *key, void *value, void *arg)
{
    auto *v = static_cast<Visit *>(arg);
    return v->resultFn(key, static_cast<ZoZrtHashObj *>(value)->value, v->user);
}

} // namespace

ZoZrtHash *zoZrtHashConstruct(const char *name, uint32_t expectedElements, uintptr_t hashUserData,
                              uint32_t timeoutSeconds)
{
    auto *zrt = static_cast<ZoZrtHash *>(bvCalloc(1, sizeof(ZoZrtHash)));
    if (zrt == nullptr) {
        ZRT_TRACE(ZO_PRINTER_ERROR, "zoCalloc(1, %u) failed\n",
                  static_cast<unsigned>(sizeof(ZoZrtHash)));
        return nullptr;
    }
    zrt->hash = zoHashConstruct(name, expectedElements, hashUserData);
    if (zrt->hash == nullptr) {
        ZRT_TRACE(ZO_PRINTER_ERROR, "zoHashConstruct(%s) failed\n", name);
        bvFree(zrt);
        return nullptr;
    }
    zrt->timer = zoZeroRefTimerConstruct(timeoutSeconds);
    if (zrt->timer == nullptr) {
        ZRT_TRACE(ZO_PRINTER_ERROR, "zoZeroRefTimerConstruct(%u) failed\n", timeoutSeconds);
        // The hash goes before the record, which holds the only pointer to it.
        zoHashDestruct(zrt->hash, nullptr, nullptr);
        bvFree(zrt);
        return nullptr;
    }
    return zrt;
}

int zoZrtHashDestruct(ZoZrtHash *zrt, ZoZrtHashFunc fn, void *user)
{
    if (zrt == nullptr) {
        return 0;
    }
    Visit v{zrt, fn, nullptr, user};
    // The timer must go first: it calls expire for each node, and expire removes the element from
    // zrt->hash, which has to exist until then. That leaves the hash empty, so its own destruction
    // needs no callback.
    if (zoZeroRefTimerDestruct(zrt->timer, expire, &v) != 0) {
        ZRT_TRACE(ZO_PRINTER_WARN, "zoZeroRefTimerDestruct() failed\n");
    }
    if (zoHashDestruct(zrt->hash, nullptr, nullptr) != 0) {
        ZRT_TRACE(ZO_PRINTER_WARN, "zoHashDestruct() failed\n");
    }
    bvFree(zrt);
    return 0;
}

void zoZrtHashSetClock(ZoZrtHash *zrt, ZoZeroRefTimerClock now)
{
    zoZeroRefTimerSetClock(zrt->timer, now);
}

int zoZrtHashInsert(ZoZrtHash *zrt, void *key, void *value)
{
    auto *obj = static_cast<ZoZrtHashObj *>(bvCalloc(1, sizeof(ZoZrtHashObj)));
    if (obj == nullptr) {
        ZRT_TRACE(ZO_PRINTER_ERROR, "zoCalloc(1, %u) failed\n",
                  static_cast<unsigned>(sizeof(ZoZrtHashObj)));
        return -1;
    }
    obj->value = value;
    if (zoHashInsert(zrt->hash, key, obj) != 0) {
        ZRT_TRACE(ZO_PRINTER_ERROR, "zoHashInsert() failed\n");
        bvFree(obj);
        return -1;
    }
    // The element just made is the one whose value is this record.
    for (ZoHashElement *e = zoHashGetFirstElementWithKey(zrt->hash, key); e != nullptr;
         e = zoHashGetNextElementWithKey(zrt->hash, e)) {
        // Comparing the record's address, instead of taking the first hit, finds the right element
        // even if another one has an equal key.
        if (zoHashGetVal(e) == obj) {
            obj->element = e;
            break;
        }
    }
    // The node's object is the record, which is what expire and the least-recent take get back. A
    // missing element also yields a null node, so both failures share the undo below.
    obj->node = obj->element != nullptr ? zoZeroRefTimerAddObj(zrt->timer, obj) : nullptr;
    if (obj->node == nullptr) {
        ZRT_TRACE(ZO_PRINTER_ERROR, "zoZeroRefTimerAddObj() failed\n");
        // The element's value points at the record, so it leaves the hash before the record is
        // freed.
        if (obj->element != nullptr) {
            zoHashRemove(zrt->hash, obj->element, nullptr, nullptr);
        }
        bvFree(obj);
        return -1;
    }
    return 0;
}

// A lookup changes neither count nor release time. The handle of an unreferenced object is good
// only until the next cycle, take or removal, so increment it before keeping it.
ZoZrtHashObj *zoZrtHashFind(ZoZrtHash *zrt, const void *key)
{
    ZoHashElement *e = zoHashGetFirstElementWithKey(zrt->hash, key);
    return e == nullptr ? nullptr : static_cast<ZoZrtHashObj *>(zoHashGetVal(e));
}

uint32_t zoZrtHashIncObjRefCount(ZoZrtHash *zrt, ZoZrtHashObj *obj)
{
    return zoZeroRefTimerIncObjRefCount(zrt->timer, obj->node);
}

uint32_t zoZrtHashDecObjRefCount(ZoZrtHash *zrt, ZoZrtHashObj *obj)
{
    return zoZeroRefTimerDecObjRefCount(zrt->timer, obj->node);
}

int zoZrtHashGetObjRefCount(const ZoZrtHashObj *obj)
{
    return zoZeroRefTimerGetRefCount(obj->node);
}

void *zoZrtHashGetKey(const ZoZrtHashObj *obj)
{
    return zoHashGetKey(obj->element);
}

void *zoZrtHashGetVal(const ZoZrtHashObj *obj)
{
    return obj->value;
}

// Swaps the pointer only: the old value is neither freed nor handed back, and the object's count
// and age stay as they were.
void zoZrtHashResetVal(ZoZrtHashObj *obj, void *value)
{
    obj->value = value;
}

int zoZrtHashRemove(ZoZrtHash *zrt, ZoZrtHashObj *obj, void **key, void **value)
{
    // Both outputs are read before the removal, since the element and then the record disappear.
    // They are therefore already written when a later step returns -1.
    if (key != nullptr) {
        *key = zoHashGetKey(obj->element);
    }
    if (value != nullptr) {
        *value = obj->value;
    }
    if (zoHashRemove(zrt->hash, obj->element, nullptr, nullptr) != 0) {
        ZRT_TRACE(ZO_PRINTER_ERROR, "zoHashRemove(%lx, %lx) failed\n", addr(zrt->hash),
                  addr(obj->element));
        return -1;
    }
    if (zoZeroRefTimerRemoveObj(zrt->timer, obj->node, nullptr) != 0) {
        ZRT_TRACE(ZO_PRINTER_ERROR, "zoZeroRefTimerRemoveObj(%lx, %lx) failed\n", addr(zrt->timer),
                  addr(obj->node));
        return -1;
    }
    bvFree(obj);
    return 0;
}

int zoZrtHashCycle(ZoZrtHash *zrt, ZoZrtHashFunc fn, void *user)
{
    Visit v{zrt, fn, nullptr, user};
    if (zoZeroRefTimerCycle(zrt->timer, expire, &v) != 0) {
        ZRT_TRACE(ZO_PRINTER_WARN, "zoZeroRefTimerCycle() failed\n");
        return -1;
    }
    return 0;
}

int zoZrtHashRemoveLRUObj(ZoZrtHash *zrt, ZoZrtHashFunc fn, void *user)
{
    void *object = nullptr;
    // The timer has given up its node once this succeeds, so only the hash side is left to undo.
    if (zoZeroRefTimerRemoveNextLRUObj(zrt->timer, &object) != 0) {
        return -1;
    }
    auto *obj = static_cast<ZoZrtHashObj *>(object);
    void *key = nullptr;
    if (zoHashRemove(zrt->hash, obj->element, &key, nullptr) != 0) {
        ZO_TRACE_CORE("zoHashRemove() failed\n");
    }
    if (fn != nullptr) {
        fn(key, obj->value, user);
    }
    bvFree(obj);
    return 0;
}

int zoZrtHashForEach(ZoZrtHash *zrt, ZoZrtHashFunc fn, void *user)
{
    Visit v{zrt, fn, nullptr, user};
    return zoHashForEach(zrt->hash, forEachValue, &v);
}

int zoZrtHashForEachWithResult(ZoZrtHash *zrt, ZoZrtHashResultFunc fn, void *user)
{
    Visit v{zrt, nullptr, fn, user};
    return zoHashForEachSuccess(zrt->hash, forEachValueResult, &v);
}

int zoZrtHashOverrideHashFunc(ZoZrtHash *zrt, ZoHashFunc fn)
{
    if (zoHashOverrideHashFunc(zrt->hash, fn) != 0) {
        ZRT_TRACE(ZO_PRINTER_ERROR, "zoHashOverrideHashFunc() failed\n");
        return -1;
    }
    return 0;
}

int zoZrtHashOverrideCompFunc(ZoZrtHash *zrt, ZoHashCompFunc fn)
{
    if (zoHashOverrideCompFunc(zrt->hash, fn) != 0) {
        ZRT_TRACE(ZO_PRINTER_ERROR, "zoHashOverrideCompFunc() failed\n");
        return -1;
    }
    return 0;
}

const char *zoZrtHashName(const ZoZrtHash *zrt)
{
    return zoHashName(zrt->hash);
}

uint32_t zoZrtHashNumBuckets(const ZoZrtHash *zrt)
{
    return zoHashNumBuckets(zrt->hash);
}

uint32_t zoZrtHashNumElements(const ZoZrtHash *zrt)
{
    return zoHashNumElements(zrt->hash);
}
