/*
 * Removes old day logs by building archive or purge requests for handleLogMgrRequest, and answers
 * log manager commands on the same subject. The timer removes nothing itself: it sends a message
 * naming the execOnlineRetention command, while runOnlineRetention turns the settings into an end
 * date and runs the request. Disk management builds the same kind of request, but with today as
 * the end date and the available space passed along. The disk estimate stands apart and averages
 * the sizes of the stored day directories. Command handlers report through the LogMgrRequest they
 * are given, and the timer is kept in the shared LogDbUtilsState.
 */
#include "logrecorder/log_retention.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_dir.h"
#include "foundation/sys/zo_mutex.h"
#include "foundation/sys/zo_path.h"
#include "foundation/sys/zo_time.h"
#include "logrecorder/log_archive.h"
#include "logrecorder/log_db_utils_internal.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/zo_set.h"
#include "net/bv_event_timer.h"
#include "session/sync_api.h"

#define LDU_TRACE(level, ...) ZO_TRACE(logDbUtilsLinkSupport_level, level, __VA_ARGS__)

namespace
{

// Includes the terminating zero, so the longest path handled is 1023 characters.
constexpr size_t kPathSize = 1024;

// Turns an unset directory into an empty string, so that the %s formats below never receive a null
// pointer.
const char *logDir(void)
{
    const char *dir = logDbUtilsState().globalLogDir;
    return dir != nullptr ? dir : "";
}

// The job request of the automatic removals: days 0 to enddate.
ZoSet *removalRequest(uint32_t actionOnLog, const char *enddate)
{
    // Both sets are built before either is checked, so each failure path up to the final insert
    // has to release the two separately.
    ZoSet *request = zoSetConstruct(nullptr, 0);
    ZoSet *args = zoSetConstruct("arguments", 0);
    if (request == nullptr || args == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, request == nullptr ? "failed to allocate memory for requestSet\n"
                                                       : "failed to allocate memory for reqArgs\n");
        zoSetDestruct(request);
        zoSetDestruct(args);
        return nullptr;
    }
    // Action 0 archives and then purges, 1 only purges; for other values type stays null and the
    // request goes out without a requestType.
    const char *type = actionOnLog == 0 ? "archiveandpurge" : actionOnLog == 1 ? "purge" : nullptr;
    if ((type != nullptr && zoSetInsert(args, "requestType", type) != 0) ||
        zoSetInsert(args, "startdate", "0") != 0 || zoSetInsert(args, "enddate", enddate) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "insertion failed in set\n");
        zoSetDestruct(request);
        zoSetDestruct(args);
        return nullptr;
    }
    // Once this succeeds args belongs to request: callers destroy only the returned set, and
    // destroying args as well would free it twice.
    if (zoSetInsertSet(request, "arguments", args) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "set insertion failed in set\n");
        zoSetDestruct(request);
        zoSetDestruct(args);
        return nullptr;
    }
    return request;
}

// Adds up st_size over everything below path that is not a directory; a directory's own size is
// left out. A directory holding a 1000-byte file and a subdirectory with a 500-byte file gives
// 1500. Whatever cannot be read counts as 0, so a failure lowers the total instead of aborting the
// walk.
uint64_t pathSize(const char *path, int depth)
{
    struct stat st {};
    // lstat describes a symbolic link itself, so a link adds its own small size and not that of
    // its target.
    if (lstat(path, &st) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "stat(%s) failed\n", path);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        LDU_TRACE(ZO_PRINTER_INFO, "file size: %s: %llu\n", path, static_cast<unsigned long long>(st.st_size));
        return static_cast<uint64_t>(st.st_size);
    }
    // Links are never followed, so a tree cannot loop; the depth bound
    // only keeps a pathological tree from exhausting the stack.
    if (depth > 64) {
        return 0;
    }
    // The handle stays open during the recursion below, so a deep tree holds one open directory
    // per level. The loop leaves entries only by continue, which is why the single closedir is
    // enough.
    DIR *dir = opendir(path);
    if (dir == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "Error opening dir '%s' ", path);
        return 0;
    }
    uint64_t total = 0;
    while (const dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
            continue;
        }
        char child[kPathSize];
        // snprintf returns the length it needed, so a result of 1024 or more means the path was
        // cut; the entry is skipped because a shortened path could name something else.
        const int n = snprintf(child, sizeof child, "%s/%s", path, e->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof child) {
            continue;
        }
        LDU_TRACE(ZO_PRINTER_INFO, "Now processing %s\n", child);
        total += pathSize(child, depth + 1);
    }
    closedir(dir);
    return total;
}

} // namespace

