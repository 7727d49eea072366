/*
 * Runs the device broker against simulated peers and checks how device records, commands and the
 * DDH connection follow the order of links and messages. In the usual path connectDdh opens DDH's
 * session, a device opens a session with a OneA that makes or finds its record, and a hello then
 * stores the serial and leads to a notice on DDH's session. The broker works asynchronously, so a
 * test sends first and then lets net.runUntil wait for a visible state, mostly joined with
 * parked(). The last two tests use no peers: they build a broker structure and call its functions
 * directly.
 */
#include "broker/broker_test_fixture.h"
#include "foundation/base/memory.h"

using namespace brokertest;

namespace {

// Builds the hello a device sends after its OneA. The leading byte 2 is the version the broker
// accepts here; the failing-hello test sends the same message with 9 instead.
std::string laterHello(const char *serial, const char *os = "7.2")
{
    return bvpBuild('r', 9, 35, 2, {byteArg(2), snArg(serial), strArg(os)});
}

size_t occurrences(const std::string &text, const std::string &piece)
{
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping matches count too: "aa"
    // is found twice in "aaa".
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        n++;
    }
    return n;
}

// Counts the requests a peer has received for one service name. The tests use it on
// "deviceDirectiveMgr" to count disconnect notices; "deviceDirectiveManager", which a hello's
// request uses, is a different name and is not included.
size_t countOf(const SimSuitePeer *p, const char *service)
{
    size_t n = 0;
    for (const auto &r : p->requests) {
        n += r.first == service ? 1 : 0;
    }
    return n;
}

TEST_F(Broker, DevicePetIsRefusedBeforeDdhAndCarriesADeviceAfter)
{
    // The capture and the level have to be in place before the first link attempt, because the
    // refusal is logged during that attempt.
    synctest::SharedTraceCapture trace;
    LevelScope level(serverCoreLinkSupport_level, 4);
    SimSuitePeer *early = petLink(BV_DD_DEVICE_PET_2);
    ASSERT_TRUE(net.runUntil([&] { return early->linkClosed(); }));
    EXPECT_TRUE(trace.has("Protocol not enabled 81000102\n"));
    SimSuitePeer *ddh = nullptr;
    const uint32_t ds = connectDdh(ddh);
    // The same protocol that was just refused becomes enabled once DDH is connected. Opening the
    // link without this wait could run into the earlier refusal again.
    ASSERT_TRUE(net.runUntil([&] { return petEnabled(BV_DD_DEVICE_PET_2); }));
    SimSuitePeer *dev = petLink(BV_DD_DEVICE_PET_2);
    const uint32_t s = dev->open(BV_DD_SERVICE_NAME, oneA(kDomain, 40, 0));
    ASSERT_TRUE(net.runUntil([&] { return parked() && record(40) != nullptr; }));
    dev->send(s, laterHello("SN40"));
    // connectDdh leaves one entry in the data of DDH's session, so index 1 is the first message
    // that arrives after the connection is set up.
    const Bvp notice = waitBvp(ddh, ds, 1);
    EXPECT_EQ(notice.group, 22);
    EXPECT_FALSE(dev->linkClosed());
}

