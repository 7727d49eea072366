// Inputs read as a run of records: a flag byte, a 16-bit big-endian length
// (cut to what is left of the input), then that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/plug_buff.h"

// The next record: its flag byte, its length, and its bytes copied into buf,
// a fresh buffer of exactly that size (no headroom and no tail: reading past
// the record is reading past the allocation; empty for an empty record).
// False at the input's end or when memory is short.
inline bool fuzzNextRecord(const uint8_t *data, size_t size, size_t &at, uint8_t &flags,
                           size_t &length, PlugBuff &buf)
{
    if (at + 3 > size) {
        return false;
    }
    flags = data[at];
    length = (size_t(data[at + 1]) << 8) | data[at + 2];
    at += 3;
    if (length > size - at) {
        length = size - at;
    }
    buf = PlugBuff{};
    if (length > 0 && !netPlugAllocBuff(&buf, 0, length)) {
        return false;
    }
    if (length > 0) {
        memcpy(buf.dataStart, data + at, length);
        buf.dataEnd = buf.dataStart + length;
    }
    at += length;
    return true;
}

// Gives every record to take(flags, length, buf) in turn, then releases
// its buffer (take keeps one by moving it out and leaving an empty
// buffer). Ends at the input's end or when memory is short.
template <typename Take>
void fuzzEachRecord(const uint8_t *data, size_t size, Take take)
{
    size_t at = 0;
    uint8_t flags = 0;
    size_t length = 0;
    PlugBuff buf{};
    while (fuzzNextRecord(data, size, at, flags, length, buf)) {
        take(flags, length, buf);
        netPlugReleaseBuff(&buf);
    }
}

// Writes the low 32 bits of v big-endian at p: a record's own length put
// in as the length field of the message it carries.
inline void fuzzPut32(uint8_t *p, size_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
