// Property-file reader: arbitrary file contents are loaded; whatever loads is
// saved and loaded again, and must give back the same properties.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/base/printer.h"
#include "mechs/property_file.h"

namespace {

int quiet(ZoPrinterLevel, const char *, unsigned, const char *, unsigned, void *)
{
    return 1;
}

const std::string &scratchPath()
{
    static const std::string path = [] {
        char pattern[] = "/tmp/kvx_property_fuzz.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            abort();
        }
        static const BvPrinterFuncs funcs = {nullptr, quiet, nullptr};
        bvPrinterStartup(&funcs);
        static std::string dir = pattern;
        atexit([] {
            unlink((dir + "/p.cfg").c_str());
            unlink((dir + "/p.cfg.tmp").c_str());
            rmdir(dir.c_str());
        });
        return dir + "/p.cfg";
    }();
    return path;
}

// Sorted: duplicates of a key may come back from the hash in another order.
using Properties = std::vector<std::tuple<std::string, std::string, bool, std::string>>;

void collect(void *key, void *value, void *user)
{
    auto *property = static_cast<const ZoProperty *>(value);
    if (property->kind != ZO_PROPERTY_VALUE) {
        return;
    }
    static_cast<Properties *>(user)->emplace_back(
        static_cast<const char *>(key), property->value, property->comment != nullptr,
        property->comment != nullptr ? property->comment : "");
}

Properties propertiesOf(ZoPropertyFile *file)
{
    Properties all;
    zoHashForEachLoop(file->entries, collect, &all);
    std::sort(all.begin(), all.end());
    return all;
}

bool writeScratch(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    if (size > 0) {
        fwrite(data, 1, size, f);
    }
    return fclose(f) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &path = scratchPath();
    if (!writeScratch(path, data, size)) {
        return 0;
    }
    ZoPropertyFile *file = nullptr;
    if (zoPropertyFileFullyQualifiedOpen(path.c_str(), &file) != 0) {
        return 0;
    }
    zoPropertyFileGet(file, "k");
    const Properties before = propertiesOf(file);
    if (zoPropertyFileSave(file, path.c_str()) != 0) {
        abort();
    }
    zoPropertyFileDestruct(file);

    ZoPropertyFile *again = nullptr;
    if (zoPropertyFileFullyQualifiedOpen(path.c_str(), &again) != 0) {
        abort();  // a saved file must load
    }
    if (propertiesOf(again) != before) {
        abort();
    }
    zoPropertyFileDestruct(again);
    return 0;
}
