/*
 * Pins the exact text of the memory dump functions through three outlets: a caller's buffer, trace
 * lines gathered by a TraceCapture, and stdout caught by gtest. The fixture holds the capture and
 * puts back the sys level word, which the trace tests change to let lines through or hold them
 * back. The expected hex dump lines rest on one column arithmetic, in which a 32-byte line starts
 * its text column at character 86.
 */
#include "foundation/base/memory_dump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"

namespace {

// Gives n consecutive byte values from first; the cast wraps them modulo 256, so 17 bytes from
// 0xf0 end in 0x00.
std::vector<uint8_t> sequence(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = static_cast<uint8_t>(first + i);
    }
    return v;
}

// Keeps the sys level word as it was.
class DumpTest : public ::testing::Test {
protected:
    // The level word is a process-wide global, so a level left behind would change which lines
    // later tests capture.
    void TearDown() override
    {
        sysLinkSupport_level = saved;
    }
    uint32_t saved = sysLinkSupport_level.load();
    TraceCapture capture;
};

TEST_F(DumpTest, FmtHexLineLayout)
{
    std::vector<uint8_t> data = sequence(32, 0x3e);
    char buf[200];
    // The returned end is where the hex part stops, not the end of the string: 10 characters of
    // offset and 8 groups of 9 make 82. Four spaces and 32 text characters follow.
    char *end = zoFmtHex(0x10, buf, sizeof(buf), data.data(), data.size(), 32);
    const std::string expected = "00000010:  3e3f4041 42434445 46474849 4a4b4c4d 4e4f5051 "
                                 "52535455 56575859 5a5b5c5d    >?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]";
    EXPECT_EQ(std::string(buf), expected);
    EXPECT_EQ(end - buf, 82);

    // A short line keeps the text column in place; unprintable bytes are dots.
    const uint8_t few[] = {0x00, 'a', 0x7f, 0xff, 'z'};
    end = zoFmtHex(0xabcdef12, buf, sizeof(buf), few, sizeof(few), 32);
    EXPECT_EQ(std::string(buf), "abcdef12:  00617fff 7a" + std::string(86 - 22, ' ') + ".a..z");
    EXPECT_EQ(end - buf, 22);

    // 16 bytes per line: the column moves to 10 + 32 + 4 + 4.
    end = zoFmtHex(0, buf, sizeof(buf), data.data(), 16, 16);
    EXPECT_EQ(std::string(buf), "00000000:  3e3f4041 42434445 46474849 4a4b4c4d    "
                                ">?@ABCDEFGHIJKLM");
    EXPECT_TRUE(capture.lines.empty());
}

TEST_F(DumpTest, FmtHexOverflowLeavesOffsetAndSpaces)
{
    std::vector<uint8_t> data = sequence(32);
    // A full line of 32 takes 118 characters and the terminator, so 100 bytes are too few.
    char buf[100];
    char *end = zoFmtHex(7, buf, sizeof(buf), data.data(), data.size(), 32);
    // On overflow the returned pointer is one past the buffer, which still holds a terminated
    // string: 10 offset characters, 89 spaces and the terminator fill the 100 bytes.
    EXPECT_EQ(end, buf + sizeof(buf));
    EXPECT_EQ(std::string(buf), "00000007: " + std::string(89, ' '));
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text, "hexdump buffer overflow\n");
    EXPECT_EQ(capture.lines[0].level, ZO_PRINTER_ERROR);

    // The smallest buffer that holds a full line of 32.
    char exact[119];
    end = zoFmtHex(7, exact, sizeof(exact), data.data(), data.size(), 32);
    EXPECT_EQ(end, exact + 82);
    EXPECT_EQ(strlen(exact), 118u);

    testing::internal::CaptureStdout();
    end = zoFormatHex(7, buf, sizeof(buf), data.data(), data.size(), 32);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hexdump buffer overflow\n");
    EXPECT_EQ(capture.lines.size(), 1u) << "zoFormatHex reports on stdout";
}

TEST_F(DumpTest, NoticeHexStepsOffsetsByLines)
{
    sysLinkSupport_level = ZO_PRINTER_NOTICE;
    // 70 bytes split into 32, 32 and 6, which with the heading makes four trace lines. The first
    // byte is 0x41, so the next two dump lines begin with 0x61 and 0x81.
    std::vector<uint8_t> data = sequence(70, 'A');
    zoNoticeHex("frame", 0x100, data.data(), data.size());
    ASSERT_EQ(capture.lines.size(), 4u);
    EXPECT_EQ(capture.lines[0].text, "HEX frame: 70 bytes\n");
    EXPECT_EQ(capture.lines[1].text.substr(0, 19), "00000100:  41424344");
    EXPECT_EQ(capture.lines[2].text.substr(0, 19), "00000120:  61626364");
    EXPECT_EQ(capture.lines[3].text, "00000140:  81828384 8586" + std::string(86 - 24, ' ') +
                                         "......\n");
    for (const CapturedTraceLine &l : capture.lines) {
        EXPECT_EQ(l.level, ZO_PRINTER_NOTICE);
    }

    capture.clear();
    // The word is now 0, below the notice level of 1, so even the heading is suppressed.
    sysLinkSupport_level = ZO_PRINTER_FATAL;
    zoNoticeHex("frame", 0, data.data(), data.size());
    EXPECT_TRUE(capture.lines.empty());
}

