/*
 * Keeps the process-wide flags as relaxed atomics, ends the process, and wraps stdio calls so that
 * a failure is traced with its errno. Both instant-exit functions test the same flag and leave
 * through _exit; they differ in how the farewell line gets out. zoStop does not exit by itself but
 * raises SIGINT, so the installed action decides what follows. Wrappers taking a stream pass it
 * through zoStdStream first.
 */
#include "foundation/sys/process_state.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler writes these words");

std::atomic<int> globalProcessIsAlive{ZO_TRUE};
std::atomic<int> isInstantExitEnabled{1};
std::atomic<int> isDisableErrorFgets{0};

namespace {

constexpr char instantExitLine[] = "Instant exit, no graceful shutdown\n";
constexpr int instantExitCode = 99;

unsigned long addressOf(const void *p)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

} // namespace

int zoProcessIsAlive(void)
{
    return globalProcessIsAlive.load(std::memory_order_relaxed) != 0 ? ZO_TRUE : ZO_FALSE;
}

int zoEnableInstantExit(int flag)
{
    isInstantExitEnabled.store(flag, std::memory_order_relaxed);
    return flag;
}

void zoInstantExitOption(void)
{
    if (isInstantExitEnabled.load(std::memory_order_relaxed) == 0) {
        return;
    }
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_NOTICE, "%s", instantExitLine);
    // _exit does not flush stdio, so buffered output would be lost without these two calls.
    fflush(stdout);
    fflush(stderr);
    _exit(instantExitCode);
}

void zoInstantExitOptionFromSignal(void)
{
    if (isInstantExitEnabled.load(std::memory_order_relaxed) == 0) {
        return;
    }
    // The length leaves out the terminating null byte. The result does not matter because the
    // process ends next.
    ssize_t ignored = write(STDERR_FILENO, instantExitLine, sizeof(instantExitLine) - 1);
    (void)ignored;
    _exit(instantExitCode);
}

int zoStop(void)
{
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_NOTICE, " Graceful shut down \n");
    // A result of 0 says only that the signal was sent; with a handler that returns, zoStop goes
    // on to return 1.
    if (kill(getpid(), SIGINT) != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, " - error in kill(SIGINT), instant exit\n");
        zoExit(1);
    }
    return 1;
}

void zoExit(int code)
{
    exit(code);
}

FILE *zoStdStream(FILE *stream)
{
    // A null pointer is number 0 here and so selects stdin, for output calls too.
    switch (reinterpret_cast<uintptr_t>(stream)) {
    case 0:
        return stdin;
    case 1:
        return stdout;
    case 2:
        return stderr;
    default:
        return stream;
    }
}

int zoPrintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    errno = 0;
    int n = vprintf(format, args);
    va_end(args);
    if (n < 0) {
        // Copied at once, since strerror and the trace may change errno.
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "vprintf(%s, ...) failed [errno=%d, %s]\n",
                 format, err, strerror(err));
    }
    return n;
}

int zoScanf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    errno = 0;
    int n = vscanf(format, args);
    va_end(args);
    // End of input before the first conversion also gives EOF and is traced, while a mismatch
    // gives 0 and is not.
    if (n < 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "vscanf(%s, ...) failed [errno=%d, %s]\n",
                 format, err, strerror(err));
    }
    return n;
}

int zoSscanf(const char *text, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    errno = 0;
    int n = vsscanf(text, format, args);
    va_end(args);
    // Text that runs out early counts as a failure: "" against %d gives EOF, "abc" gives 0.
    if (n < 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "vscanf(%s, %s, ...) failed [errno=%d, %s]\n", text, format, err, strerror(err));
    }
    return n;
}

char *zoFgets(char *buf, int size, FILE *stream)
{
    FILE *f = zoStdStream(stream);
    errno = 0;
    char *result = fgets(buf, size, f);
    // Tests the error indicator, not the result, because fgets also returns null at a plain end of
    // file.
    if (ferror(f) && isDisableErrorFgets.load(std::memory_order_relaxed) == 0) {
        int err = errno;
        // Prints the stream as the caller passed it, so number 1 shows as 1.
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "fgets(%lx, %d, %lx) failed [errno=%d, %s]\n", addressOf(buf), size,
                 addressOf(stream), err, strerror(err));
    }
    return result;
}

int zoDisableErrorFgets(void)
{
    isDisableErrorFgets.store(1, std::memory_order_relaxed);
    return 1;
}

int zoFputs(const char *text, FILE *stream)
{
    errno = 0;
    int n = fputs(text, zoStdStream(stream));
    if (n == EOF) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "fputs(%s, %lx) failed [errno=%d, %s]\n",
                 text, addressOf(stream), err, strerror(err));
    }
    return n;
}
