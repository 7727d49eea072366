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
#include <cstdlib>
#include <cstring>

#include "broker/device_broker_internal.h"
#include "broker/devicedaemon/dd_broker.h"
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

int checkId(const void *key, uint32_t keyLength, void *value, uint32_t, void *)
{
    BvDdSession *r = nullptr;
    memcpy(&r, value, sizeof(r));
    check(r != nullptr && keyLength == 8 && memcmp(key, &r->deviceId, 4) == 0 &&
          memcmp(static_cast<const uint8_t *>(key) + 4, &r->domainId, 4) == 0);
    return 1;
}

int checkSerial(const void *key, uint32_t keyLength, void *value, uint32_t, void *)
{
    BvDdSession *r = nullptr;
    memcpy(&r, value, sizeof(r));
    check(r != nullptr && r->serial != nullptr && keyLength == strlen(r->serial) + 1 &&
          memcmp(key, r->serial, keyLength) == 0);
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

BvDdSession *device(BvDdBvpServer *c, uint32_t deviceId, uint32_t kind, const char *serial, SyncCmd *cmd)
{
    BvDdSession *r = bvDdSessionConstruct();
    check(r != nullptr);
    r->deviceId = deviceId;
    r->domainId = 5;
    r->kind = kind;
    r->cmd = cmd;
    if (serial != nullptr) {
        const size_t n = strlen(serial) + 1;
        r->serial = static_cast<char *>(bvMalloc(n));
        check(r->serial != nullptr);
        memcpy(r->serial, serial, n);
    }
    addDevSession(c, &r);
    if (serial != nullptr) {
        addDeviceSerial(c, &r);
    }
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
        device(c, 1, 0, "SN11", &fake),
        device(c, 2, 0, nullptr, &fake),
        device(c, 3, 1, "SN13", &fake),
    };
    size_t at = 0;
    uint8_t flags = 0;
    size_t length = 0;
    PlugBuff buf{};
    while (fuzzNextRecord(data, size, at, flags, length, buf)) {
        const unsigned path = flags & 3;
        if ((flags & 4) && length >= 5) {
            buf.dataStart[1] = uint8_t(length >> 24);
            buf.dataStart[2] = uint8_t(length >> 16);
            buf.dataStart[3] = uint8_t(length >> 8);
            buf.dataStart[4] = uint8_t(length);
        }
        c->dcConn = (flags & 8) ? nullptr : &fake;
        if (length > 0) {
            if (path == 0) {
                bvDdRelayHook(c, c->dcConn, &buf, BV_DD_RELAY_FROM_DC, nullptr);
            } else {
                devicedaemon::relayDeviceToDc(c, &buf, records[path - 1]);
            }
        }
        netPlugReleaseBuff(&buf);
        bbHashForEach(c->idHash, checkId, nullptr);
        bbHashForEach(c->serialHash, checkSerial, nullptr);
    }
    c->dcConn = nullptr;
    bvDdBvpServerDestruct(c);
    return 0;
}
