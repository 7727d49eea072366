/*
 * Converts log records between one flat buffer and a BvLog, which is a set of pointers to the
 * sections of a record. Decoding works in place: the pointers lead into the caller's buffer, which
 * must outlive the BvLog, while encoding copies the sections out and swaps their numbers if asked.
 * Both walk the same order: core, NAT, accounting, variable data, IPv6 addresses, strings, packet
 * data. The core header says which optional sections follow, so a change to the order or size of
 * one must be made in both directions.
 */
#include "logdb/bv_log.h"

#include <cstring>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "logdb/bv_log_to_str.h"
#include "logdb/bv_log_var_data.h"

#define LOG_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

namespace
{

// A failed check of the decoder, named by the expression it tests.
int validateFailed(const char *expression, unsigned line)
{
    LOG_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",
              expression, "bvLog", line);
    return -1;
}

// Returns -1 from the function that uses it, so it fits only where that is a valid result. The
// loop makes it one statement, usable in an unbraced if.
#define BV_LOG_VALIDATE(cond, text)                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            return validateFailed(text, __LINE__);                                                 \
        }                                                                                          \
    } while (0)

const char alignedText[] = "((bvUint32)ptr & 0x3) == 0";

// The empty string a zero length byte stands for; a record buffer has no
// NUL to point at for it.
const char emptyString[] = "";

uint16_t identity16(uint16_t v)
{
    return v;
}
uint32_t identity32(uint32_t v)
{
    return v;
}
uint64_t identity64(uint64_t v)
{
    return v;
}
uint16_t reverse16(uint16_t v)
{
    return __builtin_bswap16(v);
}
uint32_t reverse32(uint32_t v)
{
    return __builtin_bswap32(v);
}
uint64_t reverse64(uint64_t v)
{
    return __builtin_bswap64(v);
}

// Gives the next multiple of 4: 5 becomes 8, and 8 stays 8.
uint64_t roundUp4(uint64_t n)
{
    return (n + 3) & ~static_cast<uint64_t>(3);
}

// Which of the four address words stand for IPv6 sections; the NAT ones
// only with a NAT section.
struct V6Sections {
    // The order is source, destination, NAT source, NAT destination; the pointer arrays in the
    // decoder and encoder must match it.
    bool present[4];
};

// nat may be null when hasNat is false: it is not read then, and the two NAT entries stay false.
V6Sections v6Sections(const BvLogCoreData *core, const BvLogNatData *nat, bool hasNat)
{
    V6Sections s{};
    s.present[0] = bvLogAddrIsV6(bvLogCore32(core, BV_LOG_OFF_SRC_ADDR));
    s.present[1] = bvLogAddrIsV6(bvLogCore32(core, BV_LOG_OFF_DST_ADDR));
    if (hasNat) {
        s.present[2] = bvLogAddrIsV6(bvLogLoad32(nat->bytes + BV_LOG_NAT_OFF_SRC_ADDR));
        s.present[3] = bvLogAddrIsV6(bvLogLoad32(nat->bytes + BV_LOG_NAT_OFF_DST_ADDR));
    }
    return s;
}

} // namespace

