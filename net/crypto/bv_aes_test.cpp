/*
 * Checks the AES contexts against published vectors and against OpenSSL, then pins down the
 * calling rules: chaining, direction, refusals and what a new context holds. The AesTest cases are
 * parameterized and run once for each acceleration path, while the construction cases run once.
 * The helpers build a context from byte vectors and compute OpenSSL's answer for the same key, IV
 * and data. A context carries its running IV from call to call, so tests make a new one wherever a
 * known starting state matters.
 */
#include "net/crypto/bv_aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/base/trace_capture.h"
#include "net/crypto/crypto_test_support.h"

using namespace crypto_test;

namespace {

using Bytes = std::vector<uint8_t>;

// The last branch of each choice takes whatever is left: a mode that is neither ECB nor CBC counts
// as CFB-1, and a key size that is neither 128 nor 192 counts as 256. Callers must therefore pass
// only supported values.
const EVP_CIPHER *evpCipher(uint32_t keyBits, int mode)
{
    switch (mode) {
    case BV_AES_MODE_ECB:
        return keyBits == 128 ? EVP_aes_128_ecb() : keyBits == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    case BV_AES_MODE_CBC:
        return keyBits == 128 ? EVP_aes_128_cbc() : keyBits == 192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    default:
        return keyBits == 128 ? EVP_aes_128_cfb1() : keyBits == 192 ? EVP_aes_192_cfb1() : EVP_aes_256_cfb1();
    }
}

// OpenSSL's answer for data run through one cipher context (so chained from
// the first byte to the last), no padding.
Bytes openssl(bool encrypt, uint32_t keyBits, int mode, const Bytes &key, const Bytes &iv, const Bytes &data)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
    // OpenSSL takes the key length from the chosen cipher, so key must hold keyBits / 8 bytes. An
    // empty iv goes in as null, which suits only ECB.
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), evpCipher(keyBits, mode), nullptr, key.data(),
                                iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0),
              1);
    // With padding left on, encryption would add a whole block to data that already ends on a
    // block boundary, and the sizes would no longer match. It is set after the init call, which
    // prepares the context, and before any data goes in.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // The spare bytes leave room for block output beyond the input's size; the resize below cuts
    // the vector to what was really written.
    Bytes out(data.size() + 32);
    int len = 0, tail = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), int(data.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail), 1);
    out.resize(size_t(len + tail));
    return out;
}

using Ctx = Owned<BvAesKeyCtx, bvAesKeyCtxDestruct>;

// The key size comes from the vector's length, so 24 bytes ask for a 192-bit key. The result may
// hold null when construction is refused.
Ctx makeCtx(int direction, const Bytes &key, int mode, const Bytes &iv)
{
    return Ctx(bvAesKeyCtxConstruct(direction, key.data(), uint32_t(key.size() * 8), mode,
                                    iv.empty() ? nullptr : iv.data()));
}

// Counts whole blocks only; a remainder would be dropped, so tests use lengths that are multiples
// of 16.
int blocksOf(const Bytes &data)
{
    return int(data.size() / BV_AES_BLOCK_SIZE);
}

// The starting value OpenSSL must be given to match a CFB-1 context, and a harmless one for ECB.
const Bytes zeroIv(16, 0);
const int allModes[] = {BV_AES_MODE_ECB, BV_AES_MODE_CBC, BV_AES_MODE_CFB1};
const uint32_t allKeyBits[] = {128, 192, 256};

const char *modeName(int mode)
{
    return mode == BV_AES_MODE_ECB ? "ECB" : mode == BV_AES_MODE_CBC ? "CBC" : "CFB-1";
}

// Adds nothing to its base; the separate name lets the instantiation below run these tests on each
// path.
class AesTest : public AccelPathTest {};

