// Framed echo over loopback through the server's own path (listener, TCP
// framing plug, loop plug, on one I/O thread running the scheduler) beside a
// bare epoll echo loop written here as the baseline, with the same clients:
// messages per second at 64-byte and 1 KiB frames with 1 and 100 clients.
// The same clients each open a session to a local echo service of the
// session layer over their link, and one link carries 100 sessions; the
// session layer's figures are compared with the plug echo's. Then many idle
// connections accepted through the plug path, each echoing once: heap and
// resident memory per connection. Tables of ratios follow, then paired
// trials of the plug and bare servers (server CPU per message from the
// server thread's own CPU clock, and messages per second).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/sched_thread.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_mutex.h"
#include "foundation/sys/zo_thread.h"
#include "net/async_fd.h"
#include "net/bv_io_sched.h"
#include "net/loop_plug.h"
#include "net/net_pack.h"
#include "net/tcp_listener.h"
#include "net/zo_ica.h"
#include "net/tcp_plug.h"
#include "session/csp.h"

namespace {

// ---- the server's path ----

class PlugServer {
public:
    PlugServer()
    {
        sched_ = bvIOSchedConstruct(50);
        registry_ = zoIcaConstruct(bvIOSchedSelectObj(sched_), 4);
        listener_ = tcpPlugListen(registry_, "bench", 0, sched_, onAccept, this);
        port_ = static_cast<int>(zoIcaAppFind(registry_, "bench")->port);
        loop_.start(sched_);
    }
    ~PlugServer()
    {
        loop_.stop();
        tcpPlugUnlisten(listener_);
        zoIcaDestruct(registry_);
        bvIOSchedDestruct(sched_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    double cpuSeconds() { return loop_.cpuSeconds(); }

private:
    static int onAccept(NetPlug *upper, void *user, uint32_t, uint16_t)
    {
        auto *self = static_cast<PlugServer *>(user);
        NetPlug *own = upper->peer;
        loopPlugConstruct(nullptr, &own);
        netPlugConnect(upper);
        self->accepted_++;
        return 0;
    }

    BvIOSched *sched_ = nullptr;
    ZoIca *registry_ = nullptr;
    TcpPlugListener *listener_ = nullptr;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    bench_support::SchedThread loop_;
};

// ---- the baseline: a bare epoll loop echoing bytes ----

class BareServer {
public:
    BareServer()
    {
        listenFd_ = zoTcpAsyncFdListen(0, 128, 0);
        port_ = asyncFdLocalPort(listenFd_);
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            abort();
        }
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
        add(listenFd_, EPOLLIN);
        add(wakeRead_, EPOLLIN);
        thread_ = std::thread([this] { run(); });
    }
    ~BareServer()
    {
        (void)!write(wakeWrite_, "q", 1);
        thread_.join();
        for (auto &[fd, pending] : conns_) {
            close(fd);
        }
        close(listenFd_);
        close(epfd_);
        close(wakeRead_);
        close(wakeWrite_);
    }
    int port() const { return port_; }
    double cpuSeconds() { return bench_support::threadCpuSeconds(thread_.native_handle()); }

private:
    void add(int fd, uint32_t events)
    {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    }
    void mod(int fd, uint32_t events)
    {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
    }
    void flush(int fd, std::string &pending)
    {
        while (!pending.empty()) {
            const ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            pending.erase(0, static_cast<size_t>(n));
        }
        mod(fd, pending.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT);
    }
    void run()
    {
        epoll_event events[64];
        std::vector<char> buf(65536);
        for (;;) {
            const int n = epoll_wait(epfd_, events, 64, -1);
            for (int i = 0; i < n; i++) {
                const int fd = events[i].data.fd;
                if (fd == wakeRead_) {
                    return;
                }
                if (fd == listenFd_) {
                    const int c = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c >= 0) {
                        conns_[c];
                        add(c, EPOLLIN);
                    }
                    continue;
                }
                std::string &pending = conns_[fd];
                if (events[i].events & EPOLLOUT) {
                    flush(fd, pending);
                }
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                    const ssize_t r = read(fd, buf.data(), buf.size());
                    if (r <= 0) {
                        if (r == 0 || errno != EAGAIN) {
                            epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
                            close(fd);
                            conns_.erase(fd);
                        }
                        continue;
                    }
                    if (pending.empty()) {
                        const ssize_t w = send(fd, buf.data(), static_cast<size_t>(r), MSG_NOSIGNAL);
                        const size_t done = w > 0 ? static_cast<size_t>(w) : 0;
                        if (done < static_cast<size_t>(r)) {
                            pending.assign(buf.data() + done, static_cast<size_t>(r) - done);
                            mod(fd, EPOLLIN | EPOLLOUT);
                        }
                    } else {
                        pending.append(buf.data(), static_cast<size_t>(r));
                        flush(fd, pending);
                    }
                }
            }
        }
    }

