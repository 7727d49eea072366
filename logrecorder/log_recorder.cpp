/*
 * Starts and stops the process-wide tables behind log recording, and builds and tears down the
 * single recorder object that appends logs to the current day. Start-up reads the configuration
 * first, because it decides which tables exist, and installs the device daemon sink last.
 * Constructing a recorder publishes it in an atomic slot, opens the log database and the day, then
 * starts a timer thread. That thread never writes logs itself: its tick changes request flags for
 * flushes and rollovers, which the reader thread compares with its own copies. A mutex-guarded
 * list of claimed days keeps log manager jobs and the recorder off the same day.
 */
#include "logrecorder/log_recorder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/hash32.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/process_frame.h"
#include "foundation/sys/process_state.h"
#include "logdb/bv_log_db_append.h"
#include "logrecorder/device_daemon_sink.h"
#include "logrecorder/log_modules.h"
#include "logrecorder/log_recorder_handler.h"
#include "logrecorder/log_ring.h"
#include "logrecorder/policy_repo.h"
#include "mechs/property_file.h"

#define LR_TRACE(level, ...) ZO_TRACE(logRecorderLinkSupport_level, level, __VA_ARGS__)

uint32_t maxLogsPerMsg = 63;
std::atomic<uint32_t> logRecorderRolloverFlag{0};
std::atomic<uint32_t> logRecorderFlushFlag{0};
std::atomic<uint32_t> logRecorderRolloverFlagLastRead{0};
std::atomic<uint32_t> logRecorderFlushFlagLastRead{0};
LogRecorderTables logRecorderTables{};

