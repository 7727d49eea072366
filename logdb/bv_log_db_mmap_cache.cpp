/*
 * Maps segments of log database files on demand, shares them among readers by reference count and
 * unmaps idle ones. zoLogDbSegmentLookup finds or makes the file object, then the segment, and
 * hands it out with one reference, which a BvLogDbSegRefs can hold for a reader until it is
 * released. A segment whose count falls to zero joins the zeroRef chain, where the total limit,
 * the idle cycle and the forced clean find segments to destroy. The master lock guards counts,
 * chains and segment tables. A file's constructLock admits one mapping thread at a time, and is
 * taken before the master lock.
 */
#include "logdb/bv_log_db_mmap_cache.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "logdb/bv_log_db_day.h"
#include "logdb/bv_log_db_day_file.h"

#define CACHE_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

namespace
{

ZoLogDbMmapMaster master;
std::mutex setupOnce;
std::atomic<BvLogDbClock> cacheClock{nullptr};
std::atomic<BvLogDbFileLookHook> fileLookHook{nullptr};

// Reads reach "lograte" in batches of this many.
constexpr uint32_t readBatch = 1024;

ZoTime now()
{
    BvLogDbClock clock = cacheClock.load(std::memory_order_relaxed);
    return clock != nullptr ? clock() : zoTime();
}

// The counters are plain integers, which lets the statistics bind to their addresses. Going
// through atomic_ref lets them be read without the master lock.
int loadInt(int &word)
{
    return std::atomic_ref<int>(word).load(std::memory_order_relaxed);
}
void addInt(int &word, int delta)
{
    std::atomic_ref<int>(word).fetch_add(delta, std::memory_order_relaxed);
}
int64_t load64(int64_t &word)
{
    return std::atomic_ref<int64_t>(word).load(std::memory_order_relaxed);
}

// The statistics' 32-bit copy of a 64-bit figure.
void publish(int &copy, int64_t value)
{
    // Clamped rather than truncated: 3221225472 is shown as 2147483647 instead of wrapping to a
    // negative number, and -5 is shown as 0.
    const int64_t held = value < 0 ? 0 : value > INT32_MAX ? INT32_MAX : value;
    std::atomic_ref<int>(copy).store(static_cast<int>(held), std::memory_order_relaxed);
}

// Master lock held (or set-up).
void addTotal(int64_t delta)
{
    // fetch_add returns the value before the change, so delta is added again to get the new total:
    // 100 with a delta of -30 publishes 70.
    const int64_t total = std::atomic_ref<int64_t>(master.currenttotal).fetch_add(delta, std::memory_order_relaxed) + delta;
    publish(master.currenttotalStat, total);
}

void countStat(ZoStatistic *stat, int32_t n)
{
    if (zoStatisticEnabled(stat)) {
        zoStatisticAdd(stat, n);
    }
}

void attachStatistics()
{
    ZoStatNode *node = zoStatisticMkPath(nullptr, "logdb.cache");
    // Statistics are optional. Without the node, or without a single entry below, the cache works
    // the same and only the figures are absent.
    if (node == nullptr) {
        return;
    }
    const struct {
        const char *name;
        uint32_t kind;
        ZoStatistic *stat;
        int *ext;
        const char *help;
    } stats[] = {
        {"lograte", zoStatRate, &master.lograte, nullptr, "Log read rate"},
        {"getLogWRate", zoStatRate, &master.getLogWRate, nullptr, "Log write rate"},
        {"pageoutrate", zoStatRate, &master.pageoutrate, nullptr,
         "Mapped pages of log records may be forced out or memory due to limit\n"},
        {"reuserate", zoStatRate, &master.reuserate, nullptr,
         "Rate at which pages of log records are repositioned within the LRU queue\n"},
        {"threads", zoStatCounter, &master.threads, nullptr,
         "Number of threads currently using logdbCache\n"},
        {"blocked", zoStatCounter, &master.blocked, nullptr,
         "Number of threads waiting to use logdbCache\n"},
        {"mmapcount", zoStatExtCounter, &master.mmapcountStat, &master.mmapCount,
         "Number of memory papped pages\n"},
        {"mmaptotal", zoStatExtCounter, &master.mmaptotalStat, &master.currenttotalStat,
         "Total bytes in mapped logdb pages\n"},
        {"mmaplimit", zoStatExtCounter, &master.mmaplimitStat, &master.mmapLimitStat,
         "Recommended maximum number of bytes of memory mapped log records\n"},
    };
    for (const auto &s : stats) {
        if (zoStatisticAttach(node, zoStatParent, s.name, 0, 0, s.kind, s.stat) == nullptr) {
            continue;
        }
        // External counters read the bound integer themselves, so whoever changes such a figure
        // has to keep that integer current, as publish does.
        if (s.ext != nullptr) {
            zoStatExtCounterBind(s.stat, s.ext);
        }
        zoStatisticDefineHelp(s.stat, s.help);
    }
}

void ensureMaster()
{
    // The acquire pairs with the release at the end of set-up: a thread that sees the flag also
    // sees the finished lock, chain and limits.
    if (master.initialised.load(std::memory_order_acquire) == 0) {
        zoLogDbInitMmapMaster();
    }
}

// ---- references (master lock held) ----

void zeroRefAppend(logDbDayFileSegmentMap *seg)
{
    if (!zoChainEmpty(&seg->zeroRefLink)) {
        ZO_TRACE_CORE("zero ref chain does not match refcount\n");
    }
    // Inserting behind the last link keeps the chain in the order segments became idle, so the
    // head is the one idle longest. limitTotal relies on this.
    zoChainInsert(master.zeroRef.prev, &seg->zeroRefLink);
}

void closeSegmentFile(BvLogDbDayFile *file)
{
    zoLogDbDayCloseFile(file->fd);
    // Descriptor 0 stands for "not open" throughout, and the next mapping of this file opens it
    // again.
    file->fd = 0;
    if (file->dayOwned && file->day != nullptr) {
        file->day->openSegmentFiles--;
    }
}

// Returns the window length freed.
uint64_t destroySegment(logDbDayFileSegmentMap *seg)
{
    if (master.holder.load(std::memory_order_relaxed) == 0) {
        ZO_TRACE_CORE("logdb cache mutex should have been locked \n");
    }
    CACHE_TRACE(ZO_PRINTER_DEBUG, "logDb segment map destruct %08x %d:%d:%d\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(seg)), seg->index, seg->fileNum,
                seg->refCount);
    BvLogDbDayFile *file = seg->file;
    // An unbound segment has already been taken out of the table, and its slot may hold a newer
    // segment by now, so only a bound one clears the slot.
    if (seg->bound) {
        file->table[seg->index] = nullptr;
        seg->bound = 0;
    } else {
        CACHE_TRACE(ZO_PRINTER_WARN, "Destructing unbound logDbDayFileSegmentMap\n");
    }
    if (!zoChainEmpty(&seg->fileLink)) {
        zoChainExtract(&seg->fileLink);
    } else {
        CACHE_TRACE(ZO_PRINTER_WARN, "Destructing unchained logDbDayFileDegmentMap\n");
    }
    uint64_t freed = 0;
    if (seg->segmentMap != nullptr) {
        // The length is kept before the mapping goes, because the total must fall by exactly what
        // was added when the segment was installed.
        freed = seg->segmentMap->len;
        zoMmapDestruct2(seg->segmentMap);
        seg->segmentMap = nullptr;
        addInt(master.mmapCount, -1);
        addTotal(-static_cast<int64_t>(freed));
    } else {
        CACHE_TRACE(ZO_PRINTER_WARN, "Destructing unmapped logDbFileSegmentMap\n");
    }
    // The descriptor lives as long as the file has segments. A mapping under way is counted too,
    // so it cannot lose the descriptor here.
    if (--file->segmentCount == 0) {
        closeSegmentFile(file);
    }
    // Takes the segment off the idle chain if it is there. The loops that empty zeroRef from its
    // head need this to reach the next segment, and the link must not outlive the memory freed
    // below.
    zoChainIsolate(&seg->zeroRefLink);
    seg->tag = 0;
    bvFree(seg);
    return freed;
}

void takeRef(logDbDayFileSegmentMap *seg)
{
    // A count of zero and membership of the zeroRef chain go together. Leaving the chain here,
    // under the master lock, is what keeps a segment in use from being paged out.
    if (seg->refCount == 0) {
        if (zoChainEmpty(&seg->zeroRefLink)) {
            ZO_TRACE_CORE("zeroRef chain does not match refcount\n");
        }
        zoChainExtract(&seg->zeroRefLink);
        seg->refCount = 1;
    } else {
        seg->refCount++;
    }
}

void releaseRef(logDbDayFileSegmentMap *seg)
{
    if (master.holder.load(std::memory_order_relaxed) == 0 || seg->refCount == 0) {
        ZO_TRACE_CORE("RefCount bookeeping error\n");
    }
    // Other holders remain, so the segment stays off the idle chain.
    if (--seg->refCount != 0) {
        return;
    }
    // No lookup can find an unbound segment again, so its last holder destroys it instead of
    // leaving it idle. The caller must not touch seg afterwards.
    if (!seg->bound) {
        destroySegment(seg);
        return;
    }
    // A fresh idle period starts: the next cycle stamps the time, whatever an earlier period had
    // recorded.
    seg->idleStamp = 0;
    zeroRefAppend(seg);
}

void releaseLocked(logDbDayFileSegmentMap *seg, int tag)
{
    if (seg == nullptr) {
        return;
    }
    zoLogDbMasterLock(tag);
    releaseRef(seg);
    zoLogDbMasterUnlock(tag);
}

// A held segment of a file that was cut short below the object: the read is
// refused (the pages past the end would fault). Drops the reference.
bool refuseCut(logDbDayFileSegmentMap *seg, const char *name, uint64_t end)
{
    // Asked without the master lock. The caller's reference keeps the segment, and with it the
    // file's descriptor, in place meanwhile.
    if (bvLogDbDayFileReaches(seg->file, end)) {
        return false;
    }
    const BvLogDbDay *day = seg->file->day;
    CACHE_TRACE(ZO_PRINTER_ERROR, "logDb %s/%s.%u ends before %llu: read refused\n",
                day != nullptr ? day->path : "", name, seg->fileNum, static_cast<unsigned long long>(end));
    // Comes after the trace, since this may be the last reference and seg may be freed by it.
    releaseLocked(seg, BV_LOG_DB_LOCK_RELEASE);
    return true;
}

// Pages idle segments out while the total is above the limit (master lock
// held). quietWhenHeld: no trace when every segment is in use.
void limitTotal(bool quietWhenHeld = false)
{
    uint64_t recovered = 0;
    int pages = 0;
    // Each round removes the segment idle longest, and destroySegment lowers the total. With a
    // total of 90, a limit of 50 and idle segments of 20 each, it goes 90, 70, 50 and stops, as 50
    // is not above the limit.
    while (load64(master.currenttotal) > load64(master.mmapLimit)) {
        // Only idle segments can go. When the rest are all held, the total stays above the limit
        // until a later call finds some idle.
        if (zoChainEmpty(&master.zeroRef)) {
            if (!quietWhenHeld) {
                CACHE_TRACE(ZO_PRINTER_ERROR, "Failed to limit logDB cache\n");
            }
            break;
        }
        auto *oldest = static_cast<logDbDayFileSegmentMap *>(zoChainNextPayload(&master.zeroRef));
        CACHE_TRACE(ZO_PRINTER_INFO, "LogDb Demand page out %08x\n",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(oldest)));
        recovered += destroySegment(oldest);
        pages++;
        countStat(&master.pageoutrate, 1);
    }
    if (pages > 0) {
        CACHE_TRACE(ZO_PRINTER_INFO,
                    "bvLogDbDay demand mmap page out currenttotal:%lld recovered:%lld pages:%d\n",
                    static_cast<long long>(load64(master.currenttotal)),
                    static_cast<long long>(recovered), pages);
    }
}

} // namespace

