// The GUI TLS server plug on accepted loopback sockets: the handshake with
// openssl s_client and with a client on OpenSSL's SSL calls, records both
// ways, framing errors, flow, re-entry, and the handshake's time-outs and
// failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "transports/tls/gui_tls_plug.h"
#include "transports/tls/tls_service.h"
#include "transports/tls/tls_test_support.h"

namespace {

using kvxtest::GuiTlsClient;
using kvxtest::GuiTlsRig;

// The tests run the GUI TLS server plug end to end: a client connects to the rig's listener over
// loopback, the plug does its handshake, and a scripted plug above records what comes up. Blocking
// clients run apart from the test's own waits, on a thread or through the rig, and atomic flags
// hold them at chosen points. The finished handshake itself arrives as an empty buffer, so
// received[0] is "" and the client's records start at index 1. Settings such as the handshake
// time-out are process-wide and must be changed before the client connects.
class GuiTlsPlugTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The rig is a member and so is built before SetUp runs; a failed assertion here keeps the
        // test body from running at all.
        ASSERT_TRUE(kvxtest::tlsFixtures().ok);
        kvxtest::tlsDefaults();
        ASSERT_NE(rig.port, 0);
    }
    void TearDown() override { kvxtest::tlsDefaults(); }

    // The upper plug of the first connection once it exists.
    kvxtest::ScriptedPlug *first() { return rig.upper(0); }
    // There is no upper plug until the listener has accepted a connection, so a test must wait for
    // it before it uses first() directly.
    bool waitForUpper()
    {
        return rig.waitFor([&] { return first() != nullptr; });
    }
    // The null check matters because the predicate is also tried before the connection has been
    // accepted.
    bool waitForCause(int cause)
    {
        return rig.waitFor([&] { return first() != nullptr && first()->lastCause == cause; });
    }

    GuiTlsRig rig;
};

// Releases a client thread's waits and joins it at the end of a test, also
// one that ended early.
struct ClientThread {
    // The flags and whatever else the thread's lambda captures must be declared before the
    // ClientThread, so that they are destroyed after the join.
    std::vector<std::atomic<bool> *> flags;
    std::thread t;
    ~ClientThread()
    {
        // The flags go up before the join: a client still spinning on one would never end, and the
        // join would hang. After a normal end this changes nothing that matters.
        for (std::atomic<bool> *f : flags) {
            *f = true;
        }
        // A test that ran to its end has joined already, and a second join would throw. Destroying
        // a thread that is still joinable would end the process.
        if (t.joinable()) {
            t.join();
        }
    }
};

// A raw TCP connection to the listener, no TLS.
struct RawClient {
    GuiTlsClient c;
    explicit RawClient(uint16_t port) : c(port) {}
    void send(const std::string &bytes)
    {
        // MSG_NOSIGNAL turns a send on a closed connection into an error return instead of a
        // SIGPIPE that kills the test process. The assertion leaves only this helper; the calling
        // test runs on.
        ASSERT_EQ(::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
};

// Checks the plug against a client that shares no code with the test helpers, including that the
// server's certificate verifies for 127.0.0.1.
TEST_F(GuiTlsPlugTest, OpensslSClientCompletesTheHandshake)
{
    kvxtest::TlsTraceCapture trace;
    std::string output;
    int status = -1;
    ASSERT_TRUE(rig.runClient([&] {
        // Input from /dev/null makes s_client end by itself once connected. The -brief summary
        // goes to stderr, which popen does not capture, hence the 2>&1. With -verify_return_error
        // a bad certificate shows in the exit status.
        const std::string command = "openssl s_client -connect 127.0.0.1:" +
                                    std::to_string(rig.port) + " -CAfile '" +
                                    kvxtest::tlsFixtures().caPem +
                                    "' -verify_return_error -verify_ip 127.0.0.1 -brief "
                                    "</dev/null 2>&1";
        FILE *f = popen(command.c_str(), "r");
        char line[512];
        while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
            output += line;
        }
        status = f != nullptr ? pclose(f) : -1;
    }));
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("CONNECTION ESTABLISHED"), std::string::npos) << output;
    EXPECT_NE(output.find("Verification: OK"), std::string::npos) << output;
    ASSERT_TRUE(waitForUpper());
    ASSERT_FALSE(first()->events.empty());
    // The first event above must be the empty buffer that announces the end of the handshake,
    // ahead of anything else.
    EXPECT_EQ(first()->events[0], "data:0");
    EXPECT_TRUE(trace.has("GUITLSPLUG: GUI Server finished TLS Handshake with GUI Client and is "
                          "now in Data Transfer state."));
    EXPECT_TRUE(trace.has("guiTlsPlugBuildStacksReq: success"));
}

