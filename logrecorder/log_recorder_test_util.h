// Test support for the log recorder: records laid out field by field, batch
// builders, a recorder over a temporary base directory with an injected
// clock and ring key, and reading the stored records back through the log
// database's query.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/wait_until.h"
#include "foundation/sys/sys_test_util.h"
#include "foundation/sys/zo_thread.h"
#include "logdb/bv_log.h"
#include "logdb/bv_log_db_append.h"
#include "logdb/zo_log_db_query.h"
#include "logrecorder/log_recorder.h"
#include "logrecorder/log_recorder_handler.h"
#include "logrecorder/log_ring.h"
#include "logrecorder/policy_repo.h"
#include "logrecorder/recorder_queues.h"

namespace rectest {

// 2026-12-15 12:00:00 UTC.
inline constexpr uint32_t kNoon = 1797336000;
inline std::atomic<uint32_t> fakeNow{kNoon};
inline uint32_t fakeClock(void)
{
    return fakeNow.load();
}

struct RecordSpec {
    uint32_t seq = 1;
    uint32_t domainId = 0;
    uint32_t deviceId = 7;
    uint32_t family = 0;
    uint32_t rulebase = 0;
    uint32_t policyHash = 0; // high byte at offset 39, low 16 bits at 30
    uint32_t category = 0x10000001;
    uint32_t appli = 0;
    uint32_t action = 0;
};

// A record laid out byte by byte: 44-byte header, then the eight strings
// each empty (a zero length byte).
inline std::vector<uint8_t> record(const RecordSpec &s)
{
    std::vector<uint8_t> b(BV_LOG_CORE_LEN, 0);
    auto put32 = [&](uint32_t off, uint32_t v) {
        for (int i = 0; i < 4; i++) {
            b[off + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    put32(0, s.seq);
    put32(4, (s.domainId & 0x3FFF) << 18);
    put32(8, s.category);
    put32(12, 0x0A000001);
    put32(16, 0x0A000002);
    b[28] = static_cast<uint8_t>(s.deviceId);
    b[29] = static_cast<uint8_t>(s.deviceId >> 8);
    b[30] = static_cast<uint8_t>(s.policyHash);
    b[31] = static_cast<uint8_t>(s.policyHash >> 8);
    b[39] = static_cast<uint8_t>(s.policyHash >> 16);
    put32(40, (s.family & 0x7F) << 1 | (s.appli & 7) << 8 | (s.action & 0xF) << 20 |
                  (s.rulebase & 0xF) << 24);
    for (int i = 0; i < 8; i++) {
        b.push_back(0);
    }
    while (b.size() % 4 != 0) {
        b.push_back(0);
    }
    return b;
}

inline void be32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 3; i >= 0; i--) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// A LogRecordBatch: count, then each record behind its length.
inline std::vector<uint8_t> batch(const std::vector<std::vector<uint8_t>> &records, int countDelta = 0)
{
    std::vector<uint8_t> out;
    be32(out, static_cast<uint32_t>(static_cast<int>(records.size()) + countDelta));
    for (const auto &r : records) {
        be32(out, static_cast<uint32_t>(r.size()));
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// A heap descriptor holding a heap copy of bytes, as producers hand over.
inline PlugBuff *heapBuff(const std::vector<uint8_t> &bytes)
{
    auto *b = static_cast<PlugBuff *>(bvCalloc(1, sizeof(PlugBuff)));
    netPlugAllocBuff(b, 0, bytes.size() + 4);
    memcpy(b->dataStart, bytes.data(), bytes.size());
    b->dataEnd = b->dataStart + bytes.size();
    return b;
}

inline LogRecorderDbItem *dbItem(uint16_t type, uint16_t family, uint32_t domainId, uint32_t deviceId,
                                 const std::vector<uint8_t> *payload)
{
    auto *item = static_cast<LogRecorderDbItem *>(bvCalloc(1, sizeof(LogRecorderDbItem)));
    item->type = type;
    item->deviceFamily = family;
    item->domainId = domainId;
    item->deviceId = deviceId;
    item->data = payload != nullptr ? heapBuff(*payload) : nullptr;
    return item;
}

// A record() decoded in place as a prepared log of the given day; the log
// points into the bytes, so neither is copied.
struct PreparedLog {
    std::vector<uint8_t> bytes;
    BvLogDbLog log{};
    PreparedLog(const RecordSpec &spec, ZoDayId dayId, uint32_t timeReceived) : bytes(record(spec))
    {
        EXPECT_EQ(bvLogDecode(bytes.data(), static_cast<uint32_t>(bytes.size()), &log.log), 1);
        log.dayId = dayId;
        log.timeReceived = timeReceived;
        log.comment = "";
    }
    PreparedLog(const PreparedLog &) = delete;
    PreparedLog &operator=(const PreparedLog &) = delete;
};

// A stored record as read back.
struct Stored {
    std::vector<uint8_t> core;
    std::string srcZone;
    std::string dstZone;
    uint32_t timeReceived;
    ZoDayId dayId;
    uint32_t field(BvLogBits f) const
    {
        return bvLogCoreGet(reinterpret_cast<const BvLogCoreData *>(core.data()), f);
    }
    uint32_t u16(uint32_t off) const { return bvLogLoad16(core.data() + off); }
    uint32_t u32(uint32_t off) const { return bvLogLoad32(core.data() + off); }
};

inline std::vector<Stored> readBack(ZoLogDb *db)
{
    std::vector<Stored> out;
    ZoLogDbQuery *q = zoLogDbQueryConstruct();
    zoLogDbQuerySetDirEnum(q, ZO_LOGDB_QUERY_FORWARD);
    q->numResponses = 0xFFFFFFFF;
    auto fn = [](BvLogDbQueryHolder *, BvLogDbLog *log, void *user) {
        Stored s;
        s.core.assign(log->log.coreData->bytes, log->log.coreData->bytes + BV_LOG_CORE_LEN);
        s.srcZone = log->log.srcZoneStr != nullptr ? log->log.srcZoneStr : "";
        s.dstZone = log->log.dstZoneStr != nullptr ? log->log.dstZoneStr : "";
        s.timeReceived = log->timeReceived;
        s.dayId = log->dayId;
        static_cast<std::vector<Stored> *>(user)->push_back(s);
        return 1;
    };
    EXPECT_EQ(zoLogDbDoQueryWithCallback(db, q, fn, &out), 0);
    zoLogDbQueryDestruct(q);
    return out;
}

inline key_t freshRingKey(void)
{
    static std::atomic<uint32_t> n{0};
    return static_cast<key_t>(0x5A000000u | ((static_cast<uint32_t>(getpid()) & 0xFFFF) << 8) |
                              (n.fetch_add(1) & 0xFF));
}

// Destroys the process's recorder and the module's start-up, and puts the
// injected clock, base directory, ring key and database query back.
inline void shutDownRecorder(DDLogRecorder *recorder)
{
    DDLogRecorderDestruct(recorder);
    logRecorderShutdown();
    logRecorderSetDbQuery(nullptr, nullptr);
    logRecorderSetClock(nullptr);
    logRecorderSetBaseDir(nullptr);
    logRecorderSetRingKey(static_cast<key_t>(LOG_RING_KEY));
}

// A started module and a recorder over a fresh base directory, its timer
// thread stopped so that tests drive the ticks; the reader thread on demand.
class Recorder : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        logRecorderSetBaseDir(dir_.path().c_str());
        logRecorderSetClock(fakeClock);
        fakeNow = kNoon;
        logRecorderSetRingKey(freshRingKey());
        logRecorderSetDbQuery(noAnswer, nullptr);
        std::filesystem::create_directories(dir_ / "var");
        writeConfig();
        ASSERT_EQ(logRecorderStartup(), ZO_SUCCESS);
        recorder_ = DDLogRecorderConstruct(1, nullptr, 0);
        ASSERT_NE(recorder_, nullptr);
        logRecordeTimerGroupProcessingDestructThread();
    }
    void TearDown() override
    {
        stopReader();
        logRecorderDestroyQueues();
        shutDownRecorder(recorder_);
    }
    virtual void writeConfig() {}

    static ZoSet *noAnswer(ZoSet *, void *) { return nullptr; }

    void startReader()
    {
        ASSERT_NE(logRecorderCreateQueues(), nullptr);
        reader_ = logRecorderReaderThreadConstruct();
        ASSERT_NE(reader_, nullptr);
    }
    void stopReader()
    {
        if (reader_ != nullptr) {
            zoThreadDestruct(reader_);
            reader_ = nullptr;
        }
    }
    uint32_t received() const { return logRecorderStatValue(&recorder_->logsReceived); }
    // Flushes on the test's thread: only while no reader thread runs.
    std::vector<Stored> stored()
    {
        if (recorder_->day != nullptr) {
            bvLogDbDayAppendFlush(recorder_->day);
        }
        return readBack(DDLogRecorderLogDb(recorder_));
    }

    LevelScope quiet_{logRecorderLinkSupport_level, 0};
    LevelScope quietDb_{logDbLinkSupport_level, 0};
    systest::TempDir dir_;
    DDLogRecorder *recorder_ = nullptr;
    ZoThread *reader_ = nullptr;
};

} // namespace rectest
