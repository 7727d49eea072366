// The process-wide TLS services of the two TLS plug kinds: for each, an
// OpenSSL context with its certificate, key and trust material, built once
// on first use on the I/O thread, and its entry in the plug service table.
// Both kinds register as "bvTLSPlug" with type 72, each under its own id, so
// that configure operations reach only plugs of their kind.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

// Settings, read whenever a service is built. File names are relative to
// the certificate directory <base directory>/var/certDB/TrustedCA/.
extern const char *globalTlsPemFileName;      // GUI: certificate and key, PEM
extern const char *globalTlsCaPemFileName;    // GUI: trusted CAs and CRLs, PEM
extern const char *globalCertFileName;        // device: own certificate, DER
extern const char *globalPrivateKeyFileName;  // device: encrypted PKCS#8 key, DER
// Pass phrase of the key files. The environment variable
// KVX_TLS_KEY_PASSPHRASE, when set and not empty, takes its place.
extern const char *globalTlsKeyPassPhrase;
// Cipher list of the device context (TLS 1.0, security level 0).
extern const char *globalTlsDeviceCipherList;
// Failed accept steps one GUI TLS plug may take; 0: no limit.
extern uint32_t tlsPlugMaxAcceptAttempts;

inline constexpr uint32_t TLS_PLUG_SERVICE_TYPE = 72;
inline constexpr const char *TLS_PLUG_SERVICE_NAME = "bvTLSPlug";
inline constexpr const char *TLS_CERT_DIR = "/var/certDB/TrustedCA/";

struct GuiTlsService {
    SSL_CTX *ctx;
    uint32_t serviceId;  // 0 until built
    int exIndex;         // "tlsPlugIndex": each SSL session's plug
};

struct BvTlsService {
    SSL_CTX *ctx;
    uint32_t serviceId;  // 0 until built
    int exIndex;
    X509 *cert;          // own certificate
    EVP_PKEY *key;       // own private key
    char *certPath;      // kept: the certificate is sent to devices from it
    char *keyPath;
};

// The GUI service id, building the service on the first call; 0 when it
// cannot be built (nothing is kept; the next call tries again).
uint32_t guiTlsPlugInitService(void);
// The same for the device service.
uint32_t bvTLSPlugInitService(void);

// The services' state; valid once the matching init returned non-zero.
GuiTlsService *guiTlsPlugService(void);
BvTlsService *bvTLSPlugService(void);

// Builds a context into the record (ctx and, for the device, certificate,
// key and paths); 0 on success, -1 after releasing what it built. Neither
// registers a plug service.
int guiTlsPlugSSLCtxInit(GuiTlsService *service);
int bvTLSPlugSSLCtxInit(BvTlsService *service);

// The pass phrase in force (see globalTlsKeyPassPhrase).
const char *tlsKeyPassPhrase(void);

// "%s%s%s" of the base directory, the certificate directory and the name,
// in memory from bvMalloc; NULL when it cannot be allocated.
char *tlsCertPath(const char *name);

// Drops both built contexts so that the next init builds again; the plug
// service entries registered so far are reused. For tests that change the
// files or settings between builds.
void tlsServicesReset(void);
