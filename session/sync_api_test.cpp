#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "session/sync_test_support.h"

using namespace csptest;
using namespace synctest;

namespace {

// A fake device directive handler: a set service answering every request
// with the set it was told, seeing the request's text.
struct FakeDdh {
    static int handle(SyncCmd *, void *user, ZoSet *request, ZoSet **response)
    {
        auto *self = static_cast<FakeDdh *>(user);
        {
            std::lock_guard<std::mutex> lock(self->m);
            self->requests.push_back(textOf(request));
        }
        *response = setOf(self->reply.c_str());
        return self->fail ? 1 : 0;
    }
    std::mutex m;
    std::vector<std::string> requests;
    std::string reply = "(reply :status (success))";
    bool fail = false;
};

class SyncApi : public ::testing::Test {
protected:
    SyncApi() : client(net, "sync-client"), ddh(net, "sync-ddh") {}
    ~SyncApi() override { workersQuiet(net); }

    // Links the client to the fake DDH at location "DDH".
    void linkDdh()
    {
        client.connectTo(ddh, "DDH");
        ASSERT_TRUE(net.runUntil([&] { return cspRouteLocation(client.csp, "DDH") != 0; }));
    }

    // A raw peer standing as location "DDH" on the client's node.
    std::unique_ptr<RawPeer> rawDdh()
    {
        client.acceptLocation = "DDH";
        auto peer = std::make_unique<RawPeer>(client.port);
        net.peers.push_back(peer.get());
        EXPECT_TRUE(net.runUntil([&] { return cspRouteLocation(client.csp, "DDH") != 0; }));
        return peer;
    }
    void dropPeer(RawPeer *p)
    {
        std::erase(net.peers, p);
    }
    std::string nextFrom(RawPeer &p)
    {
        std::string m;
        EXPECT_TRUE(net.runUntil([&] { return p.next(m); }));
        return m;
    }
    // Opens a command to the raw peer, which then stops its flow.
    void openToAStoppedPeer(RawPeer &p, SyncCmd *&cmd)
    {
        Async open([&] { cmd = syncCmdStart(client.csp, "DDH", 0, "svc", nullptr); });
        const std::string init = nextFrom(p);
        ASSERT_TRUE(open.finish(net));
        ASSERT_NE(cmd, nullptr);
        p.send(ids(word(5, 0, 2), 902, rd32(init, 4)));
        net.turns(20);
    }
    // Writes with a 200 ms timeout until a write times out (1), at most 40
    // times; each write's result goes to `results`.
    static void writeUntilATimeout(SyncCmd *cmd, uint32_t (*write)(SyncCmd *, PlugBuff *),
                                   std::vector<uint32_t> &results)
    {
        syncCmdSetTimeout(cmd, 200);
        for (int i = 0; i < 40; i++) {
            PlugBuff b = kvxtest::heapBuff("data");
            const uint32_t r = write(cmd, &b);
            netPlugReleaseBuff(&b);
            results.push_back(r);
            if (r == 1) {
                break;
            }
        }
    }

