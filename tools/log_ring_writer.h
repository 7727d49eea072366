// The writing side of the recorder's shared-memory log ring, as the suite's
// profiler process plays it: a writer claims the empty slot (state 0) at
// putIndex by swapping its state to 2, moves putIndex past it, writes the
// record and marks the slot full (1). Claims are compare-and-swaps, so
// several writers, in one process or many, never share a slot; putIndex only
// tells them where to look. A slot another writer still has unfinished is
// stepped past: that writer may be stopped for any time and finishes it
// whenever it goes on, and a slot left by a writer that died goes back to
// the writers only once no writer has the ring attached.
// For tests and benchmarks; never linked into the server.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A 62-byte binary log record numbered seq (host order): timeGenerated seq,
// device domain and record id as given, family 1, and a miscStr filling the
// record to exactly 62 bytes.
void logRingMakeRecord(uint8_t *out, uint32_t seq, uint32_t domainId, uint32_t deviceId);

// Attaches the ring segment under key: it must exist and be the ring, of
// the ring's size and mode 0660, owned or made by this user or root. NULL
// on failure, with the reason in why (when given).
uint8_t *logRingWriterAttach(key_t key, char *why = nullptr, size_t whySize = 0);
void logRingWriterDetach(uint8_t *ring);

// Puts one record into slot index with the given final state (1 for a full
// slot; other values model a writer still at work), without moving putIndex.
void logRingWriterPutSlot(uint8_t *ring, uint32_t index, const uint8_t *record, uint32_t state);

// The longest time the recorder's reader stands still while it runs is the
// time it waits at an unfinished slot before skipping it (1 s); everywhere
// else it moves on every millisecond. A writer facing a full ring gives up
// only after the reader has stood still far longer than that.
enum : uint32_t { LOG_RING_WRITER_WAIT_MSECS = 10000 };

// Claims the next free slot for a record: its state becomes 2 and putIndex
// moves past it. Waits while the ring is full; gives up (-1) once the slot
// has stayed full and the reader has not moved (its getIndex and readCount
// unchanged) for waitMs. The slot's index otherwise.
int32_t logRingWriterClaim(uint8_t *ring, uint32_t waitMs);

// Writes count records (record i numbered firstSeq + i), each in a slot
// claimed as above, and paces them to ratePerSec (0: as fast as the ring
// takes them). The records written.
uint32_t logRingWriterRun(uint8_t *ring, uint32_t count, uint32_t firstSeq, uint32_t ratePerSec,
                          uint32_t waitMs);
