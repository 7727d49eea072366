/*
 * Computes HMAC-SHA1 with a single SHA-1 context that serves first the inner and then the outer
 * hash. Init absorbs the inner pad and stores the outer one, update feeds the message, and final
 * closes the inner hash and runs the outer over its digest. The one-shot call runs these steps in
 * that order and wipes its context.
 */
#include "net/crypto/bv_hmac.h"

#include <cstring>

int hmac_shaInit(HmacShaCtx *ctx, const void *key, int32_t keyLength)
{
    if (key == nullptr || keyLength <= 0) {
        return -1;
    }
    uint8_t hashedKey[SHA1_DIGEST_SIZE];
    // A 65-byte key shrinks to its 20-byte digest; one of 64 bytes still fits the block as it is.
    if (keyLength > SHA1_BLOCK_SIZE) {
        bvSha1Hash(key, keyLength, hashedKey);
        key = hashedKey;
        keyLength = SHA1_DIGEST_SIZE;
    }

    uint8_t innerPad[SHA1_BLOCK_SIZE];
    // HMAC pads a short key with zeros up to the block size.
    memset(innerPad, 0, sizeof(innerPad));
    memcpy(innerPad, key, size_t(keyLength));
    for (int i = 0; i < SHA1_BLOCK_SIZE; ++i) {
        ctx->outerPad[i] = innerPad[i] ^ 0x5c;
        innerPad[i] ^= 0x36;
    }

    // Once the pad is absorbed the context depends on the key alone, so a copy taken now can start
    // another message under the same key.
    SHA1Init(&ctx->sha);
    SHA1Update(&ctx->sha, innerPad, SHA1_BLOCK_SIZE);
    explicit_bzero(innerPad, sizeof(innerPad));
    explicit_bzero(hashedKey, sizeof(hashedKey));
    return 0;
}

int hmac_shaUpdate(HmacShaCtx *ctx, const void *data, int32_t length)
{
    if (data != nullptr && length > 0) {
        SHA1Update(&ctx->sha, data, length);
    }
    return 1;
}

int hmac_shaFinal(uint8_t *digest, HmacShaCtx *ctx)
{
    uint8_t inner[SHA1_DIGEST_SIZE];
    SHA1Final(&ctx->sha, inner);
    SHA1Init(&ctx->sha);
    SHA1Update(&ctx->sha, ctx->outerPad, SHA1_BLOCK_SIZE);
    SHA1Update(&ctx->sha, inner, SHA1_DIGEST_SIZE);
    SHA1Final(&ctx->sha, digest);
    explicit_bzero(inner, sizeof(inner));
    return 1;
}

int bvHmacSha1Hash(const void *key, int32_t keyLength, const void *data, int32_t dataLength,
                   uint8_t *digest)
{
    // hmac_shaUpdate silently skips such data, so without this check the caller would get the MAC
    // of an empty message.
    if (dataLength < 0 || (data == nullptr && dataLength != 0) || digest == nullptr) {
        return -1;
    }
    HmacShaCtx ctx;
    if (hmac_shaInit(&ctx, key, keyLength) != 0) {
        return -1;
    }
    hmac_shaUpdate(&ctx, data, dataLength);
    // The local result lets digest be the same buffer as data, which bvKeyExpand relies on when it
    // chains blocks.
    uint8_t result[SHA1_DIGEST_SIZE];
    hmac_shaFinal(result, &ctx);
    memcpy(digest, result, SHA1_DIGEST_SIZE);
    // The outer pad is the key itself, XORed with a constant.
    explicit_bzero(&ctx, sizeof(ctx));
    explicit_bzero(result, sizeof(result));
    return 0;
}
