/*
 * Runs the broker between a simulated DDH and simulated devices and checks what comes out at
 * either end. A test sends through one peer, turns the loop until a message, a log line or an
 * ended session shows up, and then compares. Messages at DDH are found by position: the fixture's
 * setup leaves one there and each completed connect adds another, so a number such as 2 depends on
 * the calls before it. Several tests wait for parked() before they look into the broker's own
 * records. The second fixture adds a GUI server and devices that speak KXP from their first
 * message.
 */
#include <algorithm>
#include <set>

#include "broker/broker_test_fixture.h"

using namespace brokertest;

namespace {

// Spelled out here and not taken from the relay, so a change of the text on the wire makes these
// tests fail.
const std::string kDown = "Device is either down or never connected";

// The message that completes a device's connection. Without it the session is open, but DDH has
// not been given its connect notice.
std::string laterHello(const char *serial)
{
    return bvpBuild('r', 9, 35, 2, {byteArg(2), snArg(serial), strArg("7.2")});
}

// A KXP message: message id, L, tag, L, 0, then the payload.
std::string kxpMessage(uint32_t id, uint32_t tag, const std::string &payload)
{
    // For a payload of 4 bytes L is 4 and the message 24 bytes long. A payload that is to end in a
    // zero byte must bring it along; nothing is added here.
    const auto l = static_cast<uint32_t>(payload.size());
    return be32(id) + be32(l) + be32(tag) + be32(l) + be32(0) + payload;
}

std::string kxpFrame(int8_t kind, const std::string &message)
{
    // The explicit length 3 matters: without it the string would stop at the first zero byte and
    // the head would lose two bytes.
    return std::string("\x02\x00\x00", 3) + static_cast<char>(kind) + message;
}

// Byte-array arguments travel as strings do: length, then the bytes.
Arg bytesArg(const std::string &b)
{
    // 5 is the type code for bytes, the last digit in the layout "225".
    return {5, 0, b};
}

// DDH is linked before each test and DC is not, which the KXP test relies on for its last check.
class Relay : public Broker {
protected:
    // A device through its hello: connected, indexed by serial, its root
    // virtual system and DDH's connect notice sent.
    uint32_t connect(SimSuitePeer *&dev, uint32_t deviceId, const char *serial)
    {
        // Counted before the hello goes out, so the wait ends on this device's notice and not on
        // one from an earlier connect.
        const size_t before = ddh->session(ds)->data.size();
        const uint32_t s = admit(dev, deviceId, 0);
        dev->send(s, laterHello(serial));
        EXPECT_TRUE(net.runUntil([&] { return ddh->session(ds)->data.size() > before; }));
        // Waiting for the device's side too means callers can count its messages right after
        // connect and find their own request at the next position.
        EXPECT_TRUE(net.runUntil([&] { return !dev->session(s)->data.empty(); }));
        return s;
    }

    // The next message at DDH after n.
    Bvp atDdh(size_t n) { return waitBvp(ddh, ds, n); }

    void SetUp() override { ds = connectDdh(ddh); }

