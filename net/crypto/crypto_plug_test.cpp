#include "net/crypto/crypto_plug.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/trace_capture.h"
#include "net/bv_event_timer.h"
#include "net/crypto/key_exchange.h"
#include "net/crypto/link_test_support.h"
#include "net/net_pack.h"

namespace {

using linktest::Bytes;
using linktest::hexOf;
using linktest::linesStartingWith;
using linktest::LinkStack;
using linktest::MemoryWire;
using linktest::TestKeyStore;
using linktest::writeFile;

constexpr int kServer = 0;
constexpr int kClient = 1;

const uint8_t kId[21] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0,
                         0xC0, 0xD0, 0xE0, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
const uint8_t kOtp[20] = {'o', 'n', 'e', '-', 't', 'i', 'm', 'e', '-', 'p',
                          'a', 's', 's', 'w', 'o', 'r', 'd', '-', '2', '0'};

// Key pairs made once: a server's and a device's, as stored after a first
// connection.
const linktest::KeyPair &serverKeys()
{
    static const linktest::KeyPair kp = linktest::generateKeyPair();
    return kp;
}
const linktest::KeyPair &deviceKeys()
{
    static const linktest::KeyPair kp = linktest::generateKeyPair();
    return kp;
}

Bytes bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

uint16_t u16(const Bytes &b, size_t at)
{
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

Bytes hmac(const uint8_t *key, size_t keyLength, const uint8_t *data, size_t length)
{
    Bytes out(20);
    unsigned n = 0;
    HMAC(EVP_sha1(), key, static_cast<int>(keyLength), data, length, out.data(), &n);
    return out;
}

// Two stacks joined by an in-memory wire: a server (side 0) and a client.
struct Link {
    MemoryWire wire;
    LinkStack server;
    LinkStack client;

    std::vector<size_t> sent(int side) const
    {
        std::vector<size_t> sizes;
        for (const Bytes &m : wire.side[side].sent) {
            sizes.push_back(m.size());
        }
        return sizes;
    }
};

class CryptoPlugTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device = &store.addDevice(kId, kOtp);
        device->domainId = 3;
        device->deviceId = 44;
        memcpy(store.client.id.data(), kId, 21);
        memcpy(store.client.otpKey.data(), kOtp, 20);
    }

    // A session-key message of the device, as recorded on its link.
    Bytes recordedSessionKeyMessage()
    {
        Link live;
        linkUp(live);
        EXPECT_EQ(live.sent(kClient), (std::vector<size_t>{1052}));
        return live.wire.side[kClient].sent.at(0);
    }
    // A link of nobody's, after a recorded session-key message.
    void replayed(Link &l, const Bytes &recorded)
    {
        buildServer(l);
        l.wire.inject(kServer, recorded);
        run(l);
        ASSERT_TRUE(l.server.upper.inData());
        ASSERT_EQ(l.sent(kServer), (std::vector<size_t>{1032}));
    }

    // The device already has its keys on both sides.
    void storeKeys()
    {
        device->serverPrivate = serverKeys().priv;
        device->devicePublic = deviceKeys().pub;
        store.client.clientPrivate = deviceKeys().priv;
        store.client.serverPublic = serverKeys().pub;
    }

    void buildServer(Link &l, uint32_t keyLength = 128, bool testStore = true)
    {
        ASSERT_TRUE(l.server.build(l.wire.slot(kServer), BV_CRYPTO_TYPE_SERVER, timers.group,
                                   keyLength, testStore));
        l.wire.connect(kServer);
    }
    void buildClient(Link &l, uint32_t keyLength = 128, bool testStore = true)
    {
        ASSERT_TRUE(l.client.build(l.wire.slot(kClient), BV_CRYPTO_TYPE_CLIENT, timers.group,
                                   keyLength, testStore));
        l.client.upper.connectOutgoing();
        ASSERT_EQ(l.wire.side[kClient].outgoingRequests, 1);
        l.wire.connect(kClient);
    }
    // Runs the wire and the key store until nothing moves.
    void run(Link &l)
    {
        while (l.wire.pump() + static_cast<size_t>(store.complete()) != 0) {
        }
    }
    // The client's first data frame; it arrives above the server.
    void firstFrame(Link &l, const Bytes &payload = Bytes{'r', 'e', 'a', 'd', 'y'})
    {
        ASSERT_TRUE(l.client.upper.inData());
        ASSERT_TRUE(l.server.upper.inData());
        const size_t before = l.server.upper.received.size();
        ASSERT_EQ(l.client.upper.send(payload), NETPLUG_SEND_OK);
        run(l);
        ASSERT_EQ(l.server.upper.received.size(), before + 1);
        EXPECT_EQ(l.server.upper.received.back(), payload);
    }
    void linkUp(Link &l, uint32_t serverLength = 128, uint32_t clientLength = 128)
    {
        storeKeys();
        buildServer(l, serverLength);
        buildClient(l, clientLength);
        run(l);
        ASSERT_TRUE(l.server.upper.inData());
        ASSERT_TRUE(l.client.upper.inData());
    }
    // A frame as the server's peer would send it, the trailer computed with
    // the link's HMAC key over the length field and the payload.
    static Bytes frameFor(const LinkStack &to, uint16_t type, uint16_t subtype, uint32_t length,
                          const Bytes &payload)
    {
        Bytes f(8);
        netPackShort(f.data(), type);
        netPackShort(f.data() + 2, subtype);
        netPackInt(f.data() + 4, length);
        f.insert(f.end(), payload.begin(), payload.end());
        const Bytes mac = hmac(to.plug()->hmacKey, 16, f.data() + 4, f.size() - 4);
        f.insert(f.end(), mac.begin(), mac.end());
        return f;
    }

    linktest::ManualTimers timers;
    TestKeyStore store;
    TestKeyStore::Device *device = nullptr;
};

