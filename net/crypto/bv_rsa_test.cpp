/*
 * Tests the RSA functions against OpenSSL's big numbers and its own RSA, so that expected values
 * come from a second implementation. Small helpers copy results out of the library's buffers and
 * turn its big integers into OpenSSL ones, and opensslKey rebuilds a whole key pair there. Most
 * tests borrow a key from a cache that lives as long as the program, so they must treat it as
 * read-only. Refusals are checked by return value and often by the trace text too, which ties the
 * tests to the exact wording of the messages. The FIPS test switches a global flag through a scope
 * guard, and keys made under the flag stay out of the cache.
 */
#include "net/crypto/bv_rsa.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "foundation/base/memory.h"
#include "foundation/base/trace_capture.h"
#include "net/crypto/bv_fips.h"
#include "net/crypto/crypto_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using crypto_test::randomBytes;

using Priv = crypto_test::Owned<BvRsaPrivateKey, bvRsaPrivateKeyDestruct>;
using Pub = crypto_test::Owned<BvRsaPublicKey, bvRsaPublicKeyDestruct>;

using Bn = crypto_test::Owned<BIGNUM, BN_free>;
using BnCtx = crypto_test::Owned<BN_CTX, BN_CTX_free>;
using Pkey = crypto_test::Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = crypto_test::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// Copies a returned buffer into a vector and frees the original, so each successful call must be
// followed by exactly one take and the pointer must not be used afterwards.
Bytes take(uint8_t *p, uint32_t n)
{
    Bytes out(p, p + n);
    bvFree(p);
    return out;
}

Bytes mem(const bvBigInt *a)
{
    uint8_t *p = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(bvBigIntGetToMem(a, &p, &n), 0);
    return take(p, n);
}

// Crosses from the library's big integer to OpenSSL's by way of the big-endian magnitude, the byte
// order that BN_bin2bn reads.
Bn bn(const bvBigInt *a)
{
    Bytes m = mem(a);
    return Bn(BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr));
}

Bn bn(const Bytes &b)
{
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// Fills up with zero bytes on the left to exactly len bytes. BN_bn2binpad returns -1 when the
// number does not fit, so a value that is too large fails the expectation instead of being cut.
Bytes padded(const BIGNUM *b, size_t len)
{
    Bytes out(len);
    EXPECT_EQ(BN_bn2binpad(b, out.data(), static_cast<int>(len)), static_cast<int>(len));
    return out;
}

Bytes minimal(const BIGNUM *b)
{
    // BN_num_bytes gives 0 for the number zero, which would yield an empty vector. The form wanted
    // here has one zero byte instead.
    if (BN_is_zero(b)) {
        return {0};
    }
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

uint32_t be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

Bytes sha1(const Bytes &data)
{
    Bytes h(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), h.data());
    return h;
}

// OpenSSL's own view of one of our key pairs, with the CRT numbers it wants.
Pkey opensslKey(const BvRsaPrivateKey *key)
{
    BnCtx ctx(BN_CTX_new());
    Bn p = bn(key->p), q = bn(key->q), n = bn(key->n), e = bn(key->e), d = bn(key->d);
    Bn p1(BN_dup(p.get())), q1(BN_dup(q.get())), dp(BN_new()), dq(BN_new()), qinv(BN_new());
    // OpenSSL takes the factors with three derived numbers: d mod (p - 1), d mod (q - 1) and the
    // inverse of q mod p. The inverse depends on the order of the factors, so p must go in as
    // FACTOR1 and q as FACTOR2 below.
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_mod(dp.get(), d.get(), p1.get(), ctx.get());
    BN_mod(dq.get(), d.get(), q1.get(), ctx.get());
    BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get());
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
    // The builder holds only references to the numbers until this call copies them into the
    // parameter array, so all of them must still be alive here.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *pkey = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(pctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(pctx.get(), &pkey, EVP_PKEY_KEYPAIR, params), 1);
    // The key built by EVP_PKEY_fromdata has its own copies of the numbers, so the array and the
    // builder can go before the key is returned.
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(pkey);
}

// Keys are costly to make under the sanitizers: each size once per program.
const BvRsaPrivateKey *sharedKey(uint32_t bits)
{
    // The cache owns the keys and callers get plain pointers. Growth of the vector moves the
    // owners, not the keys they point to, so pointers handed out earlier stay valid.
    static std::vector<std::pair<uint32_t, Priv>> keys;
    for (auto &k : keys) {
        if (k.first == bits) {
            return k.second.get();
        }
    }
    // A key is made under whatever FIPS setting holds at the first request for its size. A failed
    // generation is cached as null too, and later requests for that size get the null back without
    // another try.
    keys.emplace_back(bits, Priv(bvRsaPrivateKeyConstruct(bits, 0)));
    EXPECT_NE(keys.back().second, nullptr);
    return keys.back().second.get();
}

Pub publicOf(const BvRsaPrivateKey *key)
{
    Pub pub(bvRsaPublicKeyConstruct(key));
    EXPECT_NE(pub, nullptr);
    return pub;
}

