// One configured application of the CPU statistics: the record the
// statistics fill from their configuration and pid files, the host state
// registers (writing appId), and the default status record reads.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t MONITORED_APP_NAME_SIZE = 128;
inline constexpr size_t MONITORED_APP_VERSION_SIZE = 256;

struct MonitoredApp {
    int32_t appId;  // registration id in the host state; 0 until registered
    char appName[MONITORED_APP_NAME_SIZE];
    char appVersion[MONITORED_APP_VERSION_SIZE];  // agents only
    int32_t appIsAgent;
    int32_t processId;  // from the pid file; -1 without one
};
