#include "net/crypto/bv_openssl_providers.h"

#include <openssl/provider.h>

#include <cstdlib>
#include <mutex>

namespace {

std::once_flag loadOnce;
OSSL_PROVIDER *defaultProvider = nullptr;
OSSL_PROVIDER *legacyProvider = nullptr;

// OpenSSL's own clean-up at exit leaves explicitly loaded providers' state
// behind; handing the references back first lets it release everything.
void unloadProviders(void)
{
    if (legacyProvider != nullptr) {
        OSSL_PROVIDER_unload(legacyProvider);
        legacyProvider = nullptr;
    }
    if (defaultProvider != nullptr) {
        OSSL_PROVIDER_unload(defaultProvider);
        defaultProvider = nullptr;
    }
}

} // namespace

bool bvOpensslLoadProviders(void)
{
    std::call_once(loadOnce, [] {
        // Loading any provider explicitly stops OpenSSL from loading the
        // default one on its own, so both are loaded here.
        defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        atexit(unloadProviders);
    });
    return legacyProvider != nullptr;
}
