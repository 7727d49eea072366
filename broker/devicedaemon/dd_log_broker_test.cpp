/*
 * Drives the log service through simulated device peers and checks what it writes to them, what it
 * hands to the recorder and what it drops. The messages are put together by helpers of this test,
 * independent of the service's own encoding. The fixture registers the service and points the
 * recorder sink at a fake that either copies and frees what it is given or refuses it. The service
 * works on its own thread, so the tests wait for a count, a session's data or a trace line before
 * they compare. The last test has the xmllint program read the sent texts.
 */
#include "broker/devicedaemon/dd_log_broker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/devicedaemon/dd_recorder.h"
#include "broker/peer_test_support.h"
#include "foundation/sys/sys_test_util.h"
#include "session/bvp/bvp_dict.h"
#include "session/sync_test_support.h"
#include "tools/sim/sim_suite_peer.h"

namespace {

using namespace simpeer;
using namespace devicedaemon;

constexpr const char *kService = "DeviceBrokerForLog";

// What the device side's NthConn plug sends, written from its wire tables.
std::string oneA(uint32_t domainId, uint32_t deviceId, int linkKind)
{
    return bvpBuild('r', 1, 22, 10,
                    {intArg(1), byteArg(0), intArg(static_cast<int32_t>(domainId)),
                     intArg(static_cast<int32_t>(deviceId)), byteArg(0), intArg(1700000000), byteArg(0),
                     intArg(linkKind), intArg(0x0A000001)});
}

// [3][channel][value][type], domainId, deviceId, link kind, then the rest.
std::string channelMsg(int channel, int type, uint32_t domainId, uint32_t deviceId, const std::string &rest,
                       uint32_t linkKind = 2)
{
    // The head comes to 4 + 3 * 4 = 16 bytes; with a family behind it the message has 20.
    std::string m;
    m += '\x03';
    m += static_cast<char>(channel);
    m += '\x00';
    m += static_cast<char>(type);
    return m + be32(domainId) + be32(deviceId) + be32(linkKind) + rest;
}

// KXP head {2, 0, 0, kind}, domainId, deviceId, link kind, the log data.
std::string kxpLog(int kind, uint32_t domainId, uint32_t deviceId, uint32_t linkKind, const std::string &data)
{
    // The length is given because the literal contains NULs; without it the string would end after
    // the first byte.
    std::string m("\x02\x00\x00", 3);
    m += static_cast<char>(kind);
    return m + be32(domainId) + be32(deviceId) + be32(linkKind) + data;
}

int countOf(const std::string &all, const std::string &piece)
{
    int n = 0;
    for (size_t at = all.find(piece); at != std::string::npos; at = all.find(piece, at + 1)) {
        n++;
    }
    return n;
}

// A copy of what the service queued, since the fake frees the original at once. hasData tells an
// item without a buffer from one whose buffer is empty.
struct Item {
    uint16_t kind;
    uint16_t family;
    uint32_t domainId;
    uint32_t deviceId;
    bool hasData;
    std::string data;
};

struct Fragment {
    uint32_t domainId;
    uint32_t deviceId;
    uint32_t kind;
    std::string data;
};

std::string bytesOf(const PlugBuff *b)
{
    return b == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(b->dataStart), plugBuffDataLength(b));
}

