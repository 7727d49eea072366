/*
 * Turns log records from the queues and from direct callers into entries of the one day the writer
 * holds open. Batch walks cut a message into length-checked records, repairAndRecordBvLog
 * completes and appends them, and DDrecordLog takes logs that are already decoded. They share
 * r->day, r->dayId and r->rolloverTime: logRecorderSetupDayForAppend must have opened a day before
 * anything can be appended, and a rolloverTime of 0 asks for it to be called again. The device
 * table links the sources, since the families that db items bring are used to fill in records that
 * lack one.
 */
#include "logrecorder/log_recorder_handler.h"

#include <atomic>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "logdb/bv_log_db_append.h"
#include "logdb/bv_log_to_str.h"
#include "logrecorder/log_ring.h"
#include "logrecorder/policy_repo.h"

#define LR_TRACE(level, ...) ZO_TRACE(logRecorderLinkSupport_level, level, __VA_ARGS__)

namespace {

// Puts the first byte highest, so the result depends neither on the host's byte order nor on
// alignment: 00 00 01 02 gives 258. The caller must have checked that four bytes are there.
uint32_t loadBe32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Only reads the counter, so it stays true for repeated calls until the counter moves on. It is
// also true at 0, before anything has been received.
bool everyTenThousand(DDLogRecorder *r)
{
    return logRecorderStatValue(&r->logsReceived) % 10000 == 0;
}

// The writer's day is let go only once every record answered as recorded
// on it is on disk: while a flush fails, the day stays open with its
// records held, and the caller tries again later.
int closeDay(DDLogRecorder *r)
{
    // No open day counts as closed, so a caller can go straight on to opening another one.
    if (r->day == nullptr) {
        return ZO_SUCCESS;
    }
    // The flush comes before the shutdown because its failure must leave r->day usable; after the
    // shutdown there would be no open day left to retry on.
    if (bvLogDbDayAppendFlush(r->day) != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "Day %d stays open: %u recorded logs are not on disk yet\n",
                 static_cast<int>(r->dayId), static_cast<unsigned>(bvLogDbWriterHeldRecords()));
        return ZO_FAILURE;
    }
    // The pointer is cleared along with the shutdown, since the append paths test r->day for null
    // to learn whether they may write.
    bvLogDbShutdownAppendBuffered(r->day);
    r->day = nullptr;
    return ZO_SUCCESS;
}

// Opens the day named by r->dayId, so that must be set first, and any previous day must be closed
// because r->day is overwritten. Success reports only what the setup call answered;
// logRecorderSetupDayForAppend tests the pointer as well.
int openDay(DDLogRecorder *r)
{
    BvLogDbDay *day = nullptr;
    if (bvLogDbSetupAppendBuffered(r->logDb, r->dayId, &day) != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "Cannot setup day for append\n");
        r->day = nullptr;
        return ZO_FAILURE;
    }
    r->day = day;
    return ZO_SUCCESS;
}

// Carries the recorder through the walk's untyped user pointer. There is no source here, so these
// records keep the domain id they bring.
struct QrmWalk {
    DDLogRecorder *recorder;
};

// A record that fails is only traced and success is answered, so one bad record does not cost the
// rest of its batch.
int recordQrm(uint8_t *record, uint32_t length, void *user)
{
    auto *w = static_cast<QrmWalk *>(user);
    if (repairAndRecordBvLog(w->recorder, nullptr, record, length) != ZO_SUCCESS) {
        LR_TRACE(ZO_PRINTER_ERROR, "MMMM logRecorderPlugQRMLogData Failed to record an QRM Logs!\n");
    }
    return ZO_SUCCESS;
}

// As QrmWalk, with the identity of the sending device added. Both pointers are borrowed and need
// to live only as long as the walk.
struct DbWalk {
    DDLogRecorder *recorder;
    const LogRecorderSource *source;
};

// Unlike recordQrm this passes the failure on, which makes logRecorderWalkDbBatch stop at the
// record.
int recordDb(uint8_t *record, uint32_t length, void *user)
{
    auto *w = static_cast<DbWalk *>(user);
    if (repairAndRecordBvLog(w->recorder, w->source, record, length) != ZO_SUCCESS) {
        LR_TRACE(ZO_PRINTER_ERROR, "MMMM devDaemonLogMsgHandler Failed to decode and record  logRecord\n");
        return ZO_FAILURE;
    }
    return ZO_SUCCESS;
}

