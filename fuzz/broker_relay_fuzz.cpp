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
#include <cstdlib>
#include <cstring>

#include "broker/device_broker_internal.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "fuzz/fuzz_records.h"
#include "fuzz/fuzz_support.h"
#include "net/bv_io_sched.h"
#include "net/qpipe_sched.h"
#include "session/bvp/bvp_dict.h"
#include "session/bvp/bvp_server_utils.h"

namespace {

void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

int checkRecord(const void *key, uint32_t keyLength, void *value, uint32_t, void *user)
{
    BvDdSession *r = nullptr;
    memcpy(&r, value, sizeof(r));
    check(r != nullptr);
    if (user != nullptr) {
        // Serial entries may lead to a record whose serial changed since,
        // never to one that is gone.
        check(keyLength > 0 && r->domainId == 5);
    } else {
        check(keyLength == 8 && memcmp(key, &r->deviceId, 4) == 0 &&
              memcmp(static_cast<const uint8_t *>(key) + 4, &r->domainId, 4) == 0);
    }
    return 1;
}

Csp *fuzzCsp()
{
    static Csp *csp = [] {
        BvIOSched *sched = bvIOSchedConstruct(0);
        static uint32_t flag = 0;
        QpipeSched *qpipe = qPipeSchedConstruct(sched, &flag);
        return cspConstruct(sched, qPipePlugScheduler(qpipe));
    }();
    return csp;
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
        r->serial = static_cast<char *>(bvMalloc(4));
        memcpy(r->serial, "SN1", 4);
        r->serial[2] = static_cast<char>('0' + deviceId);
        addDevSession(c, &r);
        addDeviceSerial(c, &r);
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
    size_t at = 0;
    uint8_t flags = 0;
    size_t length = 0;
    PlugBuff buf{};
    while (fuzzNextRecord(data, size, at, flags, length, buf)) {
        const unsigned path = flags & 3;
        if ((flags & 4) && length >= 12) {
            const size_t total = path == 2 ? length - 24 : length;
            const size_t off = path == 2 ? 8 : 1;
            buf.dataStart[off] = uint8_t(total >> 24);
            buf.dataStart[off + 1] = uint8_t(total >> 16);
            buf.dataStart[off + 2] = uint8_t(total >> 8);
            buf.dataStart[off + 3] = uint8_t(total);
        }
        c->ddhConn = &fake;
        BvDdSession *live = device(c, 1, BV_DD_STATE_CONNECTED, 0, &fake);
        BvDdSession *pending = device(c, 2, BV_DD_STATE_TPX_PENDING, 1, &fake);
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
        netPlugReleaseBuff(&buf);
        bbHashForEach(c->idHash, checkRecord, nullptr);
        bbHashForEach(c->serialHash, checkRecord, c);
    }
    bvDdBvpServerDestruct(c);
    return 0;
}
