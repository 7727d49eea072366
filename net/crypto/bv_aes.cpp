#include "net/crypto/bv_aes.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "net/crypto/bv_aes_ni.h"
#include "net/crypto/bv_crypto_accel.h"

namespace {

// ---- Constant tables, computed by the compiler from the field arithmetic ----

constexpr uint8_t xtime(uint8_t x)
{
    return uint8_t((x << 1) ^ ((x & 0x80) != 0 ? 0x1b : 0));
}

constexpr uint8_t gfMul(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    while (b != 0) {
        if ((b & 1) != 0) {
            product ^= a;
        }
        a = xtime(a);
        b >>= 1;
    }
    return product;
}

constexpr uint8_t rotl8(uint8_t x, int n)
{
    return uint8_t((x << n) | (x >> (8 - n)));
}

constexpr std::array<uint8_t, 256> makeSbox()
{
    // Inverses through powers of the generator 3.
    std::array<uint8_t, 256> power{}, logarithm{};
    uint8_t p = 1;
    for (int i = 0; i < 255; ++i) {
        power[i] = p;
        logarithm[p] = uint8_t(i);
        p = uint8_t(p ^ xtime(p));
    }
    std::array<uint8_t, 256> sbox{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t inverse = x == 0 ? 0 : power[(255 - logarithm[x]) % 255];
        sbox[x] = uint8_t(inverse ^ rotl8(inverse, 1) ^ rotl8(inverse, 2) ^ rotl8(inverse, 3) ^
                          rotl8(inverse, 4) ^ 0x63);
    }
    return sbox;
}

constexpr std::array<uint8_t, 256> sbox = makeSbox();

constexpr std::array<uint8_t, 256> makeInvSbox()
{
    std::array<uint8_t, 256> inv{};
    for (int x = 0; x < 256; ++x) {
        inv[sbox[x]] = uint8_t(x);
    }
    return inv;
}

constexpr std::array<uint8_t, 256> invSbox = makeInvSbox();

constexpr uint32_t word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    return (uint32_t(b0) << 24) | (uint32_t(b1) << 16) | (uint32_t(b2) << 8) | uint32_t(b3);
}

constexpr uint32_t ror8(uint32_t w, int times)
{
    for (int i = 0; i < times; ++i) {
        w = (w >> 8) | (w << 24);
    }
    return w;
}

using Table = std::array<uint32_t, 256>;

// Column contribution of one state byte through SubBytes and MixColumns
// (Te) or InvSubBytes and InvMixColumns (Td), for each of the four rows.
constexpr Table makeTe(int row)
{
    Table t{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = sbox[x];
        t[x] = ror8(word(gfMul(s, 2), s, s, gfMul(s, 3)), row);
    }
    return t;
}

constexpr Table makeTd(int row)
{
    Table t{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = invSbox[x];
        t[x] = ror8(word(gfMul(s, 14), gfMul(s, 9), gfMul(s, 13), gfMul(s, 11)), row);
    }
    return t;
}

constexpr Table makeLast(const std::array<uint8_t, 256> &box)
{
    Table t{};
    for (int x = 0; x < 256; ++x) {
        t[x] = word(box[x], box[x], box[x], box[x]);
    }
    return t;
}

constexpr Table Te0 = makeTe(0), Te1 = makeTe(1), Te2 = makeTe(2), Te3 = makeTe(3);
constexpr Table Td0 = makeTd(0), Td1 = makeTd(1), Td2 = makeTd(2), Td3 = makeTd(3);
constexpr Table Te4 = makeLast(sbox);
constexpr Table Td4 = makeLast(invSbox);

constexpr uint32_t rcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                               0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000};

static_assert(sbox[0x00] == 0x63 && sbox[0x53] == 0xed && invSbox[0x63] == 0x00);

// ---- Block cipher ----

inline uint32_t load32(const uint8_t *p)
{
    return word(p[0], p[1], p[2], p[3]);
}

inline void store32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline uint8_t b0(uint32_t w) { return uint8_t(w >> 24); }
inline uint8_t b1(uint32_t w) { return uint8_t(w >> 16); }
inline uint8_t b2(uint32_t w) { return uint8_t(w >> 8); }
inline uint8_t b3(uint32_t w) { return uint8_t(w); }

