/*
 * Builds heap integers on GMP and keeps their secret contents from lingering in freed memory.
 * Constructing an integer puts wiping functions under GMP's allocator, once per process, and
 * raises a shared count that decides how long the random generator lives. The string functions
 * pass through the byte functions, and prime generation repeats random integer generation until a
 * candidate passes. Functions that return int give 0 for success and -1 for failure, except the
 * comparisons, whose sign is the answer.
 */
#include "net/crypto/bv_bigint.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/base/mem_text.h"
#include "foundation/base/memory.h"
#include "foundation/base/memory_dump.h"
#include "foundation/base/printer.h"
#include "net/crypto/bv_random.h"

namespace {

// One thread uses big integers at a time (the I/O thread).
uint32_t liveCount = 0;
// Owned here: made by the construct that finds liveCount at 0, and destroyed when the count falls
// back to 0.
BvRandor *processRandor = nullptr;

// GMP moves and frees limbs on its own (a result that grows, the
// temporaries of a division or an inverse): what it gives back is wiped
// first, as the integers themselves are at destruction. The functions GMP
// had before still allocate and free, so blocks made earlier stay valid.
void *(*gmpAlloc)(size_t) = nullptr;
void *(*gmpRealloc)(void *, size_t, size_t) = nullptr;
void (*gmpFree)(void *, size_t) = nullptr;

void wipe(void *p, size_t n)
{
    memset(p, 0, n);
    // The stores stay: the block is read as far as the compiler knows.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Always moves to a new block, because a plain realloc could release the old one with its limbs
// still in it. Shrinking 64 bytes to 16 copies 16 and wipes all 64. If the allocation fails, the
// old block is left intact.
void *wipingRealloc(void *p, size_t oldSize, size_t newSize)
{
    void *q = gmpAlloc(newSize);
    if (q != nullptr) {
        memcpy(q, p, std::min(oldSize, newSize));
        wipe(p, oldSize);
        gmpFree(p, oldSize);
    }
    return q;
}

// GMP passes the size the block was allocated with, so spare limbs beyond the current value are
// wiped too.
void wipingFree(void *p, size_t size)
{
    wipe(p, size);
    gmpFree(p, size);
}

// Must run only once: a second pass would read wipingFree back as the previous free function, and
// wipingFree would then call itself without end.
void installWipingAllocator()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The saved pointers have to be filled before the wiping functions that call through them
        // are put in place.
        mp_get_memory_functions(&gmpAlloc, &gmpRealloc, &gmpFree);
        mp_set_memory_functions(gmpAlloc, wipingRealloc, wipingFree);
    });
}

} // namespace

// Returns a new integer with the value 0, or null. The count goes up only after every step has
// succeeded, so a failed call leaves it unchanged.
bvBigInt *bvBigIntConstruct(void)
{
    installWipingAllocator();
    if (liveCount == 0) {
        processRandor = bvRandorConstruct();
        if (processRandor == nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvRandorConstruct() failed\n");
            return nullptr;
        }
    }
    auto *a = static_cast<bvBigInt *>(bvCalloc(1, sizeof(bvBigInt)));
    if (a == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCalloc(1, sizeof(bvBigInt)) failed\n");
        // With no integer alive, no later destruct would release the generator just made, and the
        // next construct would overwrite the pointer.
        if (liveCount == 0) {
            bvRandorDestruct(processRandor);
            processRandor = nullptr;
        }
        return nullptr;
    }
    mpz_init(a->value);
    liveCount++;
    return a;
}

int bvBigIntDestruct(bvBigInt *a)
{
    // Integers carry key material: wipe the limbs before they go back.
    const size_t limbs = mpz_size(a->value);
    if (limbs > 0) {
        // Asking for the limb count already in use means GMP has no reason to reallocate, so these
        // are the limbs that hold the value.
        mp_limb_t *p = mpz_limbs_modify(a->value, static_cast<mp_size_t>(limbs));
        explicit_bzero(p, limbs * sizeof(mp_limb_t));
    }
    mpz_clear(a->value);
    bvFree(a);
    // The test for > 0 comes first so that the unsigned count cannot wrap below zero.
    if (liveCount > 0 && --liveCount == 0) {
        bvRandorDestruct(processRandor);
        processRandor = nullptr;
    }
    return 0;
}

