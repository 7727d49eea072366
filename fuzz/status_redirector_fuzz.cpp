// Requests into the status redirector as its handler takes them: set texts
// (the managers', the device daemon's and its own commands) and the DC's
// device-protocol messages, first messages and messages of the DC's
// channel. No peer is reachable, so every database request and push fails
// at once; the cache holds a Korvanix device, a TPX cluster member and a
// device of another domain. No crash, no read outside a buffer, and both
// indexes keep leading to entries that hold their keys.
//
// Input: records of [flags][length, 2 bytes big-endian][bytes]. Flags bit
// 0: set text; else a device-protocol message, bit 1 as the first message
// of a session, else as a message on the DC's channel.
#include <cstdint>

#include "broker/statusredirector/status_redirector_internal.h"
#include "fuzz/broker_fuzz_support.h"
#include "fuzz/fuzz_records.h"
#include "mechs/set/set_text_reader.h"
#include "session/bvp/bvp_server_utils.h"

namespace {

int checkById(const void *key, uint32_t keyLength, void *value, uint32_t, void *)
{
    BvStatusDevice *e = nullptr;
    memcpy(&e, value, sizeof(e));
    fuzzCheck(e != nullptr && fuzzIdKeyHolds(key, keyLength, e->deviceId, e->domainId));
    return 1;
}

int checkBySerial(const void *key, uint32_t keyLength, void *value, uint32_t, void *)
{
    BvStatusDevice *e = nullptr;
    memcpy(&e, value, sizeof(e));
    fuzzCheck(e != nullptr && fuzzSerialKeyHolds(key, keyLength, e->serial));
    return 1;
}

void seed(BvStatusRedirector *r, uint32_t domainId, uint32_t deviceId, const char *serial, const char *platform,
          uint32_t cluster)
{
    BvStatusDevice *e = statusDeviceConstruct(nullptr, deviceId, domainId);
    fuzzCheck(e != nullptr);
    statusDeviceSetText(&e->serial, serial);
    statusDeviceSetText(&e->platform, platform);
    statusDeviceSetText(&e->osVersion, "5.1.0");
    markTpxDevice(e);
    e->clusterMember = cluster;
    e->connstate = SR_CONN_UP;
    addStatusDevice(r, e);
    addSerialEntry(r, e);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        fuzzBrokerStartup();
        return true;
    }();
    (void)ready;

    BvStatusRedirector *r = bvStatusRedirectorConstruct(fuzzCsp());
    if (r == nullptr) {
        return 0;
    }
    r->initState = SR_INIT_READY;
    seed(r, 5, 7, "KVX0007", "KVX-1000", 0);
    seed(r, 5, 8, "TPX0008", "BV-TPX 2200", 1);
    seed(r, 6, 7, "KVX0607", "KVX-1000", 0);
    fuzzEachRecord(data, size, [&](uint8_t flags, size_t length, PlugBuff &buf) {
        if (flags & 1) {
            // The text without a NUL: read from its length only.
            ZoSet *set = length > 0 ? zoSetFromBufWithSize(reinterpret_cast<const char *>(buf.dataStart), length,
                                                           0, nullptr)
                                    : nullptr;
            if (set != nullptr) {
                PlugBuff response{};
                processSetRequest(r, set, &response);
                if (response.base != nullptr) {
                    fuzzCheck(response.dataEnd >= response.dataStart && response.dataEnd <= response.limit);
                }
                netPlugReleaseBuff(&response);
                zoSetDestruct(set);
            }
        } else if (flags & 2) {
            // Not a live command: the sync layer refuses every call on it.
            processBvpRequest(r, &buf, nullptr);
        } else {
            BvBvpRequest *request = buffToRequest(&buf, r->responseCache);
            if (request != nullptr) {
                processDcMessage(r, request);
                bvBvpRequestDestruct(request);
            }
        }
        bbHashForEach(r->idHash, checkById, nullptr);
        bbHashForEach(r->serialHash, checkBySerial, nullptr);
    });
    bvStatusRedirectorDestruct(r);
    return 0;
}
