/*
 * Carries log messages from producer threads to a single reader through four mutex-guarded queues.
 * Producers call the EnQueue functions; the reader loops over checkLogRecorderQueues, which drains
 * each queue through runHandler into the handler for that queue. The shared state is
 * logRecorderQueues, where a null queue or mutex counts as absent. logRecorderCreateQueues must
 * run before messages are kept, and logRecorderDestroyQueues releases what is still queued once
 * the ring thread has ended.
 */
#include "logrecorder/recorder_queues.h"

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_time.h"
#include "logdb/bv_log_db_append.h"
#include "logrecorder/log_recorder.h"
#include "logrecorder/log_recorder_handler.h"
#include "logrecorder/log_ring.h"

#define LR_TRACE(level, ...) ZO_TRACE(logRecorderLinkSupport_level, level, __VA_ARGS__)

// Starts with null pointers throughout, so a message enqueued before logRecorderCreateQueues is
// freed and reported as a success.
LogRecorderQueues logRecorderQueues{};

namespace {

// A message is queued under its queue's mutex only; the fullness test of
// the queue itself is made before the mutex is taken.
int enqueue(TaiChiQueue *queue, ZoMutex *mutex, void *message)
{
    return taiChiQueueInsertMsgWithLock(queue, message, mutex, 0) == 0 ? ZO_SUCCESS : ZO_FAILURE;
}

// A drain runs as long as its queue holds messages, which under sustained
// load can be past midnight: the timer's requests are answered before each
// message, so that every record goes into the day it was received on.
void runHandler(void *message, void *handler)
{
    logRecorderActOnRequests(logRecorderProcessRecorder());
    logRecorderProcessSingleMsg(message, reinterpret_cast<int (*)(void *)>(handler));
}

// The handler travels through the queue's untyped context pointer and is cast back in runHandler.
// The size is read without the mutex, so an empty queue costs no locking; a message arriving just
// after the test waits for the next pass.
void drain(TaiChiQueue *queue, ZoMutex *mutex, int (*handler)(void *))
{
    if (queue == nullptr || mutex == nullptr || taiChiQueueSize(queue) == 0) {
        return;
    }
    taiChiQueueGetMsgsWithLock(queue, mutex, runHandler, reinterpret_cast<void *>(handler), 1);
}

// Messages still queued at destruction never see their handler; their
// payloads are released here before the queue frees the items.
void releaseQrm(void *message, void *)
{
    auto *buffer = static_cast<PlugBuff *>(message);
    // Frees the buffer but not the descriptor: here the descriptor is itself the queued message,
    // which the queue frees.
    netPlugReleaseBuff(buffer);
}

void releaseDb(void *message, void *)
{
    auto *item = static_cast<LogRecorderDbItem *>(message);
    if (item->data != nullptr) {
        // Two frees are needed because the descriptor is an allocation separate from its payload.
        // The item stays for the queue or the calling release function to free.
        netPlugReleaseBuff(item->data);
        bvFree(item->data);
        item->data = nullptr;
    }
}

void releaseHvi(void *message, void *)
{
    auto *item = static_cast<HviSyslogData *>(message);
    if (item->data != nullptr) {
        netPlugReleaseBuff(item->data);
        bvFree(item->data);
        item->data = nullptr;
    }
}

void destroyQueue(TaiChiQueue **queue, ZoMutex *mutex, TaiChiMsgFunc release)
{
    if (*queue == nullptr) {
        return;
    }
    if (release != nullptr && mutex != nullptr) {
        // Must come before the destruct, which frees the items but knows nothing of the payloads
        // they point to.
        taiChiQueueGetMsgsWithLock(*queue, mutex, release, nullptr, 1);
    }
    taiChiQueueDestruct(*queue);
    *queue = nullptr;
}

void destroyMutex(ZoMutex **mutex)
{
    if (*mutex != nullptr) {
        zoMutexDestruct(*mutex);
        *mutex = nullptr;
    }
}

void readerBody(ZoThread *thread, void *)
{
    logRecorderReadFromAllQueues(thread);
}

} // namespace

// ---- releasing what no handler will see ----

void logRecorderReleaseQrmItem(PlugBuff *buffer)
{
    if (buffer != nullptr) {
        releaseQrm(buffer, nullptr);
        // No queue holds this message, so the descriptor has to be freed here too.
        bvFree(buffer);
    }
}

