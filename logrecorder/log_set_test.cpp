/*
 * Checks the set form of stored logs from record bytes to reply text. The fixture builds a record
 * from a LogSpec, decodes it and appends the result to one logs set, which lives as long as the
 * test and owns what append returns. One test compares the type text and the variable data of
 * named kinds, in order, with a table of expected pairs. The other checks that kinds without a
 * type text yield just the 55-value row.
 */
#include "logrecorder/log_set.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "logrecorder/log_db_fixture_test_util.h"
#include "mechs/set/set_text_writer.h"
#include "mechs/set/zo_set.h"

namespace
{

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Flattens a set to name and value pairs in iteration order, so comparing two lists also compares
// the order of the fields. A NULL name or value becomes an empty string, and a NULL iterator gives
// an empty list.
Attrs attrsOf(ZoSet *set)
{
    Attrs out;
    ZoSetIter *it = zoSetIterConstruct(set, nullptr);
    const char *name = nullptr;
    ZoSet *child = nullptr;
    while (it != nullptr && zoSetIterNext(it, &name, &child) == 0) {
        const char *value = zoSetName(child);
        out.emplace_back(name != nullptr ? name : "", value != nullptr ? value : "");
    }
    zoSetIterDestruct(it);
    return out;
}

// One log's set as zoLogDbUtilsAppendLogToSet builds it from a record.
class LogSetTest : public ::testing::Test {
protected:
    void TearDown() override { zoSetDestruct(logs_); }

    // The returned set still belongs to logs_ and must not be destroyed by the caller. The
    // record's bytes stay in records_, but rec is a reference into a vector and holds just until
    // the next append.
    ZoSet *append(const logmgrtest::LogSpec &spec)
    {
        records_.emplace_back(logmgrtest::buildRecord(spec), 8);
        bvlogtest::Aligned &rec = records_.back();
        BvLogDbLog log{};
        EXPECT_EQ(bvLogDecode(rec.data(), rec.length, &log.log), 1);
        log.dayId = 20261214;
        log.recordId = 9;
        log.timeReceived = 1765700000;
        log.comment = "";
        const int before = zoSetNAttrs(logs_, nullptr);
        EXPECT_EQ(zoLogDbUtilsAppendLogToSet(logs_, &log), 0);
        EXPECT_EQ(zoSetNAttrs(logs_, nullptr), before + 1);
        // The new log has no name to look it up by, so the walk runs to the last member, which is
        // where an append puts it.
        ZoSet *last = nullptr;
        ZoSetIter *it = zoSetIterConstruct(logs_, nullptr);
        ZoSet *child = nullptr;
        while (zoSetIterNext(it, nullptr, &child) == 0) {
            last = child;
        }
        zoSetIterDestruct(it);
        return last;
    }

    static logmgrtest::LogSpec kind(uint16_t k, std::vector<uint8_t> block)
    {
        logmgrtest::LogSpec s;
        s.kind = k;
        s.var = std::move(block);
        return s;
    }