    SimSuitePeer *ddh = nullptr;
    uint32_t ds = 0;
};

// Device 99 is never connected, so each request here takes the error path. The request id rises
// with each case, which ties an answer to its request.
TEST_F(Relay, RequestsForAbsentDevicesGetTheErrorAnswerOfTheirInterface)
{
    synctest::SharedTraceCapture trace;
    // Group 35's response layouts are the hellos', not these answers: the
    // answers go all the same, in their own layout.
    struct Case {
        uint16_t group;
        uint8_t index;
        const char *types;  // of the answer's arguments; NULL: none is sent
    } const cases[] = {{33, 1, "2222224"}, {33, 2, "2224"}, {33, 3, "2"}, {33, 4, nullptr},
                       {35, 1, "2222224"}, {35, 2, "2224"}, {35, 3, "2"}};
    // Position 0 is taken by the init answer from the setup.
    size_t seen = 1;
    uint32_t id = 500;
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.group << "," << int(k.index));
        ddh->send(ds, bvpBuild('p', ++id, k.group, k.index, {intArg(99), intArg(kDomain), intArg(0)}));
        if (k.types == nullptr) {
            // Nothing reaches DDH for index 4, so the log line is the only sign that the request
            // has been handled. seen stays where it is.
            ASSERT_TRUE(net.runUntil([&] { return trace.has("Interface 4 not supported\n"); }));
            continue;
        }
        const Bvp b = atDdh(seen++);
        EXPECT_EQ(b.pdu, 'q');
        EXPECT_EQ(b.group, k.group);
        EXPECT_EQ(b.index, k.index);
        EXPECT_EQ(b.requestId, id);
        std::vector<Arg> a;
        ASSERT_TRUE(bvpArgs(b.args, k.types, a));
        // The first case has request id 501 and expects 99, 5, 501, 0, 1, -99 before the text,
        // where 5 is the domain.
        const std::vector<int32_t> want = k.index == 1   ? std::vector<int32_t>{99, 5, int32_t(id), 0, 1, -99}
                                          : k.index == 2 ? std::vector<int32_t>{99, 5, -99}
                                                         : std::vector<int32_t>{-99};
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(a[i].num, want[i]) << i;
        }
        // Index 3 answers with the code alone.
        if (k.index != 3) {
            EXPECT_EQ(a.back().text, kDown);
        }
    }
    // Group 40: a KXP failure message echoing the request's id and tag.
    ddh->send(ds, bvpBuild('p', 600, 40, 1, {intArg(99), intArg(kDomain), bytesArg(kxpMessage(11, 0x55, "(x)"))}));
    // Six of the seven cases were answered, so seen is 7 by now.
    const Bvp b = atDdh(seen);
    EXPECT_EQ(b.group, 40);
    EXPECT_EQ(b.requestId, 600u);
    std::vector<Arg> a;
    ASSERT_TRUE(bvpArgs(b.args, "225", a));
    const std::string text = "(deviceDirectiveHandler\n    :command (deviceconnect)\n    :status (failure)\n"
                             "    :error_msg (\"" + kDown + "\")\n)\n";
    const auto l = static_cast<uint32_t>(text.size() + 1);
    // Only the id 11 and the tag 0x55 come back from the request. Its length of 3 is replaced by
    // that of the failure text with its closing zero.
    EXPECT_EQ(a[2].text, be32(11) + be32(l) + be32(0x55) + be32(l) + be32(0) + text + std::string(1, '\0'));
    EXPECT_EQ(a[2].text.size(), l + 20);
}

TEST_F(Relay, RequestsAndAnswersPassUnchangedAndForeignIdsNeverReachDdh)
{
    synctest::SharedTraceCapture trace;
    SimSuitePeer *dev = nullptr;
    const uint32_t s = connect(dev, 10, "SN10");
    // The connect has already put messages at the device, so the request is expected at this
    // position.
    const size_t atDev = dev->session(s)->data.size();
    const std::string request = bvpBuild('p', 321, 33, 1, {intArg(10), intArg(kDomain), intArg(4)});
    ddh->send(ds, request);
    ASSERT_TRUE(net.runUntil([&] { return dev->session(s)->data.size() > atDev; }));
    EXPECT_EQ(dev->session(s)->data[atDev], request);
    // Differs from the valid answer in its device id: 11 is not the device behind this connection.
    const std::string foreign = bvpBuild('q', 321, 33, 1,
                                         {intArg(11), intArg(kDomain), intArg(321), intArg(0), intArg(1), intArg(0), strArg("x")});
    const std::string answer = bvpBuild('q', 321, 33, 1,
                                        {intArg(10), intArg(kDomain), intArg(321), intArg(0), intArg(1), intArg(0), strArg("ok")});
    dev->send(s, foreign);
    dev->send(s, answer);
    ASSERT_TRUE(net.runUntil([&] { return ddh->session(ds)->data.size() > 2; }));
    // Positions 0 and 1 are the init answer and the connect notice. The foreign message was sent
    // first, so finding the valid answer at 2 shows that the foreign one was dropped and not
    // merely late.
    EXPECT_EQ(ddh->session(ds)->data[2], answer);
    EXPECT_TRUE(trace.has("device 5, 10 sent a message for 5, 11, dropped\n"));
    // A message too short for the ids is dropped too.
    dev->send(s, bvpBuild('q', 1, 33, 3, {intArg(10)}));
    // Serves as a marker again: if the short message had been passed on, it would have taken
    // position 3.
    dev->send(s, answer);
    ASSERT_TRUE(net.runUntil([&] { return ddh->session(ds)->data.size() > 3; }));
    EXPECT_EQ(ddh->session(ds)->data[3], answer);
}

