// The process frame: the installation root and base directory, the process's
// name and application type.
#pragma once

#include <cstdint>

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
