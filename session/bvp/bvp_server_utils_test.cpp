/*
 * Checks the request utilities at two levels: builders and readers working on plain buffers, and
 * senders that write through a live command to a raw peer. Expected bytes come from handMessage,
 * which assembles a message independently of the code under test. Tests that compare ids first
 * store a known value in the shared globalId, because the builders that draw an id take it from
 * there. In the second fixture the sending call runs in an Async while the test turns the net, and
 * the payloads are compared only after the call has finished.
 */
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "session/bvp/bvp_arg_list.h"
#include "session/bvp/bvp_dict.h"
#include "session/bvp/bvp_server_utils.h"
#include "session/bvp/bvp_test_util.h"
#include "session/sync_test_support.h"

using namespace csptest;
using namespace synctest;

namespace {

// A string argument on the wire is a 4-byte big-endian length and then the characters, with no
// terminator: "SN1" becomes 00 00 00 03 'S' 'N' '1'.
Bytes strArg(const std::string &s)
{
    Bytes b;
    appendBe32(b, uint32_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

// Copies the bytes out, so the result stays usable after netPlugReleaseBuff.
Bytes bytesOf(const PlugBuff &b)
{
    return Bytes(b.dataStart, b.dataEnd);
}

class BvpServerUtils : public ::testing::Test {
protected:
    BvpServerUtils() { bvBvpDictInit(); }
};

TEST_F(BvpServerUtils, NthConnInitMessageLayout)
{
    // The counter is advanced before use: with 100 stored, the first message carries 101.
    globalId.store(100);
    PlugBuff out{};
    ASSERT_EQ(makeNthConnMessage(1, 0, 5, 7, 0, 0x5F5E1000, 0, 0, 0x0A000001, &out), 0);
    // The arguments are built field by field in wire order: six 4-byte integers and three single
    // bytes make 27 bytes. With the 39 bytes before them and the 4 end bytes after them the
    // message is 70 bytes long.
    Bytes args;
    appendBe32(args, 1);
    args.push_back(0);
    appendBe32(args, 5);
    appendBe32(args, 7);
    args.push_back(0);
    appendBe32(args, 0x5F5E1000);
    args.push_back(0);
    appendBe32(args, 0);
    appendBe32(args, 0x0A000001);
    const Bytes m = bytesOf(out);
    EXPECT_EQ(m.size(), 70u);
    EXPECT_EQ(be32(m, 35), 27u);
    EXPECT_EQ(m, handMessage('r', 101, 10, 0, 22, args));
    EXPECT_EQ(plugBuffHeadroom(&out), 128u);
    netPlugReleaseBuff(&out);
    // The next builder draws the next id; the RMA notice always carries 0.
    ASSERT_EQ(sendRmaNotification(7, 5, "SN1", &out), 0);
    Bytes rma;
    appendBe32(rma, 7);
    appendBe32(rma, 5);
    const Bytes sn = strArg("SN1");
    rma.insert(rma.end(), sn.begin(), sn.end());
    EXPECT_EQ(bytesOf(out), handMessage('r', 0, 11, 0, 34, rma));
    netPlugReleaseBuff(&out);
    // 102 shows that the RMA notice did not draw an id between the two calls.
    EXPECT_EQ(bvpNextGlobalId(), 102u);
}

TEST_F(BvpServerUtils, FixedFieldReadersStayInsideTheMessage)
{
    // A 16-character serial needs 17 bytes of room with its terminator. Room for 16 must fail and
    // leave the target untouched, which the 'x' filling makes visible.
    Bytes args = strArg("ABCDEFGHIJKLMNOP");
    const Bytes m = handMessage('q', 0x01020304, 10, 0, 22, args);
    const auto len = uint32_t(m.size());
    EXPECT_EQ(getRequestType(m.data(), len), 'q');
    EXPECT_EQ(getRequestId(m.data(), len), 0x01020304u);
    BvpOid oid{};
    EXPECT_EQ(getBvpOid(m.data(), len, &oid), 22);
    EXPECT_EQ(oid.index, 10);
    EXPECT_EQ(oid.sub, 0);
    EXPECT_EQ(oid.group, 22);
    char sn[17];
    memset(sn, 'x', sizeof(sn));
    EXPECT_EQ(getDevSn(m.data(), len, sn, 16), -1);
    EXPECT_EQ(sn[0], 'x');
    EXPECT_EQ(getDevSn(m.data(), len, sn, 17), 0);
    EXPECT_STREQ(sn, "ABCDEFGHIJKLMNOP");

    // Device and domain are read as the first two integer arguments, at offsets 39 and 43, so a
    // set message with 7 and 5 there is enough.
    Bytes ints;
    appendBe32(ints, 7);
    appendBe32(ints, 5);
    const Bytes d = handMessage('r', 9, 1, 0, 2, ints);
    EXPECT_EQ(getDeviceId(d.data(), uint32_t(d.size())), 7);
    EXPECT_EQ(getDomainId(d.data(), uint32_t(d.size())), 5);
    Bytes w = d;
    EXPECT_EQ(setRequestId(w.data(), uint32_t(w.size()), 77), 0);
    EXPECT_EQ(getRequestId(w.data(), uint32_t(w.size())), 77u);

    // Cut short: nothing past the received length is read.
    LevelScope quiet(bvpServerUtilsLinkSupport_level, 1);
    // Each length is either one byte short of a field's end or exactly at it. The type is byte 17
    // and needs 18 bytes, the id ends at 24, the OID at 34, the first integer at 43 and the second
    // at 47. The serial would need 39 + 4 + 16 = 59 bytes, so it fails in every row.
    const struct {
        uint32_t length;
        bool type, id, oid, device, domain, serial;
    } cuts[] = {
        {17, false, false, false, false, false, false},
        {18, true, false, false, false, false, false},
        {24, true, true, false, false, false, false},
        {34, true, true, true, false, false, false},
        {43, true, true, true, true, false, false},
        {47, true, true, true, true, true, false},
    };
    for (const auto &c : cuts) {
        SCOPED_TRACE(c.length);
        // The copy is allocated at exactly the cut length, so a read past it leaves the allocation
        // and a memory checker can report it.
        auto cut = std::make_unique<uint8_t[]>(c.length);
        memcpy(cut.get(), m.data(), c.length);
        EXPECT_EQ(getRequestType(cut.get(), c.length) != 0, c.type);
        EXPECT_EQ(getRequestId(cut.get(), c.length) != 0, c.id);
        EXPECT_EQ(getBvpOid(cut.get(), c.length, &oid) >= 0, c.oid);
        // The message holds a string here, not two integers. The device reader sees its length,
        // 16, and the domain reader its first four characters; neither is -1, so -1 can only mean
        // that the message was too short.
        EXPECT_EQ(getDeviceId(cut.get(), c.length) != -1, c.device);
        EXPECT_EQ(getDomainId(cut.get(), c.length) != -1, c.domain);
        EXPECT_EQ(getDevSn(cut.get(), c.length, sn, 17) == 0, c.serial);
        // Writing the id obeys the same bound as reading it. This comes last because it changes
        // the copy.
        EXPECT_EQ(setRequestId(cut.get(), c.length, 1) == 0, c.id);
    }
}

TEST_F(BvpServerUtils, BuffToRequestRefusesShortBuffers)
{
    SharedTraceCapture trace;
    LevelScope level(bvpServerUtilsLinkSupport_level, 3);
    const Bytes full = handMessage('q', 5, 1, 0, 22, {0, 0, 0, 1});
    // The full message has 47 bytes. Sizes 0, 20 and 29 do not hold the 30-byte header; 46 does,
    // but falls one byte short of the total that the header announces.
    for (const size_t n : {size_t{0}, size_t{20}, size_t{29}, full.size() - 1}) {
        SCOPED_TRACE(n);
        PlugBuff b = kvxtest::heapBuff(std::string(full.begin(), full.begin() + long(n)));
        EXPECT_EQ(buffToRequest(&b, nullptr), nullptr);
        // A refused buffer still belongs to the caller, who has to release it.
        netPlugReleaseBuff(&b);
    }
    EXPECT_TRUE(trace.has("Invalid data from CSP layer\n"));
    EXPECT_EQ(sendRequest(nullptr, nullptr, nullptr), -1);
}

// The row has the column order that sendRootVsys uses for the same OID: serial, name, then two
// integers. Only the serial is real; the name is the text "-999" and both integers are -999.
TEST_F(BvpServerUtils, AppendDummyAddsAPlaceholderRow)
{
    BvBvpRequest *r = bvBvpRequestConstruct();
    const BvpOid oid{8, 0, 29};
    r->oid = bvpOidClone(&oid);
    r->apiType = get_bvp_api_type(&oid);
    r->pduType = 'q';
    r->argList = created_arg_list();
    EXPECT_EQ(appendDummy(r, "SN9"), 0);
    ASSERT_EQ(get_arg_list_count(r->argList), 1u);
    BvpArgList *row = get_list_arg_from_list_of_lists(r->argList, 0);
    const char *text = nullptr;
    int32_t len = 0;
    int32_t v = 0;
    ASSERT_EQ(get_string_arg_from_list(row, 0, &text, &len), 0);
    // The string is returned with a separate length, so the comparison uses that length and does
    // not rely on a terminator.
    EXPECT_EQ(std::string(text, size_t(len)), "SN9");
    ASSERT_EQ(get_string_arg_from_list(row, 1, &text, &len), 0);
    EXPECT_EQ(std::string(text, size_t(len)), "-999");
    EXPECT_EQ(get_int_arg_from_list(row, 2, &v), 0);
    EXPECT_EQ(v, -999);
    EXPECT_EQ(get_int_arg_from_list(row, 3, &v), 0);
    EXPECT_EQ(v, -999);
    // The placeholder row encodes.
    BvBvpMessage *m = convertRequest(r);
    ASSERT_NE(m, nullptr);
    bvBvpMessageDestruct(m);
    bvBvpRequestDestruct(r);
}

// Over a command to a raw peer standing as "DDH".
class BvpUtilsOverCommand : public ::testing::Test {
protected:
    // The order matters: the location is set before the peer connects, and the command is started
    // only once the node has a route to "DDH". The start runs in an Async so that the test can
    // turn the net and take the peer's first message off its queue. The tests therefore see only
    // what they send themselves.
    BvpUtilsOverCommand() : node(net, "bvp-utils")
    {
        bvBvpDictInit();
        node.acceptLocation = "DDH";
        peer = std::make_unique<RawPeer>(node.port);
        net.peers.push_back(peer.get());
        EXPECT_TRUE(net.runUntil([&] { return cspRouteLocation(node.csp, "DDH") != 0; }));
        Async open([&] { cmd = syncCmdStart(node.csp, "DDH", 0, "DeviceBroker", nullptr); });
        std::string init;
        EXPECT_TRUE(net.runUntil([&] { return peer->next(init); }));
        EXPECT_TRUE(open.finish(net));
        id = rd32(init, 4);
    }
    ~BvpUtilsOverCommand() override
    {
        // The abort also needs the net to turn, so it runs in an Async.
        Async close([&] { syncCmdAbort(cmd, 1); });
        close.finish(net);
        // net holds a raw pointer to the peer. Members are destroyed in reverse order, the peer
        // before net, so the pointer has to go first.
        net.peers.clear();
    }
    // The payloads of the next n data messages.
    std::vector<Bytes> payloads(size_t n)
    {
        // The result builds up over several turns of the net. Messages with another opcode are
        // dropped, and the first 12 bytes of a data message are cut off as its framing. Everything
        // queued is drained, so more than n payloads can come back; the callers check the exact
        // count.
        std::vector<Bytes> out;
        EXPECT_TRUE(net.runUntil([&] {
            std::string m;
            while (peer->next(m)) {
                if (opcodeOf(m) == 6) {
                    out.emplace_back(m.begin() + 12, m.end());
                }
            }
            return out.size() >= n;
        }));
        return out;
    }

    Net net;
    Node node;
    std::unique_ptr<RawPeer> peer;
    SyncCmd *cmd = nullptr;
    uint32_t id = 0;
};

TEST_F(BvpUtilsOverCommand, RootVsysIsOneRowAndTheTableEnd)
{
    globalId.store(200);
    int result = 9;
    Async send([&] { result = sendRootVsys(7, 5, "SN77", cmd); });
    ASSERT_TRUE(send.finish(net));
    EXPECT_EQ(result, 0);
    const std::vector<Bytes> got = payloads(1);
    ASSERT_EQ(got.size(), 1u);
    // One row of serial, name, device and domain, followed directly by the table end marker: 8 + 8
    // + 4 + 4 + 4 = 28 argument bytes.
    Bytes args = strArg("SN77");
    const Bytes root = strArg("root");
    args.insert(args.end(), root.begin(), root.end());
    appendBe32(args, 7);
    appendBe32(args, 5);
    appendBe32(args, 0xFF77FF77u);
    EXPECT_EQ(got[0], handMessage('r', 201, 8, 0, 29, args));
}

TEST_F(BvpUtilsOverCommand, SplitResponseArrivesInThreePartsAndReassembles)
{
    BvBvpRequest *r = bvBvpRequestConstruct();
    const BvpOid oid{4, 0, 6};
    r->oid = bvpOidClone(&oid);
    r->apiType = get_bvp_api_type(&oid);
    r->pduType = 'q';
    r->requestId = 4712;
    r->argList = created_arg_list();
    for (int i = 0; i < 400; i++) {
        // Each row takes 100 bytes on the wire: a 4-byte length and 96 characters. The letter
        // changes from row to row.
        set_list_arg_to_list_of_lists(r->argList, stringRow(std::string(96, char('a' + i % 26))));
    }
    int result = 9;
    int status = 9;
    Async send([&] { result = sendRequest(r, cmd, &status); });
    ASSERT_TRUE(send.finish(net));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(status, 0);
    bvBvpRequestDestruct(r);
    const std::vector<Bytes> got = payloads(3);
    ASSERT_EQ(got.size(), 3u);
    // A buffer of 16669 bytes less 39 before the arguments and 4 at the end leaves 16626, which
    // holds 166 rows of 100 bytes but not 167. Two full parts carry 332 rows and the third the
    // other 68. Only the third has the 4-byte end marker, so its argument length is 6804.
    const uint32_t rows[] = {166, 166, 68};
    BvBvpResponseCache *cache = bvBvpResponseCacheConstruct();
    BvBvpRequest *whole = nullptr;
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(be32(got[i], 35), rows[i] * 100 + (i == 2 ? 4 : 0));
        // Until the part with the end marker has been read, buffToRequest keeps the rows in the
        // cache and returns null.
        EXPECT_EQ(whole, nullptr);
        PlugBuff b = kvxtest::heapBuff(std::string(got[i].begin(), got[i].end()));
        b.userWord = 0x42;
        whole = buffToRequest(&b, cache);
        netPlugReleaseBuff(&b);
    }
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(get_arg_list_count(whole->argList), 400u);
    // The finished table has left the cache, so the request and the cache are destroyed
    // separately.
    EXPECT_EQ(cache->numTables, 0u);
    bvBvpRequestDestruct(whole);
    bvBvpResponseCacheDestruct(cache);
}

TEST_F(BvpUtilsOverCommand, PollsAndInitConnection)
{
    globalId.store(300);
    int polls[2] = {9, 9};
    int init = 9;
    int initStatus = 9;
    // All three calls run one after the other in the same Async, which fixes both the id order
    // 301, 302, 303 and the arrival order.
    Async send([&] {
        polls[0] = sendPollBvpMessage(cmd, "SN5");
        polls[1] = sendTPXPollBvpMessage(cmd, 7, 5);
        init = sendSetInitConnection(cmd, nullptr, &initStatus);
    });
    ASSERT_TRUE(send.finish(net));
    EXPECT_EQ(polls[0], 0);
    EXPECT_EQ(polls[1], 0);
    EXPECT_EQ(init, 0);
    EXPECT_EQ(initStatus, 0);
    const std::vector<Bytes> got = payloads(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], handMessage('p', 301, 11, 0, 5, strArg("SN5")));
    Bytes tpx;
    appendBe32(tpx, 7);
    appendBe32(tpx, 5);
    appendBe32(tpx, 0); // the empty byte array
    EXPECT_EQ(got[1], handMessage('p', 302, 1, 0, 41, tpx));
    Bytes one;
    appendBe32(one, 1);
    EXPECT_EQ(got[2], handMessage('r', 303, 5, 0, 22, one));
}

TEST_F(BvpUtilsOverCommand, UnsupportedTypeWritesNothing)
{
    BvBvpRequest *r = bvBvpRequestConstruct();
    const BvpOid oid{5, 0, 22};
    r->oid = bvpOidClone(&oid);
    r->apiType = get_bvp_api_type(&oid);
    r->pduType = 's';
    // Starts at 0 so that the -1 below must come from sendRequest.
    int result = 0;
    Async send([&] { result = sendRequest(r, cmd, nullptr); });
    ASSERT_TRUE(send.finish(net));
    EXPECT_EQ(result, -1);
    // Gives a stray write time to reach the peer before its queue is checked for being empty.
    net.turns(10);
    std::string m;
    EXPECT_FALSE(peer->next(m));
    bvBvpRequestDestruct(r);
}

} // namespace