TEST_F(DumpTest, DebugHexLinesBetweenRules)
{
    const std::string rule = " + + + + + + + + + + + + + + + + + + + + + + + +\n";
    sysLinkSupport_level = ZO_PRINTER_DEBUG;
    std::vector<uint8_t> data = sequence(17, 0xf0);

    struct Case {
        size_t length;
        std::vector<std::string> lines;
    };
    // The lengths stand around the 16-byte line: exactly 16 gives no extra blank line, 0 gives one
    // empty line between the rules, and 17 carries a single byte over.
    const Case cases[] = {
        {16,
         {"key: len = 16\n", rule,
          " f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff\n", rule}},
        {0, {"key: len = 0\n", rule, "\n", rule}},
        {17,
         {"key: len = 17\n", rule,
          " f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff\n", " 00\n", rule}},
    };
    for (const Case &c : cases) {
        capture.clear();
        zoDebugHex("key", data.data(), c.length);
        EXPECT_EQ(capture.texts(), c.lines) << c.length;
    }

    capture.clear();
    sysLinkSupport_level = ZO_PRINTER_WARN;
    zoDebugHex("key", data.data(), 16);
    EXPECT_TRUE(capture.lines.empty());
}

TEST_F(DumpTest, StdoutDumpsAndTheirStringForms)
{
    std::vector<uint8_t> data = sequence(33, 0xa0);
    const std::string hex = "key (33 bytes) = \n"
                            "A0A1A2A3 A4A5A6A7 A8A9AAAB ACADAEAF B0B1B2B3 B4B5B6B7 B8B9BABB "
                            "BCBDBEBF \nC0\n";
    testing::internal::CaptureStdout();
    printMemHex("key", data.data(), data.size());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), hex);

    // The binary form breaks after five bytes, so the sixth starts a new line.
    const uint8_t bits[] = {0x80, 0x01, 0xff, 0x00, 0x5a, 0x3c};
    const std::string bin = "b (6 bytes) = \n"
                            "10000000 00000001 11111111 00000000 01011010 \n00111100 \n";
    testing::internal::CaptureStdout();
    printMemBin("b", bits, sizeof(bits));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), bin);

    testing::internal::CaptureStdout();
    printMemHexDump(0x20, data.data(), data.size());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "     00000020:  a0a1a2a3 a4a5a6a7 a8a9aaab acadaeaf b0b1b2b3 b4b5b6b7 b8b9babb "
              "bcbdbebf    " +
                  std::string(32, '.') + "\n     00000040:  c0" + std::string(86 - 13, ' ') +
                  ".\n");

    const char *s = zoPrintMemFormat(1, "key", data.data(), data.size());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), hex);
    s = zoPrintMemFormat(0, "b", bits, sizeof(bits));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), bin);

    EXPECT_TRUE(capture.lines.empty());
    // An unknown format returns the pointer of the previous call with its text untouched; the
    // trace line is the only sign of the refusal.
    EXPECT_EQ(zoPrintMemFormat(2, "x", bits, sizeof(bits)), s);
    EXPECT_EQ(std::string(s), bin);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text, "Unknown format type: 2\n");
    EXPECT_EQ(capture.lines[0].level, ZO_PRINTER_WARN);

    // The buffer is sized from the caption and the length, for any length.
    for (size_t n : {0u, 1u, 5u, 31u, 32u, 1000u, 4099u}) {
        // The lengths take in zero, where the vector may hand over a null pointer, and 31 and 32
        // around a full hex line; at 1000 and 4099 the values wrap past 255.
        std::vector<uint8_t> big = sequence(n);
        std::string caption(40, 'c');
        testing::internal::CaptureStdout();
        printMemBin(caption.c_str(), big.data(), n);
        std::string expectBin = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string(zoPrintMemFormat(0, caption.c_str(), big.data(), n)), expectBin);
        testing::internal::CaptureStdout();
        printMemHex(caption.c_str(), big.data(), n);
        std::string expectHex = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string(zoPrintMemFormat(1, caption.c_str(), big.data(), n)), expectHex);
    }
}

} // namespace
