#include "logdb/bv_log_db_file_end.h"
#include "logdb/bv_log_db_append.h"
#include "logdb/zo_log_db.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_file.h"
#include "foundation/sys/zo_path.h"
#include "logdb/bv_log_var_data.h"

#define APPEND_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

std::atomic<uint32_t> logsPendingFlush{0};
std::atomic<uint32_t> flushCount{0};
std::atomic<int> logDbWriteBufferSize{2048};

namespace
{

BvLogDbWriter writer;
std::atomic<BvLogDbFlushWriteHook> flushWriteHook{nullptr};

// Smallest buffer that holds the largest append of each kind.
constexpr uint32_t minBufferKiB = 1024;
// varData files stay below 2^31.
constexpr uint64_t varFileEnd = 0x7FFFFFFF;

const char *const bufferNames[BV_LOG_DB_WRITE_BUFFERS] = {"logs", "var", "combo", "comment", "addr"};
const uint32_t bufferMargins[BV_LOG_DB_WRITE_BUFFERS] = {BV_LOG_DB_LOGS_MARGIN, BV_LOG_DB_VAR_MARGIN,
                                                         BV_LOG_DB_COMBO_MARGIN, BV_LOG_DB_COMMENT_MARGIN,
                                                         BV_LOG_DB_ADDR_MARGIN};

#define VALIDATE(expr)                                                                            \
    do {                                                                                          \
        if (!(expr)) {                                                                            \
            APPEND_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n", \
                         #expr, __FILE__, static_cast<unsigned>(__LINE__));                       \
            return -1;                                                                            \
        }                                                                                         \
    } while (0)

BvLogDbWriteBuffer &buf(int i)
{
    return writer.page.buf[i];
}

uint64_t buffered(const BvLogDbWriteBuffer &b)
{
    return static_cast<uint64_t>(b.writePtr - b.start);
}

void bufWrite(BvLogDbWriteBuffer &b, const void *bytes, uint32_t n, bool *needFlush)
{
    memcpy(b.writePtr, bytes, n);
    b.writePtr += n;
    b.virtOffset += n;
    if (b.writePtr >= b.flushMark) {
        *needFlush = true;
    }
}

void bufZeros(BvLogDbWriteBuffer &b, uint32_t n, bool *needFlush)
{
    static const uint8_t zeros[4] = {};
    bufWrite(b, zeros, n, needFlush);
}

int bindBuffer(BvLogDbWriteBuffer &b, int *fd)
{
    b.fd = fd;
    const off_t end = lseek(*fd, 0, SEEK_END);
    if (end < 0) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "Cannot setup DbwriteBuffer fd(%d)\n", *fd);
        return -1;
    }
    b.virtOffset = static_cast<uint64_t>(end);
    b.flushedLength = b.virtOffset;
    b.writePtr = b.start;
    return 0;
}

int pwriteAll(int fd, const uint8_t *p, size_t n, uint64_t offset, ssize_t *last)
{
    *last = 0;
    while (n > 0) {
        const ssize_t w = pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            *last = w;
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return 0;
}

// Writes out one buffer at its place in the file; false when the file
// refused bytes. The bytes stay in the buffer: they are let go only once
// the whole flush, count included, is good.
bool writeOut(BvLogDbWriteBuffer &b)
{
    const size_t n = static_cast<size_t>(buffered(b));
    if (n == 0) {
        return true;
    }
    ssize_t last = 0;
    const uint64_t at = b.virtOffset - n;
    const bool ok = pwriteAll(*b.fd, b.start, n, at, &last) == 0;
    if (!ok) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "Append Write failure %d != %d fd(%d) %s \n", static_cast<int>(last),
                     static_cast<int>(n), *b.fd, b.name);
    }
    return ok;
}

// The buffer's bytes are on disk: the buffer starts again behind them.
void letGo(BvLogDbWriteBuffer &b)
{
    b.writePtr = b.start;
    b.flushedLength = b.virtOffset;
}

// Cuts the buffer's file back to its last good flush. What the buffer holds
// stays held, at the offsets its records already refer to, and goes out
// again with the next flush.
void backOff(BvLogDbWriteBuffer &b)
{
    if (buffered(b) != 0) {
        if (ftruncate(*b.fd, static_cast<off_t>(b.flushedLength)) != 0) {
            APPEND_TRACE(ZO_PRINTER_ERROR, "Failed to truncate write buffer %s\n", b.name);
        }
        bvLogDbFileCutNotice();
        return;
    }
    // A file that took nothing since the last good flush is left alone:
    // what it holds was written by someone else.
    const off_t end = lseek(*b.fd, 0, SEEK_END);
    b.virtOffset = end >= 0 ? static_cast<uint64_t>(end) : b.flushedLength;
    b.flushedLength = b.virtOffset;
}

// The combo strings this writer placed since set-up. A busy day places
// hundreds of thousands, more than the day's chained combo hash (which holds
// the strings loaded at set-up) looks up quickly; this open-addressing
// table keeps its own copies of the keys in an arena.
struct ComboSlot {
    const char *key; // NULL: empty
    uint32_t hash;
    uint32_t offset;
    uint32_t length;
};
struct ComboArena {
    ComboArena *next;
    uint32_t used;
    char bytes[1u << 20];
};
struct ComboTable {
    ComboSlot *slots;
    uint32_t capacity; // a power of two
    uint32_t count;
    ComboArena *arena;
};
ComboTable combo;

uint32_t comboHashOf(const char *s, uint32_t n)
{
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < n; i++) {
        h = (h ^ static_cast<uint8_t>(s[i])) * 16777619u;
    }
    return h;
}

void comboFree()
{
    while (combo.arena != nullptr) {
        ComboArena *next = combo.arena->next;
        bvFree(combo.arena);
        combo.arena = next;
    }
    bvFree(combo.slots);
    combo = ComboTable{};
}

