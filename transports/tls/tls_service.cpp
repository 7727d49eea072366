/*
 * Turns the certificate directory's files into two OpenSSL contexts and enters each plug kind in
 * the plug service table. An init call returns the stored id if there is one; otherwise it has a
 * context built into a local record, obtains the session index and the table entry if they are
 * still lacking, and only then copies the result into the static record. A non-zero serviceId is
 * therefore the sign that the rest of the record can be used. A failed build leaves serviceId at
 * 0, and the next call starts over. The static records have no lock, so init, reset and use must
 * not overlap on different threads.
 */
#include "transports/tls/tls_service.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/process_frame.h"
#include "net/crypto/bv_openssl_providers.h"
#include "net/net_plug_service.h"
#include "transports/tls/bv_tls_plug.h"
#include "transports/tls/gui_tls_plug.h"

// Each plug kind traces under its own module level. The PEM helpers below serve the GUI context
// and use GUI_LOG throughout.
#define GUI_LOG(level, ...) ZO_TRACE(guitlsplugLinkSupport_level, level, __VA_ARGS__)
#define TLS_LOG(level, ...) ZO_TRACE(plugsLinkSupport_level, level, __VA_ARGS__)

namespace {

// Serves both as the initial value of globalTlsKeyPassPhrase and as the text that
// warnDefaultPassPhrase compares against, so the warning follows if this value changes.
constexpr const char *kDefaultPassPhrase = "quolvatip";

// An exIndex of -1 means not yet obtained. It is also what SSL_get_ex_new_index returns on
// failure, so a failed attempt is simply repeated by the next init.
GuiTlsService guiService{nullptr, 0, -1};
BvTlsService deviceService{nullptr, 0, -1, nullptr, nullptr, nullptr, nullptr};
// Table entries survive a reset, so that rebuilding never grows the table.
uint32_t guiRegisteredId = 0;
uint32_t deviceRegisteredId = 0;

// OpenSSL calls this when it meets an encrypted PEM key. The phrase is looked up at that moment,
// so the environment variable counts at load time. A phrase that does not fit is refused with 0
// and never cut short: one of 9 characters needs a size of at least 10.
int passPhraseCallback(char *buf, int size, int, void *)
{
    const char *phrase = tlsKeyPassPhrase();
    const size_t length = strlen(phrase);
    if (size <= 0 || length >= static_cast<size_t>(size)) {
        return 0;
    }
    // The terminating zero is not copied; OpenSSL takes the length from the return value.
    memcpy(buf, phrase, length);
    return static_cast<int>(length);
}

// Compares the phrase in force and not the setting, so an environment variable that holds the
// default text also triggers the warning. The phrase itself stays out of the trace.
void warnDefaultPassPhrase(void)
{
    if (strcmp(tlsKeyPassPhrase(), kDefaultPassPhrase) == 0) {
        BV_TRACE(ZO_PRINTER_WARN,
                 "TLS key files are opened with the installation's default pass phrase; set "
                 "KVX_TLS_KEY_PASSPHRASE to the site's own\n");
    }
}

// A file BIO over the path; the texts are those of the GUI load steps.
BIO *openPem(const char *path)
{
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        GUI_LOG(ZO_PRINTER_ERROR, "Failed to read %s\n", path);
        return nullptr;
    }
    // With BIO_CLOSE the BIO owns the file, and the caller's BIO_free closes both. Only when no
    // BIO was made must the file be closed here.
    BIO *bio = BIO_new_fp(fp, BIO_CLOSE);
    if (bio == nullptr) {
        GUI_LOG(ZO_PRINTER_ERROR, "Failed to call BIO_new\n");
        fclose(fp);
    }
    return bio;
}

// Loads the first certificate found in the PEM file; further ones in the same file are not read.
bool loadGuiCertificate(SSL_CTX *ctx, const char *path)
{
    BIO *bio = openPem(path);
    if (bio == nullptr) {
        return false;
    }
    X509 *cert = PEM_read_bio_X509(bio, nullptr, SSL_CTX_get_default_passwd_cb(ctx),
                                   SSL_CTX_get_default_passwd_cb_userdata(ctx));
    BIO_free(bio);
    // Stays 0 when parsing fails, so a parse failure and a refusal by the context end in the same
    // check below.
    int r = 0;
    if (cert == nullptr) {
        GUI_LOG(ZO_PRINTER_ERROR, "Failed to read X509\n");
    } else {
        r = SSL_CTX_use_certificate(ctx, cert);
        // The context holds its own reference after SSL_CTX_use_certificate; this releases only
        // the local one.
        X509_free(cert);
    }
    if (r <= 0) {
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Failed to load certificate file error = %d file = %s\n",
                r, path);
        return false;
    }
    return true;
}

