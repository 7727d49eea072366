// The device daemon's broker on a session processor of the test, with its
// suite around it on loopback links: the GUI server's database and device
// state services at "myGuiSvr", the real status redirector reached through
// the daemon's own loop link ("loopback-dd" out, "loopback-dd-in" in), a
// simulated DDH and DC, sinks at "dsssc-link" and "profilerMgrLink", the
// database proxies and devices on links without location, and a recorder
// sink that keeps the event records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/dbmgrapi/db_mgr_test_fixture.h"
#include "broker/device_broker_internal.h"
#include "broker/devicedaemon/dd_broker.h"
#include "broker/devicedaemon/dd_event_log.h"
#include "broker/devicedaemon/dd_recorder.h"
#include "broker/devicedaemon/dd_service.h"
#include "broker/devicedaemon/dd_test_support.h"
#include "broker/peer_test_support.h"
#include "broker/statusredirector/status_test_fixture.h"
#include "server/conn_mgr.h"
#include "session/bvp/bvp_dict.h"

namespace ddtest {

using namespace simpeer;

constexpr uint32_t kDomain = 1;
constexpr uint32_t kRoot = 10;  // a device with the virtual systems 20 and 21

inline std::string oneA(uint32_t deviceId, int first = 0, int kind = 0, uint32_t domainId = kDomain)
{
    return bvpBuild('r', 1, 22, 10,
                    {intArg(1), byteArg(0), intArg(static_cast<int32_t>(domainId)),
                     intArg(static_cast<int32_t>(deviceId)), byteArg(0), intArg(1700000000), byteArg(first),
                     intArg(kind), intArg(0x0A000001)});
}

inline std::string peerInit(int type)
{
    return bvpBuild('p', 3, 22, 5, {snArg(""), intArg(0), intArg(0), intArg(0), intArg(type)});
}

inline std::string laterHello(const std::string &serial, const std::string &os = "7.2")
{
    return bvpBuild('r', 9, 35, 2, {byteArg(2), snArg(serial), strArg(os)});
}

inline std::string kxp(int8_t kind, const std::string &body = std::string(20, '\0'))
{
    return std::string{2, 0, 0, static_cast<char>(kind)} + body;
}

class DdBroker : public ::testing::Test {
protected:
    DdBroker() : node(net, "dd-node"), timers(bvEventTimerGroupConstruct(&quit, 1, 0))
    {
        bvBvpDictInit();
        connectionMonitorReset();
        bvDdSetReadinessSleep(noPause);
        bvDdSetEventClock(fixedClock);
        Recorded::clear();
        BvDdRecorderSink sink{};
        sink.qrmEnqueue = Recorded::qrm;
        sink.deleteHviDevParser = Recorded::deleteParser;
        bvDdSetRecorderSink(&sink);
        peertest::pollEachTurn(net, peers);
        mgr = connMgrConstruct(net.sched, node.csp, net.qsched());
        for (uint32_t pet : {BV_DD_DEVICE_PET_1, BV_DD_DEVICE_PET_2}) {
            PetConfig cfg{pet, 0, nullptr, nullptr};
            connectionMgrConfigureProtocol(mgr, &cfg);
        }
        bvDdServiceSetConnMgr(mgr);
        // The database: the root device with two virtual systems.
        store.domains[kDomain][kRoot].header = {{"platform", "bv7qa"}, {"serial", "SNROOT"}};
        store.domains[kDomain][kRoot].status = {{"basicstatus.state", "0"}};
        db.devices[{kDomain, kRoot}] = {"root", ":type (device) :vsys (: (:vsys-device (\"&1.deviceobj.20\")) "
                                                ": (:vsys-device (\"&1.deviceobj.21\")))"};
        db.devices[{kDomain, 20}] = {"v20", ":type (vsys) :header (:serial (a))"};
        db.devices[{kDomain, 21}] = {"v21", ":type (vsys) :header (:serial (b))"};
        db.versions[kDomain] = 0;
        gui = link("myGuiSvr");
        gui->handlers["setDbManager"] = [this](const std::string &t) {
            // The query API asks for the reference paths and domain versions.
            const bool query = t.find("clusterowner") != std::string::npos || t.find("lastVersion") != std::string::npos;
            return query ? db.handle(t) : store.handle(t);
        };
        gui->handlers["deviceMiscManager"] = srtest::deviceMiscAnswer;
        // The daemon's own loop link: out as "loopback-dd", in as "loopback-dd-in".
        node.acceptLocation = "loopback-dd-in";
        const size_t before = node.accepted.size();
        node.connectTo(node, "loopback-dd");
        EXPECT_TRUE(net.runUntil([&] { return node.accepted.size() > before; }));
        EXPECT_EQ(initStatusRedirectorServiceOn(node.csp, timers), 1);
        redirector = statusRedirectorInstance();
        EXPECT_EQ(devicedaemon::initDeviceBrokerService(node.csp), 1);
        c = bvDdServiceContext();
    }
    ~DdBroker() override
    {
        bvDdServiceRequestStop();
        // Any event wakes the thread, which then sees the stop; a poke that
        // comes after it ended starts an instance that stops at once.
        for (int i = 0; i < 20; i++) {
            if (!bvDdServiceRunning() && synctest::workersQuiet(net, 2)) {
                break;
            }
            // Served once its session ends: by an instance that stopped.
            SimSuitePeer *poke = link(nullptr);
            const uint32_t s = poke->open(BV_DD_SERVICE_NAME, bvpBuild('r', 1, 22, 5, {}));
            net.runUntil([&] { return poke->session(s)->ended && !bvDdServiceRunning(); }, 5);
        }
        // A session that reached the service before its withdrawal may still
        // start an instance, which sees the stop at once: the context goes
        // only after that.
        syncCmdHandlerUnregister(BV_DD_SERVICE_NAME);
        net.runUntil([] { return !bvDdServiceRunning(); }, 5);
        synctest::workersQuiet(net);
        bvDdServiceShutdown();
        bvDdServiceSetConnMgr(nullptr);
        synctest::Async stop([] { cleanupConnectionMonitorData(); });
        EXPECT_TRUE(stop.finish(net, 30));
        connectionMonitorReset();
        peers.clear();
        net.peers.clear();
        raws.clear();
        connMgrDestruct(mgr);
        bvEventTimerGroupDestruct(timers);
        bvDdSetRecorderSink(nullptr);
        bvDdSetEventClock(nullptr);
        bvDdSetReadinessSleep(nullptr);
    }