// Turns FIPS mode on for a scope. The destructor also runs when an ASSERT leaves the test early,
// so the flag does not leak into later tests. It sets 0 rather than the earlier value, so these
// guards must not be nested.
class FipsMode {
public:
    FipsMode()
    {
        enableFips = 1;
    }
    ~FipsMode()
    {
        enableFips = 0;
    }
};

// Recomputes every relation between the five numbers with OpenSSL, at sizes from the permitted
// minimum of 64 bits upwards.
TEST(Rsa, GeneratedKeysAreSoundAndOpenSslAgrees)
{
    BnCtx ctx(BN_CTX_new());
    for (uint32_t bits : {64u, 70u, 516u, 1024u}) {
        SCOPED_TRACE(bits);
        const BvRsaPrivateKey *key = sharedKey(bits);
        ASSERT_NE(key, nullptr);
        Bn p = bn(key->p), q = bn(key->q), n = bn(key->n), e = bn(key->e), d = bn(key->d);
        EXPECT_LT(BN_cmp(p.get(), q.get()), 0);
        // The exact size of n follows from the two top bits being set in both primes. For 64 bits
        // each prime is at least 3 * 2^30, so the product is at least 9 * 2^60, which is above
        // 2^63 and needs all 64 bits.
        EXPECT_EQ(BN_num_bits(n.get()), static_cast<int>(bits));
        EXPECT_EQ(BN_num_bits(p.get()), static_cast<int>(bits / 2));
        EXPECT_EQ(BN_num_bits(q.get()), static_cast<int>(bits - bits / 2));
        for (const BIGNUM *prime : {p.get(), q.get()}) {
            EXPECT_EQ(BN_check_prime(prime, ctx.get(), nullptr), 1);
            EXPECT_TRUE(BN_is_bit_set(prime, BN_num_bits(prime) - 2)); // top two bits set
        }
        Bn pq(BN_new());
        BN_mul(pq.get(), p.get(), q.get(), ctx.get());
        EXPECT_EQ(BN_cmp(pq.get(), n.get()), 0);

        // e is the smallest odd number from 33 up that is coprime with phi,
        // and e * d = 1 mod phi.
        Bn p1(BN_dup(p.get())), q1(BN_dup(q.get())), phi(BN_new()), g(BN_new()), t(BN_new());
        BN_sub_word(p1.get(), 1);
        BN_sub_word(q1.get(), 1);
        BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
        const BN_ULONG ev = BN_get_word(e.get());
        EXPECT_GE(ev, 33u);
        EXPECT_EQ(ev % 2, 1u);
        // Each smaller odd candidate must share a factor with phi, or generation skipped a usable
        // exponent. When phi is a multiple of 3, for example, 33 is out and 35 is the next to try.
        // With e = 33 the loop does not run.
        for (BN_ULONG smaller = 33; smaller < ev; smaller += 2) {
            BN_set_word(t.get(), smaller);
            BN_gcd(g.get(), t.get(), phi.get(), ctx.get());
            EXPECT_FALSE(BN_is_one(g.get())) << smaller;
        }
        BN_mod_mul(t.get(), e.get(), d.get(), phi.get(), ctx.get());
        EXPECT_TRUE(BN_is_one(t.get()));

        // Only the 516 and 1024 bit keys go through OpenSSL's own key check. For 64 and 70 bits
        // the arithmetic above is the whole proof.
        if (bits >= 512) {
            Pkey pkey = opensslKey(key);
            PkeyCtx check(EVP_PKEY_CTX_new(pkey.get(), nullptr));
            EXPECT_EQ(EVP_PKEY_check(check.get()), 1);
        }
    }
}

TEST(Rsa, KeyGenerationRefusals)
{
    TraceCapture traces;
    // 63 and 65536 lie just outside the two limits. The capture spans all rounds, so it is cleared
    // each time, and comparing the whole list demands that the range message is the only trace.
    for (uint32_t bits : {0u, 1u, 6u, 63u, 65536u}) {
        traces.clear();
        EXPECT_EQ(bvRsaPrivateKeyConstruct(bits, 0), nullptr) << bits;
        EXPECT_EQ(traces.texts(), std::vector<std::string>{"numBits out of range\n"});
    }
    // The swapped exponents would leave a tiny private exponent.
    EXPECT_EQ(bvRsaPrivateKeyConstruct(512, 1), nullptr);
    // Any other value keeps the exponents.
    Priv key(bvRsaPrivateKeyConstruct(64, 2));
    ASSERT_NE(key, nullptr);
    // The public exponent is a small number found by counting up from 33. Had the exponents been
    // swapped, d would be that small number and fall below 0xFFFF.
    EXPECT_GE(bvBigIntCmpUint(key->d, 0xFFFF), 0);
}