// Opens the file afresh, so reading starts at the top again; the PEM reader skips the certificate
// block until it finds a key. The phrase comes through the callback set on the context, which must
// therefore be installed before this is called.
bool loadGuiKey(SSL_CTX *ctx, const char *path)
{
    BIO *bio = openPem(path);
    if (bio == nullptr) {
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Failed to load private key file name = %s\n", path);
        return false;
    }
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, SSL_CTX_get_default_passwd_cb(ctx),
                                            SSL_CTX_get_default_passwd_cb_userdata(ctx));
    BIO_free(bio);
    int r = 0;
    if (key == nullptr) {
        GUI_LOG(ZO_PRINTER_ERROR, "Failed to read PrivateKey\n");
    } else {
        r = SSL_CTX_use_PrivateKey(ctx, key);
        EVP_PKEY_free(key);
    }
    if (r <= 0) {
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Failed to load private key file name = %s\n", path);
        return false;
    }
    return true;
}

// Adds every certificate and CRL of the file to the context's trust store. A file without a single
// PEM entry counts as a failure, as does one entry the store refuses.
bool loadGuiCa(SSL_CTX *ctx, const char *path)
{
    BIO *bio = openPem(path);
    STACK_OF(X509_INFO) *infos = nullptr;
    if (bio != nullptr) {
        infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    bool ok = infos != nullptr && sk_X509_INFO_num(infos) > 0;
    // If the file could not be opened, openPem has already traced the reason.
    if (bio != nullptr && !ok) {
        GUI_LOG(ZO_PRINTER_ERROR, "Failed to read CaCert\n");
    }
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    // Testing ok first keeps a null list out of the loop and ends it after the first entry that
    // fails.
    for (int i = 0; ok && i < sk_X509_INFO_num(infos); i++) {
        const X509_INFO *info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) != 1) {
            ok = false;
        }
        if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) != 1) {
            ok = false;
        }
    }
    // The store keeps its own references, so the list is released with all its entries whether or
    // not they were added.
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (!ok) {
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Failed to load ca file = %s\n", path);
    }
    return ok;
}

} // namespace

const char *globalTlsPemFileName = "server.pem";
const char *globalTlsCaPemFileName = "root.pem";
const char *globalCertFileName = "TpXCert.cer";
const char *globalPrivateKeyFileName = "TpXKey.pkcs8";
const char *globalTlsKeyPassPhrase = kDefaultPassPhrase;
// @SECLEVEL=0 is part of OpenSSL's list syntax and not a cipher. A replacement list without it
// relies on the level that bvTLSPlugSSLCtxInit sets on the context.
const char *globalTlsDeviceCipherList =
    "EDH-RSA-DES-CBC3-SHA:DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:@SECLEVEL=0";
uint32_t tlsPlugMaxAcceptAttempts = 0;

// The result is never null, which lets callers use strlen and strcmp on it directly. It points
// into the environment or at the setting: do not free it, and do not keep it across a change of
// either.
const char *tlsKeyPassPhrase(void)
{
    const char *fromEnv = getenv("KVX_TLS_KEY_PASSPHRASE");
    if (fromEnv != nullptr && fromEnv[0] != '\0') {
        return fromEnv;
    }
    return globalTlsKeyPassPhrase != nullptr ? globalTlsKeyPassPhrase : "";
}

// Also NULL when there is no base directory or no name. The caller releases the result with
// bvFree.
char *tlsCertPath(const char *name)
{
    const char *base = zoGetBaseDir();
    if (base == nullptr || name == nullptr) {
        return nullptr;
    }
    // The directory constant brings both its slashes, so the base is expected without a trailing
    // one. With base "/opt" and name "root.pem" this is 4 + 22 + 8 + 1 = 35 bytes, the last for
    // the terminating zero.
    const size_t size = strlen(base) + strlen(TLS_CERT_DIR) + strlen(name) + 1;
    auto *path = static_cast<char *>(bvMalloc(size));
    if (path != nullptr) {
        snprintf(path, size, "%s%s%s", base, TLS_CERT_DIR, name);
    }
    return path;
}

