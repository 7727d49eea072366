// A scheduler's loop on a thread of its own, stopped from outside through a
// wake-up pipe: what every benchmark server of the plug path runs on.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "bench/bench_support.h"
#include "net/bv_io_sched.h"

namespace bench_support {

class SchedThread {
public:
    SchedThread() = default;
    SchedThread(const SchedThread &) = delete;
    SchedThread &operator=(const SchedThread &) = delete;
    ~SchedThread()
    {
        stop();
        if (wakeRead_ >= 0) {
            close(wakeRead_);
            close(wakeWrite_);
        }
    }

    // Last step of the owner's set-up: the loop runs from here on.
    void start(BvIOSched *sched)
    {
        sched_ = sched;
        stopFlag_ = bvIOSchedAllocQuitFlag(sched_);
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            abort();
        }
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
        bvSelectChannelConstruct(bvIOSchedSelectObj(sched_), wakeRead_, onWake, nullptr,
                                 onWakeError, this);
        thread_ = std::thread([this] { run(); });
    }
    // First step of the owner's tear-down: the loop has ended on return.
    void stop()
    {
        if (!thread_.joinable()) {
            return;
        }
        stop_ = true;
        (void)!write(wakeWrite_, "q", 1);
        thread_.join();
    }
    double cpuSeconds() { return threadCpuSeconds(thread_.native_handle()); }

private:
    void run()
    {
        while (!stop_.load()) {
            const uint32_t flags = bvIOSchedEventLoop(sched_);
            bvIOSchedClearQuit(sched_, flags);
        }
    }
    static int onWake(void *opaque, int fd)
    {
        auto *self = static_cast<SchedThread *>(opaque);
        char buf[16];
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
        bvIOSchedQuit(self->sched_, self->stopFlag_);
        return 0;
    }
    static int onWakeError(void *, int, int) { return 0; }

    BvIOSched *sched_ = nullptr;
    uint32_t stopFlag_ = 0;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace bench_support
