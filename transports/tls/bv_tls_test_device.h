// A device of the intrusion-prevention family for tests of the device TLS
// plug, written from the device link's message tables on OpenSSL's SSL
// calls (no code shared with the plug): its certificates made with the
// openssl command, the messages of the certificate exchange, a TLS server
// on its end of the socket, and a fake of the three database functions
// whose requests complete between loop turns on the I/O thread.
#pragma once

#include <fcntl.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>

#include "foundation/base/memory.h"
#include "transports/tls/tls_plug.h"
#include "transports/tls/tls_test_support.h"

namespace kvxtest {

// ---- fixtures ----

struct DeviceFiles {
    std::string dir;
    std::string devCert, devKey, devDer;       // the registered device, CN kvx-dev-42
    std::string otherCert, otherKey, otherDer; // another key with the same CN
    std::string devFingerprint;                // openssl's MD5 fingerprint, hex without colons
    std::string otherFingerprint;
    std::string dhParams;
    std::string serverCertPem;  // TpXCert.cer as PEM
    bool ok = false;
};

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string commandOutput(const std::string &command)
{
    std::string out;
    FILE *f = popen(command.c_str(), "r");
    if (f == nullptr) {
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.append(buf, n);
    }
    pclose(f);
    return out;
}

// "MD5 Fingerprint=AB:CD:..." as openssl prints it, to "ABCD...".
inline std::string opensslFingerprint(const std::string &der)
{
    const std::string line =
        commandOutput("openssl x509 -inform DER -noout -fingerprint -md5 -in '" + der + "'");
    const size_t eq = line.find('=');
    std::string hex;
    for (size_t i = eq == std::string::npos ? line.size() : eq + 1; i < line.size(); i++) {
        if (isxdigit(static_cast<unsigned char>(line[i]))) {
            hex.push_back(static_cast<char>(toupper(static_cast<unsigned char>(line[i]))));
        }
    }
    return hex;
}

inline const DeviceFiles &deviceFiles()
{
    static DeviceFiles f = [] {
        DeviceFiles d;
        const TlsFixtures &t = tlsFixtures();
        if (!t.ok) {
            return d;
        }
        d.dir = t.root + "/device";
        std::filesystem::create_directories(d.dir);
        const std::string cd = "cd '" + d.dir + "' && ";
        d.ok = runShell(cd + "openssl req -x509 -newkey rsa:2048 -nodes -keyout dev.key -out dev.crt "
                             "-subj /CN=kvx-dev-42 -days 30") == 0 &&
               runShell(cd + "openssl x509 -in dev.crt -outform DER -out dev.der") == 0 &&
               runShell(cd + "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key "
                             "-out other.crt -subj /CN=kvx-dev-42 -days 30") == 0 &&
               runShell(cd + "openssl x509 -in other.crt -outform DER -out other.der") == 0 &&
               runShell(cd + "openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 "
                             "-out dh.pem") == 0 &&
               runShell(cd + "openssl x509 -inform DER -in '" + t.certDir +
                        "/TpXCert.cer' -out server.pem") == 0;
        d.devCert = d.dir + "/dev.crt";
        d.devKey = d.dir + "/dev.key";
        d.devDer = d.dir + "/dev.der";
        d.otherCert = d.dir + "/other.crt";
        d.otherKey = d.dir + "/other.key";
        d.otherDer = d.dir + "/other.der";
        d.dhParams = d.dir + "/dh.pem";
        d.devFingerprint = opensslFingerprint(d.devDer);
        d.otherFingerprint = opensslFingerprint(d.otherDer);
        d.serverCertPem = readFile(d.dir + "/server.pem");
        d.ok = d.ok && d.devFingerprint.size() == 32 && d.otherFingerprint.size() == 32;
        return d;
    }();
    return f;
}

inline std::string hexUpper(const std::string &bytes)
{
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof(two), "%02X", c);
        out += two;
    }
    return out;
}

inline const std::string kDevIdHex = hexUpper("kvx-dev-42");
inline const std::string kOtp = "one-time-secret";

inline std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

inline uint32_t unbe32(const std::string &s, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 |
           static_cast<uint8_t>(s[at + 3]);
}

inline std::string hmac(const std::string &key, const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, &n);
    return std::string(reinterpret_cast<char *>(out), n);
}

// [1][len][3][C][cert][4][D][id][HMAC over everything before it]
inline std::string certMessage(const std::string &cert, const std::string &id, const std::string &key)
{
    const uint32_t length = static_cast<uint32_t>(5 + 5 + cert.size() + 5 + id.size() + 20);
    std::string m = std::string(1, '\x01') + be32(length) + std::string(1, '\x03') +
                    be32(static_cast<uint32_t>(cert.size())) + cert + std::string(1, '\x04') +
                    be32(static_cast<uint32_t>(id.size())) + id;
    return m + hmac(key, m);
}

// ---- the fake database ----

