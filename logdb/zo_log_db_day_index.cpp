/*
 * Keeps one log day's master chunk file and its field index files in step, so that a chunk counts
 * only once all of them have it. Opening a set checks or creates the master file; write mode also
 * attaches the field indexes and evens out their chunk counts. A write batch runs StartChunk, then
 * AddRecord and logIndexField for the records, then WriteChunk, which stores the field chunks, the
 * descriptor and the statistics in that order. Reading and writing share the file position and the
 * single current chunk held in the set, so the two uses must not be interleaved. The context
 * functions at the end drive this cycle for one day at a time, and the unlink functions remove
 * index files from a directory tree.
 */
#include "logdb/zo_log_db_day_index.h"

#include <cstdio>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/dir_iterator.h"
#include "logdb/zo_file2.h"
#include "logdb/zo_log_db.h"
#include "logdb/zo_log_db_index.h"

#define DIX_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

namespace
{

// The name goes to zoLogDbAttachFile when a field is bound, and the key type tells it which kind
// of key the field holds.
struct FieldDef {
    const char *name;
    uint32_t keyType;
};

// The position in this table is the field number of the header's enum and also the slot in
// set->fields, so the order must match both. Names are copied into a 33-byte buffer, which limits
// them to 32 characters.
constexpr FieldDef fieldDefs[ZO_LOGDB_DAY_INDEX_FIELDS] = {
    {"srcAddr", ZO_LOGDB_KEY_ADDRESS},    {"dstAddr", ZO_LOGDB_KEY_ADDRESS},
    {"srcPort", ZO_LOGDB_KEY_PORT},       {"dstPort", ZO_LOGDB_KEY_PORT},
    {"domain", ZO_LOGDB_KEY_NUMBER},      {"severity", ZO_LOGDB_KEY_BYTE},
    {"category", ZO_LOGDB_KEY_BYTE},      {"subcategory", ZO_LOGDB_KEY_BYTES},
    {"rulebase", ZO_LOGDB_KEY_BYTE},      {"action", ZO_LOGDB_KEY_BYTE},
    {"deviceFamily", ZO_LOGDB_KEY_BYTE},  {"policyId", ZO_LOGDB_KEY_NUMBER},
    {"srcAddrv6", ZO_LOGDB_KEY_BYTES},    {"dstAddrv6", ZO_LOGDB_KEY_BYTES},
};

const char masterName[] = "masterChunk.index";

// Assembles the word byte by byte, so the result does not depend on the host's byte order or on
// alignment. Each byte is widened before its shift; without the cast, a top byte of 0x80 or more
// would be shifted into the sign bit of an int.
uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Stores the lowest byte first, the inverse of le32: 262144 (0x00040000) becomes 00 00 04 00.
void putLe32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The target must have room for 4 * n bytes.
void putWords(uint8_t *p, const uint32_t *words, int n)
{
    for (int i = 0; i < n; i++) {
        putLe32(p + 4 * i, words[i]);
    }
}

// Returns false when the path would be cut short, so that a truncated name is never opened or
// created.
bool masterPath(const ZoLogDbDayIndex *set, char *out, size_t size)
{
    const int n = snprintf(out, size, "%s/%s", set->dayPath, masterName);
    return n > 0 && static_cast<size_t>(n) < size;
}

// Succeeds only if the resulting position is exactly the one asked for. Reads and writes move the
// shared file position, so the code seeks before it relies on one.
bool seekTo(int fd, uint32_t pos)
{
    return zoLseek2(fd, pos, 0) == static_cast<int64_t>(pos);
}

// Reads the statistics from the file each time instead of using a cached copy. The output is
// filled only after a complete read, so on failure the caller's struct is left as it was. perChunk
// may be null when the caller does not need that word.
int readStats(ZoLogDbDayIndex *set, ZoLogDbDayFileStats *stats, uint32_t *perChunk)
{
    if (set == nullptr) {
        DIX_TRACE(2, "No day index\n");
        return -1;
    }
    if (set->fd < 0) {
        DIX_TRACE(2, "cannot read  master chunk index, not open\n");
        return -1;
    }
    if (!seekTo(set->fd, ZO_LOGDB_MASTER_HEADER_LEN)) {
        DIX_TRACE(2, " cannot seek master chunknindex file stats\n");
        return -1;
    }
    uint8_t b[ZO_LOGDB_MASTER_STATS_LEN];
    const ssize_t got = zoRead2(set->fd, b, sizeof b);
    if (got != static_cast<ssize_t>(sizeof b)) {
        DIX_TRACE(2, "Cannot read master chunk file stats %d\n", static_cast<int>(got));
        return -1;
    }
    // The order on disk is records, lowest, highest, chunks, which differs from the member order
    // of the struct. The words are therefore picked out one by one and not copied as a block.
    stats->records = le32(b);
    stats->lowRecordId = le32(b + 4);
    stats->highRecordId = le32(b + 8);
    stats->chunks = le32(b + 12);
    if (perChunk != nullptr) {
        *perChunk = le32(b + 16);
    }
    DIX_TRACE(5, "Read masterChunk state chunks:%d records %d\n", stats->chunks,
              stats->records);
    return 0;
}

// Accepts the open master file only if its header and chunk size fit this build and this day, and
// then takes over its chunk count. On a rejected file it closes the descriptor and sets it to -1,
// so that the later destruct does not close it a second time.
int checkMaster(ZoLogDbDayIndex *set)
{
    if (set == nullptr) {
        DIX_TRACE(2, "No day index\n");
        return -1;
    }
    if (set->fd < 0) {
        DIX_TRACE(2, "cannot read  master chunk index, not open\n");
        return -1;
    }
    bool ok = true;
    uint8_t h[ZO_LOGDB_MASTER_HEADER_LEN];
    if (!seekTo(set->fd, 0)) {
        DIX_TRACE(2, "Cannot seek start\n");
        ok = false;
    } else if (zoRead2(set->fd, h, sizeof h) != static_cast<ssize_t>(sizeof h)) {
        DIX_TRACE(2, "cannot read header\n");
        ok = false;
    } else {
        const uint32_t type = le32(h), version = le32(h + 4), order = le32(h + 8),
                       day = le32(h + 12);
        // The four header tests are independent, so one pass traces every mismatch. A file written
        // with big-endian words would give 0x04030201 here and be refused.
        if (order != ZO_LOGDB_MASTER_BYTE_ORDER) {
            DIX_TRACE(2, "Invalid Endian %08x != %08x\n", order, ZO_LOGDB_MASTER_BYTE_ORDER);
            ok = false;
        }
        if (type != ZO_LOGDB_MASTER_FILE_TYPE) {
            DIX_TRACE(2, "Invalid file type %d != %d \n", type, ZO_LOGDB_MASTER_FILE_TYPE);
            ok = false;
        }
        if (version != ZO_LOGDB_MASTER_VERSION) {
            DIX_TRACE(2, "Invalid file version %d != %d\n", version, ZO_LOGDB_MASTER_VERSION);
            ok = false;
        }
        if (day != set->dayId) {
            DIX_TRACE(2, "Wrong day %d != %d\n", day, set->dayId);
            ok = false;
        }
    }
    if (ok) {
        ZoLogDbDayFileStats stats;
        uint32_t perChunk = 0;
        if (readStats(set, &stats, &perChunk) != 0) {
            // Chunk numbers are derived from record ids by a fixed shift, so a file built with
            // another chunk size would map ids to the wrong chunks.
            ok = false;
        } else if (perChunk != ZO_LOGDB_RECORDS_PER_CHUNK) {
            DIX_TRACE(2, "Compiled records per chunk %d != recorded records per chunk %d\n",
                      ZO_LOGDB_RECORDS_PER_CHUNK, perChunk);
            ok = false;
        } else {
            set->chunkCount = stats.chunks;
        }
    }
    if (!ok) {
        zoClose2(set->fd);
        set->fd = -1;
        return -1;
    }
    return 0;
}

int createMaster(ZoLogDbDayIndex *set, const char *path)
{
    // Index files describe security logs: owner only.
    set->fd = zoOpen_2(path, ZO_FD_RDWR | ZO_FD_CREAT, 0600, 1);
    if (set->fd < 0) {
        DIX_TRACE(2, "cannot create master chunk index '%s'\n", path);
        return -1;
    }
    DIX_TRACE(5, "Initializing MASTERCHUNK header\n");
    bool ok = true;
    if (!seekTo(set->fd, 0)) {
        DIX_TRACE(2, "Cannot seek chunk index header\n");
        ok = false;
    } else {
        // Words 0 to 3 are the header and words 4 to 8 the statistics of an empty day: no records,
        // no bounds, no chunks. Together they take 36 bytes, which is where descriptor 0 begins.
        const uint32_t words[9] = {ZO_LOGDB_MASTER_FILE_TYPE,
                                   ZO_LOGDB_MASTER_VERSION,
                                   ZO_LOGDB_MASTER_BYTE_ORDER,
                                   set->dayId,
                                   0,
                                   0,
                                   0,
                                   0,
                                   ZO_LOGDB_RECORDS_PER_CHUNK};
        uint8_t b[36];
        putWords(b, words, 9);
        if (zoWrite2(set->fd, b, 16) != 16 || zoWrite2(set->fd, b + 16, 20) != 20) {
            DIX_TRACE(2, "Cannot write chunk index header\n");
            ok = false;
        }
    }
    if (!ok) {
        DIX_TRACE(2, "Failed to init upon open %s\n", path);
        zoClose2(set->fd);
        set->fd = -1;
        // A half-written file must not stay behind. The next open for writing would find it, take
        // the path for existing files and fail in checkMaster instead of creating a new one.
        zoRemove2(path);
        return -1;
    }
    set->chunkCount = 0;
    return 0;
}

// Brings all fourteen field files of a write-mode set to the same chunk
// count. A batch that died after some field chunks but before the master
// descriptor leaves them exactly one chunk apart, which is repaired here.
int bindFields(ZoLogDbDayIndex *set)
{
    // The start values are the opposite extremes, so the first field's count replaces both.
    uint32_t largest = 0, smallest = UINT32_MAX;
    for (auto &f : set->fields) {
        if (zoLogDbAttachFile(f.index, f.name, set->dayPath, ZO_LOGDB_INDEX_MODE_WRITE,
                              f.keyType) != 0) {
            DIX_TRACE(2, "Cannot bind IXOP %s,%s\n", f.name, set->dayPath);
            DIX_TRACE(2, "Failed to bind individual indexes\n");
            return -1;
        }
        // The index must be attached to its file before its chunk count can be asked for.
        ZoLogDbIndexStats st;
        if (zoLogDbIndexGetStat(f.index, &st) != 0) {
            DIX_TRACE(2, "Failed to bind individual indexes\n");
            return -1;
        }
        largest = st.numChunks > largest ? st.numChunks : largest;
        smallest = st.numChunks < smallest ? st.numChunks : smallest;
    }
    if (largest == smallest) {
        return 0;
    }
    DIX_TRACE(3, "Indexes require truncations to align chunk count %d != %d\n", largest,
              smallest);
    // With counts of 8 in some files and 7 in the others, every file is cut to 7. Files already at
    // 7 get the same call. A gap of two or more cannot come from a single interrupted batch, so
    // the open fails and nothing is cut.
    if (largest - smallest == 1) {
        for (auto &f : set->fields) {
            if (zoLogDbIndexTruncate(f.index, smallest) != 0) {
                DIX_TRACE(2, "Day index cannot align chunkcounts while opening for write\n");
                DIX_TRACE(2, "Failed to bind individual indexes\n");
                return -1;
            }
        }
        return 0;
    }
    DIX_TRACE(2, "Chunk range is too great to truncate properly\n");
    DIX_TRACE(2, "Failed to bind individual indexes\n");
    return -1;
}

// Does the work of opening but cleans up only in part: on failure the set may hold an open
// descriptor and some constructed indexes. finishOpen relies on zoLogDbDayIndexDestruct to release
// them.
int openSet(ZoLogDbDayIndex *set, int mode)
{
    // The 64 extra bytes cover the slash, the 17 characters of the master name and the terminator,
    // even for a day path of full length.
    char path[ZO_LOGDB_DAY_INDEX_PATH_MAX + 64];
    if (!masterPath(set, path, sizeof path)) {
        return -1;
    }
    set->accessMode = mode;
    if (mode == ZO_LOGDB_DAY_INDEX_READ) {
        // A reader never creates the master file; a day without one simply has no index set.
        if (zoTestFile2(path) != ZO_TRUE) {
            DIX_TRACE(3, "No master chunk index '%s'\n", path);
            return -1;
        }
        set->fd = zoOpen_2(path, ZO_FD_RDONLY, 0, 1);
        if (set->fd < 0) {
            DIX_TRACE(2, "cannot open master chunk index '%s'\n", path);
            return -1;
        }
        if (checkMaster(set) != 0) {
            DIX_TRACE(2, "Aborting master chunk index opening\n");
            return -1;
        }
    } else if (mode == ZO_LOGDB_DAY_INDEX_WRITE) {
        // An existing file is checked and kept, because its statistics say where the next chunk
        // goes. Only a missing file is initialized.
        if (zoTestFile2(path) == ZO_TRUE) {
            set->fd = zoOpen_2(path, ZO_FD_RDWR, 0, 1);
            if (set->fd < 0) {
                DIX_TRACE(2, "cannot open existing master chunk index '%s'\n", path);
                return -1;
            }
            if (checkMaster(set) != 0) {
                DIX_TRACE(2, "Aborting master chunk index opening\n");
                return -1;
            }
        } else if (createMaster(set, path) != 0) {
            return -1;
        }
    } else {
        DIX_TRACE(2, "Bad access mode\n");
        return -1;
    }
    // Names and key types are filled in for both modes, while index objects exist only in write
    // mode. In read mode the pointers stay null, which is why other methods test them.
    for (int i = 0; i < ZO_LOGDB_DAY_INDEX_FIELDS; i++) {
        auto &f = set->fields[i];
        snprintf(f.name, sizeof f.name, "%s", fieldDefs[i].name);
        f.keyType = fieldDefs[i].keyType;
        if (mode == ZO_LOGDB_DAY_INDEX_WRITE) {
            f.index = zoLogDbIndexConstruct(ZO_LOGDB_INDEX_MODE_WRITE);
            if (f.index == nullptr) {
                DIX_TRACE(2, "Failed to index for field %s, %s\n", f.name, set->dayPath);
                return -1;
            }
        }
    }
    if (mode == ZO_LOGDB_DAY_INDEX_READ) {
        return 0;
    }
    return bindFields(set);
}

// The descriptor has to be set to -1 by hand. The zeroed memory would otherwise name descriptor 0,
// and destructing a set that was never opened would close it.
ZoLogDbDayIndex *newSet(ZoDayId dayId)
{
    auto *set = static_cast<ZoLogDbDayIndex *>(bvCalloc(1, sizeof(ZoLogDbDayIndex)));
    if (set != nullptr) {
        set->dayId = dayId;
        set->fd = -1;
    }
    return set;
}

// Takes ownership of the set: the caller gets back either a fully opened set or null, and in the
// second case the memory is already freed.
ZoLogDbDayIndex *finishOpen(ZoLogDbDayIndex *set, int mode)
{
    if (openSet(set, mode) != 0) {
        DIX_TRACE(3, "No day index setup\n");
        zoLogDbDayIndexDestruct(set);
        return nullptr;
    }
    return set;
}

// Builds the log directory plus the day id as a decimal number, such as "logs/7" for day 7. A null
// db means the current directory, with no day part added.
bool dayDir(ZoLogDb *db, ZoDayId dayId, char *out, size_t size)
{
    if (db == nullptr) {
        snprintf(out, size, ".");
        return true;
    }
    const char *logDir = zoLogDbGetLogDir(db);
    if (logDir == nullptr || strlen(logDir) > ZO_LOGDB_DAY_INDEX_PATH_MAX - 8) {
        DIX_TRACE(2, "Day Chunk Index path too long '%s'\n", logDir ? logDir : "(null)");
        return false;
    }
    const int n = snprintf(out, size, "%s/%u", logDir, dayId);
    // The earlier length limit leaves 8 characters for the slash and the day id. A directory of
    // 504 characters with an eight-digit day needs 513, which no longer fits the callers' 513-byte
    // buffers with its terminator, so the result is tested as well.
    return n > 0 && static_cast<size_t>(n) < size;
}

// The name must be longer than the suffix, so a file called just ".index" does not match.
bool isIndexName(const char *name)
{
    static const char suffix[] = ".index";
    const size_t n = strlen(name), s = sizeof suffix - 1;
    return n > s && strcmp(name + n - s, suffix) == 0;
}

// Called for the entries of the directory walk; user points to the status that
// zoLogDbDayIndexUnlinkDir returns. Entries other than index files are passed over with 1. The
// first removal that fails records -1 and asks the walk to stop, leaving the remaining files in
// place.
int unlinkVisitor(int kind, const char *path, const char *name, void *user, int *stop)
{
    int *status = static_cast<int *>(user);
    if (kind == ZO_DIR_ITER_ENTER) {
        DIX_TRACE(5, "Unlinking indexes in '%s'\n", path);
        return 1;
    }
    if (kind != ZO_DIR_ITER_FILE || !isIndexName(name)) {
        return 1;
    }
    DIX_TRACE(4, "FIXME: Unlinking index '%s'\n", path);
    // The master file is removed like the others; it only gets an extra trace at a more prominent
    // level.
    if (strcmp(name, masterName) == 0) {
        DIX_TRACE(1, "Deleting indexes '%s'\n", path);
    }
    if (zoRemove2(path) != 0) {
        *status = -1;
        *stop = 1;
        return 0;
    }
    return 1;
}

} // namespace

