#include "foundation/sys/process_frame.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"
#include "foundation/sys/arc_profile.h"
#include "foundation/sys/cfg_file.h"
#include "foundation/sys/dir_iterator.h"
#include "foundation/sys/process_state.h"
#include "foundation/sys/zo_dir.h"
#include "foundation/sys/zo_file.h"
#include "foundation/sys/zo_mutex.h"
#include "foundation/sys/zo_path.h"
#include "foundation/sys/zo_thread.h"

uint32_t globalAppType = 0;
const char *globalProcessName = "kvxAdapaterServer";

namespace {

char baseDir[256];

// Failures before the printer exists go to stderr and end the process. A
// failed start must never look like a clean exit, hence status 1.
[[noreturn]] void refuseToStart()
{
    fflush(stderr);
    exit(1);
}

} // namespace

int zoSetBaseDir(uint32_t appType)
{
    globalAppType = appType;
    const char *root = getenv("BVROOT");
    if (root == nullptr) {
        fprintf(stderr, "\nthe environment variable \"BVROOT\" is not set!\n\n");
        refuseToStart();
    }
    if (!zoTestDir(root)) {
        fprintf(stderr, "\n$BVROOT directory \"%s\" does not exist!\n\n", root);
        refuseToStart();
    }
    const char *sub = (appType & ZO_APP_GUI_SVR)   ? "GuiSvr"
                      : (appType & ZO_APP_DEV_SVR) ? "DevSvr"
                      : (appType & ZO_APP_HA_SVR)  ? "HaSvr"
                                                   : nullptr;
    if (sub != nullptr) {
        const size_t length = strlen(root);
        const bool slash = length > 0 && root[length - 1] == '/';
        snprintf(baseDir, sizeof(baseDir), slash ? "%s%s" : "%s/%s", root, sub);
    } else if (getcwd(baseDir, sizeof(baseDir)) == nullptr) {
        baseDir[0] = '\0';
    }
    if (!zoTestDir(baseDir)) {
        fprintf(stderr, "\n$BVROOT-based directory \"%s\" does not exist!\n\n", baseDir);
        refuseToStart();
    }
    return 1;
}

const char *zoGetBaseDir(void)
{
    return baseDir;
}

uint32_t zoGetAppType(void)
{
    return globalAppType;
}

namespace {

std::atomic<ZoSignalCallback> intCallback{nullptr};
std::atomic<ZoSignalCallback> hupCallback{nullptr};
std::atomic<ZoSignalCallback> usr2Callback{nullptr};
std::atomic<int> usr1Value{0};

// The pid file. Its holder keeps an exclusive lock (flock) on it from its
// claim until sysShutdown removes it, or until the process ends: a file
// whose lock is free is stale, whatever pid it names, and a file whose lock
// is held belongs to a running process. A pid alone proves nothing: pids
// are reused, and a start that has written its pid may yet give up.
struct PidFile {
    pthread_mutex_t mutex;
    char path[1024];
    int fd;         // holds the lock; -1 when none is held
    unsigned claim; // counts claims and shut-downs: a waiter of an earlier one gives up
    bool wanted;    // from a claim to the shut-down
};
PidFile pidFile = {PTHREAD_MUTEX_INITIALIZER, "", -1, 0, false};

struct PidFileGuard {
    PidFileGuard() { pthread_mutex_lock(&pidFile.mutex); }
    ~PidFileGuard() { pthread_mutex_unlock(&pidFile.mutex); }
    PidFileGuard(const PidFileGuard &) = delete;
    PidFileGuard &operator=(const PidFileGuard &) = delete;
};

// The four signals the frame handles. They are blocked in the thread that
// starts the sys module, before the process makes its other threads (which
// inherit the mask), and are taken by the signal thread alone.
constexpr int handledSignals[] = {SIGINT, SIGHUP, SIGUSR1, SIGUSR2};
constexpr const char *handledNames[] = {"SIGINT", "SIGHUP", "SIGUSR1", "SIGUSR2"};

std::atomic<bool> signalThreadStarted{false};

void *signalLoop(void *)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : handledSignals) {
        sigaddset(&set, signal);
    }
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) {
            globalSignalHandler(signal);
        }
    }
    return nullptr;
}

// Blocks one signal in this thread (and so in every thread made later).
bool takeSignal(int signal, const char *name)
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    int status = pthread_sigmask(SIG_BLOCK, &one, nullptr);
    if (status != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "signal(%s) failed [errno=%d, %s]\n",
                 name, status, strerror(status));
        return false;
    }
    return true;
}