ZoLogDbMmapMaster *zoLogDbMmapMaster(void)
{
    ensureMaster();
    return &master;
}

int zoLogDbInitMmapMaster(void)
{
    std::lock_guard<std::mutex> guard(setupOnce);
    // Looked at again under the lock: several threads may have found the flag unset, and only the
    // first may build the master.
    if (master.initialised.load(std::memory_order_relaxed) != 0) {
        return 0;
    }
    master.mmapCount = 0;
    master.currenttotal = 0;
    master.mmapLimit = BV_LOG_DB_DEFAULT_MMAP_LIMIT;
    publish(master.currenttotalStat, 0);
    publish(master.mmapLimitStat, master.mmapLimit);
    master.holder = 0;
    master.lock = zoMutexConstruct();
    if (master.lock == nullptr) {
        // The flag is still unset, so the next caller tries the set-up again.
        return -1;
    }
    zoChainZero(&master.zeroRef, nullptr);
    master.querywait = BV_LOG_DB_QUERY_WAIT;
    master.readBudget = BV_LOG_DB_READ_BUDGET;
    master.cycleCount = 0;
    // A third of the segments that fit in the default limit: if 300 fit, 100 query threads are let
    // in. It is worked out once, so bvLogDbMmapSetLimit does not change it.
    const uint32_t threadLimit = (BV_LOG_DB_DEFAULT_MMAP_LIMIT >> BV_LOG_DB_SEGMENT_SHIFT) / 3;
    master.queryLimiter = zoThreadPaceConstruct(threadLimit);
    // Not fatal: set-up goes on, and logDbEnterQueryLimitedRegion then lets every query in.
    if (master.queryLimiter == nullptr) {
        CACHE_TRACE(ZO_PRINTER_ERROR, "LogDb service cannot construct queryLimiter (threadPacer)\n");
    }
    attachStatistics();
    CACHE_TRACE(ZO_PRINTER_NOTICE, "Logdbcache threadlimit:%d pageLimit:%d\n",
                static_cast<int>(threadLimit),
                static_cast<int>(BV_LOG_DB_DEFAULT_MMAP_LIMIT >> BV_LOG_DB_SEGMENT_SHIFT));
    // Stored last, because ensureMaster lets threads past without a lock as soon as the flag is
    // seen.
    master.initialised.store(1, std::memory_order_release);
    return master.queryLimiter != nullptr ? 0 : -1;
}

