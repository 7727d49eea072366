// The device broker's replies to a packet fetch, as they arrive: the input
// is split into messages (a 2-byte length before each), fed to the
// reassembly until it completes or fails. A completed capture has exactly
// totalSize bytes, all received in order.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "fuzz/fuzz_support.h"
#include "logrecorder/packet_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    PacketFetch fetch{};
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t n = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        const size_t take = n < size - at ? n : size - at;
        auto *message = static_cast<uint8_t *>(bvMalloc(take > 0 ? take : 1));
        if (message == nullptr) {
            break;
        }
        if (take > 0) {
            memcpy(message, data + at, take);
        }
        at += take;
        const PacketFetchStep step = packetFetchTake(&fetch, message, take);
        bvFree(message);
        if (step == PACKET_FETCH_FAIL) {
            if (fetch.buffer != nullptr) {
                packetFetchReset(&fetch);
                abort();
            }
            break;
        }
        if (step == PACKET_FETCH_DONE) {
            if (fetch.buffer != nullptr && fetch.received != fetch.totalSize) {
                abort();
            }
            break;
        }
        if (fetch.buffer == nullptr || fetch.received >= fetch.totalSize) {
            abort();
        }
    }
    packetFetchReset(&fetch);
    return 0;
}
