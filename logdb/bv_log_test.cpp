/*
 * Checks the binary log codec against hand-built golden bytes, a table of damaged or borderline
 * records, and a generated corpus. Records are assembled byte by byte or by the generator, placed
 * in aligned storage and decoded into a BvLog, whose pointers are then compared with expected
 * offsets and values. Decoding works in place, so those pointers refer into the test's own buffer,
 * which has to outlive the BvLog. Encoding tests start from such a decoded log and compare the
 * bytes written with the ones it came from.
 */
#include "logdb/bv_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "logdb/bv_log_bytes_test_util.h"
#include "logdb/bv_log_gen_test_util.h"
#include "logdb/bv_log_var_data.h"

namespace
{

using namespace bvlogtest;

TEST(BvLogGolden, DecodesEveryField)
{
    // The false argument asks for the little-endian form, which is the form decoded here and the
    // one that byte order 1 writes back.
    Aligned rec(goldenRecord(false));
    ASSERT_EQ(rec.length, 195u);
    BvLog log{};
    ASSERT_EQ(bvLogDecode(rec.data(), rec.length, &log), 1);
    const BvLogCoreData *c = log.coreData;
    EXPECT_EQ(bvLogCore32(c, BV_LOG_OFF_TIME_GENERATED), 1600000000u);
    EXPECT_EQ(bvLogCore32(c, BV_LOG_OFF_DST_ADDR), 0x0A010203u);
    EXPECT_EQ(bvLogCore16(c, BV_LOG_OFF_DST_PORT), 443u);
    EXPECT_EQ(bvLogCore16(c, BV_LOG_OFF_RULE_NUMBER), 42u);
    EXPECT_EQ(bvLogRulePolicyId(c), 0x110102u);
    EXPECT_EQ(bvLogSeverity(c), 11u);
    // Each entry pairs a bit field's position with its expected value. A failure prints the
    // field's offset and shift, because the loop has no field name to show.
    const struct {
        BvLogBits bits;
        uint32_t value;
    } fields[] = {{BV_LOG_DEVICE_DOMAIN_ID, 3},   {BV_LOG_DEVICE_DOMAIN_VER2, 0x30007},
                  {BV_LOG_CATEGORY_ENUM, 2},      {BV_LOG_SUB_CATEGORY_ENUM, 0x1234},
                  {BV_LOG_RULE_DOMAIN_ID, 5},     {BV_LOG_RULE_DOMAIN_VER, 9},
                  {BV_LOG_DEVICE_FAMILY_ENUM, 2}, {BV_LOG_APPLI_SERVICE_ENUM, 5},
                  {BV_LOG_IS_ALERT, 1},           {BV_LOG_IS_HIDDEN, 0},
                  {BV_LOG_ACTION_ENUM, 4},        {BV_LOG_RULEBASE_ENUM, 2},
                  {BV_LOG_USER_FLAG, 0xA}};
    for (const auto &f : fields) {
        EXPECT_EQ(bvLogCoreGet(c, f.bits), f.value) << int(f.bits.offset) << "/" << int(f.bits.shift);
    }

    // Each section starts where the previous present one ends: 44 core bytes, NAT 12 up to 56,
    // accounting 28 up to 84, variable data 24 up to 108, then 16 bytes for each IPv6 address
    // present. The strings run from 140 to 184, and the packet's 8-byte header with 3 captured
    // bytes ends the record at 195.
    const uint8_t *base = rec.data();
    EXPECT_EQ(reinterpret_cast<uint8_t *>(log.natData) - base, 44);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(log.acctingData) - base, 56);
    EXPECT_EQ(log.varData - base, 84);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(log.srcAddrv6) - base, 108);
    EXPECT_EQ(log.dstAddrv6, nullptr);
    // The NAT source's section follows the source's (no destination one).
    EXPECT_EQ(reinterpret_cast<uint8_t *>(log.natSrcAddrv6) - base, 124);
    EXPECT_EQ(log.natDstAddrv6, nullptr);
    // Half 0 is the leading eight bytes of the address and half 1 the trailing eight, each
    // returned as a number with the first byte most significant.
    EXPECT_EQ(bvLogIPv6Half(log.srcAddrv6, 0), 0x20010db800000000ull);
    EXPECT_EQ(bvLogIPv6Half(log.natSrcAddrv6, 1), 0xabcdull);
    EXPECT_EQ(bvLogAcct(log.acctingData, BV_LOG_ACCT_PACKETS_TOTAL), 700u);
    EXPECT_STREQ(log.userStr, "alice");
    EXPECT_STREQ(log.roleStr, "");
    EXPECT_STREQ(log.dstZoneStr, "untrust");
    EXPECT_STREQ(log.miscStr, "m");
    EXPECT_EQ(reinterpret_cast<uint8_t *>(log.packetData) - base, 184);
    EXPECT_EQ(bvLogPacketDataLen(log.packetData), 3u);
    EXPECT_EQ(log.dbData, nullptr);
}

