// How far a mapped log database file reaches, as readers may trust it.
//
// Pages of a mapping past a file's current end fault when touched, so a read
// first makes sure the file still reaches as far as it reads. Asking the
// kernel on every read would cost more than the read itself, so the size last
// seen is kept and looked at again when a read goes past it, when this
// process has cut one of its files since (the writer's back-off), or when the
// last look is older than the check interval: a file cut short by another
// process is seen within that interval.
#pragma once

#include <atomic>
#include <cstdint>

// Zero-initialised (calloc) is a valid state: nothing seen yet.
struct BvLogDbFileEnd {
    std::atomic<uint64_t> size;
    std::atomic<int64_t> seenAt; // coarse monotonic nanoseconds; 0 never
    std::atomic<uint32_t> cutsSeen;
};

// Whether the file behind fd still reaches end (false too when its size
// cannot be read).
bool bvLogDbFileEndReaches(BvLogDbFileEnd *seen, int fd, uint64_t end);
// Called after this process cut any log database file shorter.
void bvLogDbFileCutNotice(void);
// Milliseconds between looks at an unchanged file (default 10; 0 looks at
// every read). Returns the previous value.
uint32_t bvLogDbSetFileEndInterval(uint32_t milliseconds);

// While it lives, every read looks at the file (a cut by another process is
// then seen at once, as tests need).
struct BvLogDbFileEndEveryRead {
    uint32_t previous = bvLogDbSetFileEndInterval(0);
    ~BvLogDbFileEndEveryRead() { bvLogDbSetFileEndInterval(previous); }
    BvLogDbFileEndEveryRead() = default;
    BvLogDbFileEndEveryRead(const BvLogDbFileEndEveryRead &) = delete;
    BvLogDbFileEndEveryRead &operator=(const BvLogDbFileEndEveryRead &) = delete;
};
