#include "net/qpipe_sched.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/base/wait_until.h"
#include "foundation/sys/zo_thread.h"
#include "net/loop_plug.h"
#include "net/net_plug_service.h"
#include "net/net_test_util.h"
#include "net/qplug_test_worker.h"

namespace {

using namespace std::chrono_literals;
using kvxtest::ScriptedPlug;

void prepareService()
{
    if (globalProcessThreadListMutex == nullptr) {
        globalProcessThreadListMutex = zoMutexConstruct();
    }
    initQPlugService();
    initLoopPlugService();
}

// What a worker does around every call on its endpoint.
template <class F>
int lockedCall(ZoHandle handle, F call)
{
    if (qPlugLock(handle, QPLUG_HOLDER_SYNC_WRITE) == nullptr) {
        return -1;
    }
    const int r = call();
    qPlugUnlock(handle);
    return r;
}

std::atomic<uint64_t> fakeMicros{0};

int fakeClock(struct timeval *tv)
{
    const uint64_t us = fakeMicros.load();
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

// An I/O-side module that ends the scheduler's wait when data arrives.
struct Receiver {
    BvIOSched *io = nullptr;
    uint32_t stopFlag = 0;
    std::vector<std::string> received;

    static int onData(void *opaque, PlugBuff *buf)
    {
        auto *r = static_cast<Receiver *>(opaque);
        r->received.emplace_back(reinterpret_cast<const char *>(buf->dataStart),
                                 plugBuffDataLength(buf));
        bvIOSchedQuit(r->io, r->stopFlag);
        return NETPLUG_SEND_OK;
    }
    static void onDisconnect(void *, uint8_t) {}
};

TEST(QpipeSchedTest, PipeWakesTheLoopAndTheSweepCatchesALostWakeUp)
{
    prepareService();
    TraceCapture traces;
    LevelScope level(serverCoreLinkSupport_level, ZO_PRINTER_ERROR);
    fakeMicros = 1700000000ull * 1000000;
    bvIOSchedSetClock(fakeClock);
    BvIOSched *io = bvIOSchedConstruct(1);
    ASSERT_NE(io, nullptr);
    uint32_t qflag = 0;
    QpipeSched *qs = qPipeSchedConstruct(io, &qflag);
    ASSERT_NE(qs, nullptr);
    EXPECT_NE(qflag, 0u);
    QPlugScheduler *qsched = qPipePlugScheduler(qs);

    Receiver y;
    y.io = io;
    y.stopFlag = bvIOSchedAllocQuitFlag(io);
    ScriptedPlug x;
    NetPlug *ex = QPlugConstruct(nullptr, nullptr);
    ASSERT_NE(ex, nullptr);
    x.attach(ex);
    const ZoHandle handle = qPlugContext(ex);
    NetPlug *ey = nullptr;
    ASSERT_EQ(QPlugGetDestPlug(ex, &ey), 0);
    ASSERT_EQ(QPlugConfigureParms(ey, qsched, nullptr, 0), 0);
    netPlugAttachCallbacks(ey, &y, Receiver::onData, nullptr, Receiver::onDisconnect, nullptr,
                           nullptr);

    // The worker's first message raises the qpipe flag: the loop returns
    // it and its owner drains the queue, as the server core's loop does.
    ASSERT_EQ(lockedCall(handle, [&] { return netPlugConnect(ex); }), 1);
    const uint32_t flags = bvIOSchedEventLoop(io);
    EXPECT_EQ(flags & qflag, qflag);
    EXPECT_EQ(processPlugQueue(qsched), 1);
    bvIOSchedClearQuit(io, 0xFFFFFFFF);
    // A receiver without a connect step completes the connection itself.
    ASSERT_EQ(x.events.back(), "conn:3");

    // The flag is cleared before anyone sees it: the pipe byte still wakes
    // the wait, and the read handler drains the queue.
    PlugBuff b = kvxtest::heapBuff("by pipe");
    ASSERT_EQ(lockedCall(handle, [&] { return netPlugSendData(ex, &b); }), 0);
    bvIOSchedClearQuit(io, qflag);
    EXPECT_EQ(bvIOSchedEventLoop(io), y.stopFlag);
    bvIOSchedClearQuit(io, 0xFFFFFFFF);
    EXPECT_EQ(y.received, (std::vector<std::string>{"by pipe"}));

    // Both the byte and the flag are lost: the 5-second sweep finds it.
    PlugBuff c = kvxtest::heapBuff("by sweep");
    ASSERT_EQ(lockedCall(handle, [&] { return netPlugSendData(ex, &c); }), 0);
    char drained[64];
    EXPECT_GT(read(qs->readFd, drained, sizeof(drained)), 0);
    bvIOSchedClearQuit(io, qflag);
    fakeMicros += QPIPE_SWEEP_PERIOD + 1;
    EXPECT_EQ(bvIOSchedEventLoop(io), y.stopFlag);
    bvIOSchedClearQuit(io, 0xFFFFFFFF);
    EXPECT_EQ(y.received, (std::vector<std::string>{"by pipe", "by sweep"}));
    EXPECT_TRUE(traces.contains("qpipe timeout found 1 unprocessed Qplug messages\n"));

    netPlugDisconnect(ey, NETPLUG_CAUSE_NORMAL);
    EXPECT_EQ(x.disconnects, 1);
    EXPECT_EQ(qpipeSchedDestruct(qs), 0);
    bvIOSchedDestruct(io);
    bvIOSchedSetClock(nullptr);
}

TEST(QpipeSchedTest, WorkersGetEveryMessageBackInOrderThroughLoopPlugs)
{
    prepareService();
    constexpr int kWorkers = 8;
    constexpr uint32_t kMessages = 400;
    constexpr auto kWait = 20s;
    TraceCapture traces;
    const uint32_t alive = qPlugPairsAlive();
    BvIOSched *io = bvIOSchedConstruct(1);
    ASSERT_NE(io, nullptr);
    uint32_t qflag = 0;
    QpipeSched *qs = qPipeSchedConstruct(io, &qflag);
    ASSERT_NE(qs, nullptr);
    const uint32_t stopFlag = bvIOSchedAllocQuitFlag(io);

    std::vector<QPlugTestWorker> workers(kWorkers);
    for (QPlugTestWorker &w : workers) {
        ASSERT_TRUE(w.build(qPipePlugScheduler(qs)));
    }

    std::atomic<bool> stop{false};
    std::thread ioThread([&] {
        while (!stop.load()) {
            const uint32_t flags = bvIOSchedEventLoop(io);
            if (flags & qflag) {
                processPlugQueue(qPipePlugScheduler(qs));
            }
            bvIOSchedClearQuit(io, flags);
        }
    });
    // Each worker connects, sends its numbered messages as fast as flow
    // control lets it, waits for all of them to come back, then leaves.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (QPlugTestWorker &w : workers) {
        threads.emplace_back([&w, &failures, kWait] {
            bool ok = w.connect(kWait);
            for (uint32_t n = 0; ok && n < kMessages; n++) {
                const int r = w.sendNext(kWait);
                ok = r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED;
            }
            ok = ok && w.waitReceived(kMessages, kWait);
            w.disconnect();
            failures.fetch_add(ok ? 0 : 1);
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    // The I/O thread destroys each pair when it delivers its disconnect.
    waitUntil([&] { return qPlugPairsAlive() == alive; }, kWait);
    stop = true;
    bvIOSchedQuit(io, stopFlag);
    EXPECT_EQ(write(qs->writeFd, "x", 1), 1);
    ioThread.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(qPlugPairsAlive(), alive);
    for (QPlugTestWorker &w : workers) {
        EXPECT_EQ(w.received, kMessages);
        EXPECT_EQ(w.outOfOrder, 0u);
        EXPECT_EQ(w.disconnects, 0);
    }
    // Nothing went wrong on the way (the loop plug notes every message).
    for (const CapturedTraceLine &line : traces.lines) {
        EXPECT_NE(line.level, static_cast<ZoPrinterLevel>(ZO_PRINTER_ERROR)) << line.text;
        EXPECT_NE(line.level, static_cast<ZoPrinterLevel>(ZO_PRINTER_FATAL)) << line.text;
    }
    qpipeSchedDestruct(qs);
    bvIOSchedDestruct(io);
}

} // namespace
