// Binary key material as hexadecimal text and back: every key store keeps
// keys (device ids, RSA keys in memory form, one-time-password keys) as text.
#pragma once

#include <cstdint>

// Two upper-case digits per byte, high nibble first, then a NUL. 0, or -1
// ("buffer size too small") with nothing written when out is null or outSize
// is below 2 * dataLen + 1.
int bvBuf2HexStr(const uint8_t *data, uint32_t dataLen, char *out, uint32_t outSize);

// Digit pairs of text (either case) to bytes. 0 with *count = the bytes
// written, or -1 with *count untouched: null arguments, an odd length or more
// bytes than outSize, or a character that is no hexadecimal digit (the pairs
// before it are already stored).
int bvHexStr2Buf(const char *text, uint8_t *out, uint32_t outSize, uint32_t *count);
