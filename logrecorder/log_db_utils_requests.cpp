// The log manager's queries, counts, day lists and record updates.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/containers/zo_counted_string.h"
#include "logdb/zo_log_db.h"
#include "logdb/zo_log_db_query.h"
#include "logdb/zo_log_db_query_set.h"
#include "logrecorder/log_db_utils_internal.h"
#include "mechs/set/zo_set.h"
#include "net/plug_buff.h"
#include "session/sync_api.h"

// Ties the traces in these functions to one module level, so a single setting raises or silences
// them together.
#define LDU_TRACE(level, ...) ZO_TRACE(logDbUtilsLinkSupport_level, level, __VA_ARGS__)

namespace
{

// The company the handlers here pass to the database. It is fixed; they read no request key that
// could select another one.
constexpr uint32_t kCompany = LOG_MANAGER_COMPANY;

// A required decimal of the request: false after the status was set.
bool requestU32(LogMgrRequest *r, const char *key, uint32_t *value)
{
    // An absent key and malformed text give different statuses. Callers use *value only after
    // true, since a false return may leave it as they set it.
    const char *text = zoSetGetName(r->request, key);
    if (text == nullptr) {
        logMgrFail(r, "could not get '%s' from request", key);
        return false;
    }
    if (!logMgrParseU32(text, value)) {
        logMgrFail(r, "could not convert '%s' to integer", text);
        return false;
    }
    return true;
}

bool makeResponse(LogMgrRequest *r)
{
    // The set is stored on the request at once, so a handler that fails later leaves it there
    // beside the failure status and does not destroy it.
    r->response = zoSetConstruct(nullptr, 0);
    if (r->response == nullptr) {
        logMgrFail(r, "could not construct response set");
        return false;
    }
    return true;
}

// ---- queries ----

struct SearchHit {
    // Needed as a separate mark because record 0 is a valid hit, so recordId alone cannot say that
    // nothing was found.
    bool found;
    ZoDayId dayId;
    uint32_t recordId;
};

int searchCbFunc(BvLogDbQueryHolder *, BvLogDbLog *log, void *user)
{
    // Each call overwrites the hit, so if the query reports several records, the last one counts.
    auto *hit = static_cast<SearchHit *>(user);
    hit->found = true;
    hit->dayId = log->dayId;
    hit->recordId = log->recordId;
    return 1;
}

int appendCbFunc(BvLogDbQueryHolder *, BvLogDbLog *log, void *user)
{
    // Turns the append's 0 for success into the result the query callbacks here share: 1 once the
    // record is stored, 0 when it could not be.
    return zoLogDbUtilsAppendLogToSet(static_cast<ZoSet *>(user), log) == 0 ? 1 : 0;
}

// Steps shared by getLogs and getLogsBin: the optional search, then the
// listing query that starts where it found its record. NULL after the
// status was set.
ZoLogDbQuery *listingQuery(LogMgrRequest *r)
{
    LogDbUtilsState &st = logDbUtilsState();
    // Zeroed so that a request without a search reaches the listing with found false.
    SearchHit hit{};
    // Only the key's presence is tested here. Search and listing are then both built from the same
    // whole request set and differ in query type and start position.
    if (zoSetGet(r->request, "querySearch") != nullptr) {
        ZoLogDbQuery *search = zoLogDbQueryConstructFromSet(r->request, ZO_LOGDB_QUERY_TYPE_SEARCH,
                                                            kCompany, 0, 0, st.constraintTypeHash);
        if (search == nullptr) {
            logMgrFail(r, "could not initialize search query");
            return nullptr;
        }
        const int rc = zoLogDbDoQueryWithCallback(st.db, search, searchCbFunc, &hit);
        // Destroyed before rc is examined, so the failure return has nothing left to free.
        zoLogDbQueryDestruct(search);
        if (rc != 0) {
            logMgrFail(r, "search query failed");
            return nullptr;
        }
    }
    // A hit at day 20261214, record 5 starts the listing there. Without a hit both arguments are
    // 0, and the request's own start applies.
    ZoLogDbQuery *listing = zoLogDbQueryConstructFromSet(
        r->request, ZO_LOGDB_QUERY_TYPE_LIST, kCompany, hit.found ? hit.recordId : 0,
        hit.found ? hit.dayId : 0, st.constraintTypeHash);
    if (listing == nullptr) {
        logMgrFail(r, "could not initialize filter query");
    }
    return listing;
}

// ---- getLogsBin ----

constexpr size_t kBinHeadroom = 128;
// The 128 bytes of headroom plus 4,096 for the count and the first words.
constexpr size_t kBinInitialSize = 4224;
// Far more than the 4 bytes one record adds, so one doubling is enough before a write.
constexpr size_t kBinMinFree = 1024;

// Layout of the memory: bytes 0 to 127 are headroom, 128 to 131 hold the record count, and the
// words follow from 132. The count is kept here in host order until the query has ended.
struct BinBuffer {
    uint8_t *memory;
    size_t size;
    size_t used; // from the start of the memory: headroom, count, words
    uint32_t count;
    bool full;
};

int appendBinCbFunc(BvLogDbQueryHolder *, BvLogDbLog *, void *user)
{
    auto *bin = static_cast<BinBuffer *>(user);
    // With 4,224 bytes, 768 words bring used to 132 + 3,072 = 3,204 and leave 1,020 free, so the
    // next record doubles the buffer to 8,448.
    if (bin->size - bin->used < kBinMinFree) {
        // The result is checked before it replaces bin->memory; otherwise a failed call would lose
        // the only pointer the caller can free.
        auto *grown = static_cast<uint8_t *>(bvRealloc(bin->memory, bin->size * 2));
        if (grown == nullptr) {
            LDU_TRACE(ZO_PRINTER_ERROR, "can't expand log buffer");
            bin->full = true;
            return 0;
        }
        bin->memory = grown;
        bin->size *= 2;
    }
    // The place of a record encoding the log's peers have not defined yet.
    const uint32_t word = htonl(0);
    memcpy(bin->memory + bin->used, &word, 4);
    bin->used += 4;
    bin->count++;
    LDU_TRACE(ZO_PRINTER_ERROR, "FIXME: GETLOGSBIN is not fully implemented\n");
    return 1;
}

// ---- day lists ----

struct DayListing {
    ZoSet *response;
    ZoLogDb *db;
};

int addDayCb(const char *dayName, void *user)
{
    auto *listing = static_cast<DayListing *>(user);
    // The day goes in as an unnamed member whose value is its text. The result is 0 for success
    // and -1 for failure, unlike the query callbacks above.
    if (zoSetInsert(listing->response, nullptr, dayName) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetInsert(%s) failed\n", dayName);
        return -1;
    }
    return 0;
}

int addDayNumLogsCb(const char *dayName, void *user)
{
    auto *listing = static_cast<DayListing *>(user);
    uint32_t dayId = 0;
    // The database call needs the day as a number, while the reply below carries the original
    // text.
    if (!logMgrParseU32(dayName, &dayId)) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoStrtoul(%s) failed\n", dayName);
        return -1;
    }
    uint32_t count = 0;
    if (zoLogDbGetNumLogsForDay(listing->db, kCompany, dayId, &count) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoLogDbGetNumLogsForDay(%u) failed\n", dayId);
        return -1;
    }
    // One unnamed entry per day, for example dayId 20261214 with numLogs 11.
    ZoSet *day = zoSetConstruct(nullptr, 0);
    if (day == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetConstruct failed\n");
        return -1;
    }
    // The largest 32-bit count, 4294967295, takes 10 digits and the terminator.
    char number[16];
    snprintf(number, sizeof number, "%u", count);
    if (zoSetInsert(day, "dayId", dayName) != 0 || zoSetInsert(day, "numLogs", number) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetInsert(%s) failed\n", dayName);
        zoSetDestruct(day);
        return -1;
    }
    // Only a failed insert leaves day to be destroyed here; after success this function no longer
    // touches it.
    if (zoSetInsertSet(listing->response, nullptr, day) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetInsertSet() day/numLogs failed\n");
        zoSetDestruct(day);
        return -1;
    }
    return 0;
}