// Takes the address of the owner's pointer so that it can clear it; a second call then does
// nothing.
void releaseItemBuffer(PlugBuff **data)
{
    if (*data != nullptr) {
        // The release is handed the PlugBuff itself, so it has to come before the structure is
        // freed.
        netPlugReleaseBuff(*data);
        bvFree(*data);
        *data = nullptr;
    }
}

} // namespace

// ---- the open day ----

int logRecorderSetupDayForAppend(DDLogRecorder *r)
{
    // 0 while a rollover or an open that failed is asked for again at
    // every tick.
    const bool askedAgain = r->rolloverTime.load() == 0 && r->dayId != 0;
    // The clock is read once and both days are derived from it, so midnight cannot fall between
    // working out the next day and working out today.
    const uint32_t now = logRecorderNow();
    ZoDayId next = zoDayGetDayIdFromTimeGm(now);
    if (zoDayGetNextDayId(&next) != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "rolloverTime has incorrect day!");
    }
    // Set to the coming midnight UTC: a call at 15:00 puts it nine hours ahead. The failing paths
    // below put it back to 0, which also makes askedAgain true at the next call.
    r->rolloverTime = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(next));
    const ZoDayId today = zoDayGetDayIdFromTimeGm(now);
    if (today != r->dayId) {
        // The new day may exist already (a clock that ran ahead, a
        // retrieved archive, or an earlier day after the clock stepped
        // back) and a log manager job may be taking it apart. It is held
        // for the recorder from here until it is the live day, so that no
        // job claims it in between; while a job holds it, recording stays
        // on the old day and the timer's next tick asks again.
        if (!logRecorderTakeOtherDay(today)) {
            // Said when the rollover first finds the day held, not at each
            // tick while the job goes on.
            if (!askedAgain) {
                LR_TRACE(ZO_PRINTER_WARN, "Day %d is being archived or purged: recording stays on day %d\n",
                         static_cast<int>(today), static_cast<int>(r->dayId));
            }
            r->rolloverTime = 0;
            // No flush is asked for until the rollover is done.
            if (r->day != nullptr && logsPendingFlush.load() != 0 && bvLogDbDayAppendFlush(r->day) != 0) {
                LR_TRACE(ZO_PRINTER_ERROR, "Day %d stays open: %u recorded logs are not on disk yet\n",
                         static_cast<int>(r->dayId), static_cast<unsigned>(bvLogDbWriterHeldRecords()));
            }
            return ZO_FAILURE;
        }
        // No day is open at the first call or after an earlier open failed; there is then nothing
        // to flush or close.
        if (r->day != nullptr) {
            if (closeDay(r) != ZO_SUCCESS) {
                // Recording stays on the old day, as in the moment after
                // midnight, until what it holds is written; the timer's
                // next tick asks again.
                logRecorderTakeOtherDay(0);
                r->rolloverTime = 0;
                return ZO_FAILURE;
            }
            // closeDay has just flushed the old day, so the count of logs waiting for a flush
            // starts again for the new one.
            zoStatisticSetValue(&r->logsSinceFlush, 0, 0);
        }
        // The log manager's jobs read it from their own threads. It is the
        // live day before the hold above is let go.
        std::atomic_ref<ZoDayId>(r->dayId).store(today, std::memory_order_release);
        // Passing 0 lets go of the hold. Every path that obtained it must do this before
        // returning, or the day would stay withheld from the log manager's jobs.
        logRecorderTakeOtherDay(0);
    } else if (r->day != nullptr) {
        // Same day and already open: only the rollover time was refreshed. The same day with no
        // day open falls through and is opened again below.
        return ZO_SUCCESS;
    }
    // No day is open at this point and r->dayId is already today. If the open fails, the next call
    // finds the day unchanged and goes directly to this step, without taking the hold again.
    const bool opened = openDay(r) == ZO_SUCCESS;
    if (opened && r->day == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed (somewhere) to setup logdb day for append\n");
    }
    if (r->day == nullptr) {
        // No day is open: the rollover time stays behind us, so that the
        // timer's next tick asks for the day again until it opens.
        r->rolloverTime = 0;
        return ZO_FAILURE;
    }
    return ZO_SUCCESS;
}

// ---- one record ----

