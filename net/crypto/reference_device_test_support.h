// A reference device for tests and tools: the device end of the
// encrypting link plug written from the wire format alone on OpenSSL's
// primitives (EVP AES-CBC, HMAC, SHA-1 and BIGNUM arithmetic), nothing of
// the plug's own code, and the device's socket speaking the transport's
// frames (a 4-byte big-endian length, then the message).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/async_fd.h"

namespace refdevice {

using Bytes = std::vector<uint8_t>;

// Written from the wire format alone on OpenSSL: RSA as BIGNUM arithmetic
// on the key's numbers, messages built and read byte by byte.
class ReferenceDevice {
public:
    // The context has to exist before generateKeys, which multiplies and inverts with it. The key
    // pair made here lasts as long as the object.
    ReferenceDevice(const Bytes &id, const std::string &password) : id_(id)
    {
        otpKey_ = passwordKey(password);
        ctx_ = BN_CTX_new();
        generateKeys();
    }
    ~ReferenceDevice()
    {
        // Pointers that were never filled in are still null here. BN_free and EVP_CIPHER_CTX_free
        // accept that, so a device that never met a server goes the same way.
        for (BIGNUM *b : {n_, e_, d_, serverN_, serverE_}) {
            BN_free(b);
        }
        BN_CTX_free(ctx_);
        EVP_CIPHER_CTX_free(enc_);
        EVP_CIPHER_CTX_free(dec_);
    }
    // The object owns raw OpenSSL pointers, and a copy would free them a second time.
    ReferenceDevice(const ReferenceDevice &) = delete;
    ReferenceDevice &operator=(const ReferenceDevice &) = delete;

    // Key length in bits offered to the server. symKeyMsg sends it and takeSymAck compares the
    // answer with it, so it must not change between the two calls.
    uint32_t proposal = 128;