void listDays(LogMgrRequest *r, ZoLogDbDayListFn addDay)
{
    // The response must exist first, because the day callbacks insert straight into it. Days added
    // before a failure stay in it.
    if (!makeResponse(r)) {
        return;
    }
    DayListing listing{r->response, logDbUtilsState().db};
    if (zoLogDbGetDayList(listing.db, kCompany, addDay, &listing) != 0) {
        logMgrFail(r, "could not get day list");
    }
}

// The response of the two counts: numLogs.
void respondNumLogs(LogMgrRequest *r, uint64_t count)
{
    // Called only once a count has succeeded, so a failed count leaves no response set behind.
    if (!makeResponse(r)) {
        return;
    }
    // Room for the 20 digits of the largest 64-bit count and the terminator.
    char number[24];
    snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(count));
    if (zoSetInsert(r->response, "numLogs", number) != 0) {
        logMgrFail(r, "could not insert number of logs %s in response", number);
    }
}

// ---- updates ----

using RecordUpdate = bool (*)(LogMgrRequest *r, ZoDayId day, uint32_t record, const void *arg);

// Runs update for each member of "recordIds" in order; the first failure
// stops, earlier records stay updated. A member's name is its attribute
// name, or for an unnamed member the member's own name.
void forEachRecord(LogMgrRequest *r, ZoDayId day, RecordUpdate update, const void *arg)
{
    // A missing set is a failure, but an empty one updates nothing and leaves the status alone.
    ZoSet *ids = zoSetGet(r->request, "recordIds");
    if (ids == nullptr) {
        logMgrFail(r, "could not get '%s' from request", "recordIds");
        return;
    }
    ZoSetIter *iter = zoSetIterConstruct(ids, nullptr);
    if (iter == nullptr) {
        logMgrFail(r, "could not construct set iterator");
        return;
    }
    const char *name = nullptr;
    ZoSet *member = nullptr;
    while (zoSetIterNext(iter, &name, &member) == 0) {
        // In "(: (1) : (x2))" the members have no attribute name, so the texts tried are their own
        // names, "1" and then "x2".
        const char *text = name;
        if ((text == nullptr || *text == '\0') && member != nullptr) {
            text = zoSetName(member);
        }
        uint32_t record = 0;
        if (!logMgrParseU32(text, &record)) {
            // The text may still be null when a member has neither name, and null must not reach
            // %s.
            logMgrFail(r, "could not convert '%s' to integer", text != nullptr ? text : "");
            break;
        }
        // The update function has set the status before it returns false, so the loop only has to
        // end.
        if (!update(r, day, record, arg)) {
            break;
        }
    }
    zoSetIterDestruct(iter);
}

