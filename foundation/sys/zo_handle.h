// Handle manager: hands out ZoHandles, small numbers that name objects which
// may disappear while other code still holds the name. A handle resolves
// exactly as long as its object is registered; every reuse of a slot
// changes the handle's generation, so an old copy never resolves to the
// slot's next object. The free list is first in, first out, so a freed slot
// is reused as late as possible.
//
// A handle of a manager of 2^n slots: bits 0..n-1 slot index, bits n..23
// generation (never 0), bits 24..31 the caller's own (ignored here). 0 is
// no handle.
//
// With ZO_HANDLE_SLOT_MUTEX every slot has a ZoMutex, so a handle can be
// locked; the handle police watches how long slots stay locked.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/sys/zo_mutex.h"

using ZoHandle = uint32_t;

enum : uint32_t {
    ZO_HANDLE_MGR_MAGIC = 0x20031119,
    ZO_HANDLE_BITS_MASK = 0xFFFFFF,
};

enum : uint32_t {
    ZO_HANDLE_SLOT_MUTEX = 0x1, // every slot gets its own mutex
    ZO_HANDLE_MGR_MUTEX = 0x2,  // a mutex guards the free list
};

struct ZoHandleSlot {
    // In use: the handle (index | generation << n). Free: the bare index.
    std::atomic<uint32_t> value;
    uint32_t generation;
    // Written by the holder under the slot mutex; read, and the age raised,
    // by the handle police without it.
    std::atomic<int32_t> locked;
    std::atomic<int32_t> lockAge;
    ZoMutex *mutex;
    std::atomic<void *> object; // NULL while free
    ZoHandleSlot *nextFree;
};

struct ZoHandleMgr {
    std::atomic<uint32_t> magic;
    uint32_t flags;
    uint32_t nSlots;
    uint32_t indexMask;
    uint32_t generationMask;
    uint32_t generationLimit;
    uint32_t n;
    std::atomic<uint32_t> freeCount;
    ZoMutex *mutex;
    ZoHandleSlot *freeHead;
    ZoHandleSlot *freeTail;
    ZoHandleSlot *slots;
};

struct ZoHandleIterator {
    uint32_t next;
    ZoHandleMgr *mgr;
};

// n from 0 to 23.
ZoHandleMgr *zoHandleMgrConstruct(uint32_t n, uint32_t flags);
void zoHandleMgrDestruct(ZoHandleMgr *mgr);

ZoHandle zoHandleConstruct(ZoHandleMgr *mgr, void *object);
// Lock-free, so the answer may be out of date when it is used; code that
// may race with a withdrawal uses zoHandleLock.
void *zoHandleLookup(ZoHandleMgr *mgr, ZoHandle handle);
// The object with the slot's mutex held, or NULL.
void *zoHandleLock(ZoHandleMgr *mgr, ZoHandle handle);
int zoHandleUnlock(ZoHandleMgr *mgr, ZoHandle handle);
// Withdraws the handle and gives its object. Not while holding its lock.
void *zoHandleDestruct(ZoHandleMgr *mgr, ZoHandle handle);

ZoHandleIterator *zoHandleIteratorConstruct(ZoHandleMgr *mgr);
// The next handle in use (its object in *object), or 0 at the end.
ZoHandle zoHandleIteratorNext(ZoHandleIterator *iter, void **object);
void zoHandleIteratorDestruct(ZoHandleIterator *iter);