    int listenFd_ = -1;
    int port_ = 0;
    int epfd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::map<int, std::string> conns_;
    std::thread thread_;
};

// ---- clients ----

int connectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Clients that each send their frames per round and wait for the echo of
// all of them: one frame per link for the plain echo, one per session for
// the session echo.
class Clients {
public:
    Clients(int port, int count, size_t payload)
    {
        std::string frame(payload + 4, '\0');
        netPackInt(reinterpret_cast<uint8_t *>(frame.data()), static_cast<uint32_t>(payload));
        for (size_t i = 4; i < frame.size(); i++) {
            frame[i] = static_cast<char>(i);
        }
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < count; i++) {
            add(connectTo(port), frame);
        }
    }
    // Links whose frames a set-up step writes (see CspClients).
    Clients() { epfd_ = epoll_create1(EPOLL_CLOEXEC); }
    ~Clients()
    {
        for (int fd : fds_) {
            close(fd);
        }
        close(epfd_);
    }
    void add(int fd, const std::string &frames)
    {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(fds_.size());
        epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
        fds_.push_back(fd);
        frames_.push_back(frames);
        got_.push_back(0);
    }
    // One round: every link sends its frames and gets them back. False on a
    // broken connection.
    bool round()
    {
        for (size_t i = 0; i < fds_.size(); i++) {
            got_[i] = 0;
            const std::string &frames = frames_[i];
            size_t off = 0;
            while (off < frames.size()) {
                const ssize_t n = send(fds_[i], frames.data() + off, frames.size() - off, MSG_NOSIGNAL);
                if (n > 0) {
                    off += static_cast<size_t>(n);
                } else if (n < 0 && errno != EAGAIN) {
                    return false;
                }
            }
        }
        size_t done = 0;
        epoll_event events[128];
        char buf[65536];
        while (done < fds_.size()) {
            const int n = epoll_wait(epfd_, events, 128, 5000);
            if (n <= 0) {
                return false;
            }
            for (int e = 0; e < n; e++) {
                const uint32_t i = events[e].data.u32;
                for (;;) {
                    const ssize_t r = recv(fds_[i], buf, sizeof(buf), 0);
                    if (r <= 0) {
                        if (r == 0) {
                            return false;
                        }
                        break;
                    }
                    got_[i] += static_cast<size_t>(r);
                }
                if (got_[i] == frames_[i].size()) {
                    done++;
                    got_[i]++;  // counted
                }
            }
        }
        return true;
    }

private:
    std::vector<int> fds_;
    std::vector<size_t> got_;
    std::vector<std::string> frames_;
    int epfd_ = -1;
};

// ---- the session layer's path: a local echo service behind framed TCP ----

// Echoes each message back in the buffer it came in: the session layer
// writes its head into the buffer's headroom, as it does for any service.
int cspEchoData(void *opaque, PlugBuff *buf)
{
    netPlugSendData(static_cast<NetPlug *>(opaque), buf);
    return NETPLUG_SEND_OK;
}

void cspEchoDisconnect(void *, uint8_t) {}

