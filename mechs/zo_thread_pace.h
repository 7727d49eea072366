// Thread pacer: at most a set number of threads inside a section of work at
// once. A thread asks for admission before the section and leaves through
// the pacer afterwards; when the section is full it may wait, a bounded
// number of seconds, in a first-come first-served queue, and a leaving thread
// hands its place directly to the oldest waiter.
//
// Lock order, everywhere: the pacer mutex before a wait entry's mutex. A
// waiter whose time runs out lets go of its entry's mutex before it takes the
// pacer mutex, and looks at its woken flag again once it holds both: a
// leaving thread may have handed it a place in between.
//
// Traces under the mechs module's level word.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/containers/zo_chain.h"
#include "foundation/sys/zo_mutex.h"

#define THREADPACERPATTERN 0x20040414u
#define WAITENTRYPATTERN 0x20040406u

enum : uint32_t {
    // A leaving thread hands its place to the oldest waiter; the only mode.
    ZO_THREAD_PACE_HANDOVER = 1,
};

struct ZoThreadPace {
    uint32_t pattern;
    uint32_t mode;
    std::atomic<uint32_t> maximum; // also written without the mutex
    uint32_t waiting;              // entries on the blocked list
    ZoMutex *mutex;                // the counts and the list
    uint32_t scheduledThreads;     // admitted
    ZoChain blockedThreadList;     // wait entries, oldest first
};

// One per waiting thread, on its behalf.
struct ZoThreadPaceWaitEntry {
    uint32_t pattern;
    ZoChain link;
    ZoMutex *mutex;
    ZoMutexCond *cond;
    uint32_t woken; // under the entry's mutex: a leaving thread handed its place over
};

ZoThreadPace *zoThreadPaceConstruct(uint32_t maximum);
// 1 admitted, 0 not admitted (full with wait 0, or the wait ran out), 2 the
// waiter could not be queued or its wait failed (it holds no place).
int zoThreadPaceEnter(ZoThreadPace *pacer, uint32_t waitSeconds);
// Every admitted thread calls it exactly once.
int zoThreadPaceExit(ZoThreadPace *pacer);
// Any output may be NULL; the result is the unlock's.
int zoThreadPaceGetInfo(ZoThreadPace *pacer, uint32_t *maximum, uint32_t *admitted,
                        uint32_t *waiting);
// Wakes nobody: waiters that fit under a raised maximum are admitted when
// their wait runs out. Returns the previous maximum.
uint32_t zoThreadPaceSetMaxThreads(ZoThreadPace *pacer, uint32_t maximum);
// -1 (the pacer kept) while threads are admitted or waiting.
int zoThreadPaceDestruct(ZoThreadPace *pacer);
