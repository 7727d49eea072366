/*
 * Drives the broker's SSH channel handlers against simulated peers and checks both ends of each
 * exchange. A proxy command in set text goes in on a proxy session. The test then looks for the
 * binary request on a device-side session, plays the device's answer back in, and reads the
 * broker's reply at a proxy as well as the state of the channel table. Received messages
 * accumulate per session, so the indexes used depend on the order of all earlier messages. The
 * fixture owns the broker context, the sessions and one device record that its tests share with
 * the handlers.
 */
#include "broker/devicedaemon/dd_ssh_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

using namespace ddsshtest;

constexpr uint32_t kDomain = 1;
constexpr uint32_t kDevice = 5;
constexpr uint32_t kIp = 0x0A010203;

// Builds the string byte by byte, so zero bytes stay part of it and count in comparisons with
// received messages.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

// The request the device side must see: [type][channel][u16 length] text.
std::string request(uint8_t type, uint8_t channel, uint16_t length, const std::string &text)
{
    // The length goes high byte first and counts the four header bytes as well as the text:
    // "netconf" gives 4 + 7 = 11, "config" 4 + 6 = 10. It is a parameter of its own because data
    // requests from sendRpc carry 0 there.
    return bytes({type, channel, length >> 8, length & 0xFF}) + text;
}

// The netconf hello of a client with the base capability, from RFC 4741.
const std::string kHello = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><hello>\n<capabilities>\n<capability>"
                           "urn:ietf:params:netconf:base:1.0</capability>\n</capabilities>\n</hello>\n]]>]]>";

struct Reply {
    std::string command, status, domainId, deviceId, channelId, rpcData;
    bool hasRpc = false;
};

// Parses the set text up to its first NUL and copies the values out, because the set is freed
// before returning. Text that does not parse fails the test and gives a Reply with empty fields,
// so the caller's own checks still run.
Reply replyOf(const std::string &text)
{
    Reply r;
    ZoSet *s = synctest::setOf(text.c_str());
    EXPECT_NE(s, nullptr) << text;
    if (s == nullptr) {
        return r;
    }
    auto get = [s](const char *k) {
        if (zoSetGet(s, k) == nullptr) {
            return std::string("<none>");
        }
        const char *v = zoSetGetName(s, k);
        return std::string(v != nullptr ? v : "");
    };
    r.command = get("command");
    r.status = get("status");
    r.domainId = get("domainId");
    r.deviceId = get("deviceId");
    r.channelId = get("channelId");
    r.hasRpc = zoSetGet(s, "rpcData") != nullptr;
    r.rpcData = get("rpcData");
    zoSetDestruct(s);
    return r;
}

// What xmllint makes of a document: well-formed, and the text of the
// capability element; false when xmllint is not installed.
bool xmllintCapability(const std::string &document, bool &wellFormed, std::string &capability)
{
    // With false the two results are left untouched, so the caller skips its XML checks instead of
    // failing where the tool is not there.
    if (system("command -v xmllint >/dev/null 2>&1") != 0) {
        return false;
    }
    char dir[] = "/tmp/dd-ssh-xml-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return false;
    }
    const std::string path = std::string(dir) + "/hello.xml";
    // The temporary stream is closed at the end of this statement, so the whole document is on
    // disk before xmllint opens it.
    std::ofstream(path) << document;
    wellFormed = system(("xmllint --noout " + path + " 2>/dev/null").c_str()) == 0;
    capability.clear();
    // The hello declares no XML namespace, so the plain element path finds the capability.
    if (FILE *f = popen(("xmllint --xpath 'string(/hello/capabilities/capability)' " + path + " 2>/dev/null").c_str(),
                        "r")) {
        char buf[256];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
            capability.append(buf, n);
        }
        pclose(f);
    }
    // xmllint ends its output with a newline that is not part of the element's text.
    while (!capability.empty() && capability.back() == '\n') {
        capability.pop_back();
    }
    // The file has to go first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
    return true;
}

// A broker with both proxies connected and one SSH device, domain 1 and device 5, already in its
// device list with an empty channel table. Tests send commands with proxy(), play the device with
// fromDevice(), and read what reached a session with nth(). The handlers run off the I/O thread,
// while the test's own thread turns the loop until they return.
class DdSsh : public ::testing::Test {
protected:
    DdSsh()
    {
        dev = rig.bind("dev-5");
        old = rig.bind("dev-5-old");
        proxies = rig.bind("proxies");
        gui = rig.bind("myGuiSvr");
        // Gives this peer a ready success answer for any setDbManager request that reaches it.
        gui->answers["setDbManager"] = simpeer::SetAnswer{"(reply :status (success) :response ())"};
        c = rig.c;
        p8859 = rig.open(proxies, "proxies", "proxy-8859");
        pUtf8 = rig.open(proxies, "proxies", "proxy-utf8");
        // The broker answers over these two connections, so a test sees its replies in the data of
        // p8859 and pUtf8.
        c->proxy8859Conn = p8859.cmd;
        c->proxyUTF8Conn = pUtf8.cmd;
        devCmd = rig.open(dev, "dev-5", "device");
        r = bvDdSessionConstruct();
        r->domainId = kDomain;
        r->deviceId = kDevice;
        r->kind = 2;
        r->ipAddress = kIp;
        r->cmd = devCmd.cmd;
        // Replies about this device start out on the 8859 proxy; an openChannel with an encoding
        // can move them.
        r->use8859Proxy = 1;
        r->channelTable = devicedaemon::sshNewChannelTable();
        // From here the handlers can find the record by domain and device id. The fixture goes on
        // using r but does not free it.
        addDevSession(c, &r);
    }
    ~DdSsh() override
    {
        // The member rig is destroyed after this body. It aborts the sessions still open, the
        // proxies' among them, and then destructs the broker context, which must not hold these
        // commands any longer by then.
        c->proxy8859Conn = nullptr;
        c->proxyUTF8Conn = nullptr;
    }

