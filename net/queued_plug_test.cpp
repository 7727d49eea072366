#include "net/queued_plug.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/sys/zo_thread.h"
#include "mechs/handle_police.h"
#include "net/loop_plug.h"
#include "net/net_plug_service.h"
#include "net/net_test_util.h"

namespace {

using kvxtest::ScriptedPlug;
using Strings = std::vector<std::string>;

// Captures the queued plugs' trace lines at every level.
class QPlugTraces : public TraceCapture {
public:
    int count(const std::string &text) const
    {
        int n = 0;
        for (const CapturedTraceLine &l : lines) {
            n += l.text == text ? 1 : 0;
        }
        return n;
    }

private:
    LevelScope level_{sessionLinkSupport_level, 14};
};

void countWake(void *arg)
{
    ++*static_cast<int *>(arg);
}

// Everything on one thread: the test plays the worker and the I/O thread
// in turn, so every step is deterministic.
class QPlugTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        serviceId = initQPlugService();
        initLoopPlugService();
    }
    void SetUp() override
    {
        alive = qPlugPairsAlive();
        sched = qPlugSchedulerConstruct(countWake, &wakes);
        ASSERT_NE(sched, nullptr);
    }
    void TearDown() override
    {
        qPlugSchedulerDestruct(sched);
        EXPECT_EQ(qPlugPairsAlive(), alive);
    }

    // The server's loopback-link shape: worker module x above, then the
    // queued plug, bound on the I/O side, then y (or a loop plug).
    void build(ScriptedPlug &x, ScriptedPlug *y)
    {
        ex = QPlugConstruct(nullptr, nullptr);
        ASSERT_NE(ex, nullptr);
        x.attach(ex);
        handle = qPlugContext(ex);
        ASSERT_NE(handle, 0u);
        ASSERT_EQ(QPlugGetDestPlug(ex, &ey), 0);
        ASSERT_EQ(QPlugConfigureParms(ey, sched, nullptr, QPLUG_BIND_PARM_LOOPBACK), 0);
        if (y != nullptr) {
            y->attach(ey);
        } else {
            NetPlug *slot = ey->peer;
            ASSERT_EQ(loopPlugConstruct(nullptr, &slot), ey);
        }
    }
    // The worker connects; the I/O thread delivers; a scripted y completes.
    void connect(ScriptedPlug &x, ScriptedPlug *y)
    {
        ASSERT_EQ(workerCall([&] { return netPlugConnect(ex); }), 1);
        EXPECT_EQ(processPlugQueue(sched), 1);
        if (y != nullptr) {
            ASSERT_EQ(netPlugConnect(ey), 1);
        }
        ASSERT_EQ(x.events.back(), "conn:3");
    }
    // What a worker does around every call on its endpoint.
    template <class F>
    int workerCall(F call)
    {
        if (qPlugLock(handle, QPLUG_HOLDER_SYNC_WRITE) == nullptr) {
            return -1;
        }
        const int r = call();
        qPlugUnlock(handle);
        return r;
    }
    int send(const std::string &text)
    {
        PlugBuff b = kvxtest::heapBuff(text);
        const int r = workerCall([&] { return netPlugSendData(ex, &b); });
        netPlugReleaseBuff(&b);
        return r;
    }

    static uint32_t serviceId;
    uint32_t alive = 0;
    int wakes = 0;
    QPlugScheduler *sched = nullptr;
    NetPlug *ex = nullptr;
    NetPlug *ey = nullptr;
    ZoHandle handle = 0;
};

uint32_t QPlugTest::serviceId = 0;

