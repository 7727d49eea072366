// The SSH client's byte-level behaviour against a peer written here from
// the wire tables of the SSH transport, connection and authentication
// protocols: packet framing, padding, limits and MACs before and after new
// keys; method agreement; channel windows and chunks; the login answers;
// the connection-info header and identification lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "foundation/base/memory.h"
#include "transports/ssh/ssh_api.h"
#include "transports/ssh/ssh_channel.h"
#include "transports/ssh/ssh_kex.h"
#include "transports/ssh/ssh_session.h"
#include "transports/ssh/ssh_test_util.h"
#include "transports/ssh/ssh_userauth.h"

namespace {

// Network byte order, most significant byte first: 65536 becomes 00 01 00 00.
std::string u32(uint32_t v)
{
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

// The inner cast to uint8_t matters where char is signed: a byte of 0x80 would otherwise widen to
// 0xFFFFFF80 and spoil the higher bytes. The caller makes sure that four bytes exist at the
// position.
uint32_t getU32(const std::string &s, size_t at)
{
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) |
           static_cast<uint8_t>(s[at + 3]);
}

// The wire form of a string: its length in four bytes, then its bytes with no terminator.
// str("none") is eight bytes long.
std::string str(const std::string &s)
{
    return u32(static_cast<uint32_t>(s.size())) + s;
}

// Used for message types, flags and padding lengths. The value is cut to one byte, so 0xFF gives
// the single byte FF.
std::string byte(int b)
{
    return std::string(1, static_cast<char>(b));
}

// The device's end of the connection: frames, encrypts and MACs packets by
// the transport protocol's rules with OpenSSL directly.
struct Peer {
    int fd = -1;
    // The unit that packets are filled up to: 8 while nothing is encrypted, 16 once installKeys
    // has set up AES.
    int bs = 8;
    EVP_CIPHER_CTX *out = nullptr; // device to client
    EVP_CIPHER_CTX *in = nullptr;  // client to device
    // MAC keys, named from the device's side like the contexts above: macOut signs what the device
    // sends, macIn checks what the client sent.
    std::string macOut;
    std::string macIn;
    size_t macLength = 0;
    // These count every packet of their direction, the unencrypted ones too, and installing keys
    // does not restart them. The first MAC after new keys therefore uses the number of packets
    // already exchanged.
    uint32_t seqOut = 0;
    uint32_t seqIn = 0;

    ~Peer() { reset(); }
    // Returns to the state of a new connection: no encryption, 8-byte blocks, both counters at
    // zero. Tests that build a second session on the fixture need this, because a new session
    // counts from zero again. The descriptor is left for SetUp to replace, and the MAC keys are
    // not used while the contexts are null.
    void reset()
    {
        EVP_CIPHER_CTX_free(out);
        EVP_CIPHER_CTX_free(in);
        out = in = nullptr;
        bs = 8;
        macLength = 0;
        seqOut = seqIn = 0;
    }

    // HMAC-SHA1 over the sequence number and the unencrypted packet, cut to macLength: 20 bytes
    // for hmac-sha1, the first 12 for hmac-sha1-96. Being const, it leaves the counters alone, so
    // a MAC can be tried out without using up a number.
    std::string mac(const std::string &key, uint32_t seq, const std::string &packet) const
    {
        const std::string data = u32(seq) + packet;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest, &n);
        return std::string(reinterpret_cast<char *>(digest), macLength);
    }

    // A packet with the given padding (default: the least valid one).
    std::string frame(const std::string &payload, int padding = -1)
    {
        if (padding < 0) {
            // The 5 counts the length field and the padding length byte. With blocks of 8, a
            // payload of 14 gives 19, which is 3 past a block, so 5 bytes of padding. A payload of
            // 10 gives 15 and thus 1, below the minimum of 4, so a whole block is added and it
            // becomes 9.
            padding = bs - static_cast<int>((payload.size() + 5) % static_cast<size_t>(bs));
            if (padding < 4) {
                padding += bs;
            }
        }
        // The length field counts the padding length byte, the payload and the padding, but not
        // itself. A payload of 11 with 8 bytes of padding announces 20 and takes 24 bytes on the
        // wire.
        std::string packet = u32(static_cast<uint32_t>(payload.size() + padding + 1)) +
                             byte(padding) + payload + std::string(padding, '\x5a');
        if (out == nullptr) {
            seqOut++;
            return packet;
        }
        // The MAC covers the plain packet and is appended unencrypted. The counter moves on as
        // part of the same step, so calling frame and not sending the result would put the two
        // ends out of step.
        const std::string tag = mac(macOut, seqOut++, packet);
        std::string cipher(packet.size(), '\0');
        int n = 0;
        EVP_CipherUpdate(out, reinterpret_cast<unsigned char *>(cipher.data()), &n,
                         reinterpret_cast<const unsigned char *>(packet.data()),
                         static_cast<int>(packet.size()));
        return cipher + tag;
    }

    // The assertion ends this function alone; the test that called it goes on with a failure
    // recorded.
    void send(const std::string &bytes) const
    {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Waits at most five seconds for each piece, so a client that sends too little fails the test
    // instead of hanging it. The result is stored only when all n bytes have arrived.
    bool readExact(std::string *into, size_t n) const
    {
        std::string buf(n, '\0');
        size_t have = 0;
        while (have < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) {
                return false;
            }
            const ssize_t r = read(fd, buf.data() + have, n - have);
            if (r <= 0) {
                return false;
            }
            have += static_cast<size_t>(r);
        }
        *into = buf;
        return true;
    }

    // The next packet the client sent: its payload, or "" on failure.
    std::string receive(std::string *whole = nullptr)
    {
        std::string first;
        // Once packets are encrypted, the length can be read only after decrypting the first
        // block, so exactly one block is fetched first. That block is decrypted once and kept,
        // because the context's chaining state has moved past it.
        if (!readExact(&first, static_cast<size_t>(bs))) {
            return "";
        }
        std::string plain = first;
        int n = 0;
        if (in != nullptr) {
            EVP_CipherUpdate(in, reinterpret_cast<unsigned char *>(plain.data()), &n,
                             reinterpret_cast<const unsigned char *>(first.data()), bs);
        }
        const uint32_t length = getU32(plain, 0);
        std::string rest;
        // What is left of the packet, and the MAC when there are keys. For a length of 28 with
        // 16-byte blocks and a 20-byte MAC that is 28 + 4 - 16 + 20 = 36 bytes.
        if (!readExact(&rest, length + 4 - static_cast<size_t>(bs) + (in ? macLength : 0))) {
            return "";
        }
        std::string body = rest.substr(0, length + 4 - static_cast<size_t>(bs));
        // A packet of a single block has no body left here, and its MAC is all that rest holds.
        if (in != nullptr && !body.empty()) {
            std::string dec(body.size(), '\0');
            EVP_CipherUpdate(in, reinterpret_cast<unsigned char *>(dec.data()), &n,
                             reinterpret_cast<const unsigned char *>(body.data()),
                             static_cast<int>(body.size()));
            body = dec;
        }
        plain += body;
        if (in != nullptr) {
            // Checked over the decrypted packet with the number of this packet, before the counter
            // moves. A wrong MAC fails the test but the payload is still returned.
            EXPECT_EQ(mac(macIn, seqIn, plain), rest.substr(rest.size() - macLength));
        }
        seqIn++;
        if (whole != nullptr) {
            *whole = plain;
        }
        const uint8_t padding = static_cast<uint8_t>(plain[4]);
        // The payload starts after the five header bytes, and length counts the padding and the
        // padding length byte besides it. For 20 announced and 8 of padding, 11 bytes are left.
        return plain.substr(5, length - padding - 1);
    }

    // True when 50 milliseconds pass with nothing to read. A closed connection makes poll return
    // at once and so does not count as quiet.
    bool quiet() const
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 50) == 0;
    }
};

// Joins a client session to the Peer through a local socket pair: sv_[0] belongs to the session,
// sv_[1] to the device. Tests call the session's functions directly and look at the bytes on the
// other end; log texts and flow signals are collected through callbacks.
class PacketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        // The fixture is the session's owner, and the callbacks below cast the owner back to it. A
        // test that puts another owner in place must first make sure that the log callback cannot
        // run with it, and must restore the fixture afterwards.
        session_ = sshApiInit(this);
        sshApiConfig(session_, sv_[0]);
        sshApiRegisterSetLogCB(session_, [](void *owner, const char *text, int) {
            static_cast<PacketTest *>(owner)->log_.push_back(text);
        });
        sshApiRegisterSetFlowCB(session_, [](void *owner, uint32_t channel, int on) {
            static_cast<PacketTest *>(owner)->flow_.push_back({channel, on});
        });
        peer_.fd = sv_[1];
        // Each test starts with an empty log, so that logged() finds only what the test itself
        // caused.
        log_.clear();
    }
    // Some tests call this and SetUp in the middle, to give each of their rows a new session and a
    // new socket pair.
    void TearDown() override
    {
        sshApiClean(session_);
        close(sv_[0]);
        close(sv_[1]);
    }

    // New keys on both ends: aes128-cbc with hmac-sha1 (or -96), fixed keys.
    void installKeys(const char *macName = "hmac-sha1")
    {
        const SshApiMethodTables &t = sshapiMethodTables();
        const SshApiCipherMethod *aes =
            sshapi_get_method_by_name("aes128-cbc", 10, t.ciphers, t.cipherCount);
        const SshApiMacMethod *mac =
            sshapi_get_method_by_name(macName, strlen(macName), t.macs, t.macCount);
        // The first key, IV and MAC key of each pair protect client to device, the second ones
        // device to client. Bytes not listed are zero; different first bytes are enough to make a
        // mix-up of the directions visible.
        const unsigned char k1[16] = {1, 2, 3}, k2[16] = {4, 5, 6};
        const unsigned char iv1[16] = {7}, iv2[16] = {8};
        const unsigned char m1[20] = {9}, m2[20] = {10};
        SshApiTransport *tr = session_->transport;
        tr->local.cipher = tr->remote.cipher = aes;
        tr->local.mac = tr->remote.mac = mac;
        // local is what the client sends, so it encrypts with k1 and the peer's in context
        // decrypts with the same key. remote is the mirror image with k2.
        tr->local.cipherCtx = sshapiCipherInit(aes, k1, iv1, true);
        tr->remote.cipherCtx = sshapiCipherInit(aes, k2, iv2, false);
        tr->local.macState = sshapiMacInit(mac, m1);
        tr->remote.macState = sshapiMacInit(mac, m2);
        // No key exchange runs in these tests, so the flag that marks the new keys as in force is
        // set by hand, after the contexts are in place.
        tr->state |= SSHAPI_STATE_NEWKEYS;
        peer_.bs = 16;
        peer_.macLength = static_cast<size_t>(mac->macLength);
        peer_.in = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(peer_.in, EVP_aes_128_cbc(), nullptr, k1, iv1);
        // With padding on, OpenSSL would hold back the last decrypted block, and the peer would
        // see a truncated packet.
        EVP_CIPHER_CTX_set_padding(peer_.in, 0);
        peer_.out = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(peer_.out, EVP_aes_128_cbc(), nullptr, k2, iv2);
        EVP_CIPHER_CTX_set_padding(peer_.out, 0);
        // The explicit length is needed because the keys contain zero bytes, at which a plain C
        // string would end.
        peer_.macIn.assign(reinterpret_cast<const char *>(m1), 20);
        peer_.macOut.assign(reinterpret_cast<const char *>(m2), 20);
    }

    // Feeds the bytes one at a time, running the reader after each; the
    // reader's result at the end.
    int recvByteByByte(SshApiPacket *p, const std::string &bytes)
    {
        // Stops at the first result other than 0, so bytes after a refusal are not sent. With a
        // good packet the result stays 0 and the caller looks at the packet's state.
        int rc = 0;
        for (char c : bytes) {
            peer_.send(std::string(1, c));
            rc = sshapi_packet_recv(session_, p);
            if (rc != 0) {
                return rc;
            }
        }
        return rc;
    }

    // Finds the text anywhere in a line and in the whole log since SetUp, so an earlier message of
    // the same test also counts.
    bool logged(const std::string &text) const
    {
        for (const std::string &l : log_) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Opens channel n of the kind and answers with the confirmation.
    void openChannel(uint32_t n, const char *kind, uint32_t window, uint32_t maxPacket)
    {
        ASSERT_EQ(sshApiSendCmd(session_, n, SSHAPI_CMD_OPEN, kind, strlen(kind)), 0);
        const std::string open = peer_.receive();
        // Whatever the kind, the channel type on the wire is "session", here eight bytes with its
        // NUL counted. The client offers a window and a maximum packet of 65536 each.
        ASSERT_EQ(open, byte(90) + str(std::string("session", 8)) + u32(n) + u32(65536) +
                            u32(65536));
        // The device numbers its end 500 + n. Messages to the device must carry that number and
        // messages from it carry n, so a confusion of the two shows in any comparison. The
        // confirmation is only sent here; the caller has to run rev to have it processed.
        peer_.send(peer_.frame(byte(91) + u32(n) + u32(500 + n) + u32(window) + u32(maxPacket)));
    }

    // In the tests below, 1 means that an event was stored for the owner, 0 that a message was
    // dealt with silently, and -1 that the link failed.
    int rev(uint32_t *channel, int *event, int *status)
    {
        return sshApiConnectionRev(session_, channel, event, status);
    }

public:
    int sv_[2];
    SshApiSession *session_ = nullptr;
    Peer peer_;
    std::vector<std::string> log_;
    std::vector<std::pair<uint32_t, int>> flow_;
};

