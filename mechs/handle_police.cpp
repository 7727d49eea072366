#include "mechs/handle_police.h"

#include <ctime>
#include <mutex>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"

#define POLICE_TRACE(level, ...) ZO_TRACE(mechsLinkSupport_level, level, __VA_ARGS__)

std::atomic<int> zoHandlePoliceInPoll{0};

namespace {

// Serialises the police's start, stop and the watch list's users against
// the record being freed. Never taken by the loop itself, so a stop may
// hold it while it waits for the loop to finish a poll.
std::mutex lifeMutex;
std::atomic<ZoHandlePolice *> thePolice{nullptr};

timespec deadlineAfter(const timespec &start, int seconds)
{
    timespec deadline = start;
    deadline.tv_sec += seconds > 0 ? seconds : 0;
    return deadline;
}

bool reached(const timespec &deadline)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// A slot found locked ages by one poll; the age is raised with a
// compare-exchange so that a holder's reset at the same moment wins.
// True when the slot is old enough to be reported.
bool ageSlot(ZoHandleSlot *slot)
{
    int32_t age = slot->lockAge.load(std::memory_order_relaxed);
    while (age < ZO_HANDLE_POLICE_DEADLOCK_POLLS) {
        if (slot->lockAge.compare_exchange_weak(age, age + 1, std::memory_order_relaxed)) {
            return false;
        }
    }
    return true;
}

int checkSuspects(ZoHandlePolice *police)
{
    int reports = 0;
    zoMutexLock(police->mutex);
    for (ZoChain *link = zoChainNext(&police->suspects); link != &police->suspects;
         link = zoChainNext(link)) {
        auto *suspect = static_cast<ZoHandlePoliceSuspect *>(zoChainPayload(link));
        if (suspect->pattern != SUSPECTPATTERN) {
            ZO_TRACE_CORE("Suspect pattern is %u, while it should be SUSPECTPATTERN(%u)\n",
                          suspect->pattern, static_cast<unsigned>(SUSPECTPATTERN));
        }
        ZoHandleMgr *mgr = suspect->mgr;
        for (uint32_t i = 0; i < mgr->nSlots; i++) {
            ZoHandleSlot *slot = &mgr->slots[i];
            if (slot->locked.load(std::memory_order_relaxed) == 0 || !ageSlot(slot)) {
                continue;
            }
            reports++;
            POLICE_TRACE(ZO_PRINTER_NOTICE, "Handle deadlock detected in %s\n", suspect->name);
            if (suspect->deadlock != nullptr) {
                suspect->deadlock(mgr, suspect->user, slot->value.load(std::memory_order_relaxed),
                                  slot->object.load(std::memory_order_relaxed));
            }
        }
    }
    zoMutexUnlock(police->mutex);
    return reports;
}

int pollOnce(ZoHandlePolice *police)
{
    ZoMutex *found = nullptr;
    zoMutexSuperWatchdogPoll(&found);
    if (found != nullptr) {
        POLICE_TRACE(ZO_PRINTER_ERROR, "Mutex Bug Detected 0x%lx\n",
                     reinterpret_cast<unsigned long>(found));
    }
    return checkSuspects(police);
}

// Waits one period from now, or less when the period is shortened
// meanwhile; false when the loop is to stop.
bool sleepPeriod(ZoHandlePolice *police)
{
    timespec start{};
    clock_gettime(CLOCK_REALTIME, &start);
    zoMutexLock(police->mutex);
    for (;;) {
        if (police->stopping) {
            break;
        }
        const timespec deadline =
            deadlineAfter(start, police->period.load(std::memory_order_relaxed));
        if (reached(deadline)) {
            break;
        }
        zoMutexCondTimedWait(police->wake, police->mutex, &deadline);
    }
    const bool go = police->stopping == 0;
    zoMutexUnlock(police->mutex);
    return go;
}

void policeLoop(ZoThread *thread, void *user)
{
    auto *police = static_cast<ZoHandlePolice *>(user);
    while (zoThreadIsAlive(thread)) {
        zoHandlePoliceInPoll.store(1, std::memory_order_relaxed);
        pollOnce(police);
        police->polls.fetch_add(1, std::memory_order_release);
        zoHandlePoliceInPoll.store(0, std::memory_order_relaxed);
        if (!sleepPeriod(police)) {
            break;
        }
    }
}

// Under lifeMutex. The loop is asked to stop and woken from its sleep; a
// poll under way finishes first, as the loop only looks at the request
// between polls. Returns once the thread has left the loop.
int stopLoop(ZoHandlePolice *police)
{
    if (police->thread == nullptr) {
        return 0;
    }
    zoMutexLock(police->mutex);
    police->stopping = 1;
    zoMutexCondSignal(police->wake);
    zoMutexUnlock(police->mutex);
    const int result = zoThreadDestruct(police->thread);
    police->thread = nullptr;
    return result;
}

} // namespace

