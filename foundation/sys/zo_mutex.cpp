/*
 * Wraps pthread mutexes, condition variables and read-write locks in heap records, and finds
 * mutexes that stay locked too long. Constructing a mutex links it into one process-wide list; the
 * lock, unlock and wait calls then keep a mark and a round counter in its record. A periodic poll
 * walks the list and traces marked mutexes past the threshold, and the console report and display
 * read the same list. The list must be set up before its lock is taken, so entry points that may
 * run first go through watchedList().
 */
#include "foundation/sys/zo_mutex.h"

#include <cerrno>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_time.h"

namespace {

ZoMutexSuper mutexSuper;

// The watched list, set up exactly once even when the first two mutexes are
// made by two threads at the same moment (the record's flag is a plain
// word, and a second set-up would empty the list and re-initialise a lock
// the other thread may hold).
ZoMutexSuper &watchedList()
{
    static const int once = zoMutexSuperInit(&mutexSuper);
    (void)once;
    return mutexSuper;
}

// Takes the list lock; on failure traces with the caller's prefix and gives
// false (the caller decides what that means for its object).
bool superLock(const char *prefix)
{
    // Does not set the list up: the caller must have been through watchedList(), or hold a mutex
    // from construct(), which has.
    int status = pthread_mutex_lock(&mutexSuper.mutex);
    if (status != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "%s: pthread_mutex_lock() failed [errno=%d, %s]\n", prefix, status,
                 strerror(status));
        return false;
    }
    return true;
}

// A failed lock leaves the caller free to give up, but a failed unlock goes to ZO_TRACE_CORE,
// which is fatal: a list lock left held would block each later walk, construction and destruction.
void superUnlock(const char *prefix)
{
    int status = pthread_mutex_unlock(&mutexSuper.mutex);
    if (status != 0) {
        ZO_TRACE_CORE("%s: pthread_mutex_unlock() failed [errno=%d, %s]\n", prefix, status,
                      strerror(status));
    }
}

// Links at the head. The record, its payload included, must be complete before this call, because
// a poll on another thread can reach it as soon as the list lock is released.
int zoMutexInsert(ZoMutex *mutex)
{
    if (!superLock("zoMutexInsert")) {
        return -1;
    }
    zoChainInsert(&mutexSuper.head, &mutex->link);
    superUnlock("zoMutexInsert");
    return 0;
}

// zoMutexDestruct calls this even after zoMutexUnmonitor has done so, so zoChainExtract has to
// accept a link that is on no list.
int zoMutexExtract(ZoMutex *mutex)
{
    if (!superLock("zoMutexExtract")) {
        return -1;
    }
    zoChainExtract(&mutex->link);
    superUnlock("zoMutexExtract");
    return 0;
}

ZoMutex *construct(pthread_mutexattr_t *attr)
{
    watchedList();
    auto *mutex = static_cast<ZoMutex *>(bvCalloc(1, sizeof(ZoMutex)));
    if (mutex == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, ": the mutex is NULL\n");
        return nullptr;
    }
    pthread_mutex_init(&mutex->mutex, attr);
    mutex->magic = ZO_MUTEX_MAGIC;
    mutex->locked = 0;
    mutex->watchdog = 0;
    zoChainZero(&mutex->link, mutex);
    // A mutex that could not be put on the list still works; it is just not
    // watched.
    zoMutexInsert(mutex);
    return mutex;
}

// Call only with the mutex held. Clearing the counter makes each hold start from 0 rounds, so
// short holds do not add up to a report. Relaxed order is enough, as these words publish no other
// data.
void markLocked(ZoMutex *mutex)
{
    mutex->locked.store(1, std::memory_order_relaxed);
    mutex->watchdog.store(0, std::memory_order_relaxed);
}

// Call while the mutex is still held. After the release it could wipe the mark the next owner has
// just set, and the watchdog would miss that hold.
void markUnlocked(ZoMutex *mutex)
{
    mutex->locked.store(0, std::memory_order_relaxed);
    mutex->watchdog.store(0, std::memory_order_relaxed);
}

} // namespace