void logRecorderReleaseDbItem(LogRecorderDbItem *item)
{
    if (item != nullptr) {
        releaseDb(item, nullptr);
        bvFree(item);
    }
}

void logRecorderReleaseHviItem(HviSyslogData *item)
{
    if (item != nullptr) {
        releaseHvi(item, nullptr);
        bvFree(item);
    }
}

// ---- producers ----

int qrmLogDataEnQueue(PlugBuff *buffer)
{
    LogRecorderQueues &q = logRecorderQueues;
    if (q.qrm == nullptr || q.qrmMutex == nullptr) {
        logRecorderReleaseQrmItem(buffer);
        return ZO_SUCCESS;
    }
    return enqueue(q.qrm, q.qrmMutex, buffer);
}

int pfLogDataEnQueue(uint8_t *record)
{
    LogRecorderQueues &q = logRecorderQueues;
    if (q.pf == nullptr || q.pfMutex == nullptr) {
        bvFree(record);
        return ZO_SUCCESS;
    }
    return enqueue(q.pf, q.pfMutex, record);
}

int dbLogDataEnQueue(LogRecorderDbItem *item)
{
    LogRecorderQueues &q = logRecorderQueues;
    if (q.db == nullptr || q.dbMutex == nullptr) {
        logRecorderReleaseDbItem(item);
        return ZO_SUCCESS;
    }
    return enqueue(q.db, q.dbMutex, item);
}

// On failure the caller keeps the buffer, whether the item could not be allocated or the queue was
// full. On success the buffer is no longer the caller's, even when the queue is absent and it was
// freed at once.
int hviSyslogDataEnQueue(uint32_t domainId, uint32_t deviceId, uint32_t kind, PlugBuff *buffer)
{
    auto *item = static_cast<HviSyslogData *>(bvCalloc(1, sizeof(HviSyslogData)));
    if (item == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "hviSyslogDataEnQueue zoCalloc for hviSyslogData failed \n");
        return ZO_FAILURE;
    }
    item->domainId = domainId;
    item->deviceId = deviceId;
    item->kind = kind;
    item->data = buffer;
    LogRecorderQueues &q = logRecorderQueues;
    if (q.hvi == nullptr || q.hviMutex == nullptr) {
        logRecorderReleaseHviItem(item);
        return ZO_SUCCESS;
    }
    if (enqueue(q.hvi, q.hviMutex, item) != ZO_SUCCESS) {
        bvFree(item); // the caller still owns the buffer
        return ZO_FAILURE;
    }
    return ZO_SUCCESS;
}

// ---- queues and the reader ----

ZoThread *logRecorderCreateQueues(void)
{
    LogRecorderQueues &q = logRecorderQueues;
    // Only empty slots are filled, so a repeated call keeps the existing queues and mutexes.
    TaiChiQueue **queues[] = {&q.pf, &q.qrm, &q.db, &q.hvi};
    for (TaiChiQueue **queue : queues) {
        if (*queue == nullptr) {
            *queue = taiChiQueueConstruct(LOG_RECORDER_QUEUE_CAPACITY, LOG_RECORDER_QUEUE_MODE);
        }
    }
    ZoMutex **mutexes[] = {&q.pfMutex, &q.qrmMutex, &q.dbMutex, &q.hviMutex};
    bool ok = true;
    for (ZoMutex **mutex : mutexes) {
        if (*mutex == nullptr) {
            *mutex = zoMutexConstruct();
            if (*mutex == nullptr) {
                ok = false;
                break;
            }
        }
    }
    if (ok && logRecorderProfilerLogThread != nullptr) {
        return logRecorderProfilerLogThread; // created before: one ring thread
    }
    if (ok) {
        logRecorderProfilerLogThread = handleProfLogThreadConstruct();
        if (logRecorderProfilerLogThread == nullptr) {
            LR_TRACE(ZO_PRINTER_ERROR, "handleProfLogThreadConstruct failed!\n");
            ok = false;
        }
    }
    if (!ok) {
        for (ZoMutex **mutex : mutexes) {
            // The queues stay. Without their mutexes producers treat them as absent, and a later
            // call reuses them.
            destroyMutex(mutex);
        }
        return nullptr;
    }
    return logRecorderProfilerLogThread;
}

