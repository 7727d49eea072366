// Stand-ins the device daemon's tests put in place of its recorder, its
// clock and its pauses.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "broker/devicedaemon/dd_recorder.h"
#include "net/plug_buff.h"

namespace ddtest {

inline void noPause(uint32_t)
{
}

// The event clock's fixed reading.
inline uint32_t fixedClock(void)
{
    return 1000;
}

// The recorder's queue as the broker fills it.
struct Recorded {
    static std::vector<std::string> &all()
    {
        static std::vector<std::string> b;
        return b;
    }
    static std::mutex &m()
    {
        static std::mutex mutex;
        return mutex;
    }
    static int qrm(PlugBuff *b)
    {
        std::lock_guard<std::mutex> lock(m());
        all().emplace_back(reinterpret_cast<const char *>(b->dataStart), plugBuffDataLength(b));
        bvDdFreeLogBuffer(b);
        return 0;
    }
    static std::vector<std::pair<uint32_t, uint32_t>> &deletes()
    {
        static std::vector<std::pair<uint32_t, uint32_t>> d;
        return d;
    }
    static int deleteParser(uint32_t domainId, uint32_t deviceId)
    {
        std::lock_guard<std::mutex> lock(m());
        deletes().emplace_back(domainId, deviceId);
        return 0;
    }
    static void clear()
    {
        std::lock_guard<std::mutex> lock(m());
        all().clear();
        deletes().clear();
    }
    static size_t count()
    {
        std::lock_guard<std::mutex> lock(m());
        return all().size();
    }
    static std::vector<std::string> copy()
    {
        std::lock_guard<std::mutex> lock(m());
        return all();
    }
    // The connection event record stamped by fixedClock.
    static std::string expected(uint32_t domainId, uint32_t deviceId, bool restored, int version = 0)
    {
        uint8_t b[200];
        const size_t n = bvDdBuildConnectionEvent(b, sizeof(b), fixedClock(), domainId, deviceId, version, restored);
        return std::string(reinterpret_cast<char *>(b), n);
    }
};

} // namespace ddtest
