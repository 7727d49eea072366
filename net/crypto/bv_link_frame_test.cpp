// The one-pass cipher and MAC of link data frames against the separate
// calls: whole-payload CBC in the AES layer and the one-shot HMAC, over
// frames of every payload length up to 2,048 bytes, chained the way a link
// chains them, on the portable path, the instruction path and AES alone.
#include "net/crypto/bv_link_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "net/crypto/crypto_test_support.h"

namespace {

using namespace crypto_test;
using Bytes = std::vector<uint8_t>;
using Ctx = Owned<BvAesKeyCtx, bvAesKeyCtxDestruct>;

class LinkFrameTest : public AccelPathTest {};

Ctx makeCtx(int direction, const Bytes &key, const Bytes &iv)
{
    return Ctx(bvAesKeyCtxConstruct(direction, key.data(), uint32_t(key.size() * 8), BV_AES_MODE_CBC,
                                    iv.data()));
}

// Header (type, subtype, length), padded payload, trailer.
Bytes frameOf(const Bytes &data)
{
    const size_t padded = (data.size() + 15) / 16 * 16;
    Bytes f(8 + padded + 20, 0);
    f[0] = 0;
    f[1] = 5;
    for (int i = 0; i < 4; ++i) {
        f[4 + i] = uint8_t(data.size() >> (24 - 8 * i));
    }
    std::copy(data.begin(), data.end(), f.begin() + 8);
    return f;
}

TEST_P(LinkFrameTest, SameBytesAsSeparateCallsForEveryLength)
{
    std::mt19937 rng(20261217);
    for (uint32_t keyBits : {128u, 192u, 256u}) {
        SCOPED_TRACE(keyBits);
        const Bytes key = randomBytes(rng, keyBits / 8);
        const Bytes ivOut = randomBytes(rng, 16);
        const Bytes hmacKey = randomBytes(rng, 16);
        HmacShaCtx keyed;
        ASSERT_EQ(hmac_shaInit(&keyed, hmacKey.data(), 16), 0);
        Ctx sealer = makeCtx(BV_AES_DIR_ENCRYPT, key, ivOut);
        Ctx reference = makeCtx(BV_AES_DIR_ENCRYPT, key, ivOut);
        Ctx opener = makeCtx(BV_AES_DIR_DECRYPT, key, ivOut);
        Ctx referenceOpener = makeCtx(BV_AES_DIR_DECRYPT, key, ivOut);
        // Every length with the key size the links use most; the round
        // counts of the longer keys over every chunk-and-tail shape.
        const size_t longest = keyBits == 128 ? 2048 : 200;
        for (size_t length = 0; length <= longest; ++length) {
            SCOPED_TRACE(length);
            const Bytes data = randomBytes(rng, length);
            const Bytes plain = frameOf(data);
            const uint32_t padded = uint32_t(plain.size() - 28);

            Bytes sealed = plain;
            ASSERT_EQ(bvLinkFrameSeal(sealer.get(), &keyed, sealed.data() + 8, padded,
                                      sealed.data() + 8 + padded),
                      BV_LINK_FRAME_OK);
            Bytes expected = plain;
            ASSERT_EQ(bvAesEncrypt(reference.get(), 1, int(padded / 16), expected.data() + 8,
                                   expected.data() + 8),
                      0);
            ASSERT_EQ(bvHmacSha1Hash(hmacKey.data(), 16, expected.data() + 4, int32_t(4 + padded),
                                     expected.data() + 8 + padded),
                      0);
            ASSERT_EQ(sealed, expected);

            Bytes opened = sealed;
            uint8_t mac[20];
            ASSERT_EQ(bvLinkFrameOpen(opener.get(), &keyed, opened.data() + 8, padded, mac),
                      BV_LINK_FRAME_OK);
            ASSERT_EQ(memcmp(mac, sealed.data() + 8 + padded, 20), 0);
            ASSERT_TRUE(std::equal(plain.begin(), plain.end() - 20, opened.begin()));
            // The decryption chain moved as a whole-payload call moves it.
            Bytes again = sealed;
            ASSERT_EQ(bvAesDecrypt(referenceOpener.get(), 1, int(padded / 16), again.data() + 8,
                                   again.data() + 8),
                      0);
            ASSERT_EQ(memcmp(referenceOpener->cipher->iv, opener->cipher->iv, 16), 0);
        }
        ASSERT_EQ(memcmp(reference->cipher->iv, sealer->cipher->iv, 16), 0);
    }
}

// Without encryption the payload stays as it is and only the MAC is taken;
// refusals come back in the order the link checks them.
TEST_P(LinkFrameTest, ClearFramesAndRefusals)
{
    std::mt19937 rng(7);
    const Bytes key = randomBytes(rng, 16);
    const Bytes iv = randomBytes(rng, 16);
    HmacShaCtx keyed;
    ASSERT_EQ(hmac_shaInit(&keyed, key.data(), 16), 0);
    for (size_t length : {0u, 1u, 60u, 64u, 200u}) {
        const Bytes plain = frameOf(randomBytes(rng, length));
        const uint32_t padded = uint32_t(plain.size() - 28);
        Bytes f = plain;
        uint8_t expected[20], mac[20];
        ASSERT_EQ(bvHmacSha1Hash(key.data(), 16, plain.data() + 4, int32_t(4 + padded), expected), 0);
        ASSERT_EQ(bvLinkFrameSeal(nullptr, &keyed, f.data() + 8, padded, mac), BV_LINK_FRAME_OK);
        EXPECT_EQ(f, plain);
        EXPECT_EQ(memcmp(mac, expected, 20), 0);
        ASSERT_EQ(bvLinkFrameOpen(nullptr, &keyed, f.data() + 8, padded, mac), BV_LINK_FRAME_OK);
        EXPECT_EQ(f, plain);
        EXPECT_EQ(memcmp(mac, expected, 20), 0);

        // A context of the wrong direction: the AES layer refuses it; the
        // receiver still gets the MAC to judge first.
        Ctx wrongForSeal = makeCtx(BV_AES_DIR_DECRYPT, key, iv);
        Ctx wrongForOpen = makeCtx(BV_AES_DIR_ENCRYPT, key, iv);
        EXPECT_EQ(bvLinkFrameSeal(wrongForSeal.get(), &keyed, f.data() + 8, padded, mac),
                  BV_LINK_FRAME_AES_FAILED);
        EXPECT_EQ(f, plain);
        EXPECT_EQ(bvLinkFrameOpen(wrongForOpen.get(), &keyed, f.data() + 8, padded, mac),
                  BV_LINK_FRAME_AES_FAILED);
        EXPECT_EQ(memcmp(mac, expected, 20), 0);
        EXPECT_EQ(f, plain);
        // No keyed MAC: the sender still reports an AES refusal first.
        EXPECT_EQ(bvLinkFrameSeal(nullptr, nullptr, f.data() + 8, padded, mac), BV_LINK_FRAME_MAC_FAILED);
        EXPECT_EQ(bvLinkFrameSeal(wrongForSeal.get(), nullptr, f.data() + 8, padded, mac),
                  BV_LINK_FRAME_AES_FAILED);
        EXPECT_EQ(bvLinkFrameOpen(nullptr, nullptr, f.data() + 8, padded, mac), BV_LINK_FRAME_MAC_FAILED);
    }
}

const AccelPath aesOnlyPath{"aesOnly", BV_CRYPTO_ACCEL_AES};

INSTANTIATE_TEST_SUITE_P(Paths, LinkFrameTest,
                         testing::Values(portablePath, instructionPath, aesOnlyPath), accelPathName);

}  // namespace