int bvBigIntSetFromUint(bvBigInt *a, uint32_t u)
{
    mpz_set_ui(a->value, u);
    return 0;
}

// Reads single bytes, most significant first: {0x01, 0x00} becomes 256. The result is never
// negative, and leading zero bytes have no effect.
int bvBigIntSetFromMem(bvBigInt *a, const uint8_t *bytes, uint32_t length)
{
    if (length == 0) {
        return 0;
    }
    mpz_import(a->value, length, 1, 1, 1, 0, bytes);
    return 0;
}

// If decoding fails, a keeps its value. The decoded bytes are a copy of the number, so they are
// wiped before being freed on both later outcomes.
int bvBigIntSetFromStr(bvBigInt *a, const char *text)
{
    uint8_t *bytes = nullptr;
    size_t length = 0;
    if (bvDecodeStrToMem(text, &bytes, &length) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvDecodeStrToMem() failed\n");
        return -1;
    }
    int result = 0;
    // The size is checked before the cast, since a length of 2^32 + 1 would otherwise be cut to 1.
    if (length > UINT32_MAX || bvBigIntSetFromMem(a, bytes, static_cast<uint32_t>(length)) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvBigIntSetFromMem() failed\n");
        result = -1;
    }
    explicit_bzero(bytes, length);
    bvFree(bytes);
    return result;
}

// Keeps the low 32 bits of the magnitude: 0x100000005 gives 5. GMP returns 0 for a limb that does
// not exist, so zero gives 0.
int bvBigIntGetToUint(const bvBigInt *a, uint32_t *u)
{
    *u = static_cast<uint32_t>(mpz_getlimbn(a->value, 0));
    return 0;
}

int bvBigIntGetToMem(const bvBigInt *a, uint8_t **bytes, uint32_t *length)
{
    // GMP reports one bit for zero, so len is at least 1. For 256 it reports 9 bits, and (9 + 7) /
    // 8 gives 2 bytes.
    const size_t bits = mpz_sizeinbase(a->value, 2);
    const size_t len = (bits + 7) / 8;
    auto *buf = static_cast<uint8_t *>(bvCalloc(1, len));
    if (buf == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCalloc() failed\n");
        *length = 0;
        return -1;
    }
    // Zero exports no bytes; its memory form is the one 0x00 byte calloc
    // already gave.
    if (mpz_sgn(a->value) != 0) {
        size_t written = 0;
        mpz_export(buf, &written, 1, 1, 1, 0, a->value);
    }
    *bytes = buf;
    *length = static_cast<uint32_t>(len);
    return 0;
}

int bvBigIntGetToStr(const bvBigInt *a, char **text)
{
    uint8_t *bytes = nullptr;
    uint32_t length = 0;
    if (bvBigIntGetToMem(a, &bytes, &length) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvBigIntGetToMem() failed\n");
        return -1;
    }
    int result = 0;
    if (bvEncodeMemToStr(bytes, text, length) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvEncodeMemToStr() failed\n");
        result = -1;
    }
    explicit_bzero(bytes, length);
    bvFree(bytes);
    return result;
}

// Only the sign of the result has meaning; GMP does not promise exactly -1 or 1.
int bvBigIntCmp(const bvBigInt *a, const bvBigInt *b)
{
    return mpz_cmp(a->value, b->value);
}

int bvBigIntCmpUint(const bvBigInt *a, uint32_t u)
{
    return mpz_cmp_ui(a->value, u);
}

int bvBigIntCopy(bvBigInt *r, const bvBigInt *a)
{
    mpz_set(r->value, a->value);
    return 0;
}