void zoLogDbMasterLock(int tag)
{
    ensureMaster();
    zoMutexLock(master.lock);
    // holder is 0 whenever the lock is free, which is why a tag must not be 0. The tag tells which
    // step has the lock, and destroySegment and releaseRef use it to check that it is held at all.
    if (master.holder.load(std::memory_order_relaxed) != 0) {
        ZO_TRACE_CORE("master mutex already locked\n");
    }
    master.holder.store(tag, std::memory_order_relaxed);
}

void zoLogDbMasterUnlock(int tag)
{
    const int holder = master.holder.load(std::memory_order_relaxed);
    if (holder != tag) {
        ZO_TRACE_CORE("Not unlocked by holder %d != %d\n", holder, tag);
    }
    // Cleared before the mutex is let go. Afterwards it could wipe out the tag of the next holder.
    master.holder.store(0, std::memory_order_relaxed);
    zoMutexUnlock(master.lock);
}

void bvLogDbMmapSetLimit(uint64_t bytes)
{
    ensureMaster();
    // The total and limit are compared as signed numbers, so a larger value is held at INT64_MAX
    // instead of turning negative and paging everything out.
    const int64_t limit = bytes > INT64_MAX ? INT64_MAX : static_cast<int64_t>(bytes);
    zoLogDbMasterLock(BV_LOG_DB_LOCK_LIMIT);
    std::atomic_ref<int64_t>(master.mmapLimit).store(limit, std::memory_order_relaxed);
    publish(master.mmapLimitStat, limit);
    // Idle segments above a lowered limit go now, not at the next mapping.
    limitTotal(true);
    zoLogDbMasterUnlock(BV_LOG_DB_LOCK_LIMIT);
}