// The three sizes cover an exact fit, an ordinary gap and the minimum. 11 + 5 = 16 is a whole
// number of blocks, yet padding is required, so 8 are added. 14 + 5 = 19 needs 5. 16 + 5 = 21
// needs 3, which is too few, so it takes 11 and a total of 32.
TEST_F(PacketTest, PaddingBeforeNewKeys)
{
    struct Row {
        size_t payload;
        size_t padding;
        size_t total;
    } rows[] = {{11, 8, 24}, {14, 5, 24}, {16, 11, 32}};
    for (const Row &r : rows) {
        const std::string payload(r.payload, 'p');
        ASSERT_EQ(sshapi_packet_write(session_, reinterpret_cast<const uint8_t *>(payload.data()),
                                      payload.size()),
                  0);
        std::string whole;
        EXPECT_EQ(peer_.receive(&whole), payload);
        EXPECT_EQ(whole.size(), r.total) << r.payload;
        EXPECT_EQ(static_cast<size_t>(whole[4]), r.padding) << r.payload;
    }
}

TEST_F(PacketTest, PayloadLimitAndAlignment)
{
    // A data message may carry the largest packet a channel offers (65,536
    // bytes) after its header; any other message 65,536 payload bytes.
    struct Sized {
        int type;
        size_t payload;
        bool taken;
    } sized[] = {
        {94, 65536 + 9, true},  {94, 65536 + 10, false}, {95, 65536 + 13, true},
        {2, 65536, true},       {2, 65537, false},       {20, 65537, false},
        // Data as long as extended data may be, extended data one byte
        // more, and other channel messages of a data message's size.
        {94, 65536 + 13, false}, {95, 65536 + 14, false}, {93, 65536 + 9, false},
        {97, 65536 + 13, false}, {98, 65537, false},
    };
    // A refusal makes the socket unusable, so each row gets its own session. The header sizes in
    // the rows are 9 for data (type, channel, length) and 13 for extended data, which has a type
    // code as well.
    for (const Sized &z : sized) {
        SCOPED_TRACE(std::to_string(z.type) + " " + std::to_string(z.payload));
        TearDown();
        peer_.reset();
        SetUp();
        SshApiPacket *p = sshapi_packet_get_envelope(session_);
        // The type byte is part of the payload, hence one filler byte less.
        const std::string big = byte(z.type) + std::string(z.payload - 1, 'x');
        peer_.send(peer_.frame(big));
        int rc = 0;
        // A large packet may take several reads. The loop ends on completion or on a refusal, and
        // the bound keeps a reader that makes no progress from looping for ever.
        for (int i = 0; i < 1000 && p->state != SSHAPI_PKT_COMPLETE && rc == 0; i++) {
            rc = sshapi_packet_recv(session_, p);
        }
        if (z.taken) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(p->payloadLength, static_cast<int32_t>(z.payload));
            EXPECT_EQ(p->type, z.type);
        } else {
            // The value 2 marks a packet refused for its form; a wrong MAC gives -1 instead.
            EXPECT_EQ(rc, 2);
            EXPECT_EQ(session_->transport->socketState, -1);
        }
        sshapi_packet_free_packet(session_, p, 1);
    }

    struct Row {
        uint32_t packetLength;
        uint8_t padding;
    } refused[] = {
        {65550 + 9 + 1, 9}, // payload 65,550: more than any message may carry
        {21, 4},            // length + 4 not a multiple of 8
        {12, 200},          // padding beyond the packet
    };
    // Only five bytes are written in each round: the length and the padding length. The refusal
    // must come from these alone, without waiting for a body. The third row is aligned, 12 + 4 =
    // 16, so that just its padding of 200 can be the reason.
    for (const Row &r : refused) {
        int s[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
        SshApiSession *fresh = sshApiInit(nullptr);
        sshApiConfig(fresh, s[0]);
        const std::string head = u32(r.packetLength) + byte(r.padding);
        ASSERT_EQ(write(s[1], head.data(), head.size()), 5);
        SshApiPacket *q = sshapi_packet_get_envelope(fresh);
        EXPECT_EQ(sshapi_packet_recv(fresh, q), 2) << r.packetLength;
        EXPECT_EQ(fresh->transport->socketState, -1);
        // A dead socket gives no more raw bytes.
        uint8_t b[4];
        EXPECT_EQ(sshapi_packet_recv_data(fresh, b, sizeof(b)), 0);
        sshapi_packet_free_packet(fresh, q, 1);
        sshApiClean(fresh);
        close(s[0]);
        close(s[1]);
    }
}

// Delivering single bytes puts a read boundary at every possible place: inside the length, between
// blocks and inside the MAC. The reader has to keep its partial state across calls in both phases.
TEST_F(PacketTest, OneBytePerEventInBothPhases)
{
    SshApiPacket *p = sshapi_packet_get_envelope(session_);
    EXPECT_EQ(recvByteByByte(p, peer_.frame(byte(6) + str("ssh-userauth"))), 0);
    EXPECT_EQ(p->state, SSHAPI_PKT_COMPLETE);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p->data), p->payloadLength),
              byte(6) + str("ssh-userauth"));
    sshapi_packet_free_packet(session_, p, 0);

    // One packet has already come from the device in the clear, so the first encrypted one is
    // number 1 for its MAC. A client that restarted its count with the new keys would fail here.
    installKeys();
    p = sshapi_packet_get_envelope(session_);
    // The payload is 1 + 4 + 4 + 100 = 109 bytes. With the header that makes 114, so 14 bytes of
    // padding fill it to 128, and the MAC brings it to 148 single-byte reads.
    const std::string payload = byte(94) + u32(1) + str(std::string(100, 'd'));
    EXPECT_EQ(recvByteByByte(p, peer_.frame(payload)), 0);
    ASSERT_EQ(p->state, SSHAPI_PKT_COMPLETE);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p->data), p->payloadLength), payload);
    sshapi_packet_free_packet(session_, p, 0);

    // And the other way: the client's packet decrypts and verifies here.
    const std::string req = byte(5) + str("ssh-userauth");
    ASSERT_EQ(sshapi_packet_write(session_, reinterpret_cast<const uint8_t *>(req.data()),
                                  req.size()),
              0);
    EXPECT_EQ(peer_.receive(), req);
}

TEST_F(PacketTest, MisalignedPacketAfterNewKeysIsRefused)
{
    installKeys();
    // 16-byte blocks: a length of 24 (24 + 4 = 28) is not a whole number.
    std::string packet = u32(24) + byte(4) + std::string(11, 'a');
    std::string cipher(16, '\0');
    int n = 0;
    // Encrypted by hand, since frame produces aligned packets whatever the payload. One block is
    // enough, because the length in it already decides the matter.
    EVP_CipherUpdate(peer_.out, reinterpret_cast<unsigned char *>(cipher.data()), &n,
                     reinterpret_cast<const unsigned char *>(packet.data()), 16);
    peer_.send(cipher);
    SshApiPacket *p = sshapi_packet_get_envelope(session_);
    EXPECT_EQ(sshapi_packet_recv(session_, p), 2);
    EXPECT_EQ(session_->transport->socketState, -1);
    sshapi_packet_free_packet(session_, p, 1);
}

TEST_F(PacketTest, MacDifferingAfterZeroByteIsRefused)
{
    for (const char *macName : {"hmac-sha1", "hmac-sha1-96"}) {
        SCOPED_TRACE(macName);
        TearDown();
        peer_.reset();
        SetUp();
        installKeys(macName);
        // Find a payload whose MAC starts with a zero byte, then spoil its
        // last byte: a compare that stops at zero would pass it.
        std::string framed;
        // About one MAC in 256 starts with a zero byte, so 4096 different payloads are ample. As
        // the keys are fixed, the search finds the same payload in every run.
        for (int i = 0; i < 4096; i++) {
            const std::string payload = byte(2) + u32(static_cast<uint32_t>(i));
            // Must be laid out byte for byte as frame will do it with padding 6: 5 + 5 + 6 = 16,
            // one AES block. Otherwise the MAC tested here would not be the one that is sent.
            const std::string packet = u32(static_cast<uint32_t>(payload.size() + 6 + 1)) +
                                       byte(6) + payload + std::string(6, '\x5a');
            if (peer_.mac(peer_.macOut, peer_.seqOut, packet)[0] == '\0') {
                framed = peer_.frame(payload, 6);
                break;
            }
        }
        ASSERT_FALSE(framed.empty());
        // The MAC is the end of the packet, so this flips a bit of its last byte: the 20th, or the
        // 12th for hmac-sha1-96. The second case also shows that the shortened MAC is compared to
        // its end.
        framed[framed.size() - 1] ^= 1;
        peer_.send(framed);
        SshApiPacket *p = sshapi_packet_get_envelope(session_);
        int rc = 0;
        for (int i = 0; i < 10 && rc == 0 && p->state != SSHAPI_PKT_COMPLETE; i++) {
            rc = sshapi_packet_recv(session_, p);
        }
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(logged("packet_recv failed at mac verification"));
        sshapi_packet_free_packet(session_, p, 1);
    }
}

