/*
 * Keeps the state that log management shares, answers its request sets and builds the messages of
 * its long jobs. zoLogDbUtilsStart fills in default settings and creates the mutexes;
 * zoLogDbUtilsInit then reads devSvr.cfg over the defaults and arms the retention timer. A request
 * enters at zoLogDbUtilsProcessRequestSet, which picks a handler by command name and wraps what
 * the handler left in LogMgrRequest into the reply. settingsLock guards the settings and their
 * loaded flag, while the timer is guarded by a mutex the caller of init supplies. zoLogDbUtilsExit
 * releases what init set up, and zoLogDbUtilsStop the mutexes from start.
 */
#include "logrecorder/log_db_utils.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_types.h"
#include "foundation/sys/process_frame.h"
#include "foundation/sys/zo_mutex.h"
#include "logdb/zo_log_db.h"
#include "logrecorder/log_db_utils_internal.h"
#include "logrecorder/log_modules.h"
#include "logrecorder/packet_data.h"
#include "mechs/property_file.h"
#include "mechs/set/zo_set.h"
#include "net/bv_event_timer.h"
#include "session/csp.h"
#include "session/sync_api.h"

#define LDU_TRACE(level, ...) ZO_TRACE(logDbUtilsLinkSupport_level, level, __VA_ARGS__)

namespace
{

// ---- settings ----

constexpr const char *kEnableAction = "logManager.enableAction";
constexpr const char *kMinimumFreeSpace = "storageManager.minimumFreeSpace";
constexpr const char *kActionOnLog = "logManager.actionOnLog";
constexpr const char *kEnableOrp = "logManager.enable_ORP";
constexpr const char *kDaysToRetain = "logManager.daysToRetain";
constexpr const char *kRunAt = "logManager.runOnlineRetentionAt";
constexpr const char *kArchiveType = "logManager.archiveType";
constexpr const char *kArchiveMethod = "logManager.archiveMethod";
constexpr const char *kArchiveLocation = "logManager.archiveLocation";
constexpr const char *kNicePath = "logManager.nicepath";
constexpr const char *kTarPath = "logManager.tarpath";
constexpr const char *kNiceAdjustment = "logManager.niceAdjustment";
constexpr const char *kScpPath = "tools.scpAbsPath";
constexpr const char *kSftpPath = "tools.sftpAbsPath";

// The target must have room for LOG_MANAGER_TEXT_SIZE bytes; longer text is cut and still
// terminated.
void copyText(char *to, const char *from)
{
    snprintf(to, LOG_MANAGER_TEXT_SIZE, "%s", from);
}

// A value that fits the settings' 1,023 characters, or NULL.
const char *fittingValue(ZoPropertyFile *file, const char *key)
{
    // An oversized value is refused here rather than cut by copyText, since a shortened path would
    // name a different file.
    const char *value = zoPropertyFileGet(file, key);
    if (value != nullptr && strlen(value) >= LOG_MANAGER_TEXT_SIZE) {
        LDU_TRACE(ZO_PRINTER_ERROR, "%s is longer than %u characters\n", key,
                  LOG_MANAGER_TEXT_SIZE - 1);
        return nullptr;
    }
    return value;
}

// On false *value is unchanged, because logMgrParseU32 stores only a complete number. The callers
// rely on this to keep their defaults.
bool readU32(ZoPropertyFile *file, const char *key, uint32_t *value)
{
    const char *text = zoPropertyFileGet(file, key);
    return text != nullptr && logMgrParseU32(text, value);
}

// Only the exact text "false" switches off; "0", "FALSE" or an empty value switch on. A missing or
// oversized value keeps what *value held.
void readOnOff(ZoPropertyFile *file, const char *key, int *value)
{
    const char *text = fittingValue(file, key);
    if (text == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "Failed to read %s from property file using default\n", key);
        return;
    }
    *value = strcmp(text, "false") == 0 ? 0 : 1;
}

void readNumber(ZoPropertyFile *file, const char *key, uint32_t *value)
{
    if (!readU32(file, key, value)) {
        LDU_TRACE(ZO_PRINTER_ERROR, "Failed to read %s from property file using default\n", key);
    }
}