TEST_F(Broker, RolesComeFromTheLink)
{
    SimSuitePeer *ddh = nullptr;
    const uint32_t ds = connectDdh(ddh);
    // A device link announcing itself as DDH gets nothing.
    SimSuitePeer *other = link(nullptr);
    const uint32_t fake = other->open(BV_DD_SERVICE_NAME, ddhInit());
    // A OneA on DDH's link makes no record.
    const uint32_t onDdh = ddh->open(BV_DD_SERVICE_NAME, oneA(kDomain, 50, 0));
    // A device with a record, then a OneA with other ids on its command.
    SimSuitePeer *dev = nullptr;
    const uint32_t s = admit(dev, 51, 0);
    dev->send(s, oneA(kDomain, 52, 0));
    dev->send(s, laterHello("SN51"));
    // The record is read without a wait, which relies on admit returning only once the OneA has
    // made it. The later waits then need to watch only the fields that the hello changes.
    BvDdSession *r = record(51);
    // The hello was sent last on this session, so a stored serial shows that the OneA naming 52
    // was handled before it. Without such a closing message, the null checks below could pass
    // simply because nothing had been processed yet.
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->serial != nullptr; }));
    EXPECT_EQ(record(50), nullptr);
    EXPECT_EQ(record(52), nullptr);
    EXPECT_TRUE(other->session(fake)->data.empty());
    EXPECT_TRUE(ddh->session(onDdh)->data.empty());
    // The device's own session sending a DDH init later gets no role either.
    SyncCmd *held = broker->ddhConn;
    dev->send(s, ddhInit());
    dev->send(s, laterHello("SN51"));
    // Three entries are the one left by connectDdh plus one notice for each of the two hellos. The
    // third proves that the DDH init sent just before the second hello has been handled.
    ASSERT_TRUE(net.runUntil([&] { return ddh->session(ds)->data.size() >= 3; }));
    EXPECT_EQ(broker->ddhConn, held);
    EXPECT_EQ(r->cmd != nullptr, true);
}

TEST_F(Broker, ANewInitEndsTheOpenCommandOfTheDeviceFirst)
{
    SimSuitePeer *ddh = nullptr;
    connectDdh(ddh);
    SimSuitePeer *dev = nullptr;
    const uint32_t s1 = admit(dev, 60, 0);
    dev->send(s1, laterHello("SN60"));
    BvDdSession *r = record(60);
    // Waiting for both serial and state makes sure the device was fully announced, since a
    // disconnect notice is expected only for an announced device.
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->serial != nullptr && r->state == 0; }));
    SyncCmd *old = r->cmd;
    const uint32_t s2 = dev->open(BV_DD_SERVICE_NAME, oneA(kDomain, 60, 0));
    // The old session must have ended and the record must hold a different command. Testing for a
    // non-null command alone would already succeed with the old one.
    ASSERT_TRUE(net.runUntil([&] { return parked() && dev->session(s1)->ended && r->cmd != nullptr && r->cmd != old; }));
    // The new OneA attaches a command but does not make the device connected again; the state
    // returns to 0 only after the hello on s2.
    EXPECT_EQ(r->state, BV_DD_STATE_DISCONNECTED);
    EXPECT_EQ(countOf(ddh, "deviceDirectiveMgr"), 1u);
    dev->send(s2, laterHello("SN60"));
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->state == 0; }));
    // The reconnect reuses the existing record, so pointers to it taken before the second init
    // remain usable.
    EXPECT_EQ(record(60), r);
}

TEST_F(Broker, DdhEndingARequestSessionFailsTheHelloAndTheNextDeviceIsServed)
{
    SimSuitePeer *ddh = nullptr;
    const uint32_t ds = connectDdh(ddh);
    SetAnswer closed;
    closed.close = true;
    // One answer is queued, so only the next request to this service is closed by DDH. The request
    // for device 71 later finds no queued answer and succeeds.
    ddh->next["deviceDirectiveManager"].push_back(closed);
    SimSuitePeer *dev = nullptr;
    const uint32_t s = admit(dev, 70, 0);
    dev->send(s, laterHello("SN70"));
    BvDdSession *r = record(70);
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->cmd == nullptr; }));
    EXPECT_EQ(r->state, BV_DD_STATE_DB_FAILURE);
    // Still just the entry from connectDdh: the hello failed before any connect notice reached
    // DDH.
    EXPECT_EQ(ddh->session(ds)->data.size(), 1u);
    SimSuitePeer *dev2 = nullptr;
    const uint32_t s2 = admit(dev2, 71, 0);
    dev2->send(s2, laterHello("SN71"));
    ASSERT_TRUE(net.runUntil([&] { return parked() && record(71)->state == 0 && record(71)->serial != nullptr; }));
}

