// The monitor of the route to the GUI server, and the service's start and
// end, which own the monitor's record.
#include <atomic>
#include <cstring>
#include <mutex>

#include "broker/statusredirector/status_redirector_internal.h"
#include "foundation/base/memory.h"
#include "foundation/sys/zo_thread.h"

namespace {

// The process-wide slot; start and end are serialised by slotLock.
std::mutex slotLock;
// Written under slotLock, yet atomic, because statusRedirectorInstance reads it without that lock.
std::atomic<ConnectionMonitorData *> monitorSlot{nullptr};

// The gate through which handlers reach the live redirector: once it is
// closed, a late session finds nothing, whatever the sync layer still holds.
std::mutex gateLock;
BvStatusRedirector *gateRedirector = nullptr;
// The srEnter calls that returned the redirector and have not been matched by srLeave; guarded by
// gateLock, like gateRedirector.
int gateActive = 0;

// 0 until a route is first seen, 1 while it is up, 2 after it was lost.
std::atomic<int> managerState{0};
std::atomic<ConnectionStateCallback> appCallback{nullptr};

int resendOne(const void *, uint32_t, void *value, uint32_t, void *user)
{
    auto *r = static_cast<BvStatusRedirector *>(user);
    BvStatusDevice *e = nullptr;
    memcpy(&e, value, sizeof(e));
    bool up = false;
    {
        // Just the state is read under the entry's lock; the push runs after its release.
        StatusDeviceLock hold(e);
        up = e->connstate == SR_CONN_UP;
    }
    if (up) {
        pushBasicMessageToTpxClusterManager(r, e);
    }
    return 1;
}

void *resendThread(void *arg)
{
    auto *r = static_cast<BvStatusRedirector *>(arg);
    resendBasicInformation(r);
    // This must be the last use of r: cleanupConnectionMonitorData may free the redirector as soon
    // as the count is zero.
    r->resends.fetch_sub(1);
    return nullptr;
}

} // namespace

// The hash mutex is held for the whole walk and entry locks are taken inside it, so code that
// holds an entry lock must not ask for idHashMutex.
void resendBasicInformation(BvStatusRedirector *r)
{
    zoMutexLock(r->idHashMutex);
    const int s = bbHashForEach(r->idHash, resendOne, r);
    zoMutexUnlock(r->idHashMutex);
    if (s != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to resend basic information\n");
    }
}

// Acts on changes of the route only. From state 0 a route gives state 1, a resend and callback(1);
// later ticks do nothing until the route is gone, which gives state 2 and callback(0). A start
// without a route reports nothing, since the second branch needs state 1.
void connectionMonitorTick(void *opaque, uint32_t)
{
    auto *m = static_cast<ConnectionMonitorData *>(opaque);
    if (m == nullptr || m->redirector == nullptr || m->redirector->stopping.load() != 0) {
        return;
    }
    const bool route = cspRouteLocation(m->csp, SR_GUI_LOCATION) != 0;
    const int state = managerState.load();
    if (route && state != 1) {
        SR_LOG(ZO_PRINTER_NOTICE, "guiSvrManager connected\n");
        BvStatusRedirector *r = m->redirector;
        // Counted before the thread exists, so that cleanup cannot read zero while one is
        // starting; a failed start takes the count back.
        r->resends.fetch_add(1);
        if (zoThreadConstructDetached(resendThread, r) == 0) {
            r->resends.fetch_sub(1);
            SR_LOG(ZO_PRINTER_ERROR, "Failed to resend basic information\n");
        }
        managerState.store(1);
        if (ConnectionStateCallback cb = appCallback.load()) {
            cb(1);
        }
    } else if (!route && state == 1) {
        SR_LOG(ZO_PRINTER_NOTICE, "guiSvrManager disconnected\n");
        managerState.store(2);
        if (ConnectionStateCallback cb = appCallback.load()) {
            cb(0);
        }
    }
}

