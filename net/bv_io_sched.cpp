/*
 * Runs an event loop that alternates between waiting on descriptors and running due timers until a
 * quit flag is raised or the wait or clock fails. Each wait lasts at most until the next expiry;
 * the clock is then read once more and timers are processed against that reading. The atomic quit
 * mask connects the parts: its yield bits only cut a wait or a timer run short, while the other
 * bits make bvIOSchedEventLoop return. Flags reported from inside the loop stay in the mask; if
 * the caller does not clear them, the next call returns them once more and empties it.
 */
#include "net/bv_io_sched.h"

#include <atomic>
#include <ctime>
#include <new>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"

namespace {

int systemClock(struct timeval *tv)
{
    return gettimeofday(tv, nullptr);
}

// Shared by all schedulers in the process, and atomic so that it can be replaced while one is
// reading it.
std::atomic<BvIOSchedClockFunc> clockFunc{systemClock};

constexpr uint32_t kMaxQuitFlag = 0x40000000u;
constexpr BvEventTime kIdleTimeout = 5000000u;

// Reads the clock into sched->now, which never moves backward except when
// the clock keeps reading lower: the sixth backward reading in a row is
// accepted as the new reference.
bool readClock(BvIOSched *sched)
{
    BvEventTime reference = sched->now;
    // Failures and backward readings share this counter, so a failure on the fifth or a later
    // attempt gives up even if earlier readings succeeded. The loop ends after at most eleven
    // readings.
    for (int attempt = 0;; attempt++) {
        timeval tv{};
        if (clockFunc.load()(&tv) != 0) {
            if (attempt >= 4) {
                BV_TRACE(ZO_PRINTER_ERROR, "Failed to get system time\n");
                return false;
            }
            continue;
        }
        const BvEventTime value = static_cast<BvEventTime>(tv.tv_sec) * 1000000u +
                                  static_cast<BvEventTime>(tv.tv_usec);
        if (value >= reference) {
            sched->now = value;
            return true;
        }
        BV_TRACE(ZO_PRINTER_ERROR, "Time moves backward now(%llu) < history(%llu) retry:%d\n",
                 static_cast<unsigned long long>(value), static_cast<unsigned long long>(reference),
                 attempt);
        BV_TRACE(ZO_PRINTER_ERROR, "SECS:%u, USECS:%u\n", static_cast<unsigned>(tv.tv_sec),
                 static_cast<unsigned>(tv.tv_usec));
        BV_TRACE(ZO_PRINTER_ERROR, " regular time:%d\n", static_cast<int>(time(nullptr)));
        if (attempt >= 5) {
            // The lower value becomes the reference, so a clock that was set back once and now
            // runs normally passes on the next reading.
            reference = value;
            sched->now = value;
            // A clock that keeps falling is taken as it is.
            if (attempt >= 10) {
                return true;
            }
        }
    }
}

uint32_t removeYield(BvIOSched *sched)
{
    // fetch_and returns the mask from before the change, so the yield bits are masked out again:
    // 0xE0000001 leaves and returns 1. Being one atomic step, it loses no flag raised meanwhile by
    // another thread.
    return sched->quitMask.fetch_and(~BV_IOSCHED_YIELD_BITS, std::memory_order_relaxed) &
           ~BV_IOSCHED_YIELD_BITS;
}

uint32_t takeFlags(BvIOSched *sched)
{
    // With the exchange, a flag raised concurrently is either part of this result or still in the
    // mask for the next call.
    return sched->quitMask.exchange(0, std::memory_order_relaxed) & ~BV_IOSCHED_YIELD_BITS;
}

} // namespace

void bvIOSchedSetClock(BvIOSchedClockFunc clock)
{
    clockFunc = clock != nullptr ? clock : systemClock;
}

BvIOSched *bvIOSchedConstruct(uint32_t passes)
{
    void *mem = bvCalloc(1, sizeof(BvIOSched));
    BvIOSched *sched = mem != nullptr ? new (mem) BvIOSched{} : nullptr;
    if (sched != nullptr) {
        sched->passes = passes != 0 ? passes : 300;
        sched->nextQuitFlag = 1;
        sched->select = bvSelectConstruct();
        if (sched->select != nullptr && readClock(sched)) {
            // Needs the time read just before and keeps a pointer to the mask inside sched, so
            // sched must not move and must outlive the group.
            sched->timerGroup =
                bvEventTimerGroupConstruct(&sched->quitMask, BV_IOSCHED_YIELD_BITS, sched->now);
        }
        // The value-initialised object starts with null pointers, so this one check also covers a
        // failed select object or clock.
        if (sched->timerGroup != nullptr) {
            return sched;
        }
    }
    BV_TRACE(ZO_PRINTER_ERROR, "Failed to construct IO Scheduled\n");
    if (sched != nullptr) {
        bvSelectDestruct(sched->select);
        sched->~BvIOSched();
        bvFree(sched);
    }
    return nullptr;
}

