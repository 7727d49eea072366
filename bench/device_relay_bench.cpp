// Load run of the relay between DDH and devices through the server program
// (release build): 1,000 simulated devices on the encrypting link and the
// simulated DDH. DDH keeps one 200-byte group-33 request outstanding per
// device and devices answer each at once with 200 bytes; figures are the
// messages per second each way and the round trip's p50/p99.
//
// Baseline in the same run: a plain framed TCP relay on one epoll thread,
// written here, carrying the same message bytes between the same kind of
// peers (no session layer, no encryption), routing DDH's messages by the
// device id at offset 39. Goal: at least 0.3x the baseline's messages/s.
//
// Stall: mid-run one device reconnects while DDH withholds its
// "deviceNthConnection" answer for 2 s, and later one device leaves while
// DDH withholds the "deviceDisconnect" answer for 2 s; the other devices'
// p99 in those windows is printed beside their p99 without a stall. (The
// broker is one thread that blocks in these requests, so the others wait.)
//
// Usage: device_relay_bench [devices] [seconds per window]; KVX_SERVER_BINARY
// names another server program, BENCH_TRACE=<level> runs it at that trace
// level (default none).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/server_process.h"
#include "tools/sim/sim_device.h"
#include "tools/sim/sim_suite_peer.h"

namespace {

using namespace simpeer;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDdhPet = 0x84000401;
constexpr int32_t kDomain = 5;
constexpr size_t kMessageSize = 200;

double nowSeconds()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// The DDH request and the device's answer, 200 bytes each.
std::string request(uint32_t id, int32_t deviceId)
{
    return bvpBuild('p', id, 33, 1,
                    {intArg(deviceId), intArg(kDomain), intArg(0), strArg(std::string(kMessageSize - 59, 'r'))});
}

std::string answerTo(const std::string &req)
{
    Bvp b;
    if (!bvpParse(req, b) || b.pdu != 'p' || b.group != 33 || req.size() < 47) {
        return {};
    }
    const auto deviceId = static_cast<int32_t>(rd32(req, 39));
    return bvpBuild('q', b.requestId, 33, 1,
                    {intArg(deviceId), intArg(kDomain), intArg(static_cast<int32_t>(b.requestId)), intArg(0), intArg(1),
                     intArg(0), strArg(std::string(kMessageSize - 71, 'a'))});
}

// One answered request: when it was sent, its round trip, whose.
struct Sample {
    double sent;
    double rtt;
    int device;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

// The load both runs share: DDH's side keeps one request per device open.
class Load {
public:
    explicit Load(int devices) : sentAt_(static_cast<size_t>(devices), 0), active_(static_cast<size_t>(devices), true) {}

    std::function<void(int device, const std::string &m)> toDevice;

    void start()
    {
        for (size_t i = 0; i < sentAt_.size(); i++) {
            send(static_cast<int>(i));
        }
    }
    void send(int device)
    {
        if (!active_[static_cast<size_t>(device)]) {
            return;
        }
        sentAt_[static_cast<size_t>(device)] = nowSeconds();
        requests++;
        toDevice(device, request(nextId_++, device + 1));
    }
    // An answer at DDH: its sample, and the device's next request.
    void answered(const std::string &m)
    {
        if (m.size() < 47 || static_cast<uint8_t>(m[17]) != 'q') {
            return;
        }
        const int device = static_cast<int>(rd32(m, 39)) - 1;
        if (device < 0 || static_cast<size_t>(device) >= sentAt_.size()) {
            return;
        }
        const double now = nowSeconds();
        answers++;
        samples.push_back({sentAt_[static_cast<size_t>(device)], now - sentAt_[static_cast<size_t>(device)], device});
        send(device);
    }
    void pause(int device) { active_[static_cast<size_t>(device)] = false; }
    void resume(int device)
    {
        active_[static_cast<size_t>(device)] = true;
        send(device);
    }

