/*
 * Wraps descriptor and stdio calls, tracing failures with the errno text. Both opening paths,
 * openWith for descriptors and zoFopen for streams, add O_NOFOLLOW and share refusedAsLink to tell
 * a refused link from other errors. Reads and writes of a full count loop in readN and zoWriteN,
 * which note the start offset first so that a failed or timed-out transfer on a seekable file can
 * put the position back. Waiting is done by polling with zoSleep, whose argument is in
 * microseconds.
 */
#include "foundation/sys/zo_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/process_state.h"
#include "foundation/sys/zo_time.h"

namespace {

// Pointers appear in the messages as %lx, which takes an unsigned long.
unsigned long addr(const void *p)
{
    return reinterpret_cast<unsigned long>(p);
}

// The open itself refuses a link (no check-then-open window); ELOOP on a
// path whose last component is a link is the refusal.
bool refusedAsLink(const char *path, int err)
{
    struct stat st;
    // ELOOP is also the error for a loop of links higher up in the path, so lstat confirms that
    // the last component itself is a link.
    return err == ELOOP && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// The common body of zoOpen and zoOpenQ; report silences ordinary failures, while a refused link
// is traced in both.
int openWith(const char *path, unsigned flags, mode_t mode, bool report)
{
    const int osFlags = zoOpenFlags(flags);
    int fd = open(path, osFlags, mode);
    if (fd >= 0) {
        return fd;
    }
    int err = errno;
    if (refusedAsLink(path, err)) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "%s is a symbolic link!\n", path);
    } else if (report) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "open(%s, %d, %d) failed [errno=%d, %s]\n", path, osFlags,
                 static_cast<int>(mode), err, strerror(err));
    }
    // The lstat and the trace may have changed errno, so the caller gets back the one from open.
    errno = err;
    return -1;
}

// The platform's whence for 0 (start), 1 (current position), 2 (end).
bool platformWhence(int whence, int *how)
{
    // The index is the caller's whence, which keeps those numbers independent of the platform's
    // constants.
    static constexpr int hows[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (whence < 0 || whence > 2) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "unknown whence value %d\n", whence);
        return false;
    }
    *how = hows[whence];
    return true;
}

// The monotonic clock does not jump when the wall clock is set, so differences are usable as
// timeouts. For example, 2 s and 500000 ns give 2000500.
uint64_t monotonicUsecs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Start offset of a read or write that may have to be put back; ESPIPE marks
// a pipe or socket, which has no position.
bool startOffset(int fd, off_t *start, bool *seekable)
{
    *seekable = true;
    *start = lseek(fd, 0, SEEK_CUR);
    if (*start != static_cast<off_t>(-1)) {
        return true;
    }
    int err = errno;
    // Having no position is not a failure: the transfer goes ahead, and seekable tells the caller
    // not to seek later.
    if (err == ESPIPE) {
        *seekable = false;
        *start = 0;
        return true;
    }
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
             "lseek(%d, 0, SEEK_CUR) failed [errno=%d, %s]\n", fd, err, strerror(err));
    return false;
}

// Returns the descriptor to an absolute offset taken earlier by startOffset. After a failed
// transfer the callers ignore the result, as they return -1 anyway.
bool putBack(int fd, off_t start)
{
    if (lseek(fd, start, SEEK_SET) != static_cast<off_t>(-1)) {
        return true;
    }
    int err = errno;
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
             "lseek(%d, %d, SEEK_SET) failed [errno =%d, %s]\n", fd, static_cast<int>(start), err,
             strerror(err));
    return false;
}