namespace {

// Filled by compare-exchange in DDLogRecorderConstruct and emptied in DDLogRecorderDestruct; the
// timer functions and logRecorderLiveDayId find the recorder through it.
std::atomic<DDLogRecorder *> processRecorder{nullptr};
// Counts only ticks that fall before the rollover time; logRecorderTimersCallback looks at
// flushing on every fourth of them.
std::atomic<uint32_t> tickCounter{0};
// The writer's flush count at the last flush check. An unchanged count at the next check means
// that nothing has been flushed in between.
std::atomic<uint32_t> lastFlushCountSeen{0};
std::atomic<uint32_t> timerThreadRunning{0};
std::atomic<LogRecorderClockFn> clockFn{nullptr};
std::string baseDirOverride;

// The order must match the stats arrays in attachStats, which pairs name and statistic by index
// and treats index 5 as the rate.
const char *const statNames[] = {"logsSinceFlush", "lastLogRecordId",    "logsReceived",
                                 "recentLogsReceived", "unrepairedLogs", "logReceiveRate"};

uint32_t tableHash(const void *key, uint32_t keyLength)
{
    return zoHash32(key, keyLength);
}

// On failure the pointer is left null, so freeTable can later be called on it like on a table that
// was never built.
int makeTable(bbHash **table, const char *name, uint32_t size)
{
    if (bbHashConstruct(table, name, size) != BB_HASH_STATUS_NO_ERRORS || *table == nullptr) {
        *table = nullptr;
        LR_TRACE(ZO_PRINTER_ERROR, "bbHashConstruct failed!\n");
        return ZO_FAILURE;
    }
    bbHashOverrideHashFunc(*table, tableHash);
    return ZO_SUCCESS;
}

// Accepts a table that was never built and nulls the pointer afterwards, which lets
// logRecorderShutdown clean up after a start-up that stopped halfway.
void freeTable(bbHash **table)
{
    if (*table != nullptr) {
        bbHashDestruct(*table, bbDelFunc, nullptr);
        *table = nullptr;
    }
}

// An unsigned decimal devSvr.cfg value; false when missing or not a number.
bool readFlag(ZoPropertyFile *file, const char *key, uint32_t *value)
{
    return file != nullptr && logRecorderParseDecimal(zoPropertyFileGet(file, key), value);
}

// A file that cannot be opened does not stop start-up. Correlation then becomes 0, while the
// bypass flag and the ring writer's uid are changed only when their keys hold a valid number.
void readConfiguration(void)
{
    char path[1024];
    snprintf(path, sizeof path, "%s/var/devSvr.cfg", logRecorderBaseDir());
    ZoPropertyFile *file = nullptr;
    if (zoPropertyFileFullyQualifiedOpen(path, &file) != 0 || file == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed on zoPropertyFileFullyQualifiedOpen(%s)\n", path);
        file = nullptr;
    }
    uint32_t v = 0;
    if (!readFlag(file, "devSvrManager.qyv_correlation_enabled", &v)) {
        LR_TRACE(ZO_PRINTER_NOTICE, "%s flag is not set, the qyv correlation feature is not on\n",
                 "devSvrManager.qyv_correlation_enabled");
        v = 0;
    }
    logRecorderTables.correlationFlag = v;
    LR_TRACE(ZO_PRINTER_NOTICE, "qyv_correlation_flag is %d\n", static_cast<int>(v));
    if (readFlag(file, "devSvrManager.bypass_policylookup_enabled", &v)) {
        logRecorderTables.bypassFlag = v;
        LR_TRACE(ZO_PRINTER_NOTICE, "bypass_policylookup_flag is %d\n", static_cast<int>(v));
    }
    // The writing process of the ring may run under a user of its own.
    if (readFlag(file, "devSvrManager.log_ring_writer_uid", &v)) {
        // Has to be known before logRecorderStartup sets up the shared-memory ring, which it does
        // after this function returns.
        logRecorderSetRingWriterUid(static_cast<uid_t>(v));
    }
    if (file != nullptr) {
        zoPropertyFileDestruct(file);
    }
}

uint32_t systemClock(void)
{
    return static_cast<uint32_t>(time(nullptr));
}

// Wall-clock time in microseconds: 2 s and 5 us give 2000005. The timer group is created with this
// clock and processed with it, so both must keep using the same one.
BvEventTime nowUsecs(void)
{
    struct timeval tv{};
    zoGetTimeOfDay(&tv);
    return static_cast<BvEventTime>(tv.tv_sec) * 1000000u + static_cast<BvEventTime>(tv.tv_usec);
}

// 0 and 2 become 1, 1 becomes 2: every toggle differs from the value the
// reader last saw.
void toggle(std::atomic<uint32_t> &flag)
{
    // The load and the store are two separate steps, which is enough only because the timer
    // callback is the sole caller.
    flag.store(flag.load() == 1 ? 2 : 1);
}

// Without a statistics node the recorder still works: the statistics stay unattached, and
// detachStats passes over those whose node is null.
void attachStats(DDLogRecorder *r)
{
    ZoStatNode *node = zoStatisticMkPath(nullptr, "log.recorder");
    if (node == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "Cannot setup log recorder statistics\n");
        return;
    }
    ZoStatistic *stats[] = {&r->logsSinceFlush,     &r->lastLogRecordId, &r->logsReceived,
                            &r->recentLogsReceived, &r->unrepairedLogs,  &r->logReceiveRate};
    for (size_t i = 0; i < 6; i++) {
        zoStatisticAttach(node, zoStatParent, statNames[i], 0, 0, i == 5 ? zoStatRate : zoStatCounter,
                          stats[i]);
    }
}

// The statistics are members of the recorder, so they must leave the statistics tree before the
// recorder's memory is freed.
void detachStats(DDLogRecorder *r)
{
    ZoStatistic *stats[] = {&r->logsSinceFlush,     &r->lastLogRecordId, &r->logsReceived,
                            &r->recentLogsReceived, &r->unrepairedLogs,  &r->logReceiveRate};
    for (ZoStatistic *s : stats) {
        if (s->node.load() != nullptr) {
            zoStatisticDetach(s);
        }
    }
}

void threadBody(ZoThread *thread, void *record)
{
    logRecorderTimerGroupProcessTimers(thread, record);
}

} // namespace

// ---- clock and places ----

void logRecorderSetClock(LogRecorderClockFn clock)
{
    clockFn.store(clock);
}

uint32_t logRecorderNow(void)
{
    // Loaded once into a local, so that a concurrent reset to null cannot fall between the test
    // and the call.
    LogRecorderClockFn fn = clockFn.load();
    return fn != nullptr ? fn() : systemClock();
}