    // Figures over the samples sent within [from, to), without one device.
    struct Figures {
        double p50 = 0;
        double p99 = 0;
        size_t count = 0;
    };
    // Figures over the round trips under way at some time in [from, to].
    Figures overlapping(double from, double to, int without) const
    {
        std::vector<double> rtts;
        for (const Sample &s : samples) {
            if (s.sent <= to && s.sent + s.rtt >= from && s.device != without) {
                rtts.push_back(s.rtt);
            }
        }
        return {percentile(rtts, 0.5), percentile(rtts, 0.99), rtts.size()};
    }
    Figures window(double from, double to, int without = -1) const
    {
        std::vector<double> rtts;
        for (const Sample &s : samples) {
            if (s.sent >= from && s.sent < to && s.device != without) {
                rtts.push_back(s.rtt);
            }
        }
        return {percentile(rtts, 0.5), percentile(rtts, 0.99), rtts.size()};
    }

    uint64_t requests = 0;
    uint64_t answers = 0;
    std::vector<Sample> samples;

private:
    std::vector<double> sentAt_;
    std::vector<bool> active_;
    uint32_t nextId_ = 1000;
};

// Turns the peers: every ready socket is polled, and every peer whose
// output is pending, until the time is up or done holds.
class Driver {
public:
    Driver() { ep_ = epoll_create1(EPOLL_CLOEXEC); }
    ~Driver() { close(ep_); }
    void watch(int fd, std::function<void()> poll, std::function<bool()> pending)
    {
        if (fd < 0) {
            return;
        }
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
        polls_[fd] = {std::move(poll), std::move(pending)};
    }
    void forget(int fd)
    {
        if (polls_.erase(fd) > 0) {
            epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        }
    }
    // Called on every turn besides the peers (the server's output pipe).
    std::function<void()> always;

    bool run(const std::function<bool()> &done, double seconds, const std::function<void()> &each = {})
    {
        const double end = nowSeconds() + seconds;
        epoll_event events[256];
        while (nowSeconds() < end) {
            if (done && done()) {
                return true;
            }
            const int n = epoll_wait(ep_, events, 256, 1);
            for (int i = 0; i < n; i++) {
                auto it = polls_.find(events[i].data.fd);
                if (it != polls_.end()) {
                    it->second.first();
                }
            }
            for (auto &[fd, p] : polls_) {
                if (p.second()) {
                    p.first();
                }
            }
            if (each) {
                each();
            }
            if (always) {
                always();
            }
        }
        return done && done();
    }

private:
    int ep_ = -1;
    std::map<int, std::pair<std::function<void()>, std::function<bool()>>> polls_;
};

// ---- the baseline: a plain framed relay on one epoll thread ----

class PlainRelay {
public:
    PlainRelay()
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        ::listen(listen_, 4096);
        socklen_t len = sizeof(a);
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~PlainRelay()
    {
        stop_ = true;
        thread_.join();
        for (auto &[fd, c] : conns_) {
            close(fd);
        }
        close(listen_);
    }
    int port = 0;

private:
    struct Conn {
        std::string in;
        std::string out;
        int32_t who = 0;  // the device id its first frame named; -1 DDH
        bool named = false;
    };
    void flush(int fd, Conn &c)
    {
        while (!c.out.empty()) {
            const ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            c.out.erase(0, static_cast<size_t>(n));
        }
    }
    void loop()
    {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = listen_;
        epoll_ctl(ep, EPOLL_CTL_ADD, listen_, &e);
        epoll_event events[256];
        while (!stop_) {
            const int n = epoll_wait(ep, events, 256, 5);
            for (int i = 0; i < n; i++) {
                const int fd = events[i].data.fd;
                if (fd == listen_) {
                    int c;
                    while ((c = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                        const int one = 1;
                        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                        epoll_event ce{};
                        ce.events = EPOLLIN;
                        ce.data.fd = c;
                        epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
                        conns_[c];
                    }
                    continue;
                }
                readFrom(fd);
            }
            for (auto &[fd, c] : conns_) {
                flush(fd, c);
            }
        }
        close(ep);
    }
    void readFrom(int fd)
    {
        Conn &c = conns_[fd];
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
            c.in.append(buf, static_cast<size_t>(n));
        }
        size_t at = 0;
        while (c.in.size() - at >= 4) {
            const size_t len = rd32(c.in, at);
            if (c.in.size() - at - 4 < len) {
                break;
            }
            const std::string m = c.in.substr(at + 4, len);
            const std::string frame = c.in.substr(at, 4 + len);
            at += 4 + len;
            if (!c.named) {
                c.named = true;
                c.who = static_cast<int32_t>(rd32(m, 0));
                if (c.who == -1) {
                    ddh_ = fd;
                } else {
                    devices_[c.who] = fd;
                }
                continue;
            }
            if (c.who == -1) {
                auto d = devices_.find(static_cast<int32_t>(rd32(m, 39)));
                if (d != devices_.end()) {
                    conns_[d->second].out += frame;
                }
            } else if (ddh_ >= 0) {
                conns_[ddh_].out += frame;
            }
        }
        c.in.erase(0, at);
    }

