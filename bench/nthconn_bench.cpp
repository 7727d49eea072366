// The NthConn plug. (a) Translation: device frames up (opcode 4, 100-byte
// body, to a CSP data message) and CSP data down (to the 20-byte prefixed
// device frame) between stub plugs, frames per second, beside a
// pass-through plug that only hands each frame on, in paired trials (goal:
// at least 0.8 of the pass-through rate; the heap must not grow per frame).
// (b) 1,000 idle encrypted device links: PET 0x81000102 stacks (TCP,
// encrypting plug in server role with keys from an in-memory store, NthConn
// plug, session transport and a held "DeviceBroker" session), the devices
// (the simulated device's OpenSSL-only link) in a child process; server heap and
// resident memory per link, beside 1,000 idle plain framed connections of
// the echo benchmark's plug path (TCP plug and loop plug). Goal: at most
// 16 KiB per link.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "bench/sched_thread.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_mutex.h"
#include "foundation/sys/zo_thread.h"
#include "mechs/handle_police.h"
#include "net/crypto/bv_rsa.h"
#include "net/crypto/crypto_plug.h"
#include "net/loop_plug.h"
#include "net/net_pack.h"
#include "net/tcp_listener.h"
#include "net/tcp_plug.h"
#include "net/zo_ica.h"
#include "server/conn_mgr.h"
#include "server/nthconn_plug.h"
#include "session/csp.h"
#include "tools/sim/sim_device.h"