TEST(BvLogGolden, EncoderReproducesBothByteOrders)
{
    const std::vector<uint8_t> little = goldenRecord(false);
    const std::vector<uint8_t> big = goldenRecord(true);
    Aligned rec(little);
    BvLog log{};
    ASSERT_EQ(bvLogDecode(rec.data(), rec.length, &log), 1);
    // Order 1 keeps host order and the other values swap, so 0 and 2 must both give the big-endian
    // bytes.
    for (int order : {1, 0, 2}) {
        SCOPED_TRACE(order);
        const std::vector<uint8_t> &want = order == 1 ? little : big;
        Aligned out({}, 256);
        uint32_t outLen = 0;
        ASSERT_EQ(bvLogEncode(order, &log, out.data(), 256, &outLen), 1);
        EXPECT_EQ(outLen, 196u); // 195 rounded up; the pad is not written
        EXPECT_EQ(out.bytes(195), want);
    }
}

TEST(BvLogEncode, NeedsOneSpareByteAndScreensItsInput)
{
    Aligned rec(goldenRecord(false));
    BvLog log{};
    ASSERT_EQ(bvLogDecode(rec.data(), rec.length, &log), 1);
    Aligned out({}, 256);
    uint32_t outLen = 0;
    {
        TraceCapture capture;
        // The buffer must be strictly larger than the record: 195 bytes are refused for a 195-byte
        // record and 196 are accepted. The size is still reported through outLen on refusal.
        EXPECT_EQ(bvLogEncode(1, &log, out.data(), 195, &outLen), -1);
        EXPECT_EQ(outLen, 195u);
        EXPECT_TRUE(capture.contains("passed logBuf (195 bytes) too small (needs to be 195 bytes)\n"));
    }
    EXPECT_EQ(bvLogEncode(1, &log, out.data(), 196, &outLen), 1);

    // A string the length byte cannot count, a kind without an encoder, a
    // reference-form capture: all refused.
    std::string longText(255, 'x');
    // This copies only the pointers, so bad shares every section with log and differs in the one
    // string replaced below.
    BvLog bad = log;
    bad.miscStr = longText.c_str();
    EXPECT_EQ(bvLogEncode(1, &bad, out.data(), 256, &outLen), -1);
    // 254 characters and the NUL make 255, the most a length byte can count; the 255 characters
    // tried before would have needed 256.
    longText.resize(254);
    // Replacing \"m\" with 254 characters grows the record from 195 to 448 bytes, so the 256-byte
    // buffer no longer does.
    Aligned big({}, 1024);
    EXPECT_EQ(bvLogEncode(1, &bad, big.data(), 1024, &outLen), 1);

    // The record is decoded afresh for each kind, because setting the kind writes through coreData
    // into the record itself.
    for (uint16_t kind : {41, 46, 47}) {
        Aligned copy(goldenRecord(false));
        BvLog k{};
        ASSERT_EQ(bvLogDecode(copy.data(), copy.length, &k), 1);
        bvLogCoreSet16(k.coreData, BV_LOG_OFF_VAR_DATA_ENUM, kind);
        // The 0xEE fill is a marker: if the first byte still holds it after the call, the kind was
        // refused before the header was written.
        memset(big.data(), 0xEE, 16);
        EXPECT_EQ(bvLogEncode(1, &k, big.data(), 1024, &outLen), -1) << kind;
        EXPECT_EQ(big.data()[0], 0xEE) << "nothing written";
    }
    Aligned copy(goldenRecord(false));
    BvLog ref{};
    ASSERT_EQ(bvLogDecode(copy.data(), copy.length, &ref), 1);
    // The flag is set after decoding, so packetData is already located and only the encoder sees
    // the reference form.
    bvLogStore32(ref.packetData->bytes, BV_LOG_PACKET_REF_FLAG | 3);
    EXPECT_EQ(bvLogEncode(1, &ref, big.data(), 1024, &outLen), -1);
}

