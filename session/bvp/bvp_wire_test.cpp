/*
 * Pins the message layout to literal bytes, so that a change on the wire fails here even if writer
 * and reader change together. The tests go from a complete get request through the number, OID and
 * header functions to the id counter, buffer sizes and packet check. The id counter is shared by
 * the whole process, so a test that depends on its value sets it first.
 */
#include "session/bvp/bvp_wire.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/base/memory.h"
#include "session/bvp/bvp_encode.h"
#include "session/bvp/bvp_test_util.h"

namespace {

class BvpWire : public ::testing::Test {
protected:
    // Runs before each test, so none depends on another having set up the dictionary.
    void SetUp() override { bvBvpDictInit(); }
};

TEST_F(BvpWire, GetRequestWithoutArgumentsIsFortyThreeBytes)
{
    const BvpOid oid{10, 0, 22};
    BvBvpMessage *m = BvpCreateGetRequestId(0x01020304, &oid, nullptr, 0);
    ASSERT_NE(m, nullptr);
    const Bytes got(m->buffer, m->buffer + m->usedLength);
    // Written from the layout table, byte by byte.
    const Bytes want = {0x01, 0, 0, 0, 43,                   // total length
                        0x02, 0x01, 0x02, 0x02, 0x01, 0x04,  // protocol 2, version 4
                        0x02, 0x01, 0x00, 0x02, 0x01, 0x00,  // encryption, spare
                        'p',  0x02, 0x04, 1, 2, 3, 4,        // PDU, id
                        0x02, 0x01, 0x00, 0x02, 0x01, 0x00,  // fixed fields
                        10,   0,    0,    22,                // OID
                        0x03, 0,    0,    0,    0,           // argument length 0
                        0,    0,    0,    0};                // end
    EXPECT_EQ(got, want);
    EXPECT_EQ(m->argCount, 0u);
    EXPECT_EQ(m->argLengthOffset, 35u);
    EXPECT_EQ(isBvpPacket(m->buffer, m->usedLength), 1);
    EXPECT_EQ(isCompleteBvpPacket(m->buffer, m->usedLength), 1);
    // One byte less than the announced 43 already makes the message incomplete.
    EXPECT_EQ(isCompleteBvpPacket(m->buffer, m->usedLength - 1), 0);
    bvBvpMessageDestruct(m);
}

TEST_F(BvpWire, NumbersAndOidsAreWrittenByteByByte)
{
    uint8_t b[16] = {};
    // Group 258 is 0x0102, whose two bytes differ, so a wrong byte order would show.
    const BvpOid oid{5, 10, 258};
    bvpPutOid(&oid, b);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x05, 0x0A, 0x01, 0x02}));
    uint32_t word;
    memcpy(&word, &oid, 4);
    // Clears the result of bvpPutOid; otherwise its equal bytes would let a ui32ToStr that writes
    // nothing pass.
    memset(b, 0, sizeof(b));
    ui32ToStr(word, b);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x05, 0x0A, 0x01, 0x02}));
    const BvpOid back = bvpFetchOid(b);
    EXPECT_EQ(memcmp(&back, &oid, 4), 0);

    putInt(1, b, 0);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(fetchInt(b, 0), 1);
    // Position 3 is odd on purpose: the primitives must work without alignment. The negative value
    // checks that the sign survives the way through unsigned bytes.
    putInt(-2, b, 3);
    EXPECT_EQ(fetchInt(b, 3), -2);
    // -999 in 16 bits is 65536 - 999 = 64537, or 0xFC19, so FC goes first.
    putShort(-999, b, 1);
    EXPECT_EQ(b[1], 0xFC);
    EXPECT_EQ(b[2], 0x19);
    EXPECT_EQ(fetchShort(b, 1), -999);

    // A long goes as it lies in memory: on this little-endian host 1 is
    // 01 00 ... 00.
    const int64_t one = 1;
    putLong(&one, b, 2);
    EXPECT_EQ(Bytes(b + 2, b + 10), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    int64_t fetched = 0;
    fetchLong(b, 2, &fetched);
    EXPECT_EQ(fetched, 1);

    uint32_t u32 = 0;
    uint16_t u16 = 0;
    const uint8_t src[] = {0xDE, 0xAD, 0xBE, 0xEF};
    strToUi32(src, &u32);
    strToUi16(src, &u16);
    EXPECT_EQ(u32, 0xDEADBEEFu);
    EXPECT_EQ(u16, 0xDEADu);
    ui16ToStr(0x1234, b);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(b[1], 0x34);
    uint32_t pos = 7;
    EXPECT_EQ(ConsumeMessage(&pos, 5), 12u);
}

