// Device-protocol decoder over a sequence of received messages from several
// peers, all through one reassembly cache, as the device broker decodes.
// No crash, no read outside a message, every request handed out complete
// and freeable, and the cache within its bounds after every message.
//
// Input: records of [flags][length, 2 bytes big-endian][message bytes].
// Flags bits 0-1 name the sending peer; bit 2 writes the record's length as
// the message's total length, so that most records get past the length
// check and reach the walk.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "session/bvp/bvp_decode.h"
#include "session/bvp/bvp_dict.h"
#include "session/bvp/bvp_response_cache.h"

namespace {

void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

// Touches every item so that the sanitizers see a broken one.
void walkRow(const BvpArgList *row)
{
    for (const __ListNode *n = row->front; n != nullptr; n = n->next) {
        const BvpArgItem *item = static_cast<const BvpArgItem *>(n->data);
        check(item->kind <= BVP_ARG_BYTE_ARRAY);
        if ((item->kind == BVP_ARG_STRING || item->kind == BVP_ARG_BYTE_ARRAY) && item->value > 0) {
            check(item->data[item->value] == '\0');
        }
    }
}

uint32_t waitingIn(const BvBvpResponseCache *cache)
{
    return bvHashNumElements(cache->responseCache) + bvHashNumElements(cache->requestCache);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        fuzzQuietPrinter();
        globalPrinterLevel = 0;
        bvBvpDictInit();
        return true;
    }();
    (void)ready;

    BvBvpResponseCache *cache = bvBvpResponseCacheConstruct();
    if (cache == nullptr) {
        return 0;
    }
    // Small bounds, so that short inputs reach the eviction paths.
    bvBvpResponseCacheSetLimits(cache, 4, 2048, 600);
    bvBvpResponseCacheSetRowLimit(cache, 64);
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t flags = data[at];
        size_t length = (size_t(data[at + 1]) << 8) | data[at + 2];
        at += 3;
        if (length > size - at) {
            length = size - at;
        }
        // An exact-size copy: reading past the message is reading past the
        // allocation.
        std::vector<uint8_t> message(data + at, data + at + length);
        at += length;
        if ((flags & 4) && length >= 5) {
            message[1] = uint8_t(length >> 24);
            message[2] = uint8_t(length >> 16);
            message[3] = uint8_t(length >> 8);
            message[4] = uint8_t(length);
        }
        const uint32_t owner = 0x01000000u + (flags & 3);
        BvBvpRequest *request =
            ParseBvpMessage(message.empty() ? nullptr : message.data(), uint32_t(length), cache, owner);
        if (request != nullptr) {
            check(request->oid != nullptr && request->apiType != nullptr);
            if (request->argList != nullptr) {
                if (bvBvpRequestIsTable(request)) {
                    for (const __ListNode *n = request->argList->front; n != nullptr; n = n->next) {
                        walkRow(static_cast<const BvpArgList *>(n->data));
                    }
                } else {
                    walkRow(request->argList);
                }
            }
            bvBvpRequestDestruct(request);
        }
        check(cache->numTables == waitingIn(cache));
        // The bounds hold for the whole cache, and so for each sending peer.
        check(cache->numTables <= cache->maxTables && cache->numBytes <= cache->maxBytes &&
              cache->numRows <= cache->maxRows && cache->numDropped <= cache->maxDropped);
        uint32_t tables = 0;
        uint64_t bytes = 0;
        uint64_t rows = 0;
        uint32_t dropped = 0;
        for (uint32_t peer = 0; peer < 4; peer++) {
            uint32_t t = 0;
            uint64_t b = 0;
            uint64_t r = 0;
            uint32_t d = 0;
            bvBvpResponseCacheOwnerUsage(cache, 0x01000000u + peer, &t, &b, &r, &d);
            check(t <= cache->maxTables && b <= cache->maxBytes && r <= cache->maxRows &&
                  d <= cache->maxDropped);
            tables += t;
            bytes += b;
            rows += r;
            dropped += d;
        }
        check(tables == cache->numTables && bytes == cache->numBytes && rows == cache->numRows &&
              dropped == cache->numDropped);
    }
    bvBvpResponseCacheDestruct(cache);
    return 0;
}