// Records both ways: 10 bytes and 1 MiB up, the same down (a borrowed
// buffer and a heap buffer without headroom among them); a write larger
// than one step answers 2 and flow comes back when it is out.
TEST_F(GuiTlsPlugTest, RecordsBothWaysWithFlowAfterAPartialWrite)
{
    const std::string small = kvxtest::pattern(10);
    const std::string big = kvxtest::pattern(1 << 20, 'A');
    std::atomic<bool> done{false};
    std::atomic<bool> sent{false};
    std::string back1, back2, back3;
    bool clientOk = false;
    ClientThread client{{&sent}, {}};
    client.t = std::thread([&] {
        GuiTlsClient c(rig.port);
        // The large record has 1048576 bytes, twice GUI_TLS_INPUT_SIZE, so it cannot come up whole
        // from an input buffer of the standard size.
        clientOk = c.handshake(kvxtest::tlsFixtures().caPem) && c.writeRecord(small) &&
                   c.writeRecord(big);
        // The client starts reading only after all three writes down have been made.
        while (clientOk && !sent) {
            std::this_thread::yield();
        }
        clientOk = clientOk && c.readRecord(&back1) && c.readRecord(&back2) &&
                   c.readRecord(&back3);
        done = true;
    });
    ASSERT_TRUE(rig.waitFor([&] { return first() != nullptr && first()->received.size() == 3; }));
    EXPECT_EQ(first()->received[0], "");
    EXPECT_EQ(first()->received[1], small);
    EXPECT_EQ(first()->received[2], big);

    NetPlug *ep = first()->ep;
    uint8_t borrowed[10];
    memcpy(borrowed, small.data(), small.size());
    PlugBuff b{};
    // The storage is exactly the 10 payload bytes, so the 4-byte length cannot be put in front of
    // them in place. The array is on the stack, which is why this buffer is not released like the
    // heap ones.
    netPlugBindBuff(&b, PLUG_BUFF_BORROWED, borrowed, 0, sizeof(borrowed));
    b.dataEnd = b.dataStart + sizeof(borrowed);
    EXPECT_EQ(netPlugSendData(ep, &b), NETPLUG_SEND_OK);
    // Room for 2 bytes is less than the 4-byte length needs, so the plug must find another place
    // for the header here too.
    PlugBuff tight = kvxtest::heapBuff(small, 2);
    EXPECT_EQ(netPlugSendData(ep, &tight), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&tight);
    PlugBuff large = kvxtest::heapBuff(big);
    // With its header the record is 1048580 bytes, or 64 steps of 16384 and 4 bytes more, so it
    // cannot leave in one step. The caller's buffer is released right afterwards, while most of it
    // is still unsent; back3 shows whether the plug kept the rest intact.
    EXPECT_EQ(netPlugSendData(ep, &large), NETPLUG_SEND_QUEUED);
    netPlugReleaseBuff(&large);
    // The flow-on must not come from inside the send that answered "queued".
    EXPECT_TRUE(first()->flowChanges.empty());
    sent = true;
    EXPECT_TRUE(rig.waitFor([&] { return done.load() && !first()->flowChanges.empty(); }));
    client.t.join();
    EXPECT_TRUE(clientOk);
    EXPECT_EQ(back1, small);
    EXPECT_EQ(back2, small);
    EXPECT_EQ(back3, big);
    // Only the queued write may produce a flow-on; the two small ones were complete when they
    // returned.
    ASSERT_EQ(first()->flowChanges.size(), 1u);
    EXPECT_EQ(first()->flowChanges[0], "1");
}

