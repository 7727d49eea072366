// The session processor, its locations and its transports: binding a plug
// stack, heartbeats and the input watchdog, and teardown.
#include <cstring>
#include <mutex>

#include "foundation/base/memory.h"
#include "foundation/sys/process_state.h"
#include "foundation/sys/zo_time.h"
#include "mechs/handle_police.h"
#include "net/net_plug_service.h"
#include "net/tcp_plug.h"
#include "session/csp_internal.h"

// Binds the lower protocol stacks of a session processor to transports and runs each one until it
// ends. cspAddTransport takes over a stack's callbacks, gives the transport a handle and starts a
// timer. Each tick sends heartbeats, repairs link flow and counts silent periods. A link ends
// through cspXportTeardown, which withdraws the handle, ends the sessions, drops the stack and
// then calls the former owner. Code that calls into a stack brackets the call with cspXportHold
// and cspXportRelease, because the stack may tear the transport down before it returns. The
// processor's mutex guards the location table, the transport list and the pointers a router on
// another thread follows.
uint32_t sessionPlugServiceId = 0;
Csp *globalSessionProcessor = nullptr;

namespace {

uint32_t maxConnections = CSP_DEFAULT_MAX_CONNECTIONS;

// Indexed by a transport's lockHolder, so the order is part of the meaning: entry 0 stands for no
// holder, and the names ending in 8, 9 and 10 sit at those indexes. CSP_HOLDER_MAX must not exceed
// the last index, 10.
const char *const holderNames[] = {
    "notlocked",
    "connMgrIncomingTcpPlugHandler",
    "chechAccessControl(bvUiidBvpServer)",
    "bvAuthProcessSuccess",
    "bvAuthUtilsprocessCsp",
    "bvAuthProcessChallenge",
    "bvAccessCtlUtilsProcessRequest",
    "bvAuditLoggetAdminInfo",
    "gdSetApiPreprocessor8",
    "gdSetApiPreprocesssor9",
    "bvAuthCSPUserCount10",
};

// Gives the exponent of the largest power of two not above n, held between 1 and 20: 1000 gives 9,
// 1024 gives 10, and 0 or 1 gives 1.
uint32_t handleBits(uint32_t n)
{
    uint32_t bits = 0;
    // The bound of 31 ends the loop for huge n. At bits 31 the shift would wrap to 0, which
    // compares as fitting every n.
    while (bits < 31 && (2u << bits) <= n) {
        bits++;
    }
    if (bits < 1) {
        bits = 1;
    }
    if (bits > 20) {
        bits = 20;
    }
    return bits;
}

const char *locationName(const CspTransport *t)
{
    return t->location != nullptr ? t->location->name : "";
}

// What an endpoint the layer lets go of answers from then on: nothing is
// taken and nothing reaches the freed transport.
int inertData(void *, PlugBuff *)
{
    return NETPLUG_SEND_NONE;
}
int inertFlow(void *, uint32_t)
{
    return 0;
}
void inertDisconnect(void *, uint8_t) {}

// The stack is ending by itself. Taking lower away first makes the teardown find none, so the
// stack is not told to disconnect a second time from inside its own disconnect.
void xportDisconnect(void *opaque, uint8_t cause)
{
    auto *t = static_cast<CspTransport *>(opaque);
    if (t == nullptr || t->magic != CSP_TRANSPORT_MAGIC) {
        CSP_LOG(ZO_PRINTER_ERROR, "Cannot complete disconnect, no context\n");
        return;
    }
    cspXportTakeLower(t);
    cspXportTeardown(t, cause);
}

int xportConnect(void *opaque, int phase)
{
    auto *t = static_cast<CspTransport *>(opaque);
    if (t == nullptr || t->magic != CSP_TRANSPORT_MAGIC || phase != NETPLUG_CONNECT_COMPLETE) {
        return 0;
    }
    // The watchdog also counts periods while the stack is still connecting. Above 3 means the wait
    // outlasted the four periods after which a connected but silent link is dropped.
    if (t->inputWatchdog > 3) {
        CSP_LOG(ZO_PRINTER_WARN, "CSP connect took awhile\n");
    }
    // The count must restart here. With 10 periods spent connecting, the next watchdog period
    // would otherwise count 11 on a transport now marked connected and tear it down at once if its
    // flow is on.
    t->inputWatchdog = 0;
    t->sendInactivity = 0;
    t->connected = 1;
    if (t->location != nullptr) {
        CSP_TRACE("Connected CSP transport %s \n", t->location->name);
    } else {
        CSP_TRACE("Connected CSP transport\n");
    }
    return 0;
}

void transportTick(CspTransport *t);

void xportTimeout(void *opaque, uint32_t)
{
    auto *t = static_cast<CspTransport *>(opaque);
    if (t == nullptr || t->magic != CSP_TRANSPORT_MAGIC) {
        CSP_LOG(ZO_PRINTER_ERROR, "Corrupt transport control bloc in timeout\n");
        return;
    }
    // The tick can tear the transport down at several points and still has to read it afterwards.
    // The hold keeps the memory until the release below, which may free it, so nothing follows
    // that call.
    cspXportHold(t);
    transportTick(t);
    cspXportRelease(t);
}

// One timer serves two rates. At least one divider is 1, so that part runs on each tick, while the
// other waits until periodCounter reaches its divider. With the default heartbeat the tick is 20 s
// and the watchdog divider 9, so the watchdog part runs every 180 s and a silent peer is dropped
// at its fourth run, tick 36.
void transportTick(CspTransport *t)
{
    Csp *csp = t->csp;
    // Tested before any divider, so a transport whose stack is gone is torn down at the next tick
    // whatever its rates are.
    if (t->lower == nullptr) {
        CSP_TRACE("transport has been disconnected, completing the destruct %s\n", locationName(t));
        cspXportTeardown(t, CSP_CAUSE_LOWER_GONE);
        return;
    }
    // Accepted stacks reach data transfer without a completion call.
    if (!t->connected && t->lower->state == NETPLUG_STATE_DATA) {
        t->connected = 1;
    }
    t->periodCounter++;
    // Both switches are read on each tick, so setting the processor's heartbeat to 0 also silences
    // transports added earlier. The link flow repair below does not depend on this.
    const bool live = csp->heartbeat != 0 && !t->heartbeatOff;
    bool ranDivided = false;
    if (t->periodCounter >= t->heartbeatDivider) {
        ranDivided = ranDivided || t->heartbeatDivider > 1;
        if (live) {
            t->sendInactivity++;
            // A heartbeat goes out at the second period without a reset of the counter.
            // cspSendHeartbeat clears it on success; after a failed send it stays at 2 or more,
            // and the next period tries again.
            if (t->sendInactivity >= 2) {
                CSP_TRACE("Send inactivity detected, heartbeat sent to prevent disconnect for the "
                          "link: %p.\n",
                          static_cast<void *>(t));
                // A true result means the transport has been torn down, so the tick must stop
                // here.
                if (cspSendHeartbeat(t, CSP_OP_HEARTBEAT)) {
                    return;
                }
            }
        }
    }
    // lower is tested again because the heartbeat above may have found the stack gone and cleared
    // it.
    if (t->lower != nullptr && t->periodCounter >= t->watchdogDivider) {
        ranDivided = ranDivided || t->watchdogDivider > 1;
        NetPlug *lower = t->lower;
        const bool inputOn = lower->flow != 0;
        if (!t->legacyFlow && !inputOn && lower->state == NETPLUG_STATE_DATA) {
            const uint32_t deepest = cspDeepestInput(t);
            // Input stays off while some session has 100 or more queued: 99 turns the flow back
            // on, 100 does not. Without sessions the depth is 0 and the flow comes back on.
            if (deepest < 100) {
                CSP_LOG(ZO_PRINTER_WARN, "Datalink flow re-enabled at link layer %s\n",
                        locationName(t));
                netPlugSetFlow(lower, 1);
                // Turning the flow on can let input in that ends the transport. The caller's hold
                // keeps it readable for this check.
                if (!cspXportAlive(t)) {
                    return;
                }
                // Silence while input was switched off does not count against the peer, so the
                // count starts again.
                t->inputWatchdog = 0;
            } else {
                CSP_LOG(ZO_PRINTER_WARN, "data link STILL disabled due to input queue depth:%d\n",
                        static_cast<int>(deepest));
            }
        }
        if (live) {
            // Counts watchdog periods since the last reset. The first passes quietly and the
            // second and third send a heartbeat to provoke an answer. From the fourth on, the
            // outcome depends on whether the stack is connected and its input flow is on.
            const uint32_t n = ++t->inputWatchdog;
            const bool flowOn = t->lower != nullptr && t->lower->flow != 0;
            if (n == 2 || n == 3) {
                if (cspSendHeartbeat(t, CSP_OP_HEARTBEAT)) {
                    return;
                }
            } else if (n >= 4) {
                if (!t->connected) {
                    // A stack still connecting gets 24 periods and is torn down at the 25th.
                    if (n > 24) {
                        CSP_LOG(ZO_PRINTER_ERROR,
                                "CSP (session processor)  transport connect setup timeout, "
                                "disconnecting %s\n",
                                locationName(t));
                        cspXportTeardown(t, CSP_CAUSE_CONNECT_TIMEOUT);
                        return;
                    }
                } else if (flowOn) {
                    CSP_LOG(ZO_PRINTER_ERROR, "Tear down lower protocol stack %s \n",
                            locationName(t));
                    cspXportTeardown(t, CSP_CAUSE_HEARTBEAT);
                    return;
                } else {
                    // With input off, silence may be local and not the peer's. Periods 4 and 5
                    // only warn and send another heartbeat; the sixth treats the link as wedged
                    // and ends it.
                    CSP_LOG(ZO_PRINTER_WARN,
                            "CSP Link input %s watchdog expired while link input disabled, do not "
                            "disconnect\n",
                            locationName(t));
                    if (cspSendHeartbeat(t, CSP_OP_HEARTBEAT)) {
                        return;
                    }
                    if (n > 5) {
                        CSP_LOG(ZO_PRINTER_ERROR,
                                "CSP (session processor) transport %s input appears to be wedged, "
                                "disconnecting\n",
                                locationName(t));
                        cspXportTeardown(t, CSP_CAUSE_HEARTBEAT);
                        return;
                    }
                }
            }
        }
    }
    // The counter restarts only after the divided part has run, or on each tick if nothing is
    // divided. Resetting it earlier would keep a divider such as 9 from ever being reached.
    if (ranDivided || (t->heartbeatDivider == 1 && t->watchdogDivider == 1)) {
        t->periodCounter = 0;
    }
}

// Takes no lock, as cspDestruct runs it for leftover locations after the mutex is gone. Teardown
// calls it once the location is out of the table.
void freeLocation(void *data)
{
    auto *loc = static_cast<CspLocation *>(data);
    loc->magic = 0;
    bvFree(loc);
}

// The registered destructor runs only for services of local mode; the service record itself is
// freed in either case.
void destructService(void *data)
{
    auto *svc = static_cast<CspService *>(data);
    if (svc->mode == CSP_SERVICE_LOCAL && svc->destructor != nullptr) {
        svc->destructor(svc->user, svc->value, svc->context);
    }
    cspServiceStatsDetach(svc);
    bvFree(svc);
}

} // namespace