// The broker waits for DDH's answer to a device's disconnect notice while
// DDH goes on sending: more than the session layer queues for a session
// before it would turn a link's input off. DDH's link keeps its input, so
// the late answer arrives, and then every queued request is served.
TEST_F(Relay, DdhRequestsPilingUpWhileTheBrokerWaitsOnDdhLeaveItsAnswerAWay)
{
    SimSuitePeer *dev = nullptr;
    const uint32_t s = connect(dev, 16, "SN16");
    SetAnswer late;
    // Holds back DDH's answer to the disconnect notice, which gives the requests below time to
    // pile up while the broker waits.
    late.delayMs = 300;
    ddh->next["deviceDirectiveMgr"].push_back(late);
    const size_t before = ddh->session(ds)->data.size();
    const size_t asked = ddh->requests.size();
    dev->end(s);
    // The flood may start only when the notice has arrived at DDH, since that is when the broker
    // is waiting for the answer.
    ASSERT_TRUE(net.runUntil([&] { return ddh->requests.size() > asked; }));
    constexpr uint32_t kMany = 400;
    for (uint32_t i = 0; i < kMany; i++) {
        // The absent device 99 is used so that each request is answered by the broker itself,
        // without a device taking part.
        ddh->send(ds, bvpBuild('p', 1000 + i, 33, 3, {intArg(99), intArg(kDomain), intArg(0)}));
    }
    ASSERT_TRUE(net.runUntil([&] { return ddh->session(ds)->data.size() >= before + kMany; }, 60))
        << ddh->session(ds)->data.size() - before << " answered";
    // The 400th message after before must carry id 1399, the last one sent, which shows that the
    // requests were served in order.
    EXPECT_EQ(waitBvp(ddh, ds, before + kMany - 1).requestId, 1000 + kMany - 1);
}

TEST_F(Relay, RebootIsPassedOnAndAnsweredWhenTheDeviceComesBack)
{
    SimSuitePeer *dev = nullptr;
    const uint32_t s = connect(dev, 12, "SN12");
    const size_t atDev = dev->session(s)->data.size();
    const std::string reboot = bvpBuild('p', 4242, 33, 2, {intArg(12), intArg(kDomain), intArg(0)});
    ddh->send(ds, reboot);
    ASSERT_TRUE(net.runUntil([&] { return dev->session(s)->data.size() > atDev; }));
    EXPECT_EQ(dev->session(s)->data[atDev], reboot);
    // The id waits in the record for the device's return; it comes back as the request id of the
    // answer below.
    EXPECT_EQ(record(12)->rebootRequestId, 4242);
    dev->end(s);
    // The old connection must be over before the device opens a new one. Otherwise this would test
    // a reconnect over a live command, which a later test covers.
    ASSERT_TRUE(net.runUntil([&] { return parked() && record(12)->cmd == nullptr; }));
    const uint32_t s2 = dev->open(BV_DD_SERVICE_NAME, oneA(kDomain, 12, 0));
    // Position 2 comes before the hello is sent: opening the session is enough for the reboot to
    // be reported. The connect notice follows at 3.
    const Bvp back = atDdh(2);
    EXPECT_EQ(back.pdu, 'q');
    EXPECT_EQ(back.requestId, 4242u);
    std::vector<Arg> a;
    ASSERT_TRUE(bvpArgs(back.args, "2224", a));
    EXPECT_EQ(a[3].text, "Reboot Success");
    dev->send(s2, laterHello("SN12"));
    const Bvp notice = atDdh(3);
    EXPECT_EQ(notice.pdu, 'p');
    // -1 means that no reboot is pending, so a later return of the device would report none.
    EXPECT_EQ(record(12)->rebootRequestId, -1);
}