void logRecorderSetBaseDir(const char *dir)
{
    // The text is copied into the string, so the caller's buffer need not live on. Pointers handed
    // out earlier by logRecorderBaseDir may become invalid here.
    baseDirOverride = dir != nullptr ? dir : "";
}

const char *logRecorderBaseDir(void)
{
    // An override wins over the process's base directory, and the current directory is the last
    // resort.
    if (!baseDirOverride.empty()) {
        return baseDirOverride.c_str();
    }
    const char *dir = zoGetBaseDir();
    return dir != nullptr ? dir : ".";
}

DDLogRecorder *logRecorderProcessRecorder(void)
{
    return processRecorder.load();
}

// Writes the value only on success, so a caller's default survives a refusal. "007" gives 7, while
// "-1", "12a" and an empty or null text are refused.
bool logRecorderParseDecimal(const char *text, uint32_t *value)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    uint64_t v = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint32_t>(*p - '0');
        // Tested after each digit, so v is at most 4294967295 before the next step and the 64-bit
        // product cannot overflow. "4294967296" passes nine digits and is refused at the tenth.
        if (v > 0xFFFFFFFFu) {
            return false;
        }
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

uint32_t logRecorderStatValue(const ZoStatistic *stat)
{
    return zoStatisticGetValue(stat, 0);
}

// Each counter moves only while its statistic is enabled. lastLogRecordId and unrepairedLogs are
// not touched here.
void logRecorderCountAppended(DDLogRecorder *r, int withRate)
{
    ZoStatistic *stats[] = {&r->logsSinceFlush, &r->logsReceived, &r->recentLogsReceived};
    for (ZoStatistic *s : stats) {
        if (zoStatisticEnabled(s)) {
            zoStatisticAdd(s, 1);
        }
    }
    if (withRate && zoStatisticEnabled(&r->logReceiveRate)) {
        zoStatisticAdd(&r->logReceiveRate, 1);
    }
}

// ---- module start-up ----

int logRecorderStartup(void)
{
    LogRecorderTables &t = logRecorderTables;
    t.kxpLogMsgHash = zoHashConstruct("kxpLogMsgHash", 2, 12);
    if (t.kxpLogMsgHash == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "zoHashConstruct(\"kxpLogMsgHash\") failed\n");
        return ZO_FAILURE;
    }
    // Must precede the table set-up, since the correlation flag read here decides whether the
    // first and second hash are built at all.
    readConfiguration();
    if (t.correlationFlag.load() != 0) {
        if (makeTable(&t.firstHash, "FirstHash", 1000) != ZO_SUCCESS ||
            makeTable(&t.secondHash, "SecondHash", 1000) != ZO_SUCCESS) {
            // Shutdown doubles as the clean-up for a partial start-up: it skips whatever is still
            // null.
            logRecorderShutdown();
            return ZO_FAILURE;
        }
        t.firstHashBusy = 0;
        t.secondHashBusy = 0;
        t.correlationToggle = 0;
    }
    // The chain stops at the first table that fails; shutdown then frees the ones built before it.
    if (makeTable(&t.deviceTable, "recorder_DeviceTable", 1000) != ZO_SUCCESS ||
        makeTable(&t.policyTable, "recorder_PolicyTable", 5000) != ZO_SUCCESS ||
        makeTable(&t.policyTableLimited, "recorder_PolicyTable_limited", 5000) != ZO_SUCCESS ||
        makeTable(&t.tpxPolicyTable, "recorder_tpxPolicyTable", 1000) != ZO_SUCCESS ||
        makeTable(&t.tpxRetryTable, "recorder_tpxRetryTable", 100) != ZO_SUCCESS) {
        logRecorderShutdown();
        return ZO_FAILURE;
    }
    if (policyRepositoryConstruct() != ZO_SUCCESS) {
        LR_TRACE(ZO_PRINTER_ERROR, "policyRepositoryConstruct failed!\n");
        logRecorderShutdown();
        return ZO_FAILURE;
    }
    // A missing ring is only logged, and start-up still succeeds without it.
    if (logRecorderSetupSharedMem() != ZO_SUCCESS) {
        LR_TRACE(ZO_PRINTER_ERROR, "PPPPP logRecorderSetupSharedMem failed!\n");
    }
    // From here on the device daemon's broker hands its logs, connection
    // events and parser removals to this recorder.
    logRecorderInstallDeviceDaemonSink();
    return ZO_SUCCESS;
}

