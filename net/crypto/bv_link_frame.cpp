#include "net/crypto/bv_link_frame.h"

#include <cstring>

#include "net/crypto/bv_crypto_accel.h"
#include "net/crypto/bv_link_frame_ni.h"

namespace {

constexpr uint32_t kChunk = 64;
constexpr int kChunkBlocks = kChunk / BV_AES_BLOCK_SIZE;

// The instructions take over whole chunks when the CPU has both units in
// use, the context is a CBC one of the right direction and the MAC context
// stands at a block boundary; everything else goes through the AES and
// SHA-1 layers chunk by chunk.
bool stitched(const BvAesKeyCtx *ctx, int direction, const HmacShaCtx *mac, uint32_t chunks)
{
    constexpr unsigned both = BV_CRYPTO_ACCEL_AES | BV_CRYPTO_ACCEL_SHA;
    return chunks != 0 && (bvCryptoAccelEnabled() & both) == both && ctx != nullptr &&
           ctx->key_in != nullptr && ctx->cipher != nullptr &&
           ctx->cipher->mode == BV_AES_MODE_CBC && ctx->key_in->direction == direction &&
           mac->sha.pending == 0;
}

void countBlocks(Sha1Ctx *sha, uint32_t blocks)
{
    const uint32_t bits = blocks * kChunk * 8;
    sha->bitCountLow += bits;
    if (sha->bitCountLow < bits) {
        sha->bitCountHigh++;
    }
}

int finish(HmacShaCtx *ctx, const uint8_t *tail, uint32_t length, uint8_t *mac)
{
    hmac_shaUpdate(ctx, tail, static_cast<int32_t>(length));
    hmac_shaFinal(mac, ctx);
    explicit_bzero(ctx, sizeof(*ctx));
    return BV_LINK_FRAME_OK;
}

int refuse(HmacShaCtx *ctx)
{
    explicit_bzero(ctx, sizeof(*ctx));
    return BV_LINK_FRAME_AES_FAILED;
}

}  // namespace

int bvLinkFrameSeal(BvAesKeyCtx *enc, const HmacShaCtx *keyed, uint8_t *payload, uint32_t padded,
                    uint8_t *mac)
{
    if (keyed == nullptr) {
        const int blocks = static_cast<int>(padded / BV_AES_BLOCK_SIZE);
        return enc != nullptr && bvAesEncrypt(enc, 1, blocks, payload, payload) != 0
                   ? BV_LINK_FRAME_AES_FAILED
                   : BV_LINK_FRAME_MAC_FAILED;
    }
    HmacShaCtx ctx = *keyed;
    const uint8_t *macStart = payload - 4;
    const uint32_t total = 4 + padded;
    if (enc == nullptr) {
        return finish(&ctx, macStart, total, mac);
    }
    const uint32_t chunks = padded / kChunk;
    uint32_t done = 0;  // chunks encrypted and hashed
    if (stitched(enc, BV_AES_DIR_ENCRYPT, &ctx, chunks)) {
        aesNiCbcEncryptSha1(enc->key_in->schedule, enc->key_in->rounds, enc->cipher->iv, payload,
                            chunks, ctx.sha.state);
        countBlocks(&ctx.sha, chunks);
        done = chunks;
    }
    for (; done < chunks; ++done) {
        uint8_t *chunk = payload + done * kChunk;
        if (bvAesEncrypt(enc, 1, kChunkBlocks, chunk, chunk) != 0) {
            return refuse(&ctx);
        }
        hmac_shaUpdate(&ctx, macStart + done * kChunk, kChunk);
    }
    // The last blocks short of a chunk (or none at all, which the AES layer
    // still gets to check the context of).
    const uint32_t rest = padded - chunks * kChunk;
    if ((rest != 0 || chunks == 0) &&
        bvAesEncrypt(enc, 1, static_cast<int>(rest / BV_AES_BLOCK_SIZE), payload + chunks * kChunk,
                     payload + chunks * kChunk) != 0) {
        return refuse(&ctx);
    }
    return finish(&ctx, macStart + chunks * kChunk, total - chunks * kChunk, mac);
}

int bvLinkFrameOpen(BvAesKeyCtx *dec, const HmacShaCtx *keyed, uint8_t *payload, uint32_t padded,
                    uint8_t *mac)
{
    if (keyed == nullptr) {
        return BV_LINK_FRAME_MAC_FAILED;
    }
    HmacShaCtx ctx = *keyed;
    const uint8_t *macStart = payload - 4;
    const uint32_t total = 4 + padded;
    if (dec == nullptr) {
        return finish(&ctx, macStart, total, mac);
    }
    // A refusal of the AES layer still leaves the MAC taken, so the caller
    // judges the frame in its usual order.
    int status = BV_LINK_FRAME_OK;
    auto decrypt = [&](uint32_t from, uint32_t to) {
        if (status == BV_LINK_FRAME_OK &&
            bvAesDecrypt(dec, 1, static_cast<int>((to - from) / BV_AES_BLOCK_SIZE), payload + from,
                         payload + from) != 0) {
            status = BV_LINK_FRAME_AES_FAILED;
        }
    };
    const uint32_t chunks = padded / kChunk;
    uint32_t decrypted = 0;  // payload bytes
    if (stitched(dec, BV_AES_DIR_DECRYPT, &ctx, chunks)) {
        uint8_t carry[4];
        aesNiSha1CbcDecrypt(dec->key_in->schedule, dec->key_in->rounds, dec->cipher->iv, payload,
                            chunks, ctx.sha.state, carry);
        countBlocks(&ctx.sha, chunks);
        decrypted = chunks * kChunk;
        // The rest of the MAC input: the chunks' last ciphertext bytes, which
        // are plaintext in the buffer by now, then the short tail.
        hmac_shaUpdate(&ctx, carry, 4);
        hmac_shaUpdate(&ctx, payload + decrypted, static_cast<int32_t>(padded - decrypted));
    } else {
        // A MAC block reaches 4 bytes into the next chunk, so each chunk is
        // decrypted only once the block after it has been hashed.
        for (uint32_t k = 0; k < chunks; ++k) {
            hmac_shaUpdate(&ctx, macStart + k * kChunk, kChunk);
            if (k != 0) {
                decrypt(decrypted, decrypted + kChunk);
                decrypted += kChunk;
            }
        }
        hmac_shaUpdate(&ctx, macStart + chunks * kChunk,
                       static_cast<int32_t>(total - chunks * kChunk));
    }
    if (decrypted != padded || padded == 0) {
        decrypt(decrypted, padded);
    }
    hmac_shaFinal(mac, &ctx);
    explicit_bzero(&ctx, sizeof(ctx));
    return status;
}
