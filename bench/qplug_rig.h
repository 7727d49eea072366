// Worker threads that reach loop plugs on an I/O thread through queued
// plugs (the server's loopback-link shape), for the benchmarks that time
// that road: the bare qpipe loop and the server core's event loop.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/sys/zo_thread.h"
#include "net/loop_plug.h"
#include "net/qpipe_sched.h"
#include "net/qplug_test_worker.h"

inline constexpr std::chrono::milliseconds kQPlugRigWait{60000};

// The I/O thread runs `turn` (one pass of its loop) until the rig ends; one
// loop plug per worker sits on the qpipe scheduler's side. The scheduler
// and the qpipe stay the caller's.
class QPlugRig {
public:
    QPlugRig(int workers, BvIOSched *io, QpipeSched *qs, std::function<void()> turn)
        : workers_(static_cast<size_t>(workers)), io_(io), qs_(qs)
    {
        stopFlag_ = bvIOSchedAllocQuitFlag(io_);
        for (QPlugTestWorker &w : workers_) {
            w.build(qPipePlugScheduler(qs_));
        }
        ioThread_ = std::thread([this, turn] {
            while (!stop_.load()) {
                turn();
            }
        });
        for (QPlugTestWorker &w : workers_) {
            w.connect(kQPlugRigWait);
        }
    }
    ~QPlugRig()
    {
        const uint32_t pairs = qPlugPairsAlive();
        for (QPlugTestWorker &w : workers_) {
            w.disconnect();
        }
        const uint32_t left = pairs - static_cast<uint32_t>(workers_.size());
        while (qPlugPairsAlive() != left) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop_ = true;
        bvIOSchedQuit(io_, stopFlag_);
        [[maybe_unused]] ssize_t n = write(qs_->writeFd, "x", 1);
        ioThread_.join();
    }
    QPlugRig(const QPlugRig &) = delete;
    QPlugRig &operator=(const QPlugRig &) = delete;

    std::vector<QPlugTestWorker> &workers() { return workers_; }
    // Every echo came back, in order.
    bool allEchoed()
    {
        for (QPlugTestWorker &w : workers_) {
            if (w.outOfOrder != 0 || w.received != w.sent) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<QPlugTestWorker> workers_;
    BvIOSched *io_;
    QpipeSched *qs_;
    uint32_t stopFlag_ = 0;
    std::atomic<bool> stop_{false};
    std::thread ioThread_;
};

// Prepares what the rig's threads need of the process.
inline void qplugRigProcessSetUp()
{
    if (globalProcessThreadListMutex == nullptr) {
        globalProcessThreadListMutex = zoMutexConstruct();
    }
    initQPlugService();
    initLoopPlugService();
}

// Runs body(worker index) on one thread per worker; the wall time from the
// common start to the last finish, in seconds.
template <class F>
double qplugRigRunWorkers(size_t count, F body)
{
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; i++) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            body(i);
        });
    }
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (std::thread &t : threads) {
        t.join();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double qplugRigPercentile(std::vector<double> &samples, double p)
{
    if (samples.empty()) {
        return 0;
    }
    const size_t at = std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()));
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(at), samples.end());
    return samples[at];
}