TEST_F(Broker, DdhLinkDropsAndComesBack)
{
    SimSuitePeer *ddh = nullptr;
    connectDdh(ddh);
    ddh->closeLink();
    // Reconnecting before ddhConn is cleared would test a second DDH beside the first one, not a
    // return after a loss.
    ASSERT_TRUE(net.runUntil([&] { return parked() && broker->ddhConn == nullptr; }));
    SimSuitePeer *again = nullptr;
    const uint32_t ds = connectDdh(again);
    EXPECT_TRUE(net.runUntil([&] { return parked() && zoStatisticGetValue(&broker->totalDdhConnects, 0) == 2u; }));
    SimSuitePeer *dev = nullptr;
    const uint32_t s = admit(dev, 80, 0);
    dev->send(s, laterHello("SN80"));
    // The notice has to arrive on the new peer's session, which shows that the broker sends
    // through the current connection and keeps nothing of the closed one.
    const Bvp notice = waitBvp(again, ds, 1);
    EXPECT_EQ(notice.group, 22);
    EXPECT_EQ(notice.index, 5);
}

TEST_F(Broker, OtherDeviceTrafficIsDroppedWithItsLog)
{
    synctest::SharedTraceCapture trace;
    SimSuitePeer *ddh = nullptr;
    connectDdh(ddh);
    SimSuitePeer *dev = nullptr;
    const uint32_t s = admit(dev, 90, 0);
    // The explicit length keeps the zero bytes. Built from the literal alone, the string would end
    // at the first of them.
    dev->send(s, std::string("\x02\x00\x00\x09", 4) + std::string(20, '\0'));
    dev->send(s, bvpBuild('r', 1, 42, 1, {}));
    dev->send(s, bvpBuild('r', 1, 43, 1, {}));
    dev->send(s, std::string("\x01\x00", 2));
    // None of the dropped messages may end the session: this hello follows them on the same
    // session and must still be served. Its stored serial also marks the point where their log
    // lines can be checked.
    dev->send(s, laterHello("SN90"));
    ASSERT_TRUE(net.runUntil([&] { return parked() && record(90)->serial != nullptr; }));
    EXPECT_TRUE(trace.has("Profile message dropped\n"));
    // Groups 42 and 43 are dropped with the same line.
    EXPECT_EQ(occurrences(trace.all(), "processMessagePM(ddns, &pb) NOT IMPLEMENTED\n"), 2u);
    EXPECT_EQ(broker->logMgrConn, record(90)->cmd);
    EXPECT_TRUE(trace.has("message too short for its OID, dropped\n"));
}

} // namespace

namespace {

TEST_F(Broker, ADeviceBackFromARequestedRebootIsReportedOnce)
{
    SimSuitePeer *ddh = nullptr;
    const uint32_t ds = connectDdh(ddh);
    SimSuitePeer *dev = nullptr;
    const uint32_t s = admit(dev, 95, 0);
    dev->send(s, laterHello("SN95"));
    waitBvp(ddh, ds, 1);
    BvDdSession *r = record(95);
    dev->end(s);
    // The device has to be gone before it returns, so that the next OneA meets a record without a
    // command and takes the path of a returning device, not that of a replaced command.
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->cmd == nullptr; }));
    // What the relay records when DDH asks for a reboot.
    r->rebootRequestId = 77;
    const uint32_t s2 = dev->open(BV_DD_SERVICE_NAME, oneA(kDomain, 95, 0));
    const Bvp back = waitBvp(ddh, ds, 2);
    EXPECT_EQ(back.pdu, 'q');
    EXPECT_EQ(back.group, 33);
    EXPECT_EQ(back.index, 2);
    // The answer carries the id kept in the record, so DDH can match it to its reboot request.
    EXPECT_EQ(back.requestId, 77u);
    std::vector<Arg> a;
    // The format has one digit per argument: the three read as 2 are taken from num and the one
    // read as 4 from text. The device id comes before the domain, the reverse of the order given
    // to oneA.
    ASSERT_TRUE(bvpArgs(back.args, "2224", a));
    EXPECT_EQ(a[0].num, 95);
    EXPECT_EQ(a[1].num, static_cast<int32_t>(kDomain));
    EXPECT_EQ(a[2].num, 0);
    EXPECT_EQ(a[3].text, "Reboot Success");
    // Success resets the id to -1, meaning that no reboot is waiting for an answer. This is what
    // keeps the report from being sent twice, and the message at index 3 is accordingly a 'p'
    // notice and not another 'q'.
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->cmd != nullptr && r->rebootRequestId == -1; }));
    dev->send(s2, laterHello("SN95"));
    const Bvp notice = waitBvp(ddh, ds, 3);
    EXPECT_EQ(notice.pdu, 'p');
}

