/*
 * Keeps a fixed array of slots and turns object pointers into 24-bit numbers that stop resolving
 * once the object is withdrawn. A slot's value alone tells its state: the bare index while free,
 * index plus generation while in use. zoHandleConstruct takes a slot from the free list and
 * publishes its value last; zoHandleDestruct swaps the value back to the index and only then
 * returns the slot to the list. Lookups, locks and the iterator read the value without the manager
 * mutex, which guards just the free list.
 */
#include "foundation/sys/zo_handle.h"

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

namespace {

bool validManager(ZoHandleMgr *mgr)
{
    return mgr != nullptr && mgr->magic.load(std::memory_order_relaxed) == ZO_HANDLE_MGR_MAGIC;
}

// A slot in use carries generation bits; a free one only its index, which
// no handle matches.
bool matches(ZoHandleMgr *mgr, ZoHandleSlot *slot, ZoHandle handle)
{
    // The caller's top eight bits are dropped before comparing, so 0xAB000009 is treated as 9.
    const uint32_t h = handle & ZO_HANDLE_BITS_MASK;
    // The acquire pairs with the release store in zoHandleConstruct: a thread that sees the value
    // here also sees the object stored before it.
    return (h & mgr->generationMask) != 0 && slot->value.load(std::memory_order_acquire) == h;
}

// The slot the handle names while it is still valid, else NULL.
ZoHandleSlot *resolve(ZoHandleMgr *mgr, ZoHandle handle)
{
    if (!validManager(mgr)) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "Invalid handle manager\n");
        return nullptr;
    }
    // The slot count is a power of two, so the mask keeps the index inside the array whatever
    // number the caller passes.
    ZoHandleSlot *slot = &mgr->slots[handle & mgr->indexMask];
    return matches(mgr, slot, handle) ? slot : nullptr;
}

// Does nothing in a manager without a mutex. The caller must then keep constructs and destructs
// from overlapping, since both change the free list.
void managerLock(ZoHandleMgr *mgr)
{
    if (mgr->mutex != nullptr) {
        zoMutexLock(mgr->mutex);
    }
}

void managerUnlock(ZoHandleMgr *mgr)
{
    if (mgr->mutex != nullptr) {
        zoMutexUnlock(mgr->mutex);
    }
}

// Under the manager mutex.
void appendFree(ZoHandleMgr *mgr, ZoHandleSlot *slot)
{
    // A slot taken from the list has its link cleared, but the new tail must end the list in any
    // case, as zoHandleMgrDestruct walks it until null.
    slot->nextFree = nullptr;
    if (mgr->freeTail != nullptr) {
        mgr->freeTail->nextFree = slot;
    } else {
        mgr->freeHead = slot;
    }
    mgr->freeTail = slot;
    mgr->freeCount.fetch_add(1, std::memory_order_relaxed);
}

ZoHandleSlot *takeFree(ZoHandleMgr *mgr)
{
    ZoHandleSlot *slot = mgr->freeHead;
    if (slot != nullptr) {
        mgr->freeHead = slot->nextFree;
        // When the last slot leaves, the tail must go too, or the next appendFree would link
        // behind a slot that is in use and leave freeHead null.
        if (mgr->freeHead == nullptr) {
            mgr->freeTail = nullptr;
        }
        slot->nextFree = nullptr;
        mgr->freeCount.fetch_sub(1, std::memory_order_relaxed);
    }
    return slot;
}

} // namespace

