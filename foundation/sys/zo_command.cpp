/*
 * Runs external commands and waits for them, either through /bin/sh with a pipe to the caller or
 * directly from a path and argument array. The shell path is split in two: zoPopen starts the
 * child and records stream and pid in a shared list, and zoPclose looks the stream up there,
 * closes it and reaps the child; zoSystem is one call of each. The direct forms spawn, feed or
 * withhold input, and reap within a single call. Results are raw wait statuses, or -1 for failure.
 */
#include "foundation/sys/zo_command.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_path.h"

extern char **environ;

namespace {

// Streams started by zoPopen and the processes behind them, for zoPclose.
struct Started {
    // A node is allocated by zoPopen, belongs to the list while the stream is open, and is freed
    // by zoPclose.
    FILE *stream;
    pid_t pid;
    Started *next;
};

// Guards startedList and its links; it is not held while closing a stream or waiting for a child,
// so a slow command does not block other callers.
pthread_mutex_t startedMutex = PTHREAD_MUTEX_INITIALIZER;
Started *startedList = nullptr;

// Tests the first word of a command line (up to one of the separators) as a
// regular file; a word longer than maxWord characters is refused unread.
bool firstWordIsFile(const char *command, const char *separators, size_t maxWord,
                     const char *failFormat)
{
    // Without a separator this is the length of the whole command.
    const size_t length = strcspn(command, separators);
    // Holds 255 characters and the terminator, so maxWord must not exceed 255; the callers pass
    // 255 and 127.
    char word[256];
    if (length <= maxWord) {
        memcpy(word, command, length);
        word[length] = '\0';
        if (zoTestFile(word)) {
            return true;
        }
    }
    // failFormat must take an int precision and a string, as %.*s does, so that only the first
    // word is printed.
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, failFormat, static_cast<int>(length),
             command);
    return false;
}

// The started command gets SIGPIPE and SIGXFSZ at their default actions and
// no blocked signals, whatever this process does with them; the attribute
// object carries that into the child only.
void childSignals(posix_spawnattr_t *attr)
{
    sigset_t none;
    sigset_t ignoredHere;
    sigemptyset(&none);
    sigemptyset(&ignoredHere);
    sigaddset(&ignoredHere, SIGPIPE);
    sigaddset(&ignoredHere, SIGXFSZ);
    // Ignored signals and the signal mask survive exec, hence both resets. The two sets take
    // effect only through the flags set last. A failure is traced, and the caller still spawns.
    if (posix_spawnattr_setsigdefault(attr, &ignoredHere) != 0 ||
        posix_spawnattr_setsigmask(attr, &none) != 0 ||
        posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "sigpipe enable failed\n");
    }
}

// Reaps one child, going on after interruptions. The result is the raw wait status, so exit code 1
// reads as 256; -1 leaves the reason in errno.
int waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

} // namespace

FILE *zoPopen(const char *command, const char *mode)
{
    if (command == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "NULL command \n");
        return nullptr;
    }
    // Checked before the shell starts, because the spawn of /bin/sh would succeed even when the
    // program named in the command is missing.
    if (!firstWordIsFile(command, " \t", 255, "zoTestFile(%.*s) failed\n")) {
        return nullptr;
    }
    const bool reading = mode[0] == 'r';
    // Both ends are made close-on-exec, so a child started meanwhile by another thread cannot
    // inherit one and hold the pipe open.
    int fds[2];
    int err = 0;
    // Only the first letter counts: "rb" is taken as "r", while "x" gives EINVAL.
    if (mode[0] != 'r' && mode[0] != 'w') {
        err = EINVAL;
    } else if (pipe2(fds, O_CLOEXEC) != 0) {
        err = errno;
    }
    if (err != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "popen(\"%s\",\"%s\") failed [errno=%d, %s]\n", command, mode, err,
                 strerror(err));
        return nullptr;
    }
    const int childEnd = reading ? fds[1] : fds[0];
    const int ourEnd = reading ? fds[0] : fds[1];

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    childSignals(&attr);
    // The duplicate made by dup2 is not close-on-exec, so it survives into the shell while the
    // original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, childEnd, reading ? STDOUT_FILENO : STDIN_FILENO);
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char *argv[] = {shell, dashC, const_cast<char *>(command), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so errno is not consulted.
    err = posix_spawn(&pid, shell, &actions, &attr, argv, environ);
    const bool spawned = err == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // When reading, a write end left open here would keep the end of file from ever arriving.
    close(childEnd);

    FILE *stream = nullptr;
    auto *started = static_cast<Started *>(bvMalloc(sizeof(Started)));
    if (err == 0 && started != nullptr) {
        stream = fdopen(ourEnd, reading ? "r" : "w");
        if (stream == nullptr) {
            err = errno;
        }
    } else if (err == 0) {
        err = ENOMEM;
    }
    // Failed spawn, failed allocation and failed fdopen all meet here, with err holding the
    // reason.
    if (stream == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "popen(\"%s\",\"%s\") failed [errno=%d, %s]\n", command, mode, err,
                 strerror(err));
        // Closed before the wait, so that a child reading its input sees the end and can finish;
        // the wait then keeps it from staying a zombie.
        close(ourEnd);
        bvFree(started);
        if (spawned) {
            waitFor(pid);
        }
        return nullptr;
    }
    started->stream = stream;
    started->pid = pid;
    pthread_mutex_lock(&startedMutex);
    started->next = startedList;
    startedList = started;
    pthread_mutex_unlock(&startedMutex);
    return stream;
}

