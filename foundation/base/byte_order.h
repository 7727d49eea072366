// Host and network byte order. Every pair is the same swap on this
// little-endian host and no swap on a big-endian one.
#pragma once

#include <bit>
#include <cstdint>

namespace zo_byte_order {
constexpr bool swaps = std::endian::native == std::endian::little;
} // namespace zo_byte_order

constexpr uint16_t zoHton16(uint16_t v)
{
    return zo_byte_order::swaps ? __builtin_bswap16(v) : v;
}
constexpr uint32_t zoHton32(uint32_t v)
{
    return zo_byte_order::swaps ? __builtin_bswap32(v) : v;
}
constexpr uint64_t zoHton64(uint64_t v)
{
    return zo_byte_order::swaps ? __builtin_bswap64(v) : v;
}
constexpr uint16_t zoNtoh16(uint16_t v)
{
    return zoHton16(v);
}
constexpr uint32_t zoNtoh32(uint32_t v)
{
    return zoHton32(v);
}
constexpr uint64_t zoNtoh64(uint64_t v)
{
    return zoHton64(v);
}
constexpr uint16_t bvHton16(uint16_t v)
{
    return zoHton16(v);
}
constexpr uint32_t bvHton32(uint32_t v)
{
    return zoHton32(v);
}
constexpr uint64_t bvHton64(uint64_t v)
{
    return zoHton64(v);
}
constexpr uint16_t bvNtoh16(uint16_t v)
{
    return zoHton16(v);
}
constexpr uint32_t bvNtoh32(uint32_t v)
{
    return zoHton32(v);
}
constexpr uint64_t bvNtoh64(uint64_t v)
{
    return zoHton64(v);
}
// A 16-bit value in network order, zero-extended into a 32-bit word.
constexpr uint32_t zoHton_16to32(uint16_t v)
{
    return zoHton16(v);
}
