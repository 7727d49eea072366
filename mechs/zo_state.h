// Host state (module sysmon): machine figures, the partitions of the
// file-system table and the processes of registered applications, kept as
// typed state variables that callers look up by state, instance and id. A
// look-up refreshes the figures first when they are more than 2 seconds old
// (the host snooper reads them from /proc and the file systems).
//
// No locks: the table, the registrations and the values handed out are
// rewritten by every refresh, so all callers run on one thread, and a value
// pointer stays valid only until the next refresh.
#pragma once

#include <cstdint>

#include "foundation/containers/zo_counted_string.h"
#include "foundation/containers/zo_list.h"
#include "foundation/sys/zo_time.h"
#include "mechs/monitored_app.h"

// Variable types. Sizes are kept in 64 bits (type 2) so that processes
// above 4 GiB and partitions above 4 TiB read right.
enum ZoStateVarType : int32_t {
    ZO_STATE_TYPE_UINT32 = 1,
    ZO_STATE_TYPE_UINT64 = 2,
    ZO_STATE_TYPE_FLOAT = 3,
    ZO_STATE_TYPE_DOUBLE = 6,
    ZO_STATE_TYPE_STRING = 7,  // a ZoString owned by the variable
};

// Variable ids.
enum ZoStateVarId : int32_t {
    // Machine (state 0, one instance).
    MAC_LAST_PID = 0,          // uint32: newest process id; -1 when absent
    MAC_LOAD_AVG_1 = 1,        // double
    MAC_LOAD_AVG_5 = 2,        // double
    MAC_LOAD_AVG_15 = 3,       // double
    MAC_CPU_IDLE = 4,          // float, percent
    MAC_CPU_USER = 5,          // float, percent
    MAC_CPU_SYSTEM = 6,        // float, percent
    MAC_MEM_TOTAL_KB = 7,      // uint64
    MAC_MEM_FREE_KB = 8,       // uint64: free plus page cache
    MAC_SWAP_USED_KB = 9,      // uint64
    MAC_SWAP_FREE_KB = 10,     // uint64
    // Partition (state 1, one instance per listed fstab line).
    MAC_PARTITION_FILESYSTEM_NAME = 11,  // string: the device field
    MAC_PARTITION_MOUNT_POINT = 12,      // string
    MAC_PARTITION_FILESYSTEM_TYPE = 13,  // string
    MAC_PARTITION_SIZE_KBYTES = 14,      // uint64
    MAC_PARTITION_FREE_KBYTES = 15,      // uint64
    MAC_PARTITION_AVAIL_KBYTES = 16,     // uint64: for unprivileged users
    MAC_PARTITION_INODES = 17,           // uint64
    MAC_PARTITION_FREE_INODES = 18,      // uint64
    MAC_PARTITION_NAME_MAX = 19,         // uint32
    // Process (one instance per matching process of a registration).
    PROC_PID = 20,           // uint32
    PROC_OWNER = 21,         // uint32: user id of its /proc directory
    PROC_ZERO_22 = 22,       // uint32, always 0
    PROC_OWNER_AGAIN = 23,   // uint32, as 21
    PROC_ZERO_24 = 24,       // uint32, always 0
    PROC_PARENT_PID = 25,    // uint32
    PROC_ZERO_26 = 26,       // uint32, always 0
    PROC_SESSION = 27,       // uint32
    PROC_VM_SIZE = 28,       // uint64, bytes
    PROC_RSS = 29,           // uint64, bytes
    PROC_CPU_SECONDS = 30,   // float
    PROC_PRIORITY = 31,      // uint32 (the kernel's signed value, as its bits)
    PROC_CPU_PERCENT = 32,   // float, percent of one CPU since the previous refresh
    PROC_MEM_PERCENT = 33,   // float, resident size against physical memory
};