TEST_F(BvpWire, HeaderWritersAndReaders)
{
    uint8_t b[64] = {};
    uint32_t offset = 0;
    uint32_t id = 77;
    // newId is set here, yet a response must ignore it. Encryption 1 and spare 9 differ from the
    // usual 0, so each can be told apart in the header.
    BVPCreateHeader(b, &offset, 'q', 1, &id, 9, 1);
    EXPECT_EQ(offset, 30u);
    EXPECT_EQ(id, 77u); // responses keep the id they answer
    EXPECT_EQ(be32(Bytes(b, b + 30), 20), 77u);
    EXPECT_EQ(BvpGetProtocolType(b), 2);
    EXPECT_EQ(BvpGetVersion(b), 4);
    EXPECT_EQ(BvpGetEncryptionType(b), 1);
    EXPECT_EQ(b[16], 9);
    // The moving readers start on the value byte itself, 7, 10 or 13, and advance by one.
    uint32_t at = 7;
    EXPECT_EQ(BvpGetProtocolTypeMoveOffset(b, &at), 2);
    EXPECT_EQ(at, 8u);
    at = 10;
    EXPECT_EQ(BvpGetVersionMoveOffset(b, &at), 4);
    at = 13;
    EXPECT_EQ(BvpGetEncryptionTypeMoveOffset(b, &at), 1);
    EXPECT_EQ(at, 14u);

    // Other PDU types carry a zero id.
    offset = 0;
    id = 5;
    // The caller's id is 5 and newId is set, but for an unknown type neither counts and the id
    // bytes are 0.
    BVPCreateHeader(b, &offset, 'x', 0, &id, 0, 1);
    EXPECT_EQ(be32(Bytes(b, b + 30), 20), 0u);

    const BvpOid oid{1, 2, 0x0304};
    // Both entry forms are written at the same place, offset 30. The integer head ends at 36,
    // before its value; the octet-string head ends at 39, behind its 4-byte length.
    offset = 30;
    SetBvpIntegerIdAndOid(b, &oid, &offset);
    EXPECT_EQ(offset, 36u);
    EXPECT_EQ(Bytes(b + 30, b + 36), (Bytes{1, 2, 3, 4, 0x02, 0x04}));
    offset = 30;
    SetBvpOctetStringIdAndOid(b, &oid, &offset, 0x0A0B);
    EXPECT_EQ(offset, 39u);
    EXPECT_EQ(Bytes(b + 30, b + 39), (Bytes{1, 2, 3, 4, 0x03, 0, 0, 0x0A, 0x0B}));
    // 39 is where the arguments would start, so this closes an empty message: 39 + 4 = 43, stored
    // in bytes 1-4.
    uint32_t length = 39;
    SetBvpEofAndLength(b, &length);
    EXPECT_EQ(length, 43u);
    EXPECT_EQ(be32(Bytes(b, b + 43), 1), 43u);
}

TEST_F(BvpWire, CodecCounterNeverHandsOutZero)
{
    bvpSetNextRequestId(1);
    EXPECT_EQ(bvpNextRequestId(), 1u);
    EXPECT_EQ(bvpNextRequestId(), 2u);
    // The highest id is still handed out; only the step after it skips 0.
    bvpSetNextRequestId(0xFFFFFFFFu);
    EXPECT_EQ(bvpNextRequestId(), 0xFFFFFFFFu);
    EXPECT_EQ(bvpNextRequestId(), 1u);

    // A get request with a fresh id takes the next one and writes it.
    bvpSetNextRequestId(41);
    const BvpOid oid{10, 0, 22};
    BvBvpMessage *m = BvpCreateGetRequest(&oid, nullptr, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(be32(Bytes(m->buffer, m->buffer + 43), 20), 41u);
    bvBvpMessageDestruct(m);
    // 42 shows that building the request drew exactly one id.
    EXPECT_EQ(bvpNextRequestId(), 42u);
}

TEST_F(BvpWire, BufferSizeFollowsGroupAndSubTogether)
{
    // Group 1 and sub 4 must both match. The first row has 4 as its index, which must not be taken
    // for the sub; the fourth has sub 4 in another group. Index 0 and 9 give the same large size,
    // so the index plays no part.
    struct Case {
        BvpOid oid;
        uint32_t size;
    } cases[] = {
        {{4, 0, 1}, 16669},  // the firmware image entry
        {{0, 4, 1}, 30720},
        {{9, 4, 1}, 30720},
        {{4, 4, 2}, 16669},
        {{10, 0, 22}, 16669},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bvpBufferSizeForOid(&c.oid), c.size) << int(c.oid.index) << "/" << int(c.oid.sub);
    }
}

TEST_F(BvpWire, IsBvpPacketChecksTheFixedFields)
{
    const Bytes good = handMessage('r', 1, 10, 0, 22, {});
    ASSERT_EQ(isBvpPacket(good.data(), uint32_t(good.size())), 1);
    // Each row changes one byte of a good message, so a failure points to the one check that is
    // missing.
    struct Case {
        const char *what;
        size_t at;
        uint8_t value;
    } cases[] = {
        {"first byte", 0, 0x02}, {"protocol", 7, 3},       {"version", 10, 5},
        {"encryption 2", 13, 2}, {"spare tag", 14, 0x03},  {"PDU s", 17, 's'},
        {"id tag", 18, 0x03},    {"id length", 19, 0x05},
    };
    for (const Case &c : cases) {
        Bytes m = good;
        m[c.at] = c.value;
        EXPECT_EQ(isBvpPacket(m.data(), uint32_t(m.size())), 0) << c.what;
    }
    // Encryption 1 is the highest value accepted, next to the refused 2 above.
    Bytes enc1 = good;
    enc1[13] = 1;
    EXPECT_EQ(isBvpPacket(enc1.data(), uint32_t(enc1.size())), 1);
    // Only the 30 header bytes are needed: 30 passes although the message announces 43, because
    // completeness is left to isCompleteBvpPacket.
    EXPECT_EQ(isBvpPacket(good.data(), 29), 0);
    EXPECT_EQ(isBvpPacket(good.data(), 30), 1);
}

} // namespace