    LevelScope quiet_{logDbUtilsLinkSupport_level, 1};
    ZoSet *logs_ = zoSetConstruct(nullptr, 0);
    std::vector<bvlogtest::Aligned> records_;
};

TEST_F(LogSetTest, KindsShowTheirFieldsInTableOrder)
{
    using B = bvlogtest::Bytes;
    // A tpx block is a 4-byte word, a 4-byte length and 64 data bytes, 72 in total. Length 3 makes
    // the three bytes 0a bc ff come out as "0ABCFF", without the zero fill behind them.
    std::vector<uint8_t> tpx = B().u32(0).u32(3).raw({0x0a, 0xbc, 0xff}).b;
    tpx.resize(72, 0);
    // Length 65 is one more than the 64 data bytes of the block: the type text is still expected,
    // but no data field.
    std::vector<uint8_t> longTpx = B().u32(0).u32(65).b;
    longTpx.resize(72, 0);
    B bw;
    bw.u32(0);
    logmgrtest::put(bw, logmgrtest::textField("gold", 32));
    bw.u32(10).u32(20).u32(30);
    B http;
    http.u32(0);
    logmgrtest::put(http, std::vector<uint8_t>(128, 'h')); // no NUL in its 128 bytes
    B telnet;
    telnet.u32(0);
    logmgrtest::put(telnet, std::vector<uint8_t>(64, 0)); // empty
    const struct {
        const char *name;
        logmgrtest::LogSpec spec;
        const char *type;
        Attrs attrs;
    } cases[] = {
        {"icmp", kind(14, B().u32(0).u8(8).u8(0).u16(0xF7FF).u16(12).u16(1).b), "ICMP_",
         {{"header_type", "8"}, {"header_code", "0"}, {"header_checksum", "0xf7ff"}, {"n_id", "12"}, {"n_seq", "1"}}},
        {"arp",
         kind(15, B().u32(0).u16(1).u16(0x800).u8(6).u8(4).u16(2).raw({0, 0x1b, 0x21, 0, 0, 0xff})
                      .raw({192, 168, 1, 10}).raw({0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f}).raw({10, 0, 0, 1}).b),
         "ARP_",
         {{"hw_type", "1"}, {"prot_type", "2048"}, {"hw_length", "6"}, {"prot_length", "4"}, {"opcode", "2"},
          {"sender_hw", "00:1b:21:00:00:ff"}, {"sender_ip", "192.168.1.10"}, {"target_hw", "aa:bb:cc:dd:ee:0f"},
          {"target_ip", "10.0.0.1"}}},
        {"tpx", kind(31, tpx), "TPX_", {{"data", "0ABCFF"}}},
        {"tpx beyond 64 bytes", kind(31, longTpx), "TPX_", {}},
        {"msrpc tcp big endian",
         kind(5, B().u32(0).u32(77).u8(5).u8(1).u8(11).u8(3).raw({0, 0, 0, 0}).u16(72).u16(0).u32(9).b),
         "MSRPC_TCP_",
         {{"trans_type", "TCP"}, {"value", "77"}, {"rpc_ver", "5"}, {"rpc_ver_minor", "1"}, {"ptype", "11"},
          {"flags", "3"}, {"drep", "Big Endian"}, {"frag_len", "72"}, {"auth_len", "0"}, {"call_id", "9"}}},
        {"bwmon", kind(32, bw.b), "BWMON_", {{"bwclass", "gold"}, {"pps", "10"}, {"kbps", "20"}, {"n_sessions", "30"}}},
        {"ape", kind(39, B().u32(1).u32(2).u32(3).b), "APE_", {{"version", "1"}, {"s2c", "3"}, {"c2s", "2"}}},
        {"attalarm", kind(45, B().u32(static_cast<uint32_t>(-5)).u32(1).u32(300).u32(0x7FFFFFFF).b), "ATTALARM_",
         {{"threshold", "-5"}, {"thresholdType", "1"}, {"rate", "300"}, {"dupCount", "2147483647"}}},
        {"text without its NUL", kind(7, http.b), "HTTP_", {{"text", "unknown"}}},
        {"empty text", kind(11, telnet.b), "TELNET_", {{"line", ""}}},
        {"portmapper", kind(6, [] {
             // The twelve words hold their own position, 1 to 12, so two swapped fields would show
             // up as swapped numbers.
             B b;
             b.u32(0);
             for (uint32_t i = 1; i <= 12; i++) {
                 b.u32(i);
             }
             return b.b;
         }()),
         "PORTMAPPER_",
         {{"header_xid", "1"}, {"header_direction", "2"}, {"request_rpc_version", "3"}, {"request_program", "4"},
          {"request_version", "5"}, {"request_procedure", "6"}, {"reply", "7"}, {"accept", "8"},
          {"map_program", "9"}, {"map_version", "10"}, {"map_protocol", "11"}, {"map_port", "12"}}},
        {"ftp backslashes", kind(2, logmgrtest::ftpBlock("A\\\\B\\", "end\\\\")), "FTP_",
         {{"state", "A\\\\B"}, {"line", "end"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ZoSet *log = append(c.spec);
        ASSERT_NE(log, nullptr);
        const char *type = zoSetGetName(log, "variableDataType");
        EXPECT_STREQ(type, c.type);
        EXPECT_EQ(attrsOf(zoSetGet(log, "variableData")), c.attrs);
        // Whatever the record holds, the reply can be written as set text.
        char *text = nullptr;
        EXPECT_EQ(zoSetToStr(log, &text), 0);
        bvFree(text);
    }
}

TEST_F(LogSetTest, KindsWithoutTypeTextCarryOnlyTheRow)
{
    for (uint16_t k : {0, 1, 17, 22, 24, 26, 27, 28, 30, 34, 37, 42, 43, 46}) {
        SCOPED_TRACE(k);
        logmgrtest::LogSpec s;
        s.kind = k;
        // Kinds 0 and 46 are built without a variable block; the others get a zeroed one of the
        // size their kind calls for.
        if (k != 0 && k != 46) {
            s.var.assign(bvLogVarDataSize(k), 0);
        }
        ZoSet *log = append(s);
        ASSERT_NE(log, nullptr);
        // One member means the row alone: neither "variableDataType" nor "variableData" may be
        // there, not even as an empty set.
        EXPECT_EQ(zoSetNAttrs(log, nullptr), 1);
        EXPECT_EQ(zoSetNAttrs(zoSetGet(log, "fixedData"), nullptr), 55);
        EXPECT_EQ(zoLogDbUtilsVarDataTypeText(k), nullptr);
    }
}

} // namespace
