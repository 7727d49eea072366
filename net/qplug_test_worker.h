// Test and benchmark support: a module on a worker thread that talks to the
// I/O thread through a queued plug whose far side is a loop plug (the
// server's loopback-link shape). It sends numbered messages, obeying flow
// control as a worker of the server must, and counts the echoes and any
// that come back out of order. Its callbacks run on the I/O thread, under
// the pair's lock, and hand everything over through a mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "net/loop_plug.h"
#include "net/net_plug_service.h"
#include "net/queued_plug.h"

struct QPlugTestWorker {
    NetPlug *ex = nullptr;
    ZoHandle handle = 0;
    std::mutex m;
    std::condition_variable cv;
    bool connected = false;
    bool blocked = false;
    int disconnects = 0;
    uint32_t sent = 0;
    uint32_t received = 0;
    uint32_t outOfOrder = 0;

    // Builds the pair, binds its I/O side to the scheduler and puts a loop
    // plug there. Before the I/O thread runs, or on it.
    bool build(QPlugScheduler *sched)
    {
        ex = QPlugConstruct(nullptr, nullptr);
        if (ex == nullptr) {
            return false;
        }
        netPlugAttachCallbacks(ex, this, onData, onFlow, onDisconnect, onConnect, nullptr);
        handle = qPlugContext(ex);
        NetPlug *ey = nullptr;
        if (QPlugGetDestPlug(ex, &ey) != 0 ||
            QPlugConfigureParms(ey, sched, nullptr, QPLUG_BIND_PARM_LOOPBACK) != 0) {
            return false;
        }
        NetPlug *slot = ey->peer;
        return loopPlugConstruct(nullptr, &slot) == ey;
    }

    // A call on the worker's endpoint, under the pair's lock.
    template <class F>
    int locked(F call)
    {
        if (qPlugLock(handle, QPLUG_HOLDER_SYNC_WRITE) == nullptr) {
            return -1;
        }
        const int r = call();
        qPlugUnlock(handle);
        return r;
    }

    template <class P>
    bool waitFor(P done, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, timeout, done);
    }

    bool connect(std::chrono::milliseconds timeout)
    {
        return locked([&] { return netPlugConnect(ex); }) == 1 &&
               waitFor([&] { return connected; }, timeout);
    }

    // The next numbered message, once flow allows; the send result, or -1
    // when flow did not come back in time.
    int sendNext(std::chrono::milliseconds timeout)
    {
        if (!waitFor([&] { return !blocked; }, timeout)) {
            return -1;
        }
        const uint32_t seq = sent;
        PlugBuff b{};
        netPlugAllocBuff(&b, 64, 64 + 64);
        netPlugAppendBuff(&b, &seq, sizeof(seq));
        const int r = locked([&] {
            const int result = netPlugSendData(ex, &b);
            if (result == NETPLUG_SEND_QUEUED) {
                // Still under the pair's lock, so the flow on that ends
                // this cannot come before it.
                std::lock_guard<std::mutex> lock(m);
                blocked = true;
            }
            return result;
        });
        netPlugReleaseBuff(&b);
        if (r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED) {
            sent++;
        }
        return r;
    }

    bool waitReceived(uint32_t count, std::chrono::milliseconds timeout)
    {
        return waitFor([&] { return received >= count; }, timeout);
    }

    void disconnect()
    {
        locked([&] {
            netPlugDisconnect(ex, NETPLUG_CAUSE_NORMAL);
            return 0;
        });
    }

    static int onData(void *opaque, PlugBuff *buf)
    {
        auto *w = static_cast<QPlugTestWorker *>(opaque);
        uint32_t seq = 0;
        memcpy(&seq, buf->dataStart, sizeof(seq));
        std::lock_guard<std::mutex> lock(w->m);
        if (seq != w->received) {
            w->outOfOrder++;
        }
        w->received++;
        w->cv.notify_all();
        return NETPLUG_SEND_OK;
    }
    static int onFlow(void *opaque, uint32_t on)
    {
        auto *w = static_cast<QPlugTestWorker *>(opaque);
        std::lock_guard<std::mutex> lock(w->m);
        w->blocked = (on & 1) == 0;
        w->cv.notify_all();
        return 0;
    }
    static void onDisconnect(void *opaque, uint8_t)
    {
        auto *w = static_cast<QPlugTestWorker *>(opaque);
        std::lock_guard<std::mutex> lock(w->m);
        w->disconnects++;
        w->cv.notify_all();
    }
    static int onConnect(void *opaque, int phase)
    {
        auto *w = static_cast<QPlugTestWorker *>(opaque);
        std::lock_guard<std::mutex> lock(w->m);
        w->connected = phase == NETPLUG_CONNECT_COMPLETE;
        w->cv.notify_all();
        return 0;
    }
};