uint64_t bvLogDbMmapGetLimit(void)
{
    ensureMaster();
    return static_cast<uint64_t>(load64(master.mmapLimit));
}

int bvLogDbMmapCount(void)
{
    return loadInt(master.mmapCount);
}

int64_t bvLogDbMmapTotal(void)
{
    return load64(master.currenttotal);
}

BvLogDbClock bvLogDbMmapSetClock(BvLogDbClock clock)
{
    // Returns the clock it replaces so that a caller can put it back; a null clock means zoTime
    // again.
    return cacheClock.exchange(clock);
}

BvLogDbDayFile *bvLogDbDayFileConstruct(BvLogDbDay *day, uint32_t fileNum, int dayOwned)
{
    // The zeroed object starts with fd 0 and an empty segment table, so nothing is opened until
    // the first mapping.
    auto *file = static_cast<BvLogDbDayFile *>(bvCalloc(1, sizeof(BvLogDbDayFile)));
    if (file == nullptr) {
        return nullptr;
    }
    file->constructLock = zoMutexConstruct();
    if (file->constructLock == nullptr) {
        bvFree(file);
        return nullptr;
    }
    file->day = day;
    file->fileNum = fileNum;
    // Decides whether opening and closing the descriptor is counted in the day's openSegmentFiles.
    file->dayOwned = dayOwned;
    zoChainZero(&file->segments, nullptr);
    return file;
}

void bvLogDbDayFileDestruct(BvLogDbDayFile *file)
{
    if (file == nullptr) {
        return;
    }
    zoLogDbMasterLock(BV_LOG_DB_LOCK_FILE);
    // destroySegment takes the segment off this chain, so each round starts from a new head until
    // the chain is empty.
    while (!zoChainEmpty(&file->segments)) {
        auto *seg = static_cast<logDbDayFileSegmentMap *>(zoChainNextPayload(&file->segments));
        if (seg->refCount != 0) {
            ZO_TRACE_CORE("Logdb cache refcount bookeeping error\n");
        }
        destroySegment(seg);
    }
    // Destroying the last segment has already closed the descriptor and set fd to 0; this closes
    // one that is still open without segments.
    if (file->fd != 0) {
        closeSegmentFile(file);
    }
    zoLogDbMasterUnlock(BV_LOG_DB_LOCK_FILE);
    zoMutexDestruct(file->constructLock);
    bvFree(file);
}

