/*
 * Works on one day directory's files as bytes and names: it builds paths, opens and checks files,
 * converts records and counts between structs and stored bytes, counts records from file sizes and
 * moves a day directory aside. A descriptor from zoLogDbDayOpenFile must go back through
 * zoLogDbDayCloseFile, because the two keep a process-wide count of open files. Record and count
 * words are stored in host byte order, and the mark in the file header, tested at open, keeps a
 * file of the other byte order from being read. The only shared state is two atomic counters; no
 * lock is taken here.
 */
#include "logdb/bv_log_db_day_file.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/base/byte_order.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_file.h"
#include "foundation/sys/zo_path.h"
#include "logdb/bv_log.h"

#define DAY_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

namespace
{

std::atomic<uint32_t> openFiles{0};
std::atomic<uint32_t> openFilesHigh{0};
constexpr uint32_t reportedHighMark = 384;

// Field by field, host order: offsets of BvLogDbRecord's words in the slot.
struct RecordField {
    uint8_t offset;
    uint8_t width;
    size_t member;
};

// The width follows the struct member, so changing a member's type changes the stored format and
// may run into the next field's offset.
#define KVX_FIELD(name, off) {off, sizeof(BvLogDbRecord::name), offsetof(BvLogDbRecord, name)}
// coreData is missing from this table because it is an array filling the gap after timeReceived;
// the two record functions copy it on their own.
constexpr RecordField recordFields[] = {
    KVX_FIELD(timeReceived, 0),        KVX_FIELD(varDataFileNum, 48),
    KVX_FIELD(varLenLow, 50),          KVX_FIELD(varOffset, 52),
    KVX_FIELD(natOffset, 56),          KVX_FIELD(acctOffset, 58),
    KVX_FIELD(packetOffset, 60),       KVX_FIELD(varDataOffset, 62),
    KVX_FIELD(roleOffset, 64),         KVX_FIELD(uriOffset, 66),
    KVX_FIELD(miscOffset, 68),         KVX_FIELD(varLenHigh, 70),
    KVX_FIELD(userComboOffset, 72),    KVX_FIELD(srcZoneComboOffset, 76),
    KVX_FIELD(dstZoneComboOffset, 80), KVX_FIELD(srcIfComboOffset, 84),
    KVX_FIELD(dstIfComboOffset, 88),   KVX_FIELD(commentOffset, 92),
    KVX_FIELD(addrDataFileNum, 96),
};
#undef KVX_FIELD

// vsnprintf returns the length the whole text needs, without the terminator, so n equal to size is
// already cut: a buffer of 8 takes 7 characters and refuses 8. A refused path leaves an empty
// string, so a cut name cannot reach a file call by mistake.
int formatPath(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int formatPath(char *buf, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buf, size, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size > 0) {
            buf[0] = 0;
        }
        DAY_TRACE(ZO_PRINTER_ERROR, "logDb path longer than %u bytes refused\n",
                  static_cast<unsigned>(size - 1));
        return -1;
    }
    return 0;
}

// A failed exchange reloads high, so the loop ends once another thread has stored a mark at least
// as large. The warning comes only with a new high above 384: reaching 385 logs once, and falling
// back and reaching 385 again stays silent.
void countOpen(int fd)
{
    const uint32_t count = openFiles.fetch_add(1, std::memory_order_relaxed) + 1;
    uint32_t high = openFilesHigh.load(std::memory_order_relaxed);
    while (count > high) {
        if (openFilesHigh.compare_exchange_weak(high, count, std::memory_order_relaxed)) {
            if (count > reportedHighMark) {
                DAY_TRACE(ZO_PRINTER_WARN, "New high LogDb fd:%d count:%d\n", fd,
                          static_cast<int>(count));
            }
            break;
        }
    }
}

// 0 means "no descriptor" throughout the log database, so a file must never
// get it, even in a process started with stdin closed.
int movedOffZero(int fd)
{
    if (fd != 0) {
        return fd;
    }
    // Takes the lowest free descriptor from 1 up. If that fails the result is -1, the original is
    // closed all the same, and the caller sees a failed open.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

} // namespace

// Kind and version go out in network order, but the mark is stored unconverted so that a reader
// can tell which byte order the writer had.
void zoLogDbDayFileHeaderWrite(uint8_t out[ZO_LOGDB_DAY_FILE_HEADER_LEN], uint32_t kind)
{
    bvLogStore32(out, zoHton32(kind));
    bvLogStore32(out + 4, zoHton32(ZO_LOGDB_VER));
    bvLogStore32(out + 8, ZO_LOGDB_BYTE_ORDER_MARK);
}

