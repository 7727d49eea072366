/*
 * Thin wrappers that turn one file operation into its system call, trace a failure with its errno
 * and hand the result back in a narrowed or simplified form. They keep no state between calls, so
 * a descriptor belongs to the caller from open to close. Seeks of both widths share one helper,
 * which first maps the caller's whence to the native constant. Partial reads and writes are passed
 * back as they are, so a caller that needs the full length has to compare the count itself.
 */
#include "logdb/bv_log_db_file_end.h"
#include "logdb/zo_file2.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_types.h"
#include "foundation/sys/zo_file.h"

#define FILE2_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

namespace
{

unsigned long addr(const void *p)
{
    return reinterpret_cast<unsigned long>(p);
}

bool nativeWhence(int whence, int *native)
{
    // The table is indexed by whence itself, so the range check below has to come before the
    // lookup.
    static constexpr int natives[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (whence < 0 || whence > 2) {
        FILE2_TRACE(ZO_PRINTER_ERROR, "unknown whence value %d\n", whence);
        return false;
    }
    *native = natives[whence];
    return true;
}

} // namespace

int zoOpen_2(const char *path, unsigned flags, mode_t mode, int report)
{
    // No-follow makes the refusal of a link part of the open itself.
    const int native = zoOpenFlags(flags);
    // The descriptor is the caller's to close.
    const int fd = open(path, native, mode);
    if (fd >= 0) {
        return fd;
    }
    // Saved at once because lstat and the trace may overwrite errno; it is put back before
    // returning, so callers can still test why the open failed.
    const int err = errno;
    struct stat st;
    // ELOOP also arises from a chain of links in the directories of the path, so lstat confirms
    // that the last component itself is a link. Any other ELOOP is treated as an ordinary failure
    // and follows report.
    if (err == ELOOP && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        FILE2_TRACE(ZO_PRINTER_ERROR, "%s is a symbolic link!\n", path);
    } else if (report) {
        FILE2_TRACE(ZO_PRINTER_ERROR, "open(%s, %d, %d) failed [errno=%d]\n", path, native,
                    static_cast<int>(mode), err);
    }
    errno = err;
    return -1;
}

int zoOpen2(const char *path, unsigned flags, mode_t mode)
{
    return zoOpen_2(path, flags, mode, 1);
}

ssize_t zoRead2(int fd, void *buffer, size_t n)
{
    const ssize_t got = read(fd, buffer, n);
    if (got >= 0) {
        return got;
    }
    const int err = errno;
    // On a non-blocking descriptor an empty source is normal, so it is traced at the information
    // level. The result is 0 here as well, which a caller cannot tell from the end of the file.
    if (err == EAGAIN) {
        FILE2_TRACE(ZO_PRINTER_INFO, "zoRead2: read(%d, %lx, %u): would block\n", fd, addr(buffer),
                    static_cast<unsigned>(n));
    } else {
        FILE2_TRACE(ZO_PRINTER_ERROR, "zoRead2: read(%d, %lx, %u) failed [errno=%d]\n", fd,
                    addr(buffer), static_cast<unsigned>(n), err);
    }
    return 0;
}

ssize_t zoWrite2(int fd, const void *data, size_t n)
{
    // A short write is returned without a trace; only a negative result counts as a failure here.
    const ssize_t put = write(fd, data, n);
    if (put < 0) {
        FILE2_TRACE(ZO_PRINTER_ERROR, "write(%d, %lx, %u) failed [errno=%d]\n", fd, addr(data),
                    static_cast<unsigned>(n), errno);
    }
    return put;
}

namespace
{

// One lseek with the failure line of either width; the 32-bit call's
// offset2 is its unsigned offset widened.
int64_t seek(int fd, off_t offset2, long long offset, int whence, bool wideResult)
{
    int native;
    if (!nativeWhence(whence, &native)) {
        return -1;
    }
    // A result of -1 is the sole failure mark; wideResult changes nothing but the format of the
    // trace.
    const off_t result = lseek(fd, offset2, native);
    if (result != static_cast<off_t>(-1)) {
        return result;
    }
    const int err = errno;
    if (wideResult) {
        FILE2_TRACE(ZO_PRINTER_ERROR,
                    "lseek(fd=%d, offset2=%lli, native_whence=%d) failed [errno=%d], offset=%lli, "
                    "result=%llu \n",
                    fd, static_cast<long long>(offset2), native, err, offset,
                    static_cast<unsigned long long>(result));
    } else {
        FILE2_TRACE(ZO_PRINTER_ERROR,
                    "lseek(fd=%d, offset2=%lli, native_whence=%d) failed [errno=%d], offset=%lli, "
                    "result=%lu \n",
                    fd, static_cast<long long>(offset2), native, err, offset,
                    static_cast<unsigned long>(result));
    }
    return -1;
}

} // namespace

int64_t zoLseek2(int fd, uint32_t offset, int whence)
{
    const int64_t result = seek(fd, offset, offset, whence, false);
    // The failure value is kept apart before the cut to 32 bits. Position 0x100000010 comes back
    // as 16, and position 0xFFFFFFFF as 4294967295, which still differs from -1 in the 64-bit
    // result.
    return result == -1 ? int64_t{-1} : int64_t{static_cast<uint32_t>(result)};
}

int64_t zoLseek3(int fd, int64_t offset, int whence)
{
    return seek(fd, offset, offset, whence, true);
}

int zoClose2(int fd)
{
    const int rc = close(fd);
    if (rc != 0) {
        FILE2_TRACE(ZO_PRINTER_ERROR, "close(%d) failed [errno=%d]\n", fd, errno);
    }
    return rc;
}

int zoRemove2(const char *path)
{
    const int rc = remove(path);
    if (rc != 0) {
        FILE2_TRACE(ZO_PRINTER_ERROR, "remove(%s) failed [errno=%d]\n", path, errno);
    }
    return rc;
}

int zoFtruncate2(int fd, uint32_t length)
{
    const int cut = ftruncate(fd, length);
    // The notice follows the attempt whether or not the cut succeeded.
    bvLogDbFileCutNotice();
    if (cut == 0) {
        return 0;
    }
    FILE2_TRACE(ZO_PRINTER_ERROR, "ftruncate(%d, %d) failed [errno=%d]\n", fd,
                static_cast<int>(length), errno);
    return -1;
}

int zoFileSize2_2(const char *path, uint32_t *size)
{
    struct stat st;
    // On failure size is left untouched, so callers must check the result first. A file of 4 GiB
    // plus 5 bytes reports 5.
    if (stat(path, &st) != 0) {
        FILE2_TRACE(ZO_PRINTER_ERROR, "stat(%s) failed [errno=%d]\n", path, errno);
        return -1;
    }
    *size = static_cast<uint32_t>(st.st_size);
    return 0;
}

int zoFileSize_2(int fd, uint32_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        FILE2_TRACE(ZO_PRINTER_ERROR, "fstat(%d) failed [errno=%d]\n", fd, errno);
        return -1;
    }
    *size = static_cast<uint32_t>(st.st_size);
    return 0;
}

int zoTestFile2(const char *path)
{
    struct stat st;
    // A missing path is an ordinary answer here, so nothing is traced. Directories and devices
    // give ZO_FALSE too.
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? ZO_TRUE : ZO_FALSE;
}

uint32_t zoGetFileSizeLimit2(void)
{
    struct rlimit limit;
    // A limit that cannot be read is treated like no limit. For one of 5 GiB, a plain cast would
    // give 1 GiB, hence the comparison before the cast below.
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return 0xFFFFFFFF;
    }
    // A limit past 4 GiB is no limit for a 32-bit size; its low bits would be.
    return limit.rlim_cur > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(limit.rlim_cur);
}
