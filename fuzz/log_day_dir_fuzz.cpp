// A day directory as a damaged disk or another process may leave it: the
// input is cut into the day's files (each a 2-byte little-endian length and
// that many bytes, in the order below), the day is opened and counted, and
// every counted record is fetched in each mode.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "logdb/bv_log_db_day.h"
#include "logdb/bv_log_db_day_file.h"

namespace
{

const char *const fileNames[] = {"numLogs", "logs.0", "comboStrings", "comments",
                                 "varData.0", "addrData.0", "walkerData.0"};
constexpr ZoDayId fuzzDay = 20200101;
constexpr uint32_t maxFetched = 4096;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    static const std::string logDir = fuzzScratchPath("days");
    static const bool made = zoLogDbDayMakeDir(logDir.c_str()) == 0;
    if (!made) {
        return 0;
    }
    const std::string dayDir = logDir + "/" + std::to_string(fuzzDay);
    if (zoLogDbDayMakeDir(dayDir.c_str()) != 0) {
        return 0;
    }
    size_t at = 0;
    for (const char *name : fileNames) {
        const std::string path = dayDir + "/" + name;
        unlink(path.c_str());
        if (at + 2 > size) {
            continue;
        }
        size_t n = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
        at += 2;
        n = n < size - at ? n : size - at;
        if (!fuzzWriteFile(path, data + at, n)) {
            return 0;
        }
        at += n;
    }

    BvLogDbDay *day = bvLogDbDayConstruct(logDir.c_str(), fuzzDay);
    if (day == nullptr) {
        return 0;
    }
    uint32_t count = 0;
    if (zoLogDbDayOpenFiles(day, 0) == 0 && bvLogDbDayGetNumLogs(day, &count) == 0) {
        BvLogDbSegRefs refs;
        bvLogDbSegRefsInit(&refs);
        const uint32_t last = count < maxFetched ? count : maxFetched;
        for (uint32_t id = 0; id <= last; id++) {
            for (int mode = 0; mode < 3; mode++) {
                BvLogDbLog log{};
                if (getLog(day, id, &log, &refs, mode) == BV_LOG_DB_FETCH_OK && mode == 0 &&
                    log.log.packetData != nullptr) {
                    // The section must be readable to its end.
                    volatile uint8_t sink = log.log.packetData->bytes[7];
                    (void)sink;
                }
            }
        }
        bvLogDbSegRefsRelease(&refs);
    }
    bvLogForceCleanSegments();
    if (bvLogDbDayDestruct(day) != 0) {
        abort();
    }
    // A day of another version was moved aside; don't let those pile up.
    std::error_code ignored;
    std::filesystem::remove_all(dayDir + ".badversion", ignored);
    return 0;
}
