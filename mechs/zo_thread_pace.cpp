/*
 * Admission is a count kept under the pacer mutex, and surplus threads sleep on heap-allocated
 * entries, each with its own mutex and condition. zoThreadPaceEnter takes a free place, gives up,
 * or queues an entry and waits on it. zoThreadPaceExit marks the oldest entry not yet woken and
 * signals it, leaving the count alone because the place only changes hands. The waiting thread
 * itself, not the one that wakes it, unlinks and frees its entry.
 */
#include "mechs/zo_thread_pace.h"

#include <ctime>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_time.h"

#define PACE_TRACE(level, ...) ZO_TRACE(mechsLinkSupport_level, level, __VA_ARGS__)

namespace
{

void checkPacer(const ZoThreadPace *pacer)
{
    if (pacer->pattern != THREADPACERPATTERN) {
        ZO_TRACE_CORE("pacer pattern is not equal to THREADPACERPATTERN\n");
    }
}

// Hands the condition's value back unchanged, so a check can stand inside an if or an && chain.
// The caller passes its own line so that the trace points at the failed check and not at this
// helper.
bool validate(bool ok, const char *expression, unsigned line)
{
    if (!ok) {
        PACE_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",
                   expression, __FILE__, line);
    }
    return ok;
}

// The zeroed allocation is what makes woken start at 0. The entry comes back unlinked, and the
// caller owns it.
ZoThreadPaceWaitEntry *entryConstruct(void)
{
    auto *ent = static_cast<ZoThreadPaceWaitEntry *>(bvCalloc(1, sizeof(ZoThreadPaceWaitEntry)));
    if (ent == nullptr) {
        return nullptr;
    }
    ent->mutex = zoMutexConstruct();
    ent->cond = zoMutexCondConstruct();
    // Both constructions are tried before either is tested, so one may have succeeded alone and
    // has to be released here.
    if (ent->mutex == nullptr || ent->cond == nullptr) {
        if (ent->mutex != nullptr) {
            zoMutexDestruct(ent->mutex);
        }
        if (ent->cond != nullptr) {
            zoMutexCondDestruct(ent->cond);
        }
        bvFree(ent);
        return nullptr;
    }
    ent->pattern = WAITENTRYPATTERN;
    zoChainZero(&ent->link, ent);
    return ent;
}

// The entry must already be off the pacer's list, with its mutex let go, since the mutex is
// destroyed here.
void entryDestruct(ZoThreadPaceWaitEntry *ent)
{
    if (ent->pattern != WAITENTRYPATTERN) {
        ZO_TRACE_CORE("ent pattern is not equal to WAITENTRYPATTERN\n");
    }
    if (!zoChainEmpty(&ent->link)) {
        ZO_TRACE_CORE("wait chain is not empty\n");
    }
    zoMutexCondDestruct(ent->cond);
    zoMutexDestruct(ent->mutex);
    ent->pattern = 0;
    bvFree(ent);
}

} // namespace

ZoThreadPace *zoThreadPaceConstruct(uint32_t maximum)
{
    auto *pacer = static_cast<ZoThreadPace *>(bvCalloc(1, sizeof(ZoThreadPace)));
    ZoMutex *mutex = pacer != nullptr ? zoMutexConstruct() : nullptr;
    // A mutex is tried only once the pacer exists, so this one test covers both failures.
    if (mutex == nullptr) {
        PACE_TRACE(ZO_PRINTER_ERROR, "Failed to construct thread pacer\n");
        bvFree(pacer);
        return nullptr;
    }
    pacer->pattern = THREADPACERPATTERN;
    pacer->mode = ZO_THREAD_PACE_HANDOVER;
    pacer->maximum.store(maximum, std::memory_order_relaxed);
    pacer->mutex = mutex;
    // The list head carries no entry, so a walk has to stop at its address before asking for a
    // payload.
    zoChainZero(&pacer->blockedThreadList, nullptr);
    return pacer;
}