ComboSlot *comboProbe(ComboSlot *slots, uint32_t capacity, const char *key, uint32_t length, uint32_t hash)
{
    for (uint32_t i = hash & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
        ComboSlot &slot = slots[i];
        if (slot.key == nullptr ||
            (slot.hash == hash && slot.length == length && memcmp(slot.key, key, length) == 0)) {
            return &slot;
        }
    }
}

bool comboGrow(uint32_t capacity)
{
    auto *slots = static_cast<ComboSlot *>(bvCalloc(capacity, sizeof(ComboSlot)));
    if (slots == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < combo.capacity; i++) {
        const ComboSlot &old = combo.slots[i];
        if (old.key != nullptr) {
            *comboProbe(slots, capacity, old.key, old.length, old.hash) = old;
        }
    }
    bvFree(combo.slots);
    combo.slots = slots;
    combo.capacity = capacity;
    return true;
}

// Copies the key into the arena and stores it; false when out of memory.
bool comboInsert(ComboSlot *slot, const char *key, uint32_t length, uint32_t hash, uint32_t offset)
{
    if (combo.arena == nullptr || combo.arena->used + length > sizeof combo.arena->bytes) {
        auto *a = static_cast<ComboArena *>(bvMalloc(sizeof(ComboArena)));
        if (a == nullptr) {
            return false;
        }
        a->next = combo.arena;
        a->used = 0;
        combo.arena = a;
    }
    char *copy = combo.arena->bytes + combo.arena->used;
    memcpy(copy, key, length);
    combo.arena->used += length;
    *slot = ComboSlot{copy, hash, offset, length};
    combo.count++;
    if (combo.count * 2 > combo.capacity) {
        comboGrow(combo.capacity * 2);
    }
    return true;
}

int writeFileNum(BvLogDbDay *day, uint32_t offset, uint32_t value)
{
    uint8_t word[4];
    bvLogStore32(word, value);
    ssize_t last = 0;
    if (pwriteAll(day->numLogsFd, word, sizeof word, offset, &last) != 0) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "Failed to write varDataFileNum\n");
        return -1;
    }
    return 0;
}

BvLogDbDayFile *openWriteFile(BvLogDbDay *day, const char *name, uint32_t kind, uint32_t number)
{
    char path[ZO_LOGDB_PATH_LEN];
    if (zoLogDbDayNumberedFilePath(day->path, name, number, path, sizeof path) != 0) {
        return nullptr;
    }
    BvLogDbDayFile *file = bvLogDbDayFileConstruct(nullptr, number, 0);
    if (file == nullptr) {
        return nullptr;
    }
    int status = 0;
    file->fd = zoLogDbDayOpenFile(path, kind, 1, &status);
    if (file->fd == 0) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "Failed to open '%s' file for write\n", path);
        bvLogDbDayFileDestruct(file);
        return nullptr;
    }
    return file;
}

void releaseWriteFiles()
{
    bvLogDbDayFileDestruct(writer.varDataFile);
    bvLogDbDayFileDestruct(writer.logsFile);
    bvLogDbDayFileDestruct(writer.addrDataFile);
    writer.varDataFile = writer.logsFile = writer.addrDataFile = nullptr;
}

int timeOfLast(BvLogDbDay *, BvLogDbLog *log, void *user)
{
    *static_cast<uint32_t *>(user) = log->timeReceived;
    return 0;
}

// Moves a (flushed, empty) buffer to the next file; the old file object goes
// only once the buffer no longer names its descriptor.
bool rebindTo(int index, BvLogDbDayFile *file, BvLogDbDayFile **slot)
{
    BvLogDbWriteBuffer &b = buf(index);
    int *const oldFd = b.fd;
    const uint64_t oldVirt = b.virtOffset, oldFlushed = b.flushedLength;
    if (bindBuffer(b, &file->fd) != 0) {
        b.fd = oldFd;
        b.virtOffset = oldVirt;
        b.flushedLength = oldFlushed;
        bvLogDbDayFileDestruct(file);
        return false;
    }
    bvLogDbDayFileDestruct(*slot);
    *slot = file;
    return true;
}

int varTransit(BvLogDbDay *day)
{
    const uint32_t next = day->varDataFileNum + 1;
    BvLogDbDayFile *file = openWriteFile(day, "varData", ZO_LOGDB_VAR_DATA_FILE_ID, next);
    if (file == nullptr || !rebindTo(BV_LOG_DB_BUF_VAR, file, &writer.varDataFile)) {
        return -1;
    }
    day->varDataFileNum = next;
    APPEND_TRACE(ZO_PRINTER_NOTICE, "Transit vardata segment in logDb logs[%d] segment[%d] fd[%d]\n",
                 static_cast<int>(writer.numLogs.load()), static_cast<int>(next), file->fd);
    return writeFileNum(day, 20, next);
}

int logsTransit(BvLogDbDay *day)
{
    const uint32_t next = writer.numLogs >> 24;
    BvLogDbDayFile *file = openWriteFile(day, "logs", ZO_LOGDB_LOGS_FILE_ID, next);
    if (file == nullptr || !rebindTo(BV_LOG_DB_BUF_LOGS, file, &writer.logsFile)) {
        return -1;
    }
    writer.recordsInLogsFile = 0;
    APPEND_TRACE(ZO_PRINTER_NOTICE, "logDb append transit LOG segment boundary, logs[%d] segment[%d], fd[%d]\n",
                 static_cast<int>(writer.numLogs.load()), static_cast<int>(next), file->fd);
    return 0;
}

int addrTransit(BvLogDbDay *day)
{
    const uint32_t next = day->addrDataFileNum + 1;
    APPEND_TRACE(ZO_PRINTER_DEBUG, "Opening new address file \n");
    BvLogDbDayFile *file = openWriteFile(day, "addrData", ZO_LOGDB_ADDR_DATA_FILE_ID, next);
    if (file == nullptr || !rebindTo(BV_LOG_DB_BUF_ADDR, file, &writer.addrDataFile)) {
        return -1;
    }
    day->addrDataFileNum = next;
    APPEND_TRACE(ZO_PRINTER_NOTICE, "Transit addrdata segment in logDb logs[%d] segment[%d] fd[%d]\n",
                 static_cast<int>(writer.numLogs.load()), static_cast<int>(next), file->fd);
    writer.addressCount = 0;
    return writeFileNum(day, 24, next);
}

