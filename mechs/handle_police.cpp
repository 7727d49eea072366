/*
 * Runs a background thread that looks for mutexes and handle slots held too long and reports them.
 * One record, published through thePolice, carries the thread, its mutex and wake condition, the
 * period and the chain of watched handle managers. Init builds it and starts policeLoop, which
 * alternates pollOnce and sleepPeriod until stopLoop ends it; shutdown frees the record. Where
 * both locks are needed, lifeMutex comes first and the record's own mutex second. A manager joins
 * through zoHandlePoliceWatchHandleMgr and must leave through zoHandlePoliceForgetHandleMgr before
 * it is released.
 */
#include "mechs/handle_police.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"
#include "mechs/debug_console.h"

#define POLICE_TRACE(level, ...) ZO_TRACE(mechsLinkSupport_level, level, __VA_ARGS__)

// 1 while the loop's own thread is inside a poll. A poll made by zoHandlePolicePoll on a caller's
// thread does not show here.
std::atomic<int> zoHandlePoliceInPoll{0};

namespace {

// Serialises the police's start, stop and the watch list's users against
// the record being freed. Never taken by the loop itself, so a stop may
// hold it while it waits for the loop to finish a poll.
std::mutex lifeMutex;
// Changed only under lifeMutex. The release store in init pairs with the acquire loads, so a
// reader that sees the pointer also sees the fields filled in before it.
std::atomic<ZoHandlePolice *> thePolice{nullptr};

// Gives an absolute time, as the timed wait needs. A start of 100.5 s and 30 seconds give 130.5 s;
// zero or a negative period gives the start itself, which is already reached.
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
    // A failed exchange reloads age, so the loop goes on from the current value: if the holder has
    // just reset it to 0, the slot is set to 1 and not to the old age plus one. Once the limit is
    // reached the age is left alone, so the slot counts as old at every later poll until it is
    // reset.
    while (age < ZO_HANDLE_POLICE_DEADLOCK_POLLS) {
        if (slot->lockAge.compare_exchange_weak(age, age + 1, std::memory_order_relaxed)) {
            return false;
        }
    }
    return true;
}

// Returns the number of old slots found, including those of managers without a callback. The
// record's mutex is held throughout, so zoHandlePoliceForgetHandleMgr cannot return while a
// manager's slots are still being read here.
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
            // The lock test comes first, so a free slot is passed over without ageing.
            if (slot->locked.load(std::memory_order_relaxed) == 0 || !ageSlot(slot)) {
                continue;
            }
            reports++;
            POLICE_TRACE(ZO_PRINTER_NOTICE, "Handle deadlock detected in %s\n", suspect->name);
            if (suspect->deadlock != nullptr) {
                // The callback runs with the record's mutex held, and under lifeMutex as well when
                // the poll came from zoHandlePolicePoll. It must not call the functions that take
                // lifeMutex: a stop holds that lock while it waits for this very poll to end.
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
    // The mutex watchdog hands back a mutex through found, or leaves it null. Such a find is only
    // traced and does not count in the result, which covers handle slots alone.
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
    // The start stays fixed while the period is read again after each wake-up. If the period drops
    // from 60 to 10 seconds after 20 have passed, the new deadline is already behind and the next
    // poll follows at once. A wake-up without cause just computes the same deadline and waits on.
    for (;;) {
        // Tested before the first wait, so a stop requested during the poll ends the loop without
        // another sleep.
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
    // Read before unlocking, since the stop request is a plain field guarded by this mutex.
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
        // Counts finished polls of the loop. The release order lets a thread that reads the new
        // count with acquire also see what the poll wrote before it.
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
    // No thread was started, or an earlier stop has already taken it down. This makes a shutdown
    // after zoHandlePoliceCancel harmless.
    if (police->thread == nullptr) {
        return 0;
    }
    zoMutexLock(police->mutex);
    // Set and signalled under the mutex, so the request cannot fall between the loop's test and
    // its wait and be missed for a whole period.
    police->stopping = 1;
    zoMutexCondSignal(police->wake);
    zoMutexUnlock(police->mutex);
    const int result = zoThreadDestruct(police->thread);
    police->thread = nullptr;
    return result;
}

// ---- console ----

constexpr const char *kHandleHelp =
    "Handles are pointers that can disappear and allow stale references\nto be handled "
    "gracefully. They also have built in mutexes.\n";
constexpr const char *kTimeoutHelp = "The handle watchdog timeout detects deadlocked mutexes "
                                     "within handles\nThe timeout is scaled in munutes\n";
constexpr const char *kMutexHelp =
    "Mutexes have built in protection for detecting bugs such as\nlost mutex pointers, mutex "
    "library bugs, application errors \nand deadlocks\n";
constexpr const char *kWatchdogHelp =
    "The watchdog is the max number if minutes we expect a mutex to be locked\n";
constexpr const char *kInfoHelp =
    "     Report of all the mutexes. Tyr these variations:\n     dbg> get mutex info        - "
    "summary \n     dbg> get mutex info all\n     dbg> get mutex info locked - locked mutexes "
    "only\n     dbg> get mutex info dog    - locked for more than timeout\n";
constexpr const char *kBacktraceHelp = "Get the calling stack from allocation time";

// The watchdog threshold is a word the watchdog reads without a lock; the
// console's integer handlers work on a plain copy of it.
int setWatchdog(void *data, int argc, char **argv, ZoDebugResponse *response)
{
    auto *word = static_cast<std::atomic<int32_t> *>(data);
    int value = word->load(std::memory_order_relaxed);
    const int r = zoDebugVarSetInteger(&value, argc, argv, response);
    // Only a successful parse is stored; a rejected value leaves the threshold as it was.
    if (r == 0) {
        word->store(value, std::memory_order_relaxed);
    }
    return r;
}

int getWatchdog(void *data, int, char **argv, ZoDebugResponse *response)
{
    auto *word = static_cast<std::atomic<int32_t> *>(data);
    const int value = word->load(std::memory_order_relaxed);
    zoDebugResponsePrintf(response, " %s:%s  == %d,0x%x @ %08x\n", argv[0], argv[1], value,
                          static_cast<unsigned>(value),
                          static_cast<unsigned>(reinterpret_cast<uintptr_t>(word)));
    return 0;
}

// "get mutex backtrace <address>": the address as the report shows it, in
// hexadecimal with 0x or in decimal, at the full width of a pointer. The
// display looks the address up among the watched mutexes before it reads
// anything there.
int getBacktrace(void *, int argc, char **argv, ZoDebugResponse *response)
{
    char *end = nullptr;
    errno = 0;
    // Base 0 takes the base from the prefix: "0x10" is 16 and "16" is 16, but "010" is octal and
    // gives 8.
    const unsigned long long value = argc >= 3 ? strtoull(argv[2], &end, 0) : 0;
    // Refuses a missing argument, text without digits, trailing characters as in "12z", and a
    // number too large for the type, which strtoull reports through errno. The argument count is
    // tested first because argv[2] and end are not usable without it.
    if (argc < 3 || end == argv[2] || *end != '\0' || errno != 0) {
        zoDebugResponsePrintf(response, "Mutex address expected\n");
        return -1;
    }
    // The first two words are dropped, so the display receives the address as its argument 0.
    return zoMutexDisplay(reinterpret_cast<void *>(static_cast<uintptr_t>(value)), argc - 2,
                          argv + 2, response);
}

void registerConsole(ZoHandlePolice *police)
{
    zoDebugModuleAdd("handle", kHandleHelp);
    // The console keeps a pointer into the record, so the module has to be deleted before the
    // record is freed.
    zoDebugVarAdd("handle", "timeout", kTimeoutHelp, &police->handleTimeout);
    zoDebugModuleAdd("mutex", kMutexHelp);
    zoDebugVarAddCustom("mutex", "watchdog", kWatchdogHelp, zoMutexSuperWatchdog(), setWatchdog,
                        getWatchdog);
    zoDebugVarAddCustom("mutex", "info", kInfoHelp, nullptr, nullptr, zoMutexSuperReport);
    zoDebugVarAddCustom("mutex", "backtrace", kBacktraceHelp, nullptr, nullptr, getBacktrace);
}

} // namespace

