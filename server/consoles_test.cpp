// The consoles on a connection manager at a kernel-chosen port, spoken to by
// raw-socket clients that frame from the wire definition: a 4-byte
// big-endian length, then the message; a console answers each line with its
// output pieces and then the prompt, one frame each.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/base/in_child.h"

#include "mechs/debug_console.h"
#include "server/cmd_plug.h"
#include "server/conn_mgr_test_support.h"
#include "server/consoles.h"

namespace {

using cmtest::RawConn;
using cmtest::ScriptedCallback;
using cmtest::World;
using csptest::be32;
using csptest::rd32;

constexpr uint32_t kHost2 = 0x7f000002;

struct ConsoleWorld : World {
    ConsoleWorld()
    {
        zoDebugConsoleConstruct();
        EXPECT_EQ(configureDebugConnection(mgr), 0);
        EXPECT_EQ(configureUtilConsoleConnection(mgr), 0);
    }
    // Sends a line and collects frames up to and including the prompt.
    std::vector<std::string> ask(RawConn *c, const std::string &line, const std::string &prompt)
    {
        c->sendFrame(line);
        std::vector<std::string> got;
        EXPECT_TRUE(runUntil([&] {
            while (!c->frames.empty()) {
                got.push_back(c->frames.front());
                c->frames.pop_front();
                if (got.back() == prompt) {
                    return true;
                }
            }
            return c->closed;
        })) << line;
        return got;
    }
    RawConn *console(uint32_t pet, uint32_t source = INADDR_LOOPBACK)
    {
        RawConn *c = client(source);
        c->sendPet(pet);
        return c;
    }
};

TEST(TcpConsole, HelpComesInPiecesThenThePrompt)
{
    ConsoleWorld w;
    RawConn *c = w.console(PET_DEBUG_CONSOLE);
    auto got = w.ask(c, "help", "debug>");
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.back(), "debug>");
    std::string all;
    for (const auto &piece : got) {
        all += piece;
    }
    for (const char *word : {"include", "setprompt", "set", "get", "exec", "quit"}) {
        EXPECT_NE(all.find(word), std::string::npos) << word;
    }
}

TEST(TcpConsole, SetPromptActsOnItsOwnConsoleOnly)
{
    ConsoleWorld w;
    RawConn *a = w.console(PET_DEBUG_CONSOLE);
    RawConn *b = w.console(PET_DEBUG_CONSOLE);
    struct Case {
        RawConn *who;
        const char *line;
        const char *prompt;
    } cases[] = {
        {a, "setprompt x", "x"},      // one argument: the new prompt of a
        {b, "echo hi", "debug>"},     // b keeps its own
        {a, "setprompt a b", "x"},    // two arguments: nothing changes
        {a, "  ", "x"},               // a line without words still gets the prompt
        {b, "setprompt", "debug>"},   // no argument: nothing changes
        {a, "echo after", "x"},
    };
    for (const Case &k : cases) {
        auto got = w.ask(k.who, k.line, k.prompt);
        ASSERT_FALSE(got.empty()) << k.line;
        EXPECT_EQ(got.back(), k.prompt) << k.line;
    }
}

TEST(TcpConsole, UtilityConsoleAndLocalOnly)
{
    ConsoleWorld w;
    RawConn *u = w.console(PET_UTIL_CONSOLE);
    auto got = w.ask(u, "help", "util>");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "util>");
    // The utility table has no "set".
    got = w.ask(u, "set x y", "util>");
    EXPECT_EQ(got.back(), "util>");

    for (uint32_t pet : {PET_DEBUG_CONSOLE, PET_UTIL_CONSOLE}) {
        RawConn *far = w.console(pet, kHost2);
        far->sendFrame("help");
        EXPECT_TRUE(w.runUntil([&] { return far->closed; })) << std::hex << pet;
        EXPECT_TRUE(far->frames.empty());
    }
}

TEST(TcpConsole, PeerHangingUpFreesTheConsole)
{
    ConsoleWorld w;
    const uint32_t before = netPlugLiveCount();
    RawConn *c = w.console(PET_DEBUG_CONSOLE);
    w.ask(c, "echo x", "debug>");
    EXPECT_GT(netPlugLiveCount(), before);
    c->close();
    EXPECT_TRUE(w.runUntil([&] { return netPlugLiveCount() == before; }));
}

// ---- debugCmdService over a session-layer transport ----