// Returns null for a number outside the table. The string is static and must not be freed.
const char *zoLogDbDayIndexFieldName(int field)
{
    if (field < 0 || field >= ZO_LOGDB_DAY_INDEX_FIELDS) {
        return nullptr;
    }
    return fieldDefs[field].name;
}

int zoLogDbDayIndexFieldNumber(const char *name)
{
    // Names are compared exactly, including case. The null test sits in the loop condition, so a
    // null name goes straight to -1.
    for (int i = 0; name != nullptr && i < ZO_LOGDB_DAY_INDEX_FIELDS; i++) {
        if (strcmp(fieldDefs[i].name, name) == 0) {
            return i;
        }
    }
    return -1;
}

uint32_t zoLogDbDayIndexFieldKeyType(int field)
{
    if (field < 0 || field >= ZO_LOGDB_DAY_INDEX_FIELDS) {
        return ZO_LOGDB_KEY_UNDEFINED;
    }
    return fieldDefs[field].keyType;
}

// Uses dayPath as the day's own directory and appends no day id to it. Any nonzero forWrite opens
// for writing, which creates the master file if there is none.
ZoLogDbDayIndex *zoLogDbDayIndexConstruct(ZoDayId dayId, const char *dayPath, int forWrite)
{
    if (dayPath == nullptr || strlen(dayPath) > ZO_LOGDB_DAY_INDEX_PATH_MAX) {
        DIX_TRACE(3, "No day index setup\n");
        return nullptr;
    }
    ZoLogDbDayIndex *set = newSet(dayId);
    if (set == nullptr) {
        DIX_TRACE(3, "No day index setup\n");
        return nullptr;
    }
    snprintf(set->dayPath, sizeof set->dayPath, "%s", dayPath);
    return finishOpen(set, forWrite ? ZO_LOGDB_DAY_INDEX_WRITE : ZO_LOGDB_DAY_INDEX_READ);
}

