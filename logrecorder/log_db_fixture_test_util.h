// Test support, never linked into the server: binary log records laid out
// field by field from a plain description (independently of the codec), and
// log directories written with the day writer from such records and from
// the record generator. Used by the log manager's tests, its fuzz target
// and its benchmark.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "logdb/bv_log.h"
#include "logdb/bv_log_bytes_test_util.h"
#include "logdb/bv_log_db_append.h"
#include "logdb/bv_log_gen_test_util.h"

namespace logmgrtest
{

// Chooses the packet tail that buildRecord puts after the strings. None appends nothing and leaves
// bit 12 of the flags word clear; the other two set it.
enum class Packet { None, Inline, Reference };

// One record, field by field.
struct LogSpec {
    uint32_t timeGenerated = 1765700000;
    uint32_t domainId = 5;
    // Shares one word with domainId and keeps its low 18 bits there: 5 and 0x10005 become (5 <<
    // 18) | 0x10005 = 0x150005.
    uint32_t domainVer2 = 0x10005;
    uint32_t category = 2;
    uint32_t subCategory = 77;
    uint32_t src = 0x0A000001;
    uint32_t dst = 0xC0A80102;
    uint16_t srcPort = 1234;
    uint16_t dstPort = 80;
    uint32_t ruleDomainId = 3;
    uint32_t ruleDomainVer = 0x2ABCD;
    uint16_t deviceRecordId = 7;
    uint16_t rulePolicyId = 0x1111;
    uint16_t ruleNumber = 42;
    uint16_t kind = 0;
    uint16_t repeatCount = 3;
    uint8_t protocol = 6;
    uint8_t policyHigh = 0x56;
    uint32_t family = 4;
    uint32_t appli = 2;
    // Split in the flags word: bit 3 goes to bit 0, the low three bits to bits 17 to 19. So 9 sets
    // bits 0 and 17.
    uint32_t severity = 9;
    uint32_t action = 3;
    uint32_t rulebase = 2;
    uint32_t userFlag = 0;
    bool alert = true;
    bool hidden = false;
    bool nat = false;
    uint32_t natSrc = 0x01020304;
    uint32_t natDst = 0x05060708;
    uint16_t natSrcPort = 4000;
    uint16_t natDstPort = 8080;
    bool acct = false;
    uint32_t counters[7] = {11, 22, 33, 55, 4, 5, 9};
    std::vector<uint8_t> var; // the kind's block, as long as the kind's size
    // IPv6 addresses (high, low) for source, destination, NAT source and
    // NAT destination; v6[i] set marks the address word.
    bool v6[4] = {false, false, false, false};
    // Entries 2 and 3 reach the record only when nat is set as well.
    uint64_t v6Address[4][2] = {{0x20010db800000000ull, 1}, {0xfe80000000000000ull, 0xabcd},
                                {0x2001000000000000ull, 0x10}, {0x20020000ffff0000ull, 0xffff}};
    std::string strings[BV_LOG_NUM_STRINGS] = {"alice", "admin", "/uri", "trust",
                                               "untrust", "eth0", "eth1", "misc"};
    Packet packet = Packet::None;
    // buildRecord leaves this out of the bytes; a comment reaches the day through the last
    // argument of DayWriter::append.
    std::string comment;
};

// The parts follow in a fixed order: 44 header bytes, NAT block, counters, var, IPv6 addresses,
// strings, packet. Flag bits 12 to 14 and the address marker words announce the optional parts, so
// a flag and its bytes must change together.
inline std::vector<uint8_t> buildRecord(const LogSpec &s)
{
    bvlogtest::Bytes r(false);
    const uint32_t v6Word = 0xFF000000;
    // The defaults give 0x02330209: severity 9 sets bits 0 and 17, family 4 adds 0x8, appli 2 adds
    // 0x200, alert 0x10000, action 3 0x300000 and rulebase 2 0x2000000.
    const uint32_t flags = ((s.severity >> 3) & 1) | ((s.family & 0x7F) << 1) | ((s.appli & 7) << 8) |
                           ((s.packet != Packet::None ? 1u : 0u) << 12) | ((s.nat ? 1u : 0u) << 13) |
                           ((s.acct ? 1u : 0u) << 14) | ((s.hidden ? 1u : 0u) << 15) |
                           ((s.alert ? 1u : 0u) << 16) | ((s.severity & 7) << 17) | ((s.action & 15) << 20) |
                           ((s.rulebase & 15) << 24) | ((s.userFlag & 15) << 28);
    r.u32(s.timeGenerated)
        .u32((s.domainId << 18) | (s.domainVer2 & 0x3FFFF))
        .u32((s.category << 28) | (s.subCategory & 0xFFFFFFF))
        .u32(s.v6[0] ? v6Word : s.src)
        .u32(s.v6[1] ? v6Word : s.dst)
        .u16(s.srcPort)
        .u16(s.dstPort)
        .u32((s.ruleDomainId << 18) | (s.ruleDomainVer & 0x3FFFF))
        .u16(s.deviceRecordId)
        .u16(s.rulePolicyId)
        .u16(s.ruleNumber)
        .u16(s.kind)
        .u16(s.repeatCount)
        .u8(s.protocol)
        .u8(s.policyHigh)
        .u32(flags);
    if (s.nat) {
        r.u32(s.v6[2] ? v6Word : s.natSrc).u32(s.v6[3] ? v6Word : s.natDst).u16(s.natSrcPort).u16(s.natDstPort);
    }
    if (s.acct) {
        for (uint32_t c : s.counters) {
            r.u32(c);
        }
    }
    // Copied as given, without a length check; a block of the wrong size would shift the addresses
    // and strings behind it.
    r.b.insert(r.b.end(), s.var.begin(), s.var.end());
    for (int i = 0; i < 4; i++) {
        // Without the NAT block there is no marker word for addresses 2 and 3, so their bytes must
        // stay out too.
        if (s.v6[i] && (i < 2 || s.nat)) {
            r.v6(s.v6Address[i][0], s.v6Address[i][1]);
        }
    }
    for (const std::string &str : s.strings) {
        r.str(str);
    }
    if (s.packet == Packet::Inline) {
        // The strings can end at any offset, hence the padding. The 6 must equal the number of raw
        // bytes.
        r.pad4().u32(6).u16(1).u16(0).raw({0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02});
    } else if (s.packet == Packet::Reference) {
        // Here the first word is 100 with bit 28 set, yet eight bytes follow: unlike the inline
        // case, it does not count them.
        r.pad4().u32(0x10000000 | 100).u16(2).u16(1).raw({0x65, 0x43, 0x21, 0x00, 0, 0, 0, 9});
    }
    return r.b;
}

// Appends records to one day through the day writer. false on a failure.
class DayWriter {
public:
    DayWriter(const std::string &logDir, ZoDayId dayId) : dayId_(dayId)
    {
        zoInitGlobalDayWriter();
        // A failed open leaves ok_ false, so it shows in the first append or in finish.
        ok_ = bvLogDbSetupAppendBufferedAt(logDir.c_str(), dayId, &day_) == 0;
    }
    // Drops the result of finish; a test that cares about write errors calls finish itself.
    ~DayWriter() { finish(); }
    DayWriter(const DayWriter &) = delete;
    DayWriter &operator=(const DayWriter &) = delete;

