// The device daemon's broker: waiting for its peers before it lets any
// device in.
#pragma once

#include <cstdint>

#include "broker/device_broker.h"

// The locations the daemon needs before it tells the status redirector to
// load its cache.
inline constexpr int BV_DD_READY_LOCATIONS = 7;

// The pause between readiness attempts; tests replace it.
using BvDdSleep = void (*)(uint32_t microseconds);
void bvDdSetReadinessSleep(BvDdSleep sleep);

// The thread's attempt counters: attempt, and the next attempt to report.
struct BvDdReadiness {
    uint32_t attempt = 0;
    uint32_t nextReport = 1;
};

// One readiness attempt while redirectorNotified is 0: with every location
// routable, "initAll" to the status redirector. 1 when it got there; else
// the report (on the 1st, 61st ... failed attempt), the pause, and 0.
int bvDdReadinessStep(BvDdBvpServer *c, BvDdReadiness *r);
// While started is 0: the device PETs once DC, DDH, the redirector and both
// database proxies are there. 1 when started.
int bvDdStartStep(BvDdBvpServer *c);

struct ConnMgr;

// The connection manager whose device PETs the service enables; set before
// the service is registered.
void bvDdServiceSetConnMgr(ConnMgr *mgr);
// The registered service's context; NULL before, and after the shut-down.
BvDdBvpServer *bvDdServiceContext(void);
// The thread ends at its next event.
void bvDdServiceRequestStop(void);
bool bvDdServiceRunning(void);
// Withdraws the service and frees its context; the thread must have ended.
int bvDdServiceShutdown(void);
