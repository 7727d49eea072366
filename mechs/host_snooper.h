// Host snooper: fills the host state from /proc, the file-system table and
// statfs. snoopSystem refreshes the machine instance and rebuilds the
// partitions; snoopProcess rebuilds the process list of every registered
// application. CPU shares are measured over the interval since the previous
// refresh of their kind. Traces under sysmonLinkSupport_level.
//
// Files are read by full path below a /proc root ("/proc" unless set), and
// the file-system table from a settable path ("/etc/fstab"): the working
// directory of the process is never changed.
#pragma once

#include <sys/statfs.h>
#include <sys/time.h>

#include <cstdint>

#include "mechs/zo_state.h"

int snoopSystem(MacState *table);
int snoopProcess(ZoList *list);
int machine_init(void);
int getSiMacInfo(MacStateInstance *instance);
int getPartitionMacInfo(MacState *entry);
// The CPU split: out[i] = the share of counter i in tenths of a percent
// (rounded half up, never negative) of the differences to old, which then
// takes the new values. Returns the total of the differences.
int64_t percentages(int count, int32_t *out, const uint64_t *now, uint64_t *old, int64_t *diffs);

// Previous CPU time of one process instance.
struct ZoProcCpuSample {
    int32_t pid;
    double seconds;
};
// Every process instance of every registration; its number is added to
// count. The caller frees the array with bvFree.
ZoProcCpuSample *trackcputimeSec(ZoList *list, int *count);
int initilizeRegisteredApplicationList(ZoList *list);
// Owner of the process's /proc directory, or -1.
int proc_owner(int pid);
// The low 16 bits as a binary fraction (bit 15 worth 1), times 100.
long double convertFractionToPercent(uint32_t value);

// Seams. NULL restores the default.
void zoStateSnooperSetPaths(const char *procRoot, const char *fstabPath);
using ZoStatfsFunc = int (*)(const char *path, struct statfs *buf);
void zoStateSnooperSetStatfs(ZoStatfsFunc func);
// The clock of the process refresh's elapsed time (gettimeofday's contract).
using ZoSnooperClock = int (*)(struct timeval *tv);
void zoStateSnooperSetClock(ZoSnooperClock clock);
// statfs through the seam.
int zoStateStatfs(const char *path, struct statfs *buf);
// Forgets the samples and the set-up, as at process start.
void zoStateSnooperReset(void);
