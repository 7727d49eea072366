// The device TLS plug on accepted loopback sockets, against devices that
// are independent of it: openssl s_server, and a device scripted here on
// OpenSSL's SSL calls from the message tables (certificate message, its
// acknowledgement, the final HMAC, the protocol banner and the framed
// records). A fake of the three database functions completes its requests
// on the I/O thread, between loop turns.
#include "transports/tls/bv_tls_plug.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "transports/tls/bv_tls_test_device.h"

namespace {

using namespace kvxtest;

// ---- the rig: the plug on one accepted socket ----

struct Rig {
    BvIOSched *sched = nullptr;
    LoopTurns loop;
    FakeDb db;
    int listenFd = -1;
    uint16_t port = 0;
    // The TCP plug below: its socket, channel and upper far endpoint.
    int serverFd = -1;
    BvSelectChannel *channel = nullptr;
    ScriptedPlug tcp;
    bool released = false;
    ScriptedPlug upper;
    NetPlug *far = nullptr;
    int bindResult = 0;
    int binds = 0;
    static Rig *current;

    Rig()
    {
        current = this;
        fakeDb = &db;
        sched = bvIOSchedConstruct(0);
        loop.bindLoop(sched);
        loop.afterTurn = [this] { db.complete(); };
        bvTLSPlugSetBindHook(bind);
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(listenFd, 4);
        socklen_t n = sizeof(a);
        getsockname(listenFd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Rig()
    {
        if (upper.ep != nullptr) {
            netPlugDisconnect(upper.ep, NETPLUG_CAUSE_NORMAL);
        }
        closeTcp();
        if (tcp.ep != nullptr) {
            netPlugDisconnect(tcp.ep, NETPLUG_CAUSE_NORMAL);
        }
        db.queue.clear();
        close(listenFd);
        bvTLSPlugSetBindHook(nullptr);
        bvIOSchedDestruct(sched);
        fakeDb = nullptr;
        current = nullptr;
    }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    static int bind(void *, NetPlug *upperFar)
    {
        Rig *r = current;
        r->binds++;
        if (r->bindResult == 0) {
            netPlugForceState(upperFar, NETPLUG_STATE_DATA);
            netPlugForceState(upperFar->peer, NETPLUG_STATE_DATA);
        }
        return r->bindResult;
    }
    static int tcpRead(void *, int) { return 0; }
    static int tcpWrite(void *, int) { return 0; }
    static int tcpError(void *, int, int) { return 0; }
    // What the connection manager's release does: the record goes, and
    // with it the TCP plug.
    static void release(void *)
    {
        Rig *r = current;
        r->released = true;
        r->closeTcp();
        if (r->tcp.ep != nullptr) {
            netPlugDisconnect(r->tcp.ep, NETPLUG_CAUSE_UNRESOLVED);
        }
    }
    void closeTcp()
    {
        if (channel != nullptr) {
            bvSelectChannelDestruct(channel);
            channel = nullptr;
        }
        if (serverFd >= 0) {
            close(serverFd);
            serverFd = -1;
        }
    }
    // The TCP plug goes down when the TLS plug disconnects its endpoint.
    bool tcpGone() const { return tcp.disconnects > 0 || released; }

    // Accepts the device's connection (or connects to a listening device
    // when toPort is set) and starts a plug of the connection type on it.
    bool start(int *deviceFd, uint32_t type, const std::string &bannerId = "",
               uint16_t toPort = 0)
    {
        if (toPort != 0) {
            serverFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(toPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(serverFd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
                return false;
            }
        } else {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
                close(c);
                return false;
            }
            timeval tv{10, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            *deviceFd = c;
            serverFd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        }
        fcntl(serverFd, F_SETFL, fcntl(serverFd, F_GETFL) | O_NONBLOCK);
        channel = bvSelectChannelConstruct(bvIOSchedSelectObj(sched), serverFd, tcpRead, tcpWrite,
                                           tcpError, this);
        NetPlug *own = netPlugConstruct(nullptr, 0, NETPLUG_ROLE_LOWER);
        tcp.attach(own);

        far = bvTLSPlugConstruct(nullptr, nullptr);
        if (far == nullptr) {
            return false;
        }
        upper.attach(far);
        auto *record = static_cast<TlsPlugDbRecord *>(bvCalloc(1, sizeof(TlsPlugDbRecord)));
        snprintf(record->devId, sizeof(record->devId), "%s", bannerId.c_str());
        const TlsPlugDbFunctions fns{fakeGet, fakeSave, fakeCleanup};
        bvTLSPlugSetDatabase(far, record, &fns);
        netPlugForceState(far, NETPLUG_STATE_INCOMING);
        netPlugForceState(far->peer, NETPLUG_STATE_INCOMING);
        BvTLSPlugConfig config{};
        config.address = 0x7F000001;
        config.port = 4321;
        config.socket = serverFd;
        config.connectionType = type;
        config.sched = sched;
        config.timerGroup = bvIOSchedTimerObj(sched);
        config.channel = channel;
        config.connectionRecord = this;
        config.tcpEndpoint = own->peer;
        config.release = release;
        if (bvTLSPlugConfigSet(far, &config) != NETPLUG_CONFIG_DONE) {
            return false;
        }
        bvTLSPlugTopPlugConnect(bvTLSPlugOf(far), NETPLUG_CONNECT_ACCEPT);
        return true;
    }
    BvTLSPlug *plug() { return upper.ep != nullptr ? bvTLSPlugOf(upper.ep) : nullptr; }
    bool runDevice(const std::function<void()> &body, int seconds = 30)
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            body();
            done = true;
        });
        const bool ok = loop.runUntil([&] { return done.load(); }, seconds);
        t.join();
        return ok;
    }
    // The cause the plug went away with, once it did.
    int waitGone(int seconds = 20)
    {
        loop.runUntil([&] { return upper.disconnects > 0; }, seconds);
        return upper.lastCause;
    }
};

Rig *Rig::current = nullptr;

class BvTlsPlugTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A device writing to a connection the plug has ended.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(tlsFixtures().ok);
        ASSERT_TRUE(deviceFiles().ok);
        tlsDefaults();
        bvTLSPlugStartupTimeout = 10000000;
        bvTLSPlugConnectTimeout = 30000000;
    }
    void TearDown() override
    {
        if (HasFailure() && getenv("KVX_TLS_TRACE") != nullptr) {
            for (const std::string &t : trace.texts()) {
                fprintf(stderr, "%s", t.c_str());
            }
        }
        bvTLSPlugConnectTimeout = 30000000;
        tlsDefaults();
    }
    const DeviceFiles &files() { return deviceFiles(); }
    TlsTraceCapture trace;
};

