#include "logrecorder/log_ring.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_time.h"
#include "logrecorder/recorder_queues.h"

#define LR_TRACE(level, ...) ZO_TRACE(logRecorderLinkSupport_level, level, __VA_ARGS__)

int logRecorder_shm_id = -1;
std::atomic<uint8_t *> logRecorder_shared_stuff{nullptr};
ZoThread *logRecorderProfilerLogThread = nullptr;

namespace {

std::atomic<key_t> ringKey{static_cast<key_t>(LOG_RING_KEY)};
std::atomic<uid_t> writerUid{static_cast<uid_t>(-1)};
std::atomic<uint32_t> threadRunning{0};
// The slot the reader has found unfinished since stuckSince (milliseconds
// of the monotonic clock); LOG_RING_SLOTS for none.
std::atomic<uint32_t> stuckIndex{LOG_RING_SLOTS};
std::atomic<uint64_t> stuckSince{0};
std::atomic<uint32_t> stuckSlotMsecs{LOG_RING_STUCK_SLOT_MSECS};
// The slots skipped as unfinished, one bit each: stepped over without a
// second wait until they are found empty or full.
std::atomic<uint64_t> skipped[LOG_RING_SLOTS / 64];

bool isSkipped(uint32_t index)
{
    return (skipped[index / 64].load(std::memory_order_relaxed) >> (index % 64) & 1u) != 0;
}

void markSkipped(uint32_t index, bool on)
{
    const uint64_t bit = uint64_t{1} << (index % 64);
    if (on) {
        skipped[index / 64].fetch_or(bit, std::memory_order_relaxed);
    } else if (isSkipped(index)) {
        skipped[index / 64].fetch_and(~bit, std::memory_order_relaxed);
    }
}

void forgetSkipped()
{
    for (auto &word : skipped) {
        word.store(0, std::memory_order_relaxed);
    }
}

// True only when no process but the recorder has the segment attached, so
// that no writer is left that could still finish a slot. Whoever writes into
// the ring has it attached until it detaches or dies (the kernel detaches a
// dead process); a stopped process stays attached.
bool noWriterAttached()
{
    const int id = logRecorder_shm_id;
    struct shmid_ds ds{};
    return id != -1 && shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch <= 1;
}

uint64_t monotonicMsecs()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The segment found under our key is the ring only when its size and mode
// are the ring's and our user (or the configured writer's) owns or created
// it; anyone else's segment could feed us forged records or be too small.
bool segmentTrusted(int id)
{
    struct shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "PPPPP cannot inspect shared memory %d: %s\n", id, strerror(errno));
        return false;
    }
    const uid_t me = geteuid();
    const uid_t writer = writerUid.load();
    auto ours = [&](uid_t u) { return u == me || (writer != static_cast<uid_t>(-1) && u == writer); };
    if (ds.shm_segsz != LOG_RING_SIZE || (ds.shm_perm.mode & 0777) != LOG_RING_MODE ||
        !(ours(ds.shm_perm.uid) || ours(ds.shm_perm.cuid))) {
        LR_TRACE(ZO_PRINTER_ERROR,
                 "PPPPP shared memory %d refused: size %lu, mode %o, owner %u, creator %u\n", id,
                 static_cast<unsigned long>(ds.shm_segsz), ds.shm_perm.mode & 0777,
                 static_cast<unsigned>(ds.shm_perm.uid), static_cast<unsigned>(ds.shm_perm.cuid));
        return false;
    }
    return true;
}

} // namespace

void logRecorderSetRingKey(key_t key)
{
    ringKey = key;
}

key_t logRecorderRingKey(void)
{
    return ringKey.load();
}

void logRecorderSetRingWriterUid(uid_t uid)
{
    writerUid = uid;
}

void logRecorderSetRingStuckSlotMsecs(uint32_t msecs)
{
    stuckSlotMsecs = msecs;
    stuckIndex = LOG_RING_SLOTS;
    forgetSkipped();
}

