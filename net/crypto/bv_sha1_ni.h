// SHA-1 compression on the x86-64 SHA extensions; used by the SHA-1 code only
// when the CPU has them (bv_crypto_accel.h). Same results as the portable
// steps.
#pragma once

#include <cstddef>
#include <cstdint>

// count 64-byte blocks straight from the message bytes.
void sha1NiProcessBytes(uint32_t *state, const uint8_t *bytes, size_t count);
// count blocks of sixteen host-order words, each word big-endian assembled.
void sha1NiProcessWords(uint32_t *state, const uint32_t *words, size_t count);
