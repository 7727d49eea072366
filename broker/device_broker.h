// The "DeviceBroker" service: one long-lived thread that owns every session
// opened to it (devices through their NthConn plugs, the device directive
// handler "DDH", the database proxies), keeps one record per device indexed
// by {deviceId, domainId} and by serial, runs each device's connection
// steps and routes what it reads.
//
// Every field of the context and of the records is touched by the broker's
// thread only, except the two indexes, which are guarded by hashMutex. The
// thread blocks in its group wait, in writes to its commands and in the set
// requests it makes to "DDH" and "myGuiSvr"; traffic queues meanwhile.
//
// Traces under bvpDeviceServerLinkSupport_level.
#pragma once

#include <cstdint>

#include "foundation/base/module_levels.h"
#include "foundation/containers/bb_hash.h"
#include "foundation/containers/zo_list.h"
#include "foundation/sys/zo_mutex.h"
#include "mechs/zo_stat.h"
#include "net/plug_buff.h"
#include "session/bvp/bvp_request.h"
#include "session/bvp/bvp_response_cache.h"
#include "session/csp.h"
#include "session/sync_api.h"

struct ConnMgr;


// What separates the broker of this server from the device daemon's twin.
enum BvDdFlavour : uint32_t {
    BV_DD_FLAVOUR_ADAPTER = 0,      // this server: reports to DDH
    BV_DD_FLAVOUR_DEVICE_DAEMON = 1 // database modifies through "myGuiSvr"
};

enum : uint32_t {
    BV_DD_HEADROOM = 128,
    BV_DD_REQUEST_TEXT_SIZE = 8192,
    BV_DD_DEVICE_TIMEOUT_MS = 10000,
    BV_DD_PEER_TIMEOUT_MS = 2000,
    BV_DD_REQUEST_ID_START = 200,
    BV_DD_DEV_STATE_SIZE = 30,
    // Serials this long or longer do not fit the index's one-byte key length.
    BV_DD_SERIAL_INDEX_MAX = 254,
};

// Device states besides the admission status of the init message.
enum : int32_t {
    BV_DD_STATE_CONNECTED = 0,
    BV_DD_STATE_TPX_PENDING = 1,
    BV_DD_STATE_DB_FAILURE = 9,
    BV_DD_STATE_DISCONNECTED = 10,
    BV_DD_STATE_VERSION = 17,
};

// Session types of a peer's init message.
enum : int32_t {
    BV_DD_SESSION_DC = 6,
    BV_DD_SESSION_DDH = 7,
    BV_DD_SESSION_PROXY_8859 = 8,
    BV_DD_SESSION_PROXY_UTF8 = 9,
};

// The device PETs the broker opens once DDH holds a session.
enum : uint32_t { BV_DD_DEVICE_PET_1 = 0x81000101, BV_DD_DEVICE_PET_2 = 0x81000102 };

// The DDH link: where its notices go.
#define BV_DD_DDH_LOCATION "DDH"
#define BV_DD_DDH_SERVICE "deviceDirectiveManager"
#define BV_DD_DDH_DISCONNECT_SERVICE "deviceDirectiveMgr"
#define BV_DD_SERVICE_NAME "DeviceBroker"

struct BvDdBvpServer {
    BvBvpResponseCache *responseCache;
    ZoMutex *hashMutex;
    bbHash *idHash;
    bbHash *serialHash;
    Csp *csp;
    uint32_t requestIdCounter;
    SyncCmd *dcConn;
    SyncCmd *ddhConn;
    SyncCmd *logMgrConn;
    ZoList *messageQ;
    ZoMutex *messageQMutex;
    uint32_t redirectorNotified;
    uint32_t started;
    ZoStatNode *statsNode;
    ZoStatistic totalDdhConnects;
    ZoStatistic eventRate;
    ZoStatistic eventRateDc;
    ZoStatistic eventRateDdh;
    ZoStatistic eventRateDevice;
    SyncCmd *profilerCmd;
    SyncCmd *proxy8859Conn;
    SyncCmd *proxyUTF8Conn;
    // Not of the record layout the twin shares: the policy and where the
    // device PETs are switched on.
    BvDdFlavour flavour;
    ConnMgr *connMgr;
    // Every command that carried a device init, with the ids it named
    // (whether or not a record took it): such a command stays that
    // device's and never takes another role. Broker thread only.
    bbHash *deviceCmdHash;
};

