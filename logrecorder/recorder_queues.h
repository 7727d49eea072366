// The recorder's four bounded queues and its reader thread. Producers on
// other threads queue log material; the one reader thread drains the queues
// in the order qrm, pf, db, hvi and records everything, so that only it
// appends to the day writer. The timer's rollover and flush requests reach
// the day through the same thread.
//
// Ownership: a queued message belongs to the queue, which frees it after its
// handler has run. An enqueue that fails (queue full) leaves the message
// with the caller; an enqueue while the queues do not exist takes the
// message, frees it and succeeds, because producers release a message only
// on failure.
#pragma once

#include <cstdint>

#include "foundation/containers/tai_chi_queue.h"
#include "foundation/sys/zo_mutex.h"
#include "foundation/sys/zo_thread.h"
#include "net/plug_buff.h"

struct DDLogRecorder;

enum : uint32_t {
    LOG_RECORDER_QUEUE_CAPACITY = 8000,
    LOG_RECORDER_QUEUE_MODE = 1,
    // The pause of a reader pass that found the syslog queue empty.
    LOG_RECORDER_IDLE_USECS = 100,
};

// Item types of the db queue.
enum : uint16_t {
    LOG_RECORDER_DB_UNUSED = 0,
    LOG_RECORDER_DB_ANNOUNCE = 1,
    LOG_RECORDER_DB_NO_CONTENT = 2,
    LOG_RECORDER_DB_BATCH = 3,
    LOG_RECORDER_DB_CHUNK = 4,
};

// A db item, built by the producer with bvCalloc: data is a bvMalloc'd
// descriptor holding the payload, or NULL (types 1 and 2).
struct LogRecorderDbItem {
    uint16_t type;
    uint16_t deviceFamily;
    uint32_t domainId;
    uint32_t deviceId;
    PlugBuff *data;
};

// An hvi item, built by hviSyslogDataEnQueue around the producer's buffer.
struct HviSyslogData {
    uint32_t domainId;
    uint32_t deviceId;
    uint32_t kind;
    PlugBuff *data;
};

// The queues and their mutexes (NULL while absent).
struct LogRecorderQueues {
    TaiChiQueue *qrm;
    TaiChiQueue *pf;
    TaiChiQueue *db;
    TaiChiQueue *hvi;
    ZoMutex *qrmMutex;
    ZoMutex *pfMutex;
    ZoMutex *dbMutex;
    ZoMutex *hviMutex;
};
extern LogRecorderQueues logRecorderQueues;

// buffer: a bvMalloc'd descriptor of a heap buffer holding a LogRecordBatch.
int qrmLogDataEnQueue(PlugBuff *buffer);
// record: a bvMalloc'd copy of one 62-byte ring record.
int pfLogDataEnQueue(uint8_t *record);
int dbLogDataEnQueue(LogRecorderDbItem *item);
int hviSyslogDataEnQueue(uint32_t domainId, uint32_t deviceId, uint32_t kind, PlugBuff *buffer);

ZoThread *logRecorderCreateQueues(void);
void logRecorderDestroyQueues(void);
// The reader thread's body: 0 at once without a recorder, else -1 once the
// thread has been asked to stop.
int logRecorderReadFromAllQueues(ZoThread *thread);
// Starts a thread running logRecorderReadFromAllQueues (for hosts and
// tests); NULL on failure.
ZoThread *logRecorderReaderThreadConstruct(void);
// The reader's answer to the timer's requests: a changed rollover flag
// reopens the day, a changed flush flag flushes it. Reader thread only.
void logRecorderActOnRequests(DDLogRecorder *recorder);
void checkLogRecorderQueues(void);
void logRecorderProcessSingleMsg(void *message, int (*handler)(void *));

// Releases a message's payload the way its handler would, for messages that
// never reach one.
void logRecorderReleaseQrmItem(PlugBuff *buffer);
void logRecorderReleaseDbItem(LogRecorderDbItem *item);
void logRecorderReleaseHviItem(HviSyslogData *item);
