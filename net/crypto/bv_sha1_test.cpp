/*
 * Checks the SHA-1 code against known digests and against OpenSSL, in one call and in pieces, at
 * odd addresses and with bad arguments. oneShot and opensslSha1 each turn a byte vector into a
 * digest, so the tests can compare the two directly. The cases are parameterised through
 * AccelPathTest and instantiated at the end.
 */
#include "net/crypto/bv_sha1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "net/crypto/crypto_test_support.h"

using namespace crypto_test;

namespace {

// A failed EVP call is recorded as a test failure but does not stop here; the caller still gets a
// vector of 20 bytes to compare.
std::vector<uint8_t> opensslSha1(const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> md(SHA1_DIGEST_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha1(), nullptr), 1);
    EXPECT_EQ(len, unsigned(SHA1_DIGEST_SIZE));
    return md;
}

// The cast limits messages to what int32_t holds; the longest one here is 1,000,000 bytes.
std::vector<uint8_t> oneShot(const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> md(SHA1_DIGEST_SIZE);
    EXPECT_EQ(bvSha1Hash(data.data(), int32_t(data.size()), md.data()), 0);
    return md;
}

class Sha1Test : public AccelPathTest {};

TEST_P(Sha1Test, KnownAnswers)
{
    struct Case {
        std::string message;
        size_t repeat;
        const char *digest;
    };
    const Case cases[] = {
        {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> message;
        // The million-byte case is written as one letter and a repeat count; it makes exactly
        // 15,625 blocks, so its padding takes a block of its own.
        for (size_t i = 0; i < c.repeat; ++i) {
            message.insert(message.end(), c.message.begin(), c.message.end());
        }
        EXPECT_EQ(oneShot(message), fromHex(c.digest)) << c.message.substr(0, 10) << " x" << c.repeat;
    }
}

// Every length across the padding bounds (55/56 need a second block, 64 a
// whole buffered one) and a spread of longer ones, one call each.
TEST_P(Sha1Test, MatchesOpenSslForEveryLengthAcrossBlockBounds)
{
    // A fixed seed gives the same generator sequence on each run, so a failing length comes up
    // again.
    std::mt19937 rng(1);
    for (size_t len = 0; len <= 260; ++len) {
        const auto data = randomBytes(rng, len);
        ASSERT_EQ(oneShot(data), opensslSha1(data)) << "length " << len;
    }
    for (int i = 0; i < 40; ++i) {
        const auto data = randomBytes(rng, rng() % 20000);
        ASSERT_EQ(oneShot(data), opensslSha1(data)) << "length " << data.size();
    }
}

// A message fed in pieces of any size, including empty pieces and pieces that
// straddle the 64-byte blocks at odd offsets, gives the one-call digest.
TEST_P(Sha1Test, PiecewiseUpdateEqualsOneCall)
{
    std::mt19937 rng(2);
    for (int round = 0; round < 300; ++round) {
        const auto data = randomBytes(rng, rng() % 700);
        Sha1Ctx ctx;
        ASSERT_EQ(SHA1Init(&ctx), 1);
        size_t pos = 0;
        while (pos < data.size()) {
            // About a quarter of the pieces are forced empty. Others reach 149 bytes, enough to
            // finish a pending block, run a whole one and leave a tail in a single call: with 20
            // pending, 44 + 64 + 41.
            size_t piece = rng() % 4 == 0 ? 0 : rng() % 150;
            piece = std::min(piece, data.size() - pos);
            ASSERT_EQ(SHA1Update(&ctx, data.data() + pos, int32_t(piece)), 1);
            pos += piece;
        }
        std::vector<uint8_t> md(SHA1_DIGEST_SIZE);
        ASSERT_EQ(SHA1Final(&ctx, md.data()), 1);
        EXPECT_EQ(ctx.pending, 0);
        ASSERT_EQ(md, opensslSha1(data)) << "length " << data.size();
    }
}

// Input is read byte by byte, so no alignment is needed.
TEST_P(Sha1Test, UnalignedInput)
{
    std::mt19937 rng(3);
    const auto data = randomBytes(rng, 1000);
    std::vector<uint8_t> shifted(data.size() + 3);
    // With the vector's storage aligned, offsets 1 to 3 give the three ways to miss a 4-byte
    // boundary.
    for (size_t offset = 1; offset <= 3; ++offset) {
        memcpy(shifted.data() + offset, data.data(), data.size());
        uint8_t md[SHA1_DIGEST_SIZE];
        ASSERT_EQ(bvSha1Hash(shifted.data() + offset, int32_t(data.size()), md), 0);
        EXPECT_EQ(std::vector<uint8_t>(md, md + SHA1_DIGEST_SIZE), opensslSha1(data));
    }
}

TEST_P(Sha1Test, BadArgumentsAddNothingOrFail)
{
    const auto empty = opensslSha1({});
    Sha1Ctx ctx;
    SHA1Init(&ctx);
    const uint8_t byte = 0x61;
    EXPECT_EQ(SHA1Update(&ctx, &byte, 0), 1);
    EXPECT_EQ(SHA1Update(&ctx, &byte, -5), 1);
    EXPECT_EQ(SHA1Update(&ctx, nullptr, 10), 1);
    std::vector<uint8_t> md(SHA1_DIGEST_SIZE);
    SHA1Final(&ctx, md.data());
    // The three ignored updates must leave the context as SHA1Init set it.
    EXPECT_EQ(md, empty);

    std::array<uint8_t, SHA1_DIGEST_SIZE> out;
    // The fill pattern shows whether a refused call wrote to the digest.
    out.fill(0xEE);
    EXPECT_EQ(bvSha1Hash(&byte, -1, out.data()), -1);
    EXPECT_EQ(bvSha1Hash(nullptr, 3, out.data()), -1);
    for (uint8_t b : out) {
        EXPECT_EQ(b, 0xEE);
    }
    EXPECT_EQ(bvSha1Hash(nullptr, 0, out.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), empty);
}

INSTANTIATE_ACCEL_PATHS(Sha1Test);

}  // namespace