int zoHandlePoliceInit(void)
{
    std::lock_guard<std::mutex> life(lifeMutex);
    if (thePolice.load(std::memory_order_acquire) != nullptr) {
        return 0;
    }
    auto *police = static_cast<ZoHandlePolice *>(bvCalloc(1, sizeof(ZoHandlePolice)));
    if (police == nullptr) {
        POLICE_TRACE(ZO_PRINTER_ERROR, "Failed to recruit handle police thread.\n");
        return -1;
    }
    zoChainZero(&police->suspects, nullptr);
    police->period.store(ZO_HANDLE_POLICE_PERIOD, std::memory_order_relaxed);
    police->mutex = zoMutexConstruct();
    police->wake = zoMutexCondConstruct();
    if (police->mutex == nullptr || police->wake == nullptr) {
        POLICE_TRACE(ZO_PRINTER_ERROR, "Failed to equip handle police with mutex\n");
    }
    thePolice.store(police, std::memory_order_release);
    // Without its mutex the police can neither keep suspects nor sleep:
    // it stays, without a loop, and watches nothing.
    if (police->mutex != nullptr && police->wake != nullptr) {
        police->thread = zoThreadConstruct(policeLoop, police, "zoHandlePolice", nullptr);
    }
    if (police->thread == nullptr) {
        POLICE_TRACE(ZO_PRINTER_ERROR, "Failed to recruit handle police thread.\n");
        return -1;
    }
    return 0;
}

ZoHandlePolice *zoHandlePoliceGet(void)
{
    return thePolice.load(std::memory_order_acquire);
}

int zoHandlePoliceWatchHandleMgr(ZoHandleMgr *mgr, ZoHandlePoliceDeadlockFunc deadlock,
                                 const char *name, void *user)
{
    std::lock_guard<std::mutex> life(lifeMutex);
    ZoHandlePolice *police = thePolice.load(std::memory_order_acquire);
    if (police == nullptr || police->mutex == nullptr || mgr == nullptr) {
        POLICE_TRACE(ZO_PRINTER_ERROR,
                     "Validate failed for expression (%s), at file %s, line %u\n",
                     "police != NULL && mgr != NULL", __FILE__, static_cast<unsigned>(__LINE__));
        return -1;
    }
    auto *suspect =
        static_cast<ZoHandlePoliceSuspect *>(bvCalloc(1, sizeof(ZoHandlePoliceSuspect)));
    if (suspect == nullptr) {
        return -1;
    }
    suspect->pattern = SUSPECTPATTERN;
    zoStrlcpy(suspect->name, name != nullptr ? name : "", sizeof(suspect->name));
    suspect->mgr = mgr;
    suspect->deadlock = deadlock;
    suspect->user = user;
    zoChainZero(&suspect->link, suspect);
    zoMutexLock(police->mutex);
    zoChainInsert(&police->suspects, &suspect->link);
    return zoMutexUnlock(police->mutex);
}

void zoHandlePoliceForgetHandleMgr(ZoHandleMgr *mgr)
{
    std::lock_guard<std::mutex> life(lifeMutex);
    ZoHandlePolice *police = thePolice.load(std::memory_order_acquire);
    if (police == nullptr || police->mutex == nullptr) {
        return;
    }
    ZoHandlePoliceSuspect *gone = nullptr;
    zoMutexLock(police->mutex);
    for (ZoChain *link = zoChainNext(&police->suspects); link != &police->suspects;
         link = zoChainNext(link)) {
        auto *suspect = static_cast<ZoHandlePoliceSuspect *>(zoChainPayload(link));
        if (suspect->mgr == mgr) {
            zoChainExtract(link);
            gone = suspect;
            break;
        }
    }
    zoMutexUnlock(police->mutex);
    if (gone != nullptr) {
        gone->pattern = 0;
        bvFree(gone);
    }
}

int zoHandlePoliceCancel(void)
{
    std::lock_guard<std::mutex> life(lifeMutex);
    ZoHandlePolice *police = thePolice.load(std::memory_order_acquire);
    return police != nullptr ? stopLoop(police) : 0;
}

void zoHandlePoliceShutdown(void)
{
    std::lock_guard<std::mutex> life(lifeMutex);
    ZoHandlePolice *police = thePolice.load(std::memory_order_acquire);
    if (police == nullptr) {
        return;
    }
    stopLoop(police);
    while (!zoChainEmpty(&police->suspects)) {
        ZoChain *link = zoChainExtract(zoChainNext(&police->suspects));
        auto *suspect = static_cast<ZoHandlePoliceSuspect *>(zoChainPayload(link));
        suspect->pattern = 0;
        bvFree(suspect);
    }
    if (police->wake != nullptr) {
        zoMutexCondDestruct(police->wake);
    }
    if (police->mutex != nullptr) {
        zoMutexDestruct(police->mutex);
    }
    thePolice.store(nullptr, std::memory_order_release);
    bvFree(police);
}

int zoHandlePolicePoll(void)
{
    std::lock_guard<std::mutex> life(lifeMutex);
    ZoHandlePolice *police = thePolice.load(std::memory_order_acquire);
    if (police == nullptr || police->mutex == nullptr) {
        return 0;
    }
    return pollOnce(police);
}

void zoHandlePoliceSetPeriod(int seconds)
{
    std::lock_guard<std::mutex> life(lifeMutex);
    ZoHandlePolice *police = thePolice.load(std::memory_order_acquire);
    if (police == nullptr || police->mutex == nullptr) {
        return;
    }
    zoMutexLock(police->mutex);
    police->period.store(seconds, std::memory_order_relaxed);
    zoMutexCondSignal(police->wake);
    zoMutexUnlock(police->mutex);
}
