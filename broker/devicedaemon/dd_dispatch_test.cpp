#include "broker/devicedaemon/dd_service_fixture.h"

using namespace ddtest;

namespace {

// The daemon's records and context belong to its thread: the test reads them
// only while that thread is parked with nothing to do.
bool parked()
{
    return syncServiceParked(BV_DD_SERVICE_NAME) != 0;
}

// For a thread its own timers may wake: the check runs while it is held.
template <class F>
bool whenParked(F check)
{
    return syncServiceWhenParked(
               BV_DD_SERVICE_NAME, [](void *a) { return (*static_cast<F *>(a))() ? 1 : 0; }, &check) != 0;
}

bool petEnabled(ConnMgr *mgr, uint32_t pet)
{
    PetEntry *e = petTableLookup(mgr, pet);
    return e != nullptr && (e->flags.load() & PET_FLAG_ENABLED) != 0;
}

size_t domainListSelects(SimSuitePeer *gui)
{
    size_t n = 0;
    for (auto &[svc, text] : gui->requests) {
        n += svc == "setDbManager" && text.find("SYSTEM") != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST_F(DdBroker, InitAllReachesTheRedirectorOnceAndDevicePetsWaitForEveryPeer)
{
    bindSuite();
    ddhS = openPeer(ddh, 7);
    ASSERT_TRUE(net.runUntil([&] { return parked() && c->redirectorNotified == 1; }, 20));
    ASSERT_TRUE(net.runUntil([&] {
        zoMutexLock(redirector->initMutex);
        const bool ready = redirector->initState == SR_INIT_READY;
        zoMutexUnlock(redirector->initMutex);
        return ready;
    }));
    EXPECT_FALSE(petEnabled(mgr, BV_DD_DEVICE_PET_2));
    dcS = openPeer(dc, 6);
    p8859 = link(nullptr);
    p8859S = openPeer(p8859, 8);
    // Every peer but one: still closed.
    EXPECT_EQ(c->started, 0u);
    EXPECT_FALSE(petEnabled(mgr, BV_DD_DEVICE_PET_1));
    putf8 = link(nullptr);
    putf8S = openPeer(putf8, 9);
    ASSERT_TRUE(net.runUntil([&] { return petEnabled(mgr, BV_DD_DEVICE_PET_1) && petEnabled(mgr, BV_DD_DEVICE_PET_2); }));
    EXPECT_EQ(domainListSelects(gui), 1u);
    EXPECT_EQ(c->dcConn != nullptr && c->ddhConn != nullptr && c->proxy8859Conn != nullptr &&
                  c->proxyUTF8Conn != nullptr,
              true);
}

TEST_F(DdBroker, TheDcRoleComesOnlyFromTheDcLink)
{
    bindSuite();
    ddhS = openPeer(ddh, 7);
    SimSuitePeer *other = link(nullptr);
    const uint32_t s = other->open(BV_DD_SERVICE_NAME, peerInit(6));
    dcS = openPeer(dc, 6);
    ASSERT_TRUE(net.runUntil([&] { return parked() && c->dcConn != nullptr; }));
    EXPECT_TRUE(other->session(s)->data.empty());
    EXPECT_NE(syncCmdGetLinkHandle(c->dcConn) & 0xFFFFFF, 0u);
    EXPECT_EQ(syncCmdGetLinkHandle(c->dcConn) & 0xFFFFFF, cspRouteLocation(node.csp, "DC") & 0xFFFFFF);
}

// Messages of one command are handled in order: once the marker's line is
// there, everything before it was routed.
struct Route {
    const char *name;
    std::string message;
    const char *expected;  // a line the route leaves, or NULL
    const char *absent;    // a line it must not leave, or NULL
};

TEST_F(DdBroker, DeviceMessagesByTheRoutingTable)
{
    startAll();
    SimSuitePeer *dev = nullptr;
    const uint32_t s = admit(dev, 30);
    const Route routes[] = {
        {"unknown KXP kind", kxp(5), "Unknown/unhandled FrameSwitch message 5 for KXP\n", nullptr},
        {"KXP kind 9 to the profiler path, never as BVP", kxp(9), nullptr, "FrameSwitch"},
        {"a group-22 message other than the inits", bvpBuild('r', 4, 22, 6, {}), nullptr, "processOneA"},
        {"any other group without serial", bvpBuild('r', 4, 77, 3, {intArg(1)}),
         "device message without session, group 77: int 3\n", nullptr},
    };
    for (const Route &r : routes) {
        synctest::SharedTraceCapture trace;
        dev->send(s, r.message);
        dev->send(s, bvpBuild('r', 4, 78, 1, {}));
        ASSERT_TRUE(net.runUntil([&] { return parked() && trace.has("device message without session, group 78: int 1\n"); }))
            << r.name;
        if (r.expected != nullptr) {
            EXPECT_TRUE(trace.has(r.expected)) << r.name;
        }
        if (r.absent != nullptr) {
            EXPECT_FALSE(trace.has(r.absent)) << r.name;
        }
    }
    EXPECT_EQ(record(30)->cmd != nullptr, true);
}

TEST_F(DdBroker, TheLogManagerIsTheFirstCommandWithoutDeviceToSendGroup43)
{
    startAll();
    SimSuitePeer *dev = nullptr;
    const uint32_t ds = admit(dev, 31);
    synctest::SharedTraceCapture trace;
    // A device's group 43 does not make it the log manager.
    dev->send(ds, bvpBuild('p', 5, 43, 1, {intArg(31), intArg(1)}));
    dev->send(ds, bvpBuild('r', 4, 78, 1, {}));
    ASSERT_TRUE(net.runUntil([&] { return parked() && trace.has("group 78: int 1\n"); }));
    EXPECT_EQ(c->logMgrConn, nullptr);
    SimSuitePeer *log1 = link(nullptr);
    log1->open(BV_DD_SERVICE_NAME, bvpBuild('p', 5, 43, 1, {intArg(31), intArg(1)}));
    ASSERT_TRUE(net.runUntil([&] { return parked() && c->logMgrConn != nullptr; }));
    SyncCmd *first = c->logMgrConn;
    SimSuitePeer *log2 = link(nullptr);
    const uint32_t l2 = log2->open(BV_DD_SERVICE_NAME, bvpBuild('p', 6, 43, 1, {intArg(31), intArg(1)}));
    log2->send(l2, bvpBuild('r', 4, 78, 2, {}));
    ASSERT_TRUE(net.runUntil([&] { return parked() && trace.has("group 78: int 2\n"); }));
    EXPECT_EQ(c->logMgrConn, first);
    // Its end lets the role go.
    log1->closeLink();
    ASSERT_TRUE(net.runUntil([&] { return parked() && c->logMgrConn == nullptr; }));
}

TEST_F(DdBroker, TimerExpiryEndsOnlyAPendingTpxDevice)
{
    startAll();
    SimSuitePeer *done = nullptr;
    SimSuitePeer *pending = nullptr;
    // First connections: no configuration request, both stay pending.
    admit(done, 40, 1, 1);
    admit(pending, 41, 1, 1);
    BvDdSession *d = record(40);
    BvDdSession *p = record(41);
    ASSERT_EQ(p->state, BV_DD_STATE_TPX_PENDING);
    // The first one completed as its configuration answer would.
    d->state = 0;
    synctest::SharedTraceCapture trace;
    syncCmdSetTimeout(d->cmd, 50);
    syncCmdSetTimeout(p->cmd, 100);
    ASSERT_TRUE(net.runUntil([&] { return whenParked([&] { return p->cmd == nullptr; }); }, 20));
    EXPECT_TRUE(trace.has("syncCmdTimeout for cmdObj = "));
    EXPECT_TRUE(trace.has("deviceId = 41 domainId = 1\n"));
    EXPECT_FALSE(trace.has("deviceId = 40 domainId = 1\n"));
    EXPECT_NE(d->cmd, nullptr);
    EXPECT_FALSE(done->linkClosed());
}

} // namespace