// Takes over the caller's reference on current: it is either handed back as the result or
// released, on failure too, so current must not be used after the call. A segment returned carries
// one reference that the caller must release. Null means no reference is held. The master lock
// must not be held on entry, since the steps below take it themselves.
logDbDayFileSegmentMap *zoLogDbSegmentLookup(BvLogDbDay *day, logDbDayFileSegmentMap *current,
                                             BvLogDbDayFile **table, uint32_t tableSize,
                                             const char *name, uint32_t kind, uint32_t fileNum,
                                             uint64_t offset, uint32_t length)
{
    ensureMaster();
    // The shift picks the segment the offset starts in. If it were 20, offset 3500000 would give
    // index 3, whose segment starts at 3145728.
    const uint64_t index = offset >> BV_LOG_DB_SEGMENT_SHIFT;
    // Checked before either table is indexed.
    if (fileNum >= tableSize || index >= BV_LOG_DB_SEGMENT_SLOTS) {
        CACHE_TRACE(ZO_PRINTER_ERROR, "logDb %s.%u offset %llu beyond the file table\n", name,
                    fileNum, static_cast<unsigned long long>(offset));
        releaseLocked(current, BV_LOG_DB_LOCK_FAIL);
        return nullptr;
    }

    // 1. The file object.
    BvLogDbDayFile *file = std::atomic_ref<BvLogDbDayFile *>(table[fileNum]).load(std::memory_order_acquire);
    // A file object found without the lock is complete, as it is published with a release store.
    // Otherwise the slot is read again under the lock, since another thread may have filled it,
    // and two objects for one file would split its segments and descriptor.
    if (file == nullptr) {
        zoLogDbMasterLock(BV_LOG_DB_LOCK_FILE);
        file = table[fileNum];
        if (file == nullptr) {
            file = bvLogDbDayFileConstruct(day, fileNum, 1);
            if (file != nullptr) {
                CACHE_TRACE(ZO_PRINTER_DEBUG, "logDb constructed file segment %s/%s.%d\n",
                            day->path, name, static_cast<int>(fileNum));
                std::atomic_ref<BvLogDbDayFile *>(table[fileNum]).store(file, std::memory_order_release);
            }
        }
        zoLogDbMasterUnlock(BV_LOG_DB_LOCK_FILE);
        if (file == nullptr) {
            CACHE_TRACE(ZO_PRINTER_ERROR, "Cannot open the file, segment mapping failed\n");
            releaseLocked(current, BV_LOG_DB_LOCK_FAIL);
            return nullptr;
        }
    }

    // 3. The caller's segment may serve. The file's end is looked at once:
    // what that look finds decides, so the segment is either handed back or
    // released, even when the file grows again right after.
    if (current != nullptr && current->file == file && current->index == index &&
        current->end >= offset + length) {
        // The reference simply carries over, so this path needs neither the master lock nor a
        // change of count.
        return refuseCut(current, name, offset + length) ? nullptr : current;
    }

    // 4. A segment in the table.
    zoLogDbMasterLock(BV_LOG_DB_LOCK_LOOKUP);
    // Dropped under the same lock as the search. If current is the segment wanted, it passes
    // through the idle chain and is taken straight back, with no chance for another thread to
    // destroy it in between.
    if (current != nullptr) {
        releaseRef(current);
    }
    logDbDayFileSegmentMap *seg = file->table[index];
    if (seg != nullptr) {
        // The mapping must cover the whole object: one that ends at 5000 cannot serve 2000 bytes
        // at offset 4000, which need 6000.
        if (seg->end >= offset + length) {
            seg->useCount++;
            takeRef(seg);
            countStat(&master.reuserate, 1);
            zoLogDbMasterUnlock(BV_LOG_DB_LOCK_LOOKUP);
            return refuseCut(seg, name, offset + length) ? nullptr : seg;
        }
        // Mapped while the file was shorter.
        file->table[index] = nullptr;
        // Taking and dropping a reference lets releaseRef decide: an idle segment is destroyed at
        // once, while one that others hold lives on, unbound, until the last of them lets go.
        seg->bound = 0;
        takeRef(seg);
        releaseRef(seg);
    }
    // Given up before waiting for constructLock. A mapping thread holds constructLock while it
    // takes the master lock, so waiting here with the master lock held could deadlock.
    zoLogDbMasterUnlock(BV_LOG_DB_LOCK_LOOKUP);

    // 5. Map it, one thread per file at a time.
    if (zoMutexLock(file->constructLock) != 0) {
        ZO_TRACE_CORE("FileConstructMutex\n");
    }
    zoLogDbMasterLock(BV_LOG_DB_LOCK_RECHECK);
    // Another thread may have mapped the same segment while this one waited for constructLock.
    seg = file->table[index];
    if (seg != nullptr && seg->end >= offset + length) {
        takeRef(seg);
        zoLogDbMasterUnlock(BV_LOG_DB_LOCK_RECHECK);
        zoMutexUnlock(file->constructLock);
        return refuseCut(seg, name, offset + length) ? nullptr : seg;
    }
    // Still too short, so it is retired in the same way as above.
    if (seg != nullptr) {
        file->table[index] = nullptr;
        seg->bound = 0;
        takeRef(seg);
        releaseRef(seg);
    }
    // 6. The file.
    file->segmentCount++;
    // segmentCount was raised before the segment exists, so that another thread destroying the
    // file's other segments does not bring it to zero and close the descriptor during the mapping.
    const bool mustOpen = file->fd == 0;
    zoLogDbMasterUnlock(BV_LOG_DB_LOCK_RECHECK);

    // Gives back the count taken above and closes the descriptor if no other segment needs it. It
    // also unlocks constructLock, so a failing path must return right after calling it.
    auto undoCount = [&]() {
        zoLogDbMasterLock(BV_LOG_DB_LOCK_FAIL);
        if (--file->segmentCount == 0 && file->fd != 0) {
            closeSegmentFile(file);
        }
        zoLogDbMasterUnlock(BV_LOG_DB_LOCK_FAIL);
        zoMutexUnlock(file->constructLock);
    };
    // Opened without the master lock, so readers of other segments do not wait for the file
    // system. constructLock keeps a second thread from opening the same file.
    if (mustOpen) {
        char path[ZO_LOGDB_PATH_LEN];
        int status = 0;
        int fd = 0;
        if (zoLogDbDayNumberedFilePath(day->path, name, fileNum, path, sizeof path) == 0) {
            fd = zoLogDbDayOpenFile(path, kind, 1, &status);
        }
        // Either a path that could not be built or a failed open leaves fd at 0.
        if (fd == 0) {
            undoCount();
            return nullptr;
        }
        // fd and openSegmentFiles change under the master lock, as closeSegmentFile does on the
        // other side.
        zoLogDbMasterLock(BV_LOG_DB_LOCK_OPEN_COUNT);
        file->fd = fd;
        if (file->dayOwned) {
            day->openSegmentFiles++;
        }
        zoLogDbMasterUnlock(BV_LOG_DB_LOCK_OPEN_COUNT);
    }

    // 7. The mapping.
    uint64_t mapLen = BV_LOG_DB_SEGMENT_SIZE + BV_LOG_DB_SEGMENT_OVERLAP;
    if (kind == ZO_LOGDB_VAR_DATA_FILE_ID && length > BV_LOG_DB_SEGMENT_OVERLAP) {
        mapLen = BV_LOG_DB_SEGMENT_SIZE + static_cast<uint64_t>(length);
    }
    seg = static_cast<logDbDayFileSegmentMap *>(bvCalloc(1, sizeof(logDbDayFileSegmentMap)));
    bool ok = seg != nullptr;
    if (!ok) {
        CACHE_TRACE(ZO_PRINTER_ERROR, "Cannot allocate logDbFileSegment map\n");
    } else {
        seg->segmentMap = zoMmapConstruct2(file->fd, ZO_MMAP_MAPPING_READ_WRITE);
        if (seg->segmentMap == nullptr) {
            CACHE_TRACE(ZO_PRINTER_ERROR, "zoMmapConstruct(%u,ZO_MMAP_MAPPING_READ_WRITE) failed\n",
                        static_cast<unsigned>(index));
            ok = false;
        } else if (zoMmapGetSegment2(seg->segmentMap, mapLen, index << BV_LOG_DB_SEGMENT_SHIFT) != 0) {
            zoMmapDestruct2(seg->segmentMap);
            ok = false;
        }
    }
    if (!ok) {
        CACHE_TRACE(ZO_PRINTER_ERROR, "zoLogDbSegmentMapConstruct failed\n");
        bvFree(seg);
        undoCount();
        return nullptr;
    }
    seg->tag = BV_LOG_DB_SEGMENT_TAG;
    seg->index = static_cast<uint32_t>(index);
    seg->file = file;
    seg->fileNum = fileNum;
    // Both links carry the segment as payload, which is how the chain walks get from a link back
    // to it.
    zoChainZero(&seg->fileLink, seg);
    zoChainZero(&seg->zeroRefLink, seg);
    seg->useCount = 1;
    seg->idleStamp = 0;
    // Taken from the length really mapped, not from the length asked for, so later lookups can
    // tell when the mapping is too short.
    seg->end = seg->segmentMap->offset + seg->segmentMap->len;
    // This is the caller's reference. It also keeps the new segment off the idle chain, so
    // limitTotal below cannot page it out.
    seg->refCount = 1;
    seg->bound = 1;
    CACHE_TRACE(ZO_PRINTER_INFO, "logdb SegmentMapConstruct %08x %d/%d.%d\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(seg)), static_cast<int>(index),
                day != nullptr ? static_cast<int>(day->dayId) : 0, static_cast<int>(fileNum));

    zoLogDbMasterLock(BV_LOG_DB_LOCK_INSTALL);
    // The slot was empty or emptied at the recheck, and only a thread with constructLock fills it,
    // so it must still be empty.
    if (file->table[index] != nullptr) {
        ZO_TRACE_CORE("Overwriting previous segment\n");
    }
    zoChainInsert(file->segments.prev, &seg->fileLink);
    file->table[index] = seg;
    addInt(master.mmapCount, 1);
    addTotal(static_cast<int64_t>(seg->segmentMap->len));
    // Run after the new length is in the total, so older idle segments make room for it.
    limitTotal();
    zoLogDbMasterUnlock(BV_LOG_DB_LOCK_INSTALL);
    zoMutexUnlock(file->constructLock);

    // 8.
    if (seg->end < offset + length) {
        CACHE_TRACE(ZO_PRINTER_ERROR,
                    "(offset+objectSize) > (segMap->segmentMap->mmapOffset + "
                    "segMap->segmentMap->mmapLen)\n");
        releaseLocked(seg, BV_LOG_DB_LOCK_RELEASE);
        return nullptr;
    }
    return seg;
}

