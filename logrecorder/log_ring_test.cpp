// The shared-memory log ring: set-up, trust checks, and the reader's steps
// over slot states, against segments made here with the system calls.
#include "logrecorder/log_ring.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "foundation/base/trace_capture.h"
#include "logrecorder/log_recorder_test_util.h"
#include "tools/log_ring_writer.h"

using namespace rectest;

namespace {

class Ring : public ::testing::Test {
protected:
    void SetUp() override
    {
        key_ = freshRingKey();
        logRecorderSetRingKey(key_);
    }
    void TearDown() override
    {
        logRecorderReleaseSharedMem();
        const int id = shmget(key_, 0, 0);
        if (id >= 0) {
            shmctl(id, IPC_RMID, nullptr);
        }
        logRecorderSetRingKey(static_cast<key_t>(LOG_RING_KEY));
    }
    uint8_t *ring() { return logRecorder_shared_stuff.load(); }
    uint32_t word(uint32_t off) { return logRingWord(ring(), off).load(); }
    uint32_t state(uint32_t slot) { return logRingWord(logRingSlot(ring(), slot), 0).load(); }
    void full(uint32_t slot, uint32_t seq, uint32_t st = 1)
    {
        uint8_t rec[LOG_RING_RECORD_LEN];
        logRingMakeRecord(rec, seq, 1, 1);
        logRingWriterPutSlot(ring(), slot, rec, st);
    }

