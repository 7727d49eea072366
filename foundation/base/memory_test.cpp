/*
 * Checks the base library's memory helpers against fixed values, against the C library's memcmp
 * and against a small in-memory process listing. The tests share no state, so their order does not
 * matter; the one that looks at trace output holds its own TraceCapture.
 */
#include "foundation/base/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "foundation/base/trace_capture.h"

namespace {

TEST(Memory, MemcmpComparesBytesUnsignedAndReturnsTheSign)
{
    const uint8_t high[] = {0x80};
    const uint8_t low[] = {0x01};
    EXPECT_EQ(bvMemcmp(high, low, 1), 1);
    EXPECT_EQ(bvMemcmp(low, high, 1), -1);
    EXPECT_EQ(bvMemcmp(high, high, 1), 0);
    EXPECT_EQ(bvMemcmp(high, low, 0), 0);

    // The library's memcmp gives the reference sign.
    std::mt19937 rng(5);
    for (int i = 0; i < 1000; i++) {
        uint8_t a[8], b[8];
        for (int k = 0; k < 8; k++) {
            // Only 0x7F, 0x80 and 0x81 occur: they straddle the sign bit, so a signed comparison
            // would fail, and with three values equal prefixes are frequent.
            a[k] = static_cast<uint8_t>(rng() % 3 + 0x7F);
            b[k] = static_cast<uint8_t>(rng() % 3 + 0x7F);
        }
        size_t n = rng() % 9;
        int ref = memcmp(a, b, n);
        // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 first.
        EXPECT_EQ(bvMemcmp(a, b, n), (ref > 0) - (ref < 0));
    }

    uint8_t buf[4] = {};
    // Only the low byte of the value is stored: 0x1AB fills with 0xAB.
    EXPECT_EQ(bvMemset(buf, 0x1AB, sizeof(buf)), buf);
    EXPECT_EQ(buf[3], 0xAB);
    EXPECT_EQ(zoMemset(buf, 0x101, 2), buf);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[2], 0xAB);
}

TEST(Memory, StatusAndFormatNames)
{
    EXPECT_STREQ(bvMemoryStatusToStr(0), "BV_MEMORY_STATUS_NO_ERRORS");
    EXPECT_STREQ(bvMemoryStatusToStr(5), "BV_MEMORY_MUTEX_DESTRUCT_FAILED");
    EXPECT_EQ(bvMemoryStartup(), 0);
    EXPECT_EQ(bvMemoryShutdown(), 0);

    TraceCapture capture;
    EXPECT_STREQ(bvMemToStr(BV_MEMORY_STR_FORMAT_HEX_PLAIN, "ignored", 3),
                 "BV_MEMORY_STR_FORMAT_HEX_PLAIN not yet implemented");
    EXPECT_STREQ(bvMemToStr(0), "BV_MEMORY_STR_FORMAT_BIN_PLAIN not yet implemented");
    EXPECT_TRUE(capture.lines.empty());
    EXPECT_STREQ(bvMemToStr(4), "Unknown bvMemoryToStrFormat");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text, "Unknown bvMemoryToStrFormat (4)\n");
}

TEST(Memory, DefragmentCountsResidentSizes)
{
    // A line of 79 characters and more is read in pieces: only its first
    // piece counts. The monitor daemons count once.
    std::string longLine = "   300 /usr/bin/long " + std::string(100, 'x') + " 777\n";
    std::string text = "  1000 /sbin/init\n"
                       "    20 .devSvrManager\n"
                       "    20 .devSvrManager\n"
                       "     5 .devSvrManager -x\n"
                       "    40 .guiSvrStatusMonitor\n"
                       "    40 .guiSvrStatusMonitor\n" +
                       longLine + "no digits here\n" + "     1 last line without newline";
    FILE *f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    // The repeated plain lines add 20 and 40 once, while the one with -x still adds its 5; 777
    // falls in a later piece. The sum is 1366.
    EXPECT_EQ(bvMemDefragmentUsedKiB(f), 1000u + 20 + 5 + 40 + 300 + 1);
    fclose(f);
}

TEST(Memory, AddressWrappers)
{
    uint32_t a = zoInetAddrV4("10.1.2.3");
    // Reading the bytes in memory order checks for network order whatever the host's endianness.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&a);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(bytes[3], 3);
    EXPECT_STREQ(zoInetNtoaV4(a), "10.1.2.3");
    EXPECT_EQ(zoInetAddrV4("not an address"), 0xFFFFFFFFu);
}

} // namespace