// Walks one device through a replacement and a delete while a second device stands by to show that
// its entries are left alone.
TEST_F(Relay, DeleteEndsTheDeviceAndForgetsEverySerialOfIt)
{
    SimSuitePeer *dev = nullptr;
    SimSuitePeer *other = nullptr;
    const uint32_t s = connect(dev, 13, "OLD13");
    connect(other, 14, "SN14");
    // RMA: the command ends, the serial goes, the old serial still leads here.
    ddh->send(ds, bvpBuild('r', 1, 34, 11, {intArg(13), intArg(kDomain)}));
    ASSERT_TRUE(net.runUntil([&] { return dev->session(s)->ended; }));
    BvDdSession *r = record(13);
    // The record itself survives index 11, so r stays usable up to the delete.
    EXPECT_EQ(r->serial, nullptr);
    EXPECT_EQ(findDeviceSerialDevSn(broker, "OLD13"), r);
    // Back with its new serial; a delete then removes both serials, and
    // only this device's.
    const uint32_t s2 = dev->open(BV_DD_SERVICE_NAME, oneA(kDomain, 13, 0));
    // The same record takes the new command, which is why both serials end up leading to it.
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->cmd != nullptr; }));
    dev->send(s2, laterHello("NEW13"));
    // DDH has its init answer and three connect notices.
    ASSERT_TRUE(net.runUntil([&] { return ddh->session(ds)->data.size() == 4; }));
    const size_t before = 4;
    ddh->send(ds, bvpBuild('r', 2, 34, 2, {intArg(13), intArg(kDomain)}));
    ASSERT_TRUE(net.runUntil([&] { return dev->session(s2)->ended; }));
    // The record is looked up afresh here. r points to freed memory after the delete and must not
    // be read any more.
    ASSERT_TRUE(net.runUntil([&] { return parked() && record(13) == nullptr; }));
    EXPECT_EQ(findDeviceSerialDevSn(broker, "OLD13"), nullptr);
    EXPECT_EQ(findDeviceSerialDevSn(broker, "NEW13"), nullptr);
    EXPECT_EQ(findDeviceSerialDevSn(broker, "SN14"), record(14));
    // Neither end gives a disconnect notice; later requests get the error
    // answer.
    ddh->send(ds, bvpBuild('p', 77, 33, 1, {intArg(13), intArg(kDomain), intArg(0)}));
    const Bvp down = atDdh(before);
    std::vector<Arg> a;
    ASSERT_TRUE(bvpArgs(down.args, "2222224", a));
    // Argument 5 of "2222224" is the error code, which marks this as the answer for a device that
    // is down.
    EXPECT_EQ(a[5].num, -99);
    size_t disconnects = 0;
    for (const auto &q : ddh->requests) {
        // A disconnect notice would show up as a request to this service. The device's command
        // ended twice, once by index 11 and once by index 2, and neither may have caused one.
        disconnects += q.first == "deviceDirectiveMgr" ? 1 : 0;
    }
    EXPECT_EQ(disconnects, 0u);
}

TEST_F(Relay, KxpTravelsInGroupFortyBothWays)
{
    SimSuitePeer *dev = nullptr;
    const uint32_t s = connect(dev, 15, "SN15");
    const size_t atDev = dev->session(s)->data.size();
    // The explicit 4 keeps the zero byte behind "abc", so L is 4. A relay that treated the payload
    // as a C string would lose that byte.
    const std::string msg = kxpMessage(3, 9, std::string("abc\0", 4));
    ddh->send(ds, bvpBuild('p', 88, 40, 1, {intArg(15), intArg(kDomain), bytesArg(msg)}));
    ASSERT_TRUE(net.runUntil([&] { return dev->session(s)->data.size() > atDev; }));
    // Apart from the four-byte head with kind 6 the device must get the message exactly as DDH
    // packed it.
    EXPECT_EQ(dev->session(s)->data[atDev], kxpFrame(6, msg));
    const std::string back = kxpMessage(3, 9, std::string("reply\0", 6));
    dev->send(s, kxpFrame(6, back));
    const Bvp b = atDdh(2);
    EXPECT_EQ(b.pdu, 'r');
    EXPECT_EQ(b.group, 40);
    EXPECT_EQ(b.index, 1);
    // The device's reply is wrapped as a new set request, so it carries 0 and not the 88 of DDH's
    // request.
    EXPECT_EQ(b.requestId, 0u);
    std::vector<Arg> a;
    ASSERT_TRUE(bvpArgs(b.args, "225", a));
    EXPECT_EQ(a[0].num, 15);
    EXPECT_EQ(a[1].num, static_cast<int32_t>(kDomain));
    EXPECT_EQ(a[2].text, back);
    // Kind 7 has no DC here.
    synctest::SharedTraceCapture trace;
    dev->send(s, kxpFrame(7, back));
    ASSERT_TRUE(net.runUntil([&] { return trace.has("DC Not connected\n"); }));
}

