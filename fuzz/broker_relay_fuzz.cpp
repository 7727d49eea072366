// The relay as DDH and the devices drive it: DDH requests for connected,
// pending and absent devices (with the error answers they get), device
// management, device messages and KXP frames towards DDH, and TPX
// configuration answers. No peer is reachable: every write and request
// fails at once. No crash, no read outside a buffer, and the indexes keep
// leading to records that hold their keys.
//
// Input: records of [flags][length, 2 bytes big-endian][message bytes].
// Flags bits 0-1 pick the path: 0 a DDH message, 1 group 34, 2 a KXP frame
// of the pending TPX device (its configuration answer), 3 a message of the
// connected device. Bit 2 writes the record's length as the message's
// total length (BVP) or as the KXP payload length L.
#include <cstdint>

#include "broker/device_broker_internal.h"
#include "fuzz/broker_fuzz_support.h"
#include "fuzz/fuzz_records.h"
#include "session/bvp/bvp_server_utils.h"

namespace {

// Serial entries may lead to a record whose serial changed since, never to
// one that is gone.
int checkSerial(const void *, uint32_t keyLength, void *value, uint32_t, void *)
{
    BvDdSession *r = nullptr;
    memcpy(&r, value, sizeof(r));
    fuzzCheck(r != nullptr && keyLength > 0 && r->domainId == 5);
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        fuzzBrokerStartup();
        bvDdRelayHook = nullptr;
        bvDdRelayInstall();
        return true;
    }();
    (void)ready;

    BvDdBvpServer *c = bvDdBvpServerConstruct(fuzzCsp(), 1);
    if (c == nullptr) {
        return 0;
    }
    // Not a live command: the sync layer refuses every call on it.
    SyncCmd fake{};
    fuzzEachRecord(data, size, [&](uint8_t flags, size_t length, PlugBuff &buf) {
        const unsigned path = flags & 3;
        if ((flags & 4) && length >= 12) {
            fuzzPut32(buf.dataStart + (path == 2 ? 8 : 1), path == 2 ? length - 24 : length);
        }
        c->ddhConn = &fake;
        BvDdSession *live = fuzzDdDevice(c, 1, BV_DD_STATE_CONNECTED, 0, "SN1", &fake);
        BvDdSession *pending = fuzzDdDevice(c, 2, BV_DD_STATE_TPX_PENDING, 1, "SN2", &fake);
        if (length > 0) {
            switch (path) {
            case 0:
                processMessageDDH(c, &buf);
                break;
            case 1:
                processDeviceMgmtRequest(c, &buf);
                break;
            case 2:
                if (buf.dataStart[0] == 2) {
                    bvDdRelayHook(c, &fake, &buf, BV_DD_RELAY_KXP_CONFIG, pending);
                }
                break;
            default:
                bvDdRelayHook(c, &fake, &buf,
                              buf.dataStart[0] == 2 ? BV_DD_RELAY_KXP_CONFIG : BV_DD_RELAY_TO_DDH, live);
                break;
            }
        }
        fuzzDdCheckIdIndex(c);
        bbHashForEach(c->serialHash, checkSerial, nullptr);
    });
    bvDdBvpServerDestruct(c);
    return 0;
}
