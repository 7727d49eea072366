// Request utilities over a sequence of received plug buffers from several
// links, all through one reassembly cache, as the device broker reads them:
// the fixed-field readers on every buffer, then the buffer as a request.
// No crash, no read outside a buffer, every request handed out complete
// and freeable.
//
// Input: records of [flags][length, 2 bytes big-endian][message bytes].
// Flags bits 0-1 name the link; bit 2 writes the record's length as the
// message's total length, so that most records get past the length check.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/base/module_levels.h"
#include "fuzz/fuzz_records.h"
#include "fuzz/fuzz_support.h"
#include "net/plug_buff.h"
#include "session/bvp/bvp_dict.h"
#include "session/bvp/bvp_server_utils.h"

namespace {

void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        fuzzQuietPrinter();
        globalPrinterLevel = 0;
        bvpServerUtilsLinkSupport_level = 0;
        bvBvpDictInit();
        return true;
    }();
    (void)ready;

    BvBvpResponseCache *cache = bvBvpResponseCacheConstruct();
    if (cache == nullptr) {
        return 0;
    }
    bvBvpResponseCacheSetLimits(cache, 4, 2048, 600);
    size_t at = 0;
    // No headroom and no tail: reading past the message is reading past
    // the allocation.
    uint8_t flags = 0;
    size_t length = 0;
    PlugBuff buf{};
    while (fuzzNextRecord(data, size, at, flags, length, buf)) {
        if ((flags & 4) && length >= 5) {
            buf.dataStart[1] = uint8_t(length >> 24);
            buf.dataStart[2] = uint8_t(length >> 16);
            buf.dataStart[3] = uint8_t(length >> 8);
            buf.dataStart[4] = uint8_t(length);
        }
        buf.userWord = 0x01000000u + (flags & 3);
        const auto len = uint32_t(length);
        const uint8_t *m = buf.dataStart;
        (void)getRequestType(m, len);
        (void)getRequestId(m, len);
        BvpOid oid{};
        (void)getBvpOid(m, len, &oid);
        (void)getDeviceId(m, len);
        (void)getDomainId(m, len);
        char serial[33];
        if (getDevSn(m, len, serial, sizeof(serial)) == 0) {
            check(strlen(serial) < sizeof(serial));
        }
        BvBvpRequest *request = buffToRequest(&buf, cache);
        if (request != nullptr) {
            check(request->oid != nullptr && request->apiType != nullptr);
            bvBvpRequestDestruct(request);
        }
        netPlugReleaseBuff(&buf);
        // The bound holds for the whole cache, and so for each sending peer.
        check(cache->numTables <= cache->maxTables && cache->numDropped <= cache->maxDropped);
        uint32_t tables = 0;
        bvBvpResponseCacheOwnerUsage(cache, buf.userWord, &tables, nullptr, nullptr, nullptr);
        check(tables <= cache->maxTables);
    }
    bvBvpResponseCacheDestruct(cache);
    return 0;
}