// value must already hold the default: it is printed in the trace and stays in force when the key
// is missing.
void readPath(ZoPropertyFile *file, const char *key, char *value)
{
    const char *text = fittingValue(file, key);
    if (text == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "Failed to read %s from property file using default %s\n", key,
                  value);
        return;
    }
    copyText(value, text);
}

} // namespace

// The state is created zeroed on the first call, and the language makes that safe when threads
// race for it. The null pointers and false flags it starts with are what start and init test for.
LogDbUtilsState &logDbUtilsState(void)
{
    static LogDbUtilsState state{};
    return state;
}

Csp *logMgrCsp(void)
{
    return globalSessionProcessor;
}

// Accepts digits alone: a sign, a blank or an empty text is refused, and *value is written only on
// success.
bool logMgrParseU32(const char *text, uint32_t *value)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    uint64_t v = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so v never passes 42949672959 and cannot wrap in 64 bits.
        // "4294967295" is accepted, "4294967296" refused.
        if (v > UINT32_MAX) {
            return false;
        }
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// Turns the request into a failed one: the formatted text replaces "success" and a partly built
// response is dropped. The dispatcher then sends the status alone.
void logMgrFail(LogMgrRequest *r, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(r->status, sizeof r->status, format, ap);
    va_end(ap);
    // Texts from the request may end the status in a backslash, which set
    // text cannot carry: the reply could not be sent at all.
    size_t n = strlen(r->status);
    // Runs after vsnprintf has cut the text to size, so a backslash that became last through the
    // cut goes too.
    while (n > 0 && r->status[n - 1] == '\\') {
        r->status[--n] = '\0';
    }
    zoSetDestruct(r->response);
    r->response = nullptr;
}

void zoLogDbUtilsDefaultSettings(LogManagerSettings *s)
{
    // Also clears hasArchiveMethod and the copy tools, which stay empty until
    // logMgrDeriveCopyTools fills them.
    memset(s, 0, sizeof *s);
    s->enableAction = 1;
    s->minimumFreeSpace = 1500;
    s->actionOnLog = 0;
    s->enable_ORP = 1;
    s->daysToRetain = 15;
    // Stored as hours * 100 + minutes, like the result of zoLogDbUtilsParseRunAt: 128 is 01:28.
    s->runOnlineRetentionAt = 128;
    s->archiveType = 0;
    copyText(s->archiveLocation, "*unset*");
    copyText(s->nicepath, "/bin");
    copyText(s->tarpath, "/bin");
    s->niceAdjustment = 10;
    copyText(s->scpAbsPath, "/usr/bin/scp");
    copyText(s->sftpAbsPath, "/usr/bin/sftp");
}

// Turns "H:MM" into hours * 100 + minutes: "23:05" gives 2305, ":1:28" gives 128 and "7" gives
// 700. It returns -1, with *value untouched, for NULL or when nothing follows the leading colons.
int zoLogDbUtilsParseRunAt(const char *text, uint32_t *value)
{
    if (text == nullptr) {
        return -1;
    }
    while (*text == ':') {
        text++;
    }
    if (*text == '\0') {
        return -1;
    }
    uint32_t hours = 0;
    uint32_t minutes = 0;
    const char *p = text;
    // The bound lets hours reach 999999 at most, so hours * 100 + minutes still fits 32 bits.
    while (*p >= '0' && *p <= '9' && hours < 100000) {
        hours = hours * 10 + static_cast<uint32_t>(*p++ - '0');
    }
    if (*p == ':') {
        p++;
        while (*p >= '0' && *p <= '9' && minutes < 100000) {
            minutes = minutes * 10 + static_cast<uint32_t>(*p++ - '0');
        }
    }
    *value = hours * 100 + minutes;
    return 0;
}

