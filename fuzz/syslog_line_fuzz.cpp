// One syslog line as the stream parser collects it: the first byte chooses
// whether a priority was seen, the rest is the line. The fields must lie in
// the scratch buffer, which is exactly as large as the parser promises to
// need.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "logrecorder/hvi_syslog_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    if (size == 0 || size > 70000) {
        return 0;
    }
    const int hasPriority = data[0] & 1;
    // The collected text never holds a NUL: the XML parser has none to give.
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    HviSyslogMsg m{};
    m.data = text.data();
    m.dataLength = uint32_t(strlen(text.data()));
    std::vector<char> scratch(size_t(m.dataLength) + 1);
    if (zoParseTheSyslogMsg(&m, scratch.data(), scratch.size(), hasPriority) != 0) {
        return 0;
    }
    const char *lo = scratch.data();
    const char *hi = scratch.data() + scratch.size();
    const char *fields[] = {m.hostname, m.appName, m.procId, m.msgId, m.structuredData, m.msg};
    for (const char *f : fields) {
        if (f < lo || f >= hi || f + strlen(f) >= hi) {
            abort();
        }
    }
    return 0;
}
