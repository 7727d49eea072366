// The recorder end to end: queues, reader thread, recording path, day
// rollover and flush requests.
#include "logrecorder/log_recorder.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "broker/devicedaemon/dd_recorder.h"
#include "logrecorder/hvi_syslog_parser.h"
#include "logrecorder/log_recorder_sink.h"
#include "logrecorder/log_recorder_test_util.h"
#include "tools/log_ring_writer.h"

using namespace rectest;

namespace {

using Records = std::vector<std::vector<uint8_t>>;

// Every queue in one go, one record of the ring written by another process,
// read back field by field.
TEST_F(Recorder, RecordsFromEveryQueueAreStored)
{
    logRecorderSetDeviceFamily(4, 40, 6);
    startReader();
    // qrm: family 0 of a device the table knows, then rulebase 3 and 7 of
    // unknown devices; category 4/26 registers its device.
    Records qrm = {record({.seq = 1, .domainId = 4, .deviceId = 40}),
                   record({.seq = 2, .domainId = 4, .deviceId = 41, .rulebase = 3}),
                   record({.seq = 3, .domainId = 4, .deviceId = 42, .rulebase = 7}),
                   record({.seq = 4, .domainId = 4, .deviceId = 43, .category = 0x4000001A})};
    ASSERT_EQ(qrmLogDataEnQueue(heapBuff(batch(qrm))), ZO_SUCCESS);
    // db: a batch of a device in domain 9 whose record says domain 0, and
    // an announcement.
    const auto dbBatch = batch({record({.seq = 5, .domainId = 0, .deviceId = 50, .family = 3})});
    ASSERT_EQ(dbLogDataEnQueue(dbItem(3, 3, 9, 50, &dbBatch)), ZO_SUCCESS);
    ASSERT_EQ(dbLogDataEnQueue(dbItem(1, 5, 9, 51, nullptr)), ZO_SUCCESS);
    // pf: the ring, filled by a writer process.
    const pid_t pid = fork();
    if (pid == 0) {
        uint8_t *ring = logRingWriterAttach(logRecorderRingKey());
        _exit(ring != nullptr && logRingWriterRun(ring, 2, 100, 0, 5000) == 2 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(waitUntil([&] { return received() == 7; }));
    stopReader();

    auto rows = stored();
    ASSERT_EQ(rows.size(), 7u);
    std::map<uint32_t, Stored> bySeq;
    for (const auto &r : rows) {
        bySeq[r.u32(0)] = r;
        EXPECT_EQ(r.timeReceived, kNoon);
        EXPECT_EQ(r.dayId, 20261215u);
    }
    EXPECT_EQ(bySeq[1].field(BV_LOG_DEVICE_FAMILY_ENUM), 6u);
    EXPECT_EQ(bySeq[2].field(BV_LOG_DEVICE_FAMILY_ENUM), 2u);
    EXPECT_EQ(bySeq[3].field(BV_LOG_DEVICE_FAMILY_ENUM), 1u);
    EXPECT_EQ(bySeq[4].u32(8), 0x4000001Au);
    EXPECT_EQ(bySeq[5].field(BV_LOG_DEVICE_DOMAIN_ID), 9u);
    EXPECT_EQ(bySeq[5].u16(BV_LOG_OFF_DEVICE_RECORD_ID), 50u);
    EXPECT_EQ(bySeq[5].field(BV_LOG_DEVICE_FAMILY_ENUM), 3u);
    for (uint32_t seq : {100u, 101u}) {
        ASSERT_EQ(bySeq.count(seq), 1u) << seq;
        EXPECT_EQ(bySeq[seq].u32(BV_LOG_OFF_SRC_ADDR), 0x0A000001u);
        EXPECT_EQ(bySeq[seq].field(BV_LOG_DEVICE_FAMILY_ENUM), 1u);
    }
    uint32_t family = 0;
    retrieveDeviceFamily(4, 43, &family);
    uint32_t announced = 0;
    retrieveDeviceFamily(9, 51, &announced);
    EXPECT_EQ(announced, 5u);
    EXPECT_EQ(logRecorderStatValue(&recorder_->logsSinceFlush), 7u);
    void *value = nullptr;
    uint16_t len = 0;
    const uint32_t registered[2] = {4, 43};
    EXPECT_EQ(bbHashFind(logRecorderTables.deviceTable, registered, 8, &value, &len), 0);
}

// The reader drains qrm before db whatever their arrival order.
TEST_F(Recorder, QrmQueueIsDrainedBeforeDb)
{
    ASSERT_NE(logRecorderCreateQueues(), nullptr);
    const auto dbBatch = batch({record({.seq = 1, .domainId = 2})});
    ASSERT_EQ(dbLogDataEnQueue(dbItem(3, 1, 2, 7, &dbBatch)), ZO_SUCCESS);
    ASSERT_EQ(qrmLogDataEnQueue(heapBuff(batch({record({.seq = 2, .domainId = 2})}))), ZO_SUCCESS);
    checkLogRecorderQueues();
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].u32(0), 2u);
    EXPECT_EQ(rows[1].u32(0), 1u);
}

struct BatchCase {
    const char *name;
    std::vector<uint8_t> bytes;
    int result;
    uint32_t stored;
};

// The db walk: a count that promises more, a record running past the end,
// an undecodable record ending the walk, words cut short.
TEST_F(Recorder, DbBatchFaults)
{
    const auto a = record({.seq = 1, .domainId = 3});
    const auto b = record({.seq = 2, .domainId = 3});
    std::vector<uint8_t> tooLong = batch({a, b});
    tooLong[4 + 4 + a.size() + 3] += 1; // the second length one byte too many
    std::vector<uint8_t> cut = batch({a});
    cut.push_back(0);
    cut.push_back(0); // two bytes where a length word should be
    std::vector<uint8_t> bad = batch({a, std::vector<uint8_t>(8, 0xFF), b});
    const BatchCase cases[] = {
        {"count 3 holding 2", batch({a, b}, 1), ZO_FAILURE, 2},
        {"second too long", tooLong, ZO_FAILURE, 1},
        {"length word cut", cut, ZO_FAILURE, 1},
        {"undecodable ends the walk", bad, ZO_FAILURE, 1},
        {"count only", batch({}), ZO_SUCCESS, 0},
        {"good", batch({a, b}), ZO_SUCCESS, 2},
    };
    for (const auto &c : cases) {
        const uint32_t before = received();
        std::vector<uint8_t> bytes = c.bytes;
        const LogRecorderSource source{3, 7};
        EXPECT_EQ(devDaemonLogMsgHandler(recorder_, 3, &source, bytes.data(), bytes.data() + bytes.size()),
                  c.result)
            << c.name;
        EXPECT_EQ(received() - before, c.stored) << c.name;
    }
    const LogRecorderSource source{3, 7};
    EXPECT_EQ(devDaemonLogMsgHandler(recorder_, 0, &source, nullptr, nullptr), ZO_FAILURE);
    EXPECT_EQ(devDaemonLogMsgHandler(recorder_, 2, &source, nullptr, nullptr), ZO_SUCCESS);
}

// The qrm walk stops at a length running past the buffer.
TEST_F(Recorder, QrmBatchStopsAtOverlongRecord)
{
    std::vector<uint8_t> bytes = batch({record({.seq = 1}), record({.seq = 2})});
    bytes.resize(bytes.size() - 1);
    PlugBuff *b = heapBuff(bytes);
    EXPECT_EQ(logRecorderPlugQRMLogData(nullptr, b), 0);
    EXPECT_EQ(received(), 1u);
    logRecorderReleaseQrmItem(b);
}

// The 8,001st message is refused and stays the caller's; queued ones are
// freed with the queues.
TEST_F(Recorder, QueuesHoldEightThousandMessages)
{
    ASSERT_NE(logRecorderCreateQueues(), nullptr);
    const auto payload = batch({record({})});
    for (int i = 0; i < 8000; i++) {
        ASSERT_EQ(dbLogDataEnQueue(dbItem(3, 0, 1, 1, &payload)), ZO_SUCCESS) << i;
    }
    LogRecorderDbItem *extra = dbItem(3, 0, 1, 1, &payload);
    EXPECT_EQ(dbLogDataEnQueue(extra), ZO_FAILURE);
    logRecorderReleaseDbItem(extra);
    PlugBuff *hvi = heapBuff({'<', 'a', '>'});
    for (int i = 0; i < 8000; i++) {
        ASSERT_EQ(hviSyslogDataEnQueue(1, 1, 4, heapBuff({'x'})), ZO_SUCCESS);
    }
    EXPECT_EQ(hviSyslogDataEnQueue(1, 1, 4, hvi), ZO_FAILURE);
    logRecorderReleaseQrmItem(hvi);
    logRecorderDestroyQueues();
}

// Without queues every enqueue succeeds and takes its message (a leak here
// fails under the address sanitizer).
TEST_F(Recorder, EnqueuesWithoutQueuesFreeTheirMessages)
{
    const auto payload = batch({record({})});
    EXPECT_EQ(qrmLogDataEnQueue(heapBuff(payload)), ZO_SUCCESS);
    EXPECT_EQ(pfLogDataEnQueue(static_cast<uint8_t *>(bvMalloc(62))), ZO_SUCCESS);
    EXPECT_EQ(dbLogDataEnQueue(dbItem(3, 0, 1, 1, &payload)), ZO_SUCCESS);
    EXPECT_EQ(hviSyslogDataEnQueue(1, 1, 4, heapBuff(payload)), ZO_SUCCESS);
    const LogRecorderSink *sink = logRecorderSink();
    EXPECT_EQ(sink->maxLogsPerMsg, 63u);
    EXPECT_EQ(sink->dbEnqueue(dbItem(1, 0, 1, 1, nullptr)), ZO_SUCCESS);
    EXPECT_EQ(received(), 0u);
}

// Midnight UTC: the next tick asks for a rollover; the reader flushes the
// old day, resets logsSinceFlush and files later records under the new day.
TEST_F(Recorder, MidnightRollsTheDayOver)
{
    startReader();
    ASSERT_EQ(qrmLogDataEnQueue(heapBuff(batch({record({.seq = 1})}))), ZO_SUCCESS);
    ASSERT_TRUE(waitUntil([&] { return received() == 1; }));
    fakeNow = kNoon + 12 * 3600 + 1; // 00:00:01 on the 16th
    const uint32_t flag = logRecorderRolloverFlag.load();
    logRecorderTimersCallback(recorder_, 0);
    EXPECT_NE(logRecorderRolloverFlag.load(), flag);
    ASSERT_TRUE(waitUntil([&] { return logRecorderRolloverFlagLastRead.load() == logRecorderRolloverFlag.load(); }));
    ASSERT_TRUE(waitUntil([&] { return logRecorderStatValue(&recorder_->logsSinceFlush) == 0; }));
    EXPECT_GT(recorder_->rolloverTime.load(), fakeNow.load());
    ASSERT_EQ(qrmLogDataEnQueue(heapBuff(batch({record({.seq = 2})}))), ZO_SUCCESS);
    ASSERT_TRUE(waitUntil([&] { return received() == 2; }));
    stopReader();
    EXPECT_EQ(recorder_->dayId, 20261216u);
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].dayId, 20261215u);
    EXPECT_EQ(rows[0].u32(0), 1u);
    EXPECT_EQ(rows[1].dayId, 20261216u);
    EXPECT_EQ(rows[1].timeReceived, kNoon + 12 * 3600 + 1);
}