// Walks the private form field by field, then checks the fixed parts of the public form and that
// both forms read back as equal keys.
TEST(Rsa, MemoryFormsRoundTripWithTheirLayout)
{
    const BvRsaPrivateKey *key = sharedKey(1024);
    uint8_t *p = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(bvRsaPrivateKeyGetToMem(key, &p, &n), 0);
    Bytes form = take(p, n);

    // u16 length + magnitude for p, q, n, e, d.
    size_t pos = 0;
    for (const bvBigInt *num : {key->p, key->q, key->n, key->e, key->d}) {
        Bytes m = mem(num);
        ASSERT_LE(pos + 2 + m.size(), form.size());
        EXPECT_EQ((size_t(form[pos]) << 8) | form[pos + 1], m.size());
        EXPECT_EQ(Bytes(form.begin() + pos + 2, form.begin() + pos + 2 + m.size()), m);
        pos += 2 + m.size();
    }
    EXPECT_EQ(pos, form.size());
    // The parts are five 2-byte lengths (10), two 512-bit primes (64 each), n (128) and an e of
    // one byte, 267 in all. Only the size of d can vary from key to key.
    EXPECT_EQ(form.size(), 10 + 64 + 64 + 128 + 1 + mem(key->d).size());

    Priv back(bvRsaPrivateKeyConstructFromMem(form.data(), form.size()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(bvRsaCmpPrivateKeys(key, back.get()), 1);
    // Bytes after the last number are ignored.
    Bytes longer = form;
    longer.push_back(0x77);
    Priv back2(bvRsaPrivateKeyConstructFromMem(longer.data(), longer.size()));
    ASSERT_NE(back2, nullptr);
    EXPECT_EQ(bvRsaCmpPrivateKeys(key, back2.get()), 1);

    Pub pub = publicOf(key);
    EXPECT_EQ(bvRsaPublicKeyNumBits(pub.get()), 1024u);
    ASSERT_EQ(bvRsaPublicKeyGetToMem(pub.get(), &p, &n), 0);
    Bytes pubForm = take(p, n);
    EXPECT_EQ(pubForm.size(), 4 + 128 + 1u);
    // 0x0080 is 128, the byte length of n. The last three bytes of the form are the length 0x0001
    // and the single byte of e.
    EXPECT_EQ(Bytes(pubForm.begin(), pubForm.begin() + 2), (Bytes{0x00, 0x80}));
    EXPECT_EQ(Bytes(pubForm.end() - 3, pubForm.end()), (Bytes{0x00, 0x01, uint8_t(bvBigIntGetValueOfBit(key->e, 0xFF))}));
    Pub pubBack(bvRsaPublicKeyConstructFromMem(pubForm.data(), pubForm.size()));
    ASSERT_NE(pubBack, nullptr);
    EXPECT_EQ(bvRsaCmpPublicKeys(pub.get(), pubBack.get()), 1);

    // Comparisons name the first number that differs.
    TraceCapture traces;
    const BvRsaPrivateKey *other = sharedKey(516);
    // The primes of the two keys have 512 and 258 bits, so the very first number compared already
    // differs.
    EXPECT_EQ(bvRsaCmpPrivateKeys(key, other), 0);
    EXPECT_TRUE(traces.contains("bvRsaCmpPrivateKeys: 'p' does not match\n"));
    Pub otherPub = publicOf(other);
    // The other key gets the same n and an e that is two higher, so the comparison has to get past
    // n before it finds a difference.
    bvBigIntCopy(otherPub->n, pub->n);
    bvBigIntAddUint2(otherPub->e, pub->e, 2);
    EXPECT_EQ(bvRsaCmpPublicKeys(pub.get(), otherPub.get()), 0);
    EXPECT_TRUE(traces.contains("bvRsaCmpPublicKeys: 'e' does not match\n"));
}

TEST(Rsa, MalformedMemoryFormsAreRefused)
{
    const BvRsaPrivateKey *key = sharedKey(516);
    uint8_t *p = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(bvRsaPrivateKeyGetToMem(key, &p, &n), 0);
    Bytes form = take(p, n);
    Pub pub = publicOf(key);
    ASSERT_EQ(bvRsaPublicKeyGetToMem(pub.get(), &p, &n), 0);
    Bytes pubForm = take(p, n);

    TraceCapture traces;
    // Every cut short of the whole form runs a field past the end.
    for (size_t len = 0; len < form.size(); len++) {
        EXPECT_EQ(bvRsaPrivateKeyConstructFromMem(form.data(), len), nullptr) << len;
    }
    for (size_t len = 0; len < pubForm.size(); len++) {
        EXPECT_EQ(bvRsaPublicKeyConstructFromMem(pubForm.data(), len), nullptr) << len;
    }
    // A length larger than the bytes that follow, inside a larger buffer.
    Bytes lying = {0x00, 0x02, 0xAB, 0xCD, 0xFF, 0xFF, 0x01};
    Bytes guard(lying);
    guard.resize(64, 0x00);
    EXPECT_EQ(bvRsaPublicKeyConstructFromMem(guard.data(), lying.size()), nullptr);
    EXPECT_TRUE(traces.contains("runs past the end"));
    EXPECT_EQ(bvRsaPublicKeyConstructFromMem(nullptr, 10), nullptr);

    // Empty numbers read as zero; a zero modulus is then refused by every
    // operation instead of reaching a division by zero.
    const Bytes zeros = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Priv zk(bvRsaPrivateKeyConstructFromMem(zeros.data(), zeros.size()));
    ASSERT_NE(zk, nullptr);
    Pub zp(bvRsaPublicKeyConstructFromMem(zeros.data(), 4));
    ASSERT_NE(zp, nullptr);
    const Bytes data = {1, 2, 3};
    // A well-formed block with P = 1 and the ciphertext number 5, so that a refusal comes from the
    // key and not from the block's layout.
    const Bytes block = {0, 0, 0, 1, 5};
    uint8_t *out = nullptr;
    uint32_t outLen = 0;
    EXPECT_EQ(bvRsaEncryptText(zp.get(), data.data(), data.size(), &out, &outLen), -1);
    EXPECT_EQ(bvRsaEncryptText2(zp.get(), data.data(), data.size(), &out, &outLen), -1);
    EXPECT_EQ(bvRsaDecryptText(zk.get(), block.data(), block.size(), &out, &outLen), -1);
    EXPECT_EQ(bvRsaSignText(zk.get(), data.data(), data.size(), &out, &outLen), -1);
    EXPECT_EQ(bvRsaVerifyText(zp.get(), block.data(), block.size(), data.data(), data.size()), 0);
    // A modulus of one: nothing below it but zero, no blinding number.
    const Bytes one = {0, 1, 1, 0, 1, 1};
    Pub op(bvRsaPublicKeyConstructFromMem(one.data(), one.size()));
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(bvRsaEncryptText2(op.get(), data.data(), data.size(), &out, &outLen), -1);
    EXPECT_EQ(bvRsaVerifyText(op.get(), block.data(), block.size(), data.data(), data.size()), 0);
}

// Builds the expected text form of a number with OpenSSL's encoder. The single byte 0x01, for
// instance, becomes "@AQ==".
std::string b64(const Bytes &bytes)
{
    // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
    // which the extra byte makes room for. Its return value leaves the NUL out, so the resize
    // drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return "@" + out;
}

std::string takeText(char *text)
{
    std::string out = text;
    bvFree(text);
    return out;
}

TEST(Rsa, TextFormsRoundTrip)
{
    const BvRsaPrivateKey *key = sharedKey(1024);
    char *t = nullptr;
    ASSERT_EQ(bvRsaPrivateKeyGetToStr(key, &t), 0);
    const std::string text = takeText(t);
    std::string expected;
    for (const bvBigInt *num : {key->p, key->q, key->n, key->e, key->d}) {
        expected += b64(mem(num)) + "#";
    }
    EXPECT_EQ(text, expected);
    Priv back(bvRsaPrivateKeyConstructFromStr(text.c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(bvRsaCmpPrivateKeys(key, back.get()), 1);
    Priv trailing(bvRsaPrivateKeyConstructFromStr((text + "ignored").c_str()));
    ASSERT_NE(trailing, nullptr);
    EXPECT_EQ(bvRsaCmpPrivateKeys(key, trailing.get()), 1);

    Pub pub = publicOf(key);
    ASSERT_EQ(bvRsaPublicKeyGetToStr(pub.get(), &t), 0);
    const std::string pubText = takeText(t);
    EXPECT_EQ(pubText, b64(mem(key->n)) + "#" + b64(mem(key->e)) + "#");
    Pub pubBack(bvRsaPublicKeyConstructFromStr(pubText.c_str()));
    ASSERT_NE(pubBack, nullptr);
    EXPECT_EQ(bvRsaCmpPublicKeys(pub.get(), pubBack.get()), 1);

    // Numbers longer than 255 characters of text (keys above about 1,500
    // bits) read back too.
    std::mt19937 rng(2048);
    // The form is put together by hand, which avoids generating a 2048-bit key: length 0x0100 with
    // 256 bytes of n, then a one-byte e of 0x41. The top bit set in n keeps its first byte from
    // being zero, so the magnitude keeps all 256 bytes.
    Bytes form = {0x01, 0x00};
    Bytes bigN = randomBytes(rng, 256);
    bigN[0] |= 0x80;
    form.insert(form.end(), bigN.begin(), bigN.end());
    form.insert(form.end(), {0x00, 0x01, 0x41});
    Pub big(bvRsaPublicKeyConstructFromMem(form.data(), form.size()));
    ASSERT_NE(big, nullptr);
    ASSERT_EQ(bvRsaPublicKeyGetToStr(big.get(), &t), 0);
    const std::string bigText = takeText(t);
    // 256 bytes make 86 groups of four characters, 344 in all. With the at sign in front, the
    // first '#' stands at index 345.
    EXPECT_GT(bigText.find('#'), 255u);
    Pub bigBack(bvRsaPublicKeyConstructFromStr(bigText.c_str()));
    ASSERT_NE(bigBack, nullptr);
    EXPECT_EQ(bvRsaCmpPublicKeys(big.get(), bigBack.get()), 1);
}

TEST(Rsa, MalformedTextFormsAreRefused)
{
    struct Case {
        std::string text;
        bool isPrivate;
        std::string trace;
    };
    // With the at sign in front the field is 87383 characters long, one more than the limit named
    // in the expected trace.
    const std::string tooLong(87382, 'A');
    // Each case breaks one thing: no '#' at all, none after the last number, four numbers where a
    // private key needs five, a character outside base64, an empty field, an overlong field. An
    // empty field is an error here, whereas the memory form reads it as zero.
    const Case cases[] = {
        {"", false, "bad format of input string - missing '#'\n"},
        {"@AQ==#@AQ==", false, "bad format of input string - missing '#'\n"},
        {"@AQ==#@AQ==#@AQ==#@AQ==#", true, "bad format of input string - missing '#'\n"},
        {"@AQ==#@A*==#@AQ==#@AQ==#@AQ==#", true, "bvBigIntSetFromStr(q)\n"},
        {"#@AQ==#", false, "bvBigIntSetFromStr(n)\n"},
        {"@" + tooLong + "#@AQ==#", false, "input string for (n) is > 87382\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trace);
        TraceCapture traces;
        if (c.isPrivate) {
            EXPECT_EQ(bvRsaPrivateKeyConstructFromStr(c.text.c_str()), nullptr);
        } else {
            EXPECT_EQ(bvRsaPublicKeyConstructFromStr(c.text.c_str()), nullptr);
        }
        EXPECT_TRUE(traces.contains(c.trace));
    }
    EXPECT_EQ(bvRsaPublicKeyConstructFromStr(nullptr), nullptr);
}

// Checks the bytes of an encrypted text one field at a time, then compares the results of both
// directions with a plain modular power and with OpenSSL.
TEST(Rsa, BlockEncryptionLayoutAndRawOperationsMatchBignum)
{
    const BvRsaPrivateKey *key = sharedKey(1024);
    Pub pub = publicOf(key);
    BnCtx ctx(BN_CTX_new());
    Bn n = bn(key->n), e = bn(key->e), d = bn(key->d);

    // 52 bytes with leading zeros: one block, P carries the zeros.
    std::mt19937 rng(52);
    Bytes data = randomBytes(rng, 52);
    // As a number the data now has at most 50 significant bytes. Decryption can give back the two
    // zero bytes only because P says 52.
    data[0] = data[1] = 0;
    uint8_t *p = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(bvRsaEncryptText2(pub.get(), data.data(), data.size(), &p, &len), 0);
    Bytes text = take(p, len);
    // Twelve bytes come before the ciphertext number: the block count, the block length and P. The
    // block length covers P as well as the number, hence the size minus 8 below.
    ASSERT_GE(text.size(), 12u);
    EXPECT_EQ(be32(&text[0]), 1u);
    EXPECT_EQ(be32(&text[4]), text.size() - 8);
    EXPECT_EQ(be32(&text[8]), 52u);
    Bn c(BN_new());
    BN_mod_exp(c.get(), bn(data).get(), e.get(), n.get(), ctx.get());
    EXPECT_EQ(Bytes(text.begin() + 12, text.end()), minimal(c.get()));
    ASSERT_EQ(bvRsaDecryptText2(key, text.data(), text.size(), &p, &len), 0);
    EXPECT_EQ(take(p, len), data);

    // The single-block functions directly.
    ASSERT_EQ(bvRsaEncryptText(pub.get(), data.data(), data.size(), &p, &len), 0);
    Bytes block = take(p, len);
    EXPECT_EQ(block, Bytes(text.begin() + 8, text.end()));
    ASSERT_EQ(bvRsaDecryptText(key, block.data(), block.size(), &p, &len), 0);
    EXPECT_EQ(take(p, len), data);

    // Decryption (blinded) of arbitrary numbers below n equals c^d mod n.
    for (int i = 0; i < 8; i++) {
        Bytes cbytes = randomBytes(rng, 128);
        // With the top bit cleared the number is below 2^1023, while a 1024-bit n is at least that
        // large, so it qualifies as a ciphertext.
        cbytes[0] &= 0x7F;
        Bn cn = bn(cbytes);
        if (BN_cmp(cn.get(), n.get()) >= 0) {
            continue;
        }
        // P = 128 asks for the plaintext at full modulus length, so a result with leading zero
        // bytes comes back padded and matches the padded reference below.
        Bytes blk = {0, 0, 0, 128};
        blk.insert(blk.end(), cbytes.begin(), cbytes.end());
        ASSERT_EQ(bvRsaDecryptText(key, blk.data(), blk.size(), &p, &len), 0);
        Bn m(BN_new());
        BN_mod_exp(m.get(), cn.get(), d.get(), n.get(), ctx.get());
        EXPECT_EQ(take(p, len), padded(m.get(), 128));
    }

    // And with OpenSSL's own raw RSA on the same key.
    Pkey pkey = opensslKey(key);
    Bytes m128 = randomBytes(rng, 128);
    // A first byte of 0x01 keeps the number below n, whose first byte is at least 0x80. OpenSSL's
    // unpadded mode takes input of exactly the modulus length, hence the 128 bytes.
    m128[0] = 0x01;
    PkeyCtx enc(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_NO_PADDING), 1);
    Bytes sslCipher(128);
    size_t outLen = sslCipher.size();
    ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), sslCipher.data(), &outLen, m128.data(), m128.size()), 1);
    Bytes blk = {0, 0, 0, 128};
    blk.insert(blk.end(), sslCipher.begin(), sslCipher.end());
    ASSERT_EQ(bvRsaDecryptText(key, blk.data(), blk.size(), &p, &len), 0);
    EXPECT_EQ(take(p, len), m128);
}

// A piece with one byte less than n is below n whatever its bytes are, so no data can be refused
// for its value. The piece sizes expected here are read back from the P field of each block.
TEST(Rsa, LongTextsAreCutIntoBlocksOneByteShorterThanTheModulus)
{
    struct Case {
        uint32_t bits;
        size_t length;
        std::vector<uint32_t> pieces;
    };
    // 1024 bits are 128 bytes, so 300 bytes split into 127 + 127 + 46. 516 bits round up to 65
    // bytes and give 64-byte pieces; 64 bits are 8 bytes and give pieces of 7.
    const Case cases[] = {
        {1024, 300, {127, 127, 46}},
        {1024, 127, {127}},
        {1024, 128, {127, 1}},
        {516, 130, {64, 64, 2}}, // 516 bits: 64-byte pieces
        {64, 20, {7, 7, 6}},
    };
    std::mt19937 rng(300);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        SCOPED_TRACE(c.length);
        const BvRsaPrivateKey *key = sharedKey(c.bits);
        Pub pub = publicOf(key);
        Bytes data = randomBytes(rng, c.length);
        uint8_t *p = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(bvRsaEncryptText2(pub.get(), data.data(), data.size(), &p, &len), 0);
        Bytes text = take(p, len);
        ASSERT_EQ(be32(&text[0]), c.pieces.size());
        size_t pos = 4;
        for (uint32_t piece : c.pieces) {
            ASSERT_LE(pos + 8, text.size());
            const uint32_t b = be32(&text[pos]);
            EXPECT_EQ(be32(&text[pos + 4]), piece);
            // The block length b already includes the four bytes of P, so only the length field
            // itself is added. After the last piece the position must be the exact end of the
            // text.
            pos += 4 + b;
        }
        EXPECT_EQ(pos, text.size());
        ASSERT_EQ(bvRsaDecryptText2(key, text.data(), text.size(), &p, &len), 0);
        EXPECT_EQ(take(p, len), data);
    }

    // Empty data gives a count of 0, which decryption refuses.
    const BvRsaPrivateKey *key = sharedKey(1024);
    Pub pub = publicOf(key);
    uint8_t *p = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(bvRsaEncryptText2(pub.get(), nullptr, 0, &p, &len), 0);
    Bytes empty = take(p, len);
    EXPECT_EQ(empty, (Bytes{0, 0, 0, 0}));
    TraceCapture traces;
    EXPECT_EQ(bvRsaDecryptText2(key, empty.data(), empty.size(), &p, &len), -1);
    EXPECT_TRUE(traces.contains("numMsgs <= 0\n"));
}

