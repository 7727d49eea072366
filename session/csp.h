// The CSP session processor: many sessions multiplexed over transports
// (plug stacks handed over by their owners), each session joining a plug
// endpoint on this side to a session of the peer. One processor per
// process; everything but startCspCommand, cspRouteLocation and
// lookupServerName runs on the I/O-scheduler thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/containers/zo_chain.h"
#include "foundation/containers/zo_ehash.h"
#include "foundation/sys/zo_handle.h"
#include "foundation/sys/zo_mutex.h"
#include "mechs/zo_stat.h"
#include "net/bv_event_timer.h"
#include "net/bv_io_sched.h"
#include "net/net_plug.h"
#include "net/plug_buff.h"
#include "net/queued_plug.h"

enum : uint32_t {
    CSP_MAGIC = 0x20030423,
    CSP_LOCATION_MAGIC = 0x20031001,
    CSP_TRANSPORT_MAGIC = 0x19641948,
    CSP_SESSION_MAGIC = 0x20030722,
    CSP_SESSION_SLOTS = 32768,
    CSP_SESSION_SLOT_MASK = 0x7FFF,
    CSP_SERVICE_NAME_MAX = 63,
    CSP_LOCATION_NAME_MAX = 255,
    CSP_SESSION_NAME_MAX = 64,
    CSP_DEFAULT_HEARTBEAT = 180000000,
    CSP_BASE_PERIOD = 20000000,
    CSP_DEFAULT_MAX_CONNECTIONS = 4096,
    // Transport mask of an access-controlled GUI-side link; bits 24-25 both
    // set mean authorised.
    CSP_MASK_ACCESS_CONTROLLED = 0x10000000,
    CSP_MASK_AUTHORISED = 0x03000000,
};

// Disconnect causes the layer produces.
enum : uint8_t {
    CSP_CAUSE_UNSPECIFIED = 0,
    CSP_CAUSE_NORMAL = 1,
    CSP_CAUSE_LOWER_GONE = 6,
    CSP_CAUSE_CONNECT_TIMEOUT = 11,
    CSP_CAUSE_NO_LINK = 28,
    CSP_CAUSE_HEARTBEAT = 33,
};

// Session states.
enum : uint8_t {
    CSP_SESSION_NEW = 0,
    CSP_SESSION_ACCEPTED = 1,
    CSP_SESSION_CONNECTED = 2,
    CSP_SESSION_DELAYED_DISCONNECT = 3,
};

// Binding of a session to its upper endpoint.
enum : uint32_t {
    CSP_BIND_PLAIN = 0,
    CSP_BIND_GIVEN_QPLUG = 1,
    CSP_BIND_NEW_QPLUG = 2,
};

enum : uint32_t { CSP_SERVICE_LOCAL = 0, CSP_SERVICE_PROXY = 1 };

// Who holds a transport's handle lock (cspLockTransportData).
enum : uint32_t { CSP_HOLDER_NONE = 0, CSP_HOLDER_CONN_MGR = 1, CSP_HOLDER_MAX = 10 };

// Configure op 7 under the session plug service: drop the whole transport.
enum : uint32_t { CSP_OP_DISCONNECT_TRANSPORT = 7, CSP_DISCONNECT_TRANSPORT_WORD = 0x20032001 };

struct Csp;
struct CspSession;
struct CspTransport;

// One count of the layer: its own tally, and beside it the statistic that
// operators read, which counts only while it is attached. A count may also
// have a rate that moves with its increments. Worker threads count too
// (failed outgoing sessions), hence the atomic tally.
struct CspStat {
    std::atomic<uint64_t> tally;
    ZoStatistic stat;
    ZoStatistic rate;

    void add(int32_t delta)
    {
        tally.fetch_add(static_cast<uint64_t>(static_cast<int64_t>(delta)),
                        std::memory_order_relaxed);
        if (zoStatisticEnabled(&stat)) {
            zoStatisticAdd(&stat, delta);
        }
        if (delta > 0 && zoStatisticEnabled(&rate)) {
            zoStatisticAdd(&rate, delta);
        }
    }
    void operator++(int) { add(1); }
    void operator--(int) { add(-1); }
    // Timestamps: the time of day in seconds.
    CspStat &operator=(uint64_t timeOfDay)
    {
        tally.store(timeOfDay, std::memory_order_relaxed);
        if (zoStatisticEnabled(&stat)) {
            zoStatTimestampMark(&stat);
        }
        return *this;
    }
    operator uint64_t() const { return tally.load(std::memory_order_relaxed); }
};