bool varTransitDue(BvLogDbDay *day)
{
    return buf(BV_LOG_DB_BUF_VAR).virtOffset > ZO_LOGDB_VAR_DATA_TRANSIT &&
           day->varDataFileNum < ZO_LOGDB_MAX_FILE_NUM;
}
bool logsTransitDue()
{
    return writer.recordsInLogsFile > 0xFFFFFF && (writer.numLogs >> 24) <= ZO_LOGDB_MAX_FILE_NUM;
}
bool addrTransitDue(BvLogDbDay *day)
{
    return writer.addressCount > 0xFFFF && day->addrDataFileNum < ZO_LOGDB_MAX_FILE_NUM;
}

bool transitDue(BvLogDbDay *day)
{
    return varTransitDue(day) || logsTransitDue() || addrTransitDue(day);
}

// Moves every buffer whose file is done to the next file; the buffers are
// empty (a good flush just ran).
int runDueTransits(BvLogDbDay *day)
{
    if (varTransitDue(day) && varTransit(day) != 0) {
        return -1;
    }
    if (logsTransitDue() && logsTransit(day) != 0) {
        return -1;
    }
    if (addrTransitDue(day) && addrTransit(day) != 0) {
        return -1;
    }
    return 0;
}

uint32_t strBytes(const char *s, uint32_t limit)
{
    return s == nullptr || s[0] == 0 ? 0 : static_cast<uint32_t>(strnlen(s, limit)) + 1;
}

// After a failed flush the appends do not ask the disk again at every
// record (each try costs a write per buffer, a cut per file and a handful
// of error lines): one append in this many may try; the others keep their
// record held, or are refused once the buffers are full. The recorder's
// timer and its day changes flush on their own all along.
constexpr uint32_t appendsBetweenRetries = 256;
uint32_t retryPause = 0;

// The count on disk was last written without the numLogs file lock (another
// process held it): a reader of another process that read the file before
// may still write its own, lower count over it. The count stays pending, and
// every flush writes it again, with nothing new appended too, until a write
// under the lock lands.
bool countUnlocked = false;

// What keeps the recorder's timer asking for flushes once the buffers are
// out: a count that still has to be written under the lock.
void countWritten(bool locked)
{
    countUnlocked = !locked;
    logsPendingFlush = countUnlocked ? 1 : 0;
}

enum class AppendFlush { done, failed, paused };

AppendFlush appendFlush(BvLogDbDay *day)
{
    if (retryPause != 0) {
        retryPause--;
        return AppendFlush::paused;
    }
    return bvLogDbDayAppendFlush(day) == 0 ? AppendFlush::done : AppendFlush::failed;
}

} // namespace

BvLogDbWriter *bvLogDbWriter(void)
{
    return &writer;
}

void zoInitGlobalDayWriter(void)
{
    writer.initialised = 0;
    writer.day = nullptr;
    writer.lastTimeReceived = 0;
    writer.busyPages = 0;
    memset(&writer.page, 0, sizeof writer.page);
    writer.errors = 0;
    writer.varDataFile = writer.logsFile = writer.addrDataFile = nullptr;
    writer.addressCount = 0;
    writer.recordsInLogsFile = 0;
    writer.numLogs = 0;
    writer.lastFlushedNumLogs = 0;
    retryPause = 0;
    countUnlocked = false;
}

int bvLogDbSetupAppendBufferedAt(const char *logDir, ZoDayId dayId, BvLogDbDay **dayOut)
{
    if (dayOut == nullptr) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "Aborting due to potential memory leak\n");
        return -1;
    }
    *dayOut = nullptr;
    if (logDir == nullptr) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "Cannot establish database path\n");
        return -1;
    }
    BvLogDbDay *day = bvLogDbDayConstruct(logDir, dayId);
    if (day == nullptr) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "Cannot construct day %s/%d", logDir, static_cast<int>(dayId));
        return -1;
    }
    APPEND_TRACE(ZO_PRINTER_INFO, "Setup day for buffered append %d\n", static_cast<int>(dayId));
    if (bvLogDbDaySetupAppendFiles(day) != 0 || bvLogDbDaySetupAppendBuffers(day) != 0) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "Failed to setup buffered db day append\n");
        bvLogForceCleanSegments();
        bvLogDbDayDestruct(day);
        return -1;
    }
    *dayOut = day;
    return 0;
}

int bvLogDbSetupAppendBuffered(const ZoLogDb *db, ZoDayId dayId, BvLogDbDay **dayOut)
{
    return bvLogDbSetupAppendBufferedAt(zoLogDbGetLogDir(db), dayId, dayOut);
}

int bvLogDbShutdownAppendBuffered(BvLogDbDay *day)
{
    const int dropped = bvLogDbDayShutdownAppendBuffers(day);
    bvLogForceCleanSegments();
    const int destructed = bvLogDbDayDestruct(day);
    return destructed != 0 ? destructed : dropped;
}

int bvLogDbDaySetupAppendFiles(BvLogDbDay *day)
{
    if (!zoTestDir(day->path) && zoLogDbDayMakeDir(day->path) != 0) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "zoMakeDir(%s, 00775) failed\n", day->path);
        return -1;
    }
    if (zoLogDbDayOpenFiles(day, 1) != 0) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayOpenFiles(%u, ZO_TRUE) failed, retrying\n", day->dayId);
        if (zoLogDbDayOpenFiles(day, 1) != 0) {
            APPEND_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayOpenFiles(%u, ZO_TRUE) failed, Still failed\n", day->dayId);
            return -1;
        }
    }
    if (day->varDataFileNum > ZO_LOGDB_MAX_FILE_NUM) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "Var data file index too high %d\n", static_cast<int>(day->varDataFileNum));
        return -1;
    }
    uint32_t last = zoMkStartTimeFromDayIdGm(day->dayId);
    if (day->numLogs != 0) {
        uint32_t t = 0;
        if (bvLogDbDayUpdateLogField(day, day->numLogs - 1, timeOfLast, &t) == 0) {
            last = t;
        }
    }
    writer.lastTimeReceived = last;
    return 0;
}