bool bvLogDbDayFileReaches(const BvLogDbDayFile *file, uint64_t end)
{
    // The descriptor stays open while the caller holds a segment of it.
    const bool reaches = bvLogDbFileEndReaches(&file->fileEnd, file->fd, end);
    // Called once the answer is settled, so whatever the hook does to the file cannot change this
    // result.
    BvLogDbFileLookHook hook = fileLookHook.load(std::memory_order_relaxed);
    if (hook != nullptr) {
        hook(file);
    }
    return reaches;
}

BvLogDbFileLookHook bvLogDbSetFileLookHook(BvLogDbFileLookHook hook)
{
    return fileLookHook.exchange(hook);
}

void bvLogDbSegRefsInit(BvLogDbSegRefs *refs)
{
    ensureMaster();
    // Forgets pointers without releasing them, so it must not be run on refs that still hold
    // segments.
    memset(refs, 0, sizeof *refs);
    refs->readBudget = master.readBudget;
    refs->initialised = 1;
}

void bvLogDbSegRefsDrop(BvLogDbSegRefs *refs, int kind)
{
    if (refs->seg[kind] != nullptr) {
        releaseLocked(refs->seg[kind], BV_LOG_DB_LOCK_RELEASE);
        refs->seg[kind] = nullptr;
    }
}

