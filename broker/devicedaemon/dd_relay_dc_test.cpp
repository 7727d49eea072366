/*
 * Sends device messages through relayDeviceToDc and compares what a simulated DC peer receives,
 * byte for byte. The fixture registers layouts for two tables, connects the DC and creates a
 * device record whose serial the placeholder rows must carry. Tables with a layout take the
 * decoding path; other messages are written through unchanged. Where nothing should arrive, the
 * tests let the network run for some turns before they look.
 */
#include <cstring>

#include "broker/devicedaemon/dd_notices_fixture.h"

namespace {

using namespace ddtest;

constexpr int32_t kTableEnd = int32_t(0xFF77FF77);

// A device's message as its command hands it over.
PlugBuff buffOf(const std::string &m, uint32_t link = 0x42)
{
    // The struct is returned by value with its storage attached, so whoever receives it must
    // release it once.
    PlugBuff b;
    zeroPlugBuff(&b);
    EXPECT_TRUE(netPlugAllocBuff(&b, 128, 128 + m.size()));
    EXPECT_TRUE(netPlugAppendBuff(&b, m.data(), m.size()));
    b.userWord = link;
    return b;
}

class DdRelayDc : public DdPeers {
protected:
    DdRelayDc()
    {
        // A table answer of group 27 (its layout is the device's; the test
        // gives it one with the device serial first).
        EXPECT_EQ(bvBvpDictAddMapping(27, 3, "", false, "742", true), 0);
        // The rows used below follow these layouts: serial, string and integer for group 27 index
        // 3, serial and integer for group 14 index 2. Without a mapping the relay would pass the
        // tables through and add no placeholder.
        EXPECT_EQ(bvBvpDictAddMapping(14, 2, "", false, "72", true), 0);
    }
    void SetUp() override
    {
        dc = bind("DC");
        c->dcConn = command(dc, "DC");
        record = device(5, 9, "SN0009");
    }
    void relay(const std::string &m)
    {
        PlugBuff b = buffOf(m);
        run([&] { devicedaemon::relayDeviceToDc(c, &b, record); });
        // relayDeviceToDc does not release the buffer it is given, so that happens here after the
        // run.
        netPlugReleaseBuff(&b);
    }

    SimSuitePeer *dc = nullptr;
    BvDdSession *record = nullptr;
    synctest::SharedTraceCapture trace;
    LevelScope level{bvpDeviceServerLinkSupport_level, 5};
};

TEST_F(DdRelayDc, EmptyTableAnswersReachTheDcWithAPlaceholderRowNamingTheDevice)
{
    // A placeholder row has the serial first and -999 in the remaining columns, as text or as a
    // number to suit the layout. In the third case the table has rows, so nothing may be added.
    struct Case {
        uint8_t pdu;
        uint16_t group;
        uint8_t index;
        std::vector<Arg> rows;  // what the device sends, end marker included
        std::vector<Arg> atDc;  // what the DC reads
    } const cases[] = {
        {'q', 27, 3, {intArg(kTableEnd)}, {snArg("SN0009"), strArg("-999"), intArg(-999), intArg(kTableEnd)}},
        {'r', 14, 2, {intArg(kTableEnd)}, {snArg("SN0009"), intArg(-999), intArg(kTableEnd)}},
        // Rows of their own pass as they are.
        {'q', 27, 3,
         {snArg("SN0009"), strArg("ethernet1/1"), intArg(3), snArg("SN0009"), strArg("ethernet1/2"), intArg(4),
          intArg(kTableEnd)},
         {snArg("SN0009"), strArg("ethernet1/1"), intArg(3), snArg("SN0009"), strArg("ethernet1/2"), intArg(4),
          intArg(kTableEnd)}},
    };
    uint32_t id = 700;
    size_t n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(id);
        // Each case has its own id, and the expected message is built with the same one, so the
        // relay must also preserve the id.
        relay(bvpBuild(k.pdu, ++id, k.group, k.index, k.rows));
        // The peer's data accumulates over the loop, so n is both the count to wait for and, less
        // one, the index of the newest message.
        ASSERT_TRUE(holds(dc, ++n));
        EXPECT_EQ(at(dc)->data[n - 1], bvpBuild(k.pdu, id, k.group, k.index, k.atDc));
    }
    EXPECT_TRUE(trace.has("DeviceDc:  group 27, int 3\n"));
}

