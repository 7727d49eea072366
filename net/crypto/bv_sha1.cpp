/*
 * Computes SHA-1 digests, in one call or fed in pieces through a Sha1Ctx. SHA1Update first
 * completes a partly filled block, then hashes whole blocks straight from the caller's bytes and
 * keeps the tail in the context as big-endian words; SHA1Final pads that tail and writes out the
 * state. A context has to go through SHA1Init, then its updates, then SHA1Final. Buffered words
 * and raw bytes have separate entry points, and both choose at run time between the CPU's SHA
 * instructions and the portable compress.
 */
#include "net/crypto/bv_sha1.h"

#include <cstring>

#include "net/crypto/bv_crypto_accel.h"
#include "net/crypto/bv_sha1_ni.h"

namespace {

// n must lie in 1..31: with 0 the right shift would be by 32 bits, which is undefined for a 32-bit
// value.
inline uint32_t rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

inline uint32_t loadBigEndian(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void storeBigEndian(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The 80 steps written out, over a 16-word ring of schedule words. The block
// words come either from the context (already words) or straight from the
// caller's bytes, so no block is copied before it is hashed.
struct WordSource {
    const uint32_t *words;
    uint32_t operator()(int i) const { return words[i]; }
};

struct ByteSource {
    const uint8_t *bytes;
    uint32_t operator()(int i) const { return loadBigEndian(bytes + 4 * i); }
};

#define SHA1_W0(i) (W[i] = src(i))
// Words 3, 8, 14 and 16 steps back, written as +13, +8, +2 and +0 modulo 16. For i = 16 it mixes
// slots 13, 8, 2 and 0 and overwrites slot 0, whose old word no later step needs.
#define SHA1_W(i) \
    (W[(i) & 15] = rol(W[((i) + 13) & 15] ^ W[((i) + 8) & 15] ^ W[((i) + 2) & 15] ^ W[(i) & 15], 1))
// Rather than moving five variables along after a step, the calls rotate the argument names, so z
// becomes the new first word and w is the only other one changed. The bit expression picks x where
// w has a 1 and y where it has a 0. SHA1_W0 also fills the ring, so steps 0 to 15 must run before
// R1 reads it.
#define R0(v, w, x, y, z, i)                                                        \
    z += ((w & (x ^ y)) ^ y) + SHA1_W0(i) + 0x5A827999u + rol(v, 5); \
    w = rol(w, 30);
#define R1(v, w, x, y, z, i)                                                       \
    z += ((w & (x ^ y)) ^ y) + SHA1_W(i) + 0x5A827999u + rol(v, 5); \
    w = rol(w, 30);
#define R2(v, w, x, y, z, i)                                          \
    z += (w ^ x ^ y) + SHA1_W(i) + 0x6ED9EBA1u + rol(v, 5); \
    w = rol(w, 30);
// Majority of w, x and y: a result bit is 1 when at least two of the three are.
#define R3(v, w, x, y, z, i)                                                        \
    z += (((w | x) & y) | (w & x)) + SHA1_W(i) + 0x8F1BBCDCu + rol(v, 5); \
    w = rol(w, 30);
#define R4(v, w, x, y, z, i)                                          \
    z += (w ^ x ^ y) + SHA1_W(i) + 0xCA62C1D6u + rol(v, 5); \
    w = rol(w, 30);

template <typename Source>
inline void compress(uint32_t *state, Source src)
{
    uint32_t W[16];
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    R0(a, b, c, d, e, 0); R0(e, a, b, c, d, 1); R0(d, e, a, b, c, 2); R0(c, d, e, a, b, 3);
    R0(b, c, d, e, a, 4); R0(a, b, c, d, e, 5); R0(e, a, b, c, d, 6); R0(d, e, a, b, c, 7);
    R0(c, d, e, a, b, 8); R0(b, c, d, e, a, 9); R0(a, b, c, d, e, 10); R0(e, a, b, c, d, 11);
    R0(d, e, a, b, c, 12); R0(c, d, e, a, b, 13); R0(b, c, d, e, a, 14); R0(a, b, c, d, e, 15);
    R1(e, a, b, c, d, 16); R1(d, e, a, b, c, 17); R1(c, d, e, a, b, 18); R1(b, c, d, e, a, 19);
    R2(a, b, c, d, e, 20); R2(e, a, b, c, d, 21); R2(d, e, a, b, c, 22); R2(c, d, e, a, b, 23);
    R2(b, c, d, e, a, 24); R2(a, b, c, d, e, 25); R2(e, a, b, c, d, 26); R2(d, e, a, b, c, 27);
    R2(c, d, e, a, b, 28); R2(b, c, d, e, a, 29); R2(a, b, c, d, e, 30); R2(e, a, b, c, d, 31);
    R2(d, e, a, b, c, 32); R2(c, d, e, a, b, 33); R2(b, c, d, e, a, 34); R2(a, b, c, d, e, 35);
    R2(e, a, b, c, d, 36); R2(d, e, a, b, c, 37); R2(c, d, e, a, b, 38); R2(b, c, d, e, a, 39);
    R3(a, b, c, d, e, 40); R3(e, a, b, c, d, 41); R3(d, e, a, b, c, 42); R3(c, d, e, a, b, 43);
    R3(b, c, d, e, a, 44); R3(a, b, c, d, e, 45); R3(e, a, b, c, d, 46); R3(d, e, a, b, c, 47);
    R3(c, d, e, a, b, 48); R3(b, c, d, e, a, 49); R3(a, b, c, d, e, 50); R3(e, a, b, c, d, 51);
    R3(d, e, a, b, c, 52); R3(c, d, e, a, b, 53); R3(b, c, d, e, a, 54); R3(a, b, c, d, e, 55);
    R3(e, a, b, c, d, 56); R3(d, e, a, b, c, 57); R3(c, d, e, a, b, 58); R3(b, c, d, e, a, 59);
    R4(a, b, c, d, e, 60); R4(e, a, b, c, d, 61); R4(d, e, a, b, c, 62); R4(c, d, e, a, b, 63);
    R4(b, c, d, e, a, 64); R4(a, b, c, d, e, 65); R4(e, a, b, c, d, 66); R4(d, e, a, b, c, 67);
    R4(c, d, e, a, b, 68); R4(b, c, d, e, a, 69); R4(a, b, c, d, e, 70); R4(e, a, b, c, d, 71);
    R4(d, e, a, b, c, 72); R4(c, d, e, a, b, 73); R4(b, c, d, e, a, 74); R4(a, b, c, d, e, 75);
    R4(e, a, b, c, d, 76); R4(d, e, a, b, c, 77); R4(c, d, e, a, b, 78); R4(b, c, d, e, a, 79);
    // Eighty steps are a multiple of five, so the names are back in place here and can be added to
    // the state in order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

#undef R0
#undef R1
#undef R2
#undef R3
#undef R4
#undef SHA1_W
#undef SHA1_W0

void processByteBlocks(uint32_t *state, const uint8_t *bytes, size_t count)
{
    if ((bvCryptoAccelEnabled() & BV_CRYPTO_ACCEL_SHA) != 0) {
        sha1NiProcessBytes(state, bytes, count);
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        compress(state, ByteSource{bytes + i * SHA1_BLOCK_SIZE});
    }
}

}  // namespace

void sha1ProcessBlocks(Sha1Ctx *ctx, const uint32_t *blocks, int count)
{
    // A negative count converted to size_t below would turn into a huge block count.
    if (count <= 0) {
        return;
    }
    if ((bvCryptoAccelEnabled() & BV_CRYPTO_ACCEL_SHA) != 0) {
        sha1NiProcessWords(ctx->state, blocks, size_t(count));
        return;
    }
    for (int i = 0; i < count; ++i) {
        compress(ctx->state, WordSource{blocks + 16 * i});
    }
}

int SHA1Init(Sha1Ctx *ctx)
{
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xEFCDAB89u;
    ctx->state[2] = 0x98BADCFEu;
    ctx->state[3] = 0x10325476u;
    ctx->state[4] = 0xC3D2E1F0u;
    ctx->bitCountLow = 0;
    ctx->bitCountHigh = 0;
    // block needs no clearing: with pending at 0 the next byte stored is the first of a word, and
    // that one overwrites.
    ctx->pending = 0;
    return 1;
}

namespace {

// Byte position pos of the block in its word's top-first place. A word is
// cleared by its first byte, so the bytes after `pending` are always zero.
inline void putPendingByte(Sha1Ctx *ctx, int pos, uint8_t byte)
{
    const int shift = 24 - 8 * (pos & 3);
    if ((pos & 3) == 0) {
        ctx->block[pos >> 2] = uint32_t(byte) << shift;
    } else {
        ctx->block[pos >> 2] |= uint32_t(byte) << shift;
    }
}

}  // namespace

int SHA1Update(Sha1Ctx *ctx, const void *data, int32_t length)
{
    if (length <= 0 || data == nullptr) {
        return 1;
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t left = size_t(length);

    // Shifting to bits drops the top three bits of length; the >> 29 below adds them to the high
    // word. A length of 0x20000000 gives addBits 0 and raises the high word by 1. A sum smaller
    // than its addend means the low word wrapped.
    const uint32_t addBits = uint32_t(length) << 3;
    ctx->bitCountLow += addBits;
    if (ctx->bitCountLow < addBits) {
        ctx->bitCountHigh++;
    }
    ctx->bitCountHigh += uint32_t(length) >> 29;

    // With 60 bytes pending and 10 new ones, four complete the block, it is compressed, and six go
    // on to the tail loop below.
    if (ctx->pending != 0) {
        int pos = ctx->pending;
        while (pos < SHA1_BLOCK_SIZE && left > 0) {
            putPendingByte(ctx, pos++, *p++);
            --left;
        }
        if (pos < SHA1_BLOCK_SIZE) {
            ctx->pending = pos;
            return 1;
        }
        sha1ProcessBlocks(ctx, ctx->block, 1);
        ctx->pending = 0;
    }

    const size_t whole = left / SHA1_BLOCK_SIZE;
    if (whole > 0) {
        processByteBlocks(ctx->state, p, whole);
        p += whole * SHA1_BLOCK_SIZE;
        left -= whole * SHA1_BLOCK_SIZE;
    }

    for (size_t i = 0; i < left; ++i) {
        putPendingByte(ctx, int(i), p[i]);
    }
    ctx->pending = int32_t(left);
    return 1;
}

int SHA1Final(Sha1Ctx *ctx, uint8_t *digest)
{
    int pos = ctx->pending;
    putPendingByte(ctx, pos++, 0x80);
    // The last 8 bytes of the final block hold the bit count. 55 pending bytes give pos 56 and
    // still fit; 56 give pos 57, so this block is zero-filled and compressed, and the count goes
    // into another one.
    if (pos > 56) {
        for (int w = (pos + 3) >> 2; w < 16; ++w) {
            ctx->block[w] = 0;
        }
        sha1ProcessBlocks(ctx, ctx->block, 1);
        pos = 0;
    }
    // Rounding up skips the word that the last byte already started and cleared: a 3-byte message
    // gives pos 4 and zeroes words 1 to 13.
    for (int w = (pos + 3) >> 2; w < 14; ++w) {
        ctx->block[w] = 0;
    }
    ctx->block[14] = ctx->bitCountHigh;
    ctx->block[15] = ctx->bitCountLow;
    sha1ProcessBlocks(ctx, ctx->block, 1);
    for (int i = 0; i < 5; ++i) {
        storeBigEndian(digest + 4 * i, ctx->state[i]);
    }
    ctx->pending = 0;
    return 1;
}

int bvSha1Hash(const void *data, int32_t length, uint8_t *digest)
{
    // Null data with length 0 passes, because SHA1Update then adds nothing and the result is the
    // digest of the empty message.
    if (length < 0 || (data == nullptr && length != 0) || digest == nullptr) {
        return -1;
    }
    Sha1Ctx ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, data, length);
    SHA1Final(&ctx, digest);
    // The block buffer holds the tail of the data, a key when one is hashed.
    explicit_bzero(&ctx, sizeof(ctx));
    return 0;
}
