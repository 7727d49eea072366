// The device daemon's broker as the PM, the log manager and TPX devices
// drive it: group-42 and group-43 requests for connected, pending and absent
// devices of every kind, and packet-data frames and configuration answers
// from a TPX device. No peer is reachable: every write fails at once. No
// crash, no read outside a buffer, and no command a failed write aborted is
// kept.
//
// Input: records of [flags][length, 2 bytes big-endian][message bytes].
// Flags bit 0 picks the path: 0 a PM or log-manager request, 1 a KXP frame
// of the TPX device (bit 1: the pending one, its configuration answer; else
// the connected one's packet data). Bit 2 writes the record's length as the
// message's total length (BVP) or as the KXP payload length L.
#include <cstdint>

#include "broker/device_broker_internal.h"
#include "broker/devicedaemon/dd_tpx_internal.h"
#include "fuzz/broker_fuzz_support.h"
#include "fuzz/fuzz_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        fuzzBrokerStartup();
        return true;
    }();
    (void)ready;

    // No session processor: nothing here may open a session.
    BvDdBvpServer *c = bvDdBvpServerConstruct(nullptr, 1);
    if (c == nullptr) {
        return 0;
    }
    // Not a live command: the sync layer refuses every call on it.
    SyncCmd fake{};
    fuzzEachRecord(data, size, [&](uint8_t flags, size_t length, PlugBuff &buf) {
        const bool kxp = (flags & 1) != 0;
        if ((flags & 4) && length >= 12) {
            fuzzPut32(buf.dataStart + (kxp ? 8 : 1), kxp ? length - 24 : length);
        }
        c->logMgrConn = &fake;
        fuzzDdDevice(c, 1, BV_DD_STATE_CONNECTED, 0, nullptr, &fake);
        BvDdSession *tpx = fuzzDdDevice(c, 2, BV_DD_STATE_CONNECTED, 1, nullptr, &fake);
        fuzzDdDevice(c, 3, BV_DD_STATE_CONNECTED, 2, nullptr, &fake);
        fuzzDdDevice(c, 4, BV_DD_STATE_CONNECTED, 0, nullptr, nullptr);
        BvDdSession *pending = fuzzDdDevice(c, 5, BV_DD_STATE_TPX_PENDING, 1, nullptr, &fake);
        if (length == 0) {
            return;
        }
        if (!kxp) {
            devicedaemon::processMessagePM(c, &buf);
        } else if (flags & 2) {
            devicedaemon::processMessageConfig(c, &buf, pending);
        } else {
            // A fake takes nothing; a failed write drops the command.
            const bool wrapped = length >= 4;
            fuzzCheck(devicedaemon::processMessagePacketData(c, &buf, tpx) == -1);
            fuzzCheck(!wrapped || c->logMgrConn == nullptr);
        }
    });
    bvDdBvpServerDestruct(c);
    return 0;
}