// The recorder's queues as the service sees them: keeps what it is given,
// or refuses it (the service must then free it; the leak checker watches).
class Recorder {
public:
    // The sink takes plain functions without a context, so they find the running test's recorder
    // through this static pointer. It has to be set before the service can enqueue.
    static Recorder *&current()
    {
        static Recorder *r = nullptr;
        return r;
    }
    // Follows the queue's ownership rule: 0 takes the item and its data, -1 leaves both with the
    // service. Refused calls are counted as well, so a test can wait for them.
    static int db(BvDdLogItem *item)
    {
        Recorder *r = current();
        std::lock_guard<std::mutex> lock(r->m_);
        r->offered_++;
        if (r->refuse_) {
            return -1;
        }
        // The bytes are copied before the buffer and the item are freed below.
        r->items_.push_back({item->type, item->deviceFamily, item->domainId, item->deviceId, item->data != nullptr,
                             bytesOf(item->data)});
        bvDdFreeLogBuffer(item->data);
        bvFree(item);
        return 0;
    }
    // The same rule for syslog fragments, where the descriptor itself changes hands along with its
    // bytes.
    static int hvi(uint32_t domainId, uint32_t deviceId, uint32_t kind, PlugBuff *buffer)
    {
        Recorder *r = current();
        std::lock_guard<std::mutex> lock(r->m_);
        r->offered_++;
        if (r->refuse_) {
            return -1;
        }
        r->fragments_.push_back({domainId, deviceId, kind, bytesOf(buffer)});
        bvDdFreeLogBuffer(buffer);
        return 0;
    }
    // Returns a copy made under the lock, so a test can look through it while the service thread
    // goes on adding.
    std::vector<Item> items()
    {
        std::lock_guard<std::mutex> lock(m_);
        return items_;
    }
    std::vector<Fragment> fragments()
    {
        std::lock_guard<std::mutex> lock(m_);
        return fragments_;
    }
    int offered()
    {
        std::lock_guard<std::mutex> lock(m_);
        return offered_;
    }
    void refuse(bool on)
    {
        std::lock_guard<std::mutex> lock(m_);
        refuse_ = on;
    }

private:
    std::mutex m_;
    std::vector<Item> items_;
    std::vector<Fragment> fragments_;
    int offered_ = 0;
    bool refuse_ = false;
};

// The netconf texts, from the protocol's documents.
const std::string kHelloText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><hello>\n<capabilities>\n<capability>"
    "urn:ietf:params:netconf:base:1.0</capability>\n</capabilities>\n</hello>\n]]>]]>";

// The two spaces before xmlns are part of the expected text, which is compared byte for byte.
std::string subscriptionText(uint32_t messageId)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rpc message-id=\"" + std::to_string(messageId) +
           "\"  xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" ><get-syslog-events><stream>"
           "default-log-messages</stream></get-syslog-events></rpc>\n]]>]]>";
}

class DdLogBroker : public ::testing::Test {
protected:
    DdLogBroker() : node(net, "log-node")
    {
        bvBvpDictInit();
        peertest::pollEachTurn(net, peers);
        // The recorder and the sink are in place before the service is registered, so no item can
        // arrive without a receiver.
        Recorder::current() = &rec;
        BvDdRecorderSink sink{};
        sink.dbEnqueue = Recorder::db;
        sink.hviEnqueue = Recorder::hvi;
        bvDdSetRecorderSink(&sink);
        EXPECT_EQ(initDeviceBrokerServiceForLog(node.csp), 1);
    }
    ~DdLogBroker() override
    {
        // Setting the flag does not wake a thread that waits for an event, so the loop below sends
        // messages until the service has ended.
        bvDdLogBrokerRequestStop();
        // Any event wakes the thread, which then sees the stop; a poke after
        // it returned starts an instance that stops after its first message.
        for (int i = 0; i < 20; i++) {
            if (!bvDdLogBrokerRunning() && synctest::workersQuiet(net, 2)) {
                break;
            }
            // A first byte of 9 is neither 2 nor 3, so it goes the BVP way, where a single byte is
            // too short for an OID. It thus wakes the thread without binding or queueing anything.
            link()->open(kService, std::string(1, '\x09'));
            net.runUntil([] { return !bvDdLogBrokerRunning(); }, 2);
        }
        // The service goes first and the sink after it, so the thread cannot enqueue to a recorder
        // that is no longer current.
        bvDdLogBrokerShutdown();
        bvDdSetRecorderSink(nullptr);
        Recorder::current() = nullptr;
        peers.clear();
    }

    SimSuitePeer *link() { return peertest::addPeer(net, node, peers, nullptr); }

    bool waitData(SimSuitePeer *p, uint32_t s, size_t n)
    {
        return net.runUntil([&] { return p->session(s)->data.size() >= n; });
    }

    bool waitItems(size_t n)
    {
        return net.runUntil([&] { return rec.items().size() >= n; });
    }

    // An SSH device whose init went through: its session.
    uint32_t sshInit(SimSuitePeer *dev, uint32_t domainId, uint32_t deviceId)
    {
        // The one piece of data awaited is the open request for channel 2. Once it has arrived,
        // the service has handled the init.
        const uint32_t s = dev->open(kService, oneA(domainId, deviceId, 2));
        EXPECT_TRUE(waitData(dev, s, 1));
        return s;
    }

