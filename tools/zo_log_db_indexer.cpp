/*
 * Builds the field index of one stored day and writes it out chunk by chunk. The entry point opens
 * the day, sets up an index context and finds where the chunks already written end; the helper
 * then reads each further record, adds its field keys to the context's in-memory day index and has
 * full chunks written. Both work on the same context, so the day index must be built before the
 * first record is added.
 */
#include "tools/zo_log_db_indexer.h"

#include <algorithm>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "logdb/bv_log_db_day.h"
#include "logdb/bv_log_db_day_query.h"
#include "logdb/zo_log_db.h"
#include "logdb/zo_log_db_day_index.h"

#define IXR_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

namespace
{

// Adds records from up to, but not including, to. On failure *indexed still counts the records
// added before it, even those whose chunk was not written.
int indexRange(ZoIndexContext *ctx, BvLogDbDay *day, uint32_t from, uint32_t to,
               uint32_t *indexed)
{
    ZoLogDbDayIndex *set = ctx->dayIndex;
    BvLogDbSegRefs refs;
    bvLogDbSegRefsInit(&refs);
    int rc = 0;
    uint32_t chunk = from >> ZO_LOGDB_CHUNK_SHIFT;
    for (uint32_t r = from; r < to && rc == 0; r++) {
        // The finished chunk must be on disk before the index starts the next one. This runs
        // before the fetch, so a bad record at a boundary still moves the chunk on.
        if ((r >> ZO_LOGDB_CHUNK_SHIFT) != chunk) {
            ZoLogDbDayChunkStats st;
            if (zoWriteChunkToDisk(ctx, &st) != 0 || zoLogDbDayIndexStartChunk(set) != 0) {
                rc = -1;
                break;
            }
            chunk = r >> ZO_LOGDB_CHUNK_SHIFT;
        }
        BvLogDbLog log;
        const int f = getLog(day, r, &log, &refs, BV_LOG_DB_FETCH_CORE_ADDR);
        if (f == BV_LOG_DB_FETCH_BAD_RECORD) {
            continue;
        }
        if (f != BV_LOG_DB_FETCH_OK || zoLogDbDayIndexAddRecord(set, r) != 0) {
            rc = -1;
            break;
        }
        for (int field = 0; field < ZO_LOGDB_DAY_INDEX_FIELDS && rc == 0; field++) {
            uint8_t key[BV_LOG_DB_FIELD_KEY_MAX];
            uint32_t len = 0;
            // A field that yields no key is skipped; only a failure to store a key ends the run.
            if (bvLogDbLogFieldKey(&log, field, key, &len) == 0 &&
                logIndexField(set, field, key, len, r) != 0) {
                rc = -1;
            }
        }
        *indexed += rc == 0 ? 1 : 0;
    }
    // The segment references are shared by all fetches, and both the normal end and the breaks
    // reach this release.
    bvLogDbSegRefsRelease(&refs);
    if (rc == 0) {
        ZoLogDbDayChunkStats st;
        rc = zoWriteChunkToDisk(ctx, &st);
    }
    return rc;
}

} // namespace

int zoLogDbIndexerIndexDay(ZoLogDb *db, ZoDayId dayId, uint32_t limit, uint32_t *indexed)
{
    *indexed = 0;
    const char *logDir = zoLogDbGetLogDir(db);
    if (logDir == nullptr) {
        return -1;
    }
    BvLogDbDay *day = bvLogDbDayConstruct(logDir, dayId);
    if (day == nullptr) {
        return -1;
    }
    uint32_t numLogs = 0;
    int rc = zoLogDbDayOpenMmaps(day) == 0 && bvLogDbDayGetNumLogs(day, &numLogs) == 0 ? 0 : -1;
    ZoIndexContext *ctx = rc == 0 ? zoBuildIndexContext(db) : nullptr;
    if (ctx == nullptr || zoBuildDayIndex(ctx, nullptr, dayId, dayId) != 0) {
        rc = -1;
    }
    if (rc == 0) {
        // Chunk count times chunk size gives the first record number past the written chunks; if
        // that is not below to, nothing is written and the result is 0.
        const uint32_t from = ctx->dayIndex->chunkCount << ZO_LOGDB_CHUNK_SHIFT;
        const uint32_t to = std::min(numLogs, limit);
        if (from < to) {
            rc = indexRange(ctx, day, from, to, indexed);
        }
        IXR_TRACE(4, "indexed %u records of day %u\n", *indexed, dayId);
    }
    zoDestroyIndexContext(ctx);
    bvLogDbDayDestruct(day);
    return rc;
}