    int listen_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::map<int, Conn> conns_;
    std::map<int32_t, int> devices_;
    int ddh_ = -1;
};

// A plain framed peer of the baseline.
class PlainPeer {
public:
    PlainPeer(int port, int32_t who)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        send(be32(static_cast<uint32_t>(who)));
    }
    ~PlainPeer() { close(fd); }
    void send(const std::string &m) { out += be32(static_cast<uint32_t>(m.size())) + m; }
    void poll()
    {
        flush();
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
            in.append(buf, static_cast<size_t>(n));
        }
        size_t at = 0;
        while (in.size() - at >= 4) {
            const size_t len = rd32(in, at);
            if (in.size() - at - 4 < len) {
                break;
            }
            const std::string m = in.substr(at + 4, len);
            at += 4 + len;
            onMessage(m);
        }
        in.erase(0, at);
        flush();
    }
    void flush()
    {
        while (!out.empty()) {
            const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            out.erase(0, static_cast<size_t>(n));
        }
    }
    std::function<void(const std::string &)> onMessage;
    int fd = -1;
    std::string in;
    std::string out;
};

struct RunFigures {
    double toDevice = 0;  // messages/s DDH to devices
    double toDdh = 0;
    Load::Figures rtt;
};

RunFigures baseline(int devices, double seconds)
{
    PlainRelay relay;
    Driver driver;
    Load load(devices);
    PlainPeer ddh(relay.port, -1);
    std::vector<std::unique_ptr<PlainPeer>> peers;
    for (int i = 0; i < devices; i++) {
        peers.push_back(std::make_unique<PlainPeer>(relay.port, i + 1));
        PlainPeer *p = peers.back().get();
        p->onMessage = [p](const std::string &m) { p->send(answerTo(m)); };
        driver.watch(p->fd, [p] { p->poll(); }, [p] { return !p->out.empty(); });
    }
    ddh.onMessage = [&](const std::string &m) { load.answered(m); };
    driver.watch(ddh.fd, [&] { ddh.poll(); }, [&] { return !ddh.out.empty(); });
    load.toDevice = [&](int, const std::string &m) { ddh.send(m); };
    // Every peer named itself before the first request.
    driver.run({}, 0.3);
    load.start();
    const double from = nowSeconds();
    const uint64_t r0 = load.requests;
    const uint64_t a0 = load.answers;
    driver.run({}, seconds);
    const double took = nowSeconds() - from;
    return {static_cast<double>(load.requests - r0) / took, static_cast<double>(load.answers - a0) / took,
            load.window(from, from + seconds)};
}

// ---- the server program ----