// Writes service->ctx only on success and leaves the id and index to the caller.
int guiTlsPlugSSLCtxInit(GuiTlsService *service)
{
    bvOpensslLoadProviders();
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: SSL_CTX_new() failed\n");
        return -1;
    }
    // The key may be encrypted; it must never prompt on a terminal.
    SSL_CTX_set_default_passwd_cb(ctx, passPhraseCallback);
    warnDefaultPassPhrase();
    char *pemPath = tlsCertPath(globalTlsPemFileName);
    char *caPath = nullptr;
    bool ok = pemPath != nullptr;
    if (!ok) {
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Failed to alloc memory for certificate file name.\n");
    } else {
        caPath = tlsCertPath(globalTlsCaPemFileName);
        if (caPath == nullptr) {
            ok = false;
            GUI_LOG(ZO_PRINTER_ERROR,
                    "GUITLSPLUG: Failed to alloc memory for certificate file name = %s.\n",
                    globalTlsCaPemFileName);
        }
    }
    // The first step that fails ends the chain and has traced its own reason. Certificate and key
    // come from the same file.
    ok = ok && loadGuiCertificate(ctx, pemPath) && loadGuiKey(ctx, pemPath) && loadGuiCa(ctx, caPath);
    if (ok && SSL_CTX_check_private_key(ctx) != 1) {
        GUI_LOG(ZO_PRINTER_ERROR,
                "GUITLSPLUG: Private key does not match the certificate public key\n");
        ok = false;
    }
    bvFree(pemPath);
    bvFree(caPath);
    // OpenSSL's error queue belongs to the thread. Entries left by the PEM readers could make a
    // later SSL_get_error on this thread report a failure that is not its own.
    ERR_clear_error();
    if (!ok) {
        SSL_CTX_free(ctx);
        return -1;
    }
    // GUI clients are not asked for a certificate: existing clients have
    // none. Who may connect is decided above, by the GTLS entry's flags.
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    // A pending record may be written from a copy of its buffer, and a big
    // record goes out in steps.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    service->ctx = ctx;
    return 0;
}

uint32_t guiTlsPlugInitService(void)
{
    if (guiService.serviceId != 0) {
        return guiService.serviceId;
    }
    // Building into a local record keeps a half-finished context out of guiService.
    GuiTlsService built{nullptr, 0, -1};
    if (guiTlsPlugSSLCtxInit(&built) != 0) {
        GUI_LOG(ZO_PRINTER_ERROR, "guiTlsPlugInitService: guiTlsPlugSSLCtxInit() failed\n");
        return 0;
    }
    // Every call to SSL_get_ex_new_index hands out another index, so the one obtained is kept
    // across failures and resets.
    if (guiService.exIndex < 0) {
        guiService.exIndex =
            SSL_get_ex_new_index(0, const_cast<char *>("tlsPlugIndex"), nullptr, nullptr, nullptr);
    }
    if (guiRegisteredId == 0) {
        guiRegisteredId = netPlugServiceRegister(TLS_PLUG_SERVICE_NAME, TLS_PLUG_SERVICE_TYPE,
                                                 guiTlsPlugConstruct);
    }
    if (guiService.exIndex < 0 || guiRegisteredId == 0) {
        SSL_CTX_free(built.ctx);
        GUI_LOG(ZO_PRINTER_ERROR, "guiTlsPlugInitService: guiTlsPlugSSLCtxInit() failed\n");
        return 0;
    }
    guiService.ctx = built.ctx;
    // Set last, since a non-zero id makes later calls return early.
    guiService.serviceId = guiRegisteredId;
    return guiService.serviceId;
}