bool startSignalThread()
{
    if (signalThreadStarted.exchange(true)) {
        return true;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int status = pthread_create(&thread, &attr, signalLoop, nullptr);
    pthread_attr_destroy(&attr);
    if (status != 0) {
        signalThreadStarted = false;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "pthread_create(signal thread) failed [errno=%d, %s]\n", status,
                 strerror(status));
        return false;
    }
    return true;
}

void AtExitCallback()
{
}

// The pid file is named after the command less its first character
// (".devSvrManager" writes devSvrManager.pid); a command name too short for
// that takes the process's name.
const char *pidName(char **argv)
{
    const char *tail = argv[0] != nullptr ? fileTail(argv[0]) : "";
    return strlen(tail) >= 2 ? tail + 1 : globalProcessName;
}

bool lastComponentIsServerDir(const char *dir)
{
    const char *tail = fileTail(dir);
    if (*tail == '/') {
        tail++;
    }
    return strcmp(tail, "GuiSvr") == 0 || strcmp(tail, "DevSvr") == 0 ||
           strcmp(tail, "HaSvr") == 0;
}

// Whether the descriptor's file is still the one at the path.
bool isAtPath(int fd, const char *path)
{
    struct stat held;
    struct stat named;
    return fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

enum class PidLock { Held, Busy, Failed };

// Opens the pid file (creating it) and takes its lock if it is free. A
// holder removes its file before it lets the lock go, so a lock taken on a
// file no longer at the path is let go again and the path tried anew. The
// descriptor is not handed to programs this process runs: the lock would
// outlive it.
PidLock lockPidFile(const char *path, int *fd, int *err)
{
    for (;;) {
        *fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (*fd < 0) {
            *err = errno;
            return PidLock::Failed;
        }
        int status;
        do {
            status = flock(*fd, LOCK_EX | LOCK_NB);
        } while (status != 0 && errno == EINTR);
        if (status != 0) {
            *err = errno;
            close(*fd);
            *fd = -1;
            return *err == EWOULDBLOCK ? PidLock::Busy : PidLock::Failed;
        }
        if (isAtPath(*fd, path)) {
            return PidLock::Held;
        }
        close(*fd);
    }
}

// Writes the pid into the locked file and keeps it. The pid goes in over
// what a stale file held, which is then cut to its length, so that a file
// taken over is never seen empty. On failure the file is removed, while
// still locked, and let go. Called with the pid file's mutex held.
bool takePidFile(int fd, pid_t pid)
{
    char text[32];
    const int length = snprintf(text, sizeof(text), "%d\n", static_cast<int>(pid));
    if (pwrite(fd, text, static_cast<size_t>(length), 0) != length ||
        ftruncate(fd, length) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "zoFprintf(%s, %d) failed [errno=%d, %s]\n", pidFile.path, static_cast<int>(pid),
                 err, strerror(err));
        unlink(pidFile.path);
        close(fd);
        return false;
    }
    pidFile.fd = fd;
    return true;
}

// A start that found the pid file held waits for the lock beside its work:
// should this process be the one that goes on running (the holder was a
// start that lost the port, or a server that is stopping), it takes the
// file as soon as the holder lets it go. A process that stops first takes
// nothing and makes nothing: the file is made (and taken at once) only
// under the mutex, while the process still wants it; the wait itself only
// opens the file there is.
void *pidFileWaiter(void *arg)
{
    const auto claim = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
    for (;;) {
        int fd = -1;
        {
            PidFileGuard guard;
            if (!pidFile.wanted || pidFile.claim != claim) {
                return nullptr;
            }
            int err = 0;
            switch (lockPidFile(pidFile.path, &fd, &err)) {
            case PidLock::Held:
                takePidFile(fd, getpid());
                return nullptr;
            case PidLock::Failed:
                return nullptr;
            case PidLock::Busy:
                break;
            }
            fd = open(pidFile.path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd >= 0) {
            int status;
            do {
                status = flock(fd, LOCK_EX);
            } while (status != 0 && errno == EINTR);
            close(fd);
            if (status != 0) {
                return nullptr;
            }
        }
    }
}

void startPidFileWaiter(unsigned claim)
{
    // No signal may reach this thread: the frame's signal thread takes them.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int status = pthread_create(&thread, &attr, pidFileWaiter,
                                      reinterpret_cast<void *>(static_cast<uintptr_t>(claim)));
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (status != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "pthread_create(pid file) failed [errno=%d, %s]\n", status, strerror(status));
    }
}