void logRecorderDestroyQueues(void)
{
    LR_TRACE(ZO_PRINTER_INFO, "\n logRecorderDestroyQueues start\n");
    handleProfLogDestructThreads(logRecorderProfilerLogThread);
    logRecorderProfilerLogThread = nullptr;
    // The queues may go only once no ring thread runs. zoSleep counts microseconds, so this polls
    // every 10 ms, with no upper limit on the wait.
    while (handleProfLogThreadRunning() != 0) {
        zoSleep(10000);
    }
    LogRecorderQueues &q = logRecorderQueues;
    destroyQueue(&q.qrm, q.qrmMutex, releaseQrm);
    // A pf record is one flat block with no payload behind it, so the queue's own free is enough.
    destroyQueue(&q.pf, q.pfMutex, nullptr);
    destroyQueue(&q.db, q.dbMutex, releaseDb);
    destroyQueue(&q.hvi, q.hviMutex, releaseHvi);
    // The mutexes outlive the queues because destroyQueue locks them while releasing payloads.
    destroyMutex(&q.qrmMutex);
    destroyMutex(&q.pfMutex);
    destroyMutex(&q.dbMutex);
    destroyMutex(&q.hviMutex);
}

int logRecorderReadFromAllQueues(ZoThread *thread)
{
    DDLogRecorder *r = logRecorderProcessRecorder();
    if (r == nullptr) {
        return 0;
    }
    // A stop request is noticed between passes, after the current drains have finished.
    while (zoThreadIsAlive(thread) == 1) {
        // Needed besides the call in runHandler, which runs per message: with empty queues a
        // rollover or flush would otherwise go unanswered.
        logRecorderActOnRequests(r);
        checkLogRecorderQueues();
    }
    return -1;
}

void logRecorderActOnRequests(DDLogRecorder *r)
{
    if (r == nullptr) {
        return;
    }
    const uint32_t rollover = logRecorderRolloverFlag.load();
    // Any difference counts as a request, so several bumps between two looks give one action: with
    // the flag at 5 and the last read at 3, the day is set up once and 5 is remembered.
    if (rollover != logRecorderRolloverFlagLastRead.load()) {
        logRecorderRolloverFlagLastRead = rollover;
        logRecorderSetupDayForAppend(r);
        LR_TRACE(ZO_PRINTER_DEBUG, "MMMM logRecorderReadFromAllFifos: Log Receiver begins a new day %d\n",
                 static_cast<int>(r->dayId));
    }
    const uint32_t flush = logRecorderFlushFlag.load();
    if (flush != logRecorderFlushFlagLastRead.load()) {
        // The request is marked as answered before the flush is tried, so a failed flush is tried
        // again only when the flag next changes.
        logRecorderFlushFlagLastRead = flush;
        if (r->day != nullptr && bvLogDbDayAppendFlush(r->day) != 0) {
            LR_TRACE(ZO_PRINTER_ERROR,
                     "MMMM logRecorderReadFromAllFifos: Failed to flush Buffered Log records\n");
        }
    }
}

ZoThread *logRecorderReaderThreadConstruct(void)
{
    return zoThreadConstruct(readerBody, nullptr, "logRecorderReaderThread", nullptr);
}

void checkLogRecorderQueues(void)
{
    LogRecorderQueues &q = logRecorderQueues;
    drain(q.qrm, q.qrmMutex, processQRMLog);
    drain(q.pf, q.pfMutex, processPFLog);
    drain(q.db, q.dbMutex, processDBLog);
    // Only the hvi queue decides on the pause: a pass that handled qrm messages but found hvi
    // empty still sleeps 100 microseconds, while a pass with hvi messages goes straight on.
    if (q.hvi != nullptr && q.hviMutex != nullptr && taiChiQueueSize(q.hvi) != 0) {
        drain(q.hvi, q.hviMutex, processHVISyslog);
    } else {
        zoSleep(LOG_RECORDER_IDLE_USECS);
    }
}

void logRecorderProcessSingleMsg(void *message, int (*handler)(void *))
{
    LR_TRACE(ZO_PRINTER_INFO, "logRecorderProcessSingleMsg start *****************************\n");
    if (message != nullptr && handler != nullptr) {
        // The handler's result is not looked at: a message counts as consumed whether or not it
        // was recorded, and is not queued again.
        handler(message);
        LR_TRACE(ZO_PRINTER_INFO, "logRecorderProcessSingleMsg end *****************************\n");
    }
}