TEST(Rsa, MalformedEncryptedTextsAreRefused)
{
    const BvRsaPrivateKey *key = sharedKey(1024);
    Pub pub = publicOf(key);
    std::mt19937 rng(7);
    Bytes data = randomBytes(rng, 200);
    uint8_t *p = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(bvRsaEncryptText2(pub.get(), data.data(), data.size(), &p, &len), 0);
    // 200 bytes make two blocks, with 127 and 73 bytes of plaintext. The cases below cut or
    // overwrite this valid text, and b0 gives the place where its first block ends.
    const Bytes good = take(p, len);
    const uint32_t b0 = be32(&good[4]);

    // Takes the text by value, so every case changes its own copy. The offsets used below are 0
    // for the count, 4 for the length of block 0 and 8 for its P.
    auto withU32 = [](Bytes t, size_t at, uint32_t v) {
        t[at] = uint8_t(v >> 24);
        t[at + 1] = uint8_t(v >> 16);
        t[at + 2] = uint8_t(v >> 8);
        t[at + 3] = uint8_t(v);
        return t;
    };
    // A block whose ciphertext number is n itself, the smallest value that must be refused. It has
    // 4 + 128 = 132 bytes, so its length fits the one low byte written into the text around it.
    Bytes nAsBlock = {0, 0, 0, 128};
    Bytes nBytes = mem(key->n);
    nAsBlock.insert(nAsBlock.end(), nBytes.begin(), nBytes.end());
    Bytes cipherAtN = {0, 0, 0, 1, 0, 0, 0, uint8_t(nAsBlock.size())};
    cipherAtN.insert(cipherAtN.end(), nAsBlock.begin(), nAsBlock.end());

    struct Case {
        const char *name;
        Bytes text;
        const char *trace;
    };
    // The huge count fails only at message 2, since blocks 0 and 1 are really there and parse. A
    // block length of 3 stays inside the text but is too short for the four bytes of P.
    const Case cases[] = {
        {"short count", Bytes(good.begin(), good.begin() + 3), "ciphertextPtr - ciphertext > c_length\n"},
        {"no length of block 1", Bytes(good.begin(), good.begin() + 8 + b0 + 2),
         "ciphertextPtr went out of bounds while extracting numBytes for message# 1\n"},
        {"block 0 runs past the end", Bytes(good.begin(), good.begin() + 8 + b0 - 1),
         "ciphertextPtr went out of bounds while extracting message# 0\n"},
        {"huge block length", withU32(good, 4, 0xFFFFFFF0u),
         "ciphertextPtr went out of bounds while extracting message# 0\n"},
        {"huge count", withU32(good, 0, 0xFFFFFFFFu),
         "ciphertextPtr went out of bounds while extracting numBytes for message# 2\n"},
        {"huge plaintext length", withU32(good, 8, 0xFFFFFFFFu), "bvRsaDecryptText() failed\n"},
        {"plaintext shorter than the number", withU32(good, 8, 1),
         "bvRsaDecryptText: tmpP_length("},
        {"block without its length", withU32(good, 4, 3), "bvRsaDecryptText() failed\n"},
        {"cipher number not below n", cipherAtN, "ciphernum >= modulus\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture traces;
        // Reset each round so that the check after the call shows a failed decryption leaves no
        // buffer behind for the caller to free.
        p = nullptr;
        EXPECT_EQ(bvRsaDecryptText2(key, c.text.data(), c.text.size(), &p, &len), -1);
        EXPECT_EQ(p, nullptr);
        EXPECT_TRUE(traces.contains(c.trace));
    }

    // A plaintext not below n cannot be encrypted as one block.
    TraceCapture traces;
    EXPECT_EQ(bvRsaEncryptText(pub.get(), nBytes.data(), nBytes.size(), &p, &len), -1);
    EXPECT_TRUE(traces.contains("plainnum >= modulus\n"));
}

TEST(Rsa, PlainSignaturesAreHashToThePrivateExponent)
{
    const BvRsaPrivateKey *key = sharedKey(1024);
    Pub pub = publicOf(key);
    Pkey pkey = opensslKey(key);
    std::mt19937 rng(11);
    // Size 0 signs the SHA-1 of no bytes, which is valid input. The step that changes a byte is
    // skipped for it, as there is none to change.
    for (size_t size : {0u, 1u, 64u, 1000u}) {
        SCOPED_TRACE(size);
        Bytes data = randomBytes(rng, size);
        uint8_t *p = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(bvRsaSignText(key, data.data(), data.size(), &p, &len), 0);
        Bytes sig = take(p, len);
        EXPECT_LE(sig.size(), 128u);
        EXPECT_EQ(bvRsaVerifyText(pub.get(), sig.data(), sig.size(), data.data(), data.size()), 1);

        // OpenSSL's raw public operation gives back the bare hash.
        PkeyCtx vctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_verify_recover_init(vctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(vctx.get(), RSA_NO_PADDING), 1);
        // The signature may be shorter than the modulus, so zeros on the left bring it to 128
        // bytes without changing its value.
        Bytes sigPadded(128 - sig.size(), 0);
        sigPadded.insert(sigPadded.end(), sig.begin(), sig.end());
        Bytes recovered(128);
        size_t rlen = recovered.size();
        ASSERT_EQ(EVP_PKEY_verify_recover(vctx.get(), recovered.data(), &rlen, sigPadded.data(),
                                          sigPadded.size()),
                  1);
        // 108 zero bytes and the 20 of the hash fill the 128 bytes: the signed number is the bare
        // hash with no padding pattern.
        Bytes expected(108, 0);
        Bytes h = sha1(data);
        expected.insert(expected.end(), h.begin(), h.end());
        EXPECT_EQ(recovered, expected);

        if (!data.empty()) {
            Bytes changed = data;
            changed[size / 2] ^= 0x01;
            EXPECT_EQ(bvRsaVerifyText(pub.get(), sig.data(), sig.size(), changed.data(),
                                      changed.size()),
                      0);
        }
    }
    // A signature number not below n, an empty one, garbage: 0.
    const Bytes data = {1, 2, 3};
    Bytes nBytes = mem(key->n);
    TraceCapture traces;
    EXPECT_EQ(bvRsaVerifyText(pub.get(), nBytes.data(), nBytes.size(), data.data(), data.size()), 0);
    EXPECT_TRUE(traces.contains("signednum >= modulus failed\n"));
    EXPECT_EQ(bvRsaVerifyText(pub.get(), nullptr, 0, data.data(), data.size()), 0);
    // 100 bytes are below n, so the range check lets them through. The public operation then
    // yields a number much longer than a hash, and its length is what gets it refused.
    Bytes garbage = randomBytes(rng, 100);
    EXPECT_EQ(bvRsaVerifyText(pub.get(), garbage.data(), garbage.size(), data.data(), data.size()),
              0);
    EXPECT_TRUE(traces.contains("tmpH_length > 20!\n"));

    // A modulus smaller than the hash cannot sign.
    const BvRsaPrivateKey *tiny = sharedKey(64);
    uint8_t *p = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(bvRsaSignText(tiny, data.data(), data.size(), &p, &len), -1);
    EXPECT_TRUE(traces.contains("hashnum >= modulus\n"));
}

TEST(Rsa, FipsSignaturesAreX931AndInteroperateWithOpenSsl)
{
    // Must come before the guard: in FIPS mode a key of this size is refused, yet the last check
    // of the test needs one.
    const BvRsaPrivateKey *small = sharedKey(176); // 22 bytes
    FipsMode fips;
    // Sizes that cannot carry an X9.31 signature are refused up front.
    for (uint32_t bits : {176u, 1020u}) {
        EXPECT_EQ(bvRsaPrivateKeyConstruct(bits, 0), nullptr);
    }
    // The smallest one that can: 23 bytes, the block without 0xBB bytes.
    Priv smallest(bvRsaPrivateKeyConstruct(184, 0));
    ASSERT_NE(smallest, nullptr);
    // Generation in FIPS mode runs the self-test.
    Priv key(bvRsaPrivateKeyConstruct(1024, 0));
    ASSERT_NE(key, nullptr);
    Pub pub = publicOf(key.get());
    Pkey pkey = opensslKey(key.get());
    std::mt19937 rng(931);
    bool sawComplement = false;
    for (int i = 0; i < 12; i++) {
        // Lengths run from 1 to 300, so there is always a first byte to change at the end of the
        // round.
        Bytes data = randomBytes(rng, 1 + rng() % 300);
        uint8_t *p = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(bvRsaSignText(key.get(), data.data(), data.size(), &p, &len), 0);
        Bytes sig = take(p, len);
        ASSERT_EQ(sig.size(), 128u);
        EXPECT_EQ(bvRsaVerifyText(pub.get(), sig.data(), sig.size(), data.data(), data.size()), 1);

        // Before exponentiation: 6B, 104 x BB, BA, hash, 33, CC.
        if (i == 0) {
            // The raw public operation uncovers the block as it was signed. Getting the block
            // itself, and not n minus the block, also shows that our signer returns s and not its
            // complement.
            PkeyCtx raw(EVP_PKEY_CTX_new(pkey.get(), nullptr));
            ASSERT_EQ(EVP_PKEY_verify_recover_init(raw.get()), 1);
            ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(raw.get(), RSA_NO_PADDING), 1);
            Bytes block(128);
            size_t blen = block.size();
            ASSERT_EQ(EVP_PKEY_verify_recover(raw.get(), block.data(), &blen, sig.data(), sig.size()),
                      1);
            Bytes expected = {0x6B};
            expected.insert(expected.end(), 104, 0xBB);
            expected.push_back(0xBA);
            Bytes h = sha1(data);
            expected.insert(expected.end(), h.begin(), h.end());
            expected.push_back(0x33);
            expected.push_back(0xCC);
            EXPECT_EQ(block, expected);
        }

        // OpenSSL's X9.31 verification accepts ours ...
        PkeyCtx vctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(vctx.get(), EVP_sha1()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(vctx.get(), RSA_X931_PADDING), 1);
        Bytes h = sha1(data);
        EXPECT_EQ(EVP_PKEY_verify(vctx.get(), sig.data(), sig.size(), h.data(), h.size()), 1);

        // ... and ours accepts OpenSSL's, which may be the complement n - s.
        PkeyCtx sctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_sign_init(sctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(sctx.get(), EVP_sha1()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(sctx.get(), RSA_X931_PADDING), 1);
        Bytes theirs(128);
        size_t tlen = theirs.size();
        ASSERT_EQ(EVP_PKEY_sign(sctx.get(), theirs.data(), &tlen, h.data(), h.size()), 1);
        theirs.resize(tlen);
        // X9.31 lets a signer return the smaller of s and n - s. Since e is odd, the public
        // operation turns n - s into n minus the block, so our verifier has to recognise both
        // results.
        sawComplement = sawComplement || theirs != sig;
        EXPECT_EQ(bvRsaVerifyText(pub.get(), theirs.data(), theirs.size(), data.data(), data.size()),
                  1);
        Bytes changed = data;
        changed[0] ^= 0x80;
        EXPECT_EQ(bvRsaVerifyText(pub.get(), theirs.data(), theirs.size(), changed.data(),
                                  changed.size()),
                  0);
    }
    // About half of all signatures are expected to come back as the complement, so twelve rounds
    // without one are a chance of roughly 1 in 4096. Fewer rounds would make this check fail now
    // and then.
    EXPECT_TRUE(sawComplement);

    // A plain signature is not an X9.31 one.
    TraceCapture traces;
    // The flag is off just long enough to make one plain signature with the same key, and is back
    // on before verifying. What the verifier then recovers is a bare hash behind zeros, without
    // the 0x6B header.
    enableFips = 0;
    const Bytes data = {9, 9, 9};
    uint8_t *p = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(bvRsaSignText(key.get(), data.data(), data.size(), &p, &len), 0);
    Bytes plain = take(p, len);
    enableFips = 1;
    EXPECT_EQ(bvRsaVerifyText(pub.get(), plain.data(), plain.size(), data.data(), data.size()), 0);
    EXPECT_TRUE(traces.contains("RSA invalid header\n"));

    // The X9.31 block needs 23 bytes of modulus.
    EXPECT_EQ(bvRsaSignText(small, data.data(), data.size(), &p, &len), -1);
    EXPECT_TRUE(traces.contains("RSA data too large for Key size\n"));
    EXPECT_TRUE(traces.contains("Padding Error\n"));
}

} // namespace