    Net net;
    Node client;
    Node ddh;
};

TEST_F(SyncApi, ExecuteSetFromAWorkerGetsTheParsedReplyOfAFakeDdh)
{
    FakeDdh fake;
    ASSERT_EQ(syncCmdSetHandlerRegister(ddh.csp, 0, "deviceDirectiveManager", &fake, nullptr,
                                        FakeDdh::handle),
              1);
    linkDdh();
    ZoSet *request = setOf("(verifyDeviceId :deviceId (7) :domainId (5))");
    ZoSet *reply = nullptr;
    uint32_t result = 99;
    Async call([&] {
        result = syncCmdExecuteSet(client.csp, "DDH", 0, "deviceDirectiveManager", request, &reply, 0);
    });
    ASSERT_TRUE(call.finish(net));
    EXPECT_EQ(result, 0u);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(zoSetName(zoSetGet(reply, "status")), "success");
    zoSetDestruct(reply);
    // The request set stays the caller's.
    EXPECT_STREQ(zoSetName(request), "verifyDeviceId");
    zoSetDestruct(request);
    std::lock_guard<std::mutex> lock(fake.m);
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_NE(fake.requests[0].find("deviceId"), std::string::npos);
}

// What the peer does after the request arrives, and what the caller gets.
struct ReplyCase {
    const char *name;
    std::string reply; // empty: no data
    bool close;        // the peer ends the session (cause 1)
    uint32_t result;
    bool parsed;
    const char *line;  // a trace line the caller's side prints
};

TEST_F(SyncApi, ExecuteSetAgainstARawPeer)
{
    const ReplyCase cases[] = {
        {"reply", std::string("(ok)\0", 5), false, 0, true, nullptr},
        {"close without reply", "", true, 2, false, "Failed to executeSetCmd result:2"},
        {"not set text", std::string("garbage)\0", 9), true, 0, false, "RSPSET"},
        {"no NUL inside", "(ok)", true, 0, false, "RSPSET len 4 '(ok)'"},
    };
    auto peer = rawDdh();
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        SharedTraceCapture trace;
        ZoSet *request = setOf("(getDevState :deviceId (7))");
        const std::string text = textOf(request);
        ZoSet *reply = nullptr;
        uint32_t result = 99;
        Async call([&] {
            result = syncCmdExecuteSet(client.csp, "DDH", 0, "deviceMiscManager", request, &reply, 0);
        });
        // The previous case's session end may still be on its way.
        std::string init = nextFrom(*peer);
        while (opcodeOf(init) == 7) {
            init = nextFrom(*peer);
        }
        ASSERT_EQ(opcodeOf(init), 3u);
        const uint32_t id = rd32(init, 4);
        // The set's text, its NUL and one spare zero byte.
        const std::string head = std::string("\x01") + "deviceMiscManager" + std::string(1, '\0');
        EXPECT_EQ(init.substr(8), head + text + std::string(2, '\0'));
        if (!c.reply.empty()) {
            peer->send(data(900, id, c.reply));
        }
        if (c.close) {
            peer->send(disconnect(900, id, 1));
        }
        ASSERT_TRUE(call.finish(net));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(reply != nullptr, c.parsed);
        if (c.line != nullptr) {
            EXPECT_TRUE(trace.has(c.line)) << trace.all();
        }
        if (!c.close) {
            // A reply read before the server's close ends the session with
            // the default cause.
            EXPECT_EQ(nextFrom(*peer), ids(word(7, 23), id, 900));
        }
        zoSetDestruct(reply);
        zoSetDestruct(request);
    }
    dropPeer(peer.get());
}

TEST_F(SyncApi, ExecuteSetWithAnUnrenderableSetOpensNoSession)
{
    auto peer = rawDdh();
    ZoSet *reply = reinterpret_cast<ZoSet *>(1);
    // Nothing was asked, so nothing may read as answered.
    EXPECT_EQ(syncCmdExecuteSet(client.csp, "DDH", 0, "deviceMiscManager", nullptr, &reply, 0), 3u);
    EXPECT_EQ(reply, nullptr);
    net.turns(20);
    std::string m;
    EXPECT_FALSE(peer->next(m));
    dropPeer(peer.get());
}

TEST_F(SyncApi, ExecuteWithoutARouteIsRefused)
{
    PlugBuff req = kvxtest::heapBuff("x");
    PlugBuff rsp{};
    uint32_t result = 0;
    Async call([&] { result = syncCmdExecute(client.csp, "nowhere", 0, "svc", &req, &rsp); });
    ASSERT_TRUE(call.finish(net));
    EXPECT_EQ(result, 2u);
    netPlugReleaseBuff(&req);
}

