// The DC's channel and the device notifications, with what they push to
// the managers, and the connection monitor.
#include <atomic>

#include "broker/statusredirector/status_test_fixture.h"

namespace srtest {
namespace {

// The figures are chosen so that the derived values can be checked: 6000 + 5000 CPU exceeds the
// full scale of 10000, memory in use is 1000 - 250 = 750, and swap is 10 of 10 + 30, which gives
// 25 percent.
const char *kTpxStatus =
    "(status :status (success)"
    " :system (:loadAvg1min (3) :loadAvg5min (2) :loadAvg15min (1) :cpuUser (6000) :cpuKernel (5000)"
    "  :memRealBytes (1000) :memFreeBytes (250) :memSwapInUseBytes (10) :memSwapFreeBytes (30))"
    " :processList (: (tpx :ips (:drops (4) :alerts (2))) : (httpd :pid (12)) : ())"
    " :hastatus (:role (active)))";

// Fixture with two devices in domain 5: device 7 is polled by serial and is not a TPX, device 8 is
// a TPX in inline mode and a cluster member. The tests compare the two because the pushes differ
// by kind.
class Dc : public Redirector {
protected:
    // Both records go into the store before initAll(), because the tests expect entry(5, 7) and
    // entry(5, 8) to be cached without any add notice.
    Dc()
    {
        DeviceRecord kvx;
        kvx.header = {{"platform", "KVX-1000"}, {"running-os-version", "5.1.0"}, {"serial", "KVX0007"}};
        kvx.status = {{"basicstatus.state", "0"}, {"basicstatus.platform", "KVX-1000"}};
        store.domains[5][7] = kvx;
        DeviceRecord tpx;
        tpx.type = "clustermember";
        tpx.header = {{"platform", "BV-TPX 2200"}, {"running-os-version", "3.0"}, {"serial", "TPX0008"}};
        tpx.tpxMode = "inline";
        tpx.status = {{"basicstatus.state", "0"}, {"basicstatus.platform", "BV-TPX 2200"}};
        store.domains[5][8] = tpx;
        initAll();
    }

