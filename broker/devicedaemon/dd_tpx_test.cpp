/*
 * Drives the device daemon's TPX handlers with hand-built frames and checks what reaches the
 * simulated peers standing in for the profiler, the log manager, DC, DDH and the devices. Handlers
 * run on a thread of their own while the test thread turns the network loop, so a handler can wait
 * on the network without stalling the peers. A test connects the peers it needs, adds device
 * records, calls a handler, then turns the loop until the expected frame has arrived. The
 * configuration fixture adds peers that answer database requests, so that a pending TPX device can
 * be completed. Trace texts are checked as well, because several different refusals share the
 * return code -1.
 */
#include "broker/devicedaemon/dd_tpx_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/device_broker_internal.h"
#include "broker/peer_test_support.h"
#include "session/bvp/bvp_dict.h"
#include "session/sync_test_support.h"
#include "tools/sim/sim_suite_peer.h"

namespace {

using simpeer::Arg;
using simpeer::Bvp;
using simpeer::bvpArgs;
using simpeer::bvpBuild;
using simpeer::bvpParse;
using simpeer::intArg;
using simpeer::SetAnswer;
using simpeer::SimSuitePeer;

using devicedaemon::notifyProfilerDeviceDown;
using devicedaemon::processMessagePacketData;
using devicedaemon::processMessagePM;
using devicedaemon::processMessageProfiler;

// The domain of the records device() makes; expectWrapped() looks for the same value, so the two
// must stay in step.
constexpr uint32_t kDomain = 5;

// Byte arrays travel as length and bytes.
Arg bytesArg(const std::string &b)
{
    return {simpeer::T_BYTES, 0, b};
}

// A KXP message: message id, L, tag, L, 0, then the payload.
std::string kxpMessage(uint32_t id, uint32_t tag, const std::string &payload)
{
    // L is written twice, before and after the tag. For id 1, tag 4 and "avt" both are 3, and the
    // message is five 4-byte words plus 3 bytes, 23 in total.
    const auto l = static_cast<uint32_t>(payload.size());
    return csptest::be32(id) + csptest::be32(l) + csptest::be32(tag) + csptest::be32(l) + csptest::be32(0) + payload;
}

// Puts the 4-byte head in front of a message; its last byte is the kind that tells the handlers'
// frames apart.
std::string kxpFrame(int8_t kind, const std::string &message)
{
    // The length 3 is given because the literal holds zero bytes; without it the string would end
    // after the first byte and the head would be too short.
    return std::string("\x02\x00\x00", 3) + static_cast<char>(kind) + message;
}

// The length 16 keeps the zero bytes, which would otherwise end the string at the second byte. The
// first four bytes are the same head that a BVP device gets in front of a PM request.
const std::string kDeviceDown("\x02\x00\x00\x09\x00\x01\x40\x0C\xC6\x01\x00\x00\x00\x00\x00\x00", 16);

// The configuration answer the device sends. Its serial and version come back in the database
// checks as "000000000000AB12" and "TPX5.1", so a change here has to be made there too.
const char kGoodAnswer[] = "(\n :status (success)\n :config-tree (\n  :config (\n   :misc (\n"
                           "    :serial (AB12)\n    :ip (10.1.1.1)\n    :os-version (5.1)\n"
                           "    :detector-version (77)\n   )\n  )\n )\n)\n";

// What a session the server opened towards a raw peer carries: its id at
// the server, its service and its first message.
struct Opened {
    // Needed as the destination when the raw peer sends a disconnect or a flow stop for this
    // session.
    uint32_t serverId = 0;
    std::string service;
    // What follows the zero byte that ends the service name; the broker's opening frame can
    // already carry a wrapped message here.
    std::string first;
};

// The base fixture: one network, one node, one server context, and the peers and records a test
// asks for. Commands placed in the context or in a record are disconnected by the destructor, so a
// test that takes one out has to put it back.
class DdTpx : public ::testing::Test {
protected:
    DdTpx() : node(net, "dd-tpx-node")
    {
        bvBvpDictInit();
        peertest::pollEachTurn(net, sims);
        c = bvDdBvpServerConstruct(node.csp, 1);
    }
    ~DdTpx() override
    {
        // Every command the context or a record still holds goes back.
        std::vector<SyncCmd *> held;
        // Collects a command once even if several slots point at it, since disconnecting it a
        // second time would use a command that was already given back. Empty slots are skipped.
        auto keep = [&](SyncCmd *cmd) {
            if (cmd != nullptr && std::find(held.begin(), held.end(), cmd) == held.end()) {
                held.push_back(cmd);
            }
        };
        for (SyncCmd *cmd : {c->dcConn, c->ddhConn, c->logMgrConn, c->profilerCmd, c->proxy8859Conn,
                             c->proxyUTF8Conn}) {
            keep(cmd);
        }
        for (BvDdSession *r : records) {
            keep(r->cmd);
        }
        // Disconnecting happens off the loop's thread, with finish() turning the network
        // meanwhile. It comes before the context is destructed, because the commands were read
        // from the context and its records.
        synctest::Async end([&] {
            for (SyncCmd *cmd : held) {
                syncCmdSendDisconnect(cmd);
            }
        });
        EXPECT_TRUE(end.finish(net));
        synctest::workersQuiet(net);
        bvDdBvpServerDestruct(c);
        // net.peers holds bare pointers into raws. Members are destroyed in reverse order, so raws
        // goes before net; emptying the list keeps net from being left with pointers to dead
        // peers.
        net.peers.clear();
    }

