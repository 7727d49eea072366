// AES on the x86-64 AES instructions; used by the AES code only when the CPU
// has them (bv_crypto_accel.h). The round keys are the portable code's
// (words with the first byte most significant), so both paths share one key
// set-up and give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Encryption round keys (encSchedule, or schedule of an encrypting key).
void aesNiEncryptBlock(const uint32_t *encKeys, int rounds, const uint8_t *in, uint8_t *out);
void aesNiEncryptEcb(const uint32_t *encKeys, int rounds, const uint8_t *in, uint8_t *out,
                     size_t blocks);
// Chains from iv; leaves iv alone.
void aesNiEncryptCbc(const uint32_t *encKeys, int rounds, const uint8_t *iv, const uint8_t *in,
                     uint8_t *out, size_t blocks);

// Decryption round keys of the equivalent inverse cipher.
void aesNiDecryptEcb(const uint32_t *decKeys, int rounds, const uint8_t *in, uint8_t *out,
                     size_t blocks);
// Chains from iv and leaves the last input block in it.
void aesNiDecryptCbc(const uint32_t *decKeys, int rounds, uint8_t *iv, const uint8_t *in,
                     uint8_t *out, size_t blocks);
