// The "StatusRedirector" service: the status cache of the suite's managed
// devices, filled from and written to the configuration database
// ("setDbManager" at "myGuiSvr"), fed by the device daemon's status sets and
// by the DC over the device protocol, and published to the GUI-side
// managers by indications. A monitor of the route to the GUI server
// publishes every connected device again when the route comes back.
//
// Threads: every request runs on its own sync-API pool thread; the DC's
// session keeps its thread for its whole life; the resend runs on a
// detached thread; the monitor tick on the I/O thread. Entries are never
// freed while the redirector lives. An entry's fields are read and changed
// only under its own lock; the lock order is the id-hash mutex, then an
// entry's lock. No other two of the redirector's mutexes are held together.
//
// Traces under bvpDeviceServerLinkSupport_level.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "foundation/containers/bb_hash.h"
#include "foundation/sys/zo_mutex.h"
#include "mechs/set/zo_set.h"
#include "net/bv_event_timer.h"
#include "net/plug_buff.h"
#include "session/bvp/bvp_request.h"
#include "session/bvp/bvp_response_cache.h"
#include "session/csp.h"
#include "session/sync_api.h"

struct ServerCore;

#define SR_SERVICE_NAME "StatusRedirector"
#define SR_GUI_LOCATION "myGuiSvr"
#define SR_DAEMON_LOCATION "loopback-dd"
#define SR_DAEMON_IN_LOCATION "loopback-dd-in"
#define SR_DB_SERVICE "setDbManager"
#define SR_STATUS_MANAGER "deviceStatusManager"
#define SR_CLUSTER_MANAGER "tpxClusterManager"
#define SR_PROFILER_SERVICE "profilerReceiverSet"

enum : uint32_t {
    SR_HASH_EXPECTED = 50,
    SR_CFGSTATE_SIZE = 30,
    SR_DIRTY_BIT_SIZE = 10,
    SR_CONFIG_HASH_SIZE = 46,
    // What requests may put into the config hash.
    SR_CONFIG_HASH_MAX = 44,
    SR_REPLY_HEADROOM = 128,
    SR_REPLY_SPARE = 256,
    SR_MONITOR_PERIOD_USECS = 2000000,
    SR_DC_TIMEOUT_MS = 50,
};

// Init states.
enum : int32_t { SR_INIT_NONE = 0, SR_INIT_RUNNING = 1, SR_INIT_READY = 2 };

// Connection states of a device.
enum : int32_t { SR_CONN_NEVER = 0, SR_CONN_UP = 1, SR_CONN_DOWN = 2 };

struct BvStatusDevice {
    uint32_t domainId;
    uint32_t deviceId;
    char *serial;
    char *platform;
    char *osVersion;
    int32_t connstate;
    int32_t firstConnectTime;
    int32_t latestConnectTime;
    int32_t latestDisconnectTime;
    char cfgstate[SR_CFGSTATE_SIZE];
    char devDirtyBit[SR_DIRTY_BIT_SIZE];
    char admDirtyBit[SR_DIRTY_BIT_SIZE];
    char configHash[SR_CONFIG_HASH_SIZE];
    char *mode;
    int32_t lastRebootTime;
    int32_t cpuUser;
    int32_t cpuKernel;
    int32_t cpuUsage;
    int32_t load1;
    int32_t load5;
    int32_t load15;
    uint64_t memUsed;  // Korvanix: allocated
    uint64_t memFree;  // Korvanix: left
    uint32_t memFragment;
    uint64_t swapUsed;
    uint64_t swapFree;
    int32_t activeSess;
    int32_t allocSess;
    int32_t maxSess;
    int32_t failedSess;
    uint32_t loaded;
    uint32_t deleted;
    uint32_t notTpx;
    ZoSet *processList;
    ZoSet *haStatus;
    ZoSet *ipsStats;
    uint32_t clusterMember;
    uint32_t hviDevice;
    // Not of the record the suite shares: the entry's own lock.
    pthread_mutex_t lock;
};

struct BvStatusRedirector {
    SyncCmd *dcCmd;
    ZoMutex *dcMutex;
    ZoMutex *cacheMutex;
    BvBvpResponseCache *responseCache;
    ZoMutex *idHashMutex;
    ZoMutex *serialHashMutex;
    bbHash *idHash;
    bbHash *serialHash;
    Csp *csp;
    ZoMutex *initMutex;
    int32_t initState;
    // Set before the redirector goes: loops and waits end.
    std::atomic<int> stopping;
    // Resend threads still running.
    std::atomic<int> resends;
};

struct ConnectionMonitorData {
    Csp *csp;
    BvEventTimer *timer;
    BvStatusRedirector *redirector;
};

// RAII hold of an entry's lock.
class StatusDeviceLock {
public:
    explicit StatusDeviceLock(BvStatusDevice *e) : e_(e) { pthread_mutex_lock(&e_->lock); }
    ~StatusDeviceLock() { pthread_mutex_unlock(&e_->lock); }
    StatusDeviceLock(const StatusDeviceLock &) = delete;
    StatusDeviceLock &operator=(const StatusDeviceLock &) = delete;

private:
    BvStatusDevice *e_;
};

