/*
 * Checks one-way commands from a client node to a recording service on a server node, and the wait
 * that gathers the ends of a command group. Calls that need traffic run in an Async body while the
 * test body drives the net through finish and runUntil. The service's records are shared between
 * its callbacks and the tests, and are accessed under its mutex.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "session/sync_test_support.h"

using namespace csptest;
using namespace synctest;

namespace {

// A raw service that records the first message its constructor saw and the
// request its handler read.
struct NoticeService {
    // Returns the service itself, so the handler's cast holds whether its user pointer comes from
    // the registration or from here.
    static void *construct(void *user, PlugBuff *first)
    {
        auto *self = static_cast<NoticeService *>(user);
        std::lock_guard<std::mutex> lock(self->m);
        self->firsts.emplace_back(reinterpret_cast<char *>(first->dataStart),
                                  plugBuffDataLength(first));
        return self;
    }
    static int handle(SyncCmd *, void *user, PlugBuff *request, PlugBuff *)
    {
        auto *self = static_cast<NoticeService *>(user);
        std::lock_guard<std::mutex> lock(self->m);
        self->requests.emplace_back(reinterpret_cast<char *>(request->dataStart),
                                    plugBuffDataLength(request));
        return 0;
    }
    // Takes the lock itself, and the mutex is not recursive, so a test must not hold m while
    // polling this.
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m);
        return requests.size();
    }
    std::mutex m;
    std::vector<std::string> firsts;
    std::vector<std::string> requests;
};

class SyncIndication : public ::testing::Test {
protected:
    SyncIndication() : client(net, "ind-client"), server(net, "ind-server")
    {
        EXPECT_EQ(syncCmdHandlerRegister(server.csp, 0, "notice", &notice, NoticeService::construct,
                                         NoticeService::handle),
                  1);
    }
    // Runs before the members are destroyed, so the workers are waited for while notice and both
    // nodes still exist.
    ~SyncIndication() override { workersQuiet(net); }

    Net net;
    Node client;
    Node server;
    NoticeService notice;
};

TEST_F(SyncIndication, PayloadIsTheFirstInputOfAClosingSession)
{
    client.connectTo(server, "SRV");
    ASSERT_TRUE(net.runUntil([&] { return cspRouteLocation(client.csp, "SRV") != 0; }));
    // Both results start at 9, which neither expected outcome uses, so a call that never ran would
    // show.
    uint32_t sent = 9;
    uint32_t lost = 9;
    PlugBuff kept = kvxtest::heapBuff("stays");
    Async call([&] {
        PlugBuff payload = kvxtest::heapBuff("state changed");
        sent = syncCmdSendIndication(client.csp, "SRV", 0, "notice", &payload);
        netPlugReleaseBuff(&payload);
        lost = syncCmdSendIndication(client.csp, "nowhere", 0, "notice", &kept);
    });
    ASSERT_TRUE(call.finish(net));
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(lost, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(kept.dataStart), plugBuffDataLength(&kept)), "stays");
    netPlugReleaseBuff(&kept);
    ASSERT_TRUE(net.runUntil([&] { return notice.count() == 1; }));
    std::lock_guard<std::mutex> lock(notice.m);
    // The same text in both lists shows that the one payload is seen by the constructor and then
    // read as the handler's request.
    EXPECT_EQ(notice.firsts, (std::vector<std::string>{"state changed"}));
    EXPECT_EQ(notice.requests, (std::vector<std::string>{"state changed"}));
}

TEST_F(SyncIndication, BroadcastSkipsAnUnroutableHandleAndLeavesThePayload)
{
    // Connected without a location name, since the broadcast addresses links by handle and needs
    // no route.
    const uint32_t a = client.connectTo(server, nullptr);
    const uint32_t b = client.connectTo(server, nullptr);
    ASSERT_TRUE(net.runUntil([&] { return server.accepted.size() == 2; }));
    net.turns(5);
    const uint32_t handles[3] = {a, 0, b};
    PlugBuff payload = kvxtest::heapBuff("to all");
    // Copies only the descriptor, to compare pointers afterwards. Both refer to the same memory,
    // so just payload is released.
    const PlugBuff before = payload;
    int result = 9;
    Async call([&] { result = syncCmdBroadcast(client.csp, 3, handles, 0, "notice", &payload); });
    ASSERT_TRUE(call.finish(net));
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(net.runUntil([&] { return notice.count() == 2; }));
    // The extra turns give an unwanted third message time to arrive before the count is checked
    // again.
    net.turns(10);
    EXPECT_EQ(notice.count(), 2u);
    EXPECT_EQ(payload.base, before.base);
    EXPECT_EQ(payload.dataStart, before.dataStart);
    EXPECT_EQ(payload.dataEnd, before.dataEnd);
    EXPECT_EQ(payload.storage, PLUG_BUFF_HEAP);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(payload.dataStart), plugBuffDataLength(&payload)),
              "to all");
    netPlugReleaseBuff(&payload);
    // The payload has already been released, which is fine here: a null list and a zero count both
    // return before it is read.
    EXPECT_EQ(syncCmdBroadcast(client.csp, 3, nullptr, 0, "notice", &payload), -1);
    EXPECT_EQ(syncCmdBroadcast(client.csp, 0, handles, 0, "notice", &payload), 0);
}

TEST_F(SyncIndication, BroadcastWaitCountsNormalEnds)
{
    client.acceptLocation = "DDH";
    RawPeer peer(client.port);
    net.peers.push_back(&peer);
    ASSERT_TRUE(net.runUntil([&] { return cspRouteLocation(client.csp, "DDH") != 0; }));
    SyncCmd *first = nullptr;
    Async open([&] {
        // The first command opens the group and the two others join through it, giving three
        // members.
        first = syncCmdStartInGroup(client.csp, nullptr, "DDH", 0, "svc", nullptr, nullptr);
        for (int i = 0; i < 2; i++) {
            syncCmdStartInGroup(client.csp, first, "DDH", 0, "svc", nullptr, nullptr);
        }
    });
    std::vector<uint32_t> ids;
    ASSERT_TRUE(net.runUntil([&] {
        std::string m;
        while (peer.next(m)) {
            // Each opening message carries the client's session id at offset 4, needed below to
            // end that particular session.
            ids.push_back(rd32(m, 4));
        }
        return ids.size() == 3;
    }));
    ASSERT_TRUE(open.finish(net));
    ASSERT_NE(first, nullptr);
    int count = 0;
    int result = 9;
    Async wait([&] { result = syncCmdBroadcastWait(first, &count); });
    // Causes 1, 23 and 1: all three sessions end, so the wait returns, but only the two with cause
    // 1 are counted.
    peer.send(disconnect(700, ids[0], 1));
    peer.send(disconnect(701, ids[1], 23));
    peer.send(disconnect(702, ids[2], 1));
    ASSERT_TRUE(wait.finish(net));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(count, 2);
    // The raw peer is a local and goes away before the fixture's net, so its pointer must be taken
    // out first.
    net.peers.clear();
}

} // namespace