int zoMutexSuperInit(ZoMutexSuper *super)
{
    if (super->initialised == 0) {
        super->watchdog = 20;
        super->initialised = 1;
        zoChainZero(&super->head, nullptr);
        pthread_mutex_init(&super->mutex, nullptr);
    }
    return 0;
}

// Hands out the live threshold, not a copy. The list is set up first, or a later first set-up
// would overwrite the caller's value with 20.
std::atomic<int32_t> *zoMutexSuperWatchdog(void)
{
    watchedList();
    return &mutexSuper.watchdog;
}

ZoMutex *zoMutexConstruct(void)
{
    return construct(nullptr);
}

// An unknown kind is not refused: the attribute keeps its default type, as with zoMutexConstruct.
ZoMutex *zoMutexWithTypeConstruct(int kind)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    switch (kind) {
    case ZO_MUTEX_NORMAL:
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL);
        break;
    case ZO_MUTEX_ERRORCHECK:
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        break;
    case ZO_MUTEX_RECURSIVE:
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        break;
    default:
        break;
    }
    ZoMutex *mutex = construct(&attr);
    pthread_mutexattr_destroy(&attr);
    return mutex;
}

// No thread may hold or still use the mutex. It leaves the list before it is destroyed and freed,
// so a walk under the list lock meets a whole record or none. If the pthread destroy fails, the
// record is still freed and the result is -1.
int zoMutexDestruct(ZoMutex *mutex)
{
    if (mutex == nullptr) {
        return 0;
    }
    // A record still linked into the watched list must never be freed: the
    // watchdog would walk into freed memory. Keep it (leaked) instead.
    if (zoMutexExtract(mutex) != 0) {
        return -1;
    }
    int result = 0;
    int status = pthread_mutex_destroy(&mutex->mutex);
    if (status != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 ": pthread_mutex_destroy() failed [errno=%d, %s]\n", status, strerror(status));
        result = -1;
    }
    mutex->magic = 0;
    bvFree(mutex);
    return result;
}

// The mutex stays usable and keeps its marks, but polls, reports and zoMutexDisplay no longer find
// it.
int zoMutexUnmonitor(ZoMutex *mutex)
{
    zoMutexExtract(mutex);
    return 0;
}

int zoMutexLock(ZoMutex *mutex)
{
    int status = pthread_mutex_lock(&mutex->mutex);
    if (status != 0) {
        ZO_TRACE_CORE(": pthread_mutex_lock() failed [errno=%d, %s]\n", status, strerror(status));
    }
    // Marked only once the lock is held. Marking before the wait would reset the holder's counter
    // whenever another thread queued up, hiding a stuck mutex that has many waiters.
    markLocked(mutex);
    return 0;
}

int zoMutexTrylock(ZoMutex *mutex)
{
    int status = pthread_mutex_trylock(&mutex->mutex);
    // A held mutex is an expected refusal, so it is not traced, and the marks stay as the present
    // holder's.
    if (status == EBUSY) {
        return -1;
    }
    if (status != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 ": pthread_mutex_trylock() failed [errno=%d, %s]\n", status, strerror(status));
        return -1;
    }
    markLocked(mutex);
    return 0;
}

int zoMutexUnlock(ZoMutex *mutex)
{
    markUnlocked(mutex);
    int status = pthread_mutex_unlock(&mutex->mutex);
    if (status != 0) {
        ZO_TRACE_CORE(": pthread_mutex_unlock() failed [errno=%d, %s]\n", status,
                      strerror(status));
    }
    return 0;
}

ZoMutexCond *zoMutexCondConstruct(void)
{
    auto *cond = static_cast<ZoMutexCond *>(bvCalloc(1, sizeof(ZoMutexCond)));
    if (cond == nullptr) {
        return nullptr;
    }
    // Null attributes select the default real-time clock, against which the deadline of
    // zoMutexCondTimedWait is measured.
    if (pthread_cond_init(&cond->cond, nullptr) != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "Cannot construct Mutex Condition variable\n");
        bvFree(cond);
        return nullptr;
    }
    return cond;
}