enum : int32_t {
    ZO_STATE_MACHINE = 0,
    PARTITION_STATE = 1,
    ZO_STATE_MACHINE_VARS = 11,
    ZO_STATE_PARTITION_VARS = 9,
    ZO_STATE_NAME_CHARS = 15,  // a kernel process name
};

union ZoStateValue {
    uint32_t u32;
    uint64_t u64;
    float f;
    double d;
    ZoString *str;
};

struct ZoStateVariable {
    int32_t type;  // ZoStateVarType
    int32_t id;
    ZoStateValue value;
};

struct MacStateInstance {
    int32_t len;
    ZoStateVariable *vars;
};

struct MacState {
    int32_t index;
    int32_t count;
    MacStateInstance *instances;
};

// One process that matched a registration.
struct ZoSysState {
    int32_t pid;
    int32_t varCount;
    ZoStateVariable *vars;  // in the order of the registration's varIds
    uint64_t ticks;         // CPU time in clock ticks, for the next refresh's share
};

struct ZoSysRegisteredApplication {
    int32_t id;
    int32_t processId;  // matched when no process carries the name
    char *name;         // at most 15 characters
    ZoList *processes;  // "PROCESS_LIST" of ZoSysState; NULL before the first refresh
    int32_t varCount;
    int32_t *varIds;
};

struct ZoState {
    uint16_t appCount;
    MonitoredApp *apps;  // the caller's
    int32_t registered;
};

// Out-record of diskSpaceStatusMonitor: sizes in KB, usages in hundredths
// of a percent.
struct diskStruct {
    uint64_t dtotal;
    uint64_t dfree;
    uint64_t dused;
    uint16_t dusage;
    uint64_t itotal;
    uint64_t ifree;
    uint64_t iused;
    uint16_t iusage;
};

// Machine and partitions. NULL (traced) when the refresh fails, the
// instance is out of range or the variable is not there.
ZoStateValue *zoStateGetEkoStateVariableValue(int stateIndex, int instanceIndex, int varId);
// The same look-up giving the whole variable, its type included.
ZoStateVariable *zoStateGetEkoStateVariable(int stateIndex, int instanceIndex, int varId);
int zoStateGetNumOfMsInstances(int stateIndex);

// Registered applications and their processes.
int zoStateRegisterApplication(int32_t processId, const char *name, int varCount,
                               const int32_t *varIds);
int zoStateUnregisterApplication(int id);
int zoStateUpdateJavaPid(const MonitoredApp *apps, int count);
int zoStateGetNumOfProcesses(int id);
int zoStateGetNumOfProcessesPid(int32_t processId);
// No refresh.
ZoStateValue *zoStateGetEpsStateVariableValue(int id, int instanceIndex, int varId);
int findRegisteredApplicationById(int id, ZoList *list, ZoSysRegisteredApplication *out);
int findRegisteredApplicationByProcessId(int32_t processId, ZoList *list,
                                         ZoSysRegisteredApplication *out);
int findRegisteredApplicationByName(const char *name, ZoList *list,
                                    ZoSysRegisteredApplication *out);
void deallocateZoSysState(ZoSysState *state);
void deallocateZoSysRegisteredApplication(ZoSysRegisteredApplication *app);
void macStateInstanceDelFunc(MacState *entry);

// The applications of the CPU statistics, registered with the variables
// CPU percent, virtual size and resident size.
ZoState *zoStateConstruct(uint16_t appCount, MonitoredApp *apps);
int zoStateDestruct(ZoState *state);

int diskSpaceStatusMonitor(diskStruct *disk, const char *path);

// Module sysmon.
extern const char sysmonLinkSupport_version[];
int sysmonLinkSupport_init(char **argv);
int sysmonLinkSupport_exit(void);
int sysmonStartup(void);
int sysmonShutdown(void);

// The clock of the 2-second refresh rule; NULL puts back zoTime. A new clock
// makes the next reads refresh.
using ZoStateClock = ZoTime (*)(void);
void zoStateSetClock(ZoStateClock clock);
