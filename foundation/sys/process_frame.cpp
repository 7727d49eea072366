#include "foundation/sys/process_frame.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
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

// The pid file this process wrote, and the pid it wrote there; empty when
// it wrote none (or found another instance's).
char pidFile[1024];
pid_t pidWritten = 0;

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

// The process id a pid file names, or 0 when it names none.
pid_t pidFileOwner(const char *path)
{
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        return 0;
    }
    long value = 0;
    const bool read = fscanf(file, "%ld", &value) == 1;
    fclose(file);
    return read && value > 0 && value <= INT32_MAX ? static_cast<pid_t>(value) : 0;
}

// The file an executable link names, less the mark the kernel adds once
// that file was removed or replaced on disk. False when it cannot be read.
bool executablePath(const char *link, char *path, size_t size)
{
    const ssize_t n = readlink(link, path, size - 1);
    if (n <= 0 || static_cast<size_t>(n) >= size - 1) {
        return false;
    }
    path[n] = '\0';
    static constexpr char removed[] = " (deleted)";
    const size_t mark = sizeof(removed) - 1;
    if (static_cast<size_t>(n) > mark && strcmp(path + n - mark, removed) == 0) {
        path[n - mark] = '\0';
    }
    return true;
}

// A process that still runs this program: the pid is alive and runs the
// file this process runs, or a file of the same path or name. A server
// keeps running from its file when the installation replaces it, and may be
// started from a copy elsewhere; either must keep its pid file. A pid left
// behind by a server that ended at once may belong to any other program by
// now.
bool runsThisProgram(pid_t pid)
{
    if (kill(pid, 0) != 0 && errno != EPERM) {
        return false;
    }
    char link[64];
    snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(pid));
    struct stat theirs;
    struct stat ours;
    if (stat(link, &theirs) == 0 && stat("/proc/self/exe", &ours) == 0 &&
        theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino) {
        return true;
    }
    char theirPath[PATH_MAX + 16];
    char ourPath[PATH_MAX + 16];
    if (!executablePath(link, theirPath, sizeof(theirPath)) ||
        !executablePath("/proc/self/exe", ourPath, sizeof(ourPath))) {
        return false;
    }
    return strcmp(theirPath, ourPath) == 0 || strcmp(fileTail(theirPath), fileTail(ourPath)) == 0;
}

// Whether the process, by the name it was started under, writes a pid file
// of this name: the same program started in another role writes another
// file, and may since have been given the pid a stale file of this role
// names. A command line that cannot be read is taken to match.
bool writesPidFileNamed(pid_t pid, const char *name)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", static_cast<int>(pid));
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        return true;
    }
    char argv0[PATH_MAX + 1];
    const size_t n = fread(argv0, 1, sizeof(argv0) - 1, file);
    fclose(file);
    if (n == 0) {
        return true; // a process ending, or a kernel thread
    }
    argv0[n] = '\0';
    char *argv[] = {argv0, nullptr};
    return strcmp(pidName(argv), name) == 0;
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
    const int length = snprintf(pidFile, sizeof(pidFile), "%s/%s.pid", pidDir, pidName(argv));
    // A second start must not take the running instance's file: it would
    // remove it when it stops, most likely at once as its port is taken.
    // A file naming any other process (this program in another role
    // included) is stale and taken over.
    const pid_t holder = length < static_cast<int>(sizeof(pidFile)) ? pidFileOwner(pidFile) : 0;
    if (holder != 0 && holder != pid && runsThisProgram(holder) &&
        writesPidFileNamed(holder, pidName(argv))) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_WARN,
                 "%s names the running process %d; left as it is\n", pidFile,
                 static_cast<int>(holder));
        pidFile[0] = '\0';
        return 0;
    }
    FILE *file = length < static_cast<int>(sizeof(pidFile)) ? zoFopen(pidFile, "w") : nullptr;
    if (file == nullptr) {
        int err = length < static_cast<int>(sizeof(pidFile)) ? errno : ENAMETOOLONG;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "zoFopen(%s, \"w\") failed [errno=%d, %s]\n", pidFile, err, strerror(err));
        pidFile[0] = '\0';
        return -1;
    }
    if (zoFprintf(file, "%d\n", static_cast<int>(pid)) < 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "zoFprintf(%s, %d) failed [errno=%d, %s]\n", pidFile, static_cast<int>(pid), err,
                 strerror(err));
        zoFclose(file);
        return -1;
    }
    const int fd = zoFgetFD(file);
    if (zoFclose(file) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "zoFclose(%d=%s) failed [errno=%d, %s]\n",
                 fd, pidFile, err, strerror(err));
        return -1;
    }
    pidWritten = pid;
    return 0;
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
    // Only the file as this process wrote it: another instance may have
    // taken the name since, and a file this process failed to write is not
    // known to be its own.
    if (pidFile[0] != '\0' && pidWritten != 0 && pidFileOwner(pidFile) == pidWritten &&
        unlink(pidFile) != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "unlink(%s) failed [errno=%d, %s]\n",
                 pidFile, err, strerror(err));
    }
    pidFile[0] = '\0';
    pidWritten = 0;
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
