// Zero-reference timer: reference counts for a set of objects, and the
// objects whose count has dropped to zero in the order they were released.
// Unreferenced objects stay alive, so a new user can pick one up again at no
// cost, until they have been unreferenced longer than the timeout; the
// owner's cycle call then expires them oldest first, and an owner short of
// room can take the least recently released one at once.
//
// Each node is on exactly one of two lists, both oldest first: the
// referenced list while its count is above 0, else the unreferenced list.
//
// No lock: one thread at a time, or under the owner's lock. Traces under the
// mechs module's level word.
#pragma once

#include <cstdint>

#include "foundation/sys/zo_time.h"

struct ZoZeroRefTimerNode {
    ZoZeroRefTimerNode *older; // towards the head of its list, NULL at the head
    ZoZeroRefTimerNode *newer; // towards the tail, NULL at the tail
    int refCount;              // 0 while on the unreferenced list
    ZoTime released;           // when the count last became 0 (or the node was added)
    void *object;
};

using ZoZeroRefTimerClock = ZoTime (*)(void);
using ZoZeroRefTimerFunc = void (*)(void *object, void *user);

struct ZoZeroRefTimer {
    ZoZeroRefTimerNode *refedHead;
    ZoZeroRefTimerNode *refedTail;
    ZoZeroRefTimerNode *notRefedHead; // the next to expire
    ZoZeroRefTimerNode *notRefedTail;
    uint32_t timeout;        // seconds an object may stay unreferenced
    ZoZeroRefTimerClock now; // zoTime unless a test puts its own in
};

ZoZeroRefTimer *zoZeroRefTimerConstruct(uint32_t timeoutSeconds);
// fn (if given) for every node of the referenced list, then of the
// unreferenced list, each from head to tail.
int zoZeroRefTimerDestruct(ZoZeroRefTimer *timer, ZoZeroRefTimerFunc fn, void *user);
ZoZeroRefTimerNode *zoZeroRefTimerAddObj(ZoZeroRefTimer *timer, void *object);
int zoZeroRefTimerRemoveObj(ZoZeroRefTimer *timer, ZoZeroRefTimerNode *node, void **object);
// The new count.
uint32_t zoZeroRefTimerIncObjRefCount(ZoZeroRefTimer *timer, ZoZeroRefTimerNode *node);
// The new count while it stays above 0; the release time when it reaches 0.
uint32_t zoZeroRefTimerDecObjRefCount(ZoZeroRefTimer *timer, ZoZeroRefTimerNode *node);
int zoZeroRefTimerGetRefCount(const ZoZeroRefTimerNode *node);
// Expires, oldest first, the objects unreferenced for more than the timeout.
int zoZeroRefTimerCycle(ZoZeroRefTimer *timer, ZoZeroRefTimerFunc fn, void *user);
// Takes the object released longest ago, whatever its age; -1 when none is
// unreferenced.
int zoZeroRefTimerRemoveNextLRUObj(ZoZeroRefTimer *timer, void **object);
void zoZeroRefTimerSetClock(ZoZeroRefTimer *timer, ZoZeroRefTimerClock now);