class ServerRun {
public:
    ServerRun(const std::string &binary, int devices) : load(devices)
    {
        port = freePort();
        // The broker prints a notice for every DDH message; the run measures
        // the relay, not the printer, so the program prints nothing.
        const bool trace = getenv("BENCH_TRACE") != nullptr;
        // The program also listens on the fixed system port 7800: while
        // another program holds it, it exits, and is started again.
        bool up = false;
        for (int attempt = 0; attempt < 60 && !up; attempt++) {
            if (attempt > 0) {
                child.reset();
                poll(nullptr, 0, 2000);
            }
            if (!spawnServer(child, binary, root.dir, root.top, {std::to_string(port)},
                             {trace ? std::string("BV_PRINTER_LEVEL=") + getenv("BENCH_TRACE")
                                    : "BV_PRINTER_LEVEL=none"})) {
                break;
            }
            // Up once its port takes the DDH link.
            up = waitFor(
                [&] {
                    child.drain();
                    if (child.exited(0)) {
                        return true;
                    }
                    ddh = std::make_unique<SimSuitePeer>(port, kDdhPet);
                    return !ddh->linkClosed();
                },
                60) &&
                 child.status == -1;
        }
        if (!up) {
            fprintf(stderr, "server did not start:\n%s\n", child.out.c_str());
            exit(1);
        }
        ddh->keyStore = true;
        driver.always = [this] {
            // Only the last lines are kept, for a failure report.
            child.drain();
            if (child.out.size() > (1u << 20)) {
                child.out.erase(0, child.out.size() - (1u << 16));
            }
        };
        driver.watch(ddh->fd(), [this] { pollDdh(); }, [this] { return ddh->pendingOutput(); });
        ds = ddh->open("DeviceBroker",
                       bvpBuild('p', 3, 22, 5, {snArg(""), intArg(0), intArg(0), intArg(0), intArg(7)}));
        if (!driver.run([&] { return !ddh->session(ds)->data.empty(); }, 20, [this] { child.drain(); })) {
            fprintf(stderr, "DDH did not start the broker (link %s):\n%s\n", ddh->linkClosed() ? "closed" : "open",
                    child.out.c_str());
            exit(1);
        }
        // The broker enables the device PETs on its next turn.
        driver.run({}, 0.2, [this] { child.drain(); });
        ddh->session(ds)->data.clear();
        for (int i = 0; i < devices; i++) {
            Bytes id(21, 0);
            id[0] = 0x5B;
            id[19] = static_cast<uint8_t>((i + 1) >> 8);
            id[20] = static_cast<uint8_t>(i + 1);
            DeviceKeys keys;
            keys.domainId = kDomain;
            keys.deviceId = static_cast<uint32_t>(i + 1);
            keys.otp = "bench-password";
            ddh->devices[clientIdHex(id)] = keys;
            devs.push_back(std::make_unique<SimDevice>(id, "bench-password"));
            SimDevice *d = devs.back().get();
            d->onBvp = [](SimDevice &self, const std::string &m) {
                const std::string a = answerTo(m);
                if (!a.empty()) {
                    self.sendBvp(a);
                }
            };
        }
        load.toDevice = [this](int, const std::string &m) { ddh->send(ds, m); };
    }

    void pollDdh()
    {
        ddh->poll();
        if (!loading) {
            return;
        }
        ServerSession *s = ddh->session(ds);
        for (const std::string &m : s->data) {
            load.answered(m);
        }
        s->data.clear();
    }

    void watchDevice(int i)
    {
        SimDevice *d = devs[static_cast<size_t>(i)].get();
        driver.watch(d->fd(), [this, d] {
            d->poll();
            d->frames.clear();
        }, [d] { return d->pendingOutput(); });
    }

    // Connects a device and passes its hello; false on failure.
    bool admit(int i, double seconds = 30, const std::function<void()> &each = {})
    {
        SimDevice *d = devs[static_cast<size_t>(i)].get();
        driver.forget(d->fd());
        d->connect(port);
        bool helloSent = false;
        d->bvp.clear();
        const int fd = d->fd();
        driver.watch(fd, [d] { d->poll(); }, [d] { return d->pendingOutput(); });
        const bool ok = driver.run(
            [&] {
                if (!helloSent && d->configured()) {
                    d->sendBvp(d->hello("SN" + std::to_string(i + 1)));
                    helloSent = true;
                }
                return !d->bvp.empty() || d->closed();
            },
            seconds, each);
        driver.forget(fd);
        watchDevice(i);
        return ok && !d->bvp.empty();
    }