int bvBigIntSwap(bvBigInt *a, bvBigInt *b)
{
    mpz_swap(a->value, b->value);
    return 0;
}

// GMP lets the result overlap its operands, so the in-place forms need no temporary here, and a
// and b may be the same integer.
int bvBigIntAdd(bvBigInt *a, const bvBigInt *b)
{
    mpz_add(a->value, a->value, b->value);
    return 0;
}

// The result may be negative, and the memory form then loses the sign: 3 - 5 is stored as -2 but
// exported as 0x02.
int bvBigIntSub(bvBigInt *a, const bvBigInt *b)
{
    mpz_sub(a->value, a->value, b->value);
    return 0;
}

int bvBigIntMul(bvBigInt *a, const bvBigInt *b)
{
    mpz_mul(a->value, a->value, b->value);
    return 0;
}

int bvBigIntAddUint(bvBigInt *a, uint32_t u)
{
    mpz_add_ui(a->value, a->value, u);
    return 0;
}

int bvBigIntSubUint(bvBigInt *a, uint32_t u)
{
    mpz_sub_ui(a->value, a->value, u);
    return 0;
}

int bvBigIntMulUint(bvBigInt *a, uint32_t u)
{
    mpz_mul_ui(a->value, a->value, u);
    return 0;
}

int bvBigIntAdd2(bvBigInt *r, const bvBigInt *a, const bvBigInt *b)
{
    mpz_add(r->value, a->value, b->value);
    return 0;
}

int bvBigIntSub2(bvBigInt *r, const bvBigInt *a, const bvBigInt *b)
{
    mpz_sub(r->value, a->value, b->value);
    return 0;
}

int bvBigIntMul2(bvBigInt *r, const bvBigInt *a, const bvBigInt *b)
{
    mpz_mul(r->value, a->value, b->value);
    return 0;
}

int bvBigIntAddUint2(bvBigInt *r, const bvBigInt *a, uint32_t u)
{
    mpz_add_ui(r->value, a->value, u);
    return 0;
}

int bvBigIntSubUint2(bvBigInt *r, const bvBigInt *a, uint32_t u)
{
    mpz_sub_ui(r->value, a->value, u);
    return 0;
}

int bvBigIntMulUint2(bvBigInt *r, const bvBigInt *a, uint32_t u)
{
    mpz_mul_ui(r->value, a->value, u);
    return 0;
}

// The remainder is never negative, whatever the sign of a: -1 mod 7 gives 6.
int bvBigIntMod(bvBigInt *r, const bvBigInt *a, const bvBigInt *m)
{
    if (mpz_sgn(m->value) == 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvBigIntMod(): modulus is 0\n");
        return -1;
    }
    mpz_mod(r->value, a->value, m->value);
    return 0;
}

int bvBigIntPowMod(bvBigInt *r, const bvBigInt *a, const bvBigInt *e, const bvBigInt *m)
{
    if (mpz_sgn(m->value) == 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvBigIntPowMod(): modulus is 0\n");
        return -1;
    }
    // GMP would handle a negative exponent through the inverse of a, and divide by zero when there
    // is none.
    if (mpz_sgn(e->value) < 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvBigIntPowMod(): negative exponent\n");
        return -1;
    }
    mpz_powm(r->value, a->value, e->value, m->value);
    return 0;
}

int bvBigIntGcd(bvBigInt *r, const bvBigInt *a, const bvBigInt *b)
{
    mpz_gcd(r->value, a->value, b->value);
    return 0;
}

// For 3 modulo 7 the result is 5, since 15 = 2 * 7 + 1. When GMP finds no inverse, r is undefined
// and must not be used.
int bvBigIntInv(bvBigInt *r, const bvBigInt *a, const bvBigInt *m)
{
    if (mpz_sgn(m->value) == 0) {
        return -1;
    }
    return mpz_invert(r->value, a->value, m->value) != 0 ? 0 : -1;
}