// Works from archiveType, the method and the tool paths, so it must run again after a change to
// one of them. With a nonzero type and no method, or one other than 0 and 1, the tools stay as
// they were.
void logMgrDeriveCopyTools(LogManagerSettings *s)
{
    if (s->archiveType == 0) {
        // Archiving moves the files while retrieval copies them, so the archive keeps its own.
        // Cutting nicepath to 1000 characters leaves room for the tool name; "/bin" gives
        // "/bin/mv".
        snprintf(s->archiveCopyTool, sizeof s->archiveCopyTool, "%.1000s/mv", s->nicepath);
        snprintf(s->retrieveCopyTool, sizeof s->retrieveCopyTool, "%.1000s/cp", s->nicepath);
        s->useSftp = 0;
    } else if (s->hasArchiveMethod && s->archiveMethod == 0) {
        copyText(s->archiveCopyTool, s->scpAbsPath);
        copyText(s->retrieveCopyTool, s->scpAbsPath);
        s->useSftp = 0;
    } else if (s->hasArchiveMethod && s->archiveMethod == 1) {
        copyText(s->archiveCopyTool, s->sftpAbsPath);
        copyText(s->retrieveCopyTool, s->sftpAbsPath);
        s->useSftp = 1;
    }
}

// Expects s to hold the defaults already, since a missing or malformed key mostly leaves its field
// alone. The caller holds settingsLock when s is the shared copy.
void zoLogDbUtilsLoadSettings(ZoPropertyFile *file, LogManagerSettings *s)
{
    readOnOff(file, kEnableAction, &s->enableAction);
    // Not done through readNumber, so that the trace can name the default in force.
    if (!readU32(file, kMinimumFreeSpace, &s->minimumFreeSpace)) {
        LDU_TRACE(ZO_PRINTER_ERROR, "Failed to read %s from property file using default %u\n",
                  kMinimumFreeSpace, s->minimumFreeSpace);
    }
    readNumber(file, kActionOnLog, &s->actionOnLog);
    readOnOff(file, kEnableOrp, &s->enable_ORP);
    readNumber(file, kDaysToRetain, &s->daysToRetain);
    const char *runAt = fittingValue(file, kRunAt);
    if (runAt == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "Failed to read %s from property file using default\n", kRunAt);
    } else if (zoLogDbUtilsParseRunAt(runAt, &s->runOnlineRetentionAt) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "Online Retention time not in proper format\n");
    }
    readNumber(file, kArchiveType, &s->archiveType);
    readPath(file, kArchiveLocation, s->archiveLocation);
    readPath(file, kNicePath, s->nicepath);
    readPath(file, kTarPath, s->tarpath);
    const char *nice = zoPropertyFileGet(file, kNiceAdjustment);
    char *end = nullptr;
    const long adjustment = nice != nullptr ? strtol(nice, &end, 10) : 0;
    // end must have reached the terminator: "5x" stops at the x and is refused. The empty text
    // needs its own test because end then points at a terminator too.
    if (nice == nullptr || *nice == '\0' || end == nullptr || *end != '\0') {
        LDU_TRACE(ZO_PRINTER_ERROR, "Failed to read %s from property file using default 10\n",
                  kNiceAdjustment);
        // Unlike the other fields, this one is set to its default explicitly.
        s->niceAdjustment = 10;
    } else if (adjustment < -20 || adjustment > 19) {
        // Numbers too large for long arrive here as well, because strtol returns the nearest
        // limit.
        LDU_TRACE(ZO_PRINTER_ERROR, "invalid value for nice adjustment specified using default\n");
        s->niceAdjustment = 10;
    } else {
        s->niceAdjustment = static_cast<int>(adjustment);
    }
    const char *scp = fittingValue(file, kScpPath);
    if (scp == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "scp location not defined in devSvf.cfg file, using default\n");
    } else {
        copyText(s->scpAbsPath, scp);
    }
    const char *sftp = fittingValue(file, kSftpPath);
    if (sftp == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "sftp location not defined in devSvf.cfg file, using default\n");
    } else {
        copyText(s->sftpAbsPath, sftp);
    }
    // The method matters only for a nonzero archiveType. hasArchiveMethod tells a configured 0,
    // which selects scp, from a key that is missing.
    if (s->archiveType != 0) {
        uint32_t method = 0;
        if (readU32(file, kArchiveMethod, &method)) {
            s->archiveMethod = method;
            s->hasArchiveMethod = 1;
        } else {
            LDU_TRACE(ZO_PRINTER_ERROR, "Failed to read %s from property file using default\n",
                      kArchiveMethod);
        }
    }
    // Has to come last, as it reads the type, method and paths set above.
    logMgrDeriveCopyTools(s);
}

