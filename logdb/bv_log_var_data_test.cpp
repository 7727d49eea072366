/*
 * Checks the size table and the block encoder with hand-filled blocks. A helper encodes into a
 * buffer of marker bytes and returns the block cut to its reported size, and the cases then
 * compare chosen offsets or the whole block. Order 1 must leave numbers as they are and order 0
 * must reverse them, while byte arrays and texts look the same in both. Refusals are checked by
 * calling the encoders directly, because the helper expects success.
 */
#include "logdb/bv_log_var_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "logdb/bv_log.h"

namespace
{

TEST(BvLogVarData, Sizes)
{
    const struct {
        uint32_t kind;
        uint32_t size;
    } cases[] = {{0, 0},   {1, 40},  {2, 76},   {4, 104}, {5, 24},   {14, 12},
                 {17, 4},  {20, 244}, {24, 112}, {25, 88}, {26, 348}, {27, 64},
                 {30, 120}, {31, 72}, {41, 0xFFFFFFFF}, {45, 16}, {46, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(bvLogVarDataNumBytes(c.kind), c.size) << c.kind;
        EXPECT_EQ(bvLogVarDataSize(c.kind), c.size) << c.kind;
    }
    EXPECT_EQ(bvLogVarDataSize(47), BV_LOG_VAR_DATA_NO_SIZE);
    // Every size keeps the sections behind the block 4-byte aligned.
    for (uint32_t k = 0; k <= 46; k++) {
        if (k != 41) {
            EXPECT_EQ(bvLogVarDataSize(k) % 4, 0u) << k;
        }
    }
}

// A kind past the table is refused with its trace; nothing past the table is
// read and the process goes on.
TEST(BvLogVarData, KindAboveTheTableIsRefusedWithATrace)
{
    // The values start right behind the last valid kind and go up to the 32-bit maximum. The trace
    // prints a kind as a signed number, so 0xFFFFFFFF is expected as -1, and the cast below builds
    // the same text.
    const uint32_t kinds[] = {47, 48, 49, 51, 56, 0xFFFF, 0xFFFFFFFF};
    for (uint32_t kind : kinds) {
        TraceCapture trace;
        LevelScope level(logDbLinkSupport_level, ZO_PRINTER_ERROR);
        EXPECT_EQ(bvLogVarDataNumBytes(kind), BV_LOG_VAR_DATA_NO_SIZE) << kind;
        const std::string want = "logVarDataEnum " + std::to_string(static_cast<int>(kind)) +
                                 " is exceeding arraysize 46";
        EXPECT_TRUE(trace.contains(want)) << kind;
    }
    // The last kind of the table still has its size, without a trace.
    TraceCapture trace;
    // The level still lets errors through, so finding no message shows that none was sent and not
    // that it was filtered.
    LevelScope level(logDbLinkSupport_level, ZO_PRINTER_ERROR);
    EXPECT_EQ(bvLogVarDataNumBytes(46), 0u);
    EXPECT_FALSE(trace.contains("exceeding arraysize"));
}

// The source must hold at least a full block of the kind. The default room of 400 exceeds the
// largest block, 348 bytes. EXPECT is used because a fatal ASSERT cannot be used in a function
// that returns a value.
std::vector<uint8_t> encode(int order, uint32_t kind, const std::vector<uint8_t> &src,
                            uint32_t room = 400)
{
    std::vector<uint8_t> dst(room, 0xEE);
    uint32_t out = 0;
    EXPECT_EQ(bvLogVarDataEncode(order, kind, src.data(), dst.data(), room, &out), 1);
    EXPECT_EQ(out, bvLogVarDataSize(kind));
    dst.resize(out);
    return dst;
}

TEST(BvLogVarData, TextFieldsAreCutToCapacityLessOne)
{
    // An FTP line of 80 characters running past the block.
    std::vector<uint8_t> src(12 + 81, 0);
    memcpy(&src[4], "RETR", 5);
    memset(&src[12], 'a', 80);
    std::vector<uint8_t> dst = encode(1, BV_LOG_VAR_DATA_FTP, src);
    EXPECT_STREQ(reinterpret_cast<char *>(&dst[4]), "RETR");
    // The field starts at 12 with capacity 64, so 63 characters are kept and the NUL lands on byte
    // 75, the last of the 76-byte block. The source goes on with more letters there, which shows
    // that the encoder ends the text itself.
    EXPECT_EQ(strlen(reinterpret_cast<char *>(&dst[12])), 63u);
    EXPECT_EQ(dst[75], 0);
}

TEST(BvLogVarData, CountedPartsAreCapped)
{
    // Scan with IPv6 ranges: the count says 12, eight ranges are written.
    std::vector<uint8_t> scan(348, 0);
    bvLogStore32(&scan[20], 12);
    bvLogStore32(&scan[88], 12);
    // Sixteen addresses make eight ranges and fill the block to its end. Adding i makes the first
    // half of each address distinct, so a value taken from the wrong slot would show.
    for (uint32_t i = 0; i < 16; i++) {
        bvLogStore64(&scan[92 + 16 * i], 0x0102030405060708ull + i);
    }
    std::vector<uint8_t> dst = encode(0, BV_LOG_VAR_DATA_SCAN_V6, scan);
    // The word at 20 is an ordinary number that happens to hold 12 as well. Neither it nor the
    // range count at 88 is lowered to 8.
    EXPECT_EQ(bvLogLoad32(&dst[20]), __builtin_bswap32(12));
    EXPECT_EQ(bvLogLoad32(&dst[88]), __builtin_bswap32(12));
    EXPECT_EQ(bvLogLoad64(&dst[92 + 16 * 15]), __builtin_bswap64(0x0102030405060708ull + 15));

    // TPX: a length of 100 becomes 64 with 64 data bytes.
    std::vector<uint8_t> tpx(72, 0);
    bvLogStore32(&tpx[4], 100);
    for (int i = 0; i < 64; i++) {
        tpx[8 + i] = static_cast<uint8_t>(i);
    }
    for (int order : {1, 0}) {
        dst = encode(order, BV_LOG_VAR_DATA_TPX, tpx);
        // In reversed order the length must be capped first and reversed afterwards. Capping the
        // reversed form of 100, which is a very large number, would not give the right bytes.
        EXPECT_EQ(bvLogLoad32(&dst[4]), order == 1 ? 64u : __builtin_bswap32(64));
        EXPECT_EQ(memcmp(&dst[8], &tpx[8], 64), 0);
    }
}

TEST(BvLogVarData, MsrpcSwapsNumbersButNotByteArrays)
{
    std::vector<uint8_t> tcp(24);
    for (size_t i = 0; i < tcp.size(); i++) {
        // Every byte differs from its neighbours, so a swap at a wrong offset or of a wrong width
        // changes the comparison.
        tcp[i] = static_cast<uint8_t>(0x10 + i);
    }
    std::vector<uint8_t> same = encode(1, BV_LOG_VAR_DATA_MSRPC_TCP, tcp);
    EXPECT_EQ(same, tcp);
    std::vector<uint8_t> swapped = encode(0, BV_LOG_VAR_DATA_MSRPC_TCP, tcp);
    // value, the two lengths and call_id reversed; the leading byte, the
    // version/type/flag bytes and drep as they are.
    std::vector<uint8_t> want = tcp;
    std::reverse(want.begin() + 4, want.begin() + 8);
    std::reverse(want.begin() + 16, want.begin() + 18);
    std::reverse(want.begin() + 18, want.begin() + 20);
    std::reverse(want.begin() + 20, want.begin() + 24);
    EXPECT_EQ(swapped, want);

    std::vector<uint8_t> udp(104);
    for (size_t i = 0; i < udp.size(); i++) {
        udp[i] = static_cast<uint8_t>(i);
    }
    swapped = encode(0, BV_LOG_VAR_DATA_MSRPC_UDP, udp);
    want = udp;
    std::reverse(want.begin() + 4, want.begin() + 8);
    // Each of the three groups has its first 4, next 2 and next 2 bytes reversed separately. The
    // eight bytes after them stay in order, as do bytes 0 to 3 and 8 to 15.
    for (int uuid : {16, 32, 48}) {
        std::reverse(want.begin() + uuid, want.begin() + uuid + 4);
        std::reverse(want.begin() + uuid + 4, want.begin() + uuid + 6);
        std::reverse(want.begin() + uuid + 6, want.begin() + uuid + 8);
    }
    for (int word = 64; word <= 100; word += 4) {
        std::reverse(want.begin() + word, want.begin() + word + 4);
    }
    EXPECT_EQ(swapped, want);
}

TEST(BvLogVarData, ArpKeepsHardwareAddressesAndFallsBackToIPv4)
{
    std::vector<uint8_t> arp(64, 0);
    // The zero bytes inside the hardware address matter: a copy that treated it as text would stop
    // at the first one.
    const uint8_t mac[6] = {0, 0x1b, 0, 0, 0x7f, 0};
    memcpy(&arp[12], mac, 6);
    const uint8_t ip[4] = {192, 168, 0, 1};
    memcpy(&arp[18], ip, 4);
    // The IPv4 bytes at 18 and the IPv6 addresses at 32 and 48 are encoded independently. The
    // sender address left at zero must therefore stay zero, with nothing filled in from the IPv4
    // bytes.
    bvLogStore64(&arp[48], 0x20010db800000000ull); // target IPv6 set, sender not
    std::vector<uint8_t> dst = encode(0, BV_LOG_VAR_DATA_ARP_V6, arp);
    EXPECT_EQ(memcmp(&dst[12], mac, 6), 0);
    EXPECT_EQ(memcmp(&dst[18], ip, 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(dst.begin() + 32, dst.begin() + 48),
              std::vector<uint8_t>(16, 0));
    EXPECT_EQ(bvLogLoad64(&dst[48]), __builtin_bswap64(0x20010db800000000ull));
}

TEST(BvLogVarData, TestKindAndRefusals)
{
    // The 40 bytes hold a text up to 32, a 32-bit number, a 16-bit number, a plain byte and a flag
    // byte, so one block covers each step of this encoder.
    std::vector<uint8_t> src(40, 0);
    memcpy(src.data(), "hello", 6);
    bvLogStore32(&src[32], 0x11223344);
    bvLogStore16(&src[36], 0x5566);
    src[38] = 0x77;
    src[39] = 0xFF;
    std::vector<uint8_t> dst = encode(0, BV_LOG_VAR_DATA_TEST, src);
    EXPECT_STREQ(reinterpret_cast<char *>(dst.data()), "hello");
    EXPECT_EQ(bvLogLoad32(&dst[32]), 0x44332211u);
    EXPECT_EQ(bvLogLoad16(&dst[36]), 0x6655);
    EXPECT_EQ(dst[38], 0x77);
    EXPECT_EQ(dst[39], 0x80);

    LevelScope level(logDbLinkSupport_level, ZO_PRINTER_WARN);
    TraceCapture capture;
    uint32_t out = 0;
    std::vector<uint8_t> small(400, 0xEE);
    // One byte less than the block needs is the nearest size that must fail.
    EXPECT_EQ(logVarDataEncode_TEST(1, src.data(), small.data(), 39, &out), -1);
    EXPECT_TRUE(capture.contains(
        "buf (39 bytes) passed into logVarDataEncode_TEST() too small (need 40 bytes)\n"));
    for (uint32_t kind = 2; kind <= 45; kind++) {
        if (kind == 41) {
            continue;
        }
        std::vector<uint8_t> any(400, 0);
        const uint32_t size = bvLogVarDataSize(kind);
        // Each size in this range is at least 4, so subtracting 1 cannot wrap. The same buffer
        // serves all kinds, and a write by any of them to its first byte would stay visible.
        EXPECT_EQ(bvLogVarDataEncode(1, kind, any.data(), small.data(), size - 1, &out), -1) << kind;
        EXPECT_EQ(small[0], 0xEE) << "nothing written for kind " << kind;
    }
    // A room of 400 is ample, so the refusal here comes from the kind and not from the size. The
    // list has the empty kinds 0 and 46, the kind without a size and two past the table.
    for (uint32_t kind : {0u, 41u, 46u, 47u, 1000u}) {
        EXPECT_EQ(bvLogVarDataEncode(1, kind, src.data(), small.data(), 400, &out), -1) << kind;
    }
}

} // namespace
