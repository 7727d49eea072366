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