int repairAndRecordBvLog(DDLogRecorder *r, const LogRecorderSource *source, uint8_t *buffer,
                         uint32_t length)
{
    if (r == nullptr || buffer == nullptr) {
        return ZO_FAILURE;
    }
    // Decoding works in the caller's buffer, so that buffer must stay valid and writable until the
    // append below has been made.
    BvLog log{};
    const int decoded = bvLogDecode(buffer, length, &log);
    // The level is tested here as well so that the text form of the record is not built for each
    // log while debugging is off.
    if (logRecorderLinkSupport_level.load(std::memory_order_relaxed) >= ZO_PRINTER_DEBUG &&
        decoded == 1) {
        LR_TRACE(ZO_PRINTER_DEBUG, "AAAA log is %s!\n", bvLogToStr(&log));
    }
    if (decoded == -1) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed to decode logRecord\n");
        return ZO_FAILURE;
    }
    // This result is answered as success although nothing is appended. In a db batch such a record
    // therefore counts as taken, and the batch's count still matches.
    if (decoded == -2) {
        return ZO_SUCCESS;
    }
    BvLogCoreData *core = log.coreData;
    if (core == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "log is null after decode!\n");
        return ZO_FAILURE;
    }
    LR_TRACE(ZO_PRINTER_INFO, "repairAndRecordBvLog DeviceFamily in the log=(%d) \n",
             static_cast<int>(bvLogCoreGet(core, BV_LOG_DEVICE_FAMILY_ENUM)));

    const uint32_t deviceRecordId = bvLogCore16(core, BV_LOG_OFF_DEVICE_RECORD_ID);
    uint32_t deviceDomainId = bvLogCoreGet(core, BV_LOG_DEVICE_DOMAIN_ID);
    // Family 0 means the record does not say. Only then is the device table asked; a family the
    // record brings is kept.
    if (bvLogCoreGet(core, BV_LOG_DEVICE_FAMILY_ENUM) == 0) {
        // Must start at 0, because retrieveDeviceFamily leaves it untouched when it finds no entry
        // and the test below relies on that.
        uint32_t family = 0;
        retrieveDeviceFamily(deviceDomainId, deviceRecordId, &family);
        LR_TRACE(ZO_PRINTER_INFO,
                 "repairAndRecordBvLog DeviceFamily got from retrieveDeviceFamily =(%d), deviceDomainId(%d), deviceRecordId(%d)\n",
                 static_cast<int>(family), static_cast<int>(deviceDomainId),
                 static_cast<int>(deviceRecordId));
        if (family != 0) {
            bvLogCoreSet(core, BV_LOG_DEVICE_FAMILY_ENUM, family);
            LR_TRACE(ZO_PRINTER_INFO,
                     "repairAndRecordBvLog changing the log to use the DeviceFamily we got from the hash DeviceFamily =(%d)\n",
                     static_cast<int>(family));
        }
    }
    int ownDomainNonZero = 0;
    // The record's own domain id wins over the source's. With source domain 7, a record with
    // domain 5 keeps 5 and sets the flag to 1; a record with domain 0 gets 7 and the flag stays 0.
    // The flag is taken before the replacement, as the difference can't be seen afterwards.
    if (source != nullptr) {
        ownDomainNonZero = deviceDomainId != 0;
        if (deviceDomainId == 0) {
            deviceDomainId = source->domainId;
        }
    } else if (bvLogCore32(core, BV_LOG_OFF_CATEGORY) == LOG_RECORDER_REGISTER_CATEGORY) {
        // Only records without a source register a device this way. Devices behind a source are
        // registered by the announce message in devDaemonLogMsgHandler.
        logRecorderRegisterDevice(deviceDomainId, deviceRecordId);
    }
    LR_TRACE(ZO_PRINTER_INFO,
             "TR: repairAndRecordBvLog: deviceDomainVer2: %d, ruleDomainId: %d, ruleDomainVer: %d, rulePolicyId: %d, rulebaseEnum: %d, ruleNumber: %d\n",
             static_cast<int>(bvLogCoreGet(core, BV_LOG_DEVICE_DOMAIN_VER2)),
             static_cast<int>(bvLogCoreGet(core, BV_LOG_RULE_DOMAIN_ID)),
             static_cast<int>(bvLogCoreGet(core, BV_LOG_RULE_DOMAIN_VER)),
             static_cast<int>(bvLogCore16(core, BV_LOG_OFF_RULE_POLICY_ID)),
             static_cast<int>(bvLogCoreGet(core, BV_LOG_RULEBASE_ENUM)),
             static_cast<int>(bvLogCore16(core, BV_LOG_OFF_RULE_NUMBER)));
    // The settled domain id is written back before the policy repair, which works on this log and
    // must see the final value.
    bvLogCoreSet(core, BV_LOG_DEVICE_DOMAIN_ID, deviceDomainId);

    repairBvLogPolicy(&log, source != nullptr, ownDomainNonZero);

    // For these records a family that is still unknown after the table lookup falls back to 1. It
    // comes after the lookup so that a family from the table takes precedence.
    if (bvLogCoreGet(core, BV_LOG_APPLI_SERVICE_ENUM) == 1) {
        if (bvLogCoreGet(core, BV_LOG_DEVICE_FAMILY_ENUM) == 0) {
            bvLogCoreSet(core, BV_LOG_DEVICE_FAMILY_ENUM, 1);
            LR_TRACE(ZO_PRINTER_INFO, "repairAndRecordBvLog deviceFamily setting is changed to (%d)\n", 1);
        }
        // Correlation needs a source address and a user name to link. A missing, empty or
        // one-character user string is passed over.
        if (logRecorderTables.correlationFlag.load() != 0 &&
            bvLogCore32(core, BV_LOG_OFF_SRC_ADDR) != 0 && log.userStr != nullptr &&
            strlen(log.userStr) > 1) {
            setTheCorrelationInfo(&log);
        }
    }
    LR_TRACE(ZO_PRINTER_INFO, "TR: repairAndRecordBvLog: ruleBase -- after repair: %d\n",
             static_cast<int>(bvLogCoreGet(core, BV_LOG_RULEBASE_ENUM)));

    // Tested only here, so a registering device is still entered while no day is open; just the
    // log itself is refused.
    if (r->day == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed (somewhere) to setup logdb day for append\n");
        return ZO_FAILURE;
    }
    // Built after all repairs so that it carries the settled fields. It goes to the writer by
    // address, and its recordId is read back only once the append has succeeded.
    BvLogDbLog entry{};
    entry.dayId = r->dayId;
    entry.recordId = 0;
    // The time of reception comes from the recorder, not from the record, so a wrong device clock
    // does not affect it.
    entry.timeReceived = r->timeReceived.load();
    entry.comment = "";
    entry.log = log;
    if (bvLogDbDayAppendLogBuffered(r->day, &entry) != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed to buffer log for append\n");
        return ZO_FAILURE;
    }
    zoStatisticSetValue(&r->lastLogRecordId, 0, entry.recordId);
    logRecorderCountAppended(r, 0);
    if (everyTenThousand(r)) {
        LR_TRACE(ZO_PRINTER_DEBUG, "Recorded Log %d\n",
                 static_cast<int>(logRecorderStatValue(&r->logsReceived)));
    }
    return ZO_SUCCESS;
}