// Copies the whole structure under the lock, so the caller gets values that belong together and
// can use them without holding it.
void zoLogDbUtilsGetSettings(LogManagerSettings *copy)
{
    LogDbUtilsState &st = logDbUtilsState();
    std::lock_guard<std::mutex> guard(st.settingsLock);
    *copy = st.settings;
}

// ---- module ----

int zoLogDbUtilsStart(void)
{
    LogDbUtilsState &st = logDbUtilsState();
    {
        std::lock_guard<std::mutex> guard(st.settingsLock);
        // A repeated start must not overwrite settings that init has read from the file.
        if (!st.settingsLoaded) {
            zoLogDbUtilsDefaultSettings(&st.settings);
        }
    }
    // Creates only what is missing, so calling start twice keeps the mutexes in use. After a
    // failure, those already made remain for zoLogDbUtilsStop to release.
    if (st.packetDataMutex == nullptr && (st.packetDataMutex = zoMutexConstruct()) == nullptr) {
        return ZO_FAILURE;
    }
    if (st.jobLock == nullptr && (st.jobLock = zoMutexConstruct()) == nullptr) {
        return ZO_FAILURE;
    }
    return ZO_SUCCESS;
}

// No job may still hold jobLock when this runs. Afterwards lockLogManagerJob refuses until the
// next start.
int zoLogDbUtilsStop(void)
{
    LogDbUtilsState &st = logDbUtilsState();
    {
        // A later start reads devSvr.cfg afresh.
        std::lock_guard<std::mutex> guard(st.settingsLock);
        st.settingsLoaded = false;
    }
    if (st.packetDataMutex != nullptr) {
        zoMutexDestruct(st.packetDataMutex);
        st.packetDataMutex = nullptr;
    }
    if (st.jobLock != nullptr) {
        zoMutexDestruct(st.jobLock);
        st.jobLock = nullptr;
    }
    return ZO_SUCCESS;
}

int logDbUtilsStartup(void)
{
    return zoLogDbUtilsStart();
}

int logDbUtilsShutdown(void)
{
    return zoLogDbUtilsStop();
}

// ---- service ----

int zoLogDbUtilsInit(ZoLogDb *db, BvEventTimerGroup *timerGroup, ZoMutex *timerMutex)
{
    // May be called again: the pointers are taken over anew, while loaded settings and an existing
    // constraintTypeHash are kept.
    LogDbUtilsState &st = logDbUtilsState();
    st.db = db;
    st.metaData = zoConstraintGetMetaData();
    st.globalLogDir = db != nullptr ? zoLogDbGetLogDir(db) : nullptr;
    {
        std::lock_guard<std::mutex> guard(st.settingsLock);
        // The lock is held while the file is read, so zoLogDbUtilsGetSettings waits instead of
        // copying half-loaded settings.
        if (!st.settingsLoaded) {
            zoLogDbUtilsDefaultSettings(&st.settings);
            char path[1024];
            const char *base = zoGetBaseDir();
            snprintf(path, sizeof path, "%s/var/devSvr.cfg", base != nullptr ? base : ".");
            ZoPropertyFile *file = nullptr;
            // A file that cannot be opened does not fail init: the defaults stay and
            // settingsLoaded remains false, so the next init tries again.
            if (zoPropertyFileFullyQualifiedOpen(path, &file) != 0) {
                LDU_TRACE(ZO_PRINTER_ERROR, "Failed on zoPropertyFileFullyQualifiedOpen(%s)\n", path);
                LDU_TRACE(ZO_PRINTER_ERROR, "failed to initialize, log Management related property, "
                                            "some funtionality may not work\n");
            } else {
                zoLogDbUtilsLoadSettings(file, &st.settings);
                st.settingsLoaded = true;
                zoPropertyFileDestruct(file);
            }
        }
    }
    if (st.constraintTypeHash == nullptr && zoConstraintHashConstruct(&st.constraintTypeHash) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoConstraintHashConstruct() failed\n");
        if (zoLogDbUtilsExit() != ZO_SUCCESS) {
            LDU_TRACE(ZO_PRINTER_ERROR, "zoLogDbUtilsExit failed\n");
        }
        return ZO_FAILURE;
    }
    // Both must be stored before the rearm below, which locks through st.timerMutex.
    st.timerGroup = timerGroup;
    st.timerMutex = timerMutex;
    logMgrRearmRetention();
    return ZO_SUCCESS;
}

