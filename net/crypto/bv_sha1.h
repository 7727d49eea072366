// SHA-1 digest (FIPS 180-1), the system's own: the link crypto's message
// authentication, key expansion and RSA signatures rest on it.
#pragma once

#include <cstdint>

enum { SHA1_DIGEST_SIZE = 20, SHA1_BLOCK_SIZE = 64 };

// A running digest, owned by its caller.
struct Sha1Ctx {
    uint32_t state[5];      // H0..H4
    uint32_t bitCountLow;   // message length so far in bits, low word
    uint32_t bitCountHigh;  // and high word
    uint32_t block[16];     // pending bytes of the current block, as big-endian words
    int32_t pending;        // bytes held in block, 0..63
};

// All return 1. A length of 0 (or a negative length, or null data) adds
// nothing.
int SHA1Init(Sha1Ctx *ctx);
int SHA1Update(Sha1Ctx *ctx, const void *data, int32_t length);
// Writes the 20-byte digest. The context needs a new SHA1Init before reuse.
int SHA1Final(Sha1Ctx *ctx, uint8_t *digest);

// Compression of count blocks of sixteen words (host order, each assembled
// big-endian from its four bytes) into ctx->state.
void sha1ProcessBlocks(Sha1Ctx *ctx, const uint32_t *blocks, int count);

// One-shot digest of length bytes. Returns 0; -1 for a negative length or
// null data with a non-zero length (digest untouched).
int bvSha1Hash(const void *data, int32_t length, uint8_t *digest);
