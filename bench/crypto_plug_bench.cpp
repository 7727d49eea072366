// The encrypting link plug's cost.
//
// Framed echo over loopback: a server thread runs the listener, the TCP
// framing plug and a loop plug, with the encrypting plug (server role)
// between them or without it (the plain framed echo); the clients are plug
// stacks of the same kind (TCP framing plug, the encrypting plug in the
// client role or not, a module that counts echoes) on the benchmark's own
// I/O loop. Messages per second at 64-byte and 1 KiB payloads, 1 and 16
// clients, and the encrypted/plain ratio; then paired trials of the two
// (encrypted and plain in alternation, the median and range of the ratio).
//
// Key exchanges per second, both ends in one thread over an in-memory
// transport: a first connection (a key pair generated on each side, the
// one-time-password messages, the session keys) and a connection with stored
// keys.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/base/printer.h"
#include "net/bv_io_sched.h"
#include "net/crypto/link_test_support.h"
#include "net/loop_plug.h"
#include "net/tcp_listener.h"
#include "net/tcp_plug.h"
#include "net/zo_ica.h"
#include "server/conn_mgr_test_support.h"
#include "server/ddh_stand_in_test_support.h"
#include "server/kvx_key_store.h"
#include "server/kvx_server.h"

namespace {

using linktest::Bytes;

// Neither array has a terminating zero, so sizeof gives exactly 21 and 20, the lengths the memcpy
// calls below copy.
const uint8_t kId[21] = {'b', 'e', 'n', 'c', 'h', '-', 'd', 'e', 'v', 'i', 'c',
                         'e', '-', '0', '0', '0', '0', '0', '0', '0', '1'};
const uint8_t kOtp[20] = {'b', 'e', 'n', 'c', 'h', '-', 'o', 'n', 'e', '-',
                          't', 'i', 'm', 'e', '-', 'p', 'a', 's', 's', 'w'};

// The keys of a device that connected before, and a store that knows them.
// Both threads read it; only the server thread's lookups write to it (they
// complete within their call), and stored keys need no saves.
linktest::TestKeyStore &keyStore()
{
    // Built on the first call and never deleted, so it outlives all the plugs that may use it, up
    // to the end of the process.
    static linktest::TestKeyStore *store = [] {
        auto *s = new linktest::TestKeyStore;
        const linktest::KeyPair server = linktest::generateKeyPair();
        const linktest::KeyPair device = linktest::generateKeyPair();
        linktest::TestKeyStore::Device &d = s->addDevice(kId, kOtp);
        // The keys are crossed: the server's side holds its own private key and the device's
        // public key, and the client's side the reverse. Both pairs must match, or the two ends
        // would not agree on a connection with stored keys.
        d.serverPrivate = server.priv;
        d.devicePublic = device.pub;
        memcpy(s->client.id.data(), kId, sizeof(kId));
        memcpy(s->client.otpKey.data(), kOtp, sizeof(kOtp));
        s->client.clientPrivate = device.priv;
        s->client.serverPublic = server.pub;
        s->answerAtOnce = true;
        return s;
    }();
    return *store;
}

// Stacks the encrypting plug on a TCP plug's far end; returns the far end of
// the encrypting plug, for the module above.
NetPlug *stackCrypto(NetPlug *tcpFar, uint32_t role, BvIOSched *sched)
{
    // A plug constructor is given the address of a slot holding the module's own end of the plug
    // below. That end is the peer of the far end passed in; onAccept finds the loop plug's slot in
    // the same way.
    NetPlug *lowerSlot = tcpFar->peer;
    NetPlug *upperSlot = nullptr;
    NetPlug *end = bvCryptoMTMPlugConstruct(nullptr, &upperSlot, &lowerSlot);
    bvCryptoMTMPlugConfigureSys(end, role, bvIOSchedTimerObj(sched));
    bvCryptoMTMPlugConfigureSetKeylength(end, 128);
    const bool client = role == BV_CRYPTO_TYPE_CLIENT;
    // The lookup and save functions must fit the role, since each side of the store holds a
    // different half of the keys. They are configured here, before the caller connects the stack.
    bvCryptoMTMPlugConfigureDb(end, role,
                               client ? linktest::TestKeyStore::clientGet
                                      : linktest::TestKeyStore::serverGet,
                               client ? linktest::TestKeyStore::clientSave
                                      : linktest::TestKeyStore::serverSave);
    return end;
}

// ---- the server: listener, TCP plug, [encrypting plug], loop plug ----

class EchoServer {
public:
    explicit EchoServer(bool encrypted) : encrypted_(encrypted)
    {
        sched_ = bvIOSchedConstruct(50);
        registry_ = zoIcaConstruct(bvIOSchedSelectObj(sched_), 4);
        // Port 0 lets the system pick a free port, so servers can run side by side, as they do in
        // pairedEcho. The port actually in use is then read back from the registry.
        listener_ = tcpPlugListen(registry_, "echo", 0, sched_, onAccept, this);
        port_ = static_cast<int>(zoIcaAppFind(registry_, "echo")->port);
        stopFlag_ = bvIOSchedAllocQuitFlag(sched_);
        // The loop looks for the stop request every 10 ms.
        stopCheck_ = bvEventTimerStart(bvIOSchedTimerObj(sched_), 10000, checkStop, this, 0, 1);
        // Started last, when everything the loop uses is set up. From here until the join, the
        // scheduler and the plugs on it belong to this thread, and the other threads only set
        // stop_.
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                // The loop returns the quit flags that ended it. They are cleared before the next
                // turn, which would otherwise end at once, and stop_ decides whether there is a
                // next turn.
                bvIOSchedClearQuit(sched_, bvIOSchedEventLoop(sched_));
            }
        });
    }
    ~EchoServer()
    {
        // The flag is noticed by checkStop within about 10 ms. The join has to come before the
        // teardown, because the thread uses the scheduler until it ends; after it, this thread may
        // take the parts down, with the scheduler last.
        stop_ = true;
        thread_.join();
        bvEventTimerDestruct(stopCheck_);
        tcpPlugUnlisten(listener_);
        zoIcaDestruct(registry_);
        bvIOSchedDestruct(sched_);
    }
    int port() const { return port_; }

