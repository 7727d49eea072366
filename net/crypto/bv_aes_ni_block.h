// AES rounds on the x86-64 AES instructions, for the AES code and for the
// link frame code, which runs them interleaved with its MAC.
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#define AES_NI_TARGET __attribute__((target("aes,sse4.1,ssse3")))

namespace aes_ni {

// Round keys as the instructions take them: the bytes of each word in memory
// order, first byte first.
struct RoundKeys {
    __m128i k[15];
};

AES_NI_TARGET inline void loadKeys(const uint32_t *schedule, int rounds, RoundKeys *keys)
{
    const __m128i swapWords = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (int r = 0; r <= rounds; ++r) {
        keys->k[r] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(schedule + 4 * r)), swapWords);
    }
}

AES_NI_TARGET inline __m128i load(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

AES_NI_TARGET inline void store(uint8_t *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

template <int Rounds, bool Decrypt>
AES_NI_TARGET inline __m128i crypt1(const RoundKeys &keys, __m128i x)
{
    x = _mm_xor_si128(x, keys.k[0]);
    for (int r = 1; r < Rounds; ++r) {
        x = Decrypt ? _mm_aesdec_si128(x, keys.k[r]) : _mm_aesenc_si128(x, keys.k[r]);
    }
    return Decrypt ? _mm_aesdeclast_si128(x, keys.k[Rounds]) : _mm_aesenclast_si128(x, keys.k[Rounds]);
}

}  // namespace aes_ni

#endif
