// Big-endian packing of the wire fields of every protocol built on plugs.
// The packing calls do no bounds checks: callers size their buffers.
#pragma once

#include <cstddef>
#include <cstdint>

uint8_t *netPackInt(uint8_t *dst, uint32_t value);
const uint8_t *netUnpackInt(const uint8_t *src, uint32_t *value);
uint8_t *netPackShort(uint8_t *dst, uint16_t value);
const uint8_t *netUnpackShort(const uint8_t *src, uint16_t *value);
uint8_t *netPackString(uint8_t *dst, const char *text);
// Copies the NUL-terminated text at src when it ends within srcLength bytes
// and, with its NUL, is shorter than size; returns the byte after its NUL.
// Otherwise copies nothing and returns src.
const uint8_t *netUnpackString(const uint8_t *src, size_t srcLength, char *dst, size_t size);
uint8_t *netPackData(uint8_t *dst, const void *src, size_t length);