bool updateFlagOf(LogMgrRequest *r, ZoDayId day, uint32_t record, const void *arg)
{
    // The argument must point to a uint8_t, as logMgrUpdateFlag passes it; the void pointer hides
    // a mismatch from the compiler.
    const uint8_t flag = *static_cast<const uint8_t *>(arg);
    if (zoLogDbUpdateUserFlag(logDbUtilsState().db, kCompany, day, record, flag) != 0) {
        logMgrFail(r, "could not update flag field");
        return false;
    }
    return true;
}

bool updateHiddenOf(LogMgrRequest *r, ZoDayId day, uint32_t record, const void *arg)
{
    // Here the argument is a uint32_t, so the two update functions cannot share one caller's
    // value.
    const uint32_t hidden = *static_cast<const uint32_t *>(arg);
    if (zoLogDbUpdateIsHidden(logDbUtilsState().db, kCompany, day, record, hidden) != 0) {
        logMgrFail(r, "could not update is hidden field");
        return false;
    }
    return true;
}

} // namespace

void logMgrGetLogs(LogMgrRequest *r)
{
    if (!makeResponse(r)) {
        logMgrFail(r, "could not construct request set");
        return;
    }
    // Records are collected in a set of their own, which this function destroys on each failure
    // until it has been inserted as "logList".
    ZoSet *logSet = zoSetConstruct(nullptr, 0);
    if (logSet == nullptr) {
        logMgrFail(r, "could not construct log set");
        return;
    }
    ZoLogDbQuery *listing = listingQuery(r);
    // listingQuery has already set the status; only the log set is left to release.
    if (listing == nullptr) {
        zoSetDestruct(logSet);
        return;
    }
    const int rc = zoLogDbDoQueryWithCallback(logDbUtilsState().db, listing, appendCbFunc, logSet);
    zoLogDbQueryDestruct(listing);
    if (rc != 0) {
        zoSetDestruct(logSet);
        logMgrFail(r, "filtered query failed");
        return;
    }
    if (zoSetInsertSet(r->response, "logList", logSet) != 0) {
        zoSetDestruct(logSet);
        logMgrFail(r, "could not insert log set into response set");
    }
}