void bvLogDbRecordWrite(const BvLogDbRecord *rec, uint8_t out[BV_LOG_DB_RECORD_LEN])
{
    const auto *base = reinterpret_cast<const uint8_t *>(rec);
    for (const RecordField &f : recordFields) {
        memcpy(out + f.offset, base + f.member, f.width);
    }
    memcpy(out + 4, rec->coreData, sizeof rec->coreData);
}

void bvLogDbRecordRead(const uint8_t in[BV_LOG_DB_RECORD_LEN], BvLogDbRecord *rec)
{
    auto *base = reinterpret_cast<uint8_t *>(rec);
    for (const RecordField &f : recordFields) {
        memcpy(base + f.member, in + f.offset, f.width);
    }
    memcpy(rec->coreData, in + 4, sizeof rec->coreData);
}

void zoLogDbNumLogsWrite(const ZoLogDbNumLogs *n, uint8_t out[ZO_LOGDB_NUM_LOGS_FILE_LEN])
{
    zoLogDbDayFileHeaderWrite(out, ZO_LOGDB_NUM_LOGS_FILE_ID);
    bvLogStore32(out + 12, n->numLogs);
    bvLogStore32(out + 16, n->numLogsCopy);
    bvLogStore32(out + 20, n->varDataFileNum);
    bvLogStore32(out + 24, n->addrDataFileNum);
}

// Returns -1 with n untouched for any length other than the two known ones. The header words are
// not looked at, and numLogs and numLogsCopy are handed back as found, even when they differ, so
// comparing them is up to the caller.
int zoLogDbNumLogsRead(const uint8_t *in, uint32_t length, ZoLogDbNumLogs *n)
{
    if (length != ZO_LOGDB_NUM_LOGS_FILE_LEN && length != ZO_LOGDB_NUM_LOGS_FILE_OLD_LEN) {
        return -1;
    }
    n->numLogs = bvLogLoad32(in + 12);
    n->numLogsCopy = bvLogLoad32(in + 16);
    n->varDataFileNum = bvLogLoad32(in + 20);
    // The older form ends before the addrData number.
    n->addrDataFileNum = length == ZO_LOGDB_NUM_LOGS_FILE_LEN ? bvLogLoad32(in + 24) : 0;
    return 0;
}

void bvLogDbDeDupRecordWrite(const BvLogDbDeDupRecord *d, uint8_t out[BV_LOG_DB_DEDUP_RECORD_LEN])
{
    bvLogStore32(out, d->dayId);
    bvLogStore32(out + 4, d->recordId);
    bvLogStore32(out + 8, d->repeatTotal);
}

void bvLogDbDeDupRecordRead(const uint8_t in[BV_LOG_DB_DEDUP_RECORD_LEN], BvLogDbDeDupRecord *d)
{
    d->dayId = bvLogLoad32(in);
    d->recordId = bvLogLoad32(in + 4);
    d->repeatTotal = bvLogLoad32(in + 8);
}

// varLenHigh counts only when the record has a packet section. With varLenLow 16 and varLenHigh 1
// the length is 65552 if packetOffset is set, and 16 if it is 0.
uint32_t bvLogDbRecordVarLen(const BvLogDbRecord *rec)
{
    if (rec->packetOffset == 0) {
        return rec->varLenLow;
    }
    return (static_cast<uint32_t>(rec->varLenHigh) << 16) | rec->varLenLow;
}

int zoLogDbDayDirPath(const char *logDir, uint32_t dayId, char *buf, size_t size)
{
    return formatPath(buf, size, "%s/%u", logDir, dayId);
}

int zoLogDbDayFilePath(const char *dayDir, const char *name, char *buf, size_t size)
{
    return formatPath(buf, size, "%s/%s", dayDir, name);
}

// The number is plain decimal without padding, so name "logs" and number 3 give "logs.3" in the
// day directory.
int zoLogDbDayNumberedFilePath(const char *dayDir, const char *name, uint32_t number, char *buf,
                               size_t size)
{
    return formatPath(buf, size, "%s/%s.%u", dayDir, name, number);
}

int zoLogDbDayMakeDir(const char *dayDir)
{
    // An existing directory counts as success, so two creators of the same day can both go on; an
    // existing plain file of that name does not.
    if (mkdir(dayDir, ZO_LOGDB_DAY_DIR_MODE) == 0 || (errno == EEXIST && zoTestDir(dayDir))) {
        return 0;
    }
    const int err = errno;
    DAY_TRACE(ZO_PRINTER_ERROR, "mkdir(%s, 0750) failed [errno=%d, %s]\n", dayDir, err,
              strerror(err));
    return -1;
}

