// The recording path under adverse conditions: a day directory that cannot
// be made at midnight, a prepared log of another day, and a drain that never
// runs dry across midnight. A disk that refuses writes has its own tests.
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "foundation/base/trace_capture.h"
#include "logrecorder/log_recorder_test_util.h"

using namespace rectest;

namespace {

namespace fs = std::filesystem;

class RecordingPath : public Recorder {
protected:
    int recordOne(uint32_t seq)
    {
        auto r = record({.seq = seq});
        return repairAndRecordBvLog(recorder_, nullptr, r.data(), static_cast<uint32_t>(r.size()));
    }
    // One timer tick, then the reader's answer to a rollover request.
    void tick()
    {
        logRecorderTimersCallback(recorder_, 0);
        logRecorderActOnRequests(recorder_);
    }
    fs::path dayDir(ZoDayId day) const { return fs::path(dir_.path()) / "var" / "logs" / std::to_string(day); }
};

// Tomorrow's directory cannot be made at midnight: every following tick
// asks for the day again, and once the path is free records go to the new
// day without waiting for the next midnight.
TEST_F(RecordingPath, DayOpenFailingAtMidnightIsRetriedEveryTick)
{
    ASSERT_EQ(recordOne(1), ZO_SUCCESS);
    const ZoDayId tomorrow = 20261216;
    systest::writeFile(dayDir(tomorrow).string(), "in the way");
    fakeNow = kNoon + 12 * 3600 + 1;
    tick();
    EXPECT_EQ(recorder_->day, nullptr);
    EXPECT_EQ(recordOne(2), ZO_FAILURE);
    tick(); // still in the way
    EXPECT_EQ(recorder_->day, nullptr);

    fs::remove(dayDir(tomorrow));
    fakeNow = fakeNow.load() + 1;
    const uint32_t flag = logRecorderRolloverFlag.load();
    tick();
    EXPECT_NE(logRecorderRolloverFlag.load(), flag) << "the failed open was not asked for again";
    ASSERT_NE(recorder_->day, nullptr);
    EXPECT_EQ(recorder_->dayId, tomorrow);
    EXPECT_GT(recorder_->rolloverTime.load(), fakeNow.load());
    ASSERT_EQ(recordOne(3), ZO_SUCCESS);
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].dayId, 20261215u);
    EXPECT_EQ(rows[1].dayId, tomorrow);
    EXPECT_EQ(rows[1].u32(0), 3u);
}

} // namespace

namespace {

// Midnight passes in the middle of one drain of the qrm queue: the
// database query that the repair of the second message's record makes (a
// device of domain 5 not seen before)
// stands for the time that goes by, and moves the clock and ticks the
// timer. The rollover is answered before the next message, whose records go
// into the new day, within the same pass over the queues.
ZoSet *silentQuery(ZoSet *, void *)
{
    return nullptr;
}

ZoSet *midnightQuery(ZoSet *, void *user)
{
    fakeNow = kNoon + 12 * 3600 + 1;
    logRecorderTimersCallback(user, 0);
    logRecorderSetDbQuery(silentQuery, nullptr); // once
    return nullptr;
}

TEST_F(RecordingPath, RolloverIsAnsweredWithinADrain)
{
    ASSERT_NE(logRecorderCreateQueues(), nullptr);
    std::vector<std::vector<uint8_t>> first(100, record({.seq = 1}));
    std::vector<std::vector<uint8_t>> last(100, record({.seq = 3}));
    ASSERT_EQ(qrmLogDataEnQueue(heapBuff(batch(first))), ZO_SUCCESS);
    ASSERT_EQ(qrmLogDataEnQueue(heapBuff(batch({record({.seq = 2, .domainId = 5, .deviceId = 999, .policyHash = 5})}))),
              ZO_SUCCESS);
    ASSERT_EQ(qrmLogDataEnQueue(heapBuff(batch(last))), ZO_SUCCESS);
    logRecorderSetDbQuery(midnightQuery, recorder_);
    checkLogRecorderQueues(); // one pass, as the reader makes it
    EXPECT_EQ(fakeNow.load(), kNoon + 12 * 3600 + 1) << "the repair made no query";
    logRecorderSetDbQuery(noAnswer, nullptr);
    EXPECT_EQ(logRecorderRolloverFlagLastRead.load(), logRecorderRolloverFlag.load());
    EXPECT_EQ(recorder_->dayId, 20261216u);
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 201u);
    std::map<uint32_t, std::set<ZoDayId>> days;
    for (const Stored &row : rows) {
        days[row.u32(0)].insert(row.dayId);
    }
    EXPECT_EQ(days[1], std::set<ZoDayId>{20261215u});
    EXPECT_EQ(days[2], std::set<ZoDayId>{20261215u});
    EXPECT_EQ(days[3], std::set<ZoDayId>{20261216u});
}

} // namespace

namespace {

// A prepared log of an earlier day goes into that day, and only it: live
// records before and after it stay on today, and the live day stays open.
TEST_F(RecordingPath, PreparedLogOfAnotherDayLeavesLiveRecordingOnToday)
{
    ASSERT_EQ(recordOne(1), ZO_SUCCESS);
    PreparedLog earlier({.seq = 5}, 20261210, kNoon - 5 * 86400);
    EXPECT_EQ(DDrecordLog(recorder_, &earlier.log), 1);
    EXPECT_EQ(recorder_->dayId, 20261215u);
    ASSERT_NE(recorder_->day, nullptr);
    ASSERT_EQ(recordOne(2), ZO_SUCCESS);
    EXPECT_EQ(received(), 3u);
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 3u);
    std::map<uint32_t, ZoDayId> dayOf;
    for (const Stored &row : rows) {
        dayOf[row.u32(0)] = row.dayId;
    }
    EXPECT_EQ(dayOf, (std::map<uint32_t, ZoDayId>{{1, 20261215u}, {2, 20261215u}, {5, 20261210u}}));
    // The live day was flushed and opened again: nothing recorded before
    // the prepared log is lost or counted twice.
    EXPECT_TRUE(fs::exists(dayDir(20261210)));
}

} // namespace

namespace {

// A log manager job holds tomorrow's day at midnight, and goes on for many
// ticks: the recorder says once that it stays on its day, not at every
// tick, keeps recording there, and rolls over at the first tick after the
// job lets the day go.
TEST_F(RecordingPath, ARolloverHeldByAJobIsToldOnce)
{
    const ZoDayId tomorrow = 20261216;
    ASSERT_TRUE(logRecorderClaimDayForJob(tomorrow));
    LevelScope warn{logRecorderLinkSupport_level, ZO_PRINTER_WARN};
    TraceCapture trace;
    fakeNow = kNoon + 12 * 3600 + 1;
    for (uint32_t seq = 1; seq <= 20; seq++) {
        tick();
        ASSERT_EQ(recordOne(seq), ZO_SUCCESS);
        fakeNow = fakeNow.load() + 1;
    }
    EXPECT_EQ(recorder_->dayId, 20261215u);
    const std::string held = "Day 20261216 is being archived or purged: recording stays on day 20261215\n";
    const auto texts = trace.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), held), 1);

    logRecorderReleaseDayForJob(tomorrow);
    tick();
    EXPECT_EQ(recorder_->dayId, tomorrow);
    ASSERT_EQ(recordOne(21), ZO_SUCCESS);
    std::map<ZoDayId, size_t> perDay;
    for (const Stored &row : stored()) {
        perDay[row.dayId]++;
    }
    EXPECT_EQ(perDay, (std::map<ZoDayId, size_t>{{20261215u, 20}, {tomorrow, 1}}));
}

} // namespace
