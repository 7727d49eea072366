// The statistics tree polls on a timer group of the event loop. The tree sits
// below the loop, so it reaches the group only through this view, which the
// owner of the group hands to zoStatisticsStartTimer.
#pragma once

#include "mechs/zo_stat.h"
#include "net/bv_event_timer.h"

// A view of the group whose timers are periodic event timers.
ZoStatTimerGroup bvStatTimerGroupView(BvEventTimerGroup *group);
