/*
 * Enciphers and deciphers whole 16-byte blocks with AES in ECB, CBC and CFB-1 mode under 128, 192
 * or 256-bit keys. Constructing a context checks the parameters and expands the key; each call
 * then passes checkCall and goes either to the processor's AES instructions or to the table-driven
 * code, both reading the same round keys. The context's iv is shared state: with chaining on, it
 * is left holding the last ciphertext block, so calls that continue one stream must be made in
 * order and not at the same time. The wrappers build a context for a single call and wipe it
 * afterwards.
 */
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
    // Doubles x in the AES field: a bit shifted out at the top is folded back as 0x1b. 0x57 gives
    // 0xae without a fold; 0xae gives 0x5c ^ 0x1b = 0x47 with one.
    return uint8_t((x << 1) ^ ((x & 0x80) != 0 ? 0x1b : 0));
}

// Shift-and-add multiplication where adding is XOR: a is doubled for each bit of b and added where
// that bit is set. gfMul(0x57, 3) = 0x57 ^ 0xae = 0xf9.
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
    // The shift works on an int, so the cast is needed to drop the bits moved past the top of the
    // byte.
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
        // p ^ xtime(p) is p times 3, so p runs 1, 3, 5, 15, 17 and so on through all 255 non-zero
        // bytes before it repeats. That gives each of them a logarithm; power[255] is not filled.
        p = uint8_t(p ^ xtime(p));
    }
    std::array<uint8_t, 256> sbox{};
    for (int x = 0; x < 256; ++x) {
        // With x = 3^n the inverse is 3^(255 - n). The remainder is needed for x = 1, where n = 0
        // would otherwise read the unfilled power[255]. Zero has no inverse and is mapped to 0,
        // which makes sbox[0] 0x63.
        const uint8_t inverse = x == 0 ? 0 : power[(255 - logarithm[x]) % 255];
        sbox[x] = uint8_t(inverse ^ rotl8(inverse, 1) ^ rotl8(inverse, 2) ^ rotl8(inverse, 3) ^
                          rotl8(inverse, 4) ^ 0x63);
    }
    return sbox;
}

constexpr std::array<uint8_t, 256> sbox = makeSbox();

// The S-box is a permutation, so writing x at position sbox[x] fills each of the 256 entries
// exactly once.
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

// Rotates right by whole bytes, so 0x11223344 once gives 0x44112233. This turns the table for row
// 0 into those for rows 1 to 3.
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
        // The factors 2, 1, 1, 3 are the first column of the MixColumns matrix, whose other
        // columns are rotations of it. For x = 0, s is 0x63 and the row 0 entry is 0xc66363a5.
        t[x] = ror8(word(gfMul(s, 2), s, s, gfMul(s, 3)), row);
    }
    return t;
}

constexpr Table makeTd(int row)
{
    Table t{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = invSbox[x];
        // The same layout with the inverse matrix's factors 14, 9, 13, 11, applied after the
        // inverse S-box. Entry 0x63 is 0 in all four tables, because invSbox[0x63] is 0.
        t[x] = ror8(word(gfMul(s, 14), gfMul(s, 9), gfMul(s, 13), gfMul(s, 11)), row);
    }
    return t;
}

// Holds the substituted byte in all four positions, so lastRound can pick it out with a mask and
// needs no shift. No factors appear, as the last round has no column mixing.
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

// Powers of 2 in the AES field, held in the top byte: 0x80 doubles to 0x1b and that to 0x36. Ten
// are enough, since a 128-bit key uses the most: its last multiple of 4 below 44 is 40, which
// reads index 40 / 4 - 1 = 9.
constexpr uint32_t rcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                               0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000};

// Checks known entries of the generated boxes during the build, so an error in the field
// arithmetic stops compilation.
static_assert(sbox[0x00] == 0x63 && sbox[0x53] == 0xed && invSbox[0x63] == 0x00);

// ---- Block cipher ----