// Counters of the layer; the statistics tree shows them under
// io.session.links. The three that this server never moves are there for
// the operators' tools that read them.
struct CspCounters {
    CspStat inheartbeatrate;
    CspStat outheartbeat;
    CspStat imsgrate;
    CspStat ictlmsgrate;
    CspStat omsgrate;
    CspStat octlmsgrate;
    CspStat errormsgs;
    CspStat linkcount;
    CspStat linkhist;
    CspStat lastconnect;
    CspStat lastdisc;
    CspStat sessiontotal;
    CspStat sessionsCount;
    CspStat sessionrate;
    CspStat inputfailedsessions;
    CspStat outputfailedsessions;
    CspStat failedlinks;
    CspStat slowsessions;
    CspStat droppedmsgrate;
    ZoStatistic group; // io.session.links while attached
};

struct CspServiceCounters {
    CspStat sessions;
    CspStat inmsgs;
    CspStat inmsgrate;
    CspStat outmsgs;
    CspStat outmsgrate;
    ZoStatistic group; // io.session.services.<name> while attached
};

// Constructor of a local service: (endpoint made for the session, user,
// value, context, first command). Non-zero accepts.
using CspServiceCtor = int (*)(NetPlug *endpoint, void *user, void *value, void *context,
                               PlugBuff *firstCommand);
using CspServiceDtor = void (*)(void *user, void *value, void *context);

struct CspService {
    uint32_t mode;
    uint8_t traceFlags;
    void *user;
    char name[CSP_SERVICE_NAME_MAX + 1];
    uint32_t binding;
    CspServiceCtor constructor;
    void *value;
    void *context;
    CspServiceDtor destructor;
    char routeLocation[CSP_LOCATION_NAME_MAX + 1];
    CspServiceCounters stats;
};

struct CspLocation {
    uint32_t magic;
    uint32_t refCount;
    char name[CSP_LOCATION_NAME_MAX + 1];
    CspTransport *current;
};

using CspUserDataDtor = void (*)(void *data);

struct CspTransport {
    uint32_t magic;
    uint32_t linkHandle;
    void *userData;
    CspUserDataDtor userDataDtor;
    uint32_t lockHolder;
    Csp *csp;
    ZoChain sessions;
    ZoChain listLink;
    ZoChain backlog;
    NetPlug *lower;
    uint32_t connected;
    NetPlugDisconnectFunc ownerCallback;
    void *ownerArg;
    CspLocation *location;
    uint32_t inputWatchdog;
    uint32_t sendInactivity;
    uint32_t periodCounter;
    uint32_t heartbeatDivider;
    uint32_t watchdogDivider;
    BvEventTimer *timer;
    uint32_t period;
    uint32_t legacyFlow;
    uint32_t heartbeatOff;
    uint32_t busy;      // frames of the layer working on it across calls out
    uint32_t freeLater; // torn down while busy: the last release frees it
    // The peer honours each session's XOFF: a deep session queue does not
    // turn this link's input off (cspTransportKeepInput).
    std::atomic<uint8_t> keepInput;
};

// A queued message: the link and a descriptor that took the caller's
// storage over.
struct CspQueuedMsg {
    ZoChain link;
    PlugBuff buf;
};

struct CspSession {
    uint32_t magic;
    uint8_t state;
    uint8_t reliefNeeded;
    uint8_t disconnectOwed;
    uint8_t disconnectPending;
    uint8_t flowMsgOwed;
    uint8_t peerFlow;
    uint8_t xoffSent;
    uint8_t delayedCause;
    uint8_t pendingCause;
    uint8_t traceFlags;
    uint32_t ownId;
    uint32_t peerId;
    NetPlug *upper;
    BvEventTimer *timer;
    Csp *csp;
    uint32_t linkHandle;
    CspTransport *transport;
    ZoChain transportLink;
    ZoChain backlogLink;
    uint32_t inputWatchdog;
    ZoChain inputQueue;
    uint32_t received;
    uint32_t inputDepth;
    uint32_t outputWatchdog;
    ZoChain outputQueue;
    uint32_t sent;
    uint32_t outputDepth;
    CspService *service;
    const char *name;
    uint32_t sessionFlow;
    // A peer's name that is not a registered service's lives here, with the
    // session, so that peers cannot grow the name table.
    char *ownedName;
    // Calls out of the layer in progress on this session; a session
    // destroyed meanwhile is freed when the last one returns.
    uint32_t busy;
    uint8_t freeLater;
    ZoChain allLink; // in the processor's list of every live session
};

// Per-message trace hook: (user, the session's trace flags, its name, the
// trace text, the buffer).
using CspTraceHook = void (*)(void *user, uint32_t traceFlags, const char *sessionName,
                              const char *text, const PlugBuff *buf);

