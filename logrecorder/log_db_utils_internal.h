// Inside the log manager: one request as the commands see it, the service
// state they share, and the commands of the dispatch table.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/containers/zo_hash.h"
#include "logdb/zo_meta_data.h"
#include "logrecorder/log_db_utils.h"

struct BvEventTimer;
struct Csp;

struct LogMgrRequest {
    SyncCmd *cmd;
    const char *command;
    ZoSet *whole;    // the request set as received
    ZoSet *request;  // its member "request", or NULL
    ZoSet *response; // what the command answers, or NULL
    // Job commands answer with their directive result set instead.
    ZoSet *directiveResult;
    char status[LOG_MANAGER_STATUS_SIZE];
};

// Sets the status text (cut at 127 characters) and drops the response.
void logMgrFail(LogMgrRequest *r, const char *format, ...) __attribute__((format(printf, 2, 3)));

struct LogDbUtilsState {
    ZoLogDb *db;
    const char *globalLogDir;
    const ZoConstraintMetaData *metaData;
    ZoHash *constraintTypeHash;
    BvEventTimerGroup *timerGroup;
    ZoMutex *timerMutex;
    BvEventTimer *retentionTimer; // timerMutex
    ZoMutex *jobLock;
    ZoMutex *packetDataMutex;
    std::mutex settingsLock;
    LogManagerSettings settings; // settingsLock
    bool settingsLoaded;         // settingsLock
};
LogDbUtilsState &logDbUtilsState(void);

// The processor the log manager's own messages leave through.
Csp *logMgrCsp(void);

// Strict decimal of 32 bits: digits only, at least one.
bool logMgrParseU32(const char *text, uint32_t *value);
// Derives the copy tools from archiveType, archiveMethod and the paths.
void logMgrDeriveCopyTools(LogManagerSettings *settings);

using LogMgrCommandFn = void (*)(LogMgrRequest *r);

// Queries, counts and updates.
void logMgrGetLogs(LogMgrRequest *r);
void logMgrGetLogsBin(LogMgrRequest *r);
void logMgrGetDayList(LogMgrRequest *r);
void logMgrGetNumLogsForDay(LogMgrRequest *r);
void logMgrGetNumLogsInTime(LogMgrRequest *r);
void logMgrGetDayNumLogsList(LogMgrRequest *r);
void logMgrUpdateFlag(LogMgrRequest *r);
void logMgrUpdateComment(LogMgrRequest *r);
void logMgrUpdateIsHidden(LogMgrRequest *r);
void logMgrUpdateConfiguration(LogMgrRequest *r);

// Packet data, archive, retrieve, purge, retention and disk management.
void logMgrGetPacketData(LogMgrRequest *r);
void logMgrDeleteDay(LogMgrRequest *r);
void logMgrExecOnlineRetention(LogMgrRequest *r);
void logMgrExecLogMgrReq(LogMgrRequest *r);
void logMgrExecRetrieveLog(LogMgrRequest *r);
void logMgrExecDiskMgt(LogMgrRequest *r);
void logMgrEstimateDiskSpace(LogMgrRequest *r);
// (Re-)arms the daily retention timer from the settings; the caller holds
// the timer mutex.
int scheduleOnlineRetention(void);
// The same under the timer mutex.
void logMgrRearmRetention(void);