// Sorts a handle by its top byte, which cspSetTransportMask fills: 0 gives 1, a handle with a
// clear top byte gives 3, and one tagged with 0x13000000 gives 2.
int syncApiHandleType(uint32_t linkHandle)
{
    if (linkHandle == 0) {
        return 1;
    }
    return (linkHandle & 0xFF000000) == 0 ? 3 : 2;
}

// Only processors constructed later see the new limit, since cspConstruct reads it once to size
// the handle manager. A null configuration or a zero first word keeps the present value.
int cspConfigureDefaults(const uint32_t *cfg)
{
    if (cfg != nullptr && cfg[0] != 0) {
        maxConnections = cfg[0];
    }
    return 0;
}

Csp *cspConstruct(BvIOSched *ioSched, QPlugScheduler *qplugSched)
{
    static std::once_flag once;
    // A second start of the police does nothing.
    zoHandlePoliceInit();
    std::call_once(once, [] {
        sessionPlugServiceId = netPlugServiceRegister("sessionPlug", 101, nullptr);
        netPlugDiscCodeStringRegister(CSP_CAUSE_HEARTBEAT, "transport heartbeat timeout\n");
    });
    auto *csp = static_cast<Csp *>(bvCalloc(1, sizeof(Csp)));
    if (csp == nullptr) {
        return nullptr;
    }
    csp->sessionTable =
        static_cast<CspSession **>(bvCalloc(CSP_SESSION_SLOTS, sizeof(CspSession *)));
    const uint32_t bits = handleBits(maxConnections);
    CSP_LOG(ZO_PRINTER_NOTICE, "Max TCP connections %d, bits:%d\n", static_cast<int>(maxConnections),
            static_cast<int>(bits));
    csp->mutex = zoMutexConstruct();
    csp->handleMgr = zoHandleMgrConstruct(bits, ZO_HANDLE_SLOT_MUTEX | ZO_HANDLE_MGR_MUTEX);
    csp->services = zoEhashConstruct(0);
    csp->locations = zoEhashConstruct(0);
    // If one part is missing, all are undone and null is returned. The handle manager is put under
    // watch only after this check, so the failure path has no watch to withdraw.
    if (csp->sessionTable == nullptr || csp->mutex == nullptr || csp->handleMgr == nullptr ||
        csp->services == nullptr || csp->locations == nullptr) {
        CSP_LOG(ZO_PRINTER_ERROR, "Cannot construct session processor\n");
        zoEhashDestruct(csp->services, nullptr);
        zoEhashDestruct(csp->locations, nullptr);
        zoHandleMgrDestruct(csp->handleMgr);
        zoMutexDestruct(csp->mutex);
        bvFree(csp->sessionTable);
        bvFree(csp);
        return nullptr;
    }
    zoHandlePoliceWatchHandleMgr(csp->handleMgr, cspXportHandleDeadlockHandler,
                                 "cspXportHandleDeadlockHandler", csp);
    csp->magic = CSP_MAGIC;
    csp->lastSlot = 1;
    csp->generation = 1;
    zoChainZero(&csp->transports, nullptr);
    zoChainZero(&csp->allSessions, nullptr);
    csp->ioSched = ioSched;
    csp->qplugSched = qplugSched;
    csp->heartbeat = CSP_DEFAULT_HEARTBEAT;
    csp->uselinkflow = 1;
    csp->routing.mode = CSP_SERVICE_PROXY;
    // Without a scheduler there is no housekeeping timer, and cspAddTransport starts no transport
    // timers either, so no heartbeat or watchdog runs.
    if (ioSched != nullptr) {
        csp->housekeepingTimer = bvEventTimerStart(bvIOSchedTimerObj(ioSched),
                                                   bvEventTimeMkDuration(60, 0), cspTimeout, csp,
                                                   0, 1);
    }
    return csp;
}

