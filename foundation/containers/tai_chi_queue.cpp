/*
 * Paces the producers of a bounded message list by how full it is. An insert in pacing mode first
 * runs the rebalance step, which adjusts the delay once the count has moved far enough and then
 * sleeps; after that it tests the capacity and appends under the caller's mutex. The drain takes
 * messages off under that mutex and runs the handler outside it. An adjustment weighs the count
 * against thresholds at eighths of the capacity and against the level and size kept from the last
 * one, so the same count can give different delays depending on where the queue came from.
 */
#include "foundation/containers/tai_chi_queue.h"

#include <cmath>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_time.h"

#define TCQ_TRACE(level, ...) ZO_TRACE(dsLinkSupport_level, level, __VA_ARGS__)

namespace
{

constexpr float MAX_DELAY_USECS = 1000000.0f;

// Microseconds from then to now in 32 bits, as the system's elapsed-time
// function counts them.
uint32_t elapsedUsecs(const struct timeval &then, const struct timeval &now)
{
    // Unsigned arithmetic lets the microsecond part borrow from the seconds: from 1 s 900000 to 2
    // s 100000 gives 1000000 + 100000 - 900000 = 200000. The result wraps after 2^32 microseconds,
    // about 71 minutes.
    return (static_cast<uint32_t>(now.tv_sec) - static_cast<uint32_t>(then.tv_sec)) * 1000000u +
           static_cast<uint32_t>(now.tv_usec) - static_cast<uint32_t>(then.tv_usec);
}

// Two thirds, computed the way the pacing has always computed it.
float twoThirds(float delay)
{
    return (delay + delay) / 3.0f;
}

// One adjustment of the pacing state for the current count n. Called with
// the pacing lock held.
void adjust(TaiChiQueue *q, uint32_t n, const struct timeval &now)
{
    // L is the threshold chosen last time and T the one for n now: L > T means the queue drained
    // into a lower band, L < T that it climbed, and equality that it stayed, where Q then tells
    // whether it grew.
    const uint32_t L = q->level;
    const uint32_t Q = q->sizeAtLastStep;
    const uint32_t e = elapsedUsecs(q->stepTime, now);
    uint32_t T;
    if (n <= q->t1) {
        T = q->t1;
        q->stepTime = now;
        q->step = static_cast<float>(q->t1);
        q->delay = 0.0f;
    } else if (n <= q->t2) {
        T = q->t2;
        if (L > T) {
            q->delay *= 0.25f;
            q->step = static_cast<float>((L - q->t2) / 2u);
        } else if (L < T) {
            q->step = static_cast<float>((q->t2 - L) / 4u);
            // A delay is derived from the elapsed time only when none is running; a running one is
            // kept. With e = 8000 the new delay is 2 * 8000 / 8 = 2000.
            if (q->delay == 0.0f) {
                q->delay = static_cast<float>((2u * e) / 8u);
            }
        } else if (n <= Q) {
            if (q->delay == 0.0f) {
                q->delay = static_cast<float>((2u * e) / 8u);
            }
        } else {
            q->delay *= 0.25f;
        }
    } else if (n <= q->t3) {
        T = q->t3;
        if (L > T) {
            q->delay *= 0.25f;
            q->step = static_cast<float>((L - q->t3) / 4u);
        } else if (L < T) {
            q->step = static_cast<float>((q->t3 - L) / 4u);
            if (q->delay == 0.0f) {
                q->delay = static_cast<float>((3u * e) / 8u);
            }
        } else if (n <= Q) {
            if (q->delay == 0.0f) {
                q->delay = static_cast<float>((3u * e) / 8u);
            }
        } else {
            q->delay *= 0.25f;
        }
    } else if (n <= q->t4) {
        T = q->t4;
        if (L > T) {
            q->delay = twoThirds(q->delay);
            q->step = static_cast<float>((L - q->t4) / 4u);
        } else if (L < T) {
            q->step = static_cast<float>((q->t4 - L) / 4u);
            if (q->delay == 0.0f) {
                q->delay = static_cast<float>((2u * e) / 3u);
            }
        } else if (n <= Q) {
            if (q->delay == 0.0f) {
                q->delay = static_cast<float>((2u * e) / 8u);
            }
        } else {
            q->delay = twoThirds(q->delay);
        }
    } else if (n <= q->t6) {
        T = q->t6;
        if (L > T) {
            q->delay = twoThirds(q->delay);
            q->step = static_cast<float>((L - q->t6) / 4u);
        } else if (L < T) {
            // A climb that comes from t4 itself changes neither step nor delay, but the tail below
            // still records the new level, size and time. Only a jump from below t4 halves the
            // step and may start a delay.
            if (L < q->t4) {
                q->step *= 0.5f;
                if (q->delay == 0.0f) {
                    q->delay = static_cast<float>((6u * e) / 8u);
                }
            }
        } else if (n <= Q) {
            if (q->delay == 0.0f) {
                q->delay = static_cast<float>((6u * e) / 8u);
            }
        } else {
            q->delay = q->delay * 6.0f * 0.125f;
        }
    } else if (n < q->t7) {
        return; // between 6/8 and 7/8: left as it is
    } else {
        // At least 7/8 full: every further step adds the whole time it took.
        q->delay = q->delay + static_cast<float>(e);
        // The step and stepTime stay as they are in this band, so the next adjustment here
        // measures from the same earlier moment. A delay of 500 with 1000 microseconds elapsed
        // becomes 1500; the caller applies the cap.
        q->sizeAtLastStep = n;
        q->level = q->t7;
        return;
    }
    q->sizeAtLastStep = n;
    q->level = T;
    q->stepTime = now;
}

} // namespace

