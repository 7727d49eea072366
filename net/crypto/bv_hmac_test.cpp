/*
 * Checks HMAC-SHA1 against published answers, against OpenSSL on random input, and against its own
 * rules for long, empty and missing keys. The helpers wrap OpenSSL and the one-shot call in the
 * same vector form, so results compare directly. The incremental calls are driven separately and
 * must agree with both.
 */
#include "net/crypto/bv_hmac.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "net/crypto/crypto_test_support.h"

using namespace crypto_test;

namespace {

// The reference value. A failure inside OpenSSL is recorded as a test failure, and the zero-filled
// vector is still returned.
std::vector<uint8_t> opensslHmac(const std::vector<uint8_t> &key, const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> md(SHA1_DIGEST_SIZE);
    unsigned int len = 0;
    EXPECT_NE(HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), md.data(), &len),
              nullptr);
    return md;
}

// Serves only inputs that must succeed; refusals are tested on bvHmacSha1Hash directly, where the
// return value and the untouched output can be seen.
std::vector<uint8_t> oneShot(const std::vector<uint8_t> &key, const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> md(SHA1_DIGEST_SIZE);
    EXPECT_EQ(bvHmacSha1Hash(key.data(), int32_t(key.size()), data.data(), int32_t(data.size()),
                             md.data()),
              0);
    return md;
}

class HmacSha1Test : public AccelPathTest {};

TEST_P(HmacSha1Test, Rfc2202KnownAnswers)
{
    struct Case {
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        const char *mac;
    };
    // The bytes 0x01 to 0x19 in order, 25 in all.
    std::vector<uint8_t> key4;
    for (uint8_t b = 1; b <= 25; ++b) {
        key4.push_back(b);
    }
    // The two 80-byte keys exceed the 64-byte block and so take the path that hashes the key
    // first; the other keys are padded with zeros.
    const Case cases[] = {
        {std::vector<uint8_t>(20, 0x0b), bytesOf("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, std::vector<uint8_t>(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<uint8_t>(20, 0x0c), bytesOf("Test With Truncation"),
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::vector<uint8_t>(80, 0xaa), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<uint8_t>(80, 0xaa),
         bytesOf("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(oneShot(c.key, c.data), fromHex(c.mac)) << c.mac;
    }
}

// Keys around the block size (a key of 64 bytes is used as it is, one of 65 is
// hashed first) and messages across the padding bounds, the message fed in
// random pieces, against OpenSSL.
TEST_P(HmacSha1Test, MatchesOpenSslAcrossKeyAndMessageBounds)
{
    // The fixed seed makes a failing pair of lengths reproducible.
    std::mt19937 rng(4);
    const size_t keyLengths[] = {1, 16, 20, 55, 56, 63, 64, 65, 100, 200};
    // SHA-1 padding needs 9 bytes, so 55 is the longest tail that still fits one block (55 + 9 =
    // 64) and 56 spills into another. 119 and 120 repeat this one block later. The inner pad fills
    // exactly one block, so it does not shift these bounds.
    const size_t dataLengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 514, 1028, 1400};
    for (size_t keyLen : keyLengths) {
        for (size_t dataLen : dataLengths) {
            const auto key = randomBytes(rng, keyLen);
            const auto data = randomBytes(rng, dataLen);
            const auto expected = opensslHmac(key, data);
            ASSERT_EQ(oneShot(key, data), expected) << "key " << keyLen << " data " << dataLen;

            HmacShaCtx ctx;
            ASSERT_EQ(hmac_shaInit(&ctx, key.data(), int32_t(key.size())), 0);
            size_t pos = 0;
            while (pos < data.size()) {
                // Pieces run from 0 to 89 bytes: some are empty and must add nothing, others cross
                // a block boundary. An empty piece leaves pos where it is, and the loop simply
                // draws again.
                const size_t piece = std::min<size_t>(rng() % 90, data.size() - pos);
                ASSERT_EQ(hmac_shaUpdate(&ctx, data.data() + pos, int32_t(piece)), 1);
                pos += piece;
            }
            std::vector<uint8_t> md(SHA1_DIGEST_SIZE);
            ASSERT_EQ(hmac_shaFinal(md.data(), &ctx), 1);
            ASSERT_EQ(md, expected) << "pieces, key " << keyLen << " data " << dataLen;
        }
    }
}

// 65 bytes is the shortest key that is hashed first, so keying with its SHA-1 digest directly must
// give the same MAC.
TEST_P(HmacSha1Test, LongKeyEqualsItsDigestAsKey)
{
    std::mt19937 rng(5);
    const auto key = randomBytes(rng, 65);
    const auto data = randomBytes(rng, 33);
    std::vector<uint8_t> keyDigest(SHA1_DIGEST_SIZE);
    ASSERT_EQ(bvSha1Hash(key.data(), int32_t(key.size()), keyDigest.data()), 0);
    EXPECT_EQ(oneShot(key, data), oneShot(keyDigest, data));
}

// Unlike RFC 2104 (and OpenSSL), an empty or missing key is refused and the
// output is left alone; an empty message is an ordinary one.
TEST_P(HmacSha1Test, EmptyKeyRefusedEmptyMessageAccepted)
{
    const auto data = bytesOf("payload");
    std::array<uint8_t, SHA1_DIGEST_SIZE> out;
    // A marker for the five refused calls below, each of which must leave all 20 bytes as they
    // are.
    out.fill(0x5A);
    const uint8_t key[4] = {1, 2, 3, 4};
    EXPECT_EQ(bvHmacSha1Hash(key, 0, data.data(), int32_t(data.size()), out.data()), -1);
    EXPECT_EQ(bvHmacSha1Hash(nullptr, 4, data.data(), int32_t(data.size()), out.data()), -1);
    EXPECT_EQ(bvHmacSha1Hash(key, -1, data.data(), int32_t(data.size()), out.data()), -1);
    // The key is valid here and in the next call, so the refusal can come only from the data
    // arguments.
    EXPECT_EQ(bvHmacSha1Hash(key, 4, data.data(), -1, out.data()), -1);
    EXPECT_EQ(bvHmacSha1Hash(key, 4, nullptr, 3, out.data()), -1);
    for (uint8_t b : out) {
        EXPECT_EQ(b, 0x5A);
    }
    HmacShaCtx ctx;
    EXPECT_EQ(hmac_shaInit(&ctx, key, 0), -1);
    EXPECT_EQ(hmac_shaInit(&ctx, nullptr, 4), -1);

    const std::vector<uint8_t> keyVec(key, key + 4);
    // Null data is allowed when the length is 0, and the result is the ordinary MAC of an empty
    // message.
    EXPECT_EQ(bvHmacSha1Hash(key, 4, nullptr, 0, out.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), opensslHmac(keyVec, {}));
}

// The TEST_P bodies above run only for the parameters this suite is instantiated with.
INSTANTIATE_ACCEL_PATHS(HmacSha1Test);

}  // namespace
