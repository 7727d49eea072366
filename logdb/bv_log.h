// The binary device log record and its codec.
//
// A record is one contiguous buffer starting on a 4-byte boundary: a 44-byte
// header, the optional NAT, accounting, variable-data and IPv6 sections the
// header announces, eight length-prefixed strings and optional packet data.
// It carries no byte-order mark: the decoder reads it in host order, and a
// writer picks the order with bvLogEncode's byte-order argument (1 = host).
//
// The decoded form BvLog only points into the record buffer; it owns nothing
// and lives as long as the buffer. Every multi-byte field is read and written
// through the accessors below (host order, any alignment), never by laying a
// struct over the bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "log records and day files are stored in little-endian host order");

enum : uint32_t {
    BV_LOG_MIN_LEN = 45,
    BV_LOG_MAX_LEN = 772063,
    BV_LOG_CORE_LEN = 44,
    BV_LOG_NAT_LEN = 12,
    BV_LOG_ACCT_LEN = 28,
    BV_LOG_IPV6_LEN = 16,
    BV_LOG_NUM_STRINGS = 8,
    // Characters of one string; its length byte counts the NUL as well.
    BV_LOG_MAX_STR_LEN = 254,
    BV_LOG_PACKET_HDR_LEN = 8,
    // A packet section whose length word has this bit names a capture the
    // device keeps (8-byte id behind the header) instead of carrying it.
    BV_LOG_PACKET_REF_FLAG = 0x10000000,
    BV_LOG_PACKET_REF_LEN = 16,
};

// Sections as byte blocks: their fields are reached through the accessors.
struct BvLogCoreData {
    uint8_t bytes[BV_LOG_CORE_LEN];
};
struct BvLogNatData {
    uint8_t bytes[BV_LOG_NAT_LEN];
};
struct BvLogAcctingData {
    uint8_t bytes[BV_LOG_ACCT_LEN];
};
// The 8-byte packet header; the capture or the capture's id follows it.
struct BvLogPacketData {
    uint8_t bytes[BV_LOG_PACKET_HDR_LEN];
};
// Two 64-bit halves, the more significant first, each in the record's order.
struct BvLogIPv6 {
    uint8_t bytes[BV_LOG_IPV6_LEN];
};
static_assert(sizeof(BvLogCoreData) == 44 && sizeof(BvLogNatData) == 12 &&
              sizeof(BvLogAcctingData) == 28 && sizeof(BvLogIPv6) == 16);

struct BvLog {
    BvLogCoreData *coreData;
    BvLogNatData *natData;
    BvLogAcctingData *acctingData;
    BvLogPacketData *packetData;
    void *dbData; // the log database's side data of a stored record; never set by the decoder
    uint8_t *varData;
    BvLogIPv6 *srcAddrv6;
    BvLogIPv6 *dstAddrv6;
    BvLogIPv6 *natSrcAddrv6;
    BvLogIPv6 *natDstAddrv6;
    const char *userStr;
    const char *roleStr;
    const char *uriStr;
    const char *srcZoneStr;
    const char *dstZoneStr;
    const char *srcIntfStr;
    const char *dstIntfStr;
    const char *miscStr;
};

// ---- unaligned host-order access ----