TaiChiQueue *taiChiQueueConstruct(uint32_t capacity, int32_t mode)
{
    // The zeroed block gives the pacing fields their start: no delay, level 0 and size 0 at the
    // last step. With step set to t1 below, the first adjustment comes when an insert finds t1
    // messages queued, and that one sets stepTime.
    auto *q = static_cast<TaiChiQueue *>(bvCalloc(1, sizeof(TaiChiQueue)));
    if (q == nullptr) {
        TCQ_TRACE(ZO_PRINTER_ERROR, "taiChiQueueConstruct fail to construct TaiChiQueue\n");
        return nullptr;
    }
    // The list releases leftover messages with bvFree, so queued messages must come from the
    // matching allocator unless the destroy function is replaced.
    q->messages = zoSingleList_construct(bvFree);
    if (q->messages == nullptr) {
        TCQ_TRACE(ZO_PRINTER_ERROR, "taiChiQueueConstruct fail to construct fifoqueue\n");
        bvFree(q);
        return nullptr;
    }
    q->capacity = capacity;
    q->mode = mode;
    q->t1 = capacity / 8;
    q->t2 = 2 * capacity / 8;
    q->t3 = 3 * capacity / 8;
    q->t4 = 4 * capacity / 8;
    q->t6 = 6 * capacity / 8;
    q->t7 = 7 * capacity / 8;
    q->step = static_cast<float>(q->t1);
    pthread_mutex_init(&q->paceLock, nullptr);
    q->clock.now = zoGetTimeOfDay;
    q->clock.sleep = zoSleep;
    return q;
}

int taiChiQueueDestruct(TaiChiQueue *q)
{
    // Neither the pacing lock nor the caller's mutex is taken here, so producers and consumers
    // must be done with the queue before this call. The caller's mutex is not destroyed.
    if (q == nullptr) {
        return -1;
    }
    zoSingleList_destroy(q->messages);
    pthread_mutex_destroy(&q->paceLock);
    bvFree(q);
    return 0;
}

void taiChiQueueSetClock(TaiChiQueue *q, const TaiChiClock *clock)
{
    q->clock.now = clock->now != nullptr ? clock->now : zoGetTimeOfDay;
    q->clock.sleep = clock->sleep != nullptr ? clock->sleep : zoSleep;
}

uint32_t taiChiQueueSize(const TaiChiQueue *q)
{
    return static_cast<uint32_t>(zoSingleList_size(q->messages));
}

void doRebalanceQueue(TaiChiQueue *q)
{
    pthread_mutex_lock(&q->paceLock);
    const uint32_t n = taiChiQueueSize(q);
    const float moved = static_cast<float>(n) - static_cast<float>(q->sizeAtLastStep);
    // A drop counts as much as a rise. A step of 0 turns adjustment off, which is what a capacity
    // below 8 gives, since 7 / 8 is 0 in integers.
    if (q->step > 0.0f && std::fabs(moved) >= q->step) {
        struct timeval now;
        if (q->clock.now(&now) == 0) {
            adjust(q, n, now);
        }
    }
    // The cap is written back into the state, so a later reduction starts from one second and not
    // from a larger sum.
    if (q->delay > MAX_DELAY_USECS) {
        q->delay = MAX_DELAY_USECS;
    }
    // The delay is copied under the lock and slept after the unlock, so one sleeping producer does
    // not keep the others from their own pacing step. The sleep happens on every call while a
    // delay is set, even when nothing was adjusted.
    const float delay = q->delay;
    pthread_mutex_unlock(&q->paceLock);
    if (delay > 0.0f) {
        q->clock.sleep(static_cast<uint32_t>(delay));
    }
}

