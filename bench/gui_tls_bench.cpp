// GUI TLS record echo: the GUI TLS server plug with a loop plug above it, on
// its I/O thread, beside a bare echo on OpenSSL's blocking SSL_read and
// SSL_write with the same context (so the same suite), with the same client
// in the same run. Records of 100 bytes and 1 MiB; paired trials give
// records per second of each side and their ratio (goal: plug at least 0.8
// of the bare echo). Then TLS handshakes per second against each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/sched_thread.h"
#include "foundation/base/printer.h"
#include "net/async_fd.h"
#include "net/bv_io_sched.h"
#include "net/loop_plug.h"
#include "net/zo_ica.h"
#include "transports/tls/gui_tls_plug.h"
#include "transports/tls/tls_self_signed.h"
#include "transports/tls/tls_service.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- the plug's path ----

class PlugServer {
public:
    // The scheduler comes first because the registry is built on its select object and the
    // listener needs both. The listener asks for port 0, and the real port is then read back from
    // the registry entry. The loop thread starts last, so no other thread runs the scheduler while
    // it is still being set up.
    PlugServer()
    {
        sched_ = bvIOSchedConstruct(50);
        registry_ = zoIcaConstruct(bvIOSchedSelectObj(sched_), 4);
        listener_ = guiTlsPlugListen(registry_, "csp-tcp", 0, sched_, onAccept, this);
        port_ = static_cast<int>(zoIcaAppFind(registry_, "csp-tcp")->port);
        loop_.start(sched_);
    }
    // Stop the I/O thread before taking anything down, since it runs the scheduler that the
    // listener and registry hang on; the rest goes in reverse order of construction.
    ~PlugServer()
    {
        loop_.stop();
        guiTlsPlugUnlisten(listener_);
        zoIcaDestruct(registry_);
        bvIOSchedDestruct(sched_);
    }
    int port() const { return port_; }

private:
    // Turns a new connection into an echo: the loop plug is built on the peer end of the accepted
    // plug, and only then is the far end connected, so that data coming up already finds its echo
    // in place.
    static int onAccept(NetPlug *far, void *, uint32_t, uint16_t)
    {
        NetPlug *own = far->peer;
        loopPlugConstruct(nullptr, &own);
        netPlugConnect(far);
        return 1;
    }

    BvIOSched *sched_ = nullptr;
    ZoIca *registry_ = nullptr;
    GuiTlsListener *listener_ = nullptr;
    int port_ = 0;
    bench_support::SchedThread loop_;
};

// ---- the baseline: one thread per connection, blocking SSL calls ----

// The GUI context writes in part (one TLS record per call).
bool writeAll(SSL *ssl, const uint8_t *from, size_t n)
{
    // Bytes already accepted. A TLS record carries at most 16384 bytes, so the 1 MiB case with its
    // header, 1048580 bytes, takes 65 calls: 64 full records and one of 4 bytes.
    size_t put = 0;
    while (put < n) {
        const int r = SSL_write(ssl, from + put, static_cast<int>(n - put));
        if (r <= 0) {
            return false;
        }
        put += static_cast<size_t>(r);
    }
    return true;
}

// Loops because SSL_read hands out at most one TLS record's data per call. False means the stream
// ended or failed before n bytes came; n of 0 returns true without touching the connection.
bool readExact(SSL *ssl, uint8_t *to, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const int r = SSL_read(ssl, to + got, static_cast<int>(n - got));
        if (r <= 0) {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

// An accept thread starts one thread per connection. Only the accept thread adds to conns_, and
// the destructor reads it after joining that thread, so the vector needs no lock.
class BareServer {
public:
    BareServer()
    {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        // The port was left 0 by the zeroed address, so bind picks a free one and getsockname
        // reports which.
        if (bind(listenFd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            listen(listenFd_, 128) != 0 ||
            getsockname(listenFd_, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
            abort();
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~BareServer()
    {
        // Set the flag before waking the accept thread: shutdown makes a blocked accept4 return,
        // and the flag catches a connection that slips in at the same moment.
        stop_ = true;
        shutdown(listenFd_, SHUT_RDWR);
        thread_.join();
        // Each of these threads ends when its client closes the connection, so clients must be
        // gone before the server is destroyed or this join waits for them.
        for (std::thread &t : conns_) {
            t.join();
        }
        // Closed only after the joins, so the descriptor number cannot be reused while accept4 may
        // still be using it.
        close(listenFd_);
    }
    int port() const { return port_; }

private:
    void run()
    {
        for (;;) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 || stop_) {
                if (fd >= 0) {
                    close(fd);
                }
                return;
            }
            const int one = 1;
            // Without this, Nagle's algorithm could hold back the small tail of a record until an
            // acknowledgement arrives, and the round trip would measure that wait.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            // The descriptor is captured by value and from here on belongs to serve, which closes
            // it.
            conns_.emplace_back([fd] { serve(fd); });
        }
    }
    static void serve(int fd)
    {
        SSL *ssl = SSL_new(guiTlsPlugService()->ctx);
        SSL_set_fd(ssl, fd);
        std::vector<uint8_t> record;
        if (SSL_accept(ssl) == 1) {
            for (;;) {
                uint8_t h[4];
                if (!readExact(ssl, h, 4)) {
                    break;
                }
                // Big-endian body length, not counting the 4 header bytes: 0, 0, 0, 100 gives 100
                // and 0, 16, 0, 0 gives 16 << 16 = 1048576. The size_t casts keep the top byte's
                // shift out of signed int.
                const size_t length = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) |
                                      (size_t{h[2]} << 8) | h[3];
                // The vector lives across records, so with a constant record size only the first
                // one allocates. The header is kept in front so that header and body go back
                // through one writeAll.
                record.resize(length + 4);
                memcpy(record.data(), h, 4);
                if (!readExact(ssl, record.data() + 4, length) ||
                    !writeAll(ssl, record.data(), record.size())) {
                    break;
                }
            }
        }
        // SSL_free releases the BIO made by SSL_set_fd but does not close the descriptor, hence
        // the separate close.
        SSL_free(ssl);
        close(fd);
    }

    int listenFd_ = -1;
    int port_ = 0;
    // Written by the destroying thread and read by the accept thread, so it must be atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> conns_;
};

// ---- the client ----

SSL_CTX *clientCtx()
{
    // Built on first use and shared by all client connections for the life of the process. An
    // OpenSSL client context does not verify the peer by default, so the self-signed certificate
    // is accepted.
    static SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    return ctx;
}

int connectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        abort();
    }
    return fd;
}

struct Client {
    int fd;
    SSL *ssl;
    std::vector<uint8_t> out;
    std::vector<uint8_t> in;

    // Returns with the handshake done and the outgoing record ready, so echo times round trips
    // only. Any failure aborts, as a partial run would give no usable figure.
    Client(int port, size_t size, bool skipEmptyRecord) : fd(connectTo(port)), ssl(SSL_new(clientCtx()))
    {
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            abort();
        }
        // The plug hands its first, empty buffer up; the loop plug echoes it
        // as a record of length 0.
        uint8_t h[4];
        // If these 4 bytes were left unread, they would be taken as the start of the first echo
        // and shift every later read by 4.
        if (skipEmptyRecord && !readExact(ssl, h, 4)) {
            abort();
        }
        out = bench_support::randomBytes(size + 4, 7);
        // The length header overwrites the first 4 random bytes: size 100 gives 0, 0, 0, 100 and 1
        // MiB gives 0, 16, 0, 0.
        out[0] = uint8_t(size >> 24);
        out[1] = uint8_t(size >> 16);
        out[2] = uint8_t(size >> 8);
        out[3] = uint8_t(size);
        in.resize(size + 4);
    }
    ~Client()
    {
        SSL_free(ssl);
        close(fd);
    }
    // Records per second over n round trips.
    double echo(int n)
    {
        const auto start = Clock::now();
        for (int i = 0; i < n; i++) {
            // The client context does not enable partial writes, so on this blocking socket a
            // positive result means the whole record went out.
            if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0 ||
                !readExact(ssl, in.data(), in.size())) {
                abort();
            }
        }
        return n / std::chrono::duration<double>(Clock::now() - start).count();
    }
};

