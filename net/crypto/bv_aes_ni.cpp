/*
 * Enciphers and deciphers runs of 16-byte blocks in ECB and CBC with the x86-64 AES instructions.
 * An entry point names an Op and hands its arguments to byRounds, which converts the round keys
 * and turns the round count into a template argument, so the round loops have a fixed length. The
 * Op then runs the block loop, which takes eight blocks at a time where they do not depend on each
 * other. Nothing is kept between calls except the IV that CBC decryption writes back to its
 * caller. On other processors the same functions exist but abort.
 */
#include "net/crypto/bv_aes_ni.h"

#if defined(__x86_64__)

#include "net/crypto/bv_aes_ni_block.h"

namespace {

using namespace aes_ni;

// Several independent blocks at once keep the pipelined AES unit busy.
constexpr size_t lanes = 8;

// Gives what crypt1 would give for each of the eight blocks. All lanes pass one round before the
// next begins, so neighbouring instructions do not wait for each other's result. To decrypt, keys
// must hold the equivalent inverse cipher's round keys, because aesdec applies InvMixColumns
// before it adds the key.
template <int Rounds, bool Decrypt>
AES_NI_TARGET inline void cryptLanes(const RoundKeys &keys, __m128i *x)
{
    for (size_t j = 0; j < lanes; ++j) {
        x[j] = _mm_xor_si128(x[j], keys.k[0]);
    }
    for (int r = 1; r < Rounds; ++r) {
        const __m128i k = keys.k[r];
        for (size_t j = 0; j < lanes; ++j) {
            x[j] = Decrypt ? _mm_aesdec_si128(x[j], k) : _mm_aesenc_si128(x[j], k);
        }
    }
    for (size_t j = 0; j < lanes; ++j) {
        x[j] = Decrypt ? _mm_aesdeclast_si128(x[j], keys.k[Rounds])
                       : _mm_aesenclast_si128(x[j], keys.k[Rounds]);
    }
}

// Groups of eight go first and the rest one by one: 19 blocks make two groups and three single
// blocks. A group is loaded completely before its first store, so in and out may be the same
// buffer.
template <int Rounds, bool Decrypt>
AES_NI_TARGET void ecb(const RoundKeys &keys, const uint8_t *in, uint8_t *out, size_t blocks)
{
    size_t i = 0;
    for (; i + lanes <= blocks; i += lanes) {
        __m128i x[lanes];
        for (size_t j = 0; j < lanes; ++j) {
            x[j] = load(in + 16 * (i + j));
        }
        cryptLanes<Rounds, Decrypt>(keys, x);
        for (size_t j = 0; j < lanes; ++j) {
            store(out + 16 * (i + j), x[j]);
        }
    }
    for (; i < blocks; ++i) {
        const __m128i x = load(in + 16 * i);
        store(out + 16 * i, crypt1<Rounds, Decrypt>(keys, x));
    }
}

template <int Rounds>
AES_NI_TARGET void cbcEncrypt(const RoundKeys &keys, const uint8_t *iv, const uint8_t *in,
                              uint8_t *out, size_t blocks)
{
    // Each block needs the ciphertext before it, so lanes are not possible here. The final chain
    // value is not written to iv; a caller that goes on must take it from the last output block.
    __m128i chain = load(iv);
    for (size_t i = 0; i < blocks; ++i) {
        chain = crypt1<Rounds, false>(keys, _mm_xor_si128(load(in + 16 * i), chain));
        store(out + 16 * i, chain);
    }
}

// Every ciphertext block is read before its place may be overwritten, so
// in-place decryption works.
template <int Rounds>
AES_NI_TARGET void cbcDecrypt(const RoundKeys &keys, uint8_t *iv, const uint8_t *in, uint8_t *out,
                              size_t blocks)
{
    __m128i chain = load(iv);
    size_t i = 0;
    for (; i + lanes <= blocks; i += lanes) {
        __m128i c[lanes], x[lanes];
        for (size_t j = 0; j < lanes; ++j) {
            c[j] = x[j] = load(in + 16 * (i + j));
        }
        cryptLanes<Rounds, true>(keys, x);
        for (size_t j = 0; j < lanes; ++j) {
            store(out + 16 * (i + j), _mm_xor_si128(x[j], j == 0 ? chain : c[j - 1]));
        }
        // Taken from c and not from in, which the stores above have overwritten when both buffers
        // are the same.
        chain = c[lanes - 1];
    }
    for (; i < blocks; ++i) {
        const __m128i c0 = load(in + 16 * i);
        store(out + 16 * i, _mm_xor_si128(crypt1<Rounds, true>(keys, c0), chain));
        chain = c0;
    }
    // With no blocks this writes back the value just loaded, so the IV stays as it was.
    store(iv, chain);
}

// Op is a struct with a static run because a function template cannot be a template argument.
// rounds must be 10, 12 or 14; it also sets how much loadKeys reads, rounds + 1 keys of four
// words, so 60 words for 14 rounds.
template <template <int> class Op, typename... Args>
AES_NI_TARGET void byRounds(const uint32_t *schedule, int rounds, Args... args)
{
    RoundKeys keys;
    loadKeys(schedule, rounds, &keys);
    switch (rounds) {
    case 10:
        Op<10>::run(keys, args...);
        break;
    case 12:
        Op<12>::run(keys, args...);
        break;
    default:
        Op<14>::run(keys, args...);
        break;
    }
}

template <int R>
struct EncryptBlockOp {
    AES_NI_TARGET static void run(const RoundKeys &keys, const uint8_t *in, uint8_t *out)
    {
        store(out, crypt1<R, false>(keys, load(in)));
    }
};
template <int R>
struct EncryptEcbOp {
    AES_NI_TARGET static void run(const RoundKeys &keys, const uint8_t *in, uint8_t *out, size_t n)
    {
        ecb<R, false>(keys, in, out, n);
    }
};
template <int R>
struct DecryptEcbOp {
    AES_NI_TARGET static void run(const RoundKeys &keys, const uint8_t *in, uint8_t *out, size_t n)
    {
        ecb<R, true>(keys, in, out, n);
    }
};
template <int R>
struct EncryptCbcOp {
    AES_NI_TARGET static void run(const RoundKeys &keys, const uint8_t *iv, const uint8_t *in,
                                  uint8_t *out, size_t n)
    {
        cbcEncrypt<R>(keys, iv, in, out, n);
    }
};
template <int R>
struct DecryptCbcOp {
    AES_NI_TARGET static void run(const RoundKeys &keys, uint8_t *iv, const uint8_t *in,
                                  uint8_t *out, size_t n)
    {
        cbcDecrypt<R>(keys, iv, in, out, n);
    }
};

}  // namespace