// A length field split over two TLS records, then two records in one TLS
// record: the second needs no further input.
TEST_F(GuiTlsPlugTest, SplitHeaderAndTwoRecordsInOneTlsRecord)
{
    std::atomic<bool> stop{false};
    bool clientOk = false;
    ClientThread client{{&stop}, {}};
    client.t = std::thread([&] {
        GuiTlsClient c(rig.port);
        const std::string h = GuiTlsClient::header(5);
        // The first write carries 2 of the 4 length bytes, the second the other 2 and the payload.
        // The third holds 7 + 9 = 16 bytes for two whole records.
        clientOk = c.handshake(kvxtest::tlsFixtures().caPem) && c.writeAll(h.substr(0, 2)) &&
                   c.writeAll(h.substr(2) + "first") &&
                   c.writeAll(GuiTlsClient::header(3) + "two" + GuiTlsClient::header(5) + "three");
        // The connection stays open until the records have arrived, so that no close can wake the
        // reader and hide a record left lying in the plug.
        while (!stop) {
            std::this_thread::yield();
        }
    });
    EXPECT_TRUE(rig.waitFor([&] { return first() != nullptr && first()->received.size() == 4; }));
    stop = true;
    client.t.join();
    EXPECT_TRUE(clientOk);
    ASSERT_EQ(first()->received.size(), 4u);
    EXPECT_EQ(first()->received[1], "first");
    EXPECT_EQ(first()->received[2], "two");
    EXPECT_EQ(first()->received[3], "three");
}

// A plug above that answers 2 (queued) or 3 (refused) turns reading off;
// its flow-on delivers what it refused, then what OpenSSL already
// decrypted, also when it turns its flow on from inside the flow-on that
// ends a partial write. Nothing is lost, nor reported lost.
TEST_F(GuiTlsPlugTest, HeldBackInputWaitsForFlowOn)
{
    struct Case {
        const char *name;
        int answer;
        bool fromWritersFlowOn;
        const char *text;
        std::vector<std::string> afterFlowOn;
    };
    const Case cases[] = {
        {"queued", NETPLUG_SEND_QUEUED, false, "GUITLSPLUG: TCP Input deactivated", {"two"}},
        {"refused", NETPLUG_SEND_NONE, false, nullptr, {"one", "two"}},
        {"refused, flow on from inside the writer's flow-on", NETPLUG_SEND_NONE, true, nullptr,
         {"one", "two"}},
    };
    // One rig serves all cases, and its upper plugs are numbered by connection, so each case looks
    // at its own index.
    size_t index = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        rig.onAccept = [&k](kvxtest::ScriptedPlug &u) {
            // The first answer is for the empty buffer that ends the handshake, the second for
            // "one".
            u.dataResults = {NETPLUG_SEND_OK, k.answer};
        };
        std::atomic<bool> stop{false};
        bool clientOk = false;
        ClientThread client{{&stop}, {}};
        client.t = std::thread([&] {
            GuiTlsClient c(rig.port);
            clientOk = c.handshake(kvxtest::tlsFixtures().caPem) &&
                       c.writeAll(GuiTlsClient::header(3) + "one" + GuiTlsClient::header(3) +
                                  "two");
            while (!stop) {
                std::this_thread::yield();
            }
        });
        kvxtest::TlsTraceCapture trace;
        kvxtest::ScriptedPlug *u = nullptr;
        ASSERT_TRUE(rig.waitFor([&] {
            u = rig.upper(index);
            return u != nullptr && u->received.size() == 2;
        }));
        // These extra rounds give a "two" delivered too early the chance to show up. The count of
        // 2 is the empty buffer and "one", which is recorded even when it is refused.
        for (int i = 0; i < 10; i++) {
            rig.loop.pump();
        }
        EXPECT_EQ(u->received.size(), 2u);
        if (k.text != nullptr) {
            EXPECT_TRUE(trace.has(k.text));
        }
        if (k.fromWritersFlowOn) {
            // The replaced callback first records the flow change as usual, then turns the plug's
            // input on while the plug is still inside its own flow-on call.
            u->ep->setFlow = [](void *opaque, uint32_t on) {
                auto *self = static_cast<kvxtest::ScriptedPlug *>(opaque);
                const int r = kvxtest::ScriptedPlug::onFlow(opaque, on);
                netPlugSetFlow(self->ep, 1);
                return r;
            };
            // 30000 bytes are more than one write step of 16384, so the send is queued and a
            // flow-on must follow.
            PlugBuff down = kvxtest::heapBuff(kvxtest::pattern(30000));
            EXPECT_EQ(netPlugSendData(u->ep, &down), NETPLUG_SEND_QUEUED);
            netPlugReleaseBuff(&down);
            EXPECT_TRUE(rig.waitFor([&] { return !u->flowChanges.empty(); }));
        } else {
            // Nothing pumps the loop between this call and the checks below, so the held records
            // must be delivered before netPlugSetFlow returns.
            netPlugSetFlow(u->ep, 1);
        }
        stop = true;
        client.t.join();
        EXPECT_TRUE(clientOk);
        // The empty buffer and the first "one" are skipped. A refused "one" is therefore seen
        // twice in all, a queued one once.
        const std::vector<std::string> got(u->received.begin() + 2, u->received.end());
        EXPECT_EQ(got, k.afterFlowOn);
        // The loop has not run since the client was told to stop, so the client's own close cannot
        // be counted here.
        EXPECT_EQ(u->disconnects, 0);
        EXPECT_FALSE(trace.has("GUITLSPLUG: Data lost"));
        index++;
    }
}