    // Failure is sticky: once ok_ is false, later calls return false without writing. rec and
    // comment outlive the append call, so the pointers in log stay valid during it.
    bool append(const std::vector<uint8_t> &bytes, uint32_t timeReceived, const std::string &comment = "")
    {
        bvlogtest::Aligned rec(bytes, 8);
        BvLogDbLog log{};
        if (!ok_ || bvLogDecode(rec.data(), rec.length, &log.log) != 1) {
            return ok_ = false;
        }
        log.dayId = dayId_;
        log.timeReceived = timeReceived;
        log.comment = comment.c_str();
        return ok_ = ok_ && bvLogDbDayAppendLogBuffered(day_, &log) == 0;
    }
    bool appendGenerated(BvLogGenerator &gen, uint32_t timeReceived)
    {
        BvLogGenRecord r;
        if (!gen.next(r)) {
            return ok_ = false;
        }
        return append(r.bytes(), timeReceived);
    }
    bool finish()
    {
        if (day_ != nullptr) {
            ok_ = ok_ && bvLogDbDayAppendFlush(day_) == 0;
            // The shutdown stands before the && so that it runs even after an earlier failure; the
            // other way round the day would stay open.
            ok_ = bvLogDbShutdownAppendBuffered(day_) == 0 && ok_;
            // Makes a second finish, such as the destructor's, just return the same result.
            day_ = nullptr;
        }
        return ok_;
    }

private:
    ZoDayId dayId_;
    BvLogDbDay *day_ = nullptr;
    bool ok_ = false;
};

// ---- variable-data blocks, laid out from the kinds' tables ----

inline std::vector<uint8_t> textField(const std::string &text, size_t capacity)
{
    std::vector<uint8_t> out(capacity, 0);
    // Text as long as the field or longer fills it without a terminating zero; "PORT" in 8 bytes
    // gets four zeros.
    memcpy(out.data(), text.data(), text.size() < capacity ? text.size() : capacity);
    return out;
}

inline void put(bvlogtest::Bytes &b, const std::vector<uint8_t> &bytes)
{
    b.b.insert(b.b.end(), bytes.begin(), bytes.end());
}

// TCP: states, ports, sequence numbers, header length 5, the flags byte.
inline std::vector<uint8_t> tcpBlock(uint32_t cstate, uint32_t sstate, uint8_t flags)
{
    // The block comes to 32 bytes; 0x50 carries the header length 5 in its upper four bits.
    bvlogtest::Bytes b;
    b.u32(0).u32(cstate).u32(sstate).u16(1025).u16(80).u32(1000).u32(2000).u8(0x50).u8(flags);
    b.u16(8192).u16(0xBEEF).u16(0);
    return b.b;
}

// Scan: port ranges (100+j)-(200+j) in network order; count as given.
inline std::vector<uint8_t> scanBlock(uint32_t count, bool ports)
{
    bvlogtest::Bytes b;
    b.u32(0).u32(99);
    put(b, textField("PORT", 8));
    b.u32(ports ? 1 : 0).u32(count);
    // Eight pairs are written whatever count says, so the block stays at 88 bytes and a test can
    // give a count that does not match.
    for (uint32_t j = 0; j < 8; j++) {
        bvlogtest::Bytes big(true);
        big.u32(ports ? 100 + j : 0x0A000000 + j).u32(ports ? 200 + j : 0x0A0000FF);
        put(b, big.b);
    }
    return b.b;
}

inline std::vector<uint8_t> dhcpBlock(const std::vector<uint8_t> &caddr)
{
    bvlogtest::Bytes b;
    b.u32(0).u8(1).u8(1).u8(6).u8(0).u32(0xABCD).u16(3).u16(0);
    b.u32(0x0A000001).u32(0x0A000002).u32(0x0A000003).u32(0x0A000004);
    // A shorter caddr is padded with zeros and a longer one cut, which keeps the block at 48
    // bytes.
    std::vector<uint8_t> field(16, 0);
    memcpy(field.data(), caddr.data(), caddr.size() < 16 ? caddr.size() : 16);
    put(b, field);
    return b.b;
}

inline std::vector<uint8_t> msrpcUdpBlock()
{
    bvlogtest::Bytes b;
    b.raw({0x99, 0, 0, 0}).u32(7).u8(4).u8(0).u8(8).u8(0).raw({0x10, 0, 0}).u8(1);
    // The three 16-byte ids differ in the first word and the last byte, so a mix-up between them
    // shows.
    for (uint32_t u = 0; u < 3; u++) {
        b.u32(0x12345678 + u).u16(0x9abc).u16(0xdef0).raw({1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(8 + u)});
    }
    for (uint32_t i = 0; i < 10; i++) {
        b.u32(1000 + i);
    }
    return b.b;
}

inline std::vector<uint8_t> ftpBlock(const std::string &state, const std::string &line)
{
    // 4 + 8 + 64 = 76 bytes, however long the two texts are.
    bvlogtest::Bytes b;
    b.u32(0);
    put(b, textField(state, 8));
    put(b, textField(line, 64));
    return b.b;
}

} // namespace logmgrtest
