// The shared-memory log ring: a System V segment of 1024 slots of 68 bytes
// behind a 20-byte header, filled by another process on this host with
// 62-byte binary log records and emptied by the recorder's thread
// "handleProfLogThread", which queues each record on the pf queue.
//
// All words are 32-bit host order. A slot's state hands it over: the
// writer fills the record and then stores 1 (release); the recorder loads
// the state (acquire), copies and zeroes the record and then stores 0
// (release). Any other state means the writer is still at work: the reader
// waits on such a slot as on an empty one, and skips it once it has stayed
// so for LOG_RING_STUCK_SLOT_MSECS; a skipped slot is stepped over without a
// second wait until it is finished, and read then.
//
// Only the slot's own writer ever finishes an unfinished slot, and a writer
// stopped (not dead) in the middle of one may go on at any time, so no
// clock can tell that it never will. The reader gives such a slot back to
// the writers (state 0) only when no process but the recorder has the
// segment attached: then no writer is left that could still write into it.
//
// The segment is trusted only when it is exactly the ring's size, has mode
// 0660 and belongs to (or was created by) this process's user or the
// configured writer's; otherwise start-up goes on without the ring.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "foundation/sys/zo_thread.h"

enum : uint32_t {
    LOG_RING_KEY = 0xABBAABBA,
    LOG_RING_SLOTS = 1024,
    LOG_RING_HEADER_LEN = 20,
    LOG_RING_SLOT_LEN = 68,
    LOG_RING_RECORD_LEN = 62,
    LOG_RING_SIZE = LOG_RING_HEADER_LEN + LOG_RING_SLOTS * LOG_RING_SLOT_LEN, // 69,652
    LOG_RING_MODE = 0660,
    // Header words.
    LOG_RING_OFF_WRITE_COUNT = 0,
    LOG_RING_OFF_READ_COUNT = 4,
    LOG_RING_OFF_INITIALIZED = 8,
    LOG_RING_OFF_GET_INDEX = 12,
    LOG_RING_OFF_PUT_INDEX = 16,
    // Within a slot.
    LOG_RING_SLOT_OFF_STATE = 0,
    LOG_RING_SLOT_OFF_RECORD = 4,
    LOG_RING_SLOT_EMPTY = 0,
    LOG_RING_SLOT_FULL = 1,
    // A slot the writer leaves unfinished this long is skipped.
    LOG_RING_STUCK_SLOT_MSECS = 1000,
};
static_assert(LOG_RING_SIZE == 69652);

extern int logRecorder_shm_id;
extern std::atomic<uint8_t *> logRecorder_shared_stuff;
extern ZoThread *logRecorderProfilerLogThread;

// The key of the segment (LOG_RING_KEY unless tests set another).
void logRecorderSetRingKey(key_t key);
key_t logRecorderRingKey(void);
// A further user besides our own whose segment is accepted (the writing
// process's); (uid_t)-1 for none.
void logRecorderSetRingWriterUid(uid_t uid);
// How long a slot may stay unfinished before the reader skips it
// (LOG_RING_STUCK_SLOT_MSECS unless tests set another).
void logRecorderSetRingStuckSlotMsecs(uint32_t msecs);

int logRecorderSetupSharedMem(void);
int logRecorderReleaseSharedMem(void);
int logRecorderReadFromSharedMem(void);

ZoThread *handleProfLogThreadConstruct(void);
void handleProfLogThreadFunction(ZoThread *thread, void *unused);
void handleProfLogDestructThreads(ZoThread *thread);
// 1 while the ring thread's body runs.
uint32_t handleProfLogThreadRunning(void);

// A 32-bit word of the ring, shared with the other process.
inline std::atomic_ref<uint32_t> logRingWord(uint8_t *ring, uint32_t offset)
{
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(ring + offset));
}
inline uint8_t *logRingSlot(uint8_t *ring, uint32_t index)
{
    return ring + LOG_RING_HEADER_LEN + index * LOG_RING_SLOT_LEN;
}
