// The log recorder: the logRecorder module's start-up (the process-wide
// tables, the two devSvr.cfg flags, the policy repository and the
// shared-memory ring) and the recorder object DDLogRecorder, which owns the
// log database, the day being appended, the recorder statistics and the
// timer thread that asks the reader thread for flushes and day rollovers.
//
// One recorder per process: constructing it makes it the process's
// recorder, used by every operation that takes no recorder argument (queue
// handlers, the syslog callback, the timers). A second construction while
// one exists is refused.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/containers/bb_hash.h"
#include "foundation/containers/zo_hash.h"
#include "foundation/containers/zo_persistent_hash.h"
#include "foundation/sys/zo_thread.h"
#include "foundation/sys/zo_time.h"
#include "logdb/bv_log_db_day.h"
#include "logdb/zo_log_db.h"
#include "mechs/zo_stat.h"
#include "net/bv_event_timer.h"
#include "net/bv_io_sched.h"

enum : uint32_t {
    LOGRECORDERPATTERN = 0x20030527,
    LOG_RECORDER_TICK_USECS = 500000,
    // The timer thread wakes this often and runs its timers every sixth time.
    LOG_RECORDER_TIMER_SLEEP_USECS = 100000,
    LOG_RECORDER_TIMER_SLEEPS_PER_PASS = 6,
};

// Published for the log producers; the recorder itself does not read it.
extern uint32_t maxLogsPerMsg;

// Request flags written by the 500 ms timer only (0, then 1 and 2 in turn)
// and the reader thread's copies of the values it last acted on.
extern std::atomic<uint32_t> logRecorderRolloverFlag;
extern std::atomic<uint32_t> logRecorderFlushFlag;
extern std::atomic<uint32_t> logRecorderRolloverFlagLastRead;
extern std::atomic<uint32_t> logRecorderFlushFlagLastRead;

// The process-wide state built by logRecorderStartup.
struct LogRecorderTables {
    ZoHash *kxpLogMsgHash;       // chunk key (12 bytes) -> reassembly entry
    bbHash *firstHash;           // correlation, only when enabled
    bbHash *secondHash;
    std::atomic<uint32_t> firstHashBusy;
    std::atomic<uint32_t> secondHashBusy;
    std::atomic<uint32_t> correlationToggle;
    bbHash *deviceTable;         // "recorder_DeviceTable"
    bbHash *policyTable;         // "recorder_PolicyTable"
    bbHash *policyTableLimited;  // "recorder_PolicyTable_limited"
    bbHash *tpxPolicyTable;      // "recorder_tpxPolicyTable"
    // Devices and TPX names whose query found no answer, and until when
    // they are not asked again (not part of the persistent design: a
    // silent database manager must not stall every record).
    bbHash *tpxRetryTable;
    std::atomic<uint32_t> correlationFlag;
    std::atomic<uint32_t> bypassFlag;
};
extern LogRecorderTables logRecorderTables;

struct recorderTimerRecord {
    BvEventTimerGroup *group;
    BvQuitMask quitMask; // the group's quit mask; nothing reads it
    BvEventTimer *timer;
};

struct DDLogRecorder {
    uint32_t pattern;
    uint32_t state;
    uint16_t tag;
    uint32_t timerArg;
    BvIOSched *sched;
    // Written by the timer thread, read by the reader thread.
    std::atomic<uint32_t> timeReceived;
    // Written by the reader thread, read by the timer thread.
    std::atomic<uint32_t> rolloverTime;
    ZoLogDb *logDb;
    ZoDayId dayId;
    BvLogDbDay *day;
    zoPersistentHash *lastTimeGenForDevice;
    ZoStatistic logsSinceFlush;
    ZoStatistic lastLogRecordId;
    ZoStatistic logsReceived;
    ZoStatistic recentLogsReceived;
    ZoStatistic unrepairedLogs;
    ZoStatistic logReceiveRate;
    BvEventTimer *rateTimer;
    uint32_t rateLastCount;
    uint32_t rateLastTime;
    recorderTimerRecord *timers;
    ZoThread *timerThread;
};

int logRecorderStartup(void);
int logRecorderShutdown(void);

DDLogRecorder *DDLogRecorderConstruct(uint16_t tag, BvIOSched *sched, uint32_t timerArg);
void DDLogRecorderDestruct(DDLogRecorder *recorder);
ZoLogDb *DDLogRecorderLogDb(DDLogRecorder *recorder);
uint32_t DDLogRecorderLastTimeAppended(DDLogRecorder *recorder);
// The process's recorder, or NULL.
DDLogRecorder *logRecorderProcessRecorder(void);

int initLogRecorderTimers(void);
int logRecordeTimerGroupProcessingDestructThread(void);
void logRecorderTimerGroupProcessTimers(ZoThread *thread, void *record);
void logRecorderTimersCallback(void *recorder, uint32_t arg);
void logRecorderRateCallback(void *recorder, uint32_t arg);
// 1 while the timer thread's body runs.
uint32_t logRecorderTimerThreadRunning(void);

// Advances the counters every appended record moves; withRate also the
// receive rate (records of DDrecordLog and of the syslog path).
void logRecorderCountAppended(DDLogRecorder *recorder, int withRate);
uint32_t logRecorderStatValue(const ZoStatistic *stat);
// A decimal number of 32 bits: digits only, no sign, no overflow.
bool logRecorderParseDecimal(const char *text, uint32_t *value);

// The recorder's clock in seconds (UTC); injectable for tests (NULL
// restores the system's).
using LogRecorderClockFn = uint32_t (*)(void);
void logRecorderSetClock(LogRecorderClockFn clock);
uint32_t logRecorderNow(void);

// Where the recorder finds devSvr.cfg and var/logs; the process's base
// directory unless set (tests).
void logRecorderSetBaseDir(const char *dir);
const char *logRecorderBaseDir(void);

// The day the recorder appends to, or 0 without a recorder. Until the
// reader thread rolls over (up to a timer tick after midnight UTC) this is
// still yesterday, whose buffered records are not yet all on disk. Any
// thread may ask.
ZoDayId logRecorderLiveDayId(void);

// A log manager job claims each day before it takes it apart (archives,
// purges or deletes it) and releases it after. No claim is given for the
// day the recorder records to, nor for a past day it is writing a log of
// DDrecordLog into, nor for the day it is rolling over to; such a log of a
// claimed day is refused meanwhile, and a rollover onto a claimed day waits
// for the next tick. Any thread may claim; claims of jobs do not exclude
// each other.
bool logRecorderClaimDayForJob(ZoDayId day);
void logRecorderReleaseDayForJob(ZoDayId day);
// The recorder's side: the other day a log is written into, or the day the
// recorder rolls over to until it is live, for the while; false (nothing
// taken) when a job holds it; 0 gives it back.
bool logRecorderTakeOtherDay(ZoDayId day);