// One plaintext block under the three key sizes. Each direction needs its own context, and the
// ciphertext just made is what gets deciphered, so the round trip is checked as well as the
// published value.
TEST_P(AesTest, Fips197KnownAnswers)
{
    struct Case {
        const char *key;
        const char *cipher;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    for (const Case &c : cases) {
        const Bytes key = fromHex(c.key);
        Ctx enc = makeCtx(BV_AES_DIR_ENCRYPT, key, BV_AES_MODE_ECB, {});
        Ctx dec = makeCtx(BV_AES_DIR_DECRYPT, key, BV_AES_MODE_ECB, {});
        ASSERT_TRUE(enc && dec);
        Bytes out(16), back(16);
        ASSERT_EQ(bvAesEncrypt(enc.get(), 1, 1, plain.data(), out.data()), 0);
        EXPECT_EQ(out, fromHex(c.cipher)) << c.key;
        ASSERT_EQ(bvAesDecrypt(dec.get(), 1, 1, out.data(), back.data()), 0);
        EXPECT_EQ(back, plain) << c.key;
    }
}

// Four chained blocks in one call, so the second to fourth ciphertexts are right only if the chain
// works within a call. That is fewer than the eight lanes of aesNiDecryptCbc; longer runs are left
// to ChainedCallsMatchOpenSsl.
TEST_P(AesTest, Sp80038aCbcKnownAnswers)
{
    const Bytes plain = fromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Bytes iv = fromHex("000102030405060708090a0b0c0d0e0f");
    struct Case {
        const char *key;
        const char *cipher;
    };
    const Case cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const Case &c : cases) {
        const Bytes key = fromHex(c.key);
        // Both contexts start from the same IV, and each then advances its own copy.
        Ctx enc = makeCtx(BV_AES_DIR_ENCRYPT, key, BV_AES_MODE_CBC, iv);
        Ctx dec = makeCtx(BV_AES_DIR_DECRYPT, key, BV_AES_MODE_CBC, iv);
        Bytes out(plain.size()), back(plain.size());
        ASSERT_EQ(bvAesEncrypt(enc.get(), 1, blocksOf(plain), plain.data(), out.data()), 0);
        EXPECT_EQ(out, fromHex(c.cipher)) << c.key;
        ASSERT_EQ(bvAesDecrypt(dec.get(), 1, blocksOf(out), out.data(), back.data()), 0);
        EXPECT_EQ(back, plain) << c.key;
    }
}

// Random keys, IVs and lengths in every mode and key size, the data split
// into calls of random block counts with chain flag 1: the result equals one
// OpenSSL context over the whole, both ways. CFB-1 runs from a zero IV
// whatever IV is given.
TEST_P(AesTest, ChainedCallsMatchOpenSsl)
{
    // A fixed seed gives the same keys, lengths and splits on each run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    for (int mode : allModes) {
        for (uint32_t keyBits : allKeyBits) {
            for (int round = 0; round < 12; ++round) {
                const Bytes key = randomBytes(rng, keyBits / 8);
                const Bytes iv = randomBytes(rng, 16);
                // CFB-1 runs the block cipher once for every bit, 128 times per block, so its data
                // is kept short: at most 6 blocks, or 768 cipher runs, against 90 blocks in the
                // other modes.
                const int maxBlocks = mode == BV_AES_MODE_CFB1 ? 6 : 90;
                const Bytes plain = randomBytes(rng, 16 * (1 + rng() % maxBlocks));
                // The contexts below still get the random iv, so ECB or CFB-1 would differ from
                // OpenSSL if the given IV were used.
                const Bytes &effectiveIv = mode == BV_AES_MODE_CBC ? iv : zeroIv;
                const Bytes expected = openssl(true, keyBits, mode, key, effectiveIv, plain);

                Ctx enc = makeCtx(BV_AES_DIR_ENCRYPT, key, mode, iv);
                Ctx dec = makeCtx(BV_AES_DIR_DECRYPT, key, mode, iv);
                ASSERT_TRUE(enc && dec);
                Bytes cipher(plain.size()), back(plain.size());
                for (int done = 0; done < blocksOf(plain);) {
                    // Between 1 and 20 blocks, cut to what remains. The range spans the
                    // eight-block group size: a call of 19 can need two groups and three single
                    // blocks, a call of 5 only single ones.
                    const int n = std::min(blocksOf(plain) - done, int(1 + rng() % 20));
                    ASSERT_EQ(bvAesEncrypt(enc.get(), 1, n, plain.data() + 16 * done,
                                           cipher.data() + 16 * done),
                              0);
                    // Deciphers OpenSSL's output and not the cipher buffer, so a fault in
                    // encryption cannot show up as one in decryption, or hide one.
                    ASSERT_EQ(bvAesDecrypt(dec.get(), 1, n, expected.data() + 16 * done,
                                           back.data() + 16 * done),
                              0);
                    done += n;
                }
                ASSERT_EQ(cipher, expected) << modeName(mode) << " " << keyBits << " bits";
                ASSERT_EQ(back, plain) << modeName(mode) << " " << keyBits << " bits";
                // Checks the reference itself: OpenSSL must get the plaintext back from its own
                // ciphertext with the same parameters.
                ASSERT_EQ(openssl(false, keyBits, mode, key, effectiveIv, expected), plain);
            }
        }
    }
}