// Derives the directory from the db and the day id. accessMode is passed on as given, and openSet
// refuses any value other than the read and write constants.
ZoLogDbDayIndex *zoLogDbDayIndexConstructFromDb(ZoLogDb *db, void *, ZoDayId dayId,
                                                int accessMode)
{
    ZoLogDbDayIndex *set = newSet(dayId);
    if (set == nullptr || !dayDir(db, dayId, set->dayPath, sizeof set->dayPath)) {
        bvFree(set);
        DIX_TRACE(3, "No day index setup\n");
        return nullptr;
    }
    DIX_TRACE(4, " DbDayPath '%s'\n", set->dayPath);
    return finishOpen(set, accessMode);
}

// Also used for sets whose opening failed half-way, so it releases just what is there. It writes
// nothing: records added since the last WriteChunk are dropped.
int zoLogDbDayIndexDestruct(ZoLogDbDayIndex *set)
{
    if (set == nullptr) {
        return 0;
    }
    if (set->fd >= 0) {
        zoClose2(set->fd);
    }
    for (auto &f : set->fields) {
        if (f.index != nullptr) {
            zoLogDbIndexDestruct(f.index);
        }
    }
    bvFree(set);
    return 0;
}

// The pointer leads into the set itself and is valid only until the set is destructed.
const char *zoLogDbDayIndexDayPath(const ZoLogDbDayIndex *set)
{
    return set->dayPath;
}

