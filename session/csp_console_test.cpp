// The operator view of the session processor: console transcripts through
// the debug console, statistics read back from the tree, message tracing.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "foundation/sys/zo_time.h"
#include "mechs/debug_console.h"
#include "mechs/response_capture.h"
#include "session/csp_mem_test_support.h"
#include "session/csp_operator.h"

using namespace csptest;

namespace {

// Number of sleeps the code under test asked for since the fixture was built.
int pauses = 0;
void countPause(uint32_t)
{
    pauses++;
}

// A processor with the local services sinkA (served by a) and DeviceBroker (served by b), one
// proxy service, the console module and one bound link. That link has no location, so reports show
// it as "-undefined-" and its sessions with the destination "-".
class CspConsole : public MemLink {
protected:
    CspConsole()
    {
        // Sleeps are counted instead of taken, so the paced reports finish at once and their
        // pauses can be checked.
        zoSleepSetFunc(countPause);
        pauses = 0;
        cspAddLocalService(csp, "sinkA", CSP_BIND_PLAIN, SinkService::construct, &a, nullptr,
                           nullptr, nullptr);
        cspAddLocalService(csp, "DeviceBroker", CSP_BIND_PLAIN, SinkService::construct, &b,
                           nullptr, nullptr, nullptr);
        cspAddProxyService(csp, "deviceDirectiveMgr", "DDH");
        EXPECT_EQ(cspSetupDebugCommands(csp), 0);
        table = zoDebugConsoleGetCmdTable();
        link = bind();
    }
    ~CspConsole() override
    {
        // The processor goes first, in this destructor, because a, b and extra are members of this
        // class and are destroyed before the base class destructor runs, while services and links
        // still refer to them.
        cspDestruct(csp);
        csp = nullptr;
        zoSleepSetFunc(nullptr);
    }

    // Runs a console line; the pieces it printed.
    std::vector<std::string> run(const std::string &line, int *result = nullptr)
    {
        const int r = out.run(table, line);
        if (result != nullptr) {
            *result = r;
        }
        // One element for each piece of output, which is why the tests can compare the number of
        // elements with the number of report lines.
        return out.pieces;
    }

    // A second scripted stack; it outlives the processor.
    uint32_t bindExtra(CspLocation *loc)
    {
        // Builds a plug pair: the scripted stack keeps this end, and the processor gets the peer
        // as the lower plug of the new transport. The owner callback is attached before the
        // hand-over, so a later disconnect shows up in ownerCauses.
        NetPlug *own = netPlugConstruct(&extra, 0, NETPLUG_ROLE_UPPER);
        extra.attach(own);
        netPlugAttachCallbacks(own->peer, this, nullptr, nullptr, onOwnerDisconnect, nullptr,
                               nullptr);
        // No connect exchange is scripted for this stack, so the pair is put into the data state
        // by hand.
        netPlugForceState(own, NETPLUG_STATE_DATA);
        return cspAddTransport(csp, loc, 0, own->peer);
    }
    int injectExtra(const std::string &m)
    {
        PlugBuff buf = kvxtest::heapBuff(m);
        const int r = netPlugSendData(extra.ep, &buf);
        // The descriptor stays with the caller, so it is released whatever the send returned.
        netPlugReleaseBuff(&buf);
        return r;
    }

