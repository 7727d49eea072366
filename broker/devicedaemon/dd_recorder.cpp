/*
 * Hands the broker's log buffers and items to the installed recorder, and builds the records that
 * say a device connection was lost or restored. The recorder's function table is shared state
 * behind a mutex; an enqueue call copies it, then calls the recorder with the mutex released.
 * Ownership follows the result: after 0 the caller must not touch what it passed, after a refusal
 * it still has to free it. A connection event is built on the stack, copied into a heap buffer,
 * enqueued, and freed here if refused.
 */
#include "broker/devicedaemon/dd_recorder.h"

#include <cstring>
#include <mutex>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

#define DD_LOG(level, ...) ZO_TRACE(bvpDeviceServerLinkSupport_level, level, __VA_ARGS__)

namespace {

std::mutex sinkMutex;
BvDdRecorderSink currentSink{};
bool haveSink = false;

// Working on a copy lets the recorder's functions run without the lock, so they may call
// bvDdSetRecorderSink without a deadlock. A call that already has its copy can still enter the old
// functions after a removal, so these must stay callable that long.
bool sinkCopy(BvDdRecorderSink *out)
{
    std::lock_guard<std::mutex> lock(sinkMutex);
    *out = currentSink;
    return haveSink;
}

constexpr const char *kRestored = "Connection to device is restored";
constexpr const char *kLost = "Connection to device is lost";
constexpr int kEmptyStrings = 7;

void put32le(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void put16le(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32be(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// One string of a record: its length's low byte, then the bytes.
void setStr(uint8_t **cursor, const void *source, size_t length)
{
    **cursor = static_cast<uint8_t>(length);
    memcpy(*cursor + 1, source, length & 0xFF);
    *cursor += 1 + (length & 0xFF);
}

} // namespace

void bvDdSetRecorderSink(const BvDdRecorderSink *sink)
{
    std::lock_guard<std::mutex> lock(sinkMutex);
    haveSink = sink != nullptr;
    currentSink = sink != nullptr ? *sink : BvDdRecorderSink{};
}

void bvDdFreeLogBuffer(PlugBuff *buffer)
{
    if (buffer != nullptr) {
        // The storage goes first, because releasing it needs the struct that bvFree then takes
        // away.
        netPlugReleaseBuff(buffer);
        bvFree(buffer);
    }
}

int bvDdQrmLogDataEnQueue(PlugBuff *buffer)
{
    BvDdRecorderSink s{};
    if (!sinkCopy(&s) || s.qrmEnqueue == nullptr) {
        bvDdFreeLogBuffer(buffer);
        return 0;
    }
    return s.qrmEnqueue(buffer);
}

int bvDdDbLogDataEnQueue(BvDdLogItem *item)
{
    BvDdRecorderSink s{};
    if (!sinkCopy(&s) || s.dbEnqueue == nullptr) {
        if (item != nullptr) {
            // The buffer is reached through the item, so it has to go before the item does.
            bvDdFreeLogBuffer(item->data);
            bvFree(item);
        }
        return 0;
    }
    return s.dbEnqueue(item);
}

int bvDdHviSyslogDataEnQueue(uint32_t domainId, uint32_t deviceId, uint32_t kind, PlugBuff *buffer)
{
    BvDdRecorderSink s{};
    if (!sinkCopy(&s) || s.hviEnqueue == nullptr) {
        bvDdFreeLogBuffer(buffer);
        return 0;
    }
    return s.hviEnqueue(domainId, deviceId, kind, buffer);
}

int bvDdDeleteHviDevParser(uint32_t domainId, uint32_t deviceId)
{
    BvDdRecorderSink s{};
    if (!sinkCopy(&s) || s.deleteHviDevParser == nullptr) {
        return 0;
    }
    return s.deleteHviDevParser(domainId, deviceId);
}

size_t bvDdBuildConnectionEvent(uint8_t *out, size_t size, uint32_t now, uint32_t domainId,
                                uint32_t deviceId, int lastVersion, bool restored)
{
    const char *text = restored ? kRestored : kLost;
    const size_t textLen = strlen(text) + 1;
    // The restored text has 32 characters and a nul, so the record is 44 + 14 + 1 + 33 = 92 bytes
    // and the batch 100; the lost text gives 88 and 96.
    const size_t recordLen = BV_DD_EVENT_CORE_LEN + kEmptyStrings * 2 + 1 + textLen;
    const size_t total = 8 + recordLen;
    if (out == nullptr || size < total) {
        return 0;
    }
    memset(out, 0, total);
    put32be(out, 1);
    put32be(out + 4, static_cast<uint32_t>(recordLen));
    uint8_t *core = out + 8;
    put32le(core + 0, now);
    // The mask keeps the version out of the domain's bits: domain 3 with version 0x7FFFF gives
    // 0xC0000 | 0x3FFFF = 0xFFFFF.
    put32le(core + 4, domainId << 18 | (static_cast<uint32_t>(lastVersion) & 0x3FFFF));
    const uint32_t sub = restored ? BV_DD_EVENT_RESTORED : BV_DD_EVENT_LOST;
    put32le(core + 8, BV_DD_EVENT_CATEGORY << 28 | sub);
    put32le(core + 24, domainId << 18);
    put16le(core + 28, static_cast<uint16_t>(deviceId));
    put16le(core + 36, 1);
    core[38] = BV_DD_EVENT_PROTOCOL;
    core[42] = BV_DD_EVENT_FLAGS;
    uint8_t *cursor = core + BV_DD_EVENT_CORE_LEN;
    static const uint8_t nul = 0;
    for (int i = 0; i < kEmptyStrings; i++) {
        // An empty string takes two bytes, a length of 1 and its nul, hence kEmptyStrings * 2 in
        // recordLen.
        setStr(&cursor, &nul, 1);
    }
    setStr(&cursor, text, textLen);
    return total;
}

int bvDdQueueConnectionEvent(uint32_t now, uint32_t domainId, uint32_t deviceId, int lastVersion,
                             bool restored)
{
    uint8_t bytes[160];
    const size_t n = bvDdBuildConnectionEvent(bytes, sizeof(bytes), now, domainId, deviceId, lastVersion,
                                              restored);
    auto *buf = static_cast<PlugBuff *>(bvCalloc(1, sizeof(PlugBuff)));
    // The tests run left to right, so a failed bvCalloc stops here before buf is used.
    if (n == 0 || buf == nullptr || !netPlugAllocBuff(buf, 128, n + 256) ||
        !netPlugAppendBuff(buf, bytes, n)) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to build the connection event record\n");
        bvDdFreeLogBuffer(buf);
        return -1;
    }
    if (bvDdQrmLogDataEnQueue(buf) != 0) {
        bvDdFreeLogBuffer(buf);
        return -1;
    }
    return 0;
}
