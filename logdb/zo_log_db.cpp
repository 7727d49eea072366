/*
 * Answers queries, counts and field updates on logs stored as one directory per day, using two
 * levels of reference-counted caches: a database maps company ids to companies, and a company maps
 * day ids to days. An entry point counts itself in, pins its company, runs the company operation,
 * which pins the days it touches, and then releases in the reverse order. companyLock guards the
 * company table; dayLock guards a company's days, its removed list and its cached day range, and
 * is taken after companyLock when both are needed. Destroying a database waits until the count of
 * running operations is 0. The packet-data functions at the end work on plain descriptors and use
 * none of this state.
 */
#include "logdb/zo_log_db.h"

#include <dirent.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"
#include "foundation/sys/process_frame.h"
#include "foundation/sys/zo_path.h"
#include "logdb/bv_log_db_append.h"
#include "logdb/bv_log_db_day_file.h"
#include "logdb/bv_log_db_mmap_cache.h"
#include "logdb/zo_file2.h"
#include "logdb/zo_log_db_query.h"
#include "logdb/zo_meta_data.h"
#include "mechs/zo_zrt_hash.h"

#define DB_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

// Starts as on; readTimeOpt may change it whenever a company is constructed. It is shared by all
// databases of the process, hence the atomic stores.
int logDbTimeOptimization = 1;