uint32_t bvBigIntNumBits(const bvBigInt *a)
{
    return static_cast<uint32_t>(mpz_sizeinbase(a->value, 2));
}

uint32_t bvBigIntGetValueOfBit(const bvBigInt *a, uint32_t mask)
{
    return static_cast<uint32_t>(mpz_getlimbn(a->value, 0)) & mask;
}

int bvBigIntGenRandomInt(bvBigInt *a, uint32_t numBits)
{
    if (numBits == 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvBigIntGenRandomInt(): numBits = 0\n");
        return -1;
    }
    const uint32_t numBytes = (numBits + 7) / 8;
    const uint32_t numPadBits = 8 * numBytes - numBits;
    BV_TRACE(ZO_PRINTER_INFO, "numBits = %u\n", numBits);
    BV_TRACE(ZO_PRINTER_INFO, "numBytes = %u\n", numBytes);
    BV_TRACE(ZO_PRINTER_INFO, "numPadBits = %u\n", numPadBits);

    auto *buf = static_cast<uint8_t *>(bvCalloc(1, numBytes));
    if (buf == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCalloc(1, %d) failed\n", static_cast<int>(numBytes));
        return -1;
    }
    int result = 0;
    if (processRandor == nullptr || bvRandorGetNumBytes(processRandor, buf, numBytes) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "error in bvRandorGetNumBytes(%d)\n", static_cast<int>(numBytes));
        result = -1;
    } else {
        // Shifts out the surplus bits and forces the top ones. For 12 bits there are 2 bytes and 4
        // pad bits, so the first byte is 0x0C to 0x0F. With 7 pad bits, 0xC0 >> 7 is 1: only the
        // top bit is forced.
        buf[0] = static_cast<uint8_t>((0xC0 >> numPadBits) | (buf[0] >> numPadBits));
        buf[numBytes - 1] |= 1;
        if (bvBigIntSetFromMem(a, buf, numBytes) != 0) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvBigIntSetFromMem(numBytes=%d) failed\n",
                     static_cast<int>(numBytes));
            result = -1;
        }
    }
    explicit_bzero(buf, numBytes);
    bvFree(buf);
    return result;
}

// Draws a fresh candidate each round, with no limit on rounds. On failure, a may hold a rejected
// candidate.
int bvBigIntGenRandomPrime(bvBigInt *a, uint32_t numBits)
{
    // Below two bits the only candidate is 1, which is never prime.
    if (numBits < 2) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvBigIntGenRandomPrime(): no prime of %u bits\n", numBits);
        return -1;
    }
    BV_TRACE(ZO_PRINTER_DEBUG, "looking for %u bit prime...\n", numBits);
    for (;;) {
        if (bvBigIntGenRandomInt(a, numBits) != 0) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvBigIntGenRandomInt() failed\n");
            return -1;
        }
        // GMP returns 0 for a composite, 1 for a probable prime and 2 for a certain one; both
        // nonzero answers are accepted.
        if (mpz_probab_prime_p(a->value, 25) != 0) {
            BV_TRACE(ZO_PRINTER_INFO, "int is a prime! (25 reps)\n");
            break;
        }
        BV_TRACE(ZO_PRINTER_INFO, "int is NOT a prime (25 reps)...trying again!\n");
    }
    BV_TRACE(ZO_PRINTER_DEBUG, "found %u bit prime\n", numBits);
    return 0;
}

int bvBigIntPrint(const bvBigInt *a, const char *caption)
{
    uint8_t *bytes = nullptr;
    uint32_t length = 0;
    if (bvBigIntGetToMem(a, &bytes, &length) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvBigIntGetToMem() failed\n");
        return -1;
    }
    bvPrintMemHex(caption, bytes, length);
    printf("\n");
    explicit_bzero(bytes, length);
    bvFree(bytes);
    return 0;
}

// The pointer is borrowed and is no longer valid once the last integer is destroyed.
BvRandor *bvBigIntRandor_i(void)
{
    return processRandor;
}