TEST_F(CryptoPlugTest, FirstConnectionTakesFourMessagesAndTheNextConnectionTwo)
{
    Link first;
    buildServer(first);
    buildClient(first);
    run(first);
    EXPECT_EQ(first.sent(kClient), (std::vector<size_t>{558, 1052}));
    EXPECT_EQ(first.sent(kServer), (std::vector<size_t>{538, 1032}));
    EXPECT_EQ(store.gets, 1);
    EXPECT_EQ(store.saves, 1);
    EXPECT_EQ(store.client.saves, 1);
    ASSERT_TRUE(first.server.upper.inData());
    ASSERT_TRUE(first.client.upper.inData());
    // The module above the client asked for the connection and hears
    // COMPLETE; the one above the server is offered it (INCOMING).
    EXPECT_EQ(first.server.upper.phases, (std::vector<int>{NETPLUG_CONNECT_INCOMING}));
    EXPECT_EQ(first.client.upper.phases, (std::vector<int>{NETPLUG_CONNECT_COMPLETE}));
    BvCryptoMTMPlug *s = first.server.plug();
    BvCryptoMTMPlug *c = first.client.plug();
    EXPECT_EQ(memcmp(s->hmacKey, c->hmacKey, 16), 0);
    EXPECT_EQ(memcmp(s->encIv, c->decIv, 16), 0);
    EXPECT_EQ(memcmp(s->encIv, s->hmacKey, 16), 0);
    // After the exchange the server keeps only its private key, the client
    // only the server's public key.
    EXPECT_NE(s->record.ourPrivateKey, nullptr);
    EXPECT_EQ(s->record.theirPublicKey, nullptr);
    EXPECT_EQ(c->record.ourPrivateKey, nullptr);
    EXPECT_NE(c->record.theirPublicKey, nullptr);
    DeviceAuthInfo info{};
    EXPECT_EQ(bvCryptoMTMPlugConfigureGetDevice(first.server.upper.ep, &info), 0);
    EXPECT_EQ(info.isFirstConn, 1u);
    EXPECT_EQ(info.reason, 0u);
    EXPECT_EQ(info.domainId, 3u);
    EXPECT_EQ(info.deviceId, 44u);
    ASSERT_FALSE(device->serverPrivate.empty());
    EXPECT_EQ(device->serverPrivate, linktest::privateMem(s->record.ourPrivateKey));

    // The next connection uses the stored keys.
    Link next;
    buildServer(next);
    buildClient(next);
    run(next);
    EXPECT_EQ(next.sent(kClient), (std::vector<size_t>{1052}));
    EXPECT_EQ(next.sent(kServer), (std::vector<size_t>{1032}));
    EXPECT_TRUE(next.server.upper.inData());
    EXPECT_TRUE(next.client.upper.inData());
    EXPECT_EQ(store.client.saves, 1);
    EXPECT_EQ(store.saves, 1);
}

TEST_F(CryptoPlugTest, AModuleAboveTheServerThatConnectedFirstHearsComplete)
{
    Link l;
    storeKeys();
    buildServer(l);
    l.server.upper.connectOutgoing();  // as the session layer does
    buildClient(l);
    run(l);
    EXPECT_EQ(l.server.upper.phases, (std::vector<int>{NETPLUG_CONNECT_COMPLETE}));
    EXPECT_TRUE(l.server.upper.inData());
}

TEST_F(CryptoPlugTest, DataFramesCarryEachSizeBothWaysForEveryKeyLength)
{
    for (uint32_t keyLength : {0u, 128u, 192u, 256u}) {
        Link l;
        linkUp(l, keyLength, keyLength);
        // The device speaks first (both sides' first frames of the same
        // bytes would be the same frame).
        firstFrame(l);
        BvCryptoMTMPlug *s = l.server.plug();
        BvCryptoMTMPlug *c = l.client.plug();
        EXPECT_EQ(s->keyLength, keyLength);
        EXPECT_EQ(c->keyLength, keyLength);
        EXPECT_EQ(s->encCtx == nullptr, keyLength == 0);

        const std::vector<std::pair<size_t, size_t>> sizes = {
            {0, 28}, {16, 44}, {17, 60}, {1000, 1036}};
        for (auto [length, onWire] : sizes) {
            Bytes payload(length);
            for (size_t i = 0; i < length; i++) {
                payload[i] = static_cast<uint8_t>(i * 7 + keyLength);
            }
            l.wire.side[kClient].sent.clear();
            l.wire.side[kServer].sent.clear();
            ASSERT_EQ(l.client.upper.send(payload), NETPLUG_SEND_OK);
            ASSERT_EQ(l.server.upper.send(payload, 8, 0), NETPLUG_SEND_OK);  // no room: copied
            l.wire.pump();
            ASSERT_EQ(l.wire.side[kClient].sent.size(), 1u);
            ASSERT_EQ(l.wire.side[kServer].sent.size(), 1u);
            const Bytes &frame = l.wire.side[kClient].sent[0];
            EXPECT_EQ(frame.size(), onWire) << length;
            EXPECT_EQ(l.wire.side[kServer].sent[0].size(), onWire);
            EXPECT_EQ(u16(frame, 0), 5);
            EXPECT_EQ(u16(frame, 2), 1);
            uint32_t field = 0;
            netUnpackInt(frame.data() + 4, &field);
            EXPECT_EQ(field, length);
            // The trailer: HMAC-SHA1 over the length field and the payload.
            EXPECT_EQ(Bytes(frame.end() - 20, frame.end()),
                      hmac(c->hmacKey, 16, frame.data() + 4, frame.size() - 24));
            const Bytes onWirePayload(frame.begin() + 8, frame.end() - 20);
            if (keyLength == 0) {
                Bytes padded = payload;
                padded.resize(onWire - 28, 0);
                EXPECT_EQ(onWirePayload, padded);
            } else if (length > 0) {
                EXPECT_NE(Bytes(onWirePayload.begin(), onWirePayload.begin() + length), payload);
            }
            ASSERT_FALSE(l.server.upper.received.empty());
            EXPECT_EQ(l.server.upper.received.back(), payload);
            ASSERT_FALSE(l.client.upper.received.empty());
            EXPECT_EQ(l.client.upper.received.back(), payload);
        }
    }
}

TEST_F(CryptoPlugTest, WrongPasswordGetsResultThreeAndTheLayerAboveReadsStatusThirteen)
{
    Link l;
    store.client.otpKey[0] ^= 1;
    buildServer(l);
    buildClient(l);
    run(l);
    ASSERT_EQ(l.sent(kServer), (std::vector<size_t>{538}));
    const Bytes &ack = l.wire.side[kServer].sent[0];
    EXPECT_EQ(u16(ack, 0), EX_ASYM_KEY_ACK_MSG);
    EXPECT_EQ(u16(ack, 2), EX_RESULT_NOT_AUTHENTICATED);
    EXPECT_EQ(Bytes(ack.begin() + 4, ack.end()), Bytes(534, 0));
    // The client gives up with cause 0.
    EXPECT_EQ(l.client.upper.lastCause, NETPLUG_CAUSE_UNRESOLVED);
    EXPECT_EQ(l.wire.results.back(), NETPLUG_SEND_DISCONNECTED);
    // The layer above the server was told and read the reason through op 9.
    EXPECT_EQ(l.server.upper.notices, 1);
    EXPECT_EQ(l.server.upper.info.reason, static_cast<uint32_t>(MTMPLUGDB_OTP_MISMATCH));
    EXPECT_EQ(l.server.upper.info.isFirstConn, 1u);
    EXPECT_EQ(l.server.upper.info.deviceId, 44u);
    EXPECT_EQ(store.saves, 0);
    EXPECT_TRUE(device->serverPrivate.empty());
    // The server waits for the client to leave (the wire stays up here)
    // until the exchange timer ends it at the third tick.
    ASSERT_NE(l.server.plug(), nullptr);
    EXPECT_EQ(l.server.plug()->state, static_cast<uint32_t>(BV_EX_ASYM_KEY_STATE));
    timers.tick();
    timers.tick();
    EXPECT_NE(l.server.plug(), nullptr);
    timers.tick();
    EXPECT_EQ(l.server.upper.lastCause, NETPLUG_CAUSE_KEY_EXCHANGE_TIMEOUT);
    EXPECT_EQ(l.wire.side[kServer].lastCause, NETPLUG_CAUSE_KEY_EXCHANGE_TIMEOUT);
}