    // First connection: our public key, authenticated with the password.
    Bytes asymKeyMsg() const
    {
        // Layout: type at 0, id at 2, key length at 24, key at 26, MAC at 538. The id has room for
        // 22 bytes and the key for 512; unused room stays zero.
        Bytes m(558, 0);
        put16(m, 0, 1);
        std::copy(id_.begin(), id_.end(), m.begin() + 2);
        const Bytes key = publicForm(n_, e_);
        put16(m, 24, static_cast<uint16_t>(key.size()));
        std::copy(key.begin(), key.end(), m.begin() + 26);
        // The MAC covers the length field and the whole zero-filled key area, 2 + 512 = 514 bytes,
        // but not the type or the id.
        const Bytes mac = hmac(otpKey_, m.data() + 24, 514);
        std::copy(mac.begin(), mac.end(), m.begin() + 538);
        return m;
    }
    // The server's answer: 1 when it authenticated us and its key is taken.
    int takeAsymAck(const Bytes &m)
    {
        // Layout: type at 0, result at 2, key length at 4, key at 6, MAC at 518, together 538
        // bytes. Of the negative returns, -1 is a short or foreign message, -2 a bad MAC and -3 a
        // key that does not parse.
        if (m.size() < 538 || get16(m, 0) != 2) {
            return -1;
        }
        // A result other than 1 goes back to the caller as the server sent it, before the MAC is
        // looked at.
        if (get16(m, 2) != 1) {
            return get16(m, 2);
        }
        if (hmac(otpKey_, m.data() + 4, 514) != Bytes(m.begin() + 518, m.begin() + 538)) {
            return -2;
        }
        return readPublicForm(m.data() + 6, get16(m, 4)) ? 1 : -3;
    }
    // Every connection: our key block, encrypted to the server and signed.
    Bytes symKeyMsg()
    {
        // The block is the proposal in 4 bytes, then 48 random bytes. takeAsymAck must have stored
        // the server's key by now, because encryptText raises to it.
        Bytes block(52);
        put32(block, 0, proposal);
        RAND_bytes(block.data() + 4, 48);
        // Our half of the key material is kept, since takeSymAck mixes the server's half into it.
        random_.assign(block.begin() + 4, block.end());
        const Bytes ct = encryptText(block);
        // The signature is over the ciphertext, so the receiver can check it before decrypting
        // anything.
        const Bytes sig = sign(ct);
        // Layout: type at 0, id at 2, ciphertext length at 24, ciphertext at 26, signature length
        // at 538, signature at 540. Both areas are 512 bytes, so the total is 1052.
        Bytes m(1052, 0);
        put16(m, 0, 3);
        std::copy(id_.begin(), id_.end(), m.begin() + 2);
        put16(m, 24, static_cast<uint16_t>(ct.size()));
        std::copy(ct.begin(), ct.end(), m.begin() + 26);
        put16(m, 538, static_cast<uint16_t>(sig.size()));
        std::copy(sig.begin(), sig.end(), m.begin() + 540);
        return m;
    }
    // The server's key block: verified, decrypted, and the session keys made.
    bool takeSymAck(const Bytes &m)
    {
        // Layout: type at 0, result at 2, ciphertext length at 4, ciphertext at 6, signature
        // length at 518, signature at 520, together 1032 bytes.
        if (m.size() < 1032 || get16(m, 0) != 4 || get16(m, 2) != 1) {
            return false;
        }
        const Bytes ct(m.begin() + 6, m.begin() + 6 + get16(m, 4));
        const Bytes sig(m.begin() + 520, m.begin() + 520 + get16(m, 518));
        if (!verify(ct, sig)) {
            return false;
        }
        const Bytes block = decryptText(ct);
        if (block.size() != 52) {
            return false;
        }
        negotiated = get32(block, 0);
        if (negotiated > proposal && negotiated != 0) {
            keyLength_ = negotiated;
        } else {
            keyLength_ = proposal;
        }
        // Each byte of material is our random byte XOR the server's, so neither side fixes the
        // keys alone. This needs the random_ left by the symKeyMsg being answered.
        Bytes material(48);
        for (size_t i = 0; i < 48; i++) {
            material[i] = random_[i] ^ block[4 + i];
        }
        // Bytes 0 to 15 are the MAC key and also the CBC starting vector below; the cipher key
        // starts at byte 16 and takes 16, 24 or 32 bytes.
        macKey_.assign(material.begin(), material.begin() + 16);
        // With length 0 both contexts stay null, and dataFrame and openFrame then leave the data
        // in clear but still put on and check the MAC.
        if (keyLength_ != 0) {
            const EVP_CIPHER *cipher = keyLength_ == 128   ? EVP_aes_128_cbc()
                                       : keyLength_ == 192 ? EVP_aes_192_cbc()
                                                           : EVP_aes_256_cbc();
            // Both pointers must be null at this point; on a repeated connection newSession has
            // freed the earlier contexts.
            enc_ = EVP_CIPHER_CTX_new();
            dec_ = EVP_CIPHER_CTX_new();
            EVP_EncryptInit_ex(enc_, cipher, nullptr, material.data() + 16, material.data());
            EVP_DecryptInit_ex(dec_, cipher, nullptr, material.data() + 16, material.data());
            // dataFrame fills up to whole blocks itself. OpenSSL's own padding would hold back the
            // last block when decrypting.
            EVP_CIPHER_CTX_set_padding(enc_, 0);
            EVP_CIPHER_CTX_set_padding(dec_, 0);
        }
        return true;
    }
    Bytes dataFrame(const Bytes &data)
    {
        // Rounds up to 16-byte blocks: 20 bytes of data become 32, and the frame is 8 + 32 + 20 =
        // 60 bytes. Empty data gives the shortest frame, 28 bytes.
        const size_t padded = (data.size() + 15) / 16 * 16;
        Bytes f(8 + padded, 0);
        put16(f, 0, 5);
        put16(f, 2, 1);
        put32(f, 4, static_cast<uint32_t>(data.size()));
        std::copy(data.begin(), data.end(), f.begin() + 8);
        if (enc_ != nullptr && padded > 0) {
            int outLength = 0;
            // Encrypts in place. The context carries the CBC chain from one frame to the next, so
            // frames must be sent in the order they are built.
            EVP_EncryptUpdate(enc_, f.data() + 8, &outLength, f.data() + 8, static_cast<int>(padded));
        }
        // Taken after encryption, over the length field and the ciphertext; the first 4 bytes of
        // the frame are outside it.
        const Bytes mac = hmac(macKey_, f.data() + 4, 4 + padded);
        f.insert(f.end(), mac.begin(), mac.end());
        return f;
    }
    // The data of a frame from the server, or nothing when it does not check.
    bool openFrame(Bytes f, Bytes *data)
    {
        if (f.size() < 28 || get16(f, 0) != 5 || get16(f, 2) != 1) {
            return false;
        }
        const size_t padded = f.size() - 28;
        // Checked before decryption, so a damaged frame does not advance the CBC chain of dec_ and
        // the next good one still opens.
        if (hmac(macKey_, f.data() + 4, 4 + padded) != Bytes(f.end() - 20, f.end())) {
            return false;
        }
        const uint32_t length = get32(f, 4);
        if (dec_ != nullptr && padded > 0) {
            int outLength = 0;
            EVP_DecryptUpdate(dec_, f.data() + 8, &outLength, f.data() + 8, static_cast<int>(padded));
        }
        // The length field gives the size before filling, which drops the zeros dataFrame
        // appended.
        data->assign(f.begin() + 8, f.begin() + 8 + length);
        return true;
    }
    // A fresh connection keeps the keys but not the session.
    void newSession()
    {
        // The RSA keys of both sides stay, so the next connection can start at symKeyMsg without
        // another key exchange.
        EVP_CIPHER_CTX_free(enc_);
        EVP_CIPHER_CTX_free(dec_);
        enc_ = dec_ = nullptr;
    }

