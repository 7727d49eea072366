// The process's cache of mapped day-file segments.
//
// Record files (logs.N, varData.N, addrData.N, walkerData.N) are mapped in
// 8 MiB segments on demand. A segment is shared by every reader that needs
// it and stays mapped after its last reader lets go (on the zero-ref chain,
// oldest release first) until the idle cycle finds it unused for 180 s, a
// new mapping pushes the total past the limit, or a forced clean runs.
//
// Locks: a file's construct lock serialises mapping its new segments and is
// always taken before the master lock, never while holding it. The master
// lock guards the totals, the chains, every segment table and reference
// count, and each day's count of open segment files. The mmap system call
// runs under the construct lock only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "logdb/bv_log_db_file_end.h"
#include "foundation/containers/zo_chain.h"
#include "foundation/sys/zo_mutex.h"
#include "foundation/sys/zo_time.h"
#include "logdb/zo_mmap2.h"
#include "mechs/zo_stat.h"
#include "mechs/zo_thread_pace.h"

struct BvLogDbDay;

enum : uint32_t {
    BV_LOG_DB_SEGMENT_SHIFT = 23,
    BV_LOG_DB_SEGMENT_SIZE = 1u << BV_LOG_DB_SEGMENT_SHIFT,
    // Objects starting near a segment's end are read from it whole.
    BV_LOG_DB_SEGMENT_OVERLAP = 4098,
    BV_LOG_DB_SEGMENT_SLOTS = 1024,
    BV_LOG_DB_SEGMENT_TAG = 0x20041008,
    BV_LOG_DB_DEFAULT_MMAP_LIMIT = 0x20000000,
    BV_LOG_DB_QUERY_WAIT = 1200,
    BV_LOG_DB_READ_BUDGET = 5000000,
    BV_LOG_DB_IDLE_SECONDS = 180,
};

// Slots of a reader's context.
enum BvLogDbSegKind {
    BV_LOG_DB_SEG_LOGS = 0,
    BV_LOG_DB_SEG_VAR = 1,
    BV_LOG_DB_SEG_WALKER = 2,
    BV_LOG_DB_SEG_ADDR = 3,
    BV_LOG_DB_SEG_KINDS = 4,
};

struct BvLogDbDayFile;

struct logDbDayFileSegmentMap {
    uint32_t tag;
    uint32_t index;
    ZoMmap2 *segmentMap;
    uint64_t end; // file offset just past the window
    BvLogDbDayFile *file;
    uint32_t fileNum;
    ZoChain fileLink;
    ZoChain zeroRefLink;
    int bound;
    uint32_t refCount;
    uint32_t useCount;
    ZoTime idleStamp;
};

struct BvLogDbDayFile {
    int fd; // 0 when not open
    BvLogDbDay *day;
    uint32_t segmentCount;
    ZoMutex *constructLock;
    ZoChain segments;
    uint32_t fileNum;
    // Counts in its day's open-segment-file figure (the writer's own file
    // objects do not).
    int dayOwned;
    logDbDayFileSegmentMap *table[BV_LOG_DB_SEGMENT_SLOTS];
    // How far the file reached when last looked at.
    mutable BvLogDbFileEnd fileEnd;
};

// A reader's segment references and read budget. Zero it (or call
// bvLogDbSegRefsInit) before use; release it when done with the pointers.
struct BvLogDbSegRefs {
    logDbDayFileSegmentMap *seg[BV_LOG_DB_SEG_KINDS];
    uint32_t readBudget;
    uint32_t pendingReads; // records fetched, not yet in "lograte"
    int initialised;
};

struct ZoLogDbMmapMaster {
    std::atomic<int> initialised;
    // Published to the statistics as external counters.
    int mmapCount;
    // Bytes mapped and their limit, counted in 64 bits: the limit may pass
    // 2 GiB. The statistics read the 32-bit copies, held at INT32_MAX.
    int64_t currenttotal;
    int64_t mmapLimit;
    int currenttotalStat;
    int mmapLimitStat;
    std::atomic<int> holder;
    ZoMutex *lock;
    ZoChain zeroRef;
    ZoThreadPace *queryLimiter;
    std::atomic<uint32_t> querywait;
    uint32_t readBudget;
    std::atomic<uint32_t> cycleCount;
    ZoStatistic lograte, getLogWRate, pageoutrate, reuserate, threads, blocked;
    ZoStatistic mmapcountStat, mmaptotalStat, mmaplimitStat;
};