TEST_F(CryptoPlugTest, KeyLengthsNegotiateToTheLargerAndAnInvalidProposalEndsTheServer)
{
    struct Case {
        uint32_t serverLength;
        uint32_t clientLength;
        uint32_t negotiated;
    };
    const Case cases[] = {{256, 128, 256},
                          {128, 256, 256},
                          {BV_CRYPTO_MTM_KEYLEN_UNSET, 192, 192},
                          {0, 0, 0},
                          {192, 0, 192},
                          {0, BV_CRYPTO_MTM_KEYLEN_UNSET, 0}};
    for (const Case &c : cases) {
        Link l;
        linkUp(l, c.serverLength, c.clientLength);
        EXPECT_EQ(l.server.plug()->keyLength, c.negotiated);
        EXPECT_EQ(l.client.plug()->keyLength, c.negotiated);
        EXPECT_EQ(l.client.upper.send(bytes("negotiated")), 0);
        l.wire.pump();
        ASSERT_FALSE(l.server.upper.received.empty());
        EXPECT_EQ(l.server.upper.received.back(), bytes("negotiated"));
    }

    // A proposal of 100 bits (the set function refuses it; op 12 does not).
    EXPECT_EQ(bvCryptoMTMPlugConfigureSetKeylength(nullptr, 100),
              static_cast<int>(NETPLUG_CONFIG_REFUSED));
    Link l;
    buildServer(l, 256);
    ASSERT_TRUE(l.client.build(l.wire.slot(kClient), BV_CRYPTO_TYPE_CLIENT, timers.group,
                               BV_CRYPTO_MTM_KEYLEN_UNSET, true));
    uint32_t hundred = 100;
    ASSERT_EQ(netPlugConfigure(l.client.farEnd, bvCryptoMTMPlugInitService(),
                               BV_CRYPTO_MTM_OP_SET_KEYLEN, sizeof(hundred), &hundred),
              0);
    l.client.upper.connectOutgoing();
    l.wire.connect(kClient);
    run(l);
    EXPECT_EQ(l.server.upper.lastCause, NETPLUG_CAUSE_BAD_KEYS);
    EXPECT_TRUE(l.sent(kServer).empty());
}

TEST_F(CryptoPlugTest, MalformedDataFramesEndTheLinkWithTheirCause)
{
    struct Case {
        const char *what;
        int cause;
        Bytes (*make)(const LinkStack &to);
    };
    const Case cases[] = {
        {"24 bytes", NETPLUG_CAUSE_NO_BUFFER, [](const LinkStack &) { return Bytes(24, 0); }},
        {"30 bytes", NETPLUG_CAUSE_UNRESOLVED, [](const LinkStack &) { return Bytes(30, 0); }},
        {"32 bytes", NETPLUG_CAUSE_TOO_LARGE,
         [](const LinkStack &to) { return frameFor(to, 5, 1, 0, Bytes(4, 0)); }},
        {"type 4", NETPLUG_CAUSE_ENCODING_ERROR,
         [](const LinkStack &to) { return frameFor(to, 4, 1, 0, {}); }},
        {"subtype 2", NETPLUG_CAUSE_ENCODING_ERROR,
         [](const LinkStack &to) { return frameFor(to, 5, 2, 0, {}); }},
        {"last byte changed", NETPLUG_CAUSE_UNRESOLVED,
         [](const LinkStack &to) {
             Bytes f = frameFor(to, 5, 1, 0, {});
             f.back() ^= 1;
             return f;
         }},
        {"length P - 16", NETPLUG_CAUSE_NO_BUFFER,
         [](const LinkStack &to) { return frameFor(to, 5, 1, 16, Bytes(32, 0)); }},
        {"length above P", NETPLUG_CAUSE_NO_BUFFER,
         [](const LinkStack &to) { return frameFor(to, 5, 1, 33, Bytes(32, 0)); }},
    };
    for (const Case &c : cases) {
        Link l;
        linkUp(l);
        TraceCapture traces;
        l.wire.inject(kServer, c.make(l.server));
        l.wire.pump();
        EXPECT_EQ(l.wire.results.back(), NETPLUG_SEND_DISCONNECTED) << c.what;
        EXPECT_EQ(l.server.upper.lastCause, c.cause) << c.what;
        EXPECT_EQ(l.server.upper.notices, 0) << c.what;
        if (std::string(c.what) == "last byte changed") {
            EXPECT_TRUE(traces.contains("payload validatation failed!"));
            // Only the failure is told, never the expected trailer.
            EXPECT_FALSE(traces.contains("sha1 ="));
        }
    }
}

const std::string kIdText = hexOf(Bytes(kId, kId + 21));

TEST_F(CryptoPlugTest, DefaultFileStoresGainTheKeysAtTheFirstConnectionAndServeTheNext)
{
    linktest::TempWorkDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string password = "clientOneTimePassword\t\tgood-password\n";
    ASSERT_TRUE(writeFile("server.cfg", "clientId\t\t" + kIdText + "\n" + password));
    ASSERT_TRUE(writeFile("client7.cfg", "clientId\t\t" + kIdText + "\n" + password));
    for (int round = 0; round < 2; round++) {
        Link l;
        ASSERT_TRUE(l.server.build(l.wire.slot(kServer), BV_CRYPTO_TYPE_SERVER, timers.group, 128));
        l.wire.connect(kServer);
        ASSERT_TRUE(l.client.build(l.wire.slot(kClient), BV_CRYPTO_TYPE_CLIENT, timers.group, 256));
        ASSERT_EQ(bvCryptoMTMPlugConfigureSetDevice(l.client.farEnd, 7), 0);
        l.client.upper.connectOutgoing();
        l.wire.connect(kClient);
        run(l);
        if (round == 0) {
            EXPECT_EQ(l.sent(kClient), (std::vector<size_t>{558, 1052}));
            EXPECT_EQ(l.sent(kServer), (std::vector<size_t>{538, 1032}));
        } else {
            EXPECT_EQ(l.sent(kClient), (std::vector<size_t>{1052}));
            EXPECT_EQ(l.sent(kServer), (std::vector<size_t>{1032}));
        }
        ASSERT_TRUE(l.server.upper.inData()) << round;
        ASSERT_TRUE(l.client.upper.inData()) << round;
        EXPECT_EQ(l.server.plug()->keyLength, 256);
        for (const char *file : {"server.cfg", "client7.cfg"}) {
            EXPECT_EQ(linesStartingWith(file, "ourRsaPrivateKey"), 1) << file;
            EXPECT_EQ(linesStartingWith(file, "theirRsaPublicKey"), 1) << file;
        }
        ASSERT_EQ(l.client.upper.send(bytes("over the file store")), 0);
        l.wire.pump();
        ASSERT_EQ(l.server.upper.received.size(), 1u);
        EXPECT_EQ(l.server.upper.received[0], bytes("over the file store"));
    }
}