// Sends messages around the limit in both directions and compares the bytes and the log lines,
// which differ in their last words for the two directions.
TEST_F(Relay, KxpBeyondSixteenKilobytesIsLoggedAndRelayedAllTheSame)
{
    SimSuitePeer *dev = nullptr;
    const uint32_t s = connect(dev, 16, "SN16");
    struct Case {
        size_t size; // the KXP message behind the frame's head
        bool logged;
    };
    // Wrapped for DDH, the largest still fits the 16,669 bytes of a
    // device-protocol message.
    const Case cases[] = {{16384, false}, {16385, true}, {16500, true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.size);
        // A new capture for each case, so that lines from the case before cannot satisfy or spoil
        // the checks.
        synctest::SharedTraceCapture trace;
        // The KXP header takes 20 bytes, so a message of 16384 has a payload of 16364.
        const std::string msg = kxpMessage(3, 9, std::string(k.size - 20, 'k'));
        ASSERT_EQ(msg.size(), k.size);
        const std::string size = std::to_string(k.size);
        // DDH to the device.
        const size_t atDev = dev->session(s)->data.size();
        ddh->send(ds, bvpBuild('p', 88, 40, 1, {intArg(16), intArg(kDomain), bytesArg(msg)}));
        ASSERT_TRUE(net.runUntil([&] { return dev->session(s)->data.size() > atDev; }));
        EXPECT_EQ(dev->session(s)->data[atDev], kxpFrame(6, msg));
        EXPECT_EQ(trace.has("KXP message size " + size + " > 16384: QRM -> TPX\n"), k.logged);
        // The device to DDH.
        const size_t before = ddh->session(ds)->data.size();
        dev->send(s, kxpFrame(6, msg));
        const Bvp b = atDdh(before);
        EXPECT_EQ(b.group, 40);
        std::vector<Arg> a;
        ASSERT_TRUE(bvpArgs(b.args, "225", a));
        EXPECT_EQ(a[2].text, msg);
        EXPECT_EQ(trace.has("KXP message size " + size + " > 16384: TPX -> QRM\n"), k.logged);
        // Without a size in the text this also catches a line with some other number in the case
        // that has to stay silent.
        EXPECT_EQ(trace.has("KXP message size"), k.logged);
    }
}

