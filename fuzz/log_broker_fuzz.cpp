// Device-side messages into the log broker as its thread handles them:
// inits, KXP log frames and channel-2 messages, on four sessions through
// one context. The sessions are not live commands, so every write to the
// device side is refused. No crash, no read outside a message, and every
// item the recorder gets is well formed (connection items without data,
// log records with it); the leak checker sees anything not handed over.
//
// Input: records of [flags][length, 2 bytes big-endian][message bytes].
// Flags bits 0-1 choose the session the message arrives on.
#include <cstdint>

#include "broker/devicedaemon/dd_log_broker.h"
#include "broker/devicedaemon/dd_recorder.h"
#include "foundation/base/memory.h"
#include "fuzz/broker_fuzz_support.h"
#include "fuzz/fuzz_records.h"

namespace {

int takeItem(BvDdLogItem *item)
{
    fuzzCheck(item != nullptr && item->type >= 1 && item->type <= 4);
    const bool records = item->type == 3 || item->type == 4;
    fuzzCheck(records == (item->data != nullptr));
    if (item->data != nullptr) {
        fuzzCheck(item->data->dataEnd >= item->data->dataStart);
    }
    bvDdFreeLogBuffer(item->data);
    bvFree(item);
    return 0;
}

int takeFragment(uint32_t, uint32_t, uint32_t kind, PlugBuff *buffer)
{
    fuzzCheck(kind == 4 && buffer != nullptr && buffer->dataEnd > buffer->dataStart);
    bvDdFreeLogBuffer(buffer);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        fuzzBrokerStartup();
        BvDdRecorderSink sink{};
        sink.dbEnqueue = takeItem;
        sink.hviEnqueue = takeFragment;
        bvDdSetRecorderSink(&sink);
        return true;
    }();
    (void)ready;

    BvDdBvpServer *c = bvDdBvpServerConstruct(nullptr, 2);
    if (c == nullptr) {
        return 0;
    }
    // Not live commands: the sync layer refuses every call on them.
    SyncCmd sessions[4]{};
    void *opaque[4] = {reinterpret_cast<void *>(1), reinterpret_cast<void *>(1), reinterpret_cast<void *>(1),
                       reinterpret_cast<void *>(1)};
    fuzzEachRecord(data, size, [&](uint8_t flags, size_t, PlugBuff &buf) {
        // The broker takes the message and frees it.
        auto *message = static_cast<PlugBuff *>(bvCalloc(1, sizeof(PlugBuff)));
        if (message == nullptr) {
            return;
        }
        *message = buf;
        buf = PlugBuff{};
        const int s = flags & 3;
        devicedaemon::processMessageLogBuffer(c, &sessions[s], &opaque[s], message);
    });
    devicedaemon::bvDdLogSessionsClear();
    bvDdBvpServerDestruct(c);
    return 0;
}
