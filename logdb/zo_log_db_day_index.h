// The index set of one log day: the day's fourteen field index files and its
// master file "masterChunk.index", which is the commit record of the index
// batches written so far.
//
// Record ids of a day fall into chunks of 262,144 ids (chunk n holds the ids
// whose value >> 18 is n). The suite's log walker builds the field files a
// chunk at a time and appends one 20-byte descriptor per chunk to the master
// file after all field chunks are on disk; readers only look at chunks the
// master file counts, so a batch that died half-way is invisible to them and
// is cut off again the next time the set is opened for writing.
//
// Master file layout, little-endian 32-bit words:
//   0   header      {file type 16, version 5202002, 0x01020304, day id}
//   16  statistics  {records, lowest id, highest id, chunks, 262144}
//   36  descriptors {own offset, chunk number, records, lowest, highest},
//       descriptor n at 36 + 20 n; the file ends after the last one.
//
// No lock: a set belongs to the thread that opened it.
#pragma once

#include <cstdint>

#include "foundation/sys/zo_time.h"

struct ZoLogDb;
struct ZoLogDbIndex;

enum : uint32_t {
    ZO_LOGDB_MASTER_FILE_TYPE = 16,
    ZO_LOGDB_MASTER_VERSION = 5202002,
    ZO_LOGDB_MASTER_BYTE_ORDER = 0x01020304,
    ZO_LOGDB_MASTER_HEADER_LEN = 16,
    ZO_LOGDB_MASTER_STATS_LEN = 20,
    ZO_LOGDB_MASTER_DESC_OFFSET = 36,
    ZO_LOGDB_MASTER_DESC_LEN = 20,
    ZO_LOGDB_RECORDS_PER_CHUNK = 262144,
    ZO_LOGDB_CHUNK_SHIFT = 18,
    ZO_LOGDB_DAY_INDEX_PATH_MAX = 512,
    ZO_INDEX_CONTEXT_TAG = 0x20031015,
};

enum : int {
    ZO_LOGDB_DAY_INDEX_FIELDS = 14,
    ZO_LOGDB_DAY_INDEX_READ = 1,
    ZO_LOGDB_DAY_INDEX_WRITE = 2,
};

// Field numbers, in the order the query plan uses them.
enum : int {
    ZO_LOGDB_FIELD_SRC_ADDR = 0,
    ZO_LOGDB_FIELD_DST_ADDR = 1,
    ZO_LOGDB_FIELD_SRC_PORT = 2,
    ZO_LOGDB_FIELD_DST_PORT = 3,
    ZO_LOGDB_FIELD_DOMAIN = 4,
    ZO_LOGDB_FIELD_SEVERITY = 5,
    ZO_LOGDB_FIELD_CATEGORY = 6,
    ZO_LOGDB_FIELD_SUBCATEGORY = 7,
    ZO_LOGDB_FIELD_RULEBASE = 8,
    ZO_LOGDB_FIELD_ACTION = 9,
    ZO_LOGDB_FIELD_DEVICE_FAMILY = 10,
    ZO_LOGDB_FIELD_POLICY_ID = 11,
    ZO_LOGDB_FIELD_SRC_ADDR_V6 = 12,
    ZO_LOGDB_FIELD_DST_ADDR_V6 = 13,
};

struct ZoLogDbDayFileStats {
    uint32_t chunks;
    uint32_t records;
    uint32_t lowRecordId;
    uint32_t highRecordId;
};

struct ZoLogDbDayChunkStats {
    uint32_t chunkNumber;
    uint32_t records;
    uint32_t lowRecordId;
    uint32_t highRecordId;
};

struct ZoLogDbDayIndexField {
    ZoLogDbIndex *index; // write mode only, owned
    uint32_t keyType;
    char name[33];
};

struct ZoLogDbDayIndex {
    ZoDayId dayId;
    int accessMode;
    uint32_t chunkCount;
    int fd; // master file, -1 when closed
    ZoLogDbDayChunkStats chunk;
    char dayPath[ZO_LOGDB_DAY_INDEX_PATH_MAX + 1];
    ZoLogDbDayIndexField fields[ZO_LOGDB_DAY_INDEX_FIELDS];
};

// The log walker's indexing context.
struct ZoIndexContext {
    uint32_t tag;
    ZoLogDb *db;
    ZoLogDbDayIndex *dayIndex; // owned
    uint32_t built;
    uint32_t chunksWritten;
    uint32_t chunkWord;
    uint32_t walkerOwn[3];
};

const char *zoLogDbDayIndexFieldName(int field);
// The field number of a name of the table, -1 for another name.
int zoLogDbDayIndexFieldNumber(const char *name);
uint32_t zoLogDbDayIndexFieldKeyType(int field);

ZoLogDbDayIndex *zoLogDbDayIndexConstruct(ZoDayId dayId, const char *dayPath, int forWrite);
ZoLogDbDayIndex *zoLogDbDayIndexConstructFromDb(ZoLogDb *db, void *ignored, ZoDayId dayId,
                                                int accessMode);
int zoLogDbDayIndexDestruct(ZoLogDbDayIndex *set);
const char *zoLogDbDayIndexDayPath(const ZoLogDbDayIndex *set);
int zoLogDbDayIndexGetFileStats(ZoLogDbDayIndex *set, ZoLogDbDayFileStats *stats);
int zoLogDbDayIndexGetChunkRange(const ZoLogDbDayIndex *set, uint32_t lowRecordId,
                                 uint32_t highRecordId, uint32_t *firstChunk,
                                 uint32_t *lastChunk);
int zoLogDbDayIndexLoadChunkN(ZoLogDbDayIndex *set, uint32_t chunk);
int zoLogDbDayIndexGetChunkStats(const ZoLogDbDayIndex *set, ZoLogDbDayChunkStats *stats);

// Writing.
int zoLogDbDayIndexStartChunk(ZoLogDbDayIndex *set);
int zoLogDbDayIndexAddRecord(ZoLogDbDayIndex *set, uint32_t recordId);
int logIndexField(ZoLogDbDayIndex *set, int field, const void *key, uint32_t keyLen,
                  uint32_t recordId);
int zoLogDbDayIndexWriteChunk(ZoLogDbDayIndex *set);
int zoLogDbDayIndexHeadroom(ZoLogDbDayIndex *set, int *hasRoom);

// The indexing context.
ZoIndexContext *zoBuildIndexContext(ZoLogDb *db);
int zoBuildDayIndex(ZoIndexContext *ctx, void *ignored, ZoDayId dayId, ZoDayId otherDayId);
int zoWriteChunkToDisk(ZoIndexContext *ctx, ZoLogDbDayChunkStats *stats);
int zoDestroyIndexContext(ZoIndexContext *ctx);

// Removal.
int zoLogDbDayIndexUnlinkFromDb(ZoLogDb *db, void *ignored, ZoDayId dayId);
int zoLogDbDayIndexUnlinkAllDays(ZoLogDb *db);
// Removes the index files under one directory tree.
int zoLogDbDayIndexUnlinkDir(const char *dir);
