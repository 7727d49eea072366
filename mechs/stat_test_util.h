// Test helper for the statistics tree: a timer group stepped by hand on a
// fake clock.
#pragma once

#include <cstdint>

#include "mechs/zo_stat.h"

// One periodic timer at most, like the tree's poll: enough to show when the
// poll runs and with which period.
class SteppedTimerGroup
{
  public:
    SteppedTimerGroup()
    {
        view.group = this;
        view.timerStart = start;
        view.timerStop = stop;
        view.timerSetDuration = setDuration;
        view.timerActivate = activate;
        view.timerDestruct = destruct;
    }

    // Moves the clock on by seconds, one second at a time, running the timer
    // whenever it is due. Returns how many times it ran.
    int step(uint32_t seconds)
    {
        int runs = 0;
        for (uint32_t i = 0; i < seconds; ++i) {
            now += 1000000;
            while (timer.armed && timer.expiry <= now) {
                timer.expiry = now + timer.duration;
                timer.callback(timer.opaque, timer.arg);
                ++runs;
            }
        }
        return runs;
    }

    struct Timer {
        bool made = false;
        bool armed = false;
        bool destroyed = false;
        uint64_t duration = 0;
        uint64_t expiry = 0;
        ZoStatTimerFunc callback = nullptr;
        void *opaque = nullptr;
        uint32_t arg = 0;
    };

    ZoStatTimerGroup view{};
    uint64_t now = 0;
    Timer timer;

  private:
    static SteppedTimerGroup *self(void *p)
    {
        return static_cast<SteppedTimerGroup *>(p);
    }
    static void *start(void *group, uint64_t duration, ZoStatTimerFunc callback, void *opaque,
                       uint32_t arg)
    {
        SteppedTimerGroup *g = self(group);
        g->timer.made = true;
        g->timer.armed = true;
        g->timer.duration = duration;
        g->timer.expiry = g->now + duration;
        g->timer.callback = callback;
        g->timer.opaque = opaque;
        g->timer.arg = arg;
        return g;
    }
    static void stop(void *timer)
    {
        self(timer)->timer.armed = false;
    }
    static void setDuration(void *timer, uint64_t duration)
    {
        self(timer)->timer.duration = duration;
    }
    static void activate(void *timer)
    {
        SteppedTimerGroup *g = self(timer);
        g->timer.armed = true;
        g->timer.expiry = g->now + g->timer.duration;
    }
    static void destruct(void *timer)
    {
        self(timer)->timer.armed = false;
        self(timer)->timer.destroyed = true;
    }
};
