// The syslog stream of one device: the input is cut into chunks at each
// 0xFF byte (never part of UTF-8 text), and every chunk goes through the
// device's parser as an exactly sized buffer. Each message that reaches the
// recorder callback has its fields read in full.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "logrecorder/hvi_syslog_parser.h"

namespace
{

size_t touched;

int readAll(HviSyslogMsg *m, const HviDeviceIdentity *)
{
    const char *texts[] = {m->hostname, m->appName, m->procId, m->msgId, m->structuredData};
    const uint32_t lengths[] = {m->hostnameLength, m->appNameLength, m->procIdLength,
                                m->msgIdLength, m->structuredDataLength};
    for (int i = 0; i < 5; i++) {
        if (texts[i] == nullptr || strlen(texts[i]) + 1 != lengths[i]) {
            abort();
        }
    }
    if (m->msg == nullptr || strlen(m->msg) != m->msgLength) {
        abort();
    }
    touched += m->msgLength;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    static const bool ready = [] {
        initHviSyslogParser();
        attachRecorderCallback(readAll);
        return true;
    }();
    (void)ready;
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i == size || data[i] == 0xFF) {
            std::vector<char> chunk(data + start, data + i);
            devDaemonHviLogMsgHandler(1, 2, 7, chunk.data(), uint32_t(chunk.size()));
            start = i + 1;
        }
    }
    // Every input starts a fresh stream.
    zoCleanUpParserMap(1, 2, 7);
    return 0;
}
