/*
 * Counts the calls of traced functions and the cycles they take, with the totals in a
 * memory-mapped file shared between processes. A trace point first goes through BVTraceConfig,
 * which opens the file once per process, matches the point's path against the patterns in the
 * header page and gives an enabled point a record in this process's region. BVTraceBegin and
 * BVTraceEnd then time the call with marks kept per thread and add to the record atomically. After
 * a fork the child's points are configured again, for a region of its own.
 */
#include "foundation/base/func_trace.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "foundation/base/memory.h"

std::atomic<char> BVTraceGlobalOnOff{1};

namespace {
// The generation before the shared file is mapped: differs from a fresh
// point's 0, so every point is configured at its first call.
uint16_t localGeneration = 1;
} // namespace

std::atomic<uint16_t *> BVTraceGlobalGen{&localGeneration};

namespace {

// File layout: page 0 is the header, page 1 the process table (100 entries of 24 bytes), and the
// regions follow from page 2. A table entry is pid, 16-byte name and start time. A 16-byte record
// has its count at 0, its cycles at 4 and the offset of its names at 12.
constexpr size_t kPage = 4096;
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderTime = 4;
constexpr size_t kHeaderGeneration = 8;
constexpr size_t kHeaderPatternCount = 10;
constexpr size_t kHeaderPatterns = 20;
constexpr int kTableEntries = 100;
constexpr size_t kEntrySize = 24;
constexpr size_t kEntryNameSize = 16;
constexpr size_t kRegionSize = 16384;
constexpr size_t kRecordSize = 16;
// Records grow from the start of a region and names from here to its end, so at most 4000 / 16 =
// 250 records fit below the names.
constexpr unsigned kNamesStart = 4000;
constexpr uint32_t kEndMark = 0x80000000u;
constexpr time_t kMaxAge = 8 * 86400;
constexpr int kSlotNone = -1;
constexpr int kSlotFailed = -2;
constexpr mode_t kFileMode = 0660;

// A region is 4 pages, the same as kRegionSize: entry 0 starts at 2 * 4096 = 8192, entry 1 at
// 24576.
off_t regionOffset(int entry)
{
    return static_cast<off_t>(4 * entry + 2) * kPage;
}

uint64_t readCycles()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + ts.tv_nsec;
#endif
}

uint32_t loadU32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void storeU32(unsigned char *p, uint32_t v)
{
    memcpy(p, &v, sizeof v);
}

// The cycles word of a record sits 4 bytes into it, so it is not 8-aligned.
void addCycles(unsigned char *p, uint64_t v)
{
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
    // A locked add on x86 is atomic at any alignment that does not cross a
    // cache line, which a 16-byte record at a 16-byte offset never does.
    __atomic_fetch_add(reinterpret_cast<uint64_t *>(p), v, __ATOMIC_RELAXED);
#else
    // Two aligned 32-bit adds with the carry: the sum is right once every
    // adder is done, though a reader may see it half-way.
    auto *low = reinterpret_cast<uint32_t *>(p + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4));
    auto *high = reinterpret_cast<uint32_t *>(p + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 4 : 0));
    const uint32_t addLow = static_cast<uint32_t>(v);
    // The add returns the value it replaced, so exactly the adder that wraps the low word sees the
    // carry: 0xFFFFFFF0 + 0x20 leaves 0x10, which is below before.
    const uint32_t before = __atomic_fetch_add(low, addLow, __ATOMIC_RELAXED);
    const uint32_t carry = static_cast<uint32_t>(before + addLow < before);
    const uint32_t addHigh = static_cast<uint32_t>(v >> 32) + carry;
    if (addHigh != 0) {
        __atomic_fetch_add(high, addHigh, __ATOMIC_RELAXED);
    }
#endif
}

// The count word holds twice the number of calls, with bit 0 set once recursion was seen: three
// recorded calls of a recursive function give 7.
void addCount(unsigned char *record, uint32_t v)
{
    __atomic_fetch_add(reinterpret_cast<uint32_t *>(record), v, __ATOMIC_RELAXED);
}