// A TLS 1.3 key update (update requested) and a close notify behind records
// the plug holds for the plug above: a record sent down meanwhile reaches
// the client, and at the flow-on the records come up in order, then the
// disconnect.
TEST_F(GuiTlsPlugTest, KeyUpdateAndCloseBehindHeldRecords)
{
    rig.onAccept = [](kvxtest::ScriptedPlug &u) {
        u.dataResults = {NETPLUG_SEND_OK, NETPLUG_SEND_QUEUED};
    };
    std::atomic<bool> wrote{false};
    std::atomic<bool> stop{false};
    bool clientOk = false;
    std::string back;
    ClientThread client{{&stop}, {}};
    client.t = std::thread([&] {
        GuiTlsClient c(rig.port);
        // SSL_key_update only schedules the message; it travels with the next write, ahead of
        // "two". Asking for an update in return means that the server's session has something of
        // its own to send while the plug holds its input back.
        clientOk = c.handshake(kvxtest::tlsFixtures().caPem) && c.writeRecord("one") &&
                   SSL_key_update(c.ssl, SSL_KEY_UPDATE_REQUESTED) == 1 && c.writeRecord("two") &&
                   c.writeRecord("three");
        // Key updates exist only in TLS 1.3; with an older version the test would prove nothing.
        clientOk = clientOk && SSL_version(c.ssl) == TLS1_3_VERSION;
        wrote = true;
        clientOk = clientOk && c.readRecord(&back);
        // The close notify is followed by closing only the sending side, so the socket itself
        // stays open until the test has seen the disconnect.
        SSL_shutdown(c.ssl);
        shutdown(c.fd, SHUT_WR);
        while (!stop) {
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(rig.waitFor([&] { return first() != nullptr && first()->received.size() == 2; }));
    ASSERT_TRUE(rig.waitFor([&] { return wrote.load(); }));
    PlugBuff down = kvxtest::heapBuff("down");
    // Input held back must not block output: this send has to complete while reading is still off.
    EXPECT_EQ(netPlugSendData(first()->ep, &down), NETPLUG_SEND_OK);
    netPlugReleaseBuff(&down);
    for (int i = 0; i < 20; i++) {
        rig.loop.pump();
    }
    // Neither the held records nor the close behind them may reach the plug above before it turns
    // its flow on.
    EXPECT_EQ(first()->received.size(), 2u);
    EXPECT_EQ(first()->disconnects, 0);
    netPlugSetFlow(first()->ep, 1);
    EXPECT_TRUE(rig.waitFor([&] { return first()->disconnects > 0; }));
    stop = true;
    client.t.join();
    EXPECT_TRUE(clientOk);
    EXPECT_EQ(back, "down");
    // "one" was answered with "queued", which counts as taken, so it must appear only once.
    EXPECT_EQ(std::vector<std::string>(first()->received.begin() + 1, first()->received.end()),
              (std::vector<std::string>{"one", "two", "three"}));
}

// Lengths just outside the valid range, 0 and GUI_TLS_RECORD_MAX + 1, must each close the
// connection with their own cause.
TEST_F(GuiTlsPlugTest, BadLengthsEndTheConnection)
{
    struct Case {
        uint32_t length;
        int cause;
        const char *text;
    };
    const Case cases[] = {
        {0, NETPLUG_CAUSE_ENCODING_ERROR, "GUITLSPLUG: Header indicates 0 size packet for fd="},
        {52428801, NETPLUG_CAUSE_TOO_LARGE,
         "GUITLSPLUG: Header indicates oversize packet size=52428801=0x03200001 DISCONNECTING"},
    };
    size_t index = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.length);
        kvxtest::TlsTraceCapture trace;
        bool closed = false;
        ASSERT_TRUE(rig.runClient([&] {
            GuiTlsClient c(rig.port);
            closed = c.handshake(kvxtest::tlsFixtures().caPem) &&
                     c.writeAll(GuiTlsClient::header(k.length)) && c.closedByServer();
        }));
        EXPECT_TRUE(closed);
        ASSERT_TRUE(rig.waitFor([&] {
            return rig.upper(index) != nullptr && rig.upper(index)->lastCause == k.cause;
        }));
        EXPECT_TRUE(trace.has(k.text));
        index++;
    }
}

// A record of exactly GUI_TLS_RECORD_MAX bytes is accepted, and memory is taken for bytes
// received, not for the length a client announces.
TEST_F(GuiTlsPlugTest, LargestRecordGrowsTheInputBufferAsItsBytesArrive)
{
    const size_t length = 52428800;
    std::atomic<bool> more{false};
    std::atomic<bool> stop{false};
    bool clientOk = false;
    ClientThread client{{&more, &stop}, {}};
    client.t = std::thread([&] {
        GuiTlsClient c(rig.port);
        std::string record = GuiTlsClient::header(static_cast<uint32_t>(length));
        record += std::string(length, 'z');
        // Index 4 is the first payload byte after the length. The marks at both ends show up bytes
        // lost or shifted while the buffer grows.
        record[4] = 'a';
        record.back() = 'b';
        // 1004 bytes are the header and 1000 bytes of payload: enough for the plug to know the
        // length, far too few to need a larger buffer.
        clientOk = c.handshake(kvxtest::tlsFixtures().caPem) && c.writeAll(record.substr(0, 1004));
        while (clientOk && !more) {
            std::this_thread::yield();
        }
        clientOk = clientOk && c.writeAll(record.substr(1004));
        // Closing with the server's session tickets unread would reset the
        // connection under the record's tail.
        while (!stop) {
            std::this_thread::yield();
        }
    });
    EXPECT_TRUE(rig.waitFor([&] { return rig.plug() != nullptr && rig.plug()->recordLength != 0; }));
    GuiTlsPlug *p = rig.plug();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->recordLength, length);
    // The length announced takes nothing: the standard buffer holds the
    // bytes so far.
    EXPECT_EQ(static_cast<size_t>(p->input.limit - p->input.base), 524288u);
    EXPECT_EQ(plugBuffHeadroom(&p->input), 128u);
    more = true;
    // On the way, the buffer is never much more than twice what it holds.
    size_t worst = 0;
    size_t largest = 0;
    EXPECT_TRUE(rig.waitFor([&] {
        // The plug is sampled each time the condition is tried, and only while this record is
        // under way.
        if (GuiTlsPlug *q = rig.plug(); q != nullptr && q->recordLength == length) {
            const size_t block = static_cast<size_t>(q->input.limit - q->input.base);
            const size_t used = static_cast<size_t>(q->input.dataEnd - q->input.base);
            largest = std::max(largest, block);
            // With 1000000 bytes in use the block may be 2000000 + 16384 bytes; with 200000 in use
            // the standard size rules, giving 524288 + 16384.
            if (block > std::max<size_t>(524288, 2 * used) + GUI_TLS_WRITE_STEP) {
                worst = std::max(worst, block);
            }
        }
        return first()->received.size() == 2;
    }, 40));
    EXPECT_EQ(worst, 0u);
    // Doubling alone would overshoot near the end: with 40000000 bytes in use it would allow
    // 80000000. Growth must stop at what the record needs, with at most 256 bytes over.
    EXPECT_LE(largest, length + 256);
    stop = true;
    client.t.join();
    EXPECT_TRUE(clientOk);
    ASSERT_EQ(first()->received.size(), 2u);
    const std::string &got = first()->received[1];
    ASSERT_EQ(got.size(), length);
    EXPECT_EQ(got.front(), 'a');
    EXPECT_EQ(got.back(), 'b');
    // The grown buffer is not kept for the records after it.
    EXPECT_EQ(static_cast<size_t>(rig.plug()->input.limit - rig.plug()->input.base), 524288u);
}