// ---- later connections ----

TEST_F(BvTlsPlugTest, OpensslServerAsDeviceReceivesTheServerCertificate)
{
    Rig rig;
    rig.db.fingerprint = files().devFingerprint;
    const std::string command =
        "exec openssl s_server -rev -naccept 1 -accept 127.0.0.1:0 -tls1 "
        "-cipher 'DHE-RSA-AES128-SHA:@SECLEVEL=0' -dhparam '" +
        files().dhParams + "' -Verify 1 -cert '" + files().devCert + "' -key '" + files().devKey +
        "' </dev/null 2>&1";
    FILE *server = popen(command.c_str(), "r");
    ASSERT_NE(server, nullptr);
    char line[512];
    uint16_t port = 0;
    while (port == 0 && fgets(line, sizeof(line), server) != nullptr) {
        if (const char *at = strstr(line, "ACCEPT 127.0.0.1:")) {
            port = static_cast<uint16_t>(atoi(at + strlen("ACCEPT 127.0.0.1:")));
        }
    }
    ASSERT_NE(port, 0);
    int unused = -1;
    ASSERT_TRUE(rig.start(&unused, TLS_PLUG_CONN_LATER, "", port));
    ASSERT_TRUE(rig.loop.runUntil([&] { return rig.binds > 0 || rig.upper.disconnects > 0; }, 20));
    EXPECT_EQ(rig.binds, 1);
    ASSERT_NE(rig.plug(), nullptr);
    EXPECT_EQ(rig.plug()->state, BV_TLS_PLUG_RECEIVE_BANNER_STATE);
    ASSERT_EQ(rig.db.lookedUp.size(), 1u);
    EXPECT_EQ(rig.db.lookedUp[0], kDevIdHex);
    // The device's output once the connection is gone.
    netPlugDisconnect(rig.upper.ep, NETPLUG_CAUSE_NORMAL);
    EXPECT_EQ(rig.tcp.lastCause, NETPLUG_CAUSE_NORMAL);
    rig.closeTcp();
    std::string out;
    while (fgets(line, sizeof(line), server) != nullptr) {
        out += line;
    }
    pclose(server);
    EXPECT_NE(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
    EXPECT_NE(out.find("Protocol version: TLSv1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Peer certificate: CN = 127.0.0.1"), std::string::npos) << out;
}

TEST_F(BvTlsPlugTest, LaterConnectionCarriesFramedRecordsBothWays)
{
    Rig rig;
    rig.db.fingerprint = files().devFingerprint;
    Device dev;
    ASSERT_TRUE(rig.start(&dev.fd, TLS_PLUG_CONN_LATER));
    std::string ack;
    ASSERT_TRUE(rig.runDevice([&] {
        ASSERT_TRUE(dev.handshake(files().devCert, files().devKey));
        ASSERT_TRUE(dev.write("PLAT 1.0\nPROTO FRAME_SWITCH\r\n"));
        ASSERT_TRUE(dev.readExact(&ack, 32));
    }));
    EXPECT_EQ(ack, "ACK FRAME_SWITCH\nENDIAN=LITTLE\r\n");
    EXPECT_EQ(dev.peerCertDer, readFile(tlsFixtures().certDir + "/TpXCert.cer"));
    ASSERT_TRUE(rig.loop.runUntil([&] { return !rig.upper.received.empty(); }));
    EXPECT_EQ(rig.upper.received[0], std::string("\x01\x00\x00\x00", 4));
    ASSERT_NE(rig.plug(), nullptr);
    EXPECT_STREQ(rig.plug()->platform, "PLAT");
    EXPECT_STREQ(rig.plug()->version, "1.0");
    EXPECT_EQ(rig.plug()->state, BV_TLS_PLUG_DATA_TRANSFER_STATE);
    EXPECT_TRUE(rig.loop.runUntil([&] { return rig.db.cleanups == 1; }));
    EXPECT_TRUE(trace.has("TLSPLUG: Cert available and verified, continue SSL handshake."));

    // The identity the NthConn plug above asks for.
    DeviceAuthInfo info{};
    uint32_t family = 9;
    ASSERT_EQ(bvTLSPlugNthConnGetDevice(rig.upper.ep, &info, &family), 0);
    EXPECT_EQ(info.domainId, 5u);
    EXPECT_EQ(info.deviceId, 77u);
    EXPECT_EQ(info.reason, 0u);
    uint32_t address = 0;
    ASSERT_EQ(bvTLSPlugNthConnGetRemoteAddress(rig.upper.ep, &address), 0);
    EXPECT_EQ(address, 0x7F000001u);

    // Down: a 6-byte payload with its length and trailer.
    PlugBuff six = heapBuff("abcdef");
    EXPECT_EQ(netPlugSendData(rig.upper.ep, &six), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&six);
    // A buffer without room around its data is copied, not overrun.
    PlugBuff tight = heapBuff("xyz", 0, 0);
    EXPECT_EQ(netPlugSendData(rig.upper.ep, &tight), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&tight);
    std::string frame, frame2;
    ASSERT_TRUE(rig.runDevice([&] {
        ASSERT_TRUE(dev.readExact(&frame, 14));
        ASSERT_TRUE(dev.readExact(&frame2, 11));
    }));
    EXPECT_EQ(frame, std::string("\x00\x00\x00\x06" "abcdef\xDE\xAD\xBE\xEF", 14));
    EXPECT_EQ(frame2, std::string("\x00\x00\x00\x03" "xyz\xDE\xAD\xBE\xEF", 11));

    // 30,000 bytes: 20,480 go at once, the rest when the socket is
    // writable again, then flow is turned on.
    const std::string big = pattern(30000);
    PlugBuff b = heapBuff(big);
    EXPECT_EQ(netPlugSendData(rig.upper.ep, &b), NETPLUG_SEND_QUEUED);
    netPlugReleaseBuff(&b);
    std::string bigFrame;
    ASSERT_TRUE(rig.runDevice([&] { ASSERT_TRUE(dev.readExact(&bigFrame, 30008)); }));
    ASSERT_TRUE(rig.loop.runUntil([&] { return !rig.upper.flowChanges.empty(); }));
    EXPECT_EQ(bigFrame, be32(30000) + big + "\xDE\xAD\xBE\xEF");
    EXPECT_EQ(rig.upper.flowChanges.back(), "1");
    EXPECT_TRUE(trace.has("TLSPLUG: TLS stepped write: partial message sent, 20480 bytes sent, "
                          "9528 remaining"));

    // Up: two records in one TLS record, a payload split over three, and a
    // record larger than the input buffer.
    const std::string large = pattern(5000, 'k');
    ASSERT_TRUE(rig.runDevice([&] {
        ASSERT_TRUE(dev.write(be32(3) + "one" + "TRLR" + be32(3) + "two" + "\x01\x02\x03\x04"));
        ASSERT_TRUE(dev.write(be32(10) + "0123"));
        ASSERT_TRUE(dev.write("456"));
        ASSERT_TRUE(dev.write("789...."));
        ASSERT_TRUE(dev.write(be32(5000) + large + "\xDE\xAD\xBE\xEF"));
    }));
    ASSERT_TRUE(rig.loop.runUntil([&] { return rig.upper.received.size() >= 5; }));
    EXPECT_EQ(rig.upper.received[1], "one");
    EXPECT_EQ(rig.upper.received[2], "two");
    EXPECT_EQ(rig.upper.received[3], "0123456789");
    EXPECT_EQ(rig.upper.received[4], large);

    // The largest record announced, 10 bytes of it sent: the input holds
    // (at most twice) room for a read step, not room for the record.
    ASSERT_TRUE(rig.runDevice([&] { ASSERT_TRUE(dev.write(be32(BV_TLS_RECORD_MAX) + "0123456789")); }));
    ASSERT_TRUE(rig.loop.runUntil([&] {
        return rig.plug() != nullptr && plugBuffDataLength(&rig.plug()->input) == 14;
    }));
    EXPECT_EQ(rig.plug()->recordLength, BV_TLS_RECORD_MAX);
    EXPECT_LE(static_cast<size_t>(rig.plug()->input.limit - rig.plug()->input.base),
              2 * (BV_TLS_HEADROOM + 14 + BV_TLS_IO_STEP));

    // The device closes: SSL read error, cause 4, the TCP plug with 1.
    ASSERT_TRUE(rig.runDevice([&] {
        SSL_shutdown(dev.ssl);
        shutdown(dev.fd, SHUT_WR);
    }));
    EXPECT_EQ(rig.waitGone(), NETPLUG_CAUSE_READ_ERROR);
    EXPECT_EQ(rig.tcp.lastCause, NETPLUG_CAUSE_NORMAL);
    EXPECT_FALSE(rig.released);
}

std::string laterBanner(Device &d);

// A later connection of the registered device up to data transfer: the
// start indication has gone up.
void startDataTransfer(Rig &rig, Device &dev)
{
    rig.db.fingerprint = deviceFiles().devFingerprint;
    ASSERT_TRUE(rig.start(&dev.fd, TLS_PLUG_CONN_LATER));
    ASSERT_TRUE(rig.runDevice([&] {
        ASSERT_TRUE(dev.handshake(deviceFiles().devCert, deviceFiles().devKey));
        ASSERT_EQ(laterBanner(dev).size(), 32u);
    }));
    ASSERT_TRUE(rig.loop.runUntil([&] { return rig.upper.received.size() == 1; }));
}

// The plug above sends a record too large to go at once (queued) and turns
// its flow on again from inside the flow-on that ends that partial write;
// the device reads the record.
void flowOnFromInsideTheWritersFlowOn(Rig &rig, Device &dev)
{
    rig.upper.ep->setFlow = [](void *opaque, uint32_t on) {
        auto *self = static_cast<ScriptedPlug *>(opaque);
        const int r = ScriptedPlug::onFlow(opaque, on);
        netPlugSetFlow(self->ep, 1);
        return r;
    };
    PlugBuff b = heapBuff(pattern(30000));
    EXPECT_EQ(netPlugSendData(rig.upper.ep, &b), NETPLUG_SEND_QUEUED);
    netPlugReleaseBuff(&b);
    std::string frame;
    ASSERT_TRUE(rig.runDevice([&] { ASSERT_TRUE(dev.readExact(&frame, 30008)); }));
}

// The device (the TLS server) renegotiates while the plug above holds its
// input back and a record goes down: the write waits for the device's part
// of the new handshake, and the readable events it asks for serve the write
// only. The device's next record waits until the plug above turns its flow
// on: both records come up, in order, and the link stays up.
TEST_F(BvTlsPlugTest, RenegotiationWhileInputIsHeldBackLosesNoRecord)
{
    Rig rig;
    Device dev;
    ASSERT_NO_FATAL_FAILURE(startDataTransfer(rig, dev));
    BvTLSPlug *p = rig.plug();
    ASSERT_NE(p, nullptr);

    // The hello request, then record A, which the plug above queues.
    rig.upper.dataResults = {NETPLUG_SEND_QUEUED};
    ASSERT_TRUE(rig.runDevice([&] {
        ASSERT_EQ(SSL_renegotiate(dev.ssl), 1);
        ASSERT_EQ(SSL_do_handshake(dev.ssl), 1);
        ASSERT_TRUE(dev.write(be32(1) + "A" + "TRLR"));
    }));
    ASSERT_TRUE(rig.loop.runUntil([&] { return rig.upper.received.size() == 2; }));
    EXPECT_TRUE(trace.has("TLSPLUG: TCP Input deactivated"));
    ASSERT_TRUE(SSL_in_init(p->ssl));

    // The device has not answered the new hello yet: the write waits on a
    // read.
    PlugBuff down = heapBuff("down");
    EXPECT_EQ(netPlugSendData(rig.upper.ep, &down), NETPLUG_SEND_QUEUED);
    netPlugReleaseBuff(&down);
    ASSERT_EQ(p->writeWantsRead, 1);
    std::string got;
    ASSERT_TRUE(rig.runDevice([&] {
        ASSERT_TRUE(dev.readExact(&got, 12));
        ASSERT_TRUE(dev.write(be32(1) + "B" + "TRLR"));
    }));
    EXPECT_EQ(got, be32(4) + "down" + "\xDE\xAD\xBE\xEF");
    EXPECT_EQ(SSL_total_renegotiations(p->ssl), 1);
    EXPECT_TRUE(trace.has("Read indication while writing, probably due to key renegotiation"));
    ASSERT_TRUE(rig.loop.runUntil([&] { return !rig.upper.flowChanges.empty(); }));
    EXPECT_EQ(rig.upper.flowChanges.back(), "1");

    // B waits in the socket while the plug above holds its input back.
    pollfd pfd{rig.serverFd, POLLIN, 0};
    rig.loop.runUntil([&] { return poll(&pfd, 1, 0) == 1 || trace.has("TLSPLUG: Data lost"); });
    for (int i = 0; i < 3; i++) {
        rig.loop.pump();
    }
    EXPECT_EQ(rig.upper.received.size(), 2u);
    EXPECT_EQ(poll(&pfd, 1, 0), 1) << "B was read while the plug above held its input back";
    netPlugSetFlow(rig.upper.ep, 1);
    EXPECT_TRUE(rig.loop.runUntil([&] { return rig.upper.received.size() == 3; }, 10));
    ASSERT_EQ(rig.upper.received.size(), 3u);
    EXPECT_EQ(rig.upper.received[1], "A");
    EXPECT_EQ(rig.upper.received[2], "B");
    EXPECT_FALSE(trace.has("TLSPLUG: Data lost , no input receive queue"));
    EXPECT_EQ(rig.upper.disconnects, 0);
    ASSERT_NE(rig.plug(), nullptr);
    EXPECT_EQ(rig.plug()->state, BV_TLS_PLUG_DATA_TRANSFER_STATE);
}

// A record the plug above refuses (3) stays in the plug and goes up at the
// flow-on, before the record that came behind it; it is not reported lost.
TEST_F(BvTlsPlugTest, RefusedRecordGoesUpAtFlowOn)
{
    Rig rig;
    Device dev;
    ASSERT_NO_FATAL_FAILURE(startDataTransfer(rig, dev));
    rig.upper.dataResults = {NETPLUG_SEND_NONE};
    ASSERT_TRUE(rig.runDevice(
        [&] { ASSERT_TRUE(dev.write(be32(1) + "C" + "TRLR" + be32(1) + "D" + "TRLR")); }));
    ASSERT_TRUE(rig.loop.runUntil([&] { return rig.upper.received.size() == 2; }));
    for (int i = 0; i < 3; i++) {
        rig.loop.pump();
    }
    EXPECT_EQ(rig.upper.received.size(), 2u);
    netPlugSetFlow(rig.upper.ep, 1);
    const std::vector<std::string> got(rig.upper.received.begin() + 1, rig.upper.received.end());
    EXPECT_EQ(got, (std::vector<std::string>{"C", "C", "D"}));
    EXPECT_EQ(rig.upper.disconnects, 0);
    EXPECT_FALSE(trace.has("TLSPLUG: Data lost"));
}

// The plug above turns its flow on from inside the flow-on that ends a
// partial write: the record it refused goes up then.
TEST_F(BvTlsPlugTest, FlowOnFromInsideTheWritersFlowOnDeliversTheHeldRecord)
{
    Rig rig;
    Device dev;
    ASSERT_NO_FATAL_FAILURE(startDataTransfer(rig, dev));
    rig.upper.dataResults = {NETPLUG_SEND_NONE};
    ASSERT_TRUE(rig.runDevice([&] { ASSERT_TRUE(dev.write(be32(1) + "C" + "TRLR")); }));
    ASSERT_TRUE(rig.loop.runUntil([&] { return rig.upper.received.size() == 2; }));
    ASSERT_NO_FATAL_FAILURE(flowOnFromInsideTheWritersFlowOn(rig, dev));
    ASSERT_TRUE(rig.loop.runUntil([&] { return !rig.upper.flowChanges.empty(); }));
    const std::vector<std::string> got(rig.upper.received.begin() + 1, rig.upper.received.end());
    EXPECT_EQ(got, (std::vector<std::string>{"C", "C"}));
}

// A record handed down that cannot go out answers "the pair is gone" and
// takes the plug down with cause 6, and with it the TCP plug (cause 1):
// before data transfer, and when the device has reset the connection.
TEST_F(BvTlsPlugTest, TopPlugSendDataAnswersGoneWhenTheRecordCannotGo)
{
    const struct {
        const char *name;
        bool dataTransfer;
        const char *text;
    } cases[] = {
        {"before data transfer", false, "TLSPLUG: send data while not in DATA_TRANSFER_STATE"},
        {"device reset the connection", true, "TLSPLUG: Disconnect while writing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        Rig rig;
        rig.db.fingerprint = files().devFingerprint;
        Device dev;
        ASSERT_TRUE(rig.start(&dev.fd, TLS_PLUG_CONN_LATER));
        std::string ack;
        ASSERT_TRUE(rig.runDevice([&] {
            ASSERT_TRUE(dev.handshake(files().devCert, files().devKey));
            if (c.dataTransfer) {
                ASSERT_TRUE(dev.write("PLAT 1.0\nPROTO FRAME_SWITCH\r\n"));
                ASSERT_TRUE(dev.readExact(&ack, 32));
            }
        }));
        ASSERT_TRUE(rig.loop.runUntil(
            [&] { return c.dataTransfer ? !rig.upper.received.empty() : rig.binds > 0; }));
        ASSERT_NE(rig.plug(), nullptr);
        ASSERT_EQ(rig.plug()->state, c.dataTransfer ? BV_TLS_PLUG_DATA_TRANSFER_STATE
                                                    : BV_TLS_PLUG_RECEIVE_BANNER_STATE);
        if (c.dataTransfer) {
            // A reset, seen by the server's socket before the plug writes.
            linger hard{1, 0};
            setsockopt(dev.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
            close(dev.fd);
            dev.fd = -1;
            pollfd pfd{rig.serverFd, POLLIN, 0};
            ASSERT_EQ(poll(&pfd, 1, 10000), 1);
        }
        PlugBuff b = heapBuff("abcdef");
        EXPECT_EQ(netPlugSendData(rig.upper.ep, &b), NETPLUG_SEND_DISCONNECTED);
        netPlugReleaseBuff(&b);
        // The answer freed the pair.
        rig.upper.ep = nullptr;
        EXPECT_TRUE(trace.has(c.text));
        EXPECT_TRUE(trace.has("TLSPLUG: Destroying TLSPlug, cause=6"));
        EXPECT_EQ(rig.upper.disconnects, 0);
        EXPECT_EQ(rig.tcp.lastCause, NETPLUG_CAUSE_NORMAL);
        EXPECT_FALSE(rig.released);
    }
}

TEST_F(BvTlsPlugTest, AnotherCertificateIsRefusedWithFingerprintMismatch)
{
    struct Case {
        const char *name;
        bool chainWithRegistered;
    } cases[] = {{"other key", false}, {"other leaf, registered certificate above it", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        Rig rig;
        rig.db.fingerprint = files().devFingerprint;
        Device dev;
        ASSERT_TRUE(rig.start(&dev.fd, TLS_PLUG_CONN_LATER));
        bool handshook = true;
        ASSERT_TRUE(rig.runDevice([&] {
            handshook = dev.handshake(files().otherCert, files().otherKey,
                                      c.chainWithRegistered ? files().devCert : "");
        }));
        EXPECT_FALSE(handshook);
        EXPECT_EQ(rig.waitGone(), NETPLUG_CAUSE_PEER_CLOSED);
        EXPECT_TRUE(trace.has("TLSPLUG: Authentication error. Fingerprint mismatch."));
        EXPECT_TRUE(rig.released);
        EXPECT_EQ(rig.binds, 0);
    }
}

// A device that never asks for the server's certificate finishes the
// handshake without the client-certificate callback, where the stored
// fingerprint is compared. It is refused as a failed device check, whatever
// certificate it shows: nothing is bound above it and no start indication
// goes up; a device that asks and matches is bound (the tests above).
TEST_F(BvTlsPlugTest, DeviceThatNeverAsksForTheServerCertificateIsRefused)
{
    struct Case {
        const char *name;
        std::string cert, key;
    } cases[] = {
        {"other key, same common name", files().otherCert, files().otherKey},
        {"registered certificate", files().devCert, files().devKey},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        Rig rig;
        rig.db.fingerprint = files().devFingerprint;
        Device dev;
        dev.askForClientCert = false;
        ASSERT_TRUE(rig.start(&dev.fd, TLS_PLUG_CONN_LATER));
        ASSERT_TRUE(rig.runDevice([&] {
            if (dev.handshake(c.cert, c.key)) {
                laterBanner(dev);
                dev.closedByServer();
            }
        }));
        EXPECT_EQ(rig.waitGone(), NETPLUG_CAUSE_PEER_CLOSED);
        EXPECT_TRUE(trace.has("TLSPLUG: Authentication error. Fingerprint mismatch."));
        EXPECT_TRUE(trace.has("TLSPLUG: bvTLSPlugHandleHandshakeState() failed") ||
                    trace.has("TLSPLUG: bvTLSPlug: Failed to establish SSL tunnel."));
        EXPECT_EQ(rig.binds, 0);
        EXPECT_TRUE(rig.released);
        EXPECT_TRUE(rig.upper.received.empty());
        EXPECT_TRUE(dev.peerCertDer.empty());
    }
}

// ---- first connection ----

TEST_F(BvTlsPlugTest, FirstConnectionExchangesCertificates)
{
    Rig rig;
    rig.db.certificatePresent = false;
    Device dev;
    ASSERT_TRUE(rig.start(&dev.fd, TLS_PLUG_CONN_FIRST, "0123456789"));
    const std::string deviceCert = readFile(files().devDer);
    const std::string id = "device-serial-0001";
    std::string ack, header, rest;
    ASSERT_TRUE(rig.runDevice([&] {
        ASSERT_TRUE(dev.handshake(files().devCert, files().devKey));
        ASSERT_TRUE(dev.write(certMessage(deviceCert, id, kOtp)));
        ASSERT_TRUE(dev.readExact(&ack, 25));
        ASSERT_TRUE(dev.readExact(&header, 5));
        ASSERT_TRUE(dev.readExact(&rest, unbe32(header, 1) - 5));
        ASSERT_TRUE(dev.write(std::string("\x02\x00\x00\x00\x19", 5) + hmac(kOtp, kDevIdHex)));
        SSL_shutdown(dev.ssl);
        shutdown(dev.fd, SHUT_WR);
    }));
    ASSERT_EQ(rig.db.lookedUp.size(), 1u);
    EXPECT_EQ(rig.db.lookedUp[0], "0123456789");
    // Acknowledgement: [2][25][HMAC of the id received].
    EXPECT_EQ(ack, "\x02" + be32(25) + hmac(kOtp, id));
    // The server's certificate message: its certificate file and the id
    // taken from the device certificate, under the one-time password.
    const std::string msg = header + rest;
    ASSERT_EQ(msg[0], '\x01');
    ASSERT_EQ(msg[5], '\x03');
    const std::string serverCert = readFile(tlsFixtures().certDir + "/TpXCert.cer");
    const uint32_t c = unbe32(msg, 6);
    ASSERT_EQ(c, serverCert.size());
    EXPECT_EQ(msg.substr(10, c), serverCert);
    ASSERT_EQ(msg[10 + c], '\x04');
    const uint32_t d = unbe32(msg, 11 + c);
    EXPECT_EQ(msg.substr(15 + c, d), kDevIdHex);
    EXPECT_EQ(msg.substr(msg.size() - 20), hmac(kOtp, msg.substr(0, msg.size() - 20)));
    EXPECT_EQ(dev.peerCertDer, serverCert);
    // What was saved.
    EXPECT_EQ(rig.db.savedCert, deviceCert);
    EXPECT_EQ(rig.db.savedFingerprint, files().devFingerprint);
    EXPECT_EQ(rig.db.savedDevIdText, id);
    // The device closed: cause 6, the TCP plug taken down with 1.
    EXPECT_EQ(rig.waitGone(), NETPLUG_CAUSE_PEER_CLOSED);
    EXPECT_EQ(rig.binds, 1);
    EXPECT_EQ(rig.tcp.lastCause, NETPLUG_CAUSE_NORMAL);
    EXPECT_FALSE(trace.has(kOtp));
}

// ---- edge cases ----

struct EdgeCase {
    const char *name;
    uint32_t type;
    std::function<void(Rig &)> setup;
    // Runs on the device's thread after its handshake (which may fail).
    std::function<void(Device &)> device;
    int cause;             // -1: the plug is still there, the ACK arrived
    const char *traceText; // or ""
};

std::string laterBanner(Device &d)
{
    std::string ack;
    if (d.write("PLAT 1.0\nPROTO FRAME_SWITCH\r\n")) {
        d.readExact(&ack, 32);
    }
    return ack;
}

TEST_F(BvTlsPlugTest, EdgeTable)
{
    const std::string cert = readFile(files().devDer);
    std::string lastAck;
    auto sendAndAck = [&](const std::string &msg) {
        return [&lastAck, msg](Device &d) {
            lastAck.clear();
            if (d.write(msg)) {
                d.readExact(&lastAck, 25);
            }
        };
    };
    auto sendAndWaitClose = [](const std::string &msg) {
        return [msg](Device &d) {
            d.write(msg);
            d.closedByServer();
        };
    };
    std::string flipped = certMessage(cert, "dev", kOtp);
    flipped[flipped.size() - 7] ^= 0x10;
    const std::string split = certMessage(cert, "split-id", kOtp);
    const EdgeCase cases[] = {
        {"device id of 42 bytes", TLS_PLUG_CONN_FIRST, nullptr,
         sendAndAck(certMessage(cert, std::string(42, 'i'), kOtp)), -1, ""},
        {"device id of 43 bytes", TLS_PLUG_CONN_FIRST, nullptr,
         sendAndWaitClose(certMessage(cert, std::string(43, 'i'), kOtp)),
         NETPLUG_CAUSE_SEQUENCE_ERROR, "TLSPLUG: Dev ID appears to be malformed."},
        {"certificate of 2,048 bytes", TLS_PLUG_CONN_FIRST, nullptr,
         sendAndAck(certMessage(std::string(2048, 'c'), "dev", kOtp)), -1, ""},
        {"certificate of 2,049 bytes", TLS_PLUG_CONN_FIRST, nullptr,
         sendAndWaitClose(certMessage(std::string(2049, 'c'), "dev", kOtp)),
         NETPLUG_CAUSE_SEQUENCE_ERROR,
         "TLSPLUG: Cannot hold the whole certificate. Insufficient space."},
        {"message length 34", TLS_PLUG_CONN_FIRST, nullptr,
         sendAndWaitClose("\x01" + be32(34) + std::string(29, 'x')), NETPLUG_CAUSE_SEQUENCE_ERROR,
         "TLSPLUG: Certificate message length (34) out of range"},
        {"message length 0xFFFFFFFF", TLS_PLUG_CONN_FIRST, nullptr,
         sendAndWaitClose("\x01" + be32(0xFFFFFFFFu) + std::string(29, 'x')),
         NETPLUG_CAUSE_SEQUENCE_ERROR,
         "TLSPLUG: Certificate message length (4294967295) out of range"},
        {"certificate length past the message", TLS_PLUG_CONN_FIRST, nullptr,
         sendAndWaitClose("\x01" + be32(40) + "\x03" + be32(0xFFFFFFF0u) + std::string(30, 'x')),
         NETPLUG_CAUSE_SEQUENCE_ERROR, "TLSPLUG: Certificate length runs past the end"},
        {"one HMAC bit flipped", TLS_PLUG_CONN_FIRST, nullptr, sendAndWaitClose(flipped),
         NETPLUG_CAUSE_SEQUENCE_ERROR,
         "TLSPLUG: Calculated HMAC of the certificate message doesn't match the HMAC received "
         "in the message"},
        {"message over three TLS records", TLS_PLUG_CONN_FIRST, nullptr,
         [&](Device &d) {
             lastAck.clear();
             if (d.write(split.substr(0, 3)) && d.write(split.substr(3, 500)) &&
                 d.write(split.substr(503))) {
                 d.readExact(&lastAck, 25);
             }
         },
         -1, ""},
        {"data while the server certificate is being sent", TLS_PLUG_CONN_FIRST,
         [](Rig &r) { r.db.holdSaves = true; },
         [&](Device &d) {
             std::string ack;
             d.write(certMessage(cert, "dev", kOtp));
             d.readExact(&ack, 25);
             d.write("junk");
             d.closedByServer();
         },
         NETPLUG_CAUSE_SEQUENCE_ERROR, "TLSPLUG: Bogus bvTLSPlug state 10"},
        {"no progress after the last connect step", TLS_PLUG_CONN_FIRST,
         [](Rig &) { bvTLSPlugConnectTimeout = 300000; },
         [](Device &d) { d.closedByServer(); }, NETPLUG_CAUSE_CONNECT_REFUSED,
         "TLSPLUG: timeout receive cert state"},
        {"empty one-time password", TLS_PLUG_CONN_FIRST, [](Rig &r) { r.db.otp.clear(); },
         sendAndWaitClose(certMessage(cert, "dev", "")), NETPLUG_CAUSE_SEQUENCE_ERROR,
         "TLSPLUG: The device's one-time password is empty"},
        {"lookup refused", TLS_PLUG_CONN_FIRST, [](Rig &r) { r.db.found = false; }, nullptr,
         NETPLUG_CAUSE_UNRESOLVED, "!=  TLSPLUGDB_DONE"},
        {"no stored certificate", TLS_PLUG_CONN_LATER,
         [](Rig &r) { r.db.certificatePresent = false; }, nullptr, NETPLUG_CAUSE_CONNECT_REFUSED,
         "TLSPLUG: Device record found, but certificate is missing."},
        {"unsupported protocol", TLS_PLUG_CONN_LATER, nullptr,
         [](Device &d) {
             d.write("PLAT 1.0\nPROTO OTHER_THING\r\n");
             d.closedByServer();
         },
         NETPLUG_CAUSE_SEQUENCE_ERROR,
         "TLSPLUG: Received banner for unsupported protocol ('PROTO OTHER_THING"},
        {"frame length 0", TLS_PLUG_CONN_LATER, nullptr,
         [](Device &d) {
             laterBanner(d);
             d.write(be32(0));
             d.closedByServer();
         },
         NETPLUG_CAUSE_ENCODING_ERROR, "TLSPLUG: Header indicates 0 size packet"},
        {"frame length 52,428,801", TLS_PLUG_CONN_LATER, nullptr,
         [](Device &d) {
             laterBanner(d);
             d.write(be32(52428801));
             d.closedByServer();
         },
         NETPLUG_CAUSE_TOO_LARGE, "TLSPLUG: Header indicates oversize packet size=52428801"},
    };
    for (const EdgeCase &c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        bvTLSPlugConnectTimeout = 30000000;
        Rig rig;
        rig.db.fingerprint = files().devFingerprint;
        if (c.setup) {
            c.setup(rig);
        }
        Device dev;
        ASSERT_TRUE(rig.start(&dev.fd, c.type, "42"));
        ASSERT_TRUE(rig.runDevice([&] {
            if (dev.handshake(files().devCert, files().devKey) && c.device) {
                c.device(dev);
            }
        }));
        if (c.cause < 0) {
            EXPECT_EQ(lastAck.size(), 25u);
            EXPECT_EQ(rig.upper.disconnects, 0);
            continue;
        }
        EXPECT_EQ(rig.waitGone(), c.cause);
        EXPECT_TRUE(trace.has(c.traceText)) << c.traceText;
        // Before the stack is bound the record is released; after it the
        // TCP plug is taken down with cause 1.
        if (rig.binds > 0) {
            EXPECT_EQ(rig.tcp.lastCause, NETPLUG_CAUSE_NORMAL);
            EXPECT_FALSE(rig.released);
        } else {
            EXPECT_TRUE(rig.released);
        }
    }
}

// A framed record from the device (its trailer is not examined).
std::string rec(const std::string &payload)
{
    return be32(static_cast<uint32_t>(payload.size())) + payload + "TRLR";
}

// The device renegotiates and goes on sending records before it reads the
// plug's hello, while a record of the plug above waits for the new
// handshake: those records are the reader's to take (a write that met one
// would end the session). They all come up, in order, when the plug above
// takes input; while it holds its input back the plug holds at most one
// record and leaves the rest in the socket.
TEST_F(BvTlsPlugTest, RecordsBeforeTheAnswerToARenegotiationAreRead)
{
    const int kBurst = 32;
    for (const int answer : {NETPLUG_SEND_OK, NETPLUG_SEND_QUEUED}) {
        SCOPED_TRACE(answer);
        Rig rig;
        Device dev;
        ASSERT_NO_FATAL_FAILURE(startDataTransfer(rig, dev));
        rig.upper.dataResults = {answer};
        ASSERT_TRUE(rig.runDevice([&] {
            ASSERT_EQ(SSL_renegotiate(dev.ssl), 1);
            ASSERT_EQ(SSL_do_handshake(dev.ssl), 1);
            ASSERT_TRUE(dev.write(rec("A")));
        }));
        ASSERT_TRUE(rig.loop.runUntil([&] { return rig.upper.received.size() == 2; }));
        PlugBuff down = heapBuff("down");
        EXPECT_EQ(netPlugSendData(rig.upper.ep, &down), NETPLUG_SEND_QUEUED);
        netPlugReleaseBuff(&down);
        ASSERT_EQ(rig.plug()->writeWantsRead, 1);
        std::vector<std::string> sent{"A"};
        std::string burst;
        for (int i = 0; i < kBurst; i++) {
            sent.push_back(pattern(1000, static_cast<char>('a' + i % 20)));
            burst += rec(sent.back());
        }
        ASSERT_TRUE(rig.runDevice([&] { ASSERT_TRUE(dev.write(burst)); }));
        if (answer == NETPLUG_SEND_QUEUED) {
            // The whole burst has reached the plug's socket (the device's
            // output is acknowledged); a few more turns.
            ASSERT_TRUE(rig.loop.runUntil([&] {
                int unsent = -1;
                return ioctl(dev.fd, TIOCOUTQ, &unsent) == 0 && unsent == 0;
            }));
            size_t most = 0;
            for (int i = 0; i < 10; i++) {
                rig.loop.pump();
                ASSERT_NE(rig.plug(), nullptr);
                most = std::max(most, plugBuffDataLength(&rig.plug()->input));
            }
            EXPECT_EQ(rig.upper.received.size(), 2u);
            EXPECT_LE(most, 1008u);
            pollfd pfd{rig.serverFd, POLLIN, 0};
            EXPECT_EQ(poll(&pfd, 1, 0), 1);
            netPlugSetFlow(rig.upper.ep, 1);
        }
        ASSERT_TRUE(rig.loop.runUntil([&] { return rig.upper.received.size() == 2 + kBurst; }));
        std::string got;
        ASSERT_TRUE(rig.runDevice([&] {
            ASSERT_TRUE(dev.readExact(&got, 12));
            ASSERT_TRUE(dev.write(rec("B")));
        }));
        EXPECT_EQ(got, be32(4) + "down" + "\xDE\xAD\xBE\xEF");
        sent.push_back("B");
        ASSERT_TRUE(rig.loop.runUntil([&] { return rig.upper.received.size() == 3 + kBurst; }));
        EXPECT_EQ(std::vector<std::string>(rig.upper.received.begin() + 1, rig.upper.received.end()),
                  sent);
        EXPECT_EQ(SSL_total_renegotiations(rig.plug()->ssl), 1);
        EXPECT_FALSE(SSL_in_init(rig.plug()->ssl));
        EXPECT_EQ(rig.upper.disconnects, 0);
    }
}

// Records OpenSSL has already decrypted (one TLS record holds them all)
// announce themselves by no readable event: they come up, in order, at each
// flow-on of the plug above, also one it refuses (3) and one given from
// inside the flow-on that ends a partial write.
TEST_F(BvTlsPlugTest, DecryptedRecordsComeUpInOrderAcrossFlowChanges)
{
    Rig rig;
    Device dev;
    ASSERT_NO_FATAL_FAILURE(startDataTransfer(rig, dev));
    rig.upper.dataResults = {NETPLUG_SEND_QUEUED, NETPLUG_SEND_NONE, NETPLUG_SEND_OK,
                             NETPLUG_SEND_QUEUED};
    ASSERT_TRUE(rig.runDevice([&] {
        ASSERT_TRUE(dev.write(rec("R1") + rec("R2") + rec("R3") + rec("R4") + rec("R5")));
    }));
    ASSERT_TRUE(rig.loop.runUntil([&] { return rig.upper.received.size() == 2; }));
    ASSERT_GT(SSL_pending(rig.plug()->ssl), 0);
    netPlugSetFlow(rig.upper.ep, 1);  // R2 refused
    EXPECT_EQ(rig.upper.received.size(), 3u);
    netPlugSetFlow(rig.upper.ep, 1);  // R2 taken, R3 queued
    EXPECT_EQ(rig.upper.received.size(), 5u);
    ASSERT_NO_FATAL_FAILURE(flowOnFromInsideTheWritersFlowOn(rig, dev));
    ASSERT_TRUE(rig.loop.runUntil([&] { return rig.upper.received.size() == 7; }));
    const std::vector<std::string> got(rig.upper.received.begin() + 1, rig.upper.received.end());
    EXPECT_EQ(got, (std::vector<std::string>{"R1", "R2", "R2", "R3", "R4", "R5"}));
}

// The device closes (close notify, then FIN) behind records the plug holds
// for the plug above: they come up at its flow-on, before the disconnect.
TEST_F(BvTlsPlugTest, HeldRecordsComeUpBeforeTheDevicesClose)
{
    for (const int answer : {NETPLUG_SEND_QUEUED, NETPLUG_SEND_NONE}) {
        SCOPED_TRACE(answer);
        Rig rig;
        Device dev;
        ASSERT_NO_FATAL_FAILURE(startDataTransfer(rig, dev));
        rig.upper.dataResults = {answer};
        ASSERT_TRUE(rig.runDevice([&] {
            ASSERT_TRUE(dev.write(rec("R1") + rec("R2")));
            ASSERT_TRUE(dev.write(rec("R3")));
            SSL_shutdown(dev.ssl);
            shutdown(dev.fd, SHUT_WR);
        }));
        ASSERT_TRUE(rig.loop.runUntil([&] { return rig.upper.received.size() == 2; }));
        for (int i = 0; i < 5; i++) {
            rig.loop.pump();
        }
        EXPECT_EQ(rig.upper.disconnects, 0);
        netPlugSetFlow(rig.upper.ep, 1);
        EXPECT_EQ(rig.waitGone(), NETPLUG_CAUSE_READ_ERROR);
        std::vector<std::string> want{"R1", "R2", "R3"};
        if (answer == NETPLUG_SEND_NONE) {
            want.insert(want.begin(), "R1");
        }
        EXPECT_EQ(std::vector<std::string>(rig.upper.received.begin() + 1, rig.upper.received.end()),
                  want);
    }
}

// The plug above goes away from inside the hand-up of a record its flow-on
// brought, by either flow-on: the plug ends after the call, the TCP plug
// with it.
TEST_F(BvTlsPlugTest, PlugAboveGoingAwayInsideAResumedHandUp)
{
    for (const bool viaWriter : {false, true}) {
        SCOPED_TRACE(viaWriter);
        trace.clear();
        Rig rig;
        Device dev;
        ASSERT_NO_FATAL_FAILURE(startDataTransfer(rig, dev));
        rig.upper.dataResults = {NETPLUG_SEND_NONE};
        ASSERT_TRUE(rig.runDevice([&] { ASSERT_TRUE(dev.write(rec("R1") + rec("R2"))); }));
        ASSERT_TRUE(rig.loop.runUntil([&] { return rig.upper.received.size() == 2; }));
        rig.upper.ep->dataXfer = [](void *opaque, PlugBuff *buf) -> int {
            auto *self = static_cast<ScriptedPlug *>(opaque);
            ScriptedPlug::onData(opaque, buf);
            NetPlug *ep = self->ep;
            self->ep = nullptr;
            netPlugDisconnect(ep, NETPLUG_CAUSE_NORMAL);
            return NETPLUG_SEND_DISCONNECTED;
        };
        if (viaWriter) {
            ASSERT_NO_FATAL_FAILURE(flowOnFromInsideTheWritersFlowOn(rig, dev));
        } else {
            netPlugSetFlow(rig.upper.ep, 1);
        }
        EXPECT_TRUE(rig.loop.runUntil([&] { return rig.tcpGone(); }));
        ASSERT_EQ(rig.upper.received.size(), 3u);
        EXPECT_EQ(rig.upper.received[2], "R1");
        EXPECT_TRUE(trace.has("TLSPLUG: Destroying TLSPlug, cause=6"));
    }
}

}  // namespace
