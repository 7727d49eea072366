/*
 * Hashes a byte string to 32 bits by stirring it into three running words, a, b and c. zoHash32
 * adds each full 12-byte block as three little-endian words and calls mix; the 0 to 11 bytes left
 * and the total length go in before one last mix, and c is the result. __Hash32 forwards to it, so
 * the two names agree.
 */
#include "foundation/base/hash32.h"

namespace
{

constexpr uint32_t kGoldenRatio = 0x9e3779b9u;

// clang-format off
inline void mix(uint32_t &a, uint32_t &b, uint32_t &c)
{
    // Each step changes one word by the other two alone, so it can be undone and distinct states
    // stay distinct.
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
}
// clang-format on

inline uint32_t littleEndianWord(const unsigned char *k)
{
    // The casts precede the shifts: a byte promotes to int, where 0x80 << 24 would not fit.
    return static_cast<uint32_t>(k[0]) | static_cast<uint32_t>(k[1]) << 8 |
           static_cast<uint32_t>(k[2]) << 16 | static_cast<uint32_t>(k[3]) << 24;
}

} // namespace

uint32_t zoHash32(const void *key, size_t length)
{
    const auto *k = static_cast<const unsigned char *>(key);
    uint32_t a = kGoldenRatio;
    uint32_t b = kGoldenRatio;
    uint32_t c = 0;
    size_t left = length;
    while (left >= 12) {
        a += littleEndianWord(k);
        b += littleEndianWord(k + 4);
        c += littleEndianWord(k + 8);
        mix(a, b, c);
        k += 12;
        left -= 12;
    }
    // The full length, not left, goes in, so four and five zero bytes differ before the last mix.
    c += static_cast<uint32_t>(length);
    // The low byte of c holds the length, so the tail's bytes 8-10 start at bit 8.
    switch (left) {
    // Cases fall through: with 6 bytes left, k[5] and k[4] go into b, then k[3] to k[0] into a.
    case 11:
        c += static_cast<uint32_t>(k[10]) << 24;
        [[fallthrough]];
    case 10:
        c += static_cast<uint32_t>(k[9]) << 16;
        [[fallthrough]];
    case 9:
        c += static_cast<uint32_t>(k[8]) << 8;
        [[fallthrough]];
    case 8:
        b += static_cast<uint32_t>(k[7]) << 24;
        [[fallthrough]];
    case 7:
        b += static_cast<uint32_t>(k[6]) << 16;
        [[fallthrough]];
    case 6:
        b += static_cast<uint32_t>(k[5]) << 8;
        [[fallthrough]];
    case 5:
        b += k[4];
        [[fallthrough]];
    case 4:
        a += static_cast<uint32_t>(k[3]) << 24;
        [[fallthrough]];
    case 3:
        a += static_cast<uint32_t>(k[2]) << 16;
        [[fallthrough]];
    case 2:
        a += static_cast<uint32_t>(k[1]) << 8;
        [[fallthrough]];
    case 1:
        a += k[0];
        [[fallthrough]];
    default:
        break;
    }
    mix(a, b, c);
    return c;
}

uint32_t __Hash32(const void *key, size_t length)
{
    return zoHash32(key, length);
}