namespace {

// The day writer holds one day at a time: the live day is flushed and
// closed, the log's own day opened for this one log, flushed and closed,
// and the live day opened again, so that live recording stays on its day.
int recordIntoItsOwnDay(DDLogRecorder *r, BvLogDbLog *log)
{
    // A day a log manager job is archiving or purging is not written to:
    // the log would be in neither the archive nor the day.
    if (!logRecorderTakeOtherDay(log->dayId)) {
        LR_TRACE(ZO_PRINTER_ERROR, "Day %d is being archived or purged: log not recorded\n",
                 static_cast<int>(log->dayId));
        // The callers of DDrecordLog get 1 for a recorded log and 0 for one that was not, the
        // reverse of a status code where zero is success.
        return 0;
    }
    // If the live day cannot be flushed it stays open in r->day and live recording goes on; this
    // one log is refused and the hold is given back.
    if (closeDay(r) != ZO_SUCCESS) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed to buffer log for append\n");
        logRecorderTakeOtherDay(0);
        return 0;
    }
    LR_TRACE(ZO_PRINTER_NOTICE, "OPening day %d for appending logs\n", static_cast<int>(log->dayId));
    int result = 0;
    // The other day is kept in a local variable. r->dayId still names the live day and r->day
    // stays null, which is what openDay needs at the end.
    BvLogDbDay *day = nullptr;
    if (bvLogDbSetupAppendBuffered(r->logDb, log->dayId, &day) != 0 || day == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "Cannot setup day for append\n");
    } else {
        if (everyTenThousand(r)) {
            LR_TRACE(ZO_PRINTER_NOTICE, "Recording LOG %d\n",
                     static_cast<int>(logRecorderStatValue(&r->logsReceived)));
        }
        // The log is counted and answered with 1 only after its flush. This day is closed at once,
        // so no later flush would report a failure for it.
        if (bvLogDbDayAppendLogBuffered(day, log) != 0) {
            LR_TRACE(ZO_PRINTER_ERROR, "Failed to buffer log for append\n");
        } else if (bvLogDbDayAppendFlush(day) != 0) {
            LR_TRACE(ZO_PRINTER_ERROR, "Failed to flush the log of day %d\n", static_cast<int>(log->dayId));
        } else {
            logRecorderCountAppended(r, 1);
            result = 1;
        }
        // Reached after a failed append or flush too, since the writer has to be free before the
        // live day can be opened again.
        bvLogDbShutdownAppendBuffered(day);
    }
    // Given back only after the other day is closed, so that no job starts on it while it is still
    // being written.
    logRecorderTakeOtherDay(0);
    if (openDay(r) != ZO_SUCCESS) {
        r->rolloverTime = 0; // the timer's next tick asks for the live day again
    }
    return result;
}

} // namespace

