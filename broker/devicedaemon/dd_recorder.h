// The device daemon's way to the log recorder. The recorder lives in a
// later module: at start-up it installs its entry points here
// (bvDdSetRecorderSink); until then, and after it is removed, what the
// broker hands over is freed here, never leaked.
#pragma once

#include <cstdint>

#include "net/plug_buff.h"

// One item of the recorder's device-log queue, laid out as the recorder's
// own item; made with bvCalloc, data a bvMalloc'd plug buffer or NULL.
struct BvDdLogItem {
    uint16_t type;
    uint16_t deviceFamily;
    uint32_t domainId;
    uint32_t deviceId;
    PlugBuff *data;
};

struct BvDdRecorderSink {
    // 0 when queued (the queue owns what it was given), -1 when refused
    // (the caller keeps it).
    int (*qrmEnqueue)(PlugBuff *buffer);
    int (*dbEnqueue)(BvDdLogItem *item);
    int (*hviEnqueue)(uint32_t domainId, uint32_t deviceId, uint32_t kind, PlugBuff *buffer);
    int (*deleteHviDevParser)(uint32_t domainId, uint32_t deviceId);
};

// NULL removes the sink. The table is copied.
void bvDdSetRecorderSink(const BvDdRecorderSink *sink);

// A bvMalloc'd plug buffer of binary log records (u32 BE count, then u32 BE
// length and the record, per record): 0 when queued, or freed when no
// recorder is there; -1 when refused (the buffer stays the caller's).
int bvDdQrmLogDataEnQueue(PlugBuff *buffer);
// The same for a device-log item and its buffer.
int bvDdDbLogDataEnQueue(BvDdLogItem *item);
int bvDdHviSyslogDataEnQueue(uint32_t domainId, uint32_t deviceId, uint32_t kind, PlugBuff *buffer);
// 0 without a recorder (no parser to remove).
int bvDdDeleteHviDevParser(uint32_t domainId, uint32_t deviceId);

// A bvMalloc'd buffer and its storage go.
void bvDdFreeLogBuffer(PlugBuff *buffer);

// ---- connection-event records ----

enum : uint32_t {
    BV_DD_EVENT_CATEGORY = 4,
    BV_DD_EVENT_RESTORED = 26,
    BV_DD_EVENT_LOST = 27,
    BV_DD_EVENT_PROTOCOL = 255,
    BV_DD_EVENT_FLAGS = 0x04,
    BV_DD_EVENT_CORE_LEN = 44,
};

// Writes one connection-event record batch (count 1, length, record) into
// out; its length, or 0 when it does not fit. Core fields in the log
// database's (little-endian) order, batch words big-endian.
size_t bvDdBuildConnectionEvent(uint8_t *out, size_t size, uint32_t now, uint32_t domainId,
                                uint32_t deviceId, int lastVersion, bool restored);
// Builds the batch into a new plug buffer and queues it; a refused buffer
// is dropped. 0, or -1.
int bvDdQueueConnectionEvent(uint32_t now, uint32_t domainId, uint32_t deviceId, int lastVersion,
                             bool restored);
