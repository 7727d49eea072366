// The recorder on a disk that refuses writes (a file-size limit of one
// byte) and then takes them again: every record answered as recorded, on
// each way into the recorder, is stored and counted once; records refused
// while the writer's buffers are full are reported and not counted; a day
// holding records is not let go at midnight; a recorder destructed on a
// full disk says what it could not write.
#include <signal.h>
#include <sys/resource.h>

#include <ctime>
#include <map>

#include "foundation/base/trace_capture.h"
#include "logrecorder/hvi_log_adaptor_module.h"
#include "logrecorder/hvi_syslog_parser.h"
#include "logrecorder/hvi_syslog_test_util.h"
#include "logrecorder/log_recorder_test_util.h"

using namespace rectest;

namespace {

namespace fs = std::filesystem;

// The process's file-size limit lowered to one byte for a scope, SIGXFSZ
// ignored.
class DiskRefusesWrites {
public:
    DiskRefusesWrites()
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &before_);
        struct rlimit tiny = saved_;
        tiny.rlim_cur = 1;
        setrlimit(RLIMIT_FSIZE, &tiny);
    }
    ~DiskRefusesWrites()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        sigaction(SIGXFSZ, &before_, nullptr);
    }

private:
    struct rlimit saved_ {};
    struct sigaction before_ {};
};

enum class Way { qrm, chunk, syslog, preparedLog };

class FullDisk : public Recorder {
protected:
    void SetUp() override
    {
        // The smallest buffers the writer allows: they fill sooner.
        savedBufferKiB_ = logDbWriteBufferSize.load();
        logDbWriteBufferSize = 1024;
        // Family 4's mapping file, for the syslog way in.
        setenv("BVROOT", root_.path().c_str(), 1);
        const fs::path mapping = root_ / "DevSvr/var/update/qrm/logging/urv-tc";
        fs::create_directories(mapping);
        systest::writeFile(mapping / "logging-field-mappings.xml",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<logging-field-mappings>\n"
                           "  <catsubcat-field-mapping>\n"
                           "    <enum><msgid-tag>M1</msgid-tag><map-to-category_enum-tag>1"
                           "</map-to-category_enum-tag><map-to-subcategory_enum-tag>2"
                           "</map-to-subcategory_enum-tag></enum>\n"
                           "  </catsubcat-field-mapping>\n</logging-field-mappings>\n");
        ASSERT_EQ(hviLogAdaptorStartup(), 0);
        Recorder::SetUp();
    }
    void TearDown() override
    {
        Recorder::TearDown();
        hviLogAdaptorShutdown();
        unsetenv("BVROOT");
        logDbWriteBufferSize = savedBufferKiB_;
    }

    // Feeds one record whose time generated is seq; true when the recorder
    // answered it as recorded.
    bool feed(Way way, uint32_t seq)
    {
        std::vector<uint8_t> r = record({.seq = seq});
        switch (way) {
        case Way::qrm:
            return repairAndRecordBvLog(recorder_, nullptr, r.data(), static_cast<uint32_t>(r.size())) == ZO_SUCCESS;
        case Way::chunk: {
            // A message of one record, in one chunk.
            const std::vector<uint8_t> message = batch({r});
            std::vector<uint8_t> c;
            for (uint32_t word : {seq, static_cast<uint32_t>(message.size()), 77u,
                                  static_cast<uint32_t>(message.size()), 0u}) {
                be32(c, word);
            }
            c.insert(c.end(), message.begin(), message.end());
            const LogRecorderSource src{3, 7};
            return devDaemonLogMsgHandler(recorder_, LOG_RECORDER_DB_CHUNK, &src, c.data(), c.data() + c.size()) ==
                   ZO_SUCCESS;
        }
        case Way::syslog: {
            // The stream stays open; each record is one more data element.
            std::string piece;
            if (!syslogOpen_) {
                piece = std::string(netconfReplyOpen()) + "\n  <syslog>\n";
                syslogOpen_ = true;
            }
            const time_t t = seq;
            struct tm tm {};
            gmtime_r(&t, &tm);
            char stamp[32];
            strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
            piece += "    <data>" + xmlEscape(std::string("<11>1 ") + stamp + " host fw1 - M1 - line " +
                                              std::to_string(seq)) +
                     "</data>\n";
            const uint32_t before = received();
            hviSyslogDataProcess(5, 8, 4, piece.data(), static_cast<uint32_t>(piece.size()));
            return received() == before + 1;
        }
        case Way::preparedLog: {
            PreparedLog today({.seq = seq}, recorder_->dayId, recorder_->timeReceived.load());
            return DDrecordLog(recorder_, &today.log) == 1;
        }
        }
        return false;
    }
    // Timer ticks answered by the reader, as many as it takes the timer to
    // ask for a flush that writes what is held (a bounded number).
    void ticksUntilNothingIsHeld()
    {
        for (int i = 0; i < 24 && bvLogDbWriterHeldRecords() != 0; i++) {
            tick();
        }
    }
    void tick()
    {
        logRecorderTimersCallback(recorder_, 0);
        logRecorderActOnRequests(recorder_);
    }
    // The stored records' times generated, each with how often it is stored.
    std::map<uint32_t, int> storedSeqs()
    {
        std::map<uint32_t, int> out;
        for (const Stored &s : stored()) {
            out[s.u32(BV_LOG_OFF_TIME_GENERATED)]++;
        }
        return out;
    }
    fs::path dayDir(ZoDayId day) const { return fs::path(dir_.path()) / "var" / "logs" / std::to_string(day); }

