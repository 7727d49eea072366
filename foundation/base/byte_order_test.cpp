/*
 * Compares the 16-bit and 32-bit swaps with the C library's and checks the 64-bit one by its bytes
 * in memory.
 */
#include "foundation/base/byte_order.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

namespace {

TEST(ByteOrder, SwapsMatchTheLibraryAndTheWireOrder)
{
    EXPECT_EQ(zoHton16(0x1234), htons(0x1234));
    EXPECT_EQ(bvNtoh16(0x1234), ntohs(0x1234));
    EXPECT_EQ(zoHton32(0x11223344), htonl(0x11223344));
    EXPECT_EQ(bvNtoh32(0x11223344), ntohl(0x11223344));
    EXPECT_EQ(zoHton_16to32(0x1234), static_cast<uint32_t>(htons(0x1234)));

    // 64 bits: the most significant byte goes first on the wire.
    uint64_t wire = zoHton64(0x0102030405060708ull);
    uint8_t bytes[8];
    memcpy(bytes, &wire, sizeof(bytes));
    // Holds on hosts of either byte order, since the bytes are read in memory order.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(bytes[i], i + 1);
    }
    EXPECT_EQ(zoNtoh64(wire), 0x0102030405060708ull);
    // A swap applied twice gives the value back.
    EXPECT_EQ(bvHton64(bvNtoh64(42)), 42u);
}

} // namespace