    // Connects a peer that answers set requests through its handlers. The pointer returned stays
    // valid while the fixture lives, because sims holds the peer by unique_ptr and growing the
    // vector does not move it.
    SimSuitePeer *sim(const char *location)
    {
        // Set before the peer is constructed, since it is the location the node takes the next
        // connection for. The wait below then makes sure the route exists before a command is
        // started towards it.
        node.acceptLocation = location;
        sims.push_back(std::make_unique<SimSuitePeer>(node.port));
        EXPECT_TRUE(net.runUntil([&] { return cspRouteLocation(node.csp, location) != 0; }));
        return sims.back().get();
    }
    csptest::RawPeer *raw(const char *location)
    {
        node.acceptLocation = location;
        raws.push_back(std::make_unique<csptest::RawPeer>(node.port));
        // A raw peer answers nothing by itself; it is added to the network's list so that the loop
        // serves it and fills its got list.
        net.peers.push_back(raws.back().get());
        EXPECT_TRUE(net.runUntil([&] { return cspRouteLocation(node.csp, location) != 0; }));
        return raws.back().get();
    }
    // A command of the server towards a raw peer, as the broker holds for
    // its peers and devices.
    SyncCmd *open(const char *location, const char *service)
    {
        SyncCmd *cmd = nullptr;
        synctest::Async start([&] { cmd = syncCmdStart(node.csp, location, 0, service, nullptr); });
        EXPECT_TRUE(start.finish(net));
        return cmd;
    }
    // A device record as the init message leaves it, indexed by its ids.
    BvDdSession *device(uint32_t deviceId, uint32_t kind, int32_t state, const char *location)
    {
        // With a null location the record has no command, which suits handlers that use the
        // device's ids alone and the refusals for a missing command.
        BvDdSession *r = bvDdSessionConstruct();
        r->domainId = kDomain;
        r->deviceId = deviceId;
        r->kind = kind;
        r->state = state;
        r->cmd = location != nullptr ? open(location, "device") : nullptr;
        // The pointer goes in by address, and records takes it after the call, so the fixture
        // keeps whatever addDevSession left in it.
        addDevSession(c, &r);
        records.push_back(r);
        return r;
    }
    // Runs a handler on a thread of its own while the loop turns.
    int run(const std::function<int()> &body)
    {
        // 99 is neither 0 nor -1, so a body that never ran cannot pass for a handler's result.
        int rc = 99;
        synctest::Async call([&] { rc = body(); });
        EXPECT_TRUE(call.finish(net, 30));
        return rc;
    }
    // Hands a handler its bytes in a heap buffer and releases the buffer once the handler has
    // returned, whatever the result. The body must not let the pointer outlive the call.
    int withBuff(const std::string &bytes, const std::function<int(PlugBuff *)> &body)
    {
        PlugBuff b = kvxtest::heapBuff(bytes, 128, 0);
        const int rc = run([&] { return body(&b); });
        netPlugReleaseBuff(&b);
        return rc;
    }

    // Frames of one opcode a raw peer got, in order.
    static std::vector<std::string> frames(const csptest::RawPeer *p, uint32_t opcode)
    {
        std::vector<std::string> out;
        for (const std::string &m : p->got) {
            // Frames too short to hold more than the first word are skipped before their opcode is
            // read.
            if (m.size() > 4 && csptest::opcodeOf(m) == opcode) {
                out.push_back(m);
            }
        }
        return out;
    }
    // The payloads of the data frames a raw peer got.
    static std::vector<std::string> data(const csptest::RawPeer *p)
    {
        std::vector<std::string> out;
        for (const std::string &m : frames(p, 6)) {
            // Drops the 12-byte head of a data frame, so that tests compare payloads alone.
            out.push_back(m.substr(12));
        }
        return out;
    }
    // The causes of the disconnects a raw peer got, in order.
    static std::vector<uint32_t> disconnectCauses(const csptest::RawPeer *p)
    {
        std::vector<uint32_t> out;
        for (const std::string &m : frames(p, 7)) {
            // The shift binds tighter than the mask, so this takes bits 8 to 15 of the first word:
            // 0x2900 gives 0x29, which is cause 41.
            out.push_back(csptest::rd32(m, 0) >> 8 & 0xFF);
        }
        return out;
    }
    static std::vector<Opened> opened(const csptest::RawPeer *p)
    {
        std::vector<Opened> out;
        for (const std::string &m : frames(p, 3)) {
            // The service name starts at offset 9 and ends at a zero byte. For "device" that byte
            // is at 15 and the first message begins at 16. A frame without the zero byte is left
            // out instead of being cut at a wrong place.
            const size_t nul = m.find('\0', 9);
            if (nul == std::string::npos) {
                continue;
            }
            out.push_back({csptest::rd32(m, 4), m.substr(9, nul - 9), m.substr(nul + 1)});
        }
        return out;
    }
    // A message the broker wrapped for a device of the test's domain.
    static void expectWrapped(const std::string &m, uint16_t group, uint32_t deviceId, const std::string &bytes)
    {
        peertest::expectWrapped(m, group, deviceId, kDomain, bytes);
    }

