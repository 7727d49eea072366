// The encrypting link plug over loopback TCP: a client-role stack and a
// server-role stack with the default file stores, watched through a relay
// that records the frames on the wire; and an independent reference device,
// written here on OpenSSL's primitives only (EVP AES-CBC, HMAC, SHA-1 and
// BIGNUM arithmetic, nothing of the plug's code), against the server-role
// plug.
#include "net/crypto/crypto_plug.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/async_fd.h"
#include "net/bv_io_sched.h"
#include "net/crypto/link_test_support.h"
#include "net/net_test_util.h"
#include "net/tcp_listener.h"
#include "net/tcp_plug.h"
#include "net/zo_ica.h"

namespace {

using Bytes = std::vector<uint8_t>;
using linktest::hexOf;
using linktest::linesStartingWith;
using linktest::UpperModule;
using linktest::writeFile;

// ---- the I/O loop, a listener that stacks a server-role plug, a relay ----

// Bytes between two sockets, copied both ways and cut into the transport's
// frames (a 4-byte length, then the message) to record their sizes.
class Relay {
public:
    explicit Relay(int serverPort) : serverPort_(serverPort)
    {
        listenFd_ = zoTcpAsyncFdListen(0, 4, 0);
        port = asyncFdLocalPort(listenFd_);
    }
    ~Relay()
    {
        for (int fd : {listenFd_, a_, b_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void pump()
    {
        if (a_ < 0) {
            a_ = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (a_ < 0) {
                return;
            }
            int32_t now = 0;
            b_ = zoTcpAsyncFdConnect(INADDR_LOOPBACK, serverPort_, 0, 1, &now);
            zoAsyncFdSetNonBlocking(b_);
        }
        move(a_, b_, up_, toServer);
        move(b_, a_, down_, toClient);
    }
    // Message sizes seen, client to server and back.
    std::vector<size_t> toServer;
    std::vector<size_t> toClient;
    int port = 0;

private:
    static void move(int from, int to, Bytes &stream, std::vector<size_t> &sizes)
    {
        uint8_t buf[8192];
        for (;;) {
            const ssize_t n = read(from, buf, sizeof(buf));
            if (n == 0) {
                shutdown(to, SHUT_WR);
            }
            if (n <= 0) {
                break;
            }
            size_t off = 0;
            while (off < static_cast<size_t>(n)) {
                const ssize_t w = write(to, buf + off, static_cast<size_t>(n) - off);
                if (w > 0) {
                    off += static_cast<size_t>(w);
                }
            }
            stream.insert(stream.end(), buf, buf + n);
        }
        while (stream.size() >= 4) {
            const size_t length = static_cast<size_t>(stream[0]) << 24 | stream[1] << 16 |
                                  stream[2] << 8 | stream[3];
            if (stream.size() < 4 + length) {
                break;
            }
            sizes.push_back(length);
            stream.erase(stream.begin(), stream.begin() + static_cast<long>(4 + length));
        }
    }

    int serverPort_;
    int listenFd_ = -1;
    int a_ = -1;
    int b_ = -1;
    Bytes up_;
    Bytes down_;
};

class Loop : public kvxtest::LoopTurns {
public:
    Loop()
    {
        bindLoop(bvIOSchedConstruct(50));
        turnMicros = 1000;
        afterTurn = [this] {
            if (relay) {
                relay->pump();
            }
        };
        registry = zoIcaConstruct(bvIOSchedSelectObj(sched), 8);
        listener = tcpPlugListen(registry, "link", 0, sched, onAccept, this);
        port = static_cast<int>(zoIcaAppFind(registry, "link")->port);
    }
    ~Loop()
    {
        servers.clear();
        clients.clear();
        tcpPlugUnlisten(listener);
        zoIcaDestruct(registry);
        bvIOSchedDestruct(sched);
    }
    // A client-role stack on an outgoing TCP plug; connects at once.
    UpperModule *connectClient(int toPort, uint32_t keyLength, uint32_t device)
    {
        NetPlug *far = tcpPlugConstruct(nullptr, nullptr);
        TcpPlugConfig cfg{};
        cfg.address = INADDR_LOOPBACK;
        cfg.port = static_cast<uint32_t>(toPort);
        tcpPlugConfigSet(far, &cfg);
        tcpPlugConfigSetScheduler(far, sched);
        NetPlug *lowerSlot = far->peer;
        NetPlug *upperSlot = nullptr;
        NetPlug *end = bvCryptoMTMPlugConstruct(nullptr, &upperSlot, &lowerSlot);
        clients.push_back(std::make_unique<UpperModule>());
        UpperModule *up = clients.back().get();
        up->attach(end);
        bvCryptoMTMPlugConfigureSys(end, BV_CRYPTO_TYPE_CLIENT, bvIOSchedTimerObj(sched));
        if (keyLength != BV_CRYPTO_MTM_KEYLEN_UNSET) {
            netPlugConfigure(end, bvCryptoMTMPlugInitService(), BV_CRYPTO_MTM_OP_SET_KEYLEN,
                             sizeof(keyLength), &keyLength);
        }
        bvCryptoMTMPlugConfigureSetDevice(end, device);
        up->connectOutgoing();
        return up;
    }
    UpperModule *server(size_t i) { return i < servers.size() ? servers[i].get() : nullptr; }

    uint32_t serverKeyLength = 128;
    std::vector<std::unique_ptr<UpperModule>> servers;
    std::vector<std::unique_ptr<UpperModule>> clients;
    std::unique_ptr<Relay> relay;
    ZoIca *registry = nullptr;
    TcpPlugListener *listener = nullptr;
    int port = 0;

private:
    // The device road: the accepted TCP plug gets the encrypting plug in the
    // server role and a module above it.
    static int onAccept(NetPlug *upper, void *user, uint32_t, uint16_t)
    {
        auto *self = static_cast<Loop *>(user);
        NetPlug *lowerSlot = upper->peer;
        NetPlug *upperSlot = nullptr;
        NetPlug *end = bvCryptoMTMPlugConstruct(nullptr, &upperSlot, &lowerSlot);
        self->servers.push_back(std::make_unique<UpperModule>());
        self->servers.back()->attach(end);
        bvCryptoMTMPlugConfigureSys(end, BV_CRYPTO_TYPE_SERVER, bvIOSchedTimerObj(self->sched));
        bvCryptoMTMPlugConfigureSetKeylength(end, self->serverKeyLength);
        netPlugConnect(upper);
        return 0;
    }
};

const Bytes kId = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                   0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x42};

// A key store file that knows the device's id and one-time password only.
std::string idAndPassword(const std::string &password)
{
    return "clientId\t\t" + hexOf(kId) + "\nclientOneTimePassword\t\t" + password + "\n";
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

class CryptoPlugTcpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(writeFile("server.cfg", idAndPassword(password)));
        ASSERT_TRUE(writeFile("client7.cfg", idAndPassword(password)));
    }
    linktest::TempWorkDir dir;
    std::string password = "00112233445566778899aabbccddeeff00112233";
};

TEST_F(CryptoPlugTcpTest, ClientAndServerStacksConnectTwiceAndCarryFramesBothWays)
{
    for (int round = 0; round < 2; round++) {
        Loop loop;
        loop.relay = std::make_unique<Relay>(loop.port);
        UpperModule *client = loop.connectClient(loop.relay->port, 128, 7);
        ASSERT_TRUE(loop.runUntil([&] {
            return client->inData() && loop.server(0) != nullptr && loop.server(0)->inData();
        }));
        if (round == 0) {
            EXPECT_EQ(loop.relay->toServer, (std::vector<size_t>{558, 1052}));
            EXPECT_EQ(loop.relay->toClient, (std::vector<size_t>{538, 1032}));
        } else {
            EXPECT_EQ(loop.relay->toServer, (std::vector<size_t>{1052}));
            EXPECT_EQ(loop.relay->toClient, (std::vector<size_t>{1032}));
        }
        for (const char *file : {"server.cfg", "client7.cfg"}) {
            EXPECT_EQ(linesStartingWith(file, "ourRsaPrivateKey"), 1) << file;
            EXPECT_EQ(linesStartingWith(file, "theirRsaPublicKey"), 1) << file;
        }
        UpperModule *server = loop.server(0);
        loop.relay->toServer.clear();
        loop.relay->toClient.clear();
        const std::vector<std::pair<size_t, size_t>> sizes = {{0, 28}, {16, 44}, {17, 60}};
        for (auto [length, onWire] : sizes) {
            Bytes payload(length, static_cast<uint8_t>(length));
            ASSERT_EQ(client->send(payload), NETPLUG_SEND_OK);
            ASSERT_EQ(server->send(payload), NETPLUG_SEND_OK);
            const size_t n = server->received.size();
            ASSERT_TRUE(loop.runUntil([&] {
                return server->received.size() == n + 1 && client->received.size() == n + 1;
            }));
            EXPECT_EQ(server->received.back(), payload);
            EXPECT_EQ(client->received.back(), payload);
            EXPECT_EQ(loop.relay->toServer.back(), onWire);
            EXPECT_EQ(loop.relay->toClient.back(), onWire);
        }
    }
}

TEST_F(CryptoPlugTcpTest, WrongPasswordAndKeyLengthsOverTcp)
{
    {
        // The device's password is not the server's.
        ASSERT_TRUE(writeFile("client7.cfg", idAndPassword("wrong")));
        Loop loop;
        loop.relay = std::make_unique<Relay>(loop.port);
        UpperModule *client = loop.connectClient(loop.relay->port, 128, 7);
        ASSERT_TRUE(loop.runUntil([&] {
            return client->disconnects == 1 && loop.server(0) != nullptr &&
                   loop.server(0)->notices == 1;
        }));
        EXPECT_EQ(client->lastCause, NETPLUG_CAUSE_UNRESOLVED);
        EXPECT_EQ(loop.relay->toClient, (std::vector<size_t>{538}));
        EXPECT_EQ(loop.server(0)->info.reason, static_cast<uint32_t>(MTMPLUGDB_OTP_MISMATCH));
        // The client closed, so the server's transport ends it.
        ASSERT_TRUE(loop.runUntil([&] { return loop.server(0)->disconnects == 1; }));
        EXPECT_EQ(linesStartingWith("server.cfg", "ourRsaPrivateKey"), 0);
    }
    ASSERT_TRUE(writeFile("client7.cfg", idAndPassword(password)));
    {
        // Client 128 against server 256: both use 256.
        Loop loop;
        loop.serverKeyLength = 256;
        UpperModule *client = loop.connectClient(loop.port, 128, 7);
        ASSERT_TRUE(loop.runUntil([&] {
            return client->inData() && loop.server(0) != nullptr && loop.server(0)->inData();
        }));
        BvCryptoMTMPlug *c = static_cast<BvCryptoMTMPlug *>(client->ep->peer->opaque);
        BvCryptoMTMPlug *s = static_cast<BvCryptoMTMPlug *>(loop.server(0)->ep->peer->opaque);
        EXPECT_EQ(c->keyLength, 256);
        EXPECT_EQ(s->keyLength, 256);
    }
    {
        // A proposal of 100 bits ends the server with cause 20.
        Loop loop;
        UpperModule *client = loop.connectClient(loop.port, 100, 7);
        ASSERT_TRUE(loop.runUntil([&] {
            return loop.server(0) != nullptr && loop.server(0)->disconnects == 1 &&
                   client->disconnects == 1;
        }));
        EXPECT_EQ(loop.server(0)->lastCause, NETPLUG_CAUSE_BAD_KEYS);
    }
}

// ---- the reference device ----

// Written from the wire format alone on OpenSSL: RSA as BIGNUM arithmetic
// on the key's numbers, messages built and read byte by byte.
class ReferenceDevice {
public:
    ReferenceDevice(const Bytes &id, const std::string &password) : id_(id)
    {
        otpKey_ = passwordKey(password);
        ctx_ = BN_CTX_new();
        generateKeys();
    }
    ~ReferenceDevice()
    {
        for (BIGNUM *b : {n_, e_, d_, serverN_, serverE_}) {
            BN_free(b);
        }
        BN_CTX_free(ctx_);
        EVP_CIPHER_CTX_free(enc_);
        EVP_CIPHER_CTX_free(dec_);
    }
    ReferenceDevice(const ReferenceDevice &) = delete;
    ReferenceDevice &operator=(const ReferenceDevice &) = delete;

