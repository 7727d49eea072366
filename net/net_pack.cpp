/*
 * Moves integers, strings and raw bytes to and from a byte buffer one field at a time, each call
 * returning the position for the next field so that calls can be chained.
 */
#include "net/net_pack.h"

#include <cstring>

uint8_t *netPackInt(uint8_t *dst, uint32_t value)
{
    // Shifting makes the result independent of host byte order and of dst's alignment: 0x01020304
    // is stored as 01 02 03 04.
    dst[0] = static_cast<uint8_t>(value >> 24);
    dst[1] = static_cast<uint8_t>(value >> 16);
    dst[2] = static_cast<uint8_t>(value >> 8);
    dst[3] = static_cast<uint8_t>(value);
    return dst + 4;
}

const uint8_t *netUnpackInt(const uint8_t *src, uint32_t *value)
{
    *value = static_cast<uint32_t>(src[0]) << 24 | static_cast<uint32_t>(src[1]) << 16 |
             static_cast<uint32_t>(src[2]) << 8 | src[3];
    return src + 4;
}

uint8_t *netPackShort(uint8_t *dst, uint16_t value)
{
    dst[0] = static_cast<uint8_t>(value >> 8);
    dst[1] = static_cast<uint8_t>(value);
    return dst + 2;
}

const uint8_t *netUnpackShort(const uint8_t *src, uint16_t *value)
{
    *value = static_cast<uint16_t>(src[0] << 8 | src[1]);
    return src + 2;
}

uint8_t *netPackString(uint8_t *dst, const char *text)
{
    const size_t n = strlen(text) + 1;
    memcpy(dst, text, n);
    return dst + n;
}

const uint8_t *netUnpackString(const uint8_t *src, size_t srcLength, char *dst, size_t size)
{
    const void *nul = memchr(src, '\0', srcLength);
    if (nul == nullptr) {
        // Success advances by at least the NUL, so an unchanged pointer can only mean failure.
        return src;
    }
    const size_t n = static_cast<size_t>(static_cast<const uint8_t *>(nul) - src) + 1;
    // n includes the NUL, and an exact fit is refused too: with size 4, "ab" (n = 3) is copied but
    // "abc" (n = 4) is not.
    if (n >= size) {
        return src;
    }
    memcpy(dst, src, n);
    return src + n;
}

uint8_t *netPackData(uint8_t *dst, const void *src, size_t length)
{
    memcpy(dst, src, length);
    return dst + length;
}