// Reads until n bytes are in, returning 0, or 1 on a timeout and -1 on failure or shutdown. An end
// of file counts as "not yet", because the file may still grow. With n of 0 it returns 0 without
// reading, though startOffset must still succeed.
int readN(int fd, void *buffer, size_t n, uint32_t timeoutUsecs, bool eofTimesOut)
{
    off_t start;
    bool seekable;
    if (!startOffset(fd, &start, &seekable)) {
        return -1;
    }
    auto *pos = static_cast<char *>(buffer);
    size_t remaining = n;
    uint64_t lastProgress = monotonicUsecs();
    unsigned pauses = 0;
    for (;;) {
        if (remaining == 0) {
            return 0;
        }
        ssize_t got = read(fd, pos, remaining);
        if (got > 0) {
            pos += got;
            remaining -= static_cast<size_t>(got);
            // The timeout runs from the last byte received, not from the start of the call, so a
            // slow writer that keeps delivering does not trip it.
            lastProgress = monotonicUsecs();
        } else if (got == 0) {
            // Only an end of file before the first byte gives up here; after a partial read even
            // this variant waits for the rest.
            if (eofTimesOut && remaining == n) {
                return 1;
            }
        } else if (errno == EAGAIN) {
            // Nothing is available on a non-blocking descriptor, so it rests a millisecond on top
            // of the short pause below.
            zoSleep(1000);
        } else if (errno != EINTR) {
            int err = errno;
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                     "read(%d, %lx, %d) failed [errno=%d, %s]\n", fd, addr(pos),
                     static_cast<int>(remaining), err, strerror(err));
            if (seekable) {
                putBack(fd, start);
            }
            return -1;
        }
        // A completed read goes straight to the return at the top and is reported as such, even if
        // the process is shutting down or the time has run out.
        if (remaining == 0) {
            continue;
        }
        // Keeps the polling loop from spinning at an end of file.
        zoSleep(1);
        // One debug line for every 1024 pauses shows a long wait without flooding the trace.
        if (++pauses % 1024 == 0) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_DEBUG,
                     "still trying... fd=%d, origCount=%d, count=%d, filePos=%d\n", fd,
                     static_cast<int>(n), static_cast<int>(remaining), static_cast<int>(start));
        }
        // Checked on every round, so that a read waiting for data that does not come cannot hold
        // up the shutdown.
        if (!zoProcessIsAlive()) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_DEBUG,
                     "process shuting down - returning ZO_FAILURE\n");
            return -1;
        }
        // The test comes after a read attempt, so even a timeout of 0 tries once.
        if (monotonicUsecs() - lastProgress > timeoutUsecs) {
            // Bytes taken from a pipe or socket cannot be given back: the
            // caller would lose them if told to try again later, so the
            // read goes on until it completes, fails or the process ends.
            if (!seekable && remaining != n) {
                continue;
            }
            // With nothing read the position has not moved and no seek is needed. If the seek
            // fails the answer must be -1: a result of 1 promises that a retry starts at the same
            // place.
            if (remaining != n && !putBack(fd, start)) {
                return -1;
            }
            return 1;
        }
    }
}

} // namespace

// The access bits are tested in a fixed order and the first match wins: 0x06 (write-only and
// read-write) gives O_WRONLY, and no access bit at all gives O_RDONLY. The other bits are
// independent and simply add up.
int zoOpenFlags(unsigned zoFlags)
{
    int flags = O_RDONLY;
    if (zoFlags & ZO_FD_RDONLY) {
        flags = O_RDONLY;
    } else if (zoFlags & ZO_FD_WRONLY) {
        flags = O_WRONLY;
    } else if (zoFlags & ZO_FD_RDWR) {
        flags = O_RDWR;
    }
    if (zoFlags & ZO_FD_CREAT) {
        flags |= O_CREAT;
    }
    if (zoFlags & ZO_FD_APPEND) {
        flags |= O_APPEND;
    }
    if (zoFlags & ZO_FD_TRUNC) {
        flags |= O_TRUNC;
    }
    if (zoFlags & ZO_FD_SYNC) {
        flags |= O_SYNC;
    }
    if (zoFlags & ZO_FD_NONBLOCK) {
        flags |= O_NONBLOCK;
    }
    // O_NOFOLLOW looks only at the last component; links to directories earlier in the path are
    // still followed.
    return flags | O_LARGEFILE | O_NOFOLLOW;
}

// The mode matters only when the open creates the file, and the umask is taken off it.
int zoOpen(const char *path, unsigned flags, mode_t mode)
{
    return openWith(path, flags, mode, true);
}

int zoOpenQ(const char *path, unsigned flags, mode_t mode)
{
    return openWith(path, flags, mode, false);
}