// Schedules under the mutex that zoLogDbUtilsExit holds while it destroys retentionTimer, so the
// two cannot overlap. If init was given no mutex, it runs unlocked.
void logMgrRearmRetention(void)
{
    LogDbUtilsState &st = logDbUtilsState();
    if (st.timerMutex != nullptr) {
        zoMutexLock(st.timerMutex);
    }
    scheduleOnlineRetention();
    if (st.timerMutex != nullptr) {
        zoMutexUnlock(st.timerMutex);
    }
}

// Carries on after a failed step so that the timer is released in any case; the result reports
// only a failure to destroy the hash. Freed pointers are cleared, so a second call skips them.
int zoLogDbUtilsExit(void)
{
    LogDbUtilsState &st = logDbUtilsState();
    int result = ZO_SUCCESS;
    if (st.constraintTypeHash != nullptr) {
        if (zoHashDestruct(st.constraintTypeHash, nullptr, nullptr) != ZO_SUCCESS) {
            LDU_TRACE(ZO_PRINTER_ERROR, "zoHashDestruct() failed\n");
            result = ZO_FAILURE;
        }
        // Cleared even when the destruct failed, so the next init constructs a new hash.
        st.constraintTypeHash = nullptr;
    }
    packetDataExit();
    if (st.timerMutex != nullptr) {
        zoMutexLock(st.timerMutex);
    }
    if (st.retentionTimer != nullptr) {
        bvEventTimerDestruct(st.retentionTimer);
        st.retentionTimer = nullptr;
    }
    if (st.timerMutex != nullptr) {
        zoMutexUnlock(st.timerMutex);
    }
    return result;
}

ZoLogDb *zoLogDbUtilsDb(void)
{
    return logDbUtilsState().db;
}

ZoMutex *zoLogDbUtilsPacketDataMutex(void)
{
    return logDbUtilsState().packetDataMutex;
}

// ---- dispatch ----

namespace
{

// One row of the dispatch table: a command name, its handler and how the dispatcher treats request
// and reply.
struct LogMgrCommand {
    const char *name;
    LogMgrCommandFn run;
    // When set, a missing "request" set is answered with a failure status and run is not called. A
    // handler with false here can meet a null r->request.
    bool needsRequest;
    // When set, directiveResult itself becomes the reply, without the "logManager" set; status and
    // response are not sent.
    bool directiveReply;
};

// Compared in this order; the first match runs.
constexpr LogMgrCommand kCommands[] = {
    {"getLogs", logMgrGetLogs, true, false},
    {"getLogsBin", logMgrGetLogsBin, true, false},
    {"getDayList", logMgrGetDayList, false, false},
    {"getNumLogsForDay", logMgrGetNumLogsForDay, true, false},
    {"getNumLogsInTime", logMgrGetNumLogsInTime, false, false},
    {"getDayNumLogsList", logMgrGetDayNumLogsList, false, false},
    {"updateFlag", logMgrUpdateFlag, true, false},
    {"updateComment", logMgrUpdateComment, true, false},
    {"updateIsHidden", logMgrUpdateIsHidden, true, false},
    {"getPacketData", logMgrGetPacketData, true, false},
    {"deleteDay", logMgrDeleteDay, true, false},
    {"execOnlineRetention", logMgrExecOnlineRetention, false, false},
    {"execLogMgrReq", logMgrExecLogMgrReq, false, true},
    {"execRetrieveLog", logMgrExecRetrieveLog, false, true},
    {"updateConfiguration", logMgrUpdateConfiguration, false, false},
    {"execDiskMgt", logMgrExecDiskMgt, false, false},
    {"estimateDiskSpace", logMgrEstimateDiskSpace, false, false},
};

} // namespace