TEST_F(CryptoPlugTest, EachServerStepFailsWithItsOwnCause)
{
    linktest::TempWorkDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string idLine = "clientId\t\t" + kIdText + "\n";
    const std::string password = "clientOneTimePassword\t\tpw\n";
    const std::string first = idLine + password;
    const std::string stored = idLine + "ourRsaPrivateKey\t\t" + hexOf(serverKeys().priv) +
                               "\ntheirRsaPublicKey\t\t" + hexOf(deviceKeys().pub) + "\n" + password;
    auto msg = [](uint16_t type, size_t size, const uint8_t *id = kId) {
        Bytes m(size, 0);
        netPackShort(m.data(), type);
        if (size >= 23) {
            memcpy(m.data() + 2, id, 21);
        }
        return m;
    };
    uint8_t otherId[21] = {9};
    Bytes bigSignature = msg(EX_SYM_KEY_MSG, 1052);
    netPackShort(bigSignature.data() + EX_SYM_CT_LEN, 10);
    netPackShort(bigSignature.data() + EX_SYM_SIG_LEN, 513);
    Bytes badSignature = msg(EX_SYM_KEY_MSG, 1052);
    netPackShort(badSignature.data() + EX_SYM_CT_LEN, 10);
    netPackShort(badSignature.data() + EX_SYM_SIG_LEN, 10);
    struct Case {
        const char *what;
        const std::string &file;
        Bytes message;
        int cause;
        uint32_t reason;  // what the layer above reads; 0: not told
    };
    const Case cases[] = {
        {"shorter than an id", first, Bytes(20, 0), NETPLUG_CAUSE_UNRESOLVED, 0},
        {"S0 wrong type", first, msg(EX_SYM_KEY_MSG, 1052), NETPLUG_CAUSE_ENCODING_ERROR,
         MTMPLUGDB_KEY_EXCHANGE_FAILED},
        {"S0 short", first, msg(EX_ASYM_KEY_MSG, 557), NETPLUG_CAUSE_TOO_LARGE,
         MTMPLUGDB_KEY_EXCHANGE_FAILED},
        {"another device's id", first, msg(EX_ASYM_KEY_MSG, 558, otherId), NETPLUG_CAUSE_UNRESOLVED,
         MTMPLUGDB_ID_MISMATCH},
        {"S1 wrong type", stored, msg(EX_ASYM_KEY_MSG, 558), NETPLUG_CAUSE_SEQUENCE_ERROR,
         MTMPLUGDB_KEY_EXCHANGE_FAILED},
        {"S1 short", stored, msg(EX_SYM_KEY_MSG, 1051), NETPLUG_CAUSE_ENCODING_ERROR,
         MTMPLUGDB_KEY_EXCHANGE_FAILED},
        {"S1 signature over 512", stored, bigSignature, NETPLUG_CAUSE_DECRYPT_FAILED,
         MTMPLUGDB_KEY_EXCHANGE_FAILED},
        {"S1 bad signature", stored, badSignature, NETPLUG_CAUSE_DECRYPT_FAILED,
         MTMPLUGDB_KEY_EXCHANGE_FAILED},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(writeFile("server.cfg", c.file));
        Link l;
        ASSERT_TRUE(l.server.build(l.wire.slot(kServer), BV_CRYPTO_TYPE_SERVER, timers.group, 128));
        l.wire.connect(kServer);
        l.wire.inject(kServer, c.message);
        l.wire.pump();
        EXPECT_EQ(l.wire.results.back(), NETPLUG_SEND_DISCONNECTED) << c.what;
        EXPECT_EQ(l.server.upper.lastCause, c.cause) << c.what;
        EXPECT_EQ(l.server.upper.notices, c.reason != 0 ? 1 : 0) << c.what;
        EXPECT_EQ(l.server.upper.info.reason, c.reason) << c.what;
    }
}

TEST_F(CryptoPlugTest, AsynchronousKeyStoreAnswersFailuresAndCancellations)
{
    {
        // Answered inside the calls themselves.
        Link l;
        store.answerAtOnce = true;
        buildServer(l);
        buildClient(l);
        run(l);
        EXPECT_TRUE(l.server.upper.inData());
        EXPECT_EQ(l.sent(kServer), (std::vector<size_t>{538, 1032}));
        store.answerAtOnce = false;
    }
    {
        // A second message while the lookup is pending.
        Link l;
        buildServer(l);
        l.wire.inject(kServer, Bytes(558, 0));
        l.wire.inject(kServer, Bytes(558, 0));
        l.wire.pump();
        EXPECT_EQ(l.server.upper.lastCause, NETPLUG_CAUSE_SEQUENCE_ERROR);
        EXPECT_EQ(store.cancelled, 1);
        EXPECT_EQ(store.complete(), 0);
    }
    {
        // The connection goes while the lookup is pending.
        Link l;
        buildServer(l);
        l.wire.inject(kServer, Bytes(558, 0));
        l.wire.pump();
        l.wire.disconnect(kServer, NETPLUG_CAUSE_PEER_CLOSED);
        EXPECT_EQ(l.server.upper.lastCause, NETPLUG_CAUSE_PEER_CLOSED);
        EXPECT_EQ(store.cancelled, 2);
        EXPECT_EQ(store.complete(), 0);
    }
    struct Case {
        const char *what;
        void (*arrange)(TestKeyStore &, TestKeyStore::Device &);
        int cause;
        uint32_t reason;
    };
    const Case cases[] = {
        {"unknown device", [](TestKeyStore &s, TestKeyStore::Device &) { s.client.id[0] ^= 1; },
         NETPLUG_CAUSE_KEY_LOOKUP, MTMPLUGDB_DEVICE_NOT_FOUND},
        {"save refused", [](TestKeyStore &s, TestKeyStore::Device &) { s.saveStatus = 2; },
         NETPLUG_CAUSE_UNRESOLVED, MTMPLUGDB_SAVE_REFUSED},
        {"request not sent", [](TestKeyStore &s, TestKeyStore::Device &) { s.requestResult = 11; },
         NETPLUG_CAUSE_UNRESOLVED, 0},
        {"stored keys, no password, first-connection message",
         [](TestKeyStore &, TestKeyStore::Device &d) {
             d.serverPrivate = serverKeys().priv;
             d.devicePublic = deviceKeys().pub;
             d.hideOtp = true;
         },
         -1, MTMPLUGDB_OTP_MISMATCH},
    };
    for (const Case &c : cases) {
        TestKeyStore fresh;
        TestKeyStore::Device &d = fresh.addDevice(kId, kOtp);
        memcpy(fresh.client.id.data(), kId, 21);
        memcpy(fresh.client.otpKey.data(), kOtp, 20);
        c.arrange(fresh, d);
        Link l;
        buildServer(l);
        buildClient(l);
        while (l.wire.pump() + static_cast<size_t>(fresh.complete()) != 0) {
        }
        EXPECT_EQ(l.server.upper.notices, c.reason != 0 ? 1 : 0) << c.what;
        EXPECT_EQ(l.server.upper.info.reason, c.reason) << c.what;
        if (c.cause >= 0) {
            EXPECT_EQ(l.server.upper.lastCause, c.cause) << c.what;
            EXPECT_EQ(fresh.cancelled, c.reason == 0 ? 1 : 0) << c.what;
        } else {
            // Refused like a wrong password: nobody may replace the keys.
            ASSERT_EQ(l.sent(kServer), (std::vector<size_t>{538})) << c.what;
            EXPECT_EQ(u16(l.wire.side[kServer].sent[0], 2), EX_RESULT_NOT_AUTHENTICATED);
            EXPECT_EQ(fresh.saves, 0);
        }
    }
}

