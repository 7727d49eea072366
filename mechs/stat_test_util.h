// Test helpers for the statistics tree: a timer group stepped by hand on a
// fake clock, and a console stand-in that records every flushed piece.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mechs/cmd_types.h"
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

// Collects every flushed piece. The write position moves after each flush,
// as the TCP console's does, so handlers must write where the buffer is at
// each piece.
struct CapturingConsole {
    CapturingConsole()
    {
        response = {flush, this, sizeof(block), block};
    }
    static int flush(ZoDebugResponse *r)
    {
        auto *c = static_cast<CapturingConsole *>(r->user);
        c->pieces.emplace_back(r->buffer);
        c->shift = (c->shift + 1) % 8;
        r->buffer = c->block + c->shift;
        r->bufferSize = sizeof(c->block) - c->shift;
        return 0;
    }
    // Splits the line at blanks and runs the handler on the words.
    int run(ZoCmdHandler handler, void *data, const std::string &line)
    {
        pieces.clear();
        std::vector<std::string> words;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') {
                ++i;
            }
            size_t start = i;
            while (i < line.size() && line[i] != ' ') {
                ++i;
            }
            if (i > start) {
                words.push_back(line.substr(start, i - start));
            }
        }
        std::vector<char *> argv;
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        return handler(data, static_cast<int>(words.size()), argv.data(), &response);
    }

    char block[4104];
    size_t shift = 0;
    ZoDebugResponse response;
    std::vector<std::string> pieces;
};