// Callback for bbHashForEach. The hash hands over the address of a stored record pointer, which
// memcpy reads without assuming alignment; user points to the wanted record and its running count.
int countSerialsOf(const void *, uint32_t, void *value, uint32_t, void *user)
{
    auto *want = static_cast<std::pair<const BvDdSession *, size_t> *>(user);
    const BvDdSession *r = nullptr;
    memcpy(&r, value, sizeof(r));
    want->second += r == want->first ? 1 : 0;
    return 1; // go on

}

// Counts how many serial keys lead to one record. Looking up a single serial could not show this,
// because keys left behind by earlier hellos would go unnoticed.
size_t serialsOf(BvDdBvpServer *c, const BvDdSession *r)
{
    std::pair<const BvDdSession *, size_t> want{r, 0};
    bbHashForEach(c->serialHash, countSerialsOf, &want);
    return want.second;
}

TEST_F(Broker, EveryHelloKeepsOneSerialOfTheDeviceInTheIndex)
{
    SimSuitePeer *ddh = nullptr;
    const uint32_t ds = connectDdh(ddh);
    SimSuitePeer *other = nullptr;
    const uint32_t so = admit(other, 98, 0);
    other->send(so, laterHello("SHARED"));
    ASSERT_TRUE(net.runUntil([&] { return parked() && record(98)->serial != nullptr; }));
    SimSuitePeer *dev = nullptr;
    const uint32_t s = admit(dev, 97, 0);
    BvDdSession *r = record(97);
    // The device first says it holds the other's serial (the index then
    // leads to it), then sends 300 hellos with serials of its own.
    dev->send(s, laterHello("SHARED"));
    // Both records now hold the text "SHARED", but the index has one entry per serial and it leads
    // to the record that said it last.
    ASSERT_TRUE(net.runUntil([&] { return parked() && findDeviceSerialDevSn(broker, "SHARED") == r; }));
    for (int i = 0; i < 300; i++) {
        dev->send(s, laterHello(("SN97-" + std::to_string(i)).c_str()));
    }
    // The last of the 300 serials is awaited because every earlier hello on the session comes
    // before it. The larger limit of 60 leaves room for that many round trips.
    ASSERT_TRUE(net.runUntil(
        [&] { return parked() && r->serial != nullptr && std::string(r->serial) == "SN97-299"; }, 60));
    EXPECT_EQ(serialsOf(broker, r), 1u);
    EXPECT_EQ(findDeviceSerialDevSn(broker, "SN97-299"), r);
    EXPECT_EQ(findDeviceSerialDevSn(broker, "SN97-0"), nullptr);
    // The entry went away when 97 moved on to its own serial. It does not fall back to record 98,
    // although that record still holds the text "SHARED".
    EXPECT_EQ(findDeviceSerialDevSn(broker, "SHARED"), nullptr);
    // A serial another record took since stays that record's.
    other->send(so, laterHello("SN98"));
    ASSERT_TRUE(net.runUntil([&] { return parked() && std::string(record(98)->serial) == "SN98"; }));
    dev->send(s, laterHello("SN98"));
    dev->send(s, laterHello("SN97"));
    ASSERT_TRUE(net.runUntil([&] { return parked() && std::string(r->serial) == "SN97"; }));
    EXPECT_EQ(serialsOf(broker, r), 1u);
    // Record 98 ends up without an index entry: 97's hello with "SN98" took the entry over, and
    // 97's following hello removed it.
    EXPECT_EQ(serialsOf(broker, record(98)), 0u);
    // DDH still reaches the device.
    const size_t before = dev->session(s)->data.size();
    // DDH addresses the device by id and domain, so this delivery does not depend on the serial
    // index. The request id 4343 must reach the device unchanged.
    ddh->send(ds, bvpBuild('p', 4343, 33, 1, {intArg(97), intArg(kDomain), intArg(0)}));
    ASSERT_TRUE(net.runUntil([&] { return dev->session(s)->data.size() > before; }));
    Bvp got;
    ASSERT_TRUE(bvpParse(dev->session(s)->data.back(), got));
    EXPECT_EQ(got.requestId, 4343u);
}

