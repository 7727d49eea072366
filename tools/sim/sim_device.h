// A simulated managed device, written from the wire formats alone: the
// client side of the encrypting link's key exchange and its data frames on
// OpenSSL's primitives (EVP AES-CBC, HMAC, SHA-1 and BIGNUM arithmetic,
// nothing of the server's link code), the device frames of the NthConn
// link above it, and device-protocol messages through the simulated suite
// server's codec.
//
// Not thread-safe: the owner calls poll() from one thread.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace simpeer {

using Bytes = std::vector<uint8_t>;

// The device's end of the encrypting link: its RSA key pair, the one-time
// password key, and the session keys of the current connection.
class LinkDevice {
public:
    LinkDevice(const Bytes &id, const std::string &password);
    ~LinkDevice();
    LinkDevice(const LinkDevice &) = delete;
    LinkDevice &operator=(const LinkDevice &) = delete;

    // The key length the device proposes (bits; 0 asks for no encryption).
    uint32_t proposal = 128;
    // What the server chose in its key block.
    uint32_t negotiated = 0;

    // First connection: our public key, authenticated with the password.
    Bytes asymKeyMsg() const;
    // The server's answer: 1 when it authenticated us and its key is taken;
    // its result code, or below 0 when the message does not check.
    int takeAsymAck(const Bytes &m);
    // Every connection: our key block, encrypted to the server and signed.
    Bytes symKeyMsg();
    // The server's key block: verified, decrypted, the session keys made.
    bool takeSymAck(const Bytes &m);
    Bytes dataFrame(const Bytes &data);
    // The data of a frame from the server; false when it does not check.
    bool openFrame(Bytes f, Bytes *data);
    // A fresh connection keeps the keys but not the session.
    void newSession();
    // Whether the server's public key is known (a later connection).
    bool knowsServer() const { return serverN_ != nullptr; }

    // The device's password key: 40 hexadecimal digits are the key, 20
    // characters are used as they are, anything else goes through one
    // HMAC-SHA1 keyed with a zero counter and the expansion label.
    static Bytes passwordKey(const std::string &password);

private:
    void generateKeys();
    Bytes power(const Bytes &in, const BIGNUM *exponent, const BIGNUM *modulus) const;
    Bytes encryptText(const Bytes &plain) const;
    Bytes decryptText(const Bytes &ct) const;
    Bytes sign(const Bytes &data) const;
    bool verify(const Bytes &data, const Bytes &sig) const;
    bool readPublicForm(const uint8_t *p, size_t length);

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

// A device's plain socket for tests that run the link by hand: frames of a
// 4-byte length and the message; a send is written whole before it returns.
class DeviceSocket {
public:
    explicit DeviceSocket(int port);
    ~DeviceSocket();
    DeviceSocket(const DeviceSocket &) = delete;
    DeviceSocket &operator=(const DeviceSocket &) = delete;
    void send(const Bytes &message);
    // A whole frame when one has arrived.
    bool receive(Bytes *message);
    bool closed = false;

private:
    int fd_ = -1;
    Bytes in_;
};

// Device frame opcodes of the NthConn link.
enum : uint8_t {
    DEV_OP_CFG = 1,
    DEV_OP_HEARTBEAT = 2,
    DEV_OP_BVP = 4,
    DEV_OP_HEARTBEAT_REPLY = 5,
};

// The device PETs.
enum : uint32_t { DEVICE_PET_PLAIN = 0x81000101, DEVICE_PET_CRYPTO = 0x81000102 };

// The client id of a device (21 bytes) as the key store names it: 42
// upper-case hex digits.
std::string clientIdHex(const Bytes &id);

class SimDevice {
public:
    SimDevice(const Bytes &id, const std::string &password);
    ~SimDevice();
    SimDevice(const SimDevice &) = delete;
    SimDevice &operator=(const SimDevice &) = delete;

    // Opens a new connection with the PET and starts the key exchange: the
    // password exchange while the server's key is unknown, else the stored
    // keys. What the previous connection received is cleared.
    void connect(int port, uint32_t pet = DEVICE_PET_CRYPTO);
    void close();
    // Reads, runs the exchange, answers heartbeats, writes what is queued.
    void poll();

    bool closed() const { return fd_ < 0; }
    bool linkUp() const { return state_ == State::Data; }
    // The current connection used the password.
    bool firstConnection() const { return first_; }
    // The server refused the password exchange with this code (0: not).
    int refusal() const { return refusal_; }
    int fd() const { return fd_; }
    bool pendingOutput() const { return !out_.empty(); }

    // A device frame: the opcode word, then the body.
    void sendFrame(uint8_t opcode, const std::string &body);
    // A data frame of the link carrying exactly these bytes, well formed as
    // a device frame or not.
    void sendPayload(const std::string &payload);
    // A device-protocol message on the broker's session.
    void sendBvp(const std::string &message) { sendFrame(DEV_OP_BVP, message); }
    // The hello of this connection: on a first connection interface 1,
    // version 2, DHCP, address 10.0.0.2/24; later interface 2, version 2.
    std::string hello(const std::string &serial, const std::string &osVersion = "7.2") const;
    // The endian configuration message has arrived on this connection.
    bool configured() const;

    // Frames of this connection as they came (opcode word first), and the
    // device-protocol messages among them with the frame's prefix removed.
    std::vector<std::string> frames;
    std::vector<std::string> bvp;
    // The key-exchange messages this connection sent, as on the wire.
    std::vector<Bytes> keyMessages;
    // Called for each device-protocol message after it is recorded.
    std::function<void(SimDevice &, const std::string &)> onBvp;
    // The device says it is ready as soon as the key exchange ends instead
    // of answering the byte-order message: its first frame crosses the
    // server's on the wire.
    bool readyAtOnce = false;

    LinkDevice link;

private:
    enum class State { Closed, AsymSent, SymSent, Data };
    void sendWire(const Bytes &message);
    void handle(const Bytes &message);

    int fd_ = -1;
    State state_ = State::Closed;
    bool first_ = false;
    bool crypto_ = true;
    int refusal_ = 0;
    std::string out_;
    std::string in_;
};

} // namespace simpeer