int logRecorderShutdown(void)
{
    // The sink goes first, so that the device daemon's broker stops handing over logs before the
    // tables they need are freed.
    logRecorderRemoveDeviceDaemonSink();
    LogRecorderTables &t = logRecorderTables;
    if (t.kxpLogMsgHash != nullptr) {
        zoHashDestruct(t.kxpLogMsgHash, kxpLogMsgEntryRelease, nullptr);
        t.kxpLogMsgHash = nullptr;
    }
    freeTable(&t.deviceTable);
    freeTable(&t.policyTable);
    freeTable(&t.policyTableLimited);
    freeTable(&t.tpxPolicyTable);
    freeTable(&t.tpxRetryTable);
    freeTable(&t.firstHash);
    freeTable(&t.secondHash);
    if (policyRepository != nullptr) {
        policyRepositoryDestruct(policyRepository);
    }
    logRecorderReleaseSharedMem();
    // Both flags are cleared because a later start-up leaves the bypass flag as it stands when its
    // key is missing.
    t.correlationFlag = 0;
    t.bypassFlag = 0;
    return ZO_SUCCESS;
}

// ---- the recorder object ----

DDLogRecorder *DDLogRecorderConstruct(uint16_t tag, BvIOSched *sched, uint32_t timerArg)
{
    // An early way out that spares the allocation; the compare-exchange below is what really
    // decides.
    if (processRecorder.load() != nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "DDLogRecorderConstruct: a log recorder exists already\n");
        return nullptr;
    }
    auto *r = static_cast<DDLogRecorder *>(bvCalloc(1, sizeof(DDLogRecorder)));
    if (r == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR,
                 "DDLogRecorderConstruct: unable to create logRecorder struct, zoCalloc returned 0 \n");
        return nullptr;
    }
    // If two threads construct at once, only one finds the slot empty; the other frees its own
    // allocation and returns null. The slot must be filled before initLogRecorderTimers, which
    // takes the recorder from it.
    DDLogRecorder *expected = nullptr;
    if (!processRecorder.compare_exchange_strong(expected, r)) {
        bvFree(r);
        LR_TRACE(ZO_PRINTER_ERROR, "DDLogRecorderConstruct: a log recorder exists already\n");
        return nullptr;
    }
    r->pattern = LOGRECORDERPATTERN;
    r->state = 0;
    r->tag = tag;
    r->timerArg = timerArg;
    r->sched = sched;
    attachStats(r);
    // The tick count and the writer's flush count seen start afresh with
    // each recorder, as they do with a fresh process.
    tickCounter = 0;
    lastFlushCountSeen = flushCount.load();
    r->rateTimer = nullptr;
    r->rateLastCount = 0;
    // Seeds the time the reader thread uses, which otherwise would stay 0 until the first timer
    // tick.
    r->timeReceived = logRecorderNow();

    char logDir[1024];
    snprintf(logDir, sizeof logDir, "%s/var/logs", logRecorderBaseDir());
    // A fresh installation has no log directory yet.
    if (mkdir(logDir, 0755) != 0 && errno != EEXIST) {
        LR_TRACE(ZO_PRINTER_ERROR, "cannot create %s: %s\n", logDir, strerror(errno));
    }
    // Larger than logDir on purpose: up to 1023 characters of directory, 21 of
    // "/lastTimeGenForDevice" and the terminator make 1045 bytes.
    char path[1100];
    snprintf(path, sizeof path, "%s/lastTimeGenForDevice", logDir);
    if (zoPersistentHashConstruct(&r->lastTimeGenForDevice, path, 1, 1) != 0 ||
        r->lastTimeGenForDevice == nullptr) {
        r->lastTimeGenForDevice = nullptr;
        LR_TRACE(ZO_PRINTER_ERROR, "zoPersistentHashConstruct failed\n");
        // From here on failures go through the destructor, which tests each member for null and
        // also empties the process slot, so that a later construction can succeed.
        DDLogRecorderDestruct(r);
        return nullptr;
    }

    // The rate line is optional: it needs a scheduler to run its timer and a whole, non-zero
    // number of seconds in the environment.
    const char *interval = getenv("LOG_RATE_PRINT_INTERVAL");
    uint32_t secs = 0;
    if (interval != nullptr && *interval != '\0' && sched != nullptr) {
        char *end = nullptr;
        errno = 0;
        const unsigned long v = strtoul(interval, &end, 10);
        // The whole text must be a number, so "10s" leaves the rate line off. errno was cleared
        // because strtoul reports overflow through it, and the sign is tested because strtoul
        // accepts "-5" and wraps it.
        if (*end == '\0' && errno == 0 && v <= 0xFFFFFFFFul && interval[0] != '-') {
            secs = static_cast<uint32_t>(v);
        }
    }
    if (secs != 0) {
        // Set before the timer starts, so the first rate is divided by the time that has really
        // passed. An interval of 10 becomes 10000000 microseconds.
        r->rateLastTime = logRecorderNow();
        r->rateTimer = bvEventTimerStart(bvIOSchedTimerObj(sched),
                                         static_cast<BvEventTime>(secs) * 1000000u,
                                         logRecorderRateCallback, r, timerArg, 1);
    }

    r->logDb = zoLogDbConstruct(logDir);
    if (r->logDb == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "zoLogDbConstruct(%s) failed\n", logDir);
        DDLogRecorderDestruct(r);
        return nullptr;
    }
    if (logRecorderSetupDayForAppend(r) != ZO_SUCCESS) {
        LR_TRACE(ZO_PRINTER_ERROR, "Cannot setup log receiver to receive logs, (file permissions)\n");
        DDLogRecorderDestruct(r);
        return nullptr;
    }
    // Attached only after the day is set up for appending, because from now on syslog messages may
    // arrive.
    attachRecorderCallback(recordHviMsg);
    if (initLogRecorderTimers() != ZO_SUCCESS) {
        LR_TRACE(ZO_PRINTER_ERROR, "initLogRecorderTimers failed \n");
        DDLogRecorderDestruct(r);
        return nullptr;
    }
    return r;
}

