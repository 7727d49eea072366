// The link crypto's RSA: key pairs, their memory and text forms, block
// encryption with blinded decryption, and SHA-1 signatures (plain, or ANSI
// X9.31 in FIPS mode).
//
// Memory forms: each number as a big-endian u16 length and its magnitude, in
// the order p, q, n, e, d (private key) or n, e (public key). Text forms: the
// text form of each number (an at sign and base64) followed by '#'.
//
// Encrypted block: u32 plaintext length P, then the magnitude of the
// ciphertext number. Encrypted text: u32 block count, then for each block a
// u32 block length and the block. No padding: the plaintext of a block is a
// number below the modulus, and its leading zero bytes are carried by P.
//
// Buffers that the functions return are new and belong to the caller
// (bvFree). Used on one thread (the I/O thread), like the big integers.
#pragma once

#include <cstdint>

#include "net/crypto/bv_bigint.h"

struct BvRsaPrivateKey {
    bvBigInt *p; // p < q after generation
    bvBigInt *q;
    bvBigInt *n;
    bvBigInt *e;
    bvBigInt *d;
};

struct BvRsaPublicKey {
    bvBigInt *n;
    bvBigInt *e;
};

enum {
    BV_RSA_MIN_BITS = 64,     // smaller sizes cannot hold a key pair worth the name
    BV_RSA_MAX_BITS = 65535,
};

// A new key pair of numBits bits (n has exactly that size). makeMeFast must
// be 0: the swapped-exponent variant (a tiny private exponent) is refused.
BvRsaPrivateKey *bvRsaPrivateKeyConstruct(uint32_t numBits, int makeMeFast);
// The destructors accept NULL.
int bvRsaPrivateKeyDestruct(BvRsaPrivateKey *key);
BvRsaPublicKey *bvRsaPublicKeyConstruct(const BvRsaPrivateKey *key);
int bvRsaPublicKeyDestruct(BvRsaPublicKey *key);

// Readers of the memory form refuse every field that runs past length; bytes
// after the last number are ignored.
BvRsaPrivateKey *bvRsaPrivateKeyConstructFromMem(const uint8_t *bytes, uint32_t length);
BvRsaPublicKey *bvRsaPublicKeyConstructFromMem(const uint8_t *bytes, uint32_t length);
int bvRsaPrivateKeyGetToMem(const BvRsaPrivateKey *key, uint8_t **bytes, uint32_t *length);
int bvRsaPublicKeyGetToMem(const BvRsaPublicKey *key, uint8_t **bytes, uint32_t *length);

// Readers of the text form take each number up to its '#'; text after the
// last '#' is ignored. The writers end the text with a NUL.
BvRsaPrivateKey *bvRsaPrivateKeyConstructFromStr(const char *text);
BvRsaPublicKey *bvRsaPublicKeyConstructFromStr(const char *text);
int bvRsaPrivateKeyGetToStr(const BvRsaPrivateKey *key, char **text);
int bvRsaPublicKeyGetToStr(const BvRsaPublicKey *key, char **text);

// One block: the data must read as a number below n.
int bvRsaEncryptText(const BvRsaPublicKey *key, const uint8_t *data, uint32_t length,
                     uint8_t **block, uint32_t *blockLength);
// Any length, cut into pieces one byte shorter than the modulus.
int bvRsaEncryptText2(const BvRsaPublicKey *key, const uint8_t *data, uint32_t length,
                      uint8_t **text, uint32_t *textLength);
int bvRsaDecryptText(const BvRsaPrivateKey *key, const uint8_t *block, uint32_t blockLength,
                     uint8_t **data, uint32_t *dataLength);
int bvRsaDecryptText2(const BvRsaPrivateKey *key, const uint8_t *text, uint32_t textLength,
                      uint8_t **data, uint32_t *dataLength);

// Signature of SHA-1(data).
int bvRsaSignText(const BvRsaPrivateKey *key, const uint8_t *data, uint32_t length,
                  uint8_t **signature, uint32_t *signatureLength);
// 1 when the signature is valid for the data, 0 otherwise (every error too).
int bvRsaVerifyText(const BvRsaPublicKey *key, const uint8_t *signature, uint32_t signatureLength,
                    const uint8_t *data, uint32_t length);

// 1 when every number is equal, else 0.
int bvRsaCmpPrivateKeys(const BvRsaPrivateKey *a, const BvRsaPrivateKey *b);
int bvRsaCmpPublicKeys(const BvRsaPublicKey *a, const BvRsaPublicKey *b);
uint32_t bvRsaPublicKeyNumBits(const BvRsaPublicKey *key);