// The order matters. Transport teardown uses the mutex, the handle manager and the location table,
// so all three must outlast both loops. The locations left over are those no transport was ever
// bound to.
void cspDestruct(Csp *csp)
{
    if (csp == nullptr || csp->magic != CSP_MAGIC) {
        return;
    }
    // The watch goes first, so that the police no longer looks at a manager that is destroyed
    // below.
    zoHandlePoliceForgetHandleMgr(csp->handleMgr);
    cspOperatorViewRelease(csp);
    CSP_TRACE("Destruct csp Xport\n");
    // Takes the head each time and does not walk the list, because teardown unlinks and may free
    // the entry it is given.
    while (!zoChainEmpty(&csp->transports)) {
        auto *t = static_cast<CspTransport *>(csp->transports.next->payload);
        cspXportTeardown(t, CSP_CAUSE_UNSPECIFIED);
    }
    // Sessions on no transport: outgoing ones not yet connected and those
    // in delayed disconnect.
    while (!zoChainEmpty(&csp->allSessions)) {
        auto *s = static_cast<CspSession *>(csp->allSessions.next->payload);
        cspSessionDestroy(s, CSP_CAUSE_UNSPECIFIED);
    }
    CSP_TRACE("Destruct local services\n");
    zoEhashDestruct(csp->services, destructService);
    CSP_TRACE("Destruct csp mutex\n");
    zoMutexDestruct(csp->mutex);
    CSP_TRACE("Destruct csp location\n");
    zoEhashDestruct(csp->locations, freeLocation);
    CSP_TRACE("Destruct csp Timer\n");
    bvEventTimerDestruct(csp->housekeepingTimer);
    CSP_TRACE("Destruct csp zoHandler\n");
    zoHandleMgrDestruct(csp->handleMgr);
    bvFree(csp->sessionTable);
    if (globalSessionProcessor == csp) {
        globalSessionProcessor = nullptr;
    }
    csp->magic = 0;
    CSP_TRACE("Free csp .....\n");
    bvFree(csp);
}