int logRecorderSetupSharedMem(void)
{
    const int id = shmget(ringKey.load(), LOG_RING_SIZE, IPC_CREAT | LOG_RING_MODE);
    if (id < 0 || !segmentTrusted(id)) {
        LR_TRACE(ZO_PRINTER_ERROR, "PPPPP failed to setup shared memory Id!\n");
        return ZO_FAILURE;
    }
    logRecorder_shm_id = id;
    void *address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1)) {
        LR_TRACE(ZO_PRINTER_ERROR, "PPPPP failed to setup shared memory!\n");
        return ZO_FAILURE;
    }
    auto *ring = static_cast<uint8_t *>(address);
    if (logRingWord(ring, LOG_RING_OFF_INITIALIZED).load() != 1) {
        LR_TRACE(ZO_PRINTER_NOTICE, "initialize shared memory!\n");
        memset(ring, 0, LOG_RING_SIZE);
    }
    logRingWord(ring, LOG_RING_OFF_INITIALIZED).store(1, std::memory_order_release);
    // What the reader noted about unfinished slots was of another segment.
    stuckIndex = LOG_RING_SLOTS;
    forgetSkipped();
    logRecorder_shared_stuff = ring;
    return ZO_SUCCESS;
}

int logRecorderReleaseSharedMem(void)
{
    uint8_t *ring = logRecorder_shared_stuff.exchange(nullptr);
    if (ring != nullptr && shmdt(ring) != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "PPPPP failed to release shared memory!\n");
    }
    if (logRecorder_shm_id != -1) {
        if (shmctl(logRecorder_shm_id, IPC_RMID, nullptr) != 0) {
            LR_TRACE(ZO_PRINTER_ERROR, "failed to release shared memory Id!\n");
        }
        logRecorder_shm_id = -1;
    }
    return ZO_SUCCESS;
}

