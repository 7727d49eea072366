// The writing side of the recorder's shared-memory log ring, as the suite's
// profiler process plays it: records go into the slot at putIndex once that
// slot is empty (state 0), marked 2 while being written and 1 when full.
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

// Writes count records (record i numbered firstSeq + i) at putIndex,
// waiting up to waitMs for each slot to empty, and paces them to
// ratePerSec (0: as fast as the ring takes them). The records written.
uint32_t logRingWriterRun(uint8_t *ring, uint32_t count, uint32_t firstSeq, uint32_t ratePerSec,
                          uint32_t waitMs);
