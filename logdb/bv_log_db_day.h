// One day directory of the log database inside this process: its small
// files (numLogs, comboStrings, comments), the record count and its repair,
// record fetches through the segment cache, in-place updates of stored
// records, packet data and a sequential reader.
//
// Many threads may share a day object. Fetches take no day lock; the file
// lock makes opening the small files happen once, the mmap lock does the
// same for the combo and comments windows, the file-array lock serialises
// comment appends (the day writer's included) and the writer's set-up, the
// numLogs lock takes the numLogs file lock for one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>

#include "logdb/bv_log_db_file_end.h"
#include "foundation/containers/bb_hash.h"
#include "foundation/sys/zo_mutex.h"
#include "foundation/sys/zo_time.h"
#include "logdb/bv_log.h"
#include "logdb/bv_log_db_day_file.h"
#include "logdb/bv_log_db_mmap_cache.h"
#include "logdb/zo_mmap2.h"

enum : uint32_t {
    BV_LOG_DB_DAY_TAG = 0x20030905,
    BV_LOG_DB_FILE_SLOTS = 255,
    // A count being written is waited for this long.
    BV_LOG_DB_NUM_LOGS_WAIT_USECS = 150,
    BV_LOG_DB_COMBO_MAX_LEN = 255,
};

// Fetch modes and results.
enum BvLogDbFetchMode {
    BV_LOG_DB_FETCH_ALL = 0,
    BV_LOG_DB_FETCH_CORE_ADDR = 1,
    BV_LOG_DB_FETCH_CORE_COMBO = 2,
};
enum BvLogDbFetchResult {
    BV_LOG_DB_FETCH_OK = 0,
    BV_LOG_DB_FETCH_BAD_RECORD = 1,
    BV_LOG_DB_FETCH_FAILED = 2,
};

// A read-only whole-file view of comboStrings or comments. A remap makes a
// new one; the old stays mapped (pointers into it stay good) until the day
// object goes.
struct BvLogDbDayWindow {
    ZoMmap2 *mmap;
    const char *address; // NULL for an empty file
    uint32_t size;       // bytes of the file when mapped: readable
    BvLogDbDayWindow *older;
};

struct BvLogDbDay {
    uint32_t tag;
    ZoDayId dayId;
    char path[ZO_LOGDB_PATH_LEN];
    std::atomic<int> dirExists;
    std::atomic<uint32_t> numLogs;
    void *container;
    std::atomic<int> filesOpened;
    // A past day's count last found equal to its logs files, with bit 32 set:
    // while numLogs still records it, queries skip the recount.
    std::atomic<uint64_t> verifiedNumLogs;
    std::atomic<int> openedForAppend;
    ZoMutex *fileLock;
    ZoMutex *fileArrayLock;
    // The threads of this object share numLogsFd, and a file lock is one per
    // descriptor: they take the file lock on numLogs one at a time under
    // this mutex. Other day objects and processes meet on the file lock.
    ZoMutex *numLogsLock;
    // A wait for the numLogs file lock ran out (another process holds it and
    // may be stopped): until the lock is had again, it is only tried.
    std::atomic<int> numLogsLockStuck;
    int numLogsFd;
    int comboFd;
    int commentsFd;
    // How far the string files reached when last looked at.
    BvLogDbFileEnd comboEnd;
    BvLogDbFileEnd commentsEnd;
    std::atomic<uint32_t> varDataFileNum;
    std::atomic<uint32_t> addrDataFileNum;
    // walkerData number and append state of the de-dup operation, apart
    // from addrDataFileNum.
    uint32_t walkerFileNum;
    int walkerFd;
    uint32_t walkerOffset;
    int openSegmentFiles; // master lock
    std::atomic<int> mmapsOpened;
    ZoMutex *mmapLock;
    std::atomic<BvLogDbDayWindow *> comboWindow;
    std::atomic<BvLogDbDayWindow *> commentsWindow;
    // Filled from comboStrings on the first append that needs it: readers
    // reach combo strings by offset and never pay for building it.
    bbHash *comboHash;
    ZoMutex *comboHashLock;
    std::atomic<int> comboHashLoaded;
    // Set by the day writer while it appends: comment updates then go
    // through its comment buffer, in its order of offsets.
    int (*commentAppender)(BvLogDbDay *day, const char *text, uint32_t length, uint32_t *offset);
    BvLogDbDayFile *logs[BV_LOG_DB_FILE_SLOTS];
    BvLogDbDayFile *varData[BV_LOG_DB_FILE_SLOTS];
    BvLogDbDayFile *walkerData[ZO_LOGDB_WALKER_DATA_FILES];
    BvLogDbDayFile *addrData[BV_LOG_DB_FILE_SLOTS];
};