TEST_F(CryptoPlugTest, AStoreThatClaimsStoredKeysForAFirstConnectionIsRepaired)
{
    device->claimStoredKeys = true;
    Link l;
    TraceCapture traces;
    buildServer(l);
    buildClient(l);
    run(l);
    EXPECT_TRUE(traces.contains("Device is attempting a first connection but DB thinks reconnect"));
    EXPECT_TRUE(l.server.upper.inData());
    EXPECT_EQ(l.sent(kServer), (std::vector<size_t>{538, 1032}));
    // The keys are saved once the device has shown it holds them.
    EXPECT_EQ(store.saves, 0);
    firstFrame(l);
    EXPECT_EQ(store.saves, 1);
    EXPECT_EQ(device->serverPrivate, linktest::privateMem(l.server.plug()->record.ourPrivateKey));
}

// A device's session-key message, recorded and replayed on new links: it
// is signed by the device, so the exchange runs, but the replayer holds no
// session key and can send no frame that checks. Nothing of it goes up
// (the device intake above takes a link for the device only with its first
// frame), and the device's own link carries on.
TEST_F(CryptoPlugTest, ARecordedSessionKeyMessageReplayedCarriesNothingUp)
{
    Link live;
    linkUp(live);
    ASSERT_EQ(live.sent(kClient).at(0), 1052u);
    const Bytes recorded = live.wire.side[kClient].sent[0];
    {
        // Nothing follows the replay.
        Link replay;
        buildServer(replay);
        replay.wire.inject(kServer, recorded);
        run(replay);
        EXPECT_EQ(replay.sent(kServer), (std::vector<size_t>{1032}));
        EXPECT_TRUE(replay.server.upper.received.empty());
    }
    {
        // A frame the replayer makes up fails its check and ends the link.
        Link replay;
        buildServer(replay);
        replay.wire.inject(kServer, recorded);
        run(replay);
        Bytes forged(28 + 16, 0);
        netPackShort(forged.data(), EX_DATA_MSG);
        netPackShort(forged.data() + 2, EVERYTHING_OK);
        netPackInt(forged.data() + 4, 16);
        replay.wire.inject(kServer, forged);
        run(replay);
        EXPECT_EQ(replay.wire.results.back(), NETPLUG_SEND_DISCONNECTED);
        EXPECT_EQ(replay.server.upper.lastCause, NETPLUG_CAUSE_UNRESOLVED);
        EXPECT_TRUE(replay.server.upper.received.empty());
    }
    // The device's own link still carries its frames.
    ASSERT_EQ(live.client.upper.send(bytes("still here")), NETPLUG_SEND_OK);
    run(live);
    ASSERT_EQ(live.server.upper.received.size(), 1u);
    EXPECT_EQ(live.server.upper.received[0], bytes("still here"));
    EXPECT_EQ(live.server.upper.disconnects, 0);
}

// Both directions of a link share its keys and the trailer names no
// direction, so every frame the server sends checks when it comes back. On
// a device link none of them passes for the device's first frame: after a
// recorded session-key message, any frame the server sent on that link,
// sent back, ends the link and carries nothing up.
TEST_F(CryptoPlugTest, FramesTheServerSentNeverPassForTheDevicesFirstFrame)
{
    const Bytes recorded = recordedSessionKeyMessage();
    // What the layers above send first: the byte-order message, heartbeats.
    const std::vector<Bytes> fromAbove = {{1, 0, 0, 0, 0, 0, 0, 2}, {2, 0, 0, 0}, Bytes(40, 7)};
    struct Case {
        const char *what;
        size_t sent;  // the server's message sent back: 0 the ack, then the frames
        bool full;    // the transport answers 2 (queued) to the server's sends
        int cause;
    };
    const Case cases[] = {
        {"the ack", 0, false, NETPLUG_CAUSE_ENCODING_ERROR},
        {"the first frame", 1, false, NETPLUG_CAUSE_UNRESOLVED},
        {"the second frame", 2, false, NETPLUG_CAUSE_UNRESOLVED},
        {"the last frame", 3, false, NETPLUG_CAUSE_UNRESOLVED},
        {"the first frame, queued below", 1, true, NETPLUG_CAUSE_UNRESOLVED},
        {"the last frame, queued below", 3, true, NETPLUG_CAUSE_UNRESOLVED},
    };
    for (const Case &c : cases) {
        Link replay;
        replayed(replay, recorded);
        replay.wire.sendsQueued = !c.full;
        for (const Bytes &m : fromAbove) {
            EXPECT_EQ(replay.server.upper.send(m), c.full ? NETPLUG_SEND_QUEUED : NETPLUG_SEND_OK);
            if (c.full) {
                // The transport has written them: its flow comes back on.
                netPlugSetFlow(replay.wire.side[kServer].ep, 1);
            }
        }
        replay.wire.queue.clear();  // the replayer reads them
        ASSERT_EQ(replay.sent(kServer).size(), 1 + fromAbove.size());
        TraceCapture traces;
        replay.wire.inject(kServer, replay.wire.side[kServer].sent[c.sent]);
        replay.wire.pump();
        EXPECT_EQ(replay.wire.results.back(), NETPLUG_SEND_DISCONNECTED) << c.what;
        EXPECT_EQ(replay.server.upper.lastCause, c.cause) << c.what;
        EXPECT_TRUE(replay.server.upper.received.empty()) << c.what;
        EXPECT_EQ(replay.server.upper.notices, 0) << c.what;
        if (c.sent > 0) {
            EXPECT_TRUE(traces.contains("Data frame is one this side sent")) << c.what;
        }
    }

    // The device's own first frame, crossing the server's first frames on
    // the wire, is taken; from then on nothing is kept.
    storeKeys();
    Link l;
    buildServer(l);
    buildClient(l);
    run(l);
    for (const Bytes &m : fromAbove) {
        ASSERT_EQ(l.server.upper.send(m), NETPLUG_SEND_OK);
    }
    ASSERT_EQ(l.client.upper.send(Bytes{1, 0, 0, 0}), NETPLUG_SEND_OK);
    run(l);
    ASSERT_EQ(l.server.upper.received.size(), 1u);
    EXPECT_EQ(l.server.upper.received[0], Bytes({1, 0, 0, 0}));
    EXPECT_EQ(l.client.upper.received, fromAbove);
    EXPECT_EQ(l.server.plug()->firstFrameAwaited, 0u);
    EXPECT_EQ(l.server.plug()->sentTrailerCount, 0u);
}

