// The SSH client's method tables (ciphers, MACs, compression, host keys),
// in offer order, each entry with the sizes the wire protocol fixes, and
// the operations of each kind over OpenSSL and zlib.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>
#include <zlib.h>

struct SshApiCipherMethod {
    const char *name;
    int blockSize;
    int ivLength;
    int keyLength;
    const char *evpName; // OpenSSL's name of the cipher
};

struct SshApiMacMethod {
    const char *name;
    int keyLength;
    int macLength;
    const char *digest; // OpenSSL's name of the digest under the HMAC
};

struct SshApiCompMethod {
    const char *name;
    bool compresses;
};

struct SshApiHostKeyMethod {
    const char *name;
    int hashLength;
};

struct SshApiMethodTables {
    const SshApiCipherMethod *ciphers;
    size_t cipherCount;
    const SshApiMacMethod *macs;
    size_t macCount;
    const SshApiCompMethod *comps;
    size_t compCount;
    const SshApiHostKeyMethod *hostKeys;
    size_t hostKeyCount;
};

const SshApiMethodTables &sshapiMethodTables();

// Loads OpenSSL's legacy provider beside the default one, once per process.
// Ciphers and MACs that OpenSSL cannot give then leave the offer; that is
// traced once. Safe to call from any thread, any number of times.
void sshapiMethodsInit();
// Whether OpenSSL can run the method (false for blowfish, arcfour and
// cast128 when the legacy provider did not load).
bool sshapiCipherAvailable(const SshApiCipherMethod *method);
bool sshapiMacAvailable(const SshApiMacMethod *method);

// Comma-separated names of the available entries, in table order, into
// out (NUL-terminated); the length, or 0 when it does not fit.
size_t sshapiCipherNameList(char *out, size_t capacity);
size_t sshapiMacNameList(char *out, size_t capacity);
size_t sshapiCompNameList(char *out, size_t capacity);

const SshApiHostKeyMethod *sshapiHostKeyMethodByName(const char *name, size_t length);

// A cipher context for one direction; null on failure.
EVP_CIPHER_CTX *sshapiCipherInit(const SshApiCipherMethod *method, const uint8_t *key,
                                 const uint8_t *iv, bool encrypt);
// In-place or out-of-place transform of length bytes (a multiple of the
// block size for the block ciphers); false on failure.
bool sshapiCipherRun(EVP_CIPHER_CTX *ctx, const uint8_t *in, uint8_t *out, size_t length);

struct SshApiMacState;
SshApiMacState *sshapiMacInit(const SshApiMacMethod *method, const uint8_t *key);
// MAC over the 32-bit sequence number and the bytes; the full digest goes
// to out (at least 64 bytes), of which the method's MAC length is used.
bool sshapiMacCompute(SshApiMacState *state, uint32_t seqno, const uint8_t *bytes,
                      size_t length, uint8_t *out);
void sshapiMacFree(SshApiMacState *state);

// zlib streams of one direction.
z_stream *sshapiCompInit(bool compress);
void sshapiCompFree(z_stream *stream, bool compress);
// Deflates (Z_PARTIAL_FLUSH, as SSH wants one flush per packet) or inflates
// the bytes into a new bvMalloc buffer of at most limit bytes; false on
// error or when the output would exceed the limit.
bool sshapiCompRun(z_stream *stream, bool compress, const uint8_t *in, size_t length,
                   size_t limit, uint8_t **out, size_t *outLength);

// Host keys: parses a public key blob of the method's kind; null when the
// blob does not hold one.
EVP_PKEY *sshapiHostKeyParse(const SshApiHostKeyMethod *method, const uint8_t *blob,
                             size_t length);
// Verifies an SSH signature blob (string method name, string signature) over
// the data; 0 when it verifies, -1 otherwise.
int sshapiHostKeyVerify(const SshApiHostKeyMethod *method, EVP_PKEY *key,
                        const uint8_t *signature, size_t signatureLength,
                        const uint8_t *data, size_t length);
// Signs data with a private key; the SSH signature blob goes into a new
// bvMalloc buffer. 0, or -1.
int sshapiHostKeySign(const SshApiHostKeyMethod *method, EVP_PKEY *key, const uint8_t *data,
                      size_t length, uint8_t **blob, size_t *blobLength);
// Reads a PEM private key file (optionally protected by pass phrase); null
// when it cannot be read or is not of the method's kind.
EVP_PKEY *sshapiHostKeyReadPrivate(const SshApiHostKeyMethod *method, const char *path,
                                   const char *passPhrase);
