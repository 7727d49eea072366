// kvx-log-ring-writer KEY COUNT [RATE] [FIRSTSEQ]: writes COUNT records into
// the recorder's shared-memory log ring under KEY (hex or decimal), RATE per
// second (0: as fast as the ring takes them). Prints the records written.
#include <cstdio>
#include <cstdlib>

#include "tools/log_ring_writer.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s KEY COUNT [RATE] [FIRSTSEQ]\n", argv[0]);
        return 2;
    }
    const auto key = static_cast<key_t>(strtoul(argv[1], nullptr, 0));
    const auto count = static_cast<uint32_t>(strtoul(argv[2], nullptr, 0));
    const uint32_t rate = argc > 3 ? static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)) : 0;
    const uint32_t first = argc > 4 ? static_cast<uint32_t>(strtoul(argv[4], nullptr, 0)) : 0;
    uint8_t *ring = logRingWriterAttach(key);
    if (ring == nullptr) {
        fprintf(stderr, "no ring under key %#x\n", static_cast<unsigned>(key));
        return 1;
    }
    const uint32_t written = logRingWriterRun(ring, count, first, rate, 10000);
    logRingWriterDetach(ring);
    printf("%u\n", written);
    return written == count ? 0 : 1;
}
