// The encrypting link plug over loopback TCP: a client-role stack and a
// server-role stack with the default file stores, watched through a relay
// that records the frames on the wire; and an independent reference device,
// the simulated device's link of tools/sim written on OpenSSL's primitives
// only (EVP AES-CBC, HMAC, SHA-1 and BIGNUM arithmetic, nothing of the
// plug's code), against the server-role plug.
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
#include "tools/sim/sim_device.h"

namespace {

using Bytes = std::vector<uint8_t>;
using linktest::hexOf;
using linktest::linesStartingWith;
using linktest::UpperModule;
using linktest::writeFile;
using simpeer::DeviceSocket;
using ReferenceDevice = simpeer::LinkDevice;

// ---- the I/O loop, a listener that stacks a server-role plug, a relay ----

// Bytes between two sockets, copied both ways and cut into the transport's
// frames (a 4-byte length, then the message) to record their sizes.
class Relay {
public:
    // Port 0 lets the kernel choose a free port, which is then read back into port for the client
    // to dial.
    explicit Relay(int serverPort) : serverPort_(serverPort)
    {
        listenFd_ = zoTcpAsyncFdListen(0, 4, 0);
        port = asyncFdLocalPort(listenFd_);
    }
    // a_ and b_ are still -1 when no client ever came through the relay, so only descriptors that
    // were opened are closed.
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
        // One relay serves one connection: a_ is never reset, so after the first accept each call
        // goes straight to copying. Until a client arrives, accept fails and the call returns with
        // nothing done.
        if (a_ < 0) {
            a_ = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (a_ < 0) {
                return;
            }
            int32_t now = 0;
            b_ = zoTcpAsyncFdConnect(INADDR_LOOPBACK, serverPort_, 0, 1, &now);
            // Both sockets must be non-blocking, because move() reads until read() has nothing
            // more to give. A blocking read here would stall the thread that also has to run the
            // plugs at both ends.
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
    // Copies what is readable from one socket to the other, and keeps a second copy in stream to
    // find the message boundaries. TCP may split or join messages anywhere, so stream holds an
    // incomplete tail until a later call completes it.
    static void move(int from, int to, Bytes &stream, std::vector<size_t> &sizes)
    {
        uint8_t buf[8192];
        for (;;) {
            const ssize_t n = read(from, buf, sizeof(buf));
            // End of input is passed on as a half-close, so the far side learns that its peer has
            // left while bytes of the other direction can still flow.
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
        // The length prefix is big-endian and does not count itself. For a first message of 558
        // bytes it is 00 00 02 2E (2 * 256 + 46); 558 is recorded and 562 bytes leave the stream.
        // A frame with bytes still missing stays for the next call.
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
        // The relay is looked up on each turn rather than captured, since a test can create it
        // only after this constructor has found the port it must forward to. It runs on the loop's
        // own thread, so its size lists need no lock.
        afterTurn = [this] {
            if (relay) {
                relay->pump();
            }
        };
        registry = zoIcaConstruct(bvIOSchedSelectObj(sched), 8);
        listener = tcpPlugListen(registry, "link", 0, sched, onAccept, this);
        // The listener was opened on port 0 as well; its real port is read from the registry entry
        // made under the same name.
        port = static_cast<int>(zoIcaAppFind(registry, "link")->port);
    }
    ~Loop()
    {
        // The modules go before the listener, the registry and the scheduler, because their stacks
        // were configured with this scheduler and its timers. The relay is a member and outlives
        // this body, which is fine as it holds plain sockets only.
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
        // The encrypting plug is built on the near end of the TCP plug's pair, and a module is
        // attached to the end it returns. Everything is configured before connectOutgoing(), which
        // starts the connection.
        NetPlug *lowerSlot = far->peer;
        NetPlug *upperSlot = nullptr;
        NetPlug *end = bvCryptoMTMPlugConstruct(nullptr, &upperSlot, &lowerSlot);
        clients.push_back(std::make_unique<UpperModule>());
        UpperModule *up = clients.back().get();
        up->attach(end);
        bvCryptoMTMPlugConfigureSys(end, BV_CRYPTO_TYPE_CLIENT, bvIOSchedTimerObj(sched));
        // The length goes in by the raw op because bvCryptoMTMPlugConfigureSetKeylength() refuses
        // values such as 100, which one test needs to put on the wire. An unset length is simply
        // not configured.
        if (keyLength != BV_CRYPTO_MTM_KEYLEN_UNSET) {
            netPlugConfigure(end, bvCryptoMTMPlugInitService(), BV_CRYPTO_MTM_OP_SET_KEYLEN,
                             sizeof(keyLength), &keyLength);
        }
        // The device number selects the client's key store file: device 7 uses client7.cfg.
        bvCryptoMTMPlugConfigureSetDevice(end, device);
        up->connectOutgoing();
        return up;
    }
    // NULL until the listener has accepted connection i, so wait conditions test for it before
    // they look at the module.
    UpperModule *server(size_t i) { return i < servers.size() ? servers[i].get() : nullptr; }

    // Read when a connection is accepted, so a test must set it before it lets the loop run.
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
        // The listener hands back the Loop it was given as user pointer. The stack built here
        // mirrors the client's, with the accepted TCP plug below.
        auto *self = static_cast<Loop *>(user);
        NetPlug *lowerSlot = upper->peer;
        NetPlug *upperSlot = nullptr;
        NetPlug *end = bvCryptoMTMPlugConstruct(nullptr, &upperSlot, &lowerSlot);
        self->servers.push_back(std::make_unique<UpperModule>());
        self->servers.back()->attach(end);
        bvCryptoMTMPlugConfigureSys(end, BV_CRYPTO_TYPE_SERVER, bvIOSchedTimerObj(self->sched));
        bvCryptoMTMPlugConfigureSetKeylength(end, self->serverKeyLength);
        // Connecting comes last: the plug must have its role, timer group and key length before
        // the transport reports that it is up and messages can arrive.
        netPlugConnect(upper);
        return 0;
    }
};

// A device id is 21 bytes long; both sides must present the same one.
const Bytes kId = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                   0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x42};

// A key store file that knows the device's id and one-time password only.
std::string idAndPassword(const std::string &password)
{
    // Without the two RSA key lines the store has no keys to offer, so a connection made with this
    // file starts as a first connection.
    return "clientId\t\t" + hexOf(kId) + "\nclientOneTimePassword\t\t" + password + "\n";
}

class CryptoPlugTcpTest : public ::testing::Test {
protected:
    // Each test starts in its own directory with the same id and password on both sides. Tests
    // that need a mismatch or a fresh start write the files again.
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
    // Each round builds a new loop and new plugs, so the files in the work directory are all that
    // carries over. The second round therefore shows that the saved keys are enough to connect.
    for (int round = 0; round < 2; round++) {
        Loop loop;
        loop.relay = std::make_unique<Relay>(loop.port);
        UpperModule *client = loop.connectClient(loop.relay->port, 128, 7);
        ASSERT_TRUE(loop.runUntil([&] {
            return client->inData() && loop.server(0) != nullptr && loop.server(0)->inData();
        }));
        // The first connection needs the RSA key messages (558 and 538 bytes) before the
        // session-key messages (1052 and 1032). With stored keys the first pair is left out. The
        // sizes exclude the transport's 4-byte prefix.
        if (round == 0) {
            EXPECT_EQ(loop.relay->toServer, (std::vector<size_t>{558, 1052}));
            EXPECT_EQ(loop.relay->toClient, (std::vector<size_t>{538, 1032}));
        } else {
            EXPECT_EQ(loop.relay->toServer, (std::vector<size_t>{1052}));
            EXPECT_EQ(loop.relay->toClient, (std::vector<size_t>{1032}));
        }
        // Exactly one line of each key in both rounds: the first connection adds them and the
        // second must not add them again.
        for (const char *file : {"server.cfg", "client7.cfg"}) {
            EXPECT_EQ(linesStartingWith(file, "ourRsaPrivateKey"), 1) << file;
            EXPECT_EQ(linesStartingWith(file, "theirRsaPublicKey"), 1) << file;
        }
        UpperModule *server = loop.server(0);
        loop.relay->toServer.clear();
        loop.relay->toClient.clear();
        // A frame is 28 bytes plus the data rounded up to 16: 0 gives 28, 16 gives 44, and 17 is
        // padded to 32 and gives 60.
        const std::vector<std::pair<size_t, size_t>> sizes = {{0, 28}, {16, 44}, {17, 60}};
        for (auto [length, onWire] : sizes) {
            Bytes payload(length, static_cast<uint8_t>(length));
            // Both sides send the same bytes before either has received any. On a device link the
            // server could take the client's first frame for its own coming back; onAccept() does
            // not set that option, so both frames are delivered.
            ASSERT_EQ(client->send(payload), NETPLUG_SEND_OK);
            ASSERT_EQ(server->send(payload), NETPLUG_SEND_OK);
            const size_t n = server->received.size();
            ASSERT_TRUE(loop.runUntil([&] {
                return server->received.size() == n + 1 && client->received.size() == n + 1;
            }));
            EXPECT_EQ(server->received.back(), payload);
            EXPECT_EQ(client->received.back(), payload);
            // The relay records a frame in the same call that forwards it, so its size is already
            // listed once the receiver has the data.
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
        // The refusal is seen on both sides: the client gives up by itself, while the server's
        // module gets a notice and its link stays up for now.
        ASSERT_TRUE(loop.runUntil([&] {
            return client->disconnects == 1 && loop.server(0) != nullptr &&
                   loop.server(0)->notices == 1;
        }));
        EXPECT_EQ(client->lastCause, NETPLUG_CAUSE_UNRESOLVED);
        // The refusal is sent as an ordinary 538-byte reply, and no session-key reply follows it.
        EXPECT_EQ(loop.relay->toClient, (std::vector<size_t>{538}));
        EXPECT_EQ(loop.server(0)->info.reason, static_cast<uint32_t>(MTMPLUGDB_OTP_MISMATCH));
        // The client closed, so the server's transport ends it.
        ASSERT_TRUE(loop.runUntil([&] { return loop.server(0)->disconnects == 1; }));
        // A refused exchange must leave the server's store as it was, so the password can still be
        // used by the right device.
        EXPECT_EQ(linesStartingWith("server.cfg", "ourRsaPrivateKey"), 0);
    }
    // The server's file was not changed by the refusal, so restoring the client's password is
    // enough for the next case to connect.
    ASSERT_TRUE(writeFile("client7.cfg", idAndPassword(password)));
    {
        // Client 128 against server 256: both use 256.
        Loop loop;
        loop.serverKeyLength = 256;
        UpperModule *client = loop.connectClient(loop.port, 128, 7);
        ASSERT_TRUE(loop.runUntil([&] {
            return client->inData() && loop.server(0) != nullptr && loop.server(0)->inData();
        }));
        // The module's endpoint is paired with the plug's own upper endpoint, whose opaque pointer
        // is the plug record. That gives access to the negotiated length on each side.
        BvCryptoMTMPlug *c = static_cast<BvCryptoMTMPlug *>(client->ep->peer->opaque);
        BvCryptoMTMPlug *s = static_cast<BvCryptoMTMPlug *>(loop.server(0)->ep->peer->opaque);
        EXPECT_EQ(c->keyLength, 256);
        EXPECT_EQ(s->keyLength, 256);
    }
    {
        // A proposal of 100 bits ends the server with cause 20.
        Loop loop;
        // The case before saved keys on both sides, so the client opens with its session-key
        // message, the one that carries the proposed length.
        UpperModule *client = loop.connectClient(loop.port, 100, 7);
        ASSERT_TRUE(loop.runUntil([&] {
            return loop.server(0) != nullptr && loop.server(0)->disconnects == 1 &&
                   client->disconnects == 1;
        }));
        EXPECT_EQ(loop.server(0)->lastCause, NETPLUG_CAUSE_BAD_KEYS);
    }
}

TEST_F(CryptoPlugTcpTest, AReferenceDeviceOnOpenSslConnectsTwiceAndExchangesFrames)
{
    // A password that the server expands: checks the expansion label too.
    password = "s3cret!!";
    // SetUp() has already written the file with the default password, so it must be written again
    // after the change.
    ASSERT_TRUE(writeFile("server.cfg", idAndPassword(password)));
    // The device lives outside the loop over rounds: it keeps its RSA keys as server.cfg keeps the
    // server's, and the second round can skip the first message pair.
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
            // Result 1 is acceptance; the impostor below gets 3.
            ASSERT_EQ(device.takeAsymAck(reply), 1);
            // The server holds its first reply until the store has saved the keys, so the line
            // must be there as soon as the reply has been read.
            EXPECT_EQ(linesStartingWith("server.cfg", "ourRsaPrivateKey"), 1);
        }
        device.newSession();
        socket.send(device.symKeyMsg());
        ASSERT_TRUE(loop.runUntil([&] { return socket.receive(&reply); }));
        ASSERT_EQ(reply.size(), 1032u);
        ASSERT_TRUE(device.takeSymAck(reply)) << round;
        // The server's configured length decides here, and the device has to adopt it from the
        // reply.
        EXPECT_EQ(device.negotiated, round == 0 ? 128u : 256u);
        UpperModule *server = loop.server(0);
        ASSERT_TRUE(loop.runUntil([&] { return server->inData(); }));

        // These lengths cover no data, a full block, one byte over it, and several blocks: 100
        // bytes are padded to 112 and make a frame of 140.
        for (size_t length : {0u, 16u, 17u, 100u}) {
            Bytes payload(length);
            for (size_t i = 0; i < length; i++) {
                payload[i] = static_cast<uint8_t>(i + round);
            }
            // Each direction is checked by the other implementation: the plug must accept a frame
            // built on OpenSSL alone, and the device must open the frame the plug made from the
            // same payload.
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
