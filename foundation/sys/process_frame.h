// The process frame: the installation root and base directory, the process's
// name and application type, the pid file, the process's signals and the
// sys module's start-up and shut-down.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Application type bits that choose the base directory under $BVROOT.
enum : uint32_t {
    ZO_APP_GUI_SVR = 0x1,
    ZO_APP_DEV_SVR = 0x2,
    ZO_APP_HA_SVR = 0x4,
    // Trace into the error log rather than the console.
    ZO_APP_ERROR_LOG_PRINTER = 0x2000000,
};

extern uint32_t globalAppType;
// Names the error log, the profiling path and the default printer
// configuration prefix.
extern const char *globalProcessName;

// Stores the application type and sets the base directory; a missing
// installation root or base directory ends the process with status 1.
int zoSetBaseDir(uint32_t appType);
const char *zoGetBaseDir(void);
uint32_t zoGetAppType(void);

// Signals. SIGINT, SIGHUP, SIGUSR1 and SIGUSR2 are taken by one thread of
// their own (started by sysStartup) which runs globalSignalHandler for each,
// so the handler and the application's callbacks run as ordinary code, never
// inside an interrupted thread. SIGPIPE and SIGXFSZ are ignored.
using ZoSignalCallback = int (*)(int signal);
ZoSignalCallback zoSignalInt(ZoSignalCallback callback);
ZoSignalCallback zoSignalHup(ZoSignalCallback callback);
ZoSignalCallback zoSignalUsr2(ZoSignalCallback callback);
// Stored, never used by the handler.
int zoSignalUsr1(int value);
int zoReRegisterSignalInt(ZoSignalCallback callback);
// SIGINT clears the alive flag, then ends the process (exit code 99) when
// instant exit is on, else calls the INT callback; SIGHUP calls the HUP
// callback; SIGUSR1 and SIGUSR2 are only traced.
void globalSignalHandler(int signal);

// Switches the process to the user named by "setuid.user" in the base
// directory's configuration file; failures end the process.
int zoSetUidGid(void);
int zoInitGroups(const char *user, gid_t group);
// The "<process>.port" key of "<directory>/cfg/mgt-svr.cfg"; a missing or
// bad value ends the process.
uint16_t zoGetAppSpecificPort(const char *directory);

// The sys module's own work: pid file, signals, the process mutexes.
// The pid file is held under an exclusive lock (flock) for the process's
// life and judged by it: a file whose lock is free is stale and taken over.
// A start that finds it held writes nothing and removes nothing, but takes
// the file once the holder lets it go, should it still run then.
// sysShutdown removes the file this process holds, before letting it go.
int sysStartup(char **argv);
int sysShutdown(void);