    // Declared before node, which is constructed from it, and therefore destroyed after it.
    csptest::Net net;
    csptest::Node node;
    BvDdBvpServer *c = nullptr;
    std::vector<std::unique_ptr<SimSuitePeer>> sims;
    std::vector<std::unique_ptr<csptest::RawPeer>> raws;
    // Kept so that the destructor can find the records' commands; the fixture does not free the
    // records itself.
    std::vector<BvDdSession *> records;
    // Tests look for trace lines of the device server, so its level is set for as long as the
    // fixture lives.
    LevelScope level{bvpDeviceServerLinkSupport_level, 5};
};

// ---- profiler ----

TEST_F(DdTpx, FirstProfilerFrameOpensTheSessionCarryingItWholeAndLaterOnesFollowOnIt)
{
    synctest::SharedTraceCapture trace;
    csptest::RawPeer *profiler = raw("profilerMgrLink");
    // The record needs no connection here: the handler takes the ids from it and sends to the
    // profiler, not to the device.
    BvDdSession *r = device(30, 1, 0, nullptr);
    const std::string first = kxpFrame(8, kxpMessage(1, 4, "avt"));
    ASSERT_EQ(withBuff(first, [&](PlugBuff *b) { return processMessageProfiler(c, b, r); }), 0);
    ASSERT_TRUE(net.runUntil([&] { return !opened(profiler).empty(); }));
    const Opened o = opened(profiler)[0];
    EXPECT_EQ(o.service, "profilerReceiverBvp");
    // The frame is the opening message itself, not a data frame sent after it, and it keeps its
    // 4-byte head inside the wrapping.
    expectWrapped(o.first, 42, 30, first);
    EXPECT_NE(c->profilerCmd, nullptr);

    // A threat-flow chunk goes the same way, on the same session.
    const std::string chunk = kxpFrame(9, std::string("\x01\x02", 2) + "flow");
    ASSERT_EQ(withBuff(chunk, [&](PlugBuff *b) { return processMessageProfiler(c, b, r); }), 0);
    ASSERT_TRUE(net.runUntil([&] { return !data(profiler).empty(); }));
    expectWrapped(data(profiler)[0], 42, 30, chunk);
    // Still one session: the second frame used the command kept in c->profilerCmd.
    EXPECT_EQ(opened(profiler).size(), 1u);
    // The two bytes behind the chunk's head are read as a big-endian number: 0x0102 is 258.
    EXPECT_TRUE(trace.has("processMessageProfiler: threat-flow chunk  sequence number = 258\n"));
}

TEST_F(DdTpx, AClosedProfilerCommandIsAbortedAndTheFrameSentOnANewOne)
{
    synctest::SharedTraceCapture trace;
    csptest::RawPeer *profiler = raw("profilerMgrLink");
    BvDdSession *r = device(31, 1, 0, nullptr);
    ASSERT_EQ(withBuff(kxpFrame(8, kxpMessage(1, 1, "one")), [&](PlugBuff *b) { return processMessageProfiler(c, b, r); }), 0);
    ASSERT_TRUE(net.runUntil([&] { return !opened(profiler).empty(); }));
    // Kept apart because the handler replaces c->profilerCmd, while the wait below is about this
    // first command.
    SyncCmd *old = c->profilerCmd;
    profiler->send(csptest::disconnect(901, opened(profiler)[0].serverId, 1));
    // The close must have been noticed before the second frame is handled; until then the command
    // still counts as alive and the frame would be sent on it.
    ASSERT_TRUE(net.runUntil([&] { return syncCmdAlive(old) == 0; }));

    const std::string second = kxpFrame(11, kxpMessage(3, 2, "two"));
    ASSERT_EQ(withBuff(second, [&](PlugBuff *b) { return processMessageProfiler(c, b, r); }), 0);
    EXPECT_TRUE(trace.has("Sync command disconnect: response incomplete\n"));
    ASSERT_TRUE(net.runUntil([&] { return opened(profiler).size() == 2; }));
    expectWrapped(opened(profiler)[1].first, 42, 31, second);
    EXPECT_NE(c->profilerCmd, nullptr);
    // The second frame went out as the new session's opening message and was not also sent as data
    // on either session.
    EXPECT_TRUE(data(profiler).empty());
}

TEST_F(DdTpx, ATimedOutProfilerCommandIsAbortedAndItsFrameDropped)
{
    synctest::SharedTraceCapture trace;
    csptest::RawPeer *profiler = raw("profilerMgrLink");
    BvDdSession *r = device(32, 1, 0, nullptr);
    ASSERT_EQ(withBuff(kxpFrame(8, kxpMessage(1, 0, "open")), [&](PlugBuff *b) { return processMessageProfiler(c, b, r); }), 0);
    ASSERT_TRUE(net.runUntil([&] { return !opened(profiler).empty(); }));
    // The profiler stops the flow and takes nothing more.
    profiler->send(csptest::ids(csptest::word(5, 0, 2), 902, opened(profiler)[0].serverId));
    // Lets the stop word reach the server before the frames that are meant to stall.
    net.turns(20);
    // A short timeout keeps the stalled send from holding up the test for long.
    syncCmdSetTimeout(c->profilerCmd, 200);
    const std::string stalled(1000, 's');
    // The number of frames that still fit before a send has to wait is not fixed here, so the loop
    // goes on until the trace shows the timeout. Each frame is 4 + 20 + 1000 = 1024 bytes, and 40
    // rounds are the upper limit.
    for (int i = 0; i < 40 && !trace.has("Timed out while trying to send response\n"); i++) {
        // The result is 0 even in the round that times out: the profiler path drops the frame
        // without reporting an error to the caller. The log manager's path returns -1 in the same
        // situation.
        ASSERT_EQ(withBuff(kxpFrame(8, kxpMessage(1, static_cast<uint32_t>(i), stalled)),
                           [&](PlugBuff *b) { return processMessageProfiler(c, b, r); }),
                  0);
    }
    ASSERT_TRUE(trace.has("Timed out while trying to send response\n"));
    EXPECT_EQ(c->profilerCmd, nullptr);
    // A timeout clears the command but does not open another at once; that waits for the next
    // frame. A command found closed beforehand is instead replaced within the same call.
    EXPECT_EQ(opened(profiler).size(), 1u);
    // The profiler learns why its session ended.
    ASSERT_TRUE(net.runUntil([&] { return !disconnectCauses(profiler).empty(); }));
    // 41 is DD_PROFILER_ABORT_CAUSE.
    EXPECT_EQ(disconnectCauses(profiler), std::vector<uint32_t>{41});
    // The next frame opens a new command with itself, not the lost one.
    const std::string next = kxpFrame(8, kxpMessage(1, 99, "next"));
    ASSERT_EQ(withBuff(next, [&](PlugBuff *b) { return processMessageProfiler(c, b, r); }), 0);
    ASSERT_TRUE(net.runUntil([&] { return opened(profiler).size() == 2; }));
    expectWrapped(opened(profiler)[1].first, 42, 32, next);
}

TEST_F(DdTpx, ABvpDeviceDownReachesTheProfilerAsTheSixteenByteFrame)
{
    csptest::RawPeer *profiler = raw("profilerMgrLink");
    BvDdSession *r = device(33, 0, 0, nullptr);
    // No profiler command exists yet, so the notice has to open the session itself. The frame's
    // buffer is sized 268, yet exactly 16 bytes must arrive.
    ASSERT_EQ(run([&] { return notifyProfilerDeviceDown(c, r); }), 0);
    ASSERT_TRUE(net.runUntil([&] { return !opened(profiler).empty(); }));
    expectWrapped(opened(profiler)[0].first, 42, 33, kDeviceDown);
}

TEST_F(DdTpx, WithoutTheProfilerLinkTheFrameIsRefused)
{
    synctest::SharedTraceCapture trace;
    BvDdSession *r = device(34, 1, 0, nullptr);
    // No peer was connected at the profiler's location, so starting the command fails. The slot
    // has to stay null, or a later frame would try to use a command that was never made.
    EXPECT_EQ(withBuff(kxpFrame(8, ""), [&](PlugBuff *b) { return processMessageProfiler(c, b, r); }), -1);
    EXPECT_TRUE(trace.has("processProfilerSyncCmdSart: failed to create profiler cmd object\n"));
    EXPECT_EQ(c->profilerCmd, nullptr);
}

// ---- packet data ----

TEST_F(DdTpx, PacketDataGoesToTheLogManagerAndIsDroppedWithoutOne)
{
    synctest::SharedTraceCapture trace;
    csptest::RawPeer *logMgr = raw("log-manager");
    BvDdSession *r = device(40, 1, 0, nullptr);
    const std::string frame = kxpFrame(10, kxpMessage(7, 1, "packets"));
    // The log manager's peer is connected, yet the frame is refused: unlike the profiler path,
    // this handler does not open a command and relies on logMgrConn being set for it.
    EXPECT_EQ(withBuff(frame, [&](PlugBuff *b) { return processMessagePacketData(c, b, r); }), -1);
    EXPECT_TRUE(trace.has("processMessagePacketData: logMgrConn is NULL, packet data dropped\n"));
    c->logMgrConn = open("log-manager", "logMgr");
    EXPECT_EQ(withBuff(frame, [&](PlugBuff *b) { return processMessagePacketData(c, b, r); }), 0);
    ASSERT_TRUE(net.runUntil([&] { return !data(logMgr).empty(); }));
    expectWrapped(data(logMgr)[0], 43, 40, frame);
}

TEST_F(DdTpx, ALogManagerThatWentIsAbortedClearedAndNotReplaced)
{
    synctest::SharedTraceCapture trace;
    csptest::RawPeer *logMgr = raw("log-manager");
    BvDdSession *r = device(41, 1, 0, nullptr);
    // A copy of the pointer is needed because the handler clears c->logMgrConn, and the liveness
    // check is made on the command itself.
    SyncCmd *cmd = open("log-manager", "logMgr");
    c->logMgrConn = cmd;
    ASSERT_TRUE(net.runUntil([&] { return !opened(logMgr).empty(); }));
    logMgr->send(csptest::disconnect(903, opened(logMgr)[0].serverId, 1));
    ASSERT_TRUE(net.runUntil([&] { return syncCmdAlive(cmd) == 0; }));
    EXPECT_EQ(withBuff(kxpFrame(10, kxpMessage(7, 1, "x")), [&](PlugBuff *b) { return processMessagePacketData(c, b, r); }),
              -1);
    EXPECT_TRUE(trace.has("Sync command disconnect: response incomplete\n"));
    EXPECT_EQ(c->logMgrConn, nullptr);
    // No second session was opened; the slot stays null until something else sets it.
    EXPECT_EQ(opened(logMgr).size(), 1u);
}

TEST_F(DdTpx, ATimedOutLogManagerIsAbortedWithItsCauseAndCleared)
{
    synctest::SharedTraceCapture trace;
    csptest::RawPeer *logMgr = raw("log-manager");
    BvDdSession *r = device(42, 1, 0, nullptr);
    SyncCmd *cmd = open("log-manager", "logMgr");
    c->logMgrConn = cmd;
    ASSERT_TRUE(net.runUntil([&] { return !opened(logMgr).empty(); }));
    // The log manager stops the flow and takes nothing more.
    logMgr->send(csptest::ids(csptest::word(5, 0, 2), 904, opened(logMgr)[0].serverId));
    net.turns(20);
    syncCmdSetTimeout(cmd, 200);
    const std::string stalled(1000, 's');
    // Overwritten in each round. The loop ends as soon as the trace shows the timeout, so the
    // value checked afterwards belongs to the frame that timed out, and earlier rounds may well
    // have returned 0.
    int rc = 0;
    for (int i = 0; i < 40 && !trace.has("Timed out while trying to send response\n"); i++) {
        rc = withBuff(kxpFrame(10, kxpMessage(7, static_cast<uint32_t>(i), stalled)),
                      [&](PlugBuff *b) { return processMessagePacketData(c, b, r); });
    }
    ASSERT_TRUE(trace.has("Timed out while trying to send response\n"));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(c->logMgrConn, nullptr);
    ASSERT_TRUE(net.runUntil([&] { return !disconnectCauses(logMgr).empty(); }));
    // The log manager gets the same cause, 41, as the profiler does.
    EXPECT_EQ(disconnectCauses(logMgr), std::vector<uint32_t>{41});
    EXPECT_EQ(opened(logMgr).size(), 1u);
}

// ---- PM and log-manager requests ----

TEST_F(DdTpx, PmRequestsBecomeTheFramesOfTheirDevice)
{
    // One request with the device it is meant for and the outcome: the handler's result, the bytes
    // the device gets and a piece of the trace.
    struct Case {
        const char *name;
        uint16_t group;
        uint32_t kind;
        std::string bytes;
        int rc;
        std::string frame;  // what the device gets; empty: nothing
        const char *trace;
    };
    const std::string avt = kxpMessage(3, 8, "avt?");
    const std::string start = kxpMessage(1, 9, "go");
    const std::string odd = kxpMessage(2, 9, "?");
    // 512 is DD_PM_PAYLOAD_MAX, the largest byte array a BVP device takes; the next string is one
    // byte over it.
    const std::string full(512, 'p');
    const std::string over(513, 'p');
    const std::string logReq = kxpMessage(5, 1, "log");
    // For group 42 and a TPX device the message id picks the frame's kind: 3 gives 11, 1 gives 8,
    // and 2 is refused. A BVP device gets the bytes unread behind a head ending in 9. Group 43
    // gives kind 10 for both device kinds.
    const Case cases[] = {
        {"TPX message id 3", 42, 1, avt, 0, kxpFrame(11, avt), "processMessagePM: Requesting avt data with opcode b\n"},
        {"TPX message id 1", 42, 1, start, 0, kxpFrame(8, start), "KXP messageId = 1\n"},
        {"TPX other id", 42, 1, odd, -1, "", "processMessagePM: Wrong Opcode\n"},
        {"BVP 512 bytes", 42, 0, full, 0, std::string("\x02\x00\x00\x09", 4) + full, "PM to device: deviceId"},
        {"BVP 513 bytes", 42, 0, over, -1, "", " Error in message size 513 > 512: QRM -> Parvexi\n"},
        {"log manager", 43, 1, logReq, 0, kxpFrame(10, logReq), "PM to device: deviceId"},
        {"log manager, BVP device", 43, 0, logReq, 0, kxpFrame(10, logReq), "PM to device: deviceId"},
        {"other device kind", 42, 7, start, -1, "", "processMessagePM: invalid device type = 7 for device [5 57]\n"},
    };
    // Ids count up by one per row, so the eighth and last row has device 57, as its expected trace
    // "[5 57]" says. A row added before it shifts that number.
    uint32_t id = 50;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        synctest::SharedTraceCapture trace;
        // A location of its own for each row keeps the frames of one device out of another's list,
        // so data(dev)[0] is this row's frame.
        const std::string location = "dev-" + std::to_string(id);
        csptest::RawPeer *dev = raw(location.c_str());
        BvDdSession *r = device(id, k.kind, 0, location.c_str());
        const std::string request =
            bvpBuild('r', 12, k.group, 1, {intArg(static_cast<int32_t>(id)), intArg(kDomain), bytesArg(k.bytes)});
        EXPECT_EQ(withBuff(request, [&](PlugBuff *b) { return processMessagePM(c, b); }), k.rc);
        EXPECT_TRUE(trace.has(k.trace)) << trace.all();
        if (!k.frame.empty()) {
            ASSERT_TRUE(net.runUntil([&] { return !data(dev).empty(); }));
            EXPECT_EQ(data(dev)[0], k.frame);
            EXPECT_EQ(data(dev)[0].size(), k.frame.size());
        } else {
            // Nothing can be waited for when no frame is expected, so a few turns give a wrongly
            // sent one time to show up.
            net.turns(5);
            EXPECT_TRUE(data(dev).empty());
        }
        (void)r;
        id++;
    }
}