void DDLogRecorderDestruct(DDLogRecorder *r)
{
    LR_TRACE(ZO_PRINTER_DEBUG, "Destructing logRecorder\n");
    if (r == nullptr) {
        return;
    }
    // The timer thread is stopped before anything else is released, since its callback works on
    // the recorder. The function finds the recorder through the process slot, so the slot must
    // still be filled here.
    logRecordeTimerGroupProcessingDestructThread();
    detachRecorderCallback(recordHviMsg);
    if (r->rateTimer != nullptr) {
        bvEventTimerDestruct(r->rateTimer);
        r->rateTimer = nullptr;
    }
    if (r->day != nullptr) {
        // Flushed separately before the day is shut down, so that records that could not be
        // written are reported with their number. The day is closed before the database it belongs
        // to.
        if (bvLogDbDayAppendFlush(r->day) != 0) {
            LR_TRACE(ZO_PRINTER_ERROR, "Destructing logRecorder: %u recorded logs of day %d could not be written\n",
                     static_cast<unsigned>(bvLogDbWriterHeldRecords()), static_cast<int>(r->dayId));
        }
        bvLogDbShutdownAppendBuffered(r->day);
        r->day = nullptr;
    }
    if (r->logDb != nullptr) {
        zoLogDbDestruct(r->logDb);
        r->logDb = nullptr;
    }
    if (r->lastTimeGenForDevice != nullptr) {
        zoPersistentHashDestruct(r->lastTimeGenForDevice);
        r->lastTimeGenForDevice = nullptr;
    }
    detachStats(r);
    r->pattern = 0;
    // Empties the slot only if it still holds this recorder.
    DDLogRecorder *expected = r;
    processRecorder.compare_exchange_strong(expected, nullptr);
    bvFree(r);
}

ZoLogDb *DDLogRecorderLogDb(DDLogRecorder *recorder)
{
    return recorder != nullptr ? recorder->logDb : nullptr;
}

