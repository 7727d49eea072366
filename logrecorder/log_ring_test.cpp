// The shared-memory log ring: set-up, trust checks, and the reader's steps
// over slot states, against segments made here with the system calls.
#include "logrecorder/log_ring.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/base/trace_capture.h"
#include "logrecorder/log_recorder_test_util.h"
#include "logrecorder/recorder_queues.h"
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

// The pf queue alone, so that the records the reader takes can be looked at.
class PfQueue {
public:
    PfQueue()
    {
        logRecorderQueues.pf = taiChiQueueConstruct(LOG_RECORDER_QUEUE_CAPACITY, LOG_RECORDER_QUEUE_MODE);
        logRecorderQueues.pfMutex = zoMutexConstruct();
    }
    ~PfQueue()
    {
        TaiChiQueue *queue = logRecorderQueues.pf;
        ZoMutex *mutex = logRecorderQueues.pfMutex;
        logRecorderQueues.pf = nullptr;
        logRecorderQueues.pfMutex = nullptr;
        taiChiQueueDestruct(queue);
        zoMutexDestruct(mutex);
    }
    // One reader step, then what it queued is moved to taken.
    void step()
    {
        ASSERT_EQ(logRecorderReadFromSharedMem(), ZO_SUCCESS);
        taiChiQueueGetMsgsWithLock(
            logRecorderQueues.pf, logRecorderQueues.pfMutex,
            [](void *m, void *arg) {
                std::array<uint8_t, LOG_RING_RECORD_LEN> r{};
                memcpy(r.data(), m, r.size());
                static_cast<PfQueue *>(arg)->taken.push_back(r);
            },
            this, 1);
    }
    // The records taken, by number; a record that is not exactly the one its
    // number names (garbled) counts under ~0.
    std::map<uint32_t, int> bySeq() const
    {
        std::map<uint32_t, int> out;
        for (const auto &r : taken) {
            const uint32_t seq = bvLogLoad32(r.data() + BV_LOG_OFF_TIME_GENERATED);
            uint8_t whole[LOG_RING_RECORD_LEN];
            logRingMakeRecord(whole, seq, 1, 1);
            out[memcmp(whole, r.data(), sizeof whole) == 0 ? seq : ~0u]++;
        }
        return out;
    }
    std::vector<std::array<uint8_t, LOG_RING_RECORD_LEN>> taken;
};

// Writes count records from firstSeq in a process of its own; its pid.
// Given a pipe, the writer stays (attached) after its records until the
// pipe's writing end is closed.
pid_t forkWriter(key_t key, uint32_t count, uint32_t firstSeq, const int *hold = nullptr)
{
    const pid_t pid = fork();
    if (pid == 0) {
        uint8_t *ring = logRingWriterAttach(key);
        const bool well =
            ring != nullptr && logRingWriterRun(ring, count, firstSeq, 0, 10000) == count;
        if (hold != nullptr) {
            close(hold[1]);
            char c;
            while (read(hold[0], &c, 1) > 0) {
            }
        }
        _exit(well ? 0 : 1);
    }
    return pid;
}