TEST_F(DdTpx, PmRequestsThatCannotBeDeliveredAreRefusedWithoutReadingPastThem)
{
    synctest::SharedTraceCapture trace;
    csptest::RawPeer *dev = raw("dev-60");
    device(60, 1, 0, "dev-60");
    device(61, 1, 1, nullptr);  // pending
    device(62, 0, 0, nullptr);  // no command
    device(63, 2, 0, nullptr);  // SSH without its profiler channel
    auto pm = [&](const std::string &m) {
        return withBuff(m, [&](PlugBuff *b) { return processMessagePM(c, b); });
    };
    const std::string bytes = kxpMessage(3, 0, "x");
    // Ids but no message id behind them; then not even the ids.
    const std::string noId = bvpBuild('r', 1, 42, 1, {intArg(60), intArg(kDomain)});
    // The ids are complete and name a connected TPX device, so the missing message id is what gets
    // the request refused.
    EXPECT_EQ(pm(noId), -1);
    EXPECT_TRUE(trace.has("processMessagePM: request too short for its message id, dropped\n"));
    // A byte array too short to hold the message id.
    EXPECT_EQ(pm(bvpBuild('r', 1, 42, 1, {intArg(60), intArg(kDomain), bytesArg("ab")})), -1);
    // The capture covers the whole test, so this has to stand before any request whose message id
    // can be read. It shows that the two bytes "ab" were not taken for a 4-byte id.
    EXPECT_FALSE(trace.has("KXP messageId"));
    // Cut at 45 bytes, the request no longer holds both ids whole, and the handler must notice
    // that before it looks up a device.
    EXPECT_EQ(pm(noId.substr(0, 45)), -1);
    EXPECT_TRUE(trace.has("processMessagePM: request too short for its device ids, dropped\n"));
    // Device 61 has a record but is still pending, and 99 has none; both are reported as not
    // connected.
    EXPECT_EQ(pm(bvpBuild('r', 1, 42, 1, {intArg(61), intArg(kDomain), bytesArg(bytes)})), -1);
    EXPECT_EQ(pm(bvpBuild('r', 1, 42, 1, {intArg(99), intArg(kDomain), bytesArg(bytes)})), -1);
    EXPECT_TRUE(trace.has("processMessagePM: Device not connected for domainId 5, deviceId 61\n"));
    EXPECT_TRUE(trace.has("processMessagePM: Device not connected for domainId 5, deviceId 99\n"));
    EXPECT_EQ(pm(bvpBuild('r', 1, 44, 1, {intArg(60), intArg(kDomain), bytesArg(bytes)})), -1);
    EXPECT_TRUE(trace.has("processMessagePM: unknown BVP group 44\n"));
    EXPECT_EQ(pm(bvpBuild('r', 1, 42, 1, {intArg(62), intArg(kDomain), bytesArg("x")})), -1);
    EXPECT_TRUE(trace.has("processMessagePM: session to device [5 62] does not exist\n"));
    // A missing command has a different trace for kind 2 than for the BVP device above, though
    // both return -1.
    EXPECT_EQ(pm(bvpBuild('r', 1, 42, 1, {intArg(63), intArg(kDomain), bytesArg("x")})), -1);
    EXPECT_TRUE(trace.has("processMessagePM: command object for device [5 63], type = 2 is null\n"));
    net.turns(5);
    // Device 60 is the one with a peer, so a request that slipped through to it would show here.
    EXPECT_TRUE(data(dev).empty());
}

