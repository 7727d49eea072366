/*
 * Brings the device daemon's broker up in two polled steps. bvDdReadinessStep waits until the
 * needed locations are routable and the status redirector has accepted its request, then sets
 * redirectorNotified. bvDdStartStep requires that flag and four open sessions before it enables
 * the device protocols and sets started. Both return 1 when done and 0 to be called again, but
 * only the readiness step pauses by itself.
 */
#include "broker/devicedaemon/dd_service.h"

#include <unistd.h>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "mechs/set/set_text_reader.h"
#include "server/conn_mgr.h"
#include "session/csp.h"
#include "session/sync_api.h"

#define DD_LOG(level, ...) ZO_TRACE(bvpDeviceServerLinkSupport_level, level, __VA_ARGS__)

namespace {

void realSleep(uint32_t microseconds)
{
    usleep(microseconds);
}

BvDdSleep readinessSleep = realSleep;

// In microseconds, so two seconds; with kReportEvery at 60, a waiting daemon reports about every
// two minutes.
constexpr uint32_t kPause = 2000000;
constexpr uint32_t kReportEvery = 60;

struct Needed {
    const char *location;
    const char *missing;
};
// The order matters only within this table: present[i] in bvDdReadinessStep belongs to entry i,
// which also supplies the text for a missing location.
constexpr Needed kNeeded[BV_DD_READY_LOCATIONS] = {
    {"myGuiSvr", "    GUI daemon not yet connected\n"},
    {"loopback-dd", "    loopback-dd not yet connected\n"},
    {"loopback-dd-in", "    loopback-dd-in not yet connected\n"},
    {"DDH", "    DDH not yet connected\n"},
    {"dsssc-link", "    DSSSC not yet connected\n"},
    {"DC", "    DC not yet connected\n"},
    {"profilerMgrLink", "    ProfilerMgr not yet connected\n"},
};

bool notifyRedirector(Csp *csp)
{
    char errorText[128] = "";
    ZoSet *set = zoSetFromBuf("(initAll\n    :init (true)\n)\n", 0, 0, 0, errorText);
    if (set == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to construct request set: %s\n", errorText);
        return false;
    }
    ZoSet *reply = nullptr;
    // The result code alone decides success; the reply's content is not read, and both sets are
    // destroyed before the code is checked.
    const uint32_t rc = syncCmdExecuteSet(csp, "loopback-dd", 1, "StatusRedirector", set, &reply, 0);
    zoSetDestruct(set);
    zoSetDestruct(reply);
    if (rc != 0) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to send message to StatusRedirector\n");
        DD_LOG(ZO_PRINTER_ERROR, "notifyStstausRedirector\n");
        return false;
    }
    DD_LOG(ZO_PRINTER_DEBUG, "notfiyStatusRedirector\n");
    return true;
}

// The TLS and SSH device keys are switched on only where their transports
// configured an entry: a plain entry would take connections nothing serves.
void enableIfConfigured(ConnMgr *mgr, uint32_t pet, const char *name)
{
    if (petTableLookup(mgr, pet) == nullptr) {
        DD_LOG(ZO_PRINTER_WARN, "No %s device protocol configured; not enabled\n", name);
        return;
    }
    connectionMgrEnableProtocol(mgr, pet);
}

} // namespace

void bvDdSetReadinessSleep(BvDdSleep sleep)
{
    // Null puts the real sleep back, so readinessSleep can be called without a check.
    readinessSleep = sleep != nullptr ? sleep : realSleep;
}

int bvDdReadinessStep(BvDdBvpServer *c, BvDdReadiness *r)
{
    bool present[BV_DD_READY_LOCATIONS];
    bool all = true;
    for (int i = 0; i < BV_DD_READY_LOCATIONS; i++) {
        // The loop does not stop at the first missing location, because the report below needs the
        // state of each one.
        present[i] = cspRouteLocation(c->csp, kNeeded[i].location) != 0;
        all = all && present[i];
    }
    // The request goes out only when all locations are routable. If it fails, the attempt counts
    // as failed and everything is checked again after the pause.
    if (all && notifyRedirector(c->csp)) {
        c->redirectorNotified = 1;
        return 1;
    }
    r->attempt++;
    // nextReport starts at 1, so attempt 1 reports and moves it to 61, and attempt 61 moves it to
    // 121.
    if (r->attempt == r->nextReport) {
        r->nextReport = r->attempt + kReportEvery;
        DD_LOG(ZO_PRINTER_DEBUG, "device daemon waiting for connections:\n");
        for (int i = 0; i < BV_DD_READY_LOCATIONS; i++) {
            if (!present[i]) {
                DD_LOG(ZO_PRINTER_DEBUG, "%s", kNeeded[i].missing);
            }
        }
    }
    readinessSleep(kPause);
    return 0;
}

int bvDdStartStep(BvDdBvpServer *c)
{
    // A single missing session keeps the device protocols off; nothing has been changed by then,
    // so the step can simply be repeated.
    if (c->dcConn == nullptr || c->ddhConn == nullptr || c->redirectorNotified == 0 ||
        c->proxy8859Conn == nullptr || c->proxyUTF8Conn == nullptr) {
        DD_LOG(ZO_PRINTER_DEBUG,
               "Device broker sessions: dcConn = %p, ddhConn = %p, proxy8859Conn = %p, proxyUTF8Conn = %p\n",
               static_cast<void *>(c->dcConn), static_cast<void *>(c->ddhConn),
               static_cast<void *>(c->proxy8859Conn), static_cast<void *>(c->proxyUTF8Conn));
        return 0;
    }
    c->started = 1;
    // Without a connection manager the step still counts as started, but no device protocol is
    // enabled, and later calls are not expected once started is 1.
    if (c->connMgr != nullptr) {
        connectionMgrEnableProtocol(c->connMgr, BV_DD_DEVICE_PET_1);
        connectionMgrEnableProtocol(c->connMgr, BV_DD_DEVICE_PET_2);
        enableIfConfigured(c->connMgr, 0x544C53, "TLS");
        enableIfConfigured(c->connMgr, 0x535348, "SSH");
    }
    DD_LOG(ZO_PRINTER_NOTICE, "device daemon started successfully\n");
    return 1;
}
