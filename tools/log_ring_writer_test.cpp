// kvx-log-ring-writer against the recorder's own reader, as a user runs it
// beside a server: the built program, a process of its own.
#include "tools/log_ring_writer.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/sys/sys_test_util.h"
#include "foundation/sys/zo_time.h"
#include "logrecorder/log_ring.h"

namespace {

struct WriterRun {
    int status = -1;
    std::string out;
    std::string err;
};

WriterRun runWriter(const std::string &key, const std::string &count)
{
    int outPipe[2];
    int errPipe[2];
    EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execl(KVX_LOG_RING_WRITER_BINARY, KVX_LOG_RING_WRITER_BINARY, key.c_str(), count.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    WriterRun run;
    systest::readPipes(outPipe[0], errPipe[0], run.out, run.err);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

uint64_t nowMsecs()
{
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The recorder's ring under a key of this test's own, read by the
// recorder's reader on a thread, as "handleProfLogThread" reads it.
class RecorderRing : public ::testing::Test {
protected:
    void SetUp() override
    {
        key_ = static_cast<key_t>(0x6b750000u | (static_cast<uint32_t>(getpid()) & 0xffffu));
        logRecorderSetRingKey(key_);
        ASSERT_EQ(logRecorderSetupSharedMem(), ZO_SUCCESS);
    }
    void TearDown() override
    {
        stop_ = true;
        if (reader_.joinable()) {
            reader_.join();
        }
        logRecorderReleaseSharedMem();
        logRecorderSetRingKey(static_cast<key_t>(LOG_RING_KEY));
    }
    void startReader()
    {
        reader_ = std::thread([this] {
            while (!stop_) {
                if (logRecorderReadFromSharedMem() != ZO_SUCCESS) {
                    zoSleep(10000);
                }
            }
        });
    }
    uint32_t word(uint32_t offset)
    {
        return logRingWord(logRecorder_shared_stuff.load(), offset).load();
    }
    std::string keyText() const
    {
        char text[16];
        snprintf(text, sizeof text, "%#x", static_cast<unsigned>(key_));
        return text;
    }

    LevelScope quiet_{logRecorderLinkSupport_level, 0};
    key_t key_{};
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

} // namespace

// A profiler killed in the middle of a record leaves its slot unfinished,
// with putIndex still on it. The writer started right after it steps past
// that slot, at once and again on each lap, and writes all its records; the
// reader reads every one.
TEST_F(RecorderRing, WriterStartedRightAfterAKillWritesAllItsRecords)
{
    const pid_t killed = fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        // Killed after marking slot 20 as its own, before moving putIndex.
        uint8_t *ring = logRingWriterAttach(key_);
        if (ring == nullptr || logRingWriterRun(ring, 20, 0, 0, 10000) != 20) {
            _exit(1);
        }
        uint8_t *slot = logRingSlot(ring, 20);
        logRingWord(slot, LOG_RING_SLOT_OFF_STATE).store(2);
        memset(slot + LOG_RING_SLOT_OFF_RECORD, 0xAB, 30);
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    startReader();

    const uint32_t count = 3 * LOG_RING_SLOTS;
    const WriterRun run = runWriter(keyText(), std::to_string(count));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::to_string(count) + "\n");
    EXPECT_EQ(word(LOG_RING_OFF_WRITE_COUNT), 20 + count);
    const uint64_t deadline = nowMsecs() + 60000;
    while (word(LOG_RING_OFF_READ_COUNT) < 20 + count && nowMsecs() < deadline) {
        usleep(1000);
    }
    EXPECT_EQ(word(LOG_RING_OFF_READ_COUNT), 20 + count);
}

// A writer facing a full ring waits for as long as the reader moves, however
// long that is in all, and gives up only once the reader has stood still
// for its wait: here a reader that takes one record every 100 ms, far from
// the writer's slot, for three seconds, against a wait of two.
TEST_F(RecorderRing, WriterWaitsOnAFullRingWhileTheReaderMoves)
{
    uint8_t *ring = logRecorder_shared_stuff.load();
    ASSERT_EQ(logRingWriterRun(ring, LOG_RING_SLOTS, 0, 0, 0), LOG_RING_SLOTS);
    logRingWord(ring, LOG_RING_OFF_GET_INDEX).store(LOG_RING_SLOTS / 2);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        uint8_t *r = logRingWriterAttach(key_);
        _exit(r != nullptr && logRingWriterRun(r, 1, 5000, 0, 2000) == 1 ? 0 : 1);
    }
    int status = 0;
    for (int i = 0; i < 30; i++) {
        usleep(100000);
        ASSERT_EQ(logRecorderReadFromSharedMem(), ZO_SUCCESS);
        ASSERT_EQ(waitpid(writer, &status, WNOHANG), 0) << "gave up after " << i << " records read";
    }
    logRingWord(ring, LOG_RING_OFF_GET_INDEX).store(0);
    ASSERT_EQ(logRecorderReadFromSharedMem(), ZO_SUCCESS); // the writer's slot
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(word(LOG_RING_OFF_WRITE_COUNT), LOG_RING_SLOTS + 1);

    // No reader at all: the writer gives up after its wait.
    const uint64_t before = nowMsecs();
    EXPECT_EQ(logRingWriterRun(ring, 1, 6000, 0, 200), 0u);
    EXPECT_GE(nowMsecs() - before, 200u);
}