    // A peer link bound at location (NULL: none).
    SimSuitePeer *link(const char *location) { return peertest::addPeer(net, node, peers, location, true); }

    // The rest of the seven locations the daemon waits for.
    void bindSuite(bool withProfiler = true)
    {
        ddh = link("DDH");
        dc = link("DC");
        sinks.push_back(link("dsssc-link"));
        if (withProfiler) {
            profiler = link("profilerMgrLink");
        }
    }

    // A peer's broker session past its init answer; its id on the peer.
    uint32_t openPeer(SimSuitePeer *p, int type)
    {
        const uint32_t s = p->open(BV_DD_SERVICE_NAME, peerInit(type));
        EXPECT_TRUE(net.runUntil([&] { return !p->session(s)->data.empty(); }, 20));
        return s;
    }

    // A peer link at location whose frames the test reads byte for byte.
    csptest::RawPeer *rawLink(const char *location)
    {
        node.acceptLocation = location;
        raws.push_back(std::make_unique<csptest::RawPeer>(node.port));
        net.peers.push_back(raws.back().get());
        EXPECT_TRUE(net.runUntil([&] { return cspRouteLocation(node.csp, location) != 0; }));
        return raws.back().get();
    }

    // DDH, DC and both proxies with their sessions; the redirector notified.
    // Without the profiler the test binds "profilerMgrLink" itself first.
    void startAll(bool withProfiler = true)
    {
        bindSuite(withProfiler);
        ddhS = openPeer(ddh, 7);
        dcS = openPeer(dc, 6);
        p8859 = link(nullptr);
        p8859S = openPeer(p8859, 8);
        putf8 = link(nullptr);
        putf8S = openPeer(putf8, 9);
        EXPECT_TRUE(net.runUntil([&] { return syncServiceParked(BV_DD_SERVICE_NAME) != 0 && c->started == 1; }, 20));
    }