void encryptBlock(const uint32_t *rk, int rounds, const uint8_t *in, uint8_t *out)
{
    uint32_t s0 = load32(in) ^ rk[0];
    uint32_t s1 = load32(in + 4) ^ rk[1];
    uint32_t s2 = load32(in + 8) ^ rk[2];
    uint32_t s3 = load32(in + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;

    // Two rounds a pass; the last full round leaves its result in t.
    for (int r = rounds >> 1;;) {
        t0 = Te0[b0(s0)] ^ Te1[b1(s1)] ^ Te2[b2(s2)] ^ Te3[b3(s3)] ^ rk[4];
        t1 = Te0[b0(s1)] ^ Te1[b1(s2)] ^ Te2[b2(s3)] ^ Te3[b3(s0)] ^ rk[5];
        t2 = Te0[b0(s2)] ^ Te1[b1(s3)] ^ Te2[b2(s0)] ^ Te3[b3(s1)] ^ rk[6];
        t3 = Te0[b0(s3)] ^ Te1[b1(s0)] ^ Te2[b2(s1)] ^ Te3[b3(s2)] ^ rk[7];
        rk += 8;
        if (--r == 0) {
            break;
        }
        s0 = Te0[b0(t0)] ^ Te1[b1(t1)] ^ Te2[b2(t2)] ^ Te3[b3(t3)] ^ rk[0];
        s1 = Te0[b0(t1)] ^ Te1[b1(t2)] ^ Te2[b2(t3)] ^ Te3[b3(t0)] ^ rk[1];
        s2 = Te0[b0(t2)] ^ Te1[b1(t3)] ^ Te2[b2(t0)] ^ Te3[b3(t1)] ^ rk[2];
        s3 = Te0[b0(t3)] ^ Te1[b1(t0)] ^ Te2[b2(t1)] ^ Te3[b3(t2)] ^ rk[3];
    }
    s0 = (Te4[b0(t0)] & 0xff000000) ^ (Te4[b1(t1)] & 0x00ff0000) ^ (Te4[b2(t2)] & 0x0000ff00) ^
         (Te4[b3(t3)] & 0x000000ff) ^ rk[0];
    s1 = (Te4[b0(t1)] & 0xff000000) ^ (Te4[b1(t2)] & 0x00ff0000) ^ (Te4[b2(t3)] & 0x0000ff00) ^
         (Te4[b3(t0)] & 0x000000ff) ^ rk[1];
    s2 = (Te4[b0(t2)] & 0xff000000) ^ (Te4[b1(t3)] & 0x00ff0000) ^ (Te4[b2(t0)] & 0x0000ff00) ^
         (Te4[b3(t1)] & 0x000000ff) ^ rk[2];
    s3 = (Te4[b0(t3)] & 0xff000000) ^ (Te4[b1(t0)] & 0x00ff0000) ^ (Te4[b2(t1)] & 0x0000ff00) ^
         (Te4[b3(t2)] & 0x000000ff) ^ rk[3];
    store32(out, s0);
    store32(out + 4, s1);
    store32(out + 8, s2);
    store32(out + 12, s3);
}

// The equivalent inverse cipher: its round keys are already in the order and
// form this loop needs.
void decryptBlock(const uint32_t *rk, int rounds, const uint8_t *in, uint8_t *out)
{
    uint32_t s0 = load32(in) ^ rk[0];
    uint32_t s1 = load32(in + 4) ^ rk[1];
    uint32_t s2 = load32(in + 8) ^ rk[2];
    uint32_t s3 = load32(in + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;

    for (int r = rounds >> 1;;) {
        t0 = Td0[b0(s0)] ^ Td1[b1(s3)] ^ Td2[b2(s2)] ^ Td3[b3(s1)] ^ rk[4];
        t1 = Td0[b0(s1)] ^ Td1[b1(s0)] ^ Td2[b2(s3)] ^ Td3[b3(s2)] ^ rk[5];
        t2 = Td0[b0(s2)] ^ Td1[b1(s1)] ^ Td2[b2(s0)] ^ Td3[b3(s3)] ^ rk[6];
        t3 = Td0[b0(s3)] ^ Td1[b1(s2)] ^ Td2[b2(s1)] ^ Td3[b3(s0)] ^ rk[7];
        rk += 8;
        if (--r == 0) {
            break;
        }
        s0 = Td0[b0(t0)] ^ Td1[b1(t3)] ^ Td2[b2(t2)] ^ Td3[b3(t1)] ^ rk[0];
        s1 = Td0[b0(t1)] ^ Td1[b1(t0)] ^ Td2[b2(t3)] ^ Td3[b3(t2)] ^ rk[1];
        s2 = Td0[b0(t2)] ^ Td1[b1(t1)] ^ Td2[b2(t0)] ^ Td3[b3(t3)] ^ rk[2];
        s3 = Td0[b0(t3)] ^ Td1[b1(t2)] ^ Td2[b2(t1)] ^ Td3[b3(t0)] ^ rk[3];
    }
    s0 = (Td4[b0(t0)] & 0xff000000) ^ (Td4[b1(t3)] & 0x00ff0000) ^ (Td4[b2(t2)] & 0x0000ff00) ^
         (Td4[b3(t1)] & 0x000000ff) ^ rk[0];
    s1 = (Td4[b0(t1)] & 0xff000000) ^ (Td4[b1(t0)] & 0x00ff0000) ^ (Td4[b2(t3)] & 0x0000ff00) ^
         (Td4[b3(t2)] & 0x000000ff) ^ rk[1];
    s2 = (Td4[b0(t2)] & 0xff000000) ^ (Td4[b1(t1)] & 0x00ff0000) ^ (Td4[b2(t0)] & 0x0000ff00) ^
         (Td4[b3(t3)] & 0x000000ff) ^ rk[2];
    s3 = (Td4[b0(t3)] & 0xff000000) ^ (Td4[b1(t2)] & 0x00ff0000) ^ (Td4[b2(t1)] & 0x0000ff00) ^
         (Td4[b3(t0)] & 0x000000ff) ^ rk[3];
    store32(out, s0);
    store32(out + 4, s1);
    store32(out + 8, s2);
    store32(out + 12, s3);
}

// ---- Key schedules ----

uint32_t subWord(uint32_t w)
{
    return word(sbox[b0(w)], sbox[b1(w)], sbox[b2(w)], sbox[b3(w)]);
}

uint32_t invMixColumn(uint32_t w)
{
    // Td applies the inverse S-box first; undo it with the S-box.
    return Td0[sbox[b0(w)]] ^ Td1[sbox[b1(w)]] ^ Td2[sbox[b2(w)]] ^ Td3[sbox[b3(w)]];
}

void expandEncryptionKey(const uint8_t *key, int keyWords, int rounds, uint32_t *w)
{
    const int total = 4 * (rounds + 1);
    for (int i = 0; i < keyWords; ++i) {
        w[i] = load32(key + 4 * i);
    }
    for (int i = keyWords; i < total; ++i) {
        uint32_t temp = w[i - 1];
        if (i % keyWords == 0) {
            temp = subWord((temp << 8) | (temp >> 24)) ^ rcon[i / keyWords - 1];
        } else if (keyWords > 6 && i % keyWords == 4) {
            temp = subWord(temp);
        }
        w[i] = w[i - keyWords] ^ temp;
    }
}

void makeDecryptionKey(const uint32_t *enc, int rounds, uint32_t *dec)
{
    for (int r = 0; r <= rounds; ++r) {
        for (int j = 0; j < 4; ++j) {
            const uint32_t k = enc[4 * (rounds - r) + j];
            dec[4 * r + j] = (r == 0 || r == rounds) ? k : invMixColumn(k);
        }
    }
}

int hexNibble(char c)
{
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// The key record: direction, length, text form and round keys.
int makeKey(BvAesKeyRecord *keyIn, int direction, const uint8_t *key, uint32_t keyBits)
{
    const uint8_t dir = uint8_t(direction);
    if (dir != BV_AES_DIR_ENCRYPT && dir != BV_AES_DIR_DECRYPT) {
        BV_TRACE(ZO_PRINTER_ERROR, "Invalid direction specified.\n");
        return -1;
    }
    if (keyBits != 128 && keyBits != 192 && keyBits != 256) {
        BV_TRACE(ZO_PRINTER_ERROR, "Bad key lenght specified: %u\n", keyBits);
        return -1;
    }
    if (key == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",
                 "key != NULL", __FILE__, unsigned(__LINE__));
        return -1;
    }
    keyIn->direction = dir;
    keyIn->keyBits = int32_t(keyBits);
    const int keyBytes = int(keyBits / 8);
    for (int i = 0; i < keyBytes; ++i) {
        snprintf(keyIn->keyHex + 2 * i, 3, "%02x", key[i]);
    }
    keyIn->keyHex[2 * keyBytes] = '\0';

    // The round keys come from the text form, which is the key of record.
    uint8_t raw[32];
    for (int i = 0; i < keyBytes; ++i) {
        raw[i] = uint8_t(hexNibble(keyIn->keyHex[2 * i]) << 4 | hexNibble(keyIn->keyHex[2 * i + 1]));
    }
    keyIn->rounds = keyBytes / 4 + 6;
    expandEncryptionKey(raw, keyBytes / 4, keyIn->rounds, keyIn->encSchedule);
    explicit_bzero(raw, sizeof(raw));
    if (dir == BV_AES_DIR_ENCRYPT) {
        memcpy(keyIn->schedule, keyIn->encSchedule, sizeof(keyIn->schedule));
    } else {
        makeDecryptionKey(keyIn->encSchedule, keyIn->rounds, keyIn->schedule);
    }
    return 0;
}

int cipherInit(BvAesCipherRecord *cipher, int mode, const uint8_t *iv)
{
    const uint8_t m = uint8_t(mode);
    if (m != BV_AES_MODE_ECB && m != BV_AES_MODE_CBC && m != BV_AES_MODE_CFB1) {
        return -1;
    }
    if (m == BV_AES_MODE_CBC) {
        if (iv == nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",
                     "iv != NULL", __FILE__, unsigned(__LINE__));
            return -1;
        }
        memcpy(cipher->iv, iv, BV_AES_BLOCK_SIZE);
    } else {
        memset(cipher->iv, 0, BV_AES_BLOCK_SIZE);
    }
    cipher->mode = m;
    return 0;
}

// ---- Modes ----

using BlockFn = void (*)(const uint32_t *rk, int rounds, const uint8_t *in, uint8_t *out);

bool useInstructions()
{
    return (bvCryptoAccelEnabled() & BV_CRYPTO_ACCEL_AES) != 0;
}

inline void xorBlock(uint8_t *dst, const uint8_t *a, const uint8_t *b)
{
    for (int i = 0; i < BV_AES_BLOCK_SIZE; ++i) {
        dst[i] = a[i] ^ b[i];
    }
}

// Bits most significant first; the register shifts left as one big-endian
// 128-bit number and takes each ciphertext bit at the bottom of its last byte.
void cfb1(const uint32_t *encKeys, int rounds, uint8_t *reg, const uint8_t *in, uint8_t *out,
          size_t blocks, bool encrypt)
{
    const BlockFn encryptFn = useInstructions() ? aesNiEncryptBlock : encryptBlock;
    for (size_t b = 0; b < blocks; ++b) {
        uint8_t block[BV_AES_BLOCK_SIZE];
        memcpy(block, in + b * BV_AES_BLOCK_SIZE, BV_AES_BLOCK_SIZE);
        for (int i = 0; i < BV_AES_BLOCK_SIZE; ++i) {
            for (int bit = 7; bit >= 0; --bit) {
                uint8_t keystream[BV_AES_BLOCK_SIZE];
                encryptFn(encKeys, rounds, reg, keystream);
                const uint8_t inBit = (block[i] >> bit) & 1;
                const uint8_t outBit = inBit ^ (keystream[0] >> 7);
                block[i] = uint8_t((block[i] & ~(1u << bit)) | (outBit << bit));
                for (int k = 0; k < BV_AES_BLOCK_SIZE - 1; ++k) {
                    reg[k] = uint8_t((reg[k] << 1) | (reg[k + 1] >> 7));
                }
                reg[BV_AES_BLOCK_SIZE - 1] =
                    uint8_t((reg[BV_AES_BLOCK_SIZE - 1] << 1) | (encrypt ? outBit : inBit));
            }
        }
        memcpy(out + b * BV_AES_BLOCK_SIZE, block, BV_AES_BLOCK_SIZE);
    }
}

bool usable(const BvAesKeyCtx *ctx, int blockCount)
{
    if (ctx == nullptr || ctx->key_in == nullptr || ctx->cipher == nullptr) {
        return false;
    }
    const int mode = ctx->cipher->mode;
    if (mode != BV_AES_MODE_ECB && mode != BV_AES_MODE_CBC && mode != BV_AES_MODE_CFB1) {
        return false;
    }
    return blockCount >= 0 && blockCount < BV_AES_MAX_BLOCKS;
}

}  // namespace