// State of the process. Configuration changes it under the mutex; begin and end read the atomic
// members without it. They also use key, which exists before ready is stored with release order.
struct Tracer {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    bool attempted = false;            // first configuration ran
    std::atomic<bool> ready{false};    // the thread key exists
    std::atomic<int32_t> pid{0};       // 0 until a point is configured, and after a fork
    // Raised for a fork or a new slot. Marks and record pointers that carry another value are
    // dropped rather than used.
    std::atomic<uint8_t> processGeneration{0};
    std::atomic<uint64_t> stampOverhead{0};
    std::atomic<uint64_t> pairOverhead{0};
    int slot = kSlotNone;
    uint16_t failedGeneration = 0;
    // Identifies this process in the table together with the pid, since a pid alone can be reused.
    int32_t startTime = 0;
    unsigned char *region = nullptr;
    unsigned records = 0;
    unsigned nameOffset = kNamesStart;
    pthread_key_t key{};
    unsigned char *header = nullptr; // page 0, read-only
    unsigned char *table = nullptr;  // page 1, read-write
    std::string program = "??";
};

Tracer tracer;
char fileName[PATH_MAX] = "/tmp/bvtracedata";

// Opens the shared file without following a link and locks it. Anyone on
// the host can create a file under /tmp, so only a regular file of this
// process's own user is used.
int openShared()
{
    // There is no O_CREAT: if the file does not exist this fails, and the caller gives up tracing.
    const int fd = open(fileName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        flock(fd, LOCK_EX) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void closeShared(int fd)
{
    flock(fd, LOCK_UN);
    close(fd);
}

// Removes the file only when the path still names the file we hold.
void removeShared(int fd)
{
    struct stat held;
    struct stat named;
    if (fstat(fd, &held) == 0 && lstat(fileName, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
        unlink(fileName);
    }
}

// Marks of the calling thread, or null. With create they are allocated at first use; freeMarks
// releases them when the thread ends. The key must exist, hence the callers' test of ready.
BvTraceMarks *threadMarks(bool create)
{
    auto *marks = static_cast<BvTraceMarks *>(pthread_getspecific(tracer.key));
    if (marks == nullptr && create) {
        marks = static_cast<BvTraceMarks *>(bvCalloc(1, sizeof(BvTraceMarks)));
        if (marks != nullptr && pthread_setspecific(tracer.key, marks) != 0) {
            bvFree(marks);
            marks = nullptr;
        }
    }
    return marks;
}

void freeMarks(void *marks)
{
    bvFree(marks);
}

// Opens a call on this thread; null means it is not measured. Of nested calls to one point the
// outermost alone is timed: the inner ones raise depth, and endWith lowers it again.
BvTraceMarks *beginWith(BvTracePoint *point, BvTraceMarks *marks)
{
    // After a fork tracer.pid is 0 while the point still has the parent's pid. The child must not
    // count into the parent's shared record, so the point is marked for configuration instead.
    if (point->pid.load(std::memory_order_relaxed) != tracer.pid.load(std::memory_order_relaxed)) {
        point->generation.store(0xFFFF, std::memory_order_relaxed);
        return nullptr;
    }
    // Entries of an earlier process generation (before a fork, or before a
    // new slot) would pass for calls still open.
    const uint8_t generation = tracer.processGeneration.load(std::memory_order_relaxed);
    if (marks->processGeneration != generation) {
        memset(marks->entries, 0, sizeof marks->entries);
        marks->processGeneration = generation;
    }
    BvTraceMarkEntry &entry = marks->entries[point->slot.load(std::memory_order_relaxed)];
    if (entry.start != 0) {
        entry.recursionSeen = 1;
        if (entry.depth < UINT16_MAX) {
            entry.depth++;
        }
    } else {
        entry.excludedAtStart = marks->excluded;
        const uint64_t now = readCycles();
        // A start of 0 means no open call, so a clock reading of 0 becomes 1.
        entry.start = now != 0 ? now : 1;
    }
    return marks;
}

// Closes a call. mayLock is false when the caller already holds the mutex, as in calibrate;
// locking it again would deadlock.
void endWith(BvTracePoint *point, BvTraceMarks *marks, bool mayLock)
{
    BvTraceMarkEntry &entry = marks->entries[point->slot.load(std::memory_order_relaxed)];
    if (entry.depth > 0) {
        entry.depth--;
        return;
    }
    const uint64_t now = readCycles();
    unsigned char *record = point->counters.load(std::memory_order_relaxed);
    // The record may belong to a region this process has given up, or the start may have been
    // wiped with the marks. Such a call is dropped.
    if (point->processGeneration.load(std::memory_order_relaxed) !=
            tracer.processGeneration.load(std::memory_order_relaxed) ||
        record == nullptr || entry.start == 0) {
        entry.start = 0;
        return;
    }
    if (entry.recursionSeen && !point->recursionNoted.load(std::memory_order_relaxed) && mayLock) {
        pthread_mutex_lock(&tracer.mutex);
        // Tested again under the mutex, because two threads can both pass the first test; a second
        // 1 would carry into the call count.
        if (!point->recursionNoted.load(std::memory_order_relaxed)) {
            addCount(record, 1);
            point->recursionNoted.store(1, std::memory_order_relaxed);
        }
        pthread_mutex_unlock(&tracer.mutex);
    }
    const uint64_t excluded = marks->excluded - entry.excludedAtStart;
    const uint64_t overhead = tracer.stampOverhead.load(std::memory_order_relaxed) + excluded;
    const uint64_t elapsed = now - entry.start;
    addCount(record, 2);
    // With 1000 elapsed, 30 of stamp overhead and 200 excluded, 770 are added. Overhead above the
    // elapsed time gives 0, where the subtraction would wrap.
    addCycles(record + 4, elapsed > overhead ? elapsed - overhead : 0);
    entry.start = 0;
    entry.recursionSeen = 0;
    // Adds the cost of this pair to the excluded time, so a traced caller on the same thread
    // subtracts it.
    marks->excluded += tracer.pairOverhead.load(std::memory_order_relaxed);
}

__attribute__((noinline)) void minimalCall()
{
    asm volatile("" ::: "memory");
}

// Measures the tracer's own cost, on a local point and record that leave the shared file alone.
// The smallest of ten rounds is taken, since interruptions lengthen a round.
void calibrate()
{
    uint64_t best = UINT64_MAX;
    for (int round = 0; round < 10; round++) {
        const uint64_t before = readCycles();
        minimalCall();
        const uint64_t after = readCycles();
        if (after > before && after - before < best) {
            best = after - before;
        }
    }
    tracer.stampOverhead.store(best == UINT64_MAX ? 0 : best, std::memory_order_relaxed);

    auto *marks = static_cast<BvTraceMarks *>(bvCalloc(1, sizeof(BvTraceMarks)));
    if (marks == nullptr) {
        return;
    }
    unsigned char record[kRecordSize] = {};
    BvTracePoint local;
    local.enabled.store(1);
    local.pid.store(tracer.pid.load());
    local.processGeneration.store(tracer.processGeneration.load());
    local.counters.store(record);
    marks->processGeneration = tracer.processGeneration.load();
    best = UINT64_MAX;
    for (int round = 0; round < 10; round++) {
        const uint64_t before = readCycles();
        for (int pair = 0; pair < 100; pair++) {
            if (beginWith(&local, marks) != nullptr) {
                endWith(&local, marks, false);
            }
        }
        const uint64_t after = readCycles();
        if (after > before && after - before < best) {
            best = after - before;
        }
    }
    tracer.pairOverhead.store(best == UINT64_MAX ? 0 : best / 100, std::memory_order_relaxed);
    bvFree(marks);
}

// Holding the mutex across the fork gives the child a tracer that no other thread was in the
// middle of configuring.
void forkPrepare()
{
    pthread_mutex_lock(&tracer.mutex);
}

void forkParent()
{
    pthread_mutex_unlock(&tracer.mutex);
}

// pid 0 makes the child's configured points fail the test in beginWith, and the next configuration
// looks for a new slot. The raised generation discards marks copied from the parent.
void forkChild()
{
    pthread_mutex_unlock(&tracer.mutex);
    tracer.pid.store(0, std::memory_order_relaxed);
    tracer.startTime = static_cast<int32_t>(time(nullptr));
    tracer.processGeneration.fetch_add(1, std::memory_order_relaxed);
}

void readProgramName()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        tracer.program = "??";
        return;
    }
    path[n] = '\0';
    const char *slash = strrchr(path, '/');
    tracer.program = slash != nullptr ? slash + 1 : path;
}

// Steps of the process's first traced call; false switches tracing off.
bool firstConfiguration()
{
    const int fd = openShared();
    if (fd < 0) {
        return false;
    }
    struct stat st;
    unsigned char head[8] = {};
    if (fstat(fd, &st) != 0) {
        closeShared(fd);
        return false;
    }
    // A file of the right version with both leading pages is kept; anything else is started anew
    // with a zeroed table and pattern count, which means all entries free and nothing enabled.
    const bool usable = st.st_size >= static_cast<off_t>(2 * kPage) &&
                        pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                        loadU32(head) == kVersion;
    if (!usable) {
        static unsigned char pages[2 * kPage];
        memset(pages, 0, sizeof pages);
        storeU32(pages, kVersion);
        storeU32(pages + kHeaderTime, static_cast<uint32_t>(time(nullptr)));
        if (fchmod(fd, kFileMode) != 0 || ftruncate(fd, 0) != 0 ||
            pwrite(fd, pages, sizeof pages, 0) != static_cast<ssize_t>(sizeof pages)) {
            closeShared(fd);
            return false;
        }
        memcpy(head, pages, sizeof head);
    }
    const time_t created = static_cast<int32_t>(loadU32(head + kHeaderTime));
    // A file of 8 days or more is removed, and this process then runs untraced.
    if (time(nullptr) - created >= kMaxAge) {
        removeShared(fd);
        closeShared(fd);
        return false;
    }
    void *header = mmap(nullptr, kPage, PROT_READ, MAP_SHARED, fd, 0);
    void *table = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kPage);
    closeShared(fd);
    if (header == MAP_FAILED || table == MAP_FAILED) {
        if (header != MAP_FAILED) {
            munmap(header, kPage);
        }
        if (table != MAP_FAILED) {
            munmap(table, kPage);
        }
        return false;
    }
    if (pthread_key_create(&tracer.key, freeMarks) != 0) {
        munmap(header, kPage);
        munmap(table, kPage);
        return false;
    }
    tracer.header = static_cast<unsigned char *>(header);
    tracer.table = static_cast<unsigned char *>(table);
    tracer.startTime = static_cast<int32_t>(time(nullptr));
    readProgramName();
    tracer.ready.store(true, std::memory_order_release);
    calibrate();
    pthread_atfork(forkPrepare, forkParent, forkChild);
    BVTraceGlobalGen.store(reinterpret_cast<uint16_t *>(tracer.header + kHeaderGeneration),
                           std::memory_order_release);
    return true;
}