int zoThreadPaceEnter(ZoThreadPace *pacer, uint32_t waitSeconds)
{
    checkPacer(pacer);
    zoMutexLock(pacer->mutex);
    if (pacer->scheduledThreads < pacer->maximum.load(std::memory_order_relaxed)) {
        pacer->scheduledThreads++;
        zoMutexUnlock(pacer->mutex);
        return 1;
    }
    if (waitSeconds == 0) {
        zoMutexUnlock(pacer->mutex);
        return 0;
    }
    ZoThreadPaceWaitEntry *ent = entryConstruct();
    if (ent == nullptr) {
        zoMutexUnlock(pacer->mutex);
        return 2;
    }
    // Goes in at the prev end, while zoThreadPaceExit walks from the next end, so the
    // longest-waiting entry is met first.
    zoChainInsert(pacer->blockedThreadList.prev, &ent->link);
    pacer->waiting++;
    // Taken before the pacer mutex is let go, so that no hand-over can come
    // between queueing and waiting.
    zoMutexLock(ent->mutex);
    zoMutexUnlock(pacer->mutex);

    // An absolute time in whole seconds, computed once so that repeated wakeups do not lengthen
    // the wait. If zoTime() gives 100 and waitSeconds is 5, the wait ends at 105.
    struct timespec deadline = {static_cast<time_t>(zoTime()) + static_cast<time_t>(waitSeconds),
                                0};
    int waited = 0;
    // A condition wait may return without a signal, so only the woken flag ends the loop as a
    // success.
    while (ent->woken == 0) {
        waited = zoMutexCondTimedWait(ent->cond, ent->mutex, &deadline);
        if (waited != 0) {
            break;
        }
    }
    // Stands for an entry that was woken: its place is still in scheduledThreads from the thread
    // that left, so nothing is added for it.
    int result = 1;
    // Both the pacer mutex and the entry's are needed below: the entry's is
    // let go first and taken again after the pacer's, in the one order.
    zoMutexUnlock(ent->mutex);
    zoMutexLock(pacer->mutex);
    zoMutexLock(ent->mutex);
    if (ent->woken == 0) {
        if (waited == 1) {
            // The maximum may have been raised during the wait. With 1 admitted and the maximum
            // now 2, the thread counts itself in as the second; with the maximum still 1 it leaves
            // with 0.
            if (pacer->scheduledThreads < pacer->maximum.load(std::memory_order_relaxed)) {
                pacer->scheduledThreads++;
                ent->woken = 1;
                PACE_TRACE(ZO_PRINTER_ERROR,
                           "We dropped a wakeup signal, timeout activated the thread\n");
                result = 1;
            } else {
                result = 0;
            }
        } else {
            PACE_TRACE(ZO_PRINTER_ERROR, "Mutex Condition wait error in zoThreadPaceEnter()\n");
            result = 2;
        }
    }
    // A woken entry holds the place handed to it, whatever ended its wait.
    zoMutexUnlock(ent->mutex);
    zoChainExtract(&ent->link);
    pacer->waiting--;
    zoMutexUnlock(pacer->mutex);
    // Once the entry is off the list no leaving thread can reach it, so it can be freed without
    // the pacer mutex.
    entryDestruct(ent);
    return result;
}

// With 2 admitted and 1 waiting, the count stays at 2 and the waiter gets the place; with nobody
// waiting it drops to 1.
int zoThreadPaceExit(ZoThreadPace *pacer)
{
    checkPacer(pacer);
    zoMutexLock(pacer->mutex);
    bool handedOver = false;
    if (pacer->mode == ZO_THREAD_PACE_HANDOVER && pacer->waiting > 0) {
        for (ZoChain *link = zoChainNext(&pacer->blockedThreadList);
             link != &pacer->blockedThreadList; link = zoChainNext(link)) {
            auto *ent = static_cast<ZoThreadPaceWaitEntry *>(zoChainPayload(link));
            zoMutexLock(ent->mutex);
            // A woken entry stays on the list until its thread gets the pacer mutex back. A second
            // exit in that gap must skip it and wake the next one, or two places would go to one
            // waiter.
            if (ent->woken == 0) {
                ent->woken = 1;
                zoMutexCondSignal(ent->cond);
                handedOver = true;
            }
            zoMutexUnlock(ent->mutex);
            if (handedOver) {
                break;
            }
        }
    }
    // Also reached when every listed entry was woken already. The test against 0 keeps the
    // unsigned count from wrapping.
    if (!handedOver && pacer->scheduledThreads > 0) {
        pacer->scheduledThreads--;
    }
    zoMutexUnlock(pacer->mutex);
    return 0;
}

int zoThreadPaceGetInfo(ZoThreadPace *pacer, uint32_t *maximum, uint32_t *admitted,
                        uint32_t *waiting)
{
    checkPacer(pacer);
    zoMutexLock(pacer->mutex);
    if (maximum != nullptr) {
        *maximum = pacer->maximum.load(std::memory_order_relaxed);
    }
    if (admitted != nullptr) {
        *admitted = pacer->scheduledThreads;
    }
    if (waiting != nullptr) {
        *waiting = pacer->waiting;
    }
    return zoMutexUnlock(pacer->mutex);
}

// Takes no mutex, so the new value may land while another thread is inside zoThreadPaceEnter.
// Lowering it evicts nobody: with 3 admitted and a maximum of 1, newcomers are refused because 3 <
// 1 is false.
uint32_t zoThreadPaceSetMaxThreads(ZoThreadPace *pacer, uint32_t maximum)
{
    checkPacer(pacer);
    return pacer->maximum.exchange(maximum, std::memory_order_relaxed);
}

int zoThreadPaceDestruct(ZoThreadPace *pacer)
{
    if (!validate(pacer->pattern == THREADPACERPATTERN, "pacer->pattern == THREADPACERPATTERN",
                  __LINE__)) {
        return -1;
    }
    zoMutexLock(pacer->mutex);
    // The && stops at the first failed check, so one refusal gives one trace.
    bool idle = validate(pacer->scheduledThreads == 0, "pacer->scheduledThreads == 0", __LINE__) &&
                validate(zoChainEmpty(&pacer->blockedThreadList) == 1,
                         "zoChainEmpty(&pacer->blockedThreadList)", __LINE__);
    zoMutexUnlock(pacer->mutex);
    if (!idle) {
        return -1;
    }
    zoMutexDestruct(pacer->mutex);
    pacer->pattern = 0;
    bvFree(pacer);
    return 0;
}