int taiChiQueueInsertMsgWithLock(TaiChiQueue *q, void *msg, ZoMutex *queueMutex, int freeFlag)
{
    TCQ_TRACE(ZO_PRINTER_INFO, "taiChiQueueInsertMsgWithLock: start\n");
    auto reject = [&]() {
        if (freeFlag == 1) {
            bvFree(msg);
        }
        return -1;
    };
    if (msg == nullptr) {
        TCQ_TRACE(ZO_PRINTER_ERROR, "taiChiQueueInsertMsgWithLock msg should not be NULL!\n");
        return -1;
    }
    if (q == nullptr) {
        TCQ_TRACE(ZO_PRINTER_ERROR, "taiChiQueueInsertMsgWithLock queuePtr should not be NULL!\n");
        return reject();
    }
    if (queueMutex == nullptr) {
        TCQ_TRACE(ZO_PRINTER_ERROR,
                  "taiChiQueueInsertMsgWithLock queueMutex should not be NULL!\n");
        return reject();
    }
    // Pacing comes before the fullness test and before the caller's mutex is taken, so the
    // consumer can drain during the sleep and the test sees the count left afterwards.
    if (q->mode == TAI_CHI_QUEUE_PACING) {
        doRebalanceQueue(q);
    }
    const uint32_t n = taiChiQueueSize(q);
    if (n >= q->capacity) {
        TCQ_TRACE(
            ZO_PRINTER_INFO,
            "taiChiQueueInsertMsgWithLock queue is full, can not insert the action msg, queue "
            "size %d!\n",
            static_cast<int>(n));
        return reject();
    }
    TCQ_TRACE(ZO_PRINTER_INFO,
              "taiChiQueueInsertMsgWithLock trying to insert the action msg into list, queue size "
              "%d!\n",
              static_cast<int>(n));
    zoMutexLock(queueMutex);
    const int r = zoFifoQueue_enqueue_at_end(q->messages, msg);
    // The size is read while the mutex is still held, so the traces below report the count right
    // after this append and not one changed by another thread.
    const int size = zoSingleList_size(q->messages);
    zoMutexUnlock(queueMutex);
    if (r != 0) {
        TCQ_TRACE(ZO_PRINTER_INFO,
                  "JJJJ taiChiQueueInsertMsgWithLock error while trying to insert msg into queue, "
                  "queuesize %d!\n",
                  size);
        return reject();
    }
    TCQ_TRACE(ZO_PRINTER_INFO,
              "taiChiQueueInsertMsgWithLock successfully inserted msg into queue, queuesize %d!\n",
              size);
    TCQ_TRACE(ZO_PRINTER_INFO, "taiChiQueueInsertMsgWithLock: return success\n");
    return 0;
}

int taiChiQueueGetMsgsWithLock(TaiChiQueue *q, ZoMutex *queueMutex, TaiChiMsgFunc fn, void *arg,
                               int freeFlag)
{
    if (q == nullptr) {
        TCQ_TRACE(ZO_PRINTER_ERROR, "taiChiQueueGetMsgsWithLock TaiChiQueue should not be NULL!\n");
        return -1;
    }
    if (queueMutex == nullptr) {
        TCQ_TRACE(ZO_PRINTER_ERROR, "taiChiQueueGetMsgsWithLock queueMutex should not be NULL!\n");
        return -1;
    }
    if (fn == nullptr) {
        TCQ_TRACE(ZO_PRINTER_ERROR, "taiChiQueueGetMsgsWithLock funcPtr should not be NULL!\n");
        return -1;
    }
    while (zoSingleList_size(q->messages) > 0) {
        void *msg = nullptr;
        zoMutexLock(queueMutex);
        const int r = zoFifoQueue_dequeue_from_beginning(q->messages, &msg);
        zoMutexUnlock(queueMutex);
        // A failed dequeue ends the drain with -1; messages taken in earlier rounds have already
        // been handed to fn.
        if (r != 0) {
            return -1;
        }
        TCQ_TRACE(ZO_PRINTER_INFO, "taiChiQueueGetMsgsWithLock: calling funcPtr now\n");
        fn(msg, arg);
        TCQ_TRACE(ZO_PRINTER_INFO, "taiChiQueueGetMsgsWithLock: returned from calling funcPtr\n");
        // With the flag at 1 fn must not keep the pointer, as the message is gone once it returns.
        // With another value the message has left the list and releasing it is up to fn or the
        // caller.
        if (freeFlag == 1) {
            bvFree(msg);
        }
    }
    TCQ_TRACE(ZO_PRINTER_INFO, "taiChiQueueGetMsgsWithLock: return ZO_SUCCESS\n");
    return 0;
}
