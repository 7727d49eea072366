// The configuration exchange of TPX devices, which send no hello: at a later
// connection the broker asks for the configuration and stores it.
#include <cstring>

#include "broker/device_broker_internal.h"
#include "foundation/base/memory.h"
#include "mechs/set/set_text_reader.h"

namespace {

// The id goes into the request at offset 4, and an answer is accepted only if it carries the same
// id at that offset.
constexpr uint32_t kGetConfigId = 11;
// Bytes before the payload, both in the request built here and in the answer read here.
constexpr uint32_t kKxpHead = 24;
// The length is taken with sizeof, so the closing NUL is part of the payload: 19 characters and
// the NUL make 20 bytes, and the whole frame is 44.
constexpr char kFilters[] = "(\n\t:filters (\n\t)\n)\n";

// Reads the answer and stores the configuration; 0, or -1 with its log.
int processGetSerialResponse(BvDdBvpServer *c, const uint8_t *m, uint32_t len, BvDdSession *r)
{
    // The length the device states for its payload. The caller has already refused frames shorter
    // than the head, otherwise len - kKxpHead would wrap. With len 100, a stated 500 is cut to 76,
    // while a stated 50 is used as it is.
    const uint32_t l = ddGet32(m + 8);
    // The payload is taken as far as it goes; the set reader stops at a
    // NUL or at the length, whichever comes first.
    const uint32_t n = l < len - kKxpHead ? l : len - kKxpHead;
    char error[ZOSET_ERROR_TEXT_LEN] = "";
    ZoSet *answer = zoSetFromBufWithSize(reinterpret_cast<const char *>(m + kKxpHead), n, 0, error);
    const uint32_t dom = r->domainId;
    const uint32_t dev = r->deviceId;
    // Holds the log format of the first piece found missing. Once it is set, the later lookups are
    // skipped, and one shared exit logs it and destroys the set. Each format must take exactly the
    // domain and the device, in that order.
    const char *gap = nullptr;
    const char *statusName = nullptr;
    ZoSet *misc = nullptr;
    if (answer == nullptr) {
        gap = "processGetSerialResponse: reponseSet is null, Device %u %u\n";
    } else if (zoSetGet(answer, "status") == nullptr) {
        gap = "processGetSerialResponse: statusSet is null, Device %u %u\n";
    } else if ((statusName = zoSetGetName(answer, "status")) == nullptr) {
        gap = "processGetSerialResponse: statusStr is null, Device %u %u\n";
    } else if (strcmp(statusName, "success") != 0) {
        // A refusal by the device has its own exit, because its log line may carry the device's
        // error text. That text is read from the answer, so it is logged before the set is
        // destroyed.
        const char *err = zoSetGetName(answer, "error_msg");
        if (err != nullptr) {
            DD_LOG(ZO_PRINTER_ERROR, "processGetSerialResponse: failed to get serail from Device%u %u, status error: %s",
                   dom, dev, err);
        } else {
            DD_LOG(ZO_PRINTER_ERROR, "processGetSerialResponse: errStr is null, Device %u %u\n", dom, dev);
        }
        zoSetDestruct(answer);
        return -1;
    }
    ZoSet *tree = nullptr;
    ZoSet *config = nullptr;
    // Walks config-tree, config and misc in turn. Each test starts with gap == nullptr, so a level
    // is looked up only when the one above it was found, and an earlier gap is not overwritten.
    if (gap == nullptr && (tree = zoSetGet(answer, "config-tree")) == nullptr) {
        gap = "processGetSerialResponse: configTreeSet is null, Device %u %u\n";
    } else if (gap == nullptr && (config = zoSetGet(tree, "config")) == nullptr) {
        gap = "processGetSerialResponse: configSet is null, Device %u %u\n";
    } else if (gap == nullptr && (misc = zoSetGet(config, "misc")) == nullptr) {
        gap = "processGetSerialResponse: miscSet is null, Device %u %u\n";
    }
    // misc is still null when any level above was missing, hence the test before each read.
    const char *serial = misc != nullptr ? zoSetGetName(misc, "serial") : nullptr;
    const char *ip = misc != nullptr ? zoSetGetName(misc, "ip") : nullptr;
    const char *os = misc != nullptr ? zoSetGetName(misc, "os-version") : nullptr;
    if (gap == nullptr && serial == nullptr) {
        gap = "processGetSerialResponse: serialStr is null, Device %u %u\n";
    } else if (gap == nullptr && ip == nullptr) {
        gap = "processGetSerialResponse: ipStr is null, Device %u %u\n";
    } else if (gap == nullptr && os == nullptr) {
        gap = "processGetSerialResponse: osVerStr is null, Device %u %u\n";
    }
    if (gap != nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, gap, dom, dev);
        zoSetDestruct(answer);
        return -1;
    }
    // The detector version is the one optional field: without it an empty string is stored,
    // whereas a missing serial, ip or os-version fails the whole answer.
    const char *detector = zoSetGetName(misc, "detector-version");
    const int saved = bvSaveTpxConfigData(c, r, serial, os, detector != nullptr ? detector : "", ip);
    // Destroyed only after the save, since the strings handed over were read from this set.
    zoSetDestruct(answer);
    if (saved != 0) {
        DD_LOG(ZO_PRINTER_ERROR, "processGetSerialResponse: failed to save device config into db, Device %u %u\n",
               dom, dev);
        return -1;
    }
    return 0;
}

} // namespace