// With records pending and a writer that never flushes by itself, every
// eighth tick asks for a flush (the forced flush moves flushCount, so the
// next check sees a flush and waits another).
TEST_F(Recorder, IdleWriterGetsAFlushEveryEighthTick)
{
    std::vector<int> requested;
    for (int tick = 0; tick < 32; tick++) {
        auto r = record({.seq = static_cast<uint32_t>(tick)});
        ASSERT_EQ(repairAndRecordBvLog(recorder_, nullptr, r.data(), static_cast<uint32_t>(r.size())),
                  ZO_SUCCESS);
        const uint32_t before = logRecorderFlushFlag.load();
        logRecorderTimersCallback(recorder_, 0);
        if (logRecorderFlushFlag.load() != before) {
            requested.push_back(tick);
            // The reader's answer to the request.
            logRecorderFlushFlagLastRead = logRecorderFlushFlag.load();
            bvLogDbDayAppendFlush(recorder_->day);
        }
    }
    EXPECT_EQ(requested, (std::vector<int>{0, 8, 16, 24}));
    // A flush of the writer's own between two checks postpones the request.
    requested.clear();
    for (int tick = 32; tick < 48; tick++) {
        auto r = record({.seq = static_cast<uint32_t>(tick)});
        repairAndRecordBvLog(recorder_, nullptr, r.data(), static_cast<uint32_t>(r.size()));
        if (tick == 38) {
            bvLogDbDayAppendFlush(recorder_->day);
            r = record({.seq = 99});
            repairAndRecordBvLog(recorder_, nullptr, r.data(), static_cast<uint32_t>(r.size()));
        }
        const uint32_t before = logRecorderFlushFlag.load();
        logRecorderTimersCallback(recorder_, 0);
        if (logRecorderFlushFlag.load() != before) {
            requested.push_back(tick);
            bvLogDbDayAppendFlush(recorder_->day);
        }
    }
    EXPECT_EQ(requested, (std::vector<int>{32, 44}));
}

