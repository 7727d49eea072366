// Base64 decoder on arbitrary text: it must never write past the capacity it
// is given, and whatever it accepts must survive an encode/decode round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/base/base64.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    if (size == 0) {
        size_t n = 0;
        char none = 0;
        if (zoBase64Decode(&none, 0, &none, 0, &n) != ZO_BASE64_NO_ERRORS || n != 0) {
            abort();
        }
        return 0;
    }
    // The first byte picks how short of the full room the output buffer is.
    const size_t shortBy = data[0] % 5;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t length = size - 1;
    const size_t room = length / 4 * 3 + 3;
    const size_t capacity = room > shortBy ? room - shortBy : 0;

    // Exact-size heap blocks, so that any overrun is caught by the sanitizers.
    std::vector<uint8_t> out(capacity);
    size_t n = 0;
    const int status = zoBase64Decode(text, length, out.data(), capacity, &n);
    if (status != ZO_BASE64_NO_ERRORS) {
        if (status != ZO_BASE64_BAD_ENCODING && status != ZO_BASE64_BUF_TOO_SMALL) {
            abort();
        }
        return 0;
    }
    if (n > capacity) {
        abort();
    }

    const size_t encSize = n / 3 * 4 + n / 3 * 4 / 64 + 8;
    std::vector<char> enc(encSize);
    size_t encLen = 0;
    if (zoBase64Encode(out.data(), n, 64, enc.data(), encSize, &encLen) != ZO_BASE64_NO_ERRORS) {
        abort();
    }
    std::vector<uint8_t> back(encLen / 4 * 3 + 3);
    size_t backLen = 0;
    if (zoBase64Decode(enc.data(), encLen, back.data(), back.size(), &backLen) !=
            ZO_BASE64_NO_ERRORS ||
        backLen != n || (n != 0 && memcmp(back.data(), out.data(), n) != 0)) {
        abort();
    }
    return 0;
}