int bvLogDbDaySetupAppendBuffers(BvLogDbDay *day)
{
    countUnlocked = false;
    writer.day = day;
    day->openedForAppend = 1;
    APPEND_TRACE(ZO_PRINTER_NOTICE, "OPENED For Append %08x day:%d\n",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(day)), static_cast<int>(day->dayId));
    auto fail = [&]() {
        for (BvLogDbWriteBuffer &b : writer.page.buf) {
            bvFree(b.start);
        }
        if (writer.page.mutex != nullptr) {
            zoMutexDestruct(writer.page.mutex);
        }
        memset(&writer.page, 0, sizeof writer.page);
        releaseWriteFiles();
        day->openedForAppend = 0;
        writer.day = nullptr;
        APPEND_TRACE(ZO_PRINTER_ERROR, "logDb: Failed to setup day %d for append.\n", static_cast<int>(day->dayId));
        return -1;
    };

    // 2. Write files.
    zoMutexLock(day->fileArrayLock);
    writer.numLogs = day->numLogs.load();
    writer.lastFlushedNumLogs = writer.numLogs.load();
    releaseWriteFiles();
    writer.varDataFile = openWriteFile(day, "varData", ZO_LOGDB_VAR_DATA_FILE_ID, day->varDataFileNum);
    writer.addrDataFile = openWriteFile(day, "addrData", ZO_LOGDB_ADDR_DATA_FILE_ID, day->addrDataFileNum);
    writer.logsFile = openWriteFile(day, "logs", ZO_LOGDB_LOGS_FILE_ID, writer.numLogs >> 24);
    zoMutexUnlock(day->fileArrayLock);
    if (writer.varDataFile == nullptr || writer.addrDataFile == nullptr || writer.logsFile == nullptr) {
        return fail();
    }
    uint32_t addrLen = 0;
    uint32_t logsLen = 0;
    if (zoFileSize(writer.addrDataFile->fd, &addrLen) != 0 || zoFileSize(writer.logsFile->fd, &logsLen) != 0) {
        return fail();
    }
    writer.addressCount = (addrLen - ZO_LOGDB_DAY_FILE_HEADER_LEN) / BV_LOG_IPV6_LEN;
    writer.recordsInLogsFile = writer.numLogs & 0xFFFFFF;

    // 3. A logs file shorter than the count.
    const uint64_t expected =
        static_cast<uint64_t>(writer.recordsInLogsFile) * BV_LOG_DB_RECORD_LEN + ZO_LOGDB_DAY_FILE_HEADER_LEN;
    if (logsLen < expected) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "Log file segment %d is too short %d < %d\n",
                     static_cast<int>(writer.logsFile->fileNum), static_cast<int>(logsLen),
                     static_cast<int>(expected));
        const uint32_t records = (logsLen - ZO_LOGDB_DAY_FILE_HEADER_LEN) / BV_LOG_DB_RECORD_LEN;
        const uint32_t whole = records * BV_LOG_DB_RECORD_LEN + ZO_LOGDB_DAY_FILE_HEADER_LEN;
        if (whole != logsLen) {
            APPEND_TRACE(ZO_PRINTER_NOTICE, "logDb setupAppendBuffers Truncating %d to %d\n",
                         static_cast<int>(logsLen), static_cast<int>(whole));
            if (ftruncate(writer.logsFile->fd, whole) != 0) {
                APPEND_TRACE(ZO_PRINTER_ERROR, "Logdb truncate failed, cannot recover from corrupted data?\n");
            }
            bvLogDbFileCutNotice();
            logsLen = whole;
        }
        writer.recordsInLogsFile = records;
        writer.numLogs = records + (writer.numLogs & 0xFF000000);
        writer.lastFlushedNumLogs = writer.numLogs.load();
        bool locked = false;
        if (zoLogDbDayWriteNumLogs(day, day->numLogsFd, writer.numLogs, &locked) != 0) {
            APPEND_TRACE(ZO_PRINTER_ERROR, "Cannot repair log file segment, quitting\n");
            return fail();
        }
        countUnlocked = !locked;
        day->numLogs = writer.numLogs.load();
    }

    // 4. The buffers.
    writer.page.mutex = zoMutexConstruct();
    if (writer.page.mutex == nullptr) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "Failed to allocate page mutex in logDb day writer\n");
        return fail();
    }
    zoMutexLock(writer.page.mutex);
    int kib = logDbWriteBufferSize.load();
    if (kib < static_cast<int>(minBufferKiB)) {
        kib = minBufferKiB;
    }
    const size_t size = static_cast<size_t>(kib) * 1024;
    int *fds[BV_LOG_DB_WRITE_BUFFERS] = {&writer.logsFile->fd, &writer.varDataFile->fd, &day->comboFd,
                                         &day->commentsFd, &writer.addrDataFile->fd};
    bool ok = true;
    for (int i = 0; i < static_cast<int>(BV_LOG_DB_WRITE_BUFFERS) && ok; i++) {
        BvLogDbWriteBuffer &b = buf(i);
        b.name = bufferNames[i];
        b.start = static_cast<uint8_t *>(bvCalloc(1, size));
        if (b.start == nullptr) {
            ok = false;
            break;
        }
        b.end = b.start + size;
        b.flushMark = b.end - bufferMargins[i];
        ok = bindBuffer(b, fds[i]) == 0;
    }
    if (ok && logsLen > expected) {
        APPEND_TRACE(ZO_PRINTER_ERROR,
                     "Error!! Actual file size does not match expected size. Will adjust file offset properly. "
                     "(logFileLength = %d, expectedLength = %d)\n",
                     static_cast<int>(logsLen), static_cast<int>(expected));
        BvLogDbWriteBuffer &b = buf(BV_LOG_DB_BUF_LOGS);
        b.virtOffset = logsLen - (logsLen - ZO_LOGDB_DAY_FILE_HEADER_LEN) % BV_LOG_DB_RECORD_LEN;
        b.flushedLength = b.virtOffset;
        APPEND_TRACE(ZO_PRINTER_NOTICE, "File offset is adjusted to %d\n", static_cast<int>(b.virtOffset));
    }
    zoMutexUnlock(writer.page.mutex);
    if (!ok) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "Failed to setup log write buffers\n");
        return fail();
    }
    comboFree();
    if (!comboGrow(1u << 12)) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "Failed to setup log write buffers\n");
        return fail();
    }
    bvLogDbDayRegisterWriter(day);
    retryPause = 0;
    // A count the day's opening repaired while another process held the
    // lock was written without it too.
    if (countUnlocked || day->numLogsLockStuck.load() != 0) {
        countWritten(false);
    }
    writer.initialised = 1;
    APPEND_TRACE(ZO_PRINTER_DEBUG, "logDb SetupAppend numLogs:%d\n", static_cast<int>(writer.numLogs.load()));
    return 0;
}