// The argument is the whole timeout and a third of it is stored: 3000000 gives a heartbeat of
// 1000000. Transports already added keep their period and dividers, but 0 stops their heartbeats
// and watchdog at the next tick. Values from 1 to 99999 are refused and leave the setting alone.
int cspConfigureXportTimeout(Csp *csp, uint32_t microseconds)
{
    if (csp == nullptr) {
        return -1;
    }
    if (microseconds == 0) {
        csp->heartbeat = 0;
        CSP_LOG(ZO_PRINTER_WARN,
                "CSP Heartbeat disconnects have been disabled, caveat emptor, debug use only\n");
        return 0;
    }
    if (microseconds < 100000) {
        CSP_LOG(ZO_PRINTER_ERROR,
                "cspConfigureXportTimeout %d is way too fast, value in microseconds\n",
                static_cast<int>(microseconds));
        CSP_LOG(ZO_PRINTER_ERROR, "Use a value greater then 1000000\n");
        return -1;
    }
    csp->heartbeat = microseconds / 3;
    return 0;
}

// A new location has no references. It stays in the table until the last transport bound to it is
// torn down, or until the processor is destructed if none ever is.
CspLocation *cspAddLocation(Csp *csp, const char *name)
{
    if (csp == nullptr || name == nullptr) {
        return nullptr;
    }
    auto *loc = static_cast<CspLocation *>(bvCalloc(1, sizeof(CspLocation)));
    if (loc == nullptr) {
        return nullptr;
    }
    loc->magic = CSP_LOCATION_MAGIC;
    strncpy(loc->name, name, CSP_LOCATION_NAME_MAX);
    zoMutexLock(csp->mutex);
    void *r = zoEhashInsert(csp->locations, loc->name, static_cast<int32_t>(strlen(loc->name)), loc);
    zoMutexUnlock(csp->mutex);
    if (r == nullptr) {
        CSP_LOG(ZO_PRINTER_ERROR, "Cannot record location");
        bvFree(loc);
        return nullptr;
    }
    CSP_TRACE("Added location '%s'\n", loc->name);
    return loc;
}

// Cuts the name at the same length as cspAddLocation, so an overlong name still finds its entry.
// The pointer is not counted as a reference: teardown of the location's last transport frees it.
CspLocation *cspLookupLocation(Csp *csp, const char *name)
{
    if (csp == nullptr || name == nullptr) {
        return nullptr;
    }
    const size_t n = strnlen(name, CSP_LOCATION_NAME_MAX);
    zoMutexLock(csp->mutex);
    auto *loc =
        static_cast<CspLocation *>(zoEhashLookup(csp->locations, name, static_cast<int32_t>(n)));
    zoMutexUnlock(csp->mutex);
    return loc;
}