TEST_F(Broker, AFailingHelloOfAnAnnouncedDeviceTellsDdhItIsGone)
{
    SimSuitePeer *ddh = nullptr;
    connectDdh(ddh);
    // Announced, then a hello of an unknown version: one disconnect notice.
    SimSuitePeer *dev = nullptr;
    const uint32_t s = admit(dev, 93, 0);
    dev->send(s, laterHello("SN93"));
    BvDdSession *r = record(93);
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->state == BV_DD_STATE_CONNECTED; }));
    dev->send(s, bvpBuild('r', 9, 35, 2, {byteArg(9), snArg("SN93"), strArg("7.2")}));
    // A failed hello ends the session and detaches the command. Both are awaited so that the
    // notice count below is taken after the cleanup.
    ASSERT_TRUE(net.runUntil([&] { return parked() && dev->session(s)->ended && r->cmd == nullptr; }));
    EXPECT_EQ(countOf(ddh, "deviceDirectiveMgr"), 1u);
    // Back again and ended normally: one more, not two.
    const uint32_t s2 = dev->open(BV_DD_SERVICE_NAME, oneA(kDomain, 93, 0));
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->cmd != nullptr; }));
    dev->send(s2, laterHello("SN93"));
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->state == BV_DD_STATE_CONNECTED; }));
    dev->end(s2);
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->cmd == nullptr; }));
    EXPECT_EQ(countOf(ddh, "deviceDirectiveMgr"), 2u);
    // Never announced: a failing first hello stays silent.
    SimSuitePeer *quiet = nullptr;
    const uint32_t q = admit(quiet, 94, 0);
    quiet->send(q, bvpBuild('r', 9, 35, 2, {byteArg(9), snArg("SN94"), strArg("7.2")}));
    ASSERT_TRUE(net.runUntil([&] { return parked() && quiet->session(q)->ended; }));
    EXPECT_EQ(countOf(ddh, "deviceDirectiveMgr"), 2u);
}