TEST_F(PacketTest, PumpDropsIgnoreAndPassesProtocolMessages)
{
    // Three packets arrive in one write, but each call handles one. The ignore and debug messages
    // are dropped with 0, and the third call returns the message type, 6, leaving the packet to be
    // taken and freed by the caller.
    peer_.send(peer_.frame(byte(2) + str("noise")) + peer_.frame(byte(4) + byte(0) + str("dbg") + str("")) +
               peer_.frame(byte(6) + str("ssh-userauth")));
    EXPECT_EQ(sshApiDataProcess(session_), 0);
    EXPECT_EQ(sshApiDataProcess(session_), 0);
    EXPECT_EQ(sshApiDataProcess(session_), 6);
    sshapi_packet_free_packet(session_, sshapiTakePacket(session_), 0);
    // Nothing more: the pump waits.
    EXPECT_EQ(sshApiDataProcess(session_), 0);

    // A disconnect reaches the callback with its reason code.
    int reason = -1;
    // The disconnect callback gets an int as its owner here. The log callback would take the same
    // pointer for the fixture, so it is removed before anything can be logged.
    session_->owner = &reason;
    sshApiRegisterDisconnectCB(session_, [](void *owner, uint32_t code) {
        *static_cast<int *>(owner) = static_cast<int>(code);
    });
    session_->logCb = nullptr;
    // The message holds the reason code, a description and a language tag; the callback is handed
    // the code 11.
    peer_.send(peer_.frame(byte(1) + u32(11) + str("bye") + str("")));
    EXPECT_EQ(sshApiDataProcess(session_), 0);
    EXPECT_EQ(reason, 11);
    session_->owner = this;
}

// Tells three outcomes apart: a count when bytes came, 0 when there are none yet, and -1 when the
// other end is closed. The first read asks for 16 bytes and must return the one it has.
TEST_F(PacketTest, RawReadCountsOneByteBeforeWouldBlock)
{
    peer_.send("A");
    uint8_t buffer[16];
    EXPECT_EQ(sshapi_packet_recv_data(session_, buffer, sizeof(buffer)), 1);
    EXPECT_EQ(sshapi_packet_recv_data(session_, buffer, sizeof(buffer)), 0);
    close(sv_[1]);
    // Keeps TearDown from closing the same number again, which by then could belong to another
    // descriptor.
    sv_[1] = -1;
    EXPECT_EQ(sshapi_packet_recv_data(session_, buffer, sizeof(buffer)), -1);
    EXPECT_TRUE(logged("Device disconnets ssh session"));
}

TEST_F(PacketTest, UnsentBytesWaitForWriteReady)
{
    // Starts at a value the callback is not expected to give, so the checks for 1 and 0 below show
    // that it really ran.
    int pending = -1;
    session_->owner = &pending;
    sshApiRegisterOutputCB(session_, [](void *owner, int p) { *static_cast<int *>(owner) = p; });
    session_->logCb = nullptr;
    // Fill the socket until the kernel takes no more; nothing blocks and
    // nothing is lost.
    const std::string payload(30000, 'q');
    int packets = 0;
    // Packets are written until the session has to keep bytes itself. Even that last write reports
    // success, since queued bytes count as accepted.
    while (sshApiOutputPending(session_) == 0 && packets < 1000) {
        ASSERT_EQ(sshapi_packet_write(session_,
                                      reinterpret_cast<const uint8_t *>(payload.data()),
                                      payload.size()),
                  0);
        packets++;
    }
    EXPECT_EQ(pending, 1);
    int received = 0;
    while (received < packets) {
        // Reading makes room in the kernel, and the flush then moves queued bytes into it.
        // Comparing each payload shows that the packet split between kernel and queue arrives
        // whole.
        ASSERT_EQ(peer_.receive(), payload);
        received++;
        sshApiFlushOutput(session_);
    }
    // The flush returns 1 once nothing is left to write, and the owner is told with a 0 that it
    // need not wait for write readiness any more.
    EXPECT_EQ(sshApiFlushOutput(session_), 1);
    EXPECT_EQ(pending, 0);
    session_->owner = this;
}

TEST_F(PacketTest, ChannelDataWaitsWhileOutputQueueIsFull)
{
    // A device with a huge window that reads nothing: channel data stays in
    // the owner's buffer instead of piling up in the session.
    openChannel(6, "shell", 0x7FFFFFFF, 32768);
    uint32_t ch = 0;
    int ev = 0;
    int st = 0;
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    const int32_t total = 8 << 20;
    std::vector<uint8_t> buffer(static_cast<size_t>(total) + 9, 'w');
    // The data starts at offset 9, which leaves room in front for the header of a data message:
    // type, channel and length. The call takes the whole 8 MiB although only part of it can go out
    // now.
    EXPECT_EQ(sshApiSendData(session_, 6, buffer.data(), 9, total,
                             static_cast<int32_t>(buffer.size())),
              0);
    // The mark is checked before a packet is built, so the output may pass it by one packet: 32768
    // bytes of data and at most 64 for header, padding and the like.
    EXPECT_LE(sshapiOutputBytes(session_), SSHAPI_OUTPUT_HIGH_WATER + 32768 + 64);
    EXPECT_GT(sshApiChannelQueuedBytes(session_, 6), 0);

    // The device reads; each write-ready flush lets more out.
    std::string pending;
    size_t delivered = 0;
    for (int i = 0; i < 1000000 && delivered < static_cast<size_t>(total); i++) {
        sshApiFlushOutput(session_);
        char chunk[65536];
        const ssize_t n = recv(sv_[1], chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) {
            pending.append(chunk, static_cast<size_t>(n));
        }
        // Nothing is encrypted here, so packets can be cut from the raw stream by their length
        // field. A read may end anywhere, and an incomplete packet stays in pending for the next
        // round.
        while (pending.size() >= 4 && pending.size() >= 4 + getU32(pending, 0)) {
            const uint32_t length = getU32(pending, 0);
            const std::string payload = pending.substr(5, length - 1 - pending[4]);
            EXPECT_EQ(payload[0], 94);
            // In a data message the length of the data is at offset 5, after the type and the
            // channel number.
            delivered += getU32(payload, 5);
            pending.erase(0, 4 + length);
        }
    }
    EXPECT_EQ(delivered, static_cast<size_t>(total));
    EXPECT_EQ(sshApiChannelQueuedBytes(session_, 6), 0);
    ASSERT_FALSE(flow_.empty());
    // A flow value of 1 tells the owner that it may send again. It has to be the last signal once
    // the queue is empty.
    EXPECT_EQ(flow_.back(), (std::pair<uint32_t, int>{6, 1}));
}

// A close that cannot be written (the device reads nothing and the output
// is at its bound) still lets go of the channel's queued data: the owner
// frees that buffer, and once the device reads again nothing is written
// from it (the sanitizer build reports any such read).
TEST_F(PacketTest, CloseThatCannotBeWrittenLetsGoOfQueuedData)
{
    openChannel(6, "shell", 0x7FFFFFFF, 32768);
    uint32_t ch = 0;
    int ev = 0;
    int st = 0;
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    session_->logCb = nullptr;
    const int32_t total = 1 << 20;
    auto *buffer = static_cast<uint8_t *>(bvMalloc(static_cast<size_t>(total) + 9));
    memset(buffer, 'w', static_cast<size_t>(total) + 9);
    EXPECT_EQ(sshApiSendData(session_, 6, buffer, 9, total, total + 9), 0);
    int keepAlives = 0;
    // Keep-alives are not held back at the high-water mark as channel data is, so they can fill
    // the output up to its hard limit. The loop ends when one no longer fits.
    while (keepAlives < 200000 && sshApiSendCmd(session_, 0, SSHAPI_CMD_KEEPALIVE, nullptr, 0) == 0) {
        keepAlives++;
    }
    ASSERT_GT(sshapiOutputBytes(session_), SSHAPI_OUTPUT_LIMIT - 64);
    // The result -2 tells a close that could not be written from a command that is refused, which
    // gives -1 elsewhere in these tests. The queue must be empty all the same.
    EXPECT_EQ(sshApiSendCmd(session_, 6, SSHAPI_CMD_CLOSE, nullptr, 0), -2);
    EXPECT_EQ(sshApiChannelQueuedBytes(session_, 6), 0);
    // Freed before the device reads again, on purpose: a reference left in the channel would be
    // used by the flushes below.
    bvFree(buffer);
    std::string pending;
    // Empties the socket and flushes in turn until the session has nothing left to write. The
    // contents do not matter here, so they are thrown away.
    for (int i = 0; i < 1000000 && sshApiFlushOutput(session_) == 0; i++) {
        char chunk[65536];
        while (recv(sv_[1], chunk, sizeof(chunk), MSG_DONTWAIT) > 0) {
        }
    }
    EXPECT_EQ(sshApiFlushOutput(session_), 1);
    EXPECT_EQ(sshApiSendChannelData(session_), 1);
}