int logRecorderReadFromSharedMem(void)
{
    uint8_t *ring = logRecorder_shared_stuff.load();
    if (ring == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "shared_stuff can not be NULL\n");
        return ZO_FAILURE;
    }
    const uint32_t put = logRingWord(ring, LOG_RING_OFF_PUT_INDEX).load(std::memory_order_acquire);
    const uint32_t written = logRingWord(ring, LOG_RING_OFF_WRITE_COUNT).load(std::memory_order_acquire);
    if (put == 0 && written == 0) {
        zoSleep(500000);
        return ZO_SUCCESS;
    }
    auto getWord = logRingWord(ring, LOG_RING_OFF_GET_INDEX);
    // A foreign write could leave any value here; the slot index stays in range.
    const uint32_t get = getWord.load(std::memory_order_relaxed) % LOG_RING_SLOTS;
    uint8_t *slot = logRingSlot(ring, get);
    auto state = logRingWord(slot, LOG_RING_SLOT_OFF_STATE);
    const uint32_t s = state.load(std::memory_order_acquire);
    if (s == LOG_RING_SLOT_EMPTY) {
        markSkipped(get, false);
        LR_TRACE(ZO_PRINTER_INFO, "cannot read buff_empty with get %d and put %d\n",
                 static_cast<int>(get), static_cast<int>(put));
        getWord.store((get + 1) % LOG_RING_SLOTS, std::memory_order_relaxed);
        zoSleep(1000);
        return ZO_SUCCESS;
    }
    if (s != LOG_RING_SLOT_FULL) {
        // The writer is still at work on it: wait as on an empty slot. A
        // writer that died mid-write never finishes; past a bound the slot
        // is left behind and the slots after it are read.
        const uint64_t now = monotonicMsecs();
        if (isSkipped(get)) {
            // Skipped before and still unfinished when the reader comes round
            // again: stepped over without a second wait. Its writer may only
            // be stopped and go on later, so the slot goes back to the
            // writers only once no writer is attached at all.
            if (noWriterAttached()) {
                memset(slot + LOG_RING_SLOT_OFF_RECORD, 0, LOG_RING_RECORD_LEN);
                uint32_t expected = s;
                if (state.compare_exchange_strong(expected, LOG_RING_SLOT_EMPTY,
                                                  std::memory_order_acq_rel)) {
                    LR_TRACE(ZO_PRINTER_ERROR,
                             "PPPP slot %u left in state %u with no writer attached, "
                             "given back to the writers\n",
                             static_cast<unsigned>(get), static_cast<unsigned>(s));
                }
                markSkipped(get, false);
            }
            getWord.store((get + 1) % LOG_RING_SLOTS, std::memory_order_relaxed);
            zoSleep(1000);
            return ZO_SUCCESS;
        }
        if (stuckIndex.load(std::memory_order_relaxed) != get) {
            stuckIndex.store(get, std::memory_order_relaxed);
            stuckSince.store(now, std::memory_order_relaxed);
        } else if (now - stuckSince.load(std::memory_order_relaxed) >= stuckSlotMsecs.load()) {
            LR_TRACE(ZO_PRINTER_ERROR, "PPPP slot %u left in state %u for %u ms, skipped\n",
                     static_cast<unsigned>(get), static_cast<unsigned>(s),
                     static_cast<unsigned>(now - stuckSince.load(std::memory_order_relaxed)));
            markSkipped(get, true);
            stuckIndex.store(LOG_RING_SLOTS, std::memory_order_relaxed);
            getWord.store((get + 1) % LOG_RING_SLOTS, std::memory_order_relaxed);
            return ZO_SUCCESS;
        }
        zoSleep(1000);
        return ZO_SUCCESS;
    }
    stuckIndex.store(LOG_RING_SLOTS, std::memory_order_relaxed);
    markSkipped(get, false);
    auto *copy = static_cast<uint8_t *>(bvMalloc(LOG_RING_RECORD_LEN));
    if (copy == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "fail to allocate tmp_buff!\n");
        return ZO_FAILURE;
    }
    memcpy(copy, slot + LOG_RING_SLOT_OFF_RECORD, LOG_RING_RECORD_LEN);
    memset(slot + LOG_RING_SLOT_OFF_RECORD, 0, LOG_RING_RECORD_LEN);
    state.store(LOG_RING_SLOT_EMPTY, std::memory_order_release);
    getWord.store((get + 1) % LOG_RING_SLOTS, std::memory_order_relaxed);
    auto readWord = logRingWord(ring, LOG_RING_OFF_READ_COUNT);
    const uint32_t read = readWord.load(std::memory_order_relaxed) + 1;
    readWord.store(read, std::memory_order_relaxed);
    LR_TRACE(ZO_PRINTER_INFO, "read shared mem with read %u, and write %u\n", read, written);
    if (pfLogDataEnQueue(copy) == ZO_FAILURE) {
        bvFree(copy);
    }
    return ZO_SUCCESS;
}

ZoThread *handleProfLogThreadConstruct(void)
{
    LR_TRACE(ZO_PRINTER_DEBUG, " PPPP handleProfLogThreadConstruct start\n");
    ZoThread *t = zoThreadConstruct(handleProfLogThreadFunction, nullptr, "handleProfLogThread", nullptr);
    if (t == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "handleProfLogThread Construct failed!\n");
    }
    return t;
}

void handleProfLogThreadFunction(ZoThread *thread, void *)
{
    LR_TRACE(ZO_PRINTER_DEBUG, "PPPP ***** handleProfLogThreadFunction: started**********\n");
    threadRunning = 1;
    while (zoThreadIsAlive(thread) == 1) {
        if (logRecorderReadFromSharedMem() != ZO_SUCCESS) {
            LR_TRACE(ZO_PRINTER_INFO, "PPPP logRecorderReadFromSharedMem failed!\n");
            zoSleep(10000);
        }
    }
    threadRunning = 0;
}

void handleProfLogDestructThreads(ZoThread *thread)
{
    LR_TRACE(ZO_PRINTER_DEBUG, "PPPP ***** handleProfLogDestructThreads **********\n");
    if (thread != nullptr) {
        zoThreadDestruct(thread);
    }
}

uint32_t handleProfLogThreadRunning(void)
{
    return threadRunning.load();
}
