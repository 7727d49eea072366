/*
 * Watches a configured list of applications from one background thread and publishes the CPU use
 * and memory sizes of each as counters in the statistics tree. initCpuStats allocates the shared
 * record myCpuStatsData and starts the thread; the thread waits, reads the configuration, builds
 * the tree and the process state, and then samples in rounds. Because configuration happens on the
 * thread, its failures show in the phase and the trace and not in the result of initCpuStats. The
 * record must outlive the thread, so cleanCpuStats stops the thread before it frees anything.
 * After uninitCpuStats alone the record stays, and a new initCpuStats is refused until
 * cleanCpuStats has run.
 */
#include "mechs/cpu_stats.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/process_frame.h"
#include "foundation/sys/process_state.h"
#include "foundation/sys/zo_file.h"
#include "foundation/sys/zo_path.h"
#include "foundation/sys/zo_time.h"
#include "mechs/property_file.h"

#define CPU_TRACE(level, ...) ZO_TRACE(sysCpuStatsLinkSupport_level, level, __VA_ARGS__)

// Handed to posix_spawn so that the probed program inherits this process's environment.
extern char **environ;

// NULL means not initialised. It is set before the thread is created, since the thread finds its
// data through it, and it is cleared only when no thread is left to use it.
CpuStatsData *myCpuStatsData = nullptr;

namespace {

constexpr size_t kPidFilePath = 256;
constexpr size_t kPidText = 64;
constexpr size_t kVersionLine = 256;  // at most 255 characters
constexpr uint32_t kSlice = 20;       // ms between looks at the stop request

// Waiting times in milliseconds: before the configuration is read, before the first sampling
// round, between later rounds, and between two looks for a missing pid file.
struct Pauses {
    uint32_t first = 45000;
    uint32_t start = 30000;
    uint32_t round = 2000;
    uint32_t pidWait = 1000;
};
// Plain fields that the thread reads without a lock, so changes belong before initCpuStats.
Pauses pauses;
const char *baseDirOverride = nullptr;
char baseDirCopy[512];

// Written by the thread and by stopThread and read from other threads through the functions below,
// hence atomic.
std::atomic<int> running{0};
std::atomic<int> phase{CPU_STATS_IDLE};
// The thread, from its start until it has been stopped and joined.
ZoThread *statsThread = nullptr;

// Pairs an application name from the configuration, leading dot included, with its file under
// var/pids. The match is exact, and names that are not listed get no pid.
struct PidFile {
    const char *appName;
    const char *file;
};
constexpr PidFile kPidFiles[] = {
    {".devSvrDataCollector", "devSvrDataCollector.pid"},
    {".guiSvrMasterController", "guiSvrMasterController.pid"},
    {".devSvrDirectiveHandler", "devSvrDirectiveHandler.pid"},
    {".guiSvrDirectiveHandler", "guiSvrDirectiveHandler.pid"},
    {".guiSvrWebProxy", "guiSvrWebProxy.pid"},
};

const char *baseDir()
{
    return baseDirOverride != nullptr ? baseDirOverride : zoGetBaseDir();
}

// True while the thread may go on: not asked to stop, process alive.
bool mayGoOn(ZoThread *self)
{
    // self may be NULL when the caller does not run on a ZoThread; then only the state of the
    // process counts.
    return (self == nullptr || zoThreadIsAlive(self)) && zoProcessIsAlive();
}

// Sleeps ms milliseconds in short slices; false when the thread is asked to
// stop or the process ends meanwhile.
bool pauseFor(ZoThread *self, uint32_t ms)
{
    // The end is fixed once on the steady clock, so slices that sleep too long do not add up and a
    // change of the wall clock has no effect.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Asked before the time is looked at, so a stop request wins even when the pause is
        // already over.
        if (!mayGoOn(self)) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return true;
        }
        // The last slice is cut to what is left: 45 ms are slept as about 20, 20 and 5. The factor
        // 1000 turns milliseconds into the unit zoSleep is given here.
        zoSleep(static_cast<uint32_t>(left < kSlice ? left : kSlice) * 1000);
    }
}

