// Device TLS frame echo: a device reaches the TPX listener, speaks its
// banner, and runs TLS (as the TLS server) with the device TLS plug, which
// has a loop plug above it; beside it a bare echo on OpenSSL's blocking
// SSL_read and SSL_write, the server again the TLS client, on the same
// suite, with the same device code in the same run. Frames of 100 bytes and
// 1 MiB for DHE-RSA-AES128-SHA and DHE-RSA-AES256-SHA (TLS 1.0); paired
// trials give frames per second of each side and their ratio (goal: plug
// at least 0.8 of the bare echo). The SSH plug, which the listener also
// refers to, is the listener tests' stand-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/sched_thread.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_mutex.h"
#include "foundation/sys/zo_thread.h"
#include "mechs/handle_police.h"
#include "net/bv_io_sched.h"
#include "net/loop_plug.h"
#include "net/tcp_plug.h"
#include "net/zo_ica.h"
#include "server/conn_mgr.h"
#include "session/csp.h"
#include "transports/listeners/conn_mgr_listeners.h"
#include "transports/listeners/testing/plug_stand_ins.h"
#include "transports/tls/bv_tls_plug.h"
#include "transports/tls/tls_plug.h"
#include "transports/tls/tls_self_signed.h"
#include "transports/tls/tls_service.h"