inline uint32_t load32(const uint8_t *p)
{
    // The first byte goes to the top whatever the host's byte order, matching b0 to b3 and the
    // table layout; store32 is the exact reverse.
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

// One table-driven round. Enciphering, byte row r of output column j comes
// from input column j + r (ShiftRows); deciphering, from column j - r
// (InvShiftRows).
template <bool Decrypt>
inline void fullRound(const uint32_t *s, const uint32_t *rk, uint32_t *t)
{
    const Table &T0 = Decrypt ? Td0 : Te0;
    const Table &T1 = Decrypt ? Td1 : Te1;
    const Table &T2 = Decrypt ? Td2 : Te2;
    const Table &T3 = Decrypt ? Td3 : Te3;
    for (int j = 0; j < 4; ++j) {
        // Adding 3 modulo 4 is the same as subtracting 1. For j = 0 enciphering reads columns 0,
        // 1, 2, 3 and deciphering 0, 3, 2, 1; row 2 uses j + 2 both ways, as a shift by two is its
        // own inverse.
        const int c1 = Decrypt ? (j + 3) & 3 : (j + 1) & 3;
        const int c3 = Decrypt ? (j + 1) & 3 : (j + 3) & 3;
        // All four columns of s are read while t is being written, so s and t must be different
        // arrays.
        t[j] = T0[b0(s[j])] ^ T1[b1(s[c1])] ^ T2[b2(s[(j + 2) & 3])] ^ T3[b3(s[c3])] ^ rk[j];
    }
}

template <bool Decrypt>
inline void lastRound(const uint32_t *s, const uint32_t *rk, uint32_t *t)
{
    const Table &T4 = Decrypt ? Td4 : Te4;
    for (int j = 0; j < 4; ++j) {
        const int c1 = Decrypt ? (j + 3) & 3 : (j + 1) & 3;
        const int c3 = Decrypt ? (j + 1) & 3 : (j + 3) & 3;
        // Each mask keeps the one byte position that its row fills, so the four parts cannot
        // overlap and XOR simply joins them before the round key is added.
        t[j] = (T4[b0(s[j])] & 0xff000000) ^ (T4[b1(s[c1])] & 0x00ff0000) ^
               (T4[b2(s[(j + 2) & 3])] & 0x0000ff00) ^ (T4[b3(s[c3])] & 0x000000ff) ^ rk[j];
    }
}

// Deciphering runs the equivalent inverse cipher, whose round keys are
// already in the order and form this loop needs.
template <bool Decrypt>
void cryptBlock(const uint32_t *rk, int rounds, const uint8_t *in, uint8_t *out)
{
    // The block is loaded completely before anything is stored, so in and out may be the same
    // address.
    uint32_t s[4], t[4];
    for (int j = 0; j < 4; ++j) {
        s[j] = load32(in + 4 * j) ^ rk[j];
    }
    // Two rounds a pass; the last full round leaves its result in t.
    for (int r = rounds >> 1;;) {
        fullRound<Decrypt>(s, rk + 4, t);
        rk += 8;
        if (--r == 0) {
            break;
        }
        fullRound<Decrypt>(t, rk, s);
    }
    lastRound<Decrypt>(t, rk, s);
    for (int j = 0; j < 4; ++j) {
        store32(out + 4 * j, s[j]);
    }
}

// Gives the enciphering template a plain function that fits BlockFn, so it can be swapped with the
// instruction version.
void encryptBlock(const uint32_t *rk, int rounds, const uint8_t *in, uint8_t *out)
{
    cryptBlock<false>(rk, rounds, in, out);
}

void decryptBlock(const uint32_t *rk, int rounds, const uint8_t *in, uint8_t *out)
{
    cryptBlock<true>(rk, rounds, in, out);
}

// ---- Key schedules ----

uint32_t subWord(uint32_t w)
{
    return word(sbox[b0(w)], sbox[b1(w)], sbox[b2(w)], sbox[b3(w)]);
}

// Applies the inverse column mixing alone to one round key word, reusing the Td tables instead of
// separate multiplications.
uint32_t invMixColumn(uint32_t w)
{
    // Td applies the inverse S-box first; undo it with the S-box.
    return Td0[sbox[b0(w)]] ^ Td1[sbox[b1(w)]] ^ Td2[sbox[b2(w)]] ^ Td3[sbox[b3(w)]];
}

// Fills 4 * (rounds + 1) words, 44, 52 or 60 for the three key lengths, so w must have room for
// 60. The key itself forms the first words, and each later word is the one keyWords back XORed
// with the word before it, which is transformed at certain positions.
void expandEncryptionKey(const uint8_t *key, int keyWords, int rounds, uint32_t *w)
{
    const int total = 4 * (rounds + 1);
    for (int i = 0; i < keyWords; ++i) {
        w[i] = load32(key + 4 * i);
    }
    for (int i = keyWords; i < total; ++i) {
        uint32_t temp = w[i - 1];
        if (i % keyWords == 0) {
            // Once per key length the previous word is rotated left one byte, substituted and
            // given a round constant. The first such i equals keyWords, hence the - 1 in the
            // index.
            temp = subWord((temp << 8) | (temp >> 24)) ^ rcon[i / keyWords - 1];
        } else if (keyWords > 6 && i % keyWords == 4) {
            // Reached only with 8 key words, that is a 256-bit key, which has an extra
            // substitution halfway through each group.
            temp = subWord(temp);
        }
        w[i] = w[i - keyWords] ^ temp;
    }
}

void makeDecryptionKey(const uint32_t *enc, int rounds, uint32_t *dec)
{
    for (int r = 0; r <= rounds; ++r) {
        for (int j = 0; j < 4; ++j) {
            // Round keys are taken in reverse order: with 10 rounds, r = 0 reads words 40 to 43.
            // Those between the first and last also go through invMixColumn, because fullRound
            // adds the key after the inverse mixing; the outer two are added where no mixing takes
            // place.
            const uint32_t k = enc[4 * (rounds - r) + j];
            dec[4 * r + j] = (r == 0 || r == rounds) ? k : invMixColumn(k);
        }
    }
}

// Accepts only digits and lower-case a to f, the characters that %02x writes in makeKey.
int hexNibble(char c)
{
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// The key record: direction, length, text form and round keys.
int makeKey(BvAesKeyRecord *keyIn, int direction, const uint8_t *key, uint32_t keyBits)
{
    // Only the low byte of the argument is looked at, and that same byte is what gets stored.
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
        // Size 3 leaves room for two digits and a terminator, which the next pass overwrites. A
        // 32-byte key therefore needs 65 characters in keyHex.
        snprintf(keyIn->keyHex + 2 * i, 3, "%02x", key[i]);
    }
    keyIn->keyHex[2 * keyBytes] = '\0';

    // The round keys come from the text form, which is the key of record.
    uint8_t raw[32];
    for (int i = 0; i < keyBytes; ++i) {
        // Byte 0xa7 was written as "a7" and comes back as 10 << 4 | 7 = 167.
        raw[i] = uint8_t(hexNibble(keyIn->keyHex[2 * i]) << 4 | hexNibble(keyIn->keyHex[2 * i + 1]));
    }
    // Key words plus 6 gives 10, 12 or 14 rounds for 16, 24 or 32 key bytes. All three are even,
    // as cryptBlock requires.
    keyIn->rounds = keyBytes / 4 + 6;
    expandEncryptionKey(raw, keyBytes / 4, keyIn->rounds, keyIn->encSchedule);
    // A plain memset before the array goes out of scope could be optimised away; explicit_bzero is
    // not.
    explicit_bzero(raw, sizeof(raw));
    if (dir == BV_AES_DIR_ENCRYPT) {
        // schedule holds the round keys for the context's own direction. encSchedule is kept
        // beside it because CFB-1 uses the enciphering keys both ways.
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
    // Only CBC takes the caller's iv, and it requires one. In the other modes the argument is
    // ignored and the register starts at zero.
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
    // Asked anew on each call. Both implementations take the same round keys and iv, so a context
    // is not tied to the one it was first used with.
    return (bvCryptoAccelEnabled() & BV_CRYPTO_ACCEL_AES) != 0;
}

inline void xorBlock(uint8_t *dst, const uint8_t *a, const uint8_t *b)
{
    // Works byte by byte at equal positions, so dst may be the same buffer as a or b.
    for (int i = 0; i < BV_AES_BLOCK_SIZE; ++i) {
        dst[i] = a[i] ^ b[i];
    }
}

// Bits most significant first; the register shifts left as one big-endian
// 128-bit number and takes each ciphertext bit at the bottom of its last byte.
void cfb1(const uint32_t *encKeys, int rounds, uint8_t *reg, const uint8_t *in, uint8_t *out,
          size_t blocks, bool encrypt)
{
    // The cipher only produces keystream here, so both directions encipher the register; this is
    // why encKeys must be the enciphering schedule. Each data bit costs one block operation, 128
    // for every 16 bytes.
    const BlockFn encryptFn = useInstructions() ? aesNiEncryptBlock : encryptBlock;
    for (size_t b = 0; b < blocks; ++b) {
        uint8_t block[BV_AES_BLOCK_SIZE];
        // Works on a copy and stores it when the block is complete, which allows in and out to be
        // the same buffer.
        memcpy(block, in + b * BV_AES_BLOCK_SIZE, BV_AES_BLOCK_SIZE);
        for (int i = 0; i < BV_AES_BLOCK_SIZE; ++i) {
            for (int bit = 7; bit >= 0; --bit) {
                uint8_t keystream[BV_AES_BLOCK_SIZE];
                encryptFn(encKeys, rounds, reg, keystream);
                const uint8_t inBit = (block[i] >> bit) & 1;
                // Only the top bit of the enciphered register is used. With keystream[0] = 0x80 an
                // input bit of 1 becomes 0.
                const uint8_t outBit = inBit ^ (keystream[0] >> 7);
                block[i] = uint8_t((block[i] & ~(1u << bit)) | (outBit << bit));
                for (int k = 0; k < BV_AES_BLOCK_SIZE - 1; ++k) {
                    // Must run from the first byte upwards, since each byte takes in the top bit
                    // of its right neighbour before that neighbour is shifted.
                    reg[k] = uint8_t((reg[k] << 1) | (reg[k + 1] >> 7));
                }
                // The bit fed back is the ciphertext bit in both directions: the output when
                // enciphering, the input when deciphering. Feeding back plaintext would make the
                // two registers drift apart. After a full block the register equals that
                // ciphertext block.
                reg[BV_AES_BLOCK_SIZE - 1] =
                    uint8_t((reg[BV_AES_BLOCK_SIZE - 1] << 1) | (encrypt ? outBit : inBit));
            }
        }
        memcpy(out + b * BV_AES_BLOCK_SIZE, block, BV_AES_BLOCK_SIZE);
    }
}

// The callers turn Refuse into -1 and Nothing into 0; only Run lets them touch the data.
enum class Call { Refuse, Nothing, Run };

// The checks both directions share: -1, nothing to do, or work.
Call checkCall(const BvAesKeyCtx *ctx, bool decrypt, int blockCount, const uint8_t *in,
               const uint8_t *out)
{
    if (ctx == nullptr || ctx->key_in == nullptr || ctx->cipher == nullptr) {
        return Call::Refuse;
    }
    const int mode = ctx->cipher->mode;
    if (mode != BV_AES_MODE_ECB && mode != BV_AES_MODE_CBC && mode != BV_AES_MODE_CFB1) {
        return Call::Refuse;
    }
    // A CFB-1 context deciphers with the encryption round keys, so either
    // direction can decipher; nothing else crosses directions.
    const bool wrongDirection = decrypt ? ctx->key_in->direction != BV_AES_DIR_DECRYPT &&
                                              mode != BV_AES_MODE_CFB1
                                        : ctx->key_in->direction != BV_AES_DIR_ENCRYPT;
    // The upper limit is exclusive, so BV_AES_MAX_BLOCKS itself is refused. These tests come
    // before the one for empty work, so a bad direction gives -1 even when there is nothing to
    // process.
    if (wrongDirection || blockCount < 0 || blockCount >= BV_AES_MAX_BLOCKS) {
        return Call::Refuse;
    }
    // A null input counts as no work and succeeds. out is tested only afterwards, so a null output
    // is refused only when there are blocks to write.
    if (in == nullptr || blockCount == 0) {
        return Call::Nothing;
    }
    return out == nullptr ? Call::Refuse : Call::Run;
}

// fn has to match the direction for which key->schedule was built; the blocks do not depend on
// each other.
void ecbPortable(BlockFn fn, const BvAesKeyRecord *key, const uint8_t *in, uint8_t *out,
                 size_t blocks)
{
    for (size_t b = 0; b < blocks; ++b) {
        fn(key->schedule, key->rounds, in + 16 * b, out + 16 * b);
    }
}

}  // namespace

// Returns a context that the caller must release with bvAesKeyCtxDestruct, or null. Each failure
// hands the partly built context to that function, which relies on bvCalloc having zeroed the
// pointers not set yet.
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

// Accepts null and a half-built context. Key material is overwritten before each block is freed,
// and ctx goes last because it holds the pointers to the other two.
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
    const Call call = checkCall(ctx, false, blockCount, in, out);
    if (call != Call::Run) {
        return call == Call::Refuse ? -1 : 0;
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
            ecbPortable(encryptBlock, key, in, out, blocks);
        }
        break;
    case BV_AES_MODE_CBC:
        if (instructions) {
            aesNiEncryptCbc(key->schedule, key->rounds, cipher->iv, in, out, blocks);
        } else {
            // Points at the iv for the first block and at the ciphertext just written for each
            // later one, so nothing is copied. Running in place works because x is formed before
            // its block is overwritten, and finished blocks are not touched again.
            const uint8_t *previous = cipher->iv;
            for (size_t b = 0; b < blocks; ++b) {
                uint8_t x[BV_AES_BLOCK_SIZE];
                xorBlock(x, in + 16 * b, previous);
                encryptBlock(key->schedule, key->rounds, x, out + 16 * b);
                previous = out + 16 * b;
            }
        }
        break;
    // checkCall has let through only the three known modes, so this can only be CFB-1.
    default:
        cfb1(key->encSchedule, key->rounds, cipher->iv, in, out, blocks, true);
        break;
    }
    if (chain == 1) {
        // blocks is at least 1 here, because checkCall sends a count of 0 away earlier, so the
        // subtraction cannot wrap. For CFB-1 the register already holds these bytes.
        memcpy(cipher->iv, out + 16 * (blocks - 1), BV_AES_BLOCK_SIZE);
    }
    return 0;
}

