// Hexadecimal key text (key-store files, directive-manager answers) to bytes:
// never a write past the buffer given, and what is accepted must come back
// unchanged, bar case, through the encoder.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/base/printer.h"
#include "fuzz/fuzz_support.h"
#include "net/crypto/bv_hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    if (size == 0) {
        return 0;
    }
    // The first byte picks the output room; the rest is the text, cut at any NUL.
    const uint32_t room = data[0];
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<uint8_t> out(room);  // exact size, so the sanitizers see an overrun
    uint32_t count = 0xFFFFFFFF;
    if (bvHexStr2Buf(text.c_str(), out.data(), room, &count) != 0) {
        if (count != 0xFFFFFFFF) {
            abort();
        }
        return 0;
    }
    const std::string accepted(text.c_str());
    if (count > room || 2 * size_t(count) != accepted.size()) {
        abort();
    }
    std::string back(2 * size_t(count) + 1, '\0');
    if (bvBuf2HexStr(out.data(), count, back.data(), uint32_t(back.size())) != 0) {
        abort();
    }
    for (size_t i = 0; i < accepted.size(); ++i) {
        if (back[i] != toupper(static_cast<unsigned char>(accepted[i]))) {
            abort();
        }
    }
    return 0;
}