void logMgrGetLogsBin(LogMgrRequest *r)
{
    // The records go out as a payload on the command itself, so no response set is made and the
    // normal reply carries just the status.
    ZoLogDbQuery *listing = listingQuery(r);
    if (listing == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "getLogsBin failed\n");
        return;
    }
    BinBuffer bin{};
    bin.memory = static_cast<uint8_t *>(bvMalloc(kBinInitialSize));
    if (bin.memory == nullptr) {
        zoLogDbQueryDestruct(listing);
        logMgrFail(r, "could not allocate log buffer");
        LDU_TRACE(ZO_PRINTER_ERROR, "getLogsBin failed\n");
        return;
    }
    bin.size = kBinInitialSize;
    // Skips the headroom and reserves 4 bytes for the count, which is known only after the query.
    bin.used = kBinHeadroom + 4;
    const int rc = zoLogDbDoQueryWithCallback(logDbUtilsState().db, listing, appendBinCbFunc, &bin);
    zoLogDbQueryDestruct(listing);
    if (rc != 0) {
        bvFree(bin.memory);
        logMgrFail(r, "filtered query failed");
        LDU_TRACE(ZO_PRINTER_ERROR, "getLogsBin failed\n");
        return;
    }
    const uint32_t count = htonl(bin.count);
    memcpy(bin.memory + kBinHeadroom, &count, 4);
    PlugBuff buf{};
    // The pointer is taken after the query because growing may have moved the memory. From here
    // the buffer is released through buf, not with bvFree.
    netPlugBindBuff(&buf, PLUG_BUFF_HEAP, bin.memory, kBinHeadroom, bin.size);
    // The data ends at the last word written, not at the end of the allocation; with no records
    // just the 4-byte count is sent.
    buf.dataEnd = bin.memory + bin.used;
    if (syncCmdWrite(r->cmd, &buf) != 0) {
        logMgrFail(r, "syncCmdWrite failed");
        LDU_TRACE(ZO_PRINTER_ERROR, "getLogsBin failed\n");
    }
    netPlugReleaseBuff(&buf);
}

void logMgrGetDayList(LogMgrRequest *r)
{
    listDays(r, addDayCb);
}

void logMgrGetNumLogsForDay(LogMgrRequest *r)
{
    uint32_t day = 0;
    if (!requestU32(r, "dayId", &day)) {
        return;
    }
    uint32_t count = 0;
    if (zoLogDbGetNumLogsForDay(logDbUtilsState().db, kCompany, day, &count) != 0) {
        logMgrFail(r, "could not get num logs for %u", day);
        return;
    }
    respondNumLogs(r, count);
}

