// The syslog stream of one device: the input is cut into chunks at each
// 0xFF byte (never part of UTF-8 text), and every chunk goes through the
// device's parser as an exactly sized buffer; a 0xFE byte feeds the chunk
// before it again, 64 times, so that short inputs make long streams. The
// held-input bound is set low, so that such streams pass it; what expat
// holds must stay within a few times the bound. Each message that reaches
// the recorder callback has its fields read in full.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "logrecorder/hvi_syslog_parser.h"

namespace
{

constexpr uint32_t bound = 4096;
// expat's own tables and the element stack beside the held input and the
// buffer it grows by doubling.
constexpr size_t expatCeiling = 256 * 1024 + 8 * size_t(bound);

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

void feedChunk(const uint8_t *from, const uint8_t *to)
{
    std::vector<char> chunk(from, to);
    devDaemonHviLogMsgHandler(1, 2, 7, chunk.data(), uint32_t(chunk.size()));
    if (hviSyslogParserExpatBytes() > expatCeiling) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    static const bool ready = [] {
        initHviSyslogParser();
        attachRecorderCallback(readAll);
        hviSyslogParserSetInputBound(bound);
        return true;
    }();
    (void)ready;
    size_t start = 0;
    size_t lastFrom = 0;
    size_t lastTo = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i < size && data[i] == 0xFE) {
            for (int k = 0; k < 64; k++) {
                feedChunk(data + lastFrom, data + lastTo);
            }
            start = i + 1;
        } else if (i == size || data[i] == 0xFF) {
            feedChunk(data + start, data + i);
            lastFrom = start;
            lastTo = i;
            start = i + 1;
        }
    }
    // Every input starts a fresh stream.
    zoCleanUpParserMap(1, 2, 7);
    return 0;
}