bool exitedWell(pid_t pid, int options = 0)
{
    int status = 0;
    return waitpid(pid, &status, options) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child that a failed assertion would leave stopped or waiting is killed
// and reaped at the end of the test; pid -1 once it has been reaped.
struct Child {
    pid_t pid;
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool exitedWell()
    {
        const bool well = ::exitedWell(pid);
        pid = -1;
        return well;
    }
};

// Writer A, a process of its own, writes records 100 to 102, claims slot 3
// and is stopped (SIGSTOP) with half of record 103 written. Writer B, another
// process, writes three laps of the ring meanwhile, while the reader comes
// round to A's slot again and again, far past its bound. The slot stays
// A's; A then goes on and finishes its record: every record of both writers
// is read once and whole.
TEST_F(Ring, AWriterStoppedMidRecordLosesAndGarblesNothing)
{
    ASSERT_EQ(logRecorderSetupSharedMem(), ZO_SUCCESS);
    logRecorderSetRingStuckSlotMsecs(20);
    PfQueue pf;
    Child a{fork()};
    ASSERT_GE(a.pid, 0);
    if (a.pid == 0) {
        uint8_t *ring = logRingWriterAttach(key_);
        if (ring == nullptr || logRingWriterRun(ring, 3, 100, 0, 10000) != 3 ||
            logRingWriterClaim(ring, 10000) != 3) {
            _exit(1);
        }
        uint8_t rec[LOG_RING_RECORD_LEN];
        logRingMakeRecord(rec, 103, 1, 1);
        uint8_t *slot = logRingSlot(ring, 3);
        memcpy(slot + LOG_RING_SLOT_OFF_RECORD, rec, 31);
        raise(SIGSTOP);
        memcpy(slot + LOG_RING_SLOT_OFF_RECORD + 31, rec + 31, 31);
        logRingWord(slot, LOG_RING_SLOT_OFF_STATE)
            .store(LOG_RING_SLOT_FULL, std::memory_order_release);
        logRingWord(ring, LOG_RING_OFF_WRITE_COUNT).fetch_add(1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(a.pid, &status, WUNTRACED), a.pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    ASSERT_EQ(state(3), 2u);

    const uint32_t laps = 3 * LOG_RING_SLOTS;
    Child b{forkWriter(key_, laps, 1000)};
    ASSERT_GE(b.pid, 0);
    bool bDone = false;
    bool bWell = false;
    const uint64_t deadline = wallUsecs() + 120000000;
    while ((!bDone || word(LOG_RING_OFF_READ_COUNT) < 3 + laps) && wallUsecs() < deadline) {
        ASSERT_NO_FATAL_FAILURE(pf.step());
        if (!bDone && waitpid(b.pid, &status, WNOHANG) == b.pid) {
            bDone = true;
            b.pid = -1;
            bWell = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    EXPECT_TRUE(bWell);
    EXPECT_EQ(word(LOG_RING_OFF_READ_COUNT), 3 + laps);
    EXPECT_EQ(state(3), 2u) << "A's slot went to another while A lives";

    kill(a.pid, SIGCONT);
    EXPECT_TRUE(a.exitedWell());
    while (word(LOG_RING_OFF_READ_COUNT) < word(LOG_RING_OFF_WRITE_COUNT) &&
           wallUsecs() < deadline) {
        ASSERT_NO_FATAL_FAILURE(pf.step());
    }
    std::map<uint32_t, int> want;
    for (uint32_t seq = 100; seq < 104; seq++) {
        want[seq] = 1;
    }
    for (uint32_t seq = 1000; seq < 1000 + laps; seq++) {
        want[seq] = 1;
    }
    const std::map<uint32_t, int> got = pf.bySeq();
    EXPECT_EQ(got.count(~0u), 0u) << got.at(~0u) << " garbled records";
    EXPECT_TRUE(got == want) << pf.taken.size() << " records taken";
    EXPECT_EQ(word(LOG_RING_OFF_WRITE_COUNT), 4 + laps);
    logRecorderSetRingStuckSlotMsecs(LOG_RING_STUCK_SLOT_MSECS);
}

// Two slots left unfinished by writers still attached (stopped, say) are
// each waited on once, not again on every lap.
TEST_F(Ring, EachUnfinishedSlotIsWaitedOnOnce)
{
    ASSERT_EQ(logRecorderSetupSharedMem(), ZO_SUCCESS);
    logRecorderSetRingStuckSlotMsecs(0);
    uint8_t *writer = logRingWriterAttach(key_);
    ASSERT_NE(writer, nullptr);
    full(5, 5, 2);
    full(9, 9, 2);
    logRingWord(ring(), LOG_RING_OFF_PUT_INDEX).store(10);
    logRingWord(ring(), LOG_RING_OFF_WRITE_COUNT).store(2);
    TraceCapture traces;
    LevelScope loud{logRecorderLinkSupport_level, ZO_PRINTER_ERROR};
    for (uint32_t step = 0; step < 2 * LOG_RING_SLOTS + 10; step++) {
        ASSERT_EQ(logRecorderReadFromSharedMem(), ZO_SUCCESS);
    }
    size_t skips = 0;
    for (const std::string &t : traces.texts()) {
        skips += t.find(", skipped") != std::string::npos;
    }
    EXPECT_EQ(skips, 2u);
    EXPECT_EQ(state(5), 2u);
    EXPECT_EQ(state(9), 2u);
    logRingWriterDetach(writer);
    logRecorderSetRingStuckSlotMsecs(LOG_RING_STUCK_SLOT_MSECS);
}

// A writer killed in the middle of slot 20 leaves it unfinished. The next
// writer, started at once, steps past it and writes all its records over
// more than a lap; the slot goes back to the writers only once that writer
// is gone too, when nobody is left who could finish it.
TEST_F(Ring, ASlotLeftByAKilledWriterGoesBackOnceNoWriterIsAttached)
{
    ASSERT_EQ(logRecorderSetupSharedMem(), ZO_SUCCESS);
    logRecorderSetRingStuckSlotMsecs(0);
    TraceCapture traces;
    LevelScope loud{logRecorderLinkSupport_level, ZO_PRINTER_ERROR};

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint8_t *ring = logRingWriterAttach(key_);
        if (ring == nullptr || logRingWriterRun(ring, 20, 0, 0, 10000) != 20 ||
            logRingWriterClaim(ring, 10000) != 20) {
            _exit(1);
        }
        memset(logRingSlot(ring, 20) + 4, 0xAB, 30);
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(state(20), 2u);

    PfQueue pf;
    const uint32_t count = LOG_RING_SLOTS + 100;
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    Child fresh{forkWriter(key_, count, 1000, hold)};
    ASSERT_GE(fresh.pid, 0);
    close(hold[0]);
    const uint64_t deadline = wallUsecs() + 90000000;
    while (word(LOG_RING_OFF_READ_COUNT) < 20 + count && wallUsecs() < deadline) {
        ASSERT_NO_FATAL_FAILURE(pf.step());
    }
    // One more lap past the slot while the writer is still attached.
    for (uint32_t i = 0; i < LOG_RING_SLOTS; i++) {
        ASSERT_NO_FATAL_FAILURE(pf.step());
    }
    EXPECT_EQ(word(LOG_RING_OFF_READ_COUNT), 20 + count);
    EXPECT_EQ(pf.taken.size(), 20 + count);
    EXPECT_EQ(pf.bySeq().count(~0u), 0u);
    EXPECT_EQ(state(20), 2u) << "given back while a writer was attached";
    EXPECT_FALSE(traces.contains(", given back to the writers"));

    close(hold[1]);
    EXPECT_TRUE(fresh.exitedWell());
    while (state(20) != 0 && wallUsecs() < deadline) {
        ASSERT_NO_FATAL_FAILURE(pf.step());
    }
    EXPECT_EQ(state(20), 0u);
    uint8_t zero[LOG_RING_RECORD_LEN] = {};
    EXPECT_EQ(memcmp(logRingSlot(ring(), 20) + 4, zero, sizeof zero), 0);
    EXPECT_TRUE(traces.contains(
        "PPPP slot 20 left in state 2 with no writer attached, given back to the writers"));
    logRecorderSetRingStuckSlotMsecs(LOG_RING_STUCK_SLOT_MSECS);
}

} // namespace