int writePidFile(char **argv, pid_t pid)
{
    char pidDir[300];
    if (lastComponentIsServerDir(baseDir)) {
        snprintf(pidDir, sizeof(pidDir), "%s/var/pids", baseDir);
        if (!zoTestDir(pidDir)) {
            fprintf(stderr, "\npid dir \"%s\" does not exist!\n\n", pidDir);
            fflush(stderr);
            exit(-1);
        }
    } else {
        snprintf(pidDir, sizeof(pidDir), "/tmp");
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_WARN, "setting pid dir to /tmp\n");
    }
    PidFileGuard guard;
    const int length =
        snprintf(pidFile.path, sizeof(pidFile.path), "%s/%s.pid", pidDir, pidName(argv));
    int fd = -1;
    int err = ENAMETOOLONG;
    const PidLock lock = length < static_cast<int>(sizeof(pidFile.path))
                             ? lockPidFile(pidFile.path, &fd, &err)
                             : PidLock::Failed;
    const unsigned claim = ++pidFile.claim;
    pidFile.wanted = lock != PidLock::Failed;
    switch (lock) {
    case PidLock::Held:
        return takePidFile(fd, pid) ? 0 : -1;
    case PidLock::Busy:
        // A second start must not touch the running instance's file: it
        // writes nothing and removes nothing.
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_WARN,
                 "%s is held by a running process; left as it is\n", pidFile.path);
        startPidFileWaiter(claim);
        return 0;
    case PidLock::Failed:
        break;
    }
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "zoFopen(%s, \"w\") failed [errno=%d, %s]\n",
             pidFile.path, err, strerror(err));
    return -1;
}

} // namespace

ZoSignalCallback zoSignalInt(ZoSignalCallback callback)
{
    intCallback = callback;
    return callback;
}

ZoSignalCallback zoSignalHup(ZoSignalCallback callback)
{
    hupCallback = callback;
    return callback;
}

ZoSignalCallback zoSignalUsr2(ZoSignalCallback callback)
{
    usr2Callback = callback;
    return callback;
}

int zoSignalUsr1(int value)
{
    usr1Value = value;
    return value;
}

int zoReRegisterSignalInt(ZoSignalCallback callback)
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGINT);
    int status = pthread_sigmask(SIG_BLOCK, &one, nullptr);
    if (status != 0 || !startSignalThread()) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "signal(SIGINT) failed while trying to reregister the signal. [errno=%d, %s]\n",
                 status, strerror(status));
        return -1;
    }
    intCallback = callback;
    return 0;
}

void globalSignalHandler(int signal)
{
    if (signal != SIGPIPE) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_INFO, "received signal %d\n", signal);
    }
    if (signal == SIGHUP) {
        if (ZoSignalCallback callback = hupCallback.load()) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_INFO, "calling app's HUP callback\n");
            callback(signal);
        }
        return;
    }
    if (signal == SIGINT) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_DEBUG,
                 "setting globalProcessIsAlive to ZO_FALSE\n");
        // This runs on the signal thread, beside the others: with instant
        // exit on, a thread that saw the flag cleared could end the process
        // its own way first (an ordered stop with status 0). So the exit
        // goes first, and the flag is cleared only when it returns.
        zoInstantExitOption();
        globalProcessIsAlive = ZO_FALSE;
        if (ZoSignalCallback callback = intCallback.load()) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_INFO, "calling app's INT callback\n");
            callback(signal);
        }
        return;
    }
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_DEBUG, "handling unkown signal %d\n", signal);
}

int sysStartup(char **argv)
{
    zoBBInitPath();
    const pid_t pid = getpid();
    if (argv != nullptr && writePidFile(argv, pid) != 0) {
        return -1;
    }
    if (atexit(AtExitCallback) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "atexit(AtExitCallback) failed [errno=%d, %s]\n", err, strerror(err));
        return -1;
    }
    for (size_t i = 0; i < sizeof(handledSignals) / sizeof(handledSignals[0]); i++) {
        if (!takeSignal(handledSignals[i], handledNames[i])) {
            return -1;
        }
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "signal(SIGPIPE) failed [errno=%d, %s]\n",
                 err, strerror(err));
        return -1;
    }
    // A write past the process's file size limit fails (EFBIG), as on a
    // full disk, instead of ending the process.
    if (sigaction(SIGXFSZ, &ignore, nullptr) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "signal(SIGXFSZ) failed [errno=%d, %s]\n",
                 err, strerror(err));
        return -1;
    }
    if (!startSignalThread()) {
        return -1;
    }
    globalProcessThreadListMutex = zoMutexConstruct();
    if (globalProcessThreadListMutex == nullptr) {
        ZO_TRACE_CORE("zoMutexConstruct(&globalProcessThreadListMutex) failed\n");
    }
    globalReadDirMutex = zoMutexConstruct();
    if (globalReadDirMutex == nullptr) {
        ZO_TRACE_CORE("zoMutexConstruct(&globalReadDirMutex) failed\n");
    }
    return 0;
}

