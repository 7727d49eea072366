// For fuzz targets and benchmarks: a certificate directory made without the
// openssl command. Under <root>/DevSvr (which becomes the base directory)
// it writes server.pem (a self-signed P-256 certificate and its key, the key
// in the clear) and root.pem (the certificate). Not for the server itself.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/sys/process_frame.h"

inline bool tlsWriteSelfSignedCertDir(const std::string &root)
{
    const std::string dir = root + "/DevSvr/var/certDB/TrustedCA";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    setenv("BVROOT", root.c_str(), 1);
    zoSetBaseDir(ZO_APP_DEV_SVR);
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    bool ok = key != nullptr && cert != nullptr;
    if (ok) {
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        ok = X509_sign(cert, key, EVP_sha256()) > 0;
    }
    for (const bool withKey : {true, false}) {
        FILE *f = ok ? fopen((dir + (withKey ? "/server.pem" : "/root.pem")).c_str(), "w") : nullptr;
        ok = f != nullptr && PEM_write_X509(f, cert) == 1 &&
             (!withKey || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
        if (f != nullptr) {
            ok = fclose(f) == 0 && ok;
        }
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// The device TLS service's files beside them: TpXCert.cer, a self-signed
// RSA certificate in DER, and TpXKey.pkcs8, its key as encrypted PKCS#8 DER
// under passPhrase. Call after tlsWriteSelfSignedCertDir.
inline bool tlsWriteSelfSignedDeviceFiles(const std::string &root, const char *passPhrase)
{
    const std::string dir = root + "/DevSvr/var/certDB/TrustedCA";
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *cert = X509_new();
    bool ok = key != nullptr && cert != nullptr;
    if (ok) {
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 2);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("kvx-server"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        ok = X509_sign(cert, key, EVP_sha256()) > 0;
    }
    FILE *f = ok ? fopen((dir + "/TpXCert.cer").c_str(), "wb") : nullptr;
    ok = f != nullptr && i2d_X509_fp(f, cert) == 1;
    if (f != nullptr) {
        ok = fclose(f) == 0 && ok;
    }
    f = ok ? fopen((dir + "/TpXKey.pkcs8").c_str(), "wb") : nullptr;
    ok = f != nullptr && i2d_PKCS8PrivateKey_fp(f, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                                const_cast<char *>(passPhrase)) == 1;
    if (f != nullptr) {
        ok = fclose(f) == 0 && ok;
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}
