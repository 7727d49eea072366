// The NthConn plug between a stub plug below (it answers the identity and
// address requests and records the frames the device would receive) and a
// recorder above (the session layer's side). Expected bytes are written
// from the frame and message tables.
#include "server/nthconn_plug.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "net/net_plug_service.h"
#include "net/net_test_util.h"
#include "net/tcp_plug.h"
#include "server/nthconn_translate.h"
#include "session/bvp/bvp_server_utils.h"

namespace {

using kvxtest::ScriptedPlug;

// Most significant byte first, as all words in these messages are: be32(0x06000000) gives the
// bytes 06 00 00 00. The string is built from a list of four characters, so zero bytes stay in it.
std::string be32(uint32_t v)
{
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Takes integers so that zero bytes and values above 127 can be written plainly. A string made
// from a plain literal would stop at its first zero, while bytes({1, 0, 0, 0}) has a length of 4.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}
// A data message is a 12-byte header in front of the payload: the type 6 in the top byte of the
// first word, then the sender and the receiver. A 10-byte payload therefore makes 22 bytes.
std::string cspData(uint32_t sender, uint32_t receiver, const std::string &payload)
{
    return be32(0x06000000) + be32(sender) + be32(receiver) + payload;
}

// The device stack's plug below: identity and address on request, frames
// recorded.
struct StubLower {
    // The stub's own half of the pair; its peer is the half the plug works with. NULL once the
    // link has ended, which the helpers and the destructor test before they use it.
    NetPlug *ep = nullptr;
    // The expected init message shows what these values stand for: first connection 1, denial
    // reason 0, domain 5, device 7.
    DeviceAuthInfo info{1, 0, 5, 7};
    // Any value but 0 makes the identity request fail; the case for cause 83 relies on that.
    int getDeviceResult = 0;
    uint32_t address = 0x0A000001;
    int connectResult = 0;
    std::vector<std::string> frames;
    // Answers for the coming frames, one taken per frame. When the queue is empty a frame is
    // answered with NETPLUG_SEND_OK.
    std::deque<int> results;
    // The flow values as they arrive: plain 0 and 1 for kind 0, but a channel number packed with
    // flag bits for kind 2.
    std::vector<uint32_t> flows;
    // One "serviceId/op" entry per configure request, including those the stub does not support.
    std::vector<std::string> configured;
    int disconnects = 0;
    // -1 means no disconnect callback has run, which keeps that apart from a disconnect with cause
    // 0.
    int lastCause = -1;
    // Called once per frame, e.g. to disconnect during a send.
    std::function<void()> onFrame;

    StubLower()
    {
        ep = netPlugConstruct(this, 0, NETPLUG_ROLE_UPPER);
        netPlugAttachCallbacks(ep, this, onData, onFlow, onDisconnect, onConnect, onConfigure);
    }
    ~StubLower()
    {
        // The member is cleared before the disconnect, so nothing that runs during the call can
        // find the endpoint and end it a second time. It is already NULL when the plug side ended
        // the link first.
        if (ep != nullptr) {
            NetPlug *e = ep;
            ep = nullptr;
            netPlugDisconnect(e, 0);
        }
    }
    static int onData(void *opaque, PlugBuff *buf)
    {
        auto *self = static_cast<StubLower *>(opaque);
        // The bytes are copied by length: frames hold zeros, and the buffer belongs to the sender,
        // which releases it after the send.
        self->frames.emplace_back(reinterpret_cast<const char *>(buf->dataStart),
                                  plugBuffDataLength(buf));
        // Runs after the frame is recorded and before the answer is chosen, so the hook may end
        // the link here. Nothing below dereferences ep, which may be NULL by then.
        if (self->onFrame) {
            self->onFrame();
        }
        int r = NETPLUG_SEND_OK;
        if (!self->results.empty()) {
            r = self->results.front();
            self->results.pop_front();
        }
        // This answer itself tells the plug that the endpoint is gone, and no disconnect callback
        // follows. The stub has to forget the endpoint here, or its destructor would disconnect it
        // again; the disconnect count stays as it is.
        if (r == NETPLUG_SEND_DISCONNECTED) {
            self->ep = nullptr;
        }
        return r;
    }
    static int onFlow(void *opaque, uint32_t on)
    {
        static_cast<StubLower *>(opaque)->flows.push_back(on);
        return 0;
    }
    static void onDisconnect(void *opaque, uint8_t cause)
    {
        auto *self = static_cast<StubLower *>(opaque);
        self->ep = nullptr;
        self->disconnects++;
        self->lastCause = cause;
    }
    // The connect phase is ignored: whichever phase the plug drives, the answer is connectResult.
    static int onConnect(void *opaque, int)
    {
        return static_cast<StubLower *>(opaque)->connectResult;
    }
    static int onConfigure(void *opaque, uint32_t serviceId, uint32_t op, uint32_t size, void *arg)
    {
        auto *self = static_cast<StubLower *>(opaque);
        self->configured.push_back(std::to_string(serviceId) + "/" + std::to_string(op));
        // The service id is not looked at, since the identity request may be addressed to any
        // service. The size is checked before the struct is written through the untyped pointer.
        if (op == 9 && size >= sizeof(DeviceAuthInfo)) {
            *static_cast<DeviceAuthInfo *>(arg) = self->info;
            return self->getDeviceResult;
        }
        // The config is reset first, so the address is the one field that differs from its
        // default.
        if (op == TCP_PLUG_OP_CONFIG_GET && size >= sizeof(TcpPlugConfig)) {
            auto *cfg = static_cast<TcpPlugConfig *>(arg);
            *cfg = TcpPlugConfig{};
            cfg->address = self->address;
            return 0;
        }
        // Also the answer for requests the plug passes down from above; the foreign-service check
        // in the configuration test sees it as 4.
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
};

// Its bytes 5F 5E 10 00 are easy to find in the expected init message, and a fixed time makes that
// message the same on each run.
uint32_t fixedClock()
{
    return 0x5F5E1000;
}

// Holds one plug between a StubLower and a ScriptedPlug. build() makes the stack, linkUp() brings
// it into data transfer, and fromDevice() and fromSession() push one message in from either side.
// A test may build several stacks in turn if it calls teardownStack() between them.
class NthConnPlugTest : public ::testing::Test {
public:
    void SetUp() override
    {
        bvNthConnSetClock(fixedClock);
        // The init message takes the next id from this counter, so starting at 100 gives the
        // request id 101 that the expected bytes contain.
        globalId.store(100);
    }
    void TearDown() override
    {
        // The stack has to go before the endpoint count is compared, as its endpoints are live
        // until then. The count then shows whether a test left any behind.
        teardownStack();
        bvNthConnSetClock(nullptr);
        EXPECT_EQ(netPlugLiveCount(), live);
    }
    // The session side leaves first: the recorder does not disconnect by
    // itself.
    void teardownStack()
    {
        if (upper != nullptr && upper->ep != nullptr) {
            // The pointer is taken out before the disconnect so that the recorder no longer refers
            // to an endpoint that is being torn down.
            NetPlug *ep = upper->ep;
            upper->ep = nullptr;
            netPlugDisconnect(ep, 0);
        }
        // Both pointers may already be empty: a test can call this itself and TearDown() calls it
        // again, and the second call then does nothing.
        upper.reset();
        lower.reset();
    }
    // Builds the plug of a kind between the stub and the recorder.
    void build(uint32_t kind = NTHCONN_KIND_SSP)
    {
        // The two neighbours come first because the plug is constructed on top of the stub's
        // endpoint. The plug is reachable from above only after attach(), and its kind is set
        // last, through the attached endpoint.
        lower = std::make_unique<StubLower>();
        upper = std::make_unique<ScriptedPlug>();
        NetPlug *lowerSlot = lower->ep;
        NetPlug *top = bvNthConnPlugConstruct(nullptr, nullptr, &lowerSlot);
        ASSERT_NE(top, nullptr);
        // The returned endpoint is the session layer's half of the upper pair. Its peer is the
        // plug's own half, whose opaque pointer is the plug record.
        plug = static_cast<BvNthConnPlug *>(top->peer->opaque);
        upper->attach(top);
        ASSERT_EQ(bvNthConnPlugConfigureProtocolType(top, kind), 0);
    }
    // The session layer connects its transport; the link below completes.
    void linkUp()
    {
        // The order matters: the session side connects first and is left waiting, and the connect
        // from below then completes both sides. By the time the second call returns, a kind 0 plug
        // has sent its endian message down and, for an accepted device, the init message up.
        ASSERT_EQ(netPlugConnect(upper->ep), 1);
        ASSERT_EQ(netPlugConnect(lower->ep), 1);
    }
    // A message from the device side, with a headroom of the given size
    // filled with a marker byte.
    int fromDevice(const std::string &frame, size_t headroom = 128)
    {
        // The headroom is what the plug may write its headers into, so its size decides whether a
        // message that grows can be translated at all.
        PlugBuff b = kvxtest::heapBuff(frame, headroom);
        // The marker makes stray writes visible: bytes in front of the data that the plug has not
        // filled stay 0xEE.
        memset(b.base, 0xEE, headroom);
        // A refused frame turned the plug's flow off; each case starts anew.
        if (lower->ep != nullptr && lower->ep->peer != nullptr) {
            lower->ep->peer->flow = 1;
        }
        // -1 is the helper's own answer when the device side is already gone, distinct from the
        // plug's 0 and 1 and from NETPLUG_SEND_DISCONNECTED where the tests expect those. The
        // buffer stays the helper's and is released whatever the send returned.
        const int r = lower->ep != nullptr ? netPlugSendData(lower->ep, &b) : -1;
        netPlugReleaseBuff(&b);
        return r;
    }
    // The mirror of fromDevice(): the message enters at the recorder's endpoint, and the flow that
    // is switched back on is that of the plug's upper endpoint.
    int fromSession(const std::string &message, size_t headroom = 128)
    {
        PlugBuff b = kvxtest::heapBuff(message, headroom);
        memset(b.base, 0xEE, headroom);
        if (upper->ep != nullptr && upper->ep->peer != nullptr) {
            upper->ep->peer->flow = 1;
        }
        const int r = upper->ep != nullptr ? netPlugSendData(upper->ep, &b) : -1;
        netPlugReleaseBuff(&b);
        return r;
    }
    // The session layer learns the plug's channels 1 and 2.
    void learnChannels()
    {
        // A type 4 message names the sender's id and then the receiver, so the plug stores 0x51 as
        // the peer of its channel 1 and 0x52 as the peer of channel 2. Data sent up afterwards
        // carries these ids as its receiver.
        ASSERT_EQ(fromSession(be32(0x04000000) + be32(0x51) + be32(1)), 0);
        ASSERT_EQ(fromSession(be32(0x04000000) + be32(0x52) + be32(2)), 0);
    }

    // Taken when the fixture is constructed, before any stack exists, so that TearDown() has a
    // baseline to compare with.
    uint32_t live = netPlugLiveCount();
    // Many checks look for trace text, so the plug's trace level is set for the length of the
    // test.
    LevelScope level{NthConnLinkSupport_level, 14};
    kvxtest::NetTraceCapture trace;
    std::unique_ptr<StubLower> lower;
    std::unique_ptr<ScriptedPlug> upper;
    // Borrowed, not owned: the record goes away with its link, so the pointer must not be used
    // after a teardown.
    BvNthConnPlug *plug = nullptr;
};

// The init message: a CSP initiate on channel 1 for "DeviceBroker" carrying
// the set request 'r' (22,10) with request id 101.
std::string initMessage(uint32_t domain, uint32_t device, uint8_t first, uint32_t kind,
                        uint32_t address, bool flow = false)
{
    // The arguments are always 27 bytes: 4 + 1 + 4 + 4 + 1 + 4 + 1 + 4 + 4. The single zero byte
    // after the device id is the denial reason, which is 0 for a device that gets this message.
    std::string args = be32(1) + bytes({0}) + be32(domain) + be32(device) + bytes({0}) +
                       be32(fixedClock()) + bytes({first}) + be32(kind) + be32(address);
    // The 70 is the whole length of this part: 20 bytes up to the request id, 4 for the id, 11
    // more, 4 for the argument size, 27 of arguments and 4 closing zero bytes. It is a constant
    // here because the arguments have a fixed size.
    std::string bvp = bytes({0x01, 0, 0, 0, 70, 0x02, 0x01, 0x02, 0x02, 0x01, 0x04, 0x02, 0x01,
                             0x00, 0x02, 0x01, 0x00, 'r', 0x02, 0x04}) +
                      be32(101) +
                      bytes({0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 10, 0, 0, 22, 0x03}) +
                      be32(static_cast<uint32_t>(args.size())) + args + be32(0);
    // Type 10 asks for session flow control and type 3 does not. The length 13 takes in the
    // terminating zero of the 12-letter service name, which makes the header 4 + 4 + 1 + 13 = 22
    // bytes.
    return be32(flow ? 0x0A000000 : 0x03000000) + be32(1) + bytes({1}) +
           std::string("DeviceBroker", 13) + bvp;
}

// The order is checked from inside the send: the hook runs while the endian message is being
// delivered, and at that moment nothing may have gone up yet.
TEST_F(NthConnPlugTest, LinkUpSendsTheEndianMessageDownBeforeTheInitiateUp)
{
    build();
    lower->onFrame = [this] { EXPECT_TRUE(upper->received.empty()); };
    linkUp();
    ASSERT_EQ(lower->frames.size(), 1u);
    // Byte 0 is the configuration tag 1 and the second word is NTHCONN_ENDIAN_VALUE.
    EXPECT_EQ(lower->frames[0], bytes({1, 0, 0, 0, 0, 0, 0, 2}));
    ASSERT_EQ(upper->received.size(), 1u);
    // Written out byte by byte, without initMessage(), so the layout the other tests build with
    // that helper is pinned here on its own.
    const std::string want =
        bytes({0x03, 0, 0, 0, 0, 0, 0, 1, 1, 'D', 'e', 'v', 'i', 'c', 'e', 'B', 'r', 'o', 'k', 'e',
               'r', 0,
               // 'r' (22,10), request 101
               0x01, 0, 0, 0, 70, 0x02, 0x01, 0x02, 0x02, 0x01, 0x04, 0x02, 0x01, 0x00, 0x02, 0x01,
               0x00, 0x72, 0x02, 0x04, 0, 0, 0, 101, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 10, 0, 0,
               22, 0x03, 0, 0, 0, 27,
               // 1, 0, domain 5, device 7, reason 0, time, first, kind 0, 10.0.0.1
               0, 0, 0, 1, 0, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0x5F, 0x5E, 0x10, 0x00, 1, 0, 0, 0, 0, 10,
               0, 0, 1, 0, 0, 0, 0});
    EXPECT_EQ(upper->received[0], want);
    // What follows the 22-byte initiate header is as long as its own length field says.
    EXPECT_EQ(upper->received[0].size() - 22, 70u);
    EXPECT_EQ(plug->state, BV_NTHCONN_STATE_INIT_SENT);
    EXPECT_EQ(plug->domainId, 5u);
    EXPECT_EQ(plug->deviceId, 7u);
    EXPECT_TRUE(trace.has("NTHCONN: device 10.0.0.1 (domainId 5, deviceId 7) successfully "
                          "established secure SSP tunnel\n"));
    // A later CFG_MSG_TAG from the device changes nothing.
    EXPECT_EQ(fromDevice(bytes({1, 0, 0, 0})), 0);
    // Once the init message is out, the tag neither triggers a second endian message nor announces
    // the device to the broker again.
    EXPECT_EQ(lower->frames.size(), 1u);
    EXPECT_EQ(upper->received.size(), 1u);
}

// A denial does not end the link. The plug stays in its constructed state without an identity, but
// the session side is in data transfer, so heartbeats still pass.
TEST_F(NthConnPlugTest, ADeniedDeviceGetsNoInitMessage)
{
    struct Case {
        uint32_t reason;
        const char *line;
    };
    // Reason 7 prints no ids because the device is unknown. Reason 40 lies beyond the 18 known
    // reasons and must fall back to the text "unknown" instead of reading past a table.
    const Case cases[] = {
        {13, "NTHCONN: SSP device 10.0.0.1 (domainId 5, deviceId 7): denied connection due to "
             "OTP mismatch\n"},
        {7, "NTHCONN: SSP device 10.0.0.1 denied connection due to unknown unique device ID\n"},
        {40, "NTHCONN: SSP device 10.0.0.1 (domainId 5, deviceId 7): denied connection due to "
             "unknown\n"},
    };
    for (const Case &c : cases) {
        build();
        // Without this a line from an earlier case could satisfy the check below.
        trace.clear();
        // Has to be set before linkUp(), since the plug asks for the identity while the link
        // completes.
        lower->info.reason = c.reason;
        linkUp();
        EXPECT_TRUE(trace.has(c.line)) << c.reason;
        EXPECT_TRUE(upper->received.empty());
        EXPECT_EQ(plug->state, BV_NTHCONN_STATE_CONSTRUCTED);
        // The ids from the refused identity are not taken over; all bits set means that none is
        // known.
        EXPECT_EQ(plug->domainId, 0xFFFFFFFFu);
        // The link stays up and carries heartbeats.
        EXPECT_EQ(fromDevice(be32(0x02000000)), 0);
        EXPECT_EQ(upper->received.size(), 1u);
        teardownStack();
    }
}

// The header for "DeviceBroker" needs 22 bytes, so 21 is the largest headroom that fails and 22
// the smallest that works.
TEST_F(NthConnPlugTest, TheInitiateHeaderChecksItsHeadroom)
{
    for (size_t room : {21u, 22u}) {
        PlugBuff b = kvxtest::heapBuff("body", room);
        memset(b.base, 0xEE, room);
        const int r = packNthConnInitiateMsg(1, "DeviceBroker", &b, 0);
        // Reads from the base of the buffer over headroom and data together, so the comparison
        // covers the same bytes whether or not the data start has moved: 25 bytes in the first
        // case and 26 in the second.
        const std::string got(reinterpret_cast<const char *>(b.base), plugBuffDataLength(&b) +
                                                                          plugBuffHeadroom(&b));
        if (room == 21) {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(trace.has("NTHCONN: CSP header would underflow provided buffer\n"));
            // Still all marker bytes: the size is checked before the first byte is written.
            EXPECT_EQ(got, std::string(21, '\xEE') + "body");
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(plugBuffHeadroom(&b), 0u);
            EXPECT_EQ(got, be32(0x03000000) + be32(1) + bytes({1}) +
                               std::string("DeviceBroker", 13) + "body");
        }
        netPlugReleaseBuff(&b);
    }
}

// Each row sends one device frame up and checks both the result and the exact message. A dropped
// frame also returns 0, because a refusal would switch the flow off and stop the device side.
TEST_F(NthConnPlugTest, BvpFramesUp)
{
    build();
    linkUp();
    learnChannels();
    // Removes the init message, so each row starts from an empty list.
    upper->received.clear();
    const std::string body10 = "0123456789";
    struct Case {
        std::string frame;
        int result;
        std::string up;  // empty: nothing sent up
    };
    // Opcode 4 loses its 4-byte word and gains the 12-byte data header, so 14 bytes become 22.
    // Opcode 3 goes to channel 2 with the ids and the kind in front. Opcode 9 keeps its bytes 1
    // and 2, moves the opcode to byte 3 and puts 2 in byte 0.
    const Case cases[] = {
        {be32(0x04000000) + body10, 0, cspData(1, 0x51, body10)},
        {be32(0x02000000), 0, be32(0x01000000)},
        {be32(0x05000000), 0, be32(0x02000000)},
        {bytes({3, 0xA, 0xB, 0xC}) + "tf", 0,
         cspData(2, 0x52, bytes({2, 0, 0, 3}) + be32(5) + be32(7) + be32(0) + "tf")},
        {bytes({9, 0xA, 0xB, 0xC}) + "kx", 0, cspData(1, 0x51, bytes({2, 0xA, 0xB, 9}) + "kx")},
        // Frames no opcode reads as are dropped, and the device side may
        // go on sending.
        {bytes({7, 0, 0, 0}), 0, ""},
        {bytes({0, 0, 0, 0}) + "body", 0, ""},
        {bytes({6, 1, 2, 3}), 0, ""},
        {bytes({255, 0, 0, 0}) + "body", 0, ""},
        {bytes({4, 0, 0}), 0, ""},
        {bytes({4}), 0, ""},
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        upper->received.clear();
        EXPECT_EQ(fromDevice(c.frame), c.result);
        // The peer of the stub's endpoint is the plug's lower half; its flow would be off if the
        // frame had been refused.
        EXPECT_EQ(lower->ep->peer->flow, 1u);
        if (c.up.empty()) {
            EXPECT_TRUE(upper->received.empty());
        } else {
            ASSERT_EQ(upper->received.size(), 1u);
            EXPECT_EQ(upper->received[0], c.up);
        }
    }
    EXPECT_TRUE(trace.has("NTHCONN: short BVP frame from the device (0 bytes)\n"));
    EXPECT_EQ(cspData(1, 0x51, body10).size(), 22u);
    EXPECT_TRUE(trace.has("NTHCONN: bogus bvNthConnPlug BVP state 2\n"));
    // Too little headroom: refused, nothing written in front of the data.
    upper->received.clear();
    // The message grows by 12 - 4 = 8 bytes, so 7 bytes of headroom are one too few.
    EXPECT_EQ(fromDevice(be32(0x04000000) + body10, 7), 1);
    // A threat flow frame swaps 4 bytes for a 12-byte header and 16 bytes of prefix, a growth of
    // 24, so 23 bytes are again one short.
    EXPECT_EQ(fromDevice(bytes({3, 0, 0, 0}), 23), 1);
    EXPECT_TRUE(upper->received.empty());
}

// The opposite direction, with a different rule for bad input: a message too short to read is
// refused with 1, while a complete message the device has no use for is dropped with 0.
TEST_F(NthConnPlugTest, BvpMessagesDown)
{
    build();
    linkUp();
    learnChannels();
    lower->frames.clear();
    // Two literals, because a hex escape takes every hex digit that follows: "\x01b" would be read
    // as one escape and swallow the b.
    const std::string bvp = "\x01" "bvp-message";
    struct Case {
        std::string message;
        int result;
        std::string down;  // empty: nothing sent down
    };
    // Heartbeat and reply become the device tags 2 and 5. A payload that starts with 2 loses the
    // data header, and its opcode moves from byte 3 to byte 0. Other payloads keep the data header
    // and get 8 bytes in front. The refused rows are a header cut off after the sender, a 2-byte
    // payload starting with 2, and a message shorter than one word.
    const Case cases[] = {
        {be32(0x01000000), 0, be32(0x02000000)},
        {be32(0x02000000), 0, be32(0x05000000)},
        {cspData(0x51, 1, bytes({2, 0, 0, 6}) + "kxp"), 0, bytes({6, 0, 0, 0}) + "kxp"},
        // Opcode word, four zero bytes, the CSP data header, the payload.
        {cspData(0x51, 1, bvp), 0, be32(0x04000000) + be32(0) + cspData(0x51, 1, bvp)},
        {cspData(0x51, 1, ""), 0, be32(0x04000000) + be32(0) + cspData(0x51, 1, "")},
        {be32(0x03000000) + be32(9) + bytes({1}) + "x", 0, ""},
        {be32(0x08000000) + be32(1) + "oops" + bytes({0}), 0, ""},
        {be32(0x0C000000), 0, ""},
        {be32(0x06000000) + be32(1), 1, ""},
        {cspData(0x51, 1, bytes({2, 0})), 1, ""},
        {be32(0x05000003) + be32(0) + be32(1), 0, ""},
        {bytes({1, 0}), 1, ""},
    };
    for (const Case &c : cases) {
        lower->frames.clear();
        EXPECT_EQ(fromSession(c.message), c.result);
        if (c.down.empty()) {
            EXPECT_TRUE(lower->frames.empty());
        } else {
            ASSERT_EQ(lower->frames.size(), 1u);
            EXPECT_EQ(lower->frames[0], c.down);
        }
    }
    // The diagnostic text is printed, although nothing goes down to the device.
    EXPECT_TRUE(trace.has("NTHCONN: Nthconn received BVP CSP disgnostic msg oops\n"));
    EXPECT_TRUE(trace.has("NTHCONN: nthConnCspFlowMsg, invalid flow msg type 3 on BVP connection\n"));
    EXPECT_TRUE(trace.has("NTHCONN: nthconn unrecognised outgoing BVP CSP msg 12\n"));
    // Flow on and off toward the device; an exchange id for receiver 3
    // changes nothing.
    EXPECT_EQ(fromSession(be32(0x05000002) + be32(0x51) + be32(1)), 0);
    EXPECT_EQ(fromSession(be32(0x05000001) + be32(0x51) + be32(1)), 0);
    // The message type 2 switched the flow off and type 1 switched it on again; the invalid type 3
    // from the table left no entry.
    EXPECT_EQ(lower->flows, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(fromSession(be32(0x04000000) + be32(0x99) + be32(3)), 0);
    EXPECT_EQ(plug->peerSession1, 0x51u);
    EXPECT_EQ(plug->peerSession2, 0x52u);
    // Seven bytes of headroom cannot take the 8-byte prefix.
    lower->frames.clear();
    // The same message passed in the table above with 128 bytes of headroom, so the refusal comes
    // from the headroom alone.
    EXPECT_EQ(fromSession(cspData(0x51, 1, bvp), 7), 1);
    EXPECT_TRUE(lower->frames.empty());
}

// With kind 1 the device has to speak first: completing the link leaves both sides silent, and the
// frame with tag 1 is what makes the plug send the init message.
TEST_F(NthConnPlugTest, KxpFramesBothWays)
{
    build(NTHCONN_KIND_TLS);
    linkUp();
    // Link completion sends nothing for this kind; the device's init frame does.
    EXPECT_TRUE(lower->frames.empty());
    EXPECT_TRUE(upper->received.empty());
    ASSERT_EQ(fromDevice(bytes({1, 0, 0, 0})), 0);
    ASSERT_EQ(upper->received.size(), 1u);
    EXPECT_EQ(upper->received[0], initMessage(5, 7, 1, 1, 0x0A000001));
    learnChannels();
    struct Case {
        std::string frame;
        int result;
        std::string up;
    };
    // The differences from kind 0 are that opcode 4 is dropped here and that the last prefix word
    // of a threat flow is 1, the kind.
    std::vector<Case> cases = {
        {be32(0x02000000), 0, be32(0x01000000)},
        {be32(0x05000000), 0, be32(0x02000000)},
        {bytes({3, 1, 2, 3}) + "t", 0,
         cspData(2, 0x52, bytes({2, 0, 0, 3}) + be32(5) + be32(7) + be32(1) + "t")},
        {bytes({4, 0, 0, 0}), 0, ""},
        {bytes({0, 0, 0, 0}), 0, ""},
        {bytes({255, 1, 2, 3}) + "x", 0, ""},
        {bytes({2, 0}), 0, ""},
    };
    // These opcodes share one translation: 2 goes into byte 0, bytes 1 and 2 stay, and the opcode
    // takes the place of byte 3. Opcode 6 turns 06 0A 0B 0C into 02 0A 0B 06.
    for (int k : {6, 7, 8, 10, 11}) {
        cases.push_back({bytes({k, 0xA, 0xB, 0xC}) + "p", 0,
                         cspData(1, 0x51, bytes({2, 0xA, 0xB, k}) + "p")});
    }
    for (const Case &c : cases) {
        upper->received.clear();
        EXPECT_EQ(fromDevice(c.frame), c.result);
        EXPECT_EQ(lower->ep->peer->flow, 1u);
        if (c.up.empty()) {
            EXPECT_TRUE(upper->received.empty());
        } else {
            ASSERT_EQ(upper->received.size(), 1u);
            EXPECT_EQ(upper->received[0], c.up);
        }
    }
    EXPECT_TRUE(trace.has("NTHCONN: Bogus bvNthConnPlug KXP state 2\n"));
    lower->frames.clear();
    // Of these three, the first goes down. The payload that starts with 4 is dropped with 0, and
    // the one of 3 bytes is too short for its header word and is refused with 1.
    EXPECT_EQ(fromSession(cspData(0x51, 1, bytes({2, 0, 0, 6}) + "z")), 0);
    EXPECT_EQ(fromSession(cspData(0x51, 1, bytes({4, 0, 0, 6}) + "z")), 0);
    EXPECT_EQ(fromSession(cspData(0x51, 1, bytes({2, 0, 0}))), 1);
    ASSERT_EQ(lower->frames.size(), 1u);
    EXPECT_EQ(lower->frames[0], bytes({6, 0, 0, 0}) + "z");
}

// Until the session side is in data transfer it takes nothing: a frame
// sent up then is refused, and the plug below stops reading for good when
// the refusal reaches it. Every early frame is dropped with the link left
// reading; the frame that brings the session side up still does.
TEST_F(NthConnPlugTest, FramesBeforeDataTransferAreDroppedAndTheLinkGoesOnReading)
{
    struct Kind {
        uint32_t kind;
        // One frame for each opcode tried too early, known and unknown alike. The opcode of the
        // ready frame is left out: that is 1 for kinds 0 and 1 but 3 for kind 2, where 1 is a
        // heartbeat and so belongs in this list.
        std::vector<std::string> early;
        std::string ready;
        std::string heartbeat;  // from the device, once up
        std::string heartbeatUp;
    };
    // Byte 1 of each frame is 0xA, which kind 2 reads as a channel number; it has to match the
    // channel entry filled in below.
    auto opcodes = [](std::initializer_list<int> list) {
        std::vector<std::string> frames;
        for (int op : list) {
            frames.push_back(bytes({op, 0xA, 0xB, 0xC}) + "body");
        }
        return frames;
    };
    const Kind kinds[] = {
        {NTHCONN_KIND_SSP, opcodes({2, 3, 4, 5, 9, 0, 6, 7, 8, 255}), bytes({1, 0, 0, 0}),
         be32(0x02000000), be32(0x01000000)},
        {NTHCONN_KIND_TLS, opcodes({2, 3, 5, 6, 7, 8, 10, 11, 0, 4, 255}), bytes({1, 0, 0, 0}),
         be32(0x02000000), be32(0x01000000)},
        {NTHCONN_KIND_SSH, opcodes({1, 2, 6, 18, 19, 0, 17, 255}), bytes({3, 0, 0, 0}),
         bytes({1, 0, 0, 0}), bytes({1, 0, 0, 0})},
    };
    for (const Kind &k : kinds) {
        // The session layer has not connected yet, or waits for the device.
        for (bool sessionConnecting : {false, true}) {
            SCOPED_TRACE(testing::Message() << "kind " << k.kind << " connecting "
                                            << sessionConnecting);
            // Each pass that gets as far as the init message uses up an id, so the counter goes
            // back to 100 to keep the expected request id at 101.
            globalId.store(100);
            build(k.kind);
            // On a closed channel the data would be dropped for that reason alone, and the case
            // would say nothing about the state of the session side.
            if (plug->kind == NTHCONN_KIND_SSH) {
                // A channel the early data names is open and known above.
                plug->channels[0xA] = NthConnChannel{0x5A, 0xA, 2};
            }
            trace.clear();
            // The link below is up from the start, as an accepted TCP
            // socket is: nothing below completes a connect.
            netPlugForceState(lower->ep, NETPLUG_STATE_DATA);
            if (sessionConnecting) {
                ASSERT_EQ(netPlugConnect(upper->ep), 1);
            }
            for (const std::string &frame : k.early) {
                EXPECT_EQ(fromDevice(frame), 0) << static_cast<int>(frame[0]);
                EXPECT_EQ(lower->ep->peer->flow, 1u);
            }
            EXPECT_TRUE(upper->received.empty());
            EXPECT_EQ(upper->disconnects, 0);
            EXPECT_EQ(lower->disconnects, 0);
            // NetPlug prints this line when data is sent outside data transfer, so its absence
            // shows that the plug held the frames back itself.
            EXPECT_FALSE(trace.has("NetPlug Sender failed to obey data transfer state\n"));
            EXPECT_TRUE(trace.has("before the session is in data transfer, dropped\n"));
            // Without a waiting session side a ready frame has nothing to complete, so the second
            // half applies to the connecting pass alone.
            if (sessionConnecting) {
                // The device's ready frame brings the session side up and
                // the device in; then its heartbeat goes up.
                ASSERT_EQ(fromDevice(k.ready), 0);
                EXPECT_EQ(upper->ep->state, NETPLUG_STATE_DATA);
                ASSERT_EQ(upper->received.size(), 1u);
                EXPECT_EQ(upper->received[0],
                          initMessage(5, 7, 1, k.kind, 0x0A000001, k.kind == NTHCONN_KIND_SSH));
                // Kind 0 is the one kind that answers the ready frame with an endian message down.
                if (k.kind == NTHCONN_KIND_SSP) {
                    ASSERT_EQ(lower->frames.size(), 1u);
                    EXPECT_EQ(lower->frames[0], bytes({1, 0, 0, 0, 0, 0, 0, 2}));
                }
                EXPECT_EQ(fromDevice(k.heartbeat), 0);
                ASSERT_EQ(upper->received.size(), 2u);
                EXPECT_EQ(upper->received[1], k.heartbeatUp);
                EXPECT_FALSE(trace.has("NetPlug Sender failed to obey data transfer state\n"));
            }
            teardownStack();
        }
    }
}

// A plain link is ended (cause 11, both sides) unless its device's ready
// frame brought the session side into data transfer within the set-up
// limit; a link that ends earlier leaves no timer behind.
TEST_F(NthConnPlugTest, APlainLinkEndsAtTheSetUpLimitUnlessItsSessionSideCameUp)
{
    // ReadyRefused is the case where the frame does arrive but the session side does not accept
    // its connect; the limit still applies then. EndedEarly tears the link down before the limit.
    enum class Step { Nothing, Heartbeat, Ready, ReadyRefused, EndedEarly };
    struct Case {
        Step step;
        bool ended;
    };
    const Case cases[] = {
        {Step::Nothing, true},       {Step::Heartbeat, true}, {Step::Ready, false},
        {Step::ReadyRefused, true},  {Step::EndedEarly, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        // Each case has its own scheduler and timer group, so a timer left over from one case
        // cannot fire in another.
        BvIOSched *sched = bvIOSchedConstruct(0);
        BvEventTimerGroup *timers = bvIOSchedTimerObj(sched);
        DevicePetArg arg{sched, nullptr, nullptr, 128, 1};
        lower = std::make_unique<StubLower>();
        upper = std::make_unique<ScriptedPlug>();
        PetConnectRequest request{};
        // The limit belongs to plain links, so the stack is built by the connection callback with
        // this PET and not by build().
        request.pet = PET_DEVICE_PLAIN;
        request.endpoint = lower->ep->peer;
        ASSERT_EQ(incomingDeviceConnection(&request, &arg), PET_RESULT_ACCEPT);
        upper->attach(request.newTop);
        // An accepted socket is up from the start; the session layer binds
        // the stack and waits for the device.
        netPlugForceState(lower->ep, NETPLUG_STATE_DATA);
        ASSERT_EQ(netPlugConnect(upper->ep), 1);
        trace.clear();
        switch (c.step) {
        case Step::Heartbeat:
            EXPECT_EQ(fromDevice(be32(0x02000000)), 0);
            break;
        case Step::Ready:
            EXPECT_EQ(fromDevice(bytes({1, 0, 0, 0})), 0);
            EXPECT_EQ(upper->ep->state, NETPLUG_STATE_DATA);
            break;
        case Step::ReadyRefused:
            // With this answer the session side does not reach data transfer, so the device's
            // frame must not disarm the timer.
            upper->connectResult = 1;
            EXPECT_EQ(fromDevice(bytes({1, 0, 0, 0})), 0);
            break;
        case Step::EndedEarly:
            // Both neighbours are gone after this. The checks below therefore touch neither of
            // them for this step, and the later teardown finds nothing to do.
            teardownStack();
            break;
        default:
            break;
        }
        // Arming raised the scheduler's wake bits; the test is its loop.
        bvIOSchedClearQuit(sched, ~0u);
        // The time is in microseconds: 61,000,000 is 61 s, just past the 60 s limit. Time is
        // passed in, so the test does not wait.
        bvEventTimerGroupProcessTimers(timers, timers->now + 61000000);
        EXPECT_EQ(trace.has("NTHCONN: plain device link sent no ready frame within 60 s, "
                            "disconnecting\n"),
                  c.ended);
        if (c.ended) {
            EXPECT_EQ(lower->lastCause, NETPLUG_CAUSE_SETUP_TIMEOUT);
            EXPECT_EQ(lower->ep, nullptr);
        } else if (c.step == Step::Ready) {
            EXPECT_EQ(lower->disconnects, 0);
            EXPECT_EQ(upper->disconnects, 0);
        }
        if (c.step == Step::Nothing || c.step == Step::Heartbeat) {
            EXPECT_EQ(upper->lastCause, NETPLUG_CAUSE_SETUP_TIMEOUT);
        }
        // Holds for each step, whether the timer fired, was cancelled by the ready frame or went
        // away with its link.
        EXPECT_EQ(bvEventTimerNextExpires(timers), BV_EVENT_TIME_NEVER);
        // The stack goes before the scheduler because the plug refers to the scheduler's timer
        // group.
        teardownStack();
        bvIOSchedDestruct(sched);
    }
}

// A second way in for kind 1: the plug below raises op 7, which from this side is the incoming
// signal, and that alone completes the waiting session side. No ready frame is sent.
TEST_F(NthConnPlugTest, ATlsDeviceGetsItsInitMessageOnTheIncomingSignal)
{
    build(NTHCONN_KIND_TLS);
    ASSERT_EQ(netPlugConnect(upper->ep), 1);
    EXPECT_EQ(netPlugConfigure(lower->ep, NETPLUG_SERVICE_ANY, BV_NTHCONN_OP_SYS, 0, nullptr), 0);
    ASSERT_EQ(upper->received.size(), 1u);
    EXPECT_EQ(upper->received[0], initMessage(5, 7, 1, 1, 0x0A000001));
    EXPECT_TRUE(lower->frames.empty());
}

// Does nothing; the test below compares its address to see that the handler reached the plug.
void noLog(void *, const char *) {}

// This callback accepts although no PET is set in the request, and it fixes the kind to 1 itself.
// Everything else comes from the argument struct, so each of its values is checked in the plug
// record or the request.
TEST_F(NthConnPlugTest, TheTpxCallbackStacksAKxpPlugOnTheGivenEndpoint)
{
    BvIOSched *sched = bvIOSchedConstruct(0);
    int logArg = 0;
    DevicePetArg arg{sched, noLog, &logArg, 128, 40};
    lower = std::make_unique<StubLower>();
    upper = std::make_unique<ScriptedPlug>();
    PetConnectRequest request{};
    // The plug is given the peer of the stub's endpoint and uses it directly as its lower half.
    request.endpoint = lower->ep->peer;
    EXPECT_EQ(incomingTpxDeviceConnection(&request, &arg), PET_RESULT_ACCEPT);
    ASSERT_NE(request.newTop, nullptr);
    EXPECT_EQ(request.transportTimeout, 40u);
    plug = static_cast<BvNthConnPlug *>(request.newTop->peer->opaque);
    EXPECT_EQ(plug->kind, NTHCONN_KIND_TLS);
    EXPECT_EQ(plug->lower, request.endpoint);
    EXPECT_EQ(plug->timerRoot, bvIOSchedTimerObj(sched));
    EXPECT_EQ(plug->logHandler, noLog);
    EXPECT_EQ(plug->logArg, &logArg);
    upper->attach(request.newTop);
    // The plug holds pointers to the scheduler's timers and to the local logArg, so it has to go
    // before either of them.
    teardownStack();
    bvIOSchedDestruct(sched);
}

// ---- kind 2 ----

class NthConnSshTest : public NthConnPlugTest {
protected:
    void SetUp() override
    {
        // The base part comes first: it sets the clock and the id counter that the init message
        // checked below depends on.
        NthConnPlugTest::SetUp();
        build(NTHCONN_KIND_SSH);
        // The SSH plug below is up; its init message starts the device.
        ASSERT_EQ(netPlugConnect(upper->ep), 1);
        netPlugForceState(lower->ep, NETPLUG_STATE_DATA);
        // For this kind opcode 3 is the device's ready frame, and the initiate that answers it
        // asks for flow control.
        ASSERT_EQ(fromDevice(bytes({3, 0, 0, 0})), 0);
        ASSERT_EQ(upper->received.size(), 1u);
        EXPECT_EQ(upper->received[0], initMessage(5, 7, 1, 2, 0x0A000001, true));
        learnChannels();
        // Set directly in the record; the log channel's response is expected to carry this 4 as
        // its last word before the frame.
        plug->deviceFamily = 4;
        upper->received.clear();
        lower->frames.clear();
    }
    // The device's channel messages start with four bytes: type, channel, a value and a zero.
    std::string ssh(int type, int channel, int value, const std::string &body = "")
    {
        return bytes({type, channel, value, 0}) + body;
    }
};

// Follows channel 5 through its life: opened by the device, named by the session layer, used both
// ways, closed from both ends and finally cleared. The steps build on each other, so their order
// cannot be changed.
TEST_F(NthConnSshTest, ChannelsOpenCarryDataAndClose)
{
    // The device opens channel 5: the response opens a session for it.
    EXPECT_EQ(fromDevice(ssh(18, 5, 1, "rest")), 0);
    ASSERT_EQ(upper->received.size(), 1u);
    // The type moves from byte 0 to byte 3 behind a leading 3, so 18 5 1 0 becomes 3 5 1 18. The
    // ids go in between, and the 4-byte device header is not repeated.
    EXPECT_EQ(upper->received[0], be32(0x0A000000) + be32(5) + bytes({1}) +
                                      std::string("DeviceBroker", 13) + bytes({3, 5, 1, 18}) +
                                      be32(5) + be32(7) + "rest");
    EXPECT_EQ(plug->channels[5].state, 2u);
    // Data before the session layer named its session is dropped.
    upper->received.clear();
    // Dropped with result 0, since the channel is open but its peer session is still 0 and there
    // is no receiver to address.
    EXPECT_EQ(fromDevice(ssh(6, 5, 0, "d")), 0);
    EXPECT_TRUE(upper->received.empty());
    EXPECT_EQ(fromSession(be32(0x04000000) + be32(0x77) + be32(5)), 0);
    EXPECT_EQ(fromDevice(ssh(6, 5, 9, "d")), 0);
    ASSERT_EQ(upper->received.size(), 1u);
    EXPECT_EQ(upper->received[0], cspData(5, 0x77, bytes({3, 5, 9, 6}) + "d"));
    // Channel 3 threat flow: the body's opcode 9 becomes [3, -, -, 9].
    plug->channels[3].peerSession = 0x33;
    upper->received.clear();
    // The body is itself a device frame and is rewritten too: 9 1 2 0 becomes 3 1 2 9 behind the
    // channel header.
    EXPECT_EQ(fromDevice(ssh(6, 3, 0, bytes({9, 1, 2, 0}))), 0);
    ASSERT_EQ(upper->received.size(), 1u);
    EXPECT_EQ(upper->received[0], cspData(3, 0x33, bytes({3, 3, 0, 6, 3, 1, 2, 9})));
    // Log data on channel 2 goes to the log recorder's session.
    upper->received.clear();
    EXPECT_EQ(fromDevice(ssh(6, 2, 0, "log")), 0);
    ASSERT_EQ(upper->received.size(), 1u);
    // Log data keeps its original 4-byte header: the whole frame follows the new header, the ids
    // and the kind.
    EXPECT_EQ(upper->received[0], cspData(2, 0x52, bytes({3, 2, 1, 6}) + be32(5) + be32(7) +
                                                       be32(2) + ssh(6, 2, 0, "log")));
    // Down: data on an open channel passes, on a closed one it is dropped.
    EXPECT_EQ(fromSession(cspData(0x77, 5, ssh(6, 5, 0, "x"))), 0);
    // Channel 6 has not been opened. Its data returns 0 like delivered data, and the trace line is
    // the one sign of the drop.
    EXPECT_EQ(fromSession(cspData(0x77, 6, ssh(6, 6, 0, "x"))), 0);
    ASSERT_EQ(lower->frames.size(), 1u);
    EXPECT_EQ(lower->frames[0], ssh(6, 5, 0, "x"));
    EXPECT_TRUE(trace.has("NTHCONN: sshTopPlug Channel 6 not opened for data\n"));
    // Open request down marks the channel.
    EXPECT_EQ(fromSession(cspData(0x51, 1, ssh(17, 8, 0))), 0);
    // The message came in on channel 1, but the entry that changes is the one named in byte 1 of
    // its payload.
    EXPECT_EQ(plug->channels[8].state, 1u);
    // Closing from above: the close goes down and its response up.
    upper->received.clear();
    lower->frames.clear();
    EXPECT_EQ(fromSession(cspData(0x77, 5, ssh(19, 5, 0))), 0);
    ASSERT_EQ(lower->frames.size(), 1u);
    ASSERT_EQ(upper->received.size(), 1u);
    // This response is made by the plug without waiting for the device, so it ends after the ids;
    // the one caused by the device's own close below has the device's frame attached.
    EXPECT_EQ(upper->received[0], cspData(5, 0x77, bytes({3, 5, 1, 19}) + be32(5) + be32(7)));
    // Closing from below.
    upper->received.clear();
    // The close from above did not clear the peer session: this message still reaches 0x77. The
    // type 7 message below is what empties the entry.
    EXPECT_EQ(fromDevice(ssh(19, 5, 0)), 0);
    ASSERT_EQ(upper->received.size(), 1u);
    EXPECT_EQ(upper->received[0],
              cspData(5, 0x77, bytes({3, 5, 1, 19}) + be32(5) + be32(7) + ssh(19, 5, 0)));
    // A disconnect for channel 5 clears its entry only.
    EXPECT_EQ(fromSession(be32(0x07000000) + be32(0x77) + be32(5)), 0);
    EXPECT_EQ(plug->channels[5].state, 0u);
    EXPECT_EQ(plug->channels[5].peerSession, 0u);
}

TEST_F(NthConnSshTest, ResponsesFlowAndReceiversOutOfRange)
{
    // A failed open answers on channel 1's session.
    EXPECT_EQ(fromDevice(ssh(18, 6, 0, "r")), 0);
    ASSERT_EQ(upper->received.size(), 1u);
    // A channel that failed to open has no session of its own, so the answer travels on channel 1
    // and names channel 6 in its header byte.
    EXPECT_EQ(upper->received[0], cspData(1, 0x51, bytes({3, 6, 0, 18}) + be32(5) + be32(7) + "r"));
    // The log channel's response goes to the log recorder with the family.
    upper->received.clear();
    EXPECT_EQ(fromDevice(ssh(18, 2, 1, "r")), 0);
    ASSERT_EQ(upper->received.size(), 1u);
    // The log channel's response has one word more than its data, the device family 4, and again
    // carries the whole frame.
    EXPECT_EQ(upper->received[0], cspData(2, 0x52, bytes({3, 2, 1, 18}) + be32(5) + be32(7) +
                                                       be32(2) + be32(4) + ssh(18, 2, 1, "r")));
    // Flow: receiver x 2, bit 31, bit 0 for on; the plug's own endpoint
    // keeps accepting.
    EXPECT_EQ(fromSession(be32(0x05000001) + be32(0x77) + be32(5)), 0);
    EXPECT_EQ(fromSession(be32(0x05000002) + be32(0x77) + be32(5)), 0);
    EXPECT_EQ(fromSession(be32(0x05000001) + be32(0x77) + be32(300)), 0);
    // For channel 5 the value is 5 x 2 = 10 with bit 31 set, so 0x8000000A means off and
    // 0x8000000B means on. Receiver 300 is outside the 256 channels and adds no entry.
    EXPECT_EQ(lower->flows, (std::vector<uint32_t>{0x8000000B, 0x8000000A}));
    EXPECT_EQ(plug->lower->flow, 1u);
    // Receivers above 255 change nothing.
    EXPECT_EQ(fromSession(be32(0x04000000) + be32(0x99) + be32(256)), 0);
    // On receiver 1 a type 7 message ends the whole link; on a number outside the table it must do
    // nothing, as the state check shows.
    EXPECT_EQ(fromSession(be32(0x07000000) + be32(0x99) + be32(1000)), 0);
    EXPECT_EQ(plug->state, BV_NTHCONN_STATE_INIT_SENT);
    // Heartbeats pass unchanged both ways; short messages are refused.
    upper->received.clear();
    lower->frames.clear();
    EXPECT_EQ(fromDevice(bytes({1, 0, 0})), 0);
    EXPECT_EQ(fromSession(be32(0x01000000)), 0);
    EXPECT_EQ(upper->received, (std::vector<std::string>{bytes({1, 0, 0})}));
    EXPECT_EQ(lower->frames, (std::vector<std::string>{be32(0x01000000)}));
    upper->received.clear();
    // Three messages from the device that are too short for their 4-byte header. They are dropped
    // with 0 so that the device side goes on, whereas the same fault from above is refused with 1.
    EXPECT_EQ(fromDevice(bytes({6, 5})), 0);
    EXPECT_EQ(fromDevice(bytes({6, 5, 0})), 0);
    EXPECT_EQ(fromDevice(bytes({18, 5, 0})), 0);
    EXPECT_EQ(plug->lower->peer->flow, 1u);
    EXPECT_TRUE(upper->received.empty());
    EXPECT_EQ(fromSession(cspData(0x77, 5, bytes({6, 5}))), 1);
    EXPECT_EQ(fromDevice(bytes({42, 0, 0})), 0);
    EXPECT_TRUE(trace.has("NTHCONN: sshLowerPlug received invalid SSH opcode 42\n"));
    // A disconnect on the main channel ends the link.
    EXPECT_EQ(fromSession(be32(0x07000000) + be32(0x51) + be32(1)), NETPLUG_SEND_DISCONNECTED);
    // The result said that the endpoint is gone, so the recorder has to forget it; otherwise the
    // teardown would disconnect it once more.
    upper->ep = nullptr;
    EXPECT_EQ(lower->lastCause, NTHCONN_CAUSE_CSP_DISCONNECT);
}

// ---- configuration ----

TEST_F(NthConnPlugTest, ConfigureOperationsByDirection)
{
    build();
    NetPlug *ep = nullptr;
    const uint32_t sid = bvNthConnPlugInitService();
    // Ops 1 and 2 hand out the plug's two own endpoints. The plug answers to its registered
    // service id and equally to 1.
    EXPECT_EQ(netPlugConfigure(upper->ep, sid, 1, sizeof(ep), &ep), 0);
    EXPECT_EQ(ep, plug->upper);
    EXPECT_EQ(netPlugConfigure(upper->ep, 1, 2, sizeof(ep), &ep), 0);
    EXPECT_EQ(ep, plug->lower);
    uint32_t word = 0;
    // The id is written to the caller's word even though the result is 4.
    EXPECT_EQ(netPlugConfigure(upper->ep, sid, 5, sizeof(word), &word), 4);
    EXPECT_EQ(word, sid);
    // From above op 7 needs a timer group, so an empty argument is rejected with 3; the same op
    // from below is a plain signal.
    EXPECT_EQ(netPlugConfigure(upper->ep, sid, 7, 0, nullptr), 3);
    EXPECT_TRUE(trace.has("NTHCONN: Invalid timeroot passed to NthConn during configure call\n"));
    // A made-up address: the test compares the stored pointer and nothing more.
    auto *group = reinterpret_cast<BvEventTimerGroup *>(0x1000);
    EXPECT_EQ(netPlugConfigure(upper->ep, sid, 10, sizeof(group), &group), 0);
    EXPECT_EQ(plug->timerRoot, group);
    EXPECT_EQ(netPlugConfigure(upper->ep, sid, 42, 0, nullptr), 4);
    // Kinds run from 0 to 2, so 3 is the first value outside the range.
    EXPECT_EQ(bvNthConnPlugConfigureProtocolType(upper->ep, 3), 3);
    // A foreign service id goes down from above and up from below.
    EXPECT_EQ(netPlugConfigure(upper->ep, 77, 7, 0, nullptr), 4);
    EXPECT_EQ(lower->configured.back(), "77/7");
    // The recorder is told to answer 0 so that the result shows the request really travelled up
    // and back.
    upper->configureResult = 0;
    EXPECT_EQ(netPlugConfigure(lower->ep, 77, 7, 0, nullptr), 0);
    EXPECT_EQ(upper->events.back(), "cfg:77/7");
    // From below, ops 8, 9 and 10 are not the plug's.
    for (uint32_t op : {8u, 9u, 10u}) {
        EXPECT_EQ(netPlugConfigure(lower->ep, sid, op, sizeof(word), &word), 4) << op;
    }
    // Op 9 from above would have set the kind; the attempt from below has left it alone.
    EXPECT_EQ(plug->kind, NTHCONN_KIND_SSP);
    // Filled with nines so that each field the call sets can be told from one it leaves untouched.
    DeviceAuthInfo info{9, 9, 9, 9};
    EXPECT_EQ(bvNthConnGetTpxDeviceInfo(&info), 0);
    EXPECT_EQ(info.domainId, 1u);
    EXPECT_EQ(info.deviceId, 0u);
    EXPECT_EQ(info.isFirstConn, 0u);
    EXPECT_EQ(info.reason, 0u);
}

// ---- teardown causes ----

TEST_F(NthConnPlugTest, EveryCauseOfThePlug)
{
    struct Case {
        int cause;
        // Takes the fixture as a parameter because the lambdas in the table capture nothing.
        std::function<void(NthConnPlugTest &)> run;
        int lowerCause;  // -1: the device side is not told (it freed its pair)
        // -1 likewise means that the session side gets no disconnect callback.
        int upperCause;
    };
    const Case cases[] = {
        {71,
         [](NthConnPlugTest &t) {
             // A denied device asks again; the device side ends while taking
             // the endian message, and session data follows.
             t.lower->info.reason = 13;
             t.linkUp();
             // Queued after linkUp(), so the endian message of the link set-up is still accepted
             // and the one sent for the repeated ready frame meets the disconnect.
             t.lower->results.push_back(NETPLUG_SEND_DISCONNECTED);
             EXPECT_EQ(t.fromDevice(bytes({1, 0, 0, 0})), NETPLUG_SEND_DISCONNECTED);
             // The session side was not told when the device side went; it finds out through the
             // result of this send.
             EXPECT_EQ(t.fromSession(cspData(0x51, 1, "x")), NETPLUG_SEND_DISCONNECTED);
             t.upper->ep = nullptr;
         },
         -1, -1},
        {72,
         [](NthConnPlugTest &t) {
             t.linkUp();
             t.lower->results.push_back(NETPLUG_SEND_DISCONNECTED);
             EXPECT_EQ(t.fromSession(cspData(0x51, 1, "x")), NETPLUG_SEND_DISCONNECTED);
             t.upper->ep = nullptr;
         },
         -1, -1},
        {73,
         [](NthConnPlugTest &t) {
             t.linkUp();
             EXPECT_EQ(t.fromSession(be32(0x07000000) + be32(0x51) + be32(1)),
                       NETPLUG_SEND_DISCONNECTED);
             t.upper->ep = nullptr;
         },
         73, -1},
        {74,
         [](NthConnPlugTest &t) {
             t.linkUp();
             t.upper->dataResult = NETPLUG_SEND_DISCONNECTED;
             EXPECT_EQ(t.fromDevice(be32(0x04000000) + "x"), NETPLUG_SEND_DISCONNECTED);
             // The send ended the link and its result is the notice, so the stub drops the
             // endpoint by hand.
             t.lower->ep = nullptr;
         },
         -1, -1},
        {76,
         [](NthConnPlugTest &t) {
             // Swapping the roles makes the session side's connect arrive in a phase the plug does
             // not expect from above.
             netPlugInvertRoles(t.upper->ep);
             EXPECT_EQ(netPlugConnect(t.upper->ep), 0);
         },
         76, 76},
        {77,
         [](NthConnPlugTest &t) {
             t.lower->connectResult = 3;
             EXPECT_EQ(netPlugConnect(t.upper->ep), 0);
         },
         77, 77},
        {78,
         [](NthConnPlugTest &t) {
             // The same swap after a normal first connect reaches the later phase, and with it a
             // different cause.
             ASSERT_EQ(netPlugConnect(t.upper->ep), 1);
             netPlugInvertRoles(t.upper->ep);
             EXPECT_EQ(netPlugConnect(t.upper->ep), 0);
         },
         78, 78},
        {79,
         [](NthConnPlugTest &t) {
             t.lower->connectResult = 3;
             EXPECT_EQ(netPlugConnect(t.lower->ep), 0);
         },
         79, 79},
        {80,
         [](NthConnPlugTest &t) {
             netPlugForceState(t.lower->ep, NETPLUG_STATE_INCOMING);
             netPlugInvertRoles(t.lower->ep);
             EXPECT_EQ(netPlugConnect(t.lower->ep), 0);
         },
         80, 80},
        {81,
         [](NthConnPlugTest &t) {
             netPlugInvertRoles(t.lower->ep);
             EXPECT_EQ(netPlugConnect(t.lower->ep), 0);
         },
         81, 81},
        {82,
         [](NthConnPlugTest &t) {
             // The session side has to be waiting already, or the refusal set on the next line
             // would not be reached when the link below completes.
             ASSERT_EQ(netPlugConnect(t.upper->ep), 1);
             t.upper->connectResult = 3;
             EXPECT_EQ(netPlugConnect(t.lower->ep), 0);
         },
         82, 82},
        {83,
         [](NthConnPlugTest &t) {
             // The identity request fails while the link completes. The device side is told 83,
             // but the session side gets 0.
             t.lower->getDeviceResult = 1;
             ASSERT_EQ(netPlugConnect(t.upper->ep), 1);
             EXPECT_EQ(netPlugConnect(t.lower->ep), 0);
         },
         83, 0},
        {84,
         [](NthConnPlugTest &t) {
             ASSERT_EQ(netPlugConnect(t.upper->ep), 1);
             t.upper->connectResult = 3;
             // The refused connect also comes back to the plug below as the result 4 of its
             // signal.
             EXPECT_EQ(netPlugConfigure(t.lower->ep, 1, BV_NTHCONN_OP_SYS, 0, nullptr), 4);
         },
         84, 84},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cause);
        build();
        trace.clear();
        c.run(*this);
        EXPECT_TRUE(trace.has("NTHCONN: SSP connection ends with cause " + std::to_string(c.cause) +
                              "\n"));
        if (c.lowerCause >= 0) {
            EXPECT_EQ(lower->lastCause, c.lowerCause);
        }
        if (c.upperCause >= 0) {
            EXPECT_EQ(upper->lastCause, c.upperCause);
        }
        // Each side that is told is told exactly once: a case with both causes set expects a sum
        // of 2, and one with both at -1 expects 0.
        EXPECT_EQ(lower->disconnects + upper->disconnects,
                  (c.lowerCause >= 0 ? 1 : 0) + (c.upperCause >= 0 ? 1 : 0));
        teardownStack();
        // Checked per case, so a leaked endpoint is reported with its cause and not at the end of
        // the whole table.
        EXPECT_EQ(netPlugLiveCount(), live);
    }
}

// The link ends while the plug is still inside a send, from above and then from below. The plug
// must notice on return and hand NETPLUG_SEND_DISCONNECTED to the caller, and the far side must
// get the original cause once.
TEST_F(NthConnPlugTest, ADisconnectDuringASendNeverTouchesAFreedPlug)
{
    // The session side ends the link while taking a frame up.
    build();
    linkUp();
    upper->dataResult = NETPLUG_SEND_OK;
    ScriptedPlug *up = upper.get();
    // Stands in for the recorder's data callback: it ends the link from within the delivery and
    // then reports the disconnect as its result.
    struct Hook {
        static int data(void *opaque, PlugBuff *)
        {
            auto *s = static_cast<ScriptedPlug *>(opaque);
            NetPlug *ep = s->ep;
            s->ep = nullptr;
            netPlugDisconnect(ep, 9);
            return NETPLUG_SEND_DISCONNECTED;
        }
    };
    // Replaced after linkUp(), so the init message still went to the recorder's normal callback.
    up->ep->dataXfer = Hook::data;
    EXPECT_EQ(fromDevice(be32(0x04000000) + "x"), NETPLUG_SEND_DISCONNECTED);
    // The 9 is the cause the hook used: it passes through the plug unchanged and is not replaced
    // by one of the plug's own.
    EXPECT_EQ(lower->lastCause, 9);
    EXPECT_EQ(lower->disconnects, 1);
    teardownStack();

    // The device side ends the link while taking a frame down.
    build();
    linkUp();
    // After this hook the stub still answers NETPLUG_SEND_OK, so the plug cannot rely on the send
    // result to learn that its link is over.
    lower->onFrame = [this] {
        NetPlug *ep = lower->ep;
        lower->ep = nullptr;
        netPlugDisconnect(ep, 12);
    };
    EXPECT_EQ(fromSession(be32(0x01000000)), NETPLUG_SEND_DISCONNECTED);
    EXPECT_EQ(upper->lastCause, 12);
    EXPECT_EQ(upper->disconnects, 1);
}

} // namespace

namespace {

// A second start-up must succeed and leave the same registry entry in place, so pointers to it
// stay good.
TEST(NthConnModule, StartUpRegistersThePlugServiceOnce)
{
    ASSERT_EQ(NthConnStartup(), 0);
    const NetPlugService *entry = netPlugServiceFindName("bvNthConnPlug");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, 28u);
    EXPECT_EQ(entry->id, bvNthConnPlugInitService());
    ASSERT_EQ(NthConnStartup(), 0);
    EXPECT_EQ(netPlugServiceFindName("bvNthConnPlug"), entry);
    EXPECT_EQ(NthConnShutdown(), 0);
}

TEST(NthConnModule, ThePetCallbackRefusesOtherPets)
{
    kvxtest::NetTraceCapture trace;
    LevelScope level{NthConnLinkSupport_level, 14};
    DevicePetArg arg{};
    arg.transportTimeout = 30;
    PetConnectRequest request{};
    // Neither of the two device PETs, which end in 0101 and 0102.
    request.pet = 0x81000103;
    // An empty endpoint is enough, because the request is refused for its PET and no stack is
    // built on it.
    NetPlug dummy{};
    request.endpoint = &dummy;
    EXPECT_EQ(incomingDeviceConnection(&request, &arg), PET_RESULT_REJECT);
    EXPECT_TRUE(trace.has("Unsupported device protocol stack (PET) 81000103\n"));
    // The timeout is filled in for a refused request as well, while newTop stays NULL.
    EXPECT_EQ(request.transportTimeout, 30u);
    EXPECT_EQ(request.newTop, nullptr);
}

} // namespace
