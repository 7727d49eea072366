// Key material of any length derived from a secret of any length with
// HMAC-SHA1; the key stores turn a one-time password that is not given as 40
// hexadecimal digits into the 20-byte key of the first key exchange.
#pragma once

#include <cstdint>

enum { BV_KEY_EXPAND_LABEL_SIZE = 52 };

// The label that, after a 4-byte big-endian counter, keys every HMAC of the
// expansion: its 52 characters without the closing NUL. Every party that
// derives a key from the same one-time password (this server's key stores and
// the devices) must use these very bytes.
inline constexpr char BV_KEY_EXPAND_LABEL[BV_KEY_EXPAND_LABEL_SIZE + 1] =
    "Korvanix link key expansion: one-time-password keys.";

// Fills out[0..outLen-1]. Block i of 20 bytes is HMAC-SHA1 keyed with
// (counter n-1-i || label) over the previous block (the secret for the first),
// n = outLen / 20; a remainder takes the first bytes of the HMAC keyed with
// counter 0xFFFFFFFF over the last message of that chain. 0, or -1 when an
// argument is null or zero (out untouched) or an HMAC fails.
int bvKeyExpand(const void *secret, uint32_t secretLen, uint8_t *out, uint32_t outLen);
