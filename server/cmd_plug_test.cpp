// The command plug between a scripted transport below and a scripted owner
// above; the console plug on a pipe pair.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mechs/cmd_table.h"
#include "net/net_plug_service.h"
#include "net/net_test_util.h"
#include "server/cmd_plug.h"
#include "session/csp_test_support.h"

namespace {

using kvxtest::ScriptedPlug;

uint32_t lowerServiceId()
{
    static uint32_t id = netPlugServiceRegister("cmdPlugTestLower", 0, nullptr);
    return id;
}

// A transport in data state with a command plug on it, the plug's owner on
// top and a table of its own.
struct CmdStack {
    CmdStack()
    {
        table = zoCmdTableConstruct("cmdPlugTest");
        zoCmdTableAddCmd(table, "drop", "", dropCommand, this);
        NetPlug *own = netPlugConstruct(&transport, lowerServiceId(), NETPLUG_ROLE_UPPER);
        transport.attach(own);
        netPlugForceState(own, NETPLUG_STATE_DATA);
        netPlugForceState(own->peer, NETPLUG_STATE_DATA);
        top = cmdPlugConstruct(own->peer);
        owner.attach(top);
        netPlugForceState(top, NETPLUG_STATE_DATA);
        netPlugForceState(top->peer, NETPLUG_STATE_DATA);
        EXPECT_EQ(cmdPlugConfigureCmdTable(top, table, "p>"), 0);
    }
    ~CmdStack()
    {
        if (transport.ep != nullptr) {
            netPlugDisconnect(transport.ep, 1);
        }
        zoCmdTableDestruct(table);
    }
    // The link under the console ends while its command runs, and the
    // command still writes afterwards.
    static int dropCommand(void *user, int, char **, ZoDebugResponse *response)
    {
        auto *self = static_cast<CmdStack *>(user);
        netPlugDisconnect(self->transport.ep, 6);
        self->transport.ep = nullptr;
        zoDebugResponsePrintf(response, "after\n");
        return 0;
    }
    // Sends a unit that fills its block to the end.
    void line(const std::string &text, int expect = NETPLUG_SEND_OK)
    {
        transport.received.clear();
        // (An empty unit still needs a block.)
        PlugBuff b = kvxtest::heapBuff(text, 0, text.empty() ? 1 : 0);
        ASSERT_EQ(b.dataEnd + (text.empty() ? 1 : 0), b.limit);
        EXPECT_EQ(netPlugSendData(transport.ep, &b), expect);
        netPlugReleaseBuff(&b);
    }
    ScriptedPlug transport;
    ScriptedPlug owner;
    ZoCmdTable *table = nullptr;
    NetPlug *top = nullptr;
};

TEST(CmdPlug, EachUnitIsOneLineAnsweredWithThePrompt)
{
    CmdStack s;
    struct Case {
        const char *line;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {"p>"}},
        {"echo hi", {"echo ", "hi ", "\n", "p>"}},
        {"setprompt q", {"q"}},
        {"setprompt a b", {"q"}},
    };
    for (const Case &k : cases) {
        s.line(k.line);
        EXPECT_EQ(s.transport.received, k.pieces) << k.line;
    }
    // Data from the owner passes down unchanged.
    PlugBuff b = kvxtest::heapBuff("raw");
    EXPECT_EQ(netPlugSendData(s.top, &b), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&b);
    EXPECT_EQ(s.transport.received.back(), "raw");
}

TEST(CmdPlug, LinkEndingInsideAHandlerKeepsThePlugUntilItReturns)
{
    CmdStack s;
    const uint32_t before = netPlugLiveCount();
    s.line("drop", NETPLUG_SEND_DISCONNECTED);
    EXPECT_EQ(s.owner.lastCause, 6);
    EXPECT_EQ(s.transport.ep, nullptr);
    EXPECT_LT(netPlugLiveCount(), before);
}

TEST(CmdPlug, OutputAfterAQueuedSendIsDroppedNotFatal)
{
    CmdStack s;
    // The first piece fills the transport: the rest of the command's output
    // is refused below and dropped.
    s.transport.dataResults = {NETPLUG_SEND_QUEUED};
    s.line("echo one");
    EXPECT_EQ(s.transport.received, std::vector<std::string>{"echo "});
    // Flow on again: the next command is answered in full.
    netPlugSetFlow(s.transport.ep, 1);
    s.line("echo two");
    EXPECT_EQ(s.transport.received, (std::vector<std::string>{"echo ", "two ", "\n", "p>"}));
}

// ---- console plug ----

struct Pipes {
    Pipes()
    {
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
    }
    ~Pipes()
    {
        for (int fd : {in[1], out[0]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
};

// The plug starts on standard input: keep its flags as the test found them.
struct StdinFlags {
    StdinFlags() : flags(fcntl(0, F_GETFL)) {}
    ~StdinFlags()
    {
        if (flags >= 0) {
            fcntl(0, F_SETFL, flags);
        }
    }
    int flags;
};

TEST(ConsolePlug, ReadsUpWritesDownHonoursFlowAndEndsWithCause4)
{
    StdinFlags keep;
    csptest::Net net;
    Pipes p;
    NetPlug *top = consolePlugConstruct(net.sched);
    ASSERT_NE(top, nullptr);
    ScriptedPlug owner;
    owner.attach(top);
    ASSERT_EQ(consolePlugConfigureFD(top, 0, p.in[0]), 0);
    ASSERT_EQ(consolePlugConfigureFD(top, 1, p.out[1]), 0);
    ASSERT_EQ(consolePlugConfigurePrompt(top, "c>"), 0);
    ASSERT_EQ(netPlugConnect(top), 1);

    ASSERT_EQ(write(p.in[1], "abc", 3), 3);
    ASSERT_TRUE(net.runUntil([&] { return !owner.received.empty(); }));
    EXPECT_EQ(owner.received[0], "abc");

    // The owner is full: reading stops until it turns flow on.
    owner.dataResult = NETPLUG_SEND_QUEUED;
    ASSERT_EQ(write(p.in[1], "d", 1), 1);
    ASSERT_TRUE(net.runUntil([&] { return owner.received.size() == 2; }));
    owner.dataResult = NETPLUG_SEND_OK;
    ASSERT_EQ(write(p.in[1], "e", 1), 1);
    net.turns(5);
    EXPECT_EQ(owner.received.size(), 2u);
    netPlugSetFlow(top, 1);
    ASSERT_TRUE(net.runUntil([&] { return owner.received.size() == 3; }));
    EXPECT_EQ(owner.received[2], "e");

    PlugBuff b = kvxtest::heapBuff("out");
    EXPECT_EQ(netPlugSendData(top, &b), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&b);
    char got[8] = {};
    EXPECT_EQ(read(p.out[0], got, sizeof(got)), 3);
    EXPECT_STREQ(got, "out");

    close(p.in[1]);
    p.in[1] = -1;
    ASSERT_TRUE(net.runUntil([&] { return owner.disconnects == 1; }));
    EXPECT_EQ(owner.lastCause, NETPLUG_CAUSE_READ_ERROR);
    // The plug closed its own descriptors, never 0-2.
    EXPECT_EQ(fcntl(p.out[1], F_GETFD), -1);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    EXPECT_NE(fcntl(1, F_GETFD), -1);
    p.out[1] = -1;
}

} // namespace