int zoHandlePoliceInit(void)
{
    std::lock_guard<std::mutex> life(lifeMutex);
    // Any existing record ends the call with 0, also one whose loop was cancelled, and no new loop
    // is started then. A fresh start needs zoHandlePoliceShutdown first.
    if (thePolice.load(std::memory_order_acquire) != nullptr) {
        return 0;
    }
    // The zeroed memory supplies the start values not set below, among them no stop request and no
    // thread.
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
    registerConsole(police);
    // Without its mutex the police can neither keep suspects nor sleep:
    // it stays, without a loop, and watches nothing.
    if (police->mutex != nullptr && police->wake != nullptr) {
        police->thread = zoThreadConstruct(policeLoop, police, "zoHandlePolice", nullptr);
    }
    if (police->thread == nullptr) {
        POLICE_TRACE(ZO_PRINTER_ERROR, "Failed to recruit handle police thread.\n");
        // The record stays published after this failure, with its console entries, and is released
        // by zoHandlePoliceShutdown.
        return -1;
    }
    return 0;
}

// Takes no lock. The pointer is good only until zoHandlePoliceShutdown, so the caller must not
// keep it beyond that.
ZoHandlePolice *zoHandlePoliceGet(void)
{
    return thePolice.load(std::memory_order_acquire);
}

// Adds one record per call, without looking for an earlier one. A manager watched twice has its
// locked slots aged twice in each poll, and needs two calls of zoHandlePoliceForgetHandleMgr.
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
    // The name is copied and cut to the field's size, so the caller's string need not outlive the
    // call; null becomes an empty name.
    zoStrlcpy(suspect->name, name != nullptr ? name : "", sizeof(suspect->name));
    suspect->mgr = mgr;
    suspect->deadlock = deadlock;
    suspect->user = user;
    // The link carries its suspect as payload, which is how the chain walks get back from a link
    // to the record. It is completed before it becomes visible to a poll.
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
            // Leaves at the first match, so the walk does not follow a link that has just been
            // taken out.
            break;
        }
    }
    zoMutexUnlock(police->mutex);
    if (gone != nullptr) {
        // The record is off the chain and no poll can reach it, so it can be freed after the mutex
        // is released.
        gone->pattern = 0;
        bvFree(gone);
    }
}

// Ends the background loop but keeps the record, its suspects and the console entries, so
// zoHandlePolicePoll still works afterwards.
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
    // The loop has to be gone before anything else is taken down, as it uses the chain, the
    // condition and the mutex. The chain is then emptied without the record's mutex, since
    // lifeMutex keeps the other users out.
    stopLoop(police);
    // The "handle timeout" variable lives in the record about to go.
    zoDebugModuleDelete("handle");
    zoDebugModuleDelete("mutex");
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

// Runs one poll on the caller's thread and returns the number of old slots, or 0 without a usable
// record. It ages locked slots just as the loop does, so extra calls bring a slot to its report
// sooner.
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
    // Wakes a sleeping loop so that it works out its deadline again with the new period. Zero or a
    // negative value makes the loop poll without a pause.
    zoMutexCondSignal(police->wake);
    zoMutexUnlock(police->mutex);
}
