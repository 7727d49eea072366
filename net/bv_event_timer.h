// Timer groups and event timers. A group keeps its armed timers in a heap
// ordered by expiry and owns the notion of "now" against which timers are
// armed; it belongs to one thread. Arming a timer that becomes the earliest
// raises the group's wake bits in its owner's quit mask, so that a wait
// computed for a later expiry is cut short.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/bv_prio_tree.h"

// Microseconds, for times since the epoch and for durations.
using BvEventTime = uint64_t;

// A quit-mask word. Written from signal callbacks and other threads, so it
// is atomic.
using BvQuitMask = std::atomic<uint32_t>;

inline constexpr BvEventTime BV_EVENT_TIME_NEVER = ~BvEventTime{0};

struct BvEventTimerGroup {
    bvPrioTree *tree;
    BvEventTime now;
    BvQuitMask *quitMask;
    uint32_t wakeBits;
};

using BvEventTimerFunc = void (*)(void *opaque, uint32_t arg);

struct BvEventTimer {
    BvEventTimerGroup *group;
    bvPrioNode node;
    BvEventTimerFunc callback;
    uint32_t arg;
    void *opaque;
    BvEventTime duration;
    uint32_t periodic;
    BvEventTime expiry;
    uint32_t armed;
};

BvEventTime bvEventTimeMkDuration(uint32_t seconds, uint32_t microseconds);
uint32_t bvEventTimeUnpackDuration(BvEventTime value, uint32_t *seconds, uint32_t *microseconds);

BvEventTimerGroup *bvEventTimerGroupConstruct(BvQuitMask *quitMask, uint32_t wakeBits,
                                              BvEventTime now);
void bvEventTimerGroupDestruct(BvEventTimerGroup *group);
BvEventTime bvEventTimerGroupSetNow(BvEventTimerGroup *group, BvEventTime now);
BvEventTime bvEventTimerGroupProcessTimers(BvEventTimerGroup *group, BvEventTime now);
BvEventTime bvEventTimerNextExpires(BvEventTimerGroup *group);
BvEventTime bvEventTimerGroupNextExpires(BvEventTimerGroup *group);
void *bvEventTimerExtractTopTimer(BvEventTimerGroup *group);

BvEventTimer *bvEventTimerConstruct(BvEventTimerGroup *group, BvEventTime duration,
                                    BvEventTimerFunc callback, void *opaque, uint32_t arg,
                                    uint32_t periodic);
BvEventTimer *bvEventTimerStart(BvEventTimerGroup *group, BvEventTime duration,
                                BvEventTimerFunc callback, void *opaque, uint32_t arg,
                                uint32_t periodic);
int bvEventTimerActivate(BvEventTimer *timer);
BvEventTimer *bvEventTimerStop(BvEventTimer *timer);
void *bvEventTimerDestruct(BvEventTimer *timer);
void bvEventTimerSetDuration(BvEventTimer *timer, BvEventTime duration);
int bvEventTimerRunning(const BvEventTimer *timer);
