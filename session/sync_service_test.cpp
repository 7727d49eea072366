/*
 * Plays a raw peer against a server node: the peer sends hand-built frames, pool workers run the
 * registered handlers, and the tests check the pool's figures, what the handlers saw and the
 * frames that come back. The test's thread turns the network loop through net.runUntil, so a test
 * polls for a state there instead of blocking on it. Handlers reach their test through a service
 * struct passed as the user pointer. Those structs live on the test's stack, so a handler must be
 * finished with one before its test returns. The pool figures are not tied to one server, and idle
 * workers carry over from test to test.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "mechs/debug_console.h"
#include "session/sync_test_support.h"

using namespace csptest;
using namespace synctest;

namespace {

// A raw service whose handler holds its worker until released.
struct HoldService {
    // Each worker that wakes takes one credit from released, so release() lets exactly one blocked
    // handler go. With 88 blocked, released goes 0, 1, 0 and 87 keep waiting. cv.wait gives up the
    // mutex meanwhile, which lets other handlers start and the test read the counters.
    static int handle(SyncCmd *, void *user, PlugBuff *, PlugBuff *)
    {
        auto *self = static_cast<HoldService *>(user);
        std::unique_lock<std::mutex> lock(self->m);
        self->started++;
        self->cv.notify_all();
        self->cv.wait(lock, [self] { return self->released > 0 || self->all; });
        if (!self->all) {
            self->released--;
        }
        // Counted before the handler returns, so a test that sees the final served count still
        // needs workersQuiet before it looks at idle workers.
        self->served++;
        return 0;
    }
    void release(int n = 1)
    {
        std::lock_guard<std::mutex> lock(m);
        released += n;
        cv.notify_all();
    }
    void releaseAll()
    {
        std::lock_guard<std::mutex> lock(m);
        all = true;
        cv.notify_all();
    }
    // Takes a member pointer so that one locked read serves every counter polled from a runUntil
    // predicate.
    int get(int HoldService::*field)
    {
        std::lock_guard<std::mutex> lock(m);
        return this->*field;
    }
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    int served = 0;
    int released = 0;
    // Stays true once set: later handlers pass straight through and use up no credits.
    bool all = false;
};

SyncCmdPoolFigures figures()
{
    // Zeroed first, so a figure the call does not fill in reads as 0.
    SyncCmdPoolFigures f{};
    syncCmdPoolFigures(&f);
    return f;
}

class SyncService : public ::testing::Test {
protected:
    SyncService() : server(net, "svc-server")
    {
        peer = std::make_unique<RawPeer>(server.port);
        net.peers.push_back(peer.get());
        // Waits for the accept so that every test starts with an established link. EXPECT is used
        // because ASSERT returns from the function, which a constructor does not allow.
        EXPECT_TRUE(net.runUntil([&] { return !server.accepted.empty(); }));
    }
    ~SyncService() override
    {
        // Handlers may still be using sessions of this server, so they must end before the members
        // are destroyed. net.peers holds plain pointers and is emptied before peer frees its
        // object.
        workersQuiet(net);
        net.peers.clear();
    }
    std::string next()
    {
        std::string m;
        EXPECT_TRUE(net.runUntil([&] { return peer->next(m); }));
        return m;
    }

    // The order matters: server is built on net, and destruction runs backwards through peer,
    // server and net.
    Net net;
    Node server;
    std::unique_ptr<RawPeer> peer;
};

// Fills every thread with a held handler, so that a further session has to queue, then checks both
// ways out of the backlog: the peer disconnecting and a worker coming free.
TEST_F(SyncService, BusyPoolBacklogsTheNextSessionUntilAWorkerEnds)
{
    HoldService hold;
    ASSERT_EQ(syncCmdHandlerRegister(server.csp, 0, "hold", &hold, nullptr, HoldService::handle), 1);
    const int limit = figures().threadLimit;
    ASSERT_EQ(limit, 88);
    // Idle workers of earlier tests are reused first; the pool then starts
    // threads up to its limit.
    for (int i = 0; i < limit; i++) {
        // Uses ids 1000 to 1087, clear of the 2000 and 2001 used for the queued sessions.
        peer->send(initiate(1000 + i, "hold", "req"));
    }
    ASSERT_TRUE(net.runUntil([&] { return hold.get(&HoldService::started) == limit; }, 60));
    EXPECT_EQ(figures().threadCount, limit);
    // One more waits for a thread.
    peer->send(initiate(2000, "hold", "req"));
    // The backlog must be seen at 1 first; otherwise the later wait for 0 could succeed before the
    // session had even been queued.
    ASSERT_TRUE(net.runUntil([&] { return figures().backlogCount == 1; }));
    // Its peer leaving drops it from the backlog; it is never served.
    peer->send(disconnect(2000, 0, 1));
    ASSERT_TRUE(net.runUntil([&] { return figures().backlogCount == 0; }));
    peer->send(initiate(2001, "hold", "req"));
    ASSERT_TRUE(net.runUntil([&] { return figures().backlogCount == 1; }));
    // One credit ends one of the 88 handlers, and its place goes to session 2001. The credit is
    // spent by then, so the new handler blocks too and started stops at 89. Session 2000 adds
    // nothing to that count.
    hold.release();
    ASSERT_TRUE(net.runUntil([&] { return figures().backlogCount == 0; }));
    ASSERT_TRUE(net.runUntil([&] { return hold.get(&HoldService::started) == limit + 1; }));
    EXPECT_LE(figures().threadCount, limit);
    hold.releaseAll();
    ASSERT_TRUE(net.runUntil([&] { return hold.get(&HoldService::served) == limit + 1; }, 60));
    ASSERT_TRUE(workersQuiet(net));
    // A burst leaves at most the idle limit waiting.
    EXPECT_LE(figures().idleCount, 20);
    syncCmdHandlerUnregister("hold");
}

// Thirty lies between the idle limit of 20 and the thread limit of 88: all handlers run at once
// without a backlog, and at least ten workers must go afterwards. Holding them until all have
// started keeps one worker from serving several sessions in turn.
TEST_F(SyncService, ShortCommandsLeaveAtMostTwentyIdleWorkers)
{
    HoldService hold;
    ASSERT_EQ(syncCmdHandlerRegister(server.csp, 0, "burst", &hold, nullptr, HoldService::handle), 1);
    for (int i = 0; i < 30; i++) {
        peer->send(initiate(3000 + i, "burst", "req"));
    }
    ASSERT_TRUE(net.runUntil([&] { return hold.get(&HoldService::started) == 30; }, 30));
    hold.releaseAll();
    ASSERT_TRUE(net.runUntil([&] { return hold.get(&HoldService::served) == 30; }));
    ASSERT_TRUE(workersQuiet(net));
    // One snapshot serves both checks, so the two counts belong to the same moment.
    const SyncCmdPoolFigures f = figures();
    EXPECT_LE(f.idleCount, 20);
    EXPECT_EQ(f.threadCount, f.idleCount);
}

// A raw singleton: the running handler sees a second session as event 4
// and then its input as event 3.
struct SingletonService {
    // Waits for two group events without holding the mutex, then reads from the session the last
    // event named. The mutex is taken only to store results, so the test can poll second while the
    // handler blocks.
    static int handle(SyncCmd *cmd, void *user, PlugBuff *, PlugBuff *)
    {
        auto *self = static_cast<SingletonService *>(user);
        for (int i = 0; i < 2; i++) {
            SyncCmd *who = nullptr;
            const uint32_t e = syncCmdGroupWaitEvent(cmd, &who, nullptr);
            std::lock_guard<std::mutex> lock(self->m);
            self->events.push_back(e);
            self->other = who;
        }
        PlugBuff b{};
        if (syncCmdRead(self->other, &b) == 0) {
            std::lock_guard<std::mutex> lock(self->m);
            // Copies the bytes out before the buffer is released. As second is filled after both
            // events are recorded, a non-empty second tells the test that events is complete.
            self->second.assign(reinterpret_cast<char *>(b.dataStart), plugBuffDataLength(&b));
            netPlugReleaseBuff(&b);
        }
        return 0;
    }
    std::mutex m;
    std::vector<uint32_t> events;
    SyncCmd *other = nullptr;
    std::string second;
};

TEST_F(SyncService, SingletonSeesASecondSessionAsEventFourThenThree)
{
    SingletonService single;
    ASSERT_EQ(syncCmdHandlerRegister(server.csp, 0, "single", &single, nullptr, SingletonService::handle),
              1);
    // Follows the registration because the name has to be known: a registered name gives 1, an
    // unknown one 0.
    ASSERT_EQ(syncCmdHandlerSetSingleton(0, "single"), 1);
    EXPECT_EQ(syncCmdHandlerSetSingleton(0, "nosuch"), 0);
    const int threads = figures().threadCount;
    peer->send(initiate(4000, "single", "first"));
    // A busy worker is one that is not idle. Waiting for it makes the second session arrive while
    // the first one's handler is running.
    ASSERT_TRUE(net.runUntil([&] { return figures().threadCount - figures().idleCount >= 1; }));
    peer->send(initiate(4001, "single", "second"));
    ASSERT_TRUE(net.runUntil([&] {
        std::lock_guard<std::mutex> lock(single.m);
        return !single.second.empty();
    }));
    std::lock_guard<std::mutex> lock(single.m);
    EXPECT_EQ(single.events, (std::vector<uint32_t>{4, 3}));
    EXPECT_EQ(single.second, "second");
    // The first session may need one new thread; the second must be passed to the running handler
    // and add none.
    EXPECT_LE(figures().threadCount, threads + 1);
}

// Set services: what the client sees for each way a command ends.
struct SetService {
    // The response is set even when fail is true, so a failing handler still has its answer
    // delivered and only the closing cause differs, 29 instead of 1.
    static int handle(SyncCmd *, void *user, ZoSet *, ZoSet **response)
    {
        auto *self = static_cast<SetService *>(user);
        *response = setOf("(answer :status (success))");
        return self->fail ? 1 : 0;
    }
    static int refuse(void *user, void *, void *, void *)
    {
        static_cast<SetService *>(user)->asked++;
        return 1;
    }
    // Has no mutex: the test changes it only between commands, once workersQuiet has shown that no
    // handler is running.
    bool fail = false;
    int asked = 0;
};

// A mask other than 0 makes the case open a link of its own, accepted with that mask. replied
// tells whether an answer frame comes before the closing frame that carries cause.
struct CauseCase {
    const char *name;
    std::string request;
    bool fail;
    bool refuse;
    uint32_t mask;
    bool replied;
    uint32_t cause;
};

TEST_F(SyncService, SetServiceEndsEachCommandWithItsCause)
{
    // The explicit lengths keep the final NUL: "(ask)\0" with 6 is five characters and the NUL,
    // while plain "(ask)" arrives without one. A missing NUL and an unclosed list both end with
    // cause 26 and no answer.
    const CauseCase cases[] = {
        {"served", std::string("(ask)\0", 6), false, false, 0, true, 1},
        {"handler failed", std::string("(ask)\0", 6), true, false, 0, true, 29},
        {"not set text", std::string("(ask\0", 5), false, false, 0, false, 26},
        {"no NUL", "(ask)", false, false, 0, false, 26},
        {"unmasked link never asks the pre-processor", std::string("(ask)\0", 6), false, true, 0,
         true, 1},
        {"refused on an access-controlled link", std::string("(ask)\0", 6), false, true,
         CSP_MASK_ACCESS_CONTROLLED | CSP_MASK_AUTHORISED, false, 3},
    };
    SetService svc;
    ASSERT_EQ(syncCmdSetHandlerRegister(server.csp, 0, "setsvc", &svc, nullptr, SetService::handle),
              1);
    uint32_t sender = 5000;
    for (const CauseCase &c : cases) {
        SCOPED_TRACE(c.name);
        svc.fail = c.fail;
        svc.asked = 0;
        registerSetApiPreprocessor(c.refuse ? SetService::refuse : nullptr, &svc);
        std::unique_ptr<RawPeer> own;
        RawPeer *p = peer.get();
        if (c.mask != 0) {
            // Set before the peer connects, so that the new link is the one accepted with this
            // mask.
            server.acceptMask = c.mask;
            own = std::make_unique<RawPeer>(server.port);
            net.peers.push_back(own.get());
            p = own.get();
            const size_t before = server.accepted.size();
            ASSERT_TRUE(net.runUntil([&] { return server.accepted.size() > before; }));
        }
        p->send(initiate(++sender, "setsvc", c.request));
        std::string m;
        ASSERT_TRUE(net.runUntil([&] { return p->next(m); }));
        if (c.replied) {
            ASSERT_EQ(opcodeOf(m), 6u);
            ZoSet *expected = setOf("(answer :status (success))");
            // The payload starts after 12 header bytes and ends in two NULs. The expected text
            // goes through the same set writer, so the spacing of the literal does not matter.
            EXPECT_EQ(m.substr(12), textOf(expected) + std::string(2, '\0'));
            zoSetDestruct(expected);
            ASSERT_TRUE(net.runUntil([&] { return p->next(m); }));
        }
        EXPECT_EQ(m.substr(0, 4), be32(word(7, c.cause)));
        EXPECT_EQ(rd32(m, 8), sender);
        // The hook must be asked once on the masked link and not at all on the plain one, even
        // though it is installed in both cases.
        EXPECT_EQ(svc.asked, c.refuse && c.mask != 0 ? 1 : 0);
        registerSetApiPreprocessor(nullptr, nullptr);
        server.acceptMask = 0;
        // Takes the pointer out of net.peers before own frees the peer at the end of this round.
        if (own) {
            std::erase(net.peers, own.get());
        }
        ASSERT_TRUE(workersQuiet(net));
    }
}

TEST_F(SyncService, AppcomConsoleReportsThePool)
{
    ASSERT_EQ(initSyncNetApiPlugService(), 0);
    std::string out;
    ZoDebugResponse r{};
    char buffer[1024];
    r.buffer = buffer;
    r.bufferSize = sizeof(buffer);
    r.user = &out;
    // Appends each flushed piece, so the searches below work on the whole output however often the
    // buffer is emptied.
    r.flush = [](ZoDebugResponse *resp) {
        *static_cast<std::string *>(resp->user) += resp->buffer;
        return 0;
    };
    char line[] = "exec appcom threadinfo";
    EXPECT_EQ(zoDebugCmdProcessLine(line, 1, &r), 0);
    EXPECT_NE(out.find(" appcom thread info: threads:"), std::string::npos) << out;
    out.clear();
    char report[] = "exec appcom report";
    EXPECT_EQ(zoDebugCmdProcessLine(report, 1, &r), 0);
    EXPECT_NE(out.find("API report summary inactive:0"), std::string::npos) << out;
    SyncCmdPoolConfig cfg{};
    ASSERT_EQ(synCmdPoolGetConfig(&cfg), 0);
    EXPECT_EQ(cfg.threadLimit, 88u);
    EXPECT_EQ(cfg.idleLimit, 20u);
}


TEST_F(SyncService, ServiceRemovedWhileItsHandlerRunsLetsTheHandlerFinish)
{
    HoldService hold;
    ASSERT_EQ(syncCmdHandlerRegister(server.csp, 0, "leaving", &hold, nullptr, HoldService::handle), 1);
    peer->send(initiate(6000, "leaving", "req"));
    // The removal has to meet a running handler, so it waits for the start. The handler is then
    // released and the session must still close with cause 1, as for a served command.
    ASSERT_TRUE(net.runUntil([&] { return hold.get(&HoldService::started) == 1; }));
    EXPECT_EQ(cspDeleteLocalService(server.csp, "leaving"), 1);
    hold.releaseAll();
    ASSERT_TRUE(net.runUntil([&] { return hold.get(&HoldService::served) == 1; }));
    const std::string m = next();
    EXPECT_EQ(m.substr(0, 4), be32(word(7, 1)));
    EXPECT_EQ(rd32(m, 8), 6000u);
}

// A raw handler that joins its own group only after more input has come,
// as a broker's thread does once it has handled the first message.
struct LateMember {
    // Sends "hi" so the test can learn this side's id, then waits for the reply to be queued
    // before joining the group. The deadline keeps a lost message from holding the worker for
    // good.
    static int handle(SyncCmd *cmd, void *user, PlugBuff *, PlugBuff *)
    {
        auto *self = static_cast<LateMember *>(user);
        PlugBuff hello = kvxtest::heapBuff("hi");
        syncCmdWrite(cmd, &hello);
        netPlugReleaseBuff(&hello);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (syncCmdCanRead(cmd) != 0 && std::chrono::steady_clock::now() < deadline) {
            usleep(1000);
        }
        syncCmdGroupInsertMember(cmd, cmd, self);
        SyncCmd *who = nullptr;
        void *opaque = nullptr;
        // Polls instead of waiting: the input came before the join, so its event must be there
        // already. The opaque pointer given at the join has to come back with it.
        const uint32_t e = syncCmdGroupPollEvent(cmd, &who, &opaque);
        std::lock_guard<std::mutex> lock(self->m);
        self->event = e;
        self->opaque = opaque;
        PlugBuff b{};
        if (e == 3 && who == cmd && syncCmdRead(cmd, &b) == 0) {
            self->read.assign(reinterpret_cast<char *>(b.dataStart), plugBuffDataLength(&b));
            netPlugReleaseBuff(&b);
        }
        // Set last and under the same lock as the results, so a test that sees done also sees the
        // rest.
        self->done = true;
        return 0;
    }
    std::mutex m;
    uint32_t event = 0;
    void *opaque = nullptr;
    std::string read;
    bool done = false;
};

TEST_F(SyncService, InputQueuedBeforeJoiningTheGroupIsAReadEvent)
{
    LateMember late;
    ASSERT_EQ(syncCmdHandlerRegister(server.csp, 0, "late", &late, nullptr, LateMember::handle), 1);
    peer->send(initiate(7000, "late", "first"));
    const std::string hi = next();
    ASSERT_EQ(opcodeOf(hi), 6u);
    // The id in the second word of the "hi" frame addresses the handler's side, so that frame must
    // be read before more data can be sent.
    peer->send(data(7000, rd32(hi, 4), "second"));
    ASSERT_TRUE(net.runUntil([&] {
        std::lock_guard<std::mutex> lock(late.m);
        return late.done;
    }));
    std::lock_guard<std::mutex> lock(late.m);
    EXPECT_EQ(late.event, 3u);
    EXPECT_EQ(late.opaque, &late);
    EXPECT_EQ(late.read, "second");
}

} // namespace
