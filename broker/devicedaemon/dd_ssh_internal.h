// The netconf channels of SSH devices: the channel table an SSH device's
// record holds, the requests written toward the device's NthConn plug and
// the set-text answers to the database proxies. Shared with the daemon's
// own files and tests; not for the users of the service.
#pragma once

#include <cstddef>
#include <cstdint>

#include "broker/devicedaemon/dd_broker.h"

namespace devicedaemon {

enum : uint8_t {
    BV_DD_CHANNEL_CLOSED = 0,
    BV_DD_CHANNEL_OPEN_REQUESTED = 1,
    BV_DD_CHANNEL_OPENED = 2,
    BV_DD_CHANNEL_CLOSE_REQUESTED = 3,
};

enum : uint32_t {
    BV_DD_CHANNEL_COUNT = 127,   // numbers 0 to 126
    BV_DD_CHANNEL_FIRST = 10,    // the numbers the broker hands out
    BV_DD_CHANNEL_LAST = 126,
    BV_DD_CHANNEL_LOG = 2,       // used by the device side
    BV_DD_CHANNEL_PROFILER = 3,
    BV_DD_CHANNEL_CMD_TIMEOUT_MS = 2000,
};

// Types of the SSH channel messages and requests.
enum : uint8_t {
    BV_DD_SSH_MARK = 3,          // byte 0 of a message from the device side
    BV_DD_SSH_DATA = 6,
    BV_DD_SSH_OPEN_CHANNEL = 17,
    BV_DD_SSH_OPEN_RESPONSE = 18,
    BV_DD_SSH_CLOSE_CHANNEL = 19,
    BV_DD_SSH_REFUSED = 2,       // value of a refused open
    BV_DD_THREATFLOW = 9,
};

struct BvDdChannel {
    uint8_t state;
    int16_t subsystem;  // position in the subsystem list, -1 for another name
    uint32_t openTime;  // seconds since the epoch
    SyncCmd *command;   // the channel's own session, NULL until opened
};

// One flat block: the record frees it with bvFree.
struct BvDdChannelTable {
    uint8_t openCount;
    uint8_t inUse[BV_DD_CHANNEL_COUNT];
    BvDdChannel channels[BV_DD_CHANNEL_COUNT];
    uint8_t nextHint;
};

// The netconf client hello written on each newly opened channel.
extern const char kBvDdNetconfHello[];

// Position of name in "netconf", "config", "status", "inventory", "log",
// "profile", "null"; -1 for any other.
int16_t sshSubsystemIndex(const char *name);

// The 16-character serial of an SSH device the database does not know.
void sshComputedSerial(uint32_t domainId, uint32_t deviceId, char out[17]);

// A channel request toward the device side: type 17 on record.cmd, types 6
// and 19 on the channel's command; length counts the text's NUL.
int sendRequestToHviDevice(uint8_t type, uint32_t channel, BvDdSession *record, const char *text,
                           size_t length);
int sendHelloMsgHviDevice(SyncCmd *cmd, uint32_t domainId, uint32_t deviceId, uint32_t channel);
// code 2: "failure", any other "success".
int sendChannelResponse(SyncCmd *proxy, const char *command, uint32_t domainId, uint32_t deviceId,
                        int channel, int code);
// The "sendRpc" response carrying the device's text (up to its first NUL)
// as "rpcData"; NULL when it cannot be built.
ZoSet *sshRpcResponseSet(uint32_t domainId, uint32_t deviceId, int channel, const char *data, size_t length,
                        bool success);
int sendRpcSendResponse(SyncCmd *proxy, uint32_t domainId, uint32_t deviceId, int channel,
                        const char *data, size_t length, bool success);
// Writes set on proxy; the caller frees the set.
int sendNotificationToApplication(SyncCmd *proxy, ZoSet *set);

}  // namespace devicedaemon
