// Chunk sequences into the reassembly of chunked device logs: the input is a
// series of items, each a source byte (the device of four) and a 16-bit
// big-endian length followed by that many bytes of chunk (header and data),
// handed over as exactly sized buffers. Completed messages are recorded
// into a recorder over a private directory; every input starts with an
// empty reassembly table.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "foundation/base/module_levels.h"
#include "foundation/sys/zo_thread.h"
#include "fuzz/fuzz_support.h"
#include "logrecorder/kxp_log_chunks.h"
#include "logrecorder/log_recorder.h"
#include "logrecorder/log_recorder_handler.h"
#include "logrecorder/log_ring.h"

namespace {

DDLogRecorder *recorder;

uint32_t fixedClock(void)
{
    return 1797336000;
}

void release()
{
    if (recorder != nullptr) {
        DDLogRecorderDestruct(recorder);
        logRecorderShutdown();
        recorder = nullptr;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    static const bool ready = [] {
        logRecorderLinkSupport_level = 0;
        logDbLinkSupport_level = 0;
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        std::filesystem::create_directories(std::filesystem::path(fuzzScratchDir()) / "var");
        logRecorderSetBaseDir(fuzzScratchDir());
        logRecorderSetClock(fixedClock);
        logRecorderSetRingKey(static_cast<key_t>(0x5B000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFFF)));
        if (logRecorderStartup() != 0) {
            abort();
        }
        recorder = DDLogRecorderConstruct(1, nullptr, 0);
        if (recorder == nullptr) {
            abort();
        }
        logRecordeTimerGroupProcessingDestructThread();
        std::atexit(release);
        return true;
    }();
    (void)ready;
    size_t at = 0;
    while (size - at >= 3) {
        const LogRecorderSource source{data[at] & 1u, (data[at] >> 1) & 1u};
        const size_t length = std::min<size_t>((size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
        std::vector<uint8_t> item(data + at + 3, data + at + 3 + length);
        devDaemonLogMsgHandler(recorder, LOG_RECORDER_DB_CHUNK, &source, item.data(),
                               item.data() + item.size());
        at += 3 + length;
    }
    kxpLogMsgHashExpire(logRecorderTables.kxpLogMsgHash, 0xFFFFFFFF);
    if (zoHashNumElements(logRecorderTables.kxpLogMsgHash) != 0) {
        abort();
    }
    return 0;
}
