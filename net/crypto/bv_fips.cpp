#include "net/crypto/bv_fips.h"

#include <climits>

#include <openssl/rand.h>

std::atomic<int> enableFips{0};

namespace {

// Whole-process state, like the library generator it stands for.
std::atomic<bool> keyed{false};
std::atomic<bool> seeded{false};

} // namespace

int bvFipsRandSeeded(void)
{
    return seeded.load(std::memory_order_acquire) ? 1 : 0;
}

int bvFipsSetPrngKey(const uint8_t *key1, const uint8_t *key2)
{
    bool same = true;
    for (int i = 0; i < BV_FIPS_PRNG_KEY_LEN; i++) {
        same = same && key1[i] == key2[i];
    }
    if (same) {
        return 0;
    }
    // The keys only have to be fresh and distinct: the library's generator
    // carries its own keys, so they are mixed in like the seed.
    RAND_seed(key1, BV_FIPS_PRNG_KEY_LEN);
    RAND_seed(key2, BV_FIPS_PRNG_KEY_LEN);
    keyed.store(true, std::memory_order_release);
    return 1;
}

int bvFipsRandSeed(const uint8_t *seed, size_t length)
{
    if (!keyed.load(std::memory_order_acquire) || length > INT_MAX) {
        return 0;
    }
    RAND_seed(seed, static_cast<int>(length));
    seeded.store(true, std::memory_order_release);
    return 1;
}

int bvFipsRandBytes(uint8_t *buffer, size_t count)
{
    if (!seeded.load(std::memory_order_acquire)) {
        return 0;
    }
    // RAND_bytes takes an int count: draw large requests in pieces.
    while (count > 0) {
        const int piece = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(buffer, piece) != 1) {
            return 0;
        }
        buffer += piece;
        count -= static_cast<size_t>(piece);
    }
    return 1;
}

void bvFipsRandReset_i(void)
{
    seeded.store(false, std::memory_order_release);
    keyed.store(false, std::memory_order_release);
}
