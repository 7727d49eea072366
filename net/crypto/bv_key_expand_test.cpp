/*
 * Checks the key expansion against a second implementation built on OpenSSL's HMAC, then against
 * fixed results. The reference shares the label constant with the code under test, so it proves
 * the chaining but cannot notice a changed label; the fixed results do that. The last test covers
 * refused arguments.
 */
#include "net/crypto/bv_key_expand.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "net/crypto/crypto_test_support.h"

using namespace crypto_test;

namespace {

// The expansion recomputed with OpenSSL's HMAC from its definition.
std::vector<uint8_t> hmacBlock(uint32_t counter, const std::vector<uint8_t> &message)
{
    // The counter is laid out here by hand, high byte first, so that an error in the byte order of
    // the tested code is not repeated in the reference.
    uint8_t key[4 + BV_KEY_EXPAND_LABEL_SIZE];
    key[0] = uint8_t(counter >> 24);
    key[1] = uint8_t(counter >> 16);
    key[2] = uint8_t(counter >> 8);
    key[3] = uint8_t(counter);
    memcpy(key + 4, BV_KEY_EXPAND_LABEL, BV_KEY_EXPAND_LABEL_SIZE);
    std::vector<uint8_t> md(20);
    unsigned int len = 0;
    HMAC(EVP_sha1(), key, sizeof(key), message.data(), message.size(), md.data(), &len);
    return md;
}

// message starts as the secret and is replaced by each block, so after the loop it is the last
// block, or still the secret when outLen is below 20.
std::vector<uint8_t> referenceExpand(const std::vector<uint8_t> &secret, size_t outLen)
{
    const size_t n = outLen / 20;
    std::vector<uint8_t> out;
    std::vector<uint8_t> message = secret;
    for (size_t i = 0; i < n; ++i) {
        message = hmacBlock(uint32_t(n - 1 - i), message);
        out.insert(out.end(), message.begin(), message.end());
    }
    if (outLen % 20 != 0) {
        const auto last = hmacBlock(0xFFFFFFFFu, message);
        out.insert(out.end(), last.begin(), last.begin() + long(outLen % 20));
    }
    return out;
}

// Only for a non-empty secret and a non-zero outLen, since bvKeyExpand refuses both zeros.
std::vector<uint8_t> expand(const std::vector<uint8_t> &secret, size_t outLen)
{
    std::vector<uint8_t> out(outLen);
    EXPECT_EQ(bvKeyExpand(secret.data(), uint32_t(secret.size()), out.data(), uint32_t(outLen)), 0);
    return out;
}

class KeyExpandTest : public AccelPathTest {};

TEST_P(KeyExpandTest, BlocksCountDownAndRemainderUsesAllOnesCounter)
{
    const auto secret = bytesOf("device one-time pw");
    // 20 bytes: one HMAC, counter 0, over the secret.
    EXPECT_EQ(expand(secret, 20), hmacBlock(0, secret));
    // 7 bytes: the head of the counter-0xFFFFFFFF HMAC over the secret.
    const auto head = hmacBlock(0xFFFFFFFFu, secret);
    EXPECT_EQ(expand(secret, 7), std::vector<uint8_t>(head.begin(), head.begin() + 7));
    // 45 bytes: counters 1 then 0, then 5 bytes over the second block.
    const auto first = hmacBlock(1, secret);
    const auto second = hmacBlock(0, first);
    const auto tail = hmacBlock(0xFFFFFFFFu, second);
    // 45 bytes are two whole blocks of 20 and the first 5 bytes of the tail.
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), tail.begin(), tail.begin() + 5);
    EXPECT_EQ(expand(secret, 45), expected);

    std::mt19937 rng(6);
    // Up to 130 bytes covers 0 to 6 whole blocks with every possible remainder, including none at
    // 20, 40 and so on.
    for (size_t outLen = 1; outLen <= 130; ++outLen) {
        // 1 to 80 bytes: never empty, which would be refused, and sometimes longer than a SHA-1
        // block.
        const auto s = randomBytes(rng, 1 + rng() % 80);
        ASSERT_EQ(expand(s, outLen), referenceExpand(s, outLen)) << outLen;
    }
}

// Pins the label: a changed label would lock out every device whose
// one-time password is expanded.
TEST_P(KeyExpandTest, LabelIsFixed)
{
    EXPECT_EQ(std::string(BV_KEY_EXPAND_LABEL), "Korvanix link key expansion: one-time-password keys.");
    // These digests are written out in full, so they also catch a change in the counter order or
    // the chaining that was made in both implementations.
    EXPECT_EQ(expand(bytesOf("12345678"), 20), fromHex("45fba9b0dd69a29af4a1a32094746a88dfc4843e"));
    EXPECT_EQ(expand(bytesOf("device one-time pw"), 45),
              fromHex("07014e69feee6f38c1239c236975d218dc9931d1ce2eff175350a65f6804af891e5eb43b4f"
                      "b9323aca003e63b9"));
}

TEST_P(KeyExpandTest, ZeroOrNullArgumentsWriteNothing)
{
    const uint8_t secret[3] = {1, 2, 3};
    uint8_t out[20];
    // The marker shows that none of the refused calls wrote to out, not even the one that names a
    // valid secret and a zero length.
    memset(out, 0x77, sizeof(out));
    EXPECT_EQ(bvKeyExpand(secret, 0, out, 20), -1);
    EXPECT_EQ(bvKeyExpand(nullptr, 3, out, 20), -1);
    EXPECT_EQ(bvKeyExpand(secret, 3, out, 0), -1);
    EXPECT_EQ(bvKeyExpand(secret, 3, nullptr, 20), -1);
    for (uint8_t b : out) {
        EXPECT_EQ(b, 0x77);
    }
}

INSTANTIATE_ACCEL_PATHS(KeyExpandTest);

}  // namespace
