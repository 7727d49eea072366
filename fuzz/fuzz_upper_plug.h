// The layer above a framing plug in the framing fuzz targets: it answers each
// delivered frame with a result drawn from the input's seed, touches every
// byte it is given (so the sanitizers check the bounds) and forgets its
// endpoint on disconnect.
#pragma once

#include <cstdint>
#include <sys/ioctl.h>

#include "net/net_plug.h"
#include "net/plug_buff.h"

namespace fuzz_upper {

struct Upper {
    NetPlug *ep = nullptr;
    uint32_t seed = 0;
    uint32_t next()
    {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    }
};

inline int upperData(void *opaque, PlugBuff *buf)
{
    auto *up = static_cast<Upper *>(opaque);
    volatile uint8_t sum = 0;
    for (const uint8_t *p = buf->dataStart; p < buf->dataEnd; p++) {
        sum = static_cast<uint8_t>(sum + *p);
    }
    static const int answers[] = {NETPLUG_SEND_OK, NETPLUG_SEND_OK, NETPLUG_SEND_OK,
                                  NETPLUG_SEND_QUEUED, NETPLUG_SEND_NONE, NETPLUG_SEND_ERROR};
    return answers[up->next() % 6];
}

inline int upperFlow(void *, uint32_t)
{
    return 0;
}

inline void upperDisconnect(void *opaque, uint8_t)
{
    static_cast<Upper *>(opaque)->ep = nullptr;
}

// Bytes written but not yet read on a descriptor.
inline int pending(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

} // namespace fuzz_upper
