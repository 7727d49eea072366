// Console lines: arbitrary bytes are split into words, checked against a
// plain model of the splitter, and run on the debug console with the
// statistics console (without the commands that end the process or read
// files).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/printer.h"
#include "fuzz/fuzz_support.h"
#include "mechs/cmd_table.h"
#include "mechs/debug_console.h"
#include "mechs/stat_console.h"
#include "mechs/zo_stat.h"

namespace {

int discard(ZoDebugResponse *)
{
    return 0;
}

void setUp()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    fuzzQuietPrinter();
    zoDebugConsoleConstruct();
    // The statistics console too, without its pause after every line.
    zoStatisticsSetLinePause(0);
    zoStatisticsStartup();
    zoDebugCmdDelete("quit");
    zoDebugCmdDelete("include");
}

bool isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// The words of a line, or an empty result with ok false when it is refused.
std::vector<std::string> modelSplit(const std::string &line, bool *ok)
{
    std::vector<std::string> words;
    *ok = false;
    if (line.size() > ZO_CMD_MAX_LINE) {
        return words;
    }
    std::string word;
    for (char c : line + ' ') {
        if (!isSeparator(c)) {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    *ok = words.size() <= ZO_CMD_MAX_WORDS;
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUp();
    std::vector<char> buffer(size + 1, '\0');
    if (size > 0) {
        memcpy(buffer.data(), data, size);
    }
    const std::string line(buffer.data());  // up to the first NUL

    bool expectedOk = false;
    const std::vector<std::string> expected = modelSplit(line, &expectedOk);
    char *words[ZO_CMD_MAX_WORDS];
    int count = -1;
    std::vector<char> split(buffer);
    int result = zoStringChopWords(split.data(), ZO_CMD_MAX_WORDS, words, &count);
    if ((result == 0) != expectedOk) {
        abort();
    }
    if (result == 0) {
        if (count != static_cast<int>(expected.size())) {
            abort();
        }
        for (int i = 0; i < count; i++) {
            if (expected[static_cast<size_t>(i)] != words[i]) {
                abort();
            }
        }
    }

    char out[256];
    ZoDebugResponse response{discard, nullptr, sizeof(out), out};
    std::vector<char> run(buffer);
    zoDebugCmdProcessLine(run.data(), 1, &response);
    // Lines may raise the trace levels; keep the next input's output quiet.
    zoPrinterParseVars("warn");
    return 0;
}