// The first callback attached wins. While one is held the exchange fails and puts it in expected,
// so the caller can tell from the result whether its own was taken.
ConnectionStateCallback attachApplicationConnectionStateCallback(ConnectionStateCallback cb)
{
    ConnectionStateCallback expected = nullptr;
    if (appCallback.compare_exchange_strong(expected, cb)) {
        return cb;
    }
    return expected;
}

void connectionMonitorReset(void)
{
    appCallback.store(nullptr);
    managerState.store(0);
}

// user is only compared as an address, so a stale pointer is never followed. A null result adds no
// count and must not be paired with srLeave; any other result needs exactly one srLeave, or
// cleanup waits forever.
BvStatusRedirector *srEnter(void *user)
{
    std::lock_guard<std::mutex> hold(gateLock);
    if (gateRedirector == nullptr || gateRedirector != user) {
        return nullptr;
    }
    gateActive++;
    return gateRedirector;
}

void srLeave(void)
{
    std::lock_guard<std::mutex> hold(gateLock);
    gateActive--;
}

BvStatusRedirector *statusRedirectorInstance(void)
{
    ConnectionMonitorData *m = monitorSlot.load();
    return m != nullptr ? m->redirector : nullptr;
}

int initStatusRedirectorServiceOn(Csp *csp, BvEventTimerGroup *timers)
{
    std::lock_guard<std::mutex> hold(slotLock);
    if (monitorSlot.load() != nullptr) {
        // One service per process: its name is taken.
        SR_LOG(ZO_PRINTER_ERROR, "Failed to register service StatusRedirector\n");
        return 0;
    }
    BvStatusRedirector *r = bvStatusRedirectorConstruct(csp);
    if (r == nullptr || syncCmdHandlerRegister(csp, 1, SR_SERVICE_NAME, r, bvStatusRedirectorCmdConstructor,
                                               bvStatusRedirectorProcessRequest) != 1) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to register service StatusRedirector\n");
        bvStatusRedirectorDestruct(r);
        return 0;
    }
    auto *m = static_cast<ConnectionMonitorData *>(bvCalloc(1, sizeof(ConnectionMonitorData)));
    if (m == nullptr) {
        ZO_TRACE_CORE("Failed to start connection monitor\n");
    }
    // The record is filled in before the timer starts, since a tick reads both csp and redirector.
    m->csp = csp;
    m->redirector = r;
    m->timer = bvEventTimerStart(timers, bvEventTimeMkDuration(0, SR_MONITOR_PERIOD_USECS),
                                 connectionMonitorTick, m, 0, 1);
    SR_LOG(ZO_PRINTER_DEBUG, "connection monitor started\n");
    {
        // Opened after the registration: a request that arrives sooner gets null from srEnter.
        std::lock_guard<std::mutex> gate(gateLock);
        gateRedirector = r;
    }
    monitorSlot.store(m);
    SR_LOG(ZO_PRINTER_NOTICE, "Service Status Redirector registered\n");
    return 1;
}

void cleanupConnectionMonitorData(void)
{
    std::lock_guard<std::mutex> hold(slotLock);
    ConnectionMonitorData *m = monitorSlot.load();
    if (m == nullptr) {
        return;
    }
    BvStatusRedirector *r = m->redirector;
    // The timer goes first because a tick can start another resend thread.
    if (m->timer != nullptr) {
        bvEventTimerStop(m->timer);
        bvEventTimerDestruct(m->timer);
        m->timer = nullptr;
    }
    // No request may reach the redirector once it is freed: the loops and
    // waits end, the gate closes and the handlers inside it leave, the
    // registration goes (it waits for the workers), and the resend
    // threads finish.
    r->stopping.store(1);
    for (;;) {
        {
            // The lock is dropped between checks because srLeave needs it to lower the count;
            // waiting with it held would never end.
            std::lock_guard<std::mutex> gate(gateLock);
            gateRedirector = nullptr;
            if (gateActive == 0) {
                break;
            }
        }
        srSleepMillis(1);
    }
    syncCmdHandlerUnregister(SR_SERVICE_NAME);
    while (r->resends.load() != 0) {
        srSleepMillis(1);
    }
    monitorSlot.store(nullptr);
    bvStatusRedirectorDestruct(r);
    bvFree(m);
}
