// The syslog stream of one device: the input is cut into chunks at each
// 0xFF byte (never part of UTF-8 text), and every chunk goes through the
// device's parser as an exactly sized buffer; a 0xFE byte feeds the chunk
// before it again, 64 times, so that short inputs make long streams. Each
// 0xFD byte of a chunk becomes a name piece of six letters that differs for
// every chunk fed, so that replays bring new element, attribute and prefix
// names, as a device can. The held-input and memory bounds are set low, so
// that such streams pass them; what expat holds for the device must never
// pass its memory bound. Each message that reaches the recorder callback has
// its fields read in full.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "logrecorder/hvi_syslog_parser.h"

namespace
{

constexpr uint32_t bound = 4096;
// Some times what a fresh parser holds; passed in a few dozen new names.
constexpr uint32_t memoryBound = 64 * 1024;

size_t touched;
// Chunks fed since the input began: the number the name pieces spell.
uint32_t fedChunks;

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
    char piece[6];
    for (uint32_t k = 0, n = fedChunks++; k < sizeof piece; k++, n /= 26) {
        piece[k] = char('a' + n % 26);
    }
    std::vector<char> chunk;
    chunk.reserve(size_t(to - from));
    for (const uint8_t *p = from; p < to; p++) {
        if (*p == 0xFD) {
            chunk.insert(chunk.end(), piece, piece + sizeof piece);
        } else {
            chunk.push_back(char(*p));
        }
    }
    chunk.shrink_to_fit();
    devDaemonHviLogMsgHandler(1, 2, 7, chunk.data(), uint32_t(chunk.size()));
    if (hviSyslogParserExpatBytesOf(1, 2, 7) > memoryBound ||
        hviSyslogParserExpatBytes() > memoryBound) {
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
        hviSyslogParserSetMemoryBound(memoryBound);
        return true;
    }();
    (void)ready;
    fedChunks = 0;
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