// Returns the link handle, or 0 if the transport could not be added or did not survive its
// connect. A heartbeat of 1 selects the processor's setting, 0 turns heartbeats and watchdog off,
// and other values are microseconds.
uint32_t cspAddTransport(Csp *csp, CspLocation *location, uint32_t heartbeat, NetPlug *lower)
{
    if (csp == nullptr || lower == nullptr || lower->state == NETPLUG_STATE_FREED) {
        return 0;
    }
    if (location != nullptr) {
        zoMutexLock(csp->mutex);
        location->refCount++;
        // The earlier transport is not torn down. It loses its place as the location's current one
        // but keeps its reference, so the location outlives whichever of the two ends first.
        const bool lost = location->current != nullptr;
        zoMutexUnlock(csp->mutex);
        if (lost) {
            CSP_LOG(ZO_PRINTER_WARN, "Previous transport for location '%s' is lost\n",
                    location->name);
        }
    }
    auto *t = static_cast<CspTransport *>(bvCalloc(1, sizeof(CspTransport)));
    const ZoHandle handle = t != nullptr ? zoHandleConstruct(csp->handleMgr, t) : 0;
    // Covers a failed allocation and a full handle table alike. The reference taken above has to
    // be given back, or the location would never reach its last one.
    if (handle == 0) {
        CSP_LOG(ZO_PRINTER_ERROR, "Too many transport interfaces");
        CSP_LOG(ZO_PRINTER_ERROR, "Cannot add transport interface (out of handles?)\n");
        if (location != nullptr) {
            zoMutexLock(csp->mutex);
            location->refCount--;
            zoMutexUnlock(csp->mutex);
        }
        bvFree(t);
        return 0;
    }
    t->magic = CSP_TRANSPORT_MAGIC;
    t->linkHandle = handle;
    t->csp = csp;
    t->heartbeatDivider = 1;
    t->watchdogDivider = 1;
    zoChainZero(&t->sessions, nullptr);
    zoChainZero(&t->backlog, nullptr);
    zoChainZero(&t->listLink, t);
    zoMutexLock(csp->mutex);
    zoChainInsert(csp->transports.prev, &t->listLink);
    zoMutexUnlock(csp->mutex);
    csp->stats.linkcount++;
    csp->stats.linkhist++;
    csp->stats.lastconnect = static_cast<uint64_t>(zoTime());

    // Saved before the attach below replaces them. Teardown hands the owner its disconnect through
    // this pair once everything else is done.
    t->ownerCallback = lower->disconnect;
    t->ownerArg = lower->opaque;
    netPlugAttachCallbacks2(lower, t, cspXportData, cspXportFlow, xportDisconnect, xportConnect,
                            nullptr, sessionPlugServiceId);
    zoMutexLock(csp->mutex);
    t->lower = lower;
    if (location != nullptr) {
        location->current = t;
        t->location = location;
    }
    zoMutexUnlock(csp->mutex);

    uint32_t h = heartbeat;
    // The value 1 is a request for the default and must not be used as a period. If the
    // processor's heartbeat is 0 at this moment, the transport is marked off for good, even if the
    // setting is raised later.
    if (h == 1) {
        h = csp->heartbeat == 1 ? CSP_DEFAULT_HEARTBEAT : csp->heartbeat;
    }
    if (h == 0) {
        t->heartbeatOff = 1;
        t->period = CSP_BASE_PERIOD;
    } else if (h <= CSP_BASE_PERIOD) {
        // The timer runs at the shorter interval and the divider stretches the other part back to
        // the base period. A heartbeat of 5 s gives a 5 s tick with the watchdog on each one, and
        // the send check on every fourth, at 20 s.
        t->heartbeatDivider = CSP_BASE_PERIOD / h;
        t->period = h;
    } else {
        // Integer division rounds down: 180 s over the 20 s base gives 9, while 30 s gives 1 and
        // so a watchdog period of only 20 s.
        t->watchdogDivider = h / CSP_BASE_PERIOD;
        t->period = CSP_BASE_PERIOD;
    }
    CSP_TRACE("Set timeout cycle %d for the link %p\n", static_cast<int>(t->period),
              static_cast<void *>(t));
    if (csp->ioSched != nullptr) {
        t->timer = bvEventTimerStart(bvIOSchedTimerObj(csp->ioSched), t->period, xportTimeout, t, 0,
                                     1);
    }
    const uint32_t linkHandle = t->linkHandle;
    if (lower->state == NETPLUG_STATE_DATA) {
        t->connected = 1;
    } else {
        // A stack whose connect fails may end itself before it answers,
        // which tears the transport down under us.
        cspXportHold(t);
        const bool up = netPlugConnect(lower) != 0;
        // Must come before any other use of t: false means the connect tore the transport down and
        // its memory may be gone.
        if (!cspXportRelease(t)) {
            return 0;
        }
        if (!up) {
            cspXportTeardown(t, CSP_CAUSE_UNSPECIFIED);
            return 0;
        }
        // The stack may have come up within the call. If not, the connect callback or a later tick
        // sets the flag.
        if (t->lower != nullptr && t->lower->state == NETPLUG_STATE_DATA) {
            t->connected = 1;
        }
    }
    if (csp->connecttrace) {
        if (t->location != nullptr) {
            CSP_LOG(ZO_PRINTER_NOTICE, "Adding CSP transport %08x:%s \n", linkHandle,
                    t->location->name);
        } else {
            CSP_LOG(ZO_PRINTER_NOTICE, "Adding CSP transport %08x\n", linkHandle);
        }
    }
    return linkHandle;
}

// The tag byte is masked off, so tagged and plain handles find the same transport. No lock is
// kept, so the pointer is good only as long as no teardown can run.
CspTransport *cspTransportLookup(Csp *csp, uint32_t linkHandle)
{
    if (csp == nullptr || (linkHandle & ZO_HANDLE_BITS_MASK) == 0) {
        return nullptr;
    }
    auto *t = static_cast<CspTransport *>(
        zoHandleLookup(csp->handleMgr, linkHandle & ZO_HANDLE_BITS_MASK));
    return t != nullptr && t->magic == CSP_TRANSPORT_MAGIC ? t : nullptr;
}