    // Poll answer for a device known by serial. After the serial come CPU, the three loads, memory
    // in use and memory left; the last argument but one is the failed session count, 8. Memory
    // left is -1 on purpose, to show how a negative wire value ends up in the pushed set.
    static std::string pollResponse(const std::string &serial, int cpu, int load1)
    {
        return bvpBuild('r', 12, 5, 11,
                        {snArg(serial), intArg(cpu), intArg(load1), intArg(2), intArg(1), intArg(1000),
                         intArg(-1), intArg(4), intArg(5), intArg(6), intArg(7), intArg(8), intArg(0)});
    }
    // Answer to a TPX poll: device id, then domain 5, then the status set as text in a bytes
    // argument. Group 41 and index 1 are the ones the broker's own poll uses.
    static std::string tpxReply(uint32_t dev, const std::string &text)
    {
        return bvpBuild('r', 13, 41, 1, {intArg(static_cast<int32_t>(dev)), intArg(5), bytesArg(text)});
    }
    // Device notice for domain 5. The index selects the event; the tests use 2 for removed, 3 for
    // added, 9 for connected, 10 for disconnected and 11 for RMA. Arguments beyond the two ids are
    // appended in the given order.
    static std::string notice(uint8_t index, uint32_t dev, std::vector<Arg> more = {})
    {
        std::vector<Arg> args = {intArg(static_cast<int32_t>(dev)), intArg(5)};
        args.insert(args.end(), more.begin(), more.end());
        return bvpBuild('r', 14, 34, index, args);
    }
    // A missing entry yields -100 instead of a null dereference, so the function can be used
    // inside a runUntil() condition. The lock is needed because other threads write the field.
    int32_t connstate(uint32_t dev)
    {
        BvStatusDevice *e = entry(5, dev);
        if (e == nullptr) {
            return -100;
        }
        StatusDeviceLock hold(e);
        return e->connstate;
    }
};

TEST_F(Dc, ConnectPollAndTpxReplyReachTheManagers)
{
    SimSuitePeer *dc = nullptr;
    const uint32_t s = connectDc(dc);
    Bvp init;
    // The broker speaks first on a DC session, so data[0] is its opening message. Polls sent later
    // start at data[1].
    ASSERT_TRUE(bvpParse(dc->session(s)->data[0], init));
    EXPECT_EQ(init.pdu, 'r');
    EXPECT_EQ(init.group, 22);
    EXPECT_EQ(init.index, 5);

    dc->send(s, notice(9, 7, {snArg("KVX0007"), strArg("10.0.0.7")}));
    // The cached entry and the database record are waited for separately, since seeing the new
    // state in the entry does not prove that it has been saved.
    ASSERT_TRUE(net.runUntil([&] { return connstate(7) == SR_CONN_UP; }));
    ASSERT_TRUE(net.runUntil([&] { return store.domains[5][7].status["basicstatus.state"] == "1"; }));
    {
        BvStatusDevice *e = entry(5, 7);
        StatusDeviceLock hold(e);
        EXPECT_STREQ(e->cfgstate, "DC_Connected");
        EXPECT_GT(e->firstConnectTime, 0);
        // On a first connection both times are set from the same moment; they can differ only
        // after a later connect.
        EXPECT_EQ(e->firstConnectTime, e->latestConnectTime);
    }

    dc->send(s, pollResponse("KVX0007", 10, 3));
    // The last argument picks the request by its order of arrival at that service, counted from 0.
    // The returned set belongs to the test and must be destructed.
    ZoSet *k = waitRequest(gui, SR_STATUS_MANAGER, 0);
    ASSERT_NE(k, nullptr);
    EXPECT_STREQ(zoSetGetName(k, "status"), "success");
    EXPECT_STREQ(zoSetGetName(k, "deviceID"), "7");
    EXPECT_STREQ(zoSetName(zoSetGet(zoSetGet(k, "response"), "7")), "KVX0007");
    ZoSet *adv = srPath(k, "response.7.advanced");
    // A load of 3 arrives and 300 is shown. appendAdvanced() applies no scale to this kind of
    // device, so the entry already holds the value times 100; CPU goes from 10 to 1000 likewise.
    EXPECT_STREQ(srLeaf(adv, "oneminload"), "300");
    EXPECT_STREQ(srLeaf(adv, "fiveminload"), "200");
    EXPECT_STREQ(srLeaf(adv, "cpu-util"), "1000");
    EXPECT_STREQ(srLeaf(adv, "cpu-usage"), "N/A");
    EXPECT_STREQ(srLeaf(adv, "memalloc"), "1000");
    EXPECT_STREQ(srLeaf(adv, "memleft"), "18446744073709551615") << "sign-extended, shown unsigned";
    EXPECT_STREQ(srLeaf(adv, "failedsess"), "8");
    EXPECT_STREQ(srLeaf(adv, "is-tpx"), "false");
    EXPECT_EQ(srPath(k, "response.7.statistics"), nullptr);
    zoSetDestruct(k);

    dc->send(s, tpxReply(8, kTpxStatus));
    ZoSet *t = waitRequest(gui, SR_STATUS_MANAGER, 1);
    ASSERT_NE(t, nullptr);
    adv = srPath(t, "response.8.advanced");
    EXPECT_STREQ(srLeaf(adv, "oneminload"), "300");
    // User and kernel time add up to 11000, which is held at 10000, so that cpu-idle, computed as
    // 10000 minus usage, comes out as 0 and not as -1000.
    EXPECT_STREQ(srLeaf(adv, "cpu-usage"), "10000");
    EXPECT_STREQ(srLeaf(adv, "cpu-idle"), "0");
    EXPECT_STREQ(srLeaf(adv, "total-mem"), "1000");
    EXPECT_STREQ(srLeaf(adv, "used-mem"), "750");
    EXPECT_STREQ(srLeaf(adv, "mem-usage"), "75");
    EXPECT_STREQ(srLeaf(adv, "swap-usage"), "25");
    EXPECT_STREQ(srLeaf(adv, "mode"), "TPX/inline");
    EXPECT_STREQ(srLeaf(adv, "lastreboottime"), "N/A");
    EXPECT_STREQ(srLeaf(adv, "processList.httpd.pid"), "12");
    // The IPS figures from the process list are merged straight into the statistics set, next to
    // the name and mode it already has.
    EXPECT_STREQ(srLeaf(t, "response.8.statistics.drops"), "4");
    EXPECT_STREQ(srLeaf(t, "response.8.statistics.mode"), "TPX/inline");
    zoSetDestruct(t);
    // The profiler gets the set built for the status manager, renamed and with a command added, so
    // its advanced values must match those checked above.
    ZoSet *p = waitRequest(dd, SR_PROFILER_SERVICE, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(zoSetName(p), "profilerReceiver");
    EXPECT_STREQ(zoSetGetName(p, "command"), "deviceStatusNotify");
    EXPECT_STREQ(srLeaf(p, "response.8.advanced.cpu-usage"), "10000");
    zoSetDestruct(p);
    ZoSet *c = waitRequest(gui, SR_CLUSTER_MANAGER, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(srLeaf(c, "response.8.hastatus.role"), "active");
    EXPECT_STREQ(srLeaf(c, "response.8.basic.is-tpx"), "true");
    EXPECT_EQ(srPath(c, "response.8.advanced"), nullptr);
    zoSetDestruct(c);
    // The Korvanix device reached neither the profiler nor the cluster.
    EXPECT_EQ(received(dd, SR_PROFILER_SERVICE).size(), 1u);
    EXPECT_EQ(received(gui, SR_CLUSTER_MANAGER).size(), 1u);
    {
        BvStatusDevice *e = entry(5, 8);
        StatusDeviceLock hold(e);
        // The process list and HA status change owner during the push, while the IPS figures are
        // copied and then freed. A second push without a new reply would therefore carry none of
        // them.
        EXPECT_EQ(e->processList, nullptr) << "moved into the push";
        EXPECT_EQ(e->ipsStats, nullptr);
        EXPECT_EQ(e->haStatus, nullptr);
    }
}

TEST_F(Dc, BadMessagesAreLoggedAndChangeNothing)
{
    synctest::SharedTraceCapture trace;
    SimSuitePeer *dc = nullptr;
    const uint32_t s = connectDc(dc);
    // No cached device has this serial, so there is no entry to update and nothing to push.
    dc->send(s, pollResponse("NOPE", 1, 1));
    dc->send(s, tpxReply(8, "(status :status (failure) :error_msg (boom))"));
    // The closing parentheses are missing, so the text cannot be read as a set. Its cpuUser of 1
    // must not reach the entry, which the last check of the test confirms.
    dc->send(s, tpxReply(8, "(status :status (success) :system (:cpuUser (1)"));  // cut short
    dc->send(s, bvpBuild('r', 15, 5, 10, {snArg("GONE1"), intArg(5)}));
    // A well-formed message for device 7. Its reboot time of 1234 serves as the marker that the
    // wait below looks for.
    dc->send(s, bvpBuild('r', 16, 6, 2,
                         {snArg("KVX0007"), strArg("route"), strArg("5.1.0.1"), strArg(""), strArg(""),
                          strArg(""), intArg(1234), intArg(0), strArg("x")}));
    dc->send(s, std::string("\x01\x00\x00", 3));
    // The wait relies on one session's messages being handled in order: once 1234 is in the entry,
    // the bad messages sent before it have been dealt with and their traces can be checked.
    ASSERT_TRUE(net.runUntil([&] {
        BvStatusDevice *e = entry(5, 7);
        StatusDeviceLock hold(e);
        return e->lastRebootTime == 1234;
    }));
    EXPECT_TRUE(trace.has("devSn NOPE missing sd\n"));
    EXPECT_TRUE(trace.has("Failed to process resource bvp message\n"));
    EXPECT_TRUE(trace.has("Status Poll failed for deviceId 8 error: boom"));
    EXPECT_TRUE(trace.has("Failed to find devSn: GONE1\n"));
    {
        BvStatusDevice *e = entry(5, 7);
        StatusDeviceLock hold(e);
        EXPECT_STREQ(e->mode, "route");
        EXPECT_STREQ(e->osVersion, "5.1.0.1");
    }
    EXPECT_TRUE(received(gui, SR_STATUS_MANAGER).empty());
    BvStatusDevice *t = entry(5, 8);
    StatusDeviceLock hold(t);
    // Neither the failure reply nor the cut-off one may leave a partial update behind.
    EXPECT_EQ(t->cpuUser, 0);
}

TEST_F(Dc, NotificationSessions)
{
    synctest::SharedTraceCapture trace;
    // RMA as the first message of its own session: cleared and saved.
    SimSuitePeer *peer = link(nullptr);
    // The notice is the opening data of a new session instead of a message on the DC channel. Such
    // sessions end without a reply, so their end is the signal that the notice was handled.
    const uint32_t rma = peer->open(SR_SERVICE_NAME, notice(11, 7, {snArg("KVX0007")}));
    EXPECT_TRUE(endsWithoutReply(peer, rma));
    {
        BvStatusDevice *e = entry(5, 7);
        StatusDeviceLock hold(e);
        // The serial has to leave both the entry and the serial index; otherwise a later lookup by
        // the old serial would still find this device.
        EXPECT_EQ(e->serial, nullptr);
        EXPECT_EQ(e->connstate, 0);
    }
    EXPECT_EQ(findSerialEntry(r, "KVX0007"), nullptr);
    EXPECT_EQ(store.domains[5][7].status["basicstatus.serial"], "");
    EXPECT_EQ(store.domains[5][7].status["basicstatus.state"], "0");

    // A device only in the database is cached first, then marked up.
    DeviceRecord fresh;
    fresh.header = {{"serial", "KVX0011"}};
    fresh.status = {{"basicstatus.state", "2"}, {"basicstatus.platform", "KVX-2"}};
    // Stored after initAll() has run, so the cache does not know the device until the notice makes
    // the broker read it.
    store.domains[5][11] = fresh;
    EXPECT_EQ(entry(5, 11), nullptr);
    EXPECT_TRUE(endsWithoutReply(peer, peer->open(SR_SERVICE_NAME, notice(9, 11, {snArg("KVX0011"), strArg("1.2.3.4")}))));
    EXPECT_EQ(connstate(11), SR_CONN_UP);
    // Looking up by serial and by ids must lead to the same object, or updates arriving by one
    // route would be missed by the other.
    EXPECT_EQ(findSerialEntry(r, "KVX0011"), entry(5, 11));

    // A disconnect notice carries only the two ids, so the entry is found without a serial.
    EXPECT_TRUE(endsWithoutReply(peer, peer->open(SR_SERVICE_NAME, notice(10, 11))));
    EXPECT_EQ(connstate(11), SR_CONN_DOWN);

    // Added devices are read from their object; removed ones leave the
    // serial index and stay as deleted.
    DeviceRecord added;
    // The platform is in lower case here and in upper case in the fixture; both must be recognised
    // as TPX.
    added.header = {{"platform", "bv-tpx 9"}, {"running-os-version", "3.1"}, {"serial", "TPX0012"}};
    added.tpxMode = "tap";
    store.domains[5][12] = added;
    EXPECT_TRUE(endsWithoutReply(peer, peer->open(SR_SERVICE_NAME, notice(3, 12))));
    ASSERT_NE(entry(5, 12), nullptr);
    {
        BvStatusDevice *e = entry(5, 12);
        StatusDeviceLock hold(e);
        EXPECT_EQ(e->notTpx, 0u);
        EXPECT_STREQ(e->serial, "TPX0012");
    }
    DeviceRecord hvi;
    // A device of this family gets no cache entry, even though its add notice is accepted and its
    // session ends as usual.
    hvi.family = "hvi-x";
    store.domains[5][13] = hvi;
    EXPECT_TRUE(endsWithoutReply(peer, peer->open(SR_SERVICE_NAME, notice(3, 13))));
    EXPECT_EQ(entry(5, 13), nullptr);
    EXPECT_TRUE(endsWithoutReply(peer, peer->open(SR_SERVICE_NAME, notice(2, 11))));
    {
        BvStatusDevice *e = entry(5, 11);
        StatusDeviceLock hold(e);
        // Removal marks the entry and keeps the object, so a pointer obtained earlier stays
        // usable, while a lookup by serial no longer finds it.
        EXPECT_EQ(e->deleted, 1u);
    }
    EXPECT_EQ(findSerialEntry(r, "KVX0011"), nullptr);
    // A deleted device is not connected again.
    EXPECT_TRUE(endsWithoutReply(peer, peer->open(SR_SERVICE_NAME, notice(9, 11, {snArg("KVX0011"), strArg("1.2.3.4")}))));
    EXPECT_TRUE(trace.has("Device deleted\n"));

    // Anything else first is refused.
    EXPECT_TRUE(endsWithoutReply(peer, peer->open(SR_SERVICE_NAME, bvpBuild('r', 1, 22, 5, {intArg(1)}))));
    EXPECT_TRUE(trace.has("First message is not a getInitConnection\n"));
}

TEST_F(Dc, DetailedStatusPollsThroughTheDcAndNotAfterItsEnd)
{
    synctest::SharedTraceCapture trace;
    SimSuitePeer *dc = nullptr;
    const uint32_t s = connectDc(dc);
    const std::string ask8 = "(deviceStatusManager :command (getDetailedStatus) :request (:domainID (5) :deviceID (8)))";
    // The immediate answer is failureAck() even though a poll does go out. The status itself
    // travels later as a push to the manager, not in this reply.
    EXPECT_EQ(reply(gui, ask(gui, ask8)), failureAck());
    ASSERT_TRUE(net.runUntil([&] { return dc->session(s)->data.size() >= 2; }));
    Bvp poll;
    ASSERT_TRUE(bvpParse(dc->session(s)->data[1], poll));
    EXPECT_EQ(poll.pdu, 'p');
    EXPECT_EQ(poll.group, 41);
    EXPECT_EQ(poll.index, 1);
    std::vector<Arg> args;
    ASSERT_TRUE(bvpArgs(poll.args, "225", args));
    // The device id comes before the domain id, the same order that tpxReply() uses.
    EXPECT_EQ(args[0].num, 8);
    EXPECT_EQ(args[1].num, 5);

    EXPECT_EQ(reply(gui, ask(gui, "(deviceStatusManager :command (getDetailedStatus) :request (:domainID (5) :deviceID (7)))")),
              failureAck());
    ASSERT_TRUE(net.runUntil([&] { return dc->session(s)->data.size() >= 3; }));
    ASSERT_TRUE(bvpParse(dc->session(s)->data[2], poll));
    // Device 7 is asked with group 5, index 11 and its serial, matching pollResponse(); the ids
    // are not sent.
    EXPECT_EQ(poll.group, 5);
    EXPECT_EQ(poll.index, 11);
    ASSERT_TRUE(bvpArgs(poll.args, "7", args));
    EXPECT_EQ(args[0].text, "KVX0007");

    dc->end(s);
    // dcCmd is cleared on another thread, so it is read under dcMutex. Asking again before it is
    // null could still send a poll on the ending session.
    ASSERT_TRUE(net.runUntil([&] {
        zoMutexLock(r->dcMutex);
        const bool gone = r->dcCmd == nullptr;
        zoMutexUnlock(r->dcMutex);
        return gone;
    }));
    // Without a DC the request ends with no answer at all, unlike the failureAck() given while the
    // DC was connected.
    EXPECT_TRUE(endsWithoutReply(gui, ask(gui, ask8)));
    EXPECT_TRUE(trace.has("Dc not connected to status redirector\n"));
    EXPECT_TRUE(endsWithoutReply(gui, ask(gui, "(deviceStatusManager :command (getDetailedStatus) :request (:domainID (5) :deviceID (99)))")));
    EXPECT_TRUE(trace.has("This device not in cache!\n"));
}

// Set requests, the DC thread and resends change the same entries at once;
// every field is read and written under the entry's lock.
TEST_F(Dc, ConcurrentWritersOnTheSameEntries)
{
    SimSuitePeer *dc = nullptr;
    const uint32_t s = connectDc(dc);
    {
        BvStatusDevice *e = entry(5, 7);
        StatusDeviceLock hold(e);
        // Starts the entry as connected, the state the final check expects to survive all the
        // writers.
        e->connstate = SR_CONN_UP;
    }
    std::vector<uint32_t> sessions;
    for (int i = 0; i < 8; i++) {
        dc->send(s, pollResponse("KVX0007", i, i));
        dc->send(s, tpxReply(8, kTpxStatus));
        dc->send(s, notice(9, 7, {snArg("KVX0007"), strArg("10.0.0.7")}));
        sessions.push_back(ask(dd, "(deviceBroker :serial (KVX0007) :domainID (5) :deviceID (7) :state (0)"
                                   " :isFirstConn (1) :lastConn (" + std::to_string(1700000000 + i) + ") :os (5.2." +
                                   std::to_string(i) + "))"));
        sessions.push_back(ask(gui, "(StatusRedirector :command (setDeviceConfigHash) :request (:deviceList ("
                                    " : (:domainId (5) :deviceId (7) :configHash (h" + std::to_string(i) + "))"
                                    " : (:domainId (5) :deviceId (8) :configHash (g" + std::to_string(i) + ")))))"));
    }
    std::atomic<int> resends{0};
    // Resends run beside the replies awaited below, so they read and save entries while the DC
    // messages and set requests are changing them.
    synctest::Async resend([&] {
        for (int i = 0; i < 4; i++) {
            resendBasicInformation(r);
            resends++;
        }
    });
    for (size_t i = 0; i < sessions.size(); i++) {
        // Each round pushed a dd session and then a gui session, so even indexes belong to dd.
        // Waiting on the wrong peer would look for a session it never opened.
        SimSuitePeer *p = i % 2 == 0 ? dd : gui;
        EXPECT_NE(reply(p, sessions[i], 20), "");
    }
    EXPECT_TRUE(resend.finish(net, 30));
    // Eight rounds with one answer for each of the two devices give 8 * 2 = 16 pushes.
    EXPECT_TRUE(net.runUntil([&] { return received(gui, SR_STATUS_MANAGER).size() >= 16; }, 20));
    BvStatusDevice *e = entry(5, 7);
    StatusDeviceLock hold(e);
    EXPECT_EQ(e->connstate, SR_CONN_UP);
    // Which writer comes last is not fixed, so only the common prefix is compared.
    EXPECT_EQ(strncmp(e->osVersion, "5.2.", 4), 0);
}

// ---- connection monitor ----

std::vector<int> calls;
// The callback is a plain function and cannot capture the test, so the reported states are kept at
// namespace level and cleared at the start of the test.
void recordCall(int connected)
{
    calls.push_back(connected);
}
// Serves only as a second, different function for the attach check.
void otherCall(int) {}

TEST_F(Dc, MonitorReportsRouteChangesAndResends)
{
    calls.clear();
    EXPECT_EQ(attachApplicationConnectionStateCallback(recordCall), recordCall);
    EXPECT_EQ(attachApplicationConnectionStateCallback(otherCall), recordCall) << "the first stays";
    {
        BvStatusDevice *e = entry(5, 7);
        StatusDeviceLock hold(e);
        e->connstate = SR_CONN_UP;
    }
    ConnectionMonitorData m{server.csp, nullptr, r};
    // Saves are counted from here, so that earlier ones do not matter.
    const size_t before = store.modifies.size();
    connectionMonitorTick(&m, 0);
    EXPECT_EQ(calls, std::vector<int>{1});
    // Resends run in the background, so the counter must return to 0 before the saves are
    // compared. One save is expected although two devices are cached; only device 7 was marked as
    // connected.
    ASSERT_TRUE(net.runUntil([&] { return r->resends.load() == 0 && store.modifies.size() == before + 1; }));
    EXPECT_NE(store.modifies.back().find("basicstatus.state"), std::string::npos);
    connectionMonitorTick(&m, 0);
    EXPECT_EQ(calls, std::vector<int>{1}) << "no change, no call";

    gui->closeLink();
    // The lost route is noticed while the network runs. A tick before that would still see the old
    // state and report nothing.
    ASSERT_TRUE(net.runUntil([&] { return cspRouteLocation(server.csp, SR_GUI_LOCATION) == 0; }));
    connectionMonitorTick(&m, 0);
    EXPECT_EQ(calls, (std::vector<int>{1, 0}));

    gui = link(SR_GUI_LOCATION);
    // The new peer starts without handlers. The database one must be back before the tick, because
    // the resend saves through it.
    gui->handlers[SR_DB_SERVICE] = [this](const std::string &t) { return store.handle(t); };
    connectionMonitorTick(&m, 0);
    EXPECT_EQ(calls, (std::vector<int>{1, 0, 1}));
    // The total is two saves, one for each time the route came up; losing the route caused none.
    ASSERT_TRUE(net.runUntil([&] { return r->resends.load() == 0 && store.modifies.size() == before + 2; }));
}

} // namespace
} // namespace srtest