constexpr uint32_t kTransportPet = 0x84000901;

struct ServiceWorld : ConsoleWorld {
    explicit ServiceWorld(const char *location)
    {
        cb.location = location;
        registerPet(kTransportPet, PET_FLAG_ENABLED, &cb);
        EXPECT_EQ(configureDebugCmdService(csp), 0);
    }
    // A transport from source that opens a session to the service and sends
    // one line. The messages the peer got that are not heartbeats.
    std::vector<std::string> open(uint32_t source, const std::string &line)
    {
        RawConn *c = console(kTransportPet, source);
        // The line rides in the initiate: the session layer answers an
        // initiate only with the service's first data.
        c->sendFrame(csptest::initiate(5, "debugCmdService", line));
        std::vector<std::string> got;
        runUntil([&] {
            while (!c->frames.empty()) {
                std::string m = c->frames.front();
                c->frames.pop_front();
                const uint32_t op = csptest::opcodeOf(m);
                if (m.size() == 4 && (op == 1 || op == 2)) {
                    continue;
                }
                got.push_back(m);
                if (op == 6 && m.size() >= 12 && m.substr(12) == "debug>") {
                    return true;
                }
                if (op == 7 || op == 8) {
                    return true;
                }
            }
            return c->closed;
        });
        return got;
    }
    ScriptedCallback cb;
};

bool gotPrompt(const std::vector<std::string> &got)
{
    for (const auto &m : got) {
        if (csptest::opcodeOf(m) == 6 && m.size() > 12 && m.substr(12) == "debug>") {
            return true;
        }
    }
    return false;
}

TEST(DebugCmdService, LocalTransportGetsAConsole)
{
    ServiceWorld w("deviceX");
    auto got = w.open(INADDR_LOOPBACK, "echo hello");
    EXPECT_TRUE(gotPrompt(got));
    bool echoed = false;
    for (const auto &m : got) {
        echoed = echoed || (m.size() > 12 && m.substr(12).find("hello") != std::string::npos);
    }
    EXPECT_TRUE(echoed);
    // Once per processor.
    EXPECT_EQ(configureDebugCmdService(w.csp), 0);
}

TEST(DebugCmdService, RemoteOrRelayedTransportsAreRefused)
{
    struct Case {
        const char *location;
        uint32_t source;
    } cases[] = {{"deviceX", kHost2}, {CONSOLE_RELAY_LOCATION, INADDR_LOOPBACK}};
    for (const Case &k : cases) {
        ServiceWorld w(k.location);
        auto got = w.open(k.source, "echo hello");
        EXPECT_FALSE(gotPrompt(got)) << k.location;
        bool refused = false;
        for (const auto &m : got) {
            refused = refused || csptest::opcodeOf(m) == 7 || csptest::opcodeOf(m) == 8;
        }
        EXPECT_TRUE(refused) << k.location;
    }
}

} // namespace

namespace {

// "--console" on standard input and output, in a child whose descriptors 0
// and 1 are pipes of the test.
TEST(StdinConsole, OptionBuildsAConsoleOnlyWhenAsked)
{
    int built = 7;
    char name[] = "server";
    char *none[] = {name, nullptr};
    EXPECT_EQ(zoDebugConsoleOption(&built, nullptr, 1, none), 0);
    EXPECT_EQ(built, 0);

    const int failed = inChild([] {
        ChildChecks checks;
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0 || dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) {
            return 90;
        }
        close(in[0]);
        close(out[1]);
        zoDebugConsoleConstruct();
        csptest::Net net;
        char arg0[] = "server", arg1[] = "--console";
        char *argv[] = {arg0, arg1, nullptr};
        int made = 0;
        checks.check(zoDebugConsoleOption(&made, net.sched, 2, argv) == 0, "option result");
        checks.check(made == 1, "built flag");
        checks.check(write(in[1], "echo hi", 7) == 7, "write");
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        std::string got;
        net.runUntil([&] {
            char buf[256];
            ssize_t n;
            while ((n = read(out[0], buf, sizeof(buf))) > 0) {
                got.append(buf, static_cast<size_t>(n));
            }
            return got.find("debug>") != std::string::npos;
        });
        checks.check(got == "echo hi \ndebug>", "answer");
        close(in[1]);
        return checks.failed;
    });
    EXPECT_EQ(failed, 0);
}

} // namespace
