/*
 * Plays the client end of a device link over loopback TCP, from key exchange to sealed data
 * frames. SimDevice::connect() queues the PET and the first key message; poll() then moves bytes,
 * cuts them into length-prefixed messages and passes each to handle(), which steps through
 * AsymSent, SymSent and Data using LinkDevice for the cryptography. A first exchange stores the
 * server's public key in LinkDevice, so later connections start at the signed key block. The
 * cipher contexts chain from frame to frame, so frames must be sealed and opened in wire order.
 * DeviceSocket offers bare framing to callers that run the exchange themselves.
 */
#include "tools/sim/sim_device.h"

#include "tools/sim/sim_suite_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>

namespace simpeer {

namespace {

// Big-endian and in place: the caller must have sized the buffer to hold at + 2 bytes, as nothing
// is checked here. 0x0102 is stored as 01 02.
void put16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

void put32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}

uint16_t get16(const Bytes &b, size_t at)
{
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

uint32_t get32(const Bytes &b, size_t at)
{
    // Only the top byte needs the cast: the others fit an int after their shift, while 0x80 << 24
    // would not.
    return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

Bytes hmac(const Bytes &key, const uint8_t *data, size_t length)
{
    Bytes out(20);
    unsigned n = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data, length, out.data(), &n);
    return out;
}

Bytes sha1(const Bytes &data)
{
    Bytes out(20);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr);
    return out;
}

// Big-endian bytes without leading zeros, so callers that need a fixed width must pad the result
// again. Zero has a byte count of 0 and would give an empty vector, so it is written as one zero
// byte.
Bytes magnitude(const BIGNUM *b)
{
    if (BN_is_zero(b)) {
        return Bytes(1, 0);
    }
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

// Each number is a 2-byte length and its magnitude, modulus first. A 1024-bit modulus with
// exponent 65537 takes 2 + 128 + 2 + 3 = 135 bytes.
Bytes publicForm(const BIGNUM *n, const BIGNUM *e)
{
    Bytes out;
    for (const BIGNUM *x : {n, e}) {
        const Bytes m = magnitude(x);
        out.push_back(static_cast<uint8_t>(m.size() >> 8));
        out.push_back(static_cast<uint8_t>(m.size()));
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

// The session layer's data header the server's link puts in front of a
// device-protocol message: the opcode word, 4 bytes, 12 bytes of CSP.
constexpr size_t kDownPrefix = 20;

} // namespace

// ---- the encrypting link ----

LinkDevice::LinkDevice(const Bytes &id, const std::string &password) : id_(id)
{
    otpKey_ = passwordKey(password);
    ctx_ = BN_CTX_new();
    generateKeys();
}

LinkDevice::~LinkDevice()
{
    for (BIGNUM *b : {n_, e_, d_, serverN_, serverE_}) {
        BN_free(b);
    }
    BN_CTX_free(ctx_);
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
}

// Fixed layout: type 1 at 0, the id from 2, the key length at 24, a zero-filled 512-byte key field
// at 26, the HMAC at 538. The id has to fit the 22 bytes before offset 24.
Bytes LinkDevice::asymKeyMsg() const
{
    Bytes m(558, 0);
    put16(m, 0, 1);
    std::copy(id_.begin(), id_.end(), m.begin() + 2);
    const Bytes key = publicForm(n_, e_);
    put16(m, 24, static_cast<uint16_t>(key.size()));
    std::copy(key.begin(), key.end(), m.begin() + 26);
    // 514 bytes are the length word and the whole key field with its zero fill; the type and the
    // id are not covered.
    const Bytes mac = hmac(otpKey_, m.data() + 24, 514);
    std::copy(mac.begin(), mac.end(), m.begin() + 538);
    return m;
}

// The answer holds type 2, a result word, the key length at 4, the key field at 6 and the HMAC at
// 518. A result other than 1 is returned before the HMAC is looked at. -1 stands for a wrong size
// or type, -2 for a wrong HMAC, -3 for a key that does not parse.
int LinkDevice::takeAsymAck(const Bytes &m)
{
    if (m.size() < 538 || get16(m, 0) != 2) {
        return -1;
    }
    if (get16(m, 2) != 1) {
        return get16(m, 2);
    }
    if (hmac(otpKey_, m.data() + 4, 514) != Bytes(m.begin() + 518, m.begin() + 538)) {
        return -2;
    }
    return readPublicForm(m.data() + 6, get16(m, 4)) ? 1 : -3;
}

// The block is the 4-byte proposal and 48 random bytes. Those bytes stay in random_ because
// takeSymAck() mixes them with the server's, so each call replaces what a pending answer would
// need. The server's public key must already be known, from this connection or an earlier one.
Bytes LinkDevice::symKeyMsg()
{
    Bytes block(52);
    put32(block, 0, proposal);
    RAND_bytes(block.data() + 4, 48);
    random_.assign(block.begin() + 4, block.end());
    // The signature is made over the ciphertext including its 12-byte header, so the receiver can
    // verify before it decrypts.
    const Bytes ct = encryptText(block);
    const Bytes sig = sign(ct);
    Bytes m(1052, 0);
    put16(m, 0, 3);
    std::copy(id_.begin(), id_.end(), m.begin() + 2);
    put16(m, 24, static_cast<uint16_t>(ct.size()));
    std::copy(ct.begin(), ct.end(), m.begin() + 26);
    put16(m, 538, static_cast<uint16_t>(sig.size()));
    std::copy(sig.begin(), sig.end(), m.begin() + 540);
    return m;
}

// The answer has type 4, result 1, the ciphertext length at 4 with its data at 6, and the
// signature length at 518 with its data at 520. Session state changes only after the signature and
// the block size have checked.
bool LinkDevice::takeSymAck(const Bytes &m)
{
    if (m.size() < 1032 || get16(m, 0) != 4 || get16(m, 2) != 1) {
        return false;
    }
    const size_t ctLength = get16(m, 4);
    const size_t sigLength = get16(m, 518);
    // Both lengths come from the message, so they are bounded before iterators are built from
    // them.
    if (6 + ctLength > m.size() || 520 + sigLength > m.size()) {
        return false;
    }
    const Bytes ct(m.begin() + 6, m.begin() + 6 + static_cast<long>(ctLength));
    const Bytes sig(m.begin() + 520, m.begin() + 520 + static_cast<long>(sigLength));
    if (!verify(ct, sig)) {
        return false;
    }
    const Bytes block = decryptText(ct);
    if (block.size() != 52) {
        return false;
    }
    negotiated = get32(block, 0);
    // The larger of the two lengths wins: proposal 128 with 256 chosen gives 256, proposal 256
    // with 128 chosen stays 256, and 0 on both sides gives 0.
    keyLength_ = negotiated > proposal && negotiated != 0 ? negotiated : proposal;
    Bytes material(48);
    // Both sides' random bytes go into the key material, so a new exchange gives new keys even
    // though the RSA keys stay.
    for (size_t i = 0; i < 48; i++) {
        material[i] = random_[i] ^ block[4 + i];
    }
    macKey_.assign(material.begin(), material.begin() + 16);
    // Bytes 0 to 15 of the material are the MAC key and also the first IV; the cipher key starts
    // at 16 and takes 16, 24 or 32 bytes. With length 0 the contexts stay null and frames carry a
    // MAC but no encryption. A length other than 0, 128 or 192 selects AES-256.
    if (keyLength_ != 0) {
        const EVP_CIPHER *cipher = keyLength_ == 128   ? EVP_aes_128_cbc()
                                   : keyLength_ == 192 ? EVP_aes_192_cbc()
                                                       : EVP_aes_256_cbc();
        enc_ = EVP_CIPHER_CTX_new();
        dec_ = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(enc_, cipher, nullptr, material.data() + 16, material.data());
        EVP_DecryptInit_ex(dec_, cipher, nullptr, material.data() + 16, material.data());
        // dataFrame() pads to whole blocks itself and sends the true length. With OpenSSL's
        // padding on, decryption would hold back the last block of each update.
        EVP_CIPHER_CTX_set_padding(enc_, 0);
        EVP_CIPHER_CTX_set_padding(dec_, 0);
    }
    return true;
}

// The frame is type 5, the word 1, the true length, the zero-padded data and a 20-byte HMAC. 20
// bytes of data pad to 32, so the frame is 8 + 32 + 20 = 60 bytes.
Bytes LinkDevice::dataFrame(const Bytes &data)
{
    const size_t padded = (data.size() + 15) / 16 * 16;
    Bytes f(8 + padded, 0);
    put16(f, 0, 5);
    put16(f, 2, 1);
    put32(f, 4, static_cast<uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), f.begin() + 8);
    // The context is not finalised, so the last ciphertext block becomes the IV of the next frame.
    // A frame built here and then not sent would put the peer's chain out of step.
    if (enc_ != nullptr && padded > 0) {
        int outLength = 0;
        EVP_EncryptUpdate(enc_, f.data() + 8, &outLength, f.data() + 8, static_cast<int>(padded));
    }
    // Computed after encryption, over the length word and the ciphertext, which lets openFrame()
    // check it before decrypting.
    const Bytes mac = hmac(macKey_, f.data() + 4, 4 + padded);
    f.insert(f.end(), mac.begin(), mac.end());
    return f;
}

// The frame is taken by value because it is decrypted in place. 28 bytes are the 8-byte head and
// the HMAC; the rest must be whole cipher blocks. The HMAC and the length are checked before
// decryption, so a rejected frame leaves the chain in dec_ and the caller's data as they were.
bool LinkDevice::openFrame(Bytes f, Bytes *data)
{
    if (f.size() < 28 || get16(f, 0) != 5 || get16(f, 2) != 1 || (f.size() - 28) % 16 != 0) {
        return false;
    }
    const size_t padded = f.size() - 28;
    if (hmac(macKey_, f.data() + 4, 4 + padded) != Bytes(f.end() - 20, f.end())) {
        return false;
    }
    const uint32_t length = get32(f, 4);
    if (length > padded) {
        return false;
    }
    if (dec_ != nullptr && padded > 0) {
        int outLength = 0;
        EVP_DecryptUpdate(dec_, f.data() + 8, &outLength, f.data() + 8, static_cast<int>(padded));
    }
    data->assign(f.begin() + 8, f.begin() + 8 + length);
    return true;
}

// takeSymAck() stores new contexts over these pointers, so the old ones are released here first.
// Null pointers also mean an unencrypted session to dataFrame() and openFrame(), so they must not
// outlast their connection.
void LinkDevice::newSession()
{
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    enc_ = dec_ = nullptr;
}

Bytes LinkDevice::passwordKey(const std::string &password)
{
    if (password.size() == 40) {
        BIGNUM *b = nullptr;
        // The return value is the number of characters converted, so a 40-character password with
        // other characters in it falls through to the derivation below. BN_bn2binpad keeps leading
        // zero bytes that the number itself has lost.
        if (BN_hex2bn(&b, password.c_str()) == 40) {
            Bytes key(20);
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

// Reads what publicForm() writes. The stored server key is replaced only once both numbers have
// parsed, so a malformed key leaves the earlier one in place. Bytes after the second number are
// ignored.
bool LinkDevice::readPublicForm(const uint8_t *p, size_t length)
{
    size_t at = 0;
    BIGNUM *numbers[2] = {nullptr, nullptr};
    for (BIGNUM *&x : numbers) {
        if (at + 2 > length) {
            BN_free(numbers[0]);
            return false;
        }
        const size_t l = static_cast<size_t>(p[at] << 8 | p[at + 1]);
        if (at + 2 + l > length) {
            BN_free(numbers[0]);
            return false;
        }
        x = BN_bin2bn(p + at + 2, static_cast<int>(l), nullptr);
        at += 2 + l;
    }
    BN_free(serverN_);
    BN_free(serverE_);
    serverN_ = numbers[0];
    serverE_ = numbers[1];
    return true;
}

void LinkDevice::generateKeys()
{
    BIGNUM *p = BN_new(), *q = BN_new(), *phi = BN_new(), *p1 = BN_new(), *q1 = BN_new();
    n_ = BN_new();
    e_ = BN_new();
    BN_set_word(e_, 65537);
    // Repeated until the exponent has an inverse and the modulus has exactly 1024 bits. d_ is
    // freed on each pass, since a pass can yield an inverse and still miss the size.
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
        BN_clear_free(b);
    }
}

// Bare modular exponentiation with no padding scheme. The input must be below the modulus or it
// comes back reduced, and leading zero bytes are lost, so decryptText() and verify() restore the
// width they expect.
Bytes LinkDevice::power(const Bytes &in, const BIGNUM *exponent, const BIGNUM *modulus) const
{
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
Bytes LinkDevice::encryptText(const Bytes &plain) const
{
    const Bytes c = power(plain, serverE_, serverN_);
    Bytes out(12 + c.size());
    put32(out, 0, 1);
    // The block length counts the plaintext-length word and the number: a 128-byte number gives
    // 132, in 140 bytes altogether. decryptText() checks the same sum as 132 + 8.
    put32(out, 4, static_cast<uint32_t>(4 + c.size()));
    put32(out, 8, static_cast<uint32_t>(plain.size()));
    std::copy(c.begin(), c.end(), out.begin() + 12);
    return out;
}

Bytes LinkDevice::decryptText(const Bytes &ct) const
{
    if (ct.size() < 12 || get32(ct, 0) != 1 || get32(ct, 4) + 8 != ct.size()) {
        return {};
    }
    const uint32_t plainLength = get32(ct, 8);
    const Bytes m = power(Bytes(ct.begin() + 12, ct.end()), d_, n_);
    if (m.size() > plainLength) {
        return {};
    }
    // Puts back the leading zeros the number dropped. A 52-byte key block that starts with 128 as
    // 00 00 00 80 decrypts to 49 bytes and gets three zeros in front. A number longer than the
    // stated length gives an empty result.
    Bytes out(plainLength - m.size(), 0);
    out.insert(out.end(), m.begin(), m.end());
    return out;
}

Bytes LinkDevice::sign(const Bytes &data) const
{
    return power(sha1(data), d_, n_);
}

bool LinkDevice::verify(const Bytes &data, const Bytes &sig) const
{
    Bytes v = power(sig, serverE_, serverN_);
    if (v.size() > 20) {
        return false;
    }
    // A digest that begins with zero bytes comes back shorter than 20, so it is widened before the
    // comparison.
    v.insert(v.begin(), 20 - v.size(), 0);
    return v == sha1(data);
}

// ---- the device's plain socket ----

DeviceSocket::DeviceSocket(int port)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // With fd_ at -1, send() and receive() do nothing, so a failed connection shows in closed
    // alone.
    if (fd_ < 0) {
        closed = true;
        return;
    }
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Switched after connect(), which may therefore block; from here receive() can return when
    // nothing is waiting.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

DeviceSocket::~DeviceSocket()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Retries while the kernel buffer is full, so the call spins until the peer reads. Another error
// sets closed and drops the rest of the frame. MSG_NOSIGNAL turns a broken connection into an
// error instead of SIGPIPE.
void DeviceSocket::send(const Bytes &message)
{
    Bytes f(4 + message.size());
    put32(f, 0, static_cast<uint32_t>(message.size()));
    std::copy(message.begin(), message.end(), f.begin() + 4);
    size_t off = 0;
    while (off < f.size() && fd_ >= 0) {
        const ssize_t n = ::send(fd_, f.data() + off, f.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            closed = true;
            break;
        }
    }
}

// Reads all that is waiting but hands out one frame, so call it until it returns false. Frames
// buffered before the peer closed are still returned after closed is set.
bool DeviceSocket::receive(Bytes *message)
{
    uint8_t buf[4096];
    ssize_t n = -1;
    while (fd_ >= 0 && (n = read(fd_, buf, sizeof(buf))) != 0) {
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                closed = true;
            }
            break;
        }
        in_.insert(in_.end(), buf, buf + n);
    }
    if (fd_ >= 0 && n == 0) {
        closed = true;
    }
    if (in_.size() < 4) {
        return false;
    }
    const size_t length = get32(in_, 0);
    if (in_.size() < 4 + length) {
        return false;
    }
    message->assign(in_.begin() + 4, in_.begin() + 4 + static_cast<long>(length));
    in_.erase(in_.begin(), in_.begin() + 4 + static_cast<long>(length));
    return true;
}

// ---- the device ----

std::string clientIdHex(const Bytes &id)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : id) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

SimDevice::SimDevice(const Bytes &id, const std::string &password) : link(id, password) {}

SimDevice::~SimDevice()
{
    close();
}

// Drops both queues but keeps frames, bvp, keyMessages and the keys in link, so they can be
// examined after the end; connect() clears the three records.
void SimDevice::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    out_.clear();
    in_.clear();
    state_ = State::Closed;
}

void SimDevice::connect(int port, uint32_t pet)
{
    close();
    frames.clear();
    bvp.clear();
    keyMessages.clear();
    refusal_ = 0;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close();
        return;
    }
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // The PET travels as an ordinary length-prefixed message ahead of the exchange: 0x81000102
    // goes out as 00 00 00 04 81 00 01 02. It is queued here and leaves with the next poll().
    sendWire({static_cast<uint8_t>(pet >> 24), static_cast<uint8_t>(pet >> 16), static_cast<uint8_t>(pet >> 8),
              static_cast<uint8_t>(pet)});
    link.newSession();
    // Recorded now because the exchange itself makes the server known, while hello() and
    // firstConnection() ask later.
    first_ = !link.knowsServer();
    crypto_ = pet != DEVICE_PET_PLAIN;
    if (!crypto_) {
        state_ = State::Data;
        return;
    }
    if (first_) {
        keyMessages.push_back(link.asymKeyMsg());
        state_ = State::AsymSent;
    } else {
        keyMessages.push_back(link.symKeyMsg());
        state_ = State::SymSent;
    }
    sendWire(keyMessages.back());
}