uint32_t DDLogRecorderLastTimeAppended(DDLogRecorder *)
{
    // The argument is ignored: the time comes from the day writer, whichever recorder is passed.
    return bvLogDbDayLastTimeAppended();
}

// ---- timers ----

int initLogRecorderTimers(void)
{
    DDLogRecorder *r = processRecorder.load();
    if (r == nullptr) {
        return ZO_FAILURE;
    }
    auto *rec = static_cast<recorderTimerRecord *>(bvCalloc(1, sizeof(recorderTimerRecord)));
    if (rec == nullptr) {
        return ZO_FAILURE;
    }
    // The group is given the address of quitMask inside the record, so the record has to outlive
    // the group.
    rec->group = bvEventTimerGroupConstruct(&rec->quitMask, 0, nowUsecs());
    if (rec->group == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "bvEventTimerGroupConstruct FAILED\n");
        bvFree(rec);
        return ZO_FAILURE;
    }
    rec->timer = bvEventTimerStart(rec->group, LOG_RECORDER_TICK_USECS, logRecorderTimersCallback, r,
                                   r->timerArg, 1);
    if (rec->timer == nullptr) {
        bvEventTimerGroupDestruct(rec->group);
        bvFree(rec);
        return ZO_FAILURE;
    }
    // From this point the recorder owns the record. Earlier failures free it here, while a failed
    // thread start leaves it to logRecordeTimerGroupProcessingDestructThread.
    r->timers = rec;
    r->timerThread =
        zoThreadConstruct(threadBody, rec, "LogRecoderTimerGroupProcessingThread", nullptr);
    if (r->timerThread == nullptr) {
        return ZO_FAILURE; // the destructor frees the record
    }
    return ZO_SUCCESS;
}

void logRecorderTimerGroupProcessTimers(ZoThread *thread, void *record)
{
    auto *rec = static_cast<recorderTimerRecord *>(record);
    timerThreadRunning = 1;
    uint32_t sleeps = 0;
    // Short sleeps let a stop request be noticed after about 100 ms, while timers are processed
    // only every sixth wake, about 600 ms apart. The second alive test keeps a pass from starting
    // once a stop was asked for during the sleep.
    while (zoProcessIsAlive() && zoThreadIsAlive(thread) == 1) {
        zoSleep(LOG_RECORDER_TIMER_SLEEP_USECS);
        if (++sleeps % LOG_RECORDER_TIMER_SLEEPS_PER_PASS == 0 && zoThreadIsAlive(thread) == 1) {
            bvEventTimerGroupProcessTimers(rec->group, nowUsecs());
        }
    }
    // Cleared last, when the body no longer touches the record; the stopping thread polls this
    // before freeing it.
    timerThreadRunning = 0;
}

uint32_t logRecorderTimerThreadRunning(void)
{
    return timerThreadRunning.load();
}

int logRecordeTimerGroupProcessingDestructThread(void)
{
    DDLogRecorder *r = processRecorder.load();
    if (r == nullptr) {
        return ZO_FAILURE;
    }
    if (r->timerThread != nullptr) {
        zoThreadDestruct(r->timerThread);
        // The thread's body uses the timer group, so its release waits for the running flag to
        // drop.
        while (timerThreadRunning.load() != 0) {
            zoSleep(200000);
        }
    }
    r->timerThread = nullptr;
    if (r->timers != nullptr) {
        // Timer, group, record is the required order: the timer runs in the group, and the group
        // was given an address inside the record.
        if (r->timers->timer != nullptr) {
            bvEventTimerDestruct(r->timers->timer);
        }
        if (r->timers->group != nullptr) {
            bvEventTimerGroupDestruct(r->timers->group);
        }
        bvFree(r->timers);
        r->timers = nullptr;
    }
    return ZO_SUCCESS;
}