// Appends a log as the caller decoded it, with no domain, family or policy repair. A return of 1
// for the live day means the writer has taken the log into its buffer; it reaches the disk with a
// later flush.
int DDrecordLog(DDLogRecorder *r, BvLogDbLog *log)
{
    if (r == nullptr || log == nullptr) {
        return 0;
    }
    // The day is compared before r->day is tested, so a log of another day can be recorded even
    // while no live day is open.
    if (log->dayId != r->dayId) {
        return recordIntoItsOwnDay(r, log);
    }
    if (r->day == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed (somewhere) to setup logdb day for append\n");
        return 0;
    }
    if (everyTenThousand(r)) {
        LR_TRACE(ZO_PRINTER_NOTICE, "Recording LOG %d\n",
                 static_cast<int>(logRecorderStatValue(&r->logsReceived)));
    }
    if (bvLogDbDayAppendLogBuffered(r->day, log) != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed to buffer log for append\n");
        return 0;
    }
    logRecorderCountAppended(r, 1);
    return 1;
}

// ---- batches ----

uint32_t logRecorderWalkQrmBatch(uint8_t *begin, size_t length, LogRecordFn fn, void *user)
{
    // The count alone takes four bytes, so anything shorter holds no batch.
    if (begin == nullptr || length < 4) {
        return 0;
    }
    const uint32_t count = loadBe32(begin);
    size_t pos = 4;
    uint32_t handed = 0;
    for (uint32_t i = 0; i < count; i++) {
        // pos never passes length, so the subtraction cannot wrap below zero. A count larger than
        // the data merely ends the walk here.
        if (length - pos < 4) {
            break;
        }
        const uint32_t recordLength = loadBe32(begin + pos);
        pos += 4;
        // Compared with what is left rather than by adding to pos, which could overflow for a huge
        // length. In 20 bytes with a count of 2 and a first record of 8, pos reaches 16, the next
        // length is read and pos is 20; a length of 5 then exceeds the 0 bytes left and the walk
        // returns 1.
        if (recordLength > length - pos) {
            break;
        }
        // The callback's result is not looked at, so handed counts the records passed on, not
        // those recorded.
        fn(begin + pos, recordLength, user);
        handed++;
        pos += recordLength;
    }
    return handed;
}

int logRecorderWalkDbBatch(uint8_t *begin, uint8_t *end, LogRecordFn fn, void *user,
                           uint32_t *recorded)
{
    *recorded = 0;
    if (begin == nullptr || end == nullptr || end < begin) {
        return ZO_FAILURE;
    }
    // Only computed once end is known not to lie before begin; otherwise the cast would yield an
    // enormous length.
    const size_t length = static_cast<size_t>(end - begin);
    if (length < 4) {
        LR_TRACE(ZO_PRINTER_ERROR, "MMMM devDaemonLogMsgHandler batch of %u bytes has no count\n",
                 static_cast<unsigned>(length));
        return ZO_FAILURE;
    }
    const uint32_t count = loadBe32(begin);
    size_t pos = 4;
    // The bytes drive this walk, not the count. With a count of 2 and three good records all three
    // are recorded and the mismatch is reported afterwards. A count of 0 with nothing behind it is
    // a success.
    while (pos < length) {
        if (length - pos < 4) {
            LR_TRACE(ZO_PRINTER_ERROR,
                     "MMMM devDaemonLogMsgHandler Log record too long for remaining buffer %08x, %d > %08x,%08x == %d\n",
                     static_cast<unsigned>(pos), 4, static_cast<unsigned>(pos),
                     static_cast<unsigned>(length), static_cast<int>(length - pos));
            // Records before the broken one have already been handed over and stay recorded;
            // *recorded tells how many.
            return ZO_FAILURE;
        }
        const uint32_t recordLength = loadBe32(begin + pos);
        pos += 4;
        if (recordLength > length - pos) {
            LR_TRACE(ZO_PRINTER_ERROR,
                     "MMMM devDaemonLogMsgHandler Log record too long for remaining buffer %08x, %d > %08x,%08x == %d\n",
                     static_cast<unsigned>(pos), static_cast<int>(recordLength),
                     static_cast<unsigned>(pos), static_cast<unsigned>(length),
                     static_cast<int>(length - pos));
            return ZO_FAILURE;
        }
        // The failing record is not counted and those behind it are not tried. With a count of 3
        // and a failure at the second, *recorded is 1 and the result is a mismatch.
        if (fn(begin + pos, recordLength, user) != ZO_SUCCESS) {
            break;
        }
        (*recorded)++;
        pos += recordLength;
    }
    return count != *recorded ? LOG_RECORDER_BATCH_MISMATCH : ZO_SUCCESS;
}

