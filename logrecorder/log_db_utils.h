// The log manager: the request service in front of the log database. A
// client sends one set per request, "(logManager :command (X) :request
// (...))", and gets one reply set back, "(logManager :response (...)
// :status (success))", whose status is "success" or the command's failure
// text (at most 127 characters).
//
// The module start-up creates the packet-data mutex and the job lock. A
// hosting component sets the service up with zoLogDbUtilsInit and registers
// zoLogDbUtilsProcessRequestSet as the handler of a set-command service;
// requests then run on the synchronous API's pool threads, several at once.
//
// The settings come from <base>/var/devSvr.cfg and are rewritten by the
// command updateConfiguration. Running jobs and updateConfiguration share
// them: a mutex guards them, and a job works on a copy taken at its start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logrecorder/log_set.h"

struct BvEventTimerGroup;
struct SyncCmd;
struct ZoLogDb;
struct ZoMutex;
struct ZoPropertyFile;
struct ZoSet;

enum : uint32_t {
    LOG_MANAGER_TEXT_SIZE = 1024,
    LOG_MANAGER_STATUS_SIZE = 128,
    LOG_MANAGER_COMPANY = 1,
    LOG_MANAGER_DIRECTIVE_TEXT_MAX = 8191,
};

struct LogManagerSettings {
    int enableAction;
    uint32_t minimumFreeSpace; // MB
    uint32_t actionOnLog;      // 0 archive and purge, 1 purge
    int enable_ORP;
    uint32_t daysToRetain;
    uint32_t runOnlineRetentionAt; // hours * 100 + minutes
    uint32_t archiveType;          // 0 local directory, else a remote host
    int hasArchiveMethod;
    uint32_t archiveMethod; // 0 scp, 1 sftp
    char archiveLocation[LOG_MANAGER_TEXT_SIZE];
    char nicepath[LOG_MANAGER_TEXT_SIZE];
    char tarpath[LOG_MANAGER_TEXT_SIZE];
    int niceAdjustment;
    char scpAbsPath[LOG_MANAGER_TEXT_SIZE];
    char sftpAbsPath[LOG_MANAGER_TEXT_SIZE];
    // Derived from the above; empty before the first derivation (transfers
    // then fail).
    char archiveCopyTool[LOG_MANAGER_TEXT_SIZE];
    char retrieveCopyTool[LOG_MANAGER_TEXT_SIZE];
    int useSftp;
};

// ---- module ----
int zoLogDbUtilsStart(void);
int zoLogDbUtilsStop(void);

// ---- service ----
// Sets the service up over db: the settings from devSvr.cfg (defaults when
// it cannot be read), the column hash, the retention schedule. ZO_SUCCESS,
// or ZO_FAILURE when the column hash cannot be built.
int zoLogDbUtilsInit(ZoLogDb *db, BvEventTimerGroup *timerGroup, ZoMutex *timerMutex);
// Destroys the column hash and the retention timer.
int zoLogDbUtilsExit(void);
// The set-command handler. Stores the reply in *reply (the caller's from
// then on) and returns ZO_SUCCESS; ZO_FAILURE only when no reply set could
// be built.
int zoLogDbUtilsProcessRequestSet(SyncCmd *cmd, void *user, ZoSet *request, ZoSet **reply);

// ---- settings ----
void zoLogDbUtilsDefaultSettings(LogManagerSettings *settings);
// Reads every setting the file has into settings (keys missing or not of
// their form keep the value settings has) and derives the copy tools.
void zoLogDbUtilsLoadSettings(ZoPropertyFile *file, LogManagerSettings *settings);
// runOnlineRetentionAt from "h:m" (leading ':' skipped, minutes optional):
// 0 with *value = h * 100 + m, or -1 for an empty text or ':' only.
int zoLogDbUtilsParseRunAt(const char *text, uint32_t *value);
// A copy of the settings in force.
void zoLogDbUtilsGetSettings(LogManagerSettings *copy);

// ---- for the long jobs ----
ZoLogDb *zoLogDbUtilsDb(void);
ZoMutex *zoLogDbUtilsPacketDataMutex(void);
// 0 when taken, -1 when another job holds it; never waits.
int lockLogManagerJob(void);
void unlockLogManagerJob(void);
// The job's status to the requesting directive manager, written on cmd. 0,
// or -1 after a trace.
int sendDirectiveStatus(SyncCmd *cmd, const char *jobId, const char *description, int percentage);
// The job's result set, the reply of a job command. 0, or -1 (no set).
int buildDirectiveResult(ZoSet **result, const char *jobId, const char *command, const char *text,
                         const char *details, const char *status);
