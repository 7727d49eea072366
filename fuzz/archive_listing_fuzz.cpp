// The member listing ("tar -tv") of an archive about to be unpacked into
// the log directory: whatever it holds, an accepted listing names only
// regular files and directories under the day's own directory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "logrecorder/log_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    const std::string listing(reinterpret_cast<const char *>(data), size);
    if (!logArchiveListingOk(listing.data(), listing.size(), 20080310)) {
        return 0;
    }
    size_t at = 0;
    while (at < listing.size()) {
        size_t nl = listing.find('\n', at);
        if (nl == std::string::npos) {
            nl = listing.size();
        }
        const std::string line = listing.substr(at, nl - at);
        at = nl + 1;
        if (line.empty()) {
            continue;
        }
        const bool dotDotEnd = line.size() >= 3 && line.compare(line.size() - 3, 3, "/..") == 0;
        if ((line[0] != '-' && line[0] != 'd') || line.find("/../") != std::string::npos || dotDotEnd ||
            line.find(" 20080310") == std::string::npos) {
            abort();
        }
    }
    return 0;
}