// Answers 0 in every case, so a caller cannot learn of failures from it. The buffer is not
// released here; that is left to the caller, as processQRMLog does.
int logRecorderPlugQRMLogData(DDLogRecorder *r, PlugBuff *buffer)
{
    if (r == nullptr) {
        r = logRecorderProcessRecorder();
    }
    if (r == nullptr || buffer == nullptr || buffer->dataStart == nullptr) {
        return 0;
    }
    const size_t length = plugBuffDataLength(buffer);
    if (everyTenThousand(r)) {
        LR_TRACE(ZO_PRINTER_NOTICE, "MMMM logRecorderPlugQRMLogData Received QRM log len:%d\n",
                 static_cast<int>(length));
    }
    QrmWalk w{r};
    logRecorderWalkQrmBatch(buffer->dataStart, length, recordQrm, &w);
    return 0;
}

// Takes a single bare record, without count or length prefix. A null record is refused by
// repairAndRecordBvLog, and a failure is traced but still answered with 0.
int logRecorderPlugDCLogData(DDLogRecorder *r, uint8_t *record, uint32_t length)
{
    if (r == nullptr) {
        return 0;
    }
    if (everyTenThousand(r)) {
        LR_TRACE(ZO_PRINTER_NOTICE, "Received DC log len:%d\n", static_cast<int>(length));
    }
    if (repairAndRecordBvLog(r, nullptr, record, length) != ZO_SUCCESS) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed to record DC log %d\n",
                 static_cast<int>(logRecorderStatValue(&r->logsReceived)));
    }
    return 0;
}

int devDaemonLogMsgHandler(DDLogRecorder *r, uint32_t type, const LogRecorderSource *source,
                           uint8_t *begin, uint8_t *end)
{
    // The pattern word guards against a pointer that is not a recorder; the null test must come
    // first because the pattern is read through the pointer.
    if (r == nullptr || r->pattern != LOGRECORDERPATTERN) {
        LR_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",
                 "recorder->pattern == LOGRECORDERPATTERN", __FILE__, static_cast<unsigned>(__LINE__));
        return ZO_FAILURE;
    }
    switch (type) {
    case LOG_RECORDER_DB_UNUSED:
        return ZO_FAILURE;
    case LOG_RECORDER_DB_ANNOUNCE:
        // An announcement says all it has to say through its source, so the data range is not
        // looked at.
        if (source != nullptr) {
            logRecorderRegisterDevice(source->domainId, source->deviceId);
        }
        return ZO_SUCCESS;
    case LOG_RECORDER_DB_NO_CONTENT:
        return ZO_SUCCESS;
    case LOG_RECORDER_DB_CHUNK:
        return devDaemonKxpLogMsgHandler(r, source, begin, end);
    // Every type not named above is taken to be a batch of records.
    default:
        break;
    }
    DbWalk w{r, source};
    uint32_t recorded = 0;
    const int rc = logRecorderWalkDbBatch(begin, end, recordDb, &w, &recorded);
    if (rc == LOG_RECORDER_BATCH_MISMATCH) {
        // The count can be read again here because a mismatch is returned only after the walk has
        // found at least four bytes.
        LR_TRACE(ZO_PRINTER_ERROR,
                 "MMMM devDaemonLogMsgHandler Message indicates %d logs, but %d recorded @ log %d\n",
                 static_cast<int>(loadBe32(begin)), static_cast<int>(recorded),
                 static_cast<int>(logRecorderStatValue(&r->logsReceived)));
        // The mismatch is turned into a plain failure, so callers never see the walk's third
        // result.
        return ZO_FAILURE;
    }
    return rc;
}

