/*
 * Checks both hexadecimal conversions at their exact size limits, on malformed text and on null
 * arguments, then sends every byte value through both. Failures are judged by the return value, by
 * the traced message where several causes share -1, and by sentinels that show which outputs were
 * left alone.
 */
#include "net/crypto/bv_hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/trace_capture.h"

namespace {

class HexTest : public testing::Test {
protected:
    // Built anew for each test with the fixture, so messages do not carry over from one test to
    // the next.
    TraceCapture trace;
};

TEST_F(HexTest, BufferToTextUpperCaseAndSizeBound)
{
    const uint8_t data[] = {0x00, 0xAB, 0x7F};
    char out[8];
    // The fill makes a write by the refused call visible in out[0].
    memset(out, '#', sizeof(out));
    // Three bytes need 2 * 3 + 1 = 7 characters, so 6 is one short and 7 below is the exact fit.
    EXPECT_EQ(bvBuf2HexStr(data, 3, out, 6), -1);
    EXPECT_TRUE(trace.contains("buffer size too small\n"));
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(bvBuf2HexStr(data, 3, out, 7), 0);
    EXPECT_STREQ(out, "00AB7F");

    // With no bytes to convert the data pointer is not read; the single character of room takes
    // the NUL.
    EXPECT_EQ(bvBuf2HexStr(nullptr, 0, out, 1), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(bvBuf2HexStr(data, 3, nullptr, 100), -1);
    // A length whose doubled size wraps round in 32 bits is still refused.
    EXPECT_EQ(bvBuf2HexStr(data, 0x80000000u, out, 1), -1);
}

TEST_F(HexTest, TextToBuffer)
{
    struct Case {
        const char *text;
        uint32_t outSize;
        int result;
        std::vector<uint8_t> bytes;  // expected, when result is 0
        const char *trace;           // expected, when result is -1
    };
    const Case cases[] = {
        {"00ab7F", 3, 0, {0x00, 0xAB, 0x7F}, nullptr},
        {"", 0, 0, {}, nullptr},
        {"0123456789abcdefABCDEF", 11, 0,
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}, nullptr},
        {"0G", 4, -1, {}, "invalid character in string\n"},
        {"abc", 4, -1, {}, "buffer too small\n"},
        {"ABCD", 1, -1, {}, "buffer too small\n"},
        {"g0", 4, -1, {}, "invalid character in string\n"},
        {" 1", 4, -1, {}, "invalid character in string\n"},
    };
    for (const Case &c : cases) {
        // Without this a message left by an earlier case could satisfy the trace check of a later
        // one.
        trace.clear();
        uint8_t out[16];
        // A value that no case produces as a count, so a failing call that wrote to count would
        // show.
        uint32_t count = 0xDEAD;
        EXPECT_EQ(bvHexStr2Buf(c.text, out, c.outSize, &count), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(count, c.bytes.size()) << c.text;
            EXPECT_EQ(std::vector<uint8_t>(out, out + count), c.bytes) << c.text;
        } else {
            EXPECT_EQ(count, 0xDEADu) << c.text;
            EXPECT_TRUE(trace.contains(c.trace)) << c.text;
        }
    }
}

TEST_F(HexTest, PairsBeforeABadCharacterAreStored)
{
    uint8_t out[4] = {0, 0, 0, 0};
    uint32_t count = 7;
    // Two pairs are converted before "zz" stops the loop: their bytes stay, the third byte keeps
    // its zero and count keeps its 7.
    EXPECT_EQ(bvHexStr2Buf("A1B2zz", out, 4, &count), -1);
    EXPECT_EQ(out[0], 0xA1);
    EXPECT_EQ(out[1], 0xB2);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(count, 7u);
}

TEST_F(HexTest, NullArgumentsRefused)
{
    uint8_t out[4];
    uint32_t count = 0;
    EXPECT_EQ(bvHexStr2Buf(nullptr, out, 4, &count), -1);
    EXPECT_TRUE(trace.contains("string and buffer must be specified\n"));
    EXPECT_EQ(bvHexStr2Buf("00", nullptr, 4, &count), -1);
    EXPECT_EQ(bvHexStr2Buf("00", out, 4, nullptr), -1);
}

TEST_F(HexTest, RoundTrip)
{
    std::vector<uint8_t> data(256);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i);
    }
    // 256 bytes give 512 digits plus the NUL, which the size passed below has to include.
    std::string text(2 * data.size() + 1, '\0');
    ASSERT_EQ(bvBuf2HexStr(data.data(), uint32_t(data.size()), text.data(), uint32_t(text.size())), 0);
    std::vector<uint8_t> back(data.size());
    uint32_t count = 0;
    ASSERT_EQ(bvHexStr2Buf(text.c_str(), back.data(), uint32_t(back.size()), &count), 0);
    EXPECT_EQ(count, data.size());
    EXPECT_EQ(back, data);
}

}  // namespace