// Pid and start time must both match; the table is shared, so another process can change the
// entry.
bool slotStillOurs()
{
    const unsigned char *entry = tracer.table + tracer.slot * kEntrySize;
    return static_cast<int32_t>(loadU32(entry)) == tracer.pid.load(std::memory_order_relaxed) &&
           static_cast<int32_t>(loadU32(entry + 4 + kEntryNameSize)) == tracer.startTime;
}

// Takes the first free process-table entry and maps its region.
bool takeSlot()
{
    // The file lock is held until the entry is filled in, so two processes cannot pick the same
    // free one.
    const int fd = openShared();
    if (fd < 0) {
        return false;
    }
    int entry = -1;
    for (int i = 0; i < kTableEntries; i++) {
        if (loadU32(tracer.table + i * kEntrySize) == 0) {
            entry = i;
            break;
        }
    }
    struct stat st;
    const off_t end = regionOffset(entry) + static_cast<off_t>(kRegionSize);
    // entry < 0 is tested first, because end means nothing without an entry. The file must reach
    // the end of the region: touching a mapped page past the end of a file raises SIGBUS.
    if (entry < 0 || fstat(fd, &st) != 0 ||
        (st.st_size < end && (fchmod(fd, kFileMode) != 0 || ftruncate(fd, end) != 0))) {
        closeShared(fd);
        return false;
    }
    void *region = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                        regionOffset(entry));
    if (region == MAP_FAILED) {
        closeShared(fd);
        return false;
    }
    unsigned char *e = tracer.table + entry * kEntrySize;
    char name[kEntryNameSize] = {};
    memcpy(name, tracer.program.data(), std::min(tracer.program.size(), kEntryNameSize - 1));
    storeU32(e, static_cast<uint32_t>(tracer.pid.load(std::memory_order_relaxed)));
    memcpy(e + 4, name, sizeof name);
    storeU32(e + 4 + kEntryNameSize, static_cast<uint32_t>(tracer.startTime));
    tracer.region = static_cast<unsigned char *>(region);
    storeU32(tracer.region, kEndMark);
    tracer.records = 0;
    tracer.nameOffset = kNamesStart;
    tracer.slot = entry;
    closeShared(fd);
    return true;
}

