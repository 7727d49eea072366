#include "net/crypto/bv_link_frame_ni.h"

#if defined(__x86_64__)

#include <cstring>

#include "net/crypto/bv_aes_ni_block.h"
#include "net/crypto/bv_sha1_ni_block.h"

#define LINK_NI_TARGET __attribute__((target("aes,sha,sse4.1,ssse3")))

namespace {

using namespace aes_ni;

// The 4 length bytes in front of the payload, as the top bytes of a block.
LINK_NI_TARGET inline __m128i lengthField(const uint8_t *payload)
{
    uint32_t word;
    memcpy(&word, payload - 4, 4);
    return _mm_slli_si128(_mm_cvtsi32_si128(int(word)), 12);
}

// Block k of the MAC input from the ciphertext of chunk k (c) and the last
// block before it (carry): its last 4 bytes, then the chunk's first 60.
LINK_NI_TARGET inline void macBlock(__m128i &abcd, __m128i &e0, __m128i carry, const __m128i *c)
{
    sha1NiBlock(abcd, e0, sha1NiMessageBytes(_mm_alignr_epi8(c[0], carry, 12)),
                sha1NiMessageBytes(_mm_alignr_epi8(c[1], c[0], 12)),
                sha1NiMessageBytes(_mm_alignr_epi8(c[2], c[1], 12)),
                sha1NiMessageBytes(_mm_alignr_epi8(c[3], c[2], 12)));
}

template <int Rounds>
LINK_NI_TARGET inline void encryptChunk(const RoundKeys &keys, __m128i &chain, uint8_t *p, __m128i *c)
{
    for (int j = 0; j < 4; ++j) {
        chain = crypt1<Rounds, false>(keys, _mm_xor_si128(load(p + 16 * j), chain));
        c[j] = chain;
        store(p + 16 * j, chain);
    }
}

template <int Rounds>
LINK_NI_TARGET void encryptMac(const RoundKeys &keys, uint8_t *iv, uint8_t *p, size_t chunks,
                               uint32_t *state)
{
    __m128i abcd, e0;
    sha1NiLoadState(state, &abcd, &e0);
    __m128i chain = load(iv);
    __m128i carry = lengthField(p);
    // Each block of the chain waits for the one before it, and so does each
    // MAC block; the MAC of a chunk is taken beside the encryption of the
    // next one, so that the two units work at the same time.
    __m128i previous[4];
    encryptChunk<Rounds>(keys, chain, p, previous);
    for (size_t k = 1; k < chunks; ++k) {
        __m128i c[4];
        encryptChunk<Rounds>(keys, chain, p + 64 * k, c);
        macBlock(abcd, e0, carry, previous);
        carry = previous[3];
        for (int j = 0; j < 4; ++j) {
            previous[j] = c[j];
        }
    }
    macBlock(abcd, e0, carry, previous);
    store(iv, chain);
    sha1NiStoreState(state, abcd, e0);
}

template <int Rounds>
LINK_NI_TARGET void macDecrypt(const RoundKeys &keys, uint8_t *iv, uint8_t *p, size_t chunks,
                               uint32_t *state, uint8_t *carryOut)
{
    __m128i abcd, e0;
    sha1NiLoadState(state, &abcd, &e0);
    __m128i chain = load(iv);
    __m128i carry = lengthField(p);
    for (size_t k = 0; k < chunks; ++k, p += 64) {
        __m128i c[4], x[4];
        for (int j = 0; j < 4; ++j) {
            c[j] = x[j] = load(p + 16 * j);
        }
        macBlock(abcd, e0, carry, c);
        for (int j = 0; j < 4; ++j) {
            x[j] = crypt1<Rounds, true>(keys, x[j]);
        }
        store(p, _mm_xor_si128(x[0], chain));
        for (int j = 1; j < 4; ++j) {
            store(p + 16 * j, _mm_xor_si128(x[j], c[j - 1]));
        }
        chain = carry = c[3];
    }
    store(iv, chain);
    const int last = _mm_extract_epi32(carry, 3);
    memcpy(carryOut, &last, 4);
    sha1NiStoreState(state, abcd, e0);
}

template <typename Kernel, typename... Args>
LINK_NI_TARGET void run(const uint32_t *schedule, int rounds, Kernel k10, Kernel k12, Kernel k14,
                        Args... args)
{
    RoundKeys keys;
    loadKeys(schedule, rounds, &keys);
    (rounds == 10 ? k10 : rounds == 12 ? k12 : k14)(keys, args...);
}

}  // namespace

void aesNiCbcEncryptSha1(const uint32_t *encKeys, int rounds, uint8_t *iv, uint8_t *payload,
                         size_t chunks, uint32_t *shaState)
{
    run(encKeys, rounds, encryptMac<10>, encryptMac<12>, encryptMac<14>, iv, payload, chunks,
        shaState);
}

void aesNiSha1CbcDecrypt(const uint32_t *decKeys, int rounds, uint8_t *iv, uint8_t *payload,
                         size_t chunks, uint32_t *shaState, uint8_t *carry)
{
    run(decKeys, rounds, macDecrypt<10>, macDecrypt<12>, macDecrypt<14>, iv, payload, chunks,
        shaState, carry);
}

#else

#include <cstdlib>

// Never selected: the CPU probe offers no AES or SHA instructions off x86-64.
void aesNiCbcEncryptSha1(const uint32_t *, int, uint8_t *, uint8_t *, size_t, uint32_t *)
{
    abort();
}

void aesNiSha1CbcDecrypt(const uint32_t *, int, uint8_t *, uint8_t *, size_t, uint32_t *, uint8_t *)
{
    abort();
}

#endif