TEST_F(QPlugTest, EndpointsOnAndOffQueuedPlugs)
{
    QPlugTraces traces;
    // A module below presents `plain` upward.
    NetPlug *plain = netPlugConstruct(nullptr, 0, NETPLUG_ROLE_UPPER);
    NetPlug *out = nullptr;
    EXPECT_EQ(QPlugGetDestPlug(plain, &out), 1);
    EXPECT_EQ(traces.count("QPLUG not properly bound\n"), 1);
    ScriptedPlug stranger;
    stranger.attach(plain->peer);
    EXPECT_EQ(QPlugGetDestPlug(plain, &out), 1);
    EXPECT_EQ(traces.count("Not a qplug pair\n"), 1);
    EXPECT_EQ(qPlugContext(plain), 0u);
    EXPECT_EQ(out, nullptr);

    // Stacked on an endpoint presented upward, the queued plug is that
    // module's upper module, and the far side is the lower one again.
    ScriptedPlug lower;
    lower.attach(plain);
    NetPlug *slot = plain;
    EXPECT_EQ(QPlugConstruct(nullptr, &slot), plain);
    EXPECT_EQ(traces.count("Qplug inverts role\n"), 1);
    ASSERT_EQ(QPlugGetDestPlug(plain, &out), 0);
    EXPECT_EQ(out->role, static_cast<uint32_t>(NETPLUG_ROLE_LOWER));
    handle = qPlugContext(plain);
    ASSERT_NE(handle, 0u);
    EXPECT_NE(qPlugLock(handle, QPLUG_HOLDER_SYNC_ALIVE), nullptr);
    EXPECT_EQ(qPlugUnlock(handle), 0);

    uint32_t notScheduler[8] = {};
    EXPECT_EQ(QPlugConfigureParms(out, reinterpret_cast<QPlugScheduler *>(notScheduler), nullptr, 0),
              1);
    EXPECT_EQ(traces.count("Invalid QPlug Scheduler\n"), 1);

    // Common configure ops are answered by the queued plug itself.
    ASSERT_EQ(QPlugConfigureParms(out, sched, nullptr, 0), 0);
    uint32_t word = 0;
    EXPECT_EQ(netPlugConfigure(out, NETPLUG_SERVICE_ANY, NETPLUG_OP_SERVICE_ID, 0, &word), 4);
    EXPECT_EQ(word, serviceId);
    word = 8;
    EXPECT_EQ(netPlugConfigure(out, serviceId, NETPLUG_OP_PROBE, 0, &word), 0);
    EXPECT_EQ(word, 8 + sizeof(QPlugMsg));
    // Nothing is bound on the other side, so requests for other modules
    // from this side find no way across.
    EXPECT_EQ(netPlugConfigure(out, 40, 9, 0, nullptr), 1);

    // The module on the far side leaves: the pair goes with it, at once.
    ScriptedPlug far;
    far.attach(out);
    netPlugDisconnect(out, NETPLUG_CAUSE_LOCAL_TIMEOUT);
    EXPECT_EQ(lower.lastCause, NETPLUG_CAUSE_LOCAL_TIMEOUT);
    EXPECT_EQ(qPlugLock(handle, QPLUG_HOLDER_SYNC_ALIVE), nullptr);
}

TEST_F(QPlugTest, ThirtyFirstMessageIsAnsweredTwoAndFlowReturnsAtTen)
{
    ScriptedPlug x;
    build(x, nullptr);
    connect(x, nullptr);
    wakes = 0;
    std::vector<int> results;
    for (int i = 1; i <= 31; i++) {
        results.push_back(send("m" + std::to_string(i)));
    }
    std::vector<int> expected(30, NETPLUG_SEND_OK);
    expected.push_back(NETPLUG_SEND_QUEUED);
    EXPECT_EQ(results, expected);
    // Only the first message, on an empty queue, woke the I/O thread.
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(x.received.size(), 0u);

    x.events.clear();
    EXPECT_EQ(processPlugQueue(sched), 31);
    ASSERT_EQ(x.received.size(), 31u);
    for (int i = 1; i <= 31; i++) {
        EXPECT_EQ(x.received[i - 1], "m" + std::to_string(i));
    }
    // Flow came back once the queue was down to 10: after the 21st echo.
    Strings before;
    for (const std::string &e : x.events) {
        if (e == "flow:1") {
            break;
        }
        before.push_back(e);
    }
    EXPECT_EQ(before.size(), 21u);
    EXPECT_EQ(std::count(x.events.begin(), x.events.end(), "flow:1"), 1);
    EXPECT_EQ(send("again"), NETPLUG_SEND_OK);
    EXPECT_EQ(processPlugQueue(sched), 1);
    EXPECT_EQ(x.received.back(), "again");

    workerCall([&] {
        netPlugDisconnect(ex, NETPLUG_CAUSE_NORMAL);
        return 0;
    });
    EXPECT_EQ(processPlugQueue(sched), 1);
}