// Returns 1 on success, -2 for an unknown variable data kind and -1 for any other refusal. The
// sections are found by moving an offset through the buffer. After a refusal some fields of log
// may already be set, and others hold what they held before, so the caller must not use them.
int bvLogDecode(void *logBuf, uint32_t logBufLen, BvLog *log)
{
    uint8_t *const base = static_cast<uint8_t *>(logBuf);
    BV_LOG_VALIDATE((reinterpret_cast<uintptr_t>(logBuf) & 0x3) == 0,
                    "((bvUint32)logBuf & 0x3) == 0");
    // A buffer of exactly the core length is refused too, because the length bytes of the strings
    // must still follow.
    if (logBufLen <= BV_LOG_CORE_LEN) {
        LOG_TRACE(ZO_PRINTER_ERROR, "logBufLen %d <= %d\n", static_cast<int>(logBufLen),
                  static_cast<int>(BV_LOG_CORE_LEN));
        return -1;
    }
    if (logBufLen > BV_LOG_MAX_LEN) {
        LOG_TRACE(ZO_PRINTER_ERROR, "logBufLen %d >= %d\n", static_cast<int>(logBufLen),
                  static_cast<int>(BV_LOG_MAX_LEN + 1));
        return -1;
    }
    BvLogCoreData *core = reinterpret_cast<BvLogCoreData *>(base);
    log->coreData = core;
    size_t offset = BV_LOG_CORE_LEN;

    // Categories 5 and 6 are one category to every reader; the rewrite runs
    // before the kind check, so a record refused there is still rewritten.
    const uint32_t category = bvLogCoreGet(core, BV_LOG_CATEGORY_ENUM);
    if (category == 5 || category == 6) {
        uint32_t word = bvLogCore32(core, BV_LOG_OFF_CATEGORY);
        // Keeps the low 20 bits, puts 6 in the top four and clears the eight between: 0x5AB12345
        // becomes 0x60012345.
        word = (word & 0x000FFFFF) | (6u << 28);
        bvLogCoreSet32(core, BV_LOG_OFF_CATEGORY, word);
    }

    const uint32_t kind = bvLogCore16(core, BV_LOG_OFF_VAR_DATA_ENUM);
    const uint32_t varSize = bvLogVarDataSize(kind);
    if (varSize == BV_LOG_VAR_DATA_NO_SIZE) {
        LOG_TRACE(ZO_PRINTER_ERROR, "Corrupted varDataEnum - (%u)\n", kind);
        return -2;
    }

    const bool hasNat = bvLogCoreGet(core, BV_LOG_HAS_NAT_DATA) != 0;
    log->natData = nullptr;
    if (hasNat) {
        log->natData = reinterpret_cast<BvLogNatData *>(base + offset);
        offset += BV_LOG_NAT_LEN;
    }
    log->acctingData = nullptr;
    if (bvLogCoreGet(core, BV_LOG_HAS_ACCTING_DATA) != 0) {
        BV_LOG_VALIDATE((offset & 3) == 0, alignedText);
        log->acctingData = reinterpret_cast<BvLogAcctingData *>(base + offset);
        offset += BV_LOG_ACCT_LEN;
    }
    log->varData = nullptr;
    // Kind 0 means that the record has no variable data, so the pointer stays null and the offset
    // does not move.
    if (kind != 0) {
        BV_LOG_VALIDATE((offset & 3) == 0, alignedText);
        log->varData = base + offset;
        offset += varSize;
    }
    // The NAT section must lie inside the buffer before its address words
    // are read.
    BV_LOG_VALIDATE(offset <= logBufLen, "(bvUint32)ptr-(bvUint32)logBuf <= logBufLen");
    const V6Sections v6 = v6Sections(core, log->natData, hasNat);
    BvLogIPv6 **v6Pointers[4] = {&log->srcAddrv6, &log->dstAddrv6, &log->natSrcAddrv6,
                                 &log->natDstAddrv6};
    // The IPv6 sections have no length check of their own. The string loop below refuses an offset
    // at or past the end before it reads there, so a record cut short here still fails.
    for (int i = 0; i < 4; i++) {
        *v6Pointers[i] = nullptr;
        if (v6.present[i]) {
            BV_LOG_VALIDATE((offset & 3) == 0, alignedText);
            *v6Pointers[i] = reinterpret_cast<BvLogIPv6 *>(base + offset);
            offset += BV_LOG_IPV6_LEN;
        }
    }

    for (unsigned i = 0; i < BV_LOG_NUM_STRINGS; i++) {
        // The first test guards the read of the length byte in the second. With offset 100 and a
        // length byte of 5, the string takes bytes 100 to 105 and the buffer must hold at least
        // 106.
        if (offset >= logBufLen || offset + 1 + base[offset] > logBufLen) {
            LOG_TRACE(ZO_PRINTER_ERROR, "String Length not right. Given %u, Need at least %u\n",
                      logBufLen, static_cast<unsigned>(offset));
            return -1;
        }
        // The length counts the closing NUL, so "abc" is stored as 4, the three letters and 0.
        // Only that last byte is checked; a NUL earlier in the string just ends it sooner for its
        // readers.
        const uint32_t len = base[offset];
        if (len == 0) {
            *bvLogStringSlot(log, i) = emptyString;
        } else {
            // Every reader takes the strings as NUL-terminated.
            BV_LOG_VALIDATE(base[offset + len] == 0, "str[len - 1] == '\\0'");
            *bvLogStringSlot(log, i) = reinterpret_cast<const char *>(base + offset + 1);
        }
        offset += 1 + len;
    }

    log->packetData = nullptr;
    if (bvLogCoreGet(core, BV_LOG_HAS_PACKET_DATA) != 0) {
        // The packet section starts at a multiple of 4 from the start of the record: strings that
        // end at 113 put it at 116. The header must fit before its length word is read.
        offset = roundUp4(offset);
        BV_LOG_VALIDATE(offset + BV_LOG_PACKET_HDR_LEN <= logBufLen,
                        "(bvUint32)ptr-(bvUint32)logBuf <= logBufLen");
        log->packetData = reinterpret_cast<BvLogPacketData *>(base + offset);
        const uint32_t len = bvLogPacketDataLen(log->packetData);
        // With the flag set, the section has a fixed size and the rest of the length word is not
        // used as a byte count.
        offset += (len & BV_LOG_PACKET_REF_FLAG) != 0
                      ? size_t{BV_LOG_PACKET_REF_LEN}
                      : BV_LOG_PACKET_HDR_LEN + static_cast<size_t>(len);
    }
    // This covers the packet bytes just added. Bytes left over after the record are accepted and
    // ignored.
    BV_LOG_VALIDATE(offset <= logBufLen, "(bvUint32)ptr-(bvUint32)logBuf <= logBufLen");

    // The level is tested first so that the record is turned into text only when debug output is
    // on.
    if (logDbLinkSupport_level.load(std::memory_order_relaxed) >= ZO_PRINTER_DEBUG) {
        LOG_TRACE(ZO_PRINTER_DEBUG, "AAAA log is %s!\n", bvLogToStr(log));
    }
    return 1;
}