// Makes a single read, which may return fewer bytes than asked for. A non-blocking descriptor with
// no data gives 0, the same result as an end of file; the two differ only in the trace.
ssize_t zoRead(int fd, void *buffer, size_t size)
{
    ssize_t got = read(fd, buffer, size);
    if (got >= 0) {
        return got;
    }
    int err = errno;
    if (err == EAGAIN) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_INFO, "zoRead: read(%d, %lx, %u): would block\n",
                 fd, addr(buffer), static_cast<unsigned>(size));
        return 0;
    }
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
             "zoRead: read(%d, %lx, %u) failed [errno=%d, %s]\n", fd, addr(buffer),
             static_cast<unsigned>(size), err, strerror(err));
    return -1;
}

int zoReadNWithTimeout(int fd, void *buffer, size_t n, uint32_t timeoutUsecs)
{
    return readN(fd, buffer, n, timeoutUsecs, false);
}

int zoReadNWithTimeout2(int fd, void *buffer, size_t n, uint32_t timeoutUsecs)
{
    return readN(fd, buffer, n, timeoutUsecs, true);
}

// Repeats the timed read until it succeeds or fails. The limit of 0xFFFFFFFF microseconds is about
// 71 minutes without progress; after such a timeout the position is back at the start, so the next
// round can fill the buffer from its beginning again.
int zoReadN(int fd, void *buffer, size_t n)
{
    for (;;) {
        int r = zoReadNWithTimeout(fd, buffer, n, 0xFFFFFFFFu);
        if (r == 0) {
            return 0;
        }
        if (r == -1) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "zoReadNWithTimeout() failed\n");
            return -1;
        }
    }
}

// Makes a single write and returns its count, which may be smaller than n; zoWriteN is the one
// that loops.
ssize_t zoWrite(int fd, const void *data, size_t n)
{
    ssize_t done = write(fd, data, n);
    if (done < 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "write(%d, %lx, %u) failed [errno=%d, %s]\n", fd, addr(data),
                 static_cast<unsigned>(n), err, strerror(err));
    }
    return done;
}

// Writes all n bytes and returns 0, or -1 on an error that waiting cannot cure. A full device or a
// busy non-blocking descriptor is waited out with no time limit.
int zoWriteN(int fd, const void *data, size_t n)
{
    off_t start;
    bool seekable;
    if (!startOffset(fd, &start, &seekable)) {
        return -1;
    }
    auto *pos = static_cast<const char *>(data);
    size_t remaining = n;
    while (remaining > 0) {
        ssize_t done = write(fd, pos, remaining);
        if (done >= 0) {
            // A short write only moves the window on: after 7 of 20 bytes, the next call offers
            // the last 13.
            pos += done;
            remaining -= static_cast<size_t>(done);
            continue;
        }
        int err = errno;
        // An interrupted call that returns -1 has written nothing, so the same bytes are offered
        // again.
        if (err == EINTR) {
            continue;
        }
        if (err == EAGAIN) {
            zoSleep(1000);
            continue;
        }
        if (err == ENOSPC) {
            // Only the unwritten rest is tried again: moving back and
            // rewriting from the start would duplicate the bytes already
            // written on a descriptor opened for appending.
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                     "device full. Trying again in one second\n");
            zoSleep(1000000);
            continue;
        }
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "write(%d, %lx, %d) failed [errno=%d, %s]\n", fd, addr(pos),
                 static_cast<int>(remaining), err, strerror(err));
        // This moves only the position; bytes that already reached the file stay there.
        if (seekable) {
            putBack(fd, start);
        }
        return -1;
    }
    return 0;
}

int zoClose(int fd)
{
    // Not repeated on EINTR: Linux has released the descriptor by then, and a second close could
    // hit one that another thread has just been given.
    if (close(fd) == 0) {
        return 0;
    }
    int err = errno;
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "close(%d) failed [errno=%d, %s]\n", fd, err,
             strerror(err));
    return -1;
}

int64_t zoLseek(int fd, int64_t offset, int whence)
{
    int how;
    if (!platformWhence(whence, &how)) {
        return -1;
    }
    off_t pos = lseek(fd, offset, how);
    if (pos == static_cast<off_t>(-1)) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "lseek(%d, %lld, %d) failed [errno=%d, %s]\n", fd,
                 static_cast<long long>(offset), whence, err, strerror(err));
        return -1;
    }
    // The cut goes through an unsigned type, so a real position is never negative and cannot be
    // mistaken for -1. At 5 GiB the result is 1073741824.
    return static_cast<uint32_t>(pos);
}