BvAesKeyCtx *bvAesKeyCtxConstruct(int direction, const uint8_t *key, uint32_t keyBits, int mode,
                                  const uint8_t *iv)
{
    auto *ctx = static_cast<BvAesKeyCtx *>(bvCalloc(1, sizeof(BvAesKeyCtx)));
    if (ctx == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot allocate memory for key context, size=%d!\n",
                 int(sizeof(BvAesKeyCtx)));
        return nullptr;
    }
    ctx->key_in = static_cast<BvAesKeyRecord *>(bvCalloc(1, sizeof(BvAesKeyRecord)));
    if (ctx->key_in == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot allocate memory for key_in %d! \n",
                 int(sizeof(BvAesKeyRecord)));
        bvAesKeyCtxDestruct(ctx);
        return nullptr;
    }
    ctx->cipher = static_cast<BvAesCipherRecord *>(bvCalloc(1, sizeof(BvAesCipherRecord)));
    if (ctx->cipher == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot allocate memory for cipher %d!\n",
                 int(sizeof(BvAesCipherRecord)));
        bvAesKeyCtxDestruct(ctx);
        return nullptr;
    }
    if (makeKey(ctx->key_in, direction, key, keyBits) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "makeKey() failed\n");
        bvAesKeyCtxDestruct(ctx);
        return nullptr;
    }
    if (cipherInit(ctx->cipher, mode, iv) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "cipherInit() failed\n");
        bvAesKeyCtxDestruct(ctx);
        return nullptr;
    }
    return ctx;
}