// The server keeps the trailer of every frame it sends before the device's
// first frame, and never forgets one to make room: a frame more than it
// can keep ends the link instead (with the exchange timeout's cause). A
// device whose first frame comes after that many frames is served on.
TEST_F(CryptoPlugTest, ASendBeyondTheKeptFramesBeforeTheFirstFrameEndsTheLink)
{
    const Bytes recorded = recordedSessionKeyMessage();
    const Bytes heartbeat = {2, 0, 0, 0};
    {
        Link replay;
        replayed(replay, recorded);
        for (uint32_t i = 0; i < BV_CRYPTO_MTM_SENT_TRAILERS; i++) {
            ASSERT_EQ(replay.server.upper.send(heartbeat), NETPLUG_SEND_OK);
        }
        TraceCapture traces;
        EXPECT_EQ(replay.server.upper.send(heartbeat), NETPLUG_SEND_DISCONNECTED);
        EXPECT_TRUE(traces.contains("No frame from the peer after 16 frames sent"));
        EXPECT_EQ(replay.wire.side[kServer].lastCause, NETPLUG_CAUSE_KEY_EXCHANGE_TIMEOUT);
        EXPECT_EQ(replay.sent(kServer).size(), 1u + BV_CRYPTO_MTM_SENT_TRAILERS);
    }
    {
        // The oldest of them still ends a replayed link.
        Link replay;
        replayed(replay, recorded);
        for (uint32_t i = 0; i < BV_CRYPTO_MTM_SENT_TRAILERS; i++) {
            ASSERT_EQ(replay.server.upper.send(heartbeat), NETPLUG_SEND_OK);
        }
        replay.wire.queue.clear();
        replay.wire.inject(kServer, replay.wire.side[kServer].sent[1]);
        replay.wire.pump();
        EXPECT_EQ(replay.server.upper.lastCause, NETPLUG_CAUSE_UNRESOLVED);
        EXPECT_TRUE(replay.server.upper.received.empty());
    }
    storeKeys();
    Link l;
    buildServer(l);
    buildClient(l);
    run(l);
    for (uint32_t i = 0; i < BV_CRYPTO_MTM_SENT_TRAILERS; i++) {
        ASSERT_EQ(l.server.upper.send(heartbeat), NETPLUG_SEND_OK);
    }
    firstFrame(l);
    for (uint32_t i = 0; i < 2 * BV_CRYPTO_MTM_SENT_TRAILERS; i++) {
        ASSERT_EQ(l.server.upper.send(heartbeat), NETPLUG_SEND_OK);
    }
    run(l);
    EXPECT_EQ(l.client.upper.received.size(), 3u * BV_CRYPTO_MTM_SENT_TRAILERS);
    EXPECT_TRUE(l.server.upper.inData());
}

// The store holds a device's keys and answers with its one-time password
// as well. A first-connection message replayed from the device's first
// connection replaces nothing; a device that really lost its keys and
// comes with a new one is given new keys.
TEST_F(CryptoPlugTest, AReplayedFirstConnectionMessageLeavesTheStoredKeys)
{
    Link first;
    buildServer(first);
    buildClient(first);
    run(first);
    firstFrame(first);
    ASSERT_EQ(first.sent(kClient), (std::vector<size_t>{558, 1052, 44}));
    const Bytes asym = first.wire.side[kClient].sent[0];
    const Bytes sym = first.wire.side[kClient].sent[1];
    ASSERT_EQ(store.saves, 1);
    const Bytes storedServer = device->serverPrivate;
    const Bytes storedDevice = device->devicePublic;
    ASSERT_FALSE(storedServer.empty());
    {
        Link replay;
        buildServer(replay);
        TraceCapture traces;
        replay.wire.inject(kServer, asym);
        run(replay);
        EXPECT_TRUE(traces.contains("DB thinks reconnect, repairing"));
        ASSERT_EQ(replay.sent(kServer), (std::vector<size_t>{538}));
        EXPECT_EQ(u16(replay.wire.side[kServer].sent[0], EX_ASYM_ACK_RESULT), EVERYTHING_OK);
        // Its session-key message was made for the server key of that time.
        replay.wire.inject(kServer, sym);
        run(replay);
        EXPECT_EQ(replay.server.upper.disconnects, 1);
        EXPECT_TRUE(replay.server.upper.received.empty());
        EXPECT_EQ(store.saves, 1);
        EXPECT_EQ(device->serverPrivate, storedServer);
        EXPECT_EQ(device->devicePublic, storedDevice);
    }
    {
        // The replay alone.
        Link replay;
        buildServer(replay);
        replay.wire.inject(kServer, asym);
        run(replay);
        EXPECT_EQ(store.saves, 1);
        EXPECT_EQ(device->serverPrivate, storedServer);
    }
    {
        // The device reconnects with the keys it has.
        Link next;
        buildServer(next);
        buildClient(next);
        run(next);
        EXPECT_EQ(next.sent(kClient), (std::vector<size_t>{1052}));
        firstFrame(next);
    }
    // The device loses its keys and comes with a new first-connection
    // message: its new keys are saved once its first frame has checked.
    store.client.clientPrivate.clear();
    store.client.serverPublic.clear();
    {
        Link lost;
        buildServer(lost);
        buildClient(lost);
        run(lost);
        EXPECT_EQ(lost.sent(kClient), (std::vector<size_t>{558, 1052}));
        EXPECT_EQ(lost.sent(kServer), (std::vector<size_t>{538, 1032}));
        EXPECT_EQ(store.saves, 1);
        EXPECT_EQ(device->serverPrivate, storedServer);
        firstFrame(lost);
        EXPECT_EQ(store.saves, 2);
        EXPECT_NE(device->serverPrivate, storedServer);
        BvRsaPrivateKey *clientKey = bvRsaPrivateKeyConstructFromMem(
            store.client.clientPrivate.data(), static_cast<uint32_t>(store.client.clientPrivate.size()));
        EXPECT_EQ(device->devicePublic, linktest::publicMem(clientKey));
        bvRsaPrivateKeyDestruct(clientKey);
    }
    {
        // And it comes back with them.
        Link again;
        buildServer(again);
        buildClient(again);
        run(again);
        EXPECT_EQ(again.sent(kClient), (std::vector<size_t>{1052}));
        firstFrame(again);
        EXPECT_EQ(store.saves, 2);
    }
}

// While the new keys of a device that lost its own are being saved, its
// first frame waits and the transport reads nothing more; a store that
// refuses the save ends the link.
TEST_F(CryptoPlugTest, TheFirstFrameWaitsForTheSaveOfNewKeys)
{
    storeKeys();
    store.client.clientPrivate.clear();
    store.client.serverPublic.clear();
    for (uint32_t saveStatus : {0u, 2u}) {
        store.saveStatus = saveStatus;
        Link l;
        buildServer(l);
        buildClient(l);
        run(l);
        ASSERT_EQ(l.client.upper.send(bytes("first")), NETPLUG_SEND_OK);
        l.wire.pump();
        EXPECT_EQ(l.wire.results.back(), NETPLUG_SEND_QUEUED) << saveStatus;
        EXPECT_TRUE(l.server.upper.received.empty());
        EXPECT_EQ(store.pendingCount(), 1u);
        store.complete();
        if (saveStatus == 0) {
            ASSERT_EQ(l.server.upper.received.size(), 1u);
            EXPECT_EQ(l.server.upper.received[0], bytes("first"));
            EXPECT_EQ(l.server.upper.events.back(), "data:5");
        } else {
            EXPECT_TRUE(l.server.upper.received.empty());
            EXPECT_EQ(l.server.upper.lastCause, NETPLUG_CAUSE_UNRESOLVED);
        }
        store.client.clientPrivate.clear();
        store.client.serverPublic.clear();
        device->serverPrivate = serverKeys().priv;
        device->devicePublic = deviceKeys().pub;
    }
}