// Converting a double outside the range of uint32_t is undefined in C++, so both ends are handled
// before the cast. The negated comparison also catches NaN, which becomes 0 like negative values.
uint32_t clamp32(double v)
{
    if (!(v > 0)) {
        return 0;
    }
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Rounds down, so 2,047 bytes give 1. Sizes that do not fit 32 bits of kilobytes, from 4 TiB on,
// stay at the maximum and do not wrap round to a small number.
uint32_t kilobytes32(uint64_t bytes)
{
    const uint64_t kb = bytes >> 10;
    return kb > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(kb);
}

// The first output line of path run with argv, without a shell; false when
// it cannot be run or prints nothing.
bool firstLineOf(const char *path, char *const argv[], char *line, size_t size)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the spawned program. The copy that dup2 puts on
    // its standard output does not inherit the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // A program that reads its input sees the end of file at once and cannot wait on this
    // process's own input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before reading starts: as long as it is open, the read loop
    // below would never see the end of the output.
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        return false;
    }
    bool got = false;
    if (FILE *out = fdopen(fds[0], "r")) {
        // fgets keeps the newline when it fits, and a line longer than size - 1 characters is cut.
        got = fgets(line, static_cast<int>(size), out) != nullptr;
        // Read to the end so that the program is not stopped by a full pipe.
        char rest[512];
        while (fread(rest, 1, sizeof(rest), out) > 0) {
        }
        fclose(out);
    } else {
        close(fds[0]);
    }
    int status = 0;
    // Collects the child so that no zombie remains, and tries again when a signal interrupts the
    // wait. The exit status has no influence on the result; the first line decides.
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return got;
}

void closeConfig(ZoPropertyFile *file)
{
    zoPropertyFileDestruct(file);
}

// format holds one %u for the application's index: "statusMonitor.%u.appName" with index 2 asks
// for "statusMonitor.2.appName". A missing key is traced here, so callers only need to pass the
// failure on.
bool configString(ZoPropertyFile *file, const char *format, unsigned index, char *value,
                  size_t size)
{
    char key[64];
    snprintf(key, sizeof(key), format, index);
    if (zoPropertyGetStr(file, key, value, size) != 0) {
        CPU_TRACE(ZO_PRINTER_ERROR, "zoPropertyGetStr('%s') failed\n", key);
        return false;
    }
    return true;
}

// The order matters: the configuration supplies apps and numApps, the tree needs them for one
// record per application, and the process state is built over the same array. After a failure the
// parts already built stay in the shared record until cleanCpuStats frees them.
bool configure(ZoThread *self)
{
    CpuStatsData *d = myCpuStatsData;
    if (readConfigFile() != 0) {
        CPU_TRACE(ZO_PRINTER_FATAL, "initCpuStats: readConfigFile() failed\n");
        return false;
    }
    if (createCpuStatisticsTree() != 0) {
        CPU_TRACE(ZO_PRINTER_FATAL, "initCpuStats: createCpuStatisticsTree() failed\n");
        return false;
    }
    d->hostState = zoStateConstruct(d->numApps, d->apps);
    if (d->hostState == nullptr) {
        CPU_TRACE(ZO_PRINTER_FATAL, "zoStateConstruct() failed\n");
        return false;
    }
    // A stop request that came in during these steps ends the thread before its first round.
    return mayGoOn(self);
}