// Returns 0 for a null or overlong path, which a caller cannot tell from an empty directory.
uint64_t getPathSize(const char *path)
{
    if (path == nullptr || strlen(path) >= kPathSize) {
        return 0;
    }
    const uint64_t size = pathSize(path, 0);
    LDU_TRACE(ZO_PRINTER_INFO, "%s: %llu\n", path, static_cast<unsigned long long>(size));
    return size;
}

// runAt is a local time of day written as hhmm: 215 means 02:15. At 14:30 that gives (2 - 14) *
// 3600 + (15 - 30) * 60 = -44100, and adding a day makes 42300 seconds, or 11 h 45 min. Seconds of
// the current minute are ignored, so the timer may fire up to 59 seconds into the target minute.
uint32_t retentionSecondsFrom(time_t now, uint32_t runAt)
{
    struct tm local {};
    localtime_r(&now, &local);
    const int hh = static_cast<int>(runAt / 100);
    const int mm = static_cast<int>(runAt % 100);
    int seconds = (hh - local.tm_hour) * 3600 + (mm - local.tm_min) * 60;
    // Equality counts as already passed: a timer that fires within its own minute is set for the
    // next day and not for zero seconds.
    if (static_cast<uint32_t>(local.tm_hour * 100 + local.tm_min) >= runAt) {
        seconds += 86400;
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "Done calculating duration for timer, %u sec\n", seconds);
    return seconds > 0 ? static_cast<uint32_t>(seconds) : 1;
}

// Writes the local calendar date that lies days * 24 hours before now, as yyyymmdd: 30 days before
// 15 December 2026 gives 20261115. Returns -1 and leaves out untouched when days is 0 or reaches
// back to 1970 or earlier.
int retentionEndDate(time_t now, uint32_t days, char *out, size_t size)
{
    if (days == 0) {
        return -1;
    }
    // Computed in 64 bits, since a large 32-bit day count times 86400 would overflow 32-bit
    // arithmetic.
    const long long cut = static_cast<long long>(now) - static_cast<long long>(days) * 86400;
    if (cut <= 0) {
        return -1;
    }
    const time_t t = static_cast<time_t>(cut);
    struct tm local {};
    localtime_r(&t, &local);
    snprintf(out, size, "%d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return 0;
}

// The first call creates the timer with a 120-second delay, so one run comes soon after start-up;
// later calls move the existing timer to the configured time of day. A disabled policy returns 0,
// as it is not an error.
int scheduleOnlineRetention(void)
{
    LogDbUtilsState &st = logDbUtilsState();
    LogManagerSettings s;
    zoLogDbUtilsGetSettings(&s);
    if (!s.enable_ORP) {
        LDU_TRACE(ZO_PRINTER_WARN, "Online Retention Policy is disabled in configuration, it will not be scheduled\n");
        return 0;
    }
    if (st.timerGroup == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "timer group is NULL, can not schedule online log retention\n");
        return -1;
    }
    // The caller holds the timer mutex.
    if (st.retentionTimer == nullptr) {
        st.retentionTimer = bvEventTimerConstruct(st.timerGroup, bvEventTimeMkDuration(120, 0),
                                                  onlineRetentionTimerExpired, nullptr, 1, 1);
        if (st.retentionTimer == nullptr) {
            LDU_TRACE(ZO_PRINTER_ERROR, "bvEventTimerConstruct() failed\n");
            return -1;
        }
        if (bvEventTimerActivate(st.retentionTimer) != 0) {
            LDU_TRACE(ZO_PRINTER_ERROR, "Failed to activate timer \n");
            return -1;
        }
    } else {
        // Stopped before its duration changes, then activated again; the expiry handler re-arms in
        // the same order.
        bvEventTimerStop(st.retentionTimer);
        bvEventTimerSetDuration(st.retentionTimer, bvEventTimeMkDuration(retentionSecondsFrom(time(nullptr), s.runOnlineRetentionAt), 0));
        if (bvEventTimerActivate(st.retentionTimer) != 0) {
            LDU_TRACE(ZO_PRINTER_ERROR, "Failed to activate timer \n");
            return -1;
        }
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "Timer scheduled, Exiting Funtion scheduleOnlineRetention()\n");
    return 0;
}