int zoLogDbDayIndexGetFileStats(ZoLogDbDayIndex *set, ZoLogDbDayFileStats *stats)
{
    if (readStats(set, stats, nullptr) != 0) {
        DIX_TRACE(2, "fail get day Index File stats\n");
        return -1;
    }
    return 0;
}

// Turns a range of record ids into a range of chunk numbers, cut to the chunks that exist. With 3
// chunks, ids 300000 to 2000000 give chunks 1 and 7, and the last is lowered to 2. The two ids are
// not compared with each other, so the caller passes them in order.
int zoLogDbDayIndexGetChunkRange(const ZoLogDbDayIndex *set, uint32_t lowRecordId,
                                 uint32_t highRecordId, uint32_t *firstChunk,
                                 uint32_t *lastChunk)
{
    // An empty day has to leave here, since chunkCount - 1 would wrap to the largest 32-bit value
    // and let every chunk through.
    if (set->chunkCount == 0) {
        return -1;
    }
    const uint32_t first = lowRecordId >> ZO_LOGDB_CHUNK_SHIFT;
    if (first > set->chunkCount - 1) {
        return -1;
    }
    uint32_t last = highRecordId >> ZO_LOGDB_CHUNK_SHIFT;
    if (last > set->chunkCount - 1) {
        last = set->chunkCount - 1;
    }
    *firstChunk = first;
    *lastChunk = last;
    return 0;
}

