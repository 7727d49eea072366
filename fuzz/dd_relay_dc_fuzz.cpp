// The device daemon's relay with the DC: DC messages for the devices (by
// serial, and group 41 for TPX devices), and the devices' undirected
// traffic towards the DC, whose table answers of groups 14 and 27 are
// decoded, given a placeholder row when empty and encoded again. No peer
// is reachable: every write fails at once, after the message was built.
// No crash, no read outside a buffer, and the indexes keep leading to
// records that hold their keys.
//
// Input: records of [flags][length, 2 bytes big-endian][message bytes].
// Flags bits 0-1 pick the path: 0 a DC message, 1 a message of the BVP
// device with a serial, 2 one of the device without serial, 3 one of the
// TPX device. Bit 2 writes the record's length as the message's total
// length. Bit 3 leaves the daemon without a DC command for that record.
#include <cstdint>

#include "broker/device_broker_internal.h"
#include "broker/devicedaemon/dd_broker.h"
#include "fuzz/broker_fuzz_support.h"
#include "fuzz/fuzz_records.h"
#include "session/bvp/bvp_server_utils.h"

namespace {

int checkSerial(const void *key, uint32_t keyLength, void *value, uint32_t, void *)
{
    BvDdSession *r = nullptr;
    memcpy(&r, value, sizeof(r));
    fuzzCheck(r != nullptr && fuzzSerialKeyHolds(key, keyLength, r->serial));
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        fuzzBrokerStartup();
        // Table answers of the devices' groups 14 and 27, every type code
        // among their columns.
        bvBvpDictAddMapping(27, 3, "", false, "742", true);
        bvBvpDictAddMapping(14, 2, "", false, "70123456", true);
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
    BvDdSession *records[3] = {
        fuzzDdDevice(c, 1, BV_DD_STATE_CONNECTED, 0, "SN11", &fake),
        fuzzDdDevice(c, 2, BV_DD_STATE_CONNECTED, 0, nullptr, &fake),
        fuzzDdDevice(c, 3, BV_DD_STATE_CONNECTED, 1, "SN13", &fake),
    };
    fuzzEachRecord(data, size, [&](uint8_t flags, size_t length, PlugBuff &buf) {
        const unsigned path = flags & 3;
        if ((flags & 4) && length >= 5) {
            fuzzPut32(buf.dataStart + 1, length);
        }
        c->dcConn = (flags & 8) ? nullptr : &fake;
        if (length > 0) {
            if (path == 0) {
                bvDdRelayHook(c, c->dcConn, &buf, BV_DD_RELAY_FROM_DC, nullptr);
            } else {
                devicedaemon::relayDeviceToDc(c, &buf, records[path - 1]);
            }
        }
        fuzzDdCheckIdIndex(c);
        bbHashForEach(c->serialHash, checkSerial, nullptr);
    });
    c->dcConn = nullptr;
    bvDdBvpServerDestruct(c);
    return 0;
}