TEST_F(PacketTest, ConnectionInfoHeaderPhases)
{
    const std::string header = "MSG-ID: 1\r\nMSG-VER: 1\r\nDEVICE-ID: ABCDEF\r\nHOST-KEY: none\r\n\r\n";
    ASSERT_GE(header.size(), 57u);
    const std::string line = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u10";
    struct Row {
        std::string sent;
        int phase;
        const char *stored; // after the header step
    } rows[] = {
        {header, SSHAPI_CONNINFO_NOTHING_FOLLOWS, nullptr},
        {header + line + "\r\n", SSHAPI_CONNINFO_WHOLE_BANNER, "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u10"},
        {header + line.substr(0, 10), SSHAPI_CONNINFO_PARTIAL_BANNER, nullptr},
    };
    // Each row has its own session and socket pair, since a session goes through the header and
    // identification steps once.
    for (const Row &r : rows) {
        SshApiSession *s = sshApiInit(nullptr);
        int p[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
        sshApiConfig(s, p[0]);
        // The header arrives in two pieces: the first is too short to judge.
        ASSERT_EQ(write(p[1], r.sent.data(), 30), 30);
        uint8_t buffer[1024];
        size_t length = 0;
        int phase = -1;
        // With 30 bytes the header is incomplete, so the step returns 0 and keeps its place in
        // buffer and length. The second call continues from there with the same variables.
        EXPECT_EQ(sshApiDevConnInfo(s, buffer, &length, sizeof(buffer), &phase), 0);
        ASSERT_EQ(write(p[1], r.sent.data() + 30, r.sent.size() - 30),
                  static_cast<ssize_t>(r.sent.size() - 30));
        EXPECT_EQ(sshApiDevConnInfo(s, buffer, &length, sizeof(buffer), &phase), 1);
        EXPECT_EQ(phase, r.phase);
        // The reported length is that of the header alone, even when identification bytes came in
        // the same read. In the first row the header is everything that was sent, so both
        // expressions have the same value.
        EXPECT_EQ(length, r.phase == SSHAPI_CONNINFO_NOTHING_FOLLOWS ? r.sent.size() : header.size());
        if (r.stored != nullptr) {
            EXPECT_STREQ(sshApiRemoteBanner(s), r.stored);
        }
        if (r.phase != SSHAPI_CONNINFO_WHOLE_BANNER) {
            // The rest of the line, in pieces, completes it with no byte lost
            // or doubled; the CR before the LF is not part of the line.
            const size_t had = r.phase == SSHAPI_CONNINFO_PARTIAL_BANNER ? 10 : 0;
            const std::string rest = line.substr(had) + "\r\n";
            EXPECT_EQ(sshApiBannerReceive(s), 0);
            ASSERT_EQ(write(p[1], rest.data(), 7), 7);
            EXPECT_EQ(sshApiBannerReceive(s), 0);
            ASSERT_EQ(write(p[1], rest.data() + 7, rest.size() - 7),
                      static_cast<ssize_t>(rest.size() - 7));
            EXPECT_EQ(sshApiBannerReceive(s), 1);
            EXPECT_EQ(std::string(sshApiRemoteBanner(s)), line);
            // The line is complete, so a further call is an error and not a wait for more.
            EXPECT_EQ(sshApiBannerReceive(s), -1);
        }
        sshApiClean(s);
        close(p[0]);
        close(p[1]);
    }
}

TEST_F(PacketTest, OverlongIdentificationLinesFail)
{
    // 53 characters and the two line ends make 57 bytes, the header size that the previous test
    // also requires as a minimum. The 68 characters that follow have no line end, which is what
    // makes the banner too long.
    const std::string header(53, 'h');
    peer_.send(header + "\r\n\r\n" + "SSH-2.0-" + std::string(60, 'x'));
    uint8_t buffer[1024];
    size_t length = 0;
    int phase = -1;
    EXPECT_EQ(sshApiDevConnInfo(session_, buffer, &length, sizeof(buffer), &phase), -1);
    EXPECT_TRUE(logged("Cann't handle device banner, too long"));

    SshApiSession *s = sshApiInit(this);
    sshApiRegisterSetLogCB(s, [](void *owner, const char *text, int) {
        static_cast<PacketTest *>(owner)->log_.push_back(text);
    });
    int p[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
    sshApiConfig(s, p[0]);
    // Here the line comes without a header, 78 characters and no line end, so the separate banner
    // step has to detect the excess itself.
    const std::string line = "SSH-2.0-" + std::string(70, 'y');
    ASSERT_EQ(write(p[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(sshApiBannerReceive(s), -1);
    EXPECT_TRUE(logged("Failed to receive banner."));
    sshApiClean(s);
    close(p[0]);
    close(p[1]);
}

TEST_F(PacketTest, DeviceCheckPrimitives)
{
    const std::string key = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 device";
    // Has the right length and form but belongs to no key used here, so a check of the format
    // alone would let it through.
    const std::string hmac = "f2c8d2f5b6a0e2e58c3a1be63c1e3a58a8b6d5a1";
    // The reference value comes from OpenSSL's HMAC directly.
    unsigned char digest[20];
    unsigned int n = 0;
    // The one-time password is the HMAC key and the text of the host key is the message. The
    // comparison is with lower-case digits, exactly 40 of them: the upper-case form and the first
    // 39 digits are refused.
    HMAC(EVP_sha1(), "otp", 3, reinterpret_cast<const unsigned char *>(key.data()), key.size(),
         digest, &n);
    std::string lower;
    char two[3];
    for (unsigned i = 0; i < n; i++) {
        snprintf(two, sizeof(two), "%02x", digest[i]);
        lower += two;
    }
    std::string upper = lower;
    for (char &c : upper) {
        c = static_cast<char>(toupper(c));
    }
    EXPECT_EQ(sshApiOtpVerification(session_, "otp", key.c_str(), lower.c_str()), 0);
    EXPECT_EQ(sshApiOtpVerification(session_, "otp", key.c_str(), upper.c_str()), -1);
    EXPECT_EQ(sshApiOtpVerification(session_, "otq", key.c_str(), lower.c_str()), -1);
    EXPECT_EQ(sshApiOtpVerification(session_, "otp", key.c_str(), hmac.c_str()), -1);
    EXPECT_EQ(sshApiOtpVerification(session_, "otp", key.c_str(), lower.substr(0, 39).c_str()), -1);
    // An empty one-time password never passes, not even with the HMAC that
    // an empty key gives.
    HMAC(EVP_sha1(), "", 0, reinterpret_cast<const unsigned char *>(key.data()), key.size(),
         digest, &n);
    std::string emptyKeyed;
    for (unsigned i = 0; i < n; i++) {
        snprintf(two, sizeof(two), "%02x", digest[i]);
        emptyKeyed += two;
    }
    EXPECT_EQ(sshApiOtpVerification(session_, "", key.c_str(), emptyKeyed.c_str()), -1);
    EXPECT_TRUE(logged("Empty one-time password, HMAC not accepted"));

    // The type and the encoded key must match as whole fields, while the comment after them is
    // ignored. The two prefix rows run in both directions, so a comparison over the shorter length
    // would be caught either way. A type without key data is no match even with itself.
    struct KeyRow {
        const char *stored;
        const char *announced;
        bool same;
    } keys[] = {
        {"ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 a", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 b", true},
        {"ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB", false},
        {"ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7", false},
        {"ssh-rsa AAAA", "ssh-dss AAAA", false},
        {"ssh-rsa", "ssh-rsa", false},
    };
    for (const KeyRow &k : keys) {
        EXPECT_EQ(sshApiHostKeyVerification(session_, k.stored, k.announced) == 0, k.same)
            << k.stored << " / " << k.announced;
    }

    // Leading blanks are skipped and the type selects the method. The result is a list ended by
    // null with this single entry, which the key exchange then offers.
    EXPECT_EQ(sshApiHostKeyInit(session_, "  ssh-dss AAAAB3NzaC1kc3MAAACBAP"), 0);
    ASSERT_NE(sshapi_hostkey_methods(session_)[0], nullptr);
    EXPECT_STREQ(sshapi_hostkey_methods(session_)[0]->name, "ssh-dss");
    EXPECT_EQ(sshapi_hostkey_methods(session_)[1], nullptr);
    EXPECT_EQ(sshApiHostKeyInit(session_, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5"), -1);
    // An unknown type clears the list; the ssh-dss entry of the call before must not remain in
    // use.
    EXPECT_EQ(sshapi_hostkey_methods(session_)[0], nullptr);
}

// The device's KEXINIT with the given lists.
std::string kexinit(const std::vector<std::string> &lists)
{
    // Message type, 16-byte cookie, the lists in the given order, then a flag byte and a reserved
    // number. The last two are the five bytes that the agreement test cuts off for its short row.
    std::string p = byte(20) + std::string(16, 'c');
    for (const std::string &l : lists) {
        p += str(l);
    }
    return p + byte(0) + u32(0);
}

// Each row is a device's offer in wire order: key exchange, host key, then cipher, MAC,
// compression and language, each of these four for both directions. The client has to pick a
// common entry for each or refuse the whole offer.
TEST_F(PacketTest, MethodAgreement)
{
    const std::string all = "diffie-hellman-group1-sha1,diffie-hellman-group14-sha1";
    struct Row {
        std::vector<std::string> lists;
        int result;
        const char *kex;
        const char *cipher;
        const char *comp;
    } rows[] = {
        // The client's order wins.
        {{all, "ssh-rsa", "3des-cbc,aes128-cbc", "aes128-cbc", "hmac-sha1", "hmac-sha1",
          "none", "none", "", ""},
         0, "diffie-hellman-group14-sha1", "aes128-cbc", "none"},
        {{"diffie-hellman-group-exchange-sha1", "ssh-dss,ssh-rsa", "3des-cbc", "3des-cbc",
          "hmac-sha1-96", "hmac-sha1", "zlib", "zlib", "", ""},
         0, "diffie-hellman-group-exchange-sha1", "3des-cbc", "zlib"},
        // Whole entries only: a longer name does not match a shorter one.
        {{"diffie-hellman-group14-sha1x", "ssh-rsa", "aes128-cbc", "aes128-cbc", "hmac-sha1",
          "hmac-sha1", "none", "none", "", ""},
         -1, nullptr, nullptr, nullptr},
        // The one host key offered is missing.
        {{all, "ssh-dss", "aes128-cbc", "aes128-cbc", "hmac-sha1", "hmac-sha1", "none", "none",
          "", ""},
         -1, nullptr, nullptr, nullptr},
        {{all, "ssh-rsa", "aes128-ctr", "aes128-cbc", "hmac-sha1", "hmac-sha1", "none", "none",
          "", ""},
         -1, nullptr, nullptr, nullptr},
        {{all, "ssh-rsa", "aes128-cbc", "aes128-cbc", "HMAC-SHA1", "hmac-sha1", "none", "none",
          "", ""},
         -1, nullptr, nullptr, nullptr},
        // Short: a list is cut off.
        {{all, "ssh-rsa"}, -1, nullptr, nullptr, nullptr},
    };
    ASSERT_EQ(sshApiHostKeyInit(session_, "ssh-rsa"), 0);
    for (const Row &r : rows) {
        const std::string payload = kexinit(r.lists);
        // For the row with two lists, the five closing bytes are left out as well, so the payload
        // ends right after the second list.
        const int rc = sshapi_kex_agree_methods(
            session_, reinterpret_cast<const uint8_t *>(payload.data()),
            r.lists.size() == 10 ? payload.size() : payload.size() - 5);
        EXPECT_EQ(rc, r.result) << r.lists[0];
        if (rc == 0) {
            EXPECT_STREQ(session_->kexMethod->name, r.kex);
            // The chosen methods are stored as pending. They are not yet those in use, because
            // packets keep their old protection until the new keys take effect.
            EXPECT_STREQ(session_->transport->pendingLocal.cipher->name, r.cipher);
            EXPECT_STREQ(session_->transport->pendingLocal.comp->name, r.comp);
        }
    }

    // Our KEXINIT is the list lengths plus 62 bytes, in table order.
    ASSERT_EQ(sshApiKexInitSend(session_, 0), 0);
    const std::string sent = peer_.receive();
    // The session must keep the exact bytes it sent, as the exchange hash is computed over both
    // sides' KEXINIT payloads.
    ASSERT_EQ(sent, std::string(reinterpret_cast<char *>(session_->transport->local.kexinit),
                                session_->transport->local.kexinitLength));
    // The lists begin after the type byte and the 16-byte cookie.
    size_t at = 17;
    size_t lists = 0;
    std::vector<std::string> names;
    for (int i = 0; i < 10; i++) {
        const uint32_t n = getU32(sent, at);
        names.push_back(sent.substr(at + 4, n));
        lists += n;
        at += 4 + n;
    }
    // 1 for the type, 16 for the cookie, ten length fields of 4, 1 for the flag and 4 reserved
    // make 62.
    EXPECT_EQ(sent.size(), lists + 62);
    EXPECT_EQ(names[0], "diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1,"
                        "diffie-hellman-group1-sha1");
    EXPECT_EQ(names[1], "ssh-rsa");
    // rfind with position 0 tests for a prefix. The rest of the list is left open, since it
    // depends on which ciphers OpenSSL could supply.
    EXPECT_EQ(names[2].rfind("aes256-cbc,rijndael-cbc@lysator.liu.se,aes192-cbc,aes128-cbc", 0), 0u);
    EXPECT_EQ(names[4].rfind("hmac-sha1,hmac-sha1-96", 0), 0u);
    EXPECT_EQ(names[6], "none,zlib");
    EXPECT_EQ(names[8], "");
}

TEST_F(PacketTest, GroupPrimesArePublishedGroups)
{
    // OpenSSL's own constants serve as the reference; a single wrong digit in the client's tables
    // would make the exchange fail or weaken the group.
    BIGNUM *p14 = BN_get_rfc3526_prime_2048(nullptr);
    BIGNUM *p1 = BN_get_rfc2409_prime_1024(nullptr);
    unsigned char b14[256];
    unsigned char b1[128];
    BN_bn2binpad(p14, b14, 256);
    BN_bn2binpad(p1, b1, 128);
    EXPECT_EQ(memcmp(b14, sshapiGroup14Prime, 256), 0);
    EXPECT_EQ(memcmp(b1, sshapiGroup1Prime, 128), 0);
    BN_free(p14);
    BN_free(p1);

    // The client's e: top bit set gives a leading zero; the exponent has
    // exactly the group order's bits.
    ASSERT_EQ(sshApiHostKeyInit(session_, "ssh-rsa"), 0);
    const std::string device = kexinit({"diffie-hellman-group14-sha1", "ssh-rsa", "aes128-cbc",
                                        "aes128-cbc", "hmac-sha1", "hmac-sha1", "none", "none",
                                        "", ""});
    ASSERT_EQ(sshapi_kex_agree_methods(session_, reinterpret_cast<const uint8_t *>(device.data()),
                                       device.size()),
              0);
    // Phase 1 means that the client's public value has gone out. With a negotiated group it is 2
    // instead, as the next test shows, because the group has to be asked for first.
    int phase = 0;
    ASSERT_EQ(sshApiKexExchangeSend(session_, &phase), 0);
    EXPECT_EQ(phase, 1);
    const std::string init = peer_.receive();
    ASSERT_GE(init.size(), 6u);
    EXPECT_EQ(init[0], 30);
    const uint32_t n = getU32(init, 1);
    EXPECT_EQ(init.size(), 5 + n);
    // The number starts at offset 5, after the type and the length. A leading zero is right only
    // if the next byte has its top bit set, giving up to 257 bytes; otherwise the first byte must
    // be non-zero with a clear top bit.
    if ((static_cast<uint8_t>(init[6]) & 0x80) != 0 && init[5] == 0) {
        SUCCEED();
    } else {
        EXPECT_EQ(static_cast<uint8_t>(init[5]) & 0x80, 0);
        EXPECT_NE(init[5], 0);
    }
    EXPECT_EQ(BN_num_bits(session_->kexState->x), 256);
    EXPECT_TRUE(BN_is_odd(session_->kexState->x));
}

TEST_F(PacketTest, GroupExchangeRefusesBadGroups)
{
    ASSERT_EQ(sshApiHostKeyInit(session_, "ssh-rsa"), 0);
    const std::string device = kexinit({"diffie-hellman-group-exchange-sha1", "ssh-rsa",
                                        "aes128-cbc", "aes128-cbc", "hmac-sha1", "hmac-sha1",
                                        "none", "none", "", ""});
    ASSERT_EQ(sshapi_kex_agree_methods(session_, reinterpret_cast<const uint8_t *>(device.data()),
                                       device.size()),
              0);
    int phase = 0;
    ASSERT_EQ(sshApiKexExchangeSend(session_, &phase), 0);
    EXPECT_EQ(phase, 2);
    // The group request names 1024 bits as the minimum, 1536 as the preferred size and 2048 as the
    // maximum.
    EXPECT_EQ(peer_.receive(), byte(34) + u32(1024) + u32(1536) + u32(2048));

    // Numbers are signed on the wire, so one with its top bit set needs a zero byte in front:
    // 0xFFFFFFFB becomes 00 FF FF FF FB with a length of 5.
    auto mpint = [](const BIGNUM *bn) {
        std::string b(static_cast<size_t>(BN_num_bytes(bn)), '\0');
        BN_bn2bin(bn, reinterpret_cast<unsigned char *>(b.data()));
        if (!b.empty() && (static_cast<uint8_t>(b[0]) & 0x80) != 0) {
            b.insert(b.begin(), '\0');
        }
        return str(b);
    };
    BIGNUM *p14 = BN_get_rfc3526_prime_2048(nullptr);
    BIGNUM *small = BN_new();
    BN_set_word(small, 0xFFFFFFFBu);
    BIGNUM *two = BN_new();
    BN_set_word(two, 2);
    BIGNUM *one = BN_new();
    BN_set_word(one, 1);
    struct Row {
        std::string payload;
        int result;
    } rows[] = {
        {byte(31) + mpint(small) + mpint(two), -1},
        {byte(31) + mpint(p14) + mpint(one), -1},
        {byte(31) + mpint(p14), -1},
        {byte(31) + mpint(p14) + mpint(two), 0},
    };
    // The refused rows cover a 32-bit prime, a generator of 1 and a missing generator. The good
    // group comes last on the same session, which shows that the refusals left nothing behind that
    // would spoil it.
    for (const Row &r : rows) {
        EXPECT_EQ(sshapi_kex_method_diffie_hellman_group_exchange_sha1_key_exchange_recv(
                      session_, &session_->kexState,
                      reinterpret_cast<const uint8_t *>(r.payload.data()), r.payload.size()),
                  r.result);
    }
    // The exponent's bits are the byte length of p's encoding (257).
    EXPECT_EQ(session_->kexState->groupOrder, 257);
    BN_free(p14);
    BN_free(small);
    BN_free(two);
    BN_free(one);
}

TEST_F(PacketTest, ChannelDataChunksFollowWindowAndPacketSize)
{
    // The window allows two packets of the maximum size. Of the 100000 bytes 65536 can go out and
    // 34464 have to wait.
    openChannel(5, "shell", 65536, 32768);
    uint32_t ch = 0;
    int ev = 0;
    int st = 0;
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    EXPECT_EQ(ch, 5u);
    EXPECT_EQ(ev, SSHAPI_EVENT_OPEN_RESULT);
    EXPECT_EQ(st, 1);

    std::vector<uint8_t> buffer(9 + 100000, 'z');
    EXPECT_EQ(sshApiSendData(session_, 5, buffer.data(), 9, 100000,
                             static_cast<int32_t>(buffer.size())),
              0);
    std::vector<uint32_t> chunks;
    for (int i = 0; i < 2; i++) {
        const std::string p = peer_.receive();
        ASSERT_EQ(p[0], 94);
        // Messages carry the device's number of the channel, 500 + 5, not the client's own.
        EXPECT_EQ(getU32(p, 1), 505u);
        chunks.push_back(getU32(p, 5));
        EXPECT_EQ(p.size(), 9 + getU32(p, 5));
    }
    EXPECT_EQ(chunks, (std::vector<uint32_t>{32768, 32768}));
    EXPECT_TRUE(peer_.quiet());
    EXPECT_EQ(sshApiChannelQueuedBytes(session_, 5), 100000 - 65536);

    // The device adds 40000, more than the rest of the data. Handling the message sends the
    // waiting bytes at once, without another call by the owner: 32768 and then 1696.
    peer_.send(peer_.frame(byte(93) + u32(5) + u32(40000)));
    EXPECT_EQ(rev(&ch, &ev, &st), 0);
    // 34,464 more go out, again in packets of at most 32,768.
    EXPECT_EQ(getU32(peer_.receive(), 5), 32768u);
    EXPECT_EQ(getU32(peer_.receive(), 5), 34464u - 32768u);
    EXPECT_TRUE(peer_.quiet());
    EXPECT_EQ(sshApiChannelQueuedBytes(session_, 5), 0);
    ASSERT_FALSE(flow_.empty());
    EXPECT_EQ(flow_.back(), (std::pair<uint32_t, int>{5, 1}));
}

// Credit is saved up and sent when it reaches 1024, so small reads do not cost a message each.
// 1023 sends nothing, and the one byte more sends the whole 1024.
TEST_F(PacketTest, WindowCreditIsBatched)
{
    openChannel(2, "shell", 1000, 1000);
    uint32_t ch = 0;
    int ev = 0;
    int st = 0;
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    EXPECT_EQ(sshApiAdjustChannelWindow(session_, 2, 1023), 0);
    EXPECT_TRUE(peer_.quiet());
    EXPECT_EQ(sshApiAdjustChannelWindow(session_, 2, 1), 0);
    EXPECT_EQ(peer_.receive(), byte(93) + u32(502) + u32(1024));
    EXPECT_EQ(sshApiAdjustChannelWindow(session_, 9, 1), -1);
    // A channel the device has not confirmed has no number of the device's
    // to adjust (0 would name another channel), and its window is whole:
    // no credit goes out for it, then or once it is confirmed.
    ASSERT_EQ(sshApiSendCmd(session_, 9, SSHAPI_CMD_OPEN, "shell", 5), 0);
    ASSERT_EQ(peer_.receive()[0], static_cast<char>(90));
    EXPECT_EQ(sshApiAdjustChannelWindow(session_, 9, 60000), 0);
    EXPECT_TRUE(peer_.quiet());
    peer_.send(peer_.frame(byte(91) + u32(9) + u32(509) + u32(1000) + u32(1000)));
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    // The 60000 given before the confirmation must be gone. Had they been kept, these 1023 would
    // take the credit past 1024 and a message would go out.
    EXPECT_EQ(sshApiAdjustChannelWindow(session_, 9, 1023), 0);
    EXPECT_TRUE(peer_.quiet());
}

TEST_F(PacketTest, OpenConfirmationWithoutWindowUsesMaximumPacket)
{
    openChannel(4, "shell", 0, 32768);
    // A shell channel confirmed with a window of 0 is treated as if the window were the maximum
    // packet. A netconf channel behaves differently: it stays closed for data until the device
    // opens the window, as NetconfOpenReportsOnSubsystemAnswer shows.
    uint32_t ch = 0;
    int ev = 0;
    int st = 0;
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    EXPECT_EQ(sshapi_channel_locate(session_, 4)->state->sendWindow, 32768u);
}

// A device announcing a maximum packet of 0 gets no empty data packets: the
// data waits in the channel's queue, and the writer returns.
TEST_F(PacketTest, ZeroMaximumPacketSendsNothing)
{
    openChannel(6, "shell", 65536, 0);
    uint32_t ch = 0;
    int ev = 0;
    int st = 0;
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    std::vector<uint8_t> buffer(9 + 100, 'z');
    // The data is accepted and stays queued. Cutting it into pieces of at most 0 bytes would make
    // no progress, which is the loop this test rules out.
    EXPECT_EQ(sshApiSendData(session_, 6, buffer.data(), 9, 100, static_cast<int32_t>(buffer.size())),
              0);
    EXPECT_TRUE(peer_.quiet());
    EXPECT_EQ(sshApiChannelQueuedBytes(session_, 6), 100);
    EXPECT_TRUE(logged("maximum packet"));
}

// A device that closes a channel instead of answering its open or its
// subsystem request: the owner, who waits for the open's result, gets it
// (a refusal), and a channel the device confirmed gets our close.
TEST_F(PacketTest, CloseBeforeTheOpenIsAnsweredIsItsRefusal)
{
    uint32_t ch = 0;
    int ev = 0;
    int st = 0;
    // The first case: the device confirms the channel, so the client asks for the subsystem, and
    // the close arrives in place of the answer. The device's number is known, hence the close to
    // 501.
    openChannel(1, "netconf", 0, 32768);
    EXPECT_EQ(rev(&ch, &ev, &st), 0);
    EXPECT_EQ(peer_.receive()[0], static_cast<char>(98));
    peer_.send(peer_.frame(byte(97) + u32(1)));
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    EXPECT_EQ(ch, 1u);
    EXPECT_EQ(ev, SSHAPI_EVENT_OPEN_RESULT);
    EXPECT_EQ(st, 2);
    EXPECT_EQ(peer_.receive(), byte(97) + u32(501));
    EXPECT_EQ(sshapi_channel_locate(session_, 1), nullptr);

    // The second case: the close comes even before the confirmation. There is no device number to
    // address a close to, so nothing may be sent.
    ASSERT_EQ(sshApiSendCmd(session_, 2, SSHAPI_CMD_OPEN, "netconf", 7), 0);
    EXPECT_EQ(peer_.receive()[0], static_cast<char>(90));
    peer_.send(peer_.frame(byte(97) + u32(2)));
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    EXPECT_EQ(ch, 2u);
    EXPECT_EQ(ev, SSHAPI_EVENT_OPEN_RESULT);
    EXPECT_EQ(st, 2);
    EXPECT_TRUE(peer_.quiet());
    EXPECT_EQ(sshapi_channel_locate(session_, 2), nullptr);
}

TEST_F(PacketTest, NetconfOpenReportsOnSubsystemAnswer)
{
    // 99 is the device's success answer, 100 its failure. Status 1 reports an open channel and 2 a
    // refused one.
    for (int answer : {99, 100}) {
        const uint32_t n = answer == 99 ? 1 : 2;
        openChannel(n, "netconf", 0, 32768);
        uint32_t ch = 0;
        int ev = 0;
        int st = 0;
        // The confirmation only leads to the subsystem request.
        EXPECT_EQ(rev(&ch, &ev, &st), 0);
        // The subsystem request asks for an answer, with FF as the true value. The open's result
        // is held back until that answer comes.
        EXPECT_EQ(peer_.receive(), byte(98) + u32(500 + n) + str("subsystem") + byte(0xFF) +
                                       str("netconf"));
        peer_.send(peer_.frame(byte(answer) + u32(n)));
        ASSERT_EQ(rev(&ch, &ev, &st), 1);
        EXPECT_EQ(ch, n);
        EXPECT_EQ(ev, SSHAPI_EVENT_OPEN_RESULT);
        EXPECT_EQ(st, answer == 99 ? 1 : 2);
        if (answer == 100) {
            // The device keeps the channel it confirmed until our close,
            // and the number is held until it answers.
            EXPECT_EQ(peer_.receive(), byte(97) + u32(500 + n));
            // Opening the number again now could mix up the device's late close with the new
            // channel, so it is refused until that close has arrived.
            EXPECT_EQ(sshApiSendCmd(session_, n, SSHAPI_CMD_OPEN, "netconf", 7), -1);
            peer_.send(peer_.frame(byte(97) + u32(n)));
            EXPECT_EQ(rev(&ch, &ev, &st), 0);
        }
        EXPECT_EQ(sshapi_channel_locate(session_, n) != nullptr, answer == 99);
    }
    // The device's own window: nothing goes out until it opens one.
    std::vector<uint8_t> buffer(9 + 10, 'n');
    EXPECT_EQ(sshApiSendData(session_, 1, buffer.data(), 9, 10, 19), 0);
    EXPECT_TRUE(peer_.quiet());
    // The window of 4 lets four of the ten bytes out.
    peer_.send(peer_.frame(byte(93) + u32(1) + u32(4)));
    uint32_t ch = 0;
    int ev = 0;
    int st = 0;
    EXPECT_EQ(rev(&ch, &ev, &st), 0);
    const std::string p = peer_.receive();
    EXPECT_EQ(p.substr(9), "nnnn");
    // Six bytes are still queued, so the owner's last signal is 0: do not send more yet.
    EXPECT_EQ(flow_.back(), (std::pair<uint32_t, int>{1, 0}));
}

TEST_F(PacketTest, IncomingDataKeepsWindowAndIsReadOnce)
{
    openChannel(3, "shell", 65536, 32768);
    uint32_t ch = 0;
    int ev = 0;
    int st = 0;
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    SshApiChannel *c = sshapi_channel_locate(session_, 3);
    ASSERT_NE(c, nullptr);

    peer_.send(peer_.frame(byte(94) + u32(3) + str("0123456789")));
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    EXPECT_EQ(ev, SSHAPI_EVENT_DATA);
    uint8_t out[16];
    // The first read ends inside the message. The second asks for ten bytes, gets the remaining
    // four and does not wait for more.
    EXPECT_EQ(sshapi_channel_read(c, 0, out, 6), 6);
    EXPECT_EQ(sshapi_channel_read(c, 0, out + 6, 10), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 10), "0123456789");
    EXPECT_EQ(sshapi_channel_read(c, 0, out, 10), 0);

    // A length field beyond the payload is refused; one within is honoured.
    peer_.send(peer_.frame(byte(94) + u32(3) + u32(50) + "short"));
    EXPECT_EQ(rev(&ch, &ev, &st), 0);
    peer_.send(peer_.frame(byte(94) + u32(3)));
    EXPECT_EQ(rev(&ch, &ev, &st), 0);

    // More than the window is cut to the window; a full window drops data.
    c->state->recvWindow = 4;
    peer_.send(peer_.frame(byte(94) + u32(3) + str("abcdefgh")));
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    uint8_t *buf = nullptr;
    int32_t start = 0;
    int32_t end = 0;
    int32_t size = 0;
    // The buffer passes to the caller: the data lies from start to end, and size is the whole
    // allocation. It has to be either given back to the channel or freed with bvFree, and the test
    // does one after the other.
    ASSERT_EQ(sshApiGetDataFromChannel(session_, 3, &buf, &start, &end, &size), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + start, end - start), "abcd");
    EXPECT_EQ(c->state->recvWindow, 0u);
    // Given back, the same bytes come out again.
    EXPECT_EQ(sshApiSendDataBackToChannel(session_, 3, buf, start, end, size), 0);
    ASSERT_EQ(sshApiGetDataFromChannel(session_, 3, &buf, &start, &end, &size), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + start, end - start), "abcd");
    bvFree(buf);
    peer_.send(peer_.frame(byte(94) + u32(3) + str("ijkl")));
    // The message is still reported as an event, but the window is 0, so nothing is stored and the
    // next request for data comes back empty.
    EXPECT_EQ(rev(&ch, &ev, &st), 1);
    EXPECT_EQ(sshApiGetDataFromChannel(session_, 3, &buf, &start, &end, &size), 0);
    EXPECT_TRUE(logged("The current receive window is full, data ignored"));

    // Messages for channels that are not ours never end the connection.
    peer_.send(peer_.frame(byte(94) + u32(77) + str("x")) + peer_.frame(byte(97) + u32(77)));
    EXPECT_EQ(rev(&ch, &ev, &st), 0);
    EXPECT_EQ(rev(&ch, &ev, &st), 0);
    EXPECT_TRUE(logged("Couldn't find channel object for channel 77, data message is dropped"));

    // The device closes the channel; with nothing waiting, our close
    // answers it at once.
    peer_.send(peer_.frame(byte(97) + u32(3)));
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    EXPECT_EQ(ev, SSHAPI_EVENT_CLOSED);
    EXPECT_EQ(st, 2);
    EXPECT_EQ(sshapi_channel_locate(session_, 3), nullptr);
    EXPECT_EQ(peer_.receive(), byte(97) + u32(503));
}

// A device that closes a channel while its data waits, then goes on as a
// hostile one would: the record keeps exactly the data received before the
// close, nothing else lands on it or goes out for it, its number stays
// taken until the owner lets it go, and only then opens again.
TEST_F(PacketTest, ChannelClosedByTheDeviceKeepsItsDataAndNothingElse)
{
    openChannel(3, "shell", 65536, 32768);
    uint32_t ch = 0;
    int ev = 0;
    int st = 0;
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    // In order: data, end of file, more data, the close, and then messages that no longer make
    // sense, such as a second close, late data, a window, another confirmation and a success. The
    // expected events below match them one for one.
    const std::string sequence[] = {
        byte(94) + u32(3) + str("abc"), byte(96) + u32(3), byte(94) + u32(3) + str("def"),
        byte(97) + u32(3),              byte(97) + u32(3), byte(94) + u32(3) + str("late"),
        byte(93) + u32(3) + u32(4096),  byte(91) + u32(3) + u32(9) + u32(100) + u32(100),
        byte(99) + u32(3),              byte(97) + u32(42),
    };
    std::vector<int> events;
    for (const std::string &m : sequence) {
        peer_.send(peer_.frame(m));
        ASSERT_GE(rev(&ch, &ev, &st), 0);
        events.push_back(ev);
    }
    EXPECT_EQ(events, (std::vector<int>{SSHAPI_EVENT_DATA, 0, SSHAPI_EVENT_DATA,
                                        SSHAPI_EVENT_CLOSED, 0, 0, 0, 0, 0, 0}));
    SshApiChannel *c = sshapi_channel_locate(session_, 3);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->channelState, static_cast<uint32_t>(SSHAPI_CHANNEL_CLOSED_BY_DEVICE));
    // Counts waiting messages, not bytes: "abc" and "def". The data sent after the close is not
    // among them.
    EXPECT_EQ(sshApiChannelDataWaiting(session_, 3), 2);
    // While the record is held, the number can be neither opened again nor closed, and no data can
    // be sent on it.
    EXPECT_EQ(sshApiSendCmd(session_, 3, SSHAPI_CMD_OPEN, "shell", 5), -1);
    EXPECT_EQ(sshApiSendCmd(session_, 3, SSHAPI_CMD_CLOSE, nullptr, 0), -1);
    uint8_t out[64] = {};
    EXPECT_EQ(sshApiSendData(session_, 3, out, SSHAPI_CHANNEL_DATA_HEADER, 4, sizeof(out)), -1);
    // Read out, with window enough to send an adjustment on an open channel.
    EXPECT_EQ(sshapi_channel_read(c, 0, out, sizeof(out)), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 6), "abcdef");
    // The call succeeds but sends nothing, as the device has closed its end. The check of the next
    // received packet below would show an adjustment.
    EXPECT_EQ(sshapi_channel_send_window_adjust(c, 4096), 0);
    EXPECT_EQ(sshApiChannelDataWaiting(session_, 3), 0);
    // Releasing the record sends our close and frees the number. A second release finds no
    // channel.
    EXPECT_EQ(sshApiReleaseChannel(session_, 3), 0);
    EXPECT_EQ(sshApiReleaseChannel(session_, 3), -1);
    EXPECT_EQ(sshApiChannelDataWaiting(session_, 3), -1);
    // Nothing went to the device for the closed channel but the release's
    // answer to its close; then the new open of the same number.
    EXPECT_EQ(peer_.receive(), byte(97) + u32(503));
    ASSERT_EQ(sshApiSendCmd(session_, 3, SSHAPI_CMD_OPEN, "shell", 5), 0);
    EXPECT_EQ(peer_.receive()[0], static_cast<char>(90));
}

// The window pays for everything after a data message's header; what the
// channel keeps of received packets stays within its window and one packet
// however the device cuts its data.
TEST_F(PacketTest, ChannelDataChargesTheWindowAndHoldsWithinIt)
{
    installKeys();
    openChannel(4, "shell", 65536, 32768);
    uint32_t ch = 0;
    int ev = 0;
    int st = 0;
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    SshApiChannel *c = sshapi_channel_locate(session_, 4);
    ASSERT_NE(c, nullptr);
    const size_t limit = sshapiChannelHeldLimit(c);
    // The full window, one packet of the maximum size with its 13-byte header, 128 bytes of room
    // on either side and the packet record itself.
    EXPECT_EQ(limit, 65536u + 65536u + 128u + 13u + 128u + sizeof(SshApiPacket));

    // Bytes behind the data string are charged and never delivered.
    peer_.send(peer_.frame(byte(94) + u32(4) + str("0123456789") + std::string(90, 'z')));
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    EXPECT_EQ(ev, SSHAPI_EVENT_DATA);
    // The 10 bytes of data and the 90 behind them are both charged. Otherwise a device could send
    // any amount of filler without using up its window.
    EXPECT_EQ(c->state->recvWindow, 65536u - 100u);
    EXPECT_TRUE(logged("Channel data message carries 90 bytes after its data, dropped"));
    EXPECT_LE(c->heldBytes, 128u + 9u + 10u + 128u + sizeof(SshApiPacket));
    // Extended data has a type code before its string; that belongs to the header and is not
    // charged. The two bytes of data and the two behind them make 4.
    peer_.send(peer_.frame(byte(95) + u32(4) + u32(1) + str("ab") + "cc"));
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    EXPECT_EQ(c->state->recvWindow, 65536u - 100u - 4u);
    uint8_t *buf = nullptr;
    int32_t start = 0;
    int32_t end = 0;
    int32_t size = 0;
    ASSERT_EQ(sshApiGetDataFromChannel(session_, 4, &buf, &start, &end, &size), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + start, end - start), "0123456789");
    bvFree(buf);
    ASSERT_EQ(sshApiGetDataFromChannel(session_, 4, &buf, &start, &end, &size), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + start, end - start), "ab");
    bvFree(buf);
    // Data that has been handed out is the caller's and no longer counts as held by the channel.
    EXPECT_EQ(c->heldBytes, 0u);

    // Thousands of one-byte messages: each costs a packet buffer, the
    // window only a byte. Measured by the allocator's own count too.
    constexpr int count = 3000;
    std::string sent;
    sent.reserve(count);
    // Taken after sent has reserved its space, so that the test's own string does not appear as
    // growth.
    const auto base = static_cast<long long>(sshtest::liveHeapBytes());
    long long most = 0;
    size_t mostHeld = 0;
    for (int i = 0; i < count; i++) {
        const std::string d(1, static_cast<char>('a' + i % 26));
        sent += d;
        peer_.send(peer_.frame(byte(94) + u32(4) + str(d)));
        ASSERT_EQ(rev(&ch, &ev, &st), 1);
        // Both peaks are followed after each message, because the channel could pass the bound for
        // a moment and be back within it at the end.
        mostHeld = std::max(mostHeld, c->heldBytes);
        most = std::max(most, static_cast<long long>(sshtest::liveHeapBytes()) - base);
    }
    // 104 were charged before, 100 and 4, and the 3000 messages cost one byte each.
    EXPECT_EQ(c->state->recvWindow, 65536u - 104u - count);
    EXPECT_LE(mostHeld, limit);
    EXPECT_LE(most, static_cast<long long>(limit) + 16 * 1024);
    // Handed out with the room of a data message in front and behind.
    ASSERT_EQ(sshApiGetDataFromChannel(session_, 4, &buf, &start, &end, &size), 1);
    // At least 128 bytes and a 9-byte data header in front, and 128 behind, so the owner can build
    // on the buffer without copying it.
    EXPECT_GE(start, 128 + 9);
    EXPECT_GE(size - end, 128);
    ASSERT_EQ(sshApiSendDataBackToChannel(session_, 4, buf, start, end, size), 0);
    // Every byte comes out once, in order.
    std::string got(count + 1, '\0');
    ASSERT_EQ(sshapi_channel_read(c, 0, reinterpret_cast<uint8_t *>(got.data()), got.size()),
              count);
    got.resize(count);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(c->heldBytes, 0u);
}

TEST_F(PacketTest, KeepAliveAnswers)
{
    ASSERT_EQ(sshApiSendCmd(session_, 0, SSHAPI_CMD_KEEPALIVE, nullptr, 0), 0);
    const std::string ka = peer_.receive();
    EXPECT_EQ(ka, byte(80) + str("keepalive@openssh.com") + byte(1));
    // 1 for the type, 4 for the length, 21 for the name and 1 for the flag that asks for an
    // answer.
    EXPECT_EQ(ka.size(), 27u);
    uint32_t ch = 0;
    int ev = 0;
    int st = 0;
    // Success and failure serve equally well: either one proves that the device is alive.
    for (int answer : {81, 82}) {
        peer_.send(peer_.frame(byte(answer)));
        ASSERT_EQ(rev(&ch, &ev, &st), 1);
        EXPECT_EQ(ev, SSHAPI_EVENT_KEEPALIVE);
        EXPECT_EQ(st, 1);
    }
    // A second KEXINIT once the connection is up is not answered.
    peer_.send(peer_.frame(kexinit({"a", "b", "c", "d", "e", "f", "g", "h", "", ""})));
    EXPECT_EQ(rev(&ch, &ev, &st), 0);
    EXPECT_TRUE(peer_.quiet());
    // An unknown command is refused without anything being sent.
    EXPECT_EQ(sshApiSendCmd(session_, 0, 9, nullptr, 0), -1);
}

// Requests from the device: one that asks for an answer gets the refusal of
// its kind (a channel's with the device's number of that channel), one that
// does not, or cannot be read whole, gets none. Each row is followed by a
// probe whose refusal must be the next thing the device reads, so a missing
// or extra answer shows at once.
TEST_F(PacketTest, DeviceRequestsAreAnsweredWhenAsked)
{
    installKeys();
    uint32_t ch = 0;
    int ev = 0;
    int st = 0;
    // The channels are put into different states: open, waiting for the subsystem, unconfirmed,
    // closed by the client, and closed by the device with data still waiting. The rows below then
    // show in which of them a request is answered.
    openChannel(3, "shell", 65536, 32768); // open, device's number 503
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    openChannel(5, "netconf", 65536, 32768); // subsystem requested, 505
    ASSERT_EQ(rev(&ch, &ev, &st), 0);
    ASSERT_EQ(peer_.receive()[0], static_cast<char>(98));
    ASSERT_EQ(sshApiSendCmd(session_, 6, SSHAPI_CMD_OPEN, "shell", 5), 0); // not confirmed
    ASSERT_EQ(peer_.receive()[0], static_cast<char>(90));
    openChannel(7, "shell", 65536, 32768); // closed by us
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    ASSERT_EQ(sshApiSendCmd(session_, 7, SSHAPI_CMD_CLOSE, nullptr, 0), 0);
    ASSERT_EQ(peer_.receive(), byte(97) + u32(507));
    openChannel(8, "shell", 65536, 32768); // closed by the device, data waiting
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    // The waiting byte is what keeps channel 8 on record. Without it, the close would be answered
    // at once and the channel would be gone.
    peer_.send(peer_.frame(byte(94) + u32(8) + str("x")));
    peer_.send(peer_.frame(byte(97) + u32(8)));
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    ASSERT_EQ(ev, SSHAPI_EVENT_CLOSED);

    const std::string global = byte(80) + str("keepalive@openssh.com");
    const std::string keepAlive = byte(98) + u32(3) + str("keepalive@openssh.com");
    const std::string refused = byte(82);
    struct Row {
        std::string request;
        std::string answer; // "" for none
    } rows[] = {
        {global + byte(1), refused},
        {byte(80) + str("tcpip-forward") + byte(1) + str("0.0.0.0") + u32(22), refused},
        {byte(80) + str("hostkeys-00@openssh.com") + byte(0) + str("blob"), ""},
        {global + byte(0), ""},
        {keepAlive + byte(1), byte(100) + u32(503)},
        {keepAlive + byte(0), ""},
        {byte(98) + u32(3) + str("env") + byte(1) + str("A") + str("b"), byte(100) + u32(503)},
        {byte(98) + u32(3) + str("exit-status") + byte(1) + u32(0), byte(100) + u32(503)},
        {byte(98) + u32(3) + str("exit-status") + byte(0) + u32(3), ""},
        {byte(98) + u32(5) + str("keepalive@openssh.com") + byte(1), byte(100) + u32(505)},
        {byte(98) + u32(6) + str("keepalive@openssh.com") + byte(1), ""},
        {byte(98) + u32(7) + str("keepalive@openssh.com") + byte(1), ""},
        // Closed by the device, our close not yet sent: still its channel.
        {byte(98) + u32(8) + str("keepalive@openssh.com") + byte(1), byte(100) + u32(508)},
        {byte(98) + u32(9) + str("keepalive@openssh.com") + byte(1), ""},
        // Cut short anywhere: dropped unanswered, the link goes on.
        {byte(80), ""},
        {byte(80) + u32(100) + "keepalive", ""},
        {global, ""},
        {byte(98) + byte(0) + byte(0), ""},
        {byte(98) + u32(3), ""},
        {byte(98) + u32(3) + u32(50) + "keepalive", ""},
        {keepAlive, ""},
        {byte(98) + u32(3) + str("exit-status") + byte(1) + "\x00\x00", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.request));
        // The second request always earns one refusal. If the row's request is answered wrongly or
        // not at all, that refusal is not at the expected place, and no waiting time is needed to
        // prove silence.
        peer_.send(peer_.frame(r.request));
        peer_.send(peer_.frame(global + byte(1)));
        EXPECT_EQ(rev(&ch, &ev, &st), 0);
        EXPECT_EQ(ev, 0);
        EXPECT_EQ(rev(&ch, &ev, &st), 0);
        if (!r.answer.empty()) {
            EXPECT_EQ(peer_.receive(), r.answer);
        }
        EXPECT_EQ(peer_.receive(), refused);
    }
    EXPECT_TRUE(logged("channel 3 received a request exit-status with status 0"));
    EXPECT_TRUE(logged("channel 3 received a request exit-status with status 3"));
    // Once its owner lets the channel the device closed go, our close
    // answers the device's, and the channel is answered for no more.
    ASSERT_EQ(sshApiReleaseChannel(session_, 8), 0);
    EXPECT_EQ(peer_.receive(), byte(97) + u32(508));
    peer_.send(peer_.frame(byte(98) + u32(8) + str("keepalive@openssh.com") + byte(1)));
    peer_.send(peer_.frame(global + byte(1)));
    EXPECT_EQ(rev(&ch, &ev, &st), 0);
    EXPECT_EQ(rev(&ch, &ev, &st), 0);
    EXPECT_EQ(peer_.receive(), refused);
    // The device's refusals of our own keep-alive still count as answers.
    ASSERT_EQ(sshApiSendCmd(session_, 0, SSHAPI_CMD_KEEPALIVE, nullptr, 0), 0);
    EXPECT_EQ(peer_.receive(), global + byte(1));
    peer_.send(peer_.frame(refused));
    ASSERT_EQ(rev(&ch, &ev, &st), 1);
    EXPECT_EQ(ev, SSHAPI_EVENT_KEEPALIVE);

    // While a key exchange runs, nothing but its own messages may go out.
    session_->transport->state |= SSHAPI_STATE_EXCHANGING_KEYS;
    // Requests that come during the exchange are dropped, not saved up. After the flag is cleared,
    // the first packet the device reads is the answer to the new request, with nothing in front of
    // it.
    peer_.send(peer_.frame(global + byte(1)));
    peer_.send(peer_.frame(keepAlive + byte(1)));
    EXPECT_EQ(rev(&ch, &ev, &st), 0);
    EXPECT_EQ(rev(&ch, &ev, &st), 0);
    session_->transport->state &= ~SSHAPI_STATE_EXCHANGING_KEYS;
    peer_.send(peer_.frame(keepAlive + byte(1)));
    EXPECT_EQ(rev(&ch, &ev, &st), 0);
    EXPECT_EQ(peer_.receive(), byte(100) + u32(503));

    // An answer that cannot be sent ends the link like any failed send.
    ASSERT_EQ(shutdown(sv_[0], SHUT_WR), 0);
    peer_.send(peer_.frame(global + byte(1)));
    EXPECT_EQ(rev(&ch, &ev, &st), -1);
    EXPECT_TRUE(logged("Unable to answer request 82 of device"));
}

