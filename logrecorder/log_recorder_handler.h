// The recording path: the day kept open (and rolled over at midnight UTC),
// each binary log record decoded in place, its device family and domain
// settled, its policy fields repaired and the record appended through the
// day writer; the queue handlers and the other entry points that record.
//
// Everything runs on the reader thread except DDrecordLog,
// logRecorderPlugDCLogData and logRecorderDeleteHviDevParser, which run on
// their caller's thread and must be kept apart from the reader by the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logdb/bv_log.h"
#include "logdb/bv_log_db_day.h"
#include "logrecorder/hvi_syslog_parser.h"
#include "logrecorder/log_recorder.h"
#include "logrecorder/recorder_queues.h"
#include "net/plug_buff.h"

// The category word 0x4000001A (category 4, subcategory 26): a device
// announcing itself.
inline constexpr uint32_t LOG_RECORDER_REGISTER_CATEGORY = 0x4000001A;

// The device identity a device-broker item carries.
struct LogRecorderSource {
    uint32_t domainId;
    uint32_t deviceId;
};

// source NULL: the record came from the qrm queue, the ring or a DC link.
int repairAndRecordBvLog(DDLogRecorder *recorder, const LogRecorderSource *source, uint8_t *buffer,
                         uint32_t length);
int logRecorderSetupDayForAppend(DDLogRecorder *recorder);
// A log of another day than the live one goes into its own day; live
// recording stays on its day.
int DDrecordLog(DDLogRecorder *recorder, BvLogDbLog *log);

int processQRMLog(void *item);
int processPFLog(void *record);
int processDBLog(void *item);
int processHVISyslog(void *item);

int hviSyslogDataProcess(uint32_t domainId, uint32_t deviceId, uint32_t family, char *data,
                         uint32_t length);
int logRecorderDeleteHviDevParser(uint32_t domainId, uint32_t deviceId);
int logRecorderPlugQRMLogData(DDLogRecorder *recorder, PlugBuff *buffer);
int logRecorderPlugDCLogData(DDLogRecorder *recorder, uint8_t *record, uint32_t length);
int devDaemonLogMsgHandler(DDLogRecorder *recorder, uint32_t type, const LogRecorderSource *source,
                           uint8_t *begin, uint8_t *end);
int retrieveDeviceFamily(uint32_t domainId, uint32_t deviceId, uint32_t *family);
int logRecorderSetDeviceFamily(uint32_t domainId, uint32_t deviceId, uint32_t family);

// Walks a LogRecordBatch (big-endian count, then length-prefixed records)
// of the qrm queue: every record that fits is handed to fn; a length that
// runs past the end stops the walk. The number of records handed over.
using LogRecordFn = int (*)(uint8_t *record, uint32_t length, void *user);
uint32_t logRecorderWalkQrmBatch(uint8_t *begin, size_t length, LogRecordFn fn, void *user);
// The db queue's walk: ZO_SUCCESS when every record was recorded and the
// count matches; ZO_FAILURE for a batch without a count or a record that
// runs past the end; LOG_RECORDER_BATCH_MISMATCH when the walk ended (at
// its end or at a record fn failed) with another number of records than
// the count. *recorded receives the records fn took.
enum { LOG_RECORDER_BATCH_MISMATCH = 1 };
int logRecorderWalkDbBatch(uint8_t *begin, uint8_t *end, LogRecordFn fn, void *user,
                           uint32_t *recorded);

// ---- entries filled by the chunked-log, correlation and syslog code ----

// One chunk of a chunked device log message (db item type 4).
int devDaemonKxpLogMsgHandler(DDLogRecorder *recorder, const LogRecorderSource *source,
                              uint8_t *begin, uint8_t *end);
// Adds a decoded record to the user and address correlation data.
int setTheCorrelationInfo(BvLog *log);
// The syslog parser's callback: records one parsed syslog message.
int recordHviMsg(HviSyslogMsg *msg, const HviDeviceIdentity *device);
// Frees one reassembly entry of "kxpLogMsgHash" at shut-down.
void kxpLogMsgEntryRelease(void *key, void *value, void *user);