namespace
{

// Serves as the open end of a time interval, as a query's mark for no response limit, and as the
// starting value when looking for the smallest day.
constexpr uint32_t allOnes = 0xFFFFFFFF;

// Indexed by the same operation number as db->stats, so the order has to follow ZoLogDbOp.
const char *const opNames[ZO_LOGDB_NUM_OPS] = {"getDayList", "getNumLogs", "query", "updateLog",
                                               "timesearch", "admin", "packetData"};

// Registers a counter and a rate for each operation, such as querycount and queryrate. An
// operation gets both or neither, so the single attached flag is enough for the later updates and
// for detaching.
void attachStats(ZoLogDb *db)
{
    ZoStatNode *node = zoStatisticMkPath(nullptr, "logdb.ops");
    // The database works without statistics: attached stays false from the zeroed allocation, and
    // enterOp and leaveOp then skip the updates.
    if (node == nullptr) {
        return;
    }
    for (int i = 0; i < ZO_LOGDB_NUM_OPS; i++) {
        char count[64], rate[64];
        // 58 characters plus the 5 of the suffix count and the terminator make exactly 64, the
        // size of the buffers.
        if (strlen(opNames[i]) > 58) {
            DB_TRACE(2, "input string - name is too long\n");
            continue;
        }
        snprintf(count, sizeof count, "%scount", opNames[i]);
        snprintf(rate, sizeof rate, "%srate", opNames[i]);
        ZoLogDbOpStat &s = db->stats[i];
        if (zoStatisticAttach(node, zoStatParent, count, 0, 0, zoStatCounter, &s.count) == nullptr) {
            continue;
        }
        if (zoStatisticAttach(node, zoStatParent, rate, 0, 0, zoStatRate, &s.rate) == nullptr) {
            // Undoes the first half, since a counter left attached without the flag would not be
            // detached by detachStats.
            zoStatisticDetach(&s.count);
            continue;
        }
        s.attached = true;
    }
}

// Has to run before the database is freed, because the statistics were attached by the addresses
// of fields inside it.
void detachStats(ZoLogDb *db)
{
    for (auto &s : db->stats) {
        if (s.attached) {
            zoStatisticDetach(&s.count);
            zoStatisticDetach(&s.rate);
            s.attached = false;
        }
    }
}

// Marks a thread as inside the database, which holds off zoLogDbDestruct. Each call needs one
// leaveOp with the same op on every path out, or the destructor waits forever and the counter
// stays too high.
void enterOp(ZoLogDb *db, ZoLogDbOp op)
{
    zoMutexLock(db->threadLock);
    db->threadCount++;
    ZoLogDbOpStat &s = db->stats[op];
    if (s.attached) {
        if (zoStatisticEnabled(&s.count)) {
            zoStatisticAdd(&s.count, 1);
        }
        if (zoStatisticEnabled(&s.rate)) {
            zoStatisticAdd(&s.rate, 1);
        }
    }
    zoMutexUnlock(db->threadLock);
}

void leaveOp(ZoLogDb *db, ZoLogDbOp op)
{
    zoMutexLock(db->threadLock);
    // Going below 0 would leave a nonzero count, and zoLogDbDestruct would then wait without end.
    if (db->threadCount == 0) {
        DB_TRACE(3, "logDb->threadCount already equals 0!\n");
    } else {
        db->threadCount--;
    }
    ZoLogDbOpStat &s = db->stats[op];
    if (s.attached && zoStatisticEnabled(&s.count)) {
        // The counter goes down again, so it shows operations in progress; the rate is left alone
        // because it records arrivals.
        zoStatisticAdd(&s.count, -1);
    }
    zoMutexUnlock(db->threadLock);
}

// The hash tables keep a pointer to the key, so an id in a local variable or parameter would not
// last. Whoever takes an entry out of a table frees this copy with bvFree.
uint32_t *keyCopy(uint32_t id)
{
    auto *key = static_cast<uint32_t *>(bvCalloc(1, sizeof(uint32_t)));
    if (key == nullptr) {
        DB_TRACE(2, "zoCalloc(1, %u) failed\n", static_cast<unsigned>(sizeof(uint32_t)));
        return nullptr;
    }
    *key = id;
    return key;
}

// Takes or drops one reference on a cached company. Only the sign of delta matters: 2 would still
// add a single reference. A company that is not in the table gives -1 and changes nothing.
int pinCompany(ZoLogDb *db, uint32_t companyId, int delta)
{
    zoMutexLock(db->companyLock);
    ZoZrtHashObj *obj = zoZrtHashFind(db->companies, &companyId);
    if (obj == nullptr) {
        DB_TRACE(2, "zoZrtHashFind(companyId=%u) returned NULL - this shouldn't happen!\n",
                 companyId);
        zoMutexUnlock(db->companyLock);
        return -1;
    }
    if (delta > 0) {
        zoZrtHashIncObjRefCount(db->companies, obj);
    } else {
        zoZrtHashDecObjRefCount(db->companies, obj);
    }
    zoMutexUnlock(db->companyLock);
    return 0;
}

// Gets and pins the company of an entry point; NULL after a trace.
ZoLogDbCompany *enterCompany(ZoLogDb *db, uint32_t companyId)
{
    ZoLogDbCompany *company = zoLogDbGetCompany(db, companyId);
    if (company == nullptr) {
        DB_TRACE(2, "zoLogDbGetCompany(companyId=%u) failed\n", companyId);
        return nullptr;
    }
    if (pinCompany(db, companyId, 1) != 0) {
        DB_TRACE(2, "incCompanyRefCount(companyId=%u) failed\n", companyId);
        return nullptr;
    }
    return company;
}

// Gives back the reference of enterCompany. The result is returned so that entry points with
// strictRelease can turn a failed release into their own failure.
int leaveCompany(ZoLogDb *db, uint32_t companyId)
{
    if (pinCompany(db, companyId, -1) != 0) {
        DB_TRACE(2, "decCompanyRefCount(companyId=%u) failed\n", companyId);
        return -1;
    }
    return 0;
}

// Handed to the hash destructor by zoLogDbDestruct. The key is freed even when the company's
// destructor fails, as the table entry is gone in either case.
void destroyCompanyEntry(void *key, void *value, void *)
{
    const uint32_t id = key != nullptr ? *static_cast<uint32_t *>(key) : 0;
    DB_TRACE(4, "company %u timed out\n", id);
    if (zoLogDbCompanyDestruct(static_cast<ZoLogDbCompany *>(value)) != 0) {
        DB_TRACE(3, "zoLogDbCompanyDestruct(CID=%u) failed\n", id);
    }
    bvFree(key);
}

// Destroys a day that left its company's cache; false (nothing done) while
// the writer appends to it or a reader still holds one of its segments.
bool destroyDay(BvLogDbDay *day)
{
    if (day->openedForAppend || bvLogDbDaySegmentsHeld(day)) {
        return false;
    }
    return bvLogDbDayDestruct(day) == 0;
}

// A day that cannot go yet comes back into the cache, released now (dayLock
// held).
void keepDay(ZoLogDbCompany *company, void *key, BvLogDbDay *day)
{
    // The key goes back together with the day, so the caller must not free it after this call.
    if (zoZrtHashInsert(company->days, key, day) != 0) {
        DB_TRACE(2, "zoZrtHashInsert(dayZrtHash) failed\n");
    }
}

// Carries a removed entry out of the hash callback, so that trimDays can decide what to do with it
// after the removal is complete.
struct TakenDay {
    void *key;
    void *value;
};

void takeDay(void *key, void *value, void *user)
{
    *static_cast<TakenDay *>(user) = TakenDay{key, value};
}

// Days beyond the bound go, least recently released first (dayLock held).
void trimDays(ZoLogDbCompany *company)
{
    const uint32_t limit = ZO_LOGDB_CACHED_DAYS;
    // The number of tries is fixed at the start, because a busy day goes straight back into the
    // table and would otherwise keep the loop running. With two days too many and the two oldest
    // busy, those two return as newly released and later tries reach the days behind them.
    for (uint32_t tries = zoZrtHashNumElements(company->days);
         tries > 0 && zoZrtHashNumElements(company->days) > limit; tries--) {
        TakenDay t{};
        if (zoZrtHashRemoveLRUObj(company->days, takeDay, &t) != 0) {
            break; // every day is held
        }
        auto *day = static_cast<BvLogDbDay *>(t.value);
        const ZoDayId id = *static_cast<uint32_t *>(t.key);
        if (destroyDay(day)) {
            DB_TRACE(5, "day %u timed out\n", id);
            bvFree(t.key);
        } else {
            // The day keeps its place in the cache, so the table may stay above the bound until a
            // later release trims it again.
            keepDay(company, t.key, day);
        }
    }
}

// Index of a day in the company's removed list, or -1 (dayLock held).
int removedIndex(const ZoLogDbCompany *company, ZoDayId dayId)
{
    for (uint32_t i = 0; i < company->numRemoved; i++) {
        if (company->removed[i] == dayId) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The last entry fills the gap, so 5, 6, 7 without index 0 becomes 7, 6. The index must come from
// removedIndex under the same hold of dayLock; -1 is not accepted.
void forgetRemoved(ZoLogDbCompany *company, int i)
{
    company->removed[i] = company->removed[--company->numRemoved];
}

// Drops an unpinned cached day now; false when it has to stay (dayLock held).
bool dropDay(ZoLogDbCompany *company, ZoZrtHashObj *obj)
{
    void *key = nullptr;
    void *value = nullptr;
    // Once removal succeeds, obj no longer stands for an entry of the table, even if the day is
    // put back under the same key. Callers must not use it after this function.
    if (zoZrtHashRemove(company->days, obj, &key, &value) != 0) {
        return false;
    }
    if (destroyDay(static_cast<BvLogDbDay *>(value))) {
        bvFree(key);
        return true;
    }
    keepDay(company, key, static_cast<BvLogDbDay *>(value));
    return false;
}

// Used when a whole company is torn down. Unlike destroyDay it asks neither about the writer nor
// about held segments, so nobody may be using the company's days any more.
void destroyDayEntry(void *key, void *value, void *)
{
    const uint32_t id = key != nullptr ? *static_cast<uint32_t *>(key) : 0;
    DB_TRACE(5, "day %u timed out\n", id);
    if (bvLogDbDayDestruct(static_cast<BvLogDbDay *>(value)) != 0) {
        DB_TRACE(3, "zoLogDbDayDestruct(dayId=%u) failed\n", id);
    }
    bvFree(key);
}

// The comparison is exact and case-sensitive. An unset variable leaves the current setting as it
// is, and so does an unknown word, which is also traced.
void readTimeOpt()
{
    const char *v = getenv("ZO_LOGDB_TIMEOPT");
    if (v == nullptr) {
        return;
    }
    if (strcmp(v, "on") == 0) {
        __atomic_store_n(&logDbTimeOptimization, 1, __ATOMIC_RELAXED);
        DB_TRACE(4, "time optimization on\n");
    } else if (strcmp(v, "off") == 0) {
        __atomic_store_n(&logDbTimeOptimization, 0, __ATOMIC_RELAXED);
        DB_TRACE(4, "time optimization off\n");
    } else {
        DB_TRACE(2, "ENV value for ZO_LOGDB_TIMEOPT should be 'on' or 'off'not '%s'\n", v);
    }
}

// Smallest and largest day directory, and (fn set) each day in directory
// order. A day is an 8-digit name of a valid date holding a numLogs file.
// range (optional) collects the day directories without numLogs.
int scanDays(ZoLogDbCompany *company, ZoDayId *first, ZoDayId *last, ZoLogDbDayListFn fn,
             void *user, ZoLogDbDayRange *range = nullptr)
{
    DIR *dir = opendir(company->path);
    if (dir == nullptr) {
        DB_TRACE(2, "zoOpenDir(%s) failed\n", company->path);
        return -1;
    }
    *first = allOnes;
    *last = 0;
    // If no day qualifies, first stays all ones and last stays 0. Callers recognize the empty
    // range by first > last, and a loop from first to last then does not run.
    int rc = 0;
    for (;;) {
        // readdir returns NULL both at the end and on an error, and leaves errno alone at the end.
        // Without this reset an older errno would look like a read failure.
        errno = 0;
        const struct dirent *e = readdir(dir);
        if (e == nullptr) {
            if (errno != 0) {
                DB_TRACE(2, "zoReadDir(%s) failed\n", company->path);
                rc = -1;
            }
            break;
        }
        const char *name = e->d_name;
        // Eight digits give at most 99999999, so the conversion below fits 32 bits and needs no
        // error check. Entries such as . and .. are dropped here too.
        if (strlen(name) != 8 || strspn(name, "0123456789") != 8) {
            continue;
        }
        const uint32_t day = static_cast<uint32_t>(strtoul(name, nullptr, 10));
        // Rejects names that are numbers but no date, such as 20230230.
        if (!zoIsNumADay(day)) {
            DB_TRACE(5, "zoIsNumADay(%u) failed\n", day);
            continue;
        }
        char path[ZO_LOGDB_PATH_LEN];
        const int n = snprintf(path, sizeof path, "%s/%s/numLogs", company->path, name);
        // A path that does not fit is handled like a day without numLogs, so a truncated name is
        // not tested.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof path || !zoTestFile2(path)) {
            DB_TRACE(5, "zoTestFile(%s) failed\n", path);
            if (range != nullptr) {
                if (range->numPending < ZO_LOGDB_PENDING_DAYS_MAX) {
                    range->pending[range->numPending] = day;
                }
                // Counted even when the array is full. A count above ZO_LOGDB_PENDING_DAYS_MAX
                // tells zoLogDbCompanyGetFirstLastDayDirs that the list is incomplete and the
                // range must not be cached.
                range->numPending++;
            }
            continue;
        }
        *first = day < *first ? day : *first;
        *last = day > *last ? day : *last;
        // Only -1 from the callback ends the scan, and it makes the whole scan fail; other values
        // let it go on. The day just reported is already part of first and last.
        if (fn != nullptr && fn(name, user) == -1) {
            DB_TRACE(2, "callback[%s](%s) failed\n", "dayList", name);
            rc = -1;
            break;
        }
    }
    // The results are complete by now, so a failed close is traced and does not change rc.
    if (closedir(dir) != 0) {
        DB_TRACE(3, "zoCloseDir(%s) failed\n", company->path);
    }
    return rc;
}

// Calendar days without a directory, or whose directory holds no numLogs
// file yet, have no records.
bool hasRecords(const BvLogDbDay *day)
{
    // The 16 extra bytes leave room for the 8 characters of /numLogs behind a day path of full
    // length.
    char path[ZO_LOGDB_PATH_LEN + 16];
    snprintf(path, sizeof path, "%s/numLogs", day->path);
    return zoTestFile2(path) != 0;
}

// Time search of one day: record and found flag; -1 when the day cannot
// be pinned, counted or released.
int searchDay(ZoLogDbCompany *company, ZoDayId dayId, uint32_t time, int mode, uint32_t *record,
              int *found)
{
    *record = 0;
    *found = 0;
    // Holds a reference until decDayRefCount below, so the day cannot be trimmed while it is being
    // searched.
    BvLogDbDay *day = zoLogDbCompanyGetDayIncRefCount(company, dayId);
    if (day == nullptr) {
        DB_TRACE(2, "zoLogDbCompanyGetDayIncRefCount(currentLogDay=%u) failed\n", dayId);
        return -1;
    }
    uint32_t n = 0;
    int rc = 0;
    // A day without records is a normal outcome: rc stays 0 and found stays 0, and no mapping is
    // opened for it.
    if (!hasRecords(day)) {
        n = 0;
    } else if (zoLogDbDayOpenMmaps(day) != 0 || bvLogDbDayGetNumLogs(day, &n) != 0) {
        DB_TRACE(2, "zoLogDbDayGetNumLogs(dayId=%u) failed\n", dayId);
        rc = -1;
    }
    // A search without a match leaves found at 0 and is not a failure. It is skipped for an empty
    // day, where there is no record to compare.
    if (rc == 0 && n > 0 && bvLogDbDaySearchTimestamp(day, n, time, record, mode) == 0) {
        *found = 1;
    }
    if (decDayRefCount(company, dayId) != 0) {
        DB_TRACE(2, "decDayRefCount(dayId=%u) failed\n", dayId);
        rc = -1;
    }
    // The outputs are cleared again, so that a failed release does not leave a record number
    // behind that looks valid.
    if (rc != 0) {
        *record = 0;
        *found = 0;
    }
    return rc;
}

// Counts one day's records under a reference of its own. A day without numLogs gives 0 and
// success, which lets callers walk the calendar across gaps. The mappings are opened before the
// count is read.
int dayCount(ZoLogDbCompany *company, ZoDayId dayId, uint32_t *count)
{
    *count = 0;
    BvLogDbDay *day = zoLogDbCompanyGetDayIncRefCount(company, dayId);
    if (day == nullptr) {
        DB_TRACE(2, "zoLogDbCompanyGetDayIncRefCount(dayId=%u) failed\n", dayId);
        return -1;
    }
    int rc = 0;
    if (hasRecords(day) &&
        (zoLogDbDayOpenMmaps(day) != 0 || bvLogDbDayGetNumLogs(day, count) != 0)) {
        DB_TRACE(2, "zoLogDbDayGetNumLogs(dayId=%u) failed\n", dayId);
        rc = -1;
    }
    if (decDayRefCount(company, dayId) != 0) {
        DB_TRACE(2, "decDayRefCount(dayId=%u) failed\n", dayId);
        rc = -1;
    }
    return rc;
}

// Lives on the stack of zoLogDbDoQueryWithCallback, so it is valid just for the duration of that
// call.
struct LimitedQuery {
    BvLogDbQueryFn fn;
    void *user;
    ZoLogDbQuery *query;
};

// Wraps the caller's callback to enforce the response limit. The record is delivered first and
// counted afterwards, so with numResponses 3 the third record still arrives, and its call returns
// 0 whatever the callback said. Below the limit the callback's own result passes through. Counting
// continues from the value already in query->responses.
int limitedCallback(BvLogDbQueryHolder *holder, BvLogDbLog *log, void *user)
{
    auto *l = static_cast<LimitedQuery *>(user);
    const int rc = l->fn(holder, log, l->user);
    l->query->responses++;
    return l->query->responses >= l->query->numResponses ? 0 : rc;
}

} // namespace

// ---- database ----

ZoLogDb *zoLogDbConstruct(const char *logDir)
{
    if (logDir == nullptr || !zoTestDir(logDir)) {
        DB_TRACE(2, "zoTestDir(%s) failed\n", logDir ? logDir : "(null)");
        return nullptr;
    }
    // The zeroed memory lets zoLogDbDestruct see which parts exist, so a failure at any later step
    // can go through the same clean-up.
    auto *db = static_cast<ZoLogDb *>(bvCalloc(1, sizeof(ZoLogDb)));
    if (db == nullptr) {
        return nullptr;
    }
    db->logDir = zoStrdup(logDir);
    if (db->logDir == nullptr) {
        DB_TRACE(2, "zoStrdup(\"%s\") failed\n", logDir);
    } else if ((db->companies = zoZrtHashConstruct("companyZrtHash", 0, 4, 300)) == nullptr) {
        DB_TRACE(2, "zoZrtHashConstruct(\"companyZrtHash\", 0, %u) failed\n", 4u);
    } else if ((db->companyLock = zoMutexConstruct()) == nullptr ||
               (db->threadLock = zoMutexConstruct()) == nullptr) {
        DB_TRACE(2, "zoMutexConstruct() failed\n");
    } else {
        // Done last, when nothing can fail any more.
        attachStats(db);
        return db;
    }
    zoLogDbDestruct(db);
    return nullptr;
}

// Waits for running operations, then frees the statistics, locks, companies and the database
// itself. The caller must make sure that no new operation starts, because an enterOp after the
// wait would use freed memory. NULL is accepted.
int zoLogDbDestruct(ZoLogDb *db)
{
    if (db == nullptr) {
        return 0;
    }
    // The lock is missing when construction failed early; no operation can have started then, so
    // there is nothing to wait for.
    if (db->threadLock != nullptr) {
        for (;;) {
            zoMutexLock(db->threadLock);
            const uint32_t n = db->threadCount;
            zoMutexUnlock(db->threadLock);
            if (n == 0) {
                break;
            }
            // Sleeps without the lock, so that leaveOp can take it and bring the count down.
            usleep(1);
        }
    }
    detachStats(db);
    zoMutexDestruct(db->threadLock);
    zoMutexDestruct(db->companyLock);
    if (db->companies != nullptr && zoZrtHashDestruct(db->companies, destroyCompanyEntry, nullptr) != 0) {
        DB_TRACE(3, "zoZrtHashDestruct(companyZrtHash) failed\n");
    }
    bvFree(db->logDir);
    bvFree(db);
    return 0;
}

// The string stays owned by the database and is valid until zoLogDbDestruct.
const char *zoLogDbGetLogDir(const ZoLogDb *db)
{
    return db != nullptr ? db->logDir : nullptr;
}

namespace
{

// One batch of day ids, gathered first so that days are not removed from the table while it is
// being walked. more records that the table held further days.
struct DayIds {
    uint32_t ids[256];
    uint32_t n;
    bool more;
};

void collectDayId(void *key, void *, void *user)
{
    auto *c = static_cast<DayIds *>(user);
    if (c->n < 256) {
        c->ids[c->n++] = *static_cast<uint32_t *>(key);
    } else {
        c->more = true;
    }
}

// Days nobody holds, that have no open segment file and that the writer
// does not own leave the cache, so that the descriptors of days a query
// once read are given back.
void cycleCompany(void *, void *value, void *)
{
    auto *company = static_cast<ZoLogDbCompany *>(value);
    zoMutexLock(company->dayLock);
    // Works in batches of 256. With 300 idle days the first pass removes 256 and sets more, and
    // the second removes the other 44. If a pass removes nothing the loop stops, since another
    // pass could find the same busy days again.
    for (bool again = true; again;) {
        DayIds ids{};
        zoZrtHashForEach(company->days, collectDayId, &ids);
        uint32_t removed = 0;
        for (uint32_t i = 0; i < ids.n; i++) {
            ZoZrtHashObj *obj = zoZrtHashFind(company->days, &ids.ids[i]);
            if (obj == nullptr || zoZrtHashGetObjRefCount(obj) != 0) {
                continue;
            }
            auto *day = static_cast<BvLogDbDay *>(zoZrtHashGetVal(obj));
            // The writer's day must stay cached even with no reader on it.
            if (day->openedForAppend) {
                continue;
            }
            // openSegmentFiles is read under the master day lock, which is taken inside dayLock
            // here; code that needs both should keep that order.
            zoLogDbMasterLock(BV_LOG_DB_LOCK_DAY);
            const int open = day->openSegmentFiles;
            zoLogDbMasterUnlock(BV_LOG_DB_LOCK_DAY);
            if (open != 0) {
                continue;
            }
            void *key = nullptr;
            void *val = nullptr;
            zoZrtHashRemove(company->days, obj, &key, &val);
            // A nonzero result leaves the day to be destroyed here; on 0 this function does not
            // touch it again. The key is freed in both cases.
            if (bvLogDbDayCycle(static_cast<BvLogDbDay *>(val)) != 0) {
                bvLogDbDayDestruct(static_cast<BvLogDbDay *>(val));
            }
            bvFree(key);
            removed++;
        }
        again = ids.more && removed > 0;
    }
    zoMutexUnlock(company->dayLock);
}

// The company's object of a removed day goes now, or when its readers are
// done with it.
void releaseRemovedDay(void *, void *value, void *user)
{
    auto *company = static_cast<ZoLogDbCompany *>(value);
    const ZoDayId dayId = *static_cast<const ZoDayId *>(user);
    zoMutexLock(company->dayLock);
    ZoZrtHashObj *obj = zoZrtHashFind(company->days, &dayId);
    // The order of the tests matters: dropDay may run only on a day nobody holds. A day that is
    // held, or that dropDay could not destroy, is noted once in the removed list, and
    // decDayRefCount tries again at its last release. A day that is not cached needs nothing.
    if (obj != nullptr && (zoZrtHashGetObjRefCount(obj) != 0 || !dropDay(company, obj)) &&
        removedIndex(company, dayId) < 0) {
        if (company->numRemoved == ZO_LOGDB_REMOVED_DAYS_MAX) {
            // The oldest entry is left to the bound on cached days.
            memmove(company->removed, company->removed + 1, sizeof company->removed - sizeof(ZoDayId));
            company->numRemoved--;
        }
        company->removed[company->numRemoved++] = dayId;
    }
    zoMutexUnlock(company->dayLock);
}

} // namespace

// Tells all cached companies that a day was removed from disk. All companies share one log
// directory, so several of them may have their own object for the same day. The result is 0 even
// when the day was not cached or is still being read.
int zoLogDbReleaseDay(ZoLogDb *db, ZoDayId dayId)
{
    if (db == nullptr) {
        return -1;
    }
    enterOp(db, ZO_LOGDB_OP_ADMIN);
    zoMutexLock(db->companyLock);
    zoZrtHashForEach(db->companies, releaseRemovedDay, &dayId);
    zoMutexUnlock(db->companyLock);
    leaveOp(db, ZO_LOGDB_OP_ADMIN);
    return 0;
}

int zoLogDbCycle(ZoLogDb *db)
{
    enterOp(db, ZO_LOGDB_OP_ADMIN);
    // Runs before the walk over the days, because cycleCompany passes over a day while it has open
    // segment files.
    bvLogDbMmapCacheCycle();
    // Held across the whole walk, so no company can be added meanwhile; cycleCompany takes each
    // dayLock inside it.
    zoMutexLock(db->companyLock);
    zoZrtHashForEach(db->companies, cycleCompany, nullptr);
    zoMutexUnlock(db->companyLock);
    leaveOp(db, ZO_LOGDB_OP_ADMIN);
    return 0;
}

// Finds or creates the company for an id. Lookup and insertion happen under one hold of
// companyLock, so two threads asking for a new id end up with the same object. No reference is
// taken here; enterCompany adds it.
ZoLogDbCompany *zoLogDbGetCompany(ZoLogDb *db, uint32_t companyId)
{
    if (zoMutexLock(db->companyLock) != 0) {
        DB_TRACE(2, "zoMutexLock(companyHashMutex) failed\n");
        return nullptr;
    }
    ZoZrtHashObj *obj = zoZrtHashFind(db->companies, &companyId);
    ZoLogDbCompany *company = nullptr;
    if (obj != nullptr) {
        company = static_cast<ZoLogDbCompany *>(zoZrtHashGetVal(obj));
    } else {
        // Every company is built on the same log directory; the id serves just as the key in the
        // table.
        company = zoLogDbCompanyConstruct(db->logDir);
        uint32_t *key = company != nullptr ? keyCopy(companyId) : nullptr;
        if (company != nullptr) {
            DB_TRACE(5, "just constructed company %x\n", companyId);
            company->db = db;
        }
        // Covers a failed construction, a failed key and a failed insertion at once. The company's
        // destructor accepts NULL, so the clean-up needs no separate cases.
        if (key == nullptr || zoZrtHashInsert(db->companies, key, company) != 0) {
            if (key != nullptr) {
                DB_TRACE(2, "zoZrtHashInsert(companyZrtHash) failed\n");
            }
            bvFree(key);
            zoLogDbCompanyDestruct(company);
            company = nullptr;
        }
    }
    zoMutexUnlock(db->companyLock);
    return company;
}

// Runs a query and calls fn for its records, with an optional limit on their number. The query's
// index is destructed on each path past the NULL check, including the one for an invalid query, so
// the caller must not count on it afterwards.
int zoLogDbDoQueryWithCallback(ZoLogDb *db, ZoLogDbQuery *query, BvLogDbQueryFn fn, void *user)
{
    if (db == nullptr || query == nullptr || fn == nullptr) {
        return -1;
    }
    if (!zoLogDbQueryIsValid(query)) {
        DB_TRACE(4, "zoLogDbQueryIsValid(logDbQuery) == ZO_FALSE !!!\n");
        DB_TRACE(4, "The QUERY IN ERROR for zoLogDbDoQueryWithCallback!\n");
        zoLogDbQueryIndexDestruct(query);
        return -1;
    }
    LimitedQuery limited{fn, user, query};
    BvLogDbQueryFn run = fn;
    void *runUser = user;
    // All ones means no limit, and the caller's callback then runs without the counting wrapper.
    if (query->numResponses != allOnes) {
        DB_TRACE(4, "numToReturn != -1\n");
        run = limitedCallback;
        runUser = &limited;
    }
    enterOp(db, ZO_LOGDB_OP_QUERY);
    int rc = -1;
    const uint32_t companyId = query->companyId;
    ZoLogDbCompany *company = enterCompany(db, companyId);
    if (company != nullptr) {
        rc = 0;
        // Only this collapseField value starts the search; with another one the result is 0 and
        // the callback is not called.
        if (query->collapseField == ZO_CONSTRAINT_COMMENT_ENUM &&
            zoLogDbCompanyQueryWithCallback(company, query, run, runUser) != 0) {
            DB_TRACE(4, "zoLogDbCompanyQueryWithCallback(companyId=%u) failed\n", companyId);
            rc = -1;
        }
        // A failed release is traced and does not change the query's result.
        leaveCompany(db, companyId);
    }
    leaveOp(db, ZO_LOGDB_OP_QUERY);
    zoLogDbQueryIndexDestruct(query);
    return rc;
}

// The frame of the entry points that run one company operation.
#define COMPANY_ENTRY(op, call, failText, ...)                                                     \
    do {                                                                                           \
        if (db == nullptr) {                                                                       \
            return -1;                                                                             \
        }                                                                                          \
        enterOp(db, op);                                                                           \
        int rc_ = -1;                                                                              \
        ZoLogDbCompany *company = enterCompany(db, companyId);                                     \
        if (company != nullptr) {                                                                  \
            rc_ = (call);                                                                          \
            if (rc_ != 0) {                                                                        \
                DB_TRACE(2, failText, __VA_ARGS__);                                                \
            }                                                                                      \
            if (leaveCompany(db, companyId) != 0 && strictRelease) {                               \
                rc_ = -1;                                                                          \
            }                                                                                      \
        }                                                                                          \
        leaveOp(db, op);                                                                           \
        return rc_;                                                                                \
    } while (0)

// COMPANY_ENTRY returns from the function itself and relies on the names db, companyId and
// strictRelease in scope. Its call argument is evaluated after the company is pinned, which is why
// it can use company. With strictRelease false, a failed release of the company does not spoil a
// good result.
int zoLogDbGetDayList(ZoLogDb *db, uint32_t companyId, ZoLogDbDayListFn fn, void *user)
{
    const bool strictRelease = false;
    COMPANY_ENTRY(ZO_LOGDB_OP_GET_DAY_LIST, zoLogDbCompanyGetDayList(company, fn, user),
                  "zoLogDbCompanyGetDayList(companyId=%u) failed\n", companyId);
}

// A day without records gives a count of 0 and success.
int zoLogDbGetNumLogsForDay(ZoLogDb *db, uint32_t companyId, ZoDayId dayId, uint32_t *count)
{
    const bool strictRelease = false;
    COMPANY_ENTRY(ZO_LOGDB_OP_GET_NUM_LOGS, zoLogDbCompanyGetNumLogsForDay(company, dayId, count),
                  "zoLogDbCompanyGetNumLogsForDay(companyId=%u) failed\n", companyId);
}

int zoLogDbGetTotalNumLogs(ZoLogDb *db, uint32_t companyId, uint64_t *total)
{
    const bool strictRelease = false;
    COMPANY_ENTRY(ZO_LOGDB_OP_GET_NUM_LOGS, zoLogDbCompanyGetTotalNumLogs(company, total),
                  "zoLogDbCompanyGetTotalNumLogs(companyId=%u) failed\n", companyId);
}

// The interval includes both ends. It is either 0 to all ones for all time, or two explicit times;
// a mix is refused by the company function.
int zoLogDbGetNumLogsInTime(ZoLogDb *db, uint32_t companyId, uint32_t startTime,
                            uint32_t stopTime, uint64_t *count)
{
    const bool strictRelease = false;
    COMPANY_ENTRY(ZO_LOGDB_OP_TIMESEARCH,
                  zoLogDbCompanyGetNumLogsInTime(company, startTime, stopTime, count),
                  "zoLogDbCompanyGetNumLogsInTime(companyId=%u, startTime=%u, stopTime=%u) failed\n",
                  companyId, startTime, stopTime);
}

// Looks only in the GMT day that contains time, so a match in a neighbouring day is not found.
// recordId is 0 when nothing matches. A failed release counts as a failure here, as strictRelease
// is true. The unnamed parameter is ignored.
int zoLogDbGetIdForTime(ZoLogDb *db, uint32_t companyId, uint32_t time, int mode, uint32_t,
                        uint32_t *recordId)
{
    const bool strictRelease = true;
    int found = 0;
    COMPANY_ENTRY(ZO_LOGDB_OP_TIMESEARCH,
                  zoLogDbCompanyGetIdForTime(company, time, zoDayGetDayIdFromTimeGm(time), mode,
                                             recordId, &found),
                  "zoLogDbCompanyGetIdForTime(companyId=%u) failed\n", companyId);
}

// The address of the parameter is passed on, which works because the update finishes before this
// function returns.
int zoLogDbUpdateUserFlag(ZoLogDb *db, uint32_t companyId, ZoDayId dayId, uint32_t recordId,
                          uint8_t flag)
{
    const bool strictRelease = false;
    COMPANY_ENTRY(ZO_LOGDB_OP_UPDATE_LOG,
                  zoLogDbCompanyUpdateLogField(company, dayId, recordId, bvLogDbDayUpdateUserFlag,
                                               &flag),
                  "zoLogDbCompanyUpdateUserFlag(companyId=%u) failed\n", companyId);
}

// The string pointer itself is handed to the update function, unlike the flag updates, which pass
// the address of a local value.
int zoLogDbUpdateComment(ZoLogDb *db, uint32_t companyId, ZoDayId dayId, uint32_t recordId,
                         ZoString *text)
{
    const bool strictRelease = false;
    COMPANY_ENTRY(ZO_LOGDB_OP_UPDATE_LOG,
                  zoLogDbCompanyUpdateLogField(company, dayId, recordId, bvLogDbDayUpdateComment,
                                               text),
                  "zoLogDbCompanyUpdateComment(companyId=%u) failed\n", companyId);
}

int zoLogDbUpdateIsHidden(ZoLogDb *db, uint32_t companyId, ZoDayId dayId, uint32_t recordId,
                          uint32_t on)
{
    const bool strictRelease = false;
    // Copied into an int so that the update function gets a pointer to a variable of its own,
    // separate from the caller's unsigned argument.
    int value = static_cast<int>(on);
    COMPANY_ENTRY(ZO_LOGDB_OP_UPDATE_LOG,
                  zoLogDbCompanyUpdateLogField(company, dayId, recordId, bvLogDbDayUpdateIsHidden,
                                               &value),
                  "zoLogDbCompanyUpdateIsHidden(companyId=%u) failed\n", companyId);
}

int zoLogDbIncDeDupData(ZoLogDb *db, uint32_t companyId, ZoDayId dayId, uint32_t recordId,
                        uint32_t value)
{
    const bool strictRelease = true;
    COMPANY_ENTRY(ZO_LOGDB_OP_UPDATE_LOG,
                  zoLogDbCompanyIncDeDupData(company, dayId, recordId, value),
                  "zoLogDbCompanyIncDeDupData(companyId=%u) failed\n", companyId);
}

// Fetches the packet data of one record. The reference on the day is gone before the caller sees
// the result, so the lifetime of data cannot rest on that reference; refs is passed through to the
// day function.
int bvLogDbGetPacketData(ZoLogDb *db, uint32_t companyId, ZoDayId dayId, uint32_t recordId,
                         BvLogPacketData **data, uint16_t *deviceRecordId,
                         uint32_t *deviceDomainId, BvLogDbSegRefs *refs)
{
    const bool strictRelease = false;
    // The lambda is called on the spot, which lets getting the day, reading and releasing it count
    // as the single expression the macro expects. A failed release of the day is ignored, and the
    // read's result is returned.
    COMPANY_ENTRY(ZO_LOGDB_OP_PACKET_DATA, ([&] {
                      BvLogDbDay *day = zoLogDbCompanyGetDayIncRefCount(company, dayId);
                      if (day == nullptr) {
                          return -1;
                      }
                      const int r = bvLogDbDayGetPacketData(day, recordId, data, deviceRecordId,
                                                            deviceDomainId, refs);
                      decDayRefCount(company, dayId);
                      return r;
                  }()),
                  "bvLogDbCompanyGetPacketData(companyId=%u) failed\n", companyId);
}

// ---- companies ----

ZoLogDbCompany *zoLogDbCompanyConstruct(const char *logDir)
{
    // Read at each construction, so a changed environment takes effect with the next company and
    // then applies to the whole process.
    readTimeOpt();
    // The length must be below the buffer size to leave room for the terminator; the copy below
    // therefore cannot be cut short.
    if (logDir == nullptr || strlen(logDir) >= sizeof(ZoLogDbCompany::path)) {
        return nullptr;
    }
    auto *company = static_cast<ZoLogDbCompany *>(bvCalloc(1, sizeof(ZoLogDbCompany)));
    if (company == nullptr) {
        return nullptr;
    }
    snprintf(company->path, sizeof company->path, "%s", logDir);
    company->days = zoZrtHashConstruct("dayZrtHash", 0, 4, 30);
    if (company->days == nullptr) {
        DB_TRACE(2, "zoZrtHashConstruct(\"dayZrtHash\", 0,  %u) failed\n", 30u);
    } else if ((company->dayLock = zoMutexConstruct()) == nullptr) {
        DB_TRACE(2, "zoMutexConstruct() failed\n");
    } else {
        return company;
    }
    zoLogDbCompanyDestruct(company);
    return nullptr;
}

// Frees the company with all its cached days, and copes with one whose construction stopped
// halfway. The lock goes first, so no other thread may still be using the company or its days.
int zoLogDbCompanyDestruct(ZoLogDbCompany *company)
{
    if (company == nullptr) {
        return 0;
    }
    DB_TRACE(5, "inside zoLogDbCompanyDestruct()\n");
    zoMutexDestruct(company->dayLock);
    if (company->days != nullptr) {
        zoZrtHashDestruct(company->days, destroyDayEntry, nullptr);
    }
    bvFree(company);
    return 0;
}

// Forgets the cached day range, so the next call of zoLogDbCompanyGetFirstLastDayDirs scans the
// directory again. The cached days are left alone.
int zoLogDbCompanyCycle(ZoLogDbCompany *company)
{
    if (zoMutexLock(company->dayLock) != 0) {
        DB_TRACE(2, "zoMutexLock() failed\n");
        return -1;
    }
    company->dayRange.valid = 0;
    zoMutexUnlock(company->dayLock);
    return 0;
}

const char *zoLogDbCompanyPath(const ZoLogDbCompany *company)
{
    return company->path;
}

// Returns a day with one reference taken, creating it on first use. Each success needs one
// decDayRefCount with the same id, otherwise the day can be neither trimmed nor dropped. The lock
// is held from the lookup to the new reference, so the day cannot be removed in between.
BvLogDbDay *zoLogDbCompanyGetDayIncRefCount(ZoLogDbCompany *company, ZoDayId dayId)
{
    if (zoMutexLock(company->dayLock) != 0) {
        DB_TRACE(2, "zoMutexLock(dayZrtHashMutex) failed\n");
        return nullptr;
    }
    BvLogDbDay *day = nullptr;
    ZoZrtHashObj *obj = zoZrtHashFind(company->days, &dayId);
    if (obj != nullptr) {
        DB_TRACE(5, "found day %u in cache!\n", dayId);
        day = static_cast<BvLogDbDay *>(zoZrtHashGetVal(obj));
        zoZrtHashIncObjRefCount(company->days, obj);
    } else {
        DB_TRACE(5, "day %u was not found in cache!\n", dayId);
        // Constructed under dayLock: slower for others, but it prevents two objects for the same
        // day.
        day = bvLogDbDayConstruct(company->path, dayId);
        uint32_t *key = nullptr;
        if (day == nullptr) {
            DB_TRACE(2, "zoLogDbDayConstruct(logsDir=%s, dayId=%u) failed\n", company->path, dayId);
        } else if ((key = keyCopy(dayId)) == nullptr || zoZrtHashInsert(company->days, key, day) != 0) {
            // The day is not in the table at this point, so it is destroyed directly and not
            // through dropDay.
            DB_TRACE(2, "zoZrtHashInsert(dayZrtHash) failed\n");
            bvFree(key);
            bvLogDbDayDestruct(day);
            day = nullptr;
        } else {
            DB_TRACE(5, "just constructed day %x\n", dayId);
            // The link back to the company is what zoLogDbCompanyShutdownAppendBuffered later uses
            // to find where to release the day.
            bvLogDbDaySetContainer(day, company);
            // The insertion returns a status and not the table object, so the entry is looked up
            // again to take the reference.
            zoZrtHashIncObjRefCount(company->days, zoZrtHashFind(company->days, &dayId));
        }
    }
    zoMutexUnlock(company->dayLock);
    return day;
}

// Drops one reference and does the cache's housekeeping when it was the last one. After that the
// day may already be destroyed, so the caller must not touch its pointer again.
int decDayRefCount(ZoLogDbCompany *company, ZoDayId dayId)
{
    zoMutexLock(company->dayLock);
    ZoZrtHashObj *obj = zoZrtHashFind(company->days, &dayId);
    if (obj == nullptr) {
        DB_TRACE(2, "zoZrtHashFind(dayId=%u) returned NULL - this shouldn't happen!\n", dayId);
        zoMutexUnlock(company->dayLock);
        return -1;
    }
    zoZrtHashDecObjRefCount(company->days, obj);
    if (zoZrtHashGetObjRefCount(obj) == 0) {
        // The last reader of a day removed from disk lets its files go.
        const int removed = company->numRemoved != 0 ? removedIndex(company, dayId) : -1;
        // If the day cannot be destroyed yet, its id stays in the removed list and the next last
        // release tries again.
        if (removed >= 0 && dropDay(company, obj)) {
            forgetRemoved(company, removed);
        }
        // The bound on cached days is applied here, so the table can exceed it while days are
        // held.
        trimDays(company);
    }
    zoMutexUnlock(company->dayLock);
    return 0;
}

namespace
{

bool dayHasNumLogs(const ZoLogDbCompany *company, ZoDayId day)
{
    char path[ZO_LOGDB_PATH_LEN];
    // Padded to eight digits to match the directory names that scanDays accepts. A path that does
    // not fit counts as having no file.
    const int n = snprintf(path, sizeof path, "%s/%08u/numLogs", company->path, day);
    return n > 0 && static_cast<size_t>(n) < sizeof path && zoTestFile2(path);
}

// The cached range still describes the directory (dayLock held).
bool dayRangeHolds(const ZoLogDbCompany *company, const ZoLogDbDayRange &r, const struct stat &st)
{
    // Device and inode catch a directory that was replaced by another one; the modification time
    // catches day directories that were added or removed.
    if (!r.valid || r.dev != st.st_dev || r.ino != st.st_ino || r.mtimeSec != st.st_mtim.tv_sec ||
        r.mtimeNsec != st.st_mtim.tv_nsec) {
        return false;
    }
    // Removing numLogs inside a day directory does not change the time of the parent, so both ends
    // are tested again. Days in between cannot move the range, and last is 0 for an empty one.
    if (r.last != 0 && (!dayHasNumLogs(company, r.first) || !dayHasNumLogs(company, r.last))) {
        return false;
    }
    // A day directory that was empty at the scan may have received its numLogs since, again
    // without changing the parent's time, and could now extend the range. Ranges with more pending
    // days than the array holds are not stored, so the index stays within it.
    for (uint32_t i = 0; i < r.numPending; i++) {
        if (dayHasNumLogs(company, r.pending[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

// Gives the smallest and largest day with records, from the cached range if it still holds and
// otherwise from a new scan. An empty directory succeeds with first > last.
int zoLogDbCompanyGetFirstLastDayDirs(ZoLogDbCompany *company, ZoDayId *first, ZoDayId *last)
{
    struct stat st{};
    // Taken before the scan on purpose: a change during the scan gives the directory a newer time
    // than the one stored, and the next call scans again.
    if (stat(company->path, &st) != 0) {
        return scanDays(company, first, last, nullptr, nullptr);
    }
    zoMutexLock(company->dayLock);
    if (dayRangeHolds(company, company->dayRange, st)) {
        *first = company->dayRange.first;
        *last = company->dayRange.last;
        zoMutexUnlock(company->dayLock);
        return 0;
    }
    company->dayRange.valid = 0;
    // The lock is not held during the scan, so readers of cached days need not wait for the
    // directory. Two threads may scan at the same time, and the later one's range is kept.
    zoMutexUnlock(company->dayLock);

    ZoLogDbDayRange fresh{};
    const int rc = scanDays(company, first, last, nullptr, nullptr, &fresh);
    // A change within the file system's timestamp granularity could leave
    // the directory's time as it was: a range scanned so soon after a change
    // is used once and not kept.
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // A directory changed at second 100 has its range kept from second 102 on. A failed scan or an
    // incomplete pending list is not kept either.
    if (rc == 0 && fresh.numPending <= ZO_LOGDB_PENDING_DAYS_MAX && now.tv_sec > st.st_mtim.tv_sec + 1) {
        fresh.valid = 1;
        fresh.dev = st.st_dev;
        fresh.ino = st.st_ino;
        fresh.mtimeSec = st.st_mtim.tv_sec;
        fresh.mtimeNsec = st.st_mtim.tv_nsec;
        fresh.first = *first;
        fresh.last = *last;
        zoMutexLock(company->dayLock);
        company->dayRange = fresh;
        zoMutexUnlock(company->dayLock);
    }
    return rc;
}

// Days arrive in directory order, which need not be by date, and no lock of the company is held
// while fn runs. The range that scanDays computes is not used.
int zoLogDbCompanyGetDayList(ZoLogDbCompany *company, ZoLogDbDayListFn fn, void *user)
{
    ZoDayId first = 0, last = 0;
    return scanDays(company, &first, &last, fn, user);
}

int zoLogDbCompanyGetNumLogsForDay(ZoLogDbCompany *company, ZoDayId dayId, uint32_t *count)
{
    return dayCount(company, dayId, count);
}

// Adds up the days from the first to the last one on disk. Calendar days in between without a
// directory count as 0, while a day that fails ends the sum with -1.
int zoLogDbCompanyGetTotalNumLogs(ZoLogDbCompany *company, uint64_t *total)
{
    *total = 0;
    ZoDayId first = 0, last = 0;
    if (zoLogDbCompanyGetFirstLastDayDirs(company, &first, &last) != 0) {
        DB_TRACE(2, "zoLogDbCompanyGetFirstLastDayDirs() failed\n");
        return -1;
    }
    if (first > last) {
        DB_TRACE(5, "no day dirs implies no logs to query for...\n");
        return 0;
    }
    // Day ids are dates written as numbers, so comparing them follows the calendar. Stepping needs
    // the helper, because 20230131 is followed by 20230201 and not by 20230132.
    for (ZoDayId d = first; d <= last;) {
        uint32_t n = 0;
        if (dayCount(company, d, &n) != 0) {
            *total = 0;
            return -1;
        }
        DB_TRACE(5, "date: %u numLogs: %u \n", d, n);
        *total += n;
        if (zoDayGetNextDayId(&d) != 0) {
            return -1;
        }
    }
    DB_TRACE(4, "total number of logs %llu\n", static_cast<unsigned long long>(*total));
    return 0;
}

int zoLogDbCompanyGetIdForTime(ZoLogDbCompany *company, uint32_t time, ZoDayId dayId, int mode,
                               uint32_t *recordId, int *found)
{
    // Entry counts as granted only for the result 1; after that, the exit call below must be
    // reached on every path.
    if (logDbEnterQueryLimitedRegion() != 1) {
        return -1;
    }
    const int rc = searchDay(company, dayId, time, mode, recordId, found);
    logDbExitQueryLimitedRegion();
    return rc;
}

// Counts the records from a to b, both included. The parts of the first and last day are found by
// time search and the days between them are counted whole. count is 0 after any failure.
int zoLogDbCompanyGetNumLogsInTime(ZoLogDbCompany *company, uint32_t a, uint32_t b,
                                   uint64_t *count)
{
    *count = 0;
    if (b < a) {
        DB_TRACE(2, "Starttime(%d) > endTime(%d)\n", a, b);
        return -1;
    }
    // Either both ends are open or both are explicit. The pair 0 and all ones passes, as do two
    // explicit times, while 0 with an explicit end is refused.
    if ((a == 0) != (b == allOnes)) {
        DB_TRACE(2, "Mixed default time and explicit time not supported [%u,%u]\n", a, b);
        return -1;
    }
    if (logDbEnterQueryLimitedRegion() != 1) {
        return -1;
    }
    int rc = 0;
    uint64_t total = 0;
    // With 1 and 0 the loop over whole days does not run, which is what the case of a single day
    // needs.
    ZoDayId wholeFirst = 1, wholeLast = 0; // empty
    if (a == 0 && b == allOnes) {
        // If there are no days, first comes back above last, and the sum below stays 0 without a
        // special case.
        if (zoLogDbCompanyGetFirstLastDayDirs(company, &wholeFirst, &wholeLast) != 0) {
            DB_TRACE(2, "zoLogDbCompanyGetFirstLastDayDirs failed\n");
            rc = -1;
        }
    } else {
        const ZoDayId d1 = zoDayGetDayIdFromTimeGm(a);
        const ZoDayId d2 = zoDayGetDayIdFromTimeGm(b);
        uint32_t r1 = 0, r2 = 0;
        int f1 = 0, f2 = 0;
        if (d1 == d2) {
            // The second search is skipped when nothing lies at or after a, as the result is 0
            // then anyway.
            if (searchDay(company, d1, a, BV_LOG_DB_TIME_AT_OR_AFTER, &r1, &f1) != 0 ||
                (f1 && searchDay(company, d2, b, BV_LOG_DB_TIME_AT_OR_BEFORE, &r2, &f2) != 0)) {
                rc = -1;
            } else if (f1 && f2 && r2 >= r1) {
                // Both records belong to the interval: 10 to 14 gives 5. If a and b fall between
                // two neighbouring records, say 0 and 1, the searches give r1 = 1 and r2 = 0, and
                // the test above keeps the total at 0.
                total = uint64_t{r2} - r1 + 1;
            }
        } else {
            uint32_t n1 = 0;
            if (searchDay(company, d1, a, BV_LOG_DB_TIME_AT_OR_AFTER, &r1, &f1) != 0 ||
                searchDay(company, d2, b, BV_LOG_DB_TIME_AT_OR_BEFORE, &r2, &f2) != 0 ||
                (f1 && dayCount(company, d1, &n1) != 0)) {
                rc = -1;
            } else {
                // Records r1 to n1 - 1 of the first day: with 100 records and r1 = 90 that is 10.
                // The comparison keeps the unsigned subtraction from wrapping.
                const uint64_t prefix = f1 && n1 > r1 ? n1 - r1 : 0;
                // Record numbers start at 0, so a last match at 4 stands for 5 records.
                const uint64_t suffix = f2 ? uint64_t{r2} + 1 : 0;
                total = prefix + suffix;
                wholeFirst = d1;
                wholeLast = d2;
                // Moves both ends inward, since the edge days are already counted. For 20230101
                // and 20230102 this gives 20230102 to 20230101, an empty range.
                if (zoDayGetNextDayId(&wholeFirst) != 0 || zoDayGetPrevDayId(&wholeLast) != 0) {
                    rc = -1;
                }
                DB_TRACE(5, "LogsInTime prefixLogs:%d, suffixLogs:%d, wholeDays[%u,%u]\n",
                         static_cast<int>(prefix), static_cast<int>(suffix), wholeFirst, wholeLast);
            }
        }
    }
    for (ZoDayId d = wholeFirst; rc == 0 && d <= wholeLast;) {
        uint32_t n = 0;
        // A day that cannot be counted is traced and the sum goes on, unlike in
        // zoLogDbCompanyGetTotalNumLogs, which gives up.
        if (dayCount(company, d, &n) != 0) {
            DB_TRACE(4, "Day %d may be missing\n", d);
        }
        total += n;
        if (zoDayGetNextDayId(&d) != 0) {
            rc = -1;
        }
    }
    logDbExitQueryLimitedRegion();
    *count = rc == 0 ? total : 0;
    return rc;
}

// Runs one update function on a record while the day is pinned. The result is that of the update
// alone; a failed release is traced and otherwise ignored.
int zoLogDbCompanyUpdateLogField(ZoLogDbCompany *company, ZoDayId dayId, uint32_t recordId,
                                 BvLogDbUpdateFn fn, void *data)
{
    BvLogDbDay *day = zoLogDbCompanyGetDayIncRefCount(company, dayId);
    if (day == nullptr) {
        return -1;
    }
    if (logDbEnterQueryLimitedRegion() != 1) {
        DB_TRACE(2, "Update log field cannot enter day %d", dayId);
        // The day was pinned before the limited region was tried, so a refusal has to give the
        // reference back.
        decDayRefCount(company, dayId);
        return -1;
    }
    const int rc = bvLogDbDayUpdateLogField(day, recordId, fn, data);
    if (rc != 0) {
        DB_TRACE(2, "zoLogDbDayUpdateLogField(dayId=%u) failed\n", dayId);
    }
    logDbExitQueryLimitedRegion();
    if (decDayRefCount(company, dayId) != 0) {
        DB_TRACE(2, "decDayRefCount(dayId=%u) failed\n", dayId);
    }
    return rc;
}

// Follows the same steps as zoLogDbCompanyUpdateLogField, but a failed release of the day turns
// the result into -1 even when the data was updated.
int zoLogDbCompanyIncDeDupData(ZoLogDbCompany *company, ZoDayId dayId, uint32_t recordId,
                               uint32_t value)
{
    BvLogDbDay *day = zoLogDbCompanyGetDayIncRefCount(company, dayId);
    if (day == nullptr) {
        return -1;
    }
    if (logDbEnterQueryLimitedRegion() != 1) {
        DB_TRACE(2, "IncDedupData cannot enter day:%u\n", dayId);
        decDayRefCount(company, dayId);
        return -1;
    }
    const int rc = bvLogDbDayIncDupData(day, recordId, &value);
    if (rc != 0) {
        DB_TRACE(2, "zoLogDbDayIncDupData(dayId=%u) failed\n", dayId);
    }
    logDbExitQueryLimitedRegion();
    if (decDayRefCount(company, dayId) != 0) {
        DB_TRACE(2, "decDayRefCount(dayId=%u) failed\n", dayId);
        return -1;
    }
    return rc;
}

// Prepares a day for the writer and takes a reference that lasts until
// zoLogDbCompanyShutdownAppendBuffered. While it is held the day's count cannot fall to 0, so
// readers that come and go do not trigger its removal.
int zoLogDbCompanySetupAppendBuffered(ZoLogDb *db, ZoLogDbCompany *company, ZoDayId dayId,
                                      BvLogDbDay **day)
{
    company->db = db;
    if (bvLogDbSetupAppendBuffered(db, dayId, day) != 0) {
        return -1;
    }
    bvLogDbDaySetContainer(*day, company);
    zoMutexLock(company->dayLock);
    ZoZrtHashObj *obj = zoZrtHashFind(company->days, &dayId);
    if (obj != nullptr) {
        zoZrtHashIncObjRefCount(company->days, obj);
    } else {
        // A day missing from the table is traced and the call still succeeds, but no reference is
        // held for the writer then.
        DB_TRACE(2, "zoZrtHashFind(dayId=%u) returned NULL - this shouldn't happen!\n", dayId);
    }
    zoMutexUnlock(company->dayLock);
    return 0;
}

// Ends what zoLogDbCompanySetupAppendBuffered began. A day without a company gives -1 before its
// buffers are touched.
int zoLogDbCompanyShutdownAppendBuffered(BvLogDbDay *day)
{
    void *container = nullptr;
    bvLogDbDayGetContainer(day, &container);
    if (container == nullptr) {
        return -1;
    }
    // The buffers are shut down before the reference is dropped, because the last release may
    // destroy the day.
    bvLogDbDayShutdownAppendBuffers(day);
    return decDayRefCount(static_cast<ZoLogDbCompany *>(container), bvLogDbDayDayId(day));
}

// ---- packet data files ----

int zoLogDbOpenPacketDataFile(ZoDayId dayId)
{
    const char *base = zoGetBaseDir();
    char path[ZO_LOGDB_PATH_LEN];
    const int n = snprintf(path, sizeof path, "%s/var/logs/%lu/%s", base != nullptr ? base : ".",
                           static_cast<unsigned long>(dayId), "packetData");
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) {
        DB_TRACE(2, "packetData path too long for day %u\n", dayId);
        return -1;
    }
    if (zoTestFile2(path)) {
        // An existing file already has its header, so nothing is written; the mode is 0 because it
        // has no effect without creation.
        return zoOpen2(path, ZO_FD_RDWR | ZO_FD_APPEND, 0);
    }
    // Captured payloads may hold credentials: owner only.
    const int fd = zoOpen2(path, ZO_FD_RDWR | ZO_FD_APPEND | ZO_FD_CREAT, 0600);
    if (fd < 0) {
        return -1;
    }
    uint8_t header[ZO_LOGDB_DAY_FILE_HEADER_LEN];
    zoLogDbDayFileHeaderWrite(header, ZO_LOGDB_PACKET_DATA_FILE_ID);
    // A short write counts as a failure too, since the header must be complete before any packet
    // data follows it.
    if (zoWrite2(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
        DB_TRACE(2, "zoWriteN(\"%s\", sizeof(zoLogDbDayFileHeader)) failed\n", path);
        zoClose2(fd);
        return -1;
    }
    return fd;
}

// A short write comes back as a smaller count and is not continued. The file is opened for
// appending, so data goes to its end regardless of earlier seeks.
int64_t zoLogDbWritePacketDataFile(int fd, const void *data, uint32_t length)
{
    return zoWrite2(fd, data, length);
}

// A result of 0 means the end of the file or a failed read; the two differ only in the trace.
int64_t zoLogDbReadPacketDataFile(int fd, void *buffer, uint32_t length)
{
    return zoRead2(fd, buffer, length);
}

int64_t zoLogDbLSeekPacketDataFile(int fd, uint32_t offsetLow, uint32_t offsetHigh, int whence)
{
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 16 give 4294967312; both halves all ones give -1, so relative seeks can go
    // backwards.
    const int64_t offset = static_cast<int64_t>((uint64_t{offsetHigh} << 32) | offsetLow);
    return zoLseek3(fd, offset, whence);
}

int zoLogDbClosePacketDataFile(int fd)
{
    return zoClose2(fd);
}