int cspEchoConstruct(NetPlug *endpoint, void *, void *, void *, PlugBuff *)
{
    netPlugInvertRoles(endpoint);
    NetPlug *own = endpoint->peer;
    netPlugAttachCallbacks(own, own, cspEchoData, nullptr, cspEchoDisconnect, nullptr, nullptr);
    return 1;
}

class CspServer {
public:
    CspServer()
    {
        // The processor starts the handle police, whose thread joins the
        // process's thread list; this program runs no module start-up.
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        sched_ = bvIOSchedConstruct(50);
        csp_ = cspConstruct(sched_, nullptr);
        cspAddLocalService(csp_, "echo", CSP_BIND_PLAIN, cspEchoConstruct, nullptr, nullptr, nullptr,
                           nullptr);
        registry_ = zoIcaConstruct(bvIOSchedSelectObj(sched_), 4);
        listener_ = tcpPlugListen(registry_, "bench-csp", 0, sched_, onAccept, this);
        port_ = static_cast<int>(zoIcaAppFind(registry_, "bench-csp")->port);
        loop_.start(sched_);
    }
    ~CspServer()
    {
        loop_.stop();
        cspDestruct(csp_);
        tcpPlugUnlisten(listener_);
        zoIcaDestruct(registry_);
        bvIOSchedDestruct(sched_);
    }
    int port() const { return port_; }

private:
    static int onAccept(NetPlug *upper, void *user, uint32_t, uint16_t)
    {
        auto *self = static_cast<CspServer *>(user);
        cspAddTransport(self->csp_, nullptr, 0, upper);
        return 0;
    }

    BvIOSched *sched_ = nullptr;
    Csp *csp_ = nullptr;
    ZoIca *registry_ = nullptr;
    TcpPlugListener *listener_ = nullptr;
    int port_ = 0;
    bench_support::SchedThread loop_;
};

// CSP messages of the clients, packed here from the protocol's layout:
// a 32-bit header word (opcode in the top byte), then the ids.
std::string cspFrame(const std::string &message)
{
    std::string f(4, '\0');
    netPackInt(reinterpret_cast<uint8_t *>(f.data()), static_cast<uint32_t>(message.size()));
    return f + message;
}

std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    netPackInt(reinterpret_cast<uint8_t *>(s.data()), v);
    return s;
}

// Reads one framed message from a blocking socket.
bool readFrame(int fd, std::string &out)
{
    auto readAll = [fd](char *p, size_t n) {
        size_t got = 0;
        while (got < n) {
            const ssize_t r = recv(fd, p + got, n - got, 0);
            if (r <= 0) {
                return false;
            }
            got += static_cast<size_t>(r);
        }
        return true;
    };
    uint8_t head[4];
    if (!readAll(reinterpret_cast<char *>(head), 4)) {
        return false;
    }
    const uint32_t n = static_cast<uint32_t>(head[0]) << 24 | static_cast<uint32_t>(head[1]) << 16 |
                       static_cast<uint32_t>(head[2]) << 8 | head[3];
    out.assign(n, '\0');
    return readAll(out.data(), n);
}

// Links that each open `sessions` sessions to "echo"; each round sends one
// data message per session.
void cspClients(Clients &clients, int port, int links, int sessions, size_t payload)
{
    const std::string body(payload, 'p');
    for (int l = 0; l < links; l++) {
        const int fd = connectTo(port);
        std::string frames;
        for (int s = 0; s < sessions; s++) {
            const uint32_t mine = static_cast<uint32_t>(s + 1);
            const std::string init = be32(0x03000000) + be32(mine) + std::string(1, '\x01') + "echo" +
                                     std::string(1, '\0') + body;
            const std::string f = cspFrame(init);
            if (send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) {
                abort();
            }
            std::string reply;
            if (!readFrame(fd, reply) || reply.size() < 12) {
                abort();
            }
            const std::string theirs = reply.substr(4, 4);
            frames += cspFrame(be32(0x06000000) + be32(mine) + theirs + body);
        }
        clients.add(fd, frames);
    }
}

std::map<std::string, std::map<std::string, double>> rates;