// Ends a session whose configuration exchange is over. The caller chooses how to disconnect by
// passing the function. r is read again for the second log line, so it must still be valid when
// that function returns.
void bvDdTpxConfigFailed(BvDdBvpServer *c, BvDdSession *r,
                         void (*disconnect)(BvDdBvpServer *, SyncCmd *, BvDdSession *))
{
    DD_LOG(ZO_PRINTER_ERROR,
           "processResponseOneBForTpx: failure to prcess get config response from device [%u %u], disconnecting device ...\n",
           r->domainId, r->deviceId);
    disconnect(c, r->cmd, r);
    DD_LOG(ZO_PRINTER_ERROR, "processMessageConfig: processResponseOneBForTpx returned error for device[%u %u]\n",
           r->deviceId, r->domainId);
}

// Only sends the request; the answer arrives later and is handled by bvDdTpxConfigAnswer. Returns
// 0 once the write succeeded. On -1 the session has already been passed to
// processSessionDisconnect.
int getSerialMessageFromDevice(BvDdBvpServer *c, BvDdSession *r)
{
    const auto l = static_cast<uint32_t>(sizeof(kFilters));
    // The bytes not listed start as zero. The payload length is then written twice, at offsets 8
    // and 16, and both must match the bytes copied in behind the head.
    uint8_t frame[kKxpHead + sizeof(kFilters)] = {2, 0, 0, 6};
    ddPut32(frame + 4, kGetConfigId);
    ddPut32(frame + 8, l);
    ddPut32(frame + 12, 0);
    ddPut32(frame + 16, l);
    ddPut32(frame + 20, 0);
    memcpy(frame + kKxpHead, kFilters, l);
    DD_LOG(ZO_PRINTER_DEBUG, "getSerialMessageFromDevice: msgLen = %d payloadLen = %d payload\n%s",
           static_cast<int>(l), static_cast<int>(l + 20), kFilters);
    DD_LOG(ZO_PRINTER_DEBUG, "getSerialMessageFromDevice: DevBroker -> TPX payload");
    PlugBuff out;
    zeroPlugBuff(&out);
    // Stays at 5 when there is no command channel or the buffer cannot be prepared. Being neither
    // 0 nor 1, it takes the general error branch below and ends in the disconnect like a failed
    // write.
    uint32_t w = 5;
    if (r->cmd != nullptr && netPlugAllocBuff(&out, BV_DD_HEADROOM, BV_DD_HEADROOM + sizeof(frame)) &&
        netPlugAppendBuff(&out, frame, sizeof(frame))) {
        w = syncCmdWrite(r->cmd, &out);
    }
    // Reached on every path, even when nothing was allocated, so the buffer has to be zeroed
    // before the attempt.
    netPlugReleaseBuff(&out);
    if (w == 0) {
        DD_LOG(ZO_PRINTER_NOTICE, "getSerialMessageFromDevice: syncCmdWrite success for get serial, device [%u %u]\n",
               r->domainId, r->deviceId);
        return 0;
    }
    if (w == 1) {
        DD_LOG(ZO_PRINTER_ERROR, "getSerialMessageFromDevice: syncCmdWrite timedout, Device %u %u\n", r->deviceId,
               r->domainId);
    } else {
        DD_LOG(ZO_PRINTER_ERROR, "getSerialMessageFromDevice: syncCmdWrite returned error %d device [%u %u]\n",
               static_cast<int>(w), r->domainId, r->deviceId);
    }
    DD_LOG(ZO_PRINTER_ERROR, "performProcessOneBForTpx: failed to get device config, disconnecting device [%u %u]\n",
           r->domainId, r->deviceId);
    processSessionDisconnect(c, r->cmd, r);
    return -1;
}

// Returns 1 for a frame that is dropped with the session left alone, -1 when the configuration
// could not be read or saved, and 0 when it was stored. It does not disconnect; that is left to
// the caller.
int bvDdTpxConfigAnswer(BvDdBvpServer *c, PlugBuff *buf, BvDdSession *r)
{
    const auto *m = static_cast<const uint8_t *>(buf->dataStart);
    const auto len = static_cast<uint32_t>(plugBuffDataLength(buf));
    // Guards the fixed-offset reads that follow and the length subtraction in
    // processGetSerialResponse.
    if (len < kKxpHead) {
        DD_LOG(ZO_PRINTER_ERROR, "KXP frame shorter than its head, dropped\n");
        return 1;
    }
    const uint32_t id = ddGet32(m + 4);
    if (id != kGetConfigId) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessageConfig: received messageId = %d before device completes connection\n",
               static_cast<int>(id));
        return 1;
    }
    DD_LOG(ZO_PRINTER_NOTICE, "processResponseOneBForTpx: succeeded getting serial from device [%u %u], reason = %d\n",
           r->domainId, r->deviceId, r->state);
    DD_LOG(ZO_PRINTER_DEBUG, "processGetSerialResponse: config response payload");
    if (processGetSerialResponse(c, m, len, r) != 0) {
        return -1;
    }
    // Done only after a successful save, which is itself given the session. Clearing the pointer
    // keeps the freed text from being used or freed again.
    bvFree(r->osVersion);
    r->osVersion = nullptr;
    return 0;
}

// A dropped frame leaves the connection open, so a proper answer can still come. Both other
// results reach the disconnect, a stored configuration included.
void processMessageConfig(BvDdBvpServer *c, PlugBuff *buf, BvDdSession *r)
{
    const int answer = bvDdTpxConfigAnswer(c, buf, r);
    if (answer > 0) {
        return;
    }
    if (answer == 0) {
        // Completing a TPX device needs the DC, which only the device
        // daemon's broker holds; this one stores the configuration and lets
        // it go.
        DD_LOG(ZO_PRINTER_ERROR, "DC not connected to device broker, pulling down device connection\n");
    }
    bvDdTpxConfigFailed(c, r, processSessionDisconnect);
}
