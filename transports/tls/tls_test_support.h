// Test support of the TLS transports: certificate and key fixtures made
// with the openssl command in a fresh directory that becomes the process's
// base directory, a loop with a GUI TLS listener whose accepted plugs get a
// scripted plug above them, and a GUI client on OpenSSL's SSL calls.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/sys/process_frame.h"
#include "net/crypto/bv_openssl_providers.h"
#include "net/net_plug_service.h"
#include "net/net_test_util.h"
#include "net/zo_ica.h"
#include "transports/tls/gui_tls_plug.h"
#include "transports/tls/tls_service.h"

namespace kvxtest {

// The certificate directory's files (names relative to it) and the test CA.
struct TlsFixtures {
    std::string root;     // $BVROOT
    std::string certDir;  // <base>/var/certDB/TrustedCA
    std::string caPem;    // the CA that signed server.pem, for clients
    bool ok = false;
};

inline int runShell(const std::string &command)
{
    const std::string quiet = "(" + command + ") >/dev/null 2>&1";
    return system(quiet.c_str());
}

// Made once per test program:
//   server.pem      certificate for 127.0.0.1 signed by the test CA, with its
//                   key encrypted under the default pass phrase
//   mismatch.pem    the same certificate with an EC key
//   root.pem        two CA certificates and a CRL of the first
//   TpXCert.cer     the certificate in DER
//   TpXKey.pkcs8    its key, PKCS#8 DER, PBES2 AES-256-CBC
//   TpXKeyPbes1.pkcs8  the same under PBES1 (MD5 and DES, legacy provider)
inline const TlsFixtures &tlsFixtures()
{
    static TlsFixtures f = [] {
        TlsFixtures t;
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kvxtls.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            return t;
        }
        t.root = pattern;
        static std::string removeAtExit;
        removeAtExit = t.root;
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removeAtExit, ignored);
        });
        t.certDir = t.root + "/DevSvr/var/certDB/TrustedCA";
        std::filesystem::create_directories(t.certDir);
        setenv("BVROOT", t.root.c_str(), 1);
        unsetenv("KVX_TLS_KEY_PASSPHRASE");
        zoSetBaseDir(ZO_APP_DEV_SVR);
        // Before any client thread uses OpenSSL: while the explicit load
        // runs, OpenSSL does not fall back to its default provider.
        bvOpensslLoadProviders();
        const std::string d = t.certDir;
        std::ofstream(d + "/ca.cnf") << "[ca]\ndefault_ca=CA_default\n[CA_default]\n"
                                        "database=" << d << "/index.txt\ncrlnumber=" << d
                                     << "/crlnumber\ndefault_md=sha256\ndefault_crl_days=30\n";
        std::ofstream(d + "/index.txt");
        std::ofstream(d + "/crlnumber") << "01\n";
        const std::string cd = "cd '" + d + "' && ";
        const bool ok =
            runShell(cd + "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
                          "-subj /CN=kvx-test-ca -days 30") == 0 &&
            runShell(cd + "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca2.key -out ca2.pem "
                          "-subj /CN=kvx-test-ca2 -days 30") == 0 &&
            runShell(cd + "openssl ca -batch -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem "
                          "-out ca.crl") == 0 &&
            runShell(cd + "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr "
                          "-subj /CN=127.0.0.1") == 0 &&
            runShell(cd + "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
                          "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                          "-extfile san.ext -out srv.crt -days 30") == 0 &&
            runShell(cd + "openssl pkey -in srv.key -aes256 -passout pass:quolvatip "
                          "-out srv.enc.key") == 0 &&
            runShell(cd + "cat srv.crt srv.enc.key > server.pem") == 0 &&
            runShell(cd + "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-out other.key && cat srv.crt other.key > mismatch.pem") == 0 &&
            runShell(cd + "cat ca.pem ca2.pem ca.crl > root.pem") == 0 &&
            runShell(cd + "openssl x509 -in srv.crt -outform DER -out TpXCert.cer") == 0 &&
            runShell(cd + "openssl pkcs8 -topk8 -in srv.key -outform DER -v2 aes-256-cbc "
                          "-passout pass:quolvatip -out TpXKey.pkcs8") == 0 &&
            runShell(cd + "openssl pkcs8 -topk8 -in srv.key -outform DER -v1 PBE-MD5-DES "
                          "-provider legacy -provider default -passout pass:quolvatip "
                          "-out TpXKeyPbes1.pkcs8") == 0;
        t.caPem = d + "/ca.pem";
        t.ok = ok;
        return t;
    }();
    return f;
}

// Puts every setting back to its default and drops the built services.
inline void tlsDefaults()
{
    globalTlsPemFileName = "server.pem";
    globalTlsCaPemFileName = "root.pem";
    globalCertFileName = "TpXCert.cer";
    globalPrivateKeyFileName = "TpXKey.pkcs8";
    globalTlsKeyPassPhrase = "quolvatip";
    globalTlsDeviceCipherList =
        "EDH-RSA-DES-CBC3-SHA:DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:@SECLEVEL=0";
    tlsPlugMaxAcceptAttempts = 0;
    guiTlsPlugStartupTimeout = 60000000;
    guiTlsPlugHandshakeTimeout = 180000000;
    tlsServicesReset();
}