void onlineRetentionTimerExpired(void *, uint32_t arg)
{
    LDU_TRACE(ZO_PRINTER_INFO, "Online log retention timer triggered\n");
    char text[256];
    snprintf(text, sizeof text, "(logManager\n  :command (%s)\n  :request (\n     :start (yes)\n  )\n)\n",
             "execOnlineRetention");
    char error[256] = "";
    ZoSet *request = zoSetFromBuf(text, 0, 0, 0, error);
    if (request == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "failed to create set for StorageManager\n");
        LDU_TRACE(ZO_PRINTER_ERROR, "Error Message from zoSetFromBuf (%s)\n", error);
        return;
    }
    // A missing connection yields 2, so it takes the same path as a failed send. The request is
    // still owned here and is destroyed whatever the outcome.
    const uint32_t sent = logMgrCsp() == nullptr
                              ? 2
                              : syncCmdSendIndicationSet(logMgrCsp(), "myGuiSvr", 0, "logDbRequestServer", request);
    zoSetDestruct(request);
    if (sent != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "Failed to send run online retention notification to Log Manager\n");
        return;
    }
    LDU_TRACE(ZO_PRINTER_INFO, "Run online retention notification sent to Log Manager\n");
    BvEventTimer *timer = logDbUtilsState().retentionTimer;
    // Settings are read again on each expiry, so a changed run time takes effect from the next
    // re-arm.
    if (arg == 1 && timer != nullptr) {
        LogManagerSettings s;
        zoLogDbUtilsGetSettings(&s);
        const uint32_t seconds = retentionSecondsFrom(time(nullptr), s.runOnlineRetentionAt);
        LDU_TRACE(ZO_PRINTER_INFO, "Online Retention Timer reseting to %d secs\n", static_cast<int>(seconds));
        bvEventTimerStop(timer);
        bvEventTimerSetDuration(timer, bvEventTimeMkDuration(seconds, 0));
        if (bvEventTimerActivate(timer) != 0) {
            LDU_TRACE(ZO_PRINTER_ERROR, "Failed to activate timer \n");
        }
        LDU_TRACE(ZO_PRINTER_INFO, "Online Retention scheduled \n");
    }
}

// The result is in text; the return value is -1 only when no request could be built. A disabled
// policy returns 0, and so does a request that handleLogMgrRequest answered with an error text.
int runOnlineRetention(char *text, size_t size)
{
    LogManagerSettings s;
    zoLogDbUtilsGetSettings(&s);
    if (!s.enable_ORP) {
        LDU_TRACE(ZO_PRINTER_WARN, "Online Retention Policy is disabled in configuration, no action will be taken on logs\n");
        snprintf(text, size, "Online Retention is disabled in setting, no request will be processed\n");
        return 0;
    }
    if (s.daysToRetain == 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "invalid value set for number of days to retain logs it's 0\n");
        snprintf(text, size, "invalid value set for number of days to retain logs it's 0\n check devSvr error logs for details\n");
        return -1;
    }
    char enddate[32];
    if (retentionEndDate(time(nullptr), s.daysToRetain, enddate, sizeof enddate) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "number of days to retain too large\n");
        snprintf(text, size, "number of days to retain too large\n check devSvr error logs for details\n");
        return -1;
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "Date calculated for retention is %s\n", enddate);
    ZoSet *request = removalRequest(s.actionOnLog, enddate);
    if (request == nullptr) {
        snprintf(text, size, "check devSvr error logs for details\n");
        return -1;
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "calling handleLogMgrRequest from runOnlineRetention \n");
    handleLogMgrRequest(nullptr, request, text, size, 0, 0, nullptr, nullptr, 0);
    zoSetDestruct(request);
    // Only the exact text "Success" is rewritten in lower case; other texts pass through
    // unchanged.
    if (strcmp(text, "Success") == 0) {
        snprintf(text, size, "success");
    }
    return 0;
}

// ---- the commands ----

namespace
{

// Used for good and bad outcomes alike. The text goes in as an argument and not as the format, so
// a percent sign in it is harmless.
void setStatus(LogMgrRequest *r, const char *text)
{
    logMgrFail(r, "%s", text);
}

// The whole message takes precedence over its request part; the result is never null.
const char *jobIdOf(LogMgrRequest *r)
{
    const char *id = zoSetGetName(r->whole, "jobId");
    if (id == nullptr) {
        id = zoSetGetName(r->request, "jobId");
    }
    return id != nullptr ? id : "";
}

// Looks for opaque/request in the whole message first, then in the request. The set still belongs
// to the message, so callers must not destroy it; it is null when neither place has one.
ZoSet *jobArguments(LogMgrRequest *r)
{
    ZoSet *args = zoSetGet(zoSetGet(r->whole, "opaque"), "request");
    if (args == nullptr) {
        args = zoSetGet(zoSetGet(r->request, "opaque"), "request");
    }
    return args;
}

} // namespace

void logMgrDeleteDay(LogMgrRequest *r)
{
    char text[LOG_MANAGER_TEXT_SIZE];
    // text is read only after a failure, so a successful deletion sets no status here.
    if (deleteLogDay(r->request, text, sizeof text) != 0) {
        setStatus(r, text);
    }
}

void logMgrExecLogMgrReq(LogMgrRequest *r)
{
    char text[LOG_MANAGER_TEXT_SIZE] = "";
    // Unlike the automatic runs, this passes on the command, the job id and a place for the
    // directive result, with 1 as the last argument where they pass 0.
    handleLogMgrRequest(r->cmd, jobArguments(r), text, sizeof text, 0, 0, &r->directiveResult, jobIdOf(r), 1);
    setStatus(r, text);
}

