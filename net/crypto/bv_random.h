// The link crypto's random generator.
//
// A generator draws from the kernel ("/dev/urandom") when it can be opened.
// Otherwise it runs ISAAC over a state kept in a seed file that carries it
// from one process to the next; every construction mixes fresh kernel entropy
// (getrandom) into that state, and a generator that cannot get any is not
// built. In FIPS mode (enableFips) the bytes come from the FIPS layer.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    BV_RANDOR_WORDS = 256,                       // ISAAC with RANDSIZL 8
    BV_RANDOR_SEED_SIZE = BV_RANDOR_WORDS * 4,   // bytes of the seed file
    BV_RANDOR_SEED_WRITE_INTERVAL = 60,          // seconds between seed-file writes
};

struct BvRandor {
    int32_t seedFd;            // -1 when no seed file is open
    uint32_t lastSeedWrite;    // seconds; 0 until the first write
    int32_t urandomFd;         // -1 when not open
    uint32_t randrsl[BV_RANDOR_WORDS]; // seed, then ISAAC results; what the seed file stores
    uint32_t mm[BV_RANDOR_WORDS];      // ISAAC memory
    uint32_t aa;
    uint32_t bb;
    uint32_t cc;
    int32_t fips;              // built in FIPS mode: draws from the FIPS layer only
};

BvRandor *bvRandorConstruct(void);
// Fills count bytes. 0, or -1 when the source fails.
int bvRandorGetNumBytes(BvRandor *randor, void *buffer, uint32_t count);
// NULL is accepted. 0.
int bvRandorDestruct(BvRandor *randor);

// Sources used by later constructions. The defaults are "/dev/urandom" and
// "/tmp/rand.seed"; a null argument keeps the current path. -1 when a path is
// too long.
int bvRandorSetPaths(const char *urandomPath, const char *seedPath);

// Where the seed-file source gets its kernel entropy: fills length bytes and
// returns 0, or -1 when no good entropy can be had. Null restores getrandom(2)
// (non-blocking: an entropy pool that is not ready yet counts as a failure).
using BvRandorEntropyFunc = int (*)(void *buffer, size_t length);
void bvRandorSetEntropyFunc(BvRandorEntropyFunc func);

// ISAAC itself: initialisation from randrsl as the seed (aa, bb, cc cleared;
// ends with one round), and one round into randrsl.
void bvRandorIsaacInit_i(BvRandor *randor);
void bvRandorIsaacRound_i(BvRandor *randor);
