// A capture as a device hands it over, rendered as a pcap image and
// encoded; the image must have the size the walk announced, whatever the
// lengths in the frames claim, and nothing may be read past the capture.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "fuzz/fuzz_support.h"
#include "logrecorder/packet_data.h"
#include "mechs/set/zo_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    // An exact heap copy, so that any read past the capture is caught.
    auto *copy = static_cast<uint8_t *>(bvMalloc(size > 0 ? size : 1));
    if (copy == nullptr) {
        return 0;
    }
    if (size > 0) {
        memcpy(copy, data, size);
    }
    const size_t expected = calculatePcapSize(copy, size);
    size_t imageSize = 0;
    uint8_t *image = nullptr;
    const int r = convertToPcapData(size, copy, &imageSize, &image);
    if (r == 0 && (image == nullptr || imageSize != expected || imageSize < PCAP_HEADER_SIZE)) {
        abort();
    }
    if (r != 0 && (image != nullptr || imageSize != 0)) {
        abort();
    }
    bvFree(image);
    ZoSet *set = nullptr;
    if (buildEncodedPcapDataSet(&set, size, copy, 0) == 0) {
        zoSetDestruct(set);
    }
    bvFree(copy);
    return 0;
}