// Tests only that the handle resolves and does not read the transport, which matters where another
// thread may be freeing it at the same time.
bool cspTransportHandleLive(Csp *csp, uint32_t linkHandle)
{
    return csp != nullptr && (linkHandle & ZO_HANDLE_BITS_MASK) != 0 &&
           zoHandleLookup(csp->handleMgr, linkHandle & ZO_HANDLE_BITS_MASK) != nullptr;
}

// Reads and clears the pointer in one locked step, so one caller at most receives the stack and it
// is disconnected no more than once. Later callers get null.
NetPlug *cspXportTakeLower(CspTransport *t)
{
    zoMutexLock(t->csp->mutex);
    NetPlug *lower = t->lower;
    t->lower = nullptr;
    zoMutexUnlock(t->csp->mutex);
    return lower;
}

int cspTransportOkToSend(const CspTransport *t)
{
    return t->lower != nullptr && netPlugOKtoSend(t->lower) ? 1 : 0;
}

// Holds nest, and each needs one cspXportRelease. They delay only the freeing of the memory, not
// the teardown itself.
void cspXportHold(CspTransport *t)
{
    t->busy++;
}

// False means the transport was torn down during the hold, and the caller must not touch it again.
// Only the outermost release frees it: with a tick's hold around a heartbeat's, the inner one
// returns false with the memory still there, and the tick's own release frees it.
bool cspXportRelease(CspTransport *t)
{
    t->busy--;
    if (t->freeLater) {
        if (t->busy == 0) {
            bvFree(t);
        }
        return false;
    }
    return true;
}

// A send that finds the stack gone only drops the pointer. The teardown is left to the caller or
// to the next tick, so callers with sessions in hand do not lose them inside this function.
int cspTransportSend(CspTransport *t, PlugBuff *buf)
{
    if (t->lower == nullptr) {
        return NETPLUG_SEND_DISCONNECTED;
    }
    cspXportHold(t);
    const int r = netPlugSendData(t->lower, buf);
    if (r == NETPLUG_SEND_DISCONNECTED) {
        cspXportTakeLower(t);
    }
    cspXportRelease(t);
    return r;
}

// Returns true if the transport has been torn down, not if the heartbeat went out. A negative send
// result changes no counter and returns false, so the caller carries on and tries again in a later
// period.
bool cspSendHeartbeat(CspTransport *t, uint32_t opcode)
{
    const uint32_t word = cspWord(opcode);
    cspXportHold(t);
    const int r = cspSendControl(t, &word, 1, nullptr, 0);
    if (!cspXportRelease(t)) {
        return true;
    }
    if (r < 0) {
        return false;
    }
    if (r == NETPLUG_SEND_DISCONNECTED) {
        cspXportTeardown(t, CSP_CAUSE_UNSPECIFIED);
        return true;
    }
    t->sendInactivity = 0;
    t->csp->stats.outheartbeat++;
    return false;
}

// Takes the deepest single queue and not the sum: depths of 60 and 70 give 70, which is under the
// tick's limit of 100.
uint32_t cspDeepestInput(const CspTransport *t)
{
    uint32_t deepest = 0;
    for (const ZoChain *l = t->sessions.next; l != &t->sessions; l = l->next) {
        const auto *s = static_cast<const CspSession *>(l->payload);
        if (s->inputDepth > deepest) {
            deepest = s->inputDepth;
        }
    }
    return deepest;
}

// Ends the stack now and leaves the teardown to the timer 10 ms later. That tick finds lower null
// and uses CSP_CAUSE_LOWER_GONE, so cause reaches only the stack, while the sessions and the owner
// see the other code.
void cspXportScheduleDisconnect(CspTransport *t, uint8_t cause)
{
    if (!cspXportAlive(t)) {
        return; // torn down already, under a caller's hold
    }
    CSP_LOG(ZO_PRINTER_NOTICE, "cspXportScheduleDisconnect\n");
    if (NetPlug *lower = cspXportTakeLower(t)) {
        netPlugDisconnect(lower, cause);
    }
    if (t->timer != nullptr) {
        bvEventTimerSetDuration(t->timer, 10000);
        bvEventTimerActivate(t->timer);
    }
}