// Sites that take the master lock (the holder tags).
enum BvLogDbLockSite {
    BV_LOG_DB_LOCK_FILE = 1,
    BV_LOG_DB_LOCK_LOOKUP = 2,
    BV_LOG_DB_LOCK_RECHECK = 3,
    BV_LOG_DB_LOCK_INSTALL = 4,
    BV_LOG_DB_LOCK_RELEASE = 5,
    BV_LOG_DB_LOCK_OPEN_COUNT = 6,
    BV_LOG_DB_LOCK_CYCLE = 7,
    BV_LOG_DB_LOCK_CLEAN = 8,
    BV_LOG_DB_LOCK_REGION = 9,
    BV_LOG_DB_LOCK_DAY = 10,
    BV_LOG_DB_LOCK_READER = 11,
    BV_LOG_DB_LOCK_FAIL = 12,
    BV_LOG_DB_LOCK_LIMIT = 13,
};

ZoLogDbMmapMaster *zoLogDbMmapMaster(void);
// 0, or -1 when the query limiter can't be built.
int zoLogDbInitMmapMaster(void);

void zoLogDbMasterLock(int tag);
void zoLogDbMasterUnlock(int tag);

// Limit on the bytes mapped by all segments (soft). A lower limit pages idle
// segments out at once.
void bvLogDbMmapSetLimit(uint64_t bytes);
uint64_t bvLogDbMmapGetLimit(void);
int bvLogDbMmapCount(void);
int64_t bvLogDbMmapTotal(void);
// The idle cycle's clock; NULL restores the wall clock. Returns the old one.
using BvLogDbClock = ZoTime (*)(void);
BvLogDbClock bvLogDbMmapSetClock(BvLogDbClock clock);

// A file object of a day's table (or of the writer when day is NULL).
BvLogDbDayFile *bvLogDbDayFileConstruct(BvLogDbDay *day, uint32_t fileNum, int dayOwned);
// Destroys its segments (none may be referenced), closes the file and frees it.
void bvLogDbDayFileDestruct(BvLogDbDayFile *file);
// The same, or -1 (nothing done) while a reader holds one of its segments.
int bvLogDbDayFileTryDestruct(BvLogDbDayFile *file);
// A reader holds a segment of one of the day's files.
bool bvLogDbDaySegmentsHeld(const BvLogDbDay *day);
// Unmaps segment index of the file now unless a reader holds it.
void bvLogDbDayFileDropSegment(BvLogDbDayFile *file, uint32_t index);

// The segment holding [offset, offset + length) of "<dayDir>/<name>.<fileNum>"
// with one reference, in place of *current (returned unchanged when it
// already covers the object). NULL on failure, and for an object the file
// no longer holds whole (cut short since it was mapped); *current's
// reference has then been released either way. table has tableSize slots.
logDbDayFileSegmentMap *zoLogDbSegmentLookup(BvLogDbDay *day, logDbDayFileSegmentMap *current,
                                             BvLogDbDayFile **table, uint32_t tableSize,
                                             const char *name, uint32_t kind, uint32_t fileNum,
                                             uint64_t offset, uint32_t length);
// Address of file offset o in a segment that covers it.
inline uint8_t *bvLogDbSegmentAddress(const logDbDayFileSegmentMap *seg, uint64_t offset)
{
    return static_cast<uint8_t *>(seg->segmentMap->map) + (offset - seg->segmentMap->offset);
}
// The file, one of whose segments the caller holds, still reaches end: a
// segment mapped before the file was cut short must not be read past it.
bool bvLogDbDayFileReaches(const BvLogDbDayFile *file, uint64_t end);
// Called after every such look (NULL: none). Tests change the file there,
// as another process may between two looks. Returns the previous hook.
using BvLogDbFileLookHook = void (*)(const BvLogDbDayFile *file);
BvLogDbFileLookHook bvLogDbSetFileLookHook(BvLogDbFileLookHook hook);
inline bool bvLogDbSegmentCovers(const logDbDayFileSegmentMap *seg, const BvLogDbDayFile *file,
                                 uint64_t offset, uint32_t length)
{
    return seg != nullptr && seg->file == file &&
           seg->index == (offset >> BV_LOG_DB_SEGMENT_SHIFT) && seg->end >= offset + length &&
           bvLogDbDayFileReaches(file, offset + length);
}

// Reader contexts.
void bvLogDbSegRefsInit(BvLogDbSegRefs *refs);
void bvLogDbSegRefsRelease(BvLogDbSegRefs *refs);
// Drops one slot's reference.
void bvLogDbSegRefsDrop(BvLogDbSegRefs *refs, int kind);
// One record fetch: spends budget and counts a read (in batches).
void bvLogDbSegRefsCountRead(BvLogDbSegRefs *refs);

int bvLogDbMmapCacheCycle(void);
int bvLogForceCleanSegments(void);

// 1 admitted, 0 timed out, 2 refused.
int logDbEnterQueryLimitedRegion(void);
int logDbExitQueryLimitedRegion(void);

// One write in "getLogWRate".
void bvLogDbCountWrite(void);