TEST_F(PacketTest, LoginAnswers)
{
    ASSERT_EQ(sshApiUserAuthPwd(session_, "admin", 5, "secret", 6, SSHAPI_AUTH_PASSWORD), 0);
    EXPECT_EQ(peer_.receive(), byte(50) + str("admin") + str("ssh-connection") + str("password") +
                                   byte(0) + str("secret"));
    // In a password change the flag is set and the password appears twice, as old and as new.
    ASSERT_EQ(sshApiUserAuthPwd(session_, "admin", 5, "secret", 6, SSHAPI_AUTH_PASSWORD_CHANGE),
              0);
    EXPECT_EQ(peer_.receive(), byte(50) + str("admin") + str("ssh-connection") + str("password") +
                                   byte(0xFF) + str("secret") + str("secret"));
    EXPECT_EQ(sshApiUserAuthPwd(session_, "admin", 5, "secret", 6, 3), -1);

    struct Row {
        int phase;
        int message;
        int result;
        int after;
    } rows[] = {
        {0, 6, 1, 1},  {0, 52, 1, 0}, {1, 53, 1, 1}, {1, 52, 1, 4},
        {1, 60, 1, 2}, {1, 51, -1, 3}, {1, 94, 0, 1},
    };
    // Each row gives the login phase, the message, the expected result and the phase afterwards.
    // From phase 0 the service acceptance, 6, leads to 1. In phase 1 a banner, 53, changes
    // nothing, 52 ends in 4, 60 leads to 2, and 51 fails with 3. A message that is no login
    // answer, such as 94, gives 0 and leaves the phase alone.
    for (const Row &r : rows) {
        int phase = r.phase;
        peer_.send(peer_.frame(byte(r.message) + u32(0)));
        EXPECT_EQ(sshApiUserAuthRev(session_, &phase), r.result) << r.message;
        EXPECT_EQ(phase, r.after) << r.message;
    }
}