TEST_F(Recorder, FlagsToggleOneThenTwo)
{
    std::vector<uint32_t> seen;
    fakeNow = kNoon + 13 * 3600; // past midnight: every tick toggles the rollover flag
    logRecorderRolloverFlag = 0;
    for (int i = 0; i < 4; i++) {
        logRecorderTimersCallback(recorder_, 0);
        seen.push_back(logRecorderRolloverFlag.load());
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 1, 2}));
    logRecorderRolloverFlagLastRead = logRecorderRolloverFlag.load();
}

// One recorder per process; the rate line skips a zero interval.
TEST_F(Recorder, SecondRecorderIsRefusedAndRateNeedsTime)
{
    EXPECT_EQ(DDLogRecorderConstruct(2, nullptr, 0), nullptr);
    EXPECT_EQ(logRecorderProcessRecorder(), recorder_);
    recorder_->rateLastTime = fakeNow.load();
    recorder_->rateLastCount = 0;
    logRecorderRateCallback(recorder_, 0); // same second: no line, no division
    EXPECT_EQ(recorder_->rateLastTime, fakeNow.load());
    fakeNow = fakeNow.load() + 5;
    logRecorderRateCallback(recorder_, 0);
    EXPECT_EQ(recorder_->rateLastTime, fakeNow.load());
    EXPECT_EQ(DDLogRecorderLogDb(nullptr), nullptr);
    DDLogRecorderDestruct(nullptr);
}