namespace {

// ---- (a) translation ----

// A module at either end: takes every frame.
struct Sink {
    // Set by attach and cleared by the disconnect callback, so a non-null value tells ~Rig that
    // this end still has to be disconnected.
    NetPlug *ep = nullptr;
    // Takes the frame without releasing it: the benchmark's frames lie in memory that Frame owns
    // and uses again for the next send.
    static int data(void *, PlugBuff *) { return NETPLUG_SEND_OK; }
    static int flow(void *, uint32_t) { return 0; }
    static void disconnect(void *opaque, uint8_t) { static_cast<Sink *>(opaque)->ep = nullptr; }
    void attach(NetPlug *endpoint)
    {
        ep = endpoint;
        netPlugAttachCallbacks(ep, this, data, flow, disconnect, nullptr, nullptr);
    }
};

// The baseline: a plug that hands each frame to the other side unchanged.
struct PassPlug {
    NetPlug *upper = nullptr;
    NetPlug *lower = nullptr;
    static int up(void *opaque, PlugBuff *buf)
    {
        return netPlugSendData(static_cast<PassPlug *>(opaque)->upper, buf);
    }
    static int down(void *opaque, PlugBuff *buf)
    {
        return netPlugSendData(static_cast<PassPlug *>(opaque)->lower, buf);
    }
    static int flow(void *, uint32_t) { return 0; }
    // A disconnect is not passed on to the other side, which is why ~Rig has to disconnect the
    // lower plug by itself.
    static void gone(void *, uint8_t) {}
    // The callbacks are crossed: what arrives at the upper plug leaves through the lower one by
    // down, and the reverse by up. The caller gets the peer of the upper plug, the end on which
    // the top sink attaches.
    NetPlug *build(NetPlug **lowerSlot)
    {
        upper = netPlugFillPlug(nullptr, this, 0, NETPLUG_ROLE_UPPER);
        lower = netPlugFillPlug(lowerSlot, this, 0, NETPLUG_ROLE_LOWER);
        netPlugAttachCallbacks(upper, this, down, flow, gone, nullptr, nullptr);
        netPlugAttachCallbacks(lower, this, up, flow, gone, nullptr, nullptr);
        return upper->peer;
    }
};

// A stack of stub, middle module and sink, in data state.
struct Rig {
    Sink bottom;
    Sink top;
    PassPlug pass;
    bool nthConn;
    explicit Rig(bool withNthConn) : nthConn(withNthConn)
    {
        NetPlug *own = netPlugConstruct(&bottom, 0, NETPLUG_ROLE_UPPER);
        bottom.attach(own);
        NetPlug *slot = own;
        NetPlug *far = nthConn ? bvNthConnPlugConstruct(nullptr, nullptr, &slot) : pass.build(&slot);
        top.attach(far);
        // No connect exchange runs in this rig, so both ends are put into the data state by hand
        // before the first frame is sent.
        netPlugForceState(own, NETPLUG_STATE_DATA);
        netPlugForceState(far, NETPLUG_STATE_DATA);
    }
    ~Rig()
    {
        // The top goes first, and only if its sink has not already seen a disconnect. The
        // pass-through plug then needs a second call for its lower side.
        if (top.ep != nullptr) {
            netPlugDisconnect(top.ep, 0);
        }
        if (!nthConn) {
            netPlugDisconnect(pass.lower, 0);
        }
    }
};

// Free bytes in front of the data, so that a plug can put a longer header there by moving
// dataStart back instead of copying the body.
constexpr size_t kHeadroom = 128;
constexpr size_t kBody = 100;

// One reusable frame. buf points into memory, so a Frame must not be copied or its vector resized
// while the buffer is in use.
struct Frame {
    std::vector<uint8_t> memory;
    PlugBuff buf{};
    size_t length;
    // The body argument is the whole frame with its first word. An up frame has 4 + 100 = 104
    // bytes, so memory is 128 + 12 + 104 = 244 bytes, the data runs from 128 to 232, and 12 bytes
    // stay spare behind it.
    Frame(uint32_t word, size_t body) : memory(kHeadroom + 12 + body), length(body)
    {
        netPlugBindBuff(&buf, PLUG_BUFF_BORROWED, memory.data(), kHeadroom, memory.size());
        buf.dataEnd = buf.dataStart + body;
        netPackInt(buf.dataStart, word);
    }
    // Each frame starts as it came: data start, length and its first word.
    PlugBuff *fresh(uint32_t word)
    {
        // A translating plug may move the bounds and write its own header over the start, so both
        // are put back before each send. Bytes after the first word are left as they are.
        buf.dataStart = memory.data() + kHeadroom;
        buf.dataEnd = buf.dataStart + length;
        netPackInt(buf.dataStart, word);
        return &buf;
    }
};

// The rig and the frame are built outside the timed call, so only the send is measured.
// Nanoseconds per call become a rate: 50 ns per frame gives 1e9 / 50 = 20 million frames per
// second.
double framesPerSecondUp(bool nthConn)
{
    Rig rig(nthConn);
    Frame f(0x04000000, 4 + kBody);
    return 1e9 / bench_support::nsPerCall([&] {
        netPlugSendData(rig.bottom.ep, f.fresh(0x04000000));
    }, 0.2);
}

double framesPerSecondDown(bool nthConn)
{
    Rig rig(nthConn);
    // CSP data: header, then a device-protocol payload (first byte 1).
    Frame f(0x06000000, 12 + kBody);
    // Index 12 is the first byte after the 12-byte header. It is set once, because fresh rewrites
    // only the first four bytes.
    f.buf.dataStart[12] = 1;
    return 1e9 / bench_support::nsPerCall([&] {
        netPlugSendData(rig.top.ep, f.fresh(0x06000000));
    }, 0.2);
}

// Adds the bytes handed out from the arenas to those in blocks mapped on their own, so large
// allocations count too. Memory that was freed but is still kept by the allocator does not count.
size_t heapInUse()
{
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

void translation()
{
    std::printf("(a) translation, %zu-byte bodies, frames per second\n", kBody);
    {
        // The heap across a million frames each way.
        Rig rig(true);
        Frame up(0x04000000, 4 + kBody);
        Frame down(0x06000000, 12 + kBody);
        down.buf.dataStart[12] = 1;
        // Taken after the rig and both frames exist, so that only what the sends themselves
        // allocate shows up as growth.
        const size_t before = heapInUse();
        for (int i = 0; i < 1000000; i++) {
            netPlugSendData(rig.bottom.ep, up.fresh(0x04000000));
            netPlugSendData(rig.top.ep, down.fresh(0x06000000));
        }
        // The unsigned difference is read as signed, so a heap that shrank prints correctly: 4,900
        // after 5,000 gives -100.
        std::printf("heap growth over 1e6 frames each way: %zd bytes\n",
                    static_cast<ssize_t>(heapInUse() - before));
    }
    bench_support::printPairedHeader("translation", "NthConn", "pass-through");
    // The NthConn trial comes first and the pass-through second, so the median checked below is
    // the NthConn rate divided by the baseline. Each trial builds its own rig and yields a single
    // figure, hence index 0.
    const auto upFigures = bench_support::pairedTrials(
        [] { return bench_support::TrialFigures{framesPerSecondUp(true)}; },
        [] { return bench_support::TrialFigures{framesPerSecondUp(false)}; });
    bench_support::printPaired("up: opcode 4 -> CSP data", "frames/s", upFigures[0]);
    const auto downFigures = bench_support::pairedTrials(
        [] { return bench_support::TrialFigures{framesPerSecondDown(true)}; },
        [] { return bench_support::TrialFigures{framesPerSecondDown(false)}; });
    bench_support::printPaired("down: CSP data -> opcode 4", "frames/s", downFigures[0]);
    std::printf("  goal: at least 0.8 of the pass-through rate: up %s, down %s\n",
                upFigures[0].median >= 0.8 ? "met" : "NOT met",
                downFigures[0].median >= 0.8 ? "met" : "NOT met");
}

// ---- (b) idle links ----

constexpr int kLinks = 1000;
// Shared by both ends: the simulated device is built with it and storedGet hands it out for the
// first connection. With its closing zero it has 21 bytes, the most that the copy in storedGet may
// read.
const char kPassword[] = "abcdefghijklmnopqrst";
// All links use this one identity, so a single StoredKeys record is enough for the whole run.
const simpeer::Bytes kId(21, 0x42);

// The device's keys as the directive handler would keep them, in memory.
struct StoredKeys {
    // Null until storedSave has kept a pair; storedGet takes that as the sign of a first
    // connection.
    uint8_t *priv = nullptr;
    uint32_t privLength = 0;
    uint8_t *pub = nullptr;
    uint32_t pubLength = 0;
};
// Filled in the parent only, since the server is built after the fork. The child has its own
// untouched copy.
StoredKeys stored;

int storedGet(BvCryptoMTMPlugDbRecord *record)
{
    record->domainId = 5;
    record->deviceId = 7;
    // With a stored pair, both key objects are built anew from memory for each record, and the
    // device needs no new key registration. Without one, the record is marked as a first
    // connection and carries the password instead.
    if (stored.priv != nullptr) {
        record->isFirstConn = 0;
        record->ourPrivateKey = bvRsaPrivateKeyConstructFromMem(stored.priv, stored.privLength);
        record->theirPublicKey = bvRsaPublicKeyConstructFromMem(stored.pub, stored.pubLength);
    } else {
        record->isFirstConn = 1;
        memcpy(record->otpKey, kPassword, sizeof(record->otpKey));
    }
    // The answer is ready at once. The status is set before the completion runs, so that the
    // callback finds a finished record.
    record->status = MTMPLUGDB_DONE;
    if (record->completion != nullptr) {
        record->completion(record);
    }
    return MTMPLUGDB_DONE;
}

int storedSave(BvCryptoMTMPlugDbRecord *record)
{
    // Only the first complete pair is kept. A later save, or one that lacks a key, changes nothing
    // but is still reported as done.
    if (stored.priv == nullptr && record->ourPrivateKey != nullptr &&
        record->theirPublicKey != nullptr) {
        bvRsaPrivateKeyGetToMem(record->ourPrivateKey, &stored.priv, &stored.privLength);
        bvRsaPublicKeyGetToMem(record->theirPublicKey, &stored.pub, &stored.pubLength);
    }
    record->status = MTMPLUGDB_DONE;
    if (record->completion != nullptr) {
        record->completion(record);
    }
    return MTMPLUGDB_DONE;
}

// The broker's place: holds every session it is given.
struct HeldSessions {
    static int data(void *, PlugBuff *) { return NETPLUG_SEND_OK; }
    static int flow(void *, uint32_t) { return 0; }
    static void gone(void *, uint8_t) {}
    // Nothing here stores or disconnects the session, so it stays open and its memory counts in
    // the figure per link.
    static int construct(NetPlug *endpoint, void *, void *, void *, PlugBuff *)
    {
        netPlugInvertRoles(endpoint);
        netPlugAttachCallbacks(endpoint->peer, endpoint, data, flow, gone, netPlugDefaultConnect,
                               nullptr);
        return 1;
    }
};

// Runs one of two servers, chosen by the constructor's flag: the full device stack, or a plain
// listener with a loop plug on each connection. Both use one scheduler, driven by the thread in
// loop_, which starts after all setup and stops before any teardown, so the objects are not built
// or freed under running callbacks.
class DeviceServer {
public:
    explicit DeviceServer(bool devices) : devices_(devices)
    {
        // The mutex is global to the process and this class is built twice in one run, so the
        // second server keeps the one already there.
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        initTcpPlugService();
        sched_ = bvIOSchedConstruct(50);
        if (devices_) {
            csp_ = cspConstruct(sched_, nullptr);
            mgr_ = connMgrConstruct(sched_, csp_, nullptr);
            // onPet is given the address of arg_ for connections that come later, so it is a
            // member and not a local like cfg.
            arg_ = DevicePetArg{sched_, nullptr, nullptr, 128, 0};
            PetConfig cfg{PET_DEVICE_CRYPTO, PET_FLAG_ENABLED, onPet, &arg_};
            connectionMgrConfigureProtocol(mgr_, &cfg);
            // Port 0 lets the system choose a free port; the real number is read back from the
            // registry and sent to the child.
            connectionMgrSetupTcpICA(mgr_, "PET", 0);
            port_ = static_cast<int>(zoIcaAppFind(mgr_->listenerRegistry, "csp-tcp")->port);
            cspAddLocalService(csp_, "DeviceBroker", CSP_BIND_PLAIN, HeldSessions::construct,
                               nullptr, nullptr, nullptr, nullptr);
        } else {
            registry_ = zoIcaConstruct(bvIOSchedSelectObj(sched_), 4);
            listener_ = tcpPlugListen(registry_, "bench", 0, sched_, onPlainAccept, nullptr);
            port_ = static_cast<int>(zoIcaAppFind(registry_, "bench")->port);
        }
        loop_.start(sched_);
    }
    ~DeviceServer()
    {
        loop_.stop();
        // Teardown runs against the order of construction: the manager goes before the CSP object
        // it was given, and the scheduler goes last because the others were built on it.
        if (devices_) {
            connMgrDestruct(mgr_);
            cspDestruct(csp_);
        } else {
            tcpPlugUnlisten(listener_);
            zoIcaDestruct(registry_);
        }
        bvIOSchedDestruct(sched_);
    }
    int port() const { return port_; }

private:
    // The device PET's callback, with the in-memory key store in place of
    // the directive handler's.
    static int onPet(PetConnectRequest *request, void *argument)
    {
        // The normal handler decides and builds the stack first. Only an accepted request has its
        // key store replaced, and other results are returned as they came.
        const int r = incomingDeviceConnection(request, argument);
        if (r == PET_RESULT_ACCEPT) {
            bvCryptoMTMPlugConfigureDb(request->newTop, BV_CRYPTO_TYPE_SERVER, storedGet,
                                       storedSave);
        }
        return r;
    }
    static int onPlainAccept(NetPlug *upper, void *, uint32_t, uint16_t)
    {
        NetPlug *own = upper->peer;
        // The loop plug is in place before the connect below, so the connection has its far end
        // when it opens.
        loopPlugConstruct(nullptr, &own);
        netPlugConnect(upper);
        return 0;
    }

    bool devices_;
    // Shared by both modes. csp_, mgr_ and arg_ are used only for device links, registry_ and
    // listener_ only for plain connections.
    BvIOSched *sched_ = nullptr;
    Csp *csp_ = nullptr;
    ConnMgr *mgr_ = nullptr;
    DevicePetArg arg_{};
    ZoIca *registry_ = nullptr;
    TcpPlugListener *listener_ = nullptr;
    int port_ = 0;
    bench_support::SchedThread loop_;
};

// Tests the condition before it looks at the clock or sleeps, so a condition that already holds
// returns at once. The predicate is called again and again, so it must bear repetition; false
// means the time ran out.
bool waitFor(const std::function<bool()> &done, int seconds = 20)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // With no descriptors, poll is simply a sleep of one millisecond.
        poll(nullptr, 0, 1);
    }
    return true;
}