TEST_F(QPlugTest, RefusedDataWaitsInOrderAndIsNeverLost)
{
    QPlugTraces traces;
    ScriptedPlug x;
    ScriptedPlug y;
    build(x, &y);
    connect(x, &y);

    // Refused: parked, the worker is stopped, and what follows waits behind.
    y.dataResults = {NETPLUG_SEND_NONE};
    EXPECT_EQ(send("a"), 0);
    EXPECT_EQ(send("b"), 0);
    x.events.clear();
    EXPECT_EQ(processPlugQueue(sched), 2);
    EXPECT_EQ(y.received, (Strings{"a"}));
    EXPECT_EQ(x.events, (Strings{"flow:0"}));
    // The receiver gives flow: both arrive, in order, and the worker may
    // send again.
    ASSERT_EQ(netPlugSetFlow(ey, 1), 0);
    EXPECT_EQ(y.received, (Strings{"a", "a", "b"}));
    EXPECT_EQ(x.events, (Strings{"flow:0", "flow:1"}));

    // Refused again while the backlog drains: it goes back in front.
    y.dataResults = {NETPLUG_SEND_NONE};
    EXPECT_EQ(send("c"), 0);
    EXPECT_EQ(send("d"), 0);
    EXPECT_EQ(processPlugQueue(sched), 2);
    y.dataResults = {NETPLUG_SEND_NONE};
    ASSERT_EQ(netPlugSetFlow(ey, 1), 0);
    EXPECT_EQ(traces.count("OOPS, we need to pushback this message (parked again) \n"), 1);
    ASSERT_EQ(netPlugSetFlow(ey, 1), 0);
    EXPECT_EQ(y.received, (Strings{"a", "a", "b", "c", "c", "c", "d"}));
    EXPECT_EQ(x.events.back(), "flow:1");
    EXPECT_EQ(send("e"), 0);
    EXPECT_EQ(processPlugQueue(sched), 1);
    EXPECT_EQ(y.received.back(), "e");

    netPlugDisconnect(ey, NETPLUG_CAUSE_NORMAL);
}

TEST_F(QPlugTest, WorkerDisconnectReachesTheIoModuleOnTheNextDrain)
{
    ScriptedPlug x;
    ScriptedPlug y;
    build(x, &y);
    connect(x, &y);
    EXPECT_EQ(send("last"), 0);
    workerCall([&] {
        netPlugDisconnect(ex, NETPLUG_CAUSE_HEARTBEAT_TIMEOUT);
        return 0;
    });
    EXPECT_EQ(y.disconnects, 0);
    EXPECT_EQ(qPlugPairsAlive(), alive + 1);

    EXPECT_EQ(processPlugQueue(sched), 2);
    EXPECT_EQ(y.received, (Strings{"last"}));
    EXPECT_EQ(y.disconnects, 1);
    EXPECT_EQ(y.lastCause, NETPLUG_CAUSE_HEARTBEAT_TIMEOUT);
    EXPECT_EQ(qPlugLock(handle, QPLUG_HOLDER_SYNC_ALIVE), nullptr);
    EXPECT_EQ(qPlugPairsAlive(), alive);
}