// The 32-bit length limits the new size to one byte less than 4 GiB.
int zoFtruncate(int fd, uint32_t length)
{
    if (ftruncate(fd, length) == 0) {
        return 0;
    }
    int err = errno;
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "ftruncate(%d, %u) failed [errno=%d, %s]\n",
             fd, length, err, strerror(err));
    return -1;
}

int zoSetNonBlocking(int fd, int on)
{
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is changed; otherwise O_APPEND would be lost.
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "fcntl(%d, F_GETFL) failed [errno=%d, %s]\n", fd, err, strerror(err));
        return -1;
    }
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) == -1) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "fcntl(%d, F_SETFL, %x), failed [errno=%d, %s]\n", fd, flags, err,
                 strerror(err));
        return -1;
    }
    return 0;
}

// On success fds[0] is the end to read from and fds[1] the end to write to, and the caller closes
// both.
int zoPipe(int fds[2])
{
    if (pipe(fds) == 0) {
        return 0;
    }
    int err = errno;
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "pipe() failed [errno=%d, %s]\n", err,
             strerror(err));
    return -1;
}

// Device and inode number together identify a file whatever name it was opened by; each is cut to
// its low 32 bits.
int zoFileUniqueID(int fd, uint32_t id[2])
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "fstat(%d) failed [errno=%d, %s\n", fd,
                 err, strerror(err));
        return -1;
    }
    id[0] = static_cast<uint32_t>(st.st_dev);
    id[1] = static_cast<uint32_t>(st.st_ino);
    return 0;
}

// On failure *size is left untouched, so the result has to be checked before it is used.
int zoFileSize(int fd, uint32_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "fstat(%d) failed [errno=%d, %s]\n", fd,
                 err, strerror(err));
        return -1;
    }
    *size = static_cast<uint32_t>(st.st_size);
    return 0;
}

// stat follows a link in the last component, so here a link gives the size of its target, although
// zoOpen would refuse it.
int zoFileSize2(const char *path, uint32_t *size)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "stat(%s) failed [errno=%d, %s]\n", path,
                 err, strerror(err));
        return -1;
    }
    *size = static_cast<uint32_t>(st.st_size);
    return 0;
}

void zoSync(void)
{
    sync();
}

FILE *zoFopen(const char *path, const char *mode)
{
    // fopen's modes as open flags, so that the open itself can refuse a link.
    int flags;
    // The first letter settles creation and truncation. Together with the access mode added below,
    // "r+" becomes O_RDWR, "w" becomes O_WRONLY, O_CREAT and O_TRUNC, and "a+" becomes O_RDWR,
    // O_CREAT and O_APPEND.
    switch (mode[0]) {
    case 'r':
        flags = 0;
        break;
    case 'w':
        flags = O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = O_CREAT | O_APPEND;
        break;
    default:
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "fopen(%s, %s) failed [errno=%d, %s]\n",
                 path, mode, EINVAL, strerror(EINVAL));
        return nullptr;
    }
    bool plus = false;
    // Letters without a meaning for open, such as b, are passed over here, and fdopen still sees
    // the whole mode.
    for (const char *m = mode + 1; *m != '\0'; m++) {
        if (*m == '+') {
            // Only remembered, because the access modes are values and not bits: O_RDWR has to
            // replace O_WRONLY rather than be added to it.
            plus = true;
        } else if (*m == 'x') {
            flags |= O_EXCL;
        } else if (*m == 'e') {
            flags |= O_CLOEXEC;
        }
    }
    flags |= plus ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    // 0666 less the umask is what fopen itself gives a new file.
    int fd = open(path, flags | O_LARGEFILE | O_NOFOLLOW, 0666);
    FILE *stream = nullptr;
    if (fd >= 0) {
        stream = fdopen(fd, mode);
        if (stream == nullptr) {
            // The descriptor still belongs to this function when fdopen fails. Closing it may
            // change errno, so the cause is kept for the message below.
            int err = errno;
            close(fd);
            errno = err;
        }
    }
    if (stream == nullptr) {
        int err = errno;
        if (refusedAsLink(path, err)) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "%s is a symbolic link!\n", path);
        } else {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                     "fopen(%s, %s) failed [errno=%d, %s]\n", path, mode, err, strerror(err));
        }
        errno = err;
    }
    return stream;
}