TEST_F(PacketTest, HostBasedAndNoneRequests)
{
    ASSERT_EQ(sshapi_userauth_none(session_, "op", 2), 0);
    EXPECT_EQ(peer_.receive(), byte(50) + str("op") + str("ssh-connection") + str("none"));

    char dir[] = "/tmp/kvxsshhb.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string key = std::string(dir) + "/id";
    // The PEM format is asked for because ssh-keygen may otherwise write its own format, which the
    // PEM reader in this test does not accept. Without the program the test is skipped, not
    // failed.
    if (system(("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " + key).c_str()) != 0) {
        GTEST_SKIP() << "ssh-keygen is missing";
    }
    ASSERT_EQ(sshApiHostKeyInit(session_, "ssh-rsa"), 0);
    SshApiTransport *t = session_->transport;
    // The signature covers the session id, which normally comes from the first key exchange. None
    // has run here, so a recognisable one is filled in.
    for (int i = 0; i < 20; i++) {
        t->sessionId[i] = static_cast<uint8_t>(0xC0 + i);
    }
    t->sessionIdLength = 20;
    ASSERT_EQ(sshapi_userauth_hostbased_fromfile(session_, "op", 2, (key + ".pub").c_str(),
                                                 key.c_str(), nullptr, "box", 3, "luser", 5),
              0);
    const std::string request = peer_.receive();
    // Fields in order, each read by the layout, then the signature blob.
    size_t at = 1;
    std::vector<std::string> fields;
    // After the type byte the request is eight strings: user, service, method, key algorithm, key
    // blob, host, local user and signature. That the position ends at the request's size shows
    // that nothing follows them.
    for (int i = 0; i < 8 && at + 4 <= request.size(); i++) {
        const uint32_t n = getU32(request, at);
        fields.push_back(request.substr(at + 4, n));
        at += 4 + n;
    }
    ASSERT_EQ(fields.size(), 8u);
    EXPECT_EQ(at, request.size());
    EXPECT_EQ(fields[0], "op");
    EXPECT_EQ(fields[1], "ssh-connection");
    EXPECT_EQ(fields[2], "hostbased");
    EXPECT_EQ(fields[3], "ssh-rsa");
    EXPECT_EQ(fields[5], "box");
    EXPECT_EQ(fields[6], "luser");
    // The signature covers all before its own field, so the four length bytes and the signature
    // blob are cut off.
    const std::string signedPart = request.substr(0, request.size() - 4 - fields[7].size());
    const std::string sigBlob = fields[7];
    ASSERT_EQ(sigBlob.substr(0, 11), str("ssh-rsa"));
    // The blob is the method name as a string, 4 + 7 = 11 bytes, then the length of the signature,
    // so the signature itself starts at 15.
    const std::string sig = sigBlob.substr(15);
    ASSERT_EQ(getU32(sigBlob, 11), sig.size());

    // OpenSSL verifies it over string(session id) || request.
    FILE *f = fopen(key.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY *pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(pkey, nullptr);
    const std::string data =
        str(std::string(reinterpret_cast<char *>(t->sessionId), 20)) + signedPart;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, pkey), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(sig.data()),
                               sig.size(),
                               reinterpret_cast<const unsigned char *>(data.data()), data.size()),
              1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);

    // A key of a method other than the connection's has no handler.
    ASSERT_EQ(sshApiHostKeyInit(session_, "ssh-dss"), 0);
    EXPECT_EQ(sshapi_userauth_hostbased_fromfile(session_, "op", 2, (key + ".pub").c_str(),
                                                 key.c_str(), nullptr, "box", 3, "luser", 5),
              -1);
    EXPECT_EQ(t->errorCode, SSHAPI_ERROR_METHOD_NONE);
    std::filesystem::remove_all(dir);
}