    // Connects every device, a batch at a time.
    bool admitAll(int batch)
    {
        const int n = static_cast<int>(devs.size());
        for (int from = 0; from < n; from += batch) {
            const int to = std::min(n, from + batch);
            std::vector<bool> helloSent(static_cast<size_t>(to - from), false);
            for (int i = from; i < to; i++) {
                SimDevice *d = devs[static_cast<size_t>(i)].get();
                d->connect(port);
                driver.watch(d->fd(), [d] { d->poll(); }, [d] { return d->pendingOutput(); });
            }
            const bool ok = driver.run(
                [&] {
                    bool all = true;
                    for (int i = from; i < to; i++) {
                        SimDevice *d = devs[static_cast<size_t>(i)].get();
                        if (!helloSent[static_cast<size_t>(i - from)] && d->configured()) {
                            d->sendBvp(d->hello("SN" + std::to_string(i + 1)));
                            helloSent[static_cast<size_t>(i - from)] = true;
                        }
                        if (d->closed()) {
                            fprintf(stderr, "device %d closed during its connection\n", i + 1);
                            return true;
                        }
                        all = all && !d->bvp.empty();
                    }
                    return all;
                },
                120);
            if (!ok) {
                return false;
            }
            for (int i = from; i < to; i++) {
                driver.forget(devs[static_cast<size_t>(i)]->fd());
                watchDevice(i);
                if (devs[static_cast<size_t>(i)]->closed()) {
                    return false;
                }
            }
            child.drain();
            child.out.clear();
        }
        return true;
    }

    ServerRoot root;
    ServerChild child;
    int port = 0;
    Driver driver;
    Load load;
    // DDH's messages are taken as answers from the start of the load on.
    bool loading = false;
    std::unique_ptr<SimSuitePeer> ddh;
    uint32_t ds = 0;
    std::vector<std::unique_ptr<SimDevice>> devs;
};