void bvLogDbSegRefsRelease(BvLogDbSegRefs *refs)
{
    if (refs == nullptr) {
        return;
    }
    // Looked at first so that a release with nothing held costs no master lock. Otherwise all
    // references go back under a single lock.
    bool any = false;
    for (logDbDayFileSegmentMap *seg : refs->seg) {
        any = any || seg != nullptr;
    }
    if (any) {
        zoLogDbMasterLock(BV_LOG_DB_LOCK_RELEASE);
        for (logDbDayFileSegmentMap *&seg : refs->seg) {
            if (seg != nullptr) {
                releaseRef(seg);
                seg = nullptr;
            }
        }
        zoLogDbMasterUnlock(BV_LOG_DB_LOCK_RELEASE);
    }
    // Reports the part batch that bvLogDbSegRefsCountRead has not passed on yet, which would
    // otherwise be missing from the rate.
    if (refs->pendingReads != 0) {
        countStat(&master.lograte, static_cast<int32_t>(refs->pendingReads));
        refs->pendingReads = 0;
    }
}

void bvLogDbSegRefsCountRead(BvLogDbSegRefs *refs)
{
    if (!refs->initialised) {
        bvLogDbSegRefsInit(refs);
    }
    // Long scans pause once per budget: with a budget of 500, the 500th read sleeps and the count
    // starts anew. The budget is reloaded from the master, so a changed setting takes effect here.
    if (--refs->readBudget == 0) {
        refs->readBudget = master.readBudget;
        zoSleep(1);
    }
    // Reads 1 to 1023 touch only the caller's own counter; the 1024th adds 1024 to the shared
    // statistic in one go.
    if (++refs->pendingReads >= readBatch) {
        countStat(&master.lograte, static_cast<int32_t>(refs->pendingReads));
        refs->pendingReads = 0;
    }
}

void bvLogDbDayFileDropSegment(BvLogDbDayFile *file, uint32_t index)
{
    if (index >= BV_LOG_DB_SEGMENT_SLOTS) {
        return;
    }
    zoLogDbMasterLock(BV_LOG_DB_LOCK_READER);
    logDbDayFileSegmentMap *seg = file->table[index];
    // A held segment is left alone and stays in the table; only an idle one is unmapped.
    if (seg != nullptr && seg->refCount == 0) {
        destroySegment(seg);
    }
    zoLogDbMasterUnlock(BV_LOG_DB_LOCK_READER);
}

bool bvLogDbDaySegmentsHeld(const BvLogDbDay *day)
{
    auto held = [](const BvLogDbDayFile *file) {
        if (file == nullptr) {
            return false;
        }
        for (const ZoChain *l = file->segments.next; l != &file->segments; l = l->next) {
            if (static_cast<const logDbDayFileSegmentMap *>(l->payload)->refCount != 0) {
                return true;
            }
        }
        return false;
    };
    // Stops at the first held segment. The answer describes the moment of the walk, since new
    // lookups can take references once the lock is released.
    bool any = false;
    zoLogDbMasterLock(BV_LOG_DB_LOCK_READER);
    for (const BvLogDbDayFile *const *table : {day->logs, day->varData, day->addrData}) {
        for (uint32_t i = 0; i < BV_LOG_DB_FILE_SLOTS && !any; i++) {
            any = held(table[i]);
        }
    }
    for (uint32_t i = 0; i < ZO_LOGDB_WALKER_DATA_FILES && !any; i++) {
        any = held(day->walkerData[i]);
    }
    zoLogDbMasterUnlock(BV_LOG_DB_LOCK_READER);
    return any;
}

