// Decoding of the at-sign-and-base64 text form, which arrives inside set
// text and configuration values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/base/mem_text.h"
#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    std::string text(reinterpret_cast<const char *>(data), size);
    uint8_t *out = nullptr;
    size_t len = 0;
    if (bvDecodeStrToMem(text.c_str(), &out, &len) == 0) {
        // Whatever decodes must encode back to a text of the announced size.
        char *again = nullptr;
        if (bvEncodeMemToStr(out, &again, len) == 0) {
            if (strlen(again) != 4 * ((len + 2) / 3) + 1) {
                __builtin_trap();
            }
            bvFree(again);
        }
        bvFree(out);
    }
    return 0;
}
