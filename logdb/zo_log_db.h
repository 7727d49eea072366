// The log database: one log directory of day directories, a cache of
// company (tenant) objects, each with its cache of day objects, and the
// entry points through which the rest of the system queries, counts and
// updates stored logs. All companies see the same day directories.
//
// Locks: the thread-count mutex (counters and statistics), the company
// cache mutex and one day-cache mutex per company; each is held only while
// an object is looked up, made, pinned or released, never two at once and
// never while a day is worked on. Queries, time searches, time counts and
// updates also pass the segment cache's query-limited region.
#pragma once

#include <cstdint>

#include "foundation/sys/zo_mutex.h"
#include "foundation/sys/zo_time.h"
#include "logdb/bv_log.h"
#include "logdb/bv_log_db_day.h"
#include "logdb/bv_log_db_day_query.h"
#include "mechs/zo_stat.h"

struct ZoZrtHash;
struct ZoLogDbQuery;
struct ZoString;

enum ZoLogDbOp {
    ZO_LOGDB_OP_GET_DAY_LIST,
    ZO_LOGDB_OP_GET_NUM_LOGS,
    ZO_LOGDB_OP_QUERY,
    ZO_LOGDB_OP_UPDATE_LOG,
    ZO_LOGDB_OP_TIMESEARCH,
    ZO_LOGDB_OP_ADMIN,
    ZO_LOGDB_OP_PACKET_DATA,
    ZO_LOGDB_NUM_OPS,
};

struct ZoLogDbOpStat {
    ZoStatistic count;
    ZoStatistic rate;
    bool attached;
};

struct ZoLogDb {
    char *logDir; // owned copy
    ZoZrtHash *companies;
    ZoMutex *companyLock;
    ZoMutex *threadLock;
    uint32_t threadCount;
    ZoLogDbOpStat stats[ZO_LOGDB_NUM_OPS];
};

// The first and last day as last scanned, trusted while the company
// directory keeps its identity and change time, the two days keep their
// numLogs files and the day directories that had none still have none.
constexpr uint32_t ZO_LOGDB_PENDING_DAYS_MAX = 8;
struct ZoLogDbDayRange {
    int valid;
    uint64_t dev, ino;
    int64_t mtimeSec, mtimeNsec;
    ZoDayId first, last;
    uint32_t numPending;
    ZoDayId pending[ZO_LOGDB_PENDING_DAYS_MAX];
};

// Days a company keeps cached while nobody holds them; past it the least
// recently released go, with their descriptors and mappings.
constexpr uint32_t ZO_LOGDB_CACHED_DAYS = 32;
// Days removed from disk while a reader held them, dropped when it lets go.
constexpr uint32_t ZO_LOGDB_REMOVED_DAYS_MAX = 16;

struct ZoLogDbCompany {
    char path[256];
    ZoZrtHash *days;
    ZoMutex *dayLock;
    ZoLogDb *db;
    ZoLogDbDayRange dayRange; // dayLock
    uint32_t numRemoved;      // dayLock
    ZoDayId removed[ZO_LOGDB_REMOVED_DAYS_MAX];
};

// Day list callback: the day directory's name; -1 ends the list with -1.
using ZoLogDbDayListFn = int (*)(const char *dayName, void *user);

// Process-wide time trimming switch (ZO_LOGDB_TIMEOPT), on by default.
extern int logDbTimeOptimization;

ZoLogDb *zoLogDbConstruct(const char *logDir);
// A day whose directory was removed (archive, purge, retention): every
// company drops its object now, or when the last reader holding it lets go.
int zoLogDbReleaseDay(ZoLogDb *db, ZoDayId dayId);
int zoLogDbDestruct(ZoLogDb *db);
const char *zoLogDbGetLogDir(const ZoLogDb *db);
int zoLogDbCycle(ZoLogDb *db);
int zoLogDbDoQueryWithCallback(ZoLogDb *db, ZoLogDbQuery *query, BvLogDbQueryFn fn, void *user);
int zoLogDbGetDayList(ZoLogDb *db, uint32_t companyId, ZoLogDbDayListFn fn, void *user);
int zoLogDbGetNumLogsForDay(ZoLogDb *db, uint32_t companyId, ZoDayId dayId, uint32_t *count);
int zoLogDbGetTotalNumLogs(ZoLogDb *db, uint32_t companyId, uint64_t *total);
int zoLogDbGetNumLogsInTime(ZoLogDb *db, uint32_t companyId, uint32_t startTime,
                            uint32_t stopTime, uint64_t *count);