private:
    static void checkStop(void *opaque, uint32_t)
    {
        auto *self = static_cast<EchoServer *>(opaque);
        if (self->stop_.load()) {
            bvIOSchedQuit(self->sched_, self->stopFlag_);
        }
    }
    // Runs on the server thread for each accepted connection, with upper as the far end of its TCP
    // plug.
    static int onAccept(NetPlug *upper, void *user, uint32_t, uint16_t)
    {
        auto *self = static_cast<EchoServer *>(user);
        NetPlug *top = self->encrypted_ ? stackCrypto(upper, BV_CRYPTO_TYPE_SERVER, self->sched_)
                                        : upper;
        NetPlug *own = top->peer;
        loopPlugConstruct(nullptr, &own);
        // Connects only when the loop plug is on top, so that data finds a complete stack. The
        // call goes to the TCP plug's far end in both modes, not to top.
        netPlugConnect(upper);
        return 0;
    }

    bool encrypted_;
    BvIOSched *sched_ = nullptr;
    ZoIca *registry_ = nullptr;
    TcpPlugListener *listener_ = nullptr;
    int port_ = 0;
    uint32_t stopFlag_ = 0;
    BvEventTimer *stopCheck_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- the clients: plug stacks on the benchmark thread's own loop ----

class EchoClients {
public:
    EchoClients(int port, int count, size_t payload, bool encrypted)
        : payload_(payload, 0x5A)
    {
        sched_ = bvIOSchedConstruct(50);
        flag_ = bvIOSchedAllocQuitFlag(sched_);
        for (int i = 0; i < count; i++) {
            NetPlug *far = tcpPlugConstruct(nullptr, nullptr);
            TcpPlugConfig cfg{};
            // Address and port are given in host byte order, without htonl or htons.
            cfg.address = INADDR_LOOPBACK;
            cfg.port = static_cast<uint32_t>(port);
            tcpPlugConfigSet(far, &cfg);
            tcpPlugConfigSetScheduler(far, sched_);
            NetPlug *top = encrypted ? stackCrypto(far, BV_CRYPTO_TYPE_CLIENT, sched_) : far;
            // Held by pointer so that a module keeps its address when the vector grows; the plugs
            // below it and up refer to it.
            uppers_.push_back(std::make_unique<linktest::UpperModule>());
            linktest::UpperModule *up = uppers_.back().get();
            // The hook and its user pointer are set before the module is attached and connected,
            // so no event can arrive without them. As user is this, the object must not move
            // afterwards.
            up->user = this;
            up->onDataHook = onEcho;
            up->attach(top);
            up->connectOutgoing();
        }
        // Waits until each client has reached the data state, which with encryption comes after
        // the key exchange. If that takes longer than the limit in runUntil, ok stays false and
        // the callers give up.
        ok = runUntil([this] {
            for (auto &u : uppers_) {
                if (!u->inData()) {
                    return false;
                }
            }
            return true;
        });
    }
    ~EchoClients()
    {
        // Done by hand, since members are destroyed only after this body, when the scheduler that
        // the stacks run on would already be gone.
        uppers_.clear();
        bvIOSchedDestruct(sched_);
    }
    // Every client sends one message and waits for its echo.
    bool round()
    {
        // Set to the full count before the first send, so an echo counts down from the right
        // number whenever it comes in.
        waiting_ = uppers_.size();
        for (auto &u : uppers_) {
            u->received.clear();
            if (u->send(payload_) != NETPLUG_SEND_OK) {
                return false;
            }
        }
        return runUntil([this] { return waiting_ == 0; });
    }
    bool ok = false;

private:
    // Takes one callback as one complete echo, which the framing below provides. With 16 clients
    // the sixteenth callback brings waiting_ to 0 and ends the loop at once, without waiting for
    // the poll timer.
    static void onEcho(linktest::UpperModule *m)
    {
        auto *self = static_cast<EchoClients *>(m->user);
        m->received.clear();
        if (--self->waiting_ == 0) {
            bvIOSchedQuit(self->sched_, self->flag_);
        }
    }
    static void onTimeout(void *opaque, uint32_t)
    {
        auto *self = static_cast<EchoClients *>(opaque);
        self->timedOut_ = true;
        bvIOSchedQuit(self->sched_, self->flag_);
    }
    // Turns the loop until done() holds or 5 seconds have passed. The timers take microseconds:
    // 5000000 is the limit, 1000 the poll.
    template <typename Done>
    bool runUntil(Done done)
    {
        timedOut_ = false;
        BvEventTimer *limit = bvEventTimerStart(bvIOSchedTimerObj(sched_), 5000000, onTimeout, this, 0, 0);
        while (!done() && !timedOut_) {
            // Nothing quits the loop when a client becomes connected, so this timer ends each turn
            // after 1 ms at the latest and lets done() be asked again.
            BvEventTimer *poll = bvEventTimerStart(bvIOSchedTimerObj(sched_), 1000, onTimeout2, this, 0, 0);
            bvIOSchedEventLoop(sched_);
            // A flag left set would make the next turn of the loop return immediately.
            bvIOSchedClearQuit(sched_, flag_);
            bvEventTimerDestruct(poll);
        }
        bvEventTimerDestruct(limit);
        // Asks again instead of returning !timedOut_, so a condition met just as the limit ran out
        // still counts as success.
        return done();
    }
    // Ends one turn only and leaves timedOut_ alone, unlike onTimeout.
    static void onTimeout2(void *opaque, uint32_t)
    {
        auto *self = static_cast<EchoClients *>(opaque);
        bvIOSchedQuit(self->sched_, self->flag_);
    }