// ---- queue handlers ----

int processQRMLog(void *item)
{
    DDLogRecorder *r = logRecorderProcessRecorder();
    if (r == nullptr) {
        return ZO_FAILURE;
    }
    auto *buffer = static_cast<PlugBuff *>(item);
    logRecorderPlugQRMLogData(r, buffer);
    // Released only after the walk, because the records are decoded inside this buffer.
    netPlugReleaseBuff(buffer);
    return ZO_SUCCESS;
}

// A ring record has no length of its own, so the fixed size of a ring slot is passed as the upper
// bound for decoding.
int processPFLog(void *record)
{
    DDLogRecorder *r = logRecorderProcessRecorder();
    if (r == nullptr || record == nullptr) {
        return ZO_FAILURE;
    }
    return repairAndRecordBvLog(r, nullptr, static_cast<uint8_t *>(record), LOG_RING_RECORD_LEN);
}

int processDBLog(void *message)
{
    DDLogRecorder *r = logRecorderProcessRecorder();
    if (r == nullptr) {
        return ZO_FAILURE;
    }
    auto *item = static_cast<LogRecorderDbItem *>(message);
    uint8_t *begin = nullptr;
    uint8_t *end = nullptr;
    // An item may come without a buffer, such as an announcement. Both pointers then stay null,
    // which the batch walk refuses.
    if (item->data != nullptr) {
        begin = item->data->dataStart;
        end = item->data->dataEnd;
    }
    const LogRecorderSource source{item->domainId, item->deviceId};
    // The result is dropped: the item is used up whether or not its records could be recorded, and
    // is not tried again.
    devDaemonLogMsgHandler(r, item->type, &source, begin, end);
    logRecorderSetDeviceFamily(item->domainId, item->deviceId, item->deviceFamily);
    // Comes after the handler since begin and end point into this buffer. The item itself is not
    // freed here.
    releaseItemBuffer(&item->data);
    return ZO_SUCCESS;
}

int processHVISyslog(void *message)
{
    auto *item = static_cast<HviSyslogData *>(message);
    if (item == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "processHVISyslog msg is NULL \n");
        return ZO_FAILURE;
    }
    int result = ZO_FAILURE;
    PlugBuff *b = item->data;
    // An empty or missing range is not parsed and leaves the result at failure, but the buffer is
    // still released below.
    if (b != nullptr && b->dataStart != nullptr && b->dataEnd != nullptr && b->dataStart != b->dataEnd) {
        // The family used for a device without a table entry; the lookup overwrites it only when
        // it finds one.
        uint32_t family = 4;
        retrieveDeviceFamily(item->domainId, item->deviceId, &family);
        LR_TRACE(ZO_PRINTER_DEBUG, "processHVISyslog calling hviSyslogDataProcess ******** \n");
        result = hviSyslogDataProcess(item->domainId, item->deviceId, family,
                                      reinterpret_cast<char *>(b->dataStart),
                                      static_cast<uint32_t>(plugBuffDataLength(b)));
    }
    if (b != nullptr) {
        LR_TRACE(ZO_PRINTER_DEBUG, "processHVISyslog calling netPlugReleaseBuff(%x) ******** \n",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(b)));
        netPlugReleaseBuff(b);
        LR_TRACE(ZO_PRINTER_DEBUG, "processHVISyslog calling zoFree(%x); ******** \n",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(b)));
        bvFree(b);
        // Cleared so that whoever still holds the item does not reach the freed buffer.
        item->data = nullptr;
    }
    LR_TRACE(ZO_PRINTER_DEBUG, "processHVISyslog returning ******** \n");
    return result;
}

// Answers 0 whatever becomes of the message, so processHVISyslog reports success for any data it
// passed on.
int hviSyslogDataProcess(uint32_t domainId, uint32_t deviceId, uint32_t family, char *data,
                         uint32_t length)
{
    LR_TRACE(ZO_PRINTER_DEBUG, "hviSyslogDataProcess domainId=%u, deviceId=%u, deviceFamilyEnum=%u, length=%u\n",
             domainId, deviceId, family, length);
    devDaemonHviLogMsgHandler(domainId, deviceId, family, data, length);
    return 0;
}

