#include "net/crypto/bv_sha1_ni.h"

#if defined(__x86_64__)

#include <immintrin.h>

#define SHA1_NI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace {

// Puts message word 0 of a group of four in the top lane, as the SHA
// instructions expect.
struct ByteLoader {
    const uint8_t *bytes;
    SHA1_NI_TARGET __m128i operator()(size_t block, int group) const
    {
        const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + block * 64 + group * 16));
        return _mm_shuffle_epi8(v, reverse);
    }
};

struct WordLoader {
    const uint32_t *words;
    SHA1_NI_TARGET __m128i operator()(size_t block, int group) const
    {
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(words + block * 16 + group * 4));
        return _mm_shuffle_epi32(v, 0x1B);
    }
};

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

template <typename Loader>
SHA1_NI_TARGET inline void processBlocks(uint32_t *state, Loader load, size_t count)
{
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);

    for (size_t block = 0; block < count; ++block) {
        const __m128i abcdSave = abcd;
        const __m128i e0Save = e0;
        __m128i m[4] = {load(block, 0), load(block, 1), load(block, 2), load(block, 3)};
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

    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

#undef SHA1_NI_GROUP

}  // namespace

void sha1NiProcessBytes(uint32_t *state, const uint8_t *bytes, size_t count)
{
    processBlocks(state, ByteLoader{bytes}, count);
}

void sha1NiProcessWords(uint32_t *state, const uint32_t *words, size_t count)
{
    processBlocks(state, WordLoader{words}, count);
}

#else

#include <cstdlib>

// Never selected: the CPU probe offers no SHA instructions off x86-64.
void sha1NiProcessBytes(uint32_t *, const uint8_t *, size_t)
{
    abort();
}

void sha1NiProcessWords(uint32_t *, const uint32_t *, size_t)
{
    abort();
}

#endif
