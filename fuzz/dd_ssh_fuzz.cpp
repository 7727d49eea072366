// SSH channel messages from the device side and the database proxies' set
// text, into the device daemon's broker as its thread handles them, through
// one context holding two SSH devices and one BVP device. No peer is
// reachable: every command is a stand-in the sync layer refuses, so writes
// fail and answers are built but not sent. No crash, no read outside a
// buffer, the channel tables stay within their bounds, a device's own
// command never becomes a channel's, and every device answer makes a
// "sendRpc" response that renders and reads back as the same text.
//
// Input: records of [flags][length, 2 bytes big-endian][bytes].
// Flags bit 0: proxy set text (else a channel message); bits 1-2: the
// command it comes on (none, two channel stand-ins, the first device's
// own). Each command keeps its opaque as the sync layer would: the first
// device's own command its record, a stand-in the constructor's mark 1
// until a channel adopts it, and again once no channel holds it (a new
// session in its place).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "broker/device_broker_internal.h"
#include "broker/devicedaemon/dd_ssh_internal.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "fuzz/broker_fuzz_support.h"
#include "fuzz/fuzz_records.h"
#include "fuzz/fuzz_support.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/set_text_writer.h"

namespace {

using namespace devicedaemon;

// What the proxy reads back as rpcData for a device's text: the text up to
// its first NUL, one space after a final backslash, control bytes other
// than tab, line feed and carriage return (and DEL) as '_' (the set
// library's rule for names), each double quote escaped (a backslash
// already before it standing for the escape).
std::string expectedRpc(const uint8_t *data, size_t length)
{
    std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), length));
    if (!text.empty() && text.back() == '\\') {
        text.push_back(' ');
    }
    for (char &ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= 0x01 && b <= 0x1F && b != 0x09 && b != 0x0A && b != 0x0D) || b == 0x7F) {
            ch = '_';
        }
    }
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
            continue;
        }
        if (text[i] == '"') {
            out += "\\\"";
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void checkRpcRoundTrip(const uint8_t *data, size_t length)
{
    ZoSet *set = sshRpcResponseSet(1, 5, 10, reinterpret_cast<const char *>(data), length, true);
    fuzzCheck(set != nullptr);
    char *text = nullptr;
    fuzzCheck(zoSetToStr(set, &text) == 0 && text != nullptr);
    zoSetDestruct(set);
    ZoSet *back = zoSetFromBuf(text, 0, 0, 0, nullptr);
    bvFree(text);
    fuzzCheck(back != nullptr && zoSetGet(back, "rpcData") != nullptr);
    const char *rpc = zoSetGetName(back, "rpcData");
    fuzzCheck(expectedRpc(data, length) == (rpc != nullptr ? rpc : ""));
    zoSetDestruct(back);
}

BvDdSession *sshDevice(BvDdBvpServer *c, uint32_t domainId, uint32_t deviceId, SyncCmd *cmd, uint32_t kind)
{
    BvDdSession *r = bvDdSessionConstruct();
    if (r == nullptr) {
        return nullptr;
    }
    r->domainId = domainId;
    r->deviceId = deviceId;
    r->kind = kind;
    r->cmd = cmd;
    r->use8859Proxy = 1;
    r->channelTable = kind == 2 ? sshNewChannelTable() : nullptr;
    addDevSession(c, &r);
    return r;
}

// The table within its bounds; holds adds up how often each stand-in is a
// channel's command.
void checkTable(BvDdSession *r, SyncCmd *fakes, int *holds)
{
    auto *t = static_cast<BvDdChannelTable *>(r->channelTable);
    fuzzCheck(t != nullptr);
    fuzzCheck(t->nextHint >= BV_DD_CHANNEL_FIRST && t->nextHint <= BV_DD_CHANNEL_LAST);
    for (uint32_t i = 0; i < BV_DD_CHANNEL_COUNT; i++) {
        fuzzCheck(t->channels[i].state <= BV_DD_CHANNEL_CLOSE_REQUESTED);
        fuzzCheck(t->inUse[i] <= 1);
        SyncCmd *cmd = t->channels[i].command;
        // Never the device's own command (stand-in 0).
        fuzzCheck(cmd == nullptr || cmd == fakes + 1 || cmd == fakes + 2);
        if (cmd != nullptr) {
            holds[cmd - fakes]++;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        fuzzQuietPrinter();
        globalPrinterLevel = 0;
        bvpDeviceServerLinkSupport_level = 0;
        return true;
    }();
    (void)ready;

    BvDdBvpServer *c = bvDdBvpServerConstruct(fuzzCsp(), 1);
    if (c == nullptr) {
        return 0;
    }
    // Not live commands: the sync layer refuses every call on them. The
    // first is the first device's own.
    SyncCmd fakes[3]{};
    BvDdSession *first = sshDevice(c, 1, 5, &fakes[0], 2);
    BvDdSession *second = sshDevice(c, 2, 6, nullptr, 2);
    sshDevice(c, 1, 7, nullptr, 0);
    if (first == nullptr || second == nullptr) {
        bvDdBvpServerDestruct(c);
        return 0;
    }
    void *const fresh = reinterpret_cast<void *>(1);
    SyncCmd *commands[] = {nullptr, &fakes[1], &fakes[2], &fakes[0]};
    void *opaques[] = {nullptr, fresh, fresh, first};
    size_t at = 0;
    uint8_t flags = 0;
    size_t length = 0;
    PlugBuff buf{};
    while (fuzzNextRecord(data, size, at, flags, length, buf)) {
        const int which = flags >> 1 & 3;
        SyncCmd *cmd = commands[which];
        if (flags & 1) {
            processDevBrokerProxyMessageFrom(c, cmd, &buf);
        } else {
            processMessageFromDevice(c, cmd, &buf, &opaques[which]);
            if (length >= 4) {
                checkRpcRoundTrip(buf.dataStart + 4, length - 4);
            }
        }
        netPlugReleaseBuff(&buf);
        fuzzCheck(first->cmd == &fakes[0] && opaques[3] == first);
        int holds[3] = {0, 0, 0};
        checkTable(first, fakes, holds);
        checkTable(second, fakes, holds);
        for (int i = 1; i <= 2; i++) {
            // One channel at most per session, and only of its own device.
            fuzzCheck(holds[i] <= 1);
            if (holds[i] == 0) {
                opaques[i] = fresh;
            } else {
                fuzzCheck(opaques[i] == first || opaques[i] == second);
            }
        }
        fuzzCheck(findDevSession(c, 5, 1) == first && findDevSession(c, 6, 2) == second);
    }
    bvDdBvpServerDestruct(c);
    return 0;
}