int logRecorderDeleteHviDevParser(uint32_t domainId, uint32_t deviceId)
{
    // The same default as in processHVISyslog. The two must agree, because the family is part of
    // the parser's key: with another default, the parser of a device without a table entry would
    // not be found.
    uint32_t family = 4;
    retrieveDeviceFamily(domainId, deviceId, &family);
    LR_TRACE(ZO_PRINTER_INFO,
             "Delete syslog parser from parser map [ domain Id , device Id  , deviceFamilyEnum ] [ %d , %d  , %d ] \n ",
             static_cast<int>(domainId), static_cast<int>(deviceId), static_cast<int>(family));
    if (zoCleanUpParserMap(domainId, deviceId, family) != 0) {
        LR_TRACE(ZO_PRINTER_ERROR,
                 "Failure to delete parser for [ domain Id , device Id  , deviceFamilyEnum ] [ %d , %d  , %d ] \n",
                 static_cast<int>(domainId), static_cast<int>(deviceId), static_cast<int>(family));
        return ZO_FAILURE;
    }
    return ZO_SUCCESS;
}

// ---- the device table ----

int retrieveDeviceFamily(uint32_t domainId, uint32_t deviceId, uint32_t *family)
{
    // Leaves *family untouched when there is no table or no entry, and answers 0 either way.
    // Callers therefore set their own default first: 0 for records, 4 for syslog.
    bbHash *table = logRecorderTables.deviceTable;
    if (table == nullptr) {
        LR_TRACE(ZO_PRINTER_DEBUG, "retrieveDeviceFamily deviceHashTable is null, device %d.%d\n",
                 static_cast<int>(domainId), static_cast<int>(deviceId));
        return 0;
    }
    // The key is the domain id followed by the device id, eight bytes compared as they lie in
    // memory. logRecorderSetDeviceFamily must build it in the same order.
    const uint32_t key[2] = {domainId, deviceId};
    void *value = nullptr;
    uint16_t valueLength = 0;
    // Only the low 16 bits of the stored family are handed out: a stored 0x10004 is read as 4.
    if (bbHashFind(table, key, sizeof key, &value, &valueLength) == BB_HASH_STATUS_NO_ERRORS &&
        value != nullptr) {
        *family = static_cast<RecorderDeviceEntry *>(value)->deviceFamily & 0xFFFF;
        LR_TRACE(ZO_PRINTER_DEBUG, "retrieveDeviceFamily devicefamily (%d) found in deviceHashTable for device %d.%d\n",
                 static_cast<int>(*family), static_cast<int>(domainId), static_cast<int>(deviceId));
    } else {
        LR_TRACE(ZO_PRINTER_DEBUG, "retrieveDeviceFamily devicefamily not found in deviceHashTable for device %d.%d\n",
                 static_cast<int>(domainId), static_cast<int>(deviceId));
    }
    return 0;
}

int logRecorderSetDeviceFamily(uint32_t domainId, uint32_t deviceId, uint32_t family)
{
    bbHash *table = logRecorderTables.deviceTable;
    if (table == nullptr) {
        return ZO_FAILURE;
    }
    const uint32_t key[2] = {domainId, deviceId};
    void *value = nullptr;
    uint16_t valueLength = 0;
    // An entry without a value is treated like a missing one. A new device is inserted even with
    // family 0, so that it is present in the table.
    if (bbHashFind(table, key, sizeof key, &value, &valueLength) != BB_HASH_STATUS_NO_ERRORS ||
        value == nullptr) {
        RecorderDeviceEntry entry{};
        entry.deviceFamily = family;
        if (bbHashInsert(table, key, sizeof key, &entry, sizeof entry) != BB_HASH_STATUS_NO_ERRORS) {
            LR_TRACE(ZO_PRINTER_ERROR, "bbHashInsert failed!\n");
            return ZO_FAILURE;
        }
        LR_TRACE(ZO_PRINTER_DEBUG, "logRecorderSetDeviceFamily device %d.%d added to deviceHashTable, devicefamily %d\n",
                 static_cast<int>(domainId), static_cast<int>(deviceId), static_cast<int>(family));
        return ZO_SUCCESS;
    }
    LR_TRACE(ZO_PRINTER_DEBUG, "logRecorderSetDeviceFamily device %d.%d is already in deviceHashTable, devicefamily %d\n",
             static_cast<int>(domainId), static_cast<int>(deviceId), static_cast<int>(family));
    // Family 0 means unknown and must not wipe out what was learned earlier: a stored 4 stays 4
    // when 0 arrives and becomes 7 when 7 arrives. The entry is changed in place through the
    // pointer the lookup returned.
    if (family != 0) {
        static_cast<RecorderDeviceEntry *>(value)->deviceFamily = family;
    }
    return ZO_SUCCESS;
}