// ---- configuration answer ----

class DdTpxConfig : public DdTpx {
protected:
    // Connects the peers that completing a device talks to: two that answer set requests and four
    // raw ones whose frames are inspected. The commands to DC and DDH are opened here because the
    // handlers expect them in the context already.
    void SetUp() override
    {
        gui = sim("myGuiSvr");
        // Picks the reply by what the request asks for. dbSerial is read when the request arrives,
        // so a test can set it after SetUp but must do so before calling answer().
        gui->handlers["setDbManager"] = [this](const std::string &t) {
            SetAnswer a;
            if (t.find("basicstatus.serial") != std::string::npos) {
                // An empty response stands for a device the database does not know.
                a.text = dbSerial.empty() ? "(reply :status (success) :response ())"
                                          : "(reply :status (success) :response (:20 (:basicstatus (:serial (" +
                                                dbSerial + ")))))";
            } else if (t.find("header.platform") != std::string::npos) {
                a.text = "(reply :status (success) :response (:20 (:header (:platform (BV-TPX-9) :os-version (5.1)))))";
            }
            return a;
        };
        // The two replies differ in shape: for getDevState the status sits one level deeper,
        // inside an unnamed set.
        gui->handlers["deviceMiscManager"] = [](const std::string &t) {
            SetAnswer a;
            a.text = t.find("getDevState") != std::string::npos
                         ? "(reply :response (: (:status (OK) :deploymentstate (deployed))))"
                         : "(reply :response (:status (OK) :deploymentstate (deployed)))";
            return a;
        };
        redirector = sim("loopback-dd");
        profiler = raw("profilerMgrLink");
        dc = raw("DC");
        ddh = raw("DDH");
        dev = raw("tpx-20");
        c->dcConn = open("DC", "dc");
        c->ddhConn = open("DDH", "ddh");
        // Kind 1 in the pending state, the starting point from which a configuration answer may
        // complete the device.
        r = device(20, 1, BV_DD_STATE_TPX_PENDING, "tpx-20");
    }

