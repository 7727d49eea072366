// Choice between the portable code of the link crypto and the CPU's own AES
// and SHA instructions. Both give the same bytes; the instructions are only
// faster. The choice is made once at start from what the CPU offers, and a
// test may narrow it to compare the two paths on the same data.
#pragma once

enum : unsigned {
    BV_CRYPTO_ACCEL_AES = 1u << 0,  // x86-64 AES-NI
    BV_CRYPTO_ACCEL_SHA = 1u << 1,  // x86-64 SHA extensions
};

// The instruction sets this CPU offers (a mask of BV_CRYPTO_ACCEL_*).
unsigned bvCryptoAccelAvailable(void);

// The instruction sets in use.
unsigned bvCryptoAccelEnabled(void);

// Uses the instruction sets of mask that the CPU offers and the portable code
// for the others; returns the previous mask in use.
unsigned bvCryptoAccelSet(unsigned mask);