// Loads one descriptor into set->chunk, where zoLogDbDayIndexGetChunkStats picks it up. This is
// the same member that collects the totals of a batch being written, so a load in the middle of a
// batch overwrites them. Its contents count only when this returns 0.
int zoLogDbDayIndexLoadChunkN(ZoLogDbDayIndex *set, uint32_t chunk)
{
    if (set->fd < 0) {
        DIX_TRACE(2, "Cannot write master chunk desc, no FD\n");
        return -1;
    }
    if (chunk >= set->chunkCount) {
        DIX_TRACE(2, "Cannot read chunk beyond end of available chunks num(%d)>=count(%d)\n",
                  chunk, set->chunkCount);
        return -1;
    }
    // Descriptors have a fixed size, so their place is computed: chunk 2 lies at 36 + 20 * 2 = 76.
    const uint32_t want = ZO_LOGDB_MASTER_DESC_OFFSET + ZO_LOGDB_MASTER_DESC_LEN * chunk;
    const int64_t at = zoLseek2(set->fd, want, 0);
    if (at != static_cast<int64_t>(want)) {
        DIX_TRACE(2, "Cannot seek master chunk index chunk(%d) %d != %d\n", chunk,
                  static_cast<int>(at), want);
        return -1;
    }
    uint8_t d[ZO_LOGDB_MASTER_DESC_LEN];
    const ssize_t got = zoRead2(set->fd, d, sizeof d);
    if (got != static_cast<ssize_t>(sizeof d)) {
        DIX_TRACE(2, "Cannot read master chunk index chunk(%d) %d != %d chkct(%d)\n", chunk,
                  static_cast<int>(got), ZO_LOGDB_MASTER_DESC_LEN, set->chunkCount);
        return -1;
    }
    // The first word, the descriptor's own offset, is passed over. The stored chunk number serves
    // as the check that the right descriptor was read.
    set->chunk.chunkNumber = le32(d + 4);
    set->chunk.records = le32(d + 8);
    set->chunk.lowRecordId = le32(d + 12);
    set->chunk.highRecordId = le32(d + 16);
    if (set->chunk.chunkNumber != chunk) {
        DIX_TRACE(2, "Loader wrong chunk stat %d != %d\n", set->chunk.chunkNumber, chunk);
        return -1;
    }
    return 0;
}

