// CPU and memory statistics of the suite's server processes. The thread
// "cpuStatsThread" reads the applications from the server's configuration
// ("statusMonitor.*" keys of <base>/var/<kind>.cfg), finds their process
// ids in their pid files, asks each agent for its version, registers them
// with the host state and then samples every 10 seconds, publishing
// "ProcessCpuInfo.<app>.{vmSize,vmRSS,cpuUse}" counters in the statistics
// tree. Traces under sysCpuStatsLinkSupport_level.
//
// The thread runs until it is stopped (uninitCpuStats, or cleanCpuStats,
// which stops it first) or the process ends; its data is freed only after it
// has been stopped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/sys/zo_thread.h"
#include "mechs/monitored_app.h"
#include "mechs/zo_stat.h"
#include "mechs/zo_state.h"

inline constexpr size_t CPU_STATS_KIND_SIZE = 10;
inline constexpr size_t CPU_STATS_CONFIG_PATH_SIZE = 200;
inline constexpr size_t CPU_STATS_APP_PATH_SIZE = 256;

struct CpuStatsAppStats {
    ZoStatNode *group;  // "ProcessCpuInfo" followed by the application's name
    ZoStatistic vmSize;  // KB
    ZoStatistic vmRSS;   // KB
    ZoStatistic cpuUse;  // hundredths of a percent of one CPU
};

struct CpuStatsData {
    char processKind[CPU_STATS_KIND_SIZE];  // "guiSvr" or "devSvr"
    char configPath[CPU_STATS_CONFIG_PATH_SIZE];
    uint16_t numApps;
    MonitoredApp *apps;
    ZoState *hostState;
    ZoStatNode *statsRoot;  // "ProcessCpuInfo"
    CpuStatsAppStats *appStats;
};

extern CpuStatsData *myCpuStatsData;

// 0 when the thread is started; -1 otherwise (unknown kind, already
// started, no memory, no thread).
int initCpuStats(void *threadData, const char *processKind);
// Stops the thread and waits until it has ended. Returns 1.
int uninitCpuStats(void);
// Stops the thread if it runs, then frees the host state, the statistics
// (detached from the tree first) and the record.
void cleanCpuStats(void);
// Where the thread is: not started (or stopped), in its first pause or its
// configuration, sampling, or ended (configuration failed or the process is
// ending) and waiting to be stopped.
enum CpuStatsPhase : int {
    CPU_STATS_IDLE = 0,
    CPU_STATS_STARTING = 1,
    CPU_STATS_SAMPLING = 2,
    CPU_STATS_ENDED = 3,
};
int cpuStatsPhase(void);
// 1 from the thread's start until it ends (the running flag).
int cpuStatsRunning(void);

// The thread's steps, on myCpuStatsData.
int readConfigFile(void);
int createCpuStatisticsTree(void);
int getCpuProcData(void);
int updateJavaPid(void);
// The process id from the application's pid file; with wait, until the
// file appears (-1 when the process or the thread ends first).
int setJavaPid(MonitoredApp *app, int wait);
// Runs "<appPath>/<appName> -v" (no shell) and sets appVersion from its
// first line. 0, or -1 when it cannot be run or prints nothing.
int cpuStatsVersionProbe(MonitoredApp *app, const char *appPath);
void printAppArray(void);

// Seams: the base directory (NULL: the process's), and the pauses of the
// thread in milliseconds (first pause, before the first round, between
// rounds, between pid-file checks); 0 keeps the default.
void cpuStatsSetBaseDir(const char *dir);
void cpuStatsSetPauses(uint32_t firstMs, uint32_t startMs, uint32_t roundMs, uint32_t pidWaitMs);