// Header + eight empty strings: the smallest valid record (60 bytes).
Bytes minimalRecord(uint32_t flags = 0, uint16_t kind = 0, uint32_t category = 0x20000000)
{
    // This writes the 44 core bytes alone; callers append any optional sections and then the
    // strings. Useful offsets are 8 for the category word, 12 and 16 for the addresses, 34 for the
    // kind and 40 for the flags, where bit 12 announces a packet and bit 13 a NAT section.
    Bytes r;
    r.u32(1).u32(0).u32(category).u32(0x01020304).u32(0x05060708).u16(1).u16(2).u32(0);
    r.u16(0).u16(0).u16(0).u16(kind).u16(1).u8(17).u8(0).u32(flags);
    return r;
}
// Appends eight strings of two bytes each, 16 in all, since a length byte counts the NUL too. Call
// it after the NAT, variable-data and IPv6 sections and before the packet, as the format has that
// order.
Bytes &emptyStrings(Bytes &r)
{
    for (int i = 0; i < 8; i++) {
        r.u8(1).u8(0);
    }
    return r;
}

// One row of the decoder's edge table: the input bytes, the return code and, for a refusal, text
// that must appear in the trace.
struct DecodeCase {
    const char *name;
    std::vector<uint8_t> bytes;
    int result;
    const char *trace; // a piece of the expected trace line, or null
    // Bytes by which the record is moved off its aligned start before decoding.
    size_t misalign = 0;
};

// Builds the table of edge records. A result of 1 means accepted, -1 a bad length, layout or
// alignment, and -2 a variable-data kind that does not exist.
std::vector<DecodeCase> decodeCases()
{
    std::vector<DecodeCase> cases;
    Bytes min = minimalRecord();
    emptyStrings(min);
    cases.push_back({"60-byte minimum", min.b, 1, nullptr});
    // The length has to exceed the 44-byte core, so a record of exactly 44 is refused before any
    // string is looked at.
    cases.push_back({"44 bytes", std::vector<uint8_t>(min.b.begin(), min.b.begin() + 44), -1,
                     "logBufLen 44 <= 44\n"});
    // One byte more passes that first check, but the first string's length byte at 44 asks for a
    // NUL at 45, which is outside. The figure in the trace is the offset where the failing string
    // starts, not the length it would need.
    std::vector<uint8_t> b45(min.b.begin(), min.b.begin() + 45);
    cases.push_back({"45 bytes", b45, -1, "String Length not right. Given 45, Need at least 44\n"});
    cases.push_back({"misaligned buffer", min.b, -1,
                     "Validate failed for expression (((bvUint32)logBuf & 0x3) == 0), at file bvLog",
                     1});

    // A capture filling the record to the largest length, and one byte more.
    for (uint32_t total : {772063u, 772064u}) {
        Bytes r = minimalRecord(1u << 12);
        emptyStrings(r);
        // The 68 bytes are core 44, strings 16 and packet header 8, so the capture fills the rest:
        // 771,995 bytes for the largest accepted record of 772,063.
        r.u32(total - 68).u16(1).u16(0);
        r.b.resize(total, 0xAB);
        cases.push_back({total == 772063 ? "772,063 bytes" : "772,064 bytes", r.b,
                         total == 772063 ? 1 : -1,
                         total == 772063 ? nullptr : "logBufLen 772064 >= 772064\n"});
    }
    for (uint16_t kind : {41, 47, 49, 56, 0xFFFF}) {
        Bytes r = minimalRecord(0, kind);
        emptyStrings(r);
        cases.push_back({"corrupt kind", r.b, -2, "Corrupted varDataEnum - ("});
    }
    {
        // Kind 46 is accepted and has no data block, so the strings follow the core directly and
        // 60 bytes are enough.
        Bytes r = minimalRecord(0, 46);
        emptyStrings(r);
        cases.push_back({"kind 46 empty", r.b, 1, nullptr});
        Bytes k1 = minimalRecord(0, 1);
        emptyStrings(k1); // 40-byte block missing: the strings run short
        cases.push_back({"block past the end", k1.b, -1, "(bvUint32)ptr-(bvUint32)logBuf"});
    }
    {
        Bytes r = minimalRecord();
        // The length 5 covers the letters alone, so the byte at str[len - 1] is 'e' where the
        // decoder requires a NUL.
        r.u8(1).u8(0).u8(5).raw({'a', 'b', 'c', 'd', 'e'}); // no NUL at its end
        for (int i = 0; i < 6; i++) {
            r.u8(1).u8(0);
        }
        cases.push_back({"string without NUL", r.b, -1, "Validate failed for expression (str[len - 1]"});
        Bytes z = minimalRecord();
        // A zero length byte takes up just itself, giving 44 + 1 + 14 = 59 bytes. The record is
        // accepted, and the string's slot must still be non-null.
        z.u8(0);
        for (int i = 0; i < 7; i++) {
            z.u8(1).u8(0);
        }
        cases.push_back({"zero length byte", z.b, 1, nullptr});
        Bytes end = minimalRecord();
        for (int i = 0; i < 7; i++) {
            end.u8(1).u8(0);
        }
        // Seven strings end at 58, where the last one claims 3 bytes after its length byte. It
        // would end at 62, but the record stops at 60.
        end.u8(3).u8('a');
        cases.push_back({"last string past the end", end.b, -1,
                         "String Length not right. Given 60, Need at least 58\n"});
    }
    {
        // Reference form: 16 bytes whatever the length bits say.
        Bytes r = minimalRecord(1u << 12);
        emptyStrings(r);
        r.u32(BV_LOG_PACKET_REF_FLAG | 0xFFFFFFF).u16(2).u16(1).u32(0x5F5E1000).u32(77);
        cases.push_back({"reference packet form", r.b, 1, nullptr});
        Bytes inl = minimalRecord(1u << 12);
        emptyStrings(inl);
        // These are the same 16 bytes in size but without the reference flag, so the length word
        // now counts capture bytes that the record does not have.
        inl.u32(0x0FFFFFFF).u16(2).u16(1).u32(0).u32(0);
        cases.push_back({"inline capture past the end", inl.b, -1,
                         "(bvUint32)ptr-(bvUint32)logBuf <= logBufLen"});
        Bytes hdr = minimalRecord(1u << 12);
        emptyStrings(hdr);
        // Only 4 of the packet header's 8 bytes are present.
        hdr.u32(0);
        cases.push_back({"packet header cut", hdr.b, -1,
                         "(bvUint32)ptr-(bvUint32)logBuf <= logBufLen"});
    }
    {
        // A NAT flag on a record too short to hold the section: its address
        // words are never read past the buffer.
        Bytes r = minimalRecord(1u << 13);
        // The extra byte brings the length to 45, past the core check, so that the NAT section's
        // own bounds check is what refuses the record. That section would end at 56.
        r.u8(1);
        cases.push_back({"NAT section past the end", r.b, -1,
                         "(bvUint32)ptr-(bvUint32)logBuf <= logBufLen"});
    }
    return cases;
}