void zoMutexCondDestruct(ZoMutexCond *cond)
{
    if (cond == nullptr) {
        return;
    }
    if (pthread_cond_destroy(&cond->cond) != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "Failed to dettroy mutexCondition variable\n");
    }
    bvFree(cond);
}

namespace {

// Tests the mark, not the pthread mutex: locking the inner mutex directly, past zoMutexLock, would
// count as unlocked and be fatal here.
void requireLockedMark(ZoMutex *mutex)
{
    if (mutex->locked.load(std::memory_order_relaxed) == 0) {
        ZO_TRACE_CORE("Mutex extected to be locked here\n");
    }
}

} // namespace

// A wake may be spurious, so 0 does not prove that the awaited state has come: test it in a loop
// under the mutex.
int zoMutexCondWait(ZoMutexCond *cond, ZoMutex *mutex)
{
    requireLockedMark(mutex);
    // The wait releases the mutex, so it must not count as a hold; left marked, a long wait would
    // be reported as a stuck lock. Cleared beforehand, because afterwards the mark may belong to
    // another thread.
    markUnlocked(mutex);
    int status = pthread_cond_wait(&cond->cond, &mutex->mutex);
    if (status != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "zoMutexCondWaitFailed\n");
        // The wait hands the mutex back held in every case but a broken
        // mutex, so the mark follows the lock.
        markLocked(mutex);
        return -1;
    }
    markLocked(mutex);
    return 0;
}

int zoMutexCondTimedWait(ZoMutexCond *cond, ZoMutex *mutex, const struct timespec *deadline)
{
    requireLockedMark(mutex);
    struct timespec until = *deadline;
    markUnlocked(mutex);
    int status = pthread_cond_timedwait(&cond->cond, &mutex->mutex, &until);
    // A timeout also returns with the mutex held again, so the mark is set before the status is
    // examined, and the caller still has to unlock.
    markLocked(mutex);
    if (status == 0) {
        return 0;
    }
    if (status == ETIMEDOUT) {
        return 1;
    }
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "Waiting on condition failed eeeno=%d, %s\n",
             status, strerror(status));
    return 2;
}

// Failure gives 4, here and in the broadcast, so test for non-zero and not for -1.
int zoMutexCondSignal(ZoMutexCond *cond)
{
    if (pthread_cond_signal(&cond->cond) != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "Failed to signal MutexCondition variable\n");
        return 4;
    }
    return 0;
}

int zoMutexCondBroadcast(ZoMutexCond *cond)
{
    if (pthread_cond_broadcast(&cond->cond) != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "Failed to broadcast MutexCondition variable\n");
        return 4;
    }
    return 0;
}

// Read-write locks carry no mark and join no list, so the watchdog does not see them.
zoRWLock *zoMutexRWConstruct(void)
{
    auto *lock = static_cast<zoRWLock *>(bvCalloc(1, sizeof(zoRWLock)));
    if (lock == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "zoCalloc(1, sizeof(zoRWLock)) failed\n");
        return nullptr;
    }
    int status = pthread_rwlock_init(&lock->lock, nullptr);
    if (status != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "pthread_rwlock_init() failed [errno=%d. %s]\n", status, strerror(status));
        bvFree(lock);
        return nullptr;
    }
    return lock;
}

int zoMutexRWDestruct(zoRWLock *lock)
{
    if (lock == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_WARN,
                 "Duplicate RW mutex destructor avoided (FIXME)\n");
        return 0;
    }
    int result = 0;
    int status = pthread_rwlock_destroy(&lock->lock);
    if (status != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "pthread_rwlock_destroy() failed [errno=%d, %s]\n", status, strerror(status));
        result = -1;
    }
    bvFree(lock);
    return result;
}

int zoMutexReadLock(zoRWLock *lock)
{
    int status = pthread_rwlock_rdlock(&lock->lock);
    if (status != 0) {
        ZO_TRACE_CORE("pthread_rwlock_rdlock() failed [errno=%d, %s]\n", status,
                      strerror(status));
    }
    return 0;
}