// Every end of a transport passes through here. The steps run from the outside in: the handle
// first, so that no lookup finds a transport being dismantled, and the owner last, when the
// sessions and the stack are gone. On return t may be freed unless the caller has a hold.
void cspXportTeardown(CspTransport *t, uint8_t cause)
{
    if (t != nullptr && t->freeLater) {
        return; // torn down already, under a caller's hold
    }
    if (t == nullptr || t->magic != CSP_TRANSPORT_MAGIC) {
        CSP_LOG(ZO_PRINTER_ERROR, "Corrupt transport control block pointer (backfire destruct ?? )\n");
        return;
    }
    Csp *csp = t->csp;
    if (csp->connecttrace) {
        if (t->location != nullptr) {
            CSP_LOG(ZO_PRINTER_NOTICE, "Dismantling CSP transport %08x:%s \n", t->linkHandle,
                    t->location->name);
        } else {
            CSP_LOG(ZO_PRINTER_NOTICE, "Dismantling CSP transport %08x\n", t->linkHandle);
        }
    }
    zoHandleDestruct(csp->handleMgr, t->linkHandle & ZO_HANDLE_BITS_MASK);
    if (t->magic != CSP_TRANSPORT_MAGIC) {
        CSP_LOG(ZO_PRINTER_ERROR, "Destruct race condition ?? )\n");
        return;
    }
    csp->stats.linkcount--;
    csp->stats.lastdisc = static_cast<uint64_t>(zoTime());
    if (t->userData != nullptr && t->userDataDtor != nullptr) {
        void *data = t->userData;
        // Cleared before the destructor runs, so the data cannot be released twice. Data without a
        // destructor is left alone.
        t->userData = nullptr;
        t->userDataDtor(data);
    }
    if (CspLocation *loc = t->location) {
        zoMutexLock(csp->mutex);
        // A later transport may have taken the location over, and ending the older one must not
        // cut off its route. When the current one ends, the route becomes empty; it does not fall
        // back to an older transport.
        if (loc->current == t) {
            loc->current = nullptr;
        }
        t->location = nullptr;
        bool last = loc->refCount <= 1;
        if (last) {
            // Removed from the table under the same lock that dropped the last reference, so no
            // lookup can find the location once it is freed below.
            void *out = zoEhashDelete(csp->locations, loc->name,
                                      static_cast<int32_t>(strlen(loc->name)));
            if (out == nullptr) {
                CSP_LOG(ZO_PRINTER_ERROR, "Cannot delete location '%s'\n", loc->name);
            } else if (out != loc) {
                CSP_LOG(ZO_PRINTER_ERROR, "Deleted location does not match\n");
            }
        } else {
            loc->refCount--;
        }
        zoMutexUnlock(csp->mutex);
        if (last) {
            freeLocation(loc);
        }
    }
    // Each branch has to take the session off this list, or the loop would not end.
    while (!zoChainEmpty(&t->sessions)) {
        auto *s = static_cast<CspSession *>(t->sessions.next->payload);
        if (!cspSessionAlive(s)) {
            // Ending already: its upper side's disconnect callback is what
            // tears this transport down. It only has to leave.
            zoMutexLock(csp->mutex);
            cspSessionUnlink(s);
            zoMutexUnlock(csp->mutex);
            continue;
        }
        // Input the upper side has not yet taken is worth a delayed end, but only while the
        // process keeps running. At process exit the session goes at once.
        if (zoProcessIsAlive() && s->inputDepth > 0 && s->upper != nullptr) {
            CSP_TRACE("Xport disconnect, Session still has input, session destruct delayed\n");
            cspSessionDelayedDisconnect(s, cause);
        } else {
            cspSessionDestroy(s, cause);
        }
    }
    // Null when the stack started the teardown or was handed back by cspDeleteTransport; otherwise
    // it is disconnected here with the same cause.
    if (NetPlug *lower = cspXportTakeLower(t)) {
        netPlugDisconnect(lower, cause);
    }
    bvEventTimerDestruct(t->timer);
    t->timer = nullptr;
    zoMutexLock(csp->mutex);
    zoChainIsolate(&t->listLink);
    zoMutexUnlock(csp->mutex);
    if (NetPlugDisconnectFunc owner = t->ownerCallback) {
        t->ownerCallback = nullptr;
        owner(t->ownerArg, cause);
    }
    t->magic = 0;
    // Someone further up the call stack still uses t. The flag makes the last cspXportRelease free
    // it and turns further teardown calls into no-ops.
    if (t->busy > 0) {
        t->freeLater = 1;
    } else {
        bvFree(t);
    }
}

// For the owner's own use: it is not called back, and the stack is neither disconnected nor freed
// but stays the owner's to end. A second call with the same handle returns -1.
int cspDeleteTransport(Csp *csp, uint32_t linkHandle)
{
    CspTransport *t = cspTransportLookup(csp, linkHandle);
    if (t == nullptr) {
        CSP_TRACE("Defunct link handle\n");
        return -1;
    }
    t->ownerCallback = nullptr;
    // Taken before the teardown, which would otherwise disconnect the stack. The endpoint's
    // handlers must change too, since they would still be called with the freed transport.
    if (NetPlug *lower = cspXportTakeLower(t)) {
        lower->opaque = nullptr;
        lower->dataXfer = inertData;
        lower->setFlow = inertFlow;
        lower->disconnect = inertDisconnect;
        lower->connect = netPlugDefaultConnect;
    }
    cspXportTeardown(t, CSP_CAUSE_UNSPECIFIED);
    return 0;
}

// Only the top byte of mask counts, and bits are added but never cleared: 0x1300FFFF adds
// 0x13000000. Lookups ignore that byte, so handles given out earlier go on working.
int cspSetTransportMask(Csp *csp, uint32_t linkHandle, uint32_t mask)
{
    CspTransport *t = cspTransportLookup(csp, linkHandle);
    if (t == nullptr) {
        return -1;
    }
    // A router on another thread reads the handle of its location's
    // transport under the lock.
    zoMutexLock(csp->mutex);
    t->linkHandle |= mask & 0xFF000000;
    zoMutexUnlock(csp->mutex);
    return 0;
}