ZoHandleMgr *zoHandleMgrConstruct(uint32_t n, uint32_t flags)
{
    // Index and generation share 24 bits, so 23 index bits are the most that leave one for the
    // generation.
    if (n > 23) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "Validate failed for expression (%s), at file %s, line %u\n", "n <= 23", __FILE__,
                 (unsigned)__LINE__);
        return nullptr;
    }
    const uint32_t nSlots = 1u << n;
    // The memory must start zeroed: appendFree reads freeTail and freeCount before anything sets
    // them, and a mutex pointer left null means no mutex.
    auto *mgr = static_cast<ZoHandleMgr *>(bvCalloc(1, sizeof(ZoHandleMgr)));
    if (mgr == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "cannot allocate handle manager of size %d\n", (int)nSlots);
        return nullptr;
    }
    mgr->slots = static_cast<ZoHandleSlot *>(bvCalloc(nSlots, sizeof(ZoHandleSlot)));
    if (mgr->slots == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, " cannot allocate array of handles\n");
        bvFree(mgr);
        return nullptr;
    }
    mgr->flags = flags;
    mgr->nSlots = nSlots;
    mgr->indexMask = nSlots - 1;
    // The index bits lie inside the 24 handle bits, so the xor leaves the rest: for n = 2, 3 ^
    // 0xFFFFFF = 0xFFFFFC.
    mgr->generationMask = (nSlots - 1) ^ ZO_HANDLE_BITS_MASK;
    // For n = 2 this is 0x3FFFFF - 1 = 0x3FFFFE. zoHandleConstruct wraps on reaching the limit, so
    // the highest generation handed out is 0x3FFFFD.
    mgr->generationLimit = (mgr->generationMask >> n) - 1;
    mgr->n = n;
    if (flags & ZO_HANDLE_MGR_MUTEX) {
        mgr->mutex = zoMutexConstruct();
        if (mgr->mutex == nullptr) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                     "Cannot allocate handle manager handle allocation mutex\n");
        }
    }
    // Slots join the list in index order, so a new manager with n = 2 gives the handles 4, 5, 6
    // and 7.
    for (uint32_t i = 0; i < nSlots; i++) {
        ZoHandleSlot *slot = &mgr->slots[i];
        slot->generation = 0;
        slot->value.store(i, std::memory_order_relaxed);
        if (flags & ZO_HANDLE_SLOT_MUTEX) {
            slot->mutex = zoMutexConstruct();
            if (slot->mutex == nullptr) {
                ZO_TRACE_CORE("Failed to construct mutex within handle manager\n");
            }
        }
        appendFree(mgr, slot);
    }
    // Set once the slots and list are complete, because validManager takes this number as the sign
    // of a usable manager.
    mgr->magic.store(ZO_HANDLE_MGR_MAGIC, std::memory_order_release);
    return mgr;
}

// Takes no lock on the manager or its slots, so no other thread may be inside a call on it.
void zoHandleMgrDestruct(ZoHandleMgr *mgr)
{
    if (mgr == nullptr) {
        return;
    }
    // Every slot starts on the free list, so a count below nSlots means that handles are still
    // out.
    if (mgr->freeCount.load(std::memory_order_relaxed) < mgr->nSlots) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "Freeing the handle manager  while there are still allocated handles\n");
    }
    // Slots still in use keep their mutexes: a holder may still use them.
    for (ZoHandleSlot *slot = mgr->freeHead; slot != nullptr; slot = slot->nextFree) {
        if (slot->mutex != nullptr) {
            zoMutexDestruct(slot->mutex);
            slot->mutex = nullptr;
        }
    }
    if (mgr->mutex != nullptr) {
        zoMutexDestruct(mgr->mutex);
    }
    // The free list is threaded through this array, so the walk above has to finish first.
    bvFree(mgr->slots);
    mgr->magic.store(0, std::memory_order_relaxed);
    bvFree(mgr);
}

// Returns 0 for a manager that fails the check and for an empty free list. A null object is
// accepted, but its lookups then look the same as those of a stale handle.
ZoHandle zoHandleConstruct(ZoHandleMgr *mgr, void *object)
{
    if (!validManager(mgr)) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_WARN,
                 "cannot allocate handle, invalid handle manager\n");
        return 0;
    }
    managerLock(mgr);
    ZoHandleSlot *slot = takeFree(mgr);
    managerUnlock(mgr);
    if (slot == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "no available handles %d/%d\n",
                 (int)mgr->freeCount.load(std::memory_order_relaxed), (int)mgr->nSlots);
        return 0;
    }
    // The slot is ours alone now; the value is published last, so a
    // lookup that matches it sees the object.
    slot->object.store(object, std::memory_order_relaxed);
    // The generation stays in the slot while it is free, so each reuse continues from the last
    // one.
    slot->generation++;
    if (slot->generation >= mgr->generationLimit) {
        // Wraps to 1, not 0: with generation 0 the handle would equal the bare index and count as
        // free.
        slot->generation = 1;
    }
    const uint32_t index = static_cast<uint32_t>(slot - mgr->slots);
    // Slot 1 at generation 2 with n = 2 gives 1 | (2 << 2) = 9.
    const uint32_t handle = index | (slot->generation << mgr->n);
    slot->value.store(handle, std::memory_order_release);
    return handle;
}

void *zoHandleLookup(ZoHandleMgr *mgr, ZoHandle handle)
{
    ZoHandleSlot *slot = resolve(mgr, handle);
    return slot != nullptr ? slot->object.load(std::memory_order_relaxed) : nullptr;
}