void logMgrGetNumLogsInTime(LogMgrRequest *r)
{
    // An absent request gets the same status as a missing start.
    if (r->request == nullptr) {
        logMgrFail(r, "could not get '%s' from request", "start");
        return;
    }
    uint32_t start = 0;
    // The defaults span the whole 32-bit range, and the words "min" and "max" leave them in place.
    uint32_t stop = 0xFFFFFFFF;
    const char *startText = zoSetGetName(r->request, "start");
    if (startText == nullptr) {
        logMgrFail(r, "could not get '%s' from request", "start");
        return;
    }
    if (strcmp(startText, "min") != 0 && !logMgrParseU32(startText, &start)) {
        logMgrFail(r, "could not convert '%s' to integer", startText);
        return;
    }
    const char *stopText = zoSetGetName(r->request, "stop");
    if (stopText == nullptr) {
        logMgrFail(r, "could not get '%s' from request", "stop");
        return;
    }
    if (strcmp(stopText, "max") != 0 && !logMgrParseU32(stopText, &stop)) {
        logMgrFail(r, "could not convert '%s' to integer", stopText);
        return;
    }
    uint64_t count = 0;
    if (zoLogDbGetNumLogsInTime(logDbUtilsState().db, kCompany, start, stop, &count) != 0) {
        logMgrFail(r, "could not get num logs for %u - %u", start, stop);
        return;
    }
    respondNumLogs(r, count);
}

void logMgrGetDayNumLogsList(LogMgrRequest *r)
{
    listDays(r, addDayNumLogsCb);
}

void logMgrUpdateFlag(LogMgrRequest *r)
{
    uint32_t day = 0;
    if (!requestU32(r, "date", &day)) {
        return;
    }
    // Without a flag key the value stays 0, so such a request clears the flag.
    uint32_t flag = 0;
    if (const char *text = zoSetGetName(r->request, "flag"); text != nullptr) {
        if (!logMgrParseU32(text, &flag)) {
            logMgrFail(r, "could not convert '%s' to integer", text);
            return;
        }
        // Checked before the narrowing below, where 256 would turn into 0, and before any record
        // is touched.
        if (flag > 255) {
            logMgrFail(r, "%u is too large for flag field", flag);
            return;
        }
    }
    const uint8_t value = static_cast<uint8_t>(flag);
    forEachRecord(r, day, updateFlagOf, &value);
}

void logMgrUpdateComment(LogMgrRequest *r)
{
    uint32_t day = 0;
    uint32_t record = 0;
    // The day is tried first, so a request lacking both keys is told about "date".
    if (!requestU32(r, "date", &day) || !requestU32(r, "recordNum", &record)) {
        return;
    }
    const char *comment = zoSetGetName(r->request, "comment");
    if (comment == nullptr) {
        // An absent comment is stored as an empty one.
        comment = "";
    }
    ZoString *text = zoStringConstruct();
    if (text == nullptr) {
        logMgrFail(r, "could not construct comment string for %s", comment);
        return;
    }
    // The copy can refuse a text, for instance one of 256 characters; the record then keeps its
    // old comment.
    if (zoStringSetViaStr(text, comment) != 0) {
        zoStringDestruct(text);
        logMgrFail(r, "could not copy comment string %s", comment);
        return;
    }
    if (zoLogDbUpdateComment(logDbUtilsState().db, kCompany, day, record, text) != 0) {
        logMgrFail(r, "could not update comment field");
    }
    zoStringDestruct(text);
}

void logMgrUpdateIsHidden(LogMgrRequest *r)
{
    uint32_t day = 0;
    if (!requestU32(r, "date", &day)) {
        return;
    }
    // Without the key the records become visible again. A word other than "on" or "off" is refused
    // before the first update.
    uint32_t hidden = 0;
    if (const char *text = zoSetGetName(r->request, "isHidden"); text != nullptr) {
        if (strcmp(text, "on") == 0) {
            hidden = 1;
        } else if (strcmp(text, "off") != 0) {
            logMgrFail(r, "invalid value for '%s': %s", "isHidden", text);
            return;
        }
    }
    forEachRecord(r, day, updateHiddenOf, &hidden);
}