int zoLogDbDayIndexGetChunkStats(const ZoLogDbDayIndex *set, ZoLogDbDayChunkStats *stats)
{
    *stats = set->chunk;
    return 0;
}

// Takes the new chunk's number from the count in the master file: with 5 chunks recorded, the next
// is number 5. A field that cannot start does not end the loop, so the others are still started
// and set->chunk is still reset, but the result is -1.
int zoLogDbDayIndexStartChunk(ZoLogDbDayIndex *set)
{
    ZoLogDbDayFileStats stats;
    if (readStats(set, &stats, nullptr) != 0) {
        DIX_TRACE(2, "fail get day Index File stats\n");
        return -1;
    }
    DIX_TRACE(4, "Starting master chunk for day:%d chunk:%d\n", set->dayId, stats.chunks);
    int rv = 0;
    for (auto &f : set->fields) {
        if (f.index != nullptr && zoLogDbIndexStartNewChunk(f.index) != 0) {
            DIX_TRACE(2, "Cannot start chunk day(%d) field(%s) path %s\n", set->dayId, f.name,
                      set->dayPath);
            rv = -1;
        }
    }
    set->chunk = {stats.chunks, 0, 0, 0};
    return rv;
}

// Updates only the running totals of the current chunk; the keys go in separately through
// logIndexField. Ids must rise strictly but may have gaps: 10 and then 12 give 2 records with
// bounds 10 and 12, and a second 12 is refused without changing anything.
int zoLogDbDayIndexAddRecord(ZoLogDbDayIndex *set, uint32_t recordId)
{
    if (set->chunk.records == 0) {
        set->chunk.lowRecordId = set->chunk.highRecordId = recordId;
        set->chunk.records = 1;
        return 0;
    }
    if (recordId <= set->chunk.highRecordId) {
        DIX_TRACE(2, "Record out of sequence %d <= %d\n", recordId, set->chunk.highRecordId);
        return -1;
    }
    set->chunk.highRecordId = recordId;
    set->chunk.records += 1;
    return 0;
}

// Adds one record id under one key of one field. A set opened for reading has no index objects, so
// this returns -1 for it.
int logIndexField(ZoLogDbDayIndex *set, int field, const void *key, uint32_t keyLen,
                  uint32_t recordId)
{
    if (field < 0 || field >= ZO_LOGDB_DAY_INDEX_FIELDS || set->fields[field].index == nullptr) {
        return -1;
    }
    if (zoLogDbIndexAddKeyedRecordId(set->fields[field].index, keyLen, key, recordId) != 0) {
        DIX_TRACE(2, "Failed to add record to \n");
        return -1;
    }
    return 0;
}