// A stop request or a failed configuration skips or leaves the loop, and both ways lead to the
// ENDED phase. The thread argument is not used; the data comes from myCpuStatsData.
void cpuStatsThreadFunc(ZoThread *self, void *)
{
    CPU_TRACE(ZO_PRINTER_DEBUG, " thread cpuStatsThreadFunc created \n");
    running = 1;
    phase = CPU_STATS_STARTING;
    if (pauseFor(self, pauses.first) && configure(self)) {
        phase = CPU_STATS_SAMPLING;
        for (uint32_t round = 0;; round++) {
            // Only the first round waits the longer start pause. With the default pauses the
            // rounds are about two seconds apart.
            if (!pauseFor(self, round == 0 ? pauses.start : pauses.round)) {
                break;
            }
            CPU_TRACE(ZO_PRINTER_INFO, " starting cpu info collection \n");
            // True in rounds 0, 5, 10 and so on, which with the defaults means a sample about
            // every ten seconds.
            if (round % 5 == 0) {
                getCpuProcData();
            }
            // Also true in round 0 and then about every 100 seconds with the defaults, so that
            // applications which were restarted are picked up under their new pid.
            if (round % 50 == 0) {
                updateJavaPid();
                if (zoStateUpdateJavaPid(myCpuStatsData->apps, myCpuStatsData->numApps) != 0) {
                    CPU_TRACE(ZO_PRINTER_ERROR, "Failed to update java pid\n");
                }
            }
        }
    }
    running = 0;
    phase = CPU_STATS_ENDED;
    // Whoever frees the data stops this thread first and waits for it: it
    // stays until asked.
    while (zoThreadIsAlive(self)) {
        zoSleep(kSlice * 1000);
    }
}

// Does nothing to the thread when there is none, so uninitCpuStats and cleanCpuStats can be called
// one after the other. The state is reset only after the thread has gone, because the thread sets
// the ENDED phase itself and could otherwise overwrite IDLE.
void stopThread()
{
    if (statsThread != nullptr) {
        zoThreadDestruct(statsThread);
        statsThread = nullptr;
    }
    running = 0;
    phase = CPU_STATS_IDLE;
}

} // namespace

void cpuStatsSetBaseDir(const char *dir)
{
    if (dir == nullptr) {
        baseDirOverride = nullptr;
        return;
    }
    // Keeps a copy of its own, so the caller's string may go away. Paths longer than 511
    // characters are cut.
    snprintf(baseDirCopy, sizeof(baseDirCopy), "%s", dir);
    baseDirOverride = baseDirCopy;
}

// A zero stands for the default of that pause and not for no pause at all. The call sets all four,
// so values from an earlier call do not carry over.
void cpuStatsSetPauses(uint32_t firstMs, uint32_t startMs, uint32_t roundMs, uint32_t pidWaitMs)
{
    const Pauses defaults;
    pauses.first = firstMs != 0 ? firstMs : defaults.first;
    pauses.start = startMs != 0 ? startMs : defaults.start;
    pauses.round = roundMs != 0 ? roundMs : defaults.round;
    pauses.pidWait = pidWaitMs != 0 ? pidWaitMs : defaults.pidWait;
}