template <typename Server>
void echo(benchmark::State &state, const char *name, int sessionsPerLink = 0)
{
    const size_t payload = static_cast<size_t>(state.range(0));
    int count = static_cast<int>(state.range(1));
    Server server;
    Clients plainClients(server.port(), sessionsPerLink == 0 ? count : 0, payload);
    Clients sessionClients;
    if (sessionsPerLink > 0) {
        cspClients(sessionClients, server.port(), count, sessionsPerLink, payload);
        count *= sessionsPerLink;
    }
    Clients &clients = sessionsPerLink > 0 ? sessionClients : plainClients;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!clients.round()) {
            state.SkipWithError("connection broke");
            break;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * count * static_cast<int64_t>(payload + 4));
    state.counters["msgs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
    // The last run of a configuration is the one reported.
    rates[std::to_string(payload) + " B x " + std::to_string(count) + " clients"][name] =
        static_cast<double>(state.iterations() * count) / (seconds > 0 ? seconds : 1);
}

void BM_PlugEcho(benchmark::State &state)
{
    echo<PlugServer>(state, "plug");
}

void BM_BareEpollEcho(benchmark::State &state)
{
    echo<BareServer>(state, "bare");
}

// Each client a session to the local "echo" service over its own link.
void BM_CspEcho(benchmark::State &state)
{
    echo<CspServer>(state, "csp", 1);
}

// 100 sessions on one link.
void BM_CspEchoOneLink(benchmark::State &state)
{
    echo<CspServer>(state, "csp-one-link", 100);
}

// ---- paired trials ----

// Rounds for a tenth of a second: server CPU microseconds per message and
// messages per second.
template <typename Server>
bench_support::TrialFigures echoTrial(Server &server, Clients &clients, int count)
{
    using Clock = std::chrono::steady_clock;
    const double cpuStart = server.cpuSeconds();
    const auto start = Clock::now();
    long rounds = 0;
    double seconds = 0;
    do {
        if (!clients.round()) {
            return {0, 0};
        }
        rounds++;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < 0.1);
    const double messages = static_cast<double>(rounds) * count;
    return {(server.cpuSeconds() - cpuStart) * 1e6 / messages, messages / seconds};
}

void pairedEcho()
{
    bench_support::printPairedHeader("framed echo", "plug path", "bare epoll loop");
    for (const size_t payload : {size_t(64), size_t(1024)}) {
        const int count = 100;
        PlugServer plug;
        BareServer bare;
        Clients plugClients(plug.port(), count, payload);
        Clients bareClients(bare.port(), count, payload);
        const auto figures = bench_support::pairedTrials(
            [&] { return echoTrial(plug, plugClients, count); },
            [&] { return echoTrial(bare, bareClients, count); }, 15);
        const std::string label = std::to_string(payload) + " B x " + std::to_string(count) + " clients";
        bench_support::printPaired(label, "CPU us/msg", figures[0]);
        bench_support::printPaired(label, "msgs/s", figures[1]);
        std::printf("  goals: CPU per message at most 1.05x bare (%s), throughput at least 0.95x (%s)\n",
                    figures[0].median <= 1.05 ? "met" : "NOT met",
                    figures[1].median >= 0.95 ? "met" : "NOT met");
    }
}

// ---- idle connections ----

// The I/O layer's channel table ends at descriptor 8191; the clients live in
// a child process so that the server's descriptors stay below it.
constexpr int kIdleConnections = 8000;