// A syslog stream piece goes to the device's parser, keyed with family 4
// for a device the table does not know; deleting the device's parser uses
// the same key.
TEST_F(Recorder, SyslogPiecesReachTheDeviceParser)
{
    ASSERT_EQ(initHviSyslogParser(), 0);
    ASSERT_NE(logRecorderCreateQueues(), nullptr);
    const std::string text = "<rpc-reply><syslog>";
    ASSERT_EQ(hviSyslogDataEnQueue(3, 4, 4, heapBuff(std::vector<uint8_t>(text.begin(), text.end()))), ZO_SUCCESS);
    auto *empty = static_cast<HviSyslogData *>(bvCalloc(1, sizeof(HviSyslogData)));
    EXPECT_EQ(processHVISyslog(empty), ZO_FAILURE); // nothing to hand on
    bvFree(empty);
    EXPECT_EQ(processHVISyslog(nullptr), ZO_FAILURE);
    checkLogRecorderQueues();
    EXPECT_EQ(hviSyslogParserCount(), 1u);
    // The device daemon's broker deletes it through the entry points the
    // recorder's start-up installed.
    EXPECT_EQ(bvDdDeleteHviDevParser(3, 4), ZO_SUCCESS);
    EXPECT_EQ(hviSyslogParserCount(), 0u);
    destructHviSyslogParser();
}

