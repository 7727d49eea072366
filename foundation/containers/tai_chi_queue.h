// TaiChiQueue: a bounded message queue between producers and a consumer
// that share a mutex the caller owns. In pacing mode (2) a producer sleeps
// before each insert by a delay the queue adapts to how fast it fills: the
// delay starts from a fraction of the time the queue took to climb a band of
// an eighth of its capacity, grows while it stays at least 7/8 full, shrinks
// as it drains and vanishes once it is back at 1/8 (at most 1 s per insert).
//
// The count is read without the mutex by the fullness test, the pacing step
// and the drain loop, so several producers racing past a full test can put
// the count over the capacity by one message each. The pacing state has a
// lock of its own that is never held while sleeping or together with the
// caller's mutex.
//
// Traces under the ds module's level word.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstdint>

#include "foundation/containers/zo_single_list.h"
#include "foundation/sys/zo_mutex.h"

enum { TAI_CHI_QUEUE_PACING = 2 };

// The pacing step's clock and sleep; tests put their own in.
struct TaiChiClock {
    int (*now)(struct timeval *tv);
    void (*sleep)(uint32_t usecs);
};

struct TaiChiQueue {
    float delay;    // microseconds slept before each insert in mode 2
    float step;     // change in size since the last adjustment that triggers the next
    uint32_t level; // band threshold at the last adjustment
    uint32_t t1, t2, t3, t4, t6, t7; // k * capacity / 8
    uint32_t capacity;
    struct timeval stepTime; // time of the last adjustment
    uint32_t sizeAtLastStep;
    int32_t mode;
    ZoSingleList *messages;   // destroy function: bvFree
    pthread_mutex_t paceLock; // the pacing fields above, between producers
    TaiChiClock clock;
};

using TaiChiMsgFunc = void (*)(void *msg, void *arg);

TaiChiQueue *taiChiQueueConstruct(uint32_t capacity, int32_t mode);
// Frees every message still queued, then the queue; -1 for NULL.
int taiChiQueueDestruct(TaiChiQueue *queue);
// Appends the message. -1 for a NULL argument, a full queue or no memory;
// the message is then freed when freeFlag is 1 and stays the caller's
// otherwise.
int taiChiQueueInsertMsgWithLock(TaiChiQueue *queue, void *msg, ZoMutex *queueMutex, int freeFlag);
// Hands every message, oldest first and also those inserted meanwhile, to
// fn outside the mutex; frees each afterwards when freeFlag is 1.
int taiChiQueueGetMsgsWithLock(TaiChiQueue *queue, ZoMutex *queueMutex, TaiChiMsgFunc fn, void *arg,
                               int freeFlag);
// The pacing step of mode 2 (may sleep).
void doRebalanceQueue(TaiChiQueue *queue);
uint32_t taiChiQueueSize(const TaiChiQueue *queue);
// Replaces the clock and sleep of the pacing step; NULL members keep the
// system's.
void taiChiQueueSetClock(TaiChiQueue *queue, const TaiChiClock *clock);
