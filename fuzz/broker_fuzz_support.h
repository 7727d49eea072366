// Set-up shared by the fuzz targets of the device broker, the device daemon
// and the status redirector: the quiet start, a session processor nothing
// runs on, device records of the broker, and the checks their indexes must
// pass after every input record.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "broker/device_broker.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "fuzz/fuzz_support.h"
#include "net/bv_io_sched.h"
#include "net/qpipe_sched.h"
#include "session/bvp/bvp_dict.h"
#include "session/csp.h"

// A broken invariant is a finding: end at once, where the fuzzer sees it.
inline void fuzzCheck(bool ok)
{
    if (!ok) {
        abort();
    }
}

// Once per program: no trace lines at any level, and the message
// dictionary the brokers decode with.
inline void fuzzBrokerStartup()
{
    fuzzQuietPrinter();
    globalPrinterLevel = 0;
    bvpServerUtilsLinkSupport_level = 0;
    bvpDeviceServerLinkSupport_level = 0;
    bvBvpDictInit();
}

// A session processor whose scheduler never runs: requests made on it
// fail at once, nothing is waited for. Made once and kept.
inline Csp *fuzzCsp()
{
    static Csp *csp = [] {
        BvIOSched *sched = bvIOSchedConstruct(0);
        static uint32_t flag = 0;
        QpipeSched *qpipe = qPipeSchedConstruct(sched, &flag);
        return cspConstruct(sched, qPipePlugScheduler(qpipe));
    }();
    return csp;
}

// Whether an id index key (deviceId, domainId in host order) is the one
// of the entry that holds these ids.
inline bool fuzzIdKeyHolds(const void *key, uint32_t keyLength, uint32_t deviceId, uint32_t domainId)
{
    return keyLength == 8 && memcmp(key, &deviceId, 4) == 0 &&
           memcmp(static_cast<const uint8_t *>(key) + 4, &domainId, 4) == 0;
}

// Every entry of the broker's id index leads to a record that holds its
// key.
inline void fuzzDdCheckIdIndex(BvDdBvpServer *c)
{
    bbHashForEach(
        c->idHash,
        [](const void *key, uint32_t keyLength, void *value, uint32_t, void *) {
            BvDdSession *r = nullptr;
            memcpy(&r, value, sizeof(r));
            fuzzCheck(r != nullptr && fuzzIdKeyHolds(key, keyLength, r->deviceId, r->domainId));
            return 1;
        },
        nullptr);
}

// Whether a serial index key (the serial with its NUL) is this serial.
inline bool fuzzSerialKeyHolds(const void *key, uint32_t keyLength, const char *serial)
{
    return serial != nullptr && keyLength == strlen(serial) + 1 && memcmp(key, serial, keyLength) == 0;
}

// The broker's device {deviceId, 5}. Made when the index lacks it, with
// this state, kind and serial (NULL: none; else also indexed by it); in
// every case it then runs on cmd.
inline BvDdSession *fuzzDdDevice(BvDdBvpServer *c, uint32_t deviceId, int32_t state, uint32_t kind,
                                 const char *serial, SyncCmd *cmd)
{
    BvDdSession *r = findDevSession(c, deviceId, 5);
    if (r == nullptr) {
        r = bvDdSessionConstruct();
        fuzzCheck(r != nullptr);
        r->deviceId = deviceId;
        r->domainId = 5;
        r->state = state;
        r->kind = kind;
        if (serial != nullptr) {
            const size_t n = strlen(serial) + 1;
            r->serial = static_cast<char *>(bvMalloc(n));
            fuzzCheck(r->serial != nullptr);
            memcpy(r->serial, serial, n);
        }
        addDevSession(c, &r);
        if (serial != nullptr) {
            addDeviceSerial(c, &r);
        }
    }
    r->cmd = cmd;
    return r;
}