// A send during the handshake is not queued for later; it ends the connection.
TEST_F(GuiTlsPlugTest, DataHandedDownBeforeTheHandshakeIsRefused)
{
    RawClient raw(rig.port);
    // The client never sends a ClientHello, so the plug stays in the handshake state once it gets
    // there.
    ASSERT_TRUE(rig.waitFor([&] {
        return rig.plug() != nullptr && rig.plug()->state == BV_GUITLS_PLUG_HANDSHAKE_STATE;
    }));
    kvxtest::TlsTraceCapture trace;
    PlugBuff b = kvxtest::heapBuff("early");
    EXPECT_EQ(netPlugSendData(first()->ep, &b), NETPLUG_SEND_DISCONNECTED);
    netPlugReleaseBuff(&b);
    // The refused send has already destroyed the plug, so the upper plug must drop its endpoint
    // and not use it again. The buffer still had to be released by the caller.
    first()->ep = nullptr;
    EXPECT_TRUE(trace.has("GUITLSPLUG: send data while not in DATA_TRANSFER_STATE"));
    EXPECT_TRUE(trace.has("GUITLSPLUG: Destroying guiTlsPlug, cause=6"));
    EXPECT_TRUE(raw.c.closedByServer());
}

// The plug above disconnects from inside the hand-up of a record: the
// teardown waits for the hand-up to return.
TEST_F(GuiTlsPlugTest, TeardownFromInsideAHandUpActsAfterIt)
{
    rig.onAccept = [](kvxtest::ScriptedPlug &u) {
        u.ep->dataXfer = [](void *opaque, PlugBuff *buf) {
            auto *self = static_cast<kvxtest::ScriptedPlug *>(opaque);
            // The bytes are copied out before the disconnect, while the buffer handed up is still
            // sure to be valid.
            self->received.emplace_back(reinterpret_cast<const char *>(buf->dataStart),
                                        plugBuffDataLength(buf));
            // The empty buffer is let through; otherwise the disconnect would come at the end of
            // the handshake and not from a record.
            if (plugBuffDataLength(buf) > 0) {
                NetPlug *ep = self->ep;
                // The endpoint is cleared first, so that nothing uses it again once the disconnect
                // is under way.
                self->ep = nullptr;
                netPlugDisconnect(ep, NETPLUG_CAUSE_NORMAL);
            }
            return 0;
        };
    };
    kvxtest::TlsTraceCapture trace;
    bool closed = false;
    ASSERT_TRUE(rig.runClient([&] {
        GuiTlsClient c(rig.port);
        closed = c.handshake(kvxtest::tlsFixtures().caPem) && c.writeRecord("bye") &&
                 c.closedByServer();
    }));
    EXPECT_TRUE(closed);
    ASSERT_NE(first(), nullptr);
    EXPECT_EQ(first()->received.size(), 2u);
    const auto texts = trace.texts();
    // texts.size() stands for "not found". Both positions are checked against it before their
    // order is compared, since a missing message would otherwise pass for a late one.
    size_t deferred = texts.size(), destroyed = texts.size();
    for (size_t i = 0; i < texts.size(); i++) {
        if (texts[i].find("Reentry detected, setting delayed disconnect") != std::string::npos) {
            deferred = i;
        }
        if (texts[i].find("Destroying guiTlsPlug, cause=6") != std::string::npos) {
            destroyed = i;
        }
    }
    EXPECT_LT(deferred, texts.size());
    EXPECT_LT(destroyed, texts.size());
    EXPECT_LT(deferred, destroyed);
}

