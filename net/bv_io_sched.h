// The process's event loop: the select object, the main timer group and a
// quit mask through which handlers, timers, signal callbacks and other
// threads tell the loop to return to its caller. Driven by the one I/O
// thread.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "net/bv_event_timer.h"
#include "net/bv_select.h"

// Bits that only cut the current wait short; never reported to the caller.
inline constexpr uint32_t BV_IOSCHED_YIELD_BITS = 0xE0000000u;

struct BvIOSched {
    BvSelect *select;
    BvEventTime now;
    BvEventTimerGroup *timerGroup;
    BvQuitMask quitMask;
    uint32_t passes;
    uint32_t nextQuitFlag;
    // Set when the previous call ended by reporting quit flags.
    uint32_t reported;
};

BvIOSched *bvIOSchedConstruct(uint32_t passes);
void bvIOSchedDestruct(BvIOSched *sched);
uint32_t bvIOSchedEventLoop(BvIOSched *sched);
uint32_t bvIOSchedQuit(BvIOSched *sched, uint32_t bits);
uint32_t bvIOSchedClearQuit(BvIOSched *sched, uint32_t bits);
uint32_t bvIOSchedRdQuit(BvIOSched *sched);
BvIOSched *bvIOSchedYield(BvIOSched *sched);
uint32_t bvIOSchedAllocQuitFlag(BvIOSched *sched);
BvEventTimerGroup *bvIOSchedTimerObj(BvIOSched *sched);
BvSelect *bvIOSchedSelectObj(BvIOSched *sched);
BvEventTime bvIOSchedNow(BvIOSched *sched);

// The clock the schedulers read (gettimeofday's contract). NULL restores
// gettimeofday. For tests that move time.
using BvIOSchedClockFunc = int (*)(struct timeval *tv);
void bvIOSchedSetClock(BvIOSchedClockFunc clock);