    BvDdSession *record(uint32_t deviceId, uint32_t domainId = kDomain)
    {
        return findDevSession(c, deviceId, domainId);
    }

    // A device link whose broker session was adopted; its session id.
    uint32_t admit(SimSuitePeer *&dev, uint32_t deviceId, int first = 0, int kind = 0)
    {
        dev = link(nullptr);
        const uint32_t s = dev->open(BV_DD_SERVICE_NAME, oneA(deviceId, first, kind));
        EXPECT_TRUE(net.runUntil([&] {
            BvDdSession *r = syncServiceParked(BV_DD_SERVICE_NAME) != 0 ? record(deviceId) : nullptr;
            return r != nullptr && r->cmd != nullptr;
        }, 20));
        return s;
    }

    // A BVP device through its hello to state 0. Its platform is there
    // already, as a device that connected before has it.
    uint32_t complete(SimSuitePeer *&dev, uint32_t deviceId, const std::string &serial)
    {
        const uint32_t s = admit(dev, deviceId);
        BvDdSession *r = record(deviceId);
        if (r != nullptr && r->platform == nullptr) {
            r->platform = static_cast<char *>(bvMalloc(6));
            memcpy(r->platform, "bv7qa", 6);
        }
        dev->send(s, laterHello(serial));
        // The root virtual system's row is the hello's last step but one
        // towards the device.
        EXPECT_TRUE(net.runUntil([&] { return syncServiceParked(BV_DD_SERVICE_NAME) != 0 && countGroup(dev, s, 29, 8) == 1; }, 20));
        EXPECT_TRUE(r != nullptr && r->state == 0 && r->serial != nullptr);
        return s;
    }

    // The BVP messages a peer's session received, parsed.
    std::vector<Bvp> messages(SimSuitePeer *p, uint32_t s)
    {
        std::vector<Bvp> out;
        for (const std::string &m : p->session(s)->data) {
            Bvp b;
            if (bvpParse(m, b)) {
                out.push_back(b);
            }
        }
        return out;
    }
    size_t countGroup(SimSuitePeer *p, uint32_t s, uint16_t group, uint8_t index, uint8_t pdu = 0)
    {
        size_t n = 0;
        for (const Bvp &b : messages(p, s)) {
            n += b.group == group && b.index == index && (pdu == 0 || b.pdu == pdu) ? 1 : 0;
        }
        return n;
    }
    // Connect notices ('p' (22, 5)); the init answer is an 'r'.
    size_t notices(SimSuitePeer *p, uint32_t s) { return countGroup(p, s, 22, 5, 'p'); }
    static std::vector<std::string> received(SimSuitePeer *p, const std::string &service)
    {
        return peertest::received(p, service);
    }
    static std::string canon(const std::string &text) { return peertest::canon(text); }

    csptest::Net net;
    csptest::Node node;
    BvQuitMask quit{0};
    BvEventTimerGroup *timers;
    ConnMgr *mgr = nullptr;
    srtest::Store store;
    dbmtest::ConfigDb db;
    std::vector<std::unique_ptr<SimSuitePeer>> peers;
    std::vector<std::unique_ptr<csptest::RawPeer>> raws;
    std::vector<SimSuitePeer *> sinks;
    SimSuitePeer *gui = nullptr;
    SimSuitePeer *ddh = nullptr;
    SimSuitePeer *dc = nullptr;
    SimSuitePeer *profiler = nullptr;
    SimSuitePeer *p8859 = nullptr;
    SimSuitePeer *putf8 = nullptr;
    uint32_t ddhS = 0, dcS = 0, p8859S = 0, putf8S = 0;
    BvStatusRedirector *redirector = nullptr;
    BvDdBvpServer *c = nullptr;
    LevelScope level{bvpDeviceServerLinkSupport_level, 5};
};

} // namespace ddtest
