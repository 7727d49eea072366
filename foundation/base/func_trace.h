// Function-timing trace: an optional profiler that counts, per traced
// function, completed calls and the processor cycles they took, published in
// a file shared by every process of the host ("/tmp/bvtracedata") so that an
// outside tool can read the figures while the processes run. The tool also
// chooses, by fnmatch patterns in the file, which functions are traced.
//
// When the file is missing the first traced call switches tracing off for
// the process; from then on a traced call costs one flag test.
//
// A traced function carries one static trace point:
//
//     int zoSHashInsert(...)
//     {
//         BV_TRACE_FUNCTION("set", "zoSHashInsert");
//         ...
//
// Shared file layout (host byte order, pages of 4096 bytes):
//   0     u32 version (1), u32 creation time, u16 configuration generation,
//         u16 number of patterns, 8 unused bytes, then from offset 20 the
//         patterns: a mode byte ('e' traces) and a NUL-terminated pattern
//   4096  process table: 100 entries of 24 bytes {i32 pid (0 free),
//         char name[16], i32 start time}
//   (4i+2)*4096  16 KiB region of table entry i: up to 250 packed records
//         {u32 count, u64 cycles, u32 name offset}; the count word after the
//         last record in use holds 0x80000000; names from offset 4000
//         (function, library, trace name, source file, each NUL-terminated,
//         then the line as u16). A count grows by 2 per call; bit 0 is set
//         once when the function was seen recursing.
#pragma once

#include <atomic>
#include <cstdint>

struct BvTracePoint {
    std::atomic<uint8_t> enabled{0};
    std::atomic<uint8_t> recursionNoted{0};
    // 0xFFFF forces a new configuration; a point starts that way, since a
    // fresh file's generation is 0.
    std::atomic<uint16_t> generation{0xFFFF};
    std::atomic<uint16_t> processGeneration{0};
    std::atomic<uint16_t> slot{0};
    std::atomic<int32_t> pid{0};
    std::atomic<unsigned char *> counters{nullptr};
};

enum { BV_TRACE_MAX_FUNCS = 250 };

struct BvTraceMarkEntry {
    uint8_t recursionSeen;
    uint16_t depth;
    uint64_t start; // 0 when not inside
    uint64_t excludedAtStart;
};

// Per thread, created at the thread's first traced call.
struct BvTraceMarks {
    uint64_t excluded; // pauses and nested tracing costs so far
    uint64_t pauseStamp;
    uint32_t processGeneration; // entries belong to this process generation
    BvTraceMarkEntry entries[BV_TRACE_MAX_FUNCS];
};

extern std::atomic<char> BVTraceGlobalOnOff;
extern std::atomic<uint16_t *> BVTraceGlobalGen;

void BVTraceConfig(BvTracePoint *point, const char *functionName, const char *libraryName,
                   const char *sourceFile, unsigned line, const char *traceName);
BvTraceMarks *BVTraceBegin(BvTracePoint *point);
void BVTraceEnd(BvTracePoint *point, BvTraceMarks *mark);
void BVTracePause(void);
uint64_t BVTraceResume(void);

// The shared file's path; for tests and tools, before the first traced call.
void BVTraceSetFileName(const char *path);

inline uint16_t bvTraceCurrentGeneration()
{
    // The word may sit in the shared file, written by the outside tool.
    return __atomic_load_n(BVTraceGlobalGen.load(std::memory_order_acquire), __ATOMIC_RELAXED);
}

// Takes the start mark on entry and hands it back on every return path.
class BvTraceScope {
public:
    BvTraceScope(BvTracePoint *point, const char *functionName, const char *libraryName,
                 const char *sourceFile, unsigned line, const char *traceName)
    {
        if (!BVTraceGlobalOnOff.load(std::memory_order_relaxed)) {
            return;
        }
        if (point->generation.load(std::memory_order_acquire) != bvTraceCurrentGeneration()) {
            BVTraceConfig(point, functionName, libraryName, sourceFile, line, traceName);
        }
        if (point->enabled.load(std::memory_order_relaxed)) {
            point_ = point;
            mark_ = BVTraceBegin(point);
            if (mark_ == nullptr && point->generation.load(std::memory_order_relaxed) == 0xFFFF) {
                // First call after a fork: configured again at once, so that
                // the child's first call already counts in its own region.
                BVTraceConfig(point, functionName, libraryName, sourceFile, line, traceName);
                if (point->enabled.load(std::memory_order_relaxed)) {
                    mark_ = BVTraceBegin(point);
                }
            }
        }
    }
    ~BvTraceScope()
    {
        if (mark_ != nullptr) {
            BVTraceEnd(point_, mark_);
        }
    }
    BvTraceScope(const BvTraceScope &) = delete;
    BvTraceScope &operator=(const BvTraceScope &) = delete;

private:
    BvTracePoint *point_ = nullptr;
    BvTraceMarks *mark_ = nullptr;
};

#define BV_TRACE_FUNCTION(library, traceName)                                                      \
    static BvTracePoint bvTracePoint_;                                                             \
    BvTraceScope bvTraceScope_(&bvTracePoint_, __func__, (library), __FILE__, __LINE__, (traceName))