// On success the stream takes over the descriptor and closes it in fclose; on failure it stays
// open and remains the caller's.
FILE *zoFDopen(int fd, const char *mode)
{
    FILE *stream = fdopen(fd, mode);
    if (stream == nullptr) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "fdopen(%d, %s) failed [errno=%d, %s]\n",
                 fd, mode, err, strerror(err));
    }
    return stream;
}

int zoFprintf(FILE *stream, const char *format, ...)
{
    // Turns the small numbers 0, 1 and 2 into the real standard streams before stdio dereferences
    // the pointer.
    FILE *out = zoStdStream(stream);
    va_list args;
    va_start(args, format);
    int n = vfprintf(out, format, args);
    va_end(args);
    if (n < 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "vfprintf(%lx, %s, ...) failed [errno=%d, %s]\n", addr(out), format, err,
                 strerror(err));
    }
    return n;
}

int zoFscanf(FILE *, const char *, ...)
{
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "NOT YET IMPLEMENTED!\n");
    return -1;
}

size_t zoFread(void *buffer, size_t size, size_t count, FILE *stream)
{
    size_t got = fread(buffer, size, count, stream);
    // A short count alone does not tell an error from the end of the file, so the stream's flags
    // decide which line is traced.
    if (ferror(stream)) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "fread(%lx, %u, %u, %lx) failed [errno=%d, %s]\n", addr(buffer),
                 static_cast<unsigned>(size), static_cast<unsigned>(count), addr(stream), err,
                 strerror(err));
    } else if (feof(stream)) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_DEBUG, "fread(%lx, %u, %u, %lx): EOF reached\n",
                 addr(buffer), static_cast<unsigned>(size), static_cast<unsigned>(count),
                 addr(stream));
    }
    return got;
}

// The data may still sit in the stream's buffer on return, so a full count does not prove that it
// reached the file; a write error can first show in zoFflush or zoFclose.
size_t zoFwrite(const void *data, size_t size, size_t count, FILE *stream)
{
    size_t done = fwrite(data, size, count, stream);
    if (ferror(stream)) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "fwrite(%lx, %u, %u, %lx) failed [errno=%d, %s]\n", addr(data),
                 static_cast<unsigned>(size), static_cast<unsigned>(count), addr(stream), err,
                 strerror(err));
    }
    return done;
}

int zoFflush(FILE *stream)
{
    // A null stream therefore means stdin here, whereas plain fflush takes null as all output
    // streams.
    FILE *out = zoStdStream(stream);
    int r = fflush(out);
    if (r != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "fflush(%lx) failed [errno=%d, %s]\n",
                 addr(out), err, strerror(err));
    }
    return r;
}

int zoFclose(FILE *stream)
{
    // Only the value is kept for the failure line; the stream is never read
    // after fclose. The barrier stops the compiler from computing it later.
    unsigned long address = addr(stream);
    asm volatile("" : "+r"(address));
    // Flushes what is still buffered, so a late write error can surface here. The stream is gone
    // even when this fails and must not be closed again.
    int r = fclose(stream);
    if (r != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "fclose(%lx) failed [errno=%d, %s]\n",
                 address, err, strerror(err));
    }
    return r;
}

// The descriptor stays the stream's own; closing it separately would pull it away from under the
// stream.
int zoFgetFD(FILE *stream)
{
    return fileno(stream);
}

int zoFseek(FILE *stream, long offset, int whence)
{
    int how;
    if (!platformWhence(whence, &how)) {
        return -1;
    }
    // A successful seek also clears the end-of-file flag, so reading can go on after zoFread has
    // met the end.
    if (fseeko(stream, offset, how) == 0) {
        return 0;
    }
    int err = errno;
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "fseek(%p, %ld, %d) failed [errno=%d, %s]\n",
             static_cast<void *>(stream), offset, whence, err, strerror(err));
    return -1;
}