// Returns a descriptor above 0, or 0 with the reason in *status. create only decides whether a
// missing file is made: a file shorter than its header gets one written in either case.
int zoLogDbDayOpenFile(const char *path, uint32_t kind, int create, int *status)
{
    const unsigned flags = ZO_FD_RDWR | (create ? unsigned{ZO_FD_CREAT} : 0u);
    int fd = zoOpen(path, flags, ZO_LOGDB_DAY_FILE_MODE);
    if (fd >= 0) {
        fd = movedOffZero(fd);
    }
    // Catches both a failed zoOpen and a failed move off descriptor 0. Nothing has been counted
    // yet, so returning directly is right here.
    if (fd < 0) {
        DAY_TRACE(ZO_PRINTER_ERROR, "zoOpen(\"%s\", 0600) failed\n", path);
        *status = ZO_LOGDB_DAY_FILE_IO_ERROR;
        return 0;
    }
    // Must come before the first use of fail, which closes through zoLogDbDayCloseFile and lowers
    // the count; uncounted, a count of 0 would wrap to 4294967295.
    countOpen(fd);

    auto fail = [&](int why) {
        zoLogDbDayCloseFile(fd);
        *status = why;
        return 0;
    };
    uint32_t size = 0;
    if (zoFileSize(fd, &size) != 0) {
        DAY_TRACE(ZO_PRINTER_ERROR, "zoFileSize(\"%s\") failed\n", path);
        return fail(ZO_LOGDB_DAY_FILE_IO_ERROR);
    }
    if (size < ZO_LOGDB_DAY_FILE_HEADER_LEN) {
        // A crash while the file was being created: give it its header.
        if (size != 0) {
            DAY_TRACE(ZO_PRINTER_WARN,
                      "fixing prematurely terminated file %s (header not complete)\n", path);
        }
        uint8_t header[ZO_LOGDB_DAY_FILE_HEADER_LEN];
        zoLogDbDayFileHeaderWrite(header, kind);
        // Nothing has been read from the descriptor yet, so the write starts at offset 0 and
        // covers a partial header, say of 5 bytes, completely.
        if (zoWriteN(fd, header, sizeof header) != 0) {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoWriteN(\"%s\", sizeof(zoLogDbDayFileHeader)) failed\n",
                      path);
            return fail(ZO_LOGDB_DAY_FILE_IO_ERROR);
        }
        *status = ZO_LOGDB_DAY_FILE_OK;
        return fd;
    }

    uint8_t header[ZO_LOGDB_DAY_FILE_HEADER_LEN];
    if (zoReadN(fd, header, sizeof header) != 0) {
        DAY_TRACE(ZO_PRINTER_ERROR, "zoReadN(\"%s\", sizeof(zoLogDbDayFileHeader)) failed\n", path);
        return fail(ZO_LOGDB_DAY_FILE_IO_ERROR);
    }
    const uint32_t kindWord = bvLogLoad32(header);
    const uint32_t verWord = bvLogLoad32(header + 4);
    const uint32_t mark = bvLogLoad32(header + 8);
    // The kind is expected in network order; a host-order word is also accepted, with a warning.
    // Kind is tested before version, so a file wrong in both reports BAD_KIND.
    if (kindWord != zoHton32(kind)) {
        if (kindWord != kind) {
            DAY_TRACE(ZO_PRINTER_ERROR, "fileEnum(0x%x) != fileEnum(0x%x) for %s\n", kindWord,
                      zoHton32(kind), path);
            return fail(ZO_LOGDB_DAY_FILE_BAD_KIND);
        }
        DAY_TRACE(ZO_PRINTER_WARN, "logDb fileEnum is little endian - regenerate your logs!\n");
    }
    if (verWord != zoHton32(ZO_LOGDB_VER)) {
        if (verWord != ZO_LOGDB_VER) {
            DAY_TRACE(ZO_PRINTER_ERROR, "fileVer(%u=0x%x) != ZO_LOGDB_VER(%u=0x%x) for %s\n",
                      zoNtoh32(verWord), verWord, static_cast<unsigned>(ZO_LOGDB_VER),
                      zoHton32(ZO_LOGDB_VER), path);
            DAY_TRACE(ZO_PRINTER_ERROR, "PLEASE DELETE LOGDB! NOTHING ELSE CAN BE DONE %s\n", path);
            return fail(ZO_LOGDB_DAY_FILE_BAD_VERSION);
        }
        DAY_TRACE(ZO_PRINTER_WARN, "logDb fileVer is little endian - regenerate your logs!\n");
    }
    // Kind and version can match on a host of either byte order, so only this unconverted word
    // shows that the host-order data behind the header would be misread. The failure shares the
    // BAD_KIND status.
    if (mark != ZO_LOGDB_BYTE_ORDER_MARK) {
        DAY_TRACE(ZO_PRINTER_ERROR,
                  "byte ordering is incorrect for this platform! - %s must be converted...\n",
                  path);
        return fail(ZO_LOGDB_DAY_FILE_BAD_KIND);
    }
    *status = ZO_LOGDB_DAY_FILE_OK;
    return fd;
}