uint32_t bvLogDbWriterHeldRecords(void)
{
    return writer.initialised ? writer.numLogs - writer.lastFlushedNumLogs : 0;
}

int bvLogDbDayShutdownAppendBuffers(BvLogDbDay *day)
{
    // Records still held here were answered as appended: say so, loudly.
    const uint32_t held = writer.day == day ? bvLogDbWriterHeldRecords() : 0;
    if (held != 0) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "logDb day %u closed with %u appended records that no flush could write: they are lost\n",
                     day->dayId, static_cast<unsigned>(held));
    }
    bvLogDbDayRegisterWriter(nullptr);
    comboFree();
    if (writer.page.mutex != nullptr) {
        zoMutexDestruct(writer.page.mutex);
    }
    for (BvLogDbWriteBuffer &b : writer.page.buf) {
        bvFree(b.start);
    }
    memset(&writer.page, 0, sizeof writer.page);
    APPEND_TRACE(ZO_PRINTER_NOTICE, "CLOSED for append %08x day:%d\n",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(day)), static_cast<int>(day->dayId));
    day->openedForAppend = 0;
    writer.day = nullptr;
    releaseWriteFiles();
    writer.lastFlushedNumLogs = 0;
    writer.initialised = 0;
    writer.errors = 0;
    retryPause = 0;
    countUnlocked = false;
    return held != 0 ? -1 : 0;
}

BvLogDbFlushWriteHook bvLogDbSetFlushWriteHook(BvLogDbFlushWriteHook hook)
{
    return flushWriteHook.exchange(hook);
}

int bvLogDbDayAppendFlush(BvLogDbDay *day)
{
    flushCount.fetch_add(1, std::memory_order_relaxed);
    // The side data first, the records behind it, the count last: whatever
    // moment a crash picks, every record in a logs file has its strings,
    // var block, comment and addresses on disk, and a day reopened with its
    // count raised to its logs files reads no record wrong.
    static const int order[BV_LOG_DB_WRITE_BUFFERS] = {BV_LOG_DB_BUF_COMBO, BV_LOG_DB_BUF_VAR, BV_LOG_DB_BUF_COMMENT,
                                                       BV_LOG_DB_BUF_ADDR, BV_LOG_DB_BUF_LOGS};
    bool failed = false;
    bool wrote = false;
    for (int i : order) {
        BvLogDbWriteBuffer &b = buf(i);
        if (i == BV_LOG_DB_BUF_LOGS && failed) {
            // Records whose side data did not go out never reach the logs
            // file; they stay held with their side data.
            wrote = wrote || buffered(b) != 0;
            continue;
        }
        if (i == BV_LOG_DB_BUF_COMMENT) {
            zoMutexLock(day->fileArrayLock);
        }
        const bool had = buffered(b) != 0;
        wrote = wrote || had;
        failed = !writeOut(b) || failed;
        if (i == BV_LOG_DB_BUF_COMMENT) {
            zoMutexUnlock(day->fileArrayLock);
        }
        BvLogDbFlushWriteHook hook = flushWriteHook.load(std::memory_order_relaxed);
        if (hook != nullptr && had) {
            hook(b.name);
        }
    }
    if (!failed) {
        if (!wrote && writer.numLogs == writer.lastFlushedNumLogs && !countUnlocked) {
            logsPendingFlush = 0;
            APPEND_TRACE(ZO_PRINTER_INFO, "Redundant dbDayAppendflush\n");
            return 0;
        }
        const uint32_t count = writer.numLogs;
        if (count == 0) {
            APPEND_TRACE(ZO_PRINTER_WARN, "writing numLogs=0 for dayId %u\n", day->dayId);
        }
        bool locked = false;
        if (zoLogDbDayWriteNumLogs(day, day->numLogsFd, count, &locked) == 0) {
            zoMutexLock(day->fileArrayLock);
            for (BvLogDbWriteBuffer &b : writer.page.buf) {
                letGo(b);
            }
            zoMutexUnlock(day->fileArrayLock);
            writer.lastFlushedNumLogs = count;
            day->numLogs.store(count, std::memory_order_release);
            // Pending until here: records held by a failed flush keep the
            // recorder's timer asking for flushes, and so does a count not
            // yet written under the lock.
            countWritten(locked);
            retryPause = 0;
            return 0;
        }
    } else {
        APPEND_TRACE(ZO_PRINTER_ERROR, "write failure outputting buffered log data\n");
    }
    APPEND_TRACE(ZO_PRINTER_ERROR, "DbLog appendFlush failed. Backing off from %d to %d\n",
                 static_cast<int>(writer.numLogs.load()), static_cast<int>(writer.lastFlushedNumLogs.load()));
    // The files go back to the last good flush, so that the day holds only
    // whole records its count covers; the records themselves stay held in
    // the buffers, with their ids and offsets, for the next flush. The
    // records go first: a crash part way leaves no record whose strings or
    // side data were cut from under it.
    backOff(buf(BV_LOG_DB_BUF_LOGS));
    zoMutexLock(day->fileArrayLock);
    backOff(buf(BV_LOG_DB_BUF_COMMENT));
    zoMutexUnlock(day->fileArrayLock);
    backOff(buf(BV_LOG_DB_BUF_COMBO));
    backOff(buf(BV_LOG_DB_BUF_VAR));
    backOff(buf(BV_LOG_DB_BUF_ADDR));
    APPEND_TRACE(ZO_PRINTER_ERROR, "logDb day %u: %u records held for the next flush\n", day->dayId,
                 static_cast<unsigned>(writer.numLogs - writer.lastFlushedNumLogs));
    writer.errors.fetch_add(1, std::memory_order_relaxed);
    retryPause = appendsBetweenRetries;
    return -1;
}

