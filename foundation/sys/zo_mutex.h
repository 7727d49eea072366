// Mutexes, condition variables and read-write locks.
//
// Every ZoMutex sits on one process-wide watched list from construction to
// destruction, so that a periodic watchdog round can find mutexes that stay
// locked too long. The list's own lock is the innermost lock of the process:
// nothing else is locked while it is held.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "foundation/containers/zo_chain.h"
#include "mechs/cmd_types.h"

enum : uint32_t { ZO_MUTEX_MAGIC = 0x20040204 };

enum ZoMutexKind {
    ZO_MUTEX_NORMAL = 0,
    ZO_MUTEX_ERRORCHECK = 1,
    ZO_MUTEX_RECURSIVE = 2,
};

struct ZoMutex {
    pthread_mutex_t mutex;
    uint32_t magic;
    ZoChain link; // on the watched list; payload = the mutex
    // 1 while held through this module's lock calls. A mark, not a count.
    std::atomic<int32_t> locked;
    // Consecutive watchdog rounds that found the mutex marked locked.
    std::atomic<int32_t> watchdog;
};

struct ZoMutexSuper {
    int initialised;
    pthread_mutex_t mutex;
    ZoChain head; // newest mutex first
    // Rounds a mutex may stay locked before it is reported; 0 turns the
    // watchdog and the report off.
    std::atomic<int32_t> watchdog;
};

struct ZoMutexCond {
    pthread_cond_t cond;
};

struct zoRWLock {
    pthread_rwlock_t lock;
};

ZoMutex *zoMutexConstruct(void);
ZoMutex *zoMutexWithTypeConstruct(int kind);
int zoMutexDestruct(ZoMutex *mutex);
int zoMutexUnmonitor(ZoMutex *mutex);
int zoMutexLock(ZoMutex *mutex);
int zoMutexTrylock(ZoMutex *mutex);
int zoMutexUnlock(ZoMutex *mutex);

ZoMutexCond *zoMutexCondConstruct(void);
void zoMutexCondDestruct(ZoMutexCond *cond);
int zoMutexCondWait(ZoMutexCond *cond, ZoMutex *mutex);
// Deadline is absolute real time. 0 signalled, 1 timed out, 2 failed.
int zoMutexCondTimedWait(ZoMutexCond *cond, ZoMutex *mutex, const struct timespec *deadline);
int zoMutexCondSignal(ZoMutexCond *cond);
int zoMutexCondBroadcast(ZoMutexCond *cond);

zoRWLock *zoMutexRWConstruct(void);
int zoMutexRWDestruct(zoRWLock *lock);
int zoMutexReadLock(zoRWLock *lock);
int zoMutexWriteLock(zoRWLock *lock);
int zoMutexRWUnlock(zoRWLock *lock);
int zoMutexTryReadLock(zoRWLock *lock);
int zoMutexTryWriteLock(zoRWLock *lock);

int zoMutexSuperInit(ZoMutexSuper *super);
std::atomic<int32_t> *zoMutexSuperWatchdog(void);
// One watchdog round; *found receives the last mutex found locked too long.
int zoMutexSuperWatchdogPoll(ZoMutex **found);

// Console handler of "mutex info [all|locked|dog]": one piece per listed
// mutex, then the summary line.
int zoMutexSuperReport(void *user, int argc, char **argv, ZoDebugResponse *response);
// Answers whether address is a watched ZoMutex: 0 when it is, else -1.
int zoMutexDisplay(void *address, int argc, char **argv, ZoDebugResponse *response);