    Bytes payload_;
    BvIOSched *sched_ = nullptr;
    uint32_t flag_ = 0;
    size_t waiting_ = 0;
    bool timedOut_ = false;
    std::vector<std::unique_ptr<linktest::UpperModule>> uppers_;
};

// Messages per second by configuration, then by "encrypted" or "plain". The library may call a
// benchmark several times with growing iteration counts; each call overwrites the entry, so the
// last and longest run remains for main's table.
std::map<std::string, std::map<std::string, double>> rates;

void echo(benchmark::State &state, bool encrypted)
{
    const size_t payload = static_cast<size_t>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    // Called for its effect: the store is built on this thread before the server thread exists.
    keyStore();
    // Declared before the clients, so the clients are destroyed first, while the server still
    // runs.
    EchoServer server(encrypted);
    EchoClients clients(server.port(), count, payload, encrypted);
    if (!clients.ok) {
        state.SkipWithError("clients did not connect");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!clients.round()) {
            state.SkipWithError("echo broke");
            break;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // An iteration is one round, in which each client gets one message echoed: 1000 iterations
    // with 16 clients are 16000 messages.
    const double messages = static_cast<double>(state.iterations() * count);
    state.SetItemsProcessed(state.iterations() * count);
    // kIsRate divides by the run's time, which is wall time because the benchmarks are registered
    // with UseRealTime.
    state.counters["msgs_per_s"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
    rates[std::to_string(payload) + " B x " + std::to_string(count) + " clients"]
         [encrypted ? "encrypted" : "plain"] = messages / (seconds > 0 ? seconds : 1);
}

void BM_EncryptedFramedEcho(benchmark::State &state)
{
    echo(state, true);
}

void BM_PlainFramedEcho(benchmark::State &state)
{
    echo(state, false);
}

// Both stacks up at once; each trial runs rounds for a tenth of a second.
void pairedEcho()
{
    bench_support::printPairedHeader("framed echo, messages per second", "encrypted", "plain");
    keyStore();
    for (const size_t payload : {size_t(64), size_t(1024)}) {
        const int count = 16;
        EchoServer encServer(true);
        EchoServer plainServer(false);
        EchoClients encClients(encServer.port(), count, payload, true);
        EchoClients plainClients(plainServer.port(), count, payload, false);
        if (!encClients.ok || !plainClients.ok) {
            std::printf("clients did not connect\n");
            return;
        }
        auto trial = [count](EchoClients &clients) {
            using Clock = std::chrono::steady_clock;
            const auto start = Clock::now();
            long rounds = 0;
            double seconds = 0;
            // Runs at least one round, so seconds is set before it divides. 500 rounds of 16
            // clients in 0.1 s give 80000 messages per second; a broken round ends the trial with
            // the figure 0.
            do {
                if (!clients.round()) {
                    return bench_support::TrialFigures{0};
                }
                rounds++;
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
            } while (seconds < 0.1);
            return bench_support::TrialFigures{static_cast<double>(rounds) * count / seconds};
        };
        const auto figures = bench_support::pairedTrials([&] { return trial(encClients); },
                                                         [&] { return trial(plainClients); }, 15);
        bench_support::printPaired(std::to_string(payload) + " B x " + std::to_string(count) + " clients",
                                   "msgs/s", figures[0]);
        // The goal is set for 1 KiB messages only; the 64-byte result is printed without a
        // verdict.
        if (payload == 1024) {
            std::printf("  goal: encrypted at least 0.8x plain (%s)\n",
                        figures[0].median >= 0.8 ? "met" : "NOT met");
        }
    }
}

// ---- key exchanges ----

void exchange(benchmark::State &state, bool firstConnection)
{
    // Nothing in this function advances these timers, so elapsed time plays no part in the
    // exchange.
    linktest::ManualTimers timers;
    linktest::TestKeyStore store;
    store.answerAtOnce = true;
    linktest::TestKeyStore::Device &device = store.addDevice(kId, kOtp);
    memcpy(store.client.id.data(), kId, sizeof(kId));
    memcpy(store.client.otpKey.data(), kOtp, sizeof(kOtp));
    const linktest::KeyPair server = linktest::generateKeyPair();
    const linktest::KeyPair client = linktest::generateKeyPair();
    for (auto _ : state) {
        // The keys are set anew in every iteration, because a first connection saves the keys it
        // made. If they stayed, the next iteration would find stored keys and skip the work to be
        // measured.
        if (firstConnection) {
            device.serverPrivate.clear();
            device.devicePublic.clear();
            store.client.clientPrivate.clear();
            store.client.serverPublic.clear();
        } else {
            device.serverPrivate = server.priv;
            device.devicePublic = client.pub;
            store.client.clientPrivate = client.priv;
            store.client.serverPublic = server.pub;
        }
        // The wire and both stacks are new for each exchange, so building them and taking them
        // down is part of the measured time. The wire is declared first and so outlives the stacks
        // built on its slots.
        linktest::MemoryWire wire;
        linktest::LinkStack s;
        linktest::LinkStack c;
        // The server's stack is built and connected first, so it is ready to answer when the
        // client's end of the wire comes up.
        s.build(wire.slot(0), BV_CRYPTO_TYPE_SERVER, timers.group, 128, true);
        wire.connect(0);
        c.build(wire.slot(1), BV_CRYPTO_TYPE_CLIENT, timers.group, 128, true);
        c.upper.connectOutgoing();
        wire.connect(1);
        // Carries messages between the two ends until a pass moves nothing more. Whether the
        // exchange worked is then read from both modules, as a stalled one ends the loop as well.
        while (wire.pump() != 0) {
        }
        if (!s.upper.inData() || !c.upper.inData()) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.counters["exchanges_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_KeyExchangeFirstConnection(benchmark::State &state)
{
    exchange(state, true);
}

void BM_KeyExchangeStoredKeys(benchmark::State &state)
{
    exchange(state, false);
}

// A server link that reconnects with stored keys through the whole intake
// path: the connection manager's PET handshake, incomingServerConnection's
// server-role plug, whose key store asks the stand-in directive handler
// over CSP, and the client store reading devSvr.cfg.
void BM_KeyExchangeStoredKeysThroughIntake(benchmark::State &state)
{
    // Sets the trace levels of the modules on this path to 0, so that printing doesn't add to the
    // measured time.
    for (ZoLevelWord *w : {&serverCoreLinkSupport_level, &sessionLinkSupport_level,
                           &kvxAdapterCryptoDbPlugsLinkSupport_level, &mechsLinkSupport_level}) {
        w->store(0);
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kvx-intake-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string file = dir + "/devSvr.cfg";
    FILE *f = fopen(file.c_str(), "w");
    // The one-time password has to equal the firstconnotp value in the first scripted reply below,
    // since client and server each get it from their own source.
    fputs("clientId 77\nclientOneTimePassword abcdefghijklmnopqrst\n", f);
    fclose(f);
    kvxKeyStoreSetClientFile(file.c_str());
    {
        cmtest::World w;
        kvxKeyStoreSetCsp(w.csp);
        ServerCore core{w.net.sched, nullptr, w.csp, w.mgr, 0};
        static BvIOSched *arg[1];
        arg[0] = w.net.sched;
        configureServerPet(&core, 0x84000401, arg);
        configureServerPet(&core, 0x84000902, arg);
        connectionMgrRegisterCryptoDbFuncs(w.mgr, bvCryptoMTMDbClientGetData,
                                           bvCryptoMTMDbClientSaveData);
        ddhtest::StandInDdh ddh(w.port, 0x84000401);
        auto serveUntil = [&](const std::function<bool()> &done) {
            return w.runUntil([&] {
                ddh.serve();
                return done();
            }, 30);
        };
        // The key store's requests travel over this route, so it has to exist before the first
        // link is defined.
        serveUntil([&] { return cspRouteLocation(w.csp, "DDH") != 0; });
        // The first connection makes two requests. This reply answers the key lookup with the
        // one-time password and no keys; the plain success after it answers the saving of the new
        // keys.
        ddh.script(ddhtest::Reply::Answer, "(d :status (success) :response ( :r ( :domainId (3) "
                                           ":deviceId (4) :firstconnotp (abcdefghijklmnopqrst))))");
        ddh.script(ddhtest::Reply::Answer, "(d :status (success))");
        int n = 0;
        std::string name = "link" + std::to_string(n);
        w.define(cmtest::tcpLink(name, w.port, "0x84000902"));
        if (!serveUntil([&] { return cspRouteLocation(w.csp, "testConnections") != 0; })) {
            state.SkipWithError("first connection failed");
        }
        // Cuts a value out of a request's text. For ekoprvkey it skips the 9 letters and 3 more
        // characters, the colon, the space and the opening bracket, then reads up to the next
        // closing bracket. The key must be present in the text.
        auto field = [](const std::string &text, const std::string &key) {
            const size_t at = text.find(":" + key + " (") + key.size() + 3;
            return text.substr(at, text.find(')', at) - at);
        };
        // Request 1, counted from 0, is the save made by the first connection. Its two keys are
        // put into a lookup reply without a one-time password, so later links use stored keys.
        const std::string stored = "(d :status (success) :response ( :r ( :domainId (3) "
                                   ":deviceId (4) :ekoprvkey (" +
                                   field(ddh.requests[1], "ekoprvkey") + ") :devpubkey (" +
                                   field(ddh.requests[1], "devpubkey") + "))))";
        for (auto _ : state) {
            uint32_t id = 0;
            connMgrFindConnection(w.mgr, name.c_str(), &id);
            connMgrDeleteConnection(w.mgr, id);
            // Waits for the old route to go; otherwise the wait below would find it still there
            // and end before the new link is up. Removing the old link is thus part of the
            // measured time.
            serveUntil([&] { return cspRouteLocation(w.csp, "testConnections") == 0; });
            // One reply per iteration is enough, as a connection with stored keys looks them up
            // and saves nothing.
            ddh.script(ddhtest::Reply::Answer, stored);
            // Each new link gets a fresh name, link1, link2 and so on, which the next iteration
            // uses to find and delete it.
            name = "link" + std::to_string(++n);
            w.define(cmtest::tcpLink(name, w.port, "0x84000902"));
            if (!serveUntil([&] { return cspRouteLocation(w.csp, "testConnections") != 0; })) {
                state.SkipWithError("reconnect failed");
                break;
            }
        }
        state.counters["exchanges_per_s"] =
            benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
        // The key store must let go of the CSP pointer before the end of this block destroys the
        // world that it came from.
        kvxKeyStoreSetCsp(nullptr);
    }
    kvxKeyStoreSetClientFile(nullptr);
    std::filesystem::remove_all(dir);
}

} // namespace

// ArgsProduct gives four runs, each payload with 1 and with 16 clients; range(0) is the payload
// and range(1) the count. Real time is used because the server works on another thread, which this
// thread's CPU time would leave out.
BENCHMARK(BM_PlainFramedEcho)->ArgsProduct({{64, 1024}, {1, 16}})->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_EncryptedFramedEcho)->ArgsProduct({{64, 1024}, {1, 16}})->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_KeyExchangeFirstConnection)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_KeyExchangeStoredKeys)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_KeyExchangeStoredKeysThroughIntake)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

int main(int argc, char **argv)
{
    // Traces per message would measure the printer.
    globalPrinterLevel = 0;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-24s %16s %14s %8s\n", "framed echo", "encrypted msgs/s", "plain msgs/s",
                "ratio");
    for (const auto &[config, byName] : rates) {
        const auto enc = byName.find("encrypted");
        const auto plain = byName.find("plain");
        // With a filter one of the two variants may not have run, and then there is no ratio to
        // print.
        if (enc == byName.end() || plain == byName.end()) {
            continue;
        }
        // Encrypted over plain: 80000 against 100000 messages per second prints 0.80. A plain rate
        // of 0 prints 0.00 instead of dividing by it.
        std::printf("%-24s %16.0f %14.0f %8.2f\n", config.c_str(), enc->second, plain->second,
                    plain->second > 0 ? enc->second / plain->second : 0.0);
    }
    if (getenv("KVX_BENCH_NO_PAIRS") == nullptr) {
        pairedEcho();
    }
    return 0;
}
