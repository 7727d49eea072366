// AES (FIPS-197; 128, 192 and 256-bit keys) in ECB, CBC and one-bit cipher
// feedback (CFB-1) modes, the system's own: the encrypting link plug runs
// every data frame through it, in place, keeping the CBC chain across frames.
#pragma once

#include <cstdint>

enum {
    BV_AES_DIR_ENCRYPT = 0,
    BV_AES_DIR_DECRYPT = 1,
};

enum {
    BV_AES_MODE_ECB = 1,
    BV_AES_MODE_CBC = 2,
    BV_AES_MODE_CFB1 = 3,
};

enum {
    BV_AES_BLOCK_SIZE = 16,
    BV_AES_MAX_BLOCKS = 1 << 24,  // blocks per call (256 MiB)
};

// The key: its bytes as text and the round keys made from it. Round-key words
// carry the first of their four bytes in the most significant position.
struct BvAesKeyRecord {
    uint8_t direction;      // BV_AES_DIR_*
    int32_t keyBits;        // 128, 192 or 256
    char keyHex[65];        // lower-case hexadecimal key, NUL-terminated
    int32_t rounds;         // 10, 12 or 14
    uint32_t schedule[60];  // round keys of the direction (equivalent inverse cipher to decrypt)
    uint32_t encSchedule[60];  // encryption round keys, whatever the direction
};

struct BvAesCipherRecord {
    int32_t mode;   // BV_AES_MODE_*
    uint8_t iv[BV_AES_BLOCK_SIZE];  // running IV (CBC) or shift register (CFB-1)
};

struct BvAesKeyCtx {
    BvAesKeyRecord *key_in;
    BvAesCipherRecord *cipher;
};

// direction and mode count by their low 8 bits; key holds keyBits / 8 bytes;
// iv (16 bytes) is read only for CBC, the other modes start from zeros. Null
// on any refusal (traced), with nothing left allocated.
BvAesKeyCtx *bvAesKeyCtxConstruct(int direction, const uint8_t *key, uint32_t keyBits, int mode,
                                  const uint8_t *iv);
// Zeroes and frees; null is ignored.
void bvAesKeyCtxDestruct(BvAesKeyCtx *ctx);

// blockCount 16-byte blocks from in to out (the same buffer is allowed).
// 0, or -1 for a broken context, a context of the other direction (a CFB-1
// context deciphers in either), a negative count or one of BV_AES_MAX_BLOCKS or
// more, or a null out. A null in or a count of 0 does nothing and returns 0.
//
// Chain flag: in encryption exactly 1 makes the last output block the next
// call's IV; in decryption any non-zero value makes the last input block the
// next IV. CBC decryption advances the IV even without it, and CFB-1 always
// advances its register.
int bvAesEncrypt(BvAesKeyCtx *ctx, int chain, int blockCount, const uint8_t *in, uint8_t *out);
int bvAesDecrypt(BvAesKeyCtx *ctx, int chain, int blockCount, const uint8_t *in, uint8_t *out);

// One call through a context made for it and destroyed after it; -1 also
// when the context cannot be made.
int bvAesEncryptWrapper(int mode, const uint8_t *iv, uint32_t keyBits, const uint8_t *key,
                        int blockCount, const uint8_t *in, uint8_t *out, int chain);
int bvAesDecryptWrapper(int mode, const uint8_t *iv, uint32_t keyBits, const uint8_t *key,
                        int blockCount, const uint8_t *in, uint8_t *out, int chain);