void *zoHandleLock(ZoHandleMgr *mgr, ZoHandle handle)
{
    ZoHandleSlot *slot = resolve(mgr, handle);
    if (slot == nullptr) {
        return nullptr;
    }
    if (slot->mutex == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "Handle manager is not configured to use semmaphores\n");
        return nullptr;
    }
    zoMutexLock(slot->mutex);
    // It may have been withdrawn while this thread waited for the mutex.
    if (!matches(mgr, slot, handle)) {
        zoMutexUnlock(slot->mutex);
        return nullptr;
    }
    slot->locked.store(1, std::memory_order_relaxed);
    slot->lockAge.store(0, std::memory_order_relaxed);
    return slot->object.load(std::memory_order_relaxed);
}

// The holder's handle still resolves here, because zoHandleDestruct needs the slot mutex before it
// can change the value.
int zoHandleUnlock(ZoHandleMgr *mgr, ZoHandle handle)
{
    ZoHandleSlot *slot = resolve(mgr, handle);
    if (slot == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "Failed to unlock handle %08x, lookup failed,deadlocks will happen\n", handle);
        return -1;
    }
    if (slot->mutex == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "Using unlock with handles not configured for mutexes\n");
        return -1;
    }
    // Both fields are cleared before the mutex is released; afterwards they could overwrite what
    // the next holder has set.
    slot->lockAge.store(0, std::memory_order_relaxed);
    slot->locked.store(0, std::memory_order_relaxed);
    return zoMutexUnlock(slot->mutex);
}

void *zoHandleDestruct(ZoHandleMgr *mgr, ZoHandle handle)
{
    ZoHandleSlot *slot = resolve(mgr, handle);
    if (slot == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, " lookup failed within handle destruct\n");
        return nullptr;
    }
    const uint32_t index = static_cast<uint32_t>(slot - mgr->slots);
    if (slot->mutex != nullptr) {
        // Waits until a current holder unlocks, so the object is not withdrawn from under it. A
        // thread that holds this lock itself would wait for its own unlock.
        zoMutexLock(slot->mutex);
    }
    void *object = slot->object.load(std::memory_order_relaxed);
    // Only one of two racing withdrawals may put the slot back.
    uint32_t expected = handle & ZO_HANDLE_BITS_MASK;
    // The swap succeeds only while the slot still carries this very handle. A second withdrawal
    // that resolved earlier finds the bare index or a newer handle and fails.
    const bool withdrawn =
        slot->value.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
    if (withdrawn) {
        // The slot is not on the free list yet, so no new owner can have its object wiped by these
        // stores.
        slot->object.store(nullptr, std::memory_order_relaxed);
        slot->lockAge.store(0, std::memory_order_relaxed);
        slot->locked.store(0, std::memory_order_relaxed);
    }
    if (slot->mutex != nullptr) {
        zoMutexUnlock(slot->mutex);
    }
    if (!withdrawn) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, " lookup failed within handle destruct\n");
        return nullptr;
    }
    managerLock(mgr);
    appendFree(mgr, slot);
    managerUnlock(mgr);
    return object;
}

// The iterator keeps the pointer to the manager, so it has to be destructed or left unused once
// the manager is gone.
ZoHandleIterator *zoHandleIteratorConstruct(ZoHandleMgr *mgr)
{
    if (mgr == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "cannot construct handle iterator, no container\n");
        return nullptr;
    }
    auto *iter = static_cast<ZoHandleIterator *>(bvCalloc(1, sizeof(ZoHandleIterator)));
    if (iter != nullptr) {
        iter->mgr = mgr;
        iter->next = 0;
    }
    return iter;
}

ZoHandle zoHandleIteratorNext(ZoHandleIterator *iter, void **object)
{
    if (iter == nullptr || iter->mgr == nullptr) {
        return 0;
    }
    ZoHandleMgr *mgr = iter->mgr;
    while (iter->next < mgr->nSlots) {
        // The position moves on before the slot is examined, so the next call resumes behind the
        // handle returned here. No lock is held between calls: handles made or withdrawn during
        // the walk may or may not be seen.
        ZoHandleSlot *slot = &mgr->slots[iter->next++];
        const uint32_t value = slot->value.load(std::memory_order_acquire);
        if ((value & mgr->generationMask) != 0) {
            if (object != nullptr) {
                *object = slot->object.load(std::memory_order_relaxed);
            }
            return value;
        }
    }
    return 0;
}

void zoHandleIteratorDestruct(ZoHandleIterator *iter)
{
    bvFree(iter);
}
