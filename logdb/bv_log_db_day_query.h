// One query over one day: the records between the query's start and stop
// positions, walked forwards or backwards, tested against the query's
// constraints and handed to a callback until it says stop.
//
// With an index plan and index files the walk visits only the record-id
// ranges the plan yields, chunk by chunk, and scans directly whatever the
// index does not cover (records appended since the last indexing, a chunk
// that cannot be read). Every candidate is tested against all constraints,
// so the indexed and the scanned walk hand over the same records.
#pragma once

#include <cstdint>

#include "foundation/containers/zo_vector.h"
#include "logdb/bv_log_db_day.h"
#include "logdb/zo_log_db_query.h"

// 0 stops the query; anything else goes on.
using BvLogDbQueryFn = int (*)(BvLogDbQueryHolder *holder, BvLogDbLog *log, void *user);

enum : int {
    BV_LOG_DB_TIME_AT_OR_AFTER = 0,
    BV_LOG_DB_TIME_AT_OR_BEFORE = 1,
};

// 1 when the log meets every constraint of the vector (of ZoLogDbConstraint).
int bvLogDbDayTestLog(const BvLogDbLog *log, ZoVector *constraints);
// The key a day's field index file holds for a stored log (field numbers
// of the day index set). 0 with the key, 1 when the log has no key for the
// field (its record test can never pass such a constraint through the
// index: IPv6 logs for the IPv4 fields and back, policy ids not set), -1
// for an unknown field. key has room for BV_LOG_DB_FIELD_KEY_MAX bytes.
enum { BV_LOG_DB_FIELD_KEY_MAX = 48 };
int bvLogDbLogFieldKey(const BvLogDbLog *log, int field, uint8_t *key, uint32_t *keyLen);
int bvLogDbDayQueryWithCallback(BvLogDbDay *day, ZoLogDbQuery *query, BvLogDbQueryFn fn,
                                void *user, int *lastResult);
int bvLogDbDaySearchTimestamp(BvLogDbDay *day, uint32_t count, uint32_t time, uint32_t *recordId,
                              int mode);