namespace {

using Clock = std::chrono::steady_clock;

// The device's identity, made once.
EVP_PKEY *deviceKey = nullptr;
// Both stay null until makeDevice() succeeds; the TLS context of each Device then takes the pair.
X509 *deviceCert = nullptr;
// Holds an MD5 digest as hex: 16 bytes make 32 digits plus the terminator, so 33 of the 64 bytes
// are used.
char deviceFingerprint[64];

// Builds a self-signed RSA certificate and its hex fingerprint. It must succeed before the first
// Device is built or the first lookup reaches dbGet(), since both read these globals without
// checking them.
bool makeDevice()
{
    deviceKey = EVP_RSA_gen(2048);
    deviceCert = X509_new();
    if (deviceKey == nullptr || deviceCert == nullptr) {
        return false;
    }
    ASN1_INTEGER_set(X509_get_serialNumber(deviceCert), 7);
    X509_gmtime_adj(X509_getm_notBefore(deviceCert), 0);
    // Valid from now for 86400 seconds, one day, which is ample because the certificate is made
    // afresh in each run.
    X509_gmtime_adj(X509_getm_notAfter(deviceCert), 86400);
    X509_set_pubkey(deviceCert, deviceKey);
    X509_NAME *name = X509_get_subject_name(deviceCert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("bench-device"), -1, -1, 0);
    // Issuer equals subject, and the signature below uses the certificate's own key, which is what
    // makes it self-signed.
    X509_set_issuer_name(deviceCert, name);
    if (X509_sign(deviceCert, deviceKey, EVP_sha256()) <= 0) {
        return false;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    // The digest covers the signed encoding, so it has to come after X509_sign.
    X509_digest(deviceCert, EVP_md5(), md, &n);
    for (unsigned i = 0; i < n; i++) {
        // Size 3 leaves room for two digits and a terminator; the next pass overwrites that
        // terminator, and the last one, at offset 32, ends the string.
        snprintf(deviceFingerprint + 2 * i, 3, "%02X", md[i]);
    }
    return true;
}

// The database: every lookup finds the device, at once.
int dbGet(TlsPlugDbRecord *r)
{
    r->certificatePresent = 1;
    snprintf(r->fingerprint, sizeof(r->fingerprint), "%s", deviceFingerprint);
    r->status = 0;
    // The completion runs inside this call, before the lookup returns. The record is not touched
    // afterwards, so the completion may dispose of it.
    r->completion(r);
    return 0;
}
// Reports success without storing anything; dbGet() answers from the global fingerprint whatever
// was saved.
int dbSave(TlsPlugDbRecord *r)
{
    r->status = 0;
    r->completion(r);
    return 0;
}
int dbCleanup(TlsPlugDbRecord *r)
{
    r->status = 0;
    r->completion(r);
    return 0;
}

// ---- the plug's path ----

class PlugServer {
public:
    // Brings up the scheduler, then the session layer and the connection manager that are built on
    // it, then the listener. The database functions and the TLS protocol entry are registered
    // before the listener is set up, and the loop starts last, when port_ is already known.
    PlugServer()
    {
        // A mutex that already exists is kept, because replacing it would leave earlier users on a
        // different lock.
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        initTcpPlugService();
        // The SSH side of the listeners on its stand-in; the device TLS
        // plug is the real one.
        standin::reset();
        connMgrTpxSetTlsPlugCalls(nullptr);
        sched_ = bvIOSchedConstruct(50);
        csp_ = cspConstruct(sched_, nullptr);
        mgr_ = connMgrConstruct(sched_, csp_, nullptr);
        connectionMgrRegisterTLSDbFuncs(mgr_, reinterpret_cast<void *>(&dbGet),
                                        reinterpret_cast<void *>(&dbSave),
                                        reinterpret_cast<void *>(&dbCleanup));
        PetConfig tls{PET_KEY_TLS, PET_FLAG_ENABLED, onTunnel, this};
        connectionMgrConfigureProtocol(mgr_, &tls);
        connectionMgrSetupTpxICA(mgr_, "TPX", 0);
        // The listener is asked for with port 0, so the port actually in use is read back from the
        // registry. Unnamed slots are skipped, and with several named ones the last would win.
        for (uint32_t i = 0; i < mgr_->listenerRegistry->slots; i++) {
            const ZoIcaApp &app = mgr_->listenerRegistry->apps[i];
            if (app.name != nullptr) {
                port_ = static_cast<int>(app.port);
            }
        }
        loop_.start(sched_);
    }
    // Stops the loop before anything it drives is destroyed, then tears down in reverse order of
    // construction: the manager was given both the session layer and the scheduler, and the
    // session layer was given the scheduler.
    ~PlugServer()
    {
        loop_.stop();
        connMgrDestruct(mgr_);
        cspDestruct(csp_);
        bvIOSchedDestruct(sched_);
        zoHandlePoliceShutdown();
    }
    int port() const { return port_; }

private:
    // The tunnel goes to a loop plug, which echoes every buffer.
    static int onTunnel(PetConnectRequest *request, void *)
    {
        // The endpoint's peer is handed over by address, so the state change below applies to
        // whatever own holds after loopPlugConstruct returns.
        NetPlug *own = request->endpoint->peer;
        loopPlugConstruct(nullptr, &own);
        // Both ends carry data from now on, as after a connect.
        netPlugForceState(request->endpoint, NETPLUG_STATE_DATA);
        netPlugForceState(own, NETPLUG_STATE_DATA);
        return PET_RESULT_TRANSFERRED;
    }

    BvIOSched *sched_ = nullptr;
    Csp *csp_ = nullptr;
    ConnMgr *mgr_ = nullptr;
    int port_ = 0;
    bench_support::SchedThread loop_;
};

// Returns true only once all n bytes are written; n of 0 succeeds without a call. On false, part
// of the data may already have gone out, so the connection can't be used for further frames.
bool writeAll(SSL *ssl, const uint8_t *from, size_t n)
{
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

// SSL_read returns at most one TLS record, 16384 bytes of plaintext, so a 1 MiB frame with its 8
// extra bytes takes at least 65 calls. A close by the peer counts as failure, even between frames,
// and that is how the echo loop ends.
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

// ---- the baseline: the server side as a TLS client, blocking calls ----

SSL_CTX *bareCtx()
{
    // Built on first use and shared by all connection threads; initialization of a local static is
    // thread-safe. The TLS plug service must be up by then, as its certificate and key are taken
    // here.
    static SSL_CTX *ctx = [] {
        SSL_CTX *c = SSL_CTX_new(TLS_client_method());
        // OpenSSL 3 refuses TLS 1.0 above security level 0, because its handshake signatures rest
        // on SHA-1 and MD5.
        SSL_CTX_set_security_level(c, 0);
        SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(c, TLS1_VERSION);
        SSL_CTX_set_cipher_list(c, globalTlsDeviceCipherList);
        // The device requests a client certificate, so this side presents the same one as the plug
        // service.
        SSL_CTX_use_certificate(c, bvTLSPlugService()->cert);
        SSL_CTX_use_PrivateKey(c, bvTLSPlugService()->key);
        return c;
    }();
    return ctx;
}

// One thread accepts and each connection gets its own blocking thread. The socket is already
// listening when the constructor returns, so a device may connect at once.
class BareServer {
public:
    BareServer()
    {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        // The port in the address is 0, so the kernel picks a free one and getsockname writes it
        // back into a.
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
        // The flag is set before shutdown wakes the blocked accept. The accept thread is joined
        // first because it alone appends to conns_; the connection threads end when their devices
        // disconnect, so every Device must be gone before this runs, or the join waits forever.
        stop_ = true;
        shutdown(listenFd_, SHUT_RDWR);
        thread_.join();
        for (std::thread &t : conns_) {
            t.join();
        }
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
            // Without this, Nagle's algorithm could hold back small writes and the 100-byte case
            // would measure that delay. The device sets it on its end too.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            conns_.emplace_back([fd] { serve(fd); });
        }
    }
    // The same line exchange as the listener, then frames echoed.
    static void serve(int fd)
    {
        char banner[7];
        // The 7 bytes, "QXTON" with CR and LF, travel in the clear before TLS begins.
        if (recv(fd, banner, sizeof(banner), MSG_WAITALL) != 7 ||
            send(fd, banner, sizeof(banner), MSG_NOSIGNAL) != 7) {
            close(fd);
            return;
        }
        SSL *ssl = SSL_new(bareCtx());
        SSL_set_fd(ssl, fd);
        std::vector<uint8_t> frame;
        // Exactly the length of the device's two-line banner: 9 bytes for the first line and 20
        // for the second.
        uint8_t line[29];
        static const char ack[] = "ACK FRAME_SWITCH\nENDIAN=LITTLE\r\n";
        if (SSL_connect(ssl) == 1 && readExact(ssl, line, sizeof(line)) &&
            writeAll(ssl, reinterpret_cast<const uint8_t *>(ack), sizeof(ack) - 1)) {
            // The start word the plug hands up, echoed as the loop plug does.
            static const uint8_t start[] = {0, 0, 0, 4, 1, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF};
            writeAll(ssl, start, sizeof(start));
            for (;;) {
                uint8_t h[4];
                if (!readExact(ssl, h, 4)) {
                    break;
                }
                // The length is big-endian and counts the payload only. Four more bytes follow it,
                // so a 100-byte frame is 108 on the wire: 4 read here and 104 below.
                const size_t length = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) |
                                      (size_t{h[2]} << 8) | h[3];
                frame.resize(length + 8);
                memcpy(frame.data(), h, 4);
                if (!readExact(ssl, frame.data() + 4, length + 4) ||
                    !writeAll(ssl, frame.data(), frame.size())) {
                    break;
                }
            }
        }
        // SSL_set_fd does not pass ownership of the descriptor, so it is closed separately.
        SSL_free(ssl);
        close(fd);
    }

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> conns_;
};

// ---- the device ----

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

// Overrides the chain check's verdict, so a self-signed certificate from the server side does not
// end the handshake.
int acceptAny(int, X509_STORE_CTX *)
{
    return 1;
}

// One connected device. The constructor completes the banner exchange, handshake and start word,
// so echo() times nothing but frames.
struct Device {
    int fd;
    SSL_CTX *ctx;
    SSL *ssl;
    std::vector<uint8_t> out;
    std::vector<uint8_t> in;