TEST(BvLogDecode, EdgeTable)
{
    // Traces for refused records appear from this level on, and the table compares their text.
    LevelScope level(logDbLinkSupport_level, ZO_PRINTER_ERROR);
    for (const DecodeCase &c : decodeCases()) {
        SCOPED_TRACE(c.name);
        Aligned rec(c.bytes, 8);
        uint8_t *start = rec.data();
        if (c.misalign != 0) {
            // The source and destination overlap, which memmove allows and memcpy does not.
            memmove(start + c.misalign, start, c.bytes.size());
            start += c.misalign;
        }
        TraceCapture capture;
        BvLog log{};
        EXPECT_EQ(bvLogDecode(start, static_cast<uint32_t>(c.bytes.size()), &log), c.result);
        if (c.trace != nullptr) {
            EXPECT_TRUE(capture.contains(c.trace))
                << (capture.lines.empty() ? std::string("no trace") : capture.lines[0].text);
        }
        // An accepted record must leave no trace, and each string slot must be filled even when
        // the string is empty.
        if (c.result == 1) {
            EXPECT_TRUE(capture.lines.empty());
            for (unsigned i = 0; i < BV_LOG_NUM_STRINGS; i++) {
                ASSERT_NE(*bvLogStringSlot(&log, i), nullptr);
            }
        }
    }
}

// The trace level decides only whether a message is printed; the return code stays -2.
TEST(BvLogDecode, MessagesOnlyFromErrorLevel)
{
    LevelScope level(logDbLinkSupport_level, ZO_PRINTER_NOTICE);
    Bytes r = minimalRecord(0, 47);
    emptyStrings(r);
    Aligned rec(r.b);
    TraceCapture capture;
    BvLog log{};
    EXPECT_EQ(bvLogDecode(rec.data(), rec.length, &log), -2);
    EXPECT_TRUE(capture.lines.empty());
}

