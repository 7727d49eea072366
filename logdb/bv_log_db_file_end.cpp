/*
 * Answers from the last size seen whether a file still reaches a given end, and calls fstat only
 * when that size may be stale. A look stores the size and cut count before the time, so a reader
 * that sees the time sees that size or a later one. The interval and cut count are shared by all
 * files.
 */
#include "logdb/bv_log_db_file_end.h"

#include <sys/stat.h>

#include <ctime>

namespace {

std::atomic<uint32_t> cuts{0};
std::atomic<int64_t> intervalNs{10 * 1000 * 1000};

int64_t coarseNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    // Never 0, which stands for "never looked".
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec + 1;
}

} // namespace

bool bvLogDbFileEndReaches(BvLogDbFileEnd *seen, int fd, uint64_t end)
{
    // Read before fstat: a cut noticed during the look leaves the older count stored, so the next
    // read looks again.
    const uint32_t cutCount = cuts.load(std::memory_order_acquire);
    const int64_t interval = intervalNs.load(std::memory_order_relaxed);
    const int64_t now = interval > 0 ? coarseNow() : 0;
    const int64_t at = seen->seenAt.load(std::memory_order_acquire);
    if (interval > 0 && at != 0 && now - at < interval &&
        seen->cutsSeen.load(std::memory_order_relaxed) == cutCount &&
        end <= seen->size.load(std::memory_order_relaxed)) {
        return true;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        seen->seenAt.store(0, std::memory_order_release);
        return false;
    }
    seen->size.store(static_cast<uint64_t>(st.st_size), std::memory_order_relaxed);
    seen->cutsSeen.store(cutCount, std::memory_order_relaxed);
    seen->seenAt.store(interval > 0 ? now : 0, std::memory_order_release);
    return static_cast<uint64_t>(st.st_size) >= end;
}

void bvLogDbFileCutNotice(void)
{
    cuts.fetch_add(1, std::memory_order_acq_rel);
}

uint32_t bvLogDbSetFileEndInterval(uint32_t milliseconds)
{
    const int64_t old = intervalNs.exchange(static_cast<int64_t>(milliseconds) * 1000000);
    return static_cast<uint32_t>(old / 1000000);
}
