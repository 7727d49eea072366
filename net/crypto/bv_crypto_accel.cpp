/*
 * Probes the CPU once during static initialization and keeps the result as a fixed ceiling. The
 * mask in use is an atomic that starts at this ceiling and stays a subset of it.
 */
#include "net/crypto/bv_crypto_accel.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

unsigned probeCpu()
{
    unsigned mask = 0;
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
        return 0;
    }
    const bool sse41 = (c & bit_SSE4_1) != 0;
    const bool ssse3 = (c & bit_SSSE3) != 0;
    if ((c & bit_AES) != 0 && sse41) {
        mask |= BV_CRYPTO_ACCEL_AES;
    }
    // This query overwrites b and c, so the leaf 1 bits must already be saved in sse41 and ssse3.
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_SHA) != 0 && sse41 && ssse3) {
        mask |= BV_CRYPTO_ACCEL_SHA;
    }
#endif
    return mask;
}

const unsigned available = probeCpu();
std::atomic<unsigned> enabled{available};

}  // namespace

unsigned bvCryptoAccelAvailable(void)
{
    return available;
}

unsigned bvCryptoAccelEnabled(void)
{
    return enabled.load(std::memory_order_relaxed);
}

unsigned bvCryptoAccelSet(unsigned mask)
{
    return enabled.exchange(mask & available, std::memory_order_relaxed);
}
