// One SHA-1 block on the x86-64 SHA extensions, for code that brings its own
// message words in registers: the hash of byte buffers, and the link frame
// code, which hashes ciphertext while it is still in registers.
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#define SHA1_NI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The state as the instructions hold it: A..D in one register (A in the top
// lane), E in the top lane of another.
SHA1_NI_TARGET inline void sha1NiLoadState(const uint32_t *state, __m128i *abcd, __m128i *e0)
{
    *abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
    *e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
}

SHA1_NI_TARGET inline void sha1NiStoreState(uint32_t *state, __m128i abcd, __m128i e0)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

// Sixteen message bytes as four big-endian words, word 0 in the top lane.
SHA1_NI_TARGET inline __m128i sha1NiMessageBytes(__m128i bytes)
{
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    return _mm_shuffle_epi8(bytes, reverse);
}

// One group of four steps. From group 4 on, the schedule words of the group
// replace those of four groups back in the ring m.
#define SHA1_NI_GROUP(i, f)                                                                    \
    do {                                                                                       \
        if ((i) >= 4) {                                                                        \
            m[(i) & 3] = _mm_sha1msg2_epu32(                                                   \
                _mm_xor_si128(_mm_sha1msg1_epu32(m[(i) & 3], m[((i) + 1) & 3]), m[((i) + 2) & 3]), \
                m[((i) + 3) & 3]);                                                             \
        }                                                                                      \
        e = (i) == 0 ? _mm_add_epi32(e0, m[0]) : _mm_sha1nexte_epu32(prev, m[(i) & 3]);        \
        prev = abcd;                                                                           \
        abcd = _mm_sha1rnds4_epu32(abcd, e, f);                                                \
    } while (0)

// Compresses one block of message words (each register as
// sha1NiMessageBytes gives it) into the state.
SHA1_NI_TARGET inline void sha1NiBlock(__m128i &abcd, __m128i &e0, __m128i m0, __m128i m1,
                                       __m128i m2, __m128i m3)
{
    const __m128i abcdSave = abcd;
    const __m128i e0Save = e0;
    __m128i m[4] = {m0, m1, m2, m3};
    __m128i e;
    __m128i prev = abcd;

    SHA1_NI_GROUP(0, 0);
    SHA1_NI_GROUP(1, 0);
    SHA1_NI_GROUP(2, 0);
    SHA1_NI_GROUP(3, 0);
    SHA1_NI_GROUP(4, 0);
    SHA1_NI_GROUP(5, 1);
    SHA1_NI_GROUP(6, 1);
    SHA1_NI_GROUP(7, 1);
    SHA1_NI_GROUP(8, 1);
    SHA1_NI_GROUP(9, 1);
    SHA1_NI_GROUP(10, 2);
    SHA1_NI_GROUP(11, 2);
    SHA1_NI_GROUP(12, 2);
    SHA1_NI_GROUP(13, 2);
    SHA1_NI_GROUP(14, 2);
    SHA1_NI_GROUP(15, 3);
    SHA1_NI_GROUP(16, 3);
    SHA1_NI_GROUP(17, 3);
    SHA1_NI_GROUP(18, 3);
    SHA1_NI_GROUP(19, 3);

    e0 = _mm_sha1nexte_epu32(prev, e0Save);
    abcd = _mm_add_epi32(abcd, abcdSave);
}

#undef SHA1_NI_GROUP

#endif