// The link plug enciphers and deciphers every frame in its own buffer.
TEST_P(AesTest, InPlaceEqualsSeparateBuffers)
{
    std::mt19937 rng(8);
    for (int mode : allModes) {
        for (uint32_t keyBits : allKeyBits) {
            const Bytes key = randomBytes(rng, keyBits / 8);
            const Bytes iv = randomBytes(rng, 16);
            // 37 blocks are four groups of eight and five single blocks, so overlapping reads and
            // writes are tried in both kinds of loop.
            const Bytes plain = randomBytes(rng, 16 * (mode == BV_AES_MODE_CFB1 ? 3 : 37));
            // Two contexts per direction, because a call moves the running IV and both variants
            // must start from the same one.
            Ctx enc1 = makeCtx(BV_AES_DIR_ENCRYPT, key, mode, iv);
            Ctx enc2 = makeCtx(BV_AES_DIR_ENCRYPT, key, mode, iv);
            Ctx dec1 = makeCtx(BV_AES_DIR_DECRYPT, key, mode, iv);
            Ctx dec2 = makeCtx(BV_AES_DIR_DECRYPT, key, mode, iv);
            Bytes separate(plain.size());
            Bytes inPlace = plain;
            ASSERT_EQ(bvAesEncrypt(enc1.get(), 1, blocksOf(plain), plain.data(), separate.data()), 0);
            ASSERT_EQ(bvAesEncrypt(enc2.get(), 1, blocksOf(plain), inPlace.data(), inPlace.data()), 0);
            EXPECT_EQ(inPlace, separate) << modeName(mode) << " " << keyBits;
            Bytes back(plain.size());
            ASSERT_EQ(bvAesDecrypt(dec1.get(), 1, blocksOf(plain), separate.data(), back.data()), 0);
            // inPlace holds the ciphertext by now, so this call destroys its own input as it goes.
            ASSERT_EQ(bvAesDecrypt(dec2.get(), 1, blocksOf(plain), inPlace.data(), inPlace.data()), 0);
            EXPECT_EQ(back, plain) << modeName(mode) << " " << keyBits;
            EXPECT_EQ(inPlace, plain) << modeName(mode) << " " << keyBits;
            // The saved IV must not depend on the buffers either. CBC decryption has to keep the
            // last input block from before it was overwritten, or the next call would start from
            // plaintext.
            EXPECT_EQ(memcmp(enc1->cipher->iv, enc2->cipher->iv, 16), 0);
            EXPECT_EQ(memcmp(dec1->cipher->iv, dec2->cipher->iv, 16), 0);
        }
    }
}

