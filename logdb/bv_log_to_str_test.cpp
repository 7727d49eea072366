/*
 * Checks the text dump of a log record by decoding prepared record bytes into a BvLog, calling
 * bvLogToStr and comparing the result with literal lines. Decoding is guarded by ASSERT, since a
 * dump of a log that was not decoded would say nothing about the formatting. One case then changes
 * the decoded log in memory to reach extreme lengths, and another lets the decoder itself send the
 * dump to the trace log. The text lives in a per-thread buffer, so a case copies it or finishes
 * with it before it dumps again.
 */
#include "logdb/bv_log_to_str.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "logdb/bv_log_bytes_test_util.h"

namespace
{

using namespace bvlogtest;

// The whole text is compared, so a changed label, dot count, line order or number format fails
// here. Policy Id 1114119 is 17 * 65536 + 7, and the 17 also appears on the rulePolicyIdHighBits
// line. An empty text such as App keeps its label, while an IPv6 address that is not set gets no
// line.
TEST(BvLogToStr, GoldenText)
{
    Aligned rec(goldenRecord(false));
    BvLog log{};
    ASSERT_EQ(bvLogDecode(rec.data(), rec.length, &log), 1);
    EXPECT_EQ(std::string(bvLogToStr(&log)),
              "=== Log ===\n"
              "Time Generated (UTC)..: Sun Sep 13 12:26:40 2020\n"
              "Device Domain/Record .: id[3-v196615]/id[7]\n"
              "Policy Id : 1114119\n"
              "Source Addr:Port......: 255.0.0.0:1234\n"
              "Dest Addr:Port........: 10.1.2.3:443\n"
              "NAT Source Addr:Port..: 255.0.0.0:1000\n"
              "NAT Dest Addr:Port....: 192.168.0.1:2000\n"
              "Packet Data (length/numPackets/triggerPacket).: 3/1/0\n"
              "Action................: actionEnum[4]\n"
              "Protocol..............: protocolEnum[6]\n"
              "rulePolicyIdHighBits..: rulePolicyIdHighBits[17]\n"
              "Severity..............: severityEnum[11]\n"
              "appli_ServiceEnum.....: appli_ServiceEnum[5]\n"
              "Categoty..............: categoryEnum[2]\n"
              "Subcategory...........: subCategoryEnum[4660]\n"
              "Rule's Policy.........: domain[5-v9]/record[258]\n"
              "DeviceFamilyEnum..............: deviceFamilyEnum[2]\n"
              "Rulebase Name:Number..: rulebaseEnum[2]:42\n"
              "Elapsed Secs..........: 100\n"
              "Bytes In/Out/Total....: 200/300/400\n"
              "Packets In/Out/Total..: 500/600/700\n"
              "User..................: alice\n"
              "App...................: \n"
              "URI...................: /x\n"
              "Source Zone...........: trust\n"
              "Destination Zone......: untrust\n"
              "Source Interface......: eth0\n"
              "Destination Interface.: eth1\n"
              "Misc..................: m\n"
              "IPv6 srcAddr...........: 2001:db8:0:0:0:0:0:1\n"
              "IPv6 natSrcAddr...........: fe80:0:0:0:0:0:0:abcd\n"
              "Is Alert..............: yes\n"
              "Repeat Count..........: 3\n"
              "Var Data Enum.........: varDataEnum[5]\n"
              "Var Data Len..........: 24\n");
}

TEST(BvLogToStr, AbsentSectionsAndNoPolicyLine)
{
    Bytes r;
    // The address 0x0A010203 has its first octet in the top byte, so it must print as 10.1.2.3.
    r.u32(0).u32(5u << 18).u32(0x10000000).u32(0x0A010203).u32(0).u16(0).u16(0).u32(0);
    r.u16(0).u16(0).u16(0).u16(0).u16(0).u8(0).u8(0).u32(0);
    for (int i = 0; i < 8; i++) {
        r.u8(1).u8(0);
    }
    Aligned rec(r.b);
    BvLog log{};
    ASSERT_EQ(bvLogDecode(rec.data(), rec.length, &log), 1);
    const std::string text = bvLogToStr(&log);
    EXPECT_NE(text.find("Time Generated (UTC)..: Thu Jan  1 00:00:00 1970\n"), std::string::npos);
    EXPECT_NE(text.find("Source Addr:Port......: 10.1.2.3:0\n"), std::string::npos);
    // The search text has a space before Id, so the rulePolicyIdHighBits line cannot match it by
    // accident.
    EXPECT_EQ(text.find("Policy Id"), std::string::npos);
    EXPECT_EQ(text.find("IPv6"), std::string::npos);
    // An absent section still prints a line with a placeholder. For packet data the label is also
    // a different, shorter one than in the golden text, without the list of three numbers.
    for (const char *line : {"NAT Source Addr:Port..: <not set>\n", "NAT Dest Addr:Port....: <not set>\n",
                             "Packet Data...........: <not set>\n", "Elapsed Secs..........: <not set>\n",
                             "Bytes In/Out/Total....: <not set>\n",
                             "Packets In/Out/Total..: <not set>\n", "Is Alert..............: no\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST(BvLogToStr, DatesMatchTheCLibrary)
{
    // The times cover the epoch, a leap day (951782400 is 29 February 2000), both sides of the
    // signed 32-bit limit and the largest 32-bit value, which falls in 2106. A conversion through
    // a signed 32-bit type would turn the last two into dates before 1970.
    for (uint32_t t : {0u, 1u, 951782400u, 1600000000u, 2147483647u, 2147483648u, 0xFFFFFFFFu}) {
        const time_t when = t;
        struct tm tm;
        char want[32];
        ASSERT_NE(gmtime_r(&when, &tm), nullptr);
        ASSERT_NE(asctime_r(&tm, want), nullptr);
        // asctime_r writes 24 characters, a newline and a NUL, so index 24 is the newline.
        want[24] = 0; // drop the newline
        char got[32];
        bvLogTimeText(t, got, sizeof got);
        EXPECT_STREQ(got, want) << t;
    }
}

TEST(BvLogToStr, LongMiscIsLeftOutAndLongTextIsCutOnce)
{
    Aligned rec(goldenRecord(false));
    BvLog log{};
    ASSERT_EQ(bvLogDecode(rec.data(), rec.length, &log), 1);
    std::string misc(300, 'm');
    log.miscStr = misc.c_str();
    EXPECT_EQ(std::string(bvLogToStr(&log)).find("Misc"), std::string::npos);
    // At 255 characters the misc text is printed in full, whereas the 300 characters above made
    // its line vanish rather than be cut.
    misc.resize(255);
    EXPECT_NE(std::string(bvLogToStr(&log)).find("Misc..................: " + misc + "\n"),
              std::string::npos);

    // Strings of a record filled in memory (not decoded) may be longer than
    // a wire record allows; every line is cut at 511 characters.
    const std::string big(600, 'x');
    for (unsigned i = 0; i < 7; i++) {
        *bvLogStringSlot(&log, i) = big.c_str();
    }
    BvLogIPv6 v6;
    memset(v6.bytes, 0xFF, sizeof v6.bytes);
    // All four addresses share one value, and its all-ones groups give the longest hexadecimal
    // form. Together with the seven long texts, which alone fill 7 * 511 = 3577 characters, this
    // pushes the dump past its buffer.
    log.srcAddrv6 = log.dstAddrv6 = log.natSrcAddrv6 = log.natDstAddrv6 = &v6;
    memset(log.acctingData->bytes, 0xFF, BV_LOG_ACCT_LEN);
    memset(log.natData->bytes, 0xFE, BV_LOG_NAT_LEN);
    // Standard output is captured around this one call, so the comparison below also proves that
    // the truncation message appears once and not again for later lines that no longer fit.
    testing::internal::CaptureStdout();
    const char *text = bvLogToStr(&log);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strlen(text), BV_LOG_TO_STR_SIZE - 1);
    EXPECT_EQ(printed, "bvStrlcat() truncated output\n");
    // The label takes 24 of the 511 characters, which leaves 487 for the text. The cut also
    // removes the newline, so the App label follows directly on the same line.
    EXPECT_NE(std::string(text).find("User..................: " + big.substr(0, 511 - 24) + "App"),
              std::string::npos);
}

TEST(BvLogToStr, EachThreadHasItsOwnBuffer)
{
    Aligned rec(goldenRecord(false));
    BvLog log{};
    ASSERT_EQ(bvLogDecode(rec.data(), rec.length, &log), 1);
    const char *mine = bvLogToStr(&log);
    const char *theirs = nullptr;
    // The thread is joined before the pointers are compared. Its buffer may be gone by then, so
    // only the address is used and the text behind it is not read.
    std::thread([&] { theirs = bvLogToStr(&log); }).join();
    EXPECT_NE(mine, theirs);
}

TEST(BvLogToStr, DecoderDumpsAtDebugLevel)
{
    Aligned rec(goldenRecord(false));
    // The level must be raised before the decode, because the dump is produced inside bvLogDecode
    // and no call to bvLogToStr is made here.
    LevelScope level(logDbLinkSupport_level, ZO_PRINTER_DEBUG);
    TraceCapture capture;
    BvLog log{};
    ASSERT_EQ(bvLogDecode(rec.data(), rec.length, &log), 1);
    ASSERT_EQ(capture.lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(capture.lines[0].text.rfind("AAAA log is === Log ===\n", 0), 0u);
    EXPECT_NE(capture.lines[0].text.find("Var Data Len..........: 24\n!\n"), std::string::npos);
}

} // namespace