TEST_F(PacketTest, PublicKeyFileErrors)
{
    char dir[] = "/tmp/kvxsshpk.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/key.pub";
    struct Row {
        const char *content;
        const char *error;
    } rows[] = {
        {"x", "Invalid data in public key file"},
        {"ssh-rsaAAAAB3NzaC1yc2E\n", "Invalid public key data"},
        {"ssh-rsa !!!not-base64!!!\n", "Invalid key data, not base64 encoded"},
    };
    // The three contents fail at successive steps: too short to be a key, no blank between type
    // and data, and data that does not decode. The log is not cleared between rows, but each row
    // looks for a different text.
    for (const Row &r : rows) {
        FILE *f = fopen(path.c_str(), "w");
        fputs(r.content, f);
        fclose(f);
        SshApiPublicKeyContext ctx{};
        EXPECT_EQ(sshapi_userauth_publickey_fromfile_step1(session_, "u", 1, path.c_str(),
                                                           nullptr, &ctx),
                  -1);
        EXPECT_TRUE(logged(r.error)) << r.content;
    }
    SshApiPublicKeyContext ctx{};
    // With no file to read, the function must fail with its own message, distinct from those for
    // bad contents.
    EXPECT_EQ(sshapi_userauth_publickey_fromfile_step1(session_, "u", 1, "/nonexistent/k.pub",
                                                       nullptr, &ctx),
              -1);
    EXPECT_TRUE(logged("Unable to open public key file"));
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
