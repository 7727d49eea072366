// Reassembly of chunked device log messages (db items of type 4): a device
// whose batch of records is too large for one device-protocol message sends
// it in chunks, which the reader thread collects in "kxpLogMsgHash" until
// the message is complete and then records as one batch. Reader thread only.
//
// Unfinished messages are bounded per device (the oldest is dropped) and in
// their bytes over all devices, and expire when no chunk came for a while,
// so that devices cannot pin memory. When the byte bound is reached, it is
// shared evenly among the devices with unfinished messages: a device above
// its share loses its oldest ones, so that every device finds room; a new
// message that still does not fit is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/containers/zo_hash.h"

enum : uint32_t {
    KXP_CHUNK_HEADER_LEN = 20,
    KXP_KEY_LEN = 12,
    // The largest message a device sends in chunks.
    KXP_MAX_TOTAL_SIZE = 16u * 1024 * 1024,
    KXP_MAX_PENDING_PER_DEVICE = 16,
    KXP_PENDING_TIMEOUT_SECS = 300,
};

// Buffer bytes all unfinished messages may hold together.
inline constexpr size_t KXP_MAX_PENDING_BYTES = size_t{256} * 1024 * 1024;

struct KxpLogData {
    uint32_t received;  // bytes so far, the next expected byteOffset
    uint32_t totalSize;
    uint32_t lastChunkTime; // the recorder's clock at the latest chunk
    uint8_t *buffer;    // totalSize + 4 bytes
    uint8_t *message;   // the first 4-aligned address in buffer
};

int cleanupKxpMsgHash(ZoHash *hash, ZoHashElement *element);
void kxpLogMsgHashFree(void *key, void *value);
void kxpLogDataFree(KxpLogData *data);
// Drops every unfinished message whose last chunk is older than the
// time-out at now; the number dropped.
uint32_t kxpLogMsgHashExpire(ZoHash *hash, uint32_t now);
// Buffer bytes the unfinished messages hold now.
size_t kxpLogPendingBytes(void);
