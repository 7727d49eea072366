/*
 * Encodes and decodes SSH wire fields: big-endian integers, and strings and mpints behind a 4-byte
 * length. The appenders all get their room from sshBufReserve, and once it has failed, later
 * appends leave the buffer unchanged. The readers share one position, which moves past a field
 * only when the whole field was accepted; on failure it stays at, or returns to, the field's
 * start.
 */
#include "transports/ssh/ssh_wire.h"

#include <cstring>

#include <openssl/crypto.h>

#include "foundation/base/memory.h"

bool sshBufReserve(SshBuf *buf, size_t extra)
{
    if (buf->failed) {
        return false;
    }
    if (buf->len + extra <= buf->cap) {
        return true;
    }
    size_t cap = buf->cap != 0 ? buf->cap : 256;
    // Doubles until the request fits: with len 250, cap 256 and extra 300, 550 bytes are needed,
    // so cap goes 512, then 1024.
    while (cap < buf->len + extra) {
        cap *= 2;
    }
    // A new block instead of a resize, because a resize could release the old bytes before they
    // are wiped.
    auto *grown = static_cast<uint8_t *>(bvMalloc(cap));
    if (grown == nullptr) {
        buf->failed = true;
        return false;
    }
    if (buf->len != 0) {
        memcpy(grown, buf->data, buf->len);
        // The buffer may hold key material: never leave a stale copy behind.
        OPENSSL_cleanse(buf->data, buf->len);
    }
    bvFree(buf->data);
    buf->data = grown;
    buf->cap = cap;
    return true;
}

void sshBufPut(SshBuf *buf, const void *bytes, size_t length)
{
    if (!sshBufReserve(buf, length)) {
        return;
    }
    if (length != 0) {
        memcpy(buf->data + buf->len, bytes, length);
    }
    buf->len += length;
}

void sshBufPutU8(SshBuf *buf, uint8_t value)
{
    sshBufPut(buf, &value, 1);
}

void sshStoreU32(uint8_t *at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

uint32_t sshLoadU32(const uint8_t *at)
{
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

void sshBufPutU32(SshBuf *buf, uint32_t value)
{
    uint8_t bytes[4];
    sshStoreU32(bytes, value);
    sshBufPut(buf, bytes, 4);
}

void sshBufPutString(SshBuf *buf, const void *bytes, size_t length)
{
    sshBufPutU32(buf, static_cast<uint32_t>(length));
    sshBufPut(buf, bytes, length);
}

void sshBufPutCString(SshBuf *buf, const char *text)
{
    sshBufPutString(buf, text, strlen(text));
}

void sshBufPutMpint(SshBuf *buf, const BIGNUM *bn)
{
    const int bytes = BN_num_bytes(bn);
    if (bytes == 0) {
        sshBufPutU32(buf, 0);
        return;
    }
    // A bit count divisible by 8 means the top bit of the first byte is set: 0x80 has 8 bits and
    // goes out as 00 80 with length 2, while 0x7F has 7 and needs no pad.
    const bool pad = BN_num_bits(bn) % 8 == 0;
    const size_t total = static_cast<size_t>(bytes) + (pad ? 1 : 0);
    sshBufPutU32(buf, static_cast<uint32_t>(total));
    // BN_bn2bin writes straight into the buffer with no bounds check, so pad and magnitude must be
    // reserved first.
    if (!sshBufReserve(buf, total)) {
        return;
    }
    if (pad) {
        buf->data[buf->len++] = 0;
    }
    BN_bn2bin(bn, buf->data + buf->len);
    buf->len += static_cast<size_t>(bytes);
}

void sshBufFree(SshBuf *buf, bool wipe)
{
    if (buf->data != nullptr && wipe) {
        // Covers the whole capacity, not just len.
        OPENSSL_cleanse(buf->data, buf->cap);
    }
    bvFree(buf->data);
    *buf = SshBuf{};
}

bool sshReadU8(SshReader *r, uint8_t *value)
{
    if (r->pos >= r->len) {
        return false;
    }
    *value = r->data[r->pos++];
    return true;
}

bool sshReadBool(SshReader *r, bool *value)
{
    uint8_t byte = 0;
    if (!sshReadU8(r, &byte)) {
        return false;
    }
    *value = byte != 0;
    return true;
}

bool sshReadU32(SshReader *r, uint32_t *value)
{
    // Testing pos first keeps the unsigned subtraction from wrapping.
    if (r->pos > r->len || r->len - r->pos < 4) {
        return false;
    }
    *value = sshLoadU32(r->data + r->pos);
    r->pos += 4;
    return true;
}

bool sshReadString(SshReader *r, const uint8_t **bytes, uint32_t *length)
{
    uint32_t n = 0;
    const size_t start = r->pos;
    if (!sshReadU32(r, &n) || r->len - r->pos < n) {
        // Undoes the length read as well, so the caller sees the reader untouched.
        r->pos = start;
        return false;
    }
    *bytes = r->data + r->pos;
    *length = n;
    r->pos += n;
    return true;
}

bool sshReadMpint(SshReader *r, BIGNUM **bn, const uint8_t **raw, uint32_t *rawLength)
{
    const size_t start = r->pos;
    const uint8_t *bytes = nullptr;
    uint32_t n = 0;
    if (!sshReadString(r, &bytes, &n)) {
        return false;
    }
    if (n != 0 && (bytes[0] & 0x80) != 0) {
        r->pos = start;
        return false;
    }
    *bn = BN_bin2bn(bytes, static_cast<int>(n), nullptr);
    if (*bn == nullptr) {
        r->pos = start;
        return false;
    }
    // The raw view starts at the length prefix: a 5-byte mpint gives rawLength 9. It points into
    // the message and lives only as long.
    if (raw != nullptr) {
        *raw = r->data + start;
        *rawLength = static_cast<uint32_t>(r->pos - start);
    }
    return true;
}
