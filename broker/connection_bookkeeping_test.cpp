/*
 * Drives the broker over a simulated network and checks what its hello handling and device-state
 * calls do. The helpers at the top build two matching things, the arguments of a hello and the
 * text of the set requests it should cause, so their constants must change together. Each
 * table-driven test admits a device or scripts a peer's answers, runs the network until the broker
 * is idle, then compares requests, record state and notices. Devices get a fresh id for each case,
 * which keeps one case's record out of the next.
 */
#include <cstdarg>

#include "broker/broker_test_fixture.h"

using namespace brokertest;

namespace {

// Text beyond 8191 characters is cut without an error, so a complete expected request, items
// included, has to fit the buffer.
std::string format(const char *f, ...)
{
    char buf[8192];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

// Builds one path and value field. With bare set the value stands without quotes, as expected for
// connection types such as static or dhcp, while item("startup", "vpi", "8") gives the path
// "startup.vpi" and the quoted value "8".
std::string item(const char *prefix, const char *name, const std::string &value, bool bare = false)
{
    return bare ? format("  : (\n        :path (\"%s.%s\")\n        :value (%s)\n  )\n", prefix, name, value.c_str())
                : format("  : (\n        :path (\"%s.%s\")\n        :value (\"%s\")\n  )\n", prefix, name,
                         value.c_str());
}

// The caller's items land between the serial field and the installerprompt field. The arguments
// after the format string follow its placeholders strictly, so a new placeholder needs its
// argument at the same position.
std::string firstConnText(const char *word, const char *command, uint32_t deviceId, const std::string &serial,
                          const std::string &items)
{
    return format("(%s\n  :command (%s)\n  :request (\n     : (updateRequest\n        :update (\n                :domainId (%u)\n                :category (%s)\n        )\n        :set (\n                :fields (\n                        : (\n                                :path (\"%s.serial\")\n                                :value (\"%s\")\n                        )\n%s                        : (\n                                :path (\"%s.installerprompt\")\n                                :value (\"false\")\n                        )\n                )\n        )\n        :where (\n                       :expression (\n                           :key (%s)\n                           :value (\"%u\")\n                           :op (EQUALS)\n                      )\n               )\n        :implicitOpenForEdit (TRUE)\n    )\n  )\n)\n",
                  word, command, kDomain, "deviceobj", "header", serial.c_str(), items.c_str(), "startup", "ID",
                  deviceId);
}

// The device address is fixed here, so the text matches only a device whose record holds 10.0.0.1.
std::string secondStageText(uint32_t deviceId, const std::string &serial, const std::string &os)
{
    return format("(deviceDirecticeManager\n  :command (device1stConn_2ndStage)\n  :request (\n\t  :deviceId (%u)\n\t  :domainId (%u)\n\t  :serial (%s)\n\t  :osVersion (%s)\n     :deviceIP (%s)\n  )\n)\n",
                  deviceId, kDomain, serial.c_str(), os.c_str(), "10.0.0.1");
}

struct HelloCase {
    const char *name;
    // Sent together with group 35, the group that processMessageRouted passes to processOneB for a
    // command with a record.
    uint8_t index;
    std::vector<Arg> args;
    std::string items;  // the startup items expected
};

// Version 2 IPv4 form: byte, serial, type, address, mask, gateway, user,
// password, OS version; version 3 adds instance, VPI, VCI, mux; version 4
// operating mode and protocol.
std::vector<Arg> ipv4Hello(int version, int type, uint32_t ip, uint32_t mask, uint32_t gw)
{
    // Addresses such as 0xC0A80102 exceed the positive int32_t range; the cast keeps their 32
    // bits. The password contains parentheses on purpose, since those are also the delimiters of
    // the set text.
    std::vector<Arg> a = {byteArg(version), snArg("SNA"), byteArg(type), intArg(static_cast<int32_t>(ip)),
                          intArg(static_cast<int32_t>(mask)), intArg(static_cast<int32_t>(gw)), strArg("usr"),
                          strArg("pw(x)"), strArg("7.0")};
    // Version 4 passes both this test and the next, so its list has 9 + 4 + 2 = 15 arguments,
    // against 13 for version 3 and 9 for version 2.
    if (version >= 3) {
        a.insert(a.end(), {strArg("inst"), intArg(8), intArg(35), strArg("llc")});
    }
    if (version == 4) {
        a.insert(a.end(), {strArg("adsl2"), strArg("pppoa-vc")});
    }
    return a;
}

std::vector<Arg> dualHello(int version, int type, int ipVersion, int gwVersion)
{
    std::vector<Arg> a = {byteArg(version), snArg("SNA"), byteArg(type), intArg(ipVersion), intArg(0x0A000002),
                          strArg("fe80::2"), intArg(static_cast<int32_t>(0xFFFFFF00)), intArg(gwVersion),
                          intArg(0x0A000001), strArg("fe80::1"), strArg("usr"), strArg("pw(x)"), strArg("7.0")};
    if (version >= 3) {
        a.insert(a.end(), {strArg("inst"), intArg(8), intArg(35), strArg("llc")});
    }
    if (version == 4) {
        a.insert(a.end(), {strArg("adsl2"), strArg("pppoa-vc")});
    }
    return a;
}

// Mirrors the 8, 35 and "llc" that both hello builders add from version 3 on.
std::string muxItems()
{
    return item("startup", "vpi", "8") + item("startup", "vci", "35") + item("startup", "mux", "llc");
}

// Every accepted hello must cause exactly two requests to DDH, the first-connection update and
// then the second stage, whatever its version or connection type.
TEST_F(Broker, FirstConnectionHellosGiveTheExactRequestTrees)
{
    const std::string staticItems = item("startup", "connectiontype", "static", true) +
                                    item("startup", "interfaceipaddress", "192.168.1.2") +
                                    item("startup", "interfacemask", "24") +
                                    item("startup", "interfacegateway", "192.168.1.1");
    const std::string pppoe = item("startup", "connectiontype", "pppoe", true) +
                              item("startup", "interfacepppoeuser", "usr") +
                              item("startup", "interfacepppoepassword", "pw(x)");
    const std::string pppoa = item("startup", "connectiontype", "pppoa", true) +
                              item("startup", "interfacepppoauser", "usr") +
                              item("startup", "interfacepppoapassword", "pw(x)");
    // The type argument selects the items: 0 is pppoe, 1 dhcp, 2 static and 3 pppoa. The mask
    // 0xFFFFFF00 is expected as the prefix length 24, and in the IPv6 case as 120, which is 96 +
    // 24. A version 2 pppoa hello has no instance or mux fields, yet those items are still
    // expected, empty or "0".
    const HelloCase cases[] = {
        {"v2 static", 1, ipv4Hello(2, 2, 0xC0A80102, 0xFFFFFF00, 0xC0A80101), staticItems},
        {"v2 dhcp", 1, ipv4Hello(2, 1, 0, 0, 0), item("startup", "connectiontype", "dhcp", true)},
        {"v2 pppoe", 1, ipv4Hello(2, 0, 0, 0, 0), pppoe},
        {"v2 pppoa: empty instance and mux", 1, ipv4Hello(2, 3, 0, 0, 0),
         pppoa + item("startup", "interfacepppoaInst", "") + item("startup", "vpi", "0") +
             item("startup", "vci", "0") + item("startup", "mux", "")},
        {"v3 pppoe with mux", 3, ipv4Hello(3, 0, 0, 0, 0), pppoe + muxItems()},
        {"v3 static with mux", 3, ipv4Hello(3, 2, 0xC0A80102, 0xFFFFFF00, 0xC0A80101), staticItems + muxItems()},
        {"v4 pppoa with mode", 4, ipv4Hello(4, 3, 0, 0, 0),
         pppoa + item("startup", "interfacepppoaInst", "inst") + muxItems() +
             item("startup", "operating-mode", "adsl2") + item("startup", "protocol", "pppoa-vc")},
        {"v2 dual static ipv6", 6, dualHello(2, 2, 6, 6),
         item("startup", "connectiontype", "static", true) + item("startup", "interfaceipaddress", "fe80::2") +
             item("startup", "interfacemask", "120") + item("startup", "interfacegateway", "fe80::1")},
        {"v2 dual static ipv4", 6, dualHello(2, 2, 4, 4),
         item("startup", "connectiontype", "static", true) + item("startup", "interfaceipaddress", "10.0.0.2") +
             item("startup", "interfacemask", "24") + item("startup", "interfacegateway", "10.0.0.1")},
        {"v4 dual pppoe", 8, dualHello(4, 0, 4, 4),
         pppoe + muxItems() + item("startup", "operating-mode", "adsl2") + item("startup", "protocol", "pppoa-vc")},
        {"v5", 5, {byteArg(5), snArg("SNA"), strArg("7.0"), strArg("cable (x)")},
         item("startup", "connectiontype", "cable (x)")},
    };
    SimSuitePeer *ddh = nullptr;
    connectDdh(ddh);
    uint32_t deviceId = 100;
    for (const HelloCase &c : cases) {
        SCOPED_TRACE(c.name);
        deviceId++;
        SimSuitePeer *dev = nullptr;
        const uint32_t s = admit(dev, deviceId, 1);
        // Taken after the admission, so only requests caused by the hello are counted.
        const size_t before = ddh->requests.size();
        dev->send(s, bvpBuild('r', 9, 35, c.index, c.args));
        BvDdSession *r = record(deviceId);
        // State 0 alone proves nothing, because a new record takes its state from the init message
        // and may hold 0 before the hello. Waiting for the serial as well shows that the hello has
        // been handled.
        ASSERT_TRUE(net.runUntil([&] { return parked() && r->serial != nullptr && r->state == 0; }));
        ASSERT_EQ(ddh->requests.size(), before + 2);
        EXPECT_EQ(ddh->requests[before].first, "deviceDirectiveManager");
        EXPECT_EQ(canon(ddh->requests[before].second),
                  canon(firstConnText("deviceDirectiveManager", "device1stConn", deviceId, "SNA", c.items)));
        EXPECT_EQ(canon(ddh->requests[before + 1].second), canon(secondStageText(deviceId, "SNA", "7.0")));
        EXPECT_STREQ(r->osVersion, "7.0");
    }
}

struct FailCase {
    const char *name;
    uint8_t index;
    std::vector<Arg> args;
    // Used in order: the first answers the first-stage request, the second the second-stage
    // request.
    std::deque<SetAnswer> answers;
    int32_t state;
    size_t requests;  // set requests DDH sees
};

TEST_F(Broker, FailedHellosSetTheStateAndEndTheDeviceWithoutNotice)
{
    SetAnswer failure;
    failure.text = "(reply :status (failure))";
    SetAnswer closed;
    closed.close = true;
    // State 17 goes with hellos rejected before any request is made, 9 with a wrong index or a
    // failed second stage. "Too few arguments" sends the 13 arguments of version 3 under index 4,
    // where the version 4 list has 15. The last row shows that a refused first stage does not fail
    // the hello as long as the second is accepted.
    const FailCase cases[] = {
        {"later-connection index on a first connection", 2, {byteArg(2), snArg("SNA"), strArg("7.0")}, {}, 9, 0},
        {"version 6", 1, ipv4Hello(2, 1, 0, 0, 0), {}, 17, 0},
        {"ip version mismatch", 6, dualHello(2, 1, 4, 6), {}, 17, 0},
        {"too few arguments", 4, ipv4Hello(3, 1, 0, 0, 0), {}, 17, 0},
        {"second stage refused", 1, ipv4Hello(2, 1, 0, 0, 0), {SetAnswer{}, failure}, 9, 2},
        {"second stage session closed", 1, ipv4Hello(2, 1, 0, 0, 0), {SetAnswer{}, closed}, 9, 2},
        {"first stage refused, second accepted: success", 1, ipv4Hello(2, 1, 0, 0, 0), {failure, SetAnswer{}}, 0, 2},
    };
    SimSuitePeer *ddh = nullptr;
    const uint32_t ds = connectDdh(ddh);
    uint32_t deviceId = 200;
    // Taken by value because the version 6 case rewrites its first argument.
    for (FailCase c : cases) {
        SCOPED_TRACE(c.name);
        deviceId++;
        if (std::string(c.name) == "version 6") {
            c.args[0] = byteArg(6);
        }
        ddh->next["deviceDirectiveManager"] = c.answers;
        SimSuitePeer *dev = nullptr;
        const uint32_t s = admit(dev, deviceId, 1);
        const size_t before = ddh->requests.size();
        const size_t notices = ddh->session(ds)->data.size();
        dev->send(s, bvpBuild('r', 9, 35, c.index, c.args));
        BvDdSession *r = record(deviceId);
        if (c.state == 0) {
            ASSERT_TRUE(net.runUntil([&] { return parked() && r->state == 0 && r->serial != nullptr; }));
            // processOneB sets the state before it sends the notice, so the wait above can end
            // before the notice has arrived.
            ASSERT_TRUE(net.runUntil([&] { return ddh->session(ds)->data.size() == notices + 1; }));
        } else {
            // A cleared cmd is the sign that processSessionDisconnect has let go of the record.
            ASSERT_TRUE(net.runUntil([&] { return parked() && r->cmd == nullptr; }));
            // The failure code survives the disconnect, which changes only the connected state to
            // disconnected.
            EXPECT_EQ(r->state, c.state);
            EXPECT_TRUE(net.runUntil([&] { return dev->session(s)->ended; }));
            EXPECT_EQ(ddh->session(ds)->data.size(), notices);
        }
        EXPECT_EQ(ddh->requests.size(), before + c.requests);
    }
}

TEST_F(Broker, DeviceDaemonModeWritesTheDatabaseAndReportsTheDeviceState)
{
    SimSuitePeer *ddh = nullptr;
    connectDdh(ddh);
    SimSuitePeer *gui = link("myGuiSvr");
    gui->answers["deviceMiscManager"].text = "(reply :response (:status (OK) :deploymentstate (deployed)))";
    // Any flavour other than the adapter makes processOneB pass mode 0 to bvNthConnConnect; the
    // requests then go to the GUI server instead of DDH.
    broker->flavour = BV_DD_FLAVOUR_DEVICE_DAEMON;
    SimSuitePeer *dev = nullptr;
    const uint32_t s = admit(dev, 300, 1);
    dev->send(s, bvpBuild('r', 9, 35, 1, ipv4Hello(2, 1, 0, 0, 0)));
    BvDdSession *r = record(300);
    ASSERT_TRUE(net.runUntil([&] { return parked() && gui->requests.size() == 3 && r->state == 0 && r->serial != nullptr; }));
    EXPECT_EQ(gui->requests[0].first, "setDbManager");
    EXPECT_EQ(canon(gui->requests[0].second),
              canon(firstConnText("setDbManager", "modify", 300, "SNA",
                                  item("startup", "connectiontype", "dhcp", true))));
    // Parsed and written out again, so the searches below run on the writer's form of the text and
    // not on the request's own layout.
    ZoSet *svr = synctest::setOf(gui->requests[1].second.c_str());
    const std::string svrText = synctest::textOf(svr);
    zoSetDestruct(svr);
    EXPECT_NE(svrText.find("deviceobjsvr"), std::string::npos);
    EXPECT_NE(svrText.find("nthconn.devobjupdate"), std::string::npos);
    EXPECT_NE(svrText.find("nthconn.os-version"), std::string::npos);
    EXPECT_EQ(gui->requests[2].first, "deviceMiscManager");
    EXPECT_NE(gui->requests[2].second.find("7Q_Dev_Connect"), std::string::npos);
    broker->flavour = BV_DD_FLAVOUR_ADAPTER;
}

struct StateCase {
    const char *name;
    std::string answer;  // empty: no GUI server answers (session closed)
    int eventResult;
    int getResult;
    std::string eventState;
    std::string getState;
};

TEST_F(Broker, DeviceStateRequests)
{
    // Each answer is given to both calls, which read different shapes: the event call wants status
    // and state directly under response, the get call wants them inside a list item. A status that
    // is not OK still yields its state text, "x", beside the result -1. The long state is cut to
    // 29 characters, leaving the last of the 30 bytes for the terminator.
    const StateCase cases[] = {
        {"event ok", "(r :response (:status (OK) :deploymentstate (deployed)))", 0, -1, "deployed", ""},
        {"ok without state", "(r :response (:status (OK)))", 0, -1, "", ""},
        {"not ok", "(r :response (:status (failure) :deploymentstate (x)))", -1, -1, "x", ""},
        {"item ok", "(r :response (: (:status (OK) :deploymentstate (pending))))", -1, 0, "", "pending"},
        {"state longer than the buffer", "(r :response (: (:status (OK) :deploymentstate (abcdefghijklmnopqrstuvwxyz0123456789))))",
         -1, 0, "", "abcdefghijklmnopqrstuvwxyz012"},
        {"no answer", "", -1, -1, "", ""},
    };
    SimSuitePeer *gui = link("myGuiSvr");
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetAnswer a;
        a.text = c.answer;
        a.close = c.answer.empty();
        gui->answers["deviceMiscManager"] = a;
        // The junk shows that both calls overwrite the buffer even when they fail, and the 9 below
        // differs from both possible results, so an unset result is noticed.
        char ev[30] = "junk";
        char get[30] = "junk";
        int er = 9;
        int gr = 9;
        // Both calls wait for answers that only the simulated network can deliver, so they run
        // beside it while finish drives the network. The lambda writes to the locals by reference,
        // hence the results are read only after finish has succeeded.
        synctest::Async call([&] {
            er = bvDevStateEventProxy(server.csp, 5, 7, "7Q_Dev_Connect", ev, sizeof(ev));
            gr = bvDevStateGetProxy(server.csp, 5, 7, get, sizeof(get));
        });
        ASSERT_TRUE(call.finish(net));
        EXPECT_EQ(er, c.eventResult);
        EXPECT_EQ(gr, c.getResult);
        EXPECT_EQ(std::string(ev), c.eventState);
        EXPECT_EQ(std::string(get), c.getState);
    }
}

} // namespace