void SimDevice::sendWire(const Bytes &message)
{
    const auto n = static_cast<uint32_t>(message.size());
    out_ += static_cast<char>(n >> 24);
    out_ += static_cast<char>(n >> 16);
    out_ += static_cast<char>(n >> 8);
    out_ += static_cast<char>(n);
    out_.append(reinterpret_cast<const char *>(message.data()), message.size());
}

void SimDevice::sendFrame(uint8_t opcode, const std::string &body)
{
    sendPayload(std::string{static_cast<char>(opcode), 0, 0, 0} + body);
}

// dataFrame() encrypts at once, so the order of calls fixes the order in the cipher chain. On an
// encrypting link the session keys exist from the server's key block on, so wait for linkUp().
void SimDevice::sendPayload(const std::string &payload)
{
    const Bytes frame(payload.begin(), payload.end());
    sendWire(crypto_ ? link.dataFrame(frame) : frame);
}

std::string SimDevice::hello(const std::string &serial, const std::string &osVersion) const
{
    if (first_) {
        return bvpBuild('r', 9, 35, 1,
                        {byteArg(2), snArg(serial), byteArg(1), intArg(0x0A000002), intArg(static_cast<int32_t>(0xFFFFFF00)),
                         intArg(0x0A000001), strArg(""), strArg(""), strArg(osVersion)});
    }
    return bvpBuild('r', 9, 35, 2, {byteArg(2), snArg(serial), strArg(osVersion)});
}