// Returns 0 once the thread has been started, which says nothing yet about the configuration. A
// second call without cleanCpuStats in between is refused and leaves the running thread alone.
int initCpuStats(void *threadData, const char *processKind)
{
    if (myCpuStatsData != nullptr) {
        CPU_TRACE(ZO_PRINTER_ERROR, "initCpuStats in bummer......\n");
        return -1;
    }
    myCpuStatsData = static_cast<CpuStatsData *>(bvCalloc(1, sizeof(CpuStatsData)));
    if (myCpuStatsData == nullptr) {
        CPU_TRACE(ZO_PRINTER_ERROR,
                  "zoCalloc(1, %d) failed -  could not allocate myCpuStatsData\n",
                  static_cast<int>(sizeof(CpuStatsData)));
        return -1;
    }
    // Only these two kinds have a configuration file here. For any other, or NULL, no thread is
    // made and the failure path below frees the record again.
    const bool known = processKind != nullptr &&
                       (strcmp(processKind, "guiSvr") == 0 || strcmp(processKind, "devSvr") == 0);
    if (known) {
        snprintf(myCpuStatsData->processKind, sizeof(myCpuStatsData->processKind), "%s",
                 processKind);
        // For "guiSvr" this gives var/guiSvr.cfg below the base directory.
        snprintf(myCpuStatsData->configPath, sizeof(myCpuStatsData->configPath), "%s/var/%s.cfg",
                 baseDir(), processKind);
        CPU_TRACE(ZO_PRINTER_DEBUG, "Config File for CPU stats is : %s\n",
                  myCpuStatsData->configPath);
        statsThread =
            zoThreadConstruct(cpuStatsThreadFunc, threadData, "cpuStatsThread", nullptr);
    }
    if (statsThread == nullptr) {
        CPU_TRACE(ZO_PRINTER_ERROR, "initCpuStats() failed in zoThreadConstruct() \n");
        CPU_TRACE(ZO_PRINTER_ERROR, "initCpuStats in bummer......\n");
        bvFree(myCpuStatsData);
        myCpuStatsData = nullptr;
        return -1;
    }
    CPU_TRACE(ZO_PRINTER_DEBUG, "Finished Initializing cpu statistics thread, initCpuStats\n");
    return 0;
}

// Stops the sampling but keeps the record and the counters in the tree, with their last values.
// The result is 1 and not 0.
int uninitCpuStats(void)
{
    stopThread();
    return 1;
}

int cpuStatsPhase(void)
{
    return phase.load();
}

int cpuStatsRunning(void)
{
    return running.load();
}

// Takes things down in the reverse order of their use: the thread first, then the process state
// built over apps, then the counters, and the memory last. It copes with a record whose
// configuration stopped halfway, and with none at all.
void cleanCpuStats(void)
{
    stopThread();
    CpuStatsData *d = myCpuStatsData;
    if (d == nullptr) {
        return;
    }
    if (d->hostState != nullptr) {
        zoStateDestruct(d->hostState);
    }
    // The tree keeps pointers to the records: they leave it before their
    // memory goes.
    for (uint16_t i = 0; d->appStats != nullptr && i < d->numApps; i++) {
        for (ZoStatistic *stat : {&d->appStats[i].vmSize, &d->appStats[i].vmRSS,
                                  &d->appStats[i].cpuUse}) {
            // Records that createCpuStatisticsTree did not reach still have the NULL node from
            // bvCalloc and must not be detached.
            if (stat->node.load() != nullptr) {
                zoStatisticDetach(stat);
            }
        }
    }
    bvFree(d->appStats);
    bvFree(d->apps);
    bvFree(d);
    myCpuStatsData = nullptr;
}

// ---- configuration ----