int cspTransportKeepInput(Csp *csp, uint32_t linkHandle)
{
    if (csp == nullptr || (linkHandle & ZO_HANDLE_BITS_MASK) == 0) {
        return -1;
    }
    // Locks the handle where a plain lookup would do elsewhere, so the check and the store happen
    // under one lock. Relaxed order is enough because no other data is published with the flag.
    auto *t = static_cast<CspTransport *>(zoHandleLock(csp->handleMgr, linkHandle & ZO_HANDLE_BITS_MASK));
    if (t == nullptr) {
        return -1;
    }
    const bool ours = t->magic == CSP_TRANSPORT_MAGIC;
    if (ours) {
        t->keepInput.store(1, std::memory_order_relaxed);
    }
    zoHandleUnlock(csp->handleMgr, linkHandle & ZO_HANDLE_BITS_MASK);
    return ours ? 0 : -1;
}

// On success the handle stays locked until cspUnlockTransportData; on -1 there is nothing to
// unlock. data receives the address of the user word, so the caller can replace the word itself,
// and may be null if only the lock is wanted. holder is kept for the deadlock report.
int cspLockTransportData(Csp *csp, uint32_t linkHandle, void ***data, uint32_t holder)
{
    if (csp == nullptr || (linkHandle & ZO_HANDLE_BITS_MASK) == 0) {
        CSP_LOG(ZO_PRINTER_ERROR, "Cannot lock transport data, possibly already disconnected\n");
        return -1;
    }
    auto *t = static_cast<CspTransport *>(
        zoHandleLock(csp->handleMgr, linkHandle & ZO_HANDLE_BITS_MASK));
    if (t == nullptr) {
        CSP_LOG(ZO_PRINTER_ERROR, "Cannot lock transport data, possibly already disconnected\n");
        return -1;
    }
    t->lockHolder = holder;
    if (data != nullptr) {
        *data = &t->userData;
    }
    return 0;
}

// A holder that does not match is only traced; the lock is released all the same.
int cspUnlockTransportData(Csp *csp, uint32_t linkHandle, uint32_t holder)
{
    CspTransport *t = cspTransportLookup(csp, linkHandle);
    if (t == nullptr) {
        CSP_LOG(ZO_PRINTER_ERROR, "Cannot find handle %08x to unlock\n", linkHandle);
        return -1;
    }
    if (t->lockHolder != holder) {
        ZO_TRACE_CORE("Link handle is not presently locked by %d, actually locked by %d\n",
                      static_cast<int>(holder), static_cast<int>(t->lockHolder));
    }
    // Reset while the lock is still held, since after the unlock the next holder may already have
    // written its own number.
    t->lockHolder = CSP_HOLDER_NONE;
    zoHandleUnlock(csp->handleMgr, linkHandle & ZO_HANDLE_BITS_MASK);
    return 0;
}

// Set separately from the data. It runs at teardown, and only if the user word is not null by
// then.
int cspSetTransportDataDestruct(Csp *csp, uint32_t linkHandle, CspUserDataDtor destructor)
{
    CspTransport *t = cspTransportLookup(csp, linkHandle);
    if (t == nullptr) {
        return -1;
    }
    t->userDataDtor = destructor;
    return 0;
}

// Either output may be null. On failure neither is written.
int cspGetTransportAddress(Csp *csp, uint32_t linkHandle, uint32_t *address, uint16_t *port)
{
    CspTransport *t = cspTransportLookup(csp, linkHandle);
    if (t == nullptr || t->lower == nullptr) {
        return -1;
    }
    TcpPlugConfig cfg{};
    if (tcpPlugConfigGet(t->lower, &cfg) != 0) {
        CSP_LOG(ZO_PRINTER_ERROR, "Failed to read IP address from transport stack\n");
        return -1;
    }
    if (address != nullptr) {
        *address = cfg.address;
    }
    if (port != nullptr) {
        *port = static_cast<uint16_t>(cfg.port);
    }
    return 0;
}

int cspGetTransportGuiAddress(Csp *csp, uint32_t linkHandle, void *out, uint32_t serviceId)
{
    CspTransport *t = cspTransportLookup(csp, linkHandle);
    if (t == nullptr || t->lower == nullptr) {
        return -1;
    }
    return netPlugConfigure(t->lower, serviceId, 9, 4, out);
}

// Runs on a detected deadlock, so it only reads the holder number and logs. The number comes
// unchecked from the locking caller, hence the bound before the name table is indexed.
void cspXportHandleDeadlockHandler(ZoHandleMgr *, void *, ZoHandle, void *object)
{
    auto *t = static_cast<CspTransport *>(object);
    const uint32_t holder = t != nullptr ? t->lockHolder : 0;
    CSP_LOG(ZO_PRINTER_ERROR, "ooooo CSP(sessionPlug) detects xport handle deadlock, holder:%d,%s\n",
            static_cast<int>(holder), holder <= CSP_HOLDER_MAX ? holderNames[holder] : "");
}
