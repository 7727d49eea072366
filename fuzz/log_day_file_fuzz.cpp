// Day files of the log database as another process (or a damaged disk)
// left them: arbitrary contents opened as each kind of day file, a numLogs
// file read whole, and the day counted from its logs files.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "logdb/bv_log_db_day_file.h"
#include "logdb/zo_file2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    static const std::string dir = fuzzScratchPath("day");
    static const bool made = zoLogDbDayMakeDir(dir.c_str()) == 0;
    if (!made) {
        return 0;
    }
    const std::string path = dir + "/logs.0";
    static constexpr uint32_t kinds[] = {ZO_LOGDB_NUM_LOGS_FILE_ID,  ZO_LOGDB_LOGS_FILE_ID,
                                         ZO_LOGDB_COMBO_STR_FILE_ID, ZO_LOGDB_VAR_DATA_FILE_ID,
                                         ZO_LOGDB_ADDR_DATA_FILE_ID, ZO_LOGDB_COMMENTS_FILE_ID};
    for (uint32_t kind : kinds) {
        if (!fuzzWriteFile(path, data, size)) {
            return 0;
        }
        int status = -1;
        const int fd = zoLogDbDayOpenFile(path.c_str(), kind, 0, &status);
        if ((fd == 0) == (status == ZO_LOGDB_DAY_FILE_OK)) {
            abort();
        }
        if (fd != 0 && kind == ZO_LOGDB_NUM_LOGS_FILE_ID) {
            uint8_t whole[ZO_LOGDB_NUM_LOGS_FILE_LEN];
            const int64_t end = zoLseek3(fd, 0, 2);
            zoLseek3(fd, 0, 0);
            if (end > 0 && end <= static_cast<int64_t>(sizeof whole) &&
                zoRead2(fd, whole, static_cast<size_t>(end)) == end) {
                ZoLogDbNumLogs n;
                (void)zoLogDbNumLogsRead(whole, static_cast<uint32_t>(end), &n);
            }
        }
        zoLogDbDayCloseFile(fd);
    }
    uint32_t count = 0;
    (void)zoLogDbDayCalcNumLogs(dir.c_str(), &count);
    return 0;
}
