// Command plug: arbitrary data units from a transport become command lines
// on the debug console (without the commands that end the process or read
// files). Units are cut from the input at 0xFF bytes; every other unit ends
// exactly at the end of its block, so the line must be copied before it is
// ended. Every unit must be answered, and the last piece must be the
// console's current prompt.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/memory.h"
#include "fuzz/fuzz_support.h"
#include "mechs/debug_console.h"
#include "net/net_plug.h"
#include "net/net_plug_service.h"
#include "net/plug_buff.h"
#include "server/cmd_plug.h"

namespace {

struct Transport {
    NetPlug *own = nullptr;
    std::vector<std::string> pieces;
    bool gone = false;
};

int transportData(void *opaque, PlugBuff *buf)
{
    auto *t = static_cast<Transport *>(opaque);
    t->pieces.emplace_back(reinterpret_cast<const char *>(buf->dataStart), plugBuffDataLength(buf));
    return NETPLUG_SEND_OK;
}

void transportDisconnect(void *opaque, uint8_t)
{
    static_cast<Transport *>(opaque)->gone = true;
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
    zoDebugCmdDelete("quit");
    zoDebugCmdDelete("include");
    zoDebugCmdDelete("exec");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUp();
    static const uint32_t serviceId = netPlugServiceRegister("cmdPlugFuzzLower", 0, nullptr);
    Transport t;
    t.own = netPlugConstruct(&t, serviceId, NETPLUG_ROLE_UPPER);
    netPlugAttachCallbacks(t.own, &t, transportData, nullptr, transportDisconnect, nullptr,
                           nullptr);
    netPlugForceState(t.own, NETPLUG_STATE_DATA);
    netPlugForceState(t.own->peer, NETPLUG_STATE_DATA);
    NetPlug *top = cmdPlugConstruct(t.own->peer);
    if (top == nullptr || cmdPlugConfigureCmdTable(top, zoDebugConsoleGetCmdTable(), "f>") != 0) {
        abort();
    }
    std::string prompt = "f>";
    size_t start = 0;
    int unit = 0;
    while (start <= size && !t.gone) {
        const uint8_t *end =
            start < size ? static_cast<const uint8_t *>(memchr(data + start, 0xFF, size - start))
                         : nullptr;
        const size_t length = end != nullptr ? static_cast<size_t>(end - data) - start : size - start;
        const size_t tail = unit++ % 2 == 0 || length == 0 ? 1 : 0;
        PlugBuff b{};
        if (netPlugAllocBuff(&b, 0, length + tail) == 0 ||
            (length > 0 && netPlugAppendBuff(&b, data + start, length) == 0)) {
            abort();
        }
        t.pieces.clear();
        if (netPlugSendData(t.own, &b) != NETPLUG_SEND_OK || t.pieces.empty()) {
            abort();
        }
        // The model of "setprompt": exactly one word, cut to 64 characters.
        std::string line(reinterpret_cast<const char *>(data + start), length);
        line = line.substr(0, line.find('\0'));
        std::vector<std::string> words;
        size_t i = 0;
        while (line.size() <= 2048 && i < line.size()) {
            while (i < line.size() && strchr(" \t\n", line[i]) != nullptr) {
                i++;
            }
            const size_t w = i;
            while (i < line.size() && strchr(" \t\n", line[i]) == nullptr) {
                i++;
            }
            if (i > w) {
                words.push_back(line.substr(w, i - w));
            }
        }
        if (words.size() == 2 && words[0] == "setprompt") {
            prompt = words[1].substr(0, CMD_PLUG_PROMPT_MAX);
        }
        if (t.pieces.back() != prompt) {
            abort();
        }
        netPlugReleaseBuff(&b);
        if (end == nullptr) {
            break;
        }
        start += length + 1;
    }
    if (!t.gone) {
        netPlugDisconnect(t.own, NETPLUG_CAUSE_NORMAL);
    }
    return 0;
}
