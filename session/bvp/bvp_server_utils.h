// Device-protocol request utilities over the synchronous command API: fixed
// fields of a received message, a received plug buffer as a request, a
// request or response sent over a command, and the handful of fixed
// messages the server originates. Traces under
// bvpServerUtilsLinkSupport_level.
//
// The fixed-field readers take the received length: a field that lies past
// it is never read (0 or -1 and a trace line instead).
#pragma once

#include <atomic>
#include <cstdint>

#include "net/plug_buff.h"
#include "session/bvp/bvp_request.h"
#include "session/bvp/bvp_response_cache.h"
#include "session/bvp/bvp_wire.h"
#include "session/sync_api.h"

// Request ids the utilities draw, shared by every thread: incremented
// before use, so the first is 101.
extern std::atomic<uint32_t> globalId;
uint32_t bvpNextGlobalId(void);

// ---- fixed fields ----
// The PDU type at offset 17, 0 when the message is shorter.
uint8_t getRequestType(const uint8_t *message, uint32_t length);
// The request id at offset 20, 0 when the message is shorter.
uint32_t getRequestId(const uint8_t *message, uint32_t length);
// Writes the id at offset 20; 0, or -1 when the message is shorter.
int setRequestId(uint8_t *message, uint32_t length, uint32_t id);
// The OID at offset 30 into out; its group, or -1 when the message is shorter.
int getBvpOid(const uint8_t *message, uint32_t length, BvpOid *out);
// The first and second int argument (offsets 39 and 43); -1 when short.
int32_t getDeviceId(const uint8_t *message, uint32_t length);
int32_t getDomainId(const uint8_t *message, uint32_t length);
// The first argument as a string, NUL-terminated into destination; 0, or -1
// when its length is negative, not below size, or past the message.
int getDevSn(const uint8_t *message, uint32_t length, char *destination, uint32_t size);

// ---- receive and send ----
// The buffer's message as a request, or NULL ("Invalid data from CSP layer"
// for fewer bytes than the header or the announced total). The buffer's
// link handle keeps tables of different links apart in the cache.
BvBvpRequest *buffToRequest(PlugBuff *buf, BvBvpResponseCache *cache);
// Copies the message into a new plug buffer and writes it on the command
// (a SyncCmd); status gets the write's result. 0, or -1.
int sendResponse(BvBvpMessage *message, void *command, int *status);
// 'p': one get request with the request's id, sent; 'q' and 'r': through
// the table-splitting builders, whose result is returned (the last write's
// result is in status). -1 for a NULL command or another PDU type.
int sendRequest(BvBvpRequest *request, SyncCmd *command, int *status);
// One message for the request without table splitting, or NULL (no
// memory, arguments that do not match, or more than its buffer holds).
BvBvpMessage *convertRequest(BvBvpRequest *request);

// ---- fixed messages ----
int makeNthConnMessage(int32_t initArg0, uint8_t reserved, int32_t domainId, int32_t deviceId,
                       uint8_t authStatus, int32_t connectTime, uint8_t isFirstConn, int32_t kind,
                       uint32_t address, PlugBuff *out);
int sendSetInitConnection(SyncCmd *command, void *ignored, int *status);
int sendRootVsys(int32_t deviceId, int32_t domainId, const char *serial, SyncCmd *command);
int sendRmaNotification(int32_t deviceId, int32_t domainId, const char *serial, PlugBuff *out);
int sendPollBvpMessage(SyncCmd *command, const char *serial);
int sendTPXPollBvpMessage(SyncCmd *command, int32_t deviceId, int32_t domainId);
// One placeholder row for a table side; 0.
int appendDummy(BvBvpRequest *request, const char *serial);
void debugSet(ZoSet *set);

struct GuiClient {
    uint32_t first;
    uint32_t second;
};
GuiClient *guiClientConstruct(uint32_t first, uint32_t second);
int guiClientDestruct(GuiClient *client);
int guiDelFunc(GuiClient *client);

// The module frame: dependencies mechs, session, set, ds, algs, sys; its
// shut-down destroys the dictionary.
int bvpServerUtilsLinkSupport_init(char **argv);
int bvpServerUtilsLinkSupport_exit(void);