    // The record holds the table as an untyped pointer. It is read here without a lock, so look at
    // it after the handler has returned.
    devicedaemon::BvDdChannelTable *table() { return static_cast<devicedaemon::BvDdChannelTable *>(r->channelTable); }

    // Hands the broker one command as if it had arrived on the session from, and returns the
    // handler's result. The buffer lives just for the call. The session matters when the device
    // has no record, as the answer then goes back to it.
    int proxy(const std::string &text, const Sess &from)
    {
        return rig.run([&] {
            Message m(text);
            return devicedaemon::processDevBrokerProxyMessageFrom(c, from.cmd, &m.buf);
        });
    }
    int proxy(const std::string &text) { return proxy(text, p8859); }

    // Hands the broker one device-side message as if it had arrived on the session on. opaque
    // stands for the device record attached to that command, null on a channel session that has
    // just been opened. The handler gets the address of a local copy, so a change it makes to the
    // pointer does not reach the test.
    int fromDevice(const std::string &bytes, const Sess &on, void *opaque = nullptr)
    {
        return rig.run([&] {
            Message m(bytes);
            void *o = opaque;
            return devicedaemon::processMessageFromDevice(c, on.cmd, &m.buf, &o);
        });
    }

    // The n-th message a session received, waited for.
    std::string nth(const Sess &s, size_t n)
    {
        // EXPECT does not leave the function, so after a timeout the size is tested again and an
        // empty string comes back instead of a read past the end.
        EXPECT_TRUE(rig.waitData(s, n + 1));
        return s.data().size() > n ? s.data()[n] : std::string();
    }

    // openChannel "netconf" and the device's positive answer on a new
    // session; that session.
    Sess openChannel(int expected)
    {
        // Earlier messages stay in the session's data, so the new request is found by the count
        // from before the command.
        const size_t before = devCmd.data().size();
        EXPECT_EQ(proxy(proxyCommand("openChannel", kDomain, kDevice, "    :subSystem (netconf)\n")), 0);
        EXPECT_EQ(nth(devCmd, before), request(17, expected, 11, "netconf"));
        // The device answers a successful open on a fresh session, and the broker makes that
        // session the channel's own. This is why the answer is played in on ch and not on devCmd.
        Sess ch = rig.open(dev, "dev-5", "channel");
        EXPECT_EQ(fromDevice(channelReply(18, expected, 1, kDomain, kDevice), ch), 0);
        return ch;
    }

    // Has to stay the first member: the pointers and sessions below refer to objects it owns.
    SshRig rig;
    BvDdBvpServer *c = nullptr;
    SimSuitePeer *dev = nullptr, *old = nullptr, *proxies = nullptr, *gui = nullptr;
    Sess p8859, pUtf8, devCmd;
    BvDdSession *r = nullptr;
};

TEST(DdSshTable, NewTableAndComputedSerial)
{
    auto *t = static_cast<devicedaemon::BvDdChannelTable *>(devicedaemon::sshNewChannelTable());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->nextHint, 10);
    EXPECT_EQ(t->openCount, 0);
    for (uint32_t i = 0; i < devicedaemon::BV_DD_CHANNEL_COUNT; i++) {
        EXPECT_EQ(t->inUse[i], 0);
        EXPECT_EQ(t->channels[i].command, nullptr);
    }
    bvFree(t);
    char serial[17];
    // The domain id sits above 20 bits of device id: 1 * 1048576 + 5 = 1048581, padded with zeros
    // to 16 characters.
    devicedaemon::sshComputedSerial(1, 5, serial);
    EXPECT_STREQ(serial, "0000000001048581");
    // Both parts are all ones after masking, 0xFFF and 0xFFFFF, and together make 0xFFFFFFFF.
    // Printed as a signed number this is -1, and the sign takes one of the 16 characters.
    devicedaemon::sshComputedSerial(0x1FFF, 0x1FFFFF, serial);  // only 12 and 20 bits count
    EXPECT_STREQ(serial, "-000000000000001");
    EXPECT_EQ(devicedaemon::sshSubsystemIndex("netconf"), 0);
    EXPECT_EQ(devicedaemon::sshSubsystemIndex("null"), 6);
    EXPECT_EQ(devicedaemon::sshSubsystemIndex("shell"), -1);
}

