// The handle police: one background thread, "zoHandlePolice", that looks
// for locks held too long. Every period (60 s) it runs one round of the
// mutex watchdog over every ZoMutex of the process and inspects every slot
// of the handle managers put under its watch: a slot found locked at six
// polls in a row is reported at the seventh, and at every poll after that,
// through a trace line and the owner's deadlock callback. Reports change
// nothing; recovery is the callback's business.
//
// The police is started by whoever needs it first (the queued-plug service,
// the session processor); a second start does nothing. It brings the debug
// console modules "handle" (its timeout variable) and "mutex" (the mutex
// watchdog threshold, the mutex report and the mutex display).
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/containers/zo_chain.h"
#include "foundation/sys/zo_handle.h"
#include "foundation/sys/zo_mutex.h"
#include "foundation/sys/zo_thread.h"

enum : uint32_t { SUSPECTPATTERN = 0x20031101 };

enum : int {
    ZO_HANDLE_POLICE_PERIOD = 60, // seconds between polls
    // Polls a slot may be found locked before it is reported.
    ZO_HANDLE_POLICE_DEADLOCK_POLLS = 6,
    ZO_HANDLE_POLICE_NAME_MAX = 64,
};

// Called for a slot locked too long, under the police mutex: it must not
// watch or forget a manager.
using ZoHandlePoliceDeadlockFunc = void (*)(ZoHandleMgr *mgr, void *user, ZoHandle handle,
                                            void *object);

struct ZoHandlePoliceSuspect {
    uint32_t pattern;
    char name[ZO_HANDLE_POLICE_NAME_MAX];
    ZoHandleMgr *mgr;
    ZoChain link; // in the police's suspects, newest first
    ZoHandlePoliceDeadlockFunc deadlock;
    void *user;
};

struct ZoHandlePolice {
    ZoChain suspects;
    ZoThread *thread;
    // Seconds between polls; a change wakes the loop.
    std::atomic<int> period;
    // Target of the console variable "handle timeout". Only stored: the
    // deadlock threshold is the fixed count of polls above.
    int handleTimeout;
    ZoMutex *mutex; // guards the suspects, the stop request and the loop's sleep
    ZoMutexCond *wake;
    int stopping; // under the mutex
    // Polls the loop has finished.
    std::atomic<uint32_t> polls;
};

// 1 while the loop is between the start of a poll and its sleep.
extern std::atomic<int> zoHandlePoliceInPoll;

int zoHandlePoliceInit(void);
// The police of the process, or NULL before the first start.
ZoHandlePolice *zoHandlePoliceGet(void);
// Puts the manager under watch; the result of releasing the police mutex,
// -1 when the police was not started or memory is short.
int zoHandlePoliceWatchHandleMgr(ZoHandleMgr *mgr, ZoHandlePoliceDeadlockFunc deadlock,
                                 const char *name, void *user);
// Removes the first suspect that watches the manager; an unknown manager
// is ignored.
void zoHandlePoliceForgetHandleMgr(ZoHandleMgr *mgr);
// Stops the loop once its current poll, if any, has finished. The police
// record stays, without a thread.
int zoHandlePoliceCancel(void);
// Stops the loop as zoHandlePoliceCancel does, then frees the police; a
// later zoHandlePoliceInit starts a fresh one.
void zoHandlePoliceShutdown(void);

// One poll as the loop runs it, on the calling thread; the number of slots
// reported. Lets a caller step the police without waiting for its period.
int zoHandlePolicePoll(void);
// Changes the period and wakes the loop, which then waits the new period
// counted from its last poll.
void zoHandlePoliceSetPeriod(int seconds);