TEST_F(CryptoPlugTest, ExchangesThatStallAreEndedAtTheThirdTickInEveryWaitingState)
{
    auto endsAtTheThirdTick = [this](Link &l) {
        timers.tick();
        timers.tick();
        EXPECT_EQ(l.server.upper.disconnects, 0);
        timers.tick();
        EXPECT_EQ(l.server.upper.lastCause, NETPLUG_CAUSE_KEY_EXCHANGE_TIMEOUT);
        EXPECT_EQ(l.wire.side[kServer].lastCause, NETPLUG_CAUSE_KEY_EXCHANGE_TIMEOUT);
    };
    {
        // No first message at all.
        Link l;
        buildServer(l);
        endsAtTheThirdTick(l);
    }
    {
        // A key store that never answers.
        Link l;
        buildServer(l);
        buildClient(l);
        l.wire.pump();
        EXPECT_EQ(store.pendingCount(), 1u);
        for (int i = 0; i < 3; i++) {
            timers.tick();
        }
        EXPECT_EQ(l.server.upper.lastCause, NETPLUG_CAUSE_KEY_EXCHANGE_TIMEOUT);
        EXPECT_EQ(store.cancelled, 1);
        // The client waited in the asymmetric step just as long.
        EXPECT_EQ(l.client.upper.lastCause, NETPLUG_CAUSE_KEY_EXCHANGE_TIMEOUT);
        store.complete();
    }
    {
        // A recorded session-key message replayed, and nothing after it: the
        // link ends as a stalled exchange does.
        const Bytes recorded = recordedSessionKeyMessage();
        Link replay;
        replayed(replay, recorded);
        TraceCapture traces;
        endsAtTheThirdTick(replay);
        EXPECT_TRUE(traces.contains("MTM Disconnecting key exchange timeout"));
        EXPECT_EQ(replay.sent(kServer), (std::vector<size_t>{1032}));
        EXPECT_TRUE(replay.server.upper.received.empty());
    }
    {
        // A device link's timer runs on after the exchange, counting the
        // ticks of the exchange, until the device's first frame has
        // checked.
        Link l;
        linkUp(l);
        BvEventTimer *timer = l.server.plug()->timer;
        EXPECT_EQ(bvEventTimerRunning(timer), 1);
        EXPECT_EQ(bvEventTimerRunning(l.client.plug()->timer), 0);
        timers.tick();
        timers.tick();
        firstFrame(l);
        EXPECT_EQ(bvEventTimerRunning(timer), 0);
        for (int i = 0; i < 5; i++) {
            timers.tick();
        }
        EXPECT_TRUE(l.client.upper.inData());
        EXPECT_TRUE(l.server.upper.inData());
    }
    {
        // A server link of the suite: the timer stops at the end of the
        // exchange, as before; configuring again starts no second timer.
        Link l;
        l.server.deviceLink = false;
        linkUp(l);
        BvEventTimer *timer = l.server.plug()->timer;
        EXPECT_EQ(bvCryptoMTMPlugConfigureSys(l.server.farEnd, BV_CRYPTO_TYPE_SERVER, timers.group),
                  0);
        EXPECT_EQ(l.server.plug()->timer, timer);
        EXPECT_EQ(bvEventTimerRunning(timer), 0);
        for (int i = 0; i < 5; i++) {
            timers.tick();
        }
        EXPECT_TRUE(l.server.upper.inData());
    }
}

TEST_F(CryptoPlugTest, ConfigureRequestsAreAnsweredOrPassedDown)
{
    Link l;
    buildServer(l);
    NetPlug *ep = l.server.farEnd;
    const uint32_t id = bvCryptoMTMPlugInitService();
    uint32_t word = 0;
    EXPECT_EQ(netPlugConfigure(ep, id, NETPLUG_OP_SERVICE_ID, 4, &word), 4);
    EXPECT_EQ(word, id);
    EXPECT_EQ(netPlugConfigure(ep, 1, NETPLUG_OP_PROBE, 77, &word), 0);
    EXPECT_EQ(word, 77u);
    NetPlug *endpoint = nullptr;
    EXPECT_EQ(netPlugConfigure(ep, id, NETPLUG_OP_LOWER_PLUG, sizeof(endpoint), &endpoint), 0);
    EXPECT_EQ(endpoint, l.server.plug()->lower);
    for (uint32_t op : {0u, 4u, 8u, 13u}) {
        EXPECT_EQ(netPlugConfigure(ep, id, op, 0, nullptr), 4) << op;
    }
    // Another module's request reaches the module below (here one with the
    // default configure callback, which refuses).
    EXPECT_EQ(netPlugConfigure(ep, id + 1, 7, 0, nullptr), 3);
    EXPECT_EQ(bvCryptoMTMPlugConfigureDb(ep, 3, TestKeyStore::serverGet, TestKeyStore::serverSave), 4);
    EXPECT_EQ(bvCryptoMTMPlugConfigureSetDevice(ep, 9), 0);
    DeviceAuthInfo info{};
    EXPECT_EQ(bvCryptoMTMPlugConfigureGetDevice(ep, &info), 0);
    EXPECT_EQ(info.deviceId, 9u);
    EXPECT_EQ(bvCryptoMTMPlugConfigureSys(ep, BV_CRYPTO_TYPE_SERVER, nullptr), 3);
    EXPECT_EQ(bvCryptoMTMPlugConfigureSaveOnFirstFrame(ep, 0), 0);
    EXPECT_EQ(l.server.plug()->deviceLink, 0u);
    EXPECT_EQ(bvCryptoMTMPlugConfigureSaveOnFirstFrame(ep, 1), 0);
    EXPECT_EQ(l.server.plug()->deviceLink, 1u);
    EXPECT_EQ(netPlugConfigure(ep, id, BV_CRYPTO_MTM_OP_SAVE_ON_FRAME, 0, nullptr), 3);
}