int readConfigFile(void)
{
    CpuStatsData *d = myCpuStatsData;
    if (d == nullptr) {
        return -1;
    }
    ZoPropertyFile *file = nullptr;
    if (zoPropertyFileFullyQualifiedOpen(d->configPath, &file) != 0) {
        CPU_TRACE(ZO_PRINTER_ERROR,
                  "createCpuStatisticsTree: zoPropertyFileFullyQualifiedOpen failed\n");
        return -1;
    }
    static const char numAppsKey[] = "statusMonitor.numApps";
    if (zoPropertyGetUint16(file, numAppsKey, &d->numApps) != 0) {
        CPU_TRACE(ZO_PRINTER_ERROR, "zoPropertyGetUint16('%s') failed\n", numAppsKey);
        closeConfig(file);
        return -1;
    }
    // At least one element is requested, because an allocation of zero bytes may return NULL and
    // would look like a lack of memory.
    d->apps = static_cast<MonitoredApp *>(bvCalloc(d->numApps > 0 ? d->numApps : 1,
                                                   sizeof(MonitoredApp)));
    if (d->apps == nullptr) {
        CPU_TRACE(ZO_PRINTER_ERROR, "zoCalloc() failed\n");
        closeConfig(file);
        return -1;
    }
    bool ok = true;
    for (unsigned i = 0; ok && i < d->numApps; i++) {
        MonitoredApp *app = &d->apps[i];
        if (!configString(file, "statusMonitor.%u.appName", i, app->appName,
                          sizeof(app->appName))) {
            ok = false;
            break;
        }
        // Waits until the pid file exists, so one application that is not up yet holds back the
        // whole configuration. When a stop request ends the wait, the loop still goes on, but
        // later waits return at once and configure then gives up.
        if (setJavaPid(app, 1) != 0) {
            CPU_TRACE(ZO_PRINTER_ERROR, "Get %s Java process id failed\n", app->appName);
        }
        char appPath[CPU_STATS_APP_PATH_SIZE];
        char isAgent[64];
        if (!configString(file, "statusMonitor.%u.appPath", i, appPath, sizeof(appPath)) ||
            !configString(file, "statusMonitor.%u.appIsAgent", i, isAgent, sizeof(isAgent))) {
            ok = false;
            break;
        }
        // Only the exact text "yes" makes an agent; "Yes" or "true" count as no.
        app->appIsAgent = strcmp(isAgent, "yes") == 0 ? 1 : 0;
        // Only agents are asked for their version, and one failed probe makes the whole
        // configuration fail.
        if (app->appIsAgent && cpuStatsVersionProbe(app, appPath) != 0) {
            ok = false;
        }
    }
    closeConfig(file);
    if (!ok) {
        bvFree(d->apps);
        d->apps = nullptr;
        d->numApps = 0;
        return -1;
    }
    return 0;
}

// Runs the application with "-v" and turns its first output line into appVersion. A line such as
// "Handler 4.2.1 (Build# 1234, x)" becomes "v4.2.1 (build 1234)".
int cpuStatsVersionProbe(MonitoredApp *app, const char *appPath)
{
    // The two extra bytes are for the slash and the NUL.
    char path[CPU_STATS_APP_PATH_SIZE + MONITORED_APP_NAME_SIZE + 2];
    const int n = snprintf(path, sizeof(path), "%s/%s", appPath, app->appName);
    // A cut path could name a different program, so it is refused and not run.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
        CPU_TRACE(ZO_PRINTER_ERROR, "zoSprintf for versionCommand failed\n");
        return -1;
    }
    // The program gets its path and "-v" as its arguments as they are: no
    // shell ever sees the configured names.
    char dashV[] = "-v";
    char *argv[] = {path, dashV, nullptr};
    if (!zoTestFile(path)) {
        CPU_TRACE(ZO_PRINTER_ERROR, "could not run %s -v\n", path);
        return -1;
    }
    char line[kVersionLine] = {};
    if (!firstLineOf(path, argv, line, sizeof(line))) {
        CPU_TRACE(ZO_PRINTER_ERROR, "error running %s -v\n", path);
        return -1;
    }
    const char *text = line;
    // The words are tried in this order, and the first one found anywhere in the line decides
    // where the version starts. Without a match the whole line is used.
    for (const char *word : {"Handler ", "Controller ", "Collector "}) {
        if (const char *at = strstr(line, word)) {
            text = at + strlen(word);
            break;
        }
    }
    int major = 0;
    int minor = 0;
    int patch = 0;
    char build[32] = {};
    static const char oneBlank[] =
        "%d.%d.%d (Build# "
        "%31[ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890abcdefghijklmnopqrstuvwxyz],";
    static const char twoBlanks[] =
        "%d.%d.%d  (Build# "
        "%31[ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890abcdefghijklmnopqrstuvwxyz],";
    // Four conversions mean three numbers and a build id. The width of 31 leaves room for the NUL
    // in build.
    if (sscanf(text, oneBlank, &major, &minor, &patch, build) == 4 ||
        sscanf(text, twoBlanks, &major, &minor, &patch, build) == 4) {
        snprintf(app->appVersion, sizeof(app->appVersion), "v%d.%d.%d (build %s)", major, minor,
                 patch, build);
    } else {
        // Text in another form is kept as it is, cut to the field, so an unusual version line is
        // no error.
        snprintf(app->appVersion, sizeof(app->appVersion), "%s", text);
    }
    return 0;
}

