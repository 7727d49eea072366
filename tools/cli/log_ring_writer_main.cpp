// kvx-log-ring-writer KEY COUNT [RATE] [FIRSTSEQ]: writes COUNT records into
// the recorder's shared-memory log ring under KEY, RATE per second (0: as
// fast as the ring takes them). Prints the records written.
#include <cstdio>
#include <cstdlib>

#include "tools/cli/cli_args.h"
#include "tools/log_ring_writer.h"

namespace {

// The caller picks the stream: stdout with status 0 when help was asked for, stderr with
// STATUS_USAGE when the arguments were refused.
void usage(FILE *out, const char *name)
{
    fprintf(out,
            "usage: %s KEY COUNT [RATE] [FIRSTSEQ]\n"
            "  Writes COUNT test records into the log recorder's shared-memory ring, as\n"
            "  the suite's profiler does, and prints how many it wrote.\n"
            "  KEY       the ring's System V shared-memory key, hex (0x...) or decimal,\n"
            "            not 0; a running server's ring is 0xABBAABBA\n"
            "  COUNT     records to write, decimal\n"
            "  RATE      records per second, decimal (default 0: as fast as the ring takes\n"
            "            them)\n"
            "  FIRSTSEQ  number of the first record, also its timeGenerated, decimal\n"
            "            (default 0)\n"
            "The segment under KEY is written only when it is the ring: 69,652 bytes,\n"
            "mode 0660, owned or made by this user or root.\n"
            "A full ring is waited on for as long as the recorder reads it; the writer\n"
            "gives up once the recorder has not moved for 10 s.\n"
            "Status: 0 all written, 1 no ring under KEY or not all written, 2 bad arguments.\n",
            name);
}

} // namespace

int main(int argc, char **argv)
{
    // Tested before the argument count, so a lone help request ends with 0 instead of failing the
    // argc < 3 check below.
    if (cliargs::asksForHelp(argc, argv)) {
        usage(stdout, argv[0]);
        return 0;
    }
    unsigned long key = 0;
    unsigned long count = 0;
    unsigned long rate = 0;
    unsigned long first = 0;
    // The terms run left to right: the argc tests come first, so no missing argument is parsed,
    // and an absent RATE or FIRSTSEQ keeps its 0. The 0xFFFFFFFF ceilings make the later casts to
    // uint32_t lossless.
    if (argc < 3 || argc > 5 || !cliargs::parseHexOrDecimal(argv[1], 0xFFFFFFFFul, &key) ||
        key == 0 || !cliargs::parseUnsigned(argv[2], 10, 0xFFFFFFFFul, &count) ||
        (argc > 3 && !cliargs::parseUnsigned(argv[3], 10, 0xFFFFFFFFul, &rate)) ||
        (argc > 4 && !cliargs::parseUnsigned(argv[4], 10, 0xFFFFFFFFul, &first))) {
        usage(stderr, argv[0]);
        return cliargs::STATUS_USAGE;
    }
    // Key 0 is IPC_PRIVATE, which would make a new segment instead of
    // finding the recorder's: refused above.
    char why[256];
    // Going through uint32_t keeps the 32 bits of a key such as 0xABBAABBA, which does not fit a
    // signed 32-bit key_t as a positive number.
    uint8_t *ring =
        logRingWriterAttach(static_cast<key_t>(static_cast<uint32_t>(key)), why, sizeof(why));
    if (ring == nullptr) {
        fprintf(stderr, "%s\n", why);
        return 1;
    }
    const auto wanted = static_cast<uint32_t>(count);
    // The result may be below COUNT when the writer gives up early; the ring is still detached and
    // the smaller number printed, and the comparison at the end turns the shortfall into status 1.
    const uint32_t written = logRingWriterRun(ring, wanted, static_cast<uint32_t>(first),
                                              static_cast<uint32_t>(rate),
                                              LOG_RING_WRITER_WAIT_MSECS);
    logRingWriterDetach(ring);
    printf("%u\n", written);
    return written == wanted ? 0 : 1;
}
