/*
 * Stretches a secret into any number of bytes by chaining HMAC-SHA1. The key block holds a counter
 * and the fixed label; only the counter changes between steps, while each digest becomes the next
 * message. Whole blocks are written first, then a cut-off digest fills the remainder.
 */
#include "net/crypto/bv_key_expand.h"

#include <climits>
#include <cstring>

#include "net/crypto/bv_hmac.h"

namespace {

static_assert(sizeof(BV_KEY_EXPAND_LABEL) == BV_KEY_EXPAND_LABEL_SIZE + 1);

// 56 bytes, below the SHA-1 block size, so the HMAC uses the key without hashing it first.
constexpr int keyBlockSize = 4 + BV_KEY_EXPAND_LABEL_SIZE;

void setCounter(uint8_t *keyBlock, uint32_t counter)
{
    keyBlock[0] = uint8_t(counter >> 24);
    keyBlock[1] = uint8_t(counter >> 16);
    keyBlock[2] = uint8_t(counter >> 8);
    keyBlock[3] = uint8_t(counter);
}

}  // namespace

int bvKeyExpand(const void *secret, uint32_t secretLen, uint8_t *out, uint32_t outLen)
{
    // The HMAC takes signed 32-bit lengths.
    if (secret == nullptr || secretLen == 0 || out == nullptr || outLen == 0 ||
        secretLen > uint32_t(INT32_MAX)) {
        return -1;
    }
    uint8_t keyBlock[keyBlockSize];
    memcpy(keyBlock + 4, BV_KEY_EXPAND_LABEL, BV_KEY_EXPAND_LABEL_SIZE);

    const uint32_t blocks = outLen / SHA1_DIGEST_SIZE;
    const uint32_t rest = outLen % SHA1_DIGEST_SIZE;
    const void *message = secret;
    int32_t messageLen = int32_t(secretLen);
    uint8_t chain[SHA1_DIGEST_SIZE];
    int result = 0;

    for (uint32_t i = 0; i < blocks && result == 0; ++i) {
        // The counter runs down to 0, so it depends on outLen: 45 bytes use 1 then 0, while 20
        // bytes use only 0. A shorter output is therefore not simply the start of a longer one.
        setCounter(keyBlock, blocks - 1 - i);
        result = bvHmacSha1Hash(keyBlock, keyBlockSize, message, messageLen, chain);
        if (result == 0) {
            memcpy(out + size_t(i) * SHA1_DIGEST_SIZE, chain, SHA1_DIGEST_SIZE);
            message = chain;
            messageLen = SHA1_DIGEST_SIZE;
        }
    }
    if (rest > 0 && result == 0) {
        uint8_t last[SHA1_DIGEST_SIZE];
        setCounter(keyBlock, 0xFFFFFFFFu);
        // When outLen is below 20 no block has run, and message is still the secret itself.
        result = bvHmacSha1Hash(keyBlock, keyBlockSize, message, messageLen, last);
        if (result == 0) {
            memcpy(out + size_t(blocks) * SHA1_DIGEST_SIZE, last, rest);
        }
        explicit_bzero(last, sizeof(last));
    }
    explicit_bzero(chain, sizeof(chain));
    return result == 0 ? 0 : -1;
}
