/*
 * Runs SHA-1 over a number of 64-byte blocks with the x86-64 SHA instructions. One loop serves two
 * loaders, one for raw message bytes and one for words already assembled, and on other platforms
 * both entry points abort.
 */
#include "net/crypto/bv_sha1_ni.h"

#if defined(__x86_64__)

#include "net/crypto/bv_sha1_ni_block.h"

namespace {

// Puts message word 0 of a group of four in the top lane, as the SHA
// instructions expect.
struct ByteLoader {
    const uint8_t *bytes;
    SHA1_NI_TARGET __m128i operator()(size_t block, int group) const
    {
        return sha1NiMessageBytes(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + block * 64 + group * 16)));
    }
};

struct WordLoader {
    const uint32_t *words;
    SHA1_NI_TARGET __m128i operator()(size_t block, int group) const
    {
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(words + block * 16 + group * 4));
        // 0x1B reverses the four lanes, putting the lowest-addressed word on top; the words are
        // already in host order, so no byte swap is needed.
        return _mm_shuffle_epi32(v, 0x1B);
    }
};

template <typename Loader>
SHA1_NI_TARGET inline void processBlocks(uint32_t *state, Loader load, size_t count)
{
    __m128i abcd, e0;
    sha1NiLoadState(state, &abcd, &e0);
    // The state stays in registers between blocks and is written back once; with count 0 it is
    // stored unchanged.
    for (size_t block = 0; block < count; ++block) {
        sha1NiBlock(abcd, e0, load(block, 0), load(block, 1), load(block, 2), load(block, 3));
    }
    sha1NiStoreState(state, abcd, e0);
}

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