// Runs on the timer thread and only raises requests. Before the rollover time it may ask for a
// flush; from that time on it asks for a rollover at every tick, until the reader thread has moved
// rolloverTime ahead.
void logRecorderTimersCallback(void *recorder, uint32_t)
{
    auto *r = static_cast<DDLogRecorder *>(recorder);
    if (r == nullptr) {
        return;
    }
    const uint32_t now = logRecorderNow();
    r->timeReceived = now;
    if (now < r->rolloverTime.load()) {
        const uint32_t tick = tickCounter.load();
        // A flush is requested only if logs are pending and the writer has not flushed since the
        // last check. With a count of 7 seen at tick 4, a 7 at tick 8 raises the request, while an
        // 8 just becomes the new value to compare with.
        if (tick % 4 == 0 && logsPendingFlush.load() != 0) {
            const uint32_t count = flushCount.load();
            if (count == lastFlushCountSeen.load()) {
                toggle(logRecorderFlushFlag);
            }
            lastFlushCountSeen = count;
        }
        tickCounter = tick + 1;
    } else {
        toggle(logRecorderRolloverFlag);
    }
    // Reset at every tick, so this statistic covers only the logs received since the previous one.
    zoStatisticSetValue(&r->recentLogsReceived, 0, 0);
}

void logRecorderRateCallback(void *recorder, uint32_t)
{
    auto *r = static_cast<DDLogRecorder *>(recorder);
    if (r == nullptr) {
        return;
    }
    const uint32_t now = logRecorderNow();
    const uint32_t received = logRecorderStatValue(&r->logsReceived);
    // Two lines within one second have no rate to show.
    if (now == r->rateLastTime) {
        // Leaving also avoids a division by zero. Time and count stay as they were, so the next
        // line covers the whole span.
        return;
    }
    // 5000 logs received after 2000, 10 seconds later, give 300 per second. The unsigned
    // difference stays right when the counter wraps once, and the integer division drops
    // fractions: 9 logs in 10 seconds show as 0.
    const uint32_t rate = (received - r->rateLastCount) / (now - r->rateLastTime);
    r->rateLastTime = now;
    LR_TRACE(ZO_PRINTER_NOTICE, "Incoming Log Rate = %d logs/sec\n", static_cast<int>(rate));
    r->rateLastCount = received;
}

// ---- the day being recorded, for the log manager's jobs ----

ZoDayId logRecorderLiveDayId(void)
{
    // dayId is a plain field shared between threads, so it is read below through an atomic
    // reference. No lock is taken, which lets logRecorderClaimDayForJob call this while holding
    // dayClaimsLock.
    DDLogRecorder *r = processRecorder.load();
    if (r == nullptr) {
        return 0;
    }
    // Only the reader thread moves the day id, at a rollover and only once
    // the old day's last buffered records are flushed and the day closed.
    return std::atomic_ref<ZoDayId>(r->dayId).load(std::memory_order_acquire);
}

// ---- days the log manager's jobs take apart ----

namespace {

// Held only to look at and change the two below, never across a job or a
// write.
std::mutex dayClaimsLock;
std::vector<ZoDayId> jobDays; // one entry per claim
ZoDayId otherDay = 0;         // the recorder's, besides its live day

} // namespace

// The tests and the new entry happen under one lock, so the recorder cannot take the same day in
// between. Day 0 is refused because it stands for no day.
bool logRecorderClaimDayForJob(ZoDayId day)
{
    std::lock_guard<std::mutex> guard(dayClaimsLock);
    if (day == 0 || day == logRecorderLiveDayId() || day == otherDay) {
        return false;
    }
    jobDays.push_back(day);
    return true;
}

// Removes a single entry: a day claimed by two jobs stays closed to the recorder until both have
// released it. Releasing a day that is not claimed does nothing.
void logRecorderReleaseDayForJob(ZoDayId day)
{
    std::lock_guard<std::mutex> guard(dayClaimsLock);
    for (auto it = jobDays.begin(); it != jobDays.end(); ++it) {
        if (*it == day) {
            jobDays.erase(it);
            return;
        }
    }
}

// There is one slot, so taking a day replaces the one held before, while a refusal leaves the slot
// unchanged. In a rollover, give the day back only after dayId holds it, or a job could claim it
// in the gap.
bool logRecorderTakeOtherDay(ZoDayId day)
{
    std::lock_guard<std::mutex> guard(dayClaimsLock);
    for (ZoDayId claimed : jobDays) {
        if (day != 0 && claimed == day) {
            return false;
        }
    }
    otherDay = day;
    return true;
}
