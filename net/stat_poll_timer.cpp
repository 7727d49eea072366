/*
 * Adapts event-loop timers to the untyped callbacks of ZoStatTimerGroup: the helpers cast each
 * void pointer back to its event-timer type and forward the call.
 */
#include "net/stat_poll_timer.h"

namespace
{

void *startPeriodic(void *group, uint64_t durationUsecs, ZoStatTimerFunc callback, void *opaque,
                    uint32_t arg)
{
    // The final 1 makes the timer periodic.
    return bvEventTimerStart(static_cast<BvEventTimerGroup *>(group), durationUsecs, callback,
                             opaque, arg, 1);
}

void stop(void *timer)
{
    bvEventTimerStop(static_cast<BvEventTimer *>(timer));
}

void setDuration(void *timer, uint64_t durationUsecs)
{
    bvEventTimerSetDuration(static_cast<BvEventTimer *>(timer), durationUsecs);
}

void activate(void *timer)
{
    bvEventTimerActivate(static_cast<BvEventTimer *>(timer));
}

void destruct(void *timer)
{
    bvEventTimerDestruct(static_cast<BvEventTimer *>(timer));
}

} // namespace

ZoStatTimerGroup bvStatTimerGroupView(BvEventTimerGroup *group)
{
    // stop, activate and destruct share one signature, so swapping them here would still compile.
    return ZoStatTimerGroup{group, startPeriodic, stop, setDuration, activate, destruct};
}