TEST_F(SyncApi, GroupMemberEndingWithQueuedInputGivesThreeThenTwo)
{
    auto peer = rawDdh();
    SyncCmd *cmd = nullptr;
    Async open([&] {
        PlugBuff first = kvxtest::heapBuff("hello");
        cmd = syncCmdStartInGroup(client.csp, nullptr, "DDH", 0, "svc", &first, &cmd);
        netPlugReleaseBuff(&first);
    });
    const std::string init = nextFrom(*peer);
    ASSERT_TRUE(open.finish(net));
    ASSERT_NE(cmd, nullptr);
    const uint32_t id = rd32(init, 4);
    peer->send(data(901, id, "one"));
    peer->send(data(901, id, "two"));
    peer->send(disconnect(901, id, 1));
    std::vector<uint32_t> events;
    std::vector<std::string> got;
    Async waits([&] {
        SyncCmdGroup *g = syncCmdGetGroup(cmd);
        for (int i = 0; i < 5; i++) {
            SyncCmd *who = nullptr;
            void *opaque = nullptr;
            const uint32_t e = syncApiWaitEvent(g, &who, &opaque);
            events.push_back(e);
            EXPECT_EQ(who, cmd);
            EXPECT_EQ(opaque, &cmd);
            if (e == 3) {
                PlugBuff b{};
                EXPECT_EQ(syncCmdRead(cmd, &b), 0u);
                got.emplace_back(reinterpret_cast<char *>(b.dataStart), plugBuffDataLength(&b));
                netPlugReleaseBuff(&b);
            }
        }
        EXPECT_EQ(syncCmdGetDisconnectCause(cmd), 1);
        EXPECT_EQ(syncCmdAlive(cmd), 0);
        syncCmdGroupDestruct(syncCmdGetGroup(cmd), 1);
    });
    ASSERT_TRUE(waits.finish(net));
    EXPECT_EQ(events, (std::vector<uint32_t>{3, 3, 2, 2, 2}));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    dropPeer(peer.get());
}

TEST_F(SyncApi, SilentMemberTimesOutAfterTwoTimeouts)
{
    auto peer = rawDdh();
    uint32_t event = 0;
    std::chrono::milliseconds took{};
    Async run([&] {
        SyncCmd *cmd = syncCmdStartInGroup(client.csp, nullptr, "DDH", 0, "svc", nullptr, nullptr);
        ASSERT_NE(cmd, nullptr);
        syncCmdSetTimeout(cmd, 100);
        const auto start = std::chrono::steady_clock::now();
        event = syncCmdGroupWaitEvent(cmd, nullptr, nullptr);
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     start);
        syncCmdGroupDestruct(syncCmdGetGroup(cmd), 1);
    });
    ASSERT_TRUE(run.finish(net));
    EXPECT_EQ(event, 1u);
    EXPECT_GE(took.count(), 190);
    dropPeer(peer.get());
}

// Behind the write that timed out, later messages join the backlog without
// a wait of their own (the timeout is ten minutes by then), up to the
// backlog's bound; past it they are refused.
TEST_F(SyncApi, WritingToAPeerThatStoppedFlowTimesOutWithDataQueuedThenJoinsTheBacklog)
{
    auto peer = rawDdh();
    SyncCmd *cmd = nullptr;
    ASSERT_NO_FATAL_FAILURE(openToAStoppedPeer(*peer, cmd));
    SharedTraceCapture trace;
    LevelScope debug(sessionLinkSupport_level, 4);
    std::vector<uint32_t> results;
    std::vector<uint32_t> joined;
    Async writes([&] {
        writeUntilATimeout(cmd, syncCmdWrite, results);
        syncCmdSetTimeout(cmd, 600000);
        for (uint32_t r = 1; r == 1 && joined.size() <= SYNC_CMD_BACKLOG_MAX;) {
            PlugBuff b = kvxtest::heapBuff("data");
            r = syncCmdWriteJoinBacklog(cmd, &b);
            netPlugReleaseBuff(&b);
            joined.push_back(r);
        }
        syncCmdAbort(cmd, 1);
    });
    ASSERT_TRUE(writes.finish(net, 30));
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), 1u);
    EXPECT_TRUE(trace.has("Write timeout, data still queued\n"));
    // The timed-out write's message is the backlog's first.
    ASSERT_EQ(joined.size(), static_cast<size_t>(SYNC_CMD_BACKLOG_MAX));
    EXPECT_EQ(std::count(joined.begin(), joined.end(), 1u), SYNC_CMD_BACKLOG_MAX - 1);
    EXPECT_EQ(joined.back(), 5u);
    EXPECT_TRUE(trace.has("Output backlog of svc full (1000 messages), message refused\n"));
    dropPeer(peer.get());
}

// A thread that serves many peers pays one wait for a peer that stopped
// taking data: the write that filled its link waits, and the next one finds
// the link still full and joins the backlog at once, not after a second
// wait ending in "data still queued".
TEST_F(SyncApi, JoiningTheBacklogWaitsOnceForAPeerThatStoppedTakingData)
{
    auto peer = rawDdh();
    SyncCmd *cmd = nullptr;
    ASSERT_NO_FATAL_FAILURE(openToAStoppedPeer(*peer, cmd));
    SharedTraceCapture trace;
    LevelScope debug(sessionLinkSupport_level, 4);
    std::vector<uint32_t> results;
    Async writes([&] {
        writeUntilATimeout(cmd, syncCmdWriteJoinBacklog, results);
        syncCmdAbort(cmd, 1);
    });
    ASSERT_TRUE(writes.finish(net, 30));
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), 1u);
    EXPECT_FALSE(trace.has("Write timeout, data still queued\n"));
    dropPeer(peer.get());
}