// Child: one device after another runs its key exchange and reads the
// endian message, then stays; the first one (the first connection) is
// reported on its own so that the parent's baseline includes it.
[[noreturn]] void devices(int fromParent, int toParent, bool encrypted)
{
    int port = 0;
    // Blocks until the parent has its server listening, and gives up if the pipe closes first.
    if (read(fromParent, &port, sizeof(port)) != sizeof(port)) {
        _exit(1);
    }
    simpeer::LinkDevice device(kId, kPassword);
    std::vector<std::unique_ptr<simpeer::DeviceSocket>> sockets;
    int ok = 0;
    for (int i = 0; i < kLinks; i++) {
        auto s = std::make_unique<simpeer::DeviceSocket>(port);
        simpeer::Bytes reply;
        bool up = false;
        if (encrypted) {
            s->send({0x81, 0x00, 0x01, 0x02});
            // Only the first link registers keys. The server then has them in its store, so later
            // links go straight to the session key exchange.
            if (i == 0) {
                s->send(device.asymKeyMsg());
                up = waitFor([&] { return s->receive(&reply); }) && device.takeAsymAck(reply) == 1;
            } else {
                up = true;
            }
            device.newSession();
            s->send(device.symKeyMsg());
            up = up && waitFor([&] { return s->receive(&reply); }) && device.takeSymAck(reply);
            if (up) {
                // The device is ready; its first frame shows it holds the keys.
                s->send(device.dataFrame({1, 0, 0, 0}));
            }
            // A link counts only after a frame has come from the server, so the parent measures
            // stacks that are fully up.
            up = up && waitFor([&] { return s->receive(&reply); });
        } else {
            s->send(simpeer::Bytes(64, 0x11));
            up = waitFor([&] { return s->receive(&reply); });
        }
        if (!up) {
            break;
        }
        // Holding the socket keeps the link open; otherwise it would be closed at the end of this
        // pass.
        sockets.push_back(std::move(s));
        ok++;
        // Reports 1 and waits while the parent takes its baseline. If the first link fails, the
        // loop ends and the count sent below is 0, which the parent takes as no result.
        if (i == 0) {
            (void)!write(toParent, &ok, sizeof(ok));
            char go;
            (void)!read(fromParent, &go, 1);
        }
    }
    (void)!write(toParent, &ok, sizeof(ok));
    char c;
    (void)!read(fromParent, &c, 1);
    sockets.clear();
    // Skips the exit handlers and the flush of output buffers inherited from the parent, which
    // could print its text twice.
    _exit(0);
}

