// The recorder's two batch walkers over one LogRecordBatch from a producer:
// the qrm walk and the db walk (whose record callback fails on a record
// that starts with 0xEE, as an undecodable record would). Every record
// handed over is read in full, so a record reaching past the batch is
// caught by the address sanitizer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/base/module_levels.h"
#include "fuzz/fuzz_support.h"
#include "logrecorder/log_recorder_handler.h"

namespace {

uint32_t sum;

int touch(uint8_t *record, uint32_t length, void *user)
{
    for (uint32_t i = 0; i < length; i++) {
        sum += record[i];
    }
    (*static_cast<uint32_t *>(user))++;
    return length > 0 && record[0] == 0xEE ? ZO_FAILURE : ZO_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    logRecorderLinkSupport_level = 0;
    // Exactly sized heap copies: one byte too far is a report.
    std::vector<uint8_t> a(data, data + size);
    uint32_t handed = 0;
    const uint32_t walked = logRecorderWalkQrmBatch(a.empty() ? nullptr : a.data(), a.size(), touch, &handed);
    if (walked != handed) {
        abort();
    }
    std::vector<uint8_t> b(data, data + size);
    uint32_t calls = 0;
    uint32_t recorded = 0;
    // The walk ends at the first record the callback refuses.
    logRecorderWalkDbBatch(b.data(), b.data() + b.size(), touch, &calls, &recorded);
    if (recorded > calls || calls > recorded + 1) {
        abort();
    }
    return 0;
}