// A rebooted device that comes back while DDH's link is down cannot be
// answered, so its new command is not adopted. That command stays a device
// command of its own ids: an init naming another device is refused, and it
// cannot become a database proxy.
TEST_F(Broker, AnUnadoptedDeviceCommandTakesNoOtherRecordAndNoPeerRole)
{
    synctest::SharedTraceCapture trace;
    SimSuitePeer *ddh = nullptr;
    const uint32_t ds = connectDdh(ddh);
    SimSuitePeer *other = nullptr;
    const uint32_t so = admit(other, 96, 0);
    other->send(so, laterHello("SN96"));
    BvDdSession *victim = record(96);
    ASSERT_TRUE(net.runUntil([&] { return parked() && victim->state == 0 && victim->serial != nullptr; }));
    SimSuitePeer *dev = nullptr;
    const uint32_t s = admit(dev, 97, 0);
    dev->send(s, laterHello("SN97"));
    BvDdSession *r = record(97);
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->state == 0 && r->serial != nullptr; }));
    ddh->send(ds, bvpBuild('p', 4300, 33, 2, {intArg(97), intArg(static_cast<int32_t>(kDomain)), intArg(0)}));
    // The relay stores the id of DDH's reboot request in the record, and it must be there before
    // the device goes away. Otherwise the return would be treated as an ordinary reconnect.
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->rebootRequestId == 4300; }));
    dev->end(s);
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->cmd == nullptr; }));
    ddh->closeLink();
    ASSERT_TRUE(net.runUntil([&] { return parked() && broker->ddhConn == nullptr; }));

    const uint32_t back = dev->open(BV_DD_SERVICE_NAME, oneA(kDomain, 97, 0));
    ASSERT_TRUE(net.runUntil([&] {
        return parked() && trace.has("Failed to send to DDH the reboot success message\n");
    }));
    EXPECT_EQ(r->cmd, nullptr);
    SimSuitePeer *again = nullptr;
    const uint32_t ds2 = connectDdh(again);
    SyncCmd *held = victim->cmd;
    // Guards the later comparisons with held: if both sides were null, they would hold without
    // proving that the victim kept its command.
    ASSERT_NE(held, nullptr);
    dev->send(back, oneA(kDomain, 96, 0));
    dev->send(back, ddhInit(BV_DD_SESSION_PROXY_8859));
    dev->send(back, laterHello("SN96"));
    ASSERT_TRUE(net.runUntil([&] {
        return parked() && trace.has("device init for 5, 96 refused on the session of 5, 97\n") &&
               trace.has("peer init refused: not the first message of a peer link\n");
    }));
    EXPECT_EQ(record(96), victim);
    EXPECT_EQ(victim->cmd, held);
    EXPECT_EQ(victim->state, 0);
    EXPECT_FALSE(other->session(so)->ended);
    EXPECT_EQ(broker->proxy8859Conn, nullptr);
    // A takeover of record 96 would have ended its announced command and sent DDH a disconnect
    // notice, so zero confirms from DDH's side that the victim was left alone.
    EXPECT_EQ(countOf(again, "deviceDirectiveMgr"), 0u);

    // Its own ids again, with DDH back: answered and adopted.
    dev->send(back, oneA(kDomain, 97, 0));
    const Bvp rebooted = waitBvp(again, ds2, 1);
    EXPECT_EQ(rebooted.pdu, 'q');
    // The id outlived both the failed send and the change of DDH's link, because it is cleared
    // only after the answer has been sent.
    EXPECT_EQ(rebooted.requestId, 4300u);
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->cmd != nullptr && r->rebootRequestId == -1; }));
    EXPECT_EQ(victim->cmd, held);
}

// The first message of the session that starts the broker: only a group-22
// message that is no init is reported as such; a session opening with any
// other group is taken without that line.
struct FirstMessageCase {
    uint16_t group;
    uint8_t index;
    bool reported;
};

// Each case gets a fresh fixture, which it needs because the session under test must be the one
// that starts the broker.
class BrokerFirstMessage : public Broker, public ::testing::WithParamInterface<FirstMessageCase> {};

TEST_P(BrokerFirstMessage, OnlyGroup22IsReportedAsNoInit)
{
    synctest::SharedTraceCapture trace;
    SimSuitePeer *first = link(nullptr);
    first->open(BV_DD_SERVICE_NAME, bvpBuild('r', 1, GetParam().group, GetParam().index, {}));
    // Once the thread waits, it has handled its session's first message.
    ASSERT_TRUE(net.runUntil([] { return deviceBrokerRunning() && parked(); }));
    EXPECT_EQ(trace.has("First message is not an init message\n"), GetParam().reported);
}