// In the handshake with a device this side is the TLS client. Its certificate and key are not put
// into the context here but handed over in the record, and a client certificate callback is
// installed.
int bvTLSPlugSSLCtxInit(BvTlsService *service)
{
    bvOpensslLoadProviders();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: SSL_CTX_new() failed\n");
        return -1;
    }
    warnDefaultPassPhrase();
    // Devices speak TLS 1.0 with SHA-1 suites, which OpenSSL 3 refuses above
    // security level 0.
    SSL_CTX_set_security_level(ctx, 0);
    // Equal lower and upper bounds pin the context to one protocol version.
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION) == 1;
    char *certPath = tlsCertPath(globalCertFileName);
    char *keyPath = nullptr;
    FILE *certFile = nullptr;
    FILE *keyFile = nullptr;
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    // From here on each step runs only while ok holds, and every handle starts as null, so one
    // cleanup block at the end covers all exits.
    if (certPath == nullptr) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Failed to alloc memory for certificate file name.\n");
        ok = false;
    } else if ((keyPath = tlsCertPath(globalPrivateKeyFileName)) == nullptr) {
        TLS_LOG(ZO_PRINTER_ERROR,
                "TLSPLUG: Failed to alloc memory for the private key file name.\n");
        ok = false;
    }
    if (ok && (certFile = fopen(certPath, "rb")) == nullptr) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Error opening CERT file '%s'\n", certPath);
        ok = false;
    }
    if (ok && (keyFile = fopen(keyPath, "rb")) == nullptr) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Error opening PRIVATE KEY file '%s'\n", keyPath);
        ok = false;
    }
    if (ok && (cert = d2i_X509_fp(certFile, nullptr)) == nullptr) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Failed to parse CERT file '%s'\n", certPath);
        ok = false;
    }
    if (ok) {
        // Without a callback, OpenSSL takes the last argument as the pass phrase, a
        // zero-terminated string.
        key = d2i_PKCS8PrivateKey_fp(keyFile, nullptr, nullptr,
                                     const_cast<char *>(tlsKeyPassPhrase()));
        // A key that parses but is not RSA is refused like an unreadable one; the cleanup below
        // still frees it.
        if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Failed to parse PRIVATE KEY file '%s'\n",
                    keyPath);
            ok = false;
        }
    }
    if (ok) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, bvTLSPlugSSLVerifyCertCallback);
        SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
        // OpenSSL passes over names it does not know and fails only if no cipher remains, so a
        // list can be accepted with fewer suites than it names.
        if (SSL_CTX_set_cipher_list(ctx, globalTlsDeviceCipherList) != 1) {
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Error setting cipher list(no vaild ciphers)\n");
            ok = false;
        }
    }
    if (ok) {
        TLS_LOG(ZO_PRINTER_NOTICE, "TLSPLUG: device cipher list '%s'\n", globalTlsDeviceCipherList);
        SSL_CTX_set_client_cert_cb(ctx, bvTLSPlugClientCertCallback);
    }
    if (certFile != nullptr) {
        fclose(certFile);
    }
    if (keyFile != nullptr) {
        fclose(keyFile);
    }
    ERR_clear_error();
    if (!ok) {
        X509_free(cert);
        EVP_PKEY_free(key);
        bvFree(certPath);
        bvFree(keyPath);
        SSL_CTX_free(ctx);
        return -1;
    }
    // Ownership of all five passes to the record; the caller must release them if it cannot use
    // them.
    service->ctx = ctx;
    service->cert = cert;
    service->key = key;
    service->certPath = certPath;
    service->keyPath = keyPath;
    return 0;
}

// Follows the same steps as guiTlsPlugInitService with its own record, index and table entry.
uint32_t bvTLSPlugInitService(void)
{
    if (deviceService.serviceId != 0) {
        return deviceService.serviceId;
    }
    BvTlsService built{nullptr, 0, -1, nullptr, nullptr, nullptr, nullptr};
    bool ok = bvTLSPlugSSLCtxInit(&built) == 0;
    if (ok && deviceService.exIndex < 0) {
        deviceService.exIndex =
            SSL_get_ex_new_index(0, const_cast<char *>("tlsPlugIndex"), nullptr, nullptr, nullptr);
    }
    if (ok && deviceRegisteredId == 0) {
        deviceRegisteredId = netPlugServiceRegister(TLS_PLUG_SERVICE_NAME, TLS_PLUG_SERVICE_TYPE,
                                                    bvTLSPlugConstruct);
    }
    // The build succeeded but the index or the entry is lacking, so what was built is released
    // here. After a failed build there is nothing left to release.
    if (ok && (deviceService.exIndex < 0 || deviceRegisteredId == 0)) {
        SSL_CTX_free(built.ctx);
        X509_free(built.cert);
        EVP_PKEY_free(built.key);
        bvFree(built.certPath);
        bvFree(built.keyPath);
        ok = false;
    }
    if (!ok) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: bvTLSPlugSSLCtxInit() failed\n");
        return 0;
    }
    // Copied field by field because built.exIndex is still -1; assigning the whole record would
    // lose the index obtained above.
    deviceService.ctx = built.ctx;
    deviceService.cert = built.cert;
    deviceService.key = built.key;
    deviceService.certPath = built.certPath;
    deviceService.keyPath = built.keyPath;
    deviceService.serviceId = deviceRegisteredId;
    return deviceService.serviceId;
}

GuiTlsService *guiTlsPlugService(void)
{
    return &guiService;
}

BvTlsService *bvTLSPlugService(void)
{
    return &deviceService;
}

// The indexes and registered ids survive, so a rebuilt service has the same id as before.
// SSL_CTX_free drops only this reference; an SSL session still open holds its own.
void tlsServicesReset(void)
{
    SSL_CTX_free(guiService.ctx);
    guiService.ctx = nullptr;
    guiService.serviceId = 0;
    SSL_CTX_free(deviceService.ctx);
    X509_free(deviceService.cert);
    EVP_PKEY_free(deviceService.key);
    bvFree(deviceService.certPath);
    bvFree(deviceService.keyPath);
    deviceService = BvTlsService{nullptr, 0, deviceService.exIndex, nullptr, nullptr, nullptr, nullptr};
}