int zoMutexWriteLock(zoRWLock *lock)
{
    int status = pthread_rwlock_wrlock(&lock->lock);
    if (status != 0) {
        ZO_TRACE_CORE("pthread_rwlock_wrlock() failed [errno=%d, %s]\n", status,
                      strerror(status));
    }
    return 0;
}

// Gives back one hold of either kind; a thread that read-locked twice must call this twice.
int zoMutexRWUnlock(zoRWLock *lock)
{
    int status = pthread_rwlock_unlock(&lock->lock);
    if (status != 0) {
        ZO_TRACE_CORE("pthread_rwlock_unlock() failed [errno=%d, %s]\n", status,
                      strerror(status));
    }
    return 0;
}

int zoMutexTryReadLock(zoRWLock *lock)
{
    int status = pthread_rwlock_tryrdlock(&lock->lock);
    if (status == 0) {
        return 0;
    }
    if (status != EBUSY) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "pthread_rwlock_tryrdlock() failed [errno=%d, %s]\n", status, strerror(status));
    }
    return -1;
}

int zoMutexTryWriteLock(zoRWLock *lock)
{
    int status = pthread_rwlock_trywrlock(&lock->lock);
    if (status == 0) {
        return 0;
    }
    if (status != EBUSY) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "pthread_rwlock_trywrlock() failed [errno=%d, %s]\n", status, strerror(status));
    }
    return -1;
}

// The threshold counts calls, not time, so how long a lock may last depends on the caller's
// interval. At threshold 0 the counters are left as they are.
int zoMutexSuperWatchdogPoll(ZoMutex **found)
{
    *found = nullptr;
    watchedList();
    const int32_t threshold = mutexSuper.watchdog.load(std::memory_order_relaxed);
    if (threshold == 0) {
        return 0;
    }
    if (!superLock("MutexSuperWatchdogPoll")) {
        return -1;
    }
    for (ZoChain *link = zoChainNext(&mutexSuper.head); link != &mutexSuper.head;
         link = zoChainNext(link)) {
        auto *mutex = static_cast<ZoMutex *>(link->payload);
        // Unlocking clears the counter too, but an earlier round may have read the mark just
        // before an unlock and added its 1 just after. This removes such a leftover.
        if (mutex->locked.load(std::memory_order_relaxed) == 0) {
            mutex->watchdog.store(0, std::memory_order_relaxed);
            continue;
        }
        // fetch_add returns the old value, hence the + 1. At threshold 20, rounds 1 to 20 are
        // silent and the 21st reports, as does each later one until the hold ends. The walk goes
        // on after a hit, so *found ends as the oldest offender.
        int32_t rounds = mutex->watchdog.fetch_add(1, std::memory_order_relaxed) + 1;
        if (rounds > threshold) {
            *found = mutex;
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "FATAL Mutex BUG detected %08lx\n",
                     reinterpret_cast<unsigned long>(mutex));
        }
    }
    superUnlock("");
    return 0;
}

namespace {

// What the report shows of one mutex, copied under the list lock so that
// the (slow, paced) output happens without it: a response may reach code
// that constructs or destroys mutexes, which needs the list lock itself.
struct MutexSnapshot {
    unsigned long address;
    int32_t locked;
    int32_t watchdog;
};

} // namespace