// The record starts without a serial. The handler has to fill in the computed one, make the record
// findable by it, and send connectNotification to the 8859 proxy.
TEST_F(DdSsh, DeviceUnknownToTheDatabaseGetsTheComputedSerialAndIsAnnounced)
{
    synctest::SharedTraceCapture trace;
    LevelScope level{bvpDeviceServerLinkSupport_level, 5};
    EXPECT_EQ(rig.run([&] { return devicedaemon::dbNotifyHviDeviceConnection(c, &r); }), 0);
    ASSERT_NE(r->serial, nullptr);
    EXPECT_STREQ(r->serial, "0000000001048581");
    EXPECT_EQ(r->state, 0);
    EXPECT_EQ(findDeviceSerialDevSn(c, "0000000001048581"), r);
    EXPECT_EQ(findDevSession(c, kDevice, kDomain), r);
    const std::string text = nth(p8859, 0);
    ZoSet *s = synctest::setOf(text.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(zoSetGetName(s, "command"), "connectNotification");
    EXPECT_STREQ(zoSetGetName(s, "domainId"), "1");
    EXPECT_STREQ(zoSetGetName(s, "deviceId"), "5");
    EXPECT_STREQ(zoSetGetName(s, "ipAddress"), "10.1.2.3");
    // The handle travels as a signed decimal, so the expected value goes through int; a handle
    // with its top bit set would otherwise give different text.
    EXPECT_EQ(std::string(zoSetGetName(s, "linkHandle")),
              std::to_string(static_cast<int>(syncCmdGetLinkHandle(devCmd.cmd))));
    EXPECT_NE(zoSetGetName(s, "timeStamp"), nullptr);
    zoSetDestruct(s);
    EXPECT_TRUE(trace.has("dbNotifyHviDeviceConnection: HVI device serial number not known!\n"));
    EXPECT_TRUE(trace.has("dbNotifyHviDeviceConnection: HVI device serial number = 0000000001048581\n"));
    EXPECT_TRUE(trace.has("NTHCONN SSH: domainId 1, deviceId 5: ** Complete Nth Conn Success **\n"));

    // The address passed is valid but the record behind it is null, which must give -1 and a log
    // line.
    BvDdSession *none = nullptr;
    EXPECT_EQ(devicedaemon::dbNotifyHviDeviceConnection(c, &none), -1);
    EXPECT_TRUE(trace.has("dbNotifyHviDeviceConnection: dds is null!\n"));
}

// Follows one open to its end. The device's positive answer makes the broker write the hello on
// the channel's session, report success with the channel number to the proxy, and tie the session
// to the record.
TEST_F(DdSsh, OpenNetconfHelloAndSuccessForTen)
{
    const Sess ch = openChannel(10);
    const std::string hello = nth(ch, 0);
    EXPECT_EQ(hello, request(6, 10, static_cast<uint16_t>(4 + kHello.size()), kHello));
    bool wellFormed = false;
    std::string capability;
    const std::string end = "]]>]]>";
    // Guards the substr calls below: with a shorter message the unsigned subtractions would wrap
    // around.
    ASSERT_GT(hello.size(), 4 + end.size());
    EXPECT_EQ(hello.substr(hello.size() - end.size()), end);
    // Drops the four header bytes and the end marker, which is netconf framing and not XML, so
    // that xmllint sees just the document.
    if (xmllintCapability(hello.substr(4, hello.size() - 4 - end.size()), wellFormed, capability)) {
        EXPECT_TRUE(wellFormed);
        EXPECT_EQ(capability, "urn:ietf:params:netconf:base:1.0");
    }
    const Reply got = replyOf(nth(p8859, 0));
    EXPECT_EQ(got.command, "openChannel");
    EXPECT_EQ(got.status, "success");
    EXPECT_EQ(got.domainId, "1");
    EXPECT_EQ(got.deviceId, "5");
    EXPECT_EQ(got.channelId, "10");
    EXPECT_FALSE(got.hasRpc);
    EXPECT_EQ(table()->channels[10].state, devicedaemon::BV_DD_CHANNEL_OPENED);
    EXPECT_EQ(table()->channels[10].command, ch.cmd);
    EXPECT_EQ(table()->channels[10].subsystem, 0);
    // The channel's command carries the record, which is how later data on that session is matched
    // to its device.
    EXPECT_EQ(syncCmdGetOpaque(ch.cmd), r);
}

TEST_F(DdSsh, NumbersAreHandedOutFromTheHintAndWrapTo10)
{
    const std::string open = proxyCommand("openChannel", kDomain, kDevice, "    :subSystem (netconf)\n");
    EXPECT_EQ(proxy(open), 0);
    EXPECT_EQ(proxy(open), 0);
    EXPECT_EQ(nth(devCmd, 0), request(17, 10, 11, "netconf"));
    EXPECT_EQ(nth(devCmd, 1), request(17, 11, 11, "netconf"));
    // Both opens are still unanswered, so a number counts as open from the moment it is requested.
    EXPECT_EQ(table()->openCount, 2);
    EXPECT_EQ(table()->channels[11].state, devicedaemon::BV_DD_CHANNEL_OPEN_REQUESTED);
    // Give 10 back (refused), then start the search at the last number.
    EXPECT_EQ(fromDevice(channelReply(18, 10, 2, kDomain, kDevice), devCmd), 0);
    // The search takes 126, wraps to 10, which the refusal has freed, and leaves the hint at 11.
    // That number is still in use: the hint is just where the next search starts, not a promise
    // that the number is free.
    table()->nextHint = 126;
    EXPECT_EQ(proxy(open), 0);
    EXPECT_EQ(proxy(open), 0);
    EXPECT_EQ(nth(devCmd, 2), request(17, 126, 11, "netconf"));
    EXPECT_EQ(nth(devCmd, 3), request(17, 10, 11, "netconf"));
    EXPECT_EQ(table()->nextHint, 11);
    // Every number taken: refused with channel -1.
    for (uint32_t i = 10; i <= 126; i++) {
        // Just the inUse flags change and openCount stays low, so it is the flags that decide
        // whether a number is left.
        table()->inUse[i] = 1;
    }
    EXPECT_EQ(proxy(open), -1);
    // Answer 0 is the failure for the refused channel 10 above, so this one has index 1.
    const Reply full = replyOf(nth(p8859, 1));
    EXPECT_EQ(full.status, "failure");
    EXPECT_EQ(full.channelId, "-1");
}

TEST_F(DdSsh, RefusedOpenAnswersFailureAndFreesTheNumber)
{
    EXPECT_EQ(proxy(proxyCommand("openChannel", kDomain, kDevice, "    :subSystem (config)\n")), 0);
    EXPECT_EQ(nth(devCmd, 0), request(17, 10, 10, "config"));
    // A refusal comes on the device's own command because no channel session was ever opened.
    // Value 2 marks it as refused.
    EXPECT_EQ(fromDevice(channelReply(18, 10, 2, kDomain, kDevice), devCmd, r), 0);
    const Reply got = replyOf(nth(p8859, 0));
    EXPECT_EQ(got.command, "openChannel");
    EXPECT_EQ(got.status, "failure");
    EXPECT_EQ(got.channelId, "10");
    EXPECT_EQ(table()->inUse[10], 0);
    EXPECT_EQ(table()->channels[10].state, devicedaemon::BV_DD_CHANNEL_CLOSED);
    EXPECT_EQ(table()->openCount, 0);
}

// Covers the quoting in both directions. Set text needs a backslash before each quote inside a
// quoted value, while the device has to see and send plain XML.
TEST_F(DdSsh, RpcReachesTheDeviceUnescapedAndTheAnswerReturns)
{
    const Sess ch = openChannel(10);
    ASSERT_TRUE(rig.waitData(ch, 1));
    // In the set text this reads message-id=\"101\". The broker takes the backslashes out before
    // it writes to the device.
    const std::string rpc = "<rpc message-id=\\\"101\\\"><get/></rpc>]]>]]>";
    EXPECT_EQ(proxy(proxyCommand("sendRpc", kDomain, kDevice,
                                 "    :channelId (10)\n    :rpcData (\"" + rpc + "\")\n")),
              0);
    // Message 0 on the channel is the hello. The length field is 0 for RPC text, so the size of
    // the message itself tells where the text ends.
    EXPECT_EQ(nth(ch, 1), request(6, 10, 0, "<rpc message-id=\"101\"><get/></rpc>]]>]]>"));

    // The device's answers, read back as the proxy reads the set text.
    const struct {
        // What the device sends, and next to it the value the proxy's parsed set must hold. Quotes
        // come back with their backslash. Text ending in a backslash gets a space after it, so
        // that the backslash cannot escape the closing quote. The 20000 characters must arrive
        // uncut.
        std::string device;
        std::string proxy;
    } answers[] = {
        {"<rpc-reply message-id=\"101\"><data/></rpc-reply>]]>]]>",
         "<rpc-reply message-id=\\\"101\\\"><data/></rpc-reply>]]>]]>"},
        {"<ok/>", "<ok/>"},
        {"ends in one \\", "ends in one \\ "},
        {"ends in two \\\\", "ends in two \\\\ "},
        {std::string(20000, 'x'), std::string(20000, 'x')},
    };
    // Answer 0 is the success of openChannel.
    size_t at = 1;
    for (const auto &a : answers) {
        EXPECT_EQ(fromDevice(channelData(10, a.device), ch, r), 0);
        const Reply got = replyOf(nth(p8859, at++));
        EXPECT_EQ(got.command, "sendRpc");
        EXPECT_EQ(got.status, "success");
        EXPECT_EQ(got.channelId, "10");
        EXPECT_EQ(got.rpcData, a.proxy);
    }
    // Not open: refused with empty data.
    EXPECT_EQ(proxy(proxyCommand("sendRpc", kDomain, kDevice, "    :channelId (11)\n    :rpcData (x)\n")), -1);
    const Reply refused = replyOf(nth(p8859, at));
    EXPECT_EQ(refused.status, "failure");
    EXPECT_EQ(refused.channelId, "11");
    EXPECT_TRUE(refused.hasRpc);
    EXPECT_EQ(refused.rpcData, "");
}

TEST_F(DdSsh, CloseOnClosedSucceedsOnClosePendingFailsAndTheDeviceCloseEndsTheChannel)
{
    const Sess ch = openChannel(10);
    ASSERT_TRUE(rig.waitData(ch, 1));
    const std::string close = proxyCommand("closeChannel", kDomain, kDevice, "    :channelId (10)\n");
    // A closed channel: success at once.
    EXPECT_EQ(proxy(proxyCommand("closeChannel", kDomain, kDevice, "    :channelId (20)\n")), -1);
    // The handler returns -1 although the proxy is told success: nothing was sent to the device,
    // and the channel is already in the state asked for.
    Reply got = replyOf(nth(p8859, 1));
    EXPECT_EQ(got.command, "closeChannel");
    EXPECT_EQ(got.status, "success");
    EXPECT_EQ(got.channelId, "20");

    EXPECT_EQ(proxy(close), 0);
    // The close request goes out on the channel's own session: type 19, the channel number, and
    // five zero bytes.
    EXPECT_EQ(nth(ch, 1), bytes({19, 10, 0, 0, 0, 0, 0}));
    EXPECT_EQ(table()->channels[10].state, devicedaemon::BV_DD_CHANNEL_CLOSE_REQUESTED);
    // The number is free again as soon as the close is requested, while the state still waits for
    // the device. It can therefore be handed out before the device has answered.
    EXPECT_EQ(table()->inUse[10], 0);
    // A second close while the first is pending is refused at once.
    EXPECT_EQ(proxy(close), -1);
    got = replyOf(nth(p8859, 2));
    EXPECT_EQ(got.status, "failure");
    EXPECT_EQ(got.channelId, "10");

    // The device's type 19 completes the close: the broker ends the channel's session, clears the
    // entry, and sends the proxy the success it held back until now.
    EXPECT_EQ(fromDevice(channelReply(19, 10, 1, kDomain, kDevice), ch, r), 0);
    EXPECT_TRUE(rig.waitEnded(ch));
    got = replyOf(nth(p8859, 3));
    EXPECT_EQ(got.command, "closeChannel");
    EXPECT_EQ(got.status, "success");
    EXPECT_EQ(got.channelId, "10");
    EXPECT_EQ(table()->channels[10].state, devicedaemon::BV_DD_CHANNEL_CLOSED);
    EXPECT_EQ(table()->channels[10].command, nullptr);
}

// Channel 10 is closed and requested again before the device confirms the close. The late
// confirmation carries the same number, so only the session it arrives on tells the old use from
// the new one.
TEST_F(DdSsh, ALateCloseOfANumberHandedOutAgainOnlyEndsItsOwnCommand)
{
    const Sess first = openChannel(10);
    ASSERT_TRUE(rig.waitData(first, 1));
    EXPECT_EQ(proxy(proxyCommand("closeChannel", kDomain, kDevice, "    :channelId (10)\n")), 0);
    // Without this the search would go on at 11 and the number would not be reused.
    table()->nextHint = 10;
    EXPECT_EQ(proxy(proxyCommand("openChannel", kDomain, kDevice, "    :subSystem (status)\n")), 0);
    EXPECT_EQ(nth(devCmd, 1), request(17, 10, 10, "status"));
    EXPECT_EQ(table()->channels[10].state, devicedaemon::BV_DD_CHANNEL_OPEN_REQUESTED);

    // The device's close of the first use comes on the first session.
    EXPECT_EQ(fromDevice(channelReply(19, 10, 1, kDomain, kDevice), first, r), 0);
    EXPECT_TRUE(rig.waitEnded(first));
    // If the late close were matched by number alone, it would cancel the second open here.
    EXPECT_EQ(table()->channels[10].state, devicedaemon::BV_DD_CHANNEL_OPEN_REQUESTED);
    EXPECT_EQ(table()->inUse[10], 1);

    const Sess second = rig.open(dev, "dev-5", "channel");
    EXPECT_EQ(fromDevice(channelReply(18, 10, 1, kDomain, kDevice), second), 0);
    EXPECT_EQ(table()->channels[10].command, second.cmd);
    // Only the open's success followed the first one: no close answer.
    const Reply got = replyOf(nth(p8859, 1));
    EXPECT_EQ(got.command, "openChannel");
    EXPECT_EQ(got.status, "success");
    // Two open successes and nothing for the close. A close answer for 10 now would make the proxy
    // think the new channel had gone.
    EXPECT_EQ(p8859.data().size(), 2u);
}

TEST_F(DdSsh, DisconnectDeviceNeedsTheCurrentLinkHandle)
{
    synctest::SharedTraceCapture trace;
    LevelScope level{bvpDeviceServerLinkSupport_level, 5};
    // A link to another peer supplies a real handle that is not the device's current one.
    const Sess earlier = rig.open(old, "dev-5-old", "device");
    const uint32_t oldHandle = syncCmdGetLinkHandle(earlier.cmd);
    ASSERT_NE(oldHandle, syncCmdGetLinkHandle(devCmd.cmd));
    // A disconnect meant for an earlier link must not cut the device off after it has connected
    // again, so a handle that differs from the record's is refused.
    EXPECT_EQ(proxy(proxyCommand("disconnectDevice", kDomain, kDevice,
                                 "    :linkHandle (" + std::to_string(static_cast<int>(oldHandle)) + ")\n")),
              -1);
    EXPECT_TRUE(trace.has("sshDisconnectDeviceRequest: trying to disconnect device with the wrong link handle - ignore the request.\n"));
    EXPECT_EQ(r->cmd, devCmd.cmd);
    EXPECT_EQ(proxy(proxyCommand("disconnectDevice", kDomain, kDevice, "    :linkHandle (junk)\n")), -1);
    EXPECT_EQ(proxy(proxyCommand("disconnectDevice", kDomain, 6, "    :linkHandle (1)\n")), -1);
    EXPECT_TRUE(trace.has("sshDisconnectDeviceRequest: device already disconnected [1 6]\n"));
    // No answer to any of them.
    EXPECT_EQ(proxy(proxyCommand("openChannel", 9, 9, "    :subSystem (netconf)\n")), -1);
    // The failed open for device 9 serves as a marker: its answer is message 0, so the refused
    // disconnects before it sent nothing.
    EXPECT_EQ(replyOf(nth(p8859, 0)).deviceId, "9");
    // The current link's handle ends the device's connection.
    EXPECT_EQ(proxy(proxyCommand("disconnectDevice", kDomain, kDevice,
                                 "    :linkHandle (" +
                                     std::to_string(static_cast<int>(syncCmdGetLinkHandle(devCmd.cmd))) + ")\n")),
              0);
}

TEST_F(DdSsh, EncodingMovesResponsesToTheUtf8Proxy)
{
    // The device's next init moves them back (the broker's session tests).
    EXPECT_EQ(proxy(proxyCommand("openChannel", kDomain, kDevice,
                                 "    :subSystem (netconf)\n    :encoding (UTF-8)\n")),
              0);
    // The encoding given with openChannel clears the flag in the record and so changes the proxy
    // for later answers too, not just for this open.
    EXPECT_EQ(r->use8859Proxy, 0u);
    const Sess ch = rig.open(dev, "dev-5", "channel");
    EXPECT_EQ(fromDevice(channelReply(18, 10, 1, kDomain, kDevice), ch), 0);
    EXPECT_EQ(replyOf(nth(pUtf8, 0)).status, "success");
    EXPECT_EQ(fromDevice(channelData(10, "<ok/>"), ch, r), 0);
    EXPECT_EQ(replyOf(nth(pUtf8, 1)).rpcData, "<ok/>");
    EXPECT_EQ(pUtf8.data().size(), 2u);
    // The command itself came in on p8859, yet no answer went there. With a record at hand, the
    // record's flag picks the proxy, not the session the command came on.
    EXPECT_EQ(p8859.data().size(), 0u);
}

// Without a record there is no flag to pick a proxy, so the answer goes back on the session that
// asked, here the UTF-8 proxy.
TEST_F(DdSsh, CommandsForADeviceWithoutRecordAreAnsweredWhereTheyCame)
{
    const struct {
        std::string command;
        std::string more;
    } rows[] = {
        {"openChannel", "    :subSystem (netconf)\n"},
        {"closeChannel", "    :channelId (10)\n"},
        {"sendRpc", "    :channelId (10)\n    :rpcData (x)\n"},
    };
    size_t n = 0;
    for (const auto &row : rows) {
        EXPECT_EQ(proxy(proxyCommand(row.command, 7, 77, row.more), pUtf8), -1) << row.command;
        const Reply got = replyOf(nth(pUtf8, n++));
        EXPECT_EQ(got.command, row.command);
        EXPECT_EQ(got.status, "failure");
        EXPECT_EQ(got.domainId, "7");
        EXPECT_EQ(got.deviceId, "77");
    }
    // No number was handed out, so the failed open names channel -1.
    EXPECT_EQ(replyOf(pUtf8.data()[0]).channelId, "-1");
    EXPECT_EQ(p8859.data().size(), 0u);
}

TEST_F(DdSsh, OutOfRangeChannels)
{
    synctest::SharedTraceCapture trace;
    LevelScope level{bvpDeviceServerLinkSupport_level, 5};
    const Sess ch = openChannel(10);
    ASSERT_TRUE(rig.waitData(ch, 1));
    // From the device: numbers past 126 are ignored.
    for (const std::string &m : {channelReply(18, 127, 1, kDomain, kDevice), channelReply(19, 200, 1, kDomain, kDevice),
                                 channelData(255, "<ok/>")}) {
        EXPECT_EQ(fromDevice(m, ch, r), -1);
    }
    EXPECT_TRUE(trace.has("processMessageFromDevice: channel 127 out of range, ssh message 18 ignored\n"));
    // A bad number in a device message must not cost the channel session it came on.
    EXPECT_FALSE(ch.ended());
    // From a proxy: only 10-126.
    size_t n = 1;
    // Numbers just outside the range, one the device side uses itself, a negative one, and text
    // that is no number. 4294967306 is 2^32 + 10: cut to 32 bits it would become 10 and hit the
    // open channel.
    for (const char *id : {"9", "127", "3", "-1", "4294967306", "ten"}) {
        EXPECT_EQ(proxy(proxyCommand("closeChannel", kDomain, kDevice, std::string("    :channelId (") + id + ")\n")),
                  -1);
        const Reply got = replyOf(nth(p8859, n++));
        EXPECT_EQ(got.status, "failure") << id;
        EXPECT_EQ(proxy(proxyCommand("sendRpc", kDomain, kDevice,
                                     std::string("    :channelId (") + id + ")\n    :rpcData (x)\n")),
                  -1);
        EXPECT_EQ(replyOf(nth(p8859, n++)).status, "failure") << id;
    }
    // The last answer is for "ten"; text that is no number is reported as channel -1.
    EXPECT_EQ(replyOf(p8859.data()[n - 1]).channelId, "-1");
    // None of the refused commands, 4294967306 included, touched the channel that is open.
    EXPECT_EQ(table()->channels[10].state, devicedaemon::BV_DD_CHANNEL_OPENED);
}

TEST_F(DdSsh, ShortAndStrayDeviceMessages)
{
    synctest::SharedTraceCapture trace;
    LevelScope level{bvpDeviceServerLinkSupport_level, 5};
    // Type 18 and 19 need both ids.
    EXPECT_EQ(fromDevice(channelReply(18, 10, 1, kDomain, kDevice).substr(0, 11), devCmd, r), -1);
    // Three bytes end before the type byte, so the message cannot even be sorted by type.
    EXPECT_EQ(fromDevice(bytes({3, 10, 1}), devCmd, r), -1);
    // The full message has 12 bytes, four of header and four for each id. Eight bytes leave out
    // the device id, and the 11 above cut off its last byte.
    EXPECT_EQ(fromDevice(channelReply(19, 10, 1, kDomain, kDevice).substr(0, 8), devCmd, r), -1);
    // Profiler channel data too short to say threat-flow data.
    EXPECT_EQ(fromDevice(channelData(3, "abc"), devCmd, r), 0);
    EXPECT_TRUE(trace.has("processMessageFromDevice: received hello for profiler channel\n"));
    // Data without a device record is dropped.
    EXPECT_EQ(fromDevice(channelData(10, "<ok/>"), devCmd, nullptr), -1);
    EXPECT_EQ(fromDevice(channelData(10, "<ok/>"), devCmd, reinterpret_cast<void *>(1)), -1);
    // An open answer for a number nobody asked for opens nothing, and one on
    // the device's own command never makes it a channel's.
    const Sess stray = rig.open(dev, "dev-5", "channel");
    // Channel 12 was never requested. The broker ends the session that brought the answer, since
    // no channel will ever use it.
    EXPECT_EQ(fromDevice(channelReply(18, 12, 1, kDomain, kDevice), stray), -1);
    EXPECT_TRUE(rig.waitEnded(stray));
    EXPECT_EQ(table()->channels[12].state, devicedaemon::BV_DD_CHANNEL_CLOSED);
    EXPECT_EQ(proxy(proxyCommand("openChannel", kDomain, kDevice, "    :subSystem (netconf)\n")), 0);
    // Channel 10 is waiting for an answer now, but the device's own command must not become a
    // channel's session: closing the channel would then end the whole device connection.
    EXPECT_EQ(fromDevice(channelReply(18, 10, 1, kDomain, kDevice), devCmd, r), -1);
    EXPECT_EQ(table()->channels[10].command, nullptr);
    // Unknown devices and types.
    EXPECT_EQ(fromDevice(channelReply(18, 10, 1, 9, 9), devCmd, r), -1);
    EXPECT_TRUE(trace.has("sshProcessOpenChannelResponse: device [9 9] is not in device list\bn"));
    EXPECT_EQ(fromDevice(channelReply(19, 10, 1, 9, 9), devCmd, r), -1);
    EXPECT_TRUE(trace.has("processSshMessageFromDevice: device [9 9] is not in device list\bn"));
    EXPECT_EQ(fromDevice(bytes({3, 10, 1, 7}), devCmd, r), -1);
    EXPECT_TRUE(trace.has("processMessageFromDevice: Unknown ssh message 7 for\n"));
    // None of the bad messages ends the device's own connection.
    EXPECT_FALSE(devCmd.ended());
    EXPECT_EQ(r->cmd, devCmd.cmd);
}

// Each row is broken in one way and must give -1 and its own log line, with no answer to the
// proxy.
TEST_F(DdSsh, MalformedProxyCommandsAreOnlyLogged)
{
    synctest::SharedTraceCapture trace;
    LevelScope level{bvpDeviceServerLinkSupport_level, 5};
    const struct {
        std::string text;
        const char *log;
    } rows[] = {
        {"(unbalanced", "processDevBrokerProxyMessage: requestSet form devBrkProxy is null\n"},
        {"(\n :domainId (1)\n :deviceId (5)\n)\n", "processDevBrokerProxyMessage: cmdStr is null\n"},
        {"(\n :command (openChannel)\n :deviceId (5)\n)\n", "processDevBrokerProxyMessage: domainIdStr is null\n"},
        {"(\n :command (openChannel)\n :domainId (1)\n)\n", "processDevBrokerProxyMessage: deviceIdStr is null\n"},
        {proxyCommand("openChannel", kDomain, kDevice, ""), "processDevBrokerProxyMessage: subSystemStr is null\n"},
        {proxyCommand("closeChannel", kDomain, kDevice, ""), "processDevBrokerProxyMessage: channelIdStr is null\n"},
        {proxyCommand("sendRpc", kDomain, kDevice, "    :channelId (10)\n"),
         "processDevBrokerProxyMessage: rpcDatadStr is null\n"},
        {proxyCommand("disconnectDevice", kDomain, kDevice, ""), "processDevBrokerProxyMessage: linkHandle is null\n"},
        {proxyCommand("reboot", kDomain, kDevice, ""),
         "processDevBrokerProxyMessage: received invalid command type reboot\n"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(proxy(row.text), -1) << row.text;
        // The trace keeps growing over the rows, but the expected texts all differ, so a match
        // cannot come from an earlier row.
        EXPECT_TRUE(trace.has(row.log)) << row.log;
    }
    // Nothing answered any of them.
    EXPECT_EQ(proxy(proxyCommand("openChannel", 9, 9, "    :subSystem (netconf)\n")), -1);
    EXPECT_EQ(replyOf(nth(p8859, 0)).deviceId, "9");
    // The one answer is for device 9, sent last, which shows that the rows before it were not
    // answered.
    EXPECT_EQ(p8859.data().size(), 1u);
}

// Takes the two steps for a lost device by hand: the disconnect notice to the proxy, then the end
// of the channel sessions. The device's own command is not part of the second step.
TEST_F(DdSsh, TheDeviceEndAnnouncesTheDisconnectAndEndsEveryChannel)
{
    const Sess a = openChannel(10);
    const Sess b = openChannel(11);
    ASSERT_TRUE(rig.waitData(b, 1));
    EXPECT_EQ(table()->openCount, 2);
    EXPECT_EQ(rig.run([&] {
        return devicedaemon::sendDeviceConnectionStatus(c->proxy8859Conn, kDomain, kDevice, kIp, r->cmd, false);
    }),
              0);
    // Called on the test's own thread, which also turns the loop, so it has to return without
    // waiting for the peers. The sessions end during the waits that follow.
    EXPECT_EQ(devicedaemon::sshCleanChannleCmds(r), 0);
    EXPECT_TRUE(rig.waitEnded(a));
    EXPECT_TRUE(rig.waitEnded(b));
    // Messages 0 and 1 are the successes of the two opens.
    ZoSet *s = synctest::setOf(nth(p8859, 2).c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(zoSetGetName(s, "command"), "disconnectNotification");
    EXPECT_STREQ(zoSetGetName(s, "ipAddress"), "10.1.2.3");
    zoSetDestruct(s);
    EXPECT_EQ(table()->openCount, 0);
    for (uint32_t i = 0; i < devicedaemon::BV_DD_CHANNEL_COUNT; i++) {
        EXPECT_EQ(table()->channels[i].command, nullptr);
        EXPECT_EQ(table()->inUse[i], 0);
    }
    EXPECT_FALSE(devCmd.ended());
}

TEST_F(DdSsh, AChannelWhosePeerWentIsForgotten)
{
    const Sess a = openChannel(10);
    ASSERT_TRUE(rig.waitData(a, 1));
    // The device's own command belongs to no channel, so nothing is forgotten and the result is 0.
    // A channel's command gives 1 and clears its entry.
    EXPECT_EQ(devicedaemon::sshForgetChannelCmd(r, devCmd.cmd), 0);
    EXPECT_EQ(devicedaemon::sshForgetChannelCmd(r, a.cmd), 1);
    EXPECT_EQ(table()->channels[10].command, nullptr);
    EXPECT_EQ(table()->channels[10].state, devicedaemon::BV_DD_CHANNEL_CLOSED);
    EXPECT_EQ(table()->inUse[10], 0);
    EXPECT_EQ(table()->openCount, 0);

    // The same through the broker's end of a command: the channel's session
    // ends, the device and its own command stay.
    const Sess b = openChannel(11);
    // The second channel is 11 although 10 is free again, because the search goes on from the
    // hint.
    ASSERT_TRUE(rig.waitData(b, 1));
    const int32_t state = r->state;
    rig.run([&] {
        // Gets the channel's command together with the device record. It has to notice that the
        // command is not the record's own, or the loss of one channel would count as the loss of
        // the device.
        devicedaemon::processSessionDisconnect(c, b.cmd, r);
        return 0;
    });
    EXPECT_TRUE(rig.waitEnded(b));
    EXPECT_EQ(table()->channels[11].command, nullptr);
    EXPECT_EQ(table()->inUse[11], 0);
    EXPECT_EQ(r->cmd, devCmd.cmd);
    EXPECT_EQ(r->state, state);
    EXPECT_FALSE(devCmd.ended());
}

}  // namespace