// Commits the current chunk in three steps: all field chunks, then the descriptor at the end of
// the master file, then the statistics. The chunk count is raised last because readers go by it,
// so a chunk is not visible before its data is written.
int zoLogDbDayIndexWriteChunk(ZoLogDbDayIndex *set)
{
    bool failed = false;
    for (int i = 0; i < ZO_LOGDB_DAY_INDEX_FIELDS; i++) {
        auto &f = set->fields[i];
        if (f.index == nullptr) {
            DIX_TRACE(2, "Attempt to write non existent index %d\n", i);
            failed = true;
            continue;
        }
        // After the first failure no further field is written, but the loop goes on so that each
        // existing index still releases its chunk.
        if (!failed) {
            uint32_t number = 0;
            if (zoLogDbIndexWriteChunk(f.index, &number) != 0) {
                DIX_TRACE(2, "Cannot write  chunk day(%d) field(%s) path %s\n", set->dayId,
                          f.name, set->dayPath);
                // A different number means the field file and the master file disagree on how many
                // chunks there are, and the same chunk number would then refer to different
                // records in different fields.
                failed = true;
            } else if (number != set->chunk.chunkNumber) {
                DIX_TRACE(2, "All chunks in a batch must have the same chunk number %d != %d\n",
                          number, set->chunk.chunkNumber);
                failed = true;
            }
        }
        zoLogDbIndexReleaseChunk(f.index);
    }
    if (failed) {
        DIX_TRACE(1, "Some cleanup operations needed, truncate file, zero stats\n");
        bool truncFailed = false;
        // Cutting to chunkNumber chunks keeps numbers 0 to chunkNumber - 1, which takes the failed
        // chunk back out of the files that had already stored it.
        for (auto &f : set->fields) {
            if (f.index != nullptr && zoLogDbIndexTruncate(f.index, set->chunk.chunkNumber) != 0) {
                truncFailed = true;
            }
        }
        if (truncFailed) {
            DIX_TRACE(1, "Failed to truncate chunks, manual intervention required\n");
        }
        return -1;
    }

    if (set->fd < 0) {
        DIX_TRACE(2, "Cannot write master chunk desc, no FD\n");
        DIX_TRACE(2, "Aborting Day Index Write Chunk (desc)\n");
        return -1;
    }
    const ZoLogDbDayChunkStats c = set->chunk;
    const uint32_t expected = ZO_LOGDB_MASTER_DESC_OFFSET + ZO_LOGDB_MASTER_DESC_LEN * c.chunkNumber;
    DIX_TRACE(4, "MASTERCHUNK chunk(%d) recs(%d) [%d,%d]\n", c.chunkNumber, c.records,
              c.lowRecordId, c.highRecordId);
    const int64_t end = zoLseek3(set->fd, 0, 2);
    // The file must end exactly where this descriptor belongs, for example at 96 for chunk 3.
    // Otherwise descriptor n would no longer be found at its computed place.
    if (end != static_cast<int64_t>(expected)) {
        DIX_TRACE(2, "Master chunk desc offset error %d: %d != %d\n", c.chunkNumber,
                  static_cast<int>(end), expected);
        DIX_TRACE(2, "Aborting Day Index Write Chunk (desc)\n");
        return -1;
    }
    uint8_t d[ZO_LOGDB_MASTER_DESC_LEN];
    const uint32_t dw[5] = {expected, c.chunkNumber, c.records, c.lowRecordId, c.highRecordId};
    putWords(d, dw, 5);
    const ssize_t wrote = zoWrite2(set->fd, d, sizeof d);
    if (wrote != static_cast<ssize_t>(sizeof d)) {
        DIX_TRACE(2, "Failed to rite chunk descriptor rv(%d)\n", static_cast<int>(wrote));
        DIX_TRACE(2, "Aborting Day Index Write Chunk (desc)\n");
        return -1;
    }

    ZoLogDbDayFileStats st;
    if (readStats(set, &st, nullptr) != 0) {
        DIX_TRACE(2, "Cannot update master chunk file stats\n");
        DIX_TRACE(2, "Aborting Day Index Write Chunk (header)\n");
        return -1;
    }
    // A chunk without records still gets a descriptor and raises the chunk count, but it leaves
    // the day's bounds alone because its own bounds are just zeros.
    if (c.records > 0) {
        if (st.chunks == 0) {
            DIX_TRACE(5, "start new master chunk\n");
            st.lowRecordId = c.lowRecordId;
            st.highRecordId = c.highRecordId;
        } else {
            // A day whose earlier chunks held no records has no bounds yet.
            const bool haveBounds = st.records > 0;
            // Ids must keep rising from chunk to chunk, so a chunk that does not go beyond the
            // day's highest id is refused before the statistics are changed.
            if (haveBounds && c.highRecordId <= st.highRecordId) {
                DIX_TRACE(2, "RecordIds fail to increase\n");
                DIX_TRACE(2, "Aborting Day Index Write Chunk (header)\n");
                return -1;
            }
            if (haveBounds && c.lowRecordId <= st.lowRecordId) {
                DIX_TRACE(2, "Low record id decreasing in later chunk %d <= %d\n",
                          c.lowRecordId, st.lowRecordId);
                DIX_TRACE(2, "Aborting Day Index Write Chunk (header)\n");
                return -1;
            }
            if (!haveBounds) {
                st.lowRecordId = c.lowRecordId;
            }
            st.highRecordId = c.highRecordId;
        }
    }
    st.records += c.records;
    st.chunks += 1;
    if (!seekTo(set->fd, ZO_LOGDB_MASTER_HEADER_LEN)) {
        DIX_TRACE(2, " cannot seek master chunkindex file stats\n");
        DIX_TRACE(2, "Aborting Day Index Write Chunk (header)\n");
        return -1;
    }
    DIX_TRACE(5, "WRITING MasterChunk stats chunk(%d) recs(%d) low(%d) high(%d)\n", st.chunks,
              st.records, st.lowRecordId, st.highRecordId);
    uint8_t s[ZO_LOGDB_MASTER_STATS_LEN];
    // The words follow the order that readStats expects. The chunk size is written again each time
    // because it is part of the same block and checkMaster tests it.
    const uint32_t sw[5] = {st.records, st.lowRecordId, st.highRecordId, st.chunks,
                            ZO_LOGDB_RECORDS_PER_CHUNK};
    putWords(s, sw, 5);
    if (zoWrite2(set->fd, s, sizeof s) != static_cast<ssize_t>(sizeof s)) {
        DIX_TRACE(2, "Cannot write master chunkindex file stats\n");
        DIX_TRACE(2, "Aborting Day Index Write Chunk (header)\n");
        return -1;
    }
    // The cached count moves only after the statistics are written, so GetChunkRange and
    // LoadChunkN accept the new chunk from here on. set->chunk is left empty with the next number.
    set->chunkCount = st.chunks;
    set->chunk = {st.chunks, 0, 0, 0};
    DIX_TRACE(5, "UPDateMaster chunk %d\n", st.chunks);
    return 0;
}

