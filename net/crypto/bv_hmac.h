// HMAC-SHA1 (RFC 2104, block size 64), the system's own keyed digest: the
// trailer of every encrypted link frame and the proof of the key exchange.
#pragma once

#include <cstdint>

#include "net/crypto/bv_sha1.h"

struct HmacShaCtx {
    Sha1Ctx sha;                       // the inner hash, then the outer one
    uint8_t outerPad[SHA1_BLOCK_SIZE]; // key block XOR 0x5c, kept until the end
};

// 0, or -1 (nothing done) for a null key or a key length of 0 or less. An
// empty key is refused although RFC 2104 allows it: the link never keys with
// nothing.
int hmac_shaInit(HmacShaCtx *ctx, const void *key, int32_t keyLength);
// 1. Null data or a length of 0 or less adds nothing.
int hmac_shaUpdate(HmacShaCtx *ctx, const void *data, int32_t length);
// 1. Note the order: the 20-byte output first, then the context.
int hmac_shaFinal(uint8_t *digest, HmacShaCtx *ctx);

// One-shot HMAC, key before data. 0, or -1 with the digest untouched when the
// key is refused, or for a negative data length or null data with a non-zero
// length.
int bvHmacSha1Hash(const void *key, int32_t keyLength, const void *data, int32_t dataLength,
                   uint8_t *digest);