int bvLogDbWriterAppendComment(BvLogDbDay *day, const char *text, uint32_t length, uint32_t *offset)
{
    zoMutexLock(day->fileArrayLock);
    BvLogDbWriteBuffer &b = buf(BV_LOG_DB_BUF_COMMENT);
    int rc = -1;
    // The buffered comments of appended records go first, at the offsets
    // their records refer to. When they can't be written they stay held
    // (the file is left to the writer's next flush, which may have written
    // part of them already) and the update fails.
    if (b.start != nullptr && writeOut(b)) {
        letGo(b);
        ssize_t last = 0;
        if (pwriteAll(*b.fd, reinterpret_cast<const uint8_t *>(text), length + 1, b.virtOffset, &last) == 0) {
            *offset = static_cast<uint32_t>(b.virtOffset);
            b.virtOffset += length + 1;
            b.flushedLength = b.virtOffset;
            rc = 0;
        } else {
            // The part of the text that went out is cut again.
            if (ftruncate(*b.fd, static_cast<off_t>(b.flushedLength)) != 0) {
                APPEND_TRACE(ZO_PRINTER_ERROR, "Failed to truncate write buffer %s\n", b.name);
            }
            bvLogDbFileCutNotice();
        }
    }
    zoMutexUnlock(day->fileArrayLock);
    return rc;
}

uint32_t bvLogDbDayLastTimeAppended(void)
{
    return writer.lastTimeReceived;
}