    SinkService a;
    SinkService b;
    ZoCmdTable *table = nullptr;
    ResponseCapture out;
    kvxtest::ScriptedPlug extra;
};

TEST_F(CspConsole, SecondSetUpIsRefused)
{
    // The constructor has already added the module, so a second attempt under the same name must
    // fail.
    EXPECT_EQ(cspSetupDebugCommands(csp), -1);
}

TEST_F(CspConsole, TraceAllAdminReachesNewAndExistingSessionsWithinATick)
{
    // Opened before the mask changes, so this session starts with the old mask of 0.
    open(10, "sinkA", "first");
    CspSession *old = sessionByPeer(10);
    EXPECT_EQ(run("set session trace all admin"),
              std::vector<std::string>{"OK, all services are tracing at 0xc\n"});
    open(11, "DeviceBroker", "first");
    // A new session takes over the mask of its service when it is created.
    EXPECT_EQ(sessionByPeer(11)->traceFlags, 0x0Cu);
    // A session that already exists still has its old mask right after the command; it picks the
    // new one up at a later timer tick.
    EXPECT_EQ(old->traceFlags, 0u);
    // Five seconds are enough for the tick that copies the service's mask into open sessions.
    advance(5000000);
    EXPECT_EQ(old->traceFlags, 0x0Cu);
    std::vector<std::string> services = run("get session services");
    // The services come out of a hash table in no promised order, so both sides are compared
    // sorted.
    std::sort(services.begin(), services.end());
    EXPECT_EQ(services,
              (std::vector<std::string>{" Proxy:    deviceDirectiveMgr -->> DDH c\n",
                                        " Service: DeviceBroker c \n", " Service: sinkA c \n"}));
    // "get session trace" shows the same list.
    std::vector<std::string> masks = run("get session trace");
    std::sort(masks.begin(), masks.end());
    EXPECT_EQ(masks, services);
}

TEST_F(CspConsole, TraceMaskWordsAndNumbers)
{
    struct Case {
        const char *mask;
        int result;
        uint8_t flags;
        const char *answer;
    };
    // The cases run in order on the same service. "setuptransfer" is 0x08 | 0x10 = 0x18, and
    // decimal 19 equals 0x13. The two refused words expect 0x13 again, since a refusal must leave
    // the mask of the case before it in place.
    const Case cases[] = {
        {"admin", 0, 0x0C, nullptr},
        {"header", 0, 0x02, nullptr},
        {"data+flow", 0, 0x07, nullptr},
        {"setuptransfer", 0, 0x18, nullptr},
        {"0x13", 0, 0x13, nullptr},
        {"19", 0, 0x13, nullptr},
        {"zz", -1, 0x13, "Trace mask value expected\n"},
        {"0xzz", -1, 0x13, "Trace mask value expected\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        int r = 0;
        const std::vector<std::string> pieces =
            run(std::string("set session trace DeviceBroker ") + c.mask, &r);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(cspLookupService(csp, "DeviceBroker")->traceFlags, c.flags);
        if (c.answer != nullptr) {
            ASSERT_FALSE(pieces.empty());
            EXPECT_EQ(pieces[0], c.answer);
        } else {
            // Setting the mask of a single service is silent on success; an acknowledgement is
            // printed for "all".
            EXPECT_TRUE(pieces.empty());
        }
    }
}

TEST_F(CspConsole, TraceRefusals)
{
    struct Case {
        const char *line;
        const char *answer;
    };
    // The last two lines miss the argument count on either side: without a mask argc is 3, with
    // two masks it is 5. The count is tested before the name, so even "all" is refused.
    const Case cases[] = {
        {"set session trace nosuch 1", "Cannot find service 'nosuch'\n"},
        {"set session trace all", "Four arguments expected 'session trace <servicename> "
                                  "<debugmask>\n"},
        {"set session trace all 1 2",
         "Four arguments expected 'session trace <servicename> <debugmask>\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        int r = 0;
        const std::vector<std::string> pieces = run(c.line, &r);
        ASSERT_FALSE(pieces.empty());
        EXPECT_EQ(pieces[0], c.answer);
        EXPECT_EQ(r, -1);
    }
    // A name at a known location reaches the routing record.
    cspAddLocation(csp, "DDH");
    // Starts at -1 so that the check below passes only if the command really reported success.
    int r = -1;
    run("set session trace x@DDH 4", &r);
    EXPECT_EQ(r, 0);
    // There is no service x, so the mask lands in the processor's routing record.
    EXPECT_EQ(csp->routing.traceFlags, 4u);
}

TEST_F(CspConsole, ListPrintsEverySessionOrThoseOfOneServiceThenTheCount)
{
    const uint32_t ida = open(10, "sinkA", "first");
    const uint32_t idb = open(11, "DeviceBroker", "first");
    // The initiate with its first command is what makes imsgs 1. The other counters are 0 because
    // nothing was sent back, and the destination is "-" because the link was bound without a
    // location.
    const std::regex line(
        "session [0-9a-f]{16} +(\\S+) state:(\\d) ([0-9a-f]{8}):([0-9a-f]{8}) imsgs:1 idepth:0 "
        "idog:0 okSendUp:1, omsgs:0 odepth:0 odog:0 \n\t   fc:0 peerexp:0   reliefneeded:0 "
        "backlog:no delaydisc:0 dest: -\n");
    std::vector<std::string> pieces = run("get session list");
    // Two sessions and the count line, in the order in which the sessions were opened.
    ASSERT_EQ(pieces.size(), 3u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(pieces[0], m, line)) << pieces[0];
    EXPECT_EQ(m[1], "sinkA");
    EXPECT_EQ(std::stoul(m[3], nullptr, 16), ida);
    // The ids are printed in hexadecimal, so peer 10 appears as 0000000a and has to be parsed in
    // base 16.
    EXPECT_EQ(std::stoul(m[4], nullptr, 16), 10u);
    ASSERT_TRUE(std::regex_match(pieces[1], m, line)) << pieces[1];
    EXPECT_EQ(m[1], "DeviceBroker");
    EXPECT_EQ(std::stoul(m[3], nullptr, 16), idb);
    EXPECT_EQ(pieces[2], "  2 sessions\n");
    // One pause for each session line; the count is printed outside the paced report and adds
    // none.
    EXPECT_EQ(pauses, 2);

    pieces = run("get session list DeviceBroker");
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_NE(pieces[0].find(" DeviceBroker state:"), std::string::npos);
    EXPECT_EQ(pieces[1], "  1 sessions\n");

    // Two words after "list" match no session, yet the count line is still printed.
    EXPECT_EQ(run("get session list sinkA extra"), std::vector<std::string>{"  0 sessions\n"});
}

TEST_F(CspConsole, ListPausesAtMostOneSecondInAll)
{
    // More sessions than the pause budget covers, so that the cap is reached.
    for (uint32_t peer = 1; peer <= 150; peer++) {
        open(peer, "sinkA", "x");
    }
    const std::vector<std::string> pieces = run("get session list");
    EXPECT_EQ(pieces.size(), 151u);
    EXPECT_EQ(pieces.back(), "  150 sessions\n");
    // 150 session lines at 10000 microseconds would take 1500000; the cap of 1000000 stops the
    // pauses after 100, and the last 50 lines follow without one.
    EXPECT_EQ(pauses, 100);
}

TEST_F(CspConsole, LinksLocationsAndKilllink)
{
    CspLocation *ddh = cspAddLocation(csp, "DDH");
    const uint32_t ddhLink = bindExtra(ddh);
    ASSERT_NE(ddhLink, 0u);

    const std::vector<std::string> links = run("get session links");
    ASSERT_EQ(links.size(), 2u);
    char expected[128];
    snprintf(expected, sizeof(expected), "   LINK -undefined- Handle:%08x Lplug:0x", link);
    // A match at position 0 makes this a prefix test. The rest of the line starts with a plug
    // address that the test does not know beforehand.
    EXPECT_EQ(links[0].rfind(expected, 0), 0u) << links[0];
    snprintf(expected, sizeof(expected), "   LINK DDH Handle:%08x Lplug:0x", ddhLink);
    EXPECT_EQ(links[1].rfind(expected, 0), 0u) << links[1];
    // Checks the columns after the address: the plug counts as connected, the watchdog is at 0,
    // and the timeout equals CSP_BASE_PERIOD, 20000000.
    EXPECT_TRUE(std::regex_match(
        links[1], std::regex(".*Lplug:0x[0-9a-f]{16} everconnected:1 dog:0 timeout:20000000\n")));

    char located[64];
    snprintf(located, sizeof(located), " Location 'DDH', link:0x%x\n", ddhLink);
    EXPECT_EQ(run("get session locations"), std::vector<std::string>{located});

    struct Case {
        std::string line;
        int result;
        const char *answer;
    };
    char listed[16];
    // The handle exactly as "links" prints it, eight digits without 0x, because operators copy it
    // from there.
    snprintf(listed, sizeof(listed), "%08x", ddhLink);
    // The order matters: the fourth case tears the link down, so the same line in the fifth finds
    // no such handle any more. The first case has no argument at all and gets the same answer as
    // an unreadable one.
    const Case cases[] = {
        {"exec session killlink", -1, "Cannot parse link handle id\n"},
        {"exec session killlink 12zz", -1, "Cannot parse link handle id\n"},
        {"exec session killlink 0xfff0", -1, "No such transport handle\n"},
        {std::string("exec session killlink ") + listed, 0,
         "Data Link disconnected due to debug console request\n"},
        {std::string("exec session killlink ") + listed, -1, "No such transport handle\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        int r = 0;
        const std::vector<std::string> pieces = run(c.line, &r);
        ASSERT_FALSE(pieces.empty());
        EXPECT_EQ(pieces[0], c.answer);
        EXPECT_EQ(r, c.result);
    }
    // The owner was told once, with CSP_CAUSE_NORMAL (1); the refused attempts reached nobody.
    EXPECT_EQ(ownerCauses, std::vector<int>{1});
    EXPECT_EQ(extra.lastCause, 1);
    // The other link is untouched.
    EXPECT_NE(cspTransportLookup(csp, link), nullptr);
    // DDH is no longer listed once its one link has been torn down.
    EXPECT_TRUE(run("get session locations").empty());
}

TEST_F(CspConsole, SwitchesAreTheProcessorsOwn)
{
    struct Case {
        const char *name;
        uint32_t Csp::*field;
    };
    // Pairs each console name with the processor field it must change. They are not always alike:
    // tracehandle stands for traceLinkHandle.
    const Case cases[] = {{"heartbeat", &Csp::heartbeat},
                          {"connecttrace", &Csp::connecttrace},
                          {"uselinkflow", &Csp::uselinkflow},
                          {"tracehandle", &Csp::traceLinkHandle},
                          {"fatalerror", &Csp::fatalerror}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int r = -1;
        run(std::string("set session ") + c.name + " 0x123", &r);
        EXPECT_EQ(r, 0);
        // Reading the field directly proves that the console works on the processor's own variable
        // and not on a copy.
        EXPECT_EQ(csp->*c.field, 0x123u);
        const std::vector<std::string> got = run(std::string("get session ") + c.name);
        ASSERT_EQ(got.size(), 1u);
        // The console shows the value in decimal and hexadecimal; 0x123 is 1 * 256 + 2 * 16 + 3 =
        // 291.
        EXPECT_NE(got[0].find("== 291,0x123"), std::string::npos) << got[0];
    }
}

// ---- statistics ----

uint32_t statValue(const char *path)
{
    ZoStatNode *node = zoStatisticFindNode(zoStatisticsGetRoot(), path);
    if (node == nullptr || node->statistic == nullptr) {
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and the caller goes on with 0xFFFFFFFF, which none of the expected counts
        // equals.
        ADD_FAILURE() << "no statistic " << path;
        return 0xFFFFFFFF;
    }
    return zoStatisticGetValue(node->statistic, 0);
}

// Has one echo service but neither a link nor defined statistics, so each test chooses what
// happens before the counters are attached.
class CspStatistics : public MemLink {
protected:
    CspStatistics()
    {
        cspAddLocalService(csp, "echo", CSP_BIND_PLAIN, EchoService::construct, &echo, nullptr,
                           nullptr, nullptr);
    }
    ~CspStatistics() override
    {
        // Destroyed here because echo is a member of this class and would be gone before the base
        // class destructor runs.
        cspDestruct(csp);
        csp = nullptr;
    }
    EchoService echo;
};

TEST_F(CspStatistics, NamesKindsAndHelpTexts)
{
    ASSERT_EQ(cspDefineStatistics(csp), 0);
    struct Case {
        const char *name;
        uint32_t kind;
    };
    // Listed in the order of the tree's children, since the loop below compares by position. There
    // are 21 entries for the 19 counts in CspCounters: the input and output failed sessions each
    // bring a rate of their own.
    const Case cases[] = {
        {"linkcount", zoStatCounter},        {"linkhist", zoStatCounter},
        {"lastconnect", zoStatTimestamp},    {"lastdisc", zoStatTimestamp},
        {"failedlinks", zoStatCounter},      {"outputfailedsessions", zoStatCounter},
        {"outputfailsessionrate", zoStatRate}, {"inputfailedsessions", zoStatCounter},
        {"inputfailsessionrate", zoStatRate}, {"sessiontotal", zoStatCounter},
        {"sessionsCount", zoStatCounter},    {"sessionrate", zoStatRate},
        {"slowsessions", zoStatCounter},     {"omsgrate", zoStatRate},
        {"imsgrate", zoStatRate},            {"octlmsgrate", zoStatRate},
        {"ictlmsgrate", zoStatRate},         {"inheartbeatrate", zoStatRate},
        {"outheartbeat", zoStatRate},        {"errormsgs", zoStatCounter},
        {"droppedmsgrate", zoStatRate},
    };
    ZoStatNode *links = zoStatisticFindNode(zoStatisticsGetRoot(), "io.session.links");
    ASSERT_NE(links, nullptr);
    size_t i = 0;
    for (ZoChain *l = links->children.next; l != &links->children; l = l->next, i++) {
        const auto *node = static_cast<const ZoStatNode *>(l->payload);
        // Stops before reading past the table if the tree has more children than expected; the
        // comparison after the loop catches too few.
        ASSERT_LT(i, std::size(cases));
        EXPECT_STREQ(node->name, cases[i].name);
        EXPECT_EQ(node->statistic->tag.load(), cases[i].kind) << node->name;
    }
    EXPECT_EQ(i, std::size(cases));
    const std::pair<const char *, const char *> helps[] = {
        {"io.session.links.linkcount", "Current number of connected or connecting tcp connections\n"},
        {"io.session.links.linkhist",
         "Total of incoming or outgoing connections including those that have disconnected\n"},
        {"io.session.links.lastdisc",
         "Time of last tcp disconnect for internally or externally originated connections\n"},
        {"io.session.links.failedlinks",
         "Number of connections that never reached the connected state\n"},
        {"io.session.links.inputfailedsessions", "Number of 'cannot initiate session'\n"},
    };
    for (const auto &[path, help] : helps) {
        ZoStatNode *node = zoStatisticFindNode(zoStatisticsGetRoot(), path);
        ASSERT_NE(node, nullptr) << path;
        // The help texts are compared whole, with the newline at their end.
        EXPECT_STREQ(node->help, help);
    }
    // The echo service was added before the statistics were defined, so this shows that defining
    // them also attaches the services already registered.
    for (const char *name : {"sessions", "inmsgs", "inmsgrate", "outmsgs", "outmsgrate"}) {
        EXPECT_NE(zoStatisticFindNode(zoStatisticsGetRoot(),
                                      (std::string("io.session.services.echo.") + name).c_str()),
                  nullptr)
            << name;
    }
    // One processor's statistics at a time; a second one counts only its
    // own tally.
    Csp *other = cspConstruct(sched, nullptr);
    EXPECT_EQ(cspDefineStatistics(other), -1);
    // Defining the statistics twice for the same processor is refused as well.
    EXPECT_EQ(cspDefineStatistics(csp), -1);
    cspDestruct(other);
    // Destroying the refused processor must leave the tree of the first one alone, as its own
    // group was never attached.
    EXPECT_NE(zoStatisticFindNode(zoStatisticsGetRoot(), "io.session.links.linkcount"), nullptr);
}

TEST_F(CspStatistics, ScriptedRunIsCountedWhileAttached)
{
    // Before the statistics exist the layer counts only its own tally.
    link = bind();
    ASSERT_EQ(cspDefineStatistics(csp), 0);
    // The link was bound before the statistics existed, so this 1 comes from the layer's own
    // tally, carried over on attaching.
    EXPECT_EQ(statValue("io.session.links.linkcount"), 1u);
    EXPECT_EQ(statValue("io.session.links.linkhist"), 1u);
    EXPECT_NE(statValue("io.session.links.lastconnect"), 0u);
    // The initiate carries "hello" as its first command, which the service echoes like the two
    // data messages after it.
    const uint32_t id = open(10, "echo", "hello");
    inject(data(10, id, "one"));
    inject(data(10, id, "two"));
    inject(be32(0x01000000));                 // heartbeat
    inject(ids(0x05000002, 10, id));          // XOFF
    inject(ids(0x05000001, 10, id));          // XON
    inject(initiate(11, "nosuch"));           // refused with a diagnostic
    // The peer's own diagnostic. The closing NUL is added by hand because joining strings drops
    // the terminator of a literal.
    inject(be32(0x08000000) + be32(0) + "peer says no" + std::string(1, '\0'));
    inject(disconnect(10, id, 1));
    // Added after the statistics were defined, to show that a new service gets its counters at
    // once.
    cspAddLocalService(csp, "late", CSP_BIND_PLAIN, EchoService::construct, &echo, nullptr,
                       nullptr, nullptr);

    struct Case {
        const char *path;
        uint32_t value;
    };
    // The session is closed by now, so sessionsCount is back at 0 while sessiontotal stays at 1.
    // The link counts 4 incoming messages but echo only 3 ("hello", "one", "two"), because the
    // refused initiate never belonged to a service. The heartbeat has its own rates and is not
    // among the 3 control messages.
    const Case cases[] = {
        {"io.session.links.linkcount", 1},
        {"io.session.links.sessiontotal", 1},
        {"io.session.links.sessionsCount", 0},
        {"io.session.links.sessionrate", 1},
        {"io.session.links.inputfailedsessions", 1},
        {"io.session.links.inputfailsessionrate", 1},
        {"io.session.links.outputfailedsessions", 0},
        {"io.session.links.imsgrate", 4},        // two initiates, two data
        {"io.session.links.omsgrate", 3},        // the echoes
        {"io.session.links.ictlmsgrate", 3},     // XOFF, XON, disconnect
        {"io.session.links.inheartbeatrate", 1},
        {"io.session.links.outheartbeat", 1},
        {"io.session.links.errormsgs", 2},       // one sent, one received
        {"io.session.links.failedlinks", 0},
        {"io.session.links.slowsessions", 0},
        {"io.session.links.droppedmsgrate", 0},
        {"io.session.services.echo.sessions", 0},
        {"io.session.services.echo.inmsgs", 3},
        {"io.session.services.echo.inmsgrate", 3},
        {"io.session.services.echo.outmsgs", 3},
        {"io.session.services.echo.outmsgrate", 3},
        {"io.session.services.late.sessions", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(statValue(c.path), c.value) << c.path;
    }
    // Cause 6 is CSP_CAUSE_LOWER_GONE: the stack below the link reports that it has gone.
    netPlugDisconnect(lower.ep, 6);
    EXPECT_EQ(statValue("io.session.links.linkcount"), 0u);
    EXPECT_NE(statValue("io.session.links.lastdisc"), 0u);
    // Deleting a service takes its statistics away.
    cspDeleteLocalService(csp, "late");
    EXPECT_EQ(zoStatisticFindNode(zoStatisticsGetRoot(), "io.session.services.late"), nullptr);
}

// ---- message tracing ----

struct TraceLine {
    uint32_t flags;
    std::string name;
    std::string text;
    uint8_t mark;
};
// Global because the hook is a plain function; a test clears it before the part it wants to check.
std::vector<TraceLine> traced;
void recordTrace(void *, uint32_t flags, const char *name, const char *text, const PlugBuff *buf)
{
    // Name and text are copied into strings, so the record does not depend on the hook's pointers
    // after the call. 0xFF stands for a call without a buffer and cannot be mistaken for the
    // expected mark 0x03.
    traced.push_back({flags, name, text, buf != nullptr ? buf->trace : uint8_t{0xFF}});
}

TEST_F(CspConsole, TraceHookSeesOnlyTheTransportOfTheTraceHandle)
{
    EXPECT_EQ(cspSetPacketTraceHook(csp, recordTrace, nullptr), csp);
    traced.clear();
    // A second transport with a session of its own.
    const uint32_t other = bindExtra(nullptr);
    ASSERT_NE(other, 0u);

    // 0x13 is data (0x03) plus transfer (0x10). It is set before the sessions are opened, so they
    // start with it and no timer tick is needed.
    run("set session trace all 0x13");
    // The call returns the previous setting, here 0. The bits added on top are transport mask
    // bits; the link is expected to match in spite of them.
    EXPECT_EQ(cspSetPacketTraceLinkHandle(csp, link | 0x13000000), 0u);
    // This session of sinkA lives on the second transport. It has the same trace mask as the
    // other, so the trace handle alone keeps its messages out of the record.
    injectExtra(initiate(20, "sinkA", "elsewhere"));
    const uint32_t id = open(10, "DeviceBroker", "first");
    inject(data(10, id, "in"));
    ASSERT_EQ(upperSend(b, "out"), NETPLUG_SEND_OK);
    ASSERT_EQ(upperSend(a, "not traced"), NETPLUG_SEND_OK);

    char ids[32];
    // Own id and peer id as the trace prints them, in hexadecimal: peer 10 reads a.
    snprintf(ids, sizeof(ids), "%x:%x", id, 10u);
    // The number after msgs is what the session had carried before the message: 0 for the
    // initiate, 1 for the data and 2 for the reply.
    const std::vector<std::string> texts = {
        std::string("msg-in init DeviceBroker ") + ids + " msgs:0\n",
        std::string("msg-in DeviceBroker ") + ids + " msgs:1\n",
        std::string("msg-out DeviceBroker ") + ids + " msgs:2\n",
    };
    ASSERT_EQ(traced.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        EXPECT_EQ(traced[i].text, texts[i]);
        EXPECT_EQ(traced[i].flags, 0x13u);
        EXPECT_EQ(traced[i].name, "DeviceBroker");
        // Marked for the plug layer with the session's data bits.
        EXPECT_EQ(traced[i].mark, 0x03u);
    }
    // Without the transport restriction the other session is traced too.
    traced.clear();
    // A handle of 0 lifts the restriction, and the return value is the setting made above, mask
    // bits included.
    EXPECT_EQ(cspSetPacketTraceLinkHandle(csp, 0), link | 0x13000000);
    ASSERT_EQ(upperSend(a, "again"), NETPLUG_SEND_OK);
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0].name, "sinkA");
    // Flow and set-up bits alone trace no messages.
    traced.clear();
    run("set session trace all 0x0c");
    // The sessions are already open, so the new mask 0x0c reaches them at a tick; without the wait
    // they would still trace with 0x13.
    advance(5000000);
    ASSERT_EQ(upperSend(b, "quiet"), NETPLUG_SEND_OK);
    EXPECT_TRUE(traced.empty());
}

TEST_F(CspConsole, DefaultTraceHookAndConnectionReportLog)
{
    TraceCapture trace;
    // Sets the session layer's trace level for this test, so that the report and the messages get
    // as far as the capture.
    LevelScope loud{sessionLinkSupport_level, 1};
    cspAddLocation(csp, "DDH");
    cspConnectionReport(csp);
    // The report writes "-noname-" for a link without a location, where the console's link list
    // writes "-undefined-".
    EXPECT_TRUE(trace.contains("csp-xport -noname- \n"));
    run("set session trace DeviceBroker data");
    // Opened after the mask was set, so the session traces from its first message.
    open(10, "DeviceBroker", "first");
    // No hook was installed in this test, so the message goes to the log, with the session's name
    // in front of the trace text.
    EXPECT_TRUE(trace.contains("CSP-MSG DeviceBroker msg-in init DeviceBroker"));
}

} // namespace
