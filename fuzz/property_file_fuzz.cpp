// Property-file reader: arbitrary file contents are loaded; whatever loads is
// saved and loaded again, and must give back the same properties.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mechs/property_file.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    static const std::string path = fuzzScratchPath("p.cfg");
    if (!fuzzWriteFile(path, data, size)) {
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