    // The log channel's own session, after its hello and subscription.
    uint32_t openChannel(SimSuitePeer *dev, uint32_t domainId, uint32_t deviceId, uint32_t family)
    {
        // Needs an earlier sshInit for the same device, and each sshInit is good for one call: the
        // service accepts a single response per open request. The two pieces awaited are the hello
        // and the subscription.
        const uint32_t ch = dev->open(kService, channelMsg(2, 18, domainId, deviceId, be32(family)));
        EXPECT_TRUE(waitData(dev, ch, 2));
        return ch;
    }

    // The order of the members matters: node is built on net, so net has to be declared before it,
    // and members are destroyed in reverse.
    csptest::Net net;
    csptest::Node node;
    std::vector<std::unique_ptr<SimSuitePeer>> peers;
    Recorder rec;
};

// A request toward the device side: [type][channel][u16 BE total length].
void expectRequest(const std::string &m, int type, int channel, const std::string &text)
{
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(m[0]), type);
    EXPECT_EQ(static_cast<uint8_t>(m[1]), channel);
    // The length field counts its own four head bytes, so it must equal the size of the whole
    // message.
    EXPECT_EQ(static_cast<uint8_t>(m[2]) << 8 | static_cast<uint8_t>(m[3]), static_cast<int>(m.size()));
    EXPECT_EQ(m.substr(4), text);
}

TEST_F(DdLogBroker, SshDeviceSubscribesItsLogChannelAndQueuesItsSyslog)
{
    SimSuitePeer *dev = link();
    const uint32_t s = sshInit(dev, 1, 5);
    // Open channel 2 on the subsystem "netconf".
    EXPECT_EQ(dev->session(s)->data[0], std::string("\x11\x02\x00\x0B" "netconf", 11));

    // The message id is the time in seconds at the moment of sending, so it can only be checked
    // against the two readings taken around the call.
    const auto before = static_cast<uint32_t>(time(nullptr));
    const uint32_t ch = openChannel(dev, 1, 5, 0x1234);
    const auto after = static_cast<uint32_t>(time(nullptr));
    const std::vector<std::string> sent = dev->session(ch)->data;
    ASSERT_EQ(sent.size(), 2u);
    expectRequest(sent[0], 6, 2, kHelloText);
    const std::string rpc = sent[1].substr(4);
    const size_t at = rpc.find("message-id=\"");
    ASSERT_NE(at, std::string::npos);
    // 12 is the length of the searched text up to and including the quote; stoul then stops at the
    // closing quote.
    const auto id = static_cast<uint32_t>(std::stoul(rpc.substr(at + 12)));
    EXPECT_GE(id, before);
    EXPECT_LE(id, after);
    // The text is rebuilt with the id just read, so all the rest of it is compared exactly.
    expectRequest(sent[1], 6, 2, subscriptionText(id));
    // The device's session got the open request only.
    EXPECT_EQ(dev->session(s)->data.size(), 1u);

    // One connect item, with the family of the response; the init queued none.
    ASSERT_TRUE(waitItems(1));
    std::vector<Item> items = rec.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, 1);
    EXPECT_EQ(items[0].family, 0x1234);
    EXPECT_EQ(items[0].domainId, 1u);
    EXPECT_EQ(items[0].deviceId, 5u);
    EXPECT_FALSE(items[0].hasData);

    // The end-of-message mark is dropped; the text behind the head is queued.
    dev->send(ch, channelMsg(2, 6, 1, 5, "]]>]]>"));
    dev->send(ch, channelMsg(2, 6, 1, 5, "<14>Dec 17 13:00:00 fw1 kernel: link up"));
    ASSERT_TRUE(net.runUntil([&] { return !rec.fragments().empty(); }));
    dev->send(ch, channelMsg(2, 6, 1, 5, "]]>]]>\n"));
    dev->send(ch, channelMsg(2, 6, 1, 5, "x]]>]]>"));
    // Four messages were sent but two fragments are expected. The service reads a session's
    // messages in order, so once the last one has arrived, the two that began with the mark have
    // been passed over.
    ASSERT_TRUE(net.runUntil([&] { return rec.fragments().size() >= 2; }));
    const std::vector<Fragment> f = rec.fragments();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].domainId, 1u);
    EXPECT_EQ(f[0].deviceId, 5u);
    EXPECT_EQ(f[0].kind, 4u);
    EXPECT_EQ(f[0].data, "<14>Dec 17 13:00:00 fw1 kernel: link up");
    EXPECT_EQ(f[1].data, "x]]>]]>");

    // The device closes the channel: its session ends, the device's stays.
    dev->send(ch, channelMsg(2, 19, 1, 5, ""));
    ASSERT_TRUE(net.runUntil([&] { return dev->session(ch)->ended; }));
    EXPECT_FALSE(dev->session(s)->ended);
    // Still the connect item alone: closing the channel queues no disconnect item.
    EXPECT_EQ(rec.items().size(), 1u);
}