void aesNiEncryptBlock(const uint32_t *encKeys, int rounds, const uint8_t *in, uint8_t *out)
{
    byRounds<EncryptBlockOp>(encKeys, rounds, in, out);
}

void aesNiEncryptEcb(const uint32_t *encKeys, int rounds, const uint8_t *in, uint8_t *out,
                     size_t blocks)
{
    byRounds<EncryptEcbOp>(encKeys, rounds, in, out, blocks);
}

void aesNiEncryptCbc(const uint32_t *encKeys, int rounds, const uint8_t *iv, const uint8_t *in,
                     uint8_t *out, size_t blocks)
{
    byRounds<EncryptCbcOp>(encKeys, rounds, iv, in, out, blocks);
}

void aesNiDecryptEcb(const uint32_t *decKeys, int rounds, const uint8_t *in, uint8_t *out,
                     size_t blocks)
{
    byRounds<DecryptEcbOp>(decKeys, rounds, in, out, blocks);
}

void aesNiDecryptCbc(const uint32_t *decKeys, int rounds, uint8_t *iv, const uint8_t *in,
                     uint8_t *out, size_t blocks)
{
    byRounds<DecryptCbcOp>(decKeys, rounds, iv, in, out, blocks);
}

#else

#include <cstdlib>

// Never selected: the CPU probe offers no AES instructions off x86-64.
void aesNiEncryptBlock(const uint32_t *, int, const uint8_t *, uint8_t *) { abort(); }
void aesNiEncryptEcb(const uint32_t *, int, const uint8_t *, uint8_t *, size_t) { abort(); }
void aesNiEncryptCbc(const uint32_t *, int, const uint8_t *, const uint8_t *, uint8_t *, size_t)
{
    abort();
}
void aesNiDecryptEcb(const uint32_t *, int, const uint8_t *, uint8_t *, size_t) { abort(); }
void aesNiDecryptCbc(const uint32_t *, int, uint8_t *, const uint8_t *, uint8_t *, size_t)
{
    abort();
}

#endif