// Reports room only if each field index can take a full chunk of records, whatever the current
// chunk holds. Fields without an index are skipped. If a query fails, hasRoom is 0 and the result
// is -1.
int zoLogDbDayIndexHeadroom(ZoLogDbDayIndex *set, int *hasRoom)
{
    bool all = true;
    for (auto &f : set->fields) {
        if (f.index == nullptr) {
            continue;
        }
        int room = 0;
        uint32_t size = 0;
        if (zoLogDbIndexHeadRoom(f.index, ZO_LOGDB_RECORDS_PER_CHUNK, &room, &size) != 0) {
            *hasRoom = 0;
            return -1;
        }
        all = all && room != 0;
    }
    *hasRoom = all ? 1 : 0;
    return 0;
}

// The db is borrowed, not owned. No day is open yet, so zoBuildDayIndex has to succeed before
// zoWriteChunkToDisk can work.
ZoIndexContext *zoBuildIndexContext(ZoLogDb *db)
{
    auto *ctx = static_cast<ZoIndexContext *>(bvCalloc(1, sizeof(ZoIndexContext)));
    if (ctx == nullptr) {
        DIX_TRACE(2, "Failed to allocate walker indexing thread subContext\n");
        return nullptr;
    }
    ctx->tag = ZO_INDEX_CONTEXT_TAG;
    ctx->db = db;
    ctx->built = 1;
    return ctx;
}

// Switches the context to another day and starts its first chunk. The previous day's set is
// destructed without being written, so its last chunk must go through zoWriteChunkToDisk
// beforehand. otherDayId is used only in the trace.
int zoBuildDayIndex(ZoIndexContext *ctx, void *, ZoDayId dayId, ZoDayId otherDayId)
{
    if (ctx == nullptr || ctx->tag != ZO_INDEX_CONTEXT_TAG) {
        return -1;
    }
    zoLogDbDayIndexDestruct(ctx->dayIndex);
    ctx->dayIndex =
        zoLogDbDayIndexConstructFromDb(ctx->db, nullptr, dayId, ZO_LOGDB_DAY_INDEX_WRITE);
    if (ctx->dayIndex == nullptr) {
        DIX_TRACE(2, "Failed to construct day index at day boundary %d -> %d\n", dayId,
                  otherDayId);
        return -1;
    }
    ctx->built = 1;
    if (zoLogDbDayIndexStartChunk(ctx->dayIndex) != 0) {
        DIX_TRACE(2, "Failed to start new chunk, indexing disabled.\n");
        return -1;
    }
    return 0;
}

// The totals are copied out first because a successful WriteChunk resets them for the next chunk.
// The caller therefore gets them even when the write fails, and only the return value tells
// whether they were stored.
int zoWriteChunkToDisk(ZoIndexContext *ctx, ZoLogDbDayChunkStats *stats)
{
    if (ctx == nullptr || ctx->tag != ZO_INDEX_CONTEXT_TAG || ctx->dayIndex == nullptr) {
        return -1;
    }
    *stats = ctx->dayIndex->chunk;
    const int rv = zoLogDbDayIndexWriteChunk(ctx->dayIndex);
    if (rv == 0) {
        ctx->chunksWritten += 1;
        ctx->chunkWord = 0;
    }
    return rv;
}

// Destructs the day set it owns, again without writing a pending chunk, and merely lets go of the
// db. A null context is accepted.
int zoDestroyIndexContext(ZoIndexContext *ctx)
{
    if (ctx == nullptr) {
        return 0;
    }
    ctx->db = nullptr;
    zoLogDbDayIndexDestruct(ctx->dayIndex);
    ctx->dayIndex = nullptr;
    ctx->tag = 0;
    bvFree(ctx);
    return 0;
}

// Removes files by their suffix alone, without opening them or checking that they belong to a set.
// A plain name such as "logs" becomes "./logs" for the walk.
int zoLogDbDayIndexUnlinkDir(const char *dir)
{
    int status = 0;
    int stop = 0;
    char path[ZO_LOGDB_DAY_INDEX_PATH_MAX + 2];
    // The walk wants a path holding a "/".
    const int n = snprintf(path, sizeof path, strchr(dir, '/') ? "%s" : "./%s", dir);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) {
        return -1;
    }
    // unlinkVisitor stores only 1 in stop, so -1 does not come from it and is reported as a
    // failure even though no removal failed.
    if (zoDirIterator(path, unlinkVisitor, &status, &stop) == 0 && status == 0 && stop == -1) {
        status = -1;
    }
    return status;
}

int zoLogDbDayIndexUnlinkFromDb(ZoLogDb *db, void *, ZoDayId dayId)
{
    char dir[ZO_LOGDB_DAY_INDEX_PATH_MAX + 1];
    if (!dayDir(db, dayId, dir, sizeof dir)) {
        return -1;
    }
    return zoLogDbDayIndexUnlinkDir(dir);
}

// Starts at the log directory itself and not at single day directories, so index files lying
// directly in it are removed too.
int zoLogDbDayIndexUnlinkAllDays(ZoLogDb *db)
{
    const char *logDir = zoLogDbGetLogDir(db);
    if (logDir == nullptr) {
        return -1;
    }
    const int status = zoLogDbDayIndexUnlinkDir(logDir);
    if (status != 0) {
        DIX_TRACE(2, "zoDirIterator('%s') failed\n", logDir);
    }
    return status;
}