// Reads the application's pid file into processId. With wait set it polls until the file exists
// and returns -1 if it has to stop first. Without it a missing file counts as a process that is
// shut down: the result is 0 and processId keeps its old value.
int setJavaPid(MonitoredApp *app, int wait)
{
    const char *file = nullptr;
    for (const PidFile &p : kPidFiles) {
        if (strcmp(app->appName, p.appName) == 0) {
            file = p.file;
        }
    }
    // No pid file is known for this name, which is no error; -1 marks the missing pid.
    if (file == nullptr) {
        app->processId = -1;
        return 0;
    }
    char path[kPidFilePath];
    snprintf(path, sizeof(path), "%s/var/pids/%s", baseDir(), file);
    if (!wait) {
        if (!zoTestFile(path)) {
            CPU_TRACE(ZO_PRINTER_DEBUG, "Process shutdown: %s\n", path);
            return 0;
        }
    } else {
        // The waiting runs on the caller's thread, so that thread's own stop request has to end
        // it.
        ZoThread *self = zoThreadSelf();
        while (!zoTestFile(path)) {
            CPU_TRACE(ZO_PRINTER_DEBUG, "Wait until java process up.\n");
            if (!pauseFor(self, pauses.pidWait)) {
                return -1;
            }
        }
    }
    const int fd = zoOpen(path, ZO_FD_RDONLY, 0);
    if (fd < 0) {
        CPU_TRACE(ZO_PRINTER_ERROR, "zoOpen(%s, O_RDONLY) failed\n", path);
        return -1;
    }
    // One byte more than is read, so the text can be terminated even when all 64 bytes are filled.
    char text[kPidText + 1] = {};
    const ssize_t n = zoRead(fd, text, kPidText);
    if (n < 0) {
        CPU_TRACE(ZO_PRINTER_ERROR, "Failed to read data out\n");
    } else {
        text[n] = '\0';
        // strtol stops at the first character that is not a digit, so a newline after the number
        // does no harm. An empty file gives 0.
        app->processId = static_cast<int32_t>(strtol(text, nullptr, 10));
    }
    if (zoClose(fd) != 0) {
        CPU_TRACE(ZO_PRINTER_ERROR, "zoClose('%s') failed\n", path);
        return -1;
    }
    return 0;
}

// Does not wait for missing files, so a sampling round is not held up. Failures are only traced,
// and the result is 0 in any case.
int updateJavaPid(void)
{
    CpuStatsData *d = myCpuStatsData;
    for (uint16_t i = 0; d != nullptr && i < d->numApps; i++) {
        if (setJavaPid(&d->apps[i], 0) != 0) {
            CPU_TRACE(ZO_PRINTER_ERROR, "Failed setJavaPid %s\n", d->apps[i].appName);
        }
    }
    return 0;
}

// ---- statistics ----