int bvAesDecrypt(BvAesKeyCtx *ctx, int chain, int blockCount, const uint8_t *in, uint8_t *out)
{
    const Call call = checkCall(ctx, true, blockCount, in, out);
    if (call != Call::Run) {
        return call == Call::Refuse ? -1 : 0;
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
            ecbPortable(decryptBlock, key, in, out, blocks);
        }
        break;
    case BV_AES_MODE_CBC:
        if (instructions) {
            aesNiDecryptCbc(key->schedule, key->rounds, cipher->iv, in, out, blocks);
        } else {
            for (size_t b = 0; b < blocks; ++b) {
                uint8_t ciphertext[BV_AES_BLOCK_SIZE];
                uint8_t plain[BV_AES_BLOCK_SIZE];
                // The ciphertext is needed again as the next block's iv, and writing out would
                // destroy it when both buffers are the same.
                memcpy(ciphertext, in + 16 * b, BV_AES_BLOCK_SIZE);
                decryptBlock(key->schedule, key->rounds, ciphertext, plain);
                xorBlock(out + 16 * b, plain, cipher->iv);
                memcpy(cipher->iv, ciphertext, BV_AES_BLOCK_SIZE);
            }
        }
        break;
    default:
        // Uses encSchedule, unlike the cases above, so it works the same whichever direction the
        // context was made for.
        cfb1(key->encSchedule, key->rounds, cipher->iv, in, out, blocks, false);
        break;
    }
    if (chain != 0) {
        memcpy(cipher->iv, lastInput, BV_AES_BLOCK_SIZE);
    }
    return 0;
}

