#include "broker/devicedaemon/dd_event_log.h"

#include <mutex>

#include "broker/dbmgrapi/db_mgr_test_fixture.h"
#include "broker/devicedaemon/dd_recorder.h"
#include "foundation/base/memory.h"

namespace {

// The recorder's queue as the broker thread fills it.
struct Batches {
    static std::vector<std::string> &all()
    {
        static std::vector<std::string> b;
        return b;
    }
    static std::mutex &m()
    {
        static std::mutex mutex;
        return mutex;
    }
    static int qrm(PlugBuff *b)
    {
        std::lock_guard<std::mutex> lock(m());
        all().emplace_back(reinterpret_cast<const char *>(b->dataStart), plugBuffDataLength(b));
        bvDdFreeLogBuffer(b);
        return 0;
    }
};

uint32_t fixedClock(void)
{
    return 1000;
}

class DdEventLog : public dbmtest::DbMgrApi {
protected:
    DdEventLog()
    {
        Batches::all().clear();
        BvDdRecorderSink sink{};
        sink.qrmEnqueue = Batches::qrm;
        bvDdSetRecorderSink(&sink);
        bvDdSetEventClock(fixedClock);
    }
    ~DdEventLog() override
    {
        bvDdSetRecorderSink(nullptr);
        bvDdSetEventClock(nullptr);
    }
    static std::string expected(uint32_t domainId, uint32_t deviceId, int version, bool restored)
    {
        uint8_t b[200];
        const size_t n = bvDdBuildConnectionEvent(b, sizeof(b), 1000, domainId, deviceId, version, restored);
        return std::string(reinterpret_cast<char *>(b), n);
    }
};

TEST_F(DdEventLog, OneRecordPerVirtualSystem)
{
    db.devices[{1, 10}] = {"root", ":type (device) :vsys (: (:vsys-device (\"&1.deviceobj.20\")) "
                                   ": (:vsys-device (\"&1.deviceobj.21\")))"};
    db.devices[{1, 20}] = {"v20", ":type (vsys) :header (:serial (a))"};
    db.devices[{1, 21}] = {"v21", ":type (vsys) :header (:serial (b))"};
    db.versions[1] = 0x40005;  // only the low 18 bits go into the record
    BvDdSession rec{};
    rec.domainId = 1;
    rec.deviceId = 10;
    run([&] { logVsysConnectionEvents(&rec, node.csp, false); });
    std::lock_guard<std::mutex> lock(Batches::m());
    EXPECT_EQ(Batches::all(), (std::vector<std::string>{expected(1, 10, 0x40005, false), expected(1, 20, 0x40005, false),
                                                         expected(1, 21, 0x40005, false)}));
}

TEST_F(DdEventLog, TheDeviceItselfWhenItsListCannotBeHad)
{
    BvDdSession rec{};
    rec.domainId = 2;
    rec.deviceId = 99;
    synctest::SharedTraceCapture trace;
    LevelScope broker{bvpDeviceServerLinkSupport_level, 5};
    run([&] { logVsysConnectionEvents(&rec, node.csp, true); });
    EXPECT_TRUE(trace.has("zoQueryVsysByRootDev() returned NULL for domain-id [2], device-id [99]\n"));
    std::lock_guard<std::mutex> lock(Batches::m());
    EXPECT_EQ(Batches::all(), (std::vector<std::string>{expected(2, 99, 0, true)}));
}

} // namespace