void bvIOSchedDestruct(BvIOSched *sched)
{
    if (sched == nullptr) {
        return;
    }
    bvSelectDestruct(sched->select);
    bvEventTimerGroupDestruct(sched->timerGroup);
    sched->~BvIOSched();
    bvFree(sched);
}

uint32_t bvIOSchedEventLoop(BvIOSched *sched)
{
    if (!readClock(sched)) {
        return removeYield(sched);
    }
    bvEventTimerGroupSetNow(sched->timerGroup, sched->now);

    BvEventTime timeout = 0;
    bool wait;
    if (sched->reported) {
        // The caller has not cleared the flags reported last time: return them again, this time
        // taking them out of the mask. No trace is written for this case.
        if (removeYield(sched) != 0) {
            return takeFlags(sched);
        }
        // The previous call left right after a wait or amid the timers, so due timers run before
        // the descriptors are polled again.
        wait = false;
    } else {
        const uint32_t flags = removeYield(sched);
        if (flags != 0) {
            BV_TRACE(ZO_PRINTER_WARN, "Reentered IO scheduler without clearing quit mask %08x\n",
                     flags);
            sched->reported = 0;
            return takeFlags(sched);
        }
        // One poll of the descriptors before the timers.
        wait = true;
    }

    for (;;) {
        if (wait) {
            uint32_t sec = 0;
            uint32_t usec = 0;
            bvEventTimeUnpackDuration(timeout, &sec, &usec);
            const int r = bvSelectLoop(sched->select, sec, usec, &sched->quitMask, sched->passes);
            if (r == BV_SELECT_COUNT_ERROR) {
                BV_TRACE(ZO_PRINTER_ERROR, "IO Error in IO scheduler, exitint IO scheduler\n");
                sched->reported = 1;
                return sched->quitMask.load(std::memory_order_relaxed);
            }
            if (r == BV_SELECT_QUIT) {
                const uint32_t mask = sched->quitMask.load(std::memory_order_relaxed);
                if ((mask & BV_IOSCHED_YIELD_BITS) == 0) {
                    sched->reported = 1;
                    return mask;
                }
                // Handlers may raise a real flag together with a yield. A yield alone falls
                // through to the timers.
                const uint32_t flags = removeYield(sched);
                if (flags != 0) {
                    sched->reported = 1;
                    return flags;
                }
            }
            // Left in place, yield bits would stop timer processing before its first callback.
            // Real flags stay in the mask and are picked up after the timers.
            removeYield(sched);
            if (!readClock(sched)) {
                return removeYield(sched);
            }
        }
        wait = true;

        BvEventTime next;
        for (;;) {
            next = bvEventTimerGroupProcessTimers(sched->timerGroup, sched->now);
            if (sched->quitMask.load(std::memory_order_relaxed) != 0) {
                const uint32_t flags = removeYield(sched);
                if (flags != 0) {
                    sched->reported = 1;
                    return flags;
                }
            }
            // A yield stops processing early; run what is still due.
            if (next == BV_EVENT_TIME_NEVER || sched->now < next) {
                break;
            }
        }
        sched->reported = 0;
        // For example, next 1250 at now 1150 gives a wait of 100 microseconds; with no timer armed
        // the wait is five seconds.
        timeout = next == BV_EVENT_TIME_NEVER ? kIdleTimeout : next - sched->now;
    }
}

// Returns the mask as it was before, whereas bvIOSchedClearQuit returns what remains: with 3 set,
// raising 4 returns 3, and clearing 1 then returns 6.
uint32_t bvIOSchedQuit(BvIOSched *sched, uint32_t bits)
{
    return sched->quitMask.fetch_or(bits, std::memory_order_relaxed);
}

uint32_t bvIOSchedClearQuit(BvIOSched *sched, uint32_t bits)
{
    return sched->quitMask.fetch_and(~bits, std::memory_order_relaxed) & ~bits;
}

uint32_t bvIOSchedRdQuit(BvIOSched *sched)
{
    return sched->quitMask.load(std::memory_order_relaxed);
}

BvIOSched *bvIOSchedYield(BvIOSched *sched)
{
    sched->quitMask.fetch_or(BV_IOSCHED_YIELD_BITS, std::memory_order_relaxed);
    return sched;
}

uint32_t bvIOSchedAllocQuitFlag(BvIOSched *sched)
{
    const uint32_t flag = sched->nextQuitFlag;
    if (flag >= kMaxQuitFlag) {
        BV_TRACE(ZO_PRINTER_ERROR, "Max quit flag allocated, duplicate quit flag allocated\n");
        return kMaxQuitFlag;
    }
    sched->nextQuitFlag = flag << 1;
    return flag;
}

BvEventTimerGroup *bvIOSchedTimerObj(BvIOSched *sched)
{
    return sched->timerGroup;
}

BvSelect *bvIOSchedSelectObj(BvIOSched *sched)
{
    return sched->select;
}

// The time of the last clock reading, not a fresh one; it stands still while handlers and timers
// run.
BvEventTime bvIOSchedNow(BvIOSched *sched)
{
    return sched->now;
}