struct Csp {
    uint32_t magic;
    uint32_t lastSlot;
    uint32_t generation;
    ZoMutex *mutex;
    CspSession **sessionTable;
    ZoHandleMgr *handleMgr;
    ZoChain transports;
    BvIOSched *ioSched;
    BvEventTimer *housekeepingTimer;
    uint32_t heartbeat;
    uint32_t connecttrace;
    QPlugScheduler *qplugSched;
    ZoEhash *services;
    ZoEhash *locations;
    CspService routing;
    uint32_t uselinkflow;
    uint32_t fatalerror;
    uint32_t traceLinkHandle;
    CspTraceHook traceHook;
    void *hookUser;
    CspCounters stats;
    ZoChain allSessions; // under the mutex
    char ownLocation[CSP_LOCATION_NAME_MAX + 1];
};

// The plug service id of every endpoint the layer attaches to.
extern uint32_t sessionPlugServiceId;
extern Csp *globalSessionProcessor;

// ---- processor ----
int cspConfigureDefaults(const uint32_t *cfg);
Csp *cspConstruct(BvIOSched *ioSched, QPlugScheduler *qplugSched);
void cspDestruct(Csp *csp);
int cspConfigureXportTimeout(Csp *csp, uint32_t microseconds);

// ---- locations and transports ----
CspLocation *cspAddLocation(Csp *csp, const char *name);
CspLocation *cspLookupLocation(Csp *csp, const char *name);
uint32_t cspAddTransport(Csp *csp, CspLocation *location, uint32_t heartbeat, NetPlug *lower);
int cspDeleteTransport(Csp *csp, uint32_t linkHandle);
int cspSetTransportMask(Csp *csp, uint32_t linkHandle, uint32_t mask);
// For a link whose peer honours each session's XOFF: a session queue deeper
// than the XOFF depth no longer turns the whole link's input off (the
// processor's uselinkflow), so that the answers other sessions of the link
// wait for still arrive. Any thread. 0, or -1 for an unknown handle.
int cspTransportKeepInput(Csp *csp, uint32_t linkHandle);
int cspLockTransportData(Csp *csp, uint32_t linkHandle, void ***data, uint32_t holder);
int cspUnlockTransportData(Csp *csp, uint32_t linkHandle, uint32_t holder);
int cspSetTransportDataDestruct(Csp *csp, uint32_t linkHandle, CspUserDataDtor destructor);
int cspGetTransportAddress(Csp *csp, uint32_t linkHandle, uint32_t *address, uint16_t *port);
int cspGetTransportGuiAddress(Csp *csp, uint32_t linkHandle, void *out, uint32_t serviceId);
void cspXportHandleDeadlockHandler(ZoHandleMgr *mgr, void *user, ZoHandle handle, void *object);
// 1 for link handle 0, 3 for a handle without mask bits, else 2.
int syncApiHandleType(uint32_t linkHandle);

// ---- sessions ----
int cspSessionConfigDisconnectTransport(NetPlug *endpoint, uint8_t cause);

// ---- services and routing ----
int cspAddLocalService(Csp *csp, const char *name, uint32_t binding, CspServiceCtor constructor,
                       void *user, void *value, void *context, CspServiceDtor destructor);
int cspAddProxyService(Csp *csp, const char *name, const char *routeLocation);
int cspDeleteLocalService(Csp *csp, const char *name);
CspService *cspLookupService(Csp *csp, const char *name);
uint32_t cspRouteLocation(Csp *csp, const char *location);
uint32_t lookupServerName(Csp *csp, const char *serviceName);
// Returns the queued-plug pair's handle for binding 2, 1 for the others, 0
// on failure.
uint32_t startCspCommand(Csp *csp, uint32_t ignored, uint32_t binding, NetPlug *client,
                         uint32_t linkHandle, const char *serviceName, PlugBuff *firstCommand);

// Hooks of the synchronous command API for commands on access-controlled
// links. While no set pre-processor is registered, such a link that is not
// authorised reaches no local service.
using CspSetApiHook = int (*)(void *user, void *arg1, void *arg2, void *arg3);
void registerSetApiPreprocessor(CspSetApiHook hook, void *user);
void registerSetApiPostprocessor(CspSetApiHook hook, void *user);
void registerBvpApiPreprocessor(CspSetApiHook hook, void *user);
CspSetApiHook cspSetApiPreprocessor(void **user);
CspSetApiHook cspSetApiPostprocessor(void **user);
CspSetApiHook cspBvpApiPreprocessor(void **user);