// Two indexes of group 22 show that the group decides and not one particular index; the other
// three groups must stay unreported.
INSTANTIATE_TEST_SUITE_P(Groups, BrokerFirstMessage,
                         ::testing::Values(FirstMessageCase{22, 7, true}, FirstMessageCase{22, 1, true},
                                           FirstMessageCase{35, 2, false}, FirstMessageCase{29, 8, false},
                                           FirstMessageCase{42, 1, false}));

// With no DDH command the connect notice fails where the request is sent,
// as any request on a missing command does.
TEST(BrokerConnectNotice, WithoutADdhCommandItFailsInTheSend)
{
    // This test runs without the Broker fixture, so it sets up the message dictionary itself
    // before a message is built.
    bvBvpDictInit();
    synctest::SharedTraceCapture trace;
    BvDdBvpServer *c = bvDdBvpServerConstruct(nullptr, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(sendConnectMessageToDDH("SN3", 5, 7, c), -1);
    // The counter starts at 200, and the failed notice still uses up one id, so a later request
    // would not reuse it.
    EXPECT_EQ(c->requestIdCounter, 201u);
    EXPECT_TRUE(trace.has("Null cmdobj\n"));
    EXPECT_TRUE(trace.has("send connect message to ddh for device SN3 result 0\n"));
    EXPECT_FALSE(trace.has("Lost DDH connection"));
    bvDdBvpServerDestruct(c);
}

TEST(BrokerIndexes, SerialLeadsToTheRecordIndexedLastAndLongSerialsAreNotIndexed)
{
    BvDdBvpServer *c = bvDdBvpServerConstruct(nullptr, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->requestIdCounter, 200u);
    BvDdSession *a = bvDdSessionConstruct();
    BvDdSession *b = bvDdSessionConstruct();
    BvDdSession *l = bvDdSessionConstruct();
    a->deviceId = 1;
    b->deviceId = 2;
    l->deviceId = 3;
    for (BvDdSession *r : {a, b, l}) {
        r->domainId = 9;
        // Puts the record into the index by device id and domain, which is separate from the
        // serial index filled further down. The test frees none of these three records itself.
        addDevSession(c, &r);
    }
    a->serial = static_cast<char *>(bvMalloc(4));
    memcpy(a->serial, "DUP", 4);
    b->serial = static_cast<char *>(bvMalloc(4));
    memcpy(b->serial, "DUP", 4);
    const std::string longSerial(300, 'x');
    l->serial = static_cast<char *>(bvMalloc(longSerial.size() + 1));
    memcpy(l->serial, longSerial.c_str(), longSerial.size() + 1);
    EXPECT_EQ(addDeviceSerial(c, &a), 0);
    EXPECT_EQ(addDeviceSerial(c, &b), 0);
    // A serial of 300 characters is left out of the index, yet the call still returns 0. Callers
    // therefore cannot take 0 as proof that a lookup by serial will succeed.
    EXPECT_EQ(addDeviceSerial(c, &l), 0);
    EXPECT_EQ(findDeviceSerialDevSn(c, "DUP"), b);
    EXPECT_EQ(findDeviceSerialDevSn(c, longSerial.c_str()), nullptr);
    EXPECT_EQ(findDevSession(c, 2, 9), b);
    // The key is ordered, device id first and then domain: 2, 9 finds b, while 9, 2 finds nothing.
    EXPECT_EQ(findDevSession(c, 9, 2), nullptr);
    BvDdSession *none = bvDdSessionConstruct();
    // A record without a serial is rejected with -1. It was never added to either index, so the
    // test destroys it itself.
    EXPECT_EQ(addDeviceSerial(c, &none), -1);
    bvDdSessionDestruct(none);
    bvDdBvpServerDestruct(c);
}

} // namespace