    // The server's number as it arrived; the ciphers go by keyLength_.
    uint32_t negotiated = 0;

private:
    static void put16(Bytes &b, size_t at, uint16_t v)
    {
        b[at] = static_cast<uint8_t>(v >> 8);
        b[at + 1] = static_cast<uint8_t>(v);
    }
    static void put32(Bytes &b, size_t at, uint32_t v)
    {
        // Highest byte first: shifts of 24, 16, 8 and 0 turn 128 into 00 00 00 80.
        for (int i = 0; i < 4; i++) {
            b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        }
    }
    static uint16_t get16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
    static uint32_t get32(const Bytes &b, size_t at)
    {
        return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
    }
    static Bytes hmac(const Bytes &key, const uint8_t *data, size_t length)
    {
        Bytes out(20);
        unsigned n = 0;
        HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data, length, out.data(), &n);
        return out;
    }
    static Bytes sha1(const Bytes &data)
    {
        Bytes out(20);
        unsigned n = 0;
        EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr);
        return out;
    }
    // The device's password key: 40 hexadecimal digits are the key, 20
    // characters are used as they are, anything else goes through one
    // HMAC-SHA1 keyed with a zero counter and the expansion label.
    static Bytes passwordKey(const std::string &password)
    {
        if (password.size() == 40) {
            BIGNUM *b = nullptr;
            // The return value counts the digits read, so 40 means that the whole password was
            // hexadecimal. Anything less falls through to the HMAC below.
            if (BN_hex2bn(&b, password.c_str()) == 40) {
                Bytes key(20);
                // The padded form keeps leading zero bytes, so the key has 20 bytes even when the
                // digits start with 00.
                BN_bn2binpad(b, key.data(), 20);
                BN_free(b);
                return key;
            }
            BN_free(b);
        }
        if (password.size() == 20) {
            return Bytes(password.begin(), password.end());
        }
        Bytes label(4, 0);
        const std::string words = "Korvanix link key expansion: one-time-password keys.";
        label.insert(label.end(), words.begin(), words.end());
        return hmac(label, reinterpret_cast<const uint8_t *>(password.data()), password.size());
    }
    static Bytes magnitude(const BIGNUM *b)
    {
        // Zero has no bytes in OpenSSL's form; one zero byte keeps the number from vanishing.
        if (BN_is_zero(b)) {
            return Bytes(1, 0);
        }
        Bytes out(static_cast<size_t>(BN_num_bytes(b)));
        BN_bn2bin(b, out.data());
        return out;
    }
    static Bytes publicForm(const BIGNUM *n, const BIGNUM *e)
    {
        Bytes out;
        // Each number is a 2-byte length and its magnitude, modulus first. The exponent 65537
        // becomes 00 03 01 00 01.
        for (const BIGNUM *x : {n, e}) {
            const Bytes m = magnitude(x);
            out.push_back(static_cast<uint8_t>(m.size() >> 8));
            out.push_back(static_cast<uint8_t>(m.size()));
            out.insert(out.end(), m.begin(), m.end());
        }
        return out;
    }
    bool readPublicForm(const uint8_t *p, size_t length)
    {
        size_t at = 0;
        BIGNUM *numbers[2] = {nullptr, nullptr};
        for (BIGNUM *&x : numbers) {
            // Both the length field and the bytes it announces must lie within the given length.
            // Bytes after the second number are ignored.
            if (at + 2 > length) {
                return false;
            }
            const size_t l = static_cast<size_t>(p[at] << 8 | p[at + 1]);
            if (at + 2 + l > length) {
                return false;
            }
            x = BN_bin2bn(p + at + 2, static_cast<int>(l), nullptr);
            at += 2 + l;
        }
        // The former server key is replaced only after both numbers have been read, so a malformed
        // answer leaves it in use.
        BN_free(serverN_);
        BN_free(serverE_);
        serverN_ = numbers[0];
        serverE_ = numbers[1];
        return true;
    }
    void generateKeys()
    {
        BIGNUM *p = BN_new(), *q = BN_new(), *phi = BN_new(), *p1 = BN_new(), *q1 = BN_new();
        n_ = BN_new();
        e_ = BN_new();
        BN_set_word(e_, 65537);
        // Tries again when e shares a factor with phi, which leaves no inverse, or when the
        // product falls short of 1024 bits. The BN_free inside drops the d_ of the attempt before.
        do {
            BN_generate_prime_ex(p, 512, 0, nullptr, nullptr, nullptr);
            BN_generate_prime_ex(q, 512, 0, nullptr, nullptr, nullptr);
            BN_mul(n_, p, q, ctx_);
            BN_sub(p1, p, BN_value_one());
            BN_sub(q1, q, BN_value_one());
            BN_mul(phi, p1, q1, ctx_);
            BN_free(d_);
            d_ = BN_mod_inverse(nullptr, e_, phi, ctx_);
        } while (d_ == nullptr || BN_num_bits(n_) != 1024);
        for (BIGNUM *b : {p, q, phi, p1, q1}) {
            // The primes and phi give the private key away, so they are wiped as well as freed.
            BN_clear_free(b);
        }
    }
    Bytes power(const Bytes &in, const BIGNUM *exponent, const BIGNUM *modulus) const
    {
        // The input is read as one big-endian number and must be below the modulus to be
        // recoverable. The result has no leading zeros, so callers that need a fixed width put
        // them back.
        BIGNUM *m = BN_bin2bn(in.data(), static_cast<int>(in.size()), nullptr);
        BIGNUM *r = BN_new();
        BN_mod_exp(r, m, exponent, modulus, ctx_);
        Bytes out = magnitude(r);
        BN_free(m);
        BN_free(r);
        return out;
    }
    // One block: u32 count 1, u32 block length, u32 plaintext length, the
    // ciphertext number's magnitude.
    Bytes encryptText(const Bytes &plain) const
    {
        const Bytes c = power(plain, serverE_, serverN_);
        Bytes out(12);
        put32(out, 0, 1);
        // This length counts the plaintext length field too: 128 bytes of ciphertext give 132, in
        // a message of 140.
        put32(out, 4, static_cast<uint32_t>(4 + c.size()));
        put32(out, 8, static_cast<uint32_t>(plain.size()));
        out.insert(out.end(), c.begin(), c.end());
        return out;
    }
    Bytes decryptText(const Bytes &ct) const
    {
        if (ct.size() < 12 || get32(ct, 0) != 1 || get32(ct, 4) + 8 != ct.size()) {
            return {};
        }
        const uint32_t plainLength = get32(ct, 8);
        const Bytes m = power(Bytes(ct.begin() + 12, ct.end()), d_, n_);
        if (m.size() > plainLength) {
            return {};
        }
        // Restores the zeros that the number form lost. A block starting with proposal 128, 00 00
        // 00 80, comes back as 49 bytes and gets 3 zeros in front to make 52.
        Bytes out(plainLength - m.size(), 0);
        out.insert(out.end(), m.begin(), m.end());
        return out;
    }
    // The bare 20-byte digest is raised to the private exponent, with no padding scheme around it;
    // verify undoes exactly this.
    Bytes sign(const Bytes &data) const { return power(sha1(data), d_, n_); }
    bool verify(const Bytes &data, const Bytes &sig) const
    {
        Bytes v = power(sig, serverE_, serverN_);
        if (v.size() > 20) {
            return false;
        }
        // A digest starting with zero bytes comes back shorter, so it is widened to 20 bytes
        // before the comparison.
        v.insert(v.begin(), 20 - v.size(), 0);
        return v == sha1(data);
    }

    Bytes id_;
    Bytes otpKey_;
    BN_CTX *ctx_ = nullptr;
    BIGNUM *n_ = nullptr;
    BIGNUM *e_ = nullptr;
    BIGNUM *d_ = nullptr;
    BIGNUM *serverN_ = nullptr;
    BIGNUM *serverE_ = nullptr;
    Bytes random_;
    Bytes macKey_;
    uint32_t keyLength_ = 0;
    EVP_CIPHER_CTX *enc_ = nullptr;
    EVP_CIPHER_CTX *dec_ = nullptr;
};