namespace {

// One call on a context made for it and wiped after it.
int runOnce(int direction, int (*op)(BvAesKeyCtx *, int, int, const uint8_t *, uint8_t *),
            int mode, const uint8_t *iv, uint32_t keyBits, const uint8_t *key, int blockCount,
            const uint8_t *in, uint8_t *out, int chain)
{
    // Key, mode and iv are checked here first, so a bad key length gives -1 even for a block count
    // of 0.
    BvAesKeyCtx *ctx = bvAesKeyCtxConstruct(direction, key, keyBits, mode, iv);
    if (ctx == nullptr) {
        return -1;
    }
    // Chaining changes only the iv inside this context, which is about to be destroyed. The
    // caller's iv is not updated, so continuing a stream over several calls needs a context of
    // one's own.
    const int result = op(ctx, chain, blockCount, in, out);
    bvAesKeyCtxDestruct(ctx);
    return result;
}

}  // namespace

int bvAesEncryptWrapper(int mode, const uint8_t *iv, uint32_t keyBits, const uint8_t *key,
                        int blockCount, const uint8_t *in, uint8_t *out, int chain)
{
    return runOnce(BV_AES_DIR_ENCRYPT, bvAesEncrypt, mode, iv, keyBits, key, blockCount, in, out,
                   chain);
}

// Also serves CFB-1, because a context made for deciphering still holds the enciphering round
// keys.
int bvAesDecryptWrapper(int mode, const uint8_t *iv, uint32_t keyBits, const uint8_t *key,
                        int blockCount, const uint8_t *in, uint8_t *out, int chain)
{
    return runOnce(BV_AES_DIR_DECRYPT, bvAesDecrypt, mode, iv, keyBits, key, blockCount, in, out,
                   chain);
}
