/*
 * Converts the variable data block of a log record between host and reversed byte order, driven by
 * two tables indexed by kind: one with block sizes and one with the fields that need work. An
 * encode call first refuses kinds without an encoder and destinations that are too small, then
 * copies the block whole and rewrites the listed fields from the source. Three kinds need a
 * further step after that, for a flag byte or a count that must be limited. The size and layout
 * tables must stay in step, since offsets are not checked against the block size at run time.
 */
#include "logdb/bv_log_var_data.h"

#include <cstring>
#include <span>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "logdb/bv_log.h"

namespace
{

// Indexed by kind, so the position of an entry is its meaning and an insertion would shift all
// later kinds. The entry at 41 is all ones and must not reach a copy as a length.
constexpr uint32_t sizes[BV_LOG_VAR_DATA_MAX_ENUM + 1] = {
    0,   40, 76,  132, 104, 24,  52, 132, 76, 84, 84, 68,  68, 68, 12, 32,
    32,  4,  20,  68,  244, 132, 4,  132, 112, 88, 348, 64, 40, 48, 120, 72,
    48,  132, 4,  68,  132, 4,   36, 12,  132, BV_LOG_VAR_DATA_NO_SIZE, 4, 4, 36, 16, 0};

// One field a block's encoder converts; every other byte of the block is
// copied as it stands (byte fields, byte arrays, raw words, reserved words).
enum class Op : uint8_t { U16, U32, V6, Text };
// Offsets count from the start of the block and are the same in source and destination.
struct Field {
    uint16_t offset;
    Op op;
    // Counts the closing NUL. Eight bits are enough for the largest text here, 240, but a capacity
    // above 255 would not fit.
    uint8_t capacity; // text fields only
};

constexpr Field u16(uint16_t o)
{
    return {o, Op::U16, 0};
}
constexpr Field u32(uint16_t o)
{
    return {o, Op::U32, 0};
}
constexpr Field v6(uint16_t o)
{
    return {o, Op::V6, 0};
}
constexpr Field text(uint16_t o, uint8_t capacity)
{
    return {o, Op::Text, capacity};
}

// The first four bytes are not listed and are copied unchanged. The last field ends at 12 + 64 =
// 76, the size of kinds 2 and 8.
constexpr Field stateLine8[] = {text(4, 8), text(12, 64)};
constexpr Field stateLine16[] = {text(4, 16), text(20, 64)};
constexpr Field text128[] = {text(4, 128)};
constexpr Field text64[] = {text(4, 64)};
constexpr Field text16[] = {text(4, 16)};
constexpr Field text240[] = {text(4, 240)};
constexpr Field msrpcTcp[] = {u32(4), u16(16), u16(18), u32(20)};
constexpr Field msrpcTcpV6[] = {u32(4), u16(16), u16(18), u32(20), v6(24)};
// Shared by the plain and the IPv6 layout, so the two cannot drift apart. The groups at 16, 32 and
// 48 hold one 32-bit and two 16-bit numbers followed by eight bytes that keep their order; ten
// 32-bit words then run from 64 to the end at 104.
#define KVX_MSRPC_UDP_FIELDS                                                                       \
    u32(4), u32(16), u16(20), u16(22), u32(32), u16(36), u16(38), u32(48), u16(52), u16(54),       \
        u32(64), u32(68), u32(72), u32(76), u32(80), u32(84), u32(88), u32(92), u32(96), u32(100)
constexpr Field msrpcUdp[] = {KVX_MSRPC_UDP_FIELDS};
constexpr Field msrpcUdpV6[] = {KVX_MSRPC_UDP_FIELDS, v6(104)};
#undef KVX_MSRPC_UDP_FIELDS
constexpr Field portmapper[] = {u32(4),  u32(8),  u32(12), u32(16), u32(20), u32(24),
                                u32(28), u32(32), u32(36), u32(40), u32(44), u32(48)};
constexpr Field rpc8[] = {u32(4), u32(8), u32(12), u32(16), u32(20), u32(24), u32(28), u32(32)};
constexpr Field icmp[] = {u16(6), u16(8), u16(10)};
constexpr Field arp[] = {u16(4), u16(6), u16(10)};
constexpr Field arpV6[] = {u16(4), u16(6), u16(10), v6(32), v6(48)};
constexpr Field tcp[] = {u32(4),  u32(8),  u16(12), u16(14), u32(16),
                         u32(20), u16(26), u16(28), u16(30)};
constexpr Field dhcp[] = {u32(8), u16(12), u16(14), text(32, 16)};
constexpr Field dhcpV6[] = {u32(8), u16(12), u16(14), text(32, 16),
                            v6(48), v6(64),  v6(80),  v6(96)};
constexpr Field scan[] = {u32(4), text(8, 8), u32(20)};
// The word at 88 counts the address ranges behind it. It is listed here to be converted, while the
// addresses depend on its value and are handled in encodeBlock.
constexpr Field scanV6[] = {u32(4), text(8, 8), u32(20), u32(88)};
constexpr Field bwmon[] = {text(4, 32), u32(36), u32(40), u32(44)};
constexpr Field ape[] = {u32(0), u32(4), u32(8)};
constexpr Field alarm[] = {u32(0), u32(4), u32(8), u32(12)};
constexpr Field testKind[] = {text(0, 32), u32(32), u16(36)};

// Parallel to the size table, with one entry per kind. An empty entry means that the plain block
// copy is enough, except for kind 31, whose length word is written in encodeBlock. The spans refer
// to the constant arrays above, which live as long as the program.
const std::span<const Field> layouts[BV_LOG_VAR_DATA_MAX_ENUM + 1] = {
    {},   testKind,   stateLine8, text128,    msrpcUdp,    msrpcTcp,   portmapper,
    text128,     stateLine8, stateLine16, stateLine16, text64,    text64,     text64,
    icmp,        arp,        tcp,        {},  text16,      text64,     text240,
    text128,     {},  text128,    dhcpV6,     scan,        scanV6,     arpV6,
    msrpcTcpV6,  dhcp,       msrpcUdpV6, {},   bwmon,       text128,    {},
    text64,      text128,    {},  rpc8,       ape,         text128,    {},
    {},   {},  rpc8,       alarm,      {}};

struct Flips {
    BvLogFlip16 f16;
    BvLogFlip32 f32;
    BvLogFlip64 f64;
};

void flip16At(const Flips &f, const uint8_t *src, uint8_t *dst, uint32_t o)
{
    bvLogStore16(dst + o, f.f16(bvLogLoad16(src + o)));
}
void flip32At(const Flips &f, const uint8_t *src, uint8_t *dst, uint32_t o)
{
    bvLogStore32(dst + o, f.f32(bvLogLoad32(src + o)));
}
// An address is converted as two 64-bit halves. Each half is reversed within its own eight bytes,
// but the halves do not change places.
void flipV6At(const Flips &f, const uint8_t *src, uint8_t *dst, uint32_t o)
{
    bvLogStore64(dst + o, f.f64(bvLogLoad64(src + o)));
    bvLogStore64(dst + o + 8, f.f64(bvLogLoad64(src + o + 8)));
}

// A text field: at most capacity - 1 characters of the source and a NUL.
void copyText(const uint8_t *src, uint8_t *dst, uint32_t capacity)
{
    // The capacity must be at least 1, or the subtraction wraps. With capacity 64 and 80
    // characters without a NUL, the length is 63 and the NUL goes to index 63, so neither the read
    // nor the write leaves the field.
    const size_t n = strnlen(reinterpret_cast<const char *>(src), capacity - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Reads the count in host order from the source, because the destination may already hold it
// reversed. The comparison is unsigned, so a count with its top bit set is capped too.
uint32_t cappedCount(const uint8_t *src, uint32_t offset, uint32_t cap)
{
    const uint32_t n = bvLogLoad32(src + offset);
    return n < cap ? n : cap;
}

// The caller must have checked that the kind has an encoder and that the destination has room. The
// source must hold the full block and must not overlap the destination, as the block is moved with
// memcpy and the fields are then read from the source again.
void encodeBlock(const Flips &f, uint32_t kind, const uint8_t *src, uint8_t *dst)
{
    memcpy(dst, src, sizes[kind]);
    for (const Field &field : layouts[kind]) {
        switch (field.op) {
        case Op::U16:
            flip16At(f, src, dst, field.offset);
            break;
        case Op::U32:
            flip32At(f, src, dst, field.offset);
            break;
        case Op::V6:
            flipV6At(f, src, dst, field.offset);
            break;
        case Op::Text:
            copyText(src + field.offset, dst + field.offset, field.capacity);
            break;
        }
    }
    switch (kind) {
    case BV_LOG_VAR_DATA_TEST:
        // Only the top bit of the last byte is kept, so 0xFF becomes 0x80.
        dst[39] = src[39] & 0x80;
        break;
    case BV_LOG_VAR_DATA_SCAN_V6: {
        // The count is kept as sent; only the ranges the block holds are
        // written, each of two addresses.
        const uint32_t n = cappedCount(src, 88, BV_LOG_VAR_DATA_SCAN_MAX_RANGES);
        // Two addresses per range give at most 16, and the last one starts at 92 + 16 * 15 = 332
        // and ends exactly at the block size of 348. A count of 0 converts none.
        for (uint32_t i = 0; i < 2 * n; i++) {
            flipV6At(f, src, dst, 92 + 16 * i);
        }
        break;
    }
    case BV_LOG_VAR_DATA_TPX: {
        const uint32_t n = cappedCount(src, 4, BV_LOG_VAR_DATA_TPX_MAX_LEN);
        // Unlike the range count above, the capped value itself is stored: a length of 100 goes
        // out as 64, matching the 64 data bytes that the block copy has already placed from offset
        // 8.
        bvLogStore32(dst + 4, f.f32(n));
        break;
    }
    default:
        break;
    }
}

} // namespace

uint32_t bvLogVarDataSize(uint32_t varDataEnum)
{
    return varDataEnum <= BV_LOG_VAR_DATA_MAX_ENUM ? sizes[varDataEnum] : BV_LOG_VAR_DATA_NO_SIZE;
}

uint32_t bvLogVarDataNumBytes(uint32_t varDataEnum)
{
    if (varDataEnum > BV_LOG_VAR_DATA_MAX_ENUM) {
        // Kinds come from device records: one past the table is refused,
        // never looked up.
        ZO_TRACE(logDbLinkSupport_level, ZO_PRINTER_ERROR, "logVarDataEnum %d is exceeding arraysize %d\n",
                 static_cast<int>(varDataEnum), static_cast<int>(BV_LOG_VAR_DATA_MAX_ENUM));
        return BV_LOG_VAR_DATA_NO_SIZE;
    }
    return sizes[varDataEnum];
}

bool bvLogVarDataHasEncoder(uint32_t varDataEnum)
{
    return varDataEnum >= 1 && varDataEnum < BV_LOG_VAR_DATA_MAX_ENUM &&
           varDataEnum != BV_LOG_VAR_DATA_CORRUPT;
}

int bvLogVarDataEncode(int byteOrder, uint32_t varDataEnum, const void *src, void *dst,
                       uint32_t dstSize, uint32_t *outSize)
{
    // This must come before the table lookup below, since it also rejects kinds past the end of
    // the table.
    if (!bvLogVarDataHasEncoder(varDataEnum)) {
        return -1;
    }
    // Handed on before the size check, so that a buffer too small for this kind is traced by its
    // own encoder. Other kinds fail silently.
    if (varDataEnum == BV_LOG_VAR_DATA_TEST) {
        return logVarDataEncode_TEST(byteOrder, src, dst, dstSize, outSize);
    }
    if (dstSize < sizes[varDataEnum]) {
        return -1;
    }
    const Flips f = {getFlip16Func(byteOrder), getFlip32Func(byteOrder), getFlip64Func(byteOrder)};
    encodeBlock(f, varDataEnum, static_cast<const uint8_t *>(src), static_cast<uint8_t *>(dst));
    *outSize = sizes[varDataEnum];
    return 1;
}

// Can be called directly, so it repeats the room check. On failure neither the destination nor
// *outSize is touched.
int logVarDataEncode_TEST(int byteOrder, const void *src, void *dst, uint32_t dstSize,
                          uint32_t *outSize)
{
    const uint32_t need = sizes[BV_LOG_VAR_DATA_TEST];
    if (dstSize < need) {
        ZO_TRACE(logDbLinkSupport_level, ZO_PRINTER_WARN,
                 "buf (%u bytes) passed into logVarDataEncode_TEST() too small (need %u bytes)\n",
                 dstSize, need);
        return -1;
    }
    const Flips f = {getFlip16Func(byteOrder), getFlip32Func(byteOrder), getFlip64Func(byteOrder)};
    encodeBlock(f, BV_LOG_VAR_DATA_TEST, static_cast<const uint8_t *>(src),
                static_cast<uint8_t *>(dst));
    *outSize = need;
    return 1;
}
