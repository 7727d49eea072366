/*
 * Checks the integers against OpenSSL's BIGNUM built from the same bytes, and against small values
 * worked out by hand. Inputs enter through make() and results come back through mem(), whose
 * BIGNUM overload supplies the expected bytes. The generators for test inputs have fixed seeds, so
 * a failure repeats with the same inputs. Two tests depend on state of the whole process, the
 * random generator's life and GMP's allocator; each runs in a child process that reports through
 * its exit code and stderr.
 */
#include "net/crypto/bv_bigint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "foundation/base/memory.h"
#include "foundation/base/trace_capture.h"
#include "net/crypto/crypto_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using crypto_test::randomBytes;

using Big = crypto_test::Owned<bvBigInt, bvBigIntDestruct>;

using Bn = crypto_test::Owned<BIGNUM, BN_free>;

// With no bytes, the length is 0 and the import leaves the value as constructed, so make() yields
// zero.
Big make(const Bytes &bytes = {})
{
    Big a(bvBigIntConstruct());
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(bvBigIntSetFromMem(a.get(), bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    return a;
}

// Copies the buffer into a vector and frees it, so callers own nothing. If the export fails, n is
// 0 and the result is empty, which matches no valid memory form.
Bytes mem(const bvBigInt *a)
{
    uint8_t *p = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(bvBigIntGetToMem(a, &p, &n), 0);
    Bytes out(p, p + n);
    bvFree(p);
    return out;
}

// BN_bin2bn also reads big-endian bytes, so the same vector gives both libraries the same number.
Bn bn(const Bytes &bytes)
{
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// The memory form as OpenSSL computes it: minimal big-endian, zero as 0x00.
Bytes mem(const BIGNUM *b)
{
    // OpenSSL counts zero as 0 bytes long, which would give an empty vector instead of the single
    // 0x00.
    if (BN_is_zero(b)) {
        return {0};
    }
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

TEST(BigInt, MemoryFormIsTheMinimalBigEndianMagnitude)
{
    struct Case {
        Bytes in;
        Bytes out;
    };
    // The last case is 2^63: nine bytes go in, and the eight that come out have the top bit of a
    // 64-bit word set.
    const Case cases[] = {
        {{}, {0x00}},           // untouched zero
        {{0x00}, {0x00}},
        {{0x01, 0x00}, {0x01, 0x00}},
        {{0xFF}, {0xFF}},
        {{0x00, 0x00, 0x01}, {0x01}}, // leading zero bytes are not kept
        {{0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        Big a = make(c.in);
        EXPECT_EQ(mem(a.get()), c.out);
    }

    // Length 0 keeps the value.
    Big a = make({0x12, 0x34});
    // The null pointer shows that the bytes are not read when the length is 0.
    ASSERT_EQ(bvBigIntSetFromMem(a.get(), nullptr, 0), 0);
    EXPECT_EQ(mem(a.get()), (Bytes{0x12, 0x34}));

    // Round trips against OpenSSL on random magnitudes of every length.
    std::mt19937 rng(1234);
    // The lengths run across many limb boundaries, where a partly filled top limb could be
    // exported wrongly.
    for (size_t len = 1; len <= 300; len++) {
        Bytes in = randomBytes(rng, len);
        if (len % 7 == 0) {
            in[0] = 0; // some with a leading zero byte
        }
        Big x = make(in);
        Bn ref = bn(in);
        ASSERT_EQ(mem(x.get()), mem(ref.get())) << len;
        // The two libraries differ on zero: OpenSSL counts 0 bits and GMP counts 1, so zero gets
        // its own expected value.
        EXPECT_EQ(bvBigIntNumBits(x.get()),
                  BN_is_zero(ref.get()) ? 1u : static_cast<uint32_t>(BN_num_bits(ref.get())));
        uint32_t low = 0;
        ASSERT_EQ(bvBigIntGetToUint(x.get(), &low), 0);
        uint32_t expectLow = 0;
        // Builds the low word from the last four bytes: 01 02 03 04 05 gives 0x02030405. Shorter
        // inputs stop at their first byte, leaving the high bits 0.
        for (size_t i = 0; i < 4 && i < in.size(); i++) {
            expectLow |= static_cast<uint32_t>(in[in.size() - 1 - i]) << (8 * i);
        }
        EXPECT_EQ(low, expectLow);
        // The mask takes the highest and lowest bits of the word, so a shifted or shortened word
        // would be noticed.
        EXPECT_EQ(bvBigIntGetValueOfBit(x.get(), 0x80000001u), expectLow & 0x80000001u);
    }
}

// Every group of up to 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a terminating
// NUL. For 3 bytes the buffer has 5 characters; the returned count of 4 leaves out the NUL, and
// the resize drops it.
std::string base64(const Bytes &bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// A failed conversion may leave text null, which must not reach the std::string constructor.
std::string str(const bvBigInt *a)
{
    char *text = nullptr;
    EXPECT_EQ(bvBigIntGetToStr(a, &text), 0);
    std::string out = text != nullptr ? text : "";
    bvFree(text);
    return out;
}

TEST(BigInt, TextFormIsAnAtSignAndTheBase64OfTheMemoryForm)
{
    Big abc = make({'a', 'b', 'c'});
    // The bytes 61 62 63 encode to YWJj. Zero has one byte in memory form, so it becomes AA== with
    // two padding characters.
    EXPECT_EQ(str(abc.get()), "@YWJj");
    Big zero = make();
    EXPECT_EQ(str(zero.get()), "@AA==");

    std::mt19937 rng(64);
    for (size_t len = 1; len <= 100; len++) {
        Bytes in = randomBytes(rng, len);
        in[0] |= 1; // no leading zero: the memory form is the bytes themselves
        Big a = make(in);
        const std::string text = str(a.get());
        ASSERT_EQ(text, "@" + base64(in));
        // Starts from another value, so a conversion that changed nothing would not pass.
        Big back = make({0x55});
        ASSERT_EQ(bvBigIntSetFromStr(back.get(), text.c_str()), 0);
        EXPECT_EQ(mem(back.get()), in);
    }

    TraceCapture traces;
    Big a = make({7});
    // Among the refused texts, @YWJ stops one character short of a group of four, and @YW*j has a
    // character outside the base64 alphabet. Each refusal must leave a at 7.
    for (const char *bad : {"", "@YWJ", "@YW*j", "@YWJj\xff\xff\xff\xff"}) {
        // Clearing first means the message found below belongs to this input and not to an earlier
        // one.
        traces.clear();
        EXPECT_EQ(bvBigIntSetFromStr(a.get(), bad), -1) << bad;
        EXPECT_TRUE(traces.contains("bvDecodeStrToMem() failed\n"));
        EXPECT_EQ(mem(a.get()), Bytes{7});
    }
}

// Each round builds the same random operands in both libraries, runs each operation in both, and
// compares the memory forms.
TEST(BigInt, ArithmeticAgreesWithOpenSsl)
{
    std::mt19937 rng(99);
    std::unique_ptr<BN_CTX, void (*)(BN_CTX *)> ctx(BN_CTX_new(), BN_CTX_free);
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        Bytes aBytes = randomBytes(rng, 1 + rng() % 80);
        Bytes bBytes = randomBytes(rng, 1 + rng() % 80);
        Bytes mBytes = randomBytes(rng, 1 + rng() % 64);
        mBytes.back() |= 1; // odd modulus, like RSA's
        // Setting the top bit keeps the modulus at its full byte length and at least 0x81, so it
        // is never 0 or 1.
        mBytes.front() |= 0x80;
        const uint32_t u = static_cast<uint32_t>(rng());

        Big a = make(aBytes), b = make(bBytes), m = make(mBytes), r = make();
        Bn A = bn(aBytes), B = bn(bBytes), M = bn(mBytes), R(BN_new());
        const bool aBigger = BN_cmp(A.get(), B.get()) >= 0;
        EXPECT_EQ(bvBigIntCmp(a.get(), b.get()) >= 0, aBigger);
        EXPECT_EQ(bvBigIntCmp(a.get(), a.get()), 0);

        ASSERT_EQ(bvBigIntAdd2(r.get(), a.get(), b.get()), 0);
        BN_add(R.get(), A.get(), B.get());
        EXPECT_EQ(mem(r.get()), mem(R.get()));

        ASSERT_EQ(bvBigIntMul2(r.get(), a.get(), b.get()), 0);
        BN_mul(R.get(), A.get(), B.get(), ctx.get());
        EXPECT_EQ(mem(r.get()), mem(R.get()));

        // Neither byte form carries a sign, so a difference with the wrong sign would go unseen;
        // only differences that are not negative are compared.
        if (aBigger) {
            ASSERT_EQ(bvBigIntSub2(r.get(), a.get(), b.get()), 0);
            BN_sub(R.get(), A.get(), B.get());
            EXPECT_EQ(mem(r.get()), mem(R.get()));
        }

        ASSERT_EQ(bvBigIntMod(r.get(), a.get(), m.get()), 0);
        // BN_nnmod is the OpenSSL remainder that is never negative, as GMP's mpz_mod is.
        BN_nnmod(R.get(), A.get(), M.get(), ctx.get());
        EXPECT_EQ(mem(r.get()), mem(R.get()));

        ASSERT_EQ(bvBigIntPowMod(r.get(), a.get(), b.get(), m.get()), 0);
        BN_mod_exp(R.get(), A.get(), B.get(), M.get(), ctx.get());
        EXPECT_EQ(mem(r.get()), mem(R.get()));

        ASSERT_EQ(bvBigIntGcd(r.get(), a.get(), m.get()), 0);
        BN_gcd(R.get(), A.get(), M.get(), ctx.get());
        EXPECT_EQ(mem(r.get()), mem(R.get()));

        // R still holds the gcd from the comparison above. It has to be read here, before
        // BN_mod_inverse overwrites it.
        const bool invertible = BN_is_one(R.get());
        EXPECT_EQ(bvBigIntInv(r.get(), a.get(), m.get()), invertible ? 0 : -1);
        if (invertible) {
            BN_mod_inverse(R.get(), A.get(), M.get(), ctx.get());
            EXPECT_EQ(mem(r.get()), mem(R.get()));
        }

        Bn U(BN_new());
        BN_set_word(U.get(), u);
        EXPECT_EQ(bvBigIntCmpUint(a.get(), u) > 0, BN_cmp(A.get(), U.get()) > 0);
        ASSERT_EQ(bvBigIntAddUint2(r.get(), a.get(), u), 0);
        BN_add(R.get(), A.get(), U.get());
        EXPECT_EQ(mem(r.get()), mem(R.get()));
        ASSERT_EQ(bvBigIntMulUint2(r.get(), a.get(), u), 0);
        BN_mul(R.get(), A.get(), U.get(), ctx.get());
        EXPECT_EQ(mem(r.get()), mem(R.get()));
        if (BN_cmp(A.get(), U.get()) >= 0) {
            ASSERT_EQ(bvBigIntSubUint2(r.get(), a.get(), u), 0);
            BN_sub(R.get(), A.get(), U.get());
            EXPECT_EQ(mem(r.get()), mem(R.get()));
        }

        // In-place forms: a = ((a + b) * b - b + u) * u - u, like OpenSSL.
        ASSERT_EQ(bvBigIntAdd(a.get(), b.get()), 0);
        ASSERT_EQ(bvBigIntMul(a.get(), b.get()), 0);
        // No step goes below zero. (a + b) * b - b equals b * (a + b - 1), which is 0 when b is 0
        // and not negative when b is at least 1. The last subtraction of u has the same shape.
        ASSERT_EQ(bvBigIntSub(a.get(), b.get()), 0);
        ASSERT_EQ(bvBigIntAddUint(a.get(), u), 0);
        ASSERT_EQ(bvBigIntMulUint(a.get(), u), 0);
        ASSERT_EQ(bvBigIntSubUint(a.get(), u), 0);
        BN_add(A.get(), A.get(), B.get());
        BN_mul(A.get(), A.get(), B.get(), ctx.get());
        BN_sub(A.get(), A.get(), B.get());
        BN_add_word(A.get(), u);
        BN_mul_word(A.get(), u);
        BN_sub_word(A.get(), u);
        EXPECT_EQ(mem(a.get()), mem(A.get()));

        ASSERT_EQ(bvBigIntCopy(r.get(), b.get()), 0);
        EXPECT_EQ(bvBigIntCmp(r.get(), b.get()), 0);
        // At this point r holds b, so after the swap r must equal the modulus and m must equal b.
        ASSERT_EQ(bvBigIntSwap(r.get(), m.get()), 0);
        EXPECT_EQ(mem(r.get()), mem(M.get()));
        EXPECT_EQ(mem(m.get()), mem(B.get()));
    }
}

TEST(BigInt, InverseAndZeroModulus)
{
    Big two = make({2}), three = make({3}), four = make({4}), seven = make({7}), zero = make(),
        r = make({9});
    // 2 and 4 share the factor 2, so there is no inverse. The content of r is not checked, because
    // GMP leaves it undefined in that case.
    EXPECT_EQ(bvBigIntInv(r.get(), two.get(), four.get()), -1);
    // 3 * 5 = 15 = 2 * 7 + 1, so the inverse of 3 modulo 7 is 5.
    EXPECT_EQ(bvBigIntInv(r.get(), three.get(), seven.get()), 0);
    EXPECT_EQ(mem(r.get()), Bytes{5});
    // A zero modulus (a key read from outside can carry one) is refused
    // instead of dividing by zero.
    EXPECT_EQ(bvBigIntInv(r.get(), three.get(), zero.get()), -1);
    EXPECT_EQ(bvBigIntMod(r.get(), three.get(), zero.get()), -1);
    EXPECT_EQ(bvBigIntPowMod(r.get(), three.get(), two.get(), zero.get()), -1);
    Big negative = make();
    // Zero minus one gives the exponent -1, which cannot be made from bytes because the memory
    // form has no sign.
    ASSERT_EQ(bvBigIntSubUint(negative.get(), 1), 0);
    EXPECT_EQ(bvBigIntPowMod(r.get(), three.get(), negative.get(), seven.get()), -1);
}

TEST(BigInt, RandomIntegersHaveTheirTopBitsAndLowBitSet)
{
    Big a = make();
    struct Case {
        uint32_t bits;
        bool secondBit;
    };
    // secondBit is true where the bit below the top is forced as well. For 9 bits the first byte
    // holds only the top bit and the next bit stays random; for 1 bit there is no second. 1023
    // bits has one pad bit, so 0xC0 becomes 0x60.
    for (const Case c : {Case{512, true}, Case{9, false}, Case{8, true}, Case{1, false},
                         Case{2, true}, Case{1023, true}}) {
        // A bit that was left to chance would pass 20 draws only about once in a million.
        for (int i = 0; i < 20; i++) {
            ASSERT_EQ(bvBigIntGenRandomInt(a.get(), c.bits), 0);
            EXPECT_EQ(bvBigIntNumBits(a.get()), c.bits);
            EXPECT_TRUE(mpz_tstbit(a->value, c.bits - 1));
            if (c.secondBit) {
                EXPECT_TRUE(mpz_tstbit(a->value, c.bits - 2));
            }
            EXPECT_EQ(bvBigIntGetValueOfBit(a.get(), 1), 1u);
        }
    }
    EXPECT_EQ(bvBigIntGenRandomInt(a.get(), 0), -1);
}

TEST(BigInt, RandomPrimesAreProbablePrimesOfTheExactSize)
{
    Big a = make();
    std::unique_ptr<BN_CTX, void (*)(BN_CTX *)> ctx(BN_CTX_new(), BN_CTX_free);
    // With both top bits and the low bit set, the only 2-bit candidate is 3 and the only 3-bit one
    // is 7, so the two smallest sizes succeed on the first draw.
    for (uint32_t bits : {2u, 3u, 16u, 64u, 256u, 512u}) {
        ASSERT_EQ(bvBigIntGenRandomPrime(a.get(), bits), 0);
        EXPECT_EQ(bvBigIntNumBits(a.get()), bits);
        Bn p = bn(mem(a.get()));
        // OpenSSL acts as a second judge. It returns 1 for a probable prime, 0 for a composite and
        // -1 for an error, so the test asks for exactly 1.
        EXPECT_EQ(BN_check_prime(p.get(), ctx.get(), nullptr), 1) << bits;
    }
    // Without the refusal, a 1-bit request would draw the value 1 forever.
    EXPECT_EQ(bvBigIntGenRandomPrime(a.get(), 1), -1);
    EXPECT_EQ(bvBigIntGenRandomPrime(a.get(), 0), -1);
}

TEST(BigInt, PrintShowsTheMemoryFormInHex)
{
    Bytes in(37);
    // The bytes run from A0 to C4. At 32 to a line, the 37 bytes fill one line and leave five for
    // a second. The blank line at the end comes from the extra newline bvBigIntPrint() writes.
    for (size_t i = 0; i < in.size(); i++) {
        in[i] = static_cast<uint8_t>(0xA0 + i);
    }
    Big a = make(in);
    testing::internal::CaptureStdout();
    EXPECT_EQ(bvBigIntPrint(a.get(), "n"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "n (37 bytes) = \n"
              "A0A1A2A3 A4A5A6A7 A8A9AAAB ACADAEAF B0B1B2B3 B4B5B6B7 B8B9BABB BCBDBEBF \n"
              "C0C1C2C3 C4\n\n");
}

// The step at which the generator was not as it should be, or nullptr.
const char *generatorFollowsTheIntegers()
{
    if (bvBigIntRandor_i() != nullptr) {
        return "a generator before any integer";
    }
    bvBigInt *a = bvBigIntConstruct();
    BvRandor *first = bvBigIntRandor_i();
    if (a == nullptr || first == nullptr) {
        return "no generator with the first integer";
    }
    bvBigInt *b = bvBigIntConstruct();
    if (b == nullptr || bvBigIntRandor_i() != first) {
        return "another generator for the second integer";
    }
    // The integer that caused the generator to be made goes first, which shows that its life
    // follows the count and not that one integer.
    if (bvBigIntDestruct(a) != 0 || bvBigIntRandor_i() != first) {
        return "the generator changed while an integer lives";
    }
    if (bvBigIntDestruct(b) != 0 || bvBigIntRandor_i() != nullptr) {
        return "the generator outlived the last integer";
    }
    // The count has returned to 0, so a new generator must be made. Its address is not compared
    // with the first, since the allocator may hand out the same one again.
    bvBigInt *c = bvBigIntConstruct();
    if (c == nullptr || bvBigIntRandor_i() == nullptr) {
        return "no generator for an integer made later";
    }
    if (bvBigIntDestruct(c) != 0 || bvBigIntRandor_i() != nullptr) {
        return "the later generator outlived its integer";
    }
    return nullptr;
}

// Other tests of this program keep integers alive (shared keys), so the
// generator's life is followed in a fresh process.
TEST(BigInt, ProcessGeneratorLivesWhileAnyIntegerLives)
{
    // In this style the child runs the test program again from its start, so it does not inherit
    // integers already alive in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const char *broke = generatorFollowsTheIntegers();
            fprintf(stderr, "generator: %s\n", broke != nullptr ? broke : "as expected");
            std::_Exit(broke != nullptr ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "generator: as expected");
}

// The allocator GMP has when the first integer is made: every block given
// back to it is checked for leftovers.
size_t releasedBlocks = 0;
// Released blocks that still held a nonzero byte.
size_t dirtyReleases = 0;

// An empty range counts as zero, so a block of size 0 is never reported as dirty.
bool allZero(const void *p, size_t n)
{
    const auto *b = static_cast<const unsigned char *>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

void *recordingAlloc(size_t n)
{
    return malloc(n);
}

// The wiping layer replaces GMP's realloc with an allocation and a free, so with it in place this
// should not run. If it does, a block that still holds a number is counted as dirty.
void *recordingRealloc(void *p, size_t oldSize, size_t newSize)
{
    // The old block goes back holding the number.
    releasedBlocks++;
    dirtyReleases += allZero(p, oldSize) ? 0 : 1;
    return realloc(p, newSize);
}

// The block has to be inspected before free(), after which reading it is undefined.
void recordingFree(void *p, size_t size)
{
    releasedBlocks++;
    dirtyReleases += allZero(p, size) ? 0 : 1;
    free(p);
}

const char *gmpReleasesOnlyWipedBlocks()
{
    // Must come before the first construct, which saves the functions in force at that moment and
    // does so only once.
    mp_set_memory_functions(recordingAlloc, recordingRealloc, recordingFree);
    // Every byte is nonzero, so any full byte of the number left in a released block is noticed.
    std::vector<uint8_t> big(128, 0xA5);
    bvBigInt *a = bvBigIntConstruct();
    bvBigInt *b = bvBigIntConstruct();
    bvBigInt *m = bvBigIntConstruct();
    bvBigInt *r = bvBigIntConstruct();
    if (a == nullptr || b == nullptr || m == nullptr || r == nullptr) {
        return "no integers";
    }
    // Results that outgrow their limbs, and the temporaries of an inverse
    // and a modular power.
    bvBigIntSetFromMem(a, big.data(), 16);
    bvBigIntSetFromMem(b, big.data(), static_cast<uint32_t>(big.size()));
    // Each multiplication adds the 128 bytes of b, so a grows from 16 bytes to 528 and has to be
    // moved to larger blocks on the way.
    for (int i = 0; i < 4; i++) {
        bvBigIntMul(a, b);
    }
    // Makes m equal to b + 2. Both are odd, so they share no factor and the inverse below exists.
    big.back() = 0xA7;
    bvBigIntSetFromMem(m, big.data(), static_cast<uint32_t>(big.size()));
    bvBigIntInv(r, b, m);
    bvBigIntPowMod(r, a, b, m);
    uint8_t *bytes = nullptr;
    uint32_t length = 0;
    if (bvBigIntGetToMem(r, &bytes, &length) == 0) {
        bvFree(bytes);
    }
    // The integers are destroyed before the counters are read, so their own blocks are checked
    // too.
    for (bvBigInt *x : {a, b, m, r}) {
        bvBigIntDestruct(x);
    }
    // With no release recorded, a dirty count of 0 would prove nothing, so that is reported as a
    // failure.
    if (releasedBlocks == 0) {
        return "GMP gave nothing back";
    }
    return dirtyReleases == 0 ? nullptr : "a block went back to the allocator unwiped";
}

// Integers hold private keys: what GMP itself moves or frees must be wiped
// as well, not only the limbs of an integer destroyed. GMP's allocator is
// set before the first integer, so this runs in a fresh process.
TEST(BigInt, GmpGivesBackOnlyWipedBlocks)
{
    // The wiping functions are installed once per process; a child that inherited a finished
    // installation would never save the recording functions.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const char *broke = gmpReleasesOnlyWipedBlocks();
            fprintf(stderr, "gmp blocks: %s\n", broke != nullptr ? broke : "wiped");
            std::_Exit(broke != nullptr ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "gmp blocks: wiped");
}

} // namespace