void bvAesKeyCtxDestruct(BvAesKeyCtx *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    if (ctx->cipher != nullptr) {
        explicit_bzero(ctx->cipher->iv, sizeof(ctx->cipher->iv));
        explicit_bzero(ctx->cipher, sizeof(*ctx->cipher));
        bvFree(ctx->cipher);
    }
    if (ctx->key_in != nullptr) {
        explicit_bzero(ctx->key_in->keyHex, sizeof(ctx->key_in->keyHex));
        explicit_bzero(ctx->key_in->schedule, sizeof(ctx->key_in->schedule));
        explicit_bzero(ctx->key_in->encSchedule, sizeof(ctx->key_in->encSchedule));
        explicit_bzero(ctx->key_in, sizeof(*ctx->key_in));
        bvFree(ctx->key_in);
    }
    explicit_bzero(ctx, sizeof(*ctx));
    bvFree(ctx);
}

int bvAesEncrypt(BvAesKeyCtx *ctx, int chain, int blockCount, const uint8_t *in, uint8_t *out)
{
    if (!usable(ctx, blockCount) || ctx->key_in->direction != BV_AES_DIR_ENCRYPT) {
        return -1;
    }
    if (in == nullptr || blockCount == 0) {
        return 0;
    }
    if (out == nullptr) {
        return -1;
    }
    const BvAesKeyRecord *key = ctx->key_in;
    BvAesCipherRecord *cipher = ctx->cipher;
    const size_t blocks = size_t(blockCount);
    const bool instructions = useInstructions();

    switch (cipher->mode) {
    case BV_AES_MODE_ECB:
        if (instructions) {
            aesNiEncryptEcb(key->schedule, key->rounds, in, out, blocks);
        } else {
            for (size_t b = 0; b < blocks; ++b) {
                encryptBlock(key->schedule, key->rounds, in + 16 * b, out + 16 * b);
            }
        }
        break;
    case BV_AES_MODE_CBC:
        if (instructions) {
            aesNiEncryptCbc(key->schedule, key->rounds, cipher->iv, in, out, blocks);
        } else {
            const uint8_t *previous = cipher->iv;
            for (size_t b = 0; b < blocks; ++b) {
                uint8_t x[BV_AES_BLOCK_SIZE];
                xorBlock(x, in + 16 * b, previous);
                encryptBlock(key->schedule, key->rounds, x, out + 16 * b);
                previous = out + 16 * b;
            }
        }
        break;
    default:
        cfb1(key->encSchedule, key->rounds, cipher->iv, in, out, blocks, true);
        break;
    }
    if (chain == 1) {
        memcpy(cipher->iv, out + 16 * (blocks - 1), BV_AES_BLOCK_SIZE);
    }
    return 0;
}