bool SimDevice::configured() const
{
    // The length is given because the text holds zero bytes: the opcode word for DEV_OP_CFG, then
    // 00 00 00 02. The frame must match in full.
    static const std::string endian("\x01\x00\x00\x00\x00\x00\x00\x02", 8);
    for (const std::string &f : frames) {
        if (f == endian) {
            return true;
        }
    }
    return false;
}

// Takes one whole message with its length removed. Replies are queued, and the last flush in
// poll() writes them.
void SimDevice::handle(const Bytes &m)
{
    switch (state_) {
    case State::AsymSent: {
        const int r = link.takeAsymAck(m);
        // Keeps the server's result code, or the negative value of a failed check, for refusal().
        // close() leaves it alone and connect() resets it.
        if (r != 1) {
            refusal_ = r;
            close();
            return;
        }
        keyMessages.push_back(link.symKeyMsg());
        sendWire(keyMessages.back());
        state_ = State::SymSent;
        return;
    }
    case State::SymSent:
        if (!link.takeSymAck(m)) {
            refusal_ = -1;
            close();
            return;
        }
        state_ = State::Data;
        if (readyAtOnce) {
            sendFrame(DEV_OP_CFG, "");
        }
        return;
    case State::Data: {
        Bytes data;
        if (crypto_) {
            // A frame that does not check ends the connection.
            if (!link.openFrame(m, &data)) {
                close();
                return;
            }
        } else {
            data = m;
        }
        std::string frame(data.begin(), data.end());
        // Too short for an opcode word, so it is dropped without being recorded.
        if (frame.size() < 4) {
            return;
        }
        frames.push_back(frame);
        const auto opcode = static_cast<uint8_t>(frame[0]);
        if (opcode == DEV_OP_HEARTBEAT) {
            sendFrame(DEV_OP_HEARTBEAT_REPLY, "");
        } else if (opcode == DEV_OP_CFG && !readyAtOnce) {
            // The server's byte-order setting: the device answers that it
            // is ready (the encrypting server learns from this first frame
            // that the link's keys are the device's).
            sendFrame(DEV_OP_CFG, "");
        } else if (opcode == DEV_OP_BVP && frame.size() >= kDownPrefix) {
            // Already recorded whole in frames; a shorter frame with this opcode is recorded there
            // and goes no further.
            bvp.push_back(frame.substr(kDownPrefix));
            if (onBvp) {
                onBvp(*this, bvp.back());
            }
        }
        return;
    }
    case State::Closed:
        return;
    }
}