TEST_F(QPlugTest, IoSideDisconnectReachesTheWorkerAtOnceAndPurgesTheQueue)
{
    ScriptedPlug x;
    ScriptedPlug y;
    build(x, &y);
    connect(x, &y);
    EXPECT_EQ(send("1"), 0);
    EXPECT_EQ(send("2"), 0);
    workerCall([&] { return netPlugSetFlow(ex, 1); });

    netPlugDisconnect(ey, NETPLUG_CAUSE_PEER_CLOSED);
    EXPECT_EQ(x.disconnects, 1);
    EXPECT_EQ(x.lastCause, NETPLUG_CAUSE_PEER_CLOSED);
    EXPECT_EQ(qPlugLock(handle, QPLUG_HOLDER_SYNC_ALIVE), nullptr);
    EXPECT_EQ(processPlugQueue(sched), 0);
    EXPECT_TRUE(y.received.empty());
    EXPECT_EQ(qPlugPairsAlive(), alive);
}

TEST_F(QPlugTest, EchoAnsweredGoneTearsBothSidesDown)
{
    ScriptedPlug x;
    build(x, nullptr);
    connect(x, nullptr);
    x.dataResults = {NETPLUG_SEND_DISCONNECTED};
    EXPECT_EQ(send("bye"), 0);
    EXPECT_EQ(processPlugQueue(sched), 1);
    EXPECT_EQ(x.received, (Strings{"bye"}));
    EXPECT_EQ(qPlugLock(handle, QPLUG_HOLDER_SYNC_ALIVE), nullptr);
    EXPECT_EQ(qPlugPairsAlive(), alive);
}

TEST_F(QPlugTest, SweepReportsHalfClosedPairsAndRemovesClosedOnes)
{
    QPlugTraces traces;
    ScriptedPlug x;
    ScriptedPlug y;
    build(x, &y);
    connect(x, &y);
    // The receiver refuses, then drops its side while the backlog drains:
    // the I/O half is closed, the worker's is not.
    y.dataResults = {NETPLUG_SEND_NONE, NETPLUG_SEND_DISCONNECTED};
    EXPECT_EQ(send("x"), 0);
    EXPECT_EQ(processPlugQueue(sched), 1);
    ASSERT_EQ(netPlugSetFlow(ey, 1), 0);
    EXPECT_EQ(traces.count("plug should not disconnect while sending Flow control\n"), 1);

    char report[80];
    snprintf(report, sizeof(report), "QPlugError QplugPair half closed  %08x\n\n", handle);
    std::vector<int> reports;
    for (int sweep = 1; sweep <= 5; sweep++) {
        checkPlugQueue(sched);
        reports.push_back(traces.count(report));
    }
    EXPECT_EQ(reports, (std::vector<int>{0, 0, 0, 1, 2}));
    EXPECT_NE(qPlugLock(handle, QPLUG_HOLDER_SYNC_ALIVE), nullptr);
    qPlugUnlock(handle);

    // The worker learns of it at its next send, and leaves too.
    EXPECT_EQ(send("y"), NETPLUG_SEND_DISCONNECTED);
    EXPECT_EQ(qPlugPairsAlive(), alive + 1);
    checkPlugQueue(sched);
    EXPECT_EQ(traces.count("QPlugError checkPlugQueue cleanup stale QPlugPair\n\n"), 1);
    EXPECT_EQ(qPlugLock(handle, QPLUG_HOLDER_SYNC_ALIVE), nullptr);
}

TEST_F(QPlugTest, SweepJumpStartsParkedDataWhoseReceiverTakesDataAgain)
{
    QPlugTraces traces;
    ScriptedPlug x;
    ScriptedPlug y;
    build(x, &y);
    connect(x, &y);
    y.dataResults = {NETPLUG_SEND_NONE};
    EXPECT_EQ(send("stuck"), 0);
    EXPECT_EQ(processPlugQueue(sched), 1);
    // The receiver takes data again without saying so.
    netPlugForceState(ey, NETPLUG_STATE_DATA);
    checkPlugQueue(sched);
    EXPECT_EQ(y.received, (Strings{"stuck"}));
    EXPECT_EQ(traces.count("QPLUG Flow Jumpstart\n"), 0);
    // From the second sweep that finds it parked, the sweep sends it.
    checkPlugQueue(sched);
    EXPECT_EQ(traces.count("QPLUG Flow Jumpstart\n"), 1);
    EXPECT_EQ(y.received, (Strings{"stuck", "stuck"}));
    EXPECT_EQ(x.events.back(), "flow:1");
    checkPlugQueue(sched);
    EXPECT_EQ(traces.count("QPLUG Flow Jumpstart\n"), 1);
    netPlugDisconnect(ey, NETPLUG_CAUSE_NORMAL);
}