TEST_F(DdLogBroker, BvpAndTpxDevicesQueueAConnectItemAndTheirLogFrames)
{
    // Link kind 0 must give record items of kind 3, and link kind 1 items of kind 4. The devices
    // become 20 and 21, so the rows cannot be mixed up.
    const struct {
        uint32_t linkKind;
        uint16_t frameKind;
    } rows[] = {{0, 3}, {1, 4}};
    size_t seen = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.linkKind);
        const uint32_t device = 20 + row.linkKind;
        SimSuitePeer *dev = link();
        const uint32_t s = dev->open(kService, oneA(3, device, static_cast<int>(row.linkKind)));
        ASSERT_TRUE(waitItems(seen + 1));
        // Another KXP kind is no log frame; the frame after it is.
        dev->send(s, kxpLog(7, 3, device, row.linkKind, "not a log"));
        // The length 11 is 4 binary bytes plus the 7 letters; without it the string would be
        // empty, as it starts with a NUL.
        dev->send(s, kxpLog(3, 3, device, row.linkKind, std::string("\x00\x00\x00\x01records", 11)));
        ASSERT_TRUE(waitItems(seen + 2));
        const std::vector<Item> items = rec.items();
        // Each row adds exactly two items. The frame of kind 7 was sent before the one that was
        // awaited, so an item from it would show up in this count.
        ASSERT_EQ(items.size(), seen + 2);
        EXPECT_EQ(items[seen].kind, 1);
        EXPECT_EQ(items[seen].family, 0);
        EXPECT_EQ(items[seen].deviceId, device);
        EXPECT_FALSE(items[seen].hasData);
        EXPECT_EQ(items[seen + 1].kind, row.frameKind);
        EXPECT_EQ(items[seen + 1].domainId, 3u);
        EXPECT_EQ(items[seen + 1].deviceId, device);
        EXPECT_EQ(items[seen + 1].data, std::string("\x00\x00\x00\x01records", 11));
        // Nothing was asked of a device that is not SSH.
        EXPECT_TRUE(dev->session(s)->data.empty());
        seen += 2;
    }
}