    LevelScope quiet_{logRecorderLinkSupport_level, 0};
    key_t key_{};
};

TEST_F(Ring, FreshSegmentIsZeroedAndMarked)
{
    // A segment left over with our mode and size but not marked is zeroed.
    const int id = shmget(key_, LOG_RING_SIZE, IPC_CREAT | 0660);
    ASSERT_GE(id, 0);
    auto *raw = static_cast<uint8_t *>(shmat(id, nullptr, 0));
    memset(raw, 0xAB, LOG_RING_SIZE);
    bvLogStore32(raw + LOG_RING_OFF_INITIALIZED, 7);
    shmdt(raw);

    ASSERT_EQ(logRecorderSetupSharedMem(), ZO_SUCCESS);
    EXPECT_EQ(logRecorder_shm_id, id);
    EXPECT_EQ(word(LOG_RING_OFF_INITIALIZED), 1u);
    EXPECT_EQ(word(LOG_RING_OFF_READ_COUNT), 0u);
    size_t nonZero = 0;
    for (uint32_t i = 0; i < LOG_RING_SIZE; i++) {
        nonZero += i != LOG_RING_OFF_INITIALIZED && ring()[i] != 0;
    }
    EXPECT_EQ(nonZero, 0u);

    // ipcs shows the key, the size and the mode.
    char cmd[64];
    snprintf(cmd, sizeof cmd, "ipcs -m 2>/dev/null");
    FILE *p = popen(cmd, "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    bool seen = false;
    char keyText[16];
    snprintf(keyText, sizeof keyText, "0x%08x", static_cast<unsigned>(key_));
    while (fgets(line, sizeof line, p) != nullptr) {
        if (strstr(line, keyText) != nullptr) {
            seen = strstr(line, " 660 ") != nullptr && strstr(line, " 69652 ") != nullptr;
        }
    }
    pclose(p);
    EXPECT_TRUE(seen);

    // Release removes it; the next set-up starts from a fresh one.
    logRecorderReleaseSharedMem();
    EXPECT_EQ(logRecorder_shm_id, -1);
    EXPECT_EQ(ring(), nullptr);
    EXPECT_LT(shmget(key_, 0, 0), 0);
}

TEST_F(Ring, MarkedSegmentKeepsItsFullSlots)
{
    ASSERT_EQ(logRecorderSetupSharedMem(), ZO_SUCCESS);
    full(3, 33);
    logRingWord(ring(), LOG_RING_OFF_WRITE_COUNT).store(4);
    logRingWord(ring(), LOG_RING_OFF_GET_INDEX).store(3);
    // Detach without removing, as a crashed recorder would leave it.
    shmdt(logRecorder_shared_stuff.exchange(nullptr));
    logRecorder_shm_id = -1;
    ASSERT_EQ(logRecorderSetupSharedMem(), ZO_SUCCESS);
    EXPECT_EQ(word(LOG_RING_OFF_WRITE_COUNT), 4u);
    EXPECT_EQ(state(3), 1u);
    ASSERT_EQ(logRecorderReadFromSharedMem(), ZO_SUCCESS);
    EXPECT_EQ(state(3), 0u);
    EXPECT_EQ(word(LOG_RING_OFF_READ_COUNT), 1u);
}

// Full slots 5 and 6 with getIndex 1: four empty steps, then both taken;
// a slot in state 2 is examined again without moving on; 1023 wraps.
TEST_F(Ring, ReaderStepsOverSlotStates)
{
    ASSERT_EQ(logRecorderSetupSharedMem(), ZO_SUCCESS);
    EXPECT_EQ(logRecorderReadFromSharedMem(), ZO_SUCCESS); // nothing written yet: a pause
    EXPECT_EQ(word(LOG_RING_OFF_GET_INDEX), 0u);
    full(5, 5);
    full(6, 6);
    logRingWord(ring(), LOG_RING_OFF_PUT_INDEX).store(7);
    logRingWord(ring(), LOG_RING_OFF_WRITE_COUNT).store(2);
    logRingWord(ring(), LOG_RING_OFF_GET_INDEX).store(1);
    for (uint32_t step = 0; step < 6; step++) {
        ASSERT_EQ(logRecorderReadFromSharedMem(), ZO_SUCCESS);
        EXPECT_EQ(word(LOG_RING_OFF_GET_INDEX), 2 + step) << step;
        EXPECT_EQ(word(LOG_RING_OFF_READ_COUNT), step < 4 ? 0u : step - 3) << step;
    }
    EXPECT_EQ(state(5), 0u);
    EXPECT_EQ(state(6), 0u);
    uint8_t zero[LOG_RING_RECORD_LEN] = {};
    EXPECT_EQ(memcmp(logRingSlot(ring(), 5) + 4, zero, sizeof zero), 0);

    full(7, 7, 2);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(logRecorderReadFromSharedMem(), ZO_SUCCESS);
        EXPECT_EQ(word(LOG_RING_OFF_GET_INDEX), 7u);
    }
    logRingWord(logRingSlot(ring(), 7), 0).store(1);
    ASSERT_EQ(logRecorderReadFromSharedMem(), ZO_SUCCESS);
    EXPECT_EQ(word(LOG_RING_OFF_GET_INDEX), 8u);

    logRingWord(ring(), LOG_RING_OFF_GET_INDEX).store(1023);
    ASSERT_EQ(logRecorderReadFromSharedMem(), ZO_SUCCESS);
    EXPECT_EQ(word(LOG_RING_OFF_GET_INDEX), 0u);

    logRecorderReleaseSharedMem();
    EXPECT_EQ(logRecorderReadFromSharedMem(), ZO_FAILURE);
}

// A segment of another size or mode, or of another user, is not trusted.
TEST_F(Ring, ForeignSegmentsAreRefused)
{
    const int big = shmget(key_, LOG_RING_SIZE + 4096, IPC_CREAT | 0660);
    ASSERT_GE(big, 0);
    EXPECT_EQ(logRecorderSetupSharedMem(), ZO_FAILURE);
    EXPECT_EQ(ring(), nullptr);
    EXPECT_EQ(logRecorder_shm_id, -1);
    EXPECT_GE(shmget(key_, 0, 0), 0); // not removed: it is not ours to remove
    shmctl(big, IPC_RMID, nullptr);

    const int open = shmget(key_, LOG_RING_SIZE, IPC_CREAT | 0666);
    ASSERT_GE(open, 0);
    EXPECT_EQ(logRecorderSetupSharedMem(), ZO_FAILURE);
    shmctl(open, IPC_RMID, nullptr);

    if (geteuid() != 0) {
        GTEST_SKIP() << "another owner needs root to make";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(setgid(65534) == 0 && setuid(65534) == 0 && shmget(key_, LOG_RING_SIZE, IPC_CREAT | 0660) >= 0
                  ? 0
                  : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(logRecorderSetupSharedMem(), ZO_FAILURE);
    // The configured writer's segment is accepted.
    logRecorderSetRingWriterUid(65534);
    EXPECT_EQ(logRecorderSetupSharedMem(), ZO_SUCCESS);
    logRecorderSetRingWriterUid(static_cast<uid_t>(-1));
}

} // namespace

namespace {

uint64_t threadCpuUsecs()
{
    struct timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t wallUsecs()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// A writer that died mid-write leaves slot 5 in state 2 with four full
// slots behind it: the reader waits on it as on an empty slot (its CPU time
// stays a small share of the time that passes), then skips it with a trace
// and takes the slots behind it; the stuck slot itself is left as it is.
TEST_F(Ring, StuckSlotNeitherSpinsNorStallsTheRing)
{
    ASSERT_EQ(logRecorderSetupSharedMem(), ZO_SUCCESS);
    logRecorderSetRingStuckSlotMsecs(400);
    full(5, 5, 2);
    for (uint32_t slot = 6; slot < 10; slot++) {
        full(slot, slot);
    }
    logRingWord(ring(), LOG_RING_OFF_PUT_INDEX).store(10);
    logRingWord(ring(), LOG_RING_OFF_WRITE_COUNT).store(5);
    logRingWord(ring(), LOG_RING_OFF_GET_INDEX).store(5);

    TraceCapture traces;
    LevelScope loud{logRecorderLinkSupport_level, ZO_PRINTER_ERROR};
    const uint64_t cpu0 = threadCpuUsecs();
    const uint64_t wall0 = wallUsecs();
    while (wallUsecs() - wall0 < 200000) {
        ASSERT_EQ(logRecorderReadFromSharedMem(), ZO_SUCCESS);
        ASSERT_EQ(word(LOG_RING_OFF_GET_INDEX), 5u);
    }
    const uint64_t cpu = threadCpuUsecs() - cpu0;
    const uint64_t wall = wallUsecs() - wall0;
    EXPECT_LT(cpu * 4, wall) << "the reader used " << cpu << " us of CPU in " << wall << " us";

    const uint64_t deadline = wallUsecs() + 5000000;
    while (word(LOG_RING_OFF_READ_COUNT) < 4 && wallUsecs() < deadline) {
        ASSERT_EQ(logRecorderReadFromSharedMem(), ZO_SUCCESS);
    }
    EXPECT_EQ(word(LOG_RING_OFF_READ_COUNT), 4u);
    EXPECT_EQ(word(LOG_RING_OFF_GET_INDEX), 10u);
    EXPECT_EQ(state(5), 2u);
    for (uint32_t slot = 6; slot < 10; slot++) {
        EXPECT_EQ(state(slot), 0u) << slot;
    }
    EXPECT_TRUE(traces.contains("PPPP slot 5 left in state 2 for "));
    logRecorderSetRingStuckSlotMsecs(LOG_RING_STUCK_SLOT_MSECS);
}

// A writer killed in the middle of a slot leaves it in state 2 at putIndex;
// the next writer writes at putIndex and waits for that slot to empty. The
// reader skips the slot, and when it finds it still unfinished on a later
// round, past the second bound, gives it back to the writers: the fresh
// writer's records are all read. (Both bounds at 0 here: the reader's steps,
// not the clock, decide.)
TEST_F(Ring, ASlotLeftByAKilledWriterGoesBackToTheNextWriter)
{
    ASSERT_EQ(logRecorderSetupSharedMem(), ZO_SUCCESS);
    logRecorderSetRingStuckSlotMsecs(0);
    logRecorderSetRingReclaimSlotMsecs(0);
    TraceCapture traces;
    LevelScope loud{logRecorderLinkSupport_level, ZO_PRINTER_ERROR};

    // The first writer, a process of its own, writes 20 records and is
    // killed in the middle of the 21st.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint8_t *ring = logRingWriterAttach(key_);
        if (ring == nullptr || logRingWriterRun(ring, 20, 0, 0, 10000) != 20) {
            _exit(1);
        }
        const uint32_t put = logRingWord(ring, LOG_RING_OFF_PUT_INDEX).load();
        uint8_t *slot = logRingSlot(ring, put);
        logRingWord(slot, 0).store(2);
        memset(slot + 4, 0xAB, 30);
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(state(20), 2u);

    std::atomic<uint32_t> written{0};
    std::atomic<bool> writerDone{false};
    std::thread fresh([&] {
        uint8_t *ring = logRingWriterAttach(key_);
        if (ring != nullptr) {
            written = logRingWriterRun(ring, 100, 1000, 0, 60000);
            logRingWriterDetach(ring);
        }
        writerDone = true;
    });
    const uint64_t deadline = wallUsecs() + 90000000;
    while ((!writerDone || word(LOG_RING_OFF_READ_COUNT) < 20 + written) && wallUsecs() < deadline) {
        ASSERT_EQ(logRecorderReadFromSharedMem(), ZO_SUCCESS);
    }
    fresh.join();
    EXPECT_EQ(written.load(), 100u);
    EXPECT_EQ(word(LOG_RING_OFF_READ_COUNT), 120u);
    EXPECT_EQ(word(LOG_RING_OFF_WRITE_COUNT), 120u);
    EXPECT_TRUE(traces.contains("PPPP slot 20 left in state 2 for "));
    EXPECT_TRUE(traces.contains(", given back to the writers"));
    logRecorderSetRingStuckSlotMsecs(LOG_RING_STUCK_SLOT_MSECS);
    logRecorderSetRingReclaimSlotMsecs(LOG_RING_RECLAIM_SLOT_MSECS);
}

// A writer that is only slow (preempted in the middle of slot 3) may see its
// slot given back while it still writes; it then finishes the record and
// marks it full, and the reader reads that record once, as any other.
TEST_F(Ring, ASlowWriterWhoseSlotWasGivenBackStillHasItsRecordRead)
{
    ASSERT_EQ(logRecorderSetupSharedMem(), ZO_SUCCESS);
    logRecorderSetRingStuckSlotMsecs(0);
    logRecorderSetRingReclaimSlotMsecs(0);
    TraceCapture traces;
    LevelScope loud{logRecorderLinkSupport_level, ZO_PRINTER_ERROR};
    uint8_t *slot = logRingSlot(ring(), 3);
    logRingWord(slot, 0).store(2);
    memset(slot + 4, 0xAB, 20); // the first bytes written before the pause
    logRingWord(ring(), LOG_RING_OFF_PUT_INDEX).store(3);
    logRingWord(ring(), LOG_RING_OFF_WRITE_COUNT).store(1);
    logRingWord(ring(), LOG_RING_OFF_GET_INDEX).store(3);
    for (uint64_t deadline = wallUsecs() + 30000000; state(3) != 0 && wallUsecs() < deadline;) {
        ASSERT_EQ(logRecorderReadFromSharedMem(), ZO_SUCCESS);
    }
    ASSERT_EQ(state(3), 0u);
    EXPECT_TRUE(traces.contains("PPPP slot 3 left in state 2 for "));
    EXPECT_TRUE(traces.contains(", given back to the writers"));

    // The writer goes on: the rest of its record, then full, then putIndex.
    uint8_t rec[LOG_RING_RECORD_LEN];
    logRingMakeRecord(rec, 77, 1, 1);
    memcpy(slot + 4, rec, sizeof rec);
    logRingWord(slot, 0).store(1, std::memory_order_release);
    logRingWord(ring(), LOG_RING_OFF_PUT_INDEX).store(4);
    for (uint64_t deadline = wallUsecs() + 30000000;
         word(LOG_RING_OFF_READ_COUNT) == 0 && wallUsecs() < deadline;) {
        ASSERT_EQ(logRecorderReadFromSharedMem(), ZO_SUCCESS);
    }
    EXPECT_EQ(word(LOG_RING_OFF_READ_COUNT), 1u);
    EXPECT_EQ(state(3), 0u);
    uint8_t zero[LOG_RING_RECORD_LEN] = {};
    EXPECT_EQ(memcmp(slot + 4, zero, sizeof zero), 0); // read and emptied
    logRecorderSetRingStuckSlotMsecs(LOG_RING_STUCK_SLOT_MSECS);
    logRecorderSetRingReclaimSlotMsecs(LOG_RING_RECLAIM_SLOT_MSECS);
}

} // namespace