TEST_F(QPlugTest, ConfigureRequestsCrossTheQueue)
{
    ScriptedPlug x;
    ScriptedPlug y;
    build(x, &y);
    connect(x, &y);
    // A request for another module travels with the argument bytes.
    const uint32_t arg[3] = {1, 2, 3};
    uint32_t value = 0;
    EXPECT_EQ(workerCall([&] { return netPlugConfigure(ex, 40, 9, sizeof(arg), (void *)arg); }), 0);
    EXPECT_EQ(processPlugQueue(sched), 1);
    EXPECT_EQ(y.events.back(), "cfg:40/9");
    // The queued plug's own ops are answered on the spot.
    EXPECT_EQ(workerCall([&] {
                  return netPlugConfigure(ex, NETPLUG_SERVICE_ANY, NETPLUG_OP_SERVICE_ID, 0, &value);
              }),
              4);
    EXPECT_EQ(value, serviceId);
    // Flow changes of the worker reach the I/O module in order.
    workerCall([&] { return netPlugSetFlow(ex, 0); });
    workerCall([&] { return netPlugSetFlow(ex, 1); });
    y.events.clear();
    EXPECT_EQ(processPlugQueue(sched), 2);
    EXPECT_EQ(y.events, (Strings{"flow:0", "flow:1"}));
    netPlugDisconnect(ey, NETPLUG_CAUSE_NORMAL);
}

TEST_F(QPlugTest, PoliceNamesTheHolderOfAStuckPair)
{
    EXPECT_STREQ(qPlugHolderName(QPLUG_HOLDER_NONE), "not-locked");
    EXPECT_STREQ(qPlugHolderName(QPLUG_HOLDER_SYNC_CAN_READ), "syncCmdCanREad");
    EXPECT_STREQ(qPlugHolderName(QPLUG_HOLDER_DISC_WHILE_SEND), "processPlugQueue(discWhileSend)");
    EXPECT_STREQ(qPlugHolderName(27), "unused");
    EXPECT_STREQ(qPlugHolderName(36), "unknown");

    ScriptedPlug x;
    ScriptedPlug y;
    build(x, &y);
    // The police's own first poll, made when it started, is behind it; the
    // next comes a minute later, so the test steps the polls itself.
    ZoHandlePolice *police = zoHandlePoliceGet();
    ASSERT_NE(police, nullptr);
    for (int i = 0; i < 100000 && police->polls.load() == 0; i++) {
        usleep(100);
    }
    ASSERT_NE(police->polls.load(), 0u);
    QPlugTraces traces;
    ASSERT_NE(qPlugLock(handle, QPLUG_HOLDER_SYNC_WRITE), nullptr);
    for (int poll = 1; poll <= 7; poll++) {
        zoHandlePolicePoll();
    }
    qPlugUnlock(handle);
    EXPECT_EQ(traces.count("******* QplugHandle deadlock detected, holder=12,syncCmdWrite\n"), 1);
    netPlugDisconnect(ey, NETPLUG_CAUSE_NORMAL);
}

// Last in the suite: the service goes and comes back.
TEST_F(QPlugTest, ServiceStopsAndStartsAgain)
{
    QPlugTraces traces;
    EXPECT_EQ(shutdownQPlugService(), 0);
    EXPECT_EQ(QPlugConstruct(nullptr, nullptr), nullptr);
    EXPECT_EQ(traces.count("QPlugConstruct failed to allocate Qplug handle, cancelling\n"), 1);
    EXPECT_EQ(initQPlugService(), serviceId);
    ScriptedPlug x;
    ScriptedPlug y;
    build(x, &y);
    netPlugDisconnect(ey, NETPLUG_CAUSE_NORMAL);
    EXPECT_EQ(x.disconnects, 1);
}

} // namespace