TEST(BvLogDecode, CategoriesFiveAndSixAreRewrittenAfterTheLengthChecks)
{
    // The category is the top four bits of the word at offset 8. Categories 5 and 6 both end as 6
    // with bits 20 to 27 cleared, so 0x5FFFFFFF becomes 0x600FFFFF, while category 2 is left
    // alone.
    struct Case {
        uint32_t word;
        uint16_t kind;
        uint32_t length;
        uint32_t want;
    } cases[] = {
        {0x5FFFFFFF, 0, 60, 0x600FFFFF},
        {0x6ABCDEF1, 0, 60, 0x600CDEF1},
        {0x2ABCDEF1, 0, 60, 0x2ABCDEF1},
        {0x5FFFFFFF, 47, 60, 0x600FFFFF}, // rewritten before the kind is refused
        {0x5FFFFFFF, 0, 44, 0x5FFFFFFF},  // not when the length is refused
    };
    LevelScope level(logDbLinkSupport_level, 0);
    for (const Case &c : cases) {
        Bytes r = minimalRecord(0, c.kind, c.word);
        emptyStrings(r);
        Aligned rec(r.b);
        BvLog log{};
        // The length comes from the case, not from the buffer, which is how the 44-byte case is
        // refused. The result is ignored because it differs between cases; what counts is the word
        // left in the caller's buffer.
        bvLogDecode(rec.data(), c.length, &log);
        EXPECT_EQ(bvLogLoad32(rec.data() + 8), c.want) << std::hex << c.word;
    }
}

TEST(BvLogDecode, AllFourIPv6SectionsInOrder)
{
    Bytes r = minimalRecord(1u << 13);
    // 0xFF000000 in an address word says that the full address is in a 16-byte IPv6 section later
    // on.
    bvLogStore32(r.b.data() + 12, 0xFF000000);
    bvLogStore32(r.b.data() + 16, 0xFF000000);
    r.u32(0xFF000000).u32(0xFF000000).u16(1).u16(2);
    for (uint64_t i = 1; i <= 4; i++) {
        // The first half of each address carries its position, 1 to 4, so a swapped pair would
        // show. With NAT ending at 56, the sections start at 56, 72, 88 and 104.
        r.v6(i, 0);
    }
    emptyStrings(r);
    Aligned rec(r.b);
    BvLog log{};
    ASSERT_EQ(bvLogDecode(rec.data(), rec.length, &log), 1);
    BvLogIPv6 *v6[] = {log.srcAddrv6, log.dstAddrv6, log.natSrcAddrv6, log.natDstAddrv6};
    for (uint64_t i = 0; i < 4; i++) {
        ASSERT_NE(v6[i], nullptr);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(v6[i]) - rec.data(), static_cast<long>(56 + 16 * i));
        EXPECT_EQ(bvLogIPv6Half(v6[i], 0), i + 1);
    }

    // Without a NAT section the NAT words are not looked at.
    Bytes noNat = minimalRecord();
    bvLogStore32(noNat.b.data() + 12, 0xFF000000);
    noNat.v6(9, 9);
    emptyStrings(noNat);
    Aligned rec2(noNat.b);
    // log still holds the four pointers of the first decode, so the null checks below also prove
    // that decoding resets absent sections.
    ASSERT_EQ(bvLogDecode(rec2.data(), rec2.length, &log), 1);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(log.srcAddrv6) - rec2.data(), 44);
    EXPECT_EQ(log.natSrcAddrv6, nullptr);
    EXPECT_EQ(log.natDstAddrv6, nullptr);
}

TEST(BvLogFlip, FunctionsByByteOrder)
{
    EXPECT_EQ(getFlip16Func(1)(0x1234), 0x1234);
    EXPECT_EQ(getFlip16Func(0)(0x1234), 0x3412);
    EXPECT_EQ(getFlip32Func(1)(0x12345678u), 0x12345678u);
    // Any order other than 1 selects the swapping function, negative values included.
    EXPECT_EQ(getFlip32Func(-7)(0x12345678u), 0x78563412u);
    EXPECT_EQ(getFlip64Func(2)(0x0102030405060708ull), 0x0807060504030201ull);

    uint8_t buf[8] = {};
    uint8_t *cursor = buf;
    // The length passed counts the NUL. The call writes the length byte and 3 text bytes, and
    // moves the cursor by 4.
    SetStr(&cursor, "ab", 3);
    EXPECT_EQ(cursor, buf + 4);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{3, 'a', 'b', 0}));
    // This call only has to return.
    bvLogAssert();
}