    Device(int port, const char *suite, size_t size) : fd(connectTo(port))
    {
        char echo[7];
        if (send(fd, "QXTON\r\n", 7, MSG_NOSIGNAL) != 7 ||
            recv(fd, echo, sizeof(echo), MSG_WAITALL) != 7) {
            std::fprintf(stderr, "device: no banner echo\n");
            abort();
        }
        // The roles are crossed: the device opened the TCP connection yet acts as the TLS server.
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_cipher_list(ctx, suite);
        // DHE suites need Diffie-Hellman parameters; without them the server could not select
        // either suite under test.
        SSL_CTX_set_dh_auto(ctx, 1);
        SSL_CTX_use_certificate(ctx, deviceCert);
        SSL_CTX_use_PrivateKey(ctx, deviceKey);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAny);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        static const char banner[] = "PLAT 1.0\nPROTO FRAME_SWITCH\r\n";
        uint8_t ack[32];
        uint8_t start[12];
        if (SSL_accept(ssl) != 1) {
            std::fprintf(stderr, "device: handshake failed\n");
            abort();
        }
        if (!writeAll(ssl, reinterpret_cast<const uint8_t *>(banner), sizeof(banner) - 1) ||
            !readExact(ssl, ack, sizeof(ack)) || !readExact(ssl, start, sizeof(start))) {
            std::fprintf(stderr, "device: no banner answer\n");
            abort();
        }
        out = bench_support::randomBytes(size + 8, 7);
        // Overwrites the first four random bytes with the big-endian payload length: 100 gives 0,
        // 0, 0, 100 and 1 MiB gives 0, 16, 0, 0.
        out[0] = uint8_t(size >> 24);
        out[1] = uint8_t(size >> 16);
        out[2] = uint8_t(size >> 8);
        out[3] = uint8_t(size);
        in.resize(size + 8);
    }
    ~Device()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
    }
    // Frames per second over n round trips.
    double echo(int n)
    {
        // Only one frame is in flight at a time, so the rate reflects full round trips: 4000 in
        // half a second would be 8000 frames per second.
        const auto start = Clock::now();
        for (int i = 0; i < n; i++) {
            if (!writeAll(ssl, out.data(), out.size()) || !readExact(ssl, in.data(), in.size())) {
                abort();
            }
        }
        return n / std::chrono::duration<double>(Clock::now() - start).count();
    }
};

} // namespace