void printRtt(const char *label, const Load::Figures &f)
{
    printf("  %-44s p50 %8.3f ms  p99 %8.3f ms  (%zu round trips)\n", label, f.p50 * 1000, f.p99 * 1000, f.count);
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const int devices = argc > 1 ? atoi(argv[1]) : 1000;
    const double seconds = argc > 2 ? atof(argv[2]) : 3.0;
    if (devices < 2 || devices > 4000 || seconds <= 0) {
        fprintf(stderr, "usage: %s [devices 2..4000] [seconds]\n", argv[0]);
        return 2;
    }
    printf("device relay: %d devices, %zu-byte group-33 requests and answers, one outstanding per device\n",
           devices, kMessageSize);

    const RunFigures base = baseline(devices, seconds);
    printf("baseline (plain framed TCP relay, one epoll thread):\n");
    printf("  DDH->devices %10.0f msgs/s   devices->DDH %10.0f msgs/s\n", base.toDevice, base.toDdh);
    printRtt("round trip", base.rtt);

    const char *binary = getenv("KVX_SERVER_BINARY");
    ServerRun run(binary != nullptr ? binary : KVX_SERVER_BINARY, devices);
    const double admitStart = nowSeconds();
    if (!run.admitAll(50)) {
        fprintf(stderr, "devices did not all connect:\n%s\n", run.child.out.c_str());
        return 1;
    }
    printf("server: %d devices connected (first connections) in %.1f s\n", devices, nowSeconds() - admitStart);
    Load &load = run.load;
    run.ddh->session(run.ds)->data.clear();
    run.loading = true;
    load.start();
    run.driver.run({}, 0.5);
    const double from = nowSeconds();
    const uint64_t r0 = load.requests;
    const uint64_t a0 = load.answers;
    run.driver.run({}, seconds);
    const double took = nowSeconds() - from;
    RunFigures server{static_cast<double>(load.requests - r0) / took, static_cast<double>(load.answers - a0) / took,
                      load.window(from, from + seconds)};
    printf("server program (NthConn over the encrypting link, session layer, broker):\n");
    printf("  DDH->devices %10.0f msgs/s   devices->DDH %10.0f msgs/s\n", server.toDevice, server.toDdh);
    printRtt("round trip", server.rtt);
    printf("  ratio to baseline (devices->DDH msgs/s): %.3f  (goal >= 0.3)\n",
           base.toDdh > 0 ? server.toDdh / base.toDdh : 0.0);

    // The stalls run with the session layer's link flow control on, as
    // the server starts: more than 299 DDH messages queue in the broker's
    // session while it waits, but DDH's link keeps its input, so the answer
    // the broker waits for still arrives.

    // Stall 1: device 1 reconnects; DDH withholds "deviceNthConnection".
    // The broker is held from that request until the device's root virtual
    // system goes out after the answer.
    SimSuitePeer &ddh = *run.ddh;
    const int victim = 0;
    const Load::Figures quiet = load.window(from, from + seconds, victim);
    load.pause(victim);
    run.driver.run({}, 0.2);
    SetAnswer late;
    late.delayMs = 2000;
    run.ddh->next["deviceDirectiveManager"].push_back(late);
    // The device's old link goes first: its disconnect is answered at once.
    size_t seen = ddh.requests.size();
    run.devs[victim]->close();
    run.driver.run([&] { return ddh.requests.size() > seen; }, 10);
    seen = ddh.requests.size();
    double held1 = 0;
    const bool back = run.admit(victim, 30, [&] {
        for (; held1 == 0 && seen < ddh.requests.size(); seen++) {
            if (ddh.requests[seen].second.find("deviceNthConnection") != std::string::npos) {
                held1 = nowSeconds();
            }
        }
    });
    const double freed1 = nowSeconds();
    if (!back) {
        SimDevice *d = run.devs[victim].get();
        run.child.drain();
        fprintf(stderr, "reconnect: closed %d refusal %d configured %d frames %zu bvp %zu notice seen %d\n%s\n",
                d->closed(), d->refusal(), d->configured(), d->frames.size(), d->bvp.size(), held1 > 0,
                run.child.out.substr(run.child.out.size() > 8000 ? run.child.out.size() - 8000 : 0).c_str());
    }
    run.driver.run({}, 0.5);
    const Load::Figures during1 = load.overlapping(held1, freed1, victim);
    if (back) {
        load.resume(victim);
    }

    // Stall 2: device 2 leaves; DDH withholds "deviceDisconnect". The broker
    // is held from that request until answers flow again.
    const int leaver = 1;
    load.pause(leaver);
    run.driver.run({}, 0.2);
    run.ddh->next["deviceDirectiveMgr"].push_back(late);
    seen = ddh.requests.size();
    run.devs[leaver]->close();
    run.driver.run([&] { return ddh.requests.size() > seen; }, 10);
    const double held2 = nowSeconds();
    const uint64_t answered = load.answers;
    run.driver.run({}, 0.5);
    run.driver.run([&] { return load.answers > answered; }, 10);
    const double freed2 = nowSeconds();
    run.driver.run({}, 0.5);
    const Load::Figures during2 = load.overlapping(held2, freed2, leaver);

    printf("stalls (one device's DDH notice answered after 2 s; the others' round trips under way;\n"
           "        session uselinkflow 1, DDH's link keeps its input):\n");
    printRtt("without a stall", quiet);
    printf("  broker held %.2f s (reconnect), %.2f s (disconnect)\n", held1 > 0 ? freed1 - held1 : 0.0,
           freed2 - held2);
    printRtt(back ? "reconnect, deviceNthConnection withheld" : "reconnect (device did not come back!)", during1);
    printRtt("disconnect, deviceDisconnect withheld", during2);
    if (getenv("BENCH_TRACE") != nullptr) {
        run.child.drain();
        fprintf(stderr, "%s", run.child.out.c_str());
    }
    return 0;
}
