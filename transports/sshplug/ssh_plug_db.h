// The SSH plug's database client: the device record that a plug needs before
// it checks the device and logs in, asked from the suite's database manager
// ("setDbManager" at "myGuiSvr") as set-text requests over CSP commands. One
// request is in flight per context; replies arrive on the I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mechs/set/zo_set.h"
#include "net/net_plug.h"

struct Csp;

inline constexpr uint32_t SSHPLUG_DBCTX_MAGIC = 0x12012008;
inline constexpr size_t SSHPLUG_DB_NAME_LEN = 42;
inline constexpr size_t SSHPLUG_DB_FIELD_LEN = 256;
inline constexpr size_t SSHPLUG_DB_HOSTKEY_LEN = 1024;
inline constexpr size_t SSHPLUG_DB_ERROR_LEN = 1024;
// Request buffer: 8,192 bytes of text at most, 128 of headroom.
inline constexpr size_t SSHPLUG_DB_REQUEST_SIZE = 8320;
inline constexpr size_t SSHPLUG_DB_REQUEST_HEADROOM = 128;
inline constexpr size_t SSHPLUG_DB_REQUEST_TEXT_MAX = 8191;

enum SshPlugDbStatus : uint32_t {
    SSHPLUG_DBCTX_STATUS_STARTED = 0,
    SSHPLUG_DBCTX_STATUS_FIRST_DONE = 1,
    SSHPLUG_DBCTX_STATUS_FAILED = 2,
    SSHPLUG_DBCTX_STATUS_STARTUP_FAILED = 3,
    SSHPLUG_DBCTX_STATUS_BULK_FAILED = 4,
    SSHPLUG_DBCTX_STATUS_IN_FLIGHT = 5,
    SSHPLUG_DBCTX_STATUS_SUCCESS = 6,
    SSHPLUG_DBCTX_STATUS_NO_RECORD = 7,
};

struct sshPlugDbCtx;
using SshPlugDbCompletion = void (*)(sshPlugDbCtx *ctx);

struct sshPlugDbCtx {
    uint32_t magic;
    void *owner;
    char name[SSHPLUG_DB_NAME_LEN + 1];
    uint32_t found;
    char adminName[SSHPLUG_DB_FIELD_LEN];
    char adminPass[SSHPLUG_DB_FIELD_LEN];
    char otp[SSHPLUG_DB_FIELD_LEN];
    char deviceFamily[SSHPLUG_DB_FIELD_LEN];
    char hostKey[SSHPLUG_DB_HOSTKEY_LEN + 1];
    uint32_t domainId;
    uint32_t deviceId;
    SshPlugDbCompletion completion;
    uint32_t status;
    char errorText[SSHPLUG_DB_ERROR_LEN];
    NetPlug *pendingRequest;
    uint32_t noStoredHostKey;
    ZoSet *oldDeviceRecord;
    Csp *csp;
    uint32_t nextBulkDevice;
    // Bulk deployment: the master record's name and id between the steps.
    char masterName[SSHPLUG_DB_FIELD_LEN];
    uint32_t masterDeviceId;
    // A reply or a link loss that arrives while the request is being handed
    // over is kept here and acted on when the hand-over returns.
    int sending;
    int deferred;
    int deferredNext;
    // The record is marked for bulk deployment and no device of its pool
    // is taken yet; the pool's size as the master record gives it.
    uint32_t bulkPending;
    uint32_t bulkDeviceCount;
    // Waiting line of the bulk claims (one runs at a time in the process).
    sshPlugDbCtx *bulkNextWaiting;
    uint32_t bulkWaiting;
    // Asked before each request of a bulk claim (NULL: never): nonzero when
    // the device is gone, and the claim then ends with status 4 before it
    // reads or writes anything more of the pool.
    int (*deviceGone)(sshPlugDbCtx *ctx);
};

// Fills a fresh context: magic, owner, NAME of 41 '0' and a '2', processor.
void sshPlugDbCtxInit(sshPlugDbCtx *ctx, void *owner, Csp *csp);
// Abandons a request in flight (its reply is never delivered), wipes the
// secrets and releases the old device record; the magic becomes 0.
void sshPlugDbCtxClean(sshPlugDbCtx *ctx);

// 5 with the first request in flight, 2 when it could not be sent. A
// record marked for bulk deployment ends the lookup with bulkPending set;
// no device of the pool is taken yet.
uint32_t sshPlugDbGetClientData(sshPlugDbCtx *ctx);
// Takes the next device of the bulk pool for a device whose key exchange
// has shown that it holds the private key of its accepted host key (a
// replayed header passes the header's check alone): reads the master
// record's counter, refuses a pool that is used up (status 4), reads the
// device's record and writes the counter on. One claim runs at a time in
// the process, so two devices never read the same counter; a later one
// waits its turn. 5 while in flight (the completion follows), else the
// final status (6 at once when nothing is pending).
uint32_t sshPlugDbClaimBulkDevice(sshPlugDbCtx *ctx);
uint32_t sshPlugDbSaveClientData(sshPlugDbCtx *ctx);
// 6 at once when no record was found, else 5 or 2.
uint32_t sshPlugDbCleanupClientData(sshPlugDbCtx *ctx);

// The request texts as sent (bvMalloc'd, the caller frees); null when a
// value cannot be carried. Exposed for the tests and the fuzz target.
enum SshPlugDbRequest : int {
    SSHPLUG_DB_REQ_FIRST = 0,
    SSHPLUG_DB_REQ_SECOND,
    SSHPLUG_DB_REQ_BULK_MASTER,
    SSHPLUG_DB_REQ_BULK_DEVICE,
    SSHPLUG_DB_REQ_BULK_UPDATE,
    SSHPLUG_DB_REQ_SAVE_INSERT,
    SSHPLUG_DB_REQ_SAVE_UPDATE,
    SSHPLUG_DB_REQ_CLEANUP_DELETE,
    SSHPLUG_DB_REQ_CLEANUP_UPDATE,
};
char *sshPlugDbRequestText(const sshPlugDbCtx *ctx, int request);

// Reply handlers, as the request endpoints' data callbacks call them with
// the reply's bytes. Exposed for the tests and the fuzz target. Each returns
// the next request to send (one of SshPlugDbRequest) or -1 when the sequence
// ends with ctx->status.
int sshPlugDbHandleReply(sshPlugDbCtx *ctx, int request, const uint8_t *bytes, size_t length);

// The device family as a number: prefixes "korvanix" 1, "tpx" 2, "pelix-kb"
// 3, "urv-tc" 4, "urv-ta" 5, "pelix-ka" 6, "pelix" 7, else 0.
uint32_t sshPlugDbFamilyCode(const char *family);