int main()
{
    // OpenSSL writes to the socket without MSG_NOSIGNAL, so a closed peer would otherwise kill the
    // process instead of making writeAll() return false.
    signal(SIGPIPE, SIG_IGN);
    static const BvPrinterFuncs quiet = {
        nullptr, [](ZoPrinterLevel, const char *, unsigned, const char *, unsigned, void *) { return 1; },
        nullptr};
    if (getenv("KVX_BENCH_TRACE") == nullptr) {
        bvPrinterStartup(&quiet);
    } else {
        plugsLinkSupport_level.store(5);
        serverCoreLinkSupport_level.store(5);
    }
    // mkdtemp fills in the X's in place, which needs a writable array.
    char dir[] = "/tmp/kvx_device_tls_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr || !tlsWriteSelfSignedCertDir(dir) ||
        !tlsWriteSelfSignedDeviceFiles(dir, tlsKeyPassPhrase()) || bvTLSPlugInitService() == 0 ||
        !makeDevice()) {
        std::fprintf(stderr, "no TLS service\n");
        return 1;
    }
    {
        // The inner scope destroys both servers before the directory is removed.
        PlugServer plug;
        BareServer bare;
        std::printf("Device TLS frame echo, one device, TLS 1.0\n");
        bench_support::printPairedHeader("frames per second", "TPX + plug + loop plug",
                                         "bare SSL_read/SSL_write");
        struct Case {
            const char *label;
            size_t size;
            int roundTrips;
        };
        for (const char *suite : {"DHE-RSA-AES128-SHA:@SECLEVEL=0", "DHE-RSA-AES256-SHA:@SECLEVEL=0"}) {
            for (const Case c :
                 {Case{"100-byte frames", 100, 4000}, Case{"1 MiB frames", 1 << 20, 30}}) {
                // Fresh connections for each case, both gone at the end of the pass, which lets
                // the bare server's connection threads finish.
                Device a(plug.port(), suite, c.size);
                Device b(bare.port(), suite, c.size);
                // Labels the row with the suite actually negotiated, not the string requested.
                const std::string label =
                    std::string(SSL_get_cipher_name(a.ssl)) + ", " + c.label;
                const auto figures = bench_support::pairedTrials(
                    [&] { return bench_support::TrialFigures{a.echo(c.roundTrips)}; },
                    [&] { return bench_support::TrialFigures{b.echo(c.roundTrips)}; });
                bench_support::printPaired(label, "frames/s", figures[0]);
            }
        }
    }
    // With an error code the removal does not throw, so leftover files don't change the exit
    // status.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