TEST_F(DdRelayDc, OtherGroupsPassByteForByte)
{
    const std::string vsys = bvpBuild('r', 5, 29, 8, {snArg("SN0009"), strArg("vsys2"), intArg(9), intArg(5),
                                                      intArg(kTableEnd)});
    // Groups the broker has no layout for pass all the same, table answers
    // of groups 14 and 27 among them.
    const std::string other = bvpBuild('q', 6, 30, 1, {intArg(1), strArg("x")});
    // Group 27 alone is not enough for decoding: index 99 has no layout, so this empty table must
    // arrive without a placeholder row.
    const std::string unknown = bvpBuild('q', 7, 27, 99, {intArg(kTableEnd)});
    relay(vsys);
    relay(other);
    relay(unknown);
    ASSERT_TRUE(holds(dc, 3));
    EXPECT_EQ(at(dc)->data[0], vsys);
    EXPECT_EQ(at(dc)->data[1], other);
    EXPECT_EQ(at(dc)->data[2], unknown);
}

TEST_F(DdRelayDc, WithoutDcTheMessageIsDropped)
{
    // The relay checks the connection before it reads the message, so both the table and the plain
    // message are dropped with the same warning.
    c->dcConn = nullptr;
    relay(bvpBuild('q', 5, 27, 3, {intArg(kTableEnd)}));
    relay(bvpBuild('q', 6, 30, 1, {intArg(1)}));
    EXPECT_TRUE(trace.has("DC connection not there yet, discard message\n"));
    net.turns(20);
    EXPECT_TRUE(at(dc)->data.empty());
}

TEST_F(DdRelayDc, UnreadableTableAnswersAreDiscarded)
{
    std::string cut = bvpBuild('q', 5, 27, 3, {snArg("SN0009"), strArg("abc"), intArg(kTableEnd)});
    // The cut removes the end of the arguments but leaves the start of the message intact. The
    // relay logs the same text whether the group and index cannot be read or the arguments cannot
    // be decoded.
    cut.resize(cut.size() - 6);
    for (const std::string &m : {cut, std::string("\x01\x00", 2)}) {
        relay(m);
    }
    EXPECT_TRUE(trace.has("Invalid message descarded from device to DC\n"));
    net.turns(20);
    EXPECT_TRUE(at(dc)->data.empty());
}

TEST_F(DdRelayDc, ATableSplitByTheDeviceReachesTheDcWhole)
{
    // The first part announces more to come (the end marker is missing);
    // the cache keeps it until the part that ends the table.
    std::vector<Arg> first = {snArg("SN0009"), strArg("a"), intArg(1)};
    std::vector<Arg> last = {snArg("SN0009"), strArg("b"), intArg(2), intArg(kTableEnd)};
    relay(bvpBuild('q', 77, 27, 3, first));
    net.turns(20);
    EXPECT_TRUE(at(dc)->data.empty());
    // The same id, 77, ties this part to the cached one; the DC must then get one message with
    // both rows and a single end marker.
    relay(bvpBuild('q', 77, 27, 3, last));
    ASSERT_TRUE(holds(dc, 1));
    EXPECT_EQ(at(dc)->data[0], bvpBuild('q', 77, 27, 3,
                                        {snArg("SN0009"), strArg("a"), intArg(1), snArg("SN0009"), strArg("b"),
                                         intArg(2), intArg(kTableEnd)}));
}

TEST_F(DdRelayDc, ALostDcIsReported)
{
    peerEnds(dc, c->dcConn);
    relay(bvpBuild('q', 5, 27, 3, {intArg(kTableEnd)}));
    EXPECT_TRUE(trace.has("DevBroker - DC connection Lost \n"));
    const size_t seen = at(dc)->data.size();
    // Group 29 takes the direct write instead of sendRequest, so the second message covers the
    // other path to a closed DC.
    relay(bvpBuild('q', 6, 29, 8, {intArg(kTableEnd)}));
    net.turns(20);
    EXPECT_EQ(at(dc)->data.size(), seen);
}

} // namespace