    LevelScope quietHvi_{hviLogAdaptorLinkSupport_level, 0};
    systest::TempDir root_;
    int savedBufferKiB_ = 0;
    bool syslogOpen_ = false;
};

class FullDiskWays : public FullDisk, public ::testing::WithParamInterface<Way> {};

TEST_P(FullDiskWays, EveryRecordAnsweredAsRecordedIsStoredAndCountedOnce)
{
    const Way way = GetParam();
    const uint32_t first = kNoon - 86400;
    ASSERT_TRUE(feed(way, first));
    ASSERT_EQ(bvLogDbDayAppendFlush(recorder_->day), 0);

    std::map<uint32_t, int> answered{{first, 1}};
    uint32_t refused = 0;
    uint32_t seq = first + 1;
    {
        TraceCapture traces;
        LevelScope loud{logRecorderLinkSupport_level, ZO_PRINTER_ERROR};
        DiskRefusesWrites full;
        // Past the point where the buffers are full, and on past the
        // appends' own retries of the disk.
        for (; refused < 600 && seq < first + 40000; seq++) {
            const uint32_t before = received();
            if (feed(way, seq)) {
                ASSERT_EQ(refused, 0u) << "record " << seq << " taken after one was refused";
                ASSERT_EQ(received(), before + 1) << seq;
                answered[seq] = 1;
            } else {
                refused++;
                ASSERT_EQ(received(), before) << "refused record " << seq << " was counted";
            }
        }
        ASSERT_GT(refused, 0u) << "no record was ever refused";
        EXPECT_GT(answered.size(), 1000u);
        EXPECT_TRUE(traces.contains("Failed to buffer log for append\n"));
        // The timer's flushes while the disk still refuses keep it all.
        for (int i = 0; i < 12; i++) {
            tick();
        }
        EXPECT_EQ(bvLogDbWriterHeldRecords(), answered.size() - 1);
    }
    // The disk takes writes again: the timer's next flush writes it all.
    ticksUntilNothingIsHeld();
    EXPECT_EQ(bvLogDbWriterHeldRecords(), 0u);
    ASSERT_TRUE(feed(way, seq));
    answered[seq] = 1;

    const auto stored = storedSeqs();
    EXPECT_EQ(stored.size(), answered.size());
    EXPECT_TRUE(stored == answered) << "stored records differ from those answered as recorded";
    EXPECT_EQ(received(), answered.size());
}

std::string wayName(const ::testing::TestParamInfo<Way> &info)
{
    static const char *const names[] = {"Qrm", "Chunk", "Syslog", "PreparedLog"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ways, FullDiskWays, ::testing::Values(Way::qrm, Way::chunk, Way::syslog, Way::preparedLog),
                         wayName);

// Midnight comes while the disk refuses the day's last flush: the day stays
// open with what it holds (and takes what comes meanwhile, as it does in
// the moment after midnight), a log of another day is refused, and once the
// disk takes writes the day is written whole and the next one opened.
TEST_F(FullDisk, MidnightWhileRecordsAreHeldKeepsTheDayUntilTheyAreWritten)
{
    ASSERT_TRUE(feed(Way::qrm, 1));
    ASSERT_TRUE(feed(Way::qrm, 2));
    ASSERT_TRUE(feed(Way::qrm, 3));
    {
        DiskRefusesWrites full;
        fakeNow = kNoon + 12 * 3600 + 1;
        tick();
        EXPECT_EQ(recorder_->dayId, 20261215u);
        ASSERT_NE(recorder_->day, nullptr);
        EXPECT_TRUE(feed(Way::qrm, 4));
        PreparedLog earlier({.seq = 5}, 20261210, kNoon - 5 * 86400);
        EXPECT_EQ(DDrecordLog(recorder_, &earlier.log), 0);
        EXPECT_EQ(recorder_->dayId, 20261215u);
        tick();
        EXPECT_EQ(recorder_->dayId, 20261215u);
        EXPECT_EQ(received(), 4u);
    }
    tick();
    EXPECT_EQ(recorder_->dayId, 20261216u);
    ASSERT_TRUE(feed(Way::qrm, 6));
    std::map<uint32_t, ZoDayId> dayOf;
    for (const Stored &s : stored()) {
        EXPECT_EQ(dayOf.count(s.u32(0)), 0u) << "stored twice: " << s.u32(0);
        dayOf[s.u32(0)] = s.dayId;
    }
    EXPECT_EQ(dayOf, (std::map<uint32_t, ZoDayId>{{1, 20261215u}, {2, 20261215u}, {3, 20261215u},
                                                   {4, 20261215u}, {6, 20261216u}}));
    EXPECT_EQ(received(), 5u);
}

// Destructed while the disk still refuses: the records it could not write
// are reported, not passed over.
TEST_F(FullDisk, DestructOnAFullDiskReportsWhatItCouldNotWrite)
{
    ASSERT_TRUE(feed(Way::qrm, 1));
    ASSERT_TRUE(feed(Way::qrm, 2));
    TraceCapture traces;
    LevelScope loud{logRecorderLinkSupport_level, ZO_PRINTER_ERROR};
    LevelScope loudDb{logDbLinkSupport_level, ZO_PRINTER_ERROR};
    {
        DiskRefusesWrites full;
        DDLogRecorderDestruct(recorder_);
        recorder_ = nullptr;
    }
    EXPECT_TRUE(traces.contains("Destructing logRecorder: 2 recorded logs of day 20261215 could not be written\n"));
    EXPECT_TRUE(traces.contains("closed with 2 appended records that no flush could write: they are lost"));
}

} // namespace