// A prepared log naming another day goes into that day while live
// recording stays on today; such records move the receive rate too. The DC
// entry records without a source.
TEST_F(Recorder, PreparedLogsAndDcRecords)
{
    PreparedLog earlier({.seq = 5}, 20261210, kNoon - 5 * 86400);
    EXPECT_EQ(DDrecordLog(recorder_, &earlier.log), 1);
    EXPECT_EQ(recorder_->dayId, 20261215u);
    EXPECT_EQ(zoStatisticGetValue(&recorder_->logReceiveRate, 0), 1u);
    auto dc = record({.seq = 6, .category = 0x4000001A});
    EXPECT_EQ(logRecorderPlugDCLogData(recorder_, dc.data(), static_cast<uint32_t>(dc.size())), 0);
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].dayId, 20261210u);
    EXPECT_EQ(zoStatisticGetValue(&recorder_->logReceiveRate, 0), 1u);
}

// LOG_RATE_PRINT_INTERVAL starts the rate timer only when it is a number
// other than 0.
TEST_F(Recorder, RateTimerFollowsTheEnvironment)
{
    DDLogRecorderDestruct(recorder_);
    BvIOSched *sched = bvIOSchedConstruct(0);
    const struct {
        const char *value;
        bool timer;
    } cases[] = {{nullptr, false}, {"0", false}, {"x5", false}, {"5", true}};
    for (const auto &c : cases) {
        if (c.value != nullptr) {
            setenv("LOG_RATE_PRINT_INTERVAL", c.value, 1);
        } else {
            unsetenv("LOG_RATE_PRINT_INTERVAL");
        }
        DDLogRecorder *r = DDLogRecorderConstruct(1, sched, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->rateTimer != nullptr, c.timer) << (c.value != nullptr ? c.value : "unset");
        DDLogRecorderDestruct(r);
    }
    unsetenv("LOG_RATE_PRINT_INTERVAL");
    bvIOSchedDestruct(sched);
    recorder_ = DDLogRecorderConstruct(1, nullptr, 0);
    ASSERT_NE(recorder_, nullptr);
    logRecordeTimerGroupProcessingDestructThread();
}

// Four producers, the ring writer, the reader and the timer thread at once
// (the thread sanitizer build runs this too).
TEST_F(Recorder, ConcurrentProducersRingAndTimer)
{
    ASSERT_EQ(initLogRecorderTimers(), ZO_SUCCESS);
    startReader();
    constexpr uint32_t kPerProducer = 200;
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < 4; p++) {
        producers.emplace_back([p] {
            for (uint32_t i = 0; i < kPerProducer; i++) {
                const auto bytes = batch({record({.seq = p * 1000 + i, .domainId = p + 1})});
                int rc;
                if (p % 2 == 0) {
                    PlugBuff *b = heapBuff(bytes);
                    rc = qrmLogDataEnQueue(b);
                    if (rc != ZO_SUCCESS) {
                        logRecorderReleaseQrmItem(b);
                    }
                } else {
                    LogRecorderDbItem *item = dbItem(3, 1, p + 1, 7, &bytes);
                    rc = dbLogDataEnQueue(item);
                    if (rc != ZO_SUCCESS) {
                        logRecorderReleaseDbItem(item);
                    }
                }
            }
        });
    }
    std::thread ring([] {
        uint8_t *r = logRingWriterAttach(logRecorderRingKey());
        if (r != nullptr) {
            logRingWriterRun(r, 300, 50000, 0, 5000);
            logRingWriterDetach(r);
        }
    });
    for (auto &t : producers) {
        t.join();
    }
    ring.join();
    ASSERT_TRUE(waitUntil([&] { return received() == 4 * kPerProducer + 300; }, std::chrono::seconds(30)));
    stopReader();
    EXPECT_EQ(stored().size(), 4 * kPerProducer + 300);
}

} // namespace