// Every message that is not its session's device's, or too short for what
// is read at fixed offsets, is dropped with a line; nothing is queued.
TEST_F(DdLogBroker, ForeignAndShortMessagesAreDroppedWithALine)
{
    synctest::SharedTraceCapture trace;
    LevelScope level{bvpDeviceServerLinkSupport_level, 5};
    SimSuitePeer *dev = link();
    const uint32_t bvp = dev->open(kService, oneA(1, 9, 0));
    // The waits let both connect items arrive before the table starts, which fixes the count of 2
    // that is checked after it.
    ASSERT_TRUE(waitItems(1));
    sshInit(dev, 1, 5);
    const uint32_t ch = openChannel(dev, 1, 5, 7);
    ASSERT_TRUE(waitItems(2));

    // Stands in the session column as a marker, so it must differ from the ids of the real
    // sessions.
    const uint32_t fresh = 0;  // a new session with the message as its first
    const struct {
        uint32_t session;
        std::string message;
        const char *line;
    } rows[] = {
        {bvp, kxpLog(3, 1, 10, 0, "forged"), "log frame for device [1 10] on the session of device [1 9]"},
        {bvp, kxpLog(3, 1, 9, 0, "").substr(0, 15), "log frame of 15 bytes, shorter than its head"},
        {bvp, std::string("\x02\x00", 2), "KXP frame of kind -1 dropped"},
        {bvp, oneA(1, 10, 0), "init for device [1 10] on the session of device [1 9]"},
        {bvp, bvpBuild('p', 3, 22, 5, {intArg(7)}), "First message is not an init message"},
        {bvp, std::string("\x01\x02\x03", 3), "message too short for its OID"},
        {ch, channelMsg(2, 6, 1, 6, "forged"), "syslog data for device [1 6] on the session of device [1 5]"},
        {ch, channelMsg(2, 19, 1, 6, ""), "channel close for device [1 6] on the session of device [1 5]"},
        {ch, channelMsg(2, 18, 1, 5, ""), "open-channel response of 16 bytes without its family"},
        {ch, channelMsg(2, 5, 1, 5, ""), "received invalid ssh operation 5"},
        {ch, channelMsg(2, 6, 1, 5, "").substr(0, 10), "channel message of 10 bytes, shorter than its head"},
        {ch, channelMsg(3, 6, 1, 5, "other channel"), "message on channel 3 of device [1 5], not the log channel"},
        {fresh, channelMsg(2, 18, 1, 6, be32(7)), "device [1 6] that was not asked to open its log channel"},
        // One open request gives one channel session.
        {fresh, channelMsg(2, 18, 1, 5, be32(7)), "device [1 5] that was not asked to open its log channel"},
        {fresh, channelMsg(2, 6, 1, 5, "no init"), "syslog data for device [1 5] on a session without init message"},
        {fresh, kxpLog(3, 1, 9, 0, "no init"), "log frame for device [1 9] on a session without init message"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        // Counted before sending, because the same text may already stand in the trace; only a
        // further occurrence proves that this row was dropped.
        const int before = countOf(trace.all(), row.line);
        if (row.session == fresh) {
            dev->open(kService, row.message);
        } else {
            dev->send(row.session, row.message);
        }
        EXPECT_TRUE(net.runUntil([&] { return countOf(trace.all(), row.line) > before; }));
    }
    // These are the two connect items from the start; none of the rows added one.
    EXPECT_EQ(rec.items().size(), 2u);
    EXPECT_TRUE(rec.fragments().empty());
    // The channel session still serves its device.
    EXPECT_FALSE(dev->session(ch)->ended);
    dev->send(ch, channelMsg(2, 6, 1, 5, "still here"));
    ASSERT_TRUE(net.runUntil([&] { return !rec.fragments().empty(); }));
    EXPECT_EQ(rec.fragments()[0].data, "still here");
    // The hello and the subscription only, so no dropped message made the service write to the
    // channel again.
    EXPECT_EQ(dev->session(ch)->data.size(), 2u);
}

TEST_F(DdLogBroker, WhatTheRecorderRefusesIsFreed)
{
    // Set before any device connects, so that the very first item is refused too.
    rec.refuse(true);
    SimSuitePeer *dev = link();
    // The frame follows the init at once: it is queued while the service's
    // first message is handled and must still be read.
    const uint32_t bvp = dev->open(kService, oneA(2, 1, 0));
    dev->send(bvp, kxpLog(3, 2, 1, 0, "records"));
    // Link kind 2 queues nothing at its init, so this device's connect item is offered only when
    // its channel opens.
    sshInit(dev, 2, 2);
    const uint32_t ch = openChannel(dev, 2, 2, 1);
    dev->send(ch, channelMsg(2, 6, 2, 2, "syslog text"));
    // Connect, frame, connect, fragment: all offered, all refused.
    EXPECT_TRUE(net.runUntil([&] { return rec.offered() >= 4; })) << rec.offered();
    EXPECT_TRUE(rec.items().empty());
    EXPECT_TRUE(rec.fragments().empty());
}

// Calls the two functions directly on the test's own thread. The item is enqueued before
// processLogMessage returns, so the counts can be compared without waiting.
TEST_F(DdLogBroker, LogItemsByOperationAndRefusedRequests)
{
    const struct {
        int op;
        uint32_t linkKind;
        bool withData;
        int result;
        int kind;  // 0: nothing queued
        bool keepsData;
    } rows[] = {
        {1, 2, false, 0, 1, false}, {1, 0, true, 0, 1, false}, {2, 0, false, 0, 2, false},
        {3, 0, true, 0, 3, true},   {3, 2, true, 0, 3, true},  {3, 1, true, 0, 4, true},
        {9, 0, true, -1, 0, false}, {0, 1, false, -1, 0, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.op);
        const size_t before = rec.items().size();
        PlugBuff buf{};
        if (row.withData) {
            ASSERT_TRUE(netPlugAllocBuff(&buf, 0, 16));
            ASSERT_TRUE(netPlugAppendBuff(&buf, "data", 4));
        }
        // The family 0x10077 is wider than the item's 16-bit field, so 0x0077 is expected below.
        EXPECT_EQ(processLogMessage(row.withData ? &buf : nullptr, 4, 8, row.linkKind, row.op, 0x10077), row.result);
        // Taken over in every case.
        EXPECT_EQ(buf.base, nullptr);
        const std::vector<Item> items = rec.items();
        // Unknown operations give -1 and queue nothing, but the buffer is still taken and freed.
        if (row.kind == 0) {
            EXPECT_EQ(items.size(), before);
            continue;
        }
        ASSERT_EQ(items.size(), before + 1);
        EXPECT_EQ(items.back().kind, row.kind);
        EXPECT_EQ(items.back().family, 0x0077);
        EXPECT_EQ(items.back().domainId, 4u);
        EXPECT_EQ(items.back().deviceId, 8u);
        EXPECT_EQ(items.back().hasData, row.keepsData);
        EXPECT_EQ(items.back().data, row.keepsData ? "data" : "");
    }
    // Type 5 is refused for its type, whereas 17 is valid and fails only on the missing command.
    EXPECT_EQ(sendLogRequestToHviDevice(nullptr, 5, 1, 2, 2, "x", 1), -1);
    EXPECT_EQ(sendLogRequestToHviDevice(nullptr, 17, 1, 2, 2, "netconf", 7), -1);
}

// xmllint (libxml2) reads the hello and the subscription, without the
// end-of-message mark, as well-formed documents naming the NETCONF base
// capability and namespace.
std::string xmllint(const std::string &file, const std::string &args, int *status)
{
    std::string out;
    // The command passes through the shell, so args must bring its own quoting. Error output is
    // merged in, which makes a complaint of xmllint visible in the compared text.
    FILE *p = popen(("xmllint " + args + " " + file + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    *status = pclose(p);
    // The line end that xmllint prints after a result is cut off, so that the bare value can be
    // compared.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

TEST_F(DdLogBroker, HelloAndSubscriptionAreWellFormedNetconf)
{
    SimSuitePeer *dev = link();
    sshInit(dev, 1, 5);
    const uint32_t ch = openChannel(dev, 1, 5, 1);
    systest::TempDir dir;
    const std::string mark = "]]>]]>";
    // The first two rows also name the files for the two sent texts, in the order of sending, so
    // hello.xml must stay in front of rpc.xml. The paths use local-name() because the rpc elements
    // are in a namespace, where a plain name in XPath would not match them.
    const struct {
        const char *name;
        const char *xpath;
        const char *want;
    } docs[] = {
        {"hello.xml", "string(/*[local-name()='hello']/*[local-name()='capabilities']/*[local-name()='capability'])",
         "urn:ietf:params:netconf:base:1.0"},
        {"rpc.xml", "namespace-uri(/*[local-name()='rpc'])", "urn:ietf:params:xml:ns:netconf:base:1.0"},
        {"rpc.xml", "string(/*/*[local-name()='get-syslog-events']/*[local-name()='stream'])", "default-log-messages"},
    };
    const std::vector<std::string> sent = dev->session(ch)->data;
    ASSERT_EQ(sent.size(), 2u);
    for (int i = 0; i < 2; i++) {
        // Skips the four head bytes of the request.
        std::string text = sent[i].substr(4);
        ASSERT_GE(text.size(), mark.size());
        ASSERT_EQ(text.substr(text.size() - mark.size()), mark);
        // The mark is framing and not XML, so it has to go before the text can be parsed as a
        // document.
        text.resize(text.size() - mark.size());
        systest::writeFile(dir / docs[i].name, text);
    }
    for (const auto &d : docs) {
        SCOPED_TRACE(d.xpath);
        int status = 0;
        // With --noout a well-formed document prints nothing, so any output is an error message.
        EXPECT_EQ(xmllint(dir / d.name, "--noout", &status), "");
        EXPECT_EQ(status, 0);
        // The double quotes protect the parentheses and single quotes of the path from the shell.
        EXPECT_EQ(xmllint(dir / d.name, std::string("--xpath \"") + d.xpath + "\"", &status), d.want);
        EXPECT_EQ(status, 0);
    }
}

} // namespace