int bvLogDbDayFileTryDestruct(BvLogDbDayFile *file)
{
    zoLogDbMasterLock(BV_LOG_DB_LOCK_READER);
    bool held = false;
    for (ZoChain *l = zoChainNext(&file->segments); l != &file->segments; l = zoChainNext(l)) {
        held = held || static_cast<logDbDayFileSegmentMap *>(zoChainPayload(l))->refCount != 0;
    }
    // Released before the destruct call, which takes the master lock itself. The caller has to
    // keep new lookups away from the file in between.
    zoLogDbMasterUnlock(BV_LOG_DB_LOCK_READER);
    if (held) {
        // The file and its segments are untouched, so the caller can try again later.
        return -1;
    }
    bvLogDbDayFileDestruct(file);
    return 0;
}

int bvLogDbMmapCacheCycle(void)
{
    const ZoTime t = now();
    if (master.initialised.load(std::memory_order_acquire) == 0) {
        CACHE_TRACE(ZO_PRINTER_ERROR, "FIXME: logDb moduleinitialization\n");
        zoLogDbInitMmapMaster();
    }
    zoLogDbMasterLock(BV_LOG_DB_LOCK_CYCLE);
    ZoChain *link = zoChainNext(&master.zeroRef);
    while (link != &master.zeroRef) {
        // Fetched first, because destroySegment frees the segment that contains link.
        ZoChain *next = zoChainNext(link);
        auto *seg = static_cast<logDbDayFileSegmentMap *>(zoChainPayload(link));
        // The first cycle to meet an idle segment only stamps it, and a later one destroys it.
        // With a stamp of 1000 and an idle time of 60, it survives at 1060 and goes at 1061. A
        // segment used in between starts again from 0.
        if (seg->idleStamp == 0) {
            seg->idleStamp = t;
        } else if (seg->idleStamp + BV_LOG_DB_IDLE_SECONDS < t) {
            if (seg->refCount != 0) {
                ZO_TRACE_CORE("Logdb cache refcount bookeeping error\n");
            }
            destroySegment(seg);
        }
        link = next;
    }
    zoLogDbMasterUnlock(BV_LOG_DB_LOCK_CYCLE);
    master.cycleCount.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int bvLogForceCleanSegments(void)
{
    zoLogDbMasterLock(BV_LOG_DB_LOCK_CLEAN);
    // Takes idle segments whatever their age or the limit; held ones are not on this chain and
    // stay mapped.
    while (!zoChainEmpty(&master.zeroRef)) {
        destroySegment(static_cast<logDbDayFileSegmentMap *>(zoChainNextPayload(&master.zeroRef)));
    }
    zoLogDbMasterUnlock(BV_LOG_DB_LOCK_CLEAN);
    return 0;
}

int logDbEnterQueryLimitedRegion(void)
{
    ensureMaster();
    // Without a limiter queries run unlimited, and the trace is written once per process instead
    // of once per query.
    if (master.queryLimiter == nullptr) {
        static std::once_flag said;
        std::call_once(said, [] {
            CACHE_TRACE(ZO_PRINTER_ERROR, "LogDb query limiter missing, queries are not limited\n");
        });
        return 1;
    }
    // Raised only around the wait, so the figure shows threads that are queueing, not those
    // already let in.
    countStat(&master.blocked, 1);
    const int rc = zoThreadPaceEnter(master.queryLimiter, master.querywait.load());
    countStat(&master.blocked, -1);
    // Only 1 means the thread is in and must later call logDbExitQueryLimitedRegion. After 0, a
    // wait longer than querywait, or another value, it must not, or threads would fall too low.
    if (rc == 1) {
        countStat(&master.threads, 1);
    } else if (rc == 0) {
        CACHE_TRACE(ZO_PRINTER_ERROR, "LogDb query cannot be initiated. timed out\n");
    } else {
        CACHE_TRACE(ZO_PRINTER_ERROR, "LogDb query cannot be initiated. logdb shutdown\n");
    }
    return rc;
}

int logDbExitQueryLimitedRegion(void)
{
    // Matches the unlimited entry, which counted nothing and so leaves nothing to undo.
    if (master.queryLimiter == nullptr) {
        return 0;
    }
    countStat(&master.threads, -1);
    return zoThreadPaceExit(master.queryLimiter);
}

void bvLogDbCountWrite(void)
{
    countStat(&master.getLogWRate, 1);
}