// Zeros mean that nothing was measured. The link count includes the first link, but the two
// averages leave it out.
struct IdleFigures {
    int links = 0;
    double heapPerLink = 0;
    double rssPerLink = 0;
};

IdleFigures idleLinks(bool encrypted)
{
    IdleFigures out;
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
        return out;
    }
    // The fork comes before the server exists, because only the calling thread lives on in a child
    // and the devices' memory must stay out of the server's figures.
    const pid_t pid = fork();
    if (pid == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        devices(toChild[0], fromChild[1], encrypted);
    }
    // Each process closes the pipe ends it does not use, so that a read ends when the other
    // process dies instead of blocking for good.
    close(toChild[0]);
    close(fromChild[1]);
    {
        DeviceServer server(encrypted);
        const int port = server.port();
        (void)!write(toChild[1], &port, sizeof(port));
        int first = 0;
        if (read(fromChild[0], &first, sizeof(first)) == sizeof(first) && first == 1) {
            // Everything of the first link and of the first connection's
            // keys is in the baseline.
            poll(nullptr, 0, 200);
            // Gives free heap pages back first. Otherwise new links could fill pages that are
            // already resident and the growth would look too small.
            malloc_trim(0);
            const size_t heapBefore = heapInUse();
            const size_t rssBefore = bench_support::residentBytes();
            (void)!write(toChild[1], "g", 1);
            int total = 0;
            if (read(fromChild[0], &total, sizeof(total)) == sizeof(total) && total > 1) {
                poll(nullptr, 0, 200);
                // The first link is in the baseline, so 1,000 links are averaged over 999: a
                // growth of 9,990,000 bytes gives 10,000 per link.
                const double n = total - 1;
                out.links = total;
                out.heapPerLink = static_cast<double>(heapInUse() - heapBefore) / n;
                const size_t rssAfter = bench_support::residentBytes();
                // Resident memory can fall between the readings, and an unsigned difference would
                // then wrap to a huge value, so it counts as 0.
                out.rssPerLink = static_cast<double>(rssAfter > rssBefore ? rssAfter - rssBefore : 0) / n;
            }
        }
        (void)!write(toChild[1], "x", 1);
        // The byte just written releases the child from its last read. The server outlives it,
        // since it is destroyed at the end of this block.
        waitpid(pid, nullptr, 0);
    }
    close(toChild[1]);
    close(fromChild[0]);
    return out;
}