void logMgrExecRetrieveLog(LogMgrRequest *r)
{
    char text[LOG_MANAGER_TEXT_SIZE] = "";
    retrieveArchivedLogs(r->cmd, jobArguments(r), text, sizeof text, &r->directiveResult, jobIdOf(r));
    setStatus(r, text);
}

void logMgrExecOnlineRetention(LogMgrRequest *r)
{
    char text[LOG_MANAGER_TEXT_SIZE] = "";
    runOnlineRetention(text, sizeof text);
    setStatus(r, text);
}

// Covers day 0 up to today, without consulting daysToRetain; the flag 1 and the available space
// passed below set this call apart from the retention run.
void logMgrExecDiskMgt(LogMgrRequest *r)
{
    LogManagerSettings s;
    zoLogDbUtilsGetSettings(&s);
    if (!s.enableAction) {
        LDU_TRACE(ZO_PRINTER_WARN, "Action on logs is disabled, storageManager request rejected\n");
        setStatus(r, "Action on logs is disabled, storageManager request rejected");
        return;
    }
    char enddate[16];
    snprintf(enddate, sizeof enddate, "%u", zoDayGetTodayGm());
    uint32_t available = 0;
    if (r->request == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "received null request from storage manager\n");
    } else {
        const char *v = zoSetGetName(r->request, "availableSpace");
        // A missing or unreadable value leaves the available space at 0, as does a null request,
        // which is logged but does not stop the run.
        if (v != nullptr && !logMgrParseU32(v, &available)) {
            available = 0;
        }
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "available space on disk is %u\n", available);
    ZoSet *request = removalRequest(s.actionOnLog, enddate);
    if (request == nullptr) {
        setStatus(r, "check devSvr error logs for details\n");
        return;
    }
    char text[LOG_MANAGER_TEXT_SIZE] = "";
    handleLogMgrRequest(nullptr, request, text, sizeof text, 1, available, nullptr, nullptr, 0);
    zoSetDestruct(request);
    setStatus(r, text);
}

// Estimates the space for daytoretain days from the mean size of the days already stored, and puts
// the answer in the response as a set. A missing, unreadable or zero day count ends with a status
// text.
void logMgrEstimateDiskSpace(LogMgrRequest *r)
{
    if (r->request == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "received null request from GUI\n");
        return;
    }
    uint32_t n = 0;
    const char *v = zoSetGetName(r->request, "daytoretain");
    if (v != nullptr && !logMgrParseU32(v, &n)) {
        n = 0;
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "calculating extimated space for  %u days\n", n);
    if (n == 0) {
        setStatus(r, "logs for zero days not stored");
        return;
    }
    ZoDir *dir = zoOpenDir(logDir());
    if (dir == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoOpenDir(%s) failed\n", logDir());
        setStatus(r, "failed to open log directory\n");
        return;
    }
    double totalKb = 0;
    int counted = 0;
    for (;;) {
        const char *name = nullptr;
        zoReadDir(dir, &name);
        if (name == nullptr) {
            break;
        }
        const ZoDayId d = dayIdFromName(name);
        char path[kPathSize];
        snprintf(path, sizeof path, "%s/%u", logDir(), d);
        // Names that give no day id yield 0 and are passed over, as are plain files. An empty day
        // directory still counts and lowers the mean.
        if (d != 0 && zoTestDir(path)) {
            // The integer division drops the part below a full KB of each day: 1535 bytes count as
            // 1.
            totalKb += static_cast<double>(getPathSize(path) / 1024);
            counted++;
        }
    }
    zoCloseDir(dir);
    char estimate[128];
    if (counted == 0) {
        snprintf(estimate, sizeof estimate, "data not available");
    } else {
        // The mean stored day, times the days asked for.
        const double mb = totalKb / 1024.0 / counted * n;
        snprintf(estimate, sizeof estimate, "%.2f MB based on %d days of data", mb, counted);
    }
    char text[256];
    snprintf(text, sizeof text, "(result\n   : (\"%s\")\n)\n", estimate);
    char error[256] = "";
    ZoSet *result = zoSetFromBuf(text, 0, 0, 0, error);
    if (result == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "failed to create result set\n");
        LDU_TRACE(ZO_PRINTER_ERROR, "Error Message from zoSetFromBuf (%s)\n", error);
        return;
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "sending estimated disk requirement for logs %s\n", estimate);
    // The old response is released only once its replacement has been parsed, so a parse failure
    // leaves it in place. The request then owns the new set.
    zoSetDestruct(r->response);
    r->response = result;
}