// A fetched or appended log.
struct BvLogDbLog {
    ZoDayId dayId;
    uint32_t recordId;
    uint32_t timeReceived;
    const char *comment; // "" when none
    BvLog log;
    // The stored record's slot (fetches only): the reference bytes at
    // record offsets 48-99 are reached through it.
    uint8_t *record;
};

// Stored-record offsets.
enum : uint32_t {
    BV_LOG_DB_REC_CORE = 4,
    BV_LOG_DB_REC_VAR_FILE = 48,
    BV_LOG_DB_REC_COMMENT = 92,
    BV_LOG_DB_REC_WORD96 = 96,
};

BvLogDbDay *bvLogDbDayConstruct(const char *logDir, ZoDayId dayId);
int bvLogDbDayDestruct(BvLogDbDay *day);
// Destructs the day when it has no open segment file and is not appended.
int bvLogDbDayCycle(BvLogDbDay *day);
ZoDayId bvLogDbDayDayId(const BvLogDbDay *day);
void bvLogDbDaySetContainer(BvLogDbDay *day, void *company);
void bvLogDbDayGetContainer(const BvLogDbDay *day, void **company);

int zoLogDbDayOpenFiles(BvLogDbDay *day, int create);
int zoLogDbDayOpenMmaps(BvLogDbDay *day);
// Loads comboStrings into comboHash once (files open). 0 or -1.
int bvLogDbDayLoadComboHash(BvLogDbDay *day);
int bvLogDbDayGetNumLogs(BvLogDbDay *day, uint32_t *count);
// Writes the count twice at offset 12 of the numLogs descriptor, one write,
// under the numLogs file lock when it can be had. *locked (if given) says
// whether it was: a count written without it may be overwritten by another
// process that read the file before.
int zoLogDbDayWriteNumLogs(BvLogDbDay *day, int fd, uint32_t count, bool *locked = nullptr);

// Milliseconds a count write waits for a numLogs file lock held by another
// day object or process (default 1,000); a reader's repair only tries it.
// Once a wait of a day object ran out, that object only tries the lock
// until it has it again.
extern std::atomic<int> logDbNumLogsLockWaitMs;
// Waits for a numLogs file lock begun, by every day object.
extern std::atomic<uint32_t> logDbNumLogsLockWaits;

int getLog(BvLogDbDay *day, uint32_t recordId, BvLogDbLog *log, BvLogDbSegRefs *refs, int mode);

using BvLogDbUpdateFn = int (*)(BvLogDbDay *day, BvLogDbLog *log, void *user);
int bvLogDbDayUpdateLogField(BvLogDbDay *day, uint32_t recordId, BvLogDbUpdateFn fn, void *user);
int bvLogDbDayUpdateUserFlag(BvLogDbDay *day, BvLogDbLog *log, void *user); // user: uint8_t*
int bvLogDbDayUpdateIsHidden(BvLogDbDay *day, BvLogDbLog *log, void *user); // user: int*
int bvLogDbDayUpdateComment(BvLogDbDay *day, BvLogDbLog *log, void *user);  // user: ZoString*
int bvLogDbDayIncDupData(BvLogDbDay *day, uint32_t recordId, uint32_t *increment);

// The record's packet section: *packet points into a segment that refs
// holds; release refs when done with it (NULL packet: no section).
int bvLogDbDayGetPacketData(BvLogDbDay *day, uint32_t recordId, BvLogPacketData **packet,
                            uint16_t *deviceRecordId, uint32_t *deviceDomainId,
                            BvLogDbSegRefs *refs);

// The pair a day query hands to its callback.
struct BvLogDbQueryHolder {
    BvLogDbDay *day;
    BvLogDbSegRefs refs;
};
void bvLogDbQueryReleaseLog(BvLogDbQueryHolder *holder);

// Sequential reading of one day's records by one thread.
BvLogDbDay *zoQrmLogDbDayConstruct(const char *logDir, const char *dayIdText, int create);
int zoQrmLogDbDayExists(const char *logDir, const char *dayIdText);
int zoQrmLogDbReadLog(BvLogDbDay *day, uint32_t recordId, BvLogDbLog *log);
uint32_t zoQrmLogDbGetNumLogs(BvLogDbDay *day);
// Drops the sequential reader's references (before the day goes).
void zoQrmLogDbReaderRelease(void);

// Today's day id for the count's repair rule; injectable for tests.
using BvLogDbTodayFn = ZoDayId (*)(void);
BvLogDbTodayFn bvLogDbDaySetToday(BvLogDbTodayFn today);

// The size query of the day's small files (zoFileSize); injectable for
// tests. A failing query fails the operation that made it.
using BvLogDbFileSizeFn = int (*)(int fd, uint32_t *size);
BvLogDbFileSizeFn bvLogDbDaySetFileSize(BvLogDbFileSizeFn fn);