int zoPclose(FILE *stream)
{
    pthread_mutex_lock(&startedMutex);
    // Walks the links rather than the nodes, so that removing the first entry and a later one is
    // the same assignment.
    Started **at = &startedList;
    while (*at != nullptr && (*at)->stream != stream) {
        at = &(*at)->next;
    }
    // Null for a stream that zoPopen did not start or that was already closed; then nothing is
    // closed and ECHILD is reported.
    Started *started = *at;
    if (started != nullptr) {
        *at = started->next;
    }
    pthread_mutex_unlock(&startedMutex);

    int status = -1;
    int err = ECHILD;
    if (started != nullptr) {
        // Must come before the wait: a command reading its input to the end would not exit while
        // this end is open. The node is already out of the list, so a reused FILE address cannot
        // match it.
        fclose(stream);
        status = waitFor(started->pid);
        err = errno;
        bvFree(started);
    }
    if (status == -1) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "pclose(%lx) failed [errno=%d, %s]\n",
                 reinterpret_cast<unsigned long>(stream), err, strerror(err));
    }
    return status;
}

int zoSystem(const char *command)
{
    if (command == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "NULL command\n");
        return -1;
    }
    // Only a space ends the word here, so a tab directly after the program name counts as part of
    // it, unlike in zoPopen.
    if (!firstWordIsFile(command, " ", 127, "zoTestFile('%.*s') failed\n")) {
        return -1;
    }
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_INFO, "executing '%s'\n", command);
    // Opened for writing and closed at once, so the command finds its input empty while its output
    // goes to this process's stdout.
    FILE *input = zoPopen(command, "w");
    int status = input != nullptr ? zoPclose(input) : -1;
    if (status == 127) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "popen('%s') returned 127 [execve() for /bin/sh failed]\n", command);
    } else if (status == -1) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "popen('%s') returned -1 [some error other then execve() failing on /bin/sh "
                 "occured]\n",
                 command);
    }
    return status;
}

// Runs the file without a shell, so spaces and quotes in the arguments arrive unchanged. The path
// is used as given, with no search through PATH. Blocks until the child has ended.
int zoSpawnv(const char *path, char *const argv[])
{
    if (path == nullptr || argv == nullptr || argv[0] == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "NULL command\n");
        return -1;
    }
    if (!zoTestFile(path)) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "zoTestFile('%s') failed\n", path);
        return -1;
    }
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_INFO, "executing '%s'\n", path);
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    childSignals(&attr);
    // Keeps the child from reading this process's own input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int err = posix_spawn(&pid, path, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // No child exists in this case and pid holds nothing usable, so the wait must not be reached.
    if (err != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "posix_spawn(\"%s\") failed [errno=%d, %s]\n", path, err, strerror(err));
        return -1;
    }
    int status = waitFor(pid);
    if (status == -1) {
        err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "waitpid(%d) failed [errno=%d, %s]\n",
                 static_cast<int>(pid), err, strerror(err));
    }
    return status;
}

int zoSpawnvInput(const char *path, char *const argv[], const void *input, size_t length, int outFd)
{
    // Null input is accepted with length 0; the command then sees an empty input.
    if (path == nullptr || argv == nullptr || argv[0] == nullptr || (input == nullptr && length != 0)) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "NULL command\n");
        return -1;
    }
    if (!zoTestFile(path)) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "zoTestFile('%s') failed\n", path);
        return -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        const int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "pipe() failed [errno=%d, %s]\n", err,
                 strerror(err));
        return -1;
    }
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_INFO, "executing '%s'\n", path);
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    childSignals(&attr);
    // The write end is close-on-exec and vanishes in the child; otherwise the child would hold its
    // own input open and never see its end.
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    // With -1 the command keeps this process's stdout. outFd stays open and belongs to the caller;
    // if it is a pipe, someone else must drain it, since this call returns only after the command
    // has ended.
    if (outFd != -1) {
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    }
    pid_t pid;
    int err = posix_spawn(&pid, path, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // With this copy closed, the child's exit leaves no reader, so a write fails with EPIPE
    // instead of blocking on a full pipe.
    close(fds[0]);
    if (err != 0) {
        close(fds[1]);
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "posix_spawn(\"%s\") failed [errno=%d, %s]\n", path, err, strerror(err));
        return -1;
    }
    // A command that exits without reading must not end this process with
    // SIGPIPE: the signal is held back on this thread while writing and a
    // pending one is taken away before the mask returns.
    sigset_t pipeOnly;
    sigset_t old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    bool written = true;
    const auto *p = static_cast<const char *>(input);
    size_t left = length;
    while (left > 0) {
        const ssize_t n = write(fds[1], p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            err = errno;
            written = false;
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "write to '%s' failed [errno=%d, %s]\n",
                     path, err, strerror(err));
            break;
        }
        // A write may take only part: with 10 bytes left and 4 taken, p moves on by 4 and 6
        // remain.
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Gives the command its end of input; waiting first could block both sides for good.
    close(fds[1]);
    if (!written) {
        const struct timespec zero = {0, 0};
        // The zero timeout makes this a poll that stops as soon as no SIGPIPE is pending.
        while (sigtimedwait(&pipeOnly, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Reached after a failed write too, so the child is reaped either way.
    int status = waitFor(pid);
    if (status == -1) {
        err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "waitpid(%d) failed [errno=%d, %s]\n",
                 static_cast<int>(pid), err, strerror(err));
    }
    // Input that was not fully written counts as failure, even if the command exited with 0.
    return written ? status : -1;
}
