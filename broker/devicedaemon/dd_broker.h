// The device daemon's form of the "DeviceBroker" service: its thread and
// routing, the sessions and devices it keeps, the relay with DC, the
// notices a connection change sends, TPX and SSH devices and the profiler.
//
// Several handlers carry the names of the server's own broker (which the
// daemon's form extends), so the daemon's live in this namespace.
#pragma once

#include <cstdint>

#include "broker/device_broker.h"

namespace devicedaemon {

// ---- service, thread and routing (dd_dispatch.cpp) ----
// Registers the singleton service "DeviceBroker" on csp; 1, or 0.
int initDeviceBrokerService(Csp *csp);
void *bvDdBvpCmdConstructor(void *user, PlugBuff *first);
int bvDdBvpServerProcessRequest(SyncCmd *cmd, void *context, PlugBuff *first, PlugBuff *unused);
// Reads and routes one message of cmd.
void processMessage(BvDdBvpServer *context, SyncCmd *cmd, void **opaque);

// ---- sessions, hello, disconnect, device management (dd_sessions.cpp) ----
void processConnectionMessage(BvDdBvpServer *context, SyncCmd *cmd, PlugBuff *buf, void **opaque);
int processOneB(BvDdBvpServer *context, PlugBuff *buf, BvDdSession *record);
// Ends cmd and every role it had; always gives the command back.
void processSessionDisconnect(BvDdBvpServer *context, SyncCmd *cmd, BvDdSession *record);
// Group 34 from the DC: delete (index 2) and RMA (index 11).
void processDeviceManagement(BvDdBvpServer *context, PlugBuff *buf);

// ---- relay of a device's BVP traffic to the DC (dd_relay_dc.cpp) ----
// A message of a group no other rule takes, from a device with a serial.
void relayDeviceToDc(BvDdBvpServer *context, PlugBuff *buf, BvDdSession *record);

// ---- notices and database lookups (dd_notices.cpp) ----
int notifyStatusRedirector(BvDdBvpServer *context, BvDdSession *record, const char *devState);
int notifyProfilerMgr(BvDdBvpServer *context, uint32_t domainId, uint32_t deviceId,
                      bool connected);
// 0 when both DC and DDH took it; DDH is not tried after a DC failure.
int sendConnectMessage(const char *serial, uint32_t domainId, uint32_t deviceId,
                       BvDdBvpServer *context);
int queryDevicePlatform(BvDdBvpServer *context, BvDdSession *record);
int queryDeviceSerial(BvDdBvpServer *context, BvDdSession *record);

// ---- TPX completion, profiler, PM and packet data (dd_tpx.cpp) ----
// KXP kind 6: relayed to DDH for a completed device, else the
// configuration answer that completes it.
int processMessageConfig(BvDdBvpServer *context, PlugBuff *frame, BvDdSession *record);
// KXP kinds 8, 9, 11, threat-flow data and the device-down frame.
int processMessageProfiler(BvDdBvpServer *context, PlugBuff *frame, BvDdSession *record);
int notifyProfilerDeviceDown(BvDdBvpServer *context, BvDdSession *record);
// KXP kind 10.
int processMessagePacketData(BvDdBvpServer *context, PlugBuff *frame, BvDdSession *record);
// A group-42 (PM) or group-43 (log manager) request for a device.
int processMessagePM(BvDdBvpServer *context, PlugBuff *message);

// ---- SSH devices, netconf channels, database proxies (dd_ssh.cpp) ----
// A new, zeroed channel table (next-channel hint 10) for record.channelTable
// (bvFree'd with the record); NULL when it cannot be allocated.
void *sshNewChannelTable(void);
int dbNotifyHviDeviceConnection(BvDdBvpServer *context, BvDdSession **record);
int processDevBrokerProxyMessage(BvDdBvpServer *context, PlugBuff *message);
int processMessageFromDevice(BvDdBvpServer *context, SyncCmd *cmd, PlugBuff *message,
                             void **opaque);
int sendDeviceConnectionStatus(SyncCmd *proxy, uint32_t domainId, uint32_t deviceId,
                               uint32_t ipAddress, SyncCmd *command, bool connected);
// Ends every channel command of the record; 0.
int sshCleanChannleCmds(BvDdSession *record);
// The command a channel (0-126) of an SSH device holds, or NULL (no table,
// channel out of range or not open); the PM path needs the profiler
// channel's.
SyncCmd *sshChannelCommand(BvDdSession *record, uint32_t channel);

// ---- additions of dd_ssh.cpp ----
// A database proxy's command as it came on the proxy's command from: a
// command for a device without record is answered there. The form without
// from answers such commands on the 8859-1 proxy.
int processDevBrokerProxyMessageFrom(BvDdBvpServer *context, SyncCmd *from, PlugBuff *message);
// A channel command of the record that ends on its own (its peer went):
// the channel is closed and its number given back, so that nothing keeps
// the ended command. 1 when cmd was one of the record's channel commands,
// else 0 (cmd untouched either way; the caller ends it).
int sshForgetChannelCmd(BvDdSession *record, SyncCmd *cmd);

}  // namespace devicedaemon