// Handshakes per second: connect, handshake, close.
double handshakes(int port, int n)
{
    const auto start = Clock::now();
    for (int i = 0; i < n; i++) {
        const int fd = connectTo(port);
        // A new SSL object with no session set makes each turn a full handshake, not a resumption.
        SSL *ssl = SSL_new(clientCtx());
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            abort();
        }
        SSL_free(ssl);
        close(fd);
    }
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main()
{
    // Handshake clients close at once; the servers' late writes must not
    // end the program.
    signal(SIGPIPE, SIG_IGN);
    static const BvPrinterFuncs quiet = {
        nullptr, [](ZoPrinterLevel, const char *, unsigned, const char *, unsigned, void *) { return 1; },
        nullptr};
    bvPrinterStartup(&quiet);
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/kvx_gui_tls_bench.XXXXXX";
    // The certificate directory must be filled before the service starts, and the service must be
    // up before either server, as BareServer takes its context from it.
    if (mkdtemp(dir) == nullptr || !tlsWriteSelfSignedCertDir(dir) || guiTlsPlugInitService() == 0) {
        std::fprintf(stderr, "no TLS service\n");
        return 1;
    }
    {
        PlugServer plug;
        BareServer bare;
        std::printf("GUI TLS record echo, one client, suite of the GUI context\n");
        bench_support::printPairedHeader("records per second", "plug + loop plug",
                                         "bare SSL_read/SSL_write");
        struct Case {
            const char *label;
            size_t size;
            int roundTrips;
        };
        for (const Case c : {Case{"100-byte records", 100, 4000}, Case{"1 MiB records", 1 << 20, 40}}) {
            // Both clients are destroyed at the end of each case, before the servers, which lets
            // the bare server's connection threads finish.
            Client a(plug.port(), c.size, true);
            Client b(bare.port(), c.size, false);
            if (c.size < 1000) {
                std::printf("suite: plug %s %s, bare %s %s\n", SSL_get_version(a.ssl),
                            SSL_get_cipher_name(a.ssl), SSL_get_version(b.ssl),
                            SSL_get_cipher_name(b.ssl));
            }
            const auto figures = bench_support::pairedTrials(
                [&] { return bench_support::TrialFigures{a.echo(c.roundTrips)}; },
                [&] { return bench_support::TrialFigures{b.echo(c.roundTrips)}; });
            bench_support::printPaired(c.label, "records/s", figures[0]);
            if (c.size > 1000) {
                // Records per second times body bytes, in units of 10^6: 1000 records of 1 MiB per
                // second print as about 1049 MB/s. The 4 header bytes are not counted.
                std::printf("%-34s %-16s %12.4g %12.4g\n", c.label, "MB/s each way",
                            figures[0].a * double(c.size) / 1e6, figures[0].b * double(c.size) / 1e6);
            }
        }
        bench_support::printPairedHeader("handshakes per second", "plug", "bare");
        const auto hs = bench_support::pairedTrials(
            [&] { return bench_support::TrialFigures{handshakes(plug.port(), 100)}; },
            [&] { return bench_support::TrialFigures{handshakes(bare.port(), 100)}; }, 5);
        bench_support::printPaired("TLS handshakes", "handshakes/s", hs[0]);
    }
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
