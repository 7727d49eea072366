/*
 * Checks that a connection change of a root device yields one recorder entry for the device and
 * one for each virtual system its stored object lists, and an entry for the device alone when that
 * list is not to be had. The fixture points the recorder sink at Recorded and fixes the event
 * clock, so whole records can be compared.
 */
#include "broker/devicedaemon/dd_event_log.h"

#include <mutex>

#include "broker/dbmgrapi/db_mgr_test_fixture.h"
#include "broker/devicedaemon/dd_recorder.h"
#include "broker/devicedaemon/dd_test_support.h"
#include "foundation/base/memory.h"

namespace {

using ddtest::fixedClock;
using ddtest::Recorded;

class DdEventLog : public dbmtest::DbMgrApi {
protected:
    DdEventLog()
    {
        Recorded::clear();
        BvDdRecorderSink sink{};
        sink.qrmEnqueue = Recorded::qrm;
        bvDdSetRecorderSink(&sink);
        bvDdSetEventClock(fixedClock);
    }
    ~DdEventLog() override
    {
        bvDdSetRecorderSink(nullptr);
        bvDdSetEventClock(nullptr);
    }
};

TEST_F(DdEventLog, OneRecordPerVirtualSystem)
{
    db.devices[{1, 10}] = {"root", ":type (device) :vsys (: (:vsys-device (\"&1.deviceobj.20\")) "
                                   ": (:vsys-device (\"&1.deviceobj.21\")))"};
    db.devices[{1, 20}] = {"v20", ":type (vsys) :header (:serial (a))"};
    db.devices[{1, 21}] = {"v21", ":type (vsys) :header (:serial (b))"};
    // 0x40005 is bit 18 plus 5, so of the number stored here the low 18 bits leave 5.
    db.versions[1] = 0x40005;  // only the low 18 bits go into the record
    BvDdSession rec{};
    rec.domainId = 1;
    rec.deviceId = 10;
    run([&] { logVsysConnectionEvents(&rec, node.csp, false); });
    std::lock_guard<std::mutex> lock(Recorded::m());
    EXPECT_EQ(Recorded::all(),
              (std::vector<std::string>{Recorded::expected(1, 10, false, 0x40005), Recorded::expected(1, 20, false, 0x40005),
                                        Recorded::expected(1, 21, false, 0x40005)}));
}

TEST_F(DdEventLog, TheDeviceItselfWhenItsListCannotBeHad)
{
    // Nothing is stored in db.devices for {2, 99}, which is what makes the list query come back
    // empty-handed.
    BvDdSession rec{};
    rec.domainId = 2;
    rec.deviceId = 99;
    synctest::SharedTraceCapture trace;
    LevelScope broker{bvpDeviceServerLinkSupport_level, 5};
    run([&] { logVsysConnectionEvents(&rec, node.csp, true); });
    EXPECT_TRUE(trace.has("zoQueryVsysByRootDev() returned NULL for domain-id [2], device-id [99]\n"));
    std::lock_guard<std::mutex> lock(Recorded::m());
    EXPECT_EQ(Recorded::all(), (std::vector<std::string>{Recorded::expected(2, 99, true)}));
}

} // namespace