void idle()
{
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Raises the soft limit to the hard one, then reads it back because the call may fail. Each
    // process needs a descriptor per link, and with 200 to spare that makes 1,200.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < static_cast<rlim_t>(kLinks) + 200) {
        std::printf("\n(b) idle links skipped: RLIMIT_NOFILE %lu is below %d\n",
                    static_cast<unsigned long>(lim.rlim_cur), kLinks + 200);
        return;
    }
    const IdleFigures device = idleLinks(true);
    const IdleFigures plain = idleLinks(false);
    std::printf("\n(b) idle links: server memory per link (first link in the baseline)\n");
    std::printf("%-40s %8s %14s %14s\n", "", "links", "heap B/link", "RSS B/link");
    std::printf("%-40s %8d %14.0f %14.0f\n", "encrypted device link (PET 0x81000102)", device.links,
                device.heapPerLink, device.rssPerLink);
    std::printf("%-40s %8d %14.0f %14.0f\n", "plain framed connection (echo path)", plain.links,
                plain.heapPerLink, plain.rssPerLink);
    // Both measures must meet the goal, so the larger one decides: 9,000 heap and 12,288 resident
    // bytes give 12,288, or 0.75 of the goal.
    const double worst = device.heapPerLink > device.rssPerLink ? device.heapPerLink : device.rssPerLink;
    // The full number of links is required too, so a run that broke off cannot pass with its zeros
    // or a partial average.
    std::printf("  goal: at most 16384 B per device link: %s (%.2f of the goal; %.1fx the plain "
                "connection's heap)\n",
                device.links == kLinks && worst <= 16384 ? "met" : "NOT met", worst / 16384,
                plain.heapPerLink > 0 ? device.heapPerLink / plain.heapPerLink : 0.0);
}

} // namespace

int main()
{
    // Per-frame traces would measure the printer.
    globalPrinterLevel = 0;
    NthConnLinkSupport_level = 0;
    sessionLinkSupport_level = 0;
    serverCoreLinkSupport_level = 0;
    translation();
    // Any value of the variable, even an empty one, leaves out part (b).
    if (getenv("KVX_BENCH_NO_IDLE") == nullptr) {
        idle();
    }
    zoHandlePoliceShutdown();
    return 0;
}