// A failed command still returns ZO_SUCCESS, with the error text as "status" in the reply.
// ZO_FAILURE means that reply is NULL or no reply set could be built. The caller owns *reply.
int zoLogDbUtilsProcessRequestSet(SyncCmd *cmd, void *, ZoSet *request, ZoSet **reply)
{
    if (reply == nullptr) {
        return ZO_FAILURE;
    }
    *reply = nullptr;
    LogMgrRequest r{};
    r.cmd = cmd;
    r.whole = request;
    // Stays the answer unless the handler or a check below calls logMgrFail.
    snprintf(r.status, sizeof r.status, "success");
    const char *command = zoSetGetName(request, "command");
    if (command == nullptr) {
        logMgrFail(&r, "could not get '%s' from request", "command");
    } else {
        r.command = command;
        r.request = zoSetGet(request, "request");
        const LogMgrCommand *found = nullptr;
        for (const LogMgrCommand &c : kCommands) {
            if (strcmp(c.name, command) == 0) {
                found = &c;
                break;
            }
        }
        if (found == nullptr) {
            logMgrFail(&r, "unrecognized command '%s'", command);
        } else if (found->needsRequest && r.request == nullptr) {
            logMgrFail(&r, "request set is absent");
        } else {
            found->run(&r);
            if (found->directiveReply) {
                // A handler of this kind reports through directiveResult, so a response it may
                // have left is released here.
                zoSetDestruct(r.response);
                *reply = r.directiveResult;
                return ZO_SUCCESS;
            }
        }
    }

    ZoSet *out = zoSetConstruct("logManager", 0);
    if (out == nullptr) {
        zoSetDestruct(r.response);
        LDU_TRACE(ZO_PRINTER_ERROR, "Exiting zoLogDbUtilsProcessRequest with ZO_FAILURE\n");
        return ZO_FAILURE;
    }
    // A successful insert hands the response over to out. After a failed one it is still ours and
    // needs its own destruct.
    if (r.response != nullptr && zoSetInsertSet(out, "response", r.response) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetInsertSet - insert response set failed\n");
        zoSetDestruct(r.response);
        zoSetDestruct(out);
        LDU_TRACE(ZO_PRINTER_ERROR, "Exiting zoLogDbUtilsProcessRequest with ZO_FAILURE\n");
        return ZO_FAILURE;
    }
    if (zoSetInsert(out, "status", r.status) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetInsert(%s, %s) failed\n", "status", r.status);
        // The response already belongs to out here and goes with it.
        zoSetDestruct(out);
        LDU_TRACE(ZO_PRINTER_ERROR, "Exiting zoLogDbUtilsProcessRequest with ZO_FAILURE\n");
        return ZO_FAILURE;
    }
    *reply = out;
    return ZO_SUCCESS;
}

// ---- jobs ----

int lockLogManagerJob(void)
{
    ZoMutex *lock = logDbUtilsState().jobLock;
    // Does not wait: while one job runs, a second gets -1 at once, as does a caller before start
    // or after stop. A caller that got 0 must call unlockLogManagerJob.
    return lock != nullptr && zoMutexTrylock(lock) == 0 ? 0 : -1;
}

void unlockLogManagerJob(void)
{
    ZoMutex *lock = logDbUtilsState().jobLock;
    if (lock != nullptr) {
        zoMutexUnlock(lock);
    }
}