// Order 1 keeps values as they are and any other number reverses their bytes, so 0x1234 becomes
// 0x3412. The 32-bit and 64-bit selectors follow the same rule.
BvLogFlip16 getFlip16Func(int byteOrder)
{
    return byteOrder == 1 ? identity16 : reverse16;
}
BvLogFlip32 getFlip32Func(int byteOrder)
{
    return byteOrder == 1 ? identity32 : reverse32;
}
BvLogFlip64 getFlip64Func(int byteOrder)
{
    return byteOrder == 1 ? identity64 : reverse64;
}

// len includes the NUL and must not exceed 255, since it is cut to one byte. "abc" with len 4
// writes five bytes and moves the cursor by 5. There is no check for room: the caller must have
// made it.
void SetStr(uint8_t **cursor, const void *data, uint32_t len)
{
    const uint8_t n = static_cast<uint8_t>(len);
    (*cursor)[0] = n;
    memcpy(*cursor + 1, data, n);
    *cursor += 1 + n;
}

void bvLogAssert(void) {}

// Works in two passes: the first adds up the size and makes the refusals, the second writes, so
// buf is untouched when -1 is returned. *outLen is then 0 if a section or encoder is lacking, or
// the size needed if a string is too long or the buffer too small.
int bvLogEncode(int byteOrder, const BvLog *log, void *buf, uint32_t bufSize, uint32_t *outLen)
{
    const BvLogFlip16 f16 = getFlip16Func(byteOrder);
    const BvLogFlip32 f32 = getFlip32Func(byteOrder);
    const BvLogFlip64 f64 = getFlip64Func(byteOrder);
    const BvLogCoreData *core = log->coreData;
    const bool hasNat = bvLogCoreGet(core, BV_LOG_HAS_NAT_DATA) != 0;
    const bool hasAcct = bvLogCoreGet(core, BV_LOG_HAS_ACCTING_DATA) != 0;
    const bool hasPacket = bvLogCoreGet(core, BV_LOG_HAS_PACKET_DATA) != 0;
    const uint32_t kind = bvLogCore16(core, BV_LOG_OFF_VAR_DATA_ENUM);
    *outLen = 0;

    // Sections the header announces but the caller did not give are refused
    // rather than read through a null pointer.
    if (kind != 0 && !bvLogVarDataHasEncoder(kind)) {
        LOG_TRACE(ZO_PRINTER_ERROR, "varDataEnum %u has no encoder\n", kind);
        return -1;
    }
    if ((kind != 0 && log->varData == nullptr) ||
        (hasNat && log->natData == nullptr) || (hasAcct && log->acctingData == nullptr) ||
        (hasPacket && log->packetData == nullptr)) {
        LOG_TRACE(ZO_PRINTER_ERROR, "log (varDataEnum %u) lacks a section its header announces\n",
                  kind);
        return -1;
    }
    const V6Sections v6 = v6Sections(core, log->natData, hasNat);
    const BvLogIPv6 *v6Pointers[4] = {log->srcAddrv6, log->dstAddrv6, log->natSrcAddrv6,
                                      log->natDstAddrv6};

    // This counts one length byte for each string; the loop below adds the characters and the NUL,
    // so "abc" costs 5 bytes in all and an empty or null string 2.
    uint64_t needed = BV_LOG_CORE_LEN + BV_LOG_NUM_STRINGS;
    needed += hasNat ? uint32_t{BV_LOG_NAT_LEN} : 0;
    needed += hasAcct ? uint32_t{BV_LOG_ACCT_LEN} : 0;
    needed += kind != 0 ? bvLogVarDataSize(kind) : 0;
    size_t strLens[BV_LOG_NUM_STRINGS];
    bool tooLong = false;
    for (unsigned i = 0; i < BV_LOG_NUM_STRINGS; i++) {
        const char *s = bvLogString(log, i);
        strLens[i] = s != nullptr ? strlen(s) : 0;
        tooLong = tooLong || strLens[i] > BV_LOG_MAX_STR_LEN;
        needed += strLens[i] + 1;
    }
    for (int i = 0; i < 4; i++) {
        if (v6.present[i]) {
            if (v6Pointers[i] == nullptr) {
                LOG_TRACE(ZO_PRINTER_ERROR, "log lacks IPv6 address %d its header announces\n", i);
                return -1;
            }
            needed += BV_LOG_IPV6_LEN;
        }
    }
    if (hasPacket) {
        // The padding is counted as the writer will place it. The sum is 64 bits wide, so a large
        // packet length cannot wrap round to a small one and pass the size check.
        needed = roundUp4(needed) + BV_LOG_PACKET_HDR_LEN + bvLogPacketDataLen(log->packetData);
    }
    *outLen = needed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(needed);
    if (tooLong) {
        // A length byte cannot count past 255: the string would wrap.
        LOG_TRACE(ZO_PRINTER_ERROR, "log string longer than %u characters\n",
                  static_cast<unsigned>(BV_LOG_MAX_STR_LEN));
        return -1;
    }
    // The buffer must be larger than the size needed; one of exactly that size is refused.
    if (needed >= bufSize) {
        LOG_TRACE(ZO_PRINTER_ERROR, "passed logBuf (%u bytes) too small (needs to be %u bytes)\n",
                  bufSize, *outLen);
        return -1;
    }

    uint8_t *const out = static_cast<uint8_t *>(buf);
    // The core is copied field by field, because a swap depends on the width of each field; the
    // single bytes further down need none.
    for (uint32_t o : {BV_LOG_OFF_TIME_GENERATED, BV_LOG_OFF_DEVICE_DOMAIN, BV_LOG_OFF_CATEGORY,
                       BV_LOG_OFF_SRC_ADDR, BV_LOG_OFF_DST_ADDR, BV_LOG_OFF_RULE_DOMAIN,
                       BV_LOG_OFF_FLAGS}) {
        bvLogStore32(out + o, f32(bvLogCore32(core, o)));
    }
    for (uint32_t o : {BV_LOG_OFF_SRC_PORT, BV_LOG_OFF_DST_PORT, BV_LOG_OFF_DEVICE_RECORD_ID,
                       BV_LOG_OFF_RULE_POLICY_ID, BV_LOG_OFF_RULE_NUMBER, BV_LOG_OFF_VAR_DATA_ENUM,
                       BV_LOG_OFF_REPEAT_COUNT}) {
        bvLogStore16(out + o, f16(bvLogCore16(core, o)));
    }
    out[BV_LOG_OFF_PROTOCOL] = core->bytes[BV_LOG_OFF_PROTOCOL];
    out[BV_LOG_OFF_RULE_POLICY_ID_HIGH] = core->bytes[BV_LOG_OFF_RULE_POLICY_ID_HIGH];
    uint8_t *cursor = out + BV_LOG_CORE_LEN;

    if (hasNat) {
        const uint8_t *nat = log->natData->bytes;
        bvLogStore32(cursor + 0, f32(bvLogLoad32(nat + 0)));
        bvLogStore32(cursor + 4, f32(bvLogLoad32(nat + 4)));
        bvLogStore16(cursor + 8, f16(bvLogLoad16(nat + 8)));
        bvLogStore16(cursor + 10, f16(bvLogLoad16(nat + 10)));
        cursor += BV_LOG_NAT_LEN;
    }
    if (hasAcct) {
        for (uint32_t i = 0; i < BV_LOG_ACCT_NUM_COUNTERS; i++) {
            bvLogStore32(cursor + 4 * i, f32(bvLogAcct(log->acctingData, i)));
        }
        cursor += BV_LOG_ACCT_LEN;
    }
    if (kind != 0) {
        uint32_t written = 0;
        const uint32_t room = bufSize - static_cast<uint32_t>(cursor - out);
        bvLogVarDataEncode(byteOrder, kind, log->varData, cursor, room, &written);
        // The cursor moves by the size from the table, not by the count in written, because the
        // decoder steps over the section by that same size.
        cursor += bvLogVarDataSize(kind);
    }
    for (int i = 0; i < 4; i++) {
        if (v6.present[i]) {
            // Each half is swapped on its own and the two halves keep their places.
            bvLogStore64(cursor, f64(bvLogIPv6Half(v6Pointers[i], 0)));
            bvLogStore64(cursor + 8, f64(bvLogIPv6Half(v6Pointers[i], 1)));
            cursor += BV_LOG_IPV6_LEN;
        }
    }
    for (unsigned i = 0; i < BV_LOG_NUM_STRINGS; i++) {
        const char *s = bvLogString(log, i);
        // The added 1 is the NUL. A null string goes out like an empty one, as length 1 and a NUL,
        // so the decoder gives back an empty string and not null.
        SetStr(&cursor, s != nullptr ? s : emptyString, static_cast<uint32_t>(strLens[i] + 1));
    }
    if (hasPacket) {
        cursor = out + roundUp4(static_cast<uint64_t>(cursor - out));
        const uint8_t *p = log->packetData->bytes;
        // len stays unswapped because it is also the byte count of the copy below; only the stored
        // word goes through f32.
        const uint32_t len = bvLogPacketDataLen(log->packetData);
        bvLogStore32(cursor, f32(len));
        bvLogStore16(cursor + 4, f16(bvLogLoad16(p + 4)));
        bvLogStore16(cursor + 6, f16(bvLogLoad16(p + 6)));
        memcpy(cursor + BV_LOG_PACKET_HDR_LEN, p + BV_LOG_PACKET_HDR_LEN, len);
    }
    *outLen = static_cast<uint32_t>(roundUp4(needed));
    return 1;
}