TEST_F(CryptoPlugTest, SendsWithoutRoomAreRefusedOrCopiedAndMisalignedDataIsMoved)
{
    Link l;
    linkUp(l);
    l.wire.side[kClient].sent.clear();
    const Bytes payload = bytes("seventeen bytes!!");
    // Less than 8 bytes in front of the data: refused, the plug stays.
    EXPECT_EQ(l.client.upper.send(payload, 4, 64), NETPLUG_SEND_ERROR);
    netPlugSetFlow(l.client.upper.ep->peer, 1);
    // Borrowed memory without room for the trailer cannot grow.
    std::vector<uint8_t> memory(8 + payload.size());
    PlugBuff borrowed{};
    netPlugBindBuff(&borrowed, PLUG_BUFF_BORROWED, memory.data(), 8, memory.size());
    netPlugAppendBuff(&borrowed, payload.data(), payload.size());
    EXPECT_EQ(netPlugSendData(l.client.upper.ep, &borrowed), NETPLUG_SEND_ERROR);
    netPlugSetFlow(l.client.upper.ep->peer, 1);
    EXPECT_TRUE(l.wire.side[kClient].sent.empty());
    // Data one byte off a word boundary is moved back to it.
    EXPECT_EQ(l.client.upper.send(payload, 13, 64), NETPLUG_SEND_OK);
    // A transport that is full answers 2, which goes up unchanged.
    l.wire.sendsQueued = false;
    EXPECT_EQ(l.client.upper.send(payload), NETPLUG_SEND_QUEUED);
    l.wire.pump();
    ASSERT_EQ(l.server.upper.received.size(), 2u);
    EXPECT_EQ(l.server.upper.received[0], payload);
    EXPECT_EQ(l.server.upper.received[1], payload);
}

TEST_F(CryptoPlugTest, TeardownsFromInsideCallbacksLeaveNoNeighbourOnAFreedPlug)
{
    {
        // The module above leaves while a frame is being handed to it.
        Link l;
        linkUp(l);
        l.server.upper.onDataHook = [](linktest::UpperModule *m) { m->disconnect(NETPLUG_CAUSE_NORMAL); };
        l.client.upper.send(bytes("bye"));
        l.wire.pump();
        EXPECT_EQ(l.wire.results.back(), NETPLUG_SEND_DISCONNECTED);
        EXPECT_EQ(l.server.plug(), nullptr);
    }
    {
        // The module above answers 4: it is gone.
        Link l;
        linkUp(l);
        l.server.upper.dataResult = NETPLUG_SEND_DISCONNECTED;
        l.client.upper.send(bytes("x"));
        l.wire.pump();
        EXPECT_EQ(l.wire.results.back(), NETPLUG_SEND_DISCONNECTED);
        EXPECT_EQ(l.server.upper.ep, nullptr);
    }
    {
        // The modules above refuse the connection at the end of the exchange.
        Link l;
        storeKeys();
        l.server.upper.connectResult = 1;
        buildServer(l);
        l.client.upper.connectResult = 1;
        buildClient(l);
        run(l);
        EXPECT_EQ(l.server.upper.lastCause, NETPLUG_CAUSE_AUX_FAILURE);
        EXPECT_EQ(l.client.upper.lastCause, NETPLUG_CAUSE_CONNECT_ERROR);
        EXPECT_EQ(l.wire.side[kClient].ep, nullptr);
    }
    {
        // The client's key store fails inside the transport's connect call:
        // the transport's pair is disconnected, not left to a freed plug.
        Link l;
        linktest::TempWorkDir dir;  // no client file
        ASSERT_TRUE(l.client.build(l.wire.slot(kClient), BV_CRYPTO_TYPE_CLIENT, timers.group, 128));
        l.client.upper.connectOutgoing();
        EXPECT_EQ(l.wire.connect(kClient), 0);
        EXPECT_EQ(l.wire.side[kClient].lastCause, NETPLUG_CAUSE_AUX_FAILURE);
        EXPECT_EQ(l.client.upper.lastCause, NETPLUG_CAUSE_AUX_FAILURE);
    }
    {
        // The connection goes while the server waits for its save.
        device->serverPrivate.clear();
        store.client.clientPrivate.clear();
        Link l;
        buildServer(l);
        buildClient(l);
        l.wire.pump();
        store.complete(1);  // the lookup
        EXPECT_EQ(store.pendingCount(), 1u);
        l.wire.disconnect(kServer, NETPLUG_CAUSE_PEER_CLOSED);
        EXPECT_EQ(store.complete(), 0);
        EXPECT_EQ(l.server.upper.lastCause, NETPLUG_CAUSE_PEER_CLOSED);
    }
}

TEST_F(CryptoPlugTest, ClientStepsFailWithTheirOwnCauses)
{
    struct Case {
        const char *what;
        bool firstConnection;
        Bytes (*make)();
        int cause;
    };
    auto ack = [](uint16_t type, uint16_t second, size_t size) {
        Bytes m(size, 0);
        netPackShort(m.data(), type);
        netPackShort(m.data() + 2, second);
        return m;
    };
    static decltype(ack) *makeAck = &ack;
    const Case cases[] = {
        {"asym ack short", true, [] { return (*makeAck)(2, 1, 537); }, NETPLUG_CAUSE_UNRESOLVED},
        {"asym ack type", true, [] { return (*makeAck)(4, 1, 538); }, NETPLUG_CAUSE_UNRESOLVED},
        {"asym ack result 3", true, [] { return (*makeAck)(2, 3, 538); }, NETPLUG_CAUSE_UNRESOLVED},
        {"asym ack bad mac", true, [] { return (*makeAck)(2, 1, 538); }, NETPLUG_CAUSE_UNRESOLVED},
        {"sym ack short", false, [] { return (*makeAck)(4, 1, 1031); }, NETPLUG_CAUSE_TOO_LARGE},
        {"sym ack type", false, [] { return (*makeAck)(2, 1, 1032); }, NETPLUG_CAUSE_ENCODING_ERROR},
        {"sym ack subtype", false, [] { return (*makeAck)(4, 3, 1032); }, NETPLUG_CAUSE_ENCODING_ERROR},
        {"sym ack unsigned", false, [] { return (*makeAck)(4, 1, 1032); }, NETPLUG_CAUSE_BAD_KEYS},
    };
    for (const Case &c : cases) {
        if (c.firstConnection) {
            store.client.clientPrivate.clear();
            store.client.serverPublic.clear();
        } else {
            storeKeys();
        }
        Link l;
        buildClient(l);
        ASSERT_EQ(l.wire.side[kClient].sent.size(), 1u);
        l.wire.queue.clear();
        l.wire.inject(kClient, c.make());
        l.wire.pump();
        EXPECT_EQ(l.wire.results.back(), NETPLUG_SEND_DISCONNECTED) << c.what;
        EXPECT_EQ(l.client.upper.lastCause, c.cause) << c.what;
    }
}

TEST_F(CryptoPlugTest, MessagesTooShortForATypeAreRefusedInEveryExchangeState)
{
    for (size_t length : {0u, 1u}) {
        Link l;
        buildServer(l);
        buildClient(l);
        l.wire.pump();       // the first message, held for the lookup
        store.complete(1);   // the lookup: the server now waits for its save
        l.wire.inject(kServer, Bytes(length, 3));
        l.wire.pump();
        EXPECT_EQ(l.server.upper.lastCause, NETPLUG_CAUSE_UNRESOLVED) << length;
        store.complete();
    }
    for (size_t length : {0u, 1u}) {
        store.client.clientPrivate.clear();
        Link l;
        buildServer(l);
        buildClient(l);
        l.wire.pump();
        store.complete();   // lookup and save: the answer is on its way
        l.wire.queue.clear();
        l.wire.inject(kServer, Bytes(length, 3));
        l.wire.pump();
        EXPECT_EQ(l.server.upper.lastCause, NETPLUG_CAUSE_SEQUENCE_ERROR) << length;
    }
}

} // namespace
