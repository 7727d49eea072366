/*
 * Checks the daemon's notices and database queries from both ends: the return code and trace lines
 * on the calling side, and the requests recorded by simulated peers on the other. Each blocking
 * call goes through run, which puts it on a thread while the I/O loop turns, since the peers could
 * not answer otherwise. Derived fixtures add the DC and DDH commands or a configuration database
 * behind the GUI server's link. A peer has to be bound before the call that needs it, and one test
 * leaves it out to get the failure.
 */
#include "broker/devicedaemon/dd_notices_fixture.h"

#include <cstdio>

#include "broker/dbmgrapi/db_mgr_test_fixture.h"

namespace {

using namespace ddtest;

// Adds trace checking to the peers. The trace is captured for the whole test, so a line found may
// stem from any earlier call in it.
class DdNotices : public DdPeers {
protected:
    std::string trace() { return capture.all(); }
    bool traced(const char *line) { return capture.has(line); }

    synctest::SharedTraceCapture capture;
    // Held for the life of the fixture, as the tests look for debug lines as well as errors.
    LevelScope level{bvpDeviceServerLinkSupport_level, 5};
};

// The status set as the daemon's peers know it, rendered from its format.
std::string statusText(uint32_t domainId, uint32_t deviceId, int state, int lastConn, const char *platform,
                       const char *os, const char *serial, const char *cfgState, int isFirstConn)
{
    char text[2048];
    // The texts are printed as they are between the quotes, so callers must pass non-null strings
    // that need no escaping.
    snprintf(text, sizeof(text),
             "(deviceBroker\n    :domainID (%d)\n    :deviceID (%d)\n    :state (%d)\n    :lastConn (%d)\n"
             "    :platform (\"%s\")\n    :os (\"%s\")\n    :serial (\"%s\")\n    :cfgState (\"%s\")\n"
             "    :isFirstConn (%d)\n)\n",
             int(domainId), int(deviceId), state, lastConn, platform, os, serial, cfgState, isFirstConn);
    return text;
}

// Three records cover all texts present, all null, and a mix that includes an empty configuration
// state. Null and empty must look alike to the redirector.
TEST_F(DdNotices, StatusSetAtTheRedirectorWithEmptyTextsForWhatIsMissing)
{
    SimSuitePeer *dd = bind("loopback-dd");
    struct Case {
        const char *platform;
        const char *os;
        const char *serial;
        const char *cfgState;
    } const cases[] = {
        {"PA-3220", "10.1.3", "0123456789AB", "2"},
        {nullptr, nullptr, nullptr, nullptr},
        {"PA-220", nullptr, "SN 7", ""},
    };
    uint32_t id = 20;
    for (const Case &k : cases) {
        // Taken before the id is raised, so a failure marked 20 concerns device 21.
        SCOPED_TRACE(id);
        BvDdSession *r = device(5, ++id, k.serial);
        // Texts in the record must be bvStrdup copies, because the record's owner releases them.
        r->platform = k.platform != nullptr ? bvStrdup(k.platform) : nullptr;
        r->osVersion = k.os != nullptr ? bvStrdup(k.os) : nullptr;
        r->state = 10;
        r->connectTime = 1700000123;
        r->isFirstConn = 1;
        const size_t before = dd->requests.size();
        int rc = -9;
        run([&] { rc = devicedaemon::notifyStatusRedirector(c, r, k.cfgState); });
        EXPECT_EQ(rc, 0);
        // The call returns only after the redirector's answer, so the request is already recorded
        // and no further wait is needed. The assert also protects the back() calls below.
        ASSERT_EQ(dd->requests.size(), before + 1);
        EXPECT_EQ(dd->requests.back().first, "StatusRedirector");
        auto orEmpty = [](const char *s) { return s != nullptr ? s : ""; };
        EXPECT_EQ(dd->requests.back().second,
                  canon(statusText(5, id, 10, 1700000123, orEmpty(k.platform), orEmpty(k.os), orEmpty(k.serial),
                                   orEmpty(k.cfgState), 1)));
    }
    EXPECT_TRUE(traced("notfiyStatusRedirector\n"));
}

// Sends texts that look like set syntax. Put bare between the brackets of :serial (), this serial
// would read as :serial (SN) :state (0) :x (1), overriding the state and adding an attribute.
TEST_F(DdNotices, DeviceTextsStaySingleValuesOfTheStatusSet)
{
    SimSuitePeer *dd = bind("loopback-dd");
    // Set text keeps a backslash before a quote as part of a name, so the
    // hostile values are made of brackets and attribute marks.
    const char *serial = "SN) :state (0) :x (1";
    BvDdSession *r = device(5, 9, serial);
    r->platform = bvStrdup("a b (c)");
    r->state = 10;
    run([&] { EXPECT_EQ(devicedaemon::notifyStatusRedirector(c, r, "ok) (y"), 0); });
    ASSERT_EQ(dd->requests.size(), 1u);
    ZoSet *s = synctest::setOf(dd->requests[0].second.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(zoSetGetName(s, "serial"), serial);
    EXPECT_STREQ(zoSetGetName(s, "platform"), "a b (c)");
    EXPECT_STREQ(zoSetGetName(s, "cfgState"), "ok) (y");
    // A serial that broke out of its attribute could show up here as state 0, or below as an
    // attribute x.
    EXPECT_STREQ(zoSetGetName(s, "state"), "10");
    EXPECT_EQ(zoSetGet(s, "x"), nullptr);
    // Nine is the number of attributes in the format: two ids, state, lastConn, four texts and
    // isFirstConn.
    EXPECT_EQ(zoSetNAttrs(s, nullptr), 9);
    zoSetDestruct(s);
}

// The peer is bound but closes the session instead of answering, so the request goes out and no
// reply set comes back.
TEST_F(DdNotices, RedirectorThatDoesNotAnswer)
{
    SimSuitePeer *dd = bind("loopback-dd");
    SetAnswer closed;
    closed.close = true;
    dd->answers["StatusRedirector"] = closed;
    BvDdSession *r = device(5, 9, "SN9");
    int rc = 0;
    run([&] { rc = devicedaemon::notifyStatusRedirector(c, r, "1"); });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(traced("Failed to send message to StatusRedirector\n"));
    // The spelling has to match the string in notifyStatusRedirector letter for letter; change
    // both together.
    EXPECT_TRUE(traced("notifyStstausRedirector\n"));
}

TEST_F(DdNotices, ProfilerNoticeAtTheProfilerManager)
{
    SimSuitePeer *pm = bind("profilerMgrLink");
    for (bool connected : {true, false}) {
        const size_t before = pm->requests.size();
        int rc = -9;
        run([&] { rc = devicedaemon::notifyProfilerMgr(c, 5, 9, connected); });
        EXPECT_EQ(rc, 0);
        // The indication returns without a reply, so the peer may not have it yet; the loop is
        // turned until the count grows.
        ASSERT_TRUE(net.runUntil([&] { return pm->requests.size() > before; }));
        EXPECT_EQ(pm->requests.back().first, "profilerReceiverSet");
        const std::string want = std::string("(profilerReceiver\n    :command (deviceConnNotify)\n    :response (\n"
                                             "        :isConnected (") +
                                 (connected ? "true" : "false") +
                                 ")\n    )\n    :domainID (5)\n    :deviceID (9)\n)\n";
        EXPECT_EQ(pm->requests.back().second, canon(want));
    }
    EXPECT_TRUE(traced("ENTERING notifyProfilerMgr\n"));
    EXPECT_TRUE(traced("EXITING notifyProfilerMgr\n"));
}

// No peer is bound at profilerMgrLink here, so the indication itself fails, and that is the only
// way this notice can report an undelivered set.
TEST_F(DdNotices, ProfilerNoticeWithoutTheProfilerManager)
{
    int rc = 0;
    run([&] { rc = devicedaemon::notifyProfilerMgr(c, 5, 9, true); });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(traced("Failed to send message to Profiler Manager\n"));
}

// Gives the context live DC and DDH commands. The base fixture also keeps them in its own list,
// and its destructor aborts them and clears both context pointers before the context is
// destructed.
class DdConnectNotice : public DdNotices {
protected:
    void SetUp() override
    {
        // Both peers are bound first, because command opens a session at the location and waits
        // until the peer sees it.
        dc = bind("DC");
        ddh = bind("DDH");
        c->dcConn = command(dc, "DC");
        c->ddhConn = command(ddh, "DDH");
    }
    int send(const char *serial, uint32_t domainId, uint32_t deviceId)
    {
        // No test expects -9, so a call that never ran cannot pass for a result.
        int rc = -9;
        run([&] { rc = devicedaemon::sendConnectMessage(serial, domainId, deviceId, c); });
        return rc;
    }
    // The connect notice as DC and DDH read it, from the wire tables.
    static std::string notice(uint32_t requestId, const char *serial, uint32_t domainId, uint32_t deviceId)
    {
        // The serial, domain id and device id come in this order, followed by a 0 and a 1 that are
        // the same in every notice expected here.
        return bvpBuild('p', requestId, 22, 5,
                        {snArg(serial), intArg(int32_t(domainId)), intArg(int32_t(deviceId)), intArg(0), intArg(1)});
    }
    SimSuitePeer *dc = nullptr;
    SimSuitePeer *ddh = nullptr;
};

// One id is used per sendConnectMessage call, not per peer: the counter starts at 200, so both
// peers get 201 and then 202, and it ends at 202.
TEST_F(DdConnectNotice, ToDcThenDdhEachWithTheNextRequestId)
{
    EXPECT_EQ(send("SN77", 5, 9), 0);
    EXPECT_EQ(send("SN78", 6, 10), 0);
    ASSERT_TRUE(holds(dc, 2));
    ASSERT_TRUE(holds(ddh, 2));
    for (SimSuitePeer *p : {dc, ddh}) {
        EXPECT_EQ(at(p)->data[0], notice(201, "SN77", 5, 9));
        EXPECT_EQ(at(p)->data[1], notice(202, "SN78", 6, 10));
    }
    EXPECT_EQ(c->requestIdCounter, 202u);
}

TEST_F(DdConnectNotice, WithoutSerialNothingIsSent)
{
    EXPECT_EQ(send(nullptr, 5, 9), -1);
    EXPECT_TRUE(traced("Null devSn\n"));
    // The missing serial is noticed before an id is taken, so the counter still has its starting
    // value.
    EXPECT_EQ(c->requestIdCounter, 200u);
    // Turning the loop gives a stray message time to arrive; without it the empty checks would
    // prove little.
    net.turns(20);
    EXPECT_TRUE(at(dc)->data.empty());
    EXPECT_TRUE(at(ddh)->data.empty());
}

// Covers a DDH command that has ended and then one that is null. Either way the call returns -1
// although the DC got its notice, and the id is spent: the second notice carries 202.
TEST_F(DdConnectNotice, DdhGoneTheDcKeepsItsNotice)
{
    peerEnds(ddh, c->ddhConn);
    EXPECT_EQ(send("SN77", 5, 9), -1);
    EXPECT_TRUE(traced("Lost DDH connection\n"));
    ASSERT_TRUE(holds(dc, 1));
    EXPECT_EQ(at(dc)->data[0], notice(201, "SN77", 5, 9));
    // No DDH command at all fails in the send.
    c->ddhConn = nullptr;
    EXPECT_EQ(send("SN78", 5, 10), -1);
    EXPECT_TRUE(traced("Null cmdobj\n"));
    // The result in this trace line is 0 while the call returns -1, so the two must not be taken
    // for the same value.
    EXPECT_TRUE(traced("send connect message to ddh for device SN78 result 0\n"));
    ASSERT_TRUE(holds(dc, 2));
    EXPECT_EQ(at(dc)->data[1], notice(202, "SN78", 5, 10));
    EXPECT_TRUE(at(ddh)->data.empty());
}

TEST_F(DdConnectNotice, DcGoneDdhGetsNone)
{
    peerEnds(dc, c->dcConn);
    EXPECT_EQ(send("SN77", 5, 9), -1);
    EXPECT_TRUE(traced("Lost DC connection\n"));
    c->dcConn = nullptr;
    EXPECT_EQ(send("SN78", 5, 10), -1);
    // Once the DC send fails, the DDH send is not even tried, so its connection is never mentioned
    // for either device.
    EXPECT_FALSE(traced("DDH connection"));
    net.turns(20);
    EXPECT_TRUE(at(ddh)->data.empty());
}

// Puts a small configuration database behind the GUI server's setDbManager service. It holds only
// device 9 of domain 5, so device 10 serves as the unknown one.
class DdDeviceQueries : public DdNotices {
protected:
    void SetUp() override
    {
        gui = bind("myGuiSvr");
        gui->handlers["setDbManager"] = [this](const std::string &t) { return db.handle(t); };
        db.devices[{5, 9}] = {"fw9", ":header (:platform (PA-220) :os-version (\"10.1.0\")) "
                                     ":basicstatus (:serial (0001C1D2))"};
    }
    int platform(BvDdSession *r)
    {
        int rc = -9;
        run([&] { rc = devicedaemon::queryDevicePlatform(c, r); });
        return rc;
    }
    int serial(BvDdSession *r)
    {
        int rc = -9;
        run([&] { rc = devicedaemon::queryDeviceSerial(c, r); });
        return rc;
    }
    // The select as the database reads it.
    void expectSelect(size_t n, const char *category, const std::vector<std::string> &paths)
    {
        // An assert returns from this helper only, not from the test that called it.
        ASSERT_GT(gui->requests.size(), n);
        EXPECT_EQ(gui->requests[n].first, "setDbManager");
        // The parsed set is owned here; req and select are reached through it and are not used
        // after its destruct.
        ZoSet *s = synctest::setOf(gui->requests[n].second.c_str());
        EXPECT_STREQ(zoSetName(s), "setDbManager");
        EXPECT_STREQ(dbmtest::leaf(s, "command"), "select");
        ZoSet *req = zoSetGet(s, "request");
        EXPECT_STREQ(zoSetName(req), "selectRequest");
        EXPECT_STREQ(dbmtest::leaf(req, "where.expression.key"), "ID");
        EXPECT_STREQ(dbmtest::leaf(req, "where.expression.value"), "9");
        EXPECT_STREQ(dbmtest::leaf(req, "where.expression.op"), "EQUALS");
        EXPECT_STREQ(dbmtest::leaf(req, "from.domainId"), "5");
        EXPECT_STREQ(dbmtest::leaf(req, "from.category"), category);
        ZoSet *select = zoSetGet(req, "select");
        std::vector<std::string> got;
        ZoSetIter *it = zoSetIterConstruct(select, nullptr);
        const char *key = nullptr;
        ZoSet *member = nullptr;
        while (it != nullptr && zoSetIterNext(it, &key, &member) == 0) {
            got.push_back(zoSetGetName(member, "path"));
            EXPECT_STREQ(zoSetGetName(member, "depth"), "-1");
        }
        zoSetIterDestruct(it);
        // Comparing whole vectors checks the number and order of the paths as well as their text.
        EXPECT_EQ(got, paths);
        zoSetDestruct(s);
    }

    SimSuitePeer *gui = nullptr;
    dbmtest::ConfigDb db;
};

// The record starts with version 9.1.4 while the database says 10.1.0, and the known one must win.
// After it is cleared, a second query fills in 10.1.0 and leaves the platform alone.
TEST_F(DdDeviceQueries, PlatformFillsOnlyWhatIsMissing)
{
    BvDdSession *r = device(5, 9, nullptr);
    r->osVersion = bvStrdup("9.1.4");
    EXPECT_EQ(platform(r), 0);
    // Both paths are asked for even though the version is already known; the choice is made when
    // the reply is stored.
    expectSelect(0, "deviceobj", {"header.platform", "header.os-version"});
    EXPECT_STREQ(r->platform, "PA-220");
    EXPECT_STREQ(r->osVersion, "9.1.4");
    bvFree(r->osVersion);
    r->osVersion = nullptr;
    EXPECT_EQ(platform(r), 0);
    EXPECT_STREQ(r->platform, "PA-220");
    EXPECT_STREQ(r->osVersion, "10.1.0");
    // A device the database does not hold: success, nothing learnt.
    BvDdSession *other = device(5, 10, nullptr);
    EXPECT_EQ(platform(other), 0);
    EXPECT_EQ(other->platform, nullptr);
    EXPECT_EQ(other->osVersion, nullptr);
}

// A found serial replaces OLD, while a device absent from the database gives -1 and keeps its
// serial, where the platform query would return 0.
TEST_F(DdDeviceQueries, SerialReplacesTheRecordsSerial)
{
    BvDdSession *r = device(5, 9, "OLD");
    EXPECT_EQ(serial(r), 0);
    expectSelect(0, "deviceobjsvr", {"basicstatus.serial"});
    EXPECT_STREQ(r->serial, "0001C1D2");
    BvDdSession *other = device(5, 10, "KEPT");
    EXPECT_EQ(serial(other), -1);
    EXPECT_STREQ(other->serial, "KEPT");
}

// The reply without a status carries the serial NEW, so a query that skipped the status check
// would be caught storing it.
TEST_F(DdDeviceQueries, RefusedOrBrokenRepliesChangeNothing)
{
    struct Case {
        std::string answer;  // empty: the session ends without answer
        const char *line;
    } const cases[] = {
        {"(reply :status (failure))", "Status is not success\n"},
        {"(reply :response (:9 (x :basicstatus (:serial (NEW)))))", "Missing status\n"},
        {"", "Failed to query setDbMgr in myGuiSvr\n"},
    };
    BvDdSession *r = device(5, 9, "OLD");
    r->platform = nullptr;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        SetAnswer a;
        a.text = k.answer;
        a.close = k.answer.empty();
        // Queued twice, because the serial and platform queries below each send a request of their
        // own.
        gui->next["setDbManager"].push_back(a);
        gui->next["setDbManager"].push_back(a);
        EXPECT_EQ(serial(r), -1);
        EXPECT_EQ(platform(r), -1);
        // Each case has a different line, so a trace left by an earlier one cannot satisfy this
        // check.
        EXPECT_TRUE(traced(k.line));
        EXPECT_STREQ(r->serial, "OLD");
        EXPECT_EQ(r->platform, nullptr);
    }
}

} // namespace