namespace
{

// A text of a directive message as a leaf: cut to the messages' size and
// without trailing backslashes, which set text cannot carry.
bool insertDirectiveText(ZoSet *set, const char *name, const char *text)
{
    // A missing text still yields a leaf, an empty one, so the message keeps its full set of
    // names.
    if (text == nullptr) {
        text = "";
    }
    // The cut comes before the backslash loop, because it can itself leave a backslash at the end.
    size_t n = strnlen(text, LOG_MANAGER_DIRECTIVE_TEXT_MAX);
    while (n > 0 && text[n - 1] == '\\') {
        n--;
    }
    auto *copy = static_cast<char *>(bvMalloc(n + 1));
    if (copy == nullptr) {
        return false;
    }
    memcpy(copy, text, n);
    copy[n] = '\0';
    const bool ok = zoSetInsert(set, name, copy) == 0;
    // Freed whether or not the insert worked; this relies on the set keeping its own copy of the
    // text.
    bvFree(copy);
    return ok;
}

} // namespace

// Sends one progress message over cmd and returns 0, or -1 if building or sending failed. The
// job's texts pass through insertDirectiveText, which cuts them to size.
int sendDirectiveStatus(SyncCmd *cmd, const char *jobId, const char *description, int percentage)
{
    ZoSet *message = zoSetConstruct("directiveManager", 0);
    ZoSet *gui = zoSetConstruct(nullptr, 0);
    char percent[16];
    snprintf(percent, sizeof percent, "%d", percentage);
    bool ok = message != nullptr && gui != nullptr && insertDirectiveText(message, "jobId", jobId) &&
              zoSetInsert(message, "messageType", "status") == 0 &&
              insertDirectiveText(gui, "description", description) &&
              zoSetInsert(gui, "percentage", percent) == 0;
    if (ok && zoSetInsertSet(message, "guiStatus", gui) == 0) {
        // gui now belongs to message; clearing it keeps the destruct below from releasing it
        // twice.
        gui = nullptr;
    } else {
        ok = false;
    }
    zoSetDestruct(gui);
    if (!ok) {
        zoSetDestruct(message);
        LDU_TRACE(ZO_PRINTER_ERROR, "failed to create directive Status Set\n");
        return -1;
    }
    const uint32_t sent = syncCmdWriteSet(cmd, message);
    // message stays ours after the write, so it is released whether or not sending succeeded.
    zoSetDestruct(message);
    if (sent != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "failed to send status to directiveManager\n");
        return -1;
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "Status Update Message Sent to directiveManager\n");
    return 0;
}

// Builds the closing message of a job without sending it. On 0 the caller owns *result; on -1 it
// is NULL, provided result itself was given. "completed" is "true" for failed jobs too, whose
// outcome stands in status and the error texts.
int buildDirectiveResult(ZoSet **result, const char *jobId, const char *command, const char *text,
                         const char *details, const char *status)
{
    if (result == nullptr) {
        return -1;
    }
    *result = nullptr;
    ZoSet *message = zoSetConstruct("directiveManager", 0);
    ZoSet *error = zoSetConstruct(nullptr, 0);
    bool ok = message != nullptr && error != nullptr &&
              zoSetInsert(message, "completed", "true") == 0 &&
              insertDirectiveText(message, "command", command) &&
              zoSetInsert(message, "messageType", "result") == 0 &&
              insertDirectiveText(message, "jobId", jobId) && zoSetInsert(error, "code", "") == 0 &&
              insertDirectiveText(error, "text", text) &&
              insertDirectiveText(error, "details", details);
    if (ok && zoSetInsertSet(message, "error", error) == 0) {
        // Handed over to message, so if a later insert fails, destroying message releases error as
        // well.
        error = nullptr;
        ok = zoSetInsert(message, "info", "") == 0 && insertDirectiveText(message, "status", status);
    } else {
        ok = false;
    }
    zoSetDestruct(error);
    if (!ok) {
        zoSetDestruct(message);
        LDU_TRACE(ZO_PRINTER_ERROR, "failed to create result set\n");
        return -1;
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "Directive Result Created [%s]", jobId != nullptr ? jobId : "");
    *result = message;
    return 0;
}
