/*
 * Keeps one-shot and periodic timers in a priority tree ordered by absolute expiry, measured
 * against a time the owner supplies and not against a clock. The owner passes the current time to
 * the processing call, which runs the due callbacks and returns the next expiry, so the owner
 * knows how long it may wait. Construction only attaches a timer to the tree; activation queues
 * it, and stopping or firing takes it out. The armed flag says whether the node is queued, and arm
 * and disarm change the two together.
 */
#include "net/bv_event_timer.h"

#include "foundation/base/memory.h"

namespace {

// The node must be queued: callers either test armed or have just taken the timer from the front
// of the tree.
void disarm(BvEventTimer *timer)
{
    bvPrioNodeDeque(&timer->node);
    timer->armed = 0;
}

void arm(BvEventTimer *timer, BvEventTime duration)
{
    BvEventTimerGroup *group = timer->group;
    // Counts from the group's stored time, so a stale value makes the timer fire early. The owner
    // should update it before arming.
    timer->expiry = group->now + duration;
    bvPrioNodeInsert(&timer->node, static_cast<int64_t>(timer->expiry));
    timer->armed = 1;
    // A new earliest timer shortens the owner's wait. If the owner sleeps until 500 and this one
    // expires at 300, the wake bits tell it to look again. Relaxed ordering publishes no other
    // memory along with the bits.
    if (bvPrioTreeFirstNode(group->tree) == &timer->node && group->quitMask != nullptr) {
        group->quitMask->fetch_or(group->wakeBits, std::memory_order_relaxed);
    }
}

} // namespace

BvEventTime bvEventTimeMkDuration(uint32_t seconds, uint32_t microseconds)
{
    // The cast comes before the product, since 5000 seconds are already 5000000000 microseconds,
    // too many for 32 bits. The microseconds may exceed a full second: 1 and 2500000 give 3500000.
    return static_cast<BvEventTime>(seconds) * 1000000u + microseconds;
}

uint32_t bvEventTimeUnpackDuration(BvEventTime value, uint32_t *seconds, uint32_t *microseconds)
{
    // The returned part is only what is left below a second: 3500000 gives 3 seconds and returns
    // 500000.
    const auto usec = static_cast<uint32_t>(value % 1000000u);
    if (seconds != nullptr) {
        *seconds = static_cast<uint32_t>(value / 1000000u);
    }
    if (microseconds != nullptr) {
        *microseconds = usec;
    }
    return usec;
}

BvEventTimerGroup *bvEventTimerGroupConstruct(BvQuitMask *quitMask, uint32_t wakeBits,
                                              BvEventTime now)
{
    auto *group = static_cast<BvEventTimerGroup *>(bvCalloc(1, sizeof(BvEventTimerGroup)));
    if (group == nullptr) {
        return nullptr;
    }
    group->tree = bvPrioTreeConstruct();
    if (group->tree == nullptr) {
        bvFree(group);
        return nullptr;
    }
    group->now = now;
    // May be null; arming then signals nobody, and processing runs until no timer is due.
    group->quitMask = quitMask;
    group->wakeBits = wakeBits;
    return group;
}

void bvEventTimerGroupDestruct(BvEventTimerGroup *group)
{
    if (group == nullptr) {
        return;
    }
    // Timers keep a pointer to their group, so none may be activated after this.
    bvPrioTreeDestruct(group->tree);
    bvFree(group);
}

BvEventTime bvEventTimerGroupSetNow(BvEventTimerGroup *group, BvEventTime now)
{
    // Runs no callback and moves no armed timer; it only changes the base for timers armed from
    // here on.
    group->now = now;
    return now;
}

BvEventTime bvEventTimerGroupProcessTimers(BvEventTimerGroup *group, BvEventTime now)
{
    group->now = now;
    for (;;) {
        auto *timer = static_cast<BvEventTimer *>(bvPrioTreeFirstPayload(group->tree));
        if (timer == nullptr) {
            return BV_EVENT_TIME_NEVER;
        }
        // A timer whose expiry equals now is due.
        if (timer->expiry > now) {
            return timer->expiry;
        }
        // A raised mask (wake bits included) hands control back to the owner
        // before the next callback; the timer stays armed for the next call.
        if (group->quitMask != nullptr && group->quitMask->load(std::memory_order_relaxed) != 0) {
            return timer->expiry;
        }
        disarm(timer);
        // Re-armed before the callback, so that the callback can stop it. The next expiry counts
        // from now: due at 100 with period 50 but processed at 130, it comes next at 180, and
        // missed periods are not made up.
        if (timer->periodic) {
            // A zero period would re-arm the timer as due at once and spin
            // here forever on a group without a quit mask.
            arm(timer, timer->duration != 0 ? timer->duration : 1);
        }
        // The callback may stop, re-arm or destroy this timer or any other
        // one; nothing below touches the timer again.
        if (timer->callback != nullptr) {
            timer->callback(timer->opaque, timer->arg);
        }
    }
}