void SimDevice::poll()
{
    auto flush = [this] {
        while (!out_.empty() && fd_ >= 0) {
            const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
            // A full buffer and a broken connection both stop here; the read below tells them
            // apart.
            if (n <= 0) {
                break;
            }
            out_.erase(0, static_cast<size_t>(n));
        }
    };
    flush();
    char buf[65536];
    while (fd_ >= 0) {
        const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n > 0) {
            in_.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // What arrived before the close is still handled below.
            ::close(fd_);
            fd_ = -1;
        }
        break;
    }
    size_t at = 0;
    while (in_.size() - at >= 4) {
        const auto *p = reinterpret_cast<const uint8_t *>(in_.data() + at);
        const size_t len = static_cast<size_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        if (in_.size() - at - 4 < len) {
            break;
        }
        const Bytes m(in_.begin() + static_cast<long>(at + 4), in_.begin() + static_cast<long>(at + 4 + len));
        at += 4 + len;
        handle(m);
        // After a close by the peer fd_ is -1 while state_ still runs, so buffered messages go on
        // being handled. Both conditions together mean handle() called close(): in_ is empty, at
        // lies past its end, and the loop's subtraction would wrap.
        if (state_ == State::Closed && fd_ < 0) {
            break;
        }
    }
    // Clamped for the same case, where in_ was emptied after at had moved on.
    in_.erase(0, std::min(at, in_.size()));
    if (fd_ < 0) {
        state_ = State::Closed;
        in_.clear();
    }
    // Sends the replies queued while handling, so a heartbeat or key message need not wait for the
    // next call.
    flush();
}

} // namespace simpeer
