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
#include <cstdlib>
#include <cstring>

#include "broker/device_broker_internal.h"
#include "broker/devicedaemon/dd_tpx_internal.h"
#include "foundation/base/module_levels.h"
#include "fuzz/fuzz_records.h"
#include "fuzz/fuzz_support.h"
#include "session/bvp/bvp_dict.h"

namespace {

void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

// The device {deviceId, 5}, made when the index lacks it.
BvDdSession *device(BvDdBvpServer *c, uint32_t deviceId, int32_t state, uint32_t kind, SyncCmd *cmd)
{
    BvDdSession *r = findDevSession(c, deviceId, 5);
    if (r == nullptr) {
        r = bvDdSessionConstruct();
        check(r != nullptr);
        r->deviceId = deviceId;
        r->domainId = 5;
        r->state = state;
        r->kind = kind;
        addDevSession(c, &r);
    }
    r->cmd = cmd;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        fuzzQuietPrinter();
        globalPrinterLevel = 0;
        bvpServerUtilsLinkSupport_level = 0;
        bvpDeviceServerLinkSupport_level = 0;
        bvBvpDictInit();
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
    size_t at = 0;
    uint8_t flags = 0;
    size_t length = 0;
    PlugBuff buf{};
    while (fuzzNextRecord(data, size, at, flags, length, buf)) {
        const bool kxp = (flags & 1) != 0;
        if ((flags & 4) && length >= 12) {
            const size_t total = kxp ? length - 24 : length;
            const size_t off = kxp ? 8 : 1;
            buf.dataStart[off] = uint8_t(total >> 24);
            buf.dataStart[off + 1] = uint8_t(total >> 16);
            buf.dataStart[off + 2] = uint8_t(total >> 8);
            buf.dataStart[off + 3] = uint8_t(total);
        }
        c->logMgrConn = &fake;
        device(c, 1, BV_DD_STATE_CONNECTED, 0, &fake);
        BvDdSession *tpx = device(c, 2, BV_DD_STATE_CONNECTED, 1, &fake);
        device(c, 3, BV_DD_STATE_CONNECTED, 2, &fake);
        device(c, 4, BV_DD_STATE_CONNECTED, 0, nullptr);
        BvDdSession *pending = device(c, 5, BV_DD_STATE_TPX_PENDING, 1, &fake);
        if (length > 0) {
            if (!kxp) {
                devicedaemon::processMessagePM(c, &buf);
            } else if (flags & 2) {
                devicedaemon::processMessageConfig(c, &buf, pending);
            } else {
                // A fake takes nothing; a failed write drops the command.
                const bool wrapped = length >= 4;
                check(devicedaemon::processMessagePacketData(c, &buf, tpx) == -1);
                check(!wrapped || c->logMgrConn == nullptr);
            }
        }
        netPlugReleaseBuff(&buf);
    }
    bvDdBvpServerDestruct(c);
    return 0;
}
