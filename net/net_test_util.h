// Test support for the net library. Used by the *_test.cpp files only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/printer.h"
#include "foundation/base/trace_capture.h"
#include "net/bv_event_timer.h"
#include "net/bv_io_sched.h"
#include "net/net_plug.h"

namespace kvxtest {

// Captures trace lines with the base library's level word opened to every
// level, so that debug and info lines of the I/O layer are seen too.
class NetTraceCapture : public TraceCapture {
public:
    // How many captured lines contain the text.
    int count(const std::string &text) const
    {
        int n = 0;
        for (const CapturedTraceLine &l : lines) {
            if (l.text.find(text) != std::string::npos) {
                n++;
            }
        }
        return n;
    }
    bool has(const std::string &text) const { return contains(text); }

private:
    LevelScope level_{globalPrinterLevel, 14};
};

// A non-blocking pipe, closed at the end of the test.
struct Pipe {
    int rd = -1;
    int wr = -1;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        rd = fds[0];
        wr = fds[1];
    }
    // The same with the read end moved to a chosen descriptor number.
    explicit Pipe(int at) : Pipe()
    {
        EXPECT_EQ(dup3(rd, at, O_CLOEXEC), at);
        close(rd);
        rd = at;
    }
    ~Pipe()
    {
        if (rd >= 0) {
            close(rd);
        }
        if (wr >= 0) {
            close(wr);
        }
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void put(const char *s = "x")
    {
        EXPECT_EQ(write(wr, s, strlen(s)), static_cast<ssize_t>(strlen(s)));
    }
};

// A scripted plug module: owns one endpoint, records every callback and
// answers data with scripted results. It sits above or below the module
// under test.
struct ScriptedPlug {
    NetPlug *ep = nullptr;
    std::vector<std::string> events;
    std::vector<std::string> received;  // data payloads, in order
    std::deque<int> dataResults;        // consumed first
    int dataResult = NETPLUG_SEND_OK;   // then this
    int connectResult = 0;
    bool keepBuffers = false;  // take each buffer over
    std::vector<PlugBuff> kept;
    int configureResult = NETPLUG_CONFIG_UNSUPPORTED;
    std::vector<std::string> flowChanges;
    int disconnects = 0;
    int lastCause = -1;
    size_t leastTailroom = SIZE_MAX;  // room behind the data of the buffers received

    ScriptedPlug() = default;
    ScriptedPlug(const ScriptedPlug &) = delete;
    ScriptedPlug &operator=(const ScriptedPlug &) = delete;
    ~ScriptedPlug()
    {
        for (PlugBuff &b : kept) {
            netPlugReleaseBuff(&b);
        }
    }

    // Takes the endpoint and attaches the callbacks.
    void attach(NetPlug *endpoint)
    {
        ep = endpoint;
        netPlugAttachCallbacks(ep, this, onData, onFlow, onDisconnect, onConnect, onConfigure);
    }

    static int onData(void *opaque, PlugBuff *buf)
    {
        auto *self = static_cast<ScriptedPlug *>(opaque);
        const std::string bytes(reinterpret_cast<const char *>(buf->dataStart),
                                plugBuffDataLength(buf));
        self->received.push_back(bytes);
        self->leastTailroom =
            std::min(self->leastTailroom, static_cast<size_t>(buf->limit - buf->dataEnd));
        self->events.push_back("data:" + std::to_string(bytes.size()));
        int r = self->dataResult;
        if (!self->dataResults.empty()) {
            r = self->dataResults.front();
            self->dataResults.pop_front();
        }
        if ((r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED) && self->keepBuffers) {
            PlugBuff own{};
            if (netPlugTransferBuff(buf, &own)) {
                self->kept.push_back(own);
            }
        }
        if (r == NETPLUG_SEND_DISCONNECTED) {
            self->ep = nullptr;
        }
        return r;
    }
    static int onFlow(void *opaque, uint32_t on)
    {
        auto *self = static_cast<ScriptedPlug *>(opaque);
        self->events.push_back("flow:" + std::to_string(on));
        self->flowChanges.push_back(std::to_string(on));
        return 0;
    }
    static void onDisconnect(void *opaque, uint8_t cause)
    {
        auto *self = static_cast<ScriptedPlug *>(opaque);
        self->events.push_back("disc:" + std::to_string(cause));
        self->ep = nullptr;
        self->disconnects++;
        self->lastCause = cause;
    }
    static int onConnect(void *opaque, int phase)
    {
        auto *self = static_cast<ScriptedPlug *>(opaque);
        self->events.push_back("conn:" + std::to_string(phase));
        return self->connectResult;
    }
    static int onConfigure(void *opaque, uint32_t serviceId, uint32_t op, uint32_t, void *)
    {
        auto *self = static_cast<ScriptedPlug *>(opaque);
        self->events.push_back("cfg:" + std::to_string(serviceId) + "/" + std::to_string(op));
        return self->configureResult;
    }
};

// The virtual size of the process, in bytes (0 when unknown).
inline size_t processVirtualSize()
{
    FILE *f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f != nullptr) {
        if (fscanf(f, "%lu", &pages) != 1) {
            pages = 0;
        }
        fclose(f);
    }
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A heap buffer holding the bytes after the given headroom.
inline PlugBuff heapBuff(const std::string &bytes, size_t headroom = 128, size_t tailroom = 16)
{
    PlugBuff b{};
    netPlugAllocBuff(&b, headroom, headroom + bytes.size() + tailroom);
    netPlugAppendBuff(&b, bytes.data(), bytes.size());
    return b;
}

// Turns an I/O scheduler's loop from the test thread: one turn runs the loop
// until a short timer raises a quit flag of the helper's own; runUntil turns
// until a condition holds or a deadline passes.
struct LoopTurns {
    BvIOSched *sched = nullptr;
    uint32_t flag = 0;
    BvEventTime turnMicros = 2000;
    std::function<void()> afterTurn; // more work of the test's own per turn

    void bindLoop(BvIOSched *s)
    {
        sched = s;
        flag = bvIOSchedAllocQuitFlag(s);
    }

    void pump()
    {
        BvEventTimer *t =
            bvEventTimerStart(bvIOSchedTimerObj(sched), turnMicros, raise, this, 0, 0);
        bvIOSchedEventLoop(sched);
        bvIOSchedClearQuit(sched, flag);
        bvEventTimerDestruct(t);
        if (afterTurn) {
            afterTurn();
        }
    }

    bool runUntil(const std::function<bool()> &done, int seconds = 10)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            pump();
        }
        return true;
    }

private:
    static void raise(void *opaque, uint32_t)
    {
        auto *self = static_cast<LoopTurns *>(opaque);
        bvIOSchedQuit(self->sched, self->flag);
    }
};

} // namespace kvxtest