// The device's socket: frames of a 4-byte length and the message.
class DeviceSocket {
public:
    explicit DeviceSocket(int port)
    {
        int32_t now = 0;
        fd_ = zoTcpAsyncFdConnect(INADDR_LOOPBACK, port, 0, 1, &now);
        // Non-blocking, so that receive can return when nothing has arrived instead of waiting.
        zoAsyncFdSetNonBlocking(fd_);
    }
    ~DeviceSocket() { close(fd_); }
    void send(const Bytes &message)
    {
        Bytes f(4);
        for (int i = 0; i < 4; i++) {
            f[i] = static_cast<uint8_t>(message.size() >> (24 - 8 * i));
        }
        f.insert(f.end(), message.begin(), message.end());
        size_t off = 0;
        // A short write moves off forward by what was taken, and the next write goes on from
        // there.
        while (off < f.size()) {
            const ssize_t n = write(fd_, f.data() + off, f.size() - off);
            if (n > 0) {
                off += static_cast<size_t>(n);
            }
        }
    }
    // A whole frame when one has arrived.
    bool receive(Bytes *message)
    {
        uint8_t buf[4096];
        ssize_t n;
        // Empties the socket into in_ first. One read may bring part of a frame or several frames.
        while ((n = read(fd_, buf, sizeof(buf))) > 0) {
            in_.insert(in_.end(), buf, buf + n);
        }
        // End of stream is only noted here, since a whole frame may still be waiting in in_ and is
        // returned below.
        if (n == 0) {
            closed = true;
        }
        if (in_.size() < 4) {
            return false;
        }
        const size_t length =
            static_cast<size_t>(in_[0]) << 24 | in_[1] << 16 | in_[2] << 8 | in_[3];
        if (in_.size() < 4 + length) {
            return false;
        }
        message->assign(in_.begin() + 4, in_.begin() + 4 + static_cast<long>(length));
        // Removes one frame and keeps what follows: with length 5, 9 bytes go. Callers repeat
        // until false to get every waiting frame.
        in_.erase(in_.begin(), in_.begin() + 4 + static_cast<long>(length));
        return true;
    }
    bool closed = false;

private:
    int fd_ = -1;
    Bytes in_;
};

} // namespace refdevice
