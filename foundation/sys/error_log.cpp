#include "foundation/sys/error_log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/base/memory.h"
#include "foundation/sys/process_frame.h"

ZoErrPrinter errPrinter = {0, 0, 0, ZO_ERR_PRINTER_WHERE_FILE, 0, 0, 0, 0, -1, 0};

namespace {

// Serialises every use of errPrinter. The message function runs inside the
// printer's lock and takes this one; nothing holding this one traces, so the
// two are always taken in that order.
pthread_mutex_t errPrinterMutex = PTHREAD_MUTEX_INITIALIZER;

// Whether the held descriptor is a file this back end opened (stdout is
// never closed).
bool holdsFile = false;

// After a failure to open, rotate or start the file, lines are dropped
// (and reported as such) until this moment of the monotonic clock; the
// next line after it tries again. A full disk or a missing directory thus
// costs the lines of about a second at a time, never the log for good.
struct timespec retryAt = {0, 0};

enum { RETRY_SECONDS = 1 };

struct timespec monotonicNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool retryDue()
{
    const struct timespec now = monotonicNow();
    return now.tv_sec > retryAt.tv_sec ||
           (now.tv_sec == retryAt.tv_sec && now.tv_nsec >= retryAt.tv_nsec);
}

void holdOffRetry()
{
    retryAt = monotonicNow();
    retryAt.tv_sec += RETRY_SECONDS;
}

struct Guard {
    Guard() { pthread_mutex_lock(&errPrinterMutex); }
    ~Guard() { pthread_mutex_unlock(&errPrinterMutex); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

enum { LINE_SIZE = BV_PRINTER_MSG_SIZE, NAME_SIZE = 512 };

void setUp(ZoErrPrinter *printer)
{
    if (printer->pattern == ZO_ERR_PRINTER_PATTERN) {
        return;
    }
    printer->pattern = ZO_ERR_PRINTER_PATTERN;
    printer->initialised = 1;
    printer->where = ZO_ERR_PRINTER_WHERE_FILE;
    printer->detail = 1;
    printer->sync = 1;
    printer->maxfilesize = 5000000;
    printer->maxfilenum = 4;
}

void closeHeld(ZoErrPrinter *printer)
{
    if (holdsFile) {
        close(printer->descriptor);
        holdsFile = false;
    }
    printer->descriptor = -1;
    printer->bytes = 0;
}

void generationName(char *name, unsigned generation)
{
    snprintf(name, NAME_SIZE, "%s/var/errorLog/%s.%u", zoGetBaseDir(), globalProcessName,
             generation);
}

bool exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// Shifts .0 to .1 and so on, dropping the oldest; with no older files kept,
// .0 itself is dropped. False (error counted) when a rename fails.
bool rotate(ZoErrPrinter *printer)
{
    const unsigned kept = printer->maxfilenum > 0 ? static_cast<unsigned>(printer->maxfilenum) : 0;
    char from[NAME_SIZE];
    char to[NAME_SIZE];
    generationName(to, kept);
    if (exists(to) && unlink(to) != 0) {
        // Nothing can be shifted: the current file goes on, with a header.
        return true;
    }
    for (unsigned k = kept; k >= 1; k--) {
        generationName(from, k - 1);
        generationName(to, k);
        if (!exists(from)) {
            continue;
        }
        if (k == 1) {
            closeHeld(printer);
        }
        if (rename(from, to) != 0) {
            int err = errno;
            fprintf(stderr, "ERROR: error log rename failed '%s' err:%d,%s\n", to, err,
                    strerror(err));
            printer->errorCount++;
            return false;
        }
    }
    return true;
}

// A piece that could not be cut off (an append-only file, or one another
// writer has appended to since), and the file that holds it: the next
// write to that file ends the piece's line first.
struct {
    bool left;
    dev_t dev;
    ino_t ino;
} piece = {false, 0, 0};

// Every server process of one base directory appends to the same file. A
// line and the cut-back of its piece are done under the file's lock
// (flock), so that no other process's line falls between the two: a
// cut-back would take that line's end and leave this piece glued to its
// start. Stdout is not locked.
class FileLock {
public:
    FileLock(bool file, int fd) : fd_(fd)
    {
        if (!file) {
            return;
        }
        int status;
        do {
            status = flock(fd_, LOCK_EX);
        } while (status != 0 && errno == EINTR);
        locked_ = status == 0;
    }
    ~FileLock()
    {
        if (locked_) {
            flock(fd_, LOCK_UN);
        }
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool locked() const { return locked_; }

private:
    int fd_;
    bool locked_ = false;
};

// Every server of one base directory may find the file full at one moment:
// it is rotated under its lock, and only while it is still the current
// file and full, so that the older files shift once between them, and no
// rename meets a name another has just moved. False (error counted) when a
// rename fails.
bool rotateFull(ZoErrPrinter *printer, const char *current)
{
    const int fd = open(current, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Moved already (the next look finds the new file), or a file this
        // back end cannot open, which is shifted away unlocked.
        return errno == ENOENT || rotate(printer);
    }
    bool shifted = true;
    {
        FileLock lock(true, fd);
        struct stat held;
        struct stat named;
        if (fstat(fd, &held) == 0 && stat(current, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino && held.st_size >= printer->maxfilesize) {
            shifted = rotate(printer);
        }
    }
    close(fd);
    return shifted;
}

// Ends a piece left in the held file on a line of its own, so that what is
// written next starts a line. False when that cannot be written.
bool endPiece(ZoErrPrinter *printer)
{
    struct stat st;
    if (!piece.left || !holdsFile) {
        return true;
    }
    if (fstat(printer->descriptor, &st) != 0 || st.st_dev != piece.dev || st.st_ino != piece.ino) {
        piece.left = false; // another file: a rotation moved the piece away
        return true;
    }
    if (write(printer->descriptor, "\n", 1) != 1) {
        return false;
    }
    piece.left = false;
    return true;
}

// A line is in the file whole or not at all: after a write that a full
// disk (or a file size limit) cut short, the piece it left is cut off, so
// that the next line does not follow it. It is cut only while it is still
// the file's end: the descriptor appends, so its offset is where this
// write ended, and without the file's lock another process may have
// written after it. A piece that stays is ended at once where it can be,
// else before the next write.
void takeBackPiece(ZoErrPrinter *printer, ssize_t written, bool locked)
{
    struct stat st;
    if (written <= 0 || !holdsFile || fstat(printer->descriptor, &st) != 0) {
        return;
    }
    const off_t end = lseek(printer->descriptor, 0, SEEK_CUR);
    const bool atEnd = end >= written && st.st_size == end;
    if (locked && atEnd) {
        if (ftruncate(printer->descriptor, end - written) == 0) {
            return;
        }
        int err = errno;
        fprintf(stderr, "ERROR: cannot take back a cut errorlog line %d:%s\n", err,
                strerror(err));
    }
    piece = {true, st.st_dev, st.st_ino};
    if (locked && atEnd) {
        endPiece(printer);
    }
}

void localNow(struct tm *local, unsigned *millis)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, local);
    *millis = static_cast<unsigned>(now.tv_usec / 1000);
}

// Opens (rotating when due) and starts the current file. -1 after a report
// on stderr.
int openLog(ZoErrPrinter *printer)
{
    setUp(printer);
    closeHeld(printer);
    char current[NAME_SIZE];
    generationName(current, 0);
    int32_t start = 0;
    bool fullGoesOn = false;
    if (printer->where == ZO_ERR_PRINTER_WHERE_STDOUT) {
        printer->descriptor = STDOUT_FILENO;
    } else {
        // A full file is rotated, and looked at again: another server may
        // have rotated it first. One still full after its rotation could
        // not be shifted and goes on, with a header.
        bool rotated = false;
        for (;;) {
            struct stat st;
            if (stat(current, &st) != 0) {
                if (errno != ENOENT) {
                    fprintf(stderr, "ERROR: cannot get errorlog file size %s\n", current);
                    printer->errorCount++;
                    return -1;
                }
                break;
            }
            if (st.st_size < printer->maxfilesize) {
                start = static_cast<int32_t>(st.st_size);
                break;
            }
            if (rotated) {
                fullGoesOn = true;
                break;
            }
            if (!rotateFull(printer, current)) {
                return -1;
            }
            rotated = true;
        }
        // A write past the process's file size limit must fail (EFBIG) and
        // cost lines, as a full disk does, never end the process; the file
        // may be written before the sys module starts, which ignores the
        // signal too.
        signal(SIGXFSZ, SIG_IGN);
        // Programs the process runs are not handed the file: one still
        // running when the process ends in a line would hold its lock, and
        // the other servers' lines would wait for that program.
        const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC |
                          (printer->sync != 0 ? O_SYNC : 0);
        int fd = open(current, flags, 0600);
        if (fd < 0) {
            int err = errno;
            fprintf(stderr, "ERROR: cannot open errorlog file '%s' %d:%s\n", current, err,
                    strerror(err));
            printer->errorCount++;
            return -1;
        }
        printer->descriptor = fd;
        holdsFile = true;
    }
    if (start != 0) {
        printer->bytes = start;
        return 0;
    }
    struct tm local;
    unsigned millis;
    localNow(&local, &millis);
    char header[NAME_SIZE + 32];
    const unsigned day = static_cast<unsigned>((local.tm_year + 1900) * 10000 +
                                               (local.tm_mon + 1) * 100 + local.tm_mday);
    int length = snprintf(header, sizeof(header), "%02u:%02u:%02u %s/var/errorLog/%s.%u\n",
                          local.tm_hour, local.tm_min, local.tm_sec, zoGetBaseDir(),
                          globalProcessName, day);
    length = length < static_cast<int>(sizeof(header)) ? length : sizeof(header) - 1;
    bool whole;
    {
        FileLock lock(holdsFile, printer->descriptor);
        // Another server of the base directory may have started the file
        // since it was looked at: it has its header then.
        struct stat st;
        if (holdsFile && !fullGoesOn && lock.locked() && fstat(printer->descriptor, &st) == 0 &&
            st.st_size != 0) {
            printer->bytes = static_cast<int32_t>(st.st_size);
            return 0;
        }
        const ssize_t written =
            endPiece(printer) ? write(printer->descriptor, header, static_cast<size_t>(length))
                              : -1;
        whole = written == length;
        if (!whole) {
            // The file is not always empty here (a full one is reopened
            // when its oldest generation could not be removed): only the
            // piece of the header goes, so that the next try starts it
            // whole.
            takeBackPiece(printer, written, lock.locked());
        }
    }
    if (!whole) {
        closeHeld(printer);
        printer->errorCount++;
        fprintf(stderr, "ERROR: Failed to write errorlog header\n");
        return -1;
    }
    printer->bytes = length;
    return 0;
}

// Whether the held file is still the current one: another server of the
// base directory may have rotated it away (and removed it, when no older
// files are kept). Only a file seen gone or replaced counts as moved.
bool heldIsCurrent(ZoErrPrinter *printer)
{
    char current[NAME_SIZE];
    generationName(current, 0);
    struct stat held;
    struct stat named;
    if (stat(current, &named) != 0) {
        return errno != ENOENT;
    }
    return fstat(printer->descriptor, &held) != 0 ||
           (held.st_dev == named.st_dev && held.st_ino == named.st_ino);
}

enum class Put { Written, Failed, Moved };

// Writes one line whole, or cuts back what it could write. With check, a
// held file that is no longer the current one is left unwritten (Moved):
// a rotation happens under the file's lock, so what is seen under it
// holds until the line is written.
Put putLine(ZoErrPrinter *printer, const char *buffer, size_t length, bool check)
{
    FileLock lock(holdsFile, printer->descriptor);
    if (check && lock.locked() && !heldIsCurrent(printer)) {
        return Put::Moved;
    }
    const ssize_t written = endPiece(printer) ? write(printer->descriptor, buffer, length) : -1;
    if (written != static_cast<ssize_t>(length)) {
        int err = errno;
        fprintf(stderr, "write(%u, Ox%lx, %u) failed [errno=%d, %s]\n",
                static_cast<unsigned>(printer->descriptor),
                reinterpret_cast<unsigned long>(buffer), static_cast<unsigned>(length), err,
                strerror(err));
        takeBackPiece(printer, written, lock.locked());
        return Put::Failed;
    }
    return Put::Written;
}

int errorLogMessage(ZoPrinterLevel level, const char *file, unsigned line, const char *text,
                    unsigned, void *)
{
    char levelName[16];
    snprintf(levelName, sizeof(levelName), "%s", zoPrinterLevelLineName(level));

    Guard guard;
    ZoErrPrinter *printer = &errPrinter;
    if (printer->bytes == 0) {
        if (printer->errorCount != 0 && !retryDue()) {
            return -1; // dropped: the last try failed a moment ago
        }
        if (openLog(printer) != 0) {
            holdOffRetry();
            return -1;
        }
        printer->errorCount = 0;
    }

    struct tm local;
    unsigned millis;
    localNow(&local, &millis);
    char stamp[48];
    snprintf(stamp, sizeof(stamp), "%02u/%02u/%04u %02u:%02u:%02u.%03u", local.tm_mon + 1,
             local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
             millis);
    static char buffer[LINE_SIZE];
    int n;
    if (printer->detail != 0) {
        // The thread id's low 32 bits: enough to tell the threads apart.
        const auto thread = static_cast<unsigned>(static_cast<uint64_t>(pthread_self()));
        n = snprintf(buffer, sizeof(buffer), "[%s] [%s] [%u-%s:%u] %s", stamp, levelName, thread,
                     file, line, text);
    } else {
        n = snprintf(buffer, sizeof(buffer), "[%s] [%s] %s", stamp, levelName, text);
    }
    if (n < 0) {
        return -1;
    }
    size_t length = static_cast<size_t>(n);
    if (length >= LINE_SIZE) {
        char marker[64];
        int m = snprintf(marker, sizeof(marker), " (TRUNCATED %u CHARS FROM MSG!)\n",
                         static_cast<unsigned>(length - LINE_SIZE));
        memcpy(buffer + (LINE_SIZE - 1) - m, marker, static_cast<size_t>(m));
        length = LINE_SIZE - 1;
    }
    Put put = putLine(printer, buffer, length, true);
    if (put == Put::Moved) {
        closeHeld(printer);
        if (openLog(printer) != 0) {
            holdOffRetry();
            return -1;
        }
        printer->errorCount = 0;
        put = putLine(printer, buffer, length, false);
    }
    if (put != Put::Written) {
        return -1;
    }
    printer->bytes += static_cast<int32_t>(length);
    if (printer->bytes > printer->maxfilesize) {
        closeHeld(printer);
    }
    return 1;
}

} // namespace

const BvPrinterFuncs daemonPrinterFuncs = {nullptr, errorLogMessage, nullptr};

int zoPrinterParseProperties(ZoErrPrinter *printer, const char *properties)
{
    const size_t size = strlen(properties) + 1;
    auto *copy = static_cast<char *>(bvMalloc(size));
    if (copy == nullptr) {
        return 5;
    }
    memcpy(copy, properties, size);

    Guard guard;
    setUp(printer);
    bool failed = false;
    char *save = nullptr;
    for (char *item = strtok_r(copy, ",", &save); item != nullptr && !failed;
         item = strtok_r(nullptr, ",", &save)) {
        char *eq = strchr(item, '=');
        if (eq == nullptr) {
            fprintf(stderr, "ERROR: Failed to parse printer sessings '%s'\n", item);
            failed = true;
            break;
        }
        *eq = '\0';
        const char *name = item;
        const char *value = eq + 1;
        if (strcmp(name, "where") == 0) {
            if (strcmp(value, "stdout") == 0) {
                printer->where = ZO_ERR_PRINTER_WHERE_STDOUT;
            } else if (strcmp(value, "file") == 0) {
                printer->where = ZO_ERR_PRINTER_WHERE_FILE;
            } else {
                fprintf(stderr, "ERROR: unrecognized value for printer where '%s'\n", value);
                failed = true;
            }
        } else if (strcmp(name, "sync") == 0) {
            printer->sync = atoi(value);
        } else if (strcmp(name, "maxfilesize") == 0) {
            printer->maxfilesize = atoi(value);
        } else if (strcmp(name, "maxfilenum") == 0) {
            printer->maxfilenum = atoi(value);
        } else {
            fprintf(stderr, "ERROR: Unrecognized printer config setting name '%s'\n", name);
            failed = true;
        }
    }
    bvFree(copy);
    if (failed) {
        fprintf(stderr, "ERROR: PrinterSettings parse error\n");
        return -1;
    }
    // The next line closes the current file and opens it with the new
    // settings.
    printer->bytes = 0;
    return 0;
}

void zoErrPrinterGet(const ZoErrPrinter *printer, ZoErrPrinter *copy)
{
    Guard guard;
    *copy = *printer;
}