// Encryption chains only on exactly 1; decryption on any non-zero value, and
// CBC decryption advances its IV even without a flag.
TEST_P(AesTest, ChainFlagRules)
{
    std::mt19937 rng(9);
    const Bytes key = randomBytes(rng, 16);
    const Bytes iv = randomBytes(rng, 16);
    const Bytes plain = randomBytes(rng, 32);
    const Bytes chained = openssl(true, 128, BV_AES_MODE_CBC, key, iv, plain);
    const Bytes firstBlock(plain.begin(), plain.begin() + 16);
    const Bytes secondBlock(plain.begin() + 16, plain.end());
    // The second block enciphered directly under the starting IV, which is what a call that did
    // not chain must give.
    const Bytes secondAlone = openssl(true, 128, BV_AES_MODE_CBC, key, iv, secondBlock);

    // Flag 2 separates a test for exactly 1 from a test for non-zero: in encryption it must behave
    // like 0.
    for (int flag : {0, 1, 2}) {
        Ctx enc = makeCtx(BV_AES_DIR_ENCRYPT, key, BV_AES_MODE_CBC, iv);
        Bytes out(32);
        ASSERT_EQ(bvAesEncrypt(enc.get(), flag, 1, plain.data(), out.data()), 0);
        ASSERT_EQ(bvAesEncrypt(enc.get(), flag, 1, plain.data() + 16, out.data() + 16), 0);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(chained.begin(), chained.begin() + 16));
        const Bytes second(out.begin() + 16, out.end());
        if (flag == 1) {
            EXPECT_EQ(second, Bytes(chained.begin() + 16, chained.end())) << "flag " << flag;
        } else {
            EXPECT_EQ(second, secondAlone) << "flag " << flag;
            EXPECT_EQ(memcmp(enc->cipher->iv, iv.data(), 16), 0);
        }
    }
    // The second call can give the right plaintext only if the first left its ciphertext block as
    // the IV. After both calls the IV is the second ciphertext block, bytes 16 to 31, for flag 0
    // too.
    for (int flag : {0, 1, 2}) {
        Ctx dec = makeCtx(BV_AES_DIR_DECRYPT, key, BV_AES_MODE_CBC, iv);
        Bytes back(32);
        ASSERT_EQ(bvAesDecrypt(dec.get(), flag, 1, chained.data(), back.data()), 0);
        ASSERT_EQ(bvAesDecrypt(dec.get(), flag, 1, chained.data() + 16, back.data() + 16), 0);
        EXPECT_EQ(back, plain) << "flag " << flag;
        EXPECT_EQ(memcmp(dec->cipher->iv, chained.data() + 16, 16), 0) << "flag " << flag;
    }
}

TEST_P(AesTest, DirectionRules)
{
    const Bytes key(16, 0x42);
    const Bytes iv(16, 0x24);
    const Bytes data(32, 0x11);
    Bytes out(32);
    Ctx cbcEnc = makeCtx(BV_AES_DIR_ENCRYPT, key, BV_AES_MODE_CBC, iv);
    Ctx cbcDec = makeCtx(BV_AES_DIR_DECRYPT, key, BV_AES_MODE_CBC, iv);
    Ctx ecbEnc = makeCtx(BV_AES_DIR_ENCRYPT, key, BV_AES_MODE_ECB, iv);
    Ctx cfbEnc = makeCtx(BV_AES_DIR_ENCRYPT, key, BV_AES_MODE_CFB1, iv);
    Ctx cfbDec = makeCtx(BV_AES_DIR_DECRYPT, key, BV_AES_MODE_CFB1, iv);
    // Each context is well formed and the other arguments are valid, so the direction alone causes
    // the refusal.
    EXPECT_EQ(bvAesDecrypt(cbcEnc.get(), 1, 2, data.data(), out.data()), -1);
    EXPECT_EQ(bvAesDecrypt(ecbEnc.get(), 1, 2, data.data(), out.data()), -1);
    EXPECT_EQ(bvAesEncrypt(cbcDec.get(), 1, 2, data.data(), out.data()), -1);
    EXPECT_EQ(bvAesEncrypt(cfbDec.get(), 1, 2, data.data(), out.data()), -1);

    // A CFB-1 context of either direction deciphers.
    const Bytes cipher = openssl(true, 128, BV_AES_MODE_CFB1, key, zeroIv, data);
    // CFB-1 deciphers by running the forward cipher on its register, so it needs only encryption
    // round keys, which a key record holds for either direction.
    ASSERT_EQ(bvAesDecrypt(cfbEnc.get(), 1, 2, cipher.data(), out.data()), 0);
    EXPECT_EQ(out, data);
    // This context was refused for encryption above; a correct result here also shows that the
    // refusal did not move its register.
    ASSERT_EQ(bvAesDecrypt(cfbDec.get(), 1, 2, cipher.data(), out.data()), 0);
    EXPECT_EQ(out, data);
}

