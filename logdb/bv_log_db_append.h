// The day writer: the process's one appender of device logs to one day of
// the log database at a time.
//
// Appends only copy into five memory buffers (logs, var, combo, comment,
// addr); a flush writes them out in the order combo, var, comment, addr,
// logs and then the record count, so readers that trust the count, and a
// day reopened after a crash whose count is raised to its logs files, only
// ever see records whose side data is on disk. A failed flush cuts every
// file back to its last flushed length and restores the count; the logs
// buffer is not written at all once a side buffer failed. What a failed
// flush could not write stays held in the buffers, its record ids and
// offsets unchanged, and goes out with the next good flush; an append is
// refused only when the buffers have no room for it.
//
// One thread at a time appends and flushes (the recorder's). Comment
// updates from other threads on the same day go through the writer's
// comment buffer under the day's file-array lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "logdb/bv_log_db_day.h"

// Raised by every append, zeroed by every fully successful flush (the
// count written too, under the numLogs file lock).
extern std::atomic<uint32_t> logsPendingFlush;
// Raised by every flush call.
extern std::atomic<uint32_t> flushCount;
// KiB per write buffer, read at set-up.
extern std::atomic<int> logDbWriteBufferSize;

enum : uint32_t {
    BV_LOG_DB_WRITE_BUFFERS = 5,
    BV_LOG_DB_LOGS_MARGIN = 348,
    BV_LOG_DB_VAR_MARGIN = 0xBC000,
    BV_LOG_DB_COMBO_MARGIN = 768,
    BV_LOG_DB_COMMENT_MARGIN = 768,
    BV_LOG_DB_ADDR_MARGIN = 256,
};

struct BvLogDbWriteBuffer {
    const char *name;
    int *fd; // read at each use
    uint8_t *start;
    uint8_t *writePtr;
    uint8_t *flushMark;
    uint8_t *end;
    uint64_t virtOffset;
    uint64_t flushedLength;
};

enum BvLogDbWriteBufferIndex {
    BV_LOG_DB_BUF_LOGS = 0,
    BV_LOG_DB_BUF_VAR = 1,
    BV_LOG_DB_BUF_COMBO = 2,
    BV_LOG_DB_BUF_COMMENT = 3,
    BV_LOG_DB_BUF_ADDR = 4,
};

struct BvLogDbWritePage {
    uint32_t index;
    ZoMutex *mutex;
    BvLogDbWriteBuffer buf[BV_LOG_DB_WRITE_BUFFERS];
};

struct BvLogDbWriter {
    std::atomic<int> initialised;
    BvLogDbDay *day;
    std::atomic<uint32_t> lastTimeReceived;
    uint32_t busyPages;
    BvLogDbWritePage page;
    std::atomic<uint32_t> errors;
    BvLogDbDayFile *varDataFile;
    BvLogDbDayFile *logsFile;
    BvLogDbDayFile *addrDataFile;
    uint32_t addressCount;
    uint32_t recordsInLogsFile;
    // Records appended (flushed or not); the day's own count moves only at
    // a good flush.
    std::atomic<uint32_t> numLogs;
    std::atomic<uint32_t> lastFlushedNumLogs;
};

struct ZoLogDb;

BvLogDbWriter *bvLogDbWriter(void);
void zoInitGlobalDayWriter(void);

// Binds the writer to a day of the database's log directory (NULL db:
// "Cannot establish database path"). The At form takes the directory itself,
// for tools and tests that have no database object.
int bvLogDbSetupAppendBuffered(const ZoLogDb *db, ZoDayId dayId, BvLogDbDay **day);
int bvLogDbSetupAppendBufferedAt(const char *logDir, ZoDayId dayId, BvLogDbDay **day);
// Does not flush: the caller flushes first. -1 also when appended records
// that no flush could write were dropped (traced with their number).
int bvLogDbShutdownAppendBuffered(BvLogDbDay *day);
int bvLogDbDaySetupAppendFiles(BvLogDbDay *day);
int bvLogDbDaySetupAppendBuffers(BvLogDbDay *day);
int bvLogDbDayShutdownAppendBuffers(BvLogDbDay *day);
// Records appended since the last good flush (held when a flush failed).
uint32_t bvLogDbWriterHeldRecords(void);
// Writes the new record id into log->recordId. The log's IPv6 address words
// are replaced by their addrData references. 0: the log is taken and will be
// on disk after the next good flush, even when the flush this append ran
// failed. -1: refused, nothing of it kept (invalid, the day is full, or no
// room in the buffers while the disk refuses writes).
int bvLogDbDayAppendLogBuffered(BvLogDbDay *day, BvLogDbLog *log);
// -1 when the disk refused: the files are cut back to the last good flush
// and the records stay held.
int bvLogDbDayAppendFlush(BvLogDbDay *day);
// Test seam: called by a flush after each buffer that held bytes was
// written out (or failed to be), with the buffer's name ("combo", "var", "comment", "addr",
// "logs"). Returns the hook it replaces; NULL removes it.
using BvLogDbFlushWriteHook = void (*)(const char *bufferName);
BvLogDbFlushWriteHook bvLogDbSetFlushWriteHook(BvLogDbFlushWriteHook hook);
uint32_t bvLogDbDayLastTimeAppended(void);

// A comment update on the writer's day (the caller holds the registry
// lock): the buffered comments go out first, then the text, at the end of
// the comments file. *offset is where the text landed.
int bvLogDbWriterAppendComment(BvLogDbDay *day, const char *text, uint32_t length, uint32_t *offset);
// Registry of the writer's day for comment updates (the day module's).
void bvLogDbDayRegisterWriter(BvLogDbDay *day);