// DDH's requests wait unsent for a device that stopped reading; its command
// then ends: its link closes, DDH deletes it or marks it replaced, or the
// device connects again. Those requests will never reach it, so each gets
// DDH's error answer (what the link already took is the link's), and a
// reboot among them is not reported done when the device comes back.
TEST_F(Relay, RequestsLeftUnsentWhenADeviceCommandEndsGetTheErrorAnswer)
{
    enum class End { LinkCloses, Delete, Rma, Reconnects };
    const std::pair<End, const char *> ends[] = {
        {End::LinkCloses, "link closes"}, {End::Delete, "delete"}, {End::Rma, "RMA"}, {End::Reconnects, "reconnects"}};
    // Large enough that a limited number of requests fills the stalled link and the rest have to
    // wait in the broker.
    const std::string payload(30000, 'x');
    // Raised at the start of each round, so the four rounds use devices 41 to 44 and none meets a
    // record left by another.
    uint32_t deviceId = 40;
    uint32_t nextId = 5000;
    for (const auto &[end, name] : ends) {
        SCOPED_TRACE(name);
        deviceId++;
        SimSuitePeer *dev = nullptr;
        const std::string serial = "SN" + std::to_string(deviceId);
        connect(dev, deviceId, serial.c_str());
        // The device reads no more; the broker waits a short while for it.
        auto held = std::find_if(peers.begin(), peers.end(), [&](auto &p) { return p.get() == dev; });
        // The loop polls only what is in peers, so taking the device out stops its reading.
        // stalled keeps the peer alive and its link open.
        std::unique_ptr<SimSuitePeer> stalled = std::move(*held);
        peers.erase(held);
        // The command is changed from the test's side, so the broker has to be idle at that
        // moment. The short timeout limits its one wait for this device.
        ASSERT_TRUE(net.runUntil(parked));
        syncCmdSetTimeout(record(deviceId)->cmd, 100);

        synctest::SharedTraceCapture trace;
        // The line processMessageDDH logs for a request that had to queue. One line stands for one
        // request, so counting them gives the size of the backlog.
        const std::string queued =
            "CMDW message Queued DDH to Device " + std::to_string(deviceId) + " " + std::to_string(kDomain);
        auto joined = [&] {
            const std::string all = trace.all();
            size_t n = 0;
            // Counts the occurrences afresh on each call, so the result covers the log from the
            // start of the round.
            for (size_t at = all.find(queued); at != std::string::npos; at = all.find(queued, at + 1)) {
                n++;
            }
            return n;
        };
        // Requests until a few wait unsent, a reboot last; a request for an
        // absent device behind them tells when the broker has read them all.
        std::vector<uint32_t> sent;
        ASSERT_TRUE(net.runUntil(
            [&] {
                // The next ten are sent only when DDH's own link has drained, so the backlog
                // builds up at the broker and not at the sender.
                if (!ddh->pendingOutput()) {
                    for (int i = 0; i < 10; i++) {
                        sent.push_back(++nextId);
                        ddh->send(ds, bvpBuild('p', nextId, 33, 1,
                                               {intArg(static_cast<int32_t>(deviceId)), intArg(kDomain), intArg(0),
                                                bytesArg(payload)}));
                    }
                }
                return joined() >= 3;
            },
            60));
        const uint32_t rebootId = ++nextId;
        sent.push_back(rebootId);
        ddh->send(ds, bvpBuild('p', rebootId, 33, 2, {intArg(static_cast<int32_t>(deviceId)), intArg(kDomain), intArg(0)}));
        const uint32_t sentinel = ++nextId;
        // The search for the marker's answer starts from here and skips what DDH had received
        // before.
        const size_t answered = ddh->session(ds)->data.size();
        ddh->send(ds, bvpBuild('p', sentinel, 33, 3, {intArg(99), intArg(kDomain), intArg(0)}));
        ASSERT_TRUE(net.runUntil([&] {
            const auto &data = ddh->session(ds)->data;
            return std::any_of(data.begin() + static_cast<long>(answered), data.end(), [&](const std::string &m) {
                Bvp b;
                return bvpParse(m, b) && b.requestId == sentinel;
            });
        }, 30));
        ASSERT_TRUE(net.runUntil(parked));
        // The reboot is still unsent but its id is already in the record. This is the state that
        // the end of the command has to undo.
        EXPECT_EQ(record(deviceId)->rebootRequestId, static_cast<int32_t>(rebootId));
        // The requests that joined the backlog are the last ones sent.
        const size_t unsent = joined();
        // Checked before the subtraction below, which would otherwise reach in front of the first
        // element.
        ASSERT_LE(unsent, sent.size());
        // With 5 queue lines these are the last 5 ids in sent, the reboot among them. The marker
        // request is not in sent and so not expected here.
        const std::set<uint32_t> want(sent.end() - static_cast<long>(unsent), sent.end());

        // Taken after the marker's answer, so that one is not counted among the answers to the
        // backlog.
        const size_t before = ddh->session(ds)->data.size();
        SimSuitePeer *again = nullptr;
        switch (end) {
        case End::LinkCloses:
            stalled->closeLink();
            break;
        case End::Delete:
            ddh->send(ds, bvpBuild('r', 1, 34, 2, {intArg(static_cast<int32_t>(deviceId)), intArg(kDomain)}));
            break;
        case End::Rma:
            ddh->send(ds, bvpBuild('r', 1, 34, 11, {intArg(static_cast<int32_t>(deviceId)), intArg(kDomain)}));
            break;
        case End::Reconnects:
            // A second link opens a session for the same device while the old one still stands, so
            // the new connection itself ends the old command.
            again = link(nullptr);
            again->open(BV_DD_SERVICE_NAME, oneA(kDomain, deviceId, 0));
            break;
        }
        std::set<uint32_t> got;
        bool rebootDone = false;
        // Rebuilds the set from all messages since before on each turn. An error answer is known
        // by -99 in its code argument, a completed reboot by its text.
        auto collect = [&] {
            got.clear();
            const auto &data = ddh->session(ds)->data;
            for (size_t i = before; i < data.size(); i++) {
                Bvp b;
                std::vector<Arg> a;
                if (!bvpParse(data[i], b) || b.pdu != 'q' || b.group != 33) {
                    continue;
                }
                if (b.index == 2 && bvpArgs(b.args, "2224", a) && a[3].text == "Reboot Success") {
                    rebootDone = true;
                } else if ((b.index == 1 && bvpArgs(b.args, "2222224", a) && a[5].num == -99) ||
                           (b.index == 2 && bvpArgs(b.args, "2224", a) && a[2].num == -99)) {
                    EXPECT_EQ(a[0].num, static_cast<int32_t>(deviceId));
                    EXPECT_EQ(a.back().text, kDown);
                    got.insert(b.requestId);
                }
            }
            // Stops at the expected number or more; a wrong or surplus id then shows in the
            // comparison of the sets below.
            return got.size() >= want.size();
        };
        EXPECT_TRUE(net.runUntil(collect, 30)) << got.size() << " of " << want.size() << " answered";
        ASSERT_TRUE(net.runUntil(parked));
        EXPECT_EQ(got, want);
        // After a delete there is no record left to look at.
        if (end != End::Delete) {
            EXPECT_EQ(record(deviceId)->rebootRequestId, -1);
        }
        // Back again: DDH hears of no reboot.
        if (again == nullptr) {
            again = link(nullptr);
            again->open(BV_DD_SERVICE_NAME, oneA(kDomain, deviceId, 0));
        }
        ASSERT_TRUE(net.runUntil([&] {
            BvDdSession *r = parked() ? record(deviceId) : nullptr;
            return r != nullptr && r->cmd != nullptr;
        }));
        // Collects once more, because a false "Reboot Success" would be sent only when the device
        // returns, after the earlier collection had finished.
        collect();
        EXPECT_FALSE(rebootDone);
        stalled->closeLink();
    }
}

