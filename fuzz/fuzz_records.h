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