// A client that connects and stays silent must not hold its connection for ever.
TEST_F(GuiTlsPlugTest, NoHandshakeTimesOut)
{
    // 200000 microseconds are 0.2 s in place of 180 s. This is set before the client connects, so
    // that the plug's first accept step already uses it.
    guiTlsPlugHandshakeTimeout = 200000;
    kvxtest::TlsTraceCapture trace;
    RawClient raw(rig.port);
    ASSERT_TRUE(waitForCause(NETPLUG_CAUSE_CONNECT_REFUSED));
    EXPECT_TRUE(trace.has("GUITLSPLUG: timeout handshake4 state"));
    EXPECT_TRUE(raw.c.closedByServer());
}

// Garbage in place of a ClientHello ends the plug at once; nothing spins
// on the dead session afterwards.
TEST_F(GuiTlsPlugTest, GarbageForAClientHelloEndsAtOnce)
{
    kvxtest::TlsTraceCapture trace;
    RawClient raw(rig.port);
    raw.send("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(waitForCause(NETPLUG_CAUSE_PEER_CLOSED));
    // Error code 1 is SSL_ERROR_SSL, after which the session cannot go on, so no further accept
    // step makes sense.
    EXPECT_TRUE(trace.has("SSL accept failure: error code = 1"));
    EXPECT_TRUE(trace.has("guiTlsPrintErrosInQueue: "));
    const int steps = trace.count("guiTlsPlugSSLConnect entry plug state");
    for (int i = 0; i < 20; i++) {
        rig.loop.pump();
    }
    // The client's socket is still open during the extra rounds, yet no new accept step may have
    // been traced.
    EXPECT_EQ(trace.count("guiTlsPlugSSLConnect entry plug state"), steps);
    EXPECT_TRUE(raw.c.closedByServer());
}

// The ClientHello of an OpenSSL client, taken from a memory BIO.
std::string clientHello()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    // The session takes over both BIOs, so SSL_free below releases them too.
    SSL_set_bio(ssl, in, out);
    // The call cannot succeed: it writes the ClientHello to the output BIO, finds no answer in the
    // input and returns. Its result is ignored for that reason.
    SSL_connect(ssl);
    std::string hello(static_cast<size_t>(BIO_pending(out)), '\0');
    BIO_read(out, hello.data(), static_cast<int>(hello.size()));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

// Accept steps that fail without ending the session count against the
// limit; the third ends the plug.
TEST_F(GuiTlsPlugTest, AcceptAttemptsAreLimited)
{
    tlsPlugMaxAcceptAttempts = 3;
    // The service must exist before its context can be given the callback, and the callback must
    // be in place before the client connects.
    ASSERT_NE(guiTlsPlugInitService(), 0u);
    SSL_CTX_set_client_hello_cb(
        guiTlsPlugService()->ctx, [](SSL *, int *, void *) { return SSL_CLIENT_HELLO_RETRY; },
        nullptr);
    kvxtest::TlsTraceCapture trace;
    RawClient raw(rig.port);
    // The byte after the hello keeps the socket readable.
    raw.send(clientHello() + "x");
    EXPECT_TRUE(waitForCause(NETPLUG_CAUSE_PEER_CLOSED));
    // The first two attempts log the plain failure; the third reaches the limit and logs the abort
    // instead.
    EXPECT_EQ(trace.count("SSL accept failure: error code = 11"), 2);
    EXPECT_TRUE(trace.has("SSL accept failed 3 times. Aborting.."));
    if (HasFailure()) {
        for (const std::string &t : trace.texts()) {
            fprintf(stderr, "T: %s", t.c_str());
        }
    }
}

// A server that turns the connection down from its serverGen function must leave neither plug nor
// open socket behind.
TEST_F(GuiTlsPlugTest, RefusedByServerGen)
{
    rig.refuse = true;
    kvxtest::TlsTraceCapture trace;
    RawClient raw(rig.port);
    // The TCP connect succeeds even so, because serverGen is asked only about a connection that
    // has already been accepted.
    EXPECT_TRUE(raw.c.fd >= 0);
    // The wait goes by the trace, since a refused connection may leave no upper plug to look at.
    ASSERT_TRUE(rig.waitFor([&] { return trace.has("Destroying guiTlsPlug, cause=99"); }));
    EXPECT_TRUE(trace.has("guiTlsPlugIncomingHandler: failed to call serverGen"));
    EXPECT_TRUE(raw.c.closedByServer());
}

} // namespace