// A peer for myGuiSvr is linked as well. What the broker stores about a device arrives there as
// requests, so an empty list means that nothing was stored.
class Tpx : public Relay {
protected:
    void SetUp() override
    {
        Relay::SetUp();
        gui = link("myGuiSvr");
    }

    // A TPX device at a later connection; the session and the frame it got.
    uint32_t tpx(SimSuitePeer *&dev, uint32_t deviceId, std::string &frame)
    {
        dev = link(nullptr);
        // The last argument, 1, is what makes this a TPX connection; the other tests leave it out.
        const uint32_t s = dev->open(BV_DD_SERVICE_NAME, oneA(kDomain, deviceId, 0, 1));
        EXPECT_TRUE(net.runUntil([&] { return !dev->session(s)->data.empty(); }));
        // A failed EXPECT does not stop the test, so an empty result is returned here instead of
        // reading a message that is not there.
        frame = dev->session(s)->data.empty() ? "" : dev->session(s)->data[0];
        return s;
    }

    // Packs a set as the device's reply to the broker's question. The default id 11 is the one the
    // question carries; any other makes the reply one that was not asked for.
    static std::string answer(const std::string &set, uint32_t id = 11)
    {
        // The closing zero is part of the payload and counts in L.
        std::string payload = set + std::string(1, '\0');
        return kxpFrame(6, kxpMessage(id, 0, payload));
    }

    SimSuitePeer *gui = nullptr;
};