// Trace capture with the TLS modules' words opened too.
class TlsTraceCapture : public NetTraceCapture {
private:
    LevelScope gui_{guitlsplugLinkSupport_level, 14};
    LevelScope dev_{plugsLinkSupport_level, 14};
};

// A loop with a GUI TLS listener on a kernel-chosen port. Each accepted plug
// gets a scripted plug above it (uppers[i]), which accepts the connection.
struct GuiTlsRig {
    BvIOSched *sched = nullptr;
    ZoIca *ica = nullptr;
    GuiTlsListener *listener = nullptr;
    uint16_t port = 0;
    LoopTurns loop;
    std::vector<std::unique_ptr<ScriptedPlug>> uppers;
    bool refuse = false;
    std::function<void(ScriptedPlug &)> onAccept;  // before the endpoint is connected

    GuiTlsRig()
    {
        sched = bvIOSchedConstruct(0);
        loop.bindLoop(sched);
        ica = zoIcaConstruct(bvIOSchedSelectObj(sched), 4);
        listener = guiTlsPlugListen(ica, "csp-tcp", 0, sched, serverGen, this);
        if (listener != nullptr) {
            port = static_cast<uint16_t>(zoIcaAppFind(ica, "csp-tcp")->port);
        }
    }
    ~GuiTlsRig()
    {
        for (auto &u : uppers) {
            if (u->ep != nullptr) {
                netPlugDisconnect(u->ep, NETPLUG_CAUSE_NORMAL);
            }
        }
        guiTlsPlugUnlisten(listener);
        zoIcaDestruct(ica);
        bvIOSchedDestruct(sched);
    }
    GuiTlsRig(const GuiTlsRig &) = delete;
    GuiTlsRig &operator=(const GuiTlsRig &) = delete;

    static int serverGen(NetPlug *far, void *arg, uint32_t, uint16_t)
    {
        auto *rig = static_cast<GuiTlsRig *>(arg);
        if (rig->refuse) {
            return 0;
        }
        auto &u = rig->uppers.emplace_back(std::make_unique<ScriptedPlug>());
        u->attach(far);
        if (rig->onAccept) {
            rig->onAccept(*u);
        }
        netPlugConnect(far);
        return 1;
    }

    ScriptedPlug *upper(size_t i = 0) { return i < uppers.size() ? uppers[i].get() : nullptr; }
    GuiTlsPlug *plug(size_t i = 0)
    {
        ScriptedPlug *u = upper(i);
        return u != nullptr && u->ep != nullptr && u->ep->peer != nullptr
                   ? static_cast<GuiTlsPlug *>(u->ep->peer->opaque)
                   : nullptr;
    }
    bool waitFor(const std::function<bool()> &done, int seconds = 20)
    {
        return loop.runUntil(done, seconds);
    }
    // Runs body on its own thread while the loop turns, until it ends.
    bool runClient(const std::function<void()> &body, int seconds = 30)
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
};

// A blocking GUI client on a TCP socket with receive and send time-outs.
struct GuiTlsClient {
    int fd = -1;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;

    explicit GuiTlsClient(uint16_t port)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~GuiTlsClient()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        if (fd >= 0) {
            close(fd);
        }
    }
    GuiTlsClient(const GuiTlsClient &) = delete;
    GuiTlsClient &operator=(const GuiTlsClient &) = delete;

    bool handshake(const std::string &caFile)
    {
        ctx = SSL_CTX_new(TLS_client_method());
        if (ctx == nullptr) {
            return false;
        }
        SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        return SSL_connect(ssl) == 1;
    }
    bool writeAll(const std::string &bytes)
    {
        return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }
    static std::string header(uint32_t length)
    {
        std::string h(4, '\0');
        h[0] = static_cast<char>(length >> 24);
        h[1] = static_cast<char>(length >> 16);
        h[2] = static_cast<char>(length >> 8);
        h[3] = static_cast<char>(length);
        return h;
    }
    bool writeRecord(const std::string &payload)
    {
        return writeAll(header(static_cast<uint32_t>(payload.size())) + payload);
    }
    bool readExact(std::string *out, size_t n)
    {
        out->resize(n);
        size_t got = 0;
        while (got < n) {
            const int r = SSL_read(ssl, out->data() + got, static_cast<int>(n - got));
            if (r <= 0) {
                return false;
            }
            got += static_cast<size_t>(r);
        }
        return true;
    }
    // One record's payload; false on a short stream.
    bool readRecord(std::string *payload)
    {
        std::string h;
        if (!readExact(&h, 4)) {
            return false;
        }
        const uint32_t length = (static_cast<uint32_t>(static_cast<uint8_t>(h[0])) << 24) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(h[1])) << 16) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(h[2])) << 8) |
                                static_cast<uint8_t>(h[3]);
        return readExact(payload, length);
    }
    // True once the server closed the connection (read end of stream).
    bool closedByServer()
    {
        char c[256];
        if (ssl != nullptr) {
            return SSL_read(ssl, c, 1) <= 0;
        }
        // An alert may come before the end of the stream.
        for (;;) {
            const ssize_t r = recv(fd, c, sizeof(c), 0);
            if (r <= 0) {
                // Unread input at the close makes the kernel reset.
                return r == 0 || errno == ECONNRESET;
            }
        }
    }
};

inline std::string pattern(size_t n, char seed = 'a')
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    }
    return s;
}

} // namespace kvxtest
