// Heap big integers over GMP, with the memory and text forms in which RSA
// keys and ciphertexts are stored and sent.
//
// Memory form: the unsigned magnitude, big-endian, in the fewest bytes that
// hold it (zero is the single byte 0x00); no length and no sign. Text form:
// an at sign and the base64 of the memory form.
//
// While any integer is alive the process keeps one random generator, from
// which every random integer and prime is drawn. Used on one thread only.
#pragma once

#include <cstdint>

#include <gmp.h>

struct BvRandor;

struct bvBigInt {
    mpz_t value;
};

bvBigInt *bvBigIntConstruct(void);
int bvBigIntDestruct(bvBigInt *a);

int bvBigIntSetFromUint(bvBigInt *a, uint32_t u);
// A length of 0 leaves the value as it was.
int bvBigIntSetFromMem(bvBigInt *a, const uint8_t *bytes, uint32_t length);
int bvBigIntSetFromStr(bvBigInt *a, const char *text);
int bvBigIntGetToUint(const bvBigInt *a, uint32_t *u);
// New buffers, owned by the caller (bvFree).
int bvBigIntGetToMem(const bvBigInt *a, uint8_t **bytes, uint32_t *length);
int bvBigIntGetToStr(const bvBigInt *a, char **text);

int bvBigIntCmp(const bvBigInt *a, const bvBigInt *b);
int bvBigIntCmpUint(const bvBigInt *a, uint32_t u);
int bvBigIntCopy(bvBigInt *r, const bvBigInt *a);
int bvBigIntSwap(bvBigInt *a, bvBigInt *b);

// a = a op b
int bvBigIntAdd(bvBigInt *a, const bvBigInt *b);
int bvBigIntSub(bvBigInt *a, const bvBigInt *b);
int bvBigIntMul(bvBigInt *a, const bvBigInt *b);
int bvBigIntAddUint(bvBigInt *a, uint32_t u);
int bvBigIntSubUint(bvBigInt *a, uint32_t u);
int bvBigIntMulUint(bvBigInt *a, uint32_t u);
// r = a op b
int bvBigIntAdd2(bvBigInt *r, const bvBigInt *a, const bvBigInt *b);
int bvBigIntSub2(bvBigInt *r, const bvBigInt *a, const bvBigInt *b);
int bvBigIntMul2(bvBigInt *r, const bvBigInt *a, const bvBigInt *b);
int bvBigIntAddUint2(bvBigInt *r, const bvBigInt *a, uint32_t u);
int bvBigIntSubUint2(bvBigInt *r, const bvBigInt *a, uint32_t u);
int bvBigIntMulUint2(bvBigInt *r, const bvBigInt *a, uint32_t u);

// The modular operations refuse a zero modulus (and PowMod a negative
// exponent) with -1 rather than let GMP divide by zero.
int bvBigIntMod(bvBigInt *r, const bvBigInt *a, const bvBigInt *m);
int bvBigIntPowMod(bvBigInt *r, const bvBigInt *a, const bvBigInt *e, const bvBigInt *m);
int bvBigIntGcd(bvBigInt *r, const bvBigInt *a, const bvBigInt *b);
// 0 when the inverse exists, -1 when it does not.
int bvBigIntInv(bvBigInt *r, const bvBigInt *a, const bvBigInt *m);

// Size in bits; 1 for zero.
uint32_t bvBigIntNumBits(const bvBigInt *a);
// The lowest 32-bit word of the magnitude ANDed with mask.
uint32_t bvBigIntGetValueOfBit(const bvBigInt *a, uint32_t mask);

// Odd random integer of exactly numBits bits with its top two bits set
// (only the top bit when numBits is 1).
int bvBigIntGenRandomInt(bvBigInt *a, uint32_t numBits);
// Random probable prime of exactly numBits bits (at least 2).
int bvBigIntGenRandomPrime(bvBigInt *a, uint32_t numBits);

int bvBigIntPrint(const bvBigInt *a, const char *caption);

// The process generator while any integer is alive, else NULL (tests).
BvRandor *bvBigIntRandor_i(void);