// Refusals leave the IV alone, whatever the chain flag; a null input or an
// empty call does nothing.
TEST_P(AesTest, CallRefusalsAndEmptyCalls)
{
    const Bytes key(16, 0x01);
    const Bytes iv(16, 0x5c);
    Bytes buf(32, 0x33);
    Ctx enc = makeCtx(BV_AES_DIR_ENCRYPT, key, BV_AES_MODE_CBC, iv);
    Ctx dec = makeCtx(BV_AES_DIR_DECRYPT, key, BV_AES_MODE_CBC, iv);
    for (BvAesKeyCtx *ctx : {enc.get(), dec.get()}) {
        // The chain flag is fixed at 1, so a call that was wrongly carried out would change the IV
        // and be noticed below.
        auto run = [&](int count, const uint8_t *in, uint8_t *out) {
            return ctx == enc.get() ? bvAesEncrypt(ctx, 1, count, in, out)
                                    : bvAesDecrypt(ctx, 1, count, in, out);
        };
        EXPECT_EQ(run(-1, buf.data(), buf.data()), -1);
        // The limit itself is already refused; the largest accepted count is one less. The refusal
        // must come before any data is touched, since the buffer holds only two blocks.
        EXPECT_EQ(run(BV_AES_MAX_BLOCKS, buf.data(), buf.data()), -1);
        EXPECT_EQ(run(2, buf.data(), nullptr), -1);
        EXPECT_EQ(run(0, buf.data(), buf.data()), 0);
        EXPECT_EQ(run(2, nullptr, buf.data()), 0);
        // Checked once after all five calls, so neither the refused nor the empty ones may have
        // changed the IV or the buffer.
        EXPECT_EQ(memcmp(ctx->cipher->iv, iv.data(), 16), 0);
        EXPECT_EQ(buf, Bytes(32, 0x33));
    }
    EXPECT_EQ(bvAesEncrypt(nullptr, 1, 1, buf.data(), buf.data()), -1);
    EXPECT_EQ(bvAesDecrypt(nullptr, 1, 1, buf.data(), buf.data()), -1);
    // Takes one part away to make a broken context, then puts it back so that the owner destroys a
    // complete one.
    BvAesCipherRecord *cipher = enc->cipher;
    enc->cipher = nullptr;
    EXPECT_EQ(bvAesEncrypt(enc.get(), 1, 1, buf.data(), buf.data()), -1);
    enc->cipher = cipher;
    bvAesKeyCtxDestruct(nullptr);
}

// Three blocks chain within the single call. The flag is 1 one way and 0 the other, which cannot
// alter the output, because it only affects a next call and the context is gone by then.
TEST_P(AesTest, WrappersRunOneCall)
{
    std::mt19937 rng(10);
    for (int mode : allModes) {
        for (uint32_t keyBits : allKeyBits) {
            const Bytes key = randomBytes(rng, keyBits / 8);
            const Bytes iv = randomBytes(rng, 16);
            const Bytes plain = randomBytes(rng, 48);
            const Bytes expected =
                openssl(true, keyBits, mode, key, mode == BV_AES_MODE_CBC ? iv : zeroIv, plain);
            Bytes out(48), back(48);
            ASSERT_EQ(bvAesEncryptWrapper(mode, iv.data(), keyBits, key.data(), 3, plain.data(),
                                          out.data(), 1),
                      0);
            EXPECT_EQ(out, expected) << modeName(mode) << " " << keyBits;
            ASSERT_EQ(bvAesDecryptWrapper(mode, iv.data(), keyBits, key.data(), 3, out.data(),
                                          back.data(), 0),
                      0);
            EXPECT_EQ(back, plain) << modeName(mode) << " " << keyBits;
        }
    }
    Bytes buf(16);
    // Long enough for the largest key size, so the two refusals come from the key size of 100 bits
    // and the unknown mode 4, not from a short key.
    const Bytes key(32, 7);
    EXPECT_EQ(bvAesEncryptWrapper(BV_AES_MODE_ECB, nullptr, 100, key.data(), 1, buf.data(), buf.data(), 0), -1);
    EXPECT_EQ(bvAesDecryptWrapper(4, nullptr, 128, key.data(), 1, buf.data(), buf.data(), 0), -1);
}

// Parameterized tests do not run without an instantiation. The construction tests below are plain
// fixtures and are not part of it.
INSTANTIATE_ACCEL_PATHS(AesTest);