struct FakeDb {
    struct Request {
        TlsPlugDbRecord *record;
        int kind;  // 0 get, 1 save, 2 cleanup
        std::unique_ptr<ScriptedPlug> watch;
    };
    std::deque<Request> queue;
    std::vector<std::string> lookedUp;  // device ids asked for
    std::string savedCert;
    std::string savedFingerprint;
    std::string savedDevIdText;
    int cleanups = 0;
    // What the lookup finds.
    bool found = true;
    bool certificatePresent = true;
    std::string fingerprint;
    std::string otp = kOtp;
    bool answer = true;  // false: requests are never completed
    bool holdSaves = false;  // saves stay under way
    int refuse = 0;      // non-zero: the function answers this (2 or more)

    int submit(TlsPlugDbRecord *r, int kind)
    {
        if (refuse != 0) {
            return refuse;
        }
        Request q{r, kind, std::make_unique<ScriptedPlug>()};
        // The plug disconnects the pending endpoint when it frees the
        // record: the request is then dropped.
        NetPlug *own = netPlugConstruct(nullptr, 0, NETPLUG_ROLE_LOWER);
        q.watch->attach(own);
        r->pendingEndpoint = own->peer;
        queue.push_back(std::move(q));
        return 1;
    }
    // Completes what is queued (runs between loop turns, on the I/O thread).
    void complete()
    {
        if (!answer) {
            return;
        }
        while (!queue.empty()) {
            if (holdSaves && queue.front().kind == 1) {
                return;
            }
            Request q = std::move(queue.front());
            queue.pop_front();
            if (q.watch->disconnects > 0) {
                continue;
            }
            TlsPlugDbRecord *r = q.record;
            r->pendingEndpoint = nullptr;
            netPlugDisconnect(q.watch->ep, NETPLUG_CAUSE_NORMAL);
            if (q.kind == 0) {
                lookedUp.push_back(r->devId);
                r->status = found ? 0 : 7;
                r->certificatePresent = certificatePresent ? 1 : 0;
                snprintf(r->fingerprint, sizeof(r->fingerprint), "%s", fingerprint.c_str());
                snprintf(r->oneTimePassword, sizeof(r->oneTimePassword), "%s", otp.c_str());
                r->domainId = 5;
                r->deviceId = 77;
            } else if (q.kind == 1) {
                savedCert.assign(reinterpret_cast<char *>(r->deviceCertificate),
                                 r->deviceCertificateLength);
                savedFingerprint = r->fingerprint;
                savedDevIdText = r->devIdText;
                r->status = 0;
            } else {
                cleanups++;
                r->status = 0;
            }
            r->completion(r);
        }
    }
};

inline FakeDb *fakeDb = nullptr;

inline int fakeGet(TlsPlugDbRecord *r)
{
    return fakeDb->submit(r, 0);
}
inline int fakeSave(TlsPlugDbRecord *r)
{
    return fakeDb->submit(r, 1);
}
inline int fakeCleanup(TlsPlugDbRecord *r)
{
    return fakeDb->submit(r, 2);
}

// ---- the device: a TLS server on the far end of the socket ----

struct Device {
    int fd = -1;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    std::string peerCertDer;  // the certificate the server presented as client
    bool askForClientCert = true;  // false: a device that never asks for it

    ~Device()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        if (fd >= 0) {
            close(fd);
        }
    }
    static int acceptAny(int, X509_STORE_CTX *) { return 1; }

    // chainExtra: a further certificate sent after the leaf.
    bool handshake(const std::string &cert, const std::string &key,
                   const std::string &chainExtra = "")
    {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_cipher_list(ctx, "DHE-RSA-AES128-SHA:@SECLEVEL=0");
        SSL_CTX_set_dh_auto(ctx, 1);
        // A session asked for again (a renegotiation resumes) needs one with
        // client certificates.
        static const unsigned char kSessionContext[] = "kvx-device";
        SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1);
        if (SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            return false;
        }
        if (!chainExtra.empty()) {
            FILE *f = fopen(chainExtra.c_str(), "r");
            X509 *x = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
            if (f != nullptr) {
                fclose(f);
            }
            if (x == nullptr || SSL_CTX_add_extra_chain_cert(ctx, x) != 1) {
                return false;
            }
        }
        SSL_CTX_set_verify(ctx, askForClientCert ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, acceptAny);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            return false;
        }
        if (X509 *peer = SSL_get0_peer_certificate(ssl)) {
            unsigned char *der = nullptr;
            const int n = i2d_X509(peer, &der);
            if (n > 0) {
                peerCertDer.assign(reinterpret_cast<char *>(der), static_cast<size_t>(n));
            }
            OPENSSL_free(der);
        }
        return true;
    }
    bool write(const std::string &bytes)
    {
        return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }
    bool readExact(std::string *out, size_t n)
    {
        out->assign(n, '\0');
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
    // True once the server ended the connection.
    bool closedByServer()
    {
        char c[256];
        for (;;) {
            const int r = SSL_read(ssl, c, sizeof(c));
            if (r <= 0) {
                return true;
            }
        }
    }
};

} // namespace kvxtest
