// Configuration-file reader: arbitrary file contents, looked up by exact and
// by prefix name with small and large destinations.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "foundation/base/printer.h"
#include "foundation/sys/cfg_file.h"

namespace {

int quiet(ZoPrinterLevel, const char *, unsigned, const char *, unsigned, void *)
{
    return 1;
}

const std::string &scratchPath()
{
    static const std::string path = [] {
        char pattern[] = "/tmp/kvx_cfg_fuzz.XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) {
            close(fd);
        }
        static const BvPrinterFuncs funcs = {nullptr, quiet, nullptr};
        bvPrinterStartup(&funcs);
        atexit([] { unlink(scratchPath().c_str()); });
        return std::string(pattern);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &path = scratchPath();
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    if (size > 0) {
        fwrite(data, 1, size, f);
    }
    fclose(f);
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