BvEventTime bvEventTimerNextExpires(BvEventTimerGroup *group)
{
    auto *timer = static_cast<BvEventTimer *>(bvPrioTreeFirstPayload(group->tree));
    return timer != nullptr ? timer->expiry : BV_EVENT_TIME_NEVER;
}

BvEventTime bvEventTimerGroupNextExpires(BvEventTimerGroup *group)
{
    return bvEventTimerNextExpires(group);
}

// Takes the earliest timer whether it is due or not, without calling it or re-arming a periodic
// one. The timer is not freed. Null can also mean that its opaque pointer is null.
void *bvEventTimerExtractTopTimer(BvEventTimerGroup *group)
{
    auto *timer = static_cast<BvEventTimer *>(bvPrioTreeFirstPayload(group->tree));
    if (timer == nullptr) {
        return nullptr;
    }
    disarm(timer);
    return timer->opaque;
}

BvEventTimer *bvEventTimerConstruct(BvEventTimerGroup *group, BvEventTime duration,
                                    BvEventTimerFunc callback, void *opaque, uint32_t arg,
                                    uint32_t periodic)
{
    auto *timer = static_cast<BvEventTimer *>(bvCalloc(1, sizeof(BvEventTimer)));
    if (timer == nullptr) {
        return nullptr;
    }
    timer->group = group;
    // The last argument is the payload the tree hands back for its first node, which is how the
    // other functions get from the tree to the timer.
    bvPrioNodeAttach(group->tree, &timer->node, timer);
    timer->callback = callback;
    timer->arg = arg;
    timer->opaque = opaque;
    timer->duration = duration;
    timer->periodic = periodic;
    return timer;
}

BvEventTimer *bvEventTimerStart(BvEventTimerGroup *group, BvEventTime duration,
                                BvEventTimerFunc callback, void *opaque, uint32_t arg,
                                uint32_t periodic)
{
    BvEventTimer *timer = bvEventTimerConstruct(group, duration, callback, opaque, arg, periodic);
    if (timer != nullptr) {
        bvEventTimerActivate(timer);
    }
    return timer;
}

int bvEventTimerActivate(BvEventTimer *timer)
{
    if (timer == nullptr) {
        return 0;
    }
    const int wasArmed = timer->armed ? 1 : 0;
    // A queued node leaves the tree before its expiry changes, because the tree is ordered by it.
    // The result 1 means that a pending timer was restarted.
    if (wasArmed) {
        disarm(timer);
    }
    arm(timer, timer->duration);
    return wasArmed;
}

// Returns the timer only if it was pending, so null tells the caller that nothing was cancelled.
// The timer stays allocated and can be activated again.
BvEventTimer *bvEventTimerStop(BvEventTimer *timer)
{
    if (timer == nullptr || !timer->armed) {
        return nullptr;
    }
    disarm(timer);
    return timer;
}

void *bvEventTimerDestruct(BvEventTimer *timer)
{
    if (timer == nullptr) {
        return nullptr;
    }
    if (timer->armed) {
        disarm(timer);
    }
    bvPrioNodeDetach(&timer->node);
    // Read before the timer is freed, and returned so that the caller can release what it points
    // to.
    void *opaque = timer->opaque;
    bvFree(timer);
    return opaque;
}

void bvEventTimerSetDuration(BvEventTimer *timer, BvEventTime duration)
{
    if (timer != nullptr) {
        // Takes effect at the next arming; a timer already queued keeps its present expiry.
        timer->duration = duration;
    }
}

int bvEventTimerRunning(const BvEventTimer *timer)
{
    return timer != nullptr && timer->armed ? 1 : 0;
}