int bvLogDbDayAppendLogBuffered(BvLogDbDay *day, BvLogDbLog *log)
{
    bvLogDbCountWrite();
    logsPendingFlush.fetch_add(1, std::memory_order_relaxed);
    VALIDATE(writer.initialised && writer.day == day);
    VALIDATE(log->dayId == day->dayId);
    BvLog &l = log->log;
    BvLogCoreData *core = l.coreData;
    VALIDATE(core != nullptr);
    // Every check before any byte is buffered: a refused log leaves nothing.
    if (l.natData != nullptr) {
        VALIDATE(bvLogCoreGet(core, BV_LOG_HAS_NAT_DATA));
    } else {
        VALIDATE(0 == bvLogCoreGet(core, BV_LOG_HAS_NAT_DATA));
    }
    if (l.acctingData != nullptr) {
        VALIDATE(bvLogCoreGet(core, BV_LOG_HAS_ACCTING_DATA));
    } else {
        VALIDATE(0 == bvLogCoreGet(core, BV_LOG_HAS_ACCTING_DATA));
    }
    const uint32_t varKind = bvLogCore16(core, BV_LOG_OFF_VAR_DATA_ENUM);
    uint32_t varSize = 0;
    if (varKind == 0) {
        VALIDATE(0 == l.varData);
    } else {
        if (l.varData == nullptr) {
            APPEND_TRACE(ZO_PRINTER_ERROR, "Vardata enum provided but vardata is null\n");
            return -1;
        }
        varSize = bvLogVarDataSize(varKind);
        VALIDATE(varSize != BV_LOG_VAR_DATA_NO_SIZE);
    }
    uint32_t packetBody = 0;
    bool packetRef = false;
    if (l.packetData != nullptr) {
        VALIDATE(bvLogCoreGet(core, BV_LOG_HAS_PACKET_DATA));
        const uint32_t word = bvLogPacketDataLen(l.packetData);
        packetRef = (word & BV_LOG_PACKET_REF_FLAG) != 0;
        packetBody = packetRef ? BV_LOG_PACKET_REF_LEN : word;
        VALIDATE(packetBody <= BV_LOG_MAX_LEN);
    } else {
        VALIDATE(0 == bvLogCoreGet(core, BV_LOG_HAS_PACKET_DATA));
    }
    if ((writer.numLogs >> 24) > ZO_LOGDB_MAX_FILE_NUM) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "logDb day %u is full: no logs file after logs.%u\n", day->dayId,
                     static_cast<unsigned>(ZO_LOGDB_MAX_FILE_NUM));
        return -1;
    }
    // A transit that a failed flush held back comes first: nothing more
    // goes to a file that is done.
    if (transitDue(day) && (appendFlush(day) != AppendFlush::done || runDueTransits(day) != 0)) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "Failed to write data at boundary (autoflush)\n");
        return -1;
    }

    // Room each buffer may need for this log.
    const char *combos[5] = {l.userStr, l.srcZoneStr, l.dstZoneStr, l.srcIntfStr, l.dstIntfStr};
    const char *varStrs[3] = {l.roleStr, l.uriStr, l.miscStr};
    BvLogIPv6 *addrs[4] = {l.srcAddrv6, l.dstAddrv6, l.natSrcAddrv6, l.natDstAddrv6};
    uint8_t *words[4] = {core->bytes + BV_LOG_OFF_SRC_ADDR, core->bytes + BV_LOG_OFF_DST_ADDR,
                         l.natData != nullptr ? l.natData->bytes + BV_LOG_NAT_OFF_SRC_ADDR : nullptr,
                         l.natData != nullptr ? l.natData->bytes + BV_LOG_NAT_OFF_DST_ADDR : nullptr};
    uint32_t need[BV_LOG_DB_WRITE_BUFFERS] = {BV_LOG_DB_RECORD_LEN, 0, 0, 0, 0};
    for (const char *s : combos) {
        need[BV_LOG_DB_BUF_COMBO] += strBytes(s, BV_LOG_DB_COMBO_MAX_LEN);
    }
    uint32_t v6 = 0;
    for (int i = 0; i < 4; i++) {
        v6 += addrs[i] != nullptr && words[i] != nullptr ? 1 : 0;
    }
    need[BV_LOG_DB_BUF_ADDR] = v6 * BV_LOG_IPV6_LEN;
    need[BV_LOG_DB_BUF_VAR] = (l.natData ? uint32_t{BV_LOG_NAT_LEN} : 0u) + (l.acctingData ? uint32_t{BV_LOG_ACCT_LEN} : 0u) + varSize;
    for (const char *s : varStrs) {
        need[BV_LOG_DB_BUF_VAR] += strBytes(s, 0xFFFF);
    }
    need[BV_LOG_DB_BUF_VAR] += 3 + (l.packetData ? uint32_t{BV_LOG_PACKET_HDR_LEN} + packetBody : 0u) + 3;
    need[BV_LOG_DB_BUF_COMMENT] = strBytes(log->comment, 0xFFFF);
    for (int i = 0; i < static_cast<int>(BV_LOG_DB_WRITE_BUFFERS); i++) {
        VALIDATE(need[i] <= static_cast<uint64_t>(buf(i).end - buf(i).start));
    }
    if (v6 != 0 && writer.addressCount > 0xFFFF) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "logDb day %u: addrData.%u is full and no further file may follow\n",
                     day->dayId, day->addrDataFileNum.load());
        return -1;
    }
    bool mustFlush = false;
    for (int i = 0; i < static_cast<int>(BV_LOG_DB_WRITE_BUFFERS); i++) {
        if (i == BV_LOG_DB_BUF_COMMENT) {
            // Comment updates of other threads move this buffer too.
            if (need[i] != 0) {
                zoMutexLock(day->fileArrayLock);
                mustFlush = mustFlush || buf(i).writePtr + need[i] > buf(i).end;
                zoMutexUnlock(day->fileArrayLock);
            }
            continue;
        }
        mustFlush = mustFlush || buf(i).writePtr + need[i] > buf(i).end;
    }
    const bool varFull = buf(BV_LOG_DB_BUF_VAR).virtOffset + need[BV_LOG_DB_BUF_VAR] > varFileEnd;
    if (varFull && day->varDataFileNum >= ZO_LOGDB_MAX_FILE_NUM) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "logDb day %u: varData.%u is full and no further file may follow\n",
                     day->dayId, day->varDataFileNum.load());
        return -1;
    }
    if (mustFlush || varFull) {
        // No room: the log is refused unless the buffers go out first.
        if (appendFlush(day) != AppendFlush::done) {
            APPEND_TRACE(ZO_PRINTER_ERROR, "Failed to write data at boundary (autoflush)\n");
            return -1;
        }
        if (varFull && varTransit(day) != 0) {
            return -1;
        }
    }

    // 3.
    if (log->timeReceived < writer.lastTimeReceived) {
        APPEND_TRACE(ZO_PRINTER_ERROR, "error in timeReceive: log->timeReceived %u < writer->lastTimeReceived %u\n",
                     log->timeReceived, writer.lastTimeReceived.load());
    } else {
        writer.lastTimeReceived = log->timeReceived;
    }
    bool needFlush = false;
    BvLogDbRecord rec{};
    rec.timeReceived = log->timeReceived;

    // 4. Combo strings, each once per day.
    uint32_t *comboSlots[5] = {&rec.userComboOffset, &rec.srcZoneComboOffset, &rec.dstZoneComboOffset,
                               &rec.srcIfComboOffset, &rec.dstIfComboOffset};
    for (int i = 0; i < 5; i++) {
        const uint32_t n = strBytes(combos[i], BV_LOG_DB_COMBO_MAX_LEN);
        if (n == 0) {
            continue;
        }
        const uint32_t len = n - 1;
        const uint32_t hash = comboHashOf(combos[i], len);
        ComboSlot *slot = comboProbe(combo.slots, combo.capacity, combos[i], len, hash);
        if (slot->key != nullptr) {
            *comboSlots[i] = slot->offset;
            continue;
        }
        // Placed before set-up (loaded from comboStrings)?
        if (bvLogDbDayLoadComboHash(day) != 0) {
            return -1;
        }
        void *found = nullptr;
        uint16_t foundLen = 0;
        uint32_t offset = 0;
        const bool loaded = bbHashNumElements(day->comboHash) != 0 &&
                            bbHashFind(day->comboHash, combos[i], len, &found, &foundLen) == BB_HASH_STATUS_NO_ERRORS &&
                            foundLen == sizeof offset;
        BvLogDbWriteBuffer &cb = buf(BV_LOG_DB_BUF_COMBO);
        if (loaded) {
            memcpy(&offset, found, sizeof offset);
        } else {
            offset = static_cast<uint32_t>(cb.virtOffset);
        }
        if (!comboInsert(slot, combos[i], len, hash, offset)) {
            APPEND_TRACE(ZO_PRINTER_ERROR, "bbHashInsert(%u's comboHash, %s, %u, %u, %u) failed (%s)\n",
                         day->dayId, combos[i], len, offset, static_cast<unsigned>(sizeof offset),
                         bbHashStatusToStr(BB_HASH_MEM_ALLOC_FAILED));
            APPEND_TRACE(ZO_PRINTER_ERROR, "zoLogDbDaySetComboStrOffset(%u, %s, %u) failed\n", day->dayId,
                         combos[i], len);
            return -1;
        }
        *comboSlots[i] = offset;
        if (!loaded) {
            bufWrite(cb, combos[i], len, &needFlush);
            bufZeros(cb, 1, &needFlush);
        }
    }

    // 5, 6. IPv6 addresses into addrData; the words in the caller's log
    // become references.
    rec.addrDataFileNum = day->addrDataFileNum;
    for (int i = 0; i < 4; i++) {
        if (addrs[i] == nullptr || words[i] == nullptr) {
            continue;
        }
        BvLogDbWriteBuffer &ab = buf(BV_LOG_DB_BUF_ADDR);
        bvLogStore32(words[i], BV_LOG_ADDR_V6 | static_cast<uint32_t>(ab.virtOffset));
        bufWrite(ab, addrs[i]->bytes, BV_LOG_IPV6_LEN, &needFlush);
        writer.addressCount++;
    }

    // 7-13. The var block.
    BvLogDbWriteBuffer &vb = buf(BV_LOG_DB_BUF_VAR);
    rec.varDataFileNum = static_cast<uint16_t>(day->varDataFileNum);
    rec.varOffset = static_cast<uint32_t>(vb.virtOffset);
    uint32_t len = 0;
    rec.natOffset = rec.acctOffset = rec.varDataOffset = rec.roleOffset = rec.uriOffset = rec.miscOffset =
        rec.packetOffset = ZO_LOGDB_NO_OFFSET;
    if (l.natData != nullptr) {
        rec.natOffset = static_cast<uint16_t>(len);
        bufWrite(vb, l.natData->bytes, BV_LOG_NAT_LEN, &needFlush);
        len += BV_LOG_NAT_LEN;
    }
    if (l.acctingData != nullptr) {
        rec.acctOffset = static_cast<uint16_t>(len);
        bufWrite(vb, l.acctingData->bytes, BV_LOG_ACCT_LEN, &needFlush);
        len += BV_LOG_ACCT_LEN;
    }
    if (varKind != 0) {
        rec.varDataOffset = static_cast<uint16_t>(len);
        bufWrite(vb, l.varData, varSize, &needFlush);
        len += varSize;
    }
    uint16_t *strOffsets[3] = {&rec.roleOffset, &rec.uriOffset, &rec.miscOffset};
    for (int i = 0; i < 3; i++) {
        const uint32_t n = strBytes(varStrs[i], 0xFFFF);
        if (n == 0) {
            continue;
        }
        *strOffsets[i] = static_cast<uint16_t>(len);
        bufWrite(vb, varStrs[i], n - 1, &needFlush);
        bufZeros(vb, 1, &needFlush);
        len += n;
    }
    if (l.packetData != nullptr) {
        const uint32_t pad = (4 - vb.virtOffset % 4) % 4;
        bufZeros(vb, pad, &needFlush);
        len += pad;
        rec.packetOffset = static_cast<uint16_t>(len);
        bufWrite(vb, l.packetData->bytes, BV_LOG_PACKET_HDR_LEN, &needFlush);
        len += BV_LOG_PACKET_HDR_LEN;
        const uint8_t *body = l.packetData->bytes + BV_LOG_PACKET_HDR_LEN;
        if (packetRef) {
            const uint32_t timeGen = ntohl(bvLogLoad32(body));
            const uint32_t packetId = ntohl(bvLogLoad32(body + 4));
            APPEND_TRACE(ZO_PRINTER_DEBUG, "KKKK timegen %u, timegen1 %u, packetId %u, packetId1 %u\n",
                         bvLogLoad32(body), timeGen, bvLogLoad32(body + 4), packetId);
            uint8_t ref[BV_LOG_PACKET_REF_LEN];
            bvLogStore32(ref, timeGen);
            bvLogStore32(ref + 4, packetId);
            memset(ref + 8, 0xFF, 8);
            bufWrite(vb, ref, sizeof ref, &needFlush);
        } else {
            bufWrite(vb, body, packetBody, &needFlush);
        }
        len += packetBody;
    }
    // Both halves always: a reader of a block that starts with its packet
    // section takes the length from the section's header.
    rec.varLenLow = static_cast<uint16_t>(len & 0xFFFF);
    rec.varLenHigh = static_cast<uint16_t>(len >> 16);
    bufZeros(vb, static_cast<uint32_t>((4 - vb.virtOffset % 4) % 4), &needFlush);
    VALIDATE(0 == (vb.virtOffset % 4));

    // 14. The comment.
    const uint32_t commentBytes = strBytes(log->comment, 0xFFFF);
    if (commentBytes != 0) {
        zoMutexLock(day->fileArrayLock);
        BvLogDbWriteBuffer &mb = buf(BV_LOG_DB_BUF_COMMENT);
        rec.commentOffset = static_cast<uint32_t>(mb.virtOffset);
        bufWrite(mb, log->comment, commentBytes - 1, &needFlush);
        bufZeros(mb, 1, &needFlush);
        zoMutexUnlock(day->fileArrayLock);
    }

    // 15, 16. The record.
    memcpy(rec.coreData, core->bytes, BV_LOG_CORE_LEN);
    uint8_t slot[BV_LOG_DB_RECORD_LEN];
    bvLogDbRecordWrite(&rec, slot);
    bufWrite(buf(BV_LOG_DB_BUF_LOGS), slot, BV_LOG_DB_RECORD_LEN, &needFlush);
    log->recordId = writer.numLogs;
    writer.numLogs.fetch_add(1);
    writer.recordsInLogsFile++;

    // 17. From here on the record is taken: a flush that fails keeps it
    // held with the rest, to go out with the next good flush.
    bool flushed = false;
    if (needFlush) {
        const AppendFlush f = appendFlush(day);
        if (f == AppendFlush::failed) {
            APPEND_TRACE(ZO_PRINTER_ERROR, "Failed to write data at boundary (autoflush)\n");
        }
        flushed = f == AppendFlush::done;
    }

    // 18. File transits, on empty buffers only; one that can't run now is
    // tried again before the next record.
    if (transitDue(day) && (flushed || appendFlush(day) == AppendFlush::done)) {
        runDueTransits(day);
    }
    return 0;
}
