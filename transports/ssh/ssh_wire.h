// Byte-level helpers of the SSH client: a growable output buffer and a
// bounded reader. Every length, string and mpint taken from a peer goes
// through SshReader, so a short or lying message fails instead of reading
// past its payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/bn.h>

// Heap buffer from bvMalloc; `failed` sticks after the first allocation
// failure so a message can be built without checking every append.
struct SshBuf {
    uint8_t *data = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;
};

bool sshBufReserve(SshBuf *buf, size_t extra);
void sshBufPut(SshBuf *buf, const void *bytes, size_t length);
void sshBufPutU8(SshBuf *buf, uint8_t value);
void sshBufPutU32(SshBuf *buf, uint32_t value);
void sshBufPutString(SshBuf *buf, const void *bytes, size_t length);
void sshBufPutCString(SshBuf *buf, const char *text);
// The SSH mpint form: 4-byte length, big-endian magnitude, a leading zero
// byte when the top bit of the first byte is set; zero is the empty string.
void sshBufPutMpint(SshBuf *buf, const BIGNUM *bn);
// Wipes (for secrets) and frees the bytes; the buffer is empty again.
void sshBufFree(SshBuf *buf, bool wipe = false);

void sshStoreU32(uint8_t *at, uint32_t value);
uint32_t sshLoadU32(const uint8_t *at);

struct SshReader {
    const uint8_t *data;
    size_t len;
    size_t pos;
};

inline SshReader sshReader(const uint8_t *data, size_t len, size_t pos = 0)
{
    return SshReader{data, len, pos};
}
bool sshReadU8(SshReader *r, uint8_t *value);
bool sshReadU32(SshReader *r, uint32_t *value);
bool sshReadBool(SshReader *r, bool *value);
// A string's bytes stay in the message: *bytes points into it.
bool sshReadString(SshReader *r, const uint8_t **bytes, uint32_t *length);
// A positive mpint into a new BIGNUM (freed by the caller); negative
// numbers are refused, as no SSH field here can be negative.
bool sshReadMpint(SshReader *r, BIGNUM **bn, const uint8_t **raw = nullptr,
                  uint32_t *rawLength = nullptr);