int sysShutdown(void)
{
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_NOTICE, "Exiting...\n");
    ZoMutex *readDir = globalReadDirMutex;
    globalReadDirMutex = nullptr;
    zoMutexDestruct(readDir);
    ZoMutex *threadList = globalProcessThreadListMutex;
    globalProcessThreadListMutex = nullptr;
    zoMutexDestruct(threadList);
    PidFileGuard guard;
    pidFile.wanted = false;
    pidFile.claim++;
    if (pidFile.fd >= 0) {
        // Removed before the lock is let go: a start waiting for it then
        // finds the name free and makes its own file, instead of taking
        // this one as it goes.
        if (isAtPath(pidFile.fd, pidFile.path) && unlink(pidFile.path) != 0) {
            int err = errno;
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "unlink(%s) failed [errno=%d, %s]\n",
                     pidFile.path, err, strerror(err));
        }
        close(pidFile.fd);
        pidFile.fd = -1;
    }
    return 0;
}

int zoInitGroups(const char *user, gid_t group)
{
    return initgroups(user, group);
}

int zoSetUidGid(void)
{
    const char *tail = fileTail(baseDir);
    if (*tail == '/') {
        tail++;
    }
    const char *cfgName = strcmp(tail, "GuiSvr") == 0   ? "guiSvr.cfg"
                          : strcmp(tail, "DevSvr") == 0 ? "devSvr.cfg"
                          : strcmp(tail, "HaSvr") == 0  ? "haSvr.cfg"
                                                        : nullptr;
    if (cfgName == nullptr) {
        return 1;
    }
    char cfg[512];
    snprintf(cfg, sizeof(cfg), "%s/var/%s", baseDir, cfgName);
    if (!zoTestFile(cfg)) {
        fprintf(stderr, "\nsystem config file \"%s\" missing!\n\n", cfg);
        exit(-1);
    }
    char user[128];
    if (getCfgFileVal(cfg, "setuid.user", user, sizeof(user)) != 0) {
        fprintf(stderr, "\ncfg file \"%s\" does not contain key \"setuid.user\"!\n\n", cfg);
        exit(-1);
    }
    struct passwd *pw = getpwnam(user);
    if (pw == nullptr) {
        fprintf(stderr, "\ngetpwnam('%s') failed\n\n", user);
        exit(-1);
    }
    if (zoInitGroups(user, pw->pw_gid) != 0) {
        int err = errno;
        fprintf(stderr, "initgroups('%s', '%u') failed [errno=%d, %s]\n", user,
                static_cast<unsigned>(pw->pw_gid), err, strerror(err));
        exit(-1);
    }
    if (setgid(pw->pw_gid) != 0) {
        int err = errno;
        fprintf(stderr, "setgid('%u') failed [errno=%d, %s]\n", static_cast<unsigned>(pw->pw_gid),
                err, strerror(err));
        exit(-1);
    }
    if (setuid(pw->pw_uid) != 0) {
        int err = errno;
        fprintf(stderr, "setuid('%u') failed [errno=%d, %s]\n", static_cast<unsigned>(pw->pw_uid),
                err, strerror(err));
        exit(-1);
    }
    return 0;
}

uint16_t zoGetAppSpecificPort(const char *directory)
{
    char cfg[512];
    char key[128];
    char value[64];
    snprintf(cfg, sizeof(cfg), "%s/cfg/mgt-svr.cfg", directory);
    snprintf(key, sizeof(key), "%s.port", globalProcessName);
    if (getCfgFileVal(cfg, key, value, sizeof(value)) != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_FATAL, "getCfgFileVal('%s', '%s') failed\n",
                 cfg, key);
        zoExit(1);
    }
    unsigned long port = 0;
    char *end = nullptr;
    // A value that is not wholly a port number would name another port.
    if (zoStrtoul(value, &end, 10, &port) != 0 || end == value || *end != '\0' ||
        port > 0xFFFF) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_FATAL, "zoStrtoul('%s', NULL, 10) failed\n",
                 value);
        zoExit(1);
    }
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_INFO, "%s's port is %u\n", globalProcessName,
             static_cast<unsigned>(port));
    return static_cast<uint16_t>(port);
}
