// Test support: log records laid out byte by byte in either byte order,
// independently of the codec, and a golden record with every section.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace bvlogtest
{

// Lays a record out field by field in either byte order, independently of
// the codec.
class Bytes {
public:
    explicit Bytes(bool bigEndian = false) : big_(bigEndian) {}
    Bytes &u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    Bytes &raw(std::initializer_list<uint8_t> v)
    {
        b.insert(b.end(), v);
        return *this;
    }
    Bytes &n(uint64_t v, int width)
    {
        for (int i = 0; i < width; i++) {
            const int shift = big_ ? 8 * (width - 1 - i) : 8 * i;
            b.push_back(static_cast<uint8_t>(v >> shift));
        }
        return *this;
    }
    Bytes &u16(uint16_t v)
    {
        return n(v, 2);
    }
    Bytes &u32(uint32_t v)
    {
        return n(v, 4);
    }
    Bytes &v6(uint64_t hi, uint64_t lo)
    {
        return n(hi, 8).n(lo, 8);
    }
    Bytes &str(const std::string &s)
    {
        b.push_back(static_cast<uint8_t>(s.size() + 1));
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return *this;
    }
    Bytes &pad4()
    {
        while (b.size() % 4 != 0) {
            b.push_back(0);
        }
        return *this;
    }
    std::vector<uint8_t> b;

private:
    bool big_;
};

// 4-byte aligned copy of some bytes, with optional room behind them.
struct Aligned {
    explicit Aligned(const std::vector<uint8_t> &bytes, size_t extra = 0)
        : words((bytes.size() + extra) / 4 + 2, 0), length(static_cast<uint32_t>(bytes.size()))
    {
        if (!bytes.empty()) {
            memcpy(data(), bytes.data(), bytes.size());
        }
    }
    uint8_t *data()
    {
        return reinterpret_cast<uint8_t *>(words.data());
    }
    std::vector<uint8_t> bytes(uint32_t n) const
    {
        const auto *p = reinterpret_cast<const uint8_t *>(words.data());
        return std::vector<uint8_t>(p, p + n);
    }
    std::vector<uint32_t> words;
    uint32_t length;
};

inline constexpr uint32_t goldenFlags = 1u | (2u << 1) | (5u << 8) | (1u << 12) | (1u << 13) |
                                 (1u << 14) | (1u << 16) | (3u << 17) | (4u << 20) | (2u << 24) |
                                 (0xAu << 28);

// A record with every kind of section: NAT with an IPv6 source, accounting,
// an MSRPC-over-TCP block, an IPv6 source address and an inline capture.
inline std::vector<uint8_t> goldenRecord(bool bigEndian)
{
    Bytes r(bigEndian);
    r.u32(1600000000).u32((3u << 18) | 0x30007).u32(0x20001234).u32(0xFF000000).u32(0x0A010203);
    r.u16(1234).u16(443).u32((5u << 18) | 9).u16(7).u16(0x0102).u16(42).u16(5).u16(3);
    r.u8(6).u8(0x11).u32(goldenFlags);
    r.u32(0xFF000000).u32(0xC0A80001).u16(1000).u16(2000);
    for (uint32_t i = 1; i <= 7; i++) {
        r.u32(100 * i);
    }
    r.raw({0x99, 0, 0, 0}).u32(0xAABBCCDD).raw({5, 0, 3, 0x10, 0x10, 0, 0, 0});
    r.u16(0x0400).u16(0).u32(0x01020304);
    r.v6(0x20010db800000000ull, 1).v6(0xfe80000000000000ull, 0xabcd);
    r.str("alice").u8(1).u8(0).str("/x").str("trust").str("untrust").str("eth0").str("eth1");
    r.str("m");
    r.pad4().u32(3).u16(1).u16(0).raw({0xDE, 0xAD, 0xBE});
    return r.b;
}

} // namespace bvlogtest