int createCpuStatisticsTree(void)
{
    CpuStatsData *d = myCpuStatsData;
    if (d == nullptr) {
        return -1;
    }
    d->statsRoot = zoStatisticMkPath(nullptr, "ProcessCpuInfo");
    if (d->statsRoot == nullptr) {
        return -1;
    }
    d->appStats = static_cast<CpuStatsAppStats *>(
        bvCalloc(d->numApps > 0 ? d->numApps : 1, sizeof(CpuStatsAppStats)));
    if (d->appStats == nullptr) {
        CPU_TRACE(ZO_PRINTER_ERROR, "zoCalloc() failed\n");
        return -1;
    }
    for (uint16_t i = 0; i < d->numApps; i++) {
        CpuStatsAppStats &s = d->appStats[i];
        char path[16 + MONITORED_APP_NAME_SIZE];
        // The configured name is appended without a separator; its own leading dot provides one,
        // as in "ProcessCpuInfo.guiSvrWebProxy".
        snprintf(path, sizeof(path), "ProcessCpuInfo%s", d->apps[i].appName);
        s.group = zoStatisticMkPath(nullptr, path);
        if (s.group == nullptr) {
            return -1;
        }
        const struct {
            const char *name;
            const char *help;
            ZoStatistic *stat;
        } counters[] = {{"vmSize", "VmSize", &s.vmSize},
                        {"vmRSS", "VmRSS", &s.vmRSS},
                        {"cpuUse", "CPU % (1%=100)", &s.cpuUse}};
        for (const auto &c : counters) {
            // The tree is given the address of a record inside appStats, so that array must not
            // move or be freed while the record is attached.
            if (zoStatisticAttach(s.group, zoStatParent, c.name, 0, 0, zoStatCounter, c.stat) ==
                nullptr) {
                return -1;
            }
            zoStatisticDefineHelp(c.stat, c.help);
        }
    }
    return 0;
}

// Copies the current process values into the counters. An application without a running process is
// set to 0, while one whose process count cannot be read keeps its previous values.
int getCpuProcData(void)
{
    CpuStatsData *d = myCpuStatsData;
    for (uint16_t i = 0; d != nullptr && d->appStats != nullptr && i < d->numApps; i++) {
        const int appId = d->apps[i].appId;
        const int n = zoStateGetNumOfProcesses(appId);
        if (n < 0) {
            CPU_TRACE(ZO_PRINTER_ERROR, "zoStateGetNumOfProcesses failed\n");
            continue;
        }
        uint32_t cpu = 0;
        uint32_t vm = 0;
        uint32_t rss = 0;
        if (n > 0) {
            // Only the first process of an application is measured.
            if (const ZoStateValue *v = zoStateGetEpsStateVariableValue(appId, 0, PROC_CPU_PERCENT)) {
                // The counter holds hundredths of a percent, cut and not rounded: 12.345 % becomes
                // 1234.
                cpu = clamp32(std::trunc(static_cast<double>(v->f) * 100));
            }
            if (const ZoStateValue *v = zoStateGetEpsStateVariableValue(appId, 0, PROC_VM_SIZE)) {
                vm = kilobytes32(v->u64);
            }
            if (const ZoStateValue *v = zoStateGetEpsStateVariableValue(appId, 0, PROC_RSS)) {
                rss = kilobytes32(v->u64);
            }
        }
        zoStatisticSetValue(&d->appStats[i].cpuUse, 0, cpu);
        zoStatisticSetValue(&d->appStats[i].vmSize, 0, vm);
        zoStatisticSetValue(&d->appStats[i].vmRSS, 0, rss);
    }
    return 0;
}

// Writes the application list to the trace at notice level. Without a record only the two banner
// lines appear.
void printAppArray(void)
{
    CpuStatsData *d = myCpuStatsData;
    CPU_TRACE(ZO_PRINTER_NOTICE, "CPU STATS  ***********************\n");
    for (uint16_t i = 0; d != nullptr && i < d->numApps; i++) {
        CPU_TRACE(ZO_PRINTER_NOTICE, "App # %d \n", i);
        CPU_TRACE(ZO_PRINTER_NOTICE, "Appname: %s \n", d->apps[i].appName);
        CPU_TRACE(ZO_PRINTER_NOTICE, "App process id:: %d \n", d->apps[i].processId);
        CPU_TRACE(ZO_PRINTER_NOTICE, "AppId: %d \n", d->apps[i].appId);
    }
    CPU_TRACE(ZO_PRINTER_NOTICE, "CPU STATS  ***********************\n");
}