// ---- Construction: the path makes no difference here ----

class AesConstructTest : public testing::Test {
protected:
    // Built anew with the fixture for each test, so lines traced by one test do not reach another.
    TraceCapture trace;
};

// A refused key traces two lines, the reason and the failed step, while a refused mode traces one.
// The texts are compared exactly, spelling and line ends included, so a change of wording in the
// library must be repeated here.
TEST_F(AesConstructTest, RefusalsAreTracedAndReturnNull)
{
    // 64 bytes, so that even the 512-bit request has real key bytes behind it.
    const Bytes key(64, 0xAB);
    const Bytes iv(16, 0);
    struct Case {
        int direction;
        uint32_t keyBits;
        int mode;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {0, 100, 1, {"Bad key lenght specified: 100\n", "makeKey() failed\n"}},
        {0, 512, 2, {"Bad key lenght specified: 512\n", "makeKey() failed\n"}},
        {1, 0, 3, {"Bad key lenght specified: 0\n", "makeKey() failed\n"}},
        {2, 128, 1, {"Invalid direction specified.\n", "makeKey() failed\n"}},
        {0, 128, 0, {"cipherInit() failed\n"}},
        {1, 256, 4, {"cipherInit() failed\n"}},
    };
    for (const Case &c : cases) {
        // Each case must see only its own lines, since the whole captured list is compared.
        trace.clear();
        EXPECT_EQ(bvAesKeyCtxConstruct(c.direction, key.data(), c.keyBits, c.mode, iv.data()), nullptr);
        EXPECT_EQ(trace.texts(), c.lines) << c.direction << " " << c.keyBits << " " << c.mode;
    }
    trace.clear();
    // A missing key, then a missing IV in the one mode that reads it. Only the null result is
    // checked here, not the traced lines.
    EXPECT_EQ(bvAesKeyCtxConstruct(0, nullptr, 128, 1, nullptr), nullptr);
    EXPECT_EQ(bvAesKeyCtxConstruct(0, key.data(), 128, BV_AES_MODE_CBC, nullptr), nullptr);
}

// Only the low 8 bits of direction and mode count; the key is kept as
// lower-case text; ECB and CFB-1 start from zeros whatever IV is passed.
TEST_F(AesConstructTest, RecordContents)
{
    const Bytes key = fromHex("000102030405060708090A0B0C0D0E0FA0B1C2D3E4F5061728394A5B6C7D8E9F");
    // All ones, so a kept IV cannot be mistaken for the zeros the other modes start from.
    const Bytes iv(16, 0xFF);
    struct Case {
        int direction;
        uint32_t keyBits;
        int mode;
        int rounds;
        int storedMode;
        bool ivKept;
    };
    // The high bits must fall away: direction 0x100 becomes 0 and 0x101 becomes 1, mode 0x201
    // becomes 1 (ECB) and 0x303 becomes 3 (CFB-1). Only the CBC row keeps the IV.
    const Case cases[] = {
        {0x100, 128, 0x201, 10, 1, false},
        {0x101, 192, 2, 12, 2, true},
        {0, 256, 0x303, 14, 3, false},
    };
    for (const Case &c : cases) {
        Ctx ctx(bvAesKeyCtxConstruct(c.direction, key.data(), c.keyBits, c.mode, iv.data()));
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->key_in->direction, uint8_t(c.direction));
        EXPECT_EQ(ctx->key_in->keyBits, int32_t(c.keyBits));
        EXPECT_EQ(ctx->key_in->rounds, c.rounds);
        EXPECT_EQ(ctx->cipher->mode, c.storedMode);
        const std::string hex = "000102030405060708090a0b0c0d0e0fa0b1c2d3e4f5061728394a5b6c7d8e9f";
        // Two digits per byte make keyBits / 4 characters, 48 for a 192-bit key. The string is
        // read up to its NUL, so this also checks that the text ends in the right place.
        EXPECT_EQ(std::string(ctx->key_in->keyHex), hex.substr(0, c.keyBits / 4));
        EXPECT_EQ(Bytes(ctx->cipher->iv, ctx->cipher->iv + 16), c.ivKept ? iv : zeroIv);
    }
}

}  // namespace
