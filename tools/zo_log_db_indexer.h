// A stand-in for the suite's log walker: builds a stored day's field
// indexes through the index writer, the way the walker feeds it. Used by
// tests, benchmarks and the kvx-logdb-indexer command; the server itself
// never indexes.
#pragma once

#include <cstdint>

#include "foundation/sys/zo_time.h"

struct ZoLogDb;

// Indexes the records of the day not indexed yet, below limit (all with
// 0xFFFFFFFF), a chunk at a time. A chunk is written when the next record
// belongs to the next chunk and after the last record, so records appended
// later to a written chunk stay unindexed (queries scan them). Bad records
// are left out. 0 with *indexed set to the records added, or -1.
int zoLogDbIndexerIndexDay(ZoLogDb *db, ZoDayId dayId, uint32_t limit, uint32_t *indexed);