int zoLogDbGetIdForTime(ZoLogDb *db, uint32_t companyId, uint32_t time, int mode,
                        uint32_t reserved, uint32_t *recordId);
int zoLogDbUpdateUserFlag(ZoLogDb *db, uint32_t companyId, ZoDayId dayId, uint32_t recordId,
                          uint8_t flag);
int zoLogDbUpdateComment(ZoLogDb *db, uint32_t companyId, ZoDayId dayId, uint32_t recordId,
                         ZoString *text);
int zoLogDbUpdateIsHidden(ZoLogDb *db, uint32_t companyId, ZoDayId dayId, uint32_t recordId,
                          uint32_t on);
int zoLogDbIncDeDupData(ZoLogDb *db, uint32_t companyId, ZoDayId dayId, uint32_t recordId,
                        uint32_t value);
int bvLogDbGetPacketData(ZoLogDb *db, uint32_t companyId, ZoDayId dayId, uint32_t recordId,
                         BvLogPacketData **data, uint16_t *deviceRecordId,
                         uint32_t *deviceDomainId, BvLogDbSegRefs *refs);

ZoLogDbCompany *zoLogDbGetCompany(ZoLogDb *db, uint32_t companyId);
ZoLogDbCompany *zoLogDbCompanyConstruct(const char *logDir);
int zoLogDbCompanyDestruct(ZoLogDbCompany *company);
int zoLogDbCompanyCycle(ZoLogDbCompany *company);
const char *zoLogDbCompanyPath(const ZoLogDbCompany *company);
BvLogDbDay *zoLogDbCompanyGetDayIncRefCount(ZoLogDbCompany *company, ZoDayId dayId);
int decDayRefCount(ZoLogDbCompany *company, ZoDayId dayId);
int zoLogDbCompanyGetFirstLastDayDirs(ZoLogDbCompany *company, ZoDayId *first, ZoDayId *last);
int zoLogDbCompanyQueryWithCallback(ZoLogDbCompany *company, ZoLogDbQuery *query,
                                    BvLogDbQueryFn fn, void *user);
int zoLogDbCompanyGetIdForTime(ZoLogDbCompany *company, uint32_t time, ZoDayId dayId, int mode,
                               uint32_t *recordId, int *found);
int zoLogDbCompanyGetDayList(ZoLogDbCompany *company, ZoLogDbDayListFn fn, void *user);
int zoLogDbCompanyGetNumLogsForDay(ZoLogDbCompany *company, ZoDayId dayId, uint32_t *count);
int zoLogDbCompanyGetTotalNumLogs(ZoLogDbCompany *company, uint64_t *total);
int zoLogDbCompanyGetNumLogsInTime(ZoLogDbCompany *company, uint32_t startTime,
                                   uint32_t stopTime, uint64_t *count);
int zoLogDbCompanyUpdateLogField(ZoLogDbCompany *company, ZoDayId dayId, uint32_t recordId,
                                 BvLogDbUpdateFn fn, void *data);
int zoLogDbCompanyIncDeDupData(ZoLogDbCompany *company, ZoDayId dayId, uint32_t recordId,
                               uint32_t value);
int zoLogDbCompanySetupAppendBuffered(ZoLogDb *db, ZoLogDbCompany *company, ZoDayId dayId,
                                      BvLogDbDay **day);
int zoLogDbCompanyShutdownAppendBuffered(BvLogDbDay *day);

// A day's packetData file under <base>/var/logs.
int zoLogDbOpenPacketDataFile(ZoDayId dayId);
int64_t zoLogDbWritePacketDataFile(int fd, const void *data, uint32_t length);
int64_t zoLogDbReadPacketDataFile(int fd, void *buffer, uint32_t length);
int64_t zoLogDbLSeekPacketDataFile(int fd, uint32_t offsetLow, uint32_t offsetHigh, int whence);
int zoLogDbClosePacketDataFile(int fd);