inline uint16_t bvLogLoad16(const void *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t bvLogLoad32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline uint64_t bvLogLoad64(const void *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void bvLogStore16(void *p, uint16_t v)
{
    memcpy(p, &v, sizeof v);
}
inline void bvLogStore32(void *p, uint32_t v)
{
    memcpy(p, &v, sizeof v);
}
inline void bvLogStore64(void *p, uint64_t v)
{
    memcpy(p, &v, sizeof v);
}

// ---- header fields ----

// Byte offsets of the header's words.
enum : uint32_t {
    BV_LOG_OFF_TIME_GENERATED = 0,
    BV_LOG_OFF_DEVICE_DOMAIN = 4, // deviceDomainId 18-31, deviceDomainVer2 0-17
    BV_LOG_OFF_CATEGORY = 8,      // categoryEnum 28-31, subCategoryEnum 0-27
    BV_LOG_OFF_SRC_ADDR = 12,
    BV_LOG_OFF_DST_ADDR = 16,
    BV_LOG_OFF_SRC_PORT = 20,
    BV_LOG_OFF_DST_PORT = 22,
    BV_LOG_OFF_RULE_DOMAIN = 24, // ruleDomainId 18-31, ruleDomainVer 0-17
    BV_LOG_OFF_DEVICE_RECORD_ID = 28,
    BV_LOG_OFF_RULE_POLICY_ID = 30,
    BV_LOG_OFF_RULE_NUMBER = 32,
    BV_LOG_OFF_VAR_DATA_ENUM = 34,
    BV_LOG_OFF_REPEAT_COUNT = 36,
    BV_LOG_OFF_PROTOCOL = 38,
    BV_LOG_OFF_RULE_POLICY_ID_HIGH = 39,
    BV_LOG_OFF_FLAGS = 40,
};

// A bit field of one 32-bit header word.
struct BvLogBits {
    uint8_t offset;
    uint8_t shift;
    uint8_t width;
};

inline constexpr BvLogBits BV_LOG_DEVICE_DOMAIN_ID = {4, 18, 14};
inline constexpr BvLogBits BV_LOG_DEVICE_DOMAIN_VER2 = {4, 0, 18};
inline constexpr BvLogBits BV_LOG_CATEGORY_ENUM = {8, 28, 4};
inline constexpr BvLogBits BV_LOG_SUB_CATEGORY_ENUM = {8, 0, 28};
inline constexpr BvLogBits BV_LOG_RULE_DOMAIN_ID = {24, 18, 14};
inline constexpr BvLogBits BV_LOG_RULE_DOMAIN_VER = {24, 0, 18};
inline constexpr BvLogBits BV_LOG_SEVERITY_HIGH_BIT = {40, 0, 1};
inline constexpr BvLogBits BV_LOG_DEVICE_FAMILY_ENUM = {40, 1, 7};
inline constexpr BvLogBits BV_LOG_APPLI_SERVICE_ENUM = {40, 8, 3};
inline constexpr BvLogBits BV_LOG_HAS_DEDUP_DATA = {40, 11, 1};
inline constexpr BvLogBits BV_LOG_HAS_PACKET_DATA = {40, 12, 1};
inline constexpr BvLogBits BV_LOG_HAS_NAT_DATA = {40, 13, 1};
inline constexpr BvLogBits BV_LOG_HAS_ACCTING_DATA = {40, 14, 1};
inline constexpr BvLogBits BV_LOG_IS_HIDDEN = {40, 15, 1};
inline constexpr BvLogBits BV_LOG_IS_ALERT = {40, 16, 1};
inline constexpr BvLogBits BV_LOG_SEVERITY_LOW_BITS = {40, 17, 3};
inline constexpr BvLogBits BV_LOG_ACTION_ENUM = {40, 20, 4};
inline constexpr BvLogBits BV_LOG_RULEBASE_ENUM = {40, 24, 4};
inline constexpr BvLogBits BV_LOG_USER_FLAG = {40, 28, 4};

inline uint32_t bvLogCoreGet(const BvLogCoreData *core, BvLogBits f)
{
    const uint32_t mask = f.width >= 32 ? 0xFFFFFFFFu : (1u << f.width) - 1;
    return (bvLogLoad32(core->bytes + f.offset) >> f.shift) & mask;
}
inline void bvLogCoreSet(BvLogCoreData *core, BvLogBits f, uint32_t value)
{
    const uint32_t mask = (f.width >= 32 ? 0xFFFFFFFFu : (1u << f.width) - 1) << f.shift;
    uint32_t word = bvLogLoad32(core->bytes + f.offset);
    bvLogStore32(core->bytes + f.offset, (word & ~mask) | ((value << f.shift) & mask));
}
inline uint32_t bvLogCore32(const BvLogCoreData *core, uint32_t offset)
{
    return bvLogLoad32(core->bytes + offset);
}
inline uint16_t bvLogCore16(const BvLogCoreData *core, uint32_t offset)
{
    return bvLogLoad16(core->bytes + offset);
}
inline void bvLogCoreSet32(BvLogCoreData *core, uint32_t offset, uint32_t v)
{
    bvLogStore32(core->bytes + offset, v);
}
inline void bvLogCoreSet16(BvLogCoreData *core, uint32_t offset, uint16_t v)
{
    bvLogStore16(core->bytes + offset, v);
}

// The 4-bit severity: its top bit is flag bit 0, the low three bits 17-19.
inline uint32_t bvLogSeverity(const BvLogCoreData *core)
{
    return bvLogCoreGet(core, BV_LOG_SEVERITY_LOW_BITS) |
           (bvLogCoreGet(core, BV_LOG_SEVERITY_HIGH_BIT) << 3);
}
inline void bvLogSetSeverity(BvLogCoreData *core, uint32_t severity)
{
    bvLogCoreSet(core, BV_LOG_SEVERITY_LOW_BITS, severity & 7);
    bvLogCoreSet(core, BV_LOG_SEVERITY_HIGH_BIT, (severity >> 3) & 1);
}
inline uint32_t bvLogRulePolicyId(const BvLogCoreData *core)
{
    return (static_cast<uint32_t>(core->bytes[BV_LOG_OFF_RULE_POLICY_ID_HIGH]) << 16) |
           bvLogCore16(core, BV_LOG_OFF_RULE_POLICY_ID);
}
// An address word whose top byte is 0xFF stands for an IPv6 section.
inline bool bvLogAddrIsV6(uint32_t addressWord)
{
    return (addressWord >> 24) == 0xFF;
}
inline constexpr uint32_t BV_LOG_ADDR_V6 = 0xFF000000;

// ---- other sections ----

enum : uint32_t {
    BV_LOG_NAT_OFF_SRC_ADDR = 0,
    BV_LOG_NAT_OFF_DST_ADDR = 4,
    BV_LOG_NAT_OFF_SRC_PORT = 8,
    BV_LOG_NAT_OFF_DST_PORT = 10,
    // Accounting: seven counters, elapsedSecs first.
    BV_LOG_ACCT_ELAPSED_SECS = 0,
    BV_LOG_ACCT_BYTES_IN = 1,
    BV_LOG_ACCT_BYTES_OUT = 2,
    BV_LOG_ACCT_BYTES_TOTAL = 3,
    BV_LOG_ACCT_PACKETS_IN = 4,
    BV_LOG_ACCT_PACKETS_OUT = 5,
    BV_LOG_ACCT_PACKETS_TOTAL = 6,
    BV_LOG_ACCT_NUM_COUNTERS = 7,
    // Packet header.
    BV_LOG_PACKET_OFF_LEN = 0,
    BV_LOG_PACKET_OFF_NUM_PACKETS = 4,
    BV_LOG_PACKET_OFF_TRIGGER = 6,
};

inline uint32_t bvLogAcct(const BvLogAcctingData *a, uint32_t counter)
{
    return bvLogLoad32(a->bytes + 4 * counter);
}
inline uint32_t bvLogPacketDataLen(const BvLogPacketData *p)
{
    return bvLogLoad32(p->bytes + BV_LOG_PACKET_OFF_LEN);
}
// Half 0 is the more significant.
inline uint64_t bvLogIPv6Half(const BvLogIPv6 *a, int half)
{
    return bvLogLoad64(a->bytes + 8 * half);
}

// The eight strings in record order.
inline constexpr const char *BvLog::*bvLogStringMembers[BV_LOG_NUM_STRINGS] = {
    &BvLog::userStr,    &BvLog::roleStr,    &BvLog::uriStr,     &BvLog::srcZoneStr,
    &BvLog::dstZoneStr, &BvLog::srcIntfStr, &BvLog::dstIntfStr, &BvLog::miscStr};
// The slot of string index, for filling a BvLog.
inline const char **bvLogStringSlot(BvLog *log, unsigned index)
{
    return &(log->*bvLogStringMembers[index]);
}
inline const char *bvLogString(const BvLog *log, unsigned index)
{
    return log->*bvLogStringMembers[index];
}

// ---- codec ----

// Validates a host-order record and fills log. 1 on success, -1 for an
// invalid record, -2 for a corrupt variable-data kind. Category 5 and 6
// headers are rewritten in place (category 6, bits 20-27 cleared), so the
// buffer must be writable.
int bvLogDecode(void *logBuf, uint32_t logBufLen, BvLog *log);

// Writes log (host order) into buf in byte order 1 (host) or, for any other
// value, with every multi-byte field reversed. 1 with *outLen the record's
// length rounded up to 4 (the pad itself is not written), or -1 with *outLen
// the size the record needs; the buffer must be larger than that size.
int bvLogEncode(int byteOrder, const BvLog *log, void *buf, uint32_t bufSize, uint32_t *outLen);

using BvLogFlip16 = uint16_t (*)(uint16_t);
using BvLogFlip32 = uint32_t (*)(uint32_t);
using BvLogFlip64 = uint64_t (*)(uint64_t);
// The identity for byte order 1, a byte reversal otherwise.
BvLogFlip16 getFlip16Func(int byteOrder);
BvLogFlip32 getFlip32Func(int byteOrder);
BvLogFlip64 getFlip64Func(int byteOrder);

// Writes one string of the string section: len's low byte, then that many
// bytes of data; the cursor moves past both. Callers pass strlen + 1.
void SetStr(uint8_t **cursor, const void *data, uint32_t len);

void bvLogAssert(void);
