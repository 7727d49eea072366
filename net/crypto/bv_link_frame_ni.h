// The link frame's cipher and MAC interleaved on the x86-64 AES and SHA
// instructions; used by the link frame code only when the CPU has both
// (bv_crypto_accel.h). The AES unit and the SHA unit of the CPU work side by
// side, so the pass costs about what the slower of the two costs alone.
//
// Both run over chunks of 64 payload bytes at payload, in place, with the
// CBC chain taken from iv and left there as the last ciphertext block. The
// MAC input starts 4 bytes before payload (the frame's length field): chunk
// k completes its block k, bytes payload - 4 + 64k to payload + 60 + 64k,
// compressed into shaState.
#pragma once

#include <cstddef>
#include <cstdint>

// Encryption round keys; the MAC is taken over the ciphertext.
void aesNiCbcEncryptSha1(const uint32_t *encKeys, int rounds, uint8_t *iv, uint8_t *payload,
                         size_t chunks, uint32_t *shaState);
// Decryption round keys of the equivalent inverse cipher; the MAC is taken
// over the ciphertext before it is replaced. The last 4 ciphertext bytes,
// which open the next MAC block, go to carry.
void aesNiSha1CbcDecrypt(const uint32_t *decKeys, int rounds, uint8_t *iv, uint8_t *payload,
                         size_t chunks, uint32_t *shaState, uint8_t *carry);