    uint32_t proposal = 128;

    // First connection: our public key, authenticated with the password.
    Bytes asymKeyMsg() const
    {
        Bytes m(558, 0);
        put16(m, 0, 1);
        std::copy(id_.begin(), id_.end(), m.begin() + 2);
        const Bytes key = publicForm(n_, e_);
        put16(m, 24, static_cast<uint16_t>(key.size()));
        std::copy(key.begin(), key.end(), m.begin() + 26);
        const Bytes mac = hmac(otpKey_, m.data() + 24, 514);
        std::copy(mac.begin(), mac.end(), m.begin() + 538);
        return m;
    }
    // The server's answer: 1 when it authenticated us and its key is taken.
    int takeAsymAck(const Bytes &m)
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
    // Every connection: our key block, encrypted to the server and signed.
    Bytes symKeyMsg()
    {
        Bytes block(52);
        put32(block, 0, proposal);
        RAND_bytes(block.data() + 4, 48);
        random_.assign(block.begin() + 4, block.end());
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
    // The server's key block: verified, decrypted, and the session keys made.
    bool takeSymAck(const Bytes &m)
    {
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
        Bytes material(48);
        for (size_t i = 0; i < 48; i++) {
            material[i] = random_[i] ^ block[4 + i];
        }
        macKey_.assign(material.begin(), material.begin() + 16);
        if (keyLength_ != 0) {
            const EVP_CIPHER *cipher = keyLength_ == 128   ? EVP_aes_128_cbc()
                                       : keyLength_ == 192 ? EVP_aes_192_cbc()
                                                           : EVP_aes_256_cbc();
            enc_ = EVP_CIPHER_CTX_new();
            dec_ = EVP_CIPHER_CTX_new();
            EVP_EncryptInit_ex(enc_, cipher, nullptr, material.data() + 16, material.data());
            EVP_DecryptInit_ex(dec_, cipher, nullptr, material.data() + 16, material.data());
            EVP_CIPHER_CTX_set_padding(enc_, 0);
            EVP_CIPHER_CTX_set_padding(dec_, 0);
        }
        return true;
    }
    Bytes dataFrame(const Bytes &data)
    {
        const size_t padded = (data.size() + 15) / 16 * 16;
        Bytes f(8 + padded, 0);
        put16(f, 0, 5);
        put16(f, 2, 1);
        put32(f, 4, static_cast<uint32_t>(data.size()));
        std::copy(data.begin(), data.end(), f.begin() + 8);
        if (enc_ != nullptr && padded > 0) {
            int outLength = 0;
            EVP_EncryptUpdate(enc_, f.data() + 8, &outLength, f.data() + 8, static_cast<int>(padded));
        }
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
        if (hmac(macKey_, f.data() + 4, 4 + padded) != Bytes(f.end() - 20, f.end())) {
            return false;
        }
        const uint32_t length = get32(f, 4);
        if (dec_ != nullptr && padded > 0) {
            int outLength = 0;
            EVP_DecryptUpdate(dec_, f.data() + 8, &outLength, f.data() + 8, static_cast<int>(padded));
        }
        data->assign(f.begin() + 8, f.begin() + 8 + length);
        return true;
    }
    // A fresh connection keeps the keys but not the session.
    void newSession()
    {
        EVP_CIPHER_CTX_free(enc_);
        EVP_CIPHER_CTX_free(dec_);
        enc_ = dec_ = nullptr;
    }

    uint32_t negotiated = 0;

private:
    static void put16(Bytes &b, size_t at, uint16_t v)
    {
        b[at] = static_cast<uint8_t>(v >> 8);
        b[at + 1] = static_cast<uint8_t>(v);
    }
    static void put32(Bytes &b, size_t at, uint32_t v)
    {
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
            if (BN_hex2bn(&b, password.c_str()) == 40) {
                Bytes key(20);
                BN_bn2binpad(b, key.data(), 20);
                BN_free(b);
                return key;
            }
            BN_free(b);
        }
        if (password.size() == 20) {
            return text(password);
        }
        Bytes label(4, 0);
        const std::string words = "Korvanix link key expansion: one-time-password keys.";
        label.insert(label.end(), words.begin(), words.end());
        return hmac(label, reinterpret_cast<const uint8_t *>(password.data()), password.size());
    }
    static Bytes magnitude(const BIGNUM *b)
    {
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
    Bytes power(const Bytes &in, const BIGNUM *exponent, const BIGNUM *modulus) const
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
    Bytes encryptText(const Bytes &plain) const
    {
        const Bytes c = power(plain, serverE_, serverN_);
        Bytes out(12);
        put32(out, 0, 1);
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
        Bytes out(plainLength - m.size(), 0);
        out.insert(out.end(), m.begin(), m.end());
        return out;
    }
    Bytes sign(const Bytes &data) const { return power(sha1(data), d_, n_); }
    bool verify(const Bytes &data, const Bytes &sig) const
    {
        Bytes v = power(sig, serverE_, serverN_);
        if (v.size() > 20) {
            return false;
        }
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
        while ((n = read(fd_, buf, sizeof(buf))) > 0) {
            in_.insert(in_.end(), buf, buf + n);
        }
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
        in_.erase(in_.begin(), in_.begin() + 4 + static_cast<long>(length));
        return true;
    }
    bool closed = false;

private:
    int fd_ = -1;
    Bytes in_;
};

TEST_F(CryptoPlugTcpTest, AReferenceDeviceOnOpenSslConnectsTwiceAndExchangesFrames)
{
    // A password that the server expands: checks the expansion label too.
    password = "s3cret!!";
    ASSERT_TRUE(writeFile("server.cfg", idAndPassword(password)));
    ReferenceDevice device(kId, password);
    for (int round = 0; round < 2; round++) {
        Loop loop;
        loop.serverKeyLength = round == 0 ? 128 : 256;
        DeviceSocket socket(loop.port);
        Bytes reply;
        if (round == 0) {
            socket.send(device.asymKeyMsg());
            ASSERT_TRUE(loop.runUntil([&] { return socket.receive(&reply); }));
            ASSERT_EQ(reply.size(), 538u);
            ASSERT_EQ(device.takeAsymAck(reply), 1);
            EXPECT_EQ(linesStartingWith("server.cfg", "ourRsaPrivateKey"), 1);
        }
        device.newSession();
        socket.send(device.symKeyMsg());
        ASSERT_TRUE(loop.runUntil([&] { return socket.receive(&reply); }));
        ASSERT_EQ(reply.size(), 1032u);
        ASSERT_TRUE(device.takeSymAck(reply)) << round;
        EXPECT_EQ(device.negotiated, round == 0 ? 128u : 256u);
        UpperModule *server = loop.server(0);
        ASSERT_TRUE(loop.runUntil([&] { return server->inData(); }));

        for (size_t length : {0u, 16u, 17u, 100u}) {
            Bytes payload(length);
            for (size_t i = 0; i < length; i++) {
                payload[i] = static_cast<uint8_t>(i + round);
            }
            socket.send(device.dataFrame(payload));
            ASSERT_TRUE(loop.runUntil([&] { return server->received.size() == 1; }));
            EXPECT_EQ(server->received[0], payload);
            server->received.clear();
            ASSERT_EQ(server->send(payload), NETPLUG_SEND_OK);
            ASSERT_TRUE(loop.runUntil([&] { return socket.receive(&reply); }));
            EXPECT_EQ(reply.size(), 28 + (length + 15) / 16 * 16);
            Bytes data;
            ASSERT_TRUE(device.openFrame(reply, &data));
            EXPECT_EQ(data, payload);
        }
    }

    {
        // A device that does not know the password gets result 3.
        ASSERT_TRUE(writeFile("server.cfg", idAndPassword(password)));
        Loop loop;
        ReferenceDevice impostor(kId, "not the password");
        DeviceSocket socket(loop.port);
        socket.send(impostor.asymKeyMsg());
        Bytes reply;
        ASSERT_TRUE(loop.runUntil([&] { return socket.receive(&reply); }));
        EXPECT_EQ(impostor.takeAsymAck(reply), 3);
        EXPECT_EQ(loop.server(0)->info.reason, static_cast<uint32_t>(MTMPLUGDB_OTP_MISMATCH));
    }
}

} // namespace
