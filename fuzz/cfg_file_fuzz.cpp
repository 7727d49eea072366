// Configuration-file reader: arbitrary file contents, looked up by exact and
// by prefix name with small and large destinations.
#include <cstdint>
#include <string>

#include "foundation/sys/cfg_file.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    static const std::string path = fuzzScratchPath("cfg");
    if (!fuzzWriteFile(path, data, size)) {
        return 0;
    }
    static const char *const names[] = {"k", "kvxSvrManager.printLevel", "ourRsaPrivateKey", "#"};
    char small[8];
    char large[ZO_CFG_VAL_SIZE];
    for (const char *name : names) {
        zoCfgFileGetVal(path.c_str(), name, small, sizeof(small));
        bvCfgFileGetVal(path.c_str(), name, large, sizeof(large));
        getCfgFileVal(path.c_str(), name, large, sizeof(large));
    }
    return 0;
}
