// A day's masterChunk.index as the log walker (or a damaged disk) left it:
// opened for reading, its statistics and every chunk descriptor it counts
// loaded, chunk ranges asked for; then opened for writing beside no field
// files, which builds them and must leave the process standing.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "logdb/zo_log_db_day_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    static const std::string dir = fuzzScratchDir();
    const ZoDayId day = 20261217;
    if (!fuzzWriteFile(dir + "/masterChunk.index", data, size)) {
        return 0;
    }
    ZoLogDbDayIndex *set = zoLogDbDayIndexConstruct(day, dir.c_str(), 0);
    if (set != nullptr) {
        ZoLogDbDayFileStats st{};
        zoLogDbDayIndexGetFileStats(set, &st);
        const uint32_t chunks = set->chunkCount < 4096 ? set->chunkCount : 4096;
        for (uint32_t n = 0; n <= chunks; n++) {
            ZoLogDbDayChunkStats cs{};
            if (zoLogDbDayIndexLoadChunkN(set, n) == 0) {
                zoLogDbDayIndexGetChunkStats(set, &cs);
            }
        }
        uint32_t first = 0, last = 0;
        zoLogDbDayIndexGetChunkRange(set, st.lowRecordId, st.highRecordId, &first, &last);
        zoLogDbDayIndexDestruct(set);
    }
    if (size % 7 == 0) {
        set = zoLogDbDayIndexConstruct(day, dir.c_str(), 1);
        zoLogDbDayIndexDestruct(set);
        zoLogDbDayIndexUnlinkDir(dir.c_str());
    }
    return 0;
}