// A complete reply. Its serial AB12 is stored with zeros in front up to 16 characters, and its
// os-version 5.1 is reported as TPX5.1.
const char kGoodAnswer[] = "(\n :status (success)\n :config-tree (\n  :config (\n   :misc (\n"
                           "    :serial (AB12)\n    :ip (10.1.1.1)\n    :os-version (5.1)\n"
                           "    :detector-version (77)\n   )\n  )\n )\n)\n";

TEST_F(Tpx, LaterConnectionAsksForTheConfigurationStoresItAndLetsTheDeviceGo)
{
    synctest::SharedTraceCapture trace;
    SimSuitePeer *dev = nullptr;
    std::string frame;
    const uint32_t s = tpx(dev, 20, frame);
    const std::string filters = std::string("(\n\t:filters (\n\t)\n)\n") + '\0';
    EXPECT_EQ(frame, kxpFrame(6, kxpMessage(11, 0, filters)));
    // Four bytes of head, 20 of KXP header and 20 of text with its closing zero.
    EXPECT_EQ(frame.size(), 44u);
    EXPECT_EQ(record(20)->state, BV_DD_STATE_TPX_PENDING);
    dev->send(s, answer(kGoodAnswer));
    ASSERT_TRUE(net.runUntil([&] { return dev->session(s)->ended; }));
    EXPECT_TRUE(trace.has("DC not connected to device broker, pulling down device connection\n"));
    // Asserted and not just expected, since the first request is read next.
    ASSERT_EQ(gui->requests.size(), 2u);
    ZoSet *obj = synctest::setOf(gui->requests[0].second.c_str());
    ASSERT_NE(obj, nullptr);
    const std::string text = synctest::textOf(obj);
    zoSetDestruct(obj);
    EXPECT_NE(text.find("000000000000AB12"), std::string::npos);
    EXPECT_NE(text.find("TPX5.1"), std::string::npos);
    BvDdSession *r = record(20);
    // The record holds the padded serial, the same form that went to the GUI server.
    EXPECT_STREQ(r->serial, "000000000000AB12");
    EXPECT_EQ(r->osVersion, nullptr);
    EXPECT_NE(r->state, 0);
    // No disconnect notice for a device that never completed.
    for (const auto &q : ddh->requests) {
        EXPECT_NE(q.first, "deviceDirectiveMgr");
    }
}

TEST_F(Tpx, OtherIdsAndFailedAnswersStoreNothing)
{
    synctest::SharedTraceCapture trace;
    SimSuitePeer *dev = nullptr;
    std::string frame;
    const uint32_t s = tpx(dev, 21, frame);
    // Id 12 does not match the question's 11. The reply is logged and the session stays open, so
    // the next messages are still read.
    dev->send(s, answer(kGoodAnswer, 12));
    // Too short for its head, and a payload longer than the bytes sent.
    dev->send(s, kxpFrame(6, std::string(10, '\0')));
    std::string cut = answer(kGoodAnswer);
    // Thirty bytes are missing at the end while the length fields still name the full payload.
    cut.resize(cut.size() - 30);
    dev->send(s, cut);
    ASSERT_TRUE(net.runUntil([&] { return dev->session(s)->ended; }));
    EXPECT_TRUE(trace.has("processMessageConfig: received messageId = 12 before device completes connection\n"));
    EXPECT_TRUE(trace.has("KXP frame shorter than its head, dropped\n"));
    EXPECT_TRUE(gui->requests.empty());
    SimSuitePeer *dev2 = nullptr;
    const uint32_t s2 = tpx(dev2, 22, frame);
    // Here the id and the lengths are right, so it is the status in the reply that keeps anything
    // from being stored.
    dev2->send(s2, answer("(\n :status (failure)\n :error_msg (\"no config\")\n)\n"));
    ASSERT_TRUE(net.runUntil([&] { return dev2->session(s2)->ended; }));
    EXPECT_TRUE(trace.has("status error: no config"));
    EXPECT_TRUE(gui->requests.empty());
    // The record exists, but with no configuration accepted it has no serial.
    EXPECT_EQ(record(22)->serial, nullptr);
}

} // namespace