// The generator's corpus: canonical records that decode, re-encode to the
// same bytes in host order, and keep their length and untouched parts in
// the other order.
TEST(BvLogCorpus, RoundTripsInBothOrders)
{
    // The seed is fixed, so the index printed on failure identifies the same record on every run.
    BvLogGenerator gen(7);
    BvLogGenRecord rec;
    bool kinds[47] = {};
    bool v6Places[4] = {};
    bool refPacket = false, inlinePacket = false, maxString = false, emptyString = false;
    std::vector<uint32_t> out(BV_LOG_MAX_LEN / 4 + 1);
    auto *outBytes = reinterpret_cast<uint8_t *>(out.data());
    // This gives 40 rounds of the 47 kinds, using the generator's shapes 0 to 39. They already
    // include all four IPv6 addresses (shape 4), an inline packet (3), a reference packet (5),
    // longest strings (0) and empty ones (1), so the coverage checks at the end do not depend on
    // luck.
    for (int i = 0; i < 47 * 40; i++) {
        ASSERT_TRUE(gen.next(rec));
        const std::vector<uint8_t> original = rec.bytes();
        BvLog log{};
        ASSERT_EQ(bvLogDecode(rec.data(), rec.length, &log), 1) << i;
        const uint32_t kind = bvLogCore16(log.coreData, BV_LOG_OFF_VAR_DATA_ENUM);
        kinds[kind] = true;
        BvLogIPv6 *v6[] = {log.srcAddrv6, log.dstAddrv6, log.natSrcAddrv6, log.natDstAddrv6};
        for (int p = 0; p < 4; p++) {
            v6Places[p] = v6Places[p] || v6[p] != nullptr;
        }
        if (log.packetData != nullptr) {
            const bool ref = (bvLogPacketDataLen(log.packetData) & BV_LOG_PACKET_REF_FLAG) != 0;
            refPacket = refPacket || ref;
            inlinePacket = inlinePacket || !ref;
        }
        maxString = maxString || strlen(log.userStr) == 254;
        emptyString = emptyString || log.userStr[0] == 0;
        // The generator patches these two forms into the record after encoding it. They are
        // skipped only here, so that they still count towards the coverage flags above.
        if (kind == BV_LOG_VAR_DATA_EMPTY || (log.packetData != nullptr &&
                                              (bvLogPacketDataLen(log.packetData) &
                                               BV_LOG_PACKET_REF_FLAG) != 0)) {
            continue; // forms the encoder does not write
        }
        uint32_t outLen = 0;
        // The encoder leaves padding bytes unwritten, and the generator's buffer began as zeros.
        // Without clearing, leftovers of an earlier record could show up in the padding and fail
        // the comparison.
        std::fill(out.begin(), out.begin() + rec.length / 4 + 1, 0);
        ASSERT_EQ(bvLogEncode(1, &log, outBytes, BV_LOG_MAX_LEN, &outLen), 1);
        ASSERT_EQ(outLen, rec.length);
        ASSERT_EQ(std::vector<uint8_t>(outBytes, outBytes + outLen), original) << i;

        ASSERT_EQ(bvLogEncode(0, &log, outBytes, BV_LOG_MAX_LEN, &outLen), 1);
        ASSERT_EQ(outLen, rec.length);
        // In the swapped record the flags word at 40 is reversed, while the single bytes at 38 and
        // 39 and the string text stay as they were.
        EXPECT_EQ(__builtin_bswap32(bvLogLoad32(outBytes + 40)), bvLogLoad32(original.data() + 40));
        EXPECT_EQ(outBytes[38], original[38]);
        EXPECT_EQ(outBytes[39], original[39]);
        // userStr points into rec, and section sizes do not depend on byte order, so the same
        // offset finds the string in the output.
        const size_t userAt = reinterpret_cast<const uint8_t *>(log.userStr) - rec.data();
        EXPECT_EQ(memcmp(outBytes + userAt, original.data() + userAt, strlen(log.userStr) + 1), 0);
    }
    for (int k = 0; k <= 46; k++) {
        // Kind 41 must be absent, since the generator puts 0 in its place; the other kinds must
        // each have been seen.
        EXPECT_EQ(kinds[k], k != 41) << k;
    }
    EXPECT_TRUE(v6Places[0] && v6Places[1] && v6Places[2] && v6Places[3]);
    EXPECT_TRUE(refPacket && inlinePacket && maxString && emptyString);
}

} // namespace
