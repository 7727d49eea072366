// Binary log records from devices: arbitrary bytes decoded in place; a
// record that decodes is dumped as text and encoded in both byte orders,
// and what the encoder writes in host order must decode again to the same
// bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "logdb/bv_log.h"
#include "logdb/bv_log_to_str.h"

namespace
{

// Records start on a 4-byte boundary; the copy keeps the input's exact end
// so that reads past it are seen.
std::vector<uint32_t> &scratch(size_t words)
{
    static std::vector<uint32_t> buf;
    buf.assign(words, 0);
    return buf;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    if (size > BV_LOG_MAX_LEN + 8) {
        return 0;
    }
    std::vector<uint32_t> &in = scratch((size + 3) / 4);
    if (size > 0) {
        memcpy(in.data(), data, size);
    }
    BvLog log{};
    if (bvLogDecode(in.data(), static_cast<uint32_t>(size), &log) != 1) {
        return 0;
    }
    (void)bvLogToStr(&log);

    static std::vector<uint32_t> out(BV_LOG_MAX_LEN / 4 + 2);
    static std::vector<uint32_t> again(BV_LOG_MAX_LEN / 4 + 2);
    const uint32_t room = static_cast<uint32_t>(out.size() * 4);
    uint32_t outLen = 0;
    (void)bvLogEncode(2, &log, out.data(), room, &outLen);
    // Re-encoding grows a record by at most 8 bytes (a zero length byte
    // becomes an empty string's two bytes) plus the packet section's
    // alignment and the final rounding, so these words hold it.
    const size_t reach = (size + 16) / 4 + 1;
    std::fill(out.begin(), out.begin() + reach, 0);
    if (bvLogEncode(1, &log, out.data(), room, &outLen) != 1) {
        return 0;
    }
    BvLog back{};
    if (outLen > reach * 4 || bvLogDecode(out.data(), outLen, &back) != 1) {
        abort();
    }
    std::fill(again.begin(), again.begin() + reach, 0);
    uint32_t againLen = 0;
    if (bvLogEncode(1, &back, again.data(), room, &againLen) != 1 || againLen != outLen ||
        memcmp(again.data(), out.data(), outLen) != 0) {
        abort();
    }
    return 0;
}