struct BvDdSession {
    SyncCmd *cmd;
    int32_t initArg0;
    uint32_t domainId;
    uint32_t deviceId;
    int32_t state;
    int32_t connectTime;
    int32_t isFirstConn;
    char *platform;
    char *osVersion;
    char *serial;
    uint32_t connected;
    int32_t rebootRequestId;
    uint32_t kind;
    uint32_t ipAddress;
    void *channelTable;
    uint32_t use8859Proxy;
    // Set once DDH has been told the device is connected: DDH then hears of
    // the end of this command, whatever state a later hello leaves behind.
    uint32_t announced;
};

// ---- context and records ----
BvDdBvpServer *bvDdBvpServerConstruct(Csp *csp, uint32_t mode);
int bvDdBvpServerDestruct(BvDdBvpServer *context);
BvDdBvpServer *bvKvxAdapterBvpServerConstruct(Csp *csp, uint32_t mode);
int bvKvxAdapterBvpServerDestruct(BvDdBvpServer *context);
BvDdSession *bvDdSessionConstruct(void);
void bvDdSessionDestruct(BvDdSession *record);

BvDdSession *findDevSession(BvDdBvpServer *context, uint32_t deviceId, uint32_t domainId);
BvDdSession *findDeviceSerialDevSn(BvDdBvpServer *context, const char *serial);
int addDevSession(BvDdBvpServer *context, BvDdSession **record);
int addDeviceSerial(BvDdBvpServer *context, BvDdSession **record);
SyncCmd *getProxySession(BvDdBvpServer *context, int flag);

// ---- service ----
// Registers the singleton service on csp; 1, or 0.
int initKvxAdapterDeviceBrokerService(Csp *csp);
// The connection manager whose device PETs the broker enables; set before
// DDH can connect.
void deviceBrokerSetConnMgr(ConnMgr *mgr);
// The service's context, for tests and the console; NULL before start-up.
BvDdBvpServer *deviceBrokerContext(void);
void *bvKvxAdapterBvpCmdConstructor(void *user, PlugBuff *first);
int bvKvxAdapterBvpServerProcessRequest(SyncCmd *cmd, void *context, PlugBuff *first,
                                        PlugBuff *unused);
void processMessage(BvDdBvpServer *context, SyncCmd *cmd, void **opaque);

// ---- connection sequence ----
void processConnectionMessage(BvDdBvpServer *context, SyncCmd *cmd, PlugBuff *buf, void **opaque);
int processOneB(BvDdBvpServer *context, PlugBuff *buf, BvDdSession *record);
void processSessionDisconnect(BvDdBvpServer *context, SyncCmd *cmd, BvDdSession *record);
int sendDeviceDisconnectMessageToApp(BvDdBvpServer *context, BvDdSession *record);
int sendConnectMessageToDDH(const char *serial, uint32_t domainId, uint32_t deviceId,
                            BvDdBvpServer *context);
int getPlatformType(BvDdSession *record);

// ---- bookkeeping ----
int bvNthConnConnect(BvDdBvpServer *context, BvBvpRequest *request, BvDdSession *record,
                     char *devState, uint32_t devStateLength, int mode);
int bvSaveTpxConfigData(BvDdBvpServer *context, BvDdSession *record, const char *serial,
                        const char *osVersion, const char *detectorVersion, const char *address);

// ---- relay between DDH, DC and the devices ----
// A DDH message for a device that is not group 34.
void processMessageDDH(BvDdBvpServer *context, PlugBuff *buf);
// Group 34 from DDH or DC: delete (index 2) and RMA (index 11); always 0.
int processDeviceMgmtRequest(BvDdBvpServer *context, PlugBuff *buf);
// out := the KXP head {2, 0, 0, kind} and the byte array of argument 2; 0 or -1.
int convertTPXMgsToDevice(BvDdBvpServer *context, PlugBuff *buf, PlugBuff *out, int8_t kind);
// out := 'r' {1, 0, group} [deviceId, domainId, the frame from offset 4]; 0 or -1.
int convertTPXMgsFromDevice(PlugBuff *frame, BvDdSession *record, PlugBuff *out, uint16_t group);

// ---- TPX configuration exchange ----
// The get-configuration frame to a TPX device at a later connection; 0, or
// -1 after ending the device's command.
int getSerialMessageFromDevice(BvDdBvpServer *context, BvDdSession *record);
// A KXP configuration frame of a device still waiting for its configuration.
void processMessageConfig(BvDdBvpServer *context, PlugBuff *buf, BvDdSession *record);

// ---- device-state requests to "deviceMiscManager" at "myGuiSvr" ----
int bvDevStateEventProxy(Csp *csp, uint32_t domainId, uint32_t deviceId, const char *event,
                         char *devState, uint32_t length);
int bvDevStateGetProxy(Csp *csp, uint32_t domainId, uint32_t deviceId, char *devState,
                       uint32_t length);
