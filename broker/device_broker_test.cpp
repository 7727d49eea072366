/*
 * Runs the broker against simulated peers and checks what they receive and what its records and
 * counters then hold. One test follows DDH through its init and a reconnect; the other follows a
 * device through its init, its hello, the end of its session and a second connection. Waits on the
 * broker's own fields go through runUntil and include parked(), since those fields belong to the
 * broker's thread.
 */
#include "broker/broker_test_fixture.h"

using namespace brokertest;

namespace {

TEST_F(Broker, DdhInitGetsTheInitReplyAndEnablesTheDevicePetsOnce)
{
    synctest::SharedTraceCapture trace;
    // The PET is off before DDH connects, so finding it on later shows that DDH's session switched
    // it on.
    EXPECT_FALSE(petEnabled(BV_DD_DEVICE_PET_2));
    SimSuitePeer *ddh = nullptr;
    const uint32_t s = connectDdh(ddh);
    const Bvp reply = waitBvp(ddh, s, 0);
    EXPECT_EQ(reply.pdu, 'r');
    EXPECT_EQ(reply.group, 22);
    EXPECT_EQ(reply.index, 5);
    EXPECT_GT(reply.requestId, 100u);
    std::vector<Arg> args;
    ASSERT_TRUE(bvpArgs(reply.args, "2", args));
    EXPECT_EQ(args[0].num, 1);
    ASSERT_TRUE(net.runUntil([&] { return petEnabled(BV_DD_DEVICE_PET_1) && petEnabled(BV_DD_DEVICE_PET_2); }));
    EXPECT_TRUE(net.runUntil([&] { return parked() && zoStatisticGetValue(&broker->totalDdhConnects, 0) == 1u; }));
    // A reconnect counts again; the PETs stay on.
    ddh->end(s);
    // The broker must have dropped the first session before the second opens, so that the count of
    // 2 comes from a true reconnect.
    ASSERT_TRUE(net.runUntil([&] { return parked() && broker->ddhConn == nullptr; }));
    const uint32_t s2 = ddh->open(BV_DD_SERVICE_NAME, ddhInit());
    waitBvp(ddh, s2, 0);
    EXPECT_TRUE(net.runUntil([&] { return parked() && zoStatisticGetValue(&broker->totalDdhConnects, 0) == 2u; }));
    const std::string all = trace.all();
    const std::string line = "kvx Adapter started successfully\n";
    // find and rfind give the same position when the line occurs once, but also when it is missing
    // and both give npos; the next check rules that case out.
    EXPECT_EQ(all.find(line), all.rfind(line)) << "logged more than once";
    EXPECT_NE(all.find(line), std::string::npos);
}

TEST_F(Broker, DeviceLaterConnectionIsReportedRootedAndDisconnected)
{
    SimSuitePeer *ddh = nullptr;
    const uint32_t ds = connectDdh(ddh);
    SimSuitePeer *dev = link(nullptr);
    const uint32_t s = dev->open(BV_DD_SERVICE_NAME, oneA(kDomain, kDevice, 0));
    ASSERT_TRUE(net.runUntil([&] { return parked() && record() != nullptr; }));
    dev->send(s, bvpBuild('r', 9, 35, 2, {byteArg(2), snArg("SN0001"), strArg("7.2.1")}));
    // The root virtual system: one row and the end marker.
    const Bvp root = waitBvp(dev, s, 0);
    EXPECT_EQ(root.group, 29);
    EXPECT_EQ(root.index, 8);
    std::vector<Arg> row;
    // The row holds two texts and two numbers, device id before domain id; the connect notice
    // below has the ids the other way round.
    ASSERT_TRUE(bvpArgs(root.args, "7422", row, true));
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0].text, "SN0001");
    EXPECT_EQ(row[1].text, "root");
    EXPECT_EQ(row[2].num, static_cast<int32_t>(kDevice));
    EXPECT_EQ(row[3].num, static_cast<int32_t>(kDomain));
    EXPECT_EQ(root.args.substr(root.args.size() - 4), be32(0xFF77FF77));
    // The connect notice to DDH.
    const Bvp notice = waitBvp(ddh, ds, 1);
    EXPECT_EQ(notice.pdu, 'p');
    EXPECT_EQ(notice.group, 22);
    EXPECT_EQ(notice.index, 5);
    // The counter starts at 200 and the notice takes the next id, 201. The second connection below
    // expects 202, so the disconnect between them must use up no id.
    EXPECT_EQ(notice.requestId, 201u);
    std::vector<Arg> n;
    ASSERT_TRUE(bvpArgs(notice.args, "72222", n));
    EXPECT_EQ(n[0].text, "SN0001");
    EXPECT_EQ(n[1].num, static_cast<int32_t>(kDomain));
    EXPECT_EQ(n[2].num, static_cast<int32_t>(kDevice));
    EXPECT_EQ(n[3].num, 0);
    EXPECT_EQ(n[4].num, 1);
    // What DDH was told, as set text.
    ASSERT_FALSE(ddh->requests.empty());
    EXPECT_EQ(ddh->requests[0].first, "deviceDirectiveManager");
    ZoSet *got = synctest::setOf(ddh->requests[0].second.c_str());
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(zoSetName(got), "deviceDirectiveManager");
    EXPECT_STREQ(zoSetGetName(got, "command"), "deviceNthConnection");
    ZoSet *req = zoSetGet(got, "request");
    EXPECT_STREQ(zoSetGetName(req, "serial"), "SN0001");
    EXPECT_STREQ(zoSetGetName(req, "osVersion"), "7.2.1");
    EXPECT_STREQ(zoSetGetName(req, "deviceIP"), "10.0.0.1");
    EXPECT_STREQ(zoSetGetName(req, "deviceId"), "7");
    EXPECT_STREQ(zoSetGetName(req, "domainId"), "5");
    zoSetDestruct(got);
    BvDdSession *r = record();
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->state == 0 && r->serial != nullptr; }));
    EXPECT_STREQ(r->platform, "bv7qa");
    EXPECT_EQ(findDeviceSerialDevSn(broker, "SN0001"), r);
    // The end of the device's session.
    dev->end(s);
    // The record outlives its session with cmd cleared, which is why r can still be compared with
    // record() after the reconnect.
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->state == BV_DD_STATE_DISCONNECTED && r->cmd == nullptr; }));
    ASSERT_TRUE(net.runUntil([&] { return ddh->requests.size() >= 2; }));
    EXPECT_EQ(ddh->requests[1].first, "deviceDirectiveMgr");
    EXPECT_NE(ddh->requests[1].second.find("deviceDisconnect"), std::string::npos);
    // A reconnect reuses the record.
    const uint32_t s2 = dev->open(BV_DD_SERVICE_NAME, oneA(kDomain, kDevice, 0));
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->cmd != nullptr; }));
    EXPECT_EQ(record(), r);
    dev->send(s2, bvpBuild('r', 10, 35, 2, {byteArg(2), snArg("SN0001"), strArg("7.2.2")}));
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->state == 0; }));
    const Bvp again = waitBvp(ddh, ds, 2);
    EXPECT_EQ(again.requestId, 202u);
}

} // namespace