const char *baseName(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

bool takeRecord(BvTracePoint *point, const char *functionName, const char *libraryName,
                const char *sourceFile, unsigned line, const char *traceName)
{
    if (tracer.records >= BV_TRACE_MAX_FUNCS) {
        return false;
    }
    const unsigned index = tracer.records++;
    unsigned char *record = tracer.region + index * kRecordSize;
    // The end mark is placed on the next record before this record's own mark is cleared. The last
    // possible record has no mark after it; the limit ends the list there.
    if (tracer.records < BV_TRACE_MAX_FUNCS) {
        storeU32(tracer.region + tracer.records * kRecordSize, kEndMark);
    }
    memset(record, 0, kRecordSize);
    const char *names[] = {functionName, libraryName, traceName, baseName(sourceFile)};
    size_t total = 2;
    for (const char *n : names) {
        total += strlen(n) + 1;
    }
    // Names that do not fit are left out: the record still counts, with a names offset of 0.
    if (tracer.nameOffset + total <= kRegionSize) {
        unsigned char *p = tracer.region + tracer.nameOffset;
        for (const char *n : names) {
            const size_t len = strlen(n) + 1;
            memcpy(p, n, len);
            p += len;
        }
        const uint16_t line16 = static_cast<uint16_t>(line);
        memcpy(p, &line16, sizeof line16);
        storeU32(record + 12, tracer.nameOffset);
        tracer.nameOffset += static_cast<unsigned>(total);
    }
    point->slot.store(static_cast<uint16_t>(index), std::memory_order_relaxed);
    point->counters.store(record, std::memory_order_relaxed);
    return true;
}

// The first pattern that matches decides; the page is copied first because
// the outside tool may rewrite it at any time, and parsing stays inside it.
bool patternEnables(const std::string &path)
{
    static char page[kPage];
    memcpy(page, tracer.header, kPage);
    page[kPage - 1] = '\0';
    uint16_t count;
    memcpy(&count, page + kHeaderPatternCount, sizeof count);
    size_t offset = kHeaderPatterns;
    for (unsigned i = 0; i < count && offset + 1 < kPage; i++) {
        const char mode = page[offset];
        const char *pattern = page + offset + 1;
        offset += 1 + strlen(pattern) + 1;
        // With FNM_PATHNAME a '*' does not cross a '/', so a pattern has to match the path part by
        // part.
        if (fnmatch(pattern, path.c_str(), FNM_PATHNAME | FNM_CASEFOLD) == 0) {
            return mode == 'e';
        }
    }
    return false;
}

// Brings a point up to date with the current generation; the mutex must be held. A lost or missing
// slot is given up first, then the patterns decide whether the point gets a record.
void configurePoint(BvTracePoint *point, const char *functionName, const char *libraryName,
                    const char *sourceFile, unsigned line, const char *traceName)
{
    // Read once and stored at the end: a change made meanwhile leaves the point with the older
    // value, so it still counts as out of date.
    const uint16_t generation = bvTraceCurrentGeneration();
    const bool lostSlot = tracer.slot >= 0 && !slotStillOurs();
    if (tracer.pid.load(std::memory_order_relaxed) == 0 || tracer.slot == kSlotFailed || lostSlot) {
        // The slot failed for this same generation, so other points do not repeat the attempt.
        if (tracer.slot == kSlotFailed && tracer.failedGeneration == generation) {
            point->enabled.store(0, std::memory_order_relaxed);
            point->generation.store(generation, std::memory_order_release);
            return;
        }
        if (tracer.region != nullptr) {
            munmap(tracer.region, kRegionSize);
            tracer.region = nullptr;
        }
        tracer.slot = kSlotNone;
        tracer.processGeneration.fetch_add(1, std::memory_order_relaxed);
        tracer.pid.store(getpid(), std::memory_order_relaxed);
    }
    const uint8_t processGeneration = tracer.processGeneration.load(std::memory_order_relaxed);
    if (point->processGeneration.load(std::memory_order_relaxed) != processGeneration) {
        point->counters.store(nullptr, std::memory_order_relaxed);
        point->recursionNoted.store(0, std::memory_order_relaxed);
    }
    point->processGeneration.store(processGeneration, std::memory_order_relaxed);
    point->pid.store(tracer.pid.load(std::memory_order_relaxed), std::memory_order_relaxed);

    std::string library = libraryName;
    for (char &c : library) {
        // A slash inside the library name would add a path part, so "a/b" becomes "a:b".
        if (c == '/') {
            c = ':';
        }
    }
    const std::string path = tracer.program + "/" + baseName(sourceFile) + "/" + library + "/" +
                             traceName;
    bool enabled = patternEnables(path);
    // The slot is taken at the first enabled point, so a process without one uses no table entry.
    if (enabled && tracer.slot < 0 && !takeSlot()) {
        tracer.slot = kSlotFailed;
        tracer.failedGeneration = generation;
        enabled = false;
    }
    // A point that already has a record keeps it, and its totals go on after a time disabled.
    if (enabled && point->counters.load(std::memory_order_relaxed) == nullptr &&
        !takeRecord(point, functionName, libraryName, sourceFile, line, traceName)) {
        enabled = false;
    }
    point->enabled.store(enabled ? 1 : 0, std::memory_order_relaxed);
    point->generation.store(generation, std::memory_order_release);
}

} // namespace