    // Sends the set as message 11 in a frame of kind 6. The text ends in a zero byte, which is
    // counted in the message's length.
    int answer(const std::string &set)
    {
        const std::string frame = kxpFrame(6, kxpMessage(11, 0, set + std::string(1, '\0')));
        return withBuff(frame, [&](PlugBuff *b) { return devicedaemon::processMessageConfig(c, b, r); });
    }
    // Searches the text of the requests seen so far, whichever handler they went to.
    bool guiGot(const std::string &piece)
    {
        for (const auto &q : gui->requests) {
            if (q.second.find(piece) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The connect notice 'p' {22, 5} [serial, domainId, deviceId, 0, 1] a peer got.
    void expectConnectNotice(const csptest::RawPeer *peer, const std::string &serial)
    {
        // A failed ASSERT leaves this helper but not the test that called it, so the caller's
        // later checks still run.
        ASSERT_TRUE(net.runUntil([&] { return !data(peer).empty(); }));
        Bvp b;
        ASSERT_TRUE(bvpParse(data(peer)[0], b));
        EXPECT_EQ(b.pdu, 'p');
        EXPECT_EQ(b.group, 22);
        EXPECT_EQ(b.index, 5);
        std::vector<Arg> a;
        // The format names one string and four numbers, in the order they are read below.
        ASSERT_TRUE(bvpArgs(b.args, "72222", a));
        EXPECT_EQ(a[0].text, serial);
        EXPECT_EQ(a[1].num, static_cast<int32_t>(kDomain));
        EXPECT_EQ(a[2].num, 20);
        EXPECT_EQ(a[3].num, 0);
        EXPECT_EQ(a[4].num, 1);
    }

    SimSuitePeer *gui = nullptr;
    SimSuitePeer *redirector = nullptr;
    csptest::RawPeer *profiler = nullptr;
    csptest::RawPeer *dc = nullptr;
    csptest::RawPeer *ddh = nullptr;
    csptest::RawPeer *dev = nullptr;
    BvDdSession *r = nullptr;
    // The serial the database knows for the device; empty makes the device unknown.
    std::string dbSerial;
};

TEST_F(DdTpxConfig, AnAnswerWithDcCompletesTheDeviceWithEveryNotice)
{
    synctest::SharedTraceCapture trace;
    dbSerial = "0000000000TPX020";
    // The result is checked after the database writes, so a failure further on does not hide
    // whether the device was stored.
    const int rc = answer(kGoodAnswer);
    // Stored as the reduced broker stores it.
    EXPECT_TRUE(guiGot("000000000000AB12"));
    EXPECT_TRUE(guiGot("TPX5.1"));
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(r->state, BV_DD_STATE_CONNECTED);
    // The record takes the database's serial, not the AB12 of the answer, which is only stored,
    // padded with twelve zeros to 16 characters.
    EXPECT_STREQ(r->serial, "0000000000TPX020");
    EXPECT_STREQ(r->platform, "BV-TPX-9");
    EXPECT_EQ(findDeviceSerialDevSn(c, "0000000000TPX020"), r);
    // The status redirector's set.
    ASSERT_EQ(redirector->requests.size(), 1u);
    EXPECT_EQ(redirector->requests[0].first, "StatusRedirector");
    ZoSet *status = synctest::setOf(redirector->requests[0].second.c_str());
    ASSERT_NE(status, nullptr);
    EXPECT_STREQ(zoSetName(status), "deviceBroker");
    EXPECT_STREQ(zoSetGetName(status, "state"), "0");
    EXPECT_STREQ(zoSetGetName(status, "deviceID"), "20");
    EXPECT_STREQ(zoSetGetName(status, "cfgState"), "deployed");
    zoSetDestruct(status);
    // The profiler's notice.
    ASSERT_TRUE(net.runUntil([&] {
        for (const std::string &m : profiler->got) {
            if (m.find("deviceConnNotify") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    for (const std::string &m : profiler->got) {
        // The set's text sits behind binary bytes of the frame, so parsing starts at its opening
        // parenthesis. Messages without it are passed over.
        const size_t at = m.find("(profilerReceiver");
        if (at == std::string::npos) {
            continue;
        }
        ZoSet *notice = synctest::setOf(m.substr(at).c_str());
        ASSERT_NE(notice, nullptr);
        EXPECT_STREQ(zoSetGetName(notice, "command"), "deviceConnNotify");
        EXPECT_STREQ(zoSetGetName(zoSetGet(notice, "response"), "isConnected"), "true");
        zoSetDestruct(notice);
    }
    // Connect notices to DC and DDH, the root virtual system to the device.
    expectConnectNotice(dc, "0000000000TPX020");
    expectConnectNotice(ddh, "0000000000TPX020");
    ASSERT_TRUE(net.runUntil([&] { return !data(dev).empty(); }));
    Bvp root;
    ASSERT_TRUE(bvpParse(data(dev)[0], root));
    EXPECT_EQ(root.group, 29);
    EXPECT_EQ(root.index, 8);
    EXPECT_TRUE(guiGot("7Q_Dev_Connect"));
    EXPECT_TRUE(trace.has("** Complete Nth Conn Success **"));
}

TEST_F(DdTpxConfig, ADeviceUnknownToTheDatabaseTakesThePlaceholderSerial)
{
    synctest::SharedTraceCapture trace;
    const int rc = answer(kGoodAnswer);
    EXPECT_TRUE(trace.has("TPX serial number not known for device!\n"));
    // The answer's own serial AB12 is not used in its place. The device still completes, and the
    // placeholder is what it is indexed and announced by.
    EXPECT_STREQ(r->serial, "abcdefghijklnmopqrs");
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(r->state, BV_DD_STATE_CONNECTED);
    EXPECT_EQ(findDeviceSerialDevSn(c, "abcdefghijklnmopqrs"), r);
    expectConnectNotice(dc, "abcdefghijklnmopqrs");
}

TEST_F(DdTpxConfig, OtherIdsAndOtherKindsAreDroppedAndCompletedDevicesRelayToDdh)
{
    synctest::SharedTraceCapture trace;
    const std::string other = kxpFrame(6, kxpMessage(12, 0, std::string("x\0", 2)));
    // Id 12 instead of 11: the message is dropped with 0, not an error, and the device stays
    // pending without a request to the database.
    EXPECT_EQ(withBuff(other, [&](PlugBuff *b) { return devicedaemon::processMessageConfig(c, b, r); }), 0);
    EXPECT_TRUE(trace.has("processMessageConfig: received messageId = 12 before device completes connection\n"));
    EXPECT_EQ(r->state, BV_DD_STATE_TPX_PENDING);
    EXPECT_TRUE(gui->requests.empty());
    // A device of another kind whose hello was refused cannot complete this way.
    BvDdSession *refused = device(21, 0, BV_DD_STATE_VERSION, nullptr);
    const std::string good = kxpFrame(6, kxpMessage(11, 0, kGoodAnswer + std::string(1, '\0')));
    // The answer itself is the good one with id 11, so the device's kind alone decides. This is
    // refused with -1, and the state must stay as it was.
    EXPECT_EQ(withBuff(good, [&](PlugBuff *b) { return devicedaemon::processMessageConfig(c, b, refused); }), -1);
    EXPECT_TRUE(trace.has("processMessageConfig: device [5 21] of kind 0 is no TPX device, answer dropped\n"));
    EXPECT_EQ(refused->state, BV_DD_STATE_VERSION);
    EXPECT_TRUE(gui->requests.empty());
    // Once completed, configuration frames are DDH's, in group 40 without their head.
    r->state = BV_DD_STATE_CONNECTED;
    const std::string later = kxpFrame(6, kxpMessage(4, 2, std::string("cfg\0", 4)));
    EXPECT_EQ(withBuff(later, [&](PlugBuff *b) { return devicedaemon::processMessageConfig(c, b, r); }), 0);
    ASSERT_TRUE(net.runUntil([&] { return !data(ddh).empty(); }));
    // The frame is 4 + 20 + 4 = 28 bytes, and DDH gets the last 24. The profiler and the log
    // manager get their frames with the head.
    expectWrapped(data(ddh)[0], 40, 20, later.substr(4));
}

TEST_F(DdTpxConfig, WithoutDcTheStoredDeviceIsLetGo)
{
    synctest::SharedTraceCapture trace;
    // Kept aside because the destructor disconnects what it finds in the context; the last line
    // puts the command back for it.
    SyncCmd *dcCmd = c->dcConn;
    c->dcConn = nullptr;
    // The missing DC command is noticed after the answer was accepted, and the device must not
    // reach the connected state.
    EXPECT_EQ(answer(kGoodAnswer), -1);
    EXPECT_TRUE(trace.has("DC not connected to device broker, pulling down device connection\n"));
    EXPECT_TRUE(trace.has("processMessageConfig: processResponseOneBForTpx returned error for device[20 5]\n"));
    EXPECT_NE(r->state, BV_DD_STATE_CONNECTED);
    c->dcConn = dcCmd;
}

} // namespace
