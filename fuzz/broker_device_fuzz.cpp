// Device messages into the broker as its thread handles them: first
// messages (inits of peers and devices), hellos of every index and any
// group on a device's command, through one context. No peer is reachable,
// so every request to DDH fails at once and every write is refused; what
// the broker would have relayed is counted. No crash, no read outside a
// buffer, and the indexes keep leading to records that hold their keys.
//
// Input: records of [flags][length, 2 bytes big-endian][message bytes].
// Flags bit 0: a first message (else a message on the device's command);
// bit 1: the record's isFirstConn is toggled before a hello; bit 2 writes
// the record's length as the message's total length.
#include <cstdint>

#include "broker/device_broker_internal.h"
#include "fuzz/broker_fuzz_support.h"
#include "fuzz/fuzz_records.h"
#include "session/bvp/bvp_server_utils.h"

namespace {

size_t relayed = 0;

void countRelay(BvDdBvpServer *, SyncCmd *, PlugBuff *buf, BvDdRelayKind, BvDdSession *)
{
    fuzzCheck(buf != nullptr && buf->dataEnd >= buf->dataStart);
    relayed++;
}

int checkSerial(const void *key, uint32_t keyLength, void *value, uint32_t, void *)
{
    BvDdSession *r = nullptr;
    memcpy(&r, value, sizeof(r));
    fuzzCheck(r != nullptr && r->serial != nullptr && memcmp(r->serial, key, keyLength) == 0);
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        fuzzBrokerStartup();
        bvDdRelayHook = countRelay;
        return true;
    }();
    (void)ready;

    BvDdBvpServer *c = bvDdBvpServerConstruct(fuzzCsp(), 1);
    if (c == nullptr) {
        return 0;
    }
    // Not a live command: the sync layer refuses every call on it.
    SyncCmd fake{};
    void *opaque = nullptr;
    fuzzEachRecord(data, size, [&](uint8_t flags, size_t length, PlugBuff &buf) {
        if ((flags & 4) && length >= 5) {
            fuzzPut32(buf.dataStart + 1, length);
        }
        BvpOid oid{};
        const bool hasOid = getBvpOid(buf.dataStart, uint32_t(length), &oid) >= 0;
        auto *record = static_cast<BvDdSession *>(opaque);
        if ((flags & 1) || record == nullptr || !hasOid || oid.group == 22) {
            processConnectionMessageFirst(c, &fake, &buf, &opaque, (flags & 1) != 0);
        } else if (oid.group == 35) {
            if (flags & 2) {
                record->isFirstConn = !record->isFirstConn;
            }
            // The record holds the fake command: a failed hello ends it.
            record->cmd = &fake;
            processOneB(c, &buf, record);
        }
        // A record the broker holds keeps its place in both indexes.
        fuzzDdCheckIdIndex(c);
        bbHashForEach(c->serialHash, checkSerial, nullptr);
    });
    bvDdBvpServerDestruct(c);
    return 0;
}