// The name is used by the first configuration and again by takeSlot, so set it before the first
// traced call. A longer path is cut to the buffer.
void BVTraceSetFileName(const char *path)
{
    pthread_mutex_lock(&tracer.mutex);
    snprintf(fileName, sizeof fileName, "%s", path);
    pthread_mutex_unlock(&tracer.mutex);
}

void BVTraceConfig(BvTracePoint *point, const char *functionName, const char *libraryName,
                   const char *sourceFile, unsigned line, const char *traceName)
{
    pthread_mutex_lock(&tracer.mutex);
    if (!tracer.attempted) {
        // Set before the attempt, so a failure is not tried again.
        tracer.attempted = true;
        if (!firstConfiguration()) {
            BVTraceGlobalOnOff.store(0, std::memory_order_relaxed);
        }
    }
    if (BVTraceGlobalOnOff.load(std::memory_order_relaxed)) {
        configurePoint(point, functionName, libraryName, sourceFile, line, traceName);
    }
    pthread_mutex_unlock(&tracer.mutex);
}

// The result goes to BVTraceEnd on the same thread; null means there is nothing to end.
BvTraceMarks *BVTraceBegin(BvTracePoint *point)
{
    if (!tracer.ready.load(std::memory_order_acquire)) {
        return nullptr;
    }
    BvTraceMarks *marks = threadMarks(true);
    return marks != nullptr ? beginWith(point, marks) : nullptr;
}

void BVTraceEnd(BvTracePoint *point, BvTraceMarks *mark)
{
    if (mark != nullptr) {
        endWith(point, mark, true);
    }
}

// Stamps the start of a stretch that open calls on this thread should not be charged for. Pauses
// do not nest: a second one replaces the stamp.
void BVTracePause(void)
{
    if (!tracer.ready.load(std::memory_order_acquire)) {
        return;
    }
    BvTraceMarks *marks = threadMarks(false);
    if (marks != nullptr) {
        marks->pauseStamp = readCycles();
    }
}

uint64_t BVTraceResume(void)
{
    if (!tracer.ready.load(std::memory_order_acquire)) {
        return 0;
    }
    BvTraceMarks *marks = threadMarks(false);
    if (marks == nullptr || marks->pauseStamp == 0) {
        return 0;
    }
    const uint64_t paused = readCycles() - marks->pauseStamp;
    // Calls open on this thread subtract this when they end: 1000 cycles with a pause of 400 count
    // as 600, less the overhead.
    marks->excluded += paused;
    marks->pauseStamp = 0;
    return paused;
}