TEST_F(SyncApi, SetConversationWritesAndReadsSetText)
{
    auto peer = rawDdh();
    SyncCmd *cmd = nullptr;
    ZoSet *request = setOf("(hello)");
    Async open([&] { cmd = syncCmdSetStart(client.csp, "DDH", 0, "svc", request); });
    std::string init = nextFrom(*peer);
    ASSERT_TRUE(open.finish(net));
    ASSERT_NE(cmd, nullptr);
    ASSERT_EQ(opcodeOf(init), 3u);
    const uint32_t id = rd32(init, 4);
    EXPECT_NE(init.find("(hello)"), std::string::npos);
    peer->send(data(903, id, std::string("(answer :n (1))\0", 16)));
    peer->send(data(903, id, "(no NUL)"));
    std::vector<uint32_t> results;
    std::string got;
    Async talk([&] {
        ZoSet *in = nullptr;
        results.push_back(syncCmdReadSet(cmd, &in));
        got = textOf(in);
        zoSetDestruct(in);
        ZoSet *out = setOf("(more)");
        results.push_back(syncCmdWriteSet(cmd, out));
        zoSetDestruct(out);
        results.push_back(syncCmdReadSet(cmd, &in));
        results.push_back(syncCmdCanWrite(cmd));
        syncCmdSendDisconnect(cmd);
    });
    ASSERT_TRUE(talk.finish(net));
    EXPECT_EQ(results, (std::vector<uint32_t>{0, 0, 2, 0}));
    EXPECT_NE(got.find("answer"), std::string::npos);
    ZoSet *more = setOf("(more)");
    EXPECT_EQ(nextFrom(*peer), data(id, 903, textOf(more) + std::string(2, '\0')));
    zoSetDestruct(more);
    // The unparsable text set the outgoing cause.
    EXPECT_EQ(nextFrom(*peer), ids(word(7, 26), id, 903));
    dropPeer(peer.get());
}

} // namespace

// A worker opens commands on the location while its link comes and goes:
// the I/O thread may end a session (and the queued pair under it) as soon
// as the open has handed it over.
TEST_F(SyncApi, OpeningFromAWorkerWhileTheLinkDrops)
{
    LevelScope quiet(sessionLinkSupport_level, 0);
    ASSERT_EQ(initSyncNetApiPlugService(), 0);
    client.acceptLocation = "DDH";
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> tried{0}; // the link worker opens were last tried on
    std::atomic<int> opened{0};
    std::thread worker([&] {
        uint32_t last = 0;
        int onLink = 0;
        while (!stop.load()) {
            const uint32_t link = cspRouteLocation(client.csp, "DDH");
            if (link != last) {
                last = link;
                onLink = 0;
            }
            // A few opens on each link, so that some meet its drop.
            if (link == 0 || onLink == 20) {
                std::this_thread::yield();
                continue;
            }
            onLink++;
            tried = link;
            if (SyncCmd *cmd = syncCmdStartLink(client.csp, link, 0, "svc", nullptr)) {
                opened++;
                syncCmdGroupDestruct(syncCmdGetGroup(cmd), 1);
            }
        }
    });
    for (int i = 0; i < 300; i++) {
        RawPeer peer(client.port);
        net.peers.push_back(&peer);
        uint32_t link = 0;
        ASSERT_TRUE(net.runUntil([&] { return (link = cspRouteLocation(client.csp, "DDH")) != 0; }));
        // The link drops while the worker opens on it.
        ASSERT_TRUE(net.runUntil([&] { return tried.load() == link; }));
        peer.close();
        ASSERT_TRUE(net.runUntil([&] { return cspRouteLocation(client.csp, "DDH") == 0; }));
        dropPeer(&peer);
    }
    stop = true;
    worker.join();
    EXPECT_TRUE(workersQuiet(net));
    net.turns(20);
    EXPECT_GT(opened.load(), 0);
}
