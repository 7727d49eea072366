// Sleeping and the alive flag, used by the file and process functions of
// this folder until the process-state and time wrappers are available here.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>

inline void sysSleepUsecs(uint32_t usecs)
{
    struct timespec ts;
    ts.tv_sec = usecs / 1000000u;
    ts.tv_nsec = static_cast<long>(usecs % 1000000u) * 1000;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

inline int sysProcessIsAlive()
{
    return 1;
}