// ---- service ----
int initStatusRedirectorService(ServerCore *core);
// The same on a session processor and a timer group (the core's I/O
// scheduler's): what the core form calls.
int initStatusRedirectorServiceOn(Csp *csp, BvEventTimerGroup *timers);
BvStatusRedirector *bvStatusRedirectorConstruct(Csp *csp);
int bvStatusRedirectorDestruct(BvStatusRedirector *redirector);
void *bvStatusRedirectorCmdConstructor(void *user, PlugBuff *first);
int bvStatusRedirectorProcessRequest(SyncCmd *cmd, void *redirector, PlugBuff *request,
                                     PlugBuff *response);
// Withdraws the service, ends its loops and frees everything; nothing when
// the service never started. Runs where the monitor's timer group is run
// (the I/O thread at module shut-down) or once that group is no longer run.
void cleanupConnectionMonitorData(void);
// The running service's redirector, for tests and the console; NULL when
// none runs.
BvStatusRedirector *statusRedirectorInstance(void);

// ---- replies ----
// The set's text as the reply; 0, or -1 (nothing written).
int writeReplySet(ZoSet *set, PlugBuff *response);
ZoSet *makeAck(const char *status);
ZoSet *makeFailureAck(void);
int writeFailureAck(PlugBuff *response);
int writeSuccessAck(PlugBuff *response);

// ---- cache ----
BvStatusDevice *findStatusDevice(BvStatusRedirector *r, uint32_t domainId, uint32_t deviceId);
int addStatusDevice(BvStatusRedirector *r, BvStatusDevice *entry);
BvStatusDevice *findSerialEntry(BvStatusRedirector *r, const char *serial);
int addSerialEntry(BvStatusRedirector *r, BvStatusDevice *entry);
// Removes the serial's element when it leads to entry; missing: a warning.
void removeSerialEntry(BvStatusRedirector *r, const char *serial, BvStatusDevice *entry);
BvStatusDevice *statusDeviceConstruct(BvStatusRedirector *r, uint32_t deviceId, uint32_t domainId);
void statusDeviceDestruct(BvStatusDevice *entry);
// Entry lock held by the caller.
void markTpxDevice(BvStatusDevice *entry);
int queryDb(BvStatusRedirector *r, ZoSet *request, ZoSet **reply);
// Entry lock held by the caller.
int loadStatusFromSet(BvStatusDevice *entry, ZoSet *row);
int queryDeviceObj(BvStatusRedirector *r, BvStatusDevice *entry);
int loadStatusDevice(BvStatusRedirector *r, uint32_t deviceId, uint32_t domainId);
int initStatusDomain(BvStatusRedirector *r, uint32_t domainId);
int saveBasicStatus(BvStatusRedirector *r, BvStatusDevice *entry);
int saveConfigSyncField(BvStatusRedirector *r, BvStatusDevice *entry, const char *field,
                        const char *value);
// Replaces an owned text (NULL clears it).
void statusDeviceSetText(char **slot, const char *value);

// Database request sets, as the store expects them.
ZoSet *srDomainListSelect(void);
ZoSet *srDomainDevicesSelect(uint32_t domainId);
ZoSet *srDomainStatusSelect(uint32_t domainId);
ZoSet *srDeviceStatusSelect(uint32_t domainId, uint32_t deviceId);
ZoSet *srDeviceObjectSelect(uint32_t domainId, uint32_t deviceId);
ZoSet *srTpxModeSelect(uint32_t domainId, uint32_t deviceId);
// fields: pairs of path and value, count pairs.
ZoSet *srModifyRequest(uint32_t domainId, uint32_t deviceId, const char *const *fields, int count);

// ---- set requests ----
int processSetRequest(BvStatusRedirector *r, ZoSet *request, PlugBuff *response);
int processDevMiscMessage(BvStatusRedirector *r, ZoSet *request);
int processBrokerSet(BvStatusRedirector *r, ZoSet *request);

// ---- DC channel and notifications ----
int processBvpRequest(BvStatusRedirector *r, PlugBuff *request, SyncCmd *cmd);
int processDeviceNotification(BvStatusRedirector *r, BvBvpRequest *request);
int addDevice(BvStatusRedirector *r, BvBvpRequest *request);
// One DC message, as the DC loop handles it.
void processDcMessage(BvStatusRedirector *r, BvBvpRequest *request);

// ---- pushes ----
// The basic set of an entry (entry lock held by the caller), or NULL.
ZoSet *basicStatusSet(BvStatusDevice *entry);
int pushBasicMessageToTpxClusterManager(BvStatusRedirector *r, BvStatusDevice *entry);
int pushPollResponse(BvStatusRedirector *r, BvStatusDevice *entry);
// floor(used / total * 100 + 0.5) with both first made single-precision;
// 0 for a total of 0.
int32_t statusUsage(uint64_t used, uint64_t total);

// ---- connection monitor ----
using ConnectionStateCallback = void (*)(int connected);
void connectionMonitorTick(void *monitor, uint32_t arg);
void resendBasicInformation(BvStatusRedirector *r);
ConnectionStateCallback attachApplicationConnectionStateCallback(ConnectionStateCallback cb);
// For tests: forgets the callback and the manager state.
void connectionMonitorReset(void);
