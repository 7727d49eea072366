// "DeviceBrokerForLog": the device daemon's second raw service. It carries
// device log traffic to the log recorder apart from the management traffic
// of "DeviceBroker". Each session carries one device: its init message
// comes first; an SSH device is then asked to open its netconf channel 2,
// which is subscribed to the device's syslog stream on its own session;
// other devices get a connect item and their NthConn plug forwards log
// frames.
//
// A session is bound to the device its init message names; its later
// messages must name the same device, else they are dropped. A channel-2
// session is bound by its open-channel response, and only to an SSH device
// whose init this service has handled on another live session.
//
// One thread serves all sessions (a singleton); the bindings are touched by
// that thread alone. Traces under bvpDeviceServerLinkSupport_level.
#pragma once

#include <cstdint>

#include "broker/device_broker.h"

#define BV_DD_LOG_SERVICE_NAME "DeviceBrokerForLog"
// The syslog stream a device's channel 2 is subscribed to.
#define BV_DD_LOG_STREAM "default-log-messages"

namespace devicedaemon {

enum : uint32_t {
    BV_DD_LOG_CHANNEL = 2,
    // Mark, ids and link kind in front of a log frame's or channel message's data.
    BV_DD_LOG_HEAD = 16,
    BV_DD_LOG_CMD_TIMEOUT_MS = 2000,
};

// What processLogMessage is asked to queue.
enum : int {
    BV_DD_LOG_OP_CONNECT = 1,
    BV_DD_LOG_OP_DISCONNECT = 2,
    BV_DD_LOG_OP_RECORDS = 3,
};

// Kinds of the recorder's device-log items.
enum : uint16_t {
    BV_DD_LOG_ITEM_CONNECTED = 1,
    BV_DD_LOG_ITEM_DISCONNECTED = 2,
    BV_DD_LOG_ITEM_RECORDS = 3,
    BV_DD_LOG_ITEM_TPX = 4,
};

// Builds the context (mode 2) and registers the singleton raw service on
// csp; 1, or 0. The daemon's start-up does not call it.
int initDeviceBrokerServiceForLog(Csp *csp);
// Accepts every session; 1 (the command's "no binding yet" opaque).
void *bvDdBvpCmdConstructorLog(void *user, PlugBuff *first);
// The thread body; 0 when the process is no longer alive (or the service
// was asked to stop), -1 without a group.
int bvDdBvpServerProcessRequestLog(SyncCmd *cmd, void *context, PlugBuff *first, PlugBuff *unused);

// A BVP message of cmd: an init message binds the session and asks an SSH
// device for channel 2, or queues a connect item. *opaque: the command's
// binding (NULL or 1 for none), updated on the command too.
void processConnectionMessageLog(BvDdBvpServer *context, SyncCmd *cmd, PlugBuff *buf, void **opaque);
// One channel request: type (17, 6 or 19), channel, u16 BE length field =
// length + 4, the text without its NUL. 0, or -1.
int sendLogRequestToHviDevice(SyncCmd *cmd, int type, uint32_t domainId, uint32_t deviceId,
                              uint32_t channel, const char *text, uint32_t length);
// Queues one device-log item; buf (or NULL) is taken over (its descriptor
// is left zeroed). 0, or -1 for an unknown type (the data is freed).
int processLogMessage(PlugBuff *buf, uint32_t domainId, uint32_t deviceId, uint32_t linkKind, int type,
                      uint32_t family);

// One message read from cmd, in a bvCalloc'd descriptor that is taken over:
// handed to the recorder, or released and freed. *opaque as above. 1 when
// the command was ended (it must not be used again), else 0.
int processMessageLogBuffer(BvDdBvpServer *context, SyncCmd *cmd, void **opaque, PlugBuff *message);
// Forgets every session binding; the thread does so when it ends.
void bvDdLogSessionsClear(void);

// ---- tests and shut-down ----
BvDdBvpServer *bvDdLogBrokerContext(void);
// The thread ends at its next event.
void bvDdLogBrokerRequestStop(void);
bool bvDdLogBrokerRunning(void);
// Unregisters the service (waiting for its thread) and frees the context.
int bvDdLogBrokerShutdown(void);

}  // namespace devicedaemon