size_t heapInUse()
{
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// Child: connects n clients one by one, each echoing one 64-byte frame,
// reports how many made it, then holds them until told to go.
[[noreturn]] void idleClients(int portPipe, int donePipe, int n)
{
    int port = 0;
    if (read(portPipe, &port, sizeof(port)) != sizeof(port)) {
        _exit(1);
    }
    std::vector<int> fds;
    fds.reserve(static_cast<size_t>(n));
    char frame[68] = {0, 0, 0, 64};
    char back[68];
    int ok = 0;
    for (int i = 0; i < n; i++) {
        const int fd = connectTo(port);
        if (fd < 0) {
            break;
        }
        fds.push_back(fd);
        if (send(fd, frame, sizeof(frame), MSG_NOSIGNAL) != sizeof(frame)) {
            break;
        }
        size_t got = 0;
        while (got < sizeof(back)) {
            const ssize_t r = recv(fd, back + got, sizeof(back) - got, 0);
            if (r <= 0) {
                break;
            }
            got += static_cast<size_t>(r);
        }
        if (got != sizeof(back)) {
            break;
        }
        ok++;
    }
    (void)!write(donePipe, &ok, sizeof(ok));
    char c;
    (void)!read(portPipe, &c, 1);
    for (int fd : fds) {
        close(fd);
    }
    _exit(0);
}

void BM_IdleConnections(benchmark::State &state)
{
    for (auto _ : state) {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        // Forked before the server's thread exists.
        const pid_t pid = fork();
        if (pid == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            idleClients(toChild[0], fromChild[1], kIdleConnections);
        }
        close(toChild[0]);
        close(fromChild[1]);
        malloc_trim(0);
        const size_t heapBefore = heapInUse();
        const size_t rssBefore = bench_support::residentBytes();
        int echoed = 0;
        {
            PlugServer server;
            const int port = server.port();
            (void)!write(toChild[1], &port, sizeof(port));
            if (read(fromChild[0], &echoed, sizeof(echoed)) != sizeof(echoed)) {
                echoed = 0;
            }
            const size_t heapAfter = heapInUse();
            const size_t rssAfter = bench_support::residentBytes();
            const double n = echoed > 0 ? echoed : 1;
            state.counters["connections"] = echoed;
            state.counters["heap_bytes_per_conn"] = static_cast<double>(heapAfter - heapBefore) / n;
            state.counters["rss_bytes_per_conn"] =
                static_cast<double>(rssAfter > rssBefore ? rssAfter - rssBefore : 0) / n;
            state.counters["accepted"] = server.accepted();
            (void)!write(toChild[1], "x", 1);
            waitpid(pid, nullptr, 0);
        }
        close(toChild[1]);
        close(fromChild[0]);
    }
}

} // namespace

BENCHMARK(BM_PlugEcho)->ArgsProduct({{64, 1024}, {1, 100}})->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareEpollEcho)->ArgsProduct({{64, 1024}, {1, 100}})->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CspEcho)->ArgsProduct({{64, 1024}, {1, 100}})->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CspEchoOneLink)->ArgsProduct({{64, 1024}, {1}})->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_IdleConnections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // The loop plug's per-message notices would measure the printer.
    globalPrinterLevel = 0;
    sessionLinkSupport_level = 0;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-24s %14s %14s %8s\n", "framed echo", "plug msgs/s", "bare msgs/s", "ratio");
    for (const auto &[config, byName] : rates) {
        const auto plug = byName.find("plug");
        const auto bare = byName.find("bare");
        if (plug == byName.end() || bare == byName.end()) {
            continue;
        }
        std::printf("%-24s %14.0f %14.0f %8.2f\n", config.c_str(), plug->second, bare->second,
                    bare->second > 0 ? plug->second / bare->second : 0.0);
    }
    // The session layer against the plain plug echo (goal: 0.8 or more).
    std::printf("\n%-24s %14s %14s %8s\n", "session echo", "csp msgs/s", "plug msgs/s", "ratio");
    for (const auto &[config, byName] : rates) {
        const auto plug = byName.find("plug");
        if (plug == byName.end()) {
            continue;
        }
        for (const char *kind : {"csp", "csp-one-link"}) {
            const auto csp = byName.find(kind);
            if (csp == byName.end()) {
                continue;
            }
            const std::string label =
                std::string(kind) == "csp" ? config : config.substr(0, config.find(" x ")) + " x 100 on 1 link";
            std::printf("%-24s %14.0f %14.0f %8.2f\n", label.c_str(), csp->second, plug->second,
                        plug->second > 0 ? csp->second / plug->second : 0.0);
        }
    }
    if (getenv("KVX_BENCH_NO_PAIRS") == nullptr) {
        pairedEcho();
    }
    return 0;
}