// 0 and -1 are ignored, so a descriptor field that was never opened can be passed. Any other value
// lowers the count, so pass only descriptors from zoLogDbDayOpenFile, each once.
void zoLogDbDayCloseFile(int fd)
{
    if (fd == 0 || fd == -1) {
        return;
    }
    zoClose(fd);
    openFiles.fetch_sub(1, std::memory_order_relaxed);
}

uint32_t zoLogDbDayOpenFileCount(void)
{
    return openFiles.load(std::memory_order_relaxed);
}

uint32_t zoLogDbDayOpenFileHighMark(void)
{
    return openFilesHigh.load(std::memory_order_relaxed);
}

// Derives the count from file sizes alone, without opening a logs file through zoLogDbDayOpenFile
// or checking its header. On -1 *count is left as it was.
int zoLogDbDayCalcNumLogs(const char *dayDir, uint32_t *count)
{
    uint32_t total = 0;
    for (uint32_t n = 0; n <= ZO_LOGDB_MAX_FILE_NUM; n++) {
        char path[ZO_LOGDB_PATH_LEN];
        if (zoLogDbDayNumberedFilePath(dayDir, "logs", n, path, sizeof path) != 0) {
            return -1;
        }
        // A missing number is a gap and not the end: with logs.0 and logs.2 present, both are
        // counted.
        if (!zoTestFile(path)) {
            continue;
        }
        uint32_t size = 0;
        if (zoFileSize2(path, &size) != 0) {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoFileSize(%s) failed\n", path);
            return -1;
        }
        // A file cut inside its header holds no record.
        if (size > ZO_LOGDB_DAY_FILE_HEADER_LEN) {
            // The division drops a record cut short at the end, so a header followed by two and a
            // half records counts as 2.
            total += (size - ZO_LOGDB_DAY_FILE_HEADER_LEN) / BV_LOG_DB_RECORD_LEN;
        }
    }
    *count = total;
    return 0;
}

// Tries the name with .badversion, then .badversion.1 up to .badversion.999. On success newPath
// holds the name that was taken.
int zoLogDbDayQuarantine(const char *dayDir, char *newPath, size_t newPathSize)
{
    // renameat2's no-replace refuses an existing target in the same step;
    // a file system without it gets the test-then-rename fallback.
    constexpr unsigned maxTries = 1000;
    for (unsigned n = 0; n < maxTries; n++) {
        const int made = n == 0 ? formatPath(newPath, newPathSize, "%s.badversion", dayDir)
                                : formatPath(newPath, newPathSize, "%s.badversion.%u", dayDir, n);
        if (made != 0) {
            return -1;
        }
        int rc = renameat2(AT_FDCWD, dayDir, AT_FDCWD, newPath, RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            struct stat st;
            // lstat does not follow links, so a dangling symbolic link also counts as a taken
            // name.
            if (lstat(newPath, &st) == 0) {
                // Makes a taken name look like renameat2's own refusal, so the shared test below
                // moves on to the next number.
                errno = EEXIST;
            } else {
                rc = rename(dayDir, newPath);
            }
        }
        if (rc == 0) {
            DAY_TRACE(ZO_PRINTER_ERROR,
                      "logDb day %s holds a file of another version; moved aside to %s\n", dayDir,
                      newPath);
            return 0;
        }
        // ENOTEMPTY can come from the fallback rename when a filled directory appeared under that
        // name after the lstat; like EEXIST it only means trying the next number. Other errors
        // would not go away with another name, so they end the search.
        if (errno != EEXIST && errno != ENOTEMPTY) {
            const int err = errno;
            DAY_TRACE(ZO_PRINTER_ERROR, "rename(%s, %s) failed [errno=%d, %s]\n", dayDir, newPath,
                      err, strerror(err));
            return -1;
        }
    }
    DAY_TRACE(ZO_PRINTER_ERROR, "no free name to move logDb day %s aside\n", dayDir);
    return -1;
}