// Counts the list, allocates, copies the marks in a second walk and prints from the copy. At
// threshold 0 it succeeds without printing even the summary.
int zoMutexSuperReport(void *, int argc, char **argv, ZoDebugResponse *response)
{
    watchedList();
    const int32_t threshold = mutexSuper.watchdog.load(std::memory_order_relaxed);
    if (threshold == 0) {
        return 0;
    }
    enum class Mode { Summary, All, Locked, Dog } mode = Mode::Summary;
    if (argc > 2) {
        if (strcmp(argv[2], "all") == 0) {
            mode = Mode::All;
        } else if (strcmp(argv[2], "locked") == 0) {
            mode = Mode::Locked;
        } else if (strcmp(argv[2], "dog") == 0) {
            mode = Mode::Dog;
        }
    }

    if (!superLock("MutexSuperWatchdogPoll")) {
        return -1;
    }
    size_t members = 0;
    for (ZoChain *link = zoChainNext(&mutexSuper.head); link != &mutexSuper.head;
         link = zoChainNext(link)) {
        members++;
    }
    superUnlock("");
    // Room for mutexes made between the two walks.
    const size_t capacity = members + 64;
    // Allocated between the walks, with the list lock released, because an allocator may take
    // locks of its own.
    auto *snapshot = static_cast<MutexSnapshot *>(bvMalloc(capacity * sizeof(MutexSnapshot)));
    if (snapshot == nullptr) {
        return -1;
    }
    if (!superLock("MutexSuperWatchdogPoll")) {
        bvFree(snapshot);
        return -1;
    }
    size_t count = 0;
    // The bound keeps the copy inside the buffer when the list has outgrown it: 10 members counted
    // give 74 slots, and the walk stops there, leaving the oldest out of the listing and the
    // total.
    for (ZoChain *link = zoChainNext(&mutexSuper.head);
         link != &mutexSuper.head && count < capacity; link = zoChainNext(link)) {
        auto *mutex = static_cast<ZoMutex *>(zoChainPayload(link));
        snapshot[count++] = {reinterpret_cast<unsigned long>(mutex),
                             mutex->locked.load(std::memory_order_relaxed),
                             mutex->watchdog.load(std::memory_order_relaxed)};
    }
    superUnlock("");

    int locked = 0;
    int tooLong = 0;
    for (size_t i = 0; i < count; i++) {
        const MutexSnapshot &m = snapshot[i];
        const bool isLocked = m.locked != 0;
        const bool isTooLong = isLocked && m.watchdog > threshold;
        locked += isLocked ? 1 : 0;
        tooLong += isTooLong ? 1 : 0;
        // Numbered by place in the list, not by pieces shown, so a mutex keeps its number across
        // modes while the list is unchanged.
        const int n = static_cast<int>(i + 1);
        bool shown = true;
        if (mode == Mode::All) {
            zoDebugResponsePrintf(response, " %d Mutex:%08lx lk:%d dog:%d\n", n, m.address,
                                  m.locked, m.watchdog);
        } else if ((mode == Mode::Locked && isLocked) || (mode == Mode::Dog && isTooLong)) {
            zoDebugResponsePrintf(response, " %d Mutex:%08lx lk:%d dog:%d", n, m.address,
                                  m.locked, m.watchdog);
        } else {
            shown = false;
        }
        if (shown) {
            zoSleep(20000);
        }
    }
    bvFree(snapshot);
    zoDebugResponsePrintf(response, "  Mutex Report: Total:%d Locked:%d LockedTooLong:%d\n",
                          static_cast<int>(count), locked, tooLong);
    return 0;
}

// The address may be anything: it is only compared with the payloads, and read after a match. The
// magic is read before the list lock is released, because zoMutexDestruct needs that lock before
// it can free the record.
int zoMutexDisplay(void *address, int, char **, ZoDebugResponse *response)
{
    watchedList();
    bool isMutex = false;
    if (superLock("MutexSuperWatchdogPoll")) {
        for (ZoChain *link = zoChainNext(&mutexSuper.head); link != &mutexSuper.head;
             link = zoChainNext(link)) {
            if (zoChainPayload(link) == address) {
                isMutex = static_cast<ZoMutex *>(address)->magic == ZO_MUTEX_MAGIC;
                break;
            }
        }
        superUnlock("");
    }
    const unsigned long shown = reinterpret_cast<unsigned long>(address);
    if (isMutex) {
        zoDebugResponsePrintf(response, " Mutex:%08lx ", shown);
        return 0;
    }
    zoDebugResponsePrintf(response, "This %08lx is not a mutex.\n", shown);
    return -1;
}