int bvAesDecrypt(BvAesKeyCtx *ctx, int chain, int blockCount, const uint8_t *in, uint8_t *out)
{
    if (!usable(ctx, blockCount)) {
        return -1;
    }
    if (ctx->key_in->direction != BV_AES_DIR_DECRYPT && ctx->cipher->mode != BV_AES_MODE_CFB1) {
        return -1;
    }
    if (in == nullptr || blockCount == 0) {
        return 0;
    }
    if (out == nullptr) {
        return -1;
    }
    const BvAesKeyRecord *key = ctx->key_in;
    BvAesCipherRecord *cipher = ctx->cipher;
    const size_t blocks = size_t(blockCount);
    const bool instructions = useInstructions();

    // Taken first: in and out may be the same buffer.
    uint8_t lastInput[BV_AES_BLOCK_SIZE];
    if (chain != 0) {
        memcpy(lastInput, in + 16 * (blocks - 1), BV_AES_BLOCK_SIZE);
    }

    switch (cipher->mode) {
    case BV_AES_MODE_ECB:
        if (instructions) {
            aesNiDecryptEcb(key->schedule, key->rounds, in, out, blocks);
        } else {
            for (size_t b = 0; b < blocks; ++b) {
                decryptBlock(key->schedule, key->rounds, in + 16 * b, out + 16 * b);
            }
        }
        break;
    case BV_AES_MODE_CBC:
        if (instructions) {
            aesNiDecryptCbc(key->schedule, key->rounds, cipher->iv, in, out, blocks);
        } else {
            for (size_t b = 0; b < blocks; ++b) {
                uint8_t ciphertext[BV_AES_BLOCK_SIZE];
                uint8_t plain[BV_AES_BLOCK_SIZE];
                memcpy(ciphertext, in + 16 * b, BV_AES_BLOCK_SIZE);
                decryptBlock(key->schedule, key->rounds, ciphertext, plain);
                xorBlock(out + 16 * b, plain, cipher->iv);
                memcpy(cipher->iv, ciphertext, BV_AES_BLOCK_SIZE);
            }
        }
        break;
    default:
        cfb1(key->encSchedule, key->rounds, cipher->iv, in, out, blocks, false);
        break;
    }
    if (chain != 0) {
        memcpy(cipher->iv, lastInput, BV_AES_BLOCK_SIZE);
    }
    return 0;
}

int bvAesEncryptWrapper(int mode, const uint8_t *iv, uint32_t keyBits, const uint8_t *key,
                        int blockCount, const uint8_t *in, uint8_t *out, int chain)
{
    BvAesKeyCtx *ctx = bvAesKeyCtxConstruct(BV_AES_DIR_ENCRYPT, key, keyBits, mode, iv);
    if (ctx == nullptr) {
        return -1;
    }
    const int result = bvAesEncrypt(ctx, chain, blockCount, in, out);
    bvAesKeyCtxDestruct(ctx);
    return result;
}

int bvAesDecryptWrapper(int mode, const uint8_t *iv, uint32_t keyBits, const uint8_t *key,
                        int blockCount, const uint8_t *in, uint8_t *out, int chain)
{
    BvAesKeyCtx *ctx = bvAesKeyCtxConstruct(BV_AES_DIR_DECRYPT, key, keyBits, mode, iv);
    if (ctx == nullptr) {
        return -1;
    }
    const int result = bvAesDecrypt(ctx, chain, blockCount, in, out);
    bvAesKeyCtxDestruct(ctx);
    return result;
}
