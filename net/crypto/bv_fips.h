// FIPS mode of the link crypto and its random source.
//
// With FIPS mode on, RSA signs in the ANSI X9.31 format and checks every new
// key pair, and the random generators draw from the library's approved
// generator through the small layer below. The layer keeps the life cycle the
// crypto code expects of a FIPS generator (keyed and seeded once per process,
// then drawn from), while the bytes themselves come from OpenSSL's RAND_bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// 0 = off (the default; nothing in this server turns it on).
extern std::atomic<int> enableFips;

enum { BV_FIPS_PRNG_KEY_LEN = 8, BV_FIPS_PRNG_SEED_LEN = 8 };

// 1 once the process's FIPS generator has been keyed and seeded, else 0.
int bvFipsRandSeeded(void);
// Keys the generator with two different 8-byte keys. 1, or 0 when they are
// equal.
int bvFipsSetPrngKey(const uint8_t *key1, const uint8_t *key2);
// Seeds a keyed generator; the seed is mixed into the library's generator.
// 1, or 0 when the generator has no key yet.
int bvFipsRandSeed(const uint8_t *seed, size_t length);
// Fills count bytes. 1, or 0 on failure (unseeded generator, library error).
int bvFipsRandBytes(uint8_t *buffer, size_t count);

// Returns the layer to its unkeyed, unseeded start (tests only).
void bvFipsRandReset_i(void);
