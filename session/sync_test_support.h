// Test support for the synchronous command API: blocking calls run on a
// thread of the test while the test's own thread turns the I/O loop, and a
// trace capture that worker threads may write into.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "session/csp_test_support.h"
#include "foundation/base/memory.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/set_text_writer.h"
#include "session/sync_api.h"

namespace synctest {

// Trace lines from any thread, under a lock of its own.
class SharedTraceCapture {
public:
    SharedTraceCapture()
    {
        current() = this;
        bvPrinterStartup(&funcs);
    }
    ~SharedTraceCapture()
    {
        bvPrinterShutdown();
        current() = nullptr;
    }
    SharedTraceCapture(const SharedTraceCapture &) = delete;
    SharedTraceCapture &operator=(const SharedTraceCapture &) = delete;

    bool has(const std::string &piece)
    {
        std::lock_guard<std::mutex> lock(m_);
        for (const std::string &l : lines_) {
            if (l.find(piece) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> lock(m_);
        std::string out;
        for (const std::string &l : lines_) {
            out += l;
        }
        return out;
    }

private:
    static SharedTraceCapture *&current()
    {
        static SharedTraceCapture *capture = nullptr;
        return capture;
    }
    static int message(ZoPrinterLevel, const char *, unsigned, const char *text, unsigned length,
                       void *)
    {
        if (SharedTraceCapture *c = current()) {
            std::lock_guard<std::mutex> lock(c->m_);
            c->lines_.emplace_back(text, length);
        }
        return 1;
    }
    static constexpr BvPrinterFuncs funcs = {nullptr, message, nullptr};
    std::mutex m_;
    std::vector<std::string> lines_;
    LevelScope session_{sessionLinkSupport_level, 5};
};

// Runs a blocking call on its own thread; the test turns the loop until it
// has returned.
class Async {
public:
    explicit Async(std::function<void()> body)
        : thread_([this, body = std::move(body)] {
              body();
              done_.store(true);
          })
    {
    }
    ~Async()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    Async(const Async &) = delete;
    Async &operator=(const Async &) = delete;
    bool done() const { return done_.load(); }
    // Turns the loop until the call returned; false when it did not in time.
    bool finish(csptest::Net &net, int seconds = 20)
    {
        const bool ok = net.runUntil([this] { return done(); }, seconds);
        if (ok) {
            thread_.join();
        }
        return ok;
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

inline ZoSet *setOf(const char *text)
{
    return zoSetFromBuf(text, 0, 0, 0, nullptr);
}

inline std::string textOf(ZoSet *set)
{
    char *t = nullptr;
    if (set == nullptr || zoSetToStr(set, &t) != 0) {
        return "";
    }
    std::string s(t);
    bvFree(t);
    return s;
}

// Waits (turning the loop) until no worker is busy.
inline bool workersQuiet(csptest::Net &net, int seconds = 20)
{
    return net.runUntil(
        [] {
            SyncCmdPoolFigures f{};
            return syncCmdPoolFigures(&f) != 0 || (f.threadCount == f.idleCount && f.backlogCount == 0);
        },
        seconds);
}

} // namespace synctest
